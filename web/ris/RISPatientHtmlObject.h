#pragma once
// The RIS patient page "rispat": the patient search, the patient's detail page (its
// scheduled steps, attributes, visits, orders and service episodes with the links
// to their pages), and the add and edit forms of the patient.
//
// Safe forms: every value is escaped where it is written, identifiers in links are
// URL-encoded, and an order whose studies were performed in any way (the highest
// state of its performed steps) offers "Show" instead of "Edit" and "Delete".
//
// One page object per request on the worker thread that serves it.
#include <string>

#include "web/ris/ExtendedRisHtmlObject.h"

namespace vexo {

class TRISPatientHtmlObject : public TExtendedRisHtmlObject {
 public:
  explicit TRISPatientHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;
  std::string GetDisplayValue(uint32_t tag, const std::string& value) override;

  // The detail page of the patient the request's "SERVERPATID" names (the page
  // frame alone when there is none).
  void ShowDetails();
  std::string GetProcedureStepsHtml();
  std::string GetPatientInfoHtml(TDicomDataset& dataset);
  std::string GetRelatedListsHtml(const std::string& serverPatID);

  // Records shown per box of the detail page; "..." marks more.
  static constexpr int kShownRecords = 8;
};

}  // namespace vexo
