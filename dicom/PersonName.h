#pragma once
// Person names: component groups (alphabetic, ideographic, phonetic) separated by
// "=", each with up to five components separated by "^": family, given, middle,
// prefix, suffix.
#include <string>

namespace vexo {

struct TPersonNameParts {
  std::string Family, Given, Middle, Prefix, Suffix;
};

// Components after the fifth are dropped.
TPersonNameParts SplitPersonName(const std::string& group);
// Trailing empty components are not written; inner empty ones are.
std::string JoinPersonName(const std::string& family, const std::string& given, const std::string& middle,
                           const std::string& prefix, const std::string& suffix);

// Display text of a person name. A template holds placeholders {1}..{5} (family,
// given, middle, prefix, suffix), each with the literal text before it; a literal
// goes with its placeholder and is left out with an empty component. Text after the
// last placeholder is kept as a trailing literal. Without a template the name reads
// "prefix given middle family suffix". Groups are joined by " - ".
std::string FormatPersonName(const std::string& value, const std::string& nameTemplate = "");

}  // namespace vexo
