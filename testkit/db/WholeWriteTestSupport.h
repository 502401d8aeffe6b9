#pragma once
// Test-only: what the tests of writes of several rows use to show that such a write
// is whole: triggers of the test database that refuse the row an action writes
// last, and the rows and row counts before and after the action.
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "testkit/db/FacadeTestSupport.h"

namespace vexo::dbtest {

// Adds the exception e_test_refused and the triggers to the database file, which no
// one may have open: each trigger is "create trigger ... as begin ... end" and raises
// that exception for the rows it refuses. The isql output, empty when all went in.
inline std::string AddRefusingTriggers(const TFreshDatabase& fresh, const std::vector<std::string>& triggers) {
  std::string script = "create exception e_test_refused 'refused by the test';\nset term ^;\n";
  for (const std::string& trigger : triggers) script += trigger + "^\n";
  return fresh.Isql(script + "set term ;^\ncommit;\n");
}

// Every value of every row the queries read, a line a row, a query after the other:
// equal snapshots, equal rows (with the hash column, any change of a row shows).
inline std::string RowsSnapshot(TDBInterface& db, const std::vector<std::string>& queries) {
  std::string all;
  for (const std::string& sql : queries) {
    auto rows = db.SelectDatasets(sql, {}, 100000);
    all += sql + "\n";
    for (size_t i = 0; i < rows->Count(); ++i) {
      for (size_t c = 0; c < rows->GetItem(i).Count(); ++c) all += " " + rows->GetItem(i).GetItem(c).GetAsString();
      all += "\n";
    }
  }
  return all;
}

// The identifier and hash of every row of each table, in identifier order.
inline std::vector<std::string> IdAndHashQueries(const std::vector<std::string>& tables) {
  std::vector<std::string> queries;
  for (const std::string& table : tables) queries.push_back("select id, hash from " + table + " order by id");
  return queries;
}

// The number of rows of each table.
inline std::vector<int> RowCounts(TDBInterface& db, const std::vector<std::string>& tables) {
  std::vector<int> counts;
  for (const std::string& table : tables)
    counts.push_back(static_cast<int>(db.SelectDatasets("select id from " + table, {}, 100000)->Count()));
  return counts;
}

// after - before, table by table.
inline std::vector<int> RowCountChange(const std::vector<int>& before, const std::vector<int>& after) {
  std::vector<int> change = after;
  for (size_t i = 0; i < change.size() && i < before.size(); ++i) change[i] -= before[i];
  return change;
}

}  // namespace vexo::dbtest
