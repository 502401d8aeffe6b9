// Patient invitations and the patient portal on a real web server: the invitation
// rows, the access data, the e-mail through a local SMTP server (aiosmtpd), the
// patient's login with the mailed data and through the mailed session link, the
// study list and the upload with curl -F, filed under the invited patient.
#include "web/pacs/PatientAccessPages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>

#include "db/Schema.h"
#include "dicom/FileDicomDataset.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "session/SessionCache.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/WholeWriteTestSupport.h"
#include "testkit/net/SmtpSink.h"
#include "testkit/net/TestCerts.h"
#include "testkit/rest/JobTestSupport.h"
#include "web/HttpUtils.h"
#include "web/pacs/PatientManagePages.h"

namespace vexo {
namespace {

using resttest::TAnswer;
using testing::TSmtpSink;
using testkit::ShellQuote;

// The value of the Location header's query parameter name, decoded.
std::string LocationParam(const TAnswer& a, const std::string& name) {
  const std::string location = a.Header("location");
  std::smatch m;
  if (!std::regex_search(location, m, std::regex("[?&]" + name + "=([^&]*)"))) return "<none>";
  return DecodeFormValue(m[1].str());
}

// HTML text back to plain text (the entities HtmlEscape writes).
std::string PatientHtmlText(std::string s) {
  for (auto [entity, c] : {std::pair<const char*, const char*>{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                           {"&#39;", "'"}, {"&#x27;", "'"}, {"&apos;", "'"}, {"&amp;", "&"}}) {
    for (size_t at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1))
      s.replace(at, std::strlen(entity), c);
  }
  return s;
}

class PatientPagesTest : public resttest::TJobServiceFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_DATA(resttest::kJobTestFiles + "CT_small.dcm", resttest::kJobTestFiles + "MR_small.dcm");
    resttest::TJobServiceFixture::SetUp();
    RegisterPatientPages(sessions);
    testkit::RunCommand("mkdir -p " + ShellQuote(data / "web") + " && cp -R " +
                        ShellQuote(testkit::SourceDir() + "/data/web/pataccess") + " " + ShellQuote(data / "web/"));
    caStore = std::make_unique<testkit::TScopedEnv>("SSL_CERT_FILE", testing::TestCerts().caCert);
    physician = AddPhysician("Welby^Marcus");
    inviter = LogIn("inviter", {"web_patinvite"});
  }
  void TearDown() override {
    resttest::TJobServiceFixture::TearDown();
    UnregisterPatientPages();
    for (auto set : {&TSettings::SetSMTPServer, &TSettings::SetSMTPPort, &TSettings::SetSMTPMailFrom})
      (Settings().*set)("");
    Settings().SetSMTPConnectionSecurity("None");
  }
  std::string AddPhysician(const std::string& name) {
    return dbtest::InsertRow(*db, "USERS", {{"usertype", "Physician"}, {"realname", name}});
  }
  void UseSink(const TSmtpSink& sink, const std::string& security = "None") {
    Settings().SetSMTPServer("localhost:" + sink.Port());
    Settings().SetSMTPPort("1");  // the port given with the server wins
    Settings().SetSMTPConnectionSecurity(security);
    Settings().SetSMTPMailFrom("pacs@example.org");
  }
  // A form POST (each "name=value" URL-encoded by curl) with the session cookie.
  TAnswer Post(const std::string& path, const std::string& session, const std::vector<std::string>& fields) {
    std::string args = CookieArg(session);
    for (const auto& f : fields) args += "--data-urlencode " + ShellQuote(f) + " ";
    return resttest::Curl(args + ShellQuote(base + path));
  }
  // The invitation form of John Doe; "name=value" entries of changes replace or add fields.
  TAnswer Invite(const std::vector<std::string>& changes = {}) {
    std::vector<std::string> fields = {"name.fn:1=Doe", "name.gn:1=John", "email=john@example.org",
                                       "sex=M", "address=Main Street 1",
                                       "telephonenumber=555", "physician=" + physician};
    for (const auto& change : changes) {
      const std::string name = change.substr(0, change.find('=') + 1);
      auto it = std::find_if(fields.begin(), fields.end(), [&](auto& f) { return StartsWith(f, name); });
      if (it != fields.end())
        *it = change;
      else
        fields.push_back(change);
    }
    return Post("patientmanage/insert", inviter, fields);
  }
  std::string InvitationID() {
    auto rows = db->SelectDatasets("select id from PATIENTINVITATION", {}, 10);
    return rows->Count() == 1 ? rows->GetItem(0).GetItem(0).GetAsString() : "";
  }
  std::string Column(const std::string& table, const std::string& id, const std::string& column) {
    auto row = db->GetDatasetByID(table, id);
    return row && row->FieldByName(column) && row->FieldByName(column)->HasValue
               ? row->FieldByName(column)->GetAsString()
               : "";
  }
  // Opens the e-mail form; the decoded message (the textarea's text, unescaped).
  std::string OpenEMailForm(const std::string& invitation) {
    TAnswer form = Get("patientmanage/email?id=" + invitation, inviter);
    EXPECT_EQ(form.status, 200) << form.body;
    std::smatch m;
    if (!std::regex_search(form.body, m, std::regex("<textarea[^>]*>([^<]*)</textarea>"))) return "";
    return PatientHtmlText(m[1].str());
  }
  static std::string Mailed(const std::string& message, const std::string& label) {
    std::smatch m;
    return std::regex_search(message, m, std::regex(label + R"(:\s*(\S+))")) ? m[1].str() : "";
  }
  // Logs in through the login form; the session cookie ("" when refused).
  std::string FormLogin(const std::string& login, const std::string& password) {
    TAnswer a = resttest::Curl("--data-urlencode " + ShellQuote("loginname=" + login) + " --data-urlencode " +
                               ShellQuote("passwd=" + password) + " " + ShellQuote(base + "login/verify"));
    const std::string cookie = a.Cookie("vexoserverid");
    return cookie == "<none>" ? "" : cookie;
  }
  // Sends the e-mail form as it opens through a local SMTP server; the mailed text.
  std::string SendEMailForm(const std::string& invitation) {
    TSmtpSink sink("plain");
    UseSink(sink);
    const std::string message = OpenEMailForm(invitation);
    TAnswer sent = Post("patientmanage/sendemail", inviter,
                        {"id=" + invitation, "from=pacs@example.org", "to=john@example.org", "subject=Invitation",
                         "message=" + message});
    EXPECT_EQ(LocationParam(sent, "message"), "Successfully send email.") << sent.Header("location");
    return sink.NextMail()["body"];
  }
  // The invited patient's account with fresh access data, mailed; its password.
  std::string PreparePatient(std::string* sessionLink = nullptr) {
    EXPECT_EQ(Invite().status, 303);
    const std::string message = SendEMailForm(InvitationID());
    std::smatch m;
    if (sessionLink && std::regex_search(message, m, std::regex("vexoserverid=([0-9A-F]+)"))) *sessionLink = m[1].str();
    return Mailed(message, "Password");
  }
  TAnswer UploadFiles(const std::string& session, const std::vector<std::string>& files) {
    std::string args = CookieArg(session);
    for (const auto& f : files) args += "-F " + ShellQuote("files[]=@" + f) + " ";
    return resttest::Curl(args + ShellQuote(base + "patientaccess/patientupload/upload/"));
  }
  // The server patient id of the stored instance; "" when it is not stored.
  std::string PatientOfInstance(const std::string& sopInstanceUID) {
    auto rows = db->SelectDatasets(
        "select st.SERVERPATID from DICOMINSTAN i join DICOMSERIES se on (i.dcm20000E = se.dcm20000E) join STUDY "
        "st on (se.dcm20000D = st.dcm20000D) where i.dcm080018 = :0",
        {sopInstanceUID}, 10);
    return rows->Count() ? rows->GetItem(0).GetItem(0).GetAsString() : "";
  }
  int StoredInstances() {
    return static_cast<int>(db->SelectDatasets("select id from DICOMINSTAN", {}, 1000)->Count());
  }

  std::unique_ptr<testkit::TScopedEnv> caStore;
  std::string physician, inviter;
};

const char* const kCT = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";

// Saving creates the three rows and leads to the e-mail form; a form with errors
// still writes patient and account and carries their ids, so the corrected
// submission updates them.
TEST_F(PatientPagesTest, AnInvitationCreatesItsRowsOnceAndLeadsToTheEMailForm) {
  TAnswer missing = Invite({"email="});
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_NE(missing.body.find("Email address is missing!<br />"), std::string::npos) << missing.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(missing.body, m, std::regex(R"re(name="serverpatid"[^>]*value="([^"]+)")re")));
  const std::string patient = m[1].str();
  ASSERT_TRUE(std::regex_search(missing.body, m, std::regex(R"re(name="userid"[^>]*value="([^"]+)")re")));
  const std::string user = m[1].str();
  EXPECT_EQ(InvitationID(), "");

  TAnswer saved = Invite({"serverpatid=" + patient, "userid=" + user, "email=john@example.org"});
  ASSERT_EQ(saved.status, 303) << saved.body;
  const std::string invitation = InvitationID();
  ASSERT_FALSE(invitation.empty());
  EXPECT_EQ(saved.Header("location"), "/patientmanage/email?id=" + invitation);
  EXPECT_EQ(db->SelectDatasets("select id from PATIENTS", {}, 10)->Count(), 1u);
  EXPECT_EQ(db->SelectDatasets("select id from USERS where usertype = 'Patient'", {}, 10)->Count(), 1u);
  EXPECT_EQ(Column("PATIENTS", patient, "dcm100010"), "Doe^John");
  EXPECT_EQ(Column("PATIENTS", patient, "dcm100040"), "M");
  EXPECT_EQ(Column("USERS", user, "email"), "john@example.org");
  EXPECT_EQ(Column("USERS", user, "loginname"), "");  // pending until the e-mail form
  EXPECT_EQ(Column("PATIENTINVITATION", invitation, "serverpatid"), patient);
  EXPECT_EQ(Column("PATIENTINVITATION", invitation, "userid"), user);
  EXPECT_EQ(Column("PATIENTINVITATION", invitation, "physicianid"), physician);
  EXPECT_EQ(Column("PATIENTINVITATION", invitation, "status"), "Created");
  EXPECT_EQ(Column("PATIENTINVITATION", invitation, "passwordchanged"), "f");
  TArrayOfPatientID ids;
  db->GetPatientIDsOfServerPatID(ids, patient);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].IssuerOfPatientID, Settings().GetDicomAETitle());

  // The list shows it; the "error" and "message" parameters are shown escaped.
  TAnswer list = Get("patientmanage?error=%3Cscript%3Ex%3C/script%3E&message=a%26b", inviter);
  EXPECT_NE(list.body.find("<div class=\"alert alert-danger\">&lt;script&gt;x&lt;/script&gt;</div>"),
            std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find("<div class=\"alert alert-info\">a&amp;b</div>"), std::string::npos);
  EXPECT_NE(list.body.find("john@example.org"), std::string::npos);

  // The edit form shows the stored values; an id without invitation answers an empty body.
  TAnswer edit = Get("patientmanage/edit?id=" + invitation, inviter);
  EXPECT_NE(edit.body.find("value=\"Main Street 1\""), std::string::npos) << edit.body;
  for (const char* f : {"edit", "email"}) {
    TAnswer unknown = Get(std::string("patientmanage/") + f + "?id=NOSUCHROW", inviter);
    EXPECT_EQ(unknown.status, 200) << f;
    EXPECT_EQ(unknown.body, "") << f;
  }

  // Without the right every function is unknown.
  const std::string plain = LogIn("plain", {"pacs_fullread"});
  for (const char* f : {"", "add", "email?id=1"}) {
    TAnswer refused = Get(std::string("patientmanage/") + f, plain);
    EXPECT_EQ(refused.status, 404) << f;
  }
}

// The mail sent from the e-mail form gives the account a login name from its name
// (the first free of DoeJohn, DoeJohn0, ...) and a random password stored as a PBKDF2
// hash; a second mail keeps the name and replaces the password.
TEST_F(PatientPagesTest, TheSentMailMakesAccessDataThatLogIn) {
  dbtest::InsertRow(*db, "USERS", {{"loginname", "DoeJohn"}, {"usertype", "Patient"}});
  dbtest::InsertRow(*db, "USERS", {{"loginname", "DoeJohn0"}, {"usertype", "Patient"}});
  ASSERT_EQ(Invite().status, 303);
  const std::string invitation = InvitationID();
  const std::string user = Column("PATIENTINVITATION", invitation, "userid");
  const std::string first = SendEMailForm(invitation);
  EXPECT_NE(first.find("Dear Mr. "), std::string::npos) << first;
  EXPECT_EQ(Mailed(first, "Login name"), "DoeJohn1");
  const std::string password = Mailed(first, "Password");
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9]{8}"))) << password;
  EXPECT_TRUE(StartsWith(Column("USERS", user, "salt"), "pbkdf2-sha256$"));
  EXPECT_EQ(Column("USERS", user, "passwd").find(password), std::string::npos);

  const std::string second = SendEMailForm(invitation);
  EXPECT_EQ(Mailed(second, "Login name"), "DoeJohn1");
  const std::string newPassword = Mailed(second, "Password");
  EXPECT_NE(newPassword, password);
  EXPECT_EQ(FormLogin("DoeJohn1", password), "");
  EXPECT_EQ(FormLogin("DoeJohn1", newPassword).size(), 40u);
}

// Opening the e-mail form (a GET) changes no account, also when the form is opened
// again and nothing is sent: it makes no session, an active patient keeps the
// password she was mailed, and an account an administrator disabled stays disabled,
// also once a mail goes out.
TEST_F(PatientPagesTest, OpeningTheEMailFormChangesNoAccount) {
  const std::vector<std::string> tables = {"USERS", "SESSIONS"};
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "active");
    const std::string password = PreparePatient();
    const std::string invitation = InvitationID();
    const std::string user = Column("PATIENTINVITATION", invitation, "userid");
    const std::string login = Column("USERS", user, "loginname");
    if (disabled) {
      auto row = db->GetDatasetByID("USERS", user);
      row->FieldByName("status")->SetAsInteger(0);
      ASSERT_TRUE(db->UpdateDataset("USERS", *row));
    }
    const std::string before = dbtest::RowsSnapshot(*db, dbtest::IdAndHashQueries(tables));
    const std::string form = OpenEMailForm(invitation);
    EXPECT_NE(form.find("Dear Mr. "), std::string::npos) << form;
    EXPECT_EQ(dbtest::RowsSnapshot(*db, dbtest::IdAndHashQueries(tables)), before) << "the GET wrote";
    EXPECT_EQ(Column("USERS", user, "status"), disabled ? "0" : "1");
    EXPECT_EQ(FormLogin(login, password).size(), disabled ? 0u : 40u);
    if (disabled) {
      const std::string mailed = SendEMailForm(invitation);
      EXPECT_EQ(Column("USERS", user, "status"), "0") << "only an administrator enables it";
      EXPECT_EQ(FormLogin(login, Mailed(mailed, "Password")), "");
    }
    // The next round invites anew.
    ASSERT_TRUE(db->DeleteDataset("PATIENTINVITATION", invitation));
  }
}

// Sending: the mail with the decoded template reaches the server over plain text
// and STARTTLS (no authentication configured), the invitation is "Invited", and the
// outcome is URL-encoded into the redirect; a refused mail names the server's reply.
TEST_F(PatientPagesTest, SendingTheInvitationMailsTheAccessData) {
  const auto& certs = testing::TestCerts();
  ASSERT_EQ(Invite().status, 303);
  const std::string invitation = InvitationID();
  for (const char* mode : {"plain", "starttls"}) {
    SCOPED_TRACE(mode);
    TSmtpSink sink(mode, certs.serverCert, certs.serverKey);
    UseSink(sink, std::string(mode) == "plain" ? "None" : "StartTLS");
    const std::string message = OpenEMailForm(invitation);
    ASSERT_NE(message.find("Password:   <%= password %>"), std::string::npos) << message;
    TAnswer sent = Post("patientmanage/sendemail", inviter,
                        {"id=" + invitation, "from=pacs@example.org", "to=john@example.org",
                         "subject=Your invitation & more", "message=" + message});
    ASSERT_EQ(sent.status, 303) << sent.body;
    EXPECT_EQ(LocationParam(sent, "message"), "Successfully send email.");
    EXPECT_EQ(LocationParam(sent, "error"), "");
    auto mail = sink.NextMail();
    EXPECT_EQ(mail["to"], "john@example.org");
    EXPECT_EQ(mail["tls"], std::string(mode) == "plain" ? "0" : "1");
    EXPECT_EQ(mail["subject"], "Your invitation & more");
    // The form's text with the access data made for the mail.
    std::string filled = message;
    std::smatch link;
    ASSERT_TRUE(std::regex_search(mail["body"], link, std::regex("vexoserverid=([0-9A-F]{40})"))) << mail["body"];
    for (const auto& [placeholder, value] :
         {std::pair<std::string, std::string>{"<%= loginname %>", "DoeJohn"},
          {"<%= password %>", Mailed(mail["body"], "Password")}, {"<%= vexoserverid %>", link[1].str()}})
      filled.replace(filled.find(placeholder), placeholder.size(), value);
    EXPECT_EQ(mail["body"], filled);
    EXPECT_EQ(FormLogin("DoeJohn", Mailed(mail["body"], "Password")).size(), 40u);
    EXPECT_EQ(Column("PATIENTINVITATION", invitation, "status"), "Invited");
  }

  TSmtpSink sink("plain");
  UseSink(sink);
  TAnswer refused = Post("patientmanage/sendemail", inviter,
                         {"id=" + invitation, "from=pacs@example.org", "to=nobody@refused.example",
                          "subject=s", "message=m"});
  EXPECT_EQ(LocationParam(refused, "message"), "");
  EXPECT_EQ(LocationParam(refused, "error"), "Failed to send email. SMTP Message: 550 5.1.1 Mailbox unavailable.");
  TAnswer injected = Post("patientmanage/sendemail", inviter,
                          {"id=" + invitation, "from=pacs@example.org", "to=john@example.org\r\nBcc: x@example.org",
                           "subject=s", "message=m"});
  EXPECT_EQ(LocationParam(injected, "error"), "Failed to send email. SMTP Message: Invalid e-mail address..");
}

// The patient logs in with the mailed data or through the mailed session link, sees
// the study, and uploads with curl -F: the object is filed under the invited patient
// with the physician as reading physician; a file that is no DICOM is reported and
// skipped; the invitation becomes "UploadedData".
TEST_F(PatientPagesTest, ThePatientSeesAndUploadsIntoTheInvitedPatient) {
  std::string link;
  const std::string password = PreparePatient(&link);
  const std::string invitation = InvitationID();
  const std::string patient = Column("PATIENTINVITATION", invitation, "serverpatid");
  const std::string session = FormLogin("DoeJohn", password);
  ASSERT_EQ(session.size(), 40u);
  EXPECT_EQ(link, session);  // one session per user: the link's

  TAnswer empty = Get("patientaccess", session);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body.find("class=\"level1\""), std::string::npos);
  EXPECT_NE(empty.body.find("Patients Data Access"), std::string::npos);

  const std::string junk = work / "notes.txt";
  testkit::WriteFile(junk, "not a DICOM file");
  TAnswer upload = UploadFiles(session, {resttest::kJobTestFiles + "CT_small.dcm", junk});
  ASSERT_EQ(upload.status, 200) << upload.body;
  EXPECT_EQ(upload.Header("content-type").substr(0, 16), "application/json");
  EXPECT_EQ(upload.body,
            R"({"files":[{"name":"CT_small.dcm","stored":true},{"error":"No DICOM file.","name":"notes.txt","stored":false}]})");
  EXPECT_EQ(PatientOfInstance(kCT), patient);
  EXPECT_EQ(Column("PATIENTINVITATION", invitation, "status"), "UploadedData");
  auto stored = db->SelectDatasets(
      "select se.urlpath||i.filename from DICOMINSTAN i join DICOMSERIES se on (i.dcm20000E = se.dcm20000E) where "
      "i.dcm080018 = :0",
      {kCT}, 1);
  ASSERT_EQ(stored->Count(), 1u);
  const std::string dump =
      testkit::RunCommand("dcmdump " + ShellQuote(storage.GetLocalFileName(stored->GetItem(0).GetItem(0).GetAsString())))
          .output;
  EXPECT_NE(dump.find("[Welby^Marcus]"), std::string::npos) << dump;
  TArrayOfPatientID ids;
  db->GetPatientIDsOfServerPatID(ids, patient);  // the invitation's pair first, then the file's other ids
  ASSERT_GE(ids.size(), 1u);
  EXPECT_NE(dump.find("(0010,0020) LO [" + ids[0].PatientID + "]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("(0010,0021) LO [" + ids[0].IssuerOfPatientID + "]"), std::string::npos) << dump;

  // The session link opens the portal; the study is listed.
  TAnswer byLink = resttest::Curl(ShellQuote(base + "patientaccess?vexoserverid=" + link));
  ASSERT_EQ(byLink.status, 200) << byLink.body;
  EXPECT_NE(byLink.body.find("class=\"level1\""), std::string::npos) << byLink.body;
  EXPECT_NE(byLink.body.find("class=\"level2\""), std::string::npos);

  // A body sent as application/dicom is filed under the invited patient too.
  TAnswer body = resttest::Curl(CookieArg(session) + "--data-binary @" +
                                ShellQuote(resttest::kJobTestFiles + "MR_small.dcm") +
                                " -H 'Content-Type: application/dicom' " +
                                ShellQuote(base + "patientaccess/patientupload/upload/"));
  EXPECT_EQ(body.body, R"({"files":[{"name":"","stored":true}]})");
  EXPECT_EQ(PatientOfInstance("1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457"), patient);
}

// Patient A followed her mailed link in a browser; patient B opens her own link in
// the same browser (which sends A's cookie): the link's session is the one used and
// becomes the browser's cookie, so B's portal is shown and her upload is filed
// under B.
TEST_F(PatientPagesTest, AMailedLinkOpensItsOwnPatientInABrowserThatHoldsAnothersCookie) {
  struct TInvited {
    std::string link, patient;
  };
  auto invite = [&](const std::vector<std::string>& changes) {
    TAnswer saved = Invite(changes);
    EXPECT_EQ(saved.status, 303) << saved.body;
    const std::string invitation = LocationParam(saved, "id");
    const std::string message = SendEMailForm(invitation);
    TInvited invited;
    std::smatch m;
    if (std::regex_search(message, m, std::regex("vexoserverid=([0-9A-F]+)"))) invited.link = m[1].str();
    invited.patient = Column("PATIENTINVITATION", invitation, "serverpatid");
    return invited;
  };
  const TInvited a = invite({});
  const TInvited b = invite({"name.fn:1=Roe", "name.gn:1=Jane", "email=jane@example.org", "sex=F"});
  ASSERT_EQ(a.link.size(), 40u);
  ASSERT_EQ(b.link.size(), 40u);
  ASSERT_NE(a.patient, b.patient);
  const std::string jar = work / "browser-cookies";
  auto browser = [&](const std::string& args) {
    return resttest::Curl("-b " + ShellQuote(jar) + " -c " + ShellQuote(jar) + " " + args);
  };
  TAnswer first = browser(ShellQuote(base + "patientaccess?vexoserverid=" + a.link));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Cookie("vexoserverid"), a.link);

  TAnswer second = browser(ShellQuote(base + "patientaccess?vexoserverid=" + b.link));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.Cookie("vexoserverid"), b.link);
  // The portal's upload sends the cookie alone.
  TAnswer upload = browser("-F " + ShellQuote("files[]=@" + resttest::kJobTestFiles + "CT_small.dcm") + " " +
                           ShellQuote(base + "patientaccess/patientupload/upload/"));
  EXPECT_EQ(upload.body, R"({"files":[{"name":"CT_small.dcm","stored":true}]})");
  EXPECT_EQ(PatientOfInstance(kCT), b.patient);
  // B's portal lists what she uploaded; the link again, its session already the cookie, sets none.
  TAnswer again = browser(ShellQuote(base + "patientaccess?vexoserverid=" + b.link));
  EXPECT_NE(again.body.find("class=\"level1\""), std::string::npos) << again.body;
  EXPECT_EQ(again.Cookie("vexoserverid"), "<none>");
  // A's link still opens A's portal, which lists nothing.
  TAnswer back = browser(ShellQuote(base + "patientaccess?vexoserverid=" + a.link));
  EXPECT_EQ(back.Cookie("vexoserverid"), a.link);
  EXPECT_EQ(back.body.find("class=\"level1\""), std::string::npos) << back.body;
}

// An administrator deletes an invited patient's account: the mailed link and the
// open session end at their next request, and an upload stores nothing.
TEST_F(PatientPagesTest, ADeletedPatientsLinkAndSessionEndAtTheirNextRequest) {
  std::string link;
  PreparePatient(&link);
  ASSERT_EQ(link.size(), 40u);
  ASSERT_EQ(resttest::Curl(ShellQuote(base + "patientaccess?vexoserverid=" + link)).status, 200);
  const std::string user = Column("PATIENTINVITATION", InvitationID(), "userid");
  ASSERT_TRUE(db->DeleteDataset("USERS", user));
  TAnswer byLink = resttest::Curl(ShellQuote(base + "patientaccess?vexoserverid=" + link));
  EXPECT_EQ(byLink.status, 303) << byLink.body;
  EXPECT_EQ(byLink.Header("location"), "/login");
  TAnswer upload = UploadFiles(link, {resttest::kJobTestFiles + "CT_small.dcm"});
  EXPECT_NE(upload.status, 200) << upload.body;
  EXPECT_EQ(StoredInstances(), 0);
  auto row = db->GetDatasetByField("SESSIONS", "TOKENHASH", TNewSessionCache::TokenHash(link));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FieldByName("valid")->GetAsString(), "F");
}

// A patient's upload is filed under the invited patient or not at all: a file of another
// patient's study (its Study Instance UID, in a series of its own) or series (its Series
// Instance UID, in a study of its own) is answered "Not stored." and leaves that
// patient's study and series as they were; the same file with UIDs of its own is stored
// under the invited patient.
TEST_F(PatientPagesTest, AnUploadIntoAnotherPatientsStudyOrSeriesIsRefused) {
  VEXO_REQUIRE_TOOL("dcmodify");
  const std::string mrObject = Upload("MR_small.dcm");  // another patient's study
  const std::string other = PatientOfInstance(mrObject);
  ASSERT_FALSE(other.empty());
  const std::string mrStudy = "1.3.6.1.4.1.5962.1.2.4.20040826185059.5457";
  const std::string mrSeries =
      db->SelectDatasets("select dcm20000E from DICOMSERIES where dcm20000D = :0", {mrStudy}, 2)->GetItem(0).GetItem(0).GetAsString();
  const std::string password = PreparePatient();
  const std::string patient = Column("PATIENTINVITATION", InvitationID(), "serverpatid");
  const std::string session = FormLogin("DoeJohn", password);
  ASSERT_EQ(session.size(), 40u);
  auto rowsOf = [&](const std::string& sql, const std::string& uid) {
    return db->SelectDatasets(sql, {uid}, 100)->Count();
  };

  struct TCase {
    const char* what;
    std::string study, series;  // "" keeps MR_small's
    bool stored;
  };
  const std::vector<TCase> cases = {
      {"another patient's study", "", "1.2.826.0.1.3680043.2.1143.141.2.1", false},
      {"another patient's series", "1.2.826.0.1.3680043.2.1143.141.3", "", false},
      {"UIDs of its own", "1.2.826.0.1.3680043.2.1143.141.4", "1.2.826.0.1.3680043.2.1143.141.4.1", true},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = work / ("upload-" + std::to_string(++n) + ".dcm");
    const std::string sop = "1.2.826.0.1.3680043.2.1143.141.9." + std::to_string(n);
    testkit::RunCommand("cp " + ShellQuote(resttest::kJobTestFiles + "MR_small.dcm") + " " + ShellQuote(file));
    std::string command = "dcmodify -nb -m " + ShellQuote("(0008,0018)=" + sop);
    if (!c.study.empty()) command += " -m " + ShellQuote("(0020,000d)=" + c.study);
    if (!c.series.empty()) command += " -m " + ShellQuote("(0020,000e)=" + c.series);
    testkit::TCommandResult made = testkit::RunCommand(command + " " + ShellQuote(file));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const size_t studies = rowsOf("select id from STUDY where dcm20000D = :0", mrStudy);
    const size_t series = rowsOf("select id from DICOMSERIES where dcm20000E = :0", mrSeries);
    const size_t instances = rowsOf("select id from DICOMINSTAN where dcm20000E = :0", mrSeries);

    TAnswer upload = UploadFiles(session, {file});
    const std::string name = "upload-" + std::to_string(n) + ".dcm";
    if (c.stored) {
      EXPECT_EQ(upload.body, R"({"files":[{"name":")" + name + R"(","stored":true}]})");
      EXPECT_EQ(PatientOfInstance(sop), patient);
    } else {
      EXPECT_EQ(upload.body, R"({"files":[{"error":"Not stored.","name":")" + name + R"(","stored":false}]})");
      EXPECT_EQ(rowsOf("select id from DICOMINSTAN where dcm080018 = :0", sop), 0u);
    }
    EXPECT_EQ(rowsOf("select id from STUDY where dcm20000D = :0", mrStudy), studies);
    EXPECT_EQ(rowsOf("select id from DICOMSERIES where dcm20000E = :0", mrSeries), series);
    EXPECT_EQ(rowsOf("select id from DICOMINSTAN where dcm20000E = :0", mrSeries), instances);
    EXPECT_EQ(PatientOfInstance(mrObject), other);
    EXPECT_EQ(rowsOf("select id from STUDY where SERVERPATID = :0", other), 1u);
  }
}

// A patient without an invitation stores nothing (neither road); a user who is
// neither a patient nor an inviter gets no upload function.
TEST_F(PatientPagesTest, UploadsWithoutAnInvitationOrRightStoreNothing) {
  dbtest::InsertRow(*db, "USERS", {{"loginname", "lonely"}, {"usertype", "Patient"}, {"status", "1"}});
  auto row = db->GetDatasetByFields("users", {"loginname"}, {"lonely"});
  const TPasswordHash hash = HashPasswordPBKDF2("secret-pw", 1000);
  row->FieldByName("passwd")->SetAsString(hash.passwd);
  row->FieldByName("salt")->SetAsString(hash.salt);
  ASSERT_TRUE(db->UpdateDataset("users", *row));
  const std::string lonely = FormLogin("lonely", "secret-pw");
  ASSERT_EQ(lonely.size(), 40u);
  TAnswer upload = UploadFiles(lonely, {resttest::kJobTestFiles + "CT_small.dcm"});
  EXPECT_EQ(upload.body, R"({"files":[{"error":"No invitation.","name":"CT_small.dcm","stored":false}]})");
  TAnswer body = resttest::Curl(CookieArg(lonely) + "--data-binary @" +
                                ShellQuote(resttest::kJobTestFiles + "CT_small.dcm") +
                                " -H 'Content-Type: application/dicom' " +
                                ShellQuote(base + "patientaccess/patientupload/upload/"));
  EXPECT_EQ(body.body, R"({"files":[{"error":"No invitation.","name":"","stored":false}]})");
  EXPECT_EQ(StoredInstances(), 0);
  EXPECT_EQ(Get("patientaccess", lonely).body.find("class=\"level0\""), std::string::npos);

  const std::string plain = LogIn("plain", {"pacs_fullread"});
  EXPECT_EQ(UploadFiles(plain, {resttest::kJobTestFiles + "CT_small.dcm"}).status, 404);
  EXPECT_EQ(Get("patientaccess", plain).status, 200);
  EXPECT_EQ(StoredInstances(), 0);
}

// The rows an invitation or an upload writes.
const std::vector<std::string> kPortalTables = {"PATIENTS", "PATIENTIDMAP", "USERS", "PATIENTINVITATION",
                                                "DICOMINSTAN"};

// Refuses an invitation row naming the physician REFUSED and an identifier map row
// of a patient named Refused^Upload.
class PatientPagesRefusedTest : public PatientPagesTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("isql-fb");
    ASSERT_EQ(dbtest::AddRefusingTriggers(
                  fresh, {"create trigger t_test_invitation for patientinvitation before insert or update as begin "
                          "if (new.physicianid = 'REFUSED') then exception e_test_refused; end",
                          "create trigger t_test_map for patientidmap before insert as begin "
                          "if (exists (select 1 from patients p where p.id = new.serverpatid and "
                          "p.dcm100010 = 'Refused^Upload')) then exception e_test_refused; end"}),
              "");
    PatientPagesTest::SetUp();
  }
  // A new invitation of John Doe; its id, its patient in patient.
  std::string NewInvitation(std::string& patient) {
    TAnswer saved = Invite();
    EXPECT_EQ(saved.status, 303) << saved.body;
    const std::string invitation = LocationParam(saved, "id");
    patient = Column("PATIENTINVITATION", invitation, "serverpatid");
    return invitation;
  }
};

// The invitation writes the patient with its identifier, the account and the
// invitation in one transaction, and its edit their updates; the upload gives a
// patient without identifier one before it stores. Refused at the last row: the
// answer names the failure and no row changed. Accepted: every row is written.
TEST_F(PatientPagesRefusedTest, AnInvitationOrUploadRefusedAtItsLastRowChangesNoRow) {
  struct TCase {
    const char* what;
    // Stores what the action needs; the action.
    std::function<std::function<TAnswer()>(bool refused)> arrange;
    int refusedStatus;
    std::string refusedAnswer;  // a part of the refused answer's body
    std::vector<int> change;    // rows of kPortalTables after minus before, when accepted
    std::function<void()> accepted;
  };
  std::string patient;
  const std::vector<TCase> cases = {
      {"a new invitation",
       [&](bool refused) {
         return [this, refused] { return Invite({"physician=" + (refused ? std::string("REFUSED") : physician)}); };
       },
       200, "Unable to insert data in database.", {1, 1, 1, 1, 0}, nullptr},
      {"the edit of an invitation",
       [&](bool refused) {
         const std::string invitation = NewInvitation(patient);
         const std::string user = Column("PATIENTINVITATION", invitation, "userid");
         return [=, this] {
           return Invite({"id=" + invitation, "serverpatid=" + patient, "userid=" + user, "name.gn:1=Johnny",
                          "email=johnny@example.org", "physician=" + (refused ? std::string("REFUSED") : physician)});
         };
       },
       200, "Unable to update invitation data in database.", {0, 0, 0, 0, 0},
       [&] { EXPECT_EQ(Column("PATIENTS", patient, "dcm100010"), "Doe^Johnny"); }},
      {"an upload for a patient without identifier",
       [&](bool refused) {
         const std::string invitation = NewInvitation(patient);
         auto row = db->GetDatasetByID("PATIENTS", patient);
         row->FieldByName("dcm100010")->SetAsString(refused ? "Refused^Upload" : "Accepted^Upload");
         EXPECT_TRUE(db->UpdateDataset("PATIENTS", *row));
         db->DeletePatientIDMappings(patient);
         const std::string message = SendEMailForm(invitation);
         const std::string session = FormLogin(Mailed(message, "Login name"), Mailed(message, "Password"));
         EXPECT_EQ(session.size(), 40u);
         return [=, this] { return UploadFiles(session, {resttest::kJobTestFiles + "CT_small.dcm"}); };
       },
       // Accepted: the portal's pair, then the file's two other patient IDs.
       200, R"({"files":[{"error":"Not stored.","name":"CT_small.dcm","stored":false}]})", {0, 3, 0, 0, 1},
       [&] {
         EXPECT_EQ(PatientOfInstance(kCT), patient);
         TArrayOfPatientID ids;
         db->GetPatientIDsOfServerPatID(ids, patient);
         ASSERT_FALSE(ids.empty());
         EXPECT_TRUE(StartsWith(ids[0].PatientID, "Accepted^Upload")) << ids[0].PatientID;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool refused : {true, false}) {
      SCOPED_TRACE(refused ? "refused" : "accepted");
      const std::function<TAnswer()> act = c.arrange(refused);
      const std::string before = dbtest::RowsSnapshot(*db, dbtest::IdAndHashQueries(kPortalTables));
      const std::vector<int> counts = dbtest::RowCounts(*db, kPortalTables);
      TAnswer answer = act();
      if (refused) {
        EXPECT_EQ(answer.status, c.refusedStatus) << answer.body;
        EXPECT_NE(answer.body.find(c.refusedAnswer), std::string::npos) << answer.body;
        EXPECT_EQ(dbtest::RowsSnapshot(*db, dbtest::IdAndHashQueries(kPortalTables)), before);
        continue;
      }
      EXPECT_NE(answer.status, 500) << answer.body;
      EXPECT_EQ(answer.body.find(c.refusedAnswer), std::string::npos) << answer.body;
      EXPECT_EQ(dbtest::RowCountChange(counts, dbtest::RowCounts(*db, kPortalTables)), c.change);
      if (c.accepted) c.accepted();
    }
  }
}

}  // namespace
}  // namespace vexo
