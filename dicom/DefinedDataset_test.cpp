/*
 * Checks the predefined data set templates against fixed tag lists, counts and positions. Small
 * helpers turn a data set into a number or a text, walking nested sequence items recursively, so a
 * whole template can be compared in one expectation. The tests cover building from tag lines,
 * merging modules into one level, the line order of the RIS definitions, and using a template as a
 * filter through Assign. One element added to a template shifts its counts and can shift the
 * broker's positions, so the numbers here have to follow.
 */
#include "dicom/DefinedDataset.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "dicom/DicomHelpers.h"
#include "dicom/ModuleTemplates.h"
#include "dicom/QueryKeySets.h"
#include "dicom/RISDefinitions.h"
#include "dicom/SequenceElement.h"

namespace vexo {
namespace {

// A sequence counts as one element plus the elements inside its items; the items themselves add
// nothing. "00400100[00400001 00400002] 00401001" therefore gives 4, while GetCount gives 2.
int CountAll(const TDicomDataset& ds) {
  int count = 0;
  for (int i = 0; i < ds.GetCount(); ++i) {
    ++count;
    if (auto* seq = dynamic_cast<TSequenceDataElement*>(ds.GetElement(i)))
      for (auto& item : seq->Items) count += CountAll(*item);
  }
  return count;
}

// The tags of one level as "00080005 00100010 ...".
std::string TagsOf(const TDicomDataset& ds) {
  std::string text;
  for (int i = 0; i < ds.GetCount(); ++i) text += (text.empty() ? "" : " ") + TagToHex(ds.GetElement(i)->GetTag());
  return text;
}

// The one item of the sequence with the path (nullptr when missing).
TDicomDataset* ItemOf(TDicomDataset& ds, const std::string& path) {
  TDataElement* e = FindElementByPath(ds, path);
  // A sequence without items gives nullptr just like a missing path. The item still belongs to the
  // data set, so the pointer must not outlive it.
  return e != nullptr && e->GetCount() > 0 ? e->GetItem(0) : nullptr;
}

// Every level of a template holds no values, each sequence one item (the
// Modified Attributes Sequence none), and sorted levels are in ascending order.
void CheckShape(const TDicomDataset& ds, const std::string& where) {
  // The comparison is strict, so a tag that occurs twice in a sorted level fails as well as one
  // out of order.
  uint32_t last = 0;
  for (int i = 0; i < ds.GetCount(); ++i) {
    TDataElement* e = ds.GetElement(i);
    if (ds.Sorted) {
      EXPECT_GT(e->GetTag(), last) << where << " " << TagToHex(e->GetTag());
    }
    last = e->GetTag();
    if (auto* seq = dynamic_cast<TSequenceDataElement*>(e)) {
      EXPECT_EQ(seq->GetCount(), e->GetTag() == 0x04000550 ? 0 : 1) << where << " " << TagToHex(e->GetTag());
      for (auto& item : seq->Items) {
        // Items have to be sorted even below an unsorted top level, such as that of the worklist
        // broker.
        EXPECT_TRUE(item->Sorted);
        CheckShape(*item, where + ">" + TagToHex(e->GetTag()));
      }
    } else if (e->GetTag() != 0x00080005) {
      // Specific Character Set is exempt from the rule of empty values because a template may
      // preset it, as the WebRS study query does with "ISO_IR 192".
      EXPECT_EQ(e->GetCount(), 0) << where << " " << TagToHex(e->GetTag());
    }
  }
}

// One template with its expected sizes: top is compared with GetCount of the outer level, all with
// CountAll over every level. A factory is stored instead of a data set so that a case can build
// several independent instances.
struct TCountCase {
  const char* name;
  std::function<std::unique_ptr<TDicomDataset>()> make;
  int top;
  int all;
};

// Wraps the construction of T so that templates of different classes fit into one table; the
// instance is returned through the base class pointer.
template <class T>
std::function<std::unique_ptr<TDicomDataset>()> Maker() {
  return [] { return std::make_unique<T>(); };
}

TEST(TemplatesTest, ElementCountsAndShape) {
  const TCountCase cases[] = {
      {"Code macro", Maker<TDICOMCodeSequenceMacro>(), 11, 11},
      {"Encapsulated PDF", Maker<TEncapsulatedPDFDataset>(), 139, 960},
      {"RIS patient", Maker<TRISPatientDefDataset>(), 50, 218},
      {"RIS visit", Maker<TRISVisitDefDataset>(), 23, 51},
      {"RIS service episode", Maker<TRISServiceEpisodeDefDataset>(), 4, 7},
      {"RIS imaging service request", Maker<TRISImgServRequestDefDataset>(), 21, 65},
      {"RIS requested procedure", Maker<TRISRequestProcDefDataset>(), 21, 45},
      {"RIS scheduled step", Maker<TRISSchedProcStepDefDataset>(), 4, 213},
      {"RIS performed step", Maker<TRISMPPSDefDataset>(), 47, 316},
      {"Worklist broker", Maker<TModalityWorklistBrokerDataset>(), 109, 578},
      {"MPPS status", Maker<TMPPSStatusDataset>(), 6, 8},
      {"WebRS study", Maker<TWebRSStudyQueryDataset>(), 18, 18},
      {"WebRS series", Maker<TWebRSSeriesQueryDataset>(), 11, 11},
      {"WebRS instance", Maker<TWebRSInstanceQueryDataset>(), 12, 12},
  };
  for (const auto& c : cases) {
    auto first = c.make();
    // The second instance proves that building is repeatable: constructing the first one must not
    // change what the next one contains.
    auto second = c.make();
    EXPECT_EQ(first->GetCount(), c.top) << c.name;
    EXPECT_EQ(CountAll(*first), c.all) << c.name;
    EXPECT_EQ(TagsOf(*first), TagsOf(*second)) << c.name;
    CheckShape(*first, c.name);
  }
}

// "tag[item tags] tag" for every level.
std::string Describe(const TDicomDataset& ds) {
  // An item without elements shows as "[]", a sequence without items shows as the bare tag, so the
  // two cases stay distinguishable in the expected texts.
  std::string text;
  for (int i = 0; i < ds.GetCount(); ++i) {
    TDataElement* e = ds.GetElement(i);
    text += (text.empty() ? "" : " ") + TagToHex(e->GetTag());
    if (auto* seq = dynamic_cast<TSequenceDataElement*>(e))
      for (auto& item : seq->Items) text += "[" + Describe(*item) + "]";
  }
  return text;
}

// Each case lists the input lines and the resulting tree. The number of '>' gives the depth of a
// line, and the second case shows that an item sorts its tags: 00400002 comes first in the input
// but second in the result.
TEST(TemplatesTest, BuildDatasetFromTagList) {
  std::vector<std::string> deep21;
  // The lines run from depth 0 to depth 21, each holding the same sequence tag. The expected text
  // has that tag at depths 0 to 20, which is one plus twenty repetitions, and then an empty item:
  // the line at depth 21 adds nothing.
  for (int d = 0; d <= 21; ++d) deep21.push_back(std::string(static_cast<size_t>(d), '>') + "(0040,0100)");
  std::string nested20 = "00400100";
  for (int d = 0; d < 20; ++d) nested20 += "[00400100";
  nested20 += "[]" + std::string(20, ']');
  const struct {
    std::vector<std::string> lines;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{"(0040,0100)", ">(0040,0002)", ">(0040,0001)", "(0040,1001)"}, "00400100[00400001 00400002] 00401001"},
      // A deeper line after an element that is no sequence ends the build.
      {{"(0008,0080)", ">(0008,0100)", "(0008,0090)"}, "00080080"},
      // Two levels down from a sequence: the sequence keeps an empty item.
      {{"(0040,0100)", ">>(0008,0100)", "(0008,0090)"}, "00400100[]"},
      // Text around the tag is ignored, '>' anywhere counts.
      {{"x(0008,0080)y", "(0040,0100) item", "a>b(0040,0001)"}, "00080080 00400100[00400001]"},
      // Malformed tag texts add nothing but do not end the build.
      {{"no tag", "(0008,008)", "(0008,0080"}, "00080080"},
      // An unknown tag becomes a sequence that takes the deeper lines.
      {{"(7777,1234)", ">(0008,0100)"}, "77771234[00080100]"},
      {deep21, nested20},
  };
  for (const auto& c : cases) {
    TDicomDataset ds;
    BuildDatasetFromTagList(c.lines, ds);
    EXPECT_EQ(Describe(ds), c.expected) << (c.lines.empty() ? "" : c.lines.front());
  }
}

TEST(TemplatesTest, ModuleOrderAndMergedItems) {
  TDICOMPatientIdentificationModule patient;
  EXPECT_EQ(TagsOf(patient),
            "00100010 00100020 00100021 00100024 00101000 00101001 00101002 00101005 00101060 00101090");
  // Items are compared separately because TagsOf covers a single level.
  EXPECT_EQ(TagsOf(*ItemOf(patient, "00101002")), "00100020 00100021 00100022 00100024");

  TDICOMContentItemMacro content;
  EXPECT_EQ(TagsOf(*ItemOf(content, "00081199")),
            "00080100 00080102 00080103 00080104 00080105 00080106 00080107 0008010B 0008010D 0008010F 00080117 "
            "00081150 00081155 00081160 0062000B");

  TDICOMRequestAttributesMacro request;
  // The underscore separates path steps, so this looks up 00400440 inside the item of 00400008.
  // The assertion ends the test before a null pointer could be used.
  TDicomDataset* context = ItemOf(request, "00400008_00400440");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->GetCount(), 11 + 12 + 1);
  EXPECT_NE(context->FindElement(0x00400441), nullptr);
  EXPECT_NE(context->FindElement(0x0040A30A), nullptr);
  EXPECT_NE(context->FindElement(0x00080117), nullptr);

  TEncapsulatedPDFDataset pdf;
  // These tags must survive the merging of modules exactly once; a count of 2 would mean that a
  // later module added its own copy.
  for (uint32_t tag : {0x00080060u, 0x00080080u, 0x00080081u, 0x00200013u, 0x00280301u, 0x00280302u}) {
    int found = 0;
    for (int i = 0; i < pdf.GetCount(); ++i) found += pdf.GetElement(i)->GetTag() == tag ? 1 : 0;
    EXPECT_EQ(found, 1) << TagToHex(tag);
  }
  EXPECT_EQ(FindElementByPath(pdf, "00080016")->GetCount(), 0);
  // The sequence itself has to be present although it has no item, hence a check of the pointer
  // before the count.
  TDataElement* modified = FindElementByPath(pdf, "04000561_04000550");
  ASSERT_NE(modified, nullptr);
  EXPECT_EQ(modified->GetCount(), 0);
  // The Request Attributes Sequence of both series modules is one merged item.
  EXPECT_EQ(ItemOf(pdf, "00400275")->GetCount(), TDICOMRequestAttributesMacro().GetCount());
}

TEST(TemplatesTest, RISDefinitionsKeepTheirLineOrder) {
  TRISRequestProcDefDataset request;
  EXPECT_EQ(TagsOf(request),
            "00080005 00080050 00380010 00401001 00401002 00401400 0040100A 00321064 0020000D 00080020 00080030 "
            "00081110 00321060 00401003 00401004 00401005 00401008 00401009 00401010 00401011 00081030");
  // For the long item of the scheduled step the first and last tags are enough to show that its
  // ends are in place.
  TRISSchedProcStepDefDataset step;
  TDicomDataset* item = ItemOf(step, "00400100");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetElement(0)->GetTag(), 0x00080060u);
  EXPECT_EQ(item->GetElement(item->GetCount() - 1)->GetTag(), 0x00400400u);

  TRISMPPSDefDataset mpps;
  EXPECT_EQ(TagsOf(*ItemOf(mpps, "00400324_00400293")), "00080100 00080102 00080103 00080104 00400294 00400295");
  // The innermost sequence does have its item, and that item is empty.
  EXPECT_EQ(TagsOf(*ItemOf(mpps, "00400324_00400293_00400295")), "");

  const TRISPatientDefDataset& patient = RISPatientDefinition();
  for (uint32_t tag : {0x00100010u, 0x00100030u, 0x00102000u, 0x00380500u}) {
    EXPECT_NE(patient.FindElement(tag), nullptr) << TagToHex(tag);
  }
  // A study date and an admission ID belong to other levels and must not slip into the patient
  // definition.
  for (uint32_t tag : {0x00080020u, 0x00380010u}) {
    EXPECT_EQ(patient.FindElement(tag), nullptr) << TagToHex(tag);
  }
  EXPECT_NE(GeneralStudyModuleTemplate().FindElement(0x0020000D), nullptr);
  EXPECT_EQ(GeneralStudyModuleTemplate().FindElement(0x0020000E), nullptr);
  EXPECT_EQ(RISVisitDefinition().GetCount(), 23);
}

// With dsaAddOnlyExistingElements the target's own tags decide what is taken. The referrer is
// copied, the patient name is dropped, and elements without a counterpart in the input stay empty,
// so the count remains 23.
TEST(TemplatesTest, DefinitionsAsFilters) {
  TDicomDataset input;
  input.AddNewElement(0x00080090)->AddString("Referrer^Ray");
  input.AddNewElement(0x00100010)->AddString("Doe^Jane");
  TRISVisitDefDataset visit;
  visit.Assign(input, dsaAddOnlyExistingElements);
  EXPECT_EQ(visit.FindElement(0x00080090)->GetAsString(0), "Referrer^Ray");
  EXPECT_EQ(visit.FindElement(0x00100010), nullptr);
  EXPECT_EQ(visit.FindElement(0x00080080)->GetCount(), 0);
  EXPECT_EQ(visit.GetCount(), 23);

  TDicomDataset order;
  TDataElement* steps = order.AddNewElement(0x00400100);
  for (const char* aet : {"CT1", "MR1"}) {
    auto* it = new TDicomDataset();
    it->AddNewElement(0x00400001)->AddString(aet);
    it->AddNewElement(0x00100010)->AddString("Doe^Jane");
    steps->AddItem(it);
  }
  TRISSchedProcStepDefDataset step;
  step.Assign(order, dsaAddOnlyExistingElements);
  TDataElement* seq = step.FindElement(0x00400100);
  // The template has one item but the input two. The first is filtered by the template's item,
  // which drops 00100010; the second has no item to be matched against and ends up without
  // elements.
  ASSERT_EQ(seq->GetCount(), 2);
  EXPECT_EQ(seq->GetItem(0)->FindElement(0x00400001)->GetAsString(0), "CT1");
  EXPECT_EQ(seq->GetItem(0)->FindElement(0x00100010), nullptr);
  EXPECT_EQ(seq->GetItem(1)->GetCount(), 0);
}

TEST(TemplatesTest, WorklistBrokerOrder) {
  TModalityWorklistBrokerDataset broker;
  EXPECT_FALSE(broker.Sorted);
  // Returns the position of a tag and also expects it to occur once; a missing tag gives -1 and a
  // failed count.
  auto indexOf = [&](uint32_t tag) {
    int found = -1, count = 0;
    for (int i = 0; i < broker.GetCount(); ++i) {
      if (broker.GetElement(i)->GetTag() == tag) {
        found = i;
        ++count;
      }
    }
    EXPECT_EQ(count, 1) << TagToHex(tag);
    return found;
  };
  // 51 patient elements in ascending order, then the RIS definitions' own order.
  for (int i = 1; i < 51; ++i) EXPECT_LT(broker.GetElement(i - 1)->GetTag(), broker.GetElement(i)->GetTag());
  EXPECT_EQ(broker.GetElement(50)->GetTag(), 0x00403001u);
  // The patient elements fill positions 0 to 50, so the next part starts at 51.
  EXPECT_EQ(indexOf(0x00380060), 51);
  EXPECT_EQ(indexOf(0x00380014), 70);
  // Admission ID follows the higher tag 00380014, which a sorted data set would not allow.
  EXPECT_EQ(indexOf(0x00380010), 71);
  EXPECT_EQ(indexOf(0x00081030), indexOf(0x00401011) + 1);
  EXPECT_EQ(indexOf(0x00080050), 51 + 8);
  EXPECT_EQ(indexOf(0x00401001), 72);
  EXPECT_EQ(indexOf(0x00400100), 90);
  // Position 108 is the last one, matching the 109 top level elements in the table of counts.
  EXPECT_EQ(indexOf(0x00380032), 108);
  EXPECT_EQ(broker.FindElement(0x00080005)->GetCount(), 0);
  // Issuer of Admission ID Sequence: one item with the designator's three elements.
  EXPECT_EQ(TagsOf(*ItemOf(broker, "00380014")), "00400031 00400032 00400033");

  EXPECT_EQ(TWebRSStudyQueryDataset().FindElement(0x00080005)->GetAsString(0), "ISO_IR 192");
  EXPECT_EQ(TWebRSInstanceQueryDataset().FindElement(0x00080005), nullptr);
}

TEST(TemplatesTest, SequenceValueMulti) {
  const TSequenceValueMulti& multi = SequenceValueMulti();
  EXPECT_EQ(multi.Lines.size(), 50u);
  EXPECT_EQ(multi.Value("00400100"), "1");
  EXPECT_EQ(multi.Value("00380100"), "-1");
  // This -1 is an index and means that no line has the name, unlike the text "-1" above, which is
  // a stored value.
  EXPECT_EQ(multi.IndexOfName("00081120"), -1);
}

}  // namespace
}  // namespace vexo
