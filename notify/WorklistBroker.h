#pragma once
// The worklist broker: one handler thread per running worklist rule turns
// incoming orders (WORKLISTINPUTDATA rows of data type "dicom", written by the
// HL7 interface and the incoming data pages) into modality worklist entries
// through the worklist database writer, and records one WORKLISTSTATUS row per
// rule and input row. Among replicating servers an order is handled once, by the
// server that received it (the input row's RECEIVEDBY, TDBInterface::ServerIdentity):
// the rows it writes replicate, and the other servers' rules leave that input alone.
// The running rules of one server handle an input row together: the handler that
// takes it first removes and writes for every rule that has not handled it yet, in
// one write with their status rows.
//
// The broker thread looks for changed rules every RuleCheckMs; a change made on
// this server reaches it at once as a database write event of the notification
// hub. Every change of a rule row replaces its handler; stopping a rule removes
// it. A rule owes the input rows that arrived while it ran: the handler that a
// change or a stop ends records each row it had not handled yet (younger than
// InputAgeSeconds, or waiting behind others) as "r" (retry), and the rule's next
// handler, made from the rule as it then stands, handles those first; its outcome
// takes the "r" row's place. Rows that arrive while a rule is stopped are not owed.
//
// Threads: the broker's Lock guards Handlers and is taken alone (a handler is
// stopped and joined under it); the handlers touch only their own fields, and
// each handler reloads its targets at the start of every pass on its own
// thread, so a change of users or groups never reaches a handler from the
// writing thread.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "notify/UserNotifier.h"
#include "notify/WorklistBrokerWriter.h"
#include "notify/WorklistRule.h"
#include "base/DateTime.h"
#include "base/Thread.h"

namespace vexo {

class TBaseDataset;
class TDBInterface;
class TDBWriteSet;
class TDicomDataset;

enum TOrderManagmentMessage { ommAdd, ommAddOrUpdate, ommDelete };
enum TWorklistRuleHandlerStatus { wrsSuccess, wrsFailed, wrsNoMatch, wrsDuplicate, wrsRetry };

// "add", "addorupdate", "delete" (WORKLISTINPUTDATA.MESSAGETYPE).
const char *OrderManagmentMessageCode(TOrderManagmentMessage message);
// "Add", "Add or update", "Delete".
const char *OrderManagmentMessageCaption(TOrderManagmentMessage message);
// "s", "f", "n", "d", "r" (WORKLISTSTATUS.WORKLISTDATASTATUS).
const char *WorklistRuleHandlerStatusCode(TWorklistRuleHandlerStatus status);

// The waits of the broker and its handlers.
struct TWorklistBrokerTiming {
  long RuleCheckMs = 10000;    // between two looks at WORKLISTRULE
  long IdlePauseMs = 5000;     // after a pass that handled no input row
  double InputAgeSeconds = 5;  // younger input rows wait for a later pass
  int MaxRowAttempts = 3;      // passes that may fail on one row before it is recorded as failed
};

class TWorklistBrokerRuleHandler : public TThread {
 public:
  TWorklistBrokerRuleHandler(const TClock &clock, const TWorklistBrokerTiming &timing);
  void SetDBInterface(TDBInterface *db) { db_ = db; }
  // Takes the rule row before the handler starts: copies its columns, finds
  // where the last run ended (writing the rule's first status row when it has
  // none) and decodes the rule text. Raises "Settings already applied." the
  // second time.
  void LoadSettings(const TBaseDataset &row);
  // Whether the input data set passes the rule (an exception: it does not).
  bool InputAppliesToRule(TDicomDataset &dataset);
  // One pass over the input rows that are new to the rule, and those recorded for it
  // as waiting, old enough; the number handled. Each row's removals, orders and
  // status row are written whole or not at all. Raises when a row fails and may be
  // tried again; a row that failed MaxRowAttempts passes gets a failed status row
  // and nothing else.
  int RunPass();
  // After the handler's thread ended because its rule changed or stopped at until:
  // records every input row from before until that the rule has not handled, whatever
  // its age, as waiting ("r"), for the rule's next handler. Raises when the write
  // fails.
  void RecordWaitingRows(TDateTime until);

  std::string RuleID, Name, Status, RuleText, ModalityID, GroupID, ModalityType;
  TDateTime RuleLastUpdate = 0;
  TWorklistRule Rule;

 protected:
  void Execute() override;

 private:
  struct TTarget {
    std::string ID, AETitle, Modality;
  };
  void LoadTargets();
  void AddTargets(const TBaseDataList &rows);
  // The input rows of data type "dicom" received here that arrived before `to` and
  // are new to the rule since it last changed (none of its status rows names them),
  // newest first.
  std::unique_ptr<TBaseDataList> NewInputRows(TDateTime to);
  // The rows recorded as waiting for the rule that are old enough (before `to`), kept
  // in rows; the records of input rows that are gone are removed.
  void AddWaitingRows(std::vector<std::unique_ptr<TBaseDataset>> &rows, TDateTime to);
  // Handles the input row, with the other groups of its message that this rule has
  // not handled, for this rule and every other running rule of this server that has
  // not handled it yet and whose targets are known: the removals of all of them come
  // first, then their orders, and everything is written with their status rows in one
  // write, so that an order that moves from one rule's modality to another's is
  // removed and written anew as one change, and the procedures an update of several
  // groups writes in place of the order's keep each one's identifiers. A row that
  // another rule's handler took meanwhile is left alone. Raises, having written
  // nothing, when the write fails.
  void HandleInputRow(const TBaseDataset &row);
  // The row and the other input rows of its message, which one HL7 order message wrote
  // one per ORC/OBR group (the same placer order number, receiver and the filler order
  // number the listener made for the message); copies, the row first.
  std::vector<std::unique_ptr<TBaseDataset>> MessageRows(const TBaseDataset &row);
  // The rules besides this one that take the input row with it: running, changed no
  // later than the row, without a status row for it and with targets.
  std::vector<std::unique_ptr<TWorklistBrokerRuleHandler>> FellowRules(const TBaseDataset &row,
                                                                       const std::vector<std::string> &done);
  // What the rule makes of the input row, added to the set: the outcome.
  TWorklistRuleHandlerStatus AddOrders(TDBWriteSet &set, TWorklistDBWriter &writer, TDicomDataset &dataset,
                                       const TBaseDataset &row, int removed);
  // Adds the rule's status row for the input row to the set, in place of the rule's
  // waiting record of it, if any.
  void AddStatus(TDBWriteSet &set, const TBaseDataset &row, TWorklistRuleHandlerStatus status);
  // Adds to the set the deletes of the rule's waiting records of the input row.
  void DropWaitingRecords(TDBWriteSet &set, const std::string &inputID);

  const TClock &clock_;
  const TWorklistBrokerTiming timing_;
  TDBInterface *db_ = nullptr;
  std::vector<TTarget> targets_;
  TDateTime lastWorklistDate_ = 0;
  std::map<std::string, int> failedAttempts_;  // input row id -> passes it failed
  std::vector<std::string> waiting_;            // input row ids recorded as waiting for the rule
};

class TWorklistBroker : public TDBEventObserver, private TThread {
 public:
  explicit TWorklistBroker(const TClock &clock = TClock::System(), const TWorklistBrokerTiming &timing = {});
  // Stops the thread and every handler.
  ~TWorklistBroker() override;

  void SetDBInterface(TDBInterface *db) { db_ = db; }
  // For the handlers made from now on.
  void SetTiming(const TWorklistBrokerTiming &timing);
  void Start();
  // Ends the broker thread, then stops and frees every handler; later events and
  // synchronisations start none.
  void Stop();

  // The hub's observer entry; runs on the thread that wrote the row.
  void ObservedChanged(const TEventRecord &event) override;
  void HandleDBEvent(const std::string &tableName, const std::string &id, TEventMode mode);
  // Makes the handlers match the running rules.
  void SyncHandlers();
  // The rule ids of the running handlers, in list order.
  std::vector<std::string> HandlerRuleIDs();

 protected:
  void Execute() override;

 private:
  // Stops and frees the handler; with owedUntil (its rule's change, which did not
  // delete it) the handler first records the rows the rule owes.
  void RemoveHandler(size_t index, const char *removingText, const char *countText, TDateTime owedUntil = 0);

  const TClock &clock_;
  TDBInterface *db_ = nullptr;
  TDateTime lastRuleUpdate_ = 0;
  std::atomic<bool> stopped_{false};
  std::mutex lock_;  // Handlers and timing_
  TWorklistBrokerTiming timing_;
  std::vector<std::unique_ptr<TWorklistBrokerRuleHandler>> handlers_;
};

}  // namespace vexo
