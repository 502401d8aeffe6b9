// The zip download job on stored objects: the archive's tree and names (checked
// with unzip), one entry per instance, escaped names that stay inside the archive,
// re-encoding that never relabels what it could not decode, the hold for the
// collector, the access log with the user's address, and cancelling.
#include "web/rest/DownloadZipJob.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "dicom/DateTimeElement.h"
#include "dicom/DicomDataset.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/rest/JobTestSupport.h"

namespace vexo {
namespace {

using testkit::ShellQuote;

TEST(DownloadZipNames, TreeFoldersAreEscapedAndShortenedToFit) {
  struct Row {
    std::string name, patientID, studyUID, studyDescription, expected;
  } rows[] = {
      {"Doe^John", "P1", "1.2", "Head/Neck", "Doe, John (P1)/1.2 (20200101 - Head%2FNeck)/1.3 ()/"},
      {"^^", "P1", "1.2", "", "No Name (P1)/1.2 (20200101)/1.3 ()/"},
      {"Doe", "../../etc", "1.2", "", "Doe (..%2F..%2Fetc)/1.2 (20200101)/1.3 ()/"},
      {"Doe^John", "P1", "..", std::string(300, 'x'), "Doe, John (P1)/%2E%2E/1.3/"},
      {"A", "P", std::string(60, '1') + "." + std::string(190, '2'), std::string(10, 'd'),
       "A (P)/1...222222/1.3/"},
  };
  for (const auto& row : rows) {
    TDicomDataset ds;
    ds.AddNewElement(0x00100010)->AddString(row.name);
    ds.AddNewElement(0x00100020)->AddString(row.patientID);
    ds.AddNewElement(0x0020000D)->AddString(row.studyUID);
    static_cast<TDateTimeDataElement*>(ds.AddNewElement(0x00080020))->ParseText("20200101");
    if (!row.studyDescription.empty()) ds.AddNewElement(0x00081030)->AddString(row.studyDescription);
    ds.AddNewElement(0x0020000E)->AddString("1.3");
    EXPECT_EQ(TDownloadZippedThread::GetTreeDestURL(ds), row.expected) << row.name << " " << row.studyUID.size();
  }
  EXPECT_EQ(TDownloadZippedThread::EscapeZipName("a:b\x01|c"), "a%3Ab%01%7Cc");
  EXPECT_EQ(TDownloadZippedThread::EscapeZipName("."), "%2E");
  EXPECT_EQ(TDownloadZippedThread::EscapeZipName("1.2..3"), "1.2..3");
}

class DownloadZipTest : public resttest::TJobServiceFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("unzip", "dcmdump");
    VEXO_REQUIRE_DATA(resttest::kJobTestFiles + "CT_small.dcm", resttest::kJobTestFiles + "MR_small.dcm",
                      resttest::kJobTestFiles + "SC_rgb_jpeg_dcmtk.dcm");
    resttest::TJobServiceFixture::SetUp();
    userID = AddWebUser("downloader", {"pacs_fullread"});
  }
  // A job of the user on the fixture's database and store; its hold waits until the
  // test has collected the zip (or let it be), never for real seconds.
  std::shared_ptr<TDownloadZippedThread> Job() {
    auto job = std::make_shared<TDownloadZippedThread>(NewJobID());
    job->SetDBInterface(db.get());
    job->SetStorageControler(&storage);
    job->SetFullRead(true);
    job->SetUserID(userID);
    job->SetUserIPAddress("127.0.0.9");
    job->SetTempDirectory(temp.Path());
    job->SetDelay([this](long) {
      std::unique_lock<std::mutex> lock(holdLock);
      holdWake.wait(lock, [this] { return released; });
      return false;
    });
    return job;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(holdLock);
    released = true;
    holdWake.notify_all();
  }
  // Starts the job and waits for its zip; the zip, taken over and moved to the work folder.
  std::string Collect(const std::shared_ptr<TDownloadZippedThread>& job) {
    MaintenanceThreadManager().AddThread(job);
    job->SetWaitForData(false);
    job->Start();
    // The zip's name, or the end of a job that made none (a failed one holds until its
    // failure is seen): the progress reaches 100 with the last file archived, a moment
    // before the zip's name is published.
    EXPECT_TRUE(testkit::WaitUntil(
        [&] { return !job->GetZipFileName().empty() || job->Finished() || job->Failed(); }))
        << job->Message();
    const std::string zip = job->GetZipFileName();
    job->SetZipFileName("");
    const std::string kept = work / "download.zip";
    if (!zip.empty()) std::filesystem::rename(zip, kept);
    Release();
    job->WaitFor();
    return zip.empty() ? "" : kept;
  }
  std::vector<std::string> Entries(const std::string& zip) {
    testkit::TCommandResult list = testkit::RunCommand("unzip -Z1 " + ShellQuote(zip));
    std::vector<std::string> names;
    size_t at = 0;
    for (size_t nl; (nl = list.output.find('\n', at)) != std::string::npos; at = nl + 1)
      names.push_back(list.output.substr(at, nl - at));
    return names;
  }
  std::string TransferSyntaxOf(const std::string& zip, const std::string& entry) {
    const std::string out = work / "entry.dcm";
    testkit::RunCommand("unzip -p " + ShellQuote(zip) + " " + ShellQuote(entry) + " > " + ShellQuote(out));
    return testkit::RunCommand("dcmdump -Un +P 0002,0010 " + ShellQuote(out)).output;
  }
  testkit::TTempDir temp;
  std::string userID;
  std::mutex holdLock;
  std::condition_variable holdWake;
  bool released = false;
};

TEST_F(DownloadZipTest, AZipHoldsEachInstanceOnceInThePatientStudySeriesTree) {
  const std::string ct = Upload("CT_small.dcm");
  const std::string mr = Upload("MR_small.dcm");
  auto job = Job();
  job->SetTreeStructure(true);
  job->AddItem(slitSeriesUID, SeriesOf(ct));
  job->AddItem(slitInstnceUID, ct);  // reached through its series as well
  job->AddItem(slitInstnceUID, mr);
  const std::string zip = Collect(job);
  ASSERT_FALSE(zip.empty()) << job->Message();
  EXPECT_EQ(job->Message(), "Finished: Data ready to download");
  EXPECT_EQ(job->Progress(), 100);
  EXPECT_EQ(testkit::RunCommand("unzip -t " + ShellQuote(zip)).exitCode, 0);
  const auto entries = Entries(zip);
  ASSERT_EQ(entries.size(), 2u);
  int ctEntries = 0;
  for (const auto& name : entries) {
    EXPECT_EQ(std::count(name.begin(), name.end(), '/'), 3) << name;
    if (name.size() > ct.size() && name.rfind("/" + ct + ".dcm") == name.size() - ct.size() - 5) {
      ++ctEntries;
      EXPECT_EQ(name.rfind("CompressedSamples, CT1 (1CT1)/", 0), 0u) << name;
    }
  }
  EXPECT_EQ(ctEntries, 1);
  // The work folder is gone; the access log names the user's address.
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
  auto rows = db->SelectDatasets("select USERIPADR from ACCESSLIST where SUBMODULE = 'webdownload'", {}, 10);
  ASSERT_EQ(rows->Count(), 2u);  // the log keeps one entry per user and series
  for (size_t i = 0; i < rows->Count(); ++i)
    EXPECT_EQ(rows->GetItem(i).FieldByName("USERIPADR")->GetAsString(), "127.0.0.9");
}

// A zip that holds less than was asked still comes (what could be written), but the
// job's final message is the failure that names what is missing, never the ready text.
TEST_F(DownloadZipTest, AZipWithLessThanAskedEndsWithTheFailureThatNamesIt) {
  const std::string ct = Upload("CT_small.dcm");
  const std::string mr = Upload("MR_small.dcm");
  const std::string unreadable = StoredURL(mr);
  ASSERT_FALSE(unreadable.empty());
  ASSERT_EQ(std::filesystem::remove(storage.GetLocalFileName(unreadable)), true);
  struct Row {
    const char* name;
    std::vector<std::pair<TSendListItemType, std::string>> items;
    std::string finalText;
  } rows[] = {
      {"a series that reaches nothing", {{slitSeriesUID, SeriesOf(ct)}, {slitSeriesUID, "1.2.3.4.5.6.7.998"}},
       "Failed to find instances. Series Instance UID: 1.2.3.4.5.6.7.998."},
      {"a study that reaches nothing", {{slitStudyUID, "1.2.3.4.5.6.7.996"}, {slitInstnceUID, ct}},
       "Failed to find instances. Study Instance UID: 1.2.3.4.5.6.7.996."},
      {"a patient that reaches nothing", {{slitInstnceUID, ct}, {slitPatID, "NOSUCHPATIENT"}},
       "Failed to find instances. Server patient ID: NOSUCHPATIENT."},
      {"a stored file that cannot be read", {{slitInstnceUID, mr}, {slitInstnceUID, ct}},
       "Failed to load data. URL: " + unreadable},
      {"an instance not stored", {{slitInstnceUID, ct}, {slitInstnceUID, "1.2.3.4.5.6.7.997"}},
       "Failed to get get url. SOP Instance UID: 1.2.3.4.5.6.7.997."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(holdLock);
      released = false;
    }
    auto job = Job();
    for (const auto& [type, value] : row.items) job->AddItem(type, value);
    const std::string zip = Collect(job);
    ASSERT_FALSE(zip.empty()) << job->Message();
    EXPECT_EQ(job->Message(), row.finalText);
    EXPECT_EQ(job->Progress(), 100);
    EXPECT_EQ(Entries(zip), std::vector<std::string>{ct + ".dcm"});
  }
}

// A series whose third stored file holds random bytes and whose sixth is cut short (as a
// disk or a hand-made copy leaves them): the zip holds the six sound objects, each whole,
// and the job ends with the failure that names the last damaged file.
TEST_F(DownloadZipTest, StoredFilesThatCannotBeReadWholeStayOutOfTheZip) {
  const std::string study = "1.2.826.0.1.3680043.9.124.1";
  ASSERT_TRUE(retrievetest::StoreCTStudy(*db, storage, study, 8, 4));
  std::vector<std::string> sound;
  std::string lastDamaged;
  for (int n = 1; n <= 8; ++n) {
    const std::string uid = retrievetest::InstanceUID(study, n);
    if (n == 3 || n == 6) {
      lastDamaged = StoredURL(uid);
      retrievetest::DamageFile(storage.GetLocalFileName(lastDamaged),
                               n == 3 ? retrievetest::TDamage::RandomBytes : retrievetest::TDamage::CutShort);
    } else {
      sound.push_back(uid + ".dcm");
    }
  }
  auto job = Job();
  job->AddItem(slitSeriesUID, study + ".1");
  const std::string zip = Collect(job);
  ASSERT_FALSE(zip.empty()) << job->Message();
  EXPECT_EQ(job->Message(), "Failed to load data. URL: " + lastDamaged);
  EXPECT_EQ(job->Progress(), 100);
  auto entries = Entries(zip);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, sound);
  for (const auto& entry : entries)
    EXPECT_NE(TransferSyntaxOf(zip, entry).find("[1.2.840.10008.1.2.1]"), std::string::npos) << entry;
}

// A patient item (the pages' "add patient", by the server's patient key) reaches
// the instances of that patient alone.
TEST_F(DownloadZipTest, APatientItemReachesThePatientsInstances) {
  const std::string ct = Upload("CT_small.dcm");
  Upload("MR_small.dcm");
  auto patient = db->SelectDatasets(
      "select st.SERVERPATID from STUDY st inner join DICOMSERIES se on (st.dcm20000D = se.dcm20000D) where "
      "se.dcm20000E = :0",
      {SeriesOf(ct)}, 1);
  ASSERT_EQ(patient->Count(), 1u);
  auto job = Job();
  job->AddItem(slitPatID, patient->GetItem(0).GetItem(0).GetAsString());
  const std::string zip = Collect(job);
  ASSERT_FALSE(zip.empty()) << job->Message();
  EXPECT_EQ(job->Message(), "Finished: Data ready to download");
  EXPECT_EQ(Entries(zip), std::vector<std::string>{ct + ".dcm"});
}

TEST_F(DownloadZipTest, ReencodingKeepsWhatItCannotDecodeInItsOwnSyntax) {
  const std::string ct = Upload("CT_small.dcm");
  const std::string jpeg = Upload("SC_rgb_jpeg_dcmtk.dcm");
  auto job = Job();
  job->SetTransferSyntax(2);
  job->AddItem(slitInstnceUID, ct);
  job->AddItem(slitInstnceUID, jpeg);
  const std::string zip = Collect(job);
  ASSERT_FALSE(zip.empty()) << job->Message();
  EXPECT_NE(TransferSyntaxOf(zip, ct + ".dcm").find("[1.2.840.10008.1.2.1]"), std::string::npos);
  EXPECT_NE(TransferSyntaxOf(zip, jpeg + ".dcm").find("[1.2.840.10008.1.2.4.50]"), std::string::npos);
}

// A JPEG or PNG download of a study that holds structured reports beside its images
// (as a CT's dose report sits beside the CT): the zip holds the pictures of the images,
// and the final message names each report it left out; as DICOM every object comes.
// An image whose compressed pixels cannot be decoded is no picture either.
TEST_F(DownloadZipTest, APictureDownloadLeavesOutWhatIsNoPictureAndNamesIt) {
  VEXO_REQUIRE_TOOL("dcmodify");
  VEXO_REQUIRE_DATA(resttest::kJobTestFiles + "test-SR.dcm");
  const std::string ct = Upload("CT_small.dcm");
  const std::string second = UploadSecondCTSeries();
  const std::string jpeg = Upload("SC_rgb_jpeg_dcmtk.dcm");
  // pydicom's report as an object of the CT's study and patient, with its own
  // instance UID and a number after the images'.
  auto report = [&](const std::string& uid, int number) {
    const std::string file = work / ("report" + std::to_string(number) + ".dcm");
    testkit::RunCommand("cp " + ShellQuote(resttest::kJobTestFiles + "test-SR.dcm") + " " + ShellQuote(file));
    testkit::TCommandResult made = testkit::RunCommand(
        "dcmodify -nb -i '(0020,000d)=1.3.6.1.4.1.5962.1.2.1.20040119072730.12322' "
        "-i '(0010,0010)=CompressedSamples^CT1' -i '(0010,0020)=1CT1' -i " +
        ShellQuote("(0008,0018)=" + uid) + " -i " + ShellQuote("(0020,0013)=" + std::to_string(number)) + " " +
        ShellQuote(file) + " 2>&1");
    EXPECT_EQ(made.exitCode, 0) << made.output;
    TAnswer stored = Send("POST", "rest/json/pacs", writer, file);
    EXPECT_EQ(stored.status, 201) << stored.body;
    return uid;
  };
  const std::string dose = report("1.2.826.0.1.3680043.9.145.10", 90);
  const std::string summary = report("1.2.826.0.1.3680043.9.145.11", 91);
  const std::string study = "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322";
  const std::vector<std::pair<TSendListItemType, std::string>> wholeStudy = {{slitStudyUID, study}};
  struct Row {
    TDZFileFormat format;
    std::vector<std::pair<TSendListItemType, std::string>> items;
    const char* extension;
    const char* magic;  // how each entry begins
    std::vector<std::string> entries;
    std::string finalText;
  } const rows[] = {
      {DZJpeg, wholeStudy, ".jpg", "\xFF\xD8\xFF", {ct, second},
       "Left out, no picture can be made. SOP Instance UID: " + dose + ", " + summary + "."},
      {DZPng, wholeStudy, ".png", "\x89PNG", {ct, second},
       "Left out, no picture can be made. SOP Instance UID: " + dose + ", " + summary + "."},
      {DZDicom, wholeStudy, ".dcm", nullptr, {ct, second, dose, summary}, "Finished: Data ready to download"},
      {DZJpeg, {{slitInstnceUID, jpeg}, {slitInstnceUID, ct}}, ".jpg", "\xFF\xD8\xFF", {ct},
       "Left out, no picture can be made. SOP Instance UID: " + jpeg + "."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.extension) + " of " + row.items.front().second);
    {
      std::lock_guard<std::mutex> lock(holdLock);
      released = false;
    }
    auto job = Job();
    job->SetFileFormat(row.format);
    for (const auto& [type, value] : row.items) job->AddItem(type, value);
    const std::string zip = Collect(job);
    EXPECT_FALSE(zip.empty()) << job->Message();
    if (zip.empty()) continue;
    EXPECT_EQ(job->Message(), row.finalText);
    EXPECT_EQ(job->Progress(), 100);
    std::vector<std::string> expected;
    for (const auto& uid : row.entries) expected.push_back(uid + row.extension);
    auto entries = Entries(zip);
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
    if (row.magic == nullptr) continue;
    for (const auto& entry : entries) {
      const std::string out = work / ("entry" + std::string(row.extension));
      testkit::RunCommand("unzip -p " + ShellQuote(zip) + " " + ShellQuote(entry) + " > " + ShellQuote(out));
      EXPECT_TRUE(testkit::ReadFile(out).starts_with(row.magic)) << entry;
    }
  }
}

TEST_F(DownloadZipTest, PicturesAndTheEndsOfAJobWithoutCollector) {
  const std::string ct = Upload("CT_small.dcm");
  // PNG pictures, flat.
  auto png = Job();
  png->SetFileFormat(DZPng);
  png->AddItem(slitInstnceUID, ct);
  const std::string zip = Collect(png);
  ASSERT_FALSE(zip.empty()) << png->Message();
  const std::string out = work / "picture.png";
  testkit::RunCommand("unzip -p " + ShellQuote(zip) + " " + ShellQuote(ct + ".png") + " > " + ShellQuote(out));
  EXPECT_EQ(testkit::ReadFile(out).substr(1, 3), "PNG");

  // Nobody collects: the job removes its zip after the hold.
  released = true;
  auto lone = Job();
  lone->AddItem(slitInstnceUID, ct);
  MaintenanceThreadManager().AddThread(lone);
  lone->SetWaitForData(false);
  lone->Start();
  lone->WaitFor();
  EXPECT_EQ(lone->GetZipFileName(), "");
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));

  // Cancelled as it starts: the first instance is copied, then the job stops
  // without an archive and removes its work folder.
  auto running = Job();
  running->AddItem(slitInstnceUID, ct);
  running->AddItem(slitInstnceUID, Upload("MR_small.dcm"));
  running->SetWaitForData(false);
  running->Cancel();
  MaintenanceThreadManager().AddThread(running);
  running->Start();
  running->WaitFor();
  EXPECT_EQ(running->Message(), "Download job was canceled");
  EXPECT_EQ(running->GetZipFileName(), "");
  EXPECT_EQ(running->Progress(), 100);
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));

  // Cancelled while it collects items: nothing is written.
  auto cancelled = Job();
  cancelled->AddItem(slitInstnceUID, ct);
  cancelled->Cancel();
  MaintenanceThreadManager().AddThread(cancelled);
  cancelled->Start();
  cancelled->WaitFor();
  EXPECT_EQ(cancelled->Message(), "Download job was canceled");
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
}

}  // namespace
}  // namespace vexo
