/*
 * Checks how a database structure is read, ordered and compared, and how row triples pass through
 * a byte stream. Two tests work in memory only; the other two create tables in a temporary
 * Firebird database, commit them and let LoadFromDatabase read them back over the same connection.
 * The loaded structure then feeds both the XML writer and TRepDataset, so a wrong column kind
 * shows up in either.
 */
#include "db/DatabaseStructure.h"

#include <gtest/gtest.h>

#include "testkit/db/DbTestSupport.h"
#include "db/RowRecord.h"

namespace vexo {
namespace {

using dbtest::TTempDatabase;

std::unique_ptr<TDBTableStructure> Named(const std::string& name) {
  auto t = std::make_unique<TDBTableStructure>();
  t->SetName(name);
  return t;
}

// The move is a swap, not a shift: SYS_REP_DELETE at index 2 trades places with PATIENTS at index
// 0, while STUDY and SERIES keep their places.
TEST(DatabaseStructureTest, TombstoneTableComesFirst) {
  TDatabaseStructure s;
  for (const char* n : {"PATIENTS", "STUDY", "SYS_REP_DELETE", "SERIES"}) s.Tables.push_back(Named(n));
  s.MoveTombstoneTableFirst();
  std::vector<std::string> order;
  for (auto& t : s.Tables) order.push_back(t->Name());
  EXPECT_EQ(order, (std::vector<std::string>{"SYS_REP_DELETE", "STUDY", "PATIENTS", "SERIES"}));
  s.MoveTombstoneTableFirst();  // already first: stays
  EXPECT_EQ(s.Tables[1]->Name(), "STUDY");
  EXPECT_EQ(s.FindTable("sys_rep_delete"), s.Tables[0].get());
  EXPECT_EQ(s.FindTable("nosuch"), nullptr);

  TDatabaseStructure none;
  none.Tables.push_back(Named("patients"));
  // EXPECT_THROW would check only the type; the catch block also checks the text. FAIL ends the
  // test if nothing is thrown.
  try {
    none.MoveTombstoneTableFirst();
    FAIL();
  } catch (const EDatabaseStructureError& e) {
    EXPECT_STREQ(e.what(), "Default table SYS_REP_DELETE not found!");
  }
}

TEST(DatabaseStructureTest, LiveSchemaAndItsXml) {
  TTempDatabase db;
  TFbConnection conn(db.params);
  {
    TFbTransaction tr(conn);
    RunScript(tr,
              "create table PATIENTS (ID varchar(40) not null primary key, HASH varchar(40), LASTUPDATE timestamp,"
              " NAME varchar(68), BIRTH date, N integer, AMOUNT numeric(10,2), F double precision, OK boolean,"
              " DATA blob sub_type 0, MEMO blob sub_type 1);"
              "create index IDX_P_NAME on PATIENTS (NAME);"
              "create table SYS_REP_DELETE (ID varchar(40) not null primary key, HASH varchar(40),"
              " LASTUPDATE timestamp, DELTABLE varchar(32), DELID varchar(40));"
              "create table SYS_LOCAL_STORAGE (NAME varchar(32) not null primary key, DATA blob);"
              "create table SYS_DB_VERSION (DBVERSION integer not null primary key);",
              true);
    // LoadFromDatabase reads through a transaction of its own, so the new tables have to be
    // committed before it runs.
    tr.Commit();
  }
  TDatabaseStructure s;
  s.LoadFromDatabase(conn);
  EXPECT_EQ(s.Name, "test.fdb");
  ASSERT_EQ(s.Count(), 2u);
  EXPECT_EQ(s.Tables[0]->Name(), "SYS_REP_DELETE");
  // Refers to a table that s owns, so it must not be used after s.Clear() below.
  const TDBTableStructure& p = *s.FindTable("patients");
  ASSERT_EQ(p.FieldCount(), 11u);
  EXPECT_TRUE(p.Fields[0].PrimaryKey);
  // The primary key brings its own index, hence both flags; NAME at index 3 is indexed through
  // IDX_P_NAME.
  EXPECT_TRUE(p.Fields[0].Indexed);
  EXPECT_FALSE(p.Fields[1].PrimaryKey);
  EXPECT_TRUE(p.Fields[3].Indexed);
  EXPECT_EQ(p.Fields[3].Length, 68);
  // Covers the less obvious kinds: numeric(10,2) is unknown, a date without time is still a
  // datetime, and a blob of sub_type 1 counts as a string while sub_type 0 stays a blob.
  std::vector<TDBFieldType> kinds;
  for (const auto& f : p.Fields) kinds.push_back(f.FieldType);
  EXPECT_EQ(kinds, (std::vector<TDBFieldType>{ftString, ftString, ftDateTime, ftString, ftDateTime, ftInteger,
                                              ftunknown, ftFloat, ftBoolean, ftBlob, ftString}));

  // Columns keep their table order, and primkey is written only where it is true. Neither the
  // length of NAME nor its index appears.
  std::string xml = s.ToXml();
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<database name=\"test.fdb\">\n"
            "  <table name=\"SYS_REP_DELETE\">\n"
            "    <field name=\"ID\" type=\"string\" primkey=\"true\" />\n"
            "    <field name=\"HASH\" type=\"string\" />\n"
            "    <field name=\"LASTUPDATE\" type=\"datetime\" />\n"
            "    <field name=\"DELTABLE\" type=\"string\" />\n"
            "    <field name=\"DELID\" type=\"string\" />\n"
            "  </table>\n"
            "  <table name=\"PATIENTS\">\n"
            "    <field name=\"ID\" type=\"string\" primkey=\"true\" />\n"
            "    <field name=\"HASH\" type=\"string\" />\n"
            "    <field name=\"LASTUPDATE\" type=\"datetime\" />\n"
            "    <field name=\"NAME\" type=\"string\" />\n"
            "    <field name=\"BIRTH\" type=\"datetime\" />\n"
            "    <field name=\"N\" type=\"integer\" />\n"
            "    <field name=\"AMOUNT\" type=\"unknown\" />\n"
            "    <field name=\"F\" type=\"float\" />\n"
            "    <field name=\"OK\" type=\"boolean\" />\n"
            "    <field name=\"DATA\" type=\"blob\" />\n"
            "    <field name=\"MEMO\" type=\"string\" />\n"
            "  </table>\n"
            "</database>\n");
  TDatabaseStructure again;
  again.LoadFromDatabase(conn);
  TByteStream a, b;
  s.SaveToStream(a);
  again.SaveToStream(b);
  EXPECT_EQ(a.Data(), b.Data());

  // Rows are built from the structure, a table with an unknown column kind cannot be.
  TRepDataset tomb(*s.Tables[0]);
  EXPECT_EQ(tomb.Count(), 5u);
  // AMOUNT is the column that rules p out. The braces matter: TRepDataset(p) as a statement would
  // declare a new variable p instead of building a row from the existing one.
  EXPECT_THROW(TRepDataset{p}, ERepDataException);

  s.Clear();
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_EQ(s.Name, "");
}

TEST(DatabaseStructureTest, SchemaWithoutTombstoneTableFails) {
  TTempDatabase db;
  TFbConnection conn(db.params);
  TFbTransaction tr(conn);
  RunScript(tr, "create table A (ID varchar(40) not null primary key);", true);
  tr.Commit();
  TDatabaseStructure s;
  EXPECT_THROW(s.LoadFromDatabase(conn), EDatabaseStructureError);
}

TEST(DatabaseStructureTest, RowTriplesStream) {
  TDBTableRowTripleList list;
  for (int i = 0; i < 3; ++i) {
    auto t = std::make_unique<TDBTableRowTriple>();
    t->ID = std::string(40, static_cast<char>('A' + i));
    t->Hash = std::string(40, '0' + i);
    t->LastUpdate = 45000.5 + i;
    list.Add(std::move(t));
  }
  TByteStream s;
  list.SaveToStream(s);
  // Two strings with a 4-byte length in front and an 8-byte date make 96 bytes a triple, 288 for
  // three.
  EXPECT_EQ(s.Size(), 3u * (4 + 40 + 4 + 40 + 8));
  TDBTableRowTripleList back;
  // Writing left the position at the end, and reading starts from the current position.
  s.Seek(0);
  back.LoadFromStream(s);
  ASSERT_EQ(back.Count(), 3u);
  EXPECT_EQ(back.Items(2).ID, list.Items(2).ID);
  EXPECT_EQ(back.Items(1).Hash, list.Items(1).Hash);
  EXPECT_DOUBLE_EQ(back.Items(0).LastUpdate, 45000.5);
  // The argument belongs to the other list, so the match is by content, not by address.
  EXPECT_EQ(back.IndexOf(list.Items(1)), 1);
  back.Delete(1);
  EXPECT_EQ(back.IndexOf(list.Items(1)), -1);

  TDBTableRowTripleList empty;
  TByteStream none;
  empty.LoadFromStream(none);
  EXPECT_EQ(empty.Count(), 0u);

  // 285 of 288 bytes remain: the third triple starts at 192 and lacks the last 3 bytes of its
  // date, while the two before it are complete.
  TByteStream truncated(s.Data().substr(0, s.Size() - 3));
  TDBTableRowTripleList part;
  EXPECT_THROW(part.LoadFromStream(truncated), EStreamReadError);
  EXPECT_EQ(part.Count(), 2u);  // nothing of the unfinished triple
}

}  // namespace
}  // namespace vexo
