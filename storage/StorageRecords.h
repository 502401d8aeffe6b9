#pragma once
// Records of work that a kill must not leave half-done, kept beside the stored files
// until the work is complete and read again by the next start: the rewrites of stored
// files after an edit ("REWRITES", StoredFileRewrites.h), the moves of series to
// another patient ("MOVES", web/pacs/PacsMoveRecords.h) and the moves of series to the
// secondary storage location ("SECONDARYMOVES", SecondaryStoreMover.h).
//
// Each record is a small text file in a folder of this server's primary storage
// location (mode 0640, folder 0750), written under a temporary name, synced, then
// published under its name (replacing an earlier text of that record) and its folder
// synced: it is there whole, with its old text or its new one, never in part. Not rows:
// rows replicate to the peers, and the peers' files are their own.
//
// Every function may be called from any thread; two writers of one record name must not
// run at once (each record has one owner: the request that made it, or the start).
#include <string>
#include <vector>

namespace vexo {

class TStorageControler;

// The local path of the folder of the records (no trailing "/"); "" when the storage
// has no primary location.
std::string StorageRecordFolder(TStorageControler& storage, const std::string& folderName);

// Writes text as the record `name` of the folder (made when missing), replacing what the
// record held; its local path. The write makes the calling request one that writes
// (BeginRequestWrite; ERequestCancelled, with nothing written, when it was cancelled
// before). "" with the reason in error when the record could not be written durably (no
// primary location, a failed write): then the record holds what it held before.
std::string WriteStorageRecord(TStorageControler& storage, const std::string& folderName, const std::string& name,
                               const std::string& text, std::string& error);

// Removes a record (its path). A removal that a crash loses only makes the next start
// read the record again.
void ForgetStorageRecord(const std::string& record);

// The records of the folder, in name order; a record being written (its temporary name)
// is none.
std::vector<std::string> StorageRecords(TStorageControler& storage, const std::string& folderName);

}  // namespace vexo
