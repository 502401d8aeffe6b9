#pragma once
// The factory reset page below "admin/tools/factoryreset": an explanation and a
// form that asks for an upper-case "YES" and whether the users' data goes too. The
// page deletes nothing itself: it asks the server to restart with a pending reset
// mode (1 keeps the users' data, 2 deletes it), and the server empties the tables
// right after it opened the database again. Mounted by the tools page for
// administrators only; it tests no right itself.
//
// "message" and "error" are escaped when shown and URL-encoded in redirects.
//
// One page object per request on the worker thread that serves it.
#include <string>

#include "web/WebServer.h"

namespace vexo {

class TFactoryResetHtmlObject : public TDualMenuHtmlObject {
 public:
  // The restart modes this page requests.
  static constexpr int kKeepUserData = 1;
  static constexpr int kDeleteUserData = 2;

  explicit TFactoryResetHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override {}

  void ShowMain();
  // Requests the reset when "fr_confirm" is exactly "YES"; otherwise only
  // redirects back with the error.
  void RealFactoryReset();

 private:
  std::string T(const std::string& text) const;
  std::string Param(const std::string& name) const;
};

// Registers "factoryreset" with the tools page.
void RegisterFactoryResetPage();

}  // namespace vexo
