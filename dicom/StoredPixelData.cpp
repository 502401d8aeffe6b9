/*
 * Finds the pixel data element in a file and reads single frames from it without loading the whole
 * value. TPixelDataLayout::Read walks the item headers once and records where the value, the
 * offset table and the fragments lie; the two frame readers then work from that record, so Read
 * must have succeeded on the same file before. EncapsulatedFrameFragments decides which fragments
 * form a frame. TIStreamReader lets a std::istream serve as the TStream these functions read from.
 */
#include "dicom/StoredPixelData.h"

#include <algorithm>

#include "dicom/ByteOrder.h"
#include "dicom/DicomDataset.h"
#include "dicom/ElementHeader.h"

namespace vexo {

namespace {
// (7FE0,0001): the dictionary table leaves the extended offset table out.
constexpr uint32_t kExtendedOffsetTableTag = 0x7FE00001;
}  // namespace

// Returns a copy of the table's bytes, or an empty result if the element is absent or has no
// value.
TBytes ExtendedOffsetTableOf(TDicomDataset& dataset) {
  TBytes bytes;
  if (TDataElement* table = dataset.FindElement(kExtendedOffsetTableTag); table != nullptr && table->GetCount() > 0)
    if (TMemoryStream* stream = table->GetAsStream(0))
      bytes.assign(stream->Memory(), stream->Memory() + stream->GetSize());
  return bytes;
}

// Only big endian data changes, OW in units of 2 bytes and OF in units of 4; data with another VR,
// such as OB, stays as it is.
void SwapNativePixelWords(TTransferSyntax ts, TValueRep vr, uint8_t* data, size_t size) {
  if (!IsBigEndianTS(ts)) return;
  if (vr == VR_OW) SwapWords16(data, size);
  if (vr == VR_OF) SwapWords32(data, size);
}

namespace {

constexpr uint32_t kStoredPixelDataTag = 0x7FE00010;
constexpr int64_t kItemHeaderBytes = 8;

// Starts at the highest byte and shifts it up: the bytes 10 01 00 00 give 0x110, or 272.
uint64_t LittleEndianValue(const uint8_t* p, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// One offset per frame, bytesEach 4 or 8; empty unless the table has exactly that many.
std::vector<uint64_t> FrameOffsets(const TBytes& table, int bytesEach, int frames) {
  std::vector<uint64_t> offsets;
  // Three frames with 4-byte offsets need exactly 12 bytes. A table of another size is treated as
  // absent, which also keeps the loop below inside the buffer.
  if (frames <= 0 || table.size() != static_cast<size_t>(frames) * static_cast<size_t>(bytesEach)) return offsets;
  offsets.reserve(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) offsets.push_back(LittleEndianValue(table.data() + i * bytesEach, bytesEach));
  return offsets;
}

// Reads exactly count bytes at offset; false when the file ends first.
bool ReadAt(TStream& file, int64_t offset, int64_t count, uint8_t* into) {
  file.SetPosition(offset);
  int64_t got = 0;
  // A single Read may deliver less than asked, so it is repeated until the count is reached or
  // nothing more comes.
  while (got < count) {
    const int64_t n = file.Read(into + got, count - got);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

}  // namespace

// --- TIStreamReader ----------------------------------------------------------------------

TIStreamReader::TIStreamReader(std::unique_ptr<std::istream> in) : in_(std::move(in)) {
  if (!in_) throw EStreamError("No stream to read.");
  in_->seekg(0, std::ios::end);
  const std::streamoff end = in_->tellg();
  // tellg gives -1 when the stream cannot tell its position; the size is then 0 and every Read
  // returns 0.
  size_ = end < 0 ? 0 : static_cast<int64_t>(end);
  // Clears a failure left by probing the end, because seekg does nothing useful while the fail bit
  // is set.
  in_->clear();
  in_->seekg(0, std::ios::beg);
}

int64_t TIStreamReader::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= size_) return 0;
  count = std::min(count, size_ - pos_);
  // Seek only changes pos_; the real stream is moved here, and only if it stands elsewhere.
  // Consecutive reads therefore need no seeking.
  if (inPos_ != pos_) {
    in_->clear();
    in_->seekg(static_cast<std::streamoff>(pos_), std::ios::beg);
  }
  in_->read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
  const int64_t got = static_cast<int64_t>(in_->gcount());
  if (in_->bad()) {
    inPos_ = -1;
    throw EStreamError("Stream read error");
  }
  pos_ += got;
  // A short read sets the end and fail bits. Marking the position unknown forces a clear and a
  // seek before the next read.
  inPos_ = in_->good() ? pos_ : -1;
  return got;
}

int64_t TIStreamReader::Write(const void*, int64_t) { throw EStreamError("Stream write error: read-only stream"); }

int64_t TIStreamReader::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : size_;
  const int64_t pos = base + offset;
  // Only positions before the start are refused. A position past the end is accepted, and Read
  // then returns 0.
  if (pos < 0) throw EStreamError("Invalid stream position");
  pos_ = pos;
  return pos_;
}

void TIStreamReader::SetSize(int64_t) { throw EStreamError("Stream write error: read-only stream"); }

// --- frames of encapsulated data -------------------------------------------------------------

bool EncapsulatedFrameFragments(const std::vector<int64_t>& fragmentSizes, int frames, int index,
                                const TBytes& basicOffsetTable, const TBytes* extendedOffsetTable, size_t& first,
                                size_t& count) {
  // first and count have a meaning only when the function returns true; the final check can still
  // fail after they were set.
  first = count = 0;
  const size_t fragments = fragmentSizes.size();
  if (frames <= 0 || index < 0 || index >= frames || fragments == 0) return false;
  // With as many fragments as frames, each frame is taken to be one fragment and the offset tables
  // are not consulted.
  if (fragments == static_cast<size_t>(frames)) {
    first = static_cast<size_t>(index);
    count = 1;
    return true;
  }
  if (frames == 1) {
    count = fragments;
    return true;
  }
  std::vector<uint64_t> offsets = FrameOffsets(basicOffsetTable, 4, frames);
  // The extended table, with 8 bytes per offset, is used only if the basic one does not have an
  // entry for every frame.
  if (offsets.empty() && extendedOffsetTable != nullptr) offsets = FrameOffsets(*extendedOffsetTable, 8, frames);
  if (offsets.empty()) return false;
  const uint64_t begin = offsets[static_cast<size_t>(index)];
  const bool last = index + 1 == frames;
  // No offset follows the last frame, so it takes all remaining fragments.
  const uint64_t end = last ? UINT64_MAX : offsets[static_cast<size_t>(index) + 1];
  uint64_t position = 0;
  bool started = false;
  // Offsets count from the first fragment's item header, and each fragment adds 8 plus its size.
  // With sizes 100, 50 and 80 the items start at 0, 108 and 166. Given the offsets 0 and 166,
  // frame 0 is the first two fragments and frame 1 is the third.
  for (size_t i = 0; i < fragments; ++i) {
    if (position == begin && !started) {
      started = true;
      first = i;
    }
    if (position >= end) break;
    if (started) ++count;
    position += static_cast<uint64_t>(kItemHeaderBytes + fragmentSizes[i]);
  }
  // A frame that starts between two items, or whose end is no item boundary, is not located.
  return started && count > 0 && (last || position == end);
}

// --- TPixelDataLayout ------------------------------------------------------------------------

bool TPixelDataLayout::Read(TStream& file, int64_t headerPosition, TTransferSyntax ts) {
  const bool big = IsBigEndianTS(ts);
  Fragments.clear();
  OffsetTable.clear();
  try {
    const int64_t size = file.GetSize();
    file.SetPosition(headerPosition);
    Header = TDataElementHeader::CreateFromStream(file, big, IsExplicitTS(ts));
    // The position must lead to a readable header of the pixel data element itself; anything else
    // is refused.
    if (Header.Status != EhsOK || Header.Tag != kStoredPixelDataTag) return false;
    const int64_t start = file.GetPosition();
    if (Header.Length != kUndefinedLength) {
      Encapsulated = false;
      Value = {start, Header.Length};
      // For native data no pixel is read here; the value only has to fit into the file.
      return start + Value.Length <= size;
    }
    Encapsulated = true;
    // Encapsulated items are read in the stream's byte order, as the element reader does.
    int64_t at = start;
    // The first item is the basic offset table, even when it is empty; every later item is a
    // fragment.
    bool table = true;
    for (;;) {
      uint8_t item[kItemHeaderBytes];
      if (!ReadAt(file, at, kItemHeaderBytes, item)) return false;
      // Group and element are two separate 16-bit numbers, so each half is loaded by itself. The
      // little endian bytes FE FF 00 E0 give FFFE and E000, joined to 0xFFFEE000.
      const uint32_t tag = static_cast<uint32_t>(LoadValue<uint16_t>(item, big)) << 16 | LoadValue<uint16_t>(item + 2, big);
      const int64_t length = LoadValue<uint32_t>(item + 4, big);
      at += kItemHeaderBytes;
      if (tag == kSequenceDelimitationTag) break;
      // The bounds are checked before the table is sized, so a false length cannot cause a large
      // allocation. The 64-bit length keeps the sum from wrapping.
      if (tag != kItemTag || length == kUndefinedLength || at + length > size) return false;
      if (table) {
        OffsetTable.resize(static_cast<size_t>(length));
        if (length > 0 && !ReadAt(file, at, length, OffsetTable.data())) return false;
        table = false;
      } else {
        Fragments.push_back({at, length});
      }
      at += length;
    }
    // at already stands behind the delimiter, so Value spans all items, their headers and the
    // closing delimiter.
    Value = {start, at - start};
    // A delimiter without any item before it means that even the offset table is missing.
    return !table;
  } catch (const std::exception&) {
    return false;
  }
}

// Joins the frame's fragments without their item headers. bytes is usable only when the result is
// true.
bool TPixelDataLayout::ReadEncapsulatedFrame(TStream& file, int frames, int index, const TBytes* extendedOffsetTable,
                                             TBytes& bytes) const {
  bytes.clear();
  if (!Encapsulated) return false;
  std::vector<int64_t> sizes;
  sizes.reserve(Fragments.size());
  for (const TFilePiece& f : Fragments) sizes.push_back(f.Length);
  size_t first = 0, count = 0;
  if (!EncapsulatedFrameFragments(sizes, frames, index, OffsetTable, extendedOffsetTable, first, count)) return false;
  int64_t total = 0;
  for (size_t i = first; i < first + count; ++i) total += Fragments[i].Length;
  bytes.resize(static_cast<size_t>(total));
  int64_t at = 0;
  for (size_t i = first; i < first + count; ++i) {
    if (!ReadAt(file, Fragments[i].Offset, Fragments[i].Length, bytes.data() + at)) return false;
    at += Fragments[i].Length;
  }
  return true;
}

bool TPixelDataLayout::ReadNativeBytes(TStream& file, int64_t offset, int64_t size, TBytes& bytes) const {
  bytes.clear();
  // Comparing size with what remains behind offset avoids a sum that could overflow. With 100
  // bytes of value and offset 90, a size of 20 is refused because only 10 remain.
  if (Encapsulated || offset < 0 || size <= 0 || offset > Value.Length || size > Value.Length - offset) return false;
  bytes.resize(static_cast<size_t>(size));
  // The bytes arrive in file order; swapping big endian words is a separate step, done by
  // SwapNativePixelWords.
  return ReadAt(file, Value.Offset + offset, size, bytes.data());
}

}  // namespace vexo
