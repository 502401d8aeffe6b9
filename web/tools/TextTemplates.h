#pragma once
// Text templates of the users: named texts for three kinds of e-mail, kept as
// USERDATA rows of type "template" (on the personal settings page the user's own
// rows, on the defaults page the shared rows without user id). The functions of the
// settings page that list, edit, store and delete them are members of
// TWebSettingsHtmlObject (WebSettingsHtmlObject.h); they touch only template rows of
// the page's own user id, so a row of another user or another kind (the worklist
// mapping rule) is never shown, changed or deleted through its id.
#include <string>

#include "web/WebServer.h"

namespace vexo {

enum TTemplateModules { tmViewerEmail, tmPatientInviteEmail, tmPhysicianNewPatDataEmail };
enum TUserDataType { udtTemplate };

// The module key stored in USERDATA.module and the caption shown, by member.
extern const char* const TemplateModuleNames[3];
extern const char* const TemplateModuleCaptions[3];
// USERDATA.datatype of each member.
extern const char* const UserDataTypeNames[1];

// Whether the module key is one of TemplateModuleNames.
bool IsTemplateModule(const std::string& module);

// A template page class no page mounts: it answers its functions without doing
// anything (empty name, "insert", "edit", "delete", "realdel"); other names are not found.
class TTemplatesEditHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TTemplatesEditHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override {}
};

}  // namespace vexo
