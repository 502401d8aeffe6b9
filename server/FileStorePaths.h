#pragma once
// The storage locations recorded in FILESTORPATH, read and written through the
// database facade.
#include <string>
#include <utility>
#include <vector>

namespace vexo {

class TDBInterface;

// The path of the row of storage type "prim"; "" when there is none.
std::string GetPrimaryFileStorePath(TDBInterface& db);
// Inserts a row named "Default" of storage type "prim" with the next free four-digit
// path identifier and the path.
void AddDefaultFileStorePath(TDBInterface& db, const std::string& path);
// The path identifier of the row with that path; "" when there is none.
std::string GetFileStorePathID(TDBInterface& db, const std::string& path);
// Every row as (path identifier, path with a trailing "/").
std::vector<std::pair<std::string, std::string>> LoadFileStorePaths(TDBInterface& db);

}  // namespace vexo
