#pragma once
// A client of the server's own JSON REST interface, for a program that keeps its
// rows in step with a server: it logs in with a login name and password, keeps
// the session identifier as a cookie, opens the session again when it has been
// idle too long, fetches the newest rows of a table (identifier, hash, last
// update) and rows by identifier or query, and sends rows back with PUT.
//
// Every request is one libcurl exchange. Identifiers, query values and the login
// values are URL-encoded; the login travels as a POST form, so the password is
// never part of a URL. One client object belongs to one thread at a time.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/Exceptions.h"

namespace vexo {

// An answer that is not the JSON envelope of the REST interface.
VEXO_DECLARE_EXCEPTION(ERESTClientException, EVexoException);

// The summary of one row that "newest" answers give.
struct TRESTListItem {
  std::string Hash;
  std::string ID;
  TDateTime LastUpdate = 0;
};
using TRESTList = std::vector<TRESTListItem>;

class TJSONRESTClient {
 public:
  TJSONRESTClient();

  int32_t MaxLoginAttempts = 3;
  TDateTime SessionTimeout = 5.0 / 1440;  // idle time (days) after which the next request logs in again
  TDateTime LastActivity = 0;             // last login or successful GET
  std::string URL;       // complete base address; used unchanged when set
  std::string SessionID;
  std::string Host;
  std::string Port;
  std::string Password;
  std::string Protocol;  // put in front of the host, such as "http://"
  std::string LoginName;
  std::string CookieName = "sessionid";
  long TimeoutSeconds = 60;  // of each exchange, connection included
  // The time source and the pause between failed logins; tests replace them so
  // that nothing waits.
  const TClock* Clock = &TClock::System();
  std::function<void(int milliseconds)> Pause;

  // URL when set, else Protocol + Host + ":" + Port + "/rest/json/".
  std::string GetBaseURL() const;

  // Readers of a parsed answer; a missing "rsp" or "stat" raises ERESTClientException.
  static bool IsOK(const nlohmann::json& answer);
  static std::string GetErrorMessage(const nlohmann::json& answer);
  static std::string GetResponseID(const nlohmann::json& answer);

  // Opens a session: true when the server answered "ok"; the identifier comes
  // from "sessionid" or, failing that, "vexoserverid" (and CookieName becomes
  // "vexoserverid"). A refused login, an empty answer or a failed exchange: false.
  bool Login();
  // Ends the session: true when the server answered "ok".
  bool Logout();
  // True when the server answers "ping" with "ok".
  bool Ping();

  // The data operations. Each opens the session first when it has none or has
  // been idle longer than SessionTimeout, and answers false with an error text:
  // "No valid session.", "Http connection to server failed." or the answer's
  // message. The GET operations raise ERESTClientException for an answer that
  // is not the JSON envelope.
  bool GetText(const std::string& path, const std::string& id, std::string& text, std::string& error);
  bool GetJSON(const std::string& path, const std::string& id, nlohmann::json& answer, std::string& error);
  bool GetQueryText(const std::string& path, const std::string& name, const std::string& value, std::string& text,
                    std::string& error);
  bool GetQueryJSON(const std::string& path, const std::string& name, const std::string& value,
                    nlohmann::json& answer, std::string& error);
  // Adds the "id" of every row of the answer to ids.
  bool GetQueryIDs(const std::string& path, const std::string& name, const std::string& value,
                   std::vector<std::string>& ids, std::string& error);
  bool GetNewestJSON(const std::string& path, nlohmann::json& answer, std::string& error, int32_t count = 100);
  // Adds one item per row of the answer.
  bool GetNewestList(const std::string& path, TRESTList& list, std::string& error, int32_t count = 100);
  // The newest row, when there is one; item stays unchanged otherwise.
  bool GetNewestItem(const std::string& path, TRESTListItem& item, std::string& error);
  bool GetNewest(const std::string& path, std::string& id, std::string& hash, TDateTime& lastUpdate,
                 std::string& error);
  // PUT of a body below path (an insert when path names a table, an update when
  // it ends in an identifier). Never raises.
  bool PutText(const std::string& body, const std::string& path, std::string& error);
  bool PutJSON(const nlohmann::json& data, const std::string& path, std::string& error);
  bool PutByID(const std::string& path, const std::string& id, const std::string& body, std::string& error);

 private:
  struct TExchange {
    bool ok = false;  // an answer came
    long status = 0;
    std::string body;
  };
  // One request; the session cookie is sent when withCookie.
  TExchange Send(const std::string& method, const std::string& url, const std::string& body,
                 const std::string& contentType, bool withCookie) const;
  bool Relogin();
  bool EnsureSession(std::string& error);
  // A GET of base + path with the session; on success the parsed answer.
  bool SessionGet(const std::string& pathAndQuery, std::string& text, nlohmann::json* answer, std::string& error);
  bool SessionPut(const std::string& path, const std::string& body, std::string& error);
  // The answer's "ok" from a plain GET without cookie; the parsed answer.
  bool PlainGet(const std::string& path, nlohmann::json& answer) const;
};

}  // namespace vexo
