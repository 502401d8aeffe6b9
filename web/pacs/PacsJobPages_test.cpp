// The job pages of the PACS family on a real web server with stored objects: a
// user collects a study into a download job, prepares it, watches it and fetches
// the zip; a send job goes to storescp; a burn job is cancelled; the menu and the
// result lists know the jobs; without "web_forward" send and burn are absent.
#include "web/pacs/PacsJobPages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/MaintenanceThread.h"
#include "dicom/HugeStream.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/dicomnet/StoreSCPPeer.h"
#include "testkit/rest/JobTestSupport.h"
#include "web/HttpUtils.h"
#include "web/pacs/PacsHtmlObject.h"

namespace vexo {
namespace {

using resttest::TAnswer;
using testkit::ShellQuote;

class PacsJobPagesTest : public resttest::TJobServiceFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("unzip", "storescp");
    VEXO_REQUIRE_DATA(resttest::kJobTestFiles + "CT_small.dcm");
    resttest::TJobServiceFixture::SetUp();
    RegisterPACSFamily();
    RegisterPacsJobPages();
    SetPacsJobCancelPause([](long) {});
  }
  void TearDown() override {
    resttest::TJobServiceFixture::TearDown();
    SetPacsJobCancelPause(nullptr);
    UnregisterPacsJobPages();
    WebPageFamilies().Unregister("pacs");
  }
  std::string PageUser(const std::string& login, std::vector<std::string> rights) {
    const std::string id = AddWebUser(login, std::move(rights));
    AddUserSetting(id, "pacsaccept", "terms", "true");
    return LogInAs(login);
  }
  std::string StudyOf(const std::string& sopInstanceUID) {
    auto rows = db->SelectDatasets(
        "select se.dcm20000D from DICOMSERIES se join DICOMINSTAN i on i.dcm20000E = se.dcm20000E "
        "where i.dcm080018 = :0",
        {sopInstanceUID}, 1);
    return rows->Count() ? rows->GetItem(0).GetItem(0).GetAsString() : "";
  }
  static std::string MessageOf(const TAnswer& a) {
    const std::string location = a.Header("location");
    const size_t at = location.find("&message=");
    return at == std::string::npos ? "" : PercentDecode(location.substr(at + 9));
  }
  // The storescp on the port as the DICOM node "node"; its USERS id ("" when not added).
  std::string AddNode(int port) {
    TUserAccount node;
    node.LoginName = "node";
    node.AETitle = "STORESCP";
    node.IPAddress = "127.0.0.1";
    node.IPPort = std::to_string(port);
    node.UserType = "DICOMModality";
    node.DicomAuthType = datDicom;
    std::string nodeID;
    EXPECT_TRUE(db->AddUser(node, &nodeID));
    return nodeID;
  }
  // Reloads the page until it shows text; the last page.
  std::string WaitForPage(const std::string& path, const std::string& session, const std::string& text) {
    std::string last;
    EXPECT_TRUE(testkit::WaitUntil([&] {
      last = Get(path, session).body;
      return last.find(text) != std::string::npos;
    })) << last;
    return last;
  }
};

TEST_F(PacsJobPagesTest, AUserCollectsAStudyPreparesTheDownloadAndFetchesTheZip) {
  const std::string ct = Upload("CT_small.dcm");
  const std::string user = PageUser("pager", {"pacs_fullread"});
  const std::string add = "pacs/addtodownloadjob?downloadstuduid=" + UrlEncode(StudyOf(ct)) + "&backurl=a%3D1";
  TAnswer added = Get(add, user);
  EXPECT_EQ(MessageOf(added), "Added data to download job.") << added.Header("location");
  EXPECT_EQ(added.Header("location").rfind("/pacs?a=1&message=", 0), 0u) << added.Header("location");
  EXPECT_EQ(MessageOf(Get(add, user)), "Added data to download job.");  // still one item

  const std::string main = Get("pacs", user).body;
  EXPECT_NE(main.find("Download Job (1)"), std::string::npos) << main;
  EXPECT_NE(main.find("In Download Job"), std::string::npos);
  const std::string form = Get("pacs/showdownloadjob", user).body;
  for (const char* part : {"startdownloadjob", "downloadformat", "dicomstd", "downloadstructure", "canceldownloadjob"})
    EXPECT_NE(form.find(part), std::string::npos) << part;

  TAnswer start = Get("pacs/startdownloadjob?downloadformat=dicom&downloadstructure=tree", user);
  EXPECT_EQ(start.Header("location"), "/pacs/showdownloadjob");
  EXPECT_EQ(MessageOf(Get(add, user)), "Failed to add data to download job. Download job has expired.");
  const std::string ready = WaitForPage("pacs/showdownloadjob", user, "Ready to Download");
  EXPECT_NE(ready.find("pacs/downloadfiledownloadjob"), std::string::npos);

  const std::string zip = work / "fetched.zip";
  TAnswer fetched = Get("pacs/downloadfiledownloadjob", user);
  testkit::WriteFile(zip, fetched.body);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.Header("content-type"), "application/zip");
  EXPECT_NE(fetched.Header("content-disposition").find("attachment;filename=\"PACS_Download_("), std::string::npos)
      << fetched.Header("content-disposition");
  testkit::TCommandResult test = testkit::RunCommand("unzip -t " + ShellQuote(zip));
  EXPECT_EQ(test.exitCode, 0) << test.output;
  EXPECT_NE(test.output.find("/" + ct + ".dcm"), std::string::npos) << test.output;
  // The access log names the address the user asked from.
  auto rows = db->SelectDatasets("select USERIPADR from ACCESSLIST where SUBMODULE = 'webdownload'", {}, 10);
  ASSERT_EQ(rows->Count(), 1u);
  EXPECT_EQ(rows->GetItem(0).GetItem(0).GetAsString(), "127.0.0.1");
}

// A download that fails stays listed with its failure until the user has seen it on
// the job's page, then goes: a zip its collector cannot open (gone from the temporary
// folder), and a preparation without a temporary folder.
TEST_F(PacsJobPagesTest, AFailedDownloadStaysListedWithItsFailureUntilTheUserHasSeenIt) {
  const std::string ct = Upload("CT_small.dcm");
  const std::string user = PageUser("pager", {"pacs_fullread"});
  const std::string folder = GetTempDirectory(true);
  ASSERT_FALSE(folder.empty());
  const std::string add = "pacs/addtodownloadjob?downloadstuduid=" + UrlEncode(StudyOf(ct));
  const std::string start = "pacs/startdownloadjob?downloadformat=dicom&downloadstructure=flat";
  auto listed = [&] { return Get("pacs", user).body.find("Download Job (1)") != std::string::npos; };
  // The failure is on the job's page, and once seen there the job leaves the list.
  auto seenOnce = [&](const std::string& page, const std::string& failure) {
    EXPECT_NE(page.find("Download failed"), std::string::npos) << page;
    EXPECT_NE(page.find(failure), std::string::npos) << page;
    EXPECT_EQ(page.find("refresh"), std::string::npos) << "a failure is shown without reloads";
    EXPECT_TRUE(testkit::WaitUntil([&] { return !listed(); }));
  };

  EXPECT_EQ(MessageOf(Get(add, user)), "Added data to download job.");
  Get(start, user);
  WaitForPage("pacs/showdownloadjob", user, "Ready to Download");
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".zip") std::filesystem::remove(entry.path());
  TAnswer fetched = Get("pacs/downloadfiledownloadjob", user);
  EXPECT_EQ(fetched.status, 303) << fetched.body;
  EXPECT_EQ(fetched.Header("location"), "/pacs/showdownloadjob");
  EXPECT_TRUE(listed());
  seenOnce(Get("pacs/showdownloadjob", user).body, "Error - Message: Unable to open the download file.");

  // Where the temporary folder belongs stands a file: the preparation fails.
  std::filesystem::remove_all(folder);
  testkit::WriteFile(folder.substr(0, folder.size() - 1), "not a folder");
  EXPECT_EQ(MessageOf(Get(add, user)), "Added data to download job.");
  Get(start, user);
  std::string page;
  EXPECT_TRUE(testkit::WaitUntil([&] {
    page = Get("pacs/showdownloadjob", user).body;
    return page.find("Download failed") != std::string::npos || !listed();
  })) << page;
  seenOnce(page, "Error - Message: No temporary directory");
  std::filesystem::remove(folder.substr(0, folder.size() - 1));
}

TEST_F(PacsJobPagesTest, ASendJobGoesToTheChosenNodeAndABurnJobCanBeCancelled) {
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string ct = Upload("CT_small.dcm");
  const std::string nodeID = AddNode(scp.peer->Port());
  ASSERT_FALSE(nodeID.empty());
  const std::string user = PageUser("sender", {"pacs_fullread", "web_forward"});

  EXPECT_EQ(MessageOf(Get("pacs/addtosendjob?sendseruid=" + UrlEncode(SeriesOf(ct)), user)),
            "Added data to send job.");
  const std::string form = Get("pacs/showsendjob", user).body;
  EXPECT_NE(form.find("value=\"" + nodeID + "\""), std::string::npos) << form;
  EXPECT_EQ(Get("pacs/startsendjob?sendreceiverid=" + nodeID, user).Header("location"), "/pacs/showsendjob");
  WaitForPage("pacs/showsendjob", user, "Success: All instances sent.");
  EXPECT_EQ(scp.Received().size(), 1u);

  EXPECT_EQ(MessageOf(Get("pacs/addtoburnjob?burnseruid=" + UrlEncode(SeriesOf(ct)), user)),
            "Added data to burn job.");
  EXPECT_NE(Get("pacs", user).body.find("Burn Job (1)"), std::string::npos);
  EXPECT_EQ(MessageOf(Get("pacs/cancelburnjob", user)), "Burn job has been canceled.");
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return MessageOf(Get("pacs/showburnjob", user)) == "Unable to find burn job. Maybe expired.";
  }));
  EXPECT_EQ(scp.Received().size(), 1u);

  // Send and burn need the right; the download does not.
  const std::string reader = PageUser("reader", {"pacs_fullread"});
  EXPECT_EQ(Get("pacs/addtosendjob?sendseruid=1.2", reader).status, 404);
  EXPECT_EQ(Get("pacs/showburnjob", reader).status, 404);
  EXPECT_EQ(MessageOf(Get("pacs/showdownloadjob", reader)), "Unable to find download job. Maybe expired.");
}

// A send job started on the PACS pages over a series whose third stored file holds random
// bytes and whose sixth is cut short: the six sound objects arrive over the one
// association, and the job ends with the failure that names the last damaged file, not
// with one that blames the receiver.
TEST_F(PacsJobPagesTest, ASendJobGoesOnPastStoredFilesThatCannotBeReadWhole) {
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string study = "1.2.826.0.1.3680043.9.124.3";
  ASSERT_TRUE(retrievetest::StoreCTStudy(*db, storage, study, 8, 4));
  std::string lastDamaged;
  for (int n : {3, 6}) {
    lastDamaged = StoredURL(retrievetest::InstanceUID(study, n));
    retrievetest::DamageFile(storage.GetLocalFileName(lastDamaged),
                             n == 3 ? retrievetest::TDamage::RandomBytes : retrievetest::TDamage::CutShort);
  }
  const std::string nodeID = AddNode(scp.peer->Port());
  ASSERT_FALSE(nodeID.empty());
  const std::string user = PageUser("sender", {"pacs_fullread", "web_forward"});
  EXPECT_EQ(MessageOf(Get("pacs/addtosendjob?sendseruid=" + UrlEncode(study + ".1"), user)), "Added data to send job.");
  auto job = MaintenanceThreadManager().FindThread("send" + user);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(Get("pacs/startsendjob?sendreceiverid=" + nodeID, user).Header("location"), "/pacs/showsendjob");
  EXPECT_TRUE(testkit::WaitUntil([&] { return job->Progress() == 100; })) << job->Message();
  EXPECT_EQ(job->Message(), "Failed to load data. URL: " + lastDamaged);
  EXPECT_NE(Get("pacs/showsendjob", user).body.find("Failed to load data. URL: " + lastDamaged), std::string::npos);
  const auto files = scp.Received();
  EXPECT_EQ(files.size(), 6u) << scp.peer->Log();
  for (int n : {1, 2, 4, 5, 7, 8}) {
    const std::string uid = retrievetest::InstanceUID(study, n);
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.find(uid) != std::string::npos; }))
        << uid;
  }
}

}  // namespace
}  // namespace vexo
