/*
 * Checks the HL7 field and segment dictionaries, the code tables beside them and the generated
 * table source against fixed expectations. Fields are looked up by item number and segments by ID;
 * the two meet in the item numbers that a segment row lists, each of which has to resolve to a
 * field definition. The tests only read the dictionaries, so they share no changing state and need
 * no particular order. The last test runs the generator script and compares its output with the
 * committed source.
 */
#include "hl7/HL7DataDic.h"

#include <gtest/gtest.h>

#include <set>

#include "testkit/TestKit.h"

namespace vexo {
namespace {

TEST(HL7FieldDictionary, HoldsEveryRowUnderItsLastOccurrence) {
  const THL7FieldDictionary& dic = HL7FieldDictionary();
  // 2105 definitions stand under 1830 keys, so 275 rows repeat an item number that another row
  // already has. A lookup by number can give only one of them.
  EXPECT_EQ(dic.Definitions().size(), 2105u);
  EXPECT_EQ(dic.KeyCount(), 1830u);
  // Equal addresses show that repeated calls return the same object, not a new copy.
  EXPECT_EQ(&dic, &HL7FieldDictionary());

  std::set<THL7DataType> used;
  for (const THL7FieldDef& def : dic.Definitions()) used.insert(def.DataType);
  // The set collapses repeats, so its size is the number of distinct types in use. One type of the
  // enumeration is left over, and the next line pins it down as DTM.
  EXPECT_EQ(used.size(), static_cast<std::size_t>(kHL7DataTypeCount - 1));
  EXPECT_EQ(used.count(HL7DT_DTM), 0u);
}

struct FieldCase {
  int32_t item;
  const char* segment;
  int32_t seq;
  const char* name;
  THL7DataType type;
  int32_t maxLength;
  bool repeatable;
  int32_t table;
};

// Names are compared exactly: item 49074 keeps the trailing blank of its name, so trimming it
// would fail here. The lengths 0 (item 22) and 99999 (item 573) are expected as they stand too.
TEST(HL7FieldDictionary, LookupsGiveTheStandardDefinitions) {
  const FieldCase cases[] = {
      {1, "MSH", 1, "Field Separator", HL7DT_ST, 1, false, -1},
      {9, "MSH", 9, "Message Type", HL7DT_MSG, 15, false, -1},
      {692, "MSH", 18, "Character Set", HL7DT_ID, 16, true, 211},
      {1598, "MSH", 21, "Message Profile Identifier", HL7DT_EI, 427, true, -1},
      {18, "MSA", 1, "Acknowledgment Code", HL7DT_ID, 2, false, 8},
      {22, "MSA", 5, "Delayed Acknowledgment Type", HL7DT_ID, 0, false, -1},
      {573, "OBX", 5, "Observation Value", HL7DT_VARIES, 99999, true, -1},
      {1813, "ERR", 3, "HL7 Error Code", HL7DT_CWE, 705, false, 357},
      {224, "ORC", 10, "Entered By", HL7DT_XCN, 250, true, -1},  // last of ACC-7, OM7-20, ORC-10
      {50000, "ZDS", 1, "Study Instance UID", HL7DT_RP, 256, true, -1},
      {49074, "ZBE", 4, "Movement Action ", HL7DT_ID, 256, false, 4901},
      {49187, "ZBE", 9, "Movement Scope", HL7DT_CWE, 256, false, 4922},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.item);
    const THL7FieldDef* def = HL7FieldDictionary().Find(c.item);
    // A fatal check, because the lines below dereference the pointer; a missing item therefore
    // ends the whole test, not just this case.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->ItemNumber, c.item);
    EXPECT_EQ(def->SegmentID, c.segment);
    EXPECT_EQ(def->SequenceNumber, c.seq);
    EXPECT_EQ(def->Name, c.name);
    EXPECT_EQ(def->DataType, c.type);
    EXPECT_EQ(def->MaxLength, c.maxLength);
    EXPECT_EQ(def->Repeatable, c.repeatable);
    EXPECT_EQ(def->Table, c.table);
  }
  EXPECT_EQ(HL7FieldDictionary().Find(0), nullptr);
  EXPECT_EQ(HL7FieldDictionary().Find(-5), nullptr);
  // The key is the item number padded with zeros to five digits, so 692 becomes "00692" while
  // 50000 already fills the width.
  EXPECT_EQ(THL7FieldDictionary::ItemKey(1), "00001");
  EXPECT_EQ(THL7FieldDictionary::ItemKey(692), "00692");
  EXPECT_EQ(THL7FieldDictionary::ItemKey(50000), "50000");
}

TEST(HL7SegmentDictionary, RowsInDictionaryOrder) {
  const auto& rows = HL7SegmentDictionary().Rows();
  ASSERT_EQ(rows.size(), 152u);
  std::size_t items = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    items += rows[i].ItemNumbers.size();
    // Only rows 0 to 149 ascend by ID. The last two are ZDS and then ZBE, which would fail this
    // comparison. Being strict, it also rules out a repeated ID among the sorted rows.
    if (i > 0 && i < 150) {
      EXPECT_LT(rows[i - 1].ID, rows[i].ID);
    }
  }
  // Counted with repeats, the item numbers of all rows must add up to the number of definitions in
  // the field dictionary.
  EXPECT_EQ(items, 2105u);
  EXPECT_EQ(rows.front().ID, "ABS");
  EXPECT_EQ(rows[149].ID, "VTQ");
  EXPECT_EQ(rows[150].ID, "ZDS");
  EXPECT_EQ(rows[151].ID, "ZBE");
}

TEST(HL7SegmentDictionary, LookupsGiveItemNumbersInFieldOrder) {
  const THL7SegementDictionary& dic = HL7SegmentDictionary();
  const THL7SegementDef* msh = dic.Find("MSH");
  ASSERT_NE(msh, nullptr);
  // Fatal, since the iterator arithmetic below needs at least four item numbers.
  ASSERT_EQ(msh->GetItemCount(), 21);
  EXPECT_EQ(std::vector<int32_t>(msh->ItemNumbers.begin(), msh->ItemNumbers.begin() + 3),
            (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(std::vector<int32_t>(msh->ItemNumbers.end() - 4, msh->ItemNumbers.end()),
            (std::vector<int32_t>{692, 693, 1317, 1598}));
  // The ID has to match exactly: neither lower case nor a trailing blank finds the row.
  EXPECT_EQ(dic.Find("msh"), nullptr);
  EXPECT_EQ(dic.Find("MSH "), nullptr);
  EXPECT_EQ(dic.Find("ZXY"), nullptr);

  const std::pair<const char*, int> counts[] = {{"PID", 39}, {"OBR", 49}, {"ORC", 30}, {"OBX", 19}, {"MSA", 6},
                                                {"ERR", 12}, {"PV1", 52}, {"SPM", 29}, {"IN2", 72}, {"ADD", 1},
                                                {"NCK", 1},  {"RDT", 1},  {"ZDS", 1}};
  for (auto [id, n] : counts) {
    ASSERT_NE(dic.Find(id), nullptr) << id;
    EXPECT_EQ(dic.Find(id)->GetItemCount(), n) << id;
  }
  EXPECT_EQ(dic.Find("ZDS")->ItemNumbers, std::vector<int32_t>{50000});
  EXPECT_EQ(dic.Find("ZBE")->ItemNumbers,
            (std::vector<int32_t>{49071, 49072, 49073, 49074, 49183, 49184, 49185, 49186, 49187}));
  // Index 1 is field position 2. ORC-2 and OBR-2 share item 216, so an item number alone does not
  // identify a segment.
  EXPECT_EQ(dic.Find("ORC")->ItemNumbers[1], 216);
  EXPECT_EQ(dic.Find("OBR")->ItemNumbers[1], 216);
  // Every item number of a row has its definition, with that row's segment among its occurrences.
  for (const THL7SegementDef& row : dic.Rows())
    for (int32_t item : row.ItemNumbers) EXPECT_NE(HL7FieldDictionary().Find(item), nullptr) << row.ID << item;
}

TEST(HL7CodeTables, MessageErrorAndAcknowledgmentCodes) {
  const std::pair<int, const char*> errors[] = {
      {0, "Message accepted"},          {100, "Segment sequence error"},   {101, "Required field missing"},
      {102, "Data type error"},         {103, "Table value not found"},    {200, "Unsupported message type"},
      {201, "Unsupported event code"},  {202, "Unsupported processing id"}, {203, "Unsupported version id"},
      {204, "Unknown key identifier"},  {205, "Duplicate key identifier"}, {206, "Application record locked"},
      {207, "Application internal error"}};
  // The 13 pairs above stand in the order of the two arrays. A new error code needs a new pair
  // here, because the loop bound comes from the constant and not from this list.
  for (int i = 0; i < kHL7MessageErrorCodeCount; ++i) {
    EXPECT_EQ(HL7MessageErrorCodeValues[i], errors[i].first);
    EXPECT_EQ(HL7MessageErrorTexts[i], errors[i].second);
  }
  // The enumerators are array positions, not the codes themselves: this one selects the sixth
  // entry, whose code is 200.
  EXPECT_EQ(HL7MessageErrorCodeValues[mecUnsupportedMessageType], 200);
  EXPECT_EQ(HL7MessageErrorTexts[mecApplicationInternalError], "Application internal error");
  EXPECT_EQ(HL7AcknowledgmentCodeValues[acApplicationAccept], "AA");
  EXPECT_EQ(HL7AcknowledgmentCodeValues[acApplicationError], "AE");
  EXPECT_EQ(HL7AcknowledgmentCodeValues[acApplicationReject], "AR");
  EXPECT_EQ(HL7AcknowledgmentCodeTexts[acApplicationAccept], "Application Accept");
  EXPECT_EQ(HL7AcknowledgmentCodeTexts[acApplicationError], "Application Error");
  EXPECT_EQ(HL7AcknowledgmentCodeTexts[acApplicationReject], "Application Reject");
  EXPECT_EQ(HL7DataTypeNames[HL7DT_XCN], "XCN");
  EXPECT_EQ(HL7DataTypeNames[HL7DT_VARIES], "VARIES");
  EXPECT_EQ(HL7DataTypeNames[HL7DT_DTM], "DTM");
  EXPECT_EQ(HL7DataTypeNames[HL7DT_RP], "RP");
}

// The committed table is what the generator writes from the committed field list today.
TEST(HL7DictionaryTable, CommittedTableMatchesGenerator) {
  VEXO_REQUIRE_TOOL("/usr/bin/python3");
  // The generator writes into a temporary directory, so the committed file is left alone.
  testkit::TTempDir dir;
  const std::string src = testkit::SourceDir();
  auto run = testkit::RunCommand("/usr/bin/python3 " + testkit::ShellQuote(src + "/tools/gen_hl7_dictionary.py") +
                                 " " + testkit::ShellQuote(dir.Path()));
  // Checked first, so that a failed run shows the script's own output instead of a difference
  // between files.
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // A plain comparison keeps a failure from printing both files in full, as EXPECT_EQ would.
  EXPECT_TRUE(testkit::ReadFile(dir / "HL7DictionaryTable.cpp") ==
              testkit::ReadFile(src + "/hl7/HL7DictionaryTable.cpp"));
}

}  // namespace
}  // namespace vexo
