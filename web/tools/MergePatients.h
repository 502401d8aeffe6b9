#pragma once
// The merger of patients registered more than once: PATIENTS rows with the same
// Patient's Name and Patient's Birth Date form a group; the most recently updated row
// survives. The page "mergedublicatedpatients" introduces the tool, lists the groups
// and starts the job of that name; the job re-points the studies, the identifier
// mappings and every other row that names an older row of a group to the survivor,
// merges the older rows' identifiers into the survivor's stored patient data and
// deletes the older rows. Series, instances and stored files follow their studies.
#include <string>
#include <vector>

#include "base/MaintenanceThread.h"
#include "web/BasicQueryHtmlObject.h"

namespace vexo {

class TBaseDataset;
class TDBInterface;
class TDBWriteSet;

class TMergePatientThread : public TMaintenanceThread {
 public:
  static constexpr long kLingerMs = 10000;
  explicit TMergePatientThread(const std::string& name, long lingerMs = kLingerMs)
      : TMaintenanceThread(name, lingerMs) {}

  // The database must outlive the job.
  void SetDB(TDBInterface* db) { db_ = db; }

  // Merges every row of that name and birth date into the newest one (public for tests).
  // One group is one write, whole or not at all (raises then): the older rows' studies,
  // identifier mappings and every row of another table naming them, the survivor's
  // data set and the older rows' deletes.
  void MergePatients(const std::string& name, TDateTime birthDate);

 protected:
  void Work() override;

 private:
  // The survivor's mappings, as MapKey gives them.
  using TPatientKeys = std::vector<std::string>;
  static std::string MapKey(const TBaseDataset& map);
  void MergeInto(TDBWriteSet& set, const std::string& targetID, const std::string& sourceID, TDicomDataset& targetDS,
                 TPatientKeys& targetKeys);
  void MergeMappings(TDBWriteSet& set, const std::string& targetID, const std::string& sourceID,
                     TPatientKeys& targetKeys);

  TDBInterface* db_ = nullptr;
};

class TMergeDublicatedPatientsHtmlObject : public TBasicQueryHtmlObject {
 public:
  explicit TMergeDublicatedPatientsHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override {}

 private:
  void ShowDublPats();
  void ShowAllDublicates();
};

}  // namespace vexo
