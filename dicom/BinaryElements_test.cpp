/*
 * Checks how binary values and pixel data pass between wire bytes and memory, using wire images
 * built by hand as the expected result. Small builders assemble items byte by byte, so a case can
 * also state a wrong length or a misplaced tag. Most cases read or fill an element, compare what
 * it holds, then save it and compare the bytes. The byte-string cases cover word swapping, padding
 * and stream positions. The pixel data cases cover when a value is written as fragment items, what
 * copies carry over, and how damaged input ends in a status instead of an exception.
 */
#include "dicom/BinaryElements.h"

#include <gtest/gtest.h>

#include "dicom/DicomTags.h"
#include "testkit/dicom/ElementTestHelpers.h"

namespace vexo {
namespace {

using testing::Content;
using testing::ReadValue;
using testing::Saved;
using testing::SavedValue;
using testing::StreamOf;

// Takes ints so that values such as 0xFF can stand in a braced list without a narrowing error.
// Zero bytes are kept, since the string grows by push_back and not from a C literal.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Lays out the tag as two little-endian 16-bit halves, group first, then a little-endian 32-bit
// length: FFFE,E000 with length 2 gives FE FF 00 E0 02 00 00 00. The length is independent of
// value, which lets a test claim more bytes than follow.
std::string Item(uint32_t tag, const std::string& value, uint32_t length) {
  return B({static_cast<int>(tag >> 16 & 0xFF), static_cast<int>(tag >> 24), static_cast<int>(tag & 0xFF),
            static_cast<int>(tag >> 8 & 0xFF), static_cast<int>(length & 0xFF), static_cast<int>(length >> 8 & 0xFF),
            static_cast<int>(length >> 16 & 0xFF), static_cast<int>(length >> 24)}) +
         value;
}
// States the true size and adds no padding, so callers pass values of even size.
std::string Item(const std::string& value) { return Item(kItemTag, value, static_cast<uint32_t>(value.size())); }
const std::string kDelimiter = Item(kSequenceDelimitationTag, "", 0);

TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Reads pixel data of undefined length (the fragments given) in ts.
std::unique_ptr<TImageDataElement> ReadEncapsulated(const std::string& fragments, TTransferSyntax ts, bool topLevel,
                                                    TMemoryStream* rest = nullptr) {
  // The trailing "NEXT" stands for whatever follows the element. What is left of it after reading
  // shows whether the reader stopped at the right byte.
  std::string bytes = testing::EncodeHeader(tagPixelData, VR_OB, kUndefinedLength, ts) + fragments;
  TMemoryStream s = StreamOf(bytes + "NEXT");
  auto h = TDataElementHeader::CreateFromStream(s, IsBigEndianTS(ts), IsExplicitTS(ts));
  auto e = TDataElement::CreateFromStream<TImageDataElement>(s, ts, h, topLevel);
  if (rest) {
    std::string left(static_cast<size_t>(s.Remaining()), '\0');
    s.ReadBuffer(left.data(), s.Remaining());
    rest->WriteBuffer(left.data(), static_cast<int64_t>(left.size()));
  }
  return e;
}

// OB and UN are plain bytes and look the same in both orders. OW reverses each pair (1 2 3 4
// becomes 2 1 4 3), and OL reverses each group of four (4 3 2 1).
TEST(BinaryDataElement, ReadWriteAndByteOrder) {
  struct Case {
    TValueRep vr;
    std::string wire, big;  // the same value in little and big endian
  } cases[] = {
      {VR_OB, B({1, 2, 3, 4}), B({1, 2, 3, 4})},
      {VR_UN, B({1, 2, 3, 4}), B({1, 2, 3, 4})},
      {VR_OW, B({1, 2, 3, 4}), B({2, 1, 4, 3})},
      {VR_OL, B({1, 2, 3, 4}), B({4, 3, 2, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ValueRepNames[c.vr]);
    auto le = ReadValue<TBinaryDataElement>(0x00091010, c.vr, c.wire);
    auto be = ReadValue<TBinaryDataElement>(0x00091010, c.vr, c.big, TExplicitVRBigEndian);
    ASSERT_EQ(be->GetCount(), 1);
    // Both wire forms must end up as the same bytes in memory, so callers of GetAsStream need not
    // know the source syntax.
    EXPECT_EQ(Content(*be->GetAsStream(0)), Content(*le->GetAsStream(0)));
    EXPECT_EQ(SavedValue(*be, TExplicitVRBigEndian), c.big);
    // Saving little endian after big endian also shows that the first save left the stored bytes
    // unswapped. Swapping them in place would make the OW and OL rows fail here.
    EXPECT_EQ(SavedValue(*be, TExplicitVRLittleEndian), c.wire);
  }
  TBinaryDataElement odd(0x00091010, VR_OW);
  TMemoryStream three = StreamOf(B({7, 8, 9}));
  odd.AddStream(three);
  // Three bytes are written as four, and GetLength must count the pad byte too, or the header
  // would disagree with the value.
  EXPECT_EQ(SavedValue(odd), B({7, 8, 9, 0}));
  EXPECT_EQ(odd.GetLength(true, TExplicitVRLittleEndian), 4u);
}

TEST(BinaryDataElement, StreamOperations) {
  TBinaryDataElement e(0x00091010, VR_OB);
  EXPECT_EQ(e.GetCount(), 0);
  EXPECT_THROW(e.GetAsStream(0), EDicomDatasetException);
  TMemoryStream v = StreamOf("abcdef");
  // A copy that began at the current position would hold only "def".
  v.SetPosition(3);
  EXPECT_EQ(e.AddStream(v), 0);
  EXPECT_EQ(Content(*e.GetAsStream(0)), "abcdef");  // the whole stream, from its start
  try {
    e.AddStream(v);
    FAIL();
  } catch (const EDicomDatasetException& ex) {
    EXPECT_STREQ(ex.what(), "Binary data stream already exists.");
  }
  TMemoryStream xy = StreamOf("XY");
  // From position 5, "XY" replaces the "f" and adds one byte, which makes seven.
  e.GetAsStream(0)->SetPosition(5);
  e.SetAsStream(0, xy);  // overwrites and extends at the element stream's position
  EXPECT_EQ(Content(*e.GetAsStream(0)), "abcdeXY");
  EXPECT_THROW(e.SetAsStream(1, xy), EDicomDatasetException);
  EXPECT_EQ(e.GetAsString(0), "");

  auto copy = e.Clone();
  EXPECT_EQ(Content(*copy->GetAsStream(0)), "abcdeXY");
  // Adding would need a second stream, but the element holds at most one. Replacing gives up the
  // old value first and so succeeds.
  EXPECT_THROW(copy->AssignValues(e, dsaAdd), EDicomDatasetException);
  TBinaryDataElement other(0x00091010, VR_OB);
  TMemoryStream q = StreamOf("q");
  other.AddStream(q);
  copy->AssignValues(other, dsaReplace);
  EXPECT_EQ(Content(*copy->GetAsStream(0)), "q");
  copy->Clear();
  EXPECT_EQ(copy->GetCount(), 0);
  EXPECT_EQ(Saved(*copy), testing::EncodeHeader(0x00091010, VR_OB, 0, TExplicitVRLittleEndian));

  TMemoryStream s = StreamOf("0123456789");
  TDataElementHeader h(0x00091010, VR_OB);
  // The count to skip comes from the header passed in: e itself holds seven bytes, yet the stream
  // moves by six.
  h.Length = 6;
  e.SkipValue(s, TExplicitVRLittleEndian, h);
  EXPECT_EQ(s.GetPosition(), 6);
}

TEST(ImageDataElement, EncapsulatedFragmentsSurviveReadAndWrite) {
  // The leading empty item is the offset table, not a fragment. Three items on the wire therefore
  // give a count of 2, and index 1 is the item with 5 and 6.
  const std::string frags = Item("") + Item(B({0xFF, 0xD8, 1, 2, 0xFF, 0xD9})) + Item(B({5, 6})) + kDelimiter;
  for (TTransferSyntax ts : {TJPEGBaselineProcess1, TJPEG2000ImageCompression, TJPEGLSLosslessImageCompression,
                             TRLELossless, TMPEG4AVCH264HighProfile}) {
    SCOPED_TRACE(static_cast<int>(ts));
    auto e = ReadEncapsulated(frags, ts, true);
    EXPECT_EQ(e->Status, desOK);
    EXPECT_TRUE(e->Encapsulated);
    EXPECT_EQ(e->TransferSyntax, ts);
    ASSERT_EQ(e->GetCount(), 2);
    EXPECT_EQ(e->GetFragment(1), Bytes(B({5, 6})));
    EXPECT_EQ(Saved(*e, ts), testing::EncodeHeader(tagPixelData, VR_OB, kUndefinedLength, ts) + frags);
  }
  // The basic offset table is written back while the fragments are
  // unchanged, also by copies; a changed fragment list gets an empty table.
  const std::string table = Item(B({0, 0, 0, 0, 10, 0, 0, 0}));
  // The table holds the 32-bit offsets 0 and 10. The second fragment's item starts 10 bytes after
  // the first one's: 8 bytes of tag and length plus 2 of data.
  auto withTable = ReadEncapsulated(table + Item(B({9, 9})) + Item("ab") + kDelimiter, TJPEGBaselineProcess1, true);
  EXPECT_EQ(withTable->GetCount(), 2);
  EXPECT_EQ(SavedValue(*withTable, TJPEGBaselineProcess1), table + Item(B({9, 9})) + Item("ab") + kDelimiter);
  EXPECT_EQ(SavedValue(*withTable->Clone(), TJPEGBaselineProcess1), table + Item(B({9, 9})) + Item("ab") + kDelimiter);
  // The new fragment is as long as the old one, so the offsets would still fit. The table is
  // dropped all the same, because any change counts.
  withTable->SetFragment(1, Bytes("cd"));
  EXPECT_EQ(SavedValue(*withTable, TJPEGBaselineProcess1), Item("") + Item(B({9, 9})) + Item("cd") + kDelimiter);
  // An odd fragment is padded with a zero byte.
  TImageDataElement odd(tagPixelData, VR_OB);
  // TopLevel is off here, so the syntax alone would not force items. This flag makes a single
  // fragment go out as one.
  odd.SetEncapsulated(true);
  odd.AddFragment(Bytes("abc"));
  // The explicit size 4 keeps the pad byte, which a plain literal would lose.
  EXPECT_EQ(SavedValue(odd, TJPEGBaselineProcess1), Item("") + Item(std::string("abc\0", 4)) + kDelimiter);
}

TEST(ImageDataElement, SingleCompressedFragmentStaysEncapsulatedAlsoInCopies) {
  TImageDataElement e(tagPixelData, VR_OB);
  e.TopLevel = true;
  e.AddFragment(Bytes("JPEG"));
  const std::string expected = Item("") + Item("JPEG") + kDelimiter;
  EXPECT_EQ(e.GetLength(true, TJPEGBaselineProcess1), kUndefinedLength);
  EXPECT_EQ(SavedValue(e, TJPEGBaselineProcess1), expected);
  // The test never set this flag. Asking for the length and saving in a compressed syntax turned
  // it on.
  EXPECT_TRUE(e.Encapsulated);

  auto read = ReadEncapsulated(expected, TJPEGBaselineProcess1, true);
  auto clone = read->Clone();
  EXPECT_EQ(SavedValue(*clone, TJPEGBaselineProcess1), expected);
  // With TopLevel off and one fragment, nothing in the target itself asks for items. AssignValues
  // has to bring that over from the source.
  TImageDataElement target(tagPixelData, VR_OB);  // TopLevel off, as a fresh copy target
  target.AssignValues(*read, dsaReplace);
  EXPECT_EQ(target.TransferSyntax, TJPEGBaselineProcess1);
  EXPECT_EQ(SavedValue(target, TJPEGBaselineProcess1), expected);
}

TEST(ImageDataElement, NativeDataNestedAndDeflated) {
  // Icon pixel data inside an item is native even in a JPEG syntax.
  auto icon = ReadValue<TImageDataElement>(tagPixelData, VR_OW, B({1, 2, 3, 4}), TJPEGBaselineProcess1, false);
  // The recorded syntax describes the pixel bytes, not the data set around them, so it is explicit
  // little endian although the read was given a JPEG syntax.
  EXPECT_EQ(icon->TransferSyntax, TExplicitVRLittleEndian);
  EXPECT_FALSE(icon->Encapsulated);
  EXPECT_EQ(Saved(*icon, TJPEGBaselineProcess1),
            testing::EncodeHeader(tagPixelData, VR_OW, 4, TExplicitVRLittleEndian) + B({1, 2, 3, 4}));

  // Deflate compresses the data set, not the pixels: native, defined length.
  TImageDataElement top(tagPixelData, VR_OW);
  top.TopLevel = true;
  top.AddFragment(Bytes(B({1, 2, 3})));
  EXPECT_FALSE(top.MustEncapsulate(TDeflatedExplicitVRLittleEndian));
  EXPECT_EQ(SavedValue(top, TDeflatedExplicitVRLittleEndian), B({1, 2, 3, 0}));
  // Saving updates the element's own header to the length written, pad byte included: 3 bytes
  // become 4.
  EXPECT_EQ(top.Header.Length, 4u);

  // Big endian swaps OW words on reading and writing.
  auto be = ReadValue<TImageDataElement>(tagPixelData, VR_OW, B({0x12, 0x34, 0x56, 0x78}), TExplicitVRBigEndian, true);
  EXPECT_EQ(be->GetFragment(0), Bytes(B({0x34, 0x12, 0x78, 0x56})));
  EXPECT_EQ(SavedValue(*be, TExplicitVRBigEndian), B({0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(SavedValue(*be, TExplicitVRLittleEndian), B({0x34, 0x12, 0x78, 0x56}));

  // Fewer bytes than stated: kept with a warning.
  std::string bytes = testing::EncodeHeader(tagPixelData, VR_OW, 8, TExplicitVRLittleEndian) + B({1, 2});
  TMemoryStream s = StreamOf(bytes);
  auto h = TDataElementHeader::CreateFromStream(s, false, true);
  auto shortData = TDataElement::CreateFromStream<TImageDataElement>(s, TExplicitVRLittleEndian, h, true);
  EXPECT_EQ(shortData->Status, desWarningOnRead);
  EXPECT_EQ(shortData->StatusMessage, "Data length differ from length stated in header.");
  // The bytes found are kept as they are, not filled up to the stated 8.
  EXPECT_EQ(shortData->GetFragment(0), Bytes(B({1, 2})));
}

TEST(ImageDataElement, BrokenFragmentLists) {
  // An item delimiter after the second fragment: both kept, a warning, and
  // reading goes on after that tag and its length.
  TMemoryStream rest;
  auto e = ReadEncapsulated(Item("") + Item("ab") + Item("cd") + Item(kItemDelimitationTag, "", 0), TRLELossless,
                            true, &rest);
  EXPECT_EQ(e->Status, desWarningOnRead);
  EXPECT_EQ(e->StatusMessage, "Unexpected item tag in image sequence.");
  EXPECT_EQ(e->GetCount(), 2);
  EXPECT_EQ(Content(rest), "NEXT");

  // The foreign tag comes before the first fragment. With nothing to keep, the read counts as
  // failed, whereas the case above already had two fragments and only warns.
  auto none = ReadEncapsulated(Item("") + Item(0x00080016, "", 0), TRLELossless, true);
  EXPECT_EQ(none->Status, desFailedOnRead);
  EXPECT_EQ(none->GetCount(), 0);

  // The item claims 1000 bytes while only "ab" and "NEXT" remain. The error raised inside is
  // caught and turned into the status and the prefixed message, so the caller still gets an
  // element.
  auto tooLong = ReadEncapsulated(Item("") + Item(kItemTag, "ab", 1000), TRLELossless, true);
  EXPECT_EQ(tooLong->Status, desFailedOnRead);
  EXPECT_EQ(tooLong->StatusMessage,
            "Error while loading image data element. Message: Data element length exceeds stream length.");

  // No offset table item at all: no fragments; an immediate delimiter is consumed whole.
  TMemoryStream after;
  auto empty = ReadEncapsulated(kDelimiter, TRLELossless, true, &after);
  EXPECT_EQ(empty->GetCount(), 0);
  EXPECT_EQ(Content(after), "NEXT");
  // Without fragments nothing is written as a value, not even an empty table or a delimiter.
  EXPECT_EQ(SavedValue(*empty, TRLELossless), "");
}

TEST(ImageDataElement, SkippingPassesOverFragments) {
  const std::string frags = Item(B({1, 2, 3, 4})) + Item("abcdef") + Item("gh") + kDelimiter;
  TMemoryStream s = StreamOf(frags + "NEXT");
  TDataElementHeader h(tagPixelData, VR_OB);
  h.Length = kUndefinedLength;
  TImageDataElement e(tagPixelData, VR_OB);
  // With undefined length the end is found by going from item to item up to the delimiter: 12 + 14
  // + 10 + 8 = 44 bytes, leaving "NEXT" unread.
  e.SkipValue(s, TJPEGBaselineProcess1, h);
  EXPECT_EQ(e.Status, desOK);
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(frags.size()));

  TMemoryStream broken = StreamOf(Item("") + Item(kItemTag, "", 500));
  // The item claims 500 bytes and none follow. Skipping reports this through Status too, and does
  // not throw.
  e.SkipValue(broken, TJPEGBaselineProcess1, h);
  EXPECT_EQ(e.Status, desFailedOnRead);

  TMemoryStream defined = StreamOf("0123456789");
  // A defined length is skipped as a plain byte count, with no search for items.
  h.Length = 4;
  e.SkipValue(defined, TExplicitVRLittleEndian, h);
  EXPECT_EQ(defined.GetPosition(), 4);
}

TEST(ImageDataElement, FragmentAccess) {
  TImageDataElement e(tagPixelData, VR_OB);
  EXPECT_EQ(e.AddFragment(Bytes("a")), 0);
  EXPECT_EQ(e.AddFragment(Bytes("b")), 1);
  e.SetFragment(1, Bytes("c"));
  EXPECT_EQ(e.GetFragment(1), Bytes("c"));
  EXPECT_THROW(e.GetFragment(2), EDicomDatasetException);
  EXPECT_THROW(e.SetFragment(-1, Bytes("x")), EDicomDatasetException);
  EXPECT_THROW(e.GetAsInteger(0), EDicomDatasetException);
  // Two fragments are always written as items.
  EXPECT_EQ(e.GetLength(true, TExplicitVRLittleEndian), kUndefinedLength);
  e.SetTransferSyntax(TRLELossless);
  e.Clear();
  EXPECT_EQ(e.GetCount(), 0);
  EXPECT_EQ(e.TransferSyntax, TRLELossless);
}

}  // namespace
}  // namespace vexo
