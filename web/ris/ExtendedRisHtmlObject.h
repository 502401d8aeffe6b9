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
// - the PATIENTS row and its identifier map are written in one transaction: both or
//   neither;
// - an edit form carries the patient as it showed it ("formbase"); its save writes
//   what the operator changed into the patient as it is then (under the patient lock)
//   and keeps every field the operator left as it was shown, so that what other
//   writers (an HL7 update, a stored object, a REST client) gave the patient
//   meanwhile stays; the identifier map loses only the identifiers the operator
//   removed and gains those the saved patient holds;
// - the file rewrite (storage/StoredFileRewrites.h) is recorded before the row is
//   written and reaches every instance of the patient (no row cap); each rewritten
//   file's instance row gets its new size and hash. A save whose files are not all
//   rewritten answers with a page that says so and that the server completes them at
//   its next start, not with the redirect of a finished save; a save whose row was not
//   written answers with the error and leaves no record.
//
// One page object per request on the worker thread that serves it.
#include <memory>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"
#include "storage/StoredFileRewrites.h"
#include "web/ris/RISHtmlObject.h"

namespace vexo {

class TDatasetList;

// The sentence a page adds to the news that its edit was saved when not every stored
// file was rewritten (how many, and that the next start completes them), translated
// into the language, not escaped.
std::string StoredFilesLeftText(const TRewriteCount& files, const std::string& language);

// The patient query of the duplicate check: name, birth date and Patient ID (a
// return key), all empty.
class TPatientQRDataset : public TDicomDataset {
 public:
  TPatientQRDataset();
};

class TExtendedRisHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TExtendedRisHtmlObject(TDynamicHtmlObject* parent);

  // An edit also writes the patient's attributes into its stored files.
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

  // ---- the patient search ----
  // Answers the request with the search form over SearchFields (filled by the
  // caller), the count line and the patients found, sorted by name.
  void ShowPatientSearch();
  std::string GetPatientListHtml(TDatasetList& list);
  // One result: the name, birth date and sex, and the links to the patient.
  virtual std::string RenderResultItem(TDicomDataset& dataset, const std::string& backUrl);

  // The "backurl" value when it is a safe relative path of this server, else "".
  static std::string SafeBackUrl(const std::string& backUrl);

 protected:
  // Writes into current (the patient as it is now) what the operator changed on the
  // form: every field whose posted value differs from the one the form showed (base);
  // a sequence item by item. A field left as it was shown keeps current's value, so a
  // late save does not undo what other writers gave the patient meanwhile.
  void MergePatientChanges(TDicomDataset& current, TDicomDataset& posted, TDicomDataset& base);
  std::string ShownPatientValue(TDataElement& element, int index);
  std::vector<std::string> ShownPatientValues(TDataElement* element);
  std::string ShownPatientItem(TDicomDataset& item);
};

}  // namespace vexo
