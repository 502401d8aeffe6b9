/*
 * Turns interface texts into a chosen language using tables read from catalogue files, and writes
 * texts and translations back to those files. A call on TTranslator picks the language under the
 * list lock, lets that lock go and then works on the TLanguage, which guards its table and file
 * name with a lock of its own. Parsing undoes the escaping that writing applies, so a text
 * appended to a file comes back as the same key on the next load. Changes go to the file before
 * the table, so a failed write throws and leaves the table as it was. SetDirectory has to come
 * before LoadLanguages, and until a language is loaded its lookups take the unknown-language path.
 */
#include "base/Translate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <pugixml.hpp>

#include "base/Crypto.h"
#include "base/DateTime.h"
#include "base/FileUtils.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Used when a catalogue is created, and by a rewrite when the mode of the old file cannot be read.
constexpr mode_t kCatalogueMode = 0644;

// The quoted value of a catalogue line: after the first double quote, without
// the line's last character (the closing quote).
std::string LineValue(std::string_view line) {
  // Trimming first makes the closing quote the last character. For msgid "Bee" the quote is at 6
  // and the size is 11, so 11 - 6 - 2 = 3 characters are taken from position 7.
  std::string t = Trim(line);
  auto q = t.find('"');
  // A line with no quote, or with a single quote as its last character, has no value to cut out;
  // without this test the length below would wrap around.
  if (q == std::string::npos || t.size() < q + 2) return "";
  return t.substr(q + 1, t.size() - q - 2);
}

// Reads a catalogue and calls store(msgid, msgstr) for each entry with a
// non-empty msgid, unescaped, in file order. A blank line ends an entry, and so
// does the end of the file. Comments, context lines and indented lines are skipped;
// a plural entry counts under its plural text with its last translation.
template <class F>
void ParseCatalogue(const std::string& content, F store) {
  std::string msgid, msgstr;
  bool inMsgid = false;  // which part the continuation lines go to
  auto finish = [&] {
    // Also makes repeated blank lines harmless. The header's msgstr is not cleared here, but the
    // next msgstr line assigns and so replaces it.
    if (msgid.empty()) return;  // the header entry
    store(UnescapePoString(msgid), UnescapePoString(msgstr));
    msgid.clear();
    msgstr.clear();
  };
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + pos, end - pos);
    // For a last line without a line feed this goes one past the end, which the loop condition
    // accepts.
    pos = end + 1;
    // Dropping the carriage return first lets a blank line of a CRLF file count as empty and end
    // its entry.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      finish();
    } else if (line.substr(0, 5) == "msgid") {
      msgid = LineValue(line);
      inMsgid = true;
    } else if (line.substr(0, 6) == "msgstr") {
      msgstr = LineValue(line);
      inMsgid = false;
    } else if (line[0] == '"') {
      (inMsgid ? msgid : msgstr) += LineValue(line);
    }
  }
  finish();  // a last entry without a blank line after it
}

// The closing blank line is what lets the next entry be appended directly behind this one.
std::string EntryText(const std::string& text, const std::string& translation) {
  return "msgid \"" + EscapePoString(text) + "\"\nmsgstr \"" + EscapePoString(translation) + "\"\n\n";
}

// Builds the header as an entry with an empty msgid, which ParseCatalogue passes over, so it never
// becomes a key. The null slots of the array are filled in the loop: index 1 with the date, the
// other one with the language.
std::string NewCatalogue(const std::string& language) {
  std::string header;
  const char* fields[] = {"Project-Id-Version: vexoserver",
                          nullptr,  // revision date
                          "Last-Translator: ",
                          "Language-Team: ",
                          nullptr,  // language
                          "MIME-Version: 1.0",
                          "Content-Type: text/plain; charset=UTF-8",
                          "Content-Transfer-Encoding: 8bit"};
  for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) {
    std::string field = fields[i] ? fields[i]
                        : i == 1  ? "PO-Revision-Date: " + FormatDateTime("yyyy-mm-dd hh:nn", NowUTC()) + "+0000"
                                  : "Language: " + language;
    // The line feed is added before escaping, so it ends up as a written \n inside the quotes,
    // with a real line feed after them.
    header += "\"" + EscapePoString(field + "\n") + "\"\n";
  }
  return "msgid \"\"\nmsgstr \"\"\n" + header + "\n";
}

// Gives 0 to 15, or -1 for any other character; both decoders use the negative value as their
// signal to stop.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapePoString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
        // and be taken for control characters. Three octal digits are written because the decoder
        // reads at most three, so byte 1 followed by the digit 7 becomes \0017 and decodes to the
        // same two characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += Format("\\%03o", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out;
}

std::string UnescapePoString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '\\': case '"': case '\'': case '?': out += c; break;
      case 'x': {
        // Takes at most two digits: \x41 gives 4 * 16 + 1 = 65, the letter A. With no digit after
        // it, the \x itself is kept.
        int value = 0, digits = 0;
        while (digits < 2 && i + 1 < s.size() && HexDigit(s[i + 1]) >= 0) value = value * 16 + HexDigit(s[++i]), ++digits;
        if (digits == 0)
          out += "\\x";
        else
          out += static_cast<char>(value);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0';
          // Counting starts at 1 because c already holds the first digit. \101 runs through 1, 8
          // and 65, which is again the letter A.
          for (int digits = 1; digits < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++digits)
            value = value * 8 + (s[++i] - '0');
          out += static_cast<char>(value);
        } else {
          out += '\\';
          out += c;
        }
    }
  }
  return out;
}

std::string StringToHex(std::string_view s) { return HexEncode(s, true); }

std::string HexToString(std::string_view s) {
  std::string out;
  // Comparing i + 1 with the size skips an unpaired last digit and is correct for an empty input,
  // where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// --- TLanguage -------------------------------------------------------------

namespace {

// The table of the catalogue at fileName, which is created with a header entry first
// when missing.
std::unordered_map<std::string, std::string> ReadOrCreateCatalogue(const std::string& name,
                                                                   const std::string& fileName) {
  // Creation and reading are separate steps: the file is read back from disk even when it was made
  // here, so both cases fill the table through the same parser.
  if (!FileExists(fileName)) {
    TDurableFile file(fileName, kCatalogueMode);
    std::string text = NewCatalogue(name);
    // Another process may have made it meanwhile: then that one is read.
    if (!file.Write(text.data(), text.size()) || (!file.Commit(false) && errno != EEXIST))
      throw ETranslateException("Unable to create catalogue " + fileName + ": " + std::strerror(errno));
  }
  std::unordered_map<std::string, std::string> entries;
  ParseCatalogue(LoadFileToString(fileName), [&](std::string id, std::string str) {
    entries.emplace(std::move(id), std::move(str));  // the first entry of a msgid wins
  });
  return entries;
}

}  // namespace

// The catalogue is read in the initializer list, so when that throws no half-built language
// exists.
TLanguage::TLanguage(const std::string& name, const std::string& fileName)
    : name_(name), fileName_(fileName), entries_(ReadOrCreateCatalogue(name, fileName)) {}

std::string TLanguage::FileName() const {
  std::shared_lock guard(lock_);
  return fileName_;
}

void TLanguage::Reopen(const std::string& fileName) {
  // Read before the lock is taken, so lookups go on in the old table meanwhile and a throw leaves
  // both members untouched. The name is const and needs no lock.
  auto entries = ReadOrCreateCatalogue(name_, fileName);
  std::unique_lock guard(lock_);
  fileName_ = fileName;
  entries_ = std::move(entries);
}

// The name accessors return copies, since a reference would outlive the lock and could be read
// while a setter changes the string.
std::string TLanguage::EnglishName() const {
  std::shared_lock guard(lock_);
  return englishName_;
}

std::string TLanguage::NativeName() const {
  std::shared_lock guard(lock_);
  return nativeName_;
}

void TLanguage::SetEnglishName(const std::string& value) {
  std::unique_lock guard(lock_);
  englishName_ = value;
}

void TLanguage::SetNativeName(const std::string& value) {
  std::unique_lock guard(lock_);
  nativeName_ = value;
}

TTranslationStatus TLanguage::Lookup(const std::string& text, std::string& translation) const {
  std::shared_lock guard(lock_);
  auto it = entries_.find(text);
  if (it == entries_.end()) {
    // Cleared so that a string the caller reuses does not keep its earlier content.
    translation.clear();
    return tsNotFound;
  }
  translation = it->second;
  return translation.empty() ? tsFoundButEmpty : tsOK;
}

void TLanguage::AppendEntry(const std::string& text, const std::string& translation) {
  // The caller's Lookup gave up its shared lock before this one is taken, so the text may have
  // arrived in between; AppendLocked checks for that.
  std::unique_lock guard(lock_);
  AppendLocked(text, translation);
}

// The caller must hold lock_ exclusively. It is split from AppendEntry because SetTranslation gets
// here with the lock already taken.
void TLanguage::AppendLocked(const std::string& text, const std::string& translation) {
  if (entries_.count(text)) return;  // another thread appended it meanwhile
  // Reading is needed as well as appending, because the end of the file is inspected first.
  int fd = ::open(fileName_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kCatalogueMode);
  if (fd < 0) throw ETranslateException("Unable to open catalogue " + fileName_ + ": " + std::strerror(errno));
  // A catalogue whose last entry lacks its blank line would merge with the new one.
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char tail[3] = {0, 0, 0};
    // Three bytes are enough for the longest ending looked for, a line feed followed by a CRLF. A
    // shorter file is read from its start.
    off_t from = st.st_size >= 3 ? st.st_size - 3 : 0;
    ssize_t n = ::pread(fd, tail, static_cast<size_t>(st.st_size - from), from);
    std::string t(tail, n > 0 ? static_cast<size_t>(n) : 0);
    bool blankEnd = EndsWith(t, "\n\n") || EndsWith(t, "\n\r\n");
    // After a finished line one line feed makes the blank line; after an unfinished one two are
    // needed. A failed read leaves t empty and also adds two, which the parser passes over as
    // blank lines.
    if (!blankEnd) data = EndsWith(t, "\n") ? "\n" : "\n\n";
  }
  data += EntryText(text, translation);
  bool ok = true;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0 && ok) {
    // write may take part of the data, so the loop moves on by what was accepted. An interrupted
    // call is repeated, and a result of 0 counts as failure.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) p += n, left -= static_cast<size_t>(n);
  }
  // Saved before close can change errno. A close error is reported when the writing itself
  // succeeded, so the first failure is the one named.
  int e = errno;
  if (::close(fd) != 0 && ok) ok = false, e = errno;
  if (!ok) throw ETranslateException("Unable to write catalogue " + fileName_ + ": " + std::strerror(e));
  // Reached after the file has the entry. If writing threw, the text stays unknown and the next
  // request for it tries again.
  entries_.emplace(text, translation);
}

void TLanguage::SetTranslation(const std::string& text, const std::string& translation) {
  std::unique_lock guard(lock_);
  auto it = entries_.find(text);
  if (it == entries_.end()) {
    AppendLocked(text, translation);
    return;
  }
  if (it->second == translation) return;

  // The file is edited line by line rather than written from the table, which holds neither
  // comments nor the header nor second copies of a msgid.
  std::string content = LoadFileToString(fileName_);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < content.size();) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(pos, end - pos));
    pos = end + 1;
  }
  // Escaped as EntryText writes it. Lines are split at the line feed alone, so those of a CRLF
  // file still end in a carriage return, hence the second comparison.
  const std::string idLine = "msgid \"" + EscapePoString(text) + "\"";
  size_t at = 0;
  while (at < lines.size() && lines[at] != idLine && lines[at] != idLine + "\r") ++at;
  if (at == lines.size()) throw ETranslateException("Translate: expected string not found: " + text);
  // The old translation may span continuation lines: they all give way to the new one.
  size_t next = at + 1;
  if (next < lines.size() && StartsWith(lines[next], "msgstr")) {
    ++next;
    while (next < lines.size() && StartsWith(lines[next], "\"")) ++next;
  }
  lines.erase(lines.begin() + static_cast<long>(at + 1), lines.begin() + static_cast<long>(next));
  lines.insert(lines.begin() + static_cast<long>(at + 1), "msgstr \"" + EscapePoString(translation) + "\"");

  std::string out;
  for (auto& line : lines) out += line + "\n";
  struct stat st {};
  // The rewritten file gets the permission bits of the present one; the mask removes the file type
  // from st_mode.
  TDurableFile file(fileName_, ::stat(fileName_.c_str(), &st) == 0 ? (st.st_mode & 07777) : kCatalogueMode);
  if (!file.Write(out.data(), out.size()) || !file.Commit(true))
    throw ETranslateException("Unable to write catalogue " + fileName_ + ": " + std::strerror(errno));
  // The iterator is still valid, as the lock has been held since find and nothing was inserted.
  it->second = translation;
}

// Adds to list without clearing it. FileName() returns a copy under the lock, and the file is then
// read with no lock held.
void TLanguage::GetEntriesByLetter(std::vector<std::string>& list, char letter) const {
  char wanted = UpperCase(std::string(1, letter))[0];
  ParseCatalogue(LoadFileToString(FileName()), [&](const std::string& id, const std::string& str) {
    // The parser passes on no empty msgid as written, so there is a first character to compare.
    bool take = wanted == ' ' ? str.empty() : UpperCase(id.substr(0, 1))[0] == wanted;
    if (!take) return;
    list.push_back(id);
    list.push_back(str);
  });
}

// --- TTranslator -----------------------------------------------------------

void TTranslator::SetDirectory(const std::string& dir) {
  std::unique_lock guard(lock_);
  if (dir == directory_) return;
  directory_ = dir;
  // The other methods join names directly onto the directory, so they depend on this separator. An
  // empty directory stays empty.
  if (!directory_.empty() && directory_.back() != '/' && directory_.back() != '\\') directory_ += '/';
}

std::string TTranslator::Directory() const {
  std::shared_lock guard(lock_);
  return directory_;
}

bool TTranslator::LoadLanguages() {
  std::string dir = Directory();
  // A root that cannot be opened is no error: no language is added and the call still returns
  // true.
  if (DIR* d = ::opendir(dir.c_str())) {
    // Names are gathered and the directory closed before any catalogue is touched, because reading
    // one can throw and would then skip closedir.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.empty() || name[0] == '.' || !DirectoryExists(dir + name)) continue;
      names.push_back(name);
    }
    ::closedir(d);
    for (auto& name : names) {
      const std::string fileName = dir + name + "/" + name + ".po";
      if (TLanguage* loaded = FindLanguage(name)) {  // loaded before: kept, below this root
        if (loaded->FileName() != fileName) loaded->Reopen(fileName);
        continue;
      }
      auto language = std::make_unique<TLanguage>(name, fileName);
      // Taken after the catalogue has been read, and released at the end of each round, so
      // translations on other threads do not wait for file access.
      std::unique_lock guard(lock_);
      languages_.push_back(std::move(language));
    }
  }
  LoadLanguageNames();
  return true;
}

void TTranslator::LoadLanguageNames() {
  std::string fileName = Directory() + "list";
  if (!FileExists(fileName)) return;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_file(fileName.c_str());
  if (!parsed) throw ETranslateException("Language list " + fileName + ": " + parsed.description());
  pugi::xml_node root = doc.document_element();
  // Going by index without holding the lock works because the list never shrinks.
  for (int i = 0; i < GetLanguageCount(); ++i) {
    TLanguage* language = GetLanguage(i);
    const std::string& code = language->Name();
    // The code is looked up twice, as a child of the root and again inside that node for the
    // native name, as in <de><en>German</en><de>Deutsch</de></de>. A language without a node keeps
    // the names it has.
    pugi::xml_node node = root.child(code.c_str());
    if (!node) continue;
    pugi::xml_node en = node.child("en"), native = node.child(code.c_str());
    language->SetEnglishName(en ? en.text().get() : code);
    language->SetNativeName(native ? native.text().get() : code);
  }
}

int TTranslator::GetLanguageCount() const {
  std::shared_lock guard(lock_);
  return static_cast<int>(languages_.size());
}

TLanguage* TTranslator::GetLanguage(int index) const {
  std::shared_lock guard(lock_);
  if (index < 0 || static_cast<size_t>(index) >= languages_.size())
    throw ETranslateException(Format("List index (%d) out of bounds", index));
  // The pointer outlives the lock: the vector holds unique_ptrs, so growing it moves the pointers
  // and not the languages.
  return languages_[static_cast<size_t>(index)].get();
}

TLanguage* TTranslator::FindLanguage(const std::string& code) const {
  std::shared_lock guard(lock_);
  for (auto& language : languages_)
    if (SameText(language->Name(), code)) return language.get();
  return nullptr;
}

void TTranslator::SetTranslation(const std::string& text, const std::string& translation,
                                 const std::string& language) {
  if (text.empty()) return;
  // An unknown language is passed over silently, unlike in Translate, which returns a message.
  if (TLanguage* lang = FindLanguage(language)) lang->SetTranslation(text, translation);
}

std::string TTranslator::Translate(const std::string& text, const std::string& language) {
  if (text.empty()) return "";
  TLanguage* lang = FindLanguage(language);
  if (!lang) return "Language " + language + " doesn't exits!";
  return TranslateIn(*lang, text);
}

std::string TTranslator::TranslateOrKeep(const std::string& text, const std::string& language) {
  if (text.empty()) return "";
  TLanguage* lang = FindLanguage(language);
  return lang ? TranslateIn(*lang, text) : text;
}

std::string TTranslator::TranslateIn(TLanguage& lang, const std::string& text) {
  std::string translation;
  switch (lang.Lookup(text, translation)) {
    case tsOK:
      return translation;
    case tsFoundButEmpty:
      return text;
    case tsNotFound:
      // From now on the same text is found with an empty translation, so later requests return it
      // without writing to the file. An exception from the append reaches the caller.
      lang.AppendEntry(text, "");
      return text;
  }
  return text;
}

TTranslator& Translator() {
  // Built on the first call; the language makes this initialization happen once even when several
  // threads arrive together.
  static TTranslator translator;
  return translator;
}

std::string TranslateText(const std::string& text, const std::string& language) {
  return Translator().Translate(text, language);
}

std::string TranslateOrKeep(const std::string& text, const std::string& language) {
  return Translator().TranslateOrKeep(text, language);
}

}  // namespace vexo
