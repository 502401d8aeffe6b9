#pragma once
// Records kept as DICOM data sets (RIS records, procedure steps, hanging
// protocols): one row of the record's table holds the columns its map fills from
// the data set, the link to the patient where the table has one, and in
// DICOMDATASET the whole data set, bare (no meta header) in explicit VR little
// endian with its texts in UTF-8. The DICOM services and the REST services store
// records through these routines, so both roads write the same rows.
#include <string>

namespace vexo {

class TDBInterface;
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

// FillRecordRow, then InsertRecordRow (rirFillFailed when the fill fails).
TRecordInsertResult MapAndInsertRecord(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& dataset,
                                       const std::string& serverPatID);

}  // namespace vexo
