/*
 * Keeps an in-memory list of notification receivers in step with three database tables and picks
 * those that may get a given transaction now. Reload builds the whole list from joined rows when a
 * table holds a newer LASTUPDATE, while UpdateReceiver and RemoveReceiver patch it for a single
 * written or deleted row. FindReceiversWithIHEID filters by transaction, block and IsActive, and
 * its callers work on copies, so later changes to the list do not reach them. The list and the
 * receivers in it are guarded by lock_; database reads come before the lock.
 */
#include "notify/EventReceivers.h"

#include <algorithm>
#include <functional>

#include "notify/RoutingRule.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Null and empty alike: an account without address or port cannot be reached.
bool ReceiverHasValue(const TBaseDataset& row, const char* name) { return !RowFieldText(row, name).empty(); }

// The connection columns of a USERS row (or of a joined row carrying them).
void TakeUserColumns(TReceiver& r, const TBaseDataset& user) {
  // Sets account columns only, so a later user update leaves the subscription or routing IDs, the
  // rule and a running block as they are.
  r.ID = RowFieldText(user, "id");
  r.LoginName = RowFieldText(user, "loginname");
  r.AETitle = RowFieldText(user, "aetitle");
  r.IPAddress = RowFieldText(user, "ipaddress");
  r.IPPort = RowFieldText(user, "ipport");
  r.UseTLS = RowFieldText(user, "usetls") == "t";
  const TRepDataItem* auth = user.FieldByName("dicomauthtype");
  r.DicomAuthType = auth && auth->HasValue ? static_cast<int>(auth->GetAsInteger()) : 0;
  r.HL7SendApplication = RowFieldText(user, "hl7sendapplication");
  r.HL7SendFacility = RowFieldText(user, "hl7sendfacility");
  const TRepDataItem* status = user.FieldByName("status");
  // A missing or null status makes the account inactive, although the field itself starts as true.
  r.AccountActive = status && status->HasValue && status->GetAsInteger() == 1;
}

// statusColumn: the routing row's "status" (USERS has a column of that name too).
void TakeRoutingColumns(TReceiver& r, const TBaseDataset& routing, const char* idColumn, const char* statusColumn) {
  // The column names differ by caller: Reload passes "rid" and "rstatus" from its join,
  // UpdateReceiver passes "id" and "status" from a plain ROUTING row.
  r.RoutingID = RowFieldText(routing, idColumn);
  r.SetRule(RowFieldText(routing, "rule"));
  r.RoutingStatus = RowFieldText(routing, statusColumn) == "t";
  // Routing rows carry no transaction of their own, so a search for RAD-16 is what finds these
  // receivers.
  r.IHEID = "RAD-16";
}

}  // namespace

// The order of the checks matters. Subscription receivers have an empty rule and a RoutingStatus
// that stays false, so the empty rule must answer before the status is looked at.
bool TReceiver::IsActive(TDateTime now) const {
  if (!AccountActive) return false;
  if (Rule.empty()) return true;
  if (!RoutingStatus) return false;
  if (!UseActiveTime) return true;
  return InTimeWindow(ActiveFrom, ActiveTo, now);
}

void TReceiver::SetRule(const std::string& text) {
  if (text == Rule) return;
  Rule = text;
  // The old window may stay, because IsActive returns on an empty rule before it reads
  // UseActiveTime.
  if (text.empty()) return;
  TRoutingRule rule;
  rule.DecodeRuleText(text);  // a part that cannot be read leaves the others in force
  UseActiveTime = rule.ActiveTime.Set;
  ActiveFrom = rule.ActiveTime.From;
  ActiveTo = rule.ActiveTime.To;
}

std::string TReceiver::GetDescription() const {
  return "Loginname: " + LoginName + ", AETitle: " + AETitle + ", IHE ID: " + IHEID + ", IP Address: " + IPAddress +
         ", ID: " + ID + ".";
}

// Dates count in days, so LastCheck() starts exactly one day in the past.
TEventReceivers::TEventReceivers(const TClock& clock) : clock_(clock), lastCheck_(clock.Now() - 1) {}

void TEventReceivers::Debug(const std::string& text) const {
  if (log_) log_->Debug("[UserNotifier] " + text);
}

// Reads list_ without locking, so the caller must hold lock_. Calling GetCount() here instead
// would lock the same non-recursive mutex twice.
void TEventReceivers::LogCount() {
  Debug("Event receiver count: " + std::to_string(list_.size()) + ".");
}

void TEventReceivers::Reload() {
  // Set before anything can return or raise, so a failed check moves LastCheck() too.
  lastCheck_ = clock_.Now();
  if (!db_) return;
  // The newest change of the three tables; every read that fails raises before the
  // list or LastUpdate is touched.
  TDateTime newest = lastUpdate_;
  for (const char* table : {"USERNOTIFY", "ROUTING", "USERS"}) {
    auto rows = db_->SelectDatasets(std::string("SELECT ID, LASTUPDATE FROM ") + table + " order by LASTUPDATE desc",
                                    {}, 1);
    if (rows && rows->Count() > 0) {
      const TRepDataItem* item = rows->GetItem(0).FieldByName("lastupdate");
      if (item && item->HasValue) newest = std::max(newest, item->GetAsDateTime());
    }
  }
  // An equal date is no change. Deleting a row cannot raise newest, so a deletion alone causes no
  // rebuild; RemoveReceiver takes care of it.
  if (!(lastUpdate_ < newest)) return;
  auto subscriptions = db_->SelectDatasets(
      "SELECT u.*, un.id as unid, un.IHEID FROM USERNOTIFY un left join USERS u on (u.ID = un.USERID)", {}, 10000);
  // u.* already brings an id and a status, so those of the routing row are renamed to keep both
  // readable.
  auto routes = db_->SelectDatasets(
      "SELECT u.*, r.ID as rid, r.STATUS as rstatus, r.ENHANCED, r.RULE FROM ROUTING r left join users u on "
      "(u.id = r.RECEIVER)",
      {}, 10000);
  // The new list is built aside without the lock, so searches go on with the old one until the
  // swap.
  std::vector<std::unique_ptr<TReceiver>> fresh;
  // Shared by both queries. The left joins give null user columns when the user is gone, and such
  // rows drop out here with those lacking an address or port.
  auto take = [&](const TBaseDataList* rows, const std::function<void(TReceiver&, const TBaseDataset&)>& fill) {
    for (size_t i = 0; rows && i < rows->Count(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      if (!ReceiverHasValue(row, "id") || !ReceiverHasValue(row, "ipaddress") || !ReceiverHasValue(row, "ipport"))
        continue;
      auto r = std::make_unique<TReceiver>();
      TakeUserColumns(*r, row);
      fill(*r, row);
      fresh.push_back(std::move(r));
    }
  };
  take(subscriptions.get(), [](TReceiver& r, const TBaseDataset& row) {
    r.NotifyID = RowFieldText(row, "unid");
    r.IHEID = RowFieldText(row, "iheid");
  });
  take(routes.get(), [](TReceiver& r, const TBaseDataset& row) { TakeRoutingColumns(r, row, "rid", "rstatus"); });
  // One day back passes the BlockedUntil < now test at once; a rebuilt receiver starts unblocked
  // even if its predecessor was blocked.
  for (auto& r : fresh) r->BlockedUntil = clock_.Now() - 1;
  std::lock_guard<std::mutex> guard(lock_);
  list_ = std::move(fresh);
  for (const auto& r : list_) Debug("Updated event receiver - " + r->GetDescription());
  lastUpdate_ = newest;
  LogCount();
}

void TEventReceivers::UpdateReceiver(TEventMode mode, const std::string& table, const TBaseDataset& row) {
  const std::string name = LowerCase(table);
  const std::string id = RowFieldText(row, "id");
  if (mode == nmCreate && (name == "usernotify" || name == "routing")) {
    if (!db_) return;
    // The written row only names its user, under a different column per table; the connection data
    // has to come from USERS.
    auto user = db_->GetDatasetByID("USERS", RowFieldText(row, name == "usernotify" ? "userid" : "receiver"));
    if (!user) return;
    auto r = std::make_unique<TReceiver>();
    TakeUserColumns(*r, *user);
    if (name == "usernotify") {
      r->NotifyID = id;
      r->IHEID = RowFieldText(row, "iheid");
    } else {
      TakeRoutingColumns(*r, row, "id", "status");
    }
    r->BlockedUntil = clock_.Now() - 1;
    std::lock_guard<std::mutex> guard(lock_);
    Debug("Updated event receiver - " + r->GetDescription());
    list_.push_back(std::move(r));
    LogCount();
    return;
  }
  if (mode != nmWrite) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (name == "users") {
    // No early exit: one user can stand behind several subscriptions and routes.
    for (auto& r : list_) {
      if (r->ID != id) continue;
      TakeUserColumns(*r, row);
      Debug("Updated event receiver - " + r->GetDescription());
    }
    LogCount();
    return;
  }
  const bool notify = name == "usernotify";
  if (!notify && name != "routing") return;
  // Receivers of the other kind have an empty ID in the compared field, so an empty id must match
  // nothing.
  auto it = std::find_if(list_.begin(), list_.end(), [&](const auto& r) {
    return !id.empty() && (notify ? r->NotifyID : r->RoutingID) == id;
  });
  if (it == list_.end()) return;
  TReceiver& r = **it;
  if (notify) {
    r.IHEID = RowFieldText(row, "iheid");
  } else {
    r.SetRule(RowFieldText(row, "rule"));
    r.RoutingStatus = RowFieldText(row, "status") == "t";
  }
  Debug("Updated event receiver - " + r.GetDescription());
  LogCount();
}

void TEventReceivers::RemoveReceiver(const std::string& table, const std::string& id) {
  const std::string name = LowerCase(table);
  std::lock_guard<std::mutex> guard(lock_);
  auto matches = [&](const TReceiver& r) {
    if (name == "users") return r.ID == id;
    if (name == "usernotify") return !r.NotifyID.empty() && r.NotifyID == id;
    if (name == "routing") return !r.RoutingID.empty() && r.RoutingID == id;
    return false;
  };
  bool removed = false;
  for (auto it = list_.begin(); it != list_.end();) {
    if (matches(**it)) {
      Debug("Remove event receiver - " + (*it)->GetDescription());
      // erase() invalidates the iterator and returns the next one, so only the other branch steps
      // forward.
      it = list_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) LogCount();
}

std::vector<std::unique_ptr<TReceiver>> TEventReceivers::FindReceiversWithIHEID(const std::string& iheID) {
  const TDateTime now = clock_.Now();
  std::vector<std::unique_ptr<TReceiver>> copies;
  std::lock_guard<std::mutex> guard(lock_);
  // The block ends strictly after its time: blocked until 12:01:00, a receiver is still left out
  // at 12:01:00 and found at 12:01:01.
  for (const auto& r : list_)
    if (r->IHEID == iheID && r->BlockedUntil < now && r->IsActive(now)) copies.push_back(r->Clone());
  return copies;
}

void TEventReceivers::BlockReceiver(const std::string& userID, int seconds) {
  Debug("Blocking user " + userID + " for " + std::to_string(seconds) + " seconds.");
  // Seconds become a fraction of a day, so 60 gives about 0.00069; an integer divisor would give
  // 0. A new block replaces the old end time, even a later one.
  const TDateTime until = clock_.Now() + seconds / 86400.0;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& r : list_)
    if (r->ID == userID) r->BlockedUntil = until;
}

int TEventReceivers::GetCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(list_.size());
}

}  // namespace vexo
