/*
 * Shows the index of the admin tools and mounts the tool pages below it. The registration
 * functions at the end have to run first; HandleRequest then mounts what ToolsPages holds before
 * the base class handles the request, and ShowMain lists the blocks whose page is in that same
 * registry. Every step depends on IsAdmin: without the right nothing is mounted, no menu item is
 * added and the index is answered as not found.
 */
#include "web/tools/ToolsHtmlObject.h"

#include <memory>
#include <vector>

#include "base/Translate.h"
#include "db/AccessLog.h"
#include "session/SessionInfo.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/tools/AccessLogHtmlObject.h"
#include "web/tools/CertificatesManager.h"
#include "web/tools/ContextGroups.h"
#include "web/tools/DBEdit.h"
#include "web/tools/FactoryReset.h"
#include "web/tools/LanguageEdit.h"
#include "web/tools/PatientCleanup.h"
#include "web/tools/StatisticsHtmlObject.h"
#include "web/tools/StorageManager.h"
#include "web/tools/TransferSyntaxPages.h"
#include "web/tools/WebSettingsHtmlObject.h"
#include "web/tools/WorklistMappingRule.h"

namespace vexo {

namespace {

// Checked through IsAdmin for mounting, access logging, the index and the menu item alike.
constexpr const char* kToolsAdminRight = "admin_isadmin";

// The tool pages in the order they are mounted.
const std::vector<std::string> kToolsPageOrder = {
    "langedit",      "storage",    "ceritficates",         "dbedit",           "fixabnormalpatid",
    "contextgroups", "mergedublicatedpatients", "testfuzzy", "olddataremover", "showtransfersyntaxes",
    "showtestmaxfiles", "worklistmappingrule", "factoryreset"};

// One block of the index: shown when the page of segment is registered.
struct TToolBlock {
  // Compared with the registered page names. It need not be unique: "dbedit" stands for both "DB
  // Edit" and "DB Backup", which appear or vanish together.
  const char* segment;
  const char* title;
  // Each line is translated on its own, so a sentence must not be split over two entries.
  std::vector<const char*> lines;
  // Has no leading "/", because BasePath brings it: with BasePath "/" the storage block links to
  // "/admin/tools/storage".
  const char* linkPath;  // below the base path
  // Text of the link; the title is the heading above the lines.
  const char* caption;
};

// Built once, at the first call. The order here is the order on the index and is independent of
// kToolsPageOrder. The texts are also what T looks up, so changing even one letter of a text needs
// the same change in the translations.
const std::vector<TToolBlock>& ToolBlocks() {
  static const std::vector<TToolBlock> blocks = {
      {"storage",
       "Storage",
       {"Manage the locations where the DICOM files will be archived on the PACS server.",
        "Klick the link to start the \"Storage\" tool."},
       "admin/tools/storage",
       "Storage"},
      {"ceritficates",
       "Ceritficates",
       {"Manage the certificates for secure web and dicom access.",
        "Klick the link to start the \"Ceritficates\" tool."},
       "admin/tools/ceritficates",
       "Ceritficates"},
      {"langedit",
       "Languages",
       {"With this tool you can improve the translations used by the PACS server.",
        "Klick the link to start the \"Languages\" tool."},
       "admin/tools/langedit",
       "Languages"},
      {"dbedit",
       "DB Edit",
       {"This is a tool for adding, editing and deleting datasets from the database.",
        "Also included is a tool to transform wrong written patient names.",
        "Klick the link to start the \"DB Edit\" tool."},
       "admin/tools/dbedit",
       "DB Edit"},
      {"dbedit",
       "DB Backup",
       {"This tool creates a backup of the database.",
        "The backup will be stored in the directory where the database file is located.",
        "Please ensure that enough storage space is available.", "Klick the link to start the backup."},
       "admin/tools/dbedit/backupdb",
       "Backup Database"},
      {"showtestmaxfiles",
       "Max File Handles",
       {"With this tool you can test how many open files are supportet by this system."},
       "admin/tools/showtestmaxfiles",
       "Max File Handles"},
      {"showtransfersyntaxes",
       "Transfer Syntax",
       {"List all Transfer Syntax available on this system."},
       "admin/tools/showtransfersyntaxes",
       "Transfer Syntax"},
      {"fixabnormalpatid",
       "Fix Abnormal Patient ID",
       {"This tool is intended to fix the usage of a single ID used for several patients.",
        "It will work only when the patients have several IDs.",
        "E.g.: Let us assume that three patients have the ID \"0\" and each one have a valid, unique ID like "
        "\"3562324\", or \"9874353\".",
        "All studies of those patients will be referred only by the first patient with the ID \"0\".",
        "This happends, because then a study from the second or third patient is stored, the server will look up "
        "the patient ids and finds a matching \"0\" from the first  patient."},
       "admin/tools/fixabnormalpatid",
       "Fix Abnormal Patient ID"},
      {"contextgroups",
       "DICOM Context Groups",
       {"This is a tool to manage the DICOM Context Groups.",
        "All in the DICOM standard defind Context Groups are listed here.",
        "One can use the Context Group to display select boxes in the web ris application."},
       "admin/tools/contextgroups",
       "DICOM Context Groups"},
      {"mergedublicatedpatients",
       "Merge dublicated Patients",
       {"This tool will merge all patients who have the same name and birthdate.",
        "The name must excactly match, Upper- or lowercase writing is ignored."},
       "admin/tools/mergedublicatedpatients",
       "Merge dublicated Patients"},
      {"olddataremover",
       "Remove Old Data",
       {"This tool will remove all old data prior to a given date."},
       "admin/tools/olddataremover",
       "Remove Old Data"},
      {"worklistmappingrule",
       "Edit Worklist Mapping Rule",
       {"This tool will allow you to edit the worklist mapping rule.",
        "The worklsit mapping rule can be defined in JSON format.",
        "The program needs to restart for applying the changes."},
       "admin/tools/worklistmappingrule",
       "Edit Worklist Mapping Rule"},
  };
  return blocks;
}

// A name whose factory is empty counts as not registered, since no page could be created from it.
bool Registered(const std::vector<std::pair<std::string, TPageFamilyFactory>>& pages, const std::string& segment) {
  for (const auto& [name, factory] : pages)
    if (name == segment && factory) return true;
  return false;
}

}  // namespace

// Created at the first call, so registration code can use it regardless of the order in which
// static objects are initialised. All callers share this one registry.
TPageFamilyRegistry& ToolsPages() {
  static TPageFamilyRegistry registry;
  return registry;
}

// Name is also the path segment: PageFunctionAction builds addresses from it, and it has to agree
// with the name in RegisterToolsPages and the "admin/tools" links.
TToolsHtmlObject::TToolsHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) { Name = "tools"; }

// A request without a session is simply not an admin; the order of the test keeps the null pointer
// from being used.
bool TToolsHtmlObject::IsAdmin() const { return Session && Session->HasRight(kToolsAdminRight); }

// Returns plain text. Callers escape it when they put it into markup.
std::string TToolsHtmlObject::T(const std::string& text) const { return TranslateOrKeep(text, Language); }

THtmlObjectErrors TToolsHtmlObject::HandleRequest(THttpThrd* thrd) {
  if (IsAdmin()) {
    // Has to come before the base class call, so that the tool pages exist when the request is
    // passed on. The test for empty Children keeps a second request on the same object from
    // mounting them twice.
    if (Children.empty()) MountRegisteredPages(*this, ToolsPages(), kToolsPageOrder);
    // Session can be used without a test, as IsAdmin has just found it set. The entry is written
    // before the request is handled, so it does not depend on the outcome.
    AccessLog().Log(Session->UserID, Session->IPAddress, "", "", "admin", "tools", atRead);
  }
  return TDualMenuHtmlObject::HandleRequest(thrd);
}

// A user without the right gets the same answer as for an unknown function name, even for "main".
THtmlObjectErrors TToolsHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  if (IsAdmin() && (functionName.empty() || functionName == "main")) {
    try {
      ShowMain();
      return heNone;
    } catch (const std::exception& e) {
      // Turns a failure while building the index into an error code with its message, instead of
      // letting the exception pass to the caller.
      ErrorMessage = e.what();
      return heException;
    }
  }
  ErrorMessage = "Function not found: " + functionName;
  return heNotFound;
}

void TToolsHtmlObject::RenderBeforeChildren() {
  if (!IsAdmin()) return;
  AddModelMenuItem(HtmlEscape(T("Tools")), "", BasePath + "admin/tools", OnRequestPath);
}

void TToolsHtmlObject::ShowMain() {
  // Fetched once, so that all blocks are tested against the same list.
  const auto pages = ToolsPages().Families();
  std::string html = "<div class=\"adminwelcome\"><h1>" + HtmlEscape(T("Tools")) + "</h1></div>\n";
  html += "<div class=\"alert alert-warning\" style=\"min-width: 80%\">\n<h2>" + HtmlEscape(T("Warning")) +
          "</h2>\n<b>" +
          HtmlEscape(T("The tools on this side are not intended for regulary usage. They may cause harm on the "
                       "accessibility of the stored data. Use them with care.")) +
          "</b>\n";
  for (const TToolBlock& block : ToolBlocks()) {
    // Leaves out tools that were not registered, so the index has no links to pages that were
    // never mounted.
    if (!Registered(pages, block.segment)) continue;
    // Translate first, escape second: several texts contain quotes, and an escaped text would no
    // longer match its translation.
    html += "<p></p>\n<b>" + HtmlEscape(T(block.title)) + "</b>\n<p>";
    for (const char* line : block.lines) html += HtmlEscape(T(line)) + "\n";
    html += "</p>\n<div class=\"navlink\"><a href=\"" + HtmlEscape(BasePath + block.linkPath) + "\">" +
            HtmlEscape(T(block.caption)) + "</a></div>\n";
  }
  html += "</div>\n";
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(html);
  // Comes last, since the page is built from the body added just before.
  ResultString = BuildPage();
}

// Gives the absolute address of a page's function, for use as a form action. A relative action
// would change its target when the page address ends with "/"; this one does not.
std::string PageFunctionAction(const TDynamicHtmlObject& page, const std::string& function) {
  // Grows from the end to the front: "insertgroup" becomes "contextgroups/insertgroup", then
  // "tools/contextgroups/insertgroup", then "admin/tools/contextgroups/insertgroup". With an empty
  // function the path ends at the page's own name, without a trailing "/".
  std::string path = function;
  // The root object answers the base path itself and adds no segment.
  for (const TDynamicHtmlObject* o = &page; o->Parent; o = o->Parent) path = o->Name + (path.empty() ? "" : "/" + path);
  // Already escaped for an attribute, so callers must not escape it again.
  return HtmlEscape(page.BasePath + path);
}

// Registers only a factory; the object is created when the admin page is mounted, with p as its
// parent.
void RegisterToolsPages() {
  AdminPages().Register("tools", [](TDynamicHtmlObject* p) { return std::make_unique<TToolsHtmlObject>(p); });
}

// Call this before requests are served: an object that already has children does not mount pages
// registered later. The order of the calls does not set the order on the index, which comes from
// ToolBlocks. A new tool needs its call here and a block there to be listed.
void RegisterAllToolsLibraryPages() {
  RegisterToolsPages();
  RegisterContextGroupsPage();
  RegisterTransferSyntaxPages();
  RegisterStorageToolPages();
  RegisterCleanupTools();
  RegisterWebSettingsPages();
  RegisterLanguageEditPage();
  RegisterWorklistMappingRulePage();
  RegisterDBEditPage();
  RegisterCertificatesPage();
  RegisterFactoryResetPage();
  RegisterStatisticsPage();
  RegisterAccessLogPages();
}

}  // namespace vexo
