#pragma once
// The REST service "login", the only one that works without a session: the
// login that hands a client its session identifier, the logout, and the two
// health checks the watchdog reads ("ping": the server answers; "testdb": the
// database answers a query).
#include "web/rest/CommonDBREST.h"

namespace vexo {

class TNewSessionCache;

class TLoginRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  explicit TLoginRESTHtmlObject(TNewSessionCache& sessions);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

 private:
  void Login();
  void Ping();
  void TestDB();
  void Logout();
  TNewSessionCache& sessions_;
};

}  // namespace vexo
