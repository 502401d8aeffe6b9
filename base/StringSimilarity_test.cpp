#include "base/StringSimilarity.h"

#include <gtest/gtest.h>

using namespace vexo;

TEST(StringSimilarity, LevenshteinTable) {
  struct {
    const char* a;
    const char* b;
    int distance;
  } cases[] = {
      {"ab", "ba", 1},    {"flaw", "lawn", 2},  {"", "abc", 3},      {"aba", "bab", 1},
      {"ca", "abc", 3},   {"MEIER", "Meyer", 4}, {"", "", 0},         {"same", "same", 0},
      {"abc", "abcde", 2}, {"xabc", "abc", 1},  {"kitten", "sitting", 3}, {"abcdef", "badcfe", 3},
  };
  for (auto& c : cases) {
    EXPECT_EQ(LevenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(LevenshteinDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(StringSimilarity, SimilarityTable) {
  struct {
    const char* a;
    const char* b;
    bool ignoreCase;
    double similarity;
  } cases[] = {
      {"", "", false, 1.0},         {"", "abc", false, 0.0},     {"MEIER", "Meyer", false, 0.2},
      {"MEIER", "Meyer", true, 0.8}, {"ab", "ba", true, 0.5},    {"ABC", "abc", true, 1.0},
      // Letters outside A..Z are not folded: "Ä" and "ä" differ in their second UTF-8 byte.
      {"\xC3\x84", "\xC3\xA4", true, 0.5},
  };
  for (auto& c : cases)
    EXPECT_DOUBLE_EQ(StringSimilarity(c.a, c.b, c.ignoreCase), c.similarity) << c.a << " / " << c.b;
}

TEST(StringSimilarity, GetStringSimilarityWindows) {
  struct {
    const char* a;
    const char* b;
    double similarity;
  } cases[] = {
      {"", "", 1.0},
      {"abc", "", 0.0},                   // "" is compared with the window "ab"
      {"Smith", "Smyth", 0.8},            // whole texts
      {"Smith", "John Smith Jr", 5.0 / 7},  // best window " Smith "
      {"John Smith Jr", "smith", 5.0 / 7},  // either order, case ignored
      {"abc", "xxabcxx", 0.6},            // windows "xxabc" and "abcxx" only
      {"abc", "abcd", 0.75},              // lengths differ by at most 2: whole text
      {"abc", "zzzzzzzz", 0.0},
  };
  for (auto& c : cases) EXPECT_DOUBLE_EQ(GetStringSimilarity(c.a, c.b), c.similarity) << c.a << " / " << c.b;
}
