#pragma once
// A routing rule: the sending AE title, the hours and weekdays in which a route is
// active and the values a series must carry, stored as one rule text in ROUTING.rule.
// Example (one line):
//   $AETiltle=CT1,$ActiveTime=20:00-06:00,$WholeDay=TRUE,$Weekdays=17,
//   00080060=CT,00100010=DOE^JOHN.80,00201209=10/>=
// A tag whose value representation is text makes a text condition (optionally with a
// similarity percentage), any other a number-and-date condition (value "/" operator).
// One object belongs to one thread; it is decoded once into a fresh object.
#include <cstdint>
#include <string>
#include <vector>

#include "notify/RuleText.h"

namespace vexo {

class TRoutingRule : public TRuleTextBase {
 public:
  // Parses the text into this rule; never raises. A part that cannot be read makes the
  // answer false with its message in language (the last message wins); every other
  // part is still applied.
  bool DecodeRuleText(const std::string& text, std::string& errorMessage, const std::string& language);
  bool DecodeRuleText(const std::string& text);
  std::string GetRuleText() const;
  void SetWholeDay(bool v) { WholeDay = v; }
  bool IsWholeDay() const { return ActiveTime.Set && WholeDay; }
  // The index of the new line.
  int AddStringCondition(const std::string& tag, const std::string& value, int percent);
  int AddNumAndDateCondition(const std::string& tag, const std::string& value, const std::string& op);
  int GetStringConditionCount() const { return static_cast<int>(StringConditions.size()); }
  std::string GetStringConditionTag(int index) const { return RuleConditionTag(StringConditions.at(index)); }
  std::string GetStringConditionValue(int index) const;
  // -1: an exact condition.
  int GetStringConditionPercent(int index) const;
  int GetNumAndDateConditionCount() const { return static_cast<int>(NumAndDateConditions.size()); }
  std::string GetNumAndDateConditionTag(int index) const { return RuleConditionTag(NumAndDateConditions.at(index)); }
  // Both empty for a line without "/" (or a value of 2 characters or less).
  std::string GetNumAndDateConditionValue(int index) const;
  std::string GetNumAndDateConditionOperator(int index) const;

  std::vector<std::string> StringConditions, NumAndDateConditions;
  bool WholeDay = false;
};

// A route's stored "retryminutes" in minutes. "One Day" is 1440; forms of earlier
// releases stored 144 for it, which therefore reads as 1440 too.
int RouteRetryMinutes(int stored);

// The values of number-and-date conditions as the rule text stores them.
// A date-time: "YYYY-MM-DD[ hh:nn[:ss]]", "DD.MM.YYYY[ hh:nn[:ss]]", "YYYYMMDD" or a
// time of day "hh:nn[:ss]"; numbers in plain decimal notation with ".". Each raises
// EConvertError for any other text.
TDateTime RuleConditionDateTime(const std::string& text);
double RuleConditionNumber(const std::string& text);
int64_t RuleConditionInteger(const std::string& text);
// The stored text of a date-time: "YYYY-MM-DD", with " hh:nn:ss" when it has a time
// of day; "hh:nn:ss" for a time-only attribute. Never holds "," or "/", which
// separate the parts of the rule text.
std::string RuleConditionDateTimeText(TDateTime value, bool timeOnly);

}  // namespace vexo
