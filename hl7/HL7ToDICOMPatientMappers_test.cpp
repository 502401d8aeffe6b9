#include "hl7/HL7ToDICOMPatientMappers.h"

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

// Ends with a line break, so a test appends its segments directly and needs a separator only
// between them.
const std::string kPatMsh = "MSH|^~\\&|HIS|HOSP|VEXO|RAD|20240315123005||ADT^A04^ADT_A01|1|P|2.5\n";

TEST(HL7ToDCMPatientMappers, IdentifierWithIssuerAndPatientIDFromPID2) {
  auto message = ReadHL7(kPatMsh + "PID|1|999|12345^^^HOSP");
  TDicomDataset ds;
  EXPECT_TRUE(MapWith(THL7ToDCMPatIDMapper(), *message, ds));
  EXPECT_TRUE(MapWith(THL7ToDCMIssuerOfPatIDMapper(), *message, ds));
  // PID-3 has a single repetition, so there is no further identifier to list.
  EXPECT_FALSE(MapWith(THL7ToDCMOtherPatIDsMapper(), *message, ds));
  // CX.4 holds only the namespace "HOSP", which is no qualifier.
  EXPECT_FALSE(MapWith(THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper(), *message, ds));
  EXPECT_TRUE(MapWith(THL7ToDCMOtherPatIDSequenceMapper(), *message, ds));
  EXPECT_EQ(PathText(ds, "00100020"), "12345");
  EXPECT_EQ(PathText(ds, "00100021"), "HOSP");
  EXPECT_EQ(PathText(ds, "00101000"), "");
  EXPECT_EQ(ItemCount(ds, tagIssuerOfPatientIDQualifiersSequence), 0);
  // With one PID-3 repetition the PID-2 value takes index 0 and is the only item.
  ASSERT_EQ(ItemCount(ds, tagOtherPatientIDsSequence), 1);
  EXPECT_EQ(ItemText(ds, tagOtherPatientIDsSequence, 0, tagPatientID), "999");
}

TEST(HL7ToDCMPatientMappers, IdentifierListWithQualifiers) {
  // The first repetition fills CX.4, CX.5, CX.6, CX.9 and CX.10, which feed the qualifier paths
  // below. In CX.9, "v2" is the seventh subcomponent and becomes the coding scheme version. The
  // second repetition has only a namespace and the third only an identifier.
  auto message = ReadHL7(kPatMsh +
                         "PID|1|P2^^^PAS|A1^^^H1&1.2.3&ISO^MR^FAC&2.3&DNS^^^J1&Jurisdiction&L&&&&v2^AG&Agency&L"
                         "~B2^^^H2~C3");
  TDicomDataset ds;
  for (const THL7ToDCMElementMapper* mapper :
       std::initializer_list<const THL7ToDCMElementMapper*>{
           new THL7ToDCMPatIDMapper(), new THL7ToDCMIssuerOfPatIDMapper(), new THL7ToDCMOtherPatIDsMapper(),
           new THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper(), new THL7ToDCMOtherPatIDSequenceMapper()}) {
    // EXPECT rather than ASSERT, so that a failure does not leave the loop before the remaining
    // mappers are deleted. The name is read before the delete.
    EXPECT_TRUE(MapWith(*mapper, *message, ds)) << mapper->Name;
    delete mapper;
  }
  EXPECT_EQ(PathText(ds, "00100020"), "A1");
  EXPECT_EQ(PathText(ds, "00100021"), "H1");
  // The C++ literal holds one backslash, the DICOM separator between values. A1 is missing because
  // it is the main identifier.
  EXPECT_EQ(PathText(ds, "00101000"), "B2\\C3");
  struct Case {
    std::string path, values;
  } qualifiers[] = {
      {"00100024_00400032", "1.2.3"},
      {"00100024_00400033", "ISO"},
      {"00100024_00400035", "MR"},
      {"00100024_00400036_00400031", "FAC"},
      {"00100024_00400036_00400032", "2.3"},
      {"00100024_00400036_00400033", "DNS"},
      {"00100024_00400039_00080100", "J1"},
      {"00100024_00400039_00080104", "Jurisdiction"},
      {"00100024_00400039_00080102", "L"},
      {"00100024_00400039_00080103", "v2"},
      {"00100024_0040003A_00080100", "AG"},
      {"00100024_0040003A_00080104", "Agency"},
      {"00100024_00400031", "<none>"},  // the namespace belongs to Issuer of Patient ID
  };
  for (const Case& c : qualifiers) EXPECT_EQ(PathText(ds, c.path), c.values) << c.path;
  // Items 1 and 2 from PID-3 repetitions 2 and 3, item 3 from PID-2.
  ASSERT_EQ(ItemCount(ds, tagOtherPatientIDsSequence), 3);
  EXPECT_EQ(ItemText(ds, tagOtherPatientIDsSequence, 0, tagPatientID), "B2");
  EXPECT_EQ(ItemText(ds, tagOtherPatientIDsSequence, 0, tagIssuerOfPatientID), "H2");
  EXPECT_EQ(ItemText(ds, tagOtherPatientIDsSequence, 1, tagPatientID), "C3");
  // "C3" has no CX.4, so no issuer element may be created in its item.
  EXPECT_EQ(ItemText(ds, tagOtherPatientIDsSequence, 1, tagIssuerOfPatientID), "<none>");
  EXPECT_EQ(ItemText(ds, tagOtherPatientIDsSequence, 2, tagPatientID), "P2");
  EXPECT_EQ(ItemText(ds, tagOtherPatientIDsSequence, 2, tagIssuerOfPatientID), "PAS");
}

TEST(HL7ToDCMPatientMappers, IssuerFromPID2WhenPID3HasNone) {
  // PID-3 has one component only, so the search for CX.4 moves on to PID-2.
  auto message = ReadHL7(kPatMsh + "PID|1|777^^^OTHER|12345");
  TDicomDataset ds;
  EXPECT_TRUE(MapWith(THL7ToDCMIssuerOfPatIDMapper(), *message, ds));
  EXPECT_EQ(PathText(ds, "00100021"), "OTHER");
}

TEST(HL7ToDCMPatientMappers, UpdateWithNullIdentifierEmptiesIssuerAndKeepsPatientID) {
  // PID-3 holds two quote characters, the HL7 null that asks for deletion, and PID-2 is empty, so
  // no other source can step in.
  auto message = ReadHL7(kPatMsh + "PID|1||\"\"");
  TDicomDataset ds;
  ds.AddNewElement(tagPatientID)->AddString("STORED");
  ds.AddNewElement(tagIssuerOfPatientID)->AddString("OLDISSUER");
  TDataElement* qualifiers = ds.AddNewElement(tagIssuerOfPatientIDQualifiersSequence);
  auto* item = new TDicomDataset();
  item->AddNewElement(tagUniversalEntityID)->AddString("1.2.3");
  qualifiers->AddItem(item);
  // All three report false because nothing was written, although the last two do empty their
  // elements.
  EXPECT_FALSE(MapWith(THL7ToDCMPatIDMapper(), *message, ds, mtUpdate));
  EXPECT_FALSE(MapWith(THL7ToDCMIssuerOfPatIDMapper(), *message, ds, mtUpdate));
  EXPECT_FALSE(MapWith(THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper(), *message, ds, mtUpdate));
  // The patient identifier mapper passes over a null and does not clear, so a deletion request
  // cannot remove the Patient ID.
  EXPECT_EQ(PathText(ds, "00100020"), "STORED");
  EXPECT_EQ(PathText(ds, "00100021"), "");
  EXPECT_EQ(ItemCount(ds, tagIssuerOfPatientIDQualifiersSequence), 0);

  // A message with a new identifier replaces the stored single value.
  auto update = ReadHL7(kPatMsh + "PID|1||NEWID^^^NEWISSUER");
  EXPECT_TRUE(MapWith(THL7ToDCMPatIDMapper(), *update, ds, mtUpdate));
  EXPECT_TRUE(MapWith(THL7ToDCMIssuerOfPatIDMapper(), *update, ds, mtUpdate));
  // A plain add would have given two values here. The issuer was emptied above, so it takes the
  // adding branch instead.
  EXPECT_EQ(PathText(ds, "00100020"), "NEWID");
  EXPECT_EQ(PathText(ds, "00100021"), "NEWISSUER");
}

TEST(HL7ToDCMPatientMappers, AdministrativeSex) {
  // The rows cover a whole word, a leading blank, the two codes folded into O, and codes that give
  // no value.
  struct Case {
    std::string pid8;
    bool result;
    std::string values;
  } cases[] = {{"female", true, "F"}, {" m", true, "M"}, {"O", true, "O"}, {"A", true, "O"},
               {"N", true, "O"},      {"U", false, ""},  {"X", false, ""}};
  for (const Case& c : cases) {
    // The separators put the code into field 8, with the name in field 5.
    auto message = ReadHL7(kPatMsh + "PID|1||1||Doe|||" + c.pid8);
    TDicomDataset ds;
    EXPECT_EQ(MapWith(THL7ToDCMPatSexMapper(), *message, ds), c.result) << c.pid8;
    EXPECT_EQ(PathText(ds, "00100040"), c.values) << c.pid8;
  }
}

TEST(HL7ToDCMPatientMappers, WeightAndHeightFromObservations) {
  // The matching ignores case, as "kg" and "KG" show. A wrong unit or a wrong observation text
  // each rules a segment out.
  struct Case {
    std::string observations;
    bool result;
    std::string weight;
  } cases[] = {
      {"OBX|1|NM|^Body Weight||72|kg", true, "72"},
      // The weight is a decimal number: 72.5 kg stays 72.5 kg.
      {"OBX|1|NM|^Body Weight||72.5|kg", true, "72.5"},
      // An unreadable value passes to the next matching observation.
      {"OBX|1|NM|^Body Weight||about 70|kg\nOBX|2|NM|^Body Weight||71|KG", true, "71"},
      {"OBX|1|NM|^Body Weight||72|lb", false, ""},
      {"OBX|1|NM|^Heart Rate||72|kg", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.observations);
    auto message = ReadHL7(kPatMsh + "PID|1||1\n" + c.observations);
    TDicomDataset ds;
    EXPECT_EQ(MapWith(THL7ToDCMPatWeightMapper(), *message, ds), c.result);
    // ASSERT, because the next line reads value 0, which must exist. The element itself is
    // expected even when nothing matched.
    ASSERT_EQ(ds.FindElement(tagPatientWeight)->GetCount(), c.weight.empty() ? 0 : 1);
    if (!c.weight.empty()) { EXPECT_DOUBLE_EQ(ds.FindElement(tagPatientWeight)->GetAsFloat(0), std::stod(c.weight)); }
  }
  // The blanks around 1.82 must be trimmed before the number is read.
  auto message = ReadHL7(kPatMsh + "OBX|1|NM|^Body Height|| 1.82 |m");
  TDicomDataset ds;
  EXPECT_TRUE(MapWith(THL7ToDCMPatHeightMapper(), *message, ds));
  EXPECT_DOUBLE_EQ(ds.FindElement(tagPatientSize)->GetAsFloat(0), 1.82);
}

TEST(HL7ToDCMPatientMappers, BirthNamesAndMothersBirthName) {
  // The type code is the seventh name component: "L" is passed over, "M" accepted. The PID-6 name
  // has no type and is still taken.
  auto message = ReadHL7(kPatMsh + "PID|1||1||Doe^Jane^^^^^L~Smith^Jane^^^^^M|Miller^Anne");
  TDicomDataset ds;
  EXPECT_TRUE(MapWith(THL7ToDCMPatientsBirthNameMapper(), *message, ds));
  EXPECT_TRUE(MapWith(THL7ToDCMPatientsMothersBirthNameMapper(), *message, ds));
  EXPECT_EQ(PathText(ds, "00101005"), "Smith^Jane");
  EXPECT_EQ(PathText(ds, "00101060"), "Miller^Anne");
}

TEST(HL7ToDCMPatientMappers, PregnancyStatus) {
  TDicomDataset ds;
  ds.AddNewElement(tagPregnancyStatus)->AddInteger(4);
  // This PV1 ends at field 2, so PV1-15 is absent and the stored 4 must survive.
  auto without = ReadHL7(kPatMsh + "PID|1||1\nPV1|1|O");
  EXPECT_FALSE(MapWith(THL7ToDCMPregnancyStatusMapper(), *without, ds));
  EXPECT_EQ(PathText(ds, "001021C0"), "4");
  auto pregnant = ReadHL7(kPatMsh + "PID|1||1\n" + testing::Segment("PV1", {{1, "1"}, {15, "b6"}}));
  // Lower-case "b6" must match as well, and mtReplace must leave 3 alone rather than add it to the
  // stored 4.
  EXPECT_TRUE(MapWith(THL7ToDCMPregnancyStatusMapper(), *pregnant, ds, mtReplace));
  EXPECT_EQ(PathText(ds, "001021C0"), "3");
}

TEST(HL7ToDCMPatientMappers, AdmissionIDAndIssuer) {
  // The second row has no PV1-19, so PID-18 supplies both the identifier and the issuer. In the
  // third row PV1-19 consists of separators only: it counts as present, so both mappers return
  // true without a value.
  struct Case {
    std::string segments;
    bool result;
    std::string id, nameSpace, uid;
  } cases[] = {
      {testing::Segment("PV1", {{1, "1"}, {19, "V100^^^HOSP&1.2&ISO"}}), true, "V100", "HOSP", "1.2"},
      {"PID|1||1|||||||||||||||A200^^^ACC\nPV1|1", true, "A200", "ACC", "<none>"},  // PID-18
      {testing::Segment("PV1", {{1, "1"}, {19, "^^^"}}), true, "", "<none>", "<none>"},
      {"PV1|1", false, "", "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments);
    auto message = ReadHL7(kPatMsh + c.segments);
    TDicomDataset ds;
    EXPECT_EQ(MapWith(THL7ToDCMAdmissionIDMapper(), *message, ds), c.result);
    // One expected result serves both mappers because they take their source from the same lookup.
    EXPECT_EQ(MapWith(THL7ToDCMIssuerOfAdmissionIDMapper(), *message, ds), c.result);
    EXPECT_EQ(PathText(ds, "00380010"), c.id);
    EXPECT_EQ(PathText(ds, "00380014_00400031"), c.nameSpace);
    // "HOSP&1.2&ISO" gives 1.2 from its second subcomponent; "ACC" has no second one, so the
    // element is not created.
    EXPECT_EQ(PathText(ds, "00380014_00400032"), c.uid);
  }
}

}  // namespace
}  // namespace vexo
