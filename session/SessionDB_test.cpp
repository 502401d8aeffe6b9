// Sessions over a real database (embedded Firebird): records loaded from users, roles,
// rights, access rules and settings; the SESSIONS mirror; the restore after a restart;
// the activity time.
#include "session/SessionDB.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testkit/db/FacadeTestSupport.h"
#include "testkit/TestKit.h"
#include "base/RequestCancel.h"
#include "db/Firebird.h"
#include "db/Schema.h"
#include "base/Crypto.h"
#include "base/StrUtils.h"

using namespace vexo;
using dbtest::OpenFacade;
using dbtest::TFreshDatabase;

namespace {

constexpr TDateTime kSecond = 1.0 / 86400;
constexpr TDateTime kHour = 1.0 / 24;
const TDateTime kStart = EncodeDateTime(2026, 3, 10, 12, 0, 0, 0);

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class SessionDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.Set(kStart);
    db = OpenFacade(file.path, clock);
    cache.SetTimeout(60 * kSecond);
    cache.SetDefaultLayout("layouts/white/");
  }

  std::string Insert(const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
    auto row = db->CreateDataset(table);
    EXPECT_TRUE(row) << table;
    for (const auto& [name, value] : values) {
      TRepDataItem* item = row->FieldByName(name);
      EXPECT_TRUE(item) << table << "." << name;
      item->SetAsString(value);
    }
    EXPECT_TRUE(db->InsertDataset(table, *row));
    return row->GetItem(0).GetAsString();
  }
  std::string RightID(const std::string& name) {
    auto row = db->GetDatasetByField("RIGHTS", "NAME", name);
    EXPECT_TRUE(row) << name;
    return row ? row->GetItem(0).GetAsString() : "";
  }
  std::string Role(const std::string& name, const std::vector<std::string>& rights,
                   const std::vector<std::string>& rules = {}) {
    std::string role = Insert("ROLES", {{"name", name}});
    for (const auto& r : rights) Insert("RELROLESRIGHTS", {{"roleid", role}, {"rightid", RightID(r)}});
    for (const auto& rule : rules) {
      std::string ruleID = Insert("PACSACCESSRULES", {{"name", "rule"}, {"rule", rule}});
      Insert("RELROLESPACSACCESSRULES", {{"roleid", role}, {"pacsaccessruleid", ruleID}});
    }
    return role;
  }
  std::string User(const std::string& login, const std::string& role, const std::string& userType = "CommonUser") {
    TUserAccount a;
    a.LoginName = login;
    a.Password = "secret-" + login;
    a.RealName = "Real " + login;
    a.Email = login + "@example.org";
    a.AETitle = UpperCase(login).substr(0, 16);
    a.IPAddress = "192.168.1.7";
    a.RoleID = role;
    a.UserType = userType;
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id));
    return id;
  }
  // A record loaded from a fresh SESSIONS row of the user, as the cache would.
  std::unique_ptr<TSessionInfo> Load(const std::string& userID, bool* loaded = nullptr) {
    TDBSessionDatabase sdb(*db);
    auto s = std::make_unique<TSessionInfo>();
    s->RowID = sdb.InsertSession(userID, "10.1.1.1", SHA256Hex("t"), clock.UtcNow());
    EXPECT_EQ(s->RowID.size(), 40u);
    bool ok = LoadSessionInfoFromDB(*s, *db);
    if (loaded) *loaded = ok;
    return s;
  }
  std::unique_ptr<TRepDataset> SessionRow(const TSessionInfo& s) { return db->GetDatasetByID("SESSIONS", s.RowID); }
  // Every text of every row of every table that contains needle, as "TABLE.column".
  std::vector<std::string> Occurrences(const std::string& needle) {
    std::vector<std::string> found;
    auto tables = db->GetTableNames();
    for (size_t t = 0; t < tables->Count(); ++t) {
      std::string table = Trim(tables->GetItem(t).GetItem(0).GetAsString());
      auto rows = db->SelectDatasets("select * from " + table, {}, INT32_MAX);
      for (size_t r = 0; r < rows->Count(); ++r)
        for (size_t c = 0; c < rows->GetItem(r).Count(); ++c) {
          const TRepDataItem& item = rows->GetItem(r).GetItem(c);
          if (item.HasValue && item.GetAsString().find(needle) != std::string::npos)
            found.push_back(table + "." + item.Name);
        }
    }
    return found;
  }

  TFreshDatabase file;
  TFixedClock clock;
  std::unique_ptr<TDBInterface> db;
  TNewSessionCache cache{clock};
};

TEST_F(SessionDBTest, RecordLoadsIdentityRoleAndSettings) {
  std::string role = Role("Readers", {"web_access", "pacs_fullread"}, {"rule-one", "rule-two"});
  Role("Others", {"ris_delete"}, {"rule-three"});
  std::string userID = User("reader", role);
  ASSERT_TRUE(db->AddUserSetting("", "global", "dateformat", "yyyy-mm-dd"));
  ASSERT_TRUE(db->AddUserSetting("", "global", "decimalseparator", "."));
  ASSERT_TRUE(db->AddUserSetting(userID, "global", "dateformat", "dd.mm.yyyy"));
  ASSERT_TRUE(db->AddUserSetting(userID, "global", "decimalseparator", ","));
  ASSERT_TRUE(db->AddUserSetting(userID, "global", "timezone", "-1.5"));
  ASSERT_TRUE(db->AddUserSetting(userID, "pacs", "searchfields.2", "00080020"));
  ASSERT_TRUE(db->AddUserSetting(userID, "viewer", "own", "yes"));

  TSessionInfo* s = cache.GetUserSession(userID, "10.9.8.7", *db);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->LoginName, "reader");
  EXPECT_EQ(s->RealName, "Real reader");
  EXPECT_EQ(s->EMail, "reader@example.org");
  EXPECT_EQ(s->UserID, userID);
  EXPECT_EQ(s->AETitle, "READER");
  EXPECT_EQ(s->IPAddress, "192.168.1.7");  // the account's address, not the client's
  EXPECT_EQ(s->UserType, utCommonUser);
  EXPECT_EQ(Sorted(s->Rights), (std::vector<std::string>{"pacs_fullread", "web_access"}));
  EXPECT_EQ(Sorted(s->AccessRules), (std::vector<std::string>{"rule-one", "rule-two"}));
  // Defaults, overridden key by key.
  EXPECT_EQ(s->Settings.GetValue("pacs.searchfields.2"), "00080020");
  EXPECT_EQ(s->Settings.GetValue("pacs.resultstudyheader.1"), "00081030");
  EXPECT_EQ(s->Settings.GetValue("viewer.own"), "yes");
  EXPECT_EQ(s->Settings.GetValue("global.dateformat"), "dd.mm.yyyy");
  EXPECT_EQ(s->FormatSettings.ShortDateFormat, "dd.mm.yyyy");
  EXPECT_EQ(s->FormatSettings.DecimalSeparator, ',');
  EXPECT_EQ(s->FormatSettings.ThousandSeparator, '.');
  EXPECT_EQ(s->TimeZone, -1.5);
  EXPECT_EQ(s->Layout, "layouts/white/");  // no "global.layout": the cache's default
  EXPECT_NEAR(s->TimeOut, clock.UtcNow() + 60 * kSecond, 1e-9);

  auto row = SessionRow(*s);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FieldByName("ipaddress")->GetAsString(), "10.9.8.7");
  EXPECT_EQ(row->FieldByName("userid")->GetAsString(), userID);
  EXPECT_EQ(row->FieldByName("valid")->GetAsString(), "T");
  EXPECT_NEAR(row->FieldByName("logintime")->GetAsDateTime(), kStart, 1e-8);
  EXPECT_NEAR(row->FieldByName("lastactivitytime")->GetAsDateTime(), kStart, 1e-8);
  EXPECT_EQ(row->FieldByName("tokenhash")->GetAsString(), SHA256Hex(s->ID));
  EXPECT_NE(s->ID, s->RowID);
  cache.ReleaseSession(s, *db);
}

TEST_F(SessionDBTest, AdministratorAndPatientRights) {
  std::string none = Role("Nothing", {});
  std::string writer = Role("Writers", {"pacs_writeto"});
  std::string reader = Role("Readers", {"ris_readfrom"});
  auto allRights = db->GetDatasetsOfTable("RIGHTS", 10000);
  ASSERT_GT(allRights->Count(), 5u);

  // The login name "admin" makes an administrator whatever the role grants, with every
  // right but storing DICOM data unless the role grants that one.
  auto admin = db->GetDatasetByID("USERS", kAdministratorUserID);
  ASSERT_TRUE(admin);
  ASSERT_EQ(admin->FieldByName("loginname")->GetAsString(), "admin");
  for (const std::string& role : {none, writer}) {
    admin->FieldByName("roleid")->SetAsString(role);
    ASSERT_TRUE(db->UpdateDataset("USERS", *admin));
    auto s = Load(kAdministratorUserID);
    EXPECT_TRUE(s->HasRight("admin_isadmin"));
    EXPECT_EQ(s->HasRight("pacs_writeto"), role == writer);
    EXPECT_EQ(s->Rights.size(), allRights->Count() - (role == writer ? 0 : 1));
  }

  struct {
    const char* login;
    std::string role;
    const char* userType;
    std::vector<std::string> rights;
  } cases[] = {
      {"patient1", none, "Patient", {"web_access"}},
      {"patient2", reader, "Patient", {"ris_readfrom"}},
      {"patient3", none, "patient", {}},  // another letter case is no patient
      {"plain", none, "CommonUser", {}},
      {"Admin", none, "CommonUser", {}},  // only the exact name "admin"
  };
  for (const auto& c : cases) {
    auto s = Load(User(c.login, c.role, c.userType));
    EXPECT_EQ(Sorted(s->Rights), c.rights) << c.login;
  }
}

TEST_F(SessionDBTest, MissingRowsLoadNothing) {
  std::string userID = User("leaving", Role("R", {"web_access"}));
  bool loaded = true;
  auto s = Load(userID, &loaded);
  EXPECT_TRUE(loaded);
  ASSERT_TRUE(db->DeleteDataset("USERS", userID));
  auto gone = Load(userID, &loaded);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(gone->LoginName, "");
  EXPECT_TRUE(gone->Rights.empty());
  TSessionInfo unknown;
  unknown.RowID = std::string(40, 'A');
  EXPECT_FALSE(LoadSessionInfoFromDB(unknown, *db));
  // The cache gives no session for a user that does not exist.
  EXPECT_EQ(cache.GetUserSession(userID, "10.0.0.1", *db), nullptr);
  EXPECT_EQ(cache.GetSessionCount(), 0);
}

TEST_F(SessionDBTest, AFailingBlockIsLoggedAndTheOthersStillLoad) {
  std::string userID = User("ruled", Role("R", {"web_access"}, {"rule-one"}));
  ASSERT_TRUE(db->AddUserSetting(userID, "global", "timezone", "2"));
  db.reset();
  ASSERT_EQ(file.Isql("DROP TABLE RELROLESPACSACCESSRULES;\nCOMMIT;\n"), "");
  db = OpenFacade(file.path, clock);
  bool loaded = false;
  auto s = Load(userID, &loaded);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(s->AccessRules.empty());
  EXPECT_TRUE(s->HasRight("web_access"));
  EXPECT_EQ(s->TimeZone, 2);
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("[Error] [Session Cache] Exception in TSessionCache.LoadSessionInfoFromDB while loading "
                          "rights. Message: "),
            std::string::npos)
      << lines[0];
}

TEST_F(SessionDBTest, StaleDataReloadsChangedRightsAndSettings) {
  std::string role = Role("R", {"web_access"});
  std::string userID = User("changing", role);
  TSessionInfo* s = cache.GetUserSession(userID, "10.0.0.1", *db);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->HasRight("ris_writeto"));
  Insert("RELROLESRIGHTS", {{"roleid", role}, {"rightid", RightID("ris_writeto")}});
  ASSERT_TRUE(db->AddUserSetting(userID, "global", "layout", "layouts/blue/"));
  cache.InvalidateUserData(userID);
  cache.ReleaseSession(s, *db);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->DataValid);
  EXPECT_TRUE(s->HasRight("ris_writeto"));
  EXPECT_EQ(s->Layout, "layouts/blue/");
}

// The stop of the server cancels the requests it finds running. A session whose load
// such a cancel cut short (here: while its access rules wait for a row another
// transaction changes) is not cached as loaded without its rights: the cancel reaches
// the request, and the next get loads the session whole. Cached without them, the user
// was sent to the login page as one without web access, also after the restart.
TEST_F(SessionDBTest, ALoadCutShortByACancelRaisesAndTheNextGetLoadsTheSessionWhole) {
  const std::string role = Role("R", {"web_access"}, {"rule-one"});
  const std::string userID = User("cut", role);
  TSessionInfo* s = cache.GetUserSession(userID, "10.0.0.1", *db);
  ASSERT_NE(s, nullptr);
  cache.ReleaseSession(s, *db);
  cache.InvalidateUserData(userID);

  // Another transaction changes the access rule and keeps the change open.
  TFbConnectParams params;
  params.database = file.path;
  TFbConnection blocker(params);
  blocker.Open();
  TFbTransaction change(blocker);
  change.Start();
  TFbQuery update(blocker, change);
  update.SetSQL("update PACSACCESSRULES set RULE = RULE");
  update.ExecSQL();

  auto request = std::make_shared<TRequestCancel>();
  std::string outcome;
  std::thread page([&] {
    TCancelScope scope(request);
    try {
      TSessionInfo* got = cache.GetUserSession(userID, "10.0.0.1", *db);
      outcome = got && got->HasRight("web_access") ? "loaded" : "loaded without rights";
      if (got) cache.ReleaseSession(got, *db);
    } catch (const ERequestCancelled&) {
      outcome = "cancelled";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  });
  const bool waiting = testkit::WaitUntil([&] {
    auto rows = db->SelectDatasets(
        "select count(*) from MON$STATEMENTS where MON$STATE = 1 and MON$SQL_TEXT containing 'PACSACCESSRULES' "
        "and MON$ATTACHMENT_ID <> CURRENT_CONNECTION", {}, 1);
    return rows->GetItem(0).GetItem(0).GetAsInteger() == 1;
  });
  request->Cancel();
  page.join();
  change.Rollback();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(outcome, "cancelled");

  TSessionInfo* again = cache.GetUserSession(userID, "10.0.0.1", *db);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->HasRight("web_access"));
  EXPECT_EQ(again->AccessRules, std::vector<std::string>{"rule-one"});
  cache.ReleaseSession(again, *db);
}

TEST_F(SessionDBTest, TokenSurvivesARestartAndIsNowhereInTheDatabase) {
  std::string role = Role("R", {"web_access"});
  std::string idleUser = User("idle", role), activeUser = User("active", role);
  TSessionInfo* s = cache.GetUserSession(idleUser, "10.0.0.1", *db);
  std::string idleToken = s->ID, idleRow = s->RowID;
  cache.ReleaseSession(s, *db);
  clock.Advance(40 * kSecond);
  s = cache.GetUserSession(activeUser, "10.0.0.2", *db);
  std::string activeToken = s->ID, activeRow = s->RowID;
  cache.ReleaseSession(s, *db);
  clock.Advance(35 * kSecond);  // renews the active session: 35 s since the last renewal
  s = cache.GetSession(activeToken, *db);
  cache.ReleaseSession(s, *db);
  EXPECT_NEAR(SessionRow(*s)->FieldByName("lastactivitytime")->GetAsDateTime(), clock.UtcNow(), 1e-8);
  clock.Advance(20 * kSecond);

  for (const std::string& token : {idleToken, activeToken}) EXPECT_EQ(Occurrences(token), std::vector<std::string>{});
  EXPECT_EQ(Occurrences(SHA256Hex(activeToken)), std::vector<std::string>{"SESSIONS.tokenhash"});

  // Restart: a new facade and a new cache over the same database file.
  db.reset();
  db = OpenFacade(file.path, clock);
  TNewSessionCache restarted(clock);
  restarted.SetTimeout(60 * kSecond);
  restarted.LoadSessionsFromDB(*db);
  EXPECT_EQ(restarted.GetSessionCount(), 1);
  EXPECT_EQ(db->GetDatasetByID("SESSIONS", idleRow)->FieldByName("valid")->GetAsString(), "F");  // idle 95 s
  EXPECT_EQ(restarted.GetSession(idleToken, *db), nullptr);
  TSessionInfo* back = restarted.GetSession(activeToken, *db);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->RowID, activeRow);
  EXPECT_EQ(back->LoginName, "active");
  EXPECT_TRUE(back->HasRight("web_access"));
  restarted.ReleaseSession(back, *db);

  // It ends with its time-out like any other: its cookie is refused, the row stays,
  // marked ended.
  clock.Advance(61 * kSecond);
  EXPECT_EQ(restarted.GetSession(activeToken, *db), nullptr);
  EXPECT_EQ(db->GetDatasetByID("SESSIONS", activeRow)->FieldByName("valid")->GetAsString(), "F");
  EXPECT_EQ(restarted.GetSessionCount(), 0);
}

// The facade's session side, holding each new SESSIONS row back until `expected`
// inserts are waiting at once: they can only all be waiting when none of them keeps
// the cache from other logins. After the safety limit every insert goes on, and
// Together() tells how many had gathered.
class TGatheringSessionDatabase : public TDBSessionDatabase {
 public:
  TGatheringSessionDatabase(TDBInterface& db, int expected) : TDBSessionDatabase(db), expected_(expected) {}
  std::string InsertSession(const std::string& userID, const std::string& ipAddress, const std::string& tokenHash,
                            TDateTime now) override {
    {
      std::unique_lock<std::mutex> lock(lock_);
      if (++waiting_ == expected_ && !open_) together_ = waiting_, open_ = true;
      gate_.notify_all();
      if (!gate_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; })) together_ = waiting_, open_ = true;
      gate_.notify_all();
    }
    return TDBSessionDatabase::InsertSession(userID, ipAddress, tokenHash, now);
  }
  int Together() {
    std::lock_guard<std::mutex> lock(lock_);
    return together_;
  }

 private:
  const int expected_;
  std::mutex lock_;
  std::condition_variable gate_;
  int waiting_ = 0, together_ = 0;
  bool open_ = false;
};

// 32 logins at once on the real database: all of them write their SESSIONS rows at
// the same time, and the cache comes out as if they had come one by one: one
// session per user (same-user logins share it, their surplus rows end), exact
// reference counts, every cookie found.
TEST_F(SessionDBTest, ThirtyTwoParallelLoginsWriteTheirRowsAtOnce) {
  constexpr int kLogins = 32;
  std::string role = Role("R", {"web_access"});
  std::vector<std::string> users;
  for (int u = 0; u < kLogins; ++u) users.push_back(User("user" + std::to_string(u), role));
  struct {
    const char* what;
    int userCount;  // logins go to the users round robin
  } cases[] = {{"32 users", kLogins}, {"4 users, 8 logins each", 4}};
  for (const auto& c : cases) {
    TNewSessionCache fresh(clock);
    fresh.SetTimeout(60 * kSecond);
    TGatheringSessionDatabase gathering(*db, kLogins);
    std::vector<TSessionInfo*> got(kLogins, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLogins; ++i)
      threads.emplace_back([&, i] { got[i] = fresh.GetUserSession(users[i % c.userCount], "10.0.0.1", gathering); });
    for (auto& t : threads) t.join();

    EXPECT_EQ(gathering.Together(), kLogins) << c.what << ": the inserts waited for each other";
    EXPECT_EQ(fresh.GetSessionCount(), c.userCount) << c.what;
    const int perUser = kLogins / c.userCount;
    for (int u = 0; u < c.userCount; ++u) {
      TSessionInfo* s = got[u];
      ASSERT_NE(s, nullptr) << c.what;
      EXPECT_EQ(s->UserID, users[u]) << c.what;
      EXPECT_EQ(s->RefCount, perUser) << c.what;
      for (int i = u; i < kLogins; i += c.userCount) EXPECT_EQ(got[i], s) << c.what << " login " << i;
      TSessionInfo* byCookie = fresh.GetSession(s->ID, *db);
      EXPECT_EQ(byCookie, s) << c.what;
      fresh.ReleaseSession(byCookie, *db);
      // One row of the user stays valid, the session's own; the others ended.
      auto rows = db->GetDatasetsByField("SESSIONS", "USERID", users[u], 1000);
      ASSERT_TRUE(rows) << c.what;
      int valid = 0;
      for (size_t r = 0; r < rows->Count(); ++r) {
        const auto& row = rows->GetItem(r);
        if (row.FieldByName("valid")->GetAsString() != "T") continue;
        ++valid;
        EXPECT_EQ(row.GetItem(0).GetAsString(), s->RowID) << c.what;
      }
      EXPECT_EQ(valid, 1) << c.what << " user " << u;
    }
    for (TSessionInfo*& s : got) fresh.ReleaseSession(s, *db);
    // End this case's sessions, so that the next case starts without valid rows.
    for (int u = 0; u < c.userCount; ++u) {
      TSessionInfo* s = fresh.GetUserSession(users[u], "10.0.0.1", *db);
      ASSERT_NE(s, nullptr);
      s->Invalidate();
      fresh.ReleaseSession(s, *db);
      EXPECT_EQ(s, nullptr);
    }
  }
}

TEST_F(SessionDBTest, ActivityTimeCountsTheAskedDayOnly) {
  std::string userID = User("worker", Role("R", {"web_access"})), other = User("other", Role("R2", {}));
  const TDateTime day = EncodeDate(2026, 3, 10);
  auto session = [&](const std::string& user, TDateTime login, TDateTime last) {
    auto row = db->CreateDataset("SESSIONS");
    row->FieldByName("userid")->SetAsString(user);
    row->FieldByName("logintime")->SetAsDateTime(login);
    row->FieldByName("lastactivitytime")->SetAsDateTime(last);
    row->FieldByName("valid")->SetAsString("F");
    ASSERT_TRUE(db->InsertDataset("SESSIONS", *row));
  };
  TDBSessionDatabase sdb(*db);
  EXPECT_EQ(cache.GetUserActivityTime(userID, *db, day + 0.5), 0);

  session(userID, day - 1 * kHour, day + 1 * kHour);                 // 23:00 the day before to 01:00
  EXPECT_NEAR(cache.GetUserActivityTime(userID, *db, day + 0.7), 1 * kHour, 1e-8);
  session(userID, day + 10 * kHour, day + 10.5 * kHour);             // within the day
  session(userID, day - 2 * kHour, day - 1.5 * kHour);               // the day before only
  session(userID, day + 23.5 * kHour, day + 25 * kHour);             // into the next day
  session(other, day + 1 * kHour, day + 5 * kHour);                  // another user
  EXPECT_NEAR(cache.GetUserActivityTime(userID, *db, day), 2 * kHour, 1e-8);
  EXPECT_NEAR(cache.GetUserActivityTime(userID, *db, day - 1 + 0.25), 0.5 * kHour + 1 * kHour, 1e-8);
  EXPECT_NEAR(cache.GetUserActivityTime(other, *db, day), 4 * kHour, 1e-8);

  std::string allDay = User("allday", Role("R3", {}));
  session(allDay, day - 3 * kHour, day + 30 * kHour);
  EXPECT_NEAR(cache.GetUserActivityTime(allDay, *db, day + 0.9), 1.0, 1e-8);
  EXPECT_NEAR(sdb.GetSessionTimes(allDay, day, day + 1).at(0).first, day - 3 * kHour, 1e-8);
}

}  // namespace

// Parallel associations and requests of one user write the same SESSIONS row: renewals
// and an end at the same moment. None may fail or log an Error, an end is never undone
// by a renewal that read the row before it, and a renewal never moves the time back.
// Peers that never acknowledge a SESSIONS row and take every other one.
class TSessionRefusingPeers : public TNoReplicationPeers {
 public:
  bool ReplicateInsert(const std::string& table, const TBaseDataset&) override { return table != "SESSIONS"; }
};

// A session is this server's own bookkeeping: a new session whose row did not reach
// the peers is opened all the same (a login or association goes on); only a row that
// could not be written here leaves the caller without a session.
TEST_F(SessionDBTest, ASessionRowThatMissedThePeersStillOpensTheSession) {
  db.reset();
  db = OpenFacade(file.path, clock, std::make_unique<TSessionRefusingPeers>(), 2);
  const std::string userID = User("late", Role("R", {"web_access"}));
  ASSERT_EQ(db->Replication().FailCount(), 0);
  TSessionInfo* s = cache.GetUserSession(userID, "10.0.0.9", *db);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->LoginName, "late");
  EXPECT_EQ(db->Replication().FailCount(), 1);  // the push was tried and missed
  auto row = SessionRow(*s);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FieldByName("valid")->GetAsString(), "T");
  cache.ReleaseSession(s, *db);
  // A row the local database refuses (an address longer than its column) opens nothing.
  const std::string other = User("other", Role("R2", {"web_access"}));
  EXPECT_EQ(cache.GetUserSession(other, std::string(200, '1'), *db), nullptr);
}

TEST_F(SessionDBTest, ParallelWritesOfOneSessionRowNeverFail) {
  constexpr int kThreads = 16;
  constexpr int kTouchesEach = 12;
  std::string userID = User("busy", Role("R", {"web_access"}));
  auto s = Load(userID);
  auto errorsAboutSessions = [] {
    std::vector<std::string> lines;
    ServerLog().GetAllLogLines(lines);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("[Error]") != std::string::npos && l.find("SESSIONS") != std::string::npos;
    });
  };
  const auto errorsBefore = errorsAboutSessions();
  struct {
    const char* what;
    bool withEnd;
  } cases[] = {{"renewals only", false}, {"renewals and an end", true}};
  for (const auto& c : cases) {
    std::vector<std::thread> threads;
    std::atomic<int> thrown{0};
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        TDBSessionDatabase sdb(*db);
        for (int i = 0; i < kTouchesEach; ++i) {
          try {
            if (c.withEnd && t == 0 && i == kTouchesEach / 2) sdb.EndSession(s->RowID);
            // Later threads renew with later times; the row keeps the latest.
            sdb.TouchSession(s->RowID, kStart + (t * kTouchesEach + i) * kSecond);
          } catch (const std::exception&) {
            ++thrown;
          }
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(thrown.load(), 0) << c.what;
    EXPECT_EQ(errorsAboutSessions(), errorsBefore) << c.what;
    auto row = SessionRow(*s);
    ASSERT_TRUE(row) << c.what;
    EXPECT_EQ(row->FieldByName("valid")->GetAsString(), c.withEnd ? "F" : "T") << c.what;
    if (!c.withEnd) {
      EXPECT_NEAR(row->FieldByName("lastactivitytime")->GetAsDateTime(),
                  kStart + (kThreads * kTouchesEach - 1) * kSecond, kSecond / 2)
          << c.what;
    }
  }
}
