/*
 * Each test builds a DICOM data set in code, maps it into a message of dictionary segments or into
 * a single loose field element, and compares the HL7 text that comes out. Template and the Add
 * helpers make the input, and Field and FieldText read the result by segment and position. Two
 * tests also send the message through THL7Writer, to show what a receiver gets: one reads it back
 * with THL7Reader, the other compares it with a fixed text and with the fields python3-hl7 finds.
 * The last test maps the same worklist from several threads through the shared mapper. Expected
 * texts are tied to the exact values set in the builders, so the two must be changed together.
 */
#include "hl7/DICOMToHL7Mapper.h"

#include <gtest/gtest.h>

#include <thread>

#include "dicom/DicomTags.h"
#include "hl7/HL7Exception.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/hl7/PythonHL7Peer.h"

namespace vexo {
namespace {

// A message of dictionary segments, as the notifications build them.
std::unique_ptr<THL7Message> Template(std::initializer_list<const char*> ids) {
  // A definition that fails to load is recorded as a test failure naming the segment, but the
  // segment is still added and the test goes on.
  auto message = std::make_unique<THL7Message>();
  for (const char* id : ids) {
    auto segment = std::make_unique<THL7Segment>();
    EXPECT_TRUE(segment->LoadDefinition(id)) << id;
    message->AddSegment(std::move(segment));
  }
  return message;
}

// The found segment is used without a null check, so it must be one of the IDs given to Template.
// Positions are the HL7 field numbers, so 3 in PID is PID-3.
TCommonHL7FieldElement& Field(THL7Message& message, const char* segment, int position) {
  return message.FindSegment(segment)->GetFieldElementByPosition(position);
}

std::string FieldText(THL7Message& message, const char* segment, int position) {
  return Field(message, segment, position).GetEncodedText();
}

// Data set builders.
void AddText(TDicomDataset& ds, uint32_t tag, std::initializer_list<std::string> values) {
  // An element already in the data set is reused, so a second call for the same tag adds further
  // values to it. Several strings in one call become several values of one element, as with the
  // two requesting physicians below.
  TDataElement* element = ds.FindElement(tag) ? ds.FindElement(tag) : ds.AddNewElement(tag);
  for (const std::string& value : values) element->AddString(value);
}
// The element's AddItem gives the index that GetItem takes. Returning the new item by reference
// allows nesting: AddItem(AddItem(ds, outer), inner) builds a sequence inside an item of another
// sequence.
TDicomDataset& AddItem(TDicomDataset& ds, uint32_t sequence) {
  TDataElement* element = ds.FindElement(sequence) ? ds.FindElement(sequence) : ds.AddNewElement(sequence);
  return *element->GetItem(element->AddItem(new TDicomDataset()));
}
// This adds a new element each time instead of looking for an existing one, so it is called once
// per tag and data set. It serves for times as well as dates.
void AddDate(TDicomDataset& ds, uint32_t tag, TDateTime value) { ds.AddNewElement(tag)->AddDateTime(value); }

TEST(DICOMToHL7Mapper, PatientIdentifierList) {
  // Every case starts from patient 123 of issuer HOSP, and extra adds the other identifiers to
  // that. In the last case 123 is dropped because the list already has it, even though it comes
  // without an issuer this time. 12 stays although it is the beginning of 123, which shows that
  // whole identifiers are compared and not parts of the text.
  struct Case {
    std::string name;
    std::function<void(TDicomDataset&)> extra;
    std::string pid3;
  } cases[] = {
      {"plain", [](TDicomDataset&) {}, "123^^^HOSP"},
      {"other item",
       [](TDicomDataset& ds) {
         TDicomDataset& item = AddItem(ds, tagOtherPatientIDsSequence);
         AddText(item, tagPatientID, {"456"});
         AddText(item, tagIssuerOfPatientID, {"LAB"});
       },
       "123^^^HOSP~456^^^LAB"},
      {"other IDs", [](TDicomDataset& ds) { AddText(ds, tagOtherPatientIDs, {"123", "12", "789"}); },
       "123^^^HOSP~12~789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDataset ds;
    AddText(ds, tagPatientID, {"123"});
    AddText(ds, tagIssuerOfPatientID, {"HOSP"});
    c.extra(ds);
    auto message = Template({"MSH", "PID"});
    EXPECT_TRUE(DICOMToHL7Mapper().Map(ds, *message));
    // PID-2 takes just the data set's own identifier, so it is the same in each case while PID-3
    // grows.
    EXPECT_EQ(FieldText(*message, "PID", 2), "123^^^HOSP");
    EXPECT_EQ(FieldText(*message, "PID", 3), c.pid3);
  }
}

TEST(DICOMToHL7Mapper, IssuerQualifiersFillTheCX) {
  TDicomDataset ds;
  AddText(ds, tagPatientID, {"123"});
  AddText(ds, tagIssuerOfPatientID, {"HOSP"});
  // The qualifiers belong to the data set's own identifier, and the facility and agency are
  // sequences nested within the qualifier item. Each lands in a different component of the same
  // CX.
  TDicomDataset& q = AddItem(ds, tagIssuerOfPatientIDQualifiersSequence);
  AddText(q, tagUniversalEntityID, {"1.2.3"});
  AddText(q, tagUniversalEntityIDType, {"ISO"});
  AddText(q, tagIdentifierTypeCode, {"MR"});
  AddText(AddItem(q, tagAssigningFacilitySequence), tagLocalNamespaceEntityID, {"F1"});
  TDicomDataset& agency = AddItem(q, tagAssigningAgencyOrDepartmentCodeSequence);
  AddText(agency, tagCodeValue, {"AG"});
  AddText(agency, tagCodeMeaning, {"Agency"});
  auto message = Template({"MSH", "PID"});
  ASSERT_TRUE(DICOMToHL7Mapper().Map(ds, *message));
  const THL7Field& cx = *Field(*message, "PID", 3).GetRepetition(0);
  // Stops the test here if the CX is too short, because component index 9 is read below. Indexes
  // start at 0, so GetComponent(3) is CX-4, the assigning authority, whose three subcomponents are
  // namespace, universal ID and its type.
  ASSERT_GE(cx.GetComponentCount(), 10);
  const THL7Component& authority = *cx.GetComponent(3);
  ASSERT_EQ(authority.GetSubComponentCount(), 3);
  EXPECT_EQ(authority.GetSubComponent(0), "HOSP");
  EXPECT_EQ(authority.GetSubComponent(1), "1.2.3");
  EXPECT_EQ(authority.GetSubComponent(2), "ISO");
  EXPECT_EQ(cx.GetComponent(4)->GetValue(), "MR");
  EXPECT_EQ(cx.GetComponent(5)->GetSubComponent(0), "F1");
  EXPECT_EQ(cx.GetComponent(9)->GetSubComponent(0), "AG");
  EXPECT_EQ(cx.GetComponent(9)->GetSubComponent(1), "Agency");
}

TEST(DICOMToHL7Mapper, NamesSexAndBirth) {
  TDicomDataset ds;
  // A DICOM name has the order family, given, middle, prefix, suffix, while XPN puts the suffix
  // before the prefix. Dr and Jr therefore change places in PID-5.
  AddText(ds, tagPatientName, {"Doe^John^M^Dr^Jr"});
  AddText(ds, tagRequestingPhysician, {"Smith^Anna", "Roe^Rick"});
  AddDate(ds, tagPatientBirthDate, EncodeDate(1980, 1, 2));
  auto message = Template({"MSH", "PID", "ORC", "OBR"});
  EXPECT_TRUE(DICOMToHL7Mapper().Map(ds, *message));
  EXPECT_EQ(FieldText(*message, "PID", 5), "Doe^John^M^Jr^Dr");
  EXPECT_EQ(FieldText(*message, "PID", 7), "19800102");
  EXPECT_EQ(FieldText(*message, "PID", 8), "U");  // no Patient's Sex
  // XCN begins with an ID number that a DICOM name does not have. It stays empty and moves the
  // name one component on, so the family name is at index 1 and the given name at index 2. Two
  // physicians give two repetitions.
  for (auto [segment, position] : {std::pair{"ORC", 12}, std::pair{"OBR", 16}}) {
    const TCommonHL7FieldElement& xcn = Field(*message, segment, position);
    ASSERT_EQ(xcn.GetRepetitionCount(), 2) << segment;
    EXPECT_EQ(xcn.GetRepetition(0)->GetComponent(0)->GetValue(), "");  // the ID number
    EXPECT_EQ(xcn.GetRepetition(0)->GetComponent(1)->GetValue(), "Smith");
    EXPECT_EQ(xcn.GetRepetition(1)->GetComponent(2)->GetValue(), "Rick");
  }
  // With a birth time the time stamp gets hours, minutes, seconds and four decimals; without one
  // it stopped at the day. A new template is needed, since mapping into the first message again
  // would add to the values it already holds.
  ds.AddNewElement(tagPatientBirthTime)->AddDateTime(EncodeTime(10, 30, 0, 0));
  auto second = Template({"MSH", "PID"});
  DICOMToHL7Mapper().Map(ds, *second);
  EXPECT_EQ(FieldText(*second, "PID", 7), "19800102103000.0000");

  // The sex rule alone is a success; a message of MSH only is not.
  TDicomDataset empty;
  auto pidOnly = Template({"MSH", "PID"});
  EXPECT_TRUE(DICOMToHL7Mapper().Map(empty, *pidOnly));
  // The data set is full here, so false comes from the message: MSH has no field for which a rule
  // reports success.
  auto mshOnly = Template({"MSH"});
  EXPECT_FALSE(DICOMToHL7Mapper().Map(ds, *mshOnly));
}

TEST(DICOMToHL7Mapper, UniversalServiceIdentifier) {
  // The rule is called directly on a loose field element, without a message or the mapper's table,
  // so that its own return value can be checked.
  TDCMToHL7UniversalServiceIdentifierMapper mapper;
  TDicomDataset ds;
  AddText(ds, tagStudyDescription, {"Chest study"});
  TCommonHL7FieldElement fromDescription;
  EXPECT_FALSE(mapper.Map(ds, fromDescription));  // written, but not counted as success
  EXPECT_EQ(fromDescription.GetEncodedText(), "Chest study");

  // From here on the data set has codes as well as the description. The codes win: the requested
  // procedure gives components 1 to 3, the scheduled protocol gives 4 to 6, and "Chest study" no
  // longer appears. The protocol code lies two sequences deep, inside the scheduled procedure
  // step.
  TDicomDataset& requested = AddItem(ds, tagRequestedProcedureCodeSequence);
  AddText(requested, tagCodeValue, {"P1"});
  AddText(requested, tagCodeMeaning, {"Chest"});
  AddText(requested, tagCodingSchemeDesignator, {"LOCAL"});
  TDicomDataset& protocol = AddItem(AddItem(ds, tagScheduledProcedureStepSequence), tagScheduledProtocolCodeSequence);
  AddText(protocol, tagCodeValue, {"S1"});
  AddText(protocol, tagCodeMeaning, {"PA"});
  AddText(protocol, tagCodingSchemeDesignator, {"LOCAL"});
  TCommonHL7FieldElement fromCodes;
  EXPECT_TRUE(mapper.Map(ds, fromCodes));
  EXPECT_EQ(fromCodes.GetEncodedText(), "P1^Chest^LOCAL^S1^PA^LOCAL");
}

TEST(DICOMToHL7Mapper, QuantityTiming) {
  // The start goes to the fourth component and the priority to the sixth as one letter: stat gives
  // S, HIGH gives A and LOW gives T. The lower-case "stat" shows that case does not matter.
  // Without a priority the text ends after the separator that follows the start.
  struct Case {
    bool startTime;
    std::string priority, tq;
  } cases[] = {
      {true, "stat", "^^^20240105083000.0000^^S"},
      {false, "HIGH", "^^^20240105000000.0000^^A"},  // a start date alone is midnight
      {true, "LOW", "^^^20240105083000.0000^^T"},
      {true, "", "^^^20240105083000.0000^"},
  };
  for (const Case& c : cases) {
    TDicomDataset ds;
    // Date and time are read from the scheduled procedure step item, but the priority comes from
    // the data set itself.
    TDicomDataset& step = AddItem(ds, tagScheduledProcedureStepSequence);
    AddDate(step, tagScheduledProcedureStepStartDate, EncodeDate(2024, 1, 5));
    if (c.startTime) AddDate(step, tagScheduledProcedureStepStartTime, EncodeTime(8, 30, 0, 0));
    if (!c.priority.empty()) AddText(ds, tagRequestedProcedurePriority, {c.priority});
    TCommonHL7FieldElement tq;
    EXPECT_TRUE(TDCMToHL7QuantityTimingMapper().Map(ds, tq)) << c.priority;
    EXPECT_EQ(tq.GetEncodedText(), c.tq) << c.priority;
  }
  // With neither a step nor a priority the rule reports that it mapped nothing.
  TDicomDataset none;
  TCommonHL7FieldElement tq;
  EXPECT_FALSE(TDCMToHL7QuantityTimingMapper().Map(none, tq));
}

TEST(DICOMToHL7Mapper, PregnancyObservationsAndZDS) {
  // Of the three pregnancy values tried, just 3 gives B6 in PV1-15; 1 and 4 leave it empty. The
  // OBX-6 unit decides which measure OBX-5 receives: kg takes the weight 72.5, CM takes the size
  // 180, and lb matches neither, so OBX-5 stays empty. An empty zds1 stands for a data set without
  // a Study Instance UID, which must leave ZDS-1 empty.
  struct Case {
    int pregnancy;
    std::string unit, pv115, obx5, zds1;
  } cases[] = {
      {3, "kg", "B6", "72.5", "1.2.3^^Application^DICOM"},
      {1, "lb", "", "", "1.2.3^^Application^DICOM"},
      {4, "CM", "", "180", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    TDicomDataset ds;
    ds.AddNewElement(tagPregnancyStatus)->AddInteger(c.pregnancy);
    ds.AddNewElement(tagPatientWeight)->AddFloat(72.5);
    ds.AddNewElement(tagPatientSize)->AddFloat(180);
    if (!c.zds1.empty()) AddText(ds, tagStudyInstanceUID, {"1.2.3"});
    auto message = Template({"MSH", "PV1", "OBX", "ZDS"});
    // The unit has to be in the template before Map runs, because the OBX rule reads it from the
    // message and not from the data set.
    Field(*message, "OBX", 6).ParseText(c.unit, THL7Separators{});
    DICOMToHL7Mapper().Map(ds, *message);
    EXPECT_EQ(FieldText(*message, "PV1", 15), c.pv115);
    EXPECT_EQ(FieldText(*message, "OBX", 5), c.obx5);
    EXPECT_EQ(FieldText(*message, "ZDS", 1), c.zds1);
  }
}

TEST(DICOMToHL7Mapper, SeparatorsInValuesStayData) {
  // Holds the field, component, subcomponent and repetition separators and the escape character,
  // so one value covers all five.
  const std::string awkward = "Main St | 5 ^ & ~ \\ end";
  TDicomDataset ds;
  AddText(ds, tagPatientID, {"12^34~5"});
  AddText(ds, tagIssuerOfPatientID, {"A&B"});
  AddText(ds, tagPatientName, {"Smith&Jones^Ann~Marie"});
  AddText(ds, tagPatientAddress, {awkward});
  AddText(ds, tagAdmissionID, {"V|1"});
  AddText(ds, tagAccessionNumber, {"ACC^1", "ACC~2"});
  auto message = Template({"MSH", "PID", "PV1", "OBR"});
  ASSERT_TRUE(DICOMToHL7Mapper().Map(ds, *message));
  // Read back from the written text: no value added a field, repetition or component.
  std::string er7;
  THL7Writer writer;
  ASSERT_EQ(writer.WriteMessage(*message, er7), hwsOK);
  THL7Message read;
  THL7Reader reader;
  ASSERT_EQ(reader.ReadMessage(er7, read), hrsOK);
  // The counts are what the rules themselves build, such as four components for an identifier with
  // its issuer. An unescaped separator in a value would raise one of them. OBR-18 is the special
  // case: its two accession numbers are joined by a bar that is itself data, so they return as one
  // component "ACC^1|ACC~2".
  struct Case {
    const char* segment;
    int position, repetitions, components;
    std::string first, component4;
  } cases[] = {
      {"PID", 2, 1, 4, "12^34~5", "A&B"},
      {"PID", 3, 1, 4, "12^34~5", "A&B"},
      {"PID", 5, 1, 3, "Smith&Jones", ""},
      {"PID", 11, 1, 1, awkward, ""},
      {"PID", 18, 1, 1, "V|1", ""},
      {"PV1", 19, 1, 1, "V|1", ""},
      {"OBR", 18, 1, 1, "ACC^1|ACC~2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.segment) + "-" + std::to_string(c.position));
    const TCommonHL7FieldElement& field = read.FindSegment(c.segment)->GetFieldElementByPosition(c.position);
    ASSERT_EQ(field.GetRepetitionCount(), c.repetitions);
    const THL7Field& repetition = *field.GetRepetition(0);
    ASSERT_EQ(repetition.GetComponentCount(), c.components);
    // An ampersand left unescaped, as in Smith&Jones, would show up here as two subcomponents.
    EXPECT_EQ(repetition.GetComponent(0)->GetSubComponentCount(), c.first.empty() ? 0 : 1);
    EXPECT_EQ(repetition.GetComponent(0)->GetValue(), c.first);
    if (c.components >= 4) { EXPECT_EQ(repetition.GetComponent(3)->GetValue(), c.component4); }
  }
  EXPECT_EQ(read.FindSegment("PID")->GetFieldElementByPosition(5).GetRepetition(0)->GetComponent(1)->GetValue(),
            "Ann~Marie");
}

TEST(DICOMToHL7Mapper, AccountNumberRuleKnowsItsItems) {
  TDicomDataset ds;
  AddText(ds, tagAdmissionID, {"V1"});
  AddText(AddItem(ds, tagIssuerOfAdmissionIDSequence), tagLocalNamespaceEntityID, {"HOSP"});
  // The issuer has a local namespace but no universal ID, so the fourth component keeps its
  // subcomponent separator: "V1^^^HOSP&".
  TCommonHL7FieldElement field;
  EXPECT_TRUE(TDCMToHL7PatAccountNoOrVistitNoMapper(149).Map(ds, field));
  EXPECT_EQ(field.GetEncodedText(), "V1^^^HOSP&");
  try {
    // Construction accepts any item number; the exception comes when Map is called.
    TDCMToHL7PatAccountNoOrVistitNoMapper(150).Map(ds, field);
    FAIL() << "no exception";
  } catch (const EHL7Exception& e) {
    EXPECT_STREQ(e.what(), "Wrong item number.");
  }
}

// ---- whole messages, read back by python3-hl7 ----

// A worklist entry as the order notification maps it.
void FillWorklist(TDicomDataset& ds) {
  // The order test spells out the messages these values give, so a change here must be carried
  // over to both expected texts. Modality, step ID and scheduled start belong to the step item,
  // and the rest to the data set or the requested procedure code.
  AddText(ds, tagPatientName, {"Doe^John"});
  AddText(ds, tagPatientID, {"12345"});
  AddText(ds, tagIssuerOfPatientID, {"HOSP"});
  AddDate(ds, tagPatientBirthDate, EncodeDate(1980, 1, 2));
  AddText(ds, tagPatientSex, {"M"});
  AddText(ds, tagAdmissionID, {"V200"});
  AddText(ds, tagCurrentPatientLocation, {"WARD 1"});
  AddText(ds, tagReferringPhysicianName, {"House^Greg"});
  AddText(ds, tagAccessionNumber, {"ACC9"});
  AddText(ds, tagRequestedProcedureID, {"RP5"});
  AddText(ds, tagPlacerOrderNumberImagingServiceRequest, {"PL100"});
  AddText(ds, tagFillerOrderNumberImagingServiceRequest, {"FI200"});
  AddText(ds, tagRequestingPhysician, {"Smith^Anna"});
  AddText(ds, tagRequestedProcedurePriority, {"ROUTINE"});
  AddText(ds, tagReasonForTheRequestedProcedure, {"Headache & dizziness"});
  AddDate(ds, tagStudyDate, EncodeDate(2024, 1, 5));
  AddDate(ds, tagStudyTime, EncodeTime(8, 30, 0, 0));
  AddText(ds, tagStudyInstanceUID, {"1.2.840.99.1"});
  TDicomDataset& requested = AddItem(ds, tagRequestedProcedureCodeSequence);
  AddText(requested, tagCodeValue, {"CT123"});
  AddText(requested, tagCodeMeaning, {"CT Head"});
  AddText(requested, tagCodingSchemeDesignator, {"LOCAL"});
  TDicomDataset& step = AddItem(ds, tagScheduledProcedureStepSequence);
  AddText(step, tagModality, {"CT"});
  AddText(step, tagScheduledProcedureStepID, {"SPS7"});
  AddDate(step, tagScheduledProcedureStepStartDate, EncodeDate(2024, 1, 5));
  AddDate(step, tagScheduledProcedureStepStartTime, EncodeTime(8, 30, 0, 0));
}

// Our ER7 with each segment's trailing empty fields cut, one segment per line.
std::string Trimmed(const std::string& er7) {
  // Empty fields between filled ones stay, because they carry the position: "PID||5|||" becomes
  // "PID||5". The empty piece that a closing carriage return leaves after the split is skipped.
  std::string out;
  for (std::string segment : Split(er7, '\r')) {
    if (segment.empty()) continue;
    while (!segment.empty() && segment.back() == '|') segment.pop_back();
    out += segment + "\n";
  }
  return out;
}

TEST(DICOMToHL7Mapper, OrderAndStudyAvailableMessages) {
  TDicomDataset ds;
  FillWorklist(ds);
  // The order message and the study-available message (an order message with ZDS).
  struct Case {
    std::initializer_list<const char*> segments;
    std::string name, expected;
  } cases[] = {
      {{"MSH", "PID", "PV1", "ORC", "OBR"},
       "order",
       "MSH|^~\\&|VEXO|RAD|RIS|HOSP|20240105083000||ORM^O01^ORM_O01|MSG1|P|2.3.1\n"
       "PID||12345^^^HOSP|12345^^^HOSP||Doe^John^^||19800102|M||||||||||V200\n"
       "PV1|||WARD 1|||||^House^Greg^^|||||||||||V200\n"
       "ORC||PL100|FI200||||^^^20240105083000.0000^^R|||||^Smith^Anna^^\n"
       "OBR||PL100|FI200|CT123^CT Head^LOCAL|||20240105083000.0000|||||||||^Smith^Anna^^||ACC9|RP5|SPS7||||CT|||"
       "^^^20240105083000.0000^^R||||^Headache \\T\\ dizziness\n"},
      {{"MSH", "PID", "ORC", "OBR", "ZDS"},
       "study available",
       "MSH|^~\\&|VEXO|RAD|RIS|HOSP|20240105083000||ORM^O01^ORM_O01|MSG1|P|2.3.1\n"
       "PID||12345^^^HOSP|12345^^^HOSP||Doe^John^^||19800102|M||||||||||V200\n"
       "ORC||PL100|FI200||||^^^20240105083000.0000^^R|||||^Smith^Anna^^\n"
       "OBR||PL100|FI200|CT123^CT Head^LOCAL|||20240105083000.0000|||||||||^Smith^Anna^^||ACC9|RP5|SPS7||||CT|||"
       "^^^20240105083000.0000^^R||||^Headache \\T\\ dizziness\n"
       "ZDS|1.2.840.99.1^^Application^DICOM\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = Template(c.segments);
    THL7Segment& msh = *message->FindSegment("MSH");
    // The mapping leaves MSH as it is, so the test fills it. The values are parsed rather than
    // added as plain text, so that "ORM^O01^ORM_O01" becomes three components instead of one
    // escaped value.
    const std::pair<int, std::string> header[] = {{3, "VEXO"}, {4, "RAD"},  {5, "RIS"},  {6, "HOSP"},
                                                  {7, "20240105083000"}, {9, "ORM^O01^ORM_O01"},
                                                  {10, "MSG1"}, {11, "P"},    {12, "2.3.1"}};
    for (const auto& [position, value] : header)
      msh.GetFieldElementByPosition(position).ParseText(value, THL7Separators{});
    ASSERT_TRUE(DICOMToHL7Mapper().Map(ds, *message));
    std::string er7;
    THL7Writer writer;
    ASSERT_EQ(writer.WriteMessage(*message, er7), hwsOK);
    EXPECT_EQ(Trimmed(er7), c.expected);

    // python3-hl7 reads the same fields from our text.
    VEXO_REQUIRE_PYTHON_HL7();
    // The file gets the full text, not the trimmed one, which is why the trailing empty fields are
    // cut from the peer's lists further down.
    testkit::TTempDir dir;
    const std::string path = dir / "message.hl7";
    testkit::WriteFile(path, er7);
    const std::vector<testing::TPeerMessage> peer = testing::RunHL7Peer("fields " + testkit::ShellQuote(path));
    ASSERT_EQ(peer.size(), 1u);
    // The expected text ends with a line break, so the split yields one empty piece more than
    // there are segments. The size check and the loop both leave it out.
    const std::vector<std::string> expectedLines = Split(c.expected, '\n');
    ASSERT_EQ(peer[0].segments.size(), expectedLines.size() - 1);
    for (size_t s = 0; s + 1 < expectedLines.size(); ++s) {
      std::vector<std::string> fields = peer[0].segments[s];
      while (!fields.empty() && fields.back().empty()) fields.pop_back();
      std::vector<std::string> ours = Split(expectedLines[s], '|');
      if (s == 0) ours.insert(ours.begin() + 1, "|");  // python counts MSH-1 (the separator) as a field
      EXPECT_EQ(fields, ours) << "segment " << s;
    }
  }
}

// The process-wide mapper shared by notification threads, each with its own
// message and data set. (Run under ThreadSanitizer by the sanitizer stage.)
TEST(DICOMToHL7MapperConcurrency, SharedMapperFromManyThreads) {
  // The vector of texts has its full size before the first thread starts, and each thread writes
  // just its own element. No lock is needed, and the elements do not move while threads hold a
  // reference to the vector.
  constexpr int kThreads = 8;
  std::vector<std::string> texts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&texts, t] {
      // Data set, message and writer are made anew in each round, which leaves the mapper as the
      // object the threads share.
      for (int round = 0; round < 20; ++round) {
        TDicomDataset ds;
        FillWorklist(ds);
        auto message = Template({"MSH", "PID", "PV1", "ORC", "OBR", "ZDS"});
        if (!DICOMToHL7Mapper().Map(ds, *message)) return;
        THL7Writer writer;
        texts[t].clear();
        writer.WriteMessage(*message, texts[t]);
      }
    });
  for (auto& thread : threads) thread.join();
  // Without this check, threads that all failed to map would leave equal empty texts and pass the
  // comparison below.
  ASSERT_FALSE(texts[0].empty());
  for (const std::string& text : texts) EXPECT_EQ(text, texts[0]);
}

}  // namespace
}  // namespace vexo
