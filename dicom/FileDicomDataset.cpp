/*
 * Reads, writes and checks whole DICOM files around the plain data set of the base class. Loading
 * goes through ReadMetaHeader, which fills the identification fields and leaves the stream at the
 * body; the base class then reads the body in the syntax found there, or in a guessed one when
 * neither the file nor the caller gave any. Saving runs the other way: preamble, prefix, meta
 * information built from the fields, body. WholeObjectFault works apart from both, walking element
 * headers with TBodyWalk and decoding no body values. TDatasetList::Extract hands a data set back
 * out of its owning list.
 */
#include "dicom/FileDicomDataset.h"

#include <cstdio>
#include <cstring>

#include "dicom/ByteOrder.h"
#include "dicom/ElementHeader.h"
#include "dicom/HugeStream.h"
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

// Gives def when the element is absent, has no value, or holds one that does not convert to an
// integer, so callers need no exception handling for a malformed number.
int64_t FirstInteger(TDicomDataset& dataset, uint32_t tag, int64_t def) {
  TDataElement* e = dataset.FindElement(tag);
  if (e == nullptr || e->GetCount() == 0) return def;
  try {
    return e->GetAsInteger(0);
  } catch (const EDicomDatasetException&) {
    return def;
  }
}

// Never creates the element: a body without it stays without it. An element that is present but
// empty gets its first value; otherwise only value 0 is replaced.
void PutUID(TDicomDataset& dataset, uint32_t tag, const std::string& uid) {
  TDataElement* e = dataset.FindElement(tag);
  if (e == nullptr) return;
  if (e->GetCount() == 0) {
    e->AddString(uid);
  } else {
    e->SetAsString(0, uid);
  }
}

// Walks the element headers of a body and skips their values; the first thing that
// shows the body is not whole ends the walk with its description.
class TBodyWalk {
 public:
  // The walk begins wherever the stream stands, so the position must already be on the first body
  // element. The size is taken once, and all bounds are checked against it.
  TBodyWalk(TStream& stream, TTransferSyntax ts)
      : stream_(stream), size_(stream.GetSize()), big_(IsBigEndianTS(ts)), explicit_(IsExplicitTS(ts)) {}

  // The elements from the position to the end of the stream.
  std::string Body() { return Elements(false, 0); }

 private:
  // Nested sequences deeper than this are taken for garbage, not walked.
  static constexpr int kMaxDepth = 64;

  std::string At(const std::string& what, int64_t position) const {
    return what + " at byte " + std::to_string(position) + " of " + std::to_string(size_);
  }
  static std::string TagText(uint32_t tag) {
    char text[16];
    std::snprintf(text, sizeof text, "(%04X,%04X)", tag >> 16, tag & 0xFFFF);
    return text;
  }
  // The tag and the 32-bit length of an item or delimitation header.
  void ItemHeader(uint32_t& tag, uint32_t& length) {
    uint8_t b[8];
    stream_.ReadBuffer(b, 8);
    // A tag is two 16-bit numbers, each in the stream's byte order. The little endian bytes FE FF
    // 00 E0 give (FFFE,E000); read as one 32-bit number they would give E000FFFE.
    tag = (static_cast<uint32_t>(LoadValue<uint16_t>(b, big_)) << 16) | LoadValue<uint16_t>(b + 2, big_);
    length = LoadValue<uint32_t>(b + 4, big_);
  }
  // The elements of the body (inItem false: up to the end of the stream) or of an item
  // of undefined length (up to and with its delimitation).
  std::string Elements(bool inItem, int depth) {
    while (true) {
      const int64_t start = stream_.GetPosition();
      // The body may end only here, exactly between two elements. Inside an item the delimitation
      // must come first, so the same position is a fault there.
      if (start == size_) return inItem ? At("the data set ends inside a sequence item", start) : "";
      // No element header is shorter than 8 bytes, and ItemHeader reads that many without a check
      // of its own.
      if (size_ - start < 8) return At("the data set ends inside an element header", start);
      uint32_t tag, length;
      ItemHeader(tag, length);
      // Tags of group FFFE carry no VR even in explicit syntaxes, so they are recognised from the
      // raw 8 bytes before the element header parser sees them.
      if (tag >> 16 == 0xFFFE) {
        if (inItem && tag == kItemDelimitationTag) return "";
        return At("item tag " + TagText(tag) + " where an element belongs", start);
      }
      // Back to the tag: the 8 bytes were only a look ahead, and the header parser needs them
      // again.
      stream_.SetPosition(start);
      TDataElementHeader header = TDataElementHeader::CreateFromStream(stream_, big_, explicit_);
      if (header.Status != EhsOK) return At("no element header", start);
      if (header.Length == kUndefinedLength) {
        // A sequence or encapsulated pixel data: items up to the sequence's delimitation.
        // The items of a UN sequence are in implicit VR little endian.
        const bool wasExplicit = explicit_, wasBig = big_;
        if (explicit_ && header.VR == VR_UN) explicit_ = big_ = false;
        std::string fault = Items(header.Tag, depth + 1);
        // Elements after the sequence are in the outer syntax again, so both flags go back before
        // the walk continues.
        explicit_ = wasExplicit;
        big_ = wasBig;
        if (!fault.empty()) return fault;
        continue;
      }
      const int64_t valueStart = stream_.GetPosition();
      // A value may end exactly at the end of the stream: with 20 bytes left a length of 20 passes
      // and 21 is a fault. Sequences of defined length are skipped here in one step, without a
      // look at their items.
      if (header.Length > size_ - valueStart)
        return At("element " + TagText(header.Tag) + " of " + std::to_string(header.Length) + " bytes ends past the end",
                  valueStart);
      stream_.SetPosition(valueStart + header.Length);
    }
  }
  // The items of a sequence (or fragments of pixel data) of undefined length.
  std::string Items(uint32_t owner, int depth) {
    if (depth > kMaxDepth) return At("sequences nested too deep", stream_.GetPosition());
    while (true) {
      const int64_t start = stream_.GetPosition();
      // Reaching the end is a fault here in every case, since only a delimitation closes a
      // sequence of undefined length.
      if (size_ - start < 8) return At("sequence " + TagText(owner) + " ends without its delimitation", start);
      uint32_t tag, length;
      ItemHeader(tag, length);
      if (tag == kSequenceDelimitationTag) return "";
      if (tag != kItemTag) return At("no item in sequence " + TagText(owner), start);
      if (length == kUndefinedLength) {
        std::string fault = Elements(true, depth);
        if (!fault.empty()) return fault;
      } else if (length > size_ - stream_.GetPosition()) {
        return At("item of " + std::to_string(length) + " bytes in " + TagText(owner) + " ends past the end", start);
      } else {
        // An item or fragment of defined length is stepped over whole; whether elements inside it
        // are sound is not looked at.
        stream_.Seek(length, soCurrent);
      }
    }
  }

  TStream& stream_;
  const int64_t size_;
  bool big_, explicit_;
};

}  // namespace

// Works on a local data set, so no caller's fields change. Missing SOP UIDs only set the status of
// that local object and are no fault here; an unusable transfer syntax is.
std::string TFileDicomDataset::WholeObjectFault(TStream& stream) {
  std::string fault;
  try {
    stream.SetPosition(0);
    TFileDicomDataset meta;
    if (!meta.LoadMetaHeader(stream) || !meta.metaFound_) {
      fault = "no meta information with a transfer syntax this server reads";
    } else if (meta.TransferSyntax == TDeflatedExplicitVRLittleEndian) {
      // Element headers cannot be seen in compressed bytes, so the body is inflated first, from
      // where the meta information ended, and then walked as plain explicit VR little endian.
      THugeStream inflated(kDatasetMemoryLimit);
      if (!Inflate(stream, inflated)) {
        fault = "the deflated data set ends before its last block";
      } else {
        inflated.SetPosition(0);
        fault = TBodyWalk(inflated, TExplicitVRLittleEndian).Body();
      }
    } else {
      fault = TBodyWalk(stream, meta.TransferSyntax).Body();
    }
  } catch (const std::exception& e) {
    // A read that fails part way becomes the description of the fault, so damaged input does not
    // throw at the caller.
    fault = e.what();
  }
  stream.SetPosition(0);
  return fault;
}


// Returns whether the meta information gave a usable transfer syntax; the SOP UIDs do not affect
// the result. A field whose element is missing keeps its earlier value.
bool TFileDicomDataset::ReadMetaHeader(TStream& stream) {
  metaFound_ = false;
  const int64_t start = stream.GetPosition();
  // At 140 bytes, 8 remain after the 128 of the preamble and the 4 of the prefix. Shorter input
  // returns with the position and the identification fields untouched.
  if (stream.GetSize() - start <= 139) return false;
  char prefix[4];
  stream.ReadBuffer(Preamble.data(), 128);
  stream.ReadBuffer(prefix, 4);
  Prefix.assign(prefix, 4);
  // The case of the prefix does not matter, but Prefix keeps the bytes as they were read.
  if (UpperCase(Prefix) == "DICM") {
    metaFound_ = true;
  } else {
    // Without a prefix the 132 bytes may already be elements, so group 0002 is looked for from the
    // very start.
    stream.SetPosition(start);
  }

  TDicomDataset meta;
  meta.ReadElements(stream, TExplicitVRLittleEndian, false, 0x0002);
  if (meta.GetCount() > 0) metaFound_ = true;
  bool result = true;
  TDataElement* tsElement = meta.FindElement(kTransferSyntaxUID);
  if (tsElement != nullptr && tsElement->GetCount() > 0) {
    // Kept even when the syntax turns out to be unusable, so callers can still report what the
    // file named.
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
    // Each later problem overwrites Status and StatusMessage: when both UIDs are missing, the
    // message left is the one about the SOP class.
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
  // A TransferSyntax set before the call serves as fallback when the file names none; guessing
  // happens only when that is unknown too.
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
  // Only a guessed syntax is doubted. The product counts samples, not bytes: 1 x 1 x 1 is below 8
  // and flagged, 4 x 4 x 1 = 16 passes. Missing rows or columns count as 0 and are flagged,
  // missing samples per pixel count as 1.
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
  // At position 0 the preamble and meta information still lie ahead of the body and must be passed
  // first. The body is then read in the ts given, not in the syntax just re-read.
  if (stream.GetPosition() == 0) ReadMetaHeader(stream);
  TDicomDataset::LoadSkippedData(stream, ts);
}

void TFileDicomDataset::WriteMetaHeader(TStream& stream) {
  const std::string tsUID = TransferSyntaxList().GetUID(TransferSyntax);
  // Checked before any meta element is written. The UID comes from the table entry of
  // TransferSyntax, so the TransferSyntaxUID read from a file plays no part in saving.
  if (SOPClassUID.empty() || SOPInstanceUID.empty() || TransferSyntax == TUnkownTS || tsUID.empty()) {
    throw EDicomDatasetException("Inadequate information for meta header.");
  }
  TDicomDataset meta;
  // Added without a value; in the saved group it holds the number of bytes that follow it.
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
  // Replaces whatever preamble and prefix an earlier load left, so those of a source file are not
  // carried over.
  Preamble.fill(0);
  Prefix = "DICM";
  stream.WriteBuffer(Preamble.data(), Preamble.size());
  stream.WriteBuffer(Prefix.data(), 4);
  WriteMetaHeader(stream);
  TDicomDataset::SaveToStream(stream, TransferSyntax, false);
}

void TFileDicomDataset::SaveToStreamAs(TStream& stream, const std::string& sopClassUID,
                                       const std::string& sopInstanceUID, TTransferSyntax ts) {
  // The three values stay in the object, so a later SaveToStream writes with them again.
  SOPClassUID = sopClassUID;
  SOPInstanceUID = sopInstanceUID;
  TransferSyntax = ts;
  SaveToStream(stream);
}

void TFileDicomDataset::SaveDatasetToStream(TStream& stream, TTransferSyntax ts, bool withoutBulkData) {
  // Saving in another syntax also changes the object: a later SaveToStream uses this ts.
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
  // Clears what an earlier load left, so a syntax known after the call comes from this stream.
  SOPClassUID.clear();
  TransferSyntax = TUnkownTS;
  return ReadMetaHeader(stream);
}

void TFileDicomDataset::SetSOPInstanceUID(const std::string& uid) {
  // The comparison is with the field alone; an equal uid returns before the body is looked at.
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
  // at() raises std::out_of_range before anything changes, also for a negative index, which
  // becomes a huge size_t. After the removal the later items move down by one.
  std::unique_ptr<TDicomDataset> out = std::move(items_.at(static_cast<size_t>(index)));
  items_.erase(items_.begin() + index);
  return out;
}

}  // namespace vexo
