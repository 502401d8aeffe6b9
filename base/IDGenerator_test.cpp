#include "base/IDGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

using namespace vexo;

TEST(Randomiser, MatchesTheReferenceMersenneTwister) {
  // init_genrand(5489): the reference implementation's first outputs.
  TRandomiser r;
  r.Seed = 5489;
  const uint32_t want[] = {3499211612u, 581869302u, 3890346734u, 3586334585u, 545404204u};
  for (uint32_t w : want) EXPECT_EQ(r.NextUInt32(), w);
  // The 1000th output of the reference for seed 5489 (index 999).
  TRandomiser r2;
  r2.Seed = 5489;
  uint32_t v = 0;
  for (int i = 0; i < 1000; ++i) v = r2.NextUInt32();
  EXPECT_EQ(v, 1341017984u);
  // And the standard library's MT19937 as an independent reference, for other seeds.
  for (uint32_t seed : {1u, 19650218u, 4294967295u}) {
    TRandomiser m;
    m.Seed = static_cast<int32_t>(seed);
    std::mt19937 ref(seed);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(m.NextUInt32(), ref()) << "seed " << seed << " output " << i;
  }
}

TEST(Randomiser, SeedHandlingAndRange) {
  TRandomiser a, b;
  a.Seed = 42;
  b.Seed = 42;
  EXPECT_EQ(a.Random(1000), b.Random(1000));
  // Random(0) is 0 and still consumes two outputs.
  EXPECT_EQ(a.Random(0), 0);
  b.NextUInt32();
  b.NextUInt32();
  EXPECT_EQ(a.NextUInt32(), b.NextUInt32());
  // Setting the original seed again restarts the same sequence.
  TRandomiser c;
  c.Seed = 42;
  uint32_t first = c.NextUInt32();
  c.NextUInt32();
  c.Seed = 42;
  EXPECT_EQ(c.NextUInt32(), first);
  for (int i = 0; i < 200; ++i) {
    int64_t x = c.Random(-7);
    EXPECT_GE(x, 0);
    EXPECT_LT(x, 7);
  }
}

TEST(IDGenerator, IdentifiersUseTheShuffledAlphabet) {
  TIDGenerator g(1234);
  std::string alpha = g.Alphabet();
  ASSERT_EQ(alpha.size(), 62u);
  std::string sorted = alpha;
  std::sort(sorted.begin(), sorted.end());
  std::string pool = TIDGenerator::kPool;
  std::sort(pool.begin(), pool.end());
  EXPECT_EQ(sorted, pool) << "the alphabet is a permutation of the 62 letters and digits";
  std::string id = g.GetID();
  EXPECT_EQ(id.size(), 32u);
  for (char ch : id) EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << id;
  // Same seed, same alphabet and sequence.
  TIDGenerator h(1234);
  EXPECT_EQ(h.Alphabet(), alpha);
  EXPECT_EQ(h.GetID(), id);
}

TEST(IDGenerator, ConcurrentCallsGiveDistinctIdentifiers) {
  TIDGenerator g(99);
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) got[t].push_back(g.GetID());
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 2000u);
}
