#pragma once
// The folders of patients that saves make, recorded until the patients' rows are
// written.
//
// A save writes an object's file before its rows commit, and for a patient the save
// makes, that file lies in a folder named after the patient's new record ID. A stop
// before the commit leaves that folder with names no row will ever hold: the retry
// makes the patient anew, under another ID. So the save records the folder before it
// makes a name in it; once the patient's row is written the record goes, and a folder
// whose patient has no row is removed with all it holds: by the save whose rows were
// not written, or at the next start for a stop. A record ID is never given twice, so
// nothing but such a save ever writes below the folder. Names in the folders of stored
// patients need no record: the retry makes the same name again, in place of the one a
// stop left.
//
// The records lie in the folder "NEWPATIENTS" of a base folder: the spool folder for the
// import of spooled objects (settled by the importer's start), the root of the storage
// area the patient's folder is made in for every other save (settled by the start of
// the storage, before any save). A record is a symbolic link whose target holds its
// text: it is made in one step, so it is there whole or not at all, and the sync of the
// folder of the name made after it on the same file system writes it too on the
// journalling file systems the storage runs on.
#include <string>

namespace vexo {

class TDBInterface;
class TStorageControler;

// The base folder of the records of the saves other than the spool import: the root of
// the primary storage area, where new patients' folders are made (ending in "/"); ""
// when the storage has no local place.
std::string StoredPatientRecordBase(const TStorageControler& storage);

// Before a name is made in folderURL (ending in "/"), the folder of a patient
// (serverPatID) whose row is not written yet; baseDir: the base folder, ending in "/".
// True once recorded, by this save or another one of the patient.
bool RecordPendingPatientFolder(const std::string& baseDir, const std::string& serverPatID,
                                const std::string& folderURL);
// Once the patient's row is written.
void ForgetPendingPatientFolder(const std::string& baseDir, const std::string& serverPatID,
                                const std::string& folderURL);
// Once a save of the patient ended without its rows: the folder goes with all below it
// unless the patient has a row after all (written locally while only its replication
// failed), then the record. False (logged) when the folder stays, and the record with it;
// removedFolder: whether this call removed anything.
bool SettlePendingPatientFolder(TDBInterface& db, TStorageControler& storage, const std::string& baseDir,
                                const std::string& serverPatID, const std::string& folderURL,
                                bool* removedFolder = nullptr);
// The folder of the records, once it may hold none: removed when empty, so that the
// storage area holds nothing but objects between the saves of new patients. The caller
// makes sure no record is made in it meanwhile.
void RemoveEmptyRecordFolder(const std::string& baseDir);
// At start-up, before any save that records in baseDir: every record there, and then
// the folder of the records when empty. The number of folders removed.
int SettlePendingPatientFolders(TDBInterface& db, TStorageControler& storage, const std::string& baseDir);

}  // namespace vexo
