#pragma once
// The database reads that the data set maps and the DICOM finders need: empty
// rows of a table, free statements with a parameter list, and the patient
// identifier map. TDicomQueryDB is the seam between the query code and the road
// to the database; TPoolDicomQueryDB runs the reads directly on a connection
// pool, TFacadeDicomQueryDB (FacadeQueryDB.h) on the database facade. A failed
// statement raises EDatabaseError (the facade's EDBReadError is one), so that a
// failure never reads as "no match".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/ConnectionPool.h"
#include "db/DatabaseStructure.h"
#include "db/RowRecord.h"
#include "dicom/Anonymize.h"

namespace vexo {


// A query parameter list: entry N is "N=value", referred to as ":N" in the SQL;
// entries are bound in list order to the placeholders in text order, and an
// empty value is bound as null.
using TQueryParams = std::vector<std::string>;
// Appends the entry and returns its placeholder (":N").
std::string AddQueryParam(TQueryParams& params, const std::string& value);
// The value part of an entry (the text after the first "=").
std::string QueryParamValue(const std::string& entry);

// A LIKE pattern (for ESCAPE '\') from a value with DICOM's wildcards: "*" becomes
// "%", "?" becomes "_", and "%", "_" and the backslash are escaped with a backslash,
// so that they match only themselves.
std::string DicomLikePattern(const std::string& value);
// Whether a text of that many characters (trailing blanks aside, which Firebird drops)
// fits a column of maxLength characters (0: no limit). A longer value equals no stored
// value, and binding it to a comparison with the column fails with a truncation error.
bool TextFitsColumn(const std::string& value, int32_t maxLength);
// The condition that holds for no row: what a value that cannot fit its column matches.
extern const char* const kNoRowCondition;
// The condition that the column equals the value, or kNoRowCondition when the value
// cannot fit the column of maxLength characters (0: no limit).
std::string ColumnEqualsCondition(const std::string& column, const std::string& value, int32_t maxLength,
                                  const std::function<std::string(const std::string&)>& bind);
// The condition that the column matches a value with DICOM's wildcards ("*" any run,
// "?" any one character; every other character literal): STARTING WITH on the text
// before the first wildcard (which Firebird answers from the column's index) and LIKE
// for the rest; equality for a value without wildcards. kNoRowCondition when no text
// of at most maxLength characters (0: no limit) can match. bind adds a value to the
// statement's parameters and returns its placeholder.
std::string DicomWildcardCondition(const std::string& column, const std::string& value, int32_t maxLength,
                                   const std::function<std::string(const std::string&)>& bind);

class TDicomQueryDB {
 public:
  virtual ~TDicomQueryDB() = default;
  // A new row of the table with every value null; nullptr for a table the schema lacks.
  virtual std::unique_ptr<TRepDataset> CreateDataset(const std::string& tableName) = 0;
  // Runs a statement; one free row per result row (columns named and typed as the
  // statement returns them), at most maxCount rows.
  virtual std::unique_ptr<TBaseDataList> SelectDatasets(const std::string& sql, const TQueryParams& params,
                                                        int maxCount) = 0;
  // Every server patient identifier mapped to any pair (an empty issuer matches any
  // issuer); duplicates stay.
  virtual std::vector<std::string> GetServerPatIDList(const TArrayOfPatientID& ids);
  // The server patient identifier of the first pair that has one; with
  // matchEmptyIssuer an empty issuer matches only a missing issuer. Empty when none.
  virtual std::string FindServerPatIDForPatientIDs(const TArrayOfPatientID& ids, bool matchEmptyIssuer);
};

// The reads over a connection pool. The table templates are read from the database
// when the object is made.
class TPoolDicomQueryDB : public TDicomQueryDB {
 public:
  explicit TPoolDicomQueryDB(TDBConnectionQueue& pool);
  std::unique_ptr<TRepDataset> CreateDataset(const std::string& tableName) override;
  std::unique_ptr<TBaseDataList> SelectDatasets(const std::string& sql, const TQueryParams& params,
                                                int maxCount) override;

 private:
  TDBConnectionQueue& pool_;
  TDatabaseStructure structure_;
};

}  // namespace vexo
