/*
 * Serves the admin pages for worklist rules and for the incoming data those rules are matched
 * against. A request enters through CallFunctionAndSetResultType, which picks a handler by
 * function name; the handler reads request parameters, works on the database and ends with either
 * a built page or a redirect. Rule pages pass a TRuleFormValues between loading, checking and
 * redisplay, so a refused save returns with the input kept. Input data pages turn a stored DICOM
 * dataset into a form made of template sections, and a save writes the result as a new row.
 * Entries derived from an input row are removed in the same write set as the change to that input.
 * Handlers throw when a needed row is missing, and the dispatcher turns this into an error result.
 */
#include "web/admin/AdminWorklist.h"

#include <algorithm>
#include <memory>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetRecords.h"
#include "db/RowRecord.h"
#include "dicom/DataDictionary.h"
#include "dicom/DataElement.h"
#include "dicom/DatasetArrange.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/PersonName.h"
#include "dicom/QueryKeySets.h"
#include "dicom/RISDefinitions.h"
#include "dicom/SOPClass.h"
#include "dicom/ValueRep.h"
#include "notify/WorklistBrokerWriter.h"
#include "notify/WorklistRule.h"
#include "base/DateTime.h"
#include "base/Exceptions.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "web/HtmlDicomFields.h"
#include "web/HtmlFields.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/WebServer.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminRouting.h"
#include "web/admin/AdminStatus.h"
#include "web/ris/RISHtmlObject.h"

namespace vexo {

namespace {

// Upper limit for the rule list and also for the node, modality and group queries that fill the
// selects of the rule form.
constexpr int32_t kWorklistRuleRows = 10000;
constexpr int32_t kWorklistOutcomeRows = 300;
// Default length of the incoming list when the request has no usable "c" parameter; the "Show
// more" link doubles it.
constexpr int kWorklistIncomingRows = 500;
// Used by the form that draws the condition rows and by the save that reads them back. Both must
// loop over the same count, or drawn rows would not be read.
constexpr int kWorklistConditionRows = 3;

// The position in the array is the numeric value of TWorklistType, and of the mapping enumeration
// for the next table. The code is what the database and the form hold, the caption is what users
// see. Reordering the rows without the enumeration would change the meaning of stored rules.
const std::pair<const char*, const char*> kWorklistTypes[] = {
    {"", ""}, {"h", "HL7 Order Management"}, {"d", "Dicom MWL"}};
const std::pair<const char*, const char*> kWorklistMappings[] = {{"", ""}, {"d", "Direct"}, {"r", "Rule"}};
// Stored message type codes with the captions shown in the incoming data list. This table is
// walked as a whole and not indexed by an enumeration, so its order carries no meaning.
const std::pair<const char*, const char*> kWorklistMessageTypes[] = {
    {"add", "Add"}, {"addorupdate", "Add or update"}, {"delete", "Delete"}};

// A missing element and an element without values both give an empty string, so callers need no
// check before they copy the result into a column.
std::string WorklistFirstValue(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element && element->GetCount() > 0 ? element->GetAsString(0) : "";
}

}  // namespace

// ---------------------------------------------------------------- enumerations

const char* WorklistTypeCode(TWorklistType type) { return kWorklistTypes[type].first; }
// Indexes the table without a range check; the value must be one of its three positions, 0 to 2.
const char* WorklistTypeCaption(TWorklistType type) { return kWorklistTypes[type].second; }
const char* WorklistMappingCode(TWorklistMappingType t) { return kWorklistMappings[t].first; }
const char* WorklistMappingCaption(TWorklistMappingType t) { return kWorklistMappings[t].second; }

// Reverse of WorklistTypeCode: the index of the matching row is cast to the enumeration. A code
// found in no row gives wtUnknown instead of an error, so a stored rule with a foreign code can
// still be opened.
TWorklistType WorklistTypeOfCode(const std::string& code) {
  for (int i = 0; i < 3; ++i)
    if (code == kWorklistTypes[i].first) return static_cast<TWorklistType>(i);
  return wtUnknown;
}

TWorklistMappingType WorklistMappingOfCode(const std::string& code) {
  for (int i = 0; i < 3; ++i)
    if (code == kWorklistMappings[i].first) return static_cast<TWorklistMappingType>(i);
  return wmtUnknown;
}

// ---------------------------------------------------------------- field list

void TRISModalityWorklisthFieldDefs::AddDatasetFields(const TDicomDataset& dataset) {
  // Elements are appended to whatever the list already holds, which lets LoadWorklistFields call
  // this once for each template.
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement* element = dataset.GetElement(i);
    const uint32_t tag = element->GetTag();
    // Sequences have no single value to compare, and the character set describes the encoding, not
    // the order. The range covers the attributes of coded entries: Code Meaning (0008,0104) is
    // skipped, while Accession Number (0008,0050) is kept.
    if (element->GetVR() == VR_SQ || tag == tagSpecificCharacterSet || (tag >= 0x00080100 && tag <= 0x00080117))
      continue;
    const std::string name = DataDictionary().GetName(tag);
    // The part before "=" is the value the form sends back as the tag of a condition, the rest is
    // the visible caption. The tag is repeated in the caption to tell apart fields with similar
    // names.
    push_back(TagToHex(tag) + "=" + TranslateOrKeep(name, Language) + " " + TagToString(tag));
  }
}

// Collects the fields a rule condition may refer to. It does not clear the list first, so it
// belongs on a freshly made object; a second call would add the entries again.
void TRISModalityWorklisthFieldDefs::LoadWorklistFields() {
  AddDatasetFields(TRISPatientDefDataset());
  AddDatasetFields(TRISImgServRequestDefDataset());
  AddDatasetFields(TRISRequestProcDefDataset());
  // The step template is a named local because the sequence pointer and its first item point into
  // it and must stay valid during the call. Its fields sit one level down, in the first item of
  // the sequence, so passing the template itself would lose them: AddDatasetFields skips
  // sequences.
  TRISSchedProcStepDefDataset step;
  TDataElement* sequence = step.FindElement(tagScheduledProcedureStepSequence);
  if (sequence && sequence->GetCount() > 0) AddDatasetFields(*sequence->GetItem(0));
  // Whole strings are compared, so the order follows the tag text at the front and not the
  // translated caption. The list is therefore in the same order in each language.
  std::sort(begin(), end());
}

// Decides whether a "backurl" parameter may be appended to the base path for a redirect. For
// example "admin/worklist/listincomingdata" passes, while an empty value, "a//b" and "a/../b" are
// refused. The leading "/" is added just for the check, because the value itself is relative.
bool IsLocalBackUrl(const std::string& backUrl) {
  // Below the base path it must stay a path of this server: no leading "/" or "\",
  // no "\" or control characters anywhere.
  if (backUrl.empty() || !IsLocalRedirectTarget("/" + backUrl) || backUrl.find("//") != std::string::npos)
    return false;
  // A scheme ("javascript:", "http:") ends before the first "/", "?" or "#".
  const size_t colon = backUrl.find(':');
  // In "javascript:x" the colon is at 10 and no delimiter follows, so find_first_of gives npos, 10
  // is smaller and the value is refused. In "admin/list?t=10:30" the first "/" is at 5, before the
  // colon, so the colon is plain data.
  if (colon != std::string::npos && colon < backUrl.find_first_of("/?#")) return false;
  // Dots are checked in the path alone; a ".." after "?" or "#" does not move the target. Without
  // a delimiter npos makes substr take the whole string.
  const std::string path = backUrl.substr(0, backUrl.find_first_of("?#"));
  size_t start = 0;
  // The loop runs up to and including path.size(), so a trailing "/" yields one last empty segment
  // and then ends, since start becomes size + 1. Comparing whole segments lets names such as
  // "a..b" through.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// ---------------------------------------------------------------- page

TWorklistAdminHtmlObject::TWorklistAdminHtmlObject(TDynamicHtmlObject* parent) : TCommonRisHtmlObject(parent) {
  // Name is also changed for a while by EditInputData and is written to the access log by
  // SaveInputData. The table and key field describe the incoming data, not the rules; the rule
  // handlers name their table themselves.
  Name = "worklist";
  TableName = "worklistinputdata";
  KeyFields.push_back("id");
}

// Has to be the last step of a handler, as BuildPage renders what was added to the head and body
// until then.
void TWorklistAdminHtmlObject::Answer() {
  ResultType = hrString;
  ContentType = "text/html";
  ResultString = BuildPage();
}

void TWorklistAdminHtmlObject::SetUpTable(THtmlDBTable& table) const {
  // Language and format settings come from this page object, so tables follow the language of the
  // current request. The base path is set here, which is why edit and delete addresses can be
  // given relative to it.
  table.SetLanguage(Language);
  table.SetFormatSettings(FormatSettings);
  table.SetBaseUrl(BasePath);
  table.SetCssClass("managetable");
}

// The path is relative to BasePath and comes without a leading "/". Handlers that change data end
// here rather than with a page, so reloading the browser does not repeat the change.
void TWorklistAdminHtmlObject::RedirectTo(const std::string& path) {
  ResultType = hrRedirect;
  RedirectUrl = BasePath + path;
}

// Adds one menu group with three entries below it. The entries find their parent by the caption,
// so the same escaped and translated string must be used for both. An entry is marked active when
// the request is for this page and its function name matches.
void TWorklistAdminHtmlObject::RenderBeforeChildren() {
  const std::string group = HtmlEscape(T("Worklist"));
  AddModelMenuItem(group, "", "", OnRequestPath);
  AddModelMenuItem(HtmlEscape(T("List Worklist Rules")), "", BasePath + "admin/worklist",
                   OnRequestPath && FunctionName.empty(), {group});
  AddModelMenuItem(HtmlEscape(T("Add Worklist Rule")), "", BasePath + "admin/worklist/add",
                   OnRequestPath && FunctionName == "add", {group});
  AddModelMenuItem(HtmlEscape(T("List Incoming Data")), "", BasePath + "admin/worklist/listincomingdata",
                   OnRequestPath && FunctionName == "listincomingdata", {group});
}

// Maps the function name from the address to a handler. Pages that delete come in pairs: "del" and
// "delinputdata" ask, "realdel" and "realdelinputdata" act. A name that is not in the chain gives
// heNotFound and leaves the result untouched.
THtmlObjectErrors TWorklistAdminHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  CurrentFunction = functionName;
  try {
    if (functionName.empty())
      ShowRules();
    else if (functionName == "edit")
      ShowEdit();
    else if (functionName == "del")
      ConfirmDelete();
    else if (functionName == "realdel")
      DeleteRule();
    else if (functionName == "add")
      ShowRuleForm("", {});
    else if (functionName == "insert")
      SaveRule();
    else if (functionName == "toggle")
      ToggleRule();
    else if (functionName == "list")
      ShowRuleOutcomes();
    else if (functionName == "editinputdata")
      EditInputData();
    else if (functionName == "insertworklistinput")
      SaveInputData();
    else if (functionName == "listincomingdata")
      ShowIncomingData();
    else if (functionName == "delinputdata")
      ConfirmDeleteInputData();
    else if (functionName == "realdelinputdata")
      DeleteInputData();
    else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
  } catch (const std::exception& e) {
    // Handlers report a missing row or a failed write by throwing, so this catch is where such
    // cases become an error result for the caller.
    ErrorMessage = std::string("Exception in TWorklistAdminHtmlObject. Message: ") + e.what();
    return heException;
  }
  return heNone;
}

// ---------------------------------------------------------------- rules

void TWorklistAdminHtmlObject::ShowRules() {
  auto rows = Database().SelectDatasets("select * from worklistrule r order by name", {}, kWorklistRuleRows);
  for (size_t i = 0; i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    // The rule table has no such column; it is added to the rows in memory so that the HTML table
    // can show the latest outcome like a normal field.
    row.AddField("worklistdatastatus", ftString, 64);
    // Sorted by newest first and limited to one row, so item 0 is the latest outcome. A rule that
    // has no outcome yet gets the code "e".
    auto last = Database().GetDatasetsByField("WORKLISTSTATUS", "worklistruleid", RowFieldText(row, "id"), 1,
                                              "lastupdate desc");
    row.FieldByName("worklistdatastatus")
        ->SetAsString(last->Count() == 0 ? "e" : RowFieldText(last->GetItem(0), "worklistdatastatus"));
  }
  THtmlDBStatusTable table(rows.get());
  SetUpTable(table);
  table.SetTitle(HtmlEscape(T("Worklist Rules")));
  table.SetEditUrl("admin/worklist/edit");
  table.SetDeleteUrl("admin/worklist/del");
  table.SetStatusFieldName("status");
  // Prefix of the status images. The layout of the logged-in session wins; without a session the
  // page's own layout is used.
  const std::string layout = Session ? Session->Layout : Layout;
  table.AddStatus(T("Running"), "t", layout + "roundgreen.png", "admin/worklist/toggle", T("Stop Worklist Rule"),
                  false);
  table.AddStatus(T("Stopped"), "f", layout + "roundred.png", "admin/worklist/toggle", T("Start Worklist Rule"), true);
  // Unlike the edit and delete addresses, a free link is complete markup and must contain the base
  // path itself. The id placeholder stands for the id column of the row being drawn.
  table.Links.push_back("<a href=\"" + BasePath + "admin/worklist/list?id=<!--id-->\" title=\"\">" +
                        HtmlEscape(T("List")) + "</a>");
  table.AddColumn(T("Name"), "name", false, false);
  table.AddColumn(T("Description"), "description", false, false);
  THtmlTableColumn& status = table.AddColumn(T("Worklist Job Status"), "worklistdatastatus", false, false);
  AddOutcomeTexts(status, Language);
  AddBodyMain(table.GetHtml());
  Answer();
}

// Shows the outcomes of a single rule, newest first. The rule is loaded first, both for its name
// in the heading and to end with an error for an unknown id instead of an empty table.
void TWorklistAdminHtmlObject::ShowRuleOutcomes() {
  const std::string id = Param("id");
  auto rule = Database().GetDatasetByID("WORKLISTRULE", id);
  if (!rule) throw EVexoException("No worklist rule with id " + id);
  AddBodyMain("<h2>" + HtmlEscape(T("Worklist")) + " " + HtmlEscape(RowFieldText(*rule, "name")) + "</h2>");
  // The received date is kept in the column LASTWORKLISTRULEIDDATE. Only outcomes of
  // stored input are rows: the broker's start marker has none, and input deleted since
  // took its worklist entries with it; a row of either would link to no input.
  auto rows = Database().SelectDatasets(
      "SELECT ws.ID, ws.lastupdate, ws.WORKLISTDATAID, ws.LASTWORKLISTRULEIDDATE, ws.WORKLISTDATASTATUS, "
      "wid.dcm100010 FROM WorklistStatus ws inner join WorklistInputData wid on (ws.worklistdataid = wid.id) "
      "where ws.WORKLISTRULEID = :0 order by ws.lastupdate desc",
      {id}, kWorklistOutcomeRows);
  const std::string nameTemplate = Setting("global.personname");
  for (size_t i = 0; i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    // Times and names are changed in the loaded rows for display and are not written back.
    ShiftColumnToLocalTime(row, "lastupdate");
    ShiftColumnToLocalTime(row, "lastworklistruleiddate");
    FormatPatientNameColumn(row, nameTemplate);
  }
  THtmlDBTable table(rows.get());
  SetUpTable(table);
  // Uses worklistdataid because the id of these rows is that of the outcome, not of the input
  // data. No "backurl" is given, so a save from here ends on the rule list.
  table.Links.push_back("<a href=\"" + BasePath + "admin/worklist/editinputdata?id=<!--worklistdataid-->\" title=\"\">" +
                        HtmlEscape(T("Edit Input Data")) + "</a>");
  table.AddColumn(T("Date"), "lastupdate", false, false);
  table.AddColumn(T("Received Date"), "lastworklistruleiddate", false, false);
  table.AddColumn(T("Patient's Name"), "dcm100010", false, false);
  THtmlTableColumn& status = table.AddColumn(T("Status"), "worklistdatastatus", false, false);
  AddOutcomeTexts(status, Language);
  AddBodyMain(table.GetHtml());
  Answer();
}

// Draws the same form for adding, editing and a refused save; the values come from the caller and
// not from the request. The error text is expected as HTML: SaveRule escapes each message and
// joins them with line breaks. Field names here must match the parameter names read by SaveRule.
void TWorklistAdminHtmlObject::ShowRuleForm(const std::string& error, const TRuleFormValues& values) {
  SetFocusFirstField(true);
  AddJQuery();
  AddHead(
      "<script type=\"text/javascript\">\n"
      "function toggleworklisttype() {\n"
      "  $('.user').hide();\n"
      "  if ($('#worklisttype').val() == 'd') $('.user').show();\n"
      "}\n"
      "function togglemappingtype() {\n"
      "  $('.worklistdirect').hide();\n"
      "  $('.worklistrules').hide();\n"
      "  if ($('#mappingtype').val() == 'd') $('.worklistdirect').show();\n"
      "  if ($('#mappingtype').val() == 'r') $('.worklistrules').show();\n"
      "}\n"
      "function nulltagetmodalityandmodalitytype() {\n"
      "  if ($('#worklisttargetgroup').val() != '') {\n"
      "    $('#worklisttargetmodality').val('');\n"
      "    $('#worklisttargetmodalitytype').val('');\n"
      "  }\n"
      "}\n"
      "function nulltagetgroupandmodalitytype() {\n"
      "  if ($('#worklisttargetmodality').val() != '') {\n"
      "    $('#worklisttargetgroup').val('');\n"
      "    $('#worklisttargetmodalitytype').val('');\n"
      "  }\n"
      "}\n"
      "function nulltagetmodalityandgroup() {\n"
      "  if ($('#worklisttargetmodalitytype').val() != '') {\n"
      "    $('#worklisttargetgroup').val('');\n"
      "    $('#worklisttargetmodality').val('');\n"
      "  }\n"
      "}\n"
      "$(document).ready(function() {\n"
      "  togglemappingtype();\n"
      "  toggleworklisttype();\n"
      "});\n"
      "</script>\n");

  // The id decides between the captions for adding and editing. It travels as a hidden field, so a
  // refused update still has it here and stays an update.
  const std::string id = Param("id");
  TAdminForm form;
  form.SetAction("insert");
  form.SetTitle(HtmlEscape(T(id.empty() ? "Add Worklist" : "Edit Worklist Rule.")));
  form.SetSubmitCaption(T(id.empty() ? "Insert" : "Update"));
  form.AddHiddenField("id", id);
  form.AddHiddenField("oldrule", values.Rule);

  // Incoming name, active time, week days and conditions have no columns of their own. They are
  // packed in the rule text and unpacked here to fill the fields; decoding messages are dropped,
  // as the user can correct the result in the form.
  TWorklistRule rule;
  std::string ignored;
  rule.DecodeRuleText(values.Rule, ignored, Language);

  const std::string none = "=" + T("None");  // option captions are escaped when written
  // Adds a select to the given field set, or to the form itself when the set is null. The form or
  // set takes ownership; the returned raw pointer stays valid because moving the unique_ptr does
  // not move the field.
  auto addSelect = [&](THtmlFieldSet* set, const char* caption, const char* name) {
    auto field = std::make_unique<TSelectHtmlFormField>(HtmlEscape(T(caption)), name, "");
    TSelectHtmlFormField* raw = field.get();
    if (set)
      set->AddField(std::move(field));
    else
      form.AddField(std::move(field));
    return raw;
  };
  // The CSS class is what the script at the top uses to show or hide a whole set, as with
  // "worklistdirect" and "worklistrules". A null heading gives a set without a subheading.
  auto newSet = [&](const char* cssClass, const char* heading) {
    auto set = std::make_unique<THtmlFieldSet>();
    set->SetCssClass(cssClass);
    THtmlFieldSet* raw = set.get();
    form.AddFieldSet(std::move(set));
    if (heading) raw->Add<TSubHeaderHtmlFormField>(HtmlEscape(T(heading)));
    return raw;
  };

  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Name")), "name", "", values.Name);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Description")), "desc", "", values.Description);

  TSelectHtmlFormField* type = addSelect(nullptr, "Worklist Type", "worklisttype");
  type->Attributes.push_back("onchange=\"toggleworklisttype()\"");
  for (int i = 0; i < 3; ++i) type->Items.push_back(std::string(kWorklistTypes[i].first) + "=" + kWorklistTypes[i].second);
  // Works because the items were added in enumeration order, so the enumeration value is also the
  // item index. The same holds for the mapping select below.
  type->ItemIndex = values.Type;

  THtmlFieldSet* userSet = newSet("user", nullptr);
  TSelectHtmlFormField* user = addSelect(userSet, "User", "userid");
  user->Items.push_back(none);
  user->ItemIndex = 0;
  // Only users with both an AE title and an IP address are offered, that is, those that can be
  // addressed as a DICOM node.
  auto nodes = Database().SelectDatasets(
      "SELECT * FROM USERS u where (not (u.AETITLE is null)) and (not (u.IPADDRESS is null)) order by u.aetitle", {},
      kWorklistRuleRows);
  for (size_t i = 0; i < nodes->Count(); ++i)
    user->Items.push_back(RowFieldText(nodes->GetItem(i), "id") + "=" + RowFieldText(nodes->GetItem(i), "aetitle"));
  user->SelectValue(values.UserID);

  // A later field set would take the fields of the form: the mapping select gets its own.
  THtmlFieldSet* mappingSet = newSet("", nullptr);
  TSelectHtmlFormField* mapping = addSelect(mappingSet, "Mapping Type", "mappingtype");
  mapping->Attributes.push_back("onchange=\"togglemappingtype()\"");
  for (int i = 0; i < 3; ++i)
    mapping->Items.push_back(std::string(kWorklistMappings[i].first) + "=" +
                             (i == 0 ? "" : T(kWorklistMappings[i].second)));
  mapping->ItemIndex = values.Mapping;

  THtmlFieldSet* direct = newSet("worklistdirect", "Direct Mapping");
  direct->Add<TSingleHtmlFormField>(HtmlEscape(T("Incoming Name")), "incomingname", "", rule.AETitle);

  THtmlFieldSet* rules = newSet("worklistrules", "Rules");
  rules->Add<TSingleHtmlFormField>(HtmlEscape(T("Activity Time")), "activetime", "", rule.ActiveTime.Text);
  auto* days = rules->Add<TGroupedMultiCheckboxHtmlFormField>(
      HtmlEscape(T("Week days")), "weekdays",
      HtmlEscape(T("Restrict rule to certain week days.") + " " +
                 T("None selected and all select mean both that the rule is active every day.")));
  days->SetColumnCount(7);
  // Day numbers run from 1 to 7, while the array of names starts at 0, so day 2 takes
  // LongDayNames[1]. The list begins with day 2 and puts day 1 last, all in one line of seven
  // columns.
  for (int d : {2, 3, 4, 5, 6, 7, 1}) {
    const std::string number = std::to_string(d);
    const bool ticked = std::find(rule.Weekdays.begin(), rule.Weekdays.end(), number) != rule.Weekdays.end();
    days->AddItem(HtmlEscape(FormatSettings.LongDayNames[d - 1]), "weekdays." + number, "", ticked, "");
  }
  TRISModalityWorklisthFieldDefs fields(Language);
  fields.LoadWorklistFields();
  // Inserted after the sort, so the empty choice stays on top whatever the field entries look
  // like.
  fields.insert(fields.begin(), none);
  for (int i = 0; i < kWorklistConditionRows; ++i) {
    // Rows beyond the stored conditions are drawn blank. With one condition, row 0 is filled and
    // rows 1 and 2 get an empty tag and value and the percentage -1, which stands for no
    // percentage given.
    const bool has = i < rule.GetConditionCount();
    auto* condition = rules->Add<TPropertyListWithEditAndPercentageHtmlFormField>(
        HtmlEscape(T("DICOM Field")), "df." + std::to_string(i), "", fields, has ? rule.GetConditionValue(i) : "");
    condition->SetExactMatchCaption(T("Exact match (no fuzzy search)"));
    condition->SetTag(has ? rule.GetConditionTag(i) : "");
    condition->SetPercentage(has ? rule.GetConditionPercent(i) : -1);
  }

  THtmlFieldSet* targets = newSet("worklisttargets", "Targets");
  const std::string hint = HtmlEscape(T("Leave empty if an other target is seletced"));
  // Builds one of the three target selects. The handler passed in clears the other two in the
  // browser as soon as this one gets a value, so the user ends up with a single target.
  auto target = [&](const char* caption, const char* name, const char* handler) {
    auto* select = targets->Add<TSelectHtmlFormField>(HtmlEscape(T(caption)), name, hint);
    select->Attributes.push_back(std::string("onchange=\"") + handler + "\"");
    select->Items.push_back(none);
    select->ItemIndex = 0;
    return select;
  };
  TSelectHtmlFormField* modality =
      target("Modality (AE Title)", "worklisttargetmodality", "nulltagetgroupandmodalitytype()");
  auto modalities = Database().GetDatasetsByFields("USERS", {"usertype"}, {"DICOMModality"}, kWorklistRuleRows);
  for (size_t i = 0; i < modalities->Count(); ++i)
    modality->Items.push_back(RowFieldText(modalities->GetItem(i), "id") + "=" +
                              RowFieldText(modalities->GetItem(i), "aetitle"));
  modality->SelectValue(values.ModalityID);
  TSelectHtmlFormField* group = target("Group Name", "worklisttargetgroup", "nulltagetmodalityandmodalitytype()");
  auto groups = Database().GetDatasetsOfTable("USERGROUPS", kWorklistRuleRows);
  for (size_t i = 0; i < groups->Count(); ++i)
    group->Items.push_back(RowFieldText(groups->GetItem(i), "id") + "=" + RowFieldText(groups->GetItem(i), "name"));
  group->SelectValue(values.GroupID);
  TSelectHtmlFormField* modalityType =
      target("Modality Type", "worklisttargetmodalitytype", "nulltagetmodalityandgroup()");
  // A modality type has no row id; its code serves as the stored value and as the start of the
  // caption.
  for (const std::string& line : ModalityList()) {
    const std::string code = TModalityList::CodeOf(line);
    modalityType->Items.push_back(code + "=" + code + " (" + TModalityList::MeaningOf(line) + ")");
  }
  modalityType->SelectValue(values.ModalityType);

  AddBodyMain(AlertBox(error) + form.GetHtml());
  Answer();
}

// Fills the form values from the stored row and leaves the drawing to ShowRuleForm. Type and
// mapping are stored as codes and have to be turned into enumeration values first.
void TWorklistAdminHtmlObject::ShowEdit() {
  const std::string id = Param("id");
  auto row = Database().GetDatasetByID("WORKLISTRULE", id);
  if (!row) throw EVexoException("No worklist rule with id " + id);
  TRuleFormValues values;
  values.Name = RowFieldText(*row, "name");
  values.Description = RowFieldText(*row, "description");
  values.Type = WorklistTypeOfCode(RowFieldText(*row, "incomingdatatype"));
  values.UserID = RowFieldText(*row, "userid");
  values.Mapping = WorklistMappingOfCode(RowFieldText(*row, "mappingtype"));
  values.ModalityID = RowFieldText(*row, "modalityid");
  values.GroupID = RowFieldText(*row, "groupid");
  values.ModalityType = RowFieldText(*row, "modalitytype");
  values.Rule = RowFieldText(*row, "rule");
  ShowRuleForm("", values);
}

// Checks all input before writing, collecting the messages so that the user sees them together.
// With any message the form is drawn again from the values gathered so far; otherwise the row is
// updated or inserted, depending on the id.
void TWorklistAdminHtmlObject::SaveRule() {
  const std::string lineEnd = "<br />\n";
  std::string errors;
  TRuleFormValues values;
  values.Name = Param("name");
  values.Description = Param("desc");
  values.UserID = Param("userid");
  values.ModalityID = Param("worklisttargetmodality");
  values.GroupID = Param("worklisttargetgroup");
  values.ModalityType = Param("worklisttargetmodalitytype");
  if (values.Name.size() < 2) errors += HtmlEscape(T("Worklist rule name is too short!")) + lineEnd;
  if (Param("worklisttype").empty())
    errors += HtmlEscape(T("Worklist type is missing!")) + lineEnd;
  else
    values.Type = WorklistTypeOfCode(Param("worklisttype"));
  if (Param("mappingtype").empty())
    errors += HtmlEscape(T("Mapping type is missing!")) + lineEnd;
  else
    values.Mapping = WorklistMappingOfCode(Param("mappingtype"));
  const std::string incomingName = Param("incomingname");
  // Needs the mapping decoded just above. The incoming name matters for direct mapping alone, so a
  // rule with conditions may leave it empty.
  if (incomingName.empty() && values.Mapping == wmtDirect)
    errors += HtmlEscape(T("Incoming name is missing!")) + lineEnd;
  if (values.ModalityID.empty() && values.GroupID.empty() && values.ModalityType.empty())
    errors += HtmlEscape(T("No target defined!")) + lineEnd;
  // The user field is shown for the DICOM type alone, so it is required for that type alone.
  if (values.Type == wtDicomMLW && values.UserID.empty()) errors += HtmlEscape(T("User not set.")) + lineEnd;

  TWorklistRule rule;
  if (values.Mapping == wmtDirect) rule.SetAETitle(incomingName);
  // The page's own translation: a session language without catalogue shows English.
  const std::string timeError = rule.ActiveTime.Assign(Param("activetime"));
  if (!timeError.empty()) errors += HtmlEscape(T(timeError)) + lineEnd;
  // The form sends "t" for a ticked day. With days 2 and 7 ticked the list becomes "2", "7"; with
  // none it stays empty, which the form explains as active on all days.
  for (int d = 1; d <= 7; ++d)
    if (Param("weekdays." + std::to_string(d)) == "t") rule.Weekdays.push_back(std::to_string(d));
  for (int i = 0; i < kWorklistConditionRows; ++i) {
    const std::string prefix = "df." + std::to_string(i);
    const std::string tag = Param(prefix + ".tag"), value = Param(prefix + ".val"),
                      percent = Param(prefix + ".per");
    // A row counts as a condition when both field and value are given; half-filled rows are passed
    // over without a message.
    if (tag.empty() || value.empty()) continue;
    // An empty percentage keeps -1, "80" gives 80, and "abc" adds a message and leaves this
    // condition out.
    int p = -1;
    if (!percent.empty()) {
      const std::optional<int32_t> parsed = ParseInt32(percent);
      if (!parsed) {
        errors += HtmlEscape(T("Worng fuzzy search percentage.")) + lineEnd;
        continue;
      }
      p = *parsed;
    }
    rule.AddCondition(tag, value, p);
  }
  // Must follow the last change to the rule object. The text is checked for length, stored in the
  // rule column, and used to refill the form if the save is refused.
  values.Rule = rule.GetRuleText();

  // Too long for the columns, by their declared lengths.
  if (auto empty = Database().CreateDataset("WORKLISTRULE"))
    errors += ColumnLengthErrors(
        *empty, {{"Name", values.Name}, {"Rule", values.Rule}, {"Description", values.Description}}, Language);
  if (!errors.empty()) return ShowRuleForm(errors, values);

  // Shared by update and insert. The status is left out on purpose of this list of columns, so
  // editing a rule does not start or stop it.
  auto fill = [&](TBaseDataset& row) {
    SetColumnIfPresent(row, "name", values.Name);
    SetColumnIfPresent(row, "description", values.Description);
    SetColumnIfPresent(row, "incomingdatatype", WorklistTypeCode(values.Type));
    SetColumnIfPresent(row, "userid", values.UserID);
    SetColumnIfPresent(row, "mappingtype", WorklistMappingCode(values.Mapping));
    SetColumnIfPresent(row, "modalityid", values.ModalityID);
    SetColumnIfPresent(row, "groupid", values.GroupID);
    SetColumnIfPresent(row, "modalitytype", values.ModalityType);
    SetColumnIfPresent(row, "rule", values.Rule);
  };
  const std::string id = Param("id");
  // Stays false when the id finds no row and when the update fails, so both cases give the same
  // message with the input kept.
  bool saved = false;
  if (!id.empty()) {
    if (auto row = Database().GetDatasetByID("WORKLISTRULE", id)) {
      fill(*row);
      saved = Database().UpdateDataset("WORKLISTRULE", *row);
    }
    if (!saved)
      return ShowRuleForm(HtmlEscape(T("Unable to update data in database. Maybe worklist rule already exists.")),
                          values);
  } else {
    auto row = Database().CreateDataset("WORKLISTRULE");
    fill(*row);
    // A new rule begins as stopped and does not run until it is switched on from the rule list.
    SetColumnIfPresent(*row, "status", "f");
    if (!Database().InsertDataset("WORKLISTRULE", *row))
      return ShowRuleForm(HtmlEscape(T("Unable to insert data in database. Maybe worklist rule already exists.")),
                          values);
  }
  RedirectTo("admin/worklist");
}

void TWorklistAdminHtmlObject::ConfirmDelete() {
  const std::string id = Param("id");
  auto rule = Database().GetDatasetByID("WORKLISTRULE", id);
  if (!rule) throw EVexoException("No worklist rule with id " + id);
  AddBodyMain(GetConfirmationHtml(
      FillFormat(T("Should worklist rule: <b>%s</b> be deleted?"), {HtmlEscape(RowFieldText(*rule, "name"))}),
      BasePath + "admin/worklist/realdel?id=" + UrlEncode(RowFieldText(*rule, "id")), BasePath + "admin/worklist",
      HtmlEscape(T("Worklist")), Language));
  Answer();
}

void TWorklistAdminHtmlObject::DeleteRule() {
  const std::string id = Param("id");
  // An empty id deletes nothing, and the user returns to the rule list either way.
  if (!id.empty()) Database().DeleteDataset("WORKLISTRULE", id);
  RedirectTo("admin/worklist");
}

void TWorklistAdminHtmlObject::ToggleRule() {
  if (auto rule = Database().GetDatasetByID("WORKLISTRULE", Param("id"))) {
    // "f" becomes "t"; any other value, an empty one included, becomes "f". An id without a row
    // changes nothing and still leads back to the list.
    SetColumnIfPresent(*rule, "status", RowFieldText(*rule, "status") == "f" ? "t" : "f");
    Database().UpdateDataset("WORKLISTRULE", *rule);
  }
  RedirectTo("admin/worklist");
}

// ---------------------------------------------------------------- incoming data

std::unique_ptr<TBasicHtmlFormField> TWorklistAdminHtmlObject::CreateFormField(const std::string& name,
                                                                               const std::string& caption,
                                                                               const std::string& value,
                                                                               uint32_t tag) {
  // Chooses the input control by the value representation the data dictionary gives for the tag:
  // age with units, multi-line text, person name in parts, or a single line for the rest. The tag
  // is set as title for all of them.
  std::unique_ptr<TBasicHtmlFormField> field;
  switch (DataDictionary().GetVR(tag)) {
    case VR_AS: {
      auto age = std::make_unique<TAgeHtmlFormField>(caption, name, "", value);
      TranslateAgeUnits(*age);
      field = std::move(age);
      break;
    }
    case VR_LT:
    case VR_ST:
    case VR_UT:
      field = std::make_unique<TMultiLineHtmlFormField>(caption, name, "", value);
      break;
    case VR_PN: {
      // Number of name component groups to offer. The setting "3" gives 3, while "0", a negative
      // number or text that is no number gives 1, so a name has at least one group.
      const int groups = std::max(1, StrToIntDef(Setting("global.personnamecount"), 1));
      auto person = std::make_unique<TDCMPersonNameHtmlFormField>(caption, name, "", value, groups);
      person->SetNameFormat(Setting("global.personname"));
      TranslateNameCaptions(*person);
      field = std::move(person);
      break;
    }
    default:
      field = std::make_unique<TSingleHtmlFormField>(caption, name, "", value);
  }
  field->SetTitle(TagToString(tag));
  return field;
}

// Lists received data in two views: all rows with the names of the rules that matched, or just
// rows without a match. Both queries return the same columns, so one table definition serves both.
void TWorklistAdminHtmlObject::ShowIncomingData() {
  AddBodyMain("<h2>" + HtmlEscape(T("Worklist Incoming Data")) + "</h2>");
  int count = kWorklistIncomingRows;
  // Text that is no number, zero and negative values leave the default in place. The count becomes
  // part of the SQL text below, so it has to be a positive integer by then.
  if (const std::optional<int32_t> c = ParseInt32(Param("c")); c && *c > 0) count = *c;
  const bool noMatch = Param("nomatch") == "t";
  std::string sql, switchLink, extra;
  if (!noMatch) {
    // The subquery joins the names of rules whose outcome for this input is "s" into one
    // comma-separated value. Rules with another outcome are not named, so a row may show none.
    sql = "SELECT first " + std::to_string(count) +
          " wid.ID, wid.lastupdate, wid.DICOMHL7ID, wid.MESSAGETYPE, wid.STATUS, wid.dcm100010, "
          "(SELECT List(wr.NAME, ', ') from worklistrule wr left join WorklistStatus ws on (ws.WORKLISTRULEID = "
          "wr.id) where ws.WORKLISTDATAID = wid.id and ws.worklistdatastatus = 's') as rulenames FROM "
          "WorklistInputData wid order by wid.lastupdate desc";
    switchLink = "<a href=\"" + BasePath + "admin/worklist/listincomingdata?nomatch=t\">" +
                 HtmlEscape(T("Show no match")) + "</a>";
  } else {
    // Rows that have outcomes, but none with "s", belong to this view too. The constant rulenames
    // column keeps the result in the shape the table expects.
    sql = "SELECT first " + std::to_string(count) +
          " wid.ID, wid.lastupdate, wid.DICOMHL7ID, wid.MESSAGETYPE, wid.STATUS, wid.dcm100010, '' as rulenames "
          "FROM WorklistInputData wid where not EXISTS (select ws.id from WORKLISTSTATUS ws where ws.WORKLISTDATAID "
          "= wid.id and WORKLISTDATASTATUS = 's') order by wid.lastupdate desc";
    switchLink = "<a href=\"" + BasePath + "admin/worklist/listincomingdata\">" + HtmlEscape(T("Show all")) + "</a>";
    // Carried into the "Show more" link so that a longer list keeps the filter. The link that
    // switches views has no count and starts again at the default.
    extra = "nomatch=t";
  }
  // Each click asks for twice the present count: 500, then 1000, then 2000.
  const std::string more = "<a href=\"" + BasePath + "admin/worklist/listincomingdata?" +
                           (extra.empty() ? "" : HtmlEscape(extra) + "&amp;") + "c=" + std::to_string(count * 2) +
                           "\">" + HtmlEscape(T("Show more")) + "</a>";
  AddBodyMain("  <div class=\"d-flex flex-row-reverse text-right\">\n    <div class=\"col-3\" >\n    " + more +
              switchLink + "\n    </div>\n</div>\n");
  auto rows = Database().SelectDatasets(sql, {}, count);
  const std::string nameTemplate = Setting("global.personname");
  for (size_t i = 0; i < rows->Count(); ++i) {
    ShiftColumnToLocalTime(rows->GetItem(i), "lastupdate");
    FormatPatientNameColumn(rows->GetItem(i), nameTemplate);
  }
  THtmlDBTable table(rows.get());
  SetUpTable(table);
  // The return address is relative to the base path. EditInputData hands it on as a hidden field
  // and SaveInputData checks it with IsLocalBackUrl before use.
  table.Links.push_back("<a href=\"" + BasePath +
                        "admin/worklist/editinputdata?id=<!--id-->&amp;backurl=admin/worklist/listincomingdata\" "
                        "title=\"\">" +
                        HtmlEscape(T("Edit Input Data")) + "</a>");
  table.Links.push_back("<a href=\"" + BasePath + "admin/worklist/delinputdata?id=<!--id-->\" title=\"\">" +
                        HtmlEscape(T("Delete")) + "</a>");
  table.AddColumn(T("Incoming Date"), "lastupdate", false, false);
  table.AddColumn(T("Patient's Name"), "dcm100010", false, false);
  table.AddColumn(T("Remote ID"), "dicomhl7id", false, false);
  THtmlTableColumn& type = table.AddColumn(T("Message Type"), "messagetype", false, false);
  for (const auto& [code, caption] : kWorklistMessageTypes) type.AddValueText(code, T(caption));
  table.AddColumn(T("Worklist Rule names"), "rulenames", false, false);
  AddBodyMain(table.GetHtml());
  Answer();
}

void TWorklistAdminHtmlObject::ConfirmDeleteInputData() {
  const std::string id = Param("id");
  auto row = Database().GetDatasetByID("WORKLISTINPUTDATA", id);
  if (!row) throw EVexoException("No incoming worklist data with id " + id);
  // The name is formatted as in the lists and then escaped, because the message around it contains
  // markup.
  const std::string name = FormatPersonName(RowFieldText(*row, "dcm100010"), Setting("global.personname"));
  AddBodyMain(GetConfirmationHtml(
      FillFormat(T("Should incoming data and the generated worklist items for patient <b>%s</b> be deleted?"),
                 {HtmlEscape(name)}),
      BasePath + "admin/worklist/realdelinputdata?id=" + UrlEncode(RowFieldText(*row, "id")),
      BasePath + "admin/worklist/listincomingdata", HtmlEscape(T("Incoming Worklist Data")), Language));
  Answer();
}

void TWorklistAdminHtmlObject::DeleteInputData() {
  const std::string id = Param("id");
  if (!id.empty()) {
    // The incoming data goes with the worklist entries made from it, or nothing goes.
    TDBWriteSet set;
    // Deletes are only collected here, those of the writer included; the database changes when
    // Write is called below.
    set.Delete("WORKLISTINPUTDATA", id);
    TWorklistDBWriter writer;
    writer.SetDBInterface(&Database());
    writer.DeleteByInputDataID(set, id);
    if (!Database().Write(set)) throw EVexoException("Unable to delete the incoming worklist data " + id + ".");
  }
  RedirectTo("admin/worklist/listincomingdata");
}

namespace {

// The sections of the incoming data form: the template, the layout name the
// display fields are read under, and the heading.
struct TWorklistSection {
  // Owned by the section, which makes the struct movable but not copyable. Layout and Heading
  // point to string literals and need no release.
  std::unique_ptr<TDicomDataset> Template;
  const char* Layout;
  const char* Heading;
};

// Makes new templates on each call, so values assigned while one form is built do not reach
// another. The order here is the order of the sections on the page.
std::vector<TWorklistSection> WorklistSections() {
  std::vector<TWorklistSection> sections;
  sections.push_back({std::make_unique<TRISPatientDefDataset>(), "rispat", "Patient"});
  sections.push_back({std::make_unique<TRISImgServRequestDefDataset>(), "imgserreq", "Imaging Service Request"});
  sections.push_back({std::make_unique<TRISRequestProcDefDataset>(), "reqpro", "Requested Procedure"});
  sections.push_back({std::make_unique<TRISSchedProcStepDefDataset>(), "schproste", "Scheduled Procedure Step"});
  sections.push_back({std::make_unique<TRISVisitDefDataset>(), "visit", "Visit"});
  return sections;
}

}  // namespace

// Builds the edit form by laying the stored dataset over the section templates and turning each
// template into a field set. SaveInputData receives the result through the function
// "insertworklistinput".
void TWorklistAdminHtmlObject::EditInputData() {
  SetFocusFirstField(true);
  std::string rowID;
  auto stored = LoadRequestedDataset(rowID);
  // The row and its dataset are separate matters: no row is an error, but a row without a readable
  // dataset still opens the form, with the templates as they are.
  if (rowID.empty()) throw EVexoException("No incoming worklist data with id " + Param("id"));
  std::vector<TWorklistSection> sections = WorklistSections();
  if (stored)
    for (auto& section : sections) section.Template->Assign(*stored, dsaAddOnlyExistingElements);

  const std::string title = FillFormat(T("Edit Input Data for Patient %s"), {HtmlEscape(GetRequestPatientName())});
  // Starts from an empty list, then adds the return address and the key fields. SaveInputData
  // needs the id from here to find the row being edited.
  HiddenFields.clear();
  const std::string backUrl = Param("backurl");
  if (!backUrl.empty()) HiddenFields.push_back("backurl=" + backUrl);
  for (const auto& key : KeyFields) HiddenFields.push_back(key + "=" + Param(key));
  auto form = NewRisForm("insertworklistinput", title);
  // Name is set to the layout name of each section while its fields are built and is put back
  // before the page is rendered. Code added inside the loop sees the section's name, not
  // "worklist".
  const std::string pageName = Name;
  for (auto& section : sections) {
    Name = section.Layout;
    auto set = std::make_unique<THtmlFieldSet>();
    set->Add<TSingleColumnHtmlFormField>("<h3>" + HtmlEscape(T(section.Heading)) + "</h3>");
    LoadDisplayFields(Name);
    // DisplayFields was just reloaded for this section and holds its field order. Arranging and
    // excluding must both be done before the fields are created, since the form follows the
    // template as it then is.
    ArrangeDatasetByFieldDefs(*section.Template, "", DisplayFields, true);
    RemoveExcludedElements(*section.Template);
    AddDatasetFormFields(*section.Template, "", "", true, *set, 0);
    form->AddFieldSet(std::move(set));
  }
  Name = pageName;
  AddBodyMain(form->GetHtml());
  Answer();
}

// Stores the edited data as a new input row with its own status instead of updating the old one.
// Entries made from the old data are removed in the same write, so they do not remain beside those
// made from the new row.
void TWorklistAdminHtmlObject::SaveInputData() {
  const std::string backUrl = Param("backurl");
  const std::string id = Param("id");
  // The id is kept in a local first; from here on, helpers that read the request no longer find
  // it.
  RemoveParam("id");
  std::unique_ptr<TRepDataset> old;
  if (!id.empty()) {
    old = Database().GetDatasetByID("WORKLISTINPUTDATA", id);
    // Without its message type the new row would never become a worklist entry.
    if (!old) throw EVexoException("No incoming worklist data with id " + id);
  }
  auto row = Database().CreateDataset("WORKLISTINPUTDATA");
  if (!row) throw EVexoException("The database has no table WORKLISTINPUTDATA.");

  // The character set is put in place before the form values are read, since DICOM text is
  // interpreted by the character set of its dataset.
  TModalityWorklistBrokerDataset dataset;
  SetRisCharset(dataset);
  // Messages of the required-field check and of the read are not shown: the save
  // goes on with what could be read.
  std::string ignored;
  CheckRequiredFields(ignored);
  ReadDatasetFormFields(dataset, "", ignored);

  // The message type is taken over from the old row, as the form does not supply it. A save
  // without an id leaves it empty.
  const std::string messageType = old ? RowFieldText(*old, "messagetype") : "";
  const std::string patientName = WorklistFirstValue(dataset, tagPatientName);
  const std::string placerOrder = WorklistFirstValue(dataset, tagPlacerOrderNumberImagingServiceRequest);
  dataset.RemoveEmptyElements();
  SetColumnIfPresent(*row, "dicomdataset", DatasetColumnBytes(dataset));
  SetColumnIfPresent(*row, "creatorid", Session ? Session->UserID : "");
  SetColumnIfPresent(*row, "datatype", "dicom");
  SetColumnIfPresent(*row, "status", "n");
  // The placer order number is what the incoming list shows as "Remote ID". Like the patient name
  // below, it is copied from the dataset into a column, so lists can show it without decoding the
  // dataset.
  SetColumnIfPresent(*row, "dicomhl7id", placerOrder);
  SetColumnIfPresent(*row, "messagetype", messageType);
  SetColumnIfPresent(*row, "dcm100010", patientName);
  Database().MarkReceivedHere(*row);
  // The entries made from the old data go with the new data's insert, or neither happens.
  TDBWriteSet set;
  // Without an id there are no earlier entries to remove, and the set holds just the insert.
  if (!id.empty()) {
    TWorklistDBWriter writer;
    writer.SetDBInterface(&Database());
    writer.DeleteByInputDataID(set, id);
  }
  set.Insert("WORKLISTINPUTDATA", *row);
  if (!Database().Write(set)) throw EVexoException("Unable to insert the incoming worklist data.");
  // Reached only after the write succeeded, as a failed one throws above. Without a session, user
  // and address are logged as empty.
  AccessLog().Log(Session ? Session->UserID : "", Session ? Session->IPAddress : "", Param("SERVERPATID"), "", "ris",
                  Name, atWrite);
  // A missing or refused return address leads to the rule list.
  RedirectTo(IsLocalBackUrl(backUrl) ? backUrl : "admin/worklist");
}

// Links the path part "worklist" to this page; the same word is used in the addresses built above.
// The factory makes a new object for each call, so state such as Name and HiddenFields is not
// shared between page objects.
void RegisterWorklistAdminPage() {
  AdminPages().Register("worklist",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TWorklistAdminHtmlObject>(p); });
}

}  // namespace vexo
