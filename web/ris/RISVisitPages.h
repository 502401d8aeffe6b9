#pragma once
// The pages of a patient's visits ("visit") and service episodes ("servepis"), and
// the base they share with the order page ("imgserreq"): list, add and edit form,
// save, the delete question and the delete of one record of the order chain.
//
// Safe forms kept on purpose:
// - identifiers in links are URL-encoded and every value is escaped where it is
//   written (titles included);
// - "backurl" redirects only to a relative path of this server;
// - "update" writes only the row "repdbid" names when that row belongs to the
//   request's patient, and its key stays the stored one (a posted key is ignored);
// - "realdel" deletes only a row of the request's patient and tests again for the
//   records that still name it (a typed "realdel" link cannot skip the question).
//
// One page object per request on the worker thread that serves it.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/AccessLog.h"
#include "web/ris/RISHtmlObject.h"

namespace vexo {

class TDatasetList;
class TRepDataset;
class TSingleDatasetDBMap;

class TRisChainHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TRisChainHtmlObject(TDynamicHtmlObject* parent);

  // The class name in the text of a caught exception.
  std::string ClassName;

  // The dispatch: the function ChainOperation names, run with exceptions turned
  // into heException; heNotFound when it names none.
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  // "details" for everyone; "add", "edit", "insert", "update" with "ris_writeto";
  // "delete", "realdel" with "ris_delete"; nullptr for anything else.
  virtual std::function<void()> ChainOperation(const std::string& functionName);

  virtual void ShowDetails() = 0;
  virtual void ShowForm(bool isEdit) = 0;
  virtual void Save(bool isUpdate) = 0;
  virtual void AskDelete() = 0;
  virtual void RealDelete() = 0;

 protected:
  // "&amp;backurl=" + the URL-encoded request value "backurl"; empty without one.
  std::string BackPart() const;
  // The translated text, escaped, with "%s" replaced by the escaped patient name.
  std::string PatientTitle(const std::string& text);
  void RenderBody(const std::string& html);
  // Redirects to BasePath + the safe "backurl", else BasePath + fallback.
  void RedirectAfterSave(const std::string& backUrl, const std::string& fallback);
  void Redirect(const std::string& path);
  void LogAccess(TAccessType access);
  bool HasRight(const std::string& right) const;
  // The row of table whose column equals value; EBasicQueryHtml when there is none.
  std::unique_ptr<TRepDataset> RequireRow(const std::string& table, const std::string& column,
                                          const std::string& value, const std::string& what);
  // The row id names a row of the request's patient (EBasicQueryHtml otherwise).
  std::unique_ptr<TRepDataset> RequirePatientRow(const std::string& table, const std::string& id);
  // The first value of the element at the tag path ("" when missing).
  static std::string PathValue(TDicomDataset& dataset, const std::string& path);
  // Writes the data set through the map: insert when repDbId is empty (repDbId gets
  // the new id), else update of that row; SERVERPATID from the request when
  // withPatient; the columns given (those no form shows) with their non-empty values.
  // The access-log entry follows.
  void WriteRecord(TSingleDatasetDBMap& map, TDicomDataset& dataset, const std::string& table, std::string& repDbId,
                   bool withPatient, const std::vector<std::pair<std::string, std::string>>& columns = {});
  // The stored data set of the key fields' row with every element of the definition
  // present; EBasicQueryHtml when no row matches.
  std::unique_ptr<TDicomDataset> LoadFilledDataset(TDicomDataset& definition, std::string& repDbId);
  // The model menu of the chain pages: "details" entry while a form is shown, else
  // the add entries for a writer; always "Patient details".
  void AddChainMenu(const std::string& detailsCaption,
                    const std::vector<std::pair<std::string, std::string>>& addEntries, bool showDetails);
  // The info box with the back link, rendered.
  void ShowInfoBox(const std::string& message, const std::string& backUrl, const std::string& title);
  // The translated markup with each "%s" replaced, in order, by an escaped value.
  static std::string FillMarkup(std::string markup, const std::vector<std::string>& values);
  // The date (or time) of a date/time column in the user's format ("" when null).
  std::string RowDateText(const TBaseDataset& row, const std::string& column, bool date) const;
  // "realdel": deletes the row "id" of the request's patient unless inUse says its
  // key column is still named (then the info box); redirects to the list.
  void DeleteUnlessNamed(const std::string& table, const std::string& keyColumn,
                         const std::function<bool(const std::string&)>& inUse, const std::string& inUseMessage,
                         const std::string& title);
  // Runs one function, turning exceptions into heException with the class name.
  THtmlObjectErrors RunGuarded(const std::function<void()>& operation);
};

class TRISVisitHtmlObject : public TRisChainHtmlObject {
 public:
  explicit TRISVisitHtmlObject(TDynamicHtmlObject* parent);

  void RenderBeforeChildren() override;

  void ShowDetails() override;
  std::string GetVisitListHtml(TDatasetList& list);
  std::string GetVisitHtml(TDicomDataset& dataset);
  // The add (presets "00380020", "00380021", "00380030", "00380032", "00080090"
  // filled in) or edit form.
  void ShowForm(bool isEdit) override;
  void ReadVisitDateFields(TDicomDataset& dataset, std::string& errorText);
  void Save(bool isUpdate) override;
  void AskDelete() override;
  void RealDelete() override;

 private:
  bool VisitInUse(const std::string& admissionID);
};

class TRISServieEpisodeHtmlObject : public TRisChainHtmlObject {
 public:
  explicit TRISServieEpisodeHtmlObject(TDynamicHtmlObject* parent);

  void RenderBeforeChildren() override;

  void ShowDetails() override;
  std::string GetEpisodeHtml(const TBaseDataset& row);
  void ShowForm(bool isEdit) override;
  void Save(bool isUpdate) override;
  void AskDelete() override;
  void RealDelete() override;

  // Rows the list shows at most (the most recently changed).
  static constexpr int kListedEpisodes = 300;

 private:
  bool EpisodeInUse(const std::string& episodeID);
};

// Registers "visit", "servepis" and "imgserreq" with the RIS root.
void RegisterRISVisitAndOrderPages();
void UnregisterRISVisitAndOrderPages();

}  // namespace vexo
