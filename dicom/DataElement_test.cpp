/*
 * Exercises the string element class from decoding through editing and copying to saving, and
 * checks two neighbours: the factory that picks an element class from the dictionary's VR, and the
 * rounding of value lengths to even 32-bit numbers. The string tests compare Values, Status and
 * RawValue together, because these tell a decoded value from text that was merely kept. Each test
 * builds its own elements, so no test depends on another.
 */
#include "dicom/DataElement.h"

#include <gtest/gtest.h>

#include "dicom/BinaryElements.h"
#include "dicom/DataDictionary.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomTags.h"
#include "testkit/dicom/ElementTestHelpers.h"
#include "dicom/NumericElements.h"
#include "dicom/SequenceElement.h"

namespace vexo {
namespace {

using testing::ReadValue;
using testing::Saved;
using testing::SavedValue;

std::vector<std::string> ValuesOf(TDataElement& e) {
  std::vector<std::string> out;
  for (int i = 0; i < e.GetCount(); ++i) out.push_back(e.GetAsString(i));
  return out;
}

// A backslash separates values, but in the LT and UT rows it is plain text and the value stays
// whole. An empty value at the front or in the middle holds a position and is kept, while one at
// the end is dropped: "A\" gives one value, "\B" gives two. The AE and UI rows state their length
// so that the NUL bytes are not cut off when the std::string is built.
TEST(StringDataElement, ReadingTrimsAndSplitsByVR) {
  struct Case {
    TValueRep vr;
    std::string text;
    std::vector<std::string> values;
  } cases[] = {
      {VR_CS, "ORIGINAL\\PRIMARY ", {"ORIGINAL", "PRIMARY"}},
      {VR_PN, "  Doe^John  ", {"Doe^John"}},
      {VR_LO, "A\\B", {"A", "B"}},
      {VR_LO, "A\\", {"A"}},
      {VR_LO, "\\B", {"", "B"}},
      {VR_LO, "A\\\\B", {"A", "", "B"}},
      {VR_SH, " x \\ y ", {"x", "y"}},
      {VR_AE, std::string("\0STORESCP\0 ", 11), {"STORESCP"}},
      {VR_UI, std::string("1.2.3\0", 6), {"1.2.3"}},
      {VR_LT, "line1\\line2  ", {"line1\\line2"}},
      {VR_ST, "  lead kept", {"  lead kept"}},
      {VR_UT, "a\\b\r\n", {"a\\b"}},
      {VR_UN, " a\\b ", {" a", "b "}},  // unknown content is not trimmed
      {VR_CS, "    ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ReadValue<TStringDataElement>(0x00080008, c.vr, c.text);
    EXPECT_EQ(e->Status, desOK);
    EXPECT_EQ(e->Values, c.values);
    EXPECT_TRUE(e->RawValue.empty());
  }
}

// Values are joined first and padded after that, so only the total length counts: "a\b" has 3
// bytes and gets one blank. UI is padded with a NUL instead, here from 17 to 18 bytes. One empty
// value and no value at all both write nothing, so the two cannot be told apart after saving.
TEST(StringDataElement, WritingJoinsAndPads) {
  struct Case {
    TValueRep vr;
    std::vector<std::string> values;
    std::string written;
  } cases[] = {
      {VR_CS, {"ORIGINAL", "PRIMARY"}, "ORIGINAL\\PRIMARY"},
      {VR_UI, {"1.2.840.10008.1.2"}, std::string("1.2.840.10008.1.2\0", 18)},
      {VR_LO, {"abc"}, "abc "},
      {VR_LO, {"a", "", "b"}, "a\\\\b"},
      {VR_LO, {"a", "b"}, "a\\b "},
      {VR_LO, {""}, ""},
      {VR_LO, {}, ""},
  };
  for (const auto& c : cases) {
    TStringDataElement e(0x00100020, c.vr);
    for (const auto& v : c.values) e.AddString(v);
    EXPECT_EQ(SavedValue(e), c.written);
  }
}

TEST(StringDataElement, AddAndSetFollowTheVR) {
  TStringDataElement ut(0x00204000, VR_UT);
  // UT treats a backslash as text when reading, yet values added one by one get their own index
  // and are joined by a backslash on saving. The result has 12 bytes and needs no padding.
  EXPECT_EQ(ut.AddString("first"), 0);
  EXPECT_EQ(ut.AddString("second"), 1);
  EXPECT_EQ(SavedValue(ut), "first\\second");

  TStringDataElement empty(0x00204000, VR_UT);
  empty.AddString("");
  EXPECT_EQ(empty.AddString("text"), 0);  // the one empty value is filled
  EXPECT_EQ(ValuesOf(empty), std::vector<std::string>{"text"});

  TStringDataElement lo(0x00100020, VR_LO);
  lo.AddString("");
  EXPECT_EQ(lo.AddString("text"), 1);  // other VRs append

  lo.SetAsString(0, "x");
  EXPECT_EQ(lo.GetAsString(0), "x");
  EXPECT_THROW(lo.SetAsString(2, "y"), EDicomDatasetException);
  try {
    lo.GetAsString(2);
    FAIL();
  } catch (const EDicomDatasetException& e) {
    // Index 2 equals the length and is the first one refused. The message shows the tag in
    // decimal: 0x00100020 is 1048608.
    EXPECT_STREQ(e.what(), "Index out of range. Length: 2 - Index: 2 - Tag: 1048608");
  }
  try {
    lo.GetAsInteger(0);
    FAIL();
  } catch (const EDicomDatasetException& e) {
    EXPECT_STREQ(e.what(), "Abstract error");
  }
  EXPECT_THROW(lo.AddFloat(1), EDicomDatasetException);
  EXPECT_THROW(lo.GetAsStream(0), EDicomDatasetException);
  EXPECT_THROW(lo.AddItem(nullptr), EDicomDatasetException);
}

TEST(StringDataElement, CopiesAndAccessors) {
  TStringDataElement src(0x00081030, VR_LO);
  src.AddString("a");
  src.AddString("b");
  // Clone copies tag, VR and values but starts at desOK, so this mark must not show up in the
  // copy.
  src.Status = desWarningOnRead;
  auto clone = src.Clone();
  EXPECT_EQ(clone->GetTag(), 0x00081030u);
  EXPECT_EQ(clone->GetVR(), VR_LO);
  EXPECT_EQ(clone->Status, desOK);
  EXPECT_EQ(ValuesOf(*clone), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(dynamic_cast<TStringDataElement*>(clone.get()), nullptr);

  TStringDataElement dst(0x00081030, VR_LO);
  dst.AddString("own");
  dst.AssignValues(src, dsaAdd);
  EXPECT_EQ(ValuesOf(dst), (std::vector<std::string>{"own", "a", "b"}));
  dst.AssignValues(src, dsaReplace);
  EXPECT_EQ(ValuesOf(dst), (std::vector<std::string>{"a", "b"}));
  dst.Clear();
  EXPECT_EQ(dst.GetCount(), 0);

  EXPECT_EQ(src.GetGroupNumber(), 0x0008);
  EXPECT_EQ(src.GetElementNumber(), 0x1030);
  src.SetVR(VR_SH);
  EXPECT_EQ(src.GetVR(), VR_SH);
}

TEST(StringDataElement, TruncatedValueIsKeptAndWrittenBack) {
  // The header promises 10 bytes, the stream holds 5.
  std::string bytes = testing::EncodeHeader(0x00100010, VR_PN, 10, TExplicitVRLittleEndian) + "Smith";
  TMemoryStream s = testing::StreamOf(bytes);
  auto h = TDataElementHeader::CreateFromStream(s, false, true);
  auto e = TDataElement::CreateFromStream<TStringDataElement>(s, TExplicitVRLittleEndian, h);
  EXPECT_EQ(e->Status, desFailedOnReadSavedData);
  EXPECT_EQ(e->StatusMessage, "Error while reading string. Message: Stream read error");
  EXPECT_EQ(e->GetCount(), 0);
  EXPECT_EQ(e->RawValue, "Smith");
  EXPECT_EQ(SavedValue(*e), "Smith ");
  // Adding a value drops the kept text, so the next save writes "Doe " and not a mix of both.
  e->AddString("Doe");
  EXPECT_TRUE(e->RawValue.empty());
  EXPECT_EQ(SavedValue(*e), "Doe ");
}

TEST(StringDataElement, ShortFormValueTooLongRaisesInExplicitVR) {
  TStringDataElement e(0x00100020, VR_LO);
  e.AddString(std::string(70000, 'x'));
  TMemoryStream s;
  EXPECT_THROW(e.SaveToStream(s, TExplicitVRLittleEndian), EDicomDatasetException);
  // A refused element must leave no half-written bytes in the stream, not even its header.
  // Explicit VR gives LO a 16-bit length, at most 65535; the implicit form spends 8 header bytes,
  // 4 for the tag and 4 for the length.
  EXPECT_EQ(s.GetSize(), 0);
  TMemoryStream implicit;
  e.SaveToStream(implicit, TImplicitVRLittleEndian);  // 32-bit length: fine
  EXPECT_EQ(implicit.GetSize(), 8 + 70000);
}

TEST(CreateDataElement, FamilyFollowsTheDictionaryVR) {
  struct Case {
    uint32_t tag;
    const char* family;
  } cases[] = {
      {tagPatientName, "string"},   {tagSOPInstanceUID, "string"}, {tagStudyDate, "datetime"},
      {tagPatientAge, "datetime"},  {tagRows, "integer"},          {tagInstanceNumber, "integer"},
      {tagPixelSpacing, "float"},   {0x00189089, "float"},         {tagPixelData, "binary"},
      {0x00081115, "sequence"},     {0x00091001, "sequence"},  // SQ, and a private tag unknown to the dictionary
  };
  for (const auto& c : cases) {
    auto e = CreateDataElement(c.tag);
    // ASSERT ends the test here because the lines below dereference e.
    ASSERT_NE(e, nullptr) << std::hex << c.tag;
    std::string family = dynamic_cast<TStringDataElement*>(e.get())     ? "string"
                         : dynamic_cast<TDateTimeDataElement*>(e.get()) ? "datetime"
                         : dynamic_cast<TIntegerDataElement*>(e.get())  ? "integer"
                         : dynamic_cast<TFloatDataElement*>(e.get())    ? "float"
                         : dynamic_cast<TBinaryDataElement*>(e.get())   ? "binary"
                         : dynamic_cast<TSequenceDataElement*>(e.get()) ? "sequence"
                                                                        : "?";
    EXPECT_EQ(family, c.family) << std::hex << c.tag;
    EXPECT_EQ(e->GetTag(), c.tag);
    EXPECT_EQ(e->GetVR(), DataDictionary().GetVR(c.tag));
    EXPECT_EQ(e->GetCount(), 0);
    EXPECT_EQ(e->Status, desOK);
  }
}

// A value's length field holds up to 0xFFFFFFFE bytes (0xFFFFFFFF is "undefined"):
// native pixel data of 2.5 GiB is written with its length, while a longer value is
// refused instead of being written with its length cut to 32 bits.
TEST(DataElementLength, ValuesUpToTheLengthFieldAreEvenAndLongerOnesRefused) {
  struct {
    uint64_t bytes;
    int64_t length;  // -1: refused
  } rows[] = {
      {0, 0},
      {7, 8},
      {2684354560ull, 2684354560ll},  // 5,120 frames of 512 x 512 x 16 bit
      {0xFFFFFFFDull, 0xFFFFFFFEll},
      {0xFFFFFFFEull, 0xFFFFFFFEll},
      {0xFFFFFFFFull, -1},
      {0x100000000ull, -1},
      {0x100000002ull, -1},
  };
  // Sizes are given in 64 bits to show what a 32-bit cast would hide: 0x100000002 would pass as 2.
  // 0xFFFFFFFD is odd and rounds up to 0xFFFFFFFE, the largest even length that fits; 0xFFFFFFFF
  // would round up to 0x100000000 and is refused.
  for (const auto& row : rows) {
    if (row.length < 0)
      EXPECT_THROW(element_text::RoundEven(row.bytes), EDicomDatasetException) << row.bytes;
    else
      EXPECT_EQ(element_text::RoundEven(row.bytes), static_cast<uint32_t>(row.length)) << row.bytes;
  }
}

}  // namespace
}  // namespace vexo
