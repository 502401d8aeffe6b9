/*
 * Converts between calendar fields and a day number whose whole part counts days from 1899-12-30
 * and whose fraction is the time of day. Encoding goes through DaysFromCivil, decoding through
 * Split and then CivilFromDays. The decoding, formatting, DayOfWeek, DateOf and TimeOf functions
 * all rely on Split, so they agree on the rounding to milliseconds and on the day it leads to. The
 * Unix and zone conversions work on the value directly, without splitting it.
 */
#include "base/DateTime.h"

#include <chrono>
#include <cmath>

#include "base/Exceptions.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399: year -1 gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Five months from March on have 153 days, which this formula spreads as 31, 30, 31, 30, 31.
  // March 1 gives 0 and January 1 gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 arrives as year 1969 with era 4, yoe 369 and doe 135080; 4 * 146097 + 135080 =
  // 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, gives 146096 -
  // 100 + 4 - 1 = 145999 and so year 399; without the last term it would become 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February, and the next line moves
  // them to the following calendar year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// Splits a value into whole days and milliseconds of the day.
void Split(TDateTime dt, int64_t& days, int64_t& msec) {
  // Truncation, not floor: -1.25 must split into day -1 and 0.25, where floor would give -2 and
  // 0.75.
  double whole = std::trunc(dt);
  double frac = std::fabs(dt - whole);
  days = static_cast<int64_t>(whole);
  // Most times have no exact double, so cutting off instead of rounding could lose a millisecond.
  msec = std::llround(frac * kMSecsPerDay);
  if (msec >= static_cast<int64_t>(kMSecsPerDay)) {
    msec -= static_cast<int64_t>(kMSecsPerDay);
    // The time counts forward from the day's start on both sides of day 0, so the carry is always one day on.
    days += 1;
  }
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Guards the table index; a month out of range has 0 days.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

bool IsValidTime(int hour, int minute, int second, int msec) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 && msec >= 0 &&
         msec < 1000;
}

// On false, out is left unchanged.
bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (!IsValidDate(year, month, day)) return false;
  out = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                            kUnixDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) {
  if (!IsValidTime(hour, minute, second, msec)) return false;
  out = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / kMSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, minute, second, msec, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  TDateTime d = EncodeDate(year, month, day);
  TDateTime t = EncodeTime(hour, minute, second, msec);
  // Before day 0 the time is subtracted, the form Split expects: 1899-12-29 06:00 is -1 - 0.25 =
  // -1.25. Adding would give -0.75, which reads as 18:00 on 1899-12-30.
  return d >= 0 ? d + t : d - t;
}

void DecodeDateTime(TDateTime dt, TCivilDate& date, TCivilTime& time) {
  int64_t days, msec;
  Split(dt, days, msec);
  CivilFromDays(days - kUnixDateDelta, date.year, date.month, date.day);
  // Split keeps msec below one day, so hour stays within 0 to 23. For example, 47229045 is
  // 13:07:09.045.
  time.hour = static_cast<int>(msec / 3600000);
  time.minute = static_cast<int>(msec / 60000 % 60);
  time.second = static_cast<int>(msec / 1000 % 60);
  time.msec = static_cast<int>(msec % 1000);
}

TCivilDate DecodeDate(TDateTime dt) {
  TCivilDate d;
  TCivilTime t;
  DecodeDateTime(dt, d, t);
  return d;
}

TCivilTime DecodeTime(TDateTime dt) {
  TCivilDate d;
  TCivilTime t;
  DecodeDateTime(dt, d, t);
  return t;
}

int DayOfWeek(TDateTime dt) {
  int64_t days, msec;
  Split(dt, days, msec);
  // 1899-12-30 was a Saturday (7).
  int64_t r = ((days + 6) % 7 + 7) % 7;
  // Adding 7 before the second modulo repairs negative remainders: day -8 gives -2, then 5, and so
  // 6, a Friday.
  return static_cast<int>(r) + 1;
}

// Uses Split rather than plain truncation, so a time that rounds up to midnight gives the next day
// here as well.
TDateTime DateOf(TDateTime dt) {
  int64_t days, msec;
  Split(dt, days, msec);
  return static_cast<double>(days);
}

TDateTime TimeOf(TDateTime dt) {
  int64_t days, msec;
  Split(dt, days, msec);
  return static_cast<double>(msec) / kMSecsPerDay;
}

TDateTime UnixToDateTime(double unixSeconds) { return unixSeconds / kSecsPerDay + kUnixDateDelta; }

double DateTimeToUnix(TDateTime dt) { return (dt - kUnixDateDelta) * kSecsPerDay; }

TDateTime NowUTC() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return UnixToDateTime(ms / 1000.0);
}

static long ZoneOffsetSeconds(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  // Seconds east of UTC at that instant, daylight saving time included.
  return lt.tm_gmtoff;
}

TDateTime UTCToLocal(TDateTime utc) {
  double secs = DateTimeToUnix(utc);
  // floor matters before 1970, where a plain cast would round a negative second toward zero and
  // pick the later one.
  return utc + ZoneOffsetSeconds(static_cast<time_t>(std::floor(secs))) / kSecsPerDay;
}

TDateTime LocalToUTC(TDateTime local) {
  // The offset depends on the UTC instant; one correction step is exact outside DST switches.
  double guess = DateTimeToUnix(local);
  long off = ZoneOffsetSeconds(static_cast<time_t>(std::floor(guess)));
  // At two hours ahead, local 12:00 is first looked up as 12:00 UTC and then again as 10:00 UTC,
  // the real instant.
  off = ZoneOffsetSeconds(static_cast<time_t>(std::floor(guess - off)));
  return local - off / kSecsPerDay;
}

TDateTime NowLocal() { return UTCToLocal(NowUTC()); }

std::string FormatDateTime(const std::string& fmt, TDateTime dt) {
  TCivilDate d;
  TCivilTime t;
  DecodeDateTime(dt, d, t);
  std::string out;
  size_t i = 0;
  // Tests whether a token starts at position i. "yyyy" must be tried before "yy", or a four-digit
  // year would come out as its last two digits twice.
  auto at = [&](const char* tok) { return fmt.compare(i, std::char_traits<char>::length(tok), tok) == 0; };
  while (i < fmt.size()) {
    if (fmt[i] == '"') {
      size_t e = fmt.find('"', i + 1);
      // A quote without a partner runs to the end of the format; i then lands past the end and the
      // loop stops.
      if (e == std::string::npos) e = fmt.size();
      out.append(fmt, i + 1, e - i - 1);
      i = e + 1;
    } else if (at("yyyy")) {
      out += Format("%04d", d.year);
      i += 4;
    } else if (at("yy")) {
      out += Format("%02d", d.year % 100);
      i += 2;
    } else if (at("mm")) {
      out += Format("%02d", d.month);
      i += 2;
    } else if (at("dd")) {
      out += Format("%02d", d.day);
      i += 2;
    } else if (at("hh")) {
      out += Format("%02d", t.hour);
      i += 2;
    } else if (at("nn")) {
      out += Format("%02d", t.minute);
      i += 2;
    } else if (at("ss")) {
      out += Format("%02d", t.second);
      i += 2;
    } else if (at("zzz")) {
      out += Format("%03d", t.msec);
      i += 3;
    } else {
      // Anything else is copied as it stands, a single "m" or "d" included.
      out += fmt[i++];
    }
  }
  return out;
}

const TClock& TClock::System() {
  // Built on first use, which C++ guarantees to happen once even when several threads arrive
  // together.
  static const TClock clock;
  return clock;
}

}  // namespace vexo
