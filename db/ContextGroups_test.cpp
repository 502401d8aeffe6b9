/*
 * Runs the cache against a fresh database, with a clock the tests move by hand and a translator
 * that just puts the language before the text. Tests fill the two tables through Map and Code,
 * then check what Acquire, Release and Clear do to the lists and to the number of cached items.
 * Expiry is tested without waiting; only the Clear test needs a second thread and real time.
 */
#include "db/ContextGroups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testkit/db/FacadeTestSupport.h"

namespace vexo {
namespace {

class ContextGroups : public ::testing::Test {
 protected:
  void SetUp() override { db = dbtest::OpenFacade(file.path); }
  void Map(const std::string& group, const std::string& tag) {
    auto row = db->CreateDataset("CONTEXTGROUPMAP");
    row->FieldByName("groupid")->SetAsString(group);
    row->FieldByName("tag")->SetAsString(tag);
    ASSERT_TRUE(db->InsertDataset("CONTEXTGROUPMAP", *row));
  }
  std::string Code(const std::string& group, const std::string& value, const std::string& meaning) {
    auto row = db->CreateDataset("CONTEXTGROUPITEM");
    row->FieldByName("groupid")->SetAsString(group);
    row->FieldByName("codevalue")->SetAsString(value);
    row->FieldByName("codemeaning")->SetAsString(meaning);
    EXPECT_TRUE(db->InsertDataset("CONTEXTGROUPITEM", *row));
    return row->GetItem(0).GetAsString();
  }
  std::vector<std::string> Lines(TDCMRCacheItem* item) {
    std::vector<std::string> lines;
    // A null item gives no lines, so a failed Acquire shows up as a mismatch instead of a crash.
    for (int i = 0; item && i < item->GetCount(); ++i) lines.push_back(item->GetLine(i));
    return lines;
  }
  dbtest::TFreshDatabase file;
  std::unique_ptr<TDBInterface> db;
  // Declared before the cache, which keeps a reference to it and so must be destroyed first.
  TFixedClock clock{46000.5};
  TDicomContentMappingResource cache{clock, [](const std::string& text, const std::string& language) {
                                       return language + ":" + text;
                                     }};
};

TEST_F(ContextGroups, ListsPerTagAndLanguageExpireAfterTenMinutes) {
  Map("VX1", "00081032");
  std::string alpha = Code("VX1", "A1", "Alpha");
  Code("VX1", "B2", "Beta");

  TDCMRCacheItem* de = cache.Acquire(0x00081032, *db, "de");
  ASSERT_NE(nullptr, de);
  EXPECT_EQ((std::vector<std::string>{"A1=de:Alpha", "B2=de:Beta"}), Lines(de));
  EXPECT_EQ("B2", de->GetCodeValue(1));
  EXPECT_EQ("de:Alpha", de->GetCodeMeaning("a1"));
  EXPECT_EQ("", de->GetCodeMeaning("C3"));
  cache.Release(de);
  EXPECT_EQ("fr:Beta", cache.GetCodeMeaning(0x00081032, "b2", "fr", *db));
  // One list per language: "de" and "fr" for the same tag.
  EXPECT_EQ(2, cache.GetCount());

  // A change in the database is not seen while the list is cached.
  auto row = db->GetDatasetByID("CONTEXTGROUPITEM", alpha);
  row->FieldByName("codemeaning")->SetAsString("Aleph");
  ASSERT_TRUE(db->UpdateDataset("CONTEXTGROUPITEM", *row));
  clock.Advance(2.0 / 1440);
  de = cache.Acquire(0x00081032, *db, "de");
  EXPECT_EQ("de:Alpha", de->GetCodeMeaning("A1"));
  cache.Release(de);  // 2 minutes old: stays
  EXPECT_EQ(2, cache.GetCount());

  // 2 + 9 = 11 minutes, past the limit of 10, yet the next Acquire still serves the old text
  // because age counts only at release.
  clock.Advance(9.0 / 1440);
  de = cache.Acquire(0x00081032, *db, "de");
  EXPECT_EQ("de:Alpha", de->GetCodeMeaning("A1"));
  TDCMRCacheItem* second = cache.Acquire(0x00081032, *db, "de");
  cache.Release(de);
  EXPECT_EQ(2, cache.GetCount());  // still held
  cache.Release(second);           // 11 minutes old and unused: freed
  // The "fr" list is just as old but stays, as nothing has released it since.
  EXPECT_EQ(1, cache.GetCount());
  de = cache.Acquire(0x00081032, *db, "de");
  EXPECT_EQ((std::vector<std::string>{"A1=de:Aleph", "B2=de:Beta"}), Lines(de));
  cache.Release(de);
}

TEST_F(ContextGroups, EmptyTagsAreRememberedUntilClearAndGroupsWithoutCodesGiveOneEmptyLine) {
  EXPECT_EQ(nullptr, cache.Acquire(0x00100010, *db, "en"));
  Map("VX2", "00100010");
  Code("VX2", "X", "Ex");
  EXPECT_EQ(nullptr, cache.Acquire(0x00100010, *db, "en"));  // remembered as empty
  // Nothing is held, so Clear need not wait; it also drops the remembered empty key, letting the
  // new rows be read.
  cache.Clear();
  TDCMRCacheItem* item = cache.Acquire(0x00100010, *db, "en");
  EXPECT_EQ((std::vector<std::string>{"X=en:Ex"}), Lines(item));
  cache.Release(item);

  Map("VX3", "00400100");
  item = cache.Acquire(0x00400100, *db, "en");
  // VX3 is mapped but has no items, so the left join yields one row of nulls.
  EXPECT_EQ((std::vector<std::string>{"="}), Lines(item));
  cache.Release(item);
}

TEST_F(ContextGroups, ClearWaitsForTheHoldersOfOldLists) {
  Map("VX1", "00081032");
  Code("VX1", "A1", "Alpha");
  TDCMRCacheItem* held = cache.Acquire(0x00081032, *db, "de");
  ASSERT_NE(nullptr, held);
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    cache.Clear();
    cleared = true;
  });
  // Deliberate: a few of Clear's checks for held items; none may let it return.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(cleared.load());
  // Clear has already moved the list out of the map, so it no longer counts although it is still
  // held.
  EXPECT_EQ(0, cache.GetCount());
  EXPECT_EQ("de:Alpha", held->GetCodeMeaning("A1"));  // still valid for its holder
  // Must come before the join: Clear, and with it the thread, ends only after this release.
  cache.Release(held);
  clearer.join();
  EXPECT_TRUE(cleared.load());
}

TEST_F(ContextGroups, AFailedReadIsNotCachedAsEmpty) {
  Map("VX1", "00081032");
  Code("VX1", "A1", "Alpha");
  db->SetActive(false);
  // The exception leaves LoadItem before the key can be noted as empty; otherwise the Acquire
  // after reactivation would give nullptr.
  EXPECT_THROW(cache.Acquire(0x00081032, *db, "de"), EDBReadError);
  db->SetActive(true);
  TDCMRCacheItem* item = cache.Acquire(0x00081032, *db, "de");
  EXPECT_NE(nullptr, item);
  cache.Release(item);
}

}  // namespace
}  // namespace vexo
