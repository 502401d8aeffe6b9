#pragma once
// The online help of the web interface: a "Help" entry in the top menu of every page
// of a session with "web_access", the page "help" that shows a help file in the main
// column, and the help file named by the request parameter "help" embedded in the
// help column of the current page (unless the user's "global.help" is "window").
//
// Help files are HTML fragments below <data>/languages/<language>/help/, with an
// index.xml at the top of each language. A help path from a request is resolved and
// must stay inside that folder (symbolic links and ".." cannot lead out of it);
// otherwise, or when the file does not exist, the folder's index.xml is shown.
#include <string>

#include "web/WebServer.h"

namespace vexo {

class THelpHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit THelpHtmlObject(TDynamicHtmlObject* parent);

  std::string HelpModule, HelpSubModule, HelpFile;

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;

  // The file's text with the placeholders replaced; "" when neither the file nor the
  // folder's index.xml exists inside the language's help folder.
  std::string LoadHelpFile(const std::string& helpFile, const std::string& baseUrl);
  void ShowHelpPage();
  void AddInlineHelp();
  void ParseHelpFromUrl();
  void ParseHelpFromParam();

 private:
  bool MayUseHelp() const;
  std::string HelpParam() const;
};

// Removes the parameter "help" (with its "&") from url and leaves the url ready for
// a further parameter: ending in "?" or "&".
void RemoveHelpParam(std::string& url);

// The file below helpRoot that helpFile names, canonical; "" when it does not exist
// or resolves outside helpRoot.
std::string ResolveHelpFile(const std::string& helpRoot, const std::string& helpFile);

// Registers the family "help" with the web dispatch.
void RegisterHelpFamily();

}  // namespace vexo
