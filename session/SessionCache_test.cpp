// The cache's mechanics over an in-memory stand-in of the database and a fixed clock:
// reference counts under many threads, time-out, renewal, expiry, stale data, the
// sweep and the restore at start-up.
#include "session/SessionCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/Crypto.h"
#include "base/StrUtils.h"

using namespace vexo;

namespace {

constexpr TDateTime kSecond = 1.0 / 86400;
constexpr TDateTime kStart = 46000.5;  // a day in 2025, noon

// SESSIONS rows and users in memory, behind a lock of its own (the cache writes from
// many threads at once); the tests read it only while no thread runs. BeforeWrite,
// when set, runs at the start of every write, outside that lock.
class TFakeSessionDatabase : public TSessionDatabase {
 public:
  struct TRow {
    std::string userID, ipAddress, tokenHash;
    TDateTime loginTime = 0, lastActivityTime = 0, lastUpdate = 0;
    bool valid = true;
  };
  struct TUser {
    std::string loginName;
    std::vector<std::string> rights;
    bool disabled = false;
  };

  explicit TFakeSessionDatabase(const TFixedClock& clock) : clock_(clock) {}

  std::string InsertSession(const std::string& userID, const std::string& ipAddress, const std::string& tokenHash,
                            TDateTime now) override {
    if (BeforeWrite) BeforeWrite();
    std::lock_guard<std::mutex> guard(lock_);
    if (failInsert) throw EVexoException("insert failed");
    std::string id = UpperCase(SHA1Hex(Format("row %d", ++lastRow)));
    rows[id] = {userID, ipAddress, tokenHash, now, now, clock_.UtcNow(), true};
    order.push_back(id);
    return id;
  }
  void EndSession(const std::string& rowID) override {
    if (BeforeWrite) BeforeWrite();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = rows.find(rowID);
    if (it == rows.end()) return;
    it->second.valid = false;
    it->second.lastUpdate = clock_.UtcNow();
  }
  void TouchSession(const std::string& rowID, TDateTime now) override {
    if (BeforeWrite) BeforeWrite();
    std::lock_guard<std::mutex> guard(lock_);
    ++touches;
    auto it = rows.find(rowID);
    if (it == rows.end()) return;
    it->second.lastActivityTime = now;
    it->second.lastUpdate = clock_.UtcNow();
  }
  std::vector<TStoredSession> GetValidSessions(TDateTime since) override {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<TStoredSession> result;
    for (const auto& id : order) {
      const TRow& r = rows[id];
      if (r.valid && r.lastUpdate >= since) result.push_back({id, r.userID, r.tokenHash, r.lastActivityTime});
    }
    return result;
  }
  bool LoadSessionInfo(TSessionInfo& session) override {
    std::lock_guard<std::mutex> guard(lock_);
    ++loads;
    auto row = rows.find(session.RowID);
    if (row == rows.end()) return false;
    auto user = users.find(row->second.userID);
    if (user == users.end()) return false;
    session.Reset();
    session.UserID = row->second.userID;
    session.LoginName = user->second.loginName;
    for (const auto& r : user->second.rights) session.AddRight(r);
    return true;
  }
  std::vector<std::pair<TDateTime, TDateTime>> GetSessionTimes(const std::string&, TDateTime, TDateTime) override {
    return {};
  }
  bool AccountActive(const std::string& userID) override {
    std::lock_guard<std::mutex> guard(lock_);
    ++accountReads;
    if (failAccountRead) throw EVexoException("account read failed");
    auto user = users.find(userID);
    return user != users.end() && !user->second.disabled;
  }
  uint64_t AccessChangeCount() override { return accessChanges.load(); }

  int ValidRowsOf(const std::string& userID) const {
    int n = 0;
    for (const auto& [id, r] : rows) n += r.userID == userID && r.valid;
    return n;
  }

  std::map<std::string, TRow> rows;
  std::vector<std::string> order;  // insertion order, the "database's order"
  std::map<std::string, TUser> users;
  int lastRow = 0, loads = 0, touches = 0, accountReads = 0;
  bool failInsert = false, failAccountRead = false;
  std::atomic<uint64_t> accessChanges{0};  // a write of rights, as the database counts them
  std::function<void()> BeforeWrite;

 private:
  const TFixedClock& clock_;
  std::mutex lock_;
};

class SessionCacheTest : public ::testing::Test {
 protected:
  SessionCacheTest() : clock(kStart), db(clock), cache(clock) {
    db.users["U1"] = {"alice", {"web_access"}};
    db.users["U2"] = {"bob", {"web_access", "pacs_fullread"}};
    cache.SetTimeout(60 * kSecond);
  }
  // A session for the user, released again at once: it stays cached, idle.
  std::string Login(const std::string& userID) {
    TSessionInfo* s = cache.GetUserSession(userID, "10.0.0.1", db);
    EXPECT_NE(s, nullptr);
    if (!s) return "";
    std::string token = s->ID;
    cache.ReleaseSession(s, db);
    return token;
  }
  TFixedClock clock;
  TFakeSessionDatabase db;
  TNewSessionCache cache;
};

TEST_F(SessionCacheTest, TokensAreRandomHexSeparateFromRowsAndOnlyTheirHashIsStored) {
  TSessionInfo* a = cache.GetUserSession("U1", "10.0.0.1", db);
  TSessionInfo* b = cache.GetUserSession("U2", "10.0.0.2", db);
  ASSERT_TRUE(a && b);
  for (TSessionInfo* s : {a, b}) {
    EXPECT_EQ(s->ID.size(), 40u);
    EXPECT_EQ(s->ID.find_first_not_of("0123456789ABCDEF"), std::string::npos) << s->ID;
    EXPECT_NE(s->ID, s->RowID);
    const auto& row = db.rows.at(s->RowID);
    EXPECT_EQ(row.tokenHash, SHA256Hex(s->ID));
    EXPECT_EQ(row.tokenHash, s->TokenHash);
    EXPECT_TRUE(row.valid);
    EXPECT_EQ(row.loginTime, kStart);
    EXPECT_EQ(s->RefCount, 1);
    EXPECT_EQ(s->TimeOut, kStart + 60 * kSecond);
  }
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(db.rows.at(a->RowID).ipAddress, "10.0.0.1");
  EXPECT_EQ(a->LoginName, "alice");
  EXPECT_TRUE(b->HasRight("PACS_FullRead"));
  cache.ReleaseSession(a, db);
  cache.ReleaseSession(b, db);
  EXPECT_EQ(cache.GetSessionCount(), 2);
}

TEST_F(SessionCacheTest, CookieLookupNeedsTheExactToken) {
  std::string token = Login("U1");
  TSessionInfo* s = cache.GetSession(token, db);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID, token);
  EXPECT_EQ(s->RefCount, 1);
  for (const std::string& wrong : {token.substr(0, 39), token + "0", LowerCase(token), s->RowID, s->TokenHash,
                                   std::string()})
    EXPECT_EQ(cache.GetSession(wrong, db), nullptr) << wrong;
  EXPECT_EQ(s->RefCount, 1);
  cache.ReleaseSession(s, db);
}

TEST_F(SessionCacheTest, SecondLoginOfAUserSharesTheSession) {
  TSessionInfo* first = cache.GetUserSession("U1", "10.0.0.1", db);
  TSessionInfo* second = cache.GetUserSession("U1", "10.0.0.9", db);
  ASSERT_EQ(first, second);
  EXPECT_EQ(first->RefCount, 2);
  EXPECT_EQ(db.rows.size(), 1u);
  TSessionInfo* byCookie = cache.GetSession(first->ID, db);
  EXPECT_EQ(byCookie, first);
  EXPECT_EQ(first->RefCount, 3);
  for (TSessionInfo* s : {first, second, byCookie}) cache.ReleaseSession(s, db);
  TSessionInfo* again = cache.GetUserSession("U1", "10.0.0.1", db);
  EXPECT_EQ(again->RefCount, 1);
  cache.ReleaseSession(again, db);
}

TEST_F(SessionCacheTest, ManyThreadsKeepReferenceCountsExact) {
  const std::vector<std::string> users = {"U1", "U2", "U3", "U4"};
  for (const auto& u : users) db.users[u] = {"user" + u, {"web_access"}};
  std::map<std::string, std::string> tokens;
  for (const auto& u : users) tokens[u] = Login(u);

  constexpr int kThreads = 8, kHeld = 5, kRounds = 2000;
  std::barrier holding(kThreads + 1), check(kThreads + 1);
  std::atomic<int> wrongSession{0};
  auto worker = [&](int t) {
    // Phase 1: churn, alternating cookie and user lookups.
    for (int i = 0; i < kRounds; ++i) {
      const std::string& u = users[(i + t) % users.size()];
      TSessionInfo* s = (i % 2) ? cache.GetSession(tokens[u], db) : cache.GetUserSession(u, "10.0.0.1", db);
      if (!s || s->UserID != u) ++wrongSession;
      cache.ReleaseSession(s, db);
    }
    // Phase 2: hold several references at once while the main thread counts them.
    std::vector<TSessionInfo*> held;
    for (int i = 0; i < kHeld; ++i) held.push_back(cache.GetSession(tokens[users[t % users.size()]], db));
    holding.arrive_and_wait();
    check.arrive_and_wait();
    for (TSessionInfo*& s : held) cache.ReleaseSession(s, db);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  holding.arrive_and_wait();
  for (size_t u = 0; u < users.size(); ++u) {
    TSessionInfo* s = cache.GetSession(tokens[users[u]], db);
    ASSERT_NE(s, nullptr);
    // kThreads / users.size() threads hold kHeld references each, plus this one.
    EXPECT_EQ(s->RefCount, static_cast<int>(kThreads / users.size()) * kHeld + 1) << users[u];
    cache.ReleaseSession(s, db);
  }
  check.arrive_and_wait();
  for (auto& th : threads) th.join();

  EXPECT_EQ(wrongSession.load(), 0);
  EXPECT_EQ(cache.GetSessionCount(), static_cast<int>(users.size()));
  EXPECT_EQ(db.rows.size(), users.size());  // nobody got a second session
  for (const auto& u : users) {
    TSessionInfo* s = cache.GetSession(tokens[u], db);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->RefCount, 1) << u;
    cache.ReleaseSession(s, db);
  }
}

TEST_F(SessionCacheTest, CheckIntervalFollowsTheTimeout) {
  struct {
    TDateTime timeout, interval;
  } cases[] = {
      {60 * kSecond, 30 * kSecond},
      {9 * 60 * kSecond, 270 * kSecond},
      {600 * kSecond, 300 * kSecond},  // ten minutes is no longer "below ten minutes"
      {3600 * kSecond, 300 * kSecond},
      {3600 * kSecond, 300 * kSecond},  // the same value again
      {10 * kSecond, 5 * kSecond},
  };
  for (const auto& c : cases) {
    cache.SetTimeout(c.timeout);
    EXPECT_EQ(cache.GetTimeout(), c.timeout);
    EXPECT_NEAR(cache.GetCheckInterval(), c.interval, 1e-12) << c.timeout / kSecond;
  }
  TNewSessionCache fresh(clock);
  EXPECT_NEAR(fresh.GetTimeout(), 600 * kSecond, 1e-12);
  EXPECT_NEAR(fresh.GetCheckInterval(), 300 * kSecond, 1e-12);
}

TEST_F(SessionCacheTest, SessionUsedEvery20SecondsIsRenewedAndNeverExpires) {
  std::string token = Login("U1");
  std::string row;
  TDateTime lastRenewal = kStart;
  for (int i = 1; i <= 30; ++i) {  // ten minutes
    clock.Advance(20 * kSecond);
    TSessionInfo* s = cache.GetSession(token, db);
    ASSERT_NE(s, nullptr) << i;
    row = s->RowID;
    cache.ReleaseSession(s, db);
    ASSERT_NE(s, nullptr) << "ended at step " << i;
    TDateTime now = clock.UtcNow();
    if (db.rows.at(row).lastActivityTime == now) {
      EXPECT_GE(now - lastRenewal, 30 * kSecond - 1e-9);  // at least one check interval
      EXPECT_NEAR(s->TimeOut, now + 60 * kSecond, 1e-9);
      lastRenewal = now;
    }
    EXPECT_LE(now - lastRenewal, 40 * kSecond + 1e-9);
  }
  EXPECT_EQ(db.touches, 15);  // every other use, about every 30 seconds
  EXPECT_TRUE(db.rows.at(row).valid);
}

// The lookup refuses a session past its time-out (a stolen cookie gets no answer
// more) and ends it; one second before the time-out it is still served.
TEST_F(SessionCacheTest, IdleSessionIsRefusedByItsCookieAndEnds) {
  std::string token = Login("U1");
  const std::string row = db.rows.begin()->first;
  clock.Advance(59 * kSecond);
  TSessionInfo* s = cache.GetSession(token, db);
  ASSERT_NE(s, nullptr);
  cache.ReleaseSession(s, db);  // renewed: 60 s from now
  clock.Advance(61 * kSecond);
  EXPECT_EQ(cache.GetSessionCount(), 1);
  EXPECT_EQ(cache.GetSession(token, db), nullptr);
  EXPECT_FALSE(db.rows.at(row).valid);
  EXPECT_EQ(cache.GetSessionCount(), 0);
  EXPECT_EQ(cache.GetSession(token, db), nullptr);
}

// A session ended (logged out) while a long request still holds it is refused to
// every later lookup, and ends at that request's release.
TEST_F(SessionCacheTest, HeldSessionPastItsEndIsRefusedAndEndsAtTheRelease) {
  TSessionInfo* held = cache.GetUserSession("U1", "10.0.0.1", db);
  ASSERT_NE(held, nullptr);
  const std::string token = held->ID, row = held->RowID;
  held->Invalidate();
  EXPECT_EQ(cache.GetSession(token, db), nullptr);
  EXPECT_EQ(held->RefCount, 1);  // the holder keeps its record
  EXPECT_TRUE(db.rows.at(row).valid);
  cache.ReleaseSession(held, db);
  EXPECT_EQ(held, nullptr);
  EXPECT_FALSE(db.rows.at(row).valid);
  EXPECT_EQ(cache.GetSessionCount(), 0);
}

// A user waiting for an answer is not inactive: a request that runs longer than the
// time-out keeps its session, which other requests of the session (and the user's
// next login) still get meanwhile; the inactivity counts from the end of the last
// request, and a session then unused for the time-out ends as ever.
TEST_F(SessionCacheTest, ARequestLongerThanTheTimeoutKeepsItsSession) {
  TSessionInfo* held = cache.GetUserSession("U1", "10.0.0.1", db);
  ASSERT_NE(held, nullptr);
  const std::string token = held->ID, row = held->RowID;
  clock.Advance(61 * kSecond);
  TSessionInfo* second = cache.GetSession(token, db);
  EXPECT_EQ(second, held);
  TSessionInfo* login = cache.GetUserSession("U1", "10.0.0.1", db);
  EXPECT_EQ(login, held);
  cache.ReleaseSession(second, db);
  cache.ReleaseSession(login, db);
  clock.Advance(120 * kSecond);  // the first request runs on
  cache.ReleaseSession(held, db);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(db.rows.at(row).valid);
  EXPECT_NEAR(db.rows.at(row).lastActivityTime, clock.UtcNow(), 1e-9);
  clock.Advance(59 * kSecond);
  TSessionInfo* next = cache.GetSession(token, db);
  ASSERT_NE(next, nullptr);
  cache.ReleaseSession(next, db);
  clock.Advance(61 * kSecond);
  EXPECT_EQ(cache.GetSession(token, db), nullptr);
  EXPECT_FALSE(db.rows.at(row).valid);
  EXPECT_EQ(cache.GetSessionCount(), 0);
  EXPECT_EQ(db.rows.size(), 1u);
}

TEST_F(SessionCacheTest, LoginAfterTimeoutGetsANewSession) {
  std::string oldToken = Login("U1");
  clock.Advance(61 * kSecond);
  TSessionInfo* s = cache.GetUserSession("U1", "10.0.0.1", db);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->ID, oldToken);
  EXPECT_EQ(s->RefCount, 1);
  EXPECT_EQ(db.rows.size(), 2u);
  EXPECT_EQ(db.ValidRowsOf("U1"), 1);
  EXPECT_TRUE(db.rows.at(s->RowID).valid);
  EXPECT_EQ(cache.GetSession(oldToken, db), nullptr);
  EXPECT_EQ(cache.GetSessionCount(), 1);
  cache.ReleaseSession(s, db);
}

// A session whose token the user's later login cannot use (logged out while a request
// holds it) is replaced by a new one, not duplicated: the user index names the new
// session only, and the old one ends at its holder's release.
TEST_F(SessionCacheTest, EndedSessionStillHeldIsReplacedNotDuplicated) {
  TSessionInfo* old = cache.GetUserSession("U1", "10.0.0.1", db);  // a long request holds it
  const std::string oldToken = old->ID;
  old->Invalidate();  // logged out meanwhile
  EXPECT_EQ(cache.GetSession(oldToken, db), nullptr);
  TSessionInfo* fresh = nullptr;
  ASSERT_NO_THROW(fresh = cache.GetUserSession("U1", "10.0.0.1", db));
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(fresh, old);
  EXPECT_EQ(old->RefCount, 1);  // the holder still has its record
  EXPECT_EQ(old->LoginName, "alice");
  EXPECT_EQ(cache.GetSessionCount(), 2);
  // The user index names the new session only.
  TSessionInfo* again = cache.GetUserSession("U1", "10.0.0.1", db);
  EXPECT_EQ(again, fresh);
  cache.ReleaseSession(again, db);
  cache.InvalidateUserData("U1");
  EXPECT_FALSE(fresh->DataValid);
  EXPECT_TRUE(old->DataValid);
  // The old one ends at its holder's release.
  std::string oldRow = old->RowID;
  cache.ReleaseSession(old, db);
  EXPECT_EQ(old, nullptr);
  EXPECT_FALSE(db.rows.at(oldRow).valid);
  EXPECT_TRUE(db.rows.at(fresh->RowID).valid);
  EXPECT_EQ(cache.GetSessionCount(), 1);
  cache.ReleaseSession(fresh, db);
  EXPECT_NE(fresh, nullptr);
}

// A release that renews or ends its session writes the row after leaving the cache:
// while that write is under way, other threads look sessions up, log in and release.
TEST_F(SessionCacheTest, OtherThreadsAreServedWhileAReleaseWritesItsRow) {
  struct {
    const char* what;
    std::function<void(TSessionInfo*)> prepare;  // on the session before its release
    std::function<bool(const TFakeSessionDatabase::TRow&)> written;
  } cases[] = {
      {"renewal", [&](TSessionInfo*) { clock.Advance(31 * kSecond); },
       [&](const TFakeSessionDatabase::TRow& r) { return r.lastActivityTime == clock.UtcNow(); }},
      {"end", [](TSessionInfo* s) { s->Invalidate(); }, [](const TFakeSessionDatabase::TRow& r) { return !r.valid; }},
  };
  for (const auto& c : cases) {
    std::string other = Login("U2");
    TSessionInfo* held = cache.GetUserSession("U1", "10.0.0.1", db);
    ASSERT_NE(held, nullptr);
    std::string row = held->RowID;
    c.prepare(held);

    // The releasing thread's write waits until this thread was served (or gives up).
    std::mutex m;
    std::condition_variable cv;
    bool writing = false, served = false, gaveUp = false;
    std::thread::id releaser;
    db.BeforeWrite = [&] {
      std::unique_lock<std::mutex> lock(m);
      if (std::this_thread::get_id() != releaser) return;
      writing = true;
      cv.notify_all();
      gaveUp = !cv.wait_for(lock, std::chrono::seconds(20), [&] { return served; });
    };
    std::thread release([&] {
      {
        std::lock_guard<std::mutex> lock(m);
        releaser = std::this_thread::get_id();
      }
      cache.ReleaseSession(held, db);
    });
    {
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return writing; })) << c.what;
    }
    TSessionInfo* byCookie = cache.GetSession(other, db);
    TSessionInfo* login = cache.GetUserSession("U2", "10.0.0.2", db);
    EXPECT_EQ(byCookie, login) << c.what;
    cache.ReleaseSession(byCookie, db);
    cache.ReleaseSession(login, db);
    {
      std::lock_guard<std::mutex> lock(m);
      served = true;
    }
    cv.notify_all();
    release.join();
    db.BeforeWrite = nullptr;
    EXPECT_FALSE(gaveUp) << c.what << ": the other thread waited for the write";
    EXPECT_TRUE(c.written(db.rows.at(row))) << c.what;
  }
}

TEST_F(SessionCacheTest, InvalidatedSessionEndsAtItsLastRelease) {
  TSessionInfo* a = cache.GetUserSession("U1", "10.0.0.1", db);
  TSessionInfo* b = cache.GetSession(a->ID, db);
  std::string row = a->RowID;
  a->Invalidate();  // logout
  cache.ReleaseSession(a, db);
  EXPECT_NE(a, nullptr);
  EXPECT_TRUE(db.rows.at(row).valid);
  cache.ReleaseSession(b, db);
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(db.rows.at(row).valid);
  EXPECT_EQ(cache.GetSessionCount(), 0);
}

TEST_F(SessionCacheTest, StaleDataReloadsAtTheLastHoldersRelease) {
  TSessionInfo* a = cache.GetUserSession("U1", "10.0.0.1", db);
  TSessionInfo* b = cache.GetSession(a->ID, db);
  int loads = db.loads;
  db.users["U1"].rights = {"web_access", "ris_readfrom"};
  cache.InvalidateUserData("U1");
  cache.ReleaseSession(a, db);  // b still reads the record: no reload under its feet
  EXPECT_EQ(db.loads, loads);
  EXPECT_FALSE(b->HasRight("ris_readfrom"));
  cache.ReleaseSession(b, db);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(db.loads, loads + 1);
  EXPECT_TRUE(b->DataValid);
  EXPECT_TRUE(b->HasRight("ris_readfrom"));
  EXPECT_EQ(cache.GetSessionCount(), 1);

  // A reload that no longer finds the user ends the session. (The user goes while the
  // session is held: a lookup after that is refused by the account check itself.)
  TSessionInfo* c = cache.GetSession(b->ID, db);
  ASSERT_NE(c, nullptr);
  std::string row = c->RowID;
  db.users.erase("U1");
  cache.InvalidateAllSessionData();
  cache.ReleaseSession(c, db);
  EXPECT_EQ(c, nullptr);
  EXPECT_FALSE(db.rows.at(row).valid);
  EXPECT_EQ(cache.GetSessionCount(), 0);
}

// An idle session whose data went stale (a role or access-rule change) serves its
// next request, by token or by user (a DICOM association), with the new data; a
// reload that no longer finds the user ends it, and the user's next get makes none.
TEST_F(SessionCacheTest, StaleDataOfAnIdleSessionReloadsAtTheNextGet) {
  const std::string token = Login("U1");
  struct Case {
    const char* name;
    std::function<TSessionInfo*()> get;
    std::vector<std::string> rights;  // the user's rights from now on
  };
  const Case cases[] = {
      {"by token", [&] { return cache.GetSession(token, db); }, {"web_access", "ris_readfrom"}},
      {"by user", [&] { return cache.GetUserSession("U1", "10.0.0.1", db); }, {"web_access"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.users["U1"].rights = c.rights;
    const bool granted = c.rights.size() == 2;
    const int loads = db.loads;
    cache.InvalidateAllSessionData();
    TSessionInfo* s = c.get();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ID, token) << "the same session";
    EXPECT_EQ(db.loads, loads + 1);
    EXPECT_TRUE(s->DataValid);
    EXPECT_EQ(s->HasRight("ris_readfrom"), granted);
    cache.ReleaseSession(s, db);
    EXPECT_EQ(db.loads, loads + 1) << "the release has nothing left to reload";
  }
  // A holder's record is not read under its feet: the next one gets it as it is.
  TSessionInfo* held = cache.GetSession(token, db);
  cache.InvalidateUserData("U1");
  const int loads = db.loads;
  TSessionInfo* second = cache.GetSession(token, db);
  EXPECT_EQ(db.loads, loads);
  EXPECT_FALSE(second->DataValid);
  cache.ReleaseSession(second, db);
  cache.ReleaseSession(held, db);  // the last release reloads
  EXPECT_EQ(db.loads, loads + 1);

  const std::string row = held->RowID;
  db.users.erase("U1");
  cache.InvalidateUserData("U1");
  EXPECT_EQ(cache.GetSession(token, db), nullptr);
  EXPECT_FALSE(db.rows.at(row).valid);
  EXPECT_EQ(cache.GetSessionCount(), 0);
  EXPECT_EQ(cache.GetUserSession("U1", "10.0.0.1", db), nullptr);
}

// A write of an account, a role, a right or an access rule that the database counts,
// whoever made it, reaches the sessions without anyone declaring them stale: an idle
// session reads its data again at its next get, by token or by user; one that a
// request holds serves it as it is and reloads at its last release, while an
// association begun meanwhile gets a new session with the new rights. An unchanged
// count reads nothing.
TEST_F(SessionCacheTest, ACountedChangeOfRightsReachesTheSessionsAtTheirNextGet) {
  const std::string alice = Login("U1"), bob = Login("U2");
  int loads = db.loads;
  TSessionInfo* unchanged = cache.GetSession(alice, db);
  cache.ReleaseSession(unchanged, db);
  EXPECT_EQ(db.loads, loads);

  db.users["U1"].rights = {"web_access", "ris_readfrom"};
  db.users["U2"].rights = {"web_access"};
  ++db.accessChanges;
  TSessionInfo* a = cache.GetSession(alice, db);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->HasRight("ris_readfrom"));
  TSessionInfo* b = cache.GetUserSession("U2", "10.0.0.2", db);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ID, bob) << "the same session, read again";
  EXPECT_FALSE(b->HasRight("pacs_fullread"));
  EXPECT_EQ(db.loads, loads + 2);
  cache.ReleaseSession(a, db);

  db.users["U2"].rights = {"web_access", "pacs_fullread"};
  ++db.accessChanges;
  TSessionInfo* request = cache.GetSession(bob, db);  // b holds it: no read under its feet
  ASSERT_EQ(request, b);
  EXPECT_FALSE(request->HasRight("pacs_fullread"));
  TSessionInfo* association = cache.GetUserSession("U2", "10.0.0.2", db);
  ASSERT_NE(association, nullptr);
  EXPECT_NE(association->ID, bob);
  EXPECT_TRUE(association->HasRight("pacs_fullread"));
  const std::string replacedRow = b->RowID;
  cache.ReleaseSession(request, db);
  cache.ReleaseSession(b, db);  // the replaced session ends with its last holder
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(db.rows.at(replacedRow).valid);
  const std::string fresh = association->ID;
  cache.ReleaseSession(association, db);
  EXPECT_EQ(cache.GetSession(bob, db), nullptr);
  TSessionInfo* next = cache.GetUserSession("U2", "10.0.0.2", db);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ID, fresh);
  cache.ReleaseSession(next, db);
}

TEST_F(SessionCacheTest, SweepAtEvery4095thReleaseEndsIdleStaleAndExpiredSessions) {
  db.users["U3"] = {"carol", {}};
  std::string expired = Login("U2");
  clock.Advance(40 * kSecond);
  std::string stale = Login("U1"), busy = Login("U3");
  int releases = 3;
  TSessionInfo* held = cache.GetSession(busy, db);
  held->InvalidateData();         // held: the sweep leaves it alone
  cache.InvalidateUserData("U1");  // idle: the sweep ends it
  clock.Advance(25 * kSecond);     // U2 idle for 65 s, the others 25 s
  TSessionInfo* none = nullptr;
  for (int i = 0; i < 20; ++i) cache.ReleaseSession(none, db);  // not counted
  while (releases < TActiveSessionStorage::kSweepEvery - 1) {
    TSessionInfo* s = cache.GetSession(busy, db);
    cache.ReleaseSession(s, db);
    ++releases;
  }
  EXPECT_EQ(cache.GetSessionCount(), 3);
  TSessionInfo* s = cache.GetSession(busy, db);
  cache.ReleaseSession(s, db);  // the 4095th
  EXPECT_EQ(cache.GetSessionCount(), 1);
  EXPECT_EQ(db.ValidRowsOf("U1"), 0);
  EXPECT_EQ(db.ValidRowsOf("U2"), 0);
  EXPECT_EQ(cache.GetSession(stale, db), nullptr);
  EXPECT_EQ(cache.GetSession(expired, db), nullptr);
  // The held stale session reloads at its last release instead.
  int loads = db.loads;
  cache.ReleaseSession(held, db);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(db.loads, loads + 1);
  EXPECT_TRUE(held->DataValid);
  EXPECT_EQ(db.ValidRowsOf("U3"), 1);
}

TEST_F(SessionCacheTest, RestoreAtStartUpKeysSessionsByTokenHash) {
  db.users["U3"] = {"carol", {}};
  std::string idle = Login("U1");
  clock.Advance(50 * kSecond);
  std::string active = Login("U2");  // created 50 s later: still within the time-out below
  std::string ended = Login("U3");
  TSessionInfo* e = cache.GetSession(ended, db);
  e->Invalidate();
  cache.ReleaseSession(e, db);
  // A second valid row of U2 (an older server's): the first row in the database wins.
  std::string u2Row = db.order[1];
  db.rows["ZZ"] = {"U2", "10.0.0.5", SHA256Hex("X"), clock.UtcNow(), clock.UtcNow(), clock.UtcNow(), true};
  db.order.push_back("ZZ");
  std::string u1Row = db.order[0];
  clock.Advance(30 * kSecond);

  TNewSessionCache restarted(clock);  // a new process over the same database
  restarted.SetTimeout(60 * kSecond);
  restarted.LoadSessionsFromDB(db);
  EXPECT_FALSE(db.rows.at(u1Row).valid);  // idle 80 s > 60 s
  EXPECT_TRUE(db.rows.at(u2Row).valid);
  EXPECT_EQ(restarted.GetSessionCount(), 1);
  EXPECT_EQ(restarted.GetSession(idle, db), nullptr);
  EXPECT_EQ(restarted.GetSession(ended, db), nullptr);
  EXPECT_EQ(restarted.GetSession(std::string(40, 'X'), db), nullptr);
  TSessionInfo* s = restarted.GetSession(active, db);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID, active);  // learnt from the cookie
  EXPECT_EQ(s->RowID, u2Row);
  EXPECT_EQ(s->LoginName, "bob");
  EXPECT_NEAR(s->TimeOut, clock.UtcNow() + 60 * kSecond, 1e-9);  // a full time-out from start-up
  // Now the token is known, a login of the same user shares the session.
  TSessionInfo* t = restarted.GetUserSession("U2", "10.0.0.1", db);
  EXPECT_EQ(t, s);
  restarted.ReleaseSession(t, db);
  restarted.ReleaseSession(s, db);

  // A second restore in the same process keeps what is cached.
  restarted.LoadSessionsFromDB(db);
  EXPECT_EQ(restarted.GetSessionCount(), 1);
}

// A session in use across restarts that come closer together than a check interval
// (a restart from the administration page, then another): its row's activity time is
// renewed by the row's own age, so no start takes the session for idle and ends it.
TEST_F(SessionCacheTest, ASessionInUseAcrossQuickRestartsStaysAlive) {
  const std::string token = Login("U1");
  const std::string row = db.order[0];
  std::unique_ptr<TNewSessionCache> process;
  TNewSessionCache* current = &cache;
  for (int restart = 1; restart <= 4; ++restart) {
    clock.Advance(25 * kSecond);  // used, then the server restarts
    TSessionInfo* s = current->GetSession(token, db);
    ASSERT_NE(s, nullptr) << "before restart " << restart;
    current->ReleaseSession(s, db);
    EXPECT_GE(db.rows.at(row).lastActivityTime, clock.UtcNow() - 30 * kSecond - 1e-9) << restart;
    process = std::make_unique<TNewSessionCache>(clock);
    process->SetTimeout(60 * kSecond);
    process->LoadSessionsFromDB(db);
    current = process.get();
  }
  TSessionInfo* s = current->GetSession(token, db);
  ASSERT_NE(s, nullptr);
  current->ReleaseSession(s, db);
  EXPECT_TRUE(db.rows.at(row).valid);
}

TEST_F(SessionCacheTest, LoginBeforeTheCookieOfARestoredSessionGetsAFreshOne) {
  std::string token = Login("U1");
  std::string oldRow = db.order[0];
  TNewSessionCache restarted(clock);
  restarted.SetTimeout(60 * kSecond);
  restarted.LoadSessionsFromDB(db);
  ASSERT_EQ(restarted.GetSessionCount(), 1);
  // The token of the restored session is unknown here; the login needs one to hand out.
  TSessionInfo* s = restarted.GetUserSession("U1", "10.0.0.1", db);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID.size(), 40u);
  EXPECT_NE(s->ID, token);
  EXPECT_FALSE(db.rows.at(oldRow).valid);
  EXPECT_EQ(restarted.GetSessionCount(), 1);
  EXPECT_EQ(restarted.GetSession(token, db), nullptr);
  restarted.ReleaseSession(s, db);
}

// An administrator deletes or disables the account: its session is refused at the
// next lookup by its cookie, whether it is idle or held by a running request (which
// keeps its record until its release), its row ends, and the next login of an
// account that comes back gets a new session, never the revoked one.
TEST_F(SessionCacheTest, ARevokedAccountsSessionIsRefusedAtItsNextLookup) {
  for (const char* revocation : {"deleted", "disabled"}) {
    SCOPED_TRACE(revocation);
    db.users["U1"] = {"alice", {"web_access"}};
    const std::string token = Login("U1");
    TSessionInfo* held = cache.GetSession(token, db);
    ASSERT_NE(held, nullptr);
    const std::string row = held->RowID;
    if (std::string(revocation) == "deleted")
      db.users.erase("U1");
    else
      db.users["U1"].disabled = true;
    EXPECT_EQ(cache.GetSession(token, db), nullptr);
    EXPECT_EQ(held->RefCount, 1);  // the running request keeps its record
    EXPECT_EQ(cache.GetSession(token, db), nullptr);
    cache.ReleaseSession(held, db);
    EXPECT_FALSE(db.rows.at(row).valid);
    EXPECT_EQ(cache.GetSessionCount(), 0);
    db.users["U1"] = {"alice", {"web_access"}};
    const std::string again = Login("U1");
    EXPECT_NE(again, token);
    EXPECT_EQ(cache.GetSession(token, db), nullptr);
    TSessionInfo* fresh = cache.GetSession(again, db);
    ASSERT_NE(fresh, nullptr);
    cache.ReleaseSession(fresh, db);
  }
  // The account is read at every lookup, and a failed read reaches the caller
  // without keeping a reference.
  const std::string token = Login("U2");
  const int reads = db.accountReads;
  for (int i = 0; i < 3; ++i) {
    TSessionInfo* s = cache.GetSession(token, db);
    ASSERT_NE(s, nullptr);
    cache.ReleaseSession(s, db);
  }
  EXPECT_EQ(db.accountReads, reads + 3);
  db.failAccountRead = true;
  EXPECT_THROW(cache.GetSession(token, db), EVexoException);
  db.failAccountRead = false;
  TSessionInfo* s = cache.GetSession(token, db);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->RefCount, 1);
  cache.ReleaseSession(s, db);
}

TEST_F(SessionCacheTest, DatabaseFailuresReachTheCallerAndReleaseTheLock) {
  db.failInsert = true;
  EXPECT_THROW(cache.GetUserSession("U1", "10.0.0.1", db), EVexoException);
  db.failInsert = false;
  EXPECT_EQ(cache.GetSessionCount(), 0);
  // An unknown user: the row is written but the record does not load.
  EXPECT_EQ(cache.GetUserSession("nobody", "10.0.0.1", db), nullptr);
  EXPECT_EQ(cache.GetSessionCount(), 0);
  TSessionInfo* s = cache.GetUserSession("U1", "10.0.0.1", db);
  EXPECT_NE(s, nullptr);
  cache.ReleaseSession(s, db);
}

}  // namespace
