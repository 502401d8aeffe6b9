#include "web/rest/DicomPrintREST.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/DicomTags.h"
#include "dicom/DimseStatus.h"
#include "dicom/HugeStream.h"
#include "dicomctl/StoredObjects.h"
#include "imaging/DicomImage.h"
#include "imaging/FPImageConverter.h"
#include "base/Exceptions.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/rest/AnnotationTexts.h"
#include "web/rest/PrintDicomClient.h"

namespace vexo {

namespace {

// A stored object read for a film stays in memory up to this size.
constexpr int64_t kPrintFileMemoryLimit = 16777216;

std::unique_ptr<THugeStream> OpenPrintFile(TStorageControler& storage, const std::string& url) {
  if (url.empty()) return nullptr;
  auto in = storage.GetFileStream(url);
  if (!in) return nullptr;
  auto data = ReadIntoHugeStream(*in, kPrintFileMemoryLimit);
  data->SetPosition(0);
  return data;
}

// Whether the stored object (read whole) carries pixel data: one that does not
// gives no film image.
bool HasPixelData(TStream& object) {
  object.SetPosition(0);
  TFileDicomDataset dataset;
  dataset.LoadFromStream(object, true);  // bulk data is recorded as skipped, not read
  object.SetPosition(0);
  if (dataset.FindElement(tagPixelData) != nullptr) return true;
  for (const auto& skipped : dataset.SkippedData)
    if (skipped.Tag == tagPixelData) return true;
  return false;
}

// A decimal integer request parameter; a missing or malformed one raises.
int PrintIntParam(const std::string& name, const std::string& text) {
  size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size())
    throw EVexoException("'" + text + "' is not a valid integer value (" + name + ")");
  return value;
}

// The comma-separated list, none for an empty text.
std::vector<std::string> SplitAtComma(const std::string& text) {
  return text.empty() ? std::vector<std::string>{} : Split(text, ',');
}

}  // namespace

std::unique_ptr<TFPCustomImage> RenderFilmTile(TStream& stream, const TSessionInfo& session,
                                               TAnnotationPosistion position) {
  stream.SetPosition(0);
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFromStream(stream, false);
  if (dataset->FindElement(tagPixelData) == nullptr) return nullptr;
  TDicomDataset* attributes = dataset.get();
  TDicomImage image(dataset.release(), true);
  TFPImageConverter converter(image);
  AddAnnotationTexts(*attributes, session, converter.Annotations, session.Language.empty() ? "en" : session.Language);
  converter.SetAnnotationPosition(position);
  return converter.RenderToImage();
}

bool ComposeFilmOf(TStorageControler& storage, const TSessionInfo& session, TAnnotationPosistion position,
                   int filmIndex, int rows, int columns, const std::vector<std::string>& urls, TComposedFilm& out) {
  if (urls.empty()) throw std::out_of_range("List index (0) out of bounds");
  out.Failed.clear();
  auto first = OpenPrintFile(storage, urls[0]);
  if (first) {
    out.Template = std::make_unique<TFileDicomDataset>();
    out.Template->LoadFromStream(*first, true);
  }
  if (!first || out.Template->Status == DdsFailed) {
    out.Failed = urls[0];
    return false;
  }
  out.Creator = std::make_unique<TDicomPrintFilmCreator>(*out.Template);
  out.Creator->SetRows(rows);
  out.Creator->SetColumns(columns);
  const int64_t tiles = static_cast<int64_t>(rows) * columns;
  for (int64_t k = 0; k < tiles && filmIndex * tiles + k < static_cast<int64_t>(urls.size()); ++k) {
    const std::string& url = urls[static_cast<size_t>(filmIndex * tiles + k)];
    // An image that cannot be placed fails the film: the next one moving up into its
    // tile would make a film that looks whole and is not.
    auto file = OpenPrintFile(storage, url);
    auto tile = file ? RenderFilmTile(*file, session, position) : nullptr;
    if (!tile) {
      out.Failed = url;
      return false;
    }
    out.Creator->AddImage(*tile);
  }
  return true;
}

TPrintDicomThread::TPrintDicomThread(std::string name, const TClock& clock)
    : TCommonSendDicomThread(std::move(name), clock), session_(std::make_unique<TSessionInfo>()) {}

TPrintDicomThread::~TPrintDicomThread() = default;

void TPrintDicomThread::SetSession(const TSessionInfo& session) {
  session_->UserID = session.UserID;
  session_->LoginName = session.LoginName;
  session_->Language = session.Language;
  session_->Settings = session.Settings;
  session_->FormatSettings = session.FormatSettings;
}

void TPrintDicomThread::Work() {
  SetProgress(1);
  if (!unreached_.empty()) {
    // A film without an image that was asked for is never printed.
    for (const auto& text : unreached_) ServerLog().Warning("[RESTJSONDicomPrint] " + text);
    SetMessage(unreached_.front());
  } else if (Instances().empty()) {
    SetMessage("Nothing to print!");
  } else {
    SetMessage("Loading Printer");
    try {
      if (LoadReceiver())
        PrintFilms();
      else
        SetMessage("Failed to load printer. User id was: " + ReceiverID());
    } catch (const std::exception& e) {
      SetMessage(std::string("Error - Message: ") + e.what());
    }
  }
  ServerLog().Info("[RESTJSONDicomPrint] Print job " + Name() + ": " + Message());
  SetProgress(100);
  Pause(kHoldMs);
}

bool TPrintDicomThread::PrintFilms() {
  TUserIdentityType identity;
  if (!ReceiverIdentity(identity)) return false;
  SetMessage("Printing data");
  const std::vector<std::string> instances = Instances();
  std::vector<std::string> urls;
  std::string seriesUID, patientID;
  if (!LocateImages(instances, urls, seriesUID, patientID)) return false;

  TPrintDicomClient client;
  // Address, port, TLS as the printer's account asks (never downgraded), AE titles.
  AddressReceiver(client);
  client.UserInfo.UserIdentityType = identity;
  client.UserInfo.UserName = identity == uitNone ? std::string() : ReceiverInfo.LoginName;
  // The printer's own outbound passcode, never a stored password hash.
  client.UserInfo.Passcode = identity == uitNamePass ? ReceiverInfo.Password : std::string();
  if (!polarity_.empty()) client.SetPolarity(polarity_);
  client.SetFilmOrientation(filmOrientation_);
  if (!client.ConnectToPrinter()) {
    SetMessage("Failed to connect to printer. AETitle: " + ReceiverInfo.AETitle +
               ", IP Address: " + ReceiverInfo.IPAddress + ", Port: " + ReceiverInfo.IPPort + ".");
    return false;
  }
  SetMessage("Successfully connected to printer");
  const int perFilm = rows_ * columns_;
  const int n = static_cast<int>(instances.size());
  const int films = (n + perFilm - 1) / perFilm;
  bool result = true;
  for (int f = 0; f < films; ++f) {
    if (EndedByStop("[RESTJSONDicomPrint] ", "Print", films - f, films, "films not printed")) {
      SetMessage("Print job was canceled");
      result = false;
      break;
    }
    TComposedFilm film;
    if (!ComposeFilmOf(*Storage, *session_, annotationPosition_, f, rows_, columns_, urls, film)) {
      SetMessage("Failed to load data. URL: " + film.Failed);
      result = false;
      break;
    }
    auto dataset = film.Creator->CreateFilmDataset();
    const TDimseStatus status = client.PrintFilm(*dataset);
    AccessLog().Log(ReceiverInfo.ID, ReceiverInfo.IPAddress, patientID, seriesUID, "dicom", "webprint", atRead);
    if (status != DSSuccess && status != DSDuplicateSOPInstance) {
      SetMessage("Unable to connect or print data. Receiver: \"" + ReceiverInfo.GetDescription() +
                 "\". Status message: " + DimseStatusText[status] + ".");
      ServerLog().Warning("[RESTJSONDicomPrint] " + Message() + " Step: " + client.FailedStep);
      result = false;
      break;
    }
    SetProgress(1 + (f + 1) * 98 / films);
    SetMessage("Print film " + std::to_string(f + 1) + " of " + std::to_string(films) + ".");
  }
  client.Release();
  if (result) SetMessage("Successfully printed dicom data.");
  return result;
}

bool TPrintDicomThread::LocateImages(const std::vector<std::string>& instances, std::vector<std::string>& urls,
                                     std::string& seriesUID, std::string& patientID) {
  // Every image is looked at before the printer is called: a job that cannot put
  // one of them on film prints nothing and names it.
  for (const auto& uid : instances) {
    std::string url;
    if (!GetInstanceLocation(uid, url, seriesUID, patientID) || url.empty()) {
      SetMessage(UnreachedItemText(slitInstnceUID, uid));
      ServerLog().Warning("[RESTJSONDicomPrint] " + Message());
      return false;
    }
    TStoredObjectRead read;
    read.URL = url;
    if (Storage != nullptr) read = ReadStoredObject(*Storage, DB, url, nullptr, uid, seriesUID, kPrintFileMemoryLimit);
    if (!read.Object || !HasPixelData(*read.Object)) {
      SetMessage(FailedLoadText(read, false));
      ServerLog().Error("[RESTJSONDicomPrint] " + FailedLoadText(read, true));
      return false;
    }
    urls.push_back(read.URL);  // where the object is now, should the mover have moved it
  }
  return true;
}

TRESTDICOMPrintObject::TRESTDICOMPrintObject() { Name = "dicomprint"; }

TAnnotationPosistion TRESTDICOMPrintObject::GetAnnotationPosition(const std::string& text) {
  if (text == "inimage") return apInImage;
  if (text == "offimage") return apOffImage;
  return apNone;
}

THtmlObjectErrors TRESTDICOMPrintObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return DispatchJobRequest(
      functionName,
      [&] {
        if (functionName == "receivers") {
          AnswerReceivers();
          return true;
        }
        if (functionName == "preview") {
          AnswerPreview();
          return true;
        }
        return false;
      },
      [&] { StartPrintJob(); });
}

std::vector<std::string> TRESTDICOMPrintObject::ResolveInstances(const std::vector<std::string>& instanceUIDs,
                                                                  const std::vector<std::string>& seriesUIDs,
                                                                  std::vector<std::string>& unreached) {
  std::vector<std::string> out;
  const bool fullRead = HasSessionRight("pacs_fullread");
  auto add = [&](TSendListItemType type, const std::string& value) {
    if (value.empty()) return;
    const auto uids = FindReadableInstanceUIDs(*DB, type, value, Session->UserID, Session->AccessRules, fullRead);
    if (uids.empty()) unreached.push_back(UnreachedItemText(type, value));
    out.insert(out.end(), uids.begin(), uids.end());
  };
  for (const auto& uid : instanceUIDs) add(slitInstnceUID, uid);
  for (const auto& uid : seriesUIDs) add(slitSeriesUID, uid);
  return out;
}

void TRESTDICOMPrintObject::AnswerPreview() {
  const int filmIndex = PrintIntParam("filmindex", RequestParam("filmindex"));
  const int rows = PrintIntParam("filmrows", RequestParam("filmrows"));
  const int columns = PrintIntParam("filmcolumns", RequestParam("filmcolumns"));
  const TAnnotationPosistion position = GetAnnotationPosition(RequestParam("annotationpos"));
  if (filmIndex < 0 || rows < 1 || columns < 1) throw EVexoException("Invalid film layout.");
  std::vector<std::string> urls, unreached;
  for (const auto& uid : ResolveInstances(SplitAtComma(RequestParam("instanceuids")),
                                          SplitAtComma(RequestParam("seriesuids")), unreached)) {
    std::string url, seriesUID, patientID;
    if (!FindInstanceLocation(*DB, uid, url, seriesUID, patientID) || url.empty())
      unreached.push_back(UnreachedItemText(slitInstnceUID, uid));
    urls.push_back(url);
  }
  // What the user may not read, or what is not stored, is named, never left out.
  if (!unreached.empty()) return SetFailure(fcDicomNoInstance, htNotFound, unreached.front());
  if (urls.empty()) return SetFailure(fcDicomNoInstance, htNotFound, "Nothing to print!");
  TComposedFilm film;
  if (StorageControler == nullptr)
    return SetFailure(fcNotFoundPacs, htNotFound, "Failed to load data.");
  if (!ComposeFilmOf(*StorageControler, *Session, position, filmIndex, rows, columns, urls, film))
    return SetFailure(fcNotFoundPacs, htNotFound, "Failed to load data. URL: " + film.Failed);
  auto jpeg = film.Creator->CreateFilmJpeg();
  jpeg->SetPosition(0);
  ResultType = hrBinary;
  ContentType = "image/jpeg";
  ResultStream = std::shared_ptr<TStream>(std::move(jpeg));
  OwnsResultStream = true;
  HttpStatus = htOK;
}

void TRESTDICOMPrintObject::StartPrintJob() {
  const nlohmann::json dataset = JobDataset();
  const std::string receiver = JobReceiverID(dataset);
  const std::string polarity = dataset.at("imagepolarity").get<std::string>();
  const std::string orientation = dataset.at("filmoriantation").get<std::string>();
  const int rows = dataset.at("filmrows").get<int>();
  const int columns = dataset.at("filmcolumns").get<int>();
  const TAnnotationPosistion position = GetAnnotationPosition(dataset.at("annotationpos").get<std::string>());
  const std::vector<std::string> instances = JobUIDList(dataset, "instanceuids");
  const std::vector<std::string> series = JobUIDList(dataset, "seriesuids");

  const std::string jobID = NewJobID();
  auto job = std::make_shared<TPrintDicomThread>(jobID);
  job->SetSession(*Session);
  job->SetDBInterface(DB);
  job->SetStorageControler(StorageControler);
  job->SetCallingAETitle(Settings().GetDicomAETitle());
  job->SetTlsOptions(SendJobTlsOptions());
  job->SetReceiverID(receiver);
  job->SetPolarity(polarity);
  job->SetFilmOrientation(orientation);
  job->SetRows(rows);
  job->SetColumns(columns);
  job->SetAnnotationPosition(position);
  std::vector<std::string> unreached;
  for (const auto& uid : ResolveInstances(instances, series, unreached)) job->AddInstance(uid);
  job->SetUnreached(std::move(unreached));
  MaintenanceThreadManager().AddThread(job);
  job->Start();
  StartAnswer();
  SetIDResult(jobID, htCreated);
}

}  // namespace vexo
