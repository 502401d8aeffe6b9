#pragma once
// Data sets and table rows. Attribute columns are named after their attribute's tag
// path ("dcm080060", "dcm400100_400002"); a table maps exactly the attributes it has
// columns for. DicomSetToDBSet writes a data set into such a row, DBSetToDicomSet
// makes a data set from a row's attribute columns. The maps bind one or several rows
// to the tables a stored object or a record is written into, and name the columns
// the queries match on.
#include <memory>
#include <string>

#include "db/DicomQueryDB.h"
#include "db/QRLevel.h"
#include "db/RowRecord.h"
#include "base/Exceptions.h"

namespace vexo {

class TDicomDataset;

VEXO_DECLARE_EXCEPTION(EDatasetDBMapException, EVexoException);

enum TDBMapStatus { msOK, msWarning, msError };

class TBaseDatasetDBMap {
 public:
  explicit TBaseDatasetDBMap(TDicomQueryDB& db);
  virtual ~TBaseDatasetDBMap() = default;
  TBaseDatasetDBMap(const TBaseDatasetDBMap&) = delete;
  TBaseDatasetDBMap& operator=(const TBaseDatasetDBMap&) = delete;

  // An over-long identifier (UI and the ID attributes) is refused rather than cut.
  bool IDTooLongIsError = true;
  // Only rises during the map's life.
  TDBMapStatus Status = msOK;
  std::string StatusMessage;

  // Fills the map's row or rows from the data set.
  virtual bool DatasetToDB(TDicomDataset& dataset);
  // The column that holds the attribute of the tag path ("alias." in front when
  // qualified); empty when the map has no such column or the level excludes it.
  virtual void GetColumnName(std::string& name, const std::string& tagPath, bool qualified, TQRLevel level);
  // The declared length in characters of a text column the queries name ("alias.name"
  // or "name"); 0 when unknown or unlimited.
  virtual int32_t ColumnLength(const std::string& column) const;

  // Writes the data set's attributes into the row's attribute columns; false (Status
  // msError) when an identifier is too long.
  bool DicomSetToDBSet(TDicomDataset& dataset, TBaseDataset& row);

 protected:
  void RaiseStatus(TDBMapStatus status, const std::string& message);
};

// A map of one table.
class TSingleDatasetDBMap : public TBaseDatasetDBMap {
 public:
  // Creates the empty row of the table; EDatasetDBMapException when the schema lacks it.
  TSingleDatasetDBMap(TDicomQueryDB& db, const std::string& tableName, const std::string& tableAlias);
  std::unique_ptr<TRepDataset> Dataset;
  std::string TableName;
  std::string TableAlias;

  bool DatasetToDB(TDicomDataset& dataset) override;
  // Any tag path gives its column name; the level is ignored.
  void GetColumnName(std::string& name, const std::string& tagPath, bool qualified, TQRLevel level) override;
  int32_t ColumnLength(const std::string& column) const override;
};

// A new data set (marked "ISO_IR 192") with one element per "dcm" column of the row
// whose value is not null (every such column with includeNull); nested columns only
// withNested, their sequences made with one item. Non-null values are converted by
// the column's kind; a text is split at "\".
std::unique_ptr<TDicomDataset> DBSetToDicomSet(const TBaseDataset& row, bool withNested, bool includeNull);

// The stored data set of a row's column (explicit VR little endian, no meta header),
// or nullptr when the row lacks the column or it is null.
std::unique_ptr<TDicomDataset> LoadDicomDatasetFromColumn(const TBaseDataset& row, const std::string& columnName);
// The data set such a column's bytes hold.
std::unique_ptr<TDicomDataset> LoadDicomDatasetFromBytes(const std::string& bytes);

// The declared length in characters of the row's text column named by column ("alias."
// in front allowed); 0 when the row lacks it or it is not a bounded text.
int32_t RowColumnLength(const TBaseDataset& row, const std::string& column);

// A new empty row of the table; EDatasetDBMapException when the schema lacks it.
std::unique_ptr<TRepDataset> CreateMapRow(TDicomQueryDB& db, const std::string& tableName);

}  // namespace vexo
