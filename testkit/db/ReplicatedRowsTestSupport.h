#pragma once
// Test-only: the rows of a study (its series and their instances) and of a RIS order
// (the imaging service request, its requested procedures and their scheduled steps)
// as one server holds them, written and deleted as the pages write them (each in one
// write set, a delete children first), and written back under their identifiers as a
// restore of a backup does: for the tests of deletes between replicating servers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/DBInterface.h"

namespace vexo::dbtest {

// Rows named "TABLE id", parents before their children.
using TRowNames = std::vector<std::string>;

// The order with accession number acc of the patient: its request, `procedures`
// requested procedures (acc + "-P" + n) with `steps` scheduled steps each, in one set;
// the set's result.
inline bool WriteOrder(TDBInterface& db, const std::string& serverPatID, const std::string& acc, int procedures,
                       int steps) {
  TDBWriteSet set;
  auto row = [&](const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
    auto r = db.CreateDataset(table);
    r->FieldByName("serverpatid")->SetAsString(serverPatID);
    for (const auto& [name, value] : values) r->FieldByName(name)->SetAsString(value);
    set.Insert(table, std::move(r));
  };
  row("IMAGSERVREQU", {{"dcm080050", acc}});
  for (int p = 1; p <= procedures; ++p) {
    const std::string rp = acc + "-P" + std::to_string(p);
    row("REQUESPROCED", {{"dcm080050", acc}, {"dcm401001", rp}});
    for (int s = 1; s <= steps; ++s) row("SCHEPROCSTEP", {{"dcm401001", rp}, {"dcm400100_400009", rp + "-S" + std::to_string(s)}});
  }
  return db.Write(set);
}

// The rows of a tree of three tables that db holds: the rows of top and of middle whose
// column key is value, and the rows of bottom whose column link is that of one of those
// middle rows; parents first.
inline TRowNames TreeRows(TDBInterface& db, const std::string& value, const std::string& top,
                          const std::string& middle, const std::string& key, const std::string& bottom,
                          const std::string& link) {
  TRowNames names;
  auto add = [&](const std::string& table, const TBaseDataList& rows) {
    for (size_t i = 0; i < rows.Count(); ++i) names.push_back(table + " " + rows.GetItem(i).GetItem(0).GetAsString());
  };
  add(top, *db.SelectDatasets("select id from " + top + " where " + key + " = :0 order by id", {value}, 1000));
  auto parents =
      db.SelectDatasets("select id, " + link + " from " + middle + " where " + key + " = :0 order by id", {value}, 1000);
  add(middle, *parents);
  for (size_t i = 0; i < parents->Count(); ++i)
    add(bottom, *db.SelectDatasets("select id from " + bottom + " where " + link + " = :0 order by id",
                                   {parents->GetItem(i).GetItem(1).GetAsString()}, 100000));
  return names;
}

// The rows of the order with accession number acc that db holds.
inline TRowNames OrderRows(TDBInterface& db, const std::string& acc) {
  return TreeRows(db, acc, "IMAGSERVREQU", "REQUESPROCED", "dcm080050", "SCHEPROCSTEP", "dcm401001");
}

// The rows of the study that db holds.
inline TRowNames StudyRows(TDBInterface& db, const std::string& studyUID) {
  return TreeRows(db, studyUID, "STUDY", "DICOMSERIES", "dcm20000D", "DICOMINSTAN", "dcm20000E");
}

inline std::pair<std::string, std::string> SplitRowName(const std::string& name) {
  const size_t space = name.find(' ');
  return {name.substr(0, space), name.substr(space + 1)};
}

// Deletes the rows in one write set, the last named first, as the PACS page deletes a
// study and the RIS page an order; Write's result.
inline bool DeleteRows(TDBInterface& db, const TRowNames& rows) {
  TDBWriteSet set;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const auto [table, id] = SplitRowName(*it);
    set.Delete(table, id);
  }
  return db.Write(set);
}

// Copies of the rows as db holds them, for RestoreRows.
inline std::vector<std::pair<std::string, std::unique_ptr<TRepDataset>>> CopyRows(TDBInterface& db,
                                                                                 const TRowNames& rows) {
  std::vector<std::pair<std::string, std::unique_ptr<TRepDataset>>> copies;
  for (const std::string& name : rows) {
    const auto [table, id] = SplitRowName(name);
    auto row = db.GetDatasetByID(table, id);
    EXPECT_TRUE(row) << name;
    if (row) copies.emplace_back(table, std::move(row));
  }
  return copies;
}

// Writes the copies back under their identifiers in one set, as the restore of a
// backup does (the rows get new time stamps); Write's result.
inline bool RestoreRows(TDBInterface& db, const std::vector<std::pair<std::string, std::unique_ptr<TRepDataset>>>& copies) {
  TDBWriteSet set;
  for (const auto& [table, row] : copies) set.Insert(table, row->Clone(), /*keepID=*/true);
  return db.Write(set);
}

}  // namespace vexo::dbtest
