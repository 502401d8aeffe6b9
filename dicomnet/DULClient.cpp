#include "dicomnet/DULClient.h"

#include "dicomnet/DicomNetException.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// An association answer larger than this is no answer of a sane peer.
constexpr uint32_t kMaxAssociateBody = 1 << 20;

std::string PadAE(const std::string& value) {
  std::string s = value;
  if (s.size() < 16) s.append(16 - s.size(), ' ');
  return s;
}

}  // namespace

TDULClient::TDULClient() = default;

TDULClient::~TDULClient() { socket_.Close(); }

void TDULClient::SetCalledAETitle(const std::string& value) {
  if (value != CalledAE) CalledAE = PadAE(value);
}

void TDULClient::SetCallingAETitle(const std::string& value) {
  if (value != CallingAE) CallingAE = PadAE(value);
}

void TDULClient::RaiseSocketError() {
  std::string text = socket_.LastErrorText();
  // A connection that failed carries nothing more: the association is lost.
  Disconnect();
  throw EDULException("Socket error: " + text);
}

bool TDULClient::ReadHeader(TPDUType& header) {
  uint8_t bytes[kPDUHeaderSize];
  if (!socket_.RecvExact(bytes, kPDUHeaderSize, Timeout)) return false;
  header = TPDUType::Decode(bytes);
  return true;
}

bool TDULClient::ReadBody(TMemoryStream& body, uint32_t length) {
  body.Clear();
  body.SetSize(length);
  if (length > 0 && !socket_.RecvExact(body.Memory(), length, Timeout)) return false;
  body.SetPosition(0);
  return true;
}

void TDULClient::Disconnect() {
  socket_.Close();
  AssociationStatus = csNotConnected;
}

bool TDULClient::Connect() {
  TMemoryStream request;
  WriteAssociateRQ(CalledAE, CallingAE, RQPresContextList, UserInfo, request);

  socket_.Close();
  auto port = ParseInt32(Trim(Port));
  if (!port || *port <= 0 || *port > 65535) return false;
  socket_.SetLocalAddress(BindIP == "0.0.0.0" ? std::string() : Trim(BindIP));
  if (!socket_.Connect(Host, *port, Timeout)) return false;
  if (UseTLS && !socket_.StartTLS(TlsOptions, Timeout)) return false;

  if (!socket_.SendBuffer(request.Memory(), static_cast<size_t>(request.GetSize()), Timeout)) return false;
  TPDUType header;
  if (!ReadHeader(header)) return false;
  TMemoryStream body;
  switch (header.PDUType) {
    case pduAssociateAC: {
      if (header.PDULength > kMaxAssociateBody || !ReadBody(body, header.PDULength)) return false;
      MaxPDULength = UserInfo.MaxPDULength;
      std::string called, calling;
      ReadAssociateAC(called, calling, ACPresContextList, UserInfoAC, body);
      // ReadAssociateAC lowered MaxPDULength to the acceptor's limit (0: none).
      if (ACPresContextList.Items.empty()) throw EDULException("No valid presentation context item!");
      reader_.MaxPDULength = UserInfo.MaxPDULength;
      AssociationStatus = csConnected;
      return true;
    }
    case pduAssociateRJ: {
      if (header.PDULength < 4 || header.PDULength > kMaxAssociateBody || !ReadBody(body, header.PDULength))
        return false;
      switch (body.Memory()[3]) {
        case 2:
          AssociationStatus = csConnectionFailedAppContextNotSup;
          break;
        case 3:
          AssociationStatus = csConnectionFailedUnknownCallingAE;
          break;
        case 7:
          AssociationStatus = csConnectionFailedUnknownCalledAE;
          break;
        default:
          AssociationStatus = csConnectionFailedNoReason;
      }
      return false;
    }
    default:
      AssociationStatus = csConnectionFailedNoReason;
      return false;
  }
}

bool TDULClient::SendPData(TStream* command, TStream* data, uint8_t contextID) {
  if (AssociationStatus != csConnected) return false;
  const bool sent =
      SendMessagePDUs(command, data, contextID,
                      [this](const uint8_t* bytes, size_t size) { return socket_.SendBuffer(bytes, size, Timeout); });
  // Part of a message may have gone out: nothing more can follow on this connection.
  if (!sent) Disconnect();
  return sent;
}

bool TDULClient::ReceivePData(TStream* command, TStream* data, uint8_t& contextID) {
  int64_t commandAt = command ? command->GetPosition() : 0;
  int64_t dataAt = data ? data->GetPosition() : 0;
  bool result = AssociationStatus == csConnected;
  if (result) {
    // The bound on one P-DATA body: the limit announced plus room for PDV headers.
    uint64_t limit = UserInfo.MaxPDULength ? uint64_t(UserInfo.MaxPDULength) + 255 : (uint64_t(1) << 31);
    TMemoryStream body;
    for (;;) {
      TPDUType header;
      if (!ReadHeader(header)) RaiseSocketError();
      if (header.PDUType == pduPDataTF) {
        if (header.PDULength > limit) throw EDULException("PDV size is too big");
        if (!ReadBody(body, header.PDULength)) RaiseSocketError();
        if (reader_.ReadPDVs(body, command, data, contextID)) break;
      } else if (header.PDUType == pduAbort) {
        if (header.PDULength <= 64) ReadBody(body, header.PDULength);
        // The peer ended the association: nothing more goes over this connection.
        Disconnect();
        return false;
      } else {
        throw EDULException("Unexpected PDU Type");
      }
    }
  }
  if (command) command->SetPosition(commandAt);
  if (data) data->SetPosition(dataAt);
  return result;
}

void TDULClient::Release() {
  TMemoryStream out;
  WriteReleaseRQ(out);
  bool failed = !socket_.Connected() || !socket_.SendBuffer(out.Memory(), static_cast<size_t>(out.GetSize()), Timeout);
  TPDUType header;
  if (!failed) failed = !ReadHeader(header);
  if (failed) {
    std::string text = socket_.Connected() ? socket_.LastErrorText() : std::string("not connected");
    Disconnect();
    throw EDULException("Socket error: " + text);
  }
  if (header.PDUType == pduReleaseRP && header.PDULength == 4) {
    TMemoryStream body;
    ReadBody(body, 4);
  }
  Disconnect();
  UserInfo.Clear();
  UserInfoAC.Clear();
  RQPresContextList.Clear();
  ACPresContextList.Clear();
}

uint8_t TDULClient::FindPresentationContext(const std::string& sopClassUID) const {
  for (const auto& rq : RQPresContextList.Items) {
    if (rq->AbstractSyntax != sopClassUID) continue;
    const TACPresantationContext* ac = ACPresContextList.FindByID(rq->ID);
    if (ac && ac->Result == 0) return rq->ID;
  }
  return 0;
}

TTransferSyntax TDULClient::GetTransferSyntax(uint8_t id) const {
  const TACPresantationContext* ac = ACPresContextList.FindByID(id);
  if (!ac || ac->Result != 0) return TUnkownTS;
  return TransferSyntaxList().GetTransferSyntax(ac->TransferSyntax);
}

std::string TDULClient::GetAbstractSyntax(uint8_t id) const {
  for (const auto& rq : RQPresContextList.Items)
    if (rq->ID == id) return rq->AbstractSyntax;
  return std::string();
}

}  // namespace vexo
