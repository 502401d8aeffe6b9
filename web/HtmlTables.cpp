/*
 * Turns rows and captions into HTML text for list pages, along with message boxes and definition
 * rows. A table is written header first, then row by row, and both must put out the same number of
 * cells. Database tables read cells from a row list and format them by data type; the status table
 * reuses those cells and adds an icon and a link chosen by the row's status; the raw table keeps
 * its own text values. Text cells pass through GetDisplayText, which masks, maps, translates and
 * escapes.
 */
#include "web/HtmlTables.h"

#include "db/RowRecord.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "web/HtmlForms.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"

namespace vexo {

using html::Attr;

namespace {

// One day before the largest date-time (9999-12-31 23:59:59.999): shown as "Never".
constexpr double kNeverDate = 2958464.99999999;

// Title, header and rows go in as they are, so they must be finished HTML; an empty title leaves
// the heading out.
std::string TableHtml(const std::string& cssClass, const std::string& title, const std::string& header,
                      const std::string& rows) {
  std::string out = "<div" + Attr("class", cssClass) + ">\n";
  if (!title.empty()) out += "<h2>" + title + "</h2>\n";
  return out + "<div class=\"table-responsive\">\n<table class=\"table  table-striped\">\n" + header + rows +
         "</table>\n</div>\n</div>\n";
}

// The header row (with a style attribute per column when withStyle), the header-links
// row and the empty row after it.
std::string HeaderRows(const TTableColumnList& columns, const std::vector<std::string>& headerLinks,
                       bool linkColumn, bool withStyle, const std::string& language) {
  std::string out = "<tr>\n";
  for (size_t j = 0; j < columns.Count(); ++j) {
    const THtmlTableColumn& c = columns.Item(j);
    out += "<th" + Attr("title", TranslateText(c.Tooltip, language)) +
           (withStyle && !c.Style.empty() ? Attr("style", c.Style) : "") + ">" + TranslateText(c.Caption, language) +
           "</th>\n";
  }
  if (linkColumn) out += "<th></th>\n";
  out += "</tr>\n";
  // Either branch writes exactly one row, so three rows stand before the data with or without
  // header links.
  if (headerLinks.empty()) {
    out += "<tr></tr>\n";
  } else {
    out += "<tr>\n<td" + Attr("colspan", std::to_string(columns.Count())) + ">";
    for (const auto& link : headerLinks) out += link;
    out += "</td>\n" + std::string(linkColumn ? "<td></td>\n" : "") + "</tr>\n";
  }
  return out + "<tr></tr>\n";
}

// A link to base + url with the record id as parameter "id" (URL-encoded).
std::string IdLink(const std::string& baseUrl, const std::string& url, const std::string& id,
                   const std::string& caption) {
  // The separator depends on url alone: "edit" with id 7 becomes "edit?id=7", while "edit?x=1" is
  // continued with an ampersand, written as an entity because it stands inside an attribute. Only
  // the id is encoded here; the other parts must come ready for use.
  const char* sep = url.find('?') != std::string::npos ? "&amp;id=" : "?id=";
  return "<a title=\"\" href=\"" + baseUrl + url + sep + UrlEncode(id) + "\">" + caption + "</a>\n";
}

// The Edit and Delete links of the "urls" cell.
std::string EditDeleteLinks(const std::string& baseUrl, const std::string& editUrl, const std::string& deleteUrl,
                            const std::string& id, const std::string& language) {
  std::string out;
  if (!editUrl.empty()) out += IdLink(baseUrl, editUrl, id, TranslateText("Edit", language));
  if (!deleteUrl.empty()) out += IdLink(baseUrl, deleteUrl, id, TranslateText("Delete", language));
  return out;
}

// The first field of a row serves as its record id, so the data has to bring it first, whatever
// columns are shown. A row without fields gives an empty id.
std::string RecordId(const TBaseDataset& row) { return row.Count() ? row.GetItem(0).GetAsString() : ""; }

}  // namespace

// --- boxes --------------------------------------------------------------------------

std::string GetConfirmationHtml(const std::string& question, const std::string& yesUrl, const std::string& noUrl,
                                const std::string& title, const std::string& language) {
  return "<h2>" + title + "</h2>\n<div class=\"alert alert-info\">\n<p>" + question +
         "</p>\n<div class=\"navlink\">\n<a" + Attr("href", yesUrl) +
         "><button type=\"button\" class=\"btn btn-danger\">" + TranslateText("Yes", language) + "</button></a>\n<a" +
         Attr("href", noUrl) + "><button type=\"button\" class=\"btn btn-primary\">" + TranslateText("No", language) +
         "</button></a>\n</div>\n</div>\n";
}

std::string GetMessageBoxHtml(const std::string& message, const std::string& backUrl, const std::string& title,
                              const std::string& backCaption, int32_t level) {
  // Level 2 alone selects the warning box; every other number, also 0 or below, gives the info
  // box.
  std::string out = "<div" + Attr("class", std::string("alert ") + (level == 2 ? "alert-warning" : "alert-info")) +
                    ">\n";
  if (!title.empty()) out += "<h2>" + title + "</h2>\n";
  out += "<p>" + message + "</p>\n";
  if (!backUrl.empty())
    out += "<div class=\"navlink\">\n<a" + Attr("class", "btn btn-primary") + Attr("href", backUrl) + ">" +
           backCaption + "</a>\n</div>\n";
  return out + "</div>\n";
}

std::string GetDefinitionRowHtml(const std::string& caption, const std::string& value, const std::string& tooltip,
                                 const std::string& language) {
  return "<dt" + Attr("class", "col-sm-4 text-truncate") + html::ValueAttr("title", tooltip) + ">" +
         TranslateText(caption, language) + ":</dt>\n<dd class=\"col-sm-8\">" + value + "</dd>\n";
}

// --- columns ------------------------------------------------------------------------

THtmlTableColumn::THtmlTableColumn(std::string caption, std::string fieldName, bool mask, bool translateValues,
                                   std::string tooltip)
    : Tooltip(std::move(tooltip)),
      FieldName(std::move(fieldName)),
      Caption(std::move(caption)),
      Mask(mask),
      TranslateValues(translateValues) {}

void THtmlTableColumn::AddValueText(const std::string& value, const std::string& text) {
  ValueTexts.push_back(value + "=" + text);
}

// The steps have a fixed order. Masking comes first, so neither the value nor its length shows in
// the text; escaping comes last, so mapped and translated text is covered too. With the line
// "1=Active" the raw value " 1 " is trimmed to "1" for the search, becomes "Active" and is then
// translated if the column asks for it. A value without a match keeps its blanks.
std::string THtmlTableColumn::GetDisplayText(const std::string& rawValue, const std::string& language) const {
  if (Mask) return "******";
  std::string text = rawValue;
  const std::string key = Trim(rawValue);
  for (const auto& line : ValueTexts) {
    auto [name, mapped] = html::SplitItem(line);
    if (line.find('=') != std::string::npos && SameText(name, key)) {
      // The first matching line ends the search even if its text is empty; the raw value then
      // stays as it is.
      if (!mapped.empty()) text = mapped;
      break;
    }
  }
  if (TranslateValues) text = TranslateText(text, language);
  return HtmlEscape(text);
}

THtmlTableColumn& TTableColumnList::Add(std::unique_ptr<THtmlTableColumn> column) {
  columns_.push_back(std::move(column));
  return *columns_.back();
}

// --- database tables ------------------------------------------------------------------

THtmlDBTable::THtmlDBTable(const TBaseDataList* rows) : Rows(rows), FormatSettings(DefaultFormatSettings) {}

THtmlTableColumn& THtmlDBTable::AddColumn(const std::string& caption, const std::string& fieldName, bool mask,
                                          bool translateValues, const std::string& tooltip) {
  return Columns.Add(std::make_unique<THtmlTableColumn>(caption, fieldName, mask, translateValues, tooltip));
}

// The field name stays empty because CellHtml ignores it once FieldIndex is set. The index counts
// fields of the row, not columns of the table.
THtmlTableColumn& THtmlDBTable::AddColumnAt(const std::string& caption, size_t fieldIndex) {
  THtmlTableColumn& column = AddColumn(caption, "", false, false);
  column.FieldIndex = fieldIndex;
  return column;
}

// A null row list counts as empty, so GetHtml writes just the frame and the header. GetRowHtml
// relies on an index below this count.
size_t THtmlDBTable::RowCount() const { return Rows ? Rows->Count() : 0; }

std::string THtmlDBTable::GetHtml() {
  std::string rows;
  for (size_t i = 0; i < RowCount(); ++i) rows += GetRowHtml(i);
  return TableHtml(CssClass, Title, GetHeaderHtml(), rows);
}

std::string THtmlDBTable::GetHeaderHtml() {
  return HeaderRows(Columns, HeaderLinks, HasLinkColumn(), false, Language);
}

std::string THtmlDBTable::CellHtml(size_t j, const TBaseDataset& row) const {
  const THtmlTableColumn& column = Columns.Item(j);
  const std::string open = "<td" + Attr("id", std::to_string(j));
  // An index of npos means a lookup by name; any other index is a field position and is checked
  // against the row first. For a row of 3 fields, index 3 gives null and so an empty cell, which
  // keeps the later columns in place.
  const TRepDataItem* item = column.FieldIndex == std::string::npos ? row.FieldByName(column.FieldName)
                             : column.FieldIndex < row.Count()      ? &row.GetItem(column.FieldIndex)
                                                                    : nullptr;
  if (!item) return open + "></td>\n";
  std::string content;
  switch (item->DataType) {
    case ftString: content = column.GetDisplayText(item->GetAsString(), Language); break;
    case ftDateTime: {
      if (!item->HasValue) return open + "/>\n";
      const TDateTime v = item->GetAsDateTime();
      // The whole part counts days and the fraction is the time of day. The limit is tested first,
      // since it would pass as a date too; 45000.25 shows date and time, while 0.25 has no day and
      // shows 6 o'clock alone.
      if (v >= kNeverDate) content = TranslateText("Never", Language);
      else if (v >= 1) content = DateTimeToStrEx(v, FormatSettings);
      else content = TimeToStrEx(v, FormatSettings);
      break;
    }
    case ftFloat: content = FloatToStrEx(item->GetAsFloat(), FormatSettings, 15); break;
    case ftBlob: content = "BINARY"; break;
    default: content = column.GetDisplayText(item->GetAsString(), Language); break;
  }
  return open + ">" + content + "</td>\n";
}

std::string THtmlDBTable::LinkCellHtml(const TBaseDataset& row) const {
  std::string out = "<td id=\"urls\">\n" + EditDeleteLinks(BaseUrl, EditUrl, DeleteUrl, RecordId(row), Language);
  for (size_t k = 0; k < Links.size(); ++k) out += GetLinkHtml(k, row);
  return out + "</td>\n";
}

std::string THtmlDBTable::GetRowHtml(size_t index) {
  const TBaseDataset& row = Rows->GetItem(index);
  std::string out = "<tr>\n";
  for (size_t j = 0; j < Columns.Count(); ++j) out += CellHtml(j, row);
  if (HasLinkColumn()) out += LinkCellHtml(row);
  return out + "</tr>\n";
}

// Placeholders are field names written as HTML comments inside the template. With the opening mark
// at 5 and the closing one at 13, the name is the 4 characters from 9, and the scan goes on at 16.
// The value is trimmed and escaped; a name the row does not have leaves nothing behind.
std::string THtmlDBTable::GetLinkHtml(size_t linkIndex, const TBaseDataset& row) const {
  const std::string& tmpl = Links.at(linkIndex);
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t start = tmpl.find("<!--", pos);
    size_t end = start == std::string::npos ? std::string::npos : tmpl.find("-->", start + 4);
    // Covers both no further mark and a mark that is not closed, as end is npos in either case;
    // the rest of the template is copied unchanged.
    if (end == std::string::npos) {
      out.append(tmpl, pos, std::string::npos);
      break;
    }
    out.append(tmpl, pos, start - pos);
    const TRepDataItem* item = row.FieldByName(tmpl.substr(start + 4, end - start - 4));
    if (item) out += HtmlEscape(Trim(item->GetAsString()));
    pos = end + 3;
  }
  return out;
}

// --- status table ---------------------------------------------------------------------

void THtmlDBStatusTable::AddStatus(const std::string& title, const std::string& value, const std::string& imageFile,
                                   const std::string& linkUrl, const std::string& linkCaption, bool isDefault) {
  auto status = std::make_unique<THtmlDBStatus>();
  status->Title = title;
  status->Value = value;
  status->ImageFile = imageFile;
  status->LinkUrl = linkUrl;
  status->LinkCaption = linkCaption;
  status->IsDefault = isDefault;
  Statuses.push_back(std::move(status));
}

// An exact match wins wherever it stands. Otherwise the last status flagged as default is used, or
// null if there is none, so callers must test the result. With "0" as default and "1" beside it,
// "7" gives the status for "0".
const THtmlDBStatus* THtmlDBStatusTable::FindStatus(const std::string& value) const {
  const THtmlDBStatus* fallback = nullptr;
  for (const auto& s : Statuses) {
    if (s->Value == value) return s.get();
    if (s->IsDefault) fallback = s.get();
  }
  return fallback;
}

// Has to match GetRowHtml cell by cell: icon, data columns, status link, then the optional links.
// Three columns with links make 1 + 3 + 1 + 1 = 6 cells.
std::string THtmlDBStatusTable::GetHeaderHtml() {
  std::string out = "<tr>\n<th></th>\n";
  for (size_t j = 0; j < Columns.Count(); ++j) out += "<th>" + TranslateText(Columns.Item(j).Caption, Language) + "</th>\n";
  out += "<th></th>\n";
  if (HasLinkColumn()) out += "<th></th>\n";
  return out + "</tr>\n";
}

std::string THtmlDBStatusTable::GetRowHtml(size_t index) {
  const TBaseDataset& row = Rows->GetItem(index);
  const TRepDataItem* statusItem = row.FieldByName(StatusFieldName);
  const THtmlDBStatus* status = FindStatus(statusItem ? statusItem->GetAsString() : "");
  std::string out = "<tr>\n<td>";
  // Icon and link need a status, but their cells are written anyway to keep the columns aligned.
  if (status)
    out += "<img" + Attr("src", "/file?name=web/" + status->ImageFile) + Attr("alt", "status") +
           Attr("title", status->Title) + ">";
  out += "</td>\n";
  for (size_t j = 0; j < Columns.Count(); ++j) out += CellHtml(j, row);
  out += "<td>";
  if (status) out += IdLink(BaseUrl, status->LinkUrl, RecordId(row), status->LinkCaption);
  out += "</td>\n";
  if (HasLinkColumn()) out += LinkCellHtml(row);
  return out + "</tr>\n";
}

// --- raw table ------------------------------------------------------------------------

THtmlTableColumn& THtmlRawTable::AddColumn(const std::string& caption, const std::string& fieldName, bool mask,
                                           bool translateValues) {
  // Columns must be added through this method, because AddRow checks against ColumnCount and
  // GetRowHtml computes its offsets with it.
  ++ColumnCount;
  return Columns.Add(std::make_unique<THtmlTableColumn>(caption, fieldName, mask, translateValues));
}

void THtmlRawTable::AddRow(const std::string& id, const std::vector<std::string>& values) {
  // Checked before anything is changed, so a refused row leaves the table as it was.
  if (values.size() != static_cast<size_t>(ColumnCount))
    throw EHtmlTableException("Value count don't match columns count.");
  ++RowCount;
  RowIds.push_back(id);
  // The rows lie end to end in one vector, so the columns must be complete before the first row:
  // one added later would shift the lookups.
  Values.insert(Values.end(), values.begin(), values.end());
}

std::string THtmlRawTable::GetHtml() {
  std::string rows;
  for (int32_t i = 0; i < RowCount; ++i) rows += GetRowHtml(static_cast<size_t>(i));
  return TableHtml(CssClass, Title, GetHeaderHtml(), rows);
}

std::string THtmlRawTable::GetHeaderHtml() {
  // The condition is the one GetRowHtml uses for the links cell. Column styles go into the header
  // here, unlike in the database tables.
  return HeaderRows(Columns, HeaderLinks, !EditUrl.empty() || !DeleteUrl.empty(), true, Language);
}

std::string THtmlRawTable::GetRowHtml(size_t index) {
  std::string out = "<tr>\n";
  for (size_t j = 0; j < Columns.Count(); ++j) {
    const THtmlTableColumn& c = Columns.Item(j);
    // Row and column become one position in Values: with 3 columns, column 1 of row 2 is 2 * 3 + 1
    // = 7.
    out += "<td" + Attr("id", std::to_string(j)) + (c.Style.empty() ? "" : Attr("style", c.Style)) + ">" +
           c.GetDisplayText(Values.at(index * static_cast<size_t>(ColumnCount) + j), Language) + "</td>\n";
  }
  if (!EditUrl.empty() || !DeleteUrl.empty())
    out += "<td id=\"urls\">\n" + EditDeleteLinks(BaseUrl, EditUrl, DeleteUrl, RowIds.at(index), Language) + "</td>\n";
  return out + "</tr>\n";
}

}  // namespace vexo
