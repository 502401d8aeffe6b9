/*
 * Routes a request down a tree of page objects by path segment, brings the result back up, and
 * assembles HTML pages. Each level cuts one segment off the path and copies the request context to
 * the child of that name; where no child matches, the object runs its own function. Dynamic
 * objects also record that handler along their ancestors, which is how content added elsewhere in
 * the tree finds the object whose page is being built. BuildPage first runs the render hooks of
 * the whole tree, since they may still add content, and then joins the collected parts into the
 * frame.
 */
#include "web/HtmlObject.h"

#include <dirent.h>
#include <sys/stat.h>

#include <stdexcept>

#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HttpUtils.h"
#include "web/KeptWritesAnswer.h"

namespace vexo {

namespace {

// The trailing slash matters, because file names are appended directly: "web/" + layout +
// "favicon.ico".
const char* const kDefaultLayout = "layouts/default/";
const char* const kAuthor = "vexoserver";
const char* const kDescriptionSuffix = " - picture archiving and radiology information server";

// Strips spaces and tabs, not line breaks. Text made of blanks alone returns early, since substr
// would throw for a start of npos.
std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// The break leaves only the inner loop, so with two forms both are focused in turn and the cursor
// ends up in the second. If focus() throws, the search goes on with the next element of the same
// form.
const char* const FocusScript =
    "<script type=\"text/javascript\">\n"
    "function sf() {\n"
    "  for (var f = 0; f < document.forms.length; f++) {\n"
    "    var els = document.forms[f].elements;\n"
    "    for (var i = 0; i < els.length; i++) {\n"
    "      if (els[i].type != \"hidden\" && els[i].nodeName != \"FIELDSET\") {\n"
    "        try { els[i].focus(); break; } catch (e) {}\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "}\n"
    "</script>\n";

// ---------------------------------------------------------------- THtmlObject

THtmlObject::THtmlObject() : FormatSettings(DefaultFormatSettings) {}
THtmlObject::~THtmlObject() = default;

// The returned pointer does not own the child. It stays valid when Children grows, because the
// vector moves the unique_ptrs and not the objects.
THtmlObject* THtmlObject::AddChild(std::unique_ptr<THtmlObject> child) {
  Children.push_back(std::move(child));
  return Children.back().get();
}

// Compares pointers, so setting the same session again keeps a Language changed in the meantime.
// Setting null drops the session but leaves Language and FormatSettings as they were.
void THtmlObject::SetSession(TSessionInfo* session) {
  if (session == Session) return;
  Session = session;
  if (session) {
    Language = session->Language;
    FormatSettings = session->FormatSettings;
  }
}

// The layout is written unescaped into href attributes and file names, hence the narrow character
// set. "layouts/blue/" passes, "layouts/../x" fails on the dots, and a quote or blank fails in the
// loop.
bool IsSafeLayout(const std::string& layout) {
  if (layout.empty() || layout.find("..") != std::string::npos) return false;
  for (char c : layout)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// Once a session is set, this object's own Layout is not consulted: an empty session layout leads
// to the default, not to Layout.
std::string THtmlObject::PageLayout() const {
  std::string layout = Session ? Session->Layout : Layout;
  return IsSafeLayout(layout) ? layout : kDefaultLayout;
}

// Leaves the body and html elements open; GetPageFooter closes them, so the two are used as a pair
// around the page text.
std::string THtmlObject::GetPageHead(const std::string& title) const {
  std::string layout = PageLayout();
  std::string s = "<html>\n<head>\n";
  if (!title.empty())
    s += "<title>" + title + " - " + ProductTitle + "</title>\n";
  else
    s += "<title>" + ProductTitle + "</title>\n";
  // The script and the onLoad call below hang on the same flag, as the body would otherwise call
  // an undefined sf().
  if (Focus) s += FocusScript;
  s += "<meta name=\"description\" content=\"" + ProductTitle + kDescriptionSuffix + "\" />\n";
  s += std::string("<meta name=\"author\" content=\"") + kAuthor + "\" />\n";
  s += "<meta name=\"publisher\" content=\"" + Company + "\" />\n";
  s += "\n";
  s += "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\">\n";
  s += "<link rel=\"shortcut icon\" href=\"/file?name=web/" + layout + "favicon.ico\" type=\"image/x-icon\">";
  s += "<link rel=\"stylesheet\" type=\"text/css\" media=\"screen\" href=\"" + BasePath + "file?name=web/" + layout +
       "format.css\">\n";
  s += "</head>\n";
  s += Focus ? "<body onLoad=sf()>\n" : "<body>\n";
  s += "  <div class=\"pageheader\"><div id=\"ph1\"></div><div id=\"ph2\"><img "
       "src=\"/file?name=web/layouts/Header1.png\" /></div><div id=\"ph3\"><img "
       "src=\"/file?name=web/layouts/Header2.png\" /></div></div>\n";
  return s;
}

std::string THtmlObject::GetPageFooter() const {
  return "  <div class=\"pagefooter\">\n"
         "    <div id=\"pf1\"><img src=\"/file?name=web/layouts/Footer1.png\" /></div><div id=\"pf2\"><img "
         "src=\"/file?name=web/layouts/Footer2.png\" /></div><div id=\"pf3\"><img "
         "src=\"/file?name=web/layouts/Footer3.png\" /></div>\n"
         "    <p class=\"copyright\">\xC2\xA9" +
         Company +
         "</p>\n"
         "  </div>\n"
         "</body>\n"
         "</html>\n";
}

// The default for objects without functions of their own; heUnknown tells the caller that nothing
// handled the request.
THtmlObjectErrors THtmlObject::CallFunctionAndSetResultType(const std::string&) { return heUnknown; }

std::string THtmlObject::GetTextByName(const std::string&) { return ""; }

// "/admin/users/edit" yields "admin" and leaves "users/edit", so the next object down cuts
// "users". The last segment leaves Path empty, and an empty Path yields an empty segment. Just one
// leading slash is dropped: "//x" gives an empty segment and leaves "x".
std::string THtmlObject::CutSegment() {
  if (!Path.empty() && Path[0] == '/') Path.erase(0, 1);
  size_t slash = Path.find('/');
  std::string segment;
  if (slash == std::string::npos) {
    segment = TrimBlanks(Path);
    Path.clear();
  } else {
    segment = TrimBlanks(Path.substr(0, slash));
    Path = TrimBlanks(Path.substr(slash + 1));
  }
  return segment;
}

// The match is exact and case-sensitive; of two children with the same name, the one added first
// wins.
THtmlObject* THtmlObject::FindChild(const std::string& segment) const {
  for (const auto& child : Children)
    if (child->Name == segment) return child.get();
  return nullptr;
}

// Call this after CutSegment, so that the child receives the shortened Path. The pointers are
// copied as they are and stay borrowed.
void THtmlObject::PassContextTo(THtmlObject& child) const {
  child.RemoteIP = RemoteIP;
  child.Method = Method;
  // Goes through SetSession so that the child's language and format settings follow; this has to
  // precede the language fallback below.
  child.SetSession(Session);
  // A session without a language of its own gets the request's (chosen by the root).
  if (child.Language.empty()) child.Language = Language;
  child.Path = Path;
  child.Params = Params;
  child.AcceptLanguage = AcceptLanguage;
  child.RequestHeader = RequestHeader;
  child.ResponseHeader = ResponseHeader;
  child.RequestBody = RequestBody;
  child.Protocol = Protocol;
  child.DataDir = DataDir;
  child.Layout = Layout;
  child.ProductTitle = ProductTitle;
  child.Company = Company;
  child.BasePath = BasePath;
  child.DB = DB;
  child.StorageControler = StorageControler;
  child.OnRestartRequest = OnRestartRequest;
}

// The stream is shared, but the child remains its maker, so this object gives up the ownership
// flag. The session also travels up, which lets a change made by the child reach the root; it is
// assigned directly, so Language and FormatSettings here stay unchanged.
void THtmlObject::TakeResultFrom(const THtmlObject& child) {
  OwnsResultStream = false;
  Session = child.Session;
  ResultType = child.ResultType;
  ResultString = child.ResultString;
  ResultStream = child.ResultStream;
  RedirectUrl = child.RedirectUrl;
  HttpStatus = child.HttpStatus;
  ContentType = child.ContentType;
  ErrorMessage = child.ErrorMessage;
}

// False means that no child has this name, and result is left untouched. True means that the child
// was asked, even if it answered heUnknown; the caller then does not try its own function.
bool THtmlObject::RouteToChild(THttpThrd* thrd, const std::string& segment, THtmlObjectErrors& result) {
  THtmlObject* child = FindChild(segment);
  if (!child) return false;
  PassContextTo(*child);
  result = child->HandleRequest(thrd);
  TakeResultFrom(*child);
  return true;
}

// The function receives just the one segment, and whatever follows it stays in Path for the
// function to read.
THtmlObjectErrors THtmlObject::HandleRequest(THttpThrd* thrd) {
  std::string segment = CutSegment();
  THtmlObjectErrors result = heUnknown;
  if (RouteToChild(thrd, segment, result)) return result;
  OwnsResultStream = true;
  FunctionName = segment;
  return CallFunctionAndSetResultType(segment);
}

// ---------------------------------------------------------- TDynamicHtmlObject

TDynamicHtmlObject::TDynamicHtmlObject(TDynamicHtmlObject* parent) : Parent(parent) {
  // A root has no parent to copy from. For others the copy makes database, session and parameters
  // available to derived constructors, before any routing. Method, Path, AcceptLanguage and
  // Protocol are not among them; they arrive with PassContextTo. Setting Parent does not enter the
  // object in the parent's Children, which takes AddChild.
  if (!parent) return;
  RemoteIP = parent->RemoteIP;
  // During construction this virtual call runs the version known to this class, not an override in
  // a derived one.
  SetSession(parent->Session);
  if (Language.empty()) Language = parent->Language;
  Params = parent->Params;
  RequestHeader = parent->RequestHeader;
  ResponseHeader = parent->ResponseHeader;
  RequestBody = parent->RequestBody;
  DataDir = parent->DataDir;
  Layout = parent->Layout;
  ProductTitle = parent->ProductTitle;
  Company = parent->Company;
  BasePath = parent->BasePath;
  DB = parent->DB;
  StorageControler = parent->StorageControler;
  OnRestartRequest = parent->OnRestartRequest;
}

// Sets the flag up to the root, so it reaches whichever ancestor ends up building the page.
void TDynamicHtmlObject::SetFocusFirstField(bool value) {
  for (TDynamicHtmlObject* o = this; o; o = o->Parent) o->Focus = value;
}

// Marks this object and its ancestors. Objects off the request path keep a null HandlerObject, and
// ContentTarget climbs from them to the root to find the handler.
void TDynamicHtmlObject::SetHandlerObject(TDynamicHtmlObject* obj) {
  for (TDynamicHtmlObject* o = this; o; o = o->Parent) o->HandlerObject = obj;
}

TDynamicHtmlObject* TDynamicHtmlObject::Root() {
  TDynamicHtmlObject* o = this;
  while (o->Parent) o = o->Parent;
  return o;
}

// Unlike the base version, this passes the whole remaining path as the function name: "list/5" is
// cut into "list" and "5" and joined again.
THtmlObjectErrors TDynamicHtmlObject::HandleRequest(THttpThrd* thrd) {
  // Set before routing, so the dynamic objects passed through on the way to the handler carry the
  // mark too.
  OnRequestPath = true;
  std::string segment = CutSegment();
  THtmlObjectErrors result = heUnknown;
  if (RouteToChild(thrd, segment, result)) return result;
  OwnsResultStream = true;
  FunctionName = Path.empty() ? segment : segment + "/" + Path;
  // Must precede the function call, because AddContent inside the function looks up the handler to
  // decide where the text goes.
  SetHandlerObject(this);
  return CallFunctionAndSetResultType(FunctionName);
}

// Each level that rethrows appends its own position, so a message reads from the failing object
// outwards, as in "x - RenderBeforeChildren, Name: a - DHO.CallChildrenToRender, Index: 2". The
// original exception type is lost on the way; callers see a runtime_error.
void CallChildrenToRender(TDynamicHtmlObject& obj) {
  try {
    obj.RenderBeforeChildren();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + " - RenderBeforeChildren, Name: " + obj.Name);
  }
  // Uses an index and reads the size anew on each pass, so a hook may add children while rendering
  // and they are rendered as well.
  for (size_t i = 0; i < obj.Children.size(); ++i) {
    auto* child = dynamic_cast<TDynamicHtmlObject*>(obj.Children[i].get());
    // A child that is not dynamic has no render hooks; it is skipped together with everything
    // below it.
    if (!child) continue;
    try {
      CallChildrenToRender(*child);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) + " - DHO.CallChildrenToRender, Index: " + std::to_string(i));
    }
  }
  obj.RenderAfterChildren();
}

// --------------------------------------------------------------------- menus

bool TMenuItem::IsActive() const {
  if (Active) return true;
  for (const auto& c : Children)
    if (c->IsActive()) return true;
  return false;
}

// Parents have to be added before their entries, since the path is resolved at once. Among equal
// captions on a level, the first is taken.
void TMenuList::AddItem(const std::string& caption, const std::string& title, const std::string& url, bool active,
                        const std::vector<std::string>& parentPath) {
  auto item = std::make_unique<TMenuItem>(caption, title, url, active);
  std::vector<std::unique_ptr<TMenuItem>>* level = &Items;
  TMenuItem* found = nullptr;
  for (const std::string& step : parentPath) {
    // Without this reset, a miss at the second step would leave the first step's item in place and
    // append there instead of at the top level.
    found = nullptr;
    for (auto& candidate : *level)
      if (candidate->Caption == step) {
        found = candidate.get();
        break;
      }
    if (!found) break;
    level = &found->Children;
  }
  if (found)
    found->Children.push_back(std::move(item));
  else
    Items.push_back(std::move(item));
}

namespace {

// Recurses with depth 0 for the menu bar and higher values inside drop-downs, which get other
// classes and open sideways.
void RenderMenuItem(const TMenuItem& item, int depth, std::string& out) {
  bool active = item.IsActive();
  if (!item.Children.empty()) {
    // An item turns into a toggle as soon as it has children, and its link is then "#". AddItem
    // accepts such an item, so the error surfaces while rendering.
    if (!item.Url.empty()) throw std::runtime_error("Unable to use toggle as link. Url: " + item.Url);
    std::string classes = "nav-link dropdown-toggle";
    if (depth > 0) classes += " dropdown-item";
    if (active) classes += " active";
    out += depth == 0 ? "<li class=\"nav-item dropdown\">\n" : "<li class=\"nav-item dropend\">\n";
    out += "<a href=\"#\" title=\"" + item.Title + "\" class=\"" + classes +
           "\" role=\"button\" data-bs-toggle=\"dropdown\" aria-expanded=\"false\">" + item.Caption + " " +
           (depth == 0 ? "<span class=\"caret\"></span>" : "") + "</a>\n";
    out += "<ul class=\"dropdown-menu\">\n";
    for (const auto& c : item.Children) RenderMenuItem(*c, depth + 1, out);
    out += "</ul>\n</li>\n";
    return;
  }
  std::string li = depth == 0 ? "class=\"nav-item\"" : "";
  std::string link = depth == 0 ? "nav-link" : "dropdown-item";
  if (active) link += " active";
  out += "<li " + li + "><a class=\"" + link + "\" href=\"" + item.Url + "\" title=\"" + item.Title + "\">" +
         item.Caption + "</a></li>\n";
}

}  // namespace

// Returns bare list items; the surrounding ul comes from BuildPage.
std::string TDualMenuMenuList::GetHtml() const {
  std::string out;
  for (const auto& item : Items) RenderMenuItem(*item, 0, out);
  return out;
}

// --------------------------------------------------------- TDualMenuHtmlObject

TDualMenuHtmlObject::TDualMenuHtmlObject(TDynamicHtmlObject* parent) : TDynamicHtmlObject(parent) {}

// Take a root R with the handler P and another child S. From S the walk climbs to R, whose
// HandlerObject is P, and jumps there; P is its own handler, so the walk ends. Before a handler is
// set, it ends at R.
TDualMenuHtmlObject* TDualMenuHtmlObject::ContentTarget() {
  TDynamicHtmlObject* o = this;
  for (;;) {
    if (o != o->HandlerObject && o->Parent) {
      o = o->Parent;
      continue;
    }
    if (!o->Parent && o->HandlerObject && o->HandlerObject != o) {
      o = o->HandlerObject;
      continue;
    }
    // The handler itself, or a root that handles the request (or nothing did yet):
    // it keeps the content, so content never circles between root and handler.
    if (auto* target = dynamic_cast<TDualMenuHtmlObject*>(o)) return target;
    // The object found has no page parts to append to, so the content stays with the caller.
    return this;
  }
}

void TDualMenuHtmlObject::AddContent(TContentType type, const std::string& html) {
  TDualMenuHtmlObject* t = ContentTarget();
  switch (type) {
    case ctHead: t->Head += html; break;
    case ctPageHeader: t->PageHeader += html; break;
    case ctBodyMenu: t->BodyMenu += html; break;
    // Adds no text, as this menu is built from items through GetModelMenu, but HasContent is still
    // set below.
    case ctBodyModelMenu: break;
    case ctBodyMain: t->BodyMain += html; break;
    case ctBodyFooter: t->BodyFooter += html; break;
    case ctHelp: t->Help += html; break;
  }
  // This flag makes BuildPage build the page here instead of passing the call to the parent.
  t->HasContent = true;
}

void TDualMenuHtmlObject::AddMenuEntry(const std::string& id, const std::string& caption, const std::string& url,
                                       const std::string& title, bool active) {
  AddContent(ctBodyMenu, "<li id=\"" + id + "\" class=\"" + (active ? "nav-item active" : "nav-item") +
                             "\"><a class=\"nav-link\" href=\"" + url + "\" title=\"" + title + "\">" + caption +
                             "</a></li>");
}

// Creating the menu does not set HasContent, so menu items alone do not make the handler build a
// page.
TDualMenuMenuList& TDualMenuHtmlObject::GetModelMenu() {
  TDualMenuHtmlObject* t = ContentTarget();
  if (!t->ModelMenu) t->ModelMenu = std::make_unique<TDualMenuMenuList>();
  return *t->ModelMenu;
}

void TDualMenuHtmlObject::AddModelMenuItem(const std::string& caption, const std::string& title,
                                           const std::string& url, bool active,
                                           const std::vector<std::string>& parentPath) {
  GetModelMenu().AddItem(caption, title, url, active, parentPath);
}

// Scripts appear in the head in the order they were added, and a second call writes the tag a
// second time.
void TDualMenuHtmlObject::AddJQuery() {
  AddHead("<script type=\"text/javascript\" src=\"" + HtmlEscape(BasePath) + "file?name=web/jquery.js\"></script>\n");
}

std::string TDualMenuHtmlObject::GetPageHeadContent() const {
  std::string layout = PageLayout();
  std::string s;
  s += "<meta charset=\"utf-8\">\n";
  s += "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">\n";
  s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  s += "<!-- The above 3 meta tags *must* come first in the head; any other head content must come *after* these "
       "tags -->\n";
  s += "<meta name=\"description\" content=\"" + ProductTitle + "\" />\n";
  s += std::string("<meta name=\"author\" content=\"") + kAuthor + "\" />\n";
  s += "<meta name=\"publisher\" content=\"" + Company + "\" />\n";
  s += "\n";
  s += "<link rel=\"icon\" href=\"" + BasePath + "file?name=web/" + layout + "favicon.ico\">\n";
  s += "<title>" + ProductTitle + "</title>\n";
  s += "<!-- Bootstrap core CSS -->\n";
  s += "<link href=\"" + BasePath + "file?name=web/bootstrap/bootstrap.min.css\" rel=\"stylesheet\">\n";
  s += "<!-- Custom styles for this template -->\n";
  // Linked after Bootstrap, so that the layout's rules win where both are equally specific.
  s += "<link rel=\"stylesheet\" href=\"" + BasePath + "file?name=web/" + layout + "format.css\" />\n";
  return s;
}

// An object without content passes the call up, and a root without content returns an empty
// string.
std::string TDualMenuHtmlObject::BuildPage() {
  if (!HasContent) return Parent ? Parent->BuildPage() : "";
  if (Focus) PrepareFocus();
  // Starts at the root because objects outside this branch may add to this page too. It must run
  // before Head, BodyMenu and the other parts are read below. A second BuildPage runs the hooks
  // again, so content they add would then appear twice.
  CallChildrenToRender(*Root());
  std::string copyright = Company.empty() ? "" : "\xC2\xA9" + Company;
  std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
  s += GetPageHeadContent();
  s += Head;
  s += "</head>\n";
  s += "<body>\n\n";
  s += "    <div class=\"pageheader\"><div id=\"ph1\"></div><div id=\"ph2\"><img "
       "src=\"/file?name=web/layouts/Header1.png\" /></div><div id=\"ph3\"><img "
       "src=\"/file?name=web/layouts/Header2.png\" /></div></div>\n\n";
  // The drop-down menu sits inside this bar, so without entries in BodyMenu it is not shown
  // either.
  if (!BodyMenu.empty()) {
    s += "<nav class=\"navbar sticky-top navbar-expand-xl navbar-light mb-3\">\n";
    s += "<div class=\"container\">\n";
    s += "<button class=\"navbar-toggler\" type=\"button\" data-bs-toggle=\"collapse\" "
         "data-bs-target=\"#navbarSupportedContent\" aria-controls=\"navbarSupportedContent\" "
         "aria-expanded=\"false\" aria-label=\"Toggle navigation\">\n";
    s += "  <span class=\"navbar-toggler-icon\"></span>\n";
    s += "</button>\n\n";
    s += "  <div class=\"collapse navbar-collapse flex-column\" id=\"navbarSupportedContent\">\n";
    s += "    <ul class=\"navbar-nav mr-auto\">\n";
    s += BodyMenu;
    s += "    </ul>\n";
    if (ModelMenu) {
      s += "    <ul class=\"navbar-nav mr-auto\">\n";
      s += ModelMenu->GetHtml();
      s += "    </ul>\n";
    }
    s += "  </div>\n</div>\n</nav>\n";
  }
  // With help text the page splits into 9 + 3 grid columns inside an additional row. That opens
  // one more div, which the matching branch after BodyMain closes.
  if (!Help.empty())
    s += "<div class=\"container\">\n<div class=\"row\">\n<div class=\"content col-md-9\">\n";
  else
    s += "<div class=\"container\">\n<div class=\"content\">\n";
  // A request whose writes are kept here until a replication peer is back says so.
  s += KeptWritesNoteHtml(Language);
  s += BodyMain;
  s += "</div>\n";
  if (!Help.empty()) {
    s += "      <div class=\"helpcontainer col-md-3\">\n";
    s += Help;
    s += "    </div><!-- /.helpcontainer -->\n";
    s += "</div></div> <!-- /container -->\n";
  } else {
    s += "</div> <!-- /container -->\n";
  }
  s += "  <div class=\"footer\">\n";
  s += "    <div id=\"pf1\"><img src=\"/file?name=web/layouts/Footer1.png\" /></div><div id=\"pf2\"><img "
       "src=\"/file?name=web/layouts/Footer2.png\" /></div><div id=\"pf3\"><img "
       "src=\"/file?name=web/layouts/Footer3.png\" /></div>\n";
  s += BodyFooter;
  s += "  <div><p class=\"copyright\">" + copyright + "</p></div>\n";
  s += "  </div>\n";
  s += "<!-- Bootstrap core JavaScript\n";
  s += "================================================== -->\n";
  s += "<!-- Placed at the end of the document so the pages load faster -->\n";
  s += "    <script src=\"" + BasePath + "file?name=web/bootstrap/bootstrap.bundle.min.js\"></script>\n";
  s += "</body>\n</html>\n";
  return s;
}

// Expects dataDir to end with a slash, and returns an empty list when the folder cannot be opened.
// A folder "blue" becomes "blue=layouts/blue/", whose right side has the form that Layout takes.
std::vector<std::string> GetLayoutList(const std::string& dataDir) {
  std::vector<std::string> list;
  std::string dir = dataDir + "web/layouts/";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return list;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Drops hidden entries and with them "." and "..", which readdir reports as well.
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a layout; plain files and
    // entries that cannot be examined are passed over.
    if (::stat((dir + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    list.push_back(name + "=layouts/" + name + "/");
  }
  ::closedir(d);
  return list;
}

}  // namespace vexo
