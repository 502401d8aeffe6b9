#pragma once
// The receivers of outgoing notifications: one per subscription (USERNOTIFY row with
// its user) and one per routing row (with its receiving user). TEventReceivers keeps
// them in memory, rebuilds them when the tables changed, follows row writes, hands
// out copies for new jobs and blocks the receivers of a user whose connection failed.
//
// Thread-safety: every public operation of TEventReceivers takes its own lock and no
// other lock while holding it; database reads run before the lock is taken.
// Receivers carry no password: a worker asks the facade for the account's outbound
// passcode when it connects.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "base/DateTime.h"
#include "base/Log.h"

namespace vexo {

struct TReceiver {
  std::string ID;         // USERS.id: key for blocking and user updates
  std::string NotifyID;   // USERNOTIFY.id (empty for routing receivers)
  std::string RoutingID;  // ROUTING.id (empty for subscription receivers)
  std::string IHEID;
  std::string LoginName, AETitle, IPAddress, IPPort;
  bool UseTLS = false;
  int DicomAuthType = 0;
  std::string HL7SendApplication, HL7SendFacility;
  // USERS.status = 1; accounts disabled or pending receive nothing.
  bool AccountActive = true;
  TDateTime BlockedUntil = 0;
  std::string Rule;  // routing rule text (empty for subscription receivers)
  bool RoutingStatus = false;
  bool UseActiveTime = false;
  TDateTime ActiveFrom = 0, ActiveTo = 0;  // times of day (fractions of a day)

  // Takes a different text; a non-empty one is decoded as a routing rule for its
  // active time of day, an empty one leaves the decoded window as it was.
  void SetRule(const std::string& text);
  std::unique_ptr<TReceiver> Clone() const { return std::make_unique<TReceiver>(*this); }
  // now: local date-time; only its time of day matters for the active window.
  bool IsActive(TDateTime now) const;
  std::string GetDescription() const;
};

class TEventReceivers {
 public:
  explicit TEventReceivers(const TClock& clock = TClock::System());
  void SetDBInterface(TDBInterface* db) { db_ = db; }
  void SetLog(TBufferedEventLog* log) { log_ = log; }

  // Rebuilds the list when USERNOTIFY, ROUTING or USERS holds a row newer than the last
  // rebuild. A failed read raises EDBReadError and leaves the list and LastUpdate as
  // they were, so the next check tries again.
  void Reload();
  // A row of users / usernotify / routing was inserted or updated (table in any case).
  void UpdateReceiver(TEventMode mode, const std::string& table, const TBaseDataset& row);
  // Such a row is about to be deleted.
  void RemoveReceiver(const std::string& table, const std::string& id);
  // Copies of the receivers of that transaction that are neither blocked nor inactive.
  std::vector<std::unique_ptr<TReceiver>> FindReceiversWithIHEID(const std::string& iheID);
  void BlockReceiver(const std::string& userID, int seconds);
  int GetCount();
  TDateTime LastCheck() const { return lastCheck_; }
  TDateTime LastUpdate() const { return lastUpdate_; }

 private:
  void Debug(const std::string& text) const;
  void LogCount();

  const TClock& clock_;
  TDBInterface* db_ = nullptr;
  TBufferedEventLog* log_ = nullptr;
  std::mutex lock_;
  std::vector<std::unique_ptr<TReceiver>> list_;
  TDateTime lastCheck_;
  TDateTime lastUpdate_ = -693593;  // 0001-01-01: the first check rebuilds when any table has rows
};

}  // namespace vexo
