// A study, a series or a patient that each of two replicating servers made a row for
// while they could not reach each other (one stopped, or started and not caught up
// yet) ends as one row on both servers, with every series, instance and order of both
// sides below it, whether the rows met by a push or by the comparisons, whichever
// server's row is kept; later comparisons find nothing to fetch again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/RepCommunication.h"
#include "db/ReplicatedJoins.h"
#include "testkit/db/RepTestSupport.h"
#include "testkit/db/ReplicatedRowsTestSupport.h"

namespace vexo {
namespace {

using namespace reptest;
using dbtest::TRowNames;

// A record identifier of its own that sorts before (low) or after every one the other
// server makes in a case.
std::string OrderedID(bool low) { return (low ? "00" : "FF") + TCustomLocalDatabase::NewRecordID().substr(2); }

// The identifiers one server gives the rows it makes for the case's patient and study.
struct TMade {
  std::string patient, study, series1, series2;
  explicit TMade(bool low)
      : patient(OrderedID(low)), study(OrderedID(low)), series1(OrderedID(low)), series2(OrderedID(low)) {}
};

// The folder of a series as the store names it, below the patient the server made.
std::string Folder(const TMade& made, const std::string& study, const std::string& series) {
  return "file:{P:0001}" + made.patient + "/" + study + "/" + series + "/";
}

// The folders a server hands to its storage to move the files of a series row that went
// in a join into the folder of the row kept: (from, to).
struct TJoinedFolders {
  std::mutex lock;
  std::set<std::pair<std::string, std::string>> moved;
  void Attach(TNode& node) {
    node.comm->SetSeriesFolderJoiner([this](const std::string& from, const std::string& to) {
      std::lock_guard<std::mutex> guard(lock);
      moved.emplace(from, to);
      return true;
    });
  }
  std::set<std::pair<std::string, std::string>> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(moved, {});
  }
};

// One storage folder that the servers share: the folder URL "file:{P:0001}<path>" is
// <root>/<path>. Each server's folder joiner moves files there as the program's storage
// does; a seam stops a server's moves after a number of files, as a crash or a stop cuts
// a move short (the server then moves nothing more until it starts again).
struct TSharedStorage {
  testkit::TTempDir root;
  std::mutex lock;
  std::string Place(const std::string& url) const { return root / url.substr(std::string("file:{P:0001}").size()); }
  void Write(const std::string& folder, int first, int count) {
    std::filesystem::create_directories(Place(folder));
    for (int i = first; i < first + count; ++i) std::ofstream(Place(folder) + std::to_string(i) + ".dcm") << i;
  }
  // stopAfter < 0: no stop.
  void Attach(TNode& node, int stopAfter) {
    auto left = std::make_shared<int>(stopAfter);
    node.comm->SetSeriesFolderJoiner([this, left](const std::string& from, const std::string& to) {
      namespace fs = std::filesystem;
      std::lock_guard<std::mutex> guard(lock);
      if (!fs::is_directory(Place(from))) return true;
      fs::create_directories(Place(to));
      for (const auto& file : fs::directory_iterator(Place(from))) {
        if (*left == 0) return false;
        if (*left > 0) --*left;
        fs::rename(file.path(), Place(to) + file.path().filename().string());
      }
      fs::remove(Place(from));
      return true;
    });
  }
  // The images of the study the server lists whose file is not in their series' folder.
  std::vector<std::string> Unreadable(TDBInterface& db, const std::string& study) const {
    auto rows = db.SelectDatasets(
        "select i.filename, se.urlpath from DICOMINSTAN i join DICOMSERIES se on se.dcm20000E = i.dcm20000E "
        "where se.dcm20000D = :0",
        {study}, 100);
    std::vector<std::string> missing;
    for (size_t i = 0; i < rows->Count(); ++i) {
      const std::string name = rows->GetItem(i).GetItem(0).GetAsString();
      if (!std::filesystem::exists(Place(rows->GetItem(i).GetItem(1).GetAsString()) + name)) missing.push_back(name);
    }
    return missing;
  }
};

// What a store of objects of a patient the server does not know yet writes, in one set:
// the patient (Patient ID pid, its identifier map), the study, each series whose row id
// is given (UID study + ".1", ".2") and `count` instances of each, numbered from first.
bool StoreNewPatient(TDBInterface& db, const std::string& pid, const std::string& study, const TMade& made,
                     bool secondSeries, int first, int count) {
  TDBWriteSet set;
  auto row = [&](const std::string& table, const std::string& id,
                 const std::vector<std::pair<std::string, std::string>>& values) {
    auto r = db.CreateDataset(table);
    if (!id.empty()) r->GetItem(0).SetAsString(id);
    for (const auto& [name, value] : values) r->FieldByName(name)->SetAsString(value);
    set.Insert(table, std::move(r), !id.empty());
  };
  row("PATIENTS", made.patient, {{"dcm100010", "Join^Jo"}, {"dcm100020", pid}});
  db.AddPatientIDMappings(set, made.patient, {{pid, ""}});
  row("STUDY", made.study, {{"serverpatid", made.patient}, {"dcm20000D", study}});
  for (int s = 1; s <= (secondSeries ? 2 : 1); ++s) {
    const std::string uid = study + "." + std::to_string(s);
    row("DICOMSERIES", s == 1 ? made.series1 : made.series2,
        {{"dcm20000D", study}, {"dcm20000E", uid}, {"urlpath", Folder(made, study, uid)}});
    for (int i = first; i < first + count; ++i)
      row("DICOMINSTAN", "",
          {{"dcm20000E", uid}, {"dcm080018", uid + "." + std::to_string(i)}, {"filename", std::to_string(i) + ".dcm"}});
  }
  return db.Write(set);
}

void CompareOnce(TNode& node) {
  node.comm->CompareDatabases();
  ASSERT_TRUE(node.comm->WaitForRows(10000));
}

const char* const kJoinedTables[] = {"PATIENTS",     "PATIENTIDMAP", "STUDY",        "DICOMSERIES",
                               "DICOMINSTAN",  "IMAGSERVREQU", "REQUESPROCED", "SCHEPROCSTEP"};

// Whether server 1's comparison finds the two servers' tables equal.
bool TablesAgree(TNode& node) {
  for (const char* table : kJoinedTables) {
    bool answered = false;
    if (!node.comm->GetUnequalDBHashNodes(table, node.comm->NodeList().Active().at(0), &answered).empty() ||
        !answered)
      return false;
  }
  return true;
}

std::vector<std::string> IDsOf(TDBInterface& db, const std::string& sql, const std::string& value) {
  std::vector<std::string> ids;
  auto rows = db.SelectDatasets(sql, {value}, 100);
  for (size_t i = 0; i < rows->Count(); ++i) ids.push_back(rows->GetItem(i).GetItem(0).GetAsString());
  return ids;
}

// The counters of the row whose column holds value, "a/b/c".
std::string CountersOf(TDBInterface& db, const std::string& table, const std::string& columns,
                     const std::string& where, const std::string& value) {
  auto rows = db.SelectDatasets("select " + columns + " from " + table + " where " + where + " = :0", {value}, 10);
  std::string text;
  for (size_t i = 0; i < rows->Count(); ++i)
    for (size_t c = 0; c < rows->GetItem(i).Count(); ++c)
      text += (text.empty() ? "" : "/") + rows->GetItem(i).GetItem(c).GetAsString();
  return text;
}

// The case: patient, study and its first series made on server 1 while server 2
// is away; server 2 then makes its own patient (the same Patient ID), study and rows of
// series 1 and 2 for other objects of that study, and an order for its patient:
// - pushed: server 2 runs again and makes them before its comparison caught up, while
//   server 1 runs (its writes are pushed to server 1 as they are made);
// - apart: while server 1 is stopped.
// Then both compare, in the given order. Each server ends with one patient, one study
// and one row for each series, those with the smaller identifiers, whichever server
// made them: the study with its two series, their seven instances, and both orders
// under the one patient, its counters counting them, and nothing left without its parent.
TEST(ReplicatedJoins, RowsBothServersMadeForOneStudyAndPatientEndAsOneWithEverythingBelowThem) {
  const struct {
    const char* situation;
    bool pushed, laterSmaller;
    int firstCompares;
  } cases[] = {
      {"pushed, server 2's rows kept", true, true, 1},
      {"pushed, server 1's rows kept", true, false, 1},
      {"apart, server 2's rows kept, server 1 compares first", false, true, 0},
      {"apart, server 1's rows kept, server 2 compares first", false, false, 1},
  };
  TCluster cluster(2, 2);
  auto db = [&](int n) -> TDBInterface& { return *cluster[n].facade; };
  TJoinedFolders folders[2];
  auto start = [&](int n) {
    cluster[n].Start(2, cluster.PeersOf(n));
    folders[n].Attach(cluster[n]);
  };
  for (int s = 0; s < 2; ++s) folders[s].Attach(cluster[s]);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    const std::string pid = "JOIN-" + std::to_string(++n), study = "1.2.146." + std::to_string(n);
    const TMade first(!c.laterSmaller), later(c.laterSmaller);
    const TMade& kept = c.laterSmaller ? later : first;

    cluster[1].Stop();
    cluster[0].comm->WriteTimeoutMs = 50;
    ASSERT_TRUE(StoreNewPatient(db(0), pid, study, first, false, 1, 3));
    ASSERT_TRUE(dbtest::WriteOrder(db(0), first.patient, "ACC-" + pid + "-1", 1, 1));
    if (!c.pushed) cluster[0].Stop();
    start(1);
    cluster[1].comm->WriteTimeoutMs = c.pushed ? 10000 : 50;
    ASSERT_TRUE(StoreNewPatient(db(1), pid, study, later, true, 4, 2));
    ASSERT_TRUE(dbtest::WriteOrder(db(1), later.patient, "ACC-" + pid + "-2", 1, 1));
    if (!c.pushed) start(0);
    for (int s = 0; s < 2; ++s) {
      cluster[s].comm->PingAll();
      cluster[s].comm->WriteTimeoutMs = 10000;
      cluster[s].comm->CompareTimeoutMs = 10000;  // a loaded machine answers late, not never
    }
    for (int round = 0; round < 3 && (round == 0 || !TablesAgree(cluster[0])); ++round) {
      CompareOnce(cluster[c.firstCompares]);
      CompareOnce(cluster[1 - c.firstCompares]);
    }
    EXPECT_TRUE(TablesAgree(cluster[0]));

    TRowNames rows[2];
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE("server " + std::to_string(s + 1));
      TDBInterface& on = db(s);
      EXPECT_EQ(IDsOf(on, "select id from PATIENTS where dcm100020 = :0", pid), std::vector<std::string>{kept.patient});
      EXPECT_EQ(IDsOf(on, "select serverpatid from PATIENTIDMAP where dicomhl7patientid = :0", pid),
                std::vector<std::string>{kept.patient});
      EXPECT_EQ(IDsOf(on, "select id from STUDY where dcm20000D = :0", study), std::vector<std::string>{kept.study});
      EXPECT_EQ(IDsOf(on, "select id from DICOMSERIES where dcm20000E = :0", study + ".1"),
                std::vector<std::string>{kept.series1});
      EXPECT_EQ(IDsOf(on, "select id from DICOMSERIES where dcm20000E = :0", study + ".2"),
                std::vector<std::string>{later.series2});
      EXPECT_EQ(dbtest::StudyRows(on, study).size(), 1u + 2 + 7);
      for (const char* acc : {"-1", "-2"})
        EXPECT_EQ(IDsOf(on, "select serverpatid from IMAGSERVREQU where dcm080050 = :0", "ACC-" + pid + acc),
                  std::vector<std::string>{kept.patient})
            << acc;
      EXPECT_EQ(CountersOf(on, "PATIENTS", "dcm201200, dcm201202, dcm201204", "id", kept.patient), "1/2/7");
      EXPECT_EQ(CountersOf(on, "STUDY", "dcm201206, dcm201208", "dcm20000D", study), "2/7");
      EXPECT_EQ(CountersOf(on, "DICOMSERIES", "dcm201209", "dcm20000E", study + ".1"), "5");
      EXPECT_EQ(dbtest::OrphanRows(on), TRowNames());
      rows[s] = dbtest::PatientRows(on, kept.patient);
    }
    EXPECT_EQ(rows[0], rows[1]);
    EXPECT_EQ(rows[0].size(), 1u + 1 + 10 + 2 * 3);  // patient, map row, study rows, two orders
    // Each server filed its objects of series 1 in its own patient's folder: the server
    // whose row went hands that folder's files to the folder of the row kept (the other
    // one does too where it held that row, holding none of its files).
    const std::string uid = study + ".1";
    const int wentOn = c.laterSmaller ? 0 : 1;
    const std::set<std::pair<std::string, std::string>> joined{
        {Folder(wentOn == 0 ? first : later, study, uid), Folder(kept, study, uid)}};
    EXPECT_EQ(folders[wentOn].Take(), joined) << "server " << wentOn + 1;
    const auto other = folders[1 - wentOn].Take();
    EXPECT_TRUE(other.empty() || other == joined) << "server " << 2 - wentOn;

    // Later comparisons find nothing to fetch again: the rows stay as they are.
    CompareOnce(cluster[0]);
    CompareOnce(cluster[1]);
    for (int s = 0; s < 2; ++s) EXPECT_EQ(dbtest::PatientRows(db(s), kept.patient), rows[0]) << "server " << s + 1;
    EXPECT_TRUE(TablesAgree(cluster[0]));
  }
}

// Four images of a series stored on server 1 while server 2 was stopped, two on server 2
// while server 1 was stopped, in one shared storage folder; server 1's row of the series
// goes in the join. The moves of the files into the folder of the row kept stop after
// the first file on each server (a crash or a stop right after the join's commit): after
// both servers start again, their next comparison moves the rest, and every image they
// list can be read.
TEST(ReplicatedJoins, FilesOfAJoinedSeriesThatAStopCutShortAreMovedOnceTheServersRunAgain) {
  TCluster cluster(2, 2);
  TSharedStorage storage;
  auto db = [&](int n) -> TDBInterface& { return *cluster[n].facade; };
  const std::string pid = "JOIN-MOVE", study = "1.2.153.4", uid = study + ".1";
  const TMade went(false), kept(true);
  cluster[1].Stop();
  cluster[0].comm->WriteTimeoutMs = 50;
  ASSERT_TRUE(StoreNewPatient(db(0), pid, study, went, false, 1, 4));
  storage.Write(Folder(went, study, uid), 1, 4);
  cluster[0].Stop();
  cluster[1].Start(2, cluster.PeersOf(1));
  cluster[1].comm->WriteTimeoutMs = 50;
  ASSERT_TRUE(StoreNewPatient(db(1), pid, study, kept, false, 5, 2));
  storage.Write(Folder(kept, study, uid), 5, 2);
  cluster[0].Start(2, cluster.PeersOf(0));
  auto prepare = [&](int stopAfter) {
    for (int s = 0; s < 2; ++s) {
      storage.Attach(cluster[s], stopAfter);
      cluster[s].comm->PingAll();
      cluster[s].comm->WriteTimeoutMs = 10000;
      cluster[s].comm->CompareTimeoutMs = 10000;  // a loaded machine answers late, not never
    }
  };
  prepare(1);
  for (int round = 0; round < 3 && (round == 0 || !TablesAgree(cluster[0])); ++round) {
    CompareOnce(cluster[0]);
    CompareOnce(cluster[1]);
  }
  ASSERT_TRUE(TablesAgree(cluster[0]));
  ASSERT_EQ(IDsOf(db(0), "select id from DICOMSERIES where dcm20000E = :0", uid), std::vector<std::string>{kept.series1});
  // Each server moved one file: the images still in the old folder are listed, unreadable.
  EXPECT_FALSE(storage.Unreadable(db(0), study).empty());

  for (int s = 0; s < 2; ++s) cluster[s].Stop();
  for (int s = 0; s < 2; ++s) cluster[s].Start(2, cluster.PeersOf(s));
  prepare(-1);
  CompareOnce(cluster[0]);
  CompareOnce(cluster[1]);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE("server " + std::to_string(s + 1));
    EXPECT_EQ(dbtest::StudyRows(db(s), study).size(), 1u + 1 + 6);
    EXPECT_EQ(storage.Unreadable(db(s), study), std::vector<std::string>());
    // Done moves are not tried again.
    EXPECT_TRUE(RecordedFolderMoves(cluster[s].Local()).empty());
  }
  EXPECT_FALSE(std::filesystem::exists(storage.Place(Folder(went, study, uid))));
}

}  // namespace
}  // namespace vexo
