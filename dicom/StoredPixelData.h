#pragma once
// Pixel data read from a stored file in parts: the data set is loaded without
// its bulk data (TDicomDataset's SkippedData says where the pixel data element
// starts), and a frame is then read alone, so that a request for the header or
// one frame of an object of gigabytes reads kilobytes or one frame's bytes,
// never the whole object.
//
// TPixelDataLayout reads the element header and, for encapsulated data, the
// item headers of the offset table and of every fragment (their values are
// passed over by seeking). Positions and lengths are 64-bit throughout: an
// encapsulated value may extend far beyond 4 GiB.
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DataElement.h"
#include "dicom/Stream.h"
#include "dicom/TransferSyntax.h"

namespace vexo {

// A read-only stream over a seekable standard stream (a stored file as the
// storage controller hands it out); owns it. Writing and resizing raise
// EStreamError. One thread at a time.
class TIStreamReader : public TStream {
 public:
  explicit TIStreamReader(std::unique_ptr<std::istream> in);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  void SetSize(int64_t newSize) override;

 private:
  std::unique_ptr<std::istream> in_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  int64_t inPos_ = 0;  // where in_ stands, -1 when unknown
};

// Bytes of a file: where they start and how many.
struct TFilePiece {
  int64_t Offset = 0;
  int64_t Length = 0;
};

// Which fragments hold frame index (0-based) of an encapsulated value of
// `frames` frames whose fragments have the given sizes: one fragment per frame
// when there are as many fragments as frames, every fragment for a single
// frame, else the fragments that the basic offset table (4 bytes per frame)
// or, when that is empty, the extended offset table (8 bytes per frame; may be
// null) assigns to the frame. The tables' offsets count from the first
// fragment's item header; each item header is 8 bytes. Sets [first, first +
// count); false when nothing says where the frame is.
bool EncapsulatedFrameFragments(const std::vector<int64_t>& fragmentSizes, int frames, int index,
                                const TBytes& basicOffsetTable, const TBytes* extendedOffsetTable, size_t& first,
                                size_t& count);

class TDicomDataset;

// The value of the data set's extended offset table (7FE0,0001); empty without one.
TBytes ExtendedOffsetTableOf(TDicomDataset& dataset);

// Native pixel bytes of the VR (OW: 16-bit words, OF: 32-bit) between the byte
// order of the syntax ts and the host's: swapped for a big endian syntax, left
// alone otherwise. The same swap serves both ways.
void SwapNativePixelWords(TTransferSyntax ts, TValueRep vr, uint8_t* data, size_t size);

class TPixelDataLayout {
 public:
  // Reads the element header at headerPosition (a TSkipDataInfo position) in
  // the syntax ts and, for undefined length, the items' headers up to the
  // sequence delimiter. False when no pixel data header is there, a length
  // passes the end of the file or the items are not well formed.
  bool Read(TStream& file, int64_t headerPosition, TTransferSyntax ts);

  TDataElementHeader Header;
  bool Encapsulated = false;
  TFilePiece Value;                    // native: the value; encapsulated: up to the delimiter
  TBytes OffsetTable;                  // the basic offset table (encapsulated only)
  std::vector<TFilePiece> Fragments;   // encapsulated: each fragment's bytes

  // The bytes of frame index of encapsulated data (joined fragments, see
  // EncapsulatedFrameFragments); false when they cannot be located or read.
  bool ReadEncapsulatedFrame(TStream& file, int frames, int index, const TBytes* extendedOffsetTable,
                             TBytes& bytes) const;
  // `size` bytes at `offset` inside a native value; false when they pass its end.
  bool ReadNativeBytes(TStream& file, int64_t offset, int64_t size, TBytes& bytes) const;
};

}  // namespace vexo
