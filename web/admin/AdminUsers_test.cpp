// The user administration through a real web instance over a fresh database: the
// administration family and its "users" page registered as the server program
// registers them, forms posted with curl, rows read back from the database.
#include "web/admin/AdminUsers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/NodeAccounts.h"
#include "db/Schema.h"
#include "dicomctl/DicomControl.h"
#include "dicomctl/MoveDestination.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "session/SessionCache.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomnet/StoreSCPPeer.h"
#include "testkit/net/TestCerts.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/LoopbackWebServer.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

using TUserForm = std::vector<std::pair<std::string, std::string>>;

// A page family of the test that draws the full page frame with the main menu.
class TAccountMenuProbe : public TDualMenuHtmlObject {
 public:
  using TDualMenuHtmlObject::TDualMenuHtmlObject;
  // The function name is ignored, so a request to "menuprobe" gives the same full page whatever
  // follows the family name. Tests use it to see which menu entries a session gets and whether the
  // session is still open.
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string&) override {
    ResultType = hrString;
    ContentType = "text/html";
    AddBodyMain("<p>menu probe</p>");
    ResultString = BuildPage();
    return heNone;
  }
};

// Drives the account pages over HTTP and checks their effect in the database, because a page can
// answer well and still write the wrong row. The site, its address and the database come from the
// base class. The fixture adds an administrator's session, a role for nodes and short helpers for
// posting forms and reading rows back.
class AdminUsersTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    // The families are registered between opening the site and starting it, so the server has them
    // when its first request arrives. The logins further down need both the database and the
    // running server, so they come last.
    RegisterAdminFamily();
    RegisterAdminUsersPage();
    RegisterAccountFamily();
    WebPageFamilies().Register("menuprobe", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
      return std::make_unique<TAccountMenuProbe>(root);
    });
    StartSite();
    // A failed start leaves no address to log in at. The fatal assertion leaves SetUp here, and
    // GoogleTest then skips the test body but still runs TearDown.
    ASSERT_FALSE(base.empty());
    admin = Login("boss", {"web_access", "admin_isadmin"});
    // A role without rights. The form for a new modality preselects it, which two tests check by
    // comparing the selected or saved role with this id.
    nodeRole = dbtest::InsertRole(*db, "DICOM modality nodes", {});
  }
  void TearDown() override {
    // The server stops before its pages are unregistered and before the access log loses its
    // database, so requests are no longer being served from what is taken away. The registries and
    // the log are not members of the fixture, so what SetUp put there has to be removed by name
    // for the next test.
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("users");
    WebPageFamilies().Unregister("account");
    WebPageFamilies().Unregister("menuprobe");
    AccessLog().SetDatabase(nullptr);
  }
  // Creates the account with the given rights, remembers its USERS id under the login name and
  // returns the session cookie of a real login. A test that needs the row of such an account reads
  // the id from the map instead of searching the table.
  std::string Login(const std::string& login, const std::vector<std::string>& rights) {
    ids[login] = dbtest::AddPersonAccount(*db, login, rights);
    return webtest::LoginCookie(base, login);
  }
  TAnswer Get(const std::string& cookie, const std::string& path) { return webtest::GetWithCookie(base, path, cookie); }
  TAnswer Post(const std::string& cookie, const std::string& path, const TUserForm& form) {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + cookie);
    // With --data-urlencode, curl encodes what follows the first "=" and sends the name as it
    // stands, so values may hold "&", quotes or markup. Pairs go out in the order of the form, and
    // a name listed twice is sent twice. ShellQuote keeps the same characters from the shell.
    for (const auto& [name, value] : form) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + ShellQuote(base + path));
  }
  std::string UserColumn(const std::string& id, const std::string& column) {
    auto row = db->GetDatasetByID("USERS", id);
    // The marker separates a missing row from an empty column, so a test can prove a deletion by
    // expecting "<no row>". A column without a value and a column name the row does not have both
    // read as an empty string.
    if (!row) return "<no row>";
    TRepDataItem* item = row->FieldByName(column);
    return item && item->HasValue ? Trim(item->GetAsString()) : "";
  }
  // Finds an account by the raw, unescaped AE title and gives an empty string when there is none.
  // Tests use it to get the id of a node they have just posted, since the redirect after an insert
  // does not carry it.
  std::string IDOfAE(const std::string& ae) {
    auto row = db->GetDatasetByField("USERS", "aetitle", ae);
    return row ? row->FieldByName("id")->GetAsString() : "";
  }
  // name=setting of the account's "extuser" rows, sorted.
  std::vector<std::string> ExtUser(const std::string& id) {
    std::vector<std::string> out;
    auto rows = db->GetDatasetsByFields("USERSETTINGS", {"userid", "module"}, {id, "extuser"}, 1000);
    for (size_t i = 0; i < rows->Count(); ++i)
      out.push_back(Trim(rows->GetItem(i).FieldByName("name")->GetAsString()) + "=" +
                    Trim(rows->GetItem(i).FieldByName("setting")->GetAsString()));
    // Sorting makes the result independent of the order in which the database returns the rows.
    // Tests can then compare the whole list, which reveals a surplus row as well as a missing one.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts the whole table, so a comparison before and after a refused post notices a new row of
  // whatever type. It does not notice a change to an existing row; tests that risk one compare the
  // columns too.
  int64_t UserCount() {
    return db->SelectDatasets("select count(*) from USERS", {}, 1)->GetItem(0).GetItem(0).GetAsInteger();
  }
  // A complete form that is accepted as it stands, so a test changes just the fields it is about.
  // The login name is built from the AE title, "node-CTNODE" for "CTNODE", which keeps several
  // nodes in one test from colliding on it. Flags are posted as "t" or "f", and the empty id asks
  // for a new account.
  static TUserForm ModalityForm(const std::string& ae) {
    return {{"id", ""},          {"usertype", "DICOMModality"}, {"useinris", "f"},      {"aetitle", ae},
            {"ipaddress", "127.0.0.1"}, {"ipport", "11113"},  {"usetls", "f"},        {"dicomauthtype", "0"},
            {"modality", "CT"},  {"realname", "STATION1"},     {"status", "1"},        {"roleid", ""},
            {"loginname", "node-" + ae}, {"passwd", "Node-pass-1"}, {"vpasswd", "Node-pass-1"},        {"charsethandling", "ISO_IR 100"},
            {"prefsendtransfersyntax", "1.2.840.10008.1.2.1"},  {"overriderispat", "t"}, {"issuerofpatid", "HOSP"},
            {"usecallingaetinmwl", "f"}, {"mwlreplacedate", "t"}, {"mwladdstudyuid", "f"},
            {"sendsuccessforduplicted", "f"}, {"mwlsendempty.00100030", "t"}, {"mwlsendempty.00101010", "t"},
            {"outpasscode", "out-secret-1"}};
  }
  // Takes the form by value, so the caller's base form stays usable for the next case. The inner
  // loop does not stop at the first match: a name that occurs twice is overwritten in both places,
  // and a name that does not occur is appended.
  static TUserForm With(TUserForm form, const TUserForm& changes) {
    for (const auto& [name, value] : changes) {
      bool found = false;
      for (auto& entry : form)
        if (entry.first == name) {
          entry.second = value;
          found = true;
        }
      if (!found) form.emplace_back(name, value);
    }
    return form;
  }

  // The session cookie of the administrator "boss" and the id of the role made in SetUp.
  std::string admin, nodeRole;
  // The USERS id by login name, filled by Login alone. Accounts made through a posted form are not
  // in it.
  std::map<std::string, std::string> ids;
};

// A modality posted by the administrator becomes its USERS row and its "extuser"
// rows; the edit form shows the values but neither the stored hash nor the outbound
// passcode; an edit without passwords keeps hash, salt and passcode.
TEST_F(AdminUsersTest, ModalityIsCreatedWithItsRowsAndAnEditKeepsSecrets) {
  TAnswer created = Post(admin, "admin/users/insert", ModalityForm("CTNODE"));
  ASSERT_EQ(created.status, 303) << created.body;
  // A new account returns to the plain list. The edit further down returns to the same page with
  // "?message=Settings%20saved.", so the address tells the two kinds of save apart.
  EXPECT_EQ(created.Header("location"), "/admin/users/");
  const std::string id = IDOfAE("CTNODE");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(UserColumn(id, "usertype"), "DICOMModality");
  EXPECT_EQ(UserColumn(id, "realname"), "STATION1");
  EXPECT_EQ(UserColumn(id, "ipport"), "11113");
  EXPECT_EQ(UserColumn(id, "modality"), "CT");
  EXPECT_EQ(UserColumn(id, "status"), "1");
  EXPECT_EQ(UserColumn(id, "dicomauthtype"), "0");
  // Stored names differ from the posted ones: "overriderispat" becomes "pacsstoreoverride",
  // "charsethandling" becomes "forcecharacterset" and "mwlsendempty.00100030" becomes
  // "mwlemptysent.00100030". Flags posted as "f", such as "usecallingaetinmwl", leave no row at
  // all, so the form gives exactly these eight.
  const std::vector<std::string> expected = {"forcecharacterset=ISO_IR 100", "issuerofpatid=HOSP",
                                             "mwlemptysent.00100030=t",     "mwlemptysent.00101010=t",
                                             "mwlreplacedate=t",            "outpasscode=out-secret-1",
                                             "pacsstoreoverride=t",         "prefsendtransfersyntax=1.2.840.10008.1.2.1"};
  EXPECT_EQ(ExtUser(id), expected);
  const std::string hash = UserColumn(id, "passwd"), salt = UserColumn(id, "salt");
  // The search for the hash in the page below needs a non-empty text. An empty string is found at
  // position 0 of every page, and the check would then report a hash that is not there.
  ASSERT_FALSE(hash.empty());

  TAnswer form = Get(admin, "admin/users/edit?id=" + id);
  ASSERT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("Edit Modality"), std::string::npos);
  EXPECT_NE(form.body.find("value=\"CTNODE\""), std::string::npos) << form.body;
  EXPECT_EQ(form.body.find(hash), std::string::npos) << "stored hash sent to the browser";
  EXPECT_EQ(form.body.find("out-secret-1"), std::string::npos) << "outbound passcode shown";
  // The field has to be present although its value is withheld, otherwise an administrator could
  // not enter a new passcode.
  EXPECT_NE(form.body.find("name=\"outpasscode\""), std::string::npos);

  // The edit leaves both password fields and the passcode empty, which means "keep", and turns two
  // options off, which means "remove". One save therefore has to treat an empty secret and a
  // cleared flag differently.
  TAnswer edited = Post(admin, "admin/users/insert",
                        With(ModalityForm("CTNODE"), {{"id", id}, {"outpasscode", ""}, {"realname", "STATION2"},
                                                      {"passwd", ""}, {"vpasswd", ""},
                                                      {"overriderispat", "f"}, {"mwlsendempty.00101010", "f"}}));
  ASSERT_EQ(edited.status, 303) << edited.body;
  EXPECT_EQ(edited.Header("location"), "/admin/users/?message=Settings%20saved.");
  EXPECT_EQ(UserColumn(id, "realname"), "STATION2");
  EXPECT_EQ(UserColumn(id, "passwd"), hash);
  EXPECT_EQ(UserColumn(id, "salt"), salt);
  // Two of the eight rows are gone, "pacsstoreoverride" and "mwlemptysent.00101010", the options
  // posted as "f". The passcode row survives the rewriting of its neighbours although its field
  // was empty.
  const std::vector<std::string> after = {"forcecharacterset=ISO_IR 100", "issuerofpatid=HOSP",
                                          "mwlemptysent.00100030=t",     "mwlreplacedate=t",
                                          "outpasscode=out-secret-1",    "prefsendtransfersyntax=1.2.840.10008.1.2.1"};
  EXPECT_EQ(ExtUser(id), after);

  Post(admin, "admin/users/insert",
       With(ModalityForm("CTNODE"), {{"id", id}, {"outpasscode", "out-secret-2"}, {"passwd", ""}, {"vpasswd", ""}}));
  // A filled passcode field replaces the stored value, the counterpart of the empty field above.
  // The value is read through the database call for the outbound passcode, not through the page,
  // which does not show it.
  EXPECT_EQ(db->GetOutboundPasscode(id), "out-secret-2");
}

// Each refused post names its fault, writes nothing and never echoes a password.
TEST_F(AdminUsersTest, RefusedPostsShowTheirMessagesAndWriteNothing) {
  // Gives the AE title "TAKEN" an owner, so that the later case that posts the same title fails
  // for being a duplicate.
  ASSERT_EQ(Post(admin, "admin/users/insert", ModalityForm("TAKEN")).status, 303);
  // This is the account with the login name "admin" that the fresh database already holds, not the
  // fixture's "boss". It has rules of its own: its name cannot change and it cannot be disabled.
  const std::string adminID = db->GetDatasetByField("USERS", "loginname", "admin")->FieldByName("id")->GetAsString();
  // The starting form for a web user. Each case changes the fields that matter for its own
  // message, so the message can be traced to that change.
  const TUserForm user = {{"id", ""},          {"usertype", "CommonUser"}, {"loginname", "newuser"},
                          {"passwd", "Secret-123"}, {"vpasswd", "Secret-123"}, {"realname.fn:1", "Doe"},
                          {"useinris", "f"},   {"status", "1"},            {"dicomauthtype", "5"}};
  // One refused post for each entry, with the texts its answer must contain. The printer case
  // expects three messages at once, which shows that the checks collect their errors and do not
  // stop at the first. The AE title of 70 characters is measured against a limit of 16 and is
  // repeated in its message.
  const struct {
    const char* label;
    TUserForm form;
    std::vector<std::string> messages;
  } cases[] = {
      {"unequal passwords", With(user, {{"vpasswd", "Secret-124"}}), {"Passwords are not equal!"}},
      {"short password", With(user, {{"passwd", "abc"}, {"vpasswd", "abc"}}),
       {"Password is too short! Must be at least six characters long."}},
      {"new user by name and password without one",
       With(user, {{"passwd", ""}, {"vpasswd", ""}, {"dicomauthtype", "2"}}),
       {"Password is too short! Must be at least six characters long."}},
      {"reserved name any case", With(user, {{"loginname", "Admin"}}), {"The login name Admin is reserved!"}},
      {"duplicate login", With(user, {{"loginname", "boss"}}), {"Login name already exists!"}},
      {"bad auth type", With(user, {{"dicomauthtype", "x"}}), {"Unable to convert authentication type field!"}},
      {"short login for name and password", With(user, {{"loginname", "abc"}, {"dicomauthtype", "2"}}),
       {"Login name is too short!"}},
      {"RIS without a name", With(user, {{"useinris", "t"}, {"realname.fn:1", ""}}),
       {"Usage in RIS requires a real name!"}},
      {"printer without address", With(user, {{"usertype", "DicomPrinter"}, {"dicomauthtype", "0"}}),
       {"An IP Address is required!", "IP Port is missing!", "AE Title is missing!"}},
      {"modality without AE title", With(ModalityForm(""), {{"outpasscode", ""}}), {"AE Title is missing!"}},
      {"taken AE title", ModalityForm("TAKEN"), {"A user with AE Title &quot;TAKEN&quot; already exists!"}},
      {"HL7 without application",
       {{"usertype", "HL7Application"}, {"ipaddress", "127.0.0.1"}, {"status", "1"}},
       {"Sending application is missing!"}},
      {"AE title too long", ModalityForm(std::string(70, 'A')),
       {"The input for the field &quot;AE Title&quot; (" + std::string(70, 'A') +
        ") is too long. Maximum length of this field is 16"}},
      {"renaming admin", With(user, {{"id", adminID}, {"loginname", "root"}, {"passwd", ""}, {"vpasswd", ""}}),
       {"Unable to change name of admin!"}},
      {"disabling admin",
       With(user, {{"id", adminID}, {"loginname", "admin"}, {"status", "0"}, {"passwd", ""}, {"vpasswd", ""}}),
       {"User admin must be always active!"}},
  };
  // Taken after the node "TAKEN" was added, so the number must be the same once the whole table of
  // cases has run.
  const int64_t before = UserCount();
  const std::string adminHash = UserColumn(adminID, "passwd");
  for (const auto& c : cases) {
    TAnswer a = Post(admin, "admin/users/insert", c.form);
    // A refusal is an ordinary page with status 200 that shows the form again, while an accepted
    // save redirects with 303. The status alone already separates the two.
    EXPECT_EQ(a.status, 200) << c.label << a.body;
    for (const std::string& m : c.messages) EXPECT_NE(a.body.find(m), std::string::npos) << c.label << "\n" << a.body;
    EXPECT_NE(a.body.find("alert-danger"), std::string::npos) << c.label;
    // The two fragments cover the passwords of both base forms: "-pass-1" is the end of
    // "Node-pass-1", and "Secret-12" is the common start of "Secret-123" and the deliberately
    // different "Secret-124".
    EXPECT_EQ(a.body.find("-pass-1"), std::string::npos) << c.label << ": posted password echoed";
    EXPECT_EQ(a.body.find("Secret-12"), std::string::npos) << c.label << ": posted password echoed";
  }
  EXPECT_EQ(UserCount(), before);
  // The cases for "admin" post an existing id, so a wrongly accepted save would alter that row and
  // leave the count unchanged. Its name, status and hash are therefore compared one by one.
  EXPECT_EQ(UserColumn(adminID, "loginname"), "admin");
  EXPECT_EQ(UserColumn(adminID, "status"), "1");
  EXPECT_EQ(UserColumn(adminID, "passwd"), adminHash);
}

// A pending node from an unknown peer is listed apart with its AE title escaped, and
// "activate" makes it active; the lists and forms of every kind are reachable.
TEST_F(AdminUsersTest, PendingNodeIsListedEscapedAndActivated) {
  // The row is written directly, as a peer's request would leave it, with status 2 for pending.
  // The title mixes tags, both kinds of quotes and an ampersand, so it tests escaping in element
  // text as well as in attribute values.
  TUserAccount pending;
  pending.AETitle = "<i>X</i>'\"&";
  pending.HL7SendApplication = "<b>app</b>";
  pending.IPAddress = "127.0.0.1";
  pending.UserType = "DICOMModality";
  pending.Status = 2;
  std::string id;
  ASSERT_TRUE(db->AddUser(pending, &id));

  TAnswer list = Get(admin, "admin/users");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("Requests of New User"), std::string::npos);
  EXPECT_NE(list.body.find("&lt;i&gt;X&lt;/i&gt;"), std::string::npos) << list.body;
  EXPECT_TRUE(webtest::Inert(list.body));
  EXPECT_NE(list.body.find("/admin/users/activate?id=" + id), std::string::npos);

  TAnswer form = Get(admin, "admin/users/edit?id=" + id);
  EXPECT_TRUE(webtest::Inert(form.body));
  EXPECT_EQ(form.body.find("<i>X</i>"), std::string::npos);

  // Activation is a plain GET that redirects. The stored status goes from 2 to 1, and because no
  // other account is pending, the whole section of requests disappears from the next list.
  TAnswer activated = Get(admin, "admin/users/activate?id=" + id);
  EXPECT_EQ(activated.status, 303);
  EXPECT_EQ(UserColumn(id, "status"), "1");
  TAnswer after = Get(admin, "admin/users");
  EXPECT_EQ(after.body.find("Requests of New User"), std::string::npos);

  const std::pair<const char*, const char*> pages[] = {{"admin/users/add", "Add User"},
                                                       {"admin/users/addmod", "Add Modality"},
                                                       {"admin/users/addhl7", "Add HL7 Application"}};
  for (const auto& [path, title] : pages) {
    TAnswer a = Get(admin, path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_NE(a.body.find(title), std::string::npos) << path;
    // The button reads "Insert" on a form for a new account, so finding it shows that the add form
    // was opened and not just a page with the same title.
    EXPECT_NE(a.body.find(">Insert<"), std::string::npos) << path;
  }
  // The new modality form preselects the role meant for modalities.
  TAnswer addmod = Get(admin, "admin/users/addmod");
  EXPECT_NE(addmod.body.find("value=\"" + nodeRole + "\" selected"), std::string::npos) << addmod.body;
}

// Without the administrator's right the page is not mounted at all.
TEST_F(AdminUsersTest, UserWithoutTheRightCannotReachTheUserAdministration) {
  const std::string clerk = Login("clerk", {"web_access"});
  EXPECT_EQ(Get(clerk, "admin/users").status, 404);
  // Counted after the login, because Login itself adds the row of "clerk".
  const int64_t before = UserCount();
  // The answer to this post is not looked at. The unchanged number of rows is the proof that it
  // had no effect.
  Post(clerk, "admin/users/insert", ModalityForm("SNEAKY"));
  EXPECT_EQ(UserCount(), before);
}

// The details page escapes what unauthenticated peers supplied, leaves the outbound
// passcode out, offers the ping only with AE title, address and port, and links the
// clearing of the settings, which deletes them.
TEST_F(AdminUsersTest, DetailsShowEscapedValuesWithoutThePasscodeAndSettingsCanBeCleared) {
  // The AE title has 11 characters, 8 for the tagged letter and 3 special ones, so it stays within
  // the limit of 16 and is accepted. Values are stored as posted and escaped when shown, which is
  // why the lookup below uses the raw text.
  ASSERT_EQ(Post(admin, "admin/users/insert",
                 With(ModalityForm("<b>N</b>'\"&"), {{"realname", "<script>x</script>"}, {"issuerofpatid", "<i>I</i>"}}))
                .status,
            303);
  const std::string id = IDOfAE("<b>N</b>'\"&");
  ASSERT_FALSE(id.empty());
  TAnswer details = Get(admin, "admin/users/details?id=" + id);
  ASSERT_EQ(details.status, 200) << details.body;
  EXPECT_TRUE(webtest::Inert(details.body));
  EXPECT_EQ(details.body.find("<script>x"), std::string::npos);
  EXPECT_NE(details.body.find("Details for"), std::string::npos);
  EXPECT_NE(details.body.find("&lt;i&gt;I&lt;/i&gt;"), std::string::npos) << details.body;
  EXPECT_NE(details.body.find("ping?id=" + id), std::string::npos);
  EXPECT_EQ(details.body.find("out-secret-1"), std::string::npos) << "outbound passcode shown";
  // Besides the value, the name of the setting must be missing too, so the details page does not
  // even reveal that a passcode is stored.
  EXPECT_EQ(details.body.find("outpasscode"), std::string::npos);
  EXPECT_NE(details.body.find("User Session Info"), std::string::npos);
  // The node has had no web session, so its session time is shown as zero and not left out.
  EXPECT_NE(details.body.find("0 hour(s), 0 minute(s)"), std::string::npos);

  // Without a port there is nothing to ping.
  ASSERT_EQ(Post(admin, "admin/users/insert", With(ModalityForm("NOPORT"), {{"ipport", ""}})).status, 303);
  TAnswer noPort = Get(admin, "admin/users/details?id=" + IDOfAE("NOPORT"));
  EXPECT_EQ(noPort.body.find("DICOM Ping"), std::string::npos);

  // Clearing takes two requests. The first page just offers the link, and the second request
  // deletes the rows and goes back to the details. The list of "extuser" rows is then empty,
  // including the outbound passcode.
  TAnswer ask = Get(admin, "admin/users/clearusersettings?id=" + id);
  EXPECT_NE(ask.body.find("realdelusersettings?id=" + id), std::string::npos);
  TAnswer cleared = Get(admin, "admin/users/realdelusersettings?id=" + id);
  EXPECT_EQ(cleared.status, 303);
  EXPECT_EQ(cleared.Header("location"), "/admin/users/details?id=" + id);
  EXPECT_TRUE(ExtUser(id).empty());

  TAnswer missing = Get(admin, "admin/users/details?id=nosuchid");
  // An unknown id is answered with a message on a normal page, not with an error status.
  EXPECT_EQ(missing.status, 200);
  EXPECT_NE(missing.body.find("Unable to find user dataset."), std::string::npos);
}

// "del" refuses the main administrator and warns about oneself; "realdel" keeps
// "admin" also when called directly, and removes an account with its settings and
// subscriptions.
TEST_F(AdminUsersTest, DeletionKeepsAdminAndRemovesTheAccountWithItsRows) {
  const std::string adminID = db->GetDatasetByField("USERS", "loginname", "admin")->FieldByName("id")->GetAsString();
  TAnswer refused = Get(admin, "admin/users/del?id=" + adminID);
  EXPECT_NE(refused.body.find("Unable to delete user <b>admin</b>"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find("realdel"), std::string::npos);
  // The refusal page offers no link to the deletion, so the address is called directly here. The
  // answer is the same 303 as for a real deletion, and the row has to be read to see that it is
  // still there.
  EXPECT_EQ(Get(admin, "admin/users/realdel?id=" + adminID).status, 303);
  EXPECT_EQ(UserColumn(adminID, "loginname"), "admin");

  TAnswer self = Get(admin, "admin/users/del?id=" + ids["boss"]);
  EXPECT_NE(self.body.find("The user you are trying to delete is you"), std::string::npos) << self.body;

  ASSERT_EQ(Post(admin, "admin/users/insert", ModalityForm("GONE")).status, 303);
  const std::string id = IDOfAE("GONE");
  // A setting of the module "global" is added beside the "extuser" rows that the form wrote. The
  // count after the deletion filters by user alone, so rows left behind in either module would
  // show.
  ASSERT_TRUE(db->AddUserSetting(id, "global", "language", "de"));
  dbtest::InsertRow(*db, "USERNOTIFY", {{"userid", id}, {"iheid", "RAD-1"}});
  TAnswer ask = Get(admin, "admin/users/delmod?id=" + id);
  EXPECT_NE(ask.body.find("AE Title: <b>GONE</b>"), std::string::npos) << ask.body;
  EXPECT_EQ(Get(admin, "admin/users/realdel?id=" + id).status, 303);
  EXPECT_EQ(UserColumn(id, "loginname"), "<no row>");
  EXPECT_EQ(db->GetDatasetsByFields("USERSETTINGS", {"userid"}, {id}, 100)->Count(), 0u);
  EXPECT_EQ(db->GetDatasetsByFields("USERNOTIFY", {"userid"}, {id}, 100)->Count(), 0u);
}

// An administrator who disables (on the edit form) or deletes a user ends the user's
// open session: its next request is answered as one without a session.
TEST_F(AdminUsersTest, DisablingOrDeletingAUserEndsTheirOpenSession) {
  for (const std::string how : {"disabled", "deleted"}) {
    SCOPED_TRACE(how);
    // Each round uses its own account, "staffdisabled" and "staffdeleted", because the first can
    // no longer log in once its round is over.
    const std::string login = "staff" + how;
    const std::string cookie = Login(login, {"web_access"});
    const std::string id = ids[login];
    // Shows that the session is open before the account changes. Without this step, the redirect
    // to the login page below could have another cause.
    ASSERT_EQ(Get(cookie, "menuprobe").status, 200);
    if (how == "disabled") {
      // The form posts the stored role again and leaves the passwords empty, so the disabled
      // status is the change that matters here.
      const TUserForm form = {{"id", id},     {"usertype", "CommonUser"}, {"loginname", login}, {"passwd", ""},
                              {"vpasswd", ""}, {"status", "0"}, {"dicomauthtype", "5"}, {"roleid", UserColumn(id, "roleid")}};
      ASSERT_EQ(Post(admin, "admin/users/insert", form).status, 303);
      ASSERT_EQ(UserColumn(id, "status"), "0");
    } else {
      ASSERT_EQ(Get(admin, "admin/users/realdel?id=" + id).status, 303);
      ASSERT_EQ(UserColumn(id, "loginname"), "<no row>");
    }
    TAnswer after = Get(cookie, "menuprobe");
    EXPECT_EQ(after.status, 303) << after.body;
    EXPECT_EQ(after.Header("location"), "/login");
    EXPECT_EQ(webtest::LoginCookie(base, login), "<none>");
  }
  EXPECT_EQ(Get(admin, "menuprobe").status, 200);  // other sessions go on
}

// A patient's account (as its invitation's e-mail form leaves it) opens in an edit
// form that shows its access data; saved unchanged it keeps every column and its
// mailed login still works; a changed field is written and the others stay.
TEST_F(AdminUsersTest, APatientAccountsEditFormShowsItsFieldsAndAnUnchangedSaveKeepsThem) {
  // The login helper gets just the login name and uses "pw-" followed by that name as the
  // password, so the hash has to be made from "pw-DoeJane" for the login checks to work.
  const TPasswordHash hash = HashPasswordPBKDF2("pw-DoeJane");
  const std::string id = dbtest::InsertRow(*db, "USERS",
                                           {{"usertype", "Patient"},
                                            {"loginname", "DoeJane"},
                                            {"realname", "Doe^Jane"},
                                            {"address", "Main Street 1"},
                                            {"telephonenumbers", "555"},
                                            {"email", "jane@example.org"},
                                            {"status", "1"},
                                            {"passwd", hash.passwd},
                                            {"salt", hash.salt}});
  // The list goes beyond the fields of the patient form and includes node and role columns. They
  // are unset in this row and read as empty, so a save that wrote a default there, such as a
  // number for "dicomauthtype", would be noticed.
  const std::vector<std::string> columns = {"loginname", "realname", "address",  "telephonenumbers", "email",
                                            "usertype",  "status",   "passwd",   "salt",             "roleid",
                                            "aetitle",   "ipaddress", "ipport",  "dicomauthtype",    "useinris",
                                            "modality",  "hl7sendapplication"};
  std::map<std::string, std::string> before;
  for (const auto& c : columns) before[c] = UserColumn(id, c);
  ASSERT_EQ(webtest::LoginCookie(base, "DoeJane").size(), 40u);

  // Reached from the list of patient accounts.
  EXPECT_NE(Get(admin, "admin/users/managepat").body.find("admin/users/edit?id=" + id), std::string::npos);
  TAnswer form = Get(admin, "admin/users/edit?id=" + id);
  ASSERT_EQ(form.status, 200);
  EXPECT_EQ(form.body.find(hash.passwd), std::string::npos);
  // The fields are taken from the page itself and posted back, as a browser does when the user
  // presses save without typing. A column that the form showed wrongly would then be written
  // wrongly and found below.
  auto fields = webtest::FormFields(form.body);
  // The stored name "Doe^Jane" is split into its family and given name for the form, and the save
  // has to join the parts again. The password field is empty although a hash is stored.
  const std::pair<const char*, const char*> shown[] = {
      {"loginname", "DoeJane"}, {"realname.fn:1", "Doe"},          {"realname.gn:1", "Jane"}, {"address", "Main Street 1"},
      {"telephonenumbers", "555"}, {"email", "jane@example.org"}, {"status", "1"},          {"usertype", "Patient"},
      {"passwd", ""}};
  for (const auto& [name, value] : shown) EXPECT_EQ(webtest::FormField(fields, name), value) << name;

  TAnswer saved = Post(admin, "admin/users/insert", fields);
  ASSERT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/admin/users/?message=Settings%20saved.");
  for (const auto& c : columns) EXPECT_EQ(UserColumn(id, c), before[c]) << c;
  EXPECT_EQ(webtest::LoginCookie(base, "DoeJane").size(), 40u);

  ASSERT_EQ(Post(admin, "admin/users/insert", With(fields, {{"email", "jane.doe@example.org"}})).status, 303);
  EXPECT_EQ(UserColumn(id, "email"), "jane.doe@example.org");
  for (const auto& c : columns)
    if (c != "email") {
      EXPECT_EQ(UserColumn(id, c), before[c]) << c;
    }
}

// The ping reaches storescp with the account's login and its outbound passcode (not
// the login hash) and reports success; a closed port gives the failure text.
TEST_F(AdminUsersTest, PingEchoesTheNodeWithItsOutboundPasscodeAndReportsAClosedPort) {
  VEXO_REQUIRE_TOOL("storescp");
  // The option "-d" turns on storescp's debug output. The test reads the login name and passcode
  // that reached the peer from that log.
  vexo::testing::TStoreSCPPeer scp({"-d"});
  ASSERT_TRUE(scp.peer->Ready());
  ASSERT_EQ(Post(admin, "admin/users/insert",
                 With(ModalityForm("STORESCP"), {{"ipport", scp.peer->PortText()}, {"dicomauthtype", "2"},
                                                 {"loginname", "pingnode"}}))
                .status,
            303);
  const std::string id = IDOfAE("STORESCP");
  // An edit that leaves the passcode field empty keeps it.
  ASSERT_EQ(Post(admin, "admin/users/insert",
                 With(ModalityForm("STORESCP"), {{"id", id}, {"ipport", scp.peer->PortText()}, {"dicomauthtype", "2"},
                                                 {"loginname", "pingnode"}, {"outpasscode", ""}, {"passwd", ""},
                                                 {"vpasswd", ""}}))
                .status,
            303);
  TAnswer ok = Get(admin, "admin/users/ping?id=" + id);
  ASSERT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("Success!"), std::string::npos) << ok.body;
  EXPECT_NE(ok.body.find("Ping was replied by &quot;STORESCP&quot;."), std::string::npos) << ok.body;
  const std::string log = scp.peer->Log();
  // The passcode was posted with the first save and left empty in the second, so finding it here
  // shows both that the edit kept it and that the ping sent it. The login hash must not appear in
  // its place.
  EXPECT_NE(log.find("out-secret-1"), std::string::npos) << log;
  EXPECT_NE(log.find("pingnode"), std::string::npos);
  EXPECT_EQ(log.find(UserColumn(id, "passwd")), std::string::npos) << "login hash sent";

  // Uses a port that was free a moment ago, so the connection is refused at once and the failure
  // text can be checked with the exact address.
  const int closed = vexo::testing::FreeLoopbackPort();
  ASSERT_EQ(Post(admin, "admin/users/insert",
                 With(ModalityForm("CLOSED"), {{"ipport", std::to_string(closed)}, {"dicomauthtype", "0"}}))
                .status,
            303);
  TAnswer failed = Get(admin, "admin/users/ping?id=" + IDOfAE("CLOSED"));
  EXPECT_NE(failed.body.find("Error - CEcho failed!"), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("Connection to 127.0.0.1:" + std::to_string(closed) + " failed."), std::string::npos)
      << failed.body;
}

// A node whose account asks for TLS is pinged over TLS, verified against the CA of
// "Dicom/SSL/CAFile": the right CA answers, another CA shows the failure, and a node
// that speaks only plain TCP is never reached without TLS.
TEST_F(AdminUsersTest, PingOfATlsNodeVerifiesItsCertificateAndNeverFallsBackToPlainTcp) {
  VEXO_REQUIRE_TOOL("storescp");
  VEXO_REQUIRE_TOOL("openssl");
  const auto& certs = vexo::testing::TestCerts();
  // The peer offers TLS with its own key and certificate, and "-ic" makes it ignore the
  // certificate of the caller. Success therefore depends on whether the pinging side accepts the
  // server's certificate.
  vexo::testing::TStoreSCPPeer tls({"+tls", certs.serverKey, certs.serverCert, "-ic"}, "TLSSCP");
  vexo::testing::TStoreSCPPeer plain({}, "PLAINSCP");
  ASSERT_TRUE(tls.peer->Ready() && plain.peer->Ready());
  // Both nodes are saved with TLS switched on, although "PLAINSCP" speaks plain TCP. That mismatch
  // is what the third case needs.
  for (const auto& [ae, port] : {std::pair{"TLSSCP", tls.peer->PortText()}, std::pair{"PLAINSCP", plain.peer->PortText()}})
    ASSERT_EQ(Post(admin, "admin/users/insert", With(ModalityForm(ae), {{"ipport", port}, {"usetls", "t"}})).status,
              303)
        << ae;
  // The outgoing TLS options are set by a free function and would stay in force after this test.
  // The destructor resets them, also when a failed assertion leaves the test early.
  struct TTrust {
    TTrust() = default;
    ~TTrust() { SetOutgoingDicomTlsOptions({}); }
  } restore;
  const struct {
    const char* what;
    std::string ca, ae, port;
    bool ok;
  } cases[] = {
      {"the right CA", certs.caCert, "TLSSCP", tls.peer->PortText(), true},
      {"another CA", certs.otherCaCert, "TLSSCP", tls.peer->PortText(), false},
      {"a plain node", certs.caCert, "PLAINSCP", plain.peer->PortText(), false},
  };
  for (const auto& c : cases) {
    TTlsClientOptions trust;
    trust.CAFile = c.ca;
    SetOutgoingDicomTlsOptions(trust);
    // The counter runs over all cases, so each one compares with its own starting value: one more
    // association after the right CA, the same number after a failure.
    const int before = tls.Associations();
    TAnswer a = Get(admin, "admin/users/ping?id=" + IDOfAE(c.ae));
    ASSERT_EQ(a.status, 200) << c.what;
    if (c.ok) {
      EXPECT_NE(a.body.find("Success!"), std::string::npos) << c.what << a.body;
      EXPECT_NE(a.body.find("Ping was replied by &quot;TLSSCP&quot;."), std::string::npos) << c.what << a.body;
      EXPECT_EQ(tls.Associations(), before + 1) << c.what;
    } else {
      EXPECT_NE(a.body.find("Error - CEcho failed!"), std::string::npos) << c.what << a.body;
      EXPECT_NE(a.body.find("Connection to 127.0.0.1:" + c.port + " failed."), std::string::npos) << c.what << a.body;
      EXPECT_EQ(a.body.find("Success!"), std::string::npos) << c.what;
      EXPECT_EQ(tls.Associations(), before) << c.what << ": no association without a verified peer";
    }
  }
  // A peer that had been contacted again without TLS would have counted an association, so zero at
  // the end rules out a fallback.
  EXPECT_EQ(plain.Associations(), 0) << "never a plain association: " << plain.peer->Log();
}

// A user without the administrator's right edits only their own row: another id is
// refused, the role, subscriptions and node options stay as stored, the rest is saved.
TEST_F(AdminUsersTest, OwnAccountPageEditsOnlyTheOwnRowAndKeepsWhatItDoesNotShow) {
  const std::string clerk = Login("clerk", {"web_access", "web_changeuserdata"});
  const std::string id = ids["clerk"];
  const std::string role = UserColumn(id, "roleid");
  // These rows hold what the own account form does not show: a subscription, a node option and an
  // outbound passcode. A save that took a missing field for a cleared one would delete them.
  dbtest::InsertRow(*db, "USERNOTIFY", {{"userid", id}, {"iheid", "RAD-21"}});
  ASSERT_TRUE(db->AddUserSetting(id, "extuser", "mwlreplacedate", "t"));
  ASSERT_TRUE(db->SetOutboundPasscode(id, "clerk-out"));
  const std::string hash = UserColumn(id, "passwd");

  // Both paths lead to the same form, the bare page and its named function.
  for (const std::string path : {"account/user/", "account/user/account"}) {
    TAnswer form = Get(clerk, path);
    ASSERT_EQ(form.status, 200) << path << form.body;
    EXPECT_NE(form.body.find("Edit User"), std::string::npos) << path;
    EXPECT_NE(form.body.find("value=\"clerk\""), std::string::npos) << path;
    EXPECT_EQ(form.body.find("name=\"roleid\""), std::string::npos) << path;
    EXPECT_EQ(form.body.find("name=\"useinris\""), std::string::npos) << path;
    EXPECT_EQ(form.body.find("name=\"transactions."), std::string::npos) << path;
    EXPECT_EQ(form.body.find(hash), std::string::npos) << path;
    EXPECT_NE(form.body.find("href=\"/account/user/\""), std::string::npos) << "Settings entry";
  }
  EXPECT_NE(Get(clerk, "account/user/other").status, 200);

  // The form also carries values this user may not set, another role and a second "usertype" that
  // claims to be a modality. The save must succeed and leave both columns as stored, so such
  // fields are ignored and do not cause a refusal.
  const TUserForm own = {{"id", id},          {"usertype", "CommonUser"}, {"loginname", "clerk"},
                         {"passwd", ""},      {"vpasswd", ""},            {"realname.fn:1", "Clerk"},
                         {"realname.gn:1", "Carl"}, {"status", "1"},      {"dicomauthtype", "5"},
                         {"roleid", nodeRole}, {"usertype", "DICOMModality"}};
  // Another account's id together with that account's own login name. The refusal has to come from
  // the id, since the rest of the form would fit the row.
  TAnswer other = Post(clerk, "account/user/insert", With(own, {{"id", ids["boss"]}, {"loginname", "boss"}}));
  EXPECT_NE(other.body.find("Wrong user id!"), std::string::npos) << other.body;
  EXPECT_EQ(UserColumn(ids["boss"], "realname"), "");

  TAnswer saved = Post(clerk, "account/user/insert", own);
  ASSERT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/account/user/?message=Settings%20saved.");
  EXPECT_EQ(UserColumn(id, "realname"), "Clerk^Carl");
  EXPECT_EQ(UserColumn(id, "roleid"), role);
  EXPECT_EQ(UserColumn(id, "usertype"), "CommonUser");
  EXPECT_EQ(UserColumn(id, "passwd"), hash);
  EXPECT_EQ(db->GetDatasetsByFields("USERNOTIFY", {"userid"}, {id}, 100)->Count(), 1u);
  EXPECT_EQ(ExtUser(id), (std::vector<std::string>{"mwlreplacedate=t", "outpasscode=clerk-out"}));

  // The administrator's save of a web user's form (which has no node options) keeps them too.
  ASSERT_EQ(Post(admin, "admin/users/insert", With(own, {{"usertype", "CommonUser"}, {"roleid", role}})).status, 303);
  EXPECT_EQ(ExtUser(id), (std::vector<std::string>{"mwlreplacedate=t", "outpasscode=clerk-out"}));
  // The same form without subscription fields means different things by right: the user's own save
  // above kept the row, while the administrator's save takes the missing tick as removed. The node
  // options survive both.
  EXPECT_EQ(db->GetDatasetsByFields("USERNOTIFY", {"userid"}, {id}, 100)->Count(), 0u) << "unticked by the admin";
}

// The "Settings" entry follows the rights; without "web_changeuserdata" the own
// account is not mounted. An administrator sees their subscriptions ticked.
TEST_F(AdminUsersTest, AccountEntryFollowsTheRights) {
  // This session may change settings but not its user data, so the menu entry leads to
  // "websettings" while the own account page stays out of reach.
  const std::string settingsOnly = Login("viewer", {"web_access", "web_overridedefaults"});
  TAnswer a = Get(settingsOnly, "account/user/");
  EXPECT_NE(a.status, 200);
  TAnswer start = Get(settingsOnly, "menuprobe");
  ASSERT_EQ(start.status, 200);
  EXPECT_NE(start.body.find("href=\"/account/websettings/\""), std::string::npos) << start.body;

  const std::string plain = Login("plain", {"web_access"});
  TAnswer none = Get(plain, "menuprobe");
  ASSERT_EQ(none.status, 200);
  // With neither right, the page must not contain a single link below "/account/".
  EXPECT_EQ(none.body.find("/account/"), std::string::npos);
  EXPECT_NE(Get(plain, "account/user/").status, 200);

  const std::string chief = Login("chief", {"web_access", "admin_isadmin", "web_changeuserdata"});
  dbtest::InsertRow(*db, "USERNOTIFY", {{"userid", ids["chief"]}, {"iheid", "RAD-21"}});
  TAnswer form = Get(chief, "account/user/");
  ASSERT_EQ(form.status, 200);
  // The whole run of attributes is compared, so the tick must belong to the field of "RAD-21" and
  // not to another subscription.
  EXPECT_NE(form.body.find("transactions.RAD-21\" value=\"t\" onclick=\"cr()\" checked=\"checked\""),
            std::string::npos)
      << form.body;
}

// A DICOM node added in Debian's Chromium: the form's required-field marks follow the
// authentication type without script errors, the save lands in the node list with
// its rows, and the edit form shows the node but never its outbound passcode. Nodes
// that the program's --add-node registered (and one of the type older versions gave
// them) are in the same list and are saved through their edit form with their role.
TEST_F(AdminUsersTest, ChromiumAddsADicomNodeThroughTheForm) {
  const std::string browserDir = SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core", "/usr/share/javascript/jquery/jquery.min.js");
  auto install = testkit::InstallData(data.Path());
  ASSERT_EQ(install.exitCode, 0) << install.output;
  // Registers the node the way the command line does. It also sets up the role "DICOM nodes",
  // which is looked up next and differs from the fixture's own role for modalities.
  RegisterDicomNode(*db, "ADDEDNODE", "127.0.0.1");
  auto setupRole = db->GetDatasetByField("ROLES", "NAME", "DICOM nodes");
  ASSERT_NE(setupRole, nullptr);
  const std::string setupRoleID = setupRole->FieldByName("id")->GetAsString();
  // An account with the type "DicomNode", written directly because the form saves nodes as
  // "DICOMModality". It shares the role of the registered node.
  TUserAccount older;
  older.LoginName = "node-OLDERNODE-127.0.0.1";
  older.Password = "older-random-1";
  older.RealName = older.AETitle = "OLDERNODE";
  older.IPAddress = "127.0.0.1";
  older.UserType = "DicomNode";
  older.RoleID = setupRoleID;
  ASSERT_TRUE(db->AddUser(older));
  // The script gets the site, the login, the node to add with its port and passcode, a web user's
  // name, and two existing nodes with new ports. The limit of 180 seconds ends a hanging browser,
  // and the error output is merged so that a failure shows it.
  auto run = RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node users-check.mjs " + ShellQuote(base) +
                        " boss pw-boss BROWSERNODE 11119 browser-out-1 browseruser ADDEDNODE 11121 OLDERNODE 11122 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Turns the script's output into values by name. Looking up a name that was not printed gives an
  // empty string, so a missing line fails wherever a value is expected.
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  // The weights are the computed CSS values, 700 for bold and 400 for normal. With type 2 the
  // login name is marked as required; with type 0 the mark moves to the address.
  EXPECT_EQ(seen["auth2.loginBold"], "700") << run.output;
  EXPECT_EQ(seen["auth0.loginBold"], "400") << run.output;
  EXPECT_EQ(seen["auth0.addressBold"], "700") << run.output;
  EXPECT_EQ(seen["saved.url"], "/admin/users/") << run.output;
  EXPECT_EQ(seen["list.nodes"], "1") << run.output;
  EXPECT_EQ(seen["edit.ae"], "BROWSERNODE") << run.output;
  EXPECT_EQ(seen["edit.passcodeField"], "") << run.output;
  EXPECT_EQ(seen["page.errors"], "") << run.output;

  const std::string id = IDOfAE("BROWSERNODE");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(UserColumn(id, "usertype"), "DICOMModality");
  EXPECT_EQ(UserColumn(id, "ipport"), "11119");
  EXPECT_EQ(UserColumn(id, "realname"), "Browser station");
  EXPECT_EQ(UserColumn(id, "roleid"), nodeRole);
  EXPECT_EQ(db->GetOutboundPasscode(id), "browser-out-1");

  // For both nodes the save must write the new port and keep the role they came with, not the one
  // preselected for new modalities. The older type becomes "DICOMModality" on the way, so
  // "OLDERNODE" ends up like the other.
  for (const auto& [node, port] : {std::pair<std::string, std::string>{"ADDEDNODE", "11121"}, {"OLDERNODE", "11122"}}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(seen[node + ".listed"], "1") << run.output;
    EXPECT_EQ(seen[node + ".edit.ae"], node) << run.output;
    EXPECT_EQ(seen[node + ".saved.url"], "/admin/users/?message=Settings%20saved.") << run.output;
    EXPECT_EQ(seen[node + ".saved.listed"], "1") << run.output;
    const std::string nodeID = IDOfAE(node);
    EXPECT_EQ(UserColumn(nodeID, "ipport"), port);
    EXPECT_EQ(UserColumn(nodeID, "usertype"), "DICOMModality");
    EXPECT_EQ(UserColumn(nodeID, "roleid"), setupRoleID);
    std::string checked;
    EXPECT_TRUE(db->CheckDicomNode(node, "127.0.0.1", checked));  // still known by title and address
    EXPECT_EQ(checked, nodeID);
  }

  // A user saved with only a name and a password gets no role: the list offers "none" first.
  EXPECT_EQ(seen["user.roleFirst"], "=none") << run.output;
  EXPECT_EQ(seen["user.roleShown"], "none") << run.output;
  EXPECT_EQ(seen["user.saved.url"], "/admin/users/") << run.output;
  auto user = db->GetDatasetByField("USERS", "loginname", "browseruser");
  ASSERT_NE(user, nullptr) << run.output;
  EXPECT_EQ(UserColumn(user->FieldByName("id")->GetAsString(), "roleid"), "");
}

// A node that an unknown AE title's echoscu added as pending (AutoAddUsers on) is
// listed as a request and, once activated here, its echoscu is accepted.
TEST_F(AdminUsersTest, AutoAddedNodeIsActivatedAndThenAccepted) {
  VEXO_REQUIRE_TOOL("echoscu");
  TDicomControl control;
  control.SetBind("127.0.0.1");
  // Port 0 lets the system choose a free port, which is asked for after the start and built into
  // the echo command.
  control.SetPort("0");
  control.SetAETitle("VEXO");
  // The DICOM side works on the same database as the web site. That is how a refused call can turn
  // up as a request in the administration pages.
  control.SetDB(db.get());
  control.SetAutoAddUsers(true);
  control.Server().SetThreadTimeout(5000);
  ASSERT_TRUE(control.Start()) << control.Server().LastError();
  const std::string echo =
      "TCP_NODELAY=1 echoscu -aet NEWMOD -aec VEXO 127.0.0.1 " + std::to_string(control.Server().BoundPort()) + " 2>&1";
  auto refused = RunCommand(echo);
  // The first call fails and still has an effect: it leaves an account with the unknown title and
  // status 2.
  EXPECT_NE(refused.exitCode, 0) << refused.output;
  const std::string id = IDOfAE("NEWMOD");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(UserColumn(id, "status"), "2");

  TAnswer list = Get(admin, "admin/users");
  const size_t requests = list.body.find("Requests of New User");
  ASSERT_NE(requests, std::string::npos) << list.body;
  // The search begins at the heading, so the title must stand in the section of requests or after
  // it. A match in the lists above would not count.
  EXPECT_NE(list.body.find("NEWMOD", requests), std::string::npos);
  EXPECT_EQ(Get(admin, "admin/users/activate?id=" + id).status, 303);
  EXPECT_EQ(UserColumn(id, "status"), "1");

  // The same command as before, with the service still running. Only the account's status has
  // changed, so the activation takes effect without a restart.
  auto accepted = RunCommand(echo);
  EXPECT_EQ(accepted.exitCode, 0) << accepted.output;
  control.Stop();
}

}  // namespace
