#include "web/StringConvert.h"

#include <cctype>
#include <cmath>
#include <string_view>

#include "db/RowRecord.h"
#include "dicom/DataDictionary.h"
#include "dicom/DataElement.h"
#include "dicom/DateTimeElement.h"
#include "dicom/NumericElements.h"
#include "dicom/PersonName.h"
#include "dicom/ValueRep.h"
#include "base/Exceptions.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "web/HttpUtils.h"

namespace vexo {

namespace {

// Two-digit years fall into the 100 years that end this many years after the current one.
constexpr int kCenturyWindow = 50;
constexpr int32_t kOpenBound = 2147483647;
// A user's formats may name each other ("c" inside the short date format); deeper
// nesting than this is cut off instead of recursing without end.
constexpr int kMaxFormatDepth = 4;

// The output of one FormatDateTimeEx call: a piece that would make the text reach
// 256 characters is dropped whole, later shorter pieces still fit.
class TFormatBuffer {
 public:
  void Add(std::string_view piece) {
    if (text_.size() + piece.size() <= 255) text_.append(piece);
  }
  void AddNumber(int value, int width) { Add(Format("%0*d", width, value)); }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

struct TDateParts {
  TCivilDate date;
  TCivilTime time;
  int weekDay;  // 1 = Sunday
};

bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view prefix) {
  return s.size() - pos >= prefix.size() && SameText(s.substr(pos, prefix.size()), prefix);
}

// Outside quoted text, an A that begins A/P, AMPM or AM/PM switches the format to
// the twelve-hour clock.
bool UsesTwelveHours(std::string_view fmt) {
  char quote = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if ((c == 'a' || c == 'A') &&
               (StartsWithNoCase(fmt, i, "A/P") || StartsWithNoCase(fmt, i, "AMPM") ||
                StartsWithNoCase(fmt, i, "AM/PM"))) {
      return true;
    }
  }
  return false;
}

// Time formats written with m mean minutes: every lower-case m becomes n.
std::string MinuteFix(std::string fmt) {
  for (char& c : fmt)
    if (c == 'm') c = 'n';
  return fmt;
}

void ApplyFormat(TFormatBuffer& out, std::string_view fmt, const TDateParts& p, const TFormatSettings& fs,
                 int depth) {
  if (depth > kMaxFormatDepth) return;
  const bool twelve = UsesTwelveHours(fmt);
  const int hour = p.time.hour;
  char lastRun = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    const char c = fmt[i];
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c == '\'' || c == '"') {
      size_t end = fmt.find(c, i + 1);
      if (end == std::string_view::npos) end = fmt.size();
      out.Add(fmt.substr(i + 1, end - i - 1));
      i = end < fmt.size() ? end + 1 : end;
      continue;
    }
    if (c == '/') {
      out.Add(std::string_view(&fs.DateSeparator, 1));
      ++i;
      continue;
    }
    if (c == ':') {
      out.Add(std::string_view(&fs.TimeSeparator, 1));
      ++i;
      continue;
    }
    if (u == 'A') {
      if (StartsWithNoCase(fmt, i, "AM/PM")) {
        out.Add(hour < 12 ? "am" : "pm");
        i += 5;
      } else if (StartsWithNoCase(fmt, i, "A/P")) {
        out.Add(hour < 12 ? "a" : "p");
        i += 3;
      } else if (StartsWithNoCase(fmt, i, "AMPM")) {
        out.Add(hour < 12 ? fs.TimeAMString : fs.TimePMString);
        i += 4;
      } else {
        throw EConvertError("Illegal character in format string");
      }
      continue;
    }
    if (std::string_view(" CDHMNSTYZ").find(u) == std::string_view::npos) {
      out.Add(std::string_view(&u, 1));
      ++i;
      continue;
    }
    size_t end = i;
    while (end < fmt.size() && std::toupper(static_cast<unsigned char>(fmt[end])) == u) ++end;
    const size_t count = end - i;
    i = end;
    switch (u) {
      case ' ':
        out.Add(std::string(count, ' '));
        break;
      case 'C':
        ApplyFormat(out, fs.ShortDateFormat, p, fs, depth + 1);
        if (p.time.hour || p.time.minute || p.time.second) {
          out.Add(" ");
          ApplyFormat(out, MinuteFix(fs.LongTimeFormat), p, fs, depth + 1);
        }
        break;
      case 'D':
        switch (count) {
          case 1: out.AddNumber(p.date.day, 1); break;
          case 2: out.AddNumber(p.date.day, 2); break;
          case 3: out.Add(fs.ShortDayNames[p.weekDay - 1]); break;
          case 4: out.Add(fs.LongDayNames[p.weekDay - 1]); break;
          case 5: ApplyFormat(out, fs.ShortDateFormat, p, fs, depth + 1); break;
          case 6: ApplyFormat(out, fs.LongDateFormat, p, fs, depth + 1); break;
          default: break;
        }
        break;
      case 'H': {
        int h = hour;
        if (twelve) h = h % 12 == 0 ? 12 : h % 12;
        out.AddNumber(h, count == 1 ? 1 : 2);
        break;
      }
      case 'M':
        if (lastRun == 'H') {
          out.AddNumber(p.time.minute, count == 1 ? 1 : 2);
        } else {
          switch (count) {
            case 1: out.AddNumber(p.date.month, 1); break;
            case 2: out.AddNumber(p.date.month, 2); break;
            case 3: out.Add(fs.ShortMonthNames[p.date.month - 1]); break;
            case 4: out.Add(fs.LongMonthNames[p.date.month - 1]); break;
            default: break;
          }
        }
        break;
      case 'N': out.AddNumber(p.time.minute, count == 1 ? 1 : 2); break;
      case 'S': out.AddNumber(p.time.second, count == 1 ? 1 : 2); break;
      case 'T':
        ApplyFormat(out, MinuteFix(count == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat), p, fs, depth + 1);
        break;
      case 'Y': out.AddNumber(p.date.year, 4); break;
      case 'Z': out.AddNumber(p.time.msec, count == 1 ? 1 : 3); break;
    }
    lastRun = u;
  }
}

// Fills %s and %d of a translated message template in order with the given texts.
// Translations are data: any other % sequence is copied, never interpreted.
std::string FillTemplate(const std::string& tmpl, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && (tmpl[i + 1] == 's' || tmpl[i + 1] == 'd') &&
        arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::string TooLongText(const std::string& text, int64_t max, const std::string& language) {
  return FillTemplate(TranslateText("Input (%s) is too long. Maximum length of this field is %d", language),
                      {HtmlEscape(text), std::to_string(max)});
}

std::string UnableToConvertText(const std::string& text, const std::string& language) {
  return FillTemplate(TranslateText("Unable to convert %s.", language), {HtmlEscape(text)});
}

// The range text split at its first range separator (step shared by the three
// range parsers). False for an empty text. The second value of "a-b" is all that
// follows the separator: a further separator ("1-2-3", a date typed with the range
// separator inside) stays in it, so that the value does not parse and the text is
// refused, instead of being searched as the range of its first two pieces.
bool SplitRange(const std::string& text, char sep, TDateRangeType& type, std::string& first, std::string& second) {
  if (text.empty()) return false;
  size_t pos = text.find(sep);
  type = TDateRangeType::rtSingle;
  if (pos == std::string::npos) {
    first = text;
  } else if (pos == 0) {
    type = TDateRangeType::rtUntil;
    first = text.substr(1);
  } else if (pos == text.size() - 1) {
    type = TDateRangeType::rtFrom;
    first = text.substr(0, pos);
  } else {
    type = TDateRangeType::rtBetween;
    first = text.substr(0, pos);
    second = text.substr(pos + 1);
  }
  return true;
}

std::string WithoutBlanks(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

std::string AgeText(double days, const std::string& language) {
  auto whole = [&](double unit, const char* word) {
    return Format("%.0f", days / unit) + " " + TranslateText(word, language);
  };
  if (std::fmod(days, 365) == 0) return whole(365, "Years");
  if (std::fmod(days, 30) == 0) return whole(30, "Months");
  if (std::fmod(days, 7) == 0) return whole(7, "Weeks");
  return whole(1, "Days");
}

// The days of the unit letter that ends a relative date value; 0 for none.
int RelativeDateUnitDays(const std::string& value) {
  switch (value.empty() ? ' ' : value.back()) {
    case 'D': return 1;
    case 'W': return 7;
    case 'M': return 30;
    case 'Y': return 365;
  }
  return 0;
}

// The unit letter that ends the range text makes the whole range relative ("7D-"
// ends in the separator and is no relative range).
int RangeUnitDays(TDateRangeType type, const std::string& first, const std::string& second) {
  if (type == TDateRangeType::rtFrom) return 0;
  return RelativeDateUnitDays(type == TDateRangeType::rtBetween ? second : first);
}

}  // namespace

char RangeSeparator(const TFormatSettings& fs) { return fs.DateSeparator == '-' ? '/' : '-'; }

std::string FormatDateTimeEx(const std::string& format, TDateTime value, const TFormatSettings& fs) {
  TDateParts parts;
  DecodeDateTime(value, parts.date, parts.time);
  parts.weekDay = DayOfWeek(value);
  TFormatBuffer out;
  ApplyFormat(out, format, parts, fs, 0);
  return out.Take();
}

std::string DateToStrEx(TDateTime value, const TFormatSettings& fs) { return FormatDateTimeEx("ddddd", value, fs); }
std::string TimeToStrEx(TDateTime value, const TFormatSettings& fs) { return FormatDateTimeEx("tt", value, fs); }
std::string DateTimeToStrEx(TDateTime value, const TFormatSettings& fs) { return FormatDateTimeEx("c", value, fs); }

namespace {

// fill: parts left out (the year, or month and year) come from the clock's date;
// otherwise a text without day, month and year is refused.
TDateTime ParseDate(const std::string& text, const TFormatSettings& fs, const TClock& clock, TDateFill fill) {
  // Order numbers of day, month and year from the short date format.
  int orderD = 0, orderM = 0, orderY = 0, next = 1;
  for (char c : fs.ShortDateFormat) {
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (u == 'D' && !orderD) orderD = next++;
    if (u == 'M' && !orderM) orderM = next++;
    if (u == 'Y' && !orderY) orderY = next++;
    if (next == 4) break;
  }
  if (!orderD || !orderM || !orderY) throw EConvertError("Illegal format string");

  int fields[3] = {0, 0, 0};
  int count = 0;
  bool yearInFull = false;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool isDigit = c >= '0' && c <= '9';
    if (isDigit) digits += c;
    if (c == ' ' && fs.DateSeparator != ' ') continue;
    if (c == fs.DateSeparator || (isDigit && i == text.size() - 1)) {
      if (++count > 3) throw EConvertError("Invalid date format");
      if (count == orderY && digits.size() > 2) yearInFull = true;
      auto v = ParseInt32(digits);
      if (!v) throw EConvertError("Invalid date format");
      fields[count - 1] = *v;
      digits.clear();
    } else if (!isDigit) {
      throw EConvertError("Invalid date format");
    }
  }

  if (count != 3 && fill == TDateFill::None)
    throw EConvertError("'" + text + "' is no complete date: the day, the month and the year are needed");
  const TCivilDate today = DecodeDate(clock.Now());
  int year, month, day;
  if (count == 3) {
    year = fields[orderY - 1];
    month = fields[orderM - 1];
    day = fields[orderD - 1];
  } else if (count == 2) {
    year = today.year;
    if (orderD < orderM) {
      day = fields[0];
      month = fields[1];
    } else {
      month = fields[0];
      day = fields[1];
    }
  } else {
    day = fields[0];
    month = today.month;
    year = today.year;
  }
  if (year < 100 && !yearInFull) {
    const int start = today.year - kCenturyWindow;
    year += start / 100 * 100;
    if (year < start) year += 100;
  }
  TDateTime result;
  if (!TryEncodeDate(year, month, day, result))
    throw EConvertError(Format("%d-%d-%d is not a valid date specification", year, month, day));
  return result;
}

TDateTime ParseDateTime(const std::string& text, const TFormatSettings& fs, const TClock& clock, TDateFill fill) {
  size_t blank = text.find(' ');
  if (blank != std::string::npos) {
    TDateTime time = StrToTimeEx(text.substr(blank + 1), fs);
    TDateTime date = ParseDate(text.substr(0, blank), fs, clock, fill);
    return date < 0 ? date - time : date + time;
  }
  if (text.size() > 1 && (text[1] == fs.TimeSeparator || (text.size() > 2 && text[2] == fs.TimeSeparator)))
    return StrToTimeEx(text, fs);
  return ParseDate(text, fs, clock, fill);
}

}  // namespace

TDateTime StrToDateEx(const std::string& text, const TFormatSettings& fs, const TClock& clock) {
  return ParseDate(text, fs, clock, TDateFill::FromToday);
}

TDateTime StrToCompleteDateEx(const std::string& text, const TFormatSettings& fs, const TClock& clock) {
  return ParseDate(text, fs, clock, TDateFill::None);
}

TDateTime StrToTimeEx(const std::string& text, const TFormatSettings& fs) {
  int64_t values[4] = {0, 0, 0, 0};
  int count = 0;
  bool am = false, pm = false;
  size_t i = 0;
  while (i < text.size() && count < 5) {
    const char c = text[i];
    if (c == fs.TimeSeparator || c == ' ') {
      ++i;
    } else if (c >= '0' && c <= '9') {
      int64_t v = 0;
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (text[i] - '0'), 1000000000);
      if (count < 4) values[count] = v;
      ++count;
    } else if ((!fs.TimeAMString.empty() && c == fs.TimeAMString[0]) || c == 'a' || c == 'A') {
      am = true;
      break;
    } else if ((!fs.TimePMString.empty() && c == fs.TimePMString[0]) || c == 'p' || c == 'P') {
      pm = true;
      break;
    } else {
      throw EConvertError("Invalid Time format");
    }
  }
  int64_t& hour = values[0];
  if (pm && hour != 12) hour += 12;
  if (am && hour == 12) hour = 0;
  TDateTime result;
  if (values[0] >= 24 || values[1] >= 60 || values[2] >= 60 || values[3] >= 1000 ||
      !TryEncodeTime(static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
                     static_cast<int>(values[3]), result))
    throw EConvertError(Format("%d:%d:%d.%d is not a valid time specification", static_cast<int>(values[0]),
                               static_cast<int>(values[1]), static_cast<int>(values[2]),
                               static_cast<int>(values[3])));
  return result;
}

TDateTime StrToDateTimeEx(const std::string& text, const TFormatSettings& fs, const TClock& clock) {
  return ParseDateTime(text, fs, clock, TDateFill::FromToday);
}

TDateTime StrToCompleteDateTimeEx(const std::string& text, const TFormatSettings& fs, const TClock& clock) {
  return ParseDateTime(text, fs, clock, TDateFill::None);
}

bool ParseDateRange(const std::string& text, TDateTime& from, TDateTime& to, TDateRangeType& rangeType,
                    const TFormatSettings& fs, const TClock& clock, TDateFill fill) {
  std::string first, second;
  TDateRangeType type;
  if (!SplitRange(WithoutBlanks(text), RangeSeparator(fs), type, first, second)) return false;
  rangeType = type;
  // A value before the last may carry its own unit ("30D-7D") or take the last one's ("1-3M").
  const int rangeUnit = RangeUnitDays(type, first, second);
  auto read = [&](std::string value, TDateTime& out) {
    if (rangeUnit) {
      const int own = RelativeDateUnitDays(value);
      if (own) value.pop_back();
      auto n = ParseInt32(value);
      if (!n) return false;
      out = static_cast<double>(*n) * (own ? own : rangeUnit);
      return true;
    }
    try {
      out = ParseDateTime(value, fs, clock, fill);
      return true;
    } catch (const EVexoException&) {
      return false;
    }
  };
  if (!read(first, from)) return false;
  if (type == TDateRangeType::rtBetween && !read(second, to)) return false;
  return true;
}

bool IsRelativeDateRange(const std::string& text, const TFormatSettings& fs) {
  std::string first, second;
  TDateRangeType type;
  return SplitRange(WithoutBlanks(text), RangeSeparator(fs), type, first, second) &&
         RangeUnitDays(type, first, second) != 0;
}

bool TryStrToFloatEx(const std::string& text, double& value, const TFormatSettings& fs) {
  if (text.find(fs.ThousandSeparator) != std::string::npos) return false;
  if (fs.DecimalSeparator != '.' && text.find('.') != std::string::npos) return false;
  std::string s = text;
  for (char& c : s)
    if (c == fs.DecimalSeparator) c = '.';
  auto v = ParseDouble(s);
  if (!v) return false;
  value = *v;
  return true;
}

std::string FloatToStrEx(double value, const TFormatSettings& fs, int digits) {
  std::string s = Format("%.*g", digits, value);
  for (char& c : s)
    if (c == '.') c = fs.DecimalSeparator;
  return s;
}

bool ParseFloatRange(const std::string& text, double& from, double& to, TDateRangeType& rangeType,
                     const TFormatSettings& fs) {
  from = -static_cast<double>(kOpenBound);
  to = kOpenBound;
  std::string first, second;
  TDateRangeType type;
  if (!SplitRange(WithoutBlanks(text), RangeSeparator(fs), type, first, second)) return false;
  rangeType = type;
  double a;
  if (!TryStrToFloatEx(first, a, fs)) return false;
  (type == TDateRangeType::rtUntil ? to : from) = a;
  if (type == TDateRangeType::rtBetween && !TryStrToFloatEx(second, to, fs)) return false;
  return true;
}

bool ParseIntegerRange(const std::string& text, int32_t& from, int32_t& to, TDateRangeType& rangeType,
                       const TFormatSettings& fs) {
  from = -kOpenBound;
  to = kOpenBound;
  std::string first, second;
  TDateRangeType type;
  if (!SplitRange(WithoutBlanks(text), RangeSeparator(fs), type, first, second)) return false;
  rangeType = type;
  auto a = ParseInt32(first);
  if (!a) return false;
  (type == TDateRangeType::rtUntil ? to : from) = *a;
  if (type == TDateRangeType::rtBetween) {
    auto b = ParseInt32(second);
    if (!b) return false;
    to = *b;
  }
  return true;
}

bool DateRangeToDataElement(const std::string& text, TDataElement& element, const TFormatSettings& fs,
                            const TClock& clock, TDateFill fill) {
  TDateTime from = 0, to = 0;
  TDateRangeType type;
  if (!ParseDateRange(Trim(text), from, to, type, fs, clock, fill)) return false;
  auto* dt = dynamic_cast<TDateTimeDataElement*>(&element);
  if (dt) {
    switch (type) {
      case TDateRangeType::rtFrom: dt->SetRangeType(vexo::rtFrom); break;
      case TDateRangeType::rtUntil: dt->SetRangeType(vexo::rtUntil); break;
      case TDateRangeType::rtBetween: dt->SetRangeType(vexo::rtBetween); break;
      case TDateRangeType::rtSingle: break;
    }
  }
  auto fits = [&](TDateTime v) { return element.GetVR() != VR_TM || (v >= 0 && v < 1); };
  if (!fits(from)) return false;
  element.AddDateTime(from);
  if (type == TDateRangeType::rtBetween) {
    if (!fits(to)) return false;
    element.AddDateTime(to);
  }
  return true;
}

bool FloatRangeToDataElement(const std::string& text, TDataElement& element, const TFormatSettings& fs) {
  double from, to;
  TDateRangeType type;
  if (!ParseFloatRange(Trim(text), from, to, type, fs)) return false;
  element.AddFloat(from);
  if (type != TDateRangeType::rtSingle) element.AddFloat(to);
  return true;
}

bool IntegerRangeToDataElement(const std::string& text, TDataElement& element, const TFormatSettings& fs) {
  int32_t from, to;
  TDateRangeType type;
  if (!ParseIntegerRange(Trim(text), from, to, type, fs)) return false;
  element.AddInteger(from);
  if (type != TDateRangeType::rtSingle) element.AddInteger(to);
  return true;
}

void FormValueToDataElement(TDataElement& element, const std::string& text, std::string& errorText,
                            const std::string& language, const TFormatSettings& fs, const TClock& clock,
                            TDateFill fill) {
  if (dynamic_cast<TStringDataElement*>(&element)) {
    const int32_t max = ValueRepMaxLength[element.GetVR()];
    if (static_cast<int64_t>(text.size()) > max) {
      errorText = TooLongText(text, max, language);
      return;
    }
    element.AddString(text);
    return;
  }
  bool ok;
  try {
    if (dynamic_cast<TDateTimeDataElement*>(&element)) {
      ok = DateRangeToDataElement(text, element, fs, clock, fill);
    } else if (dynamic_cast<TFloatDataElement*>(&element)) {
      ok = FloatRangeToDataElement(text, element, fs);
    } else if (dynamic_cast<TIntegerDataElement*>(&element)) {
      ok = IntegerRangeToDataElement(text, element, fs);
    } else {
      errorText = FillTemplate(TranslateText("Unable to handle field: %s.", language),
                               {TranslateText(DataDictionary().GetName(element.GetTag()), language)});
      return;
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) errorText = UnableToConvertText(text, language);
}

void FormValueToRepDataItem(TRepDataItem& item, const std::string& text, std::string& errorText,
                            const std::string& language, const TFormatSettings& fs, const TClock& clock) {
  bool converted = true;
  switch (item.DataType) {
    case ftInteger:
      if (auto v = ParseInt32(text)) item.SetAsInteger(*v);
      else converted = false;
      break;
    case ftFloat: {
      double v;
      if (TryStrToFloatEx(text, v, fs)) item.SetAsFloat(v);
      else converted = false;
      break;
    }
    case ftDateTime:
      try {
        item.SetAsDateTime(StrToCompleteDateTimeEx(text, fs, clock));
      } catch (const EVexoException&) {
        converted = false;
      }
      break;
    case ftString:
      if (static_cast<int64_t>(Utf8Length(text)) > item.Length) errorText = TooLongText(text, item.Length, language);
      else item.SetAsString(text);
      return;
    default:
      errorText = FillTemplate(TranslateText("Unable to handle value: %s.", language), {HtmlEscape(text)}) + "<br/>";
      return;
  }
  if (!converted) errorText = UnableToConvertText(text, language) + "<br/>";
}

std::string DataElementToPlainText(TDataElement* element, const std::string& language,
                                   const std::string& nameTemplate, int index, const TFormatSettings& fs) {
  if (!element || index < 0 || index >= element->GetCount()) return "";
  if (dynamic_cast<TStringDataElement*>(element))
    return element->GetVR() == VR_PN ? FormatPersonName(element->GetAsString(index), nameTemplate)
                                     : element->GetAsString(index);
  if (dynamic_cast<TIntegerDataElement*>(element)) return element->GetAsString(index);
  if (dynamic_cast<TFloatDataElement*>(element)) return FloatToStrEx(element->GetAsFloat(index), fs, 6);
  if (dynamic_cast<TDateTimeDataElement*>(element)) {
    const TDateTime v = element->GetAsDateTime(index);
    switch (element->GetVR()) {
      case VR_AS: return AgeText(v, language);
      case VR_DA: return DateToStrEx(v, fs);
      case VR_TM: return TimeToStrEx(v, fs);
      default: return DateTimeToStrEx(v, fs);
    }
  }
  return "";
}

void DataElementToDisplayText(std::string& text, TDataElement* element, const std::string& language,
                              const std::string& nameTemplate, int index, const TFormatSettings& fs) {
  text = HtmlEscape(DataElementToPlainText(element, language, nameTemplate, index, fs));
}

}  // namespace vexo
