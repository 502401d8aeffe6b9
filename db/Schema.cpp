/*
 * Defines the Firebird schema of the server as data and turns it into DDL scripts, seed rows and
 * finished databases. BuildTables lists tables, columns and indexes, each tagged with the upgrade
 * step that introduces it; CreateTable and CreateIndex render that list either in its current
 * shape or in the oldest one. The seed functions produce INSERT scripts whose identifiers are
 * fixed or derived from names, so they come out the same on each run. CreateCurrentDatabase runs
 * DDL first, then seeds, version number and administrator account in one transaction, and removes
 * what it made if a step fails. The PBKDF2 pair creates and checks the password texts kept in
 * USERS and shares one counter of derivations.
 */
#include "db/Schema.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/Crypto.h"
#include "base/StrUtils.h"

namespace vexo {

// Fixed identifiers: SHA-1 digests of fixed texts, written out so that they never change.
const char* const kPendingDicomRoleID = "5E1B7A0C9F3D4E2A8B6C1D0E9F8A7B6C5D4E3F21";
const char* const kPendingHL7RoleID = "7C2D9E4F1A3B5C6D8E0F2A4B6C8D0E1F3A5B7C93";
const char* const kAdministratorRoleID = "1A6F0E3D2C9B8A7F6E5D4C3B2A1908F7E6D5C4B2";
const char* const kAdministratorUserID = "9B3E5A7C1D2F4E6A8C0B2D4F6A8C0E2B4D6F8A01";
// SeedInsert puts this text into SQL as a timestamp literal. With dots between the numbers
// Firebird reads the day before the month.
const char* const kSeedLastUpdate = "01.01.2015, 00:00:00.000";

namespace {

// The leading space matters, because CI appends this text directly to the closing bracket of the
// type.
const std::string kCI = " CHARACTER SET UTF8 COLLATE UNICODE_CI_AI";

// Describes one column. A step of 0 means the column is already in the oldest schema, while a
// higher step leaves it out there. A non-empty oldType is the type the oldest schema uses instead
// of the current one.
TColumnDef C(const std::string& name, const std::string& type, int step = 0, const std::string& oldType = "") {
  return TColumnDef{name, type, step, oldType};
}
// A text column that step 2 converts to case- and accent-insensitive UTF-8.
TColumnDef CI(const std::string& name, int length) {
  // CI("DCM100010", 68) gives VARCHAR(68) with character set and collation as the current type and
  // plain VARCHAR(68) as the old type. The step stays 0 because the column itself exists from the
  // start and only its type changes.
  return TColumnDef{name, Format("VARCHAR(%d)", length) + kCI, 0, Format("VARCHAR(%d)", length)};
}
// Describes one index. The parameters take step before desc, but TIndexDef holds the direction
// before the step, so the two are swapped when the struct is filled.
TIndexDef I(const std::string& name, const std::string& columns, int step = 0, bool desc = false) {
  return TIndexDef{name, columns, desc, step};
}
// An index of the oldest shape that an upgrade step drops again.
TIndexDef Dropped(TIndexDef index, int dropStep) {
  // The parameter is a copy, so the mark lands on the returned index. CurrentSchemaDDL leaves out
  // an index whose dropStep is not 0, while OldestSchemaDDL still creates it.
  index.dropStep = dropStep;
  return index;
}

// Puts the three common columns ID, HASH and LASTUPDATE in front of a table's own columns.
// CreateTable takes the first column as primary key, so ID must stay first, and SeedInsert relies
// on all three names. Code that fills a table by position counts these three as well.
std::vector<TColumnDef> Rep(std::vector<TColumnDef> rest) {
  // ID is declared NOT NULL because Firebird refuses a primary key on a column that may be null.
  std::vector<TColumnDef> cols{C("ID", "VARCHAR(40) NOT NULL"), C("HASH", "VARCHAR(40)"),
                               C("LASTUPDATE", "TIMESTAMP")};
  cols.insert(cols.end(), rest.begin(), rest.end());
  return cols;
}

// These shorthands are strings built at program start, and BuildTables reads them. It therefore
// has to run after this file's static initialisation, which SchemaTables arranges by building the
// list on its first call.
const std::string UID = "VARCHAR(68)";
const std::string LO = "VARCHAR(68)";
const std::string TS = "TIMESTAMP";
const std::string ID40 = "VARCHAR(40)";
const std::string INT = "INTEGER";
const std::string BLOB = "BLOB SUB_TYPE 0";

// Lists the tables in the order in which they are created. Each entry gives the name, the step
// that adds the table, the columns, the indexes and an extra constraint text. An index needs a
// step no lower than that of its column, or OldestSchemaDDL would index a column that the table
// does not have yet.
std::vector<TTableDef> BuildTables() {
  std::vector<TTableDef> t;
  t.push_back({"SYS_REP_DELETE", 0, Rep({C("DELTABLE", "VARCHAR(32)"), C("DELID", ID40)}),
               {I("IDX_SYS_REP_DELETE1", "LASTUPDATE"), I("IDX_SYS_REP_DELETE2", "DELID")}, ""});
  // This table does without Rep, so NAME comes first and becomes the primary key, which allows one
  // row per name.
  t.push_back({"SYS_LOCAL_STORAGE", 0,
               {C("NAME", "VARCHAR(32) NOT NULL"), C("LASTUPDATE", TS), C("DATAVALID", "CHAR(1)"), C("DATA", BLOB)},
               {}, ""});
  // DBVERSION is the only column and so also the primary key. With step 2 the table is missing
  // from the oldest schema, and a database of that shape has no stored version number to read.
  t.push_back({"SYS_DB_VERSION", 2, {C("DBVERSION", "INTEGER NOT NULL")}, {}, ""});
  // DCM201204, DCM201202 and DCM201200 are the patient's counters of instances, series and
  // studies, kept by the counting triggers. They need DEFAULT 0, because adding 1 to NULL gives
  // NULL and the count would never start. The last two arrive only with step 5.
  t.push_back({"PATIENTS", 0,
               Rep({CI("DCM100010", 68), C("DCM100020", LO), C("DCM100021", LO), C("DCM100030", TS),
                    C("DCM100032", TS), C("DCM100040", "VARCHAR(16)"), CI("DCM101001", 253), CI("DCM101005", 68),
                    C("DCM101010", "VARCHAR(16)"), C("DCM101020", "DOUBLE PRECISION"),
                    C("DCM101030", "DOUBLE PRECISION"), C("DCM101040", "VARCHAR(253)"), CI("DCM101060", 68),
                    C("DCM102154", LO), C("DCM102160", "VARCHAR(16)"), CI("DCM102297", 68),
                    C("DCM104000", "VARCHAR(1024)"), C("DCM201204", "INTEGER DEFAULT 0"),
                    C("DICOMDATASET", BLOB), C("DCM201200", "INTEGER DEFAULT 0", 5),
                    C("DCM201202", "INTEGER DEFAULT 0", 5)}),
               {I("PATIENTS_DCM100010", "DCM100010"), I("PATIENTS_DCM101001", "DCM101001"),
                I("PATIENTS_DCM101005", "DCM101005"), I("PATIENTS_DCM101060", "DCM101060"),
                I("PATIENTS_DCM102297", "DCM102297"), I("IDX_PATIENTS1", "LASTUPDATE", 0, true),
                I("IDX_PATIENTS2", "DCM100020"), I("IDX_PATIENTS3", "DCM100030")},
               ""});
  t.push_back({"PATIENTIDMAP", 0,
               Rep({C("SERVERPATID", ID40), C("DICOMHL7PATIENTID", LO), C("DICOMHL7ISSUER", LO)}),
               {I("IDX_PATIENTIDMAP1", "SERVERPATID"), I("IDX_PATIENTIDMAP2", "DICOMHL7PATIENTID")}, ""});
  // DCM201206 counts the series of a study and DCM201208 its instances, both changed by the
  // triggers and both added by step 7. The triggers look studies up by DCM20000D, which IDX_STUDY3
  // serves.
  t.push_back({"STUDY", 0,
               Rep({C("SERVERPATID", ID40), C("DCM20000D", UID), C("DCM080020", TS), C("DCM080030", TS),
                    C("DCM080050", LO), CI("DCM080090", 68), CI("DCM081048", 253), C("DCM081030", LO),
                    C("DCM081060", "VARCHAR(253)"), C("DCM200010", LO), C("DCM100020", LO),
                    C("DCM201206", "INTEGER DEFAULT 0", 7), C("DCM201208", "INTEGER DEFAULT 0", 7)}),
               {I("IDX_STUDY1", "LASTUPDATE", 0, true), I("IDX_STUDY2", "SERVERPATID"), I("IDX_STUDY3", "DCM20000D"),
                I("IDX_STUDY4", "DCM080020"), I("IDX_STUDY5", "DCM080050"), I("STUDY_DCM080090", "DCM080090"),
                I("STUDY_DCM081048", "DCM081048")},
               ""});
  // DCM201209 counts the instances of the series and is part of the oldest schema. PATHID and its
  // index share step 9, so neither appears before the other is possible.
  t.push_back({"DICOMSERIES", 0,
               Rep({C("DCM20000D", UID), C("DCM20000E", UID), CI("DCM080060", 20), C("DCM080021", TS),
                    C("DCM080031", TS), C("DCM080080", LO), C("DCM08103E", LO), C("DCM200011", INT),
                    C("DCM180015", "VARCHAR(16)"), C("DCM081010", "VARCHAR(16)"), C("DCM081050", LO),
                    C("DCM185100", "VARCHAR(16)"), C("DCM181030", LO), C("DCM080201", "VARCHAR(16)"),
                    C("DCM400244", TS), C("DCM400245", TS), C("AETITLE", "VARCHAR(32)"),
                    C("URLPATH", "VARCHAR(255)"), C("PREVIEW", "VARCHAR(255)"), C("DCM201209", "INTEGER DEFAULT 0"),
                    C("PATHID", "VARCHAR(4)", 9)}),
               {I("IDX_DICOMSERIES1", "LASTUPDATE", 0, true), I("IDX_DICOMSERIES2", "DCM20000D"),
                I("IDX_DICOMSERIES3", "DCM20000E"), I("IDX_DICOMSERIES4", "DCM080021"),
                I("IDX_DICOMSERIES5", "DCM080060"), I("IDX_DICOMSERIES6", "AETITLE"),
                I("IDX_DICOMSERIESPATHID", "PATHID", 9)},
               ""});
  t.push_back({"DICOMINSTAN", 0,
               Rep({C("DCM20000E", UID), C("DCM080018", UID), C("DCM080016", UID), C("DCM200013", INT),
                    C("DCM280008", INT), C("DCM280010", INT), C("DCM280011", INT), C("DCM280100", INT),
                    C("FILENAME", "VARCHAR(255)"), C("FILESIZE", "BIGINT DEFAULT 0", 12),
                    C("FILEHASH", "VARCHAR(64)", 20)}),
               // Every index of this table costs each stored image one more synchronous
               // page write at its commit; those that no query uses are dropped (step 22).
               {Dropped(I("IDX_DICOMINSTAN1", "LASTUPDATE", 0, true), 22), I("IDX_DICOMINSTAN2", "DCM20000E"),
                I("IDX_DICOMINSTAN3", "DCM080018"), Dropped(I("IDX_DICOMINSTAN4", "DCM080016"), 22)},
               ""});
  // DCM100010 is a converted text column, so its index carries another name in the oldest schema.
  // DCM080018 and IDX_MPPS7 belong together at step 21.
  t.push_back({"MPPS", 0,
               Rep({C("SERVERPATID", ID40), CI("DCM100010", 68), C("DCM100020", LO), C("DCM080060", "VARCHAR(16)"),
                    C("DCM400241", "VARCHAR(16)"), C("DCM400244", TS), C("DCM400245", TS),
                    C("DCM400252", "VARCHAR(16)"), C("DCM400253", LO), C("DCM400270_20000D", UID),
                    C("DCM400270_400009", LO), C("DICOMDATASET", BLOB), C("DCM080018", UID, 21)}),
               {I("MPPS_DCM100010", "DCM100010"), I("IDX_MPPS1", "LASTUPDATE", 0, true), I("IDX_MPPS2", "SERVERPATID"),
                I("IDX_MPPS3", "DCM400252"), I("IDX_MPPS4", "DCM400244"), I("IDX_MPPS5", "DCM400270_20000D"),
                I("IDX_MPPS6", "DCM400270_400009"), I("IDX_MPPS7", "DCM080018", 21)},
               ""});
  t.push_back({"GPSPS", 0,
               Rep({C("SERVERPATID", ID40), C("DCM404001", "VARCHAR(16)"), C("DCM404005", TS),
                    C("DCM100020", LO), C("DICOMDATASET", BLOB), C("DCM080018", UID, 21)}),
               {I("IDX_GPSPS1", "SERVERPATID"), I("IDX_GPSPS2", "DCM404001"), I("IDX_GPSPS3", "DCM080018", 21)}, ""});
  t.push_back({"GPPPS", 0,
               Rep({C("SERVERPATID", ID40), C("DCM404002", "VARCHAR(16)"), C("DCM400244", TS), C("DCM100020", LO),
                    C("DICOMDATASET", BLOB), C("DCM080018", UID, 21)}),
               {I("IDX_GPPPS1", "SERVERPATID"), I("IDX_GPPPS2", "DCM404002"), I("IDX_GPPPS3", "DCM080018", 21)}, ""});
  t.push_back({"VISIT", 0,
               Rep({C("SERVERPATID", ID40), C("DCM380010", LO), C("DCM380008", "VARCHAR(16)"), C("DCM380020", TS),
                    C("DCM380021", TS), C("DCM380030", TS), C("DCM380032", TS), C("DCM380300", LO),
                    CI("DCM080090", 68), C("DCM081080", "VARCHAR(253)"), C("DICOMDATASET", BLOB)}),
               {I("IDX_VISIT1", "SERVERPATID"), I("IDX_VISIT2", "DCM380010"), I("IDX_VISIT3", "DCM380020"),
                I("VISIT_DCM080090", "DCM080090")},
               ""});
  t.push_back({"SERVICEPISOD", 0,
               Rep({C("SERVERPATID", ID40), C("DCM380060", LO), C("DCM380062", LO), C("DICOMDATASET", BLOB)}),
               {I("IDX_SERVICEPISOD1", "SERVERPATID"), I("IDX_SERVICEPISOD2", "DCM380060")}, ""});
  // DCM080050 was VARCHAR(16) and is now VARCHAR(68), a change of length without a change of
  // collation. Its index therefore keeps the name IDX_IMAGSERVREQU2 in the oldest schema too.
  t.push_back({"IMAGSERVREQU", 0,
               Rep({C("SERVERPATID", ID40), C("DCM080050", "VARCHAR(68)", 0, "VARCHAR(16)"), C("DCM380060", LO),
                    C("DCM402004", TS), C("DCM402005", TS), C("DCM402016", LO), C("DCM402017", LO),
                    C("DCM321032", LO), C("DICOMDATASET", BLOB), C("JOBID", ID40, 6),
                    C("INPUTDATAID", ID40, 23), C("WORKLISTRULEID", ID40, 23)}),
               {I("IDX_IMAGSERVREQU1", "SERVERPATID"), I("IDX_IMAGSERVREQU2", "DCM080050"),
                I("IDX_IMAGSERVREQU3", "DCM380060"), I("IDX_IMAGSERVREQU4", "JOBID", 6),
                I("IDX_IMAGSERVREQU5", "DCM402016", 23), I("IDX_IMAGSERVREQU6", "INPUTDATAID", 23)},
               ""});
  // Both kinds of type change meet here. DCM401001 gains the collation, so its index is renamed in
  // the oldest schema, whereas DCM080050 only grows and its index keeps its name.
  t.push_back({"REQUESPROCED", 0,
               Rep({C("SERVERPATID", ID40), CI("DCM401001", 253), C("DCM080050", "VARCHAR(68)", 0, "VARCHAR(16)"),
                    C("DCM20000D", UID), C("DCM321060", LO), C("DCM380010", LO), C("DCM401003", "VARCHAR(16)"),
                    C("DICOMDATASET", BLOB)}),
               {I("REQUESPROCED_DCM401001", "DCM401001"), I("IDX_REQUESPROCED1", "SERVERPATID"),
                I("IDX_REQUESPROCED2", "DCM080050"), I("IDX_REQUESPROCED3", "DCM20000D"),
                I("IDX_REQUESPROCED4", "DCM380010")},
               ""});
  t.push_back({"SCHEPROCSTEP", 0,
               Rep({C("SERVERPATID", ID40), C("DCM401001", "VARCHAR(253)"), C("DCM400100_400001", "VARCHAR(16)"),
                    C("DCM400100_400002", TS), C("DCM400100_400003", TS), C("DCM400100_400004", TS),
                    C("DCM400100_400005", TS), C("DCM400100_400006", LO), C("DCM400100_400007", LO),
                    C("DCM400100_400009", LO), C("DCM400100_400010", LO), C("DCM400100_400020", "VARCHAR(16)"),
                    C("DCM400100_080060", "VARCHAR(16)"), C("DICOMDATASET", BLOB),
                    // The accession number of the step's order: with the Requested Procedure ID
                    // it names the step's procedure, which is unique only within its order.
                    C("DCM080050", "VARCHAR(68)", 27)}),
               {I("IDX_SCHEPROCSTEP1", "SERVERPATID"), I("IDX_SCHEPROCSTEP2", "DCM401001"),
                I("IDX_SCHEPROCSTEP3", "DCM400100_400002"), I("IDX_SCHEPROCSTEP4", "DCM400100_400001"),
                I("IDX_SCHEPROCSTEP5", "DCM400100_080060"), I("IDX_SCHEPROCSTEP6", "DCM400100_400009"),
                I("IDX_SCHEPROCSTEP7", "DCM080050", 27)},
               ""});
  t.push_back({"HANGINPROTOC", 0,
               Rep({C("DCM080016", UID), C("DCM080018", UID), C("DCM720002", LO), C("DCM720004", LO),
                    C("DCM720006", "VARCHAR(16)"), C("DCM720008", LO), C("DICOMDATASET", BLOB)}),
               {I("IDX_HANGINPROTOC1", "DCM080018"), I("IDX_HANGINPROTOC2", "DCM720002")}, ""});
  // The table's own step already keeps it out of the oldest schema, so its columns can stay at
  // step 0. Only a column added after the table's creation needs a higher step of its own.
  t.push_back({"RADIATIONEXPOSURE", 16,
               Rep({C("DCM20000D", UID), C("LASTUPDATEOFSTUDY", TS), C("DCM181030", LO),
                    C("DOSEPRODUCT", "DOUBLE PRECISION")}),
               {I("IDX_RADIATIONEXPOSURE1", "LASTUPDATE", 16, true)}, ""});
  t.push_back({"PHYSICAPPOIN", 24,
               Rep({C("DCM100020", LO), C("APPOINTID", ID40), C("APPOINTSTARTDATE", TS), C("APPOINTSTARTTIME", TS),
                    C("APPOINTSTOPDATE", TS), C("APPOINTSTOPTIME", TS), C("APPOINTDESCRIPTION", "VARCHAR(255)")}),
               {I("IDX_PHYSICAPPOIN1", "DCM100020", 24), I("IDX_PHYSICAPPOIN2", "APPOINTID", 24)}, ""});
  // PATHID has the same width as PATHID in DICOMSERIES. Change both together, or an identifier
  // that fits here may not fit there.
  t.push_back({"FILESTORPATH", 0,
               Rep({C("PATHID", "VARCHAR(4)"), C("PATH", "VARCHAR(255)"), C("STORAGETYPE", "VARCHAR(8)", 9),
                    C("NAME", "VARCHAR(32)", 9)}),
               {I("IDX_FILESTORPATH1", "PATHID")}, ""});
  // PASSWD and SALT take the two texts of TPasswordHash. The derived key is 32 bytes, thus 64 hex
  // characters, which fits 128. SALT also holds the method and the iteration count: the fixed part
  // takes 15 characters and the count up to 10, which leaves at least 39 of the 64 for the salt
  // itself.
  t.push_back({"USERS", 0,
               Rep({C("LOGINNAME", "VARCHAR(64)"), C("PASSWD", "VARCHAR(128)"), C("SALT", "VARCHAR(64)"),
                    C("REALNAME", "VARCHAR(128)"), C("ADDRESS", "VARCHAR(255)"), C("TELEPHONENUMBERS", "VARCHAR(128)"),
                    C("EMAIL", "VARCHAR(128)"), C("USERTYPE", "VARCHAR(32)"), C("ROLEID", ID40),
                    C("AETITLE", "VARCHAR(16)"), C("IPADDRESS", "VARCHAR(64)"), C("IPPORT", "VARCHAR(8)"),
                    C("MODALITY", "VARCHAR(16)"), C("DICOMAUTHTYPE", INT), C("HL7SENDAPPLICATION", "VARCHAR(64)"),
                    C("HL7SENDFACILITY", "VARCHAR(64)"), C("USEINRIS", "VARCHAR(1)"), C("XML", "BLOB SUB_TYPE 1"),
                    C("STATUS", INT, 13), C("USETLS", "VARCHAR(1)", 19)}),
               {I("IDX_USERS1", "LOGINNAME"), I("IDX_USERS2", "AETITLE"), I("IDX_USERS3", "ROLEID"),
                I("IDX_USERS4", "HL7SENDAPPLICATION"), I("IDX_USERS5", "USERTYPE", 4)},
               ""});
  t.push_back({"ROLES", 0, Rep({C("NAME", "VARCHAR(64)")}), {}, ""});
  // Firebird rejects a text that is longer than its column instead of cutting it, so a new right
  // has to keep within 32 characters for its name, 12 for its module and 64 for its display name.
  t.push_back({"RIGHTS", 0,
               Rep({C("NAME", "VARCHAR(32)"), C("MODULE", "VARCHAR(12)"), C("DISPLAYNAME", "VARCHAR(64)"),
                    C("DESCRIPTION", "VARCHAR(255)")}),
               {I("IDX_RIGHTS1", "NAME")}, ""});
  t.push_back({"RELROLESRIGHTS", 0, Rep({C("ROLEID", ID40), C("RIGHTID", ID40)}),
               {I("IDX_RELROLESRIGHTS1", "ROLEID"), I("IDX_RELROLESRIGHTS2", "RIGHTID")}, ""});
  t.push_back({"PACSACCESSRULES", 0,
               Rep({C("NAME", "VARCHAR(32)"), C("DESCRIPTION", "VARCHAR(127)"), C("RULE", "VARCHAR(1024)")}), {}, ""});
  t.push_back({"RELROLESPACSACCESSRULES", 0, Rep({C("ROLEID", ID40), C("PACSACCESSRULEID", ID40)}),
               {I("IDX_RELROLESPACSACCESSRULES1", "ROLEID")}, ""});
  t.push_back({"USERGROUPS", 6, Rep({C("NAME", "VARCHAR(32)"), C("DESCRIPTION", "VARCHAR(127)")}),
               {I("IDX_USERGROUPS1", "NAME", 6)}, ""});
  t.push_back({"RELUSERSGROUPS", 6, Rep({C("GROUPID", ID40), C("USERID", ID40)}),
               {I("IDX_RELUSERSGROUPS1", "GROUPID", 6)}, ""});
  // Filled by position: id, hash, lastupdate, ipaddress, userid, logintime,
  // lastactivitytime, valid; then the hash of the session token (the id is a
  // random token that the table never holds in clear).
  t.push_back({"SESSIONS", 0,
               Rep({C("IPADDRESS", "VARCHAR(64)"), C("USERID", ID40), C("LOGINTIME", TS), C("LASTACTIVITYTIME", TS),
                    C("VALID", "VARCHAR(1)"), C("TOKENHASH", "VARCHAR(64)")}),
               {I("IDX_SESSIONS1", "USERID"), I("IDX_SESSIONS2", "TOKENHASH")}, ""});
  // Filled by position: userid, module, name, setting.
  t.push_back({"USERSETTINGS", 0,
               Rep({C("USERID", ID40), C("MODULE", "VARCHAR(32)"), C("NAME", "VARCHAR(96)"),
                    C("SETTING", "VARCHAR(2048)")}),
               {I("IDX_USERSETTINGS1", "USERID"), I("IDX_USERSETTINGS2", "MODULE, NAME")}, ""});
  // The extra text ends up behind the primary key clause in CREATE TABLE. It stops a user from
  // having two entries with the same module and name.
  t.push_back({"USERDATA", 2,
               Rep({C("USERID", ID40), C("DATATYPE", "VARCHAR(16)"), C("MODULE", "VARCHAR(32)"),
                    C("NAME", "VARCHAR(96)"), C("DESCRIPTION", "VARCHAR(64)"), C("DATA", BLOB)}),
               {I("IDX_USERDATA1", "LASTUPDATE", 2, true), I("IDX_USERDATA2", "USERID", 2)},
               "CONSTRAINT INTEG_125 UNIQUE (USERID,MODULE,NAME)"});
  t.push_back({"USERNOTIFY", 0, Rep({C("USERID", ID40), C("IHEID", "VARCHAR(64)")}),
               {I("IDX_USERNOTIFY1", "USERID")}, ""});
  // Filled by position: USERID, UserIPAdr, SERVERPATID, DCM20000E, ACCESSDATE, MODULE, SUBMODULE, ACCESSTYPE.
  t.push_back({"ACCESSLIST", 0,
               Rep({C("USERID", ID40), C("USERIPADR", "VARCHAR(64)"), C("SERVERPATID", ID40), C("DCM20000E", UID),
                    C("ACCESSDATE", TS), C("MODULE", "VARCHAR(32)"), C("SUBMODULE", "VARCHAR(64)"),
                    C("ACCESSTYPE", INT)}),
               {I("IDX_ACCESSLIST1", "ACCESSDATE", 0, true), I("IDX_ACCESSLIST2", "SERVERPATID"),
                I("IDX_ACCESSLIST3", "USERID")},
               ""});
  // LASTUPDATE is indexed twice because a Firebird index can be walked in one direction only: the
  // ascending one serves the oldest rows first, the descending one the newest. The index on
  // SERVERPATID comes later than the table, at step 8.
  t.push_back({"PATIENTINVITATION", 4,
               Rep({C("SERVERPATID", ID40), C("USERID", ID40), C("PHYSICIANID", ID40), C("STATUS", "VARCHAR(16)"),
                    C("PASSWORDCHANGED", "VARCHAR(1)")}),
               {I("IDX_PATIENTINVITATION1", "LASTUPDATE", 4), I("IDX_PATIENTINVITATION2", "LASTUPDATE", 4, true),
                I("IDX_PATIENTINVITATION3", "USERID", 4), I("IDX_PATIENTINVITATION4", "SERVERPATID", 8)},
               ""});
  // The texts of kShortcuts must fit these widths. The longest ORDERBY value among them,
  // seriesdatedesc, takes 14 of the 16 characters.
  t.push_back({"PACSQUERYSHORTCUTS", 2,
               Rep({C("NAME", "VARCHAR(32)"), C("DESCRIPTION", "VARCHAR(127)"), C("ORDERBY", "VARCHAR(16)"),
                    C("RULE", "VARCHAR(255)")}),
               {}, ""});
  // ENHANCED was VARCHAR(4) in the oldest schema and is VARCHAR(12) now. The three columns with a
  // step of their own are absent from the oldest table.
  t.push_back({"ROUTING", 0,
               Rep({C("NAME", "VARCHAR(32)"), C("DESCRIPTION", "VARCHAR(127)"), C("STATUS", "VARCHAR(1)"),
                    C("ENHANCED", "VARCHAR(12)", 0, "VARCHAR(4)"), C("RULE", "VARCHAR(1024)"), C("RECEIVER", ID40),
                    C("RETRYMINUTES", INT, 2), C("FROMBEGIN", "VARCHAR(1)", 18), C("STORECOMMIT", "VARCHAR(1)", 18)}),
               {I("IDX_ROUTING1", "STATUS")}, ""});
  // The table arrives with step 2 and grows afterwards: INSTANCECOUNT at step 8 and RECEIVER at
  // step 29. A column's step is thus higher than the table's only where it was added later.
  t.push_back({"ROUTINGSTATUS", 2,
               Rep({C("ROUTEID", ID40), C("LASTSERIESUID", "VARCHAR(68)"), C("LASTSERIESDATE", TS),
                    C("LASTSERIESSTATUS", "CHAR(1)"), C("INSTANCECOUNT", INT, 8),
                    C("RECEIVER", ID40, 29)}),
               {I("IDX_ROUTINGSTATUS1", "ROUTEID", 2), I("IDX_ROUTINGSTATUS2", "LASTUPDATE", 4, true)}, ""});
  // HL7DATASET is declared as BLOB without a subtype, which Firebird treats as subtype 0, the same
  // as the BLOB shorthand of DICOMDATASET.
  t.push_back({"WORKLISTINPUTDATA", 6,
               Rep({C("CREATORID", ID40), C("DICOMHL7ID", "VARCHAR(68)"), C("DATATYPE", "VARCHAR(16)"),
                    C("STATUS", "VARCHAR(1)"), C("DICOMDATASET", BLOB), C("HL7DATASET", "BLOB", 15),
                    C("MESSAGETYPE", "VARCHAR(16)", 21), C("DCM100010", "VARCHAR(68)", 21),
                    C("RECEIVEDBY", ID40, 28)}),
               {I("IDX_WORKLISTINPUTDATA1", "LASTUPDATE", 6, true), I("IDX_WORKLISTINPUTDATA2", "CREATORID", 6),
                I("IDX_WORKLISTINPUTDATA3", "DICOMHL7ID", 6), I("IDX_WORKLISTINPUTDATA4", "STATUS", 21)},
               ""});
  t.push_back({"WORKLISTRULE", 6,
               Rep({C("NAME", "VARCHAR(32)"), C("DESCRIPTION", "VARCHAR(127)"), C("MAPPINGTYPE", "VARCHAR(1)"),
                    C("STATUS", "VARCHAR(1)"), C("MODALITYID", ID40), C("GROUPID", ID40), C("RULE", "VARCHAR(255)"),
                    C("MODALITYTYPE", "VARCHAR(12)", 11), C("INCOMINGDATATYPE", "VARCHAR(1)", 17),
                    C("USERID", ID40, 17)}),
               {}, ""});
  // The second index is spelled with a doubled W. A statement that drops or alters it has to use
  // exactly this spelling.
  t.push_back({"WORKLISTSTATUS", 6,
               Rep({C("WORKLISTRULEID", ID40), C("WORKLISTDATAID", ID40), C("LASTWORKLISTRULEIDDATE", TS),
                    C("WORKLISTDATASTATUS", "VARCHAR(1)")}),
               {I("IDX_WORKLISTSTATUS1", "LASTUPDATE", 6, true), I("IDX_WWORKLISTSTATUS2", "WORKLISTRULEID", 6),
                I("IDX_WORKLISTSTATUS3", "WORKLISTDATAID", 6)},
               ""});
  // DATADATE has a descending and an ascending index, so that sorting by date can use an index in
  // either direction.
  t.push_back({"STATISTICPACS", 12,
               Rep({C("DATADATE", TS), C("AETITLE", "VARCHAR(32)"), C("PATCOUNT", "INTEGER DEFAULT 0"),
                    C("STUDYCOUNT", "INTEGER DEFAULT 0"), C("SERIESCOUNT", "INTEGER DEFAULT 0"),
                    C("INSTANCECOUNT", "INTEGER DEFAULT 0"), C("FILESIZE", "BIGINT DEFAULT 0")}),
               {I("IDX_STATISTICPACS1", "LASTUPDATE", 12, true), I("IDX_STATISTICPACS2", "AETITLE", 12),
                I("IDX_STATISTICPACS3", "DATADATE", 12, true), I("IDX_STATISTICPACS4", "DATADATE", 12)},
               ""});
  t.push_back({"MEDIASTATISTIC", 0,
               Rep({C("USERID", ID40), C("MEDIALABEL", "VARCHAR(64)"), C("PATNAME", "VARCHAR(128)"),
                    C("MEDIAADDDATE", TS), C("MEDIASENDDATE", TS), C("RECEIVEDFILECOUNT", INT),
                    C("SENDFILECOUNT", INT)}),
               {}, ""});
  t.push_back({"CONTEXTGROUP", 0, Rep({C("GROUPID", "VARCHAR(16)"), C("GROUPNAME", "VARCHAR(128)")}),
               {I("IDX_CONTEXTGROUP1", "GROUPID")}, ""});
  t.push_back({"CONTEXTGROUPITEM", 0,
               Rep({C("GROUPID", "VARCHAR(16)"), C("CODINGSCHEMEDESIGNATOR", "VARCHAR(16)"),
                    C("CODINGSCHEMEVERSION", "VARCHAR(16)"), C("CODEVALUE", "VARCHAR(64)"),
                    C("CODEMEANING", "VARCHAR(128)"), C("EQUIVALENTVALUE", "VARCHAR(64)"),
                    C("TRADENAME", "VARCHAR(128)")}),
               {I("IDX_CONTEXTGROUPITEM1", "GROUPID")}, ""});
  t.push_back({"CONTEXTGROUPMAP", 0,
               Rep({C("GROUPID", "VARCHAR(16)"), C("TAG", "VARCHAR(32)"), C("TAGNAME", "VARCHAR(128)")}),
               {I("IDX_CONTEXTGROUPMAP1", "GROUPID")}, ""});
  return t;
}

// Renders a table as one CREATE TABLE statement without a closing semicolon. With oldest set it
// leaves out columns of later steps and uses the old types, so ENHANCED in ROUTING becomes
// VARCHAR(4) instead of VARCHAR(12). The first column must have step 0, since the primary key
// names it in both shapes.
std::string CreateTable(const TTableDef& t, bool oldest) {
  std::string sql = "CREATE TABLE " + t.name + " (";
  // The comma depends on what was written and not on the position in the list, because skipped
  // columns would otherwise leave a stray comma.
  bool first = true;
  for (const TColumnDef& c : t.columns) {
    if (oldest && c.step > 0) continue;
    if (!first) sql += ", ";
    first = false;
    // An empty oldType means that the type has not changed, so the current one is used for both
    // shapes.
    sql += c.name + " " + (oldest && !c.oldType.empty() ? c.oldType : c.type);
  }
  // Each table gets a primary key on one column, which is ID for those built with Rep and NAME or
  // DBVERSION for the two others.
  sql += ", PRIMARY KEY (" + t.columns[0].name + ")";
  if (!t.extra.empty()) sql += ", " + t.extra;
  return sql + ")";
}

// For the first index of STUDY this gives CREATE DESCENDING INDEX IDX_STUDY1 ON STUDY
// (LASTUPDATE). The columns text goes in unchanged, so an entry such as "MODULE, NAME" makes an
// index over two columns.
std::string CreateIndex(const TIndexDef& i, const std::string& table) {
  return std::string("CREATE ") + (i.descending ? "DESCENDING " : "") + "INDEX " + i.name + " ON " + table + " (" +
         i.columns + ")";
}

// Turns a text into an SQL string literal. NULL must not pass through here, or it would be stored
// as a word of four letters, so callers write it directly.
std::string Q(const std::string& s) { return Quoted(s, '\''); }

// Derives a row identifier from a key, so the same seed row gets the same ID in each database.
// Changing the prefix or a key changes the ID, and a row seeded earlier would no longer be
// recognised by it.
std::string SeedID(const std::string& key) { return SHA1Hex("vexo seed row " + key); }
// Uses another prefix than SeedID, so a row's HASH depends only on its ID and still differs from
// it.
std::string SeedHash(const std::string& id) { return SHA1Hex("vexo seed hash " + id); }

// Builds the INSERT for one seed row. The values in literals must match columns in number and
// order and must already be SQL: quoted with Q or the bare word NULL. The common columns ID, HASH
// and LASTUPDATE are added here, so callers do not list them.
std::string SeedInsert(const std::string& table, const std::string& columns, const std::string& id,
                       const std::vector<std::string>& literals) {
  std::string sql = "INSERT INTO " + table + " (ID, HASH, LASTUPDATE, " + columns + ") VALUES (" + Q(id) + ", " +
                    Q(SeedHash(id)) + ", " + Q(kSeedLastUpdate);
  for (const std::string& v : literals) sql += ", " + v;
  return sql + ");";
}

// One row of PACSQUERYSHORTCUTS. The identifiers are written out, since default settings store
// them as values.
struct TShortcut {
  const char* id;
  const char* name;
  const char* description;
  const char* orderBy;
  const char* rule;  // nullptr: NULL
};
// The position in this array counts, because "#n" in the default settings refers to entry n. Add
// new shortcuts at the end; inserting one earlier would make the settings point to a different
// query. In the rules %(DATE-2)- is an open range that starts two days ago, so it covers today and
// the two days before it.
const TShortcut kShortcuts[] = {
    {"A58E50FBFFAD773AADDBC84EBB8568268A7CE5FB", "Newest", "Show the newest series, ordered by series date.",
     "seriesdatedesc", nullptr},
    {"6621036C76C6D20B0B2B3EA0039912216E12BF4C", "Today", "Shows all series from today, ordered by series date.",
     "seriesdatedesc", "00080021=%(DATE)"},
    {"17B5C232FD8B89ECDF283E1B2D2FA04696088E1D", "Yesterday",
     "Shows all seires from yesterday, ordered by series date.", "seriesdatedesc", "00080021=%(DATE-1)"},
    {"F1EF8C2BDA0FDDB57C157C4793C0BE863769F908", "Last 3 Days",
     "Show all series from the last three days, ordered by series date.", "seriesdatedesc", "00080021=%(DATE-2)-"},
    {"5CD8319EFF94BE2021B129C91FAC887C046D5BA2", "Todays CTs",
     "Shows all CT series from today, ordered by series date.", "seriesdatedesc", "00080021=%(DATE),00080060=CT"},
    {"6E9CCF7F68472488BE697E3C6CF088574E8C2917", "Newest Physician Miller",
     "Show the newest series, ordered by series date, where referring physician is Miller", "seriesdatedesc",
     "00080090=Miller*"},
    {"D3900CB9094A778593CADAD436B3B82B51416E69", "Today Physician Miller",
     "Shows all series from today, ordered by series date, where referring physician is Miller.", "seriesdatedesc",
     "00080021=%(DATE),00080090=Miller*"},
    {"949800FE13AD24D29F7DFCAF59C43E6E169F0FFC", "Today Sort by Name",
     "Shows all series from today, ordered by patients name.", "patname", "00080021=%(DATE)"},
    {"3432C18495FDA35A3FF936B1A6191E6DCDF44AB5", "Todays CRs",
     "Shows all CR series from today, ordered by series date.", "seriesdatedesc", "00080021=%(DATE),00080060=CR"},
    {"67A3B1A970868A594DA530239FC153BA33CB6090", "Todays MRs",
     "Shows all MR series from today, ordered by series date.", "seriesdatedesc", "00080021=%(DATE),00080060=MR"},
    {"A1593F537185DAE5BE81ED44E5727F28F4B5D5C9", "Todays DXs",
     "Shows all DX series from today, ordered by series date.", "seriesdatedesc", "00080021=%(DATE),00080060=DX"},
};

// MODULE, NAME, SETTING of the default settings, in insertion order. A value
// "#n" stands for the identifier of query shortcut n.
const char* const kDefaultSettings[][3] = {
    {"pacs", "searchfields.2", "00080021"}, {"pacs", "defaultquery", "#0"},
    {"pacs", "queryshortcuts.1", "#0"}, {"pacs", "queryshortcuts.2", "#1"},
    {"pacs", "queryshortcuts.3", "#2"}, {"pacs", "resultstudyheader.1", "00081030"},
    {"pacs", "resultstudyheader.2", "00080050"}, {"pacs", "resultpatientdetails.1", "00100030"},
    {"pacs", "resultstudydetails.1", "00200010"}, {"pacs", "resultseriesdetails.2", "00081050"},
    {"pacs", "resultstudydetails.2", "00080090"}, {"pacs", "resultstudydetails.3", "001021b0"},
    {"pacs", "resultpatientdetails.2", "00100040"}, {"pacs", "resultseriesheader.1", "0008103e"},
    {"pacs", "resultseriesheader.2", "00200011"}, {"pacs", "resultseriesheader.3", "00201209"},
    {"pacs", "resultseriesdetails.1", "00080060"}, {"pacs", "resultseriesdetails.3", "00180015"},
    {"pacs", "resultseriesdetails.4", "00081010"}, {"pacs", "resultseriesdetails.5", "00185100"},
    {"pacs", "resultseriesdetails.6", "00181030"}, {"pacs", "resultpatientheader.1", "00101010"},
    {"pacs", "resultpatientheader.2", "00101020"}, {"pacs", "resultpatientheader.3", "00101030"},
    {"pacs", "queryshortcuts.4", "#3"}, {"pacs", "queryshortcuts.5", "#4"},
    {"viewer", "anno.common.pos.tl.0", "00100010"}, {"viewer", "anno.common.pos.tl.1", "00100020"},
    {"viewer", "anno.common.pos.tl.2", "00100030"}, {"viewer", "anno.common.pos.tl.3", "00100040"},
    {"viewer", "anno.common.pos.tl.4", "00101030"}, {"viewer", "anno.CR.pos.tr.2", "00181150"},
    {"viewer", "anno.CR.pos.tr.3", "0018115E"}, {"viewer", "anno.CR.pos.tr.0", "00180015"},
    {"viewer", "anno.CR.pos.tr.1", "00180060"}, {"viewer", "anno.DX.pos.tr.0", "00180015"},
    {"viewer", "anno.DX.pos.tr.1", "00180060"}, {"viewer", "anno.DX.pos.tr.2", "00080013"},
    {"viewer", "anno.DX.pos.tr.3", "00181150"}, {"viewer", "anno.DX.pos.tr.4", "0018115E"},
    {"viewer", "anno.MR.pos.tr.0", "00180021"}, {"viewer", "anno.MR.pos.tr.1", "00180022"},
    {"viewer", "anno.MR.pos.tr.2", "00180023"}, {"viewer", "anno.MR.pos.bl.0", "00180050"},
    {"viewer", "anno.MR.pos.bl.1", "00180088"}, {"viewer", "anno.MR.pos.br.0", "00180080"},
    {"viewer", "anno.MR.pos.br.1", "00180081"}, {"viewer", "anno.MR.pos.br.2", "00180082"},
    {"viewer", "anno.MR.pos.br.3", "00180084"}, {"viewer", "anno.MR.pos.br.4", "00180085"},
    {"viewer", "anno.MG.pos.tr.0", "00180060"}, {"viewer", "anno.MG.pos.tr.1", "00181114"},
    {"viewer", "anno.MG.pos.tr.2", "00181150"}, {"viewer", "anno.MG.pos.tr.3", "00181152"},
    {"viewer", "anno.MG.pos.bl.0", "001811A0"}, {"viewer", "anno.MG.pos.bl.1", "001811A2"},
    {"viewer", "anno.CT.pos.tr.0", "00180060"}, {"viewer", "anno.CT.pos.tr.1", "00181151"},
    {"viewer", "anno.CT.pos.tr.2", "00181150"}, {"viewer", "anno.CT.pos.tr.3", "00181152"},
    {"viewer", "anno.CT.pos.bl.0", "00180050"}, {"viewer", "anno.CT.pos.bl.1", "00180088"},
    {"viewer", "anno.CT.pos.bl.2", "00181030"},
};
// Identifiers of the first two default settings, searchfields.2 and defaultquery of module pacs.
// They are written out and do not follow the derivation that SettingID uses for the others.
const char* const kFirstSettingIDs[2] = {"8D9713A8F35CABF90EF57FFED9FF58311D445B27",
                                         "6686C23F138DB85D905E8FDD7474E37A40790023"};

// The search fields a user of a new server expects to find on the query pages: the
// PACS query by patient and study, the RIS patient search by patient. MODULE, NAME,
// SETTING. The PACS slot 2 is left out: it holds the series date of the shipped rows.
const char* const kSearchFieldDefaults[][3] = {
    {"pacs", "searchfields.1", "00100010"},   {"pacs", "searchfields.3", "00100020"},
    {"pacs", "searchfields.4", "00080020"},   {"pacs", "searchfields.5", "00080060"},
    {"pacs", "searchfields.6", "00080050"},   {"rispat", "searchfields.1", "00100010"},
    {"rispat", "searchfields.2", "00100020"}, {"rispat", "searchfields.3", "00100030"},
};

// Gives the ID of default setting number index. Entries 0 and 1 have fixed identifiers; entry 2 is
// derived from the key "usersettings pacs.queryshortcuts.1". Moving another entry into the first
// two places would therefore give it the wrong ID.
std::string SettingID(size_t index) {
  if (index < 2) return kFirstSettingIDs[index];
  return SeedID(std::string("usersettings ") + kDefaultSettings[index][0] + "." + kDefaultSettings[index][1]);
}
std::string SettingValue(size_t index) {
  std::string v = kDefaultSettings[index][2];
  // Only one digit is read after the '#', so a setting can refer to shortcuts 0 to 9. "#3" gives
  // '3' - '0' = 3 and thus the ID of "Last 3 Days".
  if (v[0] == '#') return kShortcuts[v[1] - '0'].id;
  return v;
}
std::string SettingInsert(size_t index) {
  // USERID is NULL because a default belongs to no single user. That is what tells these rows
  // apart from a user's own settings.
  return SeedInsert("USERSETTINGS", "USERID, MODULE, NAME, SETTING", SettingID(index),
                    {"NULL", Q(kDefaultSettings[index][0]), Q(kDefaultSettings[index][1]), Q(SettingValue(index))});
}

// Like SettingInsert, but for a row of kSearchFieldDefaults, whose value is stored as it is,
// without resolving "#n". The ID comes from the same kind of key, so a module and name that
// already has a derived ID in kDefaultSettings would collide on the primary key.
std::string DefaultSettingInsert(const char* const (&row)[3]) {
  return SeedInsert("USERSETTINGS", "USERID, MODULE, NAME, SETTING",
                    SeedID(std::string("usersettings ") + row[0] + "." + row[1]), {"NULL", Q(row[0]), Q(row[1]), Q(row[2])});
}

// One row of RIGHTS. The pointers refer to string literals, and apart from id none of them may be
// null.
struct TRightSeed {
  const char* id;  // nullptr: derived from the name
  const char* name;
  const char* module;
  const char* display;
  const char* description;
};
// Rights of upgrade step 2, kept apart from the base rights so that SeedStep2Rights can deliver
// them alone. Their identifiers are written out and not derived from the names.
const TRightSeed kStep2Rights[] = {
    {"AD6BAAC42B18F768A6B1F25CA605D56CA06E0611", "web_pacsadmin", "web", "PACS Admin",
     "User can edit and delete PACS data"},
    {"F459548568A6E72703A5FF1FC7640F3BCF62CC10", "web_accesslog", "web", "Access Log", "User can view the access log"},
    {"AE615D659437C193442EB39303C1B1E4ACAD9912", "web_forward", "web", "Forward Data",
     "User can send data to dicom receivers"},
};
const TRightSeed kStep4Right = {"0353AF2268CA52E0EA46276686A3EA027FF1E61C", "web_patinvite", "web",
                                "Invite Patients", "User can invite patients to upload their PACS data."};
// Rights that are present from the oldest schema on. Their identifiers come from their names, so
// renaming one here would create a different right and leave references to the old ID behind.
const TRightSeed kBaseRights[] = {
    {nullptr, "web_access", "web", "Web Access", "User can log in to the web interface"},
    {nullptr, "admin_isadmin", "admin", "Administrator", "User can administrate the server"},
    {nullptr, "web_changeuserdata", "web", "Change User Data", "User can change his own account data"},
    {nullptr, "web_overridedefaults", "web", "Override Defaults", "User can change his own web settings"},
    {nullptr, "pacs_fullread", "pacs", "PACS Full Read", "User can read all PACS data"},
    {nullptr, "pacs_writeto", "pacs", "PACS Write", "User can store DICOM data"},
    {nullptr, "pacs_readhangprot", "pacs", "Read Hanging Protocols", "User can read hanging protocols"},
    {nullptr, "pacs_writehangprot", "pacs", "Write Hanging Protocols", "User can store hanging protocols"},
    {nullptr, "ris_readfrom", "ris", "RIS Read", "User can read RIS data"},
    {nullptr, "ris_writeto", "ris", "RIS Write", "User can write RIS data"},
    {nullptr, "ris_delete", "ris", "RIS Delete", "User can delete RIS data"},
    {nullptr, "hl7_writeto", "hl7", "HL7 Write", "Application can send HL7 messages"},
};

std::string RightInsert(const TRightSeed& r) {
  // For web_access the key is "rights web_access". The word in front keeps the keys of rights
  // apart from those of settings.
  std::string id = r.id ? r.id : SeedID(std::string("rights ") + r.name);
  return SeedInsert("RIGHTS", "NAME, MODULE, DISPLAYNAME, DESCRIPTION", id,
                    {Q(r.name), Q(r.module), Q(r.display), Q(r.description)});
}

// Builds the script for one trigger. The body contains semicolons, so the script switches the
// terminator to ^ and back again at the end. The text must begin with SET TERM, because
// ExecuteSchemaDDL recognises trigger and procedure scripts by it.
std::string TriggerScript(const std::string& name, const std::string& table, bool insert, bool alter,
                          bool withHandler, const std::string& declarations, const std::string& body) {
  std::string s = "SET TERM ^; ";
  // ALTER TRIGGER takes no table name, since a trigger stays bound to its table. With alter set,
  // the table argument has no effect.
  s += alter ? "ALTER TRIGGER " + name + " " : "CREATE TRIGGER " + name + " FOR " + table + " ";
  // PSQL expects local variables between AS and BEGIN, which is why declarations are passed
  // separately from the body. For a trigger without variables the text is empty.
  s += std::string("ACTIVE BEFORE ") + (insert ? "INSERT" : "DELETE") + " POSITION 0 AS\n" + declarations +
       "BEGIN\n" + body;
  // Counting must never block the store or delete of the DICOM row itself.
  if (withHandler) s += "  WHEN ANY DO BEGIN   END\n";
  // The closing ^ ends the trigger statement, and the last command restores the semicolon for
  // whatever is run next.
  return s + "END^ SET TERM ;^";
}

}  // namespace

// The list is built on the first call, once even if several threads call at the same time, and the
// reference stays valid until the program ends.
const std::vector<TTableDef>& SchemaTables() {
  static const std::vector<TTableDef> tables = BuildTables();
  return tables;
}

// Returns six scripts: the three Inc triggers for inserts, then the three Dec triggers for
// deletes. With alter set they must already exist, without it they must not. The names and bodies
// are the same in both cases, so a trigger can be brought up to date in place.
std::vector<std::string> CountingTriggerScripts(bool alter, bool withHandler) {
  std::vector<std::string> r;
  // One new instance adds 1 to DCM201209 of its series, DCM201208 of the study and DCM201204 of
  // the patient, and a delete takes 1 from each. The parents are found through the rows
  // themselves, so a parent has to be stored before its children and deleted after them. If the
  // series or study row is missing, the variables stay NULL and the updates by ID match nothing.
  for (bool insert : {true, false}) {
    // A delete trigger sees only the old row and an insert trigger only the new one.
    std::string rowRef = insert ? "new" : "old";
    std::string op = insert ? " + 1" : " - 1";
    std::string pre = insert ? "Inc" : "Dec";
    // The counters are changed in place (c = c + 1); a NULL counter stays NULL.
    // An update that waited for another transaction's change of the same parent row
    // fails once that one commits, and the handler swallows the failure: the count
    // is lost. So these tables are written one transaction at a time (the local
    // database's counted-write lock).
    r.push_back(TriggerScript(
        pre + "InstanceCount", "DICOMINSTAN", insert, alter, withHandler,
        "  DECLARE VARIABLE studydbid VARCHAR(40);\n  DECLARE VARIABLE patid VARCHAR(40);\n",
        "  SELECT FIRST 1 st.ID, st.SERVERPATID FROM DICOMSERIES ser INNER JOIN STUDY st ON (st.DCM20000D = "
        "ser.DCM20000D) WHERE ser.DCM20000E = " + rowRef + ".DCM20000E INTO :studydbid, :patid;\n"
        "  UPDATE DICOMSERIES SET DCM201209 = DCM201209" + op + " WHERE DCM20000E = " + rowRef + ".DCM20000E;\n"
        "  UPDATE STUDY SET DCM201208 = DCM201208" + op + " WHERE ID = :studydbid;\n"
        "  UPDATE PATIENTS SET DCM201204 = DCM201204" + op + " WHERE ID = :patid;\n"));
    // SELECT FIRST 1 is needed because a select into variables fails in PSQL when it returns more
    // than one row. This trigger changes only the series counters; deleting a series does not
    // subtract its instances, which happens when their own rows are deleted.
    r.push_back(TriggerScript(
        pre + "SeriesCount", "DICOMSERIES", insert, alter, withHandler,
        "  DECLARE VARIABLE patid VARCHAR(40);\n",
        "  SELECT FIRST 1 st.SERVERPATID FROM STUDY st WHERE st.DCM20000D = " + rowRef + ".DCM20000D INTO :patid;\n"
        "  UPDATE STUDY SET DCM201206 = DCM201206" + op + " WHERE DCM20000D = " + rowRef + ".DCM20000D;\n"
        "  UPDATE PATIENTS SET DCM201202 = DCM201202" + op + " WHERE ID = :patid;\n"));
    // A study holds the patient's ID in SERVERPATID, so no lookup and no variable are needed here.
    r.push_back(TriggerScript(pre + "StudyCount", "STUDY", insert, alter, withHandler, "",
                              "  UPDATE PATIENTS SET DCM201200 = DCM201200" + op + " WHERE ID = " + rowRef +
                                  ".SERVERPATID;\n"));
  }
  return r;
}

// Creates a procedure that recalculates the statistics of each user index, on which the optimizer
// bases its choice of index. SET STATISTICS is not allowed directly in PSQL, so it runs through
// EXECUTE STATEMENT. TRIM removes the padding of the system column, COALESCE treats a missing
// system flag as 0, and quotes within a name are doubled. CREATE OR ALTER lets the script run
// again on a database that already has the procedure.
std::string MaintenanceSelectivityScript() {
  return "SET TERM ^; CREATE OR ALTER PROCEDURE MAINTENANCE_SELECTIVITY AS\n"
         "  DECLARE VARIABLE idx VARCHAR(63);\n"
         "BEGIN\n"
         "  FOR SELECT TRIM(RDB$INDEX_NAME) FROM RDB$INDICES WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 INTO :idx DO\n"
         "    EXECUTE STATEMENT 'SET STATISTICS INDEX \"' || REPLACE(:idx, '\"', '\"\"') || '\"';\n"
         "END^ SET TERM ;^";
}

// Runs DDL entries in order and commits at the end, so a caller that goes on with the same
// transaction has to start it again. If an entry fails, the exception leaves here, and what was
// committed before it stays in the database.
void ExecuteSchemaDDL(TFbTransaction& transaction, const std::vector<std::string>& ddl) {
  if (!transaction.Active()) transaction.Start();
  for (const std::string& entry : ddl) {
    // The bodies of triggers and the procedure refer to tables and columns, which must be
    // committed before such a body is compiled. For this reason the tables and indexes so far are
    // committed ahead of each SET TERM script.
    if (StartsWith(entry, "SET TERM") && transaction.Active()) transaction.Commit();
    RunScript(transaction, entry, false);
  }
  transaction.Commit();
}

// Gives the complete DDL for a new database, with no upgrade step left to run. The order matters:
// each table comes before its indexes, and all tables come before the grants and the triggers,
// whose bodies name several of them.
std::vector<std::string> CurrentSchemaDDL() {
  std::vector<std::string> r;
  for (const TTableDef& t : SchemaTables()) {
    r.push_back(CreateTable(t, false));
    // The step is ignored here, since the current shape includes what the steps added. Only
    // dropped indexes are left out, so DICOMINSTAN gets IDX_DICOMINSTAN2 and IDX_DICOMINSTAN3.
    for (const TIndexDef& i : t.indexes)
      if (i.dropStep == 0) r.push_back(CreateIndex(i, t.name));
  }
  for (const std::string& grant : QueryReaderGrants()) r.push_back(grant);
  // The triggers are created, not altered, and carry the handler that ignores counting errors.
  for (const std::string& s : CountingTriggerScripts(false, true)) r.push_back(s);
  r.push_back(MaintenanceSelectivityScript());
  return r;
}

// Gives the DDL of the schema before the first upgrade step, the starting point from which the
// steps lead to the current shape. It has no counting triggers, because they name columns that
// arrive only with steps 5 and 7, such as DCM201200 and DCM201206.
std::vector<std::string> OldestSchemaDDL() {
  std::vector<std::string> r;
  for (const TTableDef& t : SchemaTables()) {
    // A table of a later step is left out together with its indexes, whatever steps those carry.
    if (t.step > 0) continue;
    r.push_back(CreateTable(t, true));
    for (const TIndexDef& i : t.indexes) {
      // An old table can have newer indexes: IDX_USERS5 comes with step 4, so USERS starts with
      // four indexes. Indexes marked as dropped later are created here, because this schema still
      // had them.
      if (i.step > 0) continue;
      // Before the conversion of step 2 the text columns had indexes of another name.
      bool converted = false;
      // The index's column text is compared with whole column names, so only an index over a
      // single column can match. Both conditions are needed: a changed type alone, as in
      // DCM080050, does not count as converted.
      for (const TColumnDef& c : t.columns)
        if (c.name == i.columns && c.oldType != "" && c.type.find("UNICODE_CI_AI") != std::string::npos)
          converted = true;
      // PATIENTS_DCM100010 becomes PATIENTS_DCM100010_CI in the oldest schema. IDX_DICOMSERIES5
      // lies on the converted column DCM080060 but is the one exception that keeps its name.
      if (converted && i.name != "IDX_DICOMSERIES5") {
        r.push_back(CreateIndex(TIndexDef{i.name + "_CI", i.columns, false, 0}, t.name));
      } else {
        r.push_back(CreateIndex(i, t.name));
      }
    }
  }
  r.push_back(MaintenanceSelectivityScript());
  return r;
}

// The rows need the table PACSQUERYSHORTCUTS, which exists only from step 2 on. A shortcut without
// a rule stores NULL, not an empty text.
std::vector<std::string> SeedQueryShortcuts() {
  std::vector<std::string> r;
  for (const TShortcut& s : kShortcuts) {
    r.push_back(SeedInsert("PACSQUERYSHORTCUTS", "NAME, DESCRIPTION, ORDERBY, RULE", s.id,
                           {Q(s.name), Q(s.description), Q(s.orderBy), s.rule ? Q(s.rule) : "NULL"}));
  }
  return r;
}

// Returns all default settings, including the two that SeedBaseRows also delivers under the same
// IDs. Both sets can only go into one database if the earlier two rows are removed first, or the
// primary key rejects them.
std::vector<std::string> SeedDefaultSettings() {
  std::vector<std::string> r;
  for (size_t i = 0; i < std::size(kDefaultSettings); ++i) r.push_back(SettingInsert(i));
  return r;
}

// Returns the search field rows of one module: five for pacs, three for rispat and an empty list
// for any other name.
std::vector<std::string> SeedSearchFields(const std::string& module) {
  std::vector<std::string> r;
  for (const auto& row : kSearchFieldDefaults)
    if (module == row[0]) r.push_back(DefaultSettingInsert(row));
  return r;
}

std::vector<std::string> SeedStep2Rights() {
  std::vector<std::string> r;
  for (const TRightSeed& s : kStep2Rights) r.push_back(RightInsert(s));
  return r;
}

std::vector<std::string> SeedStep4Rights() { return {RightInsert(kStep4Right)}; }

// Rows that belong to the oldest schema: three roles, twelve rights and two settings. The two
// settings must stay at the end, because SeedAllRows cuts off the last two entries.
std::vector<std::string> SeedBaseRows() {
  std::vector<std::string> r;
  r.push_back(SeedInsert("ROLES", "NAME", kAdministratorRoleID, {Q("Administrators")}));
  r.push_back(SeedInsert("ROLES", "NAME", kPendingDicomRoleID, {Q("Pending DICOM modalities")}));
  r.push_back(SeedInsert("ROLES", "NAME", kPendingHL7RoleID, {Q("Pending HL7 applications")}));
  for (const TRightSeed& s : kBaseRights) r.push_back(RightInsert(s));
  // The shipped rows of the first two default settings (replaced by step 2).
  r.push_back(SettingInsert(0));
  // The value of this setting is the ID of shortcut 0, although the oldest schema has no shortcut
  // table yet. That works because no foreign key ties the two together.
  r.push_back(SettingInsert(1));
  return r;
}

// Collects the seed rows for a new database of the current shape. The order of the groups is free
// as far as the database is concerned, since the schema has no foreign keys, but no ID may occur
// twice within a table.
std::vector<std::string> SeedAllRows() {
  std::vector<std::string> r = SeedBaseRows();
  // Shrinks the 17 base rows to 15. Without this the two settings would be inserted twice with the
  // same ID, and the second insert would fail.
  r.resize(r.size() - 2);  // the two settings rows come again with all defaults
  // The array holds pointers to functions without parameters. SeedSearchFields takes a module and
  // so has its own loop below.
  for (auto* group : {&SeedQueryShortcuts, &SeedDefaultSettings, &SeedStep2Rights, &SeedStep4Rights})
    for (const std::string& s : (*group)()) r.push_back(s);
  for (const char* module : kSearchFieldModules)
    for (const std::string& s : SeedSearchFields(module)) r.push_back(s);
  return r;
}

namespace {
// Atomic because passwords may be hashed and checked from several threads at once.
std::atomic<uint64_t> passwordDerivations{0};
}  // namespace

// The number of derivations started since program start, by hashing and verifying together. It is
// never reset here, so a caller that wants the cost of one operation compares two readings.
uint64_t PasswordDerivationCount() { return passwordDerivations.load(); }

// Derives a 256-bit key from a password with a new random salt, so the same password gives a
// different result on each call. The salt goes into the derivation as its hex text, not as the
// bytes behind it, and VerifyPasswordPBKDF2 has to do the same. A failure in OpenSSL is thrown as
// ECryptoException.
TPasswordHash HashPasswordPBKDF2(const std::string& password, int iterations) {
  std::string salt = RandomHex(16);
  // Counted before the call, so a derivation that fails is included too.
  ++passwordDerivations;
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), sizeof(key), key) != 1)
    throw ECryptoException("PBKDF2 failed");
  // The result keeps all that is needed for checking. With 1000 iterations the second text is
  // "pbkdf2-sha256$1000$" followed by the salt, so the default count can be raised later without
  // making stored passwords useless.
  return {HexEncode(std::string_view(reinterpret_cast<char*>(key), sizeof(key))),
          Format("pbkdf2-sha256$%d$", iterations) + salt};
}

// Repeats the derivation with the salt and iteration count from the stored text and compares the
// results. Text in another format gives false and not an exception, so an account with such a
// value simply cannot log in by this method.
bool VerifyPasswordPBKDF2(const std::string& password, const TPasswordHash& stored) {
  // The hex salt contains no '$', so a well-formed text always splits into exactly three parts:
  // method, count and salt.
  auto parts = Split(stored.salt, '$');
  if (parts.size() != 3 || parts[0] != "pbkdf2-sha256") return false;
  auto iterations = ParseInt32(parts[1]);
  // A count that is not a number, or is below 1, is refused before any derivation takes place, so
  // it does not raise the counter.
  if (!iterations || *iterations < 1) return false;
  unsigned char key[32];
  ++passwordDerivations;
  // Salt and key length must be used exactly as in HashPasswordPBKDF2. A difference in either
  // would make each stored password fail.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(parts[2].data()), static_cast<int>(parts[2].size()),
                        *iterations, EVP_sha256(), sizeof(key), key) != 1)
    return false;
  std::string hex = HexEncode(std::string_view(reinterpret_cast<char*>(key), sizeof(key)));
  // Constant-time comparison of equal-length texts.
  if (hex.size() != stored.passwd.size()) return false;
  unsigned char diff = 0;
  // The loop runs to the end even after a difference. Equal characters give 0 under XOR, while '3'
  // and '1' give 2, and OR keeps that bit set whatever follows.
  for (size_t i = 0; i < hex.size(); ++i) diff |= static_cast<unsigned char>(hex[i] ^ stored.passwd[i]);
  return diff == 0;
}

// Creates a database of the current shape with its seed rows and an administrator whose random
// password goes into passwordFile. It either completes or throws; on a failure the password file
// is removed again, and so is a database made by this call.
void CreateCurrentDatabase(const TFbConnectParams& params, const std::string& passwordFile) {
  // The password file is made first and exclusively: an existing file (a secret
  // handed out before) is never overwritten, and no database is made without it.
  int fd = open(passwordFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  // Nothing has been created yet at this point, so the error can leave without any cleanup.
  if (fd < 0) throw EDatabaseError("Unable to create the administrator password file " + passwordFile);
  // Set only after CreateDatabase succeeds. If that call fails because the database already
  // exists, the handler must not delete a file that this call did not make.
  bool created = false;
  try {
    TFbConnection::CreateDatabase(params);
    created = true;
    // An empty host means a local database, whose path can be changed directly. With a host the
    // path belongs to another machine.
    if (params.host.empty()) chmod(params.database.c_str(), 0600);  // the file holds patient data
    TFbConnection conn(params);
    TFbTransaction tr(conn);
    tr.Start();
    ExecuteSchemaDDL(tr, CurrentSchemaDDL());
    // ExecuteSchemaDDL has committed, so the inserts need a new start. Tables must be committed
    // before rows can go into them, which is why DDL and seeds do not share a transaction.
    tr.Start();
    for (const std::string& seed : SeedAllRows()) RunScript(tr, seed);
    // Records that the database already has the current shape, since CurrentSchemaDDL includes the
    // results of all steps.
    RunScript(tr, Format("INSERT INTO SYS_DB_VERSION (DBVERSION) VALUES (%d);", kCurrentDBVersion));
    // The clear password exists only in memory and later in the password file; the database gets
    // the derived key and the salt text.
    std::string password = RandomHex(12);
    TPasswordHash hash = HashPasswordPBKDF2(password);
    TFbQuery q(conn, tr);
    // The parameters are set by position in the order in which they appear in the statement: id,
    // hash, lastupdate, passwd, salt, roleid. Adding one in the middle shifts the numbers of those
    // behind it.
    q.SetSQL(
        "INSERT INTO USERS (ID, HASH, LASTUPDATE, LOGINNAME, PASSWD, SALT, REALNAME, USERTYPE, ROLEID, STATUS, "
        "USEINRIS, USETLS, DICOMAUTHTYPE) VALUES (:id, :hash, :lastupdate, 'admin', :passwd, :salt, "
        "'Administrator', 'CommonUser', :roleid, 1, 'f', 'f', 0)");
    q.SetParam(0, TFbValue::String(kAdministratorUserID));
    // Unlike the seed rows, the administrator gets a random HASH and the current time, because
    // this account differs from one server to the next. Only its ID is the same everywhere.
    q.SetParam(1, TFbValue::String(SHA1Hex(RandomBytes(32))));
    q.SetParam(2, TFbValue::DateTime(NowUTC()));
    q.SetParam(3, TFbValue::String(hash.passwd));
    q.SetParam(4, TFbValue::String(hash.salt));
    q.SetParam(5, TFbValue::String(kAdministratorRoleID));
    q.ExecSQL();
    // Seeds, version number and administrator become visible together, so no committed state has
    // the rows without the account.
    tr.Commit();
    conn.Close();
    std::string text = "admin\n" + password + "\n";
    // The password is written after the commit, when the account exists. A short write, as on a
    // full disk, counts as failure, because an account whose password nobody can read would be
    // useless.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw EDatabaseError("Unable to write the administrator password file " + passwordFile);
    close(fd);
  } catch (...) {
    // By now tr and conn have been destroyed by stack unwinding, so the cleanup works on files
    // that these objects no longer use.
    close(fd);
    // The password file has to go as well: O_EXCL would otherwise make the next attempt fail on
    // the leftover file.
    unlink(passwordFile.c_str());
    if (created) unlink(params.database.c_str());
    // Passes on the original exception, so the caller learns the real cause and not merely that
    // the creation failed.
    throw;
  }
}

}  // namespace vexo
