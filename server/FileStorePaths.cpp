/*
 * Looks up and adds rows of FILESTORPATH, which pair a path identifier with a storage root.
 * Nothing is cached here, so each call queries the database again, and adding a row first loads
 * the existing ones to choose its identifier.
 */
#include "server/FileStorePaths.h"

#include "db/DBInterface.h"
#include "server/base/Exceptions.h"
#include "server/base/StrUtils.h"

namespace vexo {

namespace {
// A field the row lacks reads as "", the same as an empty value.
std::string Column(const TBaseDataset& row, const std::string& name) {
  TRepDataItem* item = row.FieldByName(name);
  return item ? item->GetAsString() : "";
}
}  // namespace

std::string GetPrimaryFileStorePath(TDBInterface& db) {
  auto row = db.GetDatasetByField("FILESTORPATH", "STORAGETYPE", "prim");
  return row ? Column(*row, "PATH") : "";
}

void AddDefaultFileStorePath(TDBInterface& db, const std::string& path) {
  int next = 1;
  for (const auto& [pathID, root] : LoadFileStorePaths(db)) {
    // Identifiers that do not parse as numbers are skipped; gaps are not refilled: "0001" and
    // "0007" give "0008", an empty table "0001".
    auto n = ParseInt32(pathID);
    if (n && *n >= next) next = *n + 1;
  }
  auto row = db.CreateDataset("FILESTORPATH");
  if (!row) throw EVexoException("Unable to find database table FILESTORPATH");
  row->FieldByName("PATHID")->SetAsString(Format("%04d", next));
  row->FieldByName("PATH")->SetAsString(path);
  row->FieldByName("STORAGETYPE")->SetAsString("prim");
  row->FieldByName("NAME")->SetAsString("Default");
  if (!db.InsertDataset("FILESTORPATH", *row)) throw EVexoException("Unable to record the storage path " + path);
}

std::string GetFileStorePathID(TDBInterface& db, const std::string& path) {
  // Compares with the path as stored, without the "/" that LoadFileStorePaths may append.
  auto row = db.GetDatasetByField("FILESTORPATH", "PATH", path);
  return row ? Column(*row, "PATHID") : "";
}

std::vector<std::pair<std::string, std::string>> LoadFileStorePaths(TDBInterface& db) {
  std::vector<std::pair<std::string, std::string>> result;
  auto rows = db.SelectDatasets("select pathid, path from filestorpath", {}, 1000000);
  for (size_t i = 0; rows && i < rows->Count(); ++i) {
    std::string pathID = Column(rows->GetItem(i), "PATHID"), path = Column(rows->GetItem(i), "PATH");
    // An empty path stays empty, since a "/" would turn it into the file system root.
    if (!path.empty() && path.back() != '/') path += '/';
    result.emplace_back(pathID, path);
  }
  return result;
}

}  // namespace vexo
