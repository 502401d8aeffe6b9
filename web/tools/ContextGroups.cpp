/*
 * Serves the pages that maintain context groups, their coded items and their tag mappings, and
 * imports items and mappings from uploaded text files. A function name is looked up in one table,
 * and its handler reads the request parameters and either builds a page through Answer or writes a
 * row and answers with a redirect. GroupID and GroupName are set by a handler before it calls a
 * form method, which reads them from the object. Group numbers are brought to one spelling before
 * they are stored. Uploads run from the line reader through the field splitter to a callback that
 * stores one record.
 */
#include "web/tools/ContextGroups.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/Exceptions.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "db/ContextGroups.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "dicom/DataDictionary.h"
#include "dicom/DicomHelpers.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminStatus.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

namespace {

// Row limit for the list pages and for the counting queries in CountGroupRows. The counts decide a
// deletion only by being zero or not, so a cap well above zero does not change that decision.
constexpr int32_t kListRows = 10000;
// Ends with a slash because function names and redirect paths are appended directly. It has no
// leading part, so BasePath is put in front wherever a complete URL is built; the tables get
// BasePath separately through SetBaseUrl.
const std::string kPage = "admin/tools/contextgroups/";

// Ends in an open "where" that the caller completes with a condition on alias a. The left join
// keeps an item in the result even if no group row has its number; the group name is then null.
// The alias is needed on GROUPID, since both tables have that column.
const char* const kItemSelect =
    "SELECT a.ID, b.groupname, a.GROUPID, a.CODINGSCHEMEDESIGNATOR, a.CODINGSCHEMEVERSION, a.CODEVALUE, "
    "a.CODEMEANING, a.EQUIVALENTVALUE, a.TRADENAME FROM CONTEXTGROUPITEM a left JOIN CONTEXTGroup b on "
    "(a.GroupID = b.GroupID) where ";

// The text goes into the page as it is, so callers pass HTML that is already escaped. Empty text
// gives no box at all, which lets the forms call this without a test of their own.
std::string Alert(const std::string& cssClass, const std::string& html) {
  return html.empty() ? "" : "<div class=\"alert " + cssClass + "\">" + html + "</div>\n";
}

// The message for a first line that is not a record of the expected width; empty
// when it is one. A first line without any field gets the message too.
std::string WrongFieldCount(const std::string& line, size_t expected, const std::string& language) {
  // Splits with the same function as the import itself, so this check and the later per-line check
  // agree on what a field is.
  const auto fields = UploadFields(line);
  if (fields.size() == expected) return "";
  // The translated pattern is escaped before it is filled and each outside value is escaped on its
  // own. Escaping the filled result instead would escape the values twice.
  return FillFormat(HtmlEscape(TranslateOrKeep("Wrong number of fields (%d instead of %d). First line of received "
                                               "data: %s; First field: %s; Last field: %s.",
                                               language)),
                    {std::to_string(fields.size()), std::to_string(expected), HtmlEscape(line),
                     HtmlEscape(fields.empty() ? "" : fields.front()), HtmlEscape(fields.empty() ? "" : fields.back())});
}

// Exactly eight hexadecimal digits without a separator: "00100020" passes, while "0010,0020" fails
// because it has nine characters.
bool IsHexTag(const std::string& tag) { return tag.size() == 8 && IsHexString(tag); }

}  // namespace

// Turns a typed group number into its one decimal spelling, so that later comparisons by group
// number match: " +007 " becomes "7". Returns false for empty text, for trailing characters as in
// "12x" and for values outside 32 bits such as "2147483648"; normal is then left as it was.
bool NormalGroupID(const std::string& text, std::string& normal) {
  const std::string trimmed = Trim(text);
  int32_t value = 0;
  const char* end = trimmed.data() + trimmed.size();
  // std::from_chars accepts a minus sign but no plus sign, so one leading plus is stepped over by
  // adding 0 or 1 to the start. A lone "+" leaves an empty range, which is reported as an error.
  auto [ptr, ec] = std::from_chars(trimmed.data() + (!trimmed.empty() && trimmed[0] == '+'), end, value);
  // The comparison with end refuses text that only begins with a number, because from_chars stops
  // at the first character it cannot use and still reports success.
  if (trimmed.empty() || ec != std::errc() || ptr != end) return false;
  normal = std::to_string(value);
  return true;
}

// Reads the stream in blocks of 65536 bytes and hands it out line by line. Lines may cross block
// borders, and at most maxLength characters of each are kept.
TUploadLineReader::TUploadLineReader(TStream& stream, size_t maxLength)
    : stream_(stream), maxLength_(maxLength), buffer_(65536) {
  // Starts from the beginning whatever position the stream was left at.
  stream_.Seek(0, soBeginning);
}

// Replaces the whole buffer, so it may be called only when pos_ has reached end_; otherwise unread
// bytes would be lost. A negative result of Read counts as the end of the data, the same as zero,
// and leaves pos_ and end_ both at 0.
bool TUploadLineReader::Fill() {
  pos_ = 0;
  const int64_t got = stream_.Read(buffer_.data(), static_cast<int64_t>(buffer_.size()));
  end_ = got > 0 ? static_cast<size_t>(got) : 0;
  return end_ > 0;
}

// Returns the next line without its break, or false when nothing is left. A carriage return, a
// line feed or the pair of both ends a line, so an empty line is returned as an empty string,
// while a break at the very end of the data does not produce one more line.
bool TUploadLineReader::Next(std::string& line) {
  line.clear();
  cut_ = false;
  if (!started_) {
    started_ = true;
    // A UTF-8 byte order mark is skipped once, on the first block. Left in place it would become
    // part of the first field, and a group number standing there would not parse.
    if (Fill() && end_ >= 3 && std::string_view(buffer_.data(), 3) == "\xEF\xBB\xBF") pos_ = 3;
  }
  // Decides between "no more data" and "an empty line" before anything is consumed. Data that
  // consists of the byte order mark alone also ends here.
  if (pos_ == end_ && !Fill()) return false;
  while (pos_ < end_ || Fill()) {
    const char* begin = buffer_.data() + pos_;
    const char* stop = buffer_.data() + end_;
    const char* lineEnd = std::find_if(begin, stop, [](char c) { return c == '\r' || c == '\n'; });
    // The subtraction cannot wrap, because line never grows beyond maxLength_. With a limit of 10
    // and 8 characters already held, a piece of 5 gives a room of 2: two characters are appended
    // and the line is marked as cut.
    const size_t length = static_cast<size_t>(lineEnd - begin), room = maxLength_ - line.size();
    line.append(begin, std::min(length, room));
    // Stays set for the rest of the line once a piece did not fit. The surplus is still consumed,
    // so the next call begins at the next real line and not in the middle of this one.
    cut_ = cut_ || length > room;
    pos_ = static_cast<size_t>(lineEnd - buffer_.data());
    // No break in this block: the loop condition fetches the next block and the same line goes on.
    // At the end of the data the loop ends and the text collected so far is the last line.
    if (lineEnd == stop) continue;
    ++pos_;
    // The character at lineEnd is tested first, since Fill overwrites the buffer it points into.
    // Fetching a block here keeps a pair split over two blocks as one break; without it the line
    // feed would show up as an extra empty line and shift the line numbers.
    if (*lineEnd == '\r' && (pos_ < end_ || Fill()) && buffer_[pos_] == '\n') ++pos_;
    return true;
  }
  return true;  // the last line, without a break after it
}

// Splits a line at semicolons and at blanks, where blanks around a semicolon belong to that
// separator. Quotes keep separators inside a field and a doubled quote stands for one: the line "A
// ""B""";C D gives the three fields A "B", C and D. Two semicolons in a row enclose an empty
// field. A quote that is never closed takes the rest of the line.
std::vector<std::string> UploadFields(const std::string& line) {
  std::vector<std::string> fields;
  // Control characters, tabs included, count as blanks. The cast matters where char is signed:
  // bytes of UTF-8 letters would be negative there and would be taken for blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && blank(line[i])) ++i;
  // A blank line gives no fields at all, which ImportLines tells apart from a record with empty
  // fields.
  if (i == n) return fields;
  while (true) {
    std::string field;
    if (i < n && line[i] == '"') {
      ++i;
      while (i < n) {
        if (line[i] == '"') {
          // This test comes before the one for the closing quote, since the first of two quotes
          // would otherwise end the field.
          if (i + 1 < n && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
    } else {
      while (i < n && line[i] != ';' && !blank(line[i])) field += line[i++];
    }
    fields.push_back(field);
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    // Without a semicolon here the blanks alone were the separator, and the loop goes straight on
    // to the next field.
    if (line[i] == ';') {
      ++i;
      while (i < n && blank(line[i])) ++i;
      // The line "a;" gives two fields, "a" and an empty one, so a record whose last column is
      // empty still has the expected width.
      if (i >= n) {  // a delimiter at the end ends with an empty field
        fields.emplace_back();
        break;
      }
    }
  }
  return fields;
}

TContextGroupsHtmlObject::TContextGroupsHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "contextgroups";
}

std::string TContextGroupsHtmlObject::T(const std::string& text) const { return TranslateOrKeep(text, Language); }

// Without parameters every name reads as empty text, so handlers test for empty and need no null
// check.
std::string TContextGroupsHtmlObject::Param(const std::string& name) const {
  return Params ? Params->Value(name) : "";
}

// BuildPage comes last because it assembles the page from what was added before. Anything meant
// for the head has to be added before Answer is called, as ShowMapForm does.
void TContextGroupsHtmlObject::Answer(const std::string& body) {
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(body);
  ResultString = BuildPage();
}

// The path is relative to this page, and an empty one leads to the group list. Values in its query
// must already be URL-encoded by the caller.
void TContextGroupsHtmlObject::Redirect(const std::string& path) {
  ResultType = hrRedirect;
  RedirectUrl = BasePath + kPage + path;
}

// Finds the handler by exact, case-sensitive name; the empty name is the group list. A standard
// exception from a handler, such as the one for a row that does not exist, ends here as
// heException with its text in ErrorMessage, so handlers may simply throw. A name outside the
// table gives heNotFound.
THtmlObjectErrors TContextGroupsHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  using TMethod = void (TContextGroupsHtmlObject::*)();
  // A function that a form, link or redirect of this page names must have an entry here, or the
  // request ends as not found.
  static const std::pair<const char*, TMethod> kFunctions[] = {
      {"", &TContextGroupsHtmlObject::ShowGroupList},
      {"addgroup", &TContextGroupsHtmlObject::AddGroup},
      {"editgroup", &TContextGroupsHtmlObject::EditGroup},
      {"insertgroup", &TContextGroupsHtmlObject::SaveGroup},
      {"delgroup", &TContextGroupsHtmlObject::ConfirmDeleteGroup},
      {"realdelgroup", &TContextGroupsHtmlObject::DeleteGroup},
      {"groupitem", &TContextGroupsHtmlObject::ShowItemList},
      {"addgroupitem", &TContextGroupsHtmlObject::AddItem},
      {"editgroupitem", &TContextGroupsHtmlObject::EditItem},
      {"insert", &TContextGroupsHtmlObject::SaveItem},
      {"del", &TContextGroupsHtmlObject::ConfirmDeleteItem},
      {"realdel", &TContextGroupsHtmlObject::DeleteItem},
      {"groupmap", &TContextGroupsHtmlObject::ShowMapList},
      {"addgroupmap", &TContextGroupsHtmlObject::AddMap},
      {"editgroupmap", &TContextGroupsHtmlObject::EditMap},
      {"insertgroupmap", &TContextGroupsHtmlObject::SaveMap},
      {"delgroupmap", &TContextGroupsHtmlObject::ConfirmDeleteMap},
      {"realdelgroupmap", &TContextGroupsHtmlObject::DeleteMap},
      {"upload", &TContextGroupsHtmlObject::UploadItems},
      {"update", &TContextGroupsHtmlObject::ImportItems},
      {"uploadtagmap", &TContextGroupsHtmlObject::UploadTagMap},
      {"updatetagmap", &TContextGroupsHtmlObject::ImportTagMap},
  };
  for (const auto& [name, method] : kFunctions) {
    if (functionName != name) continue;
    try {
      (this->*method)();
    } catch (const std::exception& e) {
      ErrorMessage = e.what();
      return heException;
    }
    return heNone;
  }
  ErrorMessage = "Function not found: " + functionName;
  return heNotFound;
}

// ---------------------------------------------------------------- groups

void TContextGroupsHtmlObject::ShowGroupList() {
  auto rows = DB->SelectDatasets("SELECT a.ID, a.GROUPID, a.GROUPNAME FROM CONTEXTGROUP a order by a.groupname", {},
                                 kListRows);
  TAdminTable table(rows.get());
  table.SetLanguage(Language);
  table.SetBaseUrl(BasePath);
  table.SetTitle(HtmlEscape(T("DICOM Context Groups")));
  table.SetEditUrl(kPage + "editgroup");
  table.SetDeleteUrl(kPage + "delgroup");
  // Only the path is escaped. The groupid marker behind it stays outside HtmlEscape, which would
  // turn its angle brackets into entities and make it unrecognisable as a marker.
  for (const auto& [function, caption] : {std::pair{"groupitem", "Group Items"}, std::pair{"groupmap", "Group Map"}})
    table.Links.push_back("<a href=\"" + HtmlEscape(BasePath + kPage + function) + "?groupid=<!--groupid-->\" title=\"\">" +
                          HtmlEscape(T(caption)) + "</a>\n");
  table.AddColumn(T("Context group name"), "groupname", false, false);
  table.AddColumn(T("Context group ID"), "groupid", false, false);
  Answer(table.GetHtml());
}

// Shared by adding, editing and a refused save. GroupID and GroupName must be set beforehand, and
// errorHtml must already be escaped. A non-empty id parameter selects the wording for editing.
void TContextGroupsHtmlObject::ShowGroupForm(const std::string& errorHtml) {
  const bool editing = !Param("id").empty();
  TAdminForm form;
  form.SetMethod("post");
  form.SetAction(PageFunctionAction(*this, "insertgroup"));
  form.SetSubmitCaption(HtmlEscape(T(editing ? "Update" : "Insert")));
  form.SetTitle(editing ? FillFormat(HtmlEscape(T("Edit Context Group \"%s\".")), {HtmlEscape(GroupName)})
                        : HtmlEscape(T("Add Context Group.")));
  // The id travels through the form so that SaveGroup can tell an update from an insert.
  form.AddHiddenField("id", Param("id"));
  form.AddHiddenField("groupid", GroupID);
  form.AddHiddenField("groupname", GroupName);
  AddNewField<TSingleHtmlFormField>(form, "<strong>" + HtmlEscape(T("Group ID")) + "</strong>", "groupid", "", GroupID);
  AddNewField<TSingleHtmlFormField>(form, "<strong>" + HtmlEscape(T("Group name")) + "</strong>", "groupname", "",
                                    GroupName);
  Answer(Alert("alert-danger", errorHtml) + form.GetHtml());
}

void TContextGroupsHtmlObject::AddGroup() {
  GroupID.clear();
  GroupName.clear();
  ShowGroupForm("");
}

void TContextGroupsHtmlObject::EditGroup() {
  const std::string id = Param("id");
  auto row = DB->GetDatasetByID("contextgroup", id);
  // The exception is turned into an error answer by CallFunctionAndSetResultType.
  if (!row) throw EVexoException("No context group with id " + id);
  GroupName = RowFieldText(*row, "groupname");
  GroupID = RowFieldText(*row, "groupid");
  ShowGroupForm("");
}

// Inserts when id is empty and updates otherwise. Field errors are collected first, so one answer
// names both a bad number and a missing name; a refusal by the database brings the form back as
// well. Only a completed write leads to the redirect.
void TContextGroupsHtmlObject::SaveGroup() {
  const std::string id = Param("id");
  GroupID = Param("groupid");
  GroupName = Param("groupname");
  std::string errors, normal;
  if (!NormalGroupID(GroupID, normal))
    errors += FillFormat(HtmlEscape(T("Unable to process field \"%s\".")), {HtmlEscape(T("Group ID"))});
  if (GroupName.empty())
    errors += FillFormat(HtmlEscape(T("Required field \"%s\" is missing.")), {HtmlEscape(T("Group name"))});
  auto row = id.empty() ? DB->CreateDataset("contextgroup") : DB->GetDatasetByID("contextgroup", id);
  // Comes before the check of the row, so wrong input is answered with the form even if the id
  // matches no row.
  if (!errors.empty()) return ShowGroupForm(errors);
  if (!row) throw EVexoException("No context group with id " + id);
  // Replaced only after the checks: a refused form shows the number as it was typed, while a
  // stored one has the single spelling, "7" for "007".
  GroupID = normal;
  row->FieldByName("groupname")->SetAsString(GroupName);
  row->FieldByName("groupid")->SetAsString(GroupID);
  if (!(id.empty() ? DB->InsertDataset("contextgroup", *row) : DB->UpdateDataset("contextgroup", *row)))
    return ShowGroupForm(HtmlEscape(T(id.empty() ? "Unable to insert data in database. Maybe dataset already exists."
                                                 : "Unable to update data in database.")));
  // Reached only after a successful write; the refusals above return earlier and leave the
  // resource as it is.
  ContentMappingResource().Clear();
  Redirect("");
}

// Counts what still belongs to the group with this row id. Items and mappings refer to the group
// by its number and not by its row id, hence the join. Both results are set on each call.
void TContextGroupsHtmlObject::CountGroupRows(const std::string& id, int64_t& items, int64_t& maps) {
  items = static_cast<int64_t>(
      DB->SelectDatasets("select i.id from contextgroupitem i left join contextgroup c on (c.groupid = i.groupid) "
                         "where c.id = :0",
                         {id}, kListRows)
          ->Count());
  maps = static_cast<int64_t>(
      DB->SelectDatasets("select m.id from contextgroupmap m left join contextgroup c on (c.groupid = m.groupid) "
                         "where c.id = :0",
                         {id}, kListRows)
          ->Count());
}

// The common question before a deletion. It lists the described columns as caption and value, for
// example "Group Name: CT, Group ID: 7.", and offers a Yes link to the function that really
// deletes and a No link back. Nothing is changed here.
void TContextGroupsHtmlObject::Confirm(const std::string& table,
                                       const std::vector<std::pair<const char*, const char*>>& described,
                                       bool translateLast, const std::string& question, const std::string& yesPath,
                                       const std::string& noPath, const std::string& heading) {
  const std::string id = Param("id");
  // The id may come from an old page, so the row can be gone by now; the question is then replaced
  // by an error.
  auto row = DB->GetDatasetByID(table, id);
  if (!row) throw EVexoException("No row with id " + id + " in " + table);
  std::string description;
  for (size_t i = 0; i < described.size(); ++i) {
    std::string value = RowFieldText(*row, described[i].second);
    // Applies to the value of the last described column only; the mapping question uses it for the
    // tag name. Captions are translated in each case.
    if (translateLast && i + 1 == described.size()) value = T(value);
    description += (i ? ", " : "") + HtmlEscape(T(described[i].first)) + ": " + HtmlEscape(value);
  }
  // The question's <b> is markup of the catalogue; the row's values are escaped.
  Answer(GetConfirmationHtml(FillFormat(T(question), {description + "."}),
                             HtmlEscape(BasePath + kPage + yesPath + "?id=" + UrlEncode(id) +
                                        "&groupid=" + UrlEncode(Param("groupid"))),
                             HtmlEscape(BasePath + kPage + noPath), HtmlEscape(T(heading)), Language));
}

// A group that still has items or mappings gets a message with both counts instead of the
// question. One remaining row of either kind is enough.
void TContextGroupsHtmlObject::ConfirmDeleteGroup() {
  int64_t items = 0, maps = 0;
  CountGroupRows(Param("id"), items, maps);
  if (items > 0 || maps > 0)
    return Answer(GetMessageBoxHtml(
        HtmlEscape(FillFormat(T("Unable to delete context group. The context group has %d context group items and %d "
                                "context group maps."),
                              {std::to_string(items), std::to_string(maps)})),
        HtmlEscape(BasePath + kPage), HtmlEscape(T("Context Groups")), HtmlEscape(T("OK")), 1));
  Confirm("contextgroup", {{"Group Name", "groupname"}, {"Group ID", "groupid"}}, false,
          "Should context group (<b>%s</b>) be deleted?", "realdelgroup", "", "Context Groups");
}

// A group that has gained rows since the question is kept without a message, and the user simply
// lands on the group list again. An empty id does nothing but redirect.
void TContextGroupsHtmlObject::DeleteGroup() {
  const std::string id = Param("id");
  if (!id.empty()) {
    // Counted again: a direct link must not orphan the group's items and mappings.
    int64_t items = 0, maps = 0;
    CountGroupRows(id, items, maps);
    if (items == 0 && maps == 0) DB->DeleteDataset("contextgroup", id);
    ContentMappingResource().Clear();
  }
  Redirect("");
}

// ---------------------------------------------------------------- items

void TContextGroupsHtmlObject::ShowItemList() {
  std::string normal;
  // A number typed as "007" finds the rows stored under "7". Text that is no number is kept as it
  // is and ends in the "No context group" error unless a row matches it.
  GroupID = NormalGroupID(Param("groupid"), normal) ? normal : Param("groupid");
  if (GroupID.empty()) return Answer("");
  auto rows = DB->SelectDatasets(std::string(kItemSelect) + "a.GROUPID = :0", {GroupID}, kListRows);
  // The joined name of the first item saves a second query. A group without items has no such row,
  // so it is looked up directly, which also separates an empty group from an unknown one.
  if (rows->Count() > 0) {
    GroupName = RowFieldText(rows->GetItem(0), "groupname");
  } else {
    auto group = DB->GetDatasetByFields("contextgroup", {"groupid"}, {GroupID});
    if (!group) throw EVexoException("No context group " + GroupID);
    GroupName = RowFieldText(*group, "groupname");
  }
  TAdminTable table(rows.get());
  table.SetLanguage(Language);
  table.SetBaseUrl(BasePath);
  table.SetTitle(FillFormat(HtmlEscape(T("Context Group \"%s\"")), {HtmlEscape(GroupName)}));
  table.SetEditUrl(kPage + "editgroupitem");
  // The group number is part of the delete link because the question and the deletion need it to
  // return to this list. The edit link can do without it, since EditItem reads the number from the
  // row.
  table.SetDeleteUrl(kPage + "del?groupid=" + UrlEncode(GroupID));
  for (const auto& [caption, column] :
       {std::pair{"Coding Scheme Designator", "codingschemedesignator"},
        std::pair{"Coding Scheme Version", "codingschemeversion"}, std::pair{"Code Value", "codevalue"},
        std::pair{"Code Meaning", "codemeaning"}, std::pair{"Equivalent Value", "equivalentvalue"},
        std::pair{"Trade Name", "tradename"}})
    table.AddColumn(T(caption), column, false, false);
  Answer(table.GetHtml());
}

// Shows the values it is given and does not read them from the request or the database, so that a
// refused save can return exactly what was typed. The group comes from GroupID and GroupName.
void TContextGroupsHtmlObject::ShowItemForm(const std::string& errorHtml, const TItemValues& v) {
  const bool editing = !Param("id").empty();
  TAdminForm form;
  form.SetMethod("post");
  form.SetAction(PageFunctionAction(*this, "insert"));
  form.SetSubmitCaption(HtmlEscape(T(editing ? "Update" : "Insert")));
  form.SetTitle(FillFormat(
      HtmlEscape(T(editing ? "Edit Item from Context Group \"%s\"." : "Add Item to Context Group \"%s\".")),
      {HtmlEscape(GroupName)}));
  form.AddHiddenField("id", Param("id"));
  form.AddHiddenField("groupid", GroupID);
  // Sent along so that a refused save can show the group's name in the title again without a
  // query.
  form.AddHiddenField("groupname", GroupName);
  // Strong captions mark the three fields that SaveItem requires: designator, value and meaning.
  // The two have to be changed together.
  auto strong = [&](const char* caption) { return "<strong>" + HtmlEscape(T(caption)) + "</strong>"; };
  AddNewField<TSingleHtmlFormField>(form, strong("Coding Scheme Designator"), "codingschemedesignator", "",
                                    v.designator);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Coding Scheme Version")), "codingschemeversion", "", v.version);
  AddNewField<TSingleHtmlFormField>(form, strong("Code Value"), "codevalue", "", v.value);
  AddNewField<TSingleHtmlFormField>(form, strong("Code Meaning"), "codemeaning", "", v.meaning);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Equivalent Value")), "equivalentvalue", "", v.equivalent);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Trade Name")), "tradename", "", v.tradeName);
  Answer(Alert("alert-danger", errorHtml) + form.GetHtml());
}

void TContextGroupsHtmlObject::AddItem() {
  GroupID = Param("groupid");
  GroupName = Param("groupname");
  ShowItemForm("", {});
}

void TContextGroupsHtmlObject::EditItem() {
  // Fetches the item with its group's name in one query, so the title needs nothing from the
  // request beyond the id.
  auto rows = DB->SelectDatasets(std::string(kItemSelect) + "a.ID = :0", {Param("id")}, 1);
  if (rows->Count() == 0) throw EVexoException("No context group item with id " + Param("id"));
  const TBaseDataset& row = rows->GetItem(0);
  GroupName = RowFieldText(row, "groupname");
  GroupID = RowFieldText(row, "groupid");
  // The values are assigned by position, so their order must follow the members of TItemValues:
  // designator, version, value, meaning, equivalent value, trade name. All are strings, so a
  // swapped pair would compile.
  ShowItemForm("", {RowFieldText(row, "codingschemedesignator"), RowFieldText(row, "codingschemeversion"),
                    RowFieldText(row, "codevalue"), RowFieldText(row, "codemeaning"),
                    RowFieldText(row, "equivalentvalue"), RowFieldText(row, "tradename")});
}

// Follows the same steps as SaveGroup: collect the errors, return the form with the typed values
// if there are any, then insert or update depending on id.
void TContextGroupsHtmlObject::SaveItem() {
  const std::string id = Param("id");
  GroupID = Param("groupid");
  GroupName = Param("groupname");
  const TItemValues v{Param("codingschemedesignator"), Param("codingschemeversion"), Param("codevalue"),
                      Param("codemeaning"),            Param("equivalentvalue"),     Param("tradename")};
  std::string errors, normal;
  if (!NormalGroupID(GroupID, normal))
    errors += FillFormat(HtmlEscape(T("Unable to process field \"%s\".")), {HtmlEscape(T("Group ID"))});
  // Pairs each required value with its caption and holds pointers, so the strings are not copied.
  // Each missing field adds its own message.
  for (const auto& [value, caption] : {std::pair{&v.designator, "Coding Scheme Designator"},
                                       std::pair{&v.value, "Code Value"}, std::pair{&v.meaning, "Code Meaning"}})
    if (value->empty()) errors += FillFormat(HtmlEscape(T("Required field \"%s\" is missing.")), {caption});
  auto row = id.empty() ? DB->CreateDataset("contextgroupitem") : DB->GetDatasetByID("contextgroupitem", id);
  if (!errors.empty()) return ShowItemForm(errors, v);
  if (!row) throw EVexoException("No context group item with id " + id);
  GroupID = normal;
  row->FieldByName("groupid")->SetAsString(GroupID);
  row->FieldByName("codingschemedesignator")->SetAsString(v.designator);
  row->FieldByName("codingschemeversion")->SetAsString(v.version);
  row->FieldByName("codevalue")->SetAsString(v.value);
  row->FieldByName("codemeaning")->SetAsString(v.meaning);
  row->FieldByName("equivalentvalue")->SetAsString(v.equivalent);
  row->FieldByName("tradename")->SetAsString(v.tradeName);
  if (!(id.empty() ? DB->InsertDataset("contextgroupitem", *row) : DB->UpdateDataset("contextgroupitem", *row)))
    return ShowItemForm(HtmlEscape(T(id.empty() ? "Unable to insert data in database. Maybe dataset already exists."
                                                : "Unable to update data in database.")),
                        v);
  ContentMappingResource().Clear();
  // Returns to the list of the group the item was stored under, using the normalised number.
  Redirect("groupitem?groupid=" + UrlEncode(GroupID));
}

void TContextGroupsHtmlObject::ConfirmDeleteItem() {
  Confirm("contextgroupitem",
          {{"Coding Scheme Designator", "codingschemedesignator"}, {"Code Value", "codevalue"},
           {"Code Meaning", "codemeaning"}},
          false, "Should context group item (<b>%s</b>) be deleted?", "realdel",
          "groupitem?groupid=" + UrlEncode(Param("groupid")), "Context Group Item");
}

void TContextGroupsHtmlObject::DeleteItem() {
  // Taken from the link and used only for the way back; the row to delete is determined by id
  // alone.
  GroupID = Param("groupid");
  if (!Param("id").empty()) {
    DB->DeleteDataset("contextgroupitem", Param("id"));
    ContentMappingResource().Clear();
  }
  Redirect("groupitem?groupid=" + UrlEncode(GroupID));
}

// ---------------------------------------------------------------- mappings

void TContextGroupsHtmlObject::ShowMapList() {
  std::string normal;
  // Resolves the group in the same way as ShowItemList: normalise, take the name from the first
  // joined row, and look the group up itself if it has no mappings.
  GroupID = NormalGroupID(Param("groupid"), normal) ? normal : Param("groupid");
  if (GroupID.empty()) return Answer("");
  auto rows = DB->SelectDatasets(
      "SELECT a.ID, b.groupname, a.GROUPID, a.TAG, a.TAGNAME FROM CONTEXTGROUPMAP a left JOIN CONTEXTGROUP b on "
      "(a.GroupID = b.GroupID) where a.GROUPID = :0",
      {GroupID}, kListRows);
  if (rows->Count() > 0) {
    GroupName = RowFieldText(rows->GetItem(0), "groupname");
  } else {
    auto group = DB->GetDatasetByFields("contextgroup", {"groupid"}, {GroupID});
    if (!group) throw EVexoException("No context group " + GroupID);
    GroupName = RowFieldText(*group, "groupname");
  }
  TAdminTable table(rows.get());
  table.SetLanguage(Language);
  table.SetBaseUrl(BasePath);
  table.SetTitle(FillFormat(HtmlEscape(T("Context Group \"%s\"")), {HtmlEscape(GroupName)}));
  table.SetEditUrl(kPage + "editgroupmap");
  table.SetDeleteUrl(kPage + "delgroupmap?groupid=" + UrlEncode(GroupID));
  table.AddColumn(T("Tag"), "tag", false, false);
  table.AddColumn(T("Tag Name"), "tagname", false, true);
  Answer(table.GetHtml());
}

// Offers two ways to name the tag, a text field and a list. The script copies a list choice into
// the text field, and SaveMap prefers the text field, so what is visible there is what counts.
void TContextGroupsHtmlObject::ShowMapForm(const std::string& errorHtml, const std::string& tag) {
  const bool editing = !Param("id").empty();
  SetFocusFirstField(true);
  TAdminForm form;
  form.SetMethod("post");
  form.SetAction(PageFunctionAction(*this, "insertgroupmap"));
  form.SetSubmitCaption(HtmlEscape(T(editing ? "Update" : "Insert")));
  form.SetTitle(FillFormat(
      HtmlEscape(T(editing ? "Edit Mapping for Context Group \"%s\"." : "Add Mapping to Context Group \"%s\".")),
      {HtmlEscape(GroupName)}));
  form.AddHiddenField("id", Param("id"));
  form.AddHiddenField("groupid", GroupID);
  form.AddHiddenField("groupname", GroupName);
  const std::string caption = "<strong>" + HtmlEscape(T("Tag")) + "</strong>";
  AddNewField<TSingleHtmlFormField>(form, caption, "tag_direct", HtmlEscape(T("Enter DICOM tag manually")), "");
  auto* list = AddNewField<TSelectHtmlFormField>(form, caption, "tag_select",
                                                 HtmlEscape(T("or select DICOM tag from list.")));
  list->Attributes.push_back("onChange=\"TagListChanged();\"");
  // The value -1 means that no tag was chosen. SaveMap and the script both test for exactly this
  // value.
  list->Items.push_back("-1=" + T("None"));
  list->SetItemIndex(0);
  list->SelectValue(tag);
  AddHead("<script src=\"" + HtmlEscape(BasePath + "file?name=web/prototype.js") + "\"></script>\n");
  // Choosing "None" empties the text field again, so a tag copied there earlier is not submitted
  // by mistake.
  AddHead(
      "<script>\nfunction TagListChanged() {\n"
      "  var value = document.getElementsByName('tag_select')[0].value;\n"
      "  document.getElementsByName('tag_direct')[0].value = (value != '-1') ? value : '';\n}\n</script>\n");
  Answer(Alert("alert-danger", errorHtml) + form.GetHtml());
}

void TContextGroupsHtmlObject::AddMap() {
  GroupID = Param("groupid");
  GroupName = Param("groupname");
  ShowMapForm("", "");
}

void TContextGroupsHtmlObject::EditMap() {
  auto rows = DB->SelectDatasets(
      "SELECT a.ID, b.groupname, a.GROUPID, a.TAG FROM CONTEXTGROUPMAP a left JOIN CONTEXTGROUP b on "
      "(a.GroupID = b.GroupID) where a.ID = :0",
      {Param("id")}, 1);
  // Zero rows means the mapping no longer exists; the code below reads row 0 and depends on this
  // check.
  if (rows->Count() == 0) throw EVexoException("No context group map with id " + Param("id"));
  GroupName = RowFieldText(rows->GetItem(0), "groupname");
  GroupID = RowFieldText(rows->GetItem(0), "groupid");
  ShowMapForm("", RowFieldText(rows->GetItem(0), "tag"));
}

// Takes the typed tag if there is one and the list choice otherwise. The tag is parsed to a number
// and written back from it, and its name comes from the data dictionary and not from the request.
void TContextGroupsHtmlObject::SaveMap() {
  const std::string id = Param("id");
  GroupID = Param("groupid");
  GroupName = Param("groupname");
  const std::string direct = Param("tag_direct"), selected = Param("tag_select");
  std::string errors, normal;
  auto convertMessage = [&](const std::string& typed) {
    errors += FillFormat(HtmlEscape(T("Unable to convert tag \"%s\". Tag must be written as hexadecimal number")),
                         {HtmlEscape(typed)});
  };
  if (!NormalGroupID(GroupID, normal))
    errors += FillFormat(HtmlEscape(T("Unable to process field \"%s\".")), {HtmlEscape(T("Group ID"))});
  if (direct.empty() && (selected == "-1" || selected.empty())) errors += HtmlEscape(T("No tag selected."));
  uint32_t tag = 0;
  if (!direct.empty()) {
    // Length and digits are tested separately, so "xyz" gets both messages while "0010002" gets
    // only the one about its length.
    if (direct.size() != 8) errors += HtmlEscape(T("Tag must be 8 chars long."));
    if (!IsHexString(direct)) convertMessage(direct);
    // Runs even for text that was just refused; the result is then unused, because the collected
    // errors return the form before anything is stored.
    tag = HexToTag(direct);
  } else if (!selected.empty() && selected != "-1") {
    if (!IsHexTag(selected)) convertMessage(selected);
    tag = HexToTag(selected);
  }
  auto row = id.empty() ? DB->CreateDataset("contextgroupmap") : DB->GetDatasetByID("contextgroupmap", id);
  if (!errors.empty()) return ShowMapForm(errors, "");
  if (!row) throw EVexoException("No context group map with id " + id);
  GroupID = normal;
  row->FieldByName("groupid")->SetAsString(GroupID);
  // Written from the parsed number, as ImportTagMap does, so that a tag has the same text
  // whichever way it was entered and the duplicate test of the import can find it.
  row->FieldByName("tag")->SetAsString(TagToHex(tag));
  row->FieldByName("tagname")->SetAsString(DataDictionary().GetName(tag));
  if (!(id.empty() ? DB->InsertDataset("contextgroupmap", *row) : DB->UpdateDataset("contextgroupmap", *row)))
    return ShowMapForm(HtmlEscape(T(id.empty() ? "Unable to insert data in database. Maybe dataset already exists."
                                               : "Unable to update data in database.")),
                       TagToHex(tag));
  ContentMappingResource().Clear();
  Redirect("groupmap?groupid=" + UrlEncode(GroupID));
}

void TContextGroupsHtmlObject::ConfirmDeleteMap() {
  // The true asks Confirm to translate the tag name, which is the last column described; the tag
  // itself is shown as stored.
  Confirm("contextgroupmap", {{"Tag", "tag"}, {"Tag Name", "tagname"}}, true,
          "Should context group map (<b>%s</b>) be deleted?", "realdelgroupmap",
          "groupmap?groupid=" + UrlEncode(Param("groupid")), "Context Group Map");
}

// Like DeleteItem, deletes by id and needs groupid only to return to the group's mappings.
void TContextGroupsHtmlObject::DeleteMap() {
  GroupID = Param("groupid");
  if (!Param("id").empty()) {
    DB->DeleteDataset("contextgroupmap", Param("id"));
    ContentMappingResource().Clear();
  }
  Redirect("groupmap?groupid=" + UrlEncode(GroupID));
}

// ---------------------------------------------------------------- uploads

void TContextGroupsHtmlObject::ShowUploadForm(const std::string& action, const std::string& title,
                                              const std::string& errorHtml, const std::string& infoHtml) {
  TAdminForm form;
  form.SetMethod("post");
  // Without this encoding a browser sends only the name of the chosen file and not its contents.
  form.SetEncType("multipart/form-data");
  form.SetAction(PageFunctionAction(*this, action));
  form.SetTitle(HtmlEscape(T(title)));
  form.SetSubmitCaption(HtmlEscape(T("Upload")));
  AddNewField<TFileUploadHtmlFormField>(form, HtmlEscape(T("Filename")), "file", "");
  Answer(Alert("alert-danger", errorHtml) + Alert("alert-info", infoHtml) + form.GetHtml());
}

void TContextGroupsHtmlObject::UploadItems() { ShowUploadForm("update", "Upload Context Group List", "", ""); }
void TContextGroupsHtmlObject::UploadTagMap() { ShowUploadForm("updatetagmap", "Upload Tag Map List", "", ""); }

// The loop shared by both imports. expected is the number of fields per record; groupField and
// requiredField are positions of fields that must not be empty. store writes one record and
// returns a positive count of added rows, 0 for a record it skipped, or a negative value for a
// failed insert. errors and info come back as finished HTML.
void TContextGroupsHtmlObject::ImportLines(size_t expected, size_t groupField, size_t requiredField,
                                           const TLineStore& store, std::string& errors, std::string& info) {
  TDataFormParamItem* file = Params ? Params->FindItem("file") : nullptr;
  if (!file) {
    errors = HtmlEscape(T("No data found."));
    return;
  }
  TUploadLineReader reader(file->Data);
  std::string line;
  // The first line is read ahead of the loop because it decides about the whole file: if its width
  // is wrong, nothing is stored. Without any line the answer is the same as without a file.
  if (!reader.Next(line)) {
    errors = HtmlEscape(T("No data found."));
  } else if (errors = WrongFieldCount(line, expected, Language); errors.empty()) {
    // A refused line is named with its reason and the upload goes on, so the good
    // lines around it are stored and counted; an empty line is no record at all.
    int added = 0, records = 0;
    size_t lineNumber = 0, unnamed = 0, named = 0;
    // The body runs before the next read, since the first line is already in hand.
    do {
      // Blank lines are counted too, so the numbers in the messages match those an editor shows.
      ++lineNumber;
      const std::string number = std::to_string(lineNumber);
      std::string messages;
      // Puts the line number in front of the other values, so it is the first placeholder of each
      // pattern used here. The values are inserted as given and must already be escaped.
      const auto refuse = [&](const std::string& message, std::vector<std::string> values = {}) {
        values.insert(values.begin(), number);
        messages += FillFormat(HtmlEscape(T(message)), values) + "<br />";
      };
      const auto f = UploadFields(line);
      // In a do-while loop, continue goes to the condition, so the next line is still read.
      // Leaving before records is raised keeps blank lines out of the total.
      if (f.empty()) continue;
      ++records;
      std::string groupID;
      // Tested first, because a cut line has lost its end and its field count would give a
      // misleading reason.
      if (reader.Cut()) {
        refuse("Line %d is longer than %d characters.", {std::to_string(kMaxUploadLineLength)});
      } else if (f.size() != expected) {
        // This check has to come before the ones below, which use groupField and requiredField as
        // indexes; the store callbacks rely on the width as well.
        refuse("Line %d: wrong number of fields (%d instead of %d).",
               {std::to_string(f.size()), std::to_string(expected)});
      } else if (f[groupField].empty() || f[requiredField].empty()) {
        refuse("Missing required fields in line %d.");
      } else if (!NormalGroupID(f[groupField], groupID)) {
        refuse("Line %d: the group number \"%s\" is not an integer.", {HtmlEscape(f[groupField])});
      } else {
        // store receives the normalised number and not the text from the file. It may add messages
        // even for a record that it stores, so messages are looked at below whatever the result
        // was.
        const int result = store(f, groupID, number, messages);
        if (result > 0) added += result;
        if (result < 0) refuse("Failed to add dataset from line %d.");
      }
      if (messages.empty()) continue;
      // Limits the length of the answer for a file with many refused lines. The limit counts
      // lines, not messages, so the messages of one line stay together; further lines appear only
      // as a number.
      if (named < kMaxNamedUploadLines) {
        errors += messages;
        ++named;
      } else {
        ++unnamed;
      }
    } while (reader.Next(line));
    if (unnamed > 0)
      errors += FillFormat(HtmlEscape(T("... and %d more lines with messages.")), {std::to_string(unnamed)}) + "<br />";
    // Records are the lines with at least one field. For five of them, one being a duplicate and
    // one too long, the text says that 3 of 5 were added.
    info = FillFormat(HtmlEscape(T("Added %d of %d datasets to database.")),
                      {std::to_string(added), std::to_string(records)});
  }
  // Done after each import that had a file, including one that stored nothing.
  ContentMappingResource().Clear();
}

// Each line carries the group's name and number, followed by the six item columns. A group is
// created when its number first appears; for a number that exists already, the name in the line is
// not used. Only items count as added, not the groups created along the way.
void TContextGroupsHtmlObject::ImportItems() {
  auto group = DB->CreateDataset("contextgroup");
  auto item = DB->CreateDataset("contextgroupitem");
  std::string errors, info;
  // Eight fields, with the group number at index 1 and the code value at index 4 as the required
  // ones.
  ImportLines(8, 1, 4,
              [&](const std::vector<std::string>& f, const std::string& groupID, const std::string& lineNumber,
                  std::string& messages) {
                // Both datasets are reused for all lines. Without clearing, a column that is empty
                // in this line would keep the value of an earlier one.
                group->ClearValues();
                item->ClearValues();
                if (!DB->DatasetExists("contextgroup", {"groupid"}, {groupID})) {
                  group->FieldByName("groupname")->SetAsString(f[0]);
                  group->FieldByName("groupid")->SetAsString(groupID);
                  // A refused group is reported; the line's item is still tried.
                  if (!DB->InsertDataset("contextgroup", *group))
                    messages += FillFormat(HtmlEscape(T("Failed to add dataset from line %d.")), {lineNumber}) +
                                "<br />";
                }
                // Group, designator, version and code value identify an item. A line that differs
                // only in its meaning is therefore a duplicate and does not update the stored
                // item.
                if (DB->DatasetExists("contextgroupitem",
                                      {"groupid", "codingschemedesignator", "codingschemeversion", "codevalue"},
                                      {groupID, f[2], f[3], f[4]})) {
                  messages += FillFormat(HtmlEscape(T("Dataset already exists: (GroupID: %s, CSD: %s, CSV: %s, CV: "
                                                      "%s, CM: %s)")),
                                         {HtmlEscape(groupID), HtmlEscape(f[2]), HtmlEscape(f[3]), HtmlEscape(f[4]),
                                          HtmlEscape(f[5])}) +
                              "<br />";
                  // Neither added nor failed: the message above already gives the reason, and a
                  // negative result would add a second one.
                  return 0;
                }
                item->FieldByName("groupid")->SetAsString(groupID);
                // Ordered like the fields from index 2 on: c = 0 reads f[2], the designator, and c
                // = 5 reads f[7], the trade name. The width check in ImportLines guarantees that
                // f[7] exists.
                const char* columns[] = {"codingschemedesignator", "codingschemeversion", "codevalue",
                                         "codemeaning",            "equivalentvalue",     "tradename"};
                // Empty fields stay null, as the existence test matches an empty field with null.
                for (size_t c = 0; c < 6; ++c)
                  if (!f[c + 2].empty()) item->FieldByName(columns[c])->SetAsString(f[c + 2]);
                return DB->InsertDataset("contextgroupitem", *item) ? 1 : -1;
              },
              errors, info);
  ShowUploadForm("update", "Upload Context Group List", errors, info);
}

// Each line holds a group number and a tag. The tag's name is looked up in the data dictionary, as
// in SaveMap.
void TContextGroupsHtmlObject::ImportTagMap() {
  auto map = DB->CreateDataset("contextgroupmap");
  std::string errors, info;
  ImportLines(2, 0, 1,
              [&](const std::vector<std::string>& f, const std::string& groupID, const std::string& lineNumber,
                  std::string& messages) {
                map->ClearValues();
                // Stored as the form stores it, so the code lists find it.
                if (!IsHexTag(f[1])) {
                  messages += FillFormat(HtmlEscape(T("Line %d: unable to convert tag \"%s\". Tag must be "
                                                      "written as hexadecimal number")),
                                         {lineNumber, HtmlEscape(f[1])}) +
                              "<br />";
                  return 0;
                }
                const uint32_t tag = HexToTag(f[1]);
                const std::string hex = TagToHex(tag);
                // A mapping that is already stored is passed over without a message and shows only
                // in the totals: three lines with one known mapping report 2 of 3 added.
                if (DB->DatasetExists("contextgroupmap", {"groupid", "tag"}, {groupID, hex})) return 0;
                map->FieldByName("groupid")->SetAsString(groupID);
                map->FieldByName("tag")->SetAsString(hex);
                map->FieldByName("tagname")->SetAsString(DataDictionary().GetName(tag));
                return DB->InsertDataset("contextgroupmap", *map) ? 1 : -1;
              },
              errors, info);
  ShowUploadForm("updatetagmap", "Upload Tag Map List", errors, info);
}

// The registered name is also the last part of kPage and the object's Name. The links built here
// lead back to this page only while these agree.
void RegisterContextGroupsPage() {
  ToolsPages().Register("contextgroups",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TContextGroupsHtmlObject>(p); });
}

}  // namespace vexo
