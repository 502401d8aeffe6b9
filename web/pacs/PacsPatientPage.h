#pragma once
// The PACS patient page ("pacspat" below "/pacs"): "edit" shows the patient form of
// the RIS page base, "confirm" asks before anything is written, "update" saves the
// PATIENTS row and rewrites every stored file of the patient. Registered with the
// study and series edits (PacsEditPages.h); every function needs "web_pacsadmin".
#include <string>

#include "web/ris/ExtendedRisHtmlObject.h"

namespace vexo {

class TPatientHtmlObject : public TExtendedRisHtmlObject {
 public:
  explicit TPatientHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  // Back to the PACS page with the query of "backurl".
  std::string GetResultItemLink(TDicomDataset& dataset, const std::string& backUrl) override;
  void ShowEditConfirmation() override;

  // The row id of the patient the request names ("repdbid" of a posted form, else
  // "SERVERPATID") when that PATIENTS row exists and the user's access rules let the
  // user read every stored object of the patient; "" otherwise.
  std::string EditablePatient();
};

}  // namespace vexo
