#pragma once
// The REST service "settings" of a logged-in client: its own general and viewer
// settings, and the rows of "userdata" that belong to nobody or to its user.
// Rows of other users are neither listed nor readable by identifier.
#include "web/rest/CommonDBREST.h"

namespace vexo {

class TUserSettingsRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TUserSettingsRESTHtmlObject();
  // GET settings: the settings; GET settings/data/<id>: one row; GET
  // settings/data[?filters]: the shared rows, then the user's own.
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

 private:
  void GetSettings();
  void GetUserData();
  void FindUserData();
  // The rows of one pass of the find: the request's filters on userdata columns,
  // with "userid" set to owner ("" finds the rows of nobody). A filter value the
  // column cannot take, or a failed query, gives no rows.
  void FindUserDataPass(const std::string& owner, TBaseDataList& result);
};

}  // namespace vexo
