/*
 * Holds a DICOM data set as an owned list of elements and moves it between memory and streams.
 * Loading parses headers in a loop, chooses an element class by VR and appends the result;
 * deflated input is first inflated into a temporary stream. Bulk data can be skipped, in which
 * case its position is noted so that LoadSkippedData can fetch it later from the same source.
 * Saving recalculates group lengths while it writes. Read problems end up in Status and
 * StatusMessage, whereas errors while saving are thrown to the caller.
 */
#include "dicom/DicomDataset.h"

#include <zlib.h>

#include <algorithm>

#include "dicom/BinaryElements.h"
#include "dicom/ByteOrder.h"
#include "dicom/DataDictionary.h"
#include "dicom/DateTimeElement.h"
#include "dicom/HugeStream.h"
#include "dicom/NumericElements.h"
#include "dicom/SequenceElement.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

constexpr uint32_t kPixelDataTag = 0x7FE00010;
constexpr uint32_t kPixelRepresentationTag = 0x00280103;
// Size of both the input and output buffers for zlib. The write loop also relies on it to
// recognise the last block, by a read that returns fewer bytes.
constexpr int kDeflateBlock = 65535;

bool IsImageTag(uint32_t tag) {
  // Overlay data repeats over the groups 60xx, so the low byte of the group is masked out:
  // 60003000 and 60023000 both match.
  return tag == kPixelDataTag || ((tag & 0xFF000000) == 0x60000000 && (tag & 0xFFFF) == 0x3000);
}

// Bulk data that reading can skip and writing can leave out: (0040,0000)
// itself and everything before it never is.
bool IsLeftOut(uint32_t tag) { return tag > 0x00400000 && IsBulkDataTag(tag); }

// VRs whose value may have undefined length: sequences, UN sequences and
// encapsulated byte values.
bool MayBeUndefined(TValueRep vr) {
  return vr == VR_SQ || vr == VR_UN || vr == VR_OB || vr == VR_OW || vr == VR_OL;
}

}  // namespace

// Matches by tag alone, regardless of VR or length. The masks accept any low group byte, so
// 50023000 and 60023000 count as bulk data just like 50003000 and 60003000.
bool IsBulkDataTag(uint32_t tag) {
  const uint32_t group = tag >> 16;
  const uint32_t element = tag & 0xFFFF;
  if (tag == kPixelDataTag || tag == 0x56000020 || tag == 0x00420011) return true;
  if ((group & 0xFF00) == 0x6000 && element == 0x3000) return true;
  if ((group & 0xFF00) == 0x5000 && (element == 0x3000 || element == 0x200C)) return true;
  return false;
}

TDicomDataset::~TDicomDataset() = default;

// --- building and searching ---------------------------------------------------------------

TDataElement* TDicomDataset::AddElement(std::unique_ptr<TDataElement> element) {
  // The raw pointer is taken before ownership moves into the list, so it stays valid for the
  // return value.
  TDataElement* e = element.get();
  // A date element has to follow the setting of the data set it joins, whatever it was created
  // with.
  if (auto* dt = dynamic_cast<TDateTimeDataElement*>(e)) dt->SetRangeMatching(DateTimeRangeMatching);
  const uint32_t tag = e->GetTag();
  // Comparing with the last tag first avoids a search when elements arrive in ascending order. A
  // duplicate goes in front of its equal: adding 20 to 10, 20, 30 puts it at index 1, and
  // FindElement then returns the new one. In an unsorted data set it goes to the end and the older
  // one is found.
  if (Sorted && !elements_.empty() && elements_.back()->GetTag() >= tag) {
    auto at = std::find_if(elements_.begin(), elements_.end(),
                           [tag](const std::unique_ptr<TDataElement>& x) { return x->GetTag() >= tag; });
    elements_.insert(at, std::move(element));
  } else {
    elements_.push_back(std::move(element));
  }
  return e;
}

// Returns nullptr when the dictionary gives no definite VR for the tag, so callers must expect
// that for unknown tags. It does not look for an existing element; calling it twice adds two.
TDataElement* TDicomDataset::AddNewElement(uint32_t tag) {
  const TValueRep vr = DataDictionary().GetVR(tag);
  if (vr == VR_UN || vr == VR_XS || vr == VR_NONE) return nullptr;
  std::unique_ptr<TDataElement> element;
  if (tag == kPixelDataTag && (vr == VR_OB || vr == VR_OL || vr == VR_OW)) {
    element = std::make_unique<TImageDataElement>(tag, vr);
  } else {
    element = CreateDataElement(tag);
  }
  if (!element) return nullptr;
  return AddElement(std::move(element));
}

// Searches linearly because neither unsorted data sets nor loaded ones are guaranteed to be in tag
// order. Nested items are not searched, and the first of several equal tags wins.
TDataElement* TDicomDataset::FindElement(uint32_t tag) const {
  for (const auto& e : elements_) {
    if (e->GetTag() == tag) return e.get();
  }
  return nullptr;
}

// The returned owner is dropped at once, which destroys the element; the caller's pointer is
// invalid afterwards.
void TDicomDataset::RemoveElement(TDataElement* element) { ExtractElement(element); }

// Hands ownership to the caller. The element is identified by address, not by tag, and one that is
// not in this level gives nullptr and changes nothing.
std::unique_ptr<TDataElement> TDicomDataset::ExtractElement(TDataElement* element) {
  auto it = std::find_if(elements_.begin(), elements_.end(),
                         [element](const std::unique_ptr<TDataElement>& x) { return x.get() == element; });
  if (it == elements_.end()) return nullptr;
  std::unique_ptr<TDataElement> out = std::move(*it);
  elements_.erase(it);
  return out;
}

void TDicomDataset::Clear() {
  elements_.clear();
  Status = DdsOK;
  StatusMessage.clear();
}

// Empty means that no value exists at any depth. A sequence whose items hold nothing but empty
// elements still counts as empty, although its own count is above zero.
bool TDicomDataset::IsEmpty() {
  for (const auto& e : elements_) {
    // The class is tested besides the VR because a UN value of undefined length is also read into
    // a sequence element.
    if (e->GetVR() == VR_SQ || dynamic_cast<TSequenceDataElement*>(e.get()) != nullptr) {
      for (int i = 0; i < e->GetCount(); ++i) {
        if (!e->GetItem(i)->IsEmpty()) return false;
      }
    } else if (e->GetCount() > 0) {
      return false;
    }
  }
  return true;
}

void TDicomDataset::RemoveEmptyElements() {
  // Works from the inside out: items are cleaned first, then items left without elements are
  // deleted, and the final pass removes sequences that lost all their items. With
  // 00400100[00400001] and no value in 00400001, everything disappears.
  for (const auto& e : elements_) {
    auto* sq = dynamic_cast<TSequenceDataElement*>(e.get());
    if (sq == nullptr) continue;
    // Runs backwards so that deleting an item does not shift the ones still to be visited.
    for (int i = sq->GetCount() - 1; i >= 0; --i) {
      sq->Items[static_cast<size_t>(i)]->RemoveEmptyElements();
      if (sq->Items[static_cast<size_t>(i)]->GetCount() == 0) sq->DeleteItem(i);
    }
  }
  std::erase_if(elements_, [](const std::unique_ptr<TDataElement>& e) { return e->GetCount() == 0; });
}

void TDicomDataset::SetDateTimeRangeMatching(bool value) {
  // Nested items are reached only when the value changes at this level.
  if (value == DateTimeRangeMatching) return;
  DateTimeRangeMatching = value;
  for (const auto& e : elements_) {
    if (auto* sq = dynamic_cast<TSequenceDataElement*>(e.get())) {
      sq->RangeMatching = value;
      for (auto& item : sq->Items) item->SetDateTimeRangeMatching(value);
    } else if (auto* dt = dynamic_cast<TDateTimeDataElement*>(e.get())) {
      dt->SetRangeMatching(value);
    }
  }
}

// --- reading ---------------------------------------------------------------------------------

TValueRep TDicomDataset::ResolveXS(uint32_t tag) const {
  // These tags take their signedness from Pixel Representation: 1 makes the value SS, 0 or a
  // missing value US. That element has a lower tag, so in an ascending stream it is already loaded
  // when they arrive. Only this level is searched.
  const bool pixelRelated = (tag >= 0x00280104 && tag <= 0x00280109) || tag == 0x00280110 || tag == 0x00280111 ||
                            tag == 0x00280120;
  if (pixelRelated) {
    TDataElement* rep = FindElement(kPixelRepresentationTag);
    if (rep != nullptr && rep->GetCount() > 0) {
      try {
        if (rep->GetAsInteger(0) != 0) return VR_SS;
      } catch (const EDicomDatasetException&) {
        // A Pixel Representation that is no number leaves the value unsigned.
      }
    }
  }
  return VR_US;
}

std::unique_ptr<TDataElement> TDicomDataset::ReadElement(TStream& stream, TTransferSyntax ts,
                                                         TDataElementHeader& header) {
  // Chooses the element class from the VR. VR_XS must be resolved beforehand, otherwise it would
  // fall into the default branch and be treated like UN.
  switch (header.VR) {
    case VR_AE: case VR_CS: case VR_LO: case VR_LT: case VR_PN: case VR_SH:
    case VR_ST: case VR_UC: case VR_UI: case VR_UR: case VR_UT:
      return TDataElement::CreateFromStream<TStringDataElement>(stream, ts, header);
    case VR_AS: case VR_DA: case VR_DT: case VR_TM:
      return TDataElement::CreateFromStream<TDateTimeDataElement>(stream, ts, header, DateTimeRangeMatching);
    case VR_AT: case VR_IS: case VR_SL: case VR_SS: case VR_UL: case VR_US:
      return TDataElement::CreateFromStream<TIntegerDataElement>(stream, ts, header);
    case VR_DS: case VR_FL: case VR_FD: case VR_OD: case VR_OF:
      return TDataElement::CreateFromStream<TFloatDataElement>(stream, ts, header);
    case VR_SQ:
      return TDataElement::CreateFromStream<TSequenceDataElement>(stream, ts, header, DateTimeRangeMatching);
    case VR_OB: case VR_OL: case VR_OW:
      // A byte value of undefined length can only be a list of fragments.
      if (IsImageTag(header.Tag) || header.Length == kUndefinedLength) {
        return TDataElement::CreateFromStream<TImageDataElement>(stream, ts, header, TopLevel);
      }
      return TDataElement::CreateFromStream<TBinaryDataElement>(stream, ts, header);
    default:  // VR_UN
      // Undefined length marks a sequence here. Its content is read with TUnkownTS instead of the
      // transfer syntax of the surrounding data set.
      if (header.Length == kUndefinedLength) {
        return TDataElement::CreateFromStream<TSequenceDataElement>(stream, TUnkownTS, header,
                                                                    DateTimeRangeMatching);
      }
      // Short unknown values, up to 1023 bytes, are kept as strings, longer ones as binary data.
      if (header.Length < 1024) return TDataElement::CreateFromStream<TStringDataElement>(stream, ts, header);
      return TDataElement::CreateFromStream<TBinaryDataElement>(stream, ts, header);
  }
}

void TDicomDataset::TakeElementStatus(const TDataElement& element) {
  // Keeps the most serious result over all elements: DdsErrorInDataElement is final, an error with
  // saved data replaces a warning, and a warning is recorded only while the status is still DdsOK.
  if (element.Status == desOK || Status == DdsErrorInDataElement) return;
  switch (element.Status) {
    case desFailedOnRead:
      Status = DdsErrorInDataElement;
      StatusMessage = "Error in data element.";
      break;
    case desFailedOnReadSavedData:
      Status = DdsErrorInDataElementSavedData;
      StatusMessage = "Error in data element. Data saved.";
      break;
    case desWarningOnRead:
      if (Status == DdsOK) {
        Status = DdsWarningInDataELement;
        StatusMessage = "Warning in data element.";
      }
      break;
    default:
      break;
  }
}

// Appends elements until the stream ends, an item or delimiter tag appears, or, with a stopGroup
// other than -1, another group begins. With stopGroup 2 it reads group 0002 and leaves the stream
// at the first header after it. Exceptions become DdsFailed, and the elements read so far are
// kept.
void TDicomDataset::ReadElements(TStream& stream, TTransferSyntax ts, bool skipBulkData, int stopGroup) {
  const bool big = IsBigEndianTS(ts);
  const bool isExplicit = IsExplicitTS(ts);
  try {
    int64_t size = stream.GetSize();
    while (stream.GetPosition() < size) {
      // Needed twice: to return to the header when the element belongs to the caller, and as the
      // position recorded for skipped data.
      const int64_t start = stream.GetPosition();
      TDataElementHeader header = TDataElementHeader::CreateFromStream(stream, big, isExplicit);
      const uint32_t group = header.Tag >> 16;
      if (group == 0xFFFE || (big && (header.Tag & 0xFFFF) == 0xFEFF)) {
        stream.SetPosition(start);
        break;
      }
      if (stopGroup != -1 && group != static_cast<uint32_t>(stopGroup)) {
        stream.SetPosition(start);
        break;
      }
      // Without a valid header the start of the next element is unknown, so reading cannot
      // continue.
      if (header.Status == EhsFailed) {
        Status = DdsFailed;
        StatusMessage = "Error while reading data element header. Stream position: " +
                        std::to_string(stream.GetPosition());
        break;
      }
      if (skipBulkData && IsLeftOut(header.Tag)) {
        // The position is that of the header, not the value, because LoadSkippedData parses the
        // header again.
        SkippedData.push_back({header.Tag, start});
        // An undefined length gives no number of bytes to jump over, so the image element has to
        // find the end of the value.
        if (header.Tag == kPixelDataTag || header.Length == kUndefinedLength) {
          TImageDataElement skipper(header, TopLevel);
          skipper.SkipValue(stream, ts, header);
          TakeElementStatus(skipper);
        } else {
          TBinaryDataElement skipper(header);
          skipper.SkipValue(stream, ts, header);
        }
        continue;
      }
      const int64_t valueStart = stream.GetPosition();
      // Checked before the value is read. With a value start of 100, a length of 20 and a stream
      // size of 110, the end at 120 lies outside and the load fails. Undefined length passes only
      // for the VRs that permit it.
      if (header.Length == kUndefinedLength ? !MayBeUndefined(header.VR)
                                            : valueStart + header.Length > size) {
        throw EDicomDatasetException("Data element length excceds stream.");
      }
      if (header.VR == VR_XS) header.VR = ResolveXS(header.Tag);
      std::unique_ptr<TDataElement> element = ReadElement(stream, ts, header);
      // A value of defined length ends at its start plus its length, whatever
      // its reader made of the bytes.
      if (header.Length != kUndefinedLength) stream.SetPosition(valueStart + header.Length);
      TakeElementStatus(*element);
      // Appended directly and not through AddElement, so loaded elements keep the order of the
      // stream even in a sorted data set.
      elements_.push_back(std::move(element));
    }
  } catch (const std::exception& e) {
    Status = DdsFailed;
    StatusMessage = std::string("Errror while loading data set. Message: ") + e.what();
  }
}

// Returns false for damaged or truncated input, but the target keeps what was decoded up to then.
// The target is left at its end, so it must be rewound before parsing.
bool TDicomDataset::Inflate(TStream& stream, TStream& target) {
  z_stream z{};
  // Negative window bits select raw deflate data without a zlib header, the form that SaveToStream
  // writes.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  std::vector<uint8_t> in(kDeflateBlock), out(kDeflateBlock);
  int rc = Z_OK;
  bool ok = true;
  bool first = true;
  try {
    while (rc != Z_STREAM_END) {
      const int64_t n = stream.Read(in.data(), kDeflateBlock);
      if (n <= 0) {
        // No bytes at all is an empty data set; otherwise the deflate data
        // ends before its last block.
        ok = first;
        break;
      }
      first = false;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
      // A full output buffer may mean that more output is waiting for the same input, so inflate
      // is repeated until the buffer is not filled.
      do {
        z.next_out = out.data();
        z.avail_out = kDeflateBlock;
        rc = inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible. It occurs when the previous round
        // filled the buffer exactly and nothing was left over, so the loop simply ends.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          ok = false;
          break;
        }
        target.WriteBuffer(out.data(), kDeflateBlock - z.avail_out);
      } while (rc != Z_STREAM_END && z.avail_out == 0);
      if (!ok) break;
    }
  } catch (const std::exception&) {
    // Stream exceptions are turned into a result so that inflateEnd below still frees the zlib
    // state.
    ok = false;
  }
  inflateEnd(&z);
  return ok;
}

// Elements are added to those already present; nothing is cleared first.
void TDicomDataset::LoadFromStream(TStream& stream, TTransferSyntax ts, bool skipBulkData) {
  if (ts != TDeflatedExplicitVRLittleEndian) {
    ReadElements(stream, ts, skipBulkData, -1);
    return;
  }
  THugeStream inflated(kDatasetMemoryLimit);
  bool ok;
  try {
    ok = Inflate(stream, inflated);
  } catch (const std::exception&) {
    ok = false;
  }
  inflated.SetPosition(0);
  // Whatever could be inflated is parsed even after a failure, which keeps the readable elements.
  ReadElements(inflated, TExplicitVRLittleEndian, skipBulkData, -1);
  // Set after parsing, so that the decoding error replaces any status that the partial data
  // produced.
  if (!ok) {
    Status = DdsFailed;
    StatusMessage = "Error while decoding deflated data.";
  }
}

// Needs the stream and transfer syntax of the original load, since the recorded positions refer to
// them. A failure is noted in the status and the next entry is still tried.
void TDicomDataset::LoadSkippedData(TStream& stream, TTransferSyntax ts) {
  TStream* source = &stream;
  std::unique_ptr<THugeStream> inflated;
  if (ts == TDeflatedExplicitVRLittleEndian) {
    inflated = std::make_unique<THugeStream>(kDatasetMemoryLimit);
    // Positions of deflated data count inflated bytes, so everything is inflated again. The stream
    // must stand at the start of the deflated data.
    if (!Inflate(stream, *inflated)) {
      Status = DdsFailed;
      StatusMessage = "Error while decoding deflated data.";
      return;
    }
    source = inflated.get();
    ts = TExplicitVRLittleEndian;
  }
  const bool big = IsBigEndianTS(ts);
  const bool isExplicit = IsExplicitTS(ts);
  for (const TSkipDataInfo& info : SkippedData) {
    try {
      source->SetPosition(info.Position);
      TDataElementHeader header = TDataElementHeader::CreateFromStream(*source, big, isExplicit);
      // A different tag at the recorded position shows that this is not the source the position
      // came from.
      if (header.Status == EhsFailed || header.Tag != info.Tag) {
        Status = DdsFailed;
        StatusMessage = "Error while reading data element header.";
        continue;
      }
      // An element that already exists is kept, so a second call adds no duplicates.
      if (FindElement(header.Tag) != nullptr) continue;
      std::unique_ptr<TDataElement> element;
      if (header.Tag == kPixelDataTag) {
        element = TDataElement::CreateFromStream<TImageDataElement>(*source, ts, header, TopLevel);
      } else if (header.Length == kUndefinedLength) {
        element = TDataElement::CreateFromStream<TImageDataElement>(*source, ts, header, TopLevel);
      } else {
        if (header.Length > source->Remaining()) throw EDicomDatasetException("Data element length excceds stream.");
        element = TDataElement::CreateFromStream<TBinaryDataElement>(*source, ts, header);
      }
      if (element->Status == desFailedOnRead) {
        Status = DdsErrorInDataElement;
        StatusMessage = "Error in data element.";
      } else if (element->Status == desWarningOnRead) {
        Status = DdsWarningInDataELement;
        StatusMessage = "Warning in data element.";
      }
      // In its place among the loaded elements (sorted data sets), not behind them.
      AddElement(std::move(element));
    } catch (const std::exception& e) {
      Status = DdsFailed;
      StatusMessage = std::string("Errror while loading data set. Message: ") + e.what();
    }
  }
}

// --- writing ---------------------------------------------------------------------------------

void TDicomDataset::UpdateGroupLength(TDataElement& element, bool isExplicit, TTransferSyntax ts,
                                      bool withoutBulkData) {
  // The group length is the sum of header and value sizes of the group's other elements. Two
  // elements with 8 byte headers and values of 10 and 4 bytes give 18 + 12 = 30.
  const uint16_t group = element.GetGroupNumber();
  uint64_t sum = 0;
  for (const auto& e : elements_) {
    if (e.get() == &element || e->GetGroupNumber() != group) continue;
    if (withoutBulkData && IsLeftOut(e->GetTag())) continue;  // not written, not counted
    const uint32_t length = e->GetLength(isExplicit, ts);
    // One element of undefined length makes the length of the whole group undefined.
    if (length == kUndefinedLength) {
      sum = kUndefinedLength;
      break;
    }
    sum += static_cast<uint64_t>(e->GetHeaderSize(isExplicit)) + length;
  }
  const auto value = static_cast<int64_t>(std::min<uint64_t>(sum, kUndefinedLength));
  // The result is stored in the element itself, so saving modifies the data set.
  if (element.GetCount() == 0) {
    element.AddInteger(value);
  } else {
    element.SetAsInteger(0, value);
  }
}

void TDicomDataset::SaveElements(TStream& stream, TTransferSyntax ts, bool withoutBulkData) {
  const bool isExplicit = IsExplicitTS(ts);
  for (const auto& e : elements_) {
    if (withoutBulkData && IsLeftOut(e->GetTag())) continue;
    // Element number 0 is the group length. It is recalculated right before it is written because
    // it depends on the transfer syntax and on whether bulk data is left out.
    if (e->GetElementNumber() == 0 && dynamic_cast<TIntegerDataElement*>(e.get()) != nullptr) {
      UpdateGroupLength(*e, isExplicit, ts, withoutBulkData);
    }
    e->SaveToStream(stream, ts);
  }
}

void TDicomDataset::SaveToStream(TStream& stream, TTransferSyntax ts, bool withoutBulkData) {
  // Writes no bytes at all, not even an empty deflate stream; Inflate accepts that as an empty
  // data set.
  if (elements_.empty()) return;
  if (ts != TDeflatedExplicitVRLittleEndian) {
    SaveElements(stream, ts, withoutBulkData);
    return;
  }
  THugeStream plain(kDatasetMemoryLimit);
  SaveElements(plain, TExplicitVRLittleEndian, withoutBulkData);
  plain.SetPosition(0);

  z_stream z{};
  // Compression level 1 favours speed over size.
  if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw EDicomDatasetException("Error while encoding deflated data.");
  }
  std::vector<uint8_t> in(kDeflateBlock), out(kDeflateBlock);
  try {
    int flush = Z_NO_FLUSH;
    do {
      const int64_t n = plain.Read(in.data(), kDeflateBlock);
      // A short read marks the end. If the data is an exact multiple of the block size, say 131070
      // bytes, a third read returns 0 and finishes the stream without further input.
      flush = n < kDeflateBlock ? Z_FINISH : Z_NO_FLUSH;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(std::max<int64_t>(n, 0));
      // Repeats until the output buffer is not filled, which shows that zlib holds no more output
      // for this step.
      do {
        z.next_out = out.data();
        z.avail_out = kDeflateBlock;
        deflate(&z, flush);
        stream.WriteBuffer(out.data(), kDeflateBlock - z.avail_out);
      } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
  } catch (...) {
    // Frees the zlib state before the error is passed on to the caller.
    deflateEnd(&z);
    throw;
  }
  deflateEnd(&z);
}

uint32_t TDicomDataset::GetItemLength(bool isExplicit, TTransferSyntax ts) {
  uint64_t sum = 0;
  for (const auto& e : elements_) {
    const uint32_t length = e->GetLength(isExplicit, ts);
    if (length == kUndefinedLength) return kUndefinedLength;
    sum += static_cast<uint64_t>(e->GetHeaderSize(isExplicit)) + length;
    // An empty group length element has no value yet, but saving will give it one of 4 bytes, so
    // that is counted in advance.
    if (e->GetElementNumber() == 0 && e->GetCount() == 0 && dynamic_cast<TIntegerDataElement*>(e.get()) != nullptr) {
      sum += 4;
    }
  }
  // Sums beyond 32 bits are capped at the value for undefined length instead of wrapping around.
  return static_cast<uint32_t>(std::min<uint64_t>(sum, kUndefinedLength));
}

// --- copying ---------------------------------------------------------------------------------

void TDicomDataset::Assign(TDicomDataset& source, TDicomDatasetAssignMode mode) {
  if (&source == this) return;
  // Settings and status are taken over in every mode, even when the target serves as a filter.
  // Sorted has to be set before the loop because AddElement uses it to place new elements.
  TopLevel = source.TopLevel;
  SkippedData = source.SkippedData;
  Sorted = source.Sorted;
  Status = source.Status;
  StatusMessage = source.StatusMessage;
  for (const auto& p : source.elements_) {
    TDataElement* q = FindElement(p->GetTag());
    // Presence decides, not content: an element of the target blocks the copy even when it holds
    // no value.
    if (mode == dsaAddIfEmpty && q != nullptr) continue;
    if (q == nullptr && mode != dsaAddOnlyExistingElements) {
      // The clone provides the right class and VR but is emptied at once; its values come from
      // AssignValues, which also receives the mode.
      std::unique_ptr<TDataElement> copy = p->Clone();
      copy->Clear();
      q = AddElement(std::move(copy));
    }
    if (q == nullptr) continue;
    if (mode == dsaStructureOnlyNoValues) {
      if (auto* dt = dynamic_cast<TDateTimeDataElement*>(q)) dt->SetRangeType(rtNone);
      // Plain elements stop here without values. Sequences go on, because their items are part of
      // the structure.
      if (dynamic_cast<TSequenceDataElement*>(q) == nullptr) continue;
    }
    q->AssignValues(*p, mode);
  }
}

std::unique_ptr<TDicomDataset> ReadDatasetStream(TStream& stream, TTransferSyntax ts, bool rangeMatching) {
  auto dataset = std::make_unique<TDicomDataset>();
  // Must come before loading, since date elements and sequences receive the setting when they are
  // created.
  dataset->SetDateTimeRangeMatching(rangeMatching);
  dataset->LoadFromStream(stream, ts, false);
  return dataset;
}

// Warnings do not count as failure. After ReadDatasetStream this is the way to detect a bad read,
// because a data set is returned even then.
bool DatasetReadFailed(const TDicomDataset& dataset) {
  return dataset.Status == DdsFailed || dataset.Status == DdsErrorInDataElement ||
         dataset.Status == DdsErrorInDataElementSavedData;
}

}  // namespace vexo
