#include "dicom/FileDicomDataset.h"

#include <cstring>

#include "dicom/ElementHeader.h"
#include "dicom/Stream.h"
#include "base/StrUtils.h"


namespace vexo {

namespace {

constexpr uint32_t kMetaGroupLength = 0x00020000;
constexpr uint32_t kFileMetaInformationVersion = 0x00020001;
constexpr uint32_t kMediaStorageSOPClassUID = 0x00020002;
constexpr uint32_t kMediaStorageSOPInstanceUID = 0x00020003;
constexpr uint32_t kTransferSyntaxUID = 0x00020010;
constexpr uint32_t kImplementationClassUIDTag = 0x00020012;
constexpr uint32_t kImplementationVersionNameTag = 0x00020013;
constexpr uint32_t kSOPClassUIDTag = 0x00080016;
constexpr uint32_t kSOPInstanceUIDTag = 0x00080018;
constexpr uint32_t kPixelDataTag = 0x7FE00010;

// The first value of an element, or "" when it is absent or has no value.
std::string FirstValue(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* e = dataset.FindElement(tag);
  return e != nullptr && e->GetCount() > 0 ? e->GetAsString(0) : std::string();
}

int64_t FirstInteger(TDicomDataset& dataset, uint32_t tag, int64_t def) {
  TDataElement* e = dataset.FindElement(tag);
  if (e == nullptr || e->GetCount() == 0) return def;
  try {
    return e->GetAsInteger(0);
  } catch (const EDicomDatasetException&) {
    return def;
  }
}

void PutUID(TDicomDataset& dataset, uint32_t tag, const std::string& uid) {
  TDataElement* e = dataset.FindElement(tag);
  if (e == nullptr) return;
  if (e->GetCount() == 0) {
    e->AddString(uid);
  } else {
    e->SetAsString(0, uid);
  }
}

}  // namespace


bool TFileDicomDataset::ReadMetaHeader(TStream& stream) {
  metaFound_ = false;
  const int64_t start = stream.GetPosition();
  if (stream.GetSize() - start <= 139) return false;
  char prefix[4];
  stream.ReadBuffer(Preamble.data(), 128);
  stream.ReadBuffer(prefix, 4);
  Prefix.assign(prefix, 4);
  if (UpperCase(Prefix) == "DICM") {
    metaFound_ = true;
  } else {
    stream.SetPosition(start);
  }

  TDicomDataset meta;
  meta.ReadElements(stream, TExplicitVRLittleEndian, false, 0x0002);
  if (meta.GetCount() > 0) metaFound_ = true;
  bool result = true;
  TDataElement* tsElement = meta.FindElement(kTransferSyntaxUID);
  if (tsElement != nullptr && tsElement->GetCount() > 0) {
    TransferSyntaxUID = tsElement->GetAsString(0);
    const TTransferSyntax ts = TransferSyntaxList().GetTransferSyntax(TransferSyntaxUID);
    if (ts == TUnkownTS) {
      Status = DdsWarningMetaHeader;
      StatusMessage = "Unknown transfer syntax found in meta header.";
      result = false;
    } else if (ts == TPrivateUnableToHandleTS) {
      Status = DdsErrorInDataElement;
      StatusMessage = "Private transfer syntax found in meta header: " + TransferSyntaxUID;
      result = false;
    } else {
      TransferSyntax = ts;
    }
  } else {
    Status = DdsFailed;
    StatusMessage = "Transfer syntax not found in meta header.";
    result = false;
  }
  const std::string instance = FirstValue(meta, kMediaStorageSOPInstanceUID);
  if (!instance.empty()) {
    SOPInstanceUID = instance;
  } else {
    Status = DdsWarningMetaHeader;
    StatusMessage = "Media storage sop instance uid not found in meta header.";
  }
  const std::string sopClass = FirstValue(meta, kMediaStorageSOPClassUID);
  if (!sopClass.empty()) {
    SOPClassUID = sopClass;
  } else {
    Status = DdsWarningMetaHeader;
    StatusMessage = "Media storage sop class not found in meta header.";
  }
  return result;
}

void TFileDicomDataset::LoadFromStream(TStream& stream, bool skipBulkData) {
  const int64_t start = stream.GetPosition();
  bool guessed = false;
  if (!ReadMetaHeader(stream) && TransferSyntax == TUnkownTS) {
    Status = DdsWarningMetaHeader;
    StatusMessage = "No meta header fount.";
    // A file with meta information whose syntax cannot be used is guessed
    // from its body; only a file without any goes back to its start.
    if (!metaFound_ && stream.GetSize() - start >= 8) stream.SetPosition(start);
    TransferSyntax = GuessTransferSyntax(stream);
    if (TransferSyntax == TUnkownTS) {
      Status = DdsFailedToFindTransferSyntax;
      StatusMessage += "Failed to find Transfer Syntax.";
    } else {
      guessed = true;
    }
  }
  TDicomDataset::LoadFromStream(stream, TransferSyntax, skipBulkData);
  if (guessed) {
    TDataElement* pixels = FindElement(kPixelDataTag);
    if (pixels != nullptr && pixels->GetCount() > 0) {
      const int64_t rows = FirstInteger(*this, 0x00280010, 0);
      const int64_t columns = FirstInteger(*this, 0x00280011, 0);
      const int64_t samples = FirstInteger(*this, 0x00280002, 1);
      if (rows * columns * samples < 8) {
        Status = DdsErrorInDataElement;
        StatusMessage += "Pixel data size ist too small. May be containes compressed data.";
      }
    }
  }
}

void TFileDicomDataset::LoadSkippedData(TStream& stream, TTransferSyntax ts) {
  if (stream.GetPosition() == 0) ReadMetaHeader(stream);
  TDicomDataset::LoadSkippedData(stream, ts);
}

void TFileDicomDataset::WriteMetaHeader(TStream& stream) {
  const std::string tsUID = TransferSyntaxList().GetUID(TransferSyntax);
  if (SOPClassUID.empty() || SOPInstanceUID.empty() || TransferSyntax == TUnkownTS || tsUID.empty()) {
    throw EDicomDatasetException("Inadequate information for meta header.");
  }
  TDicomDataset meta;
  meta.AddNewElement(kMetaGroupLength);
  TMemoryStream version;
  const uint8_t versionBytes[2] = {0x00, 0x01};
  version.WriteBuffer(versionBytes, 2);
  meta.AddNewElement(kFileMetaInformationVersion)->AddStream(version);
  meta.AddNewElement(kMediaStorageSOPClassUID)->AddString(SOPClassUID);
  meta.AddNewElement(kMediaStorageSOPInstanceUID)->AddString(SOPInstanceUID);
  meta.AddNewElement(kTransferSyntaxUID)->AddString(tsUID);
  meta.AddNewElement(kImplementationClassUIDTag)->AddString(kImplementationClassUID);
  meta.AddNewElement(kImplementationVersionNameTag)->AddString(ImplementationVersionName());
  meta.SaveElements(stream, TExplicitVRLittleEndian, false);
}

void TFileDicomDataset::SaveToStream(TStream& stream) {
  Preamble.fill(0);
  Prefix = "DICM";
  stream.WriteBuffer(Preamble.data(), Preamble.size());
  stream.WriteBuffer(Prefix.data(), 4);
  WriteMetaHeader(stream);
  TDicomDataset::SaveToStream(stream, TransferSyntax, false);
}

void TFileDicomDataset::SaveToStreamAs(TStream& stream, const std::string& sopClassUID,
                                       const std::string& sopInstanceUID, TTransferSyntax ts) {
  SOPClassUID = sopClassUID;
  SOPInstanceUID = sopInstanceUID;
  TransferSyntax = ts;
  SaveToStream(stream);
}

void TFileDicomDataset::SaveDatasetToStream(TStream& stream, TTransferSyntax ts, bool withoutBulkData) {
  TransferSyntax = ts;
  TDicomDataset::SaveToStream(stream, ts, withoutBulkData);
}

void TFileDicomDataset::LoadDatasetFromStream(TStream& stream, const std::string& sopClassUID,
                                              const std::string& sopInstanceUID, TTransferSyntax ts,
                                              bool skipBulkData) {
  SOPClassUID = sopClassUID;
  SOPInstanceUID = sopInstanceUID;
  TransferSyntax = ts;
  TDicomDataset::LoadFromStream(stream, ts, skipBulkData);
}

bool TFileDicomDataset::LoadMetaHeader(TStream& stream) {
  SOPClassUID.clear();
  TransferSyntax = TUnkownTS;
  return ReadMetaHeader(stream);
}

void TFileDicomDataset::SetSOPInstanceUID(const std::string& uid) {
  if (uid == SOPInstanceUID) return;
  SOPInstanceUID = uid;
  PutUID(*this, kSOPInstanceUIDTag, uid);
}

void TFileDicomDataset::SetSOPClassUID(const std::string& uid) {
  if (uid == SOPClassUID) return;
  SOPClassUID = uid;
  PutUID(*this, kSOPClassUIDTag, uid);
}

std::unique_ptr<TDicomDataset> TDatasetList::Extract(int index) {
  std::unique_ptr<TDicomDataset> out = std::move(items_.at(static_cast<size_t>(index)));
  items_.erase(items_.begin() + index);
  return out;
}

}  // namespace vexo
