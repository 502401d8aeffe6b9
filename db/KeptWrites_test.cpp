// A write whose rows are stored here counts as done while the replication peers cannot
// take it: every write form of the facade answers it as written, and the calling
// request's scope counts it, so that its answer can say that the peer gets it later.
// Only a write that stored nothing here is a failure.
#include "db/KeptWrites.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/RequestCancel.h"
#include "db/DBInterface.h"
#include "testkit/db/FacadeTestSupport.h"

namespace vexo {
namespace {

using dbtest::OpenFacade;
using dbtest::TFreshDatabase;

// Peers that take a push only while answering is set.
class TSwitchedPeers : public TNoReplicationPeers {
 public:
  bool ReplicateInsert(const std::string&, const TBaseDataset&) override { return answering; }
  bool ReplicateUpdate(const std::string&, const TBaseDataset&) override { return answering; }
  bool ReplicateDelete(const std::string&, const std::string&) override { return answering; }
  int PingAll() override { return answering ? 1 : 0; }
  bool answering = false;
};

class KeptWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = std::make_unique<TSwitchedPeers>();
    peers = p.get();
    db = OpenFacade(file.path, TClock::System(), std::move(p), 2);
  }
  std::string NewGroup(const std::string& name) {
    auto row = db->CreateDataset("USERGROUPS");
    row->FieldByName("name")->SetAsString(name);
    EXPECT_TRUE(db->InsertDataset("USERGROUPS", *row));
    return row->GetItem(0).GetAsString();
  }
  bool Has(const std::string& id) { return db->GetDatasetByID("USERGROUPS", id) != nullptr; }

  TFreshDatabase file;
  TSwitchedPeers* peers = nullptr;
  std::unique_ptr<TDBInterface> db;
};

// Each write form while the peer does not take pushes: answered true, its rows there
// (or gone), one kept write counted for the request; the same writes while the peer
// takes them count none.
TEST_F(KeptWritesTest, EveryWriteStoredHereIsDoneAndCountedWhileThePeerMissesIt) {
  struct TForm {
    const char* what;
    std::function<bool(std::string& id)> write;  // id: the row it wrote or deleted
    bool deletes;
  };
  const TForm forms[] = {
      {"InsertDataset", [&](std::string& id) {
         auto row = db->CreateDataset("USERGROUPS");
         const bool ok = db->InsertDataset("USERGROUPS", *row);
         id = row->GetItem(0).GetAsString();
         return ok;
       }, false},
      {"InsertDatasets", [&](std::string& id) {
         auto row = db->CreateDataset("USERGROUPS");
         const bool ok = db->InsertDatasets({{"USERGROUPS", row.get()}});
         id = row->GetItem(0).GetAsString();
         return ok;
       }, false},
      {"InsertDatasetKeepingID", [&](std::string& id) {
         auto row = db->CreateDataset("USERGROUPS");
         id = TCustomLocalDatabase::NewRecordID();
         row->GetItem(0).SetAsString(id);
         return db->InsertDatasetKeepingID("USERGROUPS", *row);
       }, false},
      {"UpdateDataset", [&](std::string& id) {
         id = NewGroup("before");
         auto row = db->GetDatasetByID("USERGROUPS", id);
         row->FieldByName("name")->SetAsString("after");
         return db->UpdateDataset("USERGROUPS", *row);
       }, false},
      {"Write", [&](std::string& id) {
         TDBWriteSet set;
         auto row = db->CreateDataset("USERGROUPS");
         id = set.Insert("USERGROUPS", std::move(row));
         return db->Write(set);
       }, false},
      {"DeleteDataset", [&](std::string& id) {
         id = NewGroup("doomed");
         return db->DeleteDataset("USERGROUPS", id);
       }, true},
      {"Write of a delete", [&](std::string& id) {
         id = NewGroup("doomed");
         TDBWriteSet set;
         set.Delete("USERGROUPS", id);
         return db->Write(set);
       }, true},
  };
  for (bool answering : {false, true}) {
    peers->answering = answering;
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(form.what) + (answering ? ", peer answering" : ", peer away"));
      std::string id;
      bool written = false;
      int counted = 0;
      {
        TKeptWritesScope request;
        written = form.write(id);
        counted = request.Count();
        EXPECT_EQ(KeptWritesAwaitingPeers(), counted);
      }
      EXPECT_TRUE(written);
      EXPECT_EQ(Has(id), !form.deletes);
      // The row a delete form wrote first counts too (an earlier write of the same request).
      EXPECT_EQ(counted, answering ? 0 : (form.what == std::string("UpdateDataset") || form.deletes ? 2 : 1));
    }
  }
  EXPECT_EQ(KeptWritesAwaitingPeers(), 0);  // outside every scope
}

// What does not count: writes under a cancel shield (the request's session renewal,
// its access log row), the bookkeeping set aside, and a write refused here, which is a
// failure. While pushing is paused (too many pushes failed) a write is not pushed at
// all and counts all the same; once the peer answers again, writes count no more.
TEST_F(KeptWritesTest, OnlyTheRequestsOwnWritesCountAndPausedPushesCountToo) {
  auto request = std::make_shared<TRequestCancel>();
  TCancelScope cancelScope(request);
  TKeptWritesScope scope;
  {
    TCancelShield accompanying;
    NewGroup("shielded");
  }
  {
    TKeptWritesAside bookkeeping;
    NewGroup("aside");
  }
  EXPECT_EQ(scope.Count(), 0);
  auto refused = db->CreateDataset("USERGROUPS");
  refused->FieldByName("name")->SetAsString(std::string(10000, 'n'));  // longer than the column
  EXPECT_FALSE(db->InsertDataset("USERGROUPS", *refused));
  EXPECT_EQ(scope.Count(), 0);

  const int failedBefore = db->Replication().FailCount();  // the shielded and the aside writes' pushes
  while (!db->Replication().PushesPaused()) NewGroup("failing");
  const int failed = scope.Count();
  EXPECT_EQ(failed, db->Replication().FailCount() - failedBefore);
  NewGroup("not pushed");
  EXPECT_EQ(scope.Count(), failed + 1);
  peers->answering = true;
  db->Replication().Timer();  // the paused pushes' ping finds the peer
  ASSERT_FALSE(db->Replication().PushesPaused());
  NewGroup("pushed");
  EXPECT_EQ(scope.Count(), failed + 1);
}

}  // namespace
}  // namespace vexo
