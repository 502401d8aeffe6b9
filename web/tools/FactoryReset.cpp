/*
 * Shows a confirmation form and turns its submission into a restart request. Dispatch goes by
 * function name: an empty name or "main" renders the form, and "realfactoryreset" evaluates it.
 * The second step renders nothing itself. It redirects to the form's address with the outcome in
 * the query string, where the next request displays it.
 */
#include "web/tools/FactoryReset.h"

#include <memory>

#include "base/Translate.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

namespace {
// Has no leading slash, so BasePath has to supply the separator. The last segment must match the
// name registered with the tools page.
constexpr const char* kFactoryResetPath = "admin/tools/factoryreset";
}  // namespace

TFactoryResetHtmlObject::TFactoryResetHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "factoryreset";
}

std::string TFactoryResetHtmlObject::T(const std::string& text) const { return TranslateOrKeep(text, Language); }

// A missing parameter set reads as an empty string, so callers need no null check.
std::string TFactoryResetHtmlObject::Param(const std::string& name) const { return Params ? Params->Value(name) : ""; }

THtmlObjectErrors TFactoryResetHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  try {
    if (functionName.empty() || functionName == "main")
      ShowMain();
    else if (functionName == "realfactoryreset")
      RealFactoryReset();
    else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
  } catch (const std::exception& e) {
    // An exception derived from std::exception ends here as an error code plus text, instead of
    // leaving the page object.
    ErrorMessage = std::string("Exception in TFactoryResetHtmlObject. Message: ") + e.what();
    return heException;
  }
  return heNone;
}

void TFactoryResetHtmlObject::ShowMain() {
  std::string html = "<div class=\"adminwelcome\"><h1>" + HtmlEscape(T("Factory Reset")) + "</h1></div>\n";
  const std::string message = Param("message"), error = Param("error");
  if (!message.empty()) html += "<div class=\"message\">" + HtmlEscape(message) + "</div>\n<p></p>\n";
  if (!error.empty()) html += "<div class=\"error\">" + HtmlEscape(error) + "</div>\n<p></p>\n";
  html += "<div class=\"alert alert-info\" style=\"min-width: 80%\">\n<p>\n";
  for (const char* line :
       {"This tool will allow you to delete all stored data.", "It can be seletced if the users data will be kept.",
        "The program needs to restart and may be unresponse for quite some time.",
        "In order to get the reset running, you have to enter an upper case \"yes\" in the confirmation field."})
    html += HtmlEscape(T(line)) + "<br />\n";
  html += "</p>\n</div>\n";
  TAdminForm form;
  form.SetSubmitCaption(HtmlEscape(T("Factory Reset")));
  // Absolute, so that the form also posts to the right place from ".../factoryreset/main".
  form.SetAction(HtmlEscape(BasePath + kFactoryResetPath + "/realfactoryreset"));
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Confirm")), "fr_confirm",
                                    HtmlEscape(T("Please confirm the factory reset.")), "");
  auto* deleteUsers = AddNewField<TSelectHtmlFormField>(form, HtmlEscape(T("Delete users data")), "fr_deluser",
                                                        HtmlEscape(T("Should the users data been also deleted?.")));
  // The part before "=" stays untranslated because RealFactoryReset compares the submitted value
  // with "true"; only the caption follows the language.
  deleteUsers->Items = {"false=" + T("False"), "true=" + T("True")};
  // Preselects "false", so an unchanged form keeps the users' data.
  deleteUsers->SetItemIndex(0);
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(html + form.GetHtml());
  ResultString = BuildPage();
}

void TFactoryResetHtmlObject::RealFactoryReset() {
  // Set first because both outcomes below answer with a redirect.
  ResultType = hrRedirect;
  if (Param("fr_confirm") != "YES") {
    RedirectUrl = BasePath + kFactoryResetPath + "?error=" + UrlEncode(T("Error: ") + T("No confirmation given."));
    return;
  }
  // Only the exact text "true" selects deletion; an absent or different value falls back to mode
  // 1.
  const int mode = Param("fr_deluser") == "true" ? kDeleteUserData : kKeepUserData;
  // The redirect is filled in before the handler is called with the mode.
  RedirectUrl = BasePath + kFactoryResetPath + "?message=" + UrlEncode(T("Performing factory reset..."));
  if (OnRestartRequest) OnRestartRequest(this, mode);
}

void RegisterFactoryResetPage() {
  ToolsPages().Register("factoryreset", [](TDynamicHtmlObject* p) { return std::make_unique<TFactoryResetHtmlObject>(p); });
}

}  // namespace vexo
