#pragma once
// Keeps the archive within bounds on a server without secondary storage: once a
// minute it removes whole series, the least recently changed first, while the disk
// holding the primary storage is filled to the threshold or beyond, and removes the
// series (and, at twice the age, rows of the other tables) older than the age limit.
// Files go through the storage controller, rows through the database facade, so
// every deletion is replicated and notified. A series is as old as its newest object
// (a store into a series leaves the series row as it was): one that changed within the
// last hour (still receiving instances) is never touched, nor is one whose folder leads
// out of every storage location (a link in its place): that one keeps its rows and each
// pass reports it with a Warning naming the folder.
//
// A removal meets the saves of the series at its lock (SeriesLocks, exclusive): it waits
// for the saves that have begun, at most the lock wait (a series stored into for longer
// is left for a later pass), and looks at the series again under the lock; saves that
// come meanwhile wait for it and then make the series anew. The study's row goes holding
// the study's lock (StudyLocks) exclusive, so that no save adds a series to it meanwhile.
#include <chrono>
#include <functional>
#include <string>

#include "storage/StorageJob.h"

namespace vexo {

class TDBInterface;
class TStorageControler;
class TBaseDataset;

class TOldDataRemover : public TStorageJob {
 public:
  static constexpr long kPassIntervalMs = 60000;
  static constexpr double kPurgeAfterDays = 7.0;
  // The disk usage of the storage path in percent; replaceable for tests.
  using TUsageProbe = std::function<int(const std::string& path)>;

  // The database and the storage controller must outlive the remover.
  TOldDataRemover(TDBInterface& db, TStorageControler& storage);
  ~TOldDataRemover() override;

  void SetStoragePath(const std::string& path) { storagePath_ = path; }
  void SetRemoveOldDataThreshold(int percent) { threshold_ = percent; }
  void SetRemoveDataOlderThanDays(double days) { olderThanDays_ = days; }
  void SetUsageProbe(TUsageProbe probe) { probe_ = std::move(probe); }
  // How long a removal waits for the saves of its series (and study) that have begun.
  void SetLockWait(long ms) { lockWait_ = std::chrono::milliseconds(ms); }

  // Usage of the file system holding path, in whole percent (halves to even); 0 when
  // it cannot be queried.
  static int DiskUsage(const std::string& path);

  // One pass of each rule (public for tests; Execute runs them once a minute).
  void RemoveByThreshold();
  void RemoveByAge();

 private:
  void Execute() override;
  int GetDiskUsage() const;
  void RemoveSeries(const TBaseDataset& listed);
  bool PatientHasData(const std::string& serverPatID);
  void DeletePatient(const std::string& serverPatID);
  void RemoveOldRows(TDateTime cutoff);

  TDBInterface& db_;
  TStorageControler& storage_;
  std::string storagePath_;
  int threshold_ = 110;
  double olderThanDays_ = -1.0;
  TUsageProbe probe_;
  std::chrono::milliseconds lockWait_{10000};
};

}  // namespace vexo
