#include "session/SessionDB.h"

#include <array>
#include <climits>
#include <functional>
#include <mutex>

#include "base/Log.h"
#include "base/RequestCancel.h"
#include "base/StrUtils.h"
#include "db/KeptWrites.h"

namespace vexo {

namespace {

constexpr int32_t kMaxRows = 10000;

const char* const kAccessRulesSQL =
    "SELECT par.rule FROM PACSACCESSRULES par "
    "left join RELROLESPACSACCESSRULES rrp on (par.id = rrp.PACSACCESSRULEID) "
    "left join USERS u on (u.ROLEID = rrp.ROLEID) where u.id = :0";
const char* const kRightsSQL =
    "SELECT r.name FROM RIGHTS r "
    "left join RELROLESRIGHTS rrr on (r.id = rrr.RIGHTID) "
    "left join USERS u on (u.ROLEID = rrr.ROLEID) where u.id = :0";

TRepDataItem& Column(const TBaseDataset& row, const char* name) {
  TRepDataItem* item = row.FieldByName(name);
  if (!item) throw ESessionException(std::string("Column not found: ") + name);
  return *item;
}

std::string Text(const TBaseDataset& row, const char* name) { return Column(row, name).GetAsString(); }

// Timestamp text for statements; the values are the cache's own times, never input.
std::string TimestampText(TDateTime t) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", t); }

void LogFailure(const std::string& text, const std::exception& e) {
  ServerLog().Error("[Session Cache] " + text + " Message: " + e.what());
}

template <typename F>
void Guarded(const char* text, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    // A cancelled request's statement fails as any other: see LoadSessionInfoFromDB.
    if (RequestCancelled()) throw ERequestCancelled("The request was cancelled.");
    LogFailure(text, e);
  }
}

// Every write of a SESSIONS row in this process (renewals and ends from parallel
// associations and web requests of one user) runs under the stripe of its row id:
// two writes of one row never meet in the database, where the later one would fail
// with an update conflict, and each reads the row the one before it wrote.
std::mutex& RowWriteLock(const std::string& rowID) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(rowID) % stripes.size()];
}

}  // namespace

bool LoadSessionInfoFromDB(TSessionInfo& session, TDBInterface& db) {
  auto sessionRow = db.GetDatasetByID("SESSIONS", session.RowID);
  if (!sessionRow) return false;
  auto user = db.GetDatasetByID("USERS", Text(*sessionRow, "userid"));
  if (!user) return false;
  session.Reset();
  // A load cut short by a cancel (the stop of the server ending the request) leaves
  // the record partly filled: it is marked stale, so that the next holder loads it
  // again, and the cancel reaches the caller. Left as loaded, the cached session would
  // lack rights (and settings) until it ends, for the same user after a restart too.
  struct TStaleUnlessDone {
    TSessionInfo& session;
    bool done = false;
    ~TStaleUnlessDone() {
      if (!done) session.InvalidateData();
    }
  } stale{session};
  bool result = false;
  Guarded("Exception in TSessionCache.LoadSessionInfoFromDB while setting core values.", [&] {
    session.IPAddress = Text(*user, "ipaddress");
    session.LoginName = Text(*user, "loginname");
    if (session.LoginName == "admin") session.AddRight("admin_isadmin");
    session.RealName = Text(*user, "realname");
    session.EMail = Text(*user, "email");
    session.UserID = Text(*user, "id");
    session.AETitle = Text(*user, "aetitle");
    session.UserType = UserTypeFromText(Text(*user, "usertype"));
    result = true;
  });
  Guarded("Exception in TSessionCache.LoadSessionInfoFromDB while loading rights.", [&] {
    auto rows = db.SelectDatasets(kAccessRulesSQL, {session.UserID}, kMaxRows);
    for (size_t i = 0; i < rows->Count(); ++i) session.AccessRules.push_back(rows->GetItem(i).GetItem(0).GetAsString());
  });
  Guarded("Exception in TSessionCache.LoadSessionInfoFromDB while loading rights.", [&] {
    auto rows = db.SelectDatasets(kRightsSQL, {session.UserID}, kMaxRows);
    for (size_t i = 0; i < rows->Count(); ++i) session.AddRight(rows->GetItem(i).GetItem(0).GetAsString());
    if (rows->Count() == 0 && session.UserType == utPatient) session.AddRight("web_access");
  });
  Guarded("Exception in TSessionCache.LoadSessionInfoFromDB while setting admin rights.", [&] {
    if (!session.HasRight("admin_isadmin")) return;
    auto rows = db.GetDatasetsOfTable("RIGHTS", kMaxRows);
    for (size_t i = 0; i < rows->Count(); ++i) {
      std::string name = Text(rows->GetItem(i), "name");
      if (!SameText(name, "pacs_writeto")) session.AddRight(name);
    }
  });
  Guarded("Exception in TSessionCache.LoadSessionInfoFromDB while LoadUserSettings.",
          [&] { LoadUserSettings(db, session); });
  stale.done = true;
  return result;
}

void LoadUserSettings(TDBInterface& db, TSessionInfo& session) {
  auto key = [](const TBaseDataset& row) { return Text(row, "module") + "." + Text(row, "name"); };
  if (!session.UserID.empty()) {
    Guarded("Exception in LoadUserSettings while loading defaults.", [&] {
      auto rows = db.GetUserSettings("");
      for (size_t i = 0; i < rows->Count(); ++i) {
        const TBaseDataset& row = rows->GetItem(i);
        // A repeated default row keeps the first value.
        if (!session.Settings.Contains(key(row))) session.Settings.Add(key(row), Text(row, "setting"));
      }
    });
    Guarded("Exception in LoadUserSettings while loading user specific settings.", [&] {
      auto rows = db.GetUserSettings(session.UserID);
      for (size_t i = 0; i < rows->Count(); ++i)
        session.Settings.SetValue(key(rows->GetItem(i)), Text(rows->GetItem(i), "setting"));
    });
  }
  // A reload starts from the built-in language, formats and layout, so that a format
  // key whose row was removed ("Default" chosen again) no longer applies: the web
  // dispatch then picks the language per request and the cache the default layout.
  session.Language.clear();
  session.FormatSettings = DefaultFormatSettings;
  session.Layout.clear();
  Guarded("Exception in LoadUserSettings while setting shortcuts.", [&] { session.ApplyFormatSettings(); });
}

// ---------------------------------------------------------------------------
// TDBSessionDatabase

std::string TDBSessionDatabase::InsertSession(const std::string& userID, const std::string& ipAddress,
                                              const std::string& tokenHash, TDateTime now) {
  auto row = db_.CreateDataset("SESSIONS");
  if (!row) return "";
  Column(*row, "ipaddress").SetAsString(ipAddress);
  Column(*row, "userid").SetAsString(userID);
  Column(*row, "logintime").SetAsDateTime(now);
  Column(*row, "lastactivitytime").SetAsDateTime(now);
  Column(*row, "valid").SetAsString("T");
  Column(*row, "tokenhash").SetAsString(tokenHash);
  // The session is this server's own bookkeeping: a push that missed a peer does not
  // refuse the login or association (the comparison brings the row there later), nor
  // is it a write the login's answer speaks of.
  TKeptWritesAside bookkeeping;
  if (!db_.InsertDataset("SESSIONS", *row)) return "";
  return row->GetItem(0).GetAsString();
}

void TDBSessionDatabase::EndSession(const std::string& rowID) {
  TKeptWritesAside bookkeeping;  // as the session's insert
  std::lock_guard<std::mutex> guard(RowWriteLock(rowID));
  auto row = db_.GetDatasetByID("SESSIONS", rowID);
  if (!row || Text(*row, "valid") == "F") return;
  Column(*row, "valid").SetAsString("F");
  db_.UpdateDataset("SESSIONS", *row);
}

void TDBSessionDatabase::TouchSession(const std::string& rowID, TDateTime now) {
  TKeptWritesAside bookkeeping;  // as the session's insert
  std::lock_guard<std::mutex> guard(RowWriteLock(rowID));
  auto row = db_.GetDatasetByID("SESSIONS", rowID);
  if (!row) return;
  // A renewal that lost to an end, or to a renewal with a later time, has nothing
  // left to say: an ended session is never revived, the activity time never goes back.
  if (Text(*row, "valid") != "T") return;
  const TRepDataItem& last = Column(*row, "lastactivitytime");
  if (last.HasValue && last.GetAsDateTime() >= now) return;
  Column(*row, "lastactivitytime").SetAsDateTime(now);
  db_.UpdateDataset("SESSIONS", *row);
}

std::vector<TStoredSession> TDBSessionDatabase::GetValidSessions(TDateTime since) {
  auto rows = db_.SelectDatasets("select * from sessions s where (lastupdate >= cast('" + TimestampText(since) +
                                     "' as timestamp)) and (valid = 'T')",
                                 {}, INT32_MAX);
  std::vector<TStoredSession> result;
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    TStoredSession s;
    s.RowID = Text(row, "id");
    s.UserID = Text(row, "userid");
    s.TokenHash = Text(row, "tokenhash");
    s.LastActivityTime = Column(row, "lastactivitytime").GetAsDateTime();
    result.push_back(s);
  }
  return result;
}

bool TDBSessionDatabase::LoadSessionInfo(TSessionInfo& session) { return LoadSessionInfoFromDB(session, db_); }

bool TDBSessionDatabase::AccountActive(const std::string& userID) {
  if (userID.empty()) return false;
  // One indexed row by its key: the cheap question every request asks.
  auto rows = db_.SelectDatasetsReadOnly("select status from USERS where id = :0", {userID}, 1);
  if (rows->Count() == 0) return false;
  const TRepDataItem& status = rows->GetItem(0).GetItem(0);
  return status.HasValue && status.GetAsInteger() == 1;
}

uint64_t TDBSessionDatabase::AccessChangeCount() { return TCustomLocalDatabase::AccessChangeCount(); }

std::vector<std::pair<TDateTime, TDateTime>> TDBSessionDatabase::GetSessionTimes(const std::string& userID,
                                                                                TDateTime from, TDateTime until) {
  auto rows = db_.SelectDatasets("select logintime, lastactivitytime from sessions where userid = :0 and "
                                 "(logintime < cast('" + TimestampText(until) + "' as timestamp) and "
                                 "lastactivitytime >= cast('" + TimestampText(from) + "' as timestamp)) "
                                 "order by logintime",
                                 {userID}, kMaxRows);
  std::vector<std::pair<TDateTime, TDateTime>> result;
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TRepDataItem& login = Column(rows->GetItem(i), "logintime");
    const TRepDataItem& last = Column(rows->GetItem(i), "lastactivitytime");
    if (login.HasValue && last.HasValue) result.emplace_back(login.GetAsDateTime(), last.GetAsDateTime());
  }
  return result;
}

}  // namespace vexo
