// The "email" service on a real web server: jobs started with curl mail stored
// objects through a local SMTP server (aiosmtpd), which parses each message with
// Python's email module and saves the attachments; DCMTK's dcmdump reads the DICOM
// ones.
#include "web/rest/EMailREST.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "imaging/DataCache.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "testkit/dicom/EncapsulatedPdf.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/net/SmtpSink.h"
#include "testkit/net/TestCerts.h"
#include "testkit/rest/JobTestSupport.h"

namespace vexo {
namespace {

using resttest::JsonText;
using resttest::TAnswer;
using testing::TSmtpSink;

int MailJsonInt(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\" : ";
  size_t at = body.find(key);
  return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + key.size());
}

class EMailRESTTest : public resttest::TJobServiceFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("dcmdump");
    VEXO_REQUIRE_DATA(resttest::kJobTestFiles + "CT_small.dcm", resttest::kJobTestFiles + "MR_small_implicit.dcm",
                      resttest::kJobTestFiles + "SC_rgb_jpeg_dcmtk.dcm");
    resttest::TRESTServiceFixture::SetUp();
    cache = std::make_shared<TDataCache>();
    cache->SetStorageControler(&storage);
    SetGlobalDataCache(cache);
    caStore = std::make_unique<testkit::TScopedEnv>("SSL_CERT_FILE", testing::TestCerts().caCert);
  }
  void TearDown() override {
    resttest::TJobServiceFixture::TearDown();
    SetGlobalDataCache(nullptr);
    for (auto set : {&TSettings::SetSMTPServer, &TSettings::SetSMTPPort, &TSettings::SetSMTPUsername,
                     &TSettings::SetSMTPPassword, &TSettings::SetSMTPMailFrom})
      (Settings().*set)("");
    Settings().SetSMTPConnectionSecurity("None");
  }
  void UseSink(const TSmtpSink& sink, const std::string& security = "None", bool credentials = true) {
    Settings().SetSMTPServer("localhost");
    Settings().SetSMTPPort(sink.Port());
    Settings().SetSMTPConnectionSecurity(security);
    Settings().SetSMTPUsername(credentials ? TSmtpSink::kUser : "");
    Settings().SetSMTPPassword(credentials ? TSmtpSink::kPassword : "");
    Settings().SetSMTPMailFrom("pacs@example.org");
  }
  std::string StorePdf() {
    const std::string file = work / "doc.dcm";
    testkit::WriteFile(file, testing::EncapsulatedPdfFile("%PDF-1.4 mailed documents\n%%EOF\n",
                                                          {"1.2.826.0.1.3680043.2.1125.8.1",
                                                           "1.2.826.0.1.3680043.2.1125.8.2",
                                                           "1.2.826.0.1.3680043.2.1125.8.3"}));
    if (writer.empty()) writer = LogIn("writer", {"pacs_writeto", "pacs_fullread"});
    TAnswer a = Send("POST", "rest/json/pacs", writer, file);
    EXPECT_EQ(a.status, 201) << a.body;
    return JsonText(a.body, "id");
  }
  static std::string Body(const std::string& to, const std::string& format, const std::string& instances,
                          const std::string& series, const std::string& subject = "Images") {
    return "{\"dataset\": {\"emailto\": \"" + to + "\", \"subject\": \"" + subject +
           "\", \"message\": \"Dear colleague,\\nsee the images.\\n\", \"imageformat\": \"" + format +
           "\", \"instanceuids\": [" + instances + "], \"seriesuids\": [" + series + "]}}";
  }
  // Starts a job and waits for its end (progress 100); the final status text.
  std::string RunJob(const std::string& session, const std::string& body) {
    const std::string file = work / "body.json";
    testkit::WriteFile(file, body);
    TAnswer started = Send("POST", "rest/json/email", session, file, "application/json");
    EXPECT_EQ(started.status, 201) << started.body;
    const std::string id = JsonText(started.body, "id");
    std::string last;
    EXPECT_TRUE(testkit::WaitUntil([&] {
      last = Get("rest/json/email/" + id, session).body;
      return MailJsonInt(last, "progress") == 100;
    })) << last;
    return JsonText(last, "sendstatus");
  }
  std::string Dump(const std::string& file) {
    return testkit::RunCommand("dcmdump " + testkit::ShellQuote(file)).output;
  }

  std::shared_ptr<TDataCache> cache;
  std::unique_ptr<testkit::TScopedEnv> caStore;
};

// Images rendered as PNG and JPEG, a PDF document, over STARTTLS; the text and one
// attachment per instance in the order given, the series' in instance order.
TEST_F(EMailRESTTest, RenderedImagesAndDocumentsAreAttachedOverStartTls) {
  const auto& certs = testing::TestCerts();
  testkit::TTempDir saved;
  TSmtpSink sink("starttls", certs.serverCert, certs.serverKey, {"--save-dir", saved.Path()});
  UseSink(sink, "StartTLS");
  const std::string ct = Upload("CT_small.dcm");
  const std::string pdf = StorePdf();
  const std::string mr = Upload("MR_small_implicit.dcm");
  const std::string sender = LogIn("sender", {"web_forward", "pacs_fullread"});

  EXPECT_EQ(RunJob(sender, Body("doc@example.org", "png", "\"" + ct + "\", \"" + pdf + "\"", "\"" + SeriesOf(mr) + "\"")),
            "Successfully sent email.");
  auto mail = sink.NextMail();
  EXPECT_EQ(mail["tls"], "1");
  EXPECT_EQ(mail["from"], "pacs@example.org");
  EXPECT_EQ(mail["to"], "doc@example.org");
  EXPECT_EQ(mail["subject"], "Images");
  EXPECT_EQ(mail["body"], "Dear colleague,\nsee the images.\n");
  EXPECT_EQ(mail["attachments"], ct + ".png|image/png;" + pdf + ".pdf|application/pdf;" + mr + ".png|image/png");
  EXPECT_EQ(testkit::ReadFile(saved / (pdf + ".pdf")), "%PDF-1.4 mailed documents\n%%EOF\n");
  EXPECT_TRUE(StartsWith(testkit::ReadFile(saved / (ct + ".png")), "\x89PNG\r\n")) << "not a PNG";

  EXPECT_EQ(RunJob(sender, Body("doc@example.org", "jpeg", "\"" + ct + "\"", "")), "Successfully sent email.");
  mail = sink.NextMail();
  EXPECT_EQ(mail["attachments"], ct + ".jpg|image/jpeg");
  EXPECT_TRUE(StartsWith(testkit::ReadFile(saved / (ct + ".jpg")), "\xFF\xD8\xFF")) << "not a JPEG";
}

// Any other image format attaches DICOM files: native data in explicit VR little
// endian, compressed frames that cannot be decoded as they are stored. Two
// addresses are two recipients in one To line; the user's own address is the sender.
TEST_F(EMailRESTTest, DicomFilesGoToEveryRecipientFromTheUsersAddress) {
  testkit::TTempDir saved;
  TSmtpSink sink("plain", "", "", {"--save-dir", saved.Path()});
  UseSink(sink);
  const std::string mr = Upload("MR_small_implicit.dcm");
  const std::string jpeg = Upload("SC_rgb_jpeg_dcmtk.dcm");
  const std::string senderID = AddWebUser("sender", {"web_forward", "pacs_fullread"});
  auto user = db->GetDatasetByID("users", senderID);
  user->FieldByName("email")->SetAsString("radiology@example.org");
  ASSERT_TRUE(db->UpdateDataset("users", *user));
  const std::string sender = LogInAs("sender");

  EXPECT_EQ(RunJob(sender, Body("a@example.org, \\\"Doe, B\\\" <b@example.org>", "dicom",
                                "\"" + mr + "\", \"" + jpeg + "\"", "")),
            "Successfully sent email.");
  auto mail = sink.NextMail();
  EXPECT_EQ(mail["from"], "radiology@example.org");
  EXPECT_EQ(mail["hfrom"], "radiology@example.org");
  EXPECT_EQ(mail["to"], "a@example.org,b@example.org");
  EXPECT_EQ(mail["hto"], "a@example.org, \"Doe, B\" <b@example.org>");
  EXPECT_EQ(mail["attachments"], mr + ".dcm|application/dicom;" + jpeg + ".dcm|application/dicom");
  const std::string native = Dump(saved / (mr + ".dcm"));
  EXPECT_NE(native.find("=LittleEndianExplicit"), std::string::npos) << native;
  EXPECT_NE(native.find("# 8192, 1 PixelData"), std::string::npos) << native;
  const std::string compressed = Dump(saved / (jpeg + ".dcm"));
  EXPECT_NE(compressed.find("=JPEGBaseline"), std::string::npos) << compressed;
}

// Instances given by UID pass the sender's access rules as series do: one the rules
// hide is refused in the words of one not stored, and no mail goes; what they show goes.
// A sender with the forward right alone (no read right, no rule) mails nothing.
TEST_F(EMailRESTTest, InstancesFollowTheSendersAccessRules) {
  TSmtpSink sink("plain");
  UseSink(sink);
  const std::string ct = Upload("CT_small.dcm");
  const std::string mr = Upload("MR_small_implicit.dcm");
  AddWebUser("ctonly", {"web_forward"}, {"se.DCM080060 = 'CT'"});
  const std::string ctOnly = LogInAs("ctonly");
  EXPECT_EQ(RunJob(ctOnly, Body("doc@example.org", "dicom", "\"" + ct + "\", \"" + mr + "\"", "")),
            "Failed to get get url. SOP Instance UID: " + mr + ".");
  EXPECT_EQ(RunJob(ctOnly, Body("doc@example.org", "dicom", "\"" + ct + "\"", "\"" + SeriesOf(mr) + "\"")),
            "Failed to find instances. Series Instance UID: " + SeriesOf(mr) + ".");
  // The forward right alone reads nothing: neither "pacs_fullread" nor an access rule.
  const std::string forwardOnly = LogIn("forwarder", {"web_forward"});
  EXPECT_EQ(RunJob(forwardOnly, Body("outside@example.org", "dicom", "\"" + ct + "\"", "")),
            "Failed to get get url. SOP Instance UID: " + ct + ".");
  EXPECT_EQ(RunJob(forwardOnly, Body("outside@example.org", "dicom", "", "\"" + SeriesOf(ct) + "\"")),
            "Failed to find instances. Series Instance UID: " + SeriesOf(ct) + ".");
  EXPECT_EQ(RunJob(ctOnly, Body("doc@example.org", "dicom", "\"" + ct + "\"", "", "the CT")), "Successfully sent email.");
  auto mail = sink.NextMail();
  EXPECT_EQ(mail["subject"], "the CT");
  EXPECT_EQ(mail["attachments"], ct + ".dcm|application/dicom");
}

// A mail goes only with every image asked for attached: an instance UID that is not
// stored, a stored file that is gone, and one that cannot be read whole (random bytes,
// cut short) each end the job with the failure that names it, and nothing is sent.
TEST_F(EMailRESTTest, AMailGoesOnlyWithEveryImageAskedFor) {
  testkit::TTempDir saved;
  TSmtpSink sink("plain", "", "", {"--save-dir", saved.Path()});
  UseSink(sink);
  const std::string ct = Upload("CT_small.dcm");
  const std::string study = "1.2.826.0.1.3680043.9.124.2", series = study + ".1";
  ASSERT_TRUE(retrievetest::StoreCTStudy(*db, storage, study, 4, 4));
  auto instance = [&](int n) { return retrievetest::InstanceUID(study, n); };
  const std::string gone = StoredURL(instance(2)), noise = StoredURL(instance(3)), cut = StoredURL(instance(4));
  ASSERT_TRUE(std::filesystem::remove(storage.GetLocalFileName(gone)));
  retrievetest::DamageFile(storage.GetLocalFileName(noise), retrievetest::TDamage::RandomBytes);
  retrievetest::DamageFile(storage.GetLocalFileName(cut), retrievetest::TDamage::CutShort);
  const std::string sender = LogIn("sender", {"web_forward", "pacs_fullread"});
  auto quoted = [](const std::string& uid) { return "\"" + uid + "\""; };
  const struct {
    const char* name;
    std::string instances, series, finalText, attachments;  // attachments "": no mail
    const char* format = "dicom";
  } cases[] = {
      {"stored instances", quoted(ct) + ", " + quoted(instance(1)), "", "Successfully sent email.",
       ct + ".dcm|application/dicom;" + instance(1) + ".dcm|application/dicom"},
      {"a stored instance and one never stored", quoted(ct) + ", " + quoted("1.2.3.4.5.6.7.995"), "",
       "Failed to get get url. SOP Instance UID: 1.2.3.4.5.6.7.995.", ""},
      {"one never stored before a stored one", quoted("1.2.3.4.5.6.7.995") + ", " + quoted(ct), "",
       "Failed to get get url. SOP Instance UID: 1.2.3.4.5.6.7.995.", ""},
      {"a stored instance and one whose file is gone", quoted(instance(2)) + ", " + quoted(ct), "",
       "Failed to load data. URL: " + gone, ""},
      {"a file of random bytes", quoted(ct) + ", " + quoted(instance(3)), "", "Failed to load data. URL: " + noise, ""},
      {"a file cut short", quoted(instance(4)), "", "Failed to load data. URL: " + cut, ""},
      {"a file cut short, as a picture", quoted(instance(4)), "", "Failed to load data. URL: " + cut, "", "png"},
      {"a file of random bytes, as a picture", quoted(instance(3)), "", "Failed to load data. URL: " + noise, "", "png"},
      {"a stored instance, as a picture", quoted(instance(1)), "", "Successfully sent email.",
       instance(1) + ".png|image/png", "png"},
      {"a series with a file gone, one of random bytes and one cut short", "", quoted(series),
       "Failed to load data. URL: " + cut, ""},
      {"a series that reaches nothing", quoted(ct), quoted("1.2.3.4.5.6.7.994"),
       "Failed to find instances. Series Instance UID: 1.2.3.4.5.6.7.994.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunJob(sender, Body("doc@example.org", c.format, c.instances, c.series, c.name)), c.finalText);
    if (!c.attachments.empty()) {
      auto mail = sink.NextMail();
      EXPECT_EQ(mail["subject"], c.name);
      EXPECT_EQ(mail["attachments"], c.attachments);
    }
  }
  // None of the failed jobs sent: the next mail in the sink is a later good one.
  EXPECT_EQ(RunJob(sender, Body("doc@example.org", "dicom", quoted(ct), "", "the good one")), "Successfully sent email.");
  EXPECT_EQ(sink.NextMail()["subject"], "the good one");
}

// No mail without authentication, nor to an address that would break the dialogue;
// a server that does not answer is named with its port.
TEST_F(EMailRESTTest, FailuresEndTheJobWithTheReasonAndSendNothing) {
  TSmtpSink sink("plain");
  const std::string ct = Upload("CT_small.dcm");
  const std::string sender = LogIn("sender", {"web_forward", "pacs_fullread"});

  UseSink(sink, "None", false);
  const std::string unauthenticated = RunJob(sender, Body("doc@example.org", "png", "\"" + ct + "\"", ""));
  EXPECT_TRUE(StartsWith(unauthenticated, "Failed to send email. SMTP Message: Authorisation failed. 250-localhost"))
      << unauthenticated;

  UseSink(sink);
  EXPECT_EQ(RunJob(sender, Body("doc@example.org\\r\\nRCPT TO:<evil@example.org>", "png", "", "")),
            "Failed to send email. SMTP Message: Invalid e-mail address.");

  std::string closedPort;
  {
    TSmtpSink gone("plain");
    closedPort = gone.Port();
  }
  Settings().SetSMTPServer("127.0.0.1:" + closedPort);
  Settings().SetSMTPPort("1");
  EXPECT_EQ(RunJob(sender, Body("doc@example.org", "png", "", "")),
            "Failed to send email. SMTP Message: Failed to connect to server '127.0.0.1:" + closedPort + "'.");

  // Only the good mail afterwards reaches the sink.
  UseSink(sink);
  EXPECT_EQ(RunJob(sender, Body("doc@example.org", "png", "", "", "the good one")), "Successfully sent email.");
  EXPECT_EQ(sink.NextMail()["subject"], "the good one");

  // Bodies that do not follow the form start no job; the right is needed.
  const std::string file = work / "bad.json";
  testkit::WriteFile(file, "{\"dataset\": {\"emailto\": \"a@example.org\", \"subject\": \"s\", \"message\": \"m\", "
                           "\"instanceuids\": [], \"seriesuids\": []}}");
  EXPECT_EQ(Send("POST", "rest/json/email", sender, file, "application/json").status, 500);
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  testkit::WriteFile(file, Body("doc@example.org", "png", "", ""));
  EXPECT_EQ(Send("POST", "rest/json/email", reader, file, "application/json").status, 401);
}

// A transport that hands over the message's data in four pieces and notes the job's
// progress after each.
class TPieceTransport : public TMailTransport {
 public:
  explicit TPieceTransport(const TSendEMailThread& job) : job_(job) {}
  bool Send(const TMailServer&, const TMailMessage&, std::string&) override { return true; }
  bool SendWithProgress(const TMailServer&, const TMailMessage&, std::string&,
                        const TMailProgress& progress) override {
    for (uint64_t done = 1; done <= 4; ++done) {
      progress(done, 4);
      seen.push_back(job_.Progress());
    }
    return true;
  }
  std::vector<int> seen;

 private:
  const TSendEMailThread& job_;
};

// While the mail is being sent, the job's progress follows the bytes that have passed,
// from 50 up to 99; 100 only once the job has ended.
TEST(EMailJobProgress, MovesWithTheBytesSent) {
  auto job = std::make_shared<TSendEMailThread>("mail");
  auto transport = std::make_shared<TPieceTransport>(*job);
  job->SetTransport(transport);
  job->SetDelay([](long) { return true; });  // no hold after the end
  job->Start();
  EXPECT_TRUE(testkit::WaitUntil([&] { return job->Progress() == 100; }));
  job->Terminate();
  job->WaitFor();
  EXPECT_EQ(transport->seen, (std::vector<int>{62, 74, 86, 99}));
  EXPECT_EQ(job->Message(), "Successfully sent email.");
}

// The server's stop ends an e-mail job before its mail goes, as a failure does: a job
// told to end as it starts sends no mail and says it was cancelled.
TEST(EMailJobStop, AJobToldToEndSendsNoMail) {
  auto job = std::make_shared<TSendEMailThread>("stopped mail");
  auto transport = std::make_shared<TPieceTransport>(*job);
  job->SetTransport(transport);
  job->Terminate();
  job->Start();
  job->WaitFor();
  EXPECT_TRUE(transport->seen.empty()) << "a mail went";
  EXPECT_EQ(job->Message(), "E-mail job was canceled");
  EXPECT_EQ(job->Progress(), 100);
}

}  // namespace
}  // namespace vexo
