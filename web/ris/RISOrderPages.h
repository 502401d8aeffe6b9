#pragma once
// The imaging service request page "imgserreq": the patient's order tree (each
// request with its requested procedures and their scheduled steps, each entry with
// the state of its performed steps), the request's add, edit and read-only view,
// and the delete of a request with its procedures and steps.
//
// An entry whose performed steps have begun in any way is locked. The server
// enforces what the tree hides: an edit link to a locked request shows the
// read-only view, and its update, delete question and delete are refused. The
// delete takes the accession number of the row it deletes, never a second request
// parameter, so one request cannot be deleted with the procedures of another. The
// request goes with its procedures and steps in one transaction: all of them or,
// when the database refuses one or the write is cut, none (the answer a failure).
//
// One page object per request on the worker thread that serves it.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "web/ris/RISVisitPages.h"

namespace vexo {

class TRISImgServRequestHtmlObject : public TRisChainHtmlObject {
 public:
  explicit TRISImgServRequestHtmlObject(TDynamicHtmlObject* parent);

  // Beyond the chain's functions: "dataset", "delete" without a right, and the
  // further functions of ImgServRequestFunctions() with "ris_writeto".
  std::function<void()> ChainOperation(const std::string& functionName) override;
  void RenderBeforeChildren() override;
  std::string GetFormScript() override;

  void ShowDetails() override;
  std::string GetRequestHtml(TDicomDataset& request);
  std::string GetProcedureHtml(TDicomDataset& procedure);
  // A step of the procedure rp of the order acc, whose study is studyUID.
  std::string GetStepHtml(TDicomDataset& step, const std::string& acc, const std::string& rp,
                          const std::string& studyUID);
  void ShowDataset();
  void ShowForm(bool isEdit) override;
  void Save(bool isUpdate) override;
  void AskDelete() override;
  void RealDelete() override;

  // True when a performed step of the order has begun.
  bool RequestLocked(const std::string& accessionNumber);

 private:
  // The links line and the caption link of one tree entry.
  std::string EntryHtml(const std::string& level, const std::string& caption, const std::string& description,
                        bool locked, const std::string& edit, const std::string& remove, const std::string& view,
                        const std::string& addCaption, const std::string& add);
  // The refusal of a change to a locked request.
  void ShowLocked();
};

// Further functions of the request page (the complete worklist entry), each run for
// a session with "ris_writeto" under its name after "ris/imgserreq/".
// The rows of an order table (through its finder TFind) whose elements equal the
// values of the keys (tag, value), in the order given, each with its row id.
template <class TFind>
std::unique_ptr<TDatasetList> FindRisOrderRows(TDBInterface& db,
                                               const std::vector<std::pair<uint32_t, std::string>>& keys,
                                               const std::string& order) {
  TFacadeDicomQueryDB queries(db);
  TFind finder(queries);
  finder.AddRowID = true;
  auto identifier = finder.CreateEmptyIdentifier();
  for (const auto& [tag, value] : keys) {
    TDataElement* key = identifier->FindElement(tag);
    if (!key) key = identifier->AddNewElement(tag);
    key->Clear();
    key->AddString(value);
  }
  finder.SetOrderBy(order);
  return finder.FindDicom(*identifier);
}

using TImgServRequestFunction = std::function<void(TRISImgServRequestHtmlObject&)>;
std::map<std::string, TImgServRequestFunction>& ImgServRequestFunctions();

}  // namespace vexo
