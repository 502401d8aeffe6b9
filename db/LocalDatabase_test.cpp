#include "db/LocalDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "testkit/db/FacadeTestSupport.h"
#include "base/Crypto.h"
#include "base/StrUtils.h"
#include "db/NodeAccounts.h"
#include "db/Schema.h"

namespace vexo {
namespace {

using dbtest::TFreshDatabase;

struct TOpenedLocalDB {
  TOpenedLocalDB(const std::string& path, const TClock& clock = TClock::System(), bool trees = false)
      : db(clock) {
    db.SetDatabaseName(path);
    db.SetUserName("SYSDBA");
    db.UseHashTrees = trees;
    db.OnLog = [this](int, const std::string& text) { log.push_back(text); };
    db.SetActive(true);
  }
  ~TOpenedLocalDB() {
    if (db.Active()) db.SetActive(false);
  }
  TCustomLocalDatabase db;
  std::vector<std::string> log;
};

// A new stamped row of a table with a NAME column (USERGROUPS, ROLES).
std::unique_ptr<TRepDataset> NewNamedRow(TCustomLocalDatabase& db, const std::string& table, const std::string& name) {
  auto row = db.CreateDataset(table);
  row->GetItem(0).SetAsString(TCustomLocalDatabase::NewRecordID());
  row->GetItem(2).SetAsDateTime(NowUTC());
  row->FieldByName("name")->SetAsString(name);
  row->UpdateHash();
  return row;
}

std::unique_ptr<TRepDataset> NewGroup(TCustomLocalDatabase& db, const std::string& name) {
  return NewNamedRow(db, "usergroups", name);
}

bool AnyLineContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(LocalDatabase, OpeningRefusesATableWithoutTheReplicationColumnsFirst) {
  TFreshDatabase file;
  file.Isql("CREATE TABLE NOTREPLICATED (NAME VARCHAR(10), ID VARCHAR(40), HASH VARCHAR(40), LASTUPDATE TIMESTAMP);\n");
  TCustomLocalDatabase db;
  db.SetDatabaseName(file.path);
  db.SetUserName("SYSDBA");
  try {
    db.SetActive(true);
    FAIL() << "opening must fail";
  } catch (const ERepDataException& e) {
    EXPECT_STREQ("Table is unsuitable for replication.", e.what());
  }
  EXPECT_FALSE(db.Active());
  EXPECT_EQ(nullptr, db.CreateDataset("users"));
}

TEST(LocalDatabase, OnlyAnOlderVersionRunsTheUpgrade) {
  TFreshDatabase file;
  {
    TOpenedLocalDB first(file.path);
    EXPECT_EQ(kCurrentDBVersion, first.db.OpenedVersion());
    EXPECT_FALSE(AnyLineContains(first.log, "too old"));
  }
  {
    TOpenedLocalDB second(file.path);
    EXPECT_EQ(kCurrentDBVersion, second.db.OpenedVersion());
    EXPECT_FALSE(AnyLineContains(second.log, "too old"));
  }
  file.Isql("UPDATE SYS_DB_VERSION SET DBVERSION = 19;\nCOMMIT;\n");
  TOpenedLocalDB older(file.path);
  EXPECT_EQ(19, older.db.OpenedVersion());
  EXPECT_TRUE(AnyLineContains(older.log, "[LocalDatabase] Found DB Version 19 is too old. Update needed."));
}

TEST(LocalDatabase, WritesAndTombstones) {
  TFreshDatabase file;
  TOpenedLocalDB o(file.path);
  TCustomLocalDatabase& db = o.db;
  std::string error;

  auto group = NewGroup(db, "radiology");
  std::string id = group->GetItem(0).GetAsString();
  ASSERT_EQ(40u, id.size());
  ASSERT_TRUE(db.InsertDataset("USERGROUPS", *group, error)) << error;
  EXPECT_TRUE(db.RowExists("usergroups", id));
  EXPECT_EQ(1, db.RowCount("USERGROUPS"));

  group->FieldByName("description")->SetAsString("all of them");
  group->UpdateHash();
  EXPECT_TRUE(db.UpdateDataset("USERGROUPS", *group, error)) << error;
  TRepDataList rows;
  db.GetRowsByIDs("USERGROUPS", {id}, rows);
  ASSERT_EQ(1u, rows.Count());
  EXPECT_EQ("all of them", rows.GetItem(0).FieldByName("description")->GetAsString());

  // Update and delete of an unknown identifier: false with an empty error text.
  auto stranger = NewGroup(db, "nobody");
  EXPECT_FALSE(db.UpdateDataset("USERGROUPS", *stranger, error));
  EXPECT_EQ("", error);
  EXPECT_FALSE(db.DeleteDataset("USERGROUPS", stranger->GetItem(0).GetAsString(), error));
  EXPECT_EQ("", error);

  // A table the structure does not have is refused before any SQL.
  EXPECT_FALSE(db.InsertDataset("USERGROUPS; drop table users", *group, error));
  EXPECT_NE("", error);

  ASSERT_TRUE(db.DeleteDataset("usergroups", id, error)) << error;
  EXPECT_FALSE(db.RowExists("USERGROUPS", id));
  std::vector<std::string> ids = {id, "OTHER"};
  db.KeepDeletedIDs("usergroups", ids);
  ASSERT_EQ(std::vector<std::string>{id}, ids);
  ids = {id, "OTHER"};
  db.DropDeletedIDs("usergroups", ids);
  EXPECT_EQ(std::vector<std::string>{"OTHER"}, ids);

  TDBTableRowTripleList tombstones;
  db.GetRowTriples("SYS_REP_DELETE", "", tombstones);
  ASSERT_EQ(1u, tombstones.Count());
  TRepDataList tomb;
  db.GetRowsByIDs("SYS_REP_DELETE", {tombstones.Items(0).ID}, tomb);
  ASSERT_EQ(1u, tomb.Count());
  EXPECT_EQ("usergroups", tomb.GetItem(0).GetItem(3).GetAsString());
  EXPECT_EQ(id, tomb.GetItem(0).GetItem(4).GetAsString());
  std::string storedHash = tomb.GetItem(0).GetItem(1).GetAsString();
  tomb.GetItem(0).UpdateHash();
  EXPECT_EQ(storedHash, tomb.GetItem(0).GetItem(1).GetAsString());

  // Deleting a tombstone writes none; a caller may ask for no tombstone.
  ASSERT_TRUE(db.DeleteDataset("SYS_REP_DELETE", tombstones.Items(0).ID, error)) << error;
  auto quiet = NewGroup(db, "quiet");
  ASSERT_TRUE(db.InsertDataset("USERGROUPS", *quiet, error));
  ASSERT_TRUE(db.DeleteDataset("USERGROUPS", quiet->GetItem(0).GetAsString(), error, true));
  EXPECT_EQ(0, db.RowCount("SYS_REP_DELETE"));
}

// Every committed write of a table that decides what an account may do is counted
// once, whichever write road made it (a replication peer's rows take the same roads);
// a write of another table, a change a write set skipped and a failed write are not.
TEST(LocalDatabase, CommittedWritesOfTheAccessTablesAreCounted) {
  TFreshDatabase file;
  TOpenedLocalDB opened(file.path);
  TCustomLocalDatabase& db = opened.db;
  std::string error;
  auto role = NewNamedRow(db, "ROLES", "counted");
  auto again = NewNamedRow(db, "ROLES", "again");
  auto group = NewGroup(db, "not counted");
  struct TCase {
    const char* road;
    std::function<bool()> write;
    uint64_t counted;
  };
  const TCase cases[] = {
      {"insert", [&] { return db.InsertDataset("ROLES", *role, error); }, 1},
      {"update",
       [&] {
         role->FieldByName("name")->SetAsString("renamed");
         role->UpdateHash();
         return db.UpdateDataset("roles", *role, error);
       },
       1},
      {"insert of another table", [&] { return db.InsertDataset("USERGROUPS", *group, error); }, 0},
      {"update of a row that is not there",
       [&] { return !db.UpdateDataset("ROLES", *NewNamedRow(db, "ROLES", "ghost"), error); }, 0},
      {"rows in one transaction",
       [&] { return db.InsertDatasets({{"ROLES", again.get()}, {"USERGROUPS", NewGroup(db, "g").get()}}, error); }, 1},
      {"write set, one delete skipped",
       [&] {
         std::vector<TCustomLocalDatabase::TRowWrite> changes(2);
         changes[0].kind = TCustomLocalDatabase::TRowWrite::Delete;
         changes[0].table = "ROLES";
         changes[0].id = again->GetItem(0).GetAsString();
         changes[1].kind = TCustomLocalDatabase::TRowWrite::Delete;
         changes[1].table = "ROLES";
         changes[1].id = "NOSUCHROW";
         return db.WriteChanges(changes, error) && changes[0].applied && !changes[1].applied;
       },
       1},
      {"replace", [&] { return db.ReplaceRows("ROLES", {}, {NewNamedRow(db, "ROLES", "new").get()}, error); }, 1},
      {"delete", [&] { return db.DeleteDataset("ROLES", role->GetItem(0).GetAsString(), error); }, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.road);
    const uint64_t before = TCustomLocalDatabase::AccessChangeCount();
    EXPECT_TRUE(c.write()) << error;
    EXPECT_EQ(TCustomLocalDatabase::AccessChangeCount() - before, c.counted);
  }
}

TEST(LocalDatabase, PurgeRemovesOnlyOldTombstones) {
  TFreshDatabase file;
  TFixedClock clock(46000.5);
  TOpenedLocalDB o(file.path, clock);
  std::string error;
  auto old = NewGroup(o.db, "old");
  ASSERT_TRUE(o.db.InsertDataset("USERGROUPS", *old, error));
  ASSERT_TRUE(o.db.DeleteDataset("USERGROUPS", old->GetItem(0).GetAsString(), error));
  clock.Advance(200);
  auto young = NewGroup(o.db, "young");
  ASSERT_TRUE(o.db.InsertDataset("USERGROUPS", *young, error));
  ASSERT_TRUE(o.db.DeleteDataset("USERGROUPS", young->GetItem(0).GetAsString(), error));
  clock.Advance(200);  // the first is 400 days old, the second 200
  o.db.PurgeTombstones();
  std::vector<std::string> ids = {old->GetItem(0).GetAsString(), young->GetItem(0).GetAsString()};
  o.db.KeepDeletedIDs("USERGROUPS", ids);
  EXPECT_EQ(std::vector<std::string>{young->GetItem(0).GetAsString()}, ids);
}

// The XOR of the hashes of every row of the table, as the tree's root must hold it.
THashData TableHash(TCustomLocalDatabase& db, const std::string& table, int32_t& count) {
  TDBTableRowTripleList triples;
  db.GetRowTriples(table, "", triples);
  THashData sum{};
  for (size_t i = 0; i < triples.Count(); ++i) {
    THashData h = HexToHashData(triples.Items(i).Hash);
    for (size_t b = 0; b < sum.size(); ++b) sum[b] ^= h[b];
  }
  count = static_cast<int32_t>(triples.Count());
  return sum;
}

void ExpectTreeMatchesTable(TCustomLocalDatabase& db, const std::string& table) {
  int32_t count = 0;
  THashData sum = TableHash(db, table, count);
  TDBHashTree* tree = db.FindHashTree(table);
  ASSERT_NE(nullptr, tree) << table;
  THashNode* root = tree->LockRoot();
  EXPECT_EQ(count, root->Count) << table;
  EXPECT_EQ(HashDataToHex(sum), HashDataToHex(root->Hash)) << table;
  tree->Unlock();
}

// The saved trees' validity mark as the database file holds it ("" without saved
// trees), read where no opening holds the file any more.
std::string SavedTreesMark(const TFreshDatabase& file) {
  return Trim(file.Isql("set heading off;\nselect datavalid from SYS_LOCAL_STORAGE where name = 'hashtrees';\n"));
}

// The same, read through an opening.
std::string SavedTreesMark(TCustomLocalDatabase& db) {
  TPooledConnection pair(db.Pool());
  pair->Transaction.Start();
  pair->Query.SetSQL("select datavalid from SYS_LOCAL_STORAGE where name = 'hashtrees'");
  pair->Query.Open();
  std::string mark = pair->Query.Eof() ? "" : pair->Query.AsString(0);
  pair->Query.Close();
  pair->Transaction.Commit();
  pair.MarkHealthy();
  return mark;
}

TEST(LocalDatabase, HashTreesFollowEveryWriteAndSurviveARestart) {
  TFreshDatabase file;
  std::string error, kept;
  {
    TOpenedLocalDB o(file.path, TClock::System(), true);
    ExpectTreeMatchesTable(o.db, "RIGHTS");  // built from the seed rows
    auto a = NewGroup(o.db, "a"), b = NewGroup(o.db, "b");
    ASSERT_TRUE(o.db.InsertDataset("USERGROUPS", *a, error));
    ASSERT_TRUE(o.db.InsertDataset("USERGROUPS", *b, error));
    a->FieldByName("description")->SetAsString("changed");
    a->UpdateHash();
    ASSERT_TRUE(o.db.UpdateDataset("USERGROUPS", *a, error));
    ASSERT_TRUE(o.db.DeleteDataset("USERGROUPS", b->GetItem(0).GetAsString(), error));
    ExpectTreeMatchesTable(o.db, "USERGROUPS");
    ExpectTreeMatchesTable(o.db, "SYS_REP_DELETE");
    kept = a->GetItem(0).GetAsString();
  }
  auto stored = [&] { return SavedTreesMark(file); };
  EXPECT_EQ("t", stored());
  {
    // Loaded at the next opening and marked invalid at once, so a crash makes the next start rebuild them.
    auto again = std::make_unique<TOpenedLocalDB>(file.path, TClock::System(), true);
    ExpectTreeMatchesTable(again->db, "USERGROUPS");
    std::string error;
    ASSERT_TRUE(again->db.DeleteDataset("USERGROUPS", kept, error));
    ExpectTreeMatchesTable(again->db, "USERGROUPS");
    again->db.SetActive(false);
  }
  EXPECT_EQ("t", stored());
}

// A write set's changes reach the hash trees only once they are committed: a set that
// failed leaves every tree as its table is, one that succeeded brings each in step.
TEST(LocalDatabase, HashTreesFollowAWriteSetOnlyWhenItCommits) {
  TFreshDatabase file;
  TOpenedLocalDB o(file.path, TClock::System(), true);
  std::string error;
  auto a = NewGroup(o.db, "a"), b = NewGroup(o.db, "b");
  ASSERT_TRUE(o.db.InsertDataset("USERGROUPS", *a, error));
  ASSERT_TRUE(o.db.InsertDataset("USERGROUPS", *b, error));
  using TRowWrite = TCustomLocalDatabase::TRowWrite;
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "fails" : "commits");
    auto c = NewGroup(o.db, "c");
    a->FieldByName("description")->SetAsString(fails ? "lost" : "kept");
    a->UpdateHash();
    std::vector<TRowWrite> changes = {{TRowWrite::Insert, "usergroups", c.get()},
                                      {TRowWrite::Update, "USERGROUPS", a.get()},
                                      {TRowWrite::Delete, "USERGROUPS", nullptr, b->GetItem(0).GetAsString()}};
    if (fails) changes.push_back({TRowWrite::Insert, "USERGROUPS", a.get()});  // its identifier is taken
    EXPECT_EQ(!fails, o.db.WriteChanges(changes, error)) << error;
    for (const TRowWrite& change : changes) EXPECT_EQ(!fails, change.applied);
    EXPECT_EQ(!fails, o.db.RowExists("USERGROUPS", c->GetItem(0).GetAsString()));
    EXPECT_EQ(fails, o.db.RowExists("USERGROUPS", b->GetItem(0).GetAsString()));
    EXPECT_EQ(fails ? 0 : 1, o.db.RowCount("SYS_REP_DELETE"));
    ExpectTreeMatchesTable(o.db, "USERGROUPS");
    ExpectTreeMatchesTable(o.db, "SYS_REP_DELETE");
  }
}

TEST(LocalDatabase, LoadedHashTreesAreMarkedInvalidUntilTheNextClosing) {
  TFreshDatabase file;
  { TOpenedLocalDB first(file.path, TClock::System(), true); }
  TCustomLocalDatabase db;
  db.SetDatabaseName(file.path);
  db.SetUserName("SYSDBA");
  db.UseHashTrees = true;
  db.SetActive(true);
  EXPECT_EQ("f", SavedTreesMark(db));  // marked invalid when loaded
  db.SetActive(false);
  EXPECT_EQ("t", SavedTreesMark(db));
}

// A server saves its trees when it stops; a step on the stopped server's database
// (the program's --add-node, a server run without replication) writes without them.
// Its first write marks the saved trees invalid, so that the next opening with trees
// rebuilds them and they hold the row; an opening that only reads leaves them valid.
TEST(LocalDatabase, AWriteWithoutHashTreesMakesTheNextOpeningRebuildThem) {
  struct Case {
    const char* name;
    std::function<void(TCustomLocalDatabase&, const std::string& id)> write;
  };
  std::string error;
  const Case cases[] = {
      {"insert", [&](TCustomLocalDatabase& db, const std::string&) {
         EXPECT_TRUE(db.InsertDataset("USERGROUPS", *NewGroup(db, "new"), error)) << error;
       }},
      {"update", [&](TCustomLocalDatabase& db, const std::string& id) {
         TRepDataList rows;
         db.GetRowsByIDs("USERGROUPS", {id}, rows);
         ASSERT_EQ(1u, rows.Count());
         rows.GetItem(0).FieldByName("description")->SetAsString("changed offline");
         rows.GetItem(0).UpdateHash();
         EXPECT_TRUE(db.UpdateDataset("USERGROUPS", rows.GetItem(0), error)) << error;
       }},
      {"delete", [&](TCustomLocalDatabase& db, const std::string& id) {
         EXPECT_TRUE(db.DeleteDataset("USERGROUPS", id, error)) << error;
       }},
      {"replace", [&](TCustomLocalDatabase& db, const std::string& id) {
         auto row = NewGroup(db, "replacement");
         EXPECT_TRUE(db.ReplaceRows("USERGROUPS", {id}, {row.get()}, error)) << error;
       }},
      {"batch", [&](TCustomLocalDatabase& db, const std::string&) {
         auto row = NewGroup(db, "batched");
         TCustomLocalDatabase::TBatchInsert insert;
         insert.table = "USERGROUPS";
         insert.row = row.get();
         db.InsertBatch({&insert});
         EXPECT_TRUE(insert.ok) << insert.error;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFreshDatabase file;
    std::string kept;
    {
      TOpenedLocalDB server(file.path, TClock::System(), true);
      auto row = NewGroup(server.db, "kept");
      ASSERT_TRUE(server.db.InsertDataset("USERGROUPS", *row, error)) << error;
      kept = row->GetItem(0).GetAsString();
    }
    ASSERT_EQ("t", SavedTreesMark(file));
    {
      TOpenedLocalDB step(file.path);
      EXPECT_EQ(1, step.db.RowCount("USERGROUPS"));
      TDBTableRowTripleList triples;
      step.db.GetRowTriples("USERGROUPS", "", triples);
      EXPECT_EQ("t", SavedTreesMark(step.db)) << "reading alone";
      c.write(step.db, kept);
      EXPECT_EQ("f", SavedTreesMark(step.db));
    }
    EXPECT_EQ("f", SavedTreesMark(file));
    TOpenedLocalDB again(file.path, TClock::System(), true);
    ExpectTreeMatchesTable(again.db, "USERGROUPS");
    ExpectTreeMatchesTable(again.db, "SYS_REP_DELETE");
  }
}

// The facade's own statements (the factory reset, the administration's maintenance
// statements) count as writes too; the registration of a node on a stopped
// server (the program's --add-node) is in the trees of the next start.
TEST(LocalDatabase, FacadeWritesWithoutHashTreesMarkThemInvalid) {
  const std::vector<std::pair<const char*, std::function<void(TDBInterface&)>>> cases = {
      {"factory reset", [](TDBInterface& db) {
         dbtest::InsertRow(db, "USERGROUPS", {{"name", "gone"}});
         db.FactoryReset(false);
       }},
      {"node", [](TDBInterface& db) { RegisterDicomNode(db, "OFFLINE", "127.0.0.2"); }},
  };
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    TFreshDatabase file;
    { TOpenedLocalDB server(file.path, TClock::System(), true); }
    ASSERT_EQ("t", SavedTreesMark(file));
    write(*dbtest::OpenFacade(file.path));
    EXPECT_NE("t", SavedTreesMark(file));  // the factory reset empties SYS_LOCAL_STORAGE too
    TOpenedLocalDB again(file.path, TClock::System(), true);
    for (const char* table : {"USERS", "ROLES", "RELROLESRIGHTS", "USERGROUPS"}) ExpectTreeMatchesTable(again.db, table);
  }
}

// A schema upgrade writes rows and adds tables without the trees: the opening that
// upgrades rebuilds them instead of loading the saved ones.
TEST(LocalDatabase, AnUpgradedDatabaseRebuildsItsHashTrees) {
  TFreshDatabase file;
  { TOpenedLocalDB server(file.path, TClock::System(), true); }
  const std::string id = TCustomLocalDatabase::NewRecordID();
  // A row the saved trees do not hold, as an upgrade step writes them, and the version
  // before the last step (which may run again on the current tables).
  ASSERT_EQ(file.Isql(Format("insert into USERGROUPS (ID, HASH, LASTUPDATE, NAME) values ('%s', '%s', "
                             "'2026-01-01 10:00:00', 'upgraded');\nupdate SYS_DB_VERSION set DBVERSION = %d;\n"
                             "commit;\n",
                             id.c_str(), SHA1Hex(id).c_str(), kCurrentDBVersion - 1))
                .find("Statement failed"),
            std::string::npos);
  ASSERT_EQ("t", SavedTreesMark(file));
  TOpenedLocalDB upgraded(file.path, TClock::System(), true);
  EXPECT_EQ(kCurrentDBVersion - 1, upgraded.db.OpenedVersion());
  EXPECT_TRUE(upgraded.db.RowExists("USERGROUPS", id));
  ExpectTreeMatchesTable(upgraded.db, "USERGROUPS");
}

TEST(LocalDatabase, AFullLeafIsSplitAndFilledFromTheTable) {
  TFreshDatabase file;
  TOpenedLocalDB o(file.path, TClock::System(), true);
  std::string error;
  // Every identifier under the prefix AB, so that one leaf of the order-1 tree fills up.
  for (int i = 0; i < 512; ++i) {
    auto row = NewGroup(o.db, Format("g%d", i));
    row->GetItem(0).SetAsString("AB" + TCustomLocalDatabase::NewRecordID().substr(2));
    row->UpdateHash();
    ASSERT_TRUE(o.db.InsertDataset("USERGROUPS", *row, error)) << error;
    TDBHashTree* tree = o.db.FindHashTree("USERGROUPS");
    THashNode* leaf = tree->LockRoot()->GetChild(0xAB);
    bool isLeaf = leaf->IsLeaf;
    tree->Unlock();
    ASSERT_EQ(i < 511, isLeaf) << "after row " << i + 1;
  }
  TDBHashTree* tree = o.db.FindHashTree("USERGROUPS");
  THashNode* node = tree->LockRoot()->GetChild(0xAB);
  EXPECT_EQ(512, node->Count);
  EXPECT_TRUE(node->ChildrenHashMatches());
  int32_t childRows = 0;
  for (int i = 0; i < THashNode::kChildCount; ++i) childRows += node->GetChild(i)->Count;
  EXPECT_EQ(512, childRows);
  tree->Unlock();
  ExpectTreeMatchesTable(o.db, "USERGROUPS");
}

// The comparison asks for the triples under one identifier prefix at a time; each
// answer must hold exactly the rows whose identifier begins with the prefix,
// taken literally, as a filter over the whole table gives them.
TEST(LocalDatabase, TriplesUnderAPrefixAreTheRowsBeginningWithIt) {
  TFreshDatabase file;
  std::string script = "set autoddl off;\n";
  auto add = [&](const std::string& id, int i) {
    script += Format("insert into USERGROUPS (ID, HASH, LASTUPDATE, NAME) values ('%s', '%s', "
                     "'2026-01-01 10:00:%02d', 'n%d');\n",
                     id.c_str(), SHA1Hex(id).c_str(), i % 60, i);
  };
  for (int i = 0; i < 3000; ++i) add(SHA1Hex("row" + std::to_string(i)), i);
  // Rows sharing longer prefixes, and neighbours that differ only in the last digit of one.
  for (int i = 0; i < 40; ++i) add("ABCD" + SHA1Hex("deep" + std::to_string(i)).substr(4), i);
  for (int i = 0; i < 5; ++i) add("ABCE" + SHA1Hex("next" + std::to_string(i)).substr(4), i);
  ASSERT_EQ(file.Isql(script + "commit;\n").find("Statement failed"), std::string::npos);
  TOpenedLocalDB o(file.path);
  TDBTableRowTripleList all;
  o.db.GetRowTriples("USERGROUPS", "", all);
  ASSERT_EQ(3045u, all.Count());
  auto key = [](const TDBTableRowTriple& t) { return t.ID + " " + t.Hash + " " + Format("%.9f", t.LastUpdate); };
  struct Case {
    std::string prefix;
    size_t atLeast;  // rows the expectation must reach, so that a case cannot pass empty by accident
  };
  const Case cases[] = {{"AB", 45}, {"ABCD", 40}, {"ABCE", 5}, {"A", 200}, {"00", 1}, {"FF", 1},
                        {all.Items(7).ID, 1}, {"ABCDX", 0}, {"_B", 0}, {"%", 0}, {"ab", 0}};
  for (const Case& c : cases) {
    std::vector<std::string> expected, got;
    for (size_t i = 0; i < all.Count(); ++i)
      if (all.Items(i).ID.compare(0, c.prefix.size(), c.prefix) == 0) expected.push_back(key(all.Items(i)));
    TDBTableRowTripleList under;
    o.db.GetRowTriples("USERGROUPS", c.prefix, under);
    for (size_t i = 0; i < under.Count(); ++i) got.push_back(key(under.Items(i)));
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_GE(expected.size(), c.atLeast) << c.prefix;
    EXPECT_EQ(expected, got) << c.prefix;
  }
}

}  // namespace
}  // namespace vexo
