/*
 * Gathers the rows of one new study into a job and, once that job is due, sends an HL7 message
 * built from a stored image. AddDataset notes the identifiers and moves the due time; RunWorkers
 * later loads the image, fills Message and hands over to the base class, which gets its workers
 * from CreateWorker. Message must be complete by then, because each worker takes its copy there.
 */
#include "notify/StudyAvailable.h"

#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "db/RowRecord.h"
#include "dicom/DicomTags.h"
#include "dicom/HugeStream.h"
#include "hl7/DICOMToHL7Mapper.h"
#include "notify/HL7OrderNotify.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Largest part of a stored image held in memory while it is read.
constexpr int64_t kStudyImageMemory = 16 * 1024 * 1024;

}  // namespace

THL7StudyAvailableEventHandler::THL7StudyAvailableEventHandler(const TClock& clock) : TCustomEventHandler(clock) {
  Name = "HL7 Study Available";
  IHEIDs = {"PrivateHL7-1"};
  IHEDescriptions = {"Proprietary HL7 transaction when a new study become available"};
  CreateTables = {"study"};
  ListenTables = {"study", "dicomseries", "dicominstan"};
  EventModes = {nmCreate};
  OutProtocol = opHL7;
}

std::string THL7StudyAvailableEventHandler::GetReceiverIHEID(const std::string&, const TBaseDataset&) {
  return "PrivateHL7-1";
}

// The fields present decide, not the table name: a row with dcm20000D is compared with StudyUID,
// and only a row without it is compared with SeriesUID. A row carrying just a series UID can
// therefore join only after AddDataset has taken that series' row.
bool THL7StudyAvailableEventHandler::MatchesDataset(const std::string&, const TBaseDataset& row) {
  if (row.FieldByName("dcm20000D")) return RowFieldText(row, "dcm20000D") == StudyUID;
  if (row.FieldByName("dcm20000E")) return RowFieldText(row, "dcm20000E") == SeriesUID;
  return false;
}

void THL7StudyAvailableEventHandler::AddDataset(const std::string& table, const TBaseDataset& row) {
  if (EventMode != nmCreate) return;
  const std::string name = LowerCase(table);
  if (name == "study") {
    DueTime = clock_.Now() + kStudyWaitDays;
    StudyUID = RowFieldText(row, "dcm20000D");
  } else if (name == "dicomseries") {
    if (RowFieldText(row, "dcm20000D") == StudyUID) {
      Modality = RowFieldText(row, "dcm080060");
      SeriesUID = RowFieldText(row, "dcm20000E");
    }
  } else if (name == "dicominstan") {
    // Replaces the earlier due time, so it can shorten or extend the wait: a study row at 0 s sets
    // 10 s, an instance row at 3 s sets 5 s, and another at 4 s sets 6 s.
    DueTime = clock_.Now() + kInstanceSettleDays;
  }
}

void THL7StudyAvailableEventHandler::LoadFirstInstance() {
  // Leaving here, or on an empty result below, keeps firstInstance_ null, which RunWorkers turns
  // into an exception.
  if (!DBInterface || !StorageControler) return;
  TDicomDataset identifier;
  identifier.AddNewElement(tagStudyInstanceUID)->AddString(StudyUID);
  TFacadeDicomQueryDB queries(*DBInterface);
  TDicomDBQuery query;
  auto rows = query.FindDB(queries, identifier, qrMove, qrlStudy, "", {}, true, 10000);
  if (!rows || rows->Count() == 0) return;
  // Any stored image of the study serves: the first one whose file can be opened.
  std::unique_ptr<std::istream> in;
  std::string url;
  for (size_t i = 0; i < rows->Count() && !in; ++i) {
    url = rows->GetItem(i).GetItem(0).GetAsString();
    in = StorageControler->GetFileStream(url);
  }
  if (!in) throw ENotifyHL7Exception("No image of the study " + StudyUID + " can be read.");
  auto source = ReadIntoHugeStream(*in, kStudyImageMemory);
  in.reset();
  firstInstance_ = std::make_unique<TFileDicomDataset>();
  firstInstance_->LoadFromStream(*source, false);
  if (firstInstance_->Status == DdsFailed) throw ENotifyHL7Exception("The image " + url + " cannot be read.");
  // Sorted in front of the image's own Modality element, so the mapper takes the
  // series row's value. Without a series row the image's own value stays in force.
  if (Modality.empty()) return;
  auto modality = std::make_unique<TStringDataElement>(tagModality, VR_CS);
  modality->AddString(Modality);
  firstInstance_->AddElement(std::move(modality));
}

size_t THL7StudyAvailableEventHandler::RunWorkers(TWorkerPool& pool) {
  // A result of 0 makes the hub end the job itself, since no worker will report back.
  if (StudyUID.empty()) return 0;
  LoadFirstInstance();
  // The header alone would map: without an image there is nothing to report.
  if (!firstInstance_) throw ENotifyHL7Exception("Failed to map DICOM data to HL7 data.");
  TDicomDataset& source = *firstInstance_;
  // MSH comes first, as HL7 requires, and the other segments are added before Map is given the
  // message.
  AppendNotifyMSH(Message, HL7ApplicationName, HL7FacilityName, clock_.Now());
  for (const char* id : {"PID", "ORC", "OBR", "ZDS"}) AppendNotifySegment(Message, id);
  if (!DICOMToHL7Mapper().Map(source, Message)) throw ENotifyHL7Exception("Failed to map DICOM data to HL7 data.");
  return TCustomEventHandler::RunWorkers(pool);
}

// Workers run on pool threads, so each gets its own copy of the message; its content does not
// depend on the receiver.
std::unique_ptr<TEventHandlerWorkerThread> THL7StudyAvailableEventHandler::CreateWorker(const TReceiver&) {
  auto worker = std::make_unique<THL7StudyAvailableThread>(SendOptions);
  CopyNotifyMessage(Message, worker->Message, *worker);
  return worker;
}

void THL7StudyAvailableThread::SendData() {
  if (Status != wtsRunning) return;
  THL7NetClient client;
  if (SendNotifyMessage(client, Message, *this, options_, "Study Available Private HL7-1")) Status = wtsOK;
}

}  // namespace vexo
