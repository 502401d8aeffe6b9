#include "web/admin/AdminRouting.h"

#include <memory>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "dicom/PersonName.h"
#include "server/base/DateTime.h"
#include "server/base/Translate.h"
#include "session/SessionInfo.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminStatus.h"

namespace vexo {

namespace {

constexpr int32_t kRoutingListRows = 10000;
constexpr int32_t kRoutingHistoryRows = 300;
const std::pair<const char*, const char*> kRoutingOutcomes[] = {
    {"s", "Success"}, {"r", "Retry"}, {"f", "Failed"}, {"n", "No match"}, {"d", "Duplicate"}, {"e", "Empty"}};

std::string RoutingColumn(const TBaseDataset& row, const std::string& column) {
  TRepDataItem* item = row.FieldByName(column);
  return item && item->HasValue ? item->GetAsString() : "";
}

void ShiftToLocalTime(TBaseDataset& row, const std::string& column) {
  TRepDataItem* item = row.FieldByName(column);
  if (item && item->HasValue) item->SetAsDateTime(UTCToLocal(item->GetAsDateTime()));
}

void AddOutcomeTexts(THtmlTableColumn& column, const std::string& language) {
  for (const auto& [letter, caption] : kRoutingOutcomes)
    column.AddValueText(letter, Translator().FindLanguage(language) ? TranslateText(caption, language) : caption);
}

}  // namespace

std::string RoutingOutcomeCaption(const std::string& letter) {
  for (const auto& [l, caption] : kRoutingOutcomes)
    if (letter == l) return caption;
  return "";
}

TRoutingAdminHtmlObject::TRoutingAdminHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "routing";
}

std::string TRoutingAdminHtmlObject::T(const std::string& text) const {
  if (!Translator().FindLanguage(Language)) return text;
  return TranslateText(text, Language);
}

void TRoutingAdminHtmlObject::Answer(const std::string& body) {
  AddBodyMain(body);
  ResultType = hrString;
  ContentType = "text/html";
  ResultString = BuildPage();
}

void TRoutingAdminHtmlObject::RedirectToList() {
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/routing";
}

void TRoutingAdminHtmlObject::RenderBeforeChildren() {
  const std::string group = HtmlEscape(T("Routing"));
  AddModelMenuItem(group, "", "", OnRequestPath);
  AddModelMenuItem(HtmlEscape(T("List Routes")), "", BasePath + "admin/routing", OnRequestPath && FunctionName.empty(),
                   {group});
}

THtmlObjectErrors TRoutingAdminHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  try {
    if (functionName.empty())
      ShowRoutes();
    else if (functionName == "list")
      ShowRouteStatus();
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

void TRoutingAdminHtmlObject::ShowRoutes() {
  auto rows = DB->SelectDatasets("select * from routing r order by name", {}, kRoutingListRows);
  for (size_t i = 0; i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    row.AddField("lastseriesdate", ftDateTime, 0);
    row.AddField("lastseriesstatus", ftString, 64);
    auto last = DB->GetDatasetsByField("ROUTINGSTATUS", "routeid", RoutingColumn(row, "id"), 1, "lastupdate desc");
    if (last->Count() == 0) {
      row.FieldByName("lastseriesstatus")->SetAsString("e");
      continue;
    }
    const TBaseDataset& status = last->GetItem(0);
    TRepDataItem* date = status.FieldByName("lastseriesdate");
    if (date && date->HasValue) row.FieldByName("lastseriesdate")->SetAsDateTime(UTCToLocal(date->GetAsDateTime()));
    row.FieldByName("lastseriesstatus")->SetAsString(RoutingColumn(status, "lastseriesstatus"));
  }
  THtmlDBStatusTable table(rows.get());
  table.SetLanguage(Language);
  table.SetFormatSettings(FormatSettings);
  table.SetBaseUrl(BasePath);
  table.SetCssClass("managetable");
  table.SetTitle(HtmlEscape(T("Routings")));
  table.SetDeleteUrl("admin/routing/del");
  table.SetStatusFieldName("status");
  const std::string layout = Session ? Session->Layout : Layout;
  table.AddStatus(T("Running"), "t", layout + "roundgreen.png", "admin/routing/toggle", T("Stop routing"), false);
  table.AddStatus(T("Stopped"), "f", layout + "roundred.png", "admin/routing/toggle", T("Start routing"), false);
  table.Links.push_back("<a href=\"" + BasePath + "admin/routing/list?id=<!--id-->\" title=\"\">" +
                        HtmlEscape(T("List")) + "</a>");
  table.AddColumn(T("Name"), "name", false, false);
  table.AddColumn(T("Description"), "description", false, false);
  THtmlTableColumn& receiver = table.AddColumn(T("Receiver"), "receiver", false, false);
  auto users = DB->GetDatasetsOfTable("USERS", kRoutingListRows);
  for (size_t i = 0; i < users->Count(); ++i)
    receiver.AddValueText(RoutingColumn(users->GetItem(i), "id"), RoutingColumn(users->GetItem(i), "aetitle"));
  table.AddColumn(T("Series Received Date"), "lastseriesdate", false, false);
  AddOutcomeTexts(table.AddColumn(T("Last Series Status"), "lastseriesstatus", false, false), Language);
  Answer(table.GetHtml());
}

void TRoutingAdminHtmlObject::ShowRouteStatus() {
  const std::string id = Params ? Params->Value("id") : "";
  auto route = DB->GetDatasetByID("ROUTING", id);
  const std::string heading =
      "<h2>" + HtmlEscape(T("Route")) + " " + HtmlEscape(route ? RoutingColumn(*route, "name") : T("Unknown")) + "</h2>";
  auto rows = DB->SelectDatasets(
      "SELECT p.id, p.DCM100010, ser.DCM080021, ser.DCM080031, r.ID as statusid, r.lastupdate, r.LASTSERIESUID, "
      "r.LASTSERIESDATE, r.LASTSERIESSTATUS FROM ROUTINGSTATUS r left join DICOMSERIES ser on (ser.DCM20000E = "
      "r.LASTSERIESUID) left join STUDY st on (st.DCM20000D = ser.DCM20000D) left join PATIENTS p on (p.ID = "
      "st.SERVERPATID) where r.routeid = :0 order by r.lastupdate desc",
      {id}, kRoutingHistoryRows);
  const std::string nameTemplate = Session ? Session->Settings.GetValue("global.personname") : "";
  for (size_t i = 0; i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    ShiftToLocalTime(row, "lastupdate");
    ShiftToLocalTime(row, "lastseriesdate");
    TRepDataItem* date = row.FieldByName("dcm080021");
    TRepDataItem* time = row.FieldByName("dcm080031");
    if (date && date->HasValue && time && time->HasValue)
      date->SetAsDateTime(date->GetAsDateTime() + time->GetAsDateTime());
    TRepDataItem* name = row.FieldByName("dcm100010");
    if (name && name->HasValue) name->SetAsString(FormatPersonName(name->GetAsString(), nameTemplate));
  }
  THtmlDBTable table(rows.get());
  table.SetLanguage(Language);
  table.SetFormatSettings(FormatSettings);
  table.SetBaseUrl(BasePath);
  table.SetCssClass("managetable");
  table.Links.push_back("<a href=\"" + BasePath + "admin/accesslog?SERVERPATID=<!--id-->\" title=\"\">" +
                        HtmlEscape(T("Access Log")) + "</a>");
  table.AddColumn(T("Routing Date"), "lastupdate", false, false);
  table.AddColumn(T("Series Received Date"), "lastseriesdate", false, false);
  table.AddColumn(T("Series Date"), "dcm080021", false, false);
  table.AddColumn(T("Patient's Name"), "dcm100010", false, false);
  AddOutcomeTexts(table.AddColumn(T("Status"), "lastseriesstatus", false, false), Language);
  Answer(heading + table.GetHtml());
}

void TRoutingAdminHtmlObject::ConfirmDelete() {
  const std::string id = Params ? Params->Value("id") : "";
  auto route = DB->GetDatasetByID("ROUTING", id);
  if (!route) throw EVexoException("No route with id " + id);
  Answer(GetConfirmationHtml(FillFormat(T("Should routing: <b>%s</b> be deleted?"),
                                        {HtmlEscape(RoutingColumn(*route, "name"))}),
                             BasePath + "admin/routing/realdel?id=" + UrlEncode(RoutingColumn(*route, "id")),
                             BasePath + "admin/routing", HtmlEscape(T("Routing")), Language));
}

void TRoutingAdminHtmlObject::DeleteRoute() {
  const std::string id = Params ? Params->Value("id") : "";
  if (!id.empty()) DB->DeleteDataset("ROUTING", id);
  RedirectToList();
}

void TRoutingAdminHtmlObject::ToggleRoute() {
  const std::string id = Params ? Params->Value("id") : "";
  if (auto route = DB->GetDatasetByID("ROUTING", id)) {
    route->FieldByName("status")->SetAsString(RoutingColumn(*route, "status") == "f" ? "t" : "f");
    DB->UpdateDataset("ROUTING", *route);
  }
  RedirectToList();
}

void RegisterRoutingAdminPage() {
  AdminPages().Register("routing", [](TDynamicHtmlObject* p) { return std::make_unique<TRoutingAdminHtmlObject>(p); });
}

}  // namespace vexo
