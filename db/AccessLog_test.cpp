#include "db/AccessLog.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vexo
