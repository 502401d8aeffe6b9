/*
 * Serves the server settings pages below "admin/settings": an overview of boxes, one form per
 * group of settings, and the forms that add, edit or delete DICOM and web server instances. A
 * request's function name picks a handler from a table; Show handlers read the shared Settings()
 * object into a form, Insert handlers read the posted fields, check them and then write. A refused
 * input returns to the same form with its messages, a saved one redirects to the overview. The
 * DICOM and web instances share one set of handlers, steered by a table of texts and member
 * pointers.
 */
#include "web/admin/AdminSettings.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "base/Log.h"
#include "base/MailTransport.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminStatus.h"

namespace vexo {

namespace settingsform {

// Reads a whole decimal number and nothing around it. On false the value may still have been
// written: "12x" puts 12 into it and returns false, while "abc" or a number too large for 32 bits
// leaves it as it was. Callers must therefore look at the result first.
bool TryParseInt(const std::string& text, int32_t& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  // std::from_chars takes a minus sign but no plus sign, so a leading "+" is skipped by hand: "+5"
  // reads as 5. The test after it then catches both an empty text and a lone "+".
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  auto [end, ec] = std::from_chars(first, last, value);
  // Without the comparison with the end, "12x" and "12 " would pass as 12, because from_chars
  // stops quietly at the first character that it cannot use.
  return ec == std::errc() && end == last;
}

// Turns a number of days typed in the user's number format into the stored value. It has no way to
// report an error: a text that cannot be read becomes -1, the value that the form texts give for
// "do not move or remove".
double DaysValue(const std::string& text, const TFormatSettings& fs) {
  double days = 0;
  if (!TryStrToFloatEx(text, days, fs)) return -1;
  const double hour = 1.0 / 24.0;
  // A positive time below one hour is raised to one hour: 0.01 days becomes 1/24, about 0.0417.
  // Zero and negative values pass unchanged, so -1 keeps its meaning.
  return days > 0 && days < hour ? hour : days;
}

// Reads the image cache size in MB. An empty text gives 128, a smaller number is raised to 128
// without a message ("64" is stored as 128), and only a text that is no whole number returns
// false.
bool CacheSizeValue(const std::string& text, int32_t& value) {
  if (text.empty()) {
    value = 128;
    return true;
  }
  if (!TryParseInt(text, value)) return false;
  value = std::max(value, 128);
  return true;
}

// Reads the storage level in percent from which old series are removed. Empty gives 110, which the
// overview shows as "Never" because it is not below 100; lower numbers are raised to 85, so "50"
// becomes 85 and removal cannot be set to begin earlier.
bool ThresholdValue(const std::string& text, int32_t& value) {
  if (text.empty()) {
    value = 110;
    return true;
  }
  if (!TryParseInt(text, value)) return false;
  value = std::max(value, 85);
  return true;
}

// Accepts the bare names "ffmpeg" and "vlc", or an absolute path whose last part is one of them.
// An empty value is refused too, so the DICOM form cannot be saved without a converter.
bool IsAllowedVideoConverter(const std::string& value) {
  if (value == "ffmpeg" || value == "vlc") return true;
  // A path has to start at the root and may not contain "/../" or "/./", so "/usr/bin/ffmpeg"
  // passes while "bin/ffmpeg" and "/opt/../tmp/vlc" do not.
  if (value.empty() || value[0] != '/' || value.find("/../") != std::string::npos ||
      value.find("/./") != std::string::npos)
    return false;
  // The text after the last slash is compared as a whole and with its case, so "/usr/bin/ffmpeg2"
  // and "/usr/bin/FFmpeg" are refused.
  const std::string name = value.substr(value.rfind('/') + 1);
  return name == "ffmpeg" || name == "vlc";
}

// The counterpart of the select built by TSettingsFormBuilder::Flag, which posts "True" or "False"
// in every language. Case does not matter, and an empty or any other text counts as off.
bool FlagValue(const std::string& text) { return UpperCase(text) == "TRUE"; }

// Reads the seconds to wait for a storage commitment report: empty gives 30, "0" is allowed, and a
// negative number returns false. The default has to match the one passed to GetInteger where the
// setting is read for display.
bool CommitWaitValue(const std::string& text, int32_t& value) {
  if (text.empty()) {
    value = 30;
    return true;
  }
  return TryParseInt(text, value) && value >= 0;
}

// The custom query's time limit: empty is the default, else a number of seconds above 0.
bool QueryTimeLimitValue(const std::string& text, int32_t& value) {
  // An empty field is a request for the default and no error. "0" is refused below, unlike for the
  // commitment wait, where zero is a valid number of seconds.
  if (text.empty()) {
    value = kDefaultWebCustomQueryTimeout;
    return true;
  }
  return TryParseInt(text, value) && value > 0;
}

// An empty path is usable because it selects the system's certificate store. Otherwise the file
// must have at least one line that begins with the PEM certificate marker; the certificate itself
// is not parsed, so a damaged body is not noticed here.
bool IsUsableCAFile(const std::string& path) {
  if (path.empty()) return true;
  std::error_code ec;
  // The overload with an error code returns false for a missing or unreachable path, where the
  // other one would throw and turn a typing mistake into an exception answer instead of a message
  // in the form.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line))
    if (line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0) return true;
  return false;
}

}  // namespace settingsform

using namespace settingsform;

namespace {

// Returns the names in the directory without their path, sorted because a directory iterator
// promises no order. Names that start with a dot are left out. A directory that does not exist
// gives an empty list, which GetCertificateFileList uses as its sign to look elsewhere.
std::vector<std::string> ListCertificateDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Both the constructor and increment() report through ec instead of throwing. An error ends the
  // loop and keeps the names read so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.') names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whole names are compared, so a value with a directory part matches nothing: the list holds bare
// file names only.
bool CertificateListHas(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Gives one dot per byte of the password, so a letter that takes two bytes in UTF-8 shows as two
// dots. The result holds nothing but dots and can go into the page without escaping.
std::string PasswordDots(const std::string& password) {
  std::string dots;
  for (size_t i = 0; i < password.size(); ++i) dots += "\u25CF";
  return dots;
}

// Cuts at the last dot only: "server.pem" becomes "server" and "a.b.pem" becomes "a.b". A name
// whose only dot is its first character stays whole, as it would otherwise become empty.
std::string WithoutExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

// The program's own certificate directory is a fallback and is not merged in: one file in the
// configured directory hides all of the program's. The instance form offers this list and
// InsertInstance checks against it again, so both must keep using the same function.
std::vector<std::string> GetCertificateFileList() {
  std::vector<std::string> names = ListCertificateDir(GetConfigCertsDir());
  if (names.empty()) names = ListCertificateDir(GetProgramCertsDir());
  return names;
}

// What differs between the DICOM and the web server instances.
struct TSettingsAdminHtmlObject::TInstanceKind {
  // The prefix is glued into names on both sides: with "dicom" the links call "dicominstance",
  // "deldicominst" and "realdeldicominst", the form posts to "insertdicominstance" and its fields
  // start with "dicom_". A changed prefix needs matching entries in the function table.
  const char* prefix;  // field names and function names: "dicom" or "web"
  // The texts from here on are English and go through T() when they are used. Those with a "%d"
  // get the instance number from FillFormat after the translation, so a translation has to keep
  // the placeholder.
  const char* formTitle;
  const char* bindDescription;
  const char* portDescription;
  const char* sslDescription;
  const char* sslMessage;
  const char* refusal;
  const char* question;
  const char* rowBindTitle;
  const char* rowPortTitle;
  // Pointers to members of TSettings, called as (s.*kind.count)(). The int that the getters, the
  // setters and remove take is the zero-based instance number.
  int (TSettings::*count)() const;
  std::string (TSettings::*getBind)(int) const;
  std::string (TSettings::*getPort)(int) const;
  bool (TSettings::*getSsl)(int) const;
  std::string (TSettings::*getCert)(int) const;
  std::string (TSettings::*getKey)(int) const;
  void (TSettings::*setBind)(int, const std::string&);
  void (TSettings::*setPort)(int, const std::string&);
  void (TSettings::*setSsl)(int, bool);
  void (TSettings::*setCert)(int, const std::string&);
  void (TSettings::*setKey)(int, const std::string&);
  void (TSettings::*remove)(int);
};

// Declared ahead because the overview needs both tables, while their definitions stand with the
// instance handlers near the end.
static const TSettingsAdminHtmlObject::TInstanceKind& DicomInstanceKind();
static const TSettingsAdminHtmlObject::TInstanceKind& WebInstanceKind();

// What the DICOM form shows, filled from the settings by ShowDicom or from the request by
// InsertDicom. Cache size and commitment wait are kept as text so that an unreadable input comes
// back as it was typed; threshold and days are held as converted numbers.
struct TSettingsAdminHtmlObject::TDicomValues {
  std::string aeTitle, aeTitle2, videoConverter, cacheSize;
  std::string caFile, commitWait;
  bool preview = false, insertDates = false, acceptDuplicates = false, testNameAndBirthdate = false,
       fastStorage = false;
  int32_t threshold = 110;
  double olderThanDays = -1;
};

// Both users fill this by position, so the order of the members is part of the contract: all but
// the last are strings, and swapping two would still compile. The password is left out on purpose,
// since it never goes back into the form.
struct TSettingsAdminHtmlObject::TSmtpValues {
  std::string server, port, mailFrom, user, security, mailTo, subject;
  bool onError = false;
};

TSettingsAdminHtmlObject::TSettingsAdminHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "settings";
}

std::string TSettingsAdminHtmlObject::T(const std::string& text) const {
  return TranslateOrKeep(text, Language);
}

// A request without parameters reads as empty texts, so the handlers need no null check of their
// own.
std::string TSettingsAdminHtmlObject::Param(const std::string& name) const { return Params ? Params->Value(name) : ""; }

// Finds the handler by its exact name, runs it and reports how that went. The handler itself sets
// the result type and either the page or the redirect target. An unknown name answers heNotFound,
// and a standard exception becomes heException with its text.
THtmlObjectErrors TSettingsAdminHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  SetFocusFirstField(true);
  using TOp = void (TSettingsAdminHtmlObject::*)();
  // The names are the last part of the URLs, and the empty one is the overview. Forms and links
  // elsewhere in the code build these names from text, so an entry renamed here has to be renamed
  // there as well. Deleting takes two entries: "del..." asks, "realdel..." does it.
  static const std::pair<const char*, TOp> kFunctions[] = {
      {"", &TSettingsAdminHtmlObject::ShowOverview},
      {"common", &TSettingsAdminHtmlObject::ShowCommon},
      {"dicom", &TSettingsAdminHtmlObject::ShowDicom},
      {"web", &TSettingsAdminHtmlObject::ShowWeb},
      {"db", &TSettingsAdminHtmlObject::ShowDB},
      {"storage", &TSettingsAdminHtmlObject::ShowStorage},
      {"hl7", &TSettingsAdminHtmlObject::ShowHL7},
      {"smtp", &TSettingsAdminHtmlObject::ShowSMTP},
      {"smtptest", &TSettingsAdminHtmlObject::SendTestMail},
      {"insertcommon", &TSettingsAdminHtmlObject::InsertCommon},
      {"insertdicom", &TSettingsAdminHtmlObject::InsertDicom},
      {"insertweb", &TSettingsAdminHtmlObject::InsertWeb},
      {"insertdb", &TSettingsAdminHtmlObject::InsertDB},
      {"insertstorage", &TSettingsAdminHtmlObject::InsertStorage},
      {"inserthl7", &TSettingsAdminHtmlObject::InsertHL7},
      {"insertsmtp", &TSettingsAdminHtmlObject::InsertSMTP},
      {"dicominstance", &TSettingsAdminHtmlObject::ShowDicomInstance},
      {"webinstance", &TSettingsAdminHtmlObject::ShowWebInstance},
      {"insertdicominstance", &TSettingsAdminHtmlObject::InsertDicomInstance},
      {"insertwebinstance", &TSettingsAdminHtmlObject::InsertWebInstance},
      {"deldicominst", &TSettingsAdminHtmlObject::AskDeleteDicomInstance},
      {"realdeldicominst", &TSettingsAdminHtmlObject::DeleteDicomInstance},
      {"delwebinst", &TSettingsAdminHtmlObject::AskDeleteWebInstance},
      {"realdelwebinst", &TSettingsAdminHtmlObject::DeleteWebInstance},
  };
  for (const auto& [name, op] : kFunctions) {
    if (functionName != name) continue;
    // InstanceNumber relies on this block: it throws for a bad or missing instance number instead
    // of returning an error.
    try {
      (this->*op)();
      return heNone;
    } catch (const std::exception& e) {
      ErrorMessage = std::string("Exception in TSettingsAdminHtmlObject.ShowCommon. Message: ") + e.what();
      return heException;
    }
  }
  ErrorMessage = "Function not found: " + functionName;
  return heNotFound;
}

void TSettingsAdminHtmlObject::RenderBeforeChildren() {
  AddModelMenuItem(HtmlEscape(T("Settings")), "", BasePath + "admin/settings", OnRequestPath);
}

// ---- overview ----

namespace {

// Read by the server at activation (the outgoing TLS trust, the auto routing timings).
constexpr const char* kCAFileKey = "Dicom/SSL/CAFile";
// The settings behind these two keys have no getter of their own in TSettings. They are read and
// written by key, so each place has to pass the same default: "" for the file and 30 for the wait.
constexpr const char* kCommitWaitKey = "Dicom/Routing/StorageCommitWait";
// The description is shared by the overview and the form. It is the English text handed to T(), so
// a changed wording no longer finds a translation stored under the old one.
constexpr const char* kCAFileDescription =
    "PEM file of the certificate authorities that every outgoing DICOM TLS connection trusts (moves, storage "
    "commitment reports, routing, sending, printing). Empty: the system's certificate store.";
constexpr const char* kCommitWaitDescription =
    "How many seconds auto routing waits at least for the storage commitment report of a receiver.";
constexpr const char* kQueryTimeLimitDescription =
    "How many seconds a custom query of the database editor may run before it is stopped.";

// One line of a settings box. The caption is handed on in English together with the language,
// while callers pass the title already translated.
struct TSettingsRow {
  std::string caption, value, title;  // value is markup (escaped by the caller)
};

// Builds one box of the overview. Title, links and inner are written as they come, so callers must
// pass finished markup. The inner part lands after the rows but still inside the box, which is how
// the instance boxes appear within the DICOM and web boxes.
std::string SettingsBoxHtml(const std::string& title, const std::string& links, const std::vector<TSettingsRow>& rows,
                            const std::string& language, const std::string& inner = "") {
  std::string html = "<div class=\"containeritem\">\n<div class=\"header\">\n<h3>" + title + "</h3>\n" + links +
                     "</div>\n        <div class=\"containeritemcontent\">\n        <dl class=\"row\">\n";
  for (const auto& row : rows) html += GetDefinitionRowHtml(row.caption, row.value, row.title, language);
  return html + "</dl>\n" + inner + "</div>\n</div>\n";
}

}  // namespace

// Gives one box per existing instance, numbered from 0 as in the settings, with links to edit and
// to delete it. No instances give an empty string.
std::string TSettingsAdminHtmlObject::InstanceBoxes(const TInstanceKind& kind) {
  TSettings& s = Settings();
  std::string html;
  const std::string base = BasePath + "admin/settings/";
  for (int i = 0, n = (s.*kind.count)(); i < n; ++i) {
    const std::string no = std::to_string(i);
    // For the web instance 0 the links end in "webinstance?instanceno=0" and
    // "delwebinst?instanceno=0". The second one only asks; the confirmation page holds the link
    // that deletes.
    const std::string links = "<a href=\"" + HtmlEscape(base + kind.prefix + "instance?instanceno=" + no) + "\">" +
                              HtmlEscape(T("Edit")) + "</a><a href=\"" +
                              HtmlEscape(base + "del" + kind.prefix + "inst?instanceno=" + no) + "\">" +
                              HtmlEscape(T("Delete")) + "</a>\n";
    // With TLS on, the row names the certificate without its extension: "server.pem" reads "On -
    // server" in English.
    const std::string tls = (s.*kind.getSsl)(i)
                                ? HtmlEscape(T("On -") + " " + WithoutExtension((s.*kind.getCert)(i)))
                                : HtmlEscape(T("Off"));
    html += SettingsBoxHtml(HtmlEscape(FillFormat(T("Server Instance %d"), {no})), links,
                            {{"Bind", HtmlEscape((s.*kind.getBind)(i)), T(kind.rowBindTitle)},
                             {"Port", HtmlEscape((s.*kind.getPort)(i)), T(kind.rowPortTitle)},
                             {"TLS", tls, T("Enable Transport Layer Security for HTTP.")}},
                            Language);
  }
  return html;
}

// Builds the boxes first and adds them to the body last, so that the message and the restart
// notice stand above them. It changes no setting.
void TSettingsAdminHtmlObject::ShowOverview() {
  TSettings& s = Settings();
  ResultType = hrString;
  ContentType = "text/html";
  const std::string base = BasePath + "admin/settings";
  // The caption is translated and escaped here, and the path is appended to the settings address:
  // "/dicom" leads to the DICOM form. Box links are markup by then and must not be escaped again.
  auto link = [&](const std::string& path, const char* caption) {
    return "<a href=\"" + HtmlEscape(base + path) + "\">" + HtmlEscape(T(caption)) + "</a>";
  };
  auto flag = [&](bool on) { return HtmlEscape(T(on ? "True" : "False")); };
  // Unlike flag, this leaves the words untranslated; the HL7 "Enabled" and the SMTP "Email Error
  // Messages" rows use it.
  auto plainFlag = [](bool on) { return std::string(on ? "True" : "False"); };
  auto days = [&](double v) { return HtmlEscape(FloatToStrEx(v, FormatSettings, 6) + " " + T("Days")); };
  auto esc = [](const std::string& v) { return HtmlEscape(v); };
  const std::string L = Language;

  // Any value from 100 up means that nothing is removed, since storage cannot be fuller than full:
  // 110 shows "Never", while 90 shows "90%" on red as a warning.
  const int32_t threshold = s.GetDicomRemoveOldDataThreshold();
  const std::string thresholdText =
      threshold >= 100 ? HtmlEscape(T("Never"))
                       : "<span style=\"background-color: red\">" + std::to_string(threshold) + "%</span>";
  // "Add Instance" is the edit link with the current count as its number. Instances count from 0,
  // so with two of them the link carries 2, the next free number, which InstanceNumber still
  // accepts.
  const std::string dicom = SettingsBoxHtml(
      HtmlEscape(T("DICOM Settings")),
      link("/dicom", "Edit") + link("/dicominstance?instanceno=" + std::to_string(s.GetDicomServerCount()),
                                    "Add Instance") + "\n",
      {{"AE Title", esc(s.GetDicomAETitle()), T("The AE Title of the server.")},
       {"Second AE Title", esc(s.GetDicomAETitle2()), T("The second AE Title of the server.")},
       {"Preview", flag(s.GetDicomPreview()), T("Create preview images while storing.")},
       {"Compress", flag(s.GetDicomCompress()), T("Compress data while storing.")},
       {"Insert Dates", flag(s.GetDicomInsertDates()),
        T("Insert missing dates to study and series level while storing.")},
       {"Accept Duplicated Instances", flag(s.GetDicomAcceptDuplicatedInstances()),
        T("Accept instances which have an SOP Instance UID that already exists. A new SOP Instances UID will be "
          "created for the incoming instance.")},
       {"Test Patients Name and Birthdate", flag(s.GetDicomTestPatientsNameAndBirthdate()),
        T("If no matching patient id was found, then try also to find a patient by searching for his name and "
          "birthdate.")},
       {"Video Converter", esc(s.GetDicomVideoConverter()),
        T("Name of the video converter executable. When use windows the full path is needed.")},
       {"Max Image Cache Size", std::to_string(s.GetDicomMaxImageCacheSize()) + " MB",
        T("The maximum size of the DICOM image cache in MB.")},
       {"Fast Storage", flag(s.GetDicomFastStorage()),
        T("Send fast response to c-store message. Importing database information will be performed by a seperate "
          "thread.")},
       {"Remove Data by Threshold", thresholdText,
        T("Warning: This setting is potential dangerous. Always select \"Never\" if you want to opperate this "
          "software as a DICOM server or a DICOM archive. This defines a theshold for the storage usage level, "
          "after which the server will remove the oldest Dicom series stored.")},
       {"Remove Data Older Than", days(s.GetDicomRemoveDataOlderThanDays()),
        T("Warning: This setting is potential dangerous.") + " " +
            T("Always select \"-1\" if you want to opperate this software as a DICOM server or a DICOM archive.") +
            " " + T("This defines the max number of days, after which the server will remove the Dicom series stored.")},
       {"TLS CA File", s.GetString(kCAFileKey, "").empty() ? HtmlEscape(T("System store")) : esc(s.GetString(kCAFileKey, "")),
        T(kCAFileDescription)},
       {"Routing Storage Commitment Wait",
        HtmlEscape(std::to_string(s.GetInteger(kCommitWaitKey, 30)) + " " + T("Seconds")),
        T(kCommitWaitDescription)}},
      L, InstanceBoxes(DicomInstanceKind()));
  const std::string storage = SettingsBoxHtml(
      HtmlEscape(T("Storage settings")), link("/storage", "Edit") + "\n",
      {{"Move to Secondary Time", days(s.GetStorageMoveToSecondary()),
        T("Always select \"-1\" if you don't have configured a secondary storage.") + " " +
            T("This defines how many days the DICOM files are kept on the primary storage before moving them to the "
              "secondary storage.")}},
      L);
  const std::string common = SettingsBoxHtml(
      HtmlEscape(T("Common settings")), link("/common", "Edit") + "\n",
      {{"Data Directory", esc(s.GetDataDir()), T("The data directory of the server.")},
       {"Auto Importer Directory", esc(s.GetImporterPath()),
        T("The directory from where the server will automatically import dicom files.")},
       {"Auto Importer Store Failed Files", flag(s.GetImporterStoreFailed()),
        T("Should the server store files, which he could not import, in the \"FAILED\" dircetory?")},
       {"Auto Add New Users", flag(s.GetAutoAddUsers()), T("Add unknown DICOM and HL7 clients as new pending users?")}},
      L);
  // The web box follows the DICOM box: the count of web servers serves as the number of the
  // instance to add, and the existing instances are nested below the rows.
  const std::string web = SettingsBoxHtml(
      HtmlEscape(T("Web settings")),
      link("/web", "Edit") + link("/webinstance?instanceno=" + std::to_string(s.GetWebServerCount()), "Add Instance") +
          "\n",
      {{"Session Timeout", std::to_string(s.GetWebSessionTimeoutDelta()),
        T("Min user inactivity before logout (in seconds).")},
       {"Login Layout", esc(s.GetWebLoginLayout()), T("The web layout to be shown at the login page.")},
       {"Custom Query Time Limit",
        HtmlEscape(std::to_string(s.GetWebCustomQueryTimeout()) + " " + T("Seconds")), T(kQueryTimeLimitDescription)}},
      L, InstanceBoxes(WebInstanceKind()));
  // The password row shows dots only, so the stored text does not reach the page.
  const std::string db = SettingsBoxHtml(
      HtmlEscape(T("Database settings")), link("/db", "Edit") + "\n",
      {{"Host", esc(s.GetDBHost()), T("The host on which the db server is running.")},
       {"Database", esc(s.GetDBDatabase()), T("The database.")},
       {"User", esc(s.GetDBUser()), T("The database user's name.")},
       {"Password", PasswordDots(s.GetDBPassword()), T("The database user's password.")}},
      L);
  const std::string hl7 = SettingsBoxHtml(
      HtmlEscape(T("HL7 settings")), link("/hl7", "Edit") + "\n",
      {{"Enabled", plainFlag(s.GetHL7Enabled()), T("Should the HL7 Server been started.")},
       {"Bind", esc(s.GetHL7Bind()), T("The HL7 interface the server is listening on.")},
       {"Port", esc(s.GetHL7Port()), T("The HL7 port the server is listening on.")},
       {"Application Name", esc(s.GetHL7ApplicationName()), T("The HL7 application name.")},
       {"Facility Name", esc(s.GetHL7FacilityName()), T("The HL7 facility name.")}},
      L);
  const std::string smtp = SettingsBoxHtml(
      HtmlEscape(T("SMTP Server settings")), link("/smtp", "Edit") + "\n" + link("/smtptest", "Test") + "\n",
      {{"Server", esc(s.GetSMTPServer()), T("The name or ip address of the smtp server.")},
       {"Port", esc(s.GetSMTPPort()), T("The port of the smtp server.")},
       {"Sender Email Address", esc(s.GetSMTPMailFrom()), T("The senders email address associated with the account.")},
       {"User", esc(s.GetSMTPUsername()), T("The user's name.")},
       {"Password", PasswordDots(s.GetSMTPPassword()), T("The user's password.")},
       {"Connection Security", esc(s.GetSMTPConnectionSecurity()), T("Connection security.")},
       {"Receiver Email Address", esc(s.GetSMTPMailTo()), T("The receivers email address.")},
       {"Email Subject", esc(s.GetSMTPSubject()), T("The subject of the email.")},
       {"Email Error Messages", plainFlag(s.GetSMTPOnError()),
        T("Send e-mail, when a log message has the level \"error\".")}},
      L);

  // The text comes from the address line, where RedirectSaved and SendTestMail put it, so it is
  // escaped like any other request value.
  const std::string message = Param("message");
  if (!message.empty()) AddBodyMain("<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>");
  // While the settings count as modified, each visit to the overview repeats the notice with the
  // link to the restart page, because the running server does not yet use the new values.
  if (s.GetModified())
    AddBodyMain(GetMessageBoxHtml(
        HtmlEscape(T("The settings have been changed. In order to become effective the program must be restarted. "
                     "Please make sure that no data are incoming. Click the link to restart.")),
        BasePath + "admin/restart", "", HtmlEscape(T("Restart")), 0));
  AddBodyMain("      <h2>" + HtmlEscape(T("Server Settings")) +
              "</h2>\n      <div class=\"row vexocontainer\">\n      <div class=\"col-md-6\">\n" + dicom + storage +
              common + "      </div>\n      <div class=\"col-md-6\">\n" + web + db + hl7 + smtp +
              "      </div>\n      </div>\n");
  // Comes last because the page is put together from the body parts added up to here.
  ResultString = BuildPage();
}

// Sends nothing itself: it writes a log entry of level ERROR and leaves the mail to whatever
// handles such entries. Answering with a redirect means that reloading the resulting page does not
// write another entry.
void TSettingsAdminHtmlObject::SendTestMail() {
  ServerLog().Error("[UserNotifier] This is a test for e-mail error messages.");
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/settings?message=" +
                UrlEncode(T("A log message with level ERROR has been generated. It should been send within 60 "
                            "seconds via e-mail"));
}

// ---- shared form pieces ----

namespace {

// Title and save caption are passed on as markup, so callers translate and escape them first.
std::unique_ptr<TAdminForm> NewSettingsForm(const std::string& title, const std::string& action,
                                            const std::string& save) {
  auto form = std::make_unique<TAdminForm>();
  form->SetTitle(title);
  form->SetAction(action);
  form->SetSubmitCaption(save);
  return form;
}

}  // namespace

// Ends every form handler, whether the form is shown for the first time or again after a refusal.
// The error is written as markup, since it is made of escaped messages joined with line breaks;
// the message from the request is escaped here.
void TSettingsAdminHtmlObject::AnswerForm(const std::string& error, const std::string& formHtml) {
  ResultType = hrString;
  ContentType = "text/html";
  if (!error.empty()) AddBodyMain("<div class=\"alert alert-danger\">" + error + "</div>");
  const std::string message = Param("message");
  if (!message.empty()) AddBodyMain("<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>");
  AddBodyMain(formHtml);
  ResultString = BuildPage();
}

// A redirect after the save keeps a page reload from posting the form again. The translated text
// travels as a parameter and is therefore URL-encoded; ShowOverview shows it.
void TSettingsAdminHtmlObject::RedirectSaved() {
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/settings?message=" + UrlEncode(T("Settings saved."));
}

namespace {

// Adds the fields of a settings form. Captions and descriptions are markup to the
// form, so they are translated and escaped here; option captions are escaped by the
// select field itself.
class TSettingsFormBuilder {
 public:
  // Holds a reference to the form, so the form must outlive the builder. The translation comes in
  // as a function because this class is not a page object and has no language of its own.
  TSettingsFormBuilder(THtmlForm& form, std::function<std::string(const std::string&)> t)
      : form_(form), t_(std::move(t)) {}
  // The caption arrives in English and is translated here, whereas the description must already be
  // translated and is only escaped. The value is handed over as it is, without escaping at this
  // point.
  void Text(const char* caption, const char* name, const std::string& description, const std::string& value) {
    form_.Add<TSingleHtmlFormField>(Tr(caption), name, HtmlEscape(description), value);
  }
  // The stored password never goes into the page: the field starts empty.
  void Password(const char* caption, const char* name, const std::string& description) {
    // An empty field also means "unchanged" on the way back: the database and SMTP handlers write
    // a password only when one was typed.
    form_.Add<TSingleHtmlFormField>(Tr(caption), name, HtmlEscape(description), "")->SetInputType("password");
  }
  void Flag(const char* caption, const char* name, const std::string& description, bool on) {
    auto* f = form_.Add<TSelectHtmlFormField>(Tr(caption), name, HtmlEscape(description));
    // Items are written as "value=caption". Only the caption is translated, so the browser posts
    // "True" or "False" in any language and FlagValue can read it. The index set next depends on
    // this order.
    f->Items = {"True=" + t_("True"), "False=" + t_("False")};
    f->SetItemIndex(on ? 0 : 1);
  }
  // Returns the field so that the caller can choose the selected item, by index or by value;
  // nothing is selected here.
  TSelectHtmlFormField* Choice(const char* caption, const char* name, const std::string& description,
                               std::vector<std::string> items) {
    auto* f = form_.Add<TSelectHtmlFormField>(Tr(caption), name, HtmlEscape(description));
    f->Items = std::move(items);
    return f;
  }
  // Translates first and escapes second. The other way round, a text with a quote or an ampersand
  // would no longer match its entry in the translations.
  std::string Tr(const std::string& text) const { return HtmlEscape(t_(text)); }

 private:
  THtmlForm& form_;
  std::function<std::string(const std::string&)> t_;
};

}  // namespace

// Declares two local variables in the calling method, the form and then the builder that refers to
// it, and needs "this" for T(). It is a macro so that both names live on in the caller. The
// instance form does the same by hand because its title contains a number.
#define SETTINGS_FORM(form, b, title, action)                                                        \
  auto form = NewSettingsForm(HtmlEscape(T(title)), action, HtmlEscape(T("Save")));                  \
  TSettingsFormBuilder b(*form, [this](const std::string& text) { return T(text); })

// ---- common ----

void TSettingsAdminHtmlObject::ShowCommon() {
  TSettings& s = Settings();
  ShowCommonForm("", s.GetDataDir(), s.GetImporterPath(), s.GetImporterStoreFailed(), s.GetAutoAddUsers());
}

// Shows the form both for the stored values and for refused ones, which is why it takes values
// instead of reading the settings. The field names must be the ones that InsertCommon reads.
void TSettingsAdminHtmlObject::ShowCommonForm(const std::string& error, const std::string& dataDir,
                                              const std::string& importer, bool storeFailed, bool autoAdd) {
  SETTINGS_FORM(form, b, "Common settings", "insertcommon");
  b.Text("Internal Data Directory", "default_datadir",
         T("The internal data directory of the server. Static files for the web application are stored here. E.g.: "
           "Translations, java script files, ..."),
         dataDir);
  b.Text("Auto Importer Directory", "autoimporter_path",
         T("The directory from where the server will automatically import dicom files."), importer);
  b.Flag("Auto Importer Store Failed Files", "autoimporter_storefailed",
         T("Should the server store files, which he could not import, in the \"FAILED\" dircetory?"), storeFailed);
  b.Flag("Auto Add New Users", "autoaddusers", T("Add unknown DICOM and HL7 clients as new pending users?"), autoAdd);
  AnswerForm(error, form->GetHtml());
}

// Checks first and writes afterwards: one bad directory keeps all four settings as they were. Both
// directories are checked before answering, so the form can show two messages at once.
void TSettingsAdminHtmlObject::InsertCommon() {
  const std::string dataDir = Param("default_datadir"), importer = Param("autoimporter_path");
  const bool storeFailed = FlagValue(Param("autoimporter_storefailed")), autoAdd = FlagValue(Param("autoaddusers"));
  std::error_code ec;
  std::string error;
  // The error code overload makes a missing path a plain "no". The empty text is tested on its
  // own, so an empty field is refused without asking the file system.
  if (dataDir.empty() || !std::filesystem::is_directory(dataDir, ec))
    error += HtmlEscape(T("Data directory doesn't exist!")) + "<br />";
  if (importer.empty() || !std::filesystem::is_directory(importer, ec))
    error += HtmlEscape(T("Auto importer directory doesn't exist!")) + "<br />";
  if (!error.empty()) return ShowCommonForm(error, dataDir, importer, storeFailed, autoAdd);
  TSettings& s = Settings();
  s.SetDataDir(dataDir);
  s.SetImporterPath(importer);
  s.SetImporterStoreFailed(storeFailed);
  s.SetAutoAddUsers(autoAdd);
  RedirectSaved();
}

// ---- DICOM ----

void TSettingsAdminHtmlObject::ShowDicom() {
  TSettings& s = Settings();
  TDicomValues v;
  v.aeTitle = s.GetDicomAETitle();
  v.aeTitle2 = s.GetDicomAETitle2();
  v.videoConverter = s.GetDicomVideoConverter();
  // Shown as text like a typed value, so that the form handles stored and posted sizes alike.
  v.cacheSize = std::to_string(s.GetDicomMaxImageCacheSize());
  v.preview = s.GetDicomPreview();
  v.insertDates = s.GetDicomInsertDates();
  v.acceptDuplicates = s.GetDicomAcceptDuplicatedInstances();
  v.testNameAndBirthdate = s.GetDicomTestPatientsNameAndBirthdate();
  v.fastStorage = s.GetDicomFastStorage();
  v.threshold = s.GetDicomRemoveOldDataThreshold();
  v.olderThanDays = s.GetDicomRemoveDataOlderThanDays();
  v.caFile = s.GetString(kCAFileKey, "");
  // Without a stored value the form shows 30, the same number that an empty field is saved as.
  v.commitWait = std::to_string(s.GetInteger(kCommitWaitKey, 30));
  ShowDicomForm("", v);
}

// Fills the form from the struct alone, so that a refused save shows the posted values and not the
// stored ones. Its field names are the contract with InsertDicom.
void TSettingsAdminHtmlObject::ShowDicomForm(const std::string& error, const TDicomValues& v) {
  SETTINGS_FORM(form, b, "DICOM Settings", "insertdicom");
  b.Text("AE Title", "dicom_aetitle", T("The AE Title of the server."), v.aeTitle);
  b.Text("Second AE Title", "dicom_aetitle2", T("The second AE Title of the server."), v.aeTitle2);
  b.Flag("Preview", "dicom_preview", T("Create preview images while storing."), v.preview);
  b.Flag("Insert Dates", "dicom_insertdates", T("Insert missing dates to study and series level while storing."),
         v.insertDates);
  b.Flag("Accept Duplicated Instances", "dicom_acceptduplicatedinstances",
         T("Accept instances which have an SOP Instance UID that already exists. A new SOP Instances UID will be "
           "created for the incoming instance."),
         v.acceptDuplicates);
  b.Flag("Test Patients Name and Birthdate", "dicom_testpatientsnameandbirthdate",
         T("If no matching patient id was found, then try also to find a patient by searching for his name and "
           "birthdate."),
         v.testNameAndBirthdate);
  b.Text("Video Converter", "dicom_videoconverter",
         T("Name of the video converter executable. When use windows the full path is needed."), v.videoConverter);
  b.Text("Max Image Cache Size", "dicom_maxcachesize", T("The maximum size of the DICOM image cache in MB."),
         v.cacheSize);
  b.Flag("Fast Storage", "dicom_faststorage",
         T("Send fast response to c-store message. Importing database information will be performed by a seperate "
           "thread."),
         v.fastStorage);
  auto* threshold = b.Choice(
      "Remove Data by Storage Threshold", "dicom_removedatathreshold",
      T("Warning: This setting is potential dangerous. ") + " " +
          T("Always select \"Never\" if you want to opperate this software as a DICOM server or a DICOM archive. This "
            "defines a theshold for the storage usage level, after which the server will remove the oldest Dicom "
            "series stored."),
      {"110=" + T("Never"), "95=95%", "90=90%", "85=85%"});
  // Maps the number to the position in the list above: 95 is item 1, 90 item 2, 85 item 3, and any
  // other number, such as 110, selects "Never". A new item in the list needs a new case here.
  threshold->SetItemIndex(v.threshold == 95 ? 1 : v.threshold == 90 ? 2 : v.threshold == 85 ? 3 : 0);
  b.Text("Remove Data Older Than", "common_removedataolderthandays",
         T("Warning: This setting is potential dangerous.") + " " +
             T("Always select \"-1\" if you want to opperate this software as a DICOM server or a DICOM archive.") +
             " " + T("This defines the max number of days, after which the server will remove the Dicom series stored."),
         FloatToStrEx(v.olderThanDays, FormatSettings, 6));
  b.Text("TLS CA File", "dicom_sslcafile", T(kCAFileDescription), v.caFile);
  b.Text("Routing Storage Commitment Wait", "dicom_routingcommitwait", T(kCommitWaitDescription), v.commitWait);
  AnswerForm(error, form->GetHtml());
}

// Takes all posted values into the struct, collects the messages of every failed check, and writes
// only when there are none. A refused save thus shows all problems together and leaves the
// settings untouched.
void TSettingsAdminHtmlObject::InsertDicom() {
  TDicomValues v;
  v.aeTitle = Param("dicom_aetitle");
  v.aeTitle2 = Param("dicom_aetitle2");
  v.videoConverter = Param("dicom_videoconverter");
  v.cacheSize = Param("dicom_maxcachesize");
  v.preview = FlagValue(Param("dicom_preview"));
  v.insertDates = FlagValue(Param("dicom_insertdates"));
  v.acceptDuplicates = FlagValue(Param("dicom_acceptduplicatedinstances"));
  v.testNameAndBirthdate = FlagValue(Param("dicom_testpatientsnameandbirthdate"));
  v.fastStorage = FlagValue(Param("dicom_faststorage"));
  v.caFile = Param("dicom_sslcafile");
  v.commitWait = Param("dicom_routingcommitwait");
  std::string error;
  if (v.aeTitle.empty()) error += HtmlEscape(T("AE Title not set!")) + "<br />";
  // The converted number is kept apart from the typed text. If another field is refused, the form
  // still shows "64" as typed, while a successful save stores 128.
  int32_t cacheSize = 128;
  if (!CacheSizeValue(v.cacheSize, cacheSize)) error += HtmlEscape(T("Max cache size is not a number!")) + "<br />";
  // Writes straight into the struct. For a text such as "abc" the threshold keeps its initial 110,
  // so the form that comes back has "Never" selected.
  if (!ThresholdValue(Param("dicom_removedatathreshold"), v.threshold))
    error += HtmlEscape(T("Remove data threshold is not a number!")) + "<br />";
  // The converter is started by the server: only the known programs are accepted.
  if (!IsAllowedVideoConverter(v.videoConverter))
    error += HtmlEscape(T("The video converter must be ffmpeg or vlc!")) + "<br />";
  // Every outgoing TLS association would fail on a file that holds no certificate.
  if (!IsUsableCAFile(v.caFile))
    error += HtmlEscape(T("The CA file must be a readable PEM file of certificates!")) + "<br />";
  // Filled by the check and stored below; the typed text in the struct serves only to show the
  // form again.
  int32_t commitWait = 30;
  if (!CommitWaitValue(v.commitWait, commitWait))
    error += HtmlEscape(T("The storage commitment wait must be a whole number of seconds!")) + "<br />";
  // Cannot fail: an unreadable number of days turns into -1 without a message. It stands before
  // the error test so that a form shown again has the posted days too.
  v.olderThanDays = DaysValue(Param("common_removedataolderthandays"), FormatSettings);
  if (!error.empty()) return ShowDicomForm(error, v);
  TSettings& s = Settings();
  s.SetDicomAETitle(v.aeTitle);
  s.SetDicomAETitle2(v.aeTitle2);
  s.SetDicomPreview(v.preview);
  s.SetDicomInsertDates(v.insertDates);
  s.SetDicomAcceptDuplicatedInstances(v.acceptDuplicates);
  s.SetDicomTestPatientsNameAndBirthdate(v.testNameAndBirthdate);
  s.SetDicomMaxImageCacheSize(cacheSize);
  s.SetDicomRemoveOldDataThreshold(v.threshold);
  s.SetDicomRemoveDataOlderThanDays(v.olderThanDays);
  s.SetDicomVideoConverter(v.videoConverter);
  s.SetDicomFastStorage(v.fastStorage);
  // The last two settings go in by key. An empty file name is stored as such and stands for the
  // system's certificate store.
  s.SetString(kCAFileKey, v.caFile);
  s.SetInteger(kCommitWaitKey, commitWait);
  RedirectSaved();
}

// ---- storage ----

void TSettingsAdminHtmlObject::ShowStorage() { ShowStorageForm("", Settings().GetStorageMoveToSecondary()); }

// The days are written in the user's number format, the same format that InsertStorage uses to
// read them back.
void TSettingsAdminHtmlObject::ShowStorageForm(const std::string& error, double days) {
  SETTINGS_FORM(form, b, "Storage settings", "insertstorage");
  b.Text("Move to Secondary Time", "store_movetosecondray",
         T("Always select \"-1\" if you don't have configured a secondary storage.") + " " +
             T("This defines how many days the DICOM files are kept on the primary storage before moving them to the "
               "secondary storage."),
         FloatToStrEx(days, FormatSettings, 6));
  AnswerForm(error, form->GetHtml());
}

// Has no refusal: "abc" is stored as -1, "0.01" as one hour and "2" as 2 days. The error parameter
// of the form is therefore always empty at present.
void TSettingsAdminHtmlObject::InsertStorage() {
  Settings().SetStorageMoveToSecondary(DaysValue(Param("store_movetosecondray"), FormatSettings));
  RedirectSaved();
}

// ---- web ----

void TSettingsAdminHtmlObject::ShowWeb() {
  TSettings& s = Settings();
  ShowWebForm("", std::to_string(s.GetWebSessionTimeoutDelta()), s.GetWebLoginLayout(),
              std::to_string(s.GetWebCustomQueryTimeout()));
}

// Takes both numbers as text, so that after a refusal they appear just as they were typed.
void TSettingsAdminHtmlObject::ShowWebForm(const std::string& error, const std::string& timeout,
                                           const std::string& layout, const std::string& queryTimeLimit) {
  SETTINGS_FORM(form, b, "Web settings", "insertweb");
  b.Text("Session Timeout", "web_timeout", T("Min user inactivity before logout (in seconds)."), timeout);
  std::vector<std::string> items;
  // The layout list has lines of the form "caption=value", while the select wants "value=caption",
  // so the halves are swapped. A line without "=" yields itself for both halves, since npos + 1 is
  // 0: "plain" becomes "plain=plain".
  for (const std::string& line : GetLayoutList(DataDir)) {
    const size_t eq = line.find('=');
    items.push_back(line.substr(eq + 1) + "=" + line.substr(0, eq));
  }
  b.Choice("Login Layout", "web_loginlayout", T("The web layout to be shown at the login page."), items)
      ->SelectValue(layout);
  b.Text("Custom Query Time Limit", "web_customquerytimeout", T(kQueryTimeLimitDescription), queryTimeLimit);
  AnswerForm(error, form->GetHtml());
}

// Collects the messages of all three checks. The query limit has its default set beforehand, which
// is also what an empty field gives.
void TSettingsAdminHtmlObject::InsertWeb() {
  const std::string timeout = Param("web_timeout"), layout = Param("web_loginlayout");
  const std::string queryTimeLimit = Param("web_customquerytimeout");
  std::string error;
  int32_t seconds = 0;
  if (!TryParseInt(timeout, seconds)) error += HtmlEscape(T("Unable to convert session timeout!")) + "<br />";
  int32_t querySeconds = kDefaultWebCustomQueryTimeout;
  if (!QueryTimeLimitValue(queryTimeLimit, querySeconds))
    error += HtmlEscape(T("The custom query time limit must be a whole number of seconds above 0!")) + "<br />";
  // Only a layout the page offered is saved: the value ends up in links and file paths.
  bool offered = false;
  // Compares the part after the "=", the same half that the form offers as the option's value. The
  // list is read anew, so a layout that has disappeared since the form was shown is refused.
  for (const std::string& line : GetLayoutList(DataDir)) offered = offered || line.substr(line.find('=') + 1) == layout;
  if (!offered) error += HtmlEscape(T("Unknown login layout!")) + "<br />";
  if (!error.empty()) return ShowWebForm(error, timeout, Layout, queryTimeLimit);
  Settings().SetWebSessionTimeoutDelta(seconds);
  Settings().SetWebCustomQueryTimeout(querySeconds);
  Settings().SetWebLoginLayout(layout);
  RedirectSaved();
}

// ---- database ----

void TSettingsAdminHtmlObject::ShowDB() {
  TSettings& s = Settings();
  ShowDBForm("", s.GetDBHost(), s.GetDBDatabase(), s.GetDBUser());
}

// Has no parameter for the password: after a refused save the user has to type a new one again.
void TSettingsAdminHtmlObject::ShowDBForm(const std::string& error, const std::string& host,
                                          const std::string& database, const std::string& user) {
  SETTINGS_FORM(form, b, "Database settings", "insertdb");
  b.Text("Host", "db_host", T("The host on which the db server is running."), host);
  b.Text("Database", "db_database", T("The database."), database);
  b.Text("User", "db_user", T("The database user's name."), user);
  b.Password("Password", "db_password", T("The database user's password."));
  AnswerForm(error, form->GetHtml());
}

// Stores the four database values after the checks. The password is special in that an empty field
// can mean either "keep" or "missing", depending on what is stored.
void TSettingsAdminHtmlObject::InsertDB() {
  TSettings& s = Settings();
  const std::string host = Param("db_host"), database = Param("db_database"), user = Param("db_user"),
                    password = Param("db_password");
  // An empty host selects the embedded engine, so it is no error.
  std::string error;
  if (database.empty()) error += HtmlEscape(T("Database not set!")) + "<br />";
  if (user.empty()) error += HtmlEscape(T("Database user not set!")) + "<br />";
  // An empty password is an error only as long as none is stored. Later the empty field is the
  // normal case, because the form never shows the old one.
  if (password.empty() && s.GetDBPassword().empty()) error += HtmlEscape(T("Database password not set!")) + "<br />";
  if (!error.empty()) return ShowDBForm(error, host, database, user);
  s.SetDBHost(host);
  s.SetDBDatabase(database);
  s.SetDBUser(user);
  // Skipping the empty text keeps the stored password; writing it would wipe the password each
  // time another field of this form is saved.
  if (!password.empty()) s.SetDBPassword(password);
  RedirectSaved();
}

// ---- HL7 ----

void TSettingsAdminHtmlObject::ShowHL7() {
  TSettings& s = Settings();
  ShowHL7Form("", s.GetHL7Enabled(), s.GetHL7Bind(), s.GetHL7Port(), s.GetHL7ApplicationName(),
              s.GetHL7FacilityName());
}

// The parameters after the flag are four strings in a row, so their order has to be watched in
// both callers: bind, port, application, facility.
void TSettingsAdminHtmlObject::ShowHL7Form(const std::string& error, bool enabled, const std::string& bind,
                                           const std::string& port, const std::string& app,
                                           const std::string& facility) {
  SETTINGS_FORM(form, b, "HL7 settings", "inserthl7");
  b.Flag("Enabled", "hl7_enabled", T("Should the HL7 Server been started."), enabled);
  b.Text("Bind", "hl7_bind", T("The HL7 interface the server is listening on."), bind);
  b.Text("Port", "hl7_port", T("The HL7 port the server is listening on."), port);
  b.Text("Application Name", "hl7_appname", T("The HL7 application name."), app);
  b.Text("Facility Name", "hl7_facilityname", T("The HL7 facility name."), facility);
  AnswerForm(error, form->GetHtml());
}

// Port and interface are required even when the HL7 server is switched off. The two names may be
// empty.
void TSettingsAdminHtmlObject::InsertHL7() {
  const bool enabled = FlagValue(Param("hl7_enabled"));
  const std::string bind = Param("hl7_bind"), port = Param("hl7_port"), app = Param("hl7_appname"),
                    facility = Param("hl7_facilityname");
  // Each message replaces the one before: the form shows only the last.
  std::string error;
  if (port.empty()) error = HtmlEscape(T("Port not set!")) + "<br />";
  if (bind.empty()) error = HtmlEscape(T("Interface not set!")) + "<br />";
  if (!error.empty()) return ShowHL7Form(error, enabled, bind, port, app, facility);
  TSettings& s = Settings();
  s.SetHL7Enabled(enabled);
  s.SetHL7Bind(bind);
  s.SetHL7Port(port);
  s.SetHL7ApplicationName(app);
  s.SetHL7FacilityName(facility);
  RedirectSaved();
}

// ---- SMTP ----

void TSettingsAdminHtmlObject::ShowSMTP() {
  TSettings& s = Settings();
  // Filled by position, in the order of the struct's members, not in the order of the form's
  // fields.
  TSmtpValues v{s.GetSMTPServer(),  s.GetSMTPPort(), s.GetSMTPMailFrom(), s.GetSMTPUsername(),
                s.GetSMTPConnectionSecurity(), s.GetSMTPMailTo(), s.GetSMTPSubject(), s.GetSMTPOnError()};
  ShowSMTPForm("", v);
}

void TSettingsAdminHtmlObject::ShowSMTPForm(const std::string& error, const TSmtpValues& v) {
  SETTINGS_FORM(form, b, "SMTP Server", "insertsmtp");
  b.Text("Server", "smtp_server", T("The name or ip address of the smtp server."), v.server);
  b.Text("Port", "smtp_port", T("The port of the smtp server."), v.port);
  b.Text("Sender Email Address", "smtp_address", T("The email address associated with the account."), v.mailFrom);
  b.Text("User", "smtp_user", T("The user's name."), v.user);
  b.Password("Password", "smtp_password", T("The user's password."));
  std::vector<std::string> items;
  // The value half stays the untranslated name, which is what gets stored and what SelectValue
  // looks for; only the caption changes with the language.
  for (const char* name : EMailConnectionSecurityNames) items.push_back(std::string(name) + "=" + T(name));
  b.Choice("Connection Security", "smtp_connectionsecurity", T("Connection security."), items)->SelectValue(v.security);
  b.Text("Receiver Email Address", "smtp_toaddress", T("The receivers email address."), v.mailTo);
  b.Text("Email Subject", "smtp_subject", T("Email Subject"), v.subject);
  b.Flag("Email Error Messages", "smtp_onerror", T("Send e-mail, when a log message has the level \"error\"."),
         v.onError);
  AnswerForm(error, form->GetHtml());
}

void TSettingsAdminHtmlObject::InsertSMTP() {
  // The same order by position as in ShowSMTP. The password is read separately, since the struct
  // goes back to the form on a refusal.
  TSmtpValues v{Param("smtp_server"),  Param("smtp_port"),    Param("smtp_address"), Param("smtp_user"),
                Param("smtp_connectionsecurity"), Param("smtp_toaddress"), Param("smtp_subject"),
                FlagValue(Param("smtp_onerror"))};
  const std::string password = Param("smtp_password");
  // Set before the checks, so that both a form shown again and the stored setting have "None" when
  // nothing was posted.
  if (v.security.empty()) v.security = "None";
  std::string error;
  // The second message replaces the first: with both fields empty the form reports only the
  // missing server.
  if (v.port.empty()) error = HtmlEscape(T("Port not set!")) + "<br />";
  if (v.server.empty()) error = HtmlEscape(T("Server not set!")) + "<br />";
  if (!error.empty()) return ShowSMTPForm(error, v);
  TSettings& s = Settings();
  s.SetSMTPServer(v.server);
  s.SetSMTPPort(v.port);
  s.SetSMTPMailFrom(v.mailFrom);
  s.SetSMTPMailTo(v.mailTo);
  s.SetSMTPUsername(v.user);
  // The page never shows the stored password, so an empty field keeps it.
  if (!password.empty()) s.SetSMTPPassword(password);
  s.SetSMTPConnectionSecurity(v.security);
  s.SetSMTPSubject(v.subject);
  s.SetSMTPOnError(v.onError);
  RedirectSaved();
}

// ---- server instances ----

static const TSettingsAdminHtmlObject::TInstanceKind& DicomInstanceKind() {
  // Filled by position. The texts all have one type, as do several groups of the pointers, so the
  // compiler would not notice two swapped entries. Being static, the table is built once and the
  // returned reference stays valid.
  static const TSettingsAdminHtmlObject::TInstanceKind kind{
      "dicom",
      "DICOM instance %d settings",
      "The interface the DICOM server is listening on.",
      "The port the DICOM server is listening on.",
      "Enable the TLS protocol.",
      "When the TLS Engine is enabled, both TLS Certificate File and TLS Certificate Key File must be set.",
      "Unable to delete the DICOM server instance. At least one web server must exist.",
      "Should then DICOM server instance <b>%d</b> be deleted?",
      "The DICOM interface the server is listening on.",
      "The DICOM port the server is listening on.",
      &TSettings::GetDicomServerCount,
      &TSettings::GetDicomServerBind,
      &TSettings::GetDicomServerPort,
      &TSettings::GetDicomServerSSLEngine,
      &TSettings::GetDicomServerSSLCertificateFile,
      &TSettings::GetDicomServerSSLCertificateKeyFile,
      &TSettings::SetDicomServerBind,
      &TSettings::SetDicomServerPort,
      &TSettings::SetDicomServerSSLEngine,
      &TSettings::SetDicomServerSSLCertificateFile,
      &TSettings::SetDicomServerSSLCertificateKeyFile,
      &TSettings::DeleteDicomServer};
  return kind;
}

static const TSettingsAdminHtmlObject::TInstanceKind& WebInstanceKind() {
  // Must follow the same order as the DICOM table, with each entry naming the web counterpart; the
  // shared handlers know no other difference between the two kinds.
  static const TSettingsAdminHtmlObject::TInstanceKind kind{
      "web",
      "Web instance %d settings",
      "The interface the web server is listening on.",
      "The port the web server is listening on.",
      "Enable the https protocol.",
      "When the SSL Engine is enabled, both SSL Certificate File and SSL Certificate Key File must be set.",
      "Unable to delete the web server instance. At least one web server must exist.",
      "Should the web server instance <b>%d</b> be deleted?",
      "The interface the web server is listening on.",
      "The port the web server is listening on.",
      &TSettings::GetWebServerCount,
      &TSettings::GetWebServerBind,
      &TSettings::GetWebServerPort,
      &TSettings::GetWebServerSSLEngine,
      &TSettings::GetWebServerSSLCertificateFile,
      &TSettings::GetWebServerSSLCertificateKeyFile,
      &TSettings::SetWebServerBind,
      &TSettings::SetWebServerPort,
      &TSettings::SetWebServerSSLEngine,
      &TSettings::SetWebServerSSLCertificateFile,
      &TSettings::SetWebServerSSLCertificateKeyFile,
      &TSettings::DeleteWebServer};
  return kind;
}

// The instance number of the request. Numbers past the next new instance are
// refused: writing them would leave a gap the count does not see.
int TSettingsAdminHtmlObject::InstanceNumber(bool optional, int count) const {
  // With two instances, 0 and 1 are existing ones, 2 is the new one, and 3 or -1 throws. A missing
  // number means the new instance only where the caller allows it. The exceptions end up in
  // CallFunctionAndSetResultType, which answers heException.
  const std::string text = Param("instanceno");
  if (text.empty() && optional) return count;
  int32_t i = 0;
  if (!TryParseInt(text, i)) throw std::runtime_error("'" + text + "' is not a valid integer value");
  if (i < 0 || i > count) throw std::runtime_error("Instance number " + text + " is out of range");
  return i;
}

// The number may equal the count, here also when the request has none. The getters are then called
// for an instance that does not exist yet, and what they return fills the form of the new one.
void TSettingsAdminHtmlObject::ShowInstance(const TInstanceKind& kind) {
  TSettings& s = Settings();
  const int i = InstanceNumber(true, (s.*kind.count)());
  ShowInstanceForm(kind, "", i, (s.*kind.getBind)(i), (s.*kind.getPort)(i), (s.*kind.getSsl)(i),
                   (s.*kind.getCert)(i), (s.*kind.getKey)(i));
}

// Serves both kinds of instance, for stored as well as refused values. Action and field names come
// from the prefix, and InsertInstance puts together the same names to read them.
void TSettingsAdminHtmlObject::ShowInstanceForm(const TInstanceKind& kind, const std::string& error, int i,
                                                const std::string& bind, const std::string& port, bool ssl,
                                                const std::string& cert, const std::string& key) {
  const std::string p = kind.prefix;
  auto form = NewSettingsForm(HtmlEscape(FillFormat(T(kind.formTitle), {std::to_string(i)})),
                              "insert" + p + "instance", HtmlEscape(T("Save")));
  TSettingsFormBuilder b(*form, [this](const std::string& text) { return T(text); });
  // Carries the number to the save, which insists on having one. For a new instance this is the
  // count at the time the form was shown.
  form->AddHiddenField("instanceno", std::to_string(i));
  b.Text("Bind", (p + "_bind").c_str(), T(kind.bindDescription), bind);
  b.Text("Port", (p + "_port").c_str(), T(kind.portDescription), port);
  b.Flag("Enable TLS Engine", (p + "_sslengine").c_str(), T(kind.sslDescription), ssl);
  // The first item has an empty value and an empty caption, so that "no file" can be chosen when
  // TLS is off.
  std::vector<std::string> files{"="};
  // Value and caption are the same bare file name. Both selects offer the full list, so
  // certificate and key are not told apart here.
  for (const std::string& name : GetCertificateFileList()) files.push_back(name + "=" + name);
  b.Choice("TLS Certificate File", (p + "_sslcertificatefile").c_str(),
           T("The TLS Certificate File. Only needed when TLS Engine is enabled."), files)
      ->SelectValue(cert);
  b.Choice("TLS Certificate Key File", (p + "_sslcertificatekeyfile").c_str(),
           T("The TLS Certificate Key File. Only needed when TLS Engine is enabled."), files)
      ->SelectValue(key);
  AnswerForm(error, form->GetHtml());
}

// Saves an existing instance or, when the number equals the count, a new one. All checks come
// before the first setter, so a refused input cannot leave a half-written instance behind.
void TSettingsAdminHtmlObject::InsertInstance(const TInstanceKind& kind) {
  TSettings& s = Settings();
  const int i = InstanceNumber(false, (s.*kind.count)());
  const std::string p = kind.prefix;
  const std::string bind = Param(p + "_bind"), port = Param(p + "_port"), cert = Param(p + "_sslcertificatefile"),
                    key = Param(p + "_sslcertificatekeyfile");
  const bool ssl = FlagValue(Param(p + "_sslengine"));
  std::string error;
  if (port.empty()) error += HtmlEscape(T("Port not set!")) + "<br />";
  if (bind.empty()) error += HtmlEscape(T("Interface not set!")) + "<br />";
  // Certificate and key are required only with TLS on. This message has no line break of its own,
  // which the next check has to make up for.
  if (ssl && (cert.empty() || key.empty())) error += HtmlEscape(T(kind.sslMessage));
  // Only names of the certificate directory are stored: the server opens them as files.
  const std::vector<std::string> files = GetCertificateFileList();
  // Names that were posted are checked even with TLS off, since they are stored either way. The
  // line break in front is added only after a text that does not end in one: after the TLS
  // message, but not after "Port not set!", which brings its own.
  if ((!cert.empty() && !CertificateListHas(files, cert)) || (!key.empty() && !CertificateListHas(files, key)))
    error += (error.empty() || EndsWith(error, "<br />") ? "" : "<br />") + HtmlEscape(T("The certificate file was not found!")) + "<br />";
  if (!error.empty()) return ShowInstanceForm(kind, error, i, bind, port, ssl, cert, key);
  (s.*kind.setBind)(i, bind);
  (s.*kind.setPort)(i, port);
  (s.*kind.setSsl)(i, ssl);
  (s.*kind.setCert)(i, cert);
  (s.*kind.setKey)(i, key);
  RedirectSaved();
}

// Shows a question or a refusal and deletes nothing. DeleteInstance also comes here when it
// declines, so the refusal page exists only once.
void TSettingsAdminHtmlObject::AskDeleteInstance(const TInstanceKind& kind) {
  TSettings& s = Settings();
  const int count = (s.*kind.count)();
  const int i = InstanceNumber(false, count);
  ResultType = hrString;
  ContentType = "text/html";
  const std::string no = std::to_string(i);
  // Two cases are refused: the only remaining instance, and the number just past the end, which
  // InstanceNumber lets through for new instances. With two instances, number 2 is refused here
  // while 0 and 1 get the question.
  if (count <= 1 || i >= count)
    AddBodyMain(GetMessageBoxHtml(HtmlEscape(T(kind.refusal)), BasePath + "admin/settings",
                                  HtmlEscape(T("Server Settings")), HtmlEscape(T("OK")), 0));
  else
    AddBodyMain(GetConfirmationHtml(FillFormat(T(kind.question), {no}),
                                    BasePath + "admin/settings/realdel" + kind.prefix + "inst?instanceno=" + no,
                                    BasePath + "admin/settings", HtmlEscape(T("Server Settings")), Language));
  // Needed for both branches, as each of them only adds its box to the body.
  ResultString = BuildPage();
}

// Works on the number from the confirmation link and tests it again, because the count may have
// changed since the question was shown.
void TSettingsAdminHtmlObject::DeleteInstance(const TInstanceKind& kind) {
  TSettings& s = Settings();
  const int count = (s.*kind.count)();
  const int i = InstanceNumber(false, count);
  // The last instance stays, also when the link is called directly.
  if (count <= 1 || i >= count) return AskDeleteInstance(kind);
  (s.*kind.remove)(i);
  // The redirect takes the browser off the deleting address, so that a reload does not remove the
  // next instance under the same number.
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/settings";
}

// These wrappers exist for the function table, whose entries are member functions without
// parameters; each one only adds the table of its kind.
void TSettingsAdminHtmlObject::ShowDicomInstance() { ShowInstance(DicomInstanceKind()); }
void TSettingsAdminHtmlObject::ShowWebInstance() { ShowInstance(WebInstanceKind()); }
void TSettingsAdminHtmlObject::InsertDicomInstance() { InsertInstance(DicomInstanceKind()); }
void TSettingsAdminHtmlObject::InsertWebInstance() { InsertInstance(WebInstanceKind()); }
void TSettingsAdminHtmlObject::AskDeleteDicomInstance() { AskDeleteInstance(DicomInstanceKind()); }
void TSettingsAdminHtmlObject::AskDeleteWebInstance() { AskDeleteInstance(WebInstanceKind()); }
void TSettingsAdminHtmlObject::DeleteDicomInstance() { DeleteInstance(DicomInstanceKind()); }
void TSettingsAdminHtmlObject::DeleteWebInstance() { DeleteInstance(WebInstanceKind()); }

#undef SETTINGS_FORM

// Makes "settings" known to the administration area, so it has to run before the page can be
// requested. The registered function creates a new page object on each call and hands its
// ownership to the caller.
void RegisterSettingsAdminPage() {
  AdminPages().Register("settings", [](TDynamicHtmlObject* parent) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TSettingsAdminHtmlObject>(parent);
  });
}

}  // namespace vexo
