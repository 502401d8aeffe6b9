#include "db/AccessLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "testkit/db/FacadeTestSupport.h"

namespace vexo {
namespace {

int RowCount(TDBInterface& db) {
  auto rows = db.GetDatasetsOfTable("ACCESSLIST", 1000);
  return rows ? static_cast<int>(rows->Count()) : -1;
}

TEST(AccessLogTest, KeysOfDifferentAccessesDiffer) {
  // Field contents that plain concatenation would run together.
  struct {
    std::string a1, a2, b1, b2;
  } cases[] = {{"ab", "c", "a", "bc"}, {"", "x", "x", ""}, {"1", "23", "12", "3"}};
  for (const auto& c : cases) {
    EXPECT_NE(TAccessLog::BuildKey("u", "ip", c.a1, c.a2, "dicom", "store", atCreate),
              TAccessLog::BuildKey("u", "ip", c.b1, c.b2, "dicom", "store", atCreate));
    EXPECT_NE(TAccessLog::BuildKey(c.a1, c.a2, "p", "s", "m", "sm", atRead),
              TAccessLog::BuildKey(c.b1, c.b2, "p", "s", "m", "sm", atRead));
  }
  EXPECT_NE(TAccessLog::BuildKey("u", "ip", "p", "s", "m", "sm", atRead),
            TAccessLog::BuildKey("u", "ip", "p", "s", "m", "sm", atWrite));
  EXPECT_EQ(TAccessLog::BuildKey("u", "ip", "p", "s", "m", "sm", atRead),
            TAccessLog::BuildKey("u", "ip", "p", "s", "m", "sm", atRead));
}

TEST(AccessLogTest, WritesOnceUntilTheKeyIsEvicted) {
  dbtest::TFreshDatabase fresh;
  auto db = dbtest::OpenFacade(fresh.path);
  TFixedClock clock(46000.5);
  TAccessLog log(clock);

  log.Log("u1", "10.0.0.1", "", "1.2.3", "dicom", "store", atCreate);  // no database yet
  EXPECT_EQ(log.CachedCount(), 0u);
  log.SetDatabase(db.get());

  log.Log("u1", "10.0.0.1", "", "1.2.3", "dicom", "store", atCreate);
  log.Log("u1", "10.0.0.1", "", "1.2.3", "dicom", "store", atCreate);
  log.Log("u1", "10.0.0.1", "", "1.2.3", "dicom", "find", atRead);
  EXPECT_EQ(RowCount(*db), 2);

  // 5.4 minutes later nothing is evicted yet, so the repeat is still dropped.
  clock.Set(46000.5 + 5.4 / 1440);
  log.Log("u1", "10.0.0.1", "", "1.2.3", "dicom", "store", atCreate);
  EXPECT_EQ(RowCount(*db), 2);
  EXPECT_EQ(log.CachedCount(), 2u);

  // Past 5.5 minutes: the call that still finds the key evicts every old key...
  clock.Set(46000.5 + 5.6 / 1440);
  log.Log("u1", "10.0.0.1", "", "1.2.3", "dicom", "store", atCreate);
  EXPECT_EQ(RowCount(*db), 2);
  EXPECT_EQ(log.CachedCount(), 0u);
  // ...and the next repeat is written again.
  log.Log("u1", "10.0.0.1", "", "1.2.3", "dicom", "store", atCreate);
  EXPECT_EQ(RowCount(*db), 3);

  auto row = db->GetDatasetByField("ACCESSLIST", "SUBMODULE", "find");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FieldByName("USERID")->GetAsString(), "u1");
  EXPECT_EQ(row->FieldByName("USERIPADR")->GetAsString(), "10.0.0.1");
  EXPECT_EQ(row->FieldByName("DCM20000E")->GetAsString(), "1.2.3");
  EXPECT_EQ(row->FieldByName("MODULE")->GetAsString(), "dicom");
  EXPECT_EQ(row->FieldByName("ACCESSTYPE")->GetAsInteger(), 3);
  EXPECT_NEAR(row->FieldByName("ACCESSDATE")->GetAsDateTime(), 46000.5, 1e-6);

  // Another database has none of the cached accesses: its first one is written.
  dbtest::TFreshDatabase other;
  auto db2 = dbtest::OpenFacade(other.path);
  log.SetDatabase(db2.get());
  EXPECT_EQ(log.CachedCount(), 0u);
  log.Log("u1", "10.0.0.1", "", "1.2.3", "dicom", "store", atCreate);
  EXPECT_EQ(RowCount(*db2), 1);
  log.SetDatabase(nullptr);
}

// A write that carries its access row claims it: the row comes once (the access counts
// as written, Log drops the repeat), and again only after a failed write gave it back.
TEST(AccessLogTest, AClaimedAccessIsWrittenOnceUnlessGivenBack) {
  dbtest::TFreshDatabase fresh;
  auto db = dbtest::OpenFacade(fresh.path);
  TFixedClock clock(46000.5);
  TAccessLog log(clock);
  std::string key;
  EXPECT_FALSE(log.Claim("u1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate, key));  // no database
  log.SetDatabase(db.get());

  auto row = log.Claim("u1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate, key);
  ASSERT_TRUE(row);
  EXPECT_EQ(key, TAccessLog::BuildKey("u1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate));
  EXPECT_EQ(row->FieldByName("SERVERPATID")->GetAsString(), "P1");
  EXPECT_EQ(row->FieldByName("SUBMODULE")->GetAsString(), "store");
  EXPECT_NEAR(row->FieldByName("ACCESSDATE")->GetAsDateTime(), 46000.5, 1e-6);
  EXPECT_EQ(RowCount(*db), 0);  // the claimer writes it
  std::string again;
  EXPECT_FALSE(log.Claim("u1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate, again));
  log.Log("u1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate);
  EXPECT_EQ(RowCount(*db), 0);

  // Given back (its write failed), the access is claimed, or logged, anew.
  log.Forget(key);
  EXPECT_EQ(log.CachedCount(), 0u);
  EXPECT_TRUE(log.Claim("u1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate, key));
  log.Forget(key);
  log.Log("u1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate);
  EXPECT_EQ(RowCount(*db), 1);
  log.SetDatabase(nullptr);
}

// Holds the first access row's write (after its commit) until released.
class THeldFirstWrite : public TDatabaseEventObserver {
 public:
  void DatasetChanged(TEventMode, const std::string& table, const TBaseDataset&) override {
    if (table != "ACCESSLIST") return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (entered_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void DatasetDeleted(const std::string&, const std::string&) override {}
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false;
};

// One access's write waiting for the disk must not hold up the other accesses (each
// received object logs one), while the database stays in place until it has ended.
TEST(AccessLogTest, AWriteUnderWayHoldsUpNoOtherAccessButTheChangeOfDatabase) {
  dbtest::TFreshDatabase fresh;
  auto db = dbtest::OpenFacade(fresh.path);
  THeldFirstWrite held;
  db->AddObserver(&held);
  TFixedClock clock(46000.5);
  TAccessLog log(clock);
  log.SetDatabase(db.get());
  std::future<void> first, change;
  std::future<bool> others;
  struct TRelease {  // a failed expectation must not leave the writer waiting (before the futures wait)
    THeldFirstWrite& held;
    ~TRelease() { held.Release(); }
  } release{held};

  first = std::async(std::launch::async, [&] { log.Log("u1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate); });
  ASSERT_TRUE(held.WaitEntered());
  others = std::async(std::launch::async, [&] {
    log.Log("u2", "10.0.0.2", "P2", "1.2.4", "dicom", "store", atCreate);
    std::string key;
    return log.Claim("u3", "10.0.0.3", "P3", "1.2.5", "dicom", "store", atCreate, key) != nullptr;
  });
  ASSERT_EQ(others.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(others.get());
  EXPECT_EQ(RowCount(*db), 2);  // the held one and the second

  change = std::async(std::launch::async, [&] { log.SetDatabase(nullptr); });
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  held.Release();
  first.get();
  change.get();
  EXPECT_EQ(log.CachedCount(), 0u);
  db->RemoveObserver(&held);
}

// A queued access does not wait for the commit of the row before it: the rows queued
// meanwhile are written after it, repeats dropped as ever. A row the database refuses
// takes its key back; a change of database first writes what is queued.
TEST(AccessLogTest, QueuedAccessesWaitForNoCommitAndAreWrittenByTheirDatabase) {
  dbtest::TFreshDatabase fresh;
  fresh.Isql("ALTER TABLE ACCESSLIST ADD CONSTRAINT AL_TEST_REFUSED CHECK (MODULE <> 'refused');\nCOMMIT;\n");
  auto db = dbtest::OpenFacade(fresh.path);
  THeldFirstWrite held;
  db->AddObserver(&held);
  TFixedClock clock(46000.5);
  TAccessLog log(clock);
  log.LogQueued("u1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate);  // no database: nothing
  log.Flush();
  EXPECT_EQ(log.CachedCount(), 0u);
  log.SetDatabase(db.get());
  std::future<void> more;
  struct TRelease {
    THeldFirstWrite& held;
    ~TRelease() { held.Release(); }
  } release{held};

  log.LogQueued("u1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate);
  ASSERT_TRUE(held.WaitEntered());  // the writer holds the first row's write
  more = std::async(std::launch::async, [&] {
    for (const char* series : {"1.2.4", "1.2.5", "1.2.4"})
      log.LogQueued("u1", "10.0.0.1", "P1", series, "dicom", "store", atCreate);
  });
  ASSERT_EQ(more.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(RowCount(*db), 1);
  EXPECT_EQ(log.CachedCount(), 3u);
  held.Release();
  log.Flush();
  EXPECT_EQ(RowCount(*db), 3);
  EXPECT_EQ(db->SelectDatasets("select count(*) from accesslist where dcm20000e = '1.2.4' and userid = 'u1' and "
                               "module = 'dicom' and submodule = 'store' and accesstype = 1",
                               {}, 1)
                ->GetItem(0)
                .GetItem(0)
                .GetAsInteger(),
            1);

  // Refused, the row's key is given back: the next access is written again.
  log.LogQueued("u1", "10.0.0.1", "P1", "1.2.6", "refused", "store", atCreate);
  log.Flush();
  EXPECT_EQ(log.CachedCount(), 3u);
  EXPECT_EQ(RowCount(*db), 3);

  log.LogQueued("u2", "10.0.0.2", "P2", "1.2.7", "dicom", "store", atCreate);
  log.SetDatabase(nullptr);
  EXPECT_EQ(RowCount(*db), 4);
  db->RemoveObserver(&held);
}

}  // namespace
}  // namespace vexo
