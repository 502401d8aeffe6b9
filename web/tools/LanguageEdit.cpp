/*
 * Answers the requests of the translation editor: a function name selects a method that either
 * renders a table or form, or stores posted values through the shared translator. The letter form
 * posts to "insertmulti" under hexadecimal field names, which PostedTranslations turns back into
 * source texts; the form for one text posts to "insert" with that text in plain. Both stores look
 * for line breaks before their first write and end in a redirect to the language list. Languages
 * and entries are fetched from Translator() on each request.
 */
#include "web/tools/LanguageEdit.h"

#include <utility>
#include <vector>

#include "base/Translate.h"
#include "web/HttpBody.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"
#include "web/tools/PatientCleanup.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

namespace {

// Holds no BasePath, so code that builds a link itself must put BasePath in front.
constexpr const char* kLangEditPath = "admin/tools/langedit";
// ShowEditForm writes this prefix and PostedTranslations looks for it, so both must use the same
// one. It also keeps the entries apart from the form's "id" field.
constexpr const char* kTextFieldPrefix = "lang.";

// A catalogue entry holds one line: a translation with a line break would end the
// msgstr in a way the gettext tools refuse, so such a post is turned away whole.
bool HoldsLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The language whose code is exactly code (the translator's own lookup ignores case).
TLanguage* LanguageByCode(const std::string& code) {
  TTranslator& translator = Translator();
  for (int i = 0; i < translator.GetLanguageCount(); ++i)
    if (TLanguage* language = translator.GetLanguage(i); language->Name() == code) return language;
  // Also the result for "DE" when the list holds "de"; ShowEditForm turns it into an exception.
  return nullptr;
}

// The posted "lang.<hex>" values in request order, as source text and translation.
std::vector<std::pair<std::string, std::string>> PostedTranslations(const THttpParams* params) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string prefix = kTextFieldPrefix;
  // Without parameters the loop does not run and the result is empty, so nothing gets stored.
  for (size_t i = 0; params && i < params->Count(); ++i) {
    const std::string& line = (*params)[i];
    // The first '=' ends the name, since hexadecimal digits contain none; a translation may hold
    // more of them. "lang.6869=a=b" gives the text "hi" and the translation "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos || line.compare(0, prefix.size(), prefix) != 0) continue;
    out.emplace_back(HexToString(std::string_view(line).substr(prefix.size(), eq - prefix.size())),
                     line.substr(eq + 1));
  }
  return out;
}

}  // namespace

TLanguageEditHtmlObject::TLanguageEditHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "langedit";
}

// Translates into the language of the person viewing the page, not the one being edited. The
// result is plain text, which callers escape before it goes into HTML.
std::string TLanguageEditHtmlObject::T(const std::string& text) const { return TranslateOrKeep(text, Language); }

THtmlObjectErrors TLanguageEditHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return CallToolFunction(*this, functionName,
                          {{"", [this] { ShowLanguageList(); }},
                           {"edit", [this] { ShowEditForm(); }},
                           {"insertmulti", [this] { InsertMultiTranslations(); }},
                           {"translate", [this] { ShowTranslateForm(); }},
                           {"insert", [this] { InsertTranslation(); }}},
                          "");
}

void TLanguageEditHtmlObject::ShowLanguageList() {
  THtmlRawTable table;
  table.SetLanguage(Language);
  table.SetCssClass("managetable");
  table.SetBaseUrl(BasePath);
  table.SetTitle(HtmlEscape(T("Languages")));
  table.SetEditUrl(std::string(kLangEditPath) + "/edit");
  table.AddColumn("English name", "name", false, false);
  table.AddColumn("Native name", "nativename", false, false);
  TTranslator& translator = Translator();
  for (int i = 0; i < translator.GetLanguageCount(); ++i) {
    const TLanguage* language = translator.GetLanguage(i);
    // The first argument is the row's key and becomes "id" in the edit link, so it must be the
    // code exactly as LanguageByCode compares it.
    table.AddRow(language->Name(), {language->EnglishName(), language->NativeName()});
  }
  AnswerToolPage(*this, table.GetHtml());
}

void TLanguageEditHtmlObject::ShowEditForm() {
  SetFocusFirstField(true);
  const std::string code = ToolParam(*this, "id");
  std::string letter = ToolParam(*this, "fl");
  // A space stands for the untranslated entries; it also guarantees that letter[0] below is a real
  // character.
  if (letter.empty()) letter = " ";
  TLanguage* language = LanguageByCode(code);
  if (!language) throw ETranslateException("Language not found: " + code);

  // The letter views of this language: the untranslated entries, then A to Z.
  const std::string editUrl = BasePath + kLangEditPath + "/edit?id=" + UrlEncode(code);
  // The url is escaped here but the caption is inserted as it is, so a caller must pass it already
  // escaped.
  auto navLink = [&](const std::string& caption, const std::string& url, bool current) {
    return "<a class=\"btn " + std::string(current ? "btn-primary" : "btn-secondary") + "\" href=\"" +
           HtmlEscape(url) + "\">" + caption + "</a>\n";
  };
  std::string html = "<div class=\"navlink langnav\">\n" + navLink(HtmlEscape(T("Empty")), editUrl, letter == " ");
  for (char c = 'A'; c <= 'Z'; ++c)
    html += navLink(std::string(1, c), editUrl + "&fl=" + c,
                    letter.size() == 1 && (letter[0] == c || letter[0] == c - 'A' + 'a'));
  html += "</div>\n";

  TAdminForm form;
  form.SetAction(PageFunctionAction(*this, "insertmulti"));
  form.SetCssClass("translationform");
  form.SetSubmitCaption(HtmlEscape(T("Update")));
  form.SetTitle(HtmlEscape(T("Edit translation.")));
  form.AddHiddenField("id", language->Name());
  std::vector<std::string> entries;
  // Fills a flat list in which each source text is followed by its translation, hence the steps of
  // two below.
  language->GetEntriesByLetter(entries, letter[0]);
  for (size_t i = 0; i + 1 < entries.size(); i += 2)
    form.Add<TSingleHtmlFormField>(HtmlEscape(entries[i]), kTextFieldPrefix + StringToHex(entries[i]), "",
                                   entries[i + 1]);
  AnswerToolPage(*this, html + form.GetHtml());
}

void TLanguageEditHtmlObject::InsertMultiTranslations() {
  const std::string language = ToolParam(*this, "id");
  // Two passes over the same list: a line break in the last value must refuse the post before the
  // first value is written. An exception from a store in the second pass leaves the earlier ones
  // stored.
  const auto posted = PostedTranslations(Params);
  for (const auto& [text, translation] : posted)
    if (HoldsLineBreak(translation)) return RefuseLineBreak();
  for (const auto& [text, translation] : posted) Translator().SetTranslation(text, translation, language);
  RedirectToList();
}

void TLanguageEditHtmlObject::ShowTranslateForm() {
  SetFocusFirstField(true);
  const std::string language = ToolParam(*this, "lang");
  // Hexadecimal in this link, but the form sends "t" on in plain, which is how InsertTranslation
  // reads it.
  const std::string text = HexToString(ToolParam(*this, "t"));
  const std::string current = TranslateText(text, language);
  TAdminForm form;
  form.SetAction(PageFunctionAction(*this, "insert"));
  form.SetSubmitCaption(HtmlEscape(T(current.empty() ? "Insert" : "Update")));
  form.SetTitle(HtmlEscape(T(current.empty() ? "Add translation" : "Edit translation.")));
  form.AddHiddenField("t", text);
  form.AddHiddenField("lang", language);
  form.Add<TSingleHtmlFormField>(HtmlEscape(text), "trans", "", current);
  AnswerToolPage(*this, form.GetHtml());
}

void TLanguageEditHtmlObject::InsertTranslation() {
  const std::string translation = ToolParam(*this, "trans");
  if (HoldsLineBreak(translation)) return RefuseLineBreak();
  Translator().SetTranslation(ToolParam(*this, "t"), translation, ToolParam(*this, "lang"));
  RedirectToList();
}

void TLanguageEditHtmlObject::RefuseLineBreak() {
  AnswerToolPage(*this, GetMessageBoxHtml(HtmlEscape(T("A translation must not contain a line break. Nothing was "
                                                       "stored.")),
                                          HtmlEscape(BasePath + kLangEditPath), HtmlEscape(T("Edit translation.")),
                                          HtmlEscape(T("Back")), 2));
}

// Redirecting after a store means that reloading the resulting page does not post the form again.
void TLanguageEditHtmlObject::RedirectToList() {
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/tools/" + "langedit";
}

void RegisterLanguageEditPage() {
  ToolsPages().Register("langedit", [](TDynamicHtmlObject* p) { return std::make_unique<TLanguageEditHtmlObject>(p); });
}

}  // namespace vexo
