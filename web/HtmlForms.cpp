/*
 * Builds the HTML text of forms by string concatenation. A form walks its top-level items and
 * calls each one's virtual GetHtml; a field set does the same for its own fields, so the markup
 * nests the way the objects do. Fields added through the form land in the set that is its first
 * item, and the multi-column form draws that set alone. Hidden values are kept as "name=value"
 * lines and split again on output. Fill in fields, hidden values and captions before rendering,
 * since the result is a finished string.
 */
#include "web/HtmlForms.h"

#include "web/HtmlFields.h"
#include "web/HttpUtils.h"

namespace vexo {

namespace html {

std::string Attr(const std::string& name, const std::string& value) { return " " + name + "=\"" + value + "\""; }

std::string ValueAttr(const std::string& name, const std::string& value) { return Attr(name, HtmlEscape(value)); }

// Splits at the first "=" only, so "a=b=c" gives {"a", "b=c"} and "abc" gives {"", "abc"}.
std::pair<std::string, std::string> SplitItem(const std::string& line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return {"", line};
  return {line.substr(0, eq), line.substr(eq + 1)};
}

std::string Option(const std::string& value, const std::string& text, bool selected) {
  return "<option" + ValueAttr("value", value) + (selected ? Attr("selected", "selected") : "") + ">" +
         HtmlEscape(text) + "</option>\n";
}

std::string DescriptionRow(const std::string& name, const std::string& description) {
  if (description.empty()) return "";
  return "<row>\n<small" + Attr("id", name) + Attr("class", "col-md-8 offset-md-4 form-text text-muted") + ">" +
         description + "</small>\n</row>\n";
}

std::string RowLabel(const std::string& name, const std::string& title, const std::string& caption) {
  return "<label" + Attr("for", name) + Attr("title", title) + Attr("class", "col-sm-4 col-form-label") + ">" +
         caption + ":</label>\n";
}

}  // namespace html

using html::Attr;

TBasicHtmlFormField::TBasicHtmlFormField(std::string caption, std::string name, std::string description)
    : Description(std::move(description)), Caption(std::move(caption)), Name(std::move(name)) {}

std::string TBasicHtmlFormField::GetHtml() { return ""; }

std::string TBasicHtmlFormField::ExtraAttributes() const {
  std::string out;
  // The blank goes before each entry, so the result can follow a tag name or another attribute
  // directly.
  for (const auto& a : Attributes) out += " " + a;
  return out;
}

// --- field set ------------------------------------------------------------------

int THtmlFieldSet::AddField(std::unique_ptr<TBasicHtmlFormField> field) {
  Fields.push_back(std::move(field));
  return static_cast<int>(Fields.size()) - 1;
}

std::string THtmlFieldSet::GetHtml() {
  std::string classes = CssClass;
  // The blank is needed only after an existing class: "box" becomes "box switchable", while an
  // empty class becomes "switchable".
  if (Switchable) classes += classes.empty() ? "switchable" : " switchable";
  std::string out = "<fieldset" + Attr("class", "form-group row" + (classes.empty() ? "" : " " + classes)) +
                    Attr("id", Name) + ">\n";
  if (Switchable) out += "<div" + Attr("class", "togglesymbol") + Attr("title", ToggleTitle) + "></div>\n";
  if (!Legend.empty()) out += "<legend>" + Legend + "</legend>\n";
  if (!Description.empty()) out += "<div class=\"description\">" + Description + "</div>\n";
  auto wrapped = [](TBasicHtmlFormField& f, const char* cls) {
    return "<div" + Attr("class", cls) + ">\n" + f.GetHtml() + "\n</div>\n";
  };
  if (!Switchable) {
    for (auto& f : Fields) out += wrapped(*f, "htmlformfield form-group col-sm-12");
  } else if (!Fields.empty()) {
    size_t first = 0;
    // A leading sub-header is written before the toggleelements div, so it is not part of the
    // block that is toggled. A sub-header at a later position gets no such treatment.
    if (dynamic_cast<TSubHeaderHtmlFormField*>(Fields[0].get())) {
      out += wrapped(*Fields[0], "htmlformfield form-group col-sm-12 mb-3");
      first = 1;
    }
    out += "<div class=\"toggleelements\">\n";
    for (size_t i = first; i < Fields.size(); ++i) out += wrapped(*Fields[i], "htmlformfield form-group col-sm-12");
    out += "</div>\n";
  }
  return out + "</fieldset>\n";
}

// --- buttons ----------------------------------------------------------------------

void TMultiSubmitButtonHtmlFormField::AddButton(const std::string& caption, const std::string& formAction) {
  // Captions and FormActions are parallel vectors: GetHtml reads both with one index, so they must
  // grow together.
  Captions.push_back(caption);
  FormActions.push_back(formAction);
}

std::string TMultiSubmitButtonHtmlFormField::GetHtml() {
  if (Captions.empty()) return "";
  std::string buttons;
  for (size_t i = 0; i < Captions.size(); ++i) {
    const std::string& action = FormActions[i];
    // Without a formaction the browser submits to the form's own action, and such a button gets
    // the larger btn-lg style.
    buttons += "<button type=\"submit\"" +
               (action.empty() ? Attr("class", "btn btn-lg btn-primary")
                               : Attr("class", "btn btn-primary") + Attr("formaction", action)) +
               ">" + HtmlEscape(Captions[i]) + "</button>\n";
  }
  if (Captions.size() == 1) return buttons;
  return "<div class=\"d-grid gap-2 d-md-block\">\n" + buttons + "</div>\n";
}

// --- form --------------------------------------------------------------------------

THtmlForm::THtmlForm() = default;

THtmlFieldSet* THtmlForm::FirstFieldSet() const {
  // Gives null for a form without items, and also when the first item is some other kind of field.
  return Fields.empty() ? nullptr : dynamic_cast<THtmlFieldSet*>(Fields[0].get());
}

int THtmlForm::AddField(std::unique_ptr<TBasicHtmlFormField> field) {
  // An item placed first through AddFieldSet suppresses this default set and becomes the target of
  // later AddField calls.
  if (Fields.empty()) Fields.push_back(std::make_unique<THtmlFieldSet>());
  return FirstFieldSet()->AddField(std::move(field));
}

void THtmlForm::AddFieldSet(std::unique_ptr<TBasicHtmlFormField> item) { Fields.push_back(std::move(item)); }

int THtmlForm::AddHiddenField(const std::string& name, const std::string& value) {
  // The name must not contain "=", because rendering cuts the line at the first one; the value
  // may. The returned index counts hidden fields only and is unrelated to field indexes.
  HiddenFields.push_back(name + "=" + value);
  return static_cast<int>(HiddenFields.size()) - 1;
}

int THtmlForm::GetFieldCount() const {
  THtmlFieldSet* set = FirstFieldSet();
  return set ? set->GetFieldCount() : 0;
}

// Valid indexes run from 0 to GetFieldCount() - 1; a count above zero also guarantees that the
// first item is a set.
TBasicHtmlFormField* THtmlForm::GetField(int index) const { return FirstFieldSet()->GetField(index); }

std::string THtmlForm::HiddenInputsHtml(const char* lineEnd) const {
  std::string out;
  for (const auto& line : HiddenFields) {
    auto eq = line.find('=');
    // For a line without "=", eq is npos and substr takes the whole line as the name, leaving the
    // value empty.
    std::string name = line.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    out += "<input" + Attr("name", name) + Attr("type", "hidden") + html::ValueAttr("value", value) + ">" + lineEnd;
  }
  return out;
}

std::string THtmlForm::GetHtml() {
  std::string out = "<div" + Attr("class", CssClass) + Attr("id", Id) + ">\n<div class=\"container\">\n" +
                    "<div class=\"row\">\n<div" + Attr("class", ColumnClass) + ">\n";
  // The enctype attribute is left out when unset, so the browser's default encoding applies.
  out += "<form" + Attr("class", "form-horizontal") + Attr("name", Name) + Attr("action", Action) +
         Attr("method", Method) + (EncType.empty() ? "" : Attr("enctype", EncType)) + ">\n";
  out += "<div class=\"htmlform\">\n";
  if (!Title.empty()) out += "<h2>" + Title + "</h2>\n";
  if (!Description.empty()) out += "<div class=\"description\">" + Description + "</div>\n";
  for (auto& item : Fields) out += item->GetHtml();
  out += HiddenInputsHtml("\n\r");
  // Buttons the page added earlier come first in the row, then submit, then cancel. The empty
  // action makes submit use the form's Action, whereas cancel sends the form to CancelUrl.
  if (!SubmitCaption.empty()) Buttons.AddButton(SubmitCaption, "");
  if (!CancelCaption.empty()) Buttons.AddButton(CancelCaption, CancelUrl);
  out += Buttons.GetHtml();
  return out + "</div>\n</form>\n</div>\n</div>\n</div>\n</div>\n";
}

std::string TMultiColumnsHtmlForm::GetHtml() {
  THtmlFieldSet* set = FirstFieldSet();
  const int columns = ColumnCount > 0 ? ColumnCount : 1;
  const int count = set ? set->GetFieldCount() : 0;
  // Rounds up so a partly filled last row counts: 5 fields in 2 columns give (5 + 1) / 2 = 3 rows.
  // Without fields it gives 0, and then no submit button is written either, as that belongs to the
  // last row.
  const int rows = (count + columns - 1) / columns;
  // Checking against count keeps the index within the set and also covers a missing set, whose
  // count is 0.
  auto field = [&](int i) { return i < count ? set->GetField(i) : nullptr; };
  std::string out;
  if (!Title.empty()) out += "<h2>" + Title + "</h2>\n";
  out += "<div" + Attr("class", CssClass) + ">\n<form class=\"\"" + Attr("action", Action) + Attr("method", Method) +
         ">\n";
  if (!ErrorMessage.empty())
    out += "<div class=\"row\">\n<div class=\"alert alert-danger\">" + ErrorMessage + "</div>\n</div>\n";
  for (int r = 0; r < rows; ++r) {
    out += "<div class=\"row\">\n";
    for (int c = 0; c < columns; ++c) {
      TBasicHtmlFormField* f = field(r * columns + c);
      // Cells fill row by row: with 2 columns, row 1 holds fields 2 and 3. A cell past the last
      // field is still written, but empty, so the button column keeps its place.
      out += "<div class=\"col-sm-5\">\n<div class=\"htmlformrow\">\n" + (f ? f->GetHtml() : "") + "</div>\n</div>\n";
    }
    if (r == rows - 1)
      out += "<div class=\"col-sm-2\">\n<button type=\"submit\" class=\"btn btn-primary\">" + SubmitCaption +
             "</button>\n</div>\n";
    else
      out += "<div class=\"col-sm-2\"></div>\n";
    out += "</div>\n";
  }
  out += HiddenInputsHtml("\n");
  return out + "</form>\n</div>\n";
}

}  // namespace vexo
