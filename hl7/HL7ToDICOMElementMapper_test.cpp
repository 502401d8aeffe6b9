/*
 * Checks the configurable mappers one by one: each test reads a small HL7 message, builds a mapper
 * by constructor or Configure call, runs Map on an element or sequence and compares the outcome.
 * ValuesText joins several values with a backslash, so one string states both their number and
 * their order. The result of Map and the stored values are checked apart, because a mapper can
 * find its source and still write nothing. Tests that loop over cases build a new element for
 * each, so no value carries over.
 */
#include "hl7/HL7ToDICOMElementMapper.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "dicom/DicomTags.h"
#include "hl7/HL7Exception.h"
#include "base/Exceptions.h"
#include "testkit/hl7/HL7MappingFixtures.h"

namespace vexo {
namespace {

using testing::ReadHL7;
using testing::Segment;
using testing::ValuesText;

// The trailing newline ends the MSH segment, so a test can append its own segments directly.
const std::string kElemMsh = "MSH|^~\\&|HIS|HOSP|VEXO|RAD|20240315123005||ORM^O01^ORM_O01|1|P|2.5\n";

// A stand-alone element of the tag, as a data set would hold it.
std::unique_ptr<TDataElement> NewElement(uint32_t tag) { return CreateDataElement(tag); }

TEST(HL7ToDCMDirectMapper, TakesFirstNonEmptyFieldOfSharedItemNumber) {
  // Item 216 is ORC-2 and OBR-2: the empty ORC-2 is passed over.
  auto message = ReadHL7(kElemMsh + "ORC|NW||F1\nOBR|1|P777|F1");
  // Component 0 takes the whole repetition, here the plain text "P777".
  THL7ToDCMDirectMapper mapper(tagPlacerOrderNumberImagingServiceRequest, 216, 0);
  auto element = NewElement(tagPlacerOrderNumberImagingServiceRequest);
  EXPECT_TRUE(mapper.Map(*message, *element, mtAdd));
  EXPECT_EQ(ValuesText(element.get()), "P777");
}

TEST(HL7ToDCMDirectMapper, ComponentsAndRepetitions) {
  // PID-11 holds two repetitions parted by "~". The first has an empty second component, which is
  // left out of the joined text and so adds no second blank.
  auto message = ReadHL7(kElemMsh + "PID|1||12345||Doe^John||||||Street 1^^Town~Lane 2\n" +
                         Segment("ORC", {{1, "NW"}, {17, "^Ward A"}}));
  struct Case {
    uint32_t tag;
    int32_t item, component;
    bool result;
    std::string values;
  } cases[] = {
      {tagPatientAddress, 114, 0, true, "Street 1 Town\\Lane 2"},  // one value per repetition, blanks join
      {tagPatientAddress, 114, 3, true, "Town"},                   // the second repetition lacks component 3
      {tagPatientAddress, 114, 4, true, ""},                       // no repetition has it: nothing, still found
      {tagOrderEntererLocation, 231, 2, true, "Ward A"},
      {tagPatientAddress, 999, 0, false, ""},  // no such field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.item) + "." + std::to_string(c.component));
    THL7ToDCMDirectMapper mapper(c.tag, c.item, c.component);
    auto element = NewElement(c.tag);
    EXPECT_EQ(mapper.Map(*message, *element, mtAdd), c.result);
    EXPECT_EQ(ValuesText(element.get()), c.values);
  }
}

TEST(HL7ToDCMDirectMapper, MapTypesOnStoredValues) {
  auto with = ReadHL7(kElemMsh + "PID|1||1||||||||New St~Other St");
  // PID ends after PID-3 here, so the message has no field with item number 114.
  auto without = ReadHL7(kElemMsh + "PID|1||1");
  struct Case {
    THL7MapType type;
    bool carries;
    bool result;
    std::string values;
  } cases[] = {
      {mtAdd, true, true, "Old St\\New St\\Other St"}, {mtAdd, false, false, "Old St"},
      {mtReplace, true, true, "New St\\Other St"},     {mtReplace, false, false, ""},
      {mtUpdate, true, true, "New St\\Other St"},      {mtUpdate, false, false, "Old St"},
  };
  // One mapper serves all six cases, as Map changes nothing in the mapper itself.
  THL7ToDCMDirectMapper mapper(tagPatientAddress, 114, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.carries ? " with field" : " without field"));
    auto element = NewElement(tagPatientAddress);
    // The value stored beforehand tells the map types apart. mtReplace without the field returns
    // false and still empties the element, so a false result does not mean an unchanged element.
    element->AddString("Old St");
    EXPECT_EQ(mapper.Map(c.carries ? *with : *without, *element, c.type), c.result);
    EXPECT_EQ(ValuesText(element.get()), c.values);
  }
}

TEST(HL7ToDCMDirectMapper, TagPathWritesIntoFirstItem) {
  auto message = ReadHL7(kElemMsh + Segment("OBR", {{1, "1"}, {24, "CT01"}}));
  THL7ToDCMDirectMapper mapper;
  // The first tag becomes Tag and the second goes to TagPath, so Map is called with the sequence
  // and not with the station element inside it.
  mapper.ConfigureByItem(ParseHL7TagPath("(0040,0100)_(0040,0001)"), 257, 0);
  EXPECT_EQ(mapper.Tag, tagScheduledProcedureStepSequence);
  ASSERT_EQ(mapper.TagPath, THL7TagPath{tagScheduledStationAETitle});

  TDicomDataset dataset;
  TDataElement* sequence = dataset.AddNewElement(tagScheduledProcedureStepSequence);
  auto* item = new TDicomDataset();
  // The named element has to be in the item before Map runs; this mapper does not create it, as
  // the bare sequence below shows.
  item->AddNewElement(tagScheduledStationAETitle);
  sequence->AddItem(item);
  EXPECT_TRUE(mapper.Map(*message, *sequence, mtAdd));
  EXPECT_EQ(testing::PathText(dataset, "00400100_00400001"), "CT01");

  // An item without the named element gives nothing to write to.
  TDicomDataset bare;
  TDataElement* bareSequence = bare.AddNewElement(tagScheduledProcedureStepSequence);
  bareSequence->AddItem(new TDicomDataset());
  EXPECT_FALSE(mapper.Map(*message, *bareSequence, mtAdd));
  // The item stays empty, so the failed call left nothing half written.
  EXPECT_EQ(bareSequence->GetItem(0)->GetCount(), 0);
}

TEST(HL7ToDCMDirectMapper, ParsesTagPaths) {
  EXPECT_EQ(ParseHL7TagPath("(0010,1040)"), THL7TagPath{0x00101040});
  EXPECT_EQ(ParseHL7TagPath("0040.0100_0040.0001"), (THL7TagPath{0x00400100, 0x00400001}));
  // Without its signs the text is "0010104", seven digits instead of eight.
  EXPECT_EQ(ParseHL7TagPath("(0010,104)"), THL7TagPath{0});  // a piece of another length is tag 0
}

TEST(HL7ToDCMDirectMapper, VersionTwoSourceBySegmentOccurrence) {
  auto message = ReadHL7(kElemMsh + "OBX|1|ST|^First||A\nOBX|2|ST|^Second||B^b2");
  THL7ToDCMDirectMapper mapper;
  // Occurrence, field and component count from 1: the second OBX has "B^b2" in OBX-5, and
  // component 2 of that is "b2".
  mapper.ConfigureBySegment({tagPatientComments}, "OBX", 2, 5, 2);
  auto element = NewElement(tagPatientComments);
  EXPECT_TRUE(mapper.Map(*message, *element, mtAdd));
  EXPECT_EQ(ValuesText(element.get()), "b2");

  // The mapper is configured anew while the element still holds "b2", so from here on only the
  // result or the exception counts.
  mapper.ConfigureBySegment({tagPatientComments}, "OBX", 3, 5, 0);  // no third OBX
  EXPECT_FALSE(mapper.Map(*message, *element, mtAdd));
  mapper.ConfigureBySegment({tagPatientComments}, "obx", 1, 5, 0);  // IDs compare case-sensitively
  EXPECT_FALSE(mapper.Map(*message, *element, mtAdd));
  // Field 0 raises although an OBX is there, which tells a bad position apart from a missing
  // segment, where the result is just false.
  mapper.ConfigureBySegment({tagPatientComments}, "OBX", 1, 0, 0);
  EXPECT_THROW(mapper.Map(*message, *element, mtAdd), std::out_of_range);
}

TEST(HL7ToDCMDateTimeMapper, WritesByTargetVR) {
  struct Case {
    std::string pid7;
    uint32_t tag;
    std::string values;
  } cases[] = {
      {"19800102", tagPatientBirthDate, "1980-01-02"},
      {"19800102", tagPatientBirthTime, ""},  // a date without time gives no time
      {"198001021530", tagPatientBirthTime, "15:30:00"},
      {"198001021530", tagPatientBirthDate, "1980-01-02"},
      {"198001021530", tagAcquisitionDateTime, "1980-01-02 15:30:00"},
      {"198001021530", tagPatientName, ""},  // a VR without dates gets nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid7 + " " + TagToHex(c.tag));
    auto message = ReadHL7(kElemMsh + "PID|1||1||||" + c.pid7);
    THl7ToDCMDateTimeMapper mapper(c.tag, 110, 1);
    auto element = NewElement(c.tag);
    // True in every case, even for the two that write nothing, because the result reports that
    // PID-7 was found.
    EXPECT_TRUE(mapper.Map(*message, *element, mtAdd));
    EXPECT_EQ(ValuesText(element.get()), c.values);
  }
}

TEST(HL7ToDCMDateTimeMapper, StopsAtEmptyFirstFieldAndRaisesOnBadText) {
  // 221 is ORC-7 and OBR-27: the empty ORC-7 is the source, so nothing comes from OBR-27.
  auto message = ReadHL7(kElemMsh + "ORC|NW\n" + Segment("OBR", {{1, "1"}, {27, "^^^20240105"}}));
  // Component 4 is where "^^^20240105" has its date. A mapper that went on to OBR-27 would store
  // that date and fail the count check below.
  THl7ToDCMDateTimeMapper mapper(tagStudyDate, 221, 4);
  auto element = NewElement(tagStudyDate);
  EXPECT_FALSE(mapper.Map(*message, *element, mtAdd));
  EXPECT_EQ(element->GetCount(), 0);

  auto bad = ReadHL7(kElemMsh + "PID|1||1||||1980AB02");
  THl7ToDCMDateTimeMapper birth(tagPatientBirthDate, 110, 1);
  auto date = NewElement(tagPatientBirthDate);
  // Letters stand where the month digits belong; the error reaches the caller instead of turning
  // into a false result.
  EXPECT_THROW(birth.Map(*bad, *date, mtAdd), EConvertError);
}

TEST(HL7ToDCMNameMapper, PersonNamesFromXPNAndXCN) {
  // HL7 puts the suffix before the prefix and DICOM the prefix first, so the two change places:
  // "Suffix^Prefix^Degree" ends up as "Prefix^Suffix Degree".
  struct Case {
    std::string field;
    bool withID;
    std::string values;
  } cases[] = {
      {"Family^Given^Middle^Suffix^Prefix^Degree", false, "Family^Given^Middle^Prefix^Suffix Degree"},
      {"Family^Given^^^^MD", false, "Family^Given^^^MD"},  // a degree alone is the suffix
      {"Doe^Jane~Roe^Rick", false, "Doe^Jane\\Roe^Rick"},
      {"Id^Family^Given", true, "Family^Given"},
      {"77^^Given", true, "^Given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Six bars after "O" put the text into PV1-8, the field of item 138.
    auto message = ReadHL7(kElemMsh + "PV1|1|O||||||" + c.field);
    auto element = NewElement(tagReferringPhysicianName);
    bool result;
    // With an ID the name starts at component 2, so "Id^Family^Given" must not give "Id" as the
    // family name.
    if (c.withID)
      result = THL7ToDCMNameWithIDMapper(tagReferringPhysicianName, 138).Map(*message, *element, mtAdd);
    else
      result = THL7ToDCMNameMapper(tagReferringPhysicianName, 138).Map(*message, *element, mtAdd);
    EXPECT_TRUE(result);
    EXPECT_EQ(ValuesText(element.get()), c.values);
  }
}

TEST(HL7ToDCMElementMapper, RefusesAnotherTagAndTheBaseIsAbstract) {
  auto message = ReadHL7(kElemMsh + "PID|1||1||Doe");
  auto element = NewElement(tagPatientID);
  element->AddString("keep");
  // A try block is used instead of EXPECT_THROW because the text of the exception is checked too.
  try {
    // mtReplace makes the order of steps visible: the tag check has to come before the target is
    // emptied, or "keep" would be gone although the call failed.
    THL7ToDCMNameMapper(tagPatientName, 108).Map(*message, *element, mtReplace);
    FAIL() << "no exception";
  } catch (const EHL7Exception& e) {
    EXPECT_STREQ(e.what(), "Wrong dicom element tag.");
  }
  EXPECT_EQ(ValuesText(element.get()), "keep");
  THL7ToDCMElementMapper base;
  // The base class can be constructed; only calling its Map raises.
  EXPECT_THROW(base.Map(*message, *element, mtAdd), EHL7Exception);
}

}  // namespace
}  // namespace vexo
