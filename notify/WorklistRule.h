#pragma once
// A worklist rule: which incoming worklist data a broker job takes over, stored as a
// rule text in WORKLISTRULE.rule. The grammar is the routing rule's without
// "$WholeDay" and with one list of text conditions whatever the tag:
// $AETiltle=CT1,$ActiveTime=07:00-18:00,$Weekdays=23456,00081030=KNEE.80
// One object belongs to one thread; it is decoded once into a fresh object.
#include <string>
#include <vector>

#include "notify/RuleText.h"

namespace vexo {

class TWorklistRule : public TRuleTextBase {
 public:
  // As TRoutingRule::DecodeRuleText; a "$WholeDay" part is refused.
  bool DecodeRuleText(const std::string& text, std::string& errorMessage, const std::string& language);
  bool DecodeRuleText(const std::string& text);
  std::string GetRuleText() const { return ComposeParts(Conditions); }
  int AddCondition(const std::string& tag, const std::string& value, int percent);
  int GetConditionCount() const { return static_cast<int>(Conditions.size()); }
  std::string GetConditionTag(int index) const { return RuleConditionTag(Conditions.at(index)); }
  std::string GetConditionValue(int index) const;
  int GetConditionPercent(int index) const;
  // Whether now (local) lies in the active time and on an allowed weekday.
  bool ActiveAt(TDateTime now) const;

  std::vector<std::string> Conditions;
};

}  // namespace vexo
