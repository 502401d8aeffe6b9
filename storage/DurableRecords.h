#pragma once
// Records of work on stored files that a kill must not leave half done (the rewrite of
// an edit's files, the move of a series to another location): small files in a folder
// of this server's primary storage location, one per piece of work, read at the next
// start to complete the work or take it back. Not rows: rows replicate to the peers, and
// the peers' files are their own.
//
// A record is written under a temporary name (beginning with "."), synced, published
// under its name and its folder synced, so that it is there whole before the work it
// records begins, or not at all. Its removal needs no sync: a removal a crash loses only
// makes the next start look at finished work again.
#include <string>
#include <vector>

namespace vexo {

class TStorageControler;

// The local folder folderName of the primary storage location (without a trailing "/");
// "" when the storage has none.
std::string PrimaryRecordFolder(const TStorageControler& storage, const std::string& folderName);
// Writes text as folder/name, the folder made (and its parent synced) when missing. A
// record of that name is replaced where replace, else kept (false, errno EEXIST). False
// (errno) when the record is not durably there.
bool WriteDurableRecord(const std::string& folder, const std::string& name, const std::string& text, bool replace);
// The records in the folder (paths), in name order, not those still being written.
std::vector<std::string> DurableRecords(const std::string& folder);

}  // namespace vexo
