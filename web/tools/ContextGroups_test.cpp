// The context groups page through a real web instance over a fresh database: group,
// item and mapping forms and deletes, the uploads, and the code-list cache that
// follows every change.
#include "web/tools/ContextGroups.h"

#include <gtest/gtest.h>

#include "db/AccessLog.h"
#include "db/ContextGroups.h"
#include "db/DBInterface.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

using namespace vexo;
using vexo::webtest::TAnswer;

namespace {

// Fixture for the tests that need a running site. Requests go through curl with the
// administrator's cookie, while expectations are mostly checked by reading the database directly.
// Rows a test inserts itself bypass the page, so they do not empty the code-list cache; the group
// delete test builds on that difference.
class ContextGroupsTest : public webtest::TPageSiteTest {
 protected:
  // The pages are registered before the site starts, so the first request already finds them.
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterAdminFamily();
    RegisterToolsPages();
    RegisterContextGroupsPage();
    StartSite();
    // An empty base means there is no address to send requests to. A fatal failure here makes
    // gtest skip the test body, but TearDown still runs, so it has to cope with a half-finished
    // setup.
    ASSERT_FALSE(base.empty());
    // The comma operator adds the account first, drops that call's result and passes "boss" on as
    // the login name. The account therefore exists before the login is tried.
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
  }
  // The registries, the code-list cache and the access log are reached through global functions
  // and outlive the fixture, so what this test put there is taken out again for the next one. The
  // server stops first, so no request is being served while they change.
  void TearDown() override {
    server.StopServer();
    ContentMappingResource().Clear();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("tools");
    ToolsPages().Unregister("contextgroups");
    AccessLog().SetDatabase(nullptr);
  }
  // The path is appended as it stands, query string included, so callers must pass text that is
  // already valid in a URL.
  TAnswer Get(const std::string& path) { return webtest::GetWithCookie(base, "admin/tools/contextgroups/" + path, admin); }
  // Curl turns the request into a POST because of --data-urlencode, which encodes only what
  // follows the first "=". Values may therefore hold blanks, "<" or "&", while names must be
  // plain. Shell quoting keeps the same characters from the shell.
  TAnswer Post(const std::string& function, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + testkit::ShellQuote("Cookie: vexoserverid=" + admin);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + testkit::ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + testkit::ShellQuote(base + "admin/tools/contextgroups/" + function));
  }
  // Sends the content as a multipart form whose field "file" carries a real file; "@" makes curl
  // read it from disk. Each call overwrites the same upload.txt, which works because curl has
  // finished before the next call writes.
  TAnswer Upload(const std::string& function, const std::string& content) {
    const std::string path = files / "upload.txt";
    testkit::WriteFile(path, content);
    return webtest::Curl("-H " + testkit::ShellQuote("Cookie: vexoserverid=" + admin) + " -F " +
                         testkit::ShellQuote("file=@" + path) + " " +
                         testkit::ShellQuote(base + "admin/tools/contextgroups/" + function));
  }
  // Reads the first column of the first row, so the statement must return at least one row. A
  // plain count(*) does so even for an empty table.
  int64_t Count(const std::string& sql, const std::vector<std::string>& params = {}) {
    return db->SelectDatasets(sql, params, 1)->GetItem(0).GetItem(0).GetAsInteger();
  }
  // Returns the new row's ID, which the edit and delete links take as "id"; it is not the group
  // number. The number goes in unchanged, without the page's normalising, so callers give it in
  // plain decimal form.
  std::string AddGroup(const std::string& number, const std::string& name) {
    return dbtest::InsertRow(*db, "CONTEXTGROUP", {{"GROUPID", number}, {"GROUPNAME", name}});
  }
  // The cached code values of a tag as the RIS forms read them.
  std::vector<std::string> Codes(uint32_t tag) {
    // A tag without a cache item gives an empty list, so callers cannot tell it from an item
    // without codes. An acquired item has to be released; the codes are copied into strings first,
    // so the result does not depend on the item afterwards.
    TDCMRCacheItem* item = ContentMappingResource().Acquire(tag, *db, "en");
    if (!item) return {};
    std::vector<std::string> codes;
    for (int i = 0; i < item->GetCount(); ++i) codes.push_back(item->GetCodeValue(i));
    ContentMappingResource().Release(item);
    return codes;
  }

  testkit::TTempDir files;
  // The session cookie's value, set as the last step of SetUp and sent as "vexoserverid" with the
  // requests.
  std::string admin;
};

// ---------------------------------------------------------------- text helpers

TEST(ContextGroupsText, GroupNumbersAreIntegersInDecimalForm) {
  struct TCase {
    const char* text;
    bool ok;
    const char* normal;
  };
  // Blanks around the number and leading zeros vanish, and a sign is kept. "99999999999" consists
  // of digits only but exceeds 2147483647, the largest signed 32-bit value, so it is refused like
  // "4a".
  const TCase cases[] = {{"42", true, "42"}, {"042", true, "42"}, {" 7 ", true, "7"}, {"-3", true, "-3"},
                         {"", false, ""},    {"4a", false, ""},   {"1.5", false, ""}, {"99999999999", false, ""}};
  for (const auto& c : cases) {
    std::string normal;
    EXPECT_EQ(NormalGroupID(c.text, normal), c.ok) << c.text;
    // The output is compared only after success; what it holds after a refusal is left open.
    if (c.ok) { EXPECT_EQ(normal, c.normal) << c.text; }
  }
}

TEST(ContextGroupsText, LinesAndFieldsFollowTheUploadRules) {
  EXPECT_EQ(UploadLines("\xEF\xBB\xBF" "a\r\nb\nc\rd\n"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(UploadLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(UploadLines("").empty());
  struct TCase {
    const char* line;
    std::vector<std::string> fields;
  };
  // A blank outside quotes ends a field just as ";" does, so "two words;x" has three fields, yet
  // blanks next to a ";" add none. Inside quotes both are plain text, a doubled quote stands for
  // one, and a quote left open runs to the end of the line. ";a" keeps its empty first field,
  // whereas a blank line has no field at all.
  const TCase cases[] = {
      {"a;b;c", {"a", "b", "c"}},
      {" a ; b ", {"a", "b"}},
      {"a;;c", {"a", "", "c"}},
      {";a", {"", "a"}},
      {"a; ", {"a", ""}},
      {"two words;x", {"two", "words", "x"}},
      {"\"x;y \"\"z\"\"\";w", {"x;y \"z\"", "w"}},
      {"\"open;rest", {"open;rest"}},
      {"   ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadFields(c.line), c.fields) << c.line;
}

// ---------------------------------------------------------------- groups

TEST_F(ContextGroupsTest, GroupListFormsAndSaves) {
  // Zeta is inserted first and has the lower number, so neither insertion order nor numeric order
  // would put Alpha on top.
  AddGroup("7", "Zeta");
  const std::string alpha = AddGroup("12", std::string("Alpha ") + webtest::kHostile);
  TAnswer list = Get("");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_LT(list.body.find("Alpha"), list.body.find("Zeta")) << "ordered by name";
  EXPECT_NE(list.body.find("href=\"/admin/tools/contextgroups/groupitem?groupid=12\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("href=\"/admin/tools/contextgroups/groupmap?groupid=7\""), std::string::npos);
  // The edit link carries the row's ID, while the item and mapping links above carry the group
  // number.
  EXPECT_NE(list.body.find("/admin/tools/contextgroups/editgroup?id=" + alpha), std::string::npos);
  EXPECT_EQ(list.body.find("<img src=x"), std::string::npos) << list.body;

  TAnswer edit = Get("editgroup?id=" + alpha);
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_NE(edit.body.find("Edit Context Group &quot;Alpha &lt;img"), std::string::npos) << edit.body;
  EXPECT_EQ(edit.body.find("<img src=x"), std::string::npos);

  // Both fields are wrong at once: the answer must name both, the messages following each other
  // without a separator, and the unchanged count shows that nothing was stored.
  TAnswer bad = Post("insertgroup", {{"groupid", "x1"}, {"groupname", ""}});
  EXPECT_NE(bad.body.find("Unable to process field &quot;Group ID&quot;.Required field &quot;Group name&quot; is missing."),
            std::string::npos)
      << bad.body;
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUP"), 2);

  // Without an "id" the form inserts a new row, and "042" must arrive in the table as "42". The
  // rename below sends an "id" and changes that row instead.
  TAnswer saved = Post("insertgroup", {{"groupid", "042"}, {"groupname", "Answer"}});
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/admin/tools/contextgroups/");
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUP where GROUPID = '42' and GROUPNAME = 'Answer'"), 1);

  TAnswer renamed = Post("insertgroup", {{"id", alpha}, {"groupid", "12"}, {"groupname", "Beta"}});
  EXPECT_EQ(renamed.status, 303) << renamed.body;
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUP where ID = :0 and GROUPNAME = 'Beta'", {alpha}), 1);
  EXPECT_NE(Get("editgroup?id=nosuchrow").status, 200) << "an unknown id fails";
}

// A group with items or mappings stays, from the question and from a direct link;
// an empty one goes after "Yes" and the cache is emptied.
TEST_F(ContextGroupsTest, GroupWithRowsIsNeverDeleted) {
  const std::string used = AddGroup("5", "Used");
  dbtest::InsertRow(*db, "CONTEXTGROUPITEM", {{"GROUPID", "5"}, {"CODEVALUE", "A"}, {"CODEMEANING", "a"}});
  dbtest::InsertRow(*db, "CONTEXTGROUPITEM", {{"GROUPID", "5"}, {"CODEVALUE", "B"}, {"CODEMEANING", "b"}});
  dbtest::InsertRow(*db, "CONTEXTGROUPMAP", {{"GROUPID", "5"}, {"TAG", "0040100A"}});
  // Reads the list once before anything is deleted, so that the cache has had the chance to keep
  // its two codes.
  ASSERT_EQ(Codes(0x0040100A).size(), 2u);

  // No groupid is sent, so the counts in the message have to be found from the row's ID alone.
  TAnswer refused = Get("delgroup?id=" + used);
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_NE(refused.body.find("Unable to delete context group. The context group has 2 context group items and 1 "
                              "context group maps."),
            std::string::npos)
      << refused.body;
  // A refused delete redirects with 303 just like a successful one, so only the row count shows
  // which of the two happened.
  TAnswer direct = Get("realdelgroup?id=" + used + "&groupid=5");
  EXPECT_EQ(direct.status, 303);
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUP where ID = :0", {used}), 1) << "direct link refused too";

  const std::string empty = AddGroup("6", std::string("Empty ") + webtest::kHostile);
  TAnswer question = Get("delgroup?id=" + empty + "&groupid=6");
  ASSERT_EQ(question.status, 200) << question.body;
  // The bold tag is the page's own markup and stays, while the group name after it must come out
  // escaped.
  EXPECT_NE(question.body.find("Should context group (<b>Group Name: Empty &lt;img"), std::string::npos) << question.body;
  EXPECT_NE(question.body.find("/admin/tools/contextgroups/realdelgroup?id=" + empty + "&amp;groupid=6"),
            std::string::npos)
      << question.body;
  EXPECT_EQ(question.body.find("<img src=x"), std::string::npos);
  // This third item goes straight into the database, so the page does not notice it. A list still
  // cached from the first read would keep showing two codes; the three expected below need a fresh
  // read after the delete.
  dbtest::InsertRow(*db, "CONTEXTGROUPITEM", {{"GROUPID", "5"}, {"CODEVALUE", "C"}, {"CODEMEANING", "c"}});
  EXPECT_EQ(Get("realdelgroup?id=" + empty + "&groupid=6").status, 303);
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUP where ID = :0", {empty}), 0);
  EXPECT_EQ(Codes(0x0040100A).size(), 3u) << "the delete emptied the cache";
}

// ---------------------------------------------------------------- items and mappings

TEST_F(ContextGroupsTest, ItemFormChecksStoresAndDeletes) {
  AddGroup("9", "Nine");
  EXPECT_EQ(Get("groupitem").body.find("Nine"), std::string::npos) << "no groupid: nothing";
  TAnswer empty = Get("groupitem?groupid=9");
  EXPECT_NE(empty.body.find("Context Group &quot;Nine&quot;"), std::string::npos) << empty.body;

  // The required fields are left out of the request altogether rather than sent empty, and each of
  // the three must be reported in the one answer.
  TAnswer missing = webtest::Curl("-H " + testkit::ShellQuote("Cookie: vexoserverid=" + admin) +
                                  " --data 'groupid=9&groupname=Nine' " +
                                  testkit::ShellQuote(base + "admin/tools/contextgroups/insert"));
  EXPECT_NE(missing.body.find("Required field &quot;Coding Scheme Designator&quot; is missing.Required field &quot;"
                              "Code Value&quot; is missing.Required field &quot;Code Meaning&quot; is missing."),
            std::string::npos)
      << missing.body;

  // The number is sent as "09", and the redirect must lead to group 9, so the normalised form is
  // used for the link as well as for the row.
  TAnswer saved = Post("insert", {{"groupid", "09"}, {"groupname", "Nine"}, {"codingschemedesignator", "DCM"},
                                  {"codevalue", "X1"}, {"codemeaning", "Meaning <one>"}});
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/admin/tools/contextgroups/groupitem?groupid=9");
  TAnswer list = Get("groupitem?groupid=9");
  EXPECT_NE(list.body.find("Meaning &lt;one&gt;"), std::string::npos) << list.body;
  // The page created the row, so its ID has to be fetched from the table; it is the only item
  // there, which makes the first row the right one.
  const std::string id = db->SelectDatasets("select ID from CONTEXTGROUPITEM", {}, 1)->GetItem(0).GetItem(0).GetAsString();
  TAnswer question = Get("del?groupid=9&id=" + id);
  EXPECT_NE(question.body.find("Code Meaning: Meaning &lt;one&gt;."), std::string::npos) << question.body;
  EXPECT_EQ(Get("realdel?groupid=9&id=" + id).status, 303);
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUPITEM"), 0);
}

TEST_F(ContextGroupsTest, MappingFormNormalisesAndChecksTags) {
  AddGroup("3", "Three");
  struct TCase {
    // The form has two ways to give a tag: typed text in tag_direct and a list choice in
    // tag_select, where "-1" means that nothing is chosen.
    const char* direct;
    const char* select;
    const char* message;
  };
  // Each case breaks one rule only: "0040100" is valid hexadecimal but has seven digits, and
  // "0040100G" has eight characters but ends in a letter that is no hexadecimal digit.
  const TCase bad[] = {
      {"", "-1", "No tag selected."},
      {"0040100", "-1", "Tag must be 8 chars long."},
      {"0040100G", "-1", "Unable to convert tag &quot;0040100G&quot;. Tag must be written as hexadecimal number"},
  };
  for (const auto& c : bad) {
    TAnswer a = Post("insertgroupmap", {{"groupid", "3"}, {"groupname", "Three"}, {"tag_direct", c.direct},
                                        {"tag_select", c.select}});
    EXPECT_NE(a.body.find(c.message), std::string::npos) << c.direct << "\n" << a.body;
  }
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUPMAP"), 0);
  // Curl runs no script, so this only establishes that the form refers to the library and to the
  // handler.
  TAnswer form = Get("addgroupmap?groupid=3&groupname=Three");
  EXPECT_NE(form.body.find("file?name=web/prototype.js"), std::string::npos);
  EXPECT_NE(form.body.find("TagListChanged"), std::string::npos);

  // The tag is typed in lower case and no name is sent; the stored row must have the upper-case
  // tag and the tag's dictionary name.
  TAnswer saved = Post("insertgroupmap", {{"groupid", "3"}, {"groupname", "Three"}, {"tag_direct", "0040100a"},
                                          {"tag_select", "-1"}});
  EXPECT_EQ(saved.status, 303) << saved.body;
  TAnswer list = Get("groupmap?groupid=3");
  EXPECT_NE(list.body.find("0040100A"), std::string::npos) << list.body;
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUPMAP where TAG = '0040100A' and GROUPID = '3' and "
                  "TAGNAME = 'Reason for Requested Procedure Code Sequence'"),
            1);
  EXPECT_EQ(list.body.find("0040100a"), std::string::npos);
}

// ---------------------------------------------------------------- uploads

TEST_F(ContextGroupsTest, ItemUploadCreatesGroupOnceAndReportsRepeats) {
  // The first two fields are the group's name and number. "077" and "77" are one group, so line
  // one creates it and the others join it; "Other name" on line two does not rename it. The quotes
  // keep "Pain; acute" in one field, which gives the line its eight.
  const std::string file =
      "Reasons;077;DCM;;R1;\"Pain; acute\";;\n"
      "\"Other name\";77;DCM;;R2;Fever;;\n"
      "Reasons;77;DCM;;R3;Cough;;\n";
  TAnswer first = Upload("update", file);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find("Added 3 of 3 datasets to database."), std::string::npos) << first.body;
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUP where GROUPID = '77' and GROUPNAME = 'Reasons'"), 1);
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUP"), 1);
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUPITEM where CODEMEANING = 'Pain; acute'"), 1);

  TAnswer again = Upload("update", file);
  EXPECT_NE(again.body.find("Added 0 of 3 datasets to database."), std::string::npos) << again.body;
  size_t exists = 0;
  // Counts the matches: moving one character past each hit lets the next search find the following
  // one.
  for (size_t pos = 0; (pos = again.body.find("Dataset already exists: (GroupID: 77", pos)) != std::string::npos; ++pos)
    ++exists;
  EXPECT_EQ(exists, 3u);

  // The blank in "two words" splits it in two, so a line that looks like eight fields has nine.
  TAnswer wide = Upload("update", "<b>;1;two words;x;y;z;w;u\n");
  EXPECT_NE(wide.body.find("Wrong number of fields (9 instead of 8). First line of received data: &lt;b&gt;;1;"),
            std::string::npos)
      << wide.body;
  EXPECT_NE(wide.body.find("First field: &lt;b&gt;; Last field: u."), std::string::npos) << wide.body;
  EXPECT_EQ(wide.body.find("<b>;1"), std::string::npos);

  EXPECT_NE(Upload("update", "").body.find("No data found."), std::string::npos);
}

// A refused line is named with its number and reason; the good lines before and
// after it are stored and the summary counts them. An empty line is no record.
TEST_F(ContextGroupsTest, UploadNamesEachRefusedLineAndStoresTheOthers) {
  struct Case {
    const char* function;
    std::string file;
    std::vector<std::string> messages;
    const char* summary;
    const char* stored;  // counts the good rows of the file
    int64_t rows;
  } cases[] = {
      {"update", "G;900011;DCM;;A1;One;;\nG;900011;DCM;;A2\nG;900011;DCM;;A3;Three;;\n",
       {"Line 2: wrong number of fields (5 instead of 8)."}, "Added 2 of 3 datasets to database.",
       "select count(*) from CONTEXTGROUPITEM where GROUPID = 900011 and CODEVALUE in ('A1', 'A3')", 2},
      {"update", "G;900012;DCM;;B1;One;;\nG;12x;DCM;;B2;Two;;\nG;900012;DCM;;;Empty;;\nG;900012;DCM;;B4;Four;;\n",
       {"Line 2: the group number &quot;12x&quot; is not an integer.", "Missing required fields in line 3."},
       "Added 2 of 4 datasets to database.",
       "select count(*) from CONTEXTGROUPITEM where GROUPID = 900012 and CODEVALUE in ('B1', 'B4')", 2},
      {"update", "G;900013;DCM;;C1;c;;\n\nG;900013;DCM;;C2;c;;;extra\nG;900013;DCM;;C3;c;;\n",
       {"Line 3: wrong number of fields (9 instead of 8)."}, "Added 2 of 3 datasets to database.",
       "select count(*) from CONTEXTGROUPITEM where GROUPID = 900013 and CODEVALUE in ('C1', 'C3')", 2},
      {"updatetagmap", "900011;0040100A\nx9;00081030\n900011\n900011;zz\n;00100010\n900011;00100020\n",
       {"Line 2: the group number &quot;x9&quot; is not an integer.",
        "Line 3: wrong number of fields (1 instead of 2).", "Line 4: unable to convert tag &quot;zz&quot;",
        "Missing required fields in line 5."},
       "Added 2 of 6 datasets to database.",
       "select count(*) from CONTEXTGROUPMAP where GROUPID = 900011 and TAG in ('0040100A', '00100020')", 2},
  };
  // The cases share one database, so each counts its rows by its own group number or in its own
  // table; 900011 occurs in both the item and the mapping table.
  for (const auto& c : cases) {
    TAnswer answer = Upload(c.function, c.file);
    ASSERT_EQ(answer.status, 200) << c.file;
    for (const auto& message : c.messages) EXPECT_NE(answer.body.find(message), std::string::npos) << c.file << answer.body;
    EXPECT_NE(answer.body.find(c.summary), std::string::npos) << c.file << answer.body;
    EXPECT_EQ(Count(c.stored), c.rows) << c.file;
  }
  // Three item files with two good lines each make six. This count has no filter, so a refused
  // line stored under any group or code would show.
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUPITEM"), 6) << "no refused line stored anything";
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUPMAP"), 2);
}

// The tag map upload stores tags as the readers look them up, so the code list of
// the tag is there at once; a later item added through the form shows too.
TEST_F(ContextGroupsTest, TagMapUploadFeedsTheCodeListsAtOnce) {
  ASSERT_NE(Upload("update", "Reasons;77;DCM;;R1;Pain;;\nReasons;77;DCM;;R2;Fever;;\n").body.find("Added 2 of 2"),
            std::string::npos);
  // This read comes before the mapping exists. Were its empty result kept in the cache, the read
  // after the upload would still find nothing.
  EXPECT_TRUE(Codes(0x0040100A).empty()) << "no mapping yet";
  // Line one is stored as "0040100A", line two is no tag, and line three is the same mapping as
  // line one once the case is levelled, so one of three is added.
  TAnswer mapped = Upload("updatetagmap", "77;0040100a\n77;zz\n77;0040100A\n");
  EXPECT_NE(mapped.body.find("Added 1 of 3 datasets to database."), std::string::npos) << mapped.body;
  EXPECT_NE(mapped.body.find("Line 2: unable to convert tag &quot;zz&quot;"), std::string::npos) << mapped.body;
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUPMAP where TAG = '0040100A' and TAGNAME <> ''"), 1);
  // "Fever" sorts before "Pain", so R2 comes first although R1 was uploaded first.
  EXPECT_EQ(Codes(0x0040100A), (std::vector<std::string>{"R2", "R1"})) << "ordered by meaning";
  EXPECT_NE(Upload("updatetagmap", "77;00991000\n").body.find("Added 1 of 1"), std::string::npos);
  EXPECT_EQ(Count("select count(*) from CONTEXTGROUPMAP where TAG = '00991000' and coalesce(TAGNAME, '') = ''"), 1)
      << "a tag the dictionary does not know has no name";

  EXPECT_EQ(Post("insert", {{"groupid", "77"}, {"groupname", "Reasons"}, {"codingschemedesignator", "DCM"},
                            {"codevalue", "R3"}, {"codemeaning", "Cough"}})
                .status,
            303);
  EXPECT_EQ(Codes(0x0040100A).size(), 3u) << "the save emptied the cache";
}

}  // namespace
