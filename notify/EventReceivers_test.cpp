// Receivers rebuilt from USERNOTIFY, ROUTING and USERS, their active window and
// blocking; the handler registry and the worker's failure report.
#include "notify/EventReceivers.h"

#include <gtest/gtest.h>

#include "notify/EventHandler.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"

namespace vexo {
namespace {

// A fixed day with a free time of day, since the active window looks at the time alone.
TDateTime At(int h, int m) { return EncodeDate(2026, 3, 4) + EncodeTime(h, m, 0, 0); }

// Sets the fields directly instead of calling SetRule, so the rule "r" is never decoded and only
// its being non-empty counts.
TEST(ReceiverActiveTest, WindowsStatusAndAccount) {
  struct Case {
    const char* what;
    std::string rule;
    bool status, useTime, account;
    TDateTime from, to, now;
    bool active;
  };
  const TDateTime t22 = EncodeTime(22, 0, 0, 0), t06 = EncodeTime(6, 0, 0, 0), t08 = EncodeTime(8, 0, 0, 0),
                  t17 = EncodeTime(17, 0, 0, 0);
  // Both kinds of window are covered: from before to, and from after to, which runs over midnight
  // (22-06 holds at 23:00 and 03:00). The start itself is outside, and equal bounds cover the day
  // except for that one moment.
  const Case cases[] = {
      {"subscription", "", false, false, true, 0, 0, At(12, 0), true},
      {"disabled account", "", false, false, false, 0, 0, At(12, 0), false},
      {"route switched off", "r", false, false, true, 0, 0, At(12, 0), false},
      {"route without window", "r", true, false, true, 0, 0, At(12, 0), true},
      {"inside 08-17", "r", true, true, true, t08, t17, At(12, 0), true},
      {"08-17 at its start", "r", true, true, true, t08, t17, At(8, 0), false},
      {"after 08-17", "r", true, true, true, t08, t17, At(18, 0), false},
      {"over midnight at 23:00", "r", true, true, true, t22, t06, At(23, 0), true},
      {"over midnight at 03:00", "r", true, true, true, t22, t06, At(3, 0), true},
      {"over midnight at 12:00", "r", true, true, true, t22, t06, At(12, 0), false},
      {"equal bounds at 09:00", "r", true, true, true, t08, t08, At(9, 0), true},
      {"equal bounds at the bound", "r", true, true, true, t08, t08, At(8, 0), false},
  };
  for (const Case& c : cases) {
    TReceiver r;
    r.Rule = c.rule;
    r.RoutingStatus = c.status;
    r.UseActiveTime = c.useTime;
    r.AccountActive = c.account;
    r.ActiveFrom = c.from;
    r.ActiveTo = c.to;
    EXPECT_EQ(r.IsActive(c.now), c.active) << c.what;
  }
}

// Keeps the message texts in order and drops their type. Writing is locked, but the tests read
// lines directly, so they must do so when nothing is logging.
class CountingLog : public TBufferedEventLog {
 public:
  void Log(TEventType, const std::string& msg) override {
    std::lock_guard<std::mutex> g(m_);
    lines.push_back(msg);
  }
  std::vector<std::string> lines;

 private:
  std::mutex m_;
};

// Gives each test a fresh database, a clock that moves only when told to, and a receiver list
// wired to both.
class EventReceiversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dbtest::OpenFacade(fresh.path);
    receivers.SetDBInterface(db.get());
    receivers.SetLog(&log);
  }
  // Adds an account and returns its new ID. An empty port also leaves the address empty, which
  // makes an account that Reload must skip.
  std::string Node(const std::string& login, const std::string& port) {
    TUserAccount a;
    a.LoginName = login;
    a.Password = "secret";
    a.IPAddress = port.empty() ? "" : "127.0.0.1";
    a.IPPort = port;
    a.UserType = "DICOMModality";
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id));
    return id;
  }
  // The order of these members matters: receivers holds a reference to clock and plain pointers to
  // db and log, so it is declared last and destroyed first.
  TFixedClock clock{At(12, 0)};
  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  CountingLog log;
  TEventReceivers receivers{clock};
};

// Follows one user with three receivers through rebuild, block and end of block, with a second
// user as the control that must stay reachable.
TEST_F(EventReceiversTest, RebuildFromTablesAndBlockAllReceiversOfAUser) {
  receivers.Reload();  // only the administrator exists
  EXPECT_EQ(receivers.GetCount(), 0);
  // This line is logged only after a rebuild, so it shows that the list was really rebuilt and
  // came out empty.
  EXPECT_EQ(log.lines.back(), "[UserNotifier] Event receiver count: 0.");
  std::string user = Node("node", "104");
  std::string other = Node("other", "105");
  std::string noAddress = Node("noaddr", "");
  for (const char* ihe : {"RAD-49", "RAD-3"}) dbtest::InsertRow(*db, "USERNOTIFY", {{"userid", user}, {"iheid", ihe}});
  dbtest::InsertRow(*db, "USERNOTIFY", {{"userid", other}, {"iheid", "RAD-49"}});
  dbtest::InsertRow(*db, "USERNOTIFY", {{"userid", noAddress}, {"iheid", "RAD-49"}});
  dbtest::InsertRow(*db, "ROUTING", {{"name", "r"}, {"status", "t"}, {"receiver", user}, {"rule", ""}});
  receivers.Reload();  // at most once a minute in the hub; here straight away
  // Five rows were inserted; the subscription of the account without an address is left out, which
  // gives 4.
  EXPECT_EQ(receivers.GetCount(), 4);
  auto found = receivers.FindReceiversWithIHEID("RAD-49");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->GetDescription(),
            "Loginname: node, AETitle: , IHE ID: RAD-49, IP Address: 127.0.0.1, ID: " + user + ".");
  // The route was inserted without a transaction and is found under the one that routing receivers
  // are given.
  EXPECT_EQ(receivers.FindReceiversWithIHEID("RAD-16").size(), 1u);

  receivers.BlockReceiver(user, 60);
  // Only the other user's subscription is left, as the block goes by user ID and hits all three
  // receivers of the first.
  EXPECT_EQ(receivers.FindReceiversWithIHEID("RAD-49").size(), 1u);
  EXPECT_TRUE(receivers.FindReceiversWithIHEID("RAD-3").empty());
  EXPECT_TRUE(receivers.FindReceiversWithIHEID("RAD-16").empty());
  // 61 seconds and not 60, because a receiver is still blocked at the exact end of its block.
  clock.Advance(61.0 / 86400);
  EXPECT_EQ(receivers.FindReceiversWithIHEID("RAD-49").size(), 2u);
  EXPECT_EQ(receivers.FindReceiversWithIHEID("RAD-16").size(), 1u);
}

// A raised read error must change neither the list nor LastUpdate(); otherwise the row added in
// between would be taken for known and never loaded.
TEST_F(EventReceiversTest, FailedReloadKeepsTheListAndTriesAgain) {
  std::string user = Node("node", "104");
  dbtest::InsertRow(*db, "USERNOTIFY", {{"userid", user}, {"iheid", "RAD-49"}});
  receivers.Reload();
  ASSERT_EQ(receivers.GetCount(), 1);
  const TDateTime lastUpdate = receivers.LastUpdate();
  dbtest::InsertRow(*db, "USERNOTIFY", {{"userid", user}, {"iheid", "RAD-3"}});
  // With the database inactive the reads raise, which happens before Reload touches the list.
  db->SetActive(false);
  EXPECT_THROW(receivers.Reload(), EDBReadError);
  EXPECT_EQ(receivers.GetCount(), 1);
  EXPECT_EQ(receivers.LastUpdate(), lastUpdate);
  db->SetActive(true);
  receivers.Reload();
  EXPECT_EQ(receivers.GetCount(), 2);
}

// After the first Reload, changes arrive only through UpdateReceiver and RemoveReceiver, as they
// would from row writes.
TEST_F(EventReceiversTest, RowWritesUpdateTheListWithoutRebuild) {
  std::string user = Node("node", "104");
  receivers.Reload();
  auto sub = db->CreateDataset("USERNOTIFY");
  sub->FieldByName("userid")->SetAsString(user);
  sub->FieldByName("iheid")->SetAsString("RAD-49");
  ASSERT_TRUE(db->InsertDataset("USERNOTIFY", *sub));
  receivers.UpdateReceiver(nmCreate, "USERNOTIFY", *sub);
  EXPECT_EQ(receivers.FindReceiversWithIHEID("RAD-49").size(), 1u);
  receivers.BlockReceiver(user, 60);
  // Disabling the account through a row update: the block stays, and the account
  // receives nothing even after it ends.
  auto row = db->GetDatasetByID("USERS", user);
  row->FieldByName("status")->SetAsInteger(0);
  receivers.UpdateReceiver(nmWrite, "USERS", *row);
  clock.Advance(61.0 / 86400);
  EXPECT_TRUE(receivers.FindReceiversWithIHEID("RAD-49").empty());
  // The block has run out by now, so the account status alone decides whether the receiver is
  // found.
  row->FieldByName("status")->SetAsInteger(1);
  receivers.UpdateReceiver(nmWrite, "users", *row);
  EXPECT_EQ(receivers.FindReceiversWithIHEID("RAD-49").size(), 1u);
  // The mixed case is intended: table names are lower-cased before they are compared.
  receivers.RemoveReceiver("UserNotify", sub->GetItem(0).GetAsString());
  EXPECT_EQ(receivers.GetCount(), 0);
}

// Its "t-2" differs only in case from the "T-2" of the second handler, so the clash below also
// shows that case is ignored.
class TestHandlerA : public TCustomEventHandler {
 public:
  explicit TestHandlerA(const TClock& c) : TCustomEventHandler(c) {
    Name = "A";
    IHEIDs = {"T-1", "t-2"};
    IHEDescriptions = {"one", "two"};
  }
};
class TestHandlerB : public TCustomEventHandler {
 public:
  explicit TestHandlerB(const TClock& c) : TCustomEventHandler(c) {
    Name = "B";
    IHEIDs = {"T-3", "T-2"};
  }
};

// One shared ID refuses the whole second handler, although its "T-3" is free, and leaves the first
// registration unchanged.
TEST(EventHandlersManagerTest, DuplicateIHEIDIsRefused) {
  TEventHandlersManager m;
  m.RegisterHandlerClass<TestHandlerA>();
  // Caught by hand because the message is checked as well as the type.
  try {
    m.RegisterHandlerClass<TestHandlerB>();
    FAIL() << "no exception";
  } catch (const ENotifyException& e) {
    EXPECT_STREQ(e.what(), "Handler already exists!");
  }
  EXPECT_EQ(m.GetHandlerCount(), 1u);
  EXPECT_EQ(m.GetIHEIDs(0), (TIHEIDs{"T-1", "t-2"}));
  EXPECT_EQ(m.GetIHEDescriptions(0), (TIHEIDs{"one", "two"}));
}

class ThrowingWorker : public TEventHandlerWorkerThread {
 protected:
  void SendData() override { throw ENotifyException("boom"); }
};

// Execute() runs directly on the test's thread, so the results can be read right after it. The
// exception must not escape; it becomes status and text, and the finished callback still has to
// run.
TEST(EventHandlerWorkerTest, ExceptionInSendDataBecomesAnErrorAndStillFinishes) {
  TReceiver r;
  r.LoginName = "node";
  r.IPAddress = "127.0.0.1";
  ThrowingWorker w;
  w.SetReceiver(&r);
  bool finished = false;
  w.SetOnFinished([&](TEventHandlerWorkerThread&) { finished = true; });
  w.Execute();
  EXPECT_TRUE(finished);
  EXPECT_EQ(w.Status, wtsError);
  EXPECT_EQ(w.ErrorMessage, "Exception while sending data to receiver node / 127.0.0.1.Message: boom");
}

}  // namespace
}  // namespace vexo
