/*
 * Checks the transfer syntax table and the two free functions for byte order and VR form. The
 * table tests go from row order to lookups between UID and enumeration member, then to the
 * properties and the read and write support of chosen syntaxes. They read the process-wide table
 * that TransferSyntaxList() returns, so they must leave it unchanged; the test that adds support
 * therefore works on a table of its own.
 */
#include "dicom/TransferSyntax.h"

#include <gtest/gtest.h>

#include <set>

namespace vexo {
namespace {

TEST(TransferSyntaxList, RowsFollowTheEnumerationInOrderWithUniqueUIDs) {
  auto& list = TransferSyntaxList();
  ASSERT_EQ(list.GetCount(), 43);
  std::set<std::string> uids;
  for (int i = 0; i < list.GetCount(); ++i) {
    auto& row = list.GetItem(i);
    // Row i holds the member with ordinal i + 1: row 0 is ordinal 1 and row 42 is ordinal 43. A
    // row inserted, dropped or moved without the same change in the enumeration shows up here.
    EXPECT_EQ(row.TransferSyntax, static_cast<TTransferSyntax>(i + 1));
    EXPECT_FALSE(row.Name.empty());
    uids.insert(row.UID);
  }
  // The set drops duplicates, so two rows with the same UID would leave fewer than 43 entries.
  EXPECT_EQ(uids.size(), 43u);
  EXPECT_EQ(list.GetItem(4).TransferSyntax, TJPEGBaselineProcess1);
  EXPECT_EQ(list.GetItem(42).UID, "2.16.840.1.113669.0.1.0");
  EXPECT_EQ(list.GetItem(23).Name, "JPEG-LS Lossy (Near-Lossless)\tImage Compression");
}

TEST(TransferSyntaxList, LookupsByUIDAndMember) {
  auto& list = TransferSyntaxList();
  struct Case {
    const char* uid;
    TTransferSyntax ts;
  } cases[] = {
      {"1.2.840.10008.1.2", TImplicitVRLittleEndian},
      {"1.2.840.10008.1.2.1", TExplicitVRLittleEndian},
      {"1.2.840.10008.1.2.2", TExplicitVRBigEndian},
      {"1.2.840.10008.1.2.4.70", TJPEGLosslessNonHierarchicalFirstOrderPredictionProcess14},
      {"1.2.840.10008.1.2.5", TRLELossless},
      {"1.2.840.10008.1.2.4.108", THEVCH265Main10Profile51},
      {"", TUnkownTS},
      {"1.2.3.4", TPrivateUnableToHandleTS},
      {"1.2.840.10008.1.2.1 ", TPrivateUnableToHandleTS},  // callers pass trimmed values
      {"1.2.840.10008.1.2.1\0", TPrivateUnableToHandleTS},
  };
  for (const auto& c : cases) {
    std::string uid = c.uid;
    // A const char* ends at its first NUL, so the last case arrives here as the plain 19-character
    // UID. Its expected result tells it apart from the explicit little endian case, and the NUL is
    // put back to make a 20-character text that must not match.
    if (uid == "1.2.840.10008.1.2.1" && c.ts == TPrivateUnableToHandleTS) uid.push_back('\0');
    EXPECT_EQ(list.GetTransferSyntax(uid), c.ts) << uid;
    // The way back from member to UID exists for members with a row; the other two give an empty
    // UID, which is checked after the loop.
    if (c.ts != TUnkownTS && c.ts != TPrivateUnableToHandleTS) {
      EXPECT_EQ(list.GetUID(c.ts), c.uid);
    }
  }
  EXPECT_EQ(list.GetUID(TPrivateUnableToHandleTS), "");
  EXPECT_EQ(list.GetUID(TUnkownTS), "");
}

TEST(TransferSyntaxList, PropertiesAndSupport) {
  auto& list = TransferSyntaxList();
  struct Case {
    TTransferSyntax ts;
    bool compressed, lossless, littleEndian, read, write;
  } cases[] = {
      {TImplicitVRLittleEndian, false, true, true, true, true},
      {TDeflatedExplicitVRLittleEndian, true, true, true, true, true},
      {TExplicitVRBigEndian, false, true, false, true, true},
      // Compressed image syntaxes are read, stored and sent on as they are.
      {TJPEGBaselineProcess1, true, false, true, true, false},
      {TJPEGLosslessNonHierarchicalFirstOrderPredictionProcess14, true, true, true, true, false},
      {TJPEGLSLosslessImageCompression, true, true, true, true, false},
      {TJPEG2000ImageCompression, true, false, true, true, false},
      {TRLELossless, true, true, true, true, false},
      {TMPEG4AVCH264HighProfile, true, false, true, true, false},
      {TJPIPReferenced, false, true, true, false, false},
      {TJPIPReferencedDeflate, true, true, true, false, false},
      {TRFC2557MIMEEncapsulation, false, true, true, false, false},
      {TXMLEncoding, false, true, true, false, false},
      {TSiemensGZip, true, true, true, false, false},
      // Without a row: never native, never readable.
      {TPrivateUnableToHandleTS, true, false, true, false, false},
      {TUnkownTS, true, false, true, false, false},
  };
  for (const auto& c : cases) {
    // The checks below run for many syntaxes, so a failure message also needs the ordinal to tell
    // which case it came from.
    SCOPED_TRACE(static_cast<int>(c.ts));
    EXPECT_EQ(list.IsCompressed(c.ts), c.compressed);
    EXPECT_EQ(list.IsLossless(c.ts), c.lossless);
    EXPECT_EQ(list.IsLittleEndian(c.ts), c.littleEndian);
    EXPECT_EQ(list.CanRead(c.ts), c.read);
    EXPECT_EQ(list.CanWrite(c.ts), c.write);
    std::string uid = list.GetUID(c.ts);
    // The two members without a row have no UID to look up. An unknown UID takes its place, and
    // the overloads that take a UID must then give the same answers as for the member.
    if (uid.empty()) uid = "9.9.9";
    EXPECT_EQ(list.IsCompressed(uid), c.compressed);
    EXPECT_EQ(list.CanRead(uid), c.read);
    EXPECT_EQ(list.CanWrite(uid), c.write);
  }
  int writable = 0;
  for (int i = 0; i < list.GetCount(); ++i) writable += list.GetItem(i).Support.Contains(tsWrite);
  // The cases above name three writable syntaxes; the total also catches write support that
  // appears on a row they do not list.
  EXPECT_EQ(writable, 4);
}

TEST(TransferSyntaxList, AddSupportChangesOneRow) {
  TTransferSyntaxList list;  // a private table, so the process-wide one stays as built
  EXPECT_FALSE(list.CanWrite(TJPEGBaselineProcess1));
  // Find gives access to the row inside the list, so the change is seen by lookups through the
  // member and through the UID alike.
  list.Find(TJPEGBaselineProcess1)->AddSupport(tsWrite);
  EXPECT_TRUE(list.CanWrite(TJPEGBaselineProcess1));
  EXPECT_TRUE(list.CanWrite("1.2.840.10008.1.2.4.50"));
  EXPECT_FALSE(list.CanWrite(TJPEGExtendedProcess24));
  EXPECT_FALSE(TransferSyntaxList().CanWrite(TJPEGBaselineProcess1));
}

TEST(TransferSyntax, WireEncodingOfEachSyntax) {
  EXPECT_TRUE(IsBigEndianTS(TExplicitVRBigEndian));
  EXPECT_FALSE(IsExplicitTS(TImplicitVRLittleEndian));
  // The unknown and the private syntax count as explicit VR little endian here, the same as the
  // compressed ones.
  for (TTransferSyntax ts : {TUnkownTS, TExplicitVRLittleEndian, TDeflatedExplicitVRLittleEndian,
                             TJPEGBaselineProcess1, TPrivateUnableToHandleTS}) {
    EXPECT_FALSE(IsBigEndianTS(ts));
    EXPECT_TRUE(IsExplicitTS(ts));
  }
}

}  // namespace
}  // namespace vexo
