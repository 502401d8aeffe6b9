/*
 * Turns a data set into a table row and inserts it. FillRecordRow puts the mapped columns, the
 * serialized data set and the patient link into the map's row, and InsertRecordRow then writes
 * that row through a write set. MapAndInsertRecord runs the two in that order and stops if the
 * fill fails.
 */
#include "db/DatasetRecords.h"

#include <mutex>

#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "dicom/Charset.h"
#include "dicom/DicomDataset.h"
#include "dicom/Stream.h"
#include "base/StrUtils.h"

namespace vexo {

std::string DatasetColumnBytes(TDicomDataset& dataset) {
  TMemoryStream stream;
  dataset.SaveToStream(stream, TExplicitVRLittleEndian, false);
  // The length is passed explicitly because the binary stream can hold zero bytes, which would end
  // a C string early.
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
}

bool IsUIDKeyedStepTable(const std::string& tableName) {
  const std::string name = LowerCase(tableName);
  return name == "mpps" || name == "gpsps" || name == "gppps";
}

bool FillRecordRow(TSingleDatasetDBMap& map, TDicomDataset& dataset, const std::string& serverPatID) {
  if (!map.DatasetToDB(dataset)) return false;
  // Conversion must come before DatasetColumnBytes, or the column would keep the texts in their
  // original character set. The caller's data set stays converted afterwards.
  ConvertDatasetToUTF8(dataset);
  TRepDataset& row = *map.Dataset;
  row.FieldByName("DICOMDATASET")->SetAsString(DatasetColumnBytes(dataset));
  if (!serverPatID.empty())
    if (TRepDataItem* link = row.FieldByName("SERVERPATID")) link->SetAsString(serverPatID);
  return true;
}

TRecordInsertResult InsertRecordRow(TDBInterface& db, TSingleDatasetDBMap& map) { return InsertRecordRow(db, map, {}); }

TRecordInsertResult InsertRecordRow(TDBInterface& db, TSingleDatasetDBMap& map, const TRecordCompanions& with) {
  TRepDataset& row = *map.Dataset;
  TDBWriteSet set;
  // Insert yields the row's identifier before anything is written, so the companion changes can
  // refer to the new row within the same set.
  const std::string rowID = set.Insert(map.TableName, row);
  if (with) with(set, rowID);
  if (!IsUIDKeyedStepTable(map.TableName)) return db.Write(set) ? rirInserted : rirRefused;
  TRepDataItem* uid = row.FieldByName("DCM080018");
  const std::string value = uid != nullptr && uid->HasValue ? Trim(uid->GetAsString()) : std::string();
  // The check and the insert go together, else two creates of one step at once
  // (a DICOM N-CREATE and a REST insert, say) both find nothing and both insert.
  static std::mutex stepCreateLock;
  std::lock_guard<std::mutex> lock(stepCreateLock);
  // A step without a UID skips the look-up and is inserted. The lock is held until the write has
  // returned, so the next create finds this row.
  if (!value.empty() && db.GetDatasetByField(map.TableName, "DCM080018", value)) return rirDuplicate;
  return db.Write(set) ? rirInserted : rirRefused;
}

TRecordInsertResult MapAndInsertRecord(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& dataset,
                                       const std::string& serverPatID) {
  if (!FillRecordRow(map, dataset, serverPatID)) return rirFillFailed;
  return InsertRecordRow(db, map);
}

}  // namespace vexo
