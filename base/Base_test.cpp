/*
 * Checks the base helpers against fixed inputs and exact results: day-number dates, rounding,
 * digests and encodings, strict parsing, events and threads. The tests share no state, so they can
 * run in any order. Where the input is random or the current time, they check what must hold on
 * every run instead, such as a range, a size or a round trip.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/Crypto.h"
#include "base/DateTime.h"
#include "base/Event.h"
#include "base/Exceptions.h"
#include "base/Rounding.h"
#include "base/StrUtils.h"
#include "base/Thread.h"

using namespace vexo;

TEST(DateTime, CivilConversionsRoundTrip) {
  struct {
    int y, m, d;
    // Days counted from 1899-12-30. Whole numbers of this size are exact in a double, so the
    // checks below can compare with EXPECT_EQ.
    double days;
  } cases[] = {{1899, 12, 30, 0}, {1900, 1, 1, 2}, {1970, 1, 1, 25569}, {2000, 2, 29, 36585},
               {1899, 12, 29, -1}, {9999, 12, 31, 2958465}, {2026, 12, 14, 46370}};
  for (auto& c : cases) {
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    auto d = DecodeDate(c.days);
    EXPECT_EQ(d.year, c.y);
    EXPECT_EQ(d.month, c.m);
    EXPECT_EQ(d.day, c.d);
  }
  // 2023 is no leap year, so February 29 must be refused and not roll over into March 1.
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);

  TDateTime dt = EncodeDateTime(2024, 3, 5, 13, 7, 9, 45);
  TCivilDate d;
  TCivilTime t;
  DecodeDateTime(dt, d, t);
  // The fields are packed into one decimal number, so a single comparison checks them all: 2024 *
  // 10000 + 3 * 100 + 5 = 20240305.
  EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, 20240305);
  EXPECT_EQ(t.hour * 10000000 + t.minute * 100000 + t.second * 1000 + t.msec, 130709045);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt), "2024-03-05 13:07:09.045");
  EXPECT_EQ(FormatDateTime("yymmdd\"T\"hhnn", dt), "240305T1307");
  // Negative values: whole part is the date, the absolute fraction the time.
  auto nt = DecodeTime(-1.25);
  // -1.25 is day -1 (1899-12-29) plus a quarter of a day, hence 06:00 on the 29th.
  EXPECT_EQ(nt.hour, 6);
  EXPECT_EQ(DecodeDate(-1.25).day, 29);
  // A time that rounds up to midnight carries into the next day.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", 1.0 - 0.0001 / kSecsPerDay), "1899-12-31 00:00:00.000");
  // Before 1899-12-30 the time still counts forward from the day's start, so the carry goes to the next
  // calendar day there too: the last instant of 1899-12-29 and of 1899-12-30 (written -0.99...).
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", -(1.0 + 1.0 - 0.0001 / kSecsPerDay)), "1899-12-30 00:00:00.000");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", -(1.0 - 0.0001 / kSecsPerDay)), "1899-12-31 00:00:00.000");
  // The whole part is -1 and the fraction rounds up to a full day, so the carry ends on day 0.
  EXPECT_EQ(DateOf(-(2.0 - 0.0001 / kSecsPerDay)), 0.0);
  // Sunday counts as 1. Day 46370 gives (46370 + 6) % 7 = 1, plus 1 makes 2.
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 14)), 2);  // a Monday
}

TEST(DateTime, UnixAndZoneConversions) {
  EXPECT_EQ(UnixToDateTime(0), 25569.0);
  EXPECT_EQ(DateTimeToUnix(25570.5), 86400.0 * 1.5);
  TDateTime now = NowUTC();
  // The tolerance of 1e-9 days is just under 0.1 ms, room for the rounding of doubles in the two
  // conversions.
  EXPECT_NEAR(LocalToUTC(UTCToLocal(now)), now, 1e-9);
  TFixedClock clock(EncodeDate(2020, 1, 1), 1.0 / 24);
  // The clock's second argument acts as the zone offset in days: local midnight at one hour ahead
  // is 23:00 UTC of the day before.
  EXPECT_EQ(clock.UtcNow(), EncodeDate(2020, 1, 1) - 1.0 / 24);
  clock.Advance(1);
  EXPECT_EQ(clock.Now(), EncodeDate(2020, 1, 2));
}

TEST(Rounding, HalfToEvenAndHalfUp) {
  struct {
    double v;
    // Only exact halves can tell the two apart: 2.5 gives 2 and 3. "Up" means away from zero, so
    // -2.5 gives -3.
    int64_t even, up;
  } cases[] = {{0.5, 0, 1}, {1.5, 2, 2}, {2.5, 2, 3}, {-2.5, -2, -3}, {2.4999, 2, 2}, {-0.5, 0, -1}};
  for (auto& c : cases) {
    EXPECT_EQ(RoundHalfEven(c.v), c.even) << c.v;
    EXPECT_EQ(RoundHalfUp(c.v), c.up) << c.v;
  }
  EXPECT_EQ(Trunc(-2.7), -2);
}

TEST(Crypto, DigestsAndEncodingsMatchKnownVectors) {
  EXPECT_EQ(SHA1Hex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TDigest dg(TDigest::TAlgorithm::SHA1);
  dg.Update("a", 1);
  dg.Update("bc", 2);
  // Feeding "a" and then "bc" must give the digest of "abc": the split into pieces has no
  // influence.
  EXPECT_EQ(HexEncode(dg.Final()), SHA1Hex("abc"));
  struct {
    const char* plain;
    const char* b64;
  } vecs[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (auto& v : vecs) {
    EXPECT_EQ(Base64Encode(v.plain), v.b64);
    EXPECT_EQ(Base64Decode(v.b64), v.plain);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_THROW(Base64Decode("Zm9v!"), EConvertError);
  // The length 3 is needed because the text starts with a zero byte; without it the literal would
  // end there and give an empty string.
  EXPECT_EQ(HexDecode("00ff7A"), std::string("\x00\xff\x7a", 3));
  EXPECT_THROW(HexDecode("0g"), EConvertError);
  EXPECT_THROW(HexDecode("abc"), EConvertError);
}

TEST(Crypto, RandomValuesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandomHex(20));
  // With 20 random bytes per value a repeat is practically impossible, so a smaller set means the
  // generator repeats itself.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(RandomHex(20).size(), 40u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(RandomBelow(7), 7u);
}

TEST(StrUtils, ParsingIsStrict) {
  EXPECT_EQ(ParseInt32("42"), 42);
  EXPECT_EQ(ParseInt32("-7"), -7);
  EXPECT_EQ(ParseInt32("+7"), 7);
  // 2147483648 is one above the largest int32 and must be refused, not wrapped to a negative
  // number.
  for (const char* bad : {"", " 1", "1 ", "1x", "2147483648", "+-1", "+"}) EXPECT_FALSE(ParseInt32(bad)) << bad;
  EXPECT_EQ(ParseDouble("2.5"), 2.5);
  for (const char* bad : {"1,5", "", "abc", "nan", "inf"}) EXPECT_FALSE(ParseDouble(bad)) << bad;
  EXPECT_EQ(Trim("  a b \t\n"), "a b");
  EXPECT_TRUE(SameText("Abc", "aBC"));
  // Two separators in a row keep the empty field between them, so field positions stay stable.
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Format("%s-%03d", "x", 7), "x-007");
}

TEST(Event, AutoResetWakesOneWaiterAndManualStaysSet) {
  TEvent autoEv(false, false);
  EXPECT_EQ(autoEv.WaitFor(1), TWaitResult::wrTimeout);
  autoEv.SetEvent();
  EXPECT_EQ(autoEv.WaitFor(0), TWaitResult::wrSignaled);
  // The wait before this one consumed the signal, so the event is unset again.
  EXPECT_EQ(autoEv.WaitFor(0), TWaitResult::wrTimeout);
  TEvent manual(true, false);
  manual.SetEvent();
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrSignaled);
  manual.ResetEvent();
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(Thread, StartsLaterTerminatesAndJoins) {
  std::atomic<int> loops{0};
  TEvent running(true);
  TFunctionThread t(
      [&](TThread& self) {
        ++loops;
        running.SetEvent();
        while (!self.Terminated()) {
          // The sleep stands for a loop's wait; Terminate must cut it short.
          struct Sleeper : TThread {
            using TThread::SleepFor;
          };
          static_cast<Sleeper&>(self).SleepFor(60000);
        }
      },
      256 * 1024);
  EXPECT_FALSE(t.Started());
  t.Start();
  // Waiting until the body runs keeps Terminate from arriving before the loop was entered, which
  // would make the check on loops a matter of luck.
  ASSERT_EQ(running.WaitFor(5000), TWaitResult::wrSignaled);
  t.Terminate();
  // Joins the thread, so Finished and loops are read after its end. If Terminate did not interrupt
  // the sleep, this would hang for up to a minute.
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_GE(loops.load(), 1);
}
