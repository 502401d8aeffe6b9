/*
 * Serves a session's own settings and the userdata rows it may see. CallFunctionAndSetResultType
 * picks a branch; the branch resets the answer, checks the session, fills ResultString and sets
 * HttpStatus. Lists come from FindUserDataPass, run for the shared rows and then for the user's
 * own. Each pass borrows the members Params and HttpStatus to drive the query builder, so the
 * answer is reset again after the passes.
 */
#include "web/rest/UserSettingsREST.h"

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "db/SecretColumns.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"

namespace vexo {

namespace {

const char* const kSettingsUserDataTable = "userdata";

}  // namespace

TUserSettingsRESTHtmlObject::TUserSettingsRESTHtmlObject() {
  Name = "settings";
  RegisterTable(kSettingsUserDataTable, roGET);
}

THtmlObjectErrors TUserSettingsRESTHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return RunServiceFunction(functionName, [&] {
    // Returning false ends as heNotFound, so a PUT gives the same result as an unknown function
    // name.
    if (Method != "GET") return false;
    if (functionName.empty()) {
      GetSettings();
      return true;
    }
    if (functionName != "data") return false;
    TableName = kSettingsUserDataTable;
    TableInfo = &Tables.at(TableName);
    RecordID = PercentDecode(Path);
    if (!RecordID.empty())
      GetUserData();
    else
      FindUserData();
    return true;
  });
}

void TUserSettingsRESTHtmlObject::GetSettings() {
  StartAnswer();
  if (!Session) return SetFailure(fcException, htNotFound, "Session not found");
  TRESTStringList list;
  Session->Settings.GetItemsWithPrefix("global", list);
  Session->Settings.GetItemsWithPrefix("viewer", list);
  ResultString = Comunication->EncodeStringList(list);
  HttpStatus = htOK;
}

void TUserSettingsRESTHtmlObject::GetUserData() {
  StartAnswer();
  HttpStatus = htNotFound;
  if (!Session) return SetFailure(fcUnauthorized, htUnauthorized, "");
  auto row = FindRecord(kSettingsUserDataTable, "id", RecordID);
  // Another user's row is answered as missing: its existence is not told either.
  TRepDataItem* owner = row ? row->FieldByName("userid") : nullptr;
  // A row whose userid holds no value passes for any session; this is how shared rows become
  // readable by identifier.
  if (!row || (owner && owner->HasValue && owner->GetAsString() != Session->UserID))
    return SetFailure(fcNoDataset, htNotFound, "");
  ResultString = Comunication->EncodeDataset(RecordID, *row);
  HttpStatus = htOK;
  LogRead("", "", "rest", "getuserdata");
}

void TUserSettingsRESTHtmlObject::FindUserDataPass(const std::string& owner, TBaseDataList& result) {
  auto empty = DB->CreateDataset(kSettingsUserDataTable);
  if (!empty) return;
  // Only filters on the table's columns take part; "userid" is the pass's own.
  THttpParams filters;
  for (size_t i = 0; Params && i < Params->Count(); ++i) {
    const std::string& line = (*Params)[i];
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    // With the request's own userid dropped, userid=U2 sent by U1 still searches for the owner
    // added below. A filter on a secret column would tell its content through the rows that match.
    if (SameText(name, "userid") || !empty->FieldByName(name) || IsSecretColumn(kSettingsUserDataTable, name)) continue;
    filters.Add(line);
  }
  filters.Add("userid=" + owner);
  const THttpParams* request = Params;
  // filters is a local, so the request's Params must be back in place before this method returns.
  Params = &filters;
  std::string sql;
  std::vector<std::string> values;
  // Preset as a marker: any other status after BuildFindSQL means that it refused a value.
  HttpStatus = htNotFound;
  BuildFindSQL(sql, values, {"userid", "name", "description"});
  Params = request;
  if (HttpStatus != htNotFound) return;  // a value the column cannot take: no rows
  try {
    auto rows = DB->SelectDatasets(sql, values, kMaxFindCount);
    while (rows->Count() > 0) result.Add(rows->Extract(&rows->GetItem(0)));
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string("[REST] Find in userdata failed: ") + e.what());
  }
}

void TUserSettingsRESTHtmlObject::FindUserData() {
  StartAnswer();
  if (!Session) return SetFailure(fcUnauthorized, htUnauthorized, "");
  TBaseDataList result;
  FindUserDataPass("", result);
  // Without a user id a second pass would search for "" again and list the shared rows twice.
  if (!Session->UserID.empty()) FindUserDataPass(Session->UserID, result);
  // The passes leave their marker in HttpStatus; a refused filter value still ends as an empty
  // list with htOK.
  StartAnswer();
  ResultString = Comunication->EncodeDatasetList(result);
  HttpStatus = htOK;
  LogRead("", "", "rest", "finduserdata");
}

}  // namespace vexo
