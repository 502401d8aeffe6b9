/*
 * Sends requests to the server over libcurl and turns the answers into text, parsed JSON,
 * identifier lists or row summaries. The data calls build a path and go through SessionGet or
 * SessionPut, which call EnsureSession, then Send, then ParseClientAnswer, and let "stat" inside
 * "rsp" choose between success and an error text. Login, Relogin and EnsureSession share SessionID
 * and CookieName with Send, which builds the cookie from them. An answer of the wrong shape raises
 * ERESTClientException in the parsing helpers, and only some callers catch it.
 */
#include "web/rest/RestJsonClient.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "web/HttpUtils.h"
#include "web/rest/RESTComunication.h"

namespace vexo {

namespace {

// curl_global_init has to finish before the first easy handle is made; call_once also holds for
// clients on several threads.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl delivers the body in pieces, so each is appended to the string behind CURLOPT_WRITEDATA.
// Returning anything but size * count would abort the transfer.
size_t CollectCurlBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The exception for a root that is no object is not a nlohmann one, so it passes the catch below
// unchanged. Empty text fails in parse and ends in that catch.
nlohmann::json ParseClientAnswer(const std::string& text) {
  try {
    nlohmann::json answer = nlohmann::json::parse(text);
    if (!answer.is_object()) throw ERESTClientException("The answer is not a JSON object");
    return answer;
  } catch (const nlohmann::json::exception& e) {
    throw ERESTClientException(std::string("The answer is not JSON: ") + e.what());
  }
}

const nlohmann::json& ClientMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) throw ERESTClientException(std::string("No object holds \"") + name + "\"");
  auto it = object.find(name);
  if (it == object.end()) throw ERESTClientException(std::string("Missing member \"") + name + "\"");
  return *it;
}

// A string comes back without its quotes and any other value as its JSON text, so an "id" of "42"
// and one of 42 both give 42, and null gives the text null.
std::string ClientMemberText(const nlohmann::json& object, const char* name) {
  const nlohmann::json& v = ClientMember(object, name);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The row objects of a list answer.
const nlohmann::json& ClientAnswerRows(const nlohmann::json& answer) {
  const nlohmann::json& rows = ClientMember(ClientMember(answer, "rsp"), "datasets");
  if (!rows.is_array()) throw ERESTClientException("\"datasets\" is not an array");
  return rows;
}

}  // namespace

TJSONRESTClient::TJSONRESTClient() {
  Pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

// Paths are appended directly to the result, so a URL set by the caller has to end in a slash.
std::string TJSONRESTClient::GetBaseURL() const {
  if (!URL.empty()) return URL;
  return Protocol + Host + ":" + Port + "/rest/json/";
}

bool TJSONRESTClient::IsOK(const nlohmann::json& answer) {
  return ClientMemberText(ClientMember(answer, "rsp"), "stat") == "ok";
}

std::string TJSONRESTClient::GetErrorMessage(const nlohmann::json& answer) {
  return ClientMemberText(ClientMember(ClientMember(answer, "rsp"), "err"), "msg");
}

std::string TJSONRESTClient::GetResponseID(const nlohmann::json& answer) {
  return ClientMemberText(ClientMember(answer, "rsp"), "id");
}

// The result's ok stays false when no handle could be made or the transfer failed. An HTTP error
// status such as 404 still counts as ok, because CURLOPT_FAILONERROR is not set; the callers judge
// the answer by its body.
TJSONRESTClient::TExchange TJSONRESTClient::Send(const std::string& method, const std::string& url,
                                                 const std::string& body, const std::string& contentType,
                                                 bool withCookie) const {
  InitCurlOnce();
  TExchange result;
  CURL* curl = curl_easy_init();
  if (!curl) return result;
  curl_slist* headers = nullptr;
  if (!contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  std::string cookie = CookieName + "=" + SessionID;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, TimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectCurlBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  if (withCookie) curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.c_str());
  if (method != "GET") {
    // CURLOPT_POSTFIELDS alone would make the request a POST, so the custom method is what makes a
    // PUT. libcurl does not copy the body, which must therefore live until curl_easy_perform
    // returns, and the explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    result.ok = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

// Makes a single attempt, without a cookie. An "ok" answer that holds neither identifier returns
// true but leaves SessionID as it was, which is why EnsureSession tests SessionID and not the
// result.
bool TJSONRESTClient::Login() {
  try {
    TExchange x = Send("POST", GetBaseURL() + "login/",
                       "loginname=" + UrlEncode(LoginName) + "&passwd=" + UrlEncode(Password),
                       "application/x-www-form-urlencoded", false);
    if (!x.ok || x.body.empty()) return false;
    nlohmann::json answer = ParseClientAnswer(x.body);
    if (!IsOK(answer)) return false;
    // IsOK has just found "rsp" to be an object, so operator[] cannot insert a null member here.
    const nlohmann::json& rsp = answer["rsp"];
    if (rsp.contains("sessionid")) {
      SessionID = ClientMemberText(rsp, "sessionid");
    } else if (rsp.contains("vexoserverid")) {
      SessionID = ClientMemberText(rsp, "vexoserverid");
      CookieName = "vexoserverid";
    }
    LastActivity = Clock->Now();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TJSONRESTClient::PlainGet(const std::string& path, nlohmann::json& answer) const {
  try {
    TExchange x = Send("GET", GetBaseURL() + path, "", "", false);
    if (!x.ok || x.body.empty()) return false;
    answer = ParseClientAnswer(x.body);
    return IsOK(answer);
  } catch (const std::exception&) {
    return false;
  }
}

// The session state is reset only after an "ok" answer, so a failed logout leaves the session in
// use. CookieName keeps its value.
bool TJSONRESTClient::Logout() {
  nlohmann::json answer;
  // The session to end travels as its cookie.
  TExchange x = Send("GET", GetBaseURL() + "login/logout", "", "", !SessionID.empty());
  try {
    if (!x.ok || x.body.empty() || !IsOK(ParseClientAnswer(x.body))) return false;
  } catch (const std::exception&) {
    return false;
  }
  SessionID.clear();
  LastActivity = 0;
  return true;
}

bool TJSONRESTClient::Ping() {
  nlohmann::json answer;
  if (!PlainGet("login/ping", answer)) return false;
  auto it = answer["rsp"].find("ping");
  return it != answer["rsp"].end() && it->is_string() && it->get<std::string>() == "ok";
}

// The old identifier goes first, so a run of failures leaves none behind and EnsureSession can
// report it. The pause follows each failed attempt, the last included: with three attempts that
// adds 600 ms to the exchanges.
bool TJSONRESTClient::Relogin() {
  SessionID.clear();
  for (int32_t attempt = 0; attempt < MaxLoginAttempts; ++attempt) {
    if (Login()) return true;
    Pause(200);
  }
  return false;
}

bool TJSONRESTClient::EnsureSession(std::string& error) {
  // The difference is in days: with the default of 5.0 / 1440, a session idle for six minutes is
  // renewed and one idle for four is kept. Relogin's result is not needed, as SessionID tells the
  // outcome.
  if (SessionID.empty() || Clock->Now() - LastActivity > SessionTimeout) Relogin();
  if (!SessionID.empty()) return true;
  error = "No valid session.";
  return false;
}

// text and answer are written only on success, so the caller's values survive a refused request.
// answer may be null when only the text is wanted.
bool TJSONRESTClient::SessionGet(const std::string& pathAndQuery, std::string& text, nlohmann::json* answer,
                                 std::string& error) {
  if (!EnsureSession(error)) return false;
  TExchange x = Send("GET", GetBaseURL() + pathAndQuery, "", "application/json", true);
  if (!x.ok) {
    error = "Http connection to server failed.";
    return false;
  }
  nlohmann::json parsed = ParseClientAnswer(x.body);
  if (!IsOK(parsed)) {
    error = GetErrorMessage(parsed);
    return false;
  }
  text = std::move(x.body);
  if (answer) *answer = std::move(parsed);
  LastActivity = Clock->Now();
  return true;
}

// Works like SessionGet but leaves LastActivity alone, so PUTs by themselves do not postpone the
// next login.
bool TJSONRESTClient::SessionPut(const std::string& path, const std::string& body, std::string& error) {
  if (!EnsureSession(error)) return false;
  TExchange x = Send("PUT", GetBaseURL() + path, body, "application/json", true);
  if (!x.ok) {
    error = "Http connection to server failed.";
    return false;
  }
  nlohmann::json parsed = ParseClientAnswer(x.body);
  if (IsOK(parsed)) return true;
  error = GetErrorMessage(parsed);
  return false;
}

bool TJSONRESTClient::GetText(const std::string& path, const std::string& id, std::string& text,
                              std::string& error) {
  return SessionGet(path + UrlEncode(id), text, nullptr, error);
}

bool TJSONRESTClient::GetJSON(const std::string& path, const std::string& id, nlohmann::json& answer,
                              std::string& error) {
  std::string text;
  return SessionGet(path + UrlEncode(id), text, &answer, error);
}

bool TJSONRESTClient::GetQueryText(const std::string& path, const std::string& name, const std::string& value,
                                   std::string& text, std::string& error) {
  return SessionGet(path + "?" + UrlEncode(name) + "=" + UrlEncode(value), text, nullptr, error);
}

bool TJSONRESTClient::GetQueryJSON(const std::string& path, const std::string& name, const std::string& value,
                                   nlohmann::json& answer, std::string& error) {
  std::string text;
  return SessionGet(path + "?" + UrlEncode(name) + "=" + UrlEncode(value), text, &answer, error);
}

// Identifiers are added behind those already in ids. A row without "id" raises midway and leaves
// the earlier ones added.
bool TJSONRESTClient::GetQueryIDs(const std::string& path, const std::string& name, const std::string& value,
                                  std::vector<std::string>& ids, std::string& error) {
  nlohmann::json answer;
  if (!GetQueryJSON(path, name, value, answer, error)) return false;
  for (const auto& row : ClientAnswerRows(answer)) ids.push_back(ClientMemberText(row, "id"));
  return true;
}

bool TJSONRESTClient::GetNewestJSON(const std::string& path, nlohmann::json& answer, std::string& error,
                                    int32_t count) {
  std::string text;
  return SessionGet(path + "newest/" + std::to_string(count), text, &answer, error);
}

bool TJSONRESTClient::GetNewestList(const std::string& path, TRESTList& list, std::string& error, int32_t count) {
  nlohmann::json answer;
  if (!GetNewestJSON(path, answer, error, count)) return false;
  for (const auto& row : ClientAnswerRows(answer)) {
    TRESTListItem item;
    item.ID = ClientMemberText(row, "id");
    item.Hash = ClientMemberText(row, "hash");
    item.LastUpdate = RESTTextToDateTime(ClientMemberText(row, "lastupdate"));
    list.push_back(std::move(item));
  }
  return true;
}

bool TJSONRESTClient::GetNewestItem(const std::string& path, TRESTListItem& item, std::string& error) {
  TRESTList list;
  if (!GetNewestList(path, list, error, 1)) return false;
  if (!list.empty()) item = list.front();
  return true;
}

// An answer without rows still gives true, with id and hash empty and lastUpdate 0 from the fresh
// item, so callers can tell it by the empty id.
bool TJSONRESTClient::GetNewest(const std::string& path, std::string& id, std::string& hash, TDateTime& lastUpdate,
                                std::string& error) {
  TRESTListItem item;
  if (!GetNewestItem(path, item, error)) return false;
  id = item.ID;
  hash = item.Hash;
  lastUpdate = item.LastUpdate;
  return true;
}

bool TJSONRESTClient::PutText(const std::string& body, const std::string& path, std::string& error) {
  try {
    return SessionPut(path, body, error);
  } catch (const std::exception& e) {
    error = std::string("Error in XMLRestClient (THTTPSend): ") + e.what();
    return false;
  }
}

// dump raises on strings that are not valid UTF-8, so it has its own catch and error text, and
// nothing is sent in that case.
bool TJSONRESTClient::PutJSON(const nlohmann::json& data, const std::string& path, std::string& error) {
  std::string body;
  try {
    body = data.dump();
  } catch (const std::exception& e) {
    error = std::string("Error in TJSONRESTClient (AData.AsJSON): ") + e.what();
    return false;
  }
  return PutText(body, path, error);
}

bool TJSONRESTClient::PutByID(const std::string& path, const std::string& id, const std::string& body,
                              std::string& error) {
  return SessionPut(path + UrlEncode(id), body, error);
}

}  // namespace vexo
