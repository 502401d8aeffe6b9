#pragma once
// The base of every REST service object: it holds (not owns) the encoder and the
// media type of the branch the request came through, and answers through them.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "web/HtmlObject.h"
#include "web/rest/RESTComunication.h"

namespace vexo {

class TBaseDataset;
class TDBWriteSet;
class TDicomDataset;
struct TDICOMPatID;

// The request parameter that may carry the session instead of the cookie of that
// name: no filter or search key of any service.
inline constexpr const char* kRESTSessionParam = "vexoserverid";

enum TRESTOperation { roGET = 1, roINSERT = 2, roUPDATE = 4, roDELETE = 8 };
using TRESTOperations = unsigned;

// One table a service offers under <service>/db/<table>.
struct TTableRESTInfo {
  std::string TableName;  // lower case
  TRESTOperations Operations = 0;
  std::string IDField = "id";
  std::vector<std::string> RequiredFields;
  // A column whose value, with IDField's, names one row where IDField's value is unique
  // only within it (a requested procedure's or a step's ID within its order's accession
  // number); "" when IDField alone names a row.
  std::string OrderField;
  bool Allows(TRESTOperation op) const { return (Operations & op) != 0; }
};

// The function "db" of every service: GET db/<table>[?filters] finds rows
// (identifier, hash, lastupdate), db/<table>/newest/[<n>] the newest rows,
// db/<table>/structure the columns, db/<table>/<id> one row. Reads need the
// service's read right; filter values are always bound parameters and filter
// names must be columns of the live table. Secrets (db/SecretColumns.h) are neither
// sent nor taken: rows and structures leave them out, a filter may not name a
// secret column and a filter on a column that secret rows keep passes over those
// rows, and a write keeps them as stored. A write of a patients row writes the
// patient's identifier map with it in one transaction (the map rows of an insert, the
// new identifiers of an update, every map row of a delete): when any of it fails the
// answer is a failure and neither is written. An insert of a patient one of whose
// identifiers the map has already, or an update that gives a patient an identifier the
// map gives to another patient, is refused (409, RefuseMappedPatientIDs).
// A table with an OrderField names a row by its identifier within an order: the
// request parameter of the OrderField's name gives the order (empty: the rows of no
// order); without it the identifier alone must fit one row, and when rows of several
// orders have it the request is refused with 409 naming them (FindNamedRecord). An
// insert is a duplicate only of a row of its own order.
class TCommonDBRESTHtmlObject : public THtmlObject {
 public:
  TCommonDBRESTHtmlObject() = default;

  // Set by the branch before routing; the encoder stays the branch's.
  void SetComunication(TRESTComunication* comunication) {
    if (Comunication != comunication) Comunication = comunication;
  }
  void SetBranchContentType(const std::string& contentType) {
    if (BranchContentType != contentType) BranchContentType = contentType;
  }

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  TRESTComunication* Comunication = nullptr;
  std::string BranchContentType;
  int32_t NewestCount = 100;
  std::string RecordID;
  std::string TableName;
  const TTableRESTInfo* TableInfo = nullptr;
  std::map<std::string, TTableRESTInfo> Tables;
  std::string ReadRight, WriteRight, DeleteRight;

  static constexpr int32_t kMaxNewestCount = 2000;
  static constexpr int32_t kMaxFindCount = 10000;

 protected:
  // A string answer of the branch's media type (status left as it is).
  void StartAnswer();
  // A failure answer: the encoded failure with the status.
  void SetFailure(TFailureCode code, THttpStatus status, const std::string& detail);
  // The encoded identifier with the status (the caller started the answer).
  void SetIDResult(const std::string& id, THttpStatus status);
  std::string EncodeValue(const std::string& name, const std::string& value);
  // The request parameter of that name; "" when absent.
  std::string RequestParam(const char* name) const;

  void RegisterTable(const std::string& tableName, TRESTOperations operations, const std::string& idField = "id",
                     std::vector<std::string> requiredFields = {}, const std::string& orderField = "");
  // Whether the session may read the service's tables: it holds ReadRight (an
  // empty right is held by nobody). Services with access rules of their own
  // apply them to their own reads.
  virtual bool HasReadRight() const;
  // The row of tableName whose idField is value, or nullptr. For "patients" a
  // value that is no record identifier is read as "<patient id>\<issuer>".
  std::unique_ptr<TBaseDataset> FindRecord(const std::string& tableName, const std::string& idField,
                                           const std::string& value);
  // The row of TableInfo's table that key names (FindRecord of IDField, for a table with
  // an OrderField within the order the request names, see above); nullptr when none.
  // A key that fits rows of several orders names none of them: the request is then
  // answered 409 (fcParameterError) naming the orders, and refused is set.
  std::unique_ptr<TBaseDataset> FindNamedRecord(const std::string& key, bool& refused);
  // A row of a table with an OrderField about to be answered: its stored data set
  // (DICOMDATASET) is made to carry the row's order where it lacks it (sent without it,
  // or given it by the row alone), so that the answer says which order the row is of.
  void ShowOrderOfRow(TBaseDataset& row) const;
  // The find query of TableInfo's table from the request parameters: conditions
  // on live columns only, every value bound (params get the values, in order).
  // A parameter that is no column, or a value of the wrong form, answers
  // fcParameterError 400 (the status then is no longer 404). The session
  // parameter is skipped.
  void BuildFindSQL(std::string& sql, std::vector<std::string>& params,
                    const std::vector<std::string>& extraColumns = {});

  // Whether the session holds right (an empty right is held by nobody).
  bool HasSessionRight(const std::string& right) const;
  // The function entry of a service: dispatch runs the function the name and
  // method select and returns false when none does (heNotFound, "Function not
  // found: <name>"); an exception out of it is answered fcException, 500 with its
  // message.
  THtmlObjectErrors RunServiceFunction(const std::string& functionName, const std::function<bool()>& dispatch);
  // A DICOM answer (application/dicom, 200): the stream, from its start, or the
  // bytes in a stream that moves to a temporary file beyond 16 MiB.
  void SetDicomAnswer(std::shared_ptr<TStream> stream);
  void SetDicomAnswer(const std::string& bytes);
  static constexpr int64_t kAnswerMemoryLimit = 16777216;
  // The request's media type without parameters, lower-cased; "" without one.
  std::string RequestMediaType() const;
  // Whether the request body's media type (and charset) fits the branch.
  bool AcceptsContentType(const std::string& mediaType, const std::string& charset) const;
  // The identifier and required-field rules of a row about to be written.
  bool CheckRequiredFields(const TBaseDataset& row, bool isUpdate, std::string& error) const;
  // Over-long DICOM string columns: identifiers and UIDs are refused (error),
  // other texts are cut to the declared length with a warning. For a patients
  // row with its data set, a patient identifier or issuer over 68 characters is
  // refused too.
  bool CheckFieldLengths(TBaseDataset& row, std::string& error, TDicomDataset* dataset = nullptr) const;
  // Fills columns of a row about to be inserted; nothing in the base. A text it
  // answers refuses the insert (fcMissingValues, 400, the text).
  virtual std::string BeforeInsert(TBaseDataset& row) {
    (void)row;
    return "";
  }
  // Adds the delete of TableInfo's row id (row: its stored row where the delete read it)
  // to the set, as its last change, after the deletes of what depends on it; the base
  // deletes the row alone.
  virtual void AddRowDelete(TDBWriteSet& set, const std::string& id, const TBaseDataset* row);
  // The write of a patient with these identifiers (Patient ID and Other Patient IDs,
  // all of which the write maps): true, answered 409 naming the identifier, when the
  // identifier map gives one of them to a patient other than serverPatID (a create: ""),
  // as TDBInterface::PatientIDsOfOtherPatients finds it (with its issuer; an identifier
  // without issuer matches only one without; the patient's own identifiers pass). A
  // create or update holds DB->PatientLock() from before this test until its write, so
  // that writes of one new identifier at once leave it to one patient.
  bool RefuseMappedPatientIDs(const std::vector<TDICOMPatID>& ids, const std::string& serverPatID = "");
  // An access-log entry of a read by the session's user.
  void LogRead(const std::string& serverPatID, const std::string& seriesUID, const std::string& source,
               const std::string& action);

 private:
  // Starts a read answer (provisional 404); false, answered 401, without the read right.
  bool StartRead();
  void FindDatasets();
  void GetNewestDatasets();
  void GetTableStructure();
  void GetDataset();
  void InsertDataset();
  void UpdateDataset();
  void DeleteDataset();
  // Decodes the request body into row and, when given, dataset; the secrets keep
  // their stored values (KeepSecretsOfRow). untaken: as TRESTComunication::DecodeDataset.
  void DecodeBodyInto(TBaseDataset& row, TDicomDataset* dataset = nullptr, std::vector<std::string>* untaken = nullptr);
  // Checks the write right and the body's media type; false when answered.
  bool MayWrite();
  void FailWrite(const std::exception& e, const char* what);
  // The series UID and server patient identifier a row names, for the access log.
  static void RowReferences(const TBaseDataset& row, std::string& seriesUID, std::string& serverPatID);
};

}  // namespace vexo
