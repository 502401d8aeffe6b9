// The notification hub on a real database: receivers from the tables, jobs of a test
// handler class whose workers connect over loopback, merging, blocking, deletes.
#include "notify/UserNotifier.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/StrUtils.h"
#include "testkit/RecordingLog.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/net/LoopbackPort.h"

namespace vexo {
namespace {

// What the test workers delivered: one entry per worker that reached its receiver.
struct TDeliveries {
  std::mutex m;
  std::vector<std::string> sent;  // login + ": " + the job's rows
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    sent.push_back(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(m);
    auto copy = sent;
    std::sort(copy.begin(), copy.end());
    return copy;
  }
};
TDeliveries* gDeliveries = nullptr;

// Connects to the receiver's port: refused is wtsFailedToConnect, else the job's rows
// are recorded as delivered.
class TLoopbackWorker : public TEventHandlerWorkerThread {
 public:
  explicit TLoopbackWorker(std::string rows) : rows_(std::move(rows)) {}
  std::string ClassName() const override { return "TLoopbackWorker"; }

 protected:
  void SendData() override {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(Receiver().IPPort)));
    inet_pton(AF_INET, Receiver().IPAddress.c_str(), &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (!ok) {
      Status = wtsFailedToConnect;
      ErrorMessage = "Connection refused by " + Receiver().GetDescription();
      return;
    }
    gDeliveries->Add(Receiver().LoginName + ": " + rows_);
    Status = wtsOK;
  }

 private:
  std::string rows_;
};

// Listens to ROLES: rows whose names share the part before "-" join one waiting job;
// a job is due 10 s after its last row. A row named "*-boom" makes AddDataset raise,
// rows named "silent-*" make a job without workers.
class TRoleEventHandler : public TCustomEventHandler {
 public:
  explicit TRoleEventHandler(const TClock& clock) : TCustomEventHandler(clock) {
    Name = "Role Test";
    IHEIDs = {"TEST-1"};
    IHEDescriptions = {"Role test transaction"};
    CreateTables = ListenTables = {"roles"};
    EventModes = {nmCreate, nmWrite, nmDelete};
    OutProtocol = opOther;
  }
  std::string GetReceiverIHEID(const std::string&, const TBaseDataset&) override { return "TEST-1"; }
  std::string GetDeleteReceiverIHEID() override { return "TEST-1"; }
  bool MatchesDataset(const std::string&, const TBaseDataset& row) override { return Group(row) == group_; }
  void AddDataset(const std::string&, const TBaseDataset& row) override {
    std::string name = row.FieldByName("name")->GetAsString();
    if (name.ends_with("-boom")) throw ENotifyException("merge failed");
    group_ = Group(row);
    rows_ += (rows_.empty() ? "" : ",") + std::string(EventMode == nmDelete ? "del " : "") + name;
    DueTime = clock_.Now() + 10.0 / 86400;
  }

 protected:
  std::unique_ptr<TEventHandlerWorkerThread> CreateWorker(const TReceiver&) override {
    if (group_ == "silent") return nullptr;
    return std::make_unique<TLoopbackWorker>(rows_);
  }

 private:
  static std::string Group(const TBaseDataset& row) {
    std::string name = row.FieldByName("name")->GetAsString();
    return name.substr(0, name.find('-'));
  }
  std::string group_, rows_;
};

class TObserverRecorder : public TDBEventObserver {
 public:
  explicit TObserverRecorder(bool throws) : throws_(throws) {}
  void ObservedChanged(const TEventRecord& e) override {
    events.push_back(e.TableName + "/" + std::to_string(e.EventMode));
    if (throws_) throw ENotifyException("observer failed");
  }
  std::vector<std::string> events;

 private:
  bool throws_;
};

class UserNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gDeliveries = &deliveries;
    registry.RegisterHandlerClass<TRoleEventHandler>();
  }
  void Open(size_t workers = 4) {
    db = dbtest::OpenFacade(fresh.path);
    hub = std::make_unique<TUserNotifier>(clock, registry, workers);
    hub->SetLog(&log);
    hub->SetDBInterface(db.get());
    hub->SetPollInterval(1);
    db->AddObserver(hub.get());
  }
  void TearDown() override {
    if (db && hub) db->RemoveObserver(hub.get());
    hub.reset();
    db.reset();
    gDeliveries = nullptr;
  }
  // A node at 127.0.0.1:port subscribing to TEST-1 (status: USERS.status).
  std::string AddReceiver(const std::string& login, int port, int status = 1) {
    TUserAccount a;
    a.LoginName = login;
    a.Password = "pw";
    a.IPAddress = "127.0.0.1";
    a.IPPort = std::to_string(port);
    a.AETitle = UpperCase(login);
    a.UserType = "DICOMModality";
    a.Status = status;
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id));
    dbtest::InsertRow(*db, "USERNOTIFY", {{"userid", id}, {"iheid", "TEST-1"}});
    return id;
  }
  std::string Role(const std::string& name) { return dbtest::InsertRow(*db, "ROLES", {{"name", name}}); }
  void Due() { clock.Advance(11.0 / 86400); }
  bool Idle() { return hub->WaitingCount() == 0 && hub->WorkingCount() == 0; }

  TFixedClock clock{NowLocal()};
  TEventHandlersManager registry;
  TDeliveries deliveries;
  testkit::TRecordingLog log;
  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  std::unique_ptr<TUserNotifier> hub;
};

TEST_F(UserNotifierTest, RowsMakeJobsMergeAndRunOneWorkerPerReceiver) {
  Open();
  testing::TLoopbackListener a, b;
  AddReceiver("alpha", a.Port());
  AddReceiver("beta", b.Port());
  hub->Start();
  Role("x-1");
  Role("x-2");  // joins the waiting job of x-1
  Role("y-1");  // a job of its own
  EXPECT_EQ(hub->WaitingCount(), 2u);
  EXPECT_EQ(log.Count("[Role Test] creating new event handler object."), 2);
  Due();
  ASSERT_TRUE(testkit::WaitUntil([&] { return deliveries.Get().size() == 4 && Idle(); }));
  EXPECT_EQ(deliveries.Get(),
            (std::vector<std::string>{"alpha: x-1,x-2", "alpha: y-1", "beta: x-1,x-2", "beta: y-1"}));
  EXPECT_EQ(log.Count("[TLoopbackWorker] thread finished."), 4);
  // The job is working now: a further row makes a new job.
  Role("x-3");
  Due();
  ASSERT_TRUE(testkit::WaitUntil([&] { return deliveries.Get().size() == 6 && Idle(); }));
  EXPECT_TRUE(hub->Stop());
}

TEST_F(UserNotifierTest, ThrowingObserverDoesNotStopTheNextOneNorTheWrite) {
  Open();
  TObserverRecorder first(true), second(false);
  hub->AddObserver(&first);
  hub->AddObserver(&second);
  std::string id = dbtest::InsertRow(*db, "ROLES", {{"name", "r-1"}});
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(first.events, std::vector<std::string>{"ROLES/0"});
  EXPECT_EQ(second.events, std::vector<std::string>{"ROLES/0"});
  EXPECT_EQ(log.Count("[UserNotifier] Exception while processing data. Message: observer failed"), 1);
  EXPECT_TRUE(db->DeleteDataset("roles", id));
  EXPECT_EQ(second.events.back(), "roles/2");
  hub->RemoveObserver(&first);
  hub->RemoveObserver(&second);
}

TEST_F(UserNotifierTest, RefusedConnectionBlocksTheUsersReceiversForSixtySeconds) {
  Open();
  AddReceiver("gamma", testing::FreeLoopbackPort());
  hub->Start();
  Role("a-1");
  Due();
  ASSERT_TRUE(testkit::WaitUntil([&] { return log.Count("[UserNotifier] Blocking user ") == 1 && Idle(); }));
  EXPECT_EQ(log.Count("[UserNotifier] [TLoopbackWorker] Connection refused by Loginname: gamma"), 1);
  Role("b-1");
  EXPECT_EQ(log.Count("creating new event handler object."), 1) << "blocked";
  clock.Advance(61.0 / 86400);  // 61 s after the block
  Role("c-1");
  EXPECT_EQ(log.Count("creating new event handler object."), 2) << "the block ended";
  EXPECT_TRUE(deliveries.Get().empty());
}

TEST_F(UserNotifierTest, DisabledOrPendingAccountGetsNoJob) {
  Open();
  testing::TLoopbackListener p;
  std::string id = AddReceiver("delta", p.Port(), 0);
  AddReceiver("pending", p.Port(), 2);
  hub->Receivers().Reload();
  EXPECT_EQ(hub->GetEventReceiverCount(), 2);
  Role("d-1");
  EXPECT_EQ(log.Count("creating new event handler object."), 0);
  // Activated through the facade: the row update reaches the receiver at once.
  auto user = db->GetDatasetByID("USERS", id);
  user->FieldByName("status")->SetAsInteger(1);
  ASSERT_TRUE(db->UpdateDataset("USERS", *user));
  Role("d-2");
  EXPECT_EQ(log.Count("creating new event handler object."), 1);
}

TEST_F(UserNotifierTest, FailedDeleteSendsNothing) {
  // Deleting the role named "keep" fails in the database.
  fresh.Isql(
      "CREATE EXCEPTION E_KEEP 'kept';\nSET TERM ^ ;\nCREATE TRIGGER T_KEEP FOR ROLES BEFORE DELETE AS BEGIN IF "
      "(OLD.NAME = 'keep') THEN EXCEPTION E_KEEP; END^\nSET TERM ; ^\nCOMMIT;\n");
  Open(1);
  testing::TLoopbackListener p;
  AddReceiver("eps", p.Port());
  std::string kept = Role("keep");
  std::string gone = Role("gone");
  hub->Receivers().Reload();
  hub->Start();
  Due();
  ASSERT_TRUE(testkit::WaitUntil([&] { return deliveries.Get().size() == 2 && Idle(); }));
  EXPECT_FALSE(db->DeleteDataset("ROLES", kept));
  EXPECT_TRUE(db->DeleteDataset("ROLES", gone));
  Due();
  ASSERT_TRUE(testkit::WaitUntil([&] { return deliveries.Get().size() == 3 && Idle(); }));
  EXPECT_EQ(deliveries.Get(), (std::vector<std::string>{"eps: del gone", "eps: gone", "eps: keep"}));
}

// Observers keep lists built from the table (the routing jobs, the worklist handlers)
// and may read it again at any time: told of a delete before it is done, one that read
// the table in between would bring the deleted row's entry back; told of a delete that
// failed, it would drop an entry whose row stays.
TEST_F(UserNotifierTest, ObserversHearOfADeleteOnlyOnceTheRowIsGone) {
  fresh.Isql(
      "CREATE EXCEPTION E_KEEP 'kept';\nSET TERM ^ ;\nCREATE TRIGGER T_KEEP FOR ROLES BEFORE DELETE AS BEGIN IF "
      "(OLD.NAME = 'keep') THEN EXCEPTION E_KEEP; END^\nSET TERM ; ^\nCOMMIT;\n");
  Open();
  struct TRowReader : TDBEventObserver {
    TDBInterface* db = nullptr;
    std::vector<std::string> events;
    void ObservedChanged(const TEventRecord& e) override {
      if (e.EventMode != nmDelete) return;
      events.push_back(e.DatasetID + (db->GetDatasetByID("ROLES", e.DatasetID) ? " present" : " gone"));
    }
  } reader;
  reader.db = db.get();
  hub->AddObserver(&reader);
  const std::string kept = Role("keep"), gone = Role("gone");
  EXPECT_FALSE(db->DeleteDataset("ROLES", kept));
  EXPECT_TRUE(db->DeleteDataset("ROLES", gone));
  hub->RemoveObserver(&reader);
  EXPECT_EQ(reader.events, std::vector<std::string>{gone + " gone"});
}

TEST_F(UserNotifierTest, FailedMergeKeepsTheJobAndJobWithoutWorkersLeavesTheWorkingList) {
  Open();
  testing::TLoopbackListener p;
  AddReceiver("zeta", p.Port());
  hub->Start();
  Role("m-1");
  Role("m-boom");  // the merge raises: logged, the job keeps m-1
  EXPECT_EQ(log.Count("Exception while processing data. Message: merge failed"), 1);
  Role("silent-1");
  Due();
  ASSERT_TRUE(testkit::WaitUntil([&] { return deliveries.Get().size() == 1 && Idle(); }));
  EXPECT_EQ(deliveries.Get(), std::vector<std::string>{"zeta: m-1"});
}

TEST_F(UserNotifierTest, StartTwiceRaisesAndStopEndsTheThread) {
  Open();
  hub->Start();
  try {
    hub->Start();
    FAIL() << "no exception";
  } catch (const ENotifyException& e) {
    EXPECT_STREQ(e.what(), "User notifier thread is already running!");
  }
  EXPECT_TRUE(hub->Stop());
  EXPECT_FALSE(hub->Active());
  hub->StopAndWait();
  EXPECT_TRUE(hub->Stop());
}

}  // namespace
}  // namespace vexo
