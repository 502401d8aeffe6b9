/*
 * Checks that HL7 v2 messages land in DICOM data sets as the mapping rules say, through the
 * built-in default set and through JSON rules. Two sample messages, an ADT and an ORM, feed the
 * default set, and the results are compared by tag path. The rule tests load small JSON texts into
 * mappers and look at the resulting set or at what Map writes with it, and the last test lets
 * threads race for the first fill of an empty set. Expected values follow from the sample texts,
 * so changing a sample field means changing the expectations that read it.
 */
#include "hl7/HL7ToDICOMMapper.h"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "dicom/DicomTags.h"
#include "dicom/QueryKeySets.h"
#include "dicom/RISDefinitions.h"
#include "hl7/HL7Exception.h"
#include "testkit/hl7/HL7MappingFixtures.h"

namespace vexo {
namespace {

using testing::ItemCount;
using testing::ItemText;
using testing::PathText;
using testing::ReadHL7;
using testing::Segment;

// Stops right after MSH-8, so a caller appends the message type as MSH-9 and goes on with control
// ID, processing ID and version. MSH-2 sets the delimiters the samples rely on: ^ for components,
// ~ for repetitions and & for subcomponents.
const std::string kRuleMsh = "MSH|^~\\&|HIS|HOSP|VEXO|RAD|20240315123005||";

// PID-3 and PID-5 hold two repetitions each. The first PID-3 identifier becomes the Patient ID and
// the second, 67890 from LAB, an other patient ID, together with 999 from PID-2. In PID-5 the
// seventh component gives the name type; the name marked B also goes to the birth name.
std::string SampleADT() {
  return kRuleMsh + "ADT^A04^ADT_A01|MSG1|P|2.5\nEVN|A04|20240315123005\n" +
         Segment("PID", {{1, "1"},
                         {2, "999^^^PAS"},
                         {3, "12345^^^HOSP&1.2.3&ISO^MR~67890^^^LAB"},
                         {5, "Doe^John^M^Jr^Dr^^L~Smith^John^^^^^B"},
                         {6, "Miller^Anne"},
                         {7, "198001021030"},
                         {8, "M"},
                         {11, "Main St 1^^Town^^12345"},
                         {13, "0301234567"},
                         {26, "DE"},
                         {27, "VET"}}) +
         "\n" +
         Segment("PV1", {{1, "1"},
                         {2, "I"},
                         {3, "WARD^101^A"},
                         {8, "D123^House^Greg^^^Dr"},
                         {15, "B6"},
                         {16, "VIP"},
                         {19, "V200^^^HOSP&1.2.4&ISO"},
                         {44, "202403151200"}}) +
         "\nOBX|1|NM|^Body Weight||72.5|kg\nOBX|2|NM|^Body Height||1.80|m";
}

// ORC-7 and OBR-27 carry the same start time and priority code, and R1 stands in both ORC-12 and
// OBR-16, so the expectations also show that such a value is not written twice. OBR-34 splits its
// name with & inside one component, not with ^.
std::string SampleORM() {
  return kRuleMsh + "ORM^O01^ORM_O01|MSG2|P|2.5\n" +
         Segment("PID", {{1, "1"}, {3, "12345^^^HOSP"}, {5, "Doe^John"}, {7, "19800102"}, {8, "F"}}) + "\n" +
         Segment("PV1", {{1, "1"}, {2, "O"}, {3, "RAD^1"}}) + "\n" +
         Segment("ORC", {{1, "NW"},
                         {2, "PL100"},
                         {3, "FI200"},
                         {5, "SC"},
                         {7, "^^^202401050830^^S"},
                         {10, "E1^Entry^Eve"},
                         {12, "R1^Smith^Anna~R2^Roe^Rick"},
                         {14, "555-1234"},
                         {17, "^Radiology desk"}}) +
         "\n" +
         Segment("OBR", {{1, "1"},
                         {2, "PL100"},
                         {3, "FI200"},
                         {4, "CT123^CT Head^LOCAL^HD01^Head protocol^SITE"},
                         {7, "20240105083000"},
                         {12, "Danger"},
                         {13, "Clinical info"},
                         {16, "R1^Smith^Anna"},
                         {18, "ACC9"},
                         {19, "RP5"},
                         {20, "SPS7"},
                         {24, "CT"},
                         {27, "^^^202401050830^^S"},
                         {31, "R9^Headache^L"},
                         {34, "T1&Tech&Tom"},
                         {40, "Ambulance"}});
}

// path holds tags of eight hex digits, joined by _ where the value sits inside a sequence:
// 00100024_00400032 is element (0040,0032) in an item of (0010,0024). values joins several values
// of one element with a backslash.
struct TExpected {
  std::string path, values;
};

// Uses EXPECT, so one wrong element does not hide the others, and prints the path because failures
// from this loop would otherwise share one source position.
void ExpectValues(TDicomDataset& ds, std::initializer_list<TExpected> expected) {
  for (const TExpected& e : expected) EXPECT_EQ(PathText(ds, e.path), e.values) << e.path;
}

TEST(HL7ToDICOMMapper, DefaultSetMapsADTIntoPatientAndVisit) {
  auto message = ReadHL7(SampleADT());
  THL7ToDICOMMapper mapper;
  TRISPatientDefDataset patient;
  TRISVisitDefDataset visit;
  // One mapper serves both data sets: the first Map finds the set empty and appends the defaults,
  // the second reuses them. A data set receives values just for elements it already has, so the
  // same message fills patient and visit data separately.
  EXPECT_TRUE(mapper.Map(*message, patient, mtAdd));
  EXPECT_TRUE(mapper.Map(*message, visit, mtAdd));
  // HL7 puts the suffix before the prefix and DICOM the reverse, so Doe^John^M^Jr^Dr becomes
  // Doe^John^M^Dr^Jr. The PID-7 value 198001021030 splits into the date 1980-01-02 and the time
  // 10:30:00, and the address components are joined by one space with the empty ones left out.
  ExpectValues(patient, {
                            {"00100010", "Doe^John^M^Dr^Jr\\Smith^John"},
                            {"00101005", "Smith^John"},
                            {"00101060", "Miller^Anne"},
                            {"00100020", "12345"},
                            {"00100021", "HOSP"},
                            {"00101000", "67890"},
                            {"00100024_00400032", "1.2.3"},
                            {"00100024_00400033", "ISO"},
                            {"00100024_00400035", "MR"},
                            {"00100030", "1980-01-02"},
                            {"00100032", "10:30:00"},
                            {"00100040", "M"},
                            {"00101040", "Main St 1 Town 12345"},
                            {"00102154", "0301234567"},
                            {"00102152", "DE"},
                            {"00101080", "VET"},
                            {"00403001", "VIP"},
                            {"001021C0", "3"},
                        });
  // Weight and height come from the OBX segments, not from PID. They are compared as numbers,
  // since 1.80 in the message and 1.8 differ as text.
  EXPECT_DOUBLE_EQ(patient.FindElement(tagPatientWeight)->GetAsFloat(0), 72.5);
  EXPECT_DOUBLE_EQ(patient.FindElement(tagPatientSize)->GetAsFloat(0), 1.8);
  // ASSERT stops the test when the count is wrong, since the next lines read items 0 and 1. Item 0
  // is the second PID-3 repetition and item 1 the PID-2 identifier.
  ASSERT_EQ(ItemCount(patient, tagOtherPatientIDsSequence), 2);
  EXPECT_EQ(ItemText(patient, tagOtherPatientIDsSequence, 0, tagIssuerOfPatientID), "LAB");
  EXPECT_EQ(ItemText(patient, tagOtherPatientIDsSequence, 1, tagPatientID), "999");
  // PV1-19 supplies the visit number and, from its fourth component, the three issuer parts. PV1-8
  // starts with the doctor's ID, which is dropped: D123^House^Greg^^^Dr turns into House^Greg^^Dr.
  ExpectValues(visit, {
                          {"00380010", "V200"},
                          {"00380014_00400031", "HOSP"},
                          {"00380014_00400032", "1.2.4"},
                          {"00380014_00400033", "ISO"},
                          {"00380300", "WARD 101 A"},
                          {"00080090", "House^Greg^^Dr"},
                      });
}

TEST(HL7ToDICOMMapper, DefaultSetMapsORMIntoWorklistData) {
  auto message = ReadHL7(SampleORM());
  THL7ToDICOMMapper mapper;
  TModalityWorklistBrokerDataset worklist;
  EXPECT_TRUE(mapper.Map(*message, worklist, mtAdd));
  // OBR-4 is used twice: its first three components give the requested procedure code, its fourth
  // and fifth the protocol code HD01 and the step description. In the timing field the fourth
  // component gives the step's start date and time, and the sixth, S, gives STAT.
  ExpectValues(worklist, {
                             {"00100010", "Doe^John"},
                             {"00100020", "12345"},
                             {"00100021", "HOSP"},
                             {"00100030", "1980-01-02"},
                             {"00100040", "F"},
                             {"00402016", "PL100"},
                             {"00402017", "FI200"},
                             {"00321032", "Smith^Anna\\Roe^Rick"},  // ORC-12 comes before OBR-16
                             {"00402008", "Entry^Eve"},
                             {"00402010", "555-1234"},
                             {"00402009", "Radiology desk"},
                             {"00401002", "Headache"},
                             {"0040100A_00080100", "R9"},
                             {"0040100A_00080104", "Headache"},
                             {"00401004", "Ambulance"},
                             {"00401003", "STAT"},
                             {"00321064_00080100", "CT123"},
                             {"00321064_00080104", "CT Head"},
                             {"00321064_00080102", "LOCAL"},
                             {"00321060", "CT Head"},
                             {"00401001", "RP5"},
                             {"00400100_00400001", "CT"},
                             {"00400100_00400009", "SPS7"},
                             {"00400100_00400007", "Head protocol"},
                             {"00400100_00400002", "2024-01-05"},
                             {"00400100_00400003", "08:30:00"},
                             {"00400100_00400008_00080100", "HD01"},
                             {"00080050", "ACC9"},
                             {"00380300", "RAD 1"},
                         });
}

TEST(HL7ToDICOMMapper, NeverAddsTopLevelElementsAndAppliesEntriesInOrder) {
  // The number of separators matters here: Street~Lane stands in PID-11 and DE in PID-26, which
  // are items 114 and 129 of the rule.
  auto message = ReadHL7(kRuleMsh + "ADT^A08|1|P|2.5\nPID|1||1||Doe||||||Street~Lane|||||||||||||||DE");
  THL7ToDICOMMapper mapper;
  // Both entries aim at the same tag, and under mtAdd the later one appends: two repetitions from
  // item 114, then DE.
  mapper.LoadFromJSON(R"J({"mapping": [
      {"mapper": "direct", "data": {"tag": "(0010,1040)", "params": [114, 0]}},
      {"mapper": "direct", "data": {"tag": "(0010,1040)", "params": [129, 0]}}]})J");
  TDicomDataset ds;
  ds.AddNewElement(tagPatientAddress);
  EXPECT_TRUE(mapper.Map(*message, ds, mtAdd));
  EXPECT_EQ(PathText(ds, "00101040"), "Street\\Lane\\DE");
  EXPECT_EQ(ds.GetCount(), 1);

  // The message does have a name in PID-5, but a set with entries is used as it stands; the
  // defaults do not step in for tags the rule leaves out.
  TDicomDataset other;
  other.AddNewElement(tagPatientName);
  EXPECT_FALSE(mapper.Map(*message, other, mtAdd));  // no entry for Patient's Name
  EXPECT_EQ(PathText(other, "00100010"), "");
  EXPECT_EQ(other.GetCount(), 1);
}

// Name, target and sources of every mapper of a set, in order.
std::vector<std::string> Describe(const THL7ToDICOMMapper& mapper) {
  std::vector<std::string> lines;
  for (const auto& m : mapper.Mappers()) {
    std::string line = m->Name + " " + TagToHex(m->Tag);
    // For a mapper that is not a THL7ToDCMDirectMapper the cast gives null and the line ends after
    // name and tag. The tag path enters by its length, so two paths of equal length under the same
    // first tag describe alike.
    if (const auto* d = dynamic_cast<const THL7ToDCMDirectMapper*>(m.get()))
      line += " item " + std::to_string(d->ItemNumber) + " component " + std::to_string(d->Component) + " seg '" +
              d->SegmentID + "' " + std::to_string(d->Field) + " path " + std::to_string(d->TagPath.size());
    lines.push_back(line);
  }
  return lines;
}

TEST(HL7ToDICOMMapperRule, VersionOneAndTwoFillTheSameTarget) {
  auto message = ReadHL7(kRuleMsh + "ADT^A08|1|P|2.5\nPID|1||1||Doe||||||Main St^^Town");
  // Four spellings of one source. Version 3 is read as version 1, and the third rule leaves out
  // segindex and component, which the fourth gives with their defaults 1 and 0. Component 0 takes
  // the whole field, so Main St^^Town gives Main St Town and not just its first part.
  const std::string rules[] = {
      R"J({"mapping": [{"mapper": "direct", "data": {"tag": "(0010,1040)", "params": [114, 0]}}]})J",
      R"J({"version": 3, "mapping": [{"mapper": "direct", "data": {"tag": "(0010,1040)", "params": [114, 0]}}]})J",
      R"J({"version": 2, "mapping": [{"mapper": "direct", "data": {"tag": "(0010,1040)", "seg": "PID", "field": 11}}]})J",
      R"J({"version": 2, "mapping": [{"mapper": "direct",
          "data": {"tag": "(0010,1040)", "seg": "PID", "segindex": 1, "field": 11, "component": 0}}]})J",
  };
  for (const std::string& rule : rules) {
    SCOPED_TRACE(rule);
    THL7ToDICOMMapper mapper;
    mapper.LoadFromJSON(rule);
    ASSERT_EQ(mapper.Mappers().size(), 1u);
    TDicomDataset ds;
    // The target must be in the data set before mapping; with no element to fill, Map would return
    // false here.
    ds.AddNewElement(tagPatientAddress);
    EXPECT_TRUE(mapper.Map(*message, ds, mtAdd));
    EXPECT_EQ(PathText(ds, "00101040"), "Main St Town");
  }
}

TEST(HL7ToDICOMMapperRule, TagPathKeysUnderTheSequence) {
  THL7ToDICOMMapper mapper;
  mapper.LoadFromJSON(R"J({"mapping": [{"mapper": "direct",
      "data": {"tag": "(0040,0100)_(0040,0001)", "params": [257, 0]}}]})J");
  ASSERT_EQ(mapper.Mappers().size(), 1u);
  // The mapper is keyed by the first tag of the path because Map walks the top-level elements; the
  // second tag is reached inside the sequence item.
  EXPECT_EQ(mapper.Mappers()[0]->Tag, tagScheduledProcedureStepSequence);
  TModalityWorklistBrokerDataset worklist;
  EXPECT_TRUE(mapper.Map(*ReadHL7(SampleORM()), worklist, mtAdd));
  EXPECT_EQ(PathText(worklist, "00400100_00400001"), "CT");
}

TEST(HL7ToDICOMMapperRule, EmptyOrUnusableRulesLeadToTheDefaults) {
  // An unknown name, and likewise Patid with its capital P, is skipped without an exception, so
  // both rules load and leave the set empty.
  const std::string rules[] = {
      R"J({"mapping": []})J",
      R"J({"mapping": [{"mapper": "nosuchmapper", "data": {"tag": "(0010,0010)"}}, {"mapper": "Patid"}]})J",
  };
  for (const std::string& rule : rules) {
    THL7ToDICOMMapper mapper;
    mapper.LoadFromJSON(rule);
    // Loading does not bring in the defaults; the set stays empty until the first Map, which then
    // appends its 50 mappers.
    EXPECT_TRUE(mapper.Mappers().empty()) << rule;
    TRISPatientDefDataset patient;
    EXPECT_TRUE(mapper.Map(*ReadHL7(SampleADT()), patient, mtAdd));
    EXPECT_EQ(mapper.Mappers().size(), 50u);
    EXPECT_EQ(PathText(patient, "00100020"), "12345");
  }
}

TEST(HL7ToDICOMMapperRule, LoadFailuresRefuseTheRule) {
  // Version "2" and item "114" fail for being strings where numbers are expected. A direct entry
  // needs both item number and component, so params [114] is too short, while the name entry fails
  // on its empty list.
  const std::string rules[] = {
      "not json",
      "[1, 2]",
      R"J({"version": 1})J",
      R"J({"mapping": {"mapper": "patid"}})J",
      R"J({"mapping": [{"data": {"tag": "(0010,0010)"}}]})J",
      R"J({"mapping": [{"mapper": "patid", "data": {"params": [1]}}]})J",  // "data" without "tag"
      R"J({"mapping": [{"mapper": 5}]})J",
      R"J({"version": "2", "mapping": []})J",
      R"J({"version": 2, "mapping": [{"mapper": "direct", "data": {"tag": "(0010,1040)", "field": 11}}]})J",
      R"J({"version": 2, "mapping": [{"mapper": "direct", "data": {"tag": "(0010,1040)", "seg": "PID"}}]})J",
      R"J({"mapping": [{"mapper": "direct", "data": {"tag": "(0010,1040)", "params": ["114", 0]}}]})J",
      // The configurable mappers cannot work without their data.
      R"J({"mapping": [{"mapper": "direct"}]})J",
      R"J({"mapping": [{"mapper": "datetime", "data": {"tag": "(0010,0030)"}}]})J",
      R"J({"mapping": [{"mapper": "direct", "data": {"tag": "(0010,1040)", "params": [114]}}]})J",
      R"J({"mapping": [{"mapper": "name", "data": {"tag": "(0010,0010)", "params": []}}]})J",
      R"J({"mapping": [{"mapper": "namewithid"}]})J",
  };
  for (const std::string& rule : rules) {
    // A new mapper for each rule, because a failed load keeps what it appended and would carry it
    // over into the next case.
    THL7ToDICOMMapper mapper;
    EXPECT_THROW(mapper.LoadFromJSON(rule), EHL7Exception) << rule;
  }
  // Entries before the failing one stay.
  THL7ToDICOMMapper mapper;
  // patid works without data and is appended; name then raises for its missing data, which leaves
  // a set of one.
  EXPECT_THROW(mapper.LoadFromJSON(R"J({"mapping": [{"mapper": "patid"}, {"mapper": "name"}]})J"), EHL7Exception);
  ASSERT_EQ(mapper.Mappers().size(), 1u);
  EXPECT_EQ(mapper.Mappers()[0]->Name, "patid");
}

TEST(HL7ToDICOMMapperRule, SaveAndLoadGiveTheSameSet) {
  THL7ToDICOMMapper defaults;
  defaults.LoadDefaultMapping();
  ASSERT_EQ(defaults.Mappers().size(), 50u);
  // Mixes the configurable mappers with specialised ones. patid accepts a data object but keeps
  // its own target, and namewithid uses the item number 138, with the 7 behind it being more than
  // it needs.
  const std::string v1Rule = R"J({"mapping": [
      {"mapper": "name", "data": {"tag": "(0010,0010)", "params": [108]}},
      {"mapper": "namewithid", "data": {"tag": "(0008,0090)", "params": [138, 7]}},
      {"mapper": "datetime", "data": {"tag": "(0010,0030)", "params": [110, 1]}},
      {"mapper": "direct", "data": {"tag": "(0040,1002)", "params": [263, 2]}},
      {"mapper": "patid", "data": {"tag": "(0010,0020)"}},
      {"mapper": "otherpatids"},
      {"mapper": "scheduledprocedurestepsequence"}]})J";
  THL7ToDICOMMapper fromRule;
  fromRule.LoadFromJSON(v1Rule);
  // The comparison goes through Describe and not through the JSON text: what counts is that a
  // saved set loads back into the same mappers in the same order.
  for (const THL7ToDICOMMapper* original : {&defaults, &fromRule}) {
    std::string saved;
    original->SaveToJSON(saved);
    THL7ToDICOMMapper reloaded;
    reloaded.LoadFromJSON(saved);
    EXPECT_EQ(Describe(reloaded), Describe(*original)) << saved;
  }
}

TEST(HL7ToDICOMMapperRule, VersionTwoSavesInVersionOneForm) {
  THL7ToDICOMMapper mapper;
  // Sources given by segment and field carry no item number, so params starts with 0 in the saved
  // rule, while component 1 is kept. The saved text therefore no longer names OBR-24 as the
  // source.
  mapper.LoadFromJSON(R"J({"version": 2, "mapping": [
      {"mapper": "direct", "data": {"tag": "(0040,0100)_(0040,0001)", "seg": "OBR", "field": 24, "component": 1}},
      {"mapper": "namewithid", "data": {"tag": "(0008,0090)", "seg": "PV1", "field": 8}},
      {"mapper": "accessionnumber", "data": {"tag": "(0008,0050)", "seg": "OBR", "field": 18}}]})J");
  std::string saved;
  mapper.SaveToJSON(saved);
  // The segment settings and the further tags of the path are lost; the
  // specialised mapper keeps only its name.
  EXPECT_EQ(nlohmann::json::parse(saved), nlohmann::json::parse(R"J({"mapping": [
      {"mapper": "direct", "data": {"tag": "(0040,0100)", "params": [0, 1]}},
      {"mapper": "namewithid", "data": {"tag": "(0008,0090)", "params": [0]}},
      {"mapper": "accessionnumber"}]})J"));
}

TEST(HL7ToDICOMMapperRegistry, RegisteredNamesMakeTheirMappers) {
  const TMapperClassManager& registry = MapperClassManager();
  // The default set has 50 mappers but the registry 24 classes, as one class can serve several
  // entries. Registering a new class changes this count and, depending on its place, the positions
  // checked below.
  ASSERT_EQ(registry.Classes().size(), 24u);
  // The key must equal the Name a new instance carries, because SaveToJSON writes that name and
  // LoadFromJSON looks the class up by it.
  for (const auto& [name, mapperClass] : registry.Classes()) EXPECT_EQ(mapperClass()->Name, name);
  EXPECT_EQ(registry.Classes().front().first, "direct");
  EXPECT_EQ(registry.Classes()[22].first, "accessionnumber");
  EXPECT_NE(registry.FindClass("otherpatids"), nullptr);
  EXPECT_EQ(registry.FindClass("PatID"), nullptr);
}

// A fresh mapper shared by several threads that start mapping together: the
// defaults are filled once, and every thread gets the same data set. (Run
// under ThreadSanitizer by the sanitizer stage.)
TEST(HL7ToDICOMMapperConcurrency, FreshMapperMapsFromManyThreads) {
  auto message = ReadHL7(SampleADT());
  THL7ToDICOMMapper mapper;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Sized up front, with one slot per thread, so the writes need no lock; the main thread reads
  // the slots after the joins.
  std::vector<std::string> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        TRISPatientDefDataset patient;
        // The latch works once, so a thread may arrive in the first of its 20 rounds and not
        // again: counting it down past zero is undefined. The data set is built before the wait,
        // so the threads go straight on into Map.
        if (round == 0) start.arrive_and_wait();  // the first maps meet the empty set together
        mapper.Map(*message, patient, mtAdd);
        names[t] = PathText(patient, "00100010") + "|" + PathText(patient, "00100020");
      }
    });
  for (auto& thread : threads) thread.join();
  // A second fill would have appended the defaults again and left 100 mappers.
  EXPECT_EQ(mapper.Mappers().size(), 50u);
  for (const std::string& name : names) EXPECT_EQ(name, "Doe^John^M^Dr^Jr\\Smith^John|12345");
}

}  // namespace
}  // namespace vexo
