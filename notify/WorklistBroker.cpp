#include "notify/WorklistBroker.h"

#include <algorithm>
#include <stdexcept>

#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "base/StringSimilarity.h"

namespace vexo {

namespace {

constexpr const char *kBrokerLog = "[WorklistBroker] ";
constexpr int32_t kBrokerRowLimit = 10000;
constexpr double kBrokerSecond = 1.0 / 86400;

TDateTime BrokerDateColumn(const TBaseDataset &row, const std::string &name) {
  TRepDataItem *item = row.FieldByName(name);
  return item != nullptr && item->HasValue ? item->GetAsDateTime() : 0;
}

// Bound as a parameter; milliseconds kept, so a row is taken as soon as it is
// old enough.
std::string BrokerTimestamp(TDateTime time) { return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", time); }

// The first value of the element at the top level or, when not there, in the
// first item of the Scheduled Procedure Step Sequence; nullptr when neither has
// it.
TDataElement *RuleElement(TDicomDataset &dataset, uint32_t tag) {
  if (TDataElement *element = dataset.FindElement(tag)) return element;
  auto *steps = dynamic_cast<TSequenceDataElement *>(dataset.FindElement(tagScheduledProcedureStepSequence));
  if (steps == nullptr || steps->Items.empty()) return nullptr;
  return steps->Items.front()->FindElement(tag);
}

}  // namespace

const char *OrderManagmentMessageCode(TOrderManagmentMessage message) {
  switch (message) {
    case ommAdd:
      return "add";
    case ommAddOrUpdate:
      return "addorupdate";
    case ommDelete:
      return "delete";
  }
  return "";
}

const char *OrderManagmentMessageCaption(TOrderManagmentMessage message) {
  switch (message) {
    case ommAdd:
      return "Add";
    case ommAddOrUpdate:
      return "Add or update";
    case ommDelete:
      return "Delete";
  }
  return "";
}

const char *WorklistRuleHandlerStatusCode(TWorklistRuleHandlerStatus status) {
  switch (status) {
    case wrsSuccess:
      return "s";
    case wrsFailed:
      return "f";
    case wrsNoMatch:
      return "n";
    case wrsDuplicate:
      return "d";
  }
  return "";
}

// ---- rule handler
// ------------------------------------------------------------------------

TWorklistBrokerRuleHandler::TWorklistBrokerRuleHandler(const TClock &clock, const TWorklistBrokerTiming &timing)
    : TThread(kDefaultStackSize), clock_(clock), timing_(timing) {}

void TWorklistBrokerRuleHandler::LoadSettings(const TBaseDataset &row) {
  if (!RuleID.empty()) throw std::runtime_error("Settings already applied.");
  RuleID = RowFieldText(row, "ID");
  RuleLastUpdate = BrokerDateColumn(row, "LASTUPDATE");
  Name = RowFieldText(row, "NAME");
  Status = RowFieldText(row, "STATUS");
  ModalityID = RowFieldText(row, "MODALITYID");
  GroupID = RowFieldText(row, "GROUPID");
  ModalityType = RowFieldText(row, "MODALITYTYPE");
  RuleText = RowFieldText(row, "RULE");
  SetName("Worklist " + Name);

  auto last = db_->GetDatasetsByField("WORKLISTSTATUS", "WORKLISTRULEID", RuleID, 1, "LASTUPDATE DESC");
  if (last->Count() > 0) {
    const TDateTime date = BrokerDateColumn(last->GetItem(0), "LASTWORKLISTRULEIDDATE");
    lastWorklistDate_ = date != 0 ? date : clock_.UtcNow();
  } else {
    auto first = db_->CreateDataset("WORKLISTSTATUS");
    first->FieldByName("WORKLISTRULEID")->SetAsString(RuleID);
    db_->InsertDataset("WORKLISTSTATUS", *first);
    lastWorklistDate_ = clock_.UtcNow();
  }
  LoadTargets();
  if (!RuleText.empty()) Rule.DecodeRuleText(RuleText);
}

void TWorklistBrokerRuleHandler::AddTargets(const TBaseDataList &rows) {
  targets_.clear();
  for (size_t i = 0; i < rows.Count(); ++i) {
    const TBaseDataset &row = rows.GetItem(i);
    TTarget target{RowFieldText(row, "ID"), RowFieldText(row, "AETITLE"),
                   RowFieldText(row, "MODALITY")};
    if (!target.ID.empty()) targets_.push_back(target);  // a group member whose account is gone
  }
}

void TWorklistBrokerRuleHandler::LoadTargets() {
  targets_.clear();
  if (!ModalityID.empty()) AddTargets(*db_->GetDatasetsByField("USERS", "ID", ModalityID, kBrokerRowLimit));
  if (!GroupID.empty())
    AddTargets(
        *db_->SelectDatasets("select u.id, u.aetitle, u.modality from "
                             "RelUsersGroups rug left join users u on "
                             "(u.id = rug.userid) where rug.groupid = :0",
                             {GroupID}, kBrokerRowLimit));
  if (!ModalityType.empty()) AddTargets(*db_->GetDatasetsByField("USERS", "MODALITY", ModalityType, kBrokerRowLimit));
}

bool TWorklistBrokerRuleHandler::InputAppliesToRule(TDicomDataset &dataset) {
  try {
    if (RuleText.empty()) return true;
    if (!Rule.AETitle.empty()) {
      std::string station;
      auto *steps = dynamic_cast<TSequenceDataElement *>(dataset.FindElement(tagScheduledProcedureStepSequence));
      if (steps != nullptr && !steps->Items.empty()) {
        TDataElement *element = steps->Items.front()->FindElement(tagScheduledStationAETitle);
        if (element != nullptr && element->GetCount() > 0) station = element->GetAsString(0);
      }
      if (station != Rule.AETitle) return false;
    }
    if (!Rule.ActiveAt(clock_.Now())) return false;
    for (int i = 0; i < Rule.GetConditionCount(); ++i) {
      TDataElement *element = RuleElement(dataset, HexToTag(Rule.GetConditionTag(i)));
      if (element == nullptr || element->GetCount() == 0) return false;
      const std::string value = Rule.GetConditionValue(i);
      const std::string actual = element->GetAsString(0);
      const int percent = Rule.GetConditionPercent(i);
      if (percent == -1) {
        if (value.empty() || UpperCase(actual).find(UpperCase(value)) == std::string::npos) return false;
      } else if (GetStringSimilarity(value, actual) * 100 < percent) {
        return false;
      }
    }
    return true;
  } catch (const std::exception &e) {
    ServerLog().Error(std::string(kBrokerLog) +
                      "TWorklistBrokerRuleHandler.InputAppliesToRule - "
                      "Exception while sending data. Message:" +
                      e.what());
    return false;
  }
}

std::vector<std::unique_ptr<TWorklistBrokerRuleHandler>> TWorklistBrokerRuleHandler::FellowRules(
    const TBaseDataset &row, const std::vector<std::string> &done) {
  std::vector<std::unique_ptr<TWorklistBrokerRuleHandler>> fellows;
  const TDateTime input = BrokerDateColumn(row, "LASTUPDATE");
  auto rules = db_->GetDatasetsByField("WORKLISTRULE", "STATUS", "t", kBrokerRowLimit);
  for (size_t i = 0; i < rules->Count(); ++i) {
    const TBaseDataset &rule = rules->GetItem(i);
    const std::string id = RowFieldText(rule, "ID");
    // A rule changed after the row never takes it (its handler starts from its change).
    if (id == RuleID || BrokerDateColumn(rule, "LASTUPDATE") > input ||
        std::find(done.begin(), done.end(), id) != done.end())
      continue;
    auto fellow = std::make_unique<TWorklistBrokerRuleHandler>(clock_, timing_);
    fellow->SetDBInterface(db_);
    fellow->RuleID = id;
    fellow->RuleLastUpdate = BrokerDateColumn(rule, "LASTUPDATE");
    fellow->Name = RowFieldText(rule, "NAME");
    fellow->ModalityID = RowFieldText(rule, "MODALITYID");
    fellow->GroupID = RowFieldText(rule, "GROUPID");
    fellow->ModalityType = RowFieldText(rule, "MODALITYTYPE");
    fellow->RuleText = RowFieldText(rule, "RULE");
    if (!fellow->RuleText.empty()) fellow->Rule.DecodeRuleText(fellow->RuleText);
    fellow->LoadTargets();
    // A rule without targets handles nothing (its own handler says so each pass).
    if (!fellow->targets_.empty()) fellows.push_back(std::move(fellow));
  }
  return fellows;
}

TWorklistRuleHandlerStatus TWorklistBrokerRuleHandler::AddOrders(TDBWriteSet &set, TWorklistDBWriter &writer,
                                                                 TDicomDataset &dataset, const TBaseDataset &row,
                                                                 int removed) {
  const std::string type = RowFieldText(row, "MESSAGETYPE");
  const bool adds = type == OrderManagmentMessageCode(ommAdd) || type == OrderManagmentMessageCode(ommAddOrUpdate);
  if (!InputAppliesToRule(dataset)) return wrsNoMatch;
  if (!adds) return type == OrderManagmentMessageCode(ommDelete) && removed > 0 ? wrsSuccess : wrsNoMatch;
  // Any target's failure is the outcome: a step missing on one station is a failed
  // order, and none of it is written.
  bool failed = false, succeeded = false;
  for (size_t i = 0; i < targets_.size() && !failed; ++i) {
    const TCreateWorklistStatus result =
        writer.AddOrder(set, dataset, targets_[i].AETitle, targets_[i].Modality, RowFieldText(row, "ID"), RuleID);
    failed = result != cwsSuccess && result != cwsDuplicate;
    succeeded = succeeded || result == cwsSuccess;
  }
  if (failed) ServerLog().Warning(kBrokerLog + Name + " - Failed to create worklist");
  return failed ? wrsFailed : succeeded ? wrsSuccess : wrsDuplicate;
}

void TWorklistBrokerRuleHandler::HandleInputRow(const TBaseDataset &row) {
  const std::string type = RowFieldText(row, "MESSAGETYPE");
  // What the rules make of the row (the removal of what they made before: the order,
  // or the procedure an update names; the order for every target) and their status
  // rows go in one write: a cut or a failure leaves the row to be handled again,
  // never an order in part or twice.
  std::lock_guard<std::mutex> orders(WorklistWriterLock());
  std::lock_guard<TOwnedRecursiveLock> patients(db_->PatientLock());
  for (;;) {
    std::vector<std::string> done;
    auto statuses =
        db_->GetDatasetsByField("WORKLISTSTATUS", "WORKLISTDATAID", RowFieldText(row, "ID"), kBrokerRowLimit);
    for (size_t i = 0; i < statuses->Count(); ++i)
      done.push_back(RowFieldText(statuses->GetItem(i), "WORKLISTRULEID"));
    if (std::find(done.begin(), done.end(), RuleID) != done.end()) {
      // Handled with another rule's, while this pass waited.
      lastWorklistDate_ = BrokerDateColumn(row, "LASTUPDATE");
      return;
    }
    // The writer completes the data set as it goes (the identifiers an order keeps):
    // each try starts from the stored one.
    std::unique_ptr<TDicomDataset> dataset = LoadDicomDatasetFromColumn(row, "DICOMDATASET");
    if (!dataset) dataset = std::make_unique<TDicomDataset>();
    std::vector<TWorklistBrokerRuleHandler *> rules{this};
    auto fellows = FellowRules(row, done);
    for (auto &fellow : fellows) rules.push_back(fellow.get());

    TWorklistDBWriter writer(clock_);
    writer.SetDBInterface(db_);
    TDBWriteSet set;
    // A delete takes the whole order; an update replaces the procedure it names (or,
    // naming none, the order), so that the further procedures of one order, each a
    // group of its own, stay. Every rule's removal comes before any rule's order.
    std::vector<int> removed(rules.size(), 0);
    for (size_t r = 0; r < rules.size(); ++r) {
      if (type == OrderManagmentMessageCode(ommDelete))
        removed[r] = writer.DeleteOrder(set, *dataset, rules[r]->RuleID);
      else if (type == OrderManagmentMessageCode(ommAddOrUpdate))
        removed[r] = writer.DeleteOrderProcedure(set, *dataset, rules[r]->RuleID);
    }
    std::vector<TWorklistRuleHandlerStatus> outcomes;
    for (size_t r = 0; r < rules.size(); ++r)
      outcomes.push_back(rules[r]->AddOrders(set, writer, *dataset, row, removed[r]));
    // A rule whose order cannot be made is recorded as failed alone, with nothing
    // else written; the other rules then handle the row again without it.
    const bool failed = std::find(outcomes.begin(), outcomes.end(), wrsFailed) != outcomes.end();
    TDBWriteSet failedSet;
    for (size_t r = 0; r < rules.size(); ++r)
      if (!failed || outcomes[r] == wrsFailed) rules[r]->AddStatus(failed ? failedSet : set, row, outcomes[r]);
    if (!db_->Write(failed ? failedSet : set))
      throw std::runtime_error("Unable to write the worklist entries of input dataset " + RowFieldText(row, "ID") +
                               ".");
    if (failed && outcomes.front() != wrsFailed) continue;
    lastWorklistDate_ = BrokerDateColumn(row, "LASTUPDATE");
    return;
  }
}

void TWorklistBrokerRuleHandler::AddStatus(TDBWriteSet &set, const TBaseDataset &row,
                                           TWorklistRuleHandlerStatus status) {
  auto statusRow = db_->CreateDataset("WORKLISTSTATUS");
  if (!statusRow) throw std::runtime_error("The database has no table WORKLISTSTATUS.");
  statusRow->FieldByName("WORKLISTRULEID")->SetAsString(RuleID);
  statusRow->FieldByName("LASTWORKLISTRULEIDDATE")->SetAsDateTime(BrokerDateColumn(row, "LASTUPDATE"));
  statusRow->FieldByName("WORKLISTDATAID")->SetAsString(RowFieldText(row, "ID"));
  statusRow->FieldByName("WORKLISTDATASTATUS")->SetAsString(WorklistRuleHandlerStatusCode(status));
  set.Insert("WORKLISTSTATUS", std::move(statusRow));
}

int TWorklistBrokerRuleHandler::RunPass() {
  LoadTargets();
  if (targets_.empty()) {
    ServerLog().Warning(kBrokerLog + Name + "No modality found!");
    return 0;
  }
  const TDateTime now = clock_.UtcNow();
  const TDateTime from = std::max(lastWorklistDate_ - 1.0 / 24, RuleLastUpdate);
  const TDateTime to = now - timing_.InputAgeSeconds * kBrokerSecond;
  // Rows this rule handled already are left out by the database: a rule that has
  // nothing to do reads no order data set again at every pass. An order is turned into
  // worklist rows once among replicating servers, by the server that received it: the
  // rows it writes reach the others by replication, so the input that replication
  // brings from another server is left alone here (rows without a receiver, written
  // before servers marked them, are taken as they always were).
  std::vector<std::string> params{BrokerTimestamp(from), BrokerTimestamp(to), RuleID,
                                  BrokerTimestamp(lastWorklistDate_ - 2.0 / 24)};
  const std::string& here = db_->ServerIdentity();
  if (!here.empty()) params.push_back(here);
  auto rows = db_->SelectDatasets(
      "select * from worklistinputdata where (lastupdate >= cast(:0 as timestamp)) and "
      "(lastupdate < cast(:1 as timestamp)) and (datatype = 'dicom') and id not in "
      "(select worklistdataid from workliststatus where (worklistruleid = :2) and "
      "(lastupdate >= cast(:3 as timestamp)) and (worklistdataid is not null)) " +
          std::string(here.empty() ? "" : "and (receivedby is null or receivedby = :4) ") +
          "order by lastupdate desc",
      params, kBrokerRowLimit);
  std::vector<const TBaseDataset *> fresh;
  for (size_t i = rows->Count(); i-- > 0;) fresh.push_back(&rows->GetItem(i));
  ServerLog().Debug(kBrokerLog + Name +
                    Format(" - Found %d input dataset since last run.", static_cast<int>(fresh.size())));

  int count = 0;
  for (const TBaseDataset *row : fresh) {
    const std::string id = RowFieldText(*row, "ID");
    try {
      HandleInputRow(*row);
      failedAttempts_.erase(id);
    } catch (const std::exception &e) {
      // Nothing of the row was written: it is tried again in the next pass and the
      // rows behind it wait; one that keeps failing is recorded as failed, alone,
      // so that the rule goes on.
      if (++failedAttempts_[id] < timing_.MaxRowAttempts) throw;
      failedAttempts_.erase(id);
      ServerLog().Error(kBrokerLog + Name + " - Input dataset " + id + " failed " +
                        std::to_string(timing_.MaxRowAttempts) + " times. Message: " + e.what());
      TDBWriteSet set;
      AddStatus(set, *row, wrsFailed);
      if (!db_->Write(set)) throw std::runtime_error("Unable to record input dataset " + id + " as failed.");
      lastWorklistDate_ = BrokerDateColumn(*row, "LASTUPDATE");
    }
    ++count;
    if (Terminated()) break;
  }
  return count;
}

void TWorklistBrokerRuleHandler::Execute() {
  while (!Terminated()) {
    int handled = 0;
    try {
      handled = RunPass();
    } catch (const std::exception &e) {
      ServerLog().Error(kBrokerLog + std::string("TWorklistBrokerRuleHandler.Execute - ") + Name +
                        " - Exception while sending data. Message:" + e.what());
    }
    // A pass that failed pauses too: a failing database is not asked again at
    // once.
    if (handled == 0) SleepFor(timing_.IdlePauseMs);
  }
}

// ---- broker
// ------------------------------------------------------------------------------

TWorklistBroker::TWorklistBroker(const TClock &clock, const TWorklistBrokerTiming &timing)
    : TThread(kDefaultStackSize), clock_(clock), timing_(timing) {
  SetName("WorklistBroker");
}

TWorklistBroker::~TWorklistBroker() { Stop(); }

void TWorklistBroker::SetTiming(const TWorklistBrokerTiming &timing) {
  std::lock_guard<std::mutex> guard(lock_);
  timing_ = timing;
}

void TWorklistBroker::Start() { TThread::Start(); }

void TWorklistBroker::Stop() {
  stopped_ = true;
  TThread::Terminate();
  TThread::WaitFor();
  std::lock_guard<std::mutex> guard(lock_);
  for (auto &handler : handlers_) handler->Terminate();
  for (auto &handler : handlers_) handler->WaitFor();
  handlers_.clear();
}

void TWorklistBroker::Execute() {
  while (!Terminated()) {
    try {
      auto newest = db_->SelectDatasets("select lastupdate from worklistrule order by lastupdate desc", {}, 1);
      const TDateTime update =
          newest->Count() > 0 ? BrokerDateColumn(newest->GetItem(0), "LASTUPDATE") : lastRuleUpdate_;
      if (update != lastRuleUpdate_) {
        SyncHandlers();
        lastRuleUpdate_ = update;  // after it: a synchronisation that failed runs again next time
      }
    } catch (const std::exception &e) {
      ServerLog().Error(std::string(kBrokerLog) + "TWorklistBroker.Execute - Exception. Message: " + e.what());
    }
    long pause;
    {
      std::lock_guard<std::mutex> guard(lock_);
      pause = timing_.RuleCheckMs;
    }
    SleepFor(pause);
  }
}

void TWorklistBroker::RemoveHandler(size_t index, const char *removingText, const char *countText) {
  TWorklistBrokerRuleHandler &handler = *handlers_[index];
  ServerLog().Debug(std::string(kBrokerLog) + removingText + handler.Name);
  handler.Terminate();
  handler.WaitFor();
  handlers_.erase(handlers_.begin() + static_cast<std::ptrdiff_t>(index));
  ServerLog().Debug(std::string(kBrokerLog) + countText + std::to_string(handlers_.size()));
}

void TWorklistBroker::SyncHandlers() {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopped_) return;
  auto rules = db_->GetDatasetsOfTable("WORKLISTRULE", kBrokerRowLimit);
  auto runningRow = [&](const std::string &id) -> const TBaseDataset * {
    for (size_t i = 0; i < rules->Count(); ++i) {
      const TBaseDataset &row = rules->GetItem(i);
      if (RowFieldText(row, "ID") == id && RowFieldText(row, "STATUS") == "t") return &row;
    }
    return nullptr;
  };
  for (size_t i = handlers_.size(); i-- > 0;) {
    const TBaseDataset *row = runningRow(handlers_[i]->RuleID);
    if (row == nullptr || BrokerDateColumn(*row, "LASTUPDATE") != handlers_[i]->RuleLastUpdate)
      RemoveHandler(i, "Removing worklist job: ", "Active worklist jobs count: ");
  }
  for (size_t i = 0; i < rules->Count(); ++i) {
    const TBaseDataset &row = rules->GetItem(i);
    const std::string id = RowFieldText(row, "ID");
    if (RowFieldText(row, "STATUS") != "t") continue;
    if (std::any_of(handlers_.begin(), handlers_.end(), [&](const auto &h) { return h->RuleID == id; })) continue;
    try {
      auto handler = std::make_unique<TWorklistBrokerRuleHandler>(clock_, timing_);
      handler->SetDBInterface(db_);
      handler->LoadSettings(row);
      handler->Start();
      handlers_.push_back(std::move(handler));
      ServerLog().Debug(kBrokerLog + std::string("Added worklist job: ") + RowFieldText(row, "NAME"));
      ServerLog().Debug(kBrokerLog + std::string("Active worklist jobs count: ") + std::to_string(handlers_.size()));
    } catch (const std::exception &e) {
      ServerLog().Error(kBrokerLog + std::string("Unable to start worklist job ") + RowFieldText(row, "NAME") +
                        ". Message: " + e.what());
    }
  }
}

void TWorklistBroker::ObservedChanged(const TEventRecord &event) {
  HandleDBEvent(event.TableName, event.DatasetID, event.EventMode);
}

void TWorklistBroker::HandleDBEvent(const std::string &tableName, const std::string &id, TEventMode mode) {
  // Users and groups need nothing here: every handler reloads its targets each
  // pass.
  if (LowerCase(tableName) != "worklistrule") return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 0; i < handlers_.size(); ++i)
      if (handlers_[i]->RuleID == id) {
        RemoveHandler(i, "Removing worklsit handler: ", "Active route count: ");
        break;
      }
  }
  if (mode != nmDelete) SyncHandlers();
}

std::vector<std::string> TWorklistBroker::HandlerRuleIDs() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> ids;
  for (const auto &handler : handlers_) ids.push_back(handler->RuleID);
  return ids;
}

}  // namespace vexo
