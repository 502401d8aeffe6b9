#pragma once
// Translation of user-interface texts. The English text is the key; each
// language has a gettext catalogue <root>/<code>/<code>.po, read once into a
// table. A text a catalogue lacks is shown untranslated and appended to that
// catalogue with an empty translation, so the catalogue collects every text the
// interface has asked for; the translation editor fills them in.
//
// The root is the data directory's languages folder, and a restart may bring a
// new data directory: a language loaded before then reads and writes the
// catalogue below the new root (the object stays, pages may hold it).
//
// Thread safety: TranslateText runs on every thread. Each language's table sits
// behind its own reader-writer lock (lookups share it; appends and rewrites take
// it alone, write the file first and then the table), and a text missed by two
// threads at once is appended once. The language list only grows.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Exceptions.h"
#include "base/Sync.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(ETranslateException, EVexoException);

enum TTranslationStatus { tsOK = 0, tsFoundButEmpty = 1, tsNotFound = 2 };

class TLanguage {
 public:
  // Reads the catalogue; a missing one is created with a minimal header entry.
  // Throws ETranslateException or EFOpenError when it cannot be created or read.
  TLanguage(const std::string& name, const std::string& fileName);
  TLanguage(const TLanguage&) = delete;
  TLanguage& operator=(const TLanguage&) = delete;

  const std::string& Name() const { return name_; }  // the language code
  std::string FileName() const;
  std::string EnglishName() const;  // "" until the name file sets it
  std::string NativeName() const;
  void SetEnglishName(const std::string& value);
  void SetNativeName(const std::string& value);

  TTranslationStatus Lookup(const std::string& text, std::string& translation) const;
  // Appends the entry to the catalogue, then to the table; a text the table holds
  // already is left alone. Throws ETranslateException when the file cannot be written.
  void AppendEntry(const std::string& text, const std::string& translation);
  // Stores a translation: appends an unknown text, rewrites the catalogue entry of
  // a known one (the file first, then the table). Throws ETranslateException
  // "Translate: expected string not found: <text>" when the file lacks the entry.
  void SetTranslation(const std::string& text, const std::string& translation);
  // Takes the catalogue at fileName (made as the constructor makes it) in place of
  // the one read so far; the names stay. Throws as the constructor does, and then
  // keeps the old catalogue.
  void Reopen(const std::string& fileName);
  // Reads the catalogue file (not the table) into list as msgid, msgstr pairs:
  // with letter ' ' the untranslated entries, otherwise those whose text begins
  // with the letter (ASCII, case ignored), in file order.
  void GetEntriesByLetter(std::vector<std::string>& list, char letter) const;

 private:
  void AppendLocked(const std::string& text, const std::string& translation);

  const std::string name_;
  std::string fileName_;
  std::string englishName_, nativeName_;
  std::unordered_map<std::string, std::string> entries_;  // msgid -> msgstr, exact keys
  mutable TRWLock lock_;
};

class TTranslator {
 public:
  TTranslator() = default;
  TTranslator(const TTranslator&) = delete;
  TTranslator& operator=(const TTranslator&) = delete;

  // The catalogue root; kept with a trailing "/".
  void SetDirectory(const std::string& dir);
  std::string Directory() const;
  // Adds a language for every subfolder of the root not starting with "." (in
  // the order of the listing), then reads the name file "list". A repeated load
  // (at every server restart) adds only languages not loaded before and keeps the
  // loaded ones; one whose catalogue lies below another root (the directory was
  // changed) is reopened from the current root. Throws when a catalogue cannot be read or the name file is not XML.
  bool LoadLanguages();
  int GetLanguageCount() const;
  // The language at index (from 0); throws ETranslateException outside the list.
  TLanguage* GetLanguage(int index) const;
  // The first language whose code equals code ignoring case, or null. Languages
  // live as long as the translator.
  TLanguage* FindLanguage(const std::string& code) const;
  void SetTranslation(const std::string& text, const std::string& translation, const std::string& language);
  // The translation of text, or text when there is none yet; "" for an empty text;
  // "Language <code> doesn't exits!" for a language without a catalogue.
  std::string Translate(const std::string& text, const std::string& language);
  // As Translate, but text itself for a language without a catalogue (pages show
  // their English text then); the language is looked up once.
  std::string TranslateOrKeep(const std::string& text, const std::string& language);

 private:
  std::string TranslateIn(TLanguage& lang, const std::string& text);
  void LoadLanguageNames();

  std::string directory_;
  std::vector<std::unique_ptr<TLanguage>> languages_;
  mutable TRWLock lock_;  // directory_ and languages_
};

// The process's translator; its directory is set and its languages loaded by the
// server's start-up.
TTranslator& Translator();
std::string TranslateText(const std::string& text, const std::string& language);
// The text in the language, or the text itself when the language has no catalogue.
std::string TranslateOrKeep(const std::string& text, const std::string& language);

// Upper-case hexadecimal form of the bytes, for form field names made from texts.
std::string StringToHex(std::string_view s);
// The bytes of a hexadecimal text; a final odd digit is ignored and decoding stops
// at the first pair that is not two hexadecimal digits.
std::string HexToString(std::string_view s);

// Gettext string escaping (backslash, double quote, control characters) and its
// reverse (also octal and hexadecimal escapes; an unknown escape is kept).
std::string EscapePoString(std::string_view s);
std::string UnescapePoString(std::string_view s);

}  // namespace vexo
