/*
 * Serves the root page of the RIS and connects the child pages to it. RegisterRISFamily puts the
 * page factories into the registry behind RisPages(), and HandleRequest mounts children from
 * there, so registration has to come before the requests. Mounting, menu and overview all depend
 * on the session right "ris_readfrom". A request that ends at the root reaches
 * CallFunctionAndSetResultType, which notes this in OwnFunctionCalled for the menu and lets
 * ShowOverview join the search form and the step list into one page.
 */
#include "web/ris/RISRootHtmlObject.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HttpUtils.h"
#include "web/WebServer.h"
#include "web/ris/RISMppsPages.h"
#include "web/ris/RISCalendarPages.h"
#include "web/ris/RISPatientHtmlObject.h"
#include "web/ris/RISProcedurePages.h"
#include "web/ris/RISUtils.h"
#include "web/ris/RISVisitPages.h"
#include "web/ris/RISWorklistEntry.h"

namespace vexo {

namespace {

// The path segments of the RIS pages in mount order (the order of their menus).
const std::vector<std::string> kRisPageOrder = {"rispat",    "visit",    "servepis", "imgserreq", "reqpro",
                                                "schproste", "physappo", "mwlcal",   "visitcal",  "mpps"};

}  // namespace

// The registry is created on the first call, so it exists whenever a page registers, whatever the
// order in which static objects are initialized.
TPageFamilyRegistry& RisPages() {
  static TPageFamilyRegistry registry;
  return registry;
}

TRISHtmlObject::TRISHtmlObject(TDynamicHtmlObject* parent) : TCommonRisHtmlObject(parent) { Name = "ris"; }

// Children are mounted before the base class takes the request, so that they can answer it. The
// check for empty Children keeps a repeated call from mounting them twice; without the right none
// are mounted here.
THtmlObjectErrors TRISHtmlObject::HandleRequest(THttpThrd* thrd) {
  if (Session && Session->HasRight("ris_readfrom") && Children.empty())
    MountRegisteredPages(*this, RisPages(), kRisPageOrder);
  return TCommonRisHtmlObject::HandleRequest(thrd);
}

// The result of the base call is dropped; this method decides the outcome itself. The flag must be
// set before ShowOverview builds the page, because the menu reads it. Without the right, "main" is
// answered as not found, just like an unknown name.
THtmlObjectErrors TRISHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  TCommonRisHtmlObject::CallFunctionAndSetResultType(functionName);
  OwnFunctionCalled = true;
  if (Session && Session->HasRight("ris_readfrom") && (functionName == "main" || functionName.empty())) {
    try {
      ShowOverview();
      return heNone;
    } catch (const std::exception& e) {
      ErrorMessage = std::string("Exception in TRISHtmlObject. Message: ") + e.what();
      return heException;
    }
  }
  ErrorMessage = "Function not found: " + functionName;
  return heNotFound;
}

void TRISHtmlObject::RenderBeforeChildren() {
  if (!Session || !Session->HasRight("ris_readfrom")) return;
  AddMenuEntry("ris", HtmlEscape(T("RIS")), BasePath + Name, HtmlEscape(T("Radiology Information System")),
               OnRequestPath);
  // Home gets OwnFunctionCalled instead of OnRequestPath, so it can be told apart from a request
  // that a child page answers.
  if (OnRequestPath) AddModelMenuItem(HtmlEscape(T("Home")), "", BasePath + "ris", OwnFunctionCalled);
}

void TRISHtmlObject::ShowOverview() {
  LoadSearchFields("rispat");
  ResultType = hrString;
  ContentType = "text/html";
  std::string body = "      <h2>" + HtmlEscape(T("RIS Overview.")) + "</h2>\n";
  body += GetSearchForm("/ris/rispat/query", "", &HiddenFields);
  body += "      <div class=\"row vexocontainer\">\n      <div class=\"col-md-12\">\n" + GetStepListHtml() +
          "\n      </div>\n      </div>\n";
  AddBodyMain(body);
  ResultString = BuildPage();
}

std::string TRISHtmlObject::GetStepListHtml() {
  // A missing or non-numeric setting counts as 0: the list starts today and shows no date. With 7
  // and a current time of 45000.6, today is 45000, the list starts at 44993 and dates are shown.
  const int days = StrToIntDef(Trim(Setting("risstart.spslisttimerange")), 0);
  TMWLStatusHtmlList list;
  list.SetClock(clock_);
  list.SetBaseUrl(BasePath);
  list.SetBackUrl("ris/main");
  list.SetSession(Session);
  const TDateTime today = std::floor(clock_ ? clock_->Now() : NowLocal());
  list.SetStartDate(today - days);
  list.SetShowDate(days != 0);
  std::string html;
  list.GetHtml(html, Database(), TMWLStatusHtmlList::kAllRows);
  return html;
}

void RegisterRISFamily() {
  RisPages().Register("rispat", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRISPatientHtmlObject>(root);
  });
  RegisterRISProcedurePages();
  RegisterRISVisitAndOrderPages();
  RegisterCompleteWorklistEntry();
  RegisterRISMppsPages();
  RegisterRISCalendarPages();
  WebPageFamilies().Register("ris", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRISHtmlObject>(root);
  });
}

}  // namespace vexo
