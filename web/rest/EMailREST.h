#pragma once
// The "email" service of the REST tree: a logged-in user mails stored objects. A
// background job builds one message with the user's text and one attachment per
// instance (a rendered JPEG or PNG with the user's corner texts, the document of an
// encapsulated PDF, or the DICOM file in explicit VR little endian) and hands it to
// the configured SMTP server, which must authenticate us. The start answers the
// job's id; its status is polled like every job's. Needs the right "web_forward".
//
// The instances come from the request's "instanceuids" and "seriesuids", both read
// through the user's PACS access rules: an instance the user may not read is not
// attached.
#include <memory>
#include <string>

#include "base/MailTransport.h"
#include "web/rest/DicomSendREST.h"
#include "web/rest/SendJobs.h"

namespace vexo {

class TDicomImage;
class TFileDicomDataset;
class THugeStream;
class TMemoryStream;
class TSessionInfo;

// The SMTP server of the settings: "SMTP/Server" is a host, or a host, ":" and a
// port that then wins over "SMTP/Port"; user name, password and connection
// security from "SMTP/Username", "SMTP/Password" and "SMTP/ConnectionSecurity".
TMailServer SmtpServerFromSettings(bool requireAuthentication);

// The transport every mail of the web pages goes through (an SMTP client trusting
// the system's CA store unless the program sets another); replaceable for the whole
// process.
std::shared_ptr<TMailTransport> WebMailTransport();
void SetWebMailTransport(std::shared_ptr<TMailTransport> transport);

class TSendEMailThread : public TBasicSendDicomThread {
 public:
  static constexpr int kHoldRounds = 60;
  explicit TSendEMailThread(std::string name, const TClock& clock = TClock::System());
  ~TSendEMailThread() override;

  // The job reads the user's viewer settings and language long after the request
  // that started it has ended, so it keeps a copy of them.
  void SetSession(const TSessionInfo& session);
  void SetServer(const TMailServer& server) { server_ = server; }
  void SetTransport(std::shared_ptr<TMailTransport> transport) { transport_ = std::move(transport); }
  void SetImageFormat(const std::string& v) { imageFormat_ = v; }
  void SetBodyText(const std::string& v) { bodyText_ = v; }
  void SetMailFrom(const std::string& v) { mailFrom_ = v; }
  void SetMailTo(const std::string& v) { mailTo_ = v; }
  void SetSubject(const std::string& v) { subject_ = v; }

  // The reply of the SMTP server (or why there was none) after the job sent.
  std::string SMTPResult() const;

  // A stored instance as the job found it.
  struct TStoredInstance {
    std::string SOPInstanceUID, SOPClassUID, SeriesUID, URL;
  };
  // The attachment of one instance: its bytes, file extension and MIME type; false
  // (outputs untouched, the failure "Failed to load data. URL: <url>" in the pass)
  // when none can be made.
  bool LoadAttachment(const TStoredInstance& instance, TMailAttachment& attachment);

 protected:
  void Work() override;

 private:
  // The final progress and the hold.
  void FinishJob();
  // The stored file's bytes, read whole into dataset; nullptr when it cannot be read
  // (a file that is gone or cannot be read whole is the pass's failure at once).
  std::unique_ptr<THugeStream> LoadStoredFile(const TStoredInstance& instance, TFileDicomDataset& dataset);
  std::unique_ptr<TMemoryStream> RenderImage(const std::string& url);
  std::unique_ptr<TMemoryStream> GetEncapsulatedPDF(const TStoredInstance& instance);
  std::unique_ptr<TMemoryStream> GetDicomFile(const TStoredInstance& instance);

  std::unique_ptr<TSessionInfo> session_;
  TMailServer server_;
  std::shared_ptr<TMailTransport> transport_;
  std::string imageFormat_, bodyText_, mailFrom_, mailTo_, subject_;
  mutable std::mutex resultLock_;
  std::string smtpResult_;
  bool attachmentFailed_ = false;  // the instance at hand failed in LoadStoredFile
};

class TRESTEMailSendObject : public TRESTCommenSendObject {
 public:
  TRESTEMailSendObject();
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

 private:
  void StartEMailJob();
};

}  // namespace vexo
