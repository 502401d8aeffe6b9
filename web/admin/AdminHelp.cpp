/*
 * Finds the help text that belongs to a page and either shows it as a page of its own or embeds it
 * in the current one. The menu hook derives a help path from the request URI, builds the Help link
 * from it and, when the request carries the parameter "help", loads that file into the help
 * column. Both ways of showing help go through ParseHelpFromParam, which sets HelpFile, and then
 * LoadHelpFile, which resolves the file inside the language's folder and fills its placeholders.
 * HelpModule and HelpSubModule are shared by both parsers, so the order of the parse calls
 * matters.
 */
#include "web/admin/AdminHelp.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"

namespace vexo {

namespace {

std::string HelpText(const std::string& text, const std::string& language) {
  return TranslateOrKeep(text, language);
}

void ReplaceEvery(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // is not replaced again and the loop ends.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

// Splits the first "/"-separated part off text (the part and its "/" are removed).
std::string TakeHelpSegment(std::string& text) {
  const size_t slash = text.find('/');
  std::string part = text.substr(0, slash);
  text = slash == std::string::npos ? "" : text.substr(slash + 1);
  return part;
}

// The help path as a parameter value: each segment URL-encoded, the "/" kept.
std::string HelpPathParam(const std::string& path) {
  std::string out, rest = path;
  while (true) {
    const size_t slash = rest.find('/');
    out += UrlEncode(rest.substr(0, slash));
    if (slash == std::string::npos) return out;
    out += "/";
    rest.erase(0, slash + 1);
  }
}

}  // namespace

void RemoveHelpParam(std::string& url) {
  const size_t at = url.find("help=");
  if (at != std::string::npos) {
    // Starts at the "=" and stops at the next "&" or the end. In "/admin/?a=1&help=x&b=2" the
    // parameter begins at 12 and its "&" is at 18, so 7 characters go and "/admin/?a=1&b=2"
    // remains.
    size_t end = at + 4;
    while (end < url.size() && url[end] != '&') ++end;
    url.erase(at, end < url.size() ? end - at + 1 : std::string::npos);
  }
  if (url.find('?') != std::string::npos) {
    if (!url.empty() && url.back() != '?' && url.back() != '&') url += "&";
  } else {
    url += "?";
  }
}

std::string ResolveHelpFile(const std::string& helpRoot, const std::string& helpFile) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = fs::canonical(helpRoot, ec);
  if (ec || helpFile.find('\0') != std::string::npos) return "";
  // relative_path() drops a leading "/", because joining an absolute path would replace root
  // altogether. canonical() resolves ".." and links and fails for a missing file, so the
  // comparison below sees the real location.
  const fs::path file = fs::canonical(root / fs::path(helpFile).relative_path(), ec);
  // An empty helpFile resolves to the folder itself and is turned away here, which makes
  // LoadHelpFile fall back to the index.
  if (ec || !fs::is_regular_file(file, ec)) return "";
  // Inside the help folder only: compare whole path elements.
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f)
    if (f == file.end() || *r != *f) return "";
  return file.string();
}

THelpHtmlObject::THelpHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) { Name = "help"; }

bool THelpHtmlObject::MayUseHelp() const { return Session && Session->HasRight("web_access"); }

std::string THelpHtmlObject::HelpParam() const { return Params ? Params->Value("help") : ""; }

THtmlObjectErrors THelpHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  // A session without the right gets the same answer as for an unknown function. Otherwise the
  // function name is not looked at: the page depends on the parameter alone.
  if (!MayUseHelp()) {
    ErrorMessage = "Function not found: " + functionName;
    return heNotFound;
  }
  try {
    ShowHelpPage();
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in THelpHtmlObject. Message: ") + e.what();
    return heException;
  }
  return heNone;
}

void THelpHtmlObject::ParseHelpFromUrl() {
  HelpModule.clear();
  HelpSubModule.clear();
  std::string target = RequestHeader ? RequestHeader->URI : "";
  target = target.substr(0, target.find('?'));
  if (target.empty()) return;
  if (target[0] == '/') target.erase(0, 1);
  HelpModule = TakeHelpSegment(target);
  // "/admin/users/5?a=1" gives "admin" and "users"; further segments are dropped.
  if (!target.empty()) HelpSubModule = TakeHelpSegment(target);
}

void THelpHtmlObject::ParseHelpFromParam() {
  HelpModule.clear();
  HelpSubModule.clear();
  std::string param = HelpParam();
  HelpFile = param;
  if (!param.empty()) {
    if (param[0] == '/') param.erase(0, 1);
    HelpModule = TakeHelpSegment(param);
    if (!param.empty()) HelpSubModule = TakeHelpSegment(param);
  }
  // "admin" becomes "admin/index.xml" and "admin/users" becomes "admin/users.xml". An empty
  // parameter stays empty.
  if (!HelpFile.empty() && HelpFile.find(".xml") == std::string::npos)
    HelpFile += HelpFile.find('/') != std::string::npos ? ".xml" : "/index.xml";
}

std::string THelpHtmlObject::LoadHelpFile(const std::string& helpFile, const std::string& baseUrl) {
  const std::string root = DataDir + "languages/" + Language + "/help/";
  std::string path = ResolveHelpFile(root, helpFile);
  if (path.empty()) path = ResolveHelpFile(root, "index.xml");
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string html = text.str();
  const std::string layout = Session ? Session->Layout : Layout;
  ReplaceEvery(html, "{HELPURL}", HtmlEscape(baseUrl));
  ReplaceEvery(html, "{HELPDATAURL}", "/file?name=" + UrlEncode("languages/" + Language + "/help/data"));
  ReplaceEvery(html, "{LAYOUTDATAURL}", "/file?name=" + UrlEncode("web/" + layout));
  return html;
}

void THelpHtmlObject::ShowHelpPage() {
  ParseHelpFromParam();
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(LoadHelpFile(HelpFile, BasePath + "help?help="));
  ResultString = BuildPage();
}

void THelpHtmlObject::AddInlineHelp() {
  std::string base = RequestHeader ? RequestHeader->URI : "";
  RemoveHelpParam(base);
  // The base is passed unescaped because LoadHelpFile escapes it when it fills {HELPURL}; escaping
  // here too would double it.
  AddHelp(LoadHelpFile(HelpFile, base + "help="));
}

void THelpHtmlObject::RenderBeforeChildren() {
  if (!MayUseHelp()) return;
  ParseHelpFromUrl();
  const bool window = Session->Settings.GetValue("global.help") == "window";
  const bool asked = !HelpParam().empty();
  const std::string path = HelpModule + (HelpSubModule.empty() ? "" : "/" + HelpSubModule);
  std::string url;
  bool active = false;
  if (!window) {
    url = RequestHeader ? RequestHeader->URI : "";
    RemoveHelpParam(url);
    url = HtmlEscape(url);
    // Without the parameter the link opens the help for this page; with it, the link leads to the
    // same address without help and so closes it.
    if (!asked)
      url += "help=" + HtmlEscape(HelpPathParam(path));
    else
      active = true;
  } else {
    url = BasePath + "help?help=" + HtmlEscape(HelpPathParam(path));
  }
  AddMenuEntry("help", HtmlEscape(HelpText("Help", Language)), url, "", active);
  // HelpModule still holds the module of the URI here. The page "help" is left out because it
  // shows the file in its main column; ParseHelpFromParam then overwrites the module, so the test
  // has to come first.
  if (asked && !window && HelpModule != "help") {
    ParseHelpFromParam();
    AddInlineHelp();
  }
}

void RegisterHelpFamily() {
  WebPageFamilies().Register("help", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<THelpHtmlObject>(root);
  });
}

}  // namespace vexo
