#pragma once
// DICOM matching in SQL. A query identifier's elements with values are matching
// keys; each becomes a condition on the attribute column that the finder's map
// names for it: single values and value lists as equalities, wild cards as
// STARTING WITH on the fixed prefix (which Firebird answers from an index) plus
// LIKE for the whole pattern, ranges as comparisons, sequences by their item's
// keys. Every value travels as a bound parameter. The rows found become result
// data sets again.
#include <memory>
#include <string>
#include <vector>

#include "db/DatasetDBMap.h"
#include "db/DicomQueryDB.h"
#include "dicom/DicomHelpers.h"
#include "dicom/FileDicomDataset.h"

namespace vexo {

enum TQueryMatchingType { qmSingleValue, qmListOfUID, qmUniversal, qmWildCard, qmRange, qmSequence };
enum TQueryRetrieveType { qrFind, qrMove, qrGet };

// (7111,0020), VR LO, without a private creator: a patient's server identifier.
inline constexpr uint32_t tagServerPatID = 0x71110020;

// Row caps of the finders.
inline constexpr int kDicomQueryRowCap = 16384;
inline constexpr int kRisQueryRowCap = 10000;

class TDicomDBBasicFind {
 public:
  TDicomDBBasicFind() = default;
  virtual ~TDicomDBBasicFind() = default;
  TDicomDBBasicFind(const TDicomDBBasicFind&) = delete;
  TDicomDBBasicFind& operator=(const TDicomDBBasicFind&) = delete;

  std::string RetrieveAETitle;
  int Limit = -1;
  int Offset = -1;
  TDicomQueryDB* DB = nullptr;
  TBaseDatasetDBMap* DatasetDBMap = nullptr;
  // The request's (0008,0005) was set by the account, which forces its set on every
  // answer, whatever the set cannot hold. Otherwise an answer the request's set cannot
  // hold is sent in UTF-8 under its own name (ConvertAnswerFromUTF8).
  bool ForcedCharacterSet = false;

  // The sort order: column names ("alias.column"), each optionally followed by
  // ASC or DESC, separated by commas. Callers pick it from their fixed lists of
  // sort keys; a text of any other form is refused (false) and leaves the order unset.
  bool SetOrderBy(const std::string& orderBy);
  const std::string& OrderBy() const { return orderBy_; }
  void SetLimit(int limit) { Limit = limit; }
  void SetOffset(int offset) { Offset = offset; }

  static TQueryMatchingType GetMatchingType(TDataElement& element);
  // The condition of one identifier element, empty when there is none. Values are
  // appended to params in the order of their placeholders.
  void GetElementCondition(std::string& condition, TDataElement& element, const std::string& prefix,
                           TQueryParams& params);
  // A wild card value ("*" any text, "?" one character; "%", "_" and "\\" match only
  // themselves) as a condition on the column; empty for a value of asterisks only,
  // which matches every row.
  std::string WildcardCondition(const std::string& column, const std::string& value, TQueryParams& params) const;
  // The condition that the column equals the value; one that no row meets when the
  // value is longer than the column (which it could never equal).
  std::string EqualsCondition(const std::string& column, const std::string& value, TQueryParams& params) const;
  // The condition that the column matches any of the element's values: each value by
  // equality or, when the element's value representation allows wild cards and the
  // value has one, as a wild card. Empty when a value matches every row (or there is
  // none); then no parameter is added.
  std::string AnyValueCondition(const std::string& column, TDataElement& element, TQueryParams& params) const;
  // The join that keeps the rows of the patients (alias p) that the request's
  // identifiers ids (GetPatientIDList) name: those the identifier map files under
  // them, an identifier without issuer under any issuer, and, with ownColumns (an
  // exact Patient ID), the patients whose own Patient ID matches, with the Issuer
  // of Patient ID when the request gives one. The patients come from a derived
  // table whose branches each use their own index, inside the find's own
  // statement: an OR of a Patient ID column and the key is served by no single
  // index, and a statement of its own to resolve them first costs a second
  // prepare and round trip. Call it before the conditions are made: its
  // placeholders precede theirs in the statement. Empty when no identifier can match; then
  // noPatientCondition is set to a condition that no row meets.
  std::string PatientKeyJoin(TDicomDataset& identifier, const TArrayOfPatientID& ids, bool ownColumns,
                             TQueryParams& params, std::string& noPatientCondition);
  // Appends the tag path of every leaf element (a sequence with an item gives the
  // leaves of its first item; excluded tags are skipped at the top level only).
  static void GetTagPaths(TDicomDataset& dataset, std::vector<std::string>& list, const TDicomTagArray& excluded);
  // Copies, for every identifier element, the source's values into the result.
  static void FillResultDSWithDBDS(TDicomDataset& source, TDicomDataset& identifier, TDicomDataset& result);
  // An answer made in UTF-8 into the character set the request (or the account) asks for.
  void EncodeAnswer(TDicomDataset& answer, TDicomDataset& identifier) const;

 protected:
  // Called with every column a condition is about to use; false drops the condition.
  virtual bool AcceptColumn(const std::string& tagPath) { (void)tagPath; return true; }
  // Lets a finder place a condition where its column's table is joined.
  virtual std::string PlaceCondition(const std::string& condition, const std::string& column) {
    (void)column;
    return condition;
  }
  // " order by ..." or empty.
  std::string OrderByClause() const;

  std::string orderBy_;
};

// A complete finder over one table whose rows hold their data set in "dicomdataset".
class TDicomDBSingleTableFind : public TDicomDBBasicFind {
 public:
  TDicomDBSingleTableFind(const std::string& tableName, const std::string& tableAlias, TDicomQueryDB& db);
  ~TDicomDBSingleTableFind() override;

  std::string TableName;
  std::string TableAlias;
  bool AddRowID = false;

  std::unique_ptr<TDatasetList> FindDicom(TDicomDataset& identifier);
  std::unique_ptr<TBaseDataList> FindDB(TDicomDataset& identifier);
  std::unique_ptr<TDicomDataset> CreateEmptyIdentifier();
  // False when a key names an attribute the table has no column for: such a query
  // matches nothing, and the finders answer with an empty list without running it.
  bool BuildSQLStatment(TDicomDataset& identifier, std::string& sql, TQueryParams& params);

 protected:
  bool AcceptColumn(const std::string& tagPath) override;
  std::unique_ptr<TSingleDatasetDBMap> map_;

 private:
  bool IsPatientsTable() const;
  bool HasServerPatIDColumn() const;
  std::unique_ptr<TBaseDataList> Select(TDicomDataset& identifier, const char* what);
  bool unknownKey_ = false;
};

}  // namespace vexo
