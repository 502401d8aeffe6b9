#pragma once
// The two maintenance jobs of the database editor and their pages:
// - the database backup ("backupdb"): the Firebird service manager writes a verbose
//   backup of the server's database beside the database file, named after the
//   database and the start time ("/opt/db/server_2025-03-03_14:05:09.fbk");
// - the conversion of upper-case patient names ("fixpatname"): every PATIENTS row
//   whose name is all upper case and has no "^" gets the DICOM form in mixed case
//   ("DOE JOHN" becomes "Dö^John"), in its column and in its stored data set.
//
// Kept on purpose:
// - the backup's message holds the last kBackupLines output lines, each escaped when
//   it is added, then the final result, so it is shown as it stands (HTML) and never
//   grows without bound; the conversion's message is plain text, escaped when shown;
// - the backup file is made readable by the service user and its group only (0640)
//   when this process writes it (the embedded engine), and removed again when the
//   backup fails;
// - the conversion walks the patients by id ("id > last"), so rows it rewrites never
//   shift the pages, and rewrites each row under the patient lock from a fresh read,
//   so a store meanwhile loses nothing;
// - a job starts only when none of its name is listed (one step under the manager's
//   lock), so a second backup or conversion is refused while one runs or lingers.
#include <deque>
#include <string>

#include "base/MaintenanceThread.h"
#include "web/HtmlObject.h"

namespace vexo {

class TBaseDataset;
class TDBInterface;

class TBackupDBThread : public TMaintenanceThread {
 public:
  static constexpr const char* kJobName = "backupdb";
  static constexpr long kLingerMs = 10000;
  static constexpr size_t kBackupLines = 200;

  explicit TBackupDBThread(const std::string& name = kJobName, long lingerMs = kLingerMs)
      : TMaintenanceThread(name, lingerMs) {}

  // Set before the start; outlives the job.
  void SetDB(TDBInterface* db) { db_ = db; }

  // The backup file of database for a start at that time: the database without its
  // file extension, "_", the time as "YYYY-MM-DD_hh:nn:ss", then ".fbk".
  static std::string BackupFileName(const std::string& database, TDateTime startTime);

  // One line of the backup's output: kept (escaped) among the last kBackupLines, and
  // the message becomes those lines, each followed by "<br />".
  void BackupOutput(const std::string& line);

 protected:
  void Work() override;

 private:
  // The kept lines followed by the final text (escaped here).
  void Finish(const std::string& result);

  TDBInterface* db_ = nullptr;
  std::deque<std::string> lines_;  // escaped; only the job's thread touches them
};

class TFixUpperCasePatientName : public TMaintenanceThread {
 public:
  static constexpr const char* kJobName = "fixpatname";
  static constexpr long kLingerMs = 10000;
  static constexpr int kPageSize = 1000;

  explicit TFixUpperCasePatientName(const std::string& name = kJobName, long lingerMs = kLingerMs)
      : TMaintenanceThread(name, lingerMs) {}

  void SetDB(TDBInterface* db) { db_ = db; }

  // The number of PATIENTS rows; 0 when the count gives no row.
  int64_t CountPatients();
  // The DICOM form of an upper-case name ("DOE JOHN" -> "Dö^John"); a name with "^"
  // (once trailing ones are removed) or of fewer than 3 characters comes back as it is.
  static std::string ConvertName(const std::string& name);
  // Whether the name is left as it is by raising a to z (what the walk converts).
  static bool IsUpperCaseName(const std::string& name);
  // Converts one PATIENTS row (name column and stored data set) and writes it through
  // the facade; nothing is written when the name does not change. True when written.
  bool FixPatient(TBaseDataset& row);

 protected:
  void Work() override;

 private:
  TDBInterface* db_ = nullptr;
};

// How long the jobs the pages start stay listed after their work (tests shorten it);
// 10 seconds unless set.
void SetDBEditJobLingerMs(long ms);
long DBEditJobLingerMs();

// The page functions "backupdb" and "fixuppercasepatientname" of the database
// editor ("admin/tools/dbedit"): the running job's state, or the description with its
// start link, or (request value "a" = "start") the start of the job on the page's
// database. Each answers the page.
void ShowBackupDatabase(TDualMenuHtmlObject& page);
void ShowFixUpperCasePatientName(TDualMenuHtmlObject& page);


}  // namespace vexo
