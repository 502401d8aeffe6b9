// The translation editor through a real web instance, on catalogues in a temporary
// data folder: the language list, the letter forms, the stores into the catalogue
// file and what the next page in that language shows.
#include "web/tools/LanguageEdit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/Translate.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

using namespace vexo;
using vexo::webtest::TAnswer;

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

// The entry with the empty msgid carries the catalogue's metadata, including the charset needed
// for the umlauts. The blank line at its end lets kEntries follow directly.
const char* const kHeader =
    "msgid \"\"\nmsgstr \"\"\n\"Project-Id-Version: vexo\\n\"\n\"Language: de\\n\"\n\"MIME-Version: 1.0\\n\"\n"
    "\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Content-Transfer-Encoding: 8bit\\n\"\n\n";

// The German test catalogue: two untranslated texts, two beginning with a or A, one
// with double quotes.
const char* const kEntries =
    "msgid \"Tools\"\nmsgstr \"\"\n\n"
    "msgid \"Apple\"\nmsgstr \"Apfel\"\n\n"
    "msgid \"apricot\"\nmsgstr \"\"\n\n"
    "msgid \"Say \\\"hi\\\"\"\nmsgstr \"Sag \\\"hallo\\\"\"\n\n"
    "msgid \"Banana\"\nmsgstr \"Banane\"\n\n";

// The input fields of the forms in the page, in document order, as name and value.
TFields FormFields(const std::string& html) {
  TFields fields;
  webtest::detail::TParsed parsed(html);
  webtest::detail::ForEachElement(parsed.Body(), [&](const GumboElement& e) {
    // Only input elements count. One without a name is left out, as a browser would not send it
    // either, and a missing value reads as empty.
    if (e.tag != GUMBO_TAG_INPUT) return;
    const GumboAttribute* name = gumbo_get_attribute(&e.attributes, "name");
    const GumboAttribute* value = gumbo_get_attribute(&e.attributes, "value");
    if (name) fields.emplace_back(name->value, value ? value->value : "");
  });
  return fields;
}

// The value of the first field of that name, or "<none>".
std::string FieldValue(const TFields& fields, const std::string& name) {
  for (const auto& [n, value] : fields)
    if (n == name) return value;
  // Differs from the empty string, so a test can tell a field that is absent from one that is
  // there but empty.
  return "<none>";
}

// The source texts of the "lang." fields, decoded.
std::vector<std::string> FormTexts(const std::string& html) {
  std::vector<std::string> texts;
  // rfind with position 0 can match only at the start, so this is a prefix test that drops the
  // hidden "id" field; substr(5) then removes "lang.".
  for (const auto& [name, value] : FormFields(html))
    if (name.rfind("lang.", 0) == 0) texts.push_back(HexToString(name.substr(5)));
  return texts;
}

// The line after the line msgidLine in the catalogue text, or "<none>".
std::string LineAfter(const std::string& po, const std::string& msgidLine) {
  // The line breaks on both sides force a match of the whole line. A match on the very first line
  // is impossible, which does no harm as the header comes before the entries.
  const size_t at = po.find("\n" + msgidLine + "\n");
  if (at == std::string::npos) return "<none>";
  // Skips the line and the line breaks around it: for a match at 10 and the 13 characters of msgid
  // "Tools", the next line starts at 25.
  const size_t start = at + msgidLine.size() + 2;
  return po.substr(start, po.find('\n', start) - start);
}

// True when after is before with only untranslated entries appended (the texts a
// rendered page asks for are collected into the catalogue).
bool OnlyUntranslatedAppended(const std::string& before, const std::string& after) {
  // Also fails when after is shorter than before, so a lost or changed entry is noticed as well.
  if (after.compare(0, before.size(), before) != 0) return false;
  const std::string tail = after.substr(before.size());
  // The ten characters are msgstr, a space, two quotes and the line break. With any translation
  // the second quote is not in ninth place, so the comparison fails. An empty tail passes.
  for (size_t at = tail.find("msgstr "); at != std::string::npos; at = tail.find("msgstr ", at + 1))
    if (tail.compare(at, 10, "msgstr \"\"\n") != 0) return false;
  return true;
}

// Gives each test a site of its own with a fresh German catalogue. Requests travel over HTTP
// through curl while the catalogue is read straight from disk, so a test can compare the answer
// with what was really stored. "boss" and "hans" are administrators; "clerk" may use the web pages
// but lacks the administrator right.
class LanguageEditTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    std::filesystem::create_directories(data / "languages/en");
    std::filesystem::create_directories(data / "languages/de");
    testkit::WriteFile(data / "languages/de/de.po", std::string(kHeader) + kEntries);
    // Each language element holds its name in several languages: German is "German" in English and
    // "Deutsch" in its own. English needs one entry, which serves as both.
    testkit::WriteFile(data / "languages/list",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<languages><en><en>English</en></en>"
                       "<de><en>German</en><de>Deutsch</de></de></languages>\n");
    // The directory has to be set and the files written before the languages are loaded; the
    // assertion below stops the test if German was not picked up.
    Translator().SetDirectory(data / "languages");
    Translator().LoadLanguages();
    ASSERT_NE(Translator().FindLanguage("de"), nullptr);
    // The pages are nested: the admin family holds "tools", which in turn holds "langedit". All
    // are registered before the site starts to answer.
    RegisterAdminFamily();
    RegisterToolsPages();
    RegisterLanguageEditPage();
    StartSite();
    ASSERT_FALSE(base.empty());
    // The editing administrator works in English, so that the pages he sees add no
    // texts to the German catalogue; a second one reads the pages in German.
    dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"});
    admin = webtest::LoginCookie(base, "boss");
    const std::string hansID = dbtest::AddPersonAccount(*db, "hans", {"web_access", "admin_isadmin"});
    ASSERT_TRUE(db->AddUserSetting(hansID, "global", "language", "de"));
    // The comma operator creates the account first, drops the returned ID and passes the name on
    // to the login.
    plain = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "clerk", {"web_access"}), "clerk"));
  }
  // The server stops first, so that no request is running while the pages are taken out. The
  // registries outlive the fixture, and the next test's SetUp registers the same names again.
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("tools");
    ToolsPages().Unregister("langedit");
    AccessLog().SetDatabase(nullptr);
  }
  // An empty cookie means the administrator "boss", so this helper cannot send a request without a
  // login.
  TAnswer Get(const std::string& path, const std::string& cookie = "") {
    return webtest::GetWithCookie(base, path, cookie.empty() ? admin : cookie);
  }
  // Always posts as "boss". curl encodes only what follows the first '=', so quotes, umlauts and
  // line breaks in a value arrive unchanged, while the name must already be fit for a form; the
  // hexadecimal names are.
  TAnswer Post(const std::string& path, const TFields& fields) {
    std::string args = "-H " + testkit::ShellQuote("Cookie: vexoserverid=" + admin);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + testkit::ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + testkit::ShellQuote(base + path));
  }
  std::string Catalogue() const { return testkit::ReadFile(data / "languages/de/de.po"); }
  // A file replaced by a newly written one normally gets another inode, so an equal number shows a
  // skipped rewrite that equal content alone would not reveal. 0 means that the file could not be
  // read.
  ino_t CatalogueInode() const {
    struct stat st {};
    return ::stat((data / "languages/de/de.po").c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static std::string EditPath(const std::string& query) { return "admin/tools/langedit/edit?" + query; }

  std::string admin, plain;
};

TEST_F(LanguageEditTest, ListsLanguagesWithEditLinksForAdministratorsOnly) {
  TAnswer list = Get("admin/tools/langedit");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("<h2>Languages</h2>"), std::string::npos) << list.body;
  const auto rows = webtest::TableCells(list.body);
  ASSERT_EQ(rows.size(), 2u) << list.body;
  // The two names are joined and then searched for, so the test does not depend on the order of
  // the languages.
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.at(0) + "|" + row.at(1));
  EXPECT_NE(std::find(names.begin(), names.end(), "German|Deutsch"), names.end()) << list.body;
  EXPECT_NE(std::find(names.begin(), names.end(), "English|English"), names.end()) << list.body;
  EXPECT_NE(list.body.find("href=\"/admin/tools/langedit/edit?id=de\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("href=\"/admin/tools/langedit/edit?id=en\""), std::string::npos) << list.body;

  TAnswer other = Get("admin/tools/langedit/nothing");
  EXPECT_EQ(other.status, 404);
  EXPECT_NE(other.body.find("Function not found: nothing"), std::string::npos) << other.body;
  EXPECT_NE(Get("admin/tools/langedit", plain).status, 200) << "only for administrators";
  EXPECT_NE(Get(EditPath("id=de"), plain).status, 200) << "only for administrators";
}

TEST_F(LanguageEditTest, LetterFormsListTheirEntriesWithNavigation) {
  struct TCase {
    std::string query;
    // Expected in catalogue order, which is why "Tools" comes before "apricot". A letter takes
    // both cases and translated as well as untranslated entries; "Q" has none and must still give
    // a page with a form.
    std::vector<std::string> texts;
  } cases[] = {
      {"id=de", {"Tools", "apricot"}},  // no letter: the untranslated entries
      {"id=de&fl=", {"Tools", "apricot"}},
      {"id=de&fl=a", {"Apple", "apricot"}},
      {"id=de&fl=A", {"Apple", "apricot"}},
      {"id=de&fl=b", {"Banana"}},
      {"id=de&fl=S", {"Say \"hi\""}},
      {"id=de&fl=Q", {}},
  };
  for (const TCase& c : cases) {
    TAnswer page = Get(EditPath(c.query));
    ASSERT_EQ(page.status, 200) << c.query << page.body;
    EXPECT_EQ(FormTexts(page.body), c.texts) << c.query;
    EXPECT_NE(page.body.find("action=\"/admin/tools/langedit/insertmulti\""), std::string::npos) << c.query;
    EXPECT_NE(page.body.find("translationform"), std::string::npos) << c.query;
    // The navigation: the untranslated entries and A to Z of this language.
    EXPECT_NE(page.body.find("href=\"/admin/tools/langedit/edit?id=de\">Empty</a>"), std::string::npos) << c.query;
    // Three letters stand for the whole row. The links contain "&amp;" because the address is
    // escaped for the attribute.
    for (char letter : {'A', 'M', 'Z'})
      EXPECT_NE(page.body.find("href=\"/admin/tools/langedit/edit?id=de&amp;fl=" + std::string(1, letter) + "\">" +
                               letter + "</a>"),
                std::string::npos)
          << c.query << " " << letter;
  }

  // The field of a text with quotes: caption escaped, name hexadecimal, value as stored.
  TAnswer quoted = Get(EditPath("id=de&fl=s"));
  EXPECT_NE(quoted.body.find("Say &quot;hi&quot;"), std::string::npos) << quoted.body;
  const TFields fields = FormFields(quoted.body);
  // The order matters here: the hidden "id" is rendered after the entry fields.
  const TFields expected = {{"lang." + StringToHex("Say \"hi\""), "Sag \"hallo\""}, {"id", "de"}};
  EXPECT_EQ(fields, expected);

  // The code is compared exactly; an unknown one is a failure, not an empty form.
  for (const char* query : {"id=xx", "id=DE", "id="}) EXPECT_EQ(Get(EditPath(query)).status, 500) << query;
}

TEST_F(LanguageEditTest, SavedEditFormChangesCatalogueAndNextPageShowsIt) {
  VEXO_REQUIRE_TOOL("msgfmt");
  const std::string german = webtest::LoginCookie(base, "hans");
  // Fetched before the save to show that the title falls back to the source text while "Tools" is
  // untranslated. The same page is fetched again below, without a reload of the languages in
  // between.
  TAnswer before = Get("admin/tools", german);
  ASSERT_EQ(before.status, 200);
  EXPECT_NE(before.body.find("<h1>Tools</h1>"), std::string::npos) << before.body;

  // The untranslated form sent back whole, with one field filled in.
  TAnswer form = Get(EditPath("id=de"));
  // Sending every field back, as a browser does, also covers the entries that were left empty.
  TFields fields = FormFields(form.body);
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(FieldValue(fields, "id"), "de");
  bool found = false;
  for (auto& [name, value] : fields)
    if (name == "lang." + StringToHex("Tools")) value = "Werkzeuge", found = true;
  ASSERT_TRUE(found) << form.body;
  TAnswer saved = Post("admin/tools/langedit/insertmulti", fields);
  // 303 makes the browser fetch the list with a GET instead of repeating the post.
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/admin/tools/langedit");
  std::string po = Catalogue();
  EXPECT_EQ(LineAfter(po, "msgid \"Tools\""), "msgstr \"Werkzeuge\"");
  EXPECT_EQ(LineAfter(po, "msgid \"apricot\""), "msgstr \"\"") << "sent back empty, stays empty";
  EXPECT_EQ(po.compare(0, std::string(kHeader).size(), kHeader), 0) << "the header entry stays";

  TAnswer after = Get("admin/tools", german);
  EXPECT_NE(after.body.find("<h1>Werkzeuge</h1>"), std::string::npos) << after.body;
  // Counted text by text rather than compared as a whole list, because the pages shown to "hans"
  // add their own untranslated texts to the German catalogue.
  const std::vector<std::string> untranslated = FormTexts(Get(EditPath("id=de")).body);
  EXPECT_EQ(std::count(untranslated.begin(), untranslated.end(), "Tools"), 0);
  EXPECT_EQ(std::count(untranslated.begin(), untranslated.end(), "apricot"), 1);

  // A text with quotes travels in hexadecimal and is written with the quotes escaped.
  Post("admin/tools/langedit/insertmulti", {{"id", "de"}, {"lang." + StringToHex("Say \"hi\""), "Sag \"tschüss\""}});
  po = Catalogue();
  // Undoing the C++ escapes, the file must hold a backslash before each inner quote, in the msgid
  // as in the msgstr.
  EXPECT_EQ(LineAfter(po, "msgid \"Say \\\"hi\\\"\""), "msgstr \"Sag \\\"tschüss\\\"\"");
  EXPECT_EQ(FieldValue(FormFields(Get(EditPath("id=de&fl=S")).body), "lang." + StringToHex("Say \"hi\"")),
            "Sag \"tschüss\"");

  // The gettext tools accept the catalogue after the saves.
  auto check = testkit::RunCommand("msgfmt -c -o /dev/null " + testkit::ShellQuote(data / "languages/de/de.po"));
  EXPECT_EQ(check.exitCode, 0) << check.output << "\n" << Catalogue();
}

TEST_F(LanguageEditTest, UnchangedFormLeavesCatalogueUntouched) {
  TAnswer form = Get(EditPath("id=de&fl=a"));
  const TFields fields = FormFields(form.body);
  // "Apple", "apricot" and the hidden "id". So the post contains both a translation that stays the
  // same and an empty one that stays empty.
  ASSERT_EQ(fields.size(), 3u) << form.body;
  const std::string po = Catalogue();
  // Taken after the form was fetched and right before the post, so that only the post can make a
  // difference.
  const ino_t inode = CatalogueInode();
  TAnswer saved = Post("admin/tools/langedit/insertmulti", fields);
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(Catalogue(), po);
  EXPECT_EQ(CatalogueInode(), inode) << "no rewrite";
}

TEST_F(LanguageEditTest, PostedLineBreakIsRefusedAndWritesNothing) {
  const std::string tools = "lang." + StringToHex("Tools"), banana = "lang." + StringToHex("Banana");
  // Covers both stores with a line feed, a carriage return and the pair of them, in the middle, at
  // the end and at the start of a value. The last case names a text that the catalogue does not
  // hold.
  struct TCase {
    std::string path;
    TFields fields;
  } cases[] = {
      // The line break in the second value: the first one is not stored either.
      {"admin/tools/langedit/insertmulti", {{"id", "de"}, {tools, "Werkzeuge"}, {banana, "Ba\nnane"}}},
      {"admin/tools/langedit/insertmulti", {{"id", "de"}, {tools, "Werk\rzeuge"}}},
      {"admin/tools/langedit/insertmulti", {{"id", "de"}, {tools, "Werkzeuge\r\n"}}},
      {"admin/tools/langedit/insert", {{"lang", "de"}, {"t", "Tools"}, {"trans", "Werkzeuge\n"}}},
      {"admin/tools/langedit/insert", {{"lang", "de"}, {"t", "Brand new"}, {"trans", "\nneu"}}},
  };
  for (const TCase& c : cases) {
    // Read anew for each case, since an earlier answer may have added untranslated texts.
    const std::string po = Catalogue();
    TAnswer refused = Post(c.path, c.fields);
    // The refusal is an ordinary page with a message, whereas a successful store would answer 303.
    EXPECT_EQ(refused.status, 200) << c.path << refused.body;
    EXPECT_NE(refused.body.find("A translation must not contain a line break."), std::string::npos) << refused.body;
    const std::string after = Catalogue();
    EXPECT_TRUE(OnlyUntranslatedAppended(po, after)) << c.path << "\n" << after;
    // "Werk" also finds the first half of the value that was split by a carriage return.
    EXPECT_EQ(after.find("Werk"), std::string::npos) << after;
    EXPECT_EQ(LineAfter(after, "msgid \"Banana\""), "msgstr \"Banane\"");
    EXPECT_EQ(after.find("Brand new"), std::string::npos) << after;
  }
}

TEST_F(LanguageEditTest, TranslateFormAddsUnknownTextAndInsertStoresIt) {
  // The tag in the text shows whether the caption is escaped, while the field values must come
  // back as the plain text.
  const std::string hex = StringToHex("Brand new <b>");
  ASSERT_EQ(Catalogue().find("Brand new"), std::string::npos);
  TAnswer form = Get("admin/tools/langedit/translate?lang=de&t=" + hex);
  ASSERT_EQ(form.status, 200) << form.body;
  // Appended with an empty translation before the form is shown, which offers the text itself.
  EXPECT_EQ(LineAfter(Catalogue(), "msgid \"Brand new <b>\""), "msgstr \"\"");
  EXPECT_NE(form.body.find("Edit translation."), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("action=\"/admin/tools/langedit/insert\""), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("Brand new &lt;b&gt;"), std::string::npos) << "caption escaped";
  // The text is offered as its own translation since none exists yet. "t" is plain here although
  // the link carried it in hexadecimal, and the post below sends it in the same way.
  const TFields expected = {{"trans", "Brand new <b>"}, {"t", "Brand new <b>"}, {"lang", "de"}};
  EXPECT_EQ(FormFields(form.body), expected);

  TAnswer saved = Post("admin/tools/langedit/insert", {{"t", "Brand new <b>"}, {"lang", "de"}, {"trans", "Ganz neu"}});
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/admin/tools/langedit");
  EXPECT_EQ(LineAfter(Catalogue(), "msgid \"Brand new <b>\""), "msgstr \"Ganz neu\"");
  EXPECT_EQ(FieldValue(FormFields(Get("admin/tools/langedit/translate?lang=de&t=" + hex).body), "trans"), "Ganz neu");
  // Lower-case hexadecimal names the same text.
  std::string lower = hex;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(FieldValue(FormFields(Get("admin/tools/langedit/translate?lang=de&t=" + lower).body), "trans"),
            "Ganz neu");
}

TEST_F(LanguageEditTest, EntryMissingFromTheFileStopsTheSaveThere) {
  // The file changed behind the translator's back: "Banana" is gone from it.
  std::string po = Catalogue();
  // Must match the entry in kEntries character for character, including the blank line; the
  // assertion below guards the erase against a failed search.
  const std::string banana = "msgid \"Banana\"\nmsgstr \"Banane\"\n\n";
  ASSERT_NE(po.find(banana), std::string::npos);
  testkit::WriteFile(data / "languages/de/de.po", po.erase(po.find(banana), banana.size()));
  // The order is the point: the values are stored one by one as posted, so one lies before the
  // missing entry and one after it.
  TAnswer failed = Post("admin/tools/langedit/insertmulti", {{"id", "de"},
                                                             {"lang." + StringToHex("Apple"), "Apfel!"},
                                                             {"lang." + StringToHex("Banana"), "Banane!"},
                                                             {"lang." + StringToHex("apricot"), "Aprikose"}});
  // The translator's exception ends the request, and its message names the text that was not
  // found.
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_NE(failed.body.find("Translate: expected string not found: Banana"), std::string::npos) << failed.body;
  const std::string after = Catalogue();
  // Each store writes to the file at once and nothing is rolled back, so the first value remains
  // although the request as a whole failed.
  EXPECT_EQ(LineAfter(after, "msgid \"Apple\""), "msgstr \"Apfel!\"") << "stored before the failure";
  EXPECT_EQ(LineAfter(after, "msgid \"apricot\""), "msgstr \"\"") << "not stored after it";
  EXPECT_EQ(after.find("Banane!"), std::string::npos);
}

}  // namespace
