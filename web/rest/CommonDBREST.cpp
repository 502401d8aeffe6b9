/*
 * Serves generic reads and writes of registered database tables over HTTP. The dispatcher splits
 * the path into table and record, checks that the table allows the operation and hands over to one
 * method per operation, which checks the session's right, does the work, fills the answer and logs
 * the access. Table, record and status are kept in members for the length of a request, so the
 * helpers depend on the dispatcher having run. Every failure is answered through SetFailure, after
 * which a method must return at once. Writes are gathered in a write set and sent together.
 */
#include "web/rest/CommonDBREST.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "db/AccessLog.h"
#include "db/AccountRules.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "db/DicomQueryDB.h"
#include "db/RowRecord.h"
#include "db/SecretColumns.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "dicom/Anonymize.h"
#include "dicom/DataDictionary.h"
#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/Uid.h"
#include "dicom/HugeStream.h"
#include "dicom/Stream.h"

namespace vexo {

// Sets the answer to text in the service's own format. Each operation starts with it, and
// SetFailure repeats it so that an error is sent as text even after a binary answer was begun.
void TCommonDBRESTHtmlObject::StartAnswer() {
  ContentType = BranchContentType;
  ResultType = hrString;
}

// Replaces whatever answer was built so far. It does not end the caller's work: a caller that went
// on could overwrite the status and text.
void TCommonDBRESTHtmlObject::SetFailure(TFailureCode code, THttpStatus status, const std::string& detail) {
  StartAnswer();
  ResultString = Comunication->EncodeError(code, detail);
  HttpStatus = status;
}

// Leaves the content type alone, so StartAnswer must have run before.
void TCommonDBRESTHtmlObject::SetIDResult(const std::string& id, THttpStatus status) {
  ResultString = Comunication->EncodeID(id);
  HttpStatus = status;
}

std::string TCommonDBRESTHtmlObject::EncodeValue(const std::string& name, const std::string& value) {
  return Comunication->EncodeValue(name, value);
}

std::string TCommonDBRESTHtmlObject::RequestParam(const char* name) const {
  return Params ? Params->Value(name) : "";
}


namespace {

// The row of the table without its secret values (db/SecretColumns.h), before it is
// written into an answer; nullptr when it holds none.
std::unique_ptr<TBaseDataset> WithoutSecrets(const std::string& table, const TBaseDataset& row) {
  bool any = false;
  // A first pass only looks for secrets, so a row without them is not copied and the caller goes
  // on using its own.
  for (size_t i = 0; i < row.Count(); ++i) any = any || IsSecretValue(table, row, row.GetItem(i).Name);
  if (!any) return nullptr;
  auto copy = std::make_unique<TBaseDataset>(row.TableName());
  for (size_t i = 0; i < row.Count(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (IsSecretValue(table, row, item.Name)) continue;
    // The column is added even when it has no value, so that the copy still shows it as an empty
    // field.
    copy->AddField(item.Name, item.DataType, item.Length);
    if (item.HasValue) {
      // The field just added is the last one; its index falls behind i once a secret was skipped.
      // With the second of three columns secret, the third has index 2 in the row and 1 in the
      // copy.
      TRepDataItem& target = copy->GetItem(copy->Count() - 1);
      if (item.DataType == ftBlob)
        target.SetAsString(item.GetAsString());
      else if (item.DataType == ftDateTime)
        target.SetAsDateTime(item.GetAsDateTime());
      else if (item.DataType == ftFloat)
        target.SetAsFloat(item.GetAsFloat());
      else if (item.DataType == ftInteger)
        target.SetAsInteger(item.GetAsInteger());
      else if (item.DataType == ftBoolean)
        target.SetAsBoolean(item.GetAsBoolean());
      else
        target.SetAsString(item.GetAsString());
    }
  }
  return copy;
}

// Accepts a text only if it is a number to its end: "12" gives 12, while "", "12x" and a number
// beyond 64 bits are refused and leave out unchanged.
bool ParseRESTInteger(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

// The tables whose rows belong to a patient and can be searched by the patient's identifier
// through patientidmap, even without a column for it.
bool IsPatientTable(const std::string& table) {
  return table == "patients" || table == "imagservrequ" || table == "servicepisod" || table == "visit";
}

}  // namespace

// The table name is stored in lower case because the dispatcher looks it up that way. Registering
// a table again replaces its earlier entry.
void TCommonDBRESTHtmlObject::RegisterTable(const std::string& tableName, TRESTOperations operations,
                                            const std::string& idField, std::vector<std::string> requiredFields,
                                            const std::string& orderField) {
  TTableRESTInfo info;
  info.TableName = LowerCase(tableName);
  info.Operations = operations;
  info.IDField = idField;
  info.RequiredFields = std::move(requiredFields);
  info.OrderField = orderField;
  Tables[info.TableName] = std::move(info);
}

// A service that names no read right grants no reads at all, rather than reads to everyone.
bool TCommonDBRESTHtmlObject::HasReadRight() const {
  return Session && !ReadRight.empty() && Session->HasRight(ReadRight);
}

// Routes "db" requests. The path "Users/newest/5" gives table "users" and a count of 5,
// "users/structure" asks for the columns, "users" alone is a search, and any other remainder is a
// record's percent-encoded key. A table that was not registered ends in heNotFound, like a method
// that does not fit the path.
THtmlObjectErrors TCommonDBRESTHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  if (!Session) {
    SetFailure(fcUnauthorized, htUnauthorized, "");
    return heNone;
  }
  if (functionName != "db") return heUnknown;
  size_t slash = Path.find('/');
  TableName = LowerCase(Path.substr(0, slash));
  Path = slash == std::string::npos ? "" : Path.substr(slash + 1);
  auto it = Tables.find(TableName);
  TableInfo = it == Tables.end() ? nullptr : &it->second;
  if (TableInfo) {
    bool newest = false, structure = false;
    if (Path.rfind("newest/", 0) == 0) {
      newest = true;
      std::string count = Path.substr(7);
      // With nothing after the slash NewestCount keeps the value it had.
      if (!count.empty()) {
        int64_t n;
        if (!ParseRESTInteger(count, n)) {
          SetFailure(fcParameterError, htBadRequest, "\"" + count + "\" is not a valid integer value");
          return heNone;
        }
        // The limits are applied while the number still has 64 bits, so the cast cannot overflow:
        // 5000000000 becomes kMaxNewestCount, not a wrapped value.
        NewestCount = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(n, INT32_MIN), kMaxNewestCount));
      }
    } else if (Path.rfind("structure", 0) == 0) {
      structure = true;
    } else if (!Path.empty()) {
      RecordID = PercentDecode(Path);
    }
    if (Method != "GET") {
      bool handled = true;
      if (!RecordID.empty() && Method == "PUT") {
        if (TableInfo->Allows(roUPDATE))
          UpdateDataset();
        else
          SetFailure(fcUnauthorized, htUnauthorized, "");
      } else if (RecordID.empty() && (Method == "PUT" || Method == "POST")) {
        if (TableInfo->Allows(roINSERT))
          InsertDataset();
        else
          SetFailure(fcUnauthorized, htUnauthorized, "");
      } else if (!RecordID.empty() && Method == "DELETE") {
        if (TableInfo->Allows(roDELETE)) {
          // DeleteDataset catches nothing itself, unlike the insert and the update, so its
          // exceptions have to be answered here.
          try {
            DeleteDataset();
          } catch (const std::exception& e) {
            ServerLog().Warning(std::string("[REST] Delete in ") + TableName + " failed: " + e.what());
            SetFailure(fcException, htInternalServerError, "");
          }
        } else {
          SetFailure(fcUnauthorized, htUnauthorized, "");
        }
      } else {
        handled = false;
      }
      if (handled) return heNone;
    }
    if (Method == "GET") {
      try {
        // The table's permission is tested here, the session's read right later in StartRead; a
        // read needs both.
        if (!TableInfo->Allows(roGET)) {
          SetFailure(fcUnauthorized, htUnauthorized, "");
        } else if (!RecordID.empty()) {
          GetDataset();
        } else if (newest) {
          GetNewestDatasets();
        } else if (structure) {
          GetTableStructure();
        } else {
          FindDatasets();
        }
      } catch (const std::exception& e) {
        // Database texts stay in the server's log, not in the answer.
        ServerLog().Warning(std::string("[REST] Read of ") + TableName + " failed: " + e.what());
        SetFailure(fcException, htInternalServerError, "");
      }
      return heNone;
    }
  }
  ErrorMessage = "Function not found: " + functionName;
  return heNotFound;
}

// Opens a read. The status htNotFound also serves as the mark "no failure answered yet", which
// FindDatasets tests after building its query. On false the refusal is already written and the
// caller just returns.
bool TCommonDBRESTHtmlObject::StartRead() {
  StartAnswer();
  HttpStatus = htNotFound;
  if (HasReadRight()) return true;
  SetFailure(fcUnauthorized, htUnauthorized, "Unauthorized");
  return false;
}

void TCommonDBRESTHtmlObject::LogRead(const std::string& serverPatID, const std::string& seriesUID,
                                      const std::string& source, const std::string& action) {
  AccessLog().Log(Session ? Session->UserID : "", Session ? Session->IPAddress : "", serverPatID, seriesUID, source,
                  action, atRead);
}

// Turns the request's parameters into a select with bound values. For an integer column n, the
// parameter "n=007" gives the condition "a.n = :1" with "7" as first bound value. Conditions are
// joined by "and". A parameter that cannot be used makes it answer htBadRequest and leave sql
// unfinished, so the caller must look at HttpStatus before running it.
void TCommonDBRESTHtmlObject::BuildFindSQL(std::string& sql, std::vector<std::string>& params,
                                           const std::vector<std::string>& extraColumns) {
  auto row = DB->CreateDataset(TableName);
  if (!row) throw EDBReadError("Unknown table: " + TableName);
  // Every column named in the text comes from the live table, never from the request.
  auto column = [&](const std::string& name) -> std::string {
    TRepDataItem* item = row->FieldByName(name);
    if (!item) throw EDBReadError("Unknown column " + name + " of table " + TableName);
    return item->Name;
  };
  sql = "select a." + column(TableInfo->IDField) + ", " + ShownRowHash(TableName, "a") + ", a.lastupdate ";
  for (const auto& c : extraColumns) sql += ", a." + column(c) + " ";
  sql += "from " + TableName + " as a";
  std::vector<std::string> conditions;
  std::string patientID, issuer;
  // Stores the value and returns its placeholder, ":1" for the first. The number is the position
  // in params, so conditions may be put together in any order, but nothing may be inserted into
  // params later.
  auto bind = [&](const std::string& value) {
    params.push_back(value);
    return ":" + std::to_string(params.size());
  };
  // A refusal is only noted in the loop, and one answer is given after it.
  bool refused = false;
  std::string secretRowsExcluded;
  for (size_t i = 0; Params && i < Params->Count(); ++i) {
    const std::string& line = (*Params)[i];
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;  // an uploaded file, no filter
    std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    // The session's parameter travels with the filters but names no column; without this test it
    // would have the request refused.
    if (SameText(name, kRESTSessionParam)) continue;
    // A secret column is treated like one that does not exist, so a filter on it is refused with
    // the same answer.
    TRepDataItem* item = IsSecretColumn(TableName, name) ? nullptr : row->FieldByName(name);
    if (!item) {
      std::string lower = LowerCase(name);
      if (IsPatientTable(TableName) && lower == "dcm100020") {
        patientID = value;
      } else if (IsPatientTable(TableName) && lower == "dcm100021") {
        issuer = value;
      } else {
        refused = true;
      }
      continue;
    }
    std::string col = "a." + item->Name;
    // A filter on a value that secret rows keep passes over them: it could test a secret.
    if (MayHoldSecretValue(TableName, item->Name)) secretRowsExcluded = SecretRowsExcluded(TableName, "a");
    switch (item->DataType) {
      case ftInteger: {
        int64_t n;
        if (!ParseRESTInteger(value, n)) {
          refused = true;
          // Inside the switch, continue goes on with the next parameter of the loop, so no
          // condition is added for this one.
          continue;
        }
        conditions.push_back(col + " = " + bind(std::to_string(n)));
        break;
      }
      case ftFloat: {
        char* end = nullptr;
        std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0') {
          refused = true;
          continue;
        }
        conditions.push_back(col + " = " + bind(value));
        break;
      }
      case ftDateTime: {
        TDateTime t;
        try {
          // A date and time with whole seconds, written "yyyy-mm-dd hh:nn:ss", has 19 characters;
          // a date alone has 10 and is refused.
          if (value.size() != 19) throw EConvertError("not a date and time");
          t = RESTTextToDateTime(value);
        } catch (const EConvertError&) {
          refused = true;
          continue;
        }
        conditions.push_back(col + " = " + bind(FormatDateTime("yyyy-mm-dd hh:nn:ss", t)));
        break;
      }
      case ftString:
        // A filter with nothing after the equals sign asks for the rows that have no value in this
        // column.
        if (value.empty()) {
          conditions.push_back(col + " is null");
        } else {
          // "*" and "?" are wildcards; a value longer than the column matches nothing.
          conditions.push_back(DicomWildcardCondition(col, value, item->Length, bind));
        }
        break;
      case ftBoolean: {
        std::string v = LowerCase(value);
        bool b;
        if (v == "true" || v == "t" || v == "1" || v == "-1")
          b = true;
        else if (v == "false" || v == "f" || v == "0")
          b = false;
        else {
          refused = true;
          continue;
        }
        conditions.push_back(col + " = " + bind(b ? "true" : "false"));
        break;
      }
      default: break;
    }
  }
  if (refused) {
    SetFailure(fcParameterError, htBadRequest, "");
    return;
  }
  // Added once, however many of the filters called for it.
  if (!secretRowsExcluded.empty()) conditions.push_back(secretRowsExcluded);
  // The identifier is not compared with the row but with the patient's entries in patientidmap. An
  // issuer only narrows a given patient ID. The join has to be appended before the "where" that
  // the loop below writes.
  if (!patientID.empty()) {
    sql += TableName == "patients" ? " left join patientidmap as pim on (pim.SERVERPATID = a.id)"
                                   : " left join patientidmap as pim on (pim.SERVERPATID = a.serverpatid)";
    conditions.push_back("pim.DICOMHL7PATIENTID = " + bind(patientID));
    if (!issuer.empty()) conditions.push_back("pim.DICOMHL7ISSUER = " + bind(issuer));
  }
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " where " : " and ") + conditions[i];
}

// Answers a search with the key, hash and last change of the matching rows, at most kMaxFindCount
// of them, not with their full contents.
void TCommonDBRESTHtmlObject::FindDatasets() {
  if (!StartRead()) return;
  std::string sql;
  std::vector<std::string> params;
  // Rows whose identifier is unique only within an order say which order they are of.
  std::vector<std::string> orderColumn;
  if (!TableInfo->OrderField.empty()) orderColumn.push_back(TableInfo->OrderField);
  BuildFindSQL(sql, params, orderColumn);
  // Any status other than the one StartRead set means that BuildFindSQL has answered with a
  // failure, and the query must not run.
  if (HttpStatus != htNotFound) return;
  // Only running the query and encoding its rows get the answer fcDBQueryError; an exception from
  // BuildFindSQL goes up to the dispatcher, which answers fcException.
  try {
    auto rows = DB->SelectDatasets(sql, params, kMaxFindCount);
    ResultString = Comunication->EncodeDatasetList(*rows);
    HttpStatus = htOK;
    LogRead("", "", "rest", "find");
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string("[REST] Find in ") + TableName + " failed: " + e.what());
    SetFailure(fcDBQueryError, htInternalServerError, "");
  }
}

// Lists the last changed rows in the form of a search result, limited to NewestCount. The column
// names are taken from the table itself, and an unknown table or key column is thrown for the
// dispatcher to answer.
void TCommonDBRESTHtmlObject::GetNewestDatasets() {
  if (!StartRead()) return;
  auto row = DB->CreateDataset(TableName);
  TRepDataItem* id = row ? row->FieldByName(TableInfo->IDField) : nullptr;
  if (!id) throw EDBReadError("Unknown table: " + TableName);
  TRepDataItem* order = TableInfo->OrderField.empty() ? nullptr : row->FieldByName(TableInfo->OrderField);
  auto rows = DB->SelectDatasets("select a." + id->Name + ", " + ShownRowHash(TableName, "a") + ", a.lastupdate" +
                                     (order ? ", a." + order->Name : std::string()) + " from " + TableName +
                                     " as a order by a.lastupdate desc",
                                 {}, NewestCount);
  ResultString = Comunication->EncodeDatasetList(*rows);
  HttpStatus = htOK;
  LogRead("", "", "restdb", "get");
}

// Describes the columns by means of an empty row of the table; secret columns are removed from it
// as they are from a row with values.
void TCommonDBRESTHtmlObject::GetTableStructure() {
  if (!StartRead()) return;
  auto row = DB->CreateDataset(TableName);
  if (!row) {
    SetFailure(fcNoDataset, htBadRequest, "Failed to find table.");
    return;
  }
  auto shown = WithoutSecrets(TableName, *row);
  ResultString = Comunication->EncodeStructure(TableName, shown ? *shown : *row);
  HttpStatus = htOK;
  LogRead("", "", "restdb", "getstruct");
}

// Finds a row by its key. A patient can be named in two ways: by the 40 characters of its database
// id, or by patient ID and issuer with a backslash between them. "4711\HOSP" is split into "4711"
// and "HOSP"; without a backslash the issuer is empty.
std::unique_ptr<TBaseDataset> TCommonDBRESTHtmlObject::FindRecord(const std::string& tableName,
                                                                  const std::string& idField,
                                                                  const std::string& value) {
  if (tableName != "patients") return DB->GetDatasetByField(tableName, idField, value);
  // A text of 40 characters that is no database id is not given up here but tried as a patient ID
  // below.
  if (value.size() == 40)
    if (auto row = DB->GetDatasetByField(tableName, idField, value)) return row;
  size_t cut = value.find('\\');
  std::string patientID = value.substr(0, cut);
  std::string issuer = cut == std::string::npos ? "" : value.substr(cut + 1);
  std::string serverPatID;
  DB->FindServerPatID(serverPatID, patientID, issuer, true);
  if (serverPatID.empty()) return nullptr;
  return DB->GetDatasetByField("patients", "id", serverPatID);
}

// Finds the row that a request's key names, where a key may be unique only within an order. The
// order parameter decides if present; otherwise a single match is taken and several are answered
// with htConflict. A null result with refused false means no such row, which the caller has to
// answer; with refused true the answer is already written.
std::unique_ptr<TBaseDataset> TCommonDBRESTHtmlObject::FindNamedRecord(const std::string& key, bool& refused) {
  refused = false;
  const std::string& orderField = TableInfo->OrderField;
  if (orderField.empty()) return FindRecord(TableName, TableInfo->IDField, key);
  if (Params && Params->IndexOfName(orderField) >= 0)
    return DB->GetDatasetByFields(TableName, {TableInfo->IDField, orderField}, {key, RequestParam(orderField.c_str())});
  // A handful of rows is enough to tell one from several and to name the orders.
  constexpr int32_t kNamedOrders = 20;
  auto rows = DB->GetDatasetsByField(TableName, TableInfo->IDField, key, kNamedOrders);
  if (!rows || rows->Count() == 0) return nullptr;
  // The list ends with this method, so the row is handed out as a copy of its own.
  if (rows->Count() == 1) return TBaseDataset::CreateCopy(rows->GetItem(0));
  std::vector<std::string> orders;
  for (size_t i = 0; i < rows->Count(); ++i) {
    std::string order = RowFieldText(rows->GetItem(i), orderField);
    if (order.empty()) order = "(none)";
    // Rows that share an order name it once in the message.
    if (std::find(orders.begin(), orders.end(), order) == orders.end()) orders.push_back(order);
  }
  std::string names;
  for (const std::string& order : orders) names += (names.empty() ? "\"" : ", \"") + order + "\"";
  SetFailure(fcParameterError, htConflict,
             "\"" + key + "\" names rows of several orders (" + orderField + "): " + names + ". Name the order with "
             "the parameter " + orderField + ".");
  refused = true;
  return nullptr;
}

// Brings the data set kept in the row into line with the row's order column, so that an answer
// does not show two different orders. It changes only the row in memory. Nothing happens when the
// table has no order column, the order is empty, the column stands for a nested attribute, or
// there is no data set to load.
void TCommonDBRESTHtmlObject::ShowOrderOfRow(TBaseDataset& row) const {
  if (TableInfo == nullptr || TableInfo->OrderField.empty()) return;
  const std::string order = RowFieldText(row, TableInfo->OrderField);
  const TDicomTagArray tags = HexPathToTagArray(FieldNameToTagPath(LowerCase(TableInfo->OrderField)));
  auto dataset = order.empty() || tags.size() != 1 ? nullptr : LoadDicomDatasetFromColumn(row, "DICOMDATASET");
  if (!dataset) return;
  TDataElement* element = dataset->FindElement(tags[0]);
  // With the same order already there, the stored bytes are left exactly as they are.
  if (element != nullptr && element->GetCount() > 0 && Trim(element->GetAsString(0)) == order) return;
  if (element == nullptr) element = dataset->AddNewElement(tags[0]);
  element->Clear();
  element->AddString(order);
  row.FieldByName("DICOMDATASET")->SetAsString(DatasetColumnBytes(*dataset));
}

// Answers one row in full. The log's references are read before secrets are removed, from the row
// as stored.
void TCommonDBRESTHtmlObject::GetDataset() {
  if (!StartRead()) return;
  bool refused = false;
  auto row = FindNamedRecord(RecordID, refused);
  if (refused) return;
  if (!row) {
    SetFailure(fcNoDataset, htNotFound, "Dataset not found");
    return;
  }
  std::string seriesUID, serverPatID;
  RowReferences(*row, seriesUID, serverPatID);
  std::string id = RecordID;
  // A patient may have been asked for by patient ID, so the answer and the log carry the database
  // id from the first column instead of the request's key.
  if (TableName == "patients") id = serverPatID = row->GetItem(0).GetAsString();
  ShowOrderOfRow(*row);
  auto shown = WithoutSecrets(TableName, *row);
  ResultString = Comunication->EncodeDataset(id, shown ? *shown : *row);
  HttpStatus = htOK;
  LogRead(serverPatID, seriesUID, "restdb", "get");
}


// Adds the delete of one row to the set. The row's own delete must be the last entry added here,
// because DeleteDataset takes the last position after this call as the one to check for success.
void TCommonDBRESTHtmlObject::AddRowDelete(TDBWriteSet& set, const std::string& id, const TBaseDataset* row) {
  (void)row;
  set.Delete(TableName, id);
}

// An empty name stands for a right nobody has, so a service that leaves its write or delete right
// unset refuses those requests.
bool TCommonDBRESTHtmlObject::HasSessionRight(const std::string& right) const {
  return Session && !right.empty() && Session->HasRight(right);
}

// The body must be in the service's own format. An XML service also insists on the charset utf-8,
// in lower case, while a JSON service does not look at the charset. The media type is expected in
// lower case, as RequestMediaType gives it.
bool TCommonDBRESTHtmlObject::AcceptsContentType(const std::string& mediaType, const std::string& charset) const {
  if (BranchContentType == "text/xml")
    return (mediaType == "text/xml" || mediaType == "application/xml") && charset == "utf-8";
  return mediaType == "application/json";
}

// Checks the key and the required columns before a write. An update must carry the key the request
// named. An insert must leave a column "id" unset, but must have a value for a key of any other
// name, which InsertDataset makes beforehand when the body gives none.
bool TCommonDBRESTHtmlObject::CheckRequiredFields(const TBaseDataset& row, bool isUpdate, std::string& error) const {
  error.clear();
  TRepDataItem* id = row.FieldByName(TableInfo->IDField);
  if (isUpdate) {
    if (!id || !id->HasValue || id->GetAsString() != RecordID) {
      error = "ID field is missing or wrong.";
      return false;
    }
  } else if (LowerCase(TableInfo->IDField) == "id") {
    if (id && id->HasValue) {
      error = "Value set for id field id.";
      return false;
    }
  } else if (!id || !id->HasValue) {
    error = "No value for id field " + TableInfo->IDField + " set.";
    return false;
  }
  bool ok = true;
  for (const auto& name : TableInfo->RequiredFields) {
    TRepDataItem* item = row.FieldByName(name);
    // A required name that the table has no column for is passed over. The loop goes on after a
    // missing value so that the message names all of them.
    if (!item || item->HasValue) continue;
    ok = false;
    if (!error.empty()) error += " ";
    error += "Missing required field " + name + ".";
  }
  return ok;
}

// Compares texts with the width of their columns, counted in characters: "Müller" counts as 6,
// though it takes 7 bytes in UTF-8. A descriptive text that is too long is shortened in the row
// and logged, an identifier makes the check fail. It therefore has to run before the row is
// written, and it may change the row even when it returns false.
bool TCommonDBRESTHtmlObject::CheckFieldLengths(TBaseDataset& row, std::string& error,
                                                TDicomDataset* dataset) const {
  // Identifiers that must never be cut: a shortened one would name another object.
  static const uint32_t kIdentifierTags[] = {0x00080050, 0x00100020, 0x00380010, 0x00380060, 0x00400009, 0x00401001};
  error.clear();
  bool ok = true;
  for (size_t i = kRESTFirstDataColumn; i < row.Count(); ++i) {
    TRepDataItem& item = row.GetItem(i);
    if (item.DataType != ftString || !item.HasValue || UpperCase(item.Name).rfind("DCM", 0) != 0) continue;
    std::string text = item.GetAsString();
    // A length of 0 or less is taken as no limit.
    if (item.Length <= 0 || Utf8Length(text) <= static_cast<size_t>(item.Length)) continue;
    std::string path = FieldNameToTagPath(item.Name);
    uint32_t tag = 0;
    TValueRep vr = VR_UN;
    // The last eight digits of the path are the innermost attribute, which decides whether the
    // column holds an identifier; a shorter path leaves the tag 0 and the text may be cut.
    if (path.size() >= 8) {
      tag = static_cast<uint32_t>(std::strtoul(path.substr(path.size() - 8).c_str(), nullptr, 16));
      vr = DataDictionary().GetVR(tag);
    }
    if (!error.empty()) error += "; ";
    bool identifier = vr == VR_UI || std::find(std::begin(kIdentifierTags), std::end(kIdentifierTags), tag) !=
                                         std::end(kIdentifierTags);
    if (!identifier) {
      ServerLog().WarningFmt("[REST] Truncation - Table: %s, Field: %s,  String: %s, max length: %d.",
                             row.TableName().c_str(), item.Name.c_str(), text.c_str(), item.Length);
      // Only the column is shortened; the data set's own text is not touched here.
      item.SetAsString(Utf8Prefix(text, static_cast<size_t>(item.Length)));
    } else {
      error += Format("Error: A ID value is too long. Table: %s, Field: %s,  Value: %s, max length: %d.",
                      row.TableName().c_str(), item.Name.c_str(), text.c_str(), item.Length);
      ok = false;
    }
  }
  // A patient's data set can hold several identifiers, so each of them is measured, not just the
  // one in the row. 68 characters pass, 69 are refused, for the ID and the issuer alike.
  if (dataset && LowerCase(row.TableName()) == "patients") {
    const size_t kMaxPatientIDLength = 68;
    for (const auto& id : GetPatientIDList(*dataset)) {
      if (Utf8Length(id.PatientID) <= kMaxPatientIDLength && Utf8Length(id.IssuerOfPatientID) <= kMaxPatientIDLength)
        continue;
      error += Format("Error: The Patient ID value is too long. ID: \"%s\", Issuer: \"%s\", max length: %d.",
                      id.PatientID.c_str(), id.IssuerOfPatientID.c_str(), static_cast<int>(kMaxPatientIDLength));
      ok = false;
    }
  }
  return ok;
}

// Reads the request body over the given row and, if there is one, its data set. The names of
// members that could not be taken are collected in untaken when the caller passes a list.
void TCommonDBRESTHtmlObject::DecodeBodyInto(TBaseDataset& row, TDicomDataset* dataset,
                                             std::vector<std::string>* untaken) {
  std::string body;
  if (RequestBody) {
    // The stream may have been read before, so it is set back to its start.
    RequestBody->SetPosition(0);
    body.resize(static_cast<size_t>(RequestBody->GetSize()));
    if (!body.empty()) RequestBody->ReadBuffer(body.data(), static_cast<int64_t>(body.size()));
  }
  // Secrets are set only by the account pages and the node form, never from a body.
  const std::unique_ptr<TBaseDataset> before = TBaseDataset::CreateCopy(row);
  Comunication->DecodeDataset(body, row, dataset, untaken);
  // Has to follow the decoding: it works from the copy made before the body could change the row.
  KeepSecretsOfRow(TableName, before.get(), row);
}

namespace {

// A failure message that may come from a request body (decoders, conversions):
// safe to show; database texts are not.
bool IsRESTBodyError(const std::exception& e) {
  return dynamic_cast<const EDatabaseError*>(&e) == nullptr;
}

// The media type of a Content-Type value, without parameters, in lower case.
std::string MediaTypeOf(const std::string& contentType) {
  // "Application/JSON; charset=utf-8" gives "application/json"; without a semicolon the whole
  // value is taken.
  return LowerCase(Trim(contentType.substr(0, contentType.find(';'))));
}

// The account rules (db/AccountRules.h) a write of a users row breaks, as one text;
// "" for another table or when it breaks none.
std::string BrokenAccountRules(TDBInterface& db, const std::string& table, const std::string& id,
                               const TBaseDataset* stored, const TBaseDataset& row) {
  if (table != "users") return "";
  std::string text;
  for (std::string refusal : AccountRowRefusals(db, id, stored, row)) {
    // A rule's text may hold one "%s" as the place for the account's login name, filled from the
    // new row.
    const size_t name = refusal.find("%s");
    if (name != std::string::npos) refusal.replace(name, 2, RowFieldText(row, "loginname"));
    text += (text.empty() ? "" : " ") + refusal;
  }
  return text;
}

}  // namespace

// Runs one function of a service and turns its outcome into a result code. The dispatch returns
// false only to say that it does not know the function; one that failed must call SetFailure and
// still return true, or its answer would be given up for "not found".
THtmlObjectErrors TCommonDBRESTHtmlObject::RunServiceFunction(const std::string& functionName,
                                                              const std::function<bool()>& dispatch) {
  try {
    if (dispatch()) return heNone;
  } catch (const std::exception& e) {
    // A failure the service did not answer itself is a fault: it goes to the log.
    ServerLog().Error("[REST] " + Name + "/" + functionName + ": " + e.what());
    SetFailure(fcException, htInternalServerError, e.what());
    return heNone;
  }
  ErrorMessage = "Function not found: " + functionName;
  return heNotFound;
}

// Answers with a DICOM file. The stream is set back to its start because whoever filled it left
// the position at the end.
void TCommonDBRESTHtmlObject::SetDicomAnswer(std::shared_ptr<TStream> stream) {
  stream->SetPosition(0);
  ResultType = hrBinary;
  ContentType = "application/dicom";
  ResultStream = std::move(stream);
  HttpStatus = htOK;
}

void TCommonDBRESTHtmlObject::SetDicomAnswer(const std::string& bytes) {
  auto stream = std::make_shared<THugeStream>(kAnswerMemoryLimit);
  stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  SetDicomAnswer(std::move(stream));
}

// Without a header the type is empty, which AcceptsContentType refuses.
std::string TCommonDBRESTHtmlObject::RequestMediaType() const {
  return RequestHeader ? MediaTypeOf(RequestHeader->ContentType) : "";
}

// The gate before each insert and update: first the right, then the body's format, so a session
// without the right learns nothing about formats. On false the answer is written and the caller
// returns.
bool TCommonDBRESTHtmlObject::MayWrite() {
  if (!HasSessionRight(WriteRight)) {
    SetFailure(fcUnauthorized, htUnauthorized, "Unauthorized");
    return false;
  }
  if (!AcceptsContentType(RequestMediaType(), RequestHeader ? RequestHeader->Charset : "")) {
    SetFailure(fcUnsupportedContentType, htNotImplemented, "Unsupported content type.");
    return false;
  }
  return true;
}

// Answers an exception from an insert or update. The text in what ends with a blank because the
// table name is put right after it. A database failure is logged and answered without details.
void TCommonDBRESTHtmlObject::FailWrite(const std::exception& e, const char* what) {
  // A body that cannot be read is the client's to know; database texts are not.
  bool fromBody = IsRESTBodyError(e);
  if (!fromBody) ServerLog().Warning(std::string("[REST] ") + what + TableName + " failed: " + e.what());
  SetFailure(fcUnsupportedContentType, htInternalServerError,
             fromBody ? std::string("Exception - Message: ") + e.what() : "");
}

// Collects the series and patient that the access log names. A missing column leaves its output
// unchanged, so callers start with empty strings, and for the table patients they set the patient
// themselves.
void TCommonDBRESTHtmlObject::RowReferences(const TBaseDataset& row, std::string& seriesUID,
                                            std::string& serverPatID) {
  if (TRepDataItem* s = row.FieldByName("dcm20000E")) seriesUID = s->GetAsString();
  if (TRepDataItem* p = row.FieldByName("SERVERPATID")) serverPatID = p->GetAsString();
}

namespace {

const char* const kRESTCharsetUTF8 = "ISO_IR 192";

// Marks a data set as UTF-8 (the text of REST bodies): (0008,0005) holds
// "ISO_IR 192" alone.
void MarkRESTDatasetUTF8(TDicomDataset& dataset) {
  TDataElement* charset = RESTTargetElement(dataset, 0x00080005);
  charset->Clear();
  charset->AddString(kRESTCharsetUTF8);
}

// Adds id as one more value of the attribute that a column's tag path
// addresses; missing elements on the path are added, a sequence is entered at
// its first item (made when it has none). False when the path ends in a
// sequence or names a tag the dictionary does not know.
bool AddRESTIDToTagPath(TDicomDataset& dataset, const std::string& column, const std::string& id) {
  TDataElement* element = RESTPathTargetElement(dataset, column);
  if (!element) return false;
  element->AddString(id);
  return true;
}

}  // namespace

// Adds a row from the request body. The order of steps matters: lengths are checked before a key
// is made, the key goes into the data set before that is stored in the row, and required fields
// are checked once the key is there. All checks come before the write set is filled, so a refused
// request writes nothing.
void TCommonDBRESTHtmlObject::InsertDataset() {
  StartAnswer();
  HttpStatus = htNotFound;
  try {
    if (!MayWrite()) return;
    auto row = DB->CreateDataset(TableName);
    if (!row) return SetFailure(fcTableNotFound, htPreconditionFailed, "Table not found.");
    // A table that keeps a data set takes the body's "dcm" members into it too.
    std::unique_ptr<TDicomDataset> dataset;
    if (row->FieldByName("dicomdataset")) {
      dataset = std::make_unique<TDicomDataset>();
      MarkRESTDatasetUTF8(*dataset);
    }
    DecodeBodyInto(*row, dataset.get());
    std::string error;
    if (!CheckFieldLengths(*row, error, dataset.get()))
      return SetFailure(fcFailedInsert, htInternalServerError, "FieldLengthError: " + error);
    TRepDataItem* id = row->FieldByName(TableInfo->IDField);
    bool madeID = false;
    // A key column other than "id" gets a new identifier when the body names none; a plain "id" is
    // left unset, as CheckRequiredFields demands.
    if (LowerCase(TableInfo->IDField) != "id" && id && !id->HasValue) {
      id->SetAsString(CreateTimeHexID());
      madeID = true;
    }
    TArrayOfPatientID patientIDs;
    if (dataset) {
      patientIDs = GetPatientIDList(*dataset);
      // A key that is also a DICOM attribute must stand in the data set too, or the row and its
      // data set would name different objects.
      if (madeID && StartsWith(LowerCase(TableInfo->IDField), "dcm") &&
          !AddRESTIDToTagPath(*dataset, TableInfo->IDField, id->GetAsString()))
        return SetFailure(fcFailedInsert, htInternalServerError, "No tag found.");
      StoreRESTDataset(*row, *dataset);
    }
    // A service's own check, run on the completed row; an empty text lets the insert go on.
    if (const std::string refusal = BeforeInsert(*row); !refusal.empty())
      return SetFailure(fcMissingValues, htBadRequest, refusal);
    // An identifier unique only within its order is a duplicate only there.
    const bool duplicate =
        id && id->HasValue &&
        (TableInfo->OrderField.empty()
             ? FindRecord(TableName, TableInfo->IDField, id->GetAsString()) != nullptr
             : DB->GetDatasetByFields(TableName, {TableInfo->IDField, TableInfo->OrderField},
                                      {id->GetAsString(), RowFieldText(*row, TableInfo->OrderField)}) != nullptr);
    if (duplicate) return SetFailure(fcDuplicatedID, htConflict, "Dataset already exists.");
    std::string seriesUID, serverPatID;
    RowReferences(*row, seriesUID, serverPatID);
    if (!CheckRequiredFields(*row, false, error))
      return SetFailure(fcMissingValues, htPreconditionFailed, "Missing required field: " + error);
    // Without an identifier the patient would have no entry in the map and could not be found by
    // one.
    if (TableName == "patients" && patientIDs.empty())
      return SetFailure(fcMissingValues, htPreconditionFailed, "Failed to find patient id.");
    const std::string broken = BrokenAccountRules(*DB, TableName, "", nullptr, *row);
    if (!broken.empty()) return SetFailure(fcInavlidValue, htPreconditionFailed, broken);
    // The test for a known identifier and the write that maps it are one step.
    std::unique_lock<TOwnedRecursiveLock> patientLock(DB->PatientLock(), std::defer_lock);
    // Taken only for patients, and held until the method is left, so that it covers the write
    // below.
    if (TableName == "patients") {
      patientLock.lock();
      if (RefuseMappedPatientIDs(patientIDs)) return;
    }
    // A patient and its identifier map are written together: a patient that cannot be
    // found by its identifier is never left behind.
    TDBWriteSet set;
    // The new row's id is known before anything is written, so the identifier map can refer to it
    // in the same write set.
    const std::string rowID = set.Insert(TableName, *row);
    if (TableName == "patients") {
      serverPatID = rowID;
      DB->AddPatientIDMappings(set, serverPatID, patientIDs);
    }
    if (!DB->Write(set)) return SetFailure(fcFailedInsert, htInternalServerError, "Failed to add dataset.");
    SetIDResult(row->FieldByName(TableInfo->IDField)->GetAsString(), htCreated);
    AccessLog().Log(Session->UserID, Session->IPAddress, serverPatID, seriesUID, "restdb", "insert", atWrite);
  } catch (const std::exception& e) {
    FailWrite(e, "Insert into ");
  }
}

// Answers htConflict when one of the identifiers belongs to another patient, naming the first such
// one. Entries of the patient given as serverPatID do not count, which lets an update keep its
// own. The caller holds the patient lock until its write is done; otherwise another request could
// take an identifier in between.
bool TCommonDBRESTHtmlObject::RefuseMappedPatientIDs(const TArrayOfPatientID& ids, const std::string& serverPatID) {
  const TArrayOfPatientID taken = DB->PatientIDsOfOtherPatients(ids, serverPatID);
  if (taken.empty()) return false;
  SetFailure(fcDuplicatedID, htConflict, PatientIDInUseText(taken.front()));
  return true;
}

// Changes a stored row: loads it, reads the body over it, checks the result and writes it back.
// The checks match the insert's, with the stored row as comparison and without a duplicate test.
void TCommonDBRESTHtmlObject::UpdateDataset() {
  StartAnswer();
  HttpStatus = htBadRequest;
  try {
    if (!MayWrite()) return;
    bool refused = false;
    auto row = FindNamedRecord(RecordID, refused);
    // A key that names several orders has its answer already; for an unknown row the status stays
    // the htBadRequest set above.
    if (!row) return;
    std::string seriesUID, serverPatID;
    // Taken before the body is read, so the log names the series and patient of the row as it was
    // stored.
    RowReferences(*row, seriesUID, serverPatID);
    if (TableName == "patients") serverPatID = row->GetItem(0).GetAsString();
    std::unique_ptr<TDicomDataset> dataset;
    // The stored texts come in UTF-8, the character set of the body's values.
    if (row->FieldByName("dicomdataset")) dataset = RESTStoredDataset(*row);
    // The body overwrites the row, so the former values are kept for comparing the id and for the
    // account rules.
    const std::unique_ptr<TBaseDataset> stored = TBaseDataset::CreateCopy(*row);
    std::vector<std::string> untaken;
    DecodeBodyInto(*row, dataset.get(), &untaken);
    // A row named by a key of its own (a procedure's ID within its order) answers GET with
    // that key as "id": the body's "id" names the row as the request does, never the
    // row's identifier in the database, which stays.
    if (LowerCase(TableInfo->IDField) != "id") {
      const std::string given = row->GetItem(0).GetAsString(), own = stored->GetItem(0).GetAsString();
      // For a row with key "P1" and database id "A7", a body's "id" may be "P1" or "A7"; "X" is
      // reported as a member that cannot be taken.
      if (given != own && given != RecordID) untaken.insert(untaken.begin(), "id");
      row->GetItem(0).SetAsString(own);
    }
    // A PUT writes what it names or nothing: a member the table cannot take is named.
    if (!untaken.empty()) {
      std::string names;
      for (const std::string& name : untaken) names += (names.empty() ? "\"" : ", \"") + name + "\"";
      return SetFailure(fcParameterError, htBadRequest,
                        "The table " + TableName + " takes no member " + names + " here; nothing was written.");
    }
    std::string error;
    if (!CheckFieldLengths(*row, error, dataset.get()))
      return SetFailure(fcFailedInsert, htInternalServerError, "FieldLengthError: " + error);
    TArrayOfPatientID patientIDs;
    if (dataset) {
      MarkRESTDatasetUTF8(*dataset);
      // Attributes that the body emptied are dropped instead of being stored without a value, and
      // the patient's identifiers are read from what remains.
      dataset->RemoveEmptyElements();
      patientIDs = GetPatientIDList(*dataset);
      StoreRESTDataset(*row, *dataset);
    }
    if (!CheckRequiredFields(*row, true, error)) return SetFailure(fcMissingValues, htPreconditionFailed, error);
    if (TableName == "patients" && patientIDs.empty()) return SetFailure(fcMissingValues, htPreconditionFailed, "");
    const std::string broken = BrokenAccountRules(*DB, TableName, RecordID, stored.get(), *row);
    if (!broken.empty()) return SetFailure(fcInavlidValue, htPreconditionFailed, broken);
    // The test for another patient's identifier and the write that maps it are one step.
    std::unique_lock<TOwnedRecursiveLock> patientLock(DB->PatientLock(), std::defer_lock);
    if (TableName == "patients") {
      patientLock.lock();
      if (RefuseMappedPatientIDs(patientIDs, serverPatID)) return;
    }
    TDBWriteSet set;
    // The row and the patient's identifiers go into one set, as in the insert, so that neither is
    // changed without the other.
    set.Update(TableName, *row);
    if (TableName == "patients") DB->AddPatientIDMappings(set, serverPatID, patientIDs);
    if (!DB->Write(set)) return SetFailure(fcFailedUpdate, htInternalServerError, "");
    SetIDResult(row->FieldByName(TableInfo->IDField)->GetAsString(), htOK);
    AccessLog().Log(Session->UserID, Session->IPAddress, serverPatID, seriesUID, "restdb", "update", atWrite);
  } catch (const std::exception& e) {
    FailWrite(e, "Update of ");
  }
}

// Removes a row together with what depends on it. It needs the delete right but no content type,
// as no body is read.
void TCommonDBRESTHtmlObject::DeleteDataset() {
  StartAnswer();
  HttpStatus = htNotFound;
  if (!HasSessionRight(DeleteRight)) return SetFailure(fcUnauthorized, htUnauthorized, "Unauthorized");
  std::string id = RecordID, seriesUID, serverPatID;
  std::unique_ptr<TBaseDataset> row;
  // A table keyed by "id" uses the request's key directly, without loading the row; its log entry
  // then has no series or patient. In other cases the row is loaded to learn its database id.
  if (LowerCase(TableInfo->IDField) != "id" || TableName == "patients") {
    id.clear();
    bool refused = false;
    row = FindNamedRecord(RecordID, refused);
    if (refused) return;
    if (row) {
      if (TRepDataItem* i = row->FieldByName("id")) id = i->GetAsString();
      RowReferences(*row, seriesUID, serverPatID);
      if (TableName == "patients") serverPatID = id;
    }
  }
  // Also the answer for a key that matched no row, since the id was cleared before the lookup.
  if (id.empty()) return SetFailure(fcIDNotSet, htPreconditionFailed, "Missing id.");
  if (TableName == "users")
    if (auto account = DB->GetDatasetByID(TableName, id); account && IsMainAdministrator(*account))
      return SetFailure(fcFailedDelete, htPreconditionFailed, "Unable to delete user admin. This user is the main administrator.");
  // The row with what depends on it, in one write; the row's own delete comes last.
  TDBWriteSet set;
  AddRowDelete(set, id, row.get());
  // Must be noted before the identifier map's deletes are appended, or it would point at one of
  // those instead of the row.
  const size_t own = set.Size() - 1;
  if (TableName == "patients") DB->DeletePatientIDMappings(set, id);
  // A row that was not there to delete is a failure too, as for the single delete.
  if (!DB->Write(set) || !set.Applied(own))
    return SetFailure(fcFailedDelete, htInternalServerError, "Failed to delete dataset.");
  // Answers with the key as the client gave it, not with the database id used for the delete.
  SetIDResult(RecordID, htOK);
  AccessLog().Log(Session->UserID, Session->IPAddress, serverPatID, seriesUID, "restdb", "delete", atDelete);
}

}  // namespace vexo
