#include "web/rest/AdminREST.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "session/SessionInfo.h"

namespace vexo {

namespace {

const char* const kAdminRight = "admin_isadmin";

}  // namespace

TAdminRESTHtmlObject::TAdminRESTHtmlObject() {
  Name = "admin";
  ReadRight = WriteRight = DeleteRight = kAdminRight;
  const TRESTOperations all = roGET | roINSERT | roUPDATE | roDELETE;
  RegisterTable("accesslist", roGET | roINSERT | roUPDATE, "id", {"userid", "module", "submodule"});
  RegisterTable("pacsaccessrules", all, "id", {"name", "rule"});
  RegisterTable("relrolespacsaccessrules", all, "id", {"roleid", "pacsaccessruleid"});
  RegisterTable("relrolesrights", all, "id", {"roleid", "rightid"});
  RegisterTable("rights", all, "id", {"name", "module"});
  RegisterTable("roles", all, "id", {"name"});
  RegisterTable("users", all, "id", {"roleid"});
  RegisterTable("usergroups", all, "id", {"name"});
  RegisterTable("relusersgroups", all, "id", {"groupid", "userid"});
  RegisterTable("usersettings", all, "id", {"module", "name", "setting"});
  RegisterTable("userdata", all, "id", {"datatype", "module", "name", "data"});
  RegisterTable("usernotify", all, "id", {"userid", "iheid"});
  RegisterTable("routing", all, "id", {"name", "receiver"});
  RegisterTable("worklistrule", all, "id", {"name"});
  RegisterTable("contextgroup", all, "id", {"groupid", "groupname"});
  RegisterTable("contextgroupitem", all, "id", {"groupid", "codingschemedesignator", "codevalue", "codemeaning"});
  RegisterTable("contextgroupmap", all, "id", {"groupid", "tag"});
}

THtmlObjectErrors TAdminRESTHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  THtmlObjectErrors result = heUnknown;
  try {
    if (functionName != "autotestingsetserieslastupdate" || Method != "GET") {
      result = TCommonDBRESTHtmlObject::CallFunctionAndSetResultType(functionName);
    } else {
      SetSeriesLastUpdate();
      result = heNone;
    }
  } catch (const std::exception& e) {
    SetFailure(fcException, htInternalServerError, e.what());
    return heNone;
  }
  if (result == heUnknown) {
    ErrorMessage = "Function not found: " + functionName;
    result = heNotFound;
  }
  return result;
}

void TAdminRESTHtmlObject::SetSeriesLastUpdate() {
  StartAnswer();
  // It changes stored data without replication: administrators only.
  if (!HasSessionRight(kAdminRight)) return SetFailure(fcUnauthorized, htUnauthorized, "Unauthorized");
  try {
    std::string seriesUID = RequestParam("seriesuid");
    std::string daysText = RequestParam("days");
    char* end = nullptr;
    errno = 0;
    long long days = std::strtoll(daysText.c_str(), &end, 10);
    if (daysText.empty() || *end != '\0' || errno != 0) throw EConvertError("\"" + daysText + "\" is not a valid integer value");
    auto row = DB->GetDatasetByField("dicomseries", "DCM20000E", seriesUID);
    if (!row) return;
    TDateTime moved = row->GetItem(2).GetAsDateTime() - static_cast<double>(days);
    bool aged = DB->SetLastUpdate("dicomseries", row->GetItem(0).GetAsString(), moved);
    // The storage jobs judge a series by its newest object: its objects age with it.
    auto objects = DB->SelectDatasets("select id, lastupdate from dicominstan where dcm20000e = :1", {seriesUID},
                                      std::numeric_limits<int32_t>::max());
    for (size_t i = 0; i < objects->Count() && aged; ++i) {
      const TBaseDataset& object = objects->GetItem(i);
      aged = DB->SetLastUpdate("dicominstan", object.GetItem(0).GetAsString(),
                               object.GetItem(1).GetAsDateTime() - static_cast<double>(days));
    }
    if (aged)
      ResultString = EncodeValue("setserieslastupdate", "ok");
    else
      SetFailure(fcFailedUpdate, htNotModified, "");
  } catch (const std::exception&) {
    SetFailure(fcException, htNotFound, "");
  }
}

}  // namespace vexo
