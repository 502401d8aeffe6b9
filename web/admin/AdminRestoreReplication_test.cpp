// A restore on one of two replicating servers: the restored row reaches the peer
// and survives the next comparison of the databases on both, although both hold
// the tombstone of its deletion.
#include <gtest/gtest.h>

#include "base/DateTime.h"
#include "testkit/db/RepTestSupport.h"
#include "web/admin/AdminBackup.h"

using namespace vexo;
using namespace vexo::reptest;

namespace {

TEST(AdminRestoreReplicationTest, RestoredRowSurvivesTheNextComparisonOnBothServers) {
  const TDateTime t0 = 46000.5, second = 1.0 / 86400;
  TFixedClock clock1(t0), clock2(t0);
  TCluster cluster(2, 2, {&clock1, &clock2});
  auto row = cluster[0].Group("restored group");
  row->FieldByName("description")->SetAsString("from the backup");
  ASSERT_TRUE(cluster[0].facade->InsertDataset("usergroups", *row));
  const std::string id = row->GetItem(0).GetAsString();
  ASSERT_EQ("from the backup", cluster[1].Description(id));

  const std::string backup = BuildBackup(*cluster[0].facade, "", false);
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseBackup(backup, doc, error)) << error;

  clock1.Set(t0 + 5 * second);
  ASSERT_TRUE(cluster[0].facade->DeleteDataset("usergroups", id));
  ASSERT_EQ("<missing>", cluster[1].Description(id));

  clock1.Set(t0 + 10 * second);
  TRestoreResult result = RestoreTables(*cluster[0].facade, doc.document_element().child("DBTables"));
  EXPECT_TRUE(result.Refused.empty()) << ::testing::PrintToString(result.Refused);
  EXPECT_EQ("from the backup", cluster[0].Description(id));
  EXPECT_EQ("from the backup", cluster[1].Description(id));

  // The next comparison, run by each server in turn.
  clock1.Set(t0 + 1);
  clock2.Set(t0 + 1);
  for (int node : {0, 1}) {
    cluster[node].comm->PingAll();
    cluster[node].facade->Replication().Timer();
    ASSERT_TRUE(cluster[node].comm->WaitForRows(5000));
  }
  EXPECT_EQ("from the backup", cluster[0].Description(id));
  EXPECT_EQ("from the backup", cluster[1].Description(id));
}

}  // namespace
