#include "dicom/BinaryElements.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "dicom/ByteOrder.h"
#include "dicom/DicomTags.h"

namespace vexo {

using namespace element_text;

namespace {

constexpr int64_t kMaxChunk = 0xFFFFFF;  // bulk data moves in pieces of at most this size

// Writes bytes, in big endian from a copy swapped per word (16-bit for OW,
// 32-bit for the 32-bit VRs named), followed by a zero byte when odd.
void WriteBulk(TStream& stream, const uint8_t* data, size_t size, bool swap16, bool swap32) {
  for (size_t done = 0; done < size;) {
    size_t n = std::min<size_t>(size - done, kMaxChunk & ~size_t{3});
    if (swap16 || swap32) {
      TBytes copy(data + done, data + done + n);
      if (swap16) SwapWords16(copy.data(), copy.size());
      if (swap32) SwapWords32(copy.data(), copy.size());
      stream.WriteBuffer(copy.data(), static_cast<int64_t>(n));
    } else {
      stream.WriteBuffer(data + done, static_cast<int64_t>(n));
    }
    done += n;
  }
  if (size & 1) {
    uint8_t zero = 0;
    stream.WriteBuffer(&zero, 1);
  }
}

void WriteItemHeader(TStream& stream, uint32_t tag, uint32_t length, bool big) {
  uint8_t b[8];
  StoreValue<uint16_t>(b, static_cast<uint16_t>(tag >> 16), big);
  StoreValue<uint16_t>(b + 2, static_cast<uint16_t>(tag & 0xFFFF), big);
  StoreValue<uint32_t>(b + 4, length, big);
  stream.WriteBuffer(b, 8);
}

uint32_t ReadLength(TStream& stream, bool big) {
  uint8_t b[4];
  stream.ReadBuffer(b, 4);
  return LoadValue<uint32_t>(b, big);
}

void CheckItemLength(TStream& stream, uint32_t length) {
  if (stream.Remaining() < static_cast<int64_t>(length))
    throw EStreamError("Data element length exceeds stream length.");
}

}  // namespace

// --- TBinaryDataElement --------------------------------------------------------------

TMemoryStream* TBinaryDataElement::GetAsStream(int index) {
  CheckIndex(index, Values.size());
  return Values[0].get();
}

void TBinaryDataElement::SetAsStream(int index, TStream& value) {
  CheckIndex(index, Values.size());
  Values[0]->CopyFrom(value, 0);
}

int TBinaryDataElement::AddStream(TStream& value) {
  if (!Values.empty()) throw EDicomDatasetException("Binary data stream already exists.");
  auto copy = std::make_unique<TMemoryStream>();
  copy->CopyFrom(value, 0);
  copy->SetPosition(0);
  Values.push_back(std::move(copy));
  return 0;
}

void TBinaryDataElement::LoadFromStream(TStream& stream, TTransferSyntax ts) {
  Values.clear();
  try {
    auto value = std::make_unique<TMemoryStream>();
    if (stream.Remaining() < static_cast<int64_t>(Header.Length)) throw EStreamError("Stream read error");
    value->SetSize(Header.Length);
    stream.ReadBuffer(value->Memory(), Header.Length);
    if (IsBigEndianTS(ts)) {
      if (Header.VR == VR_OW) SwapWords16(value->Memory(), Header.Length);
      if (Header.VR == VR_OL) SwapWords32(value->Memory(), Header.Length);
    }
    Values.push_back(std::move(value));
  } catch (const std::exception& e) {
    Status = desFailedOnRead;
    StatusMessage = std::string("Error while reading float. Message: ") + e.what();
  }
}

void TBinaryDataElement::SaveToStream(TStream& stream, TTransferSyntax ts) {
  Header.Length = GetLength(IsExplicitTS(ts), ts);
  WriteHeader(stream, ts);
  if (Values.empty()) return;
  const bool big = IsBigEndianTS(ts);
  TMemoryStream& value = *Values[0];
  WriteBulk(stream, value.Memory(), static_cast<size_t>(value.GetSize()), big && Header.VR == VR_OW,
            big && Header.VR == VR_OL);
}

void TBinaryDataElement::SkipValue(TStream& stream, TTransferSyntax, const TDataElementHeader& header) {
  stream.Seek(header.Length, soCurrent);
}

uint32_t TBinaryDataElement::GetLength(bool, TTransferSyntax) {
  return Values.empty() ? 0 : RoundEven(static_cast<uint64_t>(Values[0]->GetSize()));
}

void TBinaryDataElement::AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) {
  if (mode == dsaReplace) Values.clear();
  const int n = source.GetCount();
  for (int i = 0; i < n; ++i) AddStream(*source.GetAsStream(i));
}

std::unique_ptr<TDataElement> TBinaryDataElement::Clone() {
  auto copy = std::make_unique<TBinaryDataElement>(Header.Tag, Header.VR);
  if (!Values.empty()) copy->AddStream(*Values[0]);
  return copy;
}

// --- TImageDataElement ------------------------------------------------------------------

const TBytes& TImageDataElement::GetFragment(int index) {
  CheckIndex(index, Fragments.size());
  return Fragments[static_cast<size_t>(index)];
}

void TImageDataElement::SetFragment(int index, const TBytes& value) {
  CheckIndex(index, Fragments.size());
  Fragments[static_cast<size_t>(index)] = value;
  OffsetTable.clear();
}

int TImageDataElement::AddFragment(const TBytes& value) {
  Fragments.push_back(value);
  OffsetTable.clear();
  return static_cast<int>(Fragments.size()) - 1;
}

bool TImageDataElement::MustEncapsulate(TTransferSyntax ts) const {
  return Header.Tag == tagPixelData && TopLevel && TransferSyntaxList().IsCompressed(ts) &&
         ts != TDeflatedExplicitVRLittleEndian && ts != TJPIPReferencedDeflate;
}

namespace {

// Maps the pages of a new block that is about to be written whole in one
// call, instead of taking a page fault for each of its pages while copying;
// the pixels of a cached image (half a megabyte for a CT slice) are the
// largest block a loaded data set gets. Blocks of reused memory cost a page
// table walk; kernels without the call leave the copy to fault as before.
void PopulateForWrite(uint8_t* block, size_t size) {
#ifdef MADV_POPULATE_WRITE
  constexpr size_t kMinimum = size_t{1} << 18;  // smaller blocks mostly reuse freed memory
  if (block == nullptr || size < kMinimum) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)size;
#endif
}

}  // namespace

void TImageDataElement::LoadFromStream(TStream& stream, TTransferSyntax ts) {
  Fragments.clear();
  OffsetTable.clear();
  // Pixel data nested in an item (icon images) is native even in compressed syntaxes.
  TransferSyntax = !TopLevel && TransferSyntaxList().IsCompressed(ts) ? TExplicitVRLittleEndian : ts;
  if (Header.Length == kUndefinedLength) {
    ReadFragments(stream, ts);
    return;
  }
  try {
    // Never allocate more than the stream can hold.
    const int64_t want = Header.Length;
    const int64_t available = std::min(want, stream.Remaining());
    TBytes data;
    int64_t got = 0;
    if (const uint8_t* memory = stream.Contiguous(); memory != nullptr && available > 0) {
      // A stream in memory: one copy of the bytes, without clearing a block
      // that the copy overwrites at once.
      const int64_t at = stream.GetPosition();
      data.reserve(static_cast<size_t>(available));
      PopulateForWrite(data.data(), static_cast<size_t>(available));
      data.assign(memory + at, memory + at + available);
      stream.Seek(available, soCurrent);
      got = available;
    } else {
      data.resize(static_cast<size_t>(available));
      while (got < available) {
        int64_t n = stream.Read(data.data() + got, std::min<int64_t>(kMaxChunk, available - got));
        if (n <= 0) break;
        got += n;
      }
      data.resize(static_cast<size_t>(got));
    }
    if (got != want) {
      Status = desWarningOnRead;
      StatusMessage = "Data length differ from length stated in header.";
    }
    if (IsBigEndianTS(ts)) {
      if (Header.VR == VR_OW) SwapWords16(data.data(), data.size());
      if (Header.VR == VR_OF) SwapWords32(data.data(), data.size());
    }
    Fragments.push_back(std::move(data));
  } catch (const std::exception& e) {
    Status = desFailedOnRead;
    StatusMessage = std::string("Error while reading image data. Message: ") + e.what();
  }
}

void TImageDataElement::ReadFragments(TStream& stream, TTransferSyntax ts) {
  Encapsulated = true;
  // Encapsulated syntaxes are little endian; item tags and lengths are read in
  // the stream's byte order so that what this class writes reads back.
  const bool big = IsBigEndianTS(ts);
  try {
    uint32_t tag = ReadTag(stream, big);
    if (tag != kItemTag) {
      if (tag == kSequenceDelimitationTag) ReadLength(stream, big);  // keep the stream in step
      return;
    }
    uint32_t length = ReadLength(stream, big);  // the basic offset table
    CheckItemLength(stream, length);
    OffsetTable.resize(length);
    stream.ReadBuffer(OffsetTable.data(), length);
    bool haveData = false;
    for (;;) {
      tag = ReadTag(stream, big);
      length = ReadLength(stream, big);
      if (tag == kSequenceDelimitationTag) break;
      if (tag != kItemTag) {
        Status = haveData ? desWarningOnRead : desFailedOnRead;
        StatusMessage = "Unexpected item tag in image sequence.";
        break;
      }
      CheckItemLength(stream, length);
      TBytes fragment(length);
      stream.ReadBuffer(fragment.data(), length);
      haveData = haveData || length > 0;
      Fragments.push_back(std::move(fragment));
    }
  } catch (const std::exception& e) {
    Status = desFailedOnRead;
    StatusMessage = std::string("Error while loading image data element. Message: ") + e.what();
  }
}

uint32_t TImageDataElement::GetLength(bool, TTransferSyntax ts) {
  if (Fragments.empty()) return 0;
  if (Fragments.size() > 1 || Encapsulated || MustEncapsulate(ts)) return kUndefinedLength;
  return RoundEven(Fragments[0].size());
}

void TImageDataElement::SaveToStream(TStream& stream, TTransferSyntax ts) {
  if (MustEncapsulate(ts)) Encapsulated = true;
  const bool big = IsBigEndianTS(ts);
  Header.Length = GetLength(IsExplicitTS(ts), ts);
  WriteHeader(stream, ts);
  // Without fragments nothing follows the header (length 0), encapsulated or not.
  const bool fragmented = IsFragmented();
  if (fragmented) {
    WriteItemHeader(stream, kItemTag, RoundEven(OffsetTable.size()), big);
    WriteBulk(stream, OffsetTable.data(), OffsetTable.size(), false, false);
  }
  const bool swap = big && Header.VR != VR_OB && Header.VR != VR_UN;
  for (const TBytes& fragment : Fragments) {
    if (fragmented) WriteItemHeader(stream, kItemTag, RoundEven(fragment.size()), big);
    WriteBulk(stream, fragment.data(), fragment.size(), swap && Header.VR == VR_OW, swap && Header.VR == VR_OF);
  }
  if (fragmented) WriteItemHeader(stream, kSequenceDelimitationTag, 0, big);
}

void TImageDataElement::SkipValue(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header) {
  if (header.Length != kUndefinedLength) {
    stream.Seek(header.Length, soCurrent);
    return;
  }
  const bool big = IsBigEndianTS(ts);
  try {
    uint32_t tag = ReadTag(stream, big);
    if (tag != kItemTag) {
      if (tag == kSequenceDelimitationTag) ReadLength(stream, big);
      return;
    }
    for (;;) {
      uint32_t length = ReadLength(stream, big);
      if (tag == kSequenceDelimitationTag) break;
      if (tag == kItemTag) {
        CheckItemLength(stream, length);
        stream.Seek(length, soCurrent);
      }
      tag = ReadTag(stream, big);
    }
  } catch (const std::exception& e) {
    Status = desFailedOnRead;
    StatusMessage = std::string("Error while loading image data element. Message: ") + e.what();
  }
}

void TImageDataElement::AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) {
  auto* src = dynamic_cast<TImageDataElement*>(&source);
  if (mode == dsaReplace) {
    Fragments.clear();
    if (src) TransferSyntax = src->TransferSyntax;
  }
  const bool ownWereEmpty = Fragments.empty();
  const int n = source.GetCount();
  for (int i = 0; i < n; ++i) AddFragment(source.GetFragment(i));
  if (src) {
    if (TransferSyntax == TUnkownTS) TransferSyntax = src->TransferSyntax;
    // Values taken over whole keep their form: a single compressed fragment
    // must stay encapsulated, and the frames keep their offsets.
    if (ownWereEmpty) {
      Encapsulated = src->Encapsulated;
      OffsetTable = src->OffsetTable;
    }
  }
}

std::unique_ptr<TDataElement> TImageDataElement::Clone() {
  auto copy = std::make_unique<TImageDataElement>(Header.Tag, Header.VR);
  copy->Fragments = Fragments;
  copy->OffsetTable = OffsetTable;
  copy->Encapsulated = Encapsulated;
  copy->TopLevel = TopLevel;
  copy->TransferSyntax = TransferSyntax;
  return copy;
}

}  // namespace vexo
