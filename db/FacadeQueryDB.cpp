#include "db/FacadeQueryDB.h"

namespace vexo {

std::unique_ptr<TRepDataset> TFacadeDicomQueryDB::CreateDataset(const std::string& tableName) {
  return db_.CreateDataset(tableName);
}

std::unique_ptr<TBaseDataList> TFacadeDicomQueryDB::SelectDatasets(const std::string& sql,
                                                                   const TQueryParams& params, int maxCount) {
  return db_.SelectDatasetsWithParamList(sql, &params, maxCount);
}

std::vector<std::string> TFacadeDicomQueryDB::GetServerPatIDList(const TArrayOfPatientID& ids) {
  return db_.GetServerPatIDList(ids);
}

std::string TFacadeDicomQueryDB::FindServerPatIDForPatientIDs(const TArrayOfPatientID& ids, bool matchEmptyIssuer) {
  std::string serverPatID;
  db_.FindServerPatIDForPatientIDs(serverPatID, ids, matchEmptyIssuer);
  return serverPatID;
}

}  // namespace vexo
