#pragma once
// The administration page "routing" below "admin": the auto-routing routes (ROUTING
// rows) with their state and the outcome of their last series, the series history of
// one route, the route form whose rule fields compose the route's rule text, starting
// and stopping a route and deleting it. It writes only ROUTING rows, through the
// facade: the routing control hears every write as a database event and restarts or
// stops the route's job. A new route is stored stopped.
//
// Safe forms kept on purpose:
// - route names and every value from rows or requests are escaped where written;
// - the rule text has no quoting, so a form value holding "," (which would start a
//   part of its own), a condition field that is no tag, an operator outside = < > <=
//   >= != and a receiver that the form does not offer are refused with a message;
// - "backurl" (where a save returns to) is followed only as a path below this
//   server's base path; any other target returns to the route list;
// - the incoming AE title is compared with the receiver's AE title, not its row id.
//
// One page object per request on the worker thread that serves it.
#include <string>

#include "web/WebServer.h"

namespace vexo {

class THtmlTableColumn;

class TRoutingAdminHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TRoutingAdminHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;

  void ShowRoutes();
  void ShowRouteStatus();
  void ShowAddForm();
  void ShowEditForm();
  void SaveRoute();
  void ConfirmDelete();
  void DeleteRoute();
  void ToggleRoute();

  // What the route form shows; the rule fields come from RuleText.
  struct TRouteForm {
    std::string ID, Name, Description, Receiver, RuleText, Enhanced, FromBegin = "f", StoreCommit = "f";
    int RetryMinutes = 0;
  };
  void ShowRoutingForm(const std::string& errorText, const TRouteForm& values);
  // A stored number-and-date value in the user's format; "" for a tag of another kind
  // or a value that cannot be read.
  std::string FormatConditionValue(const std::string& tagKey, const std::string& storedValue) const;
  // A value in the user's format into the stored form; false for a tag of another
  // kind or a value that cannot be read (value unchanged then).
  bool ConvertConditionValue(const std::string& tagKey, std::string& value) const;

 private:
  std::string T(const std::string& text) const;
  std::string Param(const std::string& name) const;
  void Answer(const std::string& body);
  // 404 with a page that says that the route does not exist (deleted meanwhile).
  void AnswerRouteNotFound();
  void RedirectToList();
};

// The caption of an outcome letter of ROUTINGSTATUS ("s", "r", "f", "n", "d", and
// "e" for a route without any outcome); "" for another letter.
std::string RoutingOutcomeCaption(const std::string& letter);
// The translated captions of the outcome letters as the column's value texts; the
// worklist rules' outcomes (WORKLISTSTATUS) use the same letters and captions.
void AddOutcomeTexts(THtmlTableColumn& column, const std::string& language);

// Registers "routing" with the administration area.
void RegisterRoutingAdminPage();

}  // namespace vexo
