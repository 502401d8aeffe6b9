/*
 * Formats, folds, trims, splits and parses byte strings. Case folding and trimming compare byte
 * values and leave the bytes of multi-byte UTF-8 characters alone. The parsers return nullopt for
 * text they reject, and StrToIntDef turns that into the caller's default. Nothing is kept between
 * calls.
 */
#include "base/StrUtils.h"

#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vexo {

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf only measures and uses up ap, so the second needs its own copy. For "%d"
  // with 42, n is 2 and the second call gets 3 bytes, one for the closing NUL. An error (n below
  // 0) gives "".
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool SameText(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Without the cast, bytes from 0x80 up would be negative where char is signed, and trimming would
// eat UTF-8 letters.
static bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

std::string Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: the unsigned subtraction would wrap for a suffix longer than s,
  // and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string Utf8Prefix(std::string_view s, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Cuts only at the first byte of a character, so none is split. "aÄb" with maxChars 2 stops at
    // "b", byte 3, and keeps "aÄ".
    if (chars++ == maxChars) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    // May equal s.size() after a trailing separator; the next round then adds the last, empty
    // field. "a," gives "a" and "", and an empty text gives one empty field.
    start = p + 1;
  }
}

template <typename T>
static std::optional<T> ParseIntegral(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  if (s[0] == '+') i = 1;  // from_chars takes '-' but not '+'
  if (i == s.size()) return std::nullopt;
  T v{};
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // With the "+" skipped, from_chars would accept "+-5" as -5.
  if (i == 1 && s.size() > 1 && s[1] == '-') return std::nullopt;
  return v;
}

std::optional<int32_t> ParseInt32(std::string_view s) { return ParseIntegral<int32_t>(s); }
std::optional<int64_t> ParseInt64(std::string_view s) { return ParseIntegral<int64_t>(s); }

std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  if (s[0] == '+') i = 1;
  if (i == s.size()) return std::nullopt;
  double v{};
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), v, std::chars_format::general);
  // Trailing text such as "1.5x" fails the pointer test. from_chars also reads "inf" and "nan",
  // which isfinite turns away.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

int32_t StrToIntDef(std::string_view s, int32_t def) { return ParseInt32(s).value_or(def); }

}  // namespace vexo
