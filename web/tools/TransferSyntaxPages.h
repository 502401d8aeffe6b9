#pragma once
// Two read-only tool pages below "admin/tools": the list of the transfer syntaxes
// the server knows with its read and write support ("showtransfersyntaxes"), and
// a test of the string similarity that the routing and worklist rules use for
// their similarity conditions ("testfuzzy").
#include <string>

#include "web/HtmlObject.h"

namespace vexo {

class TShowTransferSyntayesHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TShowTransferSyntayesHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void ShowMain();
};

class TTestFuzzySearchHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TTestFuzzySearchHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void ShowMain();
};

// Registers both pages in ToolsPages(); called by the server program's start-up
// next to RegisterToolsPages().
void RegisterTransferSyntaxPages();

}  // namespace vexo
