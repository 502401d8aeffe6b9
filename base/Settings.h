#pragma once
// The server's configuration: one XML file whose root element is "CONFIG". A key
// is a path of element names whose last name is an attribute ("DB/Host" is the
// attribute Host of the element DB). Getters never fail and return the key's
// default for a missing or malformed value; setters change the document in memory,
// and Flush writes it. Thread-safe: getters take a shared lock, writers an
// exclusive one, so settings pages may write while every thread reads.
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "base/Sync.h"
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace vexo {

// The directory "certs" below the program's system configuration directory
// (/etc/vexoserver/certs/ for the server), or the folder set with
// SetConfigCertsDir; always ends in "/".
std::string GetConfigCertsDir();
// Puts the primary certificate directory elsewhere (a test's own folder, so that
// tests never write below /etc); "" returns to the system directory. Set it before
// listeners or pages look certificates up.
void SetConfigCertsDir(const std::string& dir);
// The directory "certs" beside the running program file; always ends in "/".
std::string GetProgramCertsDir();
// Resolves a configured TLS file name: the configuration certificate directory
// first, then the program's; "" when neither holds the file.
std::string FindCertificateFile(const std::string& fileName);

// Name of the running program file without directory and extension.
std::string ProgramName();
// Absolute path of the running program file.
std::string ProgramPath();

// The configuration file to use for a command line (arguments without the program
// name): a first argument other than exactly "-r" names it; otherwise
// <etcDir>/<name>.cfg when it exists, else <etcDir>/<name>/<name>.cfg.
std::string ChooseConfigFile(const std::vector<std::string>& args, const std::string& etcDir = "/etc",
                             const std::string& name = ProgramName());

// Why a configuration file cannot serve: "" when it is a readable file of XML whose
// root element is "CONFIG", else a sentence naming the file and the reason (missing,
// unreadable, not a regular file, not XML, another root element).
std::string ConfigFileProblem(const std::string& fileName);

// The watchdog's local DICOM identity (its calling AE title, user name and
// passcode): the server accepts it only from its own host and only for
// verification; the watchdog program reads the same key. Empty turns it off.
inline constexpr const char* kWatchdogIdentitySetting = "Dicom/WatchdogIdentity";
inline constexpr const char* kDefaultWatchdogIdentity = "watchdog";

// The database editor's custom query runs at most this many seconds by default.
constexpr int32_t kDefaultWebCustomQueryTimeout = 60;

class TSettings {
 public:
  static constexpr int kMaxInstances = 64;

  // An empty "CONFIG" document pointed at fileName (read when it exists).
  explicit TSettings(const std::string& fileName = "");
  virtual ~TSettings();  // flushes a modified document; errors are swallowed
  TSettings(const TSettings&) = delete;
  TSettings& operator=(const TSettings&) = delete;

  // Points the document at fileName. The same name does nothing; otherwise pending
  // changes go to the old file first, then the new file is read when it exists.
  // "" detaches. Throws ESettingsException ("XML file has wrong root element name",
  // or the parser's error); the object is then an empty document under the new name.
  void SetFileName(const std::string& fileName);
  std::string GetFileName() const;
  bool GetModified() const;
  // Writes a modified document to its file (atomically: temporary file, fsync,
  // rename); keeps an existing file's owner, group and mode and writes through a
  // symbolic link; a new file gets mode 0600. Throws ESettingsException on failure.
  void Flush();
  // The whole document as the file would hold it.
  std::string SaveToString() const;

  // Root
  std::string GetDataDir() const;
  void SetDataDir(const std::string& v);
  bool GetAutoAddUsers() const;
  void SetAutoAddUsers(bool v);
  std::string GetLoggingType() const;
  int32_t GetLogRotateCount() const;
  // Importer
  std::string GetImporterPath() const;
  void SetImporterPath(const std::string& v);
  bool GetImporterStoreFailed() const;
  void SetImporterStoreFailed(bool v);
  // DB
  std::string GetDBDatabase() const;
  void SetDBDatabase(const std::string& v);
  std::string GetDBHost() const;
  void SetDBHost(const std::string& v);
  std::string GetDBUser() const;
  void SetDBUser(const std::string& v);
  std::string GetDBPassword() const;
  void SetDBPassword(const std::string& v);
  std::string GetDBReplicationBind() const;
  std::string GetDBReplicationPort() const;
  bool GetDBReplicationSSLEnable() const;
  std::string GetDBReplicationSSLCertificateFile() const;
  std::string GetDBReplicationSSLPrivateKeyFile() const;
  int32_t GetDBReplicationSecureCommitCount() const;
  int32_t GetDBReplicationMaintenanceInterval() const;
  // Dicom
  std::string GetDicomAETitle() const;
  void SetDicomAETitle(const std::string& v);
  std::string GetDicomAETitle2() const;
  void SetDicomAETitle2(const std::string& v);
  std::string GetDicomWatchdogIdentity() const;  // kWatchdogIdentitySetting
  void SetDicomWatchdogIdentity(const std::string& v);
  bool GetDicomAcceptDuplicatedInstances() const;
  void SetDicomAcceptDuplicatedInstances(bool v);
  bool GetDicomCompress() const;
  void SetDicomCompress(bool v);
  bool GetDicomFastStorage() const;
  void SetDicomFastStorage(bool v);
  bool GetDicomInsertDates() const;
  void SetDicomInsertDates(bool v);
  bool GetDicomTestPatientsNameAndBirthdate() const;
  void SetDicomTestPatientsNameAndBirthdate(bool v);
  bool GetDicomUseNewestAsMPPSSetWorkaround() const;
  bool GetDicomPreview() const;
  void SetDicomPreview(bool v);
  int32_t GetDicomPreviewSize() const;
  // The largest side, in pixels, of a picture the renderer draws; larger requests are refused.
  int32_t GetDicomMaxRenderSize() const;
  int32_t GetDicomMaxImageCacheSize() const;
  void SetDicomMaxImageCacheSize(int32_t v);
  int32_t GetDicomRemoveOldDataThreshold() const;
  void SetDicomRemoveOldDataThreshold(int32_t v);
  double GetDicomRemoveDataOlderThanDays() const;
  void SetDicomRemoveDataOlderThanDays(double v);
  std::string GetDicomVideoConverter() const;
  void SetDicomVideoConverter(const std::string& v);
  // DICOM listener instances, Index 0..63
  std::string GetDicomServerBind(int index) const;
  void SetDicomServerBind(int index, const std::string& v);
  std::string GetDicomServerPort(int index) const;
  void SetDicomServerPort(int index, const std::string& v);
  bool GetDicomServerSSLEngine(int index) const;
  void SetDicomServerSSLEngine(int index, bool v);
  std::string GetDicomServerSSLCertificateFile(int index) const;
  void SetDicomServerSSLCertificateFile(int index, const std::string& v);
  std::string GetDicomServerSSLCertificateKeyFile(int index) const;
  void SetDicomServerSSLCertificateKeyFile(int index, const std::string& v);
  int GetDicomServerCount() const;
  void DeleteDicomServer(int index);
  // HL7
  bool GetHL7Enabled() const;
  void SetHL7Enabled(bool v);
  std::string GetHL7Bind() const;
  void SetHL7Bind(const std::string& v);
  std::string GetHL7Port() const;
  void SetHL7Port(const std::string& v);
  std::string GetHL7ApplicationName() const;
  void SetHL7ApplicationName(const std::string& v);
  std::string GetHL7FacilityName() const;
  void SetHL7FacilityName(const std::string& v);
  bool GetHL7SaveIncomingMessage() const;
  // SMTP
  std::string GetSMTPServer() const;
  void SetSMTPServer(const std::string& v);
  std::string GetSMTPPort() const;
  void SetSMTPPort(const std::string& v);
  std::string GetSMTPUsername() const;
  void SetSMTPUsername(const std::string& v);
  std::string GetSMTPPassword() const;
  void SetSMTPPassword(const std::string& v);
  std::string GetSMTPConnectionSecurity() const;
  void SetSMTPConnectionSecurity(const std::string& v);
  std::string GetSMTPMailFrom() const;
  void SetSMTPMailFrom(const std::string& v);
  std::string GetSMTPMailTo() const;
  void SetSMTPMailTo(const std::string& v);
  std::string GetSMTPSubject() const;
  void SetSMTPSubject(const std::string& v);
  bool GetSMTPOnError() const;
  void SetSMTPOnError(bool v);
  // Storage
  std::string GetStorageFilePath() const;
  double GetStorageMoveToSecondary() const;
  void SetStorageMoveToSecondary(double v);
  // Web
  std::string GetWebLoginLayout() const;
  void SetWebLoginLayout(const std::string& v);
  int32_t GetWebSessionTimeoutDelta() const;
  void SetWebSessionTimeoutDelta(int32_t v);
  // Seconds a custom query of the database editor may run ("Web/CustomQueryTimeout",
  // kDefaultWebCustomQueryTimeout when missing).
  int32_t GetWebCustomQueryTimeout() const;
  void SetWebCustomQueryTimeout(int32_t v);
  // Web listener instances, Index 0..63
  std::string GetWebServerBind(int index) const;
  void SetWebServerBind(int index, const std::string& v);
  std::string GetWebServerPort(int index) const;
  void SetWebServerPort(int index, const std::string& v);
  bool GetWebServerSSLEngine(int index) const;
  void SetWebServerSSLEngine(int index, bool v);
  std::string GetWebServerSSLCertificateFile(int index) const;
  void SetWebServerSSLCertificateFile(int index, const std::string& v);
  std::string GetWebServerSSLCertificateKeyFile(int index) const;
  void SetWebServerSSLCertificateKeyFile(int index, const std::string& v);
  int GetWebServerCount() const;
  void DeleteWebServer(int index);

  // Typed access by key path, for keys the named operations above cover.
  std::string GetString(const std::string& key, const std::string& def) const;
  int32_t GetInteger(const std::string& key, int32_t def) const;
  bool GetBoolean(const std::string& key, bool def) const;
  double GetDays(const std::string& key) const;  // default "-1"
  void SetString(const std::string& key, const std::string& value);
  void SetInteger(const std::string& key, int32_t value);
  void SetBoolean(const std::string& key, bool value);
  void SetDays(const std::string& key, double value);

 private:
  // Unlocked primitives: the callers hold the lock.
  const char* ReadAttr(const std::string& key) const;  // nullptr when missing
  void WriteAttr(const std::string& key, const std::string& text);
  void FlushLocked();
  void ResetDocument();
  int CountInstances(const char* group) const;
  void DeleteInstance(const char* group, int index);

  mutable TRWLock lock_;
  pugi::xml_document doc_;
  std::string fileName_;
  bool modified_ = false;
};

// The process-wide settings object, created at first use pointing at /etc/<program>.cfg.
TSettings& Settings();

// Text forms of the value types.
std::string BoolToSettingText(bool v);                 // "True" / "False"
bool SettingTextToBool(const char* text, bool def);    // true/false in any case, else def
std::string DaysToSettingText(double v);               // three decimals, dot, no exponent
double SettingTextToDays(const char* text);            // -1.0 when not a number

}  // namespace vexo
