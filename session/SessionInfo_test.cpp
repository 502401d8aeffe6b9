#include "session/SessionInfo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/Translate.h"
#include "testkit/TestKit.h"

using namespace vexo;

namespace {

TEST(SettingsStringList, KeysAreCaseSensitiveAndAddRefusesDuplicates) {
  TSettingsStringList list;
  list.Add("global.layout", "layouts/white/");
  list.Add("Global.Layout", "other");
  EXPECT_EQ(list.GetValue("global.layout"), "layouts/white/");
  EXPECT_EQ(list.GetValue("Global.Layout"), "other");
  EXPECT_EQ(list.GetValue("GLOBAL.LAYOUT"), "");
  EXPECT_THROW(list.Add("global.layout", "x"), ESessionException);
  EXPECT_EQ(list.GetValue("global.layout"), "layouts/white/");
  list.SetValue("global.layout", "layouts/blue/");
  list.SetValue("pacs.defaultquery", "Q1");
  EXPECT_EQ(list.GetValue("global.layout"), "layouts/blue/");
  EXPECT_EQ(list.Count(), 3u);
}

TEST(SettingsStringList, ItemsWithPrefixAppendMatchingEntries) {
  TSettingsStringList list;
  list.Add("viewer.anno.CT", "1");
  list.Add("viewer.zoom", "2");
  list.Add("pacs.viewer.x", "3");
  list.Add("viewer", "4");
  std::vector<std::string> out = {"kept"};
  list.GetItemsWithPrefix("viewer.", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "viewer.anno.CT=1", "viewer.zoom=2"}));
  out.clear();
  list.GetItemsWithPrefix("", out);
  EXPECT_EQ(out.size(), 4u);
}

TEST(SessionInfo, RightsAreUniqueAndComparedWithoutCase) {
  TSessionInfo s;
  s.AddRight("web_access");
  s.AddRight("WEB_ACCESS");
  s.AddRight("pacs_fullread");
  EXPECT_EQ(s.Rights, (std::vector<std::string>{"web_access", "pacs_fullread"}));
  EXPECT_TRUE(s.HasRight("Web_Access"));
  EXPECT_FALSE(s.HasRight("web_acces"));
  EXPECT_FALSE(s.HasRight("web_access2"));
  s.Settings.Add("a.b", "c");
  s.AccessRules.push_back("rule");
  s.Invalidate();
  s.InvalidateData();
  s.Reset();
  EXPECT_TRUE(s.Rights.empty());
  EXPECT_EQ(s.Settings.Count(), 0u);
  EXPECT_TRUE(s.AccessRules.empty());
  EXPECT_TRUE(s.SessionValid);
  EXPECT_TRUE(s.DataValid);
}

TEST(SessionInfo, UserTypeTextMustMatchExactly) {
  for (int i = 0; i < 7; ++i) EXPECT_EQ(UserTypeFromText(UserTypeNames[i]), static_cast<TUserType>(i));
  EXPECT_STREQ(UserTypeNames[utPatient], "Patient");
  EXPECT_STREQ(UserTypeNames[utDICOMModality], "DICOMModality");
  for (const char* text : {"patient", "PATIENT", " Patient", "", "Nurse"})
    EXPECT_EQ(UserTypeFromText(text), utCommonUser) << text;
}

TEST(SessionInfo, FormatKeysChangeOnlyWhatIsPresent) {
  struct {
    std::vector<std::pair<std::string, std::string>> settings;
    char decimal, thousand, date, time;
    double zone;
    std::string dateFormat, layout;
  } cases[] = {
      {{}, '.', ',', '-', ':', 0, "d/m/y", ""},
      {{{"global.decimalseparator", ","}}, ',', '.', '-', ':', 0, "d/m/y", ""},
      {{{"global.decimalseparator", "."}}, '.', ',', '-', ':', 0, "d/m/y", ""},
      {{{"global.decimalseparator", ";x"}}, ';', '.', '-', ':', 0, "d/m/y", ""},
      {{{"global.decimalseparator", ""}, {"global.dateseparator", ""}, {"global.timeseparator", ""}},
       '.', ',', '-', ':', 0, "d/m/y", ""},
      {{{"global.dateseparator", ".-"}, {"global.timeseparator", "h"}, {"global.dateformat", "dd.mm.yyyy"}},
       '.', ',', '.', 'h', 0, "dd.mm.yyyy", ""},
      {{{"global.dateformat", ""}, {"global.layout", "layouts/blue/"}}, '.', ',', '-', ':', 0, "", "layouts/blue/"},
      {{{"global.timezone", "abc"}}, '.', ',', '-', ':', 0, "d/m/y", ""},
      {{{"global.timezone", "-1.5"}}, '.', ',', '-', ':', -1.5, "d/m/y", ""},
      {{{"global.timezone", "2"}}, '.', ',', '-', ':', 2, "d/m/y", ""},
  };
  for (const auto& c : cases) {
    TSessionInfo s;
    s.TimeZone = 7;  // a key that is absent leaves the old value
    for (const auto& [k, v] : c.settings) s.Settings.Add(k, v);
    s.ApplyFormatSettings();
    std::string label = c.settings.empty() ? "none" : c.settings[0].first + "=" + c.settings[0].second;
    EXPECT_EQ(s.FormatSettings.DecimalSeparator, c.decimal) << label;
    EXPECT_EQ(s.FormatSettings.ThousandSeparator, c.thousand) << label;
    EXPECT_EQ(s.FormatSettings.DateSeparator, c.date) << label;
    EXPECT_EQ(s.FormatSettings.TimeSeparator, c.time) << label;
    EXPECT_EQ(s.FormatSettings.ShortDateFormat, c.dateFormat) << label;
    EXPECT_EQ(s.Layout, c.layout) << label;
    bool hasZone = s.Settings.Contains("global.timezone");
    EXPECT_EQ(s.TimeZone, hasZone ? c.zone : 7) << label;
  }
}

// Catalogues for the process's translator, loaded once for this test binary.
class SessionLanguageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testkit::TTempDir;
    AddCatalogue("de", {{"January", "Januar"}, {"Monday", "Montag"}, {"Mon", "Mo"}, {"Dec", "Dez"}});
    AddCatalogue("fr", {{"January", "janvier"}});
    Translator().SetDirectory(dir->Path());
    ASSERT_TRUE(Translator().LoadLanguages());
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static void AddCatalogue(const std::string& code, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::filesystem::create_directories(*dir / code);
    std::string text = "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    for (const auto& [id, str] : entries) text += "msgid \"" + id + "\"\nmsgstr \"" + str + "\"\n\n";
    testkit::WriteFile(*dir / (code + "/" + code + ".po"), text);
  }
  static testkit::TTempDir* dir;
};
testkit::TTempDir* SessionLanguageTest::dir = nullptr;

TEST_F(SessionLanguageTest, DayAndMonthNamesAreTranslatedFromEnglish) {
  TSessionInfo s;
  EXPECT_EQ(s.FormatSettings.LongMonthNames[0], "January");
  s.SetLanguage("de");
  EXPECT_EQ(s.Language, "de");
  EXPECT_EQ(s.FormatSettings.LongMonthNames[0], "Januar");
  EXPECT_EQ(s.FormatSettings.LongMonthNames[1], "February");  // no translation yet
  EXPECT_EQ(s.FormatSettings.LongDayNames[1], "Montag");      // Sunday first
  EXPECT_EQ(s.FormatSettings.ShortDayNames[1], "Mo");
  EXPECT_EQ(s.FormatSettings.ShortMonthNames[11], "Dez");
  // The same language again translates nothing.
  s.FormatSettings.LongMonthNames[0] = "changed";
  s.SetLanguage("de");
  EXPECT_EQ(s.FormatSettings.LongMonthNames[0], "changed");
  // Another language starts from the English names, not from the German ones.
  s.SetLanguage("fr");
  EXPECT_EQ(s.FormatSettings.LongMonthNames[0], "janvier");
  EXPECT_EQ(s.FormatSettings.LongDayNames[1], "Monday");
  // The defaults stay English.
  EXPECT_EQ(DefaultFormatSettings.LongMonthNames[0], "January");
}

TEST_F(SessionLanguageTest, LanguageSettingTranslatesTheNames) {
  TSessionInfo s;
  s.Settings.Add("global.language", "de");
  s.ApplyFormatSettings();
  EXPECT_EQ(s.Language, "de");
  EXPECT_EQ(s.FormatSettings.LongMonthNames[0], "Januar");
}

}  // namespace
