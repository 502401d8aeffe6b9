#include "notify/WorklistBrokerWriter.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "db/DBInterface.h"
#include "db/DatasetRecords.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/Anonymize.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/GeneratedAttributes.h"
#include "dicom/RISDefinitions.h"
#include "dicom/SequenceElement.h"
#include "dicom/Uid.h"
#include "base/Log.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

constexpr const char *kWriterLog = "[WorklistBroker] ";
constexpr int32_t kWriterRowLimit = 10000;

using TExtraColumns = std::vector<std::pair<std::string, std::string>>;

std::string WriterFirstValue(TDicomDataset &dataset, uint32_t tag) {
  TDataElement *element = dataset.FindElement(tag);
  return element != nullptr && element->GetCount() > 0 ? element->GetAsString(0) : std::string();
}

TDataElement &WriterElement(TDicomDataset &dataset, uint32_t tag) {
  TDataElement *element = dataset.FindElement(tag);
  if (element == nullptr) element = dataset.AddNewElement(tag);
  if (element == nullptr) throw std::runtime_error(Format("Unknown tag (%04X,%04X).", tag >> 16, tag & 0xFFFF));
  return *element;
}

void WriterReplace(TDicomDataset &dataset, uint32_t tag, const std::string &value) {
  TDataElement &element = WriterElement(dataset, tag);
  element.Clear();
  element.AddString(value);
}

// The value the element holds, or value, which it then holds.
std::string WriterValueOr(TDicomDataset &dataset, uint32_t tag, const std::string &value) {
  TDataElement &element = WriterElement(dataset, tag);
  if (element.GetCount() > 0 && !element.GetAsString(0).empty()) return element.GetAsString(0);
  element.Clear();
  element.AddString(value);
  return value;
}

void WriterDateTimeIfEmpty(TDicomDataset &dataset, uint32_t tag, TDateTime value) {
  TDataElement &element = WriterElement(dataset, tag);
  if (element.GetCount() > 0) return;
  element.Clear();
  element.AddDateTime(value);
}

TDicomDataset &WriterFirstItem(TDicomDataset &dataset, uint32_t tag) {
  auto *sequence = dynamic_cast<TSequenceDataElement *>(&WriterElement(dataset, tag));
  if (sequence == nullptr) throw std::runtime_error("The scheduled procedure step sequence is not a sequence.");
  if (sequence->Items.empty()) sequence->AddItem(new TDicomDataset());
  return *sequence->Items.front();
}

// Whether the data set carries anything beyond its character set.
bool WriterHasData(TDicomDataset &dataset) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement *element = dataset.GetElement(i);
    if (element->GetTag() == tagSpecificCharacterSet) continue;
    auto *sequence = dynamic_cast<TSequenceDataElement *>(element);
    if (sequence != nullptr) {
      for (auto &item : sequence->Items)
        if (!item->IsEmpty()) return true;
    } else if (element->GetCount() > 0) {
      return true;
    }
  }
  return false;
}

// The template filled with exactly those elements of the input that it holds.
template <class TTemplate>
std::unique_ptr<TTemplate> FilledTemplate(TDicomDataset &input) {
  auto result = std::make_unique<TTemplate>();
  result->Assign(input, dsaAddOnlyExistingElements);
  return result;
}

}  // namespace

std::mutex &WorklistWriterLock() {
  static std::mutex lock;
  return lock;
}

template <class TMap>
std::string TWorklistDBWriter::AddRisRow(TDBWriteSet &set, TDicomDataset &entity, const std::string &serverPatID,
                                         const TExtraColumns &extra) {
  entity.RemoveEmptyElements();
  TFacadeDicomQueryDB queries(*db_);
  TMap map(queries);
  if (!FillRecordRow(map, entity, serverPatID)) {
    ServerLog().Warning(kWriterLog + map.StatusMessage);
    return "";
  }
  for (const auto &[column, value] : extra)
    if (!value.empty()) map.Dataset->FieldByName(column)->SetAsString(value);
  const TBaseDataset *row = map.Dataset.get();
  const std::string id = set.Insert(map.TableName, std::move(map.Dataset));
  added_.emplace_back(UpperCase(map.TableName), row);
  return id;
}

void TWorklistDBWriter::Delete(TDBWriteSet &set, const std::string &table, const std::string &id) {
  set.Delete(table, id);
  deleted_.push_back(id);
}

bool TWorklistDBWriter::Deleted(const std::string &id) const {
  return std::find(deleted_.begin(), deleted_.end(), id) != deleted_.end();
}

const TBaseDataset *TWorklistDBWriter::FindRow(const std::string &table, const std::vector<std::string> &columns,
                                               const std::vector<std::string> &values) {
  auto matches = [&](const TBaseDataset &row) {
    for (size_t i = 0; i < columns.size(); ++i)
      if (RowFieldText(row, columns[i]) != values[i]) return false;
    return true;
  };
  for (const auto &[name, row] : added_)
    if (name == UpperCase(table) && matches(*row)) return row;
  read_.push_back(db_->GetDatasetsByFields(table, columns, values, kWriterRowLimit));
  const TBaseDataList &rows = *read_.back();
  for (size_t i = 0; i < rows.Count(); ++i) {
    const std::string id = RowFieldText(rows.GetItem(i), "ID");
    if (std::find(deleted_.begin(), deleted_.end(), id) == deleted_.end()) return &rows.GetItem(i);
  }
  return nullptr;
}

std::string TWorklistDBWriter::FindPatient(const TArrayOfPatientID &ids) {
  std::string serverPatID;
  if (ids.empty()) return serverPatID;
  db_->FindServerPatIDForPatientIDs(serverPatID, ids, true);
  for (size_t i = 0; i < patients_.size() && serverPatID.empty(); ++i)
    for (const TDICOMPatID &id : ids)
      if (std::find(patients_[i].ids.begin(), patients_[i].ids.end(),
                    std::make_pair(id.PatientID, id.IssuerOfPatientID)) != patients_[i].ids.end())
        serverPatID = patients_[i].serverPatID;
  return serverPatID;
}

TCreateWorklistStatus TWorklistDBWriter::AddOrder(TDicomDataset &input, const std::string &aeTitle,
                                                  const std::string &modality, const std::string &inputDataID,
                                                  const std::string &ruleID) {
  try {
    std::lock_guard<std::mutex> orders(WorklistWriterLock());
    std::lock_guard<TOwnedRecursiveLock> patients(db_->PatientLock());
    TDBWriteSet set;
    const TCreateWorklistStatus result = AddOrder(set, input, aeTitle, modality, inputDataID, ruleID);
    if (result != cwsSuccess) return result;
    if (db_->Write(set)) return cwsSuccess;
    ServerLog().Warning(std::string(kWriterLog) + "Unable to write the order.");
    return cwsFailed;
  } catch (const std::exception &e) {
    ServerLog().Error(std::string(kWriterLog) + "An exception occured. Message: " + e.what());
  }
  return cwsUnknown;
}

TCreateWorklistStatus TWorklistDBWriter::AddOrder(TDBWriteSet &set, TDicomDataset &input, const std::string &aeTitle,
                                                  const std::string &modality, const std::string &inputDataID,
                                                  const std::string &ruleID) {
  const TDateTime now = clock_.Now();
  // Patient: known through the identifier map, or written with its map rows.
  const TArrayOfPatientID ids = GetPatientIDList(input);
  const TDICOMPatID first = ids.empty() ? TDICOMPatID{} : ids.front();
  std::string serverPatID = FindPatient(ids);
  if (serverPatID.empty()) {
    auto patient = FilledTemplate<TRISPatientDefDataset>(input);
    const TArrayOfPatientID pairs = GetPatientIDList(*patient);
    const std::string id = WriterFirstValue(*patient, tagPatientID);
    const std::string issuer = WriterFirstValue(*patient, tagIssuerOfPatientID);
    serverPatID = AddRisRow<TPatientsDatasetDBMap>(set, *patient, "", {});
    if (serverPatID.empty()) {
      ServerLog().Warning(kWriterLog + Format("Unable to save data for Patient with ID: "
                                              "\"%s\" and issuer of ID: "
                                              "\"%s\".",
                                              id.c_str(), issuer.c_str()));
      return cwsFailed;
    }
    db_->AddPatientIDMappings(set, serverPatID, pairs);
    TAddedPatient added{{}, serverPatID};
    for (const TDICOMPatID &pair : pairs) added.ids.emplace_back(pair.PatientID, pair.IssuerOfPatientID);
    patients_.push_back(std::move(added));
  }

  const std::string placer = WriterFirstValue(input, tagPlacerOrderNumberImagingServiceRequest);
  if (placer.empty()) ServerLog().Warning(std::string(kWriterLog) + "Placer Order Number (0040,2016) is missing!");
  // Which identifiers the sender named: the ones the HL7 listener made up name no
  // stored row and give way to those of the procedure an update replaces.
  auto named = [&](uint32_t tag, bool inStep = false) { return !IsGeneratedAttribute(input, tag, inStep); };
  const std::string inputProcedureID = WriterFirstValue(input, tagRequestedProcedureID);
  const bool procedureNamed = !inputProcedureID.empty() && named(tagRequestedProcedureID);
  const std::string description = WriterFirstValue(input, tagRequestedProcedureDescription);
  TRemovedProcedure *replaced = ReplacedProcedure(placer, inputProcedureID, procedureNamed, description);

  // Imaging service request: the one of the accession number the sender gave (each
  // accession number of a placer order is a request of its own, and a second placer
  // order of one accession adds its procedure to the order that holds it), else the
  // patient's one of the placer order number, or made. An empty number matches no
  // request: every such order is a request of its own.
  std::string accession;
  std::string inputAccession = WriterFirstValue(input, tagAccessionNumber);
  const bool accessionNamed = !inputAccession.empty() && named(tagAccessionNumber);
  if (!accessionNamed && replaced != nullptr) {
    // The order an update replaces keeps its accession number.
    inputAccession = replaced->accession;
    WriterReplace(input, tagAccessionNumber, inputAccession);
  }
  const TBaseDataset *existing =
      accessionNamed ? FindRow("ImagServRequ", {"SERVERPATID", "DCM080050"}, {serverPatID, inputAccession})
      : placer.empty() ? nullptr
                       : FindRow("ImagServRequ", {"SERVERPATID", "DCM402016"}, {serverPatID, placer});
  // Whether the order was written by this very message (an earlier group of it).
  const std::string inputFiller = named(tagFillerOrderNumberImagingServiceRequest)
                                      ? std::string()
                                      : WriterFirstValue(input, tagFillerOrderNumberImagingServiceRequest);
  const bool ownMessage = !existing || (!inputFiller.empty() && RowFieldText(*existing, "DCM402017") == inputFiller);
  if (existing) {
    accession = RowFieldText(*existing, "DCM080050");
  } else {
    auto request = FilledTemplate<TRISImgServRequestDefDataset>(input);
    accession = WriterValueOr(*request, tagAccessionNumber, CreatePatientID(now));
    // The filler order number is this server's own: the one the HL7 listener made for
    // the message, else a new one.
    if (named(tagFillerOrderNumberImagingServiceRequest))
      WriterReplace(*request, tagFillerOrderNumberImagingServiceRequest, CreatePatientID(now));
    WriterValueOr(*request, tagFillerOrderNumberImagingServiceRequest, CreatePatientID(now));
    WriterDateTimeIfEmpty(*request, tagIssueDateOfImagingServiceRequest, DateOf(now));
    WriterDateTimeIfEmpty(*request, tagIssueTimeOfImagingServiceRequest, TimeOf(now));
    const std::string requestPlacer = WriterFirstValue(*request, tagPlacerOrderNumberImagingServiceRequest);
    if (AddRisRow<TImgServReqDatasetDBMap>(set, *request, serverPatID,
                                           {{"INPUTDATAID", inputDataID}, {"WORKLISTRULEID", ruleID}})
            .empty()) {
      ServerLog().Warning(kWriterLog + Format("Unable to save data for New Placer Order with Placer Order "
                                              "Number: \"%s\".",
                                              requestPlacer.c_str()));
      return cwsFailed;
    }
  }

  // Requested procedure: found within the order by its Requested Procedure ID (an
  // input without one takes the order's first procedure; a generated one, written for
  // another station of this input, or a stored procedure of the same description), or
  // made. The ID is unique only within its order: another order's procedure of that ID
  // is never this one.
  std::string procedureID, admissionID;
  const TBaseDataset *stored =
      accession.empty()           ? nullptr
      : inputProcedureID.empty() ? FindRow("RequesProced", {"DCM080050"}, {accession})
                                 : FindRow("RequesProced", {"DCM080050", "DCM401001"}, {accession, inputProcedureID});
  // Without an ID the same content is the same procedure, when an earlier message
  // wrote it: the groups of one message are procedures of their own, also where they
  // read alike.
  if (!stored && !accession.empty() && !inputProcedureID.empty() && !procedureNamed && replaced == nullptr &&
      !ownMessage)
    stored = FindRow("RequesProced", {"DCM080050", "DCM321060"}, {accession, description});
  if (stored) {
    procedureID = RowFieldText(*stored, "DCM401001");
    admissionID = RowFieldText(*stored, "DCM380010");
    // An order sent again (the retry after a lost acknowledgement) or a group repeated:
    // the station has its step already.
    if (!procedureID.empty() &&
        FindRow("ScheProcStep", {"DCM080050", "DCM401001", "DCM400100_400001"}, {accession, procedureID, aeTitle})) {
      ServerLog().Debug(kWriterLog + Format("The procedure \"%s\" of accession number \"%s\" has its step for "
                                            "\"%s\" already.",
                                            procedureID.c_str(), accession.c_str(), aeTitle.c_str()));
      return cwsDuplicate;
    }
  } else {
    auto procedure = FilledTemplate<TRISRequestProcDefDataset>(input);
    // The order's accession number, also where the input named another: the
    // procedure is found through its order.
    WriterReplace(*procedure, tagAccessionNumber, accession);
    // A procedure that an update replaces keeps its ID where the sender named none,
    // and its study where the sender gave none: a study performed for it stays its.
    if (replaced != nullptr && !procedureNamed) {
      WriterReplace(*procedure, tagRequestedProcedureID, replaced->procedureID);
      WriterReplace(input, tagRequestedProcedureID, replaced->procedureID);
    }
    if (replaced != nullptr && !replaced->study.empty() && !named(tagStudyInstanceUID))
      WriterReplace(*procedure, tagStudyInstanceUID, replaced->study);
    procedureID = WriterValueOr(*procedure, tagRequestedProcedureID, CreatePatientID(now));
    WriterValueOr(*procedure, tagStudyInstanceUID, CreateUID());
    admissionID = WriterValueOr(*procedure, tagAdmissionID, CreatePatientID(now));
    if (AddRisRow<TReqProcedureDatasetDBMap>(set, *procedure, "", {}).empty()) {
      ServerLog().Warning(kWriterLog + Format("Unable to save data for requested procedure with Patient ID: "
                                              "\"%s\" and issuer of ID: \"%s\".",
                                              first.PatientID.c_str(), first.IssuerOfPatientID.c_str()));
      return cwsFailed;
    }
  }

  // Scheduled procedure step: a new one for this station and modality; in place of
  // a replaced procedure's step it keeps that step's ID (the one of this station, else
  // its first) where the sender gave none.
  auto step = FilledTemplate<TRISSchedProcStepDefDataset>(input);
  WriterReplace(*step, tagRequestedProcedureID, procedureID);
  TDicomDataset &item = WriterFirstItem(*step, tagScheduledProcedureStepSequence);
  if (replaced != nullptr && !replaced->steps.empty() && !named(tagScheduledProcedureStepID, true)) {
    std::string stepID = replaced->steps.front().second;
    for (const auto &[station, id] : replaced->steps)
      if (station == aeTitle) stepID = id;
    WriterReplace(item, tagScheduledProcedureStepID, stepID);
  }
  WriterValueOr(item, tagScheduledProcedureStepID, CreatePatientID(now));
  WriterReplace(item, tagScheduledStationAETitle, aeTitle);
  WriterReplace(item, tagModality, modality);
  if (AddRisRow<TSchProStepDatasetDBMap>(set, *step, "", {{"DCM080050", accession}}).empty()) {
    ServerLog().Warning(kWriterLog + Format("Unable to save data for scheduled procedure "
                                            "step with Patient ID: "
                                            "\"%s\" and issuer of ID: \"%s\".",
                                            first.PatientID.c_str(), first.IssuerOfPatientID.c_str()));
    return cwsFailed;
  }

  // Visit: written once per patient and admission when the order carries
  // visit data; an order whose visit cannot be filled goes without it.
  auto visit = FilledTemplate<TRISVisitDefDataset>(input);
  if (!WriterHasData(*visit)) return cwsSuccess;
  if (!admissionID.empty() && FindRow("Visit", {"SERVERPATID", "DCM380010"}, {serverPatID, admissionID}))
    return cwsSuccess;
  WriterValueOr(*visit, tagAdmissionID, admissionID);
  WriterDateTimeIfEmpty(*visit, tagAdmittingDate, DateOf(now));
  WriterDateTimeIfEmpty(*visit, tagAdmittingTime, TimeOf(now));
  AddRisRow<TVisitDatasetDBMap>(set, *visit, serverPatID, {});
  return cwsSuccess;
}

int TWorklistDBWriter::DeleteOrder(TDicomDataset &input, const std::string &ruleID) {
  TDBWriteSet set;
  const int removed = DeleteOrder(set, input, ruleID);
  WriteOrRaise(set);
  return removed;
}

std::unique_ptr<TBaseDataList> TWorklistDBWriter::PlacerRequests(TDicomDataset &input, const std::string &ruleID,
                                                                  const std::string &accession) {
  const std::string placer = WriterFirstValue(input, tagPlacerOrderNumberImagingServiceRequest);
  if (placer.empty()) {
    // An order without a number is no order of anyone's: nothing is removed.
    ServerLog().Warning(std::string(kWriterLog) + "Placer Order Number (0040,2016) is missing!");
    return nullptr;
  }
  // Placer order numbers are the sender's and may recur among patients: a message
  // changes only its own patient's orders, and a patient not known here has none.
  const std::string serverPatID = FindPatient(GetPatientIDList(input));
  if (serverPatID.empty()) return nullptr;
  std::vector<std::string> fields{"DCM402016", "SERVERPATID"}, values{placer, serverPatID};
  if (!ruleID.empty()) {
    fields.push_back("WORKLISTRULEID");
    values.push_back(ruleID);
  }
  if (!accession.empty()) {
    fields.push_back("DCM080050");
    values.push_back(accession);
  }
  return db_->GetDatasetsByFields("ImagServRequ", fields, values, kWriterRowLimit);
}

int TWorklistDBWriter::DeleteOrder(TDBWriteSet &set, TDicomDataset &input, const std::string &ruleID) {
  auto requests = PlacerRequests(input, ruleID);
  return requests ? DeleteRequests(set, *requests) : 0;
}

int TWorklistDBWriter::DeleteOrderProcedure(TDBWriteSet &set, TDicomDataset &input, const std::string &ruleID) {
  const std::string procedureID = WriterFirstValue(input, tagRequestedProcedureID);
  // Of the sender's accession number only: each accession number of a placer order is
  // a request of its own, which numbers its procedures on its own.
  const std::string inputAccession = WriterFirstValue(input, tagAccessionNumber);
  const bool accessionNamed = !inputAccession.empty() && !IsGeneratedAttribute(input, tagAccessionNumber);
  auto requests = PlacerRequests(input, ruleID, accessionNamed ? inputAccession : std::string());
  // A number that names none of the order's requests (its first message had none, and
  // the server made one) leaves the message to act on the placer order as a whole.
  if (requests && requests->Count() == 0 && accessionNamed) requests = PlacerRequests(input, ruleID);
  if (!requests) return 0;
  if (procedureID.empty() || IsGeneratedAttribute(input, tagRequestedProcedureID)) {
    // An update that names no procedure replaces the order (of its accession number)
    // with its message's groups: the first group it reaches takes the order away, the
    // later ones find the order that the first wrote under their message's filler
    // order number.
    const std::string filler = IsGeneratedAttribute(input, tagFillerOrderNumberImagingServiceRequest)
                                   ? WriterFirstValue(input, tagFillerOrderNumberImagingServiceRequest)
                                   : std::string();
    for (size_t i = 0; i < requests->Count() && !filler.empty(); ++i)
      if (RowFieldText(requests->GetItem(i), "DCM402017") == filler) return 0;
    return DeleteRequests(set, *requests);
  }
  TRemoval removal;
  for (size_t i = 0; i < requests->Count(); ++i) {
    const TBaseDataset &request = requests->GetItem(i);
    const std::string accession = RowFieldText(request, "DCM080050");
    if (accession.empty()) continue;
    if (Deleted(RowFieldText(request, "ID"))) continue;
    auto procedures = db_->GetDatasetsByField("RequesProced", "DCM080050", accession, kWriterRowLimit);
    size_t named = 0, left = 0;
    for (size_t p = 0; p < procedures->Count(); ++p) {
      const TBaseDataset &procedure = procedures->GetItem(p);
      if (Deleted(RowFieldText(procedure, "ID"))) continue;
      if (RowFieldText(procedure, "DCM401001") == procedureID) {
        DeleteProcedure(set, procedure, RowFieldText(request, "DCM402016"), accession, removal);
        ++named;
      } else {
        ++left;
      }
    }
    if (named == 0) continue;
    // An order left without a procedure goes whole; one that an earlier group of the set
    // gave a procedure stays.
    for (const auto &[table, row] : added_)
      if (table == "REQUESPROCED" && RowFieldText(*row, "DCM080050") == accession) ++left;
    if (left == 0) Delete(set, "ImagServRequ", RowFieldText(request, "ID"));
    ++removal.count;
  }
  DeleteUnusedVisits(set, removal);
  return removal.count;
}

TWorklistDBWriter::TRemovedProcedure *TWorklistDBWriter::ReplacedProcedure(const std::string &placer,
                                                                           const std::string &procedureID, bool named,
                                                                           const std::string &description) {
  if (placer.empty()) return nullptr;
  std::vector<TRemovedProcedure *> order;
  for (TRemovedProcedure &gone : removed_)
    if (gone.placer == placer) order.push_back(&gone);
  // The ID: the sender's, or the one an earlier station of this input took over.
  for (TRemovedProcedure *gone : order)
    if (!procedureID.empty() && gone->procedureID == procedureID) return gone;
  if (named) return nullptr;
  TRemovedProcedure *found = nullptr;
  for (TRemovedProcedure *gone : order)
    if (!gone->taken && gone->description == description) found = found ? found : gone;
  if (found == nullptr && order.size() == 1 && !order.front()->taken) found = order.front();
  if (found != nullptr) found->taken = true;
  return found;
}

int TWorklistDBWriter::DeleteByInputDataID(const std::string &inputDataID) {
  TDBWriteSet set;
  const int removed = DeleteByInputDataID(set, inputDataID);
  WriteOrRaise(set);
  return removed;
}

int TWorklistDBWriter::DeleteByInputDataID(TDBWriteSet &set, const std::string &inputDataID) {
  if (inputDataID.empty()) return 0;
  auto requests = db_->GetDatasetsByField("ImagServRequ", "INPUTDATAID", inputDataID, kWriterRowLimit);
  return DeleteRequests(set, *requests);
}

void TWorklistDBWriter::WriteOrRaise(TDBWriteSet &set) {
  if (!db_->Write(set)) throw std::runtime_error("Unable to delete the worklist orders.");
}

void TWorklistDBWriter::DeleteProcedure(TDBWriteSet &set, const TBaseDataset &procedure, const std::string &placer,
                                        const std::string &accession, TRemoval &removal) {
  // Its steps are those of its order that name its ID.
  const std::string procedureID = RowFieldText(procedure, "DCM401001");
  TRemovedProcedure gone{placer, accession, procedureID, RowFieldText(procedure, "DCM321060"),
                         RowFieldText(procedure, "DCM20000D"), {}, false};
  if (!procedureID.empty()) {
    auto steps = db_->GetDatasetsByFields("ScheProcStep", {"DCM080050", "DCM401001"}, {accession, procedureID},
                                          kWriterRowLimit);
    for (size_t s = 0; s < steps->Count(); ++s) {
      const TBaseDataset &step = steps->GetItem(s);
      gone.steps.emplace_back(RowFieldText(step, "DCM400100_400001"), RowFieldText(step, "DCM400100_400009"));
      Delete(set, "ScheProcStep", RowFieldText(step, "ID"));
    }
  }
  if (!placer.empty()) removed_.push_back(std::move(gone));
  const std::string admissionID = RowFieldText(procedure, "DCM380010");
  if (!admissionID.empty() &&
      std::find(removal.admissions.begin(), removal.admissions.end(), admissionID) == removal.admissions.end())
    removal.admissions.push_back(admissionID);
  removal.procedures.push_back(RowFieldText(procedure, "ID"));
  Delete(set, "RequesProced", removal.procedures.back());
}

// The set's deletes are not written yet: a visit goes when every procedure that
// names it is one of them.
void TWorklistDBWriter::DeleteUnusedVisits(TDBWriteSet &set, const TRemoval &removal) {
  for (const std::string &admissionID : removal.admissions) {
    auto referring = db_->GetDatasetsByField("RequesProced", "DCM380010", admissionID, kWriterRowLimit);
    bool kept = false;
    for (size_t p = 0; p < referring->Count() && !kept; ++p)
      kept = std::find(removal.procedures.begin(), removal.procedures.end(),
                       RowFieldText(referring->GetItem(p), "ID")) == removal.procedures.end();
    if (kept) continue;
    auto visits = db_->GetDatasetsByField("Visit", "DCM380010", admissionID, kWriterRowLimit);
    for (size_t v = 0; v < visits->Count(); ++v) Delete(set, "Visit", RowFieldText(visits->GetItem(v), "ID"));
  }
}

// Each request with its requested procedures and their steps; then the visits
// of those procedures that no other procedure refers to. Empty keys match
// nothing.
int TWorklistDBWriter::DeleteRequests(TDBWriteSet &set, const TBaseDataList &requests) {
  TRemoval removal;
  for (size_t i = 0; i < requests.Count(); ++i) {
    const TBaseDataset &request = requests.GetItem(i);
    const std::string accession = RowFieldText(request, "DCM080050");
    if (accession.empty() || Deleted(RowFieldText(request, "ID"))) continue;
    auto rows = db_->GetDatasetsByField("RequesProced", "DCM080050", accession, kWriterRowLimit);
    for (size_t p = 0; p < rows->Count(); ++p)
      if (!Deleted(RowFieldText(rows->GetItem(p), "ID")))
        DeleteProcedure(set, rows->GetItem(p), RowFieldText(request, "DCM402016"), accession, removal);
    Delete(set, "ImagServRequ", RowFieldText(request, "ID"));
    ++removal.count;
  }
  DeleteUnusedVisits(set, removal);
  return removal.count;
}

}  // namespace vexo
