/*
 * Exercises the tree of HTML objects without a server: a test builds pages, sets Path and other
 * request data on the root, calls HandleRequest and reads what the root and the handling object
 * then hold. A request walks down one segment at a time until no child matches; the object reached
 * gets the remaining text as its function, and its result comes back up to the root. Menu entries
 * and page content depend on which object was found this way. The last tests cover rendering
 * errors, the simple page frame and the layout list.
 */
#include "web/HtmlObject.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "session/SessionInfo.h"
#include "testkit/TestKit.h"
#include <algorithm>

using namespace vexo;

namespace {

// A page that records the function it was asked for and answers with its name.
class TRecorder : public TDualMenuHtmlObject {
 public:
  TRecorder(TDynamicHtmlObject* parent, const std::string& name) : TDualMenuHtmlObject(parent) { Name = name; }
  std::string seenFunction, seenPath;
  bool called = false;
  // Name and function are joined in the result, so one string comparison shows both who handled
  // the request and which text was left for it.
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& fn) override {
    called = true;
    seenFunction = fn;
    seenPath = Path;
    ResultString = Name + ":" + fn;
    return heNone;
  }
};

// root -> pacs -> viewer, root -> admin
struct TTree {
  TRecorder root{nullptr, "NoName"};
  TRecorder* pacs;
  TRecorder* viewer;
  TRecorder* admin;
  // The tree owns its children through AddChild and the three pointers only borrow them, so they
  // are valid as long as root is. Each child is also given the address of its parent, so a TTree
  // has to stay where it was built.
  TTree() {
    pacs = static_cast<TRecorder*>(root.AddChild(std::make_unique<TRecorder>(&root, "pacs")));
    viewer = static_cast<TRecorder*>(pacs->AddChild(std::make_unique<TRecorder>(pacs, "viewer")));
    admin = static_cast<TRecorder*>(root.AddChild(std::make_unique<TRecorder>(&root, "admin")));
  }
};

// The walk stops at the first segment without a matching child. For "/pacs/foo/bar" the root hands
// over to pacs, which has no child foo, so pacs answers with "foo/bar"; for "/PACS" the root
// itself answers.
TEST(HtmlObjectTest, RoutesBySegmentAndTheHandlerGetsTheRestOfThePath) {
  struct TCase {
    const char* path;
    const char* handler;
    const char* function;
  } cases[] = {
      {"", "NoName", ""},
      {"/", "NoName", ""},
      {"//x", "NoName", "/x"},  // one "/" removed: empty segment, "x" left
      {"/PACS", "NoName", "PACS"},  // case-sensitive
      {"/pacs", "pacs", ""},
      {"/pacs/viewer/ajaxgetseries", "viewer", "ajaxgetseries"},
      {"/pacs/foo/bar", "pacs", "foo/bar"},
      {"/admin/ tools /x", "admin", "tools/x"},  // blanks around segments removed
  };
  for (const auto& c : cases) {
    // A new tree per path keeps the handler and path marks of one case from satisfying the checks
    // of the next.
    TTree t;
    t.root.Path = c.path;
    EXPECT_EQ(t.root.HandleRequest(nullptr), heNone) << c.path;
    EXPECT_EQ(t.root.ResultString, std::string(c.handler) + ":" + c.function) << c.path;
    // The handler is recorded in itself and every ancestor, and only on the path.
    auto* handler = t.root.HandlerObject;
    ASSERT_NE(handler, nullptr) << c.path;
    EXPECT_EQ(handler->Name, c.handler) << c.path;
    EXPECT_EQ(handler->HandlerObject, handler);
    EXPECT_EQ(t.admin->OnRequestPath, std::string(c.handler) == "admin") << c.path;
  }
}

TEST(HtmlObjectTest, BaseObjectHandsOnlyTheSegmentToItsFunction) {
  // The plain THtmlObject (not dynamic) keeps the rest of the path in Path.
  class TPlain : public THtmlObject {
   public:
    std::string fn;
    THtmlObjectErrors CallFunctionAndSetResultType(const std::string& f) override {
      fn = f;
      return heNone;
    }
  } plain;
  plain.Path = "//x";
  plain.HandleRequest(nullptr);
  EXPECT_EQ(plain.fn, "");
  EXPECT_EQ(plain.Path, "x");
  // Path has to be set anew, since the first call used part of it up: "/a/b/c" loses its leading
  // slash, "a" becomes the function and "b/c" is left.
  plain.Path = "/a/b/c";
  plain.HandleRequest(nullptr);
  EXPECT_EQ(plain.fn, "a");
  EXPECT_EQ(plain.Path, "b/c");
}

TEST(HtmlObjectTest, ContextTravelsDownAndResultTravelsUp) {
  TTree t;
  TSessionInfo session;
  // Filled before SetSession, which copies language and formats into the object at the time of the
  // call.
  session.Language = "de";
  session.FormatSettings.DateSeparator = '#';
  TRequestHeader req;
  TResponseHeader resp;
  t.root.Path = "/pacs/viewer/f";
  t.root.Method = "POST";
  t.root.RemoteIP = "10.1.2.3";
  t.root.DataDir = "/data/";
  t.root.RequestHeader = &req;
  t.root.ResponseHeader = &resp;
  t.root.SetSession(&session);
  class TStreamer : public TRecorder {
   public:
    using TRecorder::TRecorder;
    THtmlObjectErrors CallFunctionAndSetResultType(const std::string& fn) override {
      TRecorder::CallFunctionAndSetResultType(fn);
      ResultType = hrBinary;
      ResultStream = std::make_shared<TMemoryStream>();
      HttpStatus = htCreated;
      ContentType = "x/y";
      return heNone;
    }
  };
  // The new page hangs under viewer with the name of the last segment, so the request goes one
  // level deeper than TTree and the function left for it is empty.
  auto* streamer = static_cast<TRecorder*>(t.viewer->AddChild(std::make_unique<TStreamer>(t.viewer, "f")));
  EXPECT_EQ(t.root.HandleRequest(nullptr), heNone);
  EXPECT_EQ(streamer->Method, "POST");
  EXPECT_EQ(streamer->RemoteIP, "10.1.2.3");
  EXPECT_EQ(streamer->DataDir, "/data/");
  EXPECT_EQ(streamer->RequestHeader, &req);
  EXPECT_EQ(streamer->Session, &session);
  EXPECT_EQ(streamer->Language, "de");
  EXPECT_EQ(streamer->FormatSettings.DateSeparator, '#');
  // The stream made below stays the maker's: every ancestor only refers to it.
  EXPECT_TRUE(streamer->OwnsResultStream);
  EXPECT_FALSE(t.root.OwnsResultStream);
  EXPECT_FALSE(t.pacs->OwnsResultStream);
  EXPECT_EQ(t.root.ResultStream, streamer->ResultStream);
  EXPECT_EQ(t.root.ResultType, hrBinary);
  EXPECT_EQ(t.root.HttpStatus, htCreated);
  EXPECT_EQ(t.root.ContentType, "x/y");
}

TEST(HtmlObjectTest, SetSessionCopiesLanguageAndFormatsOnlyOnAChange) {
  TRecorder o(nullptr, "o");
  TSessionInfo a, b;
  a.Language = "de";
  b.Language = "fr";
  o.SetSession(&a);
  EXPECT_EQ(o.Language, "de");
  // Overwritten by hand so that another copy would show: if the second SetSession with a copied
  // again, "de" would be back.
  o.Language = "changed";
  o.SetSession(&a);  // same session: nothing copied
  EXPECT_EQ(o.Language, "changed");
  o.SetSession(&b);
  EXPECT_EQ(o.Language, "fr");
}

// A family object that adds a menu entry during the render pass.
class TMenuFamily : public TDualMenuHtmlObject {
 public:
  TMenuFamily(TDynamicHtmlObject* parent, const std::string& name) : TDualMenuHtmlObject(parent) { Name = name; }
  void RenderBeforeChildren() override { AddMenuEntry(Name, "C-" + Name, "/" + Name, "T", OnRequestPath); }
  void RenderAfterChildren() override { AddMenuEntry("", "after-" + Name, "/", "", false); }
  // The body is filled first because BuildPage returns the finished text, and later additions
  // would not be in it. The menu in that text covers the whole tree, although only this object
  // handles the request.
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string&) override {
    AddBodyMain("<p>main of " + Name + "</p>");
    ResultString = BuildPage();
    return heNone;
  }
};

TEST(HtmlObjectTest, PageCollectsMenuEntriesOfTheWholeTreeInRenderOrder) {
  TDualMenuHtmlObject root(nullptr);
  root.ProductTitle = "Prod";
  // Company is HTML already: the check below finds the same entity unchanged, so it is not escaped
  // a second time.
  root.Company = "ACME &amp; Co";
  auto* a = static_cast<TDualMenuHtmlObject*>(root.AddChild(std::make_unique<TMenuFamily>(&root, "a")));
  a->AddChild(std::make_unique<TMenuFamily>(a, "a1"));
  root.AddChild(std::make_unique<TMenuFamily>(&root, "b"));
  root.Path = "/b";
  ASSERT_EQ(root.HandleRequest(nullptr), heNone);
  const std::string& page = root.ResultString;
  // Depth first, an object before its children, after-entries after them; the entry
  // of the family on the request path is active.
  std::vector<std::string> order = {"C-a", "C-a1", "after-a1", "after-a", "C-b", "after-b"};
  size_t pos = 0;
  for (const auto& s : order) {
    // Each search starts at the previous hit, which proves order and not just presence. The
    // surrounding angle brackets force a match of the full caption, so "C-a" is not found inside
    // "C-a1".
    size_t at = page.find(">" + s + "<", pos);
    ASSERT_NE(at, std::string::npos) << s;
    pos = at;
  }
  EXPECT_NE(page.find("<li id=\"b\" class=\"nav-item active\"><a class=\"nav-link\" href=\"/b\" title=\"T\">C-b</a></li>"),
            std::string::npos);
  EXPECT_NE(page.find("<li id=\"a\" class=\"nav-item\">"), std::string::npos);
  EXPECT_NE(page.find("<p>main of b</p>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"copyright\">\xC2\xA9" "ACME &amp; Co</p>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"content\">"), std::string::npos);
  EXPECT_EQ(page.find("helpcontainer"), std::string::npos);
  EXPECT_NE(page.find("<link href=\"/file?name=web/bootstrap/bootstrap.min.css\" rel=\"stylesheet\">"),
            std::string::npos);
  EXPECT_NE(page.find("<script src=\"/file?name=web/bootstrap/bootstrap.bundle.min.js\"></script>"),
            std::string::npos);
  // Only the handler built content: the other objects stay empty.
  EXPECT_FALSE(a->HasContent);
}

TEST(HtmlObjectTest, FrameWithHelpColumnWithoutMenuAndWithEmptyCompany) {
  class THelpPage : public TDualMenuHtmlObject {
   public:
    explicit THelpPage(TDynamicHtmlObject* p) : TDualMenuHtmlObject(p) { Name = "h"; }
    THtmlObjectErrors CallFunctionAndSetResultType(const std::string&) override {
      AddBodyMain("M");
      AddHelp("HELP");
      AddModelMenuItem("Tools", "", "/tools", false);  // a model menu alone writes no navbar
      ResultString = BuildPage();
      return heNone;
    }
  };
  TDualMenuHtmlObject root(nullptr);
  root.AddChild(std::make_unique<THelpPage>(&root));
  root.Path = "/h";
  root.HandleRequest(nullptr);
  const std::string& page = root.ResultString;
  EXPECT_EQ(page.find("<nav"), std::string::npos);
  // Help splits the row into 9 and 3 of the 12 Bootstrap grid columns. The text is compared as one
  // piece, so line breaks and indentation count too.
  EXPECT_NE(page.find("<div class=\"container\">\n<div class=\"row\">\n<div class=\"content col-md-9\">\nM</div>\n"
                      "      <div class=\"helpcontainer col-md-3\">\nHELP    </div><!-- /.helpcontainer -->\n"
                      "</div></div> <!-- /container -->\n"),
            std::string::npos);
  EXPECT_NE(page.find("<div><p class=\"copyright\"></p></div>"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"publisher\" content=\"\" />"), std::string::npos);
}

// Once HandleRequest has found h, content goes there from a sibling, a child or the root alike, so
// the request has to run first. The calls add 1, 2 and 3 in turn, which makes BodyMain "123",
// while other and root stay empty.
TEST(HtmlObjectTest, ContentFromAnyBranchLandsInTheHandler) {
  TDualMenuHtmlObject root(nullptr);
  auto* handler = static_cast<TDualMenuHtmlObject*>(root.AddChild(std::make_unique<TRecorder>(&root, "h")));
  auto* below = static_cast<TDualMenuHtmlObject*>(handler->AddChild(std::make_unique<TRecorder>(handler, "x")));
  auto* other = static_cast<TDualMenuHtmlObject*>(root.AddChild(std::make_unique<TRecorder>(&root, "o")));
  root.Path = "/h";
  root.HandleRequest(nullptr);
  other->AddBodyMain("1");
  below->AddBodyMain("2");
  root.AddBodyMain("3");
  handler->AddHead("4");
  EXPECT_EQ(handler->BodyMain, "123");
  EXPECT_EQ(handler->Head, "4");
  EXPECT_TRUE(other->BodyMain.empty());
  EXPECT_TRUE(root.BodyMain.empty());
  TDualMenuMenuList* menu = &other->GetModelMenu();
  EXPECT_EQ(menu, handler->ModelMenu.get());
  // A root that handles the request itself keeps the content.
  TDualMenuHtmlObject lone(nullptr);
  lone.Path = "/";
  lone.HandleRequest(nullptr);
  lone.AddBodyMain("x");
  EXPECT_EQ(lone.BodyMain, "x");
}

TEST(HtmlObjectTest, ModelMenuRendersDropDownsNestedDropEndsAndLinks) {
  TDualMenuMenuList menu;
  menu.AddItem("Top", "tt", "", false);
  menu.AddItem("Sub", "st", "", false, {"Top"});
  // Only Leaf is added as active, yet Sub and Top are drawn active as well, because a drop-down
  // takes on the state of an entry below it. Link, a sibling of Leaf, stays inactive.
  menu.AddItem("Leaf", "lt", "/leaf", true, {"Top", "Sub"});
  menu.AddItem("Link", "kt", "/link", false, {"Top"});
  menu.AddItem("Lost", "", "/lost", false, {"Nowhere"});  // missing parent: top level
  std::string html = menu.GetHtml();
  // The level decides the markup: Top at the outer level becomes a dropdown with a caret, Sub
  // inside it a dropend without one, and entries without children become plain links.
  EXPECT_EQ(html,
            "<li class=\"nav-item dropdown\">\n"
            "<a href=\"#\" title=\"tt\" class=\"nav-link dropdown-toggle active\" role=\"button\" "
            "data-bs-toggle=\"dropdown\" aria-expanded=\"false\">Top <span class=\"caret\"></span></a>\n"
            "<ul class=\"dropdown-menu\">\n"
            "<li class=\"nav-item dropend\">\n"
            "<a href=\"#\" title=\"st\" class=\"nav-link dropdown-toggle dropdown-item active\" role=\"button\" "
            "data-bs-toggle=\"dropdown\" aria-expanded=\"false\">Sub </a>\n"
            "<ul class=\"dropdown-menu\">\n"
            "<li ><a class=\"dropdown-item active\" href=\"/leaf\" title=\"lt\">Leaf</a></li>\n"
            "</ul>\n</li>\n"
            "<li ><a class=\"dropdown-item\" href=\"/link\" title=\"kt\">Link</a></li>\n"
            "</ul>\n</li>\n"
            "<li class=\"nav-item\"><a class=\"nav-link\" href=\"/lost\" title=\"\">Lost</a></li>\n");
  // AddItem takes both entries; the conflict between the URL and the child comes up only in
  // GetHtml, which throws.
  TDualMenuMenuList bad;
  bad.AddItem("Top", "", "/x", false);
  bad.AddItem("Child", "", "/c", false, {"Top"});
  try {
    bad.GetHtml();
    FAIL() << "a drop-down with a URL must not render";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unable to use toggle as link. Url: /x");
  }
}

// The message grows on its way out: first the method and the object's name are appended, then the
// position among the children. Positions count from 0, so the second child is Index 1.
TEST(HtmlObjectTest, RenderPassAnnotatesExceptionsWithNameAndIndex) {
  class TFailing : public TDualMenuHtmlObject {
   public:
    explicit TFailing(TDynamicHtmlObject* p) : TDualMenuHtmlObject(p) { Name = "bad"; }
    void RenderBeforeChildren() override { throw std::runtime_error("boom"); }
  };
  TDualMenuHtmlObject root(nullptr);
  root.AddChild(std::make_unique<TRecorder>(&root, "a"));
  root.AddChild(std::make_unique<TFailing>(&root));
  try {
    CallChildrenToRender(root);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "boom - RenderBeforeChildren, Name: bad - DHO.CallChildrenToRender, Index: 1");
  }
}

TEST(HtmlObjectTest, SimpleFrameUsesTheSessionLayoutAndRefusesAnUnsafeOne) {
  TRecorder o(nullptr, "o");
  o.ProductTitle = "P";
  o.Layout = "layouts/blue/";
  o.SetFocusFirstField(true);
  std::string head = o.GetPageHead("Error");
  EXPECT_NE(head.find("<title>Error - P</title>\n"), std::string::npos);
  EXPECT_NE(head.find("function sf()"), std::string::npos);
  EXPECT_NE(head.find("<body onLoad=sf()>"), std::string::npos);
  EXPECT_NE(head.find("href=\"/file?name=web/layouts/blue/format.css\""), std::string::npos);
  TSessionInfo session;
  session.Layout = "layouts/green/";
  o.SetSession(&session);
  EXPECT_NE(o.GetPageHeadContent().find("href=\"/file?name=web/layouts/green/format.css\""), std::string::npos);
  // The session's layout is a user setting: markup in it never reaches the page.
  session.Layout = "x\"><script>alert(1)</script>";
  // The layout was changed after SetSession and the change still takes effect, so it is read from
  // the session when the head is built, unlike the copied language. A refused value falls back to
  // the default folder, not to blue or green.
  EXPECT_EQ(o.GetPageHeadContent().find("<script>"), std::string::npos);
  EXPECT_NE(o.GetPageHeadContent().find("web/layouts/default/format.css"), std::string::npos);
  // No company was set, yet the simple footer keeps the sign, unlike the page frame tested above.
  EXPECT_NE(o.GetPageFooter().find("<p class=\"copyright\">\xC2\xA9</p>"), std::string::npos);
}

TEST(HtmlObjectTest, LayoutListNamesTheFoldersOnly) {
  testkit::TTempDir dir;
  std::filesystem::create_directories(dir / "web/layouts/default");
  std::filesystem::create_directories(dir / "web/layouts/blue");
  std::filesystem::create_directories(dir / "web/layouts/.hidden");
  testkit::WriteFile(dir / "web/layouts/Header1.png", "x");
  auto list = GetLayoutList(dir.Path() + "/");
  // Sorted first because the order of a directory listing is not fixed. Entries read
  // "folder=path"; the hidden folder and the file Header1.png must be absent.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"blue=layouts/blue/", "default=layouts/default/"}));
  EXPECT_TRUE(GetLayoutList(dir / "missing/").empty());
}

}  // namespace
