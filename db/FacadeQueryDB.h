#pragma once
// The query reads of the maps and finders on the database facade's read road.
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "db/DicomQueryDB.h"

namespace vexo {

class TFacadeDicomQueryDB : public TDicomQueryDB {
 public:
  explicit TFacadeDicomQueryDB(TDBInterface& db) : db_(db) {}
  std::unique_ptr<TRepDataset> CreateDataset(const std::string& tableName) override;
  // A failed statement raises EDBReadError.
  std::unique_ptr<TBaseDataList> SelectDatasets(const std::string& sql, const TQueryParams& params,
                                                int maxCount) override;
  std::vector<std::string> GetServerPatIDList(const TArrayOfPatientID& ids) override;
  std::string FindServerPatIDForPatientIDs(const TArrayOfPatientID& ids, bool matchEmptyIssuer) override;

 private:
  TDBInterface& db_;
};

}  // namespace vexo
