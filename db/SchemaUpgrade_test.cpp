#include "db/SchemaUpgrade.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "db/DatabaseStructure.h"
#include "db/DatasetRecords.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "testkit/db/DbTestSupport.h"
#include "db/Schema.h"
#include "base/StrUtils.h"

namespace vexo {
namespace {

using dbtest::TTempDatabase;

// A database in the shape older versions had: no version table, none of the
// upgrade-created tables and columns, text columns before their conversion, the
// shipped rows, and some data that the upgrades must carry over.
void BuildOldestShape(const TFbConnectParams& params) {
  TFbConnection::CreateDatabase(params);
  TFbConnection conn(params);
  TFbTransaction tr(conn);
  ExecuteSchemaDDL(tr, OldestSchemaDDL());
  tr.Start();
  for (const std::string& s : SeedBaseRows()) RunScript(tr, s);
  RunScript(tr,
            "INSERT INTO USERS (ID, LOGINNAME, PASSWD, SALT) VALUES ('U1', 'admin', 'OLDHASH', 'OLDSALT');"
            "INSERT INTO FILESTORPATH (ID, PATHID, PATH) VALUES ('F1', '0001', '/old');"
            "INSERT INTO FILESTORPATH (ID, PATHID, PATH) VALUES ('F2', '0002', '/new');"
            "INSERT INTO PATIENTS (ID, DCM100010, DCM201204) VALUES ('P1', 'M\xC3\xBCller^Hans', 0);"
            "INSERT INTO DICOMSERIES (ID, DCM20000D, DCM20000E, DCM080060, URLPATH, DCM201209) VALUES ('S1', '1.2', "
            "'1.2.3', 'CT', 'file:///0002/2024/1.2.3', 0);");
  tr.Commit();
}

struct TCollector {
  std::vector<std::string> lines;
  TDBLogCallback Callback() {
    return [this](int level, const std::string& text) { lines.push_back(Format("%d ", level) + text); };
  }
  bool Has(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Every row of the seeded tables, column by column, ordered by ID.
std::string DumpSeedRows(const TFbConnectParams& params) {
  TFbConnection conn(params);
  TFbTransaction tr(conn);
  tr.Start();
  TFbQuery q(conn, tr);
  std::string dump;
  for (const char* table : {"PACSQUERYSHORTCUTS", "USERSETTINGS", "RIGHTS", "ROLES", "RELROLESRIGHTS"}) {
    q.SetSQL(std::string("select * from ") + table + " order by ID");
    for (q.Open(); !q.Eof(); q.Next()) {
      dump += table;
      for (size_t i = 0; i < q.FieldCount(); ++i) dump += "|" + LowerCase(q.Column(i).name) + "=" + q.AsString(i);
      dump += "\n";
    }
    q.Close();
  }
  tr.Commit();
  return dump;
}

// The dump without the lines of the module's default search fields that only a fresh
// database gets (every one but the shipped series date of the PACS).
std::string WithoutDefaultSearchFields(const std::string& dump, const std::string& module) {
  std::string kept;
  for (const std::string& line : Split(dump, '\n')) {
    if (line.empty()) continue;
    const bool searchField = line.find("|userid=|module=" + module + "|name=searchfields.") != std::string::npos &&
                             line.find("|id=8D9713A8F35CABF90EF57FFED9FF58311D445B27|") == std::string::npos;
    if (!searchField) kept += line + "\n";
  }
  return kept;
}

// table -> "column:type" of every column, order left aside (the upgrades append columns).
std::map<std::string, std::set<std::string>> Columns(const TFbConnectParams& params) {
  TFbConnection conn(params);
  TDatabaseStructure s;
  s.LoadFromDatabase(conn);
  std::map<std::string, std::set<std::string>> r;
  for (const auto& t : s.Tables)
    for (const auto& f : t->Fields) r[t->Name()].insert(f.Name + ":" + DBFieldTypeNames[f.FieldType]);
  return r;
}

// The table structure as replication peers exchange and compare it (columns in table
// order), without the database file's name.
std::string PeerStructure(const TFbConnectParams& params) {
  TFbConnection conn(params);
  TDatabaseStructure s;
  s.LoadFromDatabase(conn);
  s.Name.clear();
  return s.ToXml();
}

// "TABLE.INDEX(COLUMNS)" of every user index of the tables.
std::set<std::string> Indexes(const TFbConnectParams& params, const std::vector<std::string>& tables) {
  TFbConnection conn(params);
  TFbTransaction tr(conn);
  tr.Start();
  TFbQuery q(conn, tr);
  std::set<std::string> r;
  for (const std::string& table : tables) {
    q.SetSQL("select trim(i.rdb$index_name), trim(s.rdb$field_name) from rdb$indices i join rdb$index_segments s on "
             "s.rdb$index_name = i.rdb$index_name where i.rdb$relation_name = :t and coalesce(i.rdb$system_flag, 0) "
             "= 0 and i.rdb$index_name not starting with 'RDB$'");
    q.SetParam(0, TFbValue::String(table));
    for (q.Open(); !q.Eof(); q.Next()) r.insert(table + "." + q.AsString(0) + "(" + q.AsString(1) + ")");
    q.Close();
  }
  tr.Commit();
  return r;
}

int Version(const TFbConnectParams& params) {
  TDBConnectionQueue pool;
  pool.SetDatabaseName(params.database);
  pool.SetActive(true);
  TPooledConnection pair(pool);
  pair.MarkHealthy();
  return ReadDatabaseVersion(*pair);
}

// The rights of the query reader: "RELATION:privilege" each.
std::set<std::string> ReaderRights(const TFbConnectParams& params) {
  std::set<std::string> r;
  TFbConnection conn(params);
  TFbTransaction tr(conn);
  tr.Start();
  TFbQuery q(conn, tr);
  q.SetSQL("select trim(rdb$relation_name), trim(rdb$privilege) from rdb$user_privileges where rdb$user = :u");
  q.SetParam(0, TFbValue::String(kQueryReaderUser));
  for (q.Open(); !q.Eof(); q.Next()) r.insert(q.AsString(0) + ":" + q.AsString(1));
  q.Close();
  tr.Commit();
  return r;
}

int Prepare(const TTempDatabase& db, TCollector& log) {
  TDBConnectionQueue pool;
  pool.SetDatabaseName(db.params.database);
  pool.SetForcedWrites(false);
  pool.SetMaxCount(8);
  pool.SetActive(true);
  return PrepareDatabase(pool, db.dir / "admin-password.txt", log.Callback());
}

// Two databases created at the current version: one to compare with, one that a test
// takes back to an older shape.
void PrepareBoth(const TTempDatabase& fresh, const TTempDatabase& db) {
  TCollector freshLog, created;
  Prepare(fresh, freshLog);
  Prepare(db, created);
}

TEST(SchemaUpgradeTest, OldestShapeUpgradesToTheFreshDatabase) {
  TTempDatabase fresh(false), old(false);
  TCollector freshLog;
  EXPECT_EQ(Prepare(fresh, freshLog), kCurrentDBVersion);  // created at the current version
  EXPECT_TRUE(freshLog.Has("Created database"));

  BuildOldestShape(old.params);
  TCollector log;
  EXPECT_EQ(Prepare(old, log), 0);  // no version table: version 0, every step runs
  EXPECT_TRUE(log.Has("1 [LocalDatabase] Found DB Version 0 is too old. Update needed.")) << log.lines.size();
  EXPECT_EQ(Version(old.params), kCurrentDBVersion);
  // Indexes the oldest shape never had are reported, and the steps went on.
  EXPECT_TRUE(log.Has("1 [LocalDatabase] Failed to run sql statment: DROP INDEX PATIENTS_DCM100010_CS;"));

  // The same seed rows, identifiers and hashes included, but for the PACS search fields:
  // the old database had PACS settings, which it keeps as they were.
  std::string expected = DumpSeedRows(fresh.params);
  EXPECT_EQ(DumpSeedRows(old.params), WithoutDefaultSearchFields(expected, "pacs"));
  EXPECT_NE(expected.find("|module=pacs|name=searchfields.1|setting=00100010"), std::string::npos) << expected;
  EXPECT_NE(expected.find("|module=rispat|name=searchfields.3|setting=00100030"), std::string::npos) << expected;
  EXPECT_NE(expected.find("PACSQUERYSHORTCUTS|id=A58E50FBFFAD773AADDBC84EBB8568268A7CE5FB"), std::string::npos);

  // The same tables and columns, and the instance table's indexes of a fresh database.
  EXPECT_EQ(Columns(old.params), Columns(fresh.params));
  // The query reader reads every table but those with secrets, in both.
  const std::set<std::string> rights = ReaderRights(fresh.params);
  EXPECT_EQ(ReaderRights(old.params), rights);
  EXPECT_EQ(rights.size(), SchemaTables().size() - 2);
  EXPECT_TRUE(rights.count("STUDY:S"));
  EXPECT_FALSE(rights.count("USERS:S"));
  EXPECT_FALSE(rights.count("USERSETTINGS:S"));
  EXPECT_EQ(Indexes(old.params, {"DICOMINSTAN"}), Indexes(fresh.params, {"DICOMINSTAN"}));

  // Data carried over: the converted name column matches without case and accents,
  // the stores got their types, the series their path identifier, users their status,
  // and the counting triggers work (with their error handler).
  TFbConnection conn(old.params);
  TFbTransaction tr(conn);
  tr.Start();
  TFbQuery q(conn, tr);
  auto one = [&](const std::string& sql) {
    q.SetSQL(sql);
    q.Open();
    std::string v = q.Eof() ? "<none>" : q.AsString(0);
    q.Close();
    return v;
  };
  EXPECT_EQ(one("select ID from PATIENTS where DCM100010 = 'MULLER^HANS'"), "P1");
  EXPECT_EQ(one("select STORAGETYPE || ',' || NAME from FILESTORPATH where PATHID = '0002'"), "prim,Default");
  EXPECT_EQ(one("select STORAGETYPE || ',' || NAME from FILESTORPATH where PATHID = '0001'"), "readonly,OldStorage");
  EXPECT_EQ(one("select PATHID from DICOMSERIES where ID = 'S1'"), "0002");
  EXPECT_EQ(one("select STATUS from USERS where ID = 'U1'"), "1");
  // The template modules longer than the first 12 characters fit, as in a fresh database.
  for (const TFbConnectParams* params : {&old.params, &fresh.params}) {
    TFbConnection c(*params);
    TFbTransaction t(c);
    t.Start();
    TFbQuery length(c, t);
    length.SetSQL("select f.RDB$CHARACTER_LENGTH from RDB$RELATION_FIELDS r join RDB$FIELDS f on f.RDB$FIELD_NAME = "
                  "r.RDB$FIELD_SOURCE where r.RDB$RELATION_NAME = 'USERDATA' and r.RDB$FIELD_NAME = 'MODULE'");
    length.Open();
    EXPECT_EQ(length.AsInteger(0), 32) << params->database;
    length.Close();
    t.Commit();
  }
  q.SetSQL("insert into USERDATA (ID, DATATYPE, MODULE, NAME) values ('T1', 'template', 'newpatdataemail', 'n')");
  q.ExecSQL();
  EXPECT_EQ(one("select MODULE from USERDATA where ID = 'T1'"), "newpatdataemail");
  // The unique key over user, module and name holds again after the widening.
  q.SetSQL("insert into USERDATA (ID, USERID, DATATYPE, MODULE, NAME) values ('T2', 'U1', 'template', "
           "'patinviteemail', 'n')");
  q.ExecSQL();
  q.SetSQL("insert into USERDATA (ID, USERID, DATATYPE, MODULE, NAME) values ('T3', 'U1', 'template', "
           "'patinviteemail', 'n')");
  EXPECT_THROW(q.ExecSQL(), std::exception);
  EXPECT_EQ(one("select count(*) from rdb$triggers where rdb$trigger_name in ('INCINSTANCECOUNT', "
                "'DECINSTANCECOUNT', 'INCSERIESCOUNT', 'DECSERIESCOUNT', 'INCSTUDYCOUNT', 'DECSTUDYCOUNT') and "
                "rdb$trigger_source containing 'WHEN ANY'"),
        "6");
  tr.Commit();

  // A second run finds the current version and changes nothing.
  TCollector again;
  EXPECT_EQ(Prepare(old, again), kCurrentDBVersion);
  EXPECT_FALSE(again.Has("too old"));
  EXPECT_FALSE(again.Has("Failed"));
  EXPECT_EQ(DumpSeedRows(old.params), WithoutDefaultSearchFields(expected, "pacs"));
}

TEST(SchemaUpgradeTest, Version18RunsOnlyTheLaterSteps) {
  TTempDatabase db(false);
  TCollector created;
  Prepare(db, created);
  db.Isql("update SYS_DB_VERSION set DBVERSION = 18; commit;");
  TCollector log;
  EXPECT_EQ(Prepare(db, log), 18);
  EXPECT_EQ(Version(db.params), kCurrentDBVersion);
  // The columns and indexes exist already: the failing statements are logged and the
  // version advances. Nothing of the steps up to 18 runs again.
  std::vector<std::string> failed;
  for (const auto& l : log.lines)
    if (l.find("Failed to run") != std::string::npos) failed.push_back(l.substr(l.find(": ") + 2));
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "ALTER TABLE USERS ADD UseTLS Varchar(1);",
                        "ALTER TABLE DICOMINSTAN ADD filehash Varchar(64);",
                        "ALTER TABLE MPPS ADD DCM080018 Varchar(68);",
                        "CREATE INDEX IDX_MPPS7 ON MPPS (DCM080018);",
                        "ALTER TABLE GPSPS ADD DCM080018 Varchar(68);",
                        "CREATE INDEX IDX_GPSPS3 ON GPSPS (DCM080018);",
                        "ALTER TABLE GPPPS ADD DCM080018 Varchar(68);",
                        "CREATE INDEX IDX_GPPPS3 ON GPPPS (DCM080018);",
                        "ALTER TABLE WORKLISTINPUTDATA ADD MessageType Varchar(16);",
                        "ALTER TABLE WORKLISTINPUTDATA ADD DCM100010 Varchar(68);",
                        "CREATE INDEX IDX_WORKLISTINPUTDATA4 ON WORKLISTINPUTDATA (STATUS);",
                        "DROP INDEX IDX_DICOMINSTAN1;",
                        "DROP INDEX IDX_DICOMINSTAN4;",
                        "ALTER TABLE IMAGSERVREQU ADD InputDataID Varchar(40);",
                        "ALTER TABLE IMAGSERVREQU ADD WorklistRuleID Varchar(40);",
                        "CREATE INDEX IDX_IMAGSERVREQU5 ON IMAGSERVREQU (DCM402016);",
                        "CREATE INDEX IDX_IMAGSERVREQU6 ON IMAGSERVREQU (INPUTDATAID);",
                        "CREATE TABLE PHYSICAPPOIN(  ID VARCHAR(40) NOT NULL,  HASH VARCHAR(40),  LASTUPDATE "
                        "TIMESTAMP,  DCM100020 VARCHAR(68),  APPOINTID VARCHAR(40),  APPOINTSTARTDATE TIMESTAMP,  "
                        "APPOINTSTARTTIME TIMESTAMP,  APPOINTSTOPDATE TIMESTAMP,  APPOINTSTOPTIME TIMESTAMP,  "
                        "APPOINTDESCRIPTION VARCHAR(255),  PRIMARY KEY (ID));",
                        "ALTER TABLE SCHEPROCSTEP ADD DCM080050 Varchar(68);",
                        "CREATE INDEX IDX_SCHEPROCSTEP7 ON SCHEPROCSTEP (DCM080050);",
                        "ALTER TABLE WORKLISTINPUTDATA ADD ReceivedBy Varchar(40);",
                        "ALTER TABLE ROUTINGSTATUS ADD Receiver Varchar(40);"}));
}

// Takes back the column version 29 adds.
const char* const kUndoVersion29 = "alter table ROUTINGSTATUS drop RECEIVER; commit;";
// Takes back the column version 28 adds.
const char* const kUndoVersion28 = "alter table WORKLISTINPUTDATA drop RECEIVEDBY; commit;";
// Takes back what version 27 adds.
const char* const kUndoVersion27 = "drop index IDX_SCHEPROCSTEP7; alter table SCHEPROCSTEP drop DCM080050;";

// The orders of two patients: ACC7 of P7, ACC9 and ACC9B of P9, as insert statements.
std::string TwoPatientsOrderRows() {
  std::string rows;
  for (const char* order : {"'O7', 'P7', 'ACC7'", "'O9', 'P9', 'ACC9'", "'O9B', 'P9', 'ACC9B'"})
    rows += std::string("insert into IMAGSERVREQU (ID, SERVERPATID, DCM080050) values (") + order + ");";
  return rows;
}

// "step row=accession number" of every scheduled step ("-" for none), ordered by row.
std::vector<std::string> TiedSteps(const TTempDatabase& db) {
  auto tied = db.Isql("set heading off; select ID || '=' || coalesce(DCM080050, '-') from SCHEPROCSTEP order by ID;");
  std::vector<std::string> got;
  for (const std::string& line : Split(tied.output, '\n'))
    if (!Trim(line).empty()) got.push_back(Trim(line));
  return got;
}

// How many warnings of the log name the scheduled step.
size_t StepWarnings(const TCollector& log, const std::string& step) {
  size_t lines = 0;
  for (const std::string& line : log.lines)
    lines += line.rfind("2 ", 0) == 0 && line.find("scheduled procedure step " + step + " ") != std::string::npos;
  return lines;
}

// Version 27 ties each scheduled step to its order: a step stored before takes the
// accession number of the one order that its patient (its own, else its performed
// step's), its study (its performed step's) and its Requested Procedure ID lead to,
// whenever either row was written. Two patients' orders number their procedures "1";
// a step written after the other patient's order still goes to its own. A step that
// leads to no single order keeps none and is named in one warning: it is never given
// to another patient.
TEST(SchemaUpgradeTest, Version26TiesEveryStepToItsOwnPatientsOrder) {
  TTempDatabase fresh(false), db(false);
  PrepareBoth(fresh, db);
  std::string rows = TwoPatientsOrderRows();
  for (const char* procedure : {"'R7', '2026-01-01 10:00:00', 'ACC7', '1', '1.7'",
                                "'R9', '2026-01-02 10:00:00', 'ACC9', '1', '1.9'",
                                "'R94', '2026-01-02 10:00:00', 'ACC9', '4', '1.94'",
                                "'R95', '2026-01-03 10:00:00', 'ACC9B', '4', '1.95'",
                                "'R3', '2026-01-01 10:00:00', 'ACC9', '3', '1.93'"})
    rows += std::string("insert into REQUESPROCED (ID, LASTUPDATE, DCM080050, DCM401001, DCM20000D) values (") +
            procedure + ");";
  // Step row, written, patient, Requested Procedure ID, Scheduled Procedure Step ID.
  for (const char* step : {"'S7', '2026-01-02 11:00:00', 'P7', '1', '1'",  // after P9's order "1"
                           "'S9', '2026-01-01 11:00:00', 'P9', '1', '1'",  // before it
                           "'SM', '2026-01-01 11:00:00', null, '1', 'SPS-M'",
                           "'S4', '2026-01-04 11:00:00', 'P9', '4', 'SPS-4'",
                           "'SU', '2026-01-02 11:00:00', null, '1', '1'",
                           "'SX', '2026-01-02 11:00:00', 'P5', '1', '2'",
                           "'S3', '2025-12-31 10:00:00', null, '3', '3'",
                           "'SN', '2026-01-01 10:00:00', null, '9', '9'"})
    rows += std::string("insert into SCHEPROCSTEP (ID, LASTUPDATE, SERVERPATID, DCM401001, DCM400100_400009) "
                        "values (") + step + ");";
  // SD names its study in its own data set: P9's second order's, though written before it.
  TDicomDataset studyOfSD;
  studyOfSD.AddNewElement(tagStudyInstanceUID)->AddString("1.95");
  std::string hex;
  for (unsigned char c : DatasetColumnBytes(studyOfSD)) hex += Format("%02X", c);
  rows += "insert into SCHEPROCSTEP (ID, LASTUPDATE, SERVERPATID, DCM401001, DCM400100_400009, DICOMDATASET) values "
          "('SD', '2026-01-02 12:00:00', 'P9', '4', 'SPS-D', x'" + hex + "');";
  // Performed steps: of SM (P9's study 1.9), of S4 (P9's first order), and one of a
  // step ID that three steps share, which tells none of them anything.
  for (const char* performed : {"'M1', 'P9', 'SPS-M', '1.9'", "'M4', 'P9', 'SPS-4', '1.94'", "'M2', 'P7', '1', '1.7'"})
    rows += std::string("insert into MPPS (ID, SERVERPATID, DCM400270_400009, DCM400270_20000D) values (") +
            performed + ");";
  auto undo = db.Isql(std::string(kUndoVersion29) + kUndoVersion28 + kUndoVersion27 +
                      "update SYS_DB_VERSION set DBVERSION = 26; commit;" + rows + "commit;");
  ASSERT_EQ(undo.output, "");
  ASSERT_FALSE(Columns(db.params)["SCHEPROCSTEP"].count("DCM080050:string"));

  TCollector log;
  EXPECT_EQ(Prepare(db, log), 26);
  EXPECT_FALSE(log.Has("Failed")) << log.lines.back();
  EXPECT_EQ(Version(db.params), kCurrentDBVersion);
  EXPECT_EQ(PeerStructure(db.params), PeerStructure(fresh.params));
  const std::vector<std::string> tables{"SCHEPROCSTEP"};
  EXPECT_EQ(Indexes(db.params, tables), Indexes(fresh.params, tables));
  EXPECT_EQ(TiedSteps(db), (std::vector<std::string>{"S3=ACC9", "S4=ACC9", "S7=ACC7", "S9=ACC9", "SD=ACC9B", "SM=ACC9",
                                                     "SN=-", "SU=-", "SX=-"}));
  // Each step left without its order is named in one warning line; a tied one in none.
  for (const std::string step : {"SU", "SX", "SN", "S7", "S9", "SM", "S4", "S3", "SD"}) {
    const bool untied = step == "SU" || step == "SX" || step == "SN";
    EXPECT_EQ(StepWarnings(log, step), untied ? 1u : 0u) << step;
  }
}

// The release before version 27 wrote a scheduled step without patient or accession
// number, in the same write as its procedure: both rows carry one LASTUPDATE. Two
// patients' orders number their procedure "1": the step written with a procedure is
// that procedure's order's. A patient or study that leads to one order decides before
// the time; where the patient leaves two orders, the time picks one of them. A step
// rewritten later (a REST PUT) matches no procedure's time and keeps no order, with its
// warning.
TEST(SchemaUpgradeTest, Version26TiesAStepToTheProcedureWrittenInTheSameWrite) {
  TTempDatabase fresh(false), db(false);
  PrepareBoth(fresh, db);
  std::string rows = TwoPatientsOrderRows();
  // Procedure row, written, accession number, Requested Procedure ID, study.
  for (const char* procedure : {"'R7', '2026-01-01 10:00:00.1230', 'ACC7', '1', '1.7'",
                                "'R9', '2026-01-02 10:00:00.4560', 'ACC9', '1', '1.9'",
                                "'R92', '2026-01-02 10:00:00.4560', 'ACC9', '2', '1.92'",
                                "'R9B', '2026-01-05 08:00:00.0010', 'ACC9B', '2', '1.95'"})
    rows += std::string("insert into REQUESPROCED (ID, LASTUPDATE, DCM080050, DCM401001, DCM20000D) values (") +
            procedure + ");";
  // Step row, written, patient, Requested Procedure ID, Scheduled Procedure Step ID.
  for (const char* step : {"'S7', '2026-01-01 10:00:00.1230', null, '1', 'SPS7'",   // with P7's procedure
                           "'S9', '2026-01-02 10:00:00.4560', null, '1', 'SPS9'",   // with P9's procedure
                           "'SR', '2026-01-03 09:00:00.0000', null, '1', 'SPSR'",   // rewritten later
                           "'SB', '2026-01-05 08:00:00.0010', 'P9', '2', 'SPSB'",   // P9's second order
                           "'SP', '2026-01-02 10:00:00.4560', 'P7', '1', 'SPSP'"})  // its patient decides
    rows += std::string("insert into SCHEPROCSTEP (ID, LASTUPDATE, SERVERPATID, DCM401001, DCM400100_400009) "
                        "values (") + step + ");";
  auto undo = db.Isql(std::string(kUndoVersion29) + kUndoVersion28 + kUndoVersion27 +
                      "update SYS_DB_VERSION set DBVERSION = 26; commit;" + rows + "commit;");
  ASSERT_EQ(undo.output, "");

  TCollector log;
  EXPECT_EQ(Prepare(db, log), 26);
  EXPECT_FALSE(log.Has("Failed")) << log.lines.back();
  EXPECT_EQ(Version(db.params), kCurrentDBVersion);
  EXPECT_EQ(TiedSteps(db), (std::vector<std::string>{"S7=ACC7", "S9=ACC9", "SB=ACC9B", "SP=ACC7", "SR=-"}));
  for (const std::string step : {"S7", "S9", "SB", "SP", "SR"})
    EXPECT_EQ(StepWarnings(log, step), step == "SR" ? 1u : 0u) << step;
}

// Takes the database back to the version by the undo statements (with the rows they
// insert) and upgrades it: the column is gone before, no statement fails, and the
// database ends at the current version with a fresh database's structure, which
// replication peers compare.
void ExpectUpgradeAddsTheColumn(const TTempDatabase& fresh, const TTempDatabase& db, int version,
                                const std::string& undo, const std::string& table, const std::string& column) {
  auto undone = db.Isql(undo);
  ASSERT_EQ(undone.output, "");
  ASSERT_FALSE(Columns(db.params)[table].count(column + ":string"));
  TCollector log;
  EXPECT_EQ(Prepare(db, log), version);
  EXPECT_FALSE(log.Has("Failed")) << log.lines.back();
  EXPECT_EQ(Version(db.params), kCurrentDBVersion);
  EXPECT_EQ(PeerStructure(db.params), PeerStructure(fresh.params));
}

// Version 29 names the receiver of each routing outcome: a database of version 28 keeps
// its outcome rows, without a receiver (the routing counts them as sends to the route's
// receiver).
TEST(SchemaUpgradeTest, Version28GetsTheRoutingReceiver) {
  TTempDatabase fresh(false), db(false);
  PrepareBoth(fresh, db);
  ExpectUpgradeAddsTheColumn(fresh, db, 28,
                             std::string(kUndoVersion29) +
                                 "update SYS_DB_VERSION set DBVERSION = 28; commit;"
                                 "insert into ROUTINGSTATUS (ID, ROUTEID, LASTSERIESUID, LASTSERIESSTATUS, "
                                 "INSTANCECOUNT) values ('RS1', 'R1', '1.2.3', 's', 3); commit;",
                             "ROUTINGSTATUS", "RECEIVER");
  auto row = db.Isql("set heading off; select ID || ':' || LASTSERIESSTATUS || INSTANCECOUNT || ':' || "
                     "coalesce(RECEIVER, 'none') from ROUTINGSTATUS;");
  EXPECT_NE(row.output.find("RS1:s3:none"), std::string::npos) << row.output;
}

// Version 28 marks each worklist input row with the server that received it: a database
// of version 26 keeps its input rows (received before servers marked them).
TEST(SchemaUpgradeTest, Version26GetsTheWorklistInputReceiver) {
  TTempDatabase fresh(false), db(false);
  PrepareBoth(fresh, db);
  ExpectUpgradeAddsTheColumn(fresh, db, 26,
                             std::string(kUndoVersion29) + kUndoVersion28 + kUndoVersion27 +
                                 "update SYS_DB_VERSION set DBVERSION = 26; commit;"
                                 "insert into WORKLISTINPUTDATA (ID, DATATYPE) values ('W1', 'dicom'); commit;",
                             "WORKLISTINPUTDATA", "RECEIVEDBY");
  auto row = db.Isql("set heading off; select 'W1:' || coalesce(RECEIVEDBY, 'none') from WORKLISTINPUTDATA;");
  EXPECT_NE(row.output.find("W1:none"), std::string::npos) << row.output;
}

// Version 26 gives the query pages their default search fields where a module holds no
// default settings (the RIS patient search of every older database); a module with
// settings keeps them as they are (the PACS query keeps its series date alone).
TEST(SchemaUpgradeTest, Version25GetsSearchFieldsOnlyForAModuleWithoutSettings) {
  TTempDatabase fresh(false), db(false);
  PrepareBoth(fresh, db);
  auto undo = db.Isql(std::string(kUndoVersion29) + kUndoVersion28 + kUndoVersion27 +
                      "delete from USERSETTINGS where USERID is null and MODULE = 'rispat';"
                      "delete from USERSETTINGS where USERID is null and MODULE = 'pacs' and NAME starting with "
                      "'searchfields.' and NAME <> 'searchfields.2';"
                      "update SYS_DB_VERSION set DBVERSION = 25; commit;");
  ASSERT_EQ(undo.output, "");
  TCollector log;
  EXPECT_EQ(Prepare(db, log), 25);
  EXPECT_FALSE(log.Has("Failed")) << log.lines.back();
  EXPECT_EQ(Version(db.params), kCurrentDBVersion);
  const std::string expected = DumpSeedRows(fresh.params);
  EXPECT_EQ(DumpSeedRows(db.params), WithoutDefaultSearchFields(expected, "pacs"));
  EXPECT_NE(WithoutDefaultSearchFields(expected, "rispat"), expected);
}

// Takes a current database back to the shape of version 23.
const char* const kUndoVersion24 = "drop table PHYSICAPPOIN;";

// Version 24 adds the physicians' appointments: a database of version 23 gets the
// table with its indexes, ends with a fresh database's structure (replication peers
// compare it), and the table takes rows.
TEST(SchemaUpgradeTest, Version23GetsTheAppointmentTable) {
  TTempDatabase fresh(false), db(false);
  PrepareBoth(fresh, db);
  auto undo =
      db.Isql(std::string(kUndoVersion29) + kUndoVersion28 + kUndoVersion27 + kUndoVersion24 +
              "update SYS_DB_VERSION set DBVERSION = 23; commit;");
  ASSERT_EQ(undo.output, "");
  ASSERT_FALSE(Columns(db.params).count("PHYSICAPPOIN"));
  const std::vector<std::string> tables{"PHYSICAPPOIN"};

  TCollector log;
  EXPECT_EQ(Prepare(db, log), 23);
  EXPECT_FALSE(log.Has("Failed")) << log.lines.back();
  EXPECT_EQ(Version(db.params), kCurrentDBVersion);
  EXPECT_EQ(PeerStructure(db.params), PeerStructure(fresh.params));
  EXPECT_EQ(Columns(db.params)["PHYSICAPPOIN"], Columns(fresh.params)["PHYSICAPPOIN"]);
  const auto indexes = Indexes(db.params, tables);
  EXPECT_EQ(indexes, Indexes(fresh.params, tables));
  for (const char* index : {"PHYSICAPPOIN.IDX_PHYSICAPPOIN1(DCM100020)", "PHYSICAPPOIN.IDX_PHYSICAPPOIN2(APPOINTID)"})
    EXPECT_TRUE(indexes.count(index)) << index;
  auto row = db.Isql("set heading off; insert into PHYSICAPPOIN (ID, DCM100020, APPOINTID, APPOINTSTARTDATE) "
                     "values ('A1', 'PID1', 'X1', '2024-03-01'); commit; "
                     "select APPOINTID from PHYSICAPPOIN where DCM100020 = 'PID1';");
  EXPECT_NE(row.output.find("X1"), std::string::npos) << row.output;
}

// Takes a current database back to the shape of version 22.
const char* const kUndoVersion23 =
    "drop index IDX_IMAGSERVREQU5; drop index IDX_IMAGSERVREQU6;"
    "alter table IMAGSERVREQU drop INPUTDATAID; alter table IMAGSERVREQU drop WORKLISTRULEID;";

// Version 23 gives the imaging service requests the worklist broker's columns: a
// database of version 22 keeps its requests and ends with a fresh database's structure.
TEST(SchemaUpgradeTest, Version22GetsTheWorklistOrderColumns) {
  TTempDatabase fresh(false), db(false);
  PrepareBoth(fresh, db);
  auto undo = db.Isql(std::string(kUndoVersion29) + kUndoVersion28 + kUndoVersion27 + kUndoVersion24 + kUndoVersion23 +
                      "update SYS_DB_VERSION set DBVERSION = 22; commit;"
                      "insert into IMAGSERVREQU (ID, DCM080050, DCM402016) values ('R1', 'A1', 'P1'); commit;");
  ASSERT_EQ(undo.output, "");
  ASSERT_FALSE(Columns(db.params)["IMAGSERVREQU"].count("INPUTDATAID:string"));
  const std::vector<std::string> tables{"IMAGSERVREQU"};

  TCollector log;
  EXPECT_EQ(Prepare(db, log), 22);
  EXPECT_FALSE(log.Has("Failed")) << log.lines.back();
  EXPECT_EQ(Version(db.params), kCurrentDBVersion);
  EXPECT_EQ(PeerStructure(db.params), PeerStructure(fresh.params));
  const auto indexes = Indexes(db.params, tables);
  EXPECT_EQ(indexes, Indexes(fresh.params, tables));
  for (const char* index : {"IMAGSERVREQU.IDX_IMAGSERVREQU5(DCM402016)", "IMAGSERVREQU.IDX_IMAGSERVREQU6(INPUTDATAID)"})
    EXPECT_TRUE(indexes.count(index)) << index;
  auto row = db.Isql("set heading off; update IMAGSERVREQU set INPUTDATAID = 'IN1' where ID = 'R1'; "
                     "select DCM402016 from IMAGSERVREQU where INPUTDATAID = 'IN1';");
  EXPECT_NE(row.output.find("P1"), std::string::npos) << row.output;
}

// Version 22 drops the instance indexes no statement uses (each cost every stored
// image a synchronous page write): a database of version 21 loses exactly those two,
// keeps its instance rows, and ends with the indexes of a fresh database.
TEST(SchemaUpgradeTest, Version21DropsTheUnusedInstanceIndexes) {
  TTempDatabase fresh(false), db(false);
  PrepareBoth(fresh, db);
  auto undo = db.Isql(
      std::string(kUndoVersion29) + kUndoVersion28 + kUndoVersion27 + kUndoVersion24 + kUndoVersion23 +
      "create descending index IDX_DICOMINSTAN1 on DICOMINSTAN (LASTUPDATE);"
      "create index IDX_DICOMINSTAN4 on DICOMINSTAN (DCM080016);"
      "update SYS_DB_VERSION set DBVERSION = 21; commit;"
      "insert into DICOMINSTAN (ID, DCM20000E, DCM080018) values ('I1', '1.2', '1.2.3'); commit;");
  ASSERT_EQ(undo.output, "");
  const std::vector<std::string> tables{"DICOMINSTAN"};
  ASSERT_TRUE(Indexes(db.params, tables).count("DICOMINSTAN.IDX_DICOMINSTAN4(DCM080016)"));

  TCollector log;
  EXPECT_EQ(Prepare(db, log), 21);
  EXPECT_FALSE(log.Has("Failed")) << log.lines.back();
  EXPECT_EQ(Version(db.params), kCurrentDBVersion);
  const auto indexes = Indexes(db.params, tables);
  EXPECT_EQ(indexes, Indexes(fresh.params, tables));
  EXPECT_EQ(indexes, (std::set<std::string>{"DICOMINSTAN.IDX_DICOMINSTAN2(DCM20000E)",
                                            "DICOMINSTAN.IDX_DICOMINSTAN3(DCM080018)"}));
  auto row = db.Isql("set heading off; select ID from DICOMINSTAN where DCM080018 = '1.2.3';");
  EXPECT_NE(row.output.find("I1"), std::string::npos) << row.output;
}

// A database of version 20 gets the procedure steps' instance UID columns with their
// indexes, keeps its rows, and ends with the structure of a fresh database, so that
// an upgraded server and a newly installed one pass the peers' structure check.
TEST(SchemaUpgradeTest, Version20GetsTheStepInstanceColumns) {
  TTempDatabase fresh(false), db(false);
  PrepareBoth(fresh, db);
  // Back to the shape of version 20, with a stored step.
  auto undo = db.Isql(
      std::string(kUndoVersion29) + kUndoVersion28 + kUndoVersion27 + kUndoVersion24 + kUndoVersion23 +
      "drop index IDX_MPPS7; alter table MPPS drop DCM080018;"
      "drop index IDX_GPSPS3; alter table GPSPS drop DCM080018;"
      "drop index IDX_GPPPS3; alter table GPPPS drop DCM080018;"
      "drop index IDX_WORKLISTINPUTDATA4; alter table WORKLISTINPUTDATA drop MESSAGETYPE;"
      "alter table WORKLISTINPUTDATA drop DCM100010;"
      "create descending index IDX_DICOMINSTAN1 on DICOMINSTAN (LASTUPDATE);"
      "create index IDX_DICOMINSTAN4 on DICOMINSTAN (DCM080016);"
      "update SYS_DB_VERSION set DBVERSION = 20; commit;"
      "insert into MPPS (ID, SERVERPATID, DCM400252) values ('M1', 'P1', 'IN PROGRESS'); commit;");
  ASSERT_EQ(undo.output, "");
  ASSERT_FALSE(Columns(db.params)["MPPS"].count("DCM080018:string"));
  const std::vector<std::string> tables{"MPPS", "GPSPS", "GPPPS", "WORKLISTINPUTDATA"};

  TCollector log;
  EXPECT_EQ(Prepare(db, log), 20);
  EXPECT_TRUE(log.Has("Found DB Version 20 is too old")) << log.lines.size();
  EXPECT_FALSE(log.Has("Failed")) << log.lines.back();
  EXPECT_EQ(Version(db.params), kCurrentDBVersion);
  EXPECT_EQ(PeerStructure(db.params), PeerStructure(fresh.params));
  auto indexes = Indexes(db.params, tables);
  EXPECT_EQ(indexes, Indexes(fresh.params, tables));
  for (const char* index : {"MPPS.IDX_MPPS7(DCM080018)", "GPSPS.IDX_GPSPS3(DCM080018)", "GPPPS.IDX_GPPPS3(DCM080018)"})
    EXPECT_TRUE(indexes.count(index)) << index;
  auto row = db.Isql("set heading off; update MPPS set DCM080018 = '1.2.3' where ID = 'M1'; "
                     "select SERVERPATID || ',' || DCM400252 from MPPS where DCM080018 = '1.2.3';");
  EXPECT_NE(row.output.find("P1,IN PROGRESS"), std::string::npos) << row.output;
}

TEST(SchemaUpgradeTest, AnUnreadableVersionTableStopsTheOpening) {
  TTempDatabase db;
  {
    TFbConnection conn(db.params);
    TFbTransaction tr(conn);
    RunScript(tr,
              "create table USERS (ID varchar(40) not null primary key, STATUS integer);"
              "create table SYS_DB_VERSION (VERSIONNR integer);"
              "insert into USERS values ('U1', 0);",
              true);
    tr.Commit();
  }
  TCollector log;
  EXPECT_THROW(Prepare(db, log), LocalDBException);
  EXPECT_TRUE(log.lines.empty());  // no upgrade ran: the blocked account stays blocked
  auto out = db.Isql("set heading off; select STATUS from USERS;");
  EXPECT_NE(out.output.find("0"), std::string::npos);
}

TEST(SchemaUpgradeTest, FailedConnectionTestRaises) {
  TTempDatabase db;  // an empty database: no USERS table
  TCollector log;
  EXPECT_THROW(Prepare(db, log), EDatabaseError);
}

TEST(SchemaUpgradeTest, StatementsAndScriptsReportFailure) {
  TTempDatabase db;
  TDBConnectionQueue pool;
  pool.SetDatabaseName(db.params.database);
  pool.SetActive(true);
  TPooledConnection pair(pool);
  TCollector log;
  TDatabaseUpdater updater(*pair, 0);
  updater.OnLog = log.Callback();
  EXPECT_TRUE(updater.RunStatement("create table T (ID varchar(40) not null primary key, N integer)"));
  EXPECT_TRUE(updater.RunStatement("insert into T values ('a', 1)"));  // the DDL is committed already
  EXPECT_FALSE(updater.RunStatement("insert into T values ('a', 2)"));
  EXPECT_EQ(log.lines.back(), "1 [LocalDatabase] Failed to run sql statment: insert into T values ('a', 2)");
  EXPECT_TRUE(updater.RunScript("SET TERM ^; CREATE TRIGGER TT FOR T ACTIVE BEFORE INSERT POSITION 0 AS BEGIN "
                                "new.N = new.N * 10; END^ SET TERM ;^"));
  EXPECT_FALSE(updater.RunScript("SET TERM ^; CREATE TRIGGER TT FOR NOSUCH ACTIVE BEFORE INSERT AS BEGIN END^"));
  EXPECT_FALSE(pair->Transaction.Active());
  pair->Transaction.Start();
  pair->Query.SetSQL("select N from T");
  pair->Query.Open();
  EXPECT_EQ(pair->Query.AsInteger(0), 1);
  pair->Query.Close();
  pair->Transaction.Commit();
  pair.MarkHealthy();
}

}  // namespace
}  // namespace vexo
