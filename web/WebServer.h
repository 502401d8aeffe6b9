#pragma once
// One web instance: the HTTP listener whose request callback builds a fresh page
// tree per request, rooted in TMainHtmlObject, and turns the root's result into
// the response. The root is the only place where a request meets its session: it
// finds the session by the parameter "vexoserverid" (a mailed link), else by the
// cookie of that name, mounts the page families when the session may use the web interface, answers
// the start page, the favicon and the database-down page itself, and releases the
// session exactly once at the end of the request.
//
// Page families (PACS, REST, ...) live in libraries above this one and register a
// factory in WebPageFamilies(); the server program calls each family's
// registration at start-up. A family that is not registered is simply absent.
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - static files come only from the data directory's web folder and the help
//   folders below its languages folder, after a canonical path check; anything
//   else, and a missing file, answers 404;
// - redirect targets taken from a request (the login's backurl) must be relative
//   paths of this server, and are URL-encoded where they travel as a parameter;
// - the Host header is substituted only into answers marked not to be cached;
// - a database that is down answers 503;
// - a session parameter wins over the cookie, and a page request that named another
//   session than its cookie gets that session as its cookie: a mailed link opens
//   its own patient's portal in a browser that holds someone else's cookie.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/HtmlObject.h"
#include "web/HttpServer.h"

namespace vexo {

class TNewSessionCache;

// The language for the user interface from an Accept-Language value: the first
// entry by quality (a region also offers its bare language) that isKnown accepts;
// "en" when none does. isKnown defaults to the process translator's languages.
std::string GetPreferredLanguage(const std::string& acceptLanguage,
                                 const std::function<bool(const std::string&)>& isKnown = nullptr);

// ---- page families ----

// Makes a family's top object below the root (parent is the root, or nullptr for
// the families mounted without a parent link).
using TPageFamilyFactory = std::function<std::unique_ptr<THtmlObject>(TDynamicHtmlObject* root)>;

class TPageFamilyRegistry {
 public:
  // Adds or replaces the family mounted at segment; thread-safe.
  void Register(const std::string& segment, TPageFamilyFactory factory);
  void Unregister(const std::string& segment);
  // The registered families in mount order (the order of the main menu); those
  // whose segment has no fixed place follow in the order of registration.
  std::vector<std::pair<std::string, TPageFamilyFactory>> Families() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, TPageFamilyFactory>> families_;
};

TPageFamilyRegistry& WebPageFamilies();

// Mounts the pages of registry below parent, those named in order first in that
// order, the others after them in registration order; each child is named by its
// segment. A factory that is empty or makes nothing is skipped.
void MountRegisteredPages(TDynamicHtmlObject& parent, const TPageFamilyRegistry& registry,
                          const std::vector<std::string>& order);

// ---- the page objects of this library ----

class TLoginHtmlObject : public TDualMenuHtmlObject {
 public:
  TLoginHtmlObject(TDynamicHtmlObject* parent, TNewSessionCache& sessions);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

 private:
  void GetLoginPage();
  void Verify();
  void Logout();
  TNewSessionCache& sessions_;
};

class TLogoutMenuHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TLogoutMenuHtmlObject(TDynamicHtmlObject* parent);
  void RenderBeforeChildren() override;
};

class TStaticFilesHtmlObject : public THtmlObject {
 public:
  TStaticFilesHtmlObject();
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

 private:
  THtmlObjectErrors GetFile(const std::string& functionName);
  THtmlObjectErrors GetParsedFile();
};

// The content type of a served file by its extension (lower-cased); "" for others.
std::string StaticFileContentType(const std::string& name);
// The file a static-file name refers to, canonical, when it lies in a served
// folder of dataDir (web/, or languages/<language>/help/); "" otherwise.
std::string ResolveStaticFile(const std::string& dataDir, const std::string& name);
// Whether a redirect target from a request is a relative path of this server
// ("/x..." but not "//x" or "/\x"), without control characters.
bool IsLocalRedirectTarget(const std::string& target);
// Adds the cookie name = value with path "/" to the response (the session cookie's
// attributes); nothing without a header.
void AddSessionCookie(TResponseHeader* header, const std::string& name, const std::string& value);

class TMainHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TMainHtmlObject(TNewSessionCache& sessions);
  ~TMainHtmlObject() override;

  const std::string FilePrefix = "/file";

  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void BuildDatabaseErrorPage();

 private:
  THtmlObjectErrors Dispatch(THttpThrd* thrd, const std::string& id, TSessionInfo* session);
  void MountFamilies();
  void MountRest();
  TNewSessionCache& sessions_;
};

// One branding profile: the product title and company name pages show.
struct TBrandProfile {
  std::string ProductTitle;
  std::string Company;
};
const std::vector<TBrandProfile>& BrandProfiles();

class TWebServer : public THttpServer {
 public:
  TWebServer();
  ~TWebServer() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetLoginLayout(const std::string& v) { loginLayout_ = v; }
  // Also takes the profile's product title and company (index outside the table: the first).
  void SetBrandIndex(int index);
  void SetOnRestartRequest(THtmlRestartEvent e) { onRestart_ = std::move(e); }
  void SetProtocol(const std::string& v) { protocol_ = v; }
  // Kept with one trailing "/".
  void SetDataDir(const std::string& v);
  void SetStorageControler(TStorageControler* s) { storage_ = s; }
  // The cache sessions come from; the process's SessionCache() unless set.
  void SetSessionCache(TNewSessionCache* cache) { sessions_ = cache; }

  TDBInterface* DB() const { return db_; }
  const std::string& LoginLayout() const { return loginLayout_; }
  int BrandIndex() const { return brandIndex_; }
  const std::string& Protocol() const { return protocol_; }
  const std::string& DataDir() const { return dataDir_; }
  const std::string& ProductTitle() const { return productTitle_; }
  const std::string& Company() const { return company_; }
  const std::string& BasePath() const { return basePath_; }

  THttpStatus ProcessResquest(THttpThrd& thrd, const std::string& method, const std::string& uri) override;

 private:
  TDBInterface* db_ = nullptr;
  std::string loginLayout_ = "layouts/default/";
  int brandIndex_ = 0;
  THtmlRestartEvent onRestart_;
  std::string protocol_ = "http";
  std::string dataDir_;
  TStorageControler* storage_ = nullptr;
  TNewSessionCache* sessions_ = nullptr;
  std::string productTitle_;
  std::string company_;
  std::string basePath_ = "/";
};

}  // namespace vexo
