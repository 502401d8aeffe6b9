// The administration's writes of several rows are whole: a real web instance over a
// fresh database whose engine refuses the rows a case marks (triggers added before the
// site opens), each write posted with curl twice: with its last row refused it leaves
// every table as it was and answers a failure; unrefused it writes every row.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "base/Crypto.h"
#include "db/DBInterface.h"
#include "dicom/DicomTags.h"
#include "dicom/QueryKeySets.h"
#include "notify/WorklistBrokerWriter.h"
#include "testkit/TestKit.h"
#include "testkit/db/DicomQueryTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/WholeWriteTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminGroups.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminUsers.h"
#include "web/admin/AdminWorklist.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

using TForm = std::vector<std::pair<std::string, std::string>>;

// The tables the administration writes; the access log and the sessions, which every
// request writes, are left out.
const std::vector<std::string> kAdminTables = {
    "USERS",        "USERNOTIFY",    "USERSETTINGS", "USERGROUPS",   "RELUSERSGROUPS", "ROLES",
    "RELROLESRIGHTS", "RELROLESPACSACCESSRULES", "PACSACCESSRULES", "WORKLISTRULE", "WORKLISTINPUTDATA",
    "IMAGSERVREQU", "REQUESPROCED",  "SCHEPROCSTEP", "VISIT",        "PATIENTS",       "SYS_REP_DELETE"};

// Runs the site in the test's own process, so a case can make rows straight through db, send the
// write over HTTP as the logged-in administrator and then read the tables back through db. Get,
// Post and Upload send the cookie held in admin, so they work only once SetUp has logged in.
class AdminWholeWritesTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    // Rows marked REFUSED...: each is the last (or a late) row of one write below;
    // the marks differ where a row must be made before its write is refused.
    const struct {
      // The texts that make up one trigger. The condition reads new. for rows being written and
      // old. for rows being deleted, so it has to suit the listed actions.
      const char *table, *actions, *condition;
    } refusals[] = {
        {"usersettings", "insert or update", "new.setting = 'REFUSED-WRITE'"},
        {"usersettings", "delete", "old.setting = 'REFUSED-DELETE'"},
        {"users", "delete", "old.realname = 'REFUSED'"},
        {"relusersgroups", "insert", "exists (select 1 from users where id = new.userid and realname = 'REFUSED')"},
        {"usergroups", "delete", "old.description = 'REFUSED'"},
        {"relrolespacsaccessrules", "insert",
         "exists (select 1 from pacsaccessrules where id = new.pacsaccessruleid and name = 'REFUSED')"},
        {"roles", "delete", "old.name = 'REFUSED'"},
        {"imagservrequ", "delete", "old.dcm402016 = 'REFUSED'"},
        {"worklistinputdata", "insert", "new.dcm100010 starting with 'REFUSED'"},
        {"worklistrule", "insert", "new.name = 'REFUSED'"}};
    std::vector<std::string> triggers;
    // The name is built before push_back adds the entry, so the size is the entry's own index and
    // the ten triggers become t_test_0 to t_test_9, with no name used twice even where a table
    // such as usersettings has two.
    for (const auto& r : refusals)
      triggers.push_back(
          dbtest::RefusingTrigger("t_test_" + std::to_string(triggers.size()), r.table, r.actions, r.condition));
    ASSERT_EQ(dbtest::AddRefusingTriggers(fresh, triggers), "");
    OpenSite();
    // The loop in the test calls is_empty on this directory after each refused write, and that
    // call throws if the directory does not exist.
    std::filesystem::create_directories(data / "updates/etc");
    RegisterAdminFamily();
    RegisterAdminUsersPage();
    RegisterGroupAdminPages();
    RegisterWorklistAdminPage();
    // The handler only counts, so the test can tell that a restore asked for a restart, and that
    // no refused write did.
    server.SetOnRestartRequest([this](void*, int) { restarts++; });
    StartSite();
    ASSERT_FALSE(base.empty());
    // The inner parentheses hold a comma expression: the account is inserted first, its result is
    // dropped, and "boss" is what LoginCookie receives. The account therefore exists before the
    // login is tried.
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
  }
  // The server stops first so that no request is being answered while the pages are taken out of
  // their registries. Those registries and the access log are reached through global functions and
  // outlive the fixture, so whatever SetUp registers has to be removed here by name, and the log
  // must let go of this test's database.
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    for (const char* page : {"users", "groups", "roles", "pacsaccess", "worklist"}) AdminPages().Unregister(page);
    AccessLog().SetDatabase(nullptr);
  }

  TAnswer Get(const std::string& path) { return webtest::GetWithCookie(base, path, admin); }
  // Sends each pair as its own --data-urlencode argument, which also makes curl use POST. With
  // name=value curl encodes only the part after the first equals sign, so field names go out as
  // written. The path is appended to base unchanged, which is why callers give it without a
  // leading slash.
  TAnswer Post(const std::string& path, const TForm& form) {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + admin);
    for (const auto& [name, value] : form) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + ShellQuote(base + path));
  }
  // Sends the content as the multipart file field updatefile, under the name backup.bak instead of
  // the temporary file's own. Curl reads the file while it runs, so tmp must live until the call
  // has returned.
  TAnswer Upload(const std::string& path, const std::string& content) {
    TTempDir tmp;
    WriteFile(tmp / "f", content);
    return webtest::Curl("-H " + ShellQuote("Cookie: vexoserverid=" + admin) + " -F " +
                         ShellQuote("updatefile=@" + (tmp / "f") + ";filename=backup.bak") + " " +
                         ShellQuote(base + path));
  }
  // The test compares two of these snapshots as plain text. A change in a table that is not listed
  // in kAdminTables goes unnoticed, so a case that writes a further table needs it added there.
  std::string Rows() { return dbtest::RowsSnapshot(*db, dbtest::IdAndHashQueries(kAdminTables)); }
  // Reads the first column of the first row, so the statement must yield a row, as a count(*)
  // without grouping does. The values in params fill :0, :1 and so on in order.
  int64_t Count(const std::string& sql, const std::vector<std::string>& params = {}) {
    return db->SelectDatasets(sql, params, 1)->GetItem(0).GetItem(0).GetAsInteger();
  }
  // Returns the id of the new USERS row. The real name carries the mark: REFUSED there makes the
  // engine refuse both the deletion of this user and its entry into a group. Cases pass a
  // different ae for each of their two runs, because the node of the refused run is still in the
  // table when the second run starts.
  std::string Node(const std::string& ae, const std::string& realName) {
    TUserAccount a;
    a.RealName = realName;
    a.LoginName = "node-" + ae;
    return dbtest::InsertNode(*db, ae, "", "104", a);
  }
  std::string Right(const std::string& name) {
    return db->GetDatasetByField("RIGHTS", "NAME", name)->GetItem(0).GetAsString();
  }
  // An incoming order with the worklist entry made from it (request, procedure, step, visit).
  std::string InputWithOrder(const std::string& placer) {
    TModalityWorklistBrokerDataset ds;
    dbtest::SetText(ds, tagSpecificCharacterSet, "ISO_IR 192");
    dbtest::SetText(ds, tagPatientName, "Order^Patient");
    dbtest::SetText(ds, tagPatientID, "PID-" + placer);
    // This is element (0040,2016), which the trigger on imagservrequ tests as dcm402016. A placer
    // of REFUSED thus gives an order that can be made but whose request cannot be deleted.
    dbtest::SetText(ds, tagPlacerOrderNumberImagingServiceRequest, placer);
    dbtest::SetText(ds, tagAccessionNumber, "ACC-" + placer);
    dbtest::SetText(ds, tagAdmissionID, "ADM-" + placer);
    // The step is an item inside ds, held by reference, so it has to be filled before ds is stored
    // and handed to the writer below.
    TDicomDataset& step = dbtest::ItemOf(ds, tagScheduledProcedureStepSequence);
    dbtest::SetText(step, tagScheduledStationAETitle, "CT1");
    dbtest::SetText(step, tagModality, "CT");
    ds.RemoveEmptyElements();
    // The input row comes before the order because AddOrder takes its id; OrderRows later finds
    // the request by that id in INPUTDATAID.
    const std::string input = dbtest::InsertRow(*db, "WORKLISTINPUTDATA",
                                                {{"DICOMHL7ID", placer}, {"DATATYPE", "dicom"}, {"MESSAGETYPE", "add"},
                                                 {"STATUS", "n"}, {"DCM100010", "Order^Patient"},
                                                 {"DICOMDATASET", dbtest::StoredForm(ds)}});
    TWorklistDBWriter writer;
    writer.SetDBInterface(db.get());
    // EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_EQ(writer.AddOrder(ds, "CT1", "CT", input, ""), cwsSuccess);
    return input;
  }
  // Counts complete chains of request, procedure and step: one order with one of each gives 1. The
  // joins are inner joins, so the count falls to 0 as soon as one link is missing. The visit is
  // not part of the chain and is checked on its own.
  int64_t OrderRows(const std::string& input) {
    return Count("select count(*) from IMAGSERVREQU r join REQUESPROCED p on (p.DCM080050 = r.DCM080050) join "
                 "SCHEPROCSTEP s on (s.DCM401001 = p.DCM401001) where r.INPUTDATAID = :0",
                 {input});
  }
  // The form of a new node, as its id is empty; for an edit the caller overwrites form[0], so the
  // id pair must stay first. The passcode ends up in a USERSETTINGS row, which is how
  // REFUSED-WRITE reaches the trigger on that table.
  static TForm ModalityForm(const std::string& ae, const std::string& passcode) {
    return {{"id", ""},           {"usertype", "DICOMModality"}, {"aetitle", ae},          {"ipaddress", "127.0.0.1"},
            {"ipport", "104"},    {"dicomauthtype", "0"},        {"modality", "CT"},        {"realname", "STATION"},
            {"status", "1"},      {"loginname", "node-" + ae},   {"passwd", "Node-pass-1"}, {"vpasswd", "Node-pass-1"},
            {"issuerofpatid", "HOSP"}, {"mwlreplacedate", "t"},  {"outpasscode", passcode}};
  }

  std::string admin;
  // Atomic so that the restart handler may run on another thread than the one that reads the
  // count.
  std::atomic<int> restarts{0};
};

// One write of the administration, asked for with its last row refused or not.
struct TWholeWrite {
  const char* label;
  // Makes the rows the write needs, then sends it.
  std::function<void(bool refused)> prepare;
  // Some writes carry the mark in their form and need the flag; the others ignore it, because
  // prepare has already put the mark into a row they touch.
  std::function<TAnswer(bool refused)> send;
  // The answer of the refused write: its status and a text it shows or redirects with.
  int failedStatus;
  // Looked for in the Location header and the body joined together, so a text expected in a
  // redirect must be given in its percent-encoded form.
  const char* failedText;
  // For the restore this equals failedStatus, 303, so there only the text and the tables tell
  // failure from success.
  int writtenStatus;
  // After the unrefused write: every row of it is there.
  std::function<void()> whole;
};

TEST_F(AdminWholeWritesTest, EachWriteIsWholeOrLeavesNothing) {
  // The lambdas below capture these by reference and share them across all cases. Each prepare
  // must set the ones its send and whole read, or they would work on rows of an earlier case.
  std::string id, other, group, role, backup;  // what a case made, for its write and its check
  const TWholeWrite writes[] = {
      {"new DICOM node with options and passcode",
       [&](bool refused) { id = refused ? "REFUSEDAE" : "WHOLEAE"; },
       [&](bool refused) { return Post("admin/users/insert", ModalityForm(id, refused ? "REFUSED-WRITE" : "code-1")); },
       200, "Unable to insert data in database.", 303,
       [&] {
         auto node = db->GetDatasetByField("USERS", "aetitle", id);
         ASSERT_NE(node, nullptr);
         EXPECT_EQ(db->GetOutboundPasscode(node->GetItem(0).GetAsString()), "code-1");
         EXPECT_EQ(Count("select count(*) from USERSETTINGS where USERID = :0 and MODULE = 'extuser'",
                         {node->GetItem(0).GetAsString()}),
                   3);
       }},
      {"edit of a DICOM node",
       [&](bool refused) {
         id = Node(refused ? "EDITREF" : "EDITOK", "before");
         // An option that is already stored, so the edit has to replace OLD by the form's HOSP and
         // not merely add a first value.
         EXPECT_TRUE(db->AddUserSetting(id, "extuser", "issuerofpatid", "OLD"));
       },
       [&](bool refused) {
         TForm form = ModalityForm(refused ? "EDITREF" : "EDITOK", refused ? "REFUSED-WRITE" : "code-2");
         form[0].second = id;
         return Post("admin/users/insert", form);
       },
       200, "Unable to update data in database.", 303,
       [&] {
         EXPECT_EQ(RowFieldText(*db->GetDatasetByID("USERS", id), "realname"), "STATION");
         EXPECT_EQ(db->GetOutboundPasscode(id), "code-2");
         EXPECT_EQ(Count("select count(*) from USERSETTINGS where USERID = :0 and SETTING = 'HOSP'", {id}), 1);
       }},
      {"delete of a user with subscriptions and settings",
       [&](bool refused) {
         // The user row carries the mark, not the rows that hang on it. If the subscription or the
         // setting is deleted before the user is refused, the snapshot shows whether it came back.
         id = Node(refused ? "DELREF" : "DELOK", refused ? "REFUSED" : "gone");
         dbtest::InsertRow(*db, "USERNOTIFY", {{"USERID", id}, {"IHEID", "X"}});
         EXPECT_TRUE(db->AddUserSetting(id, "web", "lang", "de"));
       },
       [&](bool) { return Get("admin/users/realdel?id=" + id); },
       500, "Unable to delete the user", 303,
       [&] {
         EXPECT_EQ(db->GetDatasetByID("USERS", id), nullptr);
         // Counts cannot be negative, so a sum of 0 means that both tables are free of this user.
         EXPECT_EQ(Count("select count(*) from USERNOTIFY where USERID = :0", {id}) +
                       Count("select count(*) from USERSETTINGS where USERID = :0", {id}),
                   0);
       }},
      {"clearing a user's settings",
       [&](bool refused) {
         id = Node(refused ? "CLRREF" : "CLROK", "settings");
         for (const char* name : {"a", "b"}) EXPECT_TRUE(db->AddUserSetting(id, "web", name, "1"));
         // The mark has to differ from REFUSED-WRITE, which the insert trigger would refuse right
         // here, before there is anything to clear. The settings a and b are unmarked and must
         // still be there after the refusal.
         EXPECT_TRUE(db->AddUserSetting(id, "web", "z", refused ? "REFUSED-DELETE" : "1"));
       },
       [&](bool) { return Get("admin/users/realdelusersettings?id=" + id); },
       500, "Unable to delete the settings", 303,
       [&] { EXPECT_EQ(Count("select count(*) from USERSETTINGS where USERID = :0", {id}), 0); }},
      {"new group with members",
       [&](bool refused) {
         id = Node(refused ? "GRP1R" : "GRP1", "member");
         // The node itself can be inserted, since the trigger on users acts on deletes only. What
         // is refused is its membership, by which time the group and the first member may already
         // have been written.
         other = Node(refused ? "GRP2R" : "GRP2", refused ? "REFUSED" : "member");
       },
       [&](bool refused) {
         return Post("admin/groups/insert",
                     {{"name", refused ? "refused group" : "whole group"}, {"readers." + id, "t"}, {"readers." + other, "t"}});
       },
       200, "Unable to insert data in database.", 303,
       [&] {
         auto row = db->GetDatasetByField("USERGROUPS", "name", "whole group");
         ASSERT_NE(row, nullptr);
         EXPECT_EQ(Count("select count(*) from RELUSERSGROUPS where GROUPID = :0", {row->GetItem(0).GetAsString()}), 2);
       }},
      {"edit of a group's name and members",
       [&](bool refused) {
         id = Node(refused ? "GRP3R" : "GRP3", "member");
         other = Node(refused ? "GRP4R" : "GRP4", refused ? "REFUSED" : "member");
         group = dbtest::InsertRow(*db, "USERGROUPS", {{"name", "old name"}});
         // The group starts with id as its member while the form names only other, so the edit
         // must both remove a membership and add one.
         dbtest::InsertRow(*db, "RELUSERSGROUPS", {{"groupid", group}, {"userid", id}});
       },
       [&](bool) { return Post("admin/groups/insert", {{"id", group}, {"name", "new name"}, {"readers." + other, "t"}}); },
       200, "Unable to update data in database.", 303,
       [&] {
         EXPECT_EQ(RowFieldText(*db->GetDatasetByID("USERGROUPS", group), "name"), "new name");
         EXPECT_EQ(Count("select count(*) from RELUSERSGROUPS where GROUPID = :0 and USERID = :1", {group, other}), 1);
         // Together with the check above this proves the exchange: other is a member, and the
         // total of 1 leaves no room for the former member.
         EXPECT_EQ(Count("select count(*) from RELUSERSGROUPS where GROUPID = :0", {group}), 1);
       }},
      {"delete of a group with its members",
       [&](bool refused) {
         group = dbtest::InsertRow(*db, "USERGROUPS", {{"name", "doomed"}, {"description", refused ? "REFUSED" : "x"}});
         dbtest::InsertRow(*db, "RELUSERSGROUPS", {{"groupid", group}, {"userid", Node(refused ? "GRP5R" : "GRP5", "m")}});
       },
       [&](bool) { return Get("admin/groups/realdel?id=" + group); },
       500, "Unable to delete the user group", 303,
       [&] {
         EXPECT_EQ(db->GetDatasetByID("USERGROUPS", group), nullptr);
         EXPECT_EQ(Count("select count(*) from RELUSERSGROUPS where GROUPID = :0", {group}), 0);
       }},
      {"new role with a right and a rule",
       [&](bool refused) {
         // The mark is the rule's name, which the trigger looks up when a role is linked to the
         // rule. The rule of the refused run stays in the table, and the next case uses it.
         dbtest::InsertRow(*db, "PACSACCESSRULES", {{"name", refused ? "REFUSED" : "rule-new"}, {"rule", "1=1"}});
       },
       [&](bool refused) {
         return Post("admin/roles/insert", {{"name", refused ? "refused role" : "whole role"},
                                            {"web_access", "t"},
                                            {std::string("par.") + (refused ? "REFUSED" : "rule-new"), "t"}});
       },
       200, "Unable to insert data in database.", 303,
       [&] {
         auto row = db->GetDatasetByField("ROLES", "name", "whole role");
         ASSERT_NE(row, nullptr);
         role = row->GetItem(0).GetAsString();
         EXPECT_EQ(Count("select count(*) from RELROLESRIGHTS where ROLEID = :0", {role}) +
                       Count("select count(*) from RELROLESPACSACCESSRULES where ROLEID = :0", {role}),
                   2);
       }},
      {"edit of a role's name, rights and rules",
       [&](bool refused) {
         // The rule named REFUSED is still there from the case before, so only the unrefused run
         // needs to make one. This ties the two cases to their order.
         if (!refused) dbtest::InsertRow(*db, "PACSACCESSRULES", {{"name", "rule-edit"}, {"rule", "1=1"}});
         // The role starts with web_access and the form gives admin_isadmin instead, so a whole
         // edit leaves exactly one right, the new one.
         role = dbtest::InsertRole(*db, "role before", {"web_access"});
       },
       [&](bool refused) {
         return Post("admin/roles/insert", {{"id", role},
                                            {"name", "role after"},
                                            {"admin_isadmin", "t"},
                                            {std::string("par.") + (refused ? "REFUSED" : "rule-edit"), "t"}});
       },
       200, "Unable to update data in database.", 303,
       [&] {
         EXPECT_EQ(RowFieldText(*db->GetDatasetByID("ROLES", role), "name"), "role after");
         EXPECT_EQ(Count("select count(*) from RELROLESRIGHTS where ROLEID = :0 and RIGHTID = :1",
                         {role, Right("admin_isadmin")}),
                   1);
         EXPECT_EQ(Count("select count(*) from RELROLESRIGHTS where ROLEID = :0", {role}), 1);
         EXPECT_EQ(Count("select count(*) from RELROLESPACSACCESSRULES where ROLEID = :0", {role}), 1);
       }},
      {"delete of a role with its rights",
       [&](bool refused) {
         role = dbtest::InsertRole(*db, refused ? "REFUSED" : "unused role", {"web_access", "ris_readfrom"});
       },
       [&](bool) { return Get("admin/roles/realdel?id=" + role); },
       500, "Unable to delete the role", 303,
       [&] {
         EXPECT_EQ(db->GetDatasetByID("ROLES", role), nullptr);
         EXPECT_EQ(Count("select count(*) from RELROLESRIGHTS where ROLEID = :0", {role}), 0);
       }},
      {"delete of incoming worklist data with its entry",
       [&](bool refused) {
         id = InputWithOrder(refused ? "REFUSED" : "P-DEL");
         // Makes sure there is an entry to delete; otherwise the 0 expected after the write would
         // prove nothing.
         EXPECT_EQ(OrderRows(id), 1);
       },
       [&](bool) { return Get("admin/worklist/realdelinputdata?id=" + id); },
       500, "Unable to delete the incoming worklist data", 303,
       [&] {
         EXPECT_EQ(db->GetDatasetByID("WORKLISTINPUTDATA", id), nullptr);
         EXPECT_EQ(OrderRows(id), 0);
         // The visit's admission id is built from the placer, so P-DEL gives ADM-P-DEL.
         EXPECT_EQ(Count("select count(*) from VISIT where DCM380010 = 'ADM-P-DEL'"), 0);
       }},
      {"save of incoming worklist data replacing its entry",
       [&](bool refused) {
         id = InputWithOrder(refused ? "P-SAVE-R" : "P-SAVE");
       },
       [&](bool refused) {
         // The two name fields are stored joined as family^given: Saved and Sam become Saved^Sam,
         // and the refused run gives REFUSED^Sam. That is why the trigger tests how the name
         // starts and not the whole name.
         return Post("admin/worklist/insertworklistinput",
                     {{"id", id}, {"00100010.fn:1", refused ? "REFUSED" : "Saved"}, {"00100010.gn:1", "Sam"},
                      {"00402016", "P-SAVE"}, {"00080050", "ACC-P-SAVE"}});
       },
       500, "Unable to insert the incoming worklist data", 303,
       [&] {
         // The entry made from the former data must be gone, while the check below finds the newly
         // saved data by its patient name.
         EXPECT_EQ(OrderRows(id), 0);
         EXPECT_EQ(Count("select count(*) from WORKLISTINPUTDATA where DCM100010 = 'Saved^Sam'"), 1);
       }},
      // Last: its write restarts the server and drops the configuration that the
      // refused writes above must not have dropped.
      {"restore of a backup",
       [&](bool refused) {
         // The backup of now with one worklist rule more, and a group made after it.
         backup = Get("admin/downloadbackup").body;
         const std::string rules = "<WORKLISTRULE />";
         // An empty table appears in the backup as this bare element, so the search succeeds only
         // while no worklist rule exists. An earlier case that left a rule behind would break it.
         const size_t at = backup.find(rules);
         ASSERT_NE(at, std::string::npos) << "no worklist rule yet";
         // Attribute values in the backup are Base64 text, so the id and the name are encoded
         // before they are put in. The name REFUSED is what the trigger on worklistrule catches
         // during the restore.
         backup.replace(at, rules.size(),
                        "<WORKLISTRULE><Dataset id=\"" + Base64Encode(refused ? "RULE-REFUSED" : "RULE-WHOLE") +
                            "\" name=\"" + Base64Encode(refused ? "REFUSED" : "restored rule") + "\"/></WORKLISTRULE>");
         group = dbtest::InsertRow(*db, "USERGROUPS", {{"name", "made after the backup"}});
       },
       [&](bool) { return Upload("admin/uploadconfig", backup); },
       303, "Nothing%20was%20restored.", 303,
       [&] {
         EXPECT_NE(db->GetDatasetByID("WORKLISTRULE", "RULE-WHOLE"), nullptr);
         // Looked up by id, because the backup of this run already holds the group of the same
         // name that the refused run made.
         EXPECT_EQ(db->GetDatasetByID("USERGROUPS", group), nullptr);
         EXPECT_EQ(restarts.load(), 1);
         EXPECT_FALSE(std::filesystem::is_empty(data / "updates/etc"));
       }},
  };
  for (const TWholeWrite& w : writes) {
    SCOPED_TRACE(w.label);
    // The refused run comes first, since it expects no restart and an empty updates/etc, which no
    // longer holds once the restore has succeeded.
    for (const bool refused : {true, false}) {
      SCOPED_TRACE(refused ? "refused" : "written");
      w.prepare(refused);
      // Taken after prepare, so the rows made for the case belong to the state that a refused
      // write must leave untouched.
      const auto before = Rows();
      const TAnswer answer = w.send(refused);
      if (refused) {
        EXPECT_EQ(answer.status, w.failedStatus) << answer.body;
        EXPECT_NE((answer.Header("location") + answer.body).find(w.failedText), std::string::npos)
            << answer.Header("location") << answer.body;
        EXPECT_EQ(before, Rows()) << "left by the refused write";
        EXPECT_EQ(restarts.load(), 0);
        EXPECT_TRUE(std::filesystem::is_empty(data / "updates/etc"));
        continue;
      }
      EXPECT_EQ(answer.status, w.writtenStatus) << answer.body;
      // Shows that the write reaches the compared tables at all; without this, a request that
      // changes nothing could pass the refused run unnoticed.
      EXPECT_NE(before, Rows());
      w.whole();
    }
  }
}

}  // namespace
