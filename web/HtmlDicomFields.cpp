/*
 * Builds the HTML of form fields for person names, ages, attribute selections and rule conditions
 * as strings. Each GetHtml reads the members set on the field and shows the saved value as input
 * text or as the selected option; the age field also stores the number and unit it splits off in
 * its own members. The inputs of a field are posted under its Name plus a suffix, such as ".num"
 * and ".ran", so a suffix changed here must also change where the form data is read. Choice lists
 * are reached through pointers, which have to be set before rendering.
 */
#include "web/HtmlDicomFields.h"

#include <algorithm>

#include "base/StrUtils.h"
#include "web/HttpUtils.h"

namespace vexo {

using html::Attr;
using html::ValueAttr;

namespace {

// The label row of the rule and select fields, with the description block before it.
std::string RowStart(const TBasicHtmlFormField& f) {
  // Leaves the row's div open; the last closing div written by the caller belongs to it.
  return html::DescriptionRow(f.Name, f.Description) + "<div class=\"row\">\n" +
         html::RowLabel(f.Name, f.Title, f.Caption);
}

// Compares exactly, case included, unlike FindValue.
bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The value stored under name in "name=value" lines, names compared without regard to case.
bool FindValue(const std::vector<std::string>& lines, const std::string& name, std::string& value) {
  for (const auto& line : lines) {
    size_t eq = line.find('=');
    if (SameText(line.substr(0, eq), name)) {
      value = eq == std::string::npos ? "" : line.substr(eq + 1);
      return true;
    }
  }
  return false;
}

// Depth of a tag path: 00400100 is 1, 00400100_00080060 is 2 and an empty path is 0.
int PathLevel(const std::string& path) {
  int level = 0;
  for (const auto& part : Split(path, '_'))
    if (!part.empty()) ++level;
  // A trailing "_" stands for the coded value inside the sequence, so 00080082_ is level 2, like
  // the attributes of the sequence's item.
  if (!path.empty() && path.back() == '_') ++level;
  return level;
}

}  // namespace

// --- person name ------------------------------------------------------------------

void TCommonDCMPersonNameHtmlFormField::SetNameParts(const std::string& family, const std::string& given,
                                                     const std::string& middle, const std::string& prefix,
                                                     const std::string& suffix) {
  // The arguments come in the order of the placeholders {1} to {5}.
  FamilyCaption = family;
  GivenCaption = given;
  MiddleCaption = middle;
  PrefixCaption = prefix;
  SuffixCaption = suffix;
}

std::string TCommonDCMPersonNameHtmlFormField::GetComponentHtml(int, const std::string&, int, int) { return ""; }

std::string TDCMPersonNameHtmlFormField::GetHtml() {
  // Affects only the column widths; which inputs appear is decided by the placeholders in the loop
  // below.
  const int partCount = ShowAllParts ? static_cast<int>(std::count(NameFormat.begin(), NameFormat.end(), '{')) : 2;
  // A value such as "A=B" has two groups. GroupCount can raise the number, which adds empty groups
  // to fill in, but it cannot cut off groups the value has.
  const int groups = std::max<int>(static_cast<int>(std::count(Value.begin(), Value.end(), '=')) + 1, GroupCount);
  std::string rest = Value;
  std::string out;
  for (int g = 1; g <= groups; ++g) {
    size_t eq = rest.find('=');
    std::string group = rest.substr(0, eq);
    // Once the value is used up, rest stays empty and any further groups get empty inputs.
    rest = eq == std::string::npos ? "" : rest.substr(eq + 1);
    std::vector<std::string> components = Split(group, '^');
    // Makes components[n - 1] valid for n from 1 to 5: missing components become empty, and those
    // after the fifth are dropped.
    components.resize(5);
    out += "<div class=\"form-floating mb-3\">\n<div class=\"row g-2 personname\">\n";
    // Inputs come in the order of the placeholders, so "{2} {1}" puts the given name before the
    // family name.
    for (size_t pos = NameFormat.find('{'); pos != std::string::npos; pos = NameFormat.find('{', pos + 1)) {
      size_t close = NameFormat.find('}', pos);
      // A "{" that is never closed ends the scan; the placeholders before it still count.
      if (close == std::string::npos) break;
      auto n = ParseInt32(NameFormat.substr(pos + 1, close - pos - 1));
      // Placeholders other than {1}..{5} name no component.
      if (!n || *n < 1 || *n > 5 || (!ShowAllParts && *n > 2)) continue;
      out += GetComponentHtml(*n, components[static_cast<size_t>(*n - 1)], partCount, g);
    }
    out += "</div>\n";
    // Each group opens two divs. The last group leaves its outer one open so that caption and
    // description fall inside it, and the return closes it.
    if (g < groups) out += "</div>\n";
  }
  if (!Caption.empty()) out += "<p style=\"font-size: smaller\">" + Caption + "</p>\n";
  if (!Description.empty()) out += "<p style=\"font-size: smaller\">" + Description + "</p>\n";
  return out + "</div>\n";
}

// n must lie between 1 and 5, since it indexes both arrays without a check; GetHtml filters out
// other numbers.
std::string TDCMPersonNameHtmlFormField::GetComponentHtml(int n, const std::string& text, int partCount, int group) {
  static const char* const kKeys[] = {"fn", "gn", "mn", "pr", "su"};
  const std::string* captions[] = {&FamilyCaption, &GivenCaption, &MiddleCaption, &PrefixCaption, &SuffixCaption};
  const int parts = std::max(partCount, 1);
  const int columns = 12 / parts;
  // Shares out a row of 12 columns. Five parts get 2 each with 2 left over, so family and given
  // name take 3 each, and 3 + 3 + 2 + 2 + 2 fills the row.
  const int wide = columns + (12 % parts) / 2;
  const std::string key = kKeys[n - 1];
  // The posted name ends in the group number, as in Name.fn:1, which keeps the groups apart. The
  // id is put together differently and ties the label to its input.
  const std::string param = Name + "." + key + ":" + std::to_string(group);
  const std::string id = key + "." + Name + "." + std::to_string(group);
  return "<div" + Attr("id", key) + Attr("class", "form-floating col-" + std::to_string(n <= 2 ? wide : columns)) +
         ">\n<input" + Attr("type", "text") + Attr("class", "form-control") + Attr("name", param) + Attr("id", id) +
         Attr("placeholder", Placeholder) + ValueAttr("value", text) + ExtraAttributes() + ">\n<label" +
         Attr("for", id) + ">" + *captions[n - 1] + "</label>\n</div>\n";
}

// --- age ---------------------------------------------------------------------------

std::string TAgeHtmlFormField::GetHtml() {
  // A value replaces Number and perhaps UnitIndex; when it is empty, both keep what was set
  // before.
  if (!Value.empty()) {
    // A letter's position here is its index in Units, so both must keep the same order: "045M"
    // gives Number "045" and UnitIndex 1.
    const std::string units = "YMWD";
    size_t unit = units.find(Value.back());
    if (unit != std::string::npos) {
      Number = Value.substr(0, Value.size() - 1);
      UnitIndex = static_cast<int32_t>(unit);
    } else {
      // The last character is none of the four capitals (a lower-case letter does not count), so
      // the whole text becomes the number and UnitIndex stays.
      Number = Value;
    }
  }
  const std::string num = Name + ".num", ran = Name + ".ran";
  std::string out = "<div class=\"form-floating mb-3\">\n<div class=\"row g-2 personname\">\n";
  out += "<div class=\"form-floating col-8\">\n<input" + Attr("type", "text") + Attr("class", "form-control") +
         Attr("name", num) + Attr("id", num) + Attr("placeholder", Placeholder) + ValueAttr("value", Number) +
         ExtraAttributes() + ">\n<label" + Attr("for", num) + ">" + Caption + "</label>\n</div>\n";
  out += "<div class=\"form-floating col-4\">\n<select" + Attr("class", "form-select") + Attr("name", ran) +
         Attr("id", ran) + ">\n";
  for (size_t i = 0; i < Units.size(); ++i) {
    auto [letter, caption] = html::SplitItem(Units[i]);
    out += html::Option(letter, caption, static_cast<int32_t>(i) == UnitIndex);
  }
  out += "</select>\n</div>\n</div>\n";
  if (!Description.empty()) out += "<p style=\"font-size: smaller\">" + Description + "</p>\n";
  return out + "</div>\n";
}

// --- field selects --------------------------------------------------------------------

std::string TMulitFieldSelectHtmlFormField::GetSelectHtml(int index) {
  // index counts from 1. A select beyond the saved values compares with the empty string, so it
  // marks an option only if the list has one with an empty value.
  const std::string current =
      index - 1 < static_cast<int>(Values->size()) ? (*Values)[static_cast<size_t>(index - 1)] : "";
  const std::string name = Name + "." + std::to_string(index);
  std::string out = "<div class=\"row no-gutters\">\n<label" + Attr("for", name) +
                    Attr("class", "col-sm-2 col-form-label") + ">" + std::to_string(index) +
                    ":</label>\n<div class=\"col-sm-10\">\n<select" + Attr("class", "form-control") +
                    Attr("name", name) + ExtraAttributes() + ">\n";
  for (const auto& line : *FieldDefs) {
    auto [value, caption] = html::SplitItem(line);
    out += html::Option(value, caption, value == current);
  }
  return out + "</select>\n</div>\n</div>\n";
}

std::string TMulitFieldSelectHtmlFormField::GetHtml() {
  // Keeps a column count of zero or less out of the division below.
  const int columns = ColumnCount > 0 ? ColumnCount : 1;
  // Rounds up: 7 fields in 3 columns need (7 + 2) / 3 = 3 rows.
  const int rows = (FieldCount + columns - 1) / columns;
  std::string out = RowStart(*this) + "<div class=\"input col-sm-8\">\n<table class=\"multifield col-sm-12\">\n";
  for (int r = 0; r < rows; ++r) {
    out += "<tr>\n";
    for (int c = 0; c < columns; ++c) {
      // Numbers run along the rows, so with 3 columns the second row starts at 4. Cells past
      // FieldCount are written empty, which keeps all rows equally long.
      const int i = r * columns + c + 1;
      out += "<td nowrap=\"nowrap col-sm-12\">\n" + (i <= FieldCount ? GetSelectHtml(i) : "") + "</td>\n";
    }
    out += "</tr>\n";
  }
  return out + "</table>\n</div>\n</div>\n";
}

// --- display fields -------------------------------------------------------------------

std::string TDisplayFieldsCheckedHtmlFormField::GetHtml() {
  const auto& defs = *DisplayFieldDefs;
  std::string out = "<div class=\"displayfields\">\n" + html::DescriptionRow(Name, Description) +
                    "<div class=\"row\">\n<label" + Attr("for", Name + ".displayfields") + Attr("title", Title) +
                    Attr("class", "col-sm-4 col-form-label") + ">" + Caption + ":</label>\n<div class=\"col-sm-8\">\n";
  std::vector<int> levels;
  // Worked out in advance because the sibling count looks both ahead and back. The path is the
  // second part, as display lines put the name first.
  for (const auto& line : defs) levels.push_back(PathLevel(html::SplitItem(line).second));
  int siblings = 0;
  for (size_t k = 0; k < defs.size(); ++k) {
    auto [caption, path] = html::SplitItem(defs[k]);
    const int level = levels[k];
    // Neighbouring rows of one level share a parent and so the count, which is redone only when
    // the level changes. Both scans pass over deeper rows and stop at the first shallower one. For
    // levels 1, 2, 2, 1 the count is 2 on every row.
    if (k == 0 || level != levels[k - 1]) {
      siblings = 1;
      for (size_t j = k + 1; j < defs.size() && levels[j] >= level; ++j)
        if (levels[j] == level) ++siblings;
      // The index is unsigned: testing it before lowering it ends the loop at 0 without using a
      // wrapped value.
      for (size_t j = k; j-- > 0 && levels[j] >= level;)
        if (levels[j] == level) ++siblings;
    }
    const bool required = Contains(*RequiredFields, path);
    std::string current;
    // Without a saved setting current stays empty, which selects the NoneCaption option.
    FindValue(*Values, path, current);
    out += "<div" + Attr("class", "dispfieldrow row") +
           Attr("style", "margin-left: " + std::to_string(level - 1) + "em;") + ">\n";
    out += "<div class=\"col-sm-3\">\n<select" + Attr("class", "displayfield form-control") +
           ValueAttr("name", Name + ".displayfields." + path) + ExtraAttributes() + ">\n";
    out += html::Option("", NoneCaption, current.empty());
    // A required attribute cannot be hidden from here; a saved "hide" for it marks no option.
    if (!required) out += html::Option("hide", HideCaption, current == "hide");
    // Positions run up to the number of siblings, because an attribute is placed among those of
    // its own level. A saved position above that marks no option.
    for (int i = 1; i <= siblings; ++i) out += html::Option(std::to_string(i), std::to_string(i), current == std::to_string(i));
    out += "</select>\n</div>\n";
    std::string multi;
    // The second select appears only for paths listed in Multiplicities. A listed path with an
    // empty value still gets it, with NoneCaption selected.
    if (FindValue(*Multiplicities, path, multi)) {
      // Text that is no number counts as 1; a number above 5 marks no option.
      const int n = ParseInt32(multi).value_or(1);
      out += "<div class=\"col-sm-2\">\n<select" + Attr("class", "displayfield form-control") +
             ValueAttr("name", Name + ".fieldmulti." + path) + ExtraAttributes() + ">\n";
      out += html::Option("", NoneCaption, multi.empty());
      for (int i = 1; i <= 5; ++i) out += html::Option(std::to_string(i), std::to_string(i), !multi.empty() && n == i);
      out += "</select>\n</div>\n";
    }
    out += "<div class=\"col-form-label col-sm\">" + (required ? "<strong>" + caption + "</strong>" : caption) +
           "</div>\n</div>\n";
  }
  return out + "</div>\n</div>\n</div>\n";
}

// --- rule conditions ---------------------------------------------------------------------

namespace {

// The common frame of both rule fields: attribute, value and a third select that the caller has
// already rendered. A saved tag that tagList lacks leaves no option marked.
std::string RuleConditionHtml(TBasicHtmlFormField& f, const std::vector<std::string>& tagList, const std::string& tag,
                              const std::string& value, const std::string& extra, const std::string& thirdSelect) {
  std::string out = RowStart(f) + "<div class=\"propertyinput col-sm-8\">\n<div class=\"row\">\n";
  out += "<div class=\"col-sm-4\">\n<select" + Attr("class", "form-control") + Attr("name", f.Name + ".tag") +
         Attr("id", f.Name + ".tag") + extra + ">\n";
  for (const auto& line : tagList) {
    auto [v, caption] = html::SplitItem(line);
    out += html::Option(v, caption, v == tag);
  }
  out += "</select>\n</div>\n";
  out += "<div class=\"col-sm-4\">\n<input" + Attr("class", "form-control") + Attr("name", f.Name + ".val") +
         Attr("id", f.Name + ".val") + Attr("type", f.InputType) + ValueAttr("value", value) + extra + ">\n</div>\n";
  out += "<div class=\"col-sm-4\">\n" + thirdSelect + "</div>\n";
  // Closes the inner row, the input column and the row opened by RowStart.
  return out + "</div>\n</div>\n</div>\n";
}

}  // namespace

std::string TPropertyListWithEditAndPercentageHtmlFormField::GetHtml() {
  // A Percentage of -1 means an exact match and has its own option ahead of the percentages.
  std::string select = "<select" + Attr("class", "form-control") + Attr("name", Name + ".per") +
                       Attr("id", Name + ".per") + ExtraAttributes() + ">\n" +
                       html::Option("-1", ExactMatchCaption, Percentage == -1);
  // Offers 95 down to 5 in steps of 5; a stored percentage in between, such as 52, marks no
  // option.
  for (int p = 95; p >= 5; p -= 5) select += html::Option(std::to_string(p), std::to_string(p) + "%", Percentage == p);
  select += "</select>\n";
  return RuleConditionHtml(*this, *TagList, Tag, Value, ExtraAttributes(), select);
}

std::string TPropertyListWithEditAndComparisonOperatorHtmlFormField::GetHtml() {
  std::string select = "<select" + Attr("class", "form-control") + Attr("name", Name + ".co") +
                       Attr("id", Name + ".co") + ExtraAttributes() + ">\n";
  // The operator is both the posted value and the caption, so code that reads the form has to
  // expect these six spellings.
  for (const char* op : {"=", "<", ">", "<=", ">=", "!="}) select += html::Option(op, op, ComparisonOperator == op);
  select += "</select>\n";
  return RuleConditionHtml(*this, *TagList, Tag, Value, ExtraAttributes(), select);
}

}  // namespace vexo
