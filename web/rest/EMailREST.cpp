/*
 * Turns a logged-in user's request into a background job that mails stored objects as attachments
 * of one message. The request handler reads the JSON, fills a job with the session's data, access
 * rules and items, starts it and answers with its id. The job then resolves the items to
 * instances, builds one attachment per instance in memory, and hands the message to a mail
 * transport if nothing failed or was stopped. The transport is either the job's own or one shared
 * by the whole process behind a mutex. Progress and message text carry the outcome to whoever
 * polls the job.
 */
#include "web/rest/EMailREST.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "db/DBInterface.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/SOPClass.h"
#include "dicom/Stream.h"
#include "imaging/DataCache.h"
#include "imaging/DicomConverter.h"
#include "imaging/DicomImage.h"
#include "imaging/FPImageConverter.h"
#include "net/SmtpClient.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/rest/AnnotationTexts.h"

namespace vexo {

namespace {

constexpr int kMailJpegQuality = 90;
// Stored files are read into memory up to this size, beyond it into a temporary file.
constexpr int64_t kMailJobMemoryLimit = 64 * 1024 * 1024;

// A function-local static is built on first use, so code that runs during static initialisation
// can already take this lock.
std::mutex& WebMailTransportLock() {
  static std::mutex lock;
  return lock;
}

// Returns a reference to the shared pointer itself, so callers must hold WebMailTransportLock
// while they read or replace it.
std::shared_ptr<TMailTransport>& WebMailTransportValue() {
  static std::shared_ptr<TMailTransport> transport = std::make_shared<TSmtpMailTransport>();
  return transport;
}

std::string MailStreamBytes(TMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
}

}  // namespace

// Splits the server setting at its first colon: "mail.local:587" gives host "mail.local" and port
// "587". Without a colon the whole text is the host, and an empty port, as in "mail.local:", falls
// back to the separate port setting.
TMailServer SmtpServerFromSettings(bool requireAuthentication) {
  TSettings& settings = Settings();
  TMailServer server;
  const std::string joined = settings.GetSMTPServer();
  const size_t colon = joined.find(':');
  server.host = Trim(joined.substr(0, colon));
  const std::string port = colon == std::string::npos ? "" : Trim(joined.substr(colon + 1));
  server.port = port.empty() ? settings.GetSMTPPort() : port;
  server.username = settings.GetSMTPUsername();
  server.password = settings.GetSMTPPassword();
  server.security = StrToEMailConnectionSecurity(settings.GetSMTPConnectionSecurity());
  server.requireAuthentication = requireAuthentication;
  return server;
}

// Hands out a copy of the shared pointer, so a job that is sending keeps its transport alive when
// SetWebMailTransport replaces it meanwhile.
std::shared_ptr<TMailTransport> WebMailTransport() {
  std::lock_guard<std::mutex> guard(WebMailTransportLock());
  return WebMailTransportValue();
}

void SetWebMailTransport(std::shared_ptr<TMailTransport> transport) {
  std::lock_guard<std::mutex> guard(WebMailTransportLock());
  WebMailTransportValue() = std::move(transport);
}

// --- the job ---

TSendEMailThread::TSendEMailThread(std::string name, const TClock& clock)
    : TBasicSendDicomThread(std::move(name), clock) {
  // StartEMailJob adds all items before it calls Start, so the job has no later items to wait for.
  SetWaitForData(false);
}

// Defined here because the header merely forward-declares TSessionInfo, and destroying the
// unique_ptr to it needs the complete type.
TSendEMailThread::~TSendEMailThread() = default;

// Copies just the fields listed here. If rendering the corner texts comes to need another session
// field, it must be added to this list. Call it before Start: session_ has no lock.
void TSendEMailThread::SetSession(const TSessionInfo& session) {
  auto copy = std::make_unique<TSessionInfo>();
  copy->Language = session.Language;
  copy->Settings = session.Settings;
  copy->FormatSettings = session.FormatSettings;
  copy->UserID = session.UserID;
  copy->LoginName = session.LoginName;
  copy->RealName = session.RealName;
  copy->EMail = session.EMail;
  session_ = std::move(copy);
}

// Locked because the job's thread writes the reply while another thread may ask for it. Empty
// until the transport has returned.
std::string TSendEMailThread::SMTPResult() const {
  std::lock_guard<std::mutex> guard(resultLock_);
  return smtpResult_;
}

void TSendEMailThread::Work() {
  try {
    SetProgress(1);
    SetMessage("Preparing email");
    ResolveItems();
    TMailMessage message;
    message.from = mailFrom_;
    message.to = mailTo_;
    message.subject = subject_;
    message.text = bodyText_;
    const std::vector<std::string> instances = Instances();
    const int n = static_cast<int>(instances.size());
    // A mail goes only with every image asked for: an item that reaches nothing, or an
    // object that gives no attachment, ends the job with the failure that names it.
    BeginPass("[EMail] ");
    for (int i = 0; i < n; ++i) {
      // The remaining count includes the instance at hand: stopped at i = 2 of n = 5, it reports 3
      // of 5.
      if (EndedByStop("[EMail] ", "E-mail", n - i, n, "attachments not loaded, and the mail not sent")) break;
      TStoredInstance instance;
      instance.SOPInstanceUID = instances[i];
      std::string patientID;
      if (!LocateInPass(i, instance.SOPInstanceUID, instance.URL, instance.SeriesUID, patientID,
                        &instance.SOPClassUID))
        break;
      TMailAttachment attachment;
      // A failed attachment does not leave the loop. The later instances are still tried, and
      // PassFailed below keeps the mail from going out.
      if (LoadAttachment(instance, attachment)) message.attachments.push_back(std::move(attachment));
      SetMessage("Loading attachment " + std::to_string(i + 1) + " of " + std::to_string(n) + ".");
      // Loading fills the first half of the progress: with n = 4 the steps are 12, 25, 37 and 50.
      // With n = 0 the loop body, and so this division, is not reached.
      SetProgress((i * 50 + 50) / n);
    }
    // The server's stop: no mail goes, as with a failure.
    if (Stopped() || EndedByStop("[EMail] ", "E-mail", 1, 1, "mails not sent")) {
      // Tested ahead of PassFailed, so a cancelled job ends with this text even if an attachment
      // had failed before.
      SetMessage("E-mail job was canceled");
      FinishJob();
      return;
    }
    if (PassFailed(n)) {
      FinishJob();
      return;
    }
    SetProgress(50);
    SetMessage("Sending email.");
    std::string reply;
    // A transport set on the job wins over the process-wide one. The local pointer holds it for
    // the whole send.
    std::shared_ptr<TMailTransport> transport = transport_ ? transport_ : WebMailTransport();
    // The data's bytes as they pass move the progress from 50 to 99; 100 is the end.
    const bool sent = transport->SendWithProgress(server_, message, reply, [this](uint64_t done, uint64_t total) {
      // With 500 of 1000 bytes done this gives 50 + 24 = 74. A total of 0 is skipped, as it would
      // divide by zero.
      if (total > 0) SetProgress(50 + static_cast<int>(49 * done / total));
    });
    {
      std::lock_guard<std::mutex> guard(resultLock_);
      smtpResult_ = reply;
    }
    SetMessage(sent ? std::string("Successfully sent email.") : "Failed to send email. SMTP Message: " + reply);
  } catch (const std::exception& e) {
    // An exception from resolving, loading, rendering or sending becomes the job's message, and
    // FinishJob below still runs.
    SetMessage(std::string("Error - Message: ") + e.what());
  }
  FinishJob();
}

// Holds the finished job for up to kHoldRounds pauses, so that its last message can still be
// polled. A pause that returns true ends the hold early.
void TSendEMailThread::FinishJob() {
  SetProgress(100);
  for (int round = 0; round < kHoldRounds; ++round)
    if (Pause(kPollMs)) break;
}

// Picks the attachment's form by SOP class. An image becomes a picture if the format is exactly
// "jpeg" or "png", and a PDF object gives its document whatever the image format. The rest,
// including unknown classes and images with another format, goes as a DICOM file.
bool TSendEMailThread::LoadAttachment(const TStoredInstance& instance, TMailAttachment& attachment) {
  const TSOPClass* sopClass = StorageSOPClassList().FindByUID(instance.SOPClassUID);
  const TMediaType media = sopClass ? sopClass->MediaType : mtNone;
  std::unique_ptr<TMemoryStream> data;
  std::string extension, type, subtype;
  if (media == mtImage && (imageFormat_ == "jpeg" || imageFormat_ == "png")) {
    data = RenderImage(instance.URL);
    extension = imageFormat_ == "png" ? ".png" : ".jpg";
    type = "image";
    subtype = imageFormat_;
  } else if (media == mtPDF) {
    data = GetEncapsulatedPDF(instance);
    extension = ".pdf";
    type = "application";
    subtype = "pdf";
  } else {
    data = GetDicomFile(instance);
    extension = ".dcm";
    type = "application";
    subtype = "dicom";
  }
  if (!data) {
    // A file that could not be read has its failure already; an object read whole that
    // gives no attachment (no image, no document) fails in the same words.
    if (!attachmentFailed_) {
      TStoredObjectRead none;
      none.URL = instance.URL;
      FailInPass(none, false);
    }
    // Cleared for the next instance, whose own failure would otherwise go unrecorded.
    attachmentFailed_ = false;
    return false;
  }
  attachment.fileName = instance.SOPInstanceUID + extension;
  attachment.type = type;
  attachment.subtype = subtype;
  attachment.data = MailStreamBytes(*data);
  return true;
}

// After a successful AcquireImage each way out must call ReleaseImage once, the exception path
// included.
std::unique_ptr<TMemoryStream> TSendEMailThread::RenderImage(const std::string& url) {
  std::shared_ptr<TDataCache> cache = GlobalDataCache();
  if (!cache) return nullptr;
  TDicomImage* image = cache->AcquireImage(url);
  if (image == nullptr) return nullptr;
  std::unique_ptr<TMemoryStream> out;
  try {
    // Lives inside the try block, so it is destroyed before the image it refers to is released.
    TFPImageConverter converter(*image);
    if (session_ && image->Dataset != nullptr) {
      // The corner texts come from a private copy: the cached image is shared, and
      // the texts are converted in place.
      TDicomDataset attributes;
      for (int i = 0; i < image->Dataset->GetCount(); ++i) {
        TDataElement* element = image->Dataset->GetElement(i);
        // Groups from 0x7FE0 up hold the pixel data, which the texts do not need and which would
        // be costly to clone.
        if (element->GetGroupNumber() < 0x7FE0) attributes.AddElement(element->Clone());
      }
      AddAnnotationTexts(attributes, *session_, converter.Annotations,
                         session_->Language.empty() ? "en" : session_->Language);
      converter.SetAnnotationPosition(apInImage);
    }
    out = imageFormat_ == "png" ? converter.SaveToPng() : converter.SaveToJpeg(kMailJpegQuality);
  } catch (...) {
    cache->ReleaseImage(url);
    throw;
  }
  cache->ReleaseImage(url);
  return out;
}

std::unique_ptr<THugeStream> TSendEMailThread::LoadStoredFile(const TStoredInstance& instance,
                                                             TFileDicomDataset& dataset) {
  TStoredObjectRead read = ReadJobObject(instance.URL, instance.SOPInstanceUID, instance.SeriesUID, kMailJobMemoryLimit);
  if (!read.Object) {
    FailInPass(read, false);
    // Tells LoadAttachment that this failure is already recorded, so it is not reported twice.
    attachmentFailed_ = true;
    return nullptr;
  }
  dataset.LoadFromStream(*read.Object, false);
  // Leaves attachmentFailed_ unset, so LoadAttachment records the failure for an object that was
  // read but could not be parsed.
  if (dataset.Status == DdsFailed) return nullptr;
  return std::move(read.Object);
}

// Returns nullptr for a missing or empty document element, which LoadAttachment turns into a
// failure of the pass.
std::unique_ptr<TMemoryStream> TSendEMailThread::GetEncapsulatedPDF(const TStoredInstance& instance) {
  TFileDicomDataset dataset;
  if (!LoadStoredFile(instance, dataset)) return nullptr;
  TDataElement* document = dataset.FindElement(0x00420011);
  if (document == nullptr || document->GetCount() == 0) return nullptr;
  TMemoryStream* bytes = document->GetAsStream(0);
  if (bytes == nullptr || bytes->GetSize() == 0) return nullptr;
  auto out = std::make_unique<TMemoryStream>();
  bytes->SetPosition(0);
  out->CopyFrom(*bytes, 0);
  return out;
}

// Rewrites the object in explicit VR little endian, decompressing it first if needed. If
// decompression fails, the stored bytes go out unchanged.
std::unique_ptr<TMemoryStream> TSendEMailThread::GetDicomFile(const TStoredInstance& instance) {
  TFileDicomDataset dataset;
  auto data = LoadStoredFile(instance, dataset);
  if (!data) return nullptr;
  auto out = std::make_unique<TMemoryStream>();
  bool asStored = false;
  // Relies on the order of the enum: values above TExplicitVRBigEndian are treated as compressed.
  if (dataset.TransferSyntax > TExplicitVRBigEndian) {
    TDicomConverter converter;
    converter.Decompress(dataset);
    // Frames that cannot be decoded go out in their own syntax: relabelled, the
    // file would carry compressed frames as native ones.
    asStored = converter.Status != disOK || dataset.TransferSyntax > TExplicitVRBigEndian;
  }
  if (asStored) {
    // Parsing has moved the stream's position, so the copy must start again from the beginning.
    data->SetPosition(0);
    out->CopyFrom(*data, 0);
  } else {
    dataset.SetTransferSyntax(TExplicitVRLittleEndian);
    dataset.SaveToStream(*out);
  }
  out->SetPosition(0);
  return out;
}

// --- the service ---

TRESTEMailSendObject::TRESTEMailSendObject() { Name = "email"; }

THtmlObjectErrors TRESTEMailSendObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return DispatchJobRequest(functionName, [] { return false; }, [&] { StartEMailJob(); });
}

// A missing key or a value that is not a string throws here, before a job exists, so a bad request
// leaves nothing half started.
void TRESTEMailSendObject::StartEMailJob() {
  const nlohmann::json dataset = JobDataset();
  const std::string mailTo = dataset.at("emailto").get<std::string>();
  const std::string subject = dataset.at("subject").get<std::string>();
  const std::string text = dataset.at("message").get<std::string>();
  const std::string imageFormat = dataset.at("imageformat").get<std::string>();
  const std::vector<std::string> instances = JobUIDList(dataset, "instanceuids");
  const std::vector<std::string> series = JobUIDList(dataset, "seriesuids");

  const std::string jobID = NewJobID();
  auto job = std::make_shared<TSendEMailThread>(jobID);
  job->SetDBInterface(DB);
  job->SetStorageControler(StorageControler);
  job->SetSession(*Session);
  job->SetServer(SmtpServerFromSettings(true));
  job->SetMailTo(mailTo);
  // Replies go to the user's own address where the session has one, else the configured sender is
  // used.
  job->SetMailFrom(Session->EMail.empty() ? Settings().GetSMTPMailFrom() : Session->EMail);
  job->SetSubject(subject);
  job->SetBodyText(text);
  job->SetImageFormat(imageFormat);
  // Instances given by UID are read through the same access rules as series.
  job->SetUserID(Session->UserID);
  job->SetUserIPAddress(Session->IPAddress);
  job->SetFullRead(HasSessionRight("pacs_fullread"));
  job->SetAccessRules(Session->AccessRules);
  for (const auto& uid : instances) job->AddItem(slitInstnceUID, uid);
  for (const auto& uid : series) job->AddItem(slitSeriesUID, uid);
  MaintenanceThreadManager().AddThread(job);
  // The job's setters take no lock, so everything must be set and every item added before this
  // call.
  job->Start();
  StartAnswer();
  SetIDResult(jobID, htCreated);
}

}  // namespace vexo
