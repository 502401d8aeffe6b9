#pragma once
// The translation editor below "admin/tools" ("langedit"): the list of the
// user-interface languages, a form of one language's catalogue entries (the
// untranslated ones, or those beginning with a letter), a form for one text, and
// the stores behind both forms. Every store goes straight into the language's
// catalogue through the translator and is used by the next page in that language.
//
// Form field names carry the source texts in hexadecimal ("lang." + StringToHex),
// so that any text survives the trip through the browser as a name.
//
// The page tests no right itself: the tools page mounts it only for administrators.
// One page object per request; the catalogue files are the only state.
#include <string>

#include "web/HtmlObject.h"

namespace vexo {

class TLanguageEditHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TLanguageEditHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  // The table of languages, each with its "Edit" link.
  void ShowLanguageList();
  // Request values "id" (language code) and "fl" (letter; none for the untranslated
  // entries): a form with one field per entry. Throws for an unknown code.
  void ShowEditForm();
  // Stores every "lang.<hex>" value as the translation of its text in language "id".
  void InsertMultiTranslations();
  // Request values "lang" and "t" (hexadecimal source text): a form for that text.
  void ShowTranslateForm();
  // Stores "trans" as the translation of the plain text "t" in language "lang".
  void InsertTranslation();

 private:
  std::string T(const std::string& text) const;
  // The answer when a posted translation holds a line break: nothing is stored.
  void RefuseLineBreak();
  void RedirectToList();
};

// Registers "langedit" in ToolsPages(); called by the server program's start-up
// next to RegisterToolsPages().
void RegisterLanguageEditPage();

}  // namespace vexo
