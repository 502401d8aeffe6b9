#include "storage/RadiationExposureMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "testkit/storage/JobArchive.h"

using namespace vexo;
using storagetest::TJobArchive;
using storagetest::TJobObject;

namespace {

class RadiationExposureMonitorTest : public ::testing::Test {
 protected:
  void Store(const std::string& study, const std::string& series, const std::string& sop,
             const std::string& modality, const std::string& dap, const std::string& protocol) {
    TJobObject o;
    o.study = study;
    o.series = series;
    o.sop = sop;
    o.modality = modality;
    o.dap = dap;
    o.protocol = protocol;
    a_.Store(o);
  }
  std::string Exposure(const std::string& column, const std::string& study) {
    return a_.Value("select " + column + " from radiationexposure where dcm20000d = :1", {study});
  }
  double Dose(const std::string& study) {
    auto rows = a_.db->SelectDatasets("select doseproduct from radiationexposure where dcm20000d = :1", {study}, 1);
    return rows->Count() ? rows->GetItem(0).GetItem(0).GetAsFloat() : -1;
  }

  // The "[REM]  - Found ..." lines of the server log (written when a pass read studies).
  static int FoundLines() {
    std::vector<std::string> lines;
    ServerLog().GetAllLogLines(lines);
    int n = 0;
    for (const auto& line : lines) n += line.find("[REM]  - Found ") != std::string::npos;
    return n;
  }

  TJobArchive a_;
};

}  // namespace

TEST_F(RadiationExposureMonitorTest, SumsTheDoseOfEachDXAndCRStudyAndRecomputesOnNewInstances) {
  // DX study: three instances; the names CHEST PA / CHEST LAT, CHEST adds nothing.
  Store("1.1", "1.1.1", "1.1.1.1", "DX", "1.5", "CHEST PA");
  Store("1.1", "1.1.1", "1.1.1.2", "DX", "2.0", "CHEST LAT");
  Store("1.1", "1.1.1", "1.1.1.3", "DX", "0.5", "CHEST");
  // A series of the study without instances joins as a row without an SOP Instance UID.
  auto empty = a_.db->CreateDataset("DICOMSERIES");
  empty->FieldByName("dcm20000d")->SetAsString("1.1");
  empty->FieldByName("dcm20000e")->SetAsString("1.1.9");
  empty->FieldByName("dcm080060")->SetAsString("DX");
  ASSERT_TRUE(a_.db->InsertDataset("DICOMSERIES", *empty));
  // A CR study whose protocol names together exceed the column.
  Store("2.1", "2.1.1", "2.1.1.1", "CR", "7", std::string(60, 'A'));
  Store("2.1", "2.1.1", "2.1.1.2", "CR", "1", std::string(60, 'B'));
  // Studies of other or mixed modalities are never computed.
  Store("3.1", "3.1.1", "3.1.1.1", "CT", "9", "");
  Store("4.1", "4.1.1", "4.1.1.1", "CR", "9", "");
  Store("4.1", "4.1.2", "4.1.2.1", "DX", "9", "");

  TRadiationExposureMonitor monitor(*a_.db, a_.storage);
  monitor.LoadLastRun();
  EXPECT_TRUE(monitor.CheckStudies());
  EXPECT_DOUBLE_EQ(Dose("1.1"), 4.0);
  EXPECT_EQ(Exposure("dcm181030", "1.1"), "CHEST PA / CHEST LAT");
  EXPECT_DOUBLE_EQ(Dose("2.1"), 8.0);
  const std::string joined = std::string(60, 'A') + " / " + std::string(60, 'B');
  EXPECT_EQ(Exposure("dcm181030", "2.1"), joined.substr(0, 68));
  EXPECT_EQ(a_.Count("select count(*) from radiationexposure"), 2);
  EXPECT_EQ(Exposure("lastupdateofstudy", "1.1"),
            a_.Value("select max(lastupdate) from dicominstan where dcm20000e = '1.1.1'"));

  // Nothing new: nothing to do.
  EXPECT_FALSE(monitor.CheckStudies());
  // A new instance (newer than the row) recomputes its study.
  Store("1.1", "1.1.1", "1.1.1.4", "DX", "1.25", "ABDOMEN");
  const std::string id = a_.Value("select id from dicominstan where dcm080018 = '1.1.1.4'");
  a_.db->SetLastUpdate("DICOMINSTAN", id, NowUTC() + 1.0 / 1440);
  EXPECT_TRUE(monitor.CheckStudies());
  EXPECT_DOUBLE_EQ(Dose("1.1"), 5.25);
  EXPECT_EQ(Exposure("dcm181030", "1.1"), "CHEST PA / CHEST LAT / ABDOMEN");
  EXPECT_EQ(a_.Count("select count(*) from radiationexposure"), 2);
}

TEST_F(RadiationExposureMonitorTest, PollsWhileIdleAndBacksOffAfterAFailedPass) {
  std::vector<long> pauses;
  TRadiationExposureMonitor monitor(*a_.db, a_.storage);
  monitor.SetPassInterval(55);
  monitor.SetBackoff(66);
  monitor.SetPause([&](long ms) {
    pauses.push_back(ms);
    if (pauses.size() == 1) a_.db->SetActive(false);  // the next pass fails
    if (pauses.size() == 2) a_.db->SetActive(true);
    return pauses.size() == 3;
  });
  monitor.Start();
  // A loop that spins after the failure never pauses again: end it, so that the
  // list of pauses shows it instead of a hang.
  std::thread guard([&] {
    testkit::WaitUntil([&] { return monitor.Finished(); }, 10000);
    monitor.Terminate();
  });
  monitor.WaitFor();
  guard.join();
  a_.db->SetActive(true);
  EXPECT_EQ(pauses, (std::vector<long>{55, 66, 55}));
}

// An idle server: after the first pass, a pass reads only studies changed since the
// newest one it saw, so passes without changes read no study and write no log line,
// also when no study is DX or CR (nothing ever moves the dose window then).
TEST_F(RadiationExposureMonitorTest, IdlePassesReadNoStudyAgainAndWriteNoLogLine) {
  TRadiationExposureMonitor empty(*a_.db, a_.storage);
  empty.LoadLastRun();
  int lines = FoundLines();
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(empty.CheckStudies());
  EXPECT_EQ(FoundLines(), lines) << "an empty archive: no line";
  EXPECT_EQ(empty.CheckedUpTo(), 0);

  Store("5.1", "5.1.1", "5.1.1.1", "CT", "", "");
  Store("6.1", "6.1.1", "6.1.1.1", "MR", "", "");
  TRadiationExposureMonitor monitor(*a_.db, a_.storage);
  monitor.SetSettleTime(-1);  // every study counts as settled at once
  monitor.LoadLastRun();
  lines = FoundLines();
  EXPECT_FALSE(monitor.CheckStudies());
  EXPECT_EQ(FoundLines(), lines + 1) << "the first pass reads the window";
  EXPECT_GT(monitor.CheckedUpTo(), 0);
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(monitor.CheckStudies());
  EXPECT_EQ(FoundLines(), lines + 1) << "idle passes read nothing";

  // A changed study is read once, and a DX study among the new ones is computed.
  Store("7.1", "7.1.1", "7.1.1.1", "DX", "2.5", "KNEE");
  EXPECT_TRUE(monitor.CheckStudies());
  EXPECT_DOUBLE_EQ(Dose("7.1"), 2.5);
  EXPECT_EQ(FoundLines(), lines + 2);
  // A study with a dose is not read again while nothing is added to it.
  long read = monitor.StudiesRead();
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(monitor.CheckStudies());
  EXPECT_EQ(monitor.StudiesRead(), read) << "idle passes read no study that has a dose";
  EXPECT_EQ(FoundLines(), lines + 2);
  EXPECT_EQ(a_.Count("select count(*) from radiationexposure"), 1);

  // An instance added to it later is read once, and the dose follows it.
  Store("7.1", "7.1.1", "7.1.1.2", "DX", "1.5", "KNEE");
  a_.db->SetLastUpdate("DICOMINSTAN", a_.Value("select id from dicominstan where dcm080018 = '7.1.1.2'"),
                       NowUTC() + 1.0 / 1440);
  EXPECT_TRUE(monitor.CheckStudies());
  EXPECT_DOUBLE_EQ(Dose("7.1"), 4.0);
  EXPECT_EQ(monitor.StudiesRead(), read + 1);
  read = monitor.StudiesRead();
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(monitor.CheckStudies());
  EXPECT_EQ(monitor.StudiesRead(), read);

  // A study still settling (changed within the settle time) is read again until it
  // has settled: it may have been seen before its series were stored.
  TRadiationExposureMonitor settling(*a_.db, a_.storage);
  settling.SetSettleTime(1.0);  // a day: every study here is still settling
  settling.LoadLastRun();
  lines = FoundLines();
  EXPECT_FALSE(settling.CheckStudies());
  EXPECT_FALSE(settling.CheckStudies());
  EXPECT_EQ(FoundLines(), lines + 2);
  EXPECT_EQ(settling.CheckedUpTo(), 0);
}
