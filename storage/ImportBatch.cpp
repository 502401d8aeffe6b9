/*
 * Gathers the rows of several concurrent saves and writes them with one InsertDatasets call, made
 * on the thread of whichever member ends last. Members end through Submit or Leave, which count
 * arrivals under mutex_; Submit then sleeps until done_ publishes the outcome in ok_ and stored_.
 * Meanwhile the saves look up each other's unwritten rows in string-keyed maps and take locks by
 * try-only calls, which the batch keeps until its destructor. Held locks have their own holdMutex_
 * and givenTo_ its givenMutex_, apart from mutex_.
 */
#include "storage/ImportBatch.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "db/DBInterface.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "storage/KeyedLocks.h"

namespace vexo {

namespace {

std::atomic<int64_t> statBatches{0}, statRowsets{0}, statFailed{0};

// The NUL keeps the two parts apart: Patient ID "12" with issuer "3" and "1" with issuer "23"
// would otherwise give the same key.
std::string IDKey(const TDICOMPatID& id) { return id.PatientID + '\0' + id.IssuerOfPatientID; }

// The patient the identifier keys name holds the identifier; one without issuer, its Patient ID
// under any issuer.
bool Holds(const std::map<std::string, std::string>& patientOfID, const std::string& serverPatID,
           const TDICOMPatID& id) {
  if (!id.IssuerOfPatientID.empty()) {
    auto it = patientOfID.find(IDKey(id));
    return it != patientOfID.end() && it->second == serverPatID;
  }
  // Keys are sorted and the prefix ends in the NUL, so the issuers of one Patient ID form a
  // contiguous run: "P1" meets "P1\0A" and "P1\0B" but not "P10\0A".
  const std::string prefix = id.PatientID + '\0';
  for (auto it = patientOfID.lower_bound(prefix); it != patientOfID.end() && it->first.starts_with(prefix); ++it)
    if (it->second == serverPatID) return true;
  return false;
}

// The patient the first of the identifiers that has one names; "" when none.
std::string PatientOf(const std::map<std::string, std::string>& patientOfID, const TArrayOfPatientID& ids) {
  // Here an identifier without issuer matches only a key stored without issuer, unlike in Holds;
  // the order of ids decides when they name different patients.
  for (const TDICOMPatID& id : ids) {
    auto it = patientOfID.find(IDKey(id));
    if (it != patientOfID.end()) return it->second;
  }
  return std::string();
}

// Parents before their children: the counting triggers of a child row find the rows
// above it only when those were written first in the transaction.
int TableRank(const std::string& table) {
  const std::string t = UpperCase(table);
  if (t == "PATIENTS") return 0;
  if (t == "PATIENTIDMAP") return 1;
  if (t == "STUDY") return 2;
  if (t == "DICOMSERIES") return 3;
  if (t == "DICOMINSTAN") return 4;
  // Other tables go last; rows of equal rank keep the order they were handed in, because Write
  // sorts stably.
  return 5;
}

}  // namespace

struct TImportBatch::THeldKey {
  std::unique_ptr<TKeyedLocks::TGuard> guard;
  std::unique_ptr<TKeyedSharedLocks::TGuard> shared;
};

TImportBatch::TImportBatch(TDBInterface& db, size_t members) : db_(db), members_(members) {}

TImportBatch::~TImportBatch() {
  keys_.clear();
  if (patients_) db_.PatientLock().UnlockFor(this);
  if (patientsShared_) db_.PatientLock().UnlockSharedFor(this);
}

bool TImportBatch::TMember::Submit(const TRows& rows, bool& stored) {
  std::unique_lock<std::mutex> lock(batch_.mutex_);
  // Marks the member as ended so that the Leave in its destructor does not count it a second time.
  ended_ = true;
  // Only the dataset pointers are copied; the wait below keeps the caller's datasets alive until
  // Write is done with them.
  batch_.rows_.insert(batch_.rows_.end(), rows.begin(), rows.end());
  ++batch_.rowsets_;
  batch_.Arrive(lock);
  batch_.ended_.wait(lock, [&] { return batch_.done_; });
  // With ok_ false but stored_ true the rows are in the local database, so this does not count as
  // a failed batch.
  batchFailed_ = !batch_.ok_ && !batch_.stored_;
  stored = batch_.stored_;
  return batch_.ok_;
}

void TImportBatch::TMember::Leave() {
  std::unique_lock<std::mutex> lock(batch_.mutex_);
  if (ended_) return;
  ended_ = true;
  // Must be set before Arrive, because this member may be the last one and then write the batch
  // itself.
  if (owes_) batch_.failed_ = true;
  batch_.Arrive(lock);
}

void TImportBatch::Arrive(std::unique_lock<std::mutex>& lock) {
  // With three members the first two return here and the third goes on to write; a member that
  // never ended would leave those in Submit waiting.
  if (++arrived_ < members_) return;
  // The last member writes the batch, outside the lock: the others only wait for it.
  lock.unlock();
  Write();
  // Runs before done_ is set, so no Submit returns until the callbacks have run; one that throws a
  // std::exception is logged and the next still runs.
  for (const auto& done : atEnd_) {
    try {
      done(ok_ || stored_);
    } catch (const std::exception& e) {
      ServerLog().Warning(std::string("[ImportBatch] Ending the batch failed: ") + e.what());
    }
  }
  // done_ changes under the lock, so a waiter cannot check it and then fall asleep past the
  // notification.
  lock.lock();
  done_ = true;
  ended_.notify_all();
}

void TImportBatch::Write() {
  // Without rows ok_ and stored_ stay false, so the callbacks get false, and no counter changes
  // even when failed_ is set.
  if (rows_.empty()) return;
  if (failed_) {
    ++statFailed;
    ServerLog().Warning("[ImportBatch] A save that made rows for the batch ended without them; the batch's " +
                        std::to_string(rowsets_) + " files are imported again, each alone.");
    return;
  }
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const auto& a, const auto& b) { return TableRank(a.first) < TableRank(b.first); });
  try {
    ok_ = db_.InsertDatasets(rows_, &stored_);
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string("[ImportBatch] Writing the batch failed: ") + e.what());
    ok_ = false;
  }
  if (ok_ || stored_) {
    ++statBatches;
    statRowsets += static_cast<int64_t>(rowsets_);
  } else {
    ++statFailed;
    ServerLog().Warning("[ImportBatch] The batch of " + std::to_string(rowsets_) +
                        " files was not written; they are imported again, each alone.");
  }
}

bool TImportBatch::TryHoldPatients() {
  std::lock_guard<std::mutex> lock(holdMutex_);
  if (patients_) return true;
  patients_ = db_.PatientLock().TryLockFor(this);
  return patients_;
}

bool TImportBatch::TryHoldPatientsShared() {
  std::lock_guard<std::mutex> lock(holdMutex_);
  if (patients_ || patientsShared_) return true;
  patientsShared_ = db_.PatientLock().TryLockSharedFor(this);
  return patientsShared_;
}

std::string TImportBatch::PatientKey(const TDICOMPatID& id) { return "patient " + IDKey(id); }

// take runs under holdMutex_, so of two saves asking for the same name the second finds it
// recorded instead of failing against its own batch's lock. take must therefore not wait. A failed
// try records nothing, and a later call tries again.
bool TImportBatch::HoldOnce(const std::string& name, const std::function<std::unique_ptr<THeldKey>()>& take) {
  std::lock_guard<std::mutex> lock(holdMutex_);
  if (keyNames_.count(name)) return true;
  auto held = take();
  if (!held) return false;
  keys_.push_back(std::move(held));
  keyNames_.insert(name);
  return true;
}

bool TImportBatch::TryHold(const std::string& key) {
  return HoldOnce(key, [&]() -> std::unique_ptr<THeldKey> {
    auto held = std::make_unique<THeldKey>();
    held->guard = CreationLocks().TryLock(key);
    return held->guard ? std::move(held) : nullptr;
  });
}

bool TImportBatch::TryHoldSeries(const std::string& seriesUID) {
  // Not a creation key: those are named "<level> <UID>".
  return HoldOnce("stored series " + seriesUID, [&]() -> std::unique_ptr<THeldKey> {
    auto held = std::make_unique<THeldKey>();
    held->shared = SeriesLocks().TryLockShared(seriesUID);
    return held->shared ? std::move(held) : nullptr;
  });
}

bool TImportBatch::TryHoldStudy(const std::string& studyUID) {
  // The prefix keeps this name apart in keyNames_ from a series hold with the same UID.
  return HoldOnce("stored study " + studyUID, [&]() -> std::unique_ptr<THeldKey> {
    auto held = std::make_unique<THeldKey>();
    held->shared = StudyLocks().TryLockShared(studyUID);
    return held->shared ? std::move(held) : nullptr;
  });
}

std::string TImportBatch::PendingPatient(const TArrayOfPatientID& ids) const { return PatientOf(patientOfID_, ids); }

bool TImportBatch::PendingPatientHas(const std::string& serverPatID, const TArrayOfPatientID& ids) const {
  // Matches exactly, issuer included; an empty list gives true.
  return std::all_of(ids.begin(), ids.end(), [&](const TDICOMPatID& id) {
    auto it = patientOfID_.find(IDKey(id));
    return it != patientOfID_.end() && it->second == serverPatID;
  });
}

bool TImportBatch::PendingPatientHolds(const std::string& serverPatID, const TDICOMPatID& id) const {
  return Holds(patientOfID_, serverPatID, id);
}

void TImportBatch::AddPatient(const std::string& serverPatID, const TArrayOfPatientID& ids) {
  for (const TDICOMPatID& id : ids) patientOfID_.emplace(IDKey(id), serverPatID);
  if (!ids.empty()) madeWith_.emplace(serverPatID, ids.front());
}

void TImportBatch::AddGiven(const std::string& serverPatID, TArrayOfPatientID& ids) {
  std::lock_guard<std::mutex> lock(givenMutex_);
  // The predicate records while it tests: with ids A and B, and A already in givenTo_, A is erased
  // while B is inserted and stays for the caller to write.
  std::erase_if(ids, [&](const TDICOMPatID& id) { return !givenTo_.emplace(IDKey(id), serverPatID).second; });
}

std::string TImportBatch::GivenPatient(const TArrayOfPatientID& ids) const {
  std::lock_guard<std::mutex> lock(givenMutex_);
  return PatientOf(givenTo_, ids);
}

bool TImportBatch::Gave(const std::string& serverPatID, const TDICOMPatID& id) const {
  std::lock_guard<std::mutex> lock(givenMutex_);
  return Holds(givenTo_, serverPatID, id);
}

TDICOMPatID TImportBatch::PendingPatientID(const std::string& serverPatID) const {
  auto it = madeWith_.find(serverPatID);
  return it == madeWith_.end() ? TDICOMPatID{serverPatID, std::string()} : it->second;
}

bool TImportBatch::IsPendingPatient(const std::string& serverPatID) const {
  return std::any_of(patientOfID_.begin(), patientOfID_.end(),
                     [&](const auto& entry) { return entry.second == serverPatID; });
}

bool TImportBatch::HasStudy(const std::string& serverPatID, const std::string& studyUID) const {
  return PendingStudyPatient(studyUID) == serverPatID;
}

std::string TImportBatch::PendingStudyPatient(const std::string& studyUID) const {
  auto it = studies_.find(studyUID);
  return it == studies_.end() ? std::string() : it->second;
}

void TImportBatch::AddStudy(const std::string& serverPatID, const std::string& studyUID) {
  studies_.emplace(studyUID, serverPatID);
}

std::string TImportBatch::PendingSeries(const std::string& studyUID, const std::string& seriesUID) const {
  auto it = series_.find(studyUID + '\0' + seriesUID);
  return it == series_.end() ? std::string() : it->second;
}

void TImportBatch::AddSeries(const std::string& studyUID, const std::string& seriesUID, const std::string& url) {
  series_.emplace(studyUID + '\0' + seriesUID, url);
}

void TImportBatch::AtEnd(std::function<void(bool written)> done) { atEnd_.push_back(std::move(done)); }

// The counters are read one after another, so while batches run the three numbers need not belong
// to the same moment.
TImportBatch::TStats TImportBatch::Stats() { return {statBatches.load(), statRowsets.load(), statFailed.load()}; }

}  // namespace vexo
