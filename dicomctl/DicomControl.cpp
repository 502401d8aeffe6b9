/*
 * Runs the DICOM server: it holds the configuration, decides which callers may associate and
 * answers query, retrieve and worklist requests. Start needs an active database, hooks the
 * handlers into the server and then opens the listener, whose workers call them. An accepted
 * caller gets a session on its worker; the find handlers take rights and settings from it, and
 * release or disconnect hands it back to the session cache. The context_ structure shares the
 * database, the storage controller and the server with the handler modules registered in Start.
 */
#include "dicomctl/DicomControl.h"

#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "db/RisQuery.h"
#include "db/Schema.h"
#include "dicom/Charset.h"
#include "dicom/DatasetArrange.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "dicomctl/DatasetDump.h"
#include "dicomctl/HangingProtocols.h"
#include "dicomctl/ImagingPixelDataConverter.h"
#include "dicomctl/ProcedureSteps.h"
#include "dicomctl/RetrieveHandlers.h"
#include "dicomctl/StorageCommitHandlers.h"
#include "dicomctl/StorageCommitThread.h"
#include "dicomctl/StorageHandler.h"
#include "net/ServerThread.h"
#include "base/Log.h"
#include "base/RequestCancel.h"
#include "base/StrUtils.h"
#include "session/SessionCache.h"

namespace vexo {

namespace {

constexpr const char* kPrefix = "[DicomControl] ";
constexpr int kPendingUserLookupCap = 10000;
constexpr const char* kVerificationSOPClass = "1.2.840.10008.1.1";

// A watchdog association may negotiate nothing but verification.
const std::vector<std::string>& VerificationOnly() {
  // The worker keeps the address of this list after the association handler has returned, so the
  // list has to live on; a static local does.
  static const std::vector<std::string> list = {kVerificationSOPClass};
  return list;
}

const char* AuthTypeText(TDicomAuthenticationType type) {
  switch (type) {
    case datDicom: return "Dicom";
    case datUserName: return "Name";
    case datUserPass: return "Name and Password";
    case datKerberos: return "Kerberos";
    case datSaml: return "Saml";
    default: return "None";
  }
}

// Without a user identity, a calling AE title is enough to count as a DICOM node. Identity types
// not listed here become datNone, which HandleAssociationRequest refuses.
TDicomAuthenticationType AuthTypeOf(const TDULThrd& Thrd) {
  switch (Thrd.UserInfo.UserIdentityType) {
    case uitNone: return Thrd.CallingAE.empty() ? datNone : datDicom;
    case uitNamePass: return datUserPass;
    case uitKerberos: return datKerberos;
    case uitSAML: return datSaml;
    default: return datNone;
  }
}

bool IsLoopback(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

// Gives a pointer that the sequence still owns, or null when the element is missing, is no
// sequence or has no items. A dynamic_cast of null is null again, so one test covers the first two
// cases.
TDicomDataset* FirstItem(TDicomDataset& dataset, uint32_t sequenceTag) {
  auto* seq = dynamic_cast<TSequenceDataElement*>(dataset.FindElement(sequenceTag));
  return seq != nullptr && !seq->Items.empty() ? seq->Items.front().get() : nullptr;
}

}  // namespace

// --- configuration and lifecycle ---------------------------------------------------------------

TDicomControl::TDicomControl()
    : server_(std::make_unique<TDicomServer>()), storageCommit_(std::make_unique<TStorageCommitThread>()) {
  // The context takes plain pointers to objects that this class owns through server_ and
  // storageCommit_, so they are valid no longer than those two members.
  context_.Server = server_.get();
  context_.StorageCommitThread = storageCommit_.get();
  context_.PixelDataConverter = std::make_shared<TImagingPixelDataConverter>();
  server_->SetPixelDataConverter(context_.PixelDataConverter);
  // The responder runs from construction on, before any database or AE title is known; SetDB,
  // SetAETitle and SetStorageControler hand it their values later.
  storageCommit_->Start();
}

TDicomControl::~TDicomControl() {
  // No worker may queue a storage commitment request on a responder that is gone.
  if (server_->Active()) server_->StopServer();
  // The thread has to be told to end and then waited for before its object is destroyed, or it
  // would go on running on freed memory.
  storageCommit_->Terminate();
  storageCommit_->WaitFor();
  storageCommit_.reset();
  // The workers call back into this object: the listener ends before the members go.
  server_.reset();
}

void TDicomControl::SetBind(const std::string& Value) {
  // The listener settings can change only while the server is stopped. The check comes first, so
  // after the exception the old value is still in force.
  if (server_->Active()) throw EServerException("Unable to bind to interface. Server is running!");
  server_->SetBind(Value);
}

void TDicomControl::SetPort(const std::string& Value) {
  if (server_->Active()) throw EServerException("Unable to set port. Server is running!");
  server_->SetPort(Value);
}

void TDicomControl::SetCertificateFile(const std::string& Value) {
  if (server_->Active()) throw EServerException("Unable to set certificate file. Server is running!");
  server_->SetCertificateFile(Value);
}

void TDicomControl::SetPrivateKeyFile(const std::string& Value) {
  if (server_->Active()) throw EServerException("Unable to set private key file. Server is running!");
  server_->SetPrivateKeyFile(Value);
}

void TDicomControl::SetAETitle(const std::string& Value) {
  // Setting the present title again is allowed even while the server runs, because this comparison
  // comes before the check for a running server. A real change goes to three places that must
  // agree: the context, the server and the storage commitment responder.
  if (Value == context_.AETitle) return;
  if (server_->Active()) throw EServerException("Unable to set AETitle. Server is running!");
  context_.AETitle = Value;
  server_->AETitle = Value;
  storageCommit_->SetAETitle(Value);
}

void TDicomControl::SetAETitle2(const std::string& Value) {
  if (Value == aeTitle2_) return;
  if (server_->Active()) throw EServerException("Unable to set AETitle. Server is running!");
  // The second title counts as a called title in HandleAssociationRequest; the storage commitment
  // responder is not told of it.
  aeTitle2_ = Value;
  server_->AETitle2 = Value;
}

void TDicomControl::SetDB(TDBInterface* Value) {
  if (Value == context_.DB) return;
  context_.DB = Value;
  storageCommit_->SetDB(Value);
  storageCommit_->SetStorageControler(context_.StorageControler);
}

void TDicomControl::SetStorageControler(TStorageControler* Value) {
  context_.StorageControler = Value;
  storageCommit_->SetStorageControler(Value);
}

bool TDicomControl::Start() {
  // The handlers use the database without testing the pointer again, so the server does not start
  // without an active one.
  if (context_.DB == nullptr || !context_.DB->Active()) return false;
  server_->SetServices(TSOPClassSet{SCTEcho});
  server_->OnAssociationRequest = [this](TDULThrd& t) { return HandleAssociationRequest(t); };
  server_->OnReleaseRequest = [this](TDULThrd& t) { return HandleReleaseRequest(t); };
  server_->SetOnQueryRetrieve([this](TDicomThrd& t, TDicomDataset& ds) { return HandleQueryRetrieve(t, ds); });
  server_->SetOnModalityWorklist([this](TDicomThrd& t, TDicomDataset& ds) { return HandleMWLFind(t, ds); });
  server_->SetOnGeneralWorklist([this](TDicomThrd& t, TDicomDataset& ds) { return HandleGWLFind(t, ds); });
  RegisterProcedureStepHandlers(context_);
  RegisterHangingProtocolHandlers(context_);
  RegisterStorageCommitHandlers(context_);
  TRetrieveEvents retrieve = RegisterRetrieveHandlers(context_);
  // Move and get have no server event of their own here. They are kept in members, and
  // HandleQueryRetrieve passes requests on to them once level and model are known.
  onMove_ = std::move(retrieve.Move);
  onGet_ = std::move(retrieve.Get);
  RegisterStorageHandler(context_);
  server_->OnDisconnect = [this](TDULThrd& t) { HandleDisconnect(t); };
  // HandleAssociationRequest compares the called title itself and accepts either of the two
  // titles.
  server_->CheckCalledAETitle = false;
  // The listener opens last, so the first association already finds the handlers in place.
  return server_->StartServer();
}

// Returns false when the server was not running, so false does not have to mean that stopping
// failed.
bool TDicomControl::Stop() { return server_->Active() ? server_->StopServer() : false; }

// --- association acceptance and release --------------------------------------------------------

void TDicomControl::ReleaseAssociationSession(TDULThrd& Thrd) {
  auto* held = dynamic_cast<TAssociationSession*>(Thrd.Session());
  // The worker's pointer is cleared before the session goes back, so a second call, such as a
  // disconnect after a release, finds nothing and returns.
  Thrd.SetSession(nullptr);
  if (held == nullptr) return;
  // The wrapper was made with new in HandleAssociationRequest. Taking ownership here deletes it
  // even when ReleaseSession throws.
  std::unique_ptr<TAssociationSession> owned(held);
  SessionCache().ReleaseSession(owned->Info, *context_.DB);
}

TDULConnectionStatus TDicomControl::HandleAssociationRequest(TDULThrd& Thrd) {
  // The result starts as a failure and becomes csConnected in two places: for a known caller that
  // gets a session, and for the local watchdog. The checks run in the order called title, kind of
  // identity, account, so a wrong title is refused before the database is asked.
  TDULConnectionStatus result = csConnectionFailedNoReason;
  // A worker can take one connection after another, so a session still held from an earlier one is
  // returned before the new caller is checked.
  ReleaseAssociationSession(Thrd);
  // A watchdog association of this worker's last connection narrowed the list.
  Thrd.AcceptedAbstractSyntaxes = &server_->AcceptedAbstractSyntaxes;
  const TDicomAuthenticationType authType = AuthTypeOf(Thrd);
  const std::string& called = Thrd.CalledAE;
  const std::string& calling = Thrd.CallingAE;
  ServerLog().DebugFmt("[DicomControl]  Connection request - Server AETitles: %s, %s; CalledAE: %s, CallingAE: %s; "
                       "Remote IP: %s",
                       context_.AETitle.c_str(), aeTitle2_.c_str(), called.c_str(), calling.c_str(), Thrd.RemoteIP.c_str());
  try {
    // With an empty AETitle the check is off and every called title passes, whatever the second
    // title is.
    if (!context_.AETitle.empty() && called != context_.AETitle && called != aeTitle2_) {
      ServerLog().InfoFmt("[DicomControl] Connect: Wrong AETtile. The AETitle of the Server is %s or %s, but %s was "
                          "called.",
                          context_.AETitle.c_str(), aeTitle2_.c_str(), called.c_str());
      result = csConnectionFailedUnknownCalledAE;
    } else if (authType != datDicom && authType != datUserPass) {
      ServerLog().InfoFmt("[DicomControl] Connect: Wrong or not supported authetification type: %s",
                          AuthTypeText(authType));
    } else {
      std::string userID;
      // A DICOM node is looked up by AE title and address, a user by name and passcode; both ways
      // fill in userID for the session.
      bool found = authType == datDicom
                       ? context_.DB->CheckDicomNode(calling, Thrd.RemoteIP, userID)
                       : context_.DB->CheckUserLogin(Thrd.UserInfo.UserName, Thrd.UserInfo.Passcode, userID, datUserPass);
      const std::string peer = Thrd.GetRemoteIP();
      if (found) {
        // When the cache gives no session, a known caller is still refused, with the failure that
        // result was set to at the start.
        if (TSessionInfo* session = SessionCache().GetUserSession(userID, peer, *context_.DB)) {
          Thrd.SetSession(new TAssociationSession(session));
          result = csConnected;
        }
      } else if (!watchdogIdentity_.empty() && (IsLoopback(peer) || (!peer.empty() && peer == Thrd.GetLocalIP())) &&
                 calling == watchdogIdentity_ &&
                 Thrd.UserInfo.Passcode == watchdogIdentity_) {
        // The local watchdog: no account, no session, verification only. A caller
        // whose address is the listener's own address is on this host too (the
        // watchdog calls a listener bound to one address on that address).
        Thrd.AcceptedAbstractSyntaxes = &VerificationOnly();
        result = csConnected;
      } else if (authType == datDicom) {
        ServerLog().InfoFmt("[DicomControl] Connect: No vaild account found for aetitle %s and ip address %s",
                            calling.c_str(), Thrd.RemoteIP.c_str());
        result = csConnectionFailedUnknownCallingAE;
      } else {
        ServerLog().InfoFmt("[DicomControl] Connect: No vaild account found for user: %s",
                            Thrd.UserInfo.UserName.c_str());
      }
    }
    // The pending entry does not change the result: this attempt stays refused. The call is inside
    // the try block, so a database error while adding ends in the handler below.
    if (result != csConnected && autoAddUsers_) AddPendingUser(Thrd);
    if (TSessionInfo* session = AssociationSessionOf(Thrd)) {
      std::string syntax = session->Settings.GetValue("extuser.prefsendtransfersyntax");
      // A user setting such as "1.2.840.10008.1.2.4.70" narrows the worker's list to that one
      // syntax. An empty setting or other text leaves the list alone. HandleReleaseRequest
      // recognises the narrowed list by its size of 1.
      if (StartsWith(syntax, "1.2.840.10008.1.2")) Thrd.TransferSyntaxes = {syntax};
    }
  } catch (const std::exception& e) {
    // A failed database read never lets anyone in.
    ServerLog().Warning(std::string(kPrefix) + "Connect: Unable to check the caller. Message: " + e.what());
    // The exception may come after the session was attached or a list narrowed, so all three are
    // put back before the refusal; the worker's next connection then starts from the server's
    // lists.
    ReleaseAssociationSession(Thrd);
    Thrd.AcceptedAbstractSyntaxes = &server_->AcceptedAbstractSyntaxes;
    Thrd.TransferSyntaxes = server_->TransferSyntaxes;
    result = csConnectionFailedNoReason;
  }
  return result;
}

void TDicomControl::AddPendingUser(TDULThrd& Thrd) {
  // A refused device often tries again, so an entry with the same title and address is looked for
  // first to avoid adding one for each attempt.
  auto rows = context_.DB->GetDatasetsByFields("users", {"aetitle", "ipaddress"}, {Thrd.CallingAE, Thrd.RemoteIP},
                                       kPendingUserLookupCap);
  if (rows->Count() > 0) {
    ServerLog().Debug(std::string(kPrefix) + "Pending user already exists!");
    return;
  }
  TUserAccount pending;
  pending.AETitle = Thrd.CallingAE;
  pending.IPAddress = Thrd.RemoteIP;
  pending.UseTLS = false;
  // The entry is a DICOM node even if the caller sent a user name, since the title and address are
  // what it is stored by.
  pending.DicomAuthType = datDicom;
  pending.UseInRIS = true;
  pending.UserType = "DICOMModality";
  pending.Status = 2;
  pending.RoleID = kPendingDicomRoleID;
  if (context_.DB->AddUser(pending))
    ServerLog().InfoFmt("[DicomControl] Added %s, %s as pending user", Thrd.CallingAE.c_str(), Thrd.RemoteIP.c_str());
}

bool TDicomControl::HandleReleaseRequest(TDULThrd& Thrd) {
  if (Thrd.Session() != nullptr) {
    ReleaseAssociationSession(Thrd);
    // The list is narrowed only for a caller with a session, and then to a single entry, so these
    // two conditions tell when the server's full list has to be restored.
    if (Thrd.TransferSyntaxes.size() == 1) Thrd.TransferSyntaxes = server_->TransferSyntaxes;
  }
  return true;
}

// Covers associations that end without a release request; after a regular release there is no
// session left and the call does nothing.
void TDicomControl::HandleDisconnect(TDULThrd& Thrd) { ReleaseAssociationSession(Thrd); }

// --- query handlers ----------------------------------------------------------------------------

bool TDicomControl::GetQRLevel(TDicomDataset& Identifier, const std::string& SOPClassUID, TQRLevel& Level) {
  TDataElement* element = Identifier.FindElement(tagQueryRetrieveLevel);
  if (element != nullptr && element->GetCount() > 0) {
    // DICOM pads code strings with a space to an even length, so "STUDY " has to be trimmed before
    // it can match.
    std::string text = Trim(element->GetAsString(0));
    for (size_t i = 0; i < QRLevelNames.size(); ++i)
      if (text == QRLevelNames[i]) {
        // The position in QRLevelNames is used as the enumeration value, so the names must stay in
        // the order of TQRLevel.
        Level = static_cast<TQRLevel>(i);
        return true;
      }
  }
  // A missing, empty or unknown level falls back to the top level of the model, but for the two
  // find models only. Move and get requests must name a valid level, otherwise this returns false
  // and the request fails.
  if (SOPClassUID == QRInformationModelUIDs[qrFindPatientRoot]) {
    Level = qrlPatient;
    return true;
  }
  if (SOPClassUID == QRInformationModelUIDs[qrFindStudyRoot]) {
    Level = qrlStudy;
    return true;
  }
  return false;
}

bool TDicomControl::GetQRInformationModel(const std::string& SOPClassUID, TQRInformationModel& Model) {
  for (size_t i = 0; i < std::size(QRInformationModelUIDs); ++i)
    if (SOPClassUID == QRInformationModelUIDs[i]) {
      // As with the levels, the position in the table is the enumeration value. Without a match
      // Model keeps the value that the caller gave it.
      Model = static_cast<TQRInformationModel>(i);
      return true;
    }
  return false;
}

TDimseStatus TDicomControl::HandleQueryRetrieve(TDicomThrd& Thrd, TDicomDataset& Identifier) {
  try {
    TQRLevel level = qrlNone;
    TQRInformationModel model = qrFindStudyRoot;
    std::string dump;
    if (!GetQRLevel(Identifier, Thrd.GetSOPClassUID(), level)) {
      DumpDataset(dump, Identifier, false, false);
      ServerLog().Warning(std::string(kPrefix) + "Unable to find query retrieve level. Dataset: " + dump);
      return DSFailureUnableToProcess;
    }
    if (!GetQRInformationModel(Thrd.GetSOPClassUID(), model)) {
      DumpDataset(dump, Identifier, false, false);
      ServerLog().Warning(std::string(kPrefix) + "Unable to find QR information model. Dataset: " + dump);
      return DSFailureUnableToProcess;
    }
    // The study root models have no patient level, so a request at that level fails for them,
    // while the patient root models pass any level on.
    const bool belowPatient = level == qrlStudy || level == qrlSeries || level == qrlObjectInstance;
    switch (model) {
      case qrFindPatientRoot: return HandleFind(Thrd, Identifier, level);
      case qrFindStudyRoot: return belowPatient ? HandleFind(Thrd, Identifier, level) : DSFailureUnableToProcess;
      // An empty std::function throws when called; the test turns a missing handler into a failure
      // status without that detour.
      case qrMovePatientRoot: return onMove_ ? onMove_(Thrd, Identifier, level) : DSFailureUnableToProcess;
      case qrMoveStudyRoot:
        return belowPatient && onMove_ ? onMove_(Thrd, Identifier, level) : DSFailureUnableToProcess;
      case qrGetPatientRoot:
      case qrGetWithoutBulkData: return onGet_ ? onGet_(Thrd, Identifier, level) : DSFailureUnableToProcess;
      case qrGetStudyRoot: return belowPatient && onGet_ ? onGet_(Thrd, Identifier, level) : DSFailureUnableToProcess;
      default: return DSFailureUnableToProcess;
    }
  } catch (const std::exception& e) {
    // Exceptions end here and become a failure status, so they do not reach the worker that called
    // the handler.
    LogHandlerException("query/retrive request", e);
  }
  return DSFailureUnableToProcess;
}

TDimseStatus TDicomControl::HandleFind(TDicomThrd& Thrd, TDicomDataset& Identifier, TQRLevel Level) {
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    // A user without the full read right may still search if there are access rules; both are
    // handed to the query below.
    if (session == nullptr || (!session->HasRight("pacs_fullread") && session->AccessRules.empty())) {
      ServerLog().Info(std::string(kPrefix) + "HandleFind - Missing user right.");
      return DSFailureUnableToProcess;
    }
    const bool forced = ApplyForcedCharacterSet(Identifier, *session);
    TFacadeDicomQueryDB queries(*context_.DB);
    TDicomDBQuery query;
    query.ForcedCharacterSet = forced;
    // One row more than the cap tells a cut list from one that just fills it.
    auto matches = query.FindDicom(queries, Identifier, qrFind, Level, Thrd.CalledAE, session->UserID,
                                   session->AccessRules, session->HasRight("pacs_fullread"), findRowCap_ + 1);
    // With a cap of 500, the query asks for 501 rows. If 501 come back, the last is removed, the
    // first 500 are sent in their order and the warning is logged; exactly 500 rows pass without
    // one.
    if (matches->GetCount() > findRowCap_) {
      while (matches->GetCount() > findRowCap_) matches->Extract(matches->GetCount() - 1);
      ServerLog().WarningFmt("%sHandleFind - More than %d matches at the level %s; only the first %d are sent.",
                             kPrefix, findRowCap_, std::string(QRLevelNames[Level]).c_str(), findRowCap_);
    }
    // The matches go out as pending responses before the returned status closes the request. No
    // match at all is a success too, just without pending responses.
    if (matches->GetCount() > 0) Thrd.SendCFindPendingResponses(*matches);
    LogDicomAccess(*session, "find", atRead);
    return DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("find request", e);
  }
  return DSFailureUnableToProcess;
}

void TDicomControl::GetMWLEmptySentTags(TDicomTagArray& Tags, TSessionInfo& Session) {
  static const std::string kKeyPrefix = "extuser.mwlemptysent";
  std::vector<std::string> items;
  Session.Settings.GetItemsWithPrefix(kKeyPrefix, items);
  for (const std::string& item : items) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || item.substr(eq + 1) != "t") continue;
    // An item reads like "extuser.mwlemptysent.00100010=t". The prefix has 20 characters and one
    // more is skipped for the separator, so "00100010" is converted to the tag. Items without "="
    // or with a value other than "t" are passed over, and a key with nothing after the separator
    // gives tag 0.
    std::string key = item.substr(0, eq);
    Tags.push_back(key.size() > kKeyPrefix.size() + 1 ? HexToTag(key.substr(kKeyPrefix.size() + 1)) : 0);
  }
}

TDimseStatus TDicomControl::HandleMWLFind(TDicomThrd& Thrd, TDicomDataset& Identifier) {
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    if (session == nullptr || !session->HasRight("ris_readfrom")) {
      ServerLog().Info(std::string(kPrefix) + "HandleMWLFind - Missing user right.");
      return DSFailureUnableToProcess;
    }
    TDicomTagArray emptySent;
    GetMWLEmptySentTags(emptySent, *session);
    TDicomDBMWLFind finder;
    finder.ForcedCharacterSet = ApplyForcedCharacterSet(Identifier, *session);
    // This switch makes the calling AE title the station to search for, in place of what the
    // device sent, so the search goes by the device's own title. If the sequence, its item or the
    // element is missing, it is created first.
    if (UserSwitchOn(*session, "usecallingaetinmwl")) {
      TDataElement* station =
          FindElementByTagArray(Identifier, {tagScheduledProcedureStepSequence, tagScheduledStationAETitle});
      if (station == nullptr) {
        auto* seq = dynamic_cast<TSequenceDataElement*>(Identifier.FindElement(tagScheduledProcedureStepSequence));
        if (seq == nullptr)
          seq = dynamic_cast<TSequenceDataElement*>(Identifier.AddNewElement(tagScheduledProcedureStepSequence));
        // The element may exist with another type, in which case the cast above gives null. The
        // exception is caught at the end of this method and the request fails.
        if (seq == nullptr) throw EDicomException("Scheduled Procedure Step Sequence is not a sequence.");
        if (seq->Items.empty()) seq->AddItem(new TDicomDataset());
        TDicomDataset& item = *seq->Items.front();
        station = item.FindElement(tagScheduledStationAETitle);
        if (station == nullptr) station = item.AddNewElement(tagScheduledStationAETitle);
      }
      // AddString appends a value, so the station title sent by the device has to go first or both
      // would be in the query.
      station->Clear();
      station->AddString(Thrd.CallingAE);
    }
    // In a DICOM query an empty element matches everything and asks for the value to be returned,
    // so adding it brings the study UID into the answers without narrowing them.
    if (UserSwitchOn(*session, "mwladdstudyuid") && Identifier.FindElement(tagStudyInstanceUID) == nullptr)
      Identifier.AddNewElement(tagStudyInstanceUID);
    if (UserSwitchOn(*session, "removezerovalues")) ClearZeroNumbers(Identifier);
    if (UserSwitchOn(*session, "mwlreplacedate")) {
      if (TDicomDataset* item = FirstItem(Identifier, tagScheduledProcedureStepSequence)) {
        if (TDataElement* date = item->FindElement(tagScheduledProcedureStepStartDate)) {
          // The start date becomes today without a time of day. The start time and the end date
          // and time are emptied below, since old limits would no longer fit the new date.
          // Elements that the device did not send are not added.
          date->Clear();
          date->AddDateTime(DateOf(NowLocal()));
        }
        for (uint32_t tag : {tagScheduledProcedureStepStartTime, tagScheduledProcedureStepEndDate,
                             tagScheduledProcedureStepEndTime})
          if (TDataElement* e = item->FindElement(tag)) e->Clear();
      }
    }
    TFacadeDicomQueryDB queries(*context_.DB);
    auto matches = finder.FindDicom(queries, Identifier, emptySent);
    ServerLog().Debug(std::string(kPrefix) + "Found " + std::to_string(matches->GetCount()) +
                      " MWL items. Time before send response: " +
                      FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", NowLocal()));
    if (matches->GetCount() > 0) {
      Thrd.SendCFindPendingResponses(*matches);
      ServerLog().Debug(std::string(kPrefix) + "Time after send response: " +
                        FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", NowLocal()));
    }
    // The access is logged after the responses went out, so a failure while searching or sending
    // leaves no entry.
    LogDicomAccess(*session, "mwlfind", atRead);
    return DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("mwl find request", e);
  }
  return DSFailureUnableToProcess;
}

TDimseStatus TDicomControl::HandleGWLFind(TDicomThrd& Thrd, TDicomDataset& Identifier) {
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    // The general worklist asks for the same right as the modality worklist, and a missing session
    // counts as a missing right.
    if (session == nullptr || !session->HasRight("ris_readfrom")) {
      ServerLog().Info(std::string(kPrefix) + "HandleGWLFind - Missing user right.");
      return DSFailureUnableToProcess;
    }
    TFacadeDicomQueryDB queries(*context_.DB);
    TDicomDBGeneralScheduledWorklistFind finder(queries);
    ApplyForcedCharacterSet(Identifier, *session);
    auto matches = finder.FindDicom(Identifier);
    // Unlike HandleFind, this search is given no row limit, so all matches found are sent.
    if (matches->GetCount() > 0) Thrd.SendCFindPendingResponses(*matches);
    LogDicomAccess(*session, "gpspsfind", atRead);
    return DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("gwl find request", e);
  }
  return DSFailureUnableToProcess;
}

}  // namespace vexo
