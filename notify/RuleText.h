#pragma once
// The one-line rule text that routing and worklist rules share: parts separated by
// ",", each a key and a value split at the part's first "="; no quoting, so a value
// never holds a "," (condition values escape theirs, see RuleConditionLine). Keys are
// case-sensitive. The helpers here are the grammar both
// rule classes read and write.
#include <functional>
#include <string>
#include <vector>

#include "base/DateTime.h"

namespace vexo {

// Calls part(key, value) for every part in order; a part without "=" is all key.
void ForEachRulePart(const std::string& text, const std::function<void(const std::string&, const std::string&)>& part);

// The "$ActiveTime" range of a rule: "07:00-18:00", "07:00/18:00" or "07:00 18:00".
struct TActiveTimeRange {
  std::string Text;  // as last given
  bool Set = false;  // a range was converted
  TDateTime From = 0, To = 0.999999999;
  // Empty text: nothing changes. Otherwise Text takes it; the answer is the English
  // message of a failure ("Activity time has to be a time range!", "Failed to convert
  // time"), empty on success. Set keeps its value on a failure.
  std::string Assign(const std::string& text);
};

// What routing and worklist rules share: the sending or scheduled AE title, the
// active time and the weekdays, their decoding and their place in the composed text.
class TRuleTextBase {
 public:
  bool SetActiveTime(const std::string& text, std::string& errorMessage, const std::string& language);
  void SetAETitle(const std::string& v) { AETitle = v; }

  std::string AETitle;
  TActiveTimeRange ActiveTime;
  std::vector<std::string> Weekdays;  // "1" (Sunday) .. "7" (Saturday)

 protected:
  // Reads "$AETiltle", "$ActiveTime" and "$Weekdays"; other(key, value) handles every
  // other part and answers the English message of a failure (empty: read). The
  // answer is false after any failure, with the last message translated into language.
  bool DecodeParts(const std::string& text, std::string& errorMessage, const std::string& language,
                   const std::function<std::string(const std::string&, const std::string&)>& other);
  // The common parts, then extra, joined by ",".
  std::string ComposeParts(const std::vector<std::string>& extra) const;
  // The value (without a similarity suffix) and the percentage (-1: exact) of a text
  // condition line.
  static std::string ConditionValue(const std::string& line);
  static int ConditionPercent(const std::string& line);
};

// Whether the time of day of now lies in the window: strictly between from and to,
// or, for a window over midnight or with equal bounds, strictly after from or
// before to.
bool InTimeWindow(TDateTime from, TDateTime to, TDateTime now);

// A condition line: tag, "=", value and, for percent other than -1, "." and the
// percentage as "%2d" (5 gives ". 5"). The value is written with its "%", "," and "."
// as "%25", "%2C" and "%2E", so that any value reads back whole and exact: neither a
// comma nor a dot near its end (as in "1.5T") is taken for rule syntax.
std::string RuleConditionLine(const std::string& tag, const std::string& value, int percent);
// The tag key (before the first "=") and the value text of a line.
std::string RuleConditionTag(const std::string& line);
std::string RuleConditionText(const std::string& line);
// A value text has a similarity suffix when it is longer than 3 characters, its first
// "." is the third-last character and the two characters after it are a percentage
// (two digits, or a blank and a digit): value without it, and that percentage.
// Otherwise the whole text and -1 (an exact condition), so that a value stored
// unescaped by earlier releases such as "1.5T" stays whole. The value is unescaped.
void SplitSimilarity(const std::string& text, std::string& value, int& percent);

}  // namespace vexo
