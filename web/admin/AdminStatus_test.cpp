// The figures of the server status page from /proc texts, the bars' states and
// the log lines' classes.
#include "web/admin/AdminStatus.h"

#include <gtest/gtest.h>

#include "testkit/web/WebTestSupport.h"

using namespace vexo;

namespace {

TEST(AdminStatusTest, FreeSpaceAndImageCacheBarsChangeStateAtTheirThresholds) {
  // The pairs 11 and 10, then 6 and 5, stand directly on either side of the two thresholds.
  const std::pair<int, const char*> freeCases[] = {{100, "progress-normal"}, {11, "progress-normal"},
                                                   {10, "progress-prewarning"}, {6, "progress-prewarning"},
                                                   {5, "progress-warning"}, {0, "progress-warning"}};
  for (auto [percent, state] : freeCases) EXPECT_EQ(FreeSpaceBarState(percent), state) << percent;

  // Widths are the use divided by 1.3 and rounded: 110 gives 84.6, hence 85. The 200 of 100 case
  // reaches the cap of 130 and so the full width, while an empty cache without a maximum stays at
  // 0.
  struct {
    int64_t used, max;
    int use;
    const char* state;
    int width;
  } cacheCases[] = {{50, 100, 50, "progress-normal", 38},     {99, 100, 99, "progress-normal", 76},
                    {100, 100, 100, "progress-prewarning", 77}, {109, 100, 109, "progress-prewarning", 84},
                    {110, 100, 110, "progress-warning", 85},    {200, 100, 130, "progress-warning", 100},
                    {0, 0, 0, "progress-normal", 0}};
  for (const auto& c : cacheCases) {
    TCacheBar bar = ImageCacheBar(c.used, c.max);
    EXPECT_EQ(bar.UsePercent, c.use) << c.used << "/" << c.max;
    EXPECT_EQ(bar.State, c.state) << c.used << "/" << c.max;
    EXPECT_EQ(bar.Width, c.width) << c.used << "/" << c.max;
  }
  // Ties go to the even neighbour.
  EXPECT_EQ(RoundPercent(12.5), 12);
  // Together with the line above this pins the tie rule: rounding halves up would turn 12.5 into
  // 13, and cutting off decimals would turn 13.5 into 13.
  EXPECT_EQ(RoundPercent(13.5), 14);
}

TEST(AdminStatusTest, CpuLinesGiveUsagePerProcessorBetweenTwoSamples) {
  // Counters above the 32-bit range are read whole; "steal" is optional.
  TCpuTimes t = ParseCpuStatLine("cpu0 5000000000 10 20 30 40 50 60");
  EXPECT_EQ(t.User, 5000000000LL);
  EXPECT_EQ(t.Steal, 0);
  // Idle 30 plus iowait 40.
  EXPECT_EQ(t.IdleTotal, 70);
  // System 20 plus irq 50 plus softirq 60, with the absent steal counted as 0.
  EXPECT_EQ(t.SystemTotal, 130);
  EXPECT_EQ(t.Total, 5000000000LL + 10 + 130 + 70);
  // The eighth number is taken as steal; the 9 and 10 after it must not disturb the result.
  EXPECT_EQ(ParseCpuStatLine("cpu 1 2 3 4 5 6 7 8 9 10").Steal, 8);
  EXPECT_THROW(ParseCpuStatLine("cpu 1 2 x 4 5 6 7"), std::exception);
  // Three counters of the seven required: the fourth is missing and must not be filled with a
  // repeated 3.
  EXPECT_THROW(ParseCpuStatLine("cpu 1 2 3"), std::exception);

  // The summary line has two blanks after its name, and the "intr" line must be passed over. The
  // total of each "cpu" line is 1000 here and 1200 in the later sample, which makes the 200 used
  // below.
  const std::string before = "cpu  100 0 100 800 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0\nintr 1 2 3\n";
  const std::string after = "cpu  160 20 120 900 0 0 0 0\ncpu0 160 20 120 900 0 0 0 0\nintr 1 2 3\n";
  // One processor: the summary line is skipped, the processor is shown (numbered 0).
  auto usage = CpuUsageBetween(ParseCpuStat(before), ParseCpuStat(after));
  // Both "cpu" lines carry the same numbers, so only the size shows that the summary was left out.
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].UserPercent, 40);   // (60 + 20) of 200
  EXPECT_EQ(usage[0].SystemPercent, 10);  // 20 of 200
  // Only the summary line: that one is shown.
  usage = CpuUsageBetween(ParseCpuStat(before, 1), ParseCpuStat(after, 1));
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].UserPercent, 40);
  // Two equal samples: no division by zero.
  usage = CpuUsageBetween(ParseCpuStat(before), ParseCpuStat(before));
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].UserPercent + usage[0].SystemPercent, 0);
}

TEST(AdminStatusTest, MemInfoAndLoadAverageAreReadFromTheirLines) {
  // Keys come in a different order than the struct's fields and are mixed with two it doesn't
  // hold, which shows that lines are matched by key and not by position.
  TMemInfo m = ParseMemInfo(
      "MemTotal:       68719476736 kB\nMemFree:  1024 kB\nMemAvailable: 999 kB\nBuffers: 2048 kB\n"
      "Cached: 4096 kB\nSwapCached: 77 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  EXPECT_EQ(m.MemTotal, 68719476736LL);  // 64 TiB: beyond 32 bits
  EXPECT_EQ(m.MemFree, 1024);
  EXPECT_EQ(m.Buffers, 2048);
  EXPECT_EQ(m.Cached, 4096);  // not SwapCached
  EXPECT_EQ(m.SwapTotal, 0);
  // The key is a known one, so its value has to be a number.
  EXPECT_THROW(ParseMemInfo("MemTotal: lots kB\n"), std::exception);

  TLoadInfo l = ParseLoadAvg("0.52 1.25 2.00 3/456 7890\n");
  EXPECT_DOUBLE_EQ(l.Load1, 0.52);
  EXPECT_DOUBLE_EQ(l.Load15, 2.0);
  EXPECT_EQ(l.Running, 3);
  EXPECT_EQ(l.Total, 456);
  // No field converts, so the count differs from the six expected.
  EXPECT_THROW(ParseLoadAvg("garbage"), std::exception);
}

TEST(AdminStatusTest, LogLinesAreEscapedAndClassedByTheirLevelMark) {
  const std::pair<std::string, std::string> cases[] = {
      {"2026-01-01 [Error] disk full", "<p class=\"bg-danger\">"},
      {"2026-01-01 [Warning] slow", "<p class=\"bg-warning\">"},
      {"2026-01-01 [Info] started", "<p class=\"bg-info\">"},
      {"2026-01-01 [Debug] detail", "<p >"},
      // The mark counts wherever it stands, also in the message text.
      {"2026-01-01 [Debug] peer said [Error 5]", "<p class=\"bg-danger\">"}};
  for (const auto& [line, start] : cases) {
    std::string html = LogLineHtml(line);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(html.rfind(start, 0), 0u) << html;
  }
  // The whole output is checked, with the hostile text placed behind a level mark so that it
  // passes through a classed paragraph.
  std::string hostile = LogLineHtml(std::string("[Info] ") + webtest::kHostile);
  EXPECT_TRUE(webtest::Inert(hostile)) << hostile;
}

TEST(AdminStatusTest, FormatFieldsAreFilledInOrderAndNeverReadBeyondTheValues) {
  // "%d%%" is a field followed by a literal percent sign, which uses up no value.
  EXPECT_EQ(FillFormat("CPU %d usage: <b>%d%%</b>.", {"0", "42"}), "CPU 0 usage: <b>42%</b>.");
  // The second field has no value left and becomes empty, so the result ends in a blank.
  EXPECT_EQ(FillFormat("Free: <b>%.0n GB</b> of %s", {"1.234"}), "Free: <b>1.234 GB</b> of ");
  // A blank after the percent sign is no conversion letter, so the sign is kept as text.
  EXPECT_EQ(FillFormat("50% done", {}), "50% done");
  // Rounded to a whole number first, then grouped in threes from the right.
  EXPECT_EQ(FormatThousands(1234567.4, '.'), "1.234.567");
  EXPECT_EQ(FormatThousands(999, ','), "999");
  EXPECT_EQ(FormatThousands(0, ','), "0");
}

// Reads the real interfaces of the machine, so it needs one named "lo" that carries the IPv4
// loopback address.
TEST(AdminStatusTest, NetworkInterfacesIncludeTheLoopbackWithItsAddress) {
  auto list = GetNetworkInterfaces();
  bool loopback = false;
  for (const auto& i : list)
    if (i.Name == "lo")
      for (const auto& a : i.Addresses) loopback = loopback || a == "127.0.0.1";
  EXPECT_TRUE(loopback);
}

}  // namespace
