#include "hl7/HL7DateTime.h"

#include <cmath>

#include "base/Exceptions.h"
#include "base/StrUtils.h"

namespace vexo {
namespace {

constexpr int64_t kTicksPerSecond = 10000;  // the four fraction digits
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
constexpr double kMicrosPerDay = 86400000000.0;

struct TSplitTime {
  TCivilDate date;
  int hour = 0, minute = 0, second = 0, ticks = 0;
};

// One rounding to the nearest ten-thousandth of a second, then the parts, so
// that the second and its fraction always agree.
TSplitTime SplitForHL7(TDateTime value) {
  double whole = std::trunc(value);
  int64_t ticks = std::llround(std::fabs(value - whole) * static_cast<double>(kTicksPerDay));
  if (ticks >= kTicksPerDay) {  // rounds into the next day
    ticks -= kTicksPerDay;
    whole += 1;
  }
  TSplitTime t;
  t.date = DecodeDate(whole);
  const int64_t seconds = ticks / kTicksPerSecond;
  t.hour = static_cast<int>(seconds / 3600);
  t.minute = static_cast<int>(seconds / 60 % 60);
  t.second = static_cast<int>(seconds % 60);
  t.ticks = static_cast<int>(ticks % kTicksPerSecond);
  return t;
}

[[noreturn]] void NotAnInteger(std::string_view part) {
  throw EConvertError("\"" + std::string(part) + "\" is not a valid integer value");
}

bool IsDecimal(std::string_view part) {
  bool digits = !part.empty();
  for (char c : part) digits = digits && c >= '0' && c <= '9';
  return digits;
}

int ToInt(std::string_view part) {
  std::optional<int32_t> v = IsDecimal(part) ? ParseInt32(part) : std::nullopt;
  if (!v) NotAnInteger(part);
  return *v;
}

// Cuts a time-zone offset out: the first "+" (else the first "-") and the four
// characters behind it.
std::string CutTimeZone(std::string_view text) {
  std::string s(text);
  std::size_t pos = s.find('+');
  if (pos == std::string::npos) pos = s.find('-');
  if (pos != std::string::npos) s.erase(pos, 5);
  return s;
}

// Takes the next two characters (fewer when fewer are left) into part.
void TakePart(std::string_view& rest, std::string& part) {
  if (rest.empty()) return;
  part = std::string(rest.substr(0, 2));
  rest.remove_prefix(part.size());
}

// The fraction behind a point, in whole microseconds; 0 when rest does not
// begin with ".". Digits below a microsecond are checked but dropped.
double ReadFraction(std::string_view rest) {
  if (rest.empty() || rest.front() != '.') return 0;
  std::string digits(rest.substr(1));
  if (digits.size() < 6) digits.append(6 - digits.size(), '0');
  if (digits.size() > 6) {
    if (!IsDecimal(digits)) NotAnInteger(digits);
    digits.resize(6);
  }
  return digits == "000000" ? 0 : ToInt(digits);
}

TDateTime AddMicros(TDateTime base, double micros) {
  // A negative value keeps its date in the whole part and the time of day as
  // the absolute fraction, so later means further from zero there.
  return base < 0 ? base - micros / kMicrosPerDay : base + micros / kMicrosPerDay;
}

}  // namespace

std::string DateTimeToHL7TS(TDateTime value) {
  const TSplitTime t = SplitForHL7(value);
  return Format("%04d%02d%02d%02d%02d%02d.%04d", t.date.year, t.date.month, t.date.day, t.hour, t.minute,
                t.second, t.ticks);
}

std::string DateToHL7DT(TDateTime value) {
  const TCivilDate d = SplitForHL7(value).date;
  return Format("%04d%02d%02d", d.year, d.month, d.day);
}

std::string TimeToHL7TM(TDateTime value) {
  const TSplitTime t = SplitForHL7(value);
  return Format("%02d%02d%02d.%04d", t.hour, t.minute, t.second, t.ticks);
}

TDateTime HL7TSToDateTime(std::string_view text, bool withFraction) {
  const std::string s = CutTimeZone(text);
  std::string_view rest = s;
  std::string year(rest.substr(0, 4));
  rest.remove_prefix(year.size());
  std::string month = "01", day = "01", hour = "00", minute = "00", second = "00";
  for (std::string* part : {&month, &day, &hour, &minute, &second}) TakePart(rest, *part);
  const double micros = withFraction ? ReadFraction(rest) : 0;
  const TDateTime base = EncodeDateTime(ToInt(year), ToInt(month), ToInt(day), ToInt(hour), ToInt(minute),
                                        ToInt(second), 0);
  return AddMicros(base, micros);
}

TDateTime HL7DTToDate(std::string_view text) {
  std::string_view rest = text;
  std::string year(rest.substr(0, 4));
  rest.remove_prefix(year.size());
  std::string month = "01", day = "01";
  TakePart(rest, month);
  TakePart(rest, day);
  return EncodeDate(ToInt(year), ToInt(month), ToInt(day));
}

TDateTime HL7TMToTime(std::string_view text) {
  const std::string s = CutTimeZone(text);
  std::string_view rest = s;
  std::string hour = "00", minute = "00", second = "00";
  for (std::string* part : {&hour, &minute, &second}) TakePart(rest, *part);
  const double micros = ReadFraction(rest);
  return EncodeTime(ToInt(hour), ToInt(minute), ToInt(second), 0) + micros / kMicrosPerDay;
}

}  // namespace vexo
