/*
 * Stores one object per call and decides beforehand whether the open association can carry it.
 * StoreStream reads the meta header, releases an association that does not suit, opens another
 * through ConnectForObject and picks an accepted context with ChooseContext. If that context has
 * the object's own syntax, the bytes go out as they stand in the stream; otherwise the object is
 * loaded and handed on as a data set. AssociationSOPClassUID and associationSyntax_ hold what the
 * last association was requested for, and keeping or replacing it rests on them.
 */
#include "dicomnet/DicomStoreClient.h"

#include <algorithm>

#include "dicom/SOPClass.h"

namespace vexo {

void TDicomStoreClient::SetPreferredTransferSyntax(const std::string& uid) {
  PreferredTransferSyntax = TransferSyntaxList().GetTransferSyntax(uid);
}

std::string TDicomStoreClient::GetPreferredTransferSyntaxUID() const {
  return TransferSyntaxList().GetUID(PreferredTransferSyntax);
}

void TDicomStoreClient::ApplySendPolicy(const std::string& value) {
  // An empty value changes nothing. The flags are only switched on here, so a second call adds to
  // the first: with both modes set, ConnectForObject follows ThriftyConnect, which it tests first.
  if (value.empty()) return;
  if (value == "CompatibilityMode") {
    CompatibilityMode = true;
  } else if (value == "ThriftyConnect") {
    ThriftyConnect = true;
  } else {
    SetPreferredTransferSyntax(value);
  }
}

void TDicomStoreClient::SetUserIdentity(TUserIdentityType type, const std::string& userName,
                                        const std::string& passcode) {
  identityType_ = type;
  userName_ = userName;
  // Kept only for the identity type that has a passcode; with another type it is dropped here and
  // cannot reach the association request.
  passcode_ = type == uitNamePass ? passcode : std::string();
}

void TDicomStoreClient::CheckSOPClassChange(const std::string& sopClassUID) {
  if (ReconnectPerSOPClass && Connected() && AssociationSOPClassUID != sopClassUID) Release();
}

void TDicomStoreClient::PrepareAssociation(const std::string& sopClassUID, TTransferSyntax transferSyntax) {
  // Noted before the connection is tried, so after a failed attempt both fields describe that
  // attempt and not an open association.
  AssociationSOPClassUID = sopClassUID;
  associationSyntax_ = transferSyntax;
  if (identityType_ != uitNone) {
    UserInfo.UserIdentityType = identityType_;
    UserInfo.SetUserName(userName_);
    UserInfo.SetPasscode(passcode_);
  }
}

void TDicomStoreClient::ConnectForObject(const std::string& sopClassUID, TTransferSyntax transferSyntax) {
  PrepareAssociation(sopClassUID, transferSyntax);
  const TTransferSyntaxList& table = TransferSyntaxList();
  if (!ThriftyConnect) {
    std::unique_ptr<TRQPresantationContext> context;
    if (!CompatibilityMode) {
      context = std::make_unique<TRQPresantationContext>();
      context->AbstractSyntax = sopClassUID;
      context->TransferSyntaxes.push_back(
          table.GetUID(PreferredTransferSyntax != TUnkownTS ? PreferredTransferSyntax : transferSyntax));
    }
    ConnectForService(dsCStore, scStorage, std::move(context), true, nullptr);
    return;
  }

  // This path fills the context list itself instead of calling ConnectForService, so the step
  // status is set by hand. The old explicit context ID and list belong to the previous association
  // and go first.
  StepStatus = dcssConnecting;
  ExplicitContextID = -1;
  RQPresContextList.Clear();
  std::vector<std::string> list;
  auto add = [&](TTransferSyntax ts) {
    std::string uid = table.GetUID(ts);
    // Leaves out syntaxes without a UID and those already listed, so the object's own syntax can
    // be added again below without being proposed twice.
    if (!uid.empty() && std::find(list.begin(), list.end(), uid) == list.end()) list.push_back(uid);
  };
  const TSOPClass* storage = StorageSOPClassList().FindByUID(sopClassUID);
  bool canRead = table.CanRead(transferSyntax);
  bool compressed = table.IsCompressed(transferSyntax);
  add(transferSyntax);
  if (storage && storage->MediaType == mtImage) {
    // The native fallbacks are offered only for an uncompressed image or for a lossless one the
    // table can read. A lossy image is proposed in its own syntax, plus the preferred one if set.
    if (!compressed || (table.IsLossless(transferSyntax) && canRead)) {
      add(TImplicitVRLittleEndian);
      add(TExplicitVRLittleEndian);
    }
  } else if (storage && canRead && !compressed) {
    add(TImplicitVRLittleEndian);
  }
  if (PreferredTransferSyntax != TUnkownTS) {
    std::string preferred = table.GetUID(PreferredTransferSyntax);
    if (!preferred.empty()) {
      // Removed first so that it is not listed twice: an Explicit VR Little Endian image gives
      // explicit, implicit; with implicit preferred the list becomes implicit, explicit.
      list.erase(std::remove(list.begin(), list.end(), preferred), list.end());
      list.insert(list.begin(), preferred);
    }
  }
  auto context = std::make_unique<TRQPresantationContext>();
  context->AbstractSyntax = sopClassUID;
  context->TransferSyntaxes = list;
  RQPresContextList.AddContext(std::move(context));
  bool connected = Connect();
  StepStatus = connected ? dcssConnected : dcssFailedConnecting;
}

TDimseStatus TDicomStoreClient::StoreStream(TStream& data) {
  LastSOPInstanceUID.clear();
  data.SetPosition(0);
  TFileDicomDataset meta;
  std::string sopClass;
  TTransferSyntax ts = TUnkownTS;
  if (meta.LoadMetaHeader(data) && !meta.SOPClassUID.empty()) {
    sopClass = meta.SOPClassUID;
    LastSOPInstanceUID = meta.SOPInstanceUID;
    ts = meta.TransferSyntax;
    CheckSOPClassChange(sopClass);
    if (Connected() && NeedsOwnAssociation(sopClass, ts)) Release();
    if (!Connected()) ConnectForObject(sopClass, ts);
  }
  if (!Connected()) return DSFailureUnableToProcess;

  uint8_t target = sopClass.empty() ? 0 : ChooseContext(sopClass, ts);
  if (target != 0 && GetTransferSyntax(target) == ts) return Store(target, sopClass, LastSOPInstanceUID, data);
  data.SetPosition(0);
  TFileDicomDataset dataset;
  dataset.LoadFromStream(data, false);
  if (target == 0) return StoreDataset(dataset);
  return StoreDatasetOn(dataset, target);
}

bool TDicomStoreClient::NeedsOwnAssociation(const std::string& sopClassUID, TTransferSyntax ts) const {
  // The kept association was negotiated for an earlier object. When it offers
  // neither this object's syntax nor the preferred one and the object would
  // need a codec to be converted, a new association proposing its own syntax
  // avoids the conversion.
  // A new association would propose just what this one did.
  if (sopClassUID == AssociationSOPClassUID && ts == associationSyntax_) return false;
  uint8_t target = ChooseContext(sopClassUID, ts);
  if (target == 0) return true;
  TTransferSyntax accepted = GetTransferSyntax(target);
  if (accepted == PreferredTransferSyntax) return false;
  if (PreferredTransferSyntax != TUnkownTS) return true;
  if (accepted == ts) return false;
  // Between native syntaxes the data set is simply written anew.
  auto native = [](TTransferSyntax t) { return t >= TImplicitVRLittleEndian && t <= TExplicitVRBigEndian; };
  // With no preference set, a JPEG 2000 object facing an accepted Explicit VR Little Endian gets
  // its own association, while an Implicit VR Little Endian object stays and is rewritten.
  return !native(ts) || !native(accepted);
}

uint8_t TDicomStoreClient::ChooseContext(const std::string& sopClassUID, TTransferSyntax ts) const {
  // An association is kept for the following objects of its SOP class, whose
  // syntax may differ from the one its explicit context was made for: the
  // preferred syntax first, then the object's own, then one that needs no codec.
  uint8_t own = 0, native = 0, first = 0;
  for (const auto& rq : RQPresContextList.Items) {
    if (rq->AbstractSyntax != sopClassUID) continue;
    TTransferSyntax accepted = GetTransferSyntax(rq->ID);
    if (accepted == TUnkownTS) continue;
    if (PreferredTransferSyntax != TUnkownTS && accepted == PreferredTransferSyntax) return rq->ID;
    if (!own && accepted == ts) own = rq->ID;
    if (!native && TransferSyntaxList().CanWrite(accepted)) native = rq->ID;
    if (!first) first = rq->ID;
  }
  // If neither context has the object's syntax, and 1 was accepted in a syntax that cannot be
  // written here but 3 in one that can, own is 0, native 3 and first 1, so 3 is returned.
  return own ? own : native ? native : first;
}

TDimseStatus TDicomStoreClient::StoreFileDataset(TFileDicomDataset& dataset) {
  std::string sopClass = dataset.SOPClassUID;
  CheckSOPClassChange(sopClass);
  if (!Connected()) ConnectForObject(sopClass, dataset.TransferSyntax);
  if (!Connected()) return DSFailureUnableToProcess;
  return StoreDataset(dataset);
}

TDimseStatus TDicomStoreClient::StoreRawStream(TStream& data, TTransferSyntax transferSyntax,
                                               const std::string& sopClassUID, const std::string& sopInstanceUID) {
  CheckSOPClassChange(sopClassUID);
  if (!Connected()) ConnectForObject(sopClassUID, transferSyntax);
  if (!Connected()) return DSFailureUnableToProcess;
  uint8_t context = FindPresentationContext(sopClassUID);
  // The bytes are sent as they are, with no conversion, so on a context accepted in another syntax
  // the peer would misread them.
  if (context == 0 || GetTransferSyntax(context) != transferSyntax) return DSFailureUnableToProcess;
  return Store(context, sopClassUID, sopInstanceUID, data);
}

}  // namespace vexo
