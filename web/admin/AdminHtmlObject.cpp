/*
 * Serves the administration area: it checks the admin right, maps a function name to a method, and
 * answers with a page, a download or a redirect. Status pages gather their figures at request time
 * into HTML boxes and pass them to AnswerPage. Uploads are written as new files below the data
 * folder, and their outcome travels as a message in a redirect to the welcome page, which displays
 * it. A restore replaces the database tables first and writes the remaining configuration only if
 * that succeeded. The menu hooks rely on HandlesRequest, which is set before a function runs. A
 * few helpers for dataset rows stand at the end.
 */
#include "web/admin/AdminHtmlObject.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "db/AccessLog.h"
#include "db/ContextGroups.h"
#include "db/DBInterface.h"
#include "dicom/HugeStream.h"
#include "dicom/PersonName.h"
#include "imaging/DataCache.h"
#include "base/Crypto.h"
#include "base/FileUtils.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "storage/DicomFileImporter.h"
#include "storage/FileStorePaths.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/admin/AdminBackup.h"
#include "web/admin/AdminStatus.h"

namespace vexo {

namespace {

const char* const kAdminRight = "admin_isadmin";

const std::vector<std::string> kAdminPageOrder = {"settings", "users",     "groups",    "roles",
                                                  "pacsaccess", "routing", "worklist",  "accesslog",
                                                  "tools",    "defaultwebsettings", "statistics"};

// Taken when the program starts (static initialisation), not when the first page asks.
const TDateTime kServerStartTime = NowLocal();

// Fills the file-name text input next to a file input; the same on every upload page.
const char* const kUploadScript =
    "<script>\n"
    "$(document).on('change', '.btn-file :file', function() {\n"
    "  var input = $(this), numFiles = input.get(0).files ? input.get(0).files.length : 1,\n"
    "      label = input.val().replace(/\\\\/g, '/').replace(/.*\\//, '');\n"
    "  var text = numFiles > 1 ? numFiles + ' files selected' : label;\n"
    "  var target = input.parents('.input-group').find(':text');\n"
    "  if (target.length) target.val(text); else if (text) alert(text);\n"
    "});\n"
    "</script>\n";

// The result includes the dot and comes from the last one only: "a.tar.GZ" gives ".gz", a name
// without a dot gives "".
std::string LowerExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : LowerCase(name.substr(dot));
}

std::string StreamText(THugeStream& data) {
  std::string text(static_cast<size_t>(data.GetSize()), '\0');
  data.Seek(0, soBeginning);
  int64_t got = text.empty() ? 0 : data.Read(text.data(), static_cast<int64_t>(text.size()));
  // Read may deliver less than asked, so the text is cut to what arrived; a negative result counts
  // as nothing and gives "".
  text.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  return text;
}

// Writes a new file (never an existing one, never through a link) of mode 0640.
void WriteNewFile(const std::string& path, THugeStream* data, const std::string* text) {
  // O_EXCL makes an already existing name an error instead of overwriting that file, and
  // O_NOFOLLOW refuses a link as the last path element.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) throw std::runtime_error("Unable to create file " + path);
  // write() may take only part of the block, so the loop advances by what was accepted. On failure
  // the partial file is removed before the exception leaves, so that no truncated upload stays in
  // the folder.
  auto put = [&](const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        throw std::runtime_error("Unable to write file " + path);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  };
  // Callers pass either text or data and null for the other; if both were given, the text would
  // come first in the file.
  if (text) put(text->data(), text->size());
  if (data) {
    data->Seek(0, soBeginning);
    // The stream is copied in blocks of 64 KiB, so a large package is not held in memory a second
    // time.
    char buffer[65536];
    for (int64_t got; (got = data->Read(buffer, sizeof(buffer))) > 0;) put(buffer, static_cast<size_t>(got));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("Unable to write file " + path);
}

// A name the server makes for a dropped file: a time stamp and random digits.
std::string DropFileName(const char* prefix, const char* extension) {
  // The time stamp has a resolution of one second, and the random part separates files dropped
  // within the same second. Should two names still match, WriteNewFile throws.
  return std::string(prefix) + FormatDateTime("yyyymmddhhnnss", NowLocal()) + "-" + RandomHex(8, false) + extension;
}

// Title and content are inserted as they are, so the caller has to escape them.
std::string Box(const std::string& title, const std::string& content) {
  return "<div class=\"containeritem\">\n<div class=\"header\"><h3>" + title +
         "</h3></div>\n<div class=\"containeritemcontent\">\n" + content + "</div>\n</div>\n";
}

std::string Item(const std::string& html) { return "<div class=\"contentitem\">" + html + "</div>\n"; }

}  // namespace

TPageFamilyRegistry& AdminPages() {
  // Built on the first call, so code that registers a page during static initialisation finds a
  // constructed registry whatever the order of the source files.
  static TPageFamilyRegistry registry;
  return registry;
}

TDateTime ServerStartTime() { return kServerStartTime; }

TAdminHtmlObject::TAdminHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) { Name = "admin"; }

// False without a session. Code behind this check may therefore use Session without testing it
// again.
bool TAdminHtmlObject::IsAdmin() const { return Session && Session->HasRight(kAdminRight); }

// The result is not escaped. Plain captions are wrapped in HtmlEscape by the callers; templates
// that contain markup such as <b> are not, so there the inserted values must be escaped one by
// one.
std::string TAdminHtmlObject::T(const std::string& text) const {
  return TranslateOrKeep(text, Language);
}

THtmlObjectErrors TAdminHtmlObject::HandleRequest(THttpThrd* thrd) {
  if (IsAdmin()) {
    // The sub-pages are mounted before the base class handles the request, and only for an
    // administrator; for other sessions this method adds none. The test for empty Children keeps a
    // second call from mounting them twice.
    if (Children.empty()) MountRegisteredPages(*this, AdminPages(), kAdminPageOrder);
    AccessLog().Log(Session->UserID, Session->IPAddress, "", "", "admin", "main", atRead);
  }
  return TDualMenuHtmlObject::HandleRequest(thrd);
}

THtmlObjectErrors TAdminHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  // Set before the dispatch because RenderBeforeChildren and RenderAfterChildren use it to decide
  // which menu entry is active.
  HandlesRequest = true;
  if (IsAdmin()) {
    const std::string& f = functionName;
    try {
      bool handled = true;
      if (f.empty() || f == "main")
        ShowMain();
      else if (f == "info")
        ShowInfo();
      else if (f == "infolog")
        ShowLog();
      else if (f == "infologdebug")
        ShowDebugLog();
      else if (f == "update")
        ShowUpdate();
      else if (f == "downloadbackup")
        DownloadBackup();
      else if (f == "downloadbackupfull")
        DownloadFullBackup();
      else if (f == "uploadupdate")
        UploadUpdate();
      else if (f == "uploadconfig")
        UploadConfig();
      else if (f == "restart")
        Restart(0);
      else
        handled = false;
      // An unknown name falls through to the same "not found" answer that a session without the
      // admin right gets, so the answer does not tell the two cases apart.
      if (handled) return heNone;
    } catch (const std::exception& e) {
      ErrorMessage = std::string("Exception in TAdminHtmlObject. Message: ") + e.what();
      return heException;
    }
  }
  ErrorMessage = "Function not found: " + functionName;
  return heNotFound;
}

void TAdminHtmlObject::RenderBeforeChildren() {
  if (!IsAdmin()) return;
  // The top menu entry is added on pages outside the administration too; the side menu entries
  // below it require OnRequestPath.
  AddMenuEntry("admin", HtmlEscape(T("Admin")), BasePath + Name, HtmlEscape(T("Administration")), OnRequestPath);
  if (OnRequestPath)
    AddModelMenuItem(HtmlEscape(T("Home")), "", BasePath + Name, FunctionName.empty() && HandlesRequest);
}

void TAdminHtmlObject::RenderAfterChildren() {
  if (!IsAdmin() || !OnRequestPath) return;
  const std::string info = HtmlEscape(T("Info"));
  // This entry has no address: it is the heading under which the four entries below are placed, by
  // passing its caption as their parent. Both must use the same escaped text, hence the shared
  // variable.
  AddModelMenuItem(info, "", "", FunctionName == "infolog");
  // The captions and titles are translation keys and are escaped only after translation.
  // Statistics has no activeOn because it is a registered sub-page, not a function dispatched by
  // this class.
  const struct {
    const char* caption;
    const char* title;
    const char* path;
    const char* activeOn;
  } entries[] = {{"System Info", "Server Status Information", "admin/info", "info"},
                 {"Statistics", "Show System Statistics", "admin/statistics", nullptr},
                 {"Update System", "Upload an Update File", "admin/update", "update"},
                 {"Logging", nullptr, "admin/infolog", "infolog"}};
  for (const auto& e : entries)
    AddModelMenuItem(HtmlEscape(T(e.caption)), e.title ? HtmlEscape(T(e.title)) : "", BasePath + e.path,
                     HandlesRequest && e.activeOn && FunctionName == e.activeOn, {info});
}

void TAdminHtmlObject::AnswerPage(const std::string& body) {
  ResultType = hrString;
  ContentType = "text/html";
  // The body has to be added before BuildPage, which produces the final text. An exception from
  // BuildPage reaches the caller with the result type and content type already set.
  AddBodyMain(body);
  ResultString = BuildPage();
}

void TAdminHtmlObject::RedirectWithMessage(const std::string& message, const std::string& suffix) {
  ResultType = hrRedirect;
  // The message is encoded here, while the suffix is appended unchanged and must already be a
  // complete parameter text starting with "&". ShowMain reads the message back and escapes it for
  // display.
  RedirectUrl = BasePath + "admin?message=" + UrlEncode(message) + suffix;
}

std::string TAdminHtmlObject::UptimeValues(std::string& days, std::string& time) const {
  // The difference is in days, with the time of day as fraction: 2.25 gives "2" days and a time of
  // six hours. The lower bound of zero covers a clock that was set back after the start. The
  // return value is the formatted start time.
  const TDateTime uptime = std::max(0.0, NowLocal() - ServerStartTime());
  days = std::to_string(static_cast<long long>(uptime));
  time = TimeToStrEx(uptime - static_cast<double>(static_cast<long long>(uptime)), FormatSettings);
  return FormatDateTimeEx("dddddd t", ServerStartTime(), FormatSettings);
}

// ---- welcome, status and log pages ----

void TAdminHtmlObject::ShowMain() {
  std::string days, time;
  const std::string start = UptimeValues(days, time);
  std::string body;
  const std::string message = Params ? Params->Value("message") : "";
  // The message comes from the address of the request, so it is escaped like other outside text.
  if (!message.empty()) body += "<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>\n";
  body += "<div class=\"adminwelcome\"><h1>" + HtmlEscape(T("Welcome")) + "</h1></div>\n";
  std::string content = "<p>" + FillFormat(T("This is the <b>%s</b>."), {HtmlEscape(ProductTitle)}) + "<ul><li>" +
                        FillFormat(T("Version Number: <b>%s</b>."), {"5.3.0"}) + "</li><li>" +
                        FillFormat(T("OS / CPU: <b>%s, %s</b>."), {"Linux", "x86_64"}) + "</li></ul></p>\n";
  content += "<p>" +
             FillFormat(T("The server has been running since <b>%s</b>.<br />Uptime is <b>%s days, %s</b>."),
                        {HtmlEscape(start), days, HtmlEscape(time)}) +
             "</p>\n";
  body += "<div class=\"row vexocontainer\">\n<div class=\"col-md-6\">\n" + Box(HtmlEscape(T("Information")), content) +
          "</div>\n</div>\n";
  try {
    AnswerPage(body);
  } catch (const std::exception& e) {
    // AnswerPage sets the result type and content type before it builds the page, so only the text
    // needs replacing. The request then still counts as handled, and the dispatcher returns
    // heNone.
    ResultString = HtmlEscape(e.what());
  }
}

void TAdminHtmlObject::ShowInfo() {
  std::string body = "<h2>" + HtmlEscape(T("Server Status Information")) + "</h2>\n";
  // Building this page takes at least a quarter of a second, because GetCpuUsageHtml waits between
  // two measurements.
  body += "<div class=\"row vexocontainer\">\n<div class=\"col-md-6\">\n" + GetDiskUsageHtml() + GetNetworkHtml() +
          GetServerStatusHtml() + "</div>\n<div class=\"col-md-6\">\n" + GetLoadHtml() + GetCpuUsageHtml() +
          GetMemoryHtml() + "</div>\n</div>\n";
  AnswerPage(body);
}

std::string TAdminHtmlObject::GetDiskUsageHtml() {
  const char sep = FormatSettings.ThousandSeparator;
  // Needs total > 0, since it divides by it; both uses check this first. Sizes are shown in units
  // of 10^9 bytes. With 250 GB free of 1000 GB the text says 25% free and the bar, which shows the
  // used part, is 75 wide.
  auto spaceItem = [&](const std::string& head, int64_t freeBytes, int64_t total) {
    const int freePercent = RoundPercent(static_cast<double>(freeBytes) * 100.0 / static_cast<double>(total));
    return Item(head +
                FillFormat(T("Free space: <b>%.0n GB</b>, Total space: <b>%.0n GB</b>, Relative free: <b>%d%%</b>"),
                           {FormatThousands(freeBytes / 1e9, sep), FormatThousands(total / 1e9, sep),
                            std::to_string(freePercent)}) +
                "<div class=\"progress\">" + ProgressBar(FreeSpaceBarState(freePercent), 100 - freePercent) +
                "</div>");
  };
  std::string content;
  if (DB) {
    auto rows = DB->SelectDatasets(
        "SELECT a.ID, a.Name, a.PATH, a.storagetype FROM FILESTORPATH a order by a.storagetype, a.name", {}, 10000);
    for (size_t i = 0; i < rows->Count(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      auto text = [&](const char* name) { return RowFieldText(row, name); };
      // The presets are reset for each row, so a value from the previous storage cannot be shown
      // for a path whose size was not determined. Such a row is left out by the check of total.
      int64_t freeBytes = -1, total = -1;
      GetDiskSpace(text("path"), freeBytes, total);
      if (total <= 0) continue;
      content += spaceItem(FillFormat(T("File storage: <b>%s</b> <br />"), {HtmlEscape(text("name"))}) +
                               FillFormat(T("Type: <b>%s</b>; "), {HtmlEscape(text("storagetype"))}) +
                               FillFormat(T("Path: <b>%s</b> <br />"), {HtmlEscape(text("path"))}),
                           freeBytes, total);
    }
  }
  const std::string dbDir = ExtractFileDir(Settings().GetDBDatabase());
  int64_t freeBytes = -1, total = -1;
  // A database setting without a directory part gives an empty dbDir; total then stays -1 and the
  // DB item is omitted.
  if (!dbDir.empty()) GetDiskSpace(dbDir, freeBytes, total);
  if (total > 0)
    content += spaceItem(FillFormat(T("DB storage: <b>%s</b> <br />"), {HtmlEscape(dbDir)}), freeBytes, total);
  return Box(HtmlEscape(T("Disk usage")), content);
}

std::string TAdminHtmlObject::GetNetworkHtml() {
  std::string content;
  for (const auto& i : GetNetworkInterfaces()) {
    std::string addresses;
    // The addresses are joined first and escaped as one text further down.
    for (const auto& a : i.Addresses) addresses += (addresses.empty() ? "" : " / ") + a;
    content += Item(FillFormat(T("Interface: <b>%s</b> - Address: <b>%s</b>, Mac: <b>%s</b>."),
                               {HtmlEscape(i.Name), HtmlEscape(addresses), HtmlEscape(i.HardwareAddress)}));
  }
  return Box(HtmlEscape(T("Network")), content);
}

std::string TAdminHtmlObject::GetServerStatusHtml() {
  std::string days, time;
  const std::string start = UptimeValues(days, time);
  std::string content;
  content += Item(FillFormat(
      T("<b>Server uptime:</b> The server has been running since: <b>%s</b>. Uptime is: <b>%s</b> days, <b>%s</b>."),
      {HtmlEscape(start), days, HtmlEscape(time)}));
  // Without a database both numbers are shown as 0, so the page stays usable for finding out why.
  content += Item(FillFormat(T("<b>Database Connections: %d</b> of <b>%d</b> are in use."),
                             {std::to_string(DB ? DB->GetUsedConnectionCount() : 0),
                              std::to_string(DB ? DB->GetMaxConnectionCount() : 0)}));
  // A peer of another release (a rolling upgrade) or one that did not answer holds
  // replication back: this server keeps what it writes until their structure matches.
  if (DB && DB->Replication().Held())
    content += Item(FillFormat(T("<b>Replication:</b> held back: %s. This server keeps what it writes and sends it "
                                 "once the table structure of every peer matches its own."),
                               {HtmlEscape(DB->Replication().HeldReason())}));
  content += Item(FillFormat(T("<b>Session Cache:</b> Number of session in cache: <b>%d</b>."),
                             {std::to_string(SessionCache().GetSessionCount())}));
  content += Item(FillFormat(T("<b>Open File Handles:</b> <b>%d</b>."), {std::to_string(GetOpenFileHandleCount())}));
  content += Item(FillFormat(T("<b>User Limits:</b> <b>%d</b> open files allowed."),
                             {std::to_string(GetMaxOpenFileHandles())}));
  content += Item(FillFormat(T("<b>User Notification:</b> Number of user event pairs: <b>%d</b>."),
                             {std::to_string(EventReceiverCount())}));
  content += Item(FillFormat(T("<b>DICOM Context Mapping:</b> Number of cached DICOM context groups: <b>%d</b>."),
                             {std::to_string(ContentMappingResource().GetCount())}));
  if (StorageControler) {
    // Only EVexoException is swallowed here. Another exception type would end the whole page and
    // be reported by the dispatcher as heException.
    TFastStorageImporter::TSpoolCounts spool;
    try {
      spool = TFastStorageImporter::CountSpool(*StorageControler);
    } catch (const EVexoException&) {  // no storage location, so no spool
    }
    content += Item(FillFormat(
        T("<b>Fast Storage:</b> <b>%d</b> received objects wait to be indexed; <b>%d</b> lie in the folder FAILED."),
        {std::to_string(spool.waiting), std::to_string(spool.failed)}));
  }
  int64_t maxMiB = 0, usedMiB = 0;
  if (auto cache = GlobalDataCache()) {
    // Integer division rounds down to full MiB: 1500000 bytes are shown as 1. Without a cache both
    // values stay 0, and ImageCacheBar is called with 0 of 0.
    maxMiB = cache->GetMaxImageCacheSize() / 1048576;
    usedMiB = cache->GetTotalSize() / 1048576;
  }
  const TCacheBar bar = ImageCacheBar(usedMiB, maxMiB);
  content += Item(FillFormat(T("<b>DICOM Image Cache Size:</b> Max size: <b>%d</b> MB, used: <b>%d</b> MB."),
                             {std::to_string(maxMiB), std::to_string(usedMiB)}) +
                  "<div class=\"progress\">" + ProgressBar(bar.State, bar.Width) + "</div>");
  return Box(HtmlEscape(T("Internal Server Status")), content);
}

std::string TAdminHtmlObject::GetLoadHtml() {
  const TLoadInfo load = ParseLoadAvg(ReadProcFile("loadavg"));
  // Format writes a point, which is then replaced by the separator of the user's settings: 0.5
  // becomes "0,50" where that is a comma. The %f places in the template receive this finished
  // text.
  auto two = [&](double v) {
    std::string s = Format("%.2f", v);
    std::replace(s.begin(), s.end(), '.', FormatSettings.DecimalSeparator);
    return s;
  };
  std::string content = Item(FillFormat(T("Tasks: <b>%d</b> total, <b>%d</b> running"),
                                        {std::to_string(load.Total), std::to_string(load.Running)}));
  content += Item(FillFormat(T("Load average: <b>%f %f %f</b>"), {two(load.Load1), two(load.Load5), two(load.Load15)}));
  return Box(HtmlEscape(T("Load")), content);
}

std::string TAdminHtmlObject::GetCpuUsageHtml() {
  // The counters in /proc/stat grow from system start, so one reading says nothing about the
  // current load. Two readings 250 ms apart are compared instead.
  const auto first = ParseCpuStat(ReadProcFile("stat"));
  const int lines = static_cast<int>(first.size());
  // A sleep function in StatusSources takes the place of the real wait. It must be checked before
  // use, since it may be unset.
  auto& sleep = StatusSources().Sleep;
  if (sleep)
    sleep(250);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // The number of entries from the first reading is passed along, tying the second parse to the
  // same set of lines.
  const auto second = ParseCpuStat(ReadProcFile("stat"), lines);
  std::string content;
  const auto usage = CpuUsageBetween(first, second);
  // The text gives the sum while the bar has two parts: 30% user and 10% system read "40%" and are
  // drawn as 30 and 10 side by side.
  for (size_t i = 0; i < usage.size(); ++i)
    content += FillFormat(T("CPU %d usage: <b>%d%%</b>."),
                          {std::to_string(i), std::to_string(usage[i].UserPercent + usage[i].SystemPercent)}) +
               "<div class=\"progress\">" + ProgressBar("progress-normal", usage[i].UserPercent) +
               ProgressBar("progress-cached", usage[i].SystemPercent) + "</div>\n";
  return Box(HtmlEscape(T("CPU usage")), Item(content));
}

std::string TAdminHtmlObject::GetMemoryHtml() {
  const TMemInfo m = ParseMemInfo(ReadProcFile("meminfo"));
  const char sep = FormatSettings.ThousandSeparator;
  // The values are in kB. The division is done on integers, so the result is rounded down to full
  // MB before formatting.
  auto mb = [&](int64_t kb) { return FormatThousands(static_cast<double>(kb / 1024), sep); };
  std::string content = FillFormat(
      T("Memory usage: <b>%.0n</b> MB total, <b>%.0n</b> MB used (thereof %.0n MB cached and %.0n MB buffered), "
        "<b>%.0n</b> MB free."),
      {mb(m.MemTotal), mb(m.MemTotal - m.MemFree), mb(m.Cached), mb(m.Buffers), mb(m.MemFree)});
  // The 1.0 avoids a division by zero when no total could be read from meminfo.
  const double total = m.MemTotal > 0 ? static_cast<double>(m.MemTotal) : 1.0;
  // The bar treats cached and buffered memory as free, unlike the "used" figure in the text. With
  // 1000 total, 200 free, 250 cached and 50 buffered, memFree is 50: the bar shows 50 used, 25
  // cached and 5 buffered, leaving 20 empty.
  const int memFree = RoundPercent(static_cast<double>(m.MemFree + m.Cached + m.Buffers) * 100.0 / total);
  content += "<div class=\"progress\">" + ProgressBar(FreeSpaceBarState(memFree), 100 - memFree) +
             ProgressBar("progress-cached", RoundPercent(static_cast<double>(m.Cached) * 100.0 / total)) +
             ProgressBar("progress-buffered", RoundPercent(static_cast<double>(m.Buffers) * 100.0 / total)) + "</div>";
  content += FillFormat(T("Swap usage: <b>%.0n</b> MB total, <b>%.0n</b> MB used, <b>%.0n</b> MB free."),
                        {mb(m.SwapTotal), mb(m.SwapTotal - m.SwapFree), mb(m.SwapFree)});
  // A system without swap counts as 100% free, which gives an empty bar and again avoids dividing
  // by zero.
  const int swapFree =
      m.SwapTotal < 1 ? 100 : RoundPercent(static_cast<double>(m.SwapFree) * 100.0 / static_cast<double>(m.SwapTotal));
  content += "<div class=\"progress\">" + ProgressBar(FreeSpaceBarState(swapFree), 100 - swapFree) + "</div>";
  return Box(HtmlEscape(T("Memory usage")), Item(content));
}

void TAdminHtmlObject::ShowLogLines(bool all) {
  std::vector<std::string> lines;
  if (all)
    ServerLog().GetAllLogLines(lines);
  else
    ServerLog().GetLogLines(lines);
  std::string body = "<h2>" + HtmlEscape(T("Log Messages")) +
                     "</h2>\n<div class=\"row vexocontainer\">\n<div class=\"col-md-12\">\n<div "
                     "class=\"containeritem\">\n<div class=\"containeritemcontent\">\n<div class=\"logmessages\">\n";
  // LogLineHtml returns finished HTML, so its result is appended without a further HtmlEscape.
  for (const auto& line : lines) body += LogLineHtml(line);
  body += "</div>\n</div>\n</div>\n</div>\n</div>\n";
  AnswerPage(body);
}

void TAdminHtmlObject::ShowLog() { ShowLogLines(false); }
void TAdminHtmlObject::ShowDebugLog() { ShowLogLines(true); }

// ---- update, backup, restore, restart ----

std::string TAdminHtmlObject::UploadFormHtml(const std::string& action) {
  // Both upload forms share the field name "updatefile", which UploadUpdate and UploadConfig look
  // up; a change of the name must be made in all three places. The multipart encoding is needed
  // for the browser to send the content of the file and not just its name.
  TAdminForm form;
  form.SetMethod("post");
  form.SetEncType("multipart/form-data");
  form.SetColumnClass("mx-auto");
  form.SetSubmitCaption(HtmlEscape(T("Upload")));
  form.SetAction(action);
  auto field = std::make_unique<TFileUploadHtmlFormField>("", "updatefile", "");
  field->SetBrowseCaption(HtmlEscape(T("Browse")));
  form.AddField(std::move(field));
  return form.GetHtml();
}

std::string TAdminHtmlObject::GetUpdateUploadHtml() {
  return Box(HtmlEscape(T("Upload System Update File")), UploadFormHtml("uploadupdate"));
}

std::string TAdminHtmlObject::GetBackupHtml() {
  // This name is only a suggestion to the browser through the download attribute; DownloadBackup
  // itself sets no file name.
  const std::string fileName = "vexoserver_" + DateToStrEx(NowLocal(), FormatSettings) + ".bak";
  std::string html = "<div class=\"containeritem\">\n<div class=\"header\"><h3>" +
                     HtmlEscape(T("Backup / Upload Configuration")) + "</h3><a href=\"" +
                     HtmlEscape(BasePath + "admin/downloadbackup") + "\" download=\"" + HtmlEscape(fileName) + "\">" +
                     HtmlEscape(T("Download backup")) + "</a></div>\n<div class=\"containeritemcontent\">\n";
  html += GetMessageBoxHtml(
      HtmlEscape(T("This upload will replace the configuration and user setttings of this program. It may also be "
                   "changing the network configuration of this system. Be aware that after the upload then program "
                   "will restart.")),
      "", HtmlEscape(T("Warning")), "", 2);
  html += UploadFormHtml("uploadconfig") + "</div>\n</div>\n";
  return html;
}

void TAdminHtmlObject::ShowUpdate() {
  // kUploadScript calls $ as soon as it is loaded, so jQuery is requested before the script is
  // added to the head.
  AddJQuery();
  AddHead(kUploadScript);
  AnswerPage("<h2>" + HtmlEscape(T("Update / Backup")) +
             "</h2>\n<div class=\"row vexocontainer\">\n<div class=\"col-md-6\">\n" + GetUpdateUploadHtml() +
             "</div>\n<div class=\"col-md-6\">\n" + GetBackupHtml() + "</div>\n</div>\n");
}

void TAdminHtmlObject::DownloadBackup() {
  if (!DB) throw std::runtime_error("No database");
  // The last argument is the only difference from DownloadFullBackup. A missing database or a
  // failure in BuildBackup leaves as an exception, which the dispatcher turns into heException.
  ResultString = BuildBackup(*DB, Settings().GetFileName(), false);
  ResultType = hrString;
  ContentType = "application/octet-stream";
}

void TAdminHtmlObject::DownloadFullBackup() {
  if (!DB) throw std::runtime_error("No database");
  ResultString = BuildBackup(*DB, Settings().GetFileName(), true);
  ResultType = hrString;
  ContentType = "application/octet-stream";
}

void TAdminHtmlObject::UploadUpdate() {
  // FindItem gives null when the form field was not sent; this is handled like an empty file.
  // Every outcome except an exception ends in the redirect below.
  TDataFormParamItem* item = Params ? Params->FindItem("updatefile") : nullptr;
  std::string message;
  if (!item || item->Data.GetSize() <= 0) {
    message = T("Update file was empty.");
  } else if (LowerExtension(item->FileName) != ".deb") {
    message = T("Update file seams to be not a deb archiv.");
  } else {
    // The browser's name is never part of the path: the server names the package.
    const std::string path = DataDir + "updates/deb/" + DropFileName("update-", ".deb");
    // Nothing is installed here: the package is only placed in the folder, and the message
    // therefore speaks of a pending update. If writing fails, the exception skips the redirect and
    // reaches the dispatcher.
    WriteNewFile(path, &item->Data, nullptr);
    ServerLog().Info("Update package uploaded as " + path + " (sent as \"" + item->FileName + "\").");
    message = T("Update is pending. Please wait up to 90 seconds.");
  }
  RedirectWithMessage(message);
}

void TAdminHtmlObject::UploadConfig() {
  TDataFormParamItem* item = Params ? Params->FindItem("updatefile") : nullptr;
  std::string message;
  if (!item || item->Data.GetSize() <= 0) {
    message = T("Configuration file was empty.");
  } else if (LowerExtension(item->FileName) != ".bak") {
    message = T("Configuration file seams to be not a backup.");
  } else {
    try {
      // The size is checked before StreamText, which loads the whole upload into memory.
      if (item->Data.GetSize() > static_cast<int64_t>(kMaxBackupSize))
        throw std::runtime_error("The backup is larger than " + std::to_string(kMaxBackupSize) + " bytes.");
      pugi::xml_document doc;
      std::string error;
      if (!ParseBackup(StreamText(item->Data), doc, error)) throw std::runtime_error(error);
      pugi::xml_node root = doc.document_element();
      // A backup without DBTables is accepted too: the database is then left untouched, and only
      // the configuration is processed.
      if (pugi::xml_node tables = root.child("DBTables")) {
        if (!DB) throw std::runtime_error("No database");
        ServerLog().Info("[UserNotifier] Updating user tables.");
        // This happens before the outcome of the restore is known, so cached session data is
        // dropped even when the database refuses the backup.
        SessionCache().InvalidateAllSessionData();
        const TRestoreResult restored = RestoreTables(*DB, tables);
        if (!restored.Restored) {
          // Nothing of the backup was written: the configuration stays too, and no restart.
          std::string rows;
          // At most 20 refused rows are named, while the count covers them all: with 35 refusals
          // the message says 35 and lists the first 20.
          for (size_t i = 0; i < restored.Refused.size() && i < 20; ++i)
            rows += (i ? ", " : "") + restored.Refused[i];
          // The template is logged in its original wording and translated only for the browser.
          // Its placeholders take the count first and the list second, so a translation must keep
          // that order.
          const std::string refusal = restored.Refused.empty()
                                          ? "The database refused the restore. Nothing was restored."
                                          : "The database refused %d rows: %s. Nothing was restored.";
          const std::vector<std::string> values = {std::to_string(restored.Refused.size()), rows};
          ServerLog().Error("Restore of backup: " + FillFormat(refusal, values));
          RedirectWithMessage(FillFormat(T(refusal), values));
          // This path has already set its redirect; returning here also skips the restore file and
          // the restart request.
          return;
        }
        // The tables are in the database by now, so they are taken out of the document and the
        // restore file carries only configuration.
        root.remove_child(tables);
      }
      // Network settings from the backup are not carried over into the restore file.
      root.remove_child("Network");
      // The backup holds no secrets: the current ones go into the swapped configuration.
      pugi::xml_document current;
      const std::string configFile = Settings().GetFileName();
      // Without a readable current configuration this step is skipped, and the restore file is
      // written with what the backup contains.
      if (!configFile.empty() && FileExists(configFile) && current.load_file(configFile.c_str()))
        KeepCurrentSecrets(root, current.document_element());
      std::ostringstream out;
      doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
      const std::string text = out.str();
      // The active configuration file is not touched here. The restored one is written next to it
      // as a new file in updates/etc, and the message calls it pending.
      WriteNewFile(DataDir + "updates/etc/" + DropFileName("restore-", ".bak"), nullptr, &text);
      message = T("Restore is pending. Please wait up to 90 seconds.");
      // The receivers, routes and worklist handlers are made again from the restored rows.
      if (OnRestartRequest) OnRestartRequest(this, 0);
    } catch (const std::exception& e) {
      // Unlike in UploadUpdate, exceptions are turned into a message here, so the administrator
      // returns to the welcome page with the reason instead of getting an error answer.
      message = T(std::string("Unable to read configuration file. Message: ") + e.what());
    }
  }
  RedirectWithMessage(message);
}

void TAdminHtmlObject::Restart(int mode) {
  // The callback has to return before the redirect is set, so it may request the restart but must
  // not carry it out on the spot. Without a callback only the message is shown.
  if (OnRestartRequest) OnRestartRequest(this, mode);
  RedirectWithMessage(T("The program is restarting now."), "&r=t");
}

void RegisterAdminFamily() {
  WebPageFamilies().Register("admin", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TAdminHtmlObject>(root);
  });
}

std::string ColumnLengthErrors(const TBaseDataset& emptyRow,
                               const std::vector<std::pair<std::string, std::string>>& fields,
                               const std::string& language) {
  std::string errors;
  // The caption serves both as column name and as part of the translation key, so a translation is
  // looked up per column. Unknown columns and columns without a positive length are not checked.
  // With a length of 5, a value of 7 characters adds one error line; an empty result means that
  // nothing was too long.
  for (const auto& [caption, value] : fields) {
    TRepDataItem* item = emptyRow.FieldByName(caption);
    if (!item || item->Length <= 0 || Utf8Length(value) <= static_cast<size_t>(item->Length)) continue;
    errors += FillFormat(TranslateOrKeep("The input for the field \"" + caption +
                                             "\" (%s) is too long. Maximum length of this field is %d",
                                         language),
                         {HtmlEscape(value), std::to_string(item->Length)}) +
              "<br />\n";
  }
  return errors;
}

void SetColumnIfPresent(TBaseDataset& row, const std::string& column, const std::string& value) {
  // A column missing from the row is skipped silently, so callers can use the same code for rows
  // with different columns.
  if (TRepDataItem* item = row.FieldByName(column)) item->SetAsString(value);
}

void ShiftColumnToLocalTime(TBaseDataset& row, const std::string& column) {
  TRepDataItem* item = row.FieldByName(column);
  // Replaces the value in the row, so a second call would shift the time again. An empty column
  // stays empty instead of turning into a date.
  if (item && item->HasValue) item->SetAsDateTime(UTCToLocal(item->GetAsDateTime()));
}

void FormatPatientNameColumn(TBaseDataset& row, const std::string& nameTemplate) {
  TRepDataItem* name = row.FieldByName("dcm100010");
  // The column is the DICOM patient name (0010,0010). It is overwritten with the display form, so
  // code that needs the original name parts must read them before this call.
  if (name && name->HasValue) name->SetAsString(FormatPersonName(name->GetAsString(), nameTemplate));
}

}  // namespace vexo
