/*
 * Receives HL7 messages over MLLP, checks who sends them, stores their content through the
 * handlers and answers each with an acknowledgement. Start hooks this object's methods to the
 * server, so the database must be set and open before it, and bind address and port are fixed
 * while the server runs. A connection first passes HandleAssociationRequest, which ties it to a
 * user account and a session. HandleMessage then decodes the bytes to UTF-8, parses them, asks the
 * answer memory whether the message is a repeat, and dispatches by message code. Failures travel
 * as an error code with a text, which BuildAcknowledgement turns into MSA and ERR.
 */
#include "hl7/HL7Control.h"

#include <cctype>
#include <exception>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "db/Schema.h"
#include "dicom/Charset.h"
#include "dicom/DicomDataset.h"
#include "hl7/HL7DateTime.h"
#include "hl7/HL7Exception.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7ToDICOMMapper.h"
#include "hl7/HL7Writer.h"
#include "base/Crypto.h"
#include "base/DateTime.h"
#include "base/IDGenerator.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"

namespace vexo {

namespace {

constexpr const char* kHL7ControlPrefix = "[HL7Control] ";
constexpr int kPendingHL7UserLookupCap = 10000;

// The value of the first component of the first repetition of the message's
// first field element with the item number; empty when there is none.
std::string FirstComponentValue(const THL7Message& Message, int32_t Item) {
  // Item numbers are those of the segment dictionary, not positions. In MSH the two mostly agree,
  // as with 3, 4, 10, 11 and 12, but MSA-1 is item 18. A missing element, repetition or component
  // gives an empty text, so callers treat an absent field and an empty one alike.
  TCommonHL7FieldElement* element = Message.FindFieldElement(Item, false);
  THL7Field* repetition = element != nullptr ? element->GetRepetition(0) : nullptr;
  THL7Component* component = repetition != nullptr ? repetition->GetComponent(0) : nullptr;
  return component != nullptr ? component->GetValue() : std::string();
}

// Versions 2.3 and later of HL7 v2: "2.3", "2.3.1", "2.4", "2.5", ...
bool IsSupportedHL7Version(const std::string& Version) {
  // The length is tested first so that the third character exists. That character decides: "2.2"
  // is refused, while "2.3" and "2.3.1" pass on the same 3.
  return Version.size() >= 3 && Version[0] == '2' && std::isdigit(static_cast<unsigned char>(Version[2])) &&
         Version[2] >= '3';
}

// Throws instead of returning null, so the callers below can use the result at once. An item asked
// of the wrong segment thus shows up as an exception naming both.
TCommonHL7FieldElement* AckField(THL7Segment& Segment, int32_t Item) {
  TCommonHL7FieldElement* element = Segment.FindFieldElement(Item);
  if (element == nullptr) throw EHL7Exception(Format("Item %d missing in segment %s.", Item, Segment.GetSegmentID().c_str()));
  return element;
}

// One repetition whose components are the values.
void SetAckComponents(THL7Segment& Segment, int32_t Item, const std::vector<std::string>& Values) {
  // AddValue creates the repetition with its first component, and the others are appended to it.
  // Empty strings count as components and keep later values in place, which the ERR segment relies
  // on to put its text ninth.
  TCommonHL7FieldElement* element = AckField(Segment, Item);
  element->Clear();
  if (Values.empty()) return;
  element->AddValue(Values[0]);
  THL7Field* repetition = element->GetRepetition(0);
  for (size_t i = 1; i < Values.size(); ++i) repetition->AddComponentValue(Values[i]);
}

// The received message's field, with its components and repetitions.
void CopyAckField(THL7Segment& Segment, int32_t Item, const THL7Message& Received, int32_t FromItem) {
  // When the received message lacks the field, the answer's field stays empty and no error is
  // raised; an unreadable message can therefore still be answered. Encoding and parsing again with
  // the default separators carries the components and repetitions over as structure.
  TCommonHL7FieldElement* source = Received.FindFieldElement(FromItem, false);
  if (source == nullptr) return;
  AckField(Segment, Item)->ParseText(source->GetEncodedText(), THL7Separators{});
}

std::unique_ptr<THL7Segment> NewAckSegment(const char* ID) {
  auto segment = std::make_unique<THL7Segment>();
  // Without its definition a segment would have no field elements for AckField to find.
  if (!segment->LoadDefinition(ID)) throw EHL7Exception(std::string("Unknown segment ") + ID + ".");
  return segment;
}

}  // namespace

std::unique_ptr<TRepDataset> FindWorklistMappingRuleRow(TDBInterface& DB) {
  // An empty value matches NULL: rows of users are never the rule.
  return DB.GetDatasetByFields("USERDATA", {"MODULE", "NAME", "USERID"}, {"worklist", "mappingrule", ""}, "ID");
}

std::string LoadWorklistMappingRule(TDBInterface& DB) {
  // A missing row and a row without DATA both give an empty text, which SetMappingRule takes as
  // having no custom rule.
  auto row = FindWorklistMappingRuleRow(DB);
  TRepDataItem* data = row ? row->FieldByName("DATA") : nullptr;
  return data != nullptr && data->HasValue ? data->GetAsString() : std::string();
}

THL7Control::THL7Control() : server_(std::make_unique<TMLLPServer>()) {}

// The server's callbacks hold a pointer to this object, so the server is stopped before any member
// is destroyed.
THL7Control::~THL7Control() { Stop(); }

void THL7Control::SetBind(const std::string& Value) {
  if (server_->Active()) throw EServerException("Unable to bind to interface. Server is running!");
  server_->SetBind(Value);
}

void THL7Control::SetPort(const std::string& Value) {
  if (server_->Active()) throw EServerException("Unable to set port. Server is running!");
  server_->SetPort(Value);
}

void THL7Control::SetMappingRule(const std::string& Value) {
  // An unchanged rule returns early and leaves the loaded mapper alone. Otherwise the mapper is
  // cleared first, so no entry of the former rule survives, and an empty value leaves it cleared.
  // The mapper is shared, and MapHL7ToTags reads patient identifiers through it, so a new rule
  // affects those as well.
  if (Value == mappingRule_) return;
  mappingRule_ = Value;
  HL7ToDICOMMapper().Clear();
  if (!Value.empty()) HL7ToDICOMMapper().LoadFromJSON(Value);
}

bool THL7Control::Start() {
  if (db_ == nullptr || !db_->Active()) return false;
  // The callbacks are set before StartServer, so the first connection already finds them.
  server_->SetOnAssociationRequest(
      [this](TMLLPThrd& Thrd, const std::string& AData) { return HandleAssociationRequest(Thrd, AData); });
  server_->SetOnReleaseRequest([this](TMLLPThrd& Thrd) { return HandleReleaseRequest(Thrd); });
  server_->SetOnData([this](TMLLPThrd& Thrd, const std::string& AData) { return HandleMessage(Thrd, AData); });
  server_->SetOnOversizedMessage([this](TMLLPThrd& Thrd, const std::string& Header, size_t MaxSize) {
    // The sender learns why its message was dropped; the header still names it.
    THL7Message header;
    THL7Reader reader;
    // The status is ignored because just the fields for the answer are wanted. Whatever could be
    // read is copied, above all the control ID, and what is missing stays empty.
    reader.ReadMessage(Header, header);
    const std::string text = Format("The message is larger than %zu bytes.", MaxSize);
    ServerLog().Warning(kHL7ControlPrefix + text);
    Thrd.SetResponse(EncodeAcknowledgement(header, mecApplicationInternalError, text));
  });
  return server_->StartServer();
}

// Stopping a server that is not running also counts as success, so the destructor can call this
// after an explicit Stop.
bool THL7Control::Stop() {
  if (server_->Active()) server_->StopServer();
  return true;
}

// --- sender identification ------------------------------------------------------------------

TMLLPConnectionStatus THL7Control::HandleAssociationRequest(TMLLPThrd& Thrd, const std::string& AData) {
  // A session left from an earlier request on this connection is given back first. Otherwise
  // SetSession below would overwrite the pointer and the old session would never be released.
  HandleReleaseRequest(Thrd);
  THL7Message message;
  // This is the code of the branches that set none of their own: a message that cannot be parsed
  // and a session that cannot be opened.
  THL7MessageErrorCodes code = mecApplicationInternalError;
  std::string errorText;
  try {
    THL7Reader reader;
    if (reader.ReadMessage(AData, message) != hrsOK) {
      errorText = reader.StatusText;
      ServerLog().Warning(kHL7ControlPrefix + errorText);
    } else {
      // The processing ID is compared in upper case, so "p" is accepted like "P". It is checked
      // before the version, and both before the account lookup, so a message with an unsupported
      // header causes no database access.
      const std::string processingID = UpperCase(FirstComponentValue(message, 11));
      const std::string versionID = FirstComponentValue(message, 12);
      if (processingID != "P" && processingID != "T") {
        code = mecUnsupportedProcessingId;
        errorText = "The processing id \"" + processingID + "\" is not supported.";
        ServerLog().Warning(kHL7ControlPrefix + errorText);
      } else if (!IsSupportedHL7Version(versionID)) {
        code = mecUnsupportedVersionId;
        errorText = "The verision id \"" + versionID + "\" is not supported.";
        ServerLog().Warning(kHL7ControlPrefix + errorText);
      } else {
        const std::string application = FirstComponentValue(message, 3);
        const std::string facility = FirstComponentValue(message, 4);
        const std::string remoteIP = Thrd.GetRemoteIP();
        std::string userID;
        // A sender without an application name is not looked up and ends as unknown. The lookup
        // needs application, facility and remote address, and fills userID for the session. On
        // success no response is set here; the acknowledgement comes from HandleMessage.
        if (!application.empty() && db_->CheckHL7Sender(application, facility, remoteIP, userID)) {
          if (TSessionInfo* session = SessionCache().GetUserSession(userID, remoteIP, *db_)) {
            Thrd.SetSession(session);
            return mcsConnected;
          }
          errorText = "Unable to open a session for the sender.";
          ServerLog().Warning(kHL7ControlPrefix + errorText);
        } else {
          // An unknown sender is refused in either case. With autoAddUsers_ it is also stored as a
          // pending account, and the answer then carries the code's standard text without a
          // further explanation.
          code = mecUnknownKeyIdentifier;
          if (autoAddUsers_) {
            AddPendingUser(application, facility, remoteIP);
          } else {
            errorText = "Unable to find user account with sending application \"" + application +
                        "\" and sending facility \"" + facility + "\".";
            ServerLog().Info(kHL7ControlPrefix + errorText);
          }
        }
      }
    }
  } catch (const std::exception& e) {
    // A failed database read never lets a sender in.
    code = mecApplicationInternalError;
    errorText = std::string("Unable to check the sender. Message: ") + e.what();
    ServerLog().Warning(kHL7ControlPrefix + errorText);
  }
  // Every path that did not connect arrives here with a code and perhaps a text. The message may
  // be empty if parsing failed, and the answer then has no receiver and no control ID.
  Thrd.SetResponse(EncodeAcknowledgement(message, code, errorText));
  return mcsNotConnected;
}

void THL7Control::AddPendingUser(const std::string& SendingApplication, const std::string& SendingFacility,
                                 const std::string& RemoteIP) {
  // Application and address decide, so repeated attempts from one sender do not add a row each
  // time. The facility is not part of the search, and an account of any status counts as existing.
  auto rows = db_->GetDatasetsByFields("users", {"HL7SENDAPPLICATION", "ipaddress"}, {SendingApplication, RemoteIP},
                                       kPendingHL7UserLookupCap);
  if (rows->Count() > 0) {
    ServerLog().Debug(std::string(kHL7ControlPrefix) + "Pending user already exists!");
    return;
  }
  // The account takes the sender's names and address as received, together with the role for
  // pending HL7 senders. Adding it opens no session, and the connection that caused it is still
  // refused.
  TUserAccount pending;
  pending.IPAddress = RemoteIP;
  pending.UseTLS = false;
  pending.UseInRIS = false;
  pending.RoleID = kPendingHL7RoleID;
  pending.UserType = "HL7Application";
  pending.HL7SendApplication = SendingApplication;
  pending.HL7SendFacility = SendingFacility;
  pending.DicomAuthType = datNone;
  pending.Status = 2;
  pending.MWLAddStudyUID = true;
  if (db_->AddUser(pending))
    ServerLog().InfoFmt("[HL7Control] Added %s, %s as pending user", SendingApplication.c_str(), RemoteIP.c_str());
}

bool THL7Control::HandleReleaseRequest(TMLLPThrd& Thrd) {
  // The thread lets go of the session before the cache gets it back, so it never points to a
  // released one. Without a session nothing happens, which lets HandleAssociationRequest call this
  // on a fresh connection.
  TSessionInfo* session = Thrd.Session();
  Thrd.SetSession(nullptr);
  if (session != nullptr) SessionCache().ReleaseSession(session, *db_);
  return true;
}

// --- messages -------------------------------------------------------------------------------

bool THL7Control::HandleMessage(TMLLPThrd& Thrd, const std::string& AData) {
  // The return value tells whether handling ended without an exception, not whether the message
  // was accepted. A message refused with an error code still returns true, and its answer says AE.
  bool result = false;
  THL7MessageErrorCodes code = mecMessageAccepted;
  std::string errorText;
  THL7Message message;
  // The message's place in the answer memory while this call processes it: whatever
  // happens, it ends with the accepted answer or none.
  struct TFinishAnswer {
    THL7AnswerMemory& Memory;
    std::string Key, Answer;
    // Runs on every way out, exceptions included. If a claimed key were not finished, another
    // thread waiting in Begin for the same message would wait without end. The key is empty when
    // nothing was claimed: for a message without a control ID, a repeated one, or one that could
    // not be read.
    ~TFinishAnswer() {
      if (!Key.empty()) Memory.Finish(Key, Answer);
    }
  } remembered{answers_, {}, {}};
  try {
    TSessionInfo* session = Thrd.Session();
    if (session == nullptr) throw EHL7Exception("The sender has no session.");
    std::string text;
    THL7Reader reader;
    if (!DecodeHL7Text(AData, session->Settings.GetValue("extuser.forcecharacterset"), text, errorText)) {
      // Nothing is stored; the answer still names the message it refuses.
      code = mecDataTypeError;
      ServerLog().Warning(kHL7ControlPrefix + errorText);
      reader.ReadMessage(AData, message);
    } else if (reader.ReadMessage(text, message) != hrsOK) {
      code = mecApplicationInternalError;
      errorText = reader.StatusText;
    } else if (std::string answer; RememberedAnswer(Thrd, *session, message, AData, remembered.Key, answer)) {
      // The stored answer goes out unchanged, with the message ID and time stamp of the first one.
      // No handler runs, and since the key was not claimed, the memory is not touched on return.
      Thrd.SetResponse(std::move(answer));
      return true;
    } else {
      // Each handler returns the code for the answer and puts its explanation in errorText. A
      // message code without a handler is refused, so the sender does not take it for stored.
      const std::string messageCode = message.GetMessageCode();
      if (messageCode == "ADT")
        code = HandleADTMessage(message, *session, errorText);
      else if (messageCode == "ORM")
        code = HandleORMMessage(message, text, *session, errorText);
      else if (messageCode == "ORU")
        code = HandleORUMessage(message, *session, errorText);
      else {
        code = mecUnsupportedMessageType;
        errorText = "Message code " + messageCode + " is not supperted.";
      }
    }
    result = true;
  } catch (const std::exception& e) {
    code = mecApplicationInternalError;
    errorText = std::string("Exception while handle HL7 data. Message: ") + e.what();
    ServerLog().Warning(kHL7ControlPrefix + errorText);
    result = false;
  }
  // A response that is already set is kept; otherwise the code and text collected above are turned
  // into one.
  if (Thrd.Response().empty()) Thrd.SetResponse(EncodeAcknowledgement(message, code, errorText));
  // Just an accepted message leaves an answer to remember. After a refusal or an exception the
  // answer stays empty and Finish forgets the key, so the same bytes sent again are processed
  // anew, for example once a missing right has been granted.
  if (result && code == mecMessageAccepted) remembered.Answer = Thrd.Response();
  return result;
}

bool THL7Control::RememberedAnswer(TMLLPThrd& Thrd, const TSessionInfo& Session, const THL7Message& Message,
                                   const std::string& Bytes, std::string& Key, std::string& Answer) {
  // A message without a control ID is not named by its sender: nothing to know it by.
  const std::string controlID = FirstComponentValue(Message, 10);
  if (controlID.empty()) return false;
  // The bytes hold the sender's MSH-3, MSH-4 and MSH-10; the account adds its address.
  const std::string key = Session.UserID + '\n' + SHA256(Bytes);
  // This call may block while another thread processes the same message. Key is handed out just
  // when the message was claimed, and that is what makes HandleMessage finish it later.
  if (!answers_.Begin(key, Answer)) {
    Key = key;
    return false;
  }
  ServerLog().InfoFmt("[HL7Control] Message \"%s\" of \"%s\" (%s) was received again; answered as the first time.",
                      controlID.c_str(), FirstComponentValue(Message, 3).c_str(), Thrd.GetRemoteIP().c_str());
  return true;
}

bool THL7Control::DecodeHL7Text(const std::string& Bytes, const std::string& AccountCharset, std::string& Text,
                                std::string& ErrorText) {
  // The account's character set is tried first, and UTF-8 when it names none. The conversion
  // doubles as a check: a Latin-1 text with the byte E9 before a plain letter is not valid UTF-8,
  // so it fails here and the set declared in MSH-18 gets its turn. An account set in which every
  // byte is valid, such as ISO 8859-1, always succeeds, and MSH-18 is then not consulted.
  std::string accountSet = AccountCharset.empty() ? "UTF-8" : DicomTermToIconvName(AccountCharset);
  // A set iconv does not know leaves the bytes as they are, as UTF-8.
  if (!IsKnownCharset(accountSet)) accountSet = "UTF-8";
  if (TryConvertStringCharset(Bytes, accountSet, "UTF-8", Text)) return true;
  THL7Message raw;
  THL7Reader reader;
  // The undecoded bytes are parsed just to learn the declared set.
  reader.ReadMessage(Bytes, raw);
  const std::string declared = raw.GetCharacterSet();
  const std::string declaredSet = HL7TableCharset(declared);
  // A declared set equal to the account's is skipped, since that conversion has just failed.
  if (!declaredSet.empty() && declaredSet != accountSet && TryConvertStringCharset(Bytes, declaredSet, "UTF-8", Text))
    return true;
  // Nothing of a failed conversion may be left for the caller to use as text.
  Text.clear();
  ErrorText = "The message is not valid in the character set " + accountSet +
              (declared.empty() ? std::string() : " nor in the character set \"" + declared + "\" of MSH-18") + ".";
  return false;
}

// --- acknowledgements -----------------------------------------------------------------------

std::unique_ptr<THL7Message> THL7Control::BuildAcknowledgement(const THL7Message& Received,
                                                               THL7MessageErrorCodes Code,
                                                               const std::string& ErrorText,
                                                               const std::string& MessageType) {
  auto answer = std::make_unique<THL7Message>();
  const std::string number = std::to_string(HL7MessageErrorCodeValues[Code]);
  const std::string codeText(HL7MessageErrorTexts[Code]);
  const std::string trigger = Received.GetTriggerEvent();

  THL7Segment& msh = *answer->AddSegment(NewAckSegment("MSH"));
  SetAckComponents(msh, 3, {applicationName_});
  SetAckComponents(msh, 4, {facilityName_});
  // The answer goes back the way the message came: the received MSH-3 and MSH-4 become the
  // receiver in MSH-5 and MSH-6, and this system's names take their place as sender.
  CopyAckField(msh, 5, Received, 3);
  CopyAckField(msh, 6, Received, 4);
  SetAckComponents(msh, 7, {DateTimeToHL7TS(NowLocal())});
  // The received trigger event is repeated: an ADT with trigger A08 is acknowledged with
  // ACK^A08^ACK.
  SetAckComponents(msh, 9, {MessageType, trigger, MessageType == "ACK" ? "ACK" : MessageType + "_" + trigger});
  // The control ID is cut to 20 characters, the length of MSH-10 in version 2.3.1, which MSH-12
  // declares below. A shorter ID is taken whole.
  SetAckComponents(msh, 10, {GlobalIDGenerator().GetID().substr(0, 20)});
  SetAckComponents(msh, 11, {"P"});
  SetAckComponents(msh, 12, {"2.3.1"});

  THL7Segment& msa = *answer->AddSegment(NewAckSegment("MSA"));
  // These items are MSA-1, MSA-2 and MSA-6. MSA-2 repeats the received control ID, by which the
  // sender matches the answer to its message.
  SetAckComponents(msa, 18, {Code == mecMessageAccepted ? "AA" : "AE"});
  CopyAckField(msa, 10, Received, 10);
  SetAckComponents(msa, 23, {number, codeText, "HL70357"});

  if (Code != mecMessageAccepted) {
    THL7Segment& err = *answer->AddSegment(NewAckSegment("ERR"));
    // ERR-1 needs its values as subcomponents of the fourth component, which SetAckComponents
    // cannot build, so the text is written with separators and parsed.
    AckField(err, 24)->ParseText("^^^" + number + "&" + codeText + "&HL70357", THL7Separators{});
    // ERR-3 has the code in components 1 to 3, five empty ones, and the explanation in the ninth,
    // the place for original text. ERR-4 then gives the severity.
    SetAckComponents(err, 1813, {number, codeText, "HL70357", "", "", "", "", "", ErrorText});
    SetAckComponents(err, 1814, {"E", "Error", "HL70516"});
  }
  return answer;
}

std::string THL7Control::EncodeAcknowledgement(const THL7Message& Received, THL7MessageErrorCodes Code,
                                               const std::string& ErrorText) {
  auto answer = BuildAcknowledgement(Received, Code, ErrorText, "ACK");
  std::string text;
  THL7Writer writer;
  writer.WriteMessage(*answer, text);
  return text;
}

std::string THL7Control::EncodeOrderResponse(const THL7Message& Received, THL7MessageErrorCodes Code,
                                             const std::string& ErrorText, std::unique_ptr<THL7Segment> Segment1,
                                             std::unique_ptr<THL7Segment> Segment2) {
  auto answer = BuildAcknowledgement(Received, Code, ErrorText, "ORR");
  // After a refusal the prepared segments are dropped and the answer carries just MSH, MSA and
  // ERR. Either segment may be null and is then left out.
  if (Code == mecMessageAccepted) {
    // After MSA: an accepted answer has no ERR segment.
    if (Segment1) answer->AddSegment(std::move(Segment1));
    if (Segment2) answer->AddSegment(std::move(Segment2));
  }
  std::string text;
  THL7Writer writer;
  writer.WriteMessage(*answer, text);
  return text;
}

// --- helpers of the handlers ----------------------------------------------------------------

bool THL7Control::CheckRequiredItems(const THL7Message& Message, const std::vector<std::string>& SegmentIDs,
                                     const std::vector<std::vector<int32_t>>& Items, std::string& ErrorText) {
  // The check does not stop at the first gap, so the sender learns everything that is missing from
  // one answer. Texts are appended to what ErrorText already holds, with a space between them.
  bool result = true;
  auto append = [&](const std::string& text) { ErrorText += (ErrorText.empty() ? "" : " ") + text; };
  for (size_t i = 0; i < SegmentIDs.size(); ++i) {
    THL7Segment* segment = Message.FindSegment(SegmentIDs[i]);
    if (segment == nullptr) {
      result = false;
      append("Requiered segment \"" + SegmentIDs[i] + "\" not found. ");
      ServerLog().WarningFmt("[HL7Control] Requiered segment \"%s\" not found.", SegmentIDs[i].c_str());
      continue;
    }
    // Items[i] belongs to SegmentIDs[i]. The list may be shorter, and the segments beyond its end
    // are checked for presence alone.
    if (i >= Items.size()) continue;
    for (int32_t item : Items[i]) {
      TCommonHL7FieldElement* element = segment->FindFieldElement(item);
      if (element == nullptr) {
        result = false;
        append(Format("Requiered field \"%d\" not found.", item));
        ServerLog().WarningFmt("[HL7Control] Requiered field \"%d\" not found.", item);
      } else if (element->GetRepetitionCount() == 0) {
        // A field counts as filled when it has at least one repetition; the content is not
        // examined here.
        result = false;
        append(Format("Requiered field \"%d\" has no value.", item));
        ServerLog().WarningFmt("[HL7Control] Requiered field \"%d\" has no value.", item);
      }
    }
  }
  return result;
}

void THL7Control::MapHL7ToTags(const THL7Message& Message, const std::vector<uint32_t>& Tags,
                               std::vector<std::string>& Values) {
  if (Tags.size() != Values.size()) throw EHL7Exception("Length of array differ.");
  // Old contents are cleared first, so a tag that the message does not fill comes back as an empty
  // text.
  for (std::string& value : Values) value.clear();
  TDicomDataset dataset;
  // The requested tags are put into a temporary data set, mapped, and read back in the same order,
  // so Values[i] belongs to Tags[i]. Reading through the mapper gives the handlers the same values
  // that the loaded mapping rule gives elsewhere.
  for (uint32_t tag : Tags) dataset.AddNewElement(tag);
  HL7ToDICOMMapper().Map(Message, dataset, mtAdd);
  for (size_t i = 0; i < Tags.size(); ++i) {
    TDataElement* element = dataset.FindElement(Tags[i]);
    // Just the first value of an element is returned, without surrounding blanks.
    if (element != nullptr && element->GetCount() > 0) Values[i] = Trim(element->GetAsString(0));
  }
}

void THL7Control::GetPatientIDAndIssuer(const THL7Message& Message, std::string& PatientID, std::string& Issuer) {
  // The two tags are Patient ID and Issuer of Patient ID, and the vector must have exactly their
  // number of places or the mapping throws.
  std::vector<std::string> values(2);
  MapHL7ToTags(Message, {0x00100020, 0x00100021}, values);
  PatientID = values[0];
  Issuer = values[1];
}

// Returns the code it was given, so a handler can log, set the text and leave in one return
// statement. The text replaces what ErrorText held, unlike the appending in CheckRequiredItems.
THL7MessageErrorCodes THL7Control::Fail(THL7MessageErrorCodes Code, const std::string& Text, std::string& ErrorText) {
  ErrorText = Text;
  ServerLog().Warning(kHL7ControlPrefix + Text);
  return Code;
}

THL7MessageErrorCodes THL7Control::RefuseWithoutRight(TSessionInfo& Session, std::string& ErrorText) {
  // An AA would tell the sender its data were kept when nothing was stored.
  return Fail(mecApplicationInternalError,
              "The account of the sender (" + Session.UserID + ") lacks the right \"" + kHL7WriteRight + "\".",
              ErrorText);
}

}  // namespace vexo
