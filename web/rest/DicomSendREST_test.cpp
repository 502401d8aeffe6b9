// The "dicomsend" service on a real web server: jobs started with curl send stored
// objects to DCMTK's storescp (plain and TLS), the receiver list, the right check,
// the dispatch of bodies and methods, and the access rules on the items.
#include "web/rest/DicomSendREST.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/Log.h"
#include "net/TlsContext.h"
#include "base/MaintenanceThread.h"
#include "storage/SecondaryStoreMover.h"
#include "testkit/storage/DiskStore.h"
#include "web/rest/DownloadZipJob.h"
#include "web/rest/SendJobs.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/dicomnet/StoreSCPPeer.h"
#include "testkit/net/TestCerts.h"
#include "testkit/net/ThrottledRelay.h"
#include "testkit/rest/JobTestSupport.h"

namespace vexo {
namespace {

using resttest::JsonText;
using resttest::TAnswer;

class DicomSendRESTTest : public resttest::TJobServiceFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("storescp");
    VEXO_REQUIRE_DATA(resttest::kJobTestFiles + "CT_small.dcm", resttest::kJobTestFiles + "MR_small.dcm");
    resttest::TRESTServiceFixture::SetUp();
  }
  void TearDown() override {
    SetSendJobTlsOptions(TTlsClientOptions{});
    resttest::TJobServiceFixture::TearDown();
  }
  // A DICOM node on the port; its USERS id.
  std::string AddReceiver(const std::string& login, int port, bool tls = false,
                          TDicomAuthenticationType auth = datDicom, const std::string& realName = "",
                          const std::string& userType = "DICOMModality") {
    TUserAccount a;
    a.LoginName = login;
    a.RealName = realName;
    a.AETitle = "STORESCP";
    a.IPAddress = "127.0.0.1";
    a.IPPort = std::to_string(port);
    a.UseTLS = tls;
    a.UserType = userType;
    a.DicomAuthType = auth;
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id));
    return id;
  }
  static std::string Body(const std::string& receiver, const std::string& instances, const std::string& series) {
    return "{\"dataset\": {\"receiver\": \"" + receiver + "\", \"instanceuids\": [" + instances +
           "], \"seriesuids\": [" + series + "]}}";
  }
  TAnswer Post(const std::string& session, const std::string& body, const std::string& path = "rest/json/dicomsend") {
    return PostJob(path, session, body);
  }
  // Starts a job and waits until it has finished (progress 100); its last status body.
  std::string RunJob(const std::string& session, const std::string& body) {
    return RunJobAt("rest/json/dicomsend", session, body);
  }
};

TEST_F(DicomSendRESTTest, AJobSendsItsSeriesAndInstancesToTheNode) {
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string ct = Upload("CT_small.dcm");
  const std::string mr = Upload("MR_small.dcm");
  const std::string receiver = AddReceiver("node", scp.peer->Port());
  const std::string sender = LogIn("sender", {"web_forward", "pacs_fullread"});
  // Repeated values are one item each: one CT (through its series), one MR.
  const std::string status = RunJob(
      sender, Body(receiver, "\"" + mr + "\", \"" + mr + "\"", "\"" + SeriesOf(ct) + "\", \"" + SeriesOf(ct) + "\""));
  EXPECT_EQ(JsonText(status, "sendstatus"), "Success: All instances sent.") << status;
  EXPECT_EQ(scp.Received().size(), 2u);
  EXPECT_EQ(AccessRows("websend"), 2);
  // A node saved with the authentication type "None" (the user form's first choice)
  // is sent to without a user identity, as one saved with "Dicom".
  testing::TStoreSCPPeer other;
  ASSERT_TRUE(other.peer->Ready());
  const std::string plainNode = AddReceiver("plainnode", other.peer->Port(), false, datNone);
  const std::string plain = RunJob(sender, Body(plainNode, "\"" + mr + "\"", ""));
  EXPECT_EQ(JsonText(plain, "sendstatus"), "Success: All instances sent.") << plain;
  EXPECT_EQ(other.Received().size(), 1u) << other.peer->Log();

  // Nothing to send is a job too.
  const std::string none = RunJob(sender, Body(receiver, "", ""));
  EXPECT_EQ(JsonText(none, "sendstatus"), "No instances to send!.") << none;
}

TEST_F(DicomSendRESTTest, AReceiverThatAsksForTlsGetsItsObjectsOverTls) {
  const auto& certs = testing::TestCerts();
  testing::TStoreSCPPeer scp({"+tls", certs.serverKey, certs.serverCert, "+cf", certs.caCert});
  ASSERT_TRUE(scp.peer->Ready());
  TTlsClientOptions tls;
  tls.CAFile = certs.caCert;
  tls.CertificateFile = certs.clientCert;
  tls.PrivateKeyFile = certs.clientKey;
  SetSendJobTlsOptions(tls);
  const std::string ct = Upload("CT_small.dcm");
  const std::string sender = LogIn("sender", {"web_forward", "pacs_fullread"});
  const std::string status = RunJob(sender, Body(AddReceiver("tlsnode", scp.peer->Port(), true), "\"" + ct + "\"", ""));
  EXPECT_EQ(JsonText(status, "sendstatus"), "Success: All instances sent.") << status;
  EXPECT_EQ(scp.Received().size(), 1u);
  // The same node entered without TLS cannot be reached: the flag is what chose TLS.
  const std::string plain = RunJob(sender, Body(AddReceiver("plainnode", scp.peer->Port()), "\"" + ct + "\"", ""));
  EXPECT_NE(JsonText(plain, "sendstatus"), "Success: All instances sent.") << plain;
  EXPECT_EQ(scp.Received().size(), 1u);
}

TEST_F(DicomSendRESTTest, FailuresOfTheReceiverAndOfTheSendEndTheJobWithTheirText) {
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string ct = Upload("CT_small.dcm");
  const std::string sender = LogIn("sender", {"web_forward", "pacs_fullread"});
  struct Row {
    std::string receiver, instances, expectedStart;
  } rows[] = {
      {AddReceiver("kerberos", scp.peer->Port(), false, datKerberos), "\"" + ct + "\"",
       "Unknown user authentification type. Receiver: Loginname: kerberos, AETitle: STORESCP"},
      {"no-such-user", "\"" + ct + "\"", "Failed to load receiver. User id was: no-such-user"},
      {AddReceiver("node", scp.peer->Port()), "\"1.2.3.4.5.6.7\"",
       "Failed to get get url. SOP Instance UID: 1.2.3.4.5.6.7."},
  };
  for (const auto& row : rows) {
    const std::string status = RunJob(sender, Body(row.receiver, row.instances, ""));
    EXPECT_EQ(JsonText(status, "sendstatus").rfind(row.expectedStart, 0), 0u) << status;
  }
  EXPECT_TRUE(scp.Received().empty());
}

TEST_F(DicomSendRESTTest, ACancelStopsARunningJobAfterTheInstanceAtHand) {
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string ct = Upload("CT_small.dcm");
  const std::string mr = Upload("MR_small.dcm");
  auto job = std::make_shared<TSendDicomThread>(NewJobID());
  job->SetDBInterface(db.get());
  job->SetStorageControler(&storage);
  job->SetFullRead(true);
  job->SetCallingAETitle("VEXO");
  job->SetReceiverID(AddReceiver("node", scp.peer->Port()));
  job->AddItem(slitInstnceUID, ct);
  job->AddItem(slitInstnceUID, mr);
  // Cancelled as it starts: it sends the first instance, then stops.
  job->SetWaitForData(false);
  job->Cancel();
  MaintenanceThreadManager().AddThread(job);
  job->Start();
  job->WaitFor();
  EXPECT_EQ(job->Message(), "Send job was canceled");
  EXPECT_EQ(job->Progress(), 100);
  EXPECT_EQ(scp.Received().size(), 1u) << scp.peer->Log();
  EXPECT_EQ(AccessRows("websend"), 1);
}

// The server's stop ends running jobs between two objects, as a cancel does: a send
// to a receiver behind a slow link (an object about every 0.4 s) and a download that
// reads its tenth object as the stop comes, both end with their cancel text after the
// object at hand, and the log says what each left undone. Before, the stop waited
// until the receiver had every object and the zip was made.
TEST_F(DicomSendRESTTest, AServerStopEndsRunningJobsBetweenTwoObjectsAsACancelDoes) {
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  testing::TThrottledRelay link(scp.peer->Port(), 100000);
  ASSERT_NE(link.Port(), 0);
  const std::string ct = Upload("CT_small.dcm");
  constexpr int kSent = 30, kCopied = 50;
  auto send = std::make_shared<TSendDicomThread>(NewJobID());
  send->SetDBInterface(db.get());
  send->SetStorageControler(&storage);
  send->SetCallingAETitle("VEXO");
  send->SetReceiverID(AddReceiver("slow", link.Port()));
  for (int i = 0; i < kSent; ++i) send->AddInstance(ct);
  send->SetWaitForData(false);
  testkit::TTempDir temp;
  auto download = std::make_shared<TDownloadZippedThread>(NewJobID());
  TDownloadZippedThread* downloading = download.get();
  TStorageControler hookedStorage;
  auto hooked = std::make_unique<storagetest::TReadHookedStore>(storeDir / "store");
  std::atomic<int> reads{0};
  hooked->onRead = [&](const std::string&) {
    if (++reads == 10)
      while (!downloading->Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  hookedStorage.AddFileStore(std::move(hooked));
  download->SetDBInterface(db.get());
  download->SetStorageControler(&hookedStorage);
  download->SetTempDirectory(temp.Path());
  for (int i = 0; i < kCopied; ++i) download->AddInstance(ct);
  download->SetWaitForData(false);
  auto received = [&] {
    const std::string log = scp.peer->Log();
    int n = 0;
    for (size_t at = log.find("Received Store Request"); at != std::string::npos;
         at = log.find("Received Store Request", at + 1))
      ++n;
    return n;
  };
  for (const auto& job : std::vector<std::shared_ptr<TMaintenanceThread>>{send, download}) {
    MaintenanceThreadManager().AddThread(job);
    job->Start();
  }
  ASSERT_TRUE(testkit::WaitUntil([&] { return received() >= 2; })) << send->Message() << scp.peer->Log();
  ASSERT_TRUE(testkit::WaitUntil([&] { return reads.load() >= 10; })) << download->Message();
  MaintenanceThreadManager().Shutdown();
  const int sentWhenStopped = received();
  EXPECT_LT(sentWhenStopped, kSent) << "the stop waited for every object to reach the receiver";
  EXPECT_EQ(send->Message(), "Send job was canceled");
  EXPECT_EQ(download->Message(), "Download job was canceled");
  EXPECT_EQ(download->GetZipFileName(), "");
  EXPECT_FALSE(download->Failed());
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path())) << "the work folder is left";
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  auto logged = [&](const std::string& start, const std::string& end) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      const size_t at = line.find(start);
      return at != std::string::npos && line.find(end, at) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("[RESTJSONSend] Send job " + send->Name() + " ended by the server's stop: ",
                     " of " + std::to_string(kSent) + " instances not sent."));
  EXPECT_TRUE(logged("[DicomDownload] Download job " + download->Name() + " ended by the server's stop: ",
                     " of " + std::to_string(kCopied) + " instances not copied."));
  // Nothing more went after the stop.
  link.SetRate(testing::TThrottledRelay::kUnlimited);
  EXPECT_EQ(received(), sentWhenStopped);
}

TEST_F(DicomSendRESTTest, InstancesFollowTheSendersAccessRulesLikeTheirSeries) {
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string ct = Upload("CT_small.dcm");
  const std::string mr = Upload("MR_small.dcm");
  const std::string receiver = AddReceiver("node", scp.peer->Port());
  AddWebUser("ctonly", {"web_forward"}, {"se.DCM080060 = 'CT'"});
  const std::string ctOnly = LogInAs("ctonly");
  const std::string status =
      RunJob(ctOnly, Body(receiver, "\"" + ct + "\", \"" + mr + "\"", "\"" + SeriesOf(mr) + "\""));
  // The MR hidden from the user ends the job in the words of an instance not stored.
  EXPECT_EQ(JsonText(status, "sendstatus"), "Failed to get get url. SOP Instance UID: " + mr + ".") << status;
  ASSERT_EQ(scp.Received().size(), 1u);  // the CT alone
  // Asked for what the rules let through, the same user's job succeeds.
  const std::string ctOnlyStatus = RunJob(ctOnly, Body(receiver, "\"" + ct + "\"", "\"" + SeriesOf(ct) + "\""));
  EXPECT_EQ(JsonText(ctOnlyStatus, "sendstatus"), "Success: All instances sent.") << ctOnlyStatus;
}

// A job ends "Success: All instances sent." only when every item was found and every
// object sent. What it could not send (an instance not stored or hidden by the user's
// access rules, a stored file that cannot be read in the middle of a series, a series
// that reaches nothing) leaves the failure text that names it as the final message,
// with progress 100; the others still arrive, except after an instance not found,
// which stops the job where it stands.
TEST_F(DicomSendRESTTest, TheFinalTextNamesWhatCouldNotBeSent) {
  const std::string ct = Upload("CT_small.dcm");
  const std::string mr = Upload("MR_small.dcm");
  const std::string study = "1.2.826.0.1.3680043.9.116.1";
  ASSERT_TRUE(retrievetest::StoreCTStudy(*db, storage, study, 5, 4));
  const std::string series = study + ".1";
  // The stored file of the series' third instance cannot be read.
  const std::string unreadable = StoredURL(retrievetest::InstanceUID(study, 3));
  ASSERT_FALSE(unreadable.empty());
  ASSERT_EQ(::unlink(storage.GetLocalFileName(unreadable).c_str()), 0);
  // A series whose third file holds random bytes and whose sixth is cut short.
  const std::string damagedStudy = "1.2.826.0.1.3680043.9.116.2";
  ASSERT_TRUE(retrievetest::StoreCTStudy(*db, storage, damagedStudy, 8, 4));
  std::string damagedURL[2];
  std::vector<std::string> sound;
  for (int n = 1; n <= 8; ++n) {
    const std::string url = StoredURL(retrievetest::InstanceUID(damagedStudy, n));
    if (n == 3 || n == 6) {
      damagedURL[n / 6] = url;
      retrievetest::DamageFile(storage.GetLocalFileName(url),
                               n == 3 ? retrievetest::TDamage::RandomBytes : retrievetest::TDamage::CutShort);
    } else {
      sound.push_back(retrievetest::InstanceUID(damagedStudy, n));
    }
  }
  const std::string reader = LogIn("reader", {"web_forward", "pacs_fullread"});
  AddWebUser("ctonly", {"web_forward"}, {"se.DCM080060 = 'CT'"});
  const std::string ctOnly = LogInAs("ctonly");
  // The forward right alone reads nothing: neither "pacs_fullread" nor an access rule.
  const std::string forwardOnly = LogIn("forwarder", {"web_forward"});
  auto quoted = [](const std::string& uid) { return "\"" + uid + "\""; };
  struct Row {
    const char* name;
    std::string session, instances, series, finalText;
    std::vector<std::string> received;  // SOP Instance UIDs
  } rows[] = {
      {"an instance not stored", reader, quoted(ct) + ", " + quoted("1.2.3.4.5.6.7.999"), "",
       "Failed to get get url. SOP Instance UID: 1.2.3.4.5.6.7.999.", {ct}},
      {"an instance not stored before a stored one", reader, quoted("1.2.3.4.5.6.7.999") + ", " + quoted(ct), "",
       "Failed to get get url. SOP Instance UID: 1.2.3.4.5.6.7.999.", {}},
      {"an instance the user may not read", ctOnly, quoted(ct) + ", " + quoted(mr), "",
       "Failed to get get url. SOP Instance UID: " + mr + ".", {ct}},
      {"a file that cannot be read in the middle of a series", reader, "", quoted(series),
       "Failed to load data. URL: " + unreadable,
       {retrievetest::InstanceUID(study, 1), retrievetest::InstanceUID(study, 2), retrievetest::InstanceUID(study, 4),
        retrievetest::InstanceUID(study, 5)}},
      {"a file of random bytes and one cut short", reader, "", quoted(damagedStudy + ".1"),
       "Failed to load data. URL: " + damagedURL[1], sound},
      {"a file of random bytes as the last instance asked for", reader,
       quoted(retrievetest::InstanceUID(damagedStudy, 1)) + ", " + quoted(retrievetest::InstanceUID(damagedStudy, 3)),
       "", "Failed to load data. URL: " + damagedURL[0], {retrievetest::InstanceUID(damagedStudy, 1)}},
      {"a series that reaches nothing", reader, "", quoted(SeriesOf(ct)) + ", " + quoted("1.2.3.4.5.6.7.998"),
       "Failed to find instances. Series Instance UID: 1.2.3.4.5.6.7.998.", {ct}},
      {"a series the user may not read", ctOnly, "", quoted(SeriesOf(mr)) + ", " + quoted(SeriesOf(ct)),
       "Failed to find instances. Series Instance UID: " + SeriesOf(mr) + ".", {ct}},
      {"an instance, with the forward right alone", forwardOnly, quoted(ct), "",
       "Failed to get get url. SOP Instance UID: " + ct + ".", {}},
      {"a series, with the forward right alone", forwardOnly, "", quoted(SeriesOf(mr)),
       "Failed to find instances. Series Instance UID: " + SeriesOf(mr) + ".", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TStoreSCPPeer scp;
    ASSERT_TRUE(scp.peer->Ready());
    const std::string receiver = AddReceiver(std::string("node") + std::to_string(&row - rows), scp.peer->Port());
    const std::string status = RunJob(row.session, Body(receiver, row.instances, row.series));
    EXPECT_EQ(JsonText(status, "sendstatus"), row.finalText) << status;
    EXPECT_EQ(JobJsonInt(status, "progress"), 100);
    const auto files = scp.Received();
    EXPECT_EQ(files.size(), row.received.size()) << scp.peer->Log();
    for (const auto& uid : row.received)
      EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                              [&](const std::string& f) { return f.find(uid) != std::string::npos; }))
          << uid;
  }
}

// The secondary store mover moves the series between the job's look at an instance's row
// and its read of the file: the job finds the file gone and sends it from where the row
// points now, as every other object of the series.
TEST_F(DicomSendRESTTest, AJobSendsFromWhereTheSecondaryStoreMoverMovedTheSeries) {
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string secondary = storeDir / "secondary";
  std::filesystem::create_directories(secondary);
  dbtest::InsertStorageLocations(*db, storeDir / "store", secondary);
  auto hooked = std::make_unique<storagetest::TReadHookedStore>(storeDir / "store", secondary);
  storagetest::TReadHookedStore& store = *hooked;
  storage.AddFileStore(std::move(hooked));
  const std::string study = "1.2.826.0.1.3680043.9.125.1", series = study + ".1";
  ASSERT_TRUE(retrievetest::StoreCTStudy(*db, storage, study, 3, 4));
  auto rows = db->SelectDatasets("select id from DICOMSERIES where dcm20000E = :0", {series}, 1);
  ASSERT_EQ(rows->Count(), 1u);
  const std::string seriesID = rows->GetItem(0).GetItem(0).GetAsString();
  TSecondaryStoreMover mover(*db, storage);
  ASSERT_TRUE(mover.LoadPathIDs());
  // The first read of the job moves the series (its own reads pass through) before the
  // file is opened.
  std::atomic<bool> started{false};
  TSecondaryStoreMover::TMoveResult moved = TSecondaryStoreMover::TMoveResult::Failed;
  store.onRead = [&](const std::string&) {
    if (!started.exchange(true)) moved = mover.MoveSeries(seriesID);
  };
  const std::string receiver = AddReceiver("node", scp.peer->Port());
  const std::string sender = LogIn("sender", {"web_forward", "pacs_fullread"});
  const std::string status = RunJob(sender, Body(receiver, "", "\"" + series + "\""));
  store.onRead = nullptr;
  EXPECT_EQ(moved, TSecondaryStoreMover::TMoveResult::Moved);
  EXPECT_EQ(StoredURL(retrievetest::InstanceUID(study, 1)).find("{P:0002}"), 5u);
  EXPECT_EQ(JsonText(status, "sendstatus"), "Success: All instances sent.") << status;
  EXPECT_EQ(scp.Received().size(), 3u) << scp.peer->Log();
}

TEST_F(DicomSendRESTTest, ReceiversStatusRightsAndBodiesFollowTheServiceRules) {
  AddReceiver("node-b", 11112, false, datDicom, "Node B");
  AddReceiver("burner-a", 11113, false, datDicom, "", "DicomBurner");
  const std::string sender = LogIn("sender", {"web_forward"});

  TAnswer all = Get("rest/json/dicomsend/receivers", sender);
  ASSERT_EQ(all.status, 200) << all.body;
  // Ordered by login name; the display name falls back to the AE title.
  const size_t burner = all.body.find("\"dispname\" : \"STORESCP\""), node = all.body.find("\"Node B\"");
  EXPECT_NE(burner, std::string::npos) << all.body;
  EXPECT_LT(burner, node) << all.body;
  TAnswer burners = Get("rest/json/dicomsend/receivers?usertype=DicomBurner", sender);
  EXPECT_EQ(burners.body.find("Node B"), std::string::npos) << burners.body;
  EXPECT_NE(burners.body.find("STORESCP"), std::string::npos) << burners.body;

  TAnswer unknown = Get("rest/json/dicomsend/ABC", sender);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(JsonText(unknown.body, "sendstatus"), "Unable to find status for email with ID ABC.");
  EXPECT_EQ(JobJsonInt(unknown.body, "progress"), 0);

  const size_t jobsBefore = MaintenanceThreadManager().Count();
  for (const std::string& body : {std::string("not json"), std::string("{\"nodataset\": {}}"),
                                 std::string("{\"dataset\": {\"receiver\": \"1\", \"instanceuids\": \"1.2\", "
                                             "\"seriesuids\": []}}")}) {
    TAnswer bad = Post(sender, body);
    EXPECT_EQ(bad.status, 500) << body;
    EXPECT_EQ(resttest::FailureCode(bad), std::to_string(fcException)) << bad.body;
  }
  EXPECT_EQ(MaintenanceThreadManager().Count(), jobsBefore);
  EXPECT_EQ(Post(sender, Body("1", "", ""), "rest/json/dicomsend/named").status, 404);
  EXPECT_EQ(resttest::Curl(CookieArg(sender) + "-X DELETE " + resttest::ShellQuote(base + "rest/json/dicomsend")).status, 404);

  const std::string plain = LogIn("plain", {"pacs_fullread"});
  for (const std::string path : {"receivers", "ABC"}) {
    TAnswer refused = Get("rest/json/dicomsend/" + path, plain);
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(resttest::FailureCode(refused), std::to_string(fcUnauthorized)) << refused.body;
    EXPECT_NE(refused.body.find("Missing user right: web_forward."), std::string::npos) << refused.body;
  }
  EXPECT_EQ(Post(plain, Body("1", "", "")).status, 401);
  EXPECT_EQ(MaintenanceThreadManager().Count(), jobsBefore);
}

}  // namespace
}  // namespace vexo
