#include "dicom/RISDefinitions.h"

#include "server/base/StrUtils.h"

namespace vexo {

namespace {

// Lines for BuildDatasetFromTagList, with the shapes of the items the
// definitions share.
class TTagLines {
 public:
  std::vector<std::string> Lines;

  TTagLines& Tag(int depth, uint32_t tag) {
    Lines.push_back(std::string(static_cast<size_t>(depth), '>') +
                    Format("(%.4X,%.4X)", static_cast<unsigned>(tag >> 16), static_cast<unsigned>(tag & 0xFFFF)));
    return *this;
  }
  TTagLines& Tags(int depth, std::initializer_list<uint32_t> tags) {
    for (uint32_t tag : tags) Tag(depth, tag);
    return *this;
  }
  // Code Value, Coding Scheme Designator, Coding Scheme Version, Code Meaning.
  TTagLines& BasicCode(int depth) { return Tags(depth, {0x00080100, 0x00080102, 0x00080103, 0x00080104}); }
  TTagLines& CodeSeq(int depth, uint32_t tag) { return Tag(depth, tag).BasicCode(depth + 1); }
  TTagLines& DesignatorSeq(int depth, uint32_t tag) {
    return Tag(depth, tag).Tags(depth + 1, {0x00400031, 0x00400032, 0x00400033});
  }
  TTagLines& PersonSeq(int depth, uint32_t tag) {
    Tag(depth, tag).Tags(depth + 1, {0x00080080, 0x00080081, 0x00401102, 0x00401103});
    return CodeSeq(depth + 1, 0x00080082).CodeSeq(depth + 1, 0x00401101);
  }
  TTagLines& ReferenceSeq(int depth, uint32_t tag) { return Tag(depth, tag).Tags(depth + 1, {0x00081150, 0x00081155}); }
  // The elements of a content item at this depth.
  TTagLines& Content(int depth) {
    Tag(depth, 0x00081199).Tags(depth + 1, {0x00081150, 0x00081155, 0x00081160, 0x0062000B});
    CodeSeq(depth, 0x004008EA).Tag(depth, 0x0040A040).CodeSeq(depth, 0x0040A043);
    Tags(depth, {0x0040A120, 0x0040A121, 0x0040A122, 0x0040A123, 0x0040A124, 0x0040A160});
    return CodeSeq(depth, 0x0040A168).Tag(depth, 0x0040A30A);
  }
  TTagLines& ContentSeq(int depth, uint32_t tag) { return Tag(depth, tag).Content(depth + 1); }
  TTagLines& ProtocolSeq(int depth, uint32_t tag) {
    Tag(depth, tag).BasicCode(depth + 1).Tag(depth + 1, 0x00400440).Content(depth + 2);
    return ContentSeq(depth + 2, 0x00400441);
  }
};

void Build(TDicomDataset& dataset, const TTagLines& lines) {
  dataset.SetSorted(false);
  BuildDatasetFromTagList(lines.Lines, dataset);
}

}  // namespace

TRISPatientDefDataset::TRISPatientDefDataset() {
  AddTags({0x00080005});
  Merge<TDICOMPatientDemographicModule>();
  Merge<TDICOMPatientMedicalModule>();
}

TRISVisitDefDataset::TRISVisitDefDataset() {
  TTagLines l;
  l.Tags(0, {0x00080005, 0x00080080, 0x00080081}).CodeSeq(0, 0x00080082);
  l.Tag(0, 0x00380010).DesignatorSeq(0, 0x00380014).Tag(0, 0x00380060).DesignatorSeq(0, 0x00380064);
  l.Tags(0, {0x00380008, 0x00380300, 0x00380400, 0x00384000, 0x00080090, 0x00080092, 0x00080094});
  l.PersonSeq(0, 0x00080096).Tag(0, 0x00081080).CodeSeq(0, 0x00081084);
  l.Tags(0, {0x00380016, 0x00380020, 0x00380021, 0x00380030, 0x00380032});
  Build(*this, l);
}

TRISServiceEpisodeDefDataset::TRISServiceEpisodeDefDataset() {
  TTagLines l;
  l.Tags(0, {0x00080005, 0x00380060}).DesignatorSeq(0, 0x00380064).Tag(0, 0x00380062);
  Build(*this, l);
}

TRISImgServRequestDefDataset::TRISImgServRequestDefDataset() {
  TTagLines l;
  l.Tags(0, {0x00080005, 0x00380060, 0x00402400, 0x00321032}).PersonSeq(0, 0x00321031);
  l.Tag(0, 0x00080090).PersonSeq(0, 0x00080096).Tag(0, 0x00321033).CodeSeq(0, 0x00321034);
  l.Tag(0, 0x00080050).DesignatorSeq(0, 0x00080051).Tags(0, {0x00402004, 0x00402005, 0x00402016});
  l.DesignatorSeq(0, 0x00400026).Tag(0, 0x00402017).DesignatorSeq(0, 0x00400027);
  l.Tags(0, {0x00402008, 0x00402009, 0x00402010}).DesignatorSeq(0, 0x00380014);
  Build(*this, l);
}

TRISRequestProcDefDataset::TRISRequestProcDefDataset() {
  TTagLines l;
  l.Tags(0, {0x00080005, 0x00080050, 0x00380010, 0x00401001, 0x00401002, 0x00401400});
  l.CodeSeq(0, 0x0040100A).CodeSeq(0, 0x00321064).Tags(0, {0x0020000D, 0x00080020, 0x00080030});
  l.ReferenceSeq(0, 0x00081110);
  l.Tags(0, {0x00321060, 0x00401003, 0x00401004, 0x00401005, 0x00401008, 0x00401009, 0x00401010});
  l.PersonSeq(0, 0x00401011).Tag(0, 0x00081030);
  Build(*this, l);
}

TRISSchedProcStepDefDataset::TRISSchedProcStepDefDataset() {
  TTagLines l;
  l.Tags(0, {0x00080005, 0x00401001}).Tag(0, 0x00400100);
  l.Tags(1, {0x00080060, 0x00102210, 0x00321070, 0x00400001, 0x00400002, 0x00400003, 0x00400004, 0x00400005,
             0x00400006, 0x00400007});
  l.ProtocolSeq(1, 0x00400008).Tag(1, 0x00400009).PersonSeq(1, 0x0040000B);
  l.Tags(1, {0x00400010, 0x00400011, 0x00400012, 0x00400020, 0x00400400});
  l.Tag(0, 0x00400500).Tag(1, 0x00400512).DesignatorSeq(1, 0x00400513);
  l.Tag(1, 0x00400515).Tag(2, 0x00400512).DesignatorSeq(2, 0x00400513);
  l.CodeSeq(1, 0x00400518).Tag(1, 0x0040051A);
  l.Tag(1, 0x00400520).Tags(2, {0x00080070, 0x00081090}).CodeSeq(2, 0x00500012);
  l.Tags(2, {0x00500013, 0x00500015, 0x0050001A, 0x0050001B, 0x0050001C, 0x0050001D, 0x0050001E});
  l.Tag(1, 0x00400560).Tag(2, 0x00082228).BasicCode(3).CodeSeq(3, 0x00082230);
  l.Tags(2, {0x00400551, 0x00400554}).DesignatorSeq(2, 0x00400562).CodeSeq(2, 0x0040059A);
  l.Tags(2, {0x00400600, 0x00400602}).Tag(2, 0x00400610).ContentSeq(3, 0x00400612);
  l.ContentSeq(2, 0x00400620);
  Build(*this, l);
}

TRISMPPSDefDataset::TRISMPPSDefDataset() {
  TTagLines l;
  l.Tags(0, {0x00080005, 0x00080016, 0x00080018, 0x00100010, 0x00100020, 0x00100021});
  l.Tag(0, 0x00100024).Tags(1, {0x00400032, 0x00400033, 0x00400035}).DesignatorSeq(1, 0x00400036);
  l.CodeSeq(1, 0x00400039).CodeSeq(1, 0x0040003A);
  l.Tags(0, {0x00100030, 0x00100040}).ReferenceSeq(0, 0x00081120).Tag(0, 0x00380060);
  l.DesignatorSeq(0, 0x00380064).Tag(0, 0x00380062);
  l.Tag(0, 0x00400270).Tag(1, 0x00080050).DesignatorSeq(1, 0x00080051).ReferenceSeq(1, 0x00081110);
  l.Tags(1, {0x0020000D, 0x00321060}).CodeSeq(1, 0x00321064).Tag(1, 0x00400007).ProtocolSeq(1, 0x00400008);
  l.Tag(1, 0x00400009).DesignatorSeq(1, 0x00400026).DesignatorSeq(1, 0x00400027);
  l.Tags(1, {0x00401001, 0x00402016, 0x00402017});
  l.Tags(0, {0x00400241, 0x00400242, 0x00400243, 0x00400244, 0x00400245, 0x00400253, 0x00400250, 0x00400251,
             0x00400252, 0x00400254, 0x00400280, 0x00400255});
  l.CodeSeq(0, 0x00081032).CodeSeq(0, 0x00401012).CodeSeq(0, 0x00400281);
  l.Tags(0, {0x00080060, 0x00200010}).ProtocolSeq(0, 0x00400260);
  l.Tag(0, 0x00400340).Tags(1, {0x00080054, 0x0008103E}).CodeSeq(1, 0x0008103F);
  l.Tag(1, 0x00081050).PersonSeq(1, 0x00081052).Tag(1, 0x00081070).PersonSeq(1, 0x00081072);
  l.Tag(1, 0x00081140).Tags(2, {0x00081150, 0x00081155, 0x00400512}).Tag(2, 0x00400560);
  l.Tags(3, {0x00400551, 0x00400554});
  l.Tags(1, {0x00181030, 0x0020000E}).ReferenceSeq(1, 0x00400220).Tag(1, 0x0040A494);
  l.CodeSeq(0, 0x00082229);
  l.Tags(0, {0x00400300, 0x00400301, 0x00181110, 0x00400306, 0x00400302, 0x00408302, 0x00400303, 0x0018115E,
             0x00400310});
  l.Tag(0, 0x0040030E).Tags(1, {0x00180060, 0x00181150, 0x0018115A, 0x00181160, 0x00187050, 0x00188151, 0x00400310});
  l.CodeSeq(0, 0x00400320);
  l.Tag(0, 0x00400321).Tags(1, {0x20000030, 0x20100050, 0x21000170});
  l.Tag(0, 0x00400324).Tag(1, 0x00400293).BasicCode(2).Tags(2, {0x00400294, 0x00400295});
  l.CodeSeq(1, 0x00400296);
  Build(*this, l);
}

}  // namespace vexo
