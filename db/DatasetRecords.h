#pragma once
// Records kept as DICOM data sets (RIS records, procedure steps, hanging
// protocols): one row of the record's table holds the columns its map fills from
// the data set, the link to the patient where the table has one, and in
// DICOMDATASET the whole data set, bare (no meta header) in explicit VR little
// endian with its texts in UTF-8. The DICOM services and the REST services store
// records through these routines, so both roads write the same rows.
#include <functional>
#include <string>

namespace vexo {

class TDBInterface;
class TDBWriteSet;
class TDicomDataset;
class TSingleDatasetDBMap;

enum TRecordInsertResult { rirFillFailed, rirInserted, rirDuplicate, rirRefused };

// The bytes DICOMDATASET keeps of a data set.
std::string DatasetColumnBytes(TDicomDataset& dataset);

// The tables of procedure steps, found by the SOP Instance UID in DCM080018, which
// the schema does not hold unique (letter case ignored).
bool IsUIDKeyedStepTable(const std::string& tableName);

// Fills the map's row from the data set: the mapped columns, then the data set
// converted to UTF-8 in place into DICOMDATASET, and SERVERPATID when serverPatID
// is not empty and the table has that column. False, with nothing further done,
// when the map cannot fill its columns (its StatusMessage says why).
bool FillRecordRow(TSingleDatasetDBMap& map, TDicomDataset& dataset, const std::string& serverPatID);

// Inserts the map's row into its table. For a UID-keyed step table the look-up of
// a stored row with the same DCM080018 and the insert run under one process-wide
// lock, so two creates of one step at once (from any service) leave one row; the
// second gets rirDuplicate. rirRefused when the database refuses the insert.
TRecordInsertResult InsertRecordRow(TDBInterface& db, TSingleDatasetDBMap& map);
// Changes that belong to a record's row (a patient's identifier map): given the set
// that holds the row's insert and the row's new identifier, it adds them to the set.
using TRecordCompanions = std::function<void(TDBWriteSet& set, const std::string& rowID)>;
// As above, with the row and the changes with adds written in one transaction: all of
// them or none (rirRefused). with runs before the row is written, outside the lock.
TRecordInsertResult InsertRecordRow(TDBInterface& db, TSingleDatasetDBMap& map, const TRecordCompanions& with);

// FillRecordRow, then InsertRecordRow (rirFillFailed when the fill fails).
TRecordInsertResult MapAndInsertRecord(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& dataset,
                                       const std::string& serverPatID);

}  // namespace vexo
