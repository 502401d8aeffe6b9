#include "dicom/DataDictionary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dicom/DataDictionaryTable.h"
#include "dicom/DicomTags.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

const TDicTableRow* TableRow(uint32_t tag) {
  for (std::size_t i = 0; i < kDicTableRowCount; ++i)
    if (kDicTableRows[i].Tag == tag) return &kDicTableRows[i];
  return nullptr;
}

// The registry's reference answers, rows and tags without a row alike.
TEST(DataDictionary, Lookups) {
  struct Case {
    uint32_t tag;
    TValueRep vr;
    int32_t vm;
    const char* name;
  };
  const Case cases[] = {
      {0x00100010, VR_PN, 1, "Patient's Name"},
      {0x00080008, VR_CS, -1, "Image Type"},
      {0x00080000, VR_UL, 1, ""},  // group length without a row
      {0x00020000, VR_UL, 1, "File Meta Information Group Length"},
      {0x00000000, VR_UL, 1, "Command Group Length"},
      {0x71110020, VR_UN, 1, ""},  // private
      {0x71110000, VR_UL, 1, ""},
      {0x60000000, VR_UL, 1, ""},  // group length of a repeating group
      {0xFFFEE000, VR_UN, 1, ""},  // items are no rows
      {0xFFFEE0DD, VR_UN, 1, ""},
      {0x60003000, VR_OB, 1, "Overlay Data"},
      {0x60000050, VR_SS, 2, "Overlay Origin"},
      {0x60023000, VR_UN, 1, ""},  // only the 00 form of a repeating group has a row
      {0x60FE3000, VR_UN, 1, ""},
      {0x50000005, VR_US, 1, "Curve Dimensions"},
      {0x50020005, VR_UN, 1, ""},
      {0x50003000, VR_OB, 1, "Curve Data"},
      {0x7F000010, VR_OB, 1, "Variable Pixel Data"},
      {0x7F020010, VR_UN, 1, ""},
      {0x00203100, VR_CS, -1, "Source Image IDs"},
      {0x00203101, VR_UN, 1, ""},
      {0x10000000, VR_US, 3, "Escape Triplet"},
      {0x10000010, VR_UN, 1, ""},
      {0x10000005, VR_US, 3, "Shift Table Triplet"},
      {0x10100000, VR_US, -1, "Zonal Map"},
      {0x00280800, VR_CS, -1, "Code Label"},
      {0x00280400, VR_LO, 1, "Transform Label"},  // not "Rows For Nth Order Coefficients"
      {0x7FE00010, VR_OB, 1, "Pixel Data"},
      {0x00283006, VR_US, 1, "LUT Data"},
      {0x00281200, VR_US, 1, "Gray Lookup Table Data"},
      {0x00280106, VR_US, 1, "Smallest Image Pixel Value"},
      {0x00280107, VR_US, 1, "Largest Image Pixel Value"},
      {0x00181149, VR_IS, 2, "Field of View Dimension(s)"},
      {0x00041141, VR_CS, 8, "File-set Descriptor File ID"},
      {0x300600C6, VR_DS, 16, "Frame of Reference Transformation Matrix"},
      {0x00289520, VR_DS, 16, "Image to Equipment Mapping Matrix"},
      {0x20400011, VR_US, 99, "Referenced Overlay Plane Groups"},
      {0x0072006D, VR_UN, 1, "Selector UN Value"},
      {0x00181153, VR_IS, 1, "Exposure in \xC2\xB5" "As"},
      {0x00188150, VR_DS, 1, "Exposure Time in \xC2\xB5" "S"},
      {0x00188151, VR_DS, 1, "X-Ray Tube Current in \xC2\xB5" "A"},
      {0x00000100, VR_US, 1, "Command Field"},
      {0x00000001, VR_UN, 1, ""},  // retired command field: no row
      {0x00000200, VR_UN, 1, ""},  // Initiator, retired
  };
  const TDataDictionary& dic = DataDictionary();
  for (const Case& c : cases) {
    SCOPED_TRACE(TDataDictionary::TagKey(c.tag));
    EXPECT_EQ(dic.GetVR(c.tag), c.vr);
    EXPECT_EQ(dic.GetVRName(c.tag), ValueRepNames[c.vr]);
    EXPECT_EQ(dic.GetVM(c.tag), c.vm);
    EXPECT_EQ(dic.GetName(c.tag), c.name);
  }
}

// The rules that shape the rows: what is left out, how choices of VRs and
// multiplicities collapse, which table a row belongs to.
TEST(DataDictionary, GeneratedRowsFollowTheSelectionRules) {
  std::set<uint32_t> standard, repeating;
  int unRows = 0;
  for (std::size_t i = 0; i < kDicTableRowCount; ++i) {
    const TDicTableRow& r = kDicTableRows[i];
    SCOPED_TRACE(TDataDictionary::TagKey(r.Tag));
    const uint16_t group = r.Tag >> 16, element = r.Tag & 0xFFFF;
    EXPECT_TRUE((r.RepeatingGroup ? repeating : standard).insert(r.Tag).second) << "duplicate";
    EXPECT_EQ(group & 1, 0) << "private";
    EXPECT_NE(group, 0xFFFE);
    EXPECT_NE(group, 0x0016);
    EXPECT_FALSE(group == 0x0000 && r.Retired) << "retired command field";
    if (element == 0) {
      EXPECT_TRUE(r.Tag == 0x00000000 || r.Tag == 0x00020000 || group == 0x1000 || group == 0x1010)
          << "group length";
    }
    EXPECT_NE(r.VR, VR_XS);
    EXPECT_NE(r.VR, VR_NONE);
    EXPECT_TRUE(r.VM == -1 || r.VM >= 1);
    // A few retired elements have no name in the standard ((0018,0061)).
    EXPECT_TRUE(r.Retired || std::string(r.Name) != "");
    if (r.VR == VR_UN) ++unRows;
    if (r.RepeatingGroup) {
      const bool curveOverlayPixel = (group & 0xFF00) == 0x5000 || (group & 0xFF00) == 0x6000 ||
                                     (group & 0xFF00) == 0x7F00;
      EXPECT_TRUE(((group & 0xFF) == 0 && curveOverlayPixel) || r.Tag == 0x00203100);
    }
  }
  EXPECT_EQ(unRows, 1);  // (0072,006D) only
  for (uint32_t tag : repeating) EXPECT_EQ(standard.count(tag), 0u) << TDataDictionary::TagKey(tag);
  // 26 curve, 40 overlay, 5 variable pixel data attributes and Source Image IDs.
  auto inGroup = [&](uint32_t g) {
    int n = 0;
    for (uint32_t tag : repeating) n += (tag >> 16) == g;
    return n;
  };
  EXPECT_EQ(inGroup(0x5000), 26);
  EXPECT_EQ(inGroup(0x6000), 40);
  EXPECT_EQ(inGroup(0x7F00), 5);
  EXPECT_EQ(repeating.size(), 72u);
  EXPECT_EQ(DataDictionary().Count(), static_cast<int32_t>(standard.size()));

  const TDicTableRow* sourceImageIds = TableRow(0x00203100);
  ASSERT_NE(sourceImageIds, nullptr);
  EXPECT_TRUE(sourceImageIds->Retired);
  EXPECT_TRUE(sourceImageIds->RepeatingGroup);
  EXPECT_FALSE(TableRow(0x00100010)->Retired);
  EXPECT_TRUE(TableRow(0x10000000)->Retired);
  EXPECT_FALSE(TableRow(0x10000000)->RepeatingGroup);
}

TEST(DataDictionary, TagKeyIsEightUpperCaseDigits) {
  EXPECT_EQ(TDataDictionary::TagKey(0x00100010), "00100010");
  EXPECT_EQ(TDataDictionary::TagKey(0x7FE00010), "7FE00010");
  EXPECT_EQ(TDataDictionary::TagKey(0), "00000000");
  EXPECT_EQ(TDataDictionary::TagKey(0xFFFEE0DD), "FFFEE0DD");
}

TEST(DataDictionary, ForEachItemStopsWhenAsked) {
  const TDataDictionary& dic = DataDictionary();
  int calls = 0;
  const TDataDicItem* seen = nullptr;
  const TDataDicItem* result = dic.ForEachItem(
      [&](const TDataDicItem& item, const std::string& key, bool& Continue) {
        ++calls;
        seen = &item;
        EXPECT_EQ(key, TDataDictionary::TagKey(item.Tag));
        Continue = false;
      });
  EXPECT_EQ(calls, 1);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result, seen);
}

TEST(DataDictionary, ForEachItemWalksTheStandardTableOnly) {
  const TDataDictionary& dic = DataDictionary();
  std::set<uint32_t> tags;
  const TDataDicItem* result = dic.ForEachItem(
      [&](const TDataDicItem& item, const std::string& key, bool& Continue) {
        EXPECT_EQ(key, TDataDictionary::TagKey(item.Tag));
        EXPECT_FALSE(item.RepeatingGroup);
        EXPECT_EQ(item.GroupRange, 0);
        tags.insert(item.Tag);
        EXPECT_TRUE(Continue);
      });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(static_cast<int32_t>(tags.size()), dic.Count());
  for (uint32_t tag : tags) {
    const uint32_t group = tag >> 16;
    EXPECT_TRUE(group != 0x5000 && group != 0x6000 && group != 0x7F00) << TDataDictionary::TagKey(tag);
  }
  EXPECT_EQ(tags.count(0x00203100), 0u);
  EXPECT_EQ(tags.count(0x00100010), 1u);
  EXPECT_EQ(tags.count(0x10000000), 1u);
}

TEST(DataDictionary, TagConstantsMatchTheRows) {
  const TDataDictionary& dic = DataDictionary();
  EXPECT_EQ(tagPatientName, 0x00100010u);
  EXPECT_EQ(dic.GetName(tagPixelData), "Pixel Data");
  EXPECT_EQ(dic.GetName(tagOverlayData), "Overlay Data");
  EXPECT_EQ(dic.GetName(tagSOPInstanceUID), "SOP Instance UID");
  EXPECT_EQ(dic.GetVR(tagTransferSyntaxUID), VR_UI);
  EXPECT_EQ(dic.GetVR(tagSourceImageIDs), VR_CS);
}

// Keywords name their attributes whatever the letter case, repeating-group
// attributes under their first group; names and tag texts are no keywords.
TEST(DataDictionary, KeywordsFindTheirTags) {
  const TDataDictionary& dic = DataDictionary();
  const std::pair<const char*, uint32_t> found[] = {
      {"PatientName", tagPatientName},       {"patientname", tagPatientName},   {"MODALITY", tagModality},
      {"SOPInstanceUID", tagSOPInstanceUID}, {"InstanceNumber", 0x00200013},    {"SeriesNumber", 0x00200011},
      {"OverlayData", tagOverlayData},       {"CommandGroupLength", 0x00000000}, {"TopicKeywords", 0x00880912},
  };
  for (const auto& [keyword, tag] : found) {
    ASSERT_TRUE(dic.FindKeyword(keyword).has_value()) << keyword;
    EXPECT_EQ(*dic.FindKeyword(keyword), tag) << keyword;
  }
  for (const char* none : {"", "Patient's Name", "Patient Name", "00100010", "PatientName ", "Patient.Name"})
    EXPECT_FALSE(dic.FindKeyword(none).has_value()) << none;
  // Every keyword of the table finds its own row.
  for (std::size_t i = 0; i < kDicTableRowCount; ++i) {
    const TDicTableRow& r = kDicTableRows[i];
    if (*r.Keyword == '\0') continue;
    EXPECT_EQ(dic.FindKeyword(r.Keyword), std::optional<uint32_t>(r.Tag)) << r.Keyword;
  }
}

// The committed table and tag header are what the generator writes today.
TEST(DataDictionary, CommittedTableMatchesGenerator) {
  VEXO_REQUIRE(testkit::RunCommand("/usr/bin/python3 -c 'import pydicom'").exitCode == 0, "python3-pydicom");
  testkit::TTempDir dir;
  const std::string src = testkit::SourceDir();
  auto run = testkit::RunCommand("/usr/bin/python3 " + testkit::ShellQuote(src + "/tools/gen_dictionary.py") +
                                 " " + testkit::ShellQuote(dir.Path()));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (const char* file : {"DataDictionaryTable.cpp", "DicomTags.h"})
    EXPECT_TRUE(testkit::ReadFile(dir / file) == testkit::ReadFile(src + "/dicom/" + file)) << file;
}

}  // namespace
}  // namespace vexo
