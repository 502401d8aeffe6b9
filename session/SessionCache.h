#pragma once
// The process-wide session cache: every live session in memory, keyed by the hash
// of its token and by user id, mirrored in a row of table SESSIONS, counted by its
// holders, renewed and ended by its time-out, and reloaded when its user's data was
// declared stale.
//
// Contract for holders: every session obtained from GetSession or GetUserSession is
// released exactly once with ReleaseSession, whatever happens in between; a page
// that only borrowed a session from its parent never releases it. The record stays
// valid (never freed, its containers never rewritten) while it is held.
//
// Tokens: a session's token is 40 random hexadecimal characters (ID), unrelated to
// the identifier of its SESSIONS row; the table holds only the token's SHA-256, so a
// copy of the table (it replicates) lets nobody ride a session. Sessions restored at
// start-up are keyed by that hash; the cookie that carries the token finds them.
//
// One lock serialises the indexes, the reference counts, the time-outs, the sweep and
// the reloading of stale session data. Database writes (a new SESSIONS row, a
// renewal, an ended session) are made after the lock is released, so logins and
// releases of other sessions never wait for them: the cache's state is decided under
// the lock first, and a row the cache no longer knows is only written, never read
// back. A new session's row and record are made before it is indexed, where no other
// thread can see it; when another login of the same user indexed a session meanwhile,
// that one is shared and the new row ends at once. Reads of a cached record's data
// (the reload of stale data, the restore at start-up) still run under the lock,
// so the facade's own locks nest inside it there. The lock is not re-entrant: an
// observer of the facade's SESSIONS, USERS or USERSETTINGS events must not call back
// into the cache on the writing thread.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/SessionInfo.h"

namespace vexo {

class TDBInterface;

// A SESSIONS row as the restore at start-up reads it.
struct TStoredSession {
  std::string RowID;
  std::string UserID;
  std::string TokenHash;
  TDateTime LastActivityTime = 0;
};

// What the cache needs of the database. TDBSessionDatabase (SessionDB.h) implements it
// over the database facade; a failed read raises and the exception reaches the
// cache's caller.
class TSessionDatabase {
 public:
  virtual ~TSessionDatabase() = default;
  // Inserts a SESSIONS row (valid "T", login and activity time now); its identifier,
  // empty when the insert failed.
  virtual std::string InsertSession(const std::string& userID, const std::string& ipAddress,
                                    const std::string& tokenHash, TDateTime now) = 0;
  // valid := "F" on the row, when it exists. Must be safe to call from parallel
  // threads for one row.
  virtual void EndSession(const std::string& rowID) = 0;
  // lastactivitytime := now on the row, when it exists, is still valid and holds an
  // earlier time (a renewal that lost to an end or a later renewal is skipped). Must
  // be safe to call from parallel threads for one row.
  virtual void TouchSession(const std::string& rowID, TDateTime now) = 0;
  // The rows still marked valid whose lastupdate is at or after since, in the
  // database's order.
  virtual std::vector<TStoredSession> GetValidSessions(TDateTime since) = 0;
  // Fills the record whose RowID is set from its SESSIONS row and its user (identity,
  // access rules, rights, settings and formats); false when either row is missing
  // or the identity could not be read. Does not set TimeOut or the default layout.
  virtual bool LoadSessionInfo(TSessionInfo& session) = 0;
  // (logintime, lastactivitytime) of the user's sessions that began before until and
  // were active at or after from, by login time.
  virtual std::vector<std::pair<TDateTime, TDateTime>> GetSessionTimes(const std::string& userID, TDateTime from,
                                                                      TDateTime until) = 0;
  // Whether the user's account still opens sessions: its USERS row is there and
  // active (status 1), as a login asks. Read afresh at every call: an account an
  // administrator deleted or disabled ends its sessions at their next request.
  virtual bool AccountActive(const std::string& userID) = 0;
  // How many committed writes changed an account, a role, a right or an access rule,
  // whoever wrote them (a page, the REST tables, the database editor, a replication
  // peer's rows). Reads nothing: it is asked at every request.
  virtual uint64_t AccessChangeCount() = 0;
};

// SESSIONS writes decided under the cache's lock, made once it is released.
struct TPendingSessionWrites {
  std::vector<std::pair<std::string, TDateTime>> Touched;  // row, new activity time
  std::vector<std::string> Ended;                          // rows to mark invalid
  // Renewals first, then ends. Every write is tried; the first failure is raised
  // after the others.
  void Apply(TSessionDatabase& db);
};

// The indexes and settings of the cache. Every method expects the cache's lock held.
class TActiveSessionStorage {
 public:
  static constexpr int32_t kSweepEvery = 4095;  // releases between two sweeps
  static constexpr TDateTime kTenMinutes = 10.0 / 1440;
  static constexpr TDateTime kFiveMinutes = 5.0 / 1440;

  explicit TActiveSessionStorage(const TClock& clock) : clock_(clock) {}
  ~TActiveSessionStorage();

  std::string DefaultLayout;
  TDateTime Timeout = kTenMinutes;
  TDateTime CheckInterval = kFiveMinutes;  // least time between two renewals
  int32_t ReleaseCounter = 0;

  // Timeout := days; CheckInterval := half of it below ten minutes, else five minutes.
  void SetTimeout(TDateTime days);
  // Token hash -> session (owned) and user id -> token hash.
  TSessionInfo* FindByHash(const std::string& hash) const;
  TSessionInfo* FindByUser(const std::string& userID) const;
  size_t Count() const { return sessions_.size(); }
  // Whether the session's time-out has passed while nobody holds it (a held session
  // is in use, whatever its time-out says).
  bool TimedOut(const TSessionInfo& session) const;
  // The user's indexed session when it can serve a login: not timed out and with a
  // token this process knows.
  TSessionInfo* FindLiveByUser(const std::string& userID) const;
  // Caches and indexes a new record whose row was written and data loaded; it replaces
  // the user's indexed session, if any. The record has no holder.
  TSessionInfo* AddCreated(std::unique_ptr<TSessionInfo> session);
  // Loads a record (see Loaded).
  bool LoadSessionInfo(TSessionInfo& session, TSessionDatabase& db);
  // After a load: TimeOut := now + Timeout; Layout := DefaultLayout when empty.
  void Loaded(TSessionInfo& session) const;
  // Drops one reference; ends, renews or reloads the session (the reload reads db,
  // the writes go to writes). session becomes nullptr when it ended. Does not count
  // towards the sweep.
  void ReleaseSession(TSessionInfo*& session, TSessionDatabase& db, TPendingSessionWrites& writes);
  // Whether the record's data must be read again: declared stale, or read before the
  // database's last change of an account, role, right or access rule (the record is
  // then declared stale).
  bool Stale(TSessionInfo& session, TSessionDatabase& db);
  // Reads a stale record again when nobody holds it, so that its next holder already
  // works with the changed rights, access rules and settings; when the read no longer
  // finds its row or user, the session ends (session becomes nullptr).
  void RefreshUnheld(TSessionInfo*& session, TSessionDatabase& db, TPendingSessionWrites& writes);
  // Counts a release and sweeps at every kSweepEvery-th.
  void CountRelease(TPendingSessionWrites& writes);
  // Ends every unheld session that is invalid, timed out or stale.
  void RemoveExpiredSessions(TPendingSessionWrites& writes);
  // Takes the session out of the user index, so that its user can get a fresh one; it
  // is marked invalid and ends at its last release.
  void Detach(TSessionInfo& session);
  // Caches a restored record unless its user or its hash is cached; false when not taken.
  bool AddRestored(std::unique_ptr<TSessionInfo> session);
  void InvalidateAll();

 private:
  void EndSession(TSessionInfo*& session, TPendingSessionWrites& writes);
  void Index(std::unique_ptr<TSessionInfo> session);
  const TClock& clock_;
  std::unordered_map<std::string, std::unique_ptr<TSessionInfo>> sessions_;
  std::unordered_map<std::string, std::string> userSessions_;
};

class TNewSessionCache {
 public:
  explicit TNewSessionCache(const TClock& clock = TClock::System());
  TNewSessionCache(const TNewSessionCache&) = delete;
  TNewSessionCache& operator=(const TNewSessionCache&) = delete;

  // The session whose token is sessionID, with one more holder; nullptr for a token
  // that is not 40 characters long or not cached, and for a session that was ended or
  // timed out, which then ends (at once, or at the last release of a request that
  // still holds it). Stale data of a session nobody holds is read again first (a
  // change of the user's role, of a role's rights or of an access rule, by any
  // writer, counts from the next request on); nullptr when that read ends the
  // session. The account is looked at on every call (after the
  // cache's lock is released): a session whose account was deleted or disabled
  // ends as a timed-out one does, and its user's next login gets a new session.
  TSessionInfo* GetSession(const std::string& sessionID, TSessionDatabase& db);
  // The user's live session, or a new one (new token and SESSIONS row), with one more
  // holder; nullptr when none could be made. Logins of one user at the same moment
  // get one session. A cached session's stale data is read again as by GetSession. A cached session that timed out,
  // whose token this process does not know (restored at start-up and not yet
  // presented), or whose data is stale while others hold it (an association or job
  // begun after a change of rights never works with the old ones), is replaced by a
  // new one; the old one ends at its last release.
  TSessionInfo* GetUserSession(const std::string& userID, const std::string& ipAddress, TSessionDatabase& db);
  // Drops the caller's reference; may end the session (session becomes nullptr),
  // renew its time-out, reload its data, and sweep. nullptr is ignored.
  void ReleaseSession(TSessionInfo*& session, TSessionDatabase& db);
  // The facade forms of the three above.
  TSessionInfo* GetSession(const std::string& sessionID, TDBInterface& db);
  TSessionInfo* GetUserSession(const std::string& userID, const std::string& ipAddress, TDBInterface& db);
  void ReleaseSession(TSessionInfo*& session, TDBInterface& db);

  // Declare the data of the user's cached session (of every cached session) stale.
  void InvalidateUserData(const std::string& userID);
  void InvalidateAllSessionData();
  int GetSessionCount();
  void SetTimeout(TDateTime days);
  void SetDefaultLayout(const std::string& layout);
  TDateTime GetTimeout();
  TDateTime GetCheckInterval();

  // At start-up: ends the valid rows of the last 7 days idle longer than the time-out,
  // then caches the remaining valid rows by their token hash (the first row of a user
  // wins), each with a full time-out from now.
  void LoadSessionsFromDB(TSessionDatabase& db);
  void LoadSessionsFromDB(TDBInterface& db);
  // Days the user spent in sessions on the day of `day`; reads the database only.
  TDateTime GetUserActivityTime(const std::string& userID, TSessionDatabase& db, TDateTime day);
  TDateTime GetUserActivityTime(const std::string& userID, TDBInterface& db, TDateTime day);

  // The SHA-256 of a token as the SESSIONS rows hold it.
  static std::string TokenHash(const std::string& token);

 private:
  // session (held by the caller) when its account is active; else the caller's
  // reference is dropped, the session ends and the result is nullptr.
  TSessionInfo* KeepIfAccountActive(TSessionInfo* session, TSessionDatabase& db);

  const TClock& clock_;
  std::mutex lock_;
  TActiveSessionStorage storage_;
};

// The process's session cache, made at first use and kept across server restarts.
TNewSessionCache& SessionCache();

}  // namespace vexo
