#include "web/rest/LoginREST.h"

#include "db/DBInterface.h"
#include "base/Log.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"

namespace vexo {

TLoginRESTHtmlObject::TLoginRESTHtmlObject(TNewSessionCache& sessions) : sessions_(sessions) { Name = "login"; }

THtmlObjectErrors TLoginRESTHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return RunServiceFunction(functionName, [&] {
    // The login keeps GET, as clients call it, and also takes POST so that a
    // password need not travel in a URL.
    if (functionName.empty() && (Method == "GET" || Method == "POST")) {
      Login();
      return true;
    }
    if (Method != "GET") return false;
    if (functionName == "ping")
      Ping();
    else if (functionName == "testdb")
      TestDB();
    else if (functionName == "logout")
      Logout();
    else
      return false;
    return true;
  });
}

void TLoginRESTHtmlObject::Login() {
  StartAnswer();
  std::string loginName = RequestParam("loginname");
  std::string password = RequestParam("passwd");
  std::string userID;
  if (DB && DB->CheckUserLogin(loginName, password, userID, datNone)) {
    std::string id;
    TSessionInfo* session = sessions_.GetUserSession(userID, RemoteIP, *DB);
    if (session) {
      id = session->ID;
      sessions_.ReleaseSession(session, *DB);
    }
    if (id.empty())
      SetFailure(fcException, htNotFound, "");
    else
      ResultString = EncodeValue("vexoserverid", id);
    return;
  }
  ServerLog().InfoFmt("[REST] Connect: No vaild account found for user: \"%s\"; ip address: \"%s\".",
                      loginName.c_str(), RemoteIP.c_str());
  SetFailure(fcLoginMismatch, htNotFound, "");
}

void TLoginRESTHtmlObject::Ping() {
  StartAnswer();
  ResultString = EncodeValue("ping", "ok");
}

void TLoginRESTHtmlObject::TestDB() {
  StartAnswer();
  try {
    // One row is enough to know the database answers; a failed query raises, so a
    // broken database is reported and the watchdog can act on it.
    if (!DB) throw EDBReadError("No database.");
    DB->GetDatasetsOfTable("users", 1);
    ResultString = EncodeValue("testdb", "ok");
  } catch (const std::exception&) {
    SetFailure(fcException, htNotFound, "");
  }
}

void TLoginRESTHtmlObject::Logout() {
  if (Session) Session->Invalidate();
  StartAnswer();
  ResultString = EncodeValue("logout", "ok");
}

}  // namespace vexo
