#pragma once
// The root of the RIS pages, "ris": mounts the RIS entity pages and calendars that
// are registered (RisPages()), puts "RIS" into the main menu and answers "ris" and
// "ris/main" with the overview: the patient search form and the scheduled steps
// from today minus the user's "risstart.spslisttimerange" days on.
//
// One page object per request on the worker thread that serves it.
#include <string>

#include "base/DateTime.h"
#include "web/WebServer.h"
#include "web/ris/RISHtmlObject.h"

namespace vexo {

// The child pages of the RIS root, each registered under its path segment with a
// factory that gets the RIS root as parent. The root mounts the registered pages in
// the fixed order of the RIS ("rispat", "visit", "servepis", "imgserreq", "reqpro",
// "schproste", "physappo", "mwlcal", "visitcal", "mpps"; other segments after them
// in registration order).
TPageFamilyRegistry& RisPages();

class TRISHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TRISHtmlObject(TDynamicHtmlObject* parent);

  // Set when the request ends in this object rather than in a child.
  bool OwnFunctionCalled = false;

  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;

  void ShowOverview();
  std::string GetStepListHtml();
  // The clock "today" comes from (the system's local time unless set).
  void SetClock(const TClock* clock) { clock_ = clock; }

 private:
  const TClock* clock_ = nullptr;
};

// Registers the family "ris" with the web dispatch and the RIS pages of this
// library ("rispat", "visit", "servepis", "imgserreq", "reqpro", "schproste") with the
// RIS root.
void RegisterRISFamily();

}  // namespace vexo
