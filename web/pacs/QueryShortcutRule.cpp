#include "web/pacs/QueryShortcutRule.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/Exceptions.h"
#include "base/StrUtils.h"
#include "dicom/DataDictionary.h"
#include "dicom/DicomHelpers.h"
#include "web/StringConvert.h"

namespace vexo {

namespace {

// Recursive descent over the expression text:
//   sum     := product { ("+" | "-") product }
//   product := unary { ("*" | "/") unary }
//   unary   := ("+" | "-") unary | primary
//   primary := number | name | name "(" sum ")" | "(" sum ")"
class TDateExpressionParser {
 public:
  TDateExpressionParser(const std::string& text, double date) : text_(text), date_(date) {}

  double Evaluate() {
    SkipBlanks();
    if (pos_ >= text_.size()) Fail("empty expression");
    double v = Sum();
    SkipBlanks();
    if (pos_ < text_.size()) Fail("unexpected text");
    return v;
  }

 private:
  [[noreturn]] void Fail(const std::string& why) const {
    throw EConvertError("Unable to evaluate the date term " + text_ + ": " + why + ".");
  }
  void SkipBlanks() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool Take(char c) {
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  double Sum() {
    double v = Product();
    for (;;) {
      if (Take('+')) v += Product();
      else if (Take('-')) v -= Product();
      else return v;
    }
  }
  double Product() {
    double v = Unary();
    for (;;) {
      if (Take('*')) {
        v *= Unary();
      } else if (Take('/')) {
        double d = Unary();
        if (d == 0) Fail("division by zero");
        v /= d;
      } else {
        return v;
      }
    }
  }
  double Unary() {
    if (Take('-')) return -Unary();
    if (Take('+')) return Unary();
    return Primary();
  }
  double Primary() {
    SkipBlanks();
    if (Take('(')) {
      double v = Sum();
      if (!Take(')')) Fail("missing )");
      return v;
    }
    if (pos_ >= text_.size()) Fail("missing operand");
    const char c = text_[pos_];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return Number();
    if (std::isalpha(static_cast<unsigned char>(c))) return Name();
    Fail(std::string("unexpected character ") + c);
  }
  double Number() {
    size_t start = pos_;
    while (pos_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.')) ++pos_;
    std::string digits = text_.substr(start, pos_ - start);
    if (digits == "." || std::count(digits.begin(), digits.end(), '.') > 1) Fail("bad number");
    return std::stod(digits);
  }
  double Name() {
    size_t start = pos_;
    while (pos_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    const std::string name = LowerCase(text_.substr(start, pos_ - start));
    if (name == "date") return date_;
    if (name == "e") return 0;
    if (!Take('(')) Fail("unknown name " + name);
    double a = Sum();
    if (!Take(')')) Fail("missing )");
    if (name == "abs") return std::fabs(a);
    if (name == "int" || name == "trunc") return std::trunc(a);
    if (name == "frac") return a - std::trunc(a);
    if (name == "round") return std::round(a);
    Fail("unknown function " + name);
  }

  const std::string& text_;
  double date_;
  size_t pos_ = 0;
};

// The position of the ")" that closes the term whose "%(" stands at start (nested
// parentheses counted); npos when none does.
size_t DateTermEnd(const std::string& value, size_t start) {
  int depth = 0;
  for (size_t i = start + 1; i < value.size(); ++i) {
    if (value[i] == '(') ++depth;
    if (value[i] == ')' && --depth == 0) return i;
  }
  return std::string::npos;
}

// The value with every "-" outside its date terms replaced by separator.
std::string WithRangeSeparator(const std::string& value, char separator) {
  std::string result = value;
  for (size_t i = 0; i < result.size(); ++i) {
    if (result.compare(i, 2, "%(") == 0) {
      // A date term's own "-" is arithmetic; an unclosed term is left as it is.
      i = DateTermEnd(result, i);
      if (i == std::string::npos) break;
    } else if (result[i] == '-') {
      result[i] = separator;
    }
  }
  return result;
}

}  // namespace

double EvaluateDateExpression(const std::string& expression, double date) {
  return TDateExpressionParser(expression, date).Evaluate();
}

void TQueryShortcutRule::SetRuleText(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? text.size() : comma + 1;
    size_t eq = item.find('=');
    Items.push_back(eq == std::string::npos ? item + "=" : item);
  }
}

std::string TQueryShortcutRule::GetTagText(int index) const {
  const std::string& item = Items.at(static_cast<size_t>(index));
  return item.substr(0, item.find('='));
}

std::string TQueryShortcutRule::GetValue(int index) const {
  const std::string& item = Items.at(static_cast<size_t>(index));
  size_t eq = item.find('=');
  std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
  const TValueRep vr = DataDictionary().GetVR(HexToTag(item.substr(0, eq)));
  if (vr == VR_DA || vr == VR_DT || vr == VR_TM) value = WithRangeSeparator(value, RangeSeparator(FormatSettings));
  return ExpandDateTerm(value);
}

std::string TQueryShortcutRule::ExpandDateTerm(const std::string& value) const {
  size_t p = value.find('%');
  if (p == std::string::npos || p + 1 >= value.size() || value[p + 1] != '(') return value;
  const size_t close = DateTermEnd(value, p);
  if (close == std::string::npos) return value;  // an unclosed term is plain text
  const std::string expression = value.substr(p + 2, close - p - 2);
  const double x = EvaluateDateExpression(expression, std::floor(clock_->Now()));
  std::string text;
  if (x == std::trunc(x))
    text = DateToStrEx(x, FormatSettings);
  else if (std::trunc(x) == 0)
    text = TimeToStrEx(x, FormatSettings);
  else
    text = DateTimeToStrEx(x, FormatSettings);
  std::string result = value;
  result.replace(p, close - p + 1, text);
  return result;
}

}  // namespace vexo
