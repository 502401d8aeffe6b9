#pragma once
// The transfer syntax table: every transfer syntax the system knows, with the
// properties that decide how a data set in it is encoded and whether the
// system can read or write it.
//
// The table is built before any thread starts and is read-only afterwards,
// except that the codec registry adds support once during start-up; all
// threads read it without a lock.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// Stored and compared by ordinal; the order is relied upon (every member from
// TJPEGBaselineProcess1 on is an encapsulated syntax).
enum TTransferSyntax : uint8_t {
  TUnkownTS,  // no transfer syntax given
  TImplicitVRLittleEndian,
  TExplicitVRLittleEndian,
  TDeflatedExplicitVRLittleEndian,
  TExplicitVRBigEndian,
  TJPEGBaselineProcess1,
  TJPEGExtendedProcess24,
  TJPEGExtendedProcess35,
  TJPEGSpectralSelectionNonhierarchicalProcess68,
  TJPEGSpectralSelectionNonhierarchicalProcess,
  TJPEGFullProgressionNonhierarchicalProcess1012,
  JTPEGFullProgressionNonhierarchicalProcess1113,
  TJPEGLosslessNonhierarchicalProcess14,
  TJPEGLosslessNonhierarchicalProcess15,
  TJPEGExtendedHierarchicalProcess1618,
  JTPEGExtendedHierarchicalProcess1719,
  TJPEGSpectralSelectionHierarchicalProcess2022,
  TJPEGSpectralSelectionHierarchicalProcess2123,
  TJPEGFullProgressionHierarchicalProcess2426,
  TJPEGFullProgressionHierarchicalProcess2527,
  TJPEGLosslessHierarchicalProcess28,
  TJPEGLosslessHierarchicalProcess29,
  TJPEGLosslessNonHierarchicalFirstOrderPredictionProcess14,
  TJPEGLSLosslessImageCompression,
  TJPEGLSLossyImageCompression,
  TJPEG2000ImageCompressionLosslessOnly,
  TJPEG2000ImageCompression,
  TJPEG2000Part2MultiComponentImageCompressionLosslessOnly,
  TJPEG2000Part2MultiComponentImageCompression,
  TJPIPReferenced,
  TJPIPReferencedDeflate,
  TMPEG2MainProfileMainLevel,
  TMPEG2MainProfileHighLevel,
  TMPEG4AVCH264HighProfile,
  TMPEG4AVCH264BDCompatibleHighProfile,
  TMPEG4AVCH264HighProfile42,
  TMPEG4AVCH264HighProfile423D,
  TMPEG4AVCH264StereoHighProfile42,
  THEVCH265MainProfile51,
  THEVCH265Main10Profile51,
  TRLELossless,
  TRFC2557MIMEEncapsulation,
  TXMLEncoding,
  TSiemensGZip,
  TPrivateUnableToHandleTS,  // a transfer syntax UID that is not in the table
};

// How a syntax is encoded on the wire: big endian exactly for explicit VR big
// endian, implicit VR exactly for implicit VR little endian; everything else
// (unknown and compressed syntaxes included) is explicit VR little endian.
inline constexpr bool IsBigEndianTS(TTransferSyntax ts) { return ts == TExplicitVRBigEndian; }
inline constexpr bool IsExplicitTS(TTransferSyntax ts) { return ts != TImplicitVRLittleEndian; }

enum TTransferSyntaxMode : uint8_t { tsRead, tsWrite };

// A set of TTransferSyntaxMode.
class TTSSupport {
 public:
  constexpr TTSSupport() = default;
  constexpr TTSSupport(std::initializer_list<TTransferSyntaxMode> modes) {
    for (auto m : modes) bits_ |= Bit(m);
  }
  constexpr bool Contains(TTransferSyntaxMode m) const { return (bits_ & Bit(m)) != 0; }
  constexpr void Include(TTransferSyntaxMode m) { bits_ |= Bit(m); }
  constexpr bool Empty() const { return bits_ == 0; }

 private:
  static constexpr uint8_t Bit(TTransferSyntaxMode m) { return static_cast<uint8_t>(1u << m); }
  uint8_t bits_ = 0;
};

// One row of the table.
class TTransferSyntaxObject {
 public:
  bool Compressed = false;
  bool LittleEndian = true;
  bool Lossless = true;
  std::string Name;
  TTSSupport Support;
  std::string UID;
  TTransferSyntax TransferSyntax = TUnkownTS;

  void AddSupport(TTransferSyntaxMode mode) { Support.Include(mode); }
};

class TTransferSyntaxList {
 public:
  TTransferSyntaxList();
  virtual ~TTransferSyntaxList() = default;

  int GetCount() const { return static_cast<int>(rows_.size()); }
  // Row by index from 0, in table order.
  TTransferSyntaxObject& GetItem(int index) const;
  // The row of a member, or nullptr (TUnkownTS, TPrivateUnableToHandleTS).
  TTransferSyntaxObject* Find(TTransferSyntax ts) const;
  TTransferSyntaxObject* Find(std::string_view uid) const;

  // The member of the first row whose UID equals uid exactly;
  // TPrivateUnableToHandleTS for another non-empty UID, TUnkownTS for "".
  TTransferSyntax GetTransferSyntax(std::string_view uid) const;
  // The UID of the member, or "" when it has no row.
  std::string GetUID(TTransferSyntax ts) const;

  // Without a row: compressed true, lossless false, little endian true,
  // read and write false. So a syntax missing from the table is never native.
  virtual bool IsCompressed(std::string_view uid) const;
  virtual bool IsCompressed(TTransferSyntax ts) const;
  virtual bool IsLossless(std::string_view uid) const;
  virtual bool IsLossless(TTransferSyntax ts) const;
  virtual bool IsLittleEndian(std::string_view uid) const;
  virtual bool IsLittleEndian(TTransferSyntax ts) const;
  virtual bool CanRead(std::string_view uid) const;
  virtual bool CanRead(TTransferSyntax ts) const;
  virtual bool CanWrite(std::string_view uid) const;
  virtual bool CanWrite(TTransferSyntax ts) const;

 private:
  std::vector<std::unique_ptr<TTransferSyntaxObject>> rows_;
};

// The process-wide table, built on first use.
TTransferSyntaxList& TransferSyntaxList();

}  // namespace vexo
