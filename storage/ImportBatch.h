#pragma once
// The saves of one batch of spooled files, run at once on threads of their own, write
// their rows in one transaction with one commit: a commit costs a dozen synchronous
// page writes whatever it holds, and no sender waits for these saves.
//
// The locks a save would hold until its rows commit (the patient lock, the creation
// lock of a study or series UID, the locks of a series and a study against a move or a
// delete) are held by the batch, for all of its saves, until the batch has committed. Several batches may run
// at once: to make a patient, a batch holds the patient lock shared with other batches,
// and alone the creation lock of each of the patient's identifiers. A save of the batch never waits for a lock
// another owner holds: that owner may itself wait for a lock of the batch, and the
// batch waits for all of its saves. Such a save gives its file back for a later pass
// instead.
//
// Rows a save makes (a new patient, study or series) are pending in the batch until
// the commit, so that the other saves of the batch use them instead of making their
// own. A save that made pending rows and then ends without handing its rows in fails
// the whole batch: the others' rows may name its rows. A batch that fails writes
// nothing; its files are imported again, each alone.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dicom/Anonymize.h"

namespace vexo {

class TDBInterface;
class TBaseDataset;

class TImportBatch {
 public:
  // members: how many saves the batch waits for; each ends by Submit or Leave.
  TImportBatch(TDBInterface& db, size_t members);
  // Gives back the locks the batch holds: only once every member has ended.
  ~TImportBatch();
  TImportBatch(const TImportBatch&) = delete;
  TImportBatch& operator=(const TImportBatch&) = delete;

  using TRows = std::vector<std::pair<std::string, TBaseDataset*>>;

  // One save of the batch.
  class TMember {
   public:
    explicit TMember(TImportBatch& batch) : batch_(batch) {}
    // Leaves the batch unless the member handed its rows in.
    ~TMember() { Leave(); }
    TMember(const TMember&) = delete;
    TMember& operator=(const TMember&) = delete;

    TImportBatch& Batch() { return batch_; }
    // The member made rows the others may use (call under the batch's Mutex).
    void Owe() { owes_ = true; }
    // Hands the rows in (borrowed until it returns) and waits until every member has
    // ended; true when the batch committed. stored: the rows are in the local database
    // (they can be while only their replication failed).
    bool Submit(const TRows& rows, bool& stored);
    // After Submit: the batch wrote nothing, for a reason of the batch's, not of this
    // member's rows alone.
    bool BatchFailed() const { return batchFailed_; }
    void Leave();

   private:
    TImportBatch& batch_;
    bool ended_ = false;
    bool owes_ = false;
    bool batchFailed_ = false;
  };

  // Held for the batch until it ends; false when another owner holds it. The patient
  // lock alone (to change a stored patient), or shared with other batches (to make one).
  bool TryHoldPatients();
  bool TryHoldPatientsShared();
  bool TryHold(const std::string& key);
  // The series lock (SeriesLocks) of the UID, held shared until the batch's rows are
  // written; false while a move of the series runs or waits.
  bool TryHoldSeries(const std::string& seriesUID);
  // The study lock (StudyLocks) of the UID, likewise; false while a delete of the study's
  // row runs or waits.
  bool TryHoldStudy(const std::string& studyUID);
  // The creation key of a patient identifier.
  static std::string PatientKey(const TDICOMPatID& id);

  // The pending rows; under Mutex.
  std::mutex& Mutex() { return mutex_; }
  // The id of the pending patient with one of the identifiers (in their order); "" when none.
  std::string PendingPatient(const TArrayOfPatientID& ids) const;
  // Every identifier is one of the pending patient's.
  bool PendingPatientHas(const std::string& serverPatID, const TArrayOfPatientID& ids) const;
  // The pending patient holds the identifier; one without issuer, its Patient ID under any
  // issuer (as a stored patient does for an object of its study).
  bool PendingPatientHolds(const std::string& serverPatID, const TDICOMPatID& id) const;
  void AddPatient(const std::string& serverPatID, const TArrayOfPatientID& ids);
  // A save of the batch gives the stored patient these identifiers with a new study (their
  // map rows are written outside the batch's transaction, after the study is pending);
  // called under Mutex before the study is made pending. The batch's other saves count
  // them as the patient's at once, as they do once written. Those an earlier save gave
  // the patient are left out of ids: that save writes their rows.
  void AddGiven(const std::string& serverPatID, TArrayOfPatientID& ids);
  // The stored patient a save of the batch gave one of the identifiers; "" when none.
  std::string GivenPatient(const TArrayOfPatientID& ids) const;
  // A save of the batch gave the stored patient the identifier (matched as by
  // PendingPatientHolds). Unlike the pending rows, these two need no Mutex.
  bool Gave(const std::string& serverPatID, const TDICOMPatID& id) const;
  // The first identifier the pending patient was made with (its Patient ID).
  TDICOMPatID PendingPatientID(const std::string& serverPatID) const;
  // The patient's row is pending in the batch.
  bool IsPendingPatient(const std::string& serverPatID) const;
  // The study is pending under the patient.
  bool HasStudy(const std::string& serverPatID, const std::string& studyUID) const;
  // The patient the pending study is made under; "" when the study is not pending.
  std::string PendingStudyPatient(const std::string& studyUID) const;
  void AddStudy(const std::string& serverPatID, const std::string& studyUID);
  // The folder URL of the pending series; "" when none.
  std::string PendingSeries(const std::string& studyUID, const std::string& seriesUID) const;
  void AddSeries(const std::string& studyUID, const std::string& seriesUID, const std::string& url);
  // Run once every member has ended, after the batch wrote its rows (written: whether
  // they are in the local database) or wrote nothing: what a save made for the batch's
  // rows outside the database is kept or taken back then, when no member uses it any
  // more. Under Mutex.
  void AtEnd(std::function<void(bool written)> done);

  // What the batches of the process did (for the bench and the tests).
  struct TStats {
    int64_t batches = 0;   // that wrote rows
    int64_t rowsets = 0;   // members whose rows they wrote
    int64_t failed = 0;    // batches that wrote nothing because one failed
  };
  static TStats Stats();

 private:
  // A member ended (with its rows or without); the last one writes the batch.
  void Arrive(std::unique_lock<std::mutex>& lock);
  void Write();

  TDBInterface& db_;
  const size_t members_;
  std::mutex mutex_;
  std::condition_variable ended_;
  size_t arrived_ = 0;
  bool done_ = false;
  bool failed_ = false;  // a member that owed rows left
  bool ok_ = false, stored_ = false;
  size_t rowsets_ = 0;
  TRows rows_;

  std::mutex holdMutex_;
  bool patients_ = false, patientsShared_ = false;
  struct THeldKey;
  std::vector<std::unique_ptr<THeldKey>> keys_;
  std::set<std::string> keyNames_;
  // Holds what take gives under name once for the batch; false when take gives nothing.
  bool HoldOnce(const std::string& name, const std::function<std::unique_ptr<THeldKey>()>& take);

  std::map<std::string, std::string> patientOfID_;  // identifier key -> pending patient
  mutable std::mutex givenMutex_;
  std::map<std::string, std::string> givenTo_;  // identifier key -> stored patient given it; under givenMutex_
  std::map<std::string, TDICOMPatID> madeWith_;      // pending patient -> its first identifier
  std::map<std::string, std::string> studies_;      // study UID -> serverPatID (one patient per study)
  std::map<std::string, std::string> series_;       // study + series UID -> URL
  std::vector<std::function<void(bool)>> atEnd_;
};

}  // namespace vexo
