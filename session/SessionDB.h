#pragma once
// The session cache's database side over the facade: the SESSIONS rows it mirrors
// and the loading of a session record from USERS, the role's rights and PACS access
// rules, and USERSETTINGS.
#include "db/DBInterface.h"
#include "session/SessionCache.h"

namespace vexo {

class TDBSessionDatabase : public TSessionDatabase {
 public:
  explicit TDBSessionDatabase(TDBInterface& db) : db_(db) {}
  std::string InsertSession(const std::string& userID, const std::string& ipAddress, const std::string& tokenHash,
                            TDateTime now) override;
  void EndSession(const std::string& rowID) override;
  void TouchSession(const std::string& rowID, TDateTime now) override;
  std::vector<TStoredSession> GetValidSessions(TDateTime since) override;
  bool LoadSessionInfo(TSessionInfo& session) override;
  std::vector<std::pair<TDateTime, TDateTime>> GetSessionTimes(const std::string& userID, TDateTime from,
                                                              TDateTime until) override;
  bool AccountActive(const std::string& userID) override;
  uint64_t AccessChangeCount() override;

 private:
  TDBInterface& db_;
};

// Fills the record whose RowID is set: reads its SESSIONS row and the user's USERS
// row (either missing: false, nothing logged; a failed read raises), resets the
// record, then sets the identity (true from here), the access rules, the rights
// (an "admin" login gets every right but "pacs_writeto"; a patient whose role grants
// none gets "web_access") and the settings. A failure in one of these blocks is
// logged and the next block still runs.
bool LoadSessionInfoFromDB(TSessionInfo& session, TDBInterface& db);
// Default settings, overridden key by key by the user's own rows, then the format
// keys; each step logs its failure and the next one still runs.
void LoadUserSettings(TDBInterface& db, TSessionInfo& session);

}  // namespace vexo
