#include "hl7/HL7ToDICOMOrderMappers.h"

#include <gtest/gtest.h>

#include "dicom/DicomTags.h"
#include "testkit/hl7/HL7MappingFixtures.h"

namespace vexo {
namespace {

using testing::ItemCount;
using testing::MapWith;
using testing::ItemText;
using testing::PathText;
using testing::ReadHL7;
using testing::Segment;

// Ends with a line break so that segments can be appended directly. The encoding characters make ^
// the component, ~ the repetition and & the subcomponent separator used in the cases below.
const std::string kOrdMsh = "MSH|^~\\&|HIS|HOSP|VEXO|RAD|20240315123005||ORM^O01^ORM_O01|1|P|2.5\n";

// A worklist-like data set: the step sequence with one item holding the
// elements the caller provides.
void AddStepItem(TDicomDataset& ds) {
  auto* item = new TDicomDataset();
  // These elements get no values. The end date, end time and protocol codes are left out on
  // purpose, so a test can see whether the mapper created them.
  for (uint32_t tag : {tagScheduledStationAETitle, tagScheduledProcedureStepStartDate,
                       tagScheduledProcedureStepStartTime, tagScheduledProcedureStepDescription,
                       tagScheduledProcedureStepID})
    item->AddNewElement(tag);
  ds.AddNewElement(tagScheduledProcedureStepSequence)->AddItem(item);
}

// Both mappers read the same OBR-4: CE.1 to CE.3 become the requested procedure, CE.4 to CE.6 the
// protocol and its description.
TEST(HL7ToDCMOrderMappers, RequestedProcedureAndScheduledProtocol) {
  struct Case {
    std::string obr4;
    std::string code, protocol, description;
  } cases[] = {
      {"CT123^CT Head^LOCAL^HD01^Head protocol^SITE", "CT123", "HD01", "Head protocol"},
      {"CT123^CT Head^LOCAL", "CT123", "<none>", ""},  // neither protocol code nor description
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.obr4);
    // No timing, station or step ID is given, so OBR-4 is the step mapper's only possible source.
    auto message = ReadHL7(kOrdMsh + "ORC|NW\n" + Segment("OBR", {{1, "1"}, {4, c.obr4}}));
    TDicomDataset ds;
    AddStepItem(ds);
    EXPECT_TRUE(MapWith(THL7ToDCMRequestedProcedureMapper(), *message, ds));
    // The second row stops at CE.3, so the step mapper finds nothing and must return false,
    // although the step item exists.
    EXPECT_EQ(MapWith(THL7ToDCMScheduledProcedureStepMapper(), *message, ds), c.description != "");
    EXPECT_EQ(PathText(ds, "00321064_00080100"), c.code);
    EXPECT_EQ(PathText(ds, "00321064_00080104"), "CT Head");
    EXPECT_EQ(PathText(ds, "00321064_00080102"), "LOCAL");
    EXPECT_EQ(PathText(ds, "00400100_00400008_00080100"), c.protocol);
    EXPECT_EQ(PathText(ds, "00400100_00400007"), c.description);
  }
  // Only the first row has a protocol meaning and scheme, hence this separate check outside the
  // loop.
  auto full = ReadHL7(kOrdMsh + Segment("OBR", {{1, "1"}, {4, cases[0].obr4}}));
  TDicomDataset ds;
  AddStepItem(ds);
  MapWith(THL7ToDCMScheduledProcedureStepMapper(), *full, ds);
  EXPECT_EQ(PathText(ds, "00400100_00400008_00080104"), "Head protocol");
  EXPECT_EQ(PathText(ds, "00400100_00400008_00080102"), "SITE");
}

TEST(HL7ToDCMOrderMappers, ScheduledStartAndEnd) {
  // Three carets put a value in TQ.4: "202401051430" splits into the date 20240105 and the time
  // 1430, read back with seconds 00. In the third row OBR-27 is present but holds only a priority,
  // so both times come from ORC-7.
  struct Case {
    std::string orc7, obr27;
    std::string date, time, endDate, endTime;
  } cases[] = {
      {"", "^^^202401051430", "2024-01-05", "14:30:00", "<none>", "<none>"},
      {"", "^^^20240105", "2024-01-05", "", "<none>", "<none>"},  // a date alone gives no time
      {"^^^202402011000^202402011130", "^^^^^R", "2024-02-01", "10:00:00", "2024-02-01", "11:30:00"},  // from ORC-7
      {"^^^202402011000", "^^^20240301120000.5", "2024-03-01", "12:00:00", "<none>", "<none>"},  // OBR first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orc7 + " / " + c.obr27);
    // ORC stands before OBR here, so the last row proves that OBR-27 wins by preference and not by
    // position.
    auto message = ReadHL7(kOrdMsh + Segment("ORC", {{1, "NW"}, {7, c.orc7}}) + "\n" +
                           Segment("OBR", {{1, "1"}, {27, c.obr27}}));
    TDicomDataset ds;
    AddStepItem(ds);
    EXPECT_TRUE(MapWith(THL7ToDCMScheduledProcedureStepMapper(), *message, ds));
    EXPECT_EQ(PathText(ds, "00400100_00400002"), c.date);
    EXPECT_EQ(PathText(ds, "00400100_00400003"), c.time);
    EXPECT_EQ(PathText(ds, "00400100_00400004"), c.endDate);
    EXPECT_EQ(PathText(ds, "00400100_00400005"), c.endTime);
  }
}

TEST(HL7ToDCMOrderMappers, StationStepIDAndReplace) {
  auto message = ReadHL7(kOrdMsh + Segment("OBR", {{1, "1"}, {20, "SPS9"}, {24, "CT"}}));
  TDicomDataset ds;
  AddStepItem(ds);
  TDicomDataset& item = *ds.FindElement(tagScheduledProcedureStepSequence)->GetItem(0);
  item.FindElement(tagScheduledStationAETitle)->AddString("OLDAE");
  item.FindElement(tagScheduledProcedureStepDescription)->AddString("old description");
  EXPECT_TRUE(MapWith(THL7ToDCMScheduledProcedureStepMapper(), *message, ds, mtReplace));
  // The old title must be gone, not joined by a second value.
  EXPECT_EQ(PathText(ds, "00400100_00400001"), "CT");
  EXPECT_EQ(PathText(ds, "00400100_00400009"), "SPS9");
  EXPECT_EQ(PathText(ds, "00400100_00400007"), "");  // emptied by mtReplace, nothing new
}

TEST(HL7ToDCMOrderMappers, Priority) {
  // Case is ignored, and P, A and C share HIGH. An unknown or empty code leaves the element empty.
  struct Case {
    std::string tq6;
    std::string value;
  } cases[] = {{"S", "STAT"}, {"a", "HIGH"}, {"R", "ROUTINE"}, {"P", "HIGH"}, {"C", "HIGH"},
               {"T", "MEDIUM"}, {"X", ""},   {"", ""}};
  for (const Case& c : cases) {
    auto message = ReadHL7(kOrdMsh + Segment("ORC", {{1, "NW"}, {7, "^^^20240105^^" + c.tq6}}));
    TDicomDataset ds;
    // True even for "X" and "": the result says that a Quantity/Timing was found, not that a value
    // was written.
    EXPECT_TRUE(MapWith(THL7ToDCMRequestedProcedurePriorityMapper(), *message, ds)) << c.tq6;
    EXPECT_EQ(PathText(ds, "00401003"), c.value) << c.tq6;
  }
  TDicomDataset ds;
  EXPECT_FALSE(MapWith(THL7ToDCMRequestedProcedurePriorityMapper(), *ReadHL7(kOrdMsh + "PID|1"), ds));
}

TEST(HL7ToDCMOrderMappers, AccessionNumberFromOBR18ElseSCH2) {
  struct Case {
    std::string segments, value;
    bool result;
  } cases[] = {
      {Segment("OBR", {{1, "1"}, {18, "ACC1"}}) + "\n" + Segment("SCH", {{2, "APPT"}}), "ACC1", true},
      {"OBR|1\n" + Segment("SCH", {{2, "APPT"}}), "APPT", true},
      {"OBR|1", "", false},
  };
  for (const Case& c : cases) {
    TDicomDataset ds;
    EXPECT_EQ(MapWith(THL7ToDCMAccessionNumberMapper(), *ReadHL7(kOrdMsh + c.segments), ds), c.result);
    EXPECT_EQ(PathText(ds, "00080050"), c.value);
  }
}

TEST(HL7ToDCMOrderMappers, ReasonCodesEnteredByAndTechnicians) {
  // Names sit in different places: in ORC-10 the ID is component 1 and the family name component
  // 2, while in OBR-34 they are subcomponents of the first component.
  auto message = ReadHL7(kOrdMsh + Segment("ORC", {{1, "NW"}, {10, "U1^Smith^Anna^^^Dr~X"}}) + "\n" +
                         Segment("OBR", {{1, "1"}, {31, "R1^Pain^L~R2^Fever^L"}, {34, "T1&Tech&Tom~&Kay"}}));
  TDicomDataset ds;
  EXPECT_TRUE(MapWith(THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper(), *message, ds));
  ASSERT_EQ(ItemCount(ds, tagReasonForRequestedProcedureCodeSequence), 2);
  EXPECT_EQ(ItemText(ds, tagReasonForRequestedProcedureCodeSequence, 0, tagCodeMeaning), "Pain");
  EXPECT_EQ(ItemText(ds, tagReasonForRequestedProcedureCodeSequence, 1, tagCodeValue), "R2");

  EXPECT_TRUE(MapWith(THL7ToDCMEnteredByMapper(), *message, ds));
  // The prefix "Dr" moves from XCN component 6 to the fourth part of the DICOM name, and the ID
  // "U1" is dropped.
  EXPECT_EQ(PathText(ds, "00402008"), "Smith^Anna^^Dr");  // the repetition "X" has too few components

  EXPECT_TRUE(MapWith(THL7ToDCMScheduledProcedureStepSequenceMapper(), *message, ds));
  ASSERT_EQ(ItemCount(ds, tagScheduledProcedureStepSequence), 2);
  EXPECT_EQ(ItemText(ds, tagScheduledProcedureStepSequence, 0, tagScheduledPerformingPhysicianName), "Tech^Tom");
  EXPECT_EQ(ItemText(ds, tagScheduledProcedureStepSequence, 1, tagScheduledPerformingPhysicianName), "Kay");
}

}  // namespace
}  // namespace vexo
