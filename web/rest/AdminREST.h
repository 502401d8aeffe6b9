#pragma once
// The REST service "admin": the administration tables (accounts, roles, rights,
// groups, access rules, user settings and data, routing and worklist rules,
// context groups, the access log) open to the generic table access for
// administrators, and an aid for automated tests that moves a stored series'
// LASTUPDATE back by a number of days.
#include "web/rest/CommonDBREST.h"

namespace vexo {

class TAdminRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TAdminRESTHtmlObject();
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

 private:
  void SetSeriesLastUpdate();
};

}  // namespace vexo
