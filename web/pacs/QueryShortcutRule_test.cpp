#include "web/pacs/QueryShortcutRule.h"

#include <gtest/gtest.h>

#include "base/Exceptions.h"

using namespace vexo;

namespace {

// 2026-12-13 as a day count since 1899-12-30.
constexpr double kDec13 = 46369;

TEST(DateExpression, EvaluatesArithmeticOverDateAndE) {
  struct TCase {
    const char* text;
    double value;
  } cases[] = {
      {"DATE", kDec13},         {"DATE-1", kDec13 - 1},        {"date - 2", kDec13 - 2},
      {"DATE+0.5", kDec13 + 0.5}, {"(DATE-7)*1", kDec13 - 7}, {"-(2-5)*2", 6},
      {"1+2*3", 7},             {"(1+2)*3", 9},                {"10/4", 2.5},
      {"E", 0},                 {"int(DATE/7)*7", 46368},      {"frac(2.25)", 0.25},
      {"abs(-3)+round(2.5)", 6}, {"trunc(-1.5)", -1},           {"--1", 1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(EvaluateDateExpression(c.text, kDec13), c.value) << c.text;
  for (const char* bad : {"", " ", "DATE-", "(DATE", "DATE)", "NOW", "sqrt(4)", "1/0", "1..2", "2 3", "DATE#"})
    EXPECT_THROW(EvaluateDateExpression(bad, kDec13), EConvertError) << bad;
}

class ShortcutRuleTest : public ::testing::Test {
 protected:
  ShortcutRuleTest() : clock(kDec13 + 0.75) {
    TFormatSettings fs;
    fs.ShortDateFormat = "dd.mm.yyyy";
    fs.DateSeparator = '.';
    fs.LongTimeFormat = "hh:nn:ss";
    fs.TimeSeparator = ':';
    rule.SetFormatSettings(fs);
    rule.SetClock(clock);
  }
  TFixedClock clock;
  TQueryShortcutRule rule;
};

TEST_F(ShortcutRuleTest, DateTermsExpandToTheUsersFormat) {
  struct TCase {
    const char* value;
    const char* expanded;
  } cases[] = {
      {"%(DATE)", "13.12.2026"},
      {"%(DATE-1)", "12.12.2026"},
      {"%(DATE-2)-", "11.12.2026-"},
      {"-%(DATE+1)", "-14.12.2026"},
      {"%(DATE+0.5)", "13.12.2026 12:00:00"},
      {"%(0.25)", "06:00:00"},
      {"%(DATE)-%(DATE+1)", "13.12.2026-%(DATE+1)"},  // only the first term
      {"%((DATE-1)-(1))", "11.12.2026"},              // nested parentheses
      {"Miller*", "Miller*"},
      {"50%", "50%"},
      {"%(DATE", "%(DATE"},  // unclosed: plain text, nothing read past the end
  };
  for (const auto& c : cases) EXPECT_EQ(rule.ExpandDateTerm(c.value), c.expanded) << c.value;
  EXPECT_THROW(rule.ExpandDateTerm("%(DATE-x)"), EConvertError);
}

// The rule marks a date range with "-"; where the user's dates hold "-" themselves
// the page reads "/" as the range separator, and the value says the range that way.
TEST_F(ShortcutRuleTest, DateRangesTakeTheUsersRangeSeparator) {
  struct TCase {
    char dateSeparator;
    const char* shortDateFormat;
    const char* rule;
    const char* value;
  } cases[] = {
      {'-', "dd/mm/yyyy", "00080021=%(DATE-2)-", "11-12-2026/"},
      {'-', "yyyy/mm/dd", "00080021=-%(DATE-1)", "/2026-12-12"},
      {'-', "d/m/y", "00080020=%(DATE-7)-%(DATE)", "6-12-2026/%(DATE)"},  // only the first term expands
      {'-', "dd/mm/yyyy", "00080021=%(DATE)", "13-12-2026"},
      {'-', "dd/mm/yyyy", "00100010=Smith-Jones", "Smith-Jones"},  // no date: no range
      {'.', "dd/mm/yyyy", "00080021=%(DATE-2)-", "11.12.2026-"},
      {'/', "mm/dd/yyyy", "00080021=%(DATE-2)-", "12/11/2026-"},
  };
  for (const auto& c : cases) {
    TFormatSettings fs;
    fs.DateSeparator = c.dateSeparator;
    fs.ShortDateFormat = c.shortDateFormat;
    TQueryShortcutRule r;
    r.SetFormatSettings(fs);
    r.SetClock(clock);
    r.SetRuleText(c.rule);
    EXPECT_EQ(r.GetValue(0), c.value) << c.rule << " " << c.shortDateFormat;
  }
}

TEST_F(ShortcutRuleTest, RuleTextSplitsIntoItemsAtTheFirstEquals) {
  rule.SetRuleText("00080021=%(DATE),00080060=CT");
  rule.SetRuleText("00100010=A=B,0008009,0020000D=");
  ASSERT_EQ(rule.Count(), 5);
  EXPECT_EQ(rule.Items, (std::vector<std::string>{"00080021=%(DATE)", "00080060=CT", "00100010=A=B", "0008009=",
                                                  "0020000D="}));
  EXPECT_EQ(rule.GetTagText(0), "00080021");
  EXPECT_EQ(rule.GetValue(0), "13.12.2026");
  EXPECT_EQ(rule.GetValue(2), "A=B");
  EXPECT_EQ(rule.GetTagText(3), "0008009");
  EXPECT_EQ(rule.GetValue(3), "");
  TQueryShortcutRule empty;
  empty.SetRuleText("");
  EXPECT_EQ(empty.Count(), 0);
}

}  // namespace
