#pragma once
// The repair of an identifier pair (Patient ID with its issuer) that objects of
// different people share, so that all their studies ended up under one server
// patient. The page "fixabnormalpatid" asks for the pair and for confirmation; the
// job of that name takes the server patient the pair maps to and, series by series,
// reads the identity one stored instance carries, finds or makes the patient of its
// other identifiers and moves the series' study there; a patient row it makes has
// one of those identifiers as its own, not the shared pair. At the end the pair's
// mapping and the old patient row go, the row only when no study, RIS or worklist
// row and no identifier still name it (access-log history does not count). Stored
// files are read, never changed. Each series is one write (the patient it needs with
// its mappings, the study's move, the series' access-log rows), and so is the end: a
// stop between them leaves every series moved whole or not at all, and the job can
// be run again for the rest.
#include <memory>
#include <string>

#include "base/MaintenanceThread.h"
#include "dicom/Anonymize.h"
#include "web/BasicQueryHtmlObject.h"

namespace vexo {

class TDBInterface;
class TDBWriteSet;
class TStorageControler;
class TDicomDataset;

class TFixAbnormalPatientID : public TMaintenanceThread {
 public:
  static constexpr long kLingerMs = 60000;
  TFixAbnormalPatientID(const std::string& name, long lingerMs = kLingerMs) : TMaintenanceThread(name, lingerMs) {}

  // Set before the start; the database and storage must outlive the job.
  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorageControler(TStorageControler* storage) { storage_ = storage; }
  void SetPatientID(const std::string& v) { patientID_ = v; }
  void SetIssuer(const std::string& v) { issuer_ = v; }

  // The identifiers of the instance that separate it from the shared pair: the whole
  // list when it holds one pair, else the list without the shared pair. keepOld is set
  // when the shared pair is the instance's only identifier.
  static TArrayOfPatientID RemainingPatientIDs(TDicomDataset& ds, const TDICOMPatID& shared, bool& keepOld);

 protected:
  void Work() override;

 private:
  void Repair();
  std::unique_ptr<TDicomDataset> LoadFirstInstance(const std::string& seriesUID);
  // Each adds its changes to the set; the caller holds the patient lock until it is written.
  // The identifier of the new patient row, which takes the ids from the old one.
  std::string MakePatient(TDBWriteSet& set, TDicomDataset& ds, const TArrayOfPatientID& ids, const std::string& oldID);
  void MoveStudy(TDBWriteSet& set, const std::string& serverPatID, const std::string& studyUID);
  void RemovePatientIDMappings(TDBWriteSet& set, const std::string& serverPatID, const TArrayOfPatientID& ids);

  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  std::string patientID_, issuer_;
  bool keepOldPatient_ = false;
};

class TFixAbnormalPatIDHtmlObject : public TBasicQueryHtmlObject {
 public:
  explicit TFixAbnormalPatIDHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override {}

 private:
  void ShowFixPatID();
  void AskFixPatID();
  void RealFixPatID();
};

}  // namespace vexo
