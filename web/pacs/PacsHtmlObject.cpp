/*
 * Serves the PACS query page: it turns request parameters and saved query shortcuts into a DICOM
 * series query and renders the hits as nested patient, study and series blocks. A request first
 * mounts the registered child pages, then CallFunctionAndSetResultType picks the main page, the
 * terms page or a registered function. ShowMain fills SearchValues and ShortcutValues,
 * GetStandardQueryList runs them through RunQuery under the session's access rules, and
 * RenderQueryFormAndResultList builds the HTML. Other modules plug in through the process-wide,
 * mutex-guarded PacsExtensions registry, whose conditions are checked against the session before
 * an entry is used or linked. Params starts as the request's own list and is replaced by a private
 * copy on the first write.
 */
#include "web/pacs/PacsHtmlObject.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DicomDBFind.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/DataDictionary.h"
#include "dicom/DataElement.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/PersonName.h"
#include "dicom/QRLevel.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HtmlFields.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/WebServer.h"
#include "web/pacs/QueryShortcutRule.h"

namespace vexo {

namespace {

// Children mounted first, in this order; others follow in registration order.
const char* const kPacsChildOrder[] = {"viewer", "wado", "pacspat", "rem", "accesslog"};

// A missing element and an element without values both give an empty string. The render methods
// rely on this to detect a row without a usable id.
std::string FirstPacsValue(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* e = dataset.FindElement(tag);
  return e && e->GetCount() > 0 ? e->GetAsString(0) : "";
}

// Replaces the "%d" placeholders of text in order.
std::string FormatCounts(std::string text, std::initializer_list<int> values) {
  // Surplus values are dropped and surplus placeholders stay in the text. Restarting the search at
  // the front is fine because the inserted digits cannot form a new "%d". With {12, 3}, "%d
  // serie(s) found for %d patient(s)" becomes "12 serie(s) found for 3 patient(s)".
  for (int v : values) {
    size_t at = text.find("%d");
    if (at == std::string::npos) break;
    text.replace(at, 2, std::to_string(v));
  }
  return text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The length test must come first: for a text shorter than tail the unsigned subtraction would
  // wrap around and compare would throw.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the request names a search: a search field (its tag, alone or with the
// suffix of a name or age part), a query shortcut or a patient. Other parameters (a
// message after an action, the sort order, the series of a move) name none.
bool NamesSearch(const THttpParams* params) {
  if (params == nullptr) return false;
  for (size_t i = 0; i < params->Count(); ++i) {
    const std::string& line = (*params)[i];
    // For a line without '=' find returns npos, so the whole line counts as the name.
    const std::string name = line.substr(0, line.find('='));
    // Both "00100010" and "00100010.fn:1" count as search fields, while "001000101" does not,
    // because its ninth character is not a dot.
    if (name.size() >= 8 && IsHexString(name.substr(0, 8)) && (name.size() == 8 || name[8] == '.')) return true;
    if (SameText(name, "queryshortcut") || SameText(name, "SERVERPATID")) return true;
  }
  return false;
}

// The position in kPacsChildOrder is the rank, so "viewer" gives 0 and "accesslog" gives 4.
// Unlisted names share rank 5, and the stable sort in Children keeps them in registration order.
int ChildRank(const std::string& name) {
  for (size_t i = 0; i < std::size(kPacsChildOrder); ++i)
    if (name == kPacsChildOrder[i]) return static_cast<int>(i);
  return static_cast<int>(std::size(kPacsChildOrder));
}

}  // namespace

// ---------------------------------------------------------------- query identifiers

TWebQRDataset::TWebQRDataset() : TWebQRDataset(true) {}

// Builds the identifier the series queries start from. Elements added without a value constrain
// nothing and ask for the attribute to be returned. GetParamsQueryList and GetJobItemQueryList
// later call FindElement on the patient, study and series id keys without a null check, so these
// keys must stay in this constructor.
TWebQRDataset::TWebQRDataset(bool withSeries) {
  // ISO_IR 192 declares the text in the identifier as UTF-8.
  AddNewElement(0x00080005)->AddString("ISO_IR 192");
  AddNewElement(0x00080052)->AddString("SERIES");
  // The dictionary does not know the server patient id: made as a string element.
  AddElement(std::make_unique<TStringDataElement>(tagServerPatID, VR_LO));
  for (uint32_t tag : {0x00100010u, 0x00100020u, 0x00100021u, 0x00101002u, 0x00080020u, 0x00080030u, 0x0020000Du,
                       0x00080060u})
    AddNewElement(tag);
  // The series keys are left out for identifiers above series level. The default constructor
  // includes them.
  if (withSeries)
    for (uint32_t tag : {0x0020000Eu, 0x00080021u, 0x00080031u}) AddNewElement(tag);
}

// ---------------------------------------------------------------- extensions

void TPacsExtensions::RegisterFunction(const std::string& name, TPacsCondition condition, TFunction method) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find_if(functions_.begin(), functions_.end(), [&](auto& f) { return f.Name == name; });
  if (it != functions_.end()) *it = {name, std::move(condition), std::move(method)};
  else functions_.push_back({name, std::move(condition), std::move(method)});
}

void TPacsExtensions::RegisterChild(const std::string& name, TPacsCondition condition, TChildFactory factory) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find_if(children_.begin(), children_.end(), [&](auto& c) { return c.Name == name; });
  if (it != children_.end()) *it = {name, std::move(condition), std::move(factory)};
  else children_.push_back({name, std::move(condition), std::move(factory)});
}

// There is one job query for the whole process, and a later call replaces it. AddJobLinks tests
// the function before calling it, so an empty one is allowed and means that no item is shown as
// being in a job.
void TPacsExtensions::SetJobQuery(TJobQuery query) {
  std::lock_guard<std::mutex> g(lock_);
  jobQuery_ = std::move(query);
}

void TPacsExtensions::SetJobMenu(TMenuHook hook) {
  std::lock_guard<std::mutex> g(lock_);
  jobMenu_ = std::move(hook);
}

// Removes the name from both lists. The job query and the job menu hook have no name and stay set;
// they are cleared by setting an empty function.
void TPacsExtensions::Unregister(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  functions_.erase(std::remove_if(functions_.begin(), functions_.end(), [&](auto& f) { return f.Name == name; }),
                   functions_.end());
  children_.erase(std::remove_if(children_.begin(), children_.end(), [&](auto& c) { return c.Name == name; }),
                  children_.end());
}

// Returns a copy so that callers run the callbacks without holding lock_. The mutex is not
// recursive, so a callback that registered something while the lock was held would deadlock.
std::vector<TPacsExtensions::TFunctionEntry> TPacsExtensions::Functions() const {
  std::lock_guard<std::mutex> g(lock_);
  return functions_;
}

std::vector<TPacsExtensions::TChildEntry> TPacsExtensions::Children() const {
  std::vector<TChildEntry> list;
  {
    // The lock covers just the copy; sorting works on the local list and does not hold up other
    // threads.
    std::lock_guard<std::mutex> g(lock_);
    list = children_;
  }
  std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return ChildRank(a.Name) < ChildRank(b.Name); });
  return list;
}

TPacsExtensions::TJobQuery TPacsExtensions::JobQuery() const {
  std::lock_guard<std::mutex> g(lock_);
  return jobQuery_;
}

TPacsExtensions::TMenuHook TPacsExtensions::JobMenu() const {
  std::lock_guard<std::mutex> g(lock_);
  return jobMenu_;
}

TPacsExtensions& PacsExtensions() {
  // The function-local static is created on first use, and the language makes that initialization
  // thread-safe, so modules can register regardless of the order in which they start.
  static TPacsExtensions extensions;
  return extensions;
}

// ---------------------------------------------------------------- the page object

TPacsHtmlObject::TPacsHtmlObject(TDynamicHtmlObject* parent) : TBasicQueryHtmlObject(parent) { Name = "pacs"; }

// Either the full read right or at least one access rule opens the page. With rules alone the page
// opens but the query is narrowed, since RunQuery hands both the rules and the full read flag to
// the search.
bool TPacsHtmlObject::HasReadAccess() const {
  return Session && (Session->HasRight("pacs_fullread") || !Session->AccessRules.empty());
}

// Read access is required even when the condition names no right. HasReadAccess must be evaluated
// first because it also guards against a missing Session, which the second half dereferences.
bool TPacsHtmlObject::Meets(const TPacsCondition& condition) const {
  return HasReadAccess() && (condition.Right.empty() || Session->HasRight(condition.Right));
}

std::string TPacsHtmlObject::Param(const std::string& name) const { return Params ? Params->Value(name) : ""; }

// Copy on first write: the request's list is copied line by line and Params is pointed at the
// copy, so later reads through Param see the changes while the caller's list stays untouched. The
// object owns the copy, and further calls return the same one.
THttpParams& TPacsHtmlObject::OwnParams() {
  if (!ownParams_) {
    ownParams_ = std::make_unique<THttpParams>();
    if (Params)
      for (size_t i = 0; i < Params->Count(); ++i) ownParams_->Add((*Params)[i]);
    Params = ownParams_.get();
  }
  return *ownParams_;
}

// Replaces the entry that IndexOfName finds, or adds one if there is none. Use AppendParam instead
// where an existing value has to keep its place in front.
void TPacsHtmlObject::SetParam(const std::string& name, const std::string& value) {
  THttpParams& p = OwnParams();
  int at = p.IndexOfName(name);
  if (at >= 0) p.SetValueAt(static_cast<size_t>(at), value);
  else p.Add(name + "=" + value);
}

void TPacsHtmlObject::AppendParam(const std::string& name, const std::string& value) {
  OwnParams().Add(name + "=" + value);
}

THtmlObjectErrors TPacsHtmlObject::HandleRequest(THttpThrd* thrd) {
  if (HasReadAccess()) {
    // Children have to be mounted before the base class handles the request below. The render
    // methods also ask FindChild which of them exist, so a child the session may not use gets no
    // links either.
    for (auto& entry : PacsExtensions().Children()) {
      if (!Meets(entry.Condition) || !entry.Factory) continue;
      auto child = entry.Factory(*this);
      // A factory may return null to decline, and the page then works without that child.
      if (!child) continue;
      // The registered name replaces whatever the factory set, so FindChild("viewer") matches the
      // registration.
      child->Name = entry.Name;
      AddChild(std::move(child));
    }
    AccessLog().Log(Session->UserID, Session->IPAddress, "", "", "pacs", "main", atRead);
  }
  return TBasicQueryHtmlObject::HandleRequest(thrd);
}

// Runs the built-in functions first, then the registered ones whose name matches. Without read
// access neither part runs, because Meets requires it too, so the caller gets the same "Function
// not found" answer as for an unknown name. Exceptions end here and become heException with a
// message.
THtmlObjectErrors TPacsHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  THtmlObjectErrors result = heUnknown;
  FunctionCalled = true;
  // Must be computed before ShowMain, which may write the default shortcut into Params. Afterwards
  // the request would look as if it had named a search itself, and RenderBeforeChildren could no
  // longer tell the two cases apart.
  requestWithoutSearch_ = !NamesSearch(Params);
  if (HasReadAccess()) {
    try {
      if (functionName.empty() || functionName == "main") {
        // The main page stays behind the terms page until the setting holds exactly "true", the
        // value AcceptTerms stores.
        if (Setting("pacsaccept.terms") == "true") ShowMain();
        else ShowTerms();
        result = heNone;
      }
      if (functionName == "acceptterms") {
        AcceptTerms();
        result = heNone;
      }
    } catch (const std::exception& e) {
      result = heException;
      ErrorMessage = std::string("Exception in TPacsHtmlObject. Message: ") + e.what();
    }
  }
  try {
    for (const auto& f : PacsExtensions().Functions()) {
      // The condition is checked again at call time, so typing the address of a function by hand
      // gives no more than the links do.
      if (!Meets(f.Condition) || f.Name != functionName || !f.Method) continue;
      f.Method(*this);
      result = heNone;
    }
  } catch (const std::exception& e) {
    result = heException;
    ErrorMessage = std::string("Exception in TPacsHtmlObject. Message: ") + e.what();
  }
  // Still heUnknown means that no branch ran and nothing threw, so the name matched nothing this
  // session may call.
  if (result == heUnknown) {
    result = heNotFound;
    ErrorMessage = "Function not found: " + functionName;
  }
  return result;
}

// Links are offered through this test, which applies the same condition as the dispatch in
// CallFunctionAndSetResultType.
bool TPacsHtmlObject::HasFunction(const std::string& name) const {
  for (const auto& f : PacsExtensions().Functions())
    if (f.Name == name && Meets(f.Condition)) return true;
  return false;
}

// Looks for "WebGL" anywhere in the setting, with case counting. The answer decides which viewer
// address is linked and helps decide whether series are listed.
bool TPacsHtmlObject::BuiltInViewer() const { return Setting("viewer.viewer").find("WebGL") != std::string::npos; }

// ---------------------------------------------------------------- main page and query

void TPacsHtmlObject::ShowMain() {
  try {
    SetFocusFirstField(true);
    AddJQuery();
    // Changing the sort order submits its form at once, so the list is queried again in the new
    // order.
    AddHead(
        "<script type=\"text/javascript\">\n"
        "$(document).ready(function() {\n"
        "  $('#orderby').change(function() { $(this).closest('form').submit(); });\n"
        "});\n"
        "</script>\n");
    // In the collapsed format the studies are hidden at load. Otherwise they stay visible and the
    // toggle symbol is switched to its expanded look to match.
    const std::string start = Setting("pacs.queryresultformat") == "collapsed"
                                  ? "  $('.studies').hide();\n"
                                  : "  $('.detaillistblock').children('.togglesymbol').toggleClass('expanded');\n";
    // Clicks on links inside a block are let through, so following a link does not also fold the
    // block.
    AddHead("<script type=\"text/javascript\">\n"
            "$(document).ready(function() {\n" +
            start +
            "  $('.detaillistblock').click(function(event) {\n"
            "    if ($(event.target).closest('a').length) return;\n"
            "    $(this).children('.togglesymbol').toggleClass('expanded');\n"
            "    $(this).children('.studies').slideToggle();\n"
            "  });\n"
            "});\n"
            "</script>\n");
    // Result messages of other PACS functions arrive here through redirects.
    const std::string message = Param("message");
    if (!message.empty()) AddBodyMain("<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>");
    OldSeriesUIDs = Param("oldseriesuids");
    const std::string defaultQuery = Setting("pacs.defaultquery");
    // The default shortcut applies just when the request names no search. A message after an
    // action or a changed sort order alone does not count as a search, so the default still
    // applies then.
    if (requestWithoutSearch_ && defaultQuery.size() > 4 && Param("queryshortcut").empty())
      SetParam("queryshortcut", defaultQuery);
    LoadSearchFields("pacs");
    if (!Param("queryshortcut").empty()) LoadQueryShortcut(Param("queryshortcut"));
    FillSearchValuesFromParams();
  } catch (const std::exception& e) {
    ShowMainFailure("Reading params", e);
  }
  try {
    // SERVERPATID is not a form field, so it is added to the search values by hand. The "All" link
    // of a patient entry arrives here.
    if (!Param("SERVERPATID").empty()) SearchValues.push_back(TagToHex(tagServerPatID) + "=" + Param("SERVERPATID"));
    std::string errors;
    auto list = GetStandardQueryList(errors);
    RenderQueryFormAndResultList(list.get(), errors);
  } catch (const std::exception& e) {
    ShowMainFailure("Build result", e);
  }
}

void TPacsHtmlObject::ShowMainFailure(const char* step, const std::exception& e) {
  // The database's text stays in the log; the page says only that the search failed.
  ServerLog().Error(std::string("[PacsHtmlObject] Exception in TPacsHtmlObject.ShowMain - ") + step +
                    ". Message: " + e.what());
  ResultType = hrString;
  ContentType = "text/html";
  ResultString = HtmlEscape(T("The search failed."));
}

// Turns the form fields into "tag=value" lines and skips empty ones. Names and ages are spread
// over several inputs and have to be joined first; other types are taken as they are.
void TPacsHtmlObject::FillSearchValuesFromParams() {
  for (const std::string& t : SearchFields) {
    const TValueRep vr = DataDictionary().GetVR(HexToTag(t));
    if (vr == VR_PN) {
      std::string name = JoinPersonName(Param(t + ".fn:1"), Param(t + ".gn:1"), Param(t + ".mn:1"),
                                        Param(t + ".pr:1"), Param(t + ".su:1"));
      if (!name.empty()) SearchValues.push_back(t + "=" + name);
    } else if (vr == VR_AS) {
      // Number and unit are simply concatenated: with .num "045" and .ran "Y" the value is "045Y".
      // A unit without a number is ignored, since the unit list may have a preset choice.
      if (!Param(t + ".num").empty()) SearchValues.push_back(t + "=" + Param(t + ".num") + Param(t + ".ran"));
    } else if (!Param(t).empty()) {
      SearchValues.push_back(t + "=" + Param(t));
    }
  }
}

// Loads a saved search by id and applies it twice: to ShortcutValues, which go into the query, and
// to Params, which fill the form. An id without a row, or a missing database, changes nothing.
void TPacsHtmlObject::LoadQueryShortcut(const std::string& shortcutID) {
  auto row = DB ? DB->GetDatasetByID("pacsqueryshortcuts", shortcutID) : nullptr;
  if (!row) return;
  auto column = [&](const char* name) {
    TRepDataItem* item = row->FieldByName(name);
    // A column missing from the row reads as an empty string.
    return item ? item->GetAsString() : std::string();
  };
  // The sort order of the request takes precedence over the one saved with the shortcut.
  if (Param("orderby").empty()) SetParam("orderby", Trim(column("orderby")));
  TQueryShortcutRule rule;
  rule.SetFormatSettings(FormatSettings);
  rule.SetRuleText(column("rule"));
  for (int i = 0; i < rule.Count(); ++i) {
    const std::string t = rule.GetTagText(i);
    const uint32_t tag = HexToTag(t);
    const std::string v = rule.GetValue(i);
    // Converting the tag to a number and back gives the rule's tags one uniform spelling.
    ShortcutValues.push_back(TagToHex(tag) + "=" + v);
    // The form shows the shortcut; what the user typed comes first and wins there.
    const TValueRep vr = DataDictionary().GetVR(tag);
    if (vr == VR_PN) {
      TPersonNameParts p = SplitPersonName(v);
      SetParam(t + ".fn:1", p.Family);
      SetParam(t + ".gn:1", p.Given);
      SetParam(t + ".mn:1", p.Middle);
      SetParam(t + ".pr:1", p.Prefix);
      SetParam(t + ".su:1", p.Suffix);
    } else if (vr == VR_AS) {
      // The last character is the unit, so "045Y" is split into "045" and "Y", the reverse of the
      // joining in FillSearchValuesFromParams. An empty value must be skipped because size() - 1
      // would wrap around and substr would throw.
      if (!v.empty()) {
        AppendParam(t + ".num", v.substr(0, v.size() - 1));
        AppendParam(t + ".ran", v.substr(v.size() - 1));
      }
    } else {
      AppendParam(t, v);
    }
  }
}

bool TPacsHtmlObject::FillShortcutValues(TDicomDataset& identifier, std::string& errors, int minChars) {
  return FillQueryDatasetFrom(ShortcutValues, identifier, errors, minChars);
}

// The order in the request goes before the configured one. An unknown key, an empty one and
// "patname" all reach the last return, which sorts by patient. A new key needs a branch here and
// an item in GetOrderByForm.
std::string TPacsHtmlObject::GetOrderBySQL() const {
  std::string key = Setting("pacs.orderresult");
  if (!Param("orderby").empty()) key = Param("orderby");
  // The sort keys of a fixed list: nothing of the request reaches the SQL text.
  if (key == "studydateasc") return "st.dcm080020 asc, st.dcm080030 asc, se.dcm080021 asc, se.dcm080031 asc";
  if (key == "studydatedesc") return "st.dcm080020 desc, st.dcm080030 desc, se.dcm080021 desc, se.dcm080031 desc";
  if (key == "seriesdateasc") return "se.dcm080021 asc, se.dcm080031 asc";
  if (key == "seriesdatedesc") return "se.dcm080021 desc, se.dcm080031 desc";
  return "p.dcm100010, p.id, st.dcm080020 desc, st.dcm080030 desc, se.dcm080021 desc, se.dcm080031 desc";
}

// The common way to the database for all query lists on this page. It passes the user, the access
// rules and the full read flag along, so a new list should go through here to be restricted in the
// same way. Throws when the database or the session is missing.
std::unique_ptr<TDatasetList> TPacsHtmlObject::RunQuery(TDicomDataset& identifier, int level, int maxCount,
                                                        bool sorted, bool logTime) {
  if (!DB || !Session) throw EBasicQueryHtml("No database or session.");
  TFacadeDicomQueryDB queries(*DB);
  TDicomDBQuery query;
  if (sorted) query.SetOrderBy(GetOrderBySQL());
  // A steady clock keeps the measured time right even if the system time is changed during the
  // query.
  const auto started = std::chrono::steady_clock::now();
  auto list = query.FindDicom(queries, identifier, 0, static_cast<TQRLevel>(level), "", Session->UserID,
                              Session->AccessRules, Session->HasRight("pacs_fullread"), maxCount);
  if (logTime) {
    // The formatter takes a time as a fraction of a day, hence the division by 86400 seconds:
    // 43200 seconds would be 0.5.
    const double days =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 86400.0;
    ServerLog().Debug("[PacsHtmlObject] DB time: " + FormatDateTimeEx("tt:zzz", days, FormatSettings));
  }
  return list;
}

// Returns an empty list when nothing was searched for, and null when a search value was refused,
// with the reason in errors. The caller has to handle both; rendering a null list shows the form
// with the errors and zero counts.
std::unique_ptr<TDatasetList> TPacsHtmlObject::GetStandardQueryList(std::string& errors) {
  try {
    // Opening the page without a search and without a shortcut must not list the whole archive, so
    // no query is run.
    if (SearchValues.empty() && Param("queryshortcut").empty()) return std::make_unique<TDatasetList>();
    TWebQRDataset identifier;
    AddResultKeys(identifier, false);
    // Without search values of its own the request gets a quarter of the limit: a RowCap of 400
    // gives 100 series.
    const int maxCount = SearchValues.empty() ? RowCap / 4 : RowCap;
    // Form values and shortcut values go into the same identifier, the form first. The shortcut is
    // not applied any more once a form value has been refused.
    bool ok = FillQueryDataset(identifier, errors, 3);
    if (ok) ok = FillShortcutValues(identifier, errors, 3);
    if (!ok) return nullptr;
    // One series more than the page lists tells that more match.
    auto list = RunQuery(identifier, qrlSeries, maxCount + 1, true, true);
    // With a limit of 100 the query asks for 101, so a count of 101 proves that more exist. The
    // surplus is then taken off the end, which drops the last series in the chosen sort order.
    resultCut_ = list->GetCount() > maxCount;
    while (list->GetCount() > maxCount) list->Extract(list->GetCount() - 1);
    return list;
  } catch (const std::exception& e) {
    throw EBasicQueryHtml(std::string("Exception in TPacsHtmlObject.GetStandardQueryList. Message: ") + e.what());
  }
}

// Finds patients or studies to move data to, with the same search values as the main list. It
// queries even without a search, does not sort, and leaves resultCut_ alone, so a list cut at the
// limit is not reported as such. Null means a refused value, explained in errors.
std::unique_ptr<TDatasetList> TPacsHtmlObject::GetMoveDestinationQueryList(bool patientLevel, std::string& errors) {
  TWebQRDatasetPatientAndStudy identifier;
  AddResultKeys(identifier, true);
  const int maxCount = SearchValues.empty() ? kPacsRowCap / 4 : kPacsRowCap;
  bool ok = FillQueryDataset(identifier, errors, 3);
  if (ok) ok = FillShortcutValues(identifier, errors, 3);
  if (!ok) return nullptr;
  return RunQuery(identifier, patientLevel ? qrlPatient : qrlStudy, maxCount, false, true);
}

// Builds the query directly from the ids in the request, bypassing the search fields and the
// shortcut. Several ids may be given together and then narrow the query jointly.
std::unique_ptr<TDatasetList> TPacsHtmlObject::GetParamsQueryList() {
  TWebQRDataset identifier;
  AddResultKeys(identifier, false);
  const std::pair<const char*, uint32_t> keys[] = {
      {"studuid", tagStudyInstanceUID}, {"seruid", tagSeriesInstanceUID}, {"SERVERPATID", tagServerPatID}};
  // The structured binding walks the pairs of parameter name and tag; an empty parameter leaves
  // its key without a value and so without effect.
  for (const auto& [param, tag] : keys)
    if (!Param(param).empty()) identifier.FindElement(tag)->AddString(Param(param));
  return RunQuery(identifier, qrlSeries, kPacsRowCap, false, false);
}

std::unique_ptr<TDatasetList> TPacsHtmlObject::GetJobItemQueryList(const std::string& item) {
  TWebQRDataset identifier;
  AddResultKeys(identifier, false);
  // An item has the form "kind=value", for example "StudyUID=1.2.3", which sets the study key to
  // 1.2.3. The split is at the first '=', so the value itself may contain one.
  const size_t eq = item.find('=');
  const std::string kind = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
  uint32_t tag = kind == "PatID" ? tagServerPatID : kind == "StudyUID" ? tagStudyInstanceUID : kind == "SeriesUID" ? tagSeriesInstanceUID : 0;
  if (tag) identifier.FindElement(tag)->AddString(value);
  return RunQuery(identifier, qrlSeries, kPacsRowCap, true, true);
}

// ---------------------------------------------------------------- rendering

void TPacsHtmlObject::RenderQueryFormAndResultList(TDatasetList* list, const std::string& errors) {
  try {
    SetFocusFirstField(true);
    ResultType = hrString;
    ContentType = "text/html";
    OldSeriesUIDs = Param("oldseriesuids");
    // Carried as hidden fields so that a new search keeps the chosen sort order and the remembered
    // series.
    const std::vector<std::string> hidden = {"oldseriesuids=" + OldSeriesUIDs, "orderby=" + Param("orderby")};
    AddBodyMain(GetSearchForm(BasePath + "pacs", errors, &hidden));
    int seriesCount = 0, patientCount = 0;
    std::string listHtml;
    if (list) {
      seriesCount = list->GetCount();
      // Rendered before the status line is written, although it follows it on the page, because
      // rendering is what counts the patients.
      listHtml = RenderResultList(*list, patientCount, false);
    }
    const char* status = resultCut_ ? "The first %d serie(s) found for %d patient(s); more series match the search."
                                    : "%d serie(s) found for %d patient(s)";
    AddBodyMain("  <div class=\"searchstatus d-flex flex-row-reverse\">\n    <div class=\"col-3\" >\n    " +
                HtmlEscape(FormatCounts(T(status), {seriesCount, patientCount})) +
                "    </div>\n</div>\n");
    AddBodyMain(GetOrderByForm());
    AddBodyMain(listHtml);
  } catch (const std::exception& e) {
    ResultType = hrString;
    ContentType = "text/html";
    ResultString = "Exception in TPacsHtmlObject.RenderQueryFormAndResultList. Message: " + HtmlEscape(e.what());
    return;
  }
  try {
    ResultString = BuildPage();
  } catch (const std::exception& e) {
    ResultType = hrString;
    ContentType = "text/html";
    ResultString =
        "Exception in TPacsHtmlObject.RenderQueryFormAndResultList Render call. Message: " + HtmlEscape(e.what());
  }
}

// A separate form from the search form, so it has to carry the current search along as hidden
// fields; otherwise choosing another order would lose it.
std::string TPacsHtmlObject::GetOrderByForm() {
  try {
    std::string current = Setting("pacs.orderresult");
    if (!Param("orderby").empty()) current = Param("orderby");
    TPACSOrderByForm form;
    form.SetAction(BasePath + "pacs");
    for (const char* name : {"backurl", "oldseriesuids", "queryshortcut"}) form.AddHiddenField(name, Param(name));
    // The search values survive a change of the sort order.
    if (Params)
      for (size_t i = 0; i < Params->Count(); ++i) {
        const std::string& line = (*Params)[i];
        const size_t eq = line.find('=');
        // Lines without '=', with an empty value or with a name shorter than the eight digits of a
        // tag cannot be search values. "orderby" has seven characters and drops out here, so the
        // old order does not compete with the newly chosen one.
        if (eq == std::string::npos || eq <= 7 || eq + 1 == line.size()) continue;
        const std::string name = line.substr(0, eq);
        // Comparing the first eight characters also catches the parts of names and ages:
        // "00100010.fn:1" belongs to the field "00100010".
        if (std::find(SearchFields.begin(), SearchFields.end(), name.substr(0, 8)) == SearchFields.end()) continue;
        form.AddHiddenField(HtmlEscape(name), line.substr(eq + 1));
      }
    auto* select = form.Add<TSelectHtmlFormField>(HtmlEscape(T("Order result")), "orderby", "");
    // Captions as plain text: the list escapes them where it writes them.
    select->Items = {"patname=" + T("Patient's name"), "studydateasc=" + T("Study date ascending"),
                     "studydatedesc=" + T("Study date descending"), "seriesdateasc=" + T("Series date ascending"),
                     "seriesdatedesc=" + T("Series date descending")};
    select->SelectValue(current);
    return "<div class=\"container text-center\">\n  <div class=\"row justify-content-end\">\n    <div class=\"col-3\">\n" +
           form.GetHtml() + "\n    </div>\n  </div>\n</div>\n";
  } catch (const std::exception& e) {
    throw EBasicQueryHtml(std::string("Exception in TPacsHtmlObject.GetOrderByForm. Message: ") + e.what());
  }
}

// The tag lists live in members just for the duration of one RenderResultList call, which loads
// them before the entries read them and clears them afterwards. An entry rendered outside that
// span shows none of the configured fields.
void TPacsHtmlObject::LoadTagArrays() {
  PatientHeaderTags = GetSettingTags("resultpatientheader");
  PatientDetailTags = GetSettingTags("resultpatientdetails");
  StudyHeaderTags = GetSettingTags("resultstudyheader");
  StudyDetailTags = GetSettingTags("resultstudydetails");
  SeriesHeaderTags = GetSettingTags("resultseriesheader");
  SeriesDetailTags = GetSettingTags("resultseriesdetails");
}

void TPacsHtmlObject::ClearTagArrays() {
  for (auto* tags : {&PatientHeaderTags, &PatientDetailTags, &StudyHeaderTags, &StudyDetailTags, &SeriesHeaderTags,
                     &SeriesDetailTags})
    tags->clear();
}

// Renders one block per patient and returns the number of patients through patientCount. With
// plainList set, the entries carry no links and no toggle symbol.
std::string TPacsHtmlObject::RenderResultList(TDatasetList& list, int& patientCount, bool plainList) {
  patientCount = 0;
  LoadTagArrays();
  try {
    const bool collapsed = Setting("pacs.queryresultformat") == "collapsed";
    std::string html = "      <div class=\"searchresults\">\n";
    for (TResultGroup& group : GroupAllResultsByPatient(list)) {
      ++patientCount;
      html += std::string("      <div class=\"") + (collapsed ? "detaillistblock toggleblock" : "detaillistblock") +
              "\">\n";
      // The first row of a group stands for the patient; the modalities come from the whole group.
      html += RenderPatientEntry(*group.Items.GetItem(0), group.Modalities, plainList);
      if (!plainList && collapsed)
        html += "<div class=\"togglesymbol\" title=\"" + HtmlEscape(T("Expand or collapse studies and series")) +
                "\"></div>\n";
      html += "<div class=\"studies\">\n" + RenderStudies(group.Items, plainList) + "</div>\n      </div>\n";
    }
    html += "      </div>\n";
    ClearTagArrays();
    return html;
  } catch (...) {
    ClearTagArrays();
    throw;
  }
}

std::string TPacsHtmlObject::RenderStudies(TDatasetList& list, bool plainList) {
  std::string html;
  // Series are listed for the built-in viewer, which can open them one by one, or when the setting
  // asks for the full depth. Otherwise the output ends at the studies.
  const bool withSeries = BuiltInViewer() || Setting("viewer.querytype") == "full";
  for (TResultGroup& group : GroupAllResultsByStudy(list)) {
    TDicomDataset& first = *group.Items.GetItem(0);
    TDataElement* m = first.FindElement(tagModalitiesInStudy);
    if (!m) m = first.AddNewElement(tagModalitiesInStudy);
    if (m) {
      // The modalities collected from the group's rows replace what the row held, so a configured
      // field for them shows the series actually listed. This has to happen before
      // RenderStudyEntry reads the row.
      m->Clear();
      for (const auto& modality : group.Modalities) m->AddString(modality);
    }
    html += RenderStudyEntry(first, plainList);
    if (withSeries) html += RenderSeriesList(group.Items, plainList);
  }
  return html;
}

std::string TPacsHtmlObject::RenderSeriesList(TDatasetList& list, bool plainList) {
  std::string html;
  for (int i = 0; i < list.GetCount(); ++i) html += RenderSeriesEntry(*list.GetItem(i), plainList);
  return html;
}

// Joins a date and a time element into one display text. A missing or empty date gives an empty
// string, for which the callers show a fixed word instead.
std::string TPacsHtmlObject::DateText(TDicomDataset& dataset, uint32_t dateTag, uint32_t timeTag) const {
  TDataElement* date = dataset.FindElement(dateTag);
  if (!date || date->GetCount() == 0) return "";
  try {
    // Date-times are numbers with the day before the point and the time of day behind it. The date
    // contributes its whole part and the time its fraction: 45000 and 0.5 give 45000.5, noon of
    // that day.
    double value = std::floor(date->GetAsDateTime(0));
    TDataElement* time = dataset.FindElement(timeTag);
    if (time && time->GetCount() > 0) {
      const double t = time->GetAsDateTime(0);
      value += t - std::floor(t);
    }
    // A value without a fraction is shown as a date alone. That covers a missing time and also
    // exactly midnight.
    return HtmlEscape(value == std::floor(value) ? DateToStrEx(value, FormatSettings)
                                                 : DateTimeToStrEx(value, FormatSettings));
  } catch (const std::exception&) {
    // A date that cannot be converted is shown the way the element itself displays it, so one bad
    // row does not stop the list.
    return GetElementDisplayText(date, 0);
  }
}

std::string TPacsHtmlObject::OldParam() const {
  return OldSeriesUIDs.empty() ? "" : "&amp;oldseriesuids=" + UrlEncode(OldSeriesUIDs);
}

// Packs the current parameters into one backurl value, so that a linked function can return to the
// same search. The joined text is encoded as a whole; otherwise its own '&' and '=' would be read
// as parts of the outer address.
std::string TPacsHtmlObject::GetBackUrlParam() const {
  std::string joined;
  if (Params)
    for (size_t i = 0; i < Params->Count(); ++i) {
      const std::string& line = (*Params)[i];
      const size_t eq = line.find('=');
      if (eq == std::string::npos || eq + 1 == line.size()) continue;
      const std::string name = line.substr(0, eq);
      // The series list travels separately through OldParam, and a carried message would be shown
      // again on return.
      if (SameText(name, "oldseriesuids") || SameText(name, "message")) continue;
      if (!joined.empty()) joined += "&";
      joined += line;
    }
  return "backurl=" + UrlEncode(joined);
}

// Adds nothing if the session may not call the function. The url is inserted as given and must
// already be fit for an attribute, with "&amp;" between parameters; caption and title are
// translated and escaped here and must be passed as plain text.
void TPacsHtmlObject::AddFunctionLink(std::vector<std::string>& lines, const std::string& function,
                                      const std::string& url, const std::string& caption,
                                      const std::string& title) const {
  if (!HasFunction(function)) return;
  lines.push_back("          <a href=\"" + url + "\"" + (title.empty() ? "" : " title=\"" + HtmlEscape(T(title)) + "\"") +
                  ">" + HtmlEscape(T(caption)) + "</a> ");
}

// Offers to add the item to a download, burn or send job, or shows a plain note if it is already
// in one. For the burn job and a study the address is pacs/addtoburnjob?burnstuduid= followed by
// the uid and the backurl.
void TPacsHtmlObject::AddJobLinks(std::vector<std::string>& lines, TPacsJobItemType type, const std::string& param,
                                  const std::string& value) const {
  static const char* const jobs[][3] = {
      {"download", "Download", "In Download Job"}, {"burn", "Burn", "In Burn Job"}, {"send", "Send", "In Send Job"}};
  auto inJob = PacsExtensions().JobQuery();
  const std::string query = UrlEncode(value) + "&amp;" + GetBackUrlParam();
  for (const auto& job : jobs) {
    const std::string function = std::string("addto") + job[0] + "job";
    // Tested before the job query so that the "In ... Job" note is also hidden from sessions that
    // may not use the job.
    if (!HasFunction(function)) continue;
    // The query takes a mutable page object, so the const of this method has to be cast away for
    // the call.
    if (inJob && inJob(const_cast<TPacsHtmlObject&>(*this), job[0], type, value))
      lines.push_back("          " + HtmlEscape(T(job[2])));
    else
      AddFunctionLink(lines, function, BasePath + "pacs/" + function + "?" + job[0] + param + "=" + query, job[1]);
  }
}

// The links shared by studies and series. The two differ in the parameter name, the edit function
// and the job item type, which the callers pass in.
std::string TPacsHtmlObject::LevelLinks(const std::string& param, const std::string& editFunction,
                                        TPacsJobItemType type, const std::string& uid) const {
  const std::string query = param + "=" + UrlEncode(uid) + "&amp;" + GetBackUrlParam();
  std::vector<std::string> lines;
  AddFunctionLink(lines, "askdelete", "/pacs/askdelete?" + query, "Delete");
  AddFunctionLink(lines, "searchmovedestination", "/pacs/searchmovedestination?" + query, "Move",
                  "Assign to other patient");
  AddFunctionLink(lines, editFunction, BasePath + "pacs/" + editFunction + "?" + query, "Edit");
  AddJobLinks(lines, type, param, uid);
  return LinksBlock(lines);
}

std::string TPacsHtmlObject::LinksBlock(const std::vector<std::string>& lines) const {
  // No links means no empty container on the page.
  if (lines.empty()) return "";
  std::string html = "        <div class=\"links\">\n";
  for (const auto& line : lines) html += line + "\n";
  return html + "        </div>\n";
}

// Builds the patient heading with modalities, configured fields, ids and links. A row without a
// server patient id is reduced to a short notice, because the links need that id.
std::string TPacsHtmlObject::RenderPatientEntry(TDicomDataset& dataset, const std::vector<std::string>& modalities,
                                                bool plainList) {
  std::string name = GetElementDisplayText(dataset.FindElement(tagPatientName), 0);
  if (name.empty()) name = HtmlEscape(T("Unknown"));
  std::string mods;
  for (const auto& m : modalities) mods += (mods.empty() ? "" : "\n") + HtmlEscape(Trim(m));
  const std::string header = RenderResultFields(dataset, PatientHeaderTags, true, false);
  const std::string description = " - <span class=\"description\"><strong>" + mods + "</strong>" +
                                  (header.empty() ? "." : ", " + header) + "</span>";
  std::string details = RenderPatientIDs(dataset, true, false);
  const std::string detailFields = RenderResultFields(dataset, PatientDetailTags, true, false);
  // The id text may end in a separator meant for following fields. If there are none, the nine
  // characters ", </span>" are replaced by a full stop and the closing tag.
  if (detailFields.empty() && EndsWith(details, ", </span>"))
    details.replace(details.size() - 9, 9, ".</span>");
  details += detailFields;

  const std::string patID = FirstPacsValue(dataset, tagServerPatID);
  if (patID.empty())
    return "      <div class=\"patient\">\n      " + HtmlEscape(T("No valid patient id.")) + "\n      </div>\n";
  const std::string u = UrlEncode(patID);
  const std::string back = "&amp;" + GetBackUrlParam();
  std::string html = "      <div class=\"level0\">\n";
  // The name links to the viewer just when the built-in viewer is set and its child was mounted
  // for this session.
  if (!plainList && BuiltInViewer() && FindChild("viewer"))
    html += "        <a href=\"/pacs/viewer?SERVERPATID=" + u + OldParam() + back + "\">" + name + "</a>";
  else
    html += "        " + name;
  html += description + "\n        <div class=\"description\">\n          " + details + "\n        </div>\n";
  if (!plainList) {
    std::vector<std::string> lines;
    // Leads back to this page with the patient as the search, which ShowMain picks up from
    // SERVERPATID.
    lines.push_back("          <a href=\"" + BasePath + "pacs?SERVERPATID=" + u + OldParam() + back + "\" title=\"" +
                    HtmlEscape(T("Load all studies for this patient.")) + "\">" + HtmlEscape(T("All")) + "</a> ");
    AddFunctionLink(lines, "askdelete", "/pacs/askdelete?SERVERPATID=" + u + back, "Delete");
    // Editing needs both the mounted child and the administration right; the mounted child alone
    // is not enough.
    if (FindChild("pacspat") && Session->HasRight("web_pacsadmin"))
      lines.push_back("          <a href=\"" + BasePath + "pacs/pacspat/edit?SERVERPATID=" + u + back + "\">" +
                      HtmlEscape(T("Edit")) + "</a> ");
    AddJobLinks(lines, TPacsJobItemType::PatID, "patid", patID);
    if (FindChild("accesslog"))
      lines.push_back("          <a href=\"" + BasePath + "pacs/accesslog?SERVERPATID=" + u + "\">" +
                      HtmlEscape(T("View in access log")) + "</a>");
    html += LinksBlock(lines);
  }
  return html + "      </div>\n";
}

// Builds the study heading, its details and its links. The date and time serve as the caption of
// the viewer link, and the word "Study" stands in when there is no date, so the link keeps
// something to click on.
std::string TPacsHtmlObject::RenderStudyEntry(TDicomDataset& dataset, bool plainList) {
  const std::string dateText = DateText(dataset, tagStudyDate, tagStudyTime);
  std::string header = RenderResultFields(dataset, StudyHeaderTags, true, false);
  if (!header.empty()) header = " - <span class=\"description\">" + header + "</span>";
  const std::string details = RenderResultFields(dataset, StudyDetailTags, true, false);
  const std::string uid = FirstPacsValue(dataset, tagStudyInstanceUID);
  if (uid.empty())
    return "      <div class=\"level1\">\n      " + HtmlEscape(T("No valid study instance id.")) + "\n      </div>\n";
  const std::string u = UrlEncode(uid);
  const std::string back = "&amp;" + GetBackUrlParam();
  const std::string shown = dateText.empty() ? "Study" : dateText;
  std::string html = "      <div class=\"level1\">\n";
  if (plainList) {
    html += "        " + shown;
  } else {
    const bool builtIn = BuiltInViewer();
    std::string line = "        " + shown;
    if (FindChild("viewer")) {
      // The built-in viewer gets the page's own parameters and the way back. The other viewer sits
      // one level deeper and takes just the study uid, under its own parameter name.
      const std::string url = builtIn ? "/pacs/viewer?studuid=" + u + OldParam() + back
                                      : "/pacs/viewer/viewer?StudyInstanceUIDs=" + u;
      line = "        <a href=\"" + url + "\" title=\"" + HtmlEscape(T("Study date and time")) + "\">" + shown + "</a>";
    }
    html += builtIn ? line : "        <strong>\n" + line + "\n        </strong>";
  }
  html += header + "\n        <div class=\"description\">\n          " + details + "\n        </div>\n";
  if (!plainList) html += LevelLinks("studuid", "showeditstudy", TPacsJobItemType::StudyUID, uid);
  return html + "      </div>\n";
}

// Follows RenderStudyEntry one level down. The link here exists just for the built-in viewer,
// since the address used for the other viewer takes a study and no series.
std::string TPacsHtmlObject::RenderSeriesEntry(TDicomDataset& dataset, bool plainList) {
  const std::string dateText = DateText(dataset, tagSeriesDate, tagSeriesTime);
  std::string header = RenderResultFields(dataset, SeriesHeaderTags, true, false);
  if (!header.empty()) header = " - <span class=\"description\">" + header + "</span>";
  const std::string details = RenderResultFields(dataset, SeriesDetailTags, true, false);
  const std::string uid = FirstPacsValue(dataset, tagSeriesInstanceUID);
  if (uid.empty())
    return "      <div class=\"level2\">\n      " + HtmlEscape(T("No valid series instance id.")) + "\n      </div>\n";
  const std::string u = UrlEncode(uid);
  const std::string back = "&amp;" + GetBackUrlParam();
  const std::string shown = dateText.empty() ? "Series" : dateText;
  std::string html = "      <div class=\"level2\">\n";
  if (!plainList && BuiltInViewer() && FindChild("viewer"))
    html += "        <a href=\"/pacs/viewer?seruid=" + u + OldParam() + back + "\" title=\"" +
            HtmlEscape(T("Series date and time")) + "\">" + shown + "</a>";
  else
    html += "        " + shown;
  html += header + "\n        <div class=\"description\">\n          " + details + "\n        </div>\n";
  if (!plainList) html += LevelLinks("seruid", "showeditseries", TPacsJobItemType::SeriesUID, uid);
  return html + "      </div>\n";
}

// ---------------------------------------------------------------- terms of use

void TPacsHtmlObject::ShowTerms() {
  ResultType = hrString;
  ContentType = "text/html";
  auto p = [&](const std::string& text) { return "\n          <p>" + HtmlEscape(T(text)) + "</p>"; };
  std::string notice = HtmlEscape(T("%s does not allow the usage of this web application in any country where it "
                                    "violates the law."));
  // The text is escaped before the company is inserted, so the inserted part is not escaped twice.
  // A translation without the placeholder is left as it is.
  if (size_t at = notice.find("%s"); at != std::string::npos) notice.replace(at, 2, Company);  // already escaped
  std::string html = "      <div class=\"alert alert-info\">\n        <h2>" + HtmlEscape(T("Warning")) + "</h2>\n";
  html += "        <div class=\"warningtext\" style=\"height: 20em; overflow: auto;\">\n          <b>" +
          HtmlEscape(T("Welcome to the VEXO Server PACS Web Application")) + "</b>";
  html += p("Within this web application the VEXO Server is delivering radiological data to your client.");
  html += p("These data may, depending on your settings, have gone through lossy compression and are not intended "
            "to be used for diagnoses.");
  html += p("The handling of the data by your client may also lead to wrong interpretations.");
  html += p("In order to comply with the legal regulations in your country, you may have to fulfill some "
            "requirements.");
  html += p("It may even be illegal to use this web application in any way, except for research and education.");
  html += "\n          <p>" + notice + "</p>";
  html += "\n        </div>\n        <p>" + HtmlEscape(T("Do you accept these terms of usage?")) + "</p>\n";
  html += "        <div class=\"navlink\">\n          <a href=\"" + BasePath + "pacs/acceptterms\"><button type=\"button\">" +
          HtmlEscape(T("Yes")) + "</button></a>\n          <a href=\"" + BasePath +
          "login/logout\"><button type=\"button\">" + HtmlEscape(T("No")) + "</button></a>\n         </div>\n       </div>\n";
  AddBodyMain(html);
  ResultString = BuildPage();
}

// Stores the acceptance as a setting of the user and redirects to the query page. Failing to store
// it throws, since the redirect would lead straight back to the terms.
void TPacsHtmlObject::AcceptTerms() {
  const std::string userID = Session->UserID;
  // A value that comes only from the default rows has no row of the user to update:
  // the user's own row is added then.
  bool written = false;
  if (!Setting("pacsaccept.terms").empty()) written = DB->UpdateUserSetting(userID, "pacsaccept", "terms", "true");
  if (!written) written = DB->AddUserSetting(userID, "pacsaccept", "terms", "true");
  if (!written) throw EBasicQueryHtml("Unable to store the acceptance of the terms.");
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "pacs";
  // Comes after the write, so that session data read again from here on can include the new
  // setting.
  Session->InvalidateData();
}

// ---------------------------------------------------------------- menus and display

void TPacsHtmlObject::RenderBeforeChildren() {
  if (!HasReadAccess()) return;
  // With this query type the menu entry leads to the viewer instead of the query page, and its
  // captions change to match.
  const bool ohif = Setting("viewer.querytype") == "ohif";
  AddMenuEntry("pacs", HtmlEscape(T(ohif ? "OHIF" : "PACS")), BasePath + (ohif ? "pacs/viewer" : Name),
               HtmlEscape(T(ohif ? "DICOM Viewer" : "DICOM queries")), OnRequestPath);
  // The shortcut entries each cost a database lookup and are submenu items, so they are skipped
  // while another page is open.
  if (!OnRequestPath || !DB) return;
  const bool mainPage = FunctionCalled && FunctionName.empty();
  // The settings hold up to eight shortcut ids in numbered slots. Empty slots and ids whose row no
  // longer exists are passed over, so gaps are harmless.
  for (int i = 1; i <= 8; ++i) {
    const std::string id = Setting("pacs.queryshortcuts." + std::to_string(i));
    if (id.empty()) continue;
    auto row = DB->GetDatasetByID("pacsqueryshortcuts", id);
    if (!row) continue;
    auto column = [&](const char* name) {
      TRepDataItem* item = row->FieldByName(name);
      return item ? item->GetAsString() : std::string();
    };
    // A shortcut is marked when the request names it, or when it is the default and the request
    // named no search. Both count just on the main page itself, not under one of its functions.
    const bool active = mainPage && (Param("queryshortcut") == id ||
                                     (requestWithoutSearch_ && Setting("pacs.defaultquery") == id));
    AddModelMenuItem(HtmlEscape(T(column("name"))), HtmlEscape(T(column("description"))),
                     BasePath + "pacs?queryshortcut=" + UrlEncode(id) + OldParam(), active);
  }
}

void TPacsHtmlObject::RenderAfterChildren() {
  if (!OnRequestPath || !HasReadAccess()) return;
  try {
    if (auto hook = PacsExtensions().JobMenu()) hook(*this);
  } catch (const std::exception& e) {
    // A failing job menu is logged and left out; the rest of the page is still delivered.
    ServerLog().Error(std::string("[PacsHtmlObject] Exception in RenderAfterChildren. Message: ") + e.what());
  }
}

// Replaces coded values by readable, translated text and adds units to size and weight. Tags not
// listed go to the base class.
std::string TPacsHtmlObject::GetDisplayValue(uint32_t tag, const std::string& value) {
  const std::string upper = UpperCase(value);
  auto pick = [&](std::initializer_list<std::pair<const char*, const char*>> table, const std::string& key,
                  const char* otherwise) -> std::string {
    for (const auto& [code, text] : table)
      if (key == code) return HtmlEscape(T(text));
    // With a fallback text an unlisted code shows that text, so sex "X" gives "Unknown sex". With
    // a null fallback the value comes back as it was passed, in its original case, because just
    // the lookup uses the upper-case copy.
    return otherwise ? HtmlEscape(T(otherwise)) : value;
  };
  switch (tag) {
    case 0x00100040: return pick({{"M", "Male"}, {"F", "Female"}, {"O", "Other"}}, upper, "Unknown sex");
    case 0x00101020: return value + " m";
    case 0x00101030: return value + " kg";
    case 0x001021A0: return pick({{"UNKNOWN", "Unknown"}, {"YES", "Yes"}, {"NO", "No"}}, upper, nullptr);
    case 0x001021C0:
      return pick({{"1", "Not pregnant"}, {"2", "Possibly pregnant"}, {"3", "Definitely pregnant"}, {"4", "Unknown"}},
                  value, nullptr);
    case 0x00102203:
      return pick({{"ALTERED", "Altered / Neutered"}, {"UNALTERED", "Unaltered / intact"}}, upper, nullptr);
    case 0x00102298:
      return pick({{"OWNER", "Owner"}, {"PARENT", "Parent"}, {"CHILD", "Child"}, {"SPOUSE", "Spouse"},
                   {"SIBLING", "Sibling"}, {"RELATIVE", "Relative"}, {"GUARDIAN", "Guardian"},
                   {"CUSTODIAN", "Custodian"}, {"AGENT", "Agent"}},
                  upper, nullptr);
    default: return TBasicQueryHtmlObject::GetDisplayValue(tag, value);
  }
}

// Makes the page available under "pacs". The lambda is kept by the registry and runs after this
// function has returned, so it captures rowCap by value. The cap must be set on the page before a
// query runs, as GetStandardQueryList derives its limit from it.
void RegisterPACSFamily(int rowCap) {
  WebPageFamilies().Register("pacs", [rowCap](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    auto page = std::make_unique<TPacsHtmlObject>(root);
    page->RowCap = rowCap;
    return page;
  });
}

}  // namespace vexo
