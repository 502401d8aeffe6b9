#pragma once
// THL7Control is the server's HL7 v2 receiver. It owns the MLLP listener, binds
// it to the database facade, the storage controller and the session cache, and
// answers every received message with an acknowledgement.
//
// Every message is authenticated on its own: the association event identifies
// the sender by its address and MSH-3/MSH-4 among the active accounts (status 1)
// and holds the account's session until the release event of the same message.
// A sender without an account is answered 204 and, with AutoAddUsers, entered
// once as a pending account (status 2) that an administrator must activate.
//
// The handlers (patient administration, orders, reports) read every identifying
// value through the process-wide HL7-to-DICOM mapper, so a mapping rule decides
// which HL7 field a patient ID comes from. A handler answers AA only when what
// the message asked for was written: a sender without the right "hl7_writeto"
// and every failed insert, update or delete get AE (207). The rows of one patient
// message (an admission's patient, identifier map and visit; an update's patient,
// new identifiers and visit; a cancel's visit, patient and identifiers; a merge's
// moved rows, survivor, identifiers and prior patient) are written in one
// transaction: an AE leaves none of them, an AA all. An update that would give the
// patient an identifier the map gives to another patient is refused (AE, 205, naming
// the identifier) and writes nothing: only a merge (A40) joins two patients.
//
// A message that arrives again from the same account with the same bytes (so the
// same MSH-3, MSH-4 and control ID MSH-10) after it was answered AA, the sender's
// retry after an acknowledgement it did not get, is answered with that very
// acknowledgement and processed no second time; one that arrives while the first is
// still processed waits for the first's answer. The memory holds the newest accepted
// messages of this process (THL7AnswerMemory). A message answered AE is processed
// again: its sender may have mended the cause. A message without control ID is
// always processed.
//
// Threads: the setters run before Start; afterwards the control's fields are only
// read, by the listener's workers, several connections at once (the answer memory
// locks itself).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hl7/HL7AnswerMemory.h"
#include "hl7/HL7DataDic.h"
#include "hl7/HL7DataTypes.h"
#include "hl7/MLLPServer.h"

namespace vexo {

class TDBInterface;
class TDicomDataset;
class TRepDataset;
class TSessionInfo;
class TStorageControler;

// The USERDATA row of the worklist mapping rule: module "worklist", name
// "mappingrule" and no user id (the unique key lets such rows repeat, so the one
// with the lowest id is taken by every reader); nullptr when there is none.
std::unique_ptr<TRepDataset> FindWorklistMappingRuleRow(TDBInterface& DB);
// The stored HL7-to-DICOM mapping rule (JSON): the DATA of that row; empty when
// there is none.
std::string LoadWorklistMappingRule(TDBInterface& DB);

// The right an account needs to have its messages stored.
inline constexpr const char* kHL7WriteRight = "hl7_writeto";

class THL7Control {
 public:
  THL7Control();
  // Stops the listener when it still runs.
  ~THL7Control();
  THL7Control(const THL7Control&) = delete;
  THL7Control& operator=(const THL7Control&) = delete;

  // Refused while the listener runs (EServerException).
  void SetBind(const std::string& Value);
  void SetPort(const std::string& Value);
  std::string GetBind() const { return server_->Bind(); }
  std::string GetPort() const { return server_->Port(); }
  void SetApplicationName(const std::string& Value) { applicationName_ = Value; }
  void SetFacilityName(const std::string& Value) { facilityName_ = Value; }
  void SetAutoAddUsers(bool Value) { autoAddUsers_ = Value; }
  void SetSaveIncomingMessage(bool Value) { saveIncomingMessage_ = Value; }
  void SetDBInterface(TDBInterface* Value) { db_ = Value; }
  void SetStorageControler(TStorageControler* Value) { storageControler_ = Value; }
  // Loads a changed rule into the process-wide HL7-to-DICOM mapper; an empty rule
  // clears it, so that the mapper's default set applies again.
  void SetMappingRule(const std::string& Value);
  const std::string& GetMappingRule() const { return mappingRule_; }
  const std::string& GetApplicationName() const { return applicationName_; }

  // The listener (for the server core's limits and for tests).
  TMLLPServer& Server() { return *server_; }

  // False without an active database; otherwise wires the events and starts listening.
  bool Start();
  // Stops the listener when it runs; true.
  bool Stop();

  // ---- the listener's events ----
  TMLLPConnectionStatus HandleAssociationRequest(TMLLPThrd& Thrd, const std::string& AData);
  bool HandleReleaseRequest(TMLLPThrd& Thrd);
  bool HandleMessage(TMLLPThrd& Thrd, const std::string& AData);

  // The received bytes as UTF-8 text. Bytes valid in the account's character set
  // (its forced set, a DICOM term or iconv name; UTF-8 when none) are read in it.
  // Bytes that are not are read in the set MSH-18 declares, when the MSH-18 table
  // has it. False, with ErrorText, when neither reads them.
  static bool DecodeHL7Text(const std::string& Bytes, const std::string& AccountCharset, std::string& Text,
                            std::string& ErrorText);

  // ---- acknowledgements ----
  std::unique_ptr<THL7Message> BuildAcknowledgement(const THL7Message& Received, THL7MessageErrorCodes Code,
                                                    const std::string& ErrorText, const std::string& MessageType);
  // As ER7 text, UTF-8, without MSH-18.
  std::string EncodeAcknowledgement(const THL7Message& Received, THL7MessageErrorCodes Code,
                                    const std::string& ErrorText);
  // Message type "ORR"; on success the two segments follow MSA.
  std::string EncodeOrderResponse(const THL7Message& Received, THL7MessageErrorCodes Code,
                                  const std::string& ErrorText, std::unique_ptr<THL7Segment> Segment1,
                                  std::unique_ptr<THL7Segment> Segment2);

  // ---- helpers of the handlers ----
  // The first segment of each ID must exist and hold each of its item numbers with
  // at least one repetition; the missing ones are described in ErrorText.
  static bool CheckRequiredItems(const THL7Message& Message, const std::vector<std::string>& SegmentIDs,
                                 const std::vector<std::vector<int32_t>>& Items, std::string& ErrorText);
  // The first value the mapping rule maps into each tag (empty when none).
  // EHL7Exception "Length of array differ." when the arrays differ in length.
  static void MapHL7ToTags(const THL7Message& Message, const std::vector<uint32_t>& Tags,
                           std::vector<std::string>& Values);
  static void GetPatientIDAndIssuer(const THL7Message& Message, std::string& PatientID, std::string& Issuer);

  // ---- handlers: the code of the acknowledgement, ErrorText its text ----
  THL7MessageErrorCodes HandleADTMessage(const THL7Message& Message, TSessionInfo& Session, std::string& ErrorText);
  THL7MessageErrorCodes AdmitPatient(const THL7Message& Message, TSessionInfo& Session, std::string& ErrorText);
  THL7MessageErrorCodes CancelAdmission(const THL7Message& Message, TSessionInfo& Session, std::string& ErrorText);
  THL7MessageErrorCodes UpdatePatient(const THL7Message& Message, TSessionInfo& Session, std::string& ErrorText);
  THL7MessageErrorCodes MergePatient(const THL7Message& Message, TSessionInfo& Session, std::string& ErrorText);
  THL7MessageErrorCodes ChangePatientIdentifierList(const THL7Message& Message, TSessionInfo& Session,
                                                    std::string& ErrorText);
  THL7MessageErrorCodes HandleORMMessage(const THL7Message& Message, const std::string& MessageText,
                                         TSessionInfo& Session, std::string& ErrorText);
  // One ORC/OBR group of an order message as a message of its own (the segments
  // before the first group, then the group's), with its order control code.
  struct TOrderGroup {
    std::unique_ptr<THL7Message> Message;
    std::string OrderControl;  // upper-cased ORC-1
  };
  // One WORKLISTINPUTDATA row per group, all written in one write or none.
  THL7MessageErrorCodes StoreWorklistInputData(const std::vector<TOrderGroup>& Orders, const std::string& MessageText,
                                               TSessionInfo& Session, std::string& ErrorText);
  THL7MessageErrorCodes HandleORUMessage(const THL7Message& Message, TSessionInfo& Session, std::string& ErrorText);
  THL7MessageErrorCodes StorePDFReport(const THL7Message& Message, TSessionInfo& Session, std::string& ErrorText);
  // A report of a stored study is filed where the study's objects are: it takes the
  // study's patient and study attributes. One whose identifiers another stored patient
  // holds is refused (AE naming both patients). A report of a study not stored whose
  // identifiers name a stored patient takes that patient's attributes, so that it is filed
  // under that patient as the study's images will be.
  THL7MessageErrorCodes TakeStoredStudy(TDicomDataset& Report, std::string& ErrorText);
  // Where a report naming a stored instance's SOP Instance UID goes: a report of the
  // same study (an Encapsulated PDF) takes its series, to replace it (true); another
  // instance under the UID keeps it, and the report is stored under a UID of its own.
  bool ReplacesStoredReport(TDicomDataset& Report, const std::string& SOPInstanceUID);

 private:
  void AddPendingUser(const std::string& SendingApplication, const std::string& SendingFacility,
                      const std::string& RemoteIP);
  // The answer of a handler called by a sender without the write right.
  static THL7MessageErrorCodes RefuseWithoutRight(TSessionInfo& Session, std::string& ErrorText);
  // True, with the acknowledgement it got, when the message was accepted before (see
  // above). False when it is to be processed; Key is then set when the message was
  // taken into the answer memory, and HandleMessage finishes it there.
  bool RememberedAnswer(TMLLPThrd& Thrd, const TSessionInfo& Session, const THL7Message& Message,
                        const std::string& Bytes, std::string& Key, std::string& Answer);
  // Sets the text, logs it as a warning and returns the code.
  static THL7MessageErrorCodes Fail(THL7MessageErrorCodes Code, const std::string& Text, std::string& ErrorText);

  std::unique_ptr<TMLLPServer> server_;
  bool autoAddUsers_ = false;
  std::string applicationName_;
  std::string facilityName_;
  bool saveIncomingMessage_ = false;
  TDBInterface* db_ = nullptr;
  TStorageControler* storageControler_ = nullptr;
  std::string mappingRule_;
  THL7AnswerMemory answers_;
};

}  // namespace vexo
