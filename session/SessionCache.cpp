#include "session/SessionCache.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/Crypto.h"
#include "base/RequestCancel.h"
#include "session/SessionDB.h"

namespace vexo {

namespace {
constexpr size_t kTokenLength = 40;
constexpr TDateTime kRestoreWindow = 7;  // days of SESSIONS rows the restore looks at

// Loads the record, stamped with the change count read before: a change committed
// while it loads leaves the record behind, so that it is read again.
bool LoadStamped(TSessionInfo& session, TSessionDatabase& db) {
  session.AccessStamp = db.AccessChangeCount();
  return db.LoadSessionInfo(session);
}
}  // namespace

// ---------------------------------------------------------------------------
// TPendingSessionWrites

void TPendingSessionWrites::Apply(TSessionDatabase& db) {
  // A session's renewal or end is whole in itself and not the holding request's own
  // write: it neither makes a read one that writes nor is cut by the request's cancel.
  TCancelShield outsideTheRequest;
  std::exception_ptr first;
  auto attempt = [&](auto&& write) {
    try {
      write();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  // Pairs, not bindings: clang 14 (the sanitizer stage) cannot capture a structured binding.
  for (const auto& touched : Touched) attempt([&] { db.TouchSession(touched.first, touched.second); });
  for (const auto& rowID : Ended) attempt([&] { db.EndSession(rowID); });
  if (first) std::rethrow_exception(first);
}

// ---------------------------------------------------------------------------
// TActiveSessionStorage

TActiveSessionStorage::~TActiveSessionStorage() = default;

void TActiveSessionStorage::SetTimeout(TDateTime days) {
  Timeout = days;
  CheckInterval = days < kTenMinutes ? days / 2 : kFiveMinutes;
}

TSessionInfo* TActiveSessionStorage::FindByHash(const std::string& hash) const {
  auto it = sessions_.find(hash);
  return it == sessions_.end() ? nullptr : it->second.get();
}

TSessionInfo* TActiveSessionStorage::FindByUser(const std::string& userID) const {
  auto it = userSessions_.find(userID);
  return it == userSessions_.end() ? nullptr : FindByHash(it->second);
}

bool TActiveSessionStorage::TimedOut(const TSessionInfo& session) const {
  // A user waiting for an answer is not inactive: a held session has not timed out.
  return session.RefCount == 0 && clock_.UtcNow() > session.TimeOut;
}

TSessionInfo* TActiveSessionStorage::FindLiveByUser(const std::string& userID) const {
  TSessionInfo* session = FindByUser(userID);
  return session && !TimedOut(*session) && !session->ID.empty() ? session : nullptr;
}

bool TActiveSessionStorage::LoadSessionInfo(TSessionInfo& session, TSessionDatabase& db) {
  bool loaded = LoadStamped(session, db);
  Loaded(session);
  return loaded;
}

void TActiveSessionStorage::Loaded(TSessionInfo& session) const {
  session.TimeOut = clock_.UtcNow() + Timeout;
  if (session.Layout.empty()) session.Layout = DefaultLayout;
}

void TActiveSessionStorage::Index(std::unique_ptr<TSessionInfo> session) {
  // A user keeps one indexed session: an older one still indexed is detached.
  if (TSessionInfo* old = FindByUser(session->UserID)) Detach(*old);
  userSessions_[session->UserID] = session->TokenHash;
  std::string key = session->TokenHash;
  sessions_[key] = std::move(session);
}

TSessionInfo* TActiveSessionStorage::AddCreated(std::unique_ptr<TSessionInfo> session) {
  Loaded(*session);
  TSessionInfo* result = session.get();
  Index(std::move(session));
  return result;
}

void TActiveSessionStorage::EndSession(TSessionInfo*& session, TPendingSessionWrites& writes) {
  writes.Ended.push_back(session->RowID);
  auto user = userSessions_.find(session->UserID);
  if (user != userSessions_.end() && user->second == session->TokenHash) userSessions_.erase(user);
  sessions_.erase(session->TokenHash);
  session = nullptr;
}

void TActiveSessionStorage::Detach(TSessionInfo& session) {
  session.Invalidate();
  auto user = userSessions_.find(session.UserID);
  if (user != userSessions_.end() && user->second == session.TokenHash) userSessions_.erase(user);
}

void TActiveSessionStorage::ReleaseSession(TSessionInfo*& session, TSessionDatabase& db,
                                           TPendingSessionWrites& writes) {
  if (!session) return;
  --session->RefCount;
  TDateTime now = clock_.UtcNow();
  if (!session->SessionValid && session->RefCount == 0) {
    EndSession(session, writes);
    return;
  }
  // A valid session was live when its holder got it, and its inactivity counts from
  // the end of its last request: a request that outlasted the time-out renews it too.
  // Renew once at least one check interval has passed since the row's activity time
  // was written. Counted from the row, not from the time-out in memory: a session
  // restored at start-up got a full time-out there while its row kept its older time,
  // and restarts closer together than a check interval would let the row age until
  // a start took the session in use for idle and ended it.
  if (now - session->RowActivity > CheckInterval) {
    writes.Touched.emplace_back(session->RowID, now);
    session->TimeOut = now + Timeout;
    session->RowActivity = now;
  }
  // Stale data is read again only when no other holder reads the record; until then
  // the next last release (or the next get) does it.
  RefreshUnheld(session, db, writes);
}

bool TActiveSessionStorage::Stale(TSessionInfo& session, TSessionDatabase& db) {
  if (session.AccessStamp != db.AccessChangeCount()) session.InvalidateData();
  return !session.DataValid;
}

void TActiveSessionStorage::RefreshUnheld(TSessionInfo*& session, TSessionDatabase& db,
                                          TPendingSessionWrites& writes) {
  if (session->RefCount != 0 || !Stale(*session, db)) return;
  if (!LoadSessionInfo(*session, db)) {
    // The session's row or its user is gone: the session ends.
    session->Invalidate();
    EndSession(session, writes);
  }
}

void TActiveSessionStorage::CountRelease(TPendingSessionWrites& writes) {
  ReleaseCounter = (ReleaseCounter + 1) % kSweepEvery;
  if (ReleaseCounter == 0) RemoveExpiredSessions(writes);
}

void TActiveSessionStorage::RemoveExpiredSessions(TPendingSessionWrites& writes) {
  TDateTime now = clock_.UtcNow();
  std::vector<TSessionInfo*> ending;
  for (const auto& [hash, session] : sessions_)
    if (session->RefCount == 0 && (!session->SessionValid || now > session->TimeOut || !session->DataValid))
      ending.push_back(session.get());
  for (TSessionInfo* session : ending) EndSession(session, writes);
}

bool TActiveSessionStorage::AddRestored(std::unique_ptr<TSessionInfo> session) {
  if (session->TokenHash.empty() || FindByHash(session->TokenHash) || userSessions_.count(session->UserID))
    return false;
  Index(std::move(session));
  return true;
}

void TActiveSessionStorage::InvalidateAll() {
  for (auto& [hash, session] : sessions_) session->InvalidateData();
}

// ---------------------------------------------------------------------------
// TNewSessionCache

TNewSessionCache::TNewSessionCache(const TClock& clock) : clock_(clock), storage_(clock) {}

std::string TNewSessionCache::TokenHash(const std::string& token) { return SHA256Hex(token); }

TSessionInfo* TNewSessionCache::GetSession(const std::string& sessionID, TSessionDatabase& db) {
  if (sessionID.size() != kTokenLength) return nullptr;
  std::string hash = TokenHash(sessionID);
  TPendingSessionWrites writes;
  TSessionInfo* found = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    TSessionInfo* session = storage_.FindByHash(hash);
    if (!session) return nullptr;
    if (!session->SessionValid || storage_.TimedOut(*session)) {
      // Ended or timed out: the request that finds it is refused, and the session ends
      // now, or at the last release of a request that still holds it.
      ++session->RefCount;
      storage_.Detach(*session);
      storage_.ReleaseSession(session, db, writes);
    } else {
      // A restored session learns its token here; nobody holds it before that.
      if (session->ID.empty()) session->ID = sessionID;
      storage_.RefreshUnheld(session, db, writes);
      if (session) {
        ++session->RefCount;
        found = session;  // a refreshed session leaves nothing to write
      }
    }
  }
  if (found) return KeepIfAccountActive(found, db);
  writes.Apply(db);  // the session ended: its row is marked
  return nullptr;
}

TSessionInfo* TNewSessionCache::KeepIfAccountActive(TSessionInfo* session, TSessionDatabase& db) {
  // Read outside the lock: requests of other sessions do not wait for it.
  bool active = false;
  try {
    active = db.AccountActive(session->UserID);
  } catch (...) {
    ReleaseSession(session, db);  // the caller gets the exception, not the reference
    throw;
  }
  if (active) return session;
  // Deleted or disabled: the session ends as a timed-out one does, and the user's
  // next login (should the account come back) gets a new one.
  TPendingSessionWrites writes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    storage_.Detach(*session);
    storage_.ReleaseSession(session, db, writes);
  }
  writes.Apply(db);
  return nullptr;
}

TSessionInfo* TNewSessionCache::GetUserSession(const std::string& userID, const std::string& ipAddress,
                                               TSessionDatabase& db) {
  TPendingSessionWrites writes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (TSessionInfo* session = storage_.FindLiveByUser(userID)) {
      storage_.RefreshUnheld(session, db, writes);
      if (session && !storage_.Stale(*session, db)) {
        ++session->RefCount;
        return session;  // a refreshed session leaves nothing to write
      }
      // The reload no longer found its row, or others hold it with stale data: a new
      // session below, if the user is there.
    }
    if (TSessionInfo* session = storage_.FindByUser(userID)) {
      // Timed out, restored with a token only its cookie knows, or stale while held:
      // the user gets a new session; this one ends now or at its last release.
      ++session->RefCount;
      storage_.Detach(*session);
      storage_.ReleaseSession(session, db, writes);
      storage_.CountRelease(writes);
    }
  }
  writes.Apply(db);

  // The new session's row and record, made while no other thread can see it.
  auto created = std::make_unique<TSessionInfo>();
  created->ID = RandomHex(kTokenLength / 2);
  created->TokenHash = TokenHash(created->ID);
  const TDateTime now = clock_.UtcNow();
  created->RowID = db.InsertSession(userID, ipAddress, created->TokenHash, now);
  if (created->RowID.empty()) return nullptr;
  created->RowActivity = now;
  // A record that does not load is dropped; its row stays as written.
  if (!LoadStamped(*created, db)) return nullptr;

  std::string surplusRow;
  TSessionInfo* session = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Another login of this user may have cached its session meanwhile: the user
    // keeps that one, and this row ends.
    session = storage_.FindLiveByUser(userID);
    if (session)
      surplusRow = created->RowID;
    else
      session = storage_.AddCreated(std::move(created));
    ++session->RefCount;
  }
  if (!surplusRow.empty()) {
    try {
      db.EndSession(surplusRow);
    } catch (...) {
      ReleaseSession(session, db);  // the caller gets the exception, not the reference
      throw;
    }
  }
  return session;
}

void TNewSessionCache::ReleaseSession(TSessionInfo*& session, TSessionDatabase& db) {
  if (!session) return;
  TPendingSessionWrites writes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    storage_.ReleaseSession(session, db, writes);
    storage_.CountRelease(writes);
  }
  writes.Apply(db);
}

TSessionInfo* TNewSessionCache::GetSession(const std::string& sessionID, TDBInterface& db) {
  TDBSessionDatabase adapter(db);
  return GetSession(sessionID, adapter);
}

TSessionInfo* TNewSessionCache::GetUserSession(const std::string& userID, const std::string& ipAddress,
                                               TDBInterface& db) {
  TDBSessionDatabase adapter(db);
  return GetUserSession(userID, ipAddress, adapter);
}

void TNewSessionCache::ReleaseSession(TSessionInfo*& session, TDBInterface& db) {
  TDBSessionDatabase adapter(db);
  ReleaseSession(session, adapter);
}

void TNewSessionCache::InvalidateUserData(const std::string& userID) {
  std::lock_guard<std::mutex> guard(lock_);
  if (TSessionInfo* session = storage_.FindByUser(userID)) session->InvalidateData();
}

void TNewSessionCache::InvalidateAllSessionData() {
  std::lock_guard<std::mutex> guard(lock_);
  storage_.InvalidateAll();
}

int TNewSessionCache::GetSessionCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(storage_.Count());
}

void TNewSessionCache::SetTimeout(TDateTime days) {
  std::lock_guard<std::mutex> guard(lock_);
  storage_.SetTimeout(days);
}

void TNewSessionCache::SetDefaultLayout(const std::string& layout) {
  std::lock_guard<std::mutex> guard(lock_);
  storage_.DefaultLayout = layout;
}

TDateTime TNewSessionCache::GetTimeout() {
  std::lock_guard<std::mutex> guard(lock_);
  return storage_.Timeout;
}

TDateTime TNewSessionCache::GetCheckInterval() {
  std::lock_guard<std::mutex> guard(lock_);
  return storage_.CheckInterval;
}

void TNewSessionCache::LoadSessionsFromDB(TSessionDatabase& db) {
  TDateTime timeout = GetTimeout();
  TDateTime now = clock_.UtcNow();
  for (const TStoredSession& row : db.GetValidSessions(now - kRestoreWindow))
    if (row.LastActivityTime + timeout < now) db.EndSession(row.RowID);

  for (const TStoredSession& row : db.GetValidSessions(clock_.UtcNow() - kRestoreWindow)) {
    if (row.TokenHash.empty()) continue;  // no cookie can ever find it
    std::lock_guard<std::mutex> guard(lock_);
    // A restart within the process keeps the cached sessions.
    if (storage_.FindByHash(row.TokenHash)) continue;
    auto session = std::make_unique<TSessionInfo>();
    session->RowID = row.RowID;
    session->TokenHash = row.TokenHash;
    session->RowActivity = row.LastActivityTime;
    if (storage_.LoadSessionInfo(*session, db)) storage_.AddRestored(std::move(session));
  }
}

void TNewSessionCache::LoadSessionsFromDB(TDBInterface& db) {
  TDBSessionDatabase adapter(db);
  LoadSessionsFromDB(adapter);
}

TDateTime TNewSessionCache::GetUserActivityTime(const std::string& userID, TSessionDatabase& db, TDateTime day) {
  TDateTime from = std::floor(day), until = from + 1;
  TDateTime total = 0;
  for (const auto& [login, last] : db.GetSessionTimes(userID, from, until))
    total += std::min(last, until) - std::max(login, from);
  return total;
}

TDateTime TNewSessionCache::GetUserActivityTime(const std::string& userID, TDBInterface& db, TDateTime day) {
  TDBSessionDatabase adapter(db);
  return GetUserActivityTime(userID, adapter, day);
}

TNewSessionCache& SessionCache() {
  static TNewSessionCache cache;
  return cache;
}

}  // namespace vexo
