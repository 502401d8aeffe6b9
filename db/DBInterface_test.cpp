#include "db/DBInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "db/KeptWrites.h"
#include "db/NodeAccounts.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/WholeWriteTestSupport.h"
#include "base/Crypto.h"
#include "base/RequestCancel.h"
#include "base/StrUtils.h"

namespace vexo {
namespace {

using dbtest::OpenFacade;
using dbtest::TFreshDatabase;

TUserAccount Account(const std::string& login, const std::string& password) {
  TUserAccount a;
  a.LoginName = login;
  a.Password = password;
  a.RealName = "Real " + login;
  return a;
}

class Facade : public ::testing::Test {
 protected:
  void SetUp() override { db = OpenFacade(file.path); }
  TFreshDatabase file;
  std::unique_ptr<TDBInterface> db;

  std::string AddGroup(const std::string& name, const std::string& description = "") {
    auto row = db->CreateDataset("usergroups");
    row->FieldByName("name")->SetAsString(name);
    if (!description.empty()) row->FieldByName("description")->SetAsString(description);
    EXPECT_TRUE(db->InsertDataset("USERGROUPS", *row));
    return row->GetItem(0).GetAsString();
  }
  int64_t Count(const std::string& table) { return db->LocalDB().RowCount(table); }
};

// ---------------------------------------------------------------------------
// Reads

TEST_F(Facade, ReadsKeepTheirNullAndEmptySemantics) {
  std::string emptyText = AddGroup("", "");  // name is the empty text, description NULL
  std::string named = AddGroup("ct", "scanners");
  auto nullName = db->CreateDataset("USERGROUPS");
  ASSERT_TRUE(db->InsertDataset("USERGROUPS", *nullName));  // name NULL
  std::string nullID = nullName->GetItem(0).GetAsString();

  // One field: an empty value means the empty text.
  auto byField = db->GetDatasetByField("usergroups", "name", "");
  ASSERT_NE(nullptr, byField);
  EXPECT_EQ(emptyText, byField->GetItem(0).GetAsString());
  // Several fields: an empty value means NULL.
  auto byFields = db->GetDatasetByFields("USERGROUPS", {"NAME"}, {""});
  ASSERT_NE(nullptr, byFields);
  EXPECT_EQ(nullID, byFields->GetItem(0).GetAsString());
  EXPECT_EQ(2u, db->GetDatasetsByFields("USERGROUPS", {"description"}, {""}, 100)->Count());

  auto ct = db->GetDatasetByID("USERGROUPS", named);
  ASSERT_NE(nullptr, ct);
  EXPECT_EQ("scanners", ct->FieldByName("description")->GetAsString());
  EXPECT_EQ(nullptr, db->GetDatasetByID("USERGROUPS", "missing"));

  EXPECT_EQ(3u, db->GetDatasetsByFields("USERGROUPS", {}, {}, 100)->Count());
  EXPECT_EQ(2u, db->GetDatasetsOfTable("USERGROUPS", 2)->Count());
  EXPECT_EQ(0u, db->GetDatasetsOfTable("USERGROUPS", 0)->Count());
  auto sorted = db->GetDatasetsByFields("USERGROUPS", {}, {}, 100, "name desc, id");
  ASSERT_EQ(3u, sorted->Count());
  EXPECT_EQ("ct", sorted->GetItem(0).FieldByName("name")->GetAsString());

  EXPECT_TRUE(db->DatasetExists("USERGROUPS", {"name", "description"}, {"ct", "scanners"}));
  EXPECT_FALSE(db->DatasetExists("USERGROUPS", {"name", "description"}, {"ct", ""}));
  EXPECT_FALSE(db->DatasetExists("USERGROUPS", {"name"}, {"ct", "scanners"}));

  // Free statements: parameters by position, an empty value binds NULL.
  auto free = db->SelectDatasets("select name, count(*) as n from usergroups where name = :0 group by name", {"ct"}, 10);
  ASSERT_EQ(1u, free->Count());
  EXPECT_EQ("", free->GetItem(0).TableName());
  EXPECT_EQ("ct", free->GetItem(0).FieldByName("name")->GetAsString());
  EXPECT_EQ(1, free->GetItem(0).FieldByName("n")->GetAsInteger());
  std::vector<std::string> paramList = {"0=ct"};
  EXPECT_EQ(1u, db->SelectDatasetsWithParamList("select id from usergroups where name = :0", &paramList, 10)->Count());
  EXPECT_EQ(0u, db->SelectDatasets("select id from usergroups where name = :0", {""}, 10)->Count());
}

TEST_F(Facade, AFailedReadIsReportedAndNeverLooksLikeNoRows) {
  AddGroup("ct");
  std::vector<std::function<void()>> reads = {
      [&] { db->GetDatasetByID("NOSUCHTABLE", "x"); },
      [&] { db->GetDatasetByField("USERGROUPS", "nosuchcolumn", "x"); },
      [&] { db->GetDatasetByField("USERGROUPS", "name = name or 1", "x"); },
      [&] { db->GetDatasetsByFields("USERGROUPS", {"name"}, {"ct"}, 10, "name; delete from users"); },
      [&] { db->GetDatasetsByFields("USERGROUPS", {"name"}, {"ct"}, 10, "(select 1)"); },
      [&] { db->GetDatasetsByFields("USERGROUPS", {"name"}, {}, 10); },
      [&] { db->DatasetExists("USERS; delete from users", {}, {}); },
      [&] { db->SelectDatasets("select nonsense from nowhere", {}, 10); },
      [&] { db->SelectDatasets("select id from usergroups", {"a value without a parameter"}, 10); },
      [&] { db->SelectDatasetsReadOnly("delete from usergroups", {}, 10); },
  };
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_THROW(reads[i](), EDBReadError) << "read " << i;
  EXPECT_EQ(1, Count("USERGROUPS"));  // the read-only transaction deleted nothing
  EXPECT_EQ(1u, db->SelectDatasetsReadOnly("select id from usergroups", {}, 10)->Count());

  // A closed database is a failure too, for reads, existence tests and lookups.
  db->SetActive(false);
  EXPECT_THROW(db->GetDatasetsOfTable("USERGROUPS", 10), EDBReadError);
  EXPECT_THROW(db->PatientIDExists("P1", ""), EDBReadError);
  std::string serverPatID;
  EXPECT_THROW(db->FindServerPatID(serverPatID, "P1", "", false), EDBReadError);
}

// A read that fails while its kept statement runs discards the connection together
// with its statements; the same text then runs on a fresh connection.
TEST_F(Facade, AFailedReadTakesItsConnectionAndStatementsAlong) {
  const std::string sql = "select cast(:v as integer) as n from rdb$database";
  EXPECT_EQ(5, db->SelectDatasets(sql, {"5"}, 1)->GetItem(0).GetItem(0).GetAsInteger());
  const int pairs = db->LocalDB().Pool().PairCount();
  EXPECT_THROW(db->SelectDatasets(sql, {"five"}, 1), EDBReadError);
  EXPECT_EQ(pairs - 1, db->LocalDB().Pool().PairCount());
  EXPECT_EQ(6, db->SelectDatasets(sql, {"6"}, 1)->GetItem(0).GetItem(0).GetAsInteger());
}

// ---------------------------------------------------------------------------
// The write road and its events

class TRecordingObserver : public TDatabaseEventObserver {
 public:
  explicit TRecordingObserver(TDBInterface* db = nullptr) : db_(db) {}
  void DatasetChanged(TEventMode mode, const std::string& table, const TBaseDataset& row) override {
    events.push_back(Format("%d %s %s", mode, table.c_str(), row.GetItem(0).GetAsString().c_str()));
  }
  void DatasetDeleted(const std::string& table, const std::string& id) override {
    bool present = db_ && db_->GetDatasetByID(table, id) != nullptr;
    events.push_back(Format("%d %s %s %s", nmDelete, table.c_str(), id.c_str(), present ? "present" : "gone"));
  }
  void DatasetDeleteDone(const std::string& table, const std::string& id, bool deleted) override {
    deletesDone.push_back(Format("%s %s %s", table.c_str(), id.c_str(), deleted ? "deleted" : "kept"));
  }
  std::vector<std::string> events;
  std::vector<std::string> deletesDone;  // the outcomes of the deletes announced in events

 private:
  TDBInterface* db_;
};

class TThrowingObserver : public TDatabaseEventObserver {
 public:
  void DatasetChanged(TEventMode, const std::string&, const TBaseDataset&) override { throw std::runtime_error("x"); }
  void DatasetDeleted(const std::string&, const std::string&) override { throw std::runtime_error("x"); }
};

TEST_F(Facade, EventsFollowTheWritesInOrderAndOnlyAfterLocalSuccess) {
  TThrowingObserver thrower;
  TRecordingObserver recorder(db.get());
  db->AddObserver(&thrower);  // its failures reach neither the writer nor the next observer
  db->AddObserver(&recorder);

  auto row = db->CreateDataset("USERDATA");
  row->GetItem(0).SetAsString("caller's own identifier");
  row->FieldByName("userid")->SetAsString(kAdministratorUserID);
  row->FieldByName("module")->SetAsString("web");
  row->FieldByName("name")->SetAsString("layout");
  ASSERT_TRUE(db->InsertDataset("userdata", *row));
  std::string id = row->GetItem(0).GetAsString();
  EXPECT_EQ(40u, id.size());  // a new identifier replaced the caller's
  auto stored = db->GetDatasetByID("USERDATA", id);
  ASSERT_NE(nullptr, stored);
  stored->UpdateHash();  // the stored row reproduces the hash written with it
  EXPECT_EQ(row->GetItem(1).GetAsString(), stored->GetItem(1).GetAsString());

  row->FieldByName("description")->SetAsString("changed");
  ASSERT_TRUE(db->UpdateDataset("USERDATA", *row));

  // A second row with the same (userid, module, name) breaks a unique constraint.
  auto twin = db->CreateDataset("USERDATA");
  for (const char* c : {"userid", "module", "name"}) twin->FieldByName(c)->SetAsString(row->FieldByName(c)->GetAsString());
  EXPECT_FALSE(db->InsertDataset("USERDATA", *twin));
  // An update of a row that is not stored.
  auto ghost = db->CreateDataset("USERDATA");
  ghost->GetItem(0).SetAsString(TCustomLocalDatabase::NewRecordID());
  EXPECT_FALSE(db->UpdateDataset("USERDATA", *ghost));

  ASSERT_TRUE(db->DeleteDataset("USERDATA", id));
  EXPECT_FALSE(db->DeleteDataset("USERDATA", id));  // the event still goes out first

  std::vector<std::string> expected = {
      Format("%d USERDATA %s", nmCreate, id.c_str()), Format("%d USERDATA %s", nmWrite, id.c_str()),
      Format("%d USERDATA %s present", nmDelete, id.c_str()), Format("%d USERDATA %s gone", nmDelete, id.c_str())};
  EXPECT_EQ(expected, recorder.events);

  // Restore keeps the identifier, hash and time stamp and raises no event.
  row->GetItem(0).SetAsString(id);
  EXPECT_TRUE(db->RestoreDataset("userdata", *row));
  auto restored = db->GetDatasetByID("USERDATA", id);
  ASSERT_NE(nullptr, restored);
  EXPECT_EQ(row->GetItem(1).GetAsString(), restored->GetItem(1).GetAsString());
  EXPECT_EQ(4u, recorder.events.size());
  EXPECT_TRUE(db->SetLastUpdate("USERDATA", id, 45000.25));
  EXPECT_DOUBLE_EQ(45000.25, db->GetDatasetByID("USERDATA", id)->GetItem(2).GetAsDateTime());
  EXPECT_FALSE(db->SetLastUpdate("USERDATA where 1=1 --", id, 45000.25));
  db->RemoveObserver(&thrower);
  db->RemoveObserver(&recorder);
}

class TFailingPeers : public TReplicationPeers {
 public:
  bool ReplicateInsert(const std::string&, const TBaseDataset&) override { return false; }
  bool ReplicateUpdate(const std::string&, const TBaseDataset&) override { return false; }
  bool ReplicateDelete(const std::string&, const std::string&) override { return false; }
  int PingAll() override { return answering; }
  int answering = 0;
};

TEST(FacadeReplication, APushThatFailsKeepsTheRowAndTheEventAndTripsTheBreaker) {
  TFreshDatabase file;
  auto peers = std::make_unique<TFailingPeers>();
  TFailingPeers* p = peers.get();
  TFixedClock clock(46000);
  auto db = OpenFacade(file.path, clock, std::move(peers), 3);
  TRecordingObserver recorder;
  db->AddObserver(&recorder);
  for (int i = 1; i <= 11; ++i) {
    auto row = db->CreateDataset("USERGROUPS");
    EXPECT_TRUE(db->InsertDataset("USERGROUPS", *row));  // stored here: written, the peers get it later
    EXPECT_EQ(i, db->Replication().FailCount());
  }
  EXPECT_EQ(11u, recorder.events.size());  // written locally, so every insert raised its event
  EXPECT_EQ(11, db->LocalDB().RowCount("USERGROUPS"));
  auto row = db->CreateDataset("USERGROUPS");
  EXPECT_TRUE(db->InsertDataset("USERGROUPS", *row));  // breaker open: no push
  // A maintenance tick that finds enough peers closes the breaker.
  p->answering = 2;
  db->Replication().Timer();
  EXPECT_EQ(9, db->Replication().FailCount());
  db->RemoveObserver(&recorder);
}

// Peers of which some stay silent until asked again; pings and clock syncs are counted.
class TLatePeers : public TNoReplicationPeers {
 public:
  bool ReplicateInsert(const std::string&, const TBaseDataset&) override { return pushes; }
  int PingAll() override {
    ++pings;
    if (answerNextPing) silent = 0;
    return 1 - static_cast<int>(silent);
  }
  size_t SilentPeers() const override { return silent; }
  void TimeSync() override { ++syncs; }
  size_t silent = 1;
  bool answerNextPing = false, pushes = true;
  int pings = 0, syncs = 0;
};

// A peer that did not answer is asked again on the next tick, and then about once a
// retry interval, until it answers; a failed push asks again too. The maintenance
// run's own ping counts as one, and an open breaker pings on its own.
TEST(FacadeReplication, APeerThatDidNotAnswerIsAskedAgainAfterTheRetryInterval) {
  TFreshDatabase file;
  auto peers = std::make_unique<TLatePeers>();
  TLatePeers* p = peers.get();
  const TDateTime t0 = 46000.5, ms = 1.0 / 86400000;
  TFixedClock clock(t0);
  auto db = OpenFacade(file.path, clock, std::move(peers), 2);
  TReplicationDB& front = db->Replication();
  ASSERT_EQ(1, p->pings);  // the start-up ping, which it did not answer
  const int syncs = p->syncs;
  struct TStep {
    const char* what;
    TDateTime at;  // ms after t0
    int pings;     // after the tick
  };
  const TStep silentSteps[] = {
      {"first tick after the failed start-up ping", 0, 2},
      {"again at once: too soon", 0, 2},
      {"half the interval later", 500, 2},
      {"one interval after the retry", 1000, 3},
      {"again within that interval", 1999, 3},
      {"the next interval", 2001, 4},
  };
  for (const auto& step : silentSteps) {
    clock.Set(t0 + step.at * ms);
    front.Timer();
    EXPECT_EQ(step.pings, p->pings) << step.what;
  }
  EXPECT_EQ(syncs, p->syncs);
  // It answers: its clock offset is measured, and nobody is asked again.
  p->answerNextPing = true;
  clock.Set(t0 + 3100 * ms);
  front.Timer();
  EXPECT_EQ(5, p->pings);
  EXPECT_EQ(syncs + 1, p->syncs);
  clock.Set(t0 + 5000 * ms);
  front.Timer();
  EXPECT_EQ(5, p->pings);
  // A push that fails asks the peers again at the next tick (due by then), once.
  p->pushes = false;
  auto row = db->CreateDataset("USERGROUPS");
  EXPECT_TRUE(db->InsertDataset("USERGROUPS", *row));  // stored here, the push failed
  front.Timer();
  EXPECT_EQ(6, p->pings);
  clock.Set(t0 + 7000 * ms);
  front.Timer();
  EXPECT_EQ(6, p->pings);
  // The interval is the caller's.
  front.SetPeerRetryInterval(50);
  p->silent = 1;
  p->answerNextPing = false;
  clock.Set(t0 + 7050 * ms);
  front.Timer();
  clock.Set(t0 + 7101 * ms);
  front.Timer();
  EXPECT_EQ(8, p->pings);
  // The maintenance run pings once: no retry in the same tick.
  db->Replication().SetMaintenanceInterval(1.0 / 86400);
  clock.Set(t0 + 9000 * ms);
  front.Timer();
  EXPECT_EQ(9, p->pings);
  // With the breaker open its own ping is the tick's only one.
  for (int i = 0; i < 10; ++i) {
    auto more = db->CreateDataset("USERGROUPS");
    EXPECT_TRUE(db->InsertDataset("USERGROUPS", *more));
  }
  ASSERT_EQ(11, front.FailCount());
  clock.Set(t0 + 9500 * ms);
  front.Timer();
  EXPECT_EQ(10, p->pings);
}

class TRecordingPeers : public TReplicationPeers {
 public:
  bool ReplicateInsert(const std::string& table, const TBaseDataset& row) override {
    pushes.push_back("insert " + table + " " + row.GetItem(0).GetAsString() + " " + row.GetItem(2).GetAsString());
    return true;
  }
  bool ReplicateUpdate(const std::string&, const TBaseDataset&) override { return true; }
  bool ReplicateDelete(const std::string&, const std::string&) override { return true; }
  int PingAll() override { return 0; }
  std::vector<std::string> pushes;
};

// A row brought back from a backup keeps its id but gets a new time stamp, is
// pushed to the peers (so they take it over an older tombstone) and is reported.
TEST(FacadeReplication, InsertKeepingTheIdStampsPushesAndReportsTheRow) {
  TFreshDatabase file;
  auto peers = std::make_unique<TRecordingPeers>();
  TRecordingPeers* p = peers.get();
  TFixedClock clock(46000.5);
  auto db = OpenFacade(file.path, clock, std::move(peers));
  TRecordingObserver recorder;
  db->AddObserver(&recorder);
  auto row = db->CreateDataset("USERGROUPS");
  row->GetItem(0).SetAsString("KEPT-ID-1");
  row->GetItem(2).SetAsDateTime(40000);  // the backup's old stamp
  row->FieldByName("name")->SetAsString("restored");
  ASSERT_TRUE(db->InsertDatasetKeepingID("USERGROUPS", *row));
  auto stored = db->GetDatasetByID("USERGROUPS", "KEPT-ID-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->FieldByName("name")->GetAsString(), "restored");
  EXPECT_GT(stored->GetItem(2).GetAsDateTime(), 45000.0);
  ASSERT_EQ(p->pushes.size(), 1u);
  EXPECT_EQ(p->pushes[0].rfind("insert USERGROUPS KEPT-ID-1 ", 0), 0u) << p->pushes[0];
  EXPECT_EQ(recorder.events.size(), 1u);
  // Without an id there is nothing to keep: refused, nothing written.
  auto blank = db->CreateDataset("USERGROUPS");
  EXPECT_FALSE(db->InsertDatasetKeepingID("USERGROUPS", *blank));
  EXPECT_EQ(1, db->LocalDB().RowCount("USERGROUPS"));
  db->RemoveObserver(&recorder);
}

class TConfiguredPeers : public TNoReplicationPeers {
 public:
  void SetListener(const TReplicationListenerSettings& s) override { settings = s; }
  void SetActive(bool active) override { running = active; }
  bool VerifyStructure() override { return verifies; }
  std::string StructureProblem() const override {
    return verifies ? "" : "the table structure of 10.0.0.2:7001 differs";
  }
  void SetHeld(bool h) override { held = h; }
  bool ReplicateInsert(const std::string&, const TBaseDataset&) override { return ++pushes, true; }
  bool ReplicateUpdate(const std::string&, const TBaseDataset&) override { return ++pushes, true; }
  bool ReplicateChanges(const std::vector<TCustomLocalDatabase::TRowWrite>&) override { return ++pushes, true; }
  void AskPeersToCompare() override { ++askedToCompare; }
  void CompareDatabases() override { ++comparisons; }
  TReplicationListenerSettings settings;
  bool running = false, verifies = true, held = false;
  int pushes = 0, askedToCompare = 0, comparisons = 0;
};

// A server whose peers' structure differs (a peer of another release during an upgrade)
// works on its own database with replication held: its writes are stored whole and
// kept here, nothing is pushed, and the peers are not served. Once the structure
// matches, replication resumes: the comparison runs and the peers are asked for theirs.
TEST(FacadeReplication, ListenerSettingsReachThePeersAndAFailedVerificationHoldsReplicationUntilItMatches) {
  TFreshDatabase file;
  auto peers = std::make_unique<TConfiguredPeers>();
  TConfiguredPeers* p = peers.get();
  p->verifies = false;
  TFixedClock clock(NowLocal());
  TDBInterface db(clock, std::move(peers));
  db.SetDatabase(file.path);
  db.SetUser("SYSDBA");
  db.SetReplicationBind("127.0.0.1");
  db.SetReplicationPort("7001");
  db.SetSSLPrivateKeyFile("key.pem");  // TLS off: the files are not handed on
  db.SetSecureCommitCount(2);
  db.SetActive(true);
  EXPECT_TRUE(p->running);
  EXPECT_EQ("127.0.0.1", p->settings.Bind);
  EXPECT_EQ("7001", p->settings.Port);
  EXPECT_FALSE(p->settings.SSLEnabled);
  EXPECT_EQ("", p->settings.SSLPrivateKeyFile);
  EXPECT_TRUE(db.Active());
  EXPECT_TRUE(db.Replication().Active());
  EXPECT_TRUE(db.Replication().Held());
  EXPECT_TRUE(p->held);
  EXPECT_EQ(db.Replication().HeldReason(), "the table structure of 10.0.0.2:7001 differs");
  EXPECT_EQ(1u, db.GetDatasetsByField("USERS", "LOGINNAME", "admin", 10)->Count());
  {
    TKeptWritesScope scope;
    EXPECT_TRUE(db.AddUser(Account("new", "pw")));
    EXPECT_GT(scope.Count(), 0);  // kept here: the answer says so
  }
  EXPECT_EQ(1u, db.GetDatasetsByField("USERS", "LOGINNAME", "new", 10)->Count());
  EXPECT_EQ(0, p->pushes);
  // Asked again at the next check, which is not due yet; then still different; then equal.
  db.Replication().Timer();
  clock.Advance(11.0 / 86400);
  db.Replication().Timer();
  EXPECT_TRUE(db.Replication().Held());
  p->verifies = true;
  clock.Advance(11.0 / 86400);
  db.Replication().Timer();
  EXPECT_FALSE(db.Replication().Held());
  EXPECT_FALSE(p->held);
  EXPECT_EQ(db.Replication().HeldReason(), "");
  EXPECT_EQ(1, p->askedToCompare);
  EXPECT_EQ(1, p->comparisons);
  EXPECT_EQ(0, p->pushes);  // what was kept goes by the comparisons
  EXPECT_TRUE(db.AddUser(Account("newer", "pw")));
  EXPECT_GT(p->pushes, 0);
  db.SetActive(false);
}

// ---------------------------------------------------------------------------
// Row locks

TEST_F(Facade, ThreadsThatFindOrInsertOnePatientCreateOneRow) {
  TArrayOfPatientID ids = {{"P-4711", "HOSP"}, {"OTHER-1", ""}};
  std::atomic<int> inserted{0};
  auto store = [&] {
    std::lock_guard<TOwnedRecursiveLock> lock(db->PatientLock());
    if (db->AnyPatientIDExists(ids)) return;
    auto patient = db->CreateDataset("PATIENTS");
    patient->FieldByName("dcm100020")->SetAsString("P-4711");
    ASSERT_TRUE(db->InsertDataset("PATIENTS", *patient));
    db->AddPatientIDMappings(patient->GetItem(0).GetAsString(), ids);
    ++inserted;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(store);
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, inserted.load());
  EXPECT_EQ(1, Count("PATIENTS"));
  EXPECT_EQ(2, Count("PATIENTIDMAP"));
}

// ---------------------------------------------------------------------------
// Accounts

TEST_F(Facade, LoginsFollowPasswordStatusAndAuthenticationType) {
  std::string userID, pendingID, id;
  TUserAccount dicomUser = Account("modality", "s3cret");
  dicomUser.DicomAuthType = datUserPass;
  ASSERT_TRUE(db->AddUser(dicomUser, &userID));
  TUserAccount blocked = Account("blocked", "pw");
  blocked.Status = 2;
  ASSERT_TRUE(db->AddUser(blocked));
  // A pending account: empty name and password, then activated by mistake.
  TUserAccount pending = Account("", "");
  ASSERT_TRUE(db->AddUser(pending, &pendingID));
  ASSERT_TRUE(db->AddUser(Account("", "")));  // empty names are not duplicates
  auto pendingRow = db->GetDatasetByID("USERS", pendingID);
  pendingRow->FieldByName("status")->SetAsInteger(1);
  ASSERT_TRUE(db->UpdateDataset("USERS", *pendingRow));

  auto stored = db->GetDatasetByID("USERS", userID);
  EXPECT_EQ(0u, stored->FieldByName("salt")->GetAsString().rfind("pbkdf2-sha256$", 0));
  EXPECT_EQ(std::string::npos, stored->FieldByName("passwd")->GetAsString().find("s3cret"));

  struct TCase {
    std::string login, password;
    TDicomAuthenticationType type;
    bool ok;
  } cases[] = {
      {"modality", "s3cret", datNone, true},     {"modality", "s3cret", datUserPass, true},
      {"modality", "s3cret", datDicom, false},   {"modality", "S3CRET", datNone, false},
      {"modality", "", datNone, false},          {"", "", datNone, false},
      {"", "anything", datNone, false},          {"blocked", "pw", datNone, false},
      {"nobody", "s3cret", datNone, false},      {"modality'--", "x", datNone, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, db->CheckUserLogin(c.login, c.password, id, c.type)) << c.login << "/" << c.password;
    EXPECT_EQ(c.ok ? userID : "", id);
  }
  // A second account with a login name in use is refused, on add and on rename.
  EXPECT_FALSE(db->AddUser(Account("modality", "other")));
  TUserAccount rename = Account("modality", "");
  EXPECT_FALSE(db->UpdateUser(pendingID, rename));
  EXPECT_EQ(1u, db->GetDatasetsByField("USERS", "LOGINNAME", "modality", 10)->Count());
}

class TCapturingLog : public TBufferedEventLog {
 public:
  void Log(TEventType type, const std::string& msg) override { lines.push_back(Format("%d %s", type, msg.c_str())); }
  std::vector<std::string> lines;
};

TEST_F(Facade, AFailedWriteIsLoggedWithoutPasswordHashAndSalt) {
  TCapturingLog log;
  db->SetLog(&log);
  auto row = db->CreateDataset("USERS");
  row->FieldByName("loginname")->SetAsString(std::string(100, 'x'));  // longer than the column
  row->FieldByName("passwd")->SetAsString("SECRETHASHVALUE");
  row->FieldByName("salt")->SetAsString("SECRETSALTVALUE");
  EXPECT_FALSE(db->InsertDataset("USERS", *row));
  EXPECT_FALSE(db->RestoreDataset("USERS", *row));
  db->SetLog(nullptr);
  int failures = 0;
  for (const auto& line : log.lines) {
    EXPECT_EQ(std::string::npos, line.find("SECRET")) << line;
    if (line.find("Local insert of dataset failed. Error message:") != std::string::npos ||
        line.find("Local restore of dataset failed.") != std::string::npos)
      ++failures;
  }
  EXPECT_EQ(2, failures);
  EXPECT_EQ(7u, log.lines.size());  // five attempts, the insert's error, the restore's error
}

TEST_F(Facade, AnOldSaltedSHA1HashIsReplacedAtLogin) {
  auto row = db->CreateDataset("USERS");
  std::string salt = "0123456789abcdef";
  row->FieldByName("loginname")->SetAsString("legacy");
  row->FieldByName("salt")->SetAsString(salt);
  row->FieldByName("passwd")->SetAsString(SHA1Hex(salt + "old pass"));
  row->FieldByName("status")->SetAsInteger(1);
  row->FieldByName("dicomauthtype")->SetAsInteger(datDicom);
  ASSERT_TRUE(db->InsertDataset("USERS", *row));
  std::string id;
  EXPECT_FALSE(db->CheckUserLogin("legacy", "wrong", id, datNone));
  EXPECT_EQ(salt, db->GetDatasetByID("USERS", row->GetItem(0).GetAsString())->FieldByName("salt")->GetAsString());
  ASSERT_TRUE(db->CheckUserLogin("legacy", "old pass", id, datNone));
  auto after = db->GetDatasetByID("USERS", id);
  EXPECT_EQ(0u, after->FieldByName("salt")->GetAsString().rfind("pbkdf2-sha256$", 0));
  EXPECT_NE(SHA1Hex(salt + "old pass"), after->FieldByName("passwd")->GetAsString());
  EXPECT_TRUE(db->CheckUserLogin("legacy", "old pass", id, datNone));
  EXPECT_FALSE(db->CheckUserLogin("legacy", "wrong", id, datNone));
}

TEST_F(Facade, DicomNodeAndHL7SenderChecks) {
  TUserAccount node = Account("node", "");
  node.AETitle = "CT1";
  node.IPAddress = "10.0.0.5";
  std::string nodeID, hl7ID, hl7NullID, id;
  ASSERT_TRUE(db->AddUser(node, &nodeID));
  TUserAccount ris = Account("ris", "");
  ris.IPAddress = "10.0.0.9";
  ris.HL7SendApplication = "RIS";
  ris.HL7SendFacility = "HOSP";
  ASSERT_TRUE(db->AddUser(ris, &hl7ID));
  TUserAccount lab = Account("lab", "");
  lab.IPAddress = "10.0.0.7";
  lab.HL7SendApplication = "LAB";
  ASSERT_TRUE(db->AddUser(lab, &hl7NullID));
  auto labRow = db->GetDatasetByID("USERS", hl7NullID);
  labRow->FieldByName("hl7sendfacility")->Clear();  // NULL facility
  ASSERT_TRUE(db->UpdateDataset("USERS", *labRow));

  EXPECT_TRUE(db->CheckDicomNode("CT1", "10.0.0.5", id));
  EXPECT_EQ(nodeID, id);
  EXPECT_FALSE(db->CheckDicomNode("CT1", "10.0.0.6", id));
  EXPECT_EQ("", id);
  EXPECT_FALSE(db->CheckDicomNode("CT2", "10.0.0.5", id));
  // An empty AE title finds a user whose AE title is the empty text, not the administrator's NULL.
  auto byEmptyAE = db->GetUserByAETitle("");
  ASSERT_NE(nullptr, byEmptyAE);
  EXPECT_EQ("", byEmptyAE->FieldByName("aetitle")->GetAsString());
  EXPECT_TRUE(byEmptyAE->FieldByName("aetitle")->HasValue);

  struct TCase {
    std::string app, facility, ip, expected;
  } cases[] = {
      {"RIS", "HOSP", "10.0.0.9", hl7ID}, {"RIS", "OTHER", "10.0.0.9", ""}, {"RIS", "", "10.0.0.9", ""},
      {"LAB", "", "10.0.0.7", hl7NullID}, {"LAB", "X", "10.0.0.7", ""},     {"RIS", "HOSP", "10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!c.expected.empty(), db->CheckHL7Sender(c.app, c.facility, c.ip, id)) << c.app << "/" << c.facility;
    EXPECT_EQ(c.expected, id);
  }
  // A blocked node is refused.
  auto nodeRow = db->GetDatasetByID("USERS", nodeID);
  nodeRow->FieldByName("status")->SetAsInteger(2);
  ASSERT_TRUE(db->UpdateDataset("USERS", *nodeRow));
  EXPECT_FALSE(db->CheckDicomNode("CT1", "10.0.0.5", id));
}

std::vector<std::string> Settings(TDBInterface& db, const std::string& userID, const std::string& module) {
  std::vector<std::string> result;
  auto rows = db.GetDatasetsByFields("USERSETTINGS", {"userid", "module"}, {userID, module}, 100, "name");
  for (size_t i = 0; i < rows->Count(); ++i)
    result.push_back(rows->GetItem(i).FieldByName("name")->GetAsString() + "=" +
                     rows->GetItem(i).FieldByName("setting")->GetAsString());
  return result;
}

std::vector<std::string> Subscriptions(TDBInterface& db, const std::string& userID) {
  std::vector<std::string> result;
  auto rows = db.GetDatasetsByField("USERNOTIFY", "userid", userID, 100, "iheid");
  for (size_t i = 0; i < rows->Count(); ++i) result.push_back(rows->GetItem(i).FieldByName("iheid")->GetAsString());
  return result;
}

TEST_F(Facade, UpdateUserRewritesSubscriptionsAndOptionsButKeepsPasswordAndPasscode) {
  TUserAccount a = Account("pacs2", "first");
  a.NotifyIHEIDs = {"b", "c"};
  a.PacsStoreOverride = true;
  a.MWLEmptySent = {"CT"};
  a.IssuerOfPatID = "HOSP";
  std::string id, loginID;
  ASSERT_TRUE(db->AddUser(a, &id));
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), Subscriptions(*db, id));
  EXPECT_EQ((std::vector<std::string>{"issuerofpatid=HOSP", "mwlemptysent.CT=t", "pacsstoreoverride=t"}),
            Settings(*db, id, "extuser"));
  ASSERT_TRUE(db->SetOutboundPasscode(id, "their code"));
  std::string passwd = db->GetDatasetByID("USERS", id)->FieldByName("passwd")->GetAsString();

  TUserAccount changed = Account("pacs2", "");
  changed.NotifyIHEIDs = {"a", "B"};
  changed.UseCallingAETInMWL = true;
  ASSERT_TRUE(db->UpdateUser(id, changed));
  EXPECT_EQ((std::vector<std::string>{"a"}), changed.NotifyIHEIDs);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Subscriptions(*db, id));
  EXPECT_EQ((std::vector<std::string>{"outpasscode=their code", "usecallingaetinmwl=t"}), Settings(*db, id, "extuser"));
  EXPECT_EQ("their code", db->GetOutboundPasscode(id));
  EXPECT_EQ(passwd, db->GetDatasetByID("USERS", id)->FieldByName("passwd")->GetAsString());
  EXPECT_TRUE(db->CheckUserLogin("pacs2", "first", loginID, datNone));

  changed.Password = "second";
  ASSERT_TRUE(db->UpdateUser(id, changed));
  EXPECT_FALSE(db->CheckUserLogin("pacs2", "first", loginID, datNone));
  EXPECT_TRUE(db->CheckUserLogin("pacs2", "second", loginID, datNone));
  EXPECT_FALSE(db->UpdateUser("no such user", changed));
}

// The rows of the account tables (and the roles an account may bring).
std::string AccountRows(TDBInterface& db) {
  return dbtest::RowsSnapshot(db, dbtest::IdAndHashQueries({"USERS", "USERNOTIFY", "USERSETTINGS", "ROLES",
                                                            "RELROLESRIGHTS", "SYS_REP_DELETE"}));
}

// Every account write is whole: with its last row refused by the engine (a value
// longer than its column) none of its rows is written and it reports the failure;
// the same write with a value that fits writes every row.
TEST_F(Facade, AccountWritesAreWholeOrAbsent) {
  TUserAccount base = Account("whole", "pw-whole");
  base.NotifyIHEIDs = {"a", "b"};
  base.MWLEmptySent = {"CT"};
  std::string baseID;
  ASSERT_TRUE(db->AddUser(base, &baseID));
  ASSERT_TRUE(db->SetOutboundPasscode(baseID, "old code"));
  const std::string tooLong(3000, 'x');  // USERSETTINGS.SETTING holds 2048 characters
  struct TCase {
    const char* label;
    // Runs the write, the last of its rows refused or not; whether it reported success.
    std::function<bool(bool refused)> write;
  } cases[] = {
      {"add user",
       [&](bool refused) {
         TUserAccount a = Account("fresh", "pw-fresh");
         a.NotifyIHEIDs = {"c"};
         a.PacsStoreOverride = true;
         a.IssuerOfPatID = refused ? tooLong : "HOSP";  // the last node option
         return db->AddUser(a);
       }},
      {"update user",
       [&](bool refused) {
         TUserAccount a = Account("whole", "");
         a.RealName = "renamed";
         a.NotifyIHEIDs = {"b", "d"};
         a.UseCallingAETInMWL = true;
         a.SendSuccessForDuplicated = true;
         a.IssuerOfPatID = refused ? tooLong : "HOSP";
         return db->UpdateUser(baseID, a);
       }},
      {"settings and passcode in one set",
       [&](bool refused) {
         auto lock = db->LockAccounts();
         TDBWriteSet set;
         TUserAccount a = Account("set user", "pw");
         std::string id;
         EXPECT_TRUE(db->AddUser(set, a, &id));
         db->AddUserSetting(set, id, "web", "lang", "de");
         EXPECT_TRUE(db->UpdateUserSetting(set, baseID, "extuser", "usecallingaetinmwl", "f"));
         EXPECT_FALSE(db->DeleteUserSetting(set, baseID, "web", "no such setting"));
         db->SetOutboundPasscode(set, id, "new node's code");
         db->SetOutboundPasscode(set, baseID, refused ? tooLong : "new code");
         return db->Write(set);
       }},
      {"register a DICOM node with its new role",
       [&](bool refused) {
         // USERS.AETITLE holds 16 characters; the account is the set's last row.
         try {
           RegisterDicomNode(*db, refused ? "AN_AE_TITLE_TOO_LONG" : "NODE_AE", "10.1.1.1", "104");
           return true;
         } catch (const std::exception&) {
           return false;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = AccountRows(*db);
    EXPECT_FALSE(c.write(true));
    EXPECT_EQ(before, AccountRows(*db)) << "left by the refused write";
    EXPECT_TRUE(c.write(false));
    EXPECT_NE(before, AccountRows(*db));
  }
  // What the accepted writes wrote, whole.
  std::string id;
  ASSERT_TRUE(db->CheckUserLogin("fresh", "pw-fresh", id, datNone));
  EXPECT_EQ((std::vector<std::string>{"c"}), Subscriptions(*db, id));
  EXPECT_EQ((std::vector<std::string>{"issuerofpatid=HOSP", "pacsstoreoverride=t"}), Settings(*db, id, "extuser"));
  EXPECT_EQ("renamed", db->GetDatasetByID("USERS", baseID)->FieldByName("realname")->GetAsString());
  EXPECT_EQ((std::vector<std::string>{"b", "d"}), Subscriptions(*db, baseID));
  EXPECT_EQ((std::vector<std::string>{"issuerofpatid=HOSP", "outpasscode=new code", "sendsuccessforduplicted=t",
                                      "usecallingaetinmwl=f"}),
            Settings(*db, baseID, "extuser"));
  auto setUser = db->GetDatasetByField("USERS", "loginname", "set user");
  ASSERT_NE(nullptr, setUser);
  EXPECT_EQ("new node's code", db->GetOutboundPasscode(setUser->GetItem(0).GetAsString()));
  ASSERT_TRUE(db->CheckDicomNode("NODE_AE", "10.1.1.1", id));
  auto role = db->GetDatasetByField("ROLES", "name", "DICOM nodes");
  ASSERT_NE(nullptr, role);
  EXPECT_EQ(role->GetItem(0).GetAsString(), db->GetDatasetByID("USERS", id)->FieldByName("roleid")->GetAsString());
  EXPECT_EQ(2u, db->GetDatasetsByField("RELROLESRIGHTS", "roleid", role->GetItem(0).GetAsString(), 10)->Count());
}

TEST_F(Facade, UserSettingsAndAccessLogRows) {
  size_t defaults = db->GetUserSettings("")->Count();
  ASSERT_TRUE(db->AddUserSetting("", "web", "zz.default", "1"));
  auto all = db->GetUserSettings("");
  ASSERT_EQ(defaults + 1, all->Count());
  EXPECT_EQ("usersettings", all->GetItem(0).TableName());
  EXPECT_EQ(1u, db->GetDatasetsByFields("USERSETTINGS", {"userid", "name"}, {"", "zz.default"}, 10)->Count());

  ASSERT_TRUE(db->AddUserSetting(kAdministratorUserID, "web", "lang", "de"));
  ASSERT_TRUE(db->UpdateUserSetting(kAdministratorUserID, "web", "lang", "fr"));
  EXPECT_FALSE(db->UpdateUserSetting(kAdministratorUserID, "web", "missing", "fr"));
  auto mine = db->GetUserSettings(kAdministratorUserID);
  ASSERT_EQ(1u, mine->Count());
  EXPECT_EQ("fr", mine->GetItem(0).FieldByName("setting")->GetAsString());
  EXPECT_TRUE(db->DeleteUserSetting(kAdministratorUserID, "web", "lang"));
  EXPECT_FALSE(db->DeleteUserSetting(kAdministratorUserID, "web", "lang"));
  EXPECT_EQ(0u, db->GetUserSettings(kAdministratorUserID)->Count());

  ASSERT_TRUE(db->AddAccessLogEntry(kAdministratorUserID, "127.0.0.1", "", "1.2.3", "pacs", 46000.5, "view", 3));
  auto log = db->GetDatasetsOfTable("ACCESSLIST", 10);
  ASSERT_EQ(1u, log->Count());
  const TBaseDataset& entry = log->GetItem(0);
  EXPECT_FALSE(entry.FieldByName("serverpatid")->HasValue);
  EXPECT_EQ("1.2.3", entry.FieldByName("dcm20000e")->GetAsString());
  EXPECT_EQ(3, entry.FieldByName("accesstype")->GetAsInteger());
  EXPECT_STREQ("Read", AccessTypeNames[entry.FieldByName("accesstype")->GetAsInteger() - 1]);
}

// ---------------------------------------------------------------------------
// Patient identifier map

// The mapping rewrite is one transaction: it ends with exactly the new pairs (a pair
// given twice is mapped once), and when one new row cannot be written (an identifier
// longer than its column) the old mapping stays whole, tombstones included.
TEST_F(Facade, PatientIdentifierMapIsRewrittenAllOrNothing) {
  db->AddPatientIDMappings("S1", {{"OLD1", ""}, {"OLD2", "X"}});
  db->AddPatientIDMappings("S2", {{"OTHER", ""}});
  auto pairsOf = [&](const std::string& serverPatID) {
    TArrayOfPatientID ids;
    db->GetPatientIDsOfServerPatID(ids, serverPatID);
    std::vector<std::string> pairs;
    for (const auto& p : ids) pairs.push_back(p.PatientID + "^" + p.IssuerOfPatientID);
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  };
  EXPECT_FALSE(db->ReplacePatientIDMappings("S1", {{"NEW1", ""}, {std::string(400, 'L'), ""}}));
  EXPECT_EQ((std::vector<std::string>{"OLD1^", "OLD2^X"}), pairsOf("S1"));
  EXPECT_EQ(0, Count("SYS_REP_DELETE"));

  TRecordingObserver recorder(db.get());
  db->AddObserver(&recorder);
  EXPECT_TRUE(db->ReplacePatientIDMappings("S1", {{"NEW1", ""}, {"OLD2", "X"}, {"NEW1", ""}}));
  db->RemoveObserver(&recorder);
  EXPECT_EQ((std::vector<std::string>{"NEW1^", "OLD2^X"}), pairsOf("S1"));
  EXPECT_EQ((std::vector<std::string>{"OTHER^"}), pairsOf("S2"));
  EXPECT_EQ(2, Count("SYS_REP_DELETE"));
  // Two deletes seen while the rows still exist, then two creates.
  ASSERT_EQ(4u, recorder.events.size());
  EXPECT_NE(std::string::npos, recorder.events[0].find("present"));
  EXPECT_EQ(0u, recorder.events[2].find("0 PATIENTIDMAP"));
  // Each announced delete also gets its outcome (observers hold work until they hear it).
  ASSERT_EQ(2u, recorder.deletesDone.size());
  for (size_t i = 0; i < 2; ++i) {
    const std::string announced = recorder.events[i].substr(recorder.events[i].find("PATIENTIDMAP"));
    EXPECT_EQ(announced.substr(0, announced.rfind(' ')) + " deleted", recorder.deletesDone[i]);
  }
}

// A write set is written whole or not at all. Its last change refused (a row under an
// identifier already taken): the patient, its map and its study are not there, the
// updated row is as it was, the deleted row is in place, no tombstone is left and no
// counter moved; observers hear of no create or write, and each announced delete hears
// that its row was kept. The same set without that change: every row, the patient's
// counters counted in the set's own transaction, the events in the set's order.
TEST_F(Facade, AWriteSetIsWrittenWholeOrNotAtAll) {
  const std::string keep = AddGroup("keep", "before");
  const std::string gone = AddGroup("gone");
  const std::string taken = AddGroup("taken");
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    TDBWriteSet set;
    auto patient = db->CreateDataset("PATIENTS");
    patient->FieldByName("dcm100020")->SetAsString("WS1");
    const std::string patientID = set.Insert("PATIENTS", *patient);
    EXPECT_EQ(40u, patientID.size());
    db->ReplacePatientIDMappings(set, patientID, {{"WS1", ""}, {"WS1", ""}});
    auto study = db->CreateDataset("STUDY");
    study->FieldByName("serverpatid")->SetAsString(patientID);
    study->FieldByName("dcm20000D")->SetAsString("1.2.826.0.1.3680043.2.1143.91");
    const std::string studyID = set.Insert("STUDY", *study);
    auto changed = db->GetDatasetByID("USERGROUPS", keep);
    changed->FieldByName("description")->SetAsString("after");
    set.Update("USERGROUPS", *changed);
    const size_t goneAt = set.Size();
    set.Delete("USERGROUPS", gone);
    set.Delete("USERGROUPS", "not there");  // skipped, whatever else happens
    if (refused) {
      auto clash = db->CreateDataset("USERGROUPS");
      clash->GetItem(0).SetAsString(taken);
      set.Insert("USERGROUPS", std::move(clash), /*keepID=*/true);
    }
    TRecordingObserver recorder(db.get());
    db->AddObserver(&recorder);
    bool stored = !refused;
    EXPECT_EQ(!refused, db->Write(set, &stored));
    db->RemoveObserver(&recorder);
    EXPECT_EQ(!refused, stored);

    auto written = db->GetDatasetByID("PATIENTS", patientID);
    std::string owner;
    db->FindServerPatID(owner, "WS1", "", true);
    if (refused) {
      EXPECT_EQ(nullptr, written);
      EXPECT_EQ("", owner);
      EXPECT_EQ(nullptr, db->GetDatasetByID("STUDY", studyID));
      EXPECT_EQ("before", db->GetDatasetByID("USERGROUPS", keep)->FieldByName("description")->GetAsString());
      EXPECT_NE(nullptr, db->GetDatasetByID("USERGROUPS", gone));
      EXPECT_EQ(0, Count("SYS_REP_DELETE"));
      const std::vector<std::string> announced = {Format("%d USERGROUPS %s present", nmDelete, gone.c_str()),
                                                  Format("%d USERGROUPS not there gone", nmDelete)};
      EXPECT_EQ(announced, recorder.events);
      EXPECT_EQ((std::vector<std::string>{"USERGROUPS " + gone + " kept", "USERGROUPS not there kept"}),
                recorder.deletesDone);
      for (size_t i = 0; i < set.Size(); ++i) EXPECT_FALSE(set.Applied(i)) << i;
      continue;
    }
    ASSERT_NE(nullptr, written);
    EXPECT_EQ(patientID, owner);
    EXPECT_EQ(1, written->FieldByName("dcm201200")->GetAsInteger());  // its study, counted
    EXPECT_NE(nullptr, db->GetDatasetByID("STUDY", studyID));
    EXPECT_EQ("after", db->GetDatasetByID("USERGROUPS", keep)->FieldByName("description")->GetAsString());
    EXPECT_EQ(nullptr, db->GetDatasetByID("USERGROUPS", gone));
    EXPECT_EQ(1, Count("SYS_REP_DELETE"));
    ASSERT_EQ(6u, recorder.events.size());  // two announced deletes, then the patient, its map, study, update
    EXPECT_EQ(Format("%d PATIENTS %s", nmCreate, patientID.c_str()), recorder.events[2]);
    EXPECT_EQ(0u, recorder.events[3].find(Format("%d PATIENTIDMAP ", nmCreate)));
    EXPECT_EQ(Format("%d STUDY %s", nmCreate, studyID.c_str()), recorder.events[4]);
    EXPECT_EQ(Format("%d USERGROUPS %s", nmWrite, keep.c_str()), recorder.events[5]);
    EXPECT_EQ((std::vector<std::string>{"USERGROUPS " + gone + " deleted", "USERGROUPS not there kept"}),
              recorder.deletesDone);
    // Every change was made but the delete of the row that was not there.
    for (size_t i = 0; i <= set.Size(); ++i) EXPECT_EQ(i < goneAt + 1, set.Applied(i)) << i;
  }
  // An update of a row that is not there fails the whole set.
  TDBWriteSet set;
  auto group = db->CreateDataset("USERGROUPS");
  group->FieldByName("name")->SetAsString("new");
  const std::string newGroup = set.Insert("USERGROUPS", *group);
  auto ghost = db->CreateDataset("USERGROUPS");
  ghost->GetItem(0).SetAsString(TCustomLocalDatabase::NewRecordID());
  set.Update("USERGROUPS", *ghost);
  EXPECT_FALSE(db->Write(set));
  EXPECT_EQ(nullptr, db->GetDatasetByID("USERGROUPS", newGroup));
}

// Inside a request, its first statement that changes data makes it a request that
// writes: the stop's cancel no longer reaches it, so its later steps are written too.
// Reads leave it cancellable. A request cancelled before its first write writes
// nothing, single row or write set.
TEST_F(Facade, TheFirstWriteOfARequestKeepsTheCancelAwayAndACancelledOneWritesNothing) {
  auto writer = std::make_shared<TRequestCancel>();
  {
    TCancelScope scope(writer);
    db->GetDatasetsOfTable("USERGROUPS", 10);
    db->DatasetExists("USERGROUPS", {"name"}, {"none"});
    EXPECT_FALSE(writer->Writing());
    AddGroup("first");
    EXPECT_TRUE(writer->Writing());
    EXPECT_EQ(CancelAllRequests(), 0);
    AddGroup("second");
  }
  EXPECT_FALSE(writer->Cancelled());
  EXPECT_EQ(2, Count("USERGROUPS"));

  const int64_t patients = Count("PATIENTS"), groups = Count("USERGROUPS");
  auto cancelled = std::make_shared<TRequestCancel>();
  {
    TCancelScope scope(cancelled);
    EXPECT_EQ(CancelAllRequests(), 1);
    auto attempt = [](const std::function<bool()>& write) {
      try {
        return write();
      } catch (const ERequestCancelled&) {
        return false;
      }
    };
    auto group = db->CreateDataset("USERGROUPS");
    EXPECT_FALSE(attempt([&] { return db->InsertDataset("USERGROUPS", *group); }));
    auto patient = db->CreateDataset("PATIENTS");  // a counted table: the group commit's road
    EXPECT_FALSE(attempt([&] { return db->InsertDataset("PATIENTS", *patient); }));
    TDBWriteSet set;
    auto other = db->CreateDataset("USERGROUPS");
    set.Insert("USERGROUPS", *other);
    EXPECT_FALSE(attempt([&] { return db->Write(set); }));
    EXPECT_FALSE(cancelled->Writing());
  }
  EXPECT_TRUE(cancelled->CutShort());
  EXPECT_EQ(patients, Count("PATIENTS"));
  EXPECT_EQ(groups, Count("USERGROUPS"));
}

TEST_F(Facade, PatientIdentifierMap) {
  db->AddPatientIDMappings("S1", {{"P1", ""}});
  db->AddPatientIDMappings("S2", {{"P2", "X"}, {"P3", ""}});
  db->AddPatientIDMappings("S2", {{"P2", "X"}, {"P3", ""}});  // already mapped: nothing added
  EXPECT_EQ(3, Count("PATIENTIDMAP"));

  struct TCase {
    std::string patientID, issuer;
    bool matchEmpty;
    std::string expected;
  } cases[] = {
      {"P1", "", false, "S1"}, {"P1", "", true, "S1"}, {"P1", "X", false, ""}, {"P1", "X", true, ""},
      {"P2", "", false, "S2"}, {"P2", "", true, ""},   {"P2", "X", true, "S2"}, {"P9", "", false, ""},
  };
  for (const auto& c : cases) {
    std::string found = "stale";
    db->FindServerPatID(found, c.patientID, c.issuer, c.matchEmpty);
    EXPECT_EQ(c.expected, found) << c.patientID << "/" << c.issuer << "/" << c.matchEmpty;
  }
  std::string found;
  db->FindServerPatIDForPatientIDs(found, {{"P9", ""}, {"P2", "X"}, {"P1", ""}}, true);
  EXPECT_EQ("S2", found);

  EXPECT_TRUE(db->AllPatientIDsExist({}));
  EXPECT_FALSE(db->AnyPatientIDExists({}));
  EXPECT_TRUE(db->AllPatientIDsExist({{"P1", ""}, {"P2", "X"}}));
  EXPECT_FALSE(db->AllPatientIDsExist({{"P1", ""}, {"P2", "Y"}}));
  EXPECT_TRUE(db->AnyPatientIDExists({{"P2", "Y"}, {"P3", ""}}));

  EXPECT_EQ((std::vector<std::string>{"S2", "S2"}), db->GetServerPatIDList({{"P2", "X"}, {"P3", ""}}));
  TArrayOfPatientID ofS2;
  db->GetPatientIDsOfServerPatID(ofS2, "S2");
  ASSERT_EQ(2u, ofS2.size());
  std::vector<std::string> pairs;
  for (const auto& p : ofS2) pairs.push_back(p.PatientID + "^" + p.IssuerOfPatientID);
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ((std::vector<std::string>{"P2^X", "P3^"}), pairs);

  TRecordingObserver recorder;
  db->AddObserver(&recorder);
  db->DeletePatientIDMappings("S2");
  db->RemoveObserver(&recorder);
  EXPECT_EQ(2u, recorder.events.size());
  EXPECT_EQ(1, Count("PATIENTIDMAP"));
  EXPECT_EQ(2, Count("SYS_REP_DELETE"));

  EXPECT_FALSE(db->StudyExists("S1", "1.2"));
  auto study = db->CreateDataset("STUDY");
  study->FieldByName("serverpatid")->SetAsString("S1");
  study->FieldByName("dcm20000d")->SetAsString("1.2");
  ASSERT_TRUE(db->InsertDataset("STUDY", *study));
  EXPECT_TRUE(db->StudyExists("S1", "1.2"));
  EXPECT_FALSE(db->SeriesExists("1.2", "1.2.3"));
  EXPECT_FALSE(db->InstanceExists("1.2.3", "1.2.3.4"));
}

// A patient's identifiers begin with its own one (its row's Patient ID and issuer),
// however the map holds its rows: a replication peer's arrive in any order.
TEST_F(Facade, APatientsOwnIdentifierComesFirstWhateverOrderItsMapRowsHave) {
  const std::string fifth = dbtest::InsertRow(*db, "PATIENTS", {{"dcm100020", "P5"}, {"dcm100021", "HOSP"}});
  ASSERT_FALSE(fifth.empty());
  db->AddPatientIDMappings(fifth, {{"Q5", "OTHER"}, {"P5", "HOSP"}, {"R5", ""}});
  TArrayOfPatientID ofFifth;
  db->GetPatientIDsOfServerPatID(ofFifth, fifth);
  std::vector<std::string> inOrder;
  for (const auto& p : ofFifth) inOrder.push_back(p.PatientID + "^" + p.IssuerOfPatientID);
  EXPECT_EQ((std::vector<std::string>{"P5^HOSP", "Q5^OTHER", "R5^"}), inOrder);
}

// ---------------------------------------------------------------------------
// Maintenance

// Reads and inserts keep their statements prepared on each connection that ran them.
// A schema change through the facade frees them first (a kept statement holds its
// table in use: dropping the table would wait for ever), and what runs after it,
// on any connection, works with the new schema.
TEST_F(Facade, SchemaChangesAfterKeptStatementsSucceedAndTheNextReadsSeeThem) {
  AddGroup("ct");
  auto columns = [&] { return db->SelectDatasets("select * from usergroups", {}, 10)->GetItem(0).Count(); };
  const size_t before = columns();
  {
    // A second connection with the same statements kept.
    TPooledConnection held(db->LocalDB().Pool());
    EXPECT_EQ(before, columns());
    AddGroup("mr");
    held.MarkHealthy();
  }
  db->SelectDatasets("alter table usergroups add extra_test varchar(8)", {}, 1);
  db->SelectDatasets("alter table usergroups add constraint ck_test check (name <> 'refused')", {}, 1);
  for (int connection = 0; connection < 2; ++connection) {
    TPooledConnection held(db->LocalDB().Pool());
    EXPECT_EQ(before + 1, columns()) << connection;
    held.MarkHealthy();
  }
  auto refused = db->CreateDataset("usergroups");
  refused->FieldByName("name")->SetAsString("refused");
  EXPECT_FALSE(db->InsertDataset("USERGROUPS", *refused));
  AddGroup("us");
  EXPECT_EQ(3, Count("USERGROUPS"));

  db->SelectDatasets("create table scratch_test (x integer)", {}, 1);
  EXPECT_EQ(0u, db->SelectDatasets("select * from scratch_test", {}, 10)->Count());
  db->SelectDatasets("drop table scratch_test", {}, 1);
  EXPECT_THROW(db->SelectDatasets("select * from scratch_test", {}, 10), EDBReadError);
}

TEST_F(Facade, FactoryResetKeepsWhatItShould) {
  std::string userID;
  ASSERT_TRUE(db->AddUser(Account("someone", "pw"), &userID));
  ASSERT_TRUE(db->AddUserSetting(userID, "web", "lang", "de"));
  auto own = db->CreateDataset("USERDATA");
  own->FieldByName("userid")->SetAsString(userID);
  own->FieldByName("module")->SetAsString("m");
  ASSERT_TRUE(db->InsertDataset("USERDATA", *own));
  auto shared = db->CreateDataset("USERDATA");
  shared->FieldByName("module")->SetAsString("m");
  ASSERT_TRUE(db->InsertDataset("USERDATA", *shared));
  db->AddPatientIDMappings("S1", {{"P1", ""}});
  AddGroup("group");
  const int64_t rights = Count("RIGHTS"), roles = Count("ROLES"), shortcuts = Count("PACSQUERYSHORTCUTS");
  ASSERT_GT(rights, 0);
  ASSERT_GT(shortcuts, 0);

  TRecordingObserver recorder;
  db->AddObserver(&recorder);
  db->FactoryReset(true);
  EXPECT_EQ(0, Count("PATIENTIDMAP"));
  EXPECT_EQ(0, Count("SYS_REP_DELETE"));
  EXPECT_EQ(2, Count("USERS"));  // admin and someone
  EXPECT_EQ(2, Count("USERDATA"));
  EXPECT_EQ(1, Count("USERGROUPS"));
  EXPECT_EQ(1u, db->GetUserSettings(userID)->Count());

  db->FactoryReset(false);
  db->RemoveObserver(&recorder);
  EXPECT_TRUE(recorder.events.empty());  // local only: no events
  auto users = db->GetDatasetsOfTable("USERS", 10);
  ASSERT_EQ(1u, users->Count());
  EXPECT_EQ("admin", users->GetItem(0).FieldByName("loginname")->GetAsString());
  EXPECT_EQ(1, Count("USERDATA"));
  EXPECT_NE(nullptr, db->GetDatasetByID("USERDATA", own->GetItem(0).GetAsString()));
  EXPECT_EQ(0, Count("USERGROUPS"));
  EXPECT_EQ(0, Count("USERSETTINGS"));
  EXPECT_EQ(rights, Count("RIGHTS"));
  EXPECT_EQ(roles, Count("ROLES"));
  EXPECT_EQ(shortcuts, Count("PACSQUERYSHORTCUTS"));
  EXPECT_EQ(kCurrentDBVersion, db->SelectDatasets("select DBVERSION from SYS_DB_VERSION", {}, 1)
                                   ->GetItem(0).GetItem(0).GetAsInteger());

  auto names = db->GetTableNames();
  std::vector<std::string> tables;
  for (size_t i = 0; i < names->Count(); ++i) tables.push_back(Trim(names->GetItem(i).FieldByName("tablename")->GetAsString()));
  EXPECT_NE(tables.end(), std::find(tables.begin(), tables.end(), "USERS"));
  EXPECT_EQ(tables.end(), std::find(tables.begin(), tables.end(), "SYS_REP_DELETE"));
}

// A reset empties its tables in one transaction: one delete refused (of the table it
// empties last) and every table keeps its rows; without the refusal all are emptied.
TEST_F(Facade, AFactoryResetEmptiesAllItsTablesOrNone) {
  db.reset();  // the refusal is made with the database closed
  ASSERT_EQ(dbtest::AddRefusingTriggers(file, {dbtest::RefusingTrigger("t_test_status", "workliststatus", "delete",
                                                                       "old.worklistruleid = 'REFUSED'")}),
            "");
  db = OpenFacade(file.path);
  AddGroup("group");
  db->AddPatientIDMappings("S1", {{"P1", ""}});
  const std::string status = dbtest::InsertRow(*db, "WORKLISTSTATUS", {{"WORKLISTRULEID", "REFUSED"}});
  auto counts = [&] {
    return Format("%lld %lld %lld", static_cast<long long>(Count("USERGROUPS")),
                  static_cast<long long>(Count("PATIENTIDMAP")), static_cast<long long>(Count("WORKLISTSTATUS")));
  };
  EXPECT_FALSE(db->FactoryReset(false));
  EXPECT_EQ("1 1 1", counts());
  auto row = db->GetDatasetByID("WORKLISTSTATUS", status);
  row->FieldByName("WORKLISTRULEID")->SetAsString("kept no more");
  ASSERT_TRUE(db->UpdateDataset("WORKLISTSTATUS", *row));
  EXPECT_TRUE(db->FactoryReset(false));
  EXPECT_EQ("0 0 0", counts());
}

TEST_F(Facade, IndexStatisticsAreComputedOnlyAboveTheThreshold) {
  db.reset();  // isql needs the database file to itself
  std::string out = file.Isql(
      "SET TERM ^;\nEXECUTE BLOCK AS DECLARE i INT = 0; BEGIN WHILE (i < 2000) DO BEGIN "
      "INSERT INTO PATIENTS (ID) VALUES ('P' || :i); i = i + 1; END END^\nSET TERM ;^\n"
      "INSERT INTO DICOMSERIES (ID) VALUES ('S1');\nCOMMIT;\n");
  db = OpenFacade(file.path);
  ASSERT_EQ(2000, Count("PATIENTS")) << out;
  auto statistics = [&] {
    auto rows = db->SelectDatasets(
        "SELECT sum(r.RDB$STATISTICS) FROM RDB$INDICES r where r.RDB$RELATION_NAME='DICOMSERIES'", {}, 1);
    return rows->GetItem(0).GetItem(0).GetAsFloat();
  };
  ASSERT_EQ(0.0, statistics());
  db->CheckIndexStatistics(2000);
  EXPECT_EQ(0.0, statistics());
  db.reset();
  file.Isql("INSERT INTO PATIENTS (ID) VALUES ('P2000');\nCOMMIT;\n");
  db = OpenFacade(file.path);
  db->CheckIndexStatistics(2000);
  EXPECT_GT(statistics(), 0.0);
}

TEST_F(Facade, SettersAreIgnoredWhileActiveAndReactivationReopens) {
  AddGroup("kept");
  db->SetDatabase("/nonexistent/folder/db.fdb");  // ignored: active
  db->SetActive(false);
  EXPECT_FALSE(db->Active());
  EXPECT_THROW(db->GetDatasetsOfTable("USERGROUPS", 1), EDBReadError);
  db->SetActive(true);
  EXPECT_EQ(1u, db->GetDatasetsOfTable("USERGROUPS", 10)->Count());
  db->SetActive(false);
  db->SetDatabase("/nonexistent/folder/db.fdb");  // taken: inactive
  EXPECT_ANY_THROW(db->SetActive(true));
  EXPECT_FALSE(db->Active());
}

}  // namespace
}  // namespace vexo
