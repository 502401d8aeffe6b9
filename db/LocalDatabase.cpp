/*
 * Stores rows in a Firebird database through a connection pool and, with UseHashTrees set, keeps
 * one hash tree per table in step with them. Open prepares the schema, reads the table structure
 * and loads or rebuilds the trees; Close saves them. Rows of the counted tables and sets of rows
 * to insert go through InsertGrouped, where one waiting thread writes for the others by
 * InsertBatch. Writers that need countedWriteLock_ take it before a pooled connection, so a thread
 * waiting for the lock holds no connection. Leaves that grow past kLeafLimit are split by
 * ExpandHashNode once the writer has let go of its own connection.
 */
#include "db/LocalDatabase.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/Crypto.h"
#include "base/RequestCancel.h"
#include "base/StrUtils.h"
#include "db/ReplicatedJoins.h"
#include "db/Schema.h"

namespace vexo {

namespace {

// See LastWriteRefusedValues.
thread_local bool tWriteRefusedValues = false;

// Tells a row the database turned down for its values from other failures. An exception that is no
// EDatabaseError answers false. The batch keeps the answer per entry, because the thread that
// writes a batch is often not the one that asked for the insert.
bool RefusesValues(const std::exception& e) {
  const auto* db = dynamic_cast<const EDatabaseError*>(&e);
  return db && db->RefusesValues();
}

// Compared with "greater than": a leaf of 511 rows stays whole, and the insert that makes it 512
// asks for the split.
constexpr int kLeafLimit = 511;
// The longest a batch's writer waits for the writers it expects (see the header).
constexpr double kMaxBatchWait = 0.02;
constexpr int64_t kFillPage = 1000000;
// Rows under an identifier prefix. Firebird answers "starting with" a parameter from
// the primary key index, while "like" a parameter scans the whole table.
constexpr const char* kPrefixCondition = " where ID starting with :ID";

// Gives the child index, 0 to 255, that two digits of an identifier name at a position. For "7F0A"
// position 0 gives 7 * 16 + 15 = 127 and position 2 gives 10. Lower case is read like upper case.
// An identifier that ends too early or holds another character throws, since it has no place in
// the tree.
int HexDigitPair(const std::string& id, size_t pos) {
  if (pos + 2 > id.size()) throw LocalDBException("Identifier too short for the hash tree: " + id);
  int value = 0;
  for (size_t i = pos; i < pos + 2; ++i) {
    char c = id[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) throw LocalDBException("Identifier is not hexadecimal: " + id);
    value = value * 16 + d;
  }
  return value;
}

// Items without a value are left out of the statement, so those columns take their defaults.
// Parameters are appended in the order of the placeholders because the callers bind them by
// position. A row with ID and HASH filled and a third column empty gives "(ID, HASH) values (:ID,
// :HASH)" and two parameters. The text therefore depends on which columns are filled, which
// decides whether a prepared statement can be used again.
std::string InsertSQL(const std::string& table, const TBaseDataset& row, std::vector<TFbValue>& params) {
  std::string names, values;
  for (size_t i = 0; i < row.Count(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (!item.HasValue) continue;
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += item.Name;
    values += ":" + item.Name;
    params.push_back(RepItemToParam(item));
  }
  return "insert into " + table + "(" + names + ") values (" + values + ")";
}

// Every column but the identifier and the counters the triggers keep (see IsTriggerCounter).
std::string UpdateSQL(const std::string& table, const TBaseDataset& row, std::vector<TFbValue>& params);

void Execute(TFbQuery& query, const std::string& sql, const std::vector<TFbValue>& params) {
  query.SetSQL(sql);
  for (size_t i = 0; i < params.size(); ++i) query.SetParam(i, params[i]);
  query.ExecSQL();
}

// The tables whose rows the counting triggers update (PATIENTS) or whose inserts and
// deletes fire them (the others, which are updated by them as well).
bool IsCountedTable(const std::string& name) {
  for (const char* t : {"PATIENTS", "STUDY", "DICOMSERIES", "DICOMINSTAN"})
    if (SameText(name, t)) return true;
  return false;
}

// The counters the triggers keep in the parent rows. An update never writes them: the
// row it writes back was read earlier, and a count made since would be overwritten.
bool IsTriggerCounter(const std::string& table, const std::string& column) {
  // Table and column are matched together: DCM201208 is held back in an update of STUDY, but a
  // column of that name in another table would be written.
  static const std::pair<const char*, const char*> counters[] = {
      {"PATIENTS", "DCM201200"}, {"PATIENTS", "DCM201202"}, {"PATIENTS", "DCM201204"},
      {"STUDY", "DCM201206"},    {"STUDY", "DCM201208"},    {"DICOMSERIES", "DCM201209"}};
  for (const auto& [t, c] : counters)
    if (SameText(table, t) && SameText(column, c)) return true;
  return false;
}

// Counting a new parent row. The triggers count a child only while the rows above it
// exist, and a row that comes from a replication peer carries the peer's counts, not
// the rows this server holds: its children may have arrived before it (counted
// nowhere) or come after it (counted by the triggers on top of the peer's numbers).
// So a new PATIENTS, STUDY or DICOMSERIES row is counted from the rows held here, and
// what was held below it but counted nowhere is added to the rows above it; the
// triggers keep the counts from then on. A row the local store has just made finds no
// children: one indexed count, no further write.

// The counts of the rows below a new row, each statement's parameters all being the
// key the children name their parent by. The joins reach each level from the one above
// through its index: "|| ''" keeps the optimizer from driving them from the children's
// side, which would read every instance row.
constexpr const char* kPatientCounts =
    "select (select count(*) from STUDY st where st.SERVERPATID = :ID), "
    "(select count(*) from STUDY st join DICOMSERIES se on se.DCM20000D = st.DCM20000D || '' "
    "where st.SERVERPATID = :ID), "
    "(select count(*) from STUDY st join DICOMSERIES se on se.DCM20000D = st.DCM20000D || '' "
    "join DICOMINSTAN i on i.DCM20000E = se.DCM20000E || '' where st.SERVERPATID = :ID) from RDB$DATABASE";
constexpr const char* kStudyCounts =
    "select (select count(*) from DICOMSERIES se where se.DCM20000D = :DCM20000D), "
    "(select count(*) from DICOMSERIES se join DICOMINSTAN i on i.DCM20000E = se.DCM20000E || '' "
    "where se.DCM20000D = :DCM20000D) from RDB$DATABASE";
constexpr const char* kSeriesCounts =
    "select (select count(*) from DICOMINSTAN i where i.DCM20000E = :DCM20000E) from RDB$DATABASE";

// The column of the row as a statement parameter; null when the row lacks it.
TFbValue ColumnParam(const TBaseDataset& row, const std::string& column) {
  const TRepDataItem* item = row.FieldByName(column);
  return item ? RepItemToParam(*item) : TFbValue::Null();
}

// Goes through the pair's statement for this text, where Execute sets a new text on the query it
// is given. It suits statements that recur with the same text. The transaction must already be
// running, and the caller ends it.
void RunPrepared(TDBConnectionPair& pair, const std::string& sql, const std::vector<TFbValue>& params) {
  TFbQuery& query = pair.Statement(pair.Transaction, sql);
  for (size_t i = 0; i < params.size(); ++i) query.SetParam(i, params[i]);
  query.ExecSQL();
}

// Counts the children of the new row (table, the structure's name) and writes them into
// its counter columns where the row brought other numbers; the counts, in column order.
std::vector<int64_t> CountChildren(TDBConnectionPair& pair, const std::string& table, const TBaseDataset& row,
                                   const std::vector<const char*>& counters, const char* sql, const char* key) {
  TFbValue keyValue = ColumnParam(row, key);
  TFbQuery& query = pair.Statement(pair.Transaction, sql);
  // Each counting statement names its key once per counter, three times for a patient, twice for a
  // study and once for a series, so the number of counters is also the number of parameters. A
  // null key equals nothing in SQL and yields counts of 0.
  for (size_t i = 0; i < counters.size(); ++i) query.SetParam(i, keyValue);
  // RDB$DATABASE holds exactly one row, so there is a result to read even when no child exists.
  query.Open();
  std::vector<int64_t> counts;
  for (size_t i = 0; i < counters.size(); ++i) counts.push_back(query.AsInteger(i));
  query.Close();
  // Compares what the row brought with what is held here. A series that arrives from a peer with
  // DCM201209 = 120 while none of its instances are here is counted as 0, differs, and is set to
  // 0; the triggers then count the instances as they come.
  bool differs = false;
  std::string sets;
  std::vector<TFbValue> params;
  for (size_t i = 0; i < counters.size(); ++i) {
    const TRepDataItem* item = row.FieldByName(counters[i]);
    // A column the insert left out took its default, 0.
    differs = differs || (item && item->HasValue ? item->GetAsInteger() : 0) != counts[i];
    sets += std::string(i ? ", " : "") + counters[i] + " = :" + counters[i];
    params.push_back(TFbValue::Int(counts[i]));
  }
  if (differs) {
    // The identifier is bound last because "where ID = :ID" follows the counters in the text.
    params.push_back(ColumnParam(row, "ID"));
    RunPrepared(pair, "update " + table + " set " + sets + " where ID = :ID", params);
  }
  return counts;
}

void CountNewParent(TDBConnectionPair& pair, const std::string& table, const TBaseDataset& row) {
  if (SameText(table, "PATIENTS")) {
    // No counter stands above a patient, so its own columns are all there is to correct.
    CountChildren(pair, table, row, {"DCM201200", "DCM201202", "DCM201204"}, kPatientCounts, "ID");
  } else if (SameText(table, "STUDY")) {
    // The study's own insert trigger counts it in its patient; its series and their
    // instances were counted in no patient yet.
    auto counts = CountChildren(pair, table, row, {"DCM201206", "DCM201208"}, kStudyCounts, "DCM20000D");
    // If 2 series with 300 instances were here before their study, the patient gains 2 and 300.
    // The study itself is not added, since its insert trigger has done that already. With no
    // children the second statement is saved.
    if (counts[0] || counts[1])
      RunPrepared(pair,
                  "update PATIENTS set DCM201202 = DCM201202 + :SERIES, DCM201204 = DCM201204 + :INSTANCES "
                  "where ID = :SERVERPATID",
                  {TFbValue::Int(counts[0]), TFbValue::Int(counts[1]), ColumnParam(row, "SERVERPATID")});
  } else if (SameText(table, "DICOMSERIES")) {
    // The series' insert trigger counts it in its study and patient; its instances
    // were counted in neither. The rows above it are found as the triggers find them.
    auto counts = CountChildren(pair, table, row, {"DCM201209"}, kSeriesCounts, "DCM20000E");
    // With 40 instances here before their series, the study and its patient each gain 40
    // instances. The series counters stay out of these statements because the insert trigger has
    // raised them by one.
    if (counts[0]) {
      TFbValue instances = TFbValue::Int(counts[0]), study = ColumnParam(row, "DCM20000D");
      RunPrepared(pair, "update STUDY set DCM201208 = DCM201208 + :INSTANCES where DCM20000D = :DCM20000D",
                  {instances, study});
      RunPrepared(pair,
                  "update PATIENTS set DCM201204 = DCM201204 + :INSTANCES where ID = "
                  "(select first 1 st.SERVERPATID from STUDY st where st.DCM20000D = :DCM20000D)",
                  {instances, study});
    }
  }
}

// An update never writes the counters, and the counting triggers fire only on inserts
// and deletes: a study that changes its SERVERPATID would leave its counts with the old
// patient. So, in the update's own transaction and before its statement, the study's
// counts (one study, its series, its instances) move from the patient it named to the
// one it names now. A row without the column keeps its patient.
void MoveStudyCounts(TDBConnectionPair& pair, const std::string& id, const TBaseDataset& row) {
  // The counts have to be read before the update, because afterwards the row no longer tells which
  // patient it belonged to.
  const TRepDataItem* target = row.FieldByName("SERVERPATID");
  if (!target) return;
  TFbQuery& query = pair.Statement(pair.Transaction,
                                   "select SERVERPATID, DCM201206, DCM201208 from STUDY where ID = :ID");
  query.SetParam(0, TFbValue::String(id));
  query.Open();
  if (query.Eof()) {
    query.Close();
    return;
  }
  const std::string oldPatient = query.IsNull(0) ? std::string() : query.AsString(0);
  const int64_t series = query.IsNull(1) ? 0 : query.AsInteger(1);
  const int64_t instances = query.IsNull(2) ? 0 : query.AsInteger(2);
  query.Close();
  const std::string newPatient = target->HasValue ? target->GetAsString() : std::string();
  // Also covers a study that had no patient and still has none: both are empty strings here, and
  // nothing is written.
  if (oldPatient == newPatient) return;
  constexpr const char* kShift =
      "update PATIENTS set DCM201200 = DCM201200 + :STUDIES, DCM201202 = DCM201202 + :SERIES, "
      "DCM201204 = DCM201204 + :INSTANCES where ID = :ID";
  // A study with 3 series and 120 instances takes 1, 3 and 120 from the old patient and gives the
  // same to the new one. A side without a patient is skipped, so a study assigned for the first
  // time is just added.
  if (!oldPatient.empty())
    RunPrepared(pair, kShift,
                {TFbValue::Int(-1), TFbValue::Int(-series), TFbValue::Int(-instances), TFbValue::String(oldPatient)});
  if (!newPatient.empty())
    RunPrepared(pair, kShift,
                {TFbValue::Int(1), TFbValue::Int(series), TFbValue::Int(instances), TFbValue::String(newPatient)});
}

// Item 0 is the identifier, so the columns start at 1 and the identifier is bound last, for the
// where clause. An item without a value is written as null; leaving it out, as an insert does,
// would keep the old value in the row. Such a column takes no parameter, which keeps the positions
// of the others right.
std::string UpdateSQL(const std::string& table, const TBaseDataset& row, std::vector<TFbValue>& params) {
  std::string sql = "update " + table + " set ";
  bool first = true;
  for (size_t i = 1; i < row.Count(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (IsTriggerCounter(table, item.Name)) continue;
    if (!first) sql += ", ";
    first = false;
    if (item.HasValue) {
      sql += item.Name + " = :" + item.Name;
      params.push_back(RepItemToParam(item));
    } else {
      sql += item.Name + " = null";
    }
  }
  sql += " where " + row.GetItem(0).Name + " = :" + row.GetItem(0).Name;
  params.push_back(TFbValue::String(row.GetItem(0).GetAsString()));
  return sql;
}

// Called from exception handlers, where a second exception from the rollback would hide the first
// one, whose text the caller is about to report.
void RollbackQuietly(TFbTransaction& tr) {
  try {
    if (tr.Active()) tr.Rollback();
  } catch (...) {
  }
}

}  // namespace

std::vector<std::string> ChildCountStatements() { return {kPatientCounts, kStudyCounts, kSeriesCounts}; }

// Runs inside the caller's transaction and does no more than the update: it moves no study counts
// and tells no hash tree, so a caller who needs either must see to it.
void UpdateRowInTransaction(TDBConnectionPair& pair, const std::string& table, const TBaseDataset& row) {
  std::vector<TFbValue> params;
  RunPrepared(pair, UpdateSQL(table, row, params), params);
}

// The item's own type chooses the parameter's type, and a missing value becomes null before the
// type is looked at. An unlisted type throws, so a column is not dropped from a write unnoticed.
TFbValue RepItemToParam(const TRepDataItem& item) {
  if (!item.HasValue) return TFbValue::Null();
  switch (item.DataType) {
    case ftInteger: return TFbValue::Int(item.GetAsInteger());
    case ftFloat: return TFbValue::Float(item.GetAsFloat());
    case ftDateTime: return TFbValue::DateTime(item.GetAsDateTime());
    case ftString: return TFbValue::String(item.GetAsString());
    case ftBoolean: return TFbValue::Bool(item.GetAsBoolean());
    case ftBlob: return TFbValue::Blob(item.GetAsString());
    default: throw ERepDataException("Unexpected data type.");
  }
}

// A null column leaves the item as it is, so callers pass a newly made row; in a reused one the
// previous row's value would remain. The item's declared type decides the conversion, not the type
// the query reports.
void SetRepItemFromQuery(TRepDataItem& item, const TFbQuery& query, size_t index) {
  if (query.IsNull(index)) return;
  switch (item.DataType) {
    case ftInteger: item.SetAsInteger(query.AsInteger(index)); break;
    case ftFloat: item.SetAsFloat(query.AsFloat(index)); break;
    case ftDateTime: item.SetAsDateTime(query.AsDateTime(index)); break;
    case ftBoolean: item.SetAsBoolean(query.AsBoolean(index)); break;
    case ftString:
    case ftBlob: item.SetAsString(query.AsString(index)); break;
    default: throw ERepDataException("Unexpected data type.");
  }
}

// Rounds a time to whole milliseconds. The day part and the fraction are handled apart because a
// negative time carries its fraction away from zero: -1.25 splits into -1 and 21600000 ms and
// comes back as -1.25. Between -1 and 0 the day part is zero and has no usable sign, so the time
// itself is asked. 10.5000000001 gives 43200000 ms and becomes 10.5.
TDateTime DatabaseTime(TDateTime time) {
  constexpr double kMSecsPerDay = 86400000.0;
  double days = std::trunc(time);
  double ms = static_cast<double>(std::llround(std::fabs(time - days) * kMSecsPerDay));
  return days < 0 || (days == 0 && time < 0) ? days - ms / kMSecsPerDay : days + ms / kMSecsPerDay;
}

std::string RowTextWithoutSecrets(const TBaseDataset& row) {
  // Works on a copy: the caller's row keeps its values, and the result is for showing only.
  std::unique_ptr<TBaseDataset> shown = row.Clone();
  for (const char* secret : {"passwd", "salt"})
    if (TRepDataItem* item = shown->FieldByName(secret)) item->Clear();
  return shown->GetAsText();
}

TCustomLocalDatabase::TCustomLocalDatabase(const TClock& clock) : clock_(clock) {}

TCustomLocalDatabase::~TCustomLocalDatabase() = default;

void TCustomLocalDatabase::Log(int level, const std::string& text) const {
  if (OnLog) OnLog(level, text);
}

bool TCustomLocalDatabase::Active() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return active_;
}

// The lock is held through the whole opening or closing, so another thread that asks Active waits
// for the outcome. Asking for the present state does nothing. When Open throws, active_ is still
// false and a later call can try again.
void TCustomLocalDatabase::SetActive(bool active) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (active == active_) return;
  if (active)
    Open();
  else
    Close();
}

void TCustomLocalDatabase::Open() {
  {
    // These figures belong to the previous opening. The prepared connection came from the old pool
    // and is let go before that pool is replaced below.
    std::lock_guard<std::mutex> lock(groupLock_);
    groupStats_ = TGroupCommitStats();
    expectedWriters_ = 1;
    announcedPeak_ = 0;
    commitSeconds_ = 0;
    prepared_.reset();
  }
  structure_.Clear();
  templates_.clear();
  trees_.clear();
  pool_ = std::make_unique<TDBConnectionQueue>(clock_);
  pool_->SetHostName(params_.host);
  pool_->SetDatabaseName(params_.database);
  pool_->SetUserName(params_.user);
  pool_->SetPassword(params_.password);
  pool_->SetForcedWrites(params_.forcedWrites);
  pool_->SetMaxCount(PoolSize);
  pool_->SetActive(true);
  // Connection test, version read and the upgrade of an older schema.
  openedVersion_ = PrepareDatabase(*pool_, AdminPasswordFile, OnLog);
  // The flag describes the database being opened, so it starts anew. After an upgrade from an
  // older version the saved trees are marked invalid even though trees are in use; LoadHashTrees
  // then finds datavalid other than 't' and the trees are rebuilt from the rows.
  savedTreesInvalid_ = false;
  if (openedVersion_ < kCurrentDBVersion) MarkSavedHashTreesInvalid(true);
  try {
    TPooledConnection pair(*pool_);
    structure_.LoadFromDatabase(pair->Connection);
    for (const auto& table : structure_.Tables)
      templates_[LowerCase(table->Name())] = std::make_unique<TRepDataset>(*table);
    // A stream that breaks off midway can leave some trees already in the list. They are dropped
    // before the rebuild, or those tables would have two trees.
    if (UseHashTrees && !LoadHashTrees(*pair)) {
      trees_.clear();
      BuildHashTrees(*pair);
    }
    pair.MarkHealthy();
  } catch (...) {
    // A start that fails here leaves no table, template or tree behind, and active_ has not been
    // set yet.
    structure_.Clear();
    templates_.clear();
    trees_.clear();
    throw;
  }
  // Set last, since the reads and writes take it as the sign that structure, templates and trees
  // are complete.
  active_ = true;
}

// Matters to a server that runs without trees: its writes make the trees saved by an earlier run
// outdated. With trees in use loading them has already cleared the mark, and Close saves them
// anew.
void TCustomLocalDatabase::MarkSavedHashTreesInvalid() {
  if (!UseHashTrees) MarkSavedHashTreesInvalid(false);
}

void TCustomLocalDatabase::MarkSavedHashTreesInvalid(bool evenWithTrees) {
  // Read once without the lock, so that after the first write the others pay for one atomic load,
  // and again under it, so that two first writers do not both update the row.
  if ((UseHashTrees && !evenWithTrees) || savedTreesInvalid_.load()) return;
  std::lock_guard<std::mutex> lock(savedTreesLock_);
  if (savedTreesInvalid_.load()) return;
  // Takes a connection of its own and commits at once. Writers therefore call this before they
  // take theirs, and the mark is stored before the row that outdates the trees. On failure
  // savedTreesInvalid_ stays false and the next write tries again.
  TPooledConnection pair(*pool_);
  try {
    pair->Transaction.Start();
    pair->Query.SetSQL("update SYS_LOCAL_STORAGE set datavalid = 'f' where name = 'hashtrees'");
    pair->Query.ExecSQL();
    pair->Transaction.Commit();
    pair.MarkHealthy();
    savedTreesInvalid_ = true;
  } catch (const std::exception& e) {
    RollbackQuietly(pair->Transaction);
    Log(1, std::string("[LocalDatabase] Marking the saved hash trees invalid failed: ") + e.what());
  }
}

// The transaction started ahead goes first, which returns its connection before SaveHashTrees asks
// the pool for one. The structure is cleared last, after active_ has turned false.
void TCustomLocalDatabase::Close() {
  DropPreparedGroupCommit();
  if (UseHashTrees) SaveHashTrees();
  active_ = false;
  structure_.Clear();
}

const TDBTableStructure* TCustomLocalDatabase::FindTable(const std::string& tableName) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return structure_.FindTable(Trim(tableName));
}

// Gives an empty lock for an unknown table or one without counters, so callers can hold the result
// either way. It has to live until after the commit: counts read under it are still true when they
// are written. Take it before the pooled connection, as the writers here do.
std::unique_lock<std::mutex> TCustomLocalDatabase::LockCountedWrite(const std::string& table) {
  const TDBTableStructure* t = FindTable(table);
  if (!t || !IsCountedTable(t->Name())) return {};
  return std::unique_lock<std::mutex>(countedWriteLock_);
}

const TDBTableStructure* TCustomLocalDatabase::KnownTable(const std::string& table, std::string& error) const {
  const TDBTableStructure* t = FindTable(table);
  if (!t) error = "Unknown table: " + table;
  return t;
}

// Throws where KnownTable reports through its error text. Both answer with the structure's table,
// whose name goes into the SQL text in place of the caller's spelling.
const TDBTableStructure& TCustomLocalDatabase::RequireTable(const std::string& table) const {
  const TDBTableStructure* t = FindTable(table);
  if (!t) throw EDatabaseError("Unknown table: " + table);
  return *t;
}

// Copies the empty row kept for each table, and the copy belongs to the caller. Blanks around the
// name and its case do not matter; an unknown table gives null.
std::unique_ptr<TRepDataset> TCustomLocalDatabase::CreateDataset(const std::string& tableName) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = templates_.find(LowerCase(Trim(tableName)));
  if (it == templates_.end()) return nullptr;
  return it->second->Clone();
}

namespace {
// One counter for the whole process, shared by all database objects in it.
std::atomic<uint64_t> accessChanges{0};
}  // namespace

uint64_t TCustomLocalDatabase::AccessChangeCount() { return accessChanges.load(); }

bool TCustomLocalDatabase::IsAccessTable(const std::string& name) {
  static const char* const kTables[] = {"USERS", "ROLES", "RIGHTS", "RELROLESRIGHTS", "PACSACCESSRULES",
                                        "RELROLESPACSACCESSRULES"};
  return std::any_of(std::begin(kTables), std::end(kTables), [&](const char* t) { return SameText(name, t); });
}

void TCustomLocalDatabase::CountCommittedWrite(const std::string& table) {
  // Called after the commit in each write path, so a reader who sees the number change can already
  // read the new rows.
  if (IsAccessTable(table)) ++accessChanges;
}

std::string TCustomLocalDatabase::NewRecordID() {
  // 32 identifier characters drawn from the cryptographic source, then hashed.
  return SHA1Hex(RandomHex(16));
}

// Starts and commits a transaction of its own, so the pair must have none running; that is why the
// callers read hashes before they start theirs. A missing row gives found = false and an empty
// hash.
std::string TCustomLocalDatabase::ReadHash(TDBConnectionPair& pair, const std::string& table, const std::string& id,
                                           bool& found) {
  pair.Transaction.Start();
  pair.Query.SetSQL("Select Hash from " + table + " where ID = :ID");
  pair.Query.SetParam(0, TFbValue::String(id));
  pair.Query.Open();
  found = !pair.Query.Eof();
  std::string hash = found ? pair.Query.AsString(0) : "";
  pair.Query.Close();
  pair.Transaction.Commit();
  return hash;
}

// Belongs to the calling thread. It has to be asked before that thread's next insert or update,
// which resets it.
bool TCustomLocalDatabase::LastWriteRefusedValues() { return tWriteRefusedValues; }

// Rows of the counted tables join the group commit, while rows of other tables are written here in
// a transaction of their own. A closed database answers false with an empty error.
bool TCustomLocalDatabase::InsertDataset(const std::string& table, const TBaseDataset& row, std::string& error) {
  error.clear();
  tWriteRefusedValues = false;
  if (!Active()) return false;
  MarkSavedHashTreesInvalid();
  const TDBTableStructure* known = FindTable(table);
  if (known && IsCountedTable(known->Name())) return InsertGrouped({{known->Name(), &row}}, error);
  int leafCount = 0;
  std::string id;
  {
    TPooledConnection pair(*pool_);
    try {
      const std::string& name = RequireTable(table).Name();
      std::vector<TFbValue> params;
      std::string sql = InsertSQL(name, row, params);
      pair->Transaction.Start();
      // Rows of a table mostly fill the same columns: the statement is prepared once per connection.
      TFbQuery& insert = pair->Statement(pair->Transaction, sql);
      for (size_t i = 0; i < params.size(); ++i) insert.SetParam(i, params[i]);
      insert.ExecSQL();
      if (UseHashTrees) {
        id = row.GetItem(0).GetAsString();
        // Items 0 and 1 of a row are its identifier and its hash. The answer is the new size of
        // the leaf that took the row; without a tree it stays 0 and no split follows.
        if (TDBHashTree* tree = FindHashTree(name)) leafCount = tree->Add(id, row.GetItem(1).GetAsString());
      }
      pair->Transaction.Commit();
      pair.MarkHealthy();
      CountCommittedWrite(name);
    } catch (const std::exception& e) {
      RollbackQuietly(pair->Transaction);
      error = e.what();
      tWriteRefusedValues = RefusesValues(e);
      return false;
    }
  }
  // Placed after the block so that the row is committed and the connection returned: the split
  // reads the leaf's rows from the database over another connection, and must find this one among
  // them.
  if (leafCount > kLeafLimit) ExpandHashNode(table, id);
  return true;
}

bool TCustomLocalDatabase::InsertDatasets(const std::vector<TTableRow>& rows, std::string& error) {
  error.clear();
  tWriteRefusedValues = false;
  if (!Active() || rows.empty()) return false;
  std::vector<TTableRow> known;
  // All the names are resolved before anything is queued, so one unknown table refuses the whole
  // set and no row of it is written.
  for (const TTableRow& r : rows) {
    const TDBTableStructure* t = KnownTable(r.table, error);
    if (!t) return false;
    known.push_back({t->Name(), r.row});
  }
  MarkSavedHashTreesInvalid();
  return InsertGrouped(known, error);
}

bool TCustomLocalDatabase::InsertGrouped(const std::vector<TTableRow>& rows, std::string& error) {
  // Another thread may write the batch: the calling request writes from here on all the same.
  BeginRequestWrite();
  // Lives on this thread's stack while other threads hold its address, so this method must not
  // return before done is set.
  TGroupInsert request;
  // The last row is the entry's own and the ones ahead of it go into before, in their order.
  // Patient, study, series become before = patient, study and the series as the entry, so parents
  // are inserted ahead of their children.
  request.insert.table = rows.back().table;
  request.insert.row = rows.back().row;
  request.insert.before.assign(rows.begin(), rows.end() - 1);
  std::unique_lock<std::mutex> lock(groupLock_);
  groupQueue_.push_back(&request);
  // One wake-up is enough: groupWriting_ lets a single thread at a time gather a batch, and no
  // other waits on this condition.
  groupJoined_.notify_one();
  while (!request.done) {
    // While a batch is being written the others sleep. On waking, a thread finds its request done
    // or, having joined too late for that batch, checks again, and the first to find nobody
    // writing takes over the next batch.
    if (groupWriting_) {
      groupDone_.wait(lock);
      continue;
    }
    // This thread writes the next batch: every insert waiting now, its own included,
    // once the writers expected have joined or half a commit's cost has passed.
    groupWriting_ = true;
    // The wait trades a little delay for shared commits. An average of 0.03 s allows 15 ms, 0.1 s
    // is held to the 20 ms limit, and with nothing measured yet the batch starts at once. The wait
    // also ends as soon as the queue reaches expectedWriters_.
    const auto waitUntil = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(std::min(commitSeconds_ / 2, kMaxBatchWait)));
    groupJoined_.wait_until(lock, waitUntil, [&] {
      return static_cast<int>(groupQueue_.size()) >= expectedWriters_;
    });
    std::vector<TGroupInsert*> taken;
    // The queue includes this thread's own request, so the loop ends after the batch. The lock is
    // released for the writing, and new requests collect in the emptied queue meanwhile.
    taken.swap(groupQueue_);
    // The peak starts again from the writers announced now, so that after the batch it shows how
    // many there were while it was written.
    announcedPeak_ = announced_;
    lock.unlock();
    std::vector<TBatchInsert*> batch;
    for (TGroupInsert* g : taken) batch.push_back(&g->insert);
    const auto started = std::chrono::steady_clock::now();
    try {
      // The batch carries other writers' rows: a cancel of this thread's request (the
      // stop of the server ending a web upload) does not cut their inserts short.
      TCancelShield shield;
      InsertBatch(batch);
    } catch (const std::exception& e) {
      for (TBatchInsert* b : batch) b->ok = false, b->error = e.what(), b->refused = RefusesValues(e);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    lock.lock();
    // A sliding average with a tenth for the newest value: 0.010 s followed by a batch of 0.030 s
    // gives 0.012 s. The first measurement is taken whole. The time covers all of InsertBatch,
    // inserts and waiting for its lock included, not the commit alone.
    commitSeconds_ = commitSeconds_ == 0 ? seconds : commitSeconds_ * 0.9 + seconds * 0.1;
    // The writers of the next batch: those that announced while this one was written
    // (the ones it held among them, which store their next objects meanwhile).
    expectedWriters_ = std::max(1, announcedPeak_);
    ++groupStats_.commits;
    groupStats_.seconds += seconds;
    int64_t rows = 0;
    // The figures count rows, not requests. Three requests with one earlier row each make 6
    // inserts, and all 6 are shared, because more than one request went into the commit.
    for (const TBatchInsert* b : batch) rows += 1 + static_cast<int64_t>(b->before.size());
    groupStats_.inserts += rows;
    if (batch.size() > 1) groupStats_.shared += rows;
    // A request belongs to its waiting thread: it is touched no more once done.
    for (TGroupInsert* g : taken) g->done = true;
    groupWriting_ = false;
    groupDone_.notify_all();
  }
  error = request.insert.error;
  tWriteRefusedValues = !request.insert.ok && request.insert.refused;
  return request.insert.ok;
}

// The count is taken under the lock, but the transaction is started outside it, so a slow
// connection does not hold up threads that are queueing their rows.
void TCustomLocalDatabase::AnnounceGroupInsert() {
  if (CountGroupInsert()) StartGroupCommitAhead();
}

bool TCustomLocalDatabase::CountGroupInsert() {
  std::lock_guard<std::mutex> lock(groupLock_);
  ++announced_;
  announcedPeak_ = std::max(announcedPeak_, announced_);
  // Setting preparing_ reserves the task: of several writers announcing together one gets true,
  // and the others find it taken.
  if (prepared_ || preparing_ || !active_) return false;
  preparing_ = true;  // ended by StartGroupCommitAhead
  return true;
}

void TCustomLocalDatabase::StartGroupCommitAhead() {
  std::unique_ptr<TPooledConnection> pair;
  try {
    // The attempt may yield no connection. Nothing is prepared then, and InsertBatch takes one for
    // itself.
    pair = TPooledConnection::TryTake(*pool_, 2);
    if (pair) {
      (*pair)->Transaction.Start();
      // Marked already here because the pair may go back to the pool unused, when the last
      // announced writer leaves before a batch takes it.
      pair->MarkHealthy();
    }
  } catch (const std::exception& e) {
    Log(1, std::string("[LocalDatabase] Starting the group commit's transaction ahead failed: ") + e.what());
    if (pair) (*pair)->SetHealthy(0);
    pair.reset();
  }
  // The guard is declared after the pair and so ends before it: a pair that is not handed over is
  // released without the lock.
  std::lock_guard<std::mutex> lock(groupLock_);
  preparing_ = false;
  if (!prepared_) prepared_ = std::move(pair);
}

void TCustomLocalDatabase::EndGroupInsert() {
  std::unique_ptr<TPooledConnection> unused;  // released (its empty transaction rolled back) outside the lock
  std::lock_guard<std::mutex> lock(groupLock_);
  if (announced_ > 0) --announced_;
  if (announced_ == 0) unused = std::move(prepared_);
}

void TCustomLocalDatabase::DropPreparedGroupCommit() {
  // Outlives the guard below, so the connection goes back to the pool after groupLock_ is free.
  std::unique_ptr<TPooledConnection> pair;
  std::lock_guard<std::mutex> lock(groupLock_);
  pair.swap(prepared_);
}

TCustomLocalDatabase::TGroupCommitStats TCustomLocalDatabase::GroupCommitStats() {
  std::lock_guard<std::mutex> lock(groupLock_);
  return groupStats_;
}

// Writes all entries in one transaction, each behind its own savepoint, and reports the outcome in
// each entry. When the commit succeeds, entries that were refused stay out and the others are
// stored. The trees are told after the commit, so a rolled back row never has to be taken out of
// them.
void TCustomLocalDatabase::InsertBatch(const std::vector<TBatchInsert*>& batch) {
  std::vector<std::pair<std::string, std::string>> expand;  // table, id of a leaf over its limit
  MarkSavedHashTreesInvalid();
  {
    // Held past the commit until the trees know the rows, so that an update or delete of one of
    // them waiting for this lock finds its old hash in the tree.
    std::unique_lock<std::mutex> counted(countedWriteLock_);
    // A transaction started ahead is taken only now: no pair is held while waiting for the lock.
    std::unique_ptr<TPooledConnection> held;
    {
      std::lock_guard<std::mutex> lock(groupLock_);
      held = std::move(prepared_);
    }
    if (!held) held = std::make_unique<TPooledConnection>(*pool_);
    TPooledConnection& pair = *held;
    pair->SetHealthy(0);  // healthy again only once this batch succeeded (a pair started ahead came marked)
    try {
      // A connection prepared ahead comes with its transaction already running.
      if (!pair->Transaction.Active()) pair->Transaction.Start();
      for (TBatchInsert* b : batch) {
        b->ok = false;
        b->error.clear();
        b->refused = false;
        RunPrepared(*pair, "savepoint BATCH_ROW", {});  // replaces the previous entry's savepoint
        try {
          auto insert = [&](const std::string& table, const TBaseDataset& row) {
            const std::string& name = RequireTable(table).Name();
            std::vector<TFbValue> params;
            RunPrepared(*pair, InsertSQL(name, row, params), params);
            // In the insert's transaction, under the counted-write lock: no child row can
            // come or go between the count and the commit. The row's hash stays the one it
            // came with: it is what the peers compare, and the counters are this server's own.
            CountNewParent(*pair, name, row);
          };
          // Parents go in before the row that names them, because the triggers count a child only
          // while the rows above it exist.
          for (const TTableRow& r : b->before) insert(r.table, *r.row);
          insert(b->table, *b->row);
          b->ok = true;
        } catch (const std::exception& e) {
          b->error = e.what();
          b->refused = RefusesValues(e);
          // Undoes this entry alone, its earlier rows and corrected counts included. If the second
          // of three entries is refused, the first and third are still committed. Should the
          // rollback itself fail, the outer handler gives up the whole batch.
          RunPrepared(*pair, "rollback to savepoint BATCH_ROW", {});
        }
      }
      const auto committing = std::chrono::steady_clock::now();
      pair->Transaction.Commit();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - committing).count();
      {
        std::lock_guard<std::mutex> lock(groupLock_);
        groupStats_.commitSeconds += seconds;
      }
      pair.MarkHealthy();
    } catch (const std::exception& e) {
      RollbackQuietly(pair->Transaction);
      // The shared transaction is gone, so entries that had already been marked ok must be
      // reported as failed too.
      for (TBatchInsert* b : batch) b->ok = false, b->error = e.what(), b->refused = RefusesValues(e);
      return;
    }
    for (TBatchInsert* b : batch) {
      if (!b->ok) continue;
      for (const TTableRow& r : b->before) CountCommittedWrite(r.table);
      CountCommittedWrite(b->table);
    }
    if (UseHashTrees) {
      auto add = [&](const std::string& table, const TBaseDataset& row) {
        TDBHashTree* tree = FindHashTree(RequireTable(table).Name());
        std::string id = row.GetItem(0).GetAsString();
        // Splits are only noted here: the split needs a connection of its own, and this block
        // still holds one along with the counted-write lock.
        if (tree && tree->Add(id, row.GetItem(1).GetAsString()) > kLeafLimit) expand.emplace_back(table, id);
      };
      for (TBatchInsert* b : batch) {
        if (!b->ok) continue;
        for (const TTableRow& r : b->before) add(r.table, *r.row);
        add(b->table, *b->row);
      }
    }
  }
  // A leaf can be noted twice, by its 512th and 513th row. The second call walks down to the new
  // child, finds it small and does nothing.
  for (const auto& [table, id] : expand) ExpandHashNode(table, id);
}

// Replaces a stored row and its entry in the hash tree. An unknown table is named in the error; a
// closed database or a missing row answers false with an empty one.
bool TCustomLocalDatabase::UpdateDataset(const std::string& table, const TBaseDataset& row, std::string& error) {
  error.clear();
  tWriteRefusedValues = false;
  const TDBTableStructure* t = Active() ? KnownTable(table, error) : nullptr;
  if (!t) return false;
  const std::string& name = t->Name();
  MarkSavedHashTreesInvalid();
  std::unique_lock<std::mutex> counted = LockCountedWrite(name);
  TPooledConnection pair(*pool_);
  std::string id = row.GetItem(0).GetAsString();
  bool found = false;
  // The stored hash is needed to take the old entry out of the tree, and it must be read before
  // the update overwrites it.
  std::string oldHash = ReadHash(*pair, name, id, found);
  if (!found) {
    pair.MarkHealthy();
    return false;
  }
  std::vector<TFbValue> params;
  const std::string sql = UpdateSQL(name, row, params);
  bool treeChanged = false;
  try {
    pair->Transaction.Start();
    if (SameText(name, "STUDY")) MoveStudyCounts(*pair, id, row);
    Execute(pair->Query, sql, params);
    if (UseHashTrees) {
      if (TDBHashTree* tree = FindHashTree(name)) {
        // One entry leaves and one with the same identifier comes, so the leaf's count is
        // unchanged and no split has to be considered.
        tree->Remove(id, oldHash);
        tree->Add(id, row.GetItem(1).GetAsString());
        treeChanged = true;
      }
    }
    pair->Transaction.Commit();
    pair.MarkHealthy();
    CountCommittedWrite(name);
    return true;
  } catch (const std::exception& e) {
    // The tree was changed ahead of the commit, so a failure after that is undone by the opposite
    // steps. The flag is set once both have run; an earlier failure, such as a refused statement,
    // leaves the tree untouched.
    if (treeChanged) {
      TDBHashTree* tree = FindHashTree(name);
      tree->Remove(id, row.GetItem(1).GetAsString());
      tree->Add(id, oldHash);
    }
    RollbackQuietly(pair->Transaction);
    error = "An error occured in UpdateDataset! SQL statement: " + sql + ". Error message: " + e.what();
    tWriteRefusedValues = RefusesValues(e);
    return false;
  }
}

bool TCustomLocalDatabase::DeleteDataset(const std::string& table, const std::string& id, std::string& error,
                                         bool withoutTombstone) {
  error.clear();
  const TDBTableStructure* t = Active() ? KnownTable(table, error) : nullptr;
  if (!t) return false;
  const std::string& name = t->Name();
  MarkSavedHashTreesInvalid();
  // A first look without the counted-write lock: deleting what is not here returns at once and
  // does not wait for a batch. The row can still vanish before the lock is obtained, so ReadHash
  // below decides.
  if (!RowExists(name, id)) return false;
  std::unique_lock<std::mutex> counted = LockCountedWrite(name);
  TPooledConnection pair(*pool_);
  bool found = false;
  std::string oldHash;
  TDBHashTree* tree = UseHashTrees ? FindHashTree(name) : nullptr;
  bool removed = false;
  try {
    oldHash = ReadHash(*pair, name, id, found);
    if (!found) {
      pair.MarkHealthy();
      return false;
    }
    pair->Transaction.Start();
    if (tree) {
      tree->Remove(id, oldHash);
      removed = true;
    }
    Execute(pair->Query, "delete from " + name + " where ID = :ID", {TFbValue::String(id)});
    // A deleted tombstone leaves no tombstone of its own. Otherwise the tombstone is part of the
    // delete's transaction, and neither is stored without the other.
    if (name != "SYS_REP_DELETE" && !withoutTombstone) WriteTombstone(*pair, table, id);
    pair->Transaction.Commit();
    pair.MarkHealthy();
    CountCommittedWrite(name);
    return true;
  } catch (const std::exception& e) {
    if (removed) tree->Add(id, oldHash);
    RollbackQuietly(pair->Transaction);
    error = e.what();
    return false;
  }
}

void TCustomLocalDatabase::WriteTombstone(TDBConnectionPair& pair, const std::string& table, const std::string& id) {
  const auto [tid, hash] = InsertTombstone(pair, table, id);
  if (!UseHashTrees) return;
  TDBHashTree* tree = FindHashTree("SYS_REP_DELETE");
  if (!tree) return;
  if (tree->Add(tid, hash) > kLeafLimit) ExpandHashNode("SYS_REP_DELETE", tid);
}

// Writes the tombstone in the caller's transaction and hands back its identifier and hash. The
// tree is left to the caller: WriteTombstone adds it directly, WriteChanges waits for the commit.
std::pair<std::string, std::string> TCustomLocalDatabase::InsertTombstone(TDBConnectionPair& pair,
                                                                           const std::string& table,
                                                                           const std::string& id) {
  std::unique_ptr<TRepDataset> tombstone = NewTombstone(table, id, clock_.UtcNow());
  std::vector<TFbValue> params;
  Execute(pair.Query, InsertSQL("SYS_REP_DELETE", *tombstone, params), params);
  return {tombstone->GetItem(0).GetAsString(), tombstone->GetItem(1).GetAsString()};
}

// Columns are filled by position: 0 is the tombstone's own identifier, 2 the time of the delete, 3
// and 4 the table and identifier of the deleted row. The time is rounded by DatabaseTime first and
// UpdateHash comes last, when the other columns are set.
std::unique_ptr<TRepDataset> TCustomLocalDatabase::NewTombstone(const std::string& table, const std::string& id,
                                                                TDateTime stamp) const {
  auto tombstone = std::make_unique<TRepDataset>(RequireTable("SYS_REP_DELETE"));
  tombstone->GetItem(0).SetAsString(NewRecordID());
  tombstone->GetItem(2).SetAsDateTime(DatabaseTime(stamp));
  tombstone->GetItem(3).SetAsString(table);
  tombstone->GetItem(4).SetAsString(id);
  tombstone->UpdateHash();
  return tombstone;
}

bool TCustomLocalDatabase::RowExists(const std::string& table, const std::string& id) {
  if (!Active()) return false;
  const std::string& name = RequireTable(table).Name();
  TPooledConnection pair(*pool_);
  bool found = false;
  ReadHash(*pair, name, id, found);
  pair.MarkHealthy();
  return found;
}

int64_t TCustomLocalDatabase::RowCount(const std::string& table) {
  if (!Active()) return 0;
  const std::string& name = RequireTable(table).Name();
  TPooledConnection pair(*pool_);
  pair->Transaction.Start();
  pair->Query.SetSQL("Select count(ID) from " + name);
  pair->Query.Open();
  int64_t count = pair->Query.Eof() ? 0 : pair->Query.AsInteger(0);
  pair->Query.Close();
  pair->Transaction.Commit();
  pair.MarkHealthy();
  return count;
}

// The name is trimmed and put in upper case, then compared exactly with TableName. Null means that
// no tree is kept for the table, as is so for all tables while UseHashTrees is off, and callers
// have to expect it.
TDBHashTree* TCustomLocalDatabase::FindHashTree(const std::string& table) const {
  std::string upper = UpperCase(Trim(table));
  for (const auto& tree : trees_)
    if (tree->TableName == upper) return tree.get();
  return nullptr;
}

// Splits the leaf that holds an identifier and fills the new children from the database. The node
// itself keeps its count and hash, which makes them the check on the rows just read.
void TCustomLocalDatabase::ExpandHashNode(const std::string& table, const std::string& id) {
  // Recursive, because RequireTable below takes the same lock again through FindTable.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TDBHashTree* tree = FindHashTree(table);
  if (!tree) return;
  const std::string& name = RequireTable(table).Name();
  THashNode* node = tree->LockRoot();
  try {
    std::string path;
    while (!node->IsLeaf) {
      // Each level uses up two digits. In a tree of one level "7F0A..." leads to child 127 and
      // leaves path at "7F", which is then both the prefix for the query and the offset of the
      // next digit pair.
      node = node->GetChild(HexDigitPair(id, path.size()));
      path += id.substr(path.size(), 2);
    }
    // Asked again under the lock: another thread may have split this leaf since the insert
    // reported its size.
    if (node->Count > kLeafLimit) {
      node->Split();
      TPooledConnection pair(*pool_);
      pair->Transaction.Start();
      pair->Query.SetSQL("Select ID, Hash, LastUpdate from " + name + kPrefixCondition);
      pair->Query.SetParam(0, TFbValue::String(path));
      for (pair->Query.Open(); !pair->Query.Eof(); pair->Query.Next()) {
        std::string rowID = pair->Query.AsString(0);
        // Below "7F" the row "7F0A..." goes to child 10, since path.size() is 2 and the digits
        // from there are "0A".
        node->GetChild(HexDigitPair(rowID, path.size()))
            ->Add(HexToHashData(rowID), HexToHashData(pair->Query.AsString(1)));
      }
      pair->Query.Close();
      // The children's sum must equal what the leaf held before. A row that is in the table but
      // not in the tree, or the other way round, shows up here.
      if (!node->ChildrenHashMatches()) throw LocalDBException("Error while add hash tree childs.");
      pair->Transaction.Commit();
      pair.MarkHealthy();
    }
  } catch (...) {
    // The root was locked by hand, so it has to be released on this way out as well as on the
    // normal one.
    tree->Unlock();
    throw;
  }
  tree->Unlock();
}

bool TCustomLocalDatabase::LoadHashTrees(TDBConnectionPair& pair) {
  bool loaded = false;
  try {
    pair.Transaction.Start();
    pair.Query.SetSQL("select * from SYS_LOCAL_STORAGE where name = 'hashtrees'");
    pair.Query.Open();
    if (!pair.Query.Eof()) {
      // Looked up by name because the statement selects all columns; a missing column counts as no
      // usable trees.
      int valid = pair.Query.FieldIndex("datavalid"), data = pair.Query.FieldIndex("data");
      if (valid >= 0 && data >= 0 && pair.Query.AsString(valid) == "t") {
        TByteStream stream(pair.Query.AsString(data));
        // The trees stand one behind the other without a count, so reading goes on until the
        // stream is used up. Each tree brings its own name and shape, and the order 0 and empty
        // name given here are replaced.
        while (stream.Remaining() > 0) {
          auto tree = std::make_unique<TDBHashTree>(0, "");
          tree->LoadFromStream(stream);
          trees_.push_back(std::move(tree));
        }
        loaded = true;
      }
      pair.Query.Close();
      // A server that stops without saving rebuilds its trees at the next start.
      pair.Query.SetSQL("update SYS_LOCAL_STORAGE set datavalid = 'f' where name = 'hashtrees'");
      pair.Query.ExecSQL();
    } else {
      pair.Query.Close();
    }
    pair.Transaction.Commit();
  } catch (const std::exception& e) {
    RollbackQuietly(pair.Transaction);
    Log(1, std::string("[LocalDatabase] Loading the hash trees failed: ") + e.what());
    return false;
  }
  return loaded;
}

// Makes a tree for each table from the stored rows, its depth chosen by the row count. Leaf sizes
// are ignored while filling; a leaf already over the limit is split when the next insert into it
// reports its size.
void TCustomLocalDatabase::BuildHashTrees(TDBConnectionPair& pair) {
  for (const auto& table : structure_.Tables) {
    const std::string& name = table->Name();
    pair.Transaction.Start();
    pair.Query.SetSQL("Select count(ID) from " + name);
    pair.Query.Open();
    int64_t count = pair.Query.Eof() ? 0 : pair.Query.AsInteger(0);
    pair.Query.Close();
    pair.Transaction.Commit();
    auto tree = std::make_unique<TDBHashTree>(HashTreeOrderForRows(count), name);
    // Page 0 asks for rows 1 to 1000000, page 1 for 1000001 to 2000000, each in its own
    // transaction. A page that is not full is the last one, so a table of exactly 1000000 rows
    // costs one further, empty query.
    for (int64_t page = 0;; ++page) {
      pair.Transaction.Start();
      pair.Query.SetSQL("Select ID, Hash from " + name + " rows :1 to :2");
      pair.Query.SetParam(0, TFbValue::Int(kFillPage * page + 1));
      pair.Query.SetParam(1, TFbValue::Int(kFillPage * page + kFillPage));
      int64_t rows = 0;
      for (pair.Query.Open(); !pair.Query.Eof(); pair.Query.Next(), ++rows)
        tree->Add(HexToHashData(pair.Query.AsString(0)), HexToHashData(pair.Query.AsString(1)));
      pair.Query.Close();
      pair.Transaction.Commit();
      if (rows != kFillPage) break;
    }
    trees_.push_back(std::move(tree));
  }
}

// Writes all the trees into one value, in the form LoadHashTrees reads. The data and the mark 't'
// are stored by the same statement, so the mark cannot stand beside data of an earlier save.
// Matching on the name keeps it to one row.
void TCustomLocalDatabase::SaveHashTrees() {
  TByteStream stream;
  for (const auto& tree : trees_) tree->SaveToStream(stream);
  TPooledConnection pair(*pool_);
  pair->Transaction.Start();
  pair->Query.SetSQL(
      "update or insert into SYS_LOCAL_STORAGE (name, lastupdate, datavalid, data) values ('hashtrees', :0, 't', :1) "
      "matching(name)");
  pair->Query.SetParam(0, TFbValue::DateTime(clock_.UtcNow()));
  pair->Query.SetParam(1, TFbValue::Blob(stream.Data()));
  pair->Query.ExecSQL();
  pair->Transaction.Commit();
  pair.MarkHealthy();
}

void TCustomLocalDatabase::GetRowTriples(const std::string& table, const std::string& idPrefix,
                                         TDBTableRowTripleList& triples) {
  if (!Active()) return;
  const std::string& name = RequireTable(table).Name();
  TPooledConnection pair(*pool_);
  pair->Transaction.Start();
  pair->Query.SetSQL("Select ID, Hash, LastUpdate from " + name + kPrefixCondition);
  pair->Query.SetParam(0, TFbValue::String(idPrefix));
  for (pair->Query.Open(); !pair->Query.Eof(); pair->Query.Next()) {
    // Separates two kinds of failure: an error of the database ends the whole reading, while a
    // value that cannot be converted costs its own row. Triples added before such an error stay in
    // the caller's list.
    try {
      auto triple = std::make_unique<TDBTableRowTriple>();
      triple->ID = pair->Query.AsString(0);
      triple->Hash = pair->Query.AsString(1);
      triple->LastUpdate = pair->Query.AsDateTime(2);
      triples.Add(std::move(triple));
    } catch (const EDatabaseError&) {
      throw;
    } catch (const std::exception&) {
      // a row that cannot be converted is skipped
    }
  }
  pair->Query.Close();
  pair->Transaction.Commit();
  pair.MarkHealthy();
}

void TCustomLocalDatabase::GetRowsByIDs(const std::string& table, const std::vector<std::string>& ids,
                                        TRepDataList& rows) {
  if (!Active()) return;
  const TDBTableStructure& t = RequireTable(table);
  // Without an identifier the statement would end at "where". Two identifiers give "(ID = :ID0)
  // or (ID = :ID1) ". Identifiers that are not held are simply missing from the result, which
  // follows no particular order.
  if (ids.empty()) throw LocalDBException("GetRowsByIDs: empty identifier list.");
  std::string sql = "Select * from " + t.Name() + " where ";
  for (size_t i = 0; i < ids.size(); ++i) sql += (i ? " or " : "") + Format("(ID = :ID%zu) ", i);
  TPooledConnection pair(*pool_);
  pair->Transaction.Start();
  pair->Query.SetSQL(sql);
  for (size_t i = 0; i < ids.size(); ++i) pair->Query.SetParam(i, TFbValue::String(ids[i]));
  for (pair->Query.Open(); !pair->Query.Eof(); pair->Query.Next()) {
    auto row = std::make_unique<TRepDataset>(t);
    try {
      // Columns are matched by position, so the structure has to list them in the table's order.
      // The smaller of the two counts bounds the loop.
      for (size_t c = 0; c < row->Count() && c < pair->Query.FieldCount(); ++c)
        SetRepItemFromQuery(row->GetItem(c), pair->Query, c);
    } catch (const EDatabaseError&) {
      throw;
    } catch (const std::exception&) {
      continue;  // a row that cannot be converted is skipped
    }
    rows.Add(std::move(row));
  }
  pair->Query.Close();
  pair->Transaction.Commit();
  pair.MarkHealthy();
}

// Finds for each identifier the latest record of its deletion. Identifiers that were never deleted
// have no entry in the map, and one named twice in the list still has a single entry.
std::map<std::string, std::shared_ptr<TRepDataset>> TCustomLocalDatabase::NewestTombstones(
    const std::string& table, const std::vector<std::string>& ids) {
  std::map<std::string, std::shared_ptr<TRepDataset>> newest;
  if (!Active() || ids.empty()) return newest;
  const TDBTableStructure& tombstones = RequireTable("SYS_REP_DELETE");
  // A statement names a bounded number of identifiers; each is found by the DELID index.
  constexpr size_t kPerStatement = 200;
  TPooledConnection pair(*pool_);
  pair->Transaction.Start();
  // 450 identifiers make statements of 200, 200 and 50. The first two share one text and so one
  // prepared statement.
  for (size_t start = 0; start < ids.size(); start += kPerStatement) {
    const size_t end = std::min(ids.size(), start + kPerStatement);
    std::string sql = "Select * from SYS_REP_DELETE where (DELTABLE = :TBL) and (";
    for (size_t i = start; i < end; ++i) sql += (i > start ? " or " : "") + Format(" (DELID = :ID%zu)", i - start);
    // Kept prepared: the statements of whole chunks have one text.
    TFbQuery& query = pair->Statement(pair->Transaction, sql + ")");
    query.SetParam(0, TFbValue::String(table));
    // Parameter 0 is the table, so the identifiers start at 1: in the second chunk, where start is
    // 200, ids[205] is bound as parameter 6.
    for (size_t i = start; i < end; ++i) query.SetParam(i - start + 1, TFbValue::String(ids[i]));
    for (query.Open(); !query.Eof(); query.Next()) {
      auto row = std::make_shared<TRepDataset>(tombstones);
      for (size_t c = 0; c < row->Count() && c < query.FieldCount(); ++c) SetRepItemFromQuery(row->GetItem(c), query, c);
      std::shared_ptr<TRepDataset>& kept = newest[row->GetItem(4).GetAsString()];
      // A row can have been deleted more than once. The later time wins, and of two equal times
      // the one read first stays.
      if (!kept || kept->GetItem(2).GetAsDateTime() < row->GetItem(2).GetAsDateTime()) kept = std::move(row);
    }
    query.Close();
  }
  pair->Transaction.Commit();
  pair.MarkHealthy();
  return newest;
}

std::vector<TCustomLocalDatabase::TLinkedRow> TCustomLocalDatabase::GetLinkedRows(
    const std::string& table, const std::string& where, const std::vector<std::string>& values,
    const std::vector<std::string>& columns) {
  std::vector<TLinkedRow> rows;
  if (!Active()) return rows;
  const TDBTableStructure& t = RequireTable(table);
  // Translates a requested column into the structure's own spelling and throws for one the table
  // lacks, so just names known to the structure enter the statement. This happens before the
  // values are looked at, so a wrong name is reported even when there is nothing to search for.
  auto column = [&](const std::string& name) {
    for (const auto& f : t.Fields)
      if (SameText(f.Name, name)) return f.Name;
    throw LocalDBException("No column " + name + " in " + t.Name() + ".");
  };
  const std::string whereColumn = column(where);
  std::string select = "Select ID, LASTUPDATE";
  for (const auto& c : columns) select += ", " + column(c);
  std::vector<std::string> wanted;
  for (const auto& v : values)
    if (!v.empty()) wanted.push_back(v);
  // Repeated values are removed across the whole list, not per chunk: a value present in two
  // chunks would return its rows twice. "B", "", "A", "B" becomes "A", "B".
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted.empty()) return rows;
  // A statement names a bounded number of values, as for the tombstones.
  constexpr size_t kPerStatement = 200;
  TPooledConnection pair(*pool_);
  pair->Transaction.Start();
  for (size_t start = 0; start < wanted.size(); start += kPerStatement) {
    const size_t end = std::min(wanted.size(), start + kPerStatement);
    std::string sql = select + " from " + t.Name() + " where";
    for (size_t i = start; i < end; ++i) sql += Format("%s (%s = :V%zu)", i > start ? " or" : "", whereColumn.c_str(), i - start);
    // Kept prepared: the statements of whole chunks have one text.
    TFbQuery& query = pair->Statement(pair->Transaction, sql);
    for (size_t i = start; i < end; ++i) query.SetParam(i - start, TFbValue::String(wanted[i]));
    for (query.Open(); !query.Eof(); query.Next()) {
      TLinkedRow row;
      row.id = query.AsString(0);
      row.lastUpdate = query.IsNull(1) ? 0 : query.AsDateTime(1);
      // ID and LASTUPDATE come first in the select, so the requested columns start at 2. Null is
      // handed on as an empty string.
      for (size_t c = 0; c < columns.size(); ++c) row.values.push_back(query.IsNull(c + 2) ? std::string() : query.AsString(c + 2));
      rows.push_back(std::move(row));
    }
    query.Close();
  }
  pair->Transaction.Commit();
  pair.MarkHealthy();
  return rows;
}

// Leaves the identifiers without a tombstone, in their order and with their repetitions. On a
// closed database no tombstone is found and the list stays as it was.
void TCustomLocalDatabase::DropDeletedIDs(const std::string& table, std::vector<std::string>& ids) {
  const auto deleted = NewestTombstones(Trim(table), ids);
  std::vector<std::string> kept;
  for (const auto& id : ids)
    if (!deleted.count(id)) kept.push_back(id);
  ids.swap(kept);
}

void TCustomLocalDatabase::KeepDeletedIDs(const std::string& table, std::vector<std::string>& ids) {
  // Without this return a closed database would find no tombstones and empty the list, as if
  // nothing had been deleted.
  if (!Active() || ids.empty()) return;
  const auto deleted = NewestTombstones(table, ids);
  // Taken from the map's keys, so the result is sorted and names each identifier once, whatever
  // the order of the list passed in.
  std::vector<std::string> found;
  for (const auto& [id, tombstone] : deleted) found.push_back(id);
  ids.swap(found);
}

// LASTUPDATE is UTC, so the age is measured against UTC.
TDateTime TCustomLocalDatabase::TombstonePurgeTime() const { return clock_.UtcNow() - TombstoneDays; }

// Works in two steps: the first transaction collects the old tombstones with their hashes, which
// the tree needs to drop them, and the second deletes exactly those. A failure in either is not
// reported; the tombstones stay in the table.
void TCustomLocalDatabase::PurgeTombstones() {
  if (!Active()) return;
  MarkSavedHashTreesInvalid();
  std::vector<std::pair<std::string, std::string>> purged;
  TPooledConnection pair(*pool_);
  try {
    pair->Transaction.Start();
    pair->Query.SetSQL("Select ID, HASH from SYS_REP_DELETE where LastUpdate < :DEL");
    // TDateTime counts in days, so 30 TombstoneDays put the limit 30 days before now. The
    // comparison is strict, and a tombstone of exactly that age stays.
    pair->Query.SetParam(0, TFbValue::DateTime(TombstonePurgeTime()));
    for (pair->Query.Open(); !pair->Query.Eof(); pair->Query.Next())
      purged.emplace_back(pair->Query.AsString(0), pair->Query.AsString(1));
    pair->Query.Close();
    pair->Transaction.Commit();
  } catch (const std::exception&) {
    RollbackQuietly(pair->Transaction);
    return;
  }
  TDBHashTree* tree = UseHashTrees ? FindHashTree("SYS_REP_DELETE") : nullptr;
  try {
    pair->Transaction.Start();
    if (tree)
      for (const auto& p : purged) tree->Remove(p.first, p.second);
    for (const auto& p : purged)
      Execute(pair->Query, "delete from SYS_REP_DELETE where ID = :ID", {TFbValue::String(p.first)});
    pair->Transaction.Commit();
    pair.MarkHealthy();
  } catch (const std::exception&) {
    // The entries left the tree ahead of the deletes, so they are put back when the transaction
    // does not go through.
    if (tree)
      for (const auto& p : purged) tree->Add(p.first, p.second);
    RollbackQuietly(pair->Transaction);
  }
}

bool TCustomLocalDatabase::ReplaceRows(const std::string& table, const std::vector<std::string>& deleteIDs,
                                       const std::vector<const TBaseDataset*>& inserts, std::string& error) {
  error.clear();
  const TDBTableStructure* t = Active() ? KnownTable(table, error) : nullptr;
  if (!t) return false;
  const std::string& name = t->Name();
  MarkSavedHashTreesInvalid();
  std::unique_lock<std::mutex> counted = LockCountedWrite(name);
  TPooledConnection pair(*pool_);
  TDBHashTree* tree = UseHashTrees ? FindHashTree(name) : nullptr;
  std::vector<std::pair<std::string, std::string>> removed, added;  // id, hash taken out of / put into the tree
  try {
    // Hashes are read ahead of the transaction because ReadHash runs one of its own on this
    // connection. Identifiers without a row drop out here and get no tombstone.
    std::vector<std::pair<std::string, std::string>> present;  // id, hash of the rows to delete
    for (const auto& id : deleteIDs) {
      bool found = false;
      std::string hash = ReadHash(*pair, name, id, found);
      if (found) present.emplace_back(id, std::move(hash));
    }
    pair->Transaction.Start();
    // Deletes come before inserts, so a new row may take over the identifier of one that goes.
    for (const auto& [id, oldHash] : present) {
      Execute(pair->Query, "delete from " + name + " where ID = :ID", {TFbValue::String(id)});
      WriteTombstone(*pair, name, id);
      if (tree) {
        tree->Remove(id, oldHash);
        removed.emplace_back(id, oldHash);
      }
    }
    for (const TBaseDataset* row : inserts) {
      std::vector<TFbValue> params;
      Execute(pair->Query, InsertSQL(name, *row, params), params);
      if (tree) {
        added.emplace_back(row->GetItem(0).GetAsString(), row->GetItem(1).GetAsString());
        tree->Add(added.back().first, added.back().second);
      }
    }
    pair->Transaction.Commit();
    pair.MarkHealthy();
    CountCommittedWrite(name);
    return true;
  } catch (const std::exception& e) {
    // Undone in the opposite order, what was added first and then what was removed. This matters
    // when an identifier stands in both lists.
    for (const auto& [id, hash] : added) tree->Remove(id, hash);
    for (const auto& [id, hash] : removed) tree->Add(id, hash);
    RollbackQuietly(pair->Transaction);
    error = e.what();
    return false;
  }
}

// Applies a mixed set of inserts, updates and deletes in one transaction: all of it is committed
// or none. Each change learns through applied whether it altered anything, so a successful call
// can still contain changes that were skipped. Names and rows are checked for the whole set before
// the first statement runs.
bool TCustomLocalDatabase::WriteChanges(std::vector<TRowWrite>& changes, std::string& error) {
  error.clear();
  if (!Active() || changes.empty()) return false;
  std::vector<std::string> names;  // the structure's name of each change's table
  bool counted = false;
  for (TRowWrite& c : changes) {
    c.applied = false;
    const TDBTableStructure* t = KnownTable(c.table, error);
    if (!t) return false;
    // Positions 0 and 1, identifier and hash, are read from the row further down, so a shorter row
    // is refused here.
    if (c.kind != TRowWrite::Delete && (!c.row || c.row->Count() < 3)) {
      error = "A write set's row of " + t->Name() + " is missing.";
      return false;
    }
    names.push_back(t->Name());
    // A peer's row may join rows of patients, studies and series held here.
    counted = counted || IsCountedTable(t->Name()) || (c.join && JoinsHeldRows(*t));
  }
  MarkSavedHashTreesInvalid();
  // Rows of the counted tables run alone from their first statement to the commit (see
  // the header); the lock comes before the pooled connection, as for the single writes.
  std::unique_lock<std::mutex> countedLock;
  // One counted table in the set puts the whole set under the lock, since the changes share one
  // transaction.
  if (counted) countedLock = std::unique_lock<std::mutex>(countedWriteLock_);
  struct TTreeChange {
    std::string table, id, oldHash, newHash;  // an empty hash: nothing to remove / add
  };
  // Collected while the transaction runs and applied after it. An insert has no old hash, a delete
  // no new one, and an update has both.
  std::vector<TTreeChange> trees;
  {
    TPooledConnection pair(*pool_);
    std::unique_ptr<TRowJoiner> joiner;
    // Made only when a change asks for joining, and given this pair, so its reads and writes
    // belong to the same transaction.
    if (std::any_of(changes.begin(), changes.end(), [](const TRowWrite& c) { return c.join; }))
      joiner = std::make_unique<TRowJoiner>(*this, *pair);
    try {
      pair->Transaction.Start();
      auto heldTombstone = [&](const std::string& tombstoneID) {
        TFbQuery& read = pair->Statement(pair->Transaction, "select ID from SYS_REP_DELETE where ID = :ID");
        read.SetParam(0, TFbValue::String(tombstoneID));
        read.Open();
        const bool held = !read.Eof();
        read.Close();
        return held;
      };
      for (size_t i = 0; i < changes.size(); ++i) {
        TRowWrite& c = changes[i];
        const std::string& name = names[i];
        std::string id = c.kind == TRowWrite::Delete ? c.id : c.row->GetItem(0).GetAsString();
        std::string oldHash;
        // A tombstone has the same identifier wherever it is held, so one delivered again is
        // passed over with applied left false; inserting it a second time would fail the whole
        // set.
        if (c.kind == TRowWrite::Insert && name == "SYS_REP_DELETE" && heldTombstone(id)) continue;
        if (c.kind != TRowWrite::Insert) {
          TFbQuery& read = pair->Statement(pair->Transaction, "select HASH from " + name + " where ID = :ID");
          read.SetParam(0, TFbValue::String(id));
          read.Open();
          const bool found = !read.Eof();
          oldHash = found ? read.AsString(0) : std::string();
          read.Close();
          // A delete of a missing row is skipped and writes no tombstone. An update of one is let
          // pass if the joiner knows that the row was joined into another; failing that, the
          // exception rolls back the set.
          if (!found) {
            if (c.kind == TRowWrite::Delete) continue;
            if (c.join && joiner->JoinedAway(name, *c.row)) continue;
            throw EDatabaseError("The row " + id + " of " + name + " to update is not there.");
          }
        }
        std::vector<TFbValue> params;
        switch (c.kind) {
          case TRowWrite::Insert:
            RunPrepared(*pair, InsertSQL(name, *c.row, params), params);
            CountNewParent(*pair, name, *c.row);
            break;
          case TRowWrite::Update:
            // The move comes before the update, which overwrites the SERVERPATID it has to read.
            if (SameText(name, "STUDY")) MoveStudyCounts(*pair, id, *c.row);
            RunPrepared(*pair, UpdateSQL(name, *c.row, params), params);
            break;
          case TRowWrite::Delete:
            RunPrepared(*pair, "delete from " + name + " where ID = :ID", {TFbValue::String(id)});
            if (name != "SYS_REP_DELETE") {
              std::pair<std::string, std::string> written;  // the tombstone's id and hash, when one is written
              // A delete made here gets a new tombstone, while one that brings its own keeps that
              // identifier and hash. If the latter is already held, written stays empty and the
              // tree is not given it twice.
              if (!c.tombstone) {
                written = InsertTombstone(*pair, name, id);
              } else if (const std::string tid = c.tombstone->GetItem(0).GetAsString(); !heldTombstone(tid)) {
                std::vector<TFbValue> tombstoneParams;
                RunPrepared(*pair, InsertSQL("SYS_REP_DELETE", *c.tombstone, tombstoneParams), tombstoneParams);
                written = {tid, c.tombstone->GetItem(1).GetAsString()};
              }
              if (!written.first.empty() && UseHashTrees && FindHashTree("SYS_REP_DELETE"))
                trees.push_back({"SYS_REP_DELETE", written.first, "", written.second});
            }
            break;
        }
        c.applied = true;
        if (UseHashTrees && FindHashTree(name))
          trees.push_back({name, id, oldHash, c.kind == TRowWrite::Delete ? "" : c.row->GetItem(1).GetAsString()});
        if (c.join && c.kind != TRowWrite::Delete) c.joinedFolders = joiner->Written(name, *c.row, c.kind == TRowWrite::Insert);
      }
      if (joiner) {
        // The joiner's remaining work has to be inside the transaction, and its list of changed
        // rows is read after it, so the trees learn of those rows as well.
        joiner->Finish();
        for (const TRowJoiner::TChange& j : joiner->Changes())
          if (UseHashTrees && FindHashTree(j.table)) trees.push_back({j.table, j.id, j.oldHash, j.newHash});
      }
      pair->Transaction.Commit();
      pair.MarkHealthy();
      for (size_t i = 0; i < changes.size(); ++i)
        if (changes[i].applied) CountCommittedWrite(names[i]);
      if (joiner)
        for (const std::string& note : joiner->Notes()) Log(1, note);
    } catch (const std::exception& e) {
      RollbackQuietly(pair->Transaction);
      // The rollback took back the changes that had already succeeded, so their marks and joined
      // folders must not reach the caller.
      for (TRowWrite& c : changes) {
        c.applied = false;
        c.joinedFolders.clear();
      }
      error = e.what();
      return false;
    }
  }
  // The trees learn of the changes once they are committed, as for a batch of inserts.
  std::vector<std::pair<std::string, std::string>> expand;
  // Taken in the order they were made. A row inserted with hash H1 and updated to H2 in one set
  // gives first H1 to add, then H1 to remove and H2 to add, because the old hash was read inside
  // the transaction.
  for (const TTreeChange& t : trees) {
    TDBHashTree* tree = FindHashTree(t.table);
    if (!t.oldHash.empty()) tree->Remove(t.id, t.oldHash);
    if (!t.newHash.empty() && tree->Add(t.id, t.newHash) > kLeafLimit) expand.emplace_back(t.table, t.id);
  }
  // Released once the trees match the committed rows. The splits that follow take connections of
  // their own and need not hold up other writers of the counted tables.
  countedLock = {};
  for (const auto& [table, id] : expand) ExpandHashNode(table, id);
  return true;
}

}  // namespace vexo
