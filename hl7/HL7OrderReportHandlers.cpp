// The order (ORM^O01) and result report (ORU^R01) messages of THL7Control: each
// ORC/OBR group of an order becomes one WORKLISTINPUTDATA row for the worklist
// broker, a report's
// PDF one Encapsulated PDF object in the archive.
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/GeneratedAttributes.h"
#include "dicom/ModuleTemplates.h"
#include "dicom/QueryKeySets.h"
#include "dicom/RISDefinitions.h"
#include "dicom/Anonymize.h"
#include "dicom/SequenceElement.h"
#include "dicom/TransferSyntax.h"
#include "dicom/Uid.h"
#include "hl7/HL7Control.h"
#include "hl7/HL7Exception.h"
#include "hl7/HL7PDFReportMapper.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7ToDICOMMapper.h"
#include "base/DateTime.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "storage/SaveDicomData.h"

namespace vexo {

namespace {

constexpr const char* kEncapsulatedPDFClassUID = "1.2.840.10008.5.1.4.1.1.104.1";
// The Type 2 attributes of an Encapsulated PDF object: present, empty when the report gives no value.
constexpr uint32_t kEncapsulatedPDFType2Tags[] = {
    tagPatientName,   tagPatientID,    tagPatientBirthDate, tagPatientSex,          tagStudyDate,
    tagStudyTime,     tagReferringPhysicianName, tagStudyID, tagAccessionNumber,    tagManufacturer,
    tagContentDate,   tagContentTime,  tagAcquisitionDateTime, tagDocumentTitle,    tagConceptNameCodeSequence};

bool OrderElementHasValue(TDataElement* element) { return element != nullptr && element->GetCount() > 0; }

TDataElement* OrderElement(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr ? element : dataset.AddNewElement(tag);
}

// Sets the text when the attribute holds no value.
void DefaultText(TDicomDataset& dataset, uint32_t tag, const std::string& value) {
  TDataElement* element = OrderElement(dataset, tag);
  if (!OrderElementHasValue(element)) {
    element->Clear();
    element->AddString(value);
  }
}

void DefaultInteger(TDicomDataset& dataset, uint32_t tag, int64_t value) {
  TDataElement* element = OrderElement(dataset, tag);
  if (!OrderElementHasValue(element)) {
    element->Clear();
    element->AddInteger(value);
  }
}

void DefaultDateTime(TDicomDataset& dataset, uint32_t tag, TDateTime value) {
  TDataElement* element = OrderElement(dataset, tag);
  if (!OrderElementHasValue(element)) {
    element->Clear();
    element->AddDateTime(value);
  }
}

// The first item of the sequence, made when there is none.
TDicomDataset& FirstOrderItem(TDicomDataset& dataset, uint32_t tag) {
  auto* sequence = dynamic_cast<TSequenceDataElement*>(OrderElement(dataset, tag));
  if (sequence == nullptr) throw EHL7Exception(Format("(%04X,%04X) is not a sequence.", tag >> 16, tag & 0xFFFF));
  if (sequence->Items.empty()) sequence->AddItem(new TDicomDataset());
  return *sequence->Items.front();
}

// The study attributes the study row keeps: a report filed into a stored study takes them from it.
constexpr uint32_t kStoredStudyTags[] = {tagStudyDate,        tagStudyTime,          tagAccessionNumber,
                                         tagReferringPhysicianName, tagPhysiciansOfRecord, tagStudyDescription,
                                         tagNameOfPhysiciansReadingStudy, tagStudyID};

// The report's value of the tag replaced by the source's; none where the source has none.
void TakeStoredValue(TDicomDataset& report, TDicomDataset& source, uint32_t tag) {
  if (TDataElement* own = report.FindElement(tag)) report.RemoveElement(own);
  TDataElement* stored = source.FindElement(tag);
  if (stored != nullptr && stored->GetCount() > 0) report.AddElement(stored->Clone());
}

// "<Patient ID>[^^^<issuer>]" (<name>) of a data set, for a message naming a patient.
std::string PatientText(TDicomDataset& dataset) {
  const TArrayOfPatientID ids = GetPatientIDList(dataset);
  std::string text = "\"" + (ids.empty() ? std::string() : ids.front().PatientID);
  if (!ids.empty() && !ids.front().IssuerOfPatientID.empty()) text += "^^^" + ids.front().IssuerOfPatientID;
  TDataElement* name = dataset.FindElement(tagPatientName);
  return text + "\" (" + (name != nullptr && name->GetCount() > 0 ? Trim(name->GetAsString(0)) : std::string()) + ")";
}

// The text of the order management message the worklist broker acts on.
const char* OrderMessageType(const std::string& orderControl) {
  if (orderControl == "NW") return "add";
  if (orderControl == "OC" || orderControl == "CA" || orderControl == "DC") return "delete";
  return "addorupdate";
}

// OBX-2 "ED" and OBX-5 "PDF"^type^"OCTET-STREAM"^"BASE64"^data.
bool IsPDFObservation(const THL7Segment& segment) {
  if (segment.GetSegmentID() != "OBX") return false;
  TCommonHL7FieldElement* valueType = segment.FindFieldElement(570);
  if (valueType == nullptr || valueType->GetEncodedText() != "ED") return false;
  TCommonHL7FieldElement* value = segment.FindFieldElement(573);
  THL7Field* repetition = value != nullptr ? value->GetRepetition(0) : nullptr;
  if (repetition == nullptr || repetition->GetComponentCount() < 5) return false;
  auto component = [&](int i) { return UpperCase(repetition->GetComponent(i)->GetValue()); };
  return component(0) == "PDF" && component(2) == "OCTET-STREAM" && component(3) == "BASE64" &&
         !repetition->GetComponent(4)->GetValue().empty();
}

}  // namespace

// --- orders ---------------------------------------------------------------------------------

namespace {

// The segments of ER7 text: each ends at a carriage return; one line feed right after a
// carriage return is skipped (as the reader takes it).
std::vector<std::string_view> Er7Segments(std::string_view text) {
  std::vector<std::string_view> segments;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\r', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) segments.push_back(text.substr(at, end - at));
    at = end + 1;
    if (at < text.size() && text[at] == '\n') ++at;
  }
  return segments;
}

bool IsSegment(std::string_view segment, std::string_view id) {
  return segment.size() >= 3 && segment.substr(0, 3) == id && (segment.size() == 3 || segment[3] == '|');
}

}  // namespace

THL7MessageErrorCodes THL7Control::HandleORMMessage(const THL7Message& Message, const std::string& MessageText,
                                                    TSessionInfo& Session, std::string& ErrorText) {
  if (!Session.HasRight(kHL7WriteRight)) return RefuseWithoutRight(Session, ErrorText);
  const std::string event = Message.GetTriggerEvent();
  if (event != "O01") return Fail(mecUnsupportedEventCode, "Unsupported trigger event: " + event + ".", ErrorText);
  THL7Segment* orc = Message.FindSegment("ORC");
  if (orc == nullptr) return Fail(mecRequiredFieldMissing, "Unable to find segment ORC.", ErrorText);
  TCommonHL7FieldElement* orderControl = orc->FindFieldElement(215);
  if (orderControl == nullptr || orderControl->GetRepetitionCount() == 0)
    return Fail(mecRequiredFieldMissing, "Unable to find field \"Order Control\".", ErrorText);

  // Every ORC/OBR group is an order of its own: the segments before the first group
  // (MSH, PID, PV1 ...) with the group's ORC, its OBR and what follows them.
  const std::vector<std::string_view> segments = Er7Segments(MessageText);
  std::vector<std::string_view> header;
  std::vector<std::vector<std::string_view>> groups;
  std::vector<std::string> refused;
  bool groupHasOBR = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    if (IsSegment(segment, "ORC")) {
      groups.emplace_back();
      groupHasOBR = false;
    } else if (IsSegment(segment, "OBR") && (groups.empty() || groupHasOBR)) {
      // An order's procedure comes with its own ORC: one without cannot be told apart.
      refused.push_back(Format("the OBR segment %d has no ORC segment of its own", static_cast<int>(i + 1)));
      continue;
    } else if (IsSegment(segment, "OBR")) {
      groupHasOBR = true;
    }
    (groups.empty() ? header : groups.back()).push_back(segment);
  }
  std::vector<TOrderGroup> orders;
  for (size_t g = 0; g < groups.size(); ++g) {
    std::string text;
    for (const auto* part : {&header, &groups[g]})
      for (std::string_view segment : *part) (text += segment) += '\r';
    TOrderGroup order;
    order.Message = std::make_unique<THL7Message>();
    THL7Reader reader;
    if (reader.ReadMessage(text, *order.Message) != hrsOK)
      throw EHL7Exception("Unable to read order group " + std::to_string(g + 1) + ": " + reader.StatusText);
    TCommonHL7FieldElement* control = order.Message->FindSegment("ORC")->FindFieldElement(215);
    if (control == nullptr || control->GetRepetitionCount() == 0) {
      refused.push_back(Format("the ORC segment of order group %d has no \"Order Control\"", static_cast<int>(g + 1)));
      continue;
    }
    order.OrderControl = UpperCase(control->GetEncodedText());
    orders.push_back(std::move(order));
  }
  // A message is taken whole or not at all: a sender that sends it again gets no
  // procedure twice.
  if (!refused.empty()) {
    std::string text = "Not taken: ";
    for (size_t i = 0; i < refused.size(); ++i) text += (i > 0 ? "; " : "") + refused[i];
    return Fail(mecRequiredFieldMissing, text + ". Nothing of the message was stored.", ErrorText);
  }
  return StoreWorklistInputData(orders, MessageText, Session, ErrorText);
}

THL7MessageErrorCodes THL7Control::StoreWorklistInputData(const std::vector<TOrderGroup>& Orders,
                                                          const std::string& MessageText, TSessionInfo& Session,
                                                          std::string& ErrorText) {
  TDBWriteSet set;
  std::string patientID;
  // The filler order number is this server's own, whatever the sender wrote, and one
  // for the whole message: the worklist broker tells the groups of one message by it.
  const std::string fillerNumber = CreatePatientID(NowLocal());
  for (size_t g = 0; g < Orders.size(); ++g) {
    const THL7Message& Message = *Orders[g].Message;
    if (g == 0 && !CheckRequiredItems(Message, {"PID"}, {{106, 108}}, ErrorText)) return mecRequiredFieldMissing;
    std::vector<std::string> values(3);
    MapHL7ToTags(Message, {tagPatientID, tagPatientName, tagPlacerOrderNumberImagingServiceRequest}, values);
    if (values[0].empty()) return Fail(mecApplicationInternalError, "No patient ID found.", ErrorText);
    patientID = values[0];

    TModalityWorklistBrokerDataset dataset;
    TDataElement* charset = OrderElement(dataset, tagSpecificCharacterSet);
    charset->Clear();
    charset->AddString("ISO_IR 192");
    HL7ToDICOMMapper().Map(Message, dataset, mtAdd);

    const TDateTime now = NowLocal();
    const TDateTime today = DateOf(now);
    const TDateTime timeOfDay = TimeOf(now);
    // The identifiers the sender left out are made here and marked as made: the
    // worklist broker takes a generated Requested Procedure ID for no procedure the
    // sender named, and keeps a changed procedure's own study and step IDs in place of
    // generated ones.
    std::vector<uint32_t> generated, generatedInStep;
    if (!OrderElementHasValue(dataset.FindElement(tagAccessionNumber))) {
      DefaultText(dataset, tagAccessionNumber, CreatePatientID(now));
      DefaultText(FirstOrderItem(dataset, tagIssuerOfAccessionNumberSequence), tagLocalNamespaceEntityID,
                  applicationName_);
      generated.push_back(tagAccessionNumber);
    }
    TDataElement* filler = OrderElement(dataset, tagFillerOrderNumberImagingServiceRequest);
    filler->Clear();
    filler->AddString(fillerNumber);
    generated.push_back(tagFillerOrderNumberImagingServiceRequest);
    DefaultDateTime(dataset, tagIssueDateOfImagingServiceRequest, today);
    DefaultDateTime(dataset, tagIssueTimeOfImagingServiceRequest, timeOfDay);
    for (const auto& [tag, value] : {std::pair<uint32_t, std::string>{tagRequestedProcedureID, CreatePatientID(now)},
                                     {tagStudyInstanceUID, CreateUID()}})
      if (!OrderElementHasValue(dataset.FindElement(tag))) {
        DefaultText(dataset, tag, value);
        generated.push_back(tag);
      }
    TDicomDataset& step = FirstOrderItem(dataset, tagScheduledProcedureStepSequence);
    if (!OrderElementHasValue(step.FindElement(tagScheduledProcedureStepID))) {
      DefaultText(step, tagScheduledProcedureStepID, CreatePatientID(now));
      generatedInStep.push_back(tagScheduledProcedureStepID);
    }
    DefaultDateTime(step, tagScheduledProcedureStepStartDate, today);
    DefaultDateTime(step, tagScheduledProcedureStepStartTime, timeOfDay);
    dataset.RemoveEmptyElements();
    MarkGeneratedAttributes(dataset, applicationName_, generated, generatedInStep);

    auto row = db_->CreateDataset("WORKLISTINPUTDATA");
    if (!row) throw EHL7Exception("The database has no table WORKLISTINPUTDATA.");
    row->FieldByName("CREATORID")->SetAsString(Session.UserID);
    row->FieldByName("DICOMHL7ID")->SetAsString(values[2]);
    row->FieldByName("DATATYPE")->SetAsString("dicom");
    row->FieldByName("MESSAGETYPE")->SetAsString(OrderMessageType(Orders[g].OrderControl));
    row->FieldByName("DCM100010")->SetAsString(values[1]);
    row->FieldByName("STATUS")->SetAsString("n");
    db_->MarkReceivedHere(*row);
    TMemoryStream out;
    dataset.SaveToStream(out, TExplicitVRLittleEndian, false);
    row->FieldByName("DICOMDATASET")
        ->SetAsString(std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize())));
    if (saveIncomingMessage_) row->FieldByName("HL7DATASET")->SetAsString(MessageText);
    set.Insert("WORKLISTINPUTDATA", std::move(row));
  }
  // The orders of one message are stored together or not at all.
  if (!db_->Write(set))
    return Fail(mecApplicationInternalError, "Unable to save the order of patient \"" + patientID + "\".", ErrorText);
  return mecMessageAccepted;
}

// --- reports --------------------------------------------------------------------------------

THL7MessageErrorCodes THL7Control::HandleORUMessage(const THL7Message& Message, TSessionInfo& Session,
                                                    std::string& ErrorText) {
  if (!Session.HasRight(kHL7WriteRight)) return RefuseWithoutRight(Session, ErrorText);
  const std::string event = Message.GetTriggerEvent();
  // Other result events carry no report this server keeps; AA would claim one was stored.
  if (event != "R01") {
    ErrorText = "Unable to process event " + event + ".";
    return mecUnsupportedEventCode;
  }
  bool found = false;
  for (int i = 0; i < Message.GetSegmentCount(); ++i) found = IsPDFObservation(Message.GetSegment(i)) || found;
  if (!found) return Fail(mecRequiredFieldMissing, "Unable to find PDF Data.", ErrorText);
  return StorePDFReport(Message, Session, ErrorText);
}

THL7MessageErrorCodes THL7Control::TakeStoredStudy(TDicomDataset& Report, std::string& ErrorText) {
  TDataElement* uid = Report.FindElement(tagStudyInstanceUID);
  const std::string studyUID = uid != nullptr && uid->GetCount() > 0 ? Trim(uid->GetAsString(0)) : std::string();
  if (studyUID.empty()) return mecMessageAccepted;  // the save refuses it
  const TArrayOfPatientID ids = GetPatientIDList(Report);
  // The stored patient the report's identifiers name. Objects often come without the
  // issuer the RIS writes: a Patient ID stored without issuer names that patient too.
  std::string named;
  db_->FindServerPatIDForPatientIDs(named, ids, true);
  if (named.empty()) {
    TArrayOfPatientID bare;
    for (const TDICOMPatID& id : ids)
      if (!id.IssuerOfPatientID.empty()) bare.push_back({id.PatientID, std::string()});
    db_->FindServerPatIDForPatientIDs(named, bare, true);
  }
  const TStoredStudy study = FindStoredStudy(*db_, studyUID, ids);
  // A new study: of the stored patient the report names, else of the one PID-3 makes.
  const std::string patientID = study.Found() ? study.serverPatID : named;
  if (patientID.empty()) return mecMessageAccepted;
  auto patientRow = db_->GetDatasetByID("Patients", patientID);
  auto studyRow = study.Found() ? db_->GetDatasetByID("Study", study.id) : nullptr;
  if (!patientRow || (study.Found() && !studyRow))
    return Fail(mecApplicationInternalError, "Unable to read study " + studyUID + " and its patient.", ErrorText);
  std::unique_ptr<TDicomDataset> patient = LoadDicomDatasetFromColumn(*patientRow, "dicomdataset");
  if (!patient) patient = DBSetToDicomSet(*patientRow, false, false);
  // A report whose identifiers are another stored patient's is that patient's, not the
  // study's: filed either way it would be under the wrong patient.
  if (!named.empty() && named != patientID)
    return Fail(mecDuplicateKeyIdentifier,
                "Study " + studyUID + " belongs to patient " + PatientText(*patient) + ", the report names patient " +
                    PatientText(Report) + ". Nothing was stored.",
                ErrorText);
  // Otherwise the report is one more object of the patient (and of the study): it carries
  // the patient (and the study) as the stored objects do.
  static const TRISPatientDefDataset patientDefinition;
  for (int i = 0; i < patientDefinition.GetCount(); ++i) {
    const uint32_t tag = patientDefinition.GetElement(i)->Header.Tag;
    if (tag != tagSpecificCharacterSet) TakeStoredValue(Report, *patient, tag);
  }
  if (!studyRow) return mecMessageAccepted;
  std::unique_ptr<TDicomDataset> stored = DBSetToDicomSet(*studyRow, false, false);
  for (uint32_t tag : kStoredStudyTags) TakeStoredValue(Report, *stored, tag);
  return mecMessageAccepted;
}

bool THL7Control::ReplacesStoredReport(TDicomDataset& Report, const std::string& SOPInstanceUID) {
  auto rows = db_->SelectDatasetsReadOnly(
      "select se.dcm20000d, i.dcm20000e, i.dcm080016 from DICOMINSTAN i join DICOMSERIES se on "
      "se.dcm20000e = i.dcm20000e where i.dcm080018 = :sop",
      {SOPInstanceUID}, 100);
  if (!rows || rows->Count() == 0) return false;
  TDataElement* study = Report.FindElement(tagStudyInstanceUID);
  const std::string studyUID = study != nullptr && study->GetCount() > 0 ? Trim(study->GetAsString(0)) : std::string();
  for (size_t i = 0; i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    if (row.GetItem(0).GetAsString() != studyUID || row.GetItem(2).GetAsString() != kEncapsulatedPDFClassUID)
      continue;
    TDataElement* series = OrderElement(Report, tagSeriesInstanceUID);
    series->Clear();
    series->AddString(row.GetItem(1).GetAsString());
    ServerLog().InfoFmt("[HL7Control] The report replaces the stored report %s of study %s.", SOPInstanceUID.c_str(),
                        studyUID.c_str());
    return true;
  }
  ServerLog().InfoFmt("[HL7Control] The report names instance %s, which is no report of study %s: it is stored "
                      "under a UID of its own.",
                      SOPInstanceUID.c_str(), studyUID.c_str());
  return false;
}

THL7MessageErrorCodes THL7Control::StorePDFReport(const THL7Message& Message, TSessionInfo& Session,
                                                  std::string& ErrorText) {
  if (!CheckRequiredItems(Message, {"PID"}, {{106, 108}}, ErrorText)) return mecRequiredFieldMissing;
  if (storageControler_ == nullptr) throw EHL7Exception("No storage to keep the report in.");
  TEncapsulatedPDFDataset dataset;
  {
    THL7ToDICOMPDFReportMapper mapper;
    mapper.Map(Message, dataset, mtAdd);
  }
  // The message's text was read into UTF-8.
  TDataElement* charset = OrderElement(dataset, tagSpecificCharacterSet);
  charset->Clear();
  charset->AddString("ISO_IR 192");
  if (const THL7MessageErrorCodes code = TakeStoredStudy(dataset, ErrorText); code != mecMessageAccepted) return code;
  // A report naming a stored report of its study is a corrected (or final) result of it.
  TDataElement* namedUID = dataset.FindElement(tagSOPInstanceUID);
  const bool replace = namedUID != nullptr && namedUID->GetCount() > 0 &&
                       ReplacesStoredReport(dataset, Trim(namedUID->GetAsString(0)));
  const TDateTime now = NowLocal();
  // The study's date and time are what the message or the stored study give, none
  // otherwise: a study the report makes takes those of its images when they come (the
  // report's arrival is not when the study was made). The series is the report's.
  TDataElement* studyDate = dataset.FindElement(tagStudyDate);
  TDataElement* studyTime = dataset.FindElement(tagStudyTime);
  DefaultDateTime(dataset, tagSeriesDate,
                  OrderElementHasValue(studyDate) ? studyDate->GetAsDateTime(0) : DateOf(now));
  DefaultDateTime(dataset, tagSeriesTime,
                  OrderElementHasValue(studyTime) ? studyTime->GetAsDateTime(0) : TimeOf(now));
  DefaultText(dataset, tagSOPClassUID, kEncapsulatedPDFClassUID);
  DefaultText(dataset, tagSeriesInstanceUID, CreateUID());
  DefaultText(dataset, tagSOPInstanceUID, CreateUID());
  DefaultDateTime(dataset, tagInstanceCreationDate, DateOf(now));
  DefaultDateTime(dataset, tagInstanceCreationTime, TimeOf(now));
  DefaultText(dataset, tagModality, "DOC");
  DefaultText(dataset, tagSeriesDescription, Translator().FindLanguage(Session.Language) != nullptr
                                                 ? TranslateText("Report", Session.Language)
                                                 : std::string("Report"));
  // The other mandatory attributes of the object, where the report gives none: a
  // stored object must be a valid one.
  DefaultInteger(dataset, tagSeriesNumber, 1);
  DefaultInteger(dataset, tagInstanceNumber, 1);
  DefaultText(dataset, tagConversionType, "WSD");
  DefaultText(dataset, tagBurnedInAnnotation, "YES");
  DefaultText(dataset, tagMIMETypeOfEncapsulatedDocument, "application/pdf");
  const std::string sopInstanceUID = Trim(dataset.FindElement(tagSOPInstanceUID)->GetAsString(0));
  // Empty optional attributes and items go; the Type 2 ones come back empty.
  dataset.RemoveEmptyElements();
  for (uint32_t tag : kEncapsulatedPDFType2Tags)
    if (dataset.FindElement(tag) == nullptr) dataset.AddNewElement(tag);

  TMemoryStream stream;
  dataset.SaveToStream(stream, TExplicitVRLittleEndian, false);
  stream.SetPosition(0);
  TSaveDicomData saver(*db_, *storageControler_);
  saver.SetCompress(false);
  // Dates are set above: the saver would give a new study the report's arrival as its date.
  saver.SetInsertDates(false);
  // A report under a UID stored otherwise gets a UID of its own.
  saver.SetAcceptDuplicatedInstances(true);
  saver.SetReplaceStoredInstance(replace);
  saver.SetPacsStoreOverride(false);
  const TDimseStatus status =
      saver.SaveDicomData(stream, TExplicitVRLittleEndian, kEncapsulatedPDFClassUID, sopInstanceUID, "");
  if (status != DSSuccess) {
    ErrorText = "Failed to store DICOM data.";
    ServerLog().WarningFmt(
        "[HL7Control] No success while storing data. Status message: %s. Transfer syntax: %s, SOP class UID: %s, "
        "SOP instance UID %s.",
        DimseStatusText[status], TransferSyntaxList().GetUID(TExplicitVRLittleEndian).c_str(),
        kEncapsulatedPDFClassUID, sopInstanceUID.c_str());
    return mecApplicationInternalError;
  }
  AccessLog().Log(Session.UserID, Session.IPAddress, saver.ServerPatID(), saver.SeriesInstanceUID(), "hl7", "store",
                  atCreate);
  return mecMessageAccepted;
}

}  // namespace vexo
