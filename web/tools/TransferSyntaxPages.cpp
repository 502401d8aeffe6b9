/*
 * Answers two tool pages: a table of the known transfer syntaxes with their read and write
 * support, and a form that compares two strings and shows their similarity as a percentage. Both
 * build their HTML in ShowMain, which CallToolFunction runs for a matching function name, and hand
 * it to AnswerToolPage. Neither stores anything: the list comes from the shared
 * TransferSyntaxList(), the comparison from the request's own parameters. The pages can be reached
 * only after RegisterTransferSyntaxPages() has put them into ToolsPages().
 */
#include "web/tools/TransferSyntaxPages.h"

#include <cmath>

#include "base/StringSimilarity.h"
#include "base/Translate.h"
#include "dicom/TransferSyntax.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminStatus.h"
#include "web/tools/PatientCleanup.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

TShowTransferSyntayesHtmlObject::TShowTransferSyntayesHtmlObject(TDynamicHtmlObject* parent)
    : TDualMenuHtmlObject(parent) {
  // Must stay equal to the segment used in RegisterTransferSyntaxPages(), as links and form
  // actions are built from page names.
  Name = "showtransfersyntaxes";
}

THtmlObjectErrors TShowTransferSyntayesHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  // The bare page address and "showmain" give the same table; a name outside this list is answered
  // as not found.
  return CallToolFunction(*this, functionName, {{"", [this] { ShowMain(); }}, {"showmain", [this] { ShowMain(); }}},
                          "Exception in TShowTransferSyntayesHtmlObject. Message: ");
}

void TShowTransferSyntayesHtmlObject::ShowMain() {
  auto T = [&](const std::string& text) { return TranslateOrKeep(text, Language); };
  const std::string yes = T("True"), no = T("False");
  // The table translates the captions itself.
  THtmlRawTable table;
  table.SetLanguage(Language);
  table.SetCssClass("managetable");
  table.SetBaseUrl(BasePath);
  table.SetTitle(HtmlEscape(T("Transfer Syntax")));
  table.AddColumn("Name", "name", false, false);
  table.AddColumn("ID", "id", false, false);
  table.AddColumn("Read Support", "read", false, false).SetStyle("text-align: right");
  table.AddColumn("Write Support", "write", false, false);
  TTransferSyntaxList& list = TransferSyntaxList();
  for (int i = 0; i < list.GetCount(); ++i) {
    const TTransferSyntaxObject& ts = list.GetItem(i);
    // The UID serves as row key and as second cell. Reading and writing are tested separately, so
    // a syntax with tsRead alone shows "True" and then "False".
    table.AddRow(ts.UID, {ts.Name, ts.UID, ts.Support.Contains(tsRead) ? yes : no,
                          ts.Support.Contains(tsWrite) ? yes : no});
  }
  AnswerToolPage(*this, table.GetHtml());
}

TTestFuzzySearchHtmlObject::TTestFuzzySearchHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "testfuzzy";
}

THtmlObjectErrors TTestFuzzySearchHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  // Only the empty function name is listed, so unlike the syntax list this page has no "showmain"
  // address.
  return CallToolFunction(*this, functionName, {{"", [this] { ShowMain(); }}}, "");
}

void TTestFuzzySearchHtmlObject::ShowMain() {
  auto T = [&](const std::string& text) { return TranslateOrKeep(text, Language); };
  const std::string first = ToolParam(*this, "tfs_string1"), second = ToolParam(*this, "tfs_string2");
  std::string html = "<div class=\"adminwelcome\"><h1>" + HtmlEscape(T("Test Fuzzy Search")) + "</h1></div>\n";
  // Both boxes come from the request: shown as text, never as markup.
  if (const std::string message = ToolParam(*this, "message"); !message.empty())
    html += "<div class=\"message\">" + HtmlEscape(message) + "</div><p></p>\n";
  if (const std::string error = ToolParam(*this, "error"); !error.empty())
    html += "<div class=\"error\">" + HtmlEscape(error) + "</div><p></p>\n";
  html += "<div class=\"message\" style=\"min-width: 80%\"><p>" +
          HtmlEscape(T("This tool will allow you to test the build in fuzzy search function.")) + "<br>\n" +
          HtmlEscape(T("It will calculate the distance of two string as a percentage value.")) + "</p></div>\n";
  // A first call without parameters, or with one string left empty, shows just the form.
  if (!first.empty() && !second.empty()) {
    // Rounded to the nearest whole percent, halves to even.
    const int percent = static_cast<int>(std::nearbyint(100.0 * GetStringSimilarity(first, second)));
    // The translated pattern carries its own <b> markup and is therefore not escaped as a whole;
    // the two strings are escaped one by one before they are filled in. "abcd" and "abxy" have a
    // similarity of 0.5 and give "50 %", the "%%" standing for one percent sign.
    html += "<div class=\"message\" style=\"min-width: 80%\">" +
            FillFormat(T("The distance between the string <b>\"%s\"</b> and <b>\"%s\"</b> is <b> %d %%</b>."),
                       {HtmlEscape(first), HtmlEscape(second), std::to_string(percent)}) +
            "</div>\n";
  }
  TAdminForm form;
  form.SetSubmitCaption(HtmlEscape(T("Test")));
  // The empty function name sends the form back to this page, where ShowMain finds both strings in
  // the request.
  form.SetAction(PageFunctionAction(*this, ""));
  form.Add<TSingleHtmlFormField>(HtmlEscape(T("First String")), "tfs_string1", "", first);
  form.Add<TSingleHtmlFormField>(HtmlEscape(T("Second String")), "tfs_string2", "", second);
  html += form.GetHtml();
  AnswerToolPage(*this, html);
}

void RegisterTransferSyntaxPages() {
  ToolsPages().Register("showtransfersyntaxes",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TShowTransferSyntayesHtmlObject>(p); });
  ToolsPages().Register("testfuzzy",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TTestFuzzySearchHtmlObject>(p); });
}

}  // namespace vexo
