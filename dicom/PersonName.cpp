/*
 * Takes DICOM person names apart at "^" and "=", builds them from components and lays them out for
 * display. FormatPersonName cuts the value into groups, and FormatGroup splits each into
 * components and arranges them by the template or in a default order.
 */
#include "dicom/PersonName.h"

#include "base/StrUtils.h"

namespace vexo {

namespace {

// Removes the head and its separator from rest. Without a separator it takes everything and leaves
// rest empty, so further calls return empty strings.
std::string TakeBefore(std::string& rest, char sep) {
  auto p = rest.find(sep);
  std::string head;
  if (p == std::string::npos) {
    head = rest;
    rest.clear();
  } else {
    head = rest.substr(0, p);
    rest.erase(0, p + 1);
  }
  return head;
}

const std::string& Component(const TPersonNameParts& p, int n) {
  // Static, so the returned reference stays valid.
  static const std::string kEmpty;
  switch (n) {
    case 1: return p.Family;
    case 2: return p.Given;
    case 3: return p.Middle;
    case 4: return p.Prefix;
    case 5: return p.Suffix;
    default: return kEmpty;
  }
}

std::string FormatGroup(const std::string& group, const std::string& tmpl) {
  TPersonNameParts parts = SplitPersonName(group);
  if (tmpl.empty()) {
    std::string piece;
    // Without a template "Doe^John^^Dr" becomes "Dr John Doe".
    for (const std::string* s : {&parts.Prefix, &parts.Given, &parts.Middle, &parts.Family, &parts.Suffix}) {
      if (s->empty()) continue;
      if (!piece.empty()) piece += ' ';
      piece += *s;
    }
    return piece;
  }
  std::string piece;
  bool wroteAny = false;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find('{', pos);
    size_t close = open == std::string::npos ? std::string::npos : tmpl.find('}', open);
    if (close == std::string::npos) {
      // Text after the last placeholder: a trailing literal, kept when a component was written.
      if (wroteAny) piece += tmpl.substr(pos);
      break;
    }
    std::string literal = tmpl.substr(pos, open - pos);
    // A placeholder that is no number becomes 0, which selects the empty component.
    int n = ParseInt32(Trim(tmpl.substr(open + 1, close - open - 1))).value_or(0);
    const std::string& comp = Component(parts, n);
    // The literal before a placeholder is dropped with an empty component: "{1}, {2}" gives just
    // "Doe" when no given name exists.
    if (!comp.empty()) {
      piece += literal;
      piece += comp;
      wroteAny = true;
    }
    pos = close + 1;
  }
  return Trim(piece);
}

}  // namespace

TPersonNameParts SplitPersonName(const std::string& group) {
  std::string rest = group;
  TPersonNameParts p;
  // The calls must follow the component order; text after a fifth "^" is ignored.
  p.Family = TakeBefore(rest, '^');
  p.Given = TakeBefore(rest, '^');
  p.Middle = TakeBefore(rest, '^');
  p.Prefix = TakeBefore(rest, '^');
  p.Suffix = TakeBefore(rest, '^');
  return p;
}

std::string JoinPersonName(const std::string& family, const std::string& given, const std::string& middle,
                           const std::string& prefix, const std::string& suffix) {
  std::string r = family;
  // A later component forces the carets before it, so that positions hold: Doe with prefix Dr
  // gives "Doe^^^Dr".
  if (!given.empty() || !middle.empty() || !prefix.empty() || !suffix.empty()) r += "^" + given;
  if (!middle.empty() || !prefix.empty() || !suffix.empty()) r += "^" + middle;
  if (!prefix.empty() || !suffix.empty()) r += "^" + prefix;
  if (!suffix.empty()) r += "^" + suffix;
  return r;
}

std::string FormatPersonName(const std::string& value, const std::string& nameTemplate) {
  std::string result;
  std::string rest = value;
  while (!rest.empty()) {
    std::string group = TakeBefore(rest, '=');
    result += FormatGroup(group, nameTemplate);
    // "=B" gives "B" without a leading dash.
    if (!rest.empty() && !result.empty()) result += " - ";
  }
  return result;
}

}  // namespace vexo
