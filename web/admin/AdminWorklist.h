#pragma once
// The administration page "worklist" below "admin": the worklist rules the worklist
// broker runs (WORKLISTRULE rows) with the outcome of their newest order, the
// outcome list of one rule, the rule form that composes the rule text, delete and
// start/stop; and the incoming orders (WORKLISTINPUTDATA rows): their list, an edit
// form in patient, request, procedure, step and visit sections, the save of that
// form as a new incoming row, and the delete of a row with the worklist entries made
// from it.
//
// Every write goes through the database facade: the broker hears a changed rule as
// a database event and replaces its job, and an edited order is a new incoming row
// the running rules take like any other.
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - rule names, descriptions, patient names and every posted value are escaped
//   wherever they are written (lists, headings, questions, alerts);
// - "backurl" is followed only when it is a relative path of this server (no
//   scheme, no "//", no "\", no ".." segment); otherwise the save returns to the
//   rule list;
// - the save of the incoming data form refuses an "id" that names no incoming row:
//   an order without message type would never reach the worklist.
//
// One page object per request on the worker thread that serves it.
#include <string>
#include <vector>

#include "web/ris/RISHtmlObject.h"

namespace vexo {

class TDicomDataset;
class THtmlDBTable;

// WORKLISTRULE.IncomingDataType.
enum TWorklistType { wtUnknown, wtHL7OrderManagement, wtDicomMLW };
// WORKLISTRULE.MappingType.
enum TWorklistMappingType { wmtUnknown, wmtDirect, wmtRule };

const char* WorklistTypeCode(TWorklistType type);        // "", "h", "d"
const char* WorklistTypeCaption(TWorklistType type);     // "", "HL7 Order Management", "Dicom MWL"
const char* WorklistMappingCode(TWorklistMappingType t);  // "", "d", "r"
const char* WorklistMappingCaption(TWorklistMappingType t);
// The member of a stored code; a code that is not known gives the first member.
TWorklistType WorklistTypeOfCode(const std::string& code);
TWorklistMappingType WorklistMappingOfCode(const std::string& code);

// The DICOM fields a worklist rule condition may test, as "key=caption" lines
// sorted by line: the top-level elements of the RIS patient, imaging service
// request and requested procedure definitions and of the first item of the
// scheduled procedure step's (0040,0100), without sequences, (0008,0005) and the
// code item elements (0008,0100) .. (0008,0117). Key: the tag as 8 upper-case hex
// digits; caption: the dictionary name in the language, a blank and "(gggg,eeee)".
class TRISModalityWorklisthFieldDefs : public std::vector<std::string> {
 public:
  explicit TRISModalityWorklisthFieldDefs(std::string language = "") : Language(std::move(language)) {}
  void LoadWorklistFields();
  void AddDatasetFields(const TDicomDataset& dataset);
  std::string Language;
};

// Whether backUrl may follow the base path in a redirect: a relative path of this
// server (not empty, no scheme, no "//" or "\", no "." or ".." segment, no control
// characters).
bool IsLocalBackUrl(const std::string& backUrl);

class TWorklistAdminHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TWorklistAdminHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;
  // The field of one tag of the incoming data form: age, multi-line, person-name or
  // one-line field by the tag's VR, with "(gggg,eeee)" as tooltip.
  std::unique_ptr<TBasicHtmlFormField> CreateFormField(const std::string& name, const std::string& caption,
                                                       const std::string& value, uint32_t tag) override;

  // The values the rule form shows.
  struct TRuleFormValues {
    std::string Name, Description;
    TWorklistType Type = wtUnknown;
    std::string UserID;
    TWorklistMappingType Mapping = wmtUnknown;
    std::string ModalityID, GroupID, ModalityType, Rule;
  };

  void ShowRules();
  void ShowRuleOutcomes();
  void ShowRuleForm(const std::string& error, const TRuleFormValues& values);
  void ShowEdit();
  void ConfirmDelete();
  void DeleteRule();
  void SaveRule();
  void ToggleRule();

  void ShowIncomingData();
  void ConfirmDeleteInputData();
  void DeleteInputData();
  void EditInputData();
  void SaveInputData();

 private:
  void Answer();
  void RedirectTo(const std::string& path);
  // Session language and date format, base URL, CSS class "managetable".
  void SetUpTable(THtmlDBTable& table) const;
};

// Registers "worklist" with the administration area.
void RegisterWorklistAdminPage();

}  // namespace vexo
