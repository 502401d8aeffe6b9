/*
 * Serves hanging protocols over REST, storing them from uploaded DICOM data sets and answering
 * them by UID. CallFunctionAndSetResultType sets the rights first, then sends names starting with
 * "db" to the inherited table access, a GET with a UID to GetProtocol and a POST or PUT without
 * one to CreateProtocol. Both handlers go through the same database, so a protocol is found again
 * under the UID its creation answered.
 */
#include "web/rest/HangProtREST.h"

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetRecords.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/HugeStream.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/Uid.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/rest/PacsREST.h"

namespace vexo {

namespace {

constexpr uint32_t kProtocolInstanceUIDTag = 0x00080018;

}  // namespace

THangProtRESTHtmlObject::THangProtRESTHtmlObject() {
  Name = "hangprot";
  // Rows are addressed by their UID column, and this table access only reads and deletes: new
  // protocols have to pass the checks in CreateProtocol.
  RegisterTable("hanginprotoc", roGET | roDELETE, "dcm080018");
}

THtmlObjectErrors THangProtRESTHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  ReadRight = "pacs_readhangprot";
  WriteRight = "pacs_writehangprot";
  // Deleting a protocol is a change of the stored protocols like storing one.
  DeleteRight = "pacs_writehangprot";
  if (functionName.rfind("db", 0) == 0) return TCommonDBRESTHtmlObject::CallFunctionAndSetResultType(functionName);
  return RunServiceFunction(functionName, [&] {
    // Both handlers dereference Session, so a request without one must stop here.
    if (!Session) return false;
    if (!functionName.empty() && Method == "GET") {
      RecordID = functionName;
      GetProtocol();
      return true;
    }
    if (!functionName.empty() || (Method != "POST" && Method != "PUT")) return false;
    CreateProtocol();
    return true;
  });
}

void THangProtRESTHtmlObject::CreateProtocol() {
  StartAnswer();
  HttpStatus = htNotFound;
  if (!HasSessionRight(WriteRight)) return SetFailure(fcUnauthorized, htUnauthorized, "");
  if (RequestMediaType() != "application/dicom") return SetFailure(fcUnsupportedContentType, htNotImplemented, "");
  if (!RequestBody || RequestBody->GetSize() == 0) return SetFailure(fcMissingValues, htPreconditionFailed, "");
  RequestBody->SetPosition(0);
  TFileDicomDataset dataset;
  dataset.LoadFromStream(*RequestBody, false);
  // Two kinds of parser warning are tolerated; any other status ends the request before a row is
  // built.
  if (dataset.Status != DdsOK && dataset.Status != DdsWarningInDataELement && dataset.Status != DdsWarningMetaHeader)
    return SetFailure(fcDicomProcessError, htInternalServerError, "");
  TDataElement* instance = dataset.FindElement(kProtocolInstanceUIDTag);
  // The UID in the data set wins, then the meta header's, then a new one. A blank value counts as
  // absent, and the chosen UID is written back so that the stored data set and the answered id
  // agree.
  std::string uid = instance != nullptr && instance->GetCount() > 0 ? Trim(instance->GetAsString(0)) : "";
  if (uid.empty()) {
    uid = !dataset.SOPInstanceUID.empty() ? dataset.SOPInstanceUID : CreateDicomUID();
    if (instance == nullptr) instance = dataset.AddNewElement(kProtocolInstanceUIDTag);
    instance->Clear();
    instance->AddString(uid);
  }
  TFacadeDicomQueryDB queries(*DB);
  THangProtDatasetDBMap map(queries);
  if (!FillRecordRow(map, dataset, "")) {
    ServerLog().Warning("[REST] Hanging protocol Create: Failed to fill dataset. Message: " + map.StatusMessage);
    return SetFailure(fcDBAddError, htInternalServerError, map.StatusMessage);
  }
  if (InsertRecordRow(*DB, map) != rirInserted) return SetFailure(fcFailedUpdate, htInternalServerError, "");
  SetIDResult(uid, htCreated);
  AccessLog().Log(Session->UserID, Session->IPAddress, "", "", "resthp", "hangprotcreate", atCreate);
}

void THangProtRESTHtmlObject::GetProtocol() {
  StartAnswer();
  HttpStatus = htNotFound;
  // One PACS access rule is enough to read, even without the read right.
  if (!HasSessionRight(ReadRight) && Session->AccessRules.empty())
    return SetFailure(fcUnauthorized, htUnauthorized, "");
  TPACSDataset identifier(RecordID);
  TFacadeDicomQueryDB queries(*DB);
  TDicomDBHangProtFind finder(queries);
  auto rows = finder.FindDB(identifier);
  // No row and a row without a stored data set both end as 404.
  TRepDataItem* column = rows->Count() > 0 ? rows->GetItem(0).FieldByName("DICOMDATASET") : nullptr;
  if (column == nullptr || !column->HasValue) return SetFailure(fcNotFoundPacs, htNotFound, "");
  SetDicomAnswer(column->GetAsString());
  AccessLog().Log(Session->UserID, Session->IPAddress, "", "", "resthp", "handprotget", atRead);
}

}  // namespace vexo
