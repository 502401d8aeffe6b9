#pragma once
// The folders of patients that spool imports make, recorded until the patients' rows
// are written.
//
// An import gives a spooled object its stored name before its rows commit, and for a
// patient the import makes, that name lies in a folder named after the patient's new
// record ID. A stop before the commit leaves that folder with names no row will ever
// hold: the retry makes the patient anew, under another ID. So the import records the
// folder before it makes a name in it (in "NEWPATIENTS" beside the spool file); once
// the patient's row is written the record goes, and a folder whose patient has no row
// is removed with all it holds: by the import whose rows were not written, or at the
// next start for a stop. A record ID is never given twice, so nothing but such an
// import ever writes below the folder. Names in the folders of stored patients need no
// record: the retry makes the same name again, in place of the one a stop left.
//
// A record is a symbolic link whose target holds its text: it is made in one step, so
// it is there whole or not at all, and the sync of the folder of the name made after it
// writes it too on the journalling file systems the storage runs on.
#include <string>

namespace vexo {

class TDBInterface;
class TStorageControler;

// Before a name is made in folderURL (ending in "/"), the folder of a patient
// (serverPatID) whose row is not written yet; spoolDir: the spool folder, ending in "/".
// True once recorded, by this import or another one of the patient.
bool RecordPendingPatientFolder(const std::string& spoolDir, const std::string& serverPatID,
                                const std::string& folderURL);
// Once the patient's row is written.
void ForgetPendingPatientFolder(const std::string& spoolDir, const std::string& serverPatID,
                                const std::string& folderURL);
// Once an import of the patient ended without its rows: the folder goes with all below it
// unless the patient has a row after all (written locally while only its replication
// failed), then the record. False (logged) when the folder stays, and the record with it;
// removedFolder: whether this call removed anything.
bool SettlePendingPatientFolder(TDBInterface& db, TStorageControler& storage, const std::string& spoolDir,
                                const std::string& serverPatID, const std::string& folderURL,
                                bool* removedFolder = nullptr);
// At start-up, before any import: every record in the spool folder. The number of
// folders removed.
int SettlePendingPatientFolders(TDBInterface& db, TStorageControler& storage, const std::string& spoolDir);

}  // namespace vexo
