#pragma once
// HTML forms of the web pages: the field base every field kind derives from, field
// sets, the button row, the form with its preset variants and the multi-column
// query form. The objects only render; the page that receives the form reads the
// values back from the request by the field names.
//
// Markup contract: captions, legends, titles, descriptions, names, action and
// cancel URLs are markup written as given (pages pass them translated and, where
// they hold request values, escaped or URL-encoded). Values (hidden fields, input
// values, options) are plain text and are escaped here, once. A form, its field
// sets and fields belong to one request on one thread; a form is rendered once
// (rendering appends the submit and cancel buttons to its button row).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexo {

class TBasicHtmlFormField {
 public:
  TBasicHtmlFormField(std::string caption = "", std::string name = "", std::string description = "");
  virtual ~TBasicHtmlFormField() = default;
  TBasicHtmlFormField(const TBasicHtmlFormField&) = delete;
  TBasicHtmlFormField& operator=(const TBasicHtmlFormField&) = delete;

  // The field's markup; the base writes nothing.
  virtual std::string GetHtml();

  void SetInputType(const std::string& v) { InputType = v; }
  void SetCaption(const std::string& v) { Caption = v; }
  void SetName(const std::string& v) { Name = v; }
  void SetPlaceholder(const std::string& v) { Placeholder = v; }
  void SetReadOnly(bool v) { ReadOnly = v; }
  void SetTitle(const std::string& v) { Title = v; }

  bool ReadOnly = false;  // kept for the pages; no renderer reads it
  std::string Title;      // tooltip of the label
  std::string InputType = "text";
  std::string Description;
  std::string Caption;
  std::string Name;  // request parameter name, element id, prefix of sub-input names
  // Extra attribute texts (markup, e.g. an onchange handler), written joined by
  // blanks inside the control element of the kinds that take them.
  std::vector<std::string> Attributes;
  std::string Placeholder;

 protected:
  // " " + the attributes joined by blanks, or "" without any.
  std::string ExtraAttributes() const;
};

// Makes a field of kind T, hands it to owner.AddField and returns it (owned by owner).
template <class T, class Owner, class... Args>
T* AddNewField(Owner& owner, Args&&... args) {
  auto field = std::make_unique<T>(std::forward<Args>(args)...);
  T* raw = field.get();
  owner.AddField(std::move(field));
  return raw;
}

class THtmlFieldSet : public TBasicHtmlFormField {
 public:
  THtmlFieldSet() = default;

  // Takes ownership; the index of the field in the set.
  int AddField(std::unique_ptr<TBasicHtmlFormField> field);
  // Makes, adds and returns a field of kind T.
  template <class T, class... Args>
  T* Add(Args&&... args) {
    return AddNewField<T>(*this, std::forward<Args>(args)...);
  }
  TBasicHtmlFormField* GetField(int index) const { return Fields.at(static_cast<size_t>(index)).get(); }
  int GetFieldCount() const { return static_cast<int>(Fields.size()); }
  void SetCssClass(const std::string& v) { CssClass = v; }
  void SetLegend(const std::string& v) { Legend = v; }
  void SetSwitchable(bool v) { Switchable = v; }
  void SetToggleTitle(const std::string& v) { ToggleTitle = v; }
  std::string GetHtml() override;

  std::string CssClass;
  std::string Legend;
  std::vector<std::unique_ptr<TBasicHtmlFormField>> Fields;
  bool Switchable = false;
  std::string ToggleTitle;
};

// The button row of a form: one submit button per caption, with an optional
// formaction each (empty: none).
class TMultiSubmitButtonHtmlFormField : public TBasicHtmlFormField {
 public:
  void AddButton(const std::string& caption, const std::string& formAction);
  std::string GetHtml() override;

  std::vector<std::string> Captions;  // plain text, escaped when written
  std::vector<std::string> FormActions;
};

class THtmlForm {
 public:
  THtmlForm();
  virtual ~THtmlForm() = default;
  THtmlForm(const THtmlForm&) = delete;
  THtmlForm& operator=(const THtmlForm&) = delete;

  virtual std::string GetHtml();
  // Appends the field to the first top-level item, which is created as a field set
  // when the form has none; the index in that set. The first item must be a set.
  virtual int AddField(std::unique_ptr<TBasicHtmlFormField> field);
  template <class T, class... Args>
  T* Add(Args&&... args) {
    return AddNewField<T>(*this, std::forward<Args>(args)...);
  }
  // Appends a top-level item (a field set or any field).
  void AddFieldSet(std::unique_ptr<TBasicHtmlFormField> item);
  // The value is plain text; only the first "=" of the stored line separates.
  int AddHiddenField(const std::string& name, const std::string& value);
  int GetFieldSetCount() const { return static_cast<int>(Fields.size()); }
  TBasicHtmlFormField* GetFieldSet(int index) const { return Fields.at(static_cast<size_t>(index)).get(); }
  int GetFieldCount() const;
  TBasicHtmlFormField* GetField(int index) const;

  void SetAction(const std::string& v) { Action = v; }
  void SetCancelCaption(const std::string& v) { CancelCaption = v; }
  void SetCancelUrl(const std::string& v) { CancelUrl = v; }
  void SetCssClass(const std::string& v) { CssClass = v; }
  void SetEncType(const std::string& v) { EncType = v; }
  void SetTitle(const std::string& v) { Title = v; }
  void SetId(const std::string& v) { Id = v; }
  void SetMethod(const std::string& v) { Method = v; }
  void SetName(const std::string& v) { Name = v; }
  void SetColumnClass(const std::string& v) { ColumnClass = v; }
  void SetSubmitCaption(const std::string& v) { SubmitCaption = v; }

  std::string Action;
  std::string CancelUrl;
  std::string Description;
  std::string EncType;
  std::string Title;
  std::string Id;
  std::vector<std::unique_ptr<TBasicHtmlFormField>> Fields;
  std::vector<std::string> HiddenFields;  // "name=value" lines
  std::string Method = "post";
  std::string Name = "form";
  TMultiSubmitButtonHtmlFormField Buttons;
  std::string ColumnClass = "mx-auto col-10 col-md-8 col-lg-6";
  std::string SubmitCaption;
  std::string CancelCaption;
  std::string CssClass;

 protected:
  THtmlFieldSet* FirstFieldSet() const;
  // One hidden input per line, each ended by lineEnd.
  std::string HiddenInputsHtml(const char* lineEnd) const;
};

class TAdminForm : public THtmlForm {
 public:
  TAdminForm() { Name = "adminform"; }
};

class TRISForm : public THtmlForm {
 public:
  TRISForm() {
    Name = "risform";
    CssClass = "risform";
  }
};

class TPACSOrderByForm : public THtmlForm {
 public:
  TPACSOrderByForm() {
    Name = "pacsorderbyform";
    CssClass = "pacsorderbyform";
    ColumnClass.clear();
  }
};

// The query form: the fields of the first item in a grid of ColumnCount columns,
// the submit button at the end of the last row, method "get".
class TMultiColumnsHtmlForm : public THtmlForm {
 public:
  TMultiColumnsHtmlForm() { Method = "get"; }
  std::string GetHtml() override;
  void SetColumnCount(int32_t v) { ColumnCount = v; }
  void SetErrorMessage(const std::string& v) { ErrorMessage = v; }

  int32_t ColumnCount = 2;
  std::string ErrorMessage;  // markup (a page's joined conversion messages)
};

// Markup pieces shared by the field kinds.
namespace html {
// ` name="value"` with the value written as given.
std::string Attr(const std::string& name, const std::string& value);
// ` name="value"` with the value escaped.
std::string ValueAttr(const std::string& name, const std::string& value);
// A "value=caption" line: the text before the first "=", and the rest; a line
// without "=" has an empty value and is all caption.
std::pair<std::string, std::string> SplitItem(const std::string& line);
// An option with escaped value and text.
std::string Option(const std::string& value, const std::string& text, bool selected);
// The description block before a label row ("<row>" small "</row>"), "" without description.
std::string DescriptionRow(const std::string& name, const std::string& description);
// The label of a label row: for = name, title, caption and ":".
std::string RowLabel(const std::string& name, const std::string& title, const std::string& caption);
}  // namespace html

}  // namespace vexo
