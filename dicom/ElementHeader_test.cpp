/*
 * Checks header reading and writing against byte strings spelled out by hand, so an error made the
 * same way in both directions still shows. One table drives each encoding through write, size and
 * read back; further tests cover the dictionary lookup, malformed and truncated input, bare tags,
 * and the syntax guess with its restored position. Streams are built in memory from literal bytes,
 * so no data files are needed.
 */
#include "dicom/ElementHeader.h"

#include <gtest/gtest.h>

#include "testkit/dicom/ElementTestHelpers.h"

namespace vexo {
namespace {

using testing::Content;
using testing::StreamOf;

// One header and its exact encoding; the size of bytes doubles as the expected header size and end
// position.
struct HeaderCase {
  const char* name;
  uint32_t tag;
  TValueRep vr;
  uint32_t length;
  TTransferSyntax ts;
  std::string bytes;
};

// Builds the string byte by byte, so zeros inside a header are kept, where a C string literal
// passed as a pointer would end at the first one.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(ElementHeader, RoundTripsInTheFourEncodings) {
  // Lengths are chosen to expose byte order and width: 0x00012345 is 45 23 01 00 in little endian
  // and 00 01 23 45 in big endian, and 70000 = 0x11170 does not fit in 16 bits. 0xFFFE is the
  // largest even length a short header can hold.
  const HeaderCase cases[] = {
      {"implicit LE", 0x00100010, VR_PN, 8, TImplicitVRLittleEndian, B({0x10, 0, 0x10, 0, 8, 0, 0, 0})},
      {"implicit LE undefined", 0x00081115, VR_SQ, kUndefinedLength, TImplicitVRLittleEndian,
       B({0x08, 0, 0x15, 0x11, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"explicit LE short", 0x00280010, VR_US, 2, TExplicitVRLittleEndian,
       B({0x28, 0, 0x10, 0, 'U', 'S', 2, 0})},
      {"explicit LE short max", 0x00080016, VR_UI, 0xFFFE, TExplicitVRLittleEndian,
       B({0x08, 0, 0x16, 0, 'U', 'I', 0xFE, 0xFF})},
      {"explicit LE long", 0x7FE00010, VR_OW, 0x00012345, TExplicitVRLittleEndian,
       B({0xE0, 0x7F, 0x10, 0, 'O', 'W', 0, 0, 0x45, 0x23, 0x01, 0})},
      {"explicit LE undefined SQ", 0x00081115, VR_SQ, kUndefinedLength, TExplicitVRLittleEndian,
       B({0x08, 0, 0x15, 0x11, 'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"explicit LE UT", 0x00204000, VR_UT, 70000, TExplicitVRLittleEndian,
       B({0x20, 0, 0, 0x40, 'U', 'T', 0, 0, 0x70, 0x11, 0x01, 0})},
      {"deflated as explicit LE", 0x00100020, VR_LO, 4, TDeflatedExplicitVRLittleEndian,
       B({0x10, 0, 0x20, 0, 'L', 'O', 4, 0})},
      {"explicit BE short", 0x00280010, VR_US, 2, TExplicitVRBigEndian, B({0, 0x28, 0, 0x10, 'U', 'S', 0, 2})},
      {"explicit BE long", 0x7FE00010, VR_OB, 0x00012345, TExplicitVRBigEndian,
       B({0x7F, 0xE0, 0, 0x10, 'O', 'B', 0, 0, 0, 0x01, 0x23, 0x45})},
      {"explicit BE undefined UN", 0x00091001, VR_UN, kUndefinedLength, TExplicitVRBigEndian,
       B({0, 0x09, 0x10, 0x01, 'U', 'N', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"XS in a stream: long form", 0x00280106, VR_XS, 2, TExplicitVRLittleEndian,
       B({0x28, 0, 0x06, 0x01, 'X', 'S', 0, 0, 2, 0, 0, 0})},
      {"JPEG syntax as explicit LE", 0x00080060, VR_CS, 2, TJPEGBaselineProcess1,
       B({0x08, 0, 0x60, 0, 'C', 'S', 2, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The syntax contributes only these two flags, so the deflated and JPEG cases expect plain
    // explicit little endian headers; nothing is compressed here.
    const bool big = IsBigEndianTS(c.ts), expl = IsExplicitTS(c.ts);
    TDataElementHeader h(c.tag, c.vr);
    h.Length = c.length;
    TMemoryStream out;
    h.SaveToStream(out, big, expl);
    EXPECT_EQ(Content(out), c.bytes);
    EXPECT_EQ(h.GetHeaderSize(expl), static_cast<int>(c.bytes.size()));

    // The four extra bytes let a reader that takes too much succeed, so the position check below
    // can catch it. An 8-byte header must leave the position at 8, not 12.
    TMemoryStream in = StreamOf(c.bytes + "rest");
    TDataElementHeader r = TDataElementHeader::CreateFromStream(in, big, expl);
    EXPECT_EQ(r.Status, EhsOK);
    EXPECT_EQ(r.Tag, c.tag);
    EXPECT_EQ(r.VR, c.vr);
    EXPECT_EQ(r.Length, c.length);
    EXPECT_EQ(in.GetPosition(), static_cast<int64_t>(c.bytes.size()));
  }
}

// The implicit layout has no room for a VR, so the result can come only from the tag. Besides
// listed tags, this pins down a private element, (0009,1001), which reads as UN, and group lengths
// with element 0000, which read as UL even in a private group.
TEST(ElementHeader, ImplicitVRComesFromTheDictionary) {
  struct Case {
    uint32_t tag;
    TValueRep vr;
  } cases[] = {{0x00100010, VR_PN}, {0x00280010, VR_US}, {0x00091001, VR_UN}, {0x00090000, VR_UL},
               {0x00080000, VR_UL}, {0x7FE00010, VR_OB}};
  for (const auto& c : cases) {
    TMemoryStream s = StreamOf(testing::EncodeHeader(c.tag, VR_NONE, 0, TImplicitVRLittleEndian));
    EXPECT_EQ(static_cast<int>(TDataElementHeader::CreateFromStream(s, false, false).VR), static_cast<int>(c.vr)) << std::hex << c.tag;
  }
}

// Failure is reached by two routes: eight readable bytes whose letters the table rejects, and a
// stream that ends too early, where the exception is turned into a status. The OB case has 9
// bytes, so the first read succeeds and the second finds 1 byte of the 4 it needs.
TEST(ElementHeader, BadVRLettersAndShortStreamsFail) {
  const std::string bad[] = {
      B({0x10, 0, 0x10, 0, 'N', 'O', 4, 0}),  // the code of VR_NONE is no VR
      B({0x10, 0, 0x10, 0, 'p', 'n', 4, 0}),  // case-sensitive
      B({0x10, 0, 0x10, 0, 0, 0, 4, 0}),
      B({0x10, 0, 0x10, 0, 'Z', 'Z', 4, 0}),
      B({0x10, 0, 0x10, 0, 'P'}),                     // ends inside the VR
      B({0xE0, 0x7F, 0x10, 0, 'O', 'B', 0, 0, 1}),  // ends inside the long length
      B({}),
  };
  for (const auto& bytes : bad) {
    TMemoryStream s = StreamOf(bytes);
    EXPECT_EQ(TDataElementHeader::CreateFromStream(s, false, true).Status, EhsFailed) << bytes.size();
  }
  // Six bytes are too few in implicit VR as well, where no letters could have caused the failure.
  TMemoryStream shortImplicit = StreamOf(B({0x10, 0, 0x10, 0, 4, 0}));
  EXPECT_EQ(TDataElementHeader::CreateFromStream(shortImplicit, false, false).Status, EhsFailed);
}

TEST(ElementHeader, ItemTagsInBigEndian) {
  TMemoryStream s;
  WriteTag(s, kItemTag, true);
  EXPECT_EQ(Content(s), B({0xFF, 0xFE, 0xE0, 0x00}));
  s.SetPosition(0);
  EXPECT_EQ(ReadTag(s, true), kItemTag);
  s.SetPosition(0);
  // Each 16-bit word is swapped by itself: FF FE becomes 0xFEFF and E0 00 becomes 0x00E0, with the
  // group still first.
  EXPECT_EQ(ReadTag(s, false), 0xFEFF00E0u);
  // The previous read consumed all four bytes. Unlike CreateFromStream, ReadTag lets the exception
  // through, so callers have to handle the end of the stream.
  EXPECT_THROW(ReadTag(s, false), EStreamError);
}

TEST(GuessTransferSyntax, JudgesTheFirstHeaderAndKeepsThePosition) {
  // Leaves 64 bytes behind a short header, so a length of 10 fits and 200 does not. That last case
  // fails in the other trials too: big endian reads 0xC800, and implicit VR reads the letters as
  // part of 0x00C85343.
  const std::string pad(64, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    TTransferSyntax expected;
  } cases[] = {
      {"explicit LE", B({0x08, 0, 0x05, 0, 'C', 'S', 10, 0}) + pad, TExplicitVRLittleEndian},
      {"explicit BE", B({0, 0x08, 0, 0x05, 'C', 'S', 0, 10}) + pad, TExplicitVRBigEndian},
      {"implicit LE", B({0x08, 0, 0x05, 0, 10, 0, 0, 0}) + pad, TImplicitVRLittleEndian},
      {"implicit LE undefined length", B({0x08, 0, 0x15, 0x11, 0xFF, 0xFF, 0xFF, 0xFF}) + pad,
       TImplicitVRLittleEndian},
      // An explicit undefined-length SQ first: "SQ" and the reserved word read
      // as a length that is too large for this stream, so nothing fits.
      {"explicit SQ first, short stream", B({0x08, 0, 0x15, 0x11, 'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}) + pad,
       TUnkownTS},
      {"length beyond the stream", B({0x08, 0, 0x05, 0, 'C', 'S', 200, 0}) + pad, TUnkownTS},
      {"fewer than 8 bytes", B({0x08, 0, 0x05, 0, 'C', 'S', 0}), TUnkownTS},
  };
  for (const auto& c : cases) {
    // The two leading bytes make the start nonzero, so a guess that read from or rewound to 0
    // instead of the caller's position would fail.
    TMemoryStream s = StreamOf("xx" + c.bytes);
    s.SetPosition(2);
    EXPECT_EQ(static_cast<int>(GuessTransferSyntax(s)), static_cast<int>(c.expected)) << c.name;
    EXPECT_EQ(s.GetPosition(), 2) << c.name;
  }
  // The same SQ header in front of more than 0x5153 bytes is taken as implicit.
  TMemoryStream big = StreamOf(B({0x08, 0, 0x15, 0x11, 'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}) +
                               std::string(0x5153 + 8, '\0'));
  // Both explicit trials read an undefined length, which they do not accept. Implicit VR reads 'S'
  // 'Q' 00 00 as 0x5153 = 20819, and 20831 bytes follow the first 8, so it fits.
  EXPECT_EQ(GuessTransferSyntax(big), TImplicitVRLittleEndian);
}

}  // namespace
}  // namespace vexo
