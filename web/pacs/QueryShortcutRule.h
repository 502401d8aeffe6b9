#pragma once
// Saved PACS query shortcuts: the rule text of a PACSQUERYSHORTCUTS row ("tag=value"
// items separated by ",") with an optional date term per value, "%(" expression ")",
// which is evaluated when the shortcut is loaded. The expression is arithmetic over
// numbers and two variables: DATE, today's local date as a day count since
// 1899-12-30, and E, fixed at 0. So "00080021=%(DATE-1)" reads as yesterday's series
// date in the user's short date format, and "%(DATE-2)-" as an open range from two
// days ago on (in the range form the page reads: "/" as range separator where
// dates hold "-").
//
// A rule object belongs to one request; the clock it reads must outlive it.
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/FormatSettings.h"

namespace vexo {

// The value of an arithmetic expression: numbers (with "." as decimal point),
// + - * / with the usual precedence, unary signs, parentheses, the variables
// DATE and E (letter case ignored) and the functions abs, int, trunc, frac and
// round of one argument. Raises EConvertError for anything else (an empty text,
// an unknown name, a division by zero, text left over).
double EvaluateDateExpression(const std::string& expression, double date);

class TQueryShortcutRule {
 public:
  // One line per rule item: tag text, "=", the value with its date term unexpanded.
  std::vector<std::string> Items;
  TFormatSettings FormatSettings;

  void SetFormatSettings(const TFormatSettings& fs) { FormatSettings = fs; }
  // The clock DATE is read from; the system clock unless set.
  void SetClock(const TClock& clock) { clock_ = &clock; }
  // Appends the items of text (not cleared first). An item is split at its first
  // "=" (an item without one has an empty value); values never hold ",".
  void SetRuleText(const std::string& text);
  int Count() const { return static_cast<int>(Items.size()); }
  // The text before the first "=" of item index.
  std::string GetTagText(int index) const;
  // The value of item index with its date term expanded; raises EConvertError for
  // a term the evaluator cannot read. In the value of a date or time attribute the
  // rule's range mark "-" becomes the range separator of FormatSettings, so that
  // the page reads the range whatever the user's date separator ("%(DATE-2)-" is
  // "15-12-2026/" where dates are written with "-").
  std::string GetValue(int index) const;
  // The value with its first date term replaced by the formatted result: a whole
  // number as a date, a fraction below one as a time, anything else as date and
  // time. A value without "%(" or whose "%(" has no closing ")" stays as it is; a
  // second term stays as text.
  std::string ExpandDateTerm(const std::string& value) const;

 private:
  const TClock* clock_ = &TClock::System();
};

}  // namespace vexo
