/*
 * Converts element headers between bytes and TDataElementHeader. Reading takes the 8 bytes common
 * to the encodings, then settles the VR, because in explicit VR it decides whether the length is
 * 16 bits wide or follows in 4 more bytes. Reader, writer and size calculation consult the same
 * long-form set, which keeps them agreed on 8 or 12 bytes. GuessTransferSyntax runs that reader
 * under three encodings and rewinds after each.
 */
#include "dicom/ElementHeader.h"

#include <array>

#include "dicom/ByteOrder.h"
#include "dicom/DataDictionary.h"

namespace vexo {

namespace {

constexpr TVRTypes kLongFormVRs = {VR_OB, VR_OD, VR_OF, VR_OL, VR_OW, VR_SQ,
                                   VR_UC, VR_UN, VR_UR, VR_UT, VR_XS};

// The VR of two letters, by a table of the 26 x 26 upper-case pairs (the hot
// path of explicit VR reading); anything else, "NO" included, is VR_NONE.
struct TVRLetters {
  std::array<TValueRep, 26 * 26> table;
  TVRLetters() {
    table.fill(VR_NONE);
    for (int vr = 0; vr < VR_NONE; ++vr) {
      auto name = ValueRepNames[static_cast<size_t>(vr)];
      // "PN" lands at 15 * 26 + 13 = 403. The loop ends before VR_NONE, so that member's own
      // letters stay unregistered.
      table[static_cast<size_t>((name[0] - 'A') * 26 + (name[1] - 'A'))] = static_cast<TValueRep>(vr);
    }
  }
  TValueRep Find(uint8_t a, uint8_t b) const {
    // Keeps the index within 0 to 675, whatever bytes the stream holds.
    if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z') return VR_NONE;
    return table[static_cast<size_t>((a - 'A') * 26 + (b - 'A'))];
  }
};

const TVRLetters& VRLetters() {
  // Built on the first call, which C++ makes safe across threads, and only read afterwards.
  static const TVRLetters letters;
  return letters;
}

// Two 16-bit loads instead of one of 32 bits: little-endian 10 00 20 00 must give 0x00100020,
// where a single load would give 0x00200010.
inline uint32_t TagFromBytes(const uint8_t* p, bool bigEndian) {
  return (static_cast<uint32_t>(LoadValue<uint16_t>(p, bigEndian)) << 16) | LoadValue<uint16_t>(p + 2, bigEndian);
}

inline void TagToBytes(uint8_t* p, uint32_t tag, bool bigEndian) {
  StoreValue<uint16_t>(p, static_cast<uint16_t>(tag >> 16), bigEndian);
  StoreValue<uint16_t>(p + 2, static_cast<uint16_t>(tag & 0xFFFF), bigEndian);
}

}  // namespace

bool IsLongFormVR(TValueRep vr) { return kLongFormVRs.Contains(vr); }

TDataElementHeader TDataElementHeader::CreateFromStream(TStream& stream, bool bigEndian, bool isExplicit) {
  TDataElementHeader h;
  try {
    uint8_t b[8];
    stream.ReadBuffer(b, 8);
    h.Tag = TagFromBytes(b, bigEndian);
    if (!isExplicit) {
      h.VR = DataDictionary().GetVR(h.Tag);
      h.Length = LoadValue<uint32_t>(b + 4, bigEndian);
      return h;
    }
    h.VR = VRLetters().Find(b[4], b[5]);
    if (h.VR == VR_NONE) {
      // The 8 bytes stay consumed and Tag stays set, while Length is still 0.
      h.Status = EhsFailed;
      return h;
    }
    if (IsLongFormVR(h.VR)) {
      // Reusing b is fine here because the tag and VR have already been taken out of it.
      stream.ReadBuffer(b, 4);  // the two bytes after the VR were the reserved word
      h.Length = LoadValue<uint32_t>(b, bigEndian);
    } else {
      h.Length = LoadValue<uint16_t>(b + 6, bigEndian);
    }
  } catch (const std::exception&) {
    h.Status = EhsFailed;
  }
  return h;
}

void TDataElementHeader::SaveToStream(TStream& stream, bool bigEndian, bool isExplicit) const {
  uint8_t b[12];
  TagToBytes(b, Tag, bigEndian);
  size_t n;
  if (!isExplicit) {
    StoreValue<uint32_t>(b + 4, Length, bigEndian);
    n = 8;
  } else {
    // The bound check keeps a VR value beyond the enum from indexing past the names.
    auto name = ValueRepNames[VR < kValueRepCount ? VR : VR_NONE];
    b[4] = static_cast<uint8_t>(name[0]);
    b[5] = static_cast<uint8_t>(name[1]);
    if (IsLongFormVR(VR)) {
      b[6] = b[7] = 0;
      StoreValue<uint32_t>(b + 8, Length, bigEndian);
      n = 12;
    } else {
      // Callers must keep short-form lengths within 0xFFFF: 70000 (0x11170) would go out as 4464
      // (0x1170).
      StoreValue<uint16_t>(b + 6, static_cast<uint16_t>(Length & 0xFFFF), bigEndian);
      n = 8;
    }
  }
  stream.WriteBuffer(b, static_cast<int64_t>(n));
}

int TDataElementHeader::GetHeaderSize(bool isExplicit) const { return isExplicit && IsLongFormVR(VR) ? 12 : 8; }

uint32_t ReadTag(TStream& stream, bool bigEndian) {
  uint8_t b[4];
  stream.ReadBuffer(b, 4);
  return TagFromBytes(b, bigEndian);
}

void WriteTag(TStream& stream, uint32_t tag, bool bigEndian) {
  uint8_t b[4];
  TagToBytes(b, tag, bigEndian);
  stream.WriteBuffer(b, 4);
}

TTransferSyntax GuessTransferSyntax(TStream& stream) {
  const int64_t start = stream.GetPosition();
  const int64_t size = stream.GetSize();
  auto trial = [&](bool bigEndian, bool isExplicit, bool allowUndefined) {
    TDataElementHeader h = TDataElementHeader::CreateFromStream(stream, bigEndian, isExplicit);
    int64_t rest = size - stream.GetPosition();
    // Rewinds before the status check, so a failed read also leaves the next trial at the start.
    stream.SetPosition(start);
    if (h.Status != EhsOK) return false;
    // The comparison is strict: at least one byte must remain after the value for the trial to
    // succeed.
    return static_cast<int64_t>(h.Length) < rest || (allowUndefined && h.Length == kUndefinedLength);
  };
  // Explicit VR goes first because its letters are a check that implicit VR lacks. With 64 bytes
  // behind the header 00 08 00 05 'C' 'S' 00 0A, little endian reads length 2560 and is rejected,
  // then big endian reads 10 and fits.
  if (trial(false, true, false)) return TExplicitVRLittleEndian;
  if (trial(true, true, false)) return TExplicitVRBigEndian;
  if (trial(false, false, true)) return TImplicitVRLittleEndian;
  return TUnkownTS;
}

}  // namespace vexo
