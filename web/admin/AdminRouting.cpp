/*
 * Serves the admin pages for routes: the list, the delivery history of one route, the add and edit
 * form, deletion, and starting or stopping. CallFunctionAndSetResultType picks a handler by the
 * function name in the URL; the handler reads Params, works on database rows through DB, and ends
 * either in Answer with a page or in a redirect. A TRouteForm carries the field values between the
 * stored row, the form and a save, so a refused save can show the form again with the input. The
 * conditions of a route are one rule text in the row: TRoutingRule decodes it for the form and
 * encodes the posted fields again.
 */
#include "web/admin/AdminRouting.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "dicom/DataDictionary.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/ModuleTemplates.h"
#include "dicom/NumericElements.h"
#include "notify/RoutingRule.h"
#include "base/DateTime.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "web/FieldDefinitions.h"
#include "web/HtmlDicomFields.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminStatus.h"

namespace vexo {

namespace {

// Row limit for the route list and for the user queries that fill the receiver and sender choices.
constexpr int32_t kRoutingListRows = 10000;
// The history query sorts by lastupdate descending, so this limit keeps the newest entries.
constexpr int32_t kRoutingHistoryRows = 300;
// The letters are the values of the lastseriesstatus column; the captions are English keys,
// translated when a table is built. ShowRoutes also sets "e" itself for a route that has no status
// row yet.
const std::pair<const char*, const char*> kRoutingOutcomes[] = {
    {"s", "Success"}, {"r", "Retry"}, {"f", "Failed"}, {"n", "No match"}, {"d", "Duplicate"}, {"e", "Empty"}};

constexpr int kRoutingConditionRows = 3;
// Minutes as stored in retryminutes; 0 and the negative values are special choices, not durations.
const std::pair<int, const char*> kRoutingRetryChoices[] = {
    {0, "Never"},          {1, "One Minute"}, {5, "Five Minutes"}, {15, "Fifteen Minute"},
    {60, "One Hour"},      {1440, "One Day"},  {-1, "Ever"},        {-2, "Ever with Error Notification (10 Min)"}};
// SaveRoute accepts an operator only if it is in this list, because it becomes part of the rule
// text.
const char* const kRoutingOperators[] = {"=", "<", ">", "<=", ">=", "!="};
// The account types that can receive a route.
const std::vector<std::string> kRoutingReceiverTypes = {"CommonUser", "DicomPrinter", "DicomBurner", "Physician"};

// Decides how a condition value is parsed from the form and shown in it. Other marks a tag that
// cannot carry a number-and-date condition: ConvertConditionValue refuses it and
// FormatConditionValue returns an empty text.
enum class TRoutingValueKind { Other, Float, Integer, DateTime, Time };

// The kind of a number-and-date condition by the element the dictionary makes for the tag.
TRoutingValueKind RoutingValueKind(const std::string& tagKey) {
  // HexToTag needs a clean key, so this test comes first. "00080021" passes; "0008,0021" has nine
  // characters and ends as Other.
  if (tagKey.size() != 8 || !IsHexString(tagKey)) return TRoutingValueKind::Other;
  // The class of the created element decides the kind. A null element fails each dynamic_cast
  // below and so also ends as Other.
  auto element = CreateDataElement(HexToTag(tagKey));
  if (dynamic_cast<TFloatDataElement*>(element.get())) return TRoutingValueKind::Float;
  if (dynamic_cast<TIntegerDataElement*>(element.get())) return TRoutingValueKind::Integer;
  // Times are split from dates because they are parsed and formatted without a date part.
  if (dynamic_cast<TDateTimeDataElement*>(element.get()))
    return element->GetVR() == VR_TM ? TRoutingValueKind::Time : TRoutingValueKind::DateTime;
  return TRoutingValueKind::Other;
}

// "value=caption" options of a True/False select. Option captions are plain text: the
// select escapes them as it writes them.
std::vector<std::string> RoutingFlagItems(const std::function<std::string(const std::string&)>& t) {
  return {"t=" + t("True"), "f=" + t("False")};
}

// Caption and description are HTML, which the callers escape, while the items are plain
// "value=caption" texts. The argument selected is the value part, for example "15" for "15=Fifteen
// Minute".
TSelectHtmlFormField* AddRoutingSelect(TAdminForm& form, const std::string& caption, const std::string& name,
                                       const std::string& description, std::vector<std::string> items,
                                       const std::string& selected) {
  auto* select = AddNewField<TSelectHtmlFormField>(form, caption, name, description);
  select->Items = std::move(items);
  select->SelectValue(selected);
  return select;
}

}  // namespace

// Makes a column that holds outcome letters show translated captions instead. The route list and
// the history share it, so both use the same wording.
void AddOutcomeTexts(THtmlTableColumn& column, const std::string& language) {
  for (const auto& [letter, caption] : kRoutingOutcomes)
    column.AddValueText(letter, TranslateOrKeep(caption, language));
}

// Returns the untranslated caption, "Retry" for "r", and an empty string for a letter that is not
// in the table. The comparison is by content, since letter is a std::string.
std::string RoutingOutcomeCaption(const std::string& letter) {
  for (const auto& [l, caption] : kRoutingOutcomes)
    if (letter == l) return caption;
  return "";
}

// The name matches the key in RegisterRoutingAdminPage and the path admin/routing that the links
// and redirects here use.
TRoutingAdminHtmlObject::TRoutingAdminHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "routing";
}

std::string TRoutingAdminHtmlObject::T(const std::string& text) const {
  return TranslateOrKeep(text, Language);
}

// The body has to be added before BuildPage, which puts the finished page together. HttpStatus is
// left alone, so a caller such as AnswerRouteNotFound can set it beforehand.
void TRoutingAdminHtmlObject::Answer(const std::string& body) {
  AddBodyMain(body);
  ResultType = hrString;
  ContentType = "text/html";
  ResultString = BuildPage();
}

// A request without any parameters reads as empty fields instead of dereferencing a null Params.
std::string TRoutingAdminHtmlObject::Param(const std::string& name) const { return Params ? Params->Value(name) : ""; }

// Used after a change, so that reloading the browser page loads the list and does not repeat the
// change.
void TRoutingAdminHtmlObject::RedirectToList() {
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/routing";
}

// The group entry has no URL of its own. Both sub-entries name their parent by the same escaped
// text, so group must be passed unchanged. On the edit form or the history only the group is
// marked as active, because neither sub-entry matches the function name.
void TRoutingAdminHtmlObject::RenderBeforeChildren() {
  const std::string group = HtmlEscape(T("Routing"));
  AddModelMenuItem(group, "", "", OnRequestPath);
  AddModelMenuItem(HtmlEscape(T("List Routes")), "", BasePath + "admin/routing", OnRequestPath && FunctionName.empty(),
                   {group});
  AddModelMenuItem(HtmlEscape(T("Add routing")), "", BasePath + "admin/routing/add",
                   OnRequestPath && FunctionName == "add", {group});
}

// An unknown function name gives heNotFound, and an exception from a handler becomes heException
// with its message. Refused input and a missing route still return heNone, because their handlers
// have already answered with a page of their own.
THtmlObjectErrors TRoutingAdminHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  try {
    // The empty name shows the list of routes, while "list" shows the history of a single one.
    if (functionName.empty())
      ShowRoutes();
    else if (functionName == "list")
      ShowRouteStatus();
    else if (functionName == "add")
      ShowAddForm();
    else if (functionName == "edit")
      ShowEditForm();
    else if (functionName == "insert")
      SaveRoute();
    else if (functionName == "del")
      ConfirmDelete();
    else if (functionName == "realdel")
      DeleteRoute();
    else if (functionName == "toggle")
      ToggleRoute();
    else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TRoutingAdminHtmlObject. Message: ") + e.what();
    return heException;
  }
  return heNone;
}

// Builds the list from the routing rows plus one extra query per route for its latest status.
void TRoutingAdminHtmlObject::ShowRoutes() {
  auto rows = DB->SelectDatasets("select * from routing r order by name", {}, kRoutingListRows);
  for (size_t i = 0; i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    // These two columns are not in the query result. They are added to the rows in memory so that
    // the table can show them like stored ones.
    row.AddField("lastseriesdate", ftDateTime, 0);
    row.AddField("lastseriesstatus", ftString, 64);
    // Descending by lastupdate with a limit of one row gives the newest status of the route.
    auto last = DB->GetDatasetsByField("ROUTINGSTATUS", "routeid", RowFieldText(row, "id"), 1, "lastupdate desc");
    // A route that has not handled anything yet shows "Empty" and no date.
    if (last->Count() == 0) {
      row.FieldByName("lastseriesstatus")->SetAsString("e");
      continue;
    }
    const TBaseDataset& status = last->GetItem(0);
    TRepDataItem* date = status.FieldByName("lastseriesdate");
    // The stored time is UTC and the page shows local time. Without a stored date the cell stays
    // unset.
    if (date && date->HasValue) row.FieldByName("lastseriesdate")->SetAsDateTime(UTCToLocal(date->GetAsDateTime()));
    row.FieldByName("lastseriesstatus")->SetAsString(RowFieldText(status, "lastseriesstatus"));
  }
  // The table works on the rows through a plain pointer, so rows must live until GetHtml has run.
  THtmlDBStatusTable table(rows.get());
  table.SetLanguage(Language);
  table.SetFormatSettings(FormatSettings);
  table.SetBaseUrl(BasePath);
  table.SetCssClass("managetable");
  table.SetTitle(HtmlEscape(T("Routings")));
  table.SetEditUrl("admin/routing/edit");
  table.SetDeleteUrl("admin/routing/del");
  table.SetStatusFieldName("status");
  const std::string layout = Session ? Session->Layout : Layout;
  // The second argument is the value of the status column: "t" is a running route, "f" a stopped
  // one. The icon links to ToggleRoute, hence the hint names the opposite action.
  table.AddStatus(T("Running"), "t", layout + "roundgreen.png", "admin/routing/toggle", T("Stop routing"), false);
  table.AddStatus(T("Stopped"), "f", layout + "roundred.png", "admin/routing/toggle", T("Start routing"), false);
  // The <!--id--> mark stands for the id of the row, so each route links to its own history.
  table.Links.push_back("<a href=\"" + BasePath + "admin/routing/list?id=<!--id-->\" title=\"\">" +
                        HtmlEscape(T("List")) + "</a>");
  table.AddColumn(T("Name"), "name", false, false);
  table.AddColumn(T("Description"), "description", false, false);
  THtmlTableColumn& receiver = table.AddColumn(T("Receiver"), "receiver", false, false);
  // The receiver column holds a user id; the value texts turn it into the AE title of that user.
  auto users = DB->GetDatasetsOfTable("USERS", kRoutingListRows);
  for (size_t i = 0; i < users->Count(); ++i)
    receiver.AddValueText(RowFieldText(users->GetItem(i), "id"), RowFieldText(users->GetItem(i), "aetitle"));
  table.AddColumn(T("Series Received Date"), "lastseriesdate", false, false);
  AddOutcomeTexts(table.AddColumn(T("Last Series Status"), "lastseriesstatus", false, false), Language);
  Answer(table.GetHtml());
}

// Shows the latest deliveries of one route, with the series and patient where they can still be
// found.
void TRoutingAdminHtmlObject::ShowRouteStatus() {
  const std::string id = Params ? Params->Value("id") : "";
  // A route that no longer exists gets the heading "Unknown", but its status rows are still
  // queried by the id from the request.
  auto route = DB->GetDatasetByID("ROUTING", id);
  const std::string heading =
      "<h2>" + HtmlEscape(T("Route")) + " " + HtmlEscape(route ? RowFieldText(*route, "name") : T("Unknown")) + "</h2>";
  // The joins lead from the status row to the series by its UID, then to the study and the
  // patient. They are left joins so that a status row stays visible when the series, study or
  // patient is not in the database; those cells are then empty.
  auto rows = DB->SelectDatasets(
      "SELECT p.id, p.DCM100010, ser.DCM080021, ser.DCM080031, r.ID as statusid, r.lastupdate, r.LASTSERIESUID, "
      "r.LASTSERIESDATE, r.LASTSERIESSTATUS FROM ROUTINGSTATUS r left join DICOMSERIES ser on (ser.DCM20000E = "
      "r.LASTSERIESUID) left join STUDY st on (st.DCM20000D = ser.DCM20000D) left join PATIENTS p on (p.ID = "
      "st.SERVERPATID) where r.routeid = :0 order by r.lastupdate desc",
      {id}, kRoutingHistoryRows);
  const std::string nameTemplate = Session ? Session->Settings.GetValue("global.personname") : "";
  for (size_t i = 0; i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    // Only the two server timestamps are shifted from UTC. The series date and time are shown as
    // they are stored.
    ShiftColumnToLocalTime(row, "lastupdate");
    ShiftColumnToLocalTime(row, "lastseriesdate");
    TRepDataItem* date = row.FieldByName("dcm080021");
    TRepDataItem* time = row.FieldByName("dcm080031");
    // A TDateTime counts days, with the time of day as the fraction, so adding joins the two
    // columns: 46000 plus 0.5 is noon of day 46000. If either value is missing, the date column
    // stays as it was.
    if (date && date->HasValue && time && time->HasValue)
      date->SetAsDateTime(date->GetAsDateTime() + time->GetAsDateTime());
    FormatPatientNameColumn(row, nameTemplate);
  }
  THtmlDBTable table(rows.get());
  table.SetLanguage(Language);
  table.SetFormatSettings(FormatSettings);
  table.SetBaseUrl(BasePath);
  table.SetCssClass("managetable");
  // In this query id is the patient's id, which is what the access log filter needs; the id of the
  // status row is selected as statusid.
  table.Links.push_back("<a href=\"" + BasePath + "admin/accesslog?SERVERPATID=<!--id-->\" title=\"\">" +
                        HtmlEscape(T("Access Log")) + "</a>");
  table.AddColumn(T("Routing Date"), "lastupdate", false, false);
  table.AddColumn(T("Series Received Date"), "lastseriesdate", false, false);
  table.AddColumn(T("Series Date"), "dcm080021", false, false);
  table.AddColumn(T("Patient's Name"), "dcm100010", false, false);
  AddOutcomeTexts(table.AddColumn(T("Status"), "lastseriesstatus", false, false), Language);
  Answer(heading + table.GetHtml());
}

// ---------------------------------------------------------------- the route form

void TRoutingAdminHtmlObject::ShowAddForm() { ShowRoutingForm("", TRouteForm()); }

// Answers with status 404 and a page that links back to the list. Edit, save and the delete
// confirmation use it when the id finds no row.
void TRoutingAdminHtmlObject::AnswerRouteNotFound() {
  HttpStatus = htNotFound;
  Answer("<div class=\"alert alert-danger\">" + HtmlEscape(T("The route does not exist.")) + " <a href=\"" +
         BasePath + "admin/routing\">" + HtmlEscape(T("List Routes")) + "</a></div>\n");
}

// Copies the stored row into a TRouteForm. The rule text goes in undecoded, because
// ShowRoutingForm decodes it for stored and for refused input alike.
void TRoutingAdminHtmlObject::ShowEditForm() {
  const std::string id = Param("id");
  auto route = DB->GetDatasetByID("ROUTING", id);
  if (!route) return AnswerRouteNotFound();
  TRouteForm values;
  values.ID = RowFieldText(*route, "id");
  values.Name = RowFieldText(*route, "name");
  values.Description = RowFieldText(*route, "description");
  values.Receiver = RowFieldText(*route, "receiver");
  values.RuleText = RowFieldText(*route, "rule");
  values.Enhanced = RowFieldText(*route, "enhanced");
  // An empty or unreadable column counts as 0.
  values.RetryMinutes = RouteRetryMinutes(StrToIntDef(RowFieldText(*route, "retryminutes"), 0));
  // Whatever is not "t", an empty column included, is shown as False, so the select always has a
  // matching option.
  values.FromBegin = RowFieldText(*route, "frombegin") == "t" ? "t" : "f";
  values.StoreCommit = RowFieldText(*route, "storecommit") == "t" ? "t" : "f";
  ShowRoutingForm("", values);
}

// Draws the form for a new route, a stored one or a refused save. An empty values.ID means a new
// route and decides the title, the button and, through the hidden id field, whether SaveRoute
// inserts or updates. errorText is put into the page as HTML, so callers must escape whatever user
// input it contains.
void TRoutingAdminHtmlObject::ShowRoutingForm(const std::string& errorText, const TRouteForm& values) {
  auto t = [this](const std::string& text) { return T(text); };
  SetFocusFirstField(true);
  // The decoded rule fills the lower half of the form; the text that comes back in the second
  // argument is not shown.
  TRoutingRule rule;
  std::string ignored;
  rule.DecodeRuleText(values.RuleText, ignored, Language);

  TAdminForm form;
  form.SetAction("insert");
  form.SetTitle(HtmlEscape(T(values.ID.empty() ? "Add routing" : "Edit routing.")));
  form.SetSubmitCaption(T(values.ID.empty() ? "Insert" : "Update"));
  form.AddHiddenField("id", values.ID);
  form.AddHiddenField("oldrule", values.RuleText);
  // Carried along as a hidden field, so the return address also survives a refused save, which
  // shows this form again.
  const std::string backUrl = Param("backurl");
  if (!backUrl.empty()) form.AddHiddenField("backurl", backUrl);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Name")), "name", "", values.Name);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Description")), "desc", "", values.Description);

  std::vector<std::string> receivers;
  // The placeholders :0 to :3 take the entries of kRoutingReceiverTypes in order. A further
  // account type needs a further clause here as well.
  auto nodes = DB->SelectDatasets(
      "select * from users where   (usertype = :0) or   (usertype = :1) or   (usertype = :2) or   (usertype = :3)  "
      "order by loginname",
      kRoutingReceiverTypes, kRoutingListRows);
  for (size_t i = 0; i < nodes->Count(); ++i) {
    const TBaseDataset& node = nodes->GetItem(i);
    // A receiver must have an address and a port to be connected to. SaveRoute repeats this test
    // on the posted id.
    if (RowFieldText(node, "ipaddress").empty() || RowFieldText(node, "ipport").empty()) continue;
    receivers.push_back(RowFieldText(node, "id") + "=" + RowFieldText(node, "aetitle"));
  }
  AddRoutingSelect(form, HtmlEscape(T("Receiver")), "receiver", "", receivers, values.Receiver);

  std::vector<std::string> retries;
  bool knownRetry = false;
  for (const auto& [minutes, caption] : kRoutingRetryChoices) {
    retries.push_back(std::to_string(minutes) + "=" + T(caption));
    // The select can only show a listed value. A stored 5 stays "Five Minutes", whereas 7 matches
    // nothing and the form preselects 0, "Never".
    knownRetry = knownRetry || minutes == values.RetryMinutes;
  }
  AddRoutingSelect(form, HtmlEscape(T("Connection Error Retry")), "retryminutes",
                   HtmlEscape(T("How long should the server try to send the series, if the connection to the receiver "
                                "fails.")),
                   retries, std::to_string(knownRetry ? values.RetryMinutes : 0));

  // The values are empty for off, "all", "prior" or a tag key of eight hex digits; SaveRoute
  // accepts just these forms.
  std::vector<std::string> enhanced = {"=" + T("False"), "all=" + T("All"), "prior=" + T("Prior")};
  TDicomDataset modules;
  // The merged modules serve only as a list of study and series tags to offer; no values are read
  // from them.
  TDefinedDicomDataset::MergeInto<TDICOMGeneralStudyModule>(modules);
  TDefinedDicomDataset::MergeInto<TDICOMPatientStudyModule>(modules);
  TDefinedDicomDataset::MergeInto<TDICOMGeneralSeriesModule>(modules);
  for (int i = 0; i < modules.GetCount(); ++i) {
    const TDataElement* element = modules.GetElement(i);
    const uint32_t tag = element->GetTag();
    // Sequences and the two tags named here are not offered.
    if (tag == 0x00324000 || tag == 0x00204000 || element->GetVR() == VR_SQ) continue;
    enhanced.push_back(TagToHex(tag) + "=" + T(DataDictionary().GetName(tag)));
  }
  AddRoutingSelect(form, HtmlEscape(T("Enhanced Routing")), "enhanced", HtmlEscape(T("Send all patients series.")),
                   enhanced, values.Enhanced);
  AddRoutingSelect(form, HtmlEscape(T("From Beginning")), "frombegin",
                   HtmlEscape(T("Start routing with the oldest data available in the system.")), RoutingFlagItems(t),
                   values.FromBegin);
  AddRoutingSelect(form, HtmlEscape(T("Use Storage Commitment")), "storecommit",
                   HtmlEscape(T("Warning: Storage commitment may consume a lot of time. Use this option only if the "
                                "receiver ist not reliable.")),
                   RoutingFlagItems(t), values.StoreCommit);

  AddNewField<TSubHeaderHtmlFormField>(form, HtmlEscape(T("Rules")));
  // A sender is stored in the rule by AE title, not by user id, so the title is both value and
  // caption. Unlike a receiver it needs no port, since nothing is sent to it here.
  std::vector<std::string> senders = {"=" + T("None")};
  auto users = DB->GetDatasetsOfTable("USERS", kRoutingListRows);
  for (size_t i = 0; i < users->Count(); ++i) {
    const TBaseDataset& user = users->GetItem(i);
    const std::string ae = RowFieldText(user, "aetitle");
    if (ae.empty() || RowFieldText(user, "ipaddress").empty()) continue;
    senders.push_back(ae + "=" + ae);
  }
  AddRoutingSelect(form, HtmlEscape(T("Incoming AETitle")), "inaetitle", "", senders, rule.AETitle);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Activity Time")), "activetime",
                                    HtmlEscape(T("Restrict routing to a fixed period of time.")),
                                    rule.ActiveTime.Text);
  AddRoutingSelect(form, HtmlEscape(T("Route Whole Day")), "routewholedayintimerange",
                   HtmlEscape(T("This setting applies only when \"Activity Time\" is set. Should in the \"Activity "
                                "Time\" all DICOM data from the last 24h been routed?")),
                   RoutingFlagItems(t), rule.IsWholeDay() ? "t" : "f");
  auto* weekdays = AddNewField<TGroupedMultiCheckboxHtmlFormField>(
      form, HtmlEscape(T("Week days")), "weekdays",
      HtmlEscape(T("Restrict routing rule to certain week days.") + " " +
                 T("None selected and all select mean both that the rule is active every day.")));
  weekdays->SetColumnCount(7);
  // Digit d belongs to ShortDayNames[d - 1], so 1 is the first name. Starting at 2 and ending with
  // 1 moves that first day to the end of the row, which gives Monday to Sunday when the names
  // begin with Sunday.
  for (int d : {2, 3, 4, 5, 6, 7, 1}) {
    const std::string digit = std::to_string(d);
    const bool ticked = std::find(rule.Weekdays.begin(), rule.Weekdays.end(), digit) != rule.Weekdays.end();
    weekdays->AddItem(HtmlEscape(FormatSettings.ShortDayNames[d - 1]), "weekdays." + digit, "weekdays", ticked, "");
  }

  // The tag lists live until the form is rendered below.
  TAutoRoutingStringFieldDefs textTags;
  TAutoRoutingNumAndDateFieldDefs numberTags;
  // This first line is translated already, which is why the translation loop below starts at index
  // 1.
  textTags.Lines = {"=" + T("None")};
  numberTags.Lines = {"=" + T("None")};
  textTags.Fill(*DB);
  numberTags.Fill(*DB);
  // Translated; plain text like every option caption (escaped once, when written).
  for (TSearchFieldDefs* list : {static_cast<TSearchFieldDefs*>(&textTags), static_cast<TSearchFieldDefs*>(&numberTags)})
    for (int i = 1; i < list->Count(); ++i) list->SetValue(i, T(list->Value(i)));
  // Rows beyond the conditions of the rule are left blank. With one stored condition, row 0 is
  // filled and rows 1 and 2 are free for new ones.
  for (int row = 0; row < kRoutingConditionRows; ++row) {
    const bool used = row < rule.GetStringConditionCount();
    auto* field = AddNewField<TPropertyListWithEditAndPercentageHtmlFormField>(
        form, HtmlEscape(T("DICOM Field")), "df." + std::to_string(row), HtmlEscape(T("String value")),
        textTags.Lines, used ? rule.GetStringConditionValue(row) : "");
    field->SetExactMatchCaption(T("Exact match (no fuzzy search)"));
    field->SetTag(used ? rule.GetStringConditionTag(row) : "");
    // A percentage of -1 means that none is given; SaveRoute turns an empty field back into the
    // same value.
    field->SetPercentage(used ? rule.GetStringConditionPercent(row) : -1);
  }
  // The number and date values are stored in a form that does not depend on the user, so each goes
  // through FormatConditionValue before it is shown.
  for (int row = 0; row < kRoutingConditionRows; ++row) {
    const bool used = row < rule.GetNumAndDateConditionCount();
    const std::string tag = used ? rule.GetNumAndDateConditionTag(row) : "";
    auto* field = AddNewField<TPropertyListWithEditAndComparisonOperatorHtmlFormField>(
        form, HtmlEscape(T("DICOM Field")), "dfn." + std::to_string(row), HtmlEscape(T("Number")), numberTags.Lines,
        used ? FormatConditionValue(tag, rule.GetNumAndDateConditionValue(row)) : "");
    field->SetTag(tag);
    field->SetComparisonOperator(used ? rule.GetNumAndDateConditionOperator(row) : "=");
  }
  Answer((errorText.empty() ? "" : "<div class=\"alert alert-danger\">" + errorText + "</div>\n") + form.GetHtml());
}

// Turns a stored condition value into text in the user's format, the counterpart of
// ConvertConditionValue. A tag of another kind or a value that throws while being read gives an
// empty field, so the form still opens.
std::string TRoutingAdminHtmlObject::FormatConditionValue(const std::string& tagKey,
                                                          const std::string& storedValue) const {
  try {
    switch (RoutingValueKind(tagKey)) {
      case TRoutingValueKind::Float: return FloatToStrEx(RuleConditionNumber(storedValue), FormatSettings);
      case TRoutingValueKind::Integer: return std::to_string(RuleConditionInteger(storedValue));
      case TRoutingValueKind::Time: return TimeToStrEx(RuleConditionDateTime(storedValue), FormatSettings);
      case TRoutingValueKind::DateTime: return DateTimeToStrEx(RuleConditionDateTime(storedValue), FormatSettings);
      case TRoutingValueKind::Other: return "";
    }
  } catch (const std::exception&) {
  }
  return "";
}

// Turns the user's text into the stored form, in place. The value is replaced only on success; on
// false it still holds what was typed, and SaveRoute quotes that in its message.
bool TRoutingAdminHtmlObject::ConvertConditionValue(const std::string& tagKey, std::string& value) const {
  try {
    switch (RoutingValueKind(tagKey)) {
      case TRoutingValueKind::Float: {
        double number = 0;
        // Read with the user's settings and written with the default ones. With a decimal comma in
        // FormatSettings, "1,5" is read as one and a half and stored with the default separator,
        // so the rule means the same for every user.
        if (!TryStrToFloatEx(Trim(value), number, FormatSettings)) return false;
        value = FloatToStrEx(number, DefaultFormatSettings);
        return true;
      }
      case TRoutingValueKind::Integer: {
        auto number = ParseInt64(Trim(value));
        if (!number) return false;
        value = std::to_string(*number);
        return true;
      }
      case TRoutingValueKind::Time:
        // Unreadable times and dates are reported by an exception, which the handler below turns
        // into false. The last argument tells a pure time (true) from a date with time (false).
        value = RuleConditionDateTimeText(StrToTimeEx(Trim(value), FormatSettings), true);
        return true;
      case TRoutingValueKind::DateTime:
        value = RuleConditionDateTimeText(StrToCompleteDateTimeEx(Trim(value), FormatSettings), false);
        return true;
      case TRoutingValueKind::Other: return false;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// Checks all fields and collects the messages before anything is written, so the user sees every
// problem at once. The row is written only if there are none, and then the browser is redirected.
void TRoutingAdminHtmlObject::SaveRoute() {
  TRouteForm values;
  values.ID = Param("id");
  // The edit of a route deleted meanwhile neither brings it back nor blames the input.
  std::unique_ptr<TRepDataset> stored;
  if (!values.ID.empty() && !(stored = DB->GetDatasetByID("ROUTING", values.ID))) return AnswerRouteNotFound();
  values.Name = Param("name");
  values.Description = Param("desc");
  values.Receiver = Param("receiver");
  values.Enhanced = Param("enhanced");
  values.FromBegin = Param("frombegin") == "t" ? "t" : "f";
  values.StoreCommit = Param("storecommit") == "t" ? "t" : "f";
  std::string errors;
  // The messages are joined as HTML, so input quoted in one is escaped before it gets here.
  auto fail = [&](const std::string& message) { errors += message + "<br />\n"; };
  // The rule text has no quoting: a "," would end the part and start another.
  auto plainPart = [&](const std::string& value) {
    if (value.find(',') == std::string::npos) return true;
    fail(FillFormat(T("The value \"%s\" must not contain a comma."), {HtmlEscape(value)}));
    return false;
  };
  // Tests a key by its form and reports a bad one. The enhanced choice and both condition kinds
  // use it.
  auto tagKey = [&](const std::string& tag) {
    if (tag.size() == 8 && IsHexString(tag)) return true;
    fail(FillFormat(T("Unknown DICOM field \"%s\"."), {HtmlEscape(tag)}));
    return false;
  };

  if (values.Name.size() < 2) fail(T("Routing name is too short!"));
  std::string receiverAE;
  bool receiverOffered = false;
  if (!values.Receiver.empty()) {
    // The posted id need not come from the select, so the account is loaded and held to the same
    // conditions as the offered receivers: address, port and account type.
    auto node = DB->GetDatasetByID("USERS", values.Receiver);
    receiverOffered = node && !RowFieldText(*node, "ipaddress").empty() && !RowFieldText(*node, "ipport").empty() &&
                      std::find(kRoutingReceiverTypes.begin(), kRoutingReceiverTypes.end(),
                                RowFieldText(*node, "usertype")) != kRoutingReceiverTypes.end();
    // Stays empty for a refused receiver, so the comparison with the sender below cannot add a
    // second message.
    if (receiverOffered) receiverAE = RowFieldText(*node, "aetitle");
  }
  if (!receiverOffered) fail(T("No receiver defined!"));
  if (auto retry = ParseInt32(Param("retryminutes")))
    values.RetryMinutes = *retry;
  else
    fail(T("Connection error retry wrong value."));
  const std::string enhanced = values.Enhanced;
  if (!enhanced.empty() && enhanced != "all" && enhanced != "prior") tagKey(enhanced);

  TRoutingRule rule;
  const std::string sender = Param("inaetitle");
  if (plainPart(sender)) rule.SetAETitle(sender);
  // Such a route would send a node its own series back.
  if (!sender.empty() && sender == receiverAE) fail(T("Incoming modality and receiver are identical."));
  const std::string activeTime = Param("activetime");
  if (plainPart(activeTime)) {
    // Translated here: the rule's own translation needs a language with a catalogue.
    const std::string message = rule.ActiveTime.Assign(activeTime);
    if (!message.empty()) fail(HtmlEscape(T(message)));
  }
  // The whole-day option has a meaning only together with an activity time; without one it is
  // dropped.
  rule.SetWholeDay(rule.ActiveTime.Set && Param("routewholedayintimerange") == "t");
  // Stores the ticked days as digits in ascending order. With none ticked the list stays empty,
  // which the form describes as active every day.
  for (int d = 1; d <= 7; ++d)
    if (Param("weekdays." + std::to_string(d)) == "t") rule.Weekdays.push_back(std::to_string(d));
  for (int row = 0; row < kRoutingConditionRows; ++row) {
    const std::string name = "df." + std::to_string(row);
    // A row with only a tag or only a value counts as unused and is skipped without a message.
    const std::string tag = Param(name + ".tag"), value = Param(name + ".val"), percent = Param(name + ".per");
    // The value may hold any character: the rule text escapes what it cannot hold.
    if (tag.empty() || value.empty() || !tagKey(tag)) continue;
    // An empty percentage becomes -1, "80" becomes 80, and text that is not a number is an error.
    auto similarity = percent.empty() ? std::optional<int32_t>(-1) : ParseInt32(percent);
    if (!similarity) {
      fail(T("Worng fuzzy search percentage."));
      continue;
    }
    // Upper case gives each tag one spelling in the rule text: "0008103e" is stored as "0008103E".
    rule.AddStringCondition(UpperCase(tag), value, *similarity);
  }
  for (int row = 0; row < kRoutingConditionRows; ++row) {
    const std::string name = "dfn." + std::to_string(row);
    const std::string tag = Param(name + ".tag"), op = Param(name + ".co");
    std::string value = Param(name + ".val");
    if (tag.empty() || value.empty() || !tagKey(tag)) continue;
    if (std::find(std::begin(kRoutingOperators), std::end(kRoutingOperators), op) == std::end(kRoutingOperators)) {
      fail(FillFormat(T("Unknown comparison operator \"%s\"."), {HtmlEscape(op)}));
      continue;
    }
    // On success value now holds the stored form that is added to the rule below; on failure it is
    // still the typed text for the message.
    if (!ConvertConditionValue(tag, value)) {
      fail(FillFormat(T("Unable to set dicom value \"%s\"."), {HtmlEscape(value)}));
      continue;
    }
    rule.AddNumAndDateCondition(UpperCase(tag), value, op);
  }
  // Must follow the last condition. If the save is refused, the form is filled from this text, so
  // it shows the conditions that were accepted.
  values.RuleText = rule.GetRuleText();

  // This blank row has two uses: its columns give the permitted lengths for the check, and a new
  // route is inserted with it.
  auto empty = DB->CreateDataset("ROUTING");
  // The rule is measured as encoded text, since that is what the column has to hold.
  errors += ColumnLengthErrors(
      *empty, {{"Name", values.Name}, {"Rule", values.RuleText}, {"Description", values.Description}}, Language);
  if (!errors.empty()) return ShowRoutingForm(errors, values);

  // Sets just the columns the form edits, for insert and update alike; status is not among them.
  auto write = [&](TBaseDataset& row) {
    row.FieldByName("name")->SetAsString(values.Name);
    row.FieldByName("description")->SetAsString(values.Description);
    row.FieldByName("receiver")->SetAsString(values.Receiver);
    row.FieldByName("retryminutes")->SetAsInteger(values.RetryMinutes);
    row.FieldByName("enhanced")->SetAsString(values.Enhanced);
    row.FieldByName("frombegin")->SetAsString(values.FromBegin);
    row.FieldByName("storecommit")->SetAsString(values.StoreCommit);
    row.FieldByName("rule")->SetAsString(values.RuleText);
  };
  bool written = false;
  try {
    if (values.ID.empty()) {
      write(*empty);
      // A new route starts stopped and runs only after it has been started from the list.
      empty->FieldByName("status")->SetAsString("f");
      written = DB->InsertDataset("ROUTING", *empty);
    } else {
      // The row loaded at the beginning is written back, so columns outside the form, such as
      // status, keep the values they had then.
      write(*stored);
      written = DB->UpdateDataset("ROUTING", *stored);
    }
  } catch (const std::exception&) {
    // A database exception is treated like a refused write: the user gets the form with the input
    // back instead of an error page.
    written = false;
  }
  if (!written)
    return ShowRoutingForm(T(values.ID.empty() ? "Unable to insert data in database. Maybe routing already exists."
                                               : "Unable to update data in database. Maybe routing already exists."),
                           values);
  const std::string backUrl = Param("backurl");
  // Sets the list as the default target first; the next line replaces it if the request brought a
  // local return address. That address is relative to BasePath, so "admin/routing" is tested as
  // "/admin/routing".
  RedirectToList();
  if (!backUrl.empty() && IsLocalRedirectTarget("/" + backUrl)) RedirectUrl = BasePath + backUrl;
}

// ---------------------------------------------------------------- delete, toggle

void TRoutingAdminHtmlObject::ConfirmDelete() {
  const std::string id = Params ? Params->Value("id") : "";
  auto route = DB->GetDatasetByID("ROUTING", id);
  if (!route) return AnswerRouteNotFound();
  // Nothing is deleted here: the confirm link leads to realdel, the other one back to the list.
  // The name is escaped because the message around it contains markup.
  Answer(GetConfirmationHtml(FillFormat(T("Should routing: <b>%s</b> be deleted?"),
                                        {HtmlEscape(RowFieldText(*route, "name"))}),
                             BasePath + "admin/routing/realdel?id=" + UrlEncode(RowFieldText(*route, "id")),
                             BasePath + "admin/routing", HtmlEscape(T("Routing")), Language));
}

// An empty id skips the database call, and the user ends up on the list either way.
void TRoutingAdminHtmlObject::DeleteRoute() {
  const std::string id = Params ? Params->Value("id") : "";
  if (!id.empty()) DB->DeleteDataset("ROUTING", id);
  RedirectToList();
}

// Flips the stored status, so following the link twice restores the first state. An id without a
// route changes nothing and just returns to the list.
void TRoutingAdminHtmlObject::ToggleRoute() {
  const std::string id = Params ? Params->Value("id") : "";
  if (auto route = DB->GetDatasetByID("ROUTING", id)) {
    // Only "f" becomes "t"; any other value, an empty one included, becomes "f" and stops the
    // route.
    route->FieldByName("status")->SetAsString(RowFieldText(*route, "status") == "f" ? "t" : "f");
    DB->UpdateDataset("ROUTING", *route);
  }
  RedirectToList();
}

// Registers a factory rather than an object, so each call of it creates a new page object for the
// given parent. It has to run before admin/routing can be found in AdminPages.
void RegisterRoutingAdminPage() {
  AdminPages().Register("routing", [](TDynamicHtmlObject* p) { return std::make_unique<TRoutingAdminHtmlObject>(p); });
}

}  // namespace vexo
