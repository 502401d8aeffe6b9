/*
 * Turns the one-line text of a routing rule into an object and back, and converts the dates and
 * numbers its conditions hold. Decoding runs through DecodeParts of the base class, which keeps
 * the shared parts and hands the others to a callback here. That callback sorts conditions by the
 * value representation of their tag into two lists of raw lines. The getters split a line anew on
 * each call, so the lists hold the only copy and GetRuleText writes them out as they are.
 */
#include "notify/RoutingRule.h"

#include <cstdio>

#include "dicom/DataDictionary.h"
#include "dicom/DicomHelpers.h"
#include "base/Exceptions.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

bool IsTextVR(TValueRep vr) {
  switch (vr) {
    case VR_AE:
    case VR_CS:
    case VR_LO:
    case VR_LT:
    case VR_PN:
    case VR_SH:
    case VR_ST:
    case VR_UC:
    case VR_UI:
    case VR_UR:
    case VR_UT:
      return true;
    default:
      return false;
  }
}

// value "/" operator of a number-and-date line; empty both without a "/".
void SplitNumAndDate(const std::string& text, std::string& value, std::string& op) {
  const size_t slash = text.find('/');
  // The first "/" splits the text, so "10/>=" gives "10" and ">=". The shortest text that is split
  // has three characters, such as "5/=".
  if (text.size() > 2 && slash != std::string::npos) {
    value = text.substr(0, slash);
    op = text.substr(slash + 1);
  } else {
    value.clear();
    op.clear();
  }
}

}  // namespace

bool TRoutingRule::DecodeRuleText(const std::string& text, std::string& errorMessage, const std::string& language) {
  return DecodeParts(text, errorMessage, language, [this](const std::string& key, const std::string& value) {
    // An empty "$WholeDay=" fails this test and, with a key of nine characters, the next one too,
    // so it ends as a failure.
    if (key == "$WholeDay" && !value.empty()) {
      WholeDay = UpperCase(value) == "TRUE";
    } else if (key.size() == 8) {
      const bool text = IsTextVR(DataDictionary().GetVR(HexToTag(key)));
      (text ? StringConditions : NumAndDateConditions).push_back(key + "=" + value);
    } else {
      return std::string("Failed to decode rule.");
    }
    return std::string();
  });
}

bool TRoutingRule::DecodeRuleText(const std::string& text) {
  std::string ignored;
  return DecodeRuleText(text, ignored, "en");
}

std::string TRoutingRule::GetRuleText() const {
  std::vector<std::string> extra;
  // ComposeParts looks for "$WholeDay" only in the first entry of extra, so it has to go in before
  // the conditions.
  if (WholeDay) extra.push_back("$WholeDay=TRUE");
  extra.insert(extra.end(), StringConditions.begin(), StringConditions.end());
  extra.insert(extra.end(), NumAndDateConditions.begin(), NumAndDateConditions.end());
  return ComposeParts(extra);
}

int TRoutingRule::AddStringCondition(const std::string& tag, const std::string& value, int percent) {
  StringConditions.push_back(RuleConditionLine(tag, value, percent));
  return GetStringConditionCount() - 1;
}

int TRoutingRule::AddNumAndDateCondition(const std::string& tag, const std::string& value, const std::string& op) {
  // Nothing is escaped here, so value must not hold "," or "/". A decimal point may stand, because
  // the getters of these lines look for no similarity suffix.
  NumAndDateConditions.push_back(tag + "=" + value + "/" + op);
  return GetNumAndDateConditionCount() - 1;
}

std::string TRoutingRule::GetStringConditionValue(int index) const {
  return ConditionValue(StringConditions.at(index));
}

int TRoutingRule::GetStringConditionPercent(int index) const { return ConditionPercent(StringConditions.at(index)); }

std::string TRoutingRule::GetNumAndDateConditionValue(int index) const {
  std::string value, op;
  SplitNumAndDate(RuleConditionText(NumAndDateConditions.at(index)), value, op);
  return value;
}

std::string TRoutingRule::GetNumAndDateConditionOperator(int index) const {
  std::string value, op;
  SplitNumAndDate(RuleConditionText(NumAndDateConditions.at(index)), value, op);
  return op;
}

TDateTime RuleConditionDateTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const std::string t = Trim(text);
  // Reads what follows the date, from the offset that "%n" stored. Nothing left means midnight;
  // otherwise hours and minutes are required, and missing seconds stay 0.
  auto timePart = [&](const char* at) {
    if (*at == 0) return true;
    return sscanf(at, " %d:%d:%d", &h, &mi, &s) >= 2;
  };
  TDateTime out = 0;
  char sep = 0;
  int n = 0;
  if (sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3 && timePart(t.c_str() + n)) {
  } else if (sscanf(t.c_str(), "%2d.%2d.%4d%n", &d, &mo, &y, &n) == 3 && timePart(t.c_str() + n)) {
  } else if (t.size() == 8 && t.find_first_not_of("0123456789") == std::string::npos) {
    y = std::stoi(t.substr(0, 4));
    mo = std::stoi(t.substr(4, 2));
    d = std::stoi(t.substr(6, 2));
  } else if (sscanf(t.c_str(), "%d:%d%c", &h, &mi, &sep) >= 2) {
    // The scan above only established hours and minutes, so this one fetches the seconds. The
    // result has no date part: "06:00" gives 0.25.
    sscanf(t.c_str(), "%d:%d:%d", &h, &mi, &s);
    if (!TryEncodeTime(h, mi, s, 0, out)) throw EConvertError("Invalid time: " + text);
    return out;
  } else {
    throw EConvertError("Invalid date: " + text);
  }
  TDateTime time = 0;
  if (!TryEncodeDate(y, mo, d, out) || !TryEncodeTime(h, mi, s, 0, time)) throw EConvertError("Invalid date: " + text);
  return out + time;
}

std::string RuleConditionDateTimeText(TDateTime value, bool timeOnly) {
  if (timeOnly) return FormatDateTime("hh:nn:ss", value);
  // Midnight is written as the date alone, which RuleConditionDateTime reads back as the same
  // value.
  return FormatDateTime(TimeOf(value) == 0 ? "yyyy-mm-dd" : "yyyy-mm-dd hh:nn:ss", value);
}

double RuleConditionNumber(const std::string& text) {
  auto v = ParseDouble(Trim(text));
  if (!v) throw EConvertError("Invalid number: " + text);
  return *v;
}

int RouteRetryMinutes(int stored) { return stored == 144 ? 1440 : stored; }

int64_t RuleConditionInteger(const std::string& text) {
  auto v = ParseInt64(Trim(text));
  if (!v) throw EConvertError("Invalid integer: " + text);
  return *v;
}

}  // namespace vexo
