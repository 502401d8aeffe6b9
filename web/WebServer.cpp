/*
 * Answers an HTTP request by building a short-lived tree of page objects and turning the root's
 * result into the response. ProcessResquest fills the root with the server's settings and pointers
 * into the request, HandleRequest finds the session, and Dispatch decides what is mounted before
 * the base class routes the path. The outcome is then read from the root's fields: result type,
 * text or stream, redirect target and status. The page family registry and the session cache
 * outlive the request and are shared with others, so the registry is locked and a session taken
 * from the cache is released on the error path too.
 */
#include "web/WebServer.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "db/DBInterface.h"
#include "db/KeptWrites.h"
#include "base/Log.h"
#include "base/RequestCancel.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "web/HttpBody.h"
#include "web/HttpThrd.h"
#include "web/HttpUtils.h"
#include "web/KeptWritesAnswer.h"

namespace vexo {

namespace {

// Names both the request parameter and the cookie; HandleRequest looks at the parameter first.
const char* const kSessionCookie = "vexoserverid";
const char* const kDefaultLayout = "layouts/default/";

// A missing parameter list reads as "", so callers can't tell it from an empty value.
std::string Param(const THttpParams* params, const char* name) { return params ? params->Value(name) : ""; }

// The page text in the language, or the English text for a language without catalogue.
std::string PageText(const std::string& text, const std::string& language) {
  return TranslateOrKeep(text, language);
}


// Whether text holds what at position pos.
bool At(const std::string& text, size_t pos, const std::string& what) {
  // The length test comes first because compare throws when pos lies beyond the end. At("/login",
  // 1, "login") holds: 6 characters are enough for 1 + 5.
  return text.size() >= pos + what.size() && text.compare(pos, what.size(), what) == 0;
}

// realpath resolves symbolic links and dot segments and fails for a path that doesn't exist, so ""
// also means "not there".
std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

// Both paths must be canonical. The root itself isn't below itself, and the test for '/' behind
// the prefix keeps "/data/web2/x" from counting as below "/data/web".
bool IsBelow(const std::string& path, const std::string& root) {
  return !root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// A Host header value that may be written into a script: host name or address and port.
bool IsPlainHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  // Brackets and colons are let through for IPv6 addresses and ports, as in "[::1]:8080". Quotes,
  // slashes and blanks are refused, since the value ends up inside script text.
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
      return false;
  return true;
}

// The fixed place of each known family in the main menu.
const char* const kFamilyOrder[] = {"admin", "pacs", "ris", "patientmanage", "patientaccess", "account", "help",
                                    "logout", "rest"};

// The position in kFamilyOrder, "admin" being 0 and "rest" 8. An unlisted segment gets 9, so it
// sorts behind all the listed ones.
int FamilyRank(const std::string& segment) {
  for (size_t i = 0; i < std::size(kFamilyOrder); ++i)
    if (segment == kFamilyOrder[i]) return static_cast<int>(i);
  return static_cast<int>(std::size(kFamilyOrder));
}

}  // namespace

void AddSessionCookie(TResponseHeader* header, const std::string& name, const std::string& value) {
  if (!header) return;
  TCookie cookie;
  cookie.Name = name;
  cookie.Value = value;
  cookie.Path = "/";
  header->AddCookie(cookie);
}

// ------------------------------------------------------------- Accept-Language

std::string GetPreferredLanguage(const std::string& acceptLanguage,
                                 const std::function<bool(const std::string&)>& isKnown) {
  if (acceptLanguage.empty()) return "en";
  std::vector<std::string> entries;
  size_t start = 0;
  // The bound includes size() so that the text after a trailing comma is still read, as an empty
  // entry; substr accepts a start equal to the size.
  while (start <= acceptLanguage.size()) {
    size_t comma = acceptLanguage.find(',', start);
    std::string part = acceptLanguage.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t semi = part.find(';');
    std::string lang = part.substr(0, semi);
    // An entry without parameters counts with full quality. One with a ';' takes the text behind
    // the first '=', or an empty quality, which ends up last, if there is no '='.
    std::string q = "1.0";
    if (semi != std::string::npos) {
      std::string rest = part.substr(semi + 1);
      if (!rest.empty()) {
        size_t eq = rest.find('=');
        q = eq == std::string::npos ? "" : rest.substr(eq + 1);
      }
    }
    // Quality goes in front so that one text sort orders the entries. "de-DE,de;q=0.9,en;q=0.8"
    // gives "1.0=de-DE", "0.9=de" and "0.8=en", which is also their order after sorting and
    // reversing.
    entries.push_back(q + "=" + lang);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::string& a, const std::string& b) { return LowerCase(a) < LowerCase(b); });
  std::reverse(entries.begin(), entries.end());
  std::vector<std::string> langs;
  // Cuts the quality off again at the first '=', leaving the bare language names in order of
  // preference.
  for (const auto& e : entries) langs.push_back(e.substr(e.find('=') + 1));
  // Bare languages go to the end, behind the entries the browser listed: "de-AT,en;q=0.8" becomes
  // de-AT, en, de. The list grows during the loop, hence the index instead of iterators; the
  // appended two-letter names are skipped by the length test.
  for (size_t i = 0; i < langs.size(); ++i) {
    if (langs[i].size() <= 2) continue;
    std::string base = langs[i].substr(0, 2);
    bool have = std::any_of(langs.begin(), langs.end(), [&](const std::string& l) { return SameText(l, base); });
    if (!have) langs.push_back(base);
  }
  for (const auto& l : langs) {
    bool known = isKnown ? isKnown(l) : Translator().FindLanguage(l) != nullptr;
    if (known) return l;
  }
  return "en";
}

// ----------------------------------------------------------------- registry

void TPageFamilyRegistry::Register(const std::string& segment, TPageFamilyFactory factory) {
  std::lock_guard<std::mutex> g(lock_);
  // Replacing a family keeps its place in the list, so registering a segment again doesn't change
  // the order among families without a fixed rank.
  for (auto& f : families_)
    if (f.first == segment) {
      f.second = std::move(factory);
      return;
    }
  families_.emplace_back(segment, std::move(factory));
}

void TPageFamilyRegistry::Unregister(const std::string& segment) {
  std::lock_guard<std::mutex> g(lock_);
  // A segment that isn't registered leaves the list as it is.
  families_.erase(std::remove_if(families_.begin(), families_.end(), [&](auto& f) { return f.first == segment; }),
                  families_.end());
}

std::vector<std::pair<std::string, TPageFamilyFactory>> TPageFamilyRegistry::Families() const {
  // The list is copied under the lock and sorted outside it. Callers run the factories on their
  // own copy, so a factory may use the registry without deadlock, and a later change doesn't
  // disturb a mount in progress.
  std::vector<std::pair<std::string, TPageFamilyFactory>> out;
  {
    std::lock_guard<std::mutex> g(lock_);
    out = families_;
  }
  // The sort has to be stable: unlisted families all have the same rank and keep their order of
  // registration only that way.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return FamilyRank(a.first) < FamilyRank(b.first); });
  return out;
}

TPageFamilyRegistry& WebPageFamilies() {
  // Created on first use, which C++ makes thread-safe, so registrations may also run during static
  // initialization.
  static TPageFamilyRegistry registry;
  return registry;
}

void MountRegisteredPages(TDynamicHtmlObject& parent, const TPageFamilyRegistry& registry,
                          const std::vector<std::string>& order) {
  // A segment missing from order gets order.size() as its rank, behind the named ones. With order
  // {"b", "a"} and pages a, c, b the result is b, a, c.
  auto rank = [&](const std::string& segment) {
    return static_cast<size_t>(std::find(order.begin(), order.end(), segment) - order.begin());
  };
  auto pages = registry.Families();
  // The input already has the order of Families(), and this stable sort keeps it among pages that
  // order doesn't name.
  std::stable_sort(pages.begin(), pages.end(), [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  for (auto& [segment, factory] : pages) {
    if (!factory) continue;
    auto child = factory(&parent);
    if (!child) continue;
    // Set after the factory has run, so the registered segment replaces a name the page gave
    // itself.
    child->Name = segment;
    parent.AddChild(std::move(child));
  }
}

// ------------------------------------------------------------- static files

std::string StaticFileContentType(const std::string& name) {
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension and gives "".
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = LowerCase(name.substr(dot));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".html") return "text/html";
  if (ext == ".css") return "text/css";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".stache") return "text/stache";
  if (ext == ".json") return "text/json";
  // What the hosted viewer's build loads besides scripts and images.
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".map") return "application/json";
  return "";
}

std::string ResolveStaticFile(const std::string& dataDir, const std::string& name) {
  // Refused before the file system is touched. Any ".." counts, even inside a name such as "a..b".
  // An embedded NUL would end the C string early, so the path opened would differ from the one
  // tested.
  if (name.empty() || name.find("..") != std::string::npos || name[0] == '/' ||
      name.find('\0') != std::string::npos)
    return "";
  std::string base = Canonical(dataDir);
  if (base.empty()) return "";
  std::string file = Canonical(base + "/" + name);
  if (file.empty()) return "";
  struct stat st {};
  // Follows on the canonical path and lets only regular files through; folders, devices and pipes
  // give "".
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // The web folder is made canonical as well, so it may itself be a symbolic link. A link inside
  // it that leads elsewhere resolves to its target first and fails this test unless the target is
  // in a served folder.
  if (IsBelow(file, Canonical(base + "/web"))) return file;
  // The help pages: languages/<language>/help/...
  std::string languages = Canonical(base + "/languages");
  if (IsBelow(file, languages)) {
    // For "de/help/index.html" the slash is at 2 and "help/" is compared from 3, so the file is
    // served. "de/texts.txt" lies below languages too but is refused.
    std::string rest = file.substr(languages.size() + 1);
    size_t slash = rest.find('/');
    if (slash != std::string::npos && rest.compare(slash + 1, 5, "help/") == 0) return file;
  }
  return "";
}

bool IsLocalRedirectTarget(const std::string& target) {
  if (target.size() < 1 || target[0] != '/') return false;
  // Browsers take "//name" as another host and read a backslash like a slash, so both forms would
  // leave this server although they start with '/'.
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  // A CR or LF would end the Location header line early. Bytes from 0x80 up pass, because the cast
  // makes them positive.
  for (char c : target)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

TStaticFilesHtmlObject::TStaticFilesHtmlObject() { Name = "file"; }

// "parse" picks the variant that rewrites content; any other function name is taken as the first
// part of the file's path. Exceptions become a result code here, with the text left in
// ErrorMessage.
THtmlObjectErrors TStaticFilesHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  try {
    if (functionName == "parse") return GetParsedFile();
    return GetFile(functionName);
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TStaticFilesHtmlObject.GetFile. Message: ") + e.what();
    return heException;
  }
}

THtmlObjectErrors TStaticFilesHtmlObject::GetFile(const std::string& functionName) {
  std::string name = Param(Params, "name");
  // Without a name parameter the file comes from the URL path: function "web" with Path
  // "css/a.css" gives "web/css/a.css".
  if (name.empty()) name = functionName + "/" + Path;
  std::string file = ResolveStaticFile(DataDir, name);
  if (file.empty()) {
    HttpStatus = htNotFound;
    return heNotFound;
  }
  // The file may vanish or be unreadable after the checks, which is answered like a missing one.
  // O_CLOEXEC keeps the descriptor out of programs the process starts.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    HttpStatus = htNotFound;
    return heNotFound;
  }
  ResultType = hrBinary;
  ResultStream = std::make_shared<TFileStream>(fd);
  OwnsResultStream = true;
  // Caches may keep the file for five minutes; GetParsedFile overrides this for an answer it
  // rewrites.
  if (ResponseHeader) ResponseHeader->SetCacheControl("public, max-age=300");
  ContentType = StaticFileContentType(name);
  return heNone;
}

// The next path segment stands in for the function name, since "parse" itself took that place.
// GetFile then does all the path checks and opens the file, and only app-config.js is rewritten
// afterwards.
THtmlObjectErrors TStaticFilesHtmlObject::GetParsedFile() {
  std::string function = CutSegment();
  THtmlObjectErrors result = GetFile(function);
  if (result != heNone) return result;
  if (Path.find("app-config.js") == std::string::npos) return result;
  std::string host = RequestHeader ? RequestHeader->Host : "";
  // A missing Host header gives "" and fails here as well. GetFile has already set a stream and a
  // binary result, so both are taken back. The status set here survives heNotFound, because
  // ProcessResquest puts 404 only in place of htOK.
  if (!IsPlainHost(host)) {
    ResultType = hrString;
    ResultStream.reset();
    HttpStatus = htBadRequest;
    ErrorMessage = "Invalid host";
    return heNotFound;
  }
  // The whole file is collected before the search, since a marker could lie across the border of
  // two reads.
  std::string text;
  char buf[65536];
  int64_t n;
  ResultStream->SetPosition(0);
  while ((n = ResultStream->Read(buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  std::string marker = "/*ServerAddress*/";
  std::string address = Protocol + "://" + host;
  for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + address.size()))
    text.replace(pos, marker.size(), address);
  auto memory = std::make_shared<TMemoryStream>();
  if (!text.empty()) memory->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  // Writing left the position at the end; whoever reads the stream next has to start at the first
  // byte.
  memory->SetPosition(0);
  ResultStream = memory;
  // The answer carries the request's Host: no shared cache may keep it for others.
  if (ResponseHeader) ResponseHeader->SetCacheControl("no-store");
  return heNone;
}

// --------------------------------------------------------------------- login

TLoginHtmlObject::TLoginHtmlObject(TDynamicHtmlObject* parent, TNewSessionCache& sessions)
    : TDualMenuHtmlObject(parent), sessions_(sessions) {
  Name = "login";
  SetFocusFirstField(true);
  // Left empty on purpose: Dispatch fills in the request's language when there is a session, and
  // GetLoginPage chooses one from the browser's header.
  Language.clear();
}

THtmlObjectErrors TLoginHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  const char* where = nullptr;
  try {
    if (functionName == "login" || functionName.empty()) {
      where = "GetLoginPage";
      GetLoginPage();
    } else if (functionName == "verify") {
      where = "Verify";
      if (Method != "POST") {
        // Credentials travel only in a form body, never in a URL that logs keep.
        HttpStatus = htMethodNotAllowed;
        // The result is heNotFound, but the status set above is kept by ProcessResquest, so the
        // client sees 405 and not 404.
        ErrorMessage = "Method not allowed: " + HtmlEscape(Method);
        return heNotFound;
      }
      Verify();
    } else if (functionName == "logout") {
      where = "Logout";
      Logout();
    } else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TLoginHtmlObject.") + where + ". Message: " + e.what();
    return heException;
  }
}

void TLoginHtmlObject::GetLoginPage() {
  Language = GetPreferredLanguage(RequestHeader ? RequestHeader->AcceptLanguage : "");
  std::string cookieLayout = RequestHeader ? RequestHeader->GetCookie("layout") : "";
  // The layout is the text behind an entry's first '='. An entry without one is compared whole,
  // because npos + 1 wraps to 0. If nothing matches, Layout stays as ProcessResquest set it.
  if (!cookieLayout.empty()) {
    // Only an installed layout: the cookie is the client's to write.
    for (const std::string& entry : GetLayoutList(DataDir))
      if (entry.substr(entry.find('=') + 1) == cookieLayout) Layout = cookieLayout;
  }
  ResultType = hrString;
  ContentType = "text/html";
  // Escapes after translating, so characters such as '&' or '<' in a catalogue text are shown and
  // not read as markup.
  auto t = [&](const char* text) { return HtmlEscape(PageText(text, Language)); };
  std::string alerts;
  auto alert = [&](const char* text) {
    alerts += "      <div class=\"alert alert-danger\">\n" + t(text) + "\n      </div>\n";
  };
  // These flags come back through redirects: Verify sends l=f after a failed login, and Dispatch
  // sends noweb=t when the session lacks the web_access right.
  if (Param(Params, "l") == "f") alert("Login failed.");
  if (Param(Params, "timeout") == "t") alert("Session expired.");
  if (Param(Params, "noweb") == "t") alert("User has no access to the web interface.");
  std::string empty = HtmlEscape("");
  std::string form;
  // The form must post, since the "verify" function refuses other methods.
  form += "<form class=\"form-floating form-signin\" action=\"login/verify\" method=\"post\">\n";
  form += "<h2 class=\"form-signin-heading\">" + t("Please sign in") + "</h2>\n";
  form += alerts;
  form += "<div class=\"form-floating mb-3\">\n";
  form += "  <input type=\"text\" id=\"loginname\" name=\"loginname\" class=\"form-control\" value=\"" + empty +
          "\" placeholder=\"" + t("User Name") + "\" required autofocus>\n";
  form += "  <label for=\"loginname\">" + t("User Name") + "</label>\n";
  form += "</div>\n";
  form += "<div class=\"form-floating mb-3\">\n";
  form += "  <input type=\"password\" id=\"passwd\" name=\"passwd\"  class=\"form-control\" value=\"" + empty +
          "\" placeholder=\"" + t("Password") + "\" required>\n";
  form += "  <label for=\"passwd\">" + t("Password") + "</label>\n";
  form += "</div>\n";
  form += "<div class=\"d-grid gap-2\">\n";
  form += "  <button class=\"btn btn-lg btn-primary\" type=\"submit\">" + t("Login") + "</button>\n";
  form += "</div>\n";
  form += "</form>\n";
  AddBodyMain(form);
  ResultString = BuildPage();
}

// Ends in a redirect either way, so reloading the next page doesn't send the password again.
// Success sets the cookies and goes to backurl or the start page; failure goes back to the login
// page.
void TLoginHtmlObject::Verify() {
  std::string loginName = Param(Params, "loginname");
  std::string password = Param(Params, "passwd");
  std::string backUrl = Param(Params, "backurl");
  // A target elsewhere is dropped: the login never sends a user off this server.
  if (!backUrl.empty() && !IsLocalRedirectTarget(backUrl)) backUrl.clear();
  std::string userID;
  // Without a database the login counts as failed.
  if (DB && DB->CheckUserLogin(loginName, password, userID, datNone)) {
    std::string id, layout;
    TSessionInfo* session = sessions_.GetUserSession(userID, RemoteIP, *DB);
    if (session) {
      // The record is only read here; the language of a session without one is
      // chosen per request by the dispatch.
      id = session->ID;
      layout = session->Layout;
      // ID and layout have been copied by now; the pointer must not be used after the release.
      sessions_.ReleaseSession(session, *DB);
    }
    ResultType = hrRedirect;
    AddSessionCookie(ResponseHeader, kSessionCookie, id);
    AddSessionCookie(ResponseHeader, "layout", layout);
    // BasePath ends with a slash, so the target's own leading one is dropped: "/" and "/pacs/list"
    // give "/pacs/list", not "//pacs/list", which would name another host.
    RedirectUrl = BasePath + (backUrl.empty() ? "" : backUrl.substr(1));
    return;
  }
  // An unknown name and a wrong password are answered alike; the user name and address go to the
  // log, the password doesn't.
  ServerLog().InfoFmt("[Web] Connect: No vaild account found for user: \"%s\"; ip address: \"%s\".",
                      loginName.c_str(), RemoteIP.c_str());
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "login?l=f";
  // Encoded because a '?' or '&' inside backurl would otherwise be read as part of the login
  // page's own query.
  if (!backUrl.empty()) RedirectUrl += "&backurl=" + UrlEncode(backUrl);
}

void TLoginHtmlObject::Logout() {
  // Only ends the session; releasing it stays with HandleRequest. Without a session the cookie is
  // still emptied and the login page shown.
  if (Session) Session->Invalidate();
  ResultType = hrRedirect;
  AddSessionCookie(ResponseHeader, kSessionCookie, "");
  RedirectUrl = BasePath + "login";
}

TLogoutMenuHtmlObject::TLogoutMenuHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "logout";
}

void TLogoutMenuHtmlObject::RenderBeforeChildren() {
  // This object only draws the entry. The link leads to the login page object, whose "logout"
  // function does the work.
  AddMenuEntry("", HtmlEscape(PageText("Logout", Language)), BasePath + "login/logout", "", false);
}

// ---------------------------------------------------------------- the root

TMainHtmlObject::TMainHtmlObject(TNewSessionCache& sessions) : TDualMenuHtmlObject(nullptr), sessions_(sessions) {}
TMainHtmlObject::~TMainHtmlObject() = default;

void TMainHtmlObject::MountFamilies() {
  // Works on a copy of the registry. The "logout" segment gets this library's own object even if a
  // factory was registered under that name.
  for (auto& [segment, factory] : WebPageFamilies().Families()) {
    std::unique_ptr<THtmlObject> child;
    if (segment == "logout")
      child = std::make_unique<TLogoutMenuHtmlObject>(this);
    else if (factory)
      child = factory(this);
    if (child) {
      child->Name = segment;
      AddChild(std::move(child));
    }
  }
  // The logout entry is this library's own, always present for a logged-in user.
  if (!FindChild("logout")) {
    // Before "rest" when REST is mounted, so the menu keeps its order.
    auto it = std::find_if(Children.begin(), Children.end(), [](auto& c) { return c->Name == "rest"; });
    // Without a "rest" child the iterator is end(), and the entry becomes the last one.
    Children.insert(it, std::make_unique<TLogoutMenuHtmlObject>(this));
  }
}

// For requests that have no session with web access: only the REST family is mounted, without a
// parent link, so no other family's pages can be reached through this tree.
void TMainHtmlObject::MountRest() {
  for (auto& [segment, factory] : WebPageFamilies().Families())
    if (segment == "rest" && factory) {
      auto child = factory(nullptr);
      if (child) {
        child->Name = "rest";
        AddChild(std::move(child));
      }
    }
}

THtmlObjectErrors TMainHtmlObject::HandleRequest(THttpThrd* thrd) {
  // Has to come before the session lookup, which dereferences DB. The page is plain text in HTML
  // and uses neither layout nor session.
  if (!DB || !DB->Active()) {
    ResultType = hrString;
    ResultString =
        "<html><body><h2>Database Error</h2>Unable to handle request. Database connection is not active.</body></html>";
    ContentType = "text/html";
    HttpStatus = htServiceUnavailable;
    return heNone;
  }
  // A session named in the request (the link a patient's invitation mails) is the
  // one the request asks for: it wins over the cookie of whoever used this browser
  // before, also when it no longer lives (the request then has no session).
  std::string id = Param(Params, kSessionCookie);
  if (id.empty() && RequestHeader) id = RequestHeader->GetCookie(kSessionCookie);
  // From here on the session is held, and both the normal path and the catch block below must
  // release it exactly once.
  TSessionInfo* session = id.empty() ? nullptr : sessions_.GetSession(id, *DB);
  // A stop that waits for this request names its user.
  if (session && CurrentRequest()) CurrentRequest()->SetUser(session->LoginName);
  THtmlObjectErrors result = heUnknown;
  try {
    // Writes kept here while a replication peer is away are answered as saved, with a note.
    const std::string path = Path;
    // Opened before Dispatch and read after it, so that its count covers the writes of this
    // request. The answer is adjusted while the session is still held, because its login name is
    // needed.
    TKeptWritesScope keptWrites;
    result = Dispatch(thrd, id, session);
    AnswerKeptWrites(*this, keptWrites.Count(), Method, path, session ? session->LoginName : "",
                     path == "/rest" || At(path, 0, "/rest/"));
  } catch (...) {
    if (session) {
      // A failing release is only logged here, so that the page's original exception is the one
      // passed on.
      try {
        sessions_.ReleaseSession(session, *DB);
      } catch (const std::exception& e) {
        ServerLog().Error(std::string("[Web] Error while releasing session. Message: ") + e.what());
      }
    }
    throw;
  }
  if (session) {
    // The answer is complete at this point, so an error in the release is logged and doesn't spoil
    // it.
    try {
      sessions_.ReleaseSession(session, *DB);
    } catch (const std::exception& e) {
      ServerLog().Error(std::string("[Web] Error while releasing session. Message: ") + e.what());
    }
  }
  // The tree must not point at a session this request no longer holds.
  Session = nullptr;
  return result;
}

THtmlObjectErrors TMainHtmlObject::Dispatch(THttpThrd* thrd, const std::string& id, TSessionInfo* session) {
  // REST clients may send the session as a parameter; it is never turned into a
  // cookie for them, so that an identifier in a link cannot plant a session.
  bool restRequest = Path == "/rest" || At(Path, 0, "/rest/");
  // Login and files are mounted before a branch is chosen, because both must work without a
  // session.
  AddChild(std::make_unique<TLoginHtmlObject>(this, sessions_));
  AddChild(std::make_unique<TStaticFilesHtmlObject>());
  THtmlObjectErrors result;
  // Files come first: they need no session, and the menu families are not built for them.
  if (At(Path, 0, FilePrefix)) {
    result = TDynamicHtmlObject::HandleRequest(thrd);
  } else if (session && session->HasRight("web_access")) {
    // The only branch that gives the tree a session. The cookie step at the end relies on this:
    // elsewhere Session stays null and no cookie is set there.
    SetSession(session);
    // A session without a language gets the browser's for this request only: the
    // record is shared with the user's other requests, which read it unlocked, so
    // it is never written here.
    if (Language.empty()) Language = GetPreferredLanguage(RequestHeader ? RequestHeader->AcceptLanguage : "");
    // Children made before the session was set take it now.
    for (auto& c : Children) {
      // SetSession runs before the language test, so a language it brings along wins over the
      // browser's.
      c->SetSession(session);
      if (c->Language.empty()) c->Language = Language;
    }
    // Comes after session and language are set, so a factory that reads them from its parent finds
    // them.
    MountFamilies();
    result = TDynamicHtmlObject::HandleRequest(thrd);
  } else if (At(Path, 1, "rest")) {
    // Also reached with a session that lacks web_access; that session isn't passed to the tree.
    MountRest();
    result = TDynamicHtmlObject::HandleRequest(thrd);
  } else if (At(Path, 0, "login") || At(Path, 1, "login")) {
    result = TDynamicHtmlObject::HandleRequest(thrd);
  } else {
    // Everything else leads to the login page. A session without web_access is ended as well, and
    // noweb=t makes the login page say why.
    ResultType = hrRedirect;
    RedirectUrl = BasePath + "login";
    if (session) {
      session->Invalidate();
      RedirectUrl += "?noweb=t";
    }
    result = heNone;
  }
  // A browser that came with the session as a parameter keeps it as its cookie, in
  // place of another session's cookie it carried, so that its next page is the same
  // user's.
  const std::string cookie = RequestHeader ? RequestHeader->GetCookie(kSessionCookie) : "";
  // With session A as parameter and B as cookie, the cookie becomes A; equal values need no new
  // cookie. SessionValid is tested after the page has run, because the page may have ended the
  // session, as Logout does.
  if (Session && Session->SessionValid && cookie != id && !restRequest)
    AddSessionCookie(ResponseHeader, kSessionCookie, id);
  return result;
}

THtmlObjectErrors TMainHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  if (!DB || !DB->Active()) {
    BuildDatabaseErrorPage();
    return heNone;
  }
  if (functionName.empty()) {
    try {
      // The values index targets below, so both lists must keep the same order; none is 0 and
      // leads to "login".
      enum { none, admin, pacs, ris, patientaccess } state = none;
      bool isAdmin = Session && Session->HasRight("admin_isadmin");
      // Full read access or at least one access rule is enough to make PACS a possible start page.
      bool isPacs = Session && (Session->HasRight("pacs_fullread") || !Session->AccessRules.empty());
      bool isRis = Session && Session->HasRight("ris_readfrom");
      // The user's chosen page counts only with the right for it. Someone who chose "ris" without
      // that right but may use PACS falls through to the next step and gets "pacs".
      std::string page = Session ? Session->Settings.GetValue("global.defaultpage") : "";
      if (page == "admin" && isAdmin) state = admin;
      else if (page == "pacs" && isPacs) state = pacs;
      else if (page == "ris" && isRis) state = ris;
      // The fallback takes the first that applies: admin, pacs, ris, then the portal for a
      // patient. A user with none of these is sent to "login".
      if (state == none) {
        if (isAdmin) state = admin;
        else if (isPacs) state = pacs;
        else if (isRis) state = ris;
        else if (Session && Session->UserType == utPatient) state = patientaccess;
      }
      static const char* const targets[] = {"login", "admin", "pacs", "ris", "patientaccess"};
      ResultType = hrRedirect;
      RedirectUrl = BasePath + targets[state];
      return heNone;
    } catch (const std::exception& e) {
      ErrorMessage = std::string("Exception in TMainHtmlObject.CallFunctionAndSetResultType. Message: ") + e.what();
      return heException;
    }
  }
  if (functionName == "favicon.ico") {
    ResultType = hrRedirect;
    // Leads to the static file object, so the icon follows the layout in use: "layouts/default/"
    // gives "file?name=web/layouts/default/favicon.ico".
    RedirectUrl = BasePath + "file?name=web/" + PageLayout() + "favicon.ico";
    return heNone;
  }
  ErrorMessage = "Function not found: " + functionName;
  return heNotFound;
}

// HandleRequest has tested the connection already, so CallFunctionAndSetResultType gets here when
// it was lost in between. The caller returns heNone, which makes ProcessResquest send this page
// together with the 503.
void TMainHtmlObject::BuildDatabaseErrorPage() {
  ResultType = hrString;
  ContentType = "text/html";
  HttpStatus = htServiceUnavailable;
  ResultString = GetPageHead("Error") + GetTextByName("") +
                 " <div class=\"content\">\n"
                 "   <div class=\"main\">\n"
                 "    <div class=\"alert alert-danger\">\n"
                 "Unable to connect to database. The server cannot process the request. Please call the "
                 "administrator.\n"
                 "    </div>\n"
                 "   </div>\n"
                 "  </div>\n" +
                 GetPageFooter();
}

// --------------------------------------------------------------- TWebServer

const std::vector<TBrandProfile>& BrandProfiles() {
  // Must hold at least one profile, since SetBrandIndex falls back to the first.
  static const std::vector<TBrandProfile> profiles = {{"vexoserver", "vexoserver"}};
  return profiles;
}

TWebServer::TWebServer() { SetBrandIndex(0); }

TWebServer::~TWebServer() {
  // Workers call back into this object: stop them while it is still whole.
  if (Active()) StopServer();
}

void TWebServer::SetBrandIndex(int index) {
  brandIndex_ = index;
  const auto& profiles = BrandProfiles();
  // The sign is tested before the cast, as a negative index would turn into a huge unsigned one.
  // brandIndex_ keeps the value as given, even when the first profile is used.
  const TBrandProfile& p = index >= 0 && static_cast<size_t>(index) < profiles.size() ? profiles[index] : profiles[0];
  productTitle_ = p.ProductTitle;
  company_ = p.Company;
}

void TWebServer::SetDataDir(const std::string& v) {
  dataDir_ = v;
  while (!dataDir_.empty() && dataDir_.back() == '/') dataDir_.pop_back();
  // "/srv/data//" and "/srv/data" both end up as "/srv/data/", so names can be appended directly.
  dataDir_ += "/";
}

THttpStatus TWebServer::ProcessResquest(THttpThrd& thrd, const std::string& method, const std::string&) {
  // Stands until a result sets another status; an exception caught below leaves it in place.
  THttpStatus status = htNotImplemented;
  try {
    // A fresh root for each request, so pages share no result fields between threads. It borrows
    // pointers into thrd and is destroyed before this method returns.
    TMainHtmlObject root(sessions_ ? *sessions_ : SessionCache());
    root.DB = db_;
    root.StorageControler = storage_;
    root.DataDir = dataDir_;
    // A configured layout that fails the check is replaced by the default.
    root.Layout = IsSafeLayout(loginLayout_) ? loginLayout_ : kDefaultLayout;
    root.ProductTitle = productTitle_;
    root.Company = HtmlEscape(company_);
    root.BasePath = basePath_;
    root.Protocol = protocol_;
    root.RemoteIP = thrd.GetRemoteIP();
    root.Method = method;
    root.Path = thrd.Path;
    root.Params = &thrd.Params;
    root.AcceptLanguage = thrd.RequestHeader.AcceptLanguage;
    root.RequestHeader = &thrd.RequestHeader;
    root.ResponseHeader = &thrd.ResponseHeader;
    root.RequestBody = thrd.RequestBody.get();
    root.OnRestartRequest = onRestart_;
    try {
      THtmlObjectErrors result = root.HandleRequest(&thrd);
      if (result == heNone) {
        // Taken from the root after the page has run, since the page chooses the type.
        thrd.ResponseHeader.SetContentType(root.ContentType);
        switch (root.ResultType) {
          case hrString:
            if (!root.ResultString.empty())
              thrd.ResponseBody->WriteBuffer(root.ResultString.data(), static_cast<int64_t>(root.ResultString.size()));
            status = root.HttpStatus;
            break;
          case hrBinary:
            if (root.ResultStream) thrd.ResponseBody->CopyFrom(*root.ResultStream, 0);
            status = root.HttpStatus;
            break;
          case hrRedirect:
            thrd.Redirect(root.RedirectUrl);
            // The target depends on session and rights, so a stored redirect could send the next
            // request to the wrong page.
            thrd.ResponseHeader.SetCacheControl("no-cache");
            // 303 makes the browser fetch the target with GET, also after the login form's POST.
            // The root's HttpStatus isn't used for redirects.
            status = htSeeOther;
            break;
        }
      } else {
        if (result == heUnknown || result == heNotFound)
          status = root.HttpStatus == htOK ? htNotFound : root.HttpStatus;
        else if (result == heException)
          status = htInternalServerError;
        // Escaped because the message can repeat parts of the URL, such as the name of an unknown
        // function.
        thrd.SetErrorMessage(HtmlEscape(root.ErrorMessage));
      }
      // Also logs a message that a page left behind while returning heNone.
      if (!root.ErrorMessage.empty())
        ServerLog().Warning("An error occurred while processing html request. Requested URL: " + thrd.Path +
                            ". Message: " + root.ErrorMessage);
    } catch (const std::exception& e) {
      ServerLog().Warning("An exception occurred while processing html request. Requested URL: " + thrd.Path +
                          ". Message: " + e.what());
    }
  } catch (const std::exception& e) {
    ServerLog().Warning("An exception occurred while processing html request. Requested URL: " + thrd.Path +
                        ". Message: " + e.what());
  }
  return status;
}

}  // namespace vexo
