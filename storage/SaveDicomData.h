#pragma once
// TSaveDicomData carries one DICOM object into the archive: it reads and checks
// the object, completes missing dates and identifiers, finds or creates the
// patient, study and series rows under the facade's row locks, writes the file
// through the storage controller and inserts the instance row. The result is a
// DIMSE status. A saver serves one save on the caller's thread.
//
// A save never leaves a file without its instance row: when the insert fails the
// file this save wrote is removed again, and a spool file keeps its spool name (a
// file written by someone else, e.g. a concurrent save of the
// same instance, is never touched, since the store never replaces an existing
// file). Nor a row without its file: a row that committed locally while only its
// replication failed keeps the file. A refused save leaves no row of its making: the
// new patient, study and series rows and the access entry are written with the instance
// row, after the file. A new instance of a known series is written into
// the series' stored directory, so a series never spreads over two directories.
// Nor does a stop (kill -9) between the file and the rows leave a file that no row will
// hold: the folder of a patient the save makes is recorded until its rows are written,
// and the next start removes it when the patient has no row (see PendingPatientFolders.h;
// the saves of known patients make no record).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dicom/DimseStatus.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "base/DateTime.h"
#include "storage/ImportBatch.h"

namespace vexo {

class TDBInterface;
class TStorageControler;
class TPacsDatasetDBMap;
class TBaseDataset;
class TRepDataset;
class TStreamedObject;
class TOwnedRecursiveLock;

// The column "dicomdataset" of a new PATIENTS row made from the object: its
// patient-level elements (those the RIS patient definition names) in UTF-8, without
// empty elements, as a bare Explicit VR Little Endian data set. Every road that makes a
// patient row from a stored object writes it this way.
std::string BuildPatientDataset(TDicomDataset& ds);

// The stored row of a study: its id, its patient (PATIENTS id) and the Patient ID the row
// keeps. Where an earlier release filed the study under several patients, the row of the
// patient the identifiers find, else the first. Every road that files an object into a
// stored study finds the study's patient this way.
struct TStoredStudy {
  std::string id, serverPatID, patientID;
  // The columns of kCompletedStudyColumns that the row holds no value in.
  std::vector<std::string> lacking;
  bool Found() const { return !id.empty(); }
};
// The study attributes (their STUDY columns) that a stored study takes from a later object
// of it where its row holds none: accession number, study date and time, Study ID and
// description. A study a report made before its images is found by them once the images came.
extern const std::vector<std::string> kCompletedStudyColumns;
TStoredStudy FindStoredStudy(TDBInterface& db, const std::string& studyUID, const TArrayOfPatientID& ids);

// Told about every series this server creates, so previews can be made for it.
class IPreviewQueue {
 public:
  virtual ~IPreviewQueue() = default;
  virtual void QueueSeries(const std::string& seriesInstanceUID) = 0;
};

class TSaveDicomData {
 public:
  TSaveDicomData(TDBInterface& db, TStorageControler& storage);

  void SetAcceptDuplicatedInstances(bool v) { acceptDuplicated_ = v; }
  void SetCompress(bool v) { compress_ = v; }
  // SaveDicomData only spools the object into FASTSTORE, under its SOP Instance UID and
  // the calling AE title, for the fast-storage importer. A copy from the same sender
  // that still waits there is a duplicate, answered as one of an indexed instance is.
  void SetFastStorage(bool v) { fastStorage_ = v; }
  void SetForceCharacterSet(const std::string& v) { forceCharacterSet_ = v; }
  void SetCalculateFileHash(bool v) { calculateFileHash_ = v; }
  void SetInsertDates(bool v) { insertDates_ = v; }
  // A new study of a known patient rewrites the stored patient data from the object.
  void SetPacsStoreOverride(bool v) { pacsStoreOverride_ = v; }
  void SetIssuerOfPatientID(const std::string& v) { issuerOfPatientID_ = v; }
  void SetSendSuccessForDuplicated(bool v) { sendSuccessForDuplicated_ = v; }
  // An object whose SOP Instance UID is stored already in its series, with its SOP class,
  // takes the stored instance's place: the file is replaced (the old one stays until the
  // new one is durable) and the row gets its size and hash. Any other object under a stored
  // UID is a duplicate as the options above say. For a corrected report.
  void SetReplaceStoredInstance(bool v) { replaceStored_ = v; }
  // The issuer written with a generated patient id (the server's AE title).
  void SetServerAETitle(const std::string& v) { serverAETitle_ = v; }
  // After the instance row is written, the stored file and its row are compared.
  void SetCheckConsistency(bool v) { checkConsistency_ = v; }
  // A patient none of whose identifiers is known is first looked up by name and birth date.
  void SetTestPatientsNameAndBirthdate(bool v) { testPatientsNameAndBirthdate_ = v; }
  void SetPreviewQueue(IPreviewQueue* queue) { previews_ = queue; }
  // How long a save waits for the lock of its series and of its study (SeriesLocks,
  // StudyLocks) while another job holds them (a move of the series, a delete); then it is
  // answered DSFailureOutOfResources with nothing kept. Without a bound (the default) it
  // waits as long as the job runs: an import, whose file stays where it is until the save
  // ends. A save whose sender waits for the answer (a C-STORE) takes kSenderLockWaitMs, well
  // within a sender's time-out.
  static constexpr long kSenderLockWaitMs = 30000;
  void SetLockWait(std::chrono::milliseconds wait) { lockWait_ = wait; }
  void SetClock(const TClock& clock) { clock_ = &clock; }
  // The received data set already written to a temporary file while it arrived
  // (SaveDicomData only). When the save writes exactly those bytes (an object it
  // did not change, under the same meta header, not deflated) that file is
  // published instead of writing the object again; otherwise it is left alone
  // (its owner removes it) and the save writes the file itself.
  void SetStreamedObject(TStreamedObject* streamed) { streamed_ = streamed; }
  // The access log's entry of a stored instance (user, address, module and action of
  // the access log) is written with the instance row, where the log does not hold it
  // already. AccessLogged tells whether the save took care of it: a save that wrote no
  // row (a repaired file, an answered duplicate) leaves it to the caller.
  void SetAccessLog(const std::string& userID, const std::string& address, const std::string& module,
                    const std::string& action) {
    access_ = {true, userID, address, module, action};
  }
  bool AccessLogged() const { return accessLogged_; }
  // A spool file imported as a member of a batch (see TImportBatch): its rows are
  // written with those of the other members. Deferred: the save met a lock another
  // owner holds and gave the file back untouched, for a later pass. BatchFailed: the
  // batch wrote nothing, so the file (back in the spool) is to be imported alone.
  void SetImportBatch(TImportBatch::TMember* member) { batch_ = member; }
  bool Deferred() const { return deferred_; }
  bool BatchFailed() const { return batchFailed_; }
  // After a SaveDicomFileData that failed: why, when the cause lay outside the object
  // (the database or the storage could not be written or read, a lock or a connection
  // failed, memory ran out), so that the same file may be saved once the cause has
  // passed; "" when the object was refused for what it is (not DICOM, a UID missing, a
  // value too long or refused by the database, a duplicate).
  const std::string& PassingFailure() const { return passingFailure_; }
  // After a save refused for its patient (answered DSFailureUnableToProcess): the Error
  // Comment for the answer, naming the object's patient and the one the object would
  // have joined; "" otherwise.
  const std::string& ErrorComment() const { return errorComment_; }
  // The object is filed under this patient (PATIENTS id) or not at all, as a patient's
  // own upload is: one whose study or series another patient has is refused as an object
  // of a stored study whose Patient ID is not the study patient's is.
  void SetFilingPatient(const std::string& serverPatID) { filingPatient_ = serverPatID; }

  const std::string& SeriesInstanceUID() const { return seriesInstanceUID_; }
  const std::string& ServerPatID() const { return serverPatID_; }
  const std::string& SOPInstanceUID() const { return sopInstanceUID_; }

  // A data set body without meta header, as received over the network.
  TDimseStatus SaveDicomData(TStream& stream, TTransferSyntax ts, const std::string& sopClassUID,
                             const std::string& sopInstanceUID, const std::string& callingAETitle);
  // A Part 10 file held in a stream.
  TDimseStatus SaveDicomFileData(TStream& stream, const std::string& callingAETitle);
  // A fast-store spool file (fileName: its local name), linked into the storage tree;
  // the caller removes the spool name once the save succeeded. The folder of a patient
  // the save makes is recorded beside the spool file until the patient's row is written
  // (see PendingPatientFolders.h). An instance indexed already is a duplicate as for a
  // received object (a spooled copy of it, answered DSDuplicateSOPInstance, is the
  // caller's to discard), unless the spool file is the stored one (indexed before a
  // restart: success).
  TDimseStatus SaveDicomFileData(TStream& stream, const std::string& fileName, const std::string& callingAETitle);
  // A data set already in memory; always encoded anew.
  TDimseStatus SaveDicomDataset(TFileDicomDataset& dataset, const std::string& callingAETitle);

 private:
  enum class TMode { Full, Fast, Import };
  TDimseStatus CheckAndRun(TFileDicomDataset& ds, TStream* stream, int64_t startPos, const std::string& spoolFile,
                           const std::string& callingAETitle, TMode mode);
  TDimseStatus IntSave(TFileDicomDataset& ds, TStream* stream, int64_t startPos, const std::string& spoolFile,
                       const std::string& callingAETitle, TMode mode);
  // Completion of the object; sets modified when anything changed.
  void Complete(TFileDicomDataset& ds, bool& modified);
  // The instance row of a stored instance, as the duplicate test finds it.
  struct TStoredInstance {
    std::string id, url, fileName, size, hash;
    bool replace = false;  // the object takes its place (ReplaceStoredInstance)
    bool Found() const { return !id.empty(); }
  };
  // Duplicate test by SOP Instance UID; returns true to go on, else the status to
  // answer. A row of the object's series whose file is missing or damaged, or that the
  // object is to replace, is no duplicate: it is returned in stored (else stored stays
  // empty), and the save writes its file again under that row. A spool file (spoolFile,
  // else "") that is the row's file was indexed already: success.
  bool CheckDuplicate(TFileDicomDataset& ds, const std::string& spoolFile, bool& modified, TDimseStatus& status,
                      TStoredInstance& stored);
  // A duplicate as the options say: true to go on under a new SOP Instance UID
  // (AcceptDuplicatedInstances), else the status to answer.
  bool AnswerDuplicate(TFileDicomDataset& ds, bool& modified, TDimseStatus& status);
  // The row's file is there, not empty, with the row's size where the row has one (the
  // spool import writes none) and, where the row has one, its hash.
  bool StoredFileIntact(const TStoredInstance& stored);
  // Writes the file of a row that lost it, or replaces the row's file (stored.replace),
  // at stored.url + stored.fileName, and brings the row's size and hash up to the new file.
  TDimseStatus RepairFile(TFileDicomDataset& ds, TStream* stream, int64_t startPos, bool modified,
                          const TStoredInstance& stored);
  // A new patient's, study's or series' row is not written here: it waits in newRows_
  // (its lock held) to be written with the instance row.
  // An object of a stored study joins the study's patient when its Patient ID is one of
  // that patient's identifiers (the patient's row and identifiers stay as they are), and
  // is refused otherwise: a study is never filed under two patients. A save alone holds
  // the patients' lock from finding a patient for a new study until its rows are written.
  std::string FindOrInsertPatient(TPacsDatasetDBMap& map, TFileDicomDataset& ds, const std::string& studyUID,
                                  bool& patientCreated);
  // The PATIENTS id of the stored study, "" when the study is not stored; an object that
  // names the study's patient by none of its identifiers is refused (see
  // RefuseUnlessIdentifierOf). The study is kept in storedStudy_.
  std::string StoredStudyPatient(TFileDicomDataset& ds, const std::string& studyUID, const TArrayOfPatientID& ids);
  // An object of the study of studyPatient (stored, or pending in the save's batch: then
  // under the batch's mutex, pending telling whether the patient is pending too) is
  // refused unless its Patient ID with its issuer is one of that patient's identifiers:
  // the Error Comment and a Warning name both patients, and the save ends. fallback names
  // the patient where its row is missing.
  void RefuseUnlessIdentifierOf(TFileDicomDataset& ds, const std::string& studyUID, const std::string& studyPatient,
                                const TArrayOfPatientID& ids, bool pending, const std::string& fallback);
  // The identifier is mapped to the stored patient, or is its own Patient ID or one of its
  // Other Patient IDs as its row keeps them.
  bool PatientHoldsIdentifier(const std::string& serverPatID, const TDICOMPatID& id);
  // The Patient ID and issuer the patient is known by (a pending one: made with).
  TDICOMPatID PatientIDOf(const std::string& serverPatID, bool pending, const std::string& fallback);
  // A save with a filing patient whose Series UID another patient's study holds is refused.
  void RefuseSeriesOfAnotherPatient(const std::string& studyUID);
  // Ends the save as refused for its patient, with the Error Comment.
  [[noreturn]] void RefuseForPatient(const std::string& comment);
  // The PATIENTS id of a stored patient with the row's name, birth date and time; "" when none.
  std::string FindPatientByNameAndBirthdate(TBaseDataset& patient);
  void FindOrInsertStudy(TPacsDatasetDBMap& map, TFileDicomDataset& ds, const std::string& studyUID,
                         bool patientCreated);
  // Gives the stored study (storedStudy_) the attributes it lacks that the object brings.
  void CompleteStoredStudy(TPacsDatasetDBMap& map, const std::string& studyUID);
  void FindOrInsertStudyInBatch(TPacsDatasetDBMap& map, TFileDicomDataset& ds, const std::string& studyUID,
                                bool patientCreated);
  // A new study of a known patient: its new identifiers join the patient, and with the
  // override its patient data replace the stored ones. lockHeld: the patient lock is
  // held already (by the save's batch). givenByOthers: identifiers another save of the
  // batch gives the patient, whose map rows are that save's to write.
  void UpdateKnownPatient(TPacsDatasetDBMap& map, TFileDicomDataset& ds, bool lockHeld,
                          const TArrayOfPatientID& givenByOthers = {});
  // A failure for a cause outside the object (see PassingFailure).
  TDimseStatus FailedOutside(const char* cause);
  // Gives the file back for a later pass (a batch's save that would have to wait).
  [[noreturn]] void Defer();
  // The series directory URL; the stored one for a known series. The folder of a new
  // series of a patient without a row (patientCreated, or pending in the batch) lies in the
  // patient's new folder: the save records that before anyone makes a name in it.
  std::string FindOrInsertSeries(TPacsDatasetDBMap& map, const std::string& studyUID,
                                 const std::string& callingAETitle, bool patientCreated, bool& seriesIsNew);
  // Records the folder of a patient without a row (see PendingPatientFolders.h); it is
  // forgotten once the rows are written, else removed with all it holds: by the batch at
  // its end, or by a save alone at its own (pendingFolder_).
  void RecordPendingFolder(const std::string& folderURL);
  // The stored file has the expected size (-1: not tested) and its row points to it.
  bool CheckStoredFile(const std::string& url, const std::string& fileName, int64_t expectedSize);
  // What the store writes: header followed by body from bodyStart on. An object
  // the save did not change is its received bytes behind a fresh meta header;
  // otherwise the object encoded anew (held in encoded).
  struct TStoreSource {
    std::string header;
    std::unique_ptr<TStream> encoded;
    TStream* body = nullptr;
    int64_t bodyStart = 0;
  };
  TStoreSource BuildStoreSource(TFileDicomDataset& ds, TStream* stream, int64_t startPos, bool modified);
  // The streamed file is what BuildStoreSource would have the store write.
  bool StreamedFits(TFileDicomDataset& ds, TStream* stream, int64_t startPos, bool modified) const;
  // The local name under which the streamed file is published as url + fileName
  // (its folder made); "" when it cannot go there by a rename, e.g. a series
  // folder on another file system: the save then writes the file itself.
  std::string StreamedTarget(const std::string& url, const std::string& fileName);

  // The rows a save makes beside its instance row and the locks it holds until they
  // are written (defined in the source).
  struct TNewRows;
  // Holds the patient lock, or the lock of one study or series UID (key), for the rest
  // of the save. A save that has to wait steps out of the group commit's count meanwhile,
  // so that no batch waits for it.
  void HoldUntilSaved(TOwnedRecursiveLock& mutex);
  void HoldUntilSaved(const std::string& key);
  // Gives up what was held since the count of holds was mark.
  size_t HoldMark() const;
  void ReleaseTo(size_t mark);
  void WaitOutsideGroup(const std::function<void()>& wait);

  TDBInterface& db_;
  TStorageControler& storage_;
  TNewRows* newRows_ = nullptr;  // during a save that writes rows
  struct {
    bool asked = false;
    std::string user, address, module, action;
  } access_;
  bool accessLogged_ = false;
  bool announced_ = false;  // the save is counted by the group commit
  TImportBatch::TMember* batch_ = nullptr;
  bool deferred_ = false, batchFailed_ = false;
  std::string passingFailure_;
  std::string errorComment_;
  std::string filingPatient_;
  TDICOMPatID ownPatientID_;  // the object's Patient ID with its issuer
  bool pendingPatient_ = false;  // the save's patient is a row pending in its batch
  bool studyStored_ = false;     // the save's study has its row already
  TStoredStudy storedStudy_;     // the row StoredStudyPatient found
  bool studyMade_ = false;       // the save's new patient's study is pending in its batch
  std::string recordDir_;        // the base folder of the save's record of a new patient's folder
  std::string pendingFolder_;    // recorded by a save alone, for it to settle
  const TClock* clock_;
  std::chrono::milliseconds lockWait_ = std::chrono::milliseconds::max();  // max: no bound
  IPreviewQueue* previews_ = nullptr;
  TStreamedObject* streamed_ = nullptr;
  bool acceptDuplicated_ = false, compress_ = false, fastStorage_ = false, calculateFileHash_ = false,
       insertDates_ = false, sendSuccessForDuplicated_ = false, checkConsistency_ = true,
       testPatientsNameAndBirthdate_ = false, pacsStoreOverride_ = false, replaceStored_ = false;
  std::string forceCharacterSet_, issuerOfPatientID_, serverAETitle_;
  std::string seriesInstanceUID_, serverPatID_, sopInstanceUID_;
};

}  // namespace vexo
