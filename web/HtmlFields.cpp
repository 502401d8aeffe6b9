/*
 * Turns each input field kind into an HTML string built from the members as they stand at the
 * call, so adders, setters and SelectValue have to run before GetHtml, and a changed field can be
 * rendered again. The one-line, password, multi-line and select kinds build their control and pass
 * it to FloatingBlock; both checkbox kinds pass their inputs to LabelRow; the others write a frame
 * of their own. Plain text goes through ValueAttr, HtmlEscape or html::Option, while captions,
 * descriptions and suffixes are joined in as markup.
 */
#include "web/HtmlFields.h"

#include <algorithm>

#include "base/StrUtils.h"
#include "web/HttpUtils.h"

namespace vexo {

using html::Attr;
using html::ValueAttr;

namespace {

// The floating block: the control, its label and the description paragraph.
std::string FloatingBlock(const TBasicHtmlFormField& f, const std::string& control) {
  // The label has to follow the control: Bootstrap's form-floating style moves it with a sibling
  // selector, which reaches only elements after the input.
  std::string out = "<div class=\"form-floating mb-3\">\n" + control + "\n<label" + Attr("for", f.Name) + ">" +
                    f.Caption + "</label>\n";
  if (!f.Description.empty()) out += "<p style=\"font-size: smaller\">" + f.Description + "</p>\n";
  return out + "</div>\n";
}

// The label row around a kind's inputs.
std::string LabelRow(const TBasicHtmlFormField& f, const std::string& inputClass, const std::string& inputs) {
  // DescriptionRow is called for an empty description too, so leaving the row out is its job,
  // unlike in FloatingBlock, which tests for that itself.
  return html::DescriptionRow(f.Name, f.Description) + "<div class=\"row\">\n" +
         html::RowLabel(f.Name, f.Title, f.Caption) + "<div" + Attr("class", inputClass) + ">\n" + inputs +
         "</div>\n</div>\n";
}

std::string DescriptionRowOf(const TBasicHtmlFormField& f) {
  return f.Description.empty() ? "" : "<div class=\"htmlformdescrow\">" + f.Description + "</div>\n";
}

}  // namespace

std::string TSingleHtmlFormField::GetHtml() {
  // The suffix is part of the control, so it lands between the input and its label.
  return FloatingBlock(*this, "<input" + Attr("type", InputType) + Attr("class", "form-control") + Attr("name", Name) +
                                  Attr("id", Name) + Attr("placeholder", Placeholder) + ExtraAttributes() +
                                  ValueAttr("value", Value) + ">" + Suffix);
}

std::string TPasswordHtmlFormField::GetHtml() {
  // The type is a literal here, so a later change to InputType cannot turn the password into
  // readable text.
  return FloatingBlock(*this, "<input" + Attr("type", "password") + Attr("class", "form-control") +
                                  Attr("name", Name) + Attr("id", Name) + Attr("placeholder", Placeholder) +
                                  ExtraAttributes() + ValueAttr("value", Value) + ">");
}

std::string TMultiLineHtmlFormField::GetHtml() {
  // The value is element content, not an attribute; unescaped, a value holding "</textarea>" would
  // end the box early.
  return FloatingBlock(*this, "<textarea" + Attr("class", "form-control") + Attr("name", Name) + Attr("id", Name) +
                                  Attr("rows", std::to_string(Rows)) + ExtraAttributes() + ">" + HtmlEscape(Value) +
                                  "</textarea>");
}

TSelectHtmlFormField::TSelectHtmlFormField(const std::string& caption, const std::string& name,
                                           const std::string& description, const std::string& items)
    : TBasicHtmlFormField(caption, name, description) {
  if (!items.empty()) Items.push_back(items);
}

void TSelectHtmlFormField::SelectValue(const std::string& value) {
  // A line without "=" splits into an empty value, so without this return an empty argument would
  // select such a line.
  if (value.empty()) return;
  for (size_t i = 0; i < Items.size(); ++i) {
    if (html::SplitItem(Items[i]).first == value) {
      ItemIndex = static_cast<int32_t>(i);
      return;
    }
  }
}

std::string TSelectHtmlFormField::GetHtml() {
  std::string control = "<select" + Attr("name", Name) + Attr("id", Name) + Attr("class", "form-select") +
                        ExtraAttributes() + ">\n";
  for (size_t i = 0; i < Items.size(); ++i) {
    auto [value, caption] = html::SplitItem(Items[i]);
    // An index of -1 or past the end equals no i, so no option is marked.
    control += html::Option(value, caption, static_cast<int32_t>(i) == ItemIndex);
  }
  return FloatingBlock(*this, control + "</select>");
}

std::string TDataListHtmlFormField::ListId(const std::string& name) {
  static const std::string kSpecial = "(),/:;<=>?[\\]_@\"";
  std::string out;
  // The unsigned type matters for bytes above 127: as a signed char, 0xC3 would be sign-extended
  // and print as "=FFFFFFC3" instead of "=C3".
  for (unsigned char c : name) {
    // "=" is itself encoded, which keeps ids distinct: "a_b" gives "a=5Fb", while a name "a=5Fb"
    // gives "a=3D5Fb".
    if (c < 32 || c > 126 || kSpecial.find(static_cast<char>(c)) != std::string::npos)
      out += Format("=%02X", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string TDataListHtmlFormField::GetHtml() {
  // The id is written quoted: the encoding leaves blanks and quotes of other kinds in it.
  const std::string listId = ListId(Name);
  std::string out = "<div class=\"row\">\n";
  // Without a caption an empty column holds the label's place, so the input stays in line with the
  // other rows.
  out += Caption.empty() ? "<div class=\"col-sm-4\"></div>\n" : html::RowLabel(Name, Title, Caption);
  // The list attribute and the datalist id must be the same string or the browser offers no
  // suggestions. The name stays unencoded, so the request parameter is still Name.
  out += "<div class=\"col-sm-8\">\n<input" + ValueAttr("list", listId) + Attr("name", Name) + Attr("id", Name) +
         Attr("class", "form-control") + ExtraAttributes() + ValueAttr("value", Value) + ">\n";
  out += "<datalist" + ValueAttr("id", listId) + ">\n";
  for (const auto& line : Items) {
    auto [value, caption] = html::SplitItem(line);
    out += html::Option(value, caption, false);
  }
  out += "</datalist>\n";
  if (!Description.empty())
    out += "<small" + Attr("id", Name) + Attr("class", "form-text text-muted") + ">" + Description + "</small>\n";
  return out + "</div>\n</div>\n";
}

std::string TFileUploadHtmlFormField::GetHtml() {
  std::string out = "<div class=\"mb-3\">\n<label" + Attr("for", Name) + Attr("class", "form-label") + ">" + Caption +
                    "</label>\n<input" + Attr("class", "form-control") + Attr("type", "file") + Attr("id", Name) +
                    Attr("name", Name) + ">\n";
  if (!Description.empty()) out += "<p style=\"font-size: smaller\">" + Description + "</p>\n";
  return out + "</div>\n";
}

void TCheckboxHtmlFormField::AddItem(const std::string& caption, const std::string& value, bool ticked) {
  // The line is split again at its first "=", so the value must not contain one; the caption may.
  Items.push_back(value + "=" + caption);
  if (ticked) TickedValues.push_back(value);
}

std::string TCheckboxHtmlFormField::GetHtml() {
  std::string inputs;
  for (const auto& line : Items) {
    auto [value, caption] = html::SplitItem(line);
    // The box name carries an item value: escaped in the attribute, the browser sends it as typed.
    const std::string box = Name + "." + value;
    // A linear search without regard to case: an item "ct" is ticked by a stored "CT".
    const bool ticked = std::any_of(TickedValues.begin(), TickedValues.end(),
                                    [&](const std::string& t) { return SameText(t, value); });
    inputs += "<div class=\"form-check\">\n<input" + Attr("class", "form-check-input") + Attr("type", "checkbox") +
              ValueAttr("name", box) + ValueAttr("id", box) + Attr("value", "t") + ExtraAttributes() +
              (ticked ? Attr("checked", "checked") : "") + ">\n<label" + Attr("class", "form-check-label") +
              ValueAttr("for", box) + ValueAttr("id", "label_" + box) + ">" + caption + "</label>\n</div>\n";
  }
  return LabelRow(*this, "checkboxes col-sm-8", inputs);
}

void TGroupedMultiCheckboxHtmlFormField::AddItem(const std::string& caption, const std::string& name,
                                                 const std::string& group, bool ticked, const std::string& title) {
  // The legend keeps the spelling of the first item added; later spellings that differ in case
  // join that group.
  auto it = std::find_if(Groups.begin(), Groups.end(), [&](const TGroup& g) { return SameText(g.Legend, group); });
  if (it == Groups.end()) {
    Groups.push_back(TGroup{group, {}});
    // push_back may move the vector's storage, so the iterator is taken anew.
    it = Groups.end() - 1;
  }
  it->Items.push_back(std::make_unique<TMuiltCheckboxItem>(caption, name, ticked, title));
}

std::string TGroupedMultiCheckboxHtmlFormField::GetHtml() {
  // A count of zero or less becomes one column, which also keeps the division below from dividing
  // by zero.
  const size_t columns = ColumnCount > 0 ? static_cast<size_t>(ColumnCount) : 1;
  std::string inputs;
  for (const auto& group : Groups) {
    inputs += "<fieldset>\n<legend>" + group.Legend + "</legend>\n<table class=\"\">\n";
    // Rounds up: 7 items in 3 columns give (7 + 2) / 3 = 3 rows, 6 items give 8 / 3 = 2.
    const size_t rows = (group.Items.size() + columns - 1) / columns;
    for (size_t r = 0; r < rows; ++r) {
      inputs += "<tr>\n";
      for (size_t c = 0; c < columns; ++c) {
        inputs += "<td nowrap=\"nowrap\">";
        size_t i = r * columns + c;
        // The cell is already open, so a short last row is padded with empty cells: with 7 items
        // in 3 columns, row 2 has indexes 6, 7 and 8, and just 6 holds an item.
        if (i < group.Items.size()) {
          const TMuiltCheckboxItem& item = *group.Items[i];
          // The item's own name is used without the field's Name in front, so item names must be
          // unique across the whole form.
          inputs += "\n<div class=\"col-sm-12\">\n<div class=\"form-check\">\n<input" +
                    Attr("class", "form-check-input") + Attr("type", "checkbox") + ValueAttr("name", item.Name) +
                    ValueAttr("id", item.Name) + Attr("title", item.Title) + Attr("value", "t") +
                    (item.Ticked ? Attr("checked", "checked") : "") + ">\n<label" + Attr("class", "form-check-label") +
                    ValueAttr("for", item.Name) + ">" + item.Caption + "</label>\n</div>\n</div>\n";
        }
        inputs += "</td>\n";
      }
      inputs += "</tr>\n";
    }
    inputs += "</table>\n</fieldset>\n";
  }
  return LabelRow(*this, "multicheckboxes col-sm-8", inputs);
}

std::string TCustomHtmlFormField::GetHtml() {
  return "<div class=\"row\">\n<label" + Attr("for", Name) + Attr("id", "label_" + Name) + Attr("title", Title) +
         Attr("class", "col-sm-4 col-form-label") + ">" + Caption + ":</label>\n<div class=\"col-sm-8\">\n" + Html +
         "\n</div>\n</div>\n";
}

std::string TSubmitButtonHtmlFormField::GetHtml() {
  // The button has no name attribute, so browsers send no parameter for it.
  return "<div class=\"htmlformfield form-group col-sm-12\">\n<div class=\"col-sm-4 offset-sm-4\">\n<input" +
         Attr("type", "submit") + Attr("class", "btn btn-primary") + ValueAttr("value", SubmitCaption) +
         ">\n</div>\n</div>\n";
}

std::string TSingleColumnHtmlFormField::GetHtml() { return DescriptionRowOf(*this) + Caption + "\n"; }

std::string TSubHeaderHtmlFormField::GetHtml() { return "<h3>" + Caption + "</h3>\n" + DescriptionRowOf(*this); }

}  // namespace vexo
