#pragma once
// Keeps one RADIATIONEXPOSURE row per projection radiography (DX or CR) study: the
// summed dose-area product of its instances, the protocol names used and the time of
// the newest instance that went into the sum. It polls the recently changed studies
// and recomputes a study whenever instances newer than its row arrived.
#include <memory>
#include <string>

#include "storage/StorageJob.h"

namespace vexo {

class TDBInterface;
class TStorageControler;
class TFileDicomDataset;

enum TRadiationCheckResult { rcrNothingToDo, rcrAdded };

class TDoseCalculator {
 public:
  TDoseCalculator(TDBInterface& db, TStorageControler& storage, std::string studyUID)
      : db_(db), storage_(storage), studyUID_(std::move(studyUID)) {}
  virtual ~TDoseCalculator() = default;

  virtual double CalculateDose() { return 0; }
  // The newest instance time and the protocol names seen by CalculateDose.
  TDateTime LatestUpdate() const { return latestUpdate_; }
  const std::string& ProtocolNames() const { return protocolNames_; }
  // The stored object of that SOP Instance UID (found by an instance-level retrieve
  // query); nullptr when there is none or it cannot be read. An empty UID finds nothing.
  std::unique_ptr<TFileDicomDataset> GetDicomDataset(const std::string& sopInstanceUID);

 protected:
  TDBInterface& db_;
  TStorageControler& storage_;
  const std::string studyUID_;
  TDateTime latestUpdate_ = 0;
  std::string protocolNames_;
};

// Sums Image and Fluoroscopy Area Dose Product (0018,115E) over the study's instances,
// in the attribute's own unit (dGy*cm2).
class TDXDoseCalculator : public TDoseCalculator {
 public:
  using TDoseCalculator::TDoseCalculator;
  double CalculateDose() override;
};

class TRadiationExposureMonitor : public TStorageJob {
 public:
  static constexpr long kDefaultPassIntervalMs = 5000;
  static constexpr double kLookBackDays = 1.0 / 24.0;

  // The database and the storage controller must outlive the monitor.
  TRadiationExposureMonitor(TDBInterface& db, TStorageControler& storage);
  ~TRadiationExposureMonitor() override;

  void SetPassInterval(long ms) { passIntervalMs_ = ms; }
  // How old (by its LASTUPDATE, UTC) a study must be before the monitor stops
  // looking at it again: a study seen while its series were still being stored is
  // read again until then. Days; default one minute.
  void SetSettleTime(double days) { settleDays_ = days; }

  // Reads the time the newest row was computed from; the window of the first pass
  // starts an hour before it.
  void LoadLastRun();
  // One pass over the 100 most recently changed studies: the first pass looks at the
  // window, every later one only at studies changed after the newest LASTUPDATE an
  // earlier pass saw, so an idle server reads no study row again; then at the
  // studies of the 100 newest dose rows that have an instance newer than their
  // dose. A pass that finds no changed study writes nothing to the log. True when a
  // study was (re)computed.
  bool CheckStudies();
  // How many studies the passes have looked at (each costs a read of its dose row).
  long StudiesRead() const { return studiesRead_; }
  // The newest settled study LASTUPDATE a pass has looked at; 0 before any was seen.
  TDateTime CheckedUpTo() const { return checkedUpTo_; }
  TRadiationCheckResult CheckStudy(const std::string& studyUID, const std::string& modalities);

 private:
  void Execute() override;
  void StoreDose(const std::string& studyUID);

  TDBInterface& db_;
  TStorageControler& storage_;
  TDateTime lastRun_ = 0;
  TDateTime checkedUpTo_ = 0;
  long studiesRead_ = 0;
  double settleDays_ = 1.0 / 1440.0;
  long passIntervalMs_ = kDefaultPassIntervalMs;
};

}  // namespace vexo
