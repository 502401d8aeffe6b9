#include "db/DatasetListCache.h"

#include <gtest/gtest.h>

#include "base/StrUtils.h"

namespace vexo {
namespace {

constexpr double kSecond = 1.0 / 86400;

TEST(DatasetListCache, EntriesLiveFiveSecondsAndTheFirstOneWins) {
  TFixedClock clock(46000.5);
  TDBBaseDatasetListCache cache(clock);
  auto first = std::make_shared<TBaseDataList>(), second = std::make_shared<TBaseDataList>();
  cache.Add("q", first);
  clock.Advance(4 * kSecond);
  cache.Add("q", second);
  EXPECT_EQ(first, cache.Get("q"));
  clock.Advance(1.5 * kSecond);
  EXPECT_EQ(nullptr, cache.Get("q"));
  EXPECT_EQ(0u, cache.Count());
  // A long key is cut to 255 characters.
  cache.Add(std::string(255, 'k') + "tail", first);
  EXPECT_EQ(first, cache.Get(std::string(255, 'k')));
}

TEST(DatasetListCache, OverTheLimitTheExpiredAndThenTheOldestGo) {
  TFixedClock clock(46000.5);
  TDBBaseDatasetListCache cache(clock);
  cache.Add("expired", std::make_shared<TBaseDataList>());
  clock.Advance(6 * kSecond);
  auto held = std::make_shared<TBaseDataList>();
  cache.Add("oldest", held);  // the clean-up after more than 10 seconds has not come yet
  EXPECT_EQ(2u, cache.Count());
  for (int i = 0; i < 255; ++i) {
    clock.Advance(0.001 * kSecond);
    cache.Add(Format("k%d", i), std::make_shared<TBaseDataList>());
  }
  // The 257th entry: the expired one goes, none for the count.
  EXPECT_EQ(256u, cache.Count());
  EXPECT_EQ(held, cache.Get("oldest"));
  clock.Advance(0.001 * kSecond);
  cache.Add("last", std::make_shared<TBaseDataList>());  // 257 again, none expired: exactly the oldest goes
  EXPECT_EQ(256u, cache.Count());
  EXPECT_EQ(nullptr, cache.Get("oldest"));
  EXPECT_NE(nullptr, cache.Get("k0"));
  EXPECT_EQ(1, held.use_count());  // dropped by the cache, still valid for its holder
  EXPECT_NE(nullptr, cache.Get("last"));
}

}  // namespace
}  // namespace vexo
