/*
 * Decides which rows a delete takes, and which a later write keeps, in tables linked as trees
 * below PATIENTS, when rows and tombstones of two servers meet. Peer rows, rows of a write set and
 * further tombstones are added first; Settle then looks rows up in the database and those lists
 * together. It climbs from each deleted row to the top of its delete, gathers everything hanging
 * below as nodes, and weighs the time of the delete against the newest write there. The result is
 * one fate per row, with a tombstone for each row that goes.
 */
#include "db/ReplicatedTrees.h"

#include <algorithm>
#include <cmath>

namespace vexo {

namespace {

// Tombstones of one delete: a write set's deletes are stamped together, and a delete
// made before they were (each row its own stamp) took well below a second.
constexpr TDateTime kSameDelete = 1.0 / 86400;
// Time stamps are whole milliseconds: values that differ by less are the same.
constexpr TDateTime kSameTime = 0.5 / 86400000;
// Depth of the lowest tables, DICOMINSTAN and SCHEPROCSTEP, with PATIENTS at 0. Settle's loops run
// by this number, so a longer chain in TreeLinks needs a larger value or its lowest rows are left
// out.
constexpr int kDeepest = 3;

// The link by which a table's children name its rows, nullptr for a table without
// children.
const TTreeLink* ChildLink(const std::string& table) {
  // The first match is enough: PATIENTS has three links, but all of them name its ID. Use the
  // result for key and key2, not to list a table's children.
  for (const TTreeLink& l : TreeLinks())
    if (table == l.parent) return &l;
  return nullptr;
}

// The column a table's children name, "" for a table without children.
std::string KeyColumn(const std::string& table) {
  const TTreeLink* down = ChildLink(table);
  return down ? down->key : std::string();
}

const TTreeLink* ParentLink(const std::string& table) {
  // Each table stands as a child in one link at most, so the first match is the parent link. A
  // second parent for a table would go unnoticed here.
  for (const TTreeLink& l : TreeLinks())
    if (table == l.child) return &l;
  return nullptr;
}

// The value of a link of two columns: both values, or "" (naming nothing) when
// either is empty. The separator is a control character no key holds.
constexpr char kLinkSeparator = '\x1f';
std::string JoinedValue(const std::string& first, const std::string& second) {
  return first.empty() || second.empty() ? std::string() : first + kLinkSeparator + second;
}
// A value without the separator comes back whole, since find then gives npos.
std::string FirstOfJoined(const std::string& value) { return value.substr(0, value.find(kLinkSeparator)); }

int Depth(const std::string& table) {
  int depth = 0;
  // Counts the steps up to a table without a parent: DICOMINSTAN, DICOMSERIES, STUDY, PATIENTS
  // gives 3. The links must not form a circle, or this would not end.
  for (const TTreeLink* up = ParentLink(table); up; up = ParentLink(up->parent)) ++depth;
  return depth;
}

std::vector<std::string> TablesAtDepth(int depth) {
  std::vector<std::string> tables;
  auto add = [&](const std::string& t) {
    // A table can stand in several links, as PATIENTS does, so it is added once. Depth 1 gives
    // PATIENTIDMAP, STUDY and IMAGSERVREQU.
    if (Depth(t) == depth && std::find(tables.begin(), tables.end(), t) == tables.end()) tables.push_back(t);
  };
  for (const TTreeLink& l : TreeLinks()) {
    add(l.parent);
    add(l.child);
  }
  return tables;
}

// A tombstone has its time in item 2, the same place where TreeRowOf finds a row's last update, so
// the two can be compared directly.
TDateTime TombstoneTime(const TBaseDataset& tombstone) { return tombstone.GetItem(2).GetAsDateTime(); }

// A missing column and a null value both read as "", which further on means a key or link that
// names nothing.
std::string FieldText(const TBaseDataset& row, const std::string& column) {
  const TRepDataItem* item = row.FieldByName(column);
  return item == nullptr || !item->HasValue ? std::string() : item->GetAsString();
}

}  // namespace

// Each entry is parent, the parent's key column, child, the child's link column; the last one adds
// a second key and link column, because a step names its procedure by both values. Key and link
// columns that belong together must hold equal values, as rows are matched on the text alone.
const std::vector<TTreeLink>& TreeLinks() {
  // Parents before their children.
  static const std::vector<TTreeLink> links = {
      {"PATIENTS", "ID", "PATIENTIDMAP", "SERVERPATID"},
      {"PATIENTS", "ID", "STUDY", "SERVERPATID"},
      {"PATIENTS", "ID", "IMAGSERVREQU", "SERVERPATID"},
      {"STUDY", "DCM20000D", "DICOMSERIES", "DCM20000D"},
      {"DICOMSERIES", "DCM20000E", "DICOMINSTAN", "DCM20000E"},
      {"IMAGSERVREQU", "DCM080050", "REQUESPROCED", "DCM080050"},
      {"REQUESPROCED", "DCM080050", "SCHEPROCSTEP", "DCM080050", "DCM401001", "DCM401001"},
  };
  return links;
}

bool IsTreeTable(const std::string& table) {
  for (const TTreeLink& l : TreeLinks())
    if (table == l.parent || table == l.child) return true;
  return false;
}

TTreeRow TreeRowOf(const std::string& table, const TBaseDataset& row, bool here) {
  TTreeRow r;
  r.table = table;
  r.id = row.GetItem(0).GetAsString();
  r.lastUpdate = row.GetItem(2).HasValue ? row.GetItem(2).GetAsDateTime() : 0;
  const std::string key = KeyColumn(table);
  const TTreeLink* down = ChildLink(table);
  r.key = key == "ID" ? r.id : key.empty() ? std::string() : FieldText(row, key);
  // Both parts must be filled: with either one empty the key becomes "" and no child can be
  // matched to the row.
  if (down && down->key2) r.key = JoinedValue(r.key, FieldText(row, down->key2));
  if (const TTreeLink* up = ParentLink(table)) {
    r.link = FieldText(row, up->link);
    if (up->link2) r.link = JoinedValue(r.link, FieldText(row, up->link2));
  }
  if (table == "DICOMSERIES") r.url = FieldText(row, "URLPATH");
  r.here = here;
  r.there = !here;
  return r;
}

void TTreeSettling::AddPeerRow(const TTreeRow& row) {
  peerRows_.push_back(row);
  peerRows_.back().here = false;
  peerRows_.back().there = true;
}

// Unlike a peer row, a written row keeps the "there" it was given. FindRows shows it in place of
// the database's row with the same id.
void TTreeSettling::AddWrittenRow(const TTreeRow& row) {
  writtenRows_.push_back(row);
  writtenRows_.back().here = true;
}

void TTreeSettling::AddTombstone(const std::string& table, const std::string& id,
                                 std::shared_ptr<const TBaseDataset> tombstone) {
  if (!tombstone) return;
  std::shared_ptr<const TBaseDataset>& kept = givenTombstones_[table][id];
  // Of several tombstones given for one row the newest stays, whatever order they come in.
  if (!kept || TombstoneTime(*kept) < TombstoneTime(*tombstone)) kept = std::move(tombstone);
}

// Reads in one query the tombstones not asked for yet. Ids without one are stored as null, so they
// are not queried again. Settle does not empty this store, so a later call on the same object
// works with the tombstones read earlier.
void TTreeSettling::ReadTombstones(const std::string& table, const std::vector<std::string>& ids) {
  auto& known = tombstones_[table];
  std::vector<std::string> unread;
  for (const auto& id : ids)
    if (!known.count(id)) unread.push_back(id);
  if (unread.empty()) return;
  auto newest = db_.NewestTombstones(table, unread);
  for (const auto& id : unread) {
    auto it = newest.find(id);
    known[id] = it == newest.end() ? nullptr : std::shared_ptr<const TBaseDataset>(it->second);
  }
}

std::shared_ptr<const TBaseDataset> TTreeSettling::Tombstone(const std::string& table, const std::string& id) {
  ReadTombstones(table, {id});
  std::shared_ptr<const TBaseDataset> held = tombstones_[table][id];
  auto given = givenTombstones_.find(table);
  if (given == givenTombstones_.end()) return held;
  auto it = given->second.find(id);
  if (it == given->second.end()) return held;
  // The newer of the stored and the given tombstone counts; at equal times it is the stored one.
  return !held || TombstoneTime(*held) < TombstoneTime(*it->second) ? it->second : held;
}

// Finds rows by id, by key or by the link to their parent: first the database's, then the written
// ones, then the peer's. A row in both the database and the peer's list comes out twice; NodeOf
// and the set of links in Settle absorb that.
std::vector<TTreeRow> TTreeSettling::FindRows(const std::string& table, TFindBy by,
                                              const std::vector<std::string>& values) {
  const std::set<std::string> wanted(values.begin(), values.end());
  const std::string key = KeyColumn(table);
  const TTreeLink* down = ChildLink(table);
  const TTreeLink* up = ParentLink(table);
  auto matches = [&](const TTreeRow& r) {
    const std::string& v = by == TFindBy::ID ? r.id : by == TFindBy::Link ? r.link : r.key;
    return !v.empty() && wanted.count(v);
  };
  // A link of two columns is read by its first column, then matched whole.
  const bool joined = (by == TFindBy::Key && down && down->key2) || (by == TFindBy::Link && up && up->link2);
  // Link needs a table with a parent and Key one with children, otherwise the column is empty;
  // Settle and SucceededRows keep to this.
  const std::string column = by == TFindBy::ID ? "ID" : by == TFindBy::Link ? (up ? up->link : "") : key;
  std::vector<std::string> read = values;
  if (joined) {
    std::set<std::string> firsts;
    for (const std::string& v : values) firsts.insert(FirstOfJoined(v));
    read.assign(firsts.begin(), firsts.end());
  }
  std::set<std::string> written;
  for (const TTreeRow& r : writtenRows_)
    if (r.table == table) written.insert(r.id);
  std::vector<std::string> columns;
  // The order of these columns is the order in which the loop below takes the values by c++; a
  // change here must be made there too. DICOMSERIES, for example, reads DCM20000E, DCM20000D,
  // URLPATH.
  if (!key.empty() && key != "ID") columns.push_back(key);
  if (down && down->key2) columns.push_back(down->key2);
  if (up) columns.push_back(up->link);
  if (up && up->link2) columns.push_back(up->link2);
  if (table == "DICOMSERIES") columns.push_back("URLPATH");
  std::vector<TTreeRow> rows;
  for (const auto& l : db_.GetLinkedRows(table, column, read, columns)) {
    // Skipped even when the written version no longer matches: a row the write set moves to
    // another parent must not still be found below its old one.
    if (written.count(l.id)) continue;  // as the write set leaves it, below
    TTreeRow r;
    r.table = table;
    r.id = l.id;
    r.lastUpdate = l.lastUpdate;
    size_t c = 0;
    r.key = key == "ID" ? r.id : key.empty() ? std::string() : l.values[c++];
    if (down && down->key2) r.key = JoinedValue(r.key, l.values[c++]);
    if (up) r.link = l.values[c++];
    if (up && up->link2) r.link = JoinedValue(r.link, l.values[c++]);
    if (table == "DICOMSERIES") r.url = l.values[c++];
    r.there = !onlyHere_.count({table, r.id});
    // Reading by the first column alone brings too much: a search for the pair A and 1 also reads
    // A and 2, which is dropped here.
    if (joined && !matches(r)) continue;
    rows.push_back(std::move(r));
  }
  for (const auto* list : {&writtenRows_, &peerRows_})
    for (const TTreeRow& r : *list)
      if (r.table == table && matches(r)) rows.push_back(r);
  return rows;
}

// Finds the deleted rows of a level whose key a row without a tombstone has taken, written no
// earlier than the delete, and gives the time of that delete for each. Study row X deleted at
// 10:00 and row Y written with the same DCM20000D at 10:05 gives X with 10:00; had Y been written
// at 9:55, X would not be in the result.
std::map<size_t, TDateTime> TTreeSettling::SucceededRows(const std::string& table,
                                                          const std::multimap<std::string, size_t>& level,
                                                          const std::vector<std::string>& keys) {
  std::map<size_t, TDateTime> succeeded;
  std::vector<std::string> ids;
  for (const auto& [key, n] : level) ids.push_back(nodes_[n].row.id);
  ReadTombstones(table, ids);
  auto deleted = [&](const auto& node) { return Tombstone(table, nodes_[node.second].row.id) != nullptr; };
  if (std::none_of(level.begin(), level.end(), deleted)) return succeeded;
  std::vector<TTreeRow> holders = FindRows(table, TFindBy::Key, keys);
  std::vector<std::string> holderIDs;
  for (const TTreeRow& r : holders) holderIDs.push_back(r.id);
  ReadTombstones(table, holderIDs);
  for (const TTreeRow& r : holders) {
    if (Tombstone(table, r.id)) continue;
    for (auto [it, end] = level.equal_range(r.key); it != end; ++it) {
      auto tombstone = Tombstone(table, nodes_[it->second].row.id);
      if (!tombstone || r.lastUpdate + kSameTime < TombstoneTime(*tombstone)) continue;
      TDateTime& at = succeeded[it->second];
      at = std::max(at, TombstoneTime(*tombstone));
    }
  }
  return succeeded;
}

size_t TTreeSettling::NodeOf(const TTreeRow& row, int depth) {
  // The index handed to emplace is the place the new node will take, so push_back must follow at
  // once. For a row already known the first version stays, and a second one changes nothing.
  auto [it, added] = nodeIndex_.emplace(std::make_pair(row.table, row.id), nodes_.size());
  if (added) {
    TNode node;
    node.row = row;
    node.depth = depth;
    nodes_.push_back(std::move(node));
  }
  return it->second;
}

std::vector<TTreeSettling::TFate> TTreeSettling::Settle(
    const std::vector<std::pair<std::string, std::string>>& rowsWithTombstones) {
  nodes_.clear();
  nodeIndex_.clear();
  // Each row with a tombstone climbs to the top row its delete removed: while its
  // parent's tombstone is of the same delete.
  struct TClimber {
    TTreeRow row;
    TDateTime deletedAt = 0;
  };
  std::map<std::string, std::map<std::string, TClimber>> climbing;  // table -> id ->
  std::map<std::string, std::vector<std::string>> byTable;
  for (const auto& [table, id] : rowsWithTombstones)
    if (IsTreeTable(table)) byTable[table].push_back(id);
  for (const auto& [table, ids] : byTable) {
    ReadTombstones(table, ids);
    // Ids for which no row is found in any of the lists drop out here, as there is nothing left to
    // decide for them.
    for (const TTreeRow& row : FindRows(table, TFindBy::ID, ids))
      if (auto tombstone = Tombstone(table, row.id)) climbing[table][row.id] = {row, TombstoneTime(*tombstone)};
  }
  std::vector<TClimber> tops;
  // Works from the deepest tables upwards, so a parent that joins the climb is handled in a later
  // pass, together with the rows of its table that had tombstones from the start.
  for (int depth = kDeepest; depth >= 0; --depth) {
    for (const std::string& table : TablesAtDepth(depth)) {
      auto here = climbing.find(table);
      if (here == climbing.end()) continue;
      const TTreeLink* up = ParentLink(table);
      if (!up) {
        for (const auto& [id, c] : here->second) tops.push_back(c);
        continue;
      }
      std::vector<std::string> links;
      for (const auto& [id, c] : here->second) links.push_back(c.row.link);
      std::multimap<std::string, TTreeRow> parents;  // key ->
      std::vector<std::string> parentIDs;
      for (TTreeRow& p : FindRows(up->parent, TFindBy::Key, links)) {
        parentIDs.push_back(p.id);
        parents.emplace(p.key, std::move(p));
      }
      ReadTombstones(up->parent, parentIDs);
      for (const auto& [id, c] : here->second) {
        bool climbed = false;
        for (auto [it, end] = parents.equal_range(c.row.link); !c.row.link.empty() && it != end; ++it) {
          const TTreeRow& p = it->second;
          auto tombstone = Tombstone(up->parent, p.id);
          // A series deleted at 10:00:00.4 climbs to its study deleted at 10:00:00.0. If the study
          // went an hour later, that was another delete, and the series stays a top row, judged by
          // its own time.
          if (!tombstone || std::fabs(TombstoneTime(*tombstone) - c.deletedAt) > kSameDelete) continue;
          // Adding to these maps leaves the iterators in use valid, and emplace keeps a climber
          // already there, so many children lead to one entry for their parent.
          climbing[up->parent].emplace(p.id, TClimber{p, TombstoneTime(*tombstone)});
          climbed = true;
        }
        if (!climbed) tops.push_back(c);
      }
    }
  }
  for (const TClimber& top : tops) {
    TNode& node = nodes_[NodeOf(top.row, Depth(top.row.table))];
    node.root = true;
    node.deletedAt = std::max(node.deletedAt, top.deletedAt);
  }

  // Every row below those top rows, here and at the peer, level by level.
  std::set<std::pair<size_t, size_t>> links;  // parent, child
  // Children become nodes one level further down, so the next pass finds them and goes on below
  // them. The deepest tables have no children and need no pass.
  for (int depth = 0; depth < kDeepest; ++depth) {
    for (const std::string& table : TablesAtDepth(depth)) {
      std::multimap<std::string, size_t> level;  // key -> node
      std::vector<std::string> keys;
      for (size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].row.table == table && !nodes_[i].row.key.empty()) {
          level.emplace(nodes_[i].row.key, i);
          keys.push_back(nodes_[i].row.key);
        }
      if (level.empty()) continue;
      const std::map<size_t, TDateTime> succeeded = SucceededRows(table, level, keys);
      for (const TTreeLink& down : TreeLinks()) {
        if (table != down.parent) continue;
        const std::vector<TTreeRow> children = FindRows(down.child, TFindBy::Link, keys);
        std::vector<std::string> childIDs;
        for (const TTreeRow& child : children) childIDs.push_back(child.id);
        // Fetches in one query what the check below would otherwise ask row by row; without a
        // succeeded parent that check asks for no tombstone.
        if (!succeeded.empty()) ReadTombstones(down.child, childIDs);
        for (const TTreeRow& child : children) {
          std::vector<size_t> parents;
          for (auto [it, end] = level.equal_range(child.link); it != end; ++it) {
            // A row written after its parent's delete, without a delete of its own,
            // belongs to the row that took the deleted one's key.
            auto by = succeeded.find(it->second);
            if (by == succeeded.end() || child.lastUpdate + kSameTime < by->second ||
                Tombstone(down.child, child.id))
              parents.push_back(it->second);
          }
          // With no parent left, the row belongs wholly to a successor outside these nodes, and
          // the delete does not concern it.
          if (parents.empty()) continue;
          const size_t c = NodeOf(child, depth + 1);
          for (const size_t p : parents) {
            // A child found both in the database and at the peer is linked once.
            if (!links.emplace(p, c).second) continue;
            nodes_[p].children.push_back(c);
            nodes_[c].parents.push_back(p);
          }
        }
      }
    }
  }

  // The newest write below each row, from the leaves up.
  std::vector<size_t> order(nodes_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Deepest first, so the newest time of every child is final before its parent reads it. The
  // reversed order below serves the deletes, which pass from parent to child.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return nodes_[a].depth > nodes_[b].depth; });
  for (size_t i : order) {
    TNode& node = nodes_[i];
    node.newest = node.row.lastUpdate;
    for (size_t c : node.children) node.newest = std::max(node.newest, nodes_[c].newest);
  }
  // Which delete takes each row, from the top down: the row's own delete when it is as
  // new as every write below it, else its parents' when every parent goes.
  std::reverse(order.begin(), order.end());
  for (size_t i : order) {
    TNode& node = nodes_[i];
    // A patient deleted at 10:00 with an image stored below at 10:02 has newest 10:02 and stays.
    // The rows that climbed to it are not roots themselves, so they stay with it, although they
    // have tombstones of that delete.
    if (node.root && node.deletedAt + kSameTime >= node.newest) {
      node.deleted = true;
      node.deleteTime = node.deletedAt;
    }
    // Without this, allParents would remain true for an empty list and a top row that was just
    // kept would be deleted.
    if (node.parents.empty()) continue;
    bool allParents = true;
    TDateTime parentTime = 0;
    for (size_t p : node.parents) {
      // One parent that stays is enough to keep the row: a series below two study rows with the
      // same DCM20000D survives while either of them does.
      allParents = allParents && nodes_[p].deleted;
      parentTime = std::max(parentTime, nodes_[p].deleteTime);
    }
    if (allParents) {
      node.deleted = true;
      node.deleteTime = std::max(node.deleteTime, parentTime);
    }
  }

  std::map<std::string, std::vector<std::string>> ids;
  for (const TNode& node : nodes_) ids[node.row.table].push_back(node.row.id);
  for (const auto& [table, list] : ids) ReadTombstones(table, list);
  std::vector<TFate> fates;
  for (const TNode& node : nodes_) {
    TFate fate;
    fate.row = node.row;
    fate.deleted = node.deleted;
    if (node.deleted) {
      auto own = Tombstone(node.row.table, node.row.id);
      // The row's own tombstone serves if it is not older than the row's last write. Otherwise a
      // new one is made with the time of the delete that takes the row, and the fate is marked,
      // since that delete left no valid tombstone for this version of the row.
      if (own && TombstoneTime(*own) + kSameTime >= node.row.lastUpdate) {
        fate.tombstone = own;
      } else {
        fate.tombstone = db_.NewTombstone(node.row.table, node.row.id, node.deleteTime);
        fate.unknownToTheDelete = true;
      }
    }
    // Rows that stay are returned as well, with deleted false and no tombstone set here, so a
    // caller has to look at the flag.
    fates.push_back(std::move(fate));
  }
  return fates;
}

}  // namespace vexo
