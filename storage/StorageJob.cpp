/*
 * Turns a possibly missing or NULL column into a plain date-time value.
 */
#include "storage/StorageJob.h"

#include "db/RowRecord.h"

namespace vexo {

TDateTime JobTime(const TBaseDataset& row, const char* column) {
  TRepDataItem* item = row.FieldByName(column);
  return item && item->HasValue ? item->GetAsDateTime() : 0;
}

}  // namespace vexo
