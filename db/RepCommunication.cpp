#include "db/RepCommunication.h"

#include <algorithm>
#include <chrono>
#include <pugixml.hpp>
#include <sstream>

#include "base/Settings.h"
#include "base/StrUtils.h"
#include "db/ReplicatedJoins.h"
#include "db/ReplicatedTrees.h"

namespace vexo {

namespace {
constexpr double kMsPerDay = 86400000.0;
constexpr size_t kMaxPendingRowRequests = 1024;
constexpr size_t kMaxNodes = 256;

std::string HostOf(const std::string& address) {
  size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}
std::string PortOf(const std::string& address) {
  size_t colon = address.rfind(':');
  return colon == std::string::npos ? std::string() : address.substr(colon + 1);
}
}  // namespace

void WriteWireText(TByteStream& stream, const std::string& text) {
  stream.WriteValue<int32_t>(static_cast<int32_t>(text.size()));
  stream.WriteBytes(text);
}

std::string ReadWireText(TByteStream& stream) {
  int32_t len = stream.ReadValue<int32_t>();
  if (len < 0 || static_cast<size_t>(len) > stream.Remaining()) throw EStreamReadError("Stream read error");
  return stream.ReadBytes(static_cast<size_t>(len));
}

// ---------------------------------------------------------------------------
// Node list

void TRepNodeList::UpdateNode(const std::string& ip, const std::string& port) {
  std::lock_guard<std::mutex> guard(lock_);
  TDateTime now = clock_.Now();
  bool found = false;
  for (auto& n : active_)
    if (n.IP == ip) {
      n.LastSeen = now;
      found = true;
      break;
    }
  auto it = std::find_if(passive_.begin(), passive_.end(), [&](const TRepNode& n) { return n.IP == ip; });
  if (it != passive_.end()) {
    TRepNode node = *it;
    passive_.erase(it);
    node.LastSeen = now;
    active_.push_back(node);
    found = true;
  }
  if (!found && active_.size() + passive_.size() < kMaxNodes) active_.push_back(TRepNode{ip, now, port, 0});
}

void TRepNodeList::MovePassive(int ms) {
  std::lock_guard<std::mutex> guard(lock_);
  TDateTime limit = clock_.Now() - ms / kMsPerDay;
  for (auto it = active_.begin(); it != active_.end();) {
    if (it->LastSeen < limit) {
      passive_.push_back(*it);
      it = active_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TRepNodeList::FindActive(const std::string& ip, TRepNode* node) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& n : active_)
    if (n.IP == ip) {
      if (node) *node = n;
      return true;
    }
  return false;
}

void TRepNodeList::RemoveOwn(const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> guard(lock_);
  auto own = [&](const TRepNode& n) {
    return std::find(addresses.begin(), addresses.end(), n.IP + ":" + n.Port) != addresses.end();
  };
  active_.erase(std::remove_if(active_.begin(), active_.end(), own), active_.end());
  passive_.erase(std::remove_if(passive_.begin(), passive_.end(), own), passive_.end());
}

void TRepNodeList::LoadFromString(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) return;
  std::lock_guard<std::mutex> guard(lock_);
  for (pugi::xml_node child = doc.document_element().first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    pugi::xml_attribute ip = child.attribute("ip"), port = child.attribute("port");
    if (!ip || !port) return;
    if (active_.size() + passive_.size() >= kMaxNodes) return;
    passive_.push_back(TRepNode{ip.value(), 0, port.value(), 0});
  }
}

std::string TRepNodeList::SaveToString() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("nodes");
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto* list : {&active_, &passive_})
    for (const auto& n : *list) {
      pugi::xml_node e = root.append_child("node");
      e.append_attribute("ip") = n.IP.c_str();
      e.append_attribute("port") = n.Port.c_str();
    }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

void TRepNodeList::AddPassive(const std::string& ip, const std::string& port) {
  std::lock_guard<std::mutex> guard(lock_);
  auto same = [&](const TRepNode& n) { return n.IP == ip; };
  if (std::any_of(active_.begin(), active_.end(), same) || std::any_of(passive_.begin(), passive_.end(), same))
    return;
  passive_.push_back(TRepNode{ip, 0, port, 0});
}

bool TRepNodeList::SetTimeDiff(const std::string& ip, TDateTime diff, TDateTime& mean) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find_if(active_.begin(), active_.end(), [&](const TRepNode& n) { return n.IP == ip; });
  if (it == active_.end()) return false;
  it->TimeDiff = diff;
  double sum = 0;
  int count = 0;
  for (const auto& n : active_)
    if (n.TimeDiff != 0) {
      sum += n.TimeDiff;
      ++count;
    }
  mean = count ? sum / count : 0;
  return true;
}

std::vector<TRepNode> TRepNodeList::Active() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_;
}
std::vector<TRepNode> TRepNodeList::Passive() const {
  std::lock_guard<std::mutex> guard(lock_);
  return passive_;
}
size_t TRepNodeList::ActiveCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_.size();
}
size_t TRepNodeList::PassiveCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return passive_.size();
}

// ---------------------------------------------------------------------------
// Listener

TRepTCPServer::~TRepTCPServer() { StopServer(); }

void TRepTCPServer::HandlePacket(std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thrd) {
  std::string remote = thrd.GetRemoteIP();
  // Only configured peers are served; anyone else's requests go unanswered.
  if (!owner_.IsConfiguredPeer(remote)) return;
  try {
    owner_.Serve(*packet, remote, thrd.GetLocalIP(), thrd.GetLocalPort(),
                 [&thrd](TTCPPeerPacket& answer) { thrd.SendPacket(answer); });
  } catch (...) {
    // A request that cannot be served gets no answer; the requester times out.
  }
}

// ---------------------------------------------------------------------------
// Communication

TRepCommunication::TRepCommunication(const TClock& clock, int32_t sweepIntervalMs)
    : clock_(clock),
      nodeList_(clock),
      random_(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())),
      requests_(std::make_unique<TRepRequestManager>(clock, sweepIntervalMs)) {}

TRepCommunication::~TRepCommunication() { SetActive(false); }

void TRepCommunication::LogText(TEventType type, const std::string& text) const {
  if (TBufferedEventLog* log = log_.load()) log->Log(type, "[DBRepCommunication] " + text);
}

void TRepCommunication::SetListener(const TReplicationListenerSettings& settings) { listener_ = settings; }

void TRepCommunication::SetPeers(const std::vector<std::string>& peers) {
  peers_.clear();
  for (const auto& p : peers) {
    std::string t = Trim(p);
    if (!t.empty() && !HostOf(t).empty() && !PortOf(t).empty()) peers_.push_back(t);
  }
  for (const auto& p : peers_) nodeList_.AddPassive(HostOf(p), PortOf(p));
}

void TRepCommunication::ReadSettings(const TSettings& settings) {
  SetPeers(Split(settings.GetString("DB/Replication/Peers", ""), ','));
  SetCAFile(settings.GetString("DB/Replication/SSL/CAFile", ""));
  SetCAPath(settings.GetString("DB/Replication/SSL/CAPath", ""));
}

bool TRepCommunication::IsConfiguredPeer(const std::string& ip) const {
  return std::any_of(peers_.begin(), peers_.end(), [&](const std::string& p) { return HostOf(p) == ip; });
}

int TRepCommunication::BoundPort() const { return server_ ? server_->BoundPort() : 0; }

void TRepCommunication::SetActive(bool active) {
  if (active == active_) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = !active;
  }
  rowsDone_.notify_all();
  if (!active) {
    server_.reset();   // stops the listener and waits for its workers
    clients_.reset();  // joins the outgoing connections
    active_ = false;
    return;
  }
  active_ = true;
  if (peers_.empty()) return;  // nothing to replicate with: no listener
  if (!listener_.SSLEnabled || (caFile_.empty() && caPath_.empty())) {
    LogText(etError, "Replication needs TLS with a CA for the peers' certificates; the listener is not started.");
    return;
  }
  TTCPPeerClientOptions options;
  options.UseTLS = true;
  options.Tls.CAFile = caFile_;
  options.Tls.CertificateFile = listener_.SSLCertificateFile;
  options.Tls.PrivateKeyFile = listener_.SSLPrivateKeyFile;
  options.Tls.KeyPassword = keyPassword_;
  options.LocalAddress = listener_.Bind == "0.0.0.0" ? std::string() : listener_.Bind;
  options.MaxPayload = kMaxPayload;
  clients_ = std::make_unique<TTCPPeerClientList>(options);
  clients_->SetOnPacket([this](std::unique_ptr<TTCPPeerPacket> p) { HandleAnswer(std::move(p)); });

  auto server = std::make_unique<TRepTCPServer>(*this);
  server->SetPort(listener_.Port.empty() ? "6598" : listener_.Port);
  if (!listener_.Bind.empty()) server->SetBind(listener_.Bind);
  server->SetUseSSL(true);
  server->SetPrivateKeyFile(listener_.SSLPrivateKeyFile);
  server->SetCertificateFile(listener_.SSLCertificateFile);
  server->SetCAFile(caFile_);
  server->SetCAPath(caPath_);
  if (!keyPassword_.empty()) server->SetKeyPassword(keyPassword_);
  if (!dhFile_.empty()) server->SetDHFile(dhFile_);
  server->SetMaxPayload(kMaxPayload);
  if (!server->StartServer()) {
    LogText(etError, "Unable to start the replication listener: " + server->LastError());
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    ownPort_ = std::to_string(server->BoundPort());
  }
  server_ = std::move(server);
}

TBlockingRequest* TRepCommunication::Create(int32_t timeoutMs, uint8_t opcode) {
  TBlockingRequest* r = requests_->CreateRequest(timeoutMs, opcode);
  std::lock_guard<std::mutex> guard(lock_);
  pending_[r->ID()] = opcode;
  return r;
}

void TRepCommunication::Release(TBlockingRequest* request) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    pending_.erase(request->ID());
  }
  requests_->ReleaseRequest(request);
}

void TRepCommunication::Send(const std::string& ip, const std::string& port, uint8_t opcode, int32_t id,
                             const std::string& payload) {
  if (!clients_) return;
  auto packet = std::make_unique<TTCPPeerPacket>();
  packet->SetOpcode(opcode);
  packet->SetRequestID(id);
  packet->Payload().Write(payload);
  // When no connection can be had the packet is dropped; the request times out.
  clients_->SendPacket(ip, port, packet);
}

// ---------------------------------------------------------------------------
// Replicated writes

bool TRepCommunication::Replicate(TDBOperation op, const std::string& table, const std::string& body) {
  if (minAnswers_ > 0) PingPeersThatCalledIn();
  TByteStream payload;
  payload.WriteValue<uint8_t>(op);
  WriteWireText(payload, table);
  payload.WriteBytes(body);
  return SendWrite(nodeList_.Active(), minAnswers_, payload.Data(), WriteTimeoutMs);
}

bool TRepCommunication::SendWrite(const std::vector<TRepNode>& nodes, int answers, const std::string& payload,
                                  int32_t timeoutMs) {
  if (nodes.empty() || !clients_) return answers == 0;
  TBlockingRequest* r = Create(timeoutMs, DBOperReq);
  bool ok = false;
  try {
    for (const auto& n : nodes) Send(n.IP, n.Port, DBOperReq, r->ID(), payload);
    ok = answers == 0 || r->WaitForAnswers(answers);
  } catch (...) {
    Release(r);
    throw;
  }
  Release(r);
  return ok;
}

namespace {
using TRowWrite = TCustomLocalDatabase::TRowWrite;

// The largest dboset message; a larger set goes in several, each written whole.
constexpr size_t kMaxSetBytes = TRepCommunication::kMaxPayload / 2;

// One dboset message and the number of changes it carries.
struct TSetMessage {
  std::string payload;
  int32_t changes = 0;
};

// A change on the wire: its operation, its table, then the row (insert, update), or
// the identifier and the tombstone's row (delete; empty without one), each as a text.
std::string ChangeOnWire(const TRowWrite& c) {
  TByteStream out, row;
  const TDBOperation op = c.kind == TRowWrite::Insert   ? dboinsert
                          : c.kind == TRowWrite::Update ? dboupdate
                          : c.filesToo                  ? dbodeletefiles
                                                        : dbodelete;
  out.WriteValue<uint8_t>(op);
  WriteWireText(out, c.table);
  if (c.kind == TRowWrite::Delete) {
    WriteWireText(out, c.id);
    if (c.tombstone) c.tombstone->SaveToStream(row);
  } else {
    c.row->SaveToStream(row);
  }
  WriteWireText(out, row.Data());
  return out.Data();
}

// The applied changes as dboset messages: the operation, an empty table name, the
// number of changes, the changes.
std::vector<TSetMessage> SetMessages(const std::vector<TRowWrite>& changes) {
  std::vector<TSetMessage> messages;
  std::string entries;
  int32_t count = 0;
  auto flush = [&] {
    if (count == 0) return;
    TByteStream payload;
    payload.WriteValue<uint8_t>(dboset);
    WriteWireText(payload, std::string());
    payload.WriteValue<int32_t>(count);
    payload.WriteBytes(entries);
    messages.push_back({payload.Data(), count});
    entries.clear();
    count = 0;
  };
  for (const TRowWrite& c : changes) {
    if (!c.applied) continue;
    const std::string one = ChangeOnWire(c);
    if (count > 0 && entries.size() + one.size() > kMaxSetBytes) flush();
    entries += one;
    ++count;
  }
  flush();
  return messages;
}
}  // namespace

bool TRepCommunication::SendChanges(const std::vector<TRepNode>& nodes, int answers,
                                    const std::vector<TRowWrite>& changes) {
  bool all = true;
  for (const TSetMessage& m : SetMessages(changes))
    all = SendWrite(nodes, answers, m.payload, WriteTimeoutMs + m.changes) && all;
  return all;
}

bool TRepCommunication::ReplicateChanges(const std::vector<TRowWrite>& changes) {
  if (minAnswers_ > 0) PingPeersThatCalledIn();
  return SendChanges(nodeList_.Active(), minAnswers_, changes);
}

bool TRepCommunication::ReplicateInsert(const std::string& table, const TBaseDataset& row) {
  TByteStream body;
  row.SaveToStream(body);
  return Replicate(dboinsert, table, body.Data());
}

bool TRepCommunication::ReplicateUpdate(const std::string& table, const TBaseDataset& row) {
  TByteStream body;
  row.SaveToStream(body);
  return Replicate(dboupdate, table, body.Data());
}

bool TRepCommunication::ReplicateDelete(const std::string& table, const std::string& id) {
  TByteStream body;
  WriteWireText(body, id);
  return Replicate(dbodelete, table, body.Data());
}

// ---------------------------------------------------------------------------
// Serving

const TDBTableStructure* TRepCommunication::WireTable(const std::string& name) const {
  return localDB_ ? localDB_->FindTable(name) : nullptr;
}

std::unique_ptr<TRepDataset> TRepCommunication::ReceivedRow(const TDBTableStructure& table, TByteStream& stream) {
  std::unique_ptr<TRepDataset> row = localDB_->CreateDataset(table.Name());
  if (row) row->LoadFromStream(stream);
  return row;
}

bool TRepCommunication::WriteReceivedRow(bool insert, const TDBTableStructure& table, TByteStream& stream) {
  std::unique_ptr<TRepDataset> row = ReceivedRow(table, stream);
  if (!row) return false;
  std::string error;
  // Written as received: no new stamp, no push to other peers, no event. A row of a
  // study, a series or a patient may join one held here (db/ReplicatedJoins.h).
  if (JoinsPeerRows(table)) {
    std::vector<TRowWrite> change(1);
    change[0].kind = insert ? TRowWrite::Insert : TRowWrite::Update;
    change[0].table = table.Name();
    change[0].row = row.get();
    change[0].join = true;
    if (!localDB_->WriteChanges(change, error)) return false;
    JoinSeriesFolders(change);
    return true;
  }
  return insert ? localDB_->InsertDataset(table.Name(), *row, error)
                : localDB_->UpdateDataset(table.Name(), *row, error);
}

bool TRepCommunication::WriteReceivedSet(TByteStream& in) {
  const int32_t count = in.ReadValue<int32_t>();
  // Every change takes bytes of its own: a count beyond them is no set of this payload.
  if (count <= 0 || static_cast<size_t>(count) > in.Remaining()) return false;
  const TDBTableStructure* tombstones = WireTable("SYS_REP_DELETE");
  std::vector<std::unique_ptr<TRepDataset>> rows;
  std::vector<TRowWrite> changes(static_cast<size_t>(count));
  for (TRowWrite& c : changes) {
    const uint8_t op = in.ReadValue<uint8_t>();
    const TDBTableStructure* table = WireTable(ReadWireText(in));
    if (!table || !tombstones || op == dboset || op > dbodeletefiles) return false;
    c.table = table->Name();
    if (op == dbodelete || op == dbodeletefiles) {
      c.kind = TRowWrite::Delete;
      c.filesToo = op == dbodeletefiles;
      c.id = ReadWireText(in);
      TByteStream tombstone(ReadWireText(in));
      if (tombstone.Size() > 0) {
        c.tombstone = ReceivedRow(*tombstones, tombstone);
        if (!c.tombstone) return false;
      }
    } else {
      c.kind = op == dboinsert ? TRowWrite::Insert : TRowWrite::Update;
      c.join = true;
      TByteStream row(ReadWireText(in));
      rows.push_back(ReceivedRow(*table, row));
      if (!rows.back()) return false;
      c.row = rows.back().get();
    }
  }
  // The rows below the set's deletes that the sender did not know go with them, unless
  // a write below is newer than a delete: then the set is not taken, and the
  // maintenance makes that tree whole on both servers.
  std::vector<std::string> urls;
  if (!SettleReceivedSet(changes, urls)) {
    LogText(etWarning, "A write set with deletes was not taken: rows below a deleted row were written after "
                       "the delete. The maintenance settles that tree.");
    return false;
  }
  std::string error;
  // Written as received, as one transaction: all of the set or nothing.
  if (!localDB_->WriteChanges(changes, error)) return false;
  RemoveSeriesFiles(urls);
  JoinSeriesFolders(changes);
  return true;
}

std::vector<std::string> TRepCommunication::SeriesFolders(const std::vector<TRowWrite>& changes) {
  std::vector<std::string> ids;
  for (const TRowWrite& c : changes)
    if (c.kind == TRowWrite::Delete && c.filesToo && c.table == "DICOMSERIES") ids.push_back(c.id);
  std::vector<std::string> urls;
  if (ids.empty()) return urls;
  for (const auto& row : localDB_->GetLinkedRows("DICOMSERIES", "ID", ids, {"URLPATH"}))
    if (!row.values[0].empty()) urls.push_back(row.values[0]);
  return urls;
}

bool TRepCommunication::SettleReceivedSet(std::vector<TRowWrite>& changes, std::vector<std::string>& urls) {
  std::vector<std::pair<std::string, std::string>> deleted;
  std::set<std::pair<std::string, std::string>> inSet;
  TTreeSettling settling(*localDB_);
  for (const TRowWrite& c : changes) {
    if (!IsTreeTable(c.table)) continue;
    if (c.kind == TRowWrite::Delete) {
      deleted.emplace_back(c.table, c.id);
      inSet.emplace(c.table, c.id);
      settling.AddTombstone(c.table, c.id, c.tombstone);
    } else {
      settling.AddWrittenRow(TreeRowOf(c.table, *c.row, true));
    }
  }
  if (!deleted.empty()) {
    for (auto& fate : settling.Settle(deleted)) {
      const bool ofTheSet = inSet.count({fate.row.table, fate.row.id}) > 0;
      if (!fate.deleted) {
        if (ofTheSet) return false;
        continue;
      }
      if (ofTheSet || !fate.row.here) continue;
      TRowWrite c;
      c.kind = TRowWrite::Delete;
      c.table = fate.row.table;
      c.id = fate.row.id;
      c.tombstone = fate.tombstone;
      c.filesToo = fate.unknownToTheDelete;
      changes.push_back(std::move(c));
    }
  }
  urls = SeriesFolders(changes);
  return true;
}

void TRepCommunication::SetSeriesFilesRemover(std::function<bool(const std::string& url)> remove) {
  std::lock_guard<std::mutex> guard(filesLock_);
  removeSeriesFiles_ = std::move(remove);
}

void TRepCommunication::SetSeriesFolderJoiner(std::function<bool(const std::string&, const std::string&)> join) {
  std::lock_guard<std::mutex> guard(filesLock_);
  joinSeriesFolders_ = std::move(join);
}

void TRepCommunication::SetSeriesCopiesRemover(std::function<bool(const std::string&, const std::string&)> remove) {
  std::lock_guard<std::mutex> guard(filesLock_);
  removeSeriesCopies_ = std::move(remove);
}

void TRepCommunication::JoinSeriesFolders(const std::vector<TRowWrite>& changes) {
  for (const TRowWrite& c : changes)
    for (const auto& [from, to] : c.joinedFolders) {
      const TRepDataItem* written = c.row ? c.row->FieldByName("URLPATH") : nullptr;
      MoveJoinedFolder(from, to, written && written->HasValue && written->GetAsString() == from);
    }
}

void TRepCommunication::FinishJoinedFolderMoves() {
  if (!localDB_ || !localDB_->Active()) return;
  std::vector<std::pair<std::string, std::string>> moves;
  try {
    moves = RecordedFolderMoves(*localDB_);
  } catch (const std::exception& e) {
    LogText(etWarning, std::string("The moves of series files that joins left to do could not be read. ") + e.what());
    return;
  }
  for (const auto& [from, to] : moves) MoveJoinedFolder(from, to, false);
}

bool TRepCommunication::MoveJoinedFolder(const std::string& from, const std::string& to, bool peersFolder) {
  std::lock_guard<std::mutex> guard(filesLock_);
  if (!joinSeriesFolders_) return false;
  try {
    if (!joinSeriesFolders_(from, to) && (!removeSeriesCopies_ || peersFolder || !removeSeriesCopies_(from, to))) {
      LogText(etWarning, "The files of a series joined with another row of it could not all be moved from " + from +
                             " to " + to + "; the next comparison tries again.");
      return false;
    }
    ForgetFolderMove(*localDB_, from, to);
    return true;
  } catch (const std::exception& e) {
    LogText(etWarning, "The files of a series joined with another row of it could not be moved from " + from +
                           " to " + to + "; the next comparison tries again. " + e.what());
    return false;
  }
}

void TRepCommunication::RemoveSeriesFiles(const std::vector<std::string>& urls) {
  std::set<std::string> folders(urls.begin(), urls.end());
  for (const std::string& url : folders) {
    // A series stored anew under the same UIDs has the same folder: its files stay.
    if (!localDB_->GetLinkedRows("DICOMSERIES", "URLPATH", {url}, {}).empty()) continue;
    std::lock_guard<std::mutex> guard(filesLock_);
    try {
      if (removeSeriesFiles_ && removeSeriesFiles_(url))
        LogText(etInfo, "The files of a series deleted with its tree went to the DELETE area: " + url);
    } catch (const std::exception& e) {
      LogText(etWarning, "The files of a series deleted with its tree could not be moved: " + url + ". " + e.what());
    }
  }
}

void TRepCommunication::Serve(TTCPPeerPacket& packet, const std::string& remoteIP, const std::string& localIP,
                              const std::string& localPort, const std::function<void(TTCPPeerPacket&)>& send) {
  uint8_t op = packet.Opcode();
  if (op % 2 != 0 || op > CompareReq) return;
  // While held the peers' structure is not known to match this server's: their rows are
  // neither read nor written here, nor are rows of this server sent to them.
  if (held_ && (op == DBHashReq || op == DBTripleReq || op == DBDatasetsReq || op == DBOperReq)) return;
  TByteStream in(packet.Payload().Bytes());
  TByteStream out;
  switch (op) {
    case BootStrapReq:
    case HelloReq:
      NoteCallIn(remoteIP);
      WriteWireText(out, remoteIP);
      WriteWireText(out, localIP);
      WriteWireText(out, localPort);
      if (op == BootStrapReq) WriteWireText(out, GetNodeListXML());
      break;
    case DBStructReq:
      if (!localDB_) return;
      localDB_->Structure().SaveToStream(out);
      break;
    case DBHashReq: {
      const TDBTableStructure* table = WireTable(ReadWireText(in));
      std::string path = ReadWireText(in);
      if (!table || path.size() > 40) return;
      TDBHashTree* tree = localDB_->FindHashTree(table->Name());
      if (!tree) return;
      THashNode* root = tree->LockRoot();
      try {
        THashNode* node = root->FindNode(path);
        if (node && !node->IsLeaf) node->SaveChildrenToStream(out);
      } catch (...) {
        tree->Unlock();
        throw;
      }
      tree->Unlock();
      break;
    }
    case DBTripleReq: {
      const TDBTableStructure* table = WireTable(ReadWireText(in));
      std::string prefix = ReadWireText(in);
      if (!table || prefix.size() > 40) return;
      TDBTableRowTripleList triples;
      localDB_->GetRowTriples(table->Name(), prefix, triples);
      triples.SaveToStream(out);
      break;
    }
    case DBDatasetsReq: {
      uint8_t kind = in.ReadValue<uint8_t>();
      const TDBTableStructure* table = WireTable(ReadWireText(in));
      int32_t count = in.ReadValue<int32_t>();
      if (!table || count < 0 || count > kMaxRowsPerRequest) return;
      std::vector<std::string> ids;
      for (int32_t i = 0; i < count; ++i) ids.push_back(ReadWireText(in));
      TRepDataList rows;
      localDB_->GetRowsByIDs(table->Name(), ids, rows);
      out.WriteValue<uint8_t>(kind);
      WriteWireText(out, table->Name());
      for (size_t i = 0; i < rows.Count(); ++i) {
        TByteStream one;
        rows.GetItem(i).SaveToStream(one);
        out.WriteValue<int32_t>(static_cast<int32_t>(one.Size()));
        out.WriteBytes(one.Data());
      }
      break;
    }
    case DBOperReq: {
      uint8_t kind = in.ReadValue<uint8_t>();
      const std::string tableName = ReadWireText(in);
      if (!localDB_) return;
      if (kind == dboset) {
        if (!WriteReceivedSet(in)) return;
        break;
      }
      const TDBTableStructure* table = WireTable(tableName);
      if (!table) return;
      bool ok = false;
      if (kind == dboinsert || kind == dboupdate) {
        ok = WriteReceivedRow(kind == dboinsert, *table, in);
      } else if (kind == dbodelete) {
        std::string error;
        ok = localDB_->DeleteDataset(table->Name(), ReadWireText(in), error);
      }
      // The sender counts this as a copy held here, so only a write that succeeded is acknowledged.
      if (!ok) return;
      break;
    }
    case CompareReq: {
      std::lock_guard<std::mutex> guard(lock_);
      comparisonAskedBy_ = remoteIP;
      comparisonAttempts_ = 0;
      return;
    }
    case TimeReq:
      if (in.Size() != sizeof(double)) return;
      out.WriteBytes(in.Data());
      out.WriteValue<double>(clock_.UtcNow());
      WriteWireText(out, localIP);
      break;
    default:
      return;
  }
  TTCPPeerPacket answer;
  answer.SetOpcode(static_cast<uint8_t>(op + 1));
  answer.SetRequestID(packet.RequestID());
  answer.Payload().Write(out.Data());
  send(answer);
}

// ---------------------------------------------------------------------------
// Answers

void TRepCommunication::HandleAnswer(std::unique_ptr<TTCPPeerPacket> packet) {
  uint8_t op = packet->Opcode();
  try {
    if (op == TimeRes) {
      TByteStream in(packet->Payload().Bytes());
      UpdateTimeDiff(in);
      return;
    }
    bool rowsToWrite = false;
    if (op == DBDatasetsRes) {
      // Rows fetched to be written as they come, or rows a comparison waits for (below).
      std::lock_guard<std::mutex> guard(lock_);
      rowsToWrite = pendingRows_.count(packet->RequestID()) > 0;
    }
    if (rowsToWrite) {
      TByteStream in(packet->Payload().Bytes());
      try {
        ApplyRows(in);
      } catch (...) {
        RowsApplied(packet->RequestID());
        throw;
      }
      RowsApplied(packet->RequestID());
      return;
    }
    {
      // An answer counts only for a request sent with the matching opcode.
      std::lock_guard<std::mutex> guard(lock_);
      auto it = pending_.find(packet->RequestID());
      if (it == pending_.end() || it->second + 1 != op) return;
    }
    if (op == BootStrapRes || op == HelloRes) {
      if (packet->Payload().Size() < 4) throw EStreamReadError("Data is to short");
      TByteStream in(packet->Payload().Bytes());
      std::string me = ReadWireText(in), peer = ReadWireText(in), port = ReadWireText(in);
      UpdateNodeList(me, peer, port);
      packet->Payload().SetPosition(in.Position());
    } else if (op != DBStructRes && op != DBHashRes && op != DBTripleRes && op != DBOperRes && op != DBDatasetsRes) {
      throw EStreamReadError("Unknown operation.");
    }
    requests_->DispatchAnswer(std::move(packet));
  } catch (const std::exception& e) {
    LogText(etDebug, std::string("Answer dropped: ") + e.what());
  }
}

void TRepCommunication::RowsApplied(int32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  pendingRows_.erase(id);
  rowsDone_.notify_all();
}

bool TRepCommunication::WaitForRows(int ms) {
  std::unique_lock<std::mutex> guard(lock_);
  // A stop ends the wait: no row comes any more.
  rowsDone_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return pendingRows_.empty() || stopping_; });
  return pendingRows_.empty();
}

void TRepCommunication::UpdateNodeList(const std::string& myAddress, const std::string& peerAddress,
                                       const std::string& peerPort) {
  // Only configured peers become nodes.
  if (!IsConfiguredPeer(peerAddress)) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::string mine = myAddress + ":" + ownPort_;
    if (std::find(ownAddresses_.begin(), ownAddresses_.end(), mine) == ownAddresses_.end() &&
        ownAddresses_.size() < kMaxNodes)
      ownAddresses_.push_back(mine);
    if (std::find(ownAddresses_.begin(), ownAddresses_.end(), peerAddress + ":" + peerPort) != ownAddresses_.end())
      return;
  }
  nodeList_.UpdateNode(peerAddress, peerPort);
}

std::vector<std::string> TRepCommunication::OwnAddresses() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ownAddresses_;
}

void TRepCommunication::SetNodeListXML(const std::string& xml) {
  TRepNodeList read(clock_);
  read.LoadFromString(xml);
  // Nodes a peer names are taken only when they are configured here.
  for (const auto& n : read.Passive())
    if (IsConfiguredPeer(n.IP)) nodeList_.AddPassive(n.IP, n.Port);
  nodeList_.RemoveOwn(OwnAddresses());
}

void TRepCommunication::UpdateTimeDiff(TByteStream& payload) {
  TDateTime t3 = clock_.UtcNow();
  double t1 = payload.ReadValue<double>();
  double t2 = payload.ReadValue<double>();
  std::string address = ReadWireText(payload);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only answers to a time request this server sent in its last round.
    if (std::find(timeStamps_.begin(), timeStamps_.end(), t1) == timeStamps_.end()) return;
  }
  TDateTime diff = t2 - (t1 + t3) / 2, mean = 0;
  if (nodeList_.SetTimeDiff(address, diff, mean)) timeOffset_ = mean;
}

void TRepCommunication::ApplyRows(TByteStream& in) {
  uint8_t kind = in.ReadValue<uint8_t>();
  const TDBTableStructure* table = WireTable(ReadWireText(in));
  if (!table || (kind != 0 && kind != 1)) return;
  while (in.Remaining() > 0) {
    int32_t size = in.ReadValue<int32_t>();
    if (size < 0 || static_cast<size_t>(size) > in.Remaining()) return;
    TByteStream one(in.ReadBytes(static_cast<size_t>(size)));
    WriteReceivedRow(kind == 0, *table, one);
  }
}

// ---------------------------------------------------------------------------
// Peer list operations

bool TRepCommunication::BootStrap(const std::string& address, const std::string& port) {
  if (!clients_) return false;
  TBlockingRequest* r = Create(BootStrapTimeoutMs, BootStrapReq);
  bool ok = false;
  try {
    Send(address, port, BootStrapReq, r->ID(), std::string());
    if (r->WaitForAnswers(1)) {
      TPeerPacket* answer = r->GetAnswer(0);
      TByteStream in(answer->Payload().Bytes());
      in.Seek(answer->Payload().Position());
      SetNodeListXML(ReadWireText(in));
      ok = true;
    }
  } catch (...) {
    Release(r);
    throw;
  }
  Release(r);
  return ok;
}

void TRepCommunication::Hello(const std::vector<TRepNode>& nodes) {
  if (nodes.empty() || !clients_) return;
  TSentRequest r(Create(PingTimeoutMs, HelloReq), TRequestReleaser{this});
  for (const auto& n : nodes) Send(n.IP, n.Port, HelloReq, r->ID(), std::string());
  r->WaitForAnswers(static_cast<int32_t>(nodes.size()));
}

int TRepCommunication::PingAll() {
  if (!clients_) return 0;
  std::vector<TRepNode> nodes = nodeList_.Active();
  std::vector<TRepNode> passive = nodeList_.Passive();
  nodes.insert(nodes.end(), passive.begin(), passive.end());
  Hello(nodes);
  nodeList_.MovePassive(20000);
  return static_cast<int>(nodeList_.ActiveCount());
}

void TRepCommunication::NoteCallIn(const std::string& ip) {
  if (!IsConfiguredPeer(ip) || nodeList_.FindActive(ip)) return;
  std::lock_guard<std::mutex> guard(lock_);
  calledIn_.insert(ip);  // at most the configured peers
  callInWaiting_ = true;
}

void TRepCommunication::PingPeersThatCalledIn() {
  if (!callInWaiting_) return;  // the common case: a write takes no lock here
  std::lock_guard<std::mutex> one(callInPing_);
  std::set<std::string> ips;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ips.swap(calledIn_);
  }
  std::vector<TRepNode> nodes;
  for (const auto& n : nodeList_.Passive())
    if (ips.count(n.IP)) nodes.push_back(n);
  if (!nodes.empty() && clients_) {
    Hello(nodes);
    TimeSync();  // the rows written from now on are stamped with an offset that counts it
  }
  // Writes that came meanwhile waited for these answers; they go on without asking.
  std::lock_guard<std::mutex> guard(lock_);
  if (calledIn_.empty()) callInWaiting_ = false;
}

bool TRepCommunication::VerifyStructure() {
  std::vector<TRepNode> nodes = nodeList_.Active();
  std::string problem;
  if (!nodes.empty() && clients_ && localDB_) {
    // A request of its own to each peer, so that each answer is known by its sender.
    const int32_t limit = StructTimeoutMs;
    std::vector<TSentRequest> asked;
    for (const auto& n : nodes) {
      asked.emplace_back(Create(limit, DBStructReq), TRequestReleaser{this});
      Send(n.IP, n.Port, DBStructReq, asked.back()->ID(), std::string());
    }
    TByteStream local;
    localDB_->Structure().SaveToStream(local);
    std::string differ, silent;
    for (size_t i = 0; i < nodes.size(); ++i) {
      const std::string name = nodes[i].IP + ":" + nodes[i].Port;
      if (!asked[i]->WaitForAnswers(1))
        silent += (silent.empty() ? "" : ", ") + name;
      else if (asked[i]->GetAnswer(0)->Payload().Bytes() != local.Data())
        differ += (differ.empty() ? "" : ", ") + name;
    }
    if (!differ.empty())
      problem = "the table structure of " + differ + " differs from this server's (another release of the program)";
    if (!silent.empty())
      problem += (problem.empty() ? "" : "; ") + silent +
                 " did not answer the request for its table structure within " + std::to_string(limit) + " ms";
  }
  std::lock_guard<std::mutex> guard(lock_);
  structureProblem_ = problem;
  return problem.empty();
}

std::string TRepCommunication::StructureProblem() const {
  std::lock_guard<std::mutex> guard(lock_);
  return structureProblem_;
}

void TRepCommunication::AskPeersToCompare() {
  if (!clients_) return;
  for (const auto& n : nodeList_.Active()) Send(n.IP, n.Port, CompareReq, 0, std::string());
}

bool TRepCommunication::TakeComparisonRequest() {
  std::string asker;
  {
    std::lock_guard<std::mutex> guard(lock_);
    asker = comparisonAskedBy_;
  }
  // A peer that is silent here now (its connection was the one before its restart) keeps
  // its request until it answers a ping again.
  if (asker.empty() || !nodeList_.FindActive(asker)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (comparisonAskedBy_ != asker) return false;
  comparisonPartner_ = asker;
  comparisonAskedBy_.clear();
  return true;
}

void TRepCommunication::TimeSync() {
  if (!clients_) return;
  double now = clock_.UtcNow();
  {
    std::lock_guard<std::mutex> guard(lock_);
    timeStamps_.assign(1, now);
  }
  TByteStream payload;
  payload.WriteValue<double>(now);
  for (const auto& n : nodeList_.Active()) Send(n.IP, n.Port, TimeReq, 0, payload.Data());
}

// ---------------------------------------------------------------------------
// Comparison requests

namespace {

// The table and the identifier prefix (or hash node path) a comparison request names.
std::string ComparePayload(const std::string& table, const std::string& prefix) {
  TByteStream payload;
  WriteWireText(payload, table);
  WriteWireText(payload, prefix);
  return payload.Data();
}

bool LoadTriples(const std::string& answer, TDBTableRowTripleList& triples) {
  TByteStream in(answer);
  try {
    triples.LoadFromStream(in);
    return true;
  } catch (const EStreamReadError&) {
    return false;
  }
}

}  // namespace

TRepCommunication::TSentRequest TRepCommunication::Ask(const TRepNode& peer, uint8_t opcode,
                                                       const std::string& payload, int32_t timeoutMs) {
  if (!clients_) return nullptr;
  TSentRequest request(Create(timeoutMs > 0 ? timeoutMs : CompareTimeoutMs, opcode), TRequestReleaser{this});
  Send(peer.IP, peer.Port, opcode, request->ID(), payload);
  return request;
}

bool TRepCommunication::Answer(TSentRequest request, std::string& answer) {
  if (!request || !request->WaitForAnswers(1)) return false;
  answer = request->GetAnswer(0)->Payload().Bytes();
  return true;
}

bool TRepCommunication::AskOne(const TRepNode& peer, uint8_t opcode, const std::string& payload,
                               std::string& answer) {
  return Answer(Ask(peer, opcode, payload), answer);
}

bool TRepCommunication::AnswerRetried(TSentRequest first, const TRepNode& peer, uint8_t opcode,
                                      const std::string& payload, int attempts, const std::string& what,
                                      std::string& answer) {
  TSentRequest request = first ? std::move(first) : Ask(peer, opcode, payload);
  for (int attempt = 1;; ++attempt) {
    if (Answer(std::move(request), answer)) return true;
    if (attempt >= attempts || !active_ || !clients_) return false;
    LogText(etDebug, "CompareDatabase - " + peer.IP + ":" + peer.Port + " did not answer the request for " + what +
                         " in time; asked again.");
    request = Ask(peer, opcode, payload);
  }
}

std::string TRepCommunication::NotComparedText(const TRepNode& peer, const std::string& what,
                                               const std::vector<std::string>& prefixes) const {
  constexpr size_t kNamed = 8;
  std::string list;
  for (size_t i = 0; i < prefixes.size() && i < kNamed; ++i) list += (i ? ", \"" : "\"") + prefixes[i] + "\"";
  if (prefixes.size() > kNamed) list += " and " + std::to_string(prefixes.size() - kNamed) + " more";
  return "CompareDatabase - " + peer.IP + ":" + peer.Port + " did not answer for " + what + " below " + list +
         " (asked " + std::to_string(kCompareAttempts) +
         " times); those rows are compared at the next maintenance run.";
}

bool TRepCommunication::GetRemoteDBHashNode(const TRepNode& peer, const std::string& table, const std::string& path,
                                            std::string& children) {
  // An empty answer (the node is a leaf there) counts as none.
  return AskOne(peer, DBHashReq, ComparePayload(table, path), children) &&
         children.size() == THashNode::kChildrenStreamSize;
}

TRepCommunication::TSentRequest TRepCommunication::AskTriples(const TRepNode& peer, const std::string& table,
                                                              const std::string& prefix) {
  return Ask(peer, DBTripleReq, ComparePayload(table, prefix));
}

bool TRepCommunication::ReadTriples(TSentRequest request, TDBTableRowTripleList& triples) {
  std::string answer;
  return Answer(std::move(request), answer) && LoadTriples(answer, triples);
}

bool TRepCommunication::GetRemoteTriples(const TRepNode& peer, const std::string& table, const std::string& prefix,
                                         TDBTableRowTripleList& triples) {
  return ReadTriples(AskTriples(peer, table, prefix), triples);
}

void TRepCommunication::RequestRows(const TRepNode& peer, bool update, const std::string& table,
                                    const std::vector<std::string>& ids) {
  if (!clients_ || ids.empty()) return;
  for (size_t start = 0; start < ids.size(); start += kMaxRowsPerRequest) {
    size_t end = std::min(ids.size(), start + kMaxRowsPerRequest);
    TByteStream payload;
    payload.WriteValue<uint8_t>(update ? 1 : 0);
    WriteWireText(payload, table);
    payload.WriteValue<int32_t>(static_cast<int32_t>(end - start));
    for (size_t i = start; i < end; ++i) WriteWireText(payload, ids[i]);
    // Nothing waits: the rows are written when they arrive.
    TBlockingRequest* r = requests_->CreateRequest(1000, DBDatasetsReq);
    int32_t id = r->ID();
    requests_->ReleaseRequest(r);
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (pendingRows_.size() >= kMaxPendingRowRequests) pendingRows_.erase(pendingRows_.begin());
      pendingRows_[id] = table;
    }
    Send(peer.IP, peer.Port, DBDatasetsReq, id, payload.Data());
  }
}

// ---------------------------------------------------------------------------
// Comparison and repair

std::vector<std::string> TRepCommunication::GetUnequalDBHashNodes(const std::string& table, const TRepNode& peer,
                                                                   bool* answered, bool* whole) {
  if (answered != nullptr) *answered = true;
  if (whole != nullptr) *whole = true;
  std::vector<std::string> result;
  TDBHashTree* local = localDB_ ? localDB_->FindHashTree(table) : nullptr;
  if (!local) throw HashTreeException("No hash tree for table " + table);
  std::vector<std::string> work{std::string()};
  // Once a request went unanswered every time, the peer is asked once for each of the
  // table's other nodes: a peer that went away costs a time-out each, not several.
  int attempts = kCompareAttempts;
  std::vector<std::string> unanswered;
  for (size_t next = 0; next < work.size(); ++next) {
    std::string prefix = work[next];
    std::string children;
    const bool replied = AnswerRetried(nullptr, peer, DBHashReq, ComparePayload(table, prefix), attempts,
                                       "the hash node \"" + prefix + "\" of " + table, children);
    // An empty answer (the node is a leaf there) counts as none.
    if (!replied || children.size() != THashNode::kChildrenStreamSize) {
      if (next == 0 && answered != nullptr) *answered = false;
      if (whole != nullptr) *whole = false;
      if (!replied) {
        attempts = 1;
        // The root's answer decides whether the run goes on: its caller says so.
        if (next > 0) unanswered.push_back(prefix);
      }
      continue;  // this prefix drops out
    }
    THashNode remote(0, 0);
    TByteStream in(children);
    remote.LoadChildrenFromStream(in);
    THashNode* root = local->LockRoot();
    try {
      THashNode* node = root->FindNode(prefix);
      if (node->IsLeaf) {
        for (int i = 0; i < THashNode::kChildCount; ++i) result.push_back(prefix + Format("%.2X", i));
      } else {
        for (int i = 0; i < THashNode::kChildCount; ++i) {
          THashNode* theirs = remote.GetChild(i);
          if (theirs->Hash == node->GetChild(i)->Hash) continue;
          std::string child = prefix + Format("%.2X", i);
          // Identifiers have 20 bytes: no walk goes deeper than that.
          if (theirs->IsLeaf || child.size() >= 40)
            result.push_back(child);
          else
            work.push_back(child);
        }
      }
    } catch (...) {
      local->Unlock();
      throw;
    }
    local->Unlock();
  }
  if (!unanswered.empty()) LogText(etWarning, NotComparedText(peer, "the hash nodes of " + table, unanswered));
  return result;
}

void TRepCommunication::CompareHashNode(const std::string& table, const std::string& prefix, const TRepNode& peer,
                                        std::vector<std::string>& missing, std::vector<std::string>& unequal,
                                        std::vector<std::string>& surplus) {
  std::vector<TDBTableRowTriple> onlyThere, onlyHere;
  CompareHashNode(AskTriples(peer, table, prefix), peer, kCompareAttempts, table, prefix, onlyThere, unequal,
                  onlyHere);
  for (const auto& t : onlyThere) missing.push_back(t.ID);
  for (const auto& t : onlyHere) surplus.push_back(t.ID);
}

bool TRepCommunication::CompareHashNode(TSentRequest remoteTriples, const TRepNode& peer, int attempts,
                                        const std::string& table, const std::string& prefix,
                                        std::vector<TDBTableRowTriple>& missing, std::vector<std::string>& unequal,
                                        std::vector<TDBTableRowTriple>& surplus, std::vector<std::string>* newerHere) {
  // The local rows are read while the peer looks up its own.
  TDBTableRowTripleList local;
  localDB_->GetRowTriples(table, prefix, local);
  TDBTableRowTripleList remote;
  std::string answer;
  if (!AnswerRetried(std::move(remoteTriples), peer, DBTripleReq, ComparePayload(table, prefix), attempts,
                     "the rows of " + table + " below \"" + prefix + "\"", answer) ||
      !LoadTriples(answer, remote))
    return false;
  std::map<std::string, size_t> remoteByID;
  for (size_t i = 0; i < remote.Count(); ++i) remoteByID.emplace(remote.Items(i).ID, i);
  std::vector<bool> matched(remote.Count(), false);
  for (size_t i = 0; i < local.Count(); ++i) {
    const TDBTableRowTriple& mine = local.Items(i);
    auto it = remoteByID.find(mine.ID);
    if (it == remoteByID.end()) {
      surplus.push_back(mine);
      continue;
    }
    const TDBTableRowTriple& theirs = remote.Items(it->second);
    if (theirs.Hash != mine.Hash && mine.LastUpdate + 1.0 / 86400 < theirs.LastUpdate) unequal.push_back(mine.ID);
    if (newerHere && theirs.Hash != mine.Hash && theirs.LastUpdate < mine.LastUpdate) newerHere->push_back(mine.ID);
    matched[it->second] = true;
  }
  for (size_t i = 0; i < remote.Count(); ++i)
    if (!matched[i]) missing.push_back(remote.Items(i));
  return true;
}

struct TRepCommunication::TRepairs {
  // Deletes of rows only here that a tombstone here is as new as (it is kept as it is),
  // and what the settling of the trees writes here.
  std::vector<TRowWrite> here;
  // The write set for the peer: the tombstones only here, then the deletes of the rows
  // only there that a tombstone here is as new as, each with that tombstone, and what the
  // settling of the trees writes there.
  std::vector<TRowWrite> peer;
  std::vector<std::unique_ptr<TBaseDataset>> rows;  // the rows the writes borrow
  // Rows of the trees that met a tombstone here: the rows with a tombstone (here or
  // only at the peer), the rows with a tombstone only at the peer, and the rows only here.
  std::vector<std::pair<std::string, std::string>> treeRows;
  std::map<std::string, std::vector<std::string>> treeRowsThere;
  std::vector<std::pair<std::string, std::string>> onlyHere;
  // False when a table of the trees was not compared whole: its trees wait.
  bool treesWhole = true;
  // False when tombstones fetched from the peer had not arrived before the other tables
  // were compared: rows of the trees are then neither fetched nor settled.
  bool tombstonesWhole = true;
  std::vector<std::string> seriesFolders;  // of the series deleted here that take their files
  // Rows of the trees that the peer holds in an older version, by table: a row moved to
  // another parent here (a study a merge moved to the surviving patient) that the peer
  // still holds below a row it is sent the delete of.
  std::map<std::string, std::vector<std::string>> newerHere;
};

void TRepCommunication::WeighTombstones(const std::string& table, const std::vector<TDBTableRowTriple>& missing,
                                        const std::vector<TDBTableRowTriple>& surplus, TRepairs& repairs,
                                        std::vector<std::string>& fetch) {
  if (IsTreeTable(table)) {
    // A row that meets a tombstone is weighed with its tree (SettleTrees); the others
    // are fetched, or wait for the peer's own run. Without every tombstone here, a row
    // fetched could be one deleted: the trees wait for the next run.
    if (!repairs.tombstonesWhole) {
      repairs.treesWhole = false;
      return;
    }
    std::vector<std::string> ids;
    for (const auto* list : {&missing, &surplus})
      for (const auto& t : *list) ids.push_back(t.ID);
    const auto tombstones = localDB_->NewestTombstones(table, ids);
    for (const auto& t : missing) {
      if (tombstones.count(t.ID)) {
        repairs.treeRows.emplace_back(table, t.ID);
        repairs.treeRowsThere[table].push_back(t.ID);
      } else {
        fetch.push_back(t.ID);
      }
    }
    for (const auto& t : surplus) {
      repairs.onlyHere.emplace_back(table, t.ID);
      if (tombstones.count(t.ID)) repairs.treeRows.emplace_back(table, t.ID);
    }
    return;
  }
  if (table == "SYS_REP_DELETE") {
    // Tombstones are rows that never change: each server keeps every one it has seen
    // until its purge, and the two sides exchange what only one holds, unless it is
    // old enough for the purge (the other server purged it, or is about to).
    const TDateTime purged = localDB_->TombstonePurgeTime();
    for (const auto& t : missing)
      if (t.LastUpdate >= purged) fetch.push_back(t.ID);
    std::vector<std::string> ids;
    for (const auto& t : surplus)
      if (t.LastUpdate >= purged) ids.push_back(t.ID);
    if (ids.empty()) return;
    TRepDataList rows;
    localDB_->GetRowsByIDs(table, ids, rows);
    for (size_t i = 0; i < rows.Count(); ++i) {
      repairs.rows.push_back(rows.GetItem(i).Clone());
      repairs.peer.push_back({TRowWrite::Insert, table, repairs.rows.back().get(), "", true, nullptr});
    }
    return;
  }
  std::vector<std::string> ids;
  for (const auto* list : {&missing, &surplus})
    for (const auto& t : *list) ids.push_back(t.ID);
  const auto tombstones = localDB_->NewestTombstones(table, ids);
  // The tombstone that deleted the row: one as new as the row or newer. A row written
  // after its tombstone (brought back by a restore) is not deleted by it.
  auto deletedBy = [&](const TDBTableRowTriple& row) -> std::shared_ptr<const TBaseDataset> {
    auto it = tombstones.find(row.ID);
    if (it == tombstones.end() || it->second->GetItem(2).GetAsDateTime() < row.LastUpdate) return nullptr;
    return it->second;
  };
  for (const auto& t : missing) {
    if (auto tombstone = deletedBy(t))
      repairs.peer.push_back({TRowWrite::Delete, table, nullptr, t.ID, true, std::move(tombstone)});
    else
      fetch.push_back(t.ID);
  }
  for (const auto& t : surplus)
    if (auto tombstone = deletedBy(t))
      repairs.here.push_back({TRowWrite::Delete, table, nullptr, t.ID, false, std::move(tombstone)});
}

bool TRepCommunication::FetchRows(const TRepNode& peer, const std::string& table, const std::vector<std::string>& ids,
                                  const std::function<void(std::unique_ptr<TRepDataset>)>& take) {
  const TDBTableStructure* t = WireTable(table);
  if (!t) return false;
  // Small requests, each answered well within its time-out, so that a stop does not
  // wait long for the one on its way.
  constexpr size_t kPerRequest = 250;
  for (size_t start = 0; start < ids.size(); start += kPerRequest) {
    const size_t end = std::min(ids.size(), start + kPerRequest);
    TByteStream payload;
    payload.WriteValue<uint8_t>(0);
    WriteWireText(payload, t->Name());
    payload.WriteValue<int32_t>(static_cast<int32_t>(end - start));
    for (size_t i = start; i < end; ++i) WriteWireText(payload, ids[i]);
    std::string answer;
    if (!Answer(Ask(peer, DBDatasetsReq, payload.Data(), FetchTimeoutMs), answer)) return false;
    try {
      TByteStream in(answer);
      in.ReadValue<uint8_t>();
      if (WireTable(ReadWireText(in)) != t) return false;
      while (in.Remaining() > 0) {
        const int32_t size = in.ReadValue<int32_t>();
        if (size < 0 || static_cast<size_t>(size) > in.Remaining()) return false;
        TByteStream one(in.ReadBytes(static_cast<size_t>(size)));
        std::unique_ptr<TRepDataset> row = ReceivedRow(*t, one);
        if (!row) return false;
        take(std::move(row));
      }
    } catch (const EStreamReadError&) {
      return false;
    }
  }
  return true;
}

void TRepCommunication::SettleTrees(const TRepNode& peer, TRepairs& repairs) {
  if (repairs.treeRows.empty()) return;
  if (!repairs.treesWhole) {
    LogText(etInfo, "CompareDatabase - The rows of patients, studies and orders that meet a delete wait for the "
                    "next run: " + peer.IP + ":" + peer.Port + " did not answer every request.");
    return;
  }
  auto waitForNextRun = [&](const std::string& why) {
    LogText(etInfo, "CompareDatabase - The rows of patients, studies and orders that meet a delete wait for the "
                    "next run: " + peer.IP + ":" + peer.Port + " " + why + ".");
  };
  TTreeSettling settling(*localDB_);
  // The peer's rows are kept for their place in the trees only (a delete made here while
  // the peer was away may have many); the few that a tree keeps are fetched again below.
  for (const auto& [table, ids] : repairs.treeRowsThere) {
    auto place = [&, &table = table](std::unique_ptr<TRepDataset> row) {
      settling.AddPeerRow(TreeRowOf(table, *row, false));
    };
    if (!FetchRows(peer, table, ids, place)) return waitForNextRun("did not send the rows asked for");
  }
  for (const auto& [table, id] : repairs.onlyHere) settling.AddOnlyHere(table, id);
  // The rows fetched in this run are part of the trees.
  if (!WaitForRows(TreeRowsWaitMs)) return waitForNextRun("has not sent all rows asked for yet");
  // Into the repairs only once the whole plan is made.
  std::vector<TRowWrite> here, there;
  std::vector<std::string> folders;
  std::map<std::string, std::vector<std::string>> fetchHere, sendThere;  // kept rows, by table
  for (auto& fate : settling.Settle(repairs.treeRows)) {
    const TTreeRow& row = fate.row;
    if (fate.deleted) {
      TRowWrite c;
      c.kind = TRowWrite::Delete;
      c.table = row.table;
      c.id = row.id;
      c.tombstone = fate.tombstone;
      c.filesToo = fate.unknownToTheDelete;
      if (row.there) {
        c.applied = true;
        there.push_back(c);
        c.applied = false;
      }
      if (row.here) {
        if (c.filesToo && !row.url.empty()) folders.push_back(row.url);
        here.push_back(std::move(c));
      }
    } else if (!row.here) {
      fetchHere[row.table].push_back(row.id);
    } else if (!row.there) {
      sendThere[row.table].push_back(row.id);
    }
  }
  for (const auto& [table, ids] : fetchHere) {
    auto keep = [&, &table = table](std::unique_ptr<TRepDataset> row) {
      here.push_back({TRowWrite::Insert, table, row.get(), "", false, nullptr});
      here.back().join = true;
      repairs.rows.push_back(std::move(row));
    };
    if (!FetchRows(peer, table, ids, keep)) return waitForNextRun("did not send the rows asked for");
  }
  // A row below a row deleted there that a newer write here moved to another parent
  // (a merge's move of a study) is not the delete's: it goes to the peer first, in the
  // set of the deletes, so that the peer settles them with the row where it is now.
  std::set<std::string> deletedThere;
  for (const TRowWrite& c : there)
    if (c.kind == TRowWrite::Delete) deletedThere.insert(c.table);
  std::vector<TRowWrite> moved;
  for (const TTreeLink& link : TreeLinks()) {
    auto newer = repairs.newerHere.find(link.child);
    if (!deletedThere.count(link.parent) || newer == repairs.newerHere.end() || newer->second.empty()) continue;
    TRepDataList rows;
    localDB_->GetRowsByIDs(link.child, newer->second, rows);
    for (size_t i = 0; i < rows.Count(); ++i) {
      repairs.rows.push_back(rows.GetItem(i).Clone());
      moved.push_back({TRowWrite::Update, link.child, repairs.rows.back().get(), "", true, nullptr});
    }
  }
  there.insert(there.begin(), moved.begin(), moved.end());
  for (const auto& [table, ids] : sendThere) {
    TRepDataList rows;
    localDB_->GetRowsByIDs(table, ids, rows);
    for (size_t i = 0; i < rows.Count(); ++i) {
      repairs.rows.push_back(rows.GetItem(i).Clone());
      there.push_back({TRowWrite::Insert, table, repairs.rows.back().get(), "", true, nullptr});
    }
  }
  repairs.here.insert(repairs.here.end(), here.begin(), here.end());
  repairs.peer.insert(repairs.peer.end(), there.begin(), there.end());
  repairs.seriesFolders.insert(repairs.seriesFolders.end(), folders.begin(), folders.end());
}

void TRepCommunication::Repair(const TRepNode& peer, TRepairs& repairs) {
  std::string error;
  if (!repairs.here.empty()) {
    if (localDB_->WriteChanges(repairs.here, error)) {
      RemoveSeriesFiles(repairs.seriesFolders);
      JoinSeriesFolders(repairs.here);
    } else {
      LogText(etWarning, "CompareDatabase - Writing the repairs of this server failed: " + error);
    }
  }
  if (!repairs.peer.empty() && !SendChanges({peer}, 1, repairs.peer))
    LogText(etWarning, "CompareDatabase - " + peer.IP + ":" + peer.Port +
                           " did not take the deletes made here; the next run sends them again.");
}

void TRepCommunication::CompareDatabases() {
  std::vector<TRepNode> nodes = nodeList_.Active();
  if (!localDB_ || !clients_) return;
  // Files of series joins that a crash or a stop cut short are moved before anything else.
  FinishJoinedFolderMoves();
  TRepNode peer;
  bool asked = false;
  {
    // A peer that asked for this run (its replication resumed) is compared with.
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& n : nodes)
      if (n.IP == comparisonPartner_) {
        peer = n;
        asked = true;
      }
    // One that went silent in this run's ping keeps its request until it answers again
    // (a few times at most), instead of waiting for the next maintenance run.
    if (!asked && !comparisonPartner_.empty() && comparisonAskedBy_.empty() &&
        ++comparisonAttempts_ < kComparisonAttempts)
      comparisonAskedBy_ = comparisonPartner_;
    comparisonPartner_.clear();
  }
  if (nodes.empty()) return;
  if (!asked) peer = nodes[std::uniform_int_distribution<size_t>(0, nodes.size() - 1)(random_)];
  std::vector<std::string> tables;
  for (const auto& t : localDB_->Structure().Tables) tables.push_back(t->Name());
  TRepairs repairs;
  bool answering = true;
  {
    // Rows asked for by an earlier run that never came are not waited for.
    std::lock_guard<std::mutex> guard(lock_);
    pendingRows_.clear();
  }
  for (const auto& table : tables) {
    if (!active_) return;
    bool tombstones = table == "SYS_REP_DELETE";
    const bool tree = IsTreeTable(table);
    try {
      bool answered = true, whole = true;
      std::vector<std::string> prefixes = GetUnequalDBHashNodes(table, peer, &answered, &whole);
      if (tree && !whole) repairs.treesWhole = false;
      if (!answered) {
        // A peer that does not answer would cost a time-out for every table, and a
        // server stopping meanwhile waits for this run; the next run asks again.
        LogText(etWarning, "CompareDatabase - " + peer.IP + ":" + peer.Port + " did not answer for " + table +
                               " (asked " + std::to_string(kCompareAttempts) +
                               " times); the comparison ends here until the next maintenance run.");
        answering = false;
        break;
      }
      TSentRequest next;
      if (!prefixes.empty()) next = AskTriples(peer, table, prefixes.front());
      int attempts = kCompareAttempts;  // as for the hash nodes
      std::vector<std::string> unanswered;
      for (size_t i = 0; i < prefixes.size(); ++i) {
        const std::string& prefix = prefixes[i];
        // The peer looks up the next prefix's triples while this one is compared and repaired.
        TSentRequest current = std::move(next);
        if (i + 1 < prefixes.size()) next = AskTriples(peer, table, prefixes[i + 1]);
        std::vector<TDBTableRowTriple> missing, surplus;
        std::vector<std::string> unequal, fetch;
        if (!CompareHashNode(std::move(current), peer, attempts, table, prefix, missing, unequal, surplus,
                             tree ? &repairs.newerHere[table] : nullptr)) {
          attempts = 1;
          unanswered.push_back(prefix);
          if (tree) repairs.treesWhole = false;
        }
        WeighTombstones(table, missing, surplus, repairs, fetch);
        if (!fetch.empty()) RequestRows(peer, false, table, fetch);
        if (!unequal.empty()) RequestRows(peer, true, table, unequal);
      }
      if (!unanswered.empty()) LogText(etWarning, NotComparedText(peer, "the rows of " + table, unanswered));
      // The tombstones fetched now decide what the other tables delete, so they
      // must be in place before those tables are compared.
      if (tombstones && !WaitForRows(TreeRowsWaitMs)) repairs.tombstonesWhole = false;
    } catch (const std::exception& e) {
      if (tree) repairs.treesWhole = false;
      LogText(etWarning, std::string("CompareDatabase - Exception! Message: ") + e.what());
    }
  }
  if (!answering) {
    repairs.peer.clear();  // sent again by the next run
    // A peer that asked for this run and did not answer (busy) is compared with again
    // once it answers a ping, a few times at most.
    std::lock_guard<std::mutex> guard(lock_);
    if (asked && comparisonAskedBy_.empty() && ++comparisonAttempts_ < kComparisonAttempts)
      comparisonAskedBy_ = peer.IP;
  }
  try {
    if (answering) SettleTrees(peer, repairs);
  } catch (const std::exception& e) {
    LogText(etWarning, std::string("CompareDatabase - Exception! Message: ") + e.what());
  }
  try {
    Repair(peer, repairs);
  } catch (const std::exception& e) {
    LogText(etWarning, std::string("CompareDatabase - Exception! Message: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// Maintenance timer

TReplicationTimer::TReplicationTimer(TReplicationDB& db, int32_t intervalMs) : db_(db) {
  timer_.SetInterval(intervalMs);
  timer_.SetOnTimer([this](TThreadTimerDriver&) { db_.Timer(); });
}

TReplicationTimer::~TReplicationTimer() { timer_.SetEnabled(false); }

void TReplicationTimer::Start() {
  if (db_.SecureCommitCount() > 1) timer_.SetEnabled(true);
}

void TReplicationTimer::Stop() { timer_.SetEnabled(false); }

}  // namespace vexo
