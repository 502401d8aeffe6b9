#pragma once
// The administration area below "admin": for a session with "admin_isadmin" it
// mounts the registered administration pages (AdminPages()), writes the access-log
// entry, answers its own functions (welcome, status, logs, update and backup,
// uploads, backup downloads, restart) and contributes the "Admin" menu entry and
// the administration menu row. Without the right every path below "admin" is
// "Function not found".
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - an uploaded update package is stored under a name the server makes; the
//   watchdog installs it only after checking its signature;
// - a restore parses the XML without any entity expansion and with a size limit,
//   writes the backed-up rows back through the replicated road (see AdminBackup.h),
//   reports refused rows, keeps the current secrets and then asks for a restart;
// - the "message" parameter is URL-encoded on redirects and escaped when shown.
//
// One page object per request on the worker thread that serves it.
#include <string>
#include <utility>
#include <vector>

#include "db/RowRecord.h"
#include "base/DateTime.h"
#include "web/WebServer.h"

namespace vexo {

// The child pages of the administration area, each under its path segment with a
// factory that gets the admin object as parent. They are mounted in the fixed order
// "settings", "users", "groups", "roles", "pacsaccess", "routing", "worklist",
// "accesslog", "tools", "defaultwebsettings", "statistics" (others after them in
// registration order); a page that is not registered is simply absent.
TPageFamilyRegistry& AdminPages();

// The moment the program started (local time), base of every uptime shown.
TDateTime ServerStartTime();

class TAdminHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TAdminHtmlObject(TDynamicHtmlObject* parent);

  // Set when the request is answered by this object rather than by a child.
  bool HandlesRequest = false;

  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;
  void RenderAfterChildren() override;

  void ShowMain();
  void ShowInfo();
  void ShowLog();
  void ShowDebugLog();
  void ShowUpdate();
  void DownloadBackup();
  void DownloadFullBackup();
  void UploadUpdate();
  void UploadConfig();
  void Restart(int mode);

  std::string GetDiskUsageHtml();
  std::string GetNetworkHtml();
  std::string GetServerStatusHtml();
  std::string GetLoadHtml();
  std::string GetCpuUsageHtml();
  std::string GetMemoryHtml();

 private:
  bool IsAdmin() const;
  std::string T(const std::string& text) const;
  void AnswerPage(const std::string& body);
  void RedirectWithMessage(const std::string& message, const std::string& suffix = "");
  std::string UptimeValues(std::string& days, std::string& time) const;
  std::string GetUpdateUploadHtml();
  std::string GetBackupHtml();
  std::string UploadFormHtml(const std::string& action);
  void ShowLogLines(bool all);
};

// Row helpers the administration pages share.
// The messages for posted values too long for their columns, each ending in
// "<br />\n": fields are (caption, value) pairs, checked against the declared length
// of the column named like the caption in the table's empty row (bytes of the text).
std::string ColumnLengthErrors(const TBaseDataset& emptyRow,
                               const std::vector<std::pair<std::string, std::string>>& fields,
                               const std::string& language);
// Sets a column of the row when the table has it.
void SetColumnIfPresent(TBaseDataset& row, const std::string& column, const std::string& value);
// A non-null date-time column of the row moved from UTC to local time.
void ShiftColumnToLocalTime(TBaseDataset& row, const std::string& column);
// Rewrites a non-null patient's name column (dcm100010) of the row in the form of the name template.
void FormatPatientNameColumn(TBaseDataset& row, const std::string& nameTemplate);

// Registers the family "admin" with the web dispatch.
void RegisterAdminFamily();

}  // namespace vexo
