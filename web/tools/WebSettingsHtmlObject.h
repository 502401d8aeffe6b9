#pragma once
// The web settings pages: the personal settings below "account/websettings" (the
// rows of the logged-in user) and the defaults below "admin/defaultwebsettings"
// (the rows without user id), one page class in two modes. Each function shows one
// settings form (global, PACS query, display fields, viewer, annotations, RIS start
// page and calendars) or stores one; the text templates live in TextTemplates.h.
//
// A form never stores a default of its own: the first choice of a select is the
// empty value "Default", and posting it removes the page's row of that key. Saved
// values reach the sessions at their next reload: a personal save marks the user's
// session stale, a save of the defaults marks every session stale.
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - a save stores only keys the forms offer (IsStorableSettingKey): the named keys
//   of each module, the numbered keys .1 to .8, the display-field positions and
//   counts by tag path, the instance previews and annotation lines by modality.
//   Anything else ("extuser.*", "pacsaccept.*", other modules) is neither written
//   nor deleted;
// - the layout, viewer and language are stored only as one of the choices the form
//   offers (installed layouts, viewer folders, loaded languages);
// - the "message" parameter is URL-encoded in redirects and escaped when shown; the
//   "backurl" parameter is followed only when it stays a relative path of this
//   server;
// - after a personal save the "layout" cookie carries the user's saved
//   "global.layout" when it is an installed layout, and is cleared otherwise;
// - the viewer choices are the folders below web/viewer only.
//
// One page object per request on the worker thread that serves it.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/RowRecord.h"
#include "web/FieldDefinitions.h"
#include "web/WebServer.h"

namespace vexo {

class TDicomDataset;
class TGroupedMultiCheckboxHtmlFormField;
class TAdminForm;

// Posted request parameters in posted order: name, value.
using TPostedParams = std::vector<std::pair<std::string, std::string>>;

class TWebSettingsHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TWebSettingsHtmlObject(TDynamicHtmlObject* parent);

  // True on the defaults page; set by the constructors only.
  bool DefaultsMode = false;
  // The USERSETTINGS.userid this request reads and writes; empty for the defaults.
  std::string UserID;
  // The rows of UserID alone, "module.name=setting", in the order of the query.
  TFieldDefLines Settings;
  // The tag choices of the annotation form, made on first use.
  std::unique_ptr<std::vector<std::string>> AnnotationTags;

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;

  // ---- loading and storing ----
  void LoadSettings(const std::string& userID);
  // Stores the posted form (the request's parameters) and redirects.
  void SaveWebSettings();
  // Stores the given parameters as if posted, then redirects.
  void SaveWebSettings(TPostedParams params);
  // The loaded value of the key (names compared without regard to case); "" when absent.
  std::string SettingValue(const std::string& key) const;
  // "tag path=value" of the loaded keys module + ".displayfields." + tag path.
  std::vector<std::string> GetDisplayFieldSettings(const std::string& module) const;
  // Sets list's "tag path=count" from the loaded keys module + ".fieldmulti." + tag path.
  void LoadFieldMultiSettings(std::vector<std::string>& list, const std::string& module) const;
  // Exactly 8 values: key.1 .. key.8, "" where not set.
  std::vector<std::string> GetNumberedSettings(const std::string& key) const;

  // ---- the forms ----
  void ShowGlobalSettings(const std::string& errorText);
  void ShowPACSQuerySettings();
  void ShowPACSPatientSettings();
  void ShowRISPatientsSettings();
  void ShowRISVisitSettings();
  void ShowRISServiceEpisodeSettings();
  void ShowRISISRSettings();
  void ShowRISReqProcSettings();
  void ShowRISSchedProcStepSettings();
  void ShowViewerSettings();
  void ShowAnnotationForm();
  void ShowAnnotationList();
  void SaveAnnotation();
  void ShowRISStartSettings();
  void ShowRISMWLCalSettings();
  void ShowRISVisitCalSettings();

  // ---- the text templates (TextTemplates.cpp) ----
  void ShowTemplateList();
  void EditTemplate();
  void ShowTemplateForm(const std::string& errorText, const std::string& module, const std::string& name,
                        const std::string& description, const std::string& templateText);
  void SaveTemplate();
  void ConfirmDeleteTemplate();
  void DeleteTemplate();

 protected:
  std::string T(const std::string& text) const;
  std::string TE(const std::string& text) const;  // translated and escaped
  std::string Param(const std::string& name) const;
  // The form of the common frame: "Save", action "addsettings", title, hidden "backurl".
  std::unique_ptr<TAdminForm> NewSettingsForm(const std::string& title) const;
  // The answer of the common frame: the error box, the info box of "message", then
  // the form; with bareOnFailure a failing page build answers the form alone.
  void AnswerForm(TAdminForm& form, const std::string& errorText = "", bool bareOnFailure = false);
  // The whole page around main content.
  void AnswerPage(const std::string& main);
  // Parent.Name "/" Name, and "/" plus the first segment of FunctionName when it has one.
  std::string FunctionBase() const;

 private:
  void ShowDisplayFieldSettings(const std::string& title, const std::string& module, TDisplayFieldDefs& defs,
                                TDicomDataset& definition, bool withSearchFields);
  void ShowCalendarSettings(const std::string& module, const std::string& title);
  void BuildAnnotationTags();
  bool IsAllowedValue(const std::string& key, const std::string& value) const;
  // The rows of the page's user id with type "template" and a template module.
  std::unique_ptr<TBaseDataList> TemplateRows();
  // The template row of "id" when it is one of TemplateRows(); nullptr otherwise.
  std::unique_ptr<TRepDataset> OwnTemplateRow(const std::string& id);
};

class TDefaultWebSettingsHtmlObject : public TWebSettingsHtmlObject {
 public:
  explicit TDefaultWebSettingsHtmlObject(TDynamicHtmlObject* parent);
};

// Whether a settings key is one a settings form offers (see the file comment).
bool IsStorableSettingKey(const std::string& key);

// Renumbers the posted display-field positions of every group to 1..n in the order
// of the requested positions (ties by parameter name); "hide" stays, values that are
// no number go last.
void NormalizeDisplayFieldPositions(TPostedParams& params);

// "tag path=count" for every multi-valued attribute of a definition data set whose
// count is not 1 (always for the Scheduled Specimen Sequence).
std::vector<std::string> GetFieldMultiDefaults(TDicomDataset& dataset);

// "name=viewer/name/" for every folder below dataDir + "web/viewer/" not starting
// with ".", in the order of the listing.
std::vector<std::string> GetViewerList(const std::string& dataDir);

// Registers "defaultwebsettings" in AdminPages() and "websettings" in AccountPages()
// (for sessions with "web_overridedefaults"); called by the server program's start-up.
void RegisterWebSettingsPages();

}  // namespace vexo
