#pragma once
// Test helpers of the page building blocks: a translation catalogue for the
// test language "de", and HTML read with a real HTML parser (gumbo) into a
// canonical form: elements with their attributes sorted by name, text with runs
// of white space collapsed, white-space-only text left out. Two markups with the
// same structure give the same canonical text whatever their line breaks. The
// fields a page's forms would post, as a browser reads them from the markup.
#include <gumbo.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/Translate.h"
#include "testkit/TestKit.h"

namespace vexo::webtest {

// The language "de" with a few translated texts, loaded once into the process's
// translator. Texts it does not hold come back unchanged.
inline const std::string& TestLanguage() {
  static const std::string code = [] {
    static testkit::TTempDir dir;
    std::filesystem::create_directories(dir / "de");
    const char* entries[][2] = {
        {"Years", "Jahre"}, {"Months", "Monate"}, {"Weeks", "Wochen"}, {"Days", "Tage"},
        {"Yes", "Ja"}, {"No", "Nein"}, {"Edit", "Bearbeiten"}, {"Delete", "Entfernen"},
        {"Never", "Nie"}, {"Name", "Name (de)"}, {"Active", "Aktiv"},
        {"Unable to convert %s.", "Kann %s nicht umwandeln."},
        {"Input (%s) is too long. Maximum length of this field is %d", "Eingabe (%s) zu lang, höchstens %d"},
        {"Unable to handle field: %s.", "Feld %s nicht möglich."},
        {"Unable to handle value: %s.", "Wert %s nicht möglich."},
        {"Referenced Image Sequence", "Bildverweise"},
    };
    std::string po = "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    for (auto& e : entries) po += std::string("msgid \"") + e[0] + "\"\nmsgstr \"" + e[1] + "\"\n\n";
    testkit::WriteFile(dir / "de/de.po", po);
    Translator().SetDirectory(dir.Path());
    Translator().LoadLanguages();
    return std::string("de");
  }();
  return code;
}

namespace detail {

inline std::string TagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

inline std::string Collapse(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      blank = true;
    } else {
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out += c;
    }
  }
  return out;
}

inline void Walk(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA) {
    out += Collapse(node->v.text.text);
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& e = node->v.element;
  std::string name = TagName(e);
  std::vector<std::pair<std::string, std::string>> attrs;
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    auto* a = static_cast<GumboAttribute*>(e.attributes.data[i]);
    attrs.emplace_back(a->name, a->value);
  }
  std::sort(attrs.begin(), attrs.end());
  out += "<" + name;
  for (auto& [k, v] : attrs) out += " " + k + "=\"" + v + "\"";
  out += ">";
  for (unsigned i = 0; i < e.children.length; ++i) Walk(static_cast<GumboNode*>(e.children.data[i]), out);
  out += "</" + name + ">";
}

// Calls f on every element below the body.
template <class F>
void ForEachElement(const GumboNode* node, F&& f) {
  if (node->type != GUMBO_NODE_ELEMENT) return;
  f(node->v.element);
  for (unsigned i = 0; i < node->v.element.children.length; ++i)
    ForEachElement(static_cast<GumboNode*>(node->v.element.children.data[i]), f);
}

class TParsed {
 public:
  explicit TParsed(const std::string& html) : output_(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size())) {}
  ~TParsed() { gumbo_destroy_output(&kGumboDefaultOptions, output_); }
  TParsed(const TParsed&) = delete;
  TParsed& operator=(const TParsed&) = delete;
  const GumboNode* Body() const {
    const GumboElement& root = output_->root->v.element;
    for (unsigned i = 0; i < root.children.length; ++i) {
      auto* n = static_cast<GumboNode*>(root.children.data[i]);
      if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) return n;
    }
    return output_->root;
  }

 private:
  GumboOutput* output_;
};

}  // namespace detail

// The canonical form of an HTML fragment (the children of the body it parses into).
inline std::string Dom(const std::string& html) {
  detail::TParsed parsed(html);
  const GumboNode* body = parsed.Body();
  std::string out;
  for (unsigned i = 0; i < body->v.element.children.length; ++i)
    detail::Walk(static_cast<GumboNode*>(body->v.element.children.data[i]), out);
  return out;
}

// A value that turns into markup when it is written unescaped.
inline const char* const kHostile = "<img src=x onerror=alert(1)>'\"&";

// True when the markup holds no element or attribute that the hostile value would
// make: no onerror attribute and no image with the source "x".
inline bool Inert(const std::string& html) {
  detail::TParsed parsed(html);
  bool inert = true;
  detail::ForEachElement(parsed.Body(), [&](const GumboElement& e) {
    if (gumbo_get_attribute(&e.attributes, "onerror")) inert = false;
    const GumboAttribute* src = gumbo_get_attribute(&e.attributes, "src");
    if (e.tag == GUMBO_TAG_IMG && src && std::string(src->value) == "x") inert = false;
  });
  return inert;
}

// The name and value of every input, select and text area of the page's forms (a
// select's selected option, else its first), in page order; buttons are left out.
inline std::vector<std::pair<std::string, std::string>> FormFields(const std::string& html) {
  std::vector<std::pair<std::string, std::string>> fields;
  detail::TParsed parsed(html);
  auto attribute = [](const GumboElement& e, const char* name) -> std::string {
    const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
    return a ? a->value : "";
  };
  detail::ForEachElement(parsed.Body(), [&](const GumboElement& e) {
    if (e.tag == GUMBO_TAG_INPUT) {
      const std::string type = attribute(e, "type");
      if (type == "submit" || type == "button" || attribute(e, "name").empty()) return;
      fields.emplace_back(attribute(e, "name"), attribute(e, "value"));
    } else if (e.tag == GUMBO_TAG_SELECT) {
      std::string value, first;
      bool any = false;
      for (unsigned i = 0; i < e.children.length; ++i) {
        auto* node = static_cast<GumboNode*>(e.children.data[i]);
        if (node->type != GUMBO_NODE_ELEMENT || node->v.element.tag != GUMBO_TAG_OPTION) continue;
        const std::string v = attribute(node->v.element, "value");
        if (!any) first = v;
        any = true;
        if (gumbo_get_attribute(&node->v.element.attributes, "selected")) value = v;
      }
      fields.emplace_back(attribute(e, "name"), value.empty() ? first : value);
    } else if (e.tag == GUMBO_TAG_TEXTAREA && !attribute(e, "name").empty()) {
      std::string text;
      for (unsigned i = 0; i < e.children.length; ++i) {
        auto* node = static_cast<GumboNode*>(e.children.data[i]);
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) text += node->v.text.text;
      }
      fields.emplace_back(attribute(e, "name"), text);
    }
  });
  return fields;
}

// The value of the field name among fields; "<none>" when there is none.
inline std::string FormField(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name) {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return "<none>";
}

}  // namespace vexo::webtest
