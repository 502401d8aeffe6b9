#pragma once
// Test support for replication: certificates for the loopback nodes 127.0.0.1 to
// 127.0.0.3 (each naming its own address, from the test CA of net/TestCerts.h) and
// servers with their own database copy that replicate with each other over mutual TLS.
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/db/FacadeTestSupport.h"
#include "db/RepCommunication.h"
#include "net/BlockSocket.h"
#include "testkit/net/ReservedPort.h"
#include "testkit/net/TestCerts.h"
#include "testkit/TestKit.h"

namespace vexo::reptest {

using dbtest::TFreshDatabase;

// Certificates for the three loopback nodes, each naming its own address, from the test CA.
struct TNodeCerts {
  testkit::TTempDir dir;
  std::string cert[4], key[4];
  TNodeCerts() {
    const auto& ca = testing::TestCerts();
    std::string script = "set -e; cd " + testkit::ShellQuote(dir.Path()) + "\n";
    for (int i = 1; i <= 3; ++i) {
      std::string n = "node" + std::to_string(i);
      cert[i] = dir / (n + ".pem");
      key[i] = dir / (n + ".key");
      script += "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + n + ".key\n" +
                "openssl req -new -key " + n + ".key -out " + n + ".csr -subj /CN=" + n + "\n" +
                "printf 'basicConstraints=CA:FALSE\\nsubjectAltName=IP:127.0.0." + std::to_string(i) + "\\n' > " +
                n + ".ext\n" + "openssl x509 -req -in " + n + ".csr -CA " + testkit::ShellQuote(ca.caCert) +
                " -CAkey " + testkit::ShellQuote(ca.caKey) + " -CAcreateserial -days 2 -extfile " + n +
                ".ext -out " + n + ".pem 2>/dev/null\n";
    }
    auto r = testkit::RunCommand(script);
    if (r.exitCode != 0) throw std::runtime_error("node certificates: " + r.output);
  }
};

inline const TNodeCerts& NodeCerts() {
  static TNodeCerts certs;
  return certs;
}

inline std::string Address(int node) { return "127.0.0." + std::to_string(node); }

// A port for a node configured now and started later, reserved for this process
// (see testkit::ReservePort).
inline std::string FreePort(const std::string& address) { return std::to_string(testkit::ReservePort(address)); }

// One server: its own database, its facade and its peer communication.
struct TNode {
  int index = 0;
  std::string port;
  TFreshDatabase db;
  TRepCommunication* comm = nullptr;
  std::unique_ptr<TDBInterface> facade;

  // The facade stamps rows with clock; waits are checked every 50 ms.
  void Start(int secureCommitCount, const std::vector<std::string>& peers, const TClock& clock = TClock::System(),
             const TClock& peerClock = TClock::System()) {
    auto c = std::make_unique<TRepCommunication>(peerClock, 50);
    comm = c.get();
    c->SetPeers(peers);
    c->SetCAFile(testing::TestCerts().caCert);
    c->PingTimeoutMs = 200;
    c->StructTimeoutMs = 1000;
    facade = std::make_unique<TDBInterface>(clock, std::move(c));
    facade->SetDatabase(db.path);
    facade->SetUser("SYSDBA");
    facade->SetReplicationBind(Address(index));
    facade->SetReplicationPort(port);
    facade->SetSSLEnabled(true);
    facade->SetSSLCertificateFile(NodeCerts().cert[index]);
    facade->SetSSLPrivateKeyFile(NodeCerts().key[index]);
    facade->SetSecureCommitCount(secureCommitCount);
    facade->Replication().Sleep = [](int) {};
    facade->SetActive(true);
  }
  void Stop() {
    facade.reset();
    comm = nullptr;
  }
  TCustomLocalDatabase& Local() { return facade->LocalDB(); }
  std::unique_ptr<TRepDataset> Group(const std::string& name) {
    auto row = Local().CreateDataset("usergroups");
    row->FieldByName("name")->SetAsString(name);
    return row;
  }
  std::string Description(const std::string& id) {
    TRepDataList rows;
    Local().GetRowsByIDs("USERGROUPS", {id}, rows);
    return rows.Count() ? rows.GetItem(0).FieldByName("description")->GetAsString() : "<missing>";
  }
};

// A cluster of n loopback servers, each configured with all the others.
class TCluster {
 public:
  TCluster(int n, int secureCommitCount, const std::vector<const TClock*>& clocks = {}) : nodes_(n) {
    for (int i = 0; i < n; ++i) {
      nodes_[i].index = i + 1;
      nodes_[i].port = FreePort(Address(i + 1));
    }
    for (int i = 0; i < n; ++i)
      nodes_[i].Start(secureCommitCount, PeersOf(i), clocks.empty() ? TClock::System() : *clocks[i]);
    for (auto& node : nodes_) node.comm->PingAll();
  }
  std::vector<std::string> PeersOf(int i) const {
    std::vector<std::string> peers;
    for (size_t j = 0; j < nodes_.size(); ++j)
      if (static_cast<int>(j) != i) peers.push_back(Address(j + 1) + ":" + nodes_[j].port);
    return peers;
  }
  TNode& operator[](int i) { return nodes_[i]; }

 private:
  std::vector<TNode> nodes_;
};

}  // namespace vexo::reptest
