#pragma once
// Small string helpers shared by every module: printf-style formatting,
// ASCII case handling, trimming and strict number parsing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string UpperCase(std::string_view s);  // ASCII only
std::string LowerCase(std::string_view s);  // ASCII only
bool SameText(std::string_view a, std::string_view b);  // ASCII case-insensitive equality
std::string Trim(std::string_view s);       // drops characters <= ' ' at both ends
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);  // keeps empty fields

// UTF-8 text measured as the database's UTF8 columns measure it: in characters.
// Utf8Length counts the bytes that do not continue a sequence; Utf8Prefix keeps the
// first maxChars characters, never a part of one.
size_t Utf8Length(std::string_view s);
std::string Utf8Prefix(std::string_view s, size_t maxChars);

// Strict decimal parses: optional sign, digits only, whole text, in range.
std::optional<int32_t> ParseInt32(std::string_view s);
std::optional<int64_t> ParseInt64(std::string_view s);
// A decimal number with '.' as separator and optional exponent; the whole text.
std::optional<double> ParseDouble(std::string_view s);

int32_t StrToIntDef(std::string_view s, int32_t def);

}  // namespace vexo
