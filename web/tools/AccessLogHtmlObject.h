#pragma once
// The access log page "accesslog": the entries of ACCESSLIST (who touched which
// patient's data, from where, when, through which module and how), newest first,
// filtered by user ("userid"), by a date or date range ("date") and by patient
// ("SERVERPATID", from the links of other pages). Mounted below "admin" for
// administrators and below "pacs" for PACS users with the right "web_accesslog".
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - a relative date counts back from today: "7D" is the last seven days and today,
//   "30D-7D" the days from 30 to 7 days ago (both whole), "-7D" up to the whole day
//   7 days ago;
// - a single day is capped at 10000 rows like the other date filters, and the page
//   says so when a date or patient filter reaches that cap;
// - user and patient ids are bound parameters; the dates written into the statement
//   are formatted values, never typed text.
//
// One page object per request on the worker thread that serves it.
#include <string>

#include "web/HtmlObject.h"

namespace vexo {

class TAccessLogHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TAccessLogHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  // The "Access Log" entry of the drop-down menu.
  void RenderBeforeChildren() override;

  void ShowAccessLog();

 private:
  std::string T(const std::string& text) const;
};

// Registers "accesslog" in the administration pages (AdminPages()) and as a child
// of the PACS page for sessions with "web_accesslog" (PacsExtensions()); called by
// the server program's start-up.
void RegisterAccessLogPages();

}  // namespace vexo
