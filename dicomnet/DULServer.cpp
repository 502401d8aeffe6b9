/*
 * Accepts DICOM associations and runs each one on a worker that reads one PDU after another from
 * its socket. The server object holds the settings and handlers; ConfigureThread passes the
 * settings to a new worker, which calls back through the server's Do methods. In a worker,
 * DoConnect resets the negotiation state, then HandleTCPRequest loops over PDUs: an associate
 * request must come first, and its answer fills ACPresContextList, which the lookups by context ID
 * or SOP class read later. SendPData and ReceivePData work only while AssociationStatus is
 * csConnected.
 */
#include "dicomnet/DULServer.h"

#include <algorithm>

#include "dicom/SOPClass.h"
#include "dicomnet/DicomNetException.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// --- server ------------------------------------------------------------------------------------

TDULServer::TDULServer() {
  const TTransferSyntaxList& table = TransferSyntaxList();
  // Only syntaxes marked tsRead enter the default list. Their order here does not rank them: when
  // a worker picks from this list, it walks the requester's proposals and uses the list for
  // membership alone.
  for (int i = 0; i < table.GetCount(); ++i)
    if (table.GetItem(i).Support.Contains(tsRead)) TransferSyntaxes.push_back(table.GetItem(i).UID);
  SetThreadTimeout(kDULThreadTimeout);
}

// The workers use the settings and handlers of this object: they end first.
TDULServer::~TDULServer() { StopServer(); }

std::unique_ptr<TBlockSocketServerThrd> TDULServer::GetServerThread() {
  auto thrd = std::make_unique<TDULThrd>(*this);
  ConfigureThread(*thrd);
  return thrd;
}

// A worker that skips this keeps a null AcceptedAbstractSyntaxes, and AnswerPresentationContexts
// then refuses every context with result 3.
void TDULServer::ConfigureThread(TDULThrd& Thrd) {
  Thrd.ApplicationContextName = ApplicationContextName;
  Thrd.AETitle = AETitle;
  Thrd.AETitle2 = AETitle2;
  Thrd.AcceptedAbstractSyntaxes = &AcceptedAbstractSyntaxes;
  Thrd.CheckCalledAETitle = CheckCalledAETitle;
  Thrd.PreferredTransferSyntax = PreferredTransferSyntax;
  Thrd.TransferSyntaxes = TransferSyntaxes;
}

TDULConnectionStatus TDULServer::DoAssociationRequest(TDULThrd& Thrd) {
  return OnAssociationRequest ? OnAssociationRequest(Thrd) : csConnected;
}

bool TDULServer::DoReleaseRequest(TDULThrd& Thrd) { return OnReleaseRequest ? OnReleaseRequest(Thrd) : false; }

void TDULServer::DoInspectPresContextList(TRQPresantationContextList& RQPresContextList,
                                          TACPresantationContextList& ACPresContextList) {
  if (OnInspectPresContextList) OnInspectPresContextList(RQPresContextList, ACPresContextList);
}

void TDULServer::DoConnect(TDULThrd& Thrd) {
  if (OnConnect) OnConnect(Thrd);
}

void TDULServer::DoDisconnect(TDULThrd& Thrd) {
  if (OnDisconnect) OnDisconnect(Thrd);
}

// --- worker ------------------------------------------------------------------------------------

TDULThrd::TDULThrd(TDULServer& server) : server_(server) {}

// Stop is called here, while this class's members still exist, because the running worker uses
// them; a base destructor runs only after they are gone.
TDULThrd::~TDULThrd() { Stop(); }

// Clears what an earlier association left behind before the server's handler runs, so values the
// handler sets are not overwritten. RemoteIP is refreshed only once a PDU header has been read, so
// a connect handler cannot rely on it.
void TDULThrd::DoConnect() {
  AssociationStatus = csNotConnected;
  MaxPDULength = kDULMaxPDULength;
  Common.MaxPDULength = kDULMaxPDULength;
  UserInfo.Clear();
  UserInfoAC.Clear();
  RQPresContextList.Clear();
  ACPresContextList.Clear();
  server_.DoConnect(*this);
}

void TDULThrd::DoDisconnect() { server_.DoDisconnect(*this); }

// The wait and the read each get the full time-out. False covers both a silent peer and a failed
// read, and header is then left unchanged.
bool TDULThrd::ReadPDUHeader(TPDUType& header) {
  uint8_t bytes[kPDUHeaderSize];
  if (!WaitForData(Timeout()) || !Socket()->RecvExact(bytes, kPDUHeaderSize, Timeout())) return false;
  header = TPDUType::Decode(bytes);
  return true;
}

bool TDULThrd::WriteOut(const TMemoryStream& out) { return Send(out.Memory(), out.Bytes().size()); }

// An empty buffer counts as sent, even without a socket. The size is recorded before the write, so
// a failed write counts too. A separate load and store lose no update, since no other thread
// writes the value.
bool TDULThrd::Send(const uint8_t* bytes, size_t size) {
  if (size == 0) return true;
  if (size > largestSend_.load()) largestSend_.store(size);  // written by this worker alone
  return Socket() && Socket()->SendBuffer(bytes, size, Timeout());
}

void TDULThrd::SendAbort(TDULReason reason) {
  TMemoryStream out;
  Common.WriteAbort(dsServiceProvider1, reason, out);
  WriteOut(out);
}

// The source field is derived from the reason, so callers cannot send a mismatched pair. Every
// rejection is sent as permanent.
void TDULThrd::Reject(TDULReason reason) {
  TMemoryStream out;
  Common.WriteAssociateRJ(drRejectPermanent, RejectSourceOf(reason), reason, out);
  WriteOut(out);
}

// The handler runs before the reply is written, and the reply goes out whatever the handler
// returns.
void TDULThrd::ReleaseStep() {
  server_.DoReleaseRequest(*this);
  TMemoryStream out;
  Common.WriteReleaseRP(out);
  WriteOut(out);
}

void TDULThrd::HandleTCPRequest() {
  bool associated = false;
  auto body = std::make_unique<TMemoryStream>();
  try {
    for (;;) {
      TPDUType header;
      if (!ReadPDUHeader(header)) break;
      // Until an association is accepted, nothing but an associate request gets as far as having
      // its body read.
      if (!associated && header.PDUType != pduAssociateRQ) {
        SendAbort(drAbortUnexpectedPDU);
        break;
      }
      // Bounded before a byte of the body is buffered.
      if (header.PDULength > 4 * MaxPDULength) {
        SendAbort(drAbortInvalidPDUParameterValue);
        break;
      }
      // A P-DATA-TF longer than the receive limit plus the PDV headers is refused
      // before its body is read.
      if (header.PDUType == pduPDataTF && header.PDULength > MaxPDULength + 255) {
        SendAbort(drAbortInvalidPDUParameterValue);
        break;
      }
      RemoteIP = GetRemoteIP();
      body->Reset();  // keeps the buffer: no allocation per PDU
      body->SetSize(header.PDULength);
      if (header.PDULength > 0 && !Socket()->RecvExact(body->Memory(), header.PDULength, Timeout())) break;
      body->SetPosition(0);
      // The loop ends unless a case turns this on: only an accepted associate request or a true
      // result from HandlePDataTF does so.
      bool goOn = false;
      switch (header.PDUType) {
        case pduAssociateRQ:
          if (associated) {
            SendAbort(drAbortUnrecognizedPDU);
          } else {
            associated = HandleAssociateRequest(*body);
            goOn = associated;
          }
          break;
        case pduPDataTF:
          goOn = HandlePDataTF(*body);
          break;
        case pduReleaseRQ:
          ReleaseStep();
          // Cleared so that the release step after the loop does not run a second time.
          associated = false;
          break;
        case pduAbort:
          break;
        default:
          SendAbort(drAbortUnrecognizedPDU);
          break;
      }
      if (!goOn) break;
    }
  } catch (...) {
    if (associated) ReleaseStep();
    AssociationStatus = csNotConnected;
    throw;
  }
  // The status is reset after the release step, so a release handler still finds the association
  // connected and can use SendPData.
  if (associated) ReleaseStep();
  AssociationStatus = csNotConnected;
}

// The checks run in order and the first failure decides the answer. The association handler is
// asked only after the called title, protocol version and application context have passed.
bool TDULThrd::HandleAssociateRequest(TMemoryStream& body) {
  Common.ReadAssociateRQ(CalledAE, CallingAE, RQPresContextList, UserInfo, body);
  // An empty AETitle switches the check off. The comparison is exact: with own titles "STORE" and
  // "STORE2", a call to "store" is refused.
  if (CheckCalledAETitle && !AETitle.empty() && CalledAE != AETitle && CalledAE != AETitle2) {
    AssociationStatus = csConnectionFailedUnknownCalledAE;
    Reject(drRejectSUCalledAETitleNotRecognized);
    return false;
  }
  if (Common.ProtocolVersion != 1) {
    AssociationStatus = csConnectionFailedNoReason;
    Reject(drRejectSP1ProtocolVersionNotSupported);
    return false;
  }
  if (Trim(Common.ApplicationContextName) != ApplicationContextName) {
    AssociationStatus = csConnectionFailedAppContextNotSup;
    Reject(drRejectSP1NoReason);
    return false;
  }
  // Runs before the contexts are answered, so a handler that narrows TransferSyntaxes affects this
  // very negotiation.
  AssociationStatus = server_.DoAssociationRequest(*this);
  UserInfoAC.MaxPDULength = Common.MaxPDULength;
  switch (AssociationStatus) {
    case csConnected: {
      // The order matters: role selection looks up accepted contexts, so they must be answered
      // first. The inspect handler comes last and its changes to the contexts go into the
      // A-ASSOCIATE-AC.
      AnswerPresentationContexts();
      AnswerRoleSelection();
      server_.DoInspectPresContextList(RQPresContextList, ACPresContextList);
      TMemoryStream out;
      Common.WriteAssociateAC(CalledAE, CallingAE, ACPresContextList, UserInfoAC, out);
      WriteOut(out);
      return true;
    }
    case csConnectionFailedNoReason:
      Reject(drRejectSP1NoReason);
      return false;
    case csConnectionFailedUnknownCallingAE:
      Reject(drRejectSUCallingAETitleNotRecognized);
      return false;
    case csConnectionFailedUnknownCalledAE:
      Reject(drRejectSUCalledAETitleNotRecognized);
      return false;
    default:
      return false;  // csNotConnected, csConnectionFailedAppContextNotSup: no answer
  }
}

namespace {
// Whether the requester asked for the SCP role of the SOP class: it will
// receive objects of that class over this association (C-GET).
bool ProposesSCPRole(const TUserInfo& info, const std::string& sopClassUID) {
  for (const auto& item : info.SubItems) {
    const auto* role = dynamic_cast<const TRoleSubItem*>(item.get());
    if (role && role->SCP() && role->SOPClassUID == sopClassUID) return true;
  }
  return false;
}
}  // namespace

void TDULThrd::AnswerPresentationContexts() {
  ACPresContextList.Clear();
  const std::string explicitLE = TransferSyntaxList().GetUID(TExplicitVRLittleEndian);
  for (const auto& rq : RQPresContextList.Items) {
    auto answer = std::make_unique<TACPresantationContext>();
    answer->ID = rq->ID;
    if (!AcceptedAbstractSyntaxes || !Contains(*AcceptedAbstractSyntaxes, rq->AbstractSyntax)) {
      answer->Result = 3;
    } else {
      // Where this server receives, it takes its preferred syntax. Where it
      // sends stored objects (the requester takes the SCP role), the
      // requester's order decides: the stored syntax it proposes first lets
      // such objects go as stored, which no codec could otherwise do.
      std::string preferred;
      // Classes outside the storage list prefer explicit little endian. For a storage class
      // proposed with syntaxes A then B and B preferred here, the answer is B; if the requester
      // also takes the SCP role, preferred stays empty and A wins, provided TransferSyntaxes holds
      // it.
      if (!StorageSOPClassList().Contains(rq->AbstractSyntax))
        preferred = explicitLE;
      else if (!ProposesSCPRole(UserInfo, rq->AbstractSyntax))
        preferred = TransferSyntaxList().GetUID(PreferredTransferSyntax);
      if (!preferred.empty() && Contains(rq->TransferSyntaxes, preferred)) {
        answer->TransferSyntax = preferred;
      } else {
        for (const auto& ts : rq->TransferSyntaxes)
          if (Contains(TransferSyntaxes, ts)) {
            answer->TransferSyntax = ts;
            break;
          }
      }
      // Result 0 accepts; 4 says that none of the proposed transfer syntaxes is supported, and 3
      // above that the abstract syntax is not.
      answer->Result = answer->TransferSyntax.empty() ? 4 : 0;
    }
    ACPresContextList.Items.push_back(std::move(answer));
  }
}

// A C-GET requester proposes the SCP role for the storage classes it wants to
// receive; strict requesters refuse the incoming C-STORE unless the acceptor
// confirms that role, so it is answered for every accepted storage class.
void TDULThrd::AnswerRoleSelection() {
  UserInfoAC.SubItems.clear();
  for (const auto& item : UserInfo.SubItems) {
    auto* role = dynamic_cast<TRoleSubItem*>(item.get());
    if (!role) continue;
    if (!StorageSOPClassList().Contains(role->SOPClassUID) &&
        !HangingProtocolStorageSOPClassList().Contains(role->SOPClassUID))
      continue;
    // FindPresentationContext returns 0 when no context of the class was accepted; such a role
    // gets no answer.
    if (FindPresentationContext(role->SOPClassUID) == 0) continue;
    // A copy of the proposed item, so the requester gets back the same roles it asked for.
    auto answer = std::make_unique<TRoleSubItem>(*role);
    UserInfoAC.SubItems.push_back(std::move(answer));
  }
}

// The stream is the read loop's buffer and is refilled by the next PDU, so an override must copy
// whatever it wants to keep.
bool TDULThrd::HandlePDataTF(TMemoryStream&) { return true; }

bool TDULThrd::SendPData(TStream* command, TStream* data, uint8_t contextID) {
  if (AssociationStatus != csConnected) return false;
  return Common.SendMessagePDUs(command, data, contextID,
                                [this](const uint8_t* bytes, size_t size) { return Send(bytes, size); });
}

// Reads the socket directly, bypassing the loop in HandleTCPRequest, so it belongs on the worker's
// own thread, for example inside a handler. After false, a header or part of a body may already
// have been consumed, so reading cannot resume at a PDU boundary.
bool TDULThrd::ReceivePData(TStream* command, TStream* data, uint8_t& contextID) {
  if (AssociationStatus != csConnected) return false;
  int64_t commandAt = command ? command->GetPosition() : 0;
  int64_t dataAt = data ? data->GetPosition() : 0;
  bool complete = false;
  TMemoryStream body;
  for (;;) {
    TPDUType header;
    if (!ReadPDUHeader(header) || header.PDUType != pduPDataTF) break;
    // The same limit as in HandleTCPRequest, but no abort is sent here; that is left to the
    // caller.
    if (header.PDULength > MaxPDULength + 255) break;
    body.Reset();
    body.SetSize(header.PDULength);
    if (header.PDULength > 0 && !Socket()->RecvExact(body.Memory(), header.PDULength, Timeout())) break;
    body.SetPosition(0);
    if (Common.ReadPDVs(body, command, data, contextID)) {
      complete = true;
      break;
    }
  }
  // Restored on failure too, so the streams may then hold a partial message; the return value
  // tells the difference.
  if (command) command->SetPosition(commandAt);
  if (data) data->SetPosition(dataAt);
  return complete;
}

bool TDULThrd::DataWaiting() { return Socket() && Socket()->WaitingData() >= kPDUHeaderSize; }

// A class may be proposed in several contexts, and a refused one does not end the search: if ID 1
// was answered with 4 and ID 3 with 0, the result is 3. Zero can mean none because DICOM context
// IDs are odd numbers from 1.
uint8_t TDULThrd::FindPresentationContext(const std::string& sopClassUID) const {
  for (const auto& rq : RQPresContextList.Items) {
    if (rq->AbstractSyntax != sopClassUID) continue;
    const TACPresantationContext* answer = ACPresContextList.FindByID(rq->ID);
    if (answer && answer->Result == 0) return rq->ID;
  }
  return 0;
}

// Looks in the request, so it also names the class of a refused context; an unknown ID gives an
// empty string.
std::string TDULThrd::GetAbstractSyntax(uint8_t id) const {
  for (const auto& rq : RQPresContextList.Items)
    if (rq->ID == id) return rq->AbstractSyntax;
  return std::string();
}

TTransferSyntax TDULThrd::GetTransferSyntax(uint8_t id) const {
  const TACPresantationContext* answer = ACPresContextList.FindByID(id);
  if (!answer || answer->Result != 0) return TUnkownTS;
  return TransferSyntaxList().GetTransferSyntax(answer->TransferSyntax);
}

// Tests the transfer syntax instead of Result. The two agree for answers as
// AnswerPresentationContexts builds them, since results 3 and 4 leave the syntax empty.
bool TDULThrd::IsContextAccepted(uint8_t id) const {
  const TACPresantationContext* answer = ACPresContextList.FindByID(id);
  return answer && !answer->TransferSyntax.empty();
}

}  // namespace vexo
