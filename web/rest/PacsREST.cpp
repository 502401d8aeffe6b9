/*
 * Serves the PACS requests of a REST branch. HandleRequest may first mount the DICOMweb service as
 * a child, then the base class dispatches; CallFunctionAndSetResultType sends what arrives here to
 * the table function, a read or the upload. Reads of stored objects check the session's rights and
 * look rows up through FindVisible, then either open the file named by the row's url or encode
 * rows through Comunication. Handlers leave their result in the answer members of the object and
 * write the access log after success. The state shared between requests here is the DICOMweb
 * factory, kept behind a mutex.
 */
#include "web/rest/PacsREST.h"

#include <cmath>
#include <mutex>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "db/RowRecord.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/SOPClass.h"
#include "imaging/DicomConverter.h"
#include "imaging/TestDataList.h"
#include "base/Settings.h"
#include "base/StorageControler.h"
#include "session/SessionInfo.h"
#include "storage/SaveDicomData.h"
#include "web/HttpHeaders.h"
#include "web/HttpUtils.h"
#include "web/WebServer.h"
#include "web/rest/AnnotationTexts.h"

namespace vexo {

namespace {

constexpr uint32_t kSeriesInstanceUIDTag = 0x0020000E;

// A function-local static is built on first use, and C++ makes that thread-safe, so a registration
// during static initialisation finds a constructed mutex.
std::mutex& RSFactoryLock() {
  static std::mutex lock;
  return lock;
}

// Holds an empty function until one is registered. It returns a reference, so callers must keep
// RSFactoryLock for as long as they use it.
TPacsRESTHtmlObject::TRSServiceFactory& RSFactory() {
  static TPacsRESTHtmlObject::TRSServiceFactory factory;
  return factory;
}

}  // namespace

bool PacsFileLoaded(const TFileDicomDataset& ds) {
  return ds.Status == DdsOK || ds.Status == DdsWarningInDataELement || ds.Status == DdsWarningMetaHeader;
}

// The UID is the identifier's one key (0008,0018), so it is meant for lookups at instance level.
TPACSDataset::TPACSDataset(const std::string& sopInstanceUID) {
  AddNewElement(0x00080018)->AddString(sopInstanceUID);
}

std::string StorageMediaTypeName(const std::string& sopClassUID) {
  const TSOPClass* sopClass = StorageSOPClassList().FindByUID(sopClassUID);
  return MediaTypeNames[sopClass != nullptr ? sopClass->MediaType : mtOther];
}

TPacsRESTHtmlObject::TPacsRESTHtmlObject() {
  Name = "pacs";
  ReadRight = "pacs_fullread";
  WriteRight = "pacs_writeto";
  // Patients are registered under their row id, the other three under DICOM UIDs: 0020,000D for
  // the study, 0020,000E for the series and 0008,0018 for the instance. With roGET alone, new
  // objects come in through StoreInstance.
  RegisterTable("patients", roGET, "id", {"dcm100010", "dcm100020"});
  RegisterTable("study", roGET, "dcm20000D", {"SERVERPATID"});
  RegisterTable("dicomseries", roGET, "dcm20000E");
  RegisterTable("dicominstan", roGET, "dcm080018");
}

// Passing nullptr unmounts the service again, because HandleRequest tests the function before it
// calls it.
void TPacsRESTHtmlObject::SetRSServiceFactory(TRSServiceFactory factory) {
  std::lock_guard<std::mutex> lock(RSFactoryLock());
  RSFactory() = std::move(factory);
}

THtmlObjectErrors TPacsRESTHtmlObject::HandleRequest(THttpThrd* thrd) {
  // Accepts the path with or without its leading slash: "/rs/studies" and "rs/studies" both become
  // "rs/studies".
  const std::string rest = !Path.empty() && Path[0] == '/' ? Path.substr(1) : Path;
  if (rest.rfind("rs", 0) == 0) {
    if (ResponseHeader) ResponseHeader->SetCacheControl("no-cache");
    // The function is copied under the lock and called after it is released. Building the service
    // therefore does not block other requests, and a registration at the same moment cannot
    // destroy the function while it runs.
    TRSServiceFactory factory;
    {
      std::lock_guard<std::mutex> lock(RSFactoryLock());
      factory = RSFactory();
    }
    if (Session && factory) {
      std::unique_ptr<TCommonDBRESTHtmlObject> rs = factory();
      // The DICOMweb service answers through its own encoder when it has one.
      if (!rs->Comunication) rs->SetComunication(Comunication);
      // The child must be added before the loop below, or it would miss the JSON content type, and
      // before the base class looks for a handler.
      AddChild(std::move(rs));
    }
    // DICOMweb answers JSON below both branches.
    for (auto& child : Children)
      if (auto* service = dynamic_cast<TCommonDBRESTHtmlObject*>(child.get()))
        service->SetBranchContentType("application/json");
  }
  return THtmlObject::HandleRequest(thrd);
}

THtmlObjectErrors TPacsRESTHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  // Comes before the session check, so the base class decides for itself how to answer table
  // requests.
  if (functionName.rfind("db", 0) == 0) return TCommonDBRESTHtmlObject::CallFunctionAndSetResultType(functionName);
  if (!Session) {
    SetFailure(fcUnauthorized, htUnauthorized, "");
    return heNone;
  }
  // The lambda returns true when a handler has taken the request and false when none fits; a POST
  // to "pacs/store" ends as 404 that way. The fixed names are compared first, and any other name
  // in a GET is taken as a SOP Instance UID, so a new function must be added ahead of that last
  // branch.
  return RunServiceFunction(functionName, [&] {
    if (!functionName.empty() && Method == "GET") {
      if (functionName == "serieswithinstances")
        GetSeriesWithInstances(PercentDecode(Path));
      else if (functionName == "annotations")
        GetAnnotations(PercentDecode(Path));
      else if (functionName == "testseries")
        GetTestSeries();
      else if (functionName == "testserieswithinstances")
        GetTestSeriesWithInstances(PercentDecode(Path));
      else
        GetInstance(functionName);
      return true;
    }
    if (!functionName.empty() || (Method != "POST" && Method != "PUT")) return false;
    StoreInstance();
    return true;
  });
}

bool TPacsRESTHtmlObject::FullRead() const { return HasSessionRight("pacs_fullread"); }

// True means that the user may ask, not that a given object is visible: a user with access rules
// alone passes too. Callers that read stored objects must still filter with FindVisible.
bool TPacsRESTHtmlObject::StartRuledRead() {
  StartAnswer();
  // The status starts as 404, so a caller that returns without setting an answer reports "not
  // found"; GetAnnotations relies on this.
  HttpStatus = htNotFound;
  if (HasSessionRight(ReadRight) || (Session && !Session->AccessRules.empty())) return true;
  SetFailure(fcUnauthorized, htUnauthorized, "");
  return false;
}

// Dereferences DB and Session, so the caller must have passed its rights check first. A rowCap of
// 1 is enough to ask whether something is visible.
std::unique_ptr<TBaseDataList> TPacsRESTHtmlObject::FindVisible(TDicomDataset& identifier, TQRLevel level,
                                                                int rowCap) {
  TFacadeDicomQueryDB queries(*DB);
  TDicomDBQuery query;
  return query.FindDB(queries, identifier, qrGet, level, Session->UserID, Session->AccessRules, FullRead(), rowCap);
}

// The right, the media type and the presence of storage and body are checked in this order before
// the body is read, so a refused request stores nothing.
void TPacsRESTHtmlObject::StoreInstance() {
  StartAnswer();
  HttpStatus = htNotFound;
  if (!HasSessionRight(WriteRight)) return SetFailure(fcUnauthorized, htUnauthorized, "");
  if (RequestMediaType() != "application/dicom") return SetFailure(fcUnsupportedContentType, htNotImplemented, "");
  if (!StorageControler || !RequestBody) return SetFailure(fcDicomProcessError, htInternalServerError, "");
  TSaveDicomData saver(*DB, *StorageControler);
  saver.SetCompress(Settings().GetDicomCompress());
  saver.SetInsertDates(Settings().GetDicomInsertDates());
  TDimseStatus status;
  try {
    // Rewinds the body so that the saver reads from the first byte, wherever the position stood.
    RequestBody->SetPosition(0);
    status = saver.SaveDicomFileData(*RequestBody, Session->AETitle);
  } catch (const std::exception&) {
    // An exception joins the default case below: 409 if the saver left an error comment, otherwise
    // 500.
    status = DSFailureUnableToProcess;
  }
  switch (status) {
    case DSSuccess:
      SetIDResult(saver.SOPInstanceUID(), htCreated);
      AccessLog().Log(Session->UserID, Session->IPAddress, saver.ServerPatID(), saver.SeriesInstanceUID(), "restpacs",
                      "insert", atCreate);
      return;
    case DSFailureOutOfResources: return SetFailure(fcPacsInsufficientStorage, htInsufficientStorage, "");
    case DSDuplicateSOPInstance: return SetFailure(fcDicomDuplicatedSOPInst, htPreconditionFailed, "");
    default:
      // An object refused for the patient it names (of another patient's study).
      if (!saver.ErrorComment().empty()) return SetFailure(fcDicomProcessError, htConflict, saver.ErrorComment());
      return SetFailure(fcDicomProcessError, htInternalServerError, "");
  }
}

void TPacsRESTHtmlObject::GetInstance(const std::string& sopInstanceUID) {
  StartAnswer();
  HttpStatus = htNotFound;
  // Access rules alone do not open whole files: without the full read right the answer is 401,
  // even for an instance the rules would show.
  if (!HasSessionRight(ReadRight)) return SetFailure(fcUnauthorized, htUnauthorized, "");
  TPACSDataset identifier(sopInstanceUID);
  auto rows = FindVisible(identifier, qrlObjectInstance, kMaxFindCount);
  if (rows->Count() == 0) return SetFailure(fcNotFoundPacs, htNotFound, "");
  // This reference points into rows, which must stay alive until the access log entry at the end
  // has read the patient and series from it.
  const TBaseDataset& row = rows->GetItem(0);
  const std::string url = RowFieldText(row, "url");
  auto in = StorageControler ? StorageControler->GetFileStream(url) : nullptr;
  if (!in) return SetFailure(fcNotFoundPacs, htNotFound, "");
  auto file = ReadIntoHugeStream(*in, kAnswerMemoryLimit);
  TFileDicomDataset dataset;
  dataset.LoadFromStream(*file, false);
  if (!PacsFileLoaded(dataset)) return SetFailure(fcDicomProcessError, htInternalServerError, "");
  bool writeExplicit = true;
  // Relies on the order of the enumeration: syntaxes after TExplicitVRBigEndian need decoding. An
  // implicit VR file skips this block and goes out as 1.2.840.10008.1.2.1, while a JPEG file that
  // fails to decode keeps 1.2.840.10008.1.2.4.50.
  if (dataset.TransferSyntax > TExplicitVRBigEndian) {
    TDicomConverter converter;
    converter.Decompress(dataset);
    // Pixel data that cannot be decoded goes out as stored, in its own syntax: a
    // relabelled file would carry compressed frames under a native syntax.
    writeExplicit = converter.Status == disOK;
  }
  if (writeExplicit) dataset.SetTransferSyntax(TExplicitVRLittleEndian);
  auto answer = std::make_shared<THugeStream>(kAnswerMemoryLimit);
  dataset.SaveToStream(*answer);
  SetDicomAnswer(std::move(answer));
  AccessLog().Log(Session->UserID, Session->IPAddress, RowFieldText(row, "id"), RowFieldText(row, "dcm20000e"),
                  "restpacs", "get", atRead);
}

void TPacsRESTHtmlObject::GetSeriesWithInstances(const std::string& seriesUID) {
  if (!StartRuledRead()) return;
  // The lookups further down do not apply access rules, so this test has to come first. It fails
  // with the same code and status as a missing series, and the client cannot tell the two apart.
  if (!FullRead()) {
    // A series the user's access rules hide is not there for the user.
    TDicomDataset identifier;
    identifier.AddNewElement(kSeriesInstanceUIDTag)->AddString(seriesUID);
    if (FindVisible(identifier, qrlSeries, 1)->Count() == 0) return SetFailure(fcNoDataset, htNotFound, "");
  }
  auto series = FindRecord("dicomseries", "dcm20000E", seriesUID);
  if (!series) return SetFailure(fcNoDataset, htNotFound, "");
  auto instances = DB->GetDatasetsByField("dicominstan", "dcm20000E", seriesUID, kMaxFindCount, "dcm200013");
  if (instances->Count() > 0) {
    // The field is added to the row in memory and must exist before FieldByName sets it. The first
    // instance decides the type for the whole series; a series without instances gets no such
    // field.
    series->AddField("MEDIATYPE", ftString, 32);
    series->FieldByName("MEDIATYPE")
        ->SetAsString(StorageMediaTypeName(RowFieldText(instances->GetItem(0), "dcm080016")));
  }
  ResultString = Comunication->EncodeSeriesWithInstances(seriesUID, *series, *instances);
  HttpStatus = htOK;
  AccessLog().Log(Session->UserID, Session->IPAddress, "", seriesUID, "restpacs", "serieswithinstances", atRead);
}

void TPacsRESTHtmlObject::GetAnnotations(const std::string& sopInstanceUID) {
  if (!StartRuledRead()) return;
  // The access log names the patient the database files the instance under; the
  // request's "patid" is the client's word only and is not used.
  TPACSDataset identifier(sopInstanceUID);
  auto rows = FindVisible(identifier, qrlObjectInstance, 1);
  if (rows->Count() == 0) return;  // an empty answer, 404
  const TBaseDataset& row = rows->GetItem(0);
  auto in = StorageControler ? StorageControler->GetFileStream(RowFieldText(row, "url")) : nullptr;
  if (!in) return SetFailure(fcNotFoundPacs, htNotFound, "");
  auto file = ReadIntoHugeStream(*in, kAnswerMemoryLimit);
  TFileDicomDataset dataset;
  dataset.LoadFromStream(*file, true);
  // More tolerant than GetInstance, which goes through PacsFileLoaded: here DdsFailed alone stops
  // the answer.
  if (dataset.Status == DdsFailed) return SetFailure(fcDicomProcessError, htInternalServerError, "");
  std::vector<std::string> texts;
  AddAnnotationTexts(dataset, *Session, texts,
                     GetPreferredLanguage(RequestHeader ? RequestHeader->AcceptLanguage : ""));
  ResultString = Comunication->EncodeStringList(texts);
  HttpStatus = htOK;
  std::string seriesUID;
  // The series UID comes from the file and serves the log entry only; if the element is missing or
  // has no value, it stays empty.
  if (TDataElement* e = dataset.FindElement(kSeriesInstanceUIDTag); e != nullptr && e->GetCount() > 0)
    seriesUID = e->GetAsString(0);
  AccessLog().Log(Session->UserID, Session->IPAddress, RowFieldText(row, "id"), seriesUID, "rest", "anno", atRead);
}

void TPacsRESTHtmlObject::GetTestSeries() {
  if (!StartRuledRead()) return;
  try {
    // An empty row supplies the table's columns and is cloned for each entry. The rows exist in
    // memory only, so the series UID stands in as their id.
    auto templateRow = DB->CreateDataset("dicomseries");
    TBaseDataList list;
    const TTestDataList& items = TestDataList();
    const TDateTime now = NowLocal();
    for (int i = 0; i < items.GetCount(); ++i) {
      const TTestDataItem& item = items.GetItem(i);
      auto row = templateRow->Clone();
      row->FieldByName("id")->SetAsString(item.SeriesInstanceUID);
      row->FieldByName("lastupdate")->SetAsDateTime(now);
      row->FieldByName("DCM20000D")->SetAsString(item.StudyInstanceUID);
      row->FieldByName("DCM20000E")->SetAsString(item.SeriesInstanceUID);
      list.Add(std::move(row));
    }
    ResultString = Comunication->EncodeDatasetList(list);
    HttpStatus = htOK;
    AccessLog().Log(Session->UserID, Session->IPAddress, "", "", "rest", "find", atRead);
  } catch (const std::exception&) {
    SetFailure(fcDBQueryError, htInternalServerError, "");
  }
}

void TPacsRESTHtmlObject::GetTestSeriesWithInstances(const std::string& seriesUID) {
  if (!StartRuledRead()) return;
  const TTestDataList& items = TestDataList();
  const TDateTime now = NowLocal();
  auto series = DB->CreateDataset("dicomseries");
  // The first matching entry fills the series row and ends the loop; a second pass below collects
  // all instances of that series.
  for (int i = 0; i < items.GetCount(); ++i) {
    const TTestDataItem& item = items.GetItem(i);
    if (item.SeriesInstanceUID != seriesUID) continue;
    series->FieldByName("id")->SetAsString(item.SeriesInstanceUID);
    series->FieldByName("lastupdate")->SetAsDateTime(now);
    series->FieldByName("preview")->SetAsString("pacs/wado?objectUID=" + item.SOPInstanceUID +
                                                "&contentType=image/jpeg&raw=100&columns=100");
    series->FieldByName("DCM20000D")->SetAsString(item.StudyInstanceUID);
    series->FieldByName("DCM20000E")->SetAsString(item.SeriesInstanceUID);
    series->FieldByName("DCM08103E")->SetAsString(item.Description);
    // The whole part of a TDateTime is the day and the fraction the time: 45000.75 gives 45000 as
    // the series date and 0.75, or 18:00, as the series time.
    series->FieldByName("DCM080021")->SetAsDateTime(std::floor(now));
    series->FieldByName("DCM080031")->SetAsDateTime(now - std::floor(now));
    series->FieldByName("DCM080060")->SetAsString("CT");
    // Every entry of the test study is a generated CT image.
    series->AddField("MEDIATYPE", ftString, 32);
    series->FieldByName("MEDIATYPE")->SetAsString(MediaTypeNames[mtImage]);
    break;
  }
  // The id is set only when an entry matched, so an empty one means the UID is not in the test
  // list.
  if (RowFieldText(*series, "id").empty()) return SetFailure(fcNoDataset, htNotFound, "");
  auto templateRow = DB->CreateDataset("dicominstan");
  TBaseDataList instances;
  for (int i = 0; i < items.GetCount(); ++i) {
    const TTestDataItem& item = items.GetItem(i);
    if (item.SeriesInstanceUID != seriesUID) continue;
    auto row = templateRow->Clone();
    row->FieldByName("id")->SetAsString(item.SOPInstanceUID);
    row->FieldByName("lastupdate")->SetAsDateTime(now);
    row->FieldByName("DCM20000E")->SetAsString(item.SeriesInstanceUID);
    row->FieldByName("DCM080018")->SetAsString(item.SOPInstanceUID);
    instances.Add(std::move(row));
  }
  ResultString = Comunication->EncodeSeriesWithInstances(seriesUID, *series, instances);
  HttpStatus = htOK;
  AccessLog().Log(Session->UserID, Session->IPAddress, "", seriesUID, "restpacs", "serieswithinstances", atRead);
}

}  // namespace vexo
