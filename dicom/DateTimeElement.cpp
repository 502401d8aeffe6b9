/*
 * Converts DICOM age, date, time and date-time texts to numbers and back: a date-time is a day
 * number with the time as its fraction, an age a count of days. Loading hands the text to
 * ParseText, which splits it into values or a range and decodes each piece. Saving prefers the
 * text kept in RawValue, so an unedited element is written back as it came; without it the text is
 * encoded from Values. Code that changes Values must therefore also drop or replace RawValue.
 * Decoders report bad input by exception, which loading turns into a status and AddString lets
 * through.
 */
#include "dicom/DateTimeElement.h"

#include <cmath>

#include "base/Exceptions.h"
#include "base/StrUtils.h"

namespace vexo {

using namespace element_text;

namespace {

constexpr double kMicrosPerDay = 86400000000.0;

int ToInt(std::string_view s) {
  auto v = ParseInt32(s);
  if (!v) throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
  return *v;
}

TDateTime MakeDate(int year, int month, int day) {
  TDateTime d;
  if (!TryEncodeDate(year, month, day, d)) throw EConvertError("Invalid argument to date encode");
  return d;
}

// Hours (required), minutes and seconds (two characters each, optional) and a
// fraction ".F" of up to six digits, as a fraction of a day.
double DecodeTimeOfDay(std::string_view s) {
  std::string_view hh = s.substr(0, 2);
  std::string_view mm = s.size() > 2 ? s.substr(2, 2) : std::string_view();
  std::string_view ss = s.size() > 4 ? s.substr(4, 2) : std::string_view();
  std::string_view rest = s.size() > 6 ? s.substr(6) : std::string_view();
  int h = ToInt(hh);
  int m = mm.empty() ? 0 : ToInt(mm);
  int sec = ss.empty() ? 0 : ToInt(ss);
  if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59)
    throw EConvertError("Invalid argument to time encode");
  int64_t micros = 0;
  if (!rest.empty() && rest[0] == '.') {
    // The fraction is cut or filled to six digits, so ".5" becomes 500000 microseconds and not 5.
    std::string digits(rest.substr(1, 6));
    digits.resize(6, '0');
    auto f = ParseInt64(digits);
    if (!f || *f < 0) throw EConvertError("'" + std::string(rest.substr(1)) + "' is not a valid integer value");
    micros = *f;
  }
  return (h * 3600 + m * 60 + sec) / 86400.0 + static_cast<double>(micros) / kMicrosPerDay;
}

// Date part and time of day, in whole microseconds, of a date-time number
// (negative numbers keep their whole part as the date and the absolute
// fraction as the time). The time is rounded once, carrying into the next day.
void SplitDateTime(TDateTime value, double& date, int64_t& micros) {
  date = std::trunc(value);
  // Rounding to whole microseconds before the time is split avoids seconds that round up to 60. A
  // value a hair below midnight gives 86400000000, which turns into 0 on the next day. For -1.25
  // the date is -1 and the time 0.25, or 06:00.
  micros = std::llround(std::fabs(value - date) * kMicrosPerDay);
  if (micros >= static_cast<int64_t>(kMicrosPerDay)) {
    micros -= static_cast<int64_t>(kMicrosPerDay);
    date += value < 0 ? -1 : 1;
  }
}

std::string TimeText(int64_t micros) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  std::string text = Format("%02d%02d%02d", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                            static_cast<int>(secs % 60));
  if (frac != 0) text += Format(".%06d", static_cast<int>(frac));
  return text;
}

std::string DateText(double date) {
  TCivilDate d = vexo::DecodeDate(date);
  return Format("%04d%02d%02d", d.year, d.month, d.day);
}

const char* DecodeFailureText(TValueRep vr) {
  switch (vr) {
    case VR_AS: return "Error while decoding age. Message: ";
    case VR_DA: return "Error while decoding date. Message: ";
    case VR_DT: return "Error while decoding time and date. Message: ";
    default: return "Error while decoding time. Message: ";
  }
}

}  // namespace

// --- decoding and encoding ---------------------------------------------------------

TDateTime TDateTimeDataElement::DecodeDate(std::string_view text) {
  // Without dots the text is cut by position: "20240229" gives 2024, 02 and 29. The min keeps
  // substr from throwing its own out-of-range error on a text of fewer than 4 characters. With
  // dots, as in "2024.02.29", there must be exactly three parts.
  if (text.find('.') == std::string_view::npos)
    return MakeDate(ToInt(text.substr(0, 4)), ToInt(text.substr(std::min<size_t>(4, text.size()), 2)),
                    ToInt(text.size() > 6 ? text.substr(6) : std::string_view()));
  std::vector<std::string> parts = Split(text, '.');
  if (parts.size() != 3) throw EConvertError("'" + std::string(text) + "' is not a valid date");
  return MakeDate(ToInt(parts[0]), ToInt(parts[1]), ToInt(parts[2]));
}

TDateTime TDateTimeDataElement::DecodeTime(std::string_view text) {
  // Drops a zone offset and the colons of the form "12:30:15", which leaves the digits at the
  // positions DecodeTimeOfDay expects.
  size_t cut = text.find_first_of("+-");
  std::string s;
  for (char c : text.substr(0, cut))
    if (c != ':') s += c;
  return DecodeTimeOfDay(s);
}

TDateTime TDateTimeDataElement::DecodeDateTime(std::string_view text) {
  // The first "+" or "-" starts the time-zone offset, which the number cannot hold.
  std::string_view s = text.substr(0, text.find_first_of("+-"));
  if (s.size() < 8) throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
  TDateTime date = MakeDate(ToInt(s.substr(0, 4)), ToInt(s.substr(4, 2)), ToInt(s.substr(6, 2)));
  double time = s.size() > 8 ? DecodeTimeOfDay(s.substr(8)) : 0.0;
  // The fraction counts away from zero, to match SplitDateTime: day -2 at 06:00 is -2.25, not
  // -1.75.
  return date < 0 ? date - time : date + time;
}

double TDateTimeDataElement::DecodeAge(std::string_view text) {
  if (text.empty()) throw EConvertError("'' is not a valid age");
  // All but the last character is the number, the last is the unit: "018M" is 18 * 30 = 540 days.
  // A unit other than Y, M, W or D gives 0 without an error.
  int n = ToInt(text.substr(0, text.size() - 1));
  switch (text.back()) {
    case 'Y': return n * 365.0;
    case 'M': return n * 30.0;
    case 'W': return n * 7.0;
    case 'D': return n;
    default: return 0;
  }
}

std::string TDateTimeDataElement::EncodeDate(TDateTime value) { return DateText(std::trunc(value)); }

std::string TDateTimeDataElement::EncodeTime(TDateTime value) {
  double date;
  int64_t micros;
  SplitDateTime(value, date, micros);
  return TimeText(micros);
}

std::string TDateTimeDataElement::EncodeDateTime(TDateTime value) {
  double date;
  int64_t micros;
  SplitDateTime(value, date, micros);
  return DateText(date) + TimeText(micros);
}

std::string TDateTimeDataElement::EncodeAge(double days, bool& tooLong) {
  long long n;
  char unit;
  // The first unit that divides the days evenly wins, tried from years down, so the unit read is
  // not always the unit written: "030W" is 210 days and encodes as "007M". Zero days become
  // "000Y".
  if (std::fmod(days, 365.0) == 0) {
    n = static_cast<long long>(days / 365), unit = 'Y';
  } else if (std::fmod(days, 30.0) == 0) {
    n = static_cast<long long>(days / 30), unit = 'M';
  } else if (std::fmod(days, 7.0) == 0) {
    n = static_cast<long long>(days / 7), unit = 'W';
  } else {
    n = std::llround(days), unit = 'D';
  }
  std::string text = Format("%03lld%c", n, unit);
  tooLong = text.size() > 4;
  if (tooLong) text.erase(0, text.size() - 4);
  return text;
}

// --- values ------------------------------------------------------------------------------

TDateTime TDateTimeDataElement::GetAsDateTime(int index) {
  CheckIndex(index, Values.size());
  return Values[static_cast<size_t>(index)];
}

void TDateTimeDataElement::SetAsDateTime(int index, TDateTime value) {
  CheckIndex(index, Values.size());
  RawValue.clear();
  Values[static_cast<size_t>(index)] = value;
}

int TDateTimeDataElement::AddDateTime(TDateTime value) {
  RawValue.clear();
  Values.push_back(value);
  return static_cast<int>(Values.size()) - 1;
}

double TDateTimeDataElement::DecodeValue(std::string_view text) const {
  switch (Header.VR) {
    case VR_AS: return DecodeAge(text);
    case VR_DA: return DecodeDate(text);
    case VR_DT: return DecodeDateTime(text);
    default: return DecodeTime(text);
  }
}

int TDateTimeDataElement::AddString(const std::string& value) {
  const std::string_view text = TrimBlanks(value);
  // Decoding comes before the members are touched, so a text that throws leaves the element as it
  // was.
  const double decoded = DecodeValue(text);
  // The text may be kept only while it stands for the whole element: a single value, no range, and
  // no text left from a failed read. Otherwise RawValue is emptied and saving encodes Values.
  const bool first = Values.empty() && RawValue.empty() && RangeType == rtNone;
  RawValue = first ? std::string(text) : std::string();
  Values.push_back(decoded);
  return static_cast<int>(Values.size()) - 1;
}

std::string TDateTimeDataElement::GetAsString(int index) {
  CheckIndex(index, Values.size());
  const double v = Values[static_cast<size_t>(index)];
  switch (Header.VR) {
    case VR_DA: return FormatDateTime("yyyy-mm-dd", v);
    case VR_TM: return FormatDateTime("hh:nn:ss", v);
    case VR_AS: {
      bool tooLong;
      return EncodeAge(v, tooLong);
    }
    default:
      return TimeOf(v) == 0 ? FormatDateTime("yyyy-mm-dd", v) : FormatDateTime("yyyy-mm-dd hh:nn:ss", v);
  }
}

void TDateTimeDataElement::SetRangeType(TDateTimeRangeType rangeType) {
  // The kept text spells out the old range, so it goes when the type changes. Without values it
  // can only be text that failed to decode, and it stays.
  if (rangeType != RangeType && !Values.empty()) RawValue.clear();
  RangeType = rangeType;
}

// The same characters read differently under this flag: "1000-1200" in a TM element is a range
// with it, and 10:00 followed by an offset without it. The loaded text is therefore parsed again,
// and the status is reset first because the earlier reading may have failed.
void TDateTimeDataElement::SetRangeMatching(bool rangeMatching) {
  if (rangeMatching == RangeMatching) return;
  RangeMatching = rangeMatching;
  if (SourceText.empty()) return;
  Values.clear();
  Status = desOK;
  StatusMessage.clear();
  ParseText(SourceText);
}

void TDateTimeDataElement::ParseText(const std::string& text) {
  RawValue = text;
  RangeType = rtNone;
  Values.clear();
  try {
    std::string_view t = TrimBlanks(RawValue);
    const int count = CountRuns(t, '\\');
    const size_t dash = t.find('-');
    // A leading or trailing dash means an open range: "-20240131" is until, "20240101-" is from. A
    // dash in between counts only with RangeMatching, as in a DT value it can start a zone offset.
    // An empty text has no dash, so t.size() - 1 is not evaluated for it.
    const bool range = count == 1 && dash != std::string_view::npos &&
                       (dash == 0 || dash == t.size() - 1 || RangeMatching);
    std::vector<std::string_view> pieces;
    if (range) {
      if (dash == 0) {
        RangeType = rtUntil;
        pieces.push_back(TrimBlanks(t.substr(1)));
      } else if (dash == t.size() - 1) {
        RangeType = rtFrom;
        pieces.push_back(TrimBlanks(t.substr(0, dash)));
      } else {
        RangeType = rtBetween;
        pieces.push_back(TrimBlanks(t.substr(0, dash)));
        pieces.push_back(TrimBlanks(t.substr(dash + 1)));
      }
    } else {
      std::string_view rest = t;
      for (int i = 0; i < count; ++i) pieces.push_back(TrimBlanks(NextPiece(rest, '\\')));
    }
    Values.reserve(pieces.size());
    for (std::string_view piece : pieces) Values.push_back(DecodeValue(piece));
  } catch (const std::exception& e) {
    // One bad piece discards all values, so no half-decoded list is seen; RawValue stays and lets
    // the element be saved with its original text.
    Values.clear();
    Status = desFailedOnReadSavedData;
    StatusMessage = std::string(DecodeFailureText(Header.VR)) + e.what();
  }
}

void TDateTimeDataElement::LoadFromStream(TStream& stream, TTransferSyntax) {
  RangeType = rtNone;
  Values.clear();
  RawValue.clear();
  SourceText.clear();
  if (Header.Length == 0) return;
  try {
    ReadRawValue(stream);
  } catch (const std::exception& e) {
    Status = desFailedOnReadSavedData;
    StatusMessage = std::string(DecodeFailureText(Header.VR)) + e.what();
    return;
  }
  SourceText = RawValue;
  ParseText(SourceText);
}

std::string TDateTimeDataElement::EncodeText(bool setStatus) {
  std::string text;
  // Within a range the dash takes the place of the backslash. A wrong number of values is still
  // encoded but marked as a failed write; GetLength passes false so that asking for the length
  // leaves Status alone.
  const char sep = RangeType == rtNone ? '\\' : '-';
  if (RangeType == rtUntil) text += '-';
  for (size_t i = 0; i < Values.size(); ++i) {
    if (i) text += sep;
    switch (Header.VR) {
      case VR_AS: {
        bool tooLong = false;
        text += EncodeAge(Values[i], tooLong);
        if (tooLong && setStatus) {
          Status = desFailedOnWrite;
          StatusMessage = "Age string was too long.";
        }
        break;
      }
      case VR_DA: text += EncodeDate(Values[i]); break;
      case VR_DT: text += EncodeDateTime(Values[i]); break;
      default: text += EncodeTime(Values[i]); break;
    }
  }
  if (RangeType == rtFrom) text += '-';
  if (setStatus) {
    if (RangeType == rtBetween && Values.size() != 2) {
      Status = desFailedOnWrite;
      StatusMessage = "There have to be two values present when range type is 'between'";
    } else if ((RangeType == rtUntil || RangeType == rtFrom) && Values.size() != 1) {
      Status = desFailedOnWrite;
      StatusMessage = "There have to be one value present when range type is 'until' or 'from'";
    }
  }
  return text;
}

void TDateTimeDataElement::SaveToStream(TStream& stream, TTransferSyntax ts) {
  if (!RawValue.empty()) {
    SaveRawValue(stream, ts);
    return;
  }
  SaveText(stream, ts, EncodeText(true));
}

uint32_t TDateTimeDataElement::GetLength(bool, TTransferSyntax) {
  // Must choose between RawValue and encoded text just as SaveToStream does, or the length would
  // not match the bytes written.
  if (!RawValue.empty()) return RawLength();
  return RoundEven(EncodeText(false).size());
}

void TDateTimeDataElement::AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) {
  if (mode == dsaReplace) Clear();
  // Noted before the loop fills Values. The source's text is taken over only if the range types
  // agree, because that text contains the range dash and RangeType itself is not assigned.
  const bool ownWereEmpty = Values.empty();
  const int n = source.GetCount();
  for (int i = 0; i < n; ++i) AddDateTime(source.GetAsDateTime(i));
  auto* src = dynamic_cast<TDateTimeDataElement*>(&source);
  if (src && src->RangeType == RangeType) TakeKeptText(source, ownWereEmpty);
}

std::unique_ptr<TDataElement> TDateTimeDataElement::Clone() {
  auto copy = std::make_unique<TDateTimeDataElement>(Header.Tag, Header.VR);
  copy->Values = Values;
  copy->RangeType = RangeType;
  // Text without values comes from a failed read and is left behind. SourceText and RangeMatching
  // are not copied either, so SetRangeMatching on the clone sets the flag without parsing again.
  if (!Values.empty()) copy->RawValue = RawValue;
  return copy;
}

void TDateTimeDataElement::Clear() {
  Values.clear();
  RawValue.clear();
}

}  // namespace vexo
