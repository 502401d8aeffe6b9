#include "storage/StatisticsCollector.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "testkit/storage/JobArchive.h"

using namespace vexo;
using storagetest::TJobArchive;
using storagetest::TJobObject;

namespace {

class StatisticsCollectorTest : public ::testing::Test {
 protected:
  // 23:00 local time today: the night, when the collector also fills older dates.
  StatisticsCollectorTest() : clock_(DateOf(NowLocal()) + 23.0 / 24) {}
  void Store(const std::string& patient, const std::string& study, const std::string& series, const std::string& sop,
             TDateTime date, const std::string& ae) {
    TJobObject o;
    o.patientID = patient;
    o.patientName = patient + "^TEST";
    o.study = study;
    o.series = series;
    o.sop = sop;
    o.studyDate = date;
    o.aeTitle = ae;
    a_.Store(o);
  }
  std::unique_ptr<TStatitictsCollector> Collector() {
    auto c = std::make_unique<TStatitictsCollector>(*a_.db);
    c->SetClock(clock_);
    return c;
  }
  using TStatRow = std::tuple<std::string, std::string, int, int, int, int>;  // date, AE, pat, study, series, inst
  std::vector<TStatRow> Rows() {
    auto rows = a_.db->SelectDatasets(
        "select datadate, aetitle, patcount, studycount, seriescount, instancecount from statisticpacs "
        "order by datadate, aetitle nulls first",
        {}, 100);
    std::vector<TStatRow> out;
    for (size_t i = 0; i < rows->Count(); ++i) {
      const auto& r = rows->GetItem(i);
      out.emplace_back(FormatDateTime("yyyy-mm-dd hh:nn", r.GetItem(0).GetAsDateTime()),
                       r.GetItem(1).HasValue ? r.GetItem(1).GetAsString() : "<null>",
                       static_cast<int>(r.GetItem(2).GetAsInteger()), static_cast<int>(r.GetItem(3).GetAsInteger()),
                       static_cast<int>(r.GetItem(4).GetAsInteger()), static_cast<int>(r.GetItem(5).GetAsInteger()));
    }
    return out;
  }
  std::string Day(TDateTime t) { return FormatDateTime("yyyy-mm-dd", t) + " 00:00"; }

  TJobArchive a_;
  TFixedClock clock_;
};

}  // namespace

TEST_F(StatisticsCollectorTest, CountsEachStudyDateAndSenderAndFillsOlderDatesAtNight) {
  const TDateTime today = DateOf(clock_.Now());
  const TDateTime recent = today - 2, old = today - 40;
  // Two patients' studies from CT1 on one day: three series, four instances.
  Store("P1", "1.1", "1.1.1", "1.1.1.1", recent, "CT1");
  Store("P1", "1.1", "1.1.1", "1.1.1.2", recent, "CT1");
  Store("P1", "1.1", "1.1.2", "1.1.2.1", recent, "CT1");
  Store("P2", "2.1", "2.1.1", "2.1.1.1", recent, "CT1");
  Store("P3", "3.1", "3.1.1", "3.1.1.1", recent, "MR1");
  // A study without series counts under no AE title.
  auto study = a_.db->CreateDataset("STUDY");
  study->FieldByName("dcm20000d")->SetAsString("4.1");
  study->FieldByName("serverpatid")->SetAsString("X");
  study->FieldByName("dcm080020")->SetAsDateTime(recent);
  ASSERT_TRUE(a_.db->InsertDataset("STUDY", *study));
  // An old study, and one without a date, which sorts first.
  Store("P5", "5.1", "5.1.1", "5.1.1.1", old, "CR1");
  Store("P6", "6.1", "6.1.1", "6.1.1.1", 0, "CR1");

  auto collector = Collector();
  collector->UpdatePacsStatistics(today - 10, clock_.Now());
  const std::vector<TStatRow> recentRows = {{Day(recent), "<null>", 1, 1, 0, 0},
                                            {Day(recent), "CT1", 2, 2, 3, 4},
                                            {Day(recent), "MR1", 1, 1, 1, 1}};
  EXPECT_EQ(Rows(), recentRows);
  // A recount updates the rows in place.
  Store("P2", "2.1", "2.1.1", "2.1.1.2", recent, "CT1");
  collector->UpdatePacsStatistics(today - 10, clock_.Now());
  auto expected = recentRows;
  std::get<5>(expected[1]) = 5;
  EXPECT_EQ(Rows(), expected);

  // At night the older dates are filled, past the study without a date.
  EXPECT_TRUE(collector->IsNightTime());
  collector->ScanOldData();
  expected.insert(expected.begin(), TStatRow{Day(old), "CR1", 1, 1, 1, 1});
  EXPECT_EQ(Rows(), expected);

  // By day the backfill does nothing.
  clock_.Set(today + 0.5);
  EXPECT_FALSE(collector->IsNightTime());
}

// A clock that ends the collector once it has been asked too often: a loop that
// spins instead of pausing shows as a short list of pauses, not as a hang.
class TSpinGuardClock : public TFixedClock {
 public:
  using TFixedClock::TFixedClock;
  TDateTime Now() const override {
    if (++calls_ > 50 && job) job->Terminate();
    return TFixedClock::Now();
  }
  TThread* job = nullptr;

 private:
  mutable int calls_ = 0;
};

TEST_F(StatisticsCollectorTest, CountsOnceAnHourAndBacksOffAfterAFailedPass) {
  Store("P1", "1.1", "1.1.1", "1.1.1.1", DateOf(clock_.Now()) - 1, "CT1");
  std::vector<long> pauses;
  auto collector = Collector();
  TSpinGuardClock guard(DateOf(NowLocal()) + 0.5);
  guard.job = collector.get();
  collector->SetClock(guard);
  collector->SetStartDelay(11);
  collector->SetPassInterval(22);
  collector->SetBackoff(33);
  collector->SetPause([&](long ms) {
    pauses.push_back(ms);
    if (pauses.size() == 2) a_.db->SetActive(false);  // the next pass fails
    return pauses.size() == 3;
  });
  collector->Start();
  collector->WaitFor();
  EXPECT_EQ(pauses, (std::vector<long>{11, 22, 33}));
  a_.db->SetActive(true);
  EXPECT_EQ(Rows().size(), 1u);
}
