#pragma once
// A small layer over the Firebird 3 client library (the isc_* API): connections,
// transactions, statements with positional parameters and forward-only cursors,
// column descriptions, and a script runner that understands SET TERM.
//
// An empty host selects the embedded engine, which opens the database file
// directly; a host name goes through a Firebird server ("host:path").
// None of these objects is thread-safe: a connection with its transactions and
// queries is used by one thread at a time (the pool hands out whole pairs).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/Exceptions.h"

namespace vexo {

// Errors reported by the database engine or the client library.
class EDatabaseError : public EVexoException {
 public:
  EDatabaseError(const std::string& msg, int64_t gdsCode = 0, bool updateConflict = false)
      : EVexoException(msg), gdsCode_(gdsCode), updateConflict_(updateConflict) {}
  int64_t GdsCode() const { return gdsCode_; }
  bool IsUpdateConflict() const { return updateConflict_; }
  // The engine refused the values written (a constraint, a column's validation, a
  // conversion or an exception a trigger raised): the same write fails again however
  // often it is tried, unlike one that met a full disk, a lock or a lost connection.
  bool RefusesValues() const;

 private:
  int64_t gdsCode_;
  bool updateConflict_;
};

// A lock or update conflict between concurrent transactions: the writer may retry.
class EUpdateConflict : public EDatabaseError {
 public:
  EUpdateConflict(const std::string& msg, int64_t gdsCode) : EDatabaseError(msg, gdsCode, true) {}
};

struct TFbConnectParams {
  std::string host;      // empty: embedded engine
  std::string database;  // file path (or alias on a server)
  std::string user = "SYSDBA";
  std::string password;
  std::string charset = "UTF8";
  // Synchronous writes of a database made by CreateDatabase (tests may switch them off).
  bool forcedWrites = true;
};

class TFbTransaction;

// A connection to the service manager ("service_mgr") of the Firebird server on
// params.host ("host:service_mgr"), or, with an empty host, of the embedded engine in
// this process, which is the only one that may touch a database file the process
// holds open (an outside gbak is refused while the engine holds it). params.database
// is not used. Not thread-safe; one job uses one object.
class TFbService {
 public:
  using TLineCallback = std::function<void(const std::string&)>;

  explicit TFbService(TFbConnectParams params);
  ~TFbService();
  TFbService(const TFbService&) = delete;
  TFbService& operator=(const TFbService&) = delete;

  // Raises EDatabaseError when the service manager cannot be reached or refuses the
  // user.
  void Attach();
  void Detach();
  bool Attached() const { return handle_ != 0; }

  // Has the service manager back up database (a path or alias on the service's host)
  // into backupFile (a path on that host) with verbose output, and waits for the end.
  // Each output line goes to onLine as it arrives (on the calling thread). Attaches
  // when needed. Raises EDatabaseError when the backup cannot start or reports a
  // failure; the file may then be left incomplete.
  void Backup(const std::string& database, const std::string& backupFile, const TLineCallback& onLine);

 private:
  TFbConnectParams params_;
  unsigned int handle_ = 0;
};

class TFbConnection {
 public:
  explicit TFbConnection(TFbConnectParams params);
  ~TFbConnection();
  TFbConnection(const TFbConnection&) = delete;
  TFbConnection& operator=(const TFbConnection&) = delete;

  void Open();
  void Close();
  bool Connected() const { return handle_ != 0; }
  const TFbConnectParams& Params() const { return params_; }
  // The path or alias that was (or will be) opened.
  const std::string& DatabaseName() const { return params_.database; }
  // The handle of the client library (isc_db_handle); only for this layer.
  void* HandlePtr() { return &handle_; }
  // Cancels the statement running on this connection from another thread (the
  // running call raises "operation was cancelled"). One that comes as the statement
  // ends stays pending and fails the next call: a connection cancelled while held is
  // not used again (a rollback and the close still succeed, see DropPendingCancel). The connection must stay open while this runs. Open enables the
  // engine's delivery of such cancels for the attachment.
  void CancelOperation();
  // Drops a cancel still pending after the statement it was meant for ended (it would
  // fail the next call, a rollback or the detach among them); cancels stay enabled.
  void DropPendingCancel();

  // Creates a new database file with UTF8 as its default character set.
  static void CreateDatabase(const TFbConnectParams& params, int pageSize = 16384);
  // Names of the user tables (no views, no system tables), trimmed, sorted by name.
  std::vector<std::string> GetTableNames(TFbTransaction& tr);

 private:
  std::string ConnectString() const;
  TFbConnectParams params_;
  unsigned int handle_ = 0;
};

// A transaction of one connection. Read committed, waiting on lock conflicts
// (isc_tpb_read_committed, isc_tpb_wait); a read-write one does not read past
// uncommitted versions (isc_tpb_no_rec_version), a read-only one reads the last
// committed version without waiting (isc_tpb_rec_version). Starting it opens the
// connection when needed.
// A transaction still active when the object is destroyed is rolled back.
class TFbTransaction {
 public:
  explicit TFbTransaction(TFbConnection& connection, bool readOnly = false);
  ~TFbTransaction();
  TFbTransaction(const TFbTransaction&) = delete;
  TFbTransaction& operator=(const TFbTransaction&) = delete;

  void Start();
  void Commit();
  void Rollback();
  bool Active() const { return handle_ != 0; }
  TFbConnection& Connection() { return connection_; }
  void* HandlePtr() { return &handle_; }

 private:
  TFbConnection& connection_;
  bool readOnly_;
  unsigned int handle_ = 0;
};

// One statement parameter or column value, by kind.
enum class TFbKind { Null, Integer, Float, DateTime, String, Boolean, Blob };

struct TFbValue {
  TFbKind kind = TFbKind::Null;
  int64_t i = 0;
  double d = 0;  // Float and DateTime
  bool b = false;
  std::string s;  // String and Blob (raw bytes)

  static TFbValue Null() { return {}; }
  static TFbValue Int(int64_t v) { TFbValue r; r.kind = TFbKind::Integer; r.i = v; return r; }
  static TFbValue Float(double v) { TFbValue r; r.kind = TFbKind::Float; r.d = v; return r; }
  static TFbValue DateTime(TDateTime v) { TFbValue r; r.kind = TFbKind::DateTime; r.d = v; return r; }
  static TFbValue String(std::string v) { TFbValue r; r.kind = TFbKind::String; r.s = std::move(v); return r; }
  static TFbValue Bool(bool v) { TFbValue r; r.kind = TFbKind::Boolean; r.b = v; return r; }
  static TFbValue Blob(std::string v) { TFbValue r; r.kind = TFbKind::Blob; r.s = std::move(v); return r; }
};

// SQL type codes of the client library, for column descriptions.
enum TFbSqlType : int {
  fbText = 452, fbVarying = 448, fbShort = 500, fbLong = 496, fbFloat = 482, fbDouble = 480,
  fbDFloat = 530, fbTimestamp = 510, fbBlob = 520, fbArray = 540, fbQuad = 550, fbTime = 560,
  fbDate = 570, fbInt64 = 580, fbBoolean = 32764, fbNull = 32766
};

// Description of one result column.
struct TFbColumn {
  std::string name;      // alias as the statement names the column
  std::string field;     // column name in its table (empty for expressions)
  std::string relation;  // table name (empty for expressions)
  int sqlType = 0;       // TFbSqlType, without the null flag
  int subType = 0;       // blob sub-type, or character set id of text
  int scale = 0;         // negative for NUMERIC/DECIMAL
  int byteLength = 0;    // bytes of the value buffer
  int charLength = 0;    // characters of a text column
  bool nullable = false;
};

// A statement on a connection and transaction, with an optional forward-only cursor.
// Parameters are positional ("?"). Texts may name them ":name" or ":0": with
// parseParams (the default) every such name outside literals and comments becomes
// one positional parameter in order of appearance. Scripts and procedure bodies,
// whose ":var" are local variables, are set with parseParams false.
class TFbQuery {
 public:
  TFbQuery(TFbConnection& connection, TFbTransaction& transaction);
  ~TFbQuery();
  TFbQuery(const TFbQuery&) = delete;
  TFbQuery& operator=(const TFbQuery&) = delete;

  // Replaces the statement (closes and unprepares the previous one) and clears parameters.
  void SetSQL(const std::string& sql, bool parseParams = true);
  const std::string& SQL() const { return sql_; }
  // Parameter i (0-based); parameters not set are bound as null.
  void SetParam(size_t index, TFbValue value);
  void ClearParams() { params_.clear(); }

  void Open();     // executes and positions on the first row
  void ExecSQL();  // executes a statement that returns no cursor (or discards it)
  void Close();
  bool Active() const { return cursorOpen_; }
  bool Eof() const { return eof_; }
  void Next();
  int64_t RowsAffected();
  bool IsDDL();  // prepares when needed

  size_t FieldCount() const { return columns_.size(); }
  const TFbColumn& Column(size_t index) const;
  int FieldIndex(const std::string& name) const;  // -1 when absent; case-insensitive
  TFbValue Value(size_t index) const;             // of the current row, typed by the column
  bool IsNull(size_t index) const;
  // Bounds the text of each row fetched from now on (by Open and Next): its string and
  // blob values together hold at most bytes. A value past the bound is read only up to
  // it (a blob segment by segment, never whole), text cut at a whole UTF-8 character,
  // and the row's later string and blob values stay empty. npos (the default): no bound.
  void SetRowValueBudget(size_t bytes) { rowValueBudget_ = bytes; }
  // Whether a value of the current row was cut at that bound.
  bool RowValuesCut() const { return rowValuesCut_; }
  int64_t AsInteger(size_t index) const;
  double AsFloat(size_t index) const;
  TDateTime AsDateTime(size_t index) const;
  std::string AsString(size_t index) const;
  bool AsBoolean(size_t index) const;

 private:
  struct TImpl;
  void Prepare();
  void Execute(bool openCursor);
  void Fetch();
  void Unprepare();
  TFbConnection& connection_;
  TFbTransaction& transaction_;
  std::string sql_;
  std::string preparedSql_;
  bool parseParams_ = true;
  std::vector<TFbValue> params_;
  std::vector<TFbColumn> columns_;
  std::vector<TFbValue> row_;
  std::unique_ptr<TImpl> impl_;
  bool cursorOpen_ = false;
  bool eof_ = true;
  int stmtType_ = 0;
  size_t rowValueBudget_ = std::string::npos;
  bool rowValuesCut_ = false;
};

// Length of the string literal, quoted name or comment starting at s[i] (to the end of
// s when it is not closed; a doubled quote stays inside), or 0 when none starts there.
size_t SkipQuoted(const std::string& s, size_t i);
// The text between quote characters, each quote inside doubled: a string literal
// with '\'', a delimited name (as the engine stores it) with '"'.
std::string Quoted(const std::string& s, char quote);
// Whether c may be part of an unquoted name or parameter name (ASCII letters, digits,
// "_" and "$").
bool IsNameChar(char c);

// Replaces ":name" parameters outside string literals, quoted names and comments by "?".
std::string ConvertNamedParams(const std::string& sql);

// Splits a script into statements. The terminator starts as ";"; "SET TERM x" followed
// by the current terminator changes it. Literals, quoted names and comments are kept
// whole. Returns the statements without their terminators, trimmed, empty ones left out;
// SET TERM commands themselves are not returned.
std::vector<std::string> SplitScript(const std::string& script);

// Runs a script statement by statement on the transaction (started when needed).
// "COMMIT" (or "COMMIT WORK") commits and starts the transaction again. With
// commitDDL, every DDL statement is committed before the next statement runs, since
// Firebird lets DML use a new table or column only after its DDL was committed.
// The first failing statement raises; the caller rolls back.
void RunScript(TFbTransaction& transaction, const std::string& script, bool commitDDL = false);

}  // namespace vexo
