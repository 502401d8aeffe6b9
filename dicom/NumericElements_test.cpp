/*
 * Checks the number elements from bytes to values and back, mostly by loading an element with
 * ReadValue and comparing what SavedValue writes. The cases cover text kept until a change,
 * conversion failures, the decimal format, both byte orders, short streams, and copying between
 * elements. Several expectations depend on the order of calls, because an element that was just
 * read saves differently from one that was changed.
 */
#include "dicom/NumericElements.h"

#include <gtest/gtest.h>

#include "testkit/dicom/ElementTestHelpers.h"

namespace vexo {
namespace {

using testing::ReadValue;
using testing::SavedValue;

// Takes numbers so that zero bytes can be part of the string; a plain literal would end at the
// first one.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(IntegerDataElement, ISTextIsDecodedAndKeptAsRead) {
  auto e = ReadValue<TIntegerDataElement>(0x00200013, VR_IS, "12\\13.0\\-7 ");
  EXPECT_EQ(e->Status, desOK);
  EXPECT_EQ(e->Values, (std::vector<int64_t>{12, 13, -7}));
  EXPECT_EQ(e->GetAsString(2), "-7");
  // Unchanged values: the text as read (its odd length padded to even).
  EXPECT_EQ(SavedValue(*e), "12\\13.0\\-7  ");
  // Setting the value it already has still counts as a change: the kept text is dropped and "13.0"
  // becomes "13".
  e->SetAsInteger(0, 12);
  EXPECT_EQ(SavedValue(*e), "12\\13\\-7");  // changed: encoded, 8 bytes, no padding

  TIntegerDataElement five(0x00200013, VR_IS);
  five.AddInteger(5);
  // One digit has odd length, so a blank is added.
  EXPECT_EQ(SavedValue(five), "5 ");
}

TEST(IntegerDataElement, ISConversions) {
  struct Case {
    std::string text;
    std::vector<int64_t> values;  // empty with failed: the text does not convert
    bool failed;
  } cases[] = {
      {"12.000", {12}, false},  {"12,0", {12}, false},   {" +4 \\ 5", {4, 5}, false},
      {"\\1\\", {}, true},      {"1.5 ", {}, true},      {"3\\\\4", {}, true},
      {"12.", {}, true},        {"abc", {}, true},       {"    ", {}, false},
      {"9223372036854775807", {INT64_MAX}, false},
  };
  // The empty runs in "\\1\\" and "3\\\\4" fail the whole text, while text of blanks only gives no
  // values and no failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ReadValue<TIntegerDataElement>(0x00200013, VR_IS, c.text);
    EXPECT_EQ(e->Values, c.values);
    EXPECT_EQ(e->Status, c.failed ? desFailedOnReadSavedData : desOK);
    // The failed cases are expected back unchanged too, with just the padding to even length.
    std::string asRead = c.text.size() % 2 ? c.text + " " : c.text;
    EXPECT_EQ(SavedValue(*e), asRead);
  }
  auto bad = ReadValue<TIntegerDataElement>(0x00200013, VR_IS, "1.5 ");
  // The message shows "1.5" without its blank because each piece is trimmed before it is
  // converted.
  EXPECT_EQ(bad->StatusMessage, "Error while converting string: 1.5 to integer. Message: '1.5' is not a valid integer value");
}

TEST(FloatDataElement, DSTextIsWrittenBackExactlyUntilChanged) {
  // Encoding would alter each of these texts: the first two have more than twelve digits,
  // "1.0E+02" would become "100" and -0.00000001 would become "-1E-0008". Their lengths are even,
  // so no padding blurs the comparison.
  for (std::string text : {"0.333333333333333 ", "23.6220472440945", "1.0E+02 ", "-0.00000001\\7 "}) {
    auto e = ReadValue<TFloatDataElement>(0x00280030, VR_DS, text);
    EXPECT_EQ(e->Status, desOK) << text;
    EXPECT_EQ(SavedValue(*e), text);
    // The clone must carry the text as well as the values.
    EXPECT_EQ(SavedValue(*e->Clone()), text);
  }
  auto e = ReadValue<TFloatDataElement>(0x00280030, VR_DS, "0.333333333333333 ");
  EXPECT_DOUBLE_EQ(e->GetAsFloat(0), 0.333333333333333);
  // Writing back the same number drops the text, and fifteen decimals shrink to twelve.
  e->SetAsFloat(0, e->GetAsFloat(0));
  EXPECT_EQ(SavedValue(*e), "0.333333333333");  // 14 bytes, no padding

  // A decimal comma is refused here, although the integer text "12,0" is accepted.
  auto bad = ReadValue<TFloatDataElement>(0x00280030, VR_DS, "1,5 ");
  EXPECT_EQ(bad->Status, desFailedOnReadSavedData);
  EXPECT_EQ(bad->GetCount(), 0);
  EXPECT_EQ(bad->StatusMessage,
            "Error while converting string: 1,5 to float. Message: '1,5' is not a valid floating point value");
  EXPECT_EQ(SavedValue(*bad), "1,5 ");
}

TEST(FloatDataElement, DecimalStringFormat) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},          {1.0 / 3, "0.333333333333"}, {100, "100"},      {-2.25, "-2.25"},
      {0, "0"},              {-0.0, "0"},                 {0.00005, "0.00005"}, {0.000001, "1E-0006"},
      {-1.5e-7, "-1.5E-0007"}, {1e12, "1E0012"},          {123456789012.0, "123456789012"},
      {9.99999999999999, "10"}, {23.6220472440945, "23.6220472441"},
  };
  // The table sits on the borders of the two forms: 123456789012 has twelve digits before the
  // point and stays fixed, 1e12 has thirteen and turns scientific. 9.99999999999999 rounds up to a
  // further digit before the point.
  for (const auto& c : cases) EXPECT_EQ(FormatDecimalString(c.value), c.text) << c.value;
}

TEST(NumericElements, BinaryValuesInBothByteOrders) {
  struct Case {
    TValueRep vr;
    double value;
    std::string little, big;
  } cases[] = {
      {VR_US, 0xFFFE, B({0xFE, 0xFF}), B({0xFF, 0xFE})},
      {VR_SS, -2, B({0xFE, 0xFF}), B({0xFF, 0xFE})},
      {VR_UL, 4000000000.0, B({0x00, 0x28, 0x6B, 0xEE}), B({0xEE, 0x6B, 0x28, 0x00})},
      {VR_SL, -2, B({0xFE, 0xFF, 0xFF, 0xFF}), B({0xFF, 0xFF, 0xFF, 0xFE})},
      {VR_AT, 0x00080016, B({0x08, 0x00, 0x16, 0x00}), B({0x00, 0x08, 0x00, 0x16})},
      {VR_FD, 1.0, B({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), B({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
      {VR_OD, -2.0, B({0, 0, 0, 0, 0, 0, 0, 0xC0}), B({0xC0, 0, 0, 0, 0, 0, 0, 0})},
      {VR_FL, 1.5, B({0, 0, 0xC0, 0x3F}), B({0x3F, 0xC0, 0, 0})},
      {VR_OF, -1.0, B({0, 0, 0x80, 0xBF}), B({0xBF, 0x80, 0, 0})},
  };
  // US 0xFFFE and SS -2 share the same bytes, so only the VR decides the sign. For AT the bytes
  // swap within each half, not across all four.
  for (const auto& c : cases) {
    SCOPED_TRACE(ValueRepNames[c.vr]);
    for (TTransferSyntax ts : {TExplicitVRLittleEndian, TExplicitVRBigEndian}) {
      const std::string& bytes = ts == TExplicitVRBigEndian ? c.big : c.little;
      const bool isFloat = c.vr == VR_FD || c.vr == VR_OD || c.vr == VR_FL || c.vr == VR_OF;
      std::unique_ptr<TDataElement> e;
      if (isFloat)
        e = ReadValue<TFloatDataElement>(0x00091010, c.vr, bytes, ts);
      else
        e = ReadValue<TIntegerDataElement>(0x00091010, c.vr, bytes, ts);
      EXPECT_EQ(e->Status, desOK);
      ASSERT_EQ(e->GetCount(), 1);
      // Each family is read through its own getter, as the other one raises an exception.
      if (isFloat)
        EXPECT_EQ(e->GetAsFloat(0), c.value);
      else
        EXPECT_EQ(e->GetAsInteger(0), static_cast<int64_t>(c.value));
      // Saved in the syntax it was read in, so the bytes must match exactly.
      EXPECT_EQ(SavedValue(*e, ts), bytes);
    }
  }
  TIntegerDataElement at(0x00209165, VR_AT);
  at.AddInteger(0x00080016);
  // 8 * 65536 + 22 = 524310.
  EXPECT_EQ(at.GetAsString(0), "524310");
}

TEST(NumericElements, CountsLengthsAndShortStreams) {
  auto us = ReadValue<TIntegerDataElement>(0x00281101, VR_US, B({1, 0, 2, 0, 3, 0}));
  EXPECT_EQ(us->Values, (std::vector<int64_t>{1, 2, 3}));
  // A trailing partial value is passed over so the next header is in place.
  auto odd = ReadValue<TIntegerDataElement>(0x00281101, VR_US, B({1, 0, 2, 0, 3}));
  EXPECT_EQ(odd->Values, (std::vector<int64_t>{1, 2}));

  TFloatDataElement of(0x00091010, VR_OF);
  for (int i = 0; i < 3; ++i) of.AddFloat(i);
  // Three four-byte values.
  EXPECT_EQ(of.GetLength(true, TExplicitVRLittleEndian), 12u);
  TIntegerDataElement big(0x00280010, VR_US);
  big.AddInteger(0x12345);  // cut to the low 16 bits
  EXPECT_EQ(SavedValue(big), B({0x45, 0x23}));

  // The header promises 6 bytes but 3 follow: one whole value and half of the next.
  std::string bytes = testing::EncodeHeader(0x00280010, VR_US, 6, TExplicitVRLittleEndian) + B({7, 0, 8});
  TMemoryStream s = testing::StreamOf(bytes);
  // The header is read first, which leaves the stream at the value bytes.
  auto h = TDataElementHeader::CreateFromStream(s, false, true);
  auto e = TDataElement::CreateFromStream<TIntegerDataElement>(s, TExplicitVRLittleEndian, h);
  EXPECT_EQ(e->Status, desFailedOnRead);
  EXPECT_EQ(e->StatusMessage, "Error while reading integer. Message: Stream read error");
  // The value before the break is kept despite the failure.
  EXPECT_EQ(e->Values, (std::vector<int64_t>{7}));
}

TEST(NumericElements, AddSetIndexAndCopies) {
  TFloatDataElement f(0x00281050, VR_DS);
  EXPECT_EQ(f.AddInteger(40), 0);
  EXPECT_EQ(f.AddFloat(-2.5), 1);
  // The text has 7 characters, so one blank is added.
  EXPECT_EQ(SavedValue(f), "40\\-2.5 ");
  EXPECT_THROW(f.GetAsFloat(2), EDicomDatasetException);
  EXPECT_THROW(f.SetAsFloat(-1, 0), EDicomDatasetException);
  EXPECT_THROW(f.GetAsInteger(0), EDicomDatasetException);  // not this family
  EXPECT_THROW(f.AddString("1"), EDicomDatasetException);

  TIntegerDataElement i(0x00200013, VR_IS);
  EXPECT_THROW(i.GetAsInteger(0), EDicomDatasetException);
  // Setting never appends, so index 0 of an empty element is out of range.
  EXPECT_THROW(i.SetAsInteger(0, 1), EDicomDatasetException);

  // A copy taken over whole keeps the text as read; appending re-encodes.
  auto src = ReadValue<TFloatDataElement>(0x00281050, VR_DS, "23.6220472440945");
  TFloatDataElement dst(0x00281050, VR_DS);
  // This 1 must be gone after the replacing copy.
  dst.AddFloat(1);
  dst.AssignValues(*src, dsaReplace);
  EXPECT_EQ(SavedValue(dst), "23.6220472440945");
  dst.AssignValues(*src, dsaAdd);
  // Both values are encoded anew, the one already there included: 13 + 1 + 13 = 27 characters,
  // plus a blank.
  EXPECT_EQ(SavedValue(dst), "23.6220472441\\23.6220472441 ");
  dst.Clear();
  EXPECT_EQ(dst.GetLength(true, TExplicitVRLittleEndian), 0u);
  // Clear drops the kept text too; otherwise it would still be saved.
  EXPECT_EQ(SavedValue(dst), "");
}

}  // namespace
}  // namespace vexo
