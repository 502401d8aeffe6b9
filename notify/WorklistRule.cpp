/*
 * Turns rule text into "tag=value" conditions and tells whether the rule applies at a given
 * moment. The decoder's callback and AddCondition both append to Conditions, so the index
 * AddCondition returns is valid for the getters, which throw on one out of range through at().
 */
#include "notify/WorklistRule.h"

#include <algorithm>

namespace vexo {

bool TWorklistRule::DecodeRuleText(const std::string& text, std::string& errorMessage, const std::string& language) {
  return DecodeParts(text, errorMessage, language, [this](const std::string& key, const std::string& value) {
    // A non-empty return refuses the part. Keys need eight characters, like 00081030.
    if (key.size() != 8) return std::string("Failed to decode rule.");
    Conditions.push_back(key + "=" + value);
    return std::string();
  });
}

bool TWorklistRule::DecodeRuleText(const std::string& text) {
  std::string ignored;
  return DecodeRuleText(text, ignored, "en");
}

int TWorklistRule::AddCondition(const std::string& tag, const std::string& value, int percent) {
  Conditions.push_back(RuleConditionLine(tag, value, percent));
  return GetConditionCount() - 1;
}

std::string TWorklistRule::GetConditionValue(int index) const { return ConditionValue(Conditions.at(index)); }

int TWorklistRule::GetConditionPercent(int index) const { return ConditionPercent(Conditions.at(index)); }

bool TWorklistRule::ActiveAt(TDateTime now) const {
  if (ActiveTime.Set && !InTimeWindow(ActiveTime.From, ActiveTime.To, now)) return false;
  if (Weekdays.empty()) return true;
  // Weekday entries are one-digit strings: day 2 becomes "2".
  const std::string today(1, static_cast<char>('0' + DayOfWeek(now)));
  return std::find(Weekdays.begin(), Weekdays.end(), today) != Weekdays.end();
}

}  // namespace vexo
