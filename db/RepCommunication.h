#pragma once
// The replication peer protocol: both sides of the small request/answer protocol
// by which servers of one installation exchange rows, the list of known peers with
// their liveness and clock offset, and the maintenance timer of the front end.
//
// Only configured peers take part: the listener runs only when peers are
// configured, speaks mutual TLS (every peer presents a certificate from the
// configured CA), and serves only connections that come from a configured peer's
// address; outgoing connections leave from the listen address, so each server is
// known by one address. An answer is taken only for a request this server sent
// with the matching opcode. Table names from the wire are resolved through the
// live structure before any row is made, and every count and length is bounded.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <random>
#include <set>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/ReplicationDB.h"
#include "net/CommonRequest.h"
#include "net/TCPPeerClient.h"
#include "net/TCPPeerServer.h"
#include "net/ThreadTimer.h"

namespace vexo {

class TSettings;

enum TRepCommandType : uint8_t {
  BootStrapReq = 0,
  BootStrapRes,
  HelloReq,
  HelloRes,
  DBStructReq,
  DBStructRes,
  DBHashReq,
  DBHashRes,
  DBTripleReq,
  DBTripleRes,
  DBDatasetsReq,
  DBDatasetsRes,
  DBOperReq,
  DBOperRes,
  TimeReq,
  TimeRes,
  // Asks the peer to compare its database with the sender's soon; no answer.
  CompareReq,
  CompareRes
};

// dboset: the changes of one write set (each delete with its tombstone), which the
// peer writes in one transaction and acknowledges only when all of them are written.
// dbodeletefiles, a change of a set only: a delete that the settling of a tree makes of
// a row the deleting server did not know; a series row's folder goes with it.
enum TDBOperation : uint8_t { dboinsert = 0, dboupdate = 1, dbodelete = 2, dboset = 3, dbodeletefiles = 4 };

// Texts on the wire: 32-bit signed length, then the bytes. A length that is
// negative or runs past the end raises EStreamReadError.
void WriteWireText(TByteStream& stream, const std::string& text);
std::string ReadWireText(TByteStream& stream);

struct TRepNode {
  std::string IP;
  TDateTime LastSeen = 0;  // local clock; 0 for a node read from a list
  std::string Port;
  TDateTime TimeDiff = 0;  // the peer's clock minus ours, days
};

// Active and passive peers. Answers change the lists on the connection threads
// while others read them, so every access is under the list's lock and readers get copies.
class TRepNodeList {
 public:
  explicit TRepNodeList(const TClock& clock = TClock::System()) : clock_(clock) {}

  // Records an answer from ip: active nodes are stamped, a passive one moves to the
  // active list, an unknown one is appended to it.
  void UpdateNode(const std::string& ip, const std::string& port);
  // Demotes active nodes not seen for more than ms (strictly), in order.
  void MovePassive(int ms);
  bool FindActive(const std::string& ip, TRepNode* node = nullptr) const;
  // Removes nodes whose "ip:port" is one of the addresses.
  void RemoveOwn(const std::vector<std::string>& addresses);
  // Appends the "ip"/"port" attributes of each child of the root as passive nodes;
  // stops silently at the first error, keeping what was read.
  void LoadFromString(const std::string& xml);
  std::string SaveToString() const;
  // Appends a passive node unless the ip is known.
  void AddPassive(const std::string& ip, const std::string& port);
  // Stores the difference of an active node; false when ip is not active. mean
  // receives the mean of the non-zero differences of the active nodes.
  bool SetTimeDiff(const std::string& ip, TDateTime diff, TDateTime& mean);

  std::vector<TRepNode> Active() const;
  std::vector<TRepNode> Passive() const;
  size_t ActiveCount() const;
  size_t PassiveCount() const;

 private:
  const TClock& clock_;
  mutable std::mutex lock_;
  std::vector<TRepNode> active_, passive_;
};

class TRepCommunication;

// The listener: serves requests on the worker of each peer connection.
class TRepTCPServer : public TTCPPeerServer {
 public:
  explicit TRepTCPServer(TRepCommunication& owner) : owner_(owner) {}
  ~TRepTCPServer() override;

 protected:
  void HandlePacket(std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thrd) override;

 private:
  TRepCommunication& owner_;
};

class TRepCommunication : public TReplicationPeers {
 public:
  // Bounds of what the wire may ask for.
  static constexpr uint32_t kMaxPayload = 64u * 1024 * 1024;
  static constexpr int32_t kMaxRowsPerRequest = 10000;

  // sweepIntervalMs: how often waits are checked against their deadlines.
  explicit TRepCommunication(const TClock& clock = TClock::System(), int32_t sweepIntervalMs = 1000);
  ~TRepCommunication() override;

  // Configuration, written while inactive.
  void SetListener(const TReplicationListenerSettings& settings) override;
  void SetLocalDatabase(TCustomLocalDatabase* db) override { localDB_ = db; }
  void SetCAFile(const std::string& v) { caFile_ = v; }
  void SetCAPath(const std::string& v) { caPath_ = v; }
  void SetKeyPassword(const std::string& v) { keyPassword_ = v; }
  void SetDHFile(const std::string& v) { dhFile_ = v; }
  // The peers this server replicates with, each "address:port". They start passive.
  void SetPeers(const std::vector<std::string>& peers);
  const std::vector<std::string>& ConfiguredPeers() const { return peers_; }
  // Peers and CA from the "DB/Replication" group: "Peers" (comma-separated
  // address:port), "SSL/CAFile", "SSL/CAPath".
  void ReadSettings(const TSettings& settings);
  // Read by the listener's workers and the outgoing connections' threads.
  void SetLog(TBufferedEventLog* log) override { log_ = log; }
  // Time-outs of the operations in ms (tests shorten them).
  int32_t WriteTimeoutMs = 1000;
  int32_t PingTimeoutMs = 1000;
  // How long a structure check waits for each peer's answer; a peer that answers later
  // is asked again (TReplicationDB holds replication meanwhile), not taken as different.
  std::atomic<int32_t> StructTimeoutMs{5000};
  int32_t BootStrapTimeoutMs = 5000;
  // Each request of a comparison (hash nodes, triples). One that goes unanswered is sent
  // again, kCompareAttempts times in all, within the same run (a peer under load answers
  // late); what is still unanswered then is named in a Warning and left to the next run.
  int32_t CompareTimeoutMs = 1000;
  static constexpr int kCompareAttempts = 3;
  // Each request of a comparison for whole rows it weighs before it writes them.
  int32_t FetchTimeoutMs = 3000;
  // How long a comparison waits for the rows it fetched before it settles the trees of
  // rows (db/ReplicatedTrees.h); rows still on their way leave that to the next run.
  int32_t TreeRowsWaitMs = 10000;
  // Moves the folder of a series (its URLPATH) where a local delete puts it; true when
  // it was moved. Called for series rows whose delete the settling of their tree made
  // here and the deleting server did not know, unless a series row here still names the
  // folder. Given before activation; nullptr: the files stay.
  void SetSeriesFilesRemover(std::function<bool(const std::string& url)> remove);
  // Moves the files of a series folder into another; true when none is left behind.
  // Called for the folder of a series row that went in a join of two rows of one series
  // (db/ReplicatedJoins.h) and the folder of the row kept, where they differ, right after
  // the join, and again for each move whose record is left (FinishJoinedFolderMoves)
  // until it gives true. Given before activation; nullptr: the files stay.
  void SetSeriesFolderJoiner(std::function<bool(const std::string& from, const std::string& to)> join);
  // Moves the files of every series join whose move was cut short (a crash or a stop
  // between the join's commit and the end of its move), as recorded with the joins. Each
  // comparison does so first; the program does at its start once the storage is up.
  void FinishJoinedFolderMoves();
  // Where the joiner left files behind (names the folder kept holds already: second
  // copies of objects stored on both servers, whose instance rows joined as well), they
  // go where a duplicate goes. Not from the folder of the peer's row just written: the
  // peer's store may still be writing into it (its own row names that folder until its
  // side joins, and then its move takes the copies). True when the folder went; nullptr:
  // the copies stay.
  void SetSeriesCopiesRemover(std::function<bool(const std::string& from, const std::string& to)> remove);

  // Starts the listener and the outgoing connections when peers are configured and
  // mutual TLS is set up; otherwise nothing runs (logged when peers were configured).
  void SetActive(bool active) override;
  bool Active() const { return active_; }
  bool ListenerRunning() const { return server_ != nullptr; }
  int BoundPort() const;

  void SetMinAnswers(int count) override { minAnswers_ = count < 0 ? 0 : count; }
  int MinAnswers() const { return minAnswers_; }
  TDateTime TimeOffset() const override { return timeOffset_.load(); }

  bool ReplicateInsert(const std::string& table, const TBaseDataset& row) override;
  bool ReplicateUpdate(const std::string& table, const TBaseDataset& row) override;
  bool ReplicateDelete(const std::string& table, const std::string& id) override;
  // One dboset message (several only for a set of more than kMaxPayload / 2 bytes), each
  // waited for WriteTimeoutMs and a millisecond more per change.
  bool ReplicateChanges(const std::vector<TCustomLocalDatabase::TRowWrite>& changes) override;

  int PingAll() override;
  size_t SilentPeers() const override { return nodeList_.PassiveCount(); }
  void TimeSync() override;
  // One request to each active peer, each waited for StructTimeoutMs.
  bool VerifyStructure() override;
  std::string StructureProblem() const override;
  void SetHeld(bool held) override { held_ = held; }
  bool Held() const { return held_; }
  void AskPeersToCompare() override;
  // The peer that asked is the partner of the comparison that follows.
  bool TakeComparisonRequest() override;
  bool BootStrap(const std::string& address, const std::string& port);

  TRepNodeList& NodeList() { return nodeList_; }
  std::string GetNodeListXML() const { return nodeList_.SaveToString(); }
  void SetNodeListXML(const std::string& xml);
  std::vector<std::string> OwnAddresses() const;

  // Requests used by the comparison: the children block of a node of the peer's
  // tree (false without an answer or for a leaf), the peer's triples under a prefix,
  // and rows fetched from the peer (applied when they arrive).
  bool GetRemoteDBHashNode(const TRepNode& peer, const std::string& table, const std::string& path,
                           std::string& children);
  bool GetRemoteTriples(const TRepNode& peer, const std::string& table, const std::string& prefix,
                        TDBTableRowTripleList& triples);
  void RequestRows(const TRepNode& peer, bool update, const std::string& table, const std::vector<std::string>& ids);

  // Comparison and repair: each table (tombstones first) against one random active
  // peer. Rows only at the peer and rows more than a second newer there are fetched;
  // rows only here stay (the peer fetches them in its own run). A row and a tombstone of
  // it are weighed by their time stamps, and the newer wins: a row that a tombstone here
  // is as new as or newer than is deleted here (without a second tombstone) when only
  // here, and at the peer when only there, never fetched; an older tombstone (a row
  // written again, by a restore) does not hold the row back. Rows of the trees of rows
  // (a patient, a study, an order: db/ReplicatedTrees.h) that meet a tombstone are
  // weighed with their whole tree instead, once the fetched rows are written: a tree
  // that goes goes here and at the peer, a tree that stays is made whole on both. Should
  // the comparison of a tree's table be incomplete, those trees wait for the next run.
  // Tombstones only at the peer are fetched, and those only here are sent to it. What
  // the run deletes here is deleted in one transaction once every table is compared,
  // and what it sends goes as one write set, so that neither server is left with part
  // of an order or a study. A hash node or triples request that goes unanswered is
  // asked again (CompareTimeoutMs, kCompareAttempts in all). The run ends at the first
  // table whose root the peer does not answer (then only what it deletes outside the
  // trees is done), and without repairs when the communication is stopped. Before the
  // comparison, the file moves of series joins cut short are finished.
  void CompareDatabases() override;
  // Prefixes under which the local and the peer's rows of the table may differ, each
  // request asked again while unanswered (CompareTimeoutMs). With answered given, it
  // tells whether the peer answered the request for the table's root (false: the peer
  // is not answering, the result is empty); with whole given, whether it answered every
  // request (false: some prefixes dropped out, named in a Warning).
  std::vector<std::string> GetUnequalDBHashNodes(const std::string& table, const TRepNode& peer,
                                                 bool* answered = nullptr, bool* whole = nullptr);
  // Sorts the identifiers under the prefix: only at the peer, newer at the peer
  // (by more than a second), only here.
  void CompareHashNode(const std::string& table, const std::string& prefix, const TRepNode& peer,
                       std::vector<std::string>& missing, std::vector<std::string>& unequal,
                       std::vector<std::string>& surplus);
  // Waits up to ms for the answers of the row requests sent so far (a stop ends the
  // wait); true when all arrived.
  bool WaitForRows(int ms);

  // Serving one request (on the listener's worker); the answer goes to send.
  void Serve(TTCPPeerPacket& packet, const std::string& remoteIP, const std::string& localIP,
             const std::string& localPort, const std::function<void(TTCPPeerPacket&)>& send);
  // One answer from a peer (on the thread of the outgoing connection).
  void HandleAnswer(std::unique_ptr<TTCPPeerPacket> packet);
  // True when ip is the address of a configured peer.
  bool IsConfiguredPeer(const std::string& ip) const;

 private:
  using TRowWrite = TCustomLocalDatabase::TRowWrite;
  // What a comparison run repairs once every table is compared (see CompareDatabases).
  struct TRepairs;
  // A request whose answers are checked against its opcode; released with Release.
  TBlockingRequest* Create(int32_t timeoutMs, uint8_t opcode);
  void Release(TBlockingRequest* request);
  // One request to one peer (1000 ms); true with the answer's payload.
  bool AskOne(const TRepNode& peer, uint8_t opcode, const std::string& payload, std::string& answer);
  // A request sent and not yet read; released when dropped.
  struct TRequestReleaser {
    TRepCommunication* owner = nullptr;
    void operator()(TBlockingRequest* request) const { owner->Release(request); }
  };
  using TSentRequest = std::unique_ptr<TBlockingRequest, TRequestReleaser>;
  // AskOne in two halves, so that the peer works on one request while this server
  // does something else: Ask sends (null without connections), Answer waits for
  // the answer and releases the request.
  // (timeoutMs 0: CompareTimeoutMs)
  TSentRequest Ask(const TRepNode& peer, uint8_t opcode, const std::string& payload, int32_t timeoutMs = 0);
  bool Answer(TSentRequest request, std::string& answer);
  TSentRequest AskTriples(const TRepNode& peer, const std::string& table, const std::string& prefix);
  bool ReadTriples(TSentRequest request, TDBTableRowTripleList& triples);
  // The answer of a comparison request (first: already sent; null: sent here), sent
  // again while it goes unanswered, attempts times in all; a stop ends the tries. what
  // names what the request compares, for the log. False when no answer came.
  bool AnswerRetried(TSentRequest first, const TRepNode& peer, uint8_t opcode, const std::string& payload,
                     int attempts, const std::string& what, std::string& answer);
  // The Warning for the prefixes of a table whose comparison requests went unanswered.
  std::string NotComparedText(const TRepNode& peer, const std::string& what,
                              const std::vector<std::string>& prefixes) const;
  // CompareHashNode with the peer's triples already asked for (asked again as
  // AnswerRetried does), giving the triples of the rows only at the peer (missing) and
  // only here (surplus), and where given the rows newer here (by any time); false when
  // the peer's triples did not arrive (the lists stay empty).
  bool CompareHashNode(TSentRequest remoteTriples, const TRepNode& peer, int attempts, const std::string& table,
                       const std::string& prefix, std::vector<TDBTableRowTriple>& missing,
                       std::vector<std::string>& unequal, std::vector<TDBTableRowTriple>& surplus,
                       std::vector<std::string>* newerHere = nullptr);
  // The peer's rows of the table with these identifiers, each handed to take as it is
  // read, waited for (FetchTimeoutMs per request); false when an answer did not come.
  bool FetchRows(const TRepNode& peer, const std::string& table, const std::vector<std::string>& ids,
                 const std::function<void(std::unique_ptr<TRepDataset>)>& take);
  // The trees of the rows that met a tombstone in this run, weighed whole: into the repairs.
  void SettleTrees(const TRepNode& peer, TRepairs& repairs);
  // The trees below the deletes of a received write set: the rows there that the sender
  // did not know are added to it as deletes, when the set's deletes are as new as every
  // write below them; false when a newer write below one of them keeps its tree (the set
  // is then not written). urls receives the folders of the series whose files go.
  bool SettleReceivedSet(std::vector<TRowWrite>& changes, std::vector<std::string>& urls);
  // The folders (URLPATH) of the series rows among the deletes that take their files.
  std::vector<std::string> SeriesFolders(const std::vector<TRowWrite>& changes);
  // Hands each folder no series row here names any more to the remover.
  void RemoveSeriesFiles(const std::vector<std::string>& urls);
  // Hands the folders of the series rows that went in joins of the written changes to
  // the folder joiner.
  void JoinSeriesFolders(const std::vector<TRowWrite>& changes);
  // One recorded move handed to the folder joiner (and, where it leaves files behind, to
  // the copies remover unless from is the folder of the peer's row just written); its
  // record goes once the folder is emptied.
  bool MoveJoinedFolder(const std::string& from, const std::string& to, bool peersFolder);
  // Sorts the rows of the table found only at the peer and only here by the tombstones
  // held here: into the repairs, or (rows to fetch) into fetch.
  void WeighTombstones(const std::string& table, const std::vector<TDBTableRowTriple>& missing,
                       const std::vector<TDBTableRowTriple>& surplus, TRepairs& repairs,
                       std::vector<std::string>& fetch);
  void Repair(const TRepNode& peer, TRepairs& repairs);
  void Send(const std::string& ip, const std::string& port, uint8_t opcode, int32_t id, const std::string& payload);
  bool Replicate(TDBOperation op, const std::string& table, const std::string& body);
  // A DBOperReq to the nodes; true when `answers` of them acknowledged within the time-out.
  bool SendWrite(const std::vector<TRepNode>& nodes, int answers, const std::string& payload, int32_t timeoutMs);
  // The applied changes as dboset messages to the nodes; true when each had `answers` acknowledgements.
  bool SendChanges(const std::vector<TRepNode>& nodes, int answers,
                   const std::vector<TCustomLocalDatabase::TRowWrite>& changes);
  // Hello to each node; waits for their answers (PingTimeoutMs).
  void Hello(const std::vector<TRepNode>& nodes);
  // A configured peer that is silent here sent a request: it is up again.
  void NoteCallIn(const std::string& ip);
  // Pings the silent peers that called in since, so that a push reaches a peer that
  // started after this server as soon as it has said hello.
  void PingPeersThatCalledIn();
  void UpdateNodeList(const std::string& myAddress, const std::string& peerAddress, const std::string& peerPort);
  void UpdateTimeDiff(TByteStream& payload);
  void ApplyRows(TByteStream& payload);
  void RowsApplied(int32_t id);
  // The live table of a wire name, or nullptr.
  const TDBTableStructure* WireTable(const std::string& name) const;
  // A row of the table read from the stream, or nullptr.
  std::unique_ptr<TRepDataset> ReceivedRow(const TDBTableStructure& table, TByteStream& stream);
  bool WriteReceivedRow(bool insert, const TDBTableStructure& table, TByteStream& stream);
  // A dboset's changes written in one transaction; false (nothing written) for a change
  // that cannot be read or a table the structure lacks.
  bool WriteReceivedSet(TByteStream& stream);
  void LogText(TEventType type, const std::string& text) const;

  const TClock& clock_;
  std::atomic<TBufferedEventLog*> log_{nullptr};
  TCustomLocalDatabase* localDB_ = nullptr;
  TReplicationListenerSettings listener_;
  std::string caFile_, caPath_, keyPassword_, dhFile_;
  std::vector<std::string> peers_;  // configured, "address:port"
  std::atomic<int> minAnswers_{1};
  std::atomic<TDateTime> timeOffset_{0};
  bool active_ = false;
  TRepNodeList nodeList_;
  // ownAddresses_, pending_, pendingRows_, timeStamps_, structureProblem_, comparisonAskedBy_, comparisonPartner_
  mutable std::mutex lock_;
  std::vector<std::string> ownAddresses_;
  std::string ownPort_;  // the listen port, as peers reach it
  std::map<int32_t, uint8_t> pending_;           // request id -> request opcode
  std::map<int32_t, std::string> pendingRows_;   // row request id -> table
  std::vector<TDateTime> timeStamps_;            // sent with the last TimeSync
  std::set<std::string> calledIn_;               // silent peers that sent a request
  std::string structureProblem_;                 // of the last VerifyStructure
  std::string comparisonAskedBy_;                // a peer's address, until taken
  std::string comparisonPartner_;                // taken, for the next CompareDatabases
  int comparisonAttempts_ = 0;                   // of the asked comparison that went unanswered
  static constexpr int kComparisonAttempts = 10;
  std::atomic<bool> held_{false};
  std::atomic<bool> callInWaiting_{false};       // with lock_: calledIn_ or their ping is pending
  std::mutex callInPing_;  // one push pings those peers, the others wait for its answers
  std::condition_variable rowsDone_;  // with lock_: a row answer was applied, or a stop began
  bool stopping_ = false;             // with lock_
  std::mt19937 random_;
  std::unique_ptr<TRepRequestManager> requests_;
  std::unique_ptr<TTCPPeerClientList> clients_;
  std::unique_ptr<TRepTCPServer> server_;
  std::mutex filesLock_;  // removeSeriesFiles_, joinSeriesFolders_, removeSeriesCopies_
  std::function<bool(const std::string&)> removeSeriesFiles_;
  std::function<bool(const std::string&, const std::string&)> joinSeriesFolders_;
  std::function<bool(const std::string&, const std::string&)> removeSeriesCopies_;
};

// The front end's maintenance timer: calls TReplicationDB::Timer every interval on
// a thread of its own while enabled (only with SecureCommitCount above 1).
class TReplicationTimer {
 public:
  explicit TReplicationTimer(TReplicationDB& db, int32_t intervalMs = 1000);
  ~TReplicationTimer();
  void Start();
  void Stop();

 private:
  TReplicationDB& db_;
  TThreadTimer timer_;
};

}  // namespace vexo
