#pragma once
// Date-time values as the database and the protocols keep them: a double counting
// days since 1899-12-30 00:00, the fraction being the time of day. Negative values
// keep their whole part as the date and the absolute fraction as the time of day.
#include <cstdint>
#include <ctime>
#include <string>

namespace vexo {

using TDateTime = double;

constexpr double kMSecsPerDay = 86400000.0;
constexpr double kSecsPerDay = 86400.0;
constexpr int64_t kUnixDateDelta = 25569;  // days from 1899-12-30 to 1970-01-01

struct TCivilDate {
  int year = 1899, month = 12, day = 30;
};
struct TCivilTime {
  int hour = 0, minute = 0, second = 0, msec = 0;
};

bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int msec);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Throw EConvertError on an invalid date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);

// Decoding rounds the time of day to whole milliseconds (23:59:59.9996 carries into the next day).
void DecodeDateTime(TDateTime dt, TCivilDate& date, TCivilTime& time);
TCivilDate DecodeDate(TDateTime dt);
TCivilTime DecodeTime(TDateTime dt);
int DayOfWeek(TDateTime dt);  // 1 = Sunday .. 7 = Saturday

TDateTime DateOf(TDateTime dt);  // whole days
TDateTime TimeOf(TDateTime dt);  // time of day only

// Conversions to and from Unix time (seconds since 1970-01-01 UTC, no zone applied).
TDateTime UnixToDateTime(double unixSeconds);
double DateTimeToUnix(TDateTime dt);

// Current time from the system clock.
TDateTime NowLocal();
TDateTime NowUTC();
// Local time <-> UTC by the system's zone rules at that moment.
TDateTime LocalToUTC(TDateTime local);
TDateTime UTCToLocal(TDateTime utc);

// Formats with the tokens yyyy, yy, mm, dd, hh, nn, ss, zzz; other characters are copied.
// Text in double quotes is copied without its quotes.
std::string FormatDateTime(const std::string& fmt, TDateTime dt);

// A source of the current time, so that time-dependent code can be tested
// without waiting. The default reads the system clock.
class TClock {
 public:
  virtual ~TClock() = default;
  virtual TDateTime Now() const { return NowLocal(); }
  virtual TDateTime UtcNow() const { return NowUTC(); }
  static const TClock& System();
};

// A clock for tests: returns a set local time; UTC is that time shifted by a set offset (days).
class TFixedClock : public TClock {
 public:
  explicit TFixedClock(TDateTime now = 0, double utcOffsetDays = 0) : now_(now), offset_(utcOffsetDays) {}
  TDateTime Now() const override { return now_; }
  TDateTime UtcNow() const override { return now_ - offset_; }
  void Set(TDateTime now) { now_ = now; }
  void Advance(double days) { now_ += days; }

 private:
  TDateTime now_;
  double offset_;
};

}  // namespace vexo
