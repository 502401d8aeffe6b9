#pragma once
// The administrator's maintenance tools below "admin/tools": an index that warns
// that the tools are not for regular use and shows one block per tool, and the tool
// pages themselves, mounted as children only for a session with "admin_isadmin".
// Without that right every path below "admin/tools" is "Function not found".
//
// Each tool registers its page in ToolsPages() under its path segment; the index
// shows the block of a tool only when its page is registered, so a link never
// leads to a page that is not there.
//
// One page object per request on the worker thread that serves it.
#include <string>

#include "web/WebServer.h"

namespace vexo {

// The tool pages below "admin/tools", each under its segment with a factory that
// gets the tools page as parent; mounted in the fixed order of kToolsPageOrder.
TPageFamilyRegistry& ToolsPages();

class TToolsHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TToolsHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;

  // The index: the warning and the blocks of the registered tools.
  void ShowMain();

 private:
  bool IsAdmin() const;
  std::string T(const std::string& text) const;
};

// The address of a function of page for a form's action, from the base path down the
// page's parents ("/admin/tools/contextgroups/insertgroup"), escaped for the
// attribute. A relative action would resolve against whatever URL showed the form,
// and a trailing "/" on that URL adds a level that no route has.
std::string PageFunctionAction(const TDynamicHtmlObject& page, const std::string& function);

// Registers "tools" in the administration pages (AdminPages()); called by the
// server program's start-up.
void RegisterToolsPages();

// Registers the tools index and every page this library holds: the tools below
// "admin/tools", the web settings, statistics and access log pages; called by the
// server program's start-up after the administration and account families.
void RegisterAllToolsLibraryPages();

}  // namespace vexo
