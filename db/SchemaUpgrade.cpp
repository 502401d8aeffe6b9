#include "db/SchemaUpgrade.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <vector>

#include "db/DatasetDBMap.h"
#include "db/Schema.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "base/Log.h"
#include "base/StrUtils.h"

namespace vexo {

void TDatabaseUpdater::Log(const std::string& text) {
  if (OnLog) OnLog(1, text);
}

bool TDatabaseUpdater::RunInTransaction(const std::string& text, const std::function<void()>& work) {
  try {
    pair_.Transaction.Start();
    work();
    pair_.Transaction.Commit();
    pair_.SetHealthy(1);
    return true;
  } catch (const std::exception&) {
    try {
      pair_.Transaction.Rollback();
    } catch (...) {
    }
    Log("[LocalDatabase] Failed to run sql statment: " + text);
    return false;
  }
}

bool TDatabaseUpdater::RunStatement(const std::string& sql) {
  return RunInTransaction(sql, [&] {
    pair_.Query.SetSQL(sql, false);
    pair_.Query.ExecSQL();
    pair_.Query.Close();
  });
}

bool TDatabaseUpdater::RunScript(const std::string& script) {
  return RunInTransaction(script, [&] { vexo::RunScript(pair_.Transaction, script); });
}

void TDatabaseUpdater::SetVersion(int version) {
  RunStatement(Format("update SYS_DB_VERSION r set r.DBVERSION = %d", version));
}

bool TDatabaseUpdater::HasDefaultSettings(const std::string& module) {
  bool held = true;  // a failed count seeds nothing
  RunInTransaction("count of the default settings of " + module, [&] {
    pair_.Query.SetSQL("select count(*) from USERSETTINGS where USERID is null and MODULE = :module");
    pair_.Query.SetParam(0, TFbValue::String(module));
    pair_.Query.Open();
    held = pair_.Query.AsInteger(0) > 0;
    pair_.Query.Close();
  });
  return held;
}

bool TDatabaseUpdater::RunChained(const std::vector<std::string>& statements) {
  for (const std::string& s : statements)
    if (!RunStatement(s)) return false;
  return true;
}

namespace {
struct TTextColumn {
  const char* table;
  const char* column;
  int length;
  const char* newIndex;
  std::vector<const char*> dropIndexes;
};
const std::vector<TTextColumn>& TextColumns() {
  static const std::vector<TTextColumn> columns = {
      {"DICOMSERIES", "DCM080060", 20, "IDX_DICOMSERIES5", {"IDX_DICOMSERIES5"}},
      {"MPPS", "DCM100010", 68, "MPPS_DCM100010", {"MPPS_DCM100010_CI", "MPPS_DCM100010_CS"}},
      {"PATIENTS", "DCM100010", 68, "PATIENTS_DCM100010", {"PATIENTS_DCM100010_CI", "PATIENTS_DCM100010_CS"}},
      {"PATIENTS", "DCM101001", 253, "PATIENTS_DCM101001", {"PATIENTS_DCM101001_CI", "PATIENTS_DCM101001_CS"}},
      {"PATIENTS", "DCM101005", 68, "PATIENTS_DCM101005", {"PATIENTS_DCM101005_CI", "PATIENTS_DCM101005_CS"}},
      {"PATIENTS", "DCM101060", 68, "PATIENTS_DCM101060", {"PATIENTS_DCM101060_CI", "PATIENTS_DCM101060_CS"}},
      {"PATIENTS", "DCM102297", 68, "PATIENTS_DCM102297", {"PATIENTS_DCM102297_CI", "PATIENTS_DCM102297_CS"}},
      {"REQUESPROCED", "DCM401001", 253, "REQUESPROCED_DCM401001",
       {"REQUESPROCED_DCM401001_CI", "REQUESPROCED_DCM401001_CS"}},
      {"STUDY", "DCM080090", 68, "STUDY_DCM080090", {"STUDY_DCM080090_CI", "STUDY_DCM080090_CS"}},
      {"STUDY", "DCM081048", 253, "STUDY_DCM081048", {"STUDY_DCM081048_CI", "STUDY_DCM081048_CS"}},
      {"VISIT", "DCM080090", 68, "VISIT_DCM080090", {"VISIT_DCM080090_CI", "VISIT_DCM080090_CS"}},
  };
  return columns;
}
}  // namespace

void TDatabaseUpdater::Step2() {
  // 1. Text columns to case- and accent-insensitive UTF-8.
  for (const TTextColumn& c : TextColumns()) {
    RunStatement(Format("ALTER TABLE %s ADD NEW_%s Varchar(%d) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI;", c.table,
                        c.column, c.length));
    if (RunStatement(Format("update %s set NEW_%s = %s;", c.table, c.column, c.column))) {
      for (const char* idx : c.dropIndexes) RunStatement(Format("DROP INDEX %s;", idx));
    }
    RunStatement(Format("ALTER TABLE %s DROP %s;", c.table, c.column));
    RunStatement(Format("ALTER TABLE %s alter NEW_%s to %s;", c.table, c.column, c.column));
    RunStatement(Format("CREATE INDEX %s ON %s (%s);", c.newIndex, c.table, c.column));
  }
  // 2. Query shortcuts.
  std::vector<std::string> shortcuts = {
      "CREATE TABLE PACSQUERYSHORTCUTS(  ID VARCHAR(40) NOT NULL,  HASH VARCHAR(40),  LASTUPDATE TIMESTAMP,  NAME "
      "VARCHAR(32),  DESCRIPTION VARCHAR(127),  ORDERBY VARCHAR(16),  RULE VARCHAR(255),  PRIMARY KEY (ID));"};
  for (const std::string& s : SeedQueryShortcuts()) shortcuts.push_back(s);
  RunChained(shortcuts);
  // 3. Default user settings; the shipped rows of the first two are replaced.
  std::vector<std::string> settings = {
      "DELETE FROM USERSETTINGS WHERE ID = '8D9713A8F35CABF90EF57FFED9FF58311D445B27'",
      "DELETE FROM USERSETTINGS WHERE ID = '6686C23F138DB85D905E8FDD7474E37A40790023'"};
  for (const std::string& s : SeedDefaultSettings()) settings.push_back(s);
  RunChained(settings);
  // 4. Routing retries and status.
  RunStatement("ALTER TABLE ROUTING ADD retryminutes Integer");
  RunStatement(
      "CREATE TABLE ROUTINGSTATUS(  ID VARCHAR(40) NOT NULL,  HASH VARCHAR(40),  LASTUPDATE TIMESTAMP,  ROUTEID "
      "VARCHAR(40),  LASTSERIESUID VARCHAR(68),  LASTSERIESDATE TIMESTAMP,  LASTSERIESSTATUS CHAR(1),  PRIMARY KEY "
      "(ID));");
  // 5. The version table.
  RunChained({"CREATE TABLE SYS_DB_VERSION(  DBVERSION INTEGER NOT NULL,  PRIMARY KEY (DBVERSION));",
              "INSERT INTO SYS_DB_VERSION (DBVERSION) VALUES ('2');"});
  // 6. Rights.
  RunChained(SeedStep2Rights());
  // 7. Named user data.
  RunChained({"CREATE TABLE USERDATA(  ID VARCHAR(40) NOT NULL,  HASH VARCHAR(40),  LASTUPDATE TIMESTAMP,  USERID "
              "VARCHAR(40),  DATATYPE VARCHAR(16),  MODULE VARCHAR(12),  NAME VARCHAR(96),  DESCRIPTION VARCHAR(64),  "
              "DATA BLOB SUB_TYPE 0,  CONSTRAINT INTEG_124 PRIMARY KEY (ID),  CONSTRAINT INTEG_125 UNIQUE "
              "(USERID,MODULE,NAME));",
              "CREATE DESCENDING INDEX IDX_USERDATA1 ON USERDATA (LASTUPDATE);",
              "CREATE INDEX IDX_USERDATA2 ON USERDATA (USERID);"});
}

namespace {

// A stored requested procedure as the tie of a step sees it.
struct TStoredProcedure {
  std::string accession, study;
  std::string patient;  // its own SERVERPATID, else that of its order ("" when unknown or several)
  std::string written;  // its LASTUPDATE as text to the engine's precision ("" when none)
};

// A stored scheduled step without its order.
struct TStoredStep {
  std::string id, patient, procedureID, stepID, dataset;
  std::string written;  // its LASTUPDATE as text to the engine's precision ("" when none)
};

// A performed step (MPPS) that names a scheduled step by its Scheduled Procedure Step ID.
struct TStepPerformance {
  std::string patient, study;
};

struct TStoredRIS {
  std::multimap<std::string, TStoredProcedure> procedures;  // by Requested Procedure ID
  std::multimap<std::string, TStepPerformance> performed;   // by Scheduled Procedure Step ID
  std::map<std::string, int> stepIDs;                      // how many steps have each step ID
};

std::string JoinedQuoted(const std::set<std::string>& values) {
  std::string text;
  for (const std::string& v : values) text += (text.empty() ? "\"" : ", \"") + v + "\"";
  return text;
}

// The accession number of the order a stored step surely belongs to: of the procedures
// of its Requested Procedure ID, those of its own patient (its SERVERPATID, else that
// of its performed step) and, where the step's data set or its performed step names a
// study, of that study, must all be of one order. A performed step counts only where
// it is surely this step's: no other step has its step ID, and it names no other
// patient. Where these leave several orders, the procedure written in the same write as
// the step decides: the writes that made a procedure with its steps stamped them with
// one LASTUPDATE (a step written later, by an edit, matches none). Otherwise the time
// decides nothing. "" with why when no order is certain.
std::string TiedStepOrder(const TStoredRIS& ris, const TStoredStep& step, std::string& why) {
  const auto [first, last] = ris.procedures.equal_range(step.procedureID);
  if (first == last) {
    why = "no requested procedure has its Requested Procedure ID";
    return "";
  }
  std::string patient = step.patient;
  std::set<std::string> studies;
  try {
    if (!step.dataset.empty())
      if (auto dataset = LoadDicomDatasetFromBytes(step.dataset))
        if (TDataElement* uid = dataset->FindElement(tagStudyInstanceUID); uid != nullptr && uid->GetCount() > 0)
          if (const std::string text = Trim(uid->GetAsString(0)); !text.empty()) studies.insert(text);
  } catch (const std::exception&) {
    // A data set that cannot be read names no study; its patient may still tie the step.
  }
  const auto stepIDs = ris.stepIDs.find(step.stepID);
  const bool ownStepID = stepIDs != ris.stepIDs.end() && stepIDs->second == 1;
  std::set<std::string> performers;
  for (auto [m, end] = ris.performed.equal_range(step.stepID); !step.stepID.empty() && m != end; ++m) {
    const TStepPerformance& performance = m->second;
    if (!ownStepID || (!step.patient.empty() && !performance.patient.empty() && performance.patient != step.patient))
      continue;
    if (!performance.patient.empty()) performers.insert(performance.patient);
    if (!performance.study.empty()) studies.insert(performance.study);
  }
  if (patient.empty() && performers.size() == 1) patient = *performers.begin();
  if (performers.size() > 1) {
    why = "its performed steps name several patients";
    return "";
  }
  if (studies.size() > 1) {
    why = "it names several studies: " + JoinedQuoted(studies);
    return "";
  }
  std::set<std::string> orders, all;
  for (auto p = first; p != last; ++p) {
    all.insert(p->second.accession);
    if (!patient.empty() && p->second.patient != patient) continue;
    if (!studies.empty() && p->second.study != *studies.begin()) continue;
    orders.insert(p->second.accession);
  }
  if (orders.size() == 1) return *orders.begin();
  std::set<std::string> sameWrite;
  for (auto p = first; p != last && orders.size() > 1 && !step.written.empty(); ++p)
    if (orders.count(p->second.accession) > 0 && p->second.written == step.written)
      sameWrite.insert(p->second.accession);
  if (sameWrite.size() == 1) return *sameWrite.begin();
  if (orders.empty())
    why = "no procedure of its Requested Procedure ID is of its own patient's orders" +
          std::string(studies.empty() ? "" : " and study") + " (procedures of it: " + JoinedQuoted(all) + ")";
  else
    why = "procedures of its Requested Procedure ID are of several orders: " + JoinedQuoted(orders);
  return "";
}

}  // namespace

void TDatabaseUpdater::TieStoredStepsToOrders() {
  TStoredRIS ris;
  std::vector<TStoredStep> steps;
  TFbQuery& q = pair_.Query;
  const auto text = [&](size_t i) { return q.IsNull(i) ? std::string() : Trim(q.AsString(i)); };
  const bool read = RunInTransaction("read of the stored scheduled steps and their procedures", [&] {
    std::map<std::string, std::set<std::string>> orderPatients;
    q.SetSQL("select DCM080050, SERVERPATID from IMAGSERVREQU where DCM080050 is not null and SERVERPATID is not null");
    for (q.Open(); !q.Eof(); q.Next()) orderPatients[text(0)].insert(text(1));
    q.Close();
    q.SetSQL("select DCM401001, DCM080050, DCM20000D, SERVERPATID, cast(LASTUPDATE as varchar(24)) from REQUESPROCED "
             "where DCM401001 is not null and DCM080050 is not null");
    for (q.Open(); !q.Eof(); q.Next()) {
      TStoredProcedure p{text(1), text(2), text(3), text(4)};
      if (const auto order = orderPatients.find(p.accession);
          p.patient.empty() && order != orderPatients.end() && order->second.size() == 1)
        p.patient = *order->second.begin();
      ris.procedures.emplace(text(0), std::move(p));
    }
    q.Close();
    q.SetSQL("select DCM400270_400009, SERVERPATID, DCM400270_20000D from MPPS where DCM400270_400009 is not null");
    for (q.Open(); !q.Eof(); q.Next()) ris.performed.emplace(text(0), TStepPerformance{text(1), text(2)});
    q.Close();
    q.SetSQL("select DCM400100_400009, count(*) from SCHEPROCSTEP where DCM400100_400009 is not null group by 1");
    for (q.Open(); !q.Eof(); q.Next()) ris.stepIDs[text(0)] = static_cast<int>(q.AsInteger(1));
    q.Close();
    q.SetSQL("select ID, SERVERPATID, DCM401001, DCM400100_400009, DICOMDATASET, cast(LASTUPDATE as varchar(24)) from "
             "SCHEPROCSTEP where DCM080050 is null order by ID");
    for (q.Open(); !q.Eof(); q.Next())
      steps.push_back({text(0), text(1), text(2), text(3), q.IsNull(4) ? "" : q.AsString(4), text(5)});
    q.Close();
  });
  if (!read) return;
  std::vector<std::pair<std::string, std::string>> ties;  // step row, accession number
  for (const TStoredStep& step : steps) {
    std::string why;
    const std::string order = TiedStepOrder(ris, step, why);
    if (!order.empty()) {
      ties.emplace_back(step.id, order);
    } else if (OnLog) {
      OnLog(etWarning, Format("[LocalDatabase] The scheduled procedure step %s (Scheduled Procedure Step ID \"%s\", "
                              "Requested Procedure ID \"%s\") keeps no order: %s.",
                              step.id.c_str(), step.stepID.c_str(), step.procedureID.c_str(), why.c_str()));
    }
  }
  if (ties.empty()) return;
  RunInTransaction("tie of the stored scheduled steps to their orders", [&] {
    q.SetSQL("update SCHEPROCSTEP set DCM080050 = :1 where ID = :2 and DCM080050 is null");
    for (const auto& [id, accession] : ties) {
      q.SetParam(0, TFbValue::String(accession));
      q.SetParam(1, TFbValue::String(id));
      q.ExecSQL();
    }
    q.Close();
  });
}

void TDatabaseUpdater::Execute() {
  auto runAll = [&](const std::vector<std::string>& statements) {
    for (const std::string& s : statements) RunStatement(s);
  };
  auto step = [&](int n, const std::function<void()>& body) {
    if (version_ >= n) return;
    body();
    SetVersion(n);
  };
  if (version_ < 2) Step2();
  step(3, [&] { RunStatement("ALTER TABLE ROUTING ALTER ENHANCED TYPE Varchar(12);"); });
  step(4, [&] {
    RunChained({"CREATE TABLE PATIENTINVITATION(  ID VARCHAR(40) NOT NULL,  HASH VARCHAR(40),  LASTUPDATE TIMESTAMP,  "
                "SERVERPATID VARCHAR(40),  USERID VARCHAR(40),  PHYSICIANID VARCHAR(40),  STATUS VARCHAR(16),  "
                "PASSWORDCHANGED VARCHAR(1),  PRIMARY KEY (ID));",
                "CREATE INDEX IDX_PATIENTINVITATION1 ON PATIENTINVITATION (LASTUPDATE);",
                "CREATE DESCENDING INDEX IDX_PATIENTINVITATION2 ON PATIENTINVITATION (LASTUPDATE);",
                "CREATE INDEX IDX_PATIENTINVITATION3 ON PATIENTINVITATION (USERID);"});
    runAll(SeedStep4Rights());
    RunStatement("CREATE INDEX IDX_USERS5 ON USERS (USERTYPE);");
    RunChained({"CREATE DESCENDING INDEX IDX_ROUTINGSTATUS2 ON ROUTINGSTATUS (LASTUPDATE);",
                "ALTER TABLE ROUTING ALTER ENHANCED TYPE Varchar(12);"});
  });
  step(5, [&] {
    runAll({"ALTER TABLE PATIENTS ADD dcm201200 Integer default 0;",
            "ALTER TABLE PATIENTS ADD dcm201202 Integer default 0;"});
  });
  step(6, [&] {
    runAll({"ALTER TABLE IMAGSERVREQU ADD JobID Varchar(40);",
            "CREATE INDEX IDX_IMAGSERVREQU4 ON IMAGSERVREQU (JobID);",
            "CREATE TABLE WorklistInputData(  ID VARCHAR(40) NOT NULL,  HASH VARCHAR(40),  LASTUPDATE TIMESTAMP,  "
            "CREATORID VARCHAR(40),  DICOMHL7ID Varchar(68),  DataType VARCHAR(16),  Status Varchar(1),  dicomdataset "
            "BLOB SUB_TYPE 0,  PRIMARY KEY (ID));",
            "CREATE DESCENDING INDEX IDX_WorklistInputData1 ON WorklistInputData (LASTUPDATE);",
            "CREATE INDEX IDX_WorklistInputData2 ON WorklistInputData (CREATORID);",
            "CREATE INDEX IDX_WORKLISTINPUTDATA3 ON WORKLISTINPUTDATA (DICOMHL7ID);",
            "CREATE TABLE UserGROUPS(  ID VARCHAR(40) NOT NULL,  HASH VARCHAR(40),  LASTUPDATE TIMESTAMP,  NAME "
            "VARCHAR(32),  DESCRIPTION VARCHAR(127),  PRIMARY KEY (ID));",
            "CREATE INDEX IDX_USERGROUPS1 ON USERGROUPS (NAME);",
            "CREATE TABLE RELUsersGROUPS(  ID VARCHAR(40) NOT NULL,  HASH VARCHAR(40),  LASTUPDATE TIMESTAMP,  GROUPID "
            "VARCHAR(40),  USERID VARCHAR(40),  PRIMARY KEY (ID));",
            "CREATE INDEX IDX_RELUSERSGROUPS1 ON RELUSERSGROUPS (GROUPID);",
            "CREATE TABLE WorklistRule (   ID VARCHAR(40) NOT NULL,   HASH VARCHAR(40),   LASTUPDATE TIMESTAMP,   NAME "
            "VARCHAR(32),   DESCRIPTION VARCHAR(127),   MappingType Varchar(1),   STATUS VARCHAR(1),   MODALITYID "
            "VARCHAR(40),   GROUPID VARCHAR(40),   RULE VARCHAR(255),   PRIMARY KEY (ID) );",
            "CREATE TABLE WorklistStatus(  ID VARCHAR(40) NOT NULL,  HASH VARCHAR(40),  LASTUPDATE TIMESTAMP,  "
            "WorklistRuleID VARCHAR(40),  WorklistDataID VARCHAR(40),  LastWORKLISTRULEIDDATE timestamp,   "
            "WorklistDataStatus Varchar(1),  PRIMARY KEY (ID));",
            "CREATE DESCENDING INDEX IDX_WorklistStatus1 ON WorklistStatus (LASTUPDATE);",
            "CREATE INDEX IDX_WWorklistStatus2 ON WorklistStatus (WorklistRuleID);",
            "CREATE INDEX IDX_WORKLISTSTATUS3 ON WORKLISTSTATUS (WORKLISTDATAID);"});
  });
  step(7, [&] {
    runAll({"ALTER TABLE STUDY ADD DCM201208 Integer default 0;", "ALTER TABLE STUDY ADD DCM201206 Integer default 0;"});
    for (const std::string& s : CountingTriggerScripts(false, false)) RunScript(s);
  });
  step(8, [&] {
    runAll({"ALTER TABLE ROUTINGSTATUS ADD instancecount Integer;",
            "CREATE INDEX IDX_PATIENTINVITATION4 ON PATIENTINVITATION (SERVERPATID);"});
  });
  step(9, [&] {
    runAll({"ALTER TABLE FILESTORPATH ADD storagetype Varchar(8);", "ALTER TABLE FILESTORPATH ADD name Varchar(32);",
            "UPDATE FILESTORPATH SET STORAGETYPE = 'readonly', NAME = 'OldStorage'",
            "UPDATE FILESTORPATH SET STORAGETYPE = 'prim', NAME = 'Default' order by pathid desc rows 1",
            "ALTER TABLE DICOMSERIES ADD PathID Varchar(4);",
            "UPDATE DICOMSERIES SET pathid = substring(urlpath from 9 for 4);",
            "CREATE INDEX IDX_DICOMSERIESPATHID ON DICOMSERIES (PATHID);"});
  });
  step(10, [&] {
    for (const std::string& s : CountingTriggerScripts(true, true)) RunScript(s);
  });
  step(11, [&] { RunScript("ALTER TABLE WORKLISTRULE ADD modalitytype Varchar(12);"); });
  step(12, [&] {
    runAll({"CREATE TABLE StatisticPacs(  ID VARCHAR(40) NOT NULL,  HASH VARCHAR(40),  LASTUPDATE TIMESTAMP,  DataDate "
            "TIMESTAMP,  AETITLE Varchar(32),  PatCount INTEGER DEFAULT 0,  StudyCount INTEGER DEFAULT 0,  SeriesCount "
            "INTEGER DEFAULT 0,  InstanceCount INTEGER DEFAULT 0,  FileSize  BIGINT DEFAULT 0,  PRIMARY KEY (ID));",
            "  ALTER TABLE DICOMINSTAN ADD FileSize Integer Default 0;",
            "CREATE DESCENDING INDEX IDX_STATISTICPACS1 ON StatisticPacs (LASTUPDATE);",
            "CREATE INDEX IDX_STATISTICPACS2 ON StatisticPacs (AETITLE);",
            "CREATE DESCENDING INDEX IDX_STATISTICPACS3 ON StatisticPacs (DataDate);",
            "CREATE INDEX IDX_STATISTICPACS4 ON STATISTICPACS (DATADATE);"});
  });
  step(13, [&] { runAll({"ALTER TABLE users ADD status integer", "update users set status=1"}); });
  step(14, [&] {
    runAll({"ALTER TABLE REQUESPROCED ALTER DCM080050 TYPE Varchar(68);",
            "ALTER TABLE IMAGSERVREQU ALTER DCM080050 TYPE Varchar(68);"});
  });
  step(15, [&] { RunStatement("ALTER TABLE WORKLISTINPUTDATA ADD HL7Dataset Blob;"); });
  step(16, [&] {
    runAll({"CREATE TABLE RadiationExposure(  ID varchar(40) NOT NULL,  HASH varchar(40),  LASTUPDATE timestamp,  "
            "DCM20000D varchar(68),   LASTUPDATEOFSTUDY Timestamp,   DCM181030 Varchar(68),   DoseProduct Double "
            "precision,   PRIMARY KEY (ID));",
            "CREATE DESCENDING INDEX IDX_RADIATIONEXPOSURE1 ON RADIATIONEXPOSURE (LASTUPDATE);"});
  });
  step(17, [&] {
    runAll({"ALTER TABLE WORKLISTRULE ADD IncomingDataType Varchar(1);",
            "ALTER TABLE WORKLISTRULE ADD UserID Varchar(40);"});
  });
  step(18, [&] {
    runAll({"ALTER TABLE ROUTING ADD FromBegin Varchar(1);", "ALTER TABLE ROUTING ADD StoreCommit Varchar(1);"});
  });
  step(19, [&] { RunStatement("ALTER TABLE USERS ADD UseTLS Varchar(1);"); });
  step(20, [&] {
    runAll({"ALTER TABLE DICOMINSTAN ALTER COLUMN filesize TYPE BIGINT;",
            "ALTER TABLE DICOMINSTAN ADD filehash Varchar(64);"});
  });
  // The procedure steps are found by their SOP Instance UID; the worklist input columns
  // that fresh databases have. An upgraded database must end with the same columns in
  // the same order as a fresh one: replication peers compare their table structures.
  step(21, [&] {
    runAll({"ALTER TABLE MPPS ADD DCM080018 Varchar(68);", "CREATE INDEX IDX_MPPS7 ON MPPS (DCM080018);",
            "ALTER TABLE GPSPS ADD DCM080018 Varchar(68);", "CREATE INDEX IDX_GPSPS3 ON GPSPS (DCM080018);",
            "ALTER TABLE GPPPS ADD DCM080018 Varchar(68);", "CREATE INDEX IDX_GPPPS3 ON GPPPS (DCM080018);",
            "ALTER TABLE WORKLISTINPUTDATA ADD MessageType Varchar(16);",
            "ALTER TABLE WORKLISTINPUTDATA ADD DCM100010 Varchar(68);",
            "CREATE INDEX IDX_WORKLISTINPUTDATA4 ON WORKLISTINPUTDATA (STATUS);"});
  });
  // Each index of the instance table is one more synchronous page write in the commit
  // of every stored image. No statement of the server selects or orders instances by
  // LASTUPDATE (replication reads them by ID), and the SOP Class UID is only ever
  // matched below a series or study, which the series UID index finds.
  step(22, [&] { runAll({"DROP INDEX IDX_DICOMINSTAN1;", "DROP INDEX IDX_DICOMINSTAN4;"}); });
  // The worklist broker's orders: the input row and the rule that made each request,
  // and the placer order number its deletions select by.
  step(23, [&] {
    runAll({"ALTER TABLE IMAGSERVREQU ADD InputDataID Varchar(40);",
            "ALTER TABLE IMAGSERVREQU ADD WorklistRuleID Varchar(40);",
            "CREATE INDEX IDX_IMAGSERVREQU5 ON IMAGSERVREQU (DCM402016);",
            "CREATE INDEX IDX_IMAGSERVREQU6 ON IMAGSERVREQU (INPUTDATAID);"});
  });
  // A patient's appointments with a physician, kept by the RIS appointment page.
  step(24, [&] {
    RunChained({"CREATE TABLE PHYSICAPPOIN(  ID VARCHAR(40) NOT NULL,  HASH VARCHAR(40),  LASTUPDATE TIMESTAMP,  "
                "DCM100020 VARCHAR(68),  APPOINTID VARCHAR(40),  APPOINTSTARTDATE TIMESTAMP,  APPOINTSTARTTIME "
                "TIMESTAMP,  APPOINTSTOPDATE TIMESTAMP,  APPOINTSTOPTIME TIMESTAMP,  APPOINTDESCRIPTION VARCHAR(255),  "
                "PRIMARY KEY (ID));",
                "CREATE INDEX IDX_PHYSICAPPOIN1 ON PHYSICAPPOIN (DCM100020);",
                "CREATE INDEX IDX_PHYSICAPPOIN2 ON PHYSICAPPOIN (APPOINTID);"});
  });
  // Text template modules such as "patinviteemail" and "newpatdataemail" are longer
  // than the 12 characters the named user data began with. The engine refuses to
  // change a column that a unique constraint's index holds, so the constraint is
  // dropped for the change and made again (each in its own transaction; a failure
  // stops the chain, and the step is logged as failed).
  step(25, [&] {
    RunChained({"ALTER TABLE USERDATA DROP CONSTRAINT INTEG_125;", "ALTER TABLE USERDATA ALTER MODULE TYPE VARCHAR(32);",
                "ALTER TABLE USERDATA ADD CONSTRAINT INTEG_125 UNIQUE (USERID,MODULE,NAME);"});
  });
  // The query pages' default search fields, for a module whose defaults nobody has set:
  // the settings a database holds for a module stay as they are.
  step(26, [&] {
    for (const char* module : kSearchFieldModules)
      if (!HasDefaultSettings(module)) RunChained(SeedSearchFields(module));
  });
  // A scheduled step names its procedure by the order's accession number with the
  // Requested Procedure ID. A step stored before takes the accession number of the one
  // order its patient, study and ID lead to, or of the procedure written in the same
  // write (TieStoredStepsToOrders); the stored rows alone decide, so that every server
  // fills the same value.
  step(27, [&] {
    runAll({"ALTER TABLE SCHEPROCSTEP ADD DCM080050 Varchar(68);",
            "CREATE INDEX IDX_SCHEPROCSTEP7 ON SCHEPROCSTEP (DCM080050);"});
    TieStoredStepsToOrders();
  });
  // The server that received an order: only its worklist rules turn the order into
  // worklist rows; the other replicating servers get those rows by replication.
  step(28, [&] { RunStatement("ALTER TABLE WORKLISTINPUTDATA ADD ReceivedBy Varchar(40);"); });
  // The receiver each routing outcome was sent to: after a route's receiver changes, a
  // series that gets more objects goes whole to the new one. Rows written before carry
  // none and count as the route's receiver's.
  step(29, [&] { RunStatement("ALTER TABLE ROUTINGSTATUS ADD Receiver Varchar(40);"); });
}

int ReadDatabaseVersion(TDBConnectionPair& pair) {
  TFbQuery& q = pair.Query;
  try {
    pair.Transaction.Start();
    q.SetSQL("select count(*) from rdb$relations where rdb$relation_name = 'SYS_DB_VERSION'");
    q.Open();
    bool exists = q.AsInteger(0) > 0;
    q.Close();
    int version = 0;
    if (exists) {
      q.SetSQL("Select DBVERSION from SYS_DB_VERSION");
      q.Open();
      if (!q.Eof()) version = static_cast<int>(q.AsInteger(0));
      q.Close();
    }
    pair.Transaction.Commit();
    return version;
  } catch (const std::exception& e) {
    try {
      pair.Transaction.Rollback();
    } catch (...) {
    }
    throw LocalDBException(std::string("Unable to read the database version: ") + e.what());
  }
}

int PrepareDatabase(TDBConnectionQueue& pool, const std::string& adminPasswordFile, const TDBLogCallback& log) {
  TFbConnectParams params = pool.Params();
  struct stat st {};
  if (params.host.empty() && stat(params.database.c_str(), &st) != 0) {
    CreateCurrentDatabase(params, adminPasswordFile);
    if (log) log(1, "[LocalDatabase] Created database " + params.database + ".");
  }
  TPooledConnection pair(pool);
  // Connection test.
  pair->Transaction.Start();
  pair->Query.SetSQL("Select * from USERS ");
  pair->Query.Open();
  if (!pair->Query.Eof()) pair->Query.AsString(0);
  pair->Query.Close();
  pair->Transaction.Commit();

  int version = ReadDatabaseVersion(*pair);
  if (version < kCurrentDBVersion) {
    if (log) log(1, Format("[LocalDatabase] Found DB Version %d is too old. Update needed.", version));
    try {
      TDatabaseUpdater updater(*pair, version);
      updater.OnLog = log;
      updater.Execute();
    } catch (const std::exception& e) {
      if (log) log(1, std::string("[LocalDatabase] Database upgrade failed: ") + e.what());
    }
  }
  // Also for databases made before the reader existed and for tables added since. A
  // user that may not grant leaves the reader without rights: its queries then fail.
  // A way to a secret that stays keeps the custom query off (it checks before each
  // run), which the log tells as an error.
  try {
    const TQueryReaderRightsPass pass = EnsureQueryReaderRights(pair->Transaction);
    if (log) {
      for (const std::string& failed : pass.Failed)
        log(etWarning, "[LocalDatabase] Unable to change a right of the query reader: " + failed);
      if (!pass.Remaining.empty())
        log(etError, "[LocalDatabase] The query reader can still read tables with secrets, so the custom query "
                     "stays off: " + SecretWaysText(pass.Remaining));
    }
  } catch (const std::exception& e) {
    if (pair->Transaction.Active()) pair->Transaction.Rollback();
    if (log) log(etError, std::string("[LocalDatabase] Unable to set the rights of the query reader: ") + e.what());
  }
  pair.MarkHealthy();
  return version;
}

}  // namespace vexo
