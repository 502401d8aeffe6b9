// The start's cleanup of the folders of new patients whose rows a stop kept from being
// written, against folders that rows still name and records it cannot use.
#include "storage/PendingPatientFolders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/storage/JobArchive.h"
#include "testkit/storage/StoredNames.h"

using namespace vexo;
using storagetest::TJobArchive;
using storagetest::TJobObject;
namespace fs = std::filesystem;

namespace {

// Never written: no row has this ID.
const std::string kUnwritten = "C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00";

class PendingPatientFolderTest : public ::testing::Test {
 protected:
  std::string Base() { return a_.primaryRoot + "/"; }
  std::string Records() { return Base() + "NEWPATIENTS"; }
  std::string PatientOfStudy(const std::string& study) {
    return a_.Value("select serverpatid from study where dcm20000d = :1", {study});
  }
  // The URL of the patient's folder, from the URL of one of its series.
  std::string PatientFolderURL(const std::string& series, const std::string& serverPatID) {
    const std::string url = a_.Value("select urlpath from dicomseries where dcm20000e = :1", {series});
    return url.substr(0, url.find(serverPatID) + serverPatID.size() + 1);
  }
  // A folder of a patient that was never written (of the family name ALPHA), with the file
  // a stopped save left.
  std::string UnwrittenFolder(std::string& url) {
    const std::string local = a_.primaryRoot + "/A/ALPHA/" + kUnwritten;
    fs::create_directories(local + "/9.3/9.3.1");
    testkit::WriteFile(local + "/9.3/9.3.1/9.3.1.1.dcm", "left by a stopped save");
    url = "file:{P:0001}A/ALPHA/" + kUnwritten + "/";
    return local;
  }
  int WarningsWith(const std::string& part) { return storagetest::LogLinesWith({"[Warning]", part}); }

  TJobArchive a_;
};

// After a merge the merged-away patient has no row, while its series keep their folder
// and their instance rows: a record of that patient's folder must not remove it. The
// folder of a patient that was never written still goes.
TEST_F(PendingPatientFolderTest, AStartKeepsANewPatientsFolderThatInstanceRowsStillName) {
  TJobObject merged;
  merged.patientID = "PID-A";
  merged.patientName = "ALPHA^A";
  merged.study = "9.1";
  merged.series = "9.1.1";
  for (const char* sop : {"9.1.1.1", "9.1.1.2"}) {
    merged.sop = sop;
    a_.Store(merged);
  }
  TJobObject survivor;
  survivor.patientID = "PID-B";
  survivor.patientName = "BETA^B";
  survivor.study = "9.2";
  survivor.series = "9.2.1";
  survivor.sop = "9.2.1.1";
  a_.Store(survivor);
  const std::string a = PatientOfStudy("9.1"), b = PatientOfStudy("9.2");
  ASSERT_NE(a, b);
  // The merge: the study goes to the survivor, the merged-away patient's row goes.
  auto study = a_.db->GetDatasetByField("STUDY", "DCM20000D", "9.1");
  study->FieldByName("serverpatid")->SetAsString(b);
  ASSERT_TRUE(a_.db->UpdateDataset("STUDY", *study));
  ASSERT_TRUE(a_.db->DeleteDataset("Patients", a));

  const std::string aURL = PatientFolderURL("9.1.1", a);
  const std::string aLocal = ExcludeTrailingSlash(a_.storage.GetLocalFileName(aURL));
  ASSERT_TRUE(fs::is_directory(aLocal));
  std::string unwrittenURL;
  const std::string unwritten = UnwrittenFolder(unwrittenURL);
  ASSERT_TRUE(RecordPendingPatientFolder(Base(), a, aURL));
  ASSERT_TRUE(RecordPendingPatientFolder(Base(), kUnwritten, unwrittenURL));

  EXPECT_EQ(SettlePendingPatientFolders(*a_.db, a_.storage, Base()), 1);
  EXPECT_FALSE(fs::exists(unwritten));
  EXPECT_EQ(storagetest::NamesWithoutRows(*a_.db, a_.storage, a_.primaryRoot), std::vector<std::string>{});
  EXPECT_EQ(a_.Count("select count(*) from dicominstan"), 3);
  EXPECT_FALSE(fs::exists(Records()));
  EXPECT_EQ(WarningsWith(aLocal), 1);
}

// A record that cannot be read, one that tells nothing, and one whose name is not the
// one its text makes (a record is never written so: acting on it would remove a folder no
// save recorded, and it would never go): each is dropped with a Warning naming it, and the
// folder the last one names stays.
TEST_F(PendingPatientFolderTest, RecordsThatCannotBeUsedAreDroppedWithAWarning) {
  std::string url;
  const std::string folder = UnwrittenFolder(url);
  fs::create_directories(Records());
  const struct {
    const char* name;
    std::string link;  // empty: a plain file
  } cases[] = {{"UNREADABLE-0123456789abcdef", ""},
               {"ONELINE-0123456789abcdef", "no second line"},
               {"MISNAMED-0000000000000000", kUnwritten + "\n" + url}};
  for (const auto& c : cases) {
    const std::string path = Records() + "/" + c.name;
    if (c.link.empty())
      testkit::WriteFile(path, "not a link");
    else
      ASSERT_EQ(::symlink(c.link.c_str(), path.c_str()), 0) << c.name;
  }

  EXPECT_EQ(SettlePendingPatientFolders(*a_.db, a_.storage, Base()), 0);
  for (const auto& c : cases) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(Records() + "/" + c.name))) << c.name;
    EXPECT_EQ(WarningsWith(c.name), 1) << c.name;
  }
  EXPECT_TRUE(fs::exists(folder + "/9.3/9.3.1/9.3.1.1.dcm"));
  EXPECT_FALSE(fs::exists(Records()));
}

}  // namespace
