/*
 * Counts the edits between two byte strings and turns the count into a share from 0 to 1.
 * GetStringSimilarity chooses whole texts or windows, StringSimilarity folds case and scales, and
 * LevenshteinDistance does the counting.
 */
#include "base/StringSimilarity.h"

#include <algorithm>
#include <vector>

#include "base/StrUtils.h"

namespace vexo {

int LevenshteinDistance(std::string_view s1, std::string_view s2) {
  std::string_view lng = s1, shrt = s2;
  if (s2.size() > s1.size()) std::swap(lng, shrt);
  while (!shrt.empty() && lng.front() == shrt.front()) {
    lng.remove_prefix(1);
    shrt.remove_prefix(1);
  }
  while (!shrt.empty() && lng.back() == shrt.back()) {
    lng.remove_suffix(1);
    shrt.remove_suffix(1);
  }
  const size_t m = lng.size(), n = shrt.size();
  if (n == 0) return static_cast<int>(m);

  // One row of the matrix; Long and Short are indexed from 1 as in the recurrence.
  std::vector<int> row(n + 1);
  // Row 0: j insertions make j bytes out of nothing. row[0] is not updated later; left carries
  // column 0 instead.
  for (size_t j = 0; j <= n; ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= m; ++i) {
    int left = static_cast<int>(i);
    int diag = static_cast<int>(i - 1);
    for (size_t j = 1; j <= n; ++j) {
      int cur;
      if (lng[i - 1] == shrt[j - 1]) {
        cur = diag;
      } else if (i > 1 && j > 1 && lng[i - 1] == shrt[j - 2] && lng[i - 2] == shrt[j - 1]) {
        cur = diag;  // adjacent swap: the first byte of it was already charged
      } else {
        cur = 1 + std::min({left, diag, row[j]});
      }
      // Keep the previous row's value before it is overwritten: it is the diagonal for j + 1.
      diag = row[j];
      row[j] = cur;
      left = cur;
    }
  }
  return row[n];
}

double StringSimilarity(std::string_view s1, std::string_view s2, bool ignoreCase) {
  const size_t longest = std::max(s1.size(), s2.size());
  if (longest == 0) return 1.0;
  int distance;
  if (ignoreCase)
    distance = LevenshteinDistance(LowerCase(s1), LowerCase(s2));
  else
    distance = LevenshteinDistance(s1, s2);
  return 1.0 - static_cast<double>(distance) / static_cast<double>(longest);
}

double GetStringSimilarity(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() <= 2) return StringSimilarity(a, b, true);
  double best = 0;
  // At least one window fits, since b is 3 or more bytes longer here. The two extra bytes keep
  // even a full hit below 1: 5 bytes found in a window of 7 give 5/7.
  const size_t window = a.size() + 2;
  // Windows start at byte 0, 2, 4, ... and must end within b.
  for (size_t p = 0; p + window <= b.size(); p += 2) {
    double s = StringSimilarity(a, b.substr(p, window), true);
    if (s > best) best = s;
  }
  return best;
}

}  // namespace vexo
