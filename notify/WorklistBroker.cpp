#include "notify/WorklistBroker.h"

#include <algorithm>
#include <stdexcept>

#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/GeneratedAttributes.h"
#include "dicom/SequenceElement.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "base/StringSimilarity.h"

namespace vexo {

namespace {

constexpr const char *kBrokerLog = "[WorklistBroker] ";
constexpr int32_t kBrokerRowLimit = 10000;
constexpr double kBrokerSecond = 1.0 / 86400;
// How far apart the stamps of one message's input rows may lie.
constexpr double kBrokerMessageWindow = 60 * kBrokerSecond;

TDateTime BrokerDateColumn(const TBaseDataset &row, const std::string &name) {
  TRepDataItem *item = row.FieldByName(name);
  return item != nullptr && item->HasValue ? item->GetAsDateTime() : 0;
}

// Bound as a parameter; milliseconds kept, so a row is taken as soon as it is
// old enough.
std::string BrokerTimestamp(TDateTime time) { return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", time); }

// The first value of the element; "" when it has none.
std::string BrokerFirstValue(TDicomDataset &dataset, uint32_t tag) {
  TDataElement *element = dataset.FindElement(tag);
  return element != nullptr && element->GetCount() > 0 ? element->GetAsString(0) : std::string();
}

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
    case wrsRetry:
      return "r";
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
  // What an earlier handler of the rule left waiting when the rule changed or stopped.
  auto waiting = db_->SelectDatasets(
      "select worklistdataid from workliststatus where (worklistruleid = :0) and (worklistdatastatus = :1)",
      {RuleID, WorklistRuleHandlerStatusCode(wrsRetry)}, kBrokerRowLimit);
  for (size_t i = 0; i < waiting->Count(); ++i) waiting_.push_back(RowFieldText(waiting->GetItem(i), "WORKLISTDATAID"));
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

std::vector<std::unique_ptr<TBaseDataset>> TWorklistBrokerRuleHandler::MessageRows(const TBaseDataset &row) {
  std::vector<std::unique_ptr<TBaseDataset>> rows;
  rows.push_back(TBaseDataset::CreateCopy(row));
  std::unique_ptr<TDicomDataset> dataset = LoadDicomDatasetFromColumn(row, "DICOMDATASET");
  const std::string placer = RowFieldText(row, "DICOMHL7ID");
  // Only the HL7 listener makes the filler order number, one for a whole message.
  const std::string filler = dataset && IsGeneratedAttribute(*dataset, tagFillerOrderNumberImagingServiceRequest)
                                 ? BrokerFirstValue(*dataset, tagFillerOrderNumberImagingServiceRequest)
                                 : std::string();
  if (placer.empty() || filler.empty()) return rows;
  // The groups of one message are written in one transaction: their stamps lie within
  // moments of each other.
  const TDateTime written = BrokerDateColumn(row, "LASTUPDATE");
  auto candidates = db_->SelectDatasets(
      "select * from worklistinputdata where (dicomhl7id = :0) and (datatype = 'dicom') and (lastupdate >= cast(:1 as "
      "timestamp)) and (lastupdate <= cast(:2 as timestamp)) order by lastupdate",
      {placer, BrokerTimestamp(written - kBrokerMessageWindow), BrokerTimestamp(written + kBrokerMessageWindow)},
      kBrokerRowLimit);
  for (size_t i = 0; i < candidates->Count(); ++i) {
    const TBaseDataset &other = candidates->GetItem(i);
    if (RowFieldText(other, "ID") == RowFieldText(row, "ID") ||
        RowFieldText(other, "RECEIVEDBY") != RowFieldText(row, "RECEIVEDBY"))
      continue;
    std::unique_ptr<TDicomDataset> otherDataset = LoadDicomDatasetFromColumn(other, "DICOMDATASET");
    if (otherDataset && IsGeneratedAttribute(*otherDataset, tagFillerOrderNumberImagingServiceRequest) &&
        BrokerFirstValue(*otherDataset, tagFillerOrderNumberImagingServiceRequest) == filler)
      rows.push_back(TBaseDataset::CreateCopy(other));
  }
  return rows;
}

void TWorklistBrokerRuleHandler::HandleInputRow(const TBaseDataset &row) {
  // What the rules make of the row (the removal of what they made before: the order,
  // or the procedure an update names; the order for every target) and their status
  // rows go in one write: a cut or a failure leaves the row to be handled again,
  // never an order in part or twice. The other groups of the row's message go with
  // it: an update applies to the order as one, so that a procedure written in place of
  // one its message removed keeps that one's identifiers whichever group removed it.
  std::lock_guard<std::mutex> orders(WorklistWriterLock());
  std::lock_guard<TOwnedRecursiveLock> patients(db_->PatientLock());
  for (;;) {
    std::vector<std::unique_ptr<TBaseDataset>> rows = MessageRows(row);
    // The rules that have an outcome for each row (a waiting record is none).
    std::vector<std::vector<std::string>> done(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      auto statuses =
          db_->GetDatasetsByField("WORKLISTSTATUS", "WORKLISTDATAID", RowFieldText(*rows[i], "ID"), kBrokerRowLimit);
      for (size_t s = 0; s < statuses->Count(); ++s)
        if (RowFieldText(statuses->GetItem(s), "WORKLISTDATASTATUS") != WorklistRuleHandlerStatusCode(wrsRetry))
          done[i].push_back(RowFieldText(statuses->GetItem(s), "WORKLISTRULEID"));
    }
    auto handled = [&](size_t i, const std::string &rule) {
      return std::find(done[i].begin(), done[i].end(), rule) != done[i].end();
    };
    if (handled(0, RuleID)) {
      // Handled with another rule's or another group's, while this pass waited; a
      // waiting record of it written meanwhile goes.
      TDBWriteSet stale;
      DropWaitingRecords(stale, RowFieldText(row, "ID"));
      if (!db_->Write(stale)) throw std::runtime_error("Unable to remove the waiting records of an input dataset.");
      lastWorklistDate_ = BrokerDateColumn(row, "LASTUPDATE");
      return;
    }
    std::vector<TWorklistBrokerRuleHandler *> rules{this};
    auto fellows = FellowRules(row, done[0]);
    for (auto &fellow : fellows) rules.push_back(fellow.get());
    // Whether the rule takes the row: this rule each row it has not handled, another
    // rule those it has not handled and is no younger than.
    auto takes = [&](size_t r, size_t i) {
      return !handled(i, rules[r]->RuleID) &&
             (r == 0 || rules[r]->RuleLastUpdate <= BrokerDateColumn(*rows[i], "LASTUPDATE"));
    };
    // The writer completes the data sets as it goes (the identifiers an order keeps):
    // each try starts from the stored ones.
    std::vector<std::unique_ptr<TDicomDataset>> datasets;
    for (const auto &input : rows) {
      datasets.push_back(LoadDicomDatasetFromColumn(*input, "DICOMDATASET"));
      if (!datasets.back()) datasets.back() = std::make_unique<TDicomDataset>();
    }

    // One writer for the whole message: it remembers what the groups removed, and finds
    // what the earlier groups wrote.
    TWorklistDBWriter writer(clock_);
    writer.SetDBInterface(db_);
    TDBWriteSet set;
    std::vector<std::vector<TWorklistRuleHandlerStatus>> outcomes(
        rules.size(), std::vector<TWorklistRuleHandlerStatus>(rows.size(), wrsNoMatch));
    bool failed = false;
    for (size_t i = 0; i < rows.size(); ++i) {
      // A delete takes the patient's whole order; an update replaces the procedure it
      // names (or, naming none, the order of its accession number), so that the further
      // procedures of one order, each a group of its own, and the order's other
      // accession numbers stay. Every rule's removal comes before any rule's order.
      const std::string type = RowFieldText(*rows[i], "MESSAGETYPE");
      std::vector<int> removed(rules.size(), 0);
      for (size_t r = 0; r < rules.size(); ++r) {
        if (!takes(r, i)) continue;
        if (type == OrderManagmentMessageCode(ommDelete))
          removed[r] = writer.DeleteOrder(set, *datasets[i], rules[r]->RuleID);
        else if (type == OrderManagmentMessageCode(ommAddOrUpdate))
          removed[r] = writer.DeleteOrderProcedure(set, *datasets[i], rules[r]->RuleID);
      }
      for (size_t r = 0; r < rules.size(); ++r)
        if (takes(r, i)) {
          outcomes[r][i] = rules[r]->AddOrders(set, writer, *datasets[i], *rows[i], removed[r]);
          failed = failed || outcomes[r][i] == wrsFailed;
        }
    }
    // A rule whose order cannot be made is recorded as failed alone, with nothing
    // else written; the rules then handle the rows again without it.
    TDBWriteSet failedSet;
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t r = 0; r < rules.size(); ++r)
        if (takes(r, i) && (!failed || outcomes[r][i] == wrsFailed))
          rules[r]->AddStatus(failed ? failedSet : set, *rows[i], outcomes[r][i]);
    if (!db_->Write(failed ? failedSet : set))
      throw std::runtime_error("Unable to write the worklist entries of input dataset " + RowFieldText(row, "ID") +
                               ".");
    if (failed && outcomes[0][0] != wrsFailed) continue;
    lastWorklistDate_ = BrokerDateColumn(row, "LASTUPDATE");
    return;
  }
}

void TWorklistBrokerRuleHandler::DropWaitingRecords(TDBWriteSet &set, const std::string &inputID) {
  auto records = db_->GetDatasetsByFields("WORKLISTSTATUS", {"WORKLISTDATAID", "WORKLISTRULEID"}, {inputID, RuleID},
                                          kBrokerRowLimit);
  for (size_t i = 0; i < records->Count(); ++i)
    if (RowFieldText(records->GetItem(i), "WORKLISTDATASTATUS") == WorklistRuleHandlerStatusCode(wrsRetry))
      set.Delete("WORKLISTSTATUS", RowFieldText(records->GetItem(i), "ID"));
}

void TWorklistBrokerRuleHandler::AddStatus(TDBWriteSet &set, const TBaseDataset &row,
                                           TWorklistRuleHandlerStatus status) {
  DropWaitingRecords(set, RowFieldText(row, "ID"));
  auto statusRow = db_->CreateDataset("WORKLISTSTATUS");
  if (!statusRow) throw std::runtime_error("The database has no table WORKLISTSTATUS.");
  statusRow->FieldByName("WORKLISTRULEID")->SetAsString(RuleID);
  statusRow->FieldByName("LASTWORKLISTRULEIDDATE")->SetAsDateTime(BrokerDateColumn(row, "LASTUPDATE"));
  statusRow->FieldByName("WORKLISTDATAID")->SetAsString(RowFieldText(row, "ID"));
  statusRow->FieldByName("WORKLISTDATASTATUS")->SetAsString(WorklistRuleHandlerStatusCode(status));
  set.Insert("WORKLISTSTATUS", std::move(statusRow));
}

std::unique_ptr<TBaseDataList> TWorklistBrokerRuleHandler::NewInputRows(TDateTime to) {
  const TDateTime from = std::max(lastWorklistDate_ - 1.0 / 24, RuleLastUpdate);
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
  return db_->SelectDatasets(
      "select * from worklistinputdata where (lastupdate >= cast(:0 as timestamp)) and "
      "(lastupdate < cast(:1 as timestamp)) and (datatype = 'dicom') and id not in "
      "(select worklistdataid from workliststatus where (worklistruleid = :2) and "
      "(lastupdate >= cast(:3 as timestamp)) and (worklistdataid is not null)) " +
          std::string(here.empty() ? "" : "and (receivedby is null or receivedby = :4) ") +
          "order by lastupdate desc",
      params, kBrokerRowLimit);
}

void TWorklistBrokerRuleHandler::AddWaitingRows(std::vector<std::unique_ptr<TBaseDataset>> &rows, TDateTime to) {
  for (size_t i = 0; i < waiting_.size();) {
    auto row = db_->GetDatasetByID("WORKLISTINPUTDATA", waiting_[i]);
    if (!row) {
      // Deleted meanwhile, with the worklist entries made of it: nothing is owed.
      TDBWriteSet gone;
      DropWaitingRecords(gone, waiting_[i]);
      if (!db_->Write(gone)) throw std::runtime_error("Unable to remove the waiting records of an input dataset.");
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (BrokerDateColumn(*row, "LASTUPDATE") < to) rows.push_back(std::move(row));
    ++i;
  }
}

void TWorklistBrokerRuleHandler::RecordWaitingRows(TDateTime until) {
  // Taken with the orders' lock: a row another rule's handler is handling for this rule
  // at the same moment gets its outcome or this record, never both.
  std::lock_guard<std::mutex> orders(WorklistWriterLock());
  auto rows = NewInputRows(until);
  if (rows->Count() == 0) return;
  TDBWriteSet set;
  for (size_t i = 0; i < rows->Count(); ++i) AddStatus(set, rows->GetItem(i), wrsRetry);
  if (!db_->Write(set)) throw std::runtime_error("Unable to record the waiting input datasets.");
  ServerLog().Info(kBrokerLog + Name +
                   Format(" - Input datasets waiting for the rule's next run: %d", static_cast<int>(rows->Count())));
}

int TWorklistBrokerRuleHandler::RunPass() {
  LoadTargets();
  if (targets_.empty()) {
    ServerLog().Warning(kBrokerLog + Name + "No modality found!");
    return 0;
  }
  const TDateTime to = clock_.UtcNow() - timing_.InputAgeSeconds * kBrokerSecond;
  auto rows = NewInputRows(to);
  std::vector<const TBaseDataset *> fresh;
  for (size_t i = rows->Count(); i-- > 0;) fresh.push_back(&rows->GetItem(i));
  // The rows the rule owes from before its last change or stop take their turn by
  // their age among the new ones.
  std::vector<std::unique_ptr<TBaseDataset>> owed;
  AddWaitingRows(owed, to);
  for (const auto &row : owed) fresh.push_back(row.get());
  std::stable_sort(fresh.begin(), fresh.end(), [](const TBaseDataset *a, const TBaseDataset *b) {
    return BrokerDateColumn(*a, "LASTUPDATE") < BrokerDateColumn(*b, "LASTUPDATE");
  });
  ServerLog().Debug(kBrokerLog + Name +
                    Format(" - Found %d input dataset since last run.", static_cast<int>(fresh.size())));

  int count = 0;
  for (const TBaseDataset *row : fresh) {
    const std::string id = RowFieldText(*row, "ID");
    try {
      HandleInputRow(*row);
      failedAttempts_.erase(id);
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), id), waiting_.end());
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
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), id), waiting_.end());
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

void TWorklistBroker::RemoveHandler(size_t index, const char *removingText, const char *countText,
                                    TDateTime owedUntil) {
  TWorklistBrokerRuleHandler &handler = *handlers_[index];
  ServerLog().Debug(std::string(kBrokerLog) + removingText + handler.Name);
  handler.Terminate();
  handler.WaitFor();
  if (owedUntil != 0) {
    try {
      handler.RecordWaitingRows(owedUntil);
    } catch (const std::exception &e) {
      ServerLog().Error(kBrokerLog + handler.Name + " - Unable to record the waiting input datasets. Message: " +
                        e.what());
    }
  }
  handlers_.erase(handlers_.begin() + static_cast<std::ptrdiff_t>(index));
  ServerLog().Debug(std::string(kBrokerLog) + countText + std::to_string(handlers_.size()));
}

void TWorklistBroker::SyncHandlers() {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopped_) return;
  auto rules = db_->GetDatasetsOfTable("WORKLISTRULE", kBrokerRowLimit);
  auto ruleRow = [&](const std::string &id) -> const TBaseDataset * {
    for (size_t i = 0; i < rules->Count(); ++i)
      if (RowFieldText(rules->GetItem(i), "ID") == id) return &rules->GetItem(i);
    return nullptr;
  };
  for (size_t i = handlers_.size(); i-- > 0;) {
    const TBaseDataset *row = ruleRow(handlers_[i]->RuleID);
    // A rule changed or stopped owes what waited; a deleted one owes nothing.
    if (row == nullptr)
      RemoveHandler(i, "Removing worklist job: ", "Active worklist jobs count: ");
    else if (RowFieldText(*row, "STATUS") != "t" ||
             BrokerDateColumn(*row, "LASTUPDATE") != handlers_[i]->RuleLastUpdate)
      RemoveHandler(i, "Removing worklist job: ", "Active worklist jobs count: ", BrokerDateColumn(*row, "LASTUPDATE"));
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
        // A rule changed or stopped owes what waited; a deleted one owes nothing.
        auto row = mode == nmDelete ? nullptr : db_->GetDatasetByID("WORKLISTRULE", id);
        RemoveHandler(i, "Removing worklsit handler: ", "Active route count: ",
                      row ? BrokerDateColumn(*row, "LASTUPDATE") : 0);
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
