#pragma once
// The PACS page family, mounted under "/pacs" for every request of a session with
// web access: the query form with the result list of patients, studies and series,
// saved query shortcuts, the sort form, the terms of use and the menu entries.
//
// PACS read access: the right "pacs_fullread", or at least one access rule of the
// user's role. Every query goes through TDicomDBQuery::FindDicom with the session's
// rules, so a user with rules sees only what they allow.
//
// Function table and mount list. The page's own functions are the main page ("" and
// "main") and "acceptterms". Other PACS functions (delete, move, edit, the jobs) and
// the child pages below "/pacs" (viewer, wado, pacspat, rem, accesslog) live in the
// libraries that build them and register here at start-up (PacsExtensions()); a
// function or child that is not registered is absent, and the result list shows no
// link to it. A function whose condition the session fails answers as not found.
//
// Safe forms: every stored value (patient names come from modalities and HL7) is
// escaped where it is written, values in links are URL-encoded, the parameters
// "message" and "oldseriesuids" are escaped or encoded where written, and the
// sort keys come from a fixed list.
//
// One object per request on the worker thread that serves it.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"
#include "web/BasicQueryHtmlObject.h"
#include "web/HttpBody.h"

namespace vexo {

class TDatasetList;
class TPacsHtmlObject;

// The query identifier of the PACS pages: UTF-8, level SERIES, the server patient
// id (7111,0020) and the patient, study and series keys as empty return keys.
class TWebQRDataset : public TDicomDataset {
 public:
  TWebQRDataset();

 protected:
  explicit TWebQRDataset(bool withSeries);
};

// The same without Series Instance UID, Series Date and Series Time.
class TWebQRDatasetPatientAndStudy : public TWebQRDataset {
 public:
  TWebQRDatasetPatientAndStudy() : TWebQRDataset(false) {}
};

// What a function or child page of the PACS family requires: PACS read access, and
// the right when one is named.
struct TPacsCondition {
  std::string Right;  // "" for PACS read access alone
};

// The kinds of items a job holds (patient, study, series), as the result list asks.
enum class TPacsJobItemType { PatID, StudyUID, SeriesUID };

class TPacsExtensions {
 public:
  using TFunction = std::function<void(TPacsHtmlObject&)>;
  using TChildFactory = std::function<std::unique_ptr<THtmlObject>(TPacsHtmlObject&)>;
  // Whether an item is already in the session's job of that kind ("download",
  // "burn", "send").
  using TJobQuery = std::function<bool(TPacsHtmlObject&, const std::string& job, TPacsJobItemType, const std::string&)>;
  using TMenuHook = std::function<void(TPacsHtmlObject&)>;

  struct TFunctionEntry {
    std::string Name;
    TPacsCondition Condition;
    TFunction Method;
  };
  struct TChildEntry {
    std::string Name;
    TPacsCondition Condition;
    TChildFactory Factory;
  };

  // Adds or replaces; thread-safe (start-up registers, requests read copies).
  void RegisterFunction(const std::string& name, TPacsCondition condition, TFunction method);
  void RegisterChild(const std::string& name, TPacsCondition condition, TChildFactory factory);
  void SetJobQuery(TJobQuery query);
  void SetJobMenu(TMenuHook hook);
  void Unregister(const std::string& name);

  std::vector<TFunctionEntry> Functions() const;
  // In mount order: viewer, wado, pacspat, rem, accesslog, then the others.
  std::vector<TChildEntry> Children() const;
  TJobQuery JobQuery() const;
  TMenuHook JobMenu() const;

 private:
  mutable std::mutex lock_;
  std::vector<TFunctionEntry> functions_;
  std::vector<TChildEntry> children_;
  TJobQuery jobQuery_;
  TMenuHook jobMenu_;
};

TPacsExtensions& PacsExtensions();

// The most series one list of the PACS pages holds.
inline constexpr int kPacsRowCap = 10000;

class TPacsHtmlObject : public TBasicQueryHtmlObject {
 public:
  explicit TPacsHtmlObject(TDynamicHtmlObject* parent);

  // The most series the main page lists, a quarter of it when only a shortcut
  // selects them; when more match, the page says that it shows the first ones.
  int RowCap = kPacsRowCap;

  // True once the dispatcher of this object (not a child) handles the request.
  bool FunctionCalled = false;
  // The request parameter "oldseriesuids", handed on unchanged (URL-encoded) in links.
  std::string OldSeriesUIDs;
  // The values of the loaded query shortcut, "tag text=value" lines.
  std::vector<std::string> ShortcutValues;
  TDicomTagArray PatientHeaderTags, PatientDetailTags, StudyHeaderTags, StudyDetailTags, SeriesHeaderTags,
      SeriesDetailTags;

  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;
  void RenderAfterChildren() override;
  std::string GetDisplayValue(uint32_t tag, const std::string& value) override;

  bool HasReadAccess() const;
  // Whether the session meets the condition.
  bool Meets(const TPacsCondition& condition) const;

  // ---- page functions ----
  void ShowMain();
  // Logs the failure of a step of ShowMain in full and answers a short text instead of the page.
  void ShowMainFailure(const char* step, const std::exception& e);
  void ShowTerms();
  void AcceptTerms();

  // ---- query (the list is owned by the caller; nullptr when the wildcard rules refuse) ----
  // Adds the typed values of the search fields (request parameters) to SearchValues.
  void FillSearchValuesFromParams();
  void LoadQueryShortcut(const std::string& shortcutID);
  bool FillShortcutValues(TDicomDataset& identifier, std::string& errors, int minChars);
  std::string GetOrderBySQL() const;
  std::unique_ptr<TDatasetList> GetStandardQueryList(std::string& errors);
  std::unique_ptr<TDatasetList> GetMoveDestinationQueryList(bool patientLevel, std::string& errors);
  std::unique_ptr<TDatasetList> GetParamsQueryList();
  std::unique_ptr<TDatasetList> GetJobItemQueryList(const std::string& item);

  // ---- rendering ----
  void RenderQueryFormAndResultList(TDatasetList* list, const std::string& errors);
  std::string GetOrderByForm();
  // Renders and empties list; patientCount is the number of patient blocks. The
  // series are grouped by patient, and a patient's by study, in one pass each
  // (GroupAllResultsByPatient, GroupAllResultsByStudy): the time grows with the
  // rows, not with rows times patients.
  std::string RenderResultList(TDatasetList& list, int& patientCount, bool plainList);
  std::string RenderStudies(TDatasetList& list, bool plainList);
  std::string RenderSeriesList(TDatasetList& list, bool plainList);
  std::string RenderPatientEntry(TDicomDataset& dataset, const std::vector<std::string>& modalities, bool plainList);
  std::string RenderStudyEntry(TDicomDataset& dataset, bool plainList);
  std::string RenderSeriesEntry(TDicomDataset& dataset, bool plainList);
  // "backurl=" + the encoded request parameters (without empty ones, "oldseriesuids"
  // and "message").
  std::string GetBackUrlParam() const;

  // The escaped date (and time) text of the date and time elements, "" without a date.
  std::string DateText(TDicomDataset& dataset, uint32_t dateTag, uint32_t timeTag) const;

  // The request parameter (first of that name), "" when absent.
  std::string Param(const std::string& name) const;

 private:
  // The parameters become this object's own copy, so the page may add to them.
  THttpParams& OwnParams();
  void SetParam(const std::string& name, const std::string& value);
  void AppendParam(const std::string& name, const std::string& value);
  bool HasFunction(const std::string& name) const;
  bool BuiltInViewer() const;
  // "&amp;oldseriesuids=..." when the field is set.
  std::string OldParam() const;
  // The links block of an entry; "" when no link applies.
  std::string LinksBlock(const std::vector<std::string>& lines) const;
  // A link line to function (with the parameter query), when the function is there.
  void AddFunctionLink(std::vector<std::string>& lines, const std::string& function, const std::string& url,
                       const std::string& caption, const std::string& title = "") const;
  // The download, burn and send links (or "In ... Job") of an item; param is the
  // parameter suffix of the level ("patid", "studuid", "seruid").
  void AddJobLinks(std::vector<std::string>& lines, TPacsJobItemType type, const std::string& param,
                   const std::string& value) const;
  // The links block of a study or series entry.
  std::string LevelLinks(const std::string& param, const std::string& editFunction, TPacsJobItemType type,
                         const std::string& uid) const;
  std::unique_ptr<TDatasetList> RunQuery(TDicomDataset& identifier, int level, int maxCount, bool sorted, bool logTime);
  void LoadTagArrays();
  void ClearTagArrays();

  std::unique_ptr<THttpParams> ownParams_;
  // No parameter names a search: the default query runs.
  bool requestWithoutSearch_ = false;
  // The main page's query matched more series than it lists.
  bool resultCut_ = false;
};

// Registers the family "pacs" with the web dispatch; the main page lists at most
// rowCap series.
void RegisterPACSFamily(int rowCap = kPacsRowCap);

}  // namespace vexo
