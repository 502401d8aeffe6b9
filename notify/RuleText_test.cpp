// Routing and worklist rule texts: decoding with every error message, composing back,
// condition lines, and the active time windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "notify/EventReceivers.h"
#include "notify/RoutingRule.h"
#include "notify/WorklistRule.h"
#include "base/Translate.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

// English and German catalogues for the process's translator, made once.
void LoadRuleLanguages() {
  static testkit::TTempDir dir;
  static const bool loaded = [] {
    const std::string header =
        "msgid \"\"\nmsgstr \"\"\n\"Content-Type: "
        "text/plain; charset=UTF-8\\n\"\n\n";
    std::filesystem::create_directories(dir / "en");
    std::filesystem::create_directories(dir / "de");
    testkit::WriteFile(dir / "en/en.po", header);
    testkit::WriteFile(dir / "de/de.po", header + "msgid \"Failed to decode rule.\"\nmsgstr \"Regel unlesbar.\"\n\n");
    Translator().SetDirectory(dir.Path());
    return Translator().LoadLanguages();
  }();
  ASSERT_TRUE(loaded);
}

const char kRoutingExample[] =
    "$AETiltle=CT1,$ActiveTime=20:00-06:00,$WholeDay=TRUE,$Weekdays=17,"
    "00080060=CT,00100010=DOE^JOHN.80,"
    "00201209=10/>=";

TEST(RoutingRuleTest, ExampleDecodesAndComposesBack) {
  LoadRuleLanguages();
  TRoutingRule r;
  std::string message = "old";
  ASSERT_TRUE(r.DecodeRuleText(kRoutingExample, message, "en"));
  EXPECT_EQ(message, "");
  EXPECT_EQ(r.AETitle, "CT1");
  EXPECT_TRUE(r.ActiveTime.Set);
  EXPECT_DOUBLE_EQ(r.ActiveTime.From, EncodeTime(20, 0, 0, 0));
  EXPECT_DOUBLE_EQ(r.ActiveTime.To, EncodeTime(6, 0, 0, 0));
  EXPECT_TRUE(r.IsWholeDay());
  EXPECT_EQ(r.Weekdays, (std::vector<std::string>{"1", "7"}));
  ASSERT_EQ(r.GetStringConditionCount(), 2);
  EXPECT_EQ(r.GetStringConditionTag(0), "00080060");
  EXPECT_EQ(r.GetStringConditionValue(0), "CT");
  EXPECT_EQ(r.GetStringConditionPercent(0), -1);
  EXPECT_EQ(r.GetStringConditionValue(1), "DOE^JOHN");
  EXPECT_EQ(r.GetStringConditionPercent(1), 80);
  ASSERT_EQ(r.GetNumAndDateConditionCount(), 1);
  EXPECT_EQ(r.GetNumAndDateConditionTag(0), "00201209");
  EXPECT_EQ(r.GetNumAndDateConditionValue(0), "10");
  EXPECT_EQ(r.GetNumAndDateConditionOperator(0), ">=");
  EXPECT_EQ(r.GetRuleText(), kRoutingExample);
  EXPECT_EQ(TRoutingRule().GetRuleText(), "");
}

// Texts both rule kinds read alike: the answer, the message, and the text composed back.
struct TDecodeCase {
  const char* text;
  bool ok;
  const char* message;
  const char* composed;
};

const TDecodeCase kCommonCases[] = {
    {"$ActiveTime=08:00", false, "Activity time has to be a time range!", "$ActiveTime=08:00"},
    {"$ActiveTime=8-x", false, "Failed to convert time", "$ActiveTime=8-x"},
    {"$ActiveTime=08:00 17:00", true, "", "$ActiveTime=08:00 17:00"},
    {"$ActiveTime=08:00/17:30:15", true, "", "$ActiveTime=08:00/17:30:15"},
    {"$ActiveTime=25:00-26:00", false, "Failed to convert time", "$ActiveTime=25:00-26:00"},
    {"$Weekdays=,$AETiltle=MR", false, "Failed to decode rule.", "$AETiltle=MR"},
    {"$ActiveTime=,00100010=X", false, "Failed to decode rule.", "00100010=X"},
    {"$aetiltle=MR", false, "Failed to decode rule.", ""},
    {"0010001=X", false, "Failed to decode rule.", ""},
    // Every part is applied; the last message wins.
    {"$ActiveTime=8-x,$Bogus=1,$AETiltle=A", false, "Failed to decode rule.", "$AETiltle=A,$ActiveTime=8-x"},
    {"$Bogus=1,$ActiveTime=9", false, "Activity time has to be a time range!", "$ActiveTime=9"},
    {"$AETiltle=,$Weekdays=23456", true, "", "$Weekdays=23456"},
    {"", true, "", ""},
};

TEST(RuleTextTest, BothRuleKindsReadTheCommonPartsAlike) {
  LoadRuleLanguages();
  for (const auto& c : kCommonCases) {
    std::string message;
    TRoutingRule routing;
    EXPECT_EQ(routing.DecodeRuleText(c.text, message, "en"), c.ok) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
    EXPECT_EQ(routing.GetRuleText(), c.composed) << c.text;
    TWorklistRule worklist;
    EXPECT_EQ(worklist.DecodeRuleText(c.text, message, "en"), c.ok) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
    EXPECT_EQ(worklist.GetRuleText(), c.composed) << c.text;
    EXPECT_EQ(TWorklistRule().DecodeRuleText(c.text), c.ok) << c.text;
  }
  // Messages come in the caller's language.
  std::string message;
  EXPECT_FALSE(TRoutingRule().DecodeRuleText("$Bogus=1", message, "de"));
  EXPECT_EQ(message, "Regel unlesbar.");
  EXPECT_FALSE(TWorklistRule().DecodeRuleText("$Bogus=1", message, "de"));
  EXPECT_EQ(message, "Regel unlesbar.");
}

TEST(RoutingRuleTest, WholeDayPartsAndConditionLines) {
  LoadRuleLanguages();
  struct Case {
    const char* text;
    bool ok, wholeDay, isWholeDay;
    const char* message;
  };
  const Case cases[] = {
      {"$WholeDay=", false, false, false, "Failed to decode rule."},
      {"$WholeDay=true,$ActiveTime=01:00-02:00", true, true, true, ""},
      {"$WholeDay=TRUE", true, true, false, ""},  // no active time
      {"$WholeDay=TRUE,$WholeDay=yes", true, false, false, ""},
  };
  for (const auto& c : cases) {
    TRoutingRule r;
    std::string message;
    EXPECT_EQ(r.DecodeRuleText(c.text, message, "en"), c.ok) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
    EXPECT_EQ(r.WholeDay, c.wholeDay) << c.text;
    EXPECT_EQ(r.IsWholeDay(), c.isWholeDay) << c.text;
  }

  TRoutingRule r;
  EXPECT_EQ(r.AddStringCondition("00100010", "DOE", 5), 0);
  EXPECT_EQ(r.AddStringCondition("00100010", "DOE", 100), 1);
  r.StringConditions.push_back("00100020=12.50");
  r.StringConditions.push_back("0020000D=1.2.50");
  r.StringConditions.push_back("00100020=AB.xy");
  EXPECT_EQ(r.StringConditions[0], "00100010=DOE. 5");
  // Two characters after the dot that are no percentage belong to the value.
  const std::pair<const char*, int> read[] = {{"DOE", 5}, {"DOE.100", -1}, {"12", 50}, {"1.2.50", -1}, {"AB.xy", -1}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.GetStringConditionValue(i), read[i].first) << i;
    EXPECT_EQ(r.GetStringConditionPercent(i), read[i].second) << i;
  }
  EXPECT_EQ(r.AddNumAndDateCondition("00201209", "10", "!="), 0);
  r.NumAndDateConditions.push_back("00201209=10");
  EXPECT_EQ(r.GetNumAndDateConditionOperator(0), "!=");
  EXPECT_EQ(r.GetNumAndDateConditionValue(1), "");
  EXPECT_EQ(r.GetNumAndDateConditionOperator(1), "");
  // The split between the lists comes from the dictionary, not from the writer.
  TRoutingRule back;
  EXPECT_TRUE(back.DecodeRuleText("00201209=CT,00080060=10/="));
  EXPECT_EQ(back.NumAndDateConditions, std::vector<std::string>{"00201209=CT"});
  EXPECT_EQ(back.StringConditions, std::vector<std::string>{"00080060=10/="});
}

TEST(WorklistRuleTest, ExampleWholeDayAndConditions) {
  LoadRuleLanguages();
  const std::string example = "$AETiltle=CT1,$ActiveTime=07:00-18:00,$Weekdays=23456,00081030=KNEE.80";
  TWorklistRule w;
  ASSERT_TRUE(w.DecodeRuleText(example));
  EXPECT_EQ(w.AETitle, "CT1");
  EXPECT_DOUBLE_EQ(w.ActiveTime.From, EncodeTime(7, 0, 0, 0));
  EXPECT_DOUBLE_EQ(w.ActiveTime.To, EncodeTime(18, 0, 0, 0));
  EXPECT_EQ(w.Weekdays, (std::vector<std::string>{"2", "3", "4", "5", "6"}));
  ASSERT_EQ(w.GetConditionCount(), 1);
  EXPECT_EQ(w.GetConditionTag(0), "00081030");
  EXPECT_EQ(w.GetConditionValue(0), "KNEE");
  EXPECT_EQ(w.GetConditionPercent(0), 80);
  EXPECT_EQ(w.GetRuleText(), example);

  TWorklistRule whole;
  std::string message;
  EXPECT_FALSE(whole.DecodeRuleText("$WholeDay=TRUE,00201209=10/>=", message, "en"));
  EXPECT_EQ(message, "Failed to decode rule.");
  EXPECT_EQ(whole.GetRuleText(),
            "00201209=10/>=");  // any tag is a text condition

  TWorklistRule add;
  add.AddCondition("00100010", "DOE", 5);
  add.Conditions.push_back("00100020=12.50");
  EXPECT_EQ(add.Conditions[0], "00100010=DOE. 5");
  EXPECT_EQ(add.GetConditionValue(0), "DOE");
  EXPECT_EQ(add.GetConditionPercent(0), 5);
  EXPECT_EQ(add.GetConditionValue(1), "12");
  EXPECT_EQ(add.GetConditionPercent(1), 50);
}

// A condition's value comes back exactly as it was given, whatever characters it holds,
// and its similarity stays apart from it: a "." three characters before the end is
// part of the value ("1.5T" is no "1" at some percentage), and a "," or a "=" makes
// no part of its own.
TEST(RuleTextTest, ConditionValuesComeBackAsGivenWithTheirSimilarityApart) {
  const std::string values[] = {"1.5T", "3.0T", "1.50", "FLAIR 1.5T", "A.B", "...", "x,$AETiltle=EVIL",
                                "a=b", "50%", "%2E", "%", "1.2.840.10008"};
  // Both rule kinds, through their own methods: the text one composes, read back by another.
  auto roundTrip = [](auto rule, auto add, auto count, auto valueOf, auto percentOf, const std::string& value,
                      int percent) {
    (rule.*add)("0008103E", value, percent);
    const std::string text = rule.GetRuleText();
    decltype(rule) back;
    EXPECT_TRUE(back.DecodeRuleText(text)) << text;
    ASSERT_EQ((back.*count)(), 1) << text;
    EXPECT_EQ((back.*valueOf)(0), value) << text;
    EXPECT_EQ((back.*percentOf)(0), percent) << text;
    EXPECT_EQ(back.AETitle, "") << text;
    EXPECT_EQ(back.GetRuleText(), text);
  };
  for (const std::string& value : values) {
    for (int percent : {-1, 80, 5}) {
      roundTrip(TRoutingRule(), &TRoutingRule::AddStringCondition, &TRoutingRule::GetStringConditionCount,
                &TRoutingRule::GetStringConditionValue, &TRoutingRule::GetStringConditionPercent, value, percent);
      roundTrip(TWorklistRule(), &TWorklistRule::AddCondition, &TWorklistRule::GetConditionCount,
                &TWorklistRule::GetConditionValue, &TWorklistRule::GetConditionPercent, value, percent);
    }
  }
  // Texts that earlier releases stored read as they were meant: a percentage suffix is
  // a dot and two digits (or a blank and a digit), anything else is an exact value.
  const std::tuple<const char*, const char*, int> stored[] = {
      {"0008103E=1.5T", "1.5T", -1},  {"0008103E=3.0T", "3.0T", -1}, {"00100010=DOE.80", "DOE", 80},
      {"00100010=DOE. 5", "DOE", 5}, {"0020000D=1.2.50", "1.2.50", -1}, {"0008103E=T2 AX", "T2 AX", -1}};
  for (const auto& [text, value, percent] : stored) {
    TRoutingRule r;
    EXPECT_TRUE(r.DecodeRuleText(text)) << text;
    EXPECT_EQ(r.GetStringConditionValue(0), value) << text;
    EXPECT_EQ(r.GetStringConditionPercent(0), percent) << text;
  }
}

TDateTime OnWednesday(int h, int m) { return EncodeDate(2026, 3, 4) + EncodeTime(h, m, 0, 0); }

TEST(RuleTextTest, ActiveTimeWindowsOfWorklistRulesAndRoutingReceivers) {
  struct Case {
    const char* range;
    int hour, minute;
    bool active;
  };
  const Case cases[] = {
      {"22:00-06:00", 23, 0, true},  {"22:00-06:00", 3, 0, true},  {"22:00-06:00", 12, 0, false},
      {"22:00-06:00", 22, 0, false}, {"08:00-17:00", 12, 0, true}, {"08:00-17:00", 17, 0, false},
      {"08:00-08:00", 9, 0, true},   {"08:00-08:00", 7, 59, true}, {"08:00-08:00", 8, 0, false},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("$ActiveTime=") + c.range;
    TWorklistRule w;
    ASSERT_TRUE(w.DecodeRuleText(text)) << text;
    EXPECT_EQ(w.ActiveAt(OnWednesday(c.hour, c.minute)), c.active) << text << " " << c.hour;
    // A routing receiver takes its window from its rule.
    TReceiver r;
    r.RoutingStatus = true;
    r.SetRule(text);
    EXPECT_EQ(r.IsActive(OnWednesday(c.hour, c.minute)), c.active) << text << " " << c.hour;
  }
  TWorklistRule days;
  ASSERT_TRUE(days.DecodeRuleText("$Weekdays=17"));
  EXPECT_FALSE(days.ActiveAt(OnWednesday(12, 0)));
  EXPECT_TRUE(days.ActiveAt(OnWednesday(12, 0) + 3));  // Saturday
  // An empty rule text leaves the receiver's window as it was.
  TReceiver r;
  r.RoutingStatus = true;
  r.SetRule("$ActiveTime=22:00-06:00");
  r.SetRule("");
  EXPECT_TRUE(r.UseActiveTime);
}

}  // namespace
}  // namespace vexo
