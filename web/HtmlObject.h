#pragma once
// The page-object tree: every web page and service is a THtmlObject. For each
// request the web server builds a fresh tree, fills the root with the request
// context and asks it to handle the request; each object routes by the first
// segment of the remaining path to the child of that name, and the object where no
// child matches handles the rest as its function. The result (text, stream or
// redirect, with status, content type and error text) travels back up to the root.
//
// Ownership: an object owns its children and the result stream it made itself;
// everything in the request context (headers, body, parameters, session,
// database, storage) is borrowed for one request and never freed here. A tree
// belongs to the worker thread that serves the request.
//
// TDualMenuHtmlObject adds the page frame: content added anywhere in the tree lands
// in the parts of the object that handles the request, and BuildPage lays the parts
// into the fixed Bootstrap frame with the main menu and the drop-down menu.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dicom/Stream.h"
#include "base/FormatSettings.h"
#include "web/HttpHeaders.h"

namespace vexo {

class TDBInterface;
class TSessionInfo;
class TStorageControler;
class THttpParams;
class THugeStream;
class THttpThrd;

enum THtmlObjectResult { hrString, hrBinary, hrRedirect };
// The result of every page function. heUnknown: nothing handled it; heNotFound: the
// object does not know the function; heException: the handler failed (ErrorMessage).
enum THtmlObjectErrors { heUnknown = 0, heNone = 1, heNotFound = 2, heException = 3 };

// Asks the server to restart: mode 0 a plain restart, other values a pending reset.
using THtmlRestartEvent = std::function<void(void* sender, int mode)>;

class THtmlObject {
 public:
  THtmlObject();
  virtual ~THtmlObject();
  THtmlObject(const THtmlObject&) = delete;
  THtmlObject& operator=(const THtmlObject&) = delete;

  // ---- request context (travels down) ----
  bool Focus = false;
  std::string Layout;  // e.g. "layouts/default/"; a session's own layout wins in page heads
  TSessionInfo* Session = nullptr;
  std::string Language;
  TFormatSettings FormatSettings;
  std::string AcceptLanguage;
  TRequestHeader* RequestHeader = nullptr;
  TResponseHeader* ResponseHeader = nullptr;
  THugeStream* RequestBody = nullptr;
  TDBInterface* DB = nullptr;
  TStorageControler* StorageControler = nullptr;
  std::string RemoteIP;
  std::string Method;  // upper case
  const THttpParams* Params = nullptr;
  std::string Path;  // the part of the URL path still to be routed
  std::string ProductTitle;
  std::string Company;  // already HTML-escaped
  std::string BasePath = "/";
  std::string DataDir;  // ends with "/"
  std::string Protocol;
  THtmlRestartEvent OnRestartRequest;

  // ---- result (travels up) ----
  THtmlObjectResult ResultType = hrString;
  std::string ResultString;
  // Shared, so that a stream made deep in the tree stays valid until the web server
  // has copied it into the response; OwnsResultStream tells whether this object made it.
  std::shared_ptr<TStream> ResultStream;
  bool OwnsResultStream = false;
  std::string RedirectUrl;
  std::string ContentType;
  THttpStatus HttpStatus = htOK;
  std::string ErrorMessage;

  std::string Name = "NoName";
  std::string FunctionName;
  std::vector<std::unique_ptr<THtmlObject>> Children;

  // Takes ownership; returns the child.
  THtmlObject* AddChild(std::unique_ptr<THtmlObject> child);

  // Stores the session when it differs; Language and FormatSettings follow it.
  virtual void SetSession(TSessionInfo* session);
  virtual void SetFocusFirstField(bool value) { Focus = value; }
  // The simple page frame (used by pages without the full frame, e.g. the
  // database-error page).
  std::string GetPageHead(const std::string& title) const;
  std::string GetPageFooter() const;
  virtual THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName);
  virtual std::string GetTextByName(const std::string& name);
  virtual THtmlObjectErrors HandleRequest(THttpThrd* thrd);

  // The layout of page heads: the session's when a session is set, else Layout;
  // "layouts/default/" when that is not a safe layout text.
  std::string PageLayout() const;

 protected:
  // Copies the request context into child (the parts that travel with routing).
  void PassContextTo(THtmlObject& child) const;
  // Copies child's result group into this object.
  void TakeResultFrom(const THtmlObject& child);
  // Splits one leading "/" and the first segment off Path; returns the segment.
  std::string CutSegment();
  THtmlObject* FindChild(const std::string& segment) const;
  // Hands the request to the child named segment, when there is one, and takes its result.
  bool RouteToChild(THttpThrd* thrd, const std::string& segment, THtmlObjectErrors& result);
};

class TDynamicHtmlObject : public THtmlObject {
 public:
  // Takes from parent the context that does not depend on routing.
  explicit TDynamicHtmlObject(TDynamicHtmlObject* parent);

  TDynamicHtmlObject* Parent = nullptr;
  TDynamicHtmlObject* HandlerObject = nullptr;
  bool OnRequestPath = false;

  void SetFocusFirstField(bool value) override;
  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;

  virtual void RenderBeforeChildren() {}
  virtual void RenderAfterChildren() {}
  virtual void PrepareFocus() {}
  virtual std::string BuildPage() { return ""; }

  void SetHandlerObject(TDynamicHtmlObject* obj);
  void EmptyHook() {}
  TDynamicHtmlObject* Root();
};

// The render pass from obj down, depth first; exceptions are annotated with the
// object's name or the child's index.
void CallChildrenToRender(TDynamicHtmlObject& obj);

// The script that focuses the first visible field of each form (the body calls sf()).
extern const char* const FocusScript;

enum TContentType { ctHead, ctPageHeader, ctBodyMenu, ctBodyModelMenu, ctBodyMain, ctBodyFooter, ctHelp };

class TMenuItem {
 public:
  TMenuItem(std::string caption, std::string title, std::string url, bool active)
      : Active(active), Caption(std::move(caption)), Title(std::move(title)), Url(std::move(url)) {}
  bool Active = false;
  std::vector<std::unique_ptr<TMenuItem>> Children;
  std::string Caption, Title, Url;
  // Active itself or through any descendant.
  bool IsActive() const;
};

class TMenuList {
 public:
  virtual ~TMenuList() = default;
  std::vector<std::unique_ptr<TMenuItem>> Items;
  // Appends below the item reached by the captions of parentPath; at the top level
  // when the path is empty or any caption is missing.
  void AddItem(const std::string& caption, const std::string& title, const std::string& url, bool active,
               const std::vector<std::string>& parentPath = {});
  virtual std::string GetHtml() const { return ""; }
};

// The drop-down rendering of the second menu row. Raises for a drop-down with a URL.
class TDualMenuMenuList : public TMenuList {
 public:
  std::string GetHtml() const override;
};

class TDualMenuHtmlObject : public TDynamicHtmlObject {
 public:
  explicit TDualMenuHtmlObject(TDynamicHtmlObject* parent);

  bool HasContent = false;
  std::string Head, PageHeader, BodyMenu, BodyModelMenu, BodyMain, BodyFooter, Help;
  std::unique_ptr<TDualMenuMenuList> ModelMenu;

  // Appends to the part of the object that handles the request.
  void AddContent(TContentType type, const std::string& html);
  void AddHead(const std::string& html) { AddContent(ctHead, html); }
  // Loads jQuery in the head: a page whose scripts use "$" adds it before them.
  void AddJQuery();
  void AddPageHeader(const std::string& html) { AddContent(ctPageHeader, html); }
  void AddBodyMain(const std::string& html) { AddContent(ctBodyMain, html); }
  void AddHelp(const std::string& html) { AddContent(ctHelp, html); }
  // Texts are inserted as given: callers pass translated, ready HTML.
  void AddMenuEntry(const std::string& id, const std::string& caption, const std::string& url,
                    const std::string& title, bool active);
  void AddModelMenuItem(const std::string& caption, const std::string& title, const std::string& url, bool active,
                        const std::vector<std::string>& parentPath = {});
  // The handler's drop-down menu, made on first use.
  TDualMenuMenuList& GetModelMenu();

  std::string BuildPage() override;
  virtual std::string GetPageHeadContent() const;

 private:
  // The object whose parts receive content added on this one.
  TDualMenuHtmlObject* ContentTarget();
};

// A layout folder as pages write it into links: letters, digits and / _ - . only,
// no "..". The session's layout comes from a user setting, so it is checked.
bool IsSafeLayout(const std::string& layout);

// "name=layouts/name/" for every folder below dataDir + "web/layouts/" not
// starting with ".", in the order of the listing.
std::vector<std::string> GetLayoutList(const std::string& dataDir);

}  // namespace vexo
