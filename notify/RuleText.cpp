/*
 * Reads and writes the grammar of the one-line rule texts and tests a time of day against a
 * window. DecodeParts walks the text with ForEachRulePart, stores the AE title, active time and
 * weekdays itself and passes the other parts to the callback of the rule class; ComposeParts goes
 * the opposite way. RuleConditionLine escapes a condition value and SplitSimilarity unescapes it,
 * while the lines in between stay escaped. Both directions use one table of escapes, so they have
 * to change together.
 */
#include "notify/RuleText.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "base/StrUtils.h"
#include "base/Translate.h"

namespace vexo {

namespace {

// "h:m" or "h:m:s", blanks around the numbers ignored.
bool ParseTimeOfDay(const std::string& text, TDateTime& out) {
  int parts[3] = {0, 0, 0};
  int count = 0;
  size_t i = 0;
  while (count < 3) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    // At most four digits are taken, which keeps value far from overflow; a fifth digit then fails
    // the check for ":".
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) value = value * 10 + (text[i++] - '0');
    if (i == start) return false;
    while (i < text.size() && text[i] == ' ') ++i;
    parts[count++] = value;
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
  }
  // A lone number such as "8" ends the loop with a count of 1 and is refused here. Hours and
  // minutes out of range, as in "25:00", are left to TryEncodeTime.
  if (i != text.size() || count < 2) return false;
  return TryEncodeTime(parts[0], parts[1], parts[2], 0, out);
}

}  // namespace

void ForEachRulePart(const std::string& text, const std::function<void(const std::string&, const std::string&)>& part) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    std::string p = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // A comma at the very end yields no further part, but two commas in a row yield one with an
    // empty key.
    pos = comma == std::string::npos ? text.size() : comma + 1;
    size_t eq = p.find('=');
    part(p.substr(0, eq), eq == std::string::npos ? std::string() : p.substr(eq + 1));
  }
}

std::string TActiveTimeRange::Assign(const std::string& text) {
  if (text.empty()) return "";
  // Text is kept before any check, so a range that fails to convert is still composed back as it
  // was typed.
  Text = text;
  // The blank is tried last because it may also surround the other separators: "07:00 - 18:00"
  // splits at "-", and ParseTimeOfDay skips the blanks. Without any separator, as in "08:00", end
  // stays empty and the range message follows.
  const char sep = text.find('-') != std::string::npos ? '-' : text.find('/') != std::string::npos ? '/' : ' ';
  const size_t at = text.find(sep);
  const std::string start = text.substr(0, at);
  const std::string end = at == std::string::npos ? std::string() : text.substr(at + 1);
  if (start.empty() || end.empty()) return "Activity time has to be a time range!";
  TDateTime from = 0, to = 0;
  if (!ParseTimeOfDay(start, from) || !ParseTimeOfDay(end, to)) return "Failed to convert time";
  // Both ends are converted before either is stored, so a failure leaves the previous range whole.
  From = from;
  To = to;
  Set = true;
  return "";
}

bool TRuleTextBase::SetActiveTime(const std::string& text, std::string& errorMessage, const std::string& language) {
  std::string message = ActiveTime.Assign(text);
  errorMessage = message.empty() ? "" : TranslateText(message, language);
  return message.empty();
}

bool TRuleTextBase::DecodeParts(const std::string& text, std::string& errorMessage, const std::string& language,
                                const std::function<std::string(const std::string&, const std::string&)>& other) {
  bool result = true;
  errorMessage.clear();
  ForEachRulePart(text, [&](const std::string& key, const std::string& value) {
    std::string message;
    // The key is matched in exactly this spelling, and ComposeParts writes the same one. Changing
    // it would make stored rules unreadable.
    if (key == "$AETiltle") {
      AETitle = value;
    } else if (key == "$ActiveTime" && !value.empty()) {
      message = ActiveTime.Assign(value);
    } else if (key == "$Weekdays" && !value.empty()) {
      // Each character becomes an entry of its own, "17" giving "1" and "7". Entries are appended,
      // so decoding a second text into the same object would add to the first one's days.
      for (char c : value) Weekdays.emplace_back(1, c);
    } else {
      message = other(key, value);
    }
    if (!message.empty()) {
      result = false;
      errorMessage = TranslateText(message, language);
    }
  });
  return result;
}

std::string TRuleTextBase::ComposeParts(const std::vector<std::string>& extra) const {
  std::vector<std::string> parts;
  if (!AETitle.empty()) parts.push_back("$AETiltle=" + AETitle);
  if (!ActiveTime.Text.empty()) parts.push_back("$ActiveTime=" + ActiveTime.Text);
  std::string days;
  for (const auto& d : Weekdays) days += d;
  // "$WholeDay" of a routing rule stands before the weekdays.
  auto it = extra.begin();
  // Moving the iterator past this entry keeps it from being inserted again with the remaining ones
  // below.
  if (it != extra.end() && it->starts_with("$WholeDay=")) parts.push_back(*it++);
  if (!days.empty()) parts.push_back("$Weekdays=" + days);
  parts.insert(parts.end(), it, extra.end());
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : ",") + p;
  return text;
}

std::string TRuleTextBase::ConditionValue(const std::string& line) {
  std::string value;
  int percent = -1;
  SplitSimilarity(RuleConditionText(line), value, percent);
  return value;
}

int TRuleTextBase::ConditionPercent(const std::string& line) {
  std::string value;
  int percent = -1;
  SplitSimilarity(RuleConditionText(line), value, percent);
  return percent;
}

bool InTimeWindow(TDateTime from, TDateTime to, TDateTime now) {
  const TDateTime t = TimeOf(now);
  // Both bounds are outside the window. With 22:00 to 06:00, from is the larger, so 23:00 passes
  // the first test of the last line and 03:00 the second. With 08:00 to 08:00 every time but 08:00
  // itself passes.
  if (from < to) return t > from && t < to;
  return t > from || t < to;
}

namespace {

// The characters a condition value cannot hold as they are: "," ends a part, "." would
// make a similarity suffix of the value's end, and "%" begins an escape itself.
constexpr std::pair<char, const char*> kConditionEscapes[] = {{'%', "%25"}, {',', "%2C"}, {'.', "%2E"}};

std::string EscapeConditionValue(const std::string& value) {
  std::string out;
  // One pass over the original characters, so the "%" of an added escape is not escaped again:
  // "1.5T" becomes "1%2E5T".
  for (char c : value) {
    const auto* escape = std::find_if(std::begin(kConditionEscapes), std::end(kConditionEscapes),
                                      [c](const auto& e) { return e.first == c; });
    if (escape != std::end(kConditionEscapes))
      out += escape->second;
    else
      out += c;
  }
  return out;
}

// Only the three escapes are read back: a "%" that begins none of them (as values
// stored by earlier releases may hold) stays as it is.
std::string UnescapeConditionValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string code = UpperCase(text.substr(i, 3));
      const auto* escape = std::find_if(std::begin(kConditionEscapes), std::end(kConditionEscapes),
                                        [&](const auto& e) { return code == e.second; });
      if (escape != std::end(kConditionEscapes)) {
        out += escape->first;
        // Together with the loop's own step this skips the whole escape, so its result is not read
        // again: "%252E" gives "%2E" and not ".".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The two characters of a similarity suffix: two digits, or a blank and a digit.
bool IsPercentText(const std::string& digits) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length is tested first, which keeps the two index accesses within the string.
  return digits.size() == 2 && (digit(digits[0]) || digits[0] == ' ') && digit(digits[1]);
}

}  // namespace

std::string RuleConditionLine(const std::string& tag, const std::string& value, int percent) {
  std::string line = tag + "=" + EscapeConditionValue(value);
  // The dot of the suffix is added after escaping and is thus the only bare one in the value text.
  // Percent has to lie between 0 and 99 to be read back: 100 gives ".100", which SplitSimilarity
  // takes for part of an exact value.
  if (percent != -1) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%2d", percent);
    line += buf;
  }
  return line;
}

std::string RuleConditionTag(const std::string& line) { return line.substr(0, line.find('=')); }

std::string RuleConditionText(const std::string& line) {
  size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

void SplitSimilarity(const std::string& text, std::string& value, int& percent) {
  const size_t dot = text.find('.');
  // The suffix is looked for before unescaping, so an escaped dot cannot pass for one: "1%2E50"
  // stays the exact value "1.50". In "DOE.80" the dot is at 3, which is 6 - 3; in "1.2.50" the
  // first dot is at 1, so the text stays whole.
  if (text.size() > 3 && dot == text.size() - 3 && IsPercentText(text.substr(dot + 1))) {
    value = UnescapeConditionValue(text.substr(0, dot));
    // std::stoi skips a leading blank, so " 5" reads as 5.
    percent = std::stoi(text.substr(dot + 1));
    return;
  }
  value = UnescapeConditionValue(text);
  percent = -1;
}

}  // namespace vexo
