#include "db/DicomQueryDB.h"

#include <algorithm>

#include "base/Log.h"
#include "base/StrUtils.h"

namespace vexo {

std::string AddQueryParam(TQueryParams& params, const std::string& value) {
  std::string n = std::to_string(params.size());
  params.push_back(n + "=" + value);
  return ":" + n;
}

namespace {
constexpr const char* kLikeEscape = " escape '\\'";
}  // namespace

std::string DicomLikePattern(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '*')
      out += '%';
    else if (c == '?')
      out += '_';
    else if (c == '%' || c == '_' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out;
}

namespace {
// Characters of a UTF-8 text, trailing blanks aside.
size_t CharactersBeforeTrailingBlanks(const std::string& value) {
  const size_t end = value.find_last_not_of(' ');
  return end == std::string::npos ? 0 : Utf8Length(value.substr(0, end + 1));
}
}  // namespace

const char* const kNoRowCondition = "(1 = 0)";

bool TextFitsColumn(const std::string& value, int32_t maxLength) {
  return maxLength <= 0 || CharactersBeforeTrailingBlanks(value) <= static_cast<size_t>(maxLength);
}

std::string ColumnEqualsCondition(const std::string& column, const std::string& value, int32_t maxLength,
                                  const std::function<std::string(const std::string&)>& bind) {
  if (!TextFitsColumn(value, maxLength)) return kNoRowCondition;
  return column + " = " + bind(value);
}

std::string DicomWildcardCondition(const std::string& column, const std::string& value, int32_t maxLength,
                                   const std::function<std::string(const std::string&)>& bind) {
  const size_t fixed = value.find_first_of("*?");
  if (fixed == std::string::npos) return ColumnEqualsCondition(column, value, maxLength, bind);
  // The shortest text that matches has every character but the asterisks.
  std::string shortest = value;
  shortest.erase(std::remove(shortest.begin(), shortest.end(), '*'), shortest.end());
  if (!TextFitsColumn(shortest, maxLength)) return kNoRowCondition;
  const std::string prefix = value.substr(0, fixed);
  const bool prefixOnly = fixed + 1 == value.size() && value.back() == '*';
  if (prefixOnly) return column + " starting with " + bind(prefix);
  const std::string pattern = DicomLikePattern(value);
  // A pattern longer than the column (its escapes and wildcards count) is bound as a
  // text of its own length: bound as the column's type it would be cut and refused.
  auto bindPattern = [&]() {
    const size_t length = Utf8Length(pattern);
    if (maxLength <= 0 || length <= static_cast<size_t>(maxLength)) return bind(pattern);
    return "cast(" + bind(pattern) + " as varchar(" + std::to_string(length) + ") character set utf8)";
  };
  if (prefix.empty()) return column + " like " + bindPattern() + kLikeEscape;
  // The prefix is bound before the pattern: parameters are bound in text order.
  std::string condition = "(" + column + " starting with " + bind(prefix);
  return condition + " and " + column + " like " + bindPattern() + kLikeEscape + ")";
}

std::string QueryParamValue(const std::string& entry) {
  size_t eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(eq + 1);
}

std::vector<std::string> TDicomQueryDB::GetServerPatIDList(const TArrayOfPatientID& ids) {
  std::vector<std::string> result;
  for (const TDICOMPatID& id : ids) {
    TQueryParams params;
    std::string sql = "select SERVERPATID from PATIENTIDMAP where DICOMHL7PATIENTID = " + AddQueryParam(params, id.PatientID);
    if (!id.IssuerOfPatientID.empty()) sql += " and DICOMHL7ISSUER = " + AddQueryParam(params, id.IssuerOfPatientID);
    // An empty identifier would bind as null and match nothing, as it should.
    auto rows = SelectDatasets(sql, params, 10000);
    for (size_t i = 0; i < rows->Count(); ++i) result.push_back(rows->GetItem(i).GetItem(0).GetAsString());
  }
  return result;
}

std::string TDicomQueryDB::FindServerPatIDForPatientIDs(const TArrayOfPatientID& ids, bool matchEmptyIssuer) {
  for (const TDICOMPatID& id : ids) {
    TQueryParams params;
    std::string sql = "select SERVERPATID from PATIENTIDMAP where DICOMHL7PATIENTID = " + AddQueryParam(params, id.PatientID);
    if (!id.IssuerOfPatientID.empty())
      sql += " and DICOMHL7ISSUER = " + AddQueryParam(params, id.IssuerOfPatientID);
    else if (matchEmptyIssuer)
      sql += " and (DICOMHL7ISSUER is null or DICOMHL7ISSUER = '')";
    auto rows = SelectDatasets(sql, params, 1);
    if (rows->Count() > 0) return rows->GetItem(0).GetItem(0).GetAsString();
  }
  return "";
}

TPoolDicomQueryDB::TPoolDicomQueryDB(TDBConnectionQueue& pool) : pool_(pool) {
  TPooledConnection pair(pool_);
  structure_.LoadFromDatabase(pair->Connection);
  pair.MarkHealthy();
}

std::unique_ptr<TRepDataset> TPoolDicomQueryDB::CreateDataset(const std::string& tableName) {
  const TDBTableStructure* table = structure_.FindTable(tableName);
  if (table == nullptr) return nullptr;
  return std::make_unique<TRepDataset>(*table);
}

std::unique_ptr<TBaseDataList> TPoolDicomQueryDB::SelectDatasets(const std::string& sql, const TQueryParams& params,
                                                                 int maxCount) {
  auto list = std::make_unique<TBaseDataList>();
  TPooledConnection pair(pool_);
  try {
    // As on the facade's road: the pair keeps the statement prepared for the next
    // query of the same text (a query's shape repeats; its values are parameters).
    pair->Transaction.Start();
    TFbQuery& q = pair->Statement(pair->Transaction, sql);
    for (size_t i = 0; i < params.size(); ++i) {
      std::string value = QueryParamValue(params[i]);
      if (!value.empty()) q.SetParam(i, TFbValue::String(value));
    }
    q.Open();
    std::vector<TDBFieldDef> fields(q.FieldCount());
    for (size_t c = 0; c < q.FieldCount(); ++c) fields[c].AssignFromField(q.Column(c));
    while (!q.Eof() && (maxCount < 0 || static_cast<int>(list->Count()) < maxCount)) {
      auto row = std::make_unique<TBaseDataset>("");
      for (size_t c = 0; c < fields.size(); ++c) {
        row->AddField(fields[c].Name, fields[c].FieldType, fields[c].Length);
        if (q.IsNull(c)) continue;
        TRepDataItem& item = row->GetItem(c);
        switch (item.DataType) {
          case ftInteger: item.SetAsInteger(q.AsInteger(c)); break;
          case ftFloat: item.SetAsFloat(q.AsFloat(c)); break;
          case ftDateTime: item.SetAsDateTime(q.AsDateTime(c)); break;
          case ftBoolean: item.SetAsBoolean(q.AsBoolean(c)); break;
          default: item.SetAsString(q.AsString(c)); break;
        }
      }
      list->Add(std::move(row));
      q.Next();
    }
    q.Close();
    pair->Transaction.Commit();
    pair.MarkHealthy();
  } catch (const EDatabaseError& e) {
    ServerLog().Error(std::string("[DicomToDB] Query failed: ") + e.what());
    throw;
  }
  return list;
}

}  // namespace vexo
