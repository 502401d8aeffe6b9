// Replication between two servers on 127.0.0.1 and 127.0.0.2, each with its own
// database, SecureCommitCount 2: every insert waits for the peer's acknowledgement.
// The comparison runs on a copy that lacks 1,000 of the peer's 100,000 rows and
// holds 1,000 older versions of others, and repairs them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "testkit/db/RepTestSupport.h"
#include "base/Crypto.h"
#include "base/StrUtils.h"

namespace vexo {
namespace {

using namespace reptest;

// The directory is static, so both benchmarks share one pair of engine folders for the life of the
// process. Each benchmark calls this before it opens a database, because the Firebird engine takes
// these paths from the environment; a repeated call only sets the same values again.
void SetUpEngine() {
  static testkit::TTempDir dir;
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(dir / "lock") + " " + testkit::ShellQuote(dir / "tmp"));
  setenv("FIREBIRD_LOCK", (dir / "lock").c_str(), 1);
  setenv("FIREBIRD_TMP", (dir / "tmp").c_str(), 1);
}

void BM_Replicate10000Rows(benchmark::State& state) {
  SetUpEngine();
  for (auto _ : state) {
    state.PauseTiming();
    TCluster cluster(2, 2);
    state.ResumeTiming();
    for (int i = 0; i < 10000; ++i) {
      auto row = cluster[0].Group(Format("g%d", i));
      // Inserts run strictly one after another, so the time is the sum of 10,000 acknowledged
      // round trips, not the throughput of parallel writers.
      if (!cluster[0].facade->InsertDataset("usergroups", *row)) state.SkipWithError("insert not acknowledged");
    }
    state.PauseTiming();
    if (cluster[1].Local().RowCount("USERGROUPS") < 10000) state.SkipWithError("rows missing on the peer");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
// Wall time is reported because CPU time would leave out the waiting for the peer.
BENCHMARK(BM_Replicate10000Rows)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Fills USERGROUPS with n rows (ID, HASH, LASTUPDATE as a replicated write stamps them).
std::string FillScript(int n, const std::string& description, const std::string& stamp) {
  std::string script = "set autoddl off;\n";
  for (int i = 0; i < n; ++i) {
    // The ID depends on the row number alone, so a later script can address row i by computing it
    // again. HASH also takes in the description, so "v1" and "v0" give the same row different
    // hashes.
    std::string id = SHA1Hex("row" + std::to_string(i));
    script += Format("insert into USERGROUPS (ID, HASH, LASTUPDATE, NAME, DESCRIPTION) values ('%s', '%s', '%s', "
                     "'n%d', '%s');\n",
                     id.c_str(), SHA1Hex(id + description).c_str(), stamp.c_str(), i, description.c_str());
  }
  return script + "commit;\n";
}

void BM_Compare100000Rows(benchmark::State& state) {
  SetUpEngine();
  for (auto _ : state) {
    state.PauseTiming();
    std::string full = FillScript(100000, "v1", "2026-01-01 10:00:00");
    std::vector<TNode> nodes(2);
    for (int n = 0; n < 2; ++n) {
      nodes[n].index = n + 1;
      // Both ports must be known before either node starts, since each is given the other's
      // address.
      nodes[n].port = FreePort(Address(n + 1));
      nodes[n].db.Isql(full);
    }
    // Node 2 lacks rows 0..999 and holds older versions of rows 1000..1999.
    std::string change = "set autoddl off;\n";
    for (int i = 0; i < 2000; ++i) {
      std::string id = SHA1Hex("row" + std::to_string(i));
      if (i < 1000)
        change += Format("delete from USERGROUPS where ID = '%s';\n", id.c_str());
      else
        change += Format("update USERGROUPS set HASH = '%s', LASTUPDATE = '2025-01-01 10:00:00' where ID = '%s';\n",
                         SHA1Hex(id + "v0").c_str(), id.c_str());
    }
    // Node 2 now holds 99,000 rows, 1,000 of them with another hash and a stamp one year older
    // than node 1's.
    nodes[1].db.Isql(change + "commit;\n");
    // For n = 0 the peer is Address(2) with the port of nodes[1]; for n = 1 it is Address(1) with
    // the port of nodes[0].
    for (int n = 0; n < 2; ++n)
      nodes[n].Start(2, {Address(2 - n) + ":" + nodes[1 - n].port});
    // Both nodes ping while the clock is paused, which keeps this first contact out of the
    // measured time.
    nodes[0].comm->PingAll();
    nodes[1].comm->PingAll();
    state.ResumeTiming();
    // The node with the outdated copy starts the comparison, and the wait for its rows counts as
    // part of the repair.
    nodes[1].comm->CompareDatabases();
    nodes[1].comm->WaitForRows(60000);
    state.PauseTiming();
    TDBTableRowTripleList a, b;
    nodes[0].Local().GetRowTriples("USERGROUPS", "", a);
    nodes[1].Local().GetRowTriples("USERGROUPS", "", b);
    if (a.Count() != b.Count()) state.SkipWithError("copies differ after the comparison");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Compare100000Rows)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vexo

BENCHMARK_MAIN();
