/*
 * Checks the stream bytes, text forms and SHA-1 hash of row values, and how rows, copies and lists
 * own their data. The table structures are built in memory, so no database is involved. Fixed
 * digests and literal texts pin the formats: when one of them fails after a change, rows hashed or
 * saved before it no longer match.
 */
#include "db/RowRecord.h"

#include <gtest/gtest.h>

#include "base/StrUtils.h"

namespace vexo {
namespace {

TDBTableStructure MakeTable(const std::string& name, std::vector<std::pair<std::string, TDBFieldType>> fields) {
  TDBTableStructure t;
  t.SetName(name);
  for (auto& [n, type] : fields) {
    TDBFieldDef f;
    f.Name = n;
    f.FieldType = type;
    f.Length = type == ftString ? 40 : 0;
    t.Fields.push_back(f);
  }
  return t;
}

std::string Hex(const std::string& bytes) {
  std::string r;
  // The loop variable is unsigned because a negative char would be widened with its sign, and a
  // byte such as C3 would print as FFFFFFC3.
  for (unsigned char c : bytes) r += Format("%02X", c);
  return r;
}

TEST(RowRecordTest, GoldenHashAndStreamBytes) {
  auto table = MakeTable("names", {{"ID", ftString}, {"HASH", ftString}, {"LASTUPDATE", ftDateTime}, {"NAME", ftString}});
  TRepDataset row(table);
  // LASTUPDATE stays null, so the hashed bytes are one zero size byte, the four-byte count 3 and
  // "abc", eight in all. ID and HASH take no part.
  row.FieldByName("name")->SetAsString("abc");
  row.UpdateHash();
  EXPECT_EQ(row.GetItem(1).GetAsString(), "A20E8A0208FC5FEF529C3E91796DCDF0BE0E033C");

  // A null integer and an integer holding 0 differ; a null and an empty string do not.
  auto numbers = MakeTable("n", {{"ID", ftString}, {"HASH", ftString}, {"N", ftInteger}});
  auto a = TBaseDataset::CreateFromStructure(numbers), b = TBaseDataset::CreateFromStructure(numbers);
  // Row a now hashes one byte for its null, row b nine bytes for the held 0.
  b->GetItem(2).SetAsInteger(0);
  a->UpdateHash();
  b->UpdateHash();
  EXPECT_EQ(a->GetItem(1).GetAsString(), "5BA93C9DB0CFF93F52B521D7420E43F6EDA2784F");
  EXPECT_EQ(b->GetItem(1).GetAsString(), "CE57D1DB74BC6B28B38D11E524511545623A9431");
  TByteStream s1, s2;
  TRepDataString nullString("s", 1), emptyString("s", 1);
  emptyString.SetAsString("");
  nullString.SaveToStream(s1);
  emptyString.SaveToStream(s2);
  EXPECT_EQ(s1.Data(), s2.Data());
  EXPECT_EQ(Hex(s1.Data()), "00000000");
}

TEST(RowRecordTest, EveryKindRoundTripsThroughTheStream) {
  auto table = MakeTable("all", {{"ID", ftString}, {"HASH", ftString}, {"LASTUPDATE", ftDateTime},
                                 {"I", ftInteger}, {"F", ftFloat}, {"S", ftString}, {"B", ftBoolean},
                                 {"BF", ftBoolean}, {"BN", ftBoolean}, {"X", ftBlob}, {"NI", ftInteger},
                                 {"NX", ftBlob}});
  TRepDataset row(table);
  row.GetItem(0).SetAsString("A58E50FBFFAD773AADDBC84EBB8568268A7CE5FB");
  row.GetItem(2).SetAsDateTime(EncodeDateTime(2020, 2, 29, 23, 59, 58, 0));
  row.FieldByName("I")->SetAsInteger(-5000000000LL);
  row.FieldByName("F")->SetAsFloat(-0.0025);
  // The second letter takes two bytes in UTF-8, so the stored count is 7 for six letters.
  row.FieldByName("S")->SetAsString("M\xC3\xBCller");
  row.FieldByName("B")->SetAsBoolean(true);
  row.FieldByName("BF")->SetAsBoolean(false);
  // The length is given because the data starts with a zero byte; built from the bare literal, the
  // string would be empty and the blob null.
  row.FieldByName("X")->SetAsString(std::string("\0\1\2", 3));
  row.UpdateHash();

  TByteStream stream;
  row.SaveToStream(stream);
  // BF holds false and BN was left null, so both markers must appear.
  EXPECT_NE(stream.Data().find("fals"), std::string::npos);
  EXPECT_NE(stream.Data().find("nset"), std::string::npos);
  TRepDataset back(table);
  stream.Seek(0);
  back.LoadFromStream(stream);
  // Nothing left over shows that loading consumed as many bytes as saving produced, across null
  // and held values alike.
  EXPECT_EQ(stream.Remaining(), 0u);
  for (size_t i = 0; i < row.Count(); ++i) {
    EXPECT_EQ(back.GetItem(i).HasValue, row.GetItem(i).HasValue) << i;
    EXPECT_EQ(back.GetItem(i).GetAsString(), row.GetItem(i).GetAsString()) << i;
  }
  EXPECT_FALSE(back.FieldByName("BN")->HasValue);
  EXPECT_FALSE(back.FieldByName("NX")->HasValue);
  // Hashing the loaded values again must give the digest that travelled in column 1, which a
  // changed byte in a later column would break.
  back.UpdateHash();
  EXPECT_EQ(back.GetItem(1).GetAsString(), row.GetItem(1).GetAsString());

  // A size byte other than 0 or 8 is refused.
  TByteStream bad(std::string("\x04\0\0\0\0", 5));
  TRepDataInteger i("i", 0);
  // The exception comes right after the size byte, before a value is read.
  EXPECT_THROW(i.LoadFromStream(bad), ERepDataException);
}

TEST(RowRecordTest, TextConversions) {
  TRepDataDouble d("d", 0);
  d.SetAsFloat(1.5);
  EXPECT_EQ(d.GetAsString(), " 1.5000000000000000E+000");
  d.SetAsFloat(-0.0025);
  EXPECT_EQ(d.GetAsString(), "-2.5000000000000000E-003");
  d.SetAsFloat(0.1);
  EXPECT_EQ(d.GetAsString(), " 1.0000000000000000E-001");
  // Sixteen digits already read back as the same double, so the last 0 is padding; printing all 17
  // digits directly would end in 1.
  d.SetAsFloat(1.0 / 3);
  EXPECT_EQ(d.GetAsString(), " 3.3333333333333330E-001");
  // Leading blanks must pass, since the class writes one itself before non-negative numbers.
  d.SetAsString("  2.5e3");
  EXPECT_DOUBLE_EQ(d.GetAsFloat(), 2500);
  // Text that is not a number is an error, and the value stays as it was.
  for (const char* bad : {"1,5", "1.5x", "abc"}) {
    EXPECT_THROW(d.SetAsString(bad), EConvertError) << bad;
    EXPECT_DOUBLE_EQ(d.GetAsFloat(), 2500);
  }

  TRepDataInteger n("n", 0);
  EXPECT_EQ(n.GetAsString(), "0");
  // Text takes the column's whole 64-bit range (the size of a 2.5 GiB file), nothing beyond.
  for (const char* bad : {"9223372036854775808", "12x", "abc"}) {
    // The first text is 2^63, one above the largest int64_t.
    EXPECT_THROW(n.SetAsString(bad), EConvertError) << bad;
    EXPECT_FALSE(n.HasValue);
  }
  n.SetAsString("2684355194");
  EXPECT_EQ(n.GetAsInteger(), 2684355194LL);
  n.SetAsString("9223372036854775807");
  EXPECT_EQ(n.GetAsString(), "9223372036854775807");
  n.SetAsInteger(3000000000LL);
  EXPECT_EQ(n.GetAsString(), "3000000000");
  n.SetAsString("-17");
  EXPECT_EQ(n.GetAsInteger(), -17);

  TRepDataDateTime t("t", 0);
  EXPECT_EQ(t.GetAsString(), "");
  t.SetAsString("2014-01-03");
  EXPECT_DOUBLE_EQ(t.GetAsDateTime(), EncodeDate(2014, 1, 3));
  EXPECT_EQ(t.GetAsString(), "2014-01-03");
  t.SetAsString("15:01:09");
  EXPECT_NEAR(t.GetAsDateTime(), EncodeTime(15, 1, 9, 0), 1e-9);
  EXPECT_EQ(t.GetAsString(), "15:01:09");
  // Trimming cuts these 22 characters to 19, which is still long enough for the branch that
  // expects a date and a time.
  t.SetAsString(" 2014-01-03 15:01:09\r\n");
  EXPECT_EQ(t.GetAsString(), "2014-01-03 15:01:09");
  EXPECT_THROW(t.SetAsString("2014-13-03"), EConvertError);
  // Short and without a dash, this text goes to the time parser, which needs three parts separated
  // by colons.
  EXPECT_THROW(t.SetAsString("noon"), EConvertError);

  TRepDataBoolean b("b", 0);
  EXPECT_EQ(b.GetAsString(), "0");
  b.SetAsString("TRUE");
  EXPECT_EQ(b.GetAsString(), "-1");
  b.SetAsString("0");
  EXPECT_FALSE(b.GetAsBoolean());
  b.SetAsString("-1");
  EXPECT_TRUE(b.GetAsBoolean());
  EXPECT_THROW(b.SetAsString("yes"), EConvertError);

  // The empty text changes nothing on numbers, date-times and booleans, sets a
  // string to empty and makes a blob null.
  n.SetAsString("");
  d.SetAsString("");
  t.SetAsString("");
  b.SetAsString("");
  // The flags are still up from the earlier conversions; a setter that took empty text as null
  // would drop them.
  EXPECT_TRUE(n.HasValue && d.HasValue && t.HasValue && b.HasValue);
  TRepDataString s("s", 10);
  s.SetAsString("");
  EXPECT_TRUE(s.HasValue);
  TRepDataBlob x("x", 0);
  x.SetAsString("data");
  x.SetAsString("");
  EXPECT_FALSE(x.HasValue);
}

TEST(RowRecordTest, AccessorsOfAnotherKindAreErrors) {
  TRepDataInteger n("n", 0);
  EXPECT_THROW(n.GetAsFloat(), ERepDataException);
  EXPECT_THROW(n.SetAsBoolean(true), ERepDataException);
  TRepDataString s("s", 0);
  EXPECT_THROW(s.GetAsInteger(), ERepDataException);
  // A try block is used instead of EXPECT_THROW because the message is checked too. FAIL is
  // reached only if nothing was raised.
  try {
    s.GetAsStream();
    FAIL();
  } catch (const ERepDataException& e) {
    EXPECT_STREQ(e.what(), "Not implemented!");
  }
}

TEST(RowRecordTest, RowsFieldsCopiesAndLists) {
  auto bad = MakeTable("bad", {{"ID", ftString}, {"LASTUPDATE", ftDateTime}, {"HASH", ftString}});
  // The three names are all present, but hash and lastupdate have changed places, and that alone
  // must be refused.
  EXPECT_THROW(TRepDataset{bad}, ERepDataException);
  auto unknown = MakeTable("u", {{"ID", ftString}, {"N", ftunknown}});
  EXPECT_THROW(TBaseDataset::CreateFromStructure(unknown), ERepDataException);

  auto table = MakeTable("PATIENTS", {{"ID", ftString}, {"HASH", ftString}, {"LASTUPDATE", ftDateTime},
                                      {"PATIENTNAME", ftString}, {"DATA", ftBlob}});
  TRepDataset row(table);
  EXPECT_EQ(row.TableName(), "patients");
  ASSERT_NE(row.FieldByName("PatientName"), nullptr);
  EXPECT_EQ(row.FieldByName("nosuch"), nullptr);
  EXPECT_THROW(row.GetItem(5), std::out_of_range);
  row.FieldByName("patientname")->SetAsString("Doe");
  row.FieldByName("data")->SetAsString("blob");
  // The blob is left out although it holds data, and null columns still show their names.
  EXPECT_EQ(row.GetAsText(), "id: ; hash: ; lastupdate: ; patientname: Doe");

  auto copy = TRepDataset::CreateCopy(row);
  copy->FieldByName("patientname")->SetAsString("Roe");
  // The copy owns its own values, so the change above must not reach the source row.
  EXPECT_EQ(row.FieldByName("patientname")->GetAsString(), "Doe");
  EXPECT_EQ(copy->FieldByName("data")->GetAsString(), "blob");

  TBaseDataset adhoc("Q");
  adhoc.AddField("X", ftInteger, 0);
  EXPECT_THROW(TRepDataset::CreateCopy(adhoc), ERepDataException);

  row.ClearValues();
  EXPECT_FALSE(row.FieldByName("patientname")->HasValue);
  EXPECT_FALSE(row.FieldByName("data")->HasValue);

  TBaseDataList list;
  for (const char* name : {"b", "c", "a"}) {
    auto r = TBaseDataset::CreateFromStructure(table);
    r->FieldByName("patientname")->SetAsString(name);
    list.Add(std::move(r));
  }
  list.Sort([](const TBaseDataset& x, const TBaseDataset& y) {
    return x.GetItem(3).GetAsString() < y.GetItem(3).GetAsString();
  });
  // The rows went in as b, c, a and now stand as a, b, c, so index 1 below is "b".
  EXPECT_EQ(list.GetItem(0).GetItem(3).GetAsString(), "a");
  auto taken = list.Extract(&list.GetItem(1));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->GetItem(3).GetAsString(), "b");
  EXPECT_EQ(list.Count(), 2u);
  // The row itself is still alive in taken, but the list no longer holds its address.
  EXPECT_EQ(list.Extract(taken.get()), nullptr);
}

}  // namespace
}  // namespace vexo
