/*
 * Turns changes to scheduled steps and performed procedure steps into HL7 order messages and sends
 * them to the receivers of RAD-3. AddDataset chooses between PrepareOrder and PrepareStatusUpdate,
 * which fill Message and set Ready last; without Ready, RunWorkers starts nothing. CreateWorker
 * gives each worker its own copy of Message, and SendData sends it and, for a new order, stores
 * the placer number found in the answer. Preparing an order reports failure by exception, while
 * workers report it through Status and ErrorMessage. The free functions build headers, copy a
 * message and carry out one send.
 */
#include "notify/HL7OrderNotify.h"

#include "db/AccessLog.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "db/RowRecord.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "hl7/DICOMToHL7Mapper.h"
#include "hl7/HL7DateTime.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "base/IDGenerator.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// A missing element and one without values both give an empty string; further values are ignored.
std::string OrderFirstValue(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e && e->GetCount() > 0 ? Trim(e->GetAsString(0)) : std::string();
}

// Elements of the source whose tag the target lacks are copied; present ones stay.
void MergeOrderSource(TDicomDataset& target, TDicomDataset& source) {
  for (int i = 0; i < source.GetCount(); ++i) {
    TDataElement* e = source.GetElement(i);
    // A clone is needed because the source dataset is freed as soon as MergeOrderRow is done with
    // it.
    if (!target.FindElement(e->GetTag())) target.AddElement(e->Clone());
  }
}

// A row without a stored dataset adds nothing. Since present tags stay, the order of calls sets
// the precedence: the row merged first wins.
void MergeOrderRow(TDicomDataset& target, const TBaseDataset& row) {
  if (auto stored = LoadDicomDatasetFromColumn(row, "dicomdataset")) MergeOrderSource(target, *stored);
}

// Replaces the field's content and parses the value with the default separators, so
// "ORM^O01^ORM_O01" becomes three components.
void SetOrderField(THL7Segment& segment, int position, const std::string& value) {
  TCommonHL7FieldElement& field = segment.GetFieldElementByPosition(position);
  field.Clear();
  field.ParseText(value, THL7Separators{});
}

}  // namespace

// Fields 5 and 6 are left out here, because they name the receiving side and SendNotifyMessage
// fills them per receiver.
void AppendNotifyMSH(THL7Message& message, const std::string& application, const std::string& facility,
                     TDateTime now) {
  THL7Segment& msh = AppendNotifySegment(message, "MSH");
  msh.GetFieldElementByPosition(3).AddValue(application);
  msh.GetFieldElementByPosition(4).AddValue(facility);
  msh.GetFieldElementByPosition(7).AddValue(DateTimeToHL7TS(now));
  SetOrderField(msh, 9, "ORM^O01^ORM_O01");
  // Drawn once per built header; the copies made for several receivers therefore share the same
  // control ID.
  msh.GetFieldElementByPosition(10).AddValue(GlobalIDGenerator().GetID());
  msh.GetFieldElementByPosition(11).AddValue("P");
  msh.GetFieldElementByPosition(12).AddValue("2.3.1");
}

// Raises before anything is added if the ID has no definition. The returned reference points to a
// segment that the message owns.
THL7Segment& AppendNotifySegment(THL7Message& message, const char* id) {
  auto segment = std::make_unique<THL7Segment>();
  if (!segment->LoadDefinition(id)) throw ENotifyHL7Exception(std::string("Unknown HL7 segment ") + id + ".");
  return *message.AddSegment(std::move(segment));
}

// Copies by writing the message to text and reading that back. A failure is noted in the worker
// and not raised, so the worker must check its Status before sending.
bool CopyNotifyMessage(THL7Message& source, THL7Message& copy, TEventHandlerWorkerThread& worker) {
  std::string text;
  THL7Writer writer;
  if (writer.WriteMessage(source, text) == hwsFailed) {
    worker.Status = wtsError;
    worker.ErrorMessage = "Error while writing message.";
    return false;
  }
  THL7Reader reader;
  if (reader.ReadMessage(text, copy) == hrsFailed) {
    worker.Status = wtsError;
    worker.ErrorMessage = "Error while reading message.";
    return false;
  }
  return true;
}

// On false, Status and ErrorMessage are already set. On true, Status is left alone, because the
// caller may still have work to do with the response.
bool SendNotifyMessage(THL7NetClient& client, THL7Message& message, TEventHandlerWorkerThread& worker,
                       const TNotifySendOptions& options, const std::string& transaction) {
  const TReceiver& receiver = worker.Receiver();
  THL7Segment* msh = message.FindSegment("MSH");
  if (!msh) {
    worker.Status = wtsError;
    worker.ErrorMessage = "Segment MSH not found.";
    return false;
  }
  msh->GetFieldElementByPosition(5).AddValue(receiver.HL7SendApplication);
  msh->GetFieldElementByPosition(6).AddValue(receiver.HL7SendFacility);
  client.SetHost(receiver.IPAddress);
  client.SetPort(receiver.IPPort);
  client.SetTimeout(options.HL7TimeoutMs);
  client.SetConnectTimeout(options.HL7ConnectTimeoutMs);
  if (!client.Connect()) {
    // Kept apart from wtsError, so a receiver that cannot be reached can be told from one that did
    // not accept the message.
    worker.Status = wtsFailedToConnect;
    worker.ErrorMessage = "Unable to connect. " + receiver.GetDescription();
    return false;
  }
  // Only an application accept counts as success; every other outcome ends in the error text
  // below, which carries the response for diagnosis.
  if (client.SendMessage(message) == acApplicationAccept) return true;
  worker.Status = wtsError;
  worker.ErrorMessage = "Failed to send HL7 message (" + transaction + "). Receiver: (" + receiver.HL7SendApplication +
                        ", " + receiver.HL7SendFacility + ", " + receiver.IPAddress + ", " + receiver.IPPort +
                        "). Message: " + client.ErrorText() + ". Original Message: " + client.ResponseText() + ".";
  return false;
}

THL7FillerOrderManagmentEventHandler::THL7FillerOrderManagmentEventHandler(const TClock& clock)
    : TCustomEventHandler(clock) {
  Name = "HL7 Order Managment";
  IHEIDs = {"RAD-3"};
  IHEDescriptions = {"Filler Order Management"};
  CreateTables = ListenTables = {"imagservrequ", "requesproced", "scheprocstep", "mpps"};
  EventModes = {nmCreate, nmWrite, nmDelete};
  OutProtocol = opHL7;
}

std::string THL7FillerOrderManagmentEventHandler::GetReceiverIHEID(const std::string&, const TBaseDataset&) {
  return "RAD-3";
}

void THL7FillerOrderManagmentEventHandler::Warning(const std::string& text) const {
  if (log_) log_->Warning(text);
}

// Acts on new and deleted scheduled steps and on new and changed performed steps. Any other
// pairing of table and mode, such as a changed scheduled step, does nothing and leaves Ready as it
// was.
void THL7FillerOrderManagmentEventHandler::AddDataset(const std::string& table, const TBaseDataset& row) {
  const std::string name = LowerCase(table);
  if (name == "scheprocstep" && EventMode == nmCreate) {
    PrepareOrder(row, fomtNewOrder);
  } else if (name == "scheprocstep" && EventMode == nmDelete) {
    PrepareOrder(row, fomtCancelledOrder);
  } else if (name == "mpps" && (EventMode == nmCreate || EventMode == nmWrite)) {
    PrepareStatusUpdate(row);
  }
}

// Needs OrderType to be set first, as it decides the segments: MSH, PID, PV1, ORC, OBR for a new
// order, the same without OBR for a cancelled one, and MSH, ORC for a status update.
void THL7FillerOrderManagmentEventHandler::BuildHeader() {
  AppendNotifyMSH(Message, HL7ApplicationName, HL7FacilityName, clock_.Now());
  if (OrderType != fomtStatusUpdate) {
    AppendNotifySegment(Message, "PID");
    SetOrderField(AppendNotifySegment(Message, "PV1"), 2, "U");
  }
  THL7Segment& orc = AppendNotifySegment(Message, "ORC");
  // SN asks the receiver for an order number, which is why SendData looks for one in the response
  // to a new order. OC reports a cancelled order and SC a changed status.
  SetOrderField(orc, 1, OrderType == fomtNewOrder ? "SN" : OrderType == fomtCancelledOrder ? "OC" : "SC");
  orc.GetFieldElementByPosition(9).AddValue(DateTimeToHL7TS(clock_.Now()));
  if (OrderType == fomtNewOrder) AppendNotifySegment(Message, "OBR");
}

// Collects step, procedure, request, patient and visit into one dataset, in that order, so the
// more specific row wins where tags repeat. Returns null unless the chain reaches the patient.
std::unique_ptr<TDicomDataset> THL7FillerOrderManagmentEventHandler::BuildWorklistDataset(const TBaseDataset& step) {
  auto ds = LoadDicomDatasetFromColumn(step, "dicomdataset");
  if (!ds) ds = std::make_unique<TDicomDataset>();
  // The step's procedure within the step's order: a Requested Procedure ID names
  // procedures of other orders too.
  const std::string procedureID = RowFieldText(step, "dcm401001");
  const std::string stepAccession = RowFieldText(step, "dcm080050");
  if (procedureID.empty() || stepAccession.empty() || !DBInterface) return nullptr;
  auto procedure =
      DBInterface->GetDatasetByFields("requesproced", {"dcm401001", "dcm080050"}, {procedureID, stepAccession});
  if (!procedure) return nullptr;
  MergeOrderRow(*ds, *procedure);
  bool complete = false;
  const std::string accession = RowFieldText(*procedure, "dcm080050");
  if (!accession.empty()) {
    // Kept beyond this call: CreateWorker passes it to the thread, which uses it to find the
    // request that gets the placer number.
    AccessionNumber = accession;
    if (auto request = DBInterface->GetDatasetByFields("imagservrequ", {"dcm080050"}, {accession})) {
      MergeOrderRow(*ds, *request);
      const std::string patientID = RowFieldText(*request, "serverpatid");
      if (!patientID.empty()) {
        if (auto patient = DBInterface->GetDatasetByID("patients", patientID)) {
          MergeOrderRow(*ds, *patient);
          // Set only once the patient is merged; a missing request, patient ID or patient row
          // leaves it false.
          complete = true;
        }
      }
    }
  }
  // The visit is optional: without an admission or a matching row the dataset still counts as
  // complete.
  const std::string admission = RowFieldText(*procedure, "dcm380010");
  if (!admission.empty())
    if (auto visit = DBInterface->GetDatasetByFields("visit", {"dcm380010"}, {admission})) MergeOrderRow(*ds, *visit);
  if (!complete) return nullptr;
  return ds;
}

// The worklist is built before the header, so a failed lookup raises while Message is still
// untouched.
void THL7FillerOrderManagmentEventHandler::PrepareOrder(const TBaseDataset& step, THL7FillerOrderManagmentType type) {
  OrderType = type;
  auto worklist = BuildWorklistDataset(step);
  if (!worklist) throw ENotifyHL7Exception("Failed to get Modality Worklist Dataset.");
  BuildHeader();
  if (!DICOMToHL7Mapper().Map(*worklist, Message)) throw ENotifyHL7Exception("Failed to map DICOM data to HL7 data.");
  // Comes last, so an exception in any step above leaves the order unsent.
  Ready = true;
}

// Unlike PrepareOrder, this returns quietly when something is lacking; Ready then stays unset and
// no message goes out.
void THL7FillerOrderManagmentEventHandler::PrepareStatusUpdate(const TBaseDataset& mpps) {
  OrderType = fomtStatusUpdate;
  auto ds = LoadDicomDatasetFromColumn(mpps, "dicomdataset");
  if (!ds) return;
  const std::string status = UpperCase(OrderFirstValue(*ds, tagPerformedProcedureStepStatus));
  if (status.empty()) return;
  // The value was trimmed and upper-cased, so "completed " gives "CM". An unlisted status gives an
  // empty code, and the message is still sent.
  const std::string orderStatus = status == "IN PROGRESS"    ? "IP"
                                  : status == "COMPLETED"    ? "CM"
                                  : status == "DISCONTINUED" ? "OD"
                                                             : "";
  std::string placer, filler;
  // The cast gives null for a missing element as well as for one that is not a sequence. Only the
  // first item is used, even if the step covers several.
  auto* seq = dynamic_cast<TSequenceDataElement*>(ds->FindElement(tagScheduledStepAttributesSequence));
  TDicomDataset* item = seq && !seq->Items.empty() ? seq->Items.front().get() : nullptr;
  if (item) {
    placer = OrderFirstValue(*item, tagPlacerOrderNumberImagingServiceRequest);
    filler = OrderFirstValue(*item, tagFillerOrderNumberImagingServiceRequest);
    const std::string studyUID = OrderFirstValue(*item, tagStudyInstanceUID);
    // Looks for the numbers by way of study, procedure, accession number and request, but only if
    // one is missing. A number given in the performed step itself is kept.
    if ((placer.empty() || filler.empty()) && !studyUID.empty() && DBInterface) {
      auto procedure = DBInterface->GetDatasetByFields("requesproced", {"dcm20000D"}, {studyUID});
      const std::string accession = procedure ? RowFieldText(*procedure, "dcm080050") : std::string();
      if (!accession.empty()) {
        if (auto request = DBInterface->GetDatasetByFields("imagservrequ", {"dcm080050"}, {accession})) {
          if (filler.empty()) filler = RowFieldText(*request, "dcm402017");
          if (placer.empty()) placer = RowFieldText(*request, "dcm402016");
        }
      }
    }
  }
  // With neither number the receiver could not tell which order is meant. One is enough, and the
  // missing one only causes a warning.
  if (placer.empty() && filler.empty()) return;
  BuildHeader();
  if (filler.empty()) Warning("[DicomToDB] No Filler Order Number found! Sending user notification any way.");
  if (placer.empty()) Warning("[DicomToDB] No Placer Order Number found! Sending user notification any way.");
  // Not checked for null, because BuildHeader has just added this segment or raised.
  THL7Segment* orc = Message.FindSegment("ORC");
  orc->GetFieldElementByPosition(2).AddValue(placer);
  orc->GetFieldElementByPosition(3).AddValue(filler);
  orc->GetFieldElementByPosition(5).AddValue(orderStatus);
  Ready = true;
}

size_t THL7FillerOrderManagmentEventHandler::RunWorkers(TWorkerPool& pool) {
  if (!Ready) return 0;
  return TCustomEventHandler::RunWorkers(pool);
}

// The worker is returned even if the copy failed. Its Status is then an error, and SendData stops
// on it, so the failure is still reported for this receiver.
std::unique_ptr<TEventHandlerWorkerThread> THL7FillerOrderManagmentEventHandler::CreateWorker(const TReceiver&) {
  auto worker = std::make_unique<THL7FillerOrderManagmentThread>(DBInterface, OrderType, AccessionNumber, SendOptions);
  CopyNotifyMessage(Message, worker->Message, *worker);
  return worker;
}

void THL7FillerOrderManagmentThread::SendData() {
  // Anything but running means that an earlier step, such as copying the message, has already set
  // the result.
  if (Status != wtsRunning) return;
  THL7NetClient client;
  if (!SendNotifyMessage(client, Message, *this, options_, "RAD-3"))
    return;
  // Cancellations and status updates are done once accepted; only a new order expects data back.
  if (orderType_ != fomtNewOrder) {
    Status = wtsOK;
    return;
  }
  THL7Segment* orc = client.Response().FindSegment("ORC");
  if (!orc) {
    Status = wtsError;
    ErrorMessage = "Segment ORC not found in response.";
    return;
  }
  // A null repetition means that the receiver accepted the order without giving a number, which
  // counts as an error here.
  THL7Field* placer = orc->GetFieldElementByPosition(2).GetRepetition(0);
  if (!placer) {
    Status = wtsError;
    ErrorMessage = "Missing value for ORC item 00216.";
    return;
  }
  if (StorePlacerOrderNumber(placer->GetValue())) {
    Status = wtsOK;
  } else {
    Status = wtsError;
    ErrorMessage = "Failed to insert new order placer number into database.";
  }
}

// Writes the number to the request found by accession number. Returns false without a database, an
// accession number or a matching row, or if the update fails.
bool THL7FillerOrderManagmentThread::StorePlacerOrderNumber(const std::string& placer) {
  if (!db_ || accessionNumber_.empty()) return false;
  auto row = db_->GetDatasetByField("imagservrequ", "dcm080050", accessionNumber_);
  if (!row) return false;
  auto ds = LoadDicomDatasetFromColumn(*row, "dicomdataset");
  if (!ds) ds = std::make_unique<TDicomDataset>();
  // The number replaces an earlier one: a request has one placer order number.
  TDataElement* element = ds->FindElement(tagPlacerOrderNumberImagingServiceRequest);
  if (!element) element = ds->AddNewElement(tagPlacerOrderNumberImagingServiceRequest);
  element->Clear();
  element->AddString(placer);
  // The number is kept twice, in the stored dataset and in its own column, and both must agree:
  // worklist merging reads the dataset, while PrepareStatusUpdate reads the column.
  row->FieldByName("dicomdataset")->SetAsString(DatasetColumnBytes(*ds));
  row->FieldByName("dcm402016")->SetAsString(placer);
  if (!db_->UpdateDataset("imagservrequ", *row)) return false;
  // Logged only after the update succeeded, so an entry stands for a stored number.
  AccessLog().Log(Receiver().ID, Receiver().IPAddress, RowFieldText(*row, "serverpatid"), "", "hl7", "placernumset",
                  atWrite);
  return true;
}

}  // namespace vexo
