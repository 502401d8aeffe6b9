#pragma once
// Lists and confirmations of the web pages: the confirmation box, the message box,
// a definition-list row, and the tables of database rows (plain, administration
// style, with a status column) and of plain text rows.
//
// Markup contract: titles, captions, questions, messages, URLs, link templates and
// header links are markup written as given (captions and tooltips translated
// first). Values from rows are data: string and integer cells pass through their
// column's display rules and are escaped; values put into link templates are
// escaped; record ids put into Edit, Delete and status links are URL-encoded. Date,
// floating and blob cells are formatted numbers and fixed texts. A table belongs to
// one page build on one thread; database rows are borrowed, never owned.
#include <memory>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "base/FormatSettings.h"

namespace vexo {

class TBaseDataList;
class TBaseDataset;

VEXO_DECLARE_EXCEPTION(EHtmlTableException, EVexoException);

std::string GetConfirmationHtml(const std::string& question, const std::string& yesUrl, const std::string& noUrl,
                                const std::string& title, const std::string& language);
// Level 2 gives a warning box, every other level an information box.
std::string GetMessageBoxHtml(const std::string& message, const std::string& backUrl, const std::string& title,
                              const std::string& backCaption, int32_t level);
// The tooltip is plain text (escaped); the value is markup (callers escape it).
std::string GetDefinitionRowHtml(const std::string& caption, const std::string& value, const std::string& tooltip,
                                 const std::string& language);

class THtmlTableColumn {
 public:
  THtmlTableColumn(std::string caption, std::string fieldName, bool mask, bool translateValues,
                   std::string tooltip = "");
  // Appends the mapping of a raw value to a shown text.
  void AddValueText(const std::string& value, const std::string& text);
  // The escaped cell text of a raw value: "******" when masked, else the mapped text
  // (raw value trimmed, names without regard to case), translated when asked.
  std::string GetDisplayText(const std::string& rawValue, const std::string& language) const;
  void SetStyle(const std::string& v) { Style = v; }

  std::string Style;
  std::string Tooltip;
  std::string FieldName;
  // The position of the cell's value in a row of a database table; npos: the value
  // is the row's first column named FieldName. A result whose columns share a name
  // (two expressions of one alias) is shown by position.
  size_t FieldIndex = std::string::npos;
  std::string Caption;
  bool Mask;
  std::vector<std::string> ValueTexts;  // "value=text"
  bool TranslateValues;
};

class TTableColumnList {
 public:
  THtmlTableColumn& Add(std::unique_ptr<THtmlTableColumn> column);
  THtmlTableColumn& Item(size_t index) const { return *columns_.at(index); }
  size_t Count() const { return columns_.size(); }

 private:
  std::vector<std::unique_ptr<THtmlTableColumn>> columns_;
};

// What the database tables and the raw table share: frame, link URLs, columns.
class THtmlTableBase {
 public:
  THtmlTableBase() = default;
  virtual ~THtmlTableBase() = default;
  THtmlTableBase(const THtmlTableBase&) = delete;
  THtmlTableBase& operator=(const THtmlTableBase&) = delete;

  void SetCssClass(const std::string& v) { CssClass = v; }
  void SetTitle(const std::string& v) { Title = v; }
  void SetEditUrl(const std::string& v) { EditUrl = v; }
  void SetDeleteUrl(const std::string& v) { DeleteUrl = v; }
  void SetBaseUrl(const std::string& v) { BaseUrl = v; }
  void SetLanguage(const std::string& v) { Language = v; }

  std::string CssClass;
  std::string Title;
  std::string EditUrl;
  std::string DeleteUrl;
  std::string BaseUrl;
  std::vector<std::string> HeaderLinks;  // markup
  TTableColumnList Columns;
  std::string Language;
};

class THtmlDBTable : public THtmlTableBase {
 public:
  explicit THtmlDBTable(const TBaseDataList* rows);

  void SetFormatSettings(const TFormatSettings& v) { FormatSettings = v; }
  // The new column, owned by the table.
  THtmlTableColumn& AddColumn(const std::string& caption, const std::string& fieldName, bool mask,
                              bool translateValues, const std::string& tooltip = "");
  // A column showing the value at that position of every row (blank where a row has
  // fewer), whatever the values are named.
  THtmlTableColumn& AddColumnAt(const std::string& caption, size_t fieldIndex);
  std::string GetHtml();
  virtual std::string GetHeaderHtml();
  virtual std::string GetRowHtml(size_t index);
  // Template number linkIndex with every <!--name--> replaced by the escaped, trimmed
  // value of that column of the row; inserted text is not scanned again.
  std::string GetLinkHtml(size_t linkIndex, const TBaseDataset& row) const;

  std::vector<std::string> Links;  // markup templates with <!--name--> placeholders
  const TBaseDataList* Rows;
  TFormatSettings FormatSettings;

 protected:
  bool HasLinkColumn() const { return !EditUrl.empty() || !DeleteUrl.empty() || !Links.empty(); }
  size_t RowCount() const;
  // The <td> of column j of the row.
  std::string CellHtml(size_t j, const TBaseDataset& row) const;
  // The "urls" cell of the row.
  std::string LinkCellHtml(const TBaseDataset& row) const;
};

class TAdminTable : public THtmlDBTable {
 public:
  explicit TAdminTable(const TBaseDataList* rows) : THtmlDBTable(rows) { CssClass = "managetable"; }
};

class THtmlDBStatus {
 public:
  std::string Title;  // tooltip of the image, translated
  std::string Value;
  std::string LinkUrl;
  std::string ImageFile;  // below web/
  std::string LinkCaption;
  bool IsDefault = false;
};

class THtmlDBStatusTable : public THtmlDBTable {
 public:
  using THtmlDBTable::THtmlDBTable;
  void SetStatusFieldName(const std::string& v) { StatusFieldName = v; }
  void AddStatus(const std::string& title, const std::string& value, const std::string& imageFile,
                 const std::string& linkUrl, const std::string& linkCaption, bool isDefault);
  // The first status whose value equals value exactly, else the last default one;
  // nullptr when neither exists.
  const THtmlDBStatus* FindStatus(const std::string& value) const;
  std::string GetHeaderHtml() override;
  std::string GetRowHtml(size_t index) override;

  std::string StatusFieldName;
  std::vector<std::unique_ptr<THtmlDBStatus>> Statuses;
};

class THtmlRawTable : public THtmlTableBase {
 public:
  THtmlTableColumn& AddColumn(const std::string& caption, const std::string& fieldName, bool mask,
                              bool translateValues);
  // Raises EHtmlTableException "Value count don't match columns count." and changes
  // nothing when values has not one value per column.
  void AddRow(const std::string& id, const std::vector<std::string>& values);
  std::string GetHtml();
  std::string GetHeaderHtml();
  virtual std::string GetRowHtml(size_t index);

  int32_t RowCount = 0;
  int32_t ColumnCount = 0;
  std::vector<std::string> Values;  // row after row, plain text
  std::vector<std::string> RowIds;
};

}  // namespace vexo
