/*
 * Reads the engine's system tables to find which rights let the query reader, or PUBLIC, reach a
 * table with secrets, and turns the findings into GRANT and REVOKE statements. The dependency
 * graph is closed first, then each held right is judged against it, and the unwanted ones become
 * revokes. The pass collects its statements before it runs any, executes them one by one, and
 * finally repeats the same search to report what is left.
 */
#include "db/QueryReaderRights.h"

#include <set>
#include <tuple>

#include "base/StrUtils.h"
#include "db/Schema.h"
#include "db/SecretColumns.h"

namespace vexo {

namespace {

// The numeric values matter: they form the prefix in Key and index kKindNames in
// UnwantedReaderRights, so a new kind needs a name at the same position. Other has no name and
// must be filtered out before that lookup.
enum class TObjectKind { Relation, Procedure, Function, Package, Role, Other };

// Object kinds as RDB$DEPENDENCIES numbers them (a package's header and body are one).
TObjectKind DependencyKind(int64_t type) {
  switch (type) {
    case 0:
    case 1: return TObjectKind::Relation;
    case 5: return TObjectKind::Procedure;
    case 15: return TObjectKind::Function;
    case 18:
    case 19: return TObjectKind::Package;
    default: return TObjectKind::Other;
  }
}

// Object kinds as RDB$USER_PRIVILEGES numbers them.
TObjectKind PrivilegeKind(int64_t type) {
  // A view has no number of its own here: tables and views both come as 0, and the caller tells
  // them apart by rdb$view_blr.
  switch (type) {
    case 0: return TObjectKind::Relation;
    case 5: return TObjectKind::Procedure;
    case 13: return TObjectKind::Role;
    case 15: return TObjectKind::Function;
    case 18: return TObjectKind::Package;
    default: return TObjectKind::Other;
  }
}

// The kind is part of the key because a procedure may bear the name of a function: X gives "1:X"
// as a procedure and "2:X" as a function.
std::string Key(TObjectKind kind, const std::string& name) {
  return std::to_string(static_cast<int>(kind)) + ":" + name;
}

// Names from the system tables are stored in their exact case, and delimiting keeps the engine
// from folding them to upper case.
std::string DelimitedName(const std::string& name) { return Quoted(name, '"'); }

// A right held by the reader or PUBLIC that the pass takes back.
struct TReaderRight {
  TSecretWay Way;
  TObjectKind Kind = TObjectKind::Other;
  bool ReachesSecret = false;  // else an ordinary view
  // Way.Kind sorts by its text, so the revokes for one holder run with "table" before "view".
  bool operator<(const TReaderRight& o) const {
    return std::tie(Way.Holder, Way.Kind, Way.Object, Way.Grantor) <
           std::tie(o.Way.Holder, o.Way.Kind, o.Way.Object, o.Way.Grantor);
  }
};

// The views, procedures, functions and packages that depend on a table with secrets,
// directly or through others, as keys.
std::set<std::string> ObjectsReadingSecrets(TFbQuery& q) {
  struct TEdge {
    std::string dependent, dependedOn;
  };
  std::vector<TEdge> edges;
  std::set<std::string> reading;
  q.SetSQL(
      "select distinct trim(rdb$dependent_name), rdb$dependent_type, trim(rdb$depended_on_name), "
      "rdb$depended_on_type from rdb$dependencies");
  for (q.Open(); !q.Eof(); q.Next()) {
    const TObjectKind dependent = DependencyKind(q.AsInteger(1)), dependedOn = DependencyKind(q.AsInteger(3));
    if (dependent == TObjectKind::Other || dependedOn == TObjectKind::Other) continue;
    edges.push_back({Key(dependent, q.AsString(0)), Key(dependedOn, q.AsString(2))});
    // Direct readers of a secret table are the seeds from which the loop below grows the set.
    if (dependedOn == TObjectKind::Relation && IsSecretTable(q.AsString(2))) reading.insert(edges.back().dependent);
  }
  q.Close();
  // Repeats until a round adds nothing, since edges come in no useful order. With CALLERPROC using
  // HASHPROC and HASHPROC reading USERS, the seed is HASHPROC, a round adds CALLERPROC, and the
  // next one ends the loop. Circular dependencies end too, because a key is inserted only once.
  for (bool grown = true; grown;) {
    grown = false;
    for (const TEdge& e : edges)
      if (reading.count(e.dependedOn) && reading.insert(e.dependent).second) grown = true;
  }
  return reading;
}

// The rights of the reader and PUBLIC that the reader must not hold: every way to a
// secret, and rights on ordinary views.
std::vector<TReaderRight> UnwantedReaderRights(TFbTransaction& transaction) {
  TFbQuery q(transaction.Connection(), transaction);
  const std::set<std::string> reading = ObjectsReadingSecrets(q);
  auto readsSecret = [&](TObjectKind kind, const std::string& name) {
    // The name counts as a secret table only for a relation; a procedure of the same name is
    // judged by its dependencies.
    return (kind == TObjectKind::Relation && IsSecretTable(name)) || reading.count(Key(kind, name)) > 0;
  };
  struct TRow {
    std::string holder;
    bool role;
    std::string object;
    TObjectKind kind;
    std::string grantor;
    bool view;
  };
  std::vector<TRow> rows;
  q.SetSQL(
      "select distinct trim(p.rdb$user), iif(p.rdb$user_type = 13, 1, 0), trim(p.rdb$relation_name), "
      "p.rdb$object_type, trim(p.rdb$grantor), iif(r.rdb$view_blr is null, 0, 1) from rdb$user_privileges p "
      "left join rdb$relations r on p.rdb$object_type = 0 and r.rdb$relation_name = p.rdb$relation_name "
      "where coalesce(r.rdb$system_flag, 0) = 0 and (p.rdb$user_type = 13 or (p.rdb$user_type = 8 and "
      "p.rdb$user in (?, 'PUBLIC')))");
  // The rows cover every role's rights but, among users, only those of the reader and PUBLIC.
  // Objects other than relations find no partner in the left join, and coalesce keeps them.
  q.SetParam(0, TFbValue::String(kQueryReaderUser));
  for (q.Open(); !q.Eof(); q.Next())
    rows.push_back({q.AsString(0), q.AsInteger(1) != 0, q.AsString(2), PrivilegeKind(q.AsInteger(3)),
                    q.IsNull(4) ? "" : q.AsString(4), q.AsInteger(5) != 0});
  q.Close();
  // Roles through which a secret can be read.
  std::set<std::string> roles = {"RDB$ADMIN"};
  // This must finish before the next loop, which judges a role membership by this set.
  for (const TRow& row : rows)
    if (row.role && readsSecret(row.kind, row.object)) roles.insert(row.holder);
  std::set<TReaderRight> rights;
  for (const TRow& row : rows) {
    // A role's own rights are left alone; what is taken back is the reader's membership in it.
    if (row.role || row.kind == TObjectKind::Other) continue;
    TReaderRight right;
    right.Kind = row.kind;
    right.ReachesSecret = row.kind == TObjectKind::Role ? roles.count(row.object) > 0 : readsSecret(row.kind, row.object);
    // Rights on ordinary tables, and on procedures, functions, packages and roles that reach no
    // secret, stay. An ordinary view is let through, to be revoked without counting as a way.
    if (!right.ReachesSecret && !(row.kind == TObjectKind::Relation && row.view)) continue;
    static const char* const kKindNames[] = {"table", "procedure", "function", "package", "role"};
    right.Way = {row.holder, row.view ? "view" : kKindNames[static_cast<int>(row.kind)], row.object, row.grantor};
    rights.insert(right);
  }
  return {rights.begin(), rights.end()};
}

std::string RevokeStatement(const TReaderRight& right, const std::string& currentUser) {
  const std::string object = DelimitedName(right.Way.Object);
  std::string sql;
  switch (right.Kind) {
    case TObjectKind::Relation: sql = "REVOKE ALL ON " + object; break;
    case TObjectKind::Procedure: sql = "REVOKE EXECUTE ON PROCEDURE " + object; break;
    case TObjectKind::Function: sql = "REVOKE EXECUTE ON FUNCTION " + object; break;
    case TObjectKind::Package: sql = "REVOKE EXECUTE ON PACKAGE " + object; break;
    // Only Role arrives here, and revoking a membership takes the bare role name without ON.
    default: sql = "REVOKE " + object; break;
  }
  // PUBLIC is a keyword here; delimited, it would be taken as a name.
  sql += " FROM " + (right.Way.Holder == "PUBLIC" ? std::string("PUBLIC") : "USER " + DelimitedName(right.Way.Holder));
  // A plain REVOKE takes back only the connection user's own grants; the engine lets
  // only SYSDBA and the database's owner name another grantor.
  if (!right.Way.Grantor.empty() && right.Way.Grantor != currentUser)
    sql += " GRANTED BY " + DelimitedName(right.Way.Grantor);
  return sql;
}

std::string GrantToQueryReader(const std::string& table) {
  return "GRANT SELECT ON TABLE " + DelimitedName(table) + " TO USER " + kQueryReaderUser;
}

}  // namespace

std::string TSecretWay::Text() const {
  return Kind + " " + Object + " for " + Holder + (Grantor.empty() ? "" : ", granted by " + Grantor);
}

std::vector<std::string> QueryReaderGrants() {
  std::vector<std::string> r;
  for (const TTableDef& t : SchemaTables())
    if (!IsSecretTable(t.name)) r.push_back(GrantToQueryReader(t.name));
  return r;
}

std::vector<TSecretWay> QueryReaderSecretWays(TFbTransaction& transaction) {
  std::vector<TSecretWay> ways;
  // A right on an ordinary view is dropped here, so it is revoked by the pass but never reported
  // as a way.
  for (const TReaderRight& right : UnwantedReaderRights(transaction))
    if (right.ReachesSecret) ways.push_back(right.Way);
  return ways;
}

std::string SecretWaysText(const std::vector<TSecretWay>& ways) {
  std::string text;
  for (const TSecretWay& way : ways) text += (text.empty() ? "" : "; ") + way.Text();
  return text;
}

TQueryReaderRightsPass EnsureQueryReaderRights(TFbTransaction& transaction) {
  std::vector<std::string> changes;
  // A transaction the caller already started is used as it is, and the commit below ends it
  // together with any work pending in it.
  if (!transaction.Active()) transaction.Start();
  {
    TFbQuery q(transaction.Connection(), transaction);
    q.SetSQL("select trim(current_user) from rdb$database");
    q.Open();
    // Needed by RevokeStatement, which adds GRANTED BY only when the grantor is someone else.
    const std::string currentUser = q.AsString(0);
    q.Close();
    // User tables the reader cannot read yet.
    q.SetSQL(
        "select trim(r.rdb$relation_name) from rdb$relations r where coalesce(r.rdb$system_flag, 0) = 0 and "
        "r.rdb$view_blr is null and not exists (select 1 from rdb$user_privileges p where p.rdb$user = ? and "
        "p.rdb$user_type = 8 and p.rdb$relation_name = r.rdb$relation_name and p.rdb$privilege = 'S' and "
        "p.rdb$field_name is null)");
    // A grant limited to one column has a field name and does not count, nor does one made to
    // PUBLIC: the table is then granted to the reader as a whole.
    q.SetParam(0, TFbValue::String(kQueryReaderUser));
    for (q.Open(); !q.Eof(); q.Next())
      if (!IsSecretTable(q.AsString(0))) changes.push_back(GrantToQueryReader(q.AsString(0)));
    q.Close();
    for (const TReaderRight& right : UnwantedReaderRights(transaction))
      changes.push_back(RevokeStatement(right, currentUser));
  }
  transaction.Commit();
  TQueryReaderRightsPass pass;
  for (const std::string& change : changes) {
    try {
      transaction.Start();
      RunScript(transaction, change, false);
      // The commit stands inside the try so that a change refused only at commit is recorded as
      // failed too.
      transaction.Commit();
    } catch (const std::exception& e) {
      // Start itself may have thrown, leaving nothing to roll back.
      if (transaction.Active()) transaction.Rollback();
      pass.Failed.push_back(change + ": " + e.what());
    }
  }
  transaction.Start();
  // Read afresh rather than derived from Failed, so the result shows what the engine holds now,
  // whichever statements were refused.
  pass.Remaining = QueryReaderSecretWays(transaction);
  transaction.Commit();
  return pass;
}

}  // namespace vexo
