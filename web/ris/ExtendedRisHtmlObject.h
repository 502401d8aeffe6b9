#pragma once
// The base of the RIS pages that work on patients (the RIS patient page, the
// calendars) and of the PACS patient page: the patient add and edit form, the save
// of a PATIENTS row with the duplicate check by name and birth date, the
// identifier checks, the rewrite of the patient identifier map and, when the page
// asks for it (UpdateStoredFiles), the rewrite of the patient's stored files.
//
// Safe forms and choices:
// - "backurl" redirects only to a relative path below BasePath; anything else
//   (a scheme, "//", a backslash, a leading "/", control characters) is ignored;
// - a stored coded value (sex "U" included) selects its option, so saving an
//   untouched edit form keeps it;
// - the identifier map is rewritten in one transaction;
// - the file rewrite reads every instance of the patient (no row cap), reports a
//   file that fails as a failure, and gives each rewritten file's instance row its
//   new size and hash.
//
// One page object per request on the worker thread that serves it.
#include <functional>
#include <memory>
#include <string>

#include "dicom/DicomDataset.h"
#include "web/ris/RISHtmlObject.h"

namespace vexo {

class TFileDicomDataset;
class TSessionInfo;
class TStorageControler;

// Rewrites every stored file the instance query finds, as far as the session's access
// rules let its user read them (no row cap): change edits each loaded file, the result
// replaces the stored file (the old one goes to the store's deleted area) and the
// instance row gets the new file's size and hash. Every file is visited; false when
// any could not be read, replaced or its row updated (logged with logPrefix).
bool RewriteStoredFiles(TDBInterface& db, TStorageControler& storage, const TSessionInfo* session,
                        TDicomDataset& query, const std::function<void(TFileDicomDataset&)>& change,
                        const std::string& logPrefix);
class TDatasetList;

// The patient query of the duplicate check: name, birth date and Patient ID (a
// return key), all empty.
class TPatientQRDataset : public TDicomDataset {
 public:
  TPatientQRDataset();
};

class TExtendedRisHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TExtendedRisHtmlObject(TDynamicHtmlObject* parent);

  // The save also writes the patient's attributes into its stored files.
  bool UpdateStoredFiles = false;

  // Selects for the coded patient attributes, else the base's field.
  std::unique_ptr<TBasicHtmlFormField> CreateFormField(const std::string& name, const std::string& caption,
                                                       const std::string& value, uint32_t tag) override;
  // Where to go after a save; empty selects the default redirect.
  virtual std::string GetResultItemLink(TDicomDataset& dataset, const std::string& backUrl);
  virtual void ShowEditConfirmation() {}

  // Answers the request with the patient form (etInsert: empty; else the patient
  // the request's "SERVERPATID" names; EBasicQueryHtml when there is none).
  void ShowPatientForm(TActionType actionType);
  // Reads the posted patient form and writes the PATIENTS row, or shows the form
  // again with the problems.
  void SavePatient(TActionType actionType);
  // Adds to dataset's Other Patient IDs Sequence every mapped pair it lacks.
  void AddMappedPatientIDs(const std::string& serverPatID, TDicomDataset& dataset);
  // Writes the dataset's elements into every stored file of the patient. False when
  // any file could not be read, rewritten or its row updated; errorText is set on
  // an exception.
  bool RealEditPatient(const std::string& serverPatID, TDicomDataset& dataset, std::string& errorText);

  // ---- the patient search ----
  // Answers the request with the search form over SearchFields (filled by the
  // caller), the count line and the patients found, sorted by name.
  void ShowPatientSearch();
  std::string GetPatientListHtml(TDatasetList& list);
  // One result: the name, birth date and sex, and the links to the patient.
  virtual std::string RenderResultItem(TDicomDataset& dataset, const std::string& backUrl);

  // The "backurl" value when it is a safe relative path of this server, else "".
  static std::string SafeBackUrl(const std::string& backUrl);
};

}  // namespace vexo
