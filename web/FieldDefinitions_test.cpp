/*
 * Runs the search and display definition lists against a freshly created database and checks which
 * attributes each one offers, in what order and under which names. Where a test needs the complete
 * set of columns, it reads them from the tables themselves, so a schema change moves both sides of
 * the comparison together. Search lists carry the tag before the "=", display lists carry the tag
 * path after it, and the helpers of the two fixtures follow that difference. Rows that a test
 * inserts stay in the database for the later tests of the same suite.
 */
#include "web/FieldDefinitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "db/ContextGroups.h"
#include "db/RowRecord.h"
#include "dicom/DicomHelpers.h"
#include "base/StrUtils.h"
#include "testkit/db/FacadeTestSupport.h"

namespace vexo {
namespace {

// Both suites use these static pointers. Googletest runs the set-up once before a suite's tests
// and the tear-down after them, so the derived fixture gets a database of its own and not the one
// this suite wrote to.
class FieldDefinitions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    file = new dbtest::TFreshDatabase();
    // release() hands the facade over to the static pointer, so TearDownTestSuite has to free it.
    db = dbtest::OpenFacade(file->path).release();
  }
  static void TearDownTestSuite() {
    // The facade was opened on the file object's path, so it goes first and does not outlive that
    // object.
    delete db;
    delete file;
  }
  // Keeps list order and repeats, so that a test can check positions and find duplicates.
  static std::vector<std::string> Names(const TFieldDefLines& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list.Name(i));
    return names;
  }
  static int Position(const TFieldDefLines& list, const std::string& name) { return list.IndexOfName(name); }
  // Every single-tag column of the table, by the schema's own column list.
  static std::set<std::string> ColumnTags(const std::string& table) {
    std::set<std::string> tags;
    auto row = db->CreateDataset(table);
    for (size_t i = 0; i < row->Count(); ++i) {
      // Upper case matches the spelling the lists use; the tags are later compared as plain
      // strings.
      const std::string path = UpperCase(FieldNameToTagPath(row->GetItem(i).Name));
      // A nested path such as 00400100_00400009 has 17 characters and is left out here, as the
      // search lists leave it out.
      if (path.size() == 8 && IsHexString(path)) tags.insert(path);
    }
    return tags;
  }
  static dbtest::TFreshDatabase* file;
  static TDBInterface* db;
};
dbtest::TFreshDatabase* FieldDefinitions::file = nullptr;
TDBInterface* FieldDefinitions::db = nullptr;

// What each search list must hold and must not hold, with its leading lines.
struct TSearchListCase {
  const char* kind;
  // A factory and not an object, since the list types differ and each case needs a new list.
  std::function<std::unique_ptr<TSearchFieldDefs>()> make;
  std::vector<std::string> leading;  // names right after the caller's own lines
  std::vector<std::string> present;
  // Names Fill must not add, for instance 00100010 in the PACS patients' list, although the query
  // list offers it.
  std::vector<std::string> absent;
  std::vector<std::string> trailing;  // names at the very end
};

TEST_F(FieldDefinitions, SearchListsKeepCallerLinesFirstAndListEachAttributeOnce) {
  const std::vector<TSearchListCase> cases = {
      {"query", [] { return std::make_unique<TQuerySearchFieldDefs>(); }, {"00100020", "00100021"},
       {"00100010", "0020000D", "0020000E", "00080018", "00080060"}, {}, {}},
      {"pacs patients", [] { return std::make_unique<TPACSPatientsSearchFieldDefs>(); }, {},
       {"00100020", "00100030"}, {"00100010", "0020000E"}, {}},
      {"pacs study", [] { return std::make_unique<TPACSStudySearchFieldDefs>(); }, {},
       {"0020000D", "00080050"}, {"00080020", "00080030", "0020000E"}, {"00201208", "00201206", "00080061"}},
      {"pacs series", [] { return std::make_unique<TPACSSeriesSearchFieldDefs>(); }, {},
       {"0020000E", "00080060"}, {"00080021", "00080031", "00080018"}, {}},
      {"ris patients", [] { return std::make_unique<TRISPatientsSearchFieldDefs>(); }, {"00100020", "00100021"},
       {"00100010"}, {"0020000D"}, {}},
      {"routing text", [] { return std::make_unique<TAutoRoutingStringFieldDefs>(); }, {"00100020", "00100021"},
       {"00100010", "00080060", "0020000E"}, {"00080020", "00201209"}, {}},
      {"routing number and date", [] { return std::make_unique<TAutoRoutingNumAndDateFieldDefs>(); }, {"00180050"},
       {"00080020", "00201209"}, {"00100010", "00080060"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto list = c.make();
    // Two names that are no tags. Fill has to leave them at indexes 0 and 1, which is why the
    // checks below count from 2.
    list->Lines = {"=Default", "hidden=Don't Display"};
    list->Fill(*db);
    // Ends the test before names[2 + i] could read past the end.
    ASSERT_GE(list->Count(), 2 + static_cast<int>(c.leading.size()));
    EXPECT_EQ("=Default", list->Lines[0]);
    EXPECT_EQ("hidden=Don't Display", list->Lines[1]);
    const auto names = Names(*list);
    for (size_t i = 0; i < c.leading.size(); ++i) EXPECT_EQ(c.leading[i], names[2 + i]);
    for (const auto& tag : c.present) EXPECT_GE(Position(*list, tag), 0) << tag;
    for (const auto& tag : c.absent) EXPECT_EQ(-1, Position(*list, tag)) << tag;
    // Counts back from the end: with three trailing names in a list of 40, the indexes are 37, 38
    // and 39.
    for (size_t i = 0; i < c.trailing.size(); ++i)
      EXPECT_EQ(c.trailing[i], names[names.size() - c.trailing.size() + i]);
    // Every line after the caller's is a tag of 8 hex digits with its dictionary name,
    // listed once, so no bookkeeping column and no nested path slips in.
    std::set<std::string> seen;
    for (size_t i = 2; i < names.size(); ++i) {
      EXPECT_EQ(8u, names[i].size()) << names[i];
      EXPECT_TRUE(IsHexString(names[i])) << names[i];
      // insert().second is false for a name already in the set, which exposes a repeat.
      EXPECT_TRUE(seen.insert(names[i]).second) << "twice: " << names[i];
    }
  }
}

TEST_F(FieldDefinitions, SearchLinesCarryTheEnglishDictionaryNameAndSharedColumnsStayAtTheirFirstTable) {
  TQuerySearchFieldDefs list;
  list.Fill(*db);
  EXPECT_EQ("Patient's Name", list.Value(Position(list, "00100010")));
  EXPECT_EQ("Modality", list.Value(Position(list, "00080060")));
  // The study's UID is a column of the study and of the series table: it is listed
  // among the study columns, before the first column only the series has.
  ASSERT_TRUE(ColumnTags("dicomseries").count("0020000D"));
  // The positions follow the order in which the tables are added: patient columns, then study,
  // then series.
  EXPECT_LT(Position(list, "0020000D"), Position(list, "0020000E"));
  EXPECT_LT(Position(list, "00100010"), Position(list, "0020000D"));
}

TEST_F(FieldDefinitions, RoutingListsSplitEverySingleTagColumnOnceByTextKind) {
  TAutoRoutingStringFieldDefs text;
  TAutoRoutingNumAndDateFieldDefs numbers;
  text.Fill(*db);
  numbers.Fill(*db);
  std::set<std::string> columns;
  // merge takes over only tags the set does not have yet, so a column shared by several tables
  // counts once, just as the lists offer it once.
  for (const char* table : {"patients", "study", "dicomseries", "dicominstan"}) columns.merge(ColumnTags(table));
  // Keeps the comparison below from passing on an almost empty set of columns.
  ASSERT_GT(columns.size(), 20u);
  columns.insert({"00100020", "00100021", "00180050"});  // the leading lines
  // One set serves both loops, so a tag offered by both lists fails at its second insert.
  std::set<std::string> offered;
  for (int i = 0; i < text.Count(); ++i) {
    EXPECT_TRUE(IsTextAttribute(HexToTag(text.Name(i)))) << text.Lines[i];
    EXPECT_TRUE(offered.insert(text.Name(i)).second) << text.Lines[i];
  }
  for (int i = 0; i < numbers.Count(); ++i) {
    EXPECT_FALSE(IsTextAttribute(HexToTag(numbers.Name(i)))) << numbers.Lines[i];
    EXPECT_TRUE(offered.insert(numbers.Name(i)).second) << numbers.Lines[i];
  }
  // Equality works both ways: no single-tag column is missing from the two lists, and neither
  // offers a tag from elsewhere.
  EXPECT_EQ(columns, offered);
  // Kinds by the dictionary: a person name and a UID are text; a date, an integer
  // string and a decimal are not.
  for (const char* t : {"00100010", "0020000E"}) EXPECT_GE(Position(text, t), 0) << t;
  for (const char* t : {"00080020", "00201209"}) EXPECT_GE(Position(numbers, t), 0) << t;
}

TEST_F(FieldDefinitions, ColumnsOfUnknownTagsGoToTheNumberListAndOtherColumnsAreSkipped) {
  // The row is built by hand and goes straight to AddDatasetFields, so the lists hold just what
  // these columns give, without the leading lines of Fill.
  TBaseDataset row("probe");
  row.AddField("id", ftString, 40);
  row.AddField("hash", ftString, 40);
  row.AddField("lastupdate", ftDateTime, 0);
  row.AddField("dcm400100_400009", ftString, 16);  // nested path: two tags
  row.AddField("dcm09991001", ftString, 16);       // no dictionary row: VR UN
  // The column name has no leading zeros: 080060 is read as 00080060.
  row.AddField("dcm080060", ftString, 16);
  TAutoRoutingStringFieldDefs text;
  TAutoRoutingNumAndDateFieldDefs numbers;
  text.AddDatasetFields(row);
  numbers.AddDatasetFields(row);
  // Of the six columns only the last is a text attribute with a single tag. The unknown tag counts
  // as no text and goes to the other list.
  EXPECT_EQ(std::vector<std::string>{"00080060=Modality"}, text.Lines);
  ASSERT_EQ(1, numbers.Count());
  EXPECT_EQ("09991001", numbers.Name(0));
  // A name already present (in another case) is not added again.
  TSearchFieldDefs plain;
  plain.Lines = {"00080060=Mine"};
  plain.AddDatasetFields(row);
  // The base class accepts both tags. 00080060 is already present, so the caller's "Mine"
  // survives; 09991001 is appended with nothing after the "=" because the dictionary has no name
  // for it.
  EXPECT_EQ((std::vector<std::string>{"00080060=Mine", "09991001="}), plain.Lines);
}

TEST_F(FieldDefinitions, QueryShortcutsListEachSavedShortcutByItsId) {
  // InsertRow returns the id of the new row, which the list uses as the name of the line.
  const std::string id = dbtest::InsertRow(*db, "PACSQUERYSHORTCUTS", {{"name", "CT today"}, {"rule", "00080060=CT"}});
  TQueryShortcuts list;
  list.Lines = {"=Default"};
  list.Fill(*db);
  const auto all = db->GetDatasetsOfTable("PACSQUERYSHORTCUTS", 10000);
  // Compared with the table's own row count, so other saved shortcuts do not upset the test; the
  // extra one is the caller's line.
  EXPECT_EQ(static_cast<int>(all->Count()) + 1, list.Count());
  EXPECT_EQ("=Default", list.Lines[0]);
  // Index 0 belongs to the caller's line, so a shortcut stands at 1 or later. The assertion also
  // keeps -1 away from Value below.
  ASSERT_GE(Position(list, id), 1);
  EXPECT_EQ("CT today", list.Value(Position(list, id)));
}

// Display lists ------------------------------------------------------------

class DisplayFieldDefinitions : public FieldDefinitions {
 protected:
  // Display lines read "name=path", so the path is the value; the search tests look at the names
  // instead.
  static std::vector<std::string> Paths(const TFieldDefLines& list) {
    std::vector<std::string> paths;
    for (int i = 0; i < list.Count(); ++i) paths.push_back(list.Value(i));
    return paths;
  }
  // Matches whole strings: "00080082" finds neither "00080082_" nor a path below it.
  static bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  // Declared before the cache because members are built in this order and the cache takes the
  // clock in its constructor.
  TFixedClock clock{46000.5};
  // Each test has its own fixture object and so its own cache, which keeps code lists read by one
  // test from answering the next. The callback returns the text unchanged.
  TDicomContentMappingResource cache{clock, [](const std::string& text, const std::string&) { return text; }};
};

TEST_F(DisplayFieldDefinitions, EachEntityOffersItsAttributesWithoutExclusionsAndMarksItsRequiredPaths) {
  struct TCase {
    const char* kind;
    std::function<std::unique_ptr<TDisplayFieldDefs>()> make;
    std::vector<std::string> firstPaths;  // in the definition's own order
    // required is compared as a whole with RequiredFields, order included; present and absent are
    // looked up anywhere in the list.
    std::vector<std::string> present, absent, required;
    std::vector<std::string> notEntered;  // excluded sequences: listed, their items not walked
  };
  const std::vector<TCase> cases = {
      {"patient", [] { return std::make_unique<TRISPatientDisplayFieldDefs>("en"); }, {},
       {"00100010", "00100030"}, {"00101000", "00080005"}, {"00100010"}, {}},
      {"visit", [] { return std::make_unique<TRISVisitDisplayFieldDefs>("en"); }, {"00080080", "00080081", "00080082"},
       {"00380020", "00380300"}, {"00380010", "00100020", "00100021", "00080005"}, {"00380020"}, {}},
      {"service episode", [] { return std::make_unique<TRISServEpiDisplayFieldDefs>("en"); }, {}, {"00380062"},
       {"00380060", "00100020"}, {"00380062"}, {}},
      {"imaging service request", [] { return std::make_unique<TRISImgServReqDisplayFieldDefs>("en"); }, {},
       {"00402004", "00080051", "00400026"}, {"00080050", "00100020", "00400031"}, {"00402004"},
       {"00080051", "00400026", "00380014"}},
      {"requested procedure", [] { return std::make_unique<TRISReqProcedureDisplayFieldDefs>("en"); }, {},
       {"00321060", "0020000D"}, {"00080050", "00401001"}, {"00321060"}, {}},
      {"scheduled step", [] { return std::make_unique<TRISSchedProcStepDisplayFieldDefs>("en"); },
       {"00400100", "00400100_00080060"}, {"00400100_00400001", "00400100_00400002", "00400100_00400007"},
       {"00401001", "00400100_00400009"},
       {"00400100_00400001", "00400100_00400002", "00400100_00400003", "00400100_00080060", "00400100_00400006",
        "00400100_00400007"},
       {}},
      {"performed step", [] { return std::make_unique<TRISMPPSDisplayFieldDefs>("en"); }, {}, {}, {"00080005"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto list = c.make();
    // Replaces the process-wide cache and has to be set before Fill, which builds the lines.
    list->ContentMapping = &cache;
    list->Fill(*db);
    const auto paths = Paths(*list);
    ASSERT_FALSE(paths.empty());
    // at() throws when the list is shorter than expected, instead of reading past its end.
    for (size_t i = 0; i < c.firstPaths.size(); ++i) EXPECT_EQ(c.firstPaths[i], paths.at(i));
    for (const auto& p : c.present) EXPECT_TRUE(Has(paths, p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(Has(paths, p)) << p;
    for (const auto& sequence : c.notEntered) {
      EXPECT_TRUE(Has(paths, sequence)) << sequence;
      // The prefix with "_" covers nested paths as well as a coded entry such as 00080051_, so
      // neither may appear.
      for (const auto& p : paths) EXPECT_FALSE(p.starts_with(sequence + "_")) << p;
    }
    EXPECT_EQ(c.required, list->RequiredFields);
    std::set<std::string> seen;
    for (int i = 0; i < list->Count(); ++i) {
      EXPECT_FALSE(list->Name(i).empty()) << list->Lines[i];
      // The path has to be unique, not the name: two sequences can hold attributes of the same
      // name.
      EXPECT_TRUE(seen.insert(list->Value(i)).second) << "twice: " << list->Lines[i];
    }
  }
}

TEST_F(DisplayFieldDefinitions, AMappedCodeSequenceIsOfferedAsOneCodedEntryWithoutItsCodeParts) {
  // Fills a new list with the database and the cache as they are at the time of the call.
  const auto visit = [&] {
    TRISVisitDisplayFieldDefs list("en");
    list.ContentMapping = &cache;
    list.Fill(*db);
    return Paths(list);
  };
  // The state before the mapping: the sequence and its code parts are offered, the coded entry is
  // not.
  const auto unmapped = visit();
  EXPECT_TRUE(Has(unmapped, "00080082"));
  EXPECT_FALSE(Has(unmapped, "00080082_"));
  EXPECT_TRUE(Has(unmapped, "00080082_00080100"));

  // The first row ties the group VXI to the sequence's tag, the second gives the group one code to
  // choose from.
  dbtest::InsertRow(*db, "CONTEXTGROUPMAP", {{"groupid", "VXI"}, {"tag", "00080082"}});
  dbtest::InsertRow(*db, "CONTEXTGROUPITEM", {{"groupid", "VXI"}, {"codevalue", "H1"}, {"codemeaning", "House one"}});
  // The Fill above has already used this cache, so an answer kept from before the two inserts has
  // to be dropped first.
  cache.Clear();
  TRISVisitDisplayFieldDefs list("en");
  list.ContentMapping = &cache;
  list.Fill(*db);
  const auto mapped = Paths(list);
  const int sequence = list.IndexOfName("Institution Code Sequence");
  ASSERT_GE(sequence, 0);
  EXPECT_EQ("00080082", list.Value(sequence));
  // The coded entry comes directly after its sequence. Its label is the sequence's name without
  // "Code Sequence", and its path ends in "_".
  EXPECT_EQ("Institution=00080082_", list.Lines.at(sequence + 1));
  // Code value, coding scheme designator and code meaning: the single coded entry takes their
  // place.
  for (const char* part : {"00080082_00080100", "00080082_00080102", "00080082_00080104"})
    EXPECT_FALSE(Has(mapped, part)) << part;
  for (const auto& p : mapped)
    if (p.starts_with("00080082_00080")) {
      EXPECT_FALSE(p.substr(13) >= "100" && p.substr(13) <= "117") << "code part offered: " << p;
    }
  // A code sequence without a mapped group keeps its parts.
  EXPECT_TRUE(Has(mapped, "00081084_00080100"));
}

TEST_F(DisplayFieldDefinitions, TheSavedArrangementOrdersTheLinesAndHiddenOnesStayOffered) {
  TRISVisitDisplayFieldDefs plain("en");
  plain.ContentMapping = &cache;
  plain.Fill(*db);
  // The natural order is read from the same database, so the comparison holds whatever rows
  // earlier tests have inserted.
  const auto natural = Paths(plain);
  // Three paths are arranged below, so at least one more is needed to show that the others keep
  // their order.
  ASSERT_GE(natural.size(), 4u);

  TRISVisitDisplayFieldDefs arranged("en");
  arranged.ContentMapping = &cache;
  arranged.Arrangement = {"00380020=1", "00080080=hide", "00380300=2"};
  arranged.Fill(*db);
  const auto paths = Paths(arranged);
  // Equal sizes show that "hide" moves a line but removes none.
  ASSERT_EQ(natural.size(), paths.size());
  EXPECT_EQ("00380020", paths[0]);
  EXPECT_EQ("00380300", paths[1]);
  // A hidden attribute follows the placed ones and is still offered, so the form can
  // show it again; the others keep their own order after it.
  EXPECT_EQ("00080080", paths[2]);
  // From index 3 on, the list must equal the natural one with the three arranged paths taken out.
  std::vector<std::string> rest(paths.begin() + 3, paths.end()), naturalRest;
  for (const auto& p : natural)
    if (p != "00380020" && p != "00380300" && p != "00080080") naturalRest.push_back(p);
  EXPECT_EQ(naturalRest, rest);
  // Guards against an arrangement that merely repeats the natural order.
  EXPECT_NE(natural, paths);
}

}  // namespace
}  // namespace vexo
