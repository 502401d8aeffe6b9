#include "web/KeptWritesAnswer.h"

#include "base/Log.h"
#include "base/Translate.h"
#include "db/KeptWrites.h"
#include "web/HtmlObject.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"

namespace vexo {

std::string KeptWritesNoteHtml(const std::string& language) {
  if (KeptWritesAwaitingPeers() == 0) return "";
  return "<div class=\"alert alert-warning\">" + HtmlEscape(TranslateOrKeep(KeptWriteNote, language)) + "</div>\n";
}

void AnswerKeptWrites(TDynamicHtmlObject& root, int keptWrites, const std::string& method, const std::string& path,
                      const std::string& user, bool restRequest) {
  if (keptWrites <= 0) return;
  ServerLog().Warning("[Web] " + method + " " + path + (user.empty() ? "" : " by " + user) + ": " +
                      std::to_string(keptWrites) +
                      " write(s) saved on this server only; a replication peer cannot be reached now and receives "
                      "them when it is back.");
  if (restRequest || root.ResultType != hrRedirect) return;
  auto* page = dynamic_cast<TDualMenuHtmlObject*>(root.HandlerObject);
  if (!page) return;
  const std::string& language = root.Language;
  page->AddBodyMain(GetMessageBoxHtml(HtmlEscape(TranslateOrKeep("The change was saved.", language)),
                                      root.RedirectUrl, HtmlEscape(TranslateOrKeep("Saved", language)),
                                      HtmlEscape(TranslateOrKeep("OK", language)), 1));
  root.ResultString = page->BuildPage();
  root.ResultType = hrString;
  root.ContentType = "text/html";
  root.HttpStatus = htOK;
  root.RedirectUrl.clear();
}

}  // namespace vexo
