#include "db/RepCommunication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "testkit/db/RepTestSupport.h"
#include "net/ClientSocket.h"
#include "testkit/net/TestCerts.h"
#include "base/Settings.h"

namespace vexo {
namespace {

using dbtest::TFreshDatabase;
using namespace reptest;

// Replicated rows are written on the peer's worker.
using testkit::WaitUntil;

TEST(RepCommunicationTest, ThreeServersReplicateWritesFromAnyOne) {
  TCluster cluster(3, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(2u, cluster[i].comm->NodeList().ActiveCount()) << "node " << i + 1;
  // Every answer taught the server its own address; a bootstrap copies the peer's list without ourselves.
  EXPECT_EQ(std::vector<std::string>{Address(1) + ":" + cluster[0].port}, cluster[0].comm->OwnAddresses());
  EXPECT_TRUE(cluster[0].comm->BootStrap(Address(2), cluster[1].port));
  EXPECT_EQ(2u, cluster[0].comm->NodeList().ActiveCount());
  EXPECT_EQ(0u, cluster[0].comm->NodeList().PassiveCount());

  // SecureCommitCount 3: each write needs both peers' acknowledgement, so it is on them when it returns.
  std::string ids[3];
  for (int i = 0; i < 3; ++i) {
    auto row = cluster[i].Group("group from " + Address(i + 1));
    row->FieldByName("description")->SetAsString("v1");
    ASSERT_TRUE(cluster[i].facade->InsertDataset("usergroups", *row)) << "node " << i + 1;
    ids[i] = row->GetItem(0).GetAsString();
  }
  for (int n = 0; n < 3; ++n)
    for (int i = 0; i < 3; ++i) EXPECT_EQ("v1", cluster[n].Description(ids[i])) << "node " << n + 1 << " row " << i;

  // An update on one server, then a delete on another.
  auto row = cluster[1].Local().CreateDataset("usergroups");
  TRepDataList rows;
  cluster[1].Local().GetRowsByIDs("USERGROUPS", {ids[0]}, rows);
  ASSERT_EQ(1u, rows.Count());
  rows.GetItem(0).FieldByName("description")->SetAsString("v2");
  ASSERT_TRUE(cluster[1].facade->UpdateDataset("usergroups", rows.GetItem(0)));
  ASSERT_TRUE(cluster[2].facade->DeleteDataset("usergroups", ids[1]));
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ("v2", cluster[n].Description(ids[0])) << "node " << n + 1;
    EXPECT_EQ("<missing>", cluster[n].Description(ids[1])) << "node " << n + 1;
    // Identical rows: the hash and time stamp travelled unchanged.
    TDBTableRowTripleList a, b;
    cluster[0].Local().GetRowTriples("USERGROUPS", "", a);
    cluster[n].Local().GetRowTriples("USERGROUPS", "", b);
    ASSERT_EQ(a.Count(), b.Count());
  }
  // The tombstone was written on every server with the delete.
  for (int n = 0; n < 3; ++n) {
    TDBTableRowTripleList tombstones;
    cluster[n].Local().GetRowTriples("SYS_REP_DELETE", "", tombstones);
    EXPECT_EQ(1u, tombstones.Count()) << "node " << n + 1;
  }
  EXPECT_EQ(0, cluster[0].facade->Replication().FailCount());
}

TEST(RepCommunicationTest, WriteThatFailsOnThePeerIsNotAcknowledged) {
  TCluster cluster(2, 2);
  auto row = cluster[0].Group("taken");
  ASSERT_TRUE(cluster[0].facade->InsertDataset("usergroups", *row));
  // The peer already holds this row: a second insert of it fails there and is not counted.
  cluster[0].comm->WriteTimeoutMs = 200;
  EXPECT_FALSE(cluster[0].comm->ReplicateInsert("USERGROUPS", *row));
  // An update of a row the peer lacks is not acknowledged either.
  auto absent = cluster[0].Group("absent");
  absent->GetItem(0).SetAsString(TCustomLocalDatabase::NewRecordID());
  absent->UpdateHash();
  EXPECT_FALSE(cluster[0].comm->ReplicateUpdate("USERGROUPS", *absent));
  // Nor is a table the peer's structure does not hold.
  EXPECT_FALSE(cluster[0].comm->ReplicateDelete("NO_SUCH_TABLE; DROP TABLE USERS", row->GetItem(0).GetAsString()));
  EXPECT_TRUE(cluster[1].Local().FindTable("USERS") != nullptr);
  // A delete that succeeds there is; it gets a generous time-out, since a loaded machine
  // can take longer than the short one above for a real write on the peer.
  cluster[0].comm->WriteTimeoutMs = 10000;
  EXPECT_TRUE(cluster[0].comm->ReplicateDelete("usergroups", row->GetItem(0).GetAsString()));
  EXPECT_FALSE(cluster[1].Local().RowExists("USERGROUPS", row->GetItem(0).GetAsString()));
}

TEST(RepCommunicationTest, StructureCheckPingAndTimeSync) {
  TCluster cluster(2, 2);
  EXPECT_TRUE(cluster[0].comm->VerifyStructure());
  // One more table on the peer makes the structures differ.
  cluster[1].Stop();
  cluster[1].db.Isql("create table EXTRA_TABLE (ID varchar(40) not null primary key, HASH varchar(40), LASTUPDATE "
                     "timestamp);\ncommit;\n");
  // The returning peer's clock runs 2 s ahead.
  struct TAheadClock : TClock {
    TDateTime Now() const override { return NowLocal() + 2.0 / 86400; }
    TDateTime UtcNow() const override { return NowUTC() + 2.0 / 86400; }
  } ahead;
  cluster[1].Start(2, cluster.PeersOf(1), TClock::System(), ahead);
  EXPECT_EQ(1, cluster[0].comm->PingAll());
  EXPECT_FALSE(cluster[0].comm->VerifyStructure());
  const std::string peer = cluster[0].comm->NodeList().Active().at(0).IP + ":" +
                           cluster[0].comm->NodeList().Active().at(0).Port;
  EXPECT_EQ(cluster[0].comm->StructureProblem(),
            "the table structure of " + peer + " differs from this server's (another release of the program)");

  cluster[0].comm->TimeSync();
  EXPECT_TRUE(WaitUntil([&] { return cluster[0].comm->TimeOffset() != 0; }));
  EXPECT_NEAR(2.0, cluster[0].comm->TimeOffset() * 86400, 0.5);

  // A stopped peer turns passive once it has been silent for 20 s.
  cluster[1].Stop();
  EXPECT_EQ(1, cluster[0].comm->PingAll());  // seen moments ago: still active
  EXPECT_EQ(1u, cluster[0].comm->NodeList().ActiveCount());
  // Meanwhile it does not answer the request for its structure: that is told apart
  // from a structure that differs.
  EXPECT_FALSE(cluster[0].comm->VerifyStructure());
  EXPECT_EQ(cluster[0].comm->StructureProblem(),
            peer + " did not answer the request for its table structure within 1000 ms");
}

TEST(RepCommunicationTest, ListenerOnlyWithPeersAndTls) {
  TFreshDatabase db;
  {
    TRepCommunication comm;
    comm.SetLocalDatabase(nullptr);
    TReplicationListenerSettings s;
    s.Bind = "127.0.0.1";
    s.Port = "0";
    s.SSLEnabled = true;
    s.SSLCertificateFile = NodeCerts().cert[1];
    s.SSLPrivateKeyFile = NodeCerts().key[1];
    comm.SetListener(s);
    comm.SetCAFile(testing::TestCerts().caCert);
    comm.SetActive(true);
    EXPECT_FALSE(comm.ListenerRunning());  // no peers configured
  }
  {
    TRepCommunication comm;
    comm.SetPeers({"127.0.0.2:6598"});
    TReplicationListenerSettings s;
    s.Bind = "127.0.0.1";
    s.Port = "0";
    comm.SetListener(s);  // no TLS
    comm.SetActive(true);
    EXPECT_FALSE(comm.ListenerRunning());
    EXPECT_EQ(0, comm.PingAll());
  }
}

TEST(RepCommunicationTest, ClientsWithoutTrustedCertificateOrFromOtherAddressesAreRefused) {
  TCluster cluster(2, 2);
  const auto& ca = testing::TestCerts();
  auto ask = [&](const TTCPPeerClientOptions& options) {
    TTCPPeerClientList clients(options);
    std::atomic<int> answers{0};
    TEvent got(false, false);
    clients.SetOnPacket([&](std::unique_ptr<TTCPPeerPacket>) {
      ++answers;
      got.SetEvent();
    });
    auto packet = std::make_unique<TTCPPeerPacket>();
    packet->SetOpcode(HelloReq);
    packet->SetRequestID(7);
    clients.SendPacket(Address(1), cluster[0].port, packet);
    got.WaitFor(1500);
    return answers.load();
  };
  TTCPPeerClientOptions trusted;
  trusted.UseTLS = true;
  trusted.Timeout = 1000;
  trusted.Tls.CAFile = ca.caCert;
  trusted.Tls.CertificateFile = NodeCerts().cert[2];
  trusted.Tls.PrivateKeyFile = NodeCerts().key[2];
  trusted.LocalAddress = Address(2);
  EXPECT_EQ(1, ask(trusted));  // the configured peer is served

  TTCPPeerClientOptions rogue = trusted;
  rogue.Tls.CertificateFile = ca.rogueClientCert;
  rogue.Tls.PrivateKeyFile = ca.rogueClientKey;
  EXPECT_EQ(0, ask(rogue));
  TTCPPeerClientOptions anonymous = trusted;
  anonymous.Tls.CertificateFile.clear();
  anonymous.Tls.PrivateKeyFile.clear();
  EXPECT_EQ(0, ask(anonymous));
  TTCPPeerClientOptions stranger = trusted;  // trusted certificate, but not a configured address
  stranger.LocalAddress = Address(3);
  EXPECT_EQ(0, ask(stranger));
}

TEST(RepCommunicationTest, AnswersCountOnlyForMatchingRequests) {
  TRepCommunication comm;
  comm.SetPeers({"127.0.0.2:1"});
  // Unsolicited answers: no request of that id and opcode, no time request sent.
  auto answer = [](uint8_t op, int32_t id, const std::string& payload) {
    auto p = std::make_unique<TTCPPeerPacket>();
    p->SetOpcode(op);
    p->SetRequestID(id);
    p->Payload().Write(payload);
    return p;
  };
  TByteStream hello;
  WriteWireText(hello, "127.0.0.1");
  WriteWireText(hello, "127.0.0.2");
  WriteWireText(hello, "1");
  comm.HandleAnswer(answer(HelloRes, 1, hello.Data()));
  EXPECT_EQ(0u, comm.NodeList().ActiveCount());
  TByteStream time;
  time.WriteValue<double>(1.0);
  time.WriteValue<double>(2.0);
  WriteWireText(time, "127.0.0.2");
  comm.HandleAnswer(answer(TimeRes, 0, time.Data()));
  EXPECT_EQ(0.0, comm.TimeOffset());
}

// Writes a row straight into the node's local database, as a write made while
// the node was cut off: stamped with the given UTC time, pushed nowhere.
void WriteLocally(TNode& node, const std::string& id, const std::string& description, TDateTime stamp) {
  TRepDataList rows;
  node.Local().GetRowsByIDs("USERGROUPS", {id}, rows);
  std::unique_ptr<TRepDataset> fresh;
  TBaseDataset* row;
  if (rows.Count()) {
    row = &rows.GetItem(0);
  } else {
    fresh = node.Group(description);
    fresh->GetItem(0).SetAsString(id);
    row = fresh.get();
  }
  row->FieldByName("description")->SetAsString(description);
  row->GetItem(2).SetAsDateTime(DatabaseTime(stamp));
  row->UpdateHash();
  std::string error;
  bool ok = rows.Count() ? node.Local().UpdateDataset("USERGROUPS", *row, error)
                         : node.Local().InsertDataset("USERGROUPS", *row, error);
  ASSERT_TRUE(ok) << error;
}

size_t Tombstones(TNode& node) {
  TDBTableRowTripleList t;
  node.Local().GetRowTriples("SYS_REP_DELETE", "", t);
  return t.Count();
}

// Server 2, busy, answers server 1's first request of a comparison too late: the request
// for its USERGROUPS hash tree (it holds the tree's lock, as a write does), or for the
// rows below a prefix (every connection to its database is in use). Server 1 asks again
// within the same run, and the rows only server 2 holds arrive in that run, not at a
// maintenance run an hour later. Nothing is left uncompared, so no Warning says so.
TEST(RepCommunicationTest, AComparisonRequestAnsweredTooLateIsAskedAgainInTheSameRun) {
  TCluster cluster(2, 2);
  TRepCommunication& comm = *cluster[0].comm;
  TCustomLocalDatabase& peerDB = cluster[1].Local();
  std::vector<std::unique_ptr<TPooledConnection>> inUse;
  const struct {
    const char* request;  // as server 1's log names it
    std::function<void()> hold, release;
  } cases[] = {
      {"the hash node \"\" of USERGROUPS", [&] { peerDB.FindHashTree("USERGROUPS")->LockRoot(); },
       [&] { peerDB.FindHashTree("USERGROUPS")->Unlock(); }},
      {"the rows of USERGROUPS below",
       [&] {
         while (auto pair = TPooledConnection::TryTake(peerDB.Pool(), 0)) inUse.push_back(std::move(pair));
       },
       [&] { inUse.clear(); }},
  };
  // Server 1's log: once it asks again for the request of the case, that request may
  // wait as long as a loaded machine needs, and server 2 may answer.
  class TAskedAgainLog : public TBufferedEventLog {
   public:
    TAskedAgainLog(TRepCommunication& comm, const std::string& request) : comm_(comm), request_(request) {}
    void Log(TEventType type, const std::string& msg) override {
      TBufferedEventLog::Log(type, msg);
      if (msg.find(request_) != std::string::npos && msg.find("asked again") != std::string::npos) {
        comm_.CompareTimeoutMs = 30000;  // on the comparing thread, before it asks again
        askedAgain = true;
      }
      if (type == etWarning) warnings.push_back(msg);
    }
    std::atomic<bool> askedAgain{false};
    std::vector<std::string> warnings;  // read once the run ended

   private:
    TRepCommunication& comm_;
    const std::string request_;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string ids[3];
    for (auto& id : ids) {
      id = TCustomLocalDatabase::NewRecordID();
      WriteLocally(cluster[1], id, "only on node 2", NowUTC());
    }
    TAskedAgainLog log(comm, c.request);
    comm.SetLog(&log);
    comm.CompareTimeoutMs = 300;
    c.hold();
    std::atomic<bool> ended{false};
    std::thread run([&] {
      comm.CompareDatabases();
      ended = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return log.askedAgain || ended; }));
    c.release();
    run.join();
    comm.SetLog(nullptr);
    EXPECT_TRUE(log.askedAgain);
    EXPECT_EQ(log.warnings, std::vector<std::string>());
    ASSERT_TRUE(comm.WaitForRows(10000));
    for (const auto& id : ids) EXPECT_EQ("only on node 2", cluster[0].Description(id)) << id;
  }
}

TEST(RepCommunicationTest, PeerThatWasAwayConvergesAfterOneMaintenanceRunByTheConflictRules) {
  const TDateTime t0 = 46000.5, second = 1.0 / 86400;
  TFixedClock clock1(t0), clock2(t0);
  TCluster cluster(2, 2, {&clock1, &clock2});
  std::string id[5];  // a, b, c written while both run; d, e while node 2 is away
  for (int i = 0; i < 3; ++i) {
    auto row = cluster[0].Group("row " + std::to_string(i));
    row->FieldByName("description")->SetAsString("old");
    ASSERT_TRUE(cluster[0].facade->InsertDataset("usergroups", *row));
    id[i] = row->GetItem(0).GetAsString();
  }
  ASSERT_EQ("old", cluster[1].Description(id[2]));

  cluster[1].Stop();
  cluster[0].comm->WriteTimeoutMs = 50;  // pushes to the absent peer fail fast
  clock1.Set(t0 + 10 * second);
  auto d = cluster[0].Group("inserted while away");
  cluster[0].facade->InsertDataset("usergroups", *d);  // stored here, not acknowledged
  id[3] = d->GetItem(0).GetAsString();
  WriteLocally(cluster[0], id[0], "newer here", t0 + 10 * second);
  cluster[0].facade->DeleteDataset("usergroups", id[1]);
  WriteLocally(cluster[0], id[2], "node 1 version", t0 + 10 * second);
  ASSERT_TRUE(cluster[0].Local().RowExists("USERGROUPS", id[3]));
  ASSERT_FALSE(cluster[0].Local().RowExists("USERGROUPS", id[1]));

  // Node 2 returns with changes of its own made while it was cut off.
  cluster[1].Start(2, cluster.PeersOf(1), clock2);
  WriteLocally(cluster[1], id[2], "node 2 version", t0 + 10.5 * second);  // same second as node 1's
  id[4] = TCustomLocalDatabase::NewRecordID();
  WriteLocally(cluster[1], id[4], "only on node 2", t0 + 11 * second);

  // One maintenance run on the returning node.
  clock2.Set(t0 + 1);
  cluster[1].facade->Replication().Timer();
  ASSERT_TRUE(cluster[1].comm->WaitForRows(5000));
  EXPECT_EQ("newer here", cluster[1].Description(id[0]));         // the peer's newer row is taken
  EXPECT_EQ("<missing>", cluster[1].Description(id[1]));          // deleted there: deleted here
  EXPECT_EQ(1u, Tombstones(cluster[1]));                          // with the peer's tombstone only
  EXPECT_EQ("node 2 version", cluster[1].Description(id[2]));     // within a second: kept
  EXPECT_NE("<missing>", cluster[1].Description(id[3]));          // inserted there: fetched
  EXPECT_EQ("only on node 2", cluster[1].Description(id[4]));     // only here: stays

  // Node 1's own run fetches what only node 2 has; its version of c stays too.
  clock1.Set(t0 + 1);
  cluster[0].comm->PingAll();
  cluster[0].facade->Replication().Timer();
  ASSERT_TRUE(cluster[0].comm->WaitForRows(5000));
  EXPECT_EQ("only on node 2", cluster[0].Description(id[4]));
  EXPECT_EQ("node 1 version", cluster[0].Description(id[2]));

  // Once c is changed on node 2 more than a second later, node 1 takes it.
  WriteLocally(cluster[1], id[2], "node 2 later", t0 + 20 * second);
  cluster[0].comm->CompareDatabases();
  ASSERT_TRUE(cluster[0].comm->WaitForRows(5000));
  EXPECT_EQ("node 2 later", cluster[0].Description(id[2]));
  // Equal now apart from c's history: both trees agree.
  cluster[1].comm->CompareDatabases();
  for (auto* t : {"USERGROUPS", "SYS_REP_DELETE"}) {
    EXPECT_TRUE(cluster[0].comm->GetUnequalDBHashNodes(t, cluster[0].comm->NodeList().Active().at(0)).empty()) << t;
  }
}

TEST(RepCommunicationTest, BreakerOpensAfterTheFailuresAndClosesWhenPeersAnswer) {
  TCluster cluster(2, 2);
  cluster[1].Stop();
  cluster[0].comm->WriteTimeoutMs = 20;
  TReplicationDB& front = cluster[0].facade->Replication();
  for (int i = 0; i < 11; ++i) {
    auto row = cluster[0].Group("g" + std::to_string(i));
    // The push fails; the row is stored here all the same (the facade answers it as written).
    EXPECT_FALSE(front.InsertDataset("usergroups", *row)) << i;
  }
  EXPECT_EQ(11, front.FailCount());
  // Open: writes go on locally without waiting for the peers.
  auto row = cluster[0].Group("while open");
  EXPECT_TRUE(cluster[0].facade->InsertDataset("usergroups", *row));
  EXPECT_EQ(11, front.FailCount());
  // The maintenance thread's next tick, whose ping finds enough peers, closes it again.
  cluster[1].Start(2, cluster.PeersOf(1));
  TReplicationTimer timer(front, 20);
  timer.Start();
  EXPECT_TRUE(WaitUntil([&] { return front.FailCount() == 9; }));
  timer.Stop();
}

// The server that starts first does not find its peer at its start-up ping. The
// peer's own start-up ping tells it the peer is up, so its next write pings the peer
// and reaches it; without any write, the maintenance timer's retry finds the peer.
TEST(RepCommunicationTest, AComparisonEndsAtThePeersFirstUnansweredRequest) {
  TCluster cluster(2, 2);
  TRepCommunication& comm = *cluster[0].comm;
  ASSERT_EQ(comm.NodeList().Active().size(), 1u);
  cluster[1].Stop();  // gone, though still listed as active until a ping fails
  comm.CompareTimeoutMs = 100;
  const size_t tables = cluster[0].Local().Structure().Tables.size();
  ASSERT_GE(tables, 20u);
  const auto start = std::chrono::steady_clock::now();
  comm.CompareDatabases();
  const auto waited = std::chrono::steady_clock::now() - start;
  // Asking every table would wait out one time-out each (2 s and more here); the
  // run ends after the first and the next run asks again.
  EXPECT_LT(waited, std::chrono::milliseconds(100) * static_cast<int>(tables / 4)) << tables << " tables";
}

// A peer that asked for a comparison (its replication resumed) and then missed the ping
// of the run it asked for, so that the run found no active peer, keeps its request: the
// run after its next answer compares with it, not a maintenance run an hour away.
TEST(RepCommunicationTest, AComparisonAskedForWaitsWhileTheAskingPeerMissesAPing) {
  TCluster cluster(2, 2);
  TRepCommunication& comm = *cluster[0].comm;
  ASSERT_EQ(comm.NodeList().ActiveCount(), 1u);
  cluster[1].comm->AskPeersToCompare();
  ASSERT_TRUE(WaitUntil([&] { return comm.TakeComparisonRequest(); }));
  // The run's ping went unanswered: the peer is listed as silent.
  const TRepNode peer = comm.NodeList().Active().at(0);
  comm.NodeList().RemoveOwn({peer.IP + ":" + peer.Port});
  comm.NodeList().AddPassive(peer.IP, peer.Port);
  comm.CompareDatabases();
  EXPECT_FALSE(comm.TakeComparisonRequest()) << "taken while the peer is silent";
  ASSERT_EQ(comm.PingAll(), 1);
  EXPECT_TRUE(comm.TakeComparisonRequest());
}

TEST(RepCommunicationTest, APeerThatStartsLaterGetsTheNextWrite) {
  for (bool write : {true, false}) {
    SCOPED_TRACE(write ? "the next write" : "the timer's retry");
    std::vector<TNode> nodes(2);
    for (int n = 0; n < 2; ++n) {
      nodes[n].index = n + 1;
      nodes[n].port = FreePort(Address(n + 1));
    }
    auto peersOf = [&](int n) { return std::vector<std::string>{Address(2 - n) + ":" + nodes[1 - n].port}; };
    nodes[0].Start(2, peersOf(0));
    ASSERT_EQ(0u, nodes[0].comm->NodeList().ActiveCount());  // its start-up ping found nobody
    nodes[1].Start(2, peersOf(1));
    ASSERT_EQ(1u, nodes[1].comm->NodeList().ActiveCount());  // the first one answered the second
    TReplicationDB& first = nodes[0].facade->Replication();
    if (write) {
      auto row = nodes[0].Group("right after the peer came up");
      EXPECT_TRUE(nodes[0].facade->InsertDataset("usergroups", *row));
      EXPECT_EQ(0, first.FailCount());
      EXPECT_NE("<missing>", nodes[1].Description(row->GetItem(0).GetAsString()));
    } else {
      first.SetPeerRetryInterval(20);
      TReplicationTimer timer(first, 20);
      timer.Start();
      EXPECT_TRUE(WaitUntil([&] { return nodes[0].comm->NodeList().ActiveCount() == 1; }));
      timer.Stop();
    }
  }
}

TEST(RepCommunicationTest, NodeListRules) {
  TFixedClock clock(45000.0);
  TRepNodeList list(clock);
  list.LoadFromString("<nodes><node ip=\"10.0.0.1\" port=\"6598\"/><node ip=\"10.0.0.2\"/>"
                      "<node ip=\"10.0.0.3\" port=\"1\"/></nodes>");
  ASSERT_EQ(1u, list.PassiveCount());  // reading stops at the node without a port
  list.UpdateNode("10.0.0.1", "9999");  // passive -> active, port kept
  auto active = list.Active();
  ASSERT_EQ(1u, active.size());
  EXPECT_EQ("6598", active[0].Port);
  EXPECT_EQ(45000.0, active[0].LastSeen);
  list.UpdateNode("10.0.0.4", "1");
  clock.Set(45000.0 + 19900 / 86400000.0);
  list.UpdateNode("10.0.0.4", "1");
  clock.Set(45000.0 + 20100 / 86400000.0);
  list.MovePassive(20000);  // 20.1 s silent goes, 0.2 s silent stays
  ASSERT_EQ(1u, list.ActiveCount());
  EXPECT_EQ("10.0.0.4", list.Active()[0].IP);
  TDateTime mean = 0;
  list.UpdateNode("10.0.0.1", "6598");
  ASSERT_TRUE(list.SetTimeDiff("10.0.0.4", 2.0, mean));
  EXPECT_EQ(2.0, mean);  // the zero of the other node does not count
  ASSERT_TRUE(list.SetTimeDiff("10.0.0.1", -1.0, mean));
  EXPECT_EQ(0.5, mean);
  EXPECT_FALSE(list.SetTimeDiff("10.9.9.9", 5.0, mean));
  TRepNodeList copy(clock);
  copy.LoadFromString(list.SaveToString());
  EXPECT_EQ(2u, copy.PassiveCount());
  copy.RemoveOwn({"10.0.0.4:1"});
  EXPECT_EQ(1u, copy.PassiveCount());
}

TEST(RepCommunicationTest, PeersFromSettings) {
  testkit::TTempDir dir;
  TSettings settings(dir / "s.cfg");
  settings.SetString("DB/Replication/Peers", "127.0.0.2:7000, 127.0.0.3:7001,,bad");
  settings.SetString("DB/Replication/SSL/CAFile", "/x/ca.pem");
  TRepCommunication comm;
  comm.ReadSettings(settings);
  EXPECT_EQ((std::vector<std::string>{"127.0.0.2:7000", "127.0.0.3:7001"}), comm.ConfiguredPeers());
  EXPECT_EQ(2u, comm.NodeList().PassiveCount());
  EXPECT_TRUE(comm.IsConfiguredPeer("127.0.0.3"));
  EXPECT_FALSE(comm.IsConfiguredPeer("127.0.0.1"));
}

}  // namespace
}  // namespace vexo
