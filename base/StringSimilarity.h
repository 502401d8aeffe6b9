#pragma once
// How alike two texts are, for fuzzy matching of names and free text (rule
// conditions, the similarity tool). Texts are byte strings: a character that
// takes several bytes in UTF-8 counts as several. All three routines are pure
// and safe to call from any thread.
#include <string_view>

namespace vexo {

// Edit distance: an insertion, deletion, substitution or swap of two adjacent
// bytes costs one. Letter case is significant. Symmetric; at most the length of
// the longer text. The swap rule looks only at neighbouring bytes, so some inputs
// come out below the textbook restricted distance ("aba"/"bab" gives 1).
int LevenshteinDistance(std::string_view s1, std::string_view s2);

// 1 - distance / longer length; 1 for two empty texts. With ignoreCase only the
// ASCII letters are folded.
double StringSimilarity(std::string_view s1, std::string_view s2, bool ignoreCase);

// The best similarity (case ignored) of the shorter text with the longer one, or,
// when the lengths differ by more than 2, with the windows of the longer text that
// are two bytes longer than the shorter text and start at every second byte.
// Callers compare 100 * the result with a whole percentage.
double GetStringSimilarity(std::string_view a, std::string_view b);

}  // namespace vexo
