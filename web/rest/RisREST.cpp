/*
 * Serves records of patients, orders, procedures, steps and visits as DICOM data sets over REST.
 * CallFunctionAndSetResultType picks the table, sets TableName, TableInfo and RecordID, and calls
 * GetRecord, InsertRecord or UpdateRecord; the helpers read those members, so they must be set
 * first. Both writing paths load and check the request's data set, fill a row through the map from
 * CreateDatasetMap, tie it to its patient and order, write it and then log the access.
 * AddRowDelete and BeforeInsert add the same module's rules to writes of plain rows.
 */
#include "web/rest/RisREST.h"

#include <algorithm>
#include <mutex>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/Anonymize.h"
#include "dicom/Charset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/SequenceElement.h"
#include "dicom/Uid.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"

namespace vexo {

namespace {

// The group number is in the upper 16 bits and the element number in the lower, so 0x00400252 is
// (0040,0252).
constexpr uint32_t kPatientNameTag = 0x00100010;
constexpr uint32_t kSOPInstanceUIDTag = 0x00080018;
constexpr uint32_t kStepStatusTag = 0x00400252;
constexpr uint32_t kFillerOrderNumberTag = 0x00402017;
constexpr const char* kInProgress = "IN PROGRESS";

// Null, an element without values and a blank first value give the same empty string, so callers
// need one test for all three. Values after the first are ignored.
std::string RisFirstValue(TDataElement* element) {
  return element != nullptr && element->GetCount() > 0 ? Trim(element->GetAsString(0)) : std::string();
}

template <class TMap>
std::unique_ptr<TSingleDatasetDBMap> MakeRisMap(TDicomQueryDB& db) {
  return std::make_unique<TMap>(db);
}

}  // namespace

// The key column and the required columns given here reach the checks below as TableInfo->IDField
// and TableInfo->RequiredFields, so a change here changes what an insert demands. Table names must
// be in lower case, because the lookup lower-cases the requested name. Patients are registered
// without roDELETE.
TRisRESTHtmlObject::TRisRESTHtmlObject() {
  Name = "ris";
  ReadRight = "ris_readfrom";
  WriteRight = "ris_writeto";
  DeleteRight = "ris_delete";
  const TRESTOperations all = roGET | roINSERT | roUPDATE | roDELETE;
  RegisterTable("patients", roGET | roINSERT | roUPDATE, "id", {"dcm100010", "dcm100020"});
  RegisterTable("imagservrequ", all, "dcm080050", {"SERVERPATID", "dcm402004"});
  RegisterTable("mpps", all, "dcm080018", {"dcm400252"});
  // Procedures and steps are numbered within their order, named by its accession number.
  RegisterTable("requesproced", all, "dcm401001", {"dcm080050", "dcm20000d"}, "dcm080050");
  RegisterTable("scheprocstep", all, "dcm400100_400009", {"dcm401001", "dcm400100_400001", "dcm400100_400002"},
                "dcm080050");
  RegisterTable("servicepisod", all, "dcm380060", {"SERVERPATID"});
  RegisterTable("visit", all, "dcm380010", {"SERVERPATID"});
  RegisterTable("gpsps", all, "dcm080018");
  RegisterTable("gppps", all, "dcm080018");
}

TRisRESTHtmlObject::~TRisRESTHtmlObject() = default;

// The lambda returns false for an unknown table, a missing session, a GET without a key or a POST
// with one. A PUT inserts without a key and updates with one.
THtmlObjectErrors TRisRESTHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  if (functionName.rfind("db", 0) == 0) return TCommonDBRESTHtmlObject::CallFunctionAndSetResultType(functionName);
  return RunServiceFunction(functionName, [&] {
    // The name is lower-cased once: every rule below compares the lower-cased
    // name, so a name in capitals cannot pass by one of them.
    auto it = Tables.find(LowerCase(functionName));
    if (it == Tables.end() || !Session) return false;
    TableName = it->first;
    TableInfo = &it->second;
    // The key is taken as it arrives: a patient's "<id>\<issuer>" keeps its backslash.
    const std::string key = !Path.empty() && Path[0] == '/' ? Path.substr(1) : Path;
    if (!key.empty() && Method == "GET") {
      RecordID = key;
      GetRecord();
    } else if (key.empty() && (Method == "POST" || Method == "PUT")) {
      InsertRecord();
    } else if (!key.empty() && Method == "PUT") {
      RecordID = key;
      UpdateRecord();
    } else {
      return false;
    }
    return true;
  });
}

// A null row leaves only the base class's delete, since the wider deletes read the order or
// procedure from the row.
void TRisRESTHtmlObject::AddRowDelete(TDBWriteSet& set, const std::string& id, const TBaseDataset* row) {
  // An order goes with its procedures and their steps, a procedure with its steps, as
  // the order page deletes them: no step stays without its procedure to meet a later
  // order of the same numbers.
  if (row != nullptr && TableName == "imagservrequ") return AddOrderDelete(*DB, set, *row);
  if (row != nullptr && TableName == "requesproced") return AddProcedureDelete(*DB, set, *row);
  TCommonDBRESTHtmlObject::AddRowDelete(set, id, row);
}

// Applies to a plain row the rules that InsertRecord applies to a DICOM data set: a step is linked
// to its order, and an order without a Filler Order Number gets a generated one. A returned text
// says why the link failed.
std::string TRisRESTHtmlObject::BeforeInsert(TBaseDataset& row) {
  const std::string table = LowerCase(row.TableName());
  if (table == "scheprocstep") return LinkStepToOrder(row, nullptr);
  if (table != "imagservrequ") return "";
  TRepDataItem* filler = row.FieldByName("dcm402017");
  if (filler != nullptr && !filler->HasValue) filler->SetAsString(CreateTimeHexID());
  return "";
}

// A column name stands for one tag or for a tag inside a sequence: dcm080050 is (0008,0050), while
// dcm400100_400009 is (0040,0009) in the first item of (0040,0100). Later items are not looked at.
// Null covers an absent element, an empty sequence and a path deeper than two levels.
TDataElement* TRisRESTHtmlObject::FindElementByColumn(TDicomDataset& dataset, const std::string& column) {
  const TDicomTagArray tags = HexPathToTagArray(FieldNameToTagPath(LowerCase(column)));
  if (tags.empty() || tags.size() > 2) return nullptr;
  TDataElement* element = dataset.FindElement(tags[0]);
  if (tags.size() == 1 || element == nullptr) return element;
  auto* sequence = dynamic_cast<TSequenceDataElement*>(element);
  if (sequence == nullptr || sequence->Items.empty()) return nullptr;
  return sequence->Items.front()->FindElement(tags[1]);
}

std::string TRisRESTHtmlObject::GetRecordKey(TDicomDataset& dataset) {
  return RisFirstValue(FindElementByColumn(dataset, TableInfo->IDField));
}

// A data set without a patient identifier is refused for patients and for the tables that hang
// directly on one; the others, such as mpps, may be stored without it.
bool TRisRESTHtmlObject::CheckPatientLink(size_t patientIDCount) const {
  if (patientIDCount > 0) return true;
  return TableName != "patients" && TableName != "imagservrequ" && TableName != "servicepisod" &&
         TableName != "visit";
}

// The tests have to cover each table registered in the constructor; another name gives null, which
// the callers answer with htNotImplemented. queries_ is made on first use and kept as a member, so
// it outlives this call.
std::unique_ptr<TSingleDatasetDBMap> TRisRESTHtmlObject::CreateDatasetMap() {
  if (!queries_) queries_ = std::make_unique<TFacadeDicomQueryDB>(*DB);
  TDicomQueryDB& db = *queries_;
  if (TableName == "patients") return MakeRisMap<TPatientsDatasetDBMap>(db);
  if (TableName == "imagservrequ") return MakeRisMap<TImgServReqDatasetDBMap>(db);
  if (TableName == "mpps") return MakeRisMap<TMPPSDatasetDBMap>(db);
  if (TableName == "requesproced") return MakeRisMap<TReqProcedureDatasetDBMap>(db);
  if (TableName == "scheprocstep") return MakeRisMap<TSchProStepDatasetDBMap>(db);
  if (TableName == "servicepisod") return MakeRisMap<TServiceEpisodeDatasetDBMap>(db);
  if (TableName == "visit") return MakeRisMap<TVisitDatasetDBMap>(db);
  if (TableName == "gpsps") return MakeRisMap<TGenPurSchedDatasetDBMap>(db);
  if (TableName == "gppps") return MakeRisMap<TGenPurPerformedDatasetDBMap>(db);
  return nullptr;
}

// Runs on inserts only. A patient name missing from an mpps data set is just noted in
// FillPatientName, because the patient is not looked up yet; InsertRecord copies the name once
// serverPatID is known.
void TRisRESTHtmlObject::PrepareDataset(TDicomDataset& dataset) {
  if (TableName == "imagservrequ") {
    TDataElement* filler = dataset.FindElement(kFillerOrderNumberTag);
    if (RisFirstValue(filler).empty()) {
      if (filler == nullptr) filler = dataset.AddNewElement(kFillerOrderNumberTag);
      filler->Clear();
      filler->AddString(CreateTimeHexID());
    }
  } else if (TableName == "mpps") {
    if (RisFirstValue(dataset.FindElement(kPatientNameTag)).empty()) FillPatientName = true;
  }
}

// Gives a step the accession number of its order: its own, else that of stored, else that of the
// one order with its procedure ID. Returns empty text on success and for other tables, otherwise
// the reason. Only the row's column is set, not the data set.
std::string TRisRESTHtmlObject::LinkStepToOrder(TBaseDataset& row, const TBaseDataset* stored) {
  if (TableName != "scheprocstep" || !RowFieldText(row, "dcm080050").empty()) return "";
  std::string accession = stored ? RowFieldText(*stored, "dcm080050") : "";
  const std::string procedureID = RowFieldText(row, "dcm401001");
  std::vector<std::string> orders;
  if (accession.empty()) {
    orders = OrdersOfProcedureID(*DB, procedureID);
    if (orders.size() == 1) accession = orders.front();
  }
  if (!accession.empty()) {
    row.FieldByName("dcm080050")->SetAsString(accession);
    return "";
  }
  std::string text = "DICOM data element 00080050 (Accession Number) not found: it names the order of the step's "
                     "procedure, ";
  // orders has been filled on this path, because accession is still empty. With procedure ID P1 in
  // orders A7 and A9 the text ends in "P1": "A7", "A9".
  if (orders.empty()) return text + "and no requested procedure has the Requested Procedure ID \"" + procedureID + "\".";
  text += "and requested procedures of several orders have the Requested Procedure ID \"" + procedureID + "\":";
  for (size_t i = 0; i < orders.size(); ++i) text += (i == 0 ? " \"" : ", \"") + orders[i] + "\"";
  return text + ".";
}

// A patient row that cannot be found leaves the data set as it is, and the insert goes on.
void TRisRESTHtmlObject::CopyPatientName(TDicomDataset& dataset, const std::string& serverPatID) {
  auto patient = DB->GetDatasetByID("patients", serverPatID);
  if (!patient) return;
  TDataElement* name = dataset.FindElement(kPatientNameTag);
  if (name == nullptr) name = dataset.AddNewElement(kPatientNameTag);
  name->AddString(RowFieldText(*patient, "dcm100010"));
}

// For patients only dcm100010 remains to be checked: their key is no DICOM element, and missing
// identifiers are left to CheckPatientLink. For scheprocstep the list starts with dcm400100_400009
// and lacks the accession number, because LinkStepToOrder may still find it.
bool TRisRESTHtmlObject::CheckRequiredElements(TDicomDataset& dataset, bool isUpdate) {
  std::vector<std::string> columns = TableInfo->RequiredFields;
  if (TableName == "patients")
    columns.erase(std::remove(columns.begin(), columns.end(), "dcm100020"), columns.end());
  else
    columns.insert(columns.begin(), TableInfo->IDField);
  // SERVERPATID is a column of the row and not a DICOM element; the callers test it through
  // RequiresServerPatID.
  columns.erase(std::remove_if(columns.begin(), columns.end(),
                               [](const std::string& c) { return SameText(c, "SERVERPATID"); }),
                columns.end());
  for (const std::string& column : columns) {
    TDataElement* element = FindElementByColumn(dataset, column);
    if (element == nullptr || element->GetCount() == 0) {
      SetFailure(fcMissingValues, htPreconditionFailed,
                 "DICOM data element " + column + (element == nullptr ? " not found." : " has no value."));
      return false;
    }
  }
  // A new mpps has to start in progress, while an update may bring another status and so close the
  // step.
  if (!isUpdate && TableName == "mpps" &&
      UpperCase(RisFirstValue(dataset.FindElement(kStepStatusTag))) != kInProgress) {
    SetFailure(fcInavlidValue, htPreconditionFailed,
               "DICOM data element " + TagToHex(kStepStatusTag) + " has not the required value " + kInProgress + ".");
    return false;
  }
  return true;
}

// Once the stored status is something other than IN PROGRESS, such as COMPLETED, the record
// accepts no further update. A record without a status stays open.
bool TRisRESTHtmlObject::CheckStoredMPPSStatus(TDicomDataset& stored) {
  if (TableName != "mpps") return true;
  TDataElement* status = stored.FindElement(kStepStatusTag);
  if (status == nullptr || status->GetCount() == 0) return true;
  const std::string value = status->GetAsString(0);
  if (UpperCase(Trim(value)) == kInProgress) return true;
  SetFailure(fcInavlidValue, htPreconditionFailed, "Existing DICOM dataset status is :" + value + ".");
  return false;
}

bool TRisRESTHtmlObject::RequiresServerPatID() const {
  return std::any_of(TableInfo->RequiredFields.begin(), TableInfo->RequiredFields.end(),
                     [](const std::string& c) { return SameText(c, "SERVERPATID"); });
}

// Null means that the failure is already set, so the callers just return. The right is tested
// before the body is looked at.
std::unique_ptr<TFileDicomDataset> TRisRESTHtmlObject::LoadRequestDataset() {
  StartAnswer();
  HttpStatus = htNotFound;
  if (!HasSessionRight(WriteRight)) {
    SetFailure(fcUnauthorized, htUnauthorized, "");
    return nullptr;
  }
  if (RequestMediaType() != "application/dicom") {
    SetFailure(fcUnsupportedContentType, htNotImplemented, "");
    return nullptr;
  }
  if (!RequestBody || RequestBody->GetSize() == 0) {
    SetFailure(fcMissingValues, htPreconditionFailed, "");
    return nullptr;
  }
  RequestBody->SetPosition(0);
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFromStream(*RequestBody, false);
  if (dataset->Status != DdsOK && dataset->Status != DdsWarningInDataELement &&
      dataset->Status != DdsWarningMetaHeader) {
    SetFailure(fcDicomProcessError, htInternalServerError, "");
    return nullptr;
  }
  return dataset;
}

void TRisRESTHtmlObject::InsertRecord() {
  auto dataset = LoadRequestDataset();
  if (!dataset) return;
  PrepareDataset(*dataset);
  const TArrayOfPatientID patientIDs = GetPatientIDList(*dataset);
  // A patient's create tests its identifiers and writes them under the patient lock.
  std::unique_lock<TOwnedRecursiveLock> patientLock(DB->PatientLock(), std::defer_lock);
  // The lock is released when the function returns, after the write, so the test stays valid until
  // then. Other tables do not take it.
  if (TableName == "patients") {
    patientLock.lock();
    if (RefuseMappedPatientIDs(patientIDs)) return;
  }
  std::string serverPatID;
  DB->FindServerPatIDForPatientIDs(serverPatID, patientIDs, true);
  // Elements without a value go before the required check, so one that was sent empty is reported
  // as not found.
  dataset->RemoveEmptyElements();
  ConvertDatasetToUTF8(*dataset);
  auto map = CreateDatasetMap();
  if (!map) return SetFailure(fcNotImplemented, htNotImplemented, "");
  if (!CheckRequiredElements(*dataset, false)) return;
  if (FillPatientName && !serverPatID.empty()) CopyPatientName(*dataset, serverPatID);
  if (!FillRecordRow(*map, *dataset, serverPatID)) {
    ServerLog().Warning("[REST] RIS insert: Failed to fill dataset. Message:" + map->StatusMessage);
    return SetFailure(fcDBAddError, htInternalServerError, map->StatusMessage);
  }
  if (const std::string missing = LinkStepToOrder(*map->Dataset, nullptr); !missing.empty())
    return SetFailure(fcMissingValues, htBadRequest, missing);
  std::string key = GetRecordKey(*dataset);
  if (!CheckPatientLink(patientIDs.size())) return SetFailure(fcNotImplemented, htNotImplemented, "");
  // This concerns imagservrequ, servicepisod and visit, whose required columns name SERVERPATID:
  // without a known patient they are refused.
  if (map->Dataset->FieldByName("SERVERPATID") != nullptr && serverPatID.empty() && RequiresServerPatID())
    return SetFailure(fcParameterError, htPreconditionFailed, "");
  // A patient is written with its identifier map, never without it.
  TRecordCompanions identifierMap;
  // The callback holds references to key and serverPatID. A patient's key is its row identifier,
  // which is known only while the insert runs, so both are set there for the answer and the log
  // entry below.
  if (TableName == "patients")
    identifierMap = [&](TDBWriteSet& set, const std::string& rowID) {
      key = serverPatID = rowID;
      DB->AddPatientIDMappings(set, rowID, patientIDs);
    };
  switch (InsertRecordRow(*DB, *map, identifierMap)) {
    case rirInserted: break;
    case rirDuplicate: return SetFailure(fcDuplicatedID, htConflict, "Dataset already exists.");
    default: return SetFailure(fcDBAddError, htInternalServerError, "");
  }
  SetIDResult(key, htCreated);
  AccessLog().Log(Session->UserID, Session->IPAddress, serverPatID, "", "restris", map->TableName, atCreate);
}

// Merges the request into the stored data set, so elements that the request leaves out keep their
// stored values. The stored status is checked before the merge, which would put the new status in
// its place.
void TRisRESTHtmlObject::UpdateRecord() {
  auto request = LoadRequestDataset();
  if (!request) return;
  request->RemoveEmptyElements();
  ConvertDatasetToUTF8(*request);
  auto map = CreateDatasetMap();
  if (!map) return SetFailure(fcNotImplemented, htNotImplemented, "");
  bool refused = false;
  auto stored = FindNamedRecord(RecordID, refused);
  if (refused) return;
  if (!stored) return SetFailure(fcDicomProcessError, htPreconditionFailed, "");
  std::unique_ptr<TDicomDataset> merged = LoadDicomDatasetFromColumn(*stored, "DICOMDATASET");
  // A row without a stored data set is updated from an empty one, and CheckStoredMPPSStatus lets
  // it pass for having no status.
  if (!merged) merged = std::make_unique<TDicomDataset>();
  if (!CheckRequiredElements(*request, true) || !CheckStoredMPPSStatus(*merged)) return;
  // A step is found by its SOP Instance UID: a change of it would file the step
  // under another step's UID.
  if (IsUIDKeyedStepTable(TableName) &&
      RisFirstValue(request->FindElement(kSOPInstanceUIDTag)) != RowFieldText(*stored, "DCM080018"))
    return SetFailure(fcInavlidValue, htPreconditionFailed, "The SOP Instance UID of a step cannot change.");
  TRepDataset& row = *map->Dataset;
  // The map's row is new, so its leading columns, with a patient's identifier in the first, are
  // carried over from the stored row.
  for (size_t i = 0; i < kRESTFirstDataColumn && i < row.Count() && i < stored->Count(); ++i)
    if (stored->GetItem(i).HasValue) row.GetItem(i).SetAsString(stored->GetItem(i).GetAsString());
  merged->Assign(*request, dsaReplace);
  const std::string serverPatID = RowFieldText(*stored, "SERVERPATID");
  if (!FillRecordRow(*map, *merged, serverPatID)) {
    ServerLog().Warning("[REST] RIS Set: Failed to fill dataset. Message: " + map->StatusMessage);
    return SetFailure(fcDBAddError, htInternalServerError, map->StatusMessage);
  }
  // A step stored without its order stays so when the update names none either.
  LinkStepToOrder(row, stored.get());
  const TArrayOfPatientID patientIDs = GetPatientIDList(*merged);
  if (!CheckPatientLink(patientIDs.size())) return SetFailure(fcDicomProcessError, htPreconditionFailed, "");
  if (row.FieldByName("SERVERPATID") != nullptr && serverPatID.empty() && RequiresServerPatID())
    return SetFailure(fcParameterError, htPreconditionFailed, "");
  std::string loggedPatient = serverPatID;
  // A patient's update tests its identifiers and writes them under the patient lock.
  std::unique_lock<TOwnedRecursiveLock> patientLock(DB->PatientLock(), std::defer_lock);
  if (TableName == "patients") {
    // A patient's row is itself the patient, so the identifier comes from the first column instead
    // of SERVERPATID.
    loggedPatient = stored->GetItem(0).GetAsString();
    patientLock.lock();
    if (RefuseMappedPatientIDs(patientIDs, loggedPatient)) return;
  }
  // The row and a patient's identifier mappings share one write set, so a single Write and a
  // single result cover both.
  TDBWriteSet set;
  set.Update(map->TableName, row);
  if (TableName == "patients") DB->AddPatientIDMappings(set, loggedPatient, patientIDs);
  if (!DB->Write(set)) return SetFailure(fcFailedUpdate, htInternalServerError, "");
  SetIDResult(RecordID, htOK);
  AccessLog().Log(Session->UserID, Session->IPAddress, loggedPatient, "", "restris", map->TableName, atWrite);
}

// Answers with the stored data set and not with the row's columns; a row that has none gives
// htInternalServerError. The right is tested before the lookup, so without it the answer does not
// tell whether the record exists.
void TRisRESTHtmlObject::GetRecord() {
  StartAnswer();
  HttpStatus = htNotFound;
  if (!HasSessionRight(ReadRight)) return SetFailure(fcUnauthorized, htUnauthorized, "");
  bool refused = false;
  auto row = FindNamedRecord(RecordID, refused);
  if (refused) return;
  if (!row) return SetFailure(fcNotFoundPacs, htNotFound, "");
  std::string serverPatID = RowFieldText(*row, "SERVERPATID");
  if (TableName == "patients") serverPatID = row->GetItem(0).GetAsString();
  TRepDataItem* column = row->FieldByName("DICOMDATASET");
  if (column == nullptr || !column->HasValue) return SetFailure(fcDicomProcessError, htInternalServerError, "");
  // A step says which order it belongs to, also where its data set was sent without it.
  ShowOrderOfRow(*row);
  // column points into row, so its text is read only now, after ShowOrderOfRow has worked on the
  // row.
  SetDicomAnswer(column->GetAsString());
  AccessLog().Log(Session->UserID, Session->IPAddress, serverPatID, "", "restris", TableInfo->TableName, atRead);
}

}  // namespace vexo
