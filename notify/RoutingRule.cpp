#include "notify/RoutingRule.h"

#include "dicom/DataDictionary.h"
#include "dicom/DicomHelpers.h"
#include "server/base/StrUtils.h"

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

}  // namespace vexo
