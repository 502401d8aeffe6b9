#pragma once
// The worklist mapping rule editor below "admin/tools/worklistmappingrule": shows
// the stored HL7-to-DICOM mapping rule (a JSON text, see hl7/HL7ToDICOMMapper.h),
// tests a new rule by loading it into a fresh mapper, stores it and offers a
// restart, since the server hands the rule to the HL7 interface only while it
// starts that interface. Mounted by the tools page for administrators only; it
// tests no right itself.
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - the rule is the USERDATA row of module "worklist", name "mappingrule" and no
//   user id, the same row the server reads at start (FindWorklistMappingRuleRow);
//   a save without an id updates that row when it exists, so two forms opened
//   before the first save never leave two rules;
// - an "id" that names no row, or a row that is not the rule, changes nothing and
//   fails the request;
// - "message" and the error texts are escaped when shown; the restart's redirect
//   carries its message URL-encoded.
//
// One page object per request on the worker thread that serves it.
#include <string>

#include "web/WebServer.h"

namespace vexo {

class TEditWorklistMappingRuleHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TEditWorklistMappingRuleHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override {}

  void ShowMain();
  void InsertRule();
  void Restart();
  // The form; with id and rule both empty it shows the stored rule. errorText is
  // plain text (escaped here).
  void ShowRuleForm(const std::string& errorText, const std::string& id, const std::string& rule);

 private:
  std::string T(const std::string& text) const;
  std::string Param(const std::string& name) const;
};

// Registers "worklistmappingrule" with the tools page.
void RegisterWorklistMappingRulePage();

}  // namespace vexo
