// Element reading on real DICOM files (the test files shipped with pydicom),
// below the data set layer: every header of a file is read in order, every
// value through its element family, and each element written back in the
// file's transfer syntax must give the bytes it was read from (text
// elements: the same values).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "dicom/BinaryElements.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomTags.h"
#include "testkit/dicom/ElementTestHelpers.h"
#include "dicom/NumericElements.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

const std::string kFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

struct TWalkResult {
  int elements = 0;
  int fragmentsKept = 0;
  std::vector<std::string> problems;
  std::map<uint32_t, std::string> strings;  // first value of each text element
};

std::unique_ptr<TDataElement> ReadFamily(TStream& s, TTransferSyntax ts, const TDataElementHeader& h) {
  if (h.Tag == tagPixelData)
    return TDataElement::CreateFromStream<TImageDataElement>(s, ts, h, h.Length == kUndefinedLength);
  switch (h.VR) {
    case VR_AS: case VR_DA: case VR_DT: case VR_TM:
      return TDataElement::CreateFromStream<TDateTimeDataElement>(s, ts, h, false);
    case VR_AT: case VR_IS: case VR_SL: case VR_SS: case VR_UL: case VR_US:
      return TDataElement::CreateFromStream<TIntegerDataElement>(s, ts, h);
    case VR_DS: case VR_FL: case VR_FD: case VR_OD: case VR_OF:
      return TDataElement::CreateFromStream<TFloatDataElement>(s, ts, h);
    case VR_OB: case VR_OL: case VR_OW: case VR_UN:
      return TDataElement::CreateFromStream<TBinaryDataElement>(s, ts, h);
    default:
      return TDataElement::CreateFromStream<TStringDataElement>(s, ts, h);
  }
}

// Walks the headers from the position to end as one flat list: items and
// sequences are entered, not skipped.
void Walk(TMemoryStream& s, int64_t end, TTransferSyntax ts, TWalkResult& r) {
  const bool big = IsBigEndianTS(ts);
  while (s.GetPosition() < end) {
    const int64_t start = s.GetPosition();
    uint32_t tag = ReadTag(s, big);
    if (tag >> 16 == 0xFFFE) {  // item and delimiters: tag and 32-bit length
      uint8_t len[4];
      s.ReadBuffer(len, 4);
      continue;
    }
    s.SetPosition(start);
    TDataElementHeader h = TDataElementHeader::CreateFromStream(s, big, IsExplicitTS(ts));
    if (h.Status != EhsOK) {
      r.problems.push_back(Format("header failed at %lld", static_cast<long long>(start)));
      return;
    }
    ++r.elements;
    if (h.VR == VR_SQ || (h.Length == kUndefinedLength && h.Tag != tagPixelData)) continue;
    auto e = ReadFamily(s, ts, h);
    const int64_t stop = s.GetPosition();
    if (e->Status != desOK) r.problems.push_back(Format("%08X: %s", h.Tag, e->StatusMessage.c_str()));
    std::string original(static_cast<size_t>(stop - start), '\0');
    std::memcpy(original.data(), s.Memory() + start, original.size());

    if (auto* text = dynamic_cast<TStringDataElement*>(e.get())) {
      if (!text->Values.empty()) r.strings[h.Tag] = text->Values[0];
      std::string again = testing::Saved(*e, ts);
      TMemoryStream back = testing::StreamOf(again);
      auto h2 = TDataElementHeader::CreateFromStream(back, big, IsExplicitTS(ts));
      auto e2 = TDataElement::CreateFromStream<TStringDataElement>(back, ts, h2);
      if (e2->Values != text->Values) r.problems.push_back(Format("%08X: text values changed", h.Tag));
    } else if (testing::Saved(*e, ts) != original) {
      r.problems.push_back(Format("%08X: written back differently", h.Tag));
    }
    if (auto* image = dynamic_cast<TImageDataElement*>(e.get()); image && image->Encapsulated)
      r.fragmentsKept += image->GetCount();
    s.SetPosition(stop);
  }
}

// Reads a file: Part 10 files walk their meta group in explicit VR little
// endian and the rest in the syntax it names; others are guessed.
TWalkResult WalkFile(const std::string& name, TTransferSyntax& ts) {
  TWalkResult r;
  TMemoryStream s = testing::StreamOf(testkit::ReadFile(kFiles + name));
  if (s.GetSize() > 132 && std::string(reinterpret_cast<const char*>(s.Memory()) + 128, 4) == "DICM") {
    s.SetPosition(132);
    // The meta group ends where its group length (0002,0000) says.
    auto h = TDataElementHeader::CreateFromStream(s, false, true);
    auto groupLength = TDataElement::CreateFromStream<TIntegerDataElement>(s, TExplicitVRLittleEndian, h);
    const int64_t metaEnd = s.GetPosition() + groupLength->GetAsInteger(0);
    Walk(s, metaEnd, TExplicitVRLittleEndian, r);
    ts = TransferSyntaxList().GetTransferSyntax(element_text::TrimTrailingBlanks(r.strings[0x00020010]));
  } else {
    ts = GuessTransferSyntax(s);
  }
  Walk(s, s.GetSize(), ts, r);
  EXPECT_EQ(s.GetPosition(), s.GetSize()) << name;
  return r;
}

TEST(ElementsOnRealFiles, EveryElementReadsAndWritesBack) {
  VEXO_REQUIRE_DATA(kFiles + "CT_small.dcm");
  struct Case {
    const char* file;
    TTransferSyntax ts;
    bool encapsulated;
  } cases[] = {
      {"ExplVR_LitEndNoMeta.dcm", TExplicitVRLittleEndian, false},
      {"ExplVR_BigEndNoMeta.dcm", TExplicitVRBigEndian, false},
      {"CT_small.dcm", TExplicitVRLittleEndian, false},
      {"MR_small_bigendian.dcm", TExplicitVRBigEndian, false},
      {"MR_small_implicit.dcm", TImplicitVRLittleEndian, false},
      {"JPEG2000.dcm", TJPEG2000ImageCompression, true},
      {"JPEG-lossy.dcm", TJPEGExtendedProcess24, true},
      {"MR_small_RLE.dcm", TRLELossless, true},
      {"MR_small_jpeg_ls_lossless.dcm", TJPEGLSLosslessImageCompression, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TTransferSyntax ts = TUnkownTS;
    TWalkResult r = WalkFile(c.file, ts);
    EXPECT_EQ(static_cast<int>(ts), static_cast<int>(c.ts));
    EXPECT_GT(r.elements, 20);
    EXPECT_EQ(r.fragmentsKept > 0, c.encapsulated);
    for (const auto& p : r.problems) ADD_FAILURE() << p;
  }
}

}  // namespace
}  // namespace vexo
