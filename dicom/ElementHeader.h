#pragma once
// The header that begins every data element on the wire (tag, VR in explicit
// VR, value length), its four encodings, and two stream helpers shared by the
// readers: ReadTag and GuessTransferSyntax.
//
// Wire layouts:
//   implicit VR                 group(2) element(2) length(4)
//   explicit VR, short form     group(2) element(2) VR(2) length(2)
//   explicit VR, long form      group(2) element(2) VR(2) reserved(2)=0 length(4)
// The long form serves OB, OD, OF, OL, OW, SQ, UC, UN, UR, UT (and XS when met
// in a stream). In big endian the group, element and length are swapped (each
// 16-bit word of the tag separately); VR letters and the reserved word are not.
#include <cstdint>

#include "dicom/Stream.h"
#include "dicom/TransferSyntax.h"
#include "dicom/ValueRep.h"

namespace vexo {

// Reserved tags of items and delimiters. They are always written in the
// implicit form (tag, 32-bit length), also inside explicit VR streams.
inline constexpr uint32_t kItemTag = 0xFFFEE000;
inline constexpr uint32_t kItemDelimitationTag = 0xFFFEE00D;
inline constexpr uint32_t kSequenceDelimitationTag = 0xFFFEE0DD;
inline constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;

enum TElementHeaderStatus : uint8_t { EhsOK, EhsFailed };

// True for the VRs written with the long explicit header (reserved word and
// 32-bit length).
bool IsLongFormVR(TValueRep vr);

class TDataElementHeader {
 public:
  uint32_t Tag = 0;
  TValueRep VR = VR_UN;
  uint32_t Length = 0;  // kUndefinedLength: undefined
  TElementHeaderStatus Status = EhsOK;

  TDataElementHeader() = default;
  TDataElementHeader(uint32_t tag, TValueRep vr) : Tag(tag), VR(vr) {}

  // Reads one header at the stream's position. Never raises: a header that
  // could not be read (end of stream, VR letters that are no code) has status
  // EhsFailed and the position is wherever the failed read left it. In
  // implicit VR the VR comes from the data dictionary.
  static TDataElementHeader CreateFromStream(TStream& stream, bool bigEndian, bool isExplicit);
  // Writes the header with the current Length. A short-form VR carries only
  // the low 16 bits of the length.
  void SaveToStream(TStream& stream, bool bigEndian, bool isExplicit) const;
  // Bytes the header occupies: 8 in implicit VR; 12 for a long-form VR in
  // explicit VR, else 8.
  int GetHeaderSize(bool isExplicit) const;
};

// Reads a 16-bit group and a 16-bit element (each swapped in big endian).
// Raises EStreamError at the end of the stream.
uint32_t ReadTag(TStream& stream, bool bigEndian);
// Writes a tag in the order ReadTag reads it.
void WriteTag(TStream& stream, uint32_t tag, bool bigEndian);

// The transfer syntax of a stream without meta information, judged from the
// first element header at the position: explicit VR little endian, then big
// endian, then implicit VR little endian, else TUnkownTS. The position is left
// where it was.
TTransferSyntax GuessTransferSyntax(TStream& stream);

}  // namespace vexo
