#pragma once
// Test-only: refusals that a test turns on and off while the database is open, so
// that one write can be failed at the step of the test's choosing and then run
// again, unchanged, without the refusal. The engine refuses the rows an action of a
// table writes while the refusal's switch row (a USERGROUPS row named after the
// refusal) exists; the triggers go in with isql before the facade opens the file.
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/WholeWriteTestSupport.h"

namespace vexo::dbtest {

// The rows of table (its name in the schema) that action ("insert", "update" or
// "delete") writes.
struct TSwitchedRefusal {
  std::string table, action;
  // The name of its switch row.
  std::string SwitchName() const { return "refuse " + table + " " + action; }
};

// Adds the refusals' triggers to the database file, which no one may have open; the
// isql output, empty when all went in.
inline std::string AddSwitchedRefusals(const TFreshDatabase& fresh, const std::vector<TSwitchedRefusal>& refusals) {
  std::vector<std::string> triggers;
  for (size_t i = 0; i < refusals.size(); ++i) {
    const TSwitchedRefusal& r = refusals[i];
    triggers.push_back("create trigger t_switched_refusal_" + std::to_string(i) + " for " + r.table + " active before " +
                       r.action + " position 99 as begin if (exists(select 1 from usergroups where name = '" +
                       r.SwitchName() + "')) then exception e_test_refused; end");
  }
  return AddRefusingTriggers(fresh, triggers);
}

// The tombstones of the tables' deleted rows, for RowsSnapshot: turning a refusal
// off leaves one of its own.
inline std::string TombstoneQuery(const std::vector<std::string>& tables) {
  std::string names;
  for (const std::string& table : tables) names += (names.empty() ? "'" : ", '") + table + "'";
  return "select id, hash, deltable, delid from SYS_REP_DELETE where deltable in (" + names + ") order by id";
}

// While it lives, the engine refuses the refusal's rows.
class TRefusalOn {
 public:
  TRefusalOn(TDBInterface& db, const TSwitchedRefusal& refusal)
      : db_(db), switchID_(InsertRow(db, "USERGROUPS", {{"NAME", refusal.SwitchName()}})) {}
  ~TRefusalOn() { EXPECT_TRUE(db_.DeleteDataset("USERGROUPS", switchID_)); }
  TRefusalOn(const TRefusalOn&) = delete;
  TRefusalOn& operator=(const TRefusalOn&) = delete;

 private:
  TDBInterface& db_;
  std::string switchID_;
};

}  // namespace vexo::dbtest
