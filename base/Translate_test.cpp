/*
 * Checks the translator against real catalogue files in temporary folders. Most tests lay out
 * language folders with AddLanguage, call Load and then compare both what the translator returns
 * and the exact bytes left on disk. The fixture object is new for each test, so every
 * TranslatorTest starts with an empty root and no languages, except where the process-wide
 * translator is used. Some tests call Load or LoadLanguages a second time to act out a restart,
 * and others read the result with a second translator or pass it to msgfmt.
 */
#include "base/Translate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "base/FormatSettings.h"
#include "testkit/TestKit.h"

using namespace vexo;
using testkit::ReadFile;
using testkit::TTempDir;
using testkit::WriteFile;
namespace fs = std::filesystem;

namespace {

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// A catalogue root with the given languages; catalogue text per language ("" for none).
class TranslatorTest : public ::testing::Test {
 protected:
  // With an empty catalogue text just the folder is made, so the following Load has to create the
  // file itself. Returns the catalogue's path in either case.
  std::string AddLanguage(const std::string& code, const std::string& catalogue) {
    fs::create_directories(tmp / code);
    std::string file = tmp / (code + "/" + code + ".po");
    if (!catalogue.empty()) WriteFile(file, catalogue);
    return file;
  }
  // May be called again within a test, which then behaves as a repeated load on the same root. A
  // failed ASSERT here leaves this helper, not the test that called it.
  void Load() {
    translator.SetDirectory(tmp.Path());
    ASSERT_TRUE(translator.LoadLanguages());
  }
  void ExpectMsgfmtAccepts(const std::string& file) {
    VEXO_REQUIRE_TOOL("msgfmt");
    // The compiled result is thrown away; -c turns on msgfmt's own checks of the header and the
    // entries.
    auto r = testkit::RunCommand("msgfmt -c -o /dev/null " + testkit::ShellQuote(file));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "");  // not even a warning
  }
  // Declared before the translator, so the folder is destroyed after it.
  TTempDir tmp;
  TTranslator translator;
};

// Gathers the forms the parser has to cope with: comments, a header, a repeated msgid, a context
// line, continuation lines, escapes, CRLF line ends and an unfinished last line. Several tests
// compare files with it byte for byte, so a change here reaches their expectations too.
const char* kFixture =
    "# Translation of the user interface\n"
    "msgid \"\"\n"
    "msgstr \"\"\n"
    "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
    "\n"
    "#: page.cpp:10\n"
    "#, fuzzy\n"
    "msgid \"Patient\"\n"
    "msgstr \"Patient (de)\"\n"
    "\n"
    "msgid \"Study\"\n"
    "msgstr \"\"\n"
    "\n"
    "msgid \"Patient\"\n"
    "msgstr \"second copy\"\n"
    "\n"
    "msgctxt \"menu\"\n"
    "msgid \"\"\n"
    "\"Long \"\n"
    "\"text\"\n"
    "msgstr \"\"\n"
    "\"Langer \"\n"
    "\"Text\"\n"
    "\n"
    "msgid \"Say \\\"hi\\\"\\\\now\\n\"\n"
    "msgstr \"Sag \\\"hallo\\\"\\\\jetzt\\n\"\n"
    "\n"
    "msgid \"Windows line\"\r\n"
    "msgstr \"Zeile\"\r\n"
    "\r\n"
    "msgid \"Last\"\n"
    "msgstr \"Letzter\"";  // no blank line, no line feed at the end

}  // namespace

TEST_F(TranslatorTest, LoadsCatalogueFixture) {
  AddLanguage("de", kFixture);
  Load();
  TLanguage* de = translator.FindLanguage("DE");  // codes match ignoring case
  ASSERT_NE(de, nullptr);
  struct {
    const char* text;
    TTranslationStatus status;
    const char* translation;
  } cases[] = {
      {"Patient", tsOK, "Patient (de)"},  // the first of two entries wins
      {"Study", tsFoundButEmpty, ""},
      {"Long text", tsOK, "Langer Text"},  // continuation lines joined
      {"Say \"hi\"\\now\n", tsOK, "Sag \"hallo\"\\jetzt\n"},
      {"Windows line", tsOK, "Zeile"},
      {"Last", tsOK, "Letzter"},  // kept although no blank line follows
      {"", tsNotFound, ""},       // the header is no entry
      {"menu", tsNotFound, ""},
      {"patient", tsNotFound, ""},  // keys are exact
  };
  for (auto& c : cases) {
    // Starts with content so that the cases expecting "" prove that Lookup empties the string when
    // it finds nothing.
    std::string translation = "junk";
    EXPECT_EQ(de->Lookup(c.text, translation), c.status) << c.text;
    EXPECT_EQ(translation, c.translation) << c.text;
  }
  EXPECT_EQ(translator.Translate("Patient", "de"), "Patient (de)");
  // An empty translation falls back to the text itself.
  EXPECT_EQ(translator.Translate("Study", "de"), "Study");
  EXPECT_EQ(ReadFile(tmp / "de/de.po"), kFixture);  // nothing appended for known texts
}

TEST_F(TranslatorTest, UnknownLanguageAndEmptyText) {
  AddLanguage("de", "");
  Load();
  // Taken after Load, which has just created the catalogue; the later comparison shows that none
  // of these calls appended to it.
  std::string created = ReadFile(tmp / "de/de.po");
  EXPECT_EQ(translator.Translate("", "de"), "");
  EXPECT_EQ(translator.Translate("", "xx"), "");
  EXPECT_EQ(translator.Translate("Patient", "fr"), "Language fr doesn't exits!");
  // The two spaces are right: the empty code stands between them.
  EXPECT_EQ(translator.Translate("Patient", ""), "Language  doesn't exits!");
  EXPECT_EQ(ReadFile(tmp / "de/de.po"), created);
  // Asking for an unknown language must not create a folder for it.
  EXPECT_FALSE(fs::exists(tmp / "fr"));

  // Without a directory and a load the language list is empty, so even "de" is unknown and index 0
  // is out of range.
  TTranslator unloaded;
  EXPECT_EQ(unloaded.Translate("Patient", "de"), "Language de doesn't exits!");
  EXPECT_EQ(unloaded.GetLanguageCount(), 0);
  EXPECT_THROW(unloaded.GetLanguage(0), ETranslateException);
}

TEST_F(TranslatorTest, MissingTextIsAppendedOnce) {
  std::string file = AddLanguage("de", kFixture);
  Load();
  EXPECT_EQ(translator.Translate("New \"quoted\" text", "de"), "New \"quoted\" text");
  // The first call appended the text with an empty translation, so this one finds it and writes
  // nothing.
  EXPECT_EQ(translator.Translate("New \"quoted\" text", "de"), "New \"quoted\" text");
  EXPECT_EQ(translator.Translate("Two\nlines", "de"), "Two\nlines");
  // The fixture's last entry had no blank line: one is put in before appending.
  EXPECT_EQ(ReadFile(file), std::string(kFixture) +
                                "\n\nmsgid \"New \\\"quoted\\\" text\"\nmsgstr \"\"\n\n"
                                "msgid \"Two\\nlines\"\nmsgstr \"\"\n\n");

  // A second translator has just the file to go by, so finding these keys shows that the quotes
  // and the line feed survive escaping and parsing.
  TTranslator reloaded;
  reloaded.SetDirectory(tmp.Path());
  reloaded.LoadLanguages();
  std::string translation;
  TLanguage* de = reloaded.FindLanguage("de");
  EXPECT_EQ(de->Lookup("New \"quoted\" text", translation), tsFoundButEmpty);
  EXPECT_EQ(de->Lookup("Two\nlines", translation), tsFoundButEmpty);
  EXPECT_EQ(de->Lookup("Last", translation), tsOK);
  EXPECT_EQ(translation, "Letzter");
}

// Eight threads ask for the same 300 texts. Several may get tsNotFound for one text, and the
// repeated check under the exclusive lock must let a single one append it.
TEST_F(TranslatorTest, ConcurrentMissesAppendEachTextOnce) {
  std::string file = AddLanguage("de", "");
  Load();
  constexpr int kThreads = 8, kTexts = 300;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Nobody passes until all eight have arrived, which makes simultaneous misses likely.
      start.arrive_and_wait();  // all miss the same texts at the same time
      for (int i = 0; i < kTexts; ++i) EXPECT_EQ(translator.Translate("Text " + std::to_string(i), "de"), "Text " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  std::string content = ReadFile(file);
  // The closing quote and line feed belong to the needle; without them "Text 1" would also be
  // counted in "Text 10" and "Text 100".
  for (int i = 0; i < kTexts; ++i) EXPECT_EQ(Count(content, "msgid \"Text " + std::to_string(i) + "\"\n"), 1u) << i;
  ExpectMsgfmtAccepts(file);
}

TEST_F(TranslatorTest, CreatedCatalogueIsValidGettext) {
  AddLanguage("de", "");
  Load();
  std::string file = tmp / "de/de.po";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Covers the quote, backslash, tab and line feed escapes. The last text is UTF-8, whose bytes
  // must pass through unescaped.
  for (const char* text : {"Plain", "Quote \" and backslash \\", "Tab\there", "Line\nbreak", "Umlaut \xC3\xA4"})
    translator.Translate(text, "de");
  // Takes both write paths: "Plain" is already in the table and has its entry rewritten, while
  // "Fresh" is unknown and is appended.
  translator.SetTranslation("Plain", "Schlicht", "de");
  translator.SetTranslation("Fresh", "Frisch \"neu\"", "de");
  ExpectMsgfmtAccepts(file);
}

TEST_F(TranslatorTest, SetTranslationRewritesTheEntry) {
  std::string file = AddLanguage("de",
                                 "msgid \"A\"\nmsgstr \"\"\n\"old \"\n\"lines\"\n\n"
                                 "msgid \"B\"\nmsgstr \"b\"\n\n");
  Load();
  std::string before = ReadFile(file);
  // Three calls that return early for different reasons: an equal translation, an empty text and
  // an unknown language.
  translator.SetTranslation("B", "b", "de");  // unchanged: nothing written
  translator.SetTranslation("", "x", "de");
  translator.SetTranslation("B", "x", "fr");
  EXPECT_EQ(ReadFile(file), before);

  // The old value spans a msgstr line and two continuation lines. All three must give way to a
  // single line, with the blank line after them left in place.
  translator.SetTranslation("A", "new \"a\"", "de");
  translator.SetTranslation("C", "c", "de");  // unknown text: appended with its translation
  EXPECT_EQ(ReadFile(file),
            "msgid \"A\"\nmsgstr \"new \\\"a\\\"\"\n\nmsgid \"B\"\nmsgstr \"b\"\n\nmsgid \"C\"\nmsgstr \"c\"\n\n");
  EXPECT_EQ(translator.Translate("A", "de"), "new \"a\"");

  // The table holds a text the file no longer has: error, nothing changed.
  WriteFile(file, "msgid \"B\"\nmsgstr \"b\"\n\n");
  // The inner catch checks the message, which EXPECT_THROW cannot do, and rethrows so that the
  // type is checked as well.
  EXPECT_THROW(
      {
        try {
          translator.SetTranslation("A", "other", "de");
        } catch (const ETranslateException& e) {
          EXPECT_STREQ(e.what(), "Translate: expected string not found: A");
          throw;
        }
      },
      ETranslateException);
  // The rewrite threw before the table was changed, so the earlier translation is still served.
  EXPECT_EQ(translator.Translate("A", "de"), "new \"a\"");
}

TEST_F(TranslatorTest, EntriesByLetter) {
  AddLanguage("de", "msgid \"apple\"\nmsgstr \"Apfel\"\n\nmsgid \"Axe\"\nmsgstr \"\"\n\nmsgid \"Bee\"\nmsgstr \"\"\n\n");
  Load();
  TLanguage* de = translator.GetLanguage(0);
  std::vector<std::string> list;
  de->GetEntriesByLetter(list, 'a');
  // A small letter finds both spellings. The list alternates msgid and msgstr, so two entries make
  // four strings.
  EXPECT_EQ(list, (std::vector<std::string>{"apple", "Apfel", "Axe", ""}));
  // Needed because GetEntriesByLetter adds to the list it is given.
  list.clear();
  de->GetEntriesByLetter(list, ' ');
  EXPECT_EQ(list, (std::vector<std::string>{"Axe", "", "Bee", ""}));
}

TEST_F(TranslatorTest, LanguageNamesAndRepeatedLoad) {
  AddLanguage("de", "");
  AddLanguage("fr", "");
  AddLanguage("it", "");
  // Neither may become a language: one name begins with a dot and the other is a plain file. The
  // count of 3 below depends on it.
  fs::create_directories(tmp / ".hidden");
  WriteFile(tmp / "README", "not a language");
  Load();
  EXPECT_EQ(translator.GetLanguageCount(), 3);
  EXPECT_EQ(translator.FindLanguage("de")->EnglishName(), "");  // no name file yet
  EXPECT_EQ(translator.FindLanguage(".hidden"), nullptr);

  WriteFile(tmp / "list",
            "<languages><de><en>German</en><de>Deutsch</de></de><fr><fr>Fran\xC3\xA7" "ais</fr></fr></languages>");
  // Leaves a mark in the table and the file, to show after the second load that the entry is still
  // there.
  translator.FindLanguage("de")->AppendEntry("Kept", "");
  Load();  // as at a server restart
  EXPECT_EQ(translator.GetLanguageCount(), 3);
  TLanguage* de = translator.FindLanguage("de");
  std::string translation;
  EXPECT_EQ(de->Lookup("Kept", translation), tsFoundButEmpty);
  EXPECT_EQ(de->EnglishName(), "German");
  EXPECT_EQ(de->NativeName(), "Deutsch");
  EXPECT_EQ(translator.FindLanguage("fr")->EnglishName(), "fr");  // no "en" child: the code
  EXPECT_EQ(translator.FindLanguage("fr")->NativeName(), "Fran\xC3\xA7" "ais");
  // The list has no node for "it", so its name stays empty instead of falling back to the code as
  // for "fr".
  EXPECT_EQ(translator.FindLanguage("it")->EnglishName(), "");

  // The elements are never closed, so parsing fails and the error must come out of LoadLanguages.
  WriteFile(tmp / "list", "<languages><de>");
  EXPECT_THROW(translator.LoadLanguages(), ETranslateException);
}

// A restart with another data directory: the languages loaded before read and write
// the catalogues below the new root, also after the old root is gone, and the
// objects pages hold stay valid.
TEST_F(TranslatorTest, RepeatedLoadFromAnotherRootUsesItsCatalogues) {
  AddLanguage("de", "msgid \"Yes\"\nmsgstr \"Ja (alt)\"\n\n");
  Load();
  TLanguage* de = translator.FindLanguage("de");
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(translator.Translate("Yes", "de"), "Ja (alt)");

  TTempDir other;
  fs::create_directories(other / "de");
  fs::create_directories(other / "fr");  // no catalogue yet: made there
  WriteFile(other / "de/de.po", "msgid \"Yes\"\nmsgstr \"Ja\"\n\n");
  // With the old folder gone, a write still aimed at the old path would fail instead of going
  // unnoticed.
  fs::remove_all(tmp / "de");
  translator.SetDirectory(other.Path());
  ASSERT_TRUE(translator.LoadLanguages());

  // Compares addresses: the language must be reopened in place, since callers may hold the
  // pointer.
  EXPECT_EQ(translator.FindLanguage("de"), de);
  EXPECT_EQ(de->FileName(), other / "de/de.po");
  EXPECT_EQ(translator.Translate("Yes", "de"), "Ja");
  EXPECT_EQ(translator.Translate("No", "de"), "No");  // appended below the new root
  EXPECT_NE(ReadFile(other / "de/de.po").find("msgid \"No\""), std::string::npos);
  // SetTranslation reads and rewrites the file, so it succeeds here because the stored file name
  // was replaced along with the table.
  EXPECT_NO_THROW(de->SetTranslation("Yes", "Jawohl"));
  EXPECT_EQ(translator.Translate("Yes", "de"), "Jawohl");
  // The old folder must not come back through any of the writes above.
  EXPECT_FALSE(fs::exists(tmp / "de"));
  EXPECT_TRUE(fs::exists(other / "fr/fr.po"));
}

// Works on the process-wide object, whose directory and languages stay set after the test ends. A
// later test in the same process would find "de" already loaded there.
TEST_F(TranslatorTest, ProcessTranslator) {
  AddLanguage("de", "msgid \"Yes\"\nmsgstr \"Ja\"\n\n");
  Translator().SetDirectory(tmp.Path());
  Translator().LoadLanguages();
  // The path was given without a final slash, and SetDirectory adds it.
  EXPECT_EQ(Translator().Directory(), tmp.Path() + "/");
  EXPECT_EQ(TranslateText("Yes", "de"), "Ja");
}

TEST(Translate, HexAndEscapes) {
  EXPECT_EQ(StringToHex("abc"), "616263");
  // Bytes from 0x80 up must give two digits as well, and the letters come out in upper case.
  EXPECT_EQ(StringToHex("\xff\x01"), "FF01");
  EXPECT_EQ(HexToString("616263"), "abc");
  EXPECT_EQ(HexToString("6162637"), "abc");  // an unpaired digit is ignored
  // Decoding accepts both cases; 0A is the line feed.
  EXPECT_EQ(HexToString("ff0A"), "\xff\n");
  EXPECT_EQ(HexToString("61zz62"), "a");  // decoding stops at a pair that is not hexadecimal

  struct {
    const char* plain;
    const char* escaped;
  } cases[] = {
      {"plain", "plain"},  {"a\"b", "a\\\"b"}, {"back\\slash", "back\\\\slash"}, {"l1\nl2\r\t", "l1\\nl2\\r\\t"},
      {"\x01", "\\001"},   {"\xC3\xA4", "\xC3\xA4"},
  };
  // Every pair is checked both ways, so escaping and unescaping have to be exact inverses for
  // these texts.
  for (auto& c : cases) {
    EXPECT_EQ(EscapePoString(c.plain), c.escaped) << c.plain;
    EXPECT_EQ(UnescapePoString(c.escaped), c.plain) << c.escaped;
  }
  // \x41 is 4 * 16 + 1 and \101 is 64 + 1, both 65 and so the letter A. The unknown \q and the
  // lone backslash at the end are kept as written.
  EXPECT_EQ(UnescapePoString("\\x41\\101\\q\\"), "AA\\q\\");

  // The name arrays count from 0, so December is at index 11.
  EXPECT_EQ(DefaultFormatSettings.LongMonthNames[11], "December");
  EXPECT_EQ(DefaultFormatSettings.ShortDayNames[0], "Sun");
}
