#pragma once
// The server settings pages below "admin/settings": an overview of the
// configuration, one form per settings group (common, DICOM, storage, web,
// database, HL7, SMTP), the pages that add, edit and delete DICOM and web server
// instances, and the test of the error e-mail. Saves change the configuration
// document in memory only (Settings() marks it modified); the restart offered on
// the overview writes the file and starts the services with the new values.
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - passwords are never written into a page; an empty password field keeps the
//   stored password, and a database password is required only when none is stored;
// - an empty database host is accepted: it selects the embedded engine;
// - the video converter must be ffmpeg or vlc (bare or as an absolute path);
// - the login layout and the certificate and key file names are saved only when
//   they are among the offered choices;
// - the DICOM form leaves "Dicom/Compress" alone (it has no field for it);
// - the last instance of a kind is not deleted, also not by a direct link, and
//   instance numbers outside the existing ones (plus the next new one) are refused;
// - every value shown is escaped, the "message" parameter included.
#include <string>
#include <vector>

#include "base/FormatSettings.h"
#include "web/WebServer.h"

namespace vexo {

// The parsing rules of the settings forms, kept apart so they can be checked alone.
namespace settingsform {
// Whole-text decimal integer (an optional sign, digits, nothing else).
bool TryParseInt(const std::string& text, int32_t& value);
// A number of days: not a number gives -1; above 0 and below one hour gives one hour.
double DaysValue(const std::string& text, const TFormatSettings& fs);
// Empty or below 128 gives 128; false when the text is no integer.
bool CacheSizeValue(const std::string& text, int32_t& value);
// Empty gives 110 (never); below 85 gives 85; false when the text is no integer.
bool ThresholdValue(const std::string& text, int32_t& value);
// "ffmpeg", "vlc", or an absolute path without ".." whose last name is one of them.
bool IsAllowedVideoConverter(const std::string& value);
// A posted yes/no field: on when it reads "true" in any case.
bool FlagValue(const std::string& text);
// Whole seconds, 0 or more; empty gives 30; false otherwise.
bool CommitWaitValue(const std::string& text, int32_t& value);
// Empty (the system's store), or a readable file holding at least one PEM certificate.
bool IsUsableCAFile(const std::string& path);
}  // namespace settingsform

// The names of the certificate directory of the configuration (or, when that is
// empty or missing, of the program's), without names starting with ".", sorted.
std::vector<std::string> GetCertificateFileList();

class TSettingsAdminHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TSettingsAdminHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;

  void ShowOverview();
  void SendTestMail();

  void ShowCommon();
  void ShowDicom();
  void ShowStorage();
  void ShowWeb();
  void ShowDB();
  void ShowHL7();
  void ShowSMTP();
  void InsertCommon();
  void InsertDicom();
  void InsertStorage();
  void InsertWeb();
  void InsertDB();
  void InsertHL7();
  void InsertSMTP();

  void ShowDicomInstance();
  void ShowWebInstance();
  void InsertDicomInstance();
  void InsertWebInstance();
  void AskDeleteDicomInstance();
  void AskDeleteWebInstance();
  void DeleteDicomInstance();
  void DeleteWebInstance();

  // What differs between the DICOM and the web server instances.
  struct TInstanceKind;

 private:
  std::string T(const std::string& text) const;
  std::string Param(const std::string& name) const;
  void AnswerForm(const std::string& error, const std::string& formHtml);
  void RedirectSaved();
  int InstanceNumber(bool optional, int count) const;
  void ShowInstance(const TInstanceKind& kind);
  void ShowInstanceForm(const TInstanceKind& kind, const std::string& error, int i, const std::string& bind,
                        const std::string& port, bool ssl, const std::string& cert, const std::string& key);
  void InsertInstance(const TInstanceKind& kind);
  void AskDeleteInstance(const TInstanceKind& kind);
  void DeleteInstance(const TInstanceKind& kind);
  std::string InstanceBoxes(const TInstanceKind& kind);

  void ShowCommonForm(const std::string& error, const std::string& dataDir, const std::string& importer,
                      bool storeFailed, bool autoAdd);
  struct TDicomValues;
  void ShowDicomForm(const std::string& error, const TDicomValues& v);
  void ShowStorageForm(const std::string& error, double days);
  void ShowWebForm(const std::string& error, const std::string& timeout, const std::string& layout,
                   const std::string& queryTimeLimit);
  void ShowDBForm(const std::string& error, const std::string& host, const std::string& database,
                  const std::string& user);
  void ShowHL7Form(const std::string& error, bool enabled, const std::string& bind, const std::string& port,
                   const std::string& app, const std::string& facility);
  struct TSmtpValues;
  void ShowSMTPForm(const std::string& error, const TSmtpValues& v);
};

// Adds "settings" to the administration pages.
void RegisterSettingsAdminPage();

}  // namespace vexo
