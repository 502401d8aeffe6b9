#include "db/Firebird.h"

#include <ibase.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/RequestCancel.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Days between the client library's date origin (1858-11-17) and ours (1899-12-30).
constexpr int kIscDateDelta = 15018;
constexpr double kIscTimeUnitsPerDay = 864000000.0;  // 1/10000 s

[[noreturn]] void RaiseStatus(const ISC_STATUS* status, const std::string& context = "") {
  std::string msg;
  char buf[1024];
  const ISC_STATUS* pv = status;
  while (fb_interpret(buf, sizeof(buf), &pv) > 0) {
    if (!msg.empty()) msg += "\n";
    msg += buf;
  }
  if (msg.empty()) msg = "Unknown database error";
  if (!context.empty()) msg = context + ": " + msg;
  int64_t gds = status[1];
  bool conflict = false;
  for (const ISC_STATUS* p = status; *p != isc_arg_end;) {
    ISC_STATUS arg = *p++;
    if (arg == isc_arg_gds) {
      ISC_STATUS code = *p++;
      if (code == isc_update_conflict || code == isc_deadlock || code == isc_lock_conflict) conflict = true;
    } else if (arg == isc_arg_cstring) {
      p += 2;
    } else {
      p += 1;
    }
  }
  if (conflict) throw EUpdateConflict(msg, gds);
  throw EDatabaseError(msg, gds);
}

void Check(const ISC_STATUS* status, const std::string& context = "") {
  if (status[0] == 1 && status[1] != 0) RaiseStatus(status, context);
}

void AddDpbString(std::string& dpb, char tag, const std::string& value) {
  if (value.size() > 255) throw EDatabaseError("Connection parameter too long");
  dpb += tag;
  dpb += static_cast<char>(value.size());
  dpb += value;
}

ISC_TIMESTAMP ToIscTimestamp(TDateTime dt) {
  double days = std::trunc(dt);
  double frac = std::fabs(dt - days);
  // Whole milliseconds, as the date-time values of the system carry them.
  int64_t ms = static_cast<int64_t>(std::llround(frac * kMSecsPerDay));
  if (ms >= static_cast<int64_t>(kMSecsPerDay)) {
    ms -= static_cast<int64_t>(kMSecsPerDay);
    days += dt < 0 ? -1 : 1;
  }
  ISC_TIMESTAMP ts;
  ts.timestamp_date = static_cast<ISC_DATE>(static_cast<int64_t>(days) + kIscDateDelta);
  ts.timestamp_time = static_cast<ISC_TIME>(ms * 10);
  return ts;
}

TDateTime FromIscDate(ISC_DATE date, ISC_TIME time) {
  double days = static_cast<double>(static_cast<int64_t>(date) - kIscDateDelta);
  // Round to milliseconds: the time of day is kept in 1/10000 s.
  double frac = std::round(static_cast<double>(time) / 10.0) / kMSecsPerDay;
  return days < 0 ? days - frac : days + frac;
}

int BytesPerChar(int charsetId) {
  switch (charsetId) {
    case 4: return 4;  // UTF8
    case 3: return 3;  // UNICODE_FSS
    default: return 1;
  }
}

std::string FormatFloat(double v) { return Format("%.17g", v); }

}  // namespace

bool EDatabaseError::RefusesValues() const {
  switch (gdsCode_) {
    case isc_check_constraint:
    case isc_not_valid:
    case isc_not_valid_for:
    case isc_not_valid_for_var:
    case isc_no_dup:
    case isc_unique_key_violation:
    case isc_foreign_key:
    case isc_foreign_key_target_doesnt_exist:
    case isc_foreign_key_references_present:
    case isc_arith_except:
    case isc_string_truncation:
    case isc_convert_error:
    case isc_malformed_string:
    case isc_except:
    case isc_except2:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Connection

TFbConnection::TFbConnection(TFbConnectParams params) : params_(std::move(params)) {}

TFbConnection::~TFbConnection() {
  try {
    Close();
  } catch (...) {
  }
}

std::string TFbConnection::ConnectString() const {
  if (params_.host.empty()) return params_.database;
  return params_.host + ":" + params_.database;
}

namespace {
// Settings for the embedded engine. GCPolicy is a setting of the database: the engine
// takes it from the attachment that opens the file, and every attachment made here
// passes the same. Old record versions are collected cooperatively, by the attachment
// that meets them, on the page it is changing anyway. The engine's default adds a
// background collector thread that goes over each changed page again after the
// commit and marks it swept: with forced writes that writes the data page and its
// pointer page once more, and the next change of a row there clears the mark with
// another pointer page write. A stored instance, whose counting triggers change one
// series, study and patient row each, costs about 14.5 synchronous page writes so
// instead of 11.
constexpr const char* kEmbeddedConfig = "Providers=Engine12\nGCPolicy=cooperative";

std::string BuildDpb(const TFbConnectParams& p) {
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  AddDpbString(dpb, isc_dpb_user_name, p.user.empty() ? std::string("SYSDBA") : p.user);
  if (!p.password.empty()) AddDpbString(dpb, isc_dpb_password, p.password);
  AddDpbString(dpb, isc_dpb_lc_ctype, p.charset.empty() ? std::string("UTF8") : p.charset);
  // Without a host the embedded engine serves the file itself; no server is tried.
  if (p.host.empty()) AddDpbString(dpb, isc_dpb_config, kEmbeddedConfig);
  return dpb;
}
}  // namespace

void TFbConnection::Open() {
  if (handle_) return;
  std::string dpb = BuildDpb(params_);
  std::string cs = ConnectString();
  ISC_STATUS_ARRAY status;
  isc_db_handle h = 0;
  if (isc_attach_database(status, 0, cs.c_str(), &h, static_cast<short>(dpb.size()), dpb.data())) {
    RaiseStatus(status);
  }
  // The engine delivers cancels by default; saying so keeps CancelOperation working
  // whatever an earlier user of a shared attachment switched off.
  if (fb_cancel_operation(status, &h, fb_cancel_enable)) {
    ISC_STATUS_ARRAY s2;
    isc_detach_database(s2, &h);
    RaiseStatus(status);
  }
  handle_ = h;
}

void TFbConnection::Close() {
  if (!handle_) return;
  ISC_STATUS_ARRAY status;
  isc_db_handle h = handle_;
  if (isc_detach_database(status, &h)) {
    // A pending cancel fails the detach too: the attachment would stay open until the
    // process ends (and the engine, finding it there at the exit, aborts the process).
    DropPendingCancel();
    h = handle_;
    isc_detach_database(status, &h);
  }
  handle_ = 0;  // a failed detach leaves nothing we could use again
  Check(status);
}

void TFbConnection::DropPendingCancel() {
  if (!handle_) return;
  ISC_STATUS_ARRAY status;
  isc_db_handle h = handle_;
  // Switching delivery off clears a raised cancel; switching it on again keeps later
  // cancels working.
  fb_cancel_operation(status, &h, fb_cancel_disable);
  fb_cancel_operation(status, &h, fb_cancel_enable);
}

void TFbConnection::CancelOperation() {
  if (!handle_) return;
  ISC_STATUS_ARRAY status;
  isc_db_handle h = handle_;
  // Nothing running is no fault: the cancel raises in the next call instead.
  fb_cancel_operation(status, &h, fb_cancel_raise);
}

void TFbConnection::CreateDatabase(const TFbConnectParams& params, int pageSize) {
  std::string dpb = BuildDpb(params);
  dpb += static_cast<char>(isc_dpb_page_size);
  dpb += static_cast<char>(4);
  for (int i = 0; i < 4; ++i) dpb += static_cast<char>((pageSize >> (8 * i)) & 0xFF);
  AddDpbString(dpb, isc_dpb_set_db_charset, "UTF8");
  dpb += static_cast<char>(isc_dpb_sql_dialect);
  dpb += static_cast<char>(1);
  dpb += static_cast<char>(SQL_DIALECT_V6);
  dpb += static_cast<char>(isc_dpb_force_write);
  dpb += static_cast<char>(1);
  dpb += static_cast<char>(params.forcedWrites ? 1 : 0);
  std::string target = params.host.empty() ? params.database : params.host + ":" + params.database;
  ISC_STATUS_ARRAY status;
  isc_db_handle db = 0;
  if (isc_create_database(status, 0, target.c_str(), &db, static_cast<short>(dpb.size()), dpb.data(), 0)) {
    RaiseStatus(status, "Unable to create database " + target);
  }
  isc_detach_database(status, &db);
}

std::vector<std::string> TFbConnection::GetTableNames(TFbTransaction& tr) {
  TFbQuery q(*this, tr);
  q.SetSQL(
      "select rdb$relation_name from rdb$relations where coalesce(rdb$system_flag, 0) = 0 "
      "and rdb$view_blr is null order by rdb$relation_name",
      false);
  std::vector<std::string> names;
  for (q.Open(); !q.Eof(); q.Next()) names.push_back(Trim(q.AsString(0)));
  q.Close();
  return names;
}

// ---------------------------------------------------------------------------
// Service manager

namespace {

void AddSpbString(std::string& spb, char tag, const std::string& value, bool wide) {
  if (value.size() > (wide ? 65535u : 255u)) throw EDatabaseError("Service parameter too long");
  spb += tag;
  spb += static_cast<char>(value.size() & 0xFF);
  if (wide) spb += static_cast<char>((value.size() >> 8) & 0xFF);
  spb += value;
}

}  // namespace

TFbService::TFbService(TFbConnectParams params) : params_(std::move(params)) {}

TFbService::~TFbService() {
  try {
    Detach();
  } catch (...) {
  }
}

void TFbService::Attach() {
  if (handle_) return;
  // The attach block: version, then one-byte lengths.
  std::string spb;
  spb += static_cast<char>(isc_spb_version);
  spb += static_cast<char>(isc_spb_current_version);
  AddSpbString(spb, isc_spb_user_name, params_.user.empty() ? std::string("SYSDBA") : params_.user, false);
  if (!params_.password.empty()) AddSpbString(spb, isc_spb_password, params_.password, false);
  if (params_.host.empty()) AddSpbString(spb, isc_spb_config, kEmbeddedConfig, false);
  const std::string name = params_.host.empty() ? "service_mgr" : params_.host + ":service_mgr";
  ISC_STATUS_ARRAY status;
  isc_svc_handle h = 0;
  if (isc_service_attach(status, 0, name.c_str(), &h, static_cast<unsigned short>(spb.size()), spb.data()))
    RaiseStatus(status, "Unable to attach to the service manager");
  handle_ = h;
}

void TFbService::Detach() {
  if (!handle_) return;
  ISC_STATUS_ARRAY status;
  isc_svc_handle h = handle_;
  isc_service_detach(status, &h);
  handle_ = 0;
  Check(status);
}

void TFbService::Backup(const std::string& database, const std::string& backupFile, const TLineCallback& onLine) {
  Attach();
  // The request block: the action, then two-byte lengths.
  std::string request(1, static_cast<char>(isc_action_svc_backup));
  AddSpbString(request, isc_spb_dbname, database, true);
  AddSpbString(request, isc_spb_bkp_file, backupFile, true);
  request += static_cast<char>(isc_spb_verbose);
  ISC_STATUS_ARRAY status;
  isc_svc_handle h = handle_;
  if (isc_service_start(status, &h, nullptr, static_cast<unsigned short>(request.size()), request.data()))
    RaiseStatus(status, "Unable to start the backup");
  // One line per query until the service says its output has ended; a failure of the
  // backup comes back in the status of a query. An empty answer while the backup still
  // runs (a loaded machine, where gbak writes its lines more slowly than they are read)
  // is no end: the last lines, and the end of the file, are still to come.
  const char items[] = {isc_info_svc_line};
  std::vector<char> buffer(16384);
  auto running = [&] {
    const char what[] = {isc_info_svc_running};
    char answer[16] = {};
    if (isc_service_query(status, &h, nullptr, 0, nullptr, sizeof(what), what, sizeof(answer), answer))
      RaiseStatus(status);
    return answer[0] == isc_info_svc_running && isc_vax_integer(answer + 1, 4) != 0;
  };
  for (bool ended = false;;) {
    if (isc_service_query(status, &h, nullptr, 0, nullptr, sizeof(items), items,
                          static_cast<unsigned short>(buffer.size()), buffer.data()))
      RaiseStatus(status);
    const char* p = buffer.data();
    const char* const end = p + buffer.size();
    bool more = false;
    while (p < end && *p != isc_info_end) {
      const char item = *p++;
      if (item == isc_info_truncated) {
        more = true;
        break;
      }
      if (item != isc_info_svc_line || end - p < 2) throw EDatabaseError("Unexpected answer of the service manager");
      const auto length = static_cast<size_t>(isc_vax_integer(p, 2));
      p += 2;
      if (length > static_cast<size_t>(end - p)) throw EDatabaseError("Unexpected answer of the service manager");
      if (length == 0) break;  // no line now, or none any more (see below)
      more = true;
      if (onLine) onLine(std::string(p, length));
      p += length;
    }
    if (more) continue;
    // Once the service has ended, one more query takes what it wrote last.
    if (ended) return;
    ended = !running();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---------------------------------------------------------------------------
// Transaction

TFbTransaction::TFbTransaction(TFbConnection& connection, bool readOnly)
    : connection_(connection), readOnly_(readOnly) {}

TFbTransaction::~TFbTransaction() {
  try {
    Rollback();
  } catch (...) {
  }
}

void TFbTransaction::Start() {
  if (handle_) throw EDatabaseError("Transaction is already active");
  connection_.Open();
  // A reader takes the last committed version of a row another transaction is
  // changing (record version) instead of waiting for that commit: lookups of a row
  // that concurrent stores keep updating (the counters of a series) would otherwise
  // run one commit at a time. A writer still waits and then sees the new version.
  char tpb[] = {isc_tpb_version3,
                static_cast<char>(readOnly_ ? isc_tpb_read : isc_tpb_write),
                isc_tpb_read_committed,
                isc_tpb_wait,
                static_cast<char>(readOnly_ ? isc_tpb_rec_version : isc_tpb_no_rec_version)};
  ISC_STATUS_ARRAY status;
  isc_tr_handle h = 0;
  auto* db = static_cast<isc_db_handle*>(connection_.HandlePtr());
  if (isc_start_transaction(status, &h, 1, db, static_cast<short>(sizeof(tpb)), tpb)) RaiseStatus(status);
  handle_ = h;
}

void TFbTransaction::Commit() {
  if (!handle_) throw EDatabaseError("Transaction is not active");
  ISC_STATUS_ARRAY status;
  isc_tr_handle h = handle_;
  if (isc_commit_transaction(status, &h)) RaiseStatus(status);
  handle_ = 0;
}

void TFbTransaction::Rollback() {
  if (!handle_) return;
  ISC_STATUS_ARRAY status;
  isc_tr_handle h = handle_;
  ISC_STATUS rc = isc_rollback_transaction(status, &h);
  if (rc) {
    // A cancel pending from the statement before fails the rollback; left open, the
    // transaction would also keep the connection from closing.
    connection_.DropPendingCancel();
    h = handle_;
    rc = isc_rollback_transaction(status, &h);
  }
  handle_ = 0;  // after a failed rollback the engine ends the transaction with the attachment
  if (rc) RaiseStatus(status);
}

// ---------------------------------------------------------------------------
// Query

struct TFbQuery::TImpl {
  isc_stmt_handle stmt = 0;
  std::vector<char> inBuf, outBuf;
  XSQLDA* in = nullptr;
  XSQLDA* out = nullptr;
  std::vector<std::vector<char>> inData;
  std::vector<short> inInd;
  std::vector<std::vector<char>> outData;
  std::vector<short> outInd;
  // The parameter descriptions as the statement declared them: binding a value
  // rewrites a description, and the next execution must start from the declared one.
  struct TDeclared {
    ISC_SHORT type, subType, length, scale;
  };
  std::vector<TDeclared> declaredIn;

  static XSQLDA* MakeDa(std::vector<char>& buf, int n) {
    buf.assign(XSQLDA_LENGTH(std::max(n, 1)), 0);
    auto* da = reinterpret_cast<XSQLDA*>(buf.data());
    da->version = SQLDA_VERSION1;
    da->sqln = static_cast<ISC_SHORT>(std::max(n, 1));
    return da;
  }
};

TFbQuery::TFbQuery(TFbConnection& connection, TFbTransaction& transaction)
    : connection_(connection), transaction_(transaction), impl_(std::make_unique<TImpl>()) {}

TFbQuery::~TFbQuery() {
  try {
    Unprepare();
  } catch (...) {
  }
}

void TFbQuery::SetSQL(const std::string& sql, bool parseParams) {
  Unprepare();
  sql_ = sql;
  parseParams_ = parseParams;
  params_.clear();
}

void TFbQuery::SetParam(size_t index, TFbValue value) {
  if (params_.size() <= index) params_.resize(index + 1);
  params_[index] = std::move(value);
}

void TFbQuery::Unprepare() {
  cursorOpen_ = false;
  eof_ = true;
  row_.clear();
  if (impl_->stmt) {
    ISC_STATUS_ARRAY status;
    isc_stmt_handle h = impl_->stmt;
    impl_->stmt = 0;
    // A statement of a closed attachment is gone already; nothing to report then.
    if (connection_.Connected()) isc_dsql_free_statement(status, &h, DSQL_drop);
  }
  preparedSql_.clear();
  columns_.clear();
}

void TFbQuery::Prepare() {
  if (impl_->stmt && preparedSql_ == sql_) return;
  Unprepare();
  if (!transaction_.Active()) throw EDatabaseError("Transaction is not active");
  std::string text = parseParams_ ? ConvertNamedParams(sql_) : sql_;
  ISC_STATUS_ARRAY status;
  auto* db = static_cast<isc_db_handle*>(connection_.HandlePtr());
  auto* tr = static_cast<isc_tr_handle*>(transaction_.HandlePtr());
  isc_stmt_handle h = 0;
  if (isc_dsql_allocate_statement(status, db, &h)) RaiseStatus(status);
  impl_->stmt = h;
  XSQLDA* out = TImpl::MakeDa(impl_->outBuf, 20);
  if (isc_dsql_prepare(status, tr, &impl_->stmt, 0, text.c_str(), SQL_DIALECT_V6, out)) {
    ISC_STATUS_ARRAY s2;
    isc_dsql_free_statement(s2, &impl_->stmt, DSQL_drop);
    impl_->stmt = 0;
    RaiseStatus(status);
  }
  if (out->sqld > out->sqln) {
    int n = out->sqld;
    out = TImpl::MakeDa(impl_->outBuf, n);
    if (isc_dsql_describe(status, &impl_->stmt, SQL_DIALECT_V6, out)) RaiseStatus(status);
  }
  impl_->out = out;
  // Statement type.
  char item = isc_info_sql_stmt_type;
  char info[16] = {0};
  if (isc_dsql_sql_info(status, &impl_->stmt, 1, &item, sizeof(info), info)) RaiseStatus(status);
  stmtType_ = 0;
  if (info[0] == isc_info_sql_stmt_type) {
    short len = static_cast<short>(isc_vax_integer(info + 1, 2));
    stmtType_ = static_cast<int>(isc_vax_integer(info + 3, len));
  }
  // Input parameters.
  XSQLDA* in = TImpl::MakeDa(impl_->inBuf, 10);
  if (isc_dsql_describe_bind(status, &impl_->stmt, SQL_DIALECT_V6, in)) RaiseStatus(status);
  if (in->sqld > in->sqln) {
    int n = in->sqld;
    in = TImpl::MakeDa(impl_->inBuf, n);
    if (isc_dsql_describe_bind(status, &impl_->stmt, SQL_DIALECT_V6, in)) RaiseStatus(status);
  }
  impl_->in = in;
  impl_->declaredIn.clear();
  for (int i = 0; i < in->sqld; ++i) {
    const XSQLVAR& v = in->sqlvar[i];
    impl_->declaredIn.push_back({v.sqltype, v.sqlsubtype, v.sqllen, v.sqlscale});
  }
  // Output buffers and column descriptions.
  columns_.clear();
  impl_->outData.assign(out->sqld, {});
  impl_->outInd.assign(out->sqld, 0);
  for (int i = 0; i < out->sqld; ++i) {
    XSQLVAR& v = out->sqlvar[i];
    TFbColumn c;
    c.name.assign(v.aliasname, v.aliasname_length);
    c.field.assign(v.sqlname, v.sqlname_length);
    c.relation.assign(v.relname, v.relname_length);
    c.sqlType = v.sqltype & ~1;
    c.subType = v.sqlsubtype;
    c.scale = v.sqlscale;
    c.byteLength = v.sqllen;
    c.nullable = (v.sqltype & 1) != 0;
    if (c.sqlType == SQL_TEXT || c.sqlType == SQL_VARYING)
      c.charLength = v.sqllen / BytesPerChar(v.sqlsubtype & 0xFF);
    columns_.push_back(c);
    size_t size = v.sqllen + (c.sqlType == SQL_VARYING ? 2 : 0);
    impl_->outData[i].assign(std::max<size_t>(size, 8), 0);
    v.sqldata = impl_->outData[i].data();
    v.sqlind = &impl_->outInd[i];
    v.sqltype |= 1;  // always receive the null flag
  }
  preparedSql_ = sql_;
}

bool TFbQuery::IsDDL() {
  Prepare();
  return stmtType_ == isc_info_sql_stmt_ddl;
}

namespace {
// The blob's bytes, at most maxBytes + one segment of them: a caller that bounds the
// value learns that it is longer without reading it whole.
std::string ReadBlob(isc_db_handle* db, isc_tr_handle* tr, ISC_QUAD id, size_t maxBytes) {
  ISC_STATUS_ARRAY status;
  isc_blob_handle bh = 0;
  if (isc_open_blob2(status, db, tr, &bh, &id, 0, nullptr)) RaiseStatus(status);
  std::string data;
  char seg[32768];
  while (data.size() <= maxBytes) {
    unsigned short got = 0;
    ISC_STATUS rc = isc_get_segment(status, &bh, &got, sizeof(seg), seg);
    if (rc == 0 || status[1] == isc_segment) {
      data.append(seg, got);
      continue;
    }
    if (status[1] == isc_segstr_eof) break;
    ISC_STATUS_ARRAY s2;
    isc_close_blob(s2, &bh);
    RaiseStatus(status);
  }
  if (isc_close_blob(status, &bh)) RaiseStatus(status);
  return data;
}

// The length of the longest start of s within maxBytes; text is cut before a UTF-8
// character that would not fit whole.
size_t CutLength(const std::string& s, size_t maxBytes, bool text) {
  if (s.size() <= maxBytes) return s.size();
  size_t n = maxBytes;
  if (text)
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

ISC_QUAD WriteBlob(isc_db_handle* db, isc_tr_handle* tr, const std::string& data) {
  ISC_STATUS_ARRAY status;
  isc_blob_handle bh = 0;
  ISC_QUAD id{};
  if (isc_create_blob2(status, db, tr, &bh, &id, 0, nullptr)) RaiseStatus(status);
  size_t pos = 0;
  while (pos < data.size()) {
    auto n = static_cast<unsigned short>(std::min<size_t>(32768, data.size() - pos));
    if (isc_put_segment(status, &bh, n, data.data() + pos)) {
      ISC_STATUS_ARRAY s2;
      isc_cancel_blob(s2, &bh);
      RaiseStatus(status);
    }
    pos += n;
  }
  if (isc_close_blob(status, &bh)) RaiseStatus(status);
  return id;
}
}  // namespace

void TFbQuery::Execute(bool openCursor) {
  if (cursorOpen_) Close();
  Prepare();
  // The first statement that can change data makes the calling request one that
  // writes: no cancel cuts it between its steps from now on (a request cancelled
  // before raises here, having written nothing).
  switch (stmtType_) {
    case isc_info_sql_stmt_insert:
    case isc_info_sql_stmt_update:
    case isc_info_sql_stmt_delete:
    case isc_info_sql_stmt_ddl:
    case isc_info_sql_stmt_exec_procedure:
    case isc_info_sql_stmt_select_for_upd:
    case isc_info_sql_stmt_set_generator:
      BeginRequestWrite();
      break;
    default:
      break;
  }
  ISC_STATUS_ARRAY status;
  auto* db = static_cast<isc_db_handle*>(connection_.HandlePtr());
  auto* tr = static_cast<isc_tr_handle*>(transaction_.HandlePtr());
  XSQLDA* in = impl_->in;
  impl_->inData.assign(in->sqld, {});
  impl_->inInd.assign(in->sqld, 0);
  for (int i = 0; i < in->sqld; ++i) {
    XSQLVAR& v = in->sqlvar[i];
    const TImpl::TDeclared& d = impl_->declaredIn[i];
    v.sqltype = d.type;
    v.sqlsubtype = d.subType;
    v.sqllen = d.length;
    v.sqlscale = d.scale;
    int declared = v.sqltype & ~1;
    const TFbValue value = static_cast<size_t>(i) < params_.size() ? params_[i] : TFbValue{};
    std::vector<char>& buf = impl_->inData[i];
    short& ind = impl_->inInd[i];
    v.sqlind = &ind;
    ind = 0;
    auto setText = [&](const std::string& s) {
      if (declared == SQL_BLOB) {
        ISC_QUAD id = WriteBlob(db, tr, s);
        buf.assign(sizeof(ISC_QUAD), 0);
        std::memcpy(buf.data(), &id, sizeof(id));
        v.sqltype = SQL_BLOB | 1;
        v.sqllen = sizeof(ISC_QUAD);
        return;
      }
      if (s.size() > 32765) throw EDatabaseError("String parameter too long");
      buf.assign(s.size() + 2, 0);
      auto len = static_cast<unsigned short>(s.size());
      std::memcpy(buf.data(), &len, 2);
      std::memcpy(buf.data() + 2, s.data(), s.size());
      int cs = (declared == SQL_TEXT || declared == SQL_VARYING) ? v.sqlsubtype : 4;
      v.sqltype = SQL_VARYING | 1;
      v.sqlsubtype = static_cast<ISC_SHORT>(cs);
      v.sqllen = static_cast<ISC_SHORT>(s.size());
    };
    switch (value.kind) {
      case TFbKind::Null:
        buf.assign(8, 0);
        ind = -1;
        if (declared == SQL_NULL) v.sqltype = SQL_NULL | 1;
        else v.sqltype = static_cast<ISC_SHORT>(declared | 1);
        break;
      case TFbKind::Integer:
        buf.assign(8, 0);
        std::memcpy(buf.data(), &value.i, 8);
        v.sqltype = SQL_INT64 | 1;
        v.sqlscale = 0;
        v.sqllen = 8;
        break;
      case TFbKind::Float:
        buf.assign(8, 0);
        std::memcpy(buf.data(), &value.d, 8);
        v.sqltype = SQL_DOUBLE | 1;
        v.sqlscale = 0;
        v.sqllen = 8;
        break;
      case TFbKind::DateTime: {
        ISC_TIMESTAMP ts = ToIscTimestamp(value.d);
        buf.assign(sizeof(ts), 0);
        std::memcpy(buf.data(), &ts, sizeof(ts));
        v.sqltype = SQL_TIMESTAMP | 1;
        v.sqllen = sizeof(ts);
        break;
      }
      case TFbKind::Boolean: {
        if (declared == SQL_BOOLEAN || declared == SQL_NULL) {
          buf.assign(1, value.b ? 1 : 0);
          v.sqltype = SQL_BOOLEAN | 1;
          v.sqllen = 1;
        } else {
          setText(value.b ? "1" : "0");
        }
        break;
      }
      case TFbKind::String:
      case TFbKind::Blob:
        setText(value.s);
        break;
    }
    v.sqldata = buf.data();
  }
  isc_stmt_handle* st = &impl_->stmt;
  bool hasCursor = impl_->out->sqld > 0 && stmtType_ == isc_info_sql_stmt_select;
  bool singleton = impl_->out->sqld > 0 && !hasCursor;  // EXECUTE PROCEDURE, INSERT ... RETURNING
  if (singleton) {
    if (isc_dsql_execute2(status, tr, st, SQL_DIALECT_V6, in->sqld ? in : nullptr, impl_->out))
      RaiseStatus(status);
  } else {
    if (isc_dsql_execute(status, tr, st, SQL_DIALECT_V6, in->sqld ? in : nullptr)) RaiseStatus(status);
  }
  if (hasCursor) {
    cursorOpen_ = true;
    eof_ = false;
    if (openCursor) {
      Fetch();
    } else {
      Close();
    }
  } else if (singleton && openCursor) {
    // The one answer row is already in the output buffers; Fetch only converts it.
    eof_ = false;
    Fetch();
  } else {
    eof_ = true;
  }
}

void TFbQuery::Open() {
  CheckRequestCancelled();
  Execute(true);
}
void TFbQuery::ExecSQL() {
  CheckRequestCancelled();
  Execute(false);
}

void TFbQuery::Close() {
  if (!cursorOpen_) {
    eof_ = true;
    return;
  }
  cursorOpen_ = false;
  eof_ = true;
  row_.clear();
  if (impl_->stmt && stmtType_ == isc_info_sql_stmt_select && connection_.Connected()) {
    ISC_STATUS_ARRAY status;
    isc_dsql_free_statement(status, &impl_->stmt, DSQL_close);
  }
}

void TFbQuery::Fetch() {
  ISC_STATUS_ARRAY status;
  auto* db = static_cast<isc_db_handle*>(connection_.HandlePtr());
  auto* tr = static_cast<isc_tr_handle*>(transaction_.HandlePtr());
  bool isSelect = stmtType_ == isc_info_sql_stmt_select;
  if (isSelect) {
    // Rows for a requester that left are not read on.
    CheckRequestCancelled();
    ISC_STATUS rc = isc_dsql_fetch(status, &impl_->stmt, SQL_DIALECT_V6, impl_->out);
    if (rc == 100) {
      eof_ = true;
      row_.clear();
      return;
    }
    if (rc) RaiseStatus(status);
  }
  row_.assign(columns_.size(), TFbValue{});
  rowValuesCut_ = false;
  size_t budget = rowValueBudget_;  // what the row's string and blob values may still hold
  // Applies the row's bound to a string or blob value just read.
  auto bound = [&](TFbValue& v) {
    const size_t keep = CutLength(v.s, budget, v.kind == TFbKind::String);
    if (keep < v.s.size()) {
      v.s.resize(keep);
      rowValuesCut_ = true;
    }
    if (budget != std::string::npos) budget = rowValuesCut_ ? 0 : budget - keep;
  };
  for (size_t i = 0; i < columns_.size(); ++i) {
    const TFbColumn& c = columns_[i];
    if (impl_->outInd[i] < 0) continue;
    const char* p = impl_->outData[i].data();
    TFbValue& r = row_[i];
    auto scaled = [&](int64_t raw) {
      if (c.scale == 0) {
        r.kind = TFbKind::Integer;
        r.i = raw;
      } else {
        r.kind = TFbKind::Float;
        r.d = static_cast<double>(raw) * std::pow(10.0, c.scale);
      }
    };
    switch (c.sqlType) {
      case SQL_TEXT: {
        std::string s(p, c.byteLength);
        // CHAR columns come padded with blanks to their full byte length.
        while (!s.empty() && s.back() == ' ') s.pop_back();
        r.kind = TFbKind::String;
        r.s = std::move(s);
        bound(r);
        break;
      }
      case SQL_VARYING: {
        unsigned short len;
        std::memcpy(&len, p, 2);
        r.kind = TFbKind::String;
        r.s.assign(p + 2, len);
        bound(r);
        break;
      }
      case SQL_SHORT: { int16_t v; std::memcpy(&v, p, 2); scaled(v); break; }
      case SQL_LONG: { int32_t v; std::memcpy(&v, p, 4); scaled(v); break; }
      case SQL_INT64: { int64_t v; std::memcpy(&v, p, 8); scaled(v); break; }
      case SQL_FLOAT: { float v; std::memcpy(&v, p, 4); r.kind = TFbKind::Float; r.d = v; break; }
      case SQL_DOUBLE:
      case SQL_D_FLOAT: { double v; std::memcpy(&v, p, 8); r.kind = TFbKind::Float; r.d = v; break; }
      case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, p, sizeof(ts));
        r.kind = TFbKind::DateTime;
        r.d = FromIscDate(ts.timestamp_date, ts.timestamp_time);
        break;
      }
      case SQL_TYPE_DATE: {
        ISC_DATE d;
        std::memcpy(&d, p, sizeof(d));
        r.kind = TFbKind::DateTime;
        r.d = FromIscDate(d, 0);
        break;
      }
      case SQL_TYPE_TIME: {
        ISC_TIME t;
        std::memcpy(&t, p, sizeof(t));
        r.kind = TFbKind::DateTime;
        r.d = static_cast<double>(t) / kIscTimeUnitsPerDay;
        break;
      }
      case SQL_BOOLEAN: r.kind = TFbKind::Boolean; r.b = p[0] != 0; break;
      case SQL_BLOB: {
        ISC_QUAD id;
        std::memcpy(&id, p, sizeof(id));
        r.kind = c.subType == 1 ? TFbKind::String : TFbKind::Blob;
        r.s = ReadBlob(db, tr, id, budget);
        bound(r);
        break;
      }
      default:
        throw EDatabaseError(Format("Unsupported column type %d of %s", c.sqlType, c.name.c_str()));
    }
  }
  if (!isSelect) {
    // A singleton answer: one row, no cursor behind it.
    cursorOpen_ = false;
  }
}

void TFbQuery::Next() {
  if (!cursorOpen_) {
    eof_ = true;
    row_.clear();
    return;
  }
  Fetch();
}

int64_t TFbQuery::RowsAffected() {
  if (!impl_->stmt) return 0;
  char item = isc_info_sql_records;
  char info[64] = {0};
  ISC_STATUS_ARRAY status;
  if (isc_dsql_sql_info(status, &impl_->stmt, 1, &item, sizeof(info), info)) RaiseStatus(status);
  if (info[0] != isc_info_sql_records) return 0;
  int64_t total = 0;
  const char* p = info + 3;
  while (*p != isc_info_end && p < info + sizeof(info) - 3) {
    char kind = *p++;
    short len = static_cast<short>(isc_vax_integer(p, 2));
    p += 2;
    int64_t n = isc_vax_integer(p, len);
    p += len;
    if (kind == isc_info_req_insert_count || kind == isc_info_req_update_count ||
        kind == isc_info_req_delete_count)
      total += n;
  }
  return total;
}

const TFbColumn& TFbQuery::Column(size_t index) const {
  if (index >= columns_.size()) throw EDatabaseError(Format("Column index %zu out of range", index));
  return columns_[index];
}

int TFbQuery::FieldIndex(const std::string& name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (SameText(columns_[i].name, name)) return static_cast<int>(i);
  return -1;
}

TFbValue TFbQuery::Value(size_t index) const {
  if (eof_ || index >= row_.size()) throw EDatabaseError(Format("No value for column %zu", index));
  return row_[index];
}

bool TFbQuery::IsNull(size_t index) const { return Value(index).kind == TFbKind::Null; }

int64_t TFbQuery::AsInteger(size_t index) const {
  TFbValue v = Value(index);
  switch (v.kind) {
    case TFbKind::Null: return 0;
    case TFbKind::Integer: return v.i;
    case TFbKind::Float:
    case TFbKind::DateTime: return static_cast<int64_t>(std::llround(v.d));
    case TFbKind::Boolean: return v.b ? 1 : 0;
    default: {
      auto r = ParseInt64(Trim(v.s));
      if (!r) throw EConvertError(Format("\"%s\" is an invalid integer", v.s.c_str()));
      return *r;
    }
  }
}

double TFbQuery::AsFloat(size_t index) const {
  TFbValue v = Value(index);
  switch (v.kind) {
    case TFbKind::Null: return 0;
    case TFbKind::Integer: return static_cast<double>(v.i);
    case TFbKind::Float:
    case TFbKind::DateTime: return v.d;
    case TFbKind::Boolean: return v.b ? 1 : 0;
    default: {
      auto r = ParseDouble(Trim(v.s));
      if (!r) throw EConvertError(Format("\"%s\" is not a valid floating point value", v.s.c_str()));
      return *r;
    }
  }
}

TDateTime TFbQuery::AsDateTime(size_t index) const {
  TFbValue v = Value(index);
  if (v.kind == TFbKind::DateTime || v.kind == TFbKind::Float) return v.d;
  if (v.kind == TFbKind::Null) return 0;
  throw EConvertError(Format("Column %s is not a date-time", Column(index).name.c_str()));
}

std::string TFbQuery::AsString(size_t index) const {
  TFbValue v = Value(index);
  switch (v.kind) {
    case TFbKind::Null: return "";
    case TFbKind::Integer: return std::to_string(v.i);
    case TFbKind::Float: return FormatFloat(v.d);
    case TFbKind::DateTime: return FormatDateTime("yyyy-mm-dd hh:nn:ss", v.d);
    case TFbKind::Boolean: return v.b ? "True" : "False";
    default: return v.s;
  }
}

bool TFbQuery::AsBoolean(size_t index) const {
  TFbValue v = Value(index);
  switch (v.kind) {
    case TFbKind::Null: return false;
    case TFbKind::Boolean: return v.b;
    case TFbKind::Integer: return v.i != 0;
    default: return SameText(Trim(v.s), "true") || Trim(v.s) == "1";
  }
}

// ---------------------------------------------------------------------------
// Parameter names and scripts

std::string Quoted(const std::string& s, char quote) {
  std::string r(1, quote);
  for (char c : s) {
    r += c;
    if (c == quote) r += quote;
  }
  return r + quote;
}

size_t SkipQuoted(const std::string& s, size_t i) {
  char c = s[i];
  if (c == '\'' || c == '"') {
    size_t j = i + 1;
    while (j < s.size()) {
      if (s[j] == c) {
        if (j + 1 < s.size() && s[j + 1] == c) {
          j += 2;
          continue;
        }
        return j + 1 - i;
      }
      ++j;
    }
    return s.size() - i;
  }
  if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
    size_t j = s.find('\n', i);
    return (j == std::string::npos ? s.size() : j + 1) - i;
  }
  if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
    size_t j = s.find("*/", i + 2);
    return (j == std::string::npos ? s.size() : j + 2) - i;
  }
  return 0;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

std::string ConvertNamedParams(const std::string& sql) {
  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    size_t q = SkipQuoted(sql, i);
    if (q) {
      out.append(sql, i, q);
      i += q;
      continue;
    }
    if (sql[i] == ':' && i + 1 < sql.size() && IsNameChar(sql[i + 1])) {
      size_t j = i + 1;
      while (j < sql.size() && IsNameChar(sql[j])) ++j;
      out += '?';
      i = j;
      continue;
    }
    out += sql[i++];
  }
  return out;
}

std::vector<std::string> SplitScript(const std::string& script) {
  std::vector<std::string> result;
  std::string term = ";";
  std::string current;
  size_t i = 0;
  auto flush = [&]() {
    std::string stmt = Trim(current);
    current.clear();
    if (stmt.empty()) return;
    // "SET TERM x": the new terminator is the first word after TERM.
    std::vector<std::string> words;
    std::string w;
    for (char c : stmt + " ") {
      if (static_cast<unsigned char>(c) <= ' ') {
        if (!w.empty()) words.push_back(w);
        w.clear();
      } else {
        w += c;
      }
    }
    if (words.size() == 3 && SameText(words[0], "SET") && SameText(words[1], "TERM")) {
      term = words[2];
      return;
    }
    result.push_back(stmt);
  };
  while (i < script.size()) {
    size_t q = SkipQuoted(script, i);
    if (q) {
      // Comments between statements are dropped; inside a statement they stay.
      bool comment = script[i] == '-' || script[i] == '/';
      if (!comment || !Trim(current).empty()) current.append(script, i, q);
      i += q;
      continue;
    }
    if (script.compare(i, term.size(), term) == 0) {
      i += term.size();
      flush();
      continue;
    }
    current += script[i++];
  }
  flush();
  return result;
}

void RunScript(TFbTransaction& transaction, const std::string& script, bool commitDDL) {
  TFbConnection& conn = transaction.Connection();
  if (!transaction.Active()) transaction.Start();
  for (const std::string& stmt : SplitScript(script)) {
    std::string upper = UpperCase(Trim(stmt));
    if (upper == "COMMIT" || upper == "COMMIT WORK") {
      transaction.Commit();
      transaction.Start();
      continue;
    }
    TFbQuery q(conn, transaction);
    q.SetSQL(stmt, false);
    bool ddl = q.IsDDL();
    q.ExecSQL();
    q.Close();
    if (ddl && commitDDL) {
      transaction.Commit();
      transaction.Start();
    }
  }
}

}  // namespace vexo
