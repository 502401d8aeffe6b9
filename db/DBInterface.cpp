/*
 * Gives the server one entry to its local database and to the replication around it. Reads check
 * table and column names against the loaded schema, run on a pooled connection pair through
 * RunOnPair, and return rows that no longer depend on the query. Changes go to replication_ one
 * row at a time or are collected in a TDBWriteSet that Write hands over as a whole, and observers
 * then hear what was stored. Accounts, user settings, the access log, the patient identifier map
 * and maintenance are built on these two roads. The connection settings are taken only while
 * inactive, and SetActive passes them on before it starts replication_.
 */
#include "db/DBInterface.h"

#include <algorithm>

#include "db/DicomQueryDB.h"
#include "db/KeptWrites.h"
#include "db/PatientIDOrder.h"
#include "db/RowRecord.h"
#include "db/Schema.h"
#include "base/Crypto.h"
#include "base/RequestCancel.h"
#include "base/StrUtils.h"

namespace vexo {

// The explicit bound makes a seventh name a compile error, while a name left out would leave a
// null pointer at the end.
const char* const DicomAuthenticationTypeNames[6] = {"Dicom", "Name", "Name and Password", "Kerberos", "Saml", "None"};
const char* const AccessTypeNames[4] = {"Create", "Delete", "Read", "Write"};
// The mixed case does no harm because FactoryReset upper-cases these names before it compares
// them. Users and Userdata are in the list, so a reset that keeps user data does not reach the
// special deletes for those two tables.
const std::vector<std::string> UserDataTableNames = {
    "Users", "Userdata", "Usernotify", "Usersettings", "PACSACCESSRULES", "RELROLESPACSACCESSRULES",
    "ROUTING", "WORKLISTRULE", "USERGROUPS", "RELUSERSGROUPS"};

// Joining an empty text to DCM20000E keeps Firebird from using an index on that column, so the
// lookup goes by the SOP instance UID. The parameters are bound by position: first the SOP UID,
// then the series UID.
const char* const InstanceExistsSQL =
    "select first 1 id from DICOMINSTAN where DCM080018 = :sop and DCM20000E || '' = :series";
// The condition on se.dcm20000E in the where clause drops instances without a series row, in spite
// of the left join. In SQL the joined text is NULL as soon as urlpath or filename is NULL.
const char* const InstanceURLSQL =
    "SELECT se.urlpath||i.filename as url FROM DICOMINSTAN i left join dicomseries se on (se.dcm20000E = "
    "i.dcm20000e) where i.dcm080018 = :1 and se.dcm20000E = :2";

namespace {

// Cap for list reads that are meant to return the whole set. Reaching it raises no error; reading
// just stops there.
constexpr int32_t kListLimit = 10000;
const char* const kExtUser = "extuser";
// Stored under the kExtUser module like the node options, but handled apart from them: UpdateUser
// leaves it in place when it rewrites the options, and AddUserSetting hides its value in the log.
const char* const kOutPasscode = "outpasscode";
// Prefix of the salt column that tells a PBKDF2 hash from the older salted SHA-1 form. With
// another text here, PasswordMatches would check the hashes already stored as SHA-1 and refuse
// them.
const char* const kPbkdf2Mark = "pbkdf2-sha256$";

// An empty text is bound as SQL NULL. In a condition such as "id = :0" it therefore matches no
// row, not even one whose column is NULL.
TFbValue TextOrNull(const std::string& v) { return v.empty() ? TFbValue::Null() : TFbValue::String(v); }

// A column missing from the row raises an error here, so a schema that does not fit is noticed
// before anything is written.
void SetText(TBaseDataset& row, const char* name, const std::string& value) {
  TRepDataItem* item = row.FieldByName(name);
  if (!item) throw ERepDataException(std::string("Missing column ") + name);
  item->SetAsString(value);
}

// An empty value leaves the column untouched, so this suits freshly created rows, where the column
// then stays unset. On a row read from the database the old value would remain.
void SetTextOrNull(TBaseDataset& row, const char* name, const std::string& value) {
  if (!value.empty()) SetText(row, name, value);
}

// The declared length of a text column of the table; 0 for no limit (other kinds, text
// blobs, no such column).
int32_t FacadeColumnLength(const TDBTableStructure& table, const std::string& column) {
  for (const auto& field : table.Fields)
    if (SameText(field.Name, column)) return field.FieldType == ftString ? field.Length : 0;
  return 0;
}

// One key derivation whose result is thrown away: what a login costs where no stored
// PBKDF2 hash is checked (an unknown name, an account without a password, a salted
// SHA-1 hash), so that the answer's time does not tell those from a known name.
void DeriveForNothing(const std::string& password) {
  // Built once, at the first call; C++ guards the start of a local static against several threads.
  // The salt text carries the mark and kPBKDF2Iterations, so the check below goes through a
  // derivation of that cost. Its result is dropped on purpose.
  static const TPasswordHash nothing{std::string(64, '0'),
                                     Format("%s%d$", kPbkdf2Mark, kPBKDF2Iterations) + RandomHex(16)};
  (void)VerifyPasswordPBKDF2(password, nothing);
}

// True when the password matches the stored hash in either form.
bool PasswordMatches(const std::string& password, const std::string& passwd, const std::string& salt,
                     bool& legacy) {
  // Set to true only when the SHA-1 comparison is reached, and before its outcome is known. It
  // says which form was checked, not that the password matched, so a caller may act on it only
  // after a true result.
  legacy = false;
  // rfind with start position 0 can match only at the beginning, which makes it a prefix test. A
  // salt that begins with the mark selects PBKDF2; other salts fall through to the SHA-1 form.
  if (!passwd.empty() && salt.rfind(kPbkdf2Mark, 0) == 0) return VerifyPasswordPBKDF2(password, {passwd, salt});
  // Runs before the test for an empty hash, so an account without a password takes as long as one
  // with a SHA-1 hash.
  DeriveForNothing(password);
  if (passwd.empty()) return false;
  legacy = true;
  // The salt goes in front of the password; swapping them would give another digest and shut out
  // the accounts still stored this way. The comparison ignores the case of the hex digits.
  return SameText(SHA1Hex(salt + password), passwd);
}

}  // namespace

// The local database is created here but owned by replication_, together with the peers. LocalDB()
// therefore reaches it through replication_ and is valid only as long as that object lives.
TDBInterface::TDBInterface(const TClock& clock, std::unique_ptr<TReplicationPeers> peers) : clock_(clock) {
  replication_ = std::make_unique<TReplicationDB>(std::make_unique<TCustomLocalDatabase>(clock), std::move(peers), clock);
}

// An exception that leaves a destructor ends the process, so a failed stop is swallowed here.
// Whoever needs to know about such a failure has to call SetActive(false) before.
TDBInterface::~TDBInterface() {
  try {
    SetActive(false);
  } catch (...) {
  }
}

// Without a log the text is dropped, so callers need no check of their own.
void TDBInterface::Log(TEventType type, const std::string& text) const {
  if (log_) log_->Log(type, text);
}

// ---------------------------------------------------------------------------
// Settings and activation

void TDBInterface::SetDatabase(const std::string& v) { if (!active_) database_ = v; }
// While the database is active these setters ignore the call without an error, so a new value
// needs SetActive(false) first. SelectAsQueryReader reads host_, database_ and password_ again for
// its own connection, which must reach the same database as the running pool.
void TDBInterface::SetHost(const std::string& v) { if (!active_) host_ = v; }
void TDBInterface::SetUser(const std::string& v) { if (!active_) user_ = v; }
void TDBInterface::SetPassword(const std::string& v) { if (!active_) password_ = v; }
// Leaves the row as it is when no server identity is set or when its table has no RECEIVEDBY
// column, so it can be called for rows of different tables.
void TDBInterface::MarkReceivedHere(TBaseDataset& inputRow) const {
  if (serverIdentity_.empty()) return;
  if (TRepDataItem* item = inputRow.FieldByName("RECEIVEDBY")) item->SetAsString(serverIdentity_);
}

void TDBInterface::SetReplicationBind(const std::string& v) { if (!active_) replicationBind_ = v; }
void TDBInterface::SetReplicationPort(const std::string& v) { if (!active_) replicationPort_ = v; }
void TDBInterface::SetSSLEnabled(bool v) { if (!active_) sslEnabled_ = v; }
void TDBInterface::SetSSLPrivateKeyFile(const std::string& v) { if (!active_) sslPrivateKeyFile_ = v; }
void TDBInterface::SetSSLCertificateFile(const std::string& v) { if (!active_) sslCertificateFile_ = v; }
void TDBInterface::SetMaintenanceInterval(TDateTime days) { if (!active_) maintenanceInterval_ = days; }
void TDBInterface::SetSecureCommitCount(int v) { if (!active_) secureCommitCount_ = v; }
// Goes straight to the local database and is not kept in a field here, so SetActive has nothing to
// pass on for it.
void TDBInterface::SetAdminPasswordFile(const std::string& v) { if (!active_) LocalDB().AdminPasswordFile = v; }

// Can be called while active, unlike the settings above. The callback holds the bare pointer, so
// the log must outlive this object or be taken away with SetLog(nullptr) first. The level the
// local database reports is cast to TEventType, so both have to use the same numbers.
void TDBInterface::SetLog(TBufferedEventLog* log) {
  if (log == log_) return;
  log_ = log;
  replication_->SetLog(log);
  if (log)
    LocalDB().OnLog = [log](int level, const std::string& text) { log->Log(static_cast<TEventType>(level), text); };
  else
    LocalDB().OnLog = nullptr;
}

// Asking for the state it is already in does nothing. active_ changes only after replication_ has
// started or stopped, so when starting throws, the object stays inactive and its settings can
// still be corrected.
void TDBInterface::SetActive(bool value) {
  if (value == active_) return;
  if (value) {
    replication_->SetHost(host_);
    replication_->SetDatabase(database_);
    replication_->SetUser(user_);
    replication_->SetPassword(password_);
    TReplicationListenerSettings listener;
    listener.Bind = replicationBind_;
    listener.Port = replicationPort_;
    // With SSL off, the file names are not handed over even if they are set; the listener settings
    // then keep their defaults.
    if (sslEnabled_) {
      listener.SSLEnabled = true;
      listener.SSLPrivateKeyFile = sslPrivateKeyFile_;
      listener.SSLCertificateFile = sslCertificateFile_;
    }
    replication_->SetListener(listener);
    replication_->SetMaintenanceInterval(maintenanceInterval_);
    replication_->SetSecureCommitCount(secureCommitCount_);
    replication_->SetLog(log_);
    replication_->SetActive(true);
    active_ = true;
    Log(etInfo, "DB started.");
  } else {
    replication_->SetActive(false);
    active_ = false;
    Log(etInfo, "DB stopped.");
  }
}

int TDBInterface::GetMaxConnectionCount() const { return replication_->LocalDB().MaxConnectionCount(); }
int TDBInterface::GetUsedConnectionCount() const { return replication_->LocalDB().ActiveConnectionCount(); }

// ---------------------------------------------------------------------------
// The read frame and the checks of names

void TDBInterface::RunOnPair(const std::function<void(TDBConnectionPair&, TFbTransaction&)>& work,
                             bool readOnly) {
  // The frame around pooled work: borrow a pair, choose the transaction, run the work, commit if
  // it may write, and only then mark the pair healthy. An exception on the way skips MarkHealthy,
  // so a connection in an unknown state does not go back to the pool. Other exceptions are turned
  // into EDBReadError, which leaves callers one type to expect.
  TCustomLocalDatabase& db = LocalDB();
  if (!db.Active()) throw EDBReadError("The database is not active.");
  // Done before the work starts, so a write that fails half way leaves the trees marked as well;
  // that costs at most a needless rebuild.
  if (!readOnly) db.MarkSavedHashTreesInvalid();  // a write the hash trees do not see
  // Declared outside both try blocks: the handlers below run while the pair is still held, and it
  // is given back or discarded only when the function is left.
  std::unique_ptr<TPooledConnection> pair;
  try {
    pair = std::make_unique<TPooledConnection>(db.Pool());
  } catch (const std::exception& e) {
    throw EDBReadError(e.what());
  }
  try {
    // Reads share the pair's kept read-only transaction: starting a transaction per
    // read is engine work on every lookup of a save.
    TFbTransaction& tr = readOnly ? (*pair)->KeptReadTransaction() : (*pair)->Transaction;
    if (!readOnly) tr.Start();
    work(**pair, tr);
    // The commit stands inside the try block, so a failed commit reaches the caller as an error
    // and the pair is not marked healthy. A read skips it and leaves the kept transaction open for
    // the next read.
    if (!readOnly) tr.Commit();
    pair->MarkHealthy();
  } catch (const EDBReadError&) {
    throw;  // the pair's destructor rolls back and discards the pair
  } catch (const std::exception& e) {
    throw EDBReadError(e.what());
  }
}

// Takes the statement the pair keeps for this SQL text, so the same text need not be prepared
// again. It is closed after the work, ready for the next use. If work throws, the close is
// skipped, but RunOnPair then discards the whole pair.
void TDBInterface::RunStatement(const std::string& sql, bool readOnly, const std::function<void(TFbQuery&)>& work) {
  RunOnPair(
      [&](TDBConnectionPair& pair, TFbTransaction& tr) {
        TFbQuery& query = pair.Statement(tr, sql);
        if (!query.IsDDL()) {
          work(query);
          query.Close();
          return;
        }
        // Kept statements can hold a table that the DDL wants to change, so they go first. The
        // reference query belongs to them and must not be used after this line; the DDL therefore
        // runs in a query of its own.
        LocalDB().Pool().DropStatements(&pair);
        TFbQuery ddl(pair.Connection, tr);
        ddl.SetSQL(sql);
        work(ddl);
      },
      readOnly);
}

// Callers put table.Name() into their SQL and not the text they were given, so a name unknown to
// the schema ends here and never becomes part of a statement. The reference points into the loaded
// schema and is not a copy.
const TDBTableStructure& TDBInterface::CheckedTable(const std::string& tableName) const {
  const TDBTableStructure* table = replication_->LocalDB().FindTable(tableName);
  if (!table) throw EDBReadError("Unknown table: " + tableName);
  return *table;
}

// Returns the name as the schema spells it. Since column names cannot be bound as parameters, this
// is what keeps a caller's text out of the SQL.
std::string TDBInterface::CheckedColumn(const TDBTableStructure& table, const std::string& name) const {
  std::string trimmed = Trim(name);
  for (const auto& field : table.Fields)
    if (SameText(field.Name, trimmed)) return field.Name;
  throw EDBReadError("Unknown column " + name + " of table " + table.Name());
}

// Rebuilds the order clause from checked pieces. With schema names in capitals, "loginname  desc,
// id" becomes "LOGINNAME DESC, ID": repeated blanks are skipped and the direction is upper-cased.
// A part without a word, with more than two words or with another second word raises an error, so
// functions and expressions cannot be used here.
std::string TDBInterface::CheckedOrderBy(const TDBTableStructure& table, const std::string& orderBy) const {
  std::string result;
  for (const std::string& part : Split(orderBy, ',')) {
    std::vector<std::string> words;
    for (const std::string& w : Split(Trim(part), ' '))
      if (!Trim(w).empty()) words.push_back(Trim(w));
    if (words.empty() || words.size() > 2) throw EDBReadError("Invalid sort order: " + orderBy);
    std::string item = CheckedColumn(table, words[0]);
    if (words.size() == 2) {
      if (SameText(words[1], "asc") || SameText(words[1], "desc"))
        item += " " + UpperCase(words[1]);
      else
        throw EDBReadError("Invalid sort order: " + orderBy);
    }
    result += (result.empty() ? "" : ", ") + item;
  }
  return result;
}

// Joins one condition per column with "and" and appends the values to params in the order of their
// placeholders. An empty value means NULL and adds no parameter. For USERID with an empty value
// and MODULE with "extuser", the text starts with "(USERID is null)" and "extuser" becomes the
// first parameter, so positions in params need not match positions in fieldNames.
std::string TDBInterface::ConditionSQL(const TDBTableStructure& table, const std::vector<std::string>& fieldNames,
                                       const std::vector<std::string>& values, std::vector<TFbValue>& params) const {
  if (fieldNames.size() != values.size()) throw EDBReadError("Field names and values differ in number.");
  std::string sql;
  for (size_t i = 0; i < fieldNames.size(); ++i) {
    std::string column = CheckedColumn(table, fieldNames[i]);
    if (i) sql += "\nand\n";
    if (values[i].empty()) {
      sql += "(" + column + " is null)";
    } else {
      // The callback stores the value at the moment its placeholder is handed out, which keeps
      // params in step with the text even if the condition is built in another way for some
      // columns.
      sql += "(" + ColumnEqualsCondition(column, values[i], FacadeColumnLength(table, column), [&](const std::string& v) {
               params.push_back(TFbValue::String(v));
               return ":" + column;
             }) + ")";
    }
  }
  return sql;
}

// The reads this facade builds (ReadRows, DatasetExists) cannot change data, so they
// run read-only: on a database with forced writes every read-write transaction
// costs a synchronous header page write at its start, a read-only read-committed
// one does not.
std::unique_ptr<TBaseDataList> TDBInterface::ReadRows(const TDBTableStructure& table, const std::string& sql,
                                                      const std::vector<TFbValue>& params, int32_t maxCount) {
  auto list = std::make_unique<TBaseDataList>();
  // A limit of zero or less gives an empty list without touching the database.
  if (maxCount <= 0) return list;
  // One row with the table's column types is created and then cloned for each result row, so the
  // schema is asked only once per read.
  auto templ = LocalDB().CreateDataset(table.Name());
  if (!templ) throw EDBReadError("Unknown table: " + table.Name());
  RunStatement(sql, /*readOnly=*/true, [&](TFbQuery& q) {
    for (size_t i = 0; i < params.size(); ++i) q.SetParam(i, params[i]);
    for (q.Open(); !q.Eof() && static_cast<int32_t>(list->Count()) < maxCount; q.Next()) {
      std::unique_ptr<TBaseDataset> row = templ->Clone();
      // Values are copied by position, so the result must have as many columns as the schema
      // knows. A table that gained or lost a column since the schema was loaded is caught here and
      // not read into the wrong fields.
      if (q.FieldCount() != row->Count()) throw EDBReadError("The statement does not return the columns of " + table.Name());
      for (size_t c = 0; c < row->Count(); ++c) SetRepItemFromQuery(row->GetItem(c), q, c);
      list->Add(std::move(row));
    }
  });
  return list;
}

namespace {
// The current row of the query as a free row with columns named as the result's.
std::unique_ptr<TBaseDataset> FreeRow(const std::string& tableName, const TFbQuery& q) {
  // Types and lengths come from the result itself, not from the schema, so this works for joins,
  // aggregates and aliases too. The columns are added in result order, which lets the second loop
  // fill them by the same index.
  auto row = std::make_unique<TBaseDataset>(tableName);
  for (size_t c = 0; c < q.FieldCount(); ++c) {
    TDBFieldDef def;
    def.AssignFromField(q.Column(c));
    row->AddField(q.Column(c).name, def.FieldType, def.Length);
  }
  for (size_t c = 0; c < q.FieldCount(); ++c) SetRepItemFromQuery(row->GetItem(c), q, c);
  return row;
}
}  // namespace

std::vector<TSecretWay> TDBInterface::QueryReaderSecretWays() {
  std::vector<TSecretWay> ways;
  // The vexo:: prefix is needed: inside the class the plain name means this method, which hides
  // the free function.
  RunOnPair([&](TDBConnectionPair&, TFbTransaction& tr) { ways = vexo::QueryReaderSecretWays(tr); }, true);
  return ways;
}

// Asks the database again for each query and keeps no result, so a right granted in the meantime
// counts from the next query on. The reason goes to the log and to the caller.
void TDBInterface::RefuseQueryReaderWithSecretWays() {
  const std::vector<TSecretWay> ways = QueryReaderSecretWays();
  if (ways.empty()) return;
  const std::string text = "The custom query is off: the query reader could read tables with secrets through " +
                           SecretWaysText(ways) + ". Take these rights back in the database.";
  Log(etError, "[DBInterface] " + text);
  throw EDBReadError(text);
}

// Runs a statement under the query reader's own account, on a separate connection and in a
// read-only transaction, within limits on rows, bytes and time. cut tells why the answer is
// shorter than the full result: Size for the row or byte limit, Time for the time limit, None when
// nothing was left out. A cancelled request raises an error and returns no rows.
std::unique_ptr<TBaseDataList> TDBInterface::SelectAsQueryReader(const std::string& sql, int32_t maxCount,
                                                                 size_t maxBytes, long maxMs, TQueryReaderCut& cut) {
  cut = TQueryReaderCut::None;
  RefuseQueryReaderWithSecretWays();
  auto list = std::make_unique<TBaseDataList>();
  TFbConnectParams params;
  params.host = host_;
  params.database = database_;
  params.user = kQueryReaderUser;
  params.password = password_;
  try {
    // A connection of its own, closed at the end: the reader's statements are kept by no pair.
    TFbConnection connection(params);
    TFbTransaction transaction(connection, /*readOnly=*/true);
    transaction.Start();
    TFbQuery q(connection, transaction);
    q.SetSQL(sql, false);
    // A cancel of the request and the time limit both end the running call through the
    // engine; both are gone before the connection closes.
    TCancelHook onRequestCancel([&connection] { connection.CancelOperation(); });
    TCancelTimer timeLimit(maxMs, [&connection] { connection.CancelOperation(); });
    try {
      // bytes is the text size of the rows taken so far, and each fetch gets what is left as its
      // budget. With maxBytes 1000 and 600 used, the next row may take 400. It is set before Open
      // because Open already reads the first row.
      size_t bytes = 0;
      q.SetRowValueBudget(maxBytes);
      for (q.Open(); !q.Eof(); q.Next()) {
        // Checked when a further row is at hand, so a result of exactly maxCount rows ends with
        // None and only a row beyond the limit reports Size.
        if (static_cast<int32_t>(list->Count()) >= maxCount) {
          cut = TQueryReaderCut::Size;
          break;
        }
        std::unique_ptr<TBaseDataset> row = FreeRow("", q);
        size_t rowBytes = 0;
        for (size_t c = 0; c < row->Count(); ++c) rowBytes += row->GetItem(c).GetAsString().size();
        // A row whose values were cut at the bound is the last one shown; a row that
        // would pass it only by the text of its numbers is left out.
        const bool fits = bytes + rowBytes <= maxBytes;
        if (fits || q.RowValuesCut()) list->Add(std::move(row));
        if (!fits || q.RowValuesCut()) {
          cut = TQueryReaderCut::Size;
          break;
        }
        // Only a row that fits gets here, so bytes stays at or below maxBytes and the unsigned
        // subtraction in the next line cannot wrap around.
        bytes += rowBytes;
        q.SetRowValueBudget(maxBytes - bytes);
      }
    } catch (const ERequestCancelled&) {
      // Must come before the general handler: when the time limit has fired as well, a cancelled
      // request would otherwise pass for a timely partial answer.
      throw;
    } catch (const std::exception&) {
      // The statement's own failure, or the cancel of the time limit: then the rows
      // read until then are the answer.
      if (!timeLimit.Fired()) throw;
      // list stands outside this try block and still holds the rows added before the call was
      // ended.
      cut = TQueryReaderCut::Time;
    }
    // The read-only transaction ends with the connection (its rollback changes nothing),
    // so a cancel that came after the last call and is still pending there cannot fail
    // the answer.
  } catch (const ERequestCancelled&) {
    throw;
  } catch (const EDBReadError&) {
    throw;
  } catch (const std::exception& e) {
    // A cancel may surface as an ordinary engine error, since it ends the running call on the
    // connection. Asking for the state of the request tells the two apart and keeps the cancel
    // from being reported as a failed statement.
    if (RequestCancelled()) throw ERequestCancelled("The request was cancelled.");
    throw EDBReadError(e.what());
  }
  return list;
}

std::unique_ptr<TBaseDataList> TDBInterface::ReadFreeRows(const std::string& tableName, const std::string& sql,
                                                          const std::vector<TFbValue>& params, int32_t maxCount,
                                                          bool readOnly) {
  // Runs SQL that is not built from the schema: neither tables nor columns are checked, and
  // tableName only labels the rows. Text that comes from outside belongs in params, not in the
  // statement.
  auto list = std::make_unique<TBaseDataList>();
  if (maxCount <= 0) return list;
  // A value for a parameter the statement does not have is a caller's error, not "no rows".
  std::string converted = ConvertNamedParams(sql);
  // Question marks already in the SQL, for example inside a text literal, appear in both counts
  // and cancel out. "a = :a and b = :b" converts to two marks against none before, so there are
  // two placeholders and a third parameter with a value is refused.
  size_t placeholders = std::count(converted.begin(), converted.end(), '?') - std::count(sql.begin(), sql.end(), '?');
  // Starts at the first parameter without a placeholder. A surplus NULL passes, since it carries
  // no value that could get lost.
  for (size_t i = placeholders; i < params.size(); ++i)
    if (params[i].kind != TFbKind::Null) throw EDBReadError(Format("The statement has no parameter %zu.", i));
  RunStatement(sql, readOnly, [&](TFbQuery& q) {
    for (size_t i = 0; i < params.size(); ++i) q.SetParam(i, params[i]);
    for (q.Open(); !q.Eof() && static_cast<int32_t>(list->Count()) < maxCount; q.Next()) list->Add(FreeRow(tableName, q));
  });
  return list;
}

// ---------------------------------------------------------------------------
// Reads

std::unique_ptr<TRepDataset> TDBInterface::CreateDataset(const std::string& tableName) const {
  return replication_->LocalDB().CreateDataset(tableName);
}

namespace {
// Extract takes the row out of the list, so it outlives the list; no row gives nullptr. The cast
// is valid because ReadRows clones its rows from a TRepDataset. Rows from ReadFreeRows are plain
// TBaseDataset objects and must not be passed in.
std::unique_ptr<TRepDataset> FirstRow(std::unique_ptr<TBaseDataList> list) {
  if (list->Count() == 0) return nullptr;
  std::unique_ptr<TBaseDataset> row = list->Extract(&list->GetItem(0));
  return std::unique_ptr<TRepDataset>(static_cast<TRepDataset*>(row.release()));
}
}  // namespace

std::unique_ptr<TRepDataset> TDBInterface::GetDatasetByID(const std::string& tableName, const std::string& id) {
  const TDBTableStructure& table = CheckedTable(tableName);
  // An identifier longer than the column names no row.
  if (!TextFitsColumn(id, FacadeColumnLength(table, "id"))) return nullptr;
  return FirstRow(ReadRows(table, "select * from " + table.Name() + " where id = :lid", {TFbValue::String(id)}, 1));
}

std::unique_ptr<TRepDataset> TDBInterface::GetDatasetByField(const std::string& tableName,
                                                             const std::string& fieldName, const std::string& value) {
  const TDBTableStructure& table = CheckedTable(tableName);
  std::string column = CheckedColumn(table, fieldName);
  // A value longer than the column cannot be stored there, so the answer is known without a query.
  // An empty value is compared with "=" here and never finds NULL, whereas GetDatasetByFields
  // turns it into "is null".
  if (!TextFitsColumn(value, FacadeColumnLength(table, column))) return nullptr;
  return FirstRow(ReadRows(table, "select first 1 * from " + table.Name() + " where " + column + " = :" + column,
                           {TFbValue::String(value)}, 1));
}

std::unique_ptr<TRepDataset> TDBInterface::GetDatasetByFields(const std::string& tableName,
                                                              const std::vector<std::string>& fieldNames,
                                                              const std::vector<std::string>& values,
                                                              const std::string& orderBy) {
  // When several rows match, orderBy decides which one is returned; without it the choice is left
  // to the database. Empty field lists put no condition on the row.
  const TDBTableStructure& table = CheckedTable(tableName);
  std::vector<TFbValue> params;
  std::string sql = "select first 1 * from " + table.Name();
  if (!fieldNames.empty()) sql += "\nwhere\n" + ConditionSQL(table, fieldNames, values, params);
  if (!orderBy.empty()) sql += "\norder by " + CheckedOrderBy(table, orderBy);
  return FirstRow(ReadRows(table, sql, params, 1));
}

std::unique_ptr<TBaseDataList> TDBInterface::GetDatasetsByField(const std::string& tableName,
                                                                const std::string& fieldName,
                                                                const std::string& value, int32_t maxCount,
                                                                const std::string& orderBy) {
  // Goes through the multi-column form, so an empty value asks for the rows whose column is NULL.
  return GetDatasetsByFields(tableName, {fieldName}, {value}, maxCount, orderBy);
}

std::unique_ptr<TBaseDataList> TDBInterface::GetDatasetsByFields(const std::string& tableName,
                                                                 const std::vector<std::string>& fieldNames,
                                                                 const std::vector<std::string>& values,
                                                                 int32_t maxCount, const std::string& orderBy) {
  // The limit is applied while fetching and the list does not show that more rows exist. A caller
  // who has to know can ask for one row more than it needs.
  const TDBTableStructure& table = CheckedTable(tableName);
  std::vector<TFbValue> params;
  std::string sql = "select * from " + table.Name();
  if (!fieldNames.empty()) sql += "\nwhere\n" + ConditionSQL(table, fieldNames, values, params);
  if (!orderBy.empty()) sql += "\norder by " + CheckedOrderBy(table, orderBy);
  return ReadRows(table, sql, params, maxCount);
}

std::unique_ptr<TBaseDataList> TDBInterface::GetDatasetsOfTable(const std::string& tableName, int32_t maxCount) {
  const TDBTableStructure& table = CheckedTable(tableName);
  return ReadRows(table, "select * from " + table.Name(), {}, maxCount);
}

std::unique_ptr<TBaseDataList> TDBInterface::SelectDatasets(const std::string& sql,
                                                            const std::vector<std::string>& params,
                                                            int32_t maxCount) {
  // Parameters are bound by position, whatever their names in the SQL, and empty ones as NULL. An
  // optional filter therefore has to be left out of the SQL, not passed as an empty text.
  std::vector<TFbValue> values;
  for (const auto& p : params) values.push_back(TextOrNull(p));
  return ReadFreeRows("", sql, values, maxCount);
}

std::unique_ptr<TBaseDataList> TDBInterface::SelectDatasetsWithParamList(const std::string& sql,
                                                                         const std::vector<std::string>* params,
                                                                         int32_t maxCount) {
  // Entries have the form name=value, but the name is dropped and the values are bound in list
  // order. Only the first equals sign splits: "filter=a=b" gives "a=b", and an entry without one
  // is taken whole. A null list means no parameters.
  std::vector<std::string> values;
  if (params)
    for (const auto& entry : *params) {
      size_t eq = entry.find('=');
      values.push_back(eq == std::string::npos ? entry : entry.substr(eq + 1));
    }
  return SelectDatasets(sql, values, maxCount);
}

std::unique_ptr<TBaseDataList> TDBInterface::SelectDatasetsReadOnly(const std::string& sql,
                                                                    const std::vector<std::string>& params,
                                                                    int32_t maxCount) {
  // Differs from SelectDatasets in the last argument: the statement runs in the pair's kept
  // read-only transaction, where the engine refuses changes, and the saved hash trees stay valid.
  std::vector<TFbValue> values;
  for (const auto& p : params) values.push_back(TextOrNull(p));
  return ReadFreeRows("", sql, values, maxCount, true);
}

bool TDBInterface::DatasetExists(const std::string& tableName, const std::vector<std::string>& fieldNames,
                                 const std::vector<std::string>& values) {
  // Lists of different length give false here, ahead of the error ConditionSQL would raise. An
  // unknown table or column and a failed read still throw, so they cannot be mistaken for a
  // missing row.
  if (fieldNames.size() != values.size()) return false;
  const TDBTableStructure& table = CheckedTable(tableName);
  std::vector<TFbValue> params;
  std::string sql = "select first 1 id from " + table.Name();
  if (!fieldNames.empty()) sql += " where\n" + ConditionSQL(table, fieldNames, values, params);
  bool found = false;
  RunStatement(sql, /*readOnly=*/true, [&](TFbQuery& q) {
    for (size_t i = 0; i < params.size(); ++i) q.SetParam(i, params[i]);
    q.Open();
    found = !q.Eof();
  });
  return found;
}

// ---------------------------------------------------------------------------
// The write road

void TDBInterface::AddObserver(TDatabaseEventObserver* observer) {
  // Observers are not owned, so each has to be removed before it is destroyed. One added twice is
  // called twice, and RemoveObserver takes out both entries.
  std::lock_guard<std::mutex> guard(observersLock_);
  observers_.push_back(observer);
}

void TDBInterface::RemoveObserver(TDatabaseEventObserver* observer) {
  std::lock_guard<std::mutex> guard(observersLock_);
  std::erase(observers_, observer);
}

void TDBInterface::NotifyChanged(TEventMode mode, const std::string& table, const TBaseDataset& row) {
  NotifyEach([&](TDatabaseEventObserver* o) { o->DatasetChanged(mode, table, row); });
}

// Write and DeleteDataset send this before the delete, while the row can still be read. It is no
// proof that the row goes away; NotifyDeleteDone carries the outcome.
void TDBInterface::NotifyDeleted(const std::string& table, const std::string& id) {
  NotifyEach([&](TDatabaseEventObserver* o) { o->DatasetDeleted(table, id); });
}

void TDBInterface::NotifyDeleteDone(const std::string& table, const std::string& id, bool deleted) {
  NotifyEach([&](TDatabaseEventObserver* o) { o->DatasetDeleteDone(table, id, deleted); });
}

// The calls run on a copy of the list and without the lock, so an observer may write rows or add
// and remove observers without a deadlock. A handler that throws is logged and the next one still
// gets its call: the data is already stored, and a failed handler must not look like a failed
// write.
void TDBInterface::NotifyEach(const std::function<void(TDatabaseEventObserver*)>& call) {
  std::vector<TDatabaseEventObserver*> observers;
  {
    std::lock_guard<std::mutex> guard(observersLock_);
    observers = observers_;
  }
  for (TDatabaseEventObserver* o : observers) {
    try {
      call(o);
    } catch (const std::exception& e) {
      Log(etError, std::string("[DBInterface] Database event handler failed: ") + e.what());
    } catch (...) {
      Log(etError, "[DBInterface] Database event handler failed.");
    }
  }
}

// The ID is set here, before anything is written, so rows added later to the same set can refer to
// it, as AddUser does. With keepID an existing ID stays, but an empty one is still replaced. The
// set keeps only a pointer to the row, which has to stay alive until Write is done.
std::string TDBWriteSet::Insert(const std::string& table, TBaseDataset& row, bool keepID) {
  if (row.Count() == 0) throw EDatabaseError("A row of " + table + " without columns cannot be written.");
  if (!keepID || row.GetItem(0).GetAsString().empty()) row.GetItem(0).SetAsString(TCustomLocalDatabase::NewRecordID());
  changes_.push_back({TCustomLocalDatabase::TRowWrite::Insert, table, &row, "", false, nullptr});
  return row.GetItem(0).GetAsString();
}

std::string TDBWriteSet::Insert(const std::string& table, std::unique_ptr<TBaseDataset> row, bool keepID) {
  if (!row) throw EDatabaseError("A missing row of " + table + " cannot be written.");
  // The set now owns the row. Growing owned_ moves the smart pointers but not the rows themselves,
  // so the pointers kept in changes_ stay valid.
  owned_.push_back(std::move(row));
  return Insert(table, *owned_.back(), keepID);
}

// No ID is given here: item 0 must already hold that of the stored row, as UpdateUserSetting sees
// to. The row is kept by pointer and must live until Write.
void TDBWriteSet::Update(const std::string& table, TBaseDataset& row) {
  if (row.Count() == 0) throw EDatabaseError("A row of " + table + " without columns cannot be written.");
  changes_.push_back({TCustomLocalDatabase::TRowWrite::Update, table, &row, "", false, nullptr});
}

void TDBWriteSet::Update(const std::string& table, std::unique_ptr<TBaseDataset> row) {
  if (!row) throw EDatabaseError("A missing row of " + table + " cannot be written.");
  owned_.push_back(std::move(row));
  Update(table, *owned_.back());
}

void TDBWriteSet::Delete(const std::string& table, const std::string& id) {
  // A delete has an ID but no row, so code that walks changes_ must look at the kind before it
  // uses the row pointer.
  changes_.push_back({TCustomLocalDatabase::TRowWrite::Delete, table, nullptr, id, false, nullptr});
}

// Hands all changes of the set to replication_ in one call and returns whether they were stored
// here; a failed push to the peers does not make it false. Deletes are announced before the call.
// Afterwards each change is reported in set order: inserts and updates only if stored, deletes in
// any case with their outcome. An empty set counts as stored.
bool TDBInterface::Write(TDBWriteSet& set, bool* storedLocally) {
  using TRowWrite = TCustomLocalDatabase::TRowWrite;
  if (storedLocally) *storedLocally = false;
  if (set.Empty()) {
    if (storedLocally) *storedLocally = true;
    return true;
  }
  // Event tables are as the callers of the single writes name them: upper-cased for
  // inserts and updates, as given for deletes.
  std::vector<std::string> given;
  // Copied before WriteChanges, which gets the set itself and may change the names in it.
  // NotifyDeleteDone thus carries the same spelling as NotifyDeleted did.
  for (const TRowWrite& c : set.changes_) given.push_back(c.table);
  for (const TRowWrite& c : set.changes_)
    if (c.kind == TRowWrite::Delete) NotifyDeleted(c.table, c.id);
  bool stored = false;
  const bool pushed = replication_->WriteChanges(set.changes_, &stored);
  if (storedLocally) *storedLocally = stored;
  for (size_t i = 0; i < set.changes_.size(); ++i) {
    const TRowWrite& c = set.changes_[i];
    // stored speaks for the whole set and applied for this one delete, so both are needed before
    // the row is reported as gone.
    if (c.kind == TRowWrite::Delete)
      NotifyDeleteDone(given[i], c.id, stored && c.applied);
    else if (stored)
      NotifyChanged(c.kind == TRowWrite::Insert ? nmCreate : nmWrite, c.table, *c.row);
  }
  return KeptHere(stored, pushed);
}

// stored says that the row is in the local database, pushed that replication passed it on. Only
// stored decides the result and the event; a caller who sees true must not conclude that the peers
// have the row.
bool TDBInterface::InsertDataset(const std::string& tableName, TBaseDataset& row, bool* storedLocally) {
  bool stored = false;
  const bool pushed = replication_->InsertDataset(tableName, row, &stored);
  if (storedLocally) *storedLocally = stored;
  if (stored) NotifyChanged(nmCreate, UpperCase(tableName), row);
  return KeptHere(stored, pushed);
}

bool TDBInterface::InsertDatasets(const std::vector<std::pair<std::string, TBaseDataset*>>& rows,
                                  bool* storedLocally) {
  // One flag covers the whole list, so either each row is announced or none is.
  bool stored = false;
  const bool pushed = replication_->InsertDatasets(rows, &stored);
  if (storedLocally) *storedLocally = stored;
  if (stored)
    for (const auto& [table, row] : rows) NotifyChanged(nmCreate, UpperCase(table), *row);
  return KeptHere(stored, pushed);
}

bool TDBInterface::InsertDatasetKeepingID(const std::string& tableName, TBaseDataset& row) {
  bool stored = false;
  const bool pushed = replication_->InsertDatasetKeepingID(tableName, row, &stored);
  if (stored) NotifyChanged(nmCreate, UpperCase(tableName), row);
  return KeptHere(stored, pushed);
}

bool TDBInterface::UpdateDataset(const std::string& tableName, TBaseDataset& row) {
  bool stored = false;
  const bool pushed = replication_->UpdateDataset(tableName, row, &stored);
  if (stored) NotifyChanged(nmWrite, UpperCase(tableName), row);
  return KeptHere(stored, pushed);
}

bool TDBInterface::DeleteDataset(const std::string& tableName, const std::string& id) {
  NotifyDeleted(tableName, id);
  bool deleted = false;
  const bool pushed = replication_->DeleteDataset(tableName, id, &deleted);
  NotifyDeleteDone(tableName, id, deleted);
  return KeptHere(deleted, pushed);
}

// Returns stored unchanged and, on the side, counts writes that are here but not yet with the
// peers, because the push failed or pushes are paused. A stored row with pushed false is counted
// and still gives true; a row that was not stored is not counted.
bool TDBInterface::KeptHere(bool stored, bool pushed) {
  if (stored && (!pushed || replication_->PushesPaused())) CountKeptWrite();
  return stored;
}

// Writes to the local database directly: the row is not pushed and no observer is told. Item 0
// must already hold the ID, since none is made up here; without one the database is not called and
// the logged error message is empty.
bool TDBInterface::RestoreDataset(const std::string& tableName, const TBaseDataset& row) {
  std::string table = UpperCase(tableName);
  std::string error;
  bool ok = row.Count() > 0 && !row.GetItem(0).GetAsString().empty() && LocalDB().InsertDataset(table, row, error);
  if (!ok)
    Log(etError, "Local restore of dataset failed. Error message: " + error + ". Table: " + table +
                     ". Dataset: " + RowTextWithoutSecrets(row));
  return ok;
}

// Changes the column with a statement of its own, past the row writes, so observers hear nothing
// of it. True means that the statement ran, not that a row with this ID exists.
bool TDBInterface::SetLastUpdate(const std::string& tableName, const std::string& id, TDateTime time) {
  try {
    const TDBTableStructure& table = CheckedTable(tableName);
    RunStatement("UPDATE " + table.Name() + " SET LASTUPDATE = :0 WHERE ID = :1", false, [&](TFbQuery& q) {
      q.SetParam(0, TFbValue::DateTime(time));
      q.SetParam(1, TFbValue::String(id));
      q.ExecSQL();
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Accounts, user settings, access log

bool TDBInterface::LoginNameTaken(const std::string& loginName, const std::string& exceptUserID) {
  // Reads all matches and not just the first, because the user's own row may be among them. For a
  // new account exceptUserID is empty and differs from the ID of any stored row. An empty login
  // name would match the accounts without a name, so the callers skip this check for it.
  auto rows = GetDatasetsByField("USERS", "LOGINNAME", loginName, kListLimit);
  for (size_t i = 0; i < rows->Count(); ++i)
    if (rows->GetItem(i).GetItem(0).GetAsString() != exceptUserID) return true;
  return false;
}

namespace {
// Leaves the password out, since UpdateUser must be able to keep the stored one. Flags are stored
// as the texts "t" and "f".
void FillUserRow(TBaseDataset& row, const TUserAccount& a) {
  SetText(row, "loginname", a.LoginName);
  SetText(row, "realname", a.RealName);
  SetText(row, "address", a.Address);
  SetText(row, "telephonenumbers", a.TelephoneNumbers);
  SetText(row, "email", a.Email);
  SetText(row, "aetitle", a.AETitle);
  SetText(row, "ipaddress", a.IPAddress);
  SetText(row, "ipport", a.IPPort);
  SetText(row, "usetls", a.UseTLS ? "t" : "f");
  row.FieldByName("dicomauthtype")->SetAsInteger(a.DicomAuthType);
  SetText(row, "modality", a.Modality);
  SetText(row, "usertype", a.UserType);
  SetText(row, "hl7sendapplication", a.HL7SendApplication);
  SetText(row, "hl7sendfacility", a.HL7SendFacility);
  row.FieldByName("status")->SetAsInteger(a.Status);
  SetText(row, "useinris", a.UseInRIS ? "t" : "f");
  SetText(row, "roleid", a.RoleID);
}

// An empty password clears hash and salt, and PasswordMatches refuses an account without a hash,
// so such an account cannot log in. The two columns must change together, as the salt also names
// the form of the hash.
void StorePassword(TBaseDataset& row, const std::string& password) {
  if (password.empty()) {
    row.FieldByName("passwd")->Clear();
    row.FieldByName("salt")->Clear();
    return;
  }
  TPasswordHash hash = HashPasswordPBKDF2(password);
  SetText(row, "passwd", hash.passwd);
  SetText(row, "salt", hash.salt);
}
}  // namespace

void TDBInterface::WriteNotifyRow(TDBWriteSet& set, const std::string& userID, const std::string& iheID) {
  auto row = replication_->GetDataset("USERNOTIFY");
  // Thrown and not returned, so that WriteBuilt gives up the whole set and no user is stored
  // without the subscriptions asked for.
  if (!row) throw EDatabaseError("Unable to find database table USERNOTIFY");
  SetText(*row, "userid", userID);
  SetText(*row, "iheid", iheID);
  set.Insert("USERNOTIFY", std::move(row));
}

// Stores only flags that are on and texts that are not empty; a missing row stands for off.
// UpdateUser therefore has to delete the old rows before it calls this. Each MWLEmptySent entry
// gets its own row: "X" becomes the name "mwlemptysent.X" with the setting "t".
void TDBInterface::WriteNodeOptions(TDBWriteSet& set, const std::string& userID, const TUserAccount& a) {
  for (const auto& entry : a.MWLEmptySent) AddUserSetting(set, userID, kExtUser, "mwlemptysent." + entry, "t");
  const std::pair<const char*, bool> flags1[] = {{"pacsstoreoverride", a.PacsStoreOverride},
                                                 {"mwlreplacedate", a.MWLReplaceDate},
                                                 {"mwladdstudyuid", a.MWLAddStudyUID},
                                                 {"sendstoragecommitonsame", a.SendStorageCommitOnSame}};
  for (const auto& f : flags1)
    if (f.second) AddUserSetting(set, userID, kExtUser, f.first, "t");
  const std::pair<const char*, std::string> texts[] = {{"forcecharacterset", a.ForceCharacterSet},
                                                       {"prefsendtransfersyntax", a.PrefSendTransferSyntax},
                                                       {"issuerofpatid", a.IssuerOfPatID}};
  for (const auto& t : texts)
    if (!t.second.empty()) AddUserSetting(set, userID, kExtUser, t.first, t.second);
  if (a.UseCallingAETInMWL) AddUserSetting(set, userID, kExtUser, "usecallingaetinmwl", "t");
  if (a.SendSuccessForDuplicated) AddUserSetting(set, userID, kExtUser, "sendsuccessforduplicted", "t");
}

// build only collects changes, so when it returns false or throws, the database is still as it
// was. A build that returns true without adding anything succeeds, because Write accepts an empty
// set.
bool TDBInterface::WriteBuilt(const char* what, const std::function<bool(TDBWriteSet&)>& build) {
  TDBWriteSet set;
  try {
    if (!build(set)) return false;
  } catch (const EDBReadError&) {
    throw;  // a failed read raises, as it always did; a missing table is a refusal
  } catch (const EDatabaseError& e) {
    Log(etError, std::string(what) + e.what());
    return false;
  }
  return Write(set);
}

bool TDBInterface::AddUser(const TUserAccount& account, std::string* newUserID) {
  // Held across both the check of the login name and the write. Otherwise two calls at the same
  // time could each find the name free and store it twice.
  auto lock = LockAccounts();
  std::string id;
  if (!WriteBuilt("Unable to add user: ", [&](TDBWriteSet& set) { return AddUser(set, account, &id); })) return false;
  // Passed on only after the write succeeded; the ID exists earlier, but until then it names no
  // stored row.
  if (newUserID) *newUserID = id;
  return true;
}

// Takes no lock and writes nothing; a caller with its own set has to see to both. The name check
// is skipped for an empty login name, so several accounts without one can exist.
bool TDBInterface::AddUser(TDBWriteSet& set, const TUserAccount& account, std::string* newUserID) {
  if (!account.LoginName.empty() && LoginNameTaken(account.LoginName, "")) {
    Log(etError, "Unable to add user: the login name " + account.LoginName + " is already in use.");
    return false;
  }
  auto row = replication_->GetDataset("USERS");
  if (!row) {
    Log(etError, "Unable to find database table USERS");
    return false;
  }
  FillUserRow(*row, account);
  StorePassword(*row, account.Password);
  // The ID is known before the user is stored, so the subscriptions and options below can refer to
  // it and go into the same write.
  const std::string id = set.Insert("USERS", std::move(row));
  if (newUserID) *newUserID = id;
  for (const auto& ihe : account.NotifyIHEIDs) WriteNotifyRow(set, id, ihe);
  WriteNodeOptions(set, id, account);
  return true;
}

bool TDBInterface::UpdateUser(const std::string& userID, TUserAccount& account) {
  auto lock = LockAccounts();
  return WriteBuilt("Unable to update user: ", [&](TDBWriteSet& set) { return UpdateUser(set, userID, account); });
}

// Changes the caller's account: subscriptions that are already stored are removed from its
// NotifyIHEIDs. Returns false if the user does not exist or the login name belongs to someone
// else.
bool TDBInterface::UpdateUser(TDBWriteSet& set, const std::string& userID, TUserAccount& account) {
  auto row = GetDatasetByID("USERS", userID);
  if (!row) {
    Log(etError, "Unable to find database table USERS");
    return false;
  }
  if (!account.LoginName.empty() && LoginNameTaken(account.LoginName, userID)) {
    Log(etError, "Unable to update user: the login name " + account.LoginName + " is already in use.");
    return false;
  }
  // Filled into the stored row, so columns this does not set keep their values. The same holds for
  // the password, which changes only if a new one is given.
  FillUserRow(*row, account);
  if (!account.Password.empty()) StorePassword(*row, account.Password);
  // Everything is read before the first change is added, so a failed read adds nothing.
  auto subscribed = GetDatasetsByField("USERNOTIFY", "USERID", userID, kListLimit);
  auto options = GetDatasetsByFields("USERSETTINGS", {"USERID", "MODULE"}, {userID, kExtUser}, kListLimit);
  set.Update("USERS", std::move(row));

  // Subscriptions: keep the ones still wanted, delete the others, add the new ones.
  for (size_t i = 0; i < subscribed->Count(); ++i) {
    std::string ihe = RowFieldText(subscribed->GetItem(i), "iheid");
    // A stored subscription that is still wanted is struck off the list, so what remains
    // afterwards is new. With A and B stored and B and C wanted, A is deleted, B stays and C is
    // added below. If B is stored twice but wanted once, the second row finds no entry and is
    // deleted.
    auto it = std::find_if(account.NotifyIHEIDs.begin(), account.NotifyIHEIDs.end(),
                           [&](const std::string& s) { return SameText(s, ihe); });
    if (it == account.NotifyIHEIDs.end())
      set.Delete("USERNOTIFY", subscribed->GetItem(i).GetItem(0).GetAsString());
    else
      account.NotifyIHEIDs.erase(it);
  }
  for (const auto& ihe : account.NotifyIHEIDs) WriteNotifyRow(set, userID, ihe);

  // Node options are written anew; the outbound passcode is not one of them.
  for (size_t i = 0; i < options->Count(); ++i)
    if (!SameText(RowFieldText(options->GetItem(i), "name"), kOutPasscode))
      set.Delete("USERSETTINGS", options->GetItem(i).GetItem(0).GetAsString());
  WriteNodeOptions(set, userID, account);
  return true;
}

// userID is filled only on success. A wrong name, password, status or type and a failed read all
// give the same false, so the caller cannot tell them apart. With datNone as authType the
// account's own type is not looked at.
bool TDBInterface::CheckUserLogin(const std::string& loginName, const std::string& password, std::string& userID,
                                  TDicomAuthenticationType authType) {
  userID.clear();
  // Pending accounts have an empty name and password: they never open a session.
  if (loginName.empty() || password.empty()) return false;
  try {
    // Sorting by ID makes the choice repeatable if a login name should be stored more than once.
    auto row = GetDatasetByFields("USERS", {"LOGINNAME"}, {loginName}, "ID");
    if (!row) {
      DeriveForNothing(password);
      return false;
    }
    bool legacy = false;
    // Comes before the checks of status and type, so accounts refused by those take as long as
    // others.
    if (!PasswordMatches(password, RowFieldText(*row, "passwd"), RowFieldText(*row, "salt"), legacy)) return false;
    TRepDataItem* status = row->FieldByName("status");
    // A status that was never set refuses the login just like any value other than 1.
    if (!status->HasValue || status->GetAsInteger() != 1) return false;
    if (authType != datNone) {
      TRepDataItem* type = row->FieldByName("dicomauthtype");
      if (!type->HasValue || type->GetAsInteger() != authType) return false;
    }
    std::string id = row->GetItem(0).GetAsString();
    if (legacy) {
      // The salted SHA-1 form is replaced at the first successful login: the server's
      // own bookkeeping, not a write the login's answer speaks of.
      try {
        TKeptWritesAside bookkeeping;
        // The password has just been proven right, so a new hash can be made from it; the next
        // login then takes the PBKDF2 branch. If this write fails, the old hash stays valid and
        // the login still succeeds, with only a warning in the log.
        StorePassword(*row, password);
        if (!UpdateDataset("USERS", *row)) Log(etWarning, "[DBInterface] Unable to replace the password hash of " + loginName);
      } catch (const std::exception& e) {
        Log(etWarning, "[DBInterface] Unable to replace the password hash of " + loginName + ": " + e.what());
      }
    }
    userID = id;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Takes the first column of the first row as the user ID, so the statement must select the ID
// first. userID is cleared at the start and stays empty unless a row was found.
bool TDBInterface::CheckAccount(const std::string& sql, const std::vector<TFbValue>& params, std::string& userID) {
  userID.clear();
  try {
    auto rows = ReadFreeRows("", sql, params, 1);
    if (rows->Count() == 0) return false;
    userID = rows->GetItem(0).GetItem(0).GetAsString();
    return true;
  } catch (const std::exception&) {
    return false;  // a failed check never lets anyone in
  }
}

bool TDBInterface::CheckDicomNode(const std::string& aeTitle, const std::string& ipAddress, std::string& userID) {
  // AE title and address must both match, and the account must be active. The values are bound by
  // position, so their order has to follow the placeholders in the SQL.
  return CheckAccount(
      "select id from users where aetitle = :aetitle and ipaddress = :ipaddress and dicomauthtype = 0 and status = 1",
      {TFbValue::String(aeTitle), TFbValue::String(ipAddress)}, userID);
}

bool TDBInterface::CheckHL7Sender(const std::string& sendingApplication, const std::string& sendingFacility,
                                  const std::string& ipAddress, std::string& userID) {
  // A sender that names no facility is matched only to accounts without one. It does not fall back
  // to an account that expects a facility, because that would let the sender in by leaving the
  // facility out.
  if (!sendingFacility.empty())
    return CheckAccount(
        "select id from users where ipaddress = :ipaddress and hl7sendapplication = :hl7sendapplication and "
        "hl7sendfacility = :hl7sendfacility and status = 1",
        {TFbValue::String(ipAddress), TFbValue::String(sendingApplication), TFbValue::String(sendingFacility)},
        userID);
  return CheckAccount(
      "select id from users where ipaddress = :ipaddress and hl7sendapplication = :hl7sendapplication and "
      "((hl7sendfacility = '') or (hl7sendfacility is null)) and status = 1",
      {TFbValue::String(ipAddress), TFbValue::String(sendingApplication)}, userID);
}

std::unique_ptr<TRepDataset> TDBInterface::GetUserByAETitle(const std::string& aeTitle) {
  // Looks at the AE title alone, not at address, type or status. The result says whose title it
  // is, not that the node may connect; CheckDicomNode answers that.
  return GetDatasetByField("USERS", "AETITLE", aeTitle);
}

std::unique_ptr<TBaseDataList> TDBInterface::GetUserSettings(const std::string& userID) {
  // Rows without a user hold settings that belong to no account. They need their own statement,
  // because "userid = :userid" never matches NULL. INT32_MAX in place of a limit reads all
  // settings.
  if (userID.empty())
    return ReadFreeRows("usersettings", "select module, name, setting from usersettings where userid is null order by name",
                        {}, INT32_MAX);
  return ReadFreeRows("usersettings",
                      "select module, name, setting from usersettings where userid = :userid order by name",
                      {TFbValue::String(userID)}, INT32_MAX);
}

std::string TDBInterface::FindUserSettingID(const std::string& userID, const std::string& module,
                                            const std::string& name) {
  // Makes the same split between NULL and a given user as GetUserSettings. An empty result means
  // that no such setting is stored.
  std::unique_ptr<TBaseDataList> rows;
  if (userID.empty())
    rows = ReadFreeRows("", "select ID from usersettings where module = :module and name = :name and userid is null",
                        {TFbValue::String(module), TFbValue::String(name)}, 1);
  else
    rows = ReadFreeRows("", "select ID from usersettings where module = :module and name = :name and userid = :userid",
                        {TFbValue::String(module), TFbValue::String(name), TFbValue::String(userID)}, 1);
  return rows->Count() ? rows->GetItem(0).GetItem(0).GetAsString() : "";
}

std::unique_ptr<TRepDataset> TDBInterface::NewUserSettingRow(const std::string& userID, const std::string& module,
                                                             const std::string& name, const std::string& value) {
  auto row = replication_->GetDataset("USERSETTINGS");
  if (!row) throw EDatabaseError("Unable to find database table USERSETTINGS");
  // Without a user the column stays unset, and the row becomes one of the settings that
  // GetUserSettings returns for an empty user ID.
  SetTextOrNull(*row, "userid", userID);
  SetText(*row, "module", module);
  SetText(*row, "name", name);
  SetText(*row, "setting", value);
  return row;
}

void TDBInterface::AddUserSetting(TDBWriteSet& set, const std::string& userID, const std::string& module,
                                  const std::string& name, const std::string& value) {
  // Does not look for an existing row of the same name, so a second call adds a second row. A
  // setting that may already exist belongs to UpdateUserSetting.
  set.Insert("USERSETTINGS", NewUserSettingRow(userID, module, name, value));
}

bool TDBInterface::AddUserSetting(const std::string& userID, const std::string& module, const std::string& name,
                                  const std::string& value) {
  const bool ok = WriteBuilt("", [&](TDBWriteSet& set) {
    AddUserSetting(set, userID, module, name, value);
    return true;
  });
  if (!ok)
    Log(etError, "DB add setting failed. " + Format("User id: %s, Mudule: %s, Name: %s, Value: %s", userID.c_str(),
                                                    module.c_str(), name.c_str(),
                                                    SameText(name, kOutPasscode) ? "(hidden)" : value.c_str()));
  return ok;
}

// Changes an existing setting only: if none is stored it returns false and adds nothing to the
// set.
bool TDBInterface::UpdateUserSetting(TDBWriteSet& set, const std::string& userID, const std::string& module,
                                     const std::string& name, const std::string& value) {
  auto row = NewUserSettingRow(userID, module, name, value);
  const std::string id = FindUserSettingID(userID, module, name);
  if (id.empty()) return false;  // no stored row to update
  // Taking over the stored ID is what turns the newly built row into an update of the existing
  // one.
  row->GetItem(0).SetAsString(id);
  set.Update("USERSETTINGS", std::move(row));
  return true;
}

bool TDBInterface::UpdateUserSetting(const std::string& userID, const std::string& module, const std::string& name,
                                     const std::string& value) {
  return WriteBuilt("", [&](TDBWriteSet& set) { return UpdateUserSetting(set, userID, module, name, value); });
}

bool TDBInterface::DeleteUserSetting(TDBWriteSet& set, const std::string& userID, const std::string& module,
                                     const std::string& name) {
  const std::string id = FindUserSettingID(userID, module, name);
  // With nothing to delete, false makes WriteBuilt stop before the write, so the caller learns
  // that the setting was not there.
  if (id.empty()) return false;
  set.Delete("USERSETTINGS", id);
  return true;
}

bool TDBInterface::DeleteUserSetting(const std::string& userID, const std::string& module, const std::string& name) {
  return WriteBuilt("", [&](TDBWriteSet& set) { return DeleteUserSetting(set, userID, module, name); });
}

std::string TDBInterface::GetOutboundPasscode(const std::string& userID) {
  // An empty result stands both for no user and for no stored passcode. A failed read is not
  // hidden in it but throws.
  if (userID.empty()) return "";
  auto rows = ReadFreeRows("",
                           "select setting from usersettings where module = :module and name = :name and userid = "
                           ":userid",
                           {TFbValue::String(kExtUser), TFbValue::String(kOutPasscode), TFbValue::String(userID)}, 1);
  return rows->Count() ? RowFieldText(rows->GetItem(0), "setting") : "";
}

// Brings the stored passcode to the given state: an empty one deletes the row, a first one inserts
// it, a later one updates it under the same ID. An empty user ID is turned away first, because
// FindUserSettingID would take it for the rows without a user.
void TDBInterface::SetOutboundPasscode(TDBWriteSet& set, const std::string& userID, const std::string& passcode) {
  if (userID.empty()) return;
  const std::string id = FindUserSettingID(userID, kExtUser, kOutPasscode);
  if (passcode.empty()) {
    if (!id.empty()) set.Delete("USERSETTINGS", id);
    return;
  }
  auto row = NewUserSettingRow(userID, kExtUser, kOutPasscode, passcode);
  if (id.empty()) {
    set.Insert("USERSETTINGS", std::move(row));
    return;
  }
  row->GetItem(0).SetAsString(id);
  set.Update("USERSETTINGS", std::move(row));
}

bool TDBInterface::SetOutboundPasscode(const std::string& userID, const std::string& passcode) {
  if (userID.empty()) return false;
  // Clearing a passcode that was never stored leaves the set empty, which Write counts as stored,
  // so the call returns true.
  return WriteBuilt("", [&](TDBWriteSet& set) {
    SetOutboundPasscode(set, userID, passcode);
    return true;
  });
}

bool TDBInterface::AddAccessLogEntry(const std::string& userID, const std::string& userIPAddress,
                                     const std::string& serverPatID, const std::string& seriesInstanceUID,
                                     const std::string& module, TDateTime accessDate, const std::string& subModule,
                                     int32_t accessType) {
  auto row = NewAccessLogRow(userID, userIPAddress, serverPatID, seriesInstanceUID, module, accessDate, subModule,
                             accessType);
  return row && InsertDataset("ACCESSLIST", *row);
}

std::unique_ptr<TRepDataset> TDBInterface::NewAccessLogRow(const std::string& userID, const std::string& userIPAddress,
                                                           const std::string& serverPatID,
                                                           const std::string& seriesInstanceUID,
                                                           const std::string& module, TDateTime accessDate,
                                                           const std::string& subModule, int32_t accessType) {
  auto row = replication_->GetDataset("ACCESSLIST");
  if (!row) {
    Log(etError, "Unable to find database table ACCESSLIST");
    return nullptr;
  }
  // The columns are addressed by position, so these numbers depend on the column order of
  // ACCESSLIST in the schema. A column added before the end would shift the values into the wrong
  // fields, often without an error. Patient and series are set only when known.
  row->GetItem(3).SetAsString(userID);
  row->GetItem(4).SetAsString(userIPAddress);
  if (!serverPatID.empty()) row->GetItem(5).SetAsString(serverPatID);
  if (!seriesInstanceUID.empty()) row->GetItem(6).SetAsString(seriesInstanceUID);
  row->GetItem(7).SetAsDateTime(accessDate);
  row->GetItem(8).SetAsString(module);
  row->GetItem(9).SetAsString(subModule);
  row->GetItem(10).SetAsInteger(accessType);
  return row;
}

// ---------------------------------------------------------------------------
// Patient identifier map

bool TDBInterface::PatientIDExists(const std::string& patientID, const std::string& issuer) {
  // An empty issuer finds only rows whose issuer is NULL, which is how NewPatientIDMappingRows
  // leaves the column when there is none. It does not stand for any issuer.
  return DatasetExists("PATIENTIDMAP", {"dicomhl7patientid", "dicomhl7issuer"}, {patientID, issuer});
}

bool TDBInterface::AnyPatientIDExists(const TArrayOfPatientID& ids) {
  // An empty list gives false here but true in AllPatientIDsExist, so a caller with no identifiers
  // has to decide beforehand what that should mean.
  for (const auto& id : ids)
    if (PatientIDExists(id.PatientID, id.IssuerOfPatientID)) return true;
  return false;
}

bool TDBInterface::AllPatientIDsExist(const TArrayOfPatientID& ids) {
  for (const auto& id : ids)
    if (!PatientIDExists(id.PatientID, id.IssuerOfPatientID)) return false;
  return true;
}

// matchEmptyIssuer matters only when the issuer is empty. With 123 without issuer mapped to P1 and
// 123 with issuer A mapped to P2, true gives P1, while false ignores the issuer and may give
// either one. serverPatID comes back empty if nothing matches.
void TDBInterface::FindServerPatID(std::string& serverPatID, const std::string& patientID, const std::string& issuer,
                                   bool matchEmptyIssuer) {
  serverPatID.clear();
  std::unique_ptr<TRepDataset> row;
  if (matchEmptyIssuer || !issuer.empty())
    row = GetDatasetByFields("PATIENTIDMAP", {"dicomhl7patientid", "dicomhl7issuer"}, {patientID, issuer});
  else
    row = GetDatasetByFields("PATIENTIDMAP", {"dicomhl7patientid"}, {patientID});
  if (row) serverPatID = RowFieldText(*row, "serverpatid");
}

void TDBInterface::FindServerPatIDForPatientIDs(std::string& serverPatID, const TArrayOfPatientID& ids,
                                                bool matchEmptyIssuer) {
  serverPatID.clear();
  // The first identifier in list order that leads to a patient wins, so the caller should put the
  // most reliable one first.
  for (const auto& id : ids) {
    FindServerPatID(serverPatID, id.PatientID, id.IssuerOfPatientID, matchEmptyIssuer);
    if (!serverPatID.empty()) return;
  }
}

// A patient reached through several identifiers appears several times in the result. An empty
// issuer matches rows with any issuer, as in FindServerPatID without matchEmptyIssuer.
std::vector<std::string> TDBInterface::GetServerPatIDList(const TArrayOfPatientID& ids) {
  std::vector<std::string> result;
  for (const auto& id : ids) {
    std::unique_ptr<TBaseDataList> rows;
    if (!id.IssuerOfPatientID.empty())
      rows = GetDatasetsByFields("PATIENTIDMAP", {"dicomhl7patientid", "dicomhl7issuer"},
                                 {id.PatientID, id.IssuerOfPatientID}, kListLimit);
    else
      rows = GetDatasetsByFields("PATIENTIDMAP", {"dicomhl7patientid"}, {id.PatientID}, kListLimit);
    for (size_t i = 0; i < rows->Count(); ++i) result.push_back(RowFieldText(rows->GetItem(i), "serverpatid"));
  }
  return result;
}

void TDBInterface::GetPatientIDsOfServerPatID(TArrayOfPatientID& ids, const std::string& serverPatID) {
  ids.clear();
  auto own = SelectDatasets("select dcm100020, dcm100021 from PATIENTS where id = :0", {serverPatID}, 1);
  // The identifier and issuer kept with the patient itself start the order, and the mapped ones
  // are then added. A patient without a row in PATIENTS starts it with empty texts, so the mapped
  // identifiers are still returned.
  TPatientIDOrder order(own->Count() ? RowFieldText(own->GetItem(0), "dcm100020") : std::string(),
                        own->Count() ? RowFieldText(own->GetItem(0), "dcm100021") : std::string());
  auto rows = GetDatasetsByField("PATIENTIDMAP", "SERVERPATID", serverPatID, kListLimit);
  for (size_t i = 0; i < rows->Count(); ++i)
    order.Add({RowFieldText(rows->GetItem(i), "dicomhl7patientid"), RowFieldText(rows->GetItem(i), "dicomhl7issuer")});
  ids = order.Take();
}

// Returns the identifiers that lead to another patient and not also to this one. With X mapped to
// P1 and P2, a call for P1 does not list X, while a call for P3 does. Empty identifiers are
// skipped and repeated ones listed once. exceptMapRow leaves one map row out of account, such as
// the one being edited.
TArrayOfPatientID TDBInterface::PatientIDsOfOtherPatients(const TArrayOfPatientID& ids, const std::string& serverPatID,
                                                          const std::string& exceptMapRow) {
  TArrayOfPatientID taken;
  for (const auto& id : ids) {
    if (id.PatientID.empty()) continue;
    const bool listed = std::any_of(taken.begin(), taken.end(), [&](const TDICOMPatID& t) {
      return t.PatientID == id.PatientID && t.IssuerOfPatientID == id.IssuerOfPatientID;
    });
    if (listed) continue;
    auto rows = GetDatasetsByFields("PATIENTIDMAP", {"dicomhl7patientid", "dicomhl7issuer"},
                                    {id.PatientID, id.IssuerOfPatientID}, kListLimit);
    bool own = false, other = false;
    for (size_t i = 0; i < rows->Count(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      const std::string owner = RowFieldText(row, "serverpatid");
      // A row without an owner claims the identifier for nobody, so it counts neither as own nor
      // as other.
      if (owner.empty() || (!exceptMapRow.empty() && row.GetItem(0).GetAsString() == exceptMapRow)) continue;
      (owner == serverPatID ? own : other) = true;
    }
    if (other && !own) taken.push_back(id);
  }
  return taken;
}

std::string PatientIDInUseText(const TDICOMPatID& id) {
  // The issuer is mentioned only if there is one: for 123 from A the text reads: Patient ID "123"
  // with issuer "A" belongs to a patient already.
  return "Patient ID \"" + id.PatientID + "\"" +
         (id.IssuerOfPatientID.empty() ? "" : " with issuer \"" + id.IssuerOfPatientID + "\"") +
         " belongs to a patient already.";
}

// Builds rows only for identifiers the patient does not have yet. The rows made so far catch
// repeats within ids, which the database cannot know about, and DatasetExists catches those
// already stored. Nothing is written here, so the caller has to add the rows to a set.
std::vector<std::unique_ptr<TRepDataset>> TDBInterface::NewPatientIDMappingRows(const std::string& serverPatID,
                                                                              const TArrayOfPatientID& ids) {
  std::vector<std::unique_ptr<TRepDataset>> rows;
  for (const auto& id : ids) {
    bool seen = false;
    for (const auto& earlier : rows)
      seen = seen || (RowFieldText(*earlier, "dicomhl7patientid") == id.PatientID &&
                      RowFieldText(*earlier, "dicomhl7issuer") == id.IssuerOfPatientID);
    if (seen || DatasetExists("PATIENTIDMAP", {"SERVERPATID", "dicomhl7patientid", "dicomhl7issuer"},
                              {serverPatID, id.PatientID, id.IssuerOfPatientID}))
      continue;
    auto row = replication_->GetDataset("PatientIDMap");
    if (!row) {
      Log(etError, "Unable to find database table PATIENTIDMAP; patient identifiers of " + serverPatID +
                       " were not mapped.");
      // The rows built so far are still returned, and the caller sees no error apart from the log.
      break;
    }
    SetText(*row, "serverpatid", serverPatID);
    SetText(*row, "dicomhl7patientid", id.PatientID);
    SetTextOrNull(*row, "dicomhl7issuer", id.IssuerOfPatientID);
    rows.push_back(std::move(row));
  }
  return rows;
}

void TDBInterface::AddPatientIDMappings(const std::string& serverPatID, const TArrayOfPatientID& ids) {
  TDBWriteSet set;
  AddPatientIDMappings(set, serverPatID, ids);
  Write(set);
}

void TDBInterface::AddPatientIDMappings(TDBWriteSet& set, const std::string& serverPatID,
                                        const TArrayOfPatientID& ids) {
  for (auto& row : NewPatientIDMappingRows(serverPatID, ids)) set.Insert("PATIENTIDMAP", std::move(row));
}

// Deletes a mapping only if it is in removed and not in ids, so mappings in neither list stay.
// With A, B and C stored, ids A and D and removed B, the result is A, C and D.
void TDBInterface::UpdatePatientIDMappings(TDBWriteSet& set, const std::string& serverPatID,
                                           const TArrayOfPatientID& ids, const TArrayOfPatientID& removed) {
  auto holds = [](const TArrayOfPatientID& list, const std::string& patientID, const std::string& issuer) {
    return std::any_of(list.begin(), list.end(), [&](const TDICOMPatID& id) {
      return id.PatientID == patientID && id.IssuerOfPatientID == issuer;
    });
  };
  auto rows = GetDatasetsByFields("PATIENTIDMAP", {"SERVERPATID"}, {serverPatID}, kListLimit);
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    const std::string patientID = RowFieldText(row, "dicomhl7patientid"), issuer = RowFieldText(row, "dicomhl7issuer");
    if (holds(removed, patientID, issuer) && !holds(ids, patientID, issuer))
      set.Delete("PATIENTIDMAP", row.GetItem(0).GetAsString());
  }
  // This checks against the database, where the deletes collected above have not happened yet.
  // That does no harm, because a pair to be deleted is never in ids and so is not looked up.
  AddPatientIDMappings(set, serverPatID, ids);
}

void TDBInterface::DeletePatientIDMappings(const std::string& serverPatID) {
  TDBWriteSet set;
  DeletePatientIDMappings(set, serverPatID);
  Write(set);
}

void TDBInterface::DeletePatientIDMappings(TDBWriteSet& set, const std::string& serverPatID) {
  // Covers the rows stored at this moment; rows that were only added to the set are not seen.
  auto rows = GetDatasetsByFields("PATIENTIDMAP", {"SERVERPATID"}, {serverPatID}, kListLimit);
  for (size_t i = 0; i < rows->Count(); ++i) set.Delete("PATIENTIDMAP", rows->GetItem(i).GetItem(0).GetAsString());
}

bool TDBInterface::ReplacePatientIDMappings(const std::string& serverPatID, const TArrayOfPatientID& ids) {
  TDBWriteSet set;
  ReplacePatientIDMappings(set, serverPatID, ids);
  return Write(set);
}

void TDBInterface::ReplacePatientIDMappings(TDBWriteSet& set, const std::string& serverPatID,
                                            const TArrayOfPatientID& ids) {
  DeletePatientIDMappings(set, serverPatID);
  // Repeats are filtered with this list and not with NewPatientIDMappingRows. The old rows remain
  // in the database until the set is written, so that method would skip an identifier as stored
  // although its row is about to be deleted.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& id : ids) {
    if (std::find(seen.begin(), seen.end(), std::make_pair(id.PatientID, id.IssuerOfPatientID)) != seen.end()) continue;
    seen.emplace_back(id.PatientID, id.IssuerOfPatientID);
    auto row = replication_->GetDataset("PatientIDMap");
    // Throws where NewPatientIDMappingRows only logs: the deletes are already in the set, and
    // writing them without the new rows would leave the patient with no identifiers.
    if (!row) throw EDatabaseError("Unable to find database table PATIENTIDMAP.");
    SetText(*row, "serverpatid", serverPatID);
    SetText(*row, "dicomhl7patientid", id.PatientID);
    SetTextOrNull(*row, "dicomhl7issuer", id.IssuerOfPatientID);
    set.Insert("PATIENTIDMAP", std::move(row));
  }
}

bool TDBInterface::StudyExists(const std::string& serverPatID, const std::string& studyInstanceUID) {
  return DatasetExists("Study", {"SERVERPATID", "dcm20000D"}, {serverPatID, studyInstanceUID});
}

bool TDBInterface::SeriesExists(const std::string& studyInstanceUID, const std::string& seriesInstanceUID) {
  return DatasetExists("DicomSeries", {"dcm20000D", "dcm20000E"}, {studyInstanceUID, seriesInstanceUID});
}

bool TDBInterface::InstanceExists(const std::string& seriesInstanceUID, const std::string& sopInstanceUID) {
  // An empty UID matches a NULL column, which the fixed statement cannot express.
  if (seriesInstanceUID.empty() || sopInstanceUID.empty())
    return DatasetExists("DicomInstan", {"dcm20000E", "dcm080018"}, {seriesInstanceUID, sopInstanceUID});
  bool found = false;
  RunStatement(InstanceExistsSQL, /*readOnly=*/true, [&](TFbQuery& q) {
    // The SOP UID goes first, as in the SQL, although the series comes first in the arguments of
    // this method. Both are texts, so a swap would raise no error and just find nothing.
    q.SetParam(0, TFbValue::String(sopInstanceUID));
    q.SetParam(1, TFbValue::String(seriesInstanceUID));
    q.Open();
    found = !q.Eof();
  });
  return found;
}

// ---------------------------------------------------------------------------
// Maintenance

std::unique_ptr<TBaseDataList> TDBInterface::GetTableNames() {
  // A view has rdb$view_blr filled and a system table a flag other than 0, so user tables remain.
  // Older rows may hold NULL in the flag, which is why it is tested as well as 0.
  return SelectDatasets(
      "select rdb$relation_name as tablename from rdb$relations where (rdb$view_blr is null) and (rdb$system_flag is "
      "null or rdb$system_flag = 0) and (rdb$relation_name <> 'SYS_REP_DELETE') order by rdb$relation_name",
      {}, kListLimit);
}

// Runs one statement on the local database alone; neither the peers nor the observers hear of it.
// The caller gets no sign of a failure, so this suits only statements that may be left out.
void TDBInterface::ExecLocal(const std::string& sql) {
  try {
    RunOnPair(
        [&](TDBConnectionPair& pair, TFbTransaction& tr) {
          // Maintenance statements may change the schema: no kept statement may hold a table.
          LocalDB().Pool().DropStatements(&pair);
          TFbQuery q(pair.Connection, tr);
          q.SetSQL(sql, false);
          q.ExecSQL();
        },
        false);
  } catch (const std::exception&) {
    // maintenance statements that fail are skipped
  }
}

// Firebird keeps index selectivity in RDB$STATISTICS, and 0 for all indexes of DICOMSERIES means
// that it was not computed since the table had rows. Only then are the patients counted. With a
// threshold of 1000, 1001 patients start the procedure and 1000 do not.
void TDBInterface::CheckIndexStatistics(int threshold) {
  double sum = 0;
  try {
    auto rows = SelectDatasets("SELECT sum(r.RDB$STATISTICS) FROM RDB$INDICES r where r.RDB$RELATION_NAME='DICOMSERIES'",
                               {}, 1);
    if (rows->Count() && rows->GetItem(0).GetItem(0).HasValue) sum = rows->GetItem(0).GetItem(0).GetAsFloat();
  } catch (const std::exception&) {
  }
  if (sum != 0) return;
  // Stays 0 if the count cannot be read, so for a threshold of 0 or more a failure here means that
  // nothing is run. A failed read of the statistics, in contrast, leaves the sum at 0 and lets the
  // count decide.
  int64_t count = 0;
  try {
    auto rows = SelectDatasets("SELECT count(ID) FROM PATIENTS", {}, 1);
    if (rows->Count()) count = rows->GetItem(0).GetItem(0).GetAsInteger();
  } catch (const std::exception&) {
  }
  if (count > threshold) ExecLocal("EXECUTE PROCEDURE MAINTENANCE_SELECTIVITY");
}

// Empties the user tables apart from a fixed list, and with keepUserData also apart from those in
// UserDataTableNames. It works on the local database with plain deletes, so neither observers nor
// peers are told row by row.
bool TDBInterface::FactoryReset(bool keepUserData) {
  // Names in this list must be in capitals, because they are compared with upper-cased table
  // names. A table that the program cannot work without after a reset has to be added here.
  std::vector<std::string> keep = {"SYS_DB_VERSION",  "RIGHTS",          "ROLES",          "RELROLESRIGHTS",
                                   "CONTEXTGROUP",    "CONTEXTGROUPITEM", "CONTEXTGROUPMAP", "PACSQUERYSHORTCUTS"};
  if (keepUserData)
    for (const auto& name : UserDataTableNames) keep.push_back(UpperCase(name));
  std::unique_ptr<TBaseDataList> tables;
  try {
    tables = SelectDatasets(
        "select rdb$relation_name from rdb$relations where rdb$view_blr is null and (rdb$system_flag is null or "
        "rdb$system_flag = 0) order by rdb$relation_name",
        {}, kListLimit);
  } catch (const std::exception& e) {
    Log(etError, std::string("[DBInterface] Factory reset: unable to read the table names: ") + e.what());
    return false;
  }
  // The statements are put together before the transaction starts, so it contains nothing but the
  // deletes.
  std::vector<std::string> statements;
  for (size_t i = 0; i < tables->Count(); ++i) {
    // The catalogue pads its names with blanks; without Trim they would match nothing in keep, and
    // tables meant to stay would be emptied.
    std::string name = UpperCase(Trim(tables->GetItem(i).GetItem(0).GetAsString()));
    // The kept names are sorted out before the special cases, so USERS and USERDATA reach those
    // only when user data is not kept. The admin account then stays. Accounts without a login name
    // need their own condition, because NULL <> 'admin' is not true in SQL and they would be left
    // behind.
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    // Names come from the database's own catalogue; quoting keeps them whole.
    if (name == "USERS")
      statements.push_back("delete from USERS where loginname is null or loginname <> 'admin'");
    else if (name == "USERDATA")
      statements.push_back("delete from USERDATA where userid is NULL");
    else
      statements.push_back("delete from \"" + name + "\"");
  }
  // One transaction: a reset cut short (a kill, a failed statement) leaves the data as it
  // was, never some tables emptied and the others not.
  try {
    RunOnPair(
        [&](TDBConnectionPair& pair, TFbTransaction& tr) {
          for (const std::string& sql : statements) {
            TFbQuery q(pair.Connection, tr);
            q.SetSQL(sql, false);
            q.ExecSQL();
          }
        },
        false);
  } catch (const std::exception& e) {
    Log(etError, std::string("[DBInterface] Factory reset failed, nothing was deleted: ") + e.what());
    return false;
  }
  // Accounts, rules and their roles went past the row writes: the sessions read them again.
  TCustomLocalDatabase::CountCommittedWrite("USERS");
  return true;
}

}  // namespace vexo
