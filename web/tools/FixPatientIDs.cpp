/*
 * Splits up a server patient that several people came to share through one identifier pair, and
 * serves the page that starts this job. The page leads from a search form to a confirmation and
 * then hands database, storage and pair to the job. The job walks the old patient's series, takes
 * the identifiers from one stored instance of each and gathers the resulting changes in a write
 * set. keepOldPatient_ carries one fact from the walk to the final cleanup: that some series had
 * the shared pair as its only identifier. The patient lock is held from each patient lookup until
 * the write that depends on it.
 */
#include "web/tools/FixPatientIDs.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <vector>

#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/PersonName.h"
#include "storage/SaveDicomData.h"
#include "web/HttpBody.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminStatus.h"
#include "web/tools/PatientCleanup.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

namespace {

// Serves both as the page's name and as the job's name, and ShowFixPatID finds the running job's
// progress under it.
constexpr const char* kFixName = "fixabnormalpatid";
// The tag numbers of Patient ID and Issuer of Patient ID double as form field names. The search
// form, the confirmation link and the job start must use the same ones.
constexpr const char* kPatientIDParam = "00100020";
constexpr const char* kIssuerParam = "00100021";
constexpr int64_t kInstanceMemory = 16 * 1024 * 1024;

// Repair reads the columns by position: the series UID first, then the study UID.
constexpr const char* kSeriesOfPatientSQL =
    "SELECT ser.DCM20000E, ser.DCM20000D FROM DICOMSERIES ser left join Study st on (st.DCM20000D = ser.DCM20000D) "
    "left join PATIENTS p on (p.id = st.SERVERPATID) where p.id = :0";
constexpr const char* kFirstInstanceSQL =
    "SELECT se.urlpath||i.filename as url FROM DICOMSERIES se inner join DICOMINSTAN i on (i.DCM20000E = "
    "se.DCM20000E) where se.DCM20000E = :0";
// A patient without series yields no row at all, which AskFixPatID treats as a count of 0.
constexpr const char* kPatientSeriesCountSQL =
    "SELECT p.dcm100010, count(ser.DCM20000E) FROM DICOMSERIES ser left join Study st on (st.DCM20000D = "
    "ser.DCM20000D) left join PATIENTS p on (p.id = st.SERVERPATID) where p.id = :0 group by p.DCM100010";

// Both parts must match exactly, so the same Patient ID under another issuer, or under none, is a
// different pair.
bool SamePair(const TDICOMPatID& a, const TDICOMPatID& b) {
  return a.PatientID == b.PatientID && a.IssuerOfPatientID == b.IssuerOfPatientID;
}

// The loop removes every occurrence of both tags before the new ones are added. An identifier
// without an issuer therefore does not keep the issuer of the old one.
void SetOwnPatientID(TDicomDataset& ds, const TDICOMPatID& id) {
  for (uint32_t tag : {tagPatientID, tagIssuerOfPatientID})
    while (TDataElement* old = ds.FindElement(tag)) ds.RemoveElement(old);
  ds.AddNewElement(tagPatientID)->AddString(id.PatientID);
  if (!id.IssuerOfPatientID.empty()) ds.AddNewElement(tagIssuerOfPatientID)->AddString(id.IssuerOfPatientID);
}

}  // namespace

// ---- the job ----------------------------------------------------------------------

TArrayOfPatientID TFixAbnormalPatientID::RemainingPatientIDs(TDicomDataset& ds, const TDICOMPatID& shared,
                                                             bool& keepOld) {
  // With the shared pair 1/A, an instance holding 1/A and 7/B gives 7/B, and one holding only 1/A
  // gives 1/A and sets keepOld. An instance without identifiers gives an empty list. keepOld is
  // never set back to false here, so a single such series decides for the whole job.
  TArrayOfPatientID all = GetPatientIDList(ds);
  if (all.size() == 1) {
    if (SamePair(all[0], shared)) keepOld = true;
    return all;
  }
  TArrayOfPatientID rest;
  for (const TDICOMPatID& id : all)
    if (!SamePair(id, shared)) rest.push_back(id);
  return rest;
}

// An exception ends the job but not the process: its text becomes the job's message and the
// progress goes to 100. Series already written stay where they were moved.
void TFixAbnormalPatientID::Work() {
  SetMessage("Started");
  keepOldPatient_ = false;
  try {
    Repair();
  } catch (const std::exception& e) {
    SetProgress(100);
    SetMessage(std::string("An Exception occured. Message: ") + e.what());
  }
}

void TFixAbnormalPatientID::Repair() {
  if (!db_ || !storage_) throw EVexoException("The job has no database or storage.");
  std::string oldID;
  db_->FindServerPatID(oldID, patientID_, issuer_, true);
  if (oldID.empty()) {
    SetProgress(100);
    SetMessage("Failed to find internal patient id.");
    return;
  }
  SetMessage("Found fitting server patient id: " + oldID + ".");
  // The list is fetched once before anything moves. Moving a study takes its series out of this
  // query's result, so asking again during the walk would give a different list.
  auto series = db_->SelectDatasets(kSeriesOfPatientSQL, {oldID}, INT32_MAX);
  const int count = static_cast<int>(series->Count());
  ServerLog().DebugFmt("[FixAbnormalPatientID] Fount %d series for patient id.", count);
  const TDICOMPatID shared{patientID_, issuer_};
  for (int i = 0; i < count; ++i) {
    if (Terminated()) return;  // the server stops: moved series stay moved, the old row stays
    const std::string seriesUID = series->GetItem(i).GetItem(0).GetAsString();
    const std::string studyUID = series->GetItem(i).GetItem(1).GetAsString();
    if (auto ds = LoadFirstInstance(seriesUID)) {
      // keepOldPatient_ is passed by reference and collects its answer over all series.
      const TArrayOfPatientID ids = RemainingPatientIDs(*ds, shared, keepOldPatient_);
      if (ids.empty()) {
        // Nothing tells this person apart from the shared pair: the series stays.
        ServerLog().WarningFmt("[FixAbnormalPatientID] No patient id for series \"%s\".", seriesUID.c_str());
      } else {
        // One series is one write: the patient it needs with its mappings, the move of
        // its study and its access-log rows, or nothing. The storage road finds or
        // makes patients under the same lock, held until the write.
        TDBWriteSet set;
        std::lock_guard<TOwnedRecursiveLock> lock(db_->PatientLock());
        std::string newID;
        db_->FindServerPatIDForPatientIDs(newID, ids, true);
        // The lookup can lead back to the old row while one of the identifiers is still mapped to
        // it, and that counts as no patient found. MakePatient maps the identifiers to the new
        // row, so later series with the same identifiers can find it instead of making another
        // one.
        if (newID.empty() || newID == oldID) newID = MakePatient(set, *ds, ids, oldID);
        MoveStudy(set, newID, studyUID);
        // The access log's rows of the series follow it to its patient.
        RepointPatientRows(*db_, set, "ACCESSLIST", oldID, newID, "DCM20000E", seriesUID);
        // Throwing ends the walk before the final cleanup, so the old row and its remaining
        // mappings are still there for another run.
        if (!db_->Write(set)) throw EVexoException("Failed to move series " + seriesUID + ".");
      }
    } else {
      ServerLog().WarningFmt("[FixAbnormalPatientID] Failed to load instace for series \"%s\".", seriesUID.c_str());
    }
    // The first of 4 series gives 25 and the last gives 100. With no series the loop does not run,
    // so there is no division by zero.
    SetProgress((i + 1) * 100 / count);
    SetMessage(Format("Handled %d of %d seires", i + 1, count));
  }
  // The end is one write: the shared pair's mapping goes, and the old row with all its
  // mappings when nothing needs it any more.
  TDBWriteSet set;
  // The lock comes before the check for references, so that a study stored meanwhile cannot attach
  // itself to the row between the check and the delete.
  std::lock_guard<TOwnedRecursiveLock> lock(db_->PatientLock());
  // A study the job could not move (no readable instance, no other identifier) keeps
  // its patient row; so does any RIS or worklist row.
  const bool referenced = PatientStillReferenced(*db_, oldID);
  if (referenced) ServerLog().Warning("[FixAbnormalPatientID] The old patient is still referenced and stays.");
  // When the shared pair alone named a person, its mapping went to that person's new
  // row; the old row then stays only while an identifier still leads to it.
  if (!referenced && !(keepOldPatient_ && db_->DatasetExists("PATIENTIDMAP", {"SERVERPATID"}, {oldID}))) {
    // Mappings left to a deleted row would attach the next store of their ids to nothing.
    db_->DeletePatientIDMappings(set, oldID);
    set.Delete("patients", oldID);
  } else if (!keepOldPatient_) {
    // The row stays, but no series had the shared pair alone, so only that pair's mapping to the
    // row is dropped. When keepOldPatient_ is set neither branch may touch the pair, because it
    // belongs to a person by now.
    RemovePatientIDMappings(set, oldID, {shared});
  }
  if (!db_->Write(set)) throw EVexoException("Failed to remove the old patient " + oldID + ".");
}

std::unique_ptr<TDicomDataset> TFixAbnormalPatientID::LoadFirstInstance(const std::string& seriesUID) {
  // Only the first row is read, so one instance speaks for the whole series. No row, no stream or
  // a failed load all give null, on which Repair logs a warning and leaves the series in place.
  auto rows = db_->SelectDatasets(kFirstInstanceSQL, {seriesUID}, 10000);
  if (rows->Count() == 0) return nullptr;
  auto in = storage_->GetFileStream(rows->GetItem(0).GetItem(0).GetAsString());
  if (!in) return nullptr;
  auto source = ReadIntoHugeStream(*in, kInstanceMemory);
  // The content has been copied by now, so the storage stream is released before the parsing
  // starts.
  in.reset();
  auto ds = std::make_unique<TFileDicomDataset>();
  ds->LoadFromStream(*source, true);
  if (ds->Status == DdsFailed) return nullptr;
  return ds;
}

std::string TFixAbnormalPatientID::MakePatient(TDBWriteSet& set, TDicomDataset& ds, const TArrayOfPatientID& ids,
                                               const std::string& oldID) {
  // The new row's own identifier is one that separates the person: left at the
  // shared pair, a query by that pair would still find every person split off.
  const TDICOMPatID shared{patientID_, issuer_};
  // When ids holds just the shared pair, the dataset is left as it is, since that pair is then the
  // person's real identifier. For 7/B the loaded dataset gets 7/B as its own, which changes the
  // copy in memory and not the stored file.
  if (!ids.empty() && std::none_of(ids.begin(), ids.end(), [&](const TDICOMPatID& id) { return SamePair(id, shared); }))
    SetOwnPatientID(ds, ids.front());
  TFacadeDicomQueryDB queries(*db_);
  TPacsDatasetDBMap map(queries);
  // The row's fields and the patient dataset built below are both taken from ds, so its identifier
  // has to be replaced before this point.
  if (!map.DatasetToDB(ds)) throw EVexoException("Failed to fill the patient row. " + map.StatusMessage);
  std::string dataset;
  try {
    dataset = BuildPatientDataset(ds);
  } catch (const std::exception& e) {
    ServerLog().Warning(
        std::string("[FixAbnormalPatientID] TSaveDicomData.BuildPatientDataset - Exception while building patient "
                    "dataset. Message: ") +
        e.what());
    // Rethrown so that the caller drops the set: no patient row is written without its dataset.
    throw;
  }
  map.PatientDataset->FieldByName("dicomdataset")->SetAsString(dataset);
  // The identifier is known before the set is written, so the mappings here and the study's move
  // in Repair can refer to the new row within the same write.
  const std::string newID = set.Insert("Patients", std::move(map.PatientDataset));
  db_->AddPatientIDMappings(set, newID, ids);
  // Goes into the same set as the new mappings, as otherwise an identifier would lead to the old
  // and the new patient at once.
  RemovePatientIDMappings(set, oldID, ids);
  return newID;
}

void TFixAbnormalPatientID::MoveStudy(TDBWriteSet& set, const std::string& serverPatID, const std::string& studyUID) {
  auto row = db_->GetDatasetByFields("study", {"DCM20000D"}, {studyUID});
  if (!row) {
    ServerLog().Warning("[FixAbnormalPatientID] Failed to find study.");
    return;
  }
  TRepDataItem* patient = row->FieldByName("SERVERPATID");
  // Happens for the second series of a study, when the first one has already moved it to the same
  // patient.
  if (patient->GetAsString() == serverPatID) {
    ServerLog().Debug("[FixAbnormalPatientID] No need to replace server patient id in study.");
    return;
  }
  patient->SetAsString(serverPatID);
  set.Update("study", std::move(row));
}

void TFixAbnormalPatientID::RemovePatientIDMappings(TDBWriteSet& set, const std::string& serverPatID,
                                                    const TArrayOfPatientID& ids) {
  for (const TDICOMPatID& id : ids) {
    std::unique_ptr<TRepDataset> row;
    // With an issuer all three fields have to match. Without one the row is found by server
    // patient and Patient ID alone. At most one mapping per identifier is removed.
    if (!id.IssuerOfPatientID.empty())
      row = db_->GetDatasetByFields("PatientIDMap", {"serverpatid", "dicomhl7patientid", "dicomhl7issuer"},
                                    {serverPatID, id.PatientID, id.IssuerOfPatientID});
    else
      row = db_->GetDatasetByFields("PatientIDMap", {"serverpatid", "dicomhl7patientid"}, {serverPatID, id.PatientID});
    if (row) {
      // The first column of the mapping row serves as the key for the delete.
      set.Delete("PatientIDMap", row->GetItem(0).GetAsString());
      ServerLog().Debug("[FixAbnormalPatientID] Removed old patient id map.");
    } else {
      ServerLog().Debug("[FixAbnormalPatientID] No need to replace server patient id in study.");
    }
  }
}

// ---- the page ---------------------------------------------------------------------

TFixAbnormalPatIDHtmlObject::TFixAbnormalPatIDHtmlObject(TDynamicHtmlObject* parent) : TBasicQueryHtmlObject(parent) {
  Name = kFixName;
}

THtmlObjectErrors TFixAbnormalPatIDHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return CallToolFunction(*this, functionName,
                          {{"", [this] { ShowFixPatID(); }},
                           {"showfixpatid", [this] { ShowFixPatID(); }},
                           {"askfixpatid", [this] { AskFixPatID(); }},
                           {"realfixpatid", [this] { RealFixPatID(); }}},
                          "Exception in TFixAbnormalPatIDHtmlObject. Message: ");
}

void TFixAbnormalPatIDHtmlObject::ShowFixPatID() {
  int progress = 0;
  std::string message;
  std::string html = "      <h2>" + HtmlEscape(T("Fix Abnormal Patient ID")) + "</h2>\n";
  // While a job of this name is listed the page shows its progress instead of the form.
  if (MaintenanceThreadManager().GetThreadProgress(kFixName, progress, message)) {
    html += JobProgressBox(T("Fixing patient id."), T("Progress"), progress, T("Message"), message);
  } else {
    SearchFields.push_back(kPatientIDParam);
    SearchFields.push_back(kIssuerParam);
    html += GetSearchForm(PageFunctionAction(*this, "askfixpatid"), "", nullptr);
  }
  AnswerToolPage(*this, html);
}

void TFixAbnormalPatIDHtmlObject::AskFixPatID() {
  const std::string patientID = ToolParam(*this, kPatientIDParam), issuer = ToolParam(*this, kIssuerParam);
  std::string serverPatID;
  // This step only reads. If the pair leads to no patient, or to one without series, count stays 0
  // and a message box replaces the question.
  DB->FindServerPatID(serverPatID, patientID, issuer, true);
  std::string name;
  int64_t count = 0;
  if (!serverPatID.empty()) {
    auto rows = DB->SelectDatasets(kPatientSeriesCountSQL, {serverPatID}, 10000);
    if (rows->Count() > 0) {
      name = FormatPersonName(rows->GetItem(0).GetItem(0).GetAsString(), Setting("global.personname"));
      count = rows->GetItem(0).GetItem(1).GetAsInteger();
    }
  }
  const std::string title = HtmlEscape(T("Fix Abnormal Patient ID"));
  const std::string backUrl = BasePath + "admin/tools/fixabnormalpatid";
  if (count > 0) {
    // The pair travels in the link, so both values are URL-encoded. The separator is already
    // written as "&amp;" because the link is placed in HTML.
    const std::string yesUrl = BasePath + "admin/tools/fixabnormalpatid/realfixpatid?" + kPatientIDParam + "=" +
                               UrlEncode(patientID) + "&amp;" + kIssuerParam + "=" + UrlEncode(issuer);
    AnswerToolPage(*this, GetConfirmationHtml(
        FillFormat(T("Should the abnormal id for patient <b>%s</b> with <b>%s</b> series been fixed?"),
                   {HtmlEscape(name), std::to_string(count)}),
        yesUrl, HtmlEscape(backUrl), title, Language));
  } else {
    AnswerToolPage(*this, GetMessageBoxHtml(FillFormat(T("No series found for patient <b>%s</b>."), {HtmlEscape(name)}),
                                 HtmlEscape(backUrl), title, HtmlEscape(T("OK")), 1));
  }
}

void TFixAbnormalPatIDHtmlObject::RealFixPatID() {
  // The job is held by a shared pointer since it outlives this request. Everything it needs is set
  // before it is started.
  auto job = std::make_shared<TFixAbnormalPatientID>(kFixName);
  job->SetDB(DB);
  job->SetStorageControler(StorageControler);
  job->SetPatientID(ToolParam(*this, kPatientIDParam));
  job->SetIssuer(ToolParam(*this, kIssuerParam));
  // A second request while a job of the name is listed starts nothing.
  StartJobIfAbsent(job);
  // The redirect leads back to the progress view, so reloading that page does not ask for the
  // repair again.
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/tools/fixabnormalpatid";
}

}  // namespace vexo
