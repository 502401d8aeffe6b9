#pragma once
// Trees of rows between replicating servers. A patient (PATIENTS) has its identifier
// map (PATIENTIDMAP), its studies (STUDY) and its orders (IMAGSERVREQU) below it; a
// study its series (DICOMSERIES) and their instances (DICOMINSTAN); an order its
// requested procedures (REQUESPROCED) and their scheduled steps (SCHEPROCSTEP). A
// child names its parent by a value of the parent's row (a patient's ID, a study's or
// series' instance UID, an accession number; a scheduled step its procedure by the
// order's accession number with the Requested Procedure ID, which is unique only
// within its order), as the pages find the rows they delete with a parent.
//
// Where a delete and a write of one tree meet (a tombstone here, rows of the tree
// somewhere), the tree is settled whole: the rows of one delete (the row it deleted
// and every row below it that was deleted with it, their tombstones within a second
// of each other) weigh their delete against the newest write anywhere below the top
// row the delete removed. A delete as new as that write or newer removes every row
// below its top row, also those the deleting server never knew (each gets a
// tombstone with the delete's time stamp, and its series' files go where a local
// delete puts them); a newer write keeps the whole tree, the rows the delete removed
// included. A later delete of a row inside the tree on its own is weighed by itself.
// A row that takes the key of a deleted row (a changed order written anew under its
// accession number, in one write with the delete) starts a tree of its own: the rows
// below that key written as new as the delete or newer, without a delete of their own,
// are its rows; the delete neither takes them nor is weighed against them.
// Since every server weighs the same rows and tombstones, every server comes to the
// same end, whichever compares first.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/LocalDatabase.h"

namespace vexo {

// One link of the trees: rows of `child` whose column `link` holds the value of the
// parent row's column `key` lie below that row; where `key2` is given, `link2` must
// hold the value of `key2` as well (a link of two columns).
struct TTreeLink {
  const char* parent;
  const char* key;
  const char* child;
  const char* link;
  const char* key2 = nullptr;
  const char* link2 = nullptr;
};
const std::vector<TTreeLink>& TreeLinks();
// Whether rows of the table (a name of the structure) belong to the trees.
bool IsTreeTable(const std::string& table);

// A row of a tree as the settling sees it.
struct TTreeRow {
  std::string table, id;
  TDateTime lastUpdate = 0;
  // The value its children name, and the value that names its parent ("" for none;
  // the two values of a link of two columns joined, "" when either is empty).
  std::string key;
  std::string link;
  std::string url;   // of a DICOMSERIES row: its folder (URLPATH)
  bool here = true;   // held here; false: only at the peer
  bool there = true;  // held at the peer as far as known; false: only here
};
// The tree row of a whole row of a tree table.
TTreeRow TreeRowOf(const std::string& table, const TBaseDataset& row, bool here);

// One settling: the rows of the trees that the given rows with a tombstone belong to,
// weighed as the header says. Reads this server's rows; rows only at the peer and the
// rows a pushed write set writes are given to it.
class TTreeSettling {
 public:
  explicit TTreeSettling(TCustomLocalDatabase& db) : db_(db) {}

  // A row held only at the peer (fetched whole for the settling).
  void AddPeerRow(const TTreeRow& row);
  // A row as a write set being written here leaves it (inserted or updated).
  void AddWrittenRow(const TTreeRow& row);
  // A tombstone not written here yet (one that comes with a delete of a write set).
  void AddTombstone(const std::string& table, const std::string& id, std::shared_ptr<const TBaseDataset> tombstone);
  // Rows held here that the peer lacks (the comparison found them only here).
  void AddOnlyHere(const std::string& table, const std::string& id) { onlyHere_.insert({table, id}); }

  // What becomes of one row of the trees that were weighed.
  struct TFate {
    TTreeRow row;
    bool deleted = false;
    // deleted: its tombstone (the one it had, or a new one with the delete's time stamp).
    std::shared_ptr<const TBaseDataset> tombstone;
    // deleted, with a new tombstone: nobody deleted this row yet (the deleting server did not know it).
    bool unknownToTheDelete = false;
  };
  // Weighs the trees of the rows (table, id) that have a tombstone (held here, at the
  // peer, or in a write set). The rows of every tree weighed, each once: those that go,
  // and those that stay (a tree a newer write keeps).
  std::vector<TFate> Settle(const std::vector<std::pair<std::string, std::string>>& rowsWithTombstones);

 private:
  struct TNode {
    TTreeRow row;
    std::vector<size_t> parents, children;
    int depth = 0;
    bool root = false;
    TDateTime deletedAt = 0;  // root: the time stamp of its delete
    TDateTime newest = 0;     // the newest write of the node and the rows below it
    bool deleted = false;
    TDateTime deleteTime = 0;  // deleted: the time stamp of the delete that takes it
  };
  // Which value of a row a look-up compares: its ID, its key (as its children name
  // it) or its link (the value that names its parent).
  enum class TFindBy { ID, Key, Link };
  // The rows of the table whose value holds one of the values: here (as written by a
  // write set where it writes them) and only at the peer.
  std::vector<TTreeRow> FindRows(const std::string& table, TFindBy by, const std::vector<std::string>& values);
  // The newest tombstone of the row, or null.
  std::shared_ptr<const TBaseDataset> Tombstone(const std::string& table, const std::string& id);
  // Reads the tombstones here of the rows not read yet.
  void ReadTombstones(const std::string& table, const std::vector<std::string>& ids);
  size_t NodeOf(const TTreeRow& row, int depth);
  // The nodes of one level (key -> node) that were deleted and whose key a row of the
  // table without a delete took as new as the delete or newer (a changed order written
  // anew under its accession number): node -> the time of its delete.
  std::map<size_t, TDateTime> SucceededRows(const std::string& table, const std::multimap<std::string, size_t>& level,
                                            const std::vector<std::string>& keys);

  TCustomLocalDatabase& db_;
  std::vector<TTreeRow> peerRows_, writtenRows_;
  std::set<std::pair<std::string, std::string>> onlyHere_;
  // table -> id -> newest tombstone held here (null: none), read once per row; and those given.
  std::map<std::string, std::map<std::string, std::shared_ptr<const TBaseDataset>>> tombstones_, givenTombstones_;
  std::vector<TNode> nodes_;
  std::map<std::pair<std::string, std::string>, size_t> nodeIndex_;
};

}  // namespace vexo
