/*
 * Holds a constant table of transfer syntaxes and copies it into the row objects that the rest of
 * the program queries. A lookup by UID scans the rows, while a lookup by enum member computes the
 * row's index from the ordinal, so the table must stay in enum order without gaps. The property
 * queries go through one of the two Find overloads and fall back to a fixed answer when there is
 * no row. Rows stay changeable after construction so that support can be added to them at
 * start-up.
 */
#include "dicom/TransferSyntax.h"

namespace vexo {

namespace {

// Source form of a row, filled by position. The three flags are adjacent bools, so two values
// given in the wrong order still compile; check them against the order compressed, littleEndian,
// lossless.
struct TRow {
  TTransferSyntax ts;
  const char* uid;
  const char* name;
  bool compressed, littleEndian, lossless;
  TTSSupport support;
};

// Each mode is one bit, 1 shifted by its ordinal: tsRead gives 1 and tsWrite gives 2, so kRead
// holds 1 and kReadWrite holds 3.
const TTSSupport kNone{};
const TTSSupport kRead{tsRead};
const TTSSupport kReadWrite{tsRead, tsWrite};

// The compressed image and video syntaxes are read, stored and sent on as
// they are (encapsulated pixel data kept unchanged); only decoding their
// pixels would need a codec. JPIP, MIME, XML and proprietary gzip have no
// support.
const TRow kRows[] = {
    {TImplicitVRLittleEndian, "1.2.840.10008.1.2", "Implicit VR Little Endian", false, true, true, kReadWrite},
    {TExplicitVRLittleEndian, "1.2.840.10008.1.2.1", "Explicit VR Little Endian", false, true, true, kReadWrite},
    {TDeflatedExplicitVRLittleEndian, "1.2.840.10008.1.2.1.99", "Deflated Explicit VR Little Endian", true, true, true, kReadWrite},
    {TExplicitVRBigEndian, "1.2.840.10008.1.2.2", "Explicit VR Big Endian", false, false, true, kReadWrite},
    {TJPEGBaselineProcess1, "1.2.840.10008.1.2.4.50",
     "JPEG Baseline (Process 1): Default Transfer Syntax for Lossy JPEG 8 Bit Image Compression", true, true, false, kRead},
    {TJPEGExtendedProcess24, "1.2.840.10008.1.2.4.51",
     "JPEG Extended (Process 2 & 4): Default Transfer Syntax for Lossy JPEG 12 Bit Image Compression (Process 4 only)",
     true, true, false, kRead},
    {TJPEGExtendedProcess35, "1.2.840.10008.1.2.4.52", "JPEG Extended (Process 3 & 5) (Retired)", true, true, false, kRead},
    {TJPEGSpectralSelectionNonhierarchicalProcess68, "1.2.840.10008.1.2.4.53",
     "JPEG Spectral Selection, Nonhierarchical (Process 6 & 8) (Retired)", true, true, false, kRead},
    {TJPEGSpectralSelectionNonhierarchicalProcess, "1.2.840.10008.1.2.4.54",
     "JPEG Spectral Selection, Nonhierarchical (Process 7 & 9) (Retired)", true, true, false, kRead},
    {TJPEGFullProgressionNonhierarchicalProcess1012, "1.2.840.10008.1.2.4.55",
     "JPEG Full Progression, Nonhierarchical (Process 10 & 12) (Retired)", true, true, false, kRead},
    {JTPEGFullProgressionNonhierarchicalProcess1113, "1.2.840.10008.1.2.4.56",
     "JPEG Full Progression, Nonhierarchical (Process 11 & 13) (Retired)", true, true, false, kRead},
    {TJPEGLosslessNonhierarchicalProcess14, "1.2.840.10008.1.2.4.57", "JPEG Lossless, Nonhierarchical (Process 14)",
     true, true, true, kRead},
    {TJPEGLosslessNonhierarchicalProcess15, "1.2.840.10008.1.2.4.58",
     "JPEG Lossless, Nonhierarchical (Process 15) (Retired)", true, true, true, kRead},
    {TJPEGExtendedHierarchicalProcess1618, "1.2.840.10008.1.2.4.59",
     "JPEG Extended, Hierarchical (Process 16 & 18) (Retired)", true, true, false, kRead},
    {JTPEGExtendedHierarchicalProcess1719, "1.2.840.10008.1.2.4.60",
     "JPEG Extended, Hierarchical (Process 17 & 19) (Retired)", true, true, false, kRead},
    {TJPEGSpectralSelectionHierarchicalProcess2022, "1.2.840.10008.1.2.4.61",
     "JPEG Spectral Selection, Hierarchical (Process 20 & 22) (Retired)", true, true, false, kRead},
    {TJPEGSpectralSelectionHierarchicalProcess2123, "1.2.840.10008.1.2.4.62",
     "JPEG Spectral Selection, Hierarchical (Process 21 & 23) (Retired)", true, true, false, kRead},
    {TJPEGFullProgressionHierarchicalProcess2426, "1.2.840.10008.1.2.4.63",
     "JPEG Full Progression, Hierarchical (Process 24 & 26) (Retired)", true, true, false, kRead},
    {TJPEGFullProgressionHierarchicalProcess2527, "1.2.840.10008.1.2.4.64",
     "JPEG Full Progression, Hierarchical (Process 25 & 27) (Retired)", true, true, false, kRead},
    {TJPEGLosslessHierarchicalProcess28, "1.2.840.10008.1.2.4.65", "JPEG Lossless, Hierarchical (Process 28) (Retired)",
     true, true, true, kRead},
    {TJPEGLosslessHierarchicalProcess29, "1.2.840.10008.1.2.4.66", "JPEG Lossless, Hierarchical (Process 29) (Retired)",
     true, true, true, kRead},
    {TJPEGLosslessNonHierarchicalFirstOrderPredictionProcess14, "1.2.840.10008.1.2.4.70",
     "JPEG Lossless, Non-Hierarchical, First-Order Prediction (Process 14 [Selection Value 1]): Default Transfer "
     "Syntax for Lossless JPEG Image Compression",
     true, true, true, kRead},
    {TJPEGLSLosslessImageCompression, "1.2.840.10008.1.2.4.80", "JPEG-LS Lossless Image Compression", true, true, true,
     kRead},
    {TJPEGLSLossyImageCompression, "1.2.840.10008.1.2.4.81", "JPEG-LS Lossy (Near-Lossless)\tImage Compression", true,
     true, false, kRead},
    {TJPEG2000ImageCompressionLosslessOnly, "1.2.840.10008.1.2.4.90", "JPEG 2000 Image Compression (Lossless Only)",
     true, true, true, kRead},
    {TJPEG2000ImageCompression, "1.2.840.10008.1.2.4.91", "JPEG 2000 Image Compression", true, true, false, kRead},
    {TJPEG2000Part2MultiComponentImageCompressionLosslessOnly, "1.2.840.10008.1.2.4.92",
     "JPEG 2000 Part 2 Multi-component Image Compression (Lossless Only)", true, true, true, kRead},
    {TJPEG2000Part2MultiComponentImageCompression, "1.2.840.10008.1.2.4.93",
     "JPEG 2000 Part 2 Multi-component Image Compression", true, true, false, kRead},
    {TJPIPReferenced, "1.2.840.10008.1.2.4.94", "JPIP Referenced", false, true, true, kNone},
    {TJPIPReferencedDeflate, "1.2.840.10008.1.2.4.95", "JPIP Referenced Deflate", true, true, true, kNone},
    {TMPEG2MainProfileMainLevel, "1.2.840.10008.1.2.4.100", "MPEG2 Main Profile @ Main Level", true, true, false, kRead},
    {TMPEG2MainProfileHighLevel, "1.2.840.10008.1.2.4.101", "MPEG2 Main Profile @ High Level", true, true, false, kRead},
    {TMPEG4AVCH264HighProfile, "1.2.840.10008.1.2.4.102", "MPEG-4 AVC/H.264 High Profile / Level 4.1", true, true,
     false, kRead},
    {TMPEG4AVCH264BDCompatibleHighProfile, "1.2.840.10008.1.2.4.103",
     "MPEG-4 AVC/H.264 BD-compatible High Profile / Level 4.1", true, true, false, kRead},
    {TMPEG4AVCH264HighProfile42, "1.2.840.10008.1.2.4.104", "MPEG-4 AVC/H.264 High Profile / Level 4.2", true, true,
     false, kRead},
    {TMPEG4AVCH264HighProfile423D, "1.2.840.10008.1.2.4.105", "MPEG-4 AVC/H.264 High Profile / Level 4.2 3D", true,
     true, false, kRead},
    {TMPEG4AVCH264StereoHighProfile42, "1.2.840.10008.1.2.4.106", "MPEG-4 AVC/H.264 Stereo High Profile / Level 4.2",
     true, true, false, kRead},
    {THEVCH265MainProfile51, "1.2.840.10008.1.2.4.107", "HEVC/H.265 Main Profile / Level 5.1", true, true, false, kRead},
    {THEVCH265Main10Profile51, "1.2.840.10008.1.2.4.108", "HEVC/H.265 Main 10 Profile / Level 5.1", true, true, false,
     kRead},
    {TRLELossless, "1.2.840.10008.1.2.5", "RLE Lossless", true, true, true, kRead},
    {TRFC2557MIMEEncapsulation, "1.2.840.10008.1.2.6.1", "RFC 2557 MIME encapsulation", false, true, true, kNone},
    {TXMLEncoding, "1.2.840.10008.1.2.6.2", "XML Encoding", false, true, true, kNone},
    {TSiemensGZip, "2.16.840.1.113669.0.1.0", "Siemens gzip (proprietary)", true, true, true, kNone},
};

// Checks the number of rows, not their order. The members with ordinals 1 to 43 need a row each,
// at index ordinal - 1; two rows swapped would still compile, but Find by member would then return
// nullptr for both. A new syntax therefore goes into the enum and the table at the same place, and
// this count grows with it.
static_assert(std::size(kRows) == 43, "one row per syntax");

}  // namespace

// Copies the rows in table order, which Find by member depends on. Each row is a separate heap
// object, so pointers and references handed out stay valid for as long as the list lives, wherever
// the vector keeps its elements.
TTransferSyntaxList::TTransferSyntaxList() {
  for (const TRow& r : kRows) {
    auto row = std::make_unique<TTransferSyntaxObject>();
    row->Compressed = r.compressed;
    row->LittleEndian = r.littleEndian;
    row->Lossless = r.lossless;
    row->Name = r.name;
    row->Support = r.support;
    row->UID = r.uid;
    row->TransferSyntax = r.ts;
    rows_.push_back(std::move(row));
  }
}

// A negative index becomes a huge size_t, so at() throws std::out_of_range for it just as for an
// index past the last row.
TTransferSyntaxObject& TTransferSyntaxList::GetItem(int index) const { return *rows_.at(static_cast<size_t>(index)); }

TTransferSyntaxObject* TTransferSyntaxList::Find(TTransferSyntax ts) const {
  // Row i holds the member of ordinal i + 1, so the first match is found directly.
  size_t i = static_cast<size_t>(ts) - 1;
  // TUnkownTS has ordinal 0, so the subtraction wraps to the largest size_t and no row is touched.
  // TPrivateUnableToHandleTS has ordinal 44, giving index 43, one past the last row. TRLELossless,
  // ordinal 40, gives row 39. The last comparison turns a table out of step with the enum into a
  // missing row instead of a wrong one.
  if (ts == TUnkownTS || i >= rows_.size() || rows_[i]->TransferSyntax != ts) return nullptr;
  return rows_[i].get();
}

// Compares whole strings, so a UID that merely starts like a listed one does not match, and
// neither does one that still carries a padding space or NUL; callers strip padding first.
TTransferSyntaxObject* TTransferSyntaxList::Find(std::string_view uid) const {
  for (const auto& row : rows_)
    if (row->UID == uid) return row.get();
  return nullptr;
}

// Separates a missing UID from an unlisted one: "" gives TUnkownTS, "1.2.3" gives
// TPrivateUnableToHandleTS. Neither member has a row, so the property queries answer the same for
// the member as for the UID it came from.
TTransferSyntax TTransferSyntaxList::GetTransferSyntax(std::string_view uid) const {
  if (auto* row = Find(uid)) return row->TransferSyntax;
  return uid.empty() ? TUnkownTS : TPrivateUnableToHandleTS;
}

// Does not bring back an unlisted UID: its text is lost once it has become
// TPrivateUnableToHandleTS, so a caller that needs it later must keep the string.
std::string TTransferSyntaxList::GetUID(TTransferSyntax ts) const {
  auto* row = Find(ts);
  return row ? row->UID : std::string();
}

// Reports the row's flag, which is not the same as encapsulated pixel data: the deflated syntax is
// marked compressed although its ordinal lies before TJPEGBaselineProcess1.
bool TTransferSyntaxList::IsCompressed(std::string_view uid) const {
  auto* row = Find(uid);
  return row ? row->Compressed : true;
}
bool TTransferSyntaxList::IsCompressed(TTransferSyntax ts) const {
  auto* row = Find(ts);
  return row ? row->Compressed : true;
}
// Describes the syntax, not a particular object: a syntax that permits lossy coding answers false
// whatever was done to the image at hand. Without a row the answer is false, so nothing unknown is
// reported as lossless.
bool TTransferSyntaxList::IsLossless(std::string_view uid) const {
  auto* row = Find(uid);
  return row ? row->Lossless : false;
}
bool TTransferSyntaxList::IsLossless(TTransferSyntax ts) const {
  auto* row = Find(ts);
  return row ? row->Lossless : false;
}
// TExplicitVRBigEndian is the one row marked false, and the answer without a row is true; both
// agree with IsBigEndianTS, and the two must be kept in step.
bool TTransferSyntaxList::IsLittleEndian(std::string_view uid) const {
  auto* row = Find(uid);
  return row ? row->LittleEndian : true;
}
bool TTransferSyntaxList::IsLittleEndian(TTransferSyntax ts) const {
  auto* row = Find(ts);
  return row ? row->LittleEndian : true;
}
// False for an unlisted syntax and also for a listed one whose support set is empty, such as
// TXMLEncoding. The set is looked up at each call, so support added to the row later counts at
// once.
bool TTransferSyntaxList::CanRead(std::string_view uid) const {
  auto* row = Find(uid);
  return row && row->Support.Contains(tsRead);
}
bool TTransferSyntaxList::CanRead(TTransferSyntax ts) const {
  auto* row = Find(ts);
  return row && row->Support.Contains(tsRead);
}
// As built, the table grants writing to the four uncompressed or deflated syntaxes at its head;
// the other rows need AddSupport(tsWrite) before this answers true.
bool TTransferSyntaxList::CanWrite(std::string_view uid) const {
  auto* row = Find(uid);
  return row && row->Support.Contains(tsWrite);
}
bool TTransferSyntaxList::CanWrite(TTransferSyntax ts) const {
  auto* row = Find(ts);
  return row && row->Support.Contains(tsWrite);
}

// The language guarantees that the local static is built once even when threads race for the first
// call. That covers construction only: the reference allows changes to the rows, and AddSupport
// takes no lock, so it must be finished before other threads read the table.
TTransferSyntaxList& TransferSyntaxList() {
  static TTransferSyntaxList list;
  return list;
}

}  // namespace vexo
