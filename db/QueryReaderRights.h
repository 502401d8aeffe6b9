#pragma once
// The query reader: the database user under which free-form reading queries (the
// database editor's custom query) run, the rights it needs, and the ways to the
// tables with secrets that it must not hold.
#include <string>
#include <vector>

#include "db/Firebird.h"

namespace vexo {

// The database user under which free-form reading queries run. It owns nothing and
// holds SELECT on every table except those that keep secrets, so the engine itself
// refuses such a query any read of them, however the statement is written; it holds
// no right on views and none on a procedure, function, package or role through which
// a secret could be read. The embedded engine takes the name without a password and
// checks its rights, as it does not for SYSDBA or the owner of the tables.
constexpr const char* kQueryReaderUser = "VEXO_QUERY";

// The grants of the query reader on the tables of the current schema.
std::vector<std::string> QueryReaderGrants();

// One way by which the query reader could read a table with secrets: a right that
// the reader or PUBLIC holds on such a table, or on a view, procedure, function or
// package that depends on one (through others, at any depth, as the engine's
// dependencies record it); or the membership of a role that holds such a right
// (RDB$ADMIN always counts).
struct TSecretWay {
  std::string Holder;   // kQueryReaderUser or "PUBLIC"
  std::string Kind;     // "table", "view", "procedure", "function", "package" or "role"
  std::string Object;   // its name
  std::string Grantor;  // "" when the engine names none
  // "view V2 for VEXO_QUERY, granted by BOB"
  std::string Text() const;
};

// The ways the query reader has now, read from the system tables on the transaction,
// which the caller started.
std::vector<TSecretWay> QueryReaderSecretWays(TFbTransaction& transaction);
// The ways joined by "; " ("" for none).
std::string SecretWaysText(const std::vector<TSecretWay>& ways);

struct TQueryReaderRightsPass {
  // "<statement>: <engine message>" of each grant or revoke the engine refused.
  std::vector<std::string> Failed;
  // The ways to secrets the reader still holds after the pass.
  std::vector<TSecretWay> Remaining;
};

// Brings the query reader's rights on the live schema in order: SELECT on every user
// table without secrets (also tables made after the schema); no right on a view, for
// the reader and for PUBLIC; and no way to a secret (TSecretWay). A right is taken back
// from the grantor that gave it (another grantor than the connection's user needs
// SYSDBA or the database's owner). Each change runs in a transaction of its own and a
// refused one does not stop the others; then the ways are read again. Raises only
// when the system tables cannot be read.
TQueryReaderRightsPass EnsureQueryReaderRights(TFbTransaction& transaction);

}  // namespace vexo
