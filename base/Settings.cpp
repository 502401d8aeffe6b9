/*
 * Keeps the configuration as an XML document in memory and reads and writes it by key path, next
 * to helpers that find the program, its configuration file and its certificates. A named getter or
 * setter goes through a typed one, which takes the lock and calls the unlocked primitives that
 * walk the document. Writes change memory and set a modified flag; the file is replaced on a
 * flush, before a switch to another file, or on destruction. The lock is taken in the public
 * methods, so code that already holds it has to use the primitives.
 */
#include "base/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "base/Exceptions.h"
#include "base/FileUtils.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Both the root of a new document and the check of a loaded one use this name.
constexpr const char* kRootName = "CONFIG";

// Reads errno, so it has to be called right after the failing call, before anything else can
// change it.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " \"" + path + "\": " + std::strerror(errno);
}


// Writes data to path atomically. A symbolic link is followed so that the link
// stays and its target is replaced; an existing file keeps owner, group and mode.
void AtomicWriteFile(const std::string& path, const std::string& data) {
  // A symbolic link stays a link: its target is what gets replaced.
  std::string target = path;
  char resolved[PATH_MAX];
  struct stat lst {};
  // lstat looks at the link itself, where stat would follow it. When nothing exists at path yet,
  // the call fails and path stays the target.
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // A link whose target does not exist ends here with an exception, because realpath needs an
    // existing file.
    if (!::realpath(path.c_str(), resolved)) throw ESettingsException(ErrnoText("Unable to resolve", path));
    target = resolved;
  }
  // A replaced file keeps its owner, group and mode; a new one is private (it holds passwords).
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // The mask drops the file type from st_mode and keeps the permission bits: 0100640 becomes 0640.
  TDurableFile file(target, exists ? (st.st_mode & 07777) : 0600);
  if (!file.IsOpen()) throw ESettingsException(ErrnoText("Unable to create file", target));
  if (exists && !file.SetOwner(st.st_uid, st.st_gid))
    throw ESettingsException(ErrnoText("Unable to set owner of", target));
  if (!file.Write(data.data(), data.size())) throw ESettingsException(ErrnoText("Unable to write file", target));
  // An exception from here or above passes through FlushLocked before it clears modified_, so the
  // changes stay pending for a later flush.
  if (!file.Commit(true)) throw ESettingsException(ErrnoText("Unable to replace file", target));
}

// For example, ("Dicom/Server", 0, "Port") gives "Dicom/Server0/Port": attribute Port of element
// Server0 inside Dicom.
std::string InstanceKey(const char* group, int index, const char* attr) {
  return std::string(group) + std::to_string(index) + "/" + attr;
}

// DeleteInstance splits these at the slash into the parent element and the prefix of the numbered
// elements, so each needs exactly two parts.
constexpr const char* kDicomGroup = "Dicom/Server";
constexpr const char* kWebGroup = "Web/Server";

}  // namespace

std::string ProgramPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. A failure
  // gives "", which the callers below handle.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramName() {
  std::string path = ProgramPath();
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // Cuts at the last dot, so "a.b.c" becomes "a.b"; a name whose one dot comes first, like ".srv",
  // is kept whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "vexoserver" : name;
}

namespace {
// Guards configCertsDir, which may be set and read from different threads.
std::mutex configCertsDirLock;
std::string configCertsDir;  // "" for the system directory
}  // namespace

std::string GetConfigCertsDir() {
  {
    std::lock_guard<std::mutex> guard(configCertsDirLock);
    // Returns a copy made under the lock, so a later SetConfigCertsDir cannot change it in the
    // caller's hands.
    if (!configCertsDir.empty()) return configCertsDir;
  }
  return "/etc/" + ProgramName() + "/certs/";
}

void SetConfigCertsDir(const std::string& dir) {
  std::lock_guard<std::mutex> guard(configCertsDirLock);
  // The slash is added here because lookups append the file name directly.
  configCertsDir = dir.empty() ? "" : WithTrailingSlash(dir);
}

std::string GetProgramCertsDir() {
  std::string path = ProgramPath();
  auto slash = path.rfind('/');
  // Keeps the slash of the program's folder: "/opt/x/srv" gives "/opt/x/certs/". With an unknown
  // program path the result is relative to the current folder.
  return (slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1)) + "certs/";
}

// A file in the configuration directory hides one of the same name beside the program.
std::string FindCertificateFile(const std::string& fileName) {
  if (fileName.empty()) return "";
  std::string a = GetConfigCertsDir() + fileName;
  if (FileExists(a)) return a;
  std::string b = GetProgramCertsDir() + fileName;
  if (FileExists(b)) return b;
  return "";
}

// Looks at the first argument alone. Neither a name given there nor the last fallback is checked
// for existence; ConfigFileProblem can tell whether the result is usable.
std::string ChooseConfigFile(const std::vector<std::string>& args, const std::string& etcDir,
                             const std::string& name) {
  if (!args.empty() && args[0] != "-r") return args[0];
  std::string first = etcDir + "/" + name + ".cfg";
  if (FileExists(first)) return first;
  return etcDir + "/" + name + "/" + name + ".cfg";
}

// The order of the checks matters: TSettings accepts a missing file as an empty document, so
// opening comes first to report that case, and a folder, which can be opened for reading, is
// caught by the file type test.
std::string ConfigFileProblem(const std::string& fileName) {
  const std::string named = "The configuration file \"" + fileName + "\" ";
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return named + "cannot be read: " + std::strerror(errno) + ".";
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return named + "is not a file.";
  try {
    // Loading runs the same parser and root check as real use. The probe is never modified, so its
    // destructor writes nothing back.
    TSettings probe(fileName);
  } catch (const std::exception& e) {
    return named + "is not a configuration file: " + e.what() + ".";
  }
  return "";
}

std::string BoolToSettingText(bool v) { return v ? "True" : "False"; }

// Other words, such as "1" or "yes", count as malformed and give def, as does a null text for a
// missing key.
bool SettingTextToBool(const char* text, bool def) {
  if (!text) return def;
  if (SameText(text, "true")) return true;
  if (SameText(text, "false")) return false;
  return def;
}

// Rounds to thousandths of a day, about 86 seconds: 1.5 is stored as "1.500" and 0.0004 as
// "0.000".
std::string DaysToSettingText(double v) { return Format("%.3f", v); }

double SettingTextToDays(const char* text) {
  if (!text) return -1.0;
  return ParseDouble(text).value_or(-1.0);
}

TSettings::TSettings(const std::string& fileName) {
  // The root element must be made first: with an empty name SetFileName returns at once, since
  // fileName_ is empty too, and later writes need a root to attach to.
  ResetDocument();
  SetFileName(fileName);
}

// An exception leaving a destructor would end the program, so a failed write is lost silently
// here. Call Flush beforehand where the failure has to be known.
TSettings::~TSettings() {
  try {
    std::unique_lock<TRWLock> g(lock_);
    FlushLocked();
  } catch (...) {
  }
}

// Drops unsaved changes along with the flag, so SetFileName flushes before calling it. The lock is
// the caller's business.
void TSettings::ResetDocument() {
  doc_.reset();
  doc_.append_child(kRootName);
  modified_ = false;
}

void TSettings::SetFileName(const std::string& fileName) {
  std::unique_lock<TRWLock> g(lock_);
  if (fileName == fileName_) return;
  // Must run while fileName_ still holds the old name. If it throws, the old name, document and
  // pending changes all remain.
  FlushLocked();
  ResetDocument();
  fileName_ = fileName;
  if (!FileExists(fileName)) return;
  // Parsed into a local document, so that a broken file or a wrong root leaves doc_ as the empty
  // document made above.
  pugi::xml_document doc;
  // parse_declaration keeps the file's own XML declaration in the document, so that it is written
  // back on a save.
  pugi::xml_parse_result r = doc.load_file(fileName.c_str(), pugi::parse_default | pugi::parse_declaration);
  if (!r) throw ESettingsException(std::string("XML file \"") + fileName + "\": " + r.description());
  if (std::strcmp(doc.document_element().name(), kRootName) != 0)
    throw ESettingsException("XML file has wrong root element name");
  doc_.reset(doc);
}

std::string TSettings::GetFileName() const {
  std::shared_lock<TRWLock> g(lock_);
  return fileName_;
}

bool TSettings::GetModified() const {
  std::shared_lock<TRWLock> g(lock_);
  return modified_;
}

void TSettings::Flush() {
  std::unique_lock<TRWLock> g(lock_);
  FlushLocked();
}

std::string TSettings::SaveToString() const {
  std::shared_lock<TRWLock> g(lock_);
  std::ostringstream os;
  // Uses the same options as FlushLocked; change both together, or this text no longer matches the
  // file. Elements without children are written with a separate closing tag.
  doc_.save(os, "  ", pugi::format_default | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  return os.str();
}

// Needs the exclusive lock, as it clears modified_. A document without a file name keeps its flag
// set, so its changes are written once it has a name only if they survive; SetFileName discards
// them.
void TSettings::FlushLocked() {
  if (fileName_.empty() || !modified_) return;
  std::ostringstream os;
  doc_.save(os, "  ", pugi::format_default | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  AtomicWriteFile(fileName_, os.str());
  modified_ = false;
}

// "DB/Replication/Port" goes from the root to DB, then Replication, and reads the attribute Port;
// a key without a slash is an attribute of the root. The result points into doc_, so it has to be
// copied or converted before the lock is released. An attribute that exists but is empty gives "",
// not nullptr, and so does not fall back to a default.
const char* TSettings::ReadAttr(const std::string& key) const {
  auto names = Split(key, '/');
  pugi::xml_node node = doc_.document_element();
  // Stops before the last name, which is the attribute. Written as i + 1 so that the unsigned size
  // is never reduced below zero.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    node = node.child(names[i].c_str());
    if (!node) return nullptr;
  }
  pugi::xml_attribute a = node.attribute(names.back().c_str());
  return a ? a.value() : nullptr;
}

void TSettings::WriteAttr(const std::string& key, const std::string& text) {
  auto names = Split(key, '/');
  pugi::xml_node node = doc_.document_element();
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    pugi::xml_node child = node.child(names[i].c_str());
    // Missing elements are added on the way. The attribute is then missing too, so the early
    // return below cannot leave a new element without setting modified_.
    if (!child) child = node.append_child(names[i].c_str());
    node = child;
  }
  pugi::xml_attribute a = node.attribute(names.back().c_str());
  // Storing the same text again leaves modified_ alone and so causes no rewrite of the file. A
  // missing attribute is added even when the value equals the getter's default.
  if (a && text == a.value()) return;
  if (!a) a = node.append_attribute(names.back().c_str());
  a.set_value(text.c_str());
  modified_ = true;
}

std::string TSettings::GetString(const std::string& key, const std::string& def) const {
  std::shared_lock<TRWLock> g(lock_);
  const char* v = ReadAttr(key);
  // The string is built before the guard releases the lock, so no writer can change the text
  // during the copy.
  return v ? std::string(v) : def;
}

int32_t TSettings::GetInteger(const std::string& key, int32_t def) const {
  std::shared_lock<TRWLock> g(lock_);
  const char* v = ReadAttr(key);
  // Text that does not parse as a 32-bit integer gives def, the same as a missing key.
  return v ? ParseInt32(v).value_or(def) : def;
}

bool TSettings::GetBoolean(const std::string& key, bool def) const {
  std::shared_lock<TRWLock> g(lock_);
  return SettingTextToBool(ReadAttr(key), def);
}

double TSettings::GetDays(const std::string& key) const {
  std::shared_lock<TRWLock> g(lock_);
  return SettingTextToDays(ReadAttr(key));
}

void TSettings::SetString(const std::string& key, const std::string& value) {
  std::unique_lock<TRWLock> g(lock_);
  WriteAttr(key, value);
}

void TSettings::SetInteger(const std::string& key, int32_t value) {
  std::unique_lock<TRWLock> g(lock_);
  WriteAttr(key, std::to_string(value));
}

void TSettings::SetBoolean(const std::string& key, bool value) {
  std::unique_lock<TRWLock> g(lock_);
  WriteAttr(key, BoolToSettingText(value));
}

void TSettings::SetDays(const std::string& key, double value) {
  std::unique_lock<TRWLock> g(lock_);
  WriteAttr(key, DaysToSettingText(value));
}

int TSettings::CountInstances(const char* group) const {
  int count = 0;
  for (int i = 0; i < kMaxInstances; ++i) {
    const char* v = ReadAttr(InstanceKey(group, i, "Bind"));
    if (v && *v) ++count;
  }
  return count;
}

// Closes the gap by moving later instances down one place. With three instances and index 1, the
// values of 2 are copied over 1 and element 2 is removed. An index outside the existing instances
// changes nothing.
void TSettings::DeleteInstance(const char* group, int index) {
  int count = CountInstances(group);
  if (index < 0 || index >= count) return;
  // These defaults, like those in the loop, repeat the ones of the named instance keys below; keep
  // them equal, or a move would change the effective settings.
  const std::string port = std::string(group) == kDicomGroup ? "104" : "80";
  // Returns a copy, so the text no longer depends on the document that WriteAttr is about to
  // change.
  auto str = [&](int i, const char* attr, const std::string& def) {
    const char* v = ReadAttr(InstanceKey(group, i, attr));
    return v ? std::string(v) : def;
  };
  // Runs upwards, so each instance is read before it is overwritten. For the last instance the
  // loop does nothing and the removal alone does the work.
  for (int i = index; i <= count - 2; ++i) {
    WriteAttr(InstanceKey(group, i, "Port"), str(i + 1, "Port", port));
    WriteAttr(InstanceKey(group, i, "Bind"), str(i + 1, "Bind", "0.0.0.0"));
    WriteAttr(InstanceKey(group, i, "SSLEngine"),
              BoolToSettingText(SettingTextToBool(ReadAttr(InstanceKey(group, i + 1, "SSLEngine")), false)));
    WriteAttr(InstanceKey(group, i, "SSLCertificateFile"), str(i + 1, "SSLCertificateFile", ""));
    WriteAttr(InstanceKey(group, i, "SSLCertificateKeyFile"), str(i + 1, "SSLCertificateKeyFile", ""));
  }
  auto names = Split(group, '/');  // {"Dicom", "Server"}
  pugi::xml_node parent = doc_.document_element().child(names[0].c_str());
  if (parent) {
    // After the move the last element is a duplicate or the one to delete; left in place, its Bind
    // would still be counted.
    pugi::xml_node last = parent.child((names[1] + std::to_string(count - 1)).c_str());
    if (last) parent.remove_child(last);
  }
  // Removing a node bypasses WriteAttr, so the flag has to be set by hand.
  modified_ = true;
}

int TSettings::GetDicomServerCount() const {
  std::shared_lock<TRWLock> g(lock_);
  return CountInstances(kDicomGroup);
}

int TSettings::GetWebServerCount() const {
  std::shared_lock<TRWLock> g(lock_);
  return CountInstances(kWebGroup);
}

void TSettings::DeleteDicomServer(int index) {
  // Held over counting, moving and removing, so that no reader sees an instance twice or half
  // moved.
  std::unique_lock<TRWLock> g(lock_);
  DeleteInstance(kDicomGroup, index);
}

void TSettings::DeleteWebServer(int index) {
  std::unique_lock<TRWLock> g(lock_);
  DeleteInstance(kWebGroup, index);
}

// Named keys. Each line binds one key to its type and default.
#define STR_GET(Name, Key, Def) \
  std::string TSettings::Get##Name() const { return GetString(Key, Def); }
// The KEY macros add a setter to the matching GET macro; a key bound with GET alone has no named
// setter.
#define STR_KEY(Name, Key, Def) \
  STR_GET(Name, Key, Def)       \
  void TSettings::Set##Name(const std::string& v) { SetString(Key, v); }
#define INT_GET(Name, Key, Def) \
  int32_t TSettings::Get##Name() const { return GetInteger(Key, Def); }
#define INT_KEY(Name, Key, Def) \
  INT_GET(Name, Key, Def)       \
  void TSettings::Set##Name(int32_t v) { SetInteger(Key, v); }
#define BOOL_GET(Name, Key, Def) \
  bool TSettings::Get##Name() const { return GetBoolean(Key, Def); }
#define BOOL_KEY(Name, Key, Def) \
  BOOL_GET(Name, Key, Def)       \
  void TSettings::Set##Name(bool v) { SetBoolean(Key, v); }
// Takes no default, because a missing or malformed number of days reads as -1.0.
#define DAYS_GET(Name, Key) \
  double TSettings::Get##Name() const { return GetDays(Key); }
#define DAYS_KEY(Name, Key) \
  DAYS_GET(Name, Key)       \
  void TSettings::Set##Name(double v) { SetDays(Key, v); }
// The index goes into the key unchecked; callers keep it within 0 to kMaxInstances - 1, the range
// that CountInstances scans.
#define INST_STR_KEY(Name, Group, Attr, Def)                                                              \
  std::string TSettings::Get##Name(int i) const { return GetString(InstanceKey(Group, i, Attr), Def); } \
  void TSettings::Set##Name(int i, const std::string& v) { SetString(InstanceKey(Group, i, Attr), v); }
#define INST_BOOL_KEY(Name, Group, Attr, Def)                                                       \
  bool TSettings::Get##Name(int i) const { return GetBoolean(InstanceKey(Group, i, Attr), Def); } \
  void TSettings::Set##Name(int i, bool v) { SetBoolean(InstanceKey(Group, i, Attr), v); }

// The default applies whenever the file lacks the key, so changing one here also changes existing
// installations that never stored it.
STR_KEY(DataDir, "DataDir", "/data")
BOOL_KEY(AutoAddUsers, "AutoAddUsers", false)
STR_GET(LoggingType, "LoggingType", "system")
INT_GET(LogRotateCount, "LogRotateCount", 3)

STR_KEY(ImporterPath, "Importer/Path", "")
BOOL_KEY(ImporterStoreFailed, "Importer/StoreFailed", false)

STR_KEY(DBDatabase, "DB/Database", "vexoserver.fdb")
STR_KEY(DBHost, "DB/Host", "localhost")
STR_KEY(DBUser, "DB/User", "SYSDBA")
STR_KEY(DBPassword, "DB/Password", "plumcrest")
STR_GET(DBReplicationBind, "DB/Replication/Bind", "0.0.0.0")
STR_GET(DBReplicationPort, "DB/Replication/Port", "6598")
BOOL_GET(DBReplicationSSLEnable, "DB/Replication/SSL/Enable", false)
STR_GET(DBReplicationSSLCertificateFile, "DB/Replication/SSL/CertificateFile", "")
STR_GET(DBReplicationSSLPrivateKeyFile, "DB/Replication/SSL/PrivateKeyFile", "")
INT_GET(DBReplicationSecureCommitCount, "DB/Replication/SecureCommitCount", 1)
INT_GET(DBReplicationMaintenanceInterval, "DB/Replication/MaintenanceInterval", 60)

STR_KEY(DicomAETitle, "Dicom/AETitle", "VEXOServer")
STR_KEY(DicomAETitle2, "Dicom/AETitle2", "Server")
STR_KEY(DicomWatchdogIdentity, kWatchdogIdentitySetting, kDefaultWatchdogIdentity)
BOOL_KEY(DicomAcceptDuplicatedInstances, "Dicom/AcceptDuplicatedInstances", false)
BOOL_KEY(DicomCompress, "Dicom/Compress", false)
BOOL_KEY(DicomFastStorage, "Dicom/FastStorage", false)
BOOL_KEY(DicomInsertDates, "Dicom/InsertDates", false)
BOOL_KEY(DicomTestPatientsNameAndBirthdate, "Dicom/TestPatientsNameAndBirthdate", false)
BOOL_GET(DicomUseNewestAsMPPSSetWorkaround, "Dicom/UseNewestAsMPPSSetWorkaround", false)
BOOL_KEY(DicomPreview, "Dicom/Preview", false)
INT_GET(DicomPreviewSize, "Dicom/PreviewSize", 128)
INT_GET(DicomMaxRenderSize, "Dicom/MaxRenderSize", 16384)
INT_KEY(DicomMaxImageCacheSize, "Dicom/MaxImageCacheSize", 512)
INT_KEY(DicomRemoveOldDataThreshold, "Dicom/RemoveOldDataThreshold", 110)
DAYS_KEY(DicomRemoveDataOlderThanDays, "Dicom/RemoveDataOlderThanDays")
STR_KEY(DicomVideoConverter, "Dicom/VideoConverter", "ffmpeg")

INST_STR_KEY(DicomServerBind, kDicomGroup, "Bind", "0.0.0.0")
INST_STR_KEY(DicomServerPort, kDicomGroup, "Port", "104")
INST_BOOL_KEY(DicomServerSSLEngine, kDicomGroup, "SSLEngine", false)
INST_STR_KEY(DicomServerSSLCertificateFile, kDicomGroup, "SSLCertificateFile", "")
INST_STR_KEY(DicomServerSSLCertificateKeyFile, kDicomGroup, "SSLCertificateKeyFile", "")

BOOL_KEY(HL7Enabled, "HL7/Enabled", false)
STR_KEY(HL7Bind, "HL7/Bind", "0.0.0.0")
STR_KEY(HL7Port, "HL7/Port", "2575")
STR_KEY(HL7ApplicationName, "HL7/ApplicationName", "ZIRUZOVID")
STR_KEY(HL7FacilityName, "HL7/FacilityName", "")
BOOL_GET(HL7SaveIncomingMessage, "HL7/SaveIncomingMessage", false)

STR_KEY(SMTPServer, "SMTP/Server", "")
STR_KEY(SMTPPort, "SMTP/Port", "25")
STR_KEY(SMTPUsername, "SMTP/Username", "")
STR_KEY(SMTPPassword, "SMTP/Password", "")
STR_KEY(SMTPConnectionSecurity, "SMTP/ConnectionSecurity", "None")
STR_KEY(SMTPMailFrom, "SMTP/MailFrom", "")
STR_KEY(SMTPMailTo, "SMTP/MailTo", "")
STR_KEY(SMTPSubject, "SMTP/Subject", "Error Message")
BOOL_KEY(SMTPOnError, "SMTP/OnError", true)

STR_GET(StorageFilePath, "Storage/File/Path", "")
DAYS_KEY(StorageMoveToSecondary, "Storage/MoveToSecondary")

STR_KEY(WebLoginLayout, "Web/LoginLayout", "layouts/default/")
INT_KEY(WebSessionTimeoutDelta, "Web/SessionTimeoutDelta", 60)
INT_KEY(WebCustomQueryTimeout, "Web/CustomQueryTimeout", kDefaultWebCustomQueryTimeout)

INST_STR_KEY(WebServerBind, kWebGroup, "Bind", "0.0.0.0")
INST_STR_KEY(WebServerPort, kWebGroup, "Port", "80")
INST_BOOL_KEY(WebServerSSLEngine, kWebGroup, "SSLEngine", false)
INST_STR_KEY(WebServerSSLCertificateFile, kWebGroup, "SSLCertificateFile", "")
INST_STR_KEY(WebServerSSLCertificateKeyFile, kWebGroup, "SSLCertificateKeyFile", "")

TSettings& Settings() {
  // Destroyed at program end, which writes a still modified document.
  static TSettings settings("/etc/" + ProgramName() + ".cfg");
  // Creation on first use is thread-safe by the rules for local statics. If the file is malformed
  // the constructor throws out of this call, and the next call tries again.
  return settings;
}

}  // namespace vexo
