/*
 * Serves the page on which an administrator edits the one shared worklist mapping rule.
 * CallFunctionAndSetResultType picks the action from the function name, and each action leaves its
 * answer in ResultType with either ResultString or RedirectUrl. A save runs in a fixed order:
 * trim, trial load in a mapper, row lookup, write. A refused rule or failed write comes back
 * through ShowRuleForm with the typed text, while success redirects to the form, which then offers
 * the restart.
 */
#include "web/tools/WorklistMappingRule.h"

#include <exception>
#include <memory>

#include "base/Exceptions.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "hl7/HL7Control.h"
#include "hl7/HL7ToDICOMMapper.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminStatus.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

namespace {

// Joined to BasePath for every link: with "/" the form posts to
// "/admin/tools/worklistmappingrule/insert". The last segment must match the name registered at
// the end of the file.
constexpr const char* kRulePagePath = "admin/tools/worklistmappingrule";

// Whether the row is the shared rule row (not a user's row or another kind of data).
bool IsMappingRuleRow(const TBaseDataset& row) {
  return RowFieldText(row, "MODULE") == "worklist" && RowFieldText(row, "NAME") == "mappingrule" &&
         RowFieldText(row, "USERID").empty();
}

}  // namespace

TEditWorklistMappingRuleHtmlObject::TEditWorklistMappingRuleHtmlObject(TDynamicHtmlObject* parent)
    : TDualMenuHtmlObject(parent) {
  Name = "worklistmappingrule";
}

std::string TEditWorklistMappingRuleHtmlObject::T(const std::string& text) const {
  return TranslateOrKeep(text, Language);
}

std::string TEditWorklistMappingRuleHtmlObject::Param(const std::string& name) const {
  return Params ? Params->Value(name) : "";
}

// Exceptions from the actions, such as InsertRule's for a wrong id, end here as heException with
// their text in ErrorMessage.
THtmlObjectErrors TEditWorklistMappingRuleHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  try {
    if (functionName.empty() || functionName == "showmain")
      ShowMain();
    else if (functionName == "insert")
      InsertRule();
    else if (functionName == "restart")
      Restart();
    else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
  } catch (const std::exception& e) {
    ErrorMessage = e.what();
    return heException;
  }
  return heNone;
}

void TEditWorklistMappingRuleHtmlObject::ShowMain() { ShowRuleForm("", "", ""); }

void TEditWorklistMappingRuleHtmlObject::ShowRuleForm(const std::string& errorText, const std::string& id,
                                                      const std::string& rule) {
  std::string shownID = id, shownRule = rule;
  // After a refused save the rule is not empty, so the user's text stays instead of being replaced
  // by the stored rule.
  if (id.empty() && rule.empty()) {
    if (auto row = FindWorklistMappingRuleRow(*DB)) {
      shownID = RowFieldText(*row, "ID");
      shownRule = RowFieldText(*row, "DATA");
    }
  }
  SetFocusFirstField(true);
  TAdminForm form;
  form.SetAction(BasePath + kRulePagePath + "/insert");
  form.SetSubmitCaption(HtmlEscape(T("Save")));
  form.SetTitle(HtmlEscape(T("Edit worklist mapping rule")));
  form.AddHiddenField("id", shownID);
  AddNewField<TMultiLineHtmlFormField>(form, "", "rule", "", shownRule)->SetRows(20);

  std::string html;
  const std::string message = Param("message");
  if (!message.empty()) html += "<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>\n";
  if (!errorText.empty()) html += "<div class=\"alert alert-danger\">" + HtmlEscape(errorText) + "</div>\n";
  if (Param("restart") == "t")
    html += GetMessageBoxHtml(HtmlEscape(T("In order to apply any changes made, the server needed to be restarted!")),
                              BasePath + kRulePagePath + "/restart", "", HtmlEscape(T("Restart")), 1);
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(html + form.GetHtml());
  ResultString = BuildPage();
}

void TEditWorklistMappingRuleHtmlObject::InsertRule() {
  const std::string id = Param("id");
  // Text of blanks and line breaks only, such as " \n ", becomes empty here and so skips the trial
  // load.
  const std::string rule = Trim(Param("rule"));
  // An empty rule is stored untested: the server then maps with its built-in defaults.
  if (!rule.empty()) {
    // The mapper exists only for this trial. A throw returns before any row is looked up, so the
    // stored rule stays unchanged.
    try {
      THL7ToDICOMMapper mapper;
      mapper.LoadFromJSON(rule);
    } catch (const std::exception& e) {
      return ShowRuleForm(FillFormat(T("Exception while testing rule. Message: \"%s\""), {e.what()}), id, rule);
    }
  }

  std::unique_ptr<TRepDataset> row;
  // The id comes from the request and could name any userdata row, so the row found must be
  // checked before its DATA is overwritten.
  if (!id.empty()) {
    row = DB->GetDatasetByID("userdata", id);
    if (!row || !IsMappingRuleRow(*row)) throw EVexoException("No worklist mapping rule with id " + id);
  } else {
    row = FindWorklistMappingRuleRow(*DB);
  }
  // Taken before the insert branch fills row; afterwards row could no longer tell which error
  // message fits.
  const bool inserting = !row;
  bool written = false;
  try {
    if (inserting) {
      // USERID is left unset, because IsMappingRuleRow accepts only rows where it is empty.
      row = DB->CreateDataset("userdata");
      row->FieldByName("DATATYPE")->SetAsString("template");
      row->FieldByName("MODULE")->SetAsString("worklist");
      row->FieldByName("NAME")->SetAsString("mappingrule");
      row->FieldByName("DATA")->SetAsString(rule);
      written = DB->InsertDataset("userdata", *row);
    } else {
      row->FieldByName("DATA")->SetAsString(rule);
      written = DB->UpdateDataset("userdata", *row);
    }
  } catch (const std::exception&) {
    // A throwing write and one that returns false get the same answer.
    written = false;
  }
  if (!written)
    return ShowRuleForm(T(inserting ? "Unable to insert data in database. Maybe rule already exists."
                                    : "Unable to update data in database. Maybe rule already exists."),
                        id, rule);
  ResultType = hrRedirect;
  RedirectUrl = BasePath + kRulePagePath + "?restart=t";
}

void TEditWorklistMappingRuleHtmlObject::Restart() {
  ResultType = hrRedirect;
  // The redirect is set before the handler runs; without a handler, only the redirect happens.
  RedirectUrl = BasePath + kRulePagePath + "?message=" + UrlEncode(T("Performing restart..."));
  if (OnRestartRequest) OnRestartRequest(this, 0);
}

void RegisterWorklistMappingRulePage() {
  ToolsPages().Register("worklistmappingrule",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TEditWorklistMappingRuleHtmlObject>(p); });
}

}  // namespace vexo
