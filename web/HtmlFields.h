#pragma once
// The input field kinds of the forms: one-line, password, multi-line, select,
// suggestion list, file, checkbox list, grouped checkboxes, ready-made markup, a
// submit button, a text row and a sub-heading. Option and item lists hold
// "value=caption" lines (see html::SplitItem); values and option captions are plain
// text and written escaped, checkbox item captions are markup by contract.
//
// Request parameters read back: the field's Name for the single-value kinds;
// Name + "." + value ("t") for each ticked box of a checkbox list; each item's
// Name ("t") for grouped checkboxes. A box that is not ticked sends nothing.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/HtmlForms.h"

namespace vexo {

class TSingleHtmlFormField : public TBasicHtmlFormField {
 public:
  TSingleHtmlFormField(const std::string& caption, const std::string& name, const std::string& description,
                       const std::string& value)
      : TBasicHtmlFormField(caption, name, description), Value(value) {}
  void SetSuffix(const std::string& v) { Suffix = v; }
  std::string GetHtml() override;

  std::string Suffix;  // markup right after the input, such as a unit
  std::string Value;
};

class TPasswordHtmlFormField : public TBasicHtmlFormField {
 public:
  TPasswordHtmlFormField(const std::string& caption, const std::string& name, const std::string& description,
                         const std::string& value)
      : TBasicHtmlFormField(caption, name, description), Value(value) {
    InputType = "password";
  }
  std::string GetHtml() override;

  std::string Value;
};

class TMultiLineHtmlFormField : public TBasicHtmlFormField {
 public:
  TMultiLineHtmlFormField(const std::string& caption, const std::string& name, const std::string& description,
                          const std::string& value)
      : TBasicHtmlFormField(caption, name, description), Value(value) {}
  void SetRows(int32_t v) { Rows = v; }
  std::string GetHtml() override;

  int32_t Rows = 5;
  std::string Value;
};

class TSelectHtmlFormField : public TBasicHtmlFormField {
 public:
  // A non-empty items text becomes the first line of the list.
  TSelectHtmlFormField(const std::string& caption, const std::string& name, const std::string& description,
                       const std::string& items = "");
  void SetItemIndex(int32_t v) { ItemIndex = v; }
  // Selects the first line whose value equals value exactly; no match or an empty
  // value keeps the selection.
  void SelectValue(const std::string& value);
  std::string GetHtml() override;

  int32_t ItemIndex = -1;
  std::vector<std::string> Items;
};

class TDataListHtmlFormField : public TBasicHtmlFormField {
 public:
  TDataListHtmlFormField(const std::string& caption, const std::string& name, const std::string& description,
                         const std::string& value)
      : TBasicHtmlFormField(caption, name, description), Value(value) {}
  std::string GetHtml() override;
  // The id of the suggestion list: bytes outside 32..126 and ( ) , / : ; < = > ? [ \ ] _ @ "
  // become "=" and two upper-case hexadecimal digits.
  static std::string ListId(const std::string& name);

  std::string Value;
  std::vector<std::string> Items;
};

class TFileUploadHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  void SetBrowseCaption(const std::string& v) { BrowseCaption = v; }
  std::string GetHtml() override;

  std::string BrowseCaption = "Browse";  // kept for the pages; not written
};

class TCheckboxHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  void AddItem(const std::string& caption, const std::string& value, bool ticked);
  std::string GetHtml() override;

  std::vector<std::string> Items;         // "value=caption"
  std::vector<std::string> TickedValues;  // compared without regard to case
};

class TMuiltCheckboxItem {
 public:
  TMuiltCheckboxItem(std::string caption, std::string name, bool ticked, std::string title)
      : Caption(std::move(caption)), Name(std::move(name)), Ticked(ticked), Title(std::move(title)) {}
  std::string Caption;
  std::string Name;
  bool Ticked;
  std::string Title;
};

class TGroupedMultiCheckboxHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  // Adds to the group named group (compared without regard to case), made at its first use.
  void AddItem(const std::string& caption, const std::string& name, const std::string& group, bool ticked,
               const std::string& title);
  void SetColumnCount(int32_t v) { ColumnCount = v; }
  std::string GetHtml() override;

  struct TGroup {
    std::string Legend;
    std::vector<std::unique_ptr<TMuiltCheckboxItem>> Items;
  };
  int32_t ColumnCount = 1;
  std::vector<TGroup> Groups;
};

// Ready-made markup in a labelled row.
class TCustomHtmlFormField : public TBasicHtmlFormField {
 public:
  explicit TCustomHtmlFormField(std::string html) : Html(std::move(html)) {}
  std::string GetHtml() override;

  std::string Html;
};

class TSubmitButtonHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  void SetSubmitCaption(const std::string& v) { SubmitCaption = v; }
  std::string GetHtml() override;

  std::string SubmitCaption;  // plain text
};

// A row of text: the description row, then the caption.
class TSingleColumnHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  std::string GetHtml() override;
};

class TSubHeaderHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  std::string GetHtml() override;
};

}  // namespace vexo
