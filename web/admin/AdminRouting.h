#pragma once
// The administration page "routing" below "admin": the auto-routing routes (ROUTING
// rows) with their state and the outcome of their last series, the series history of
// one route, starting and stopping a route and deleting it. It writes only ROUTING
// rows, through the facade: the routing control hears every write as a database
// event and restarts or stops the route's job.
//
// Route names and every value from rows are escaped where they are written.
// One page object per request on the worker thread that serves it.
#include <string>

#include "web/WebServer.h"

namespace vexo {

class TRoutingAdminHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TRoutingAdminHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;

  void ShowRoutes();
  void ShowRouteStatus();
  void ConfirmDelete();
  void DeleteRoute();
  void ToggleRoute();

 private:
  std::string T(const std::string& text) const;
  void Answer(const std::string& body);
  void RedirectToList();
};

// The caption of an outcome letter of ROUTINGSTATUS ("s", "r", "f", "n", "d", and
// "e" for a route without any outcome); "" for another letter.
std::string RoutingOutcomeCaption(const std::string& letter);

// Registers "routing" with the administration area.
void RegisterRoutingAdminPage();

}  // namespace vexo
