// The jobs of the data-cleaning tools over a fresh database and a disk store: the
// merger's identifier rule and its re-pointing of every table that names a patient,
// the removal's age rule, its day walk and its folders, and the repair's choice of
// the identifiers that separate a person.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/DateTime.h"
#include "base/FileUtils.h"
#include "base/StorageControler.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/Anonymize.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "storage/SaveDicomData.h"
#include "testkit/TestKit.h"
#include "testkit/db/DicomQueryTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/WholeWriteTestSupport.h"
#include "testkit/storage/DiskStore.h"
#include "web/tools/FixPatientIDs.h"
#include "web/tools/MergePatients.h"
#include "web/tools/PatientCleanup.h"
#include "web/tools/RemoveOldData.h"

namespace vexo {
namespace {

class CleanupJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dbtest::OpenFacade(fresh.path);
    storagetest::AddDiskStore(storage, root / "store");
  }

  // A patient row with the name, birth date and a stored data set holding the id.
  std::string AddPatient(const std::string& name, TDateTime birth, const std::string& pid) {
    auto row = db->CreateDataset("PATIENTS");
    row->FieldByName("dcm100010")->SetAsString(name);
    if (birth != 0) row->FieldByName("dcm100030")->SetAsDateTime(birth);
    TDicomDataset ds;
    ds.AddNewElement(tagPatientName)->AddString(name);
    ds.AddNewElement(tagPatientID)->AddString(pid);
    row->FieldByName("dicomdataset")->SetAsString(DatasetColumnBytes(ds));
    EXPECT_TRUE(db->InsertDataset("PATIENTS", *row));
    return row->GetItem(0).GetAsString();
  }
  // A study row of the patient with that date.
  void AddStudy(const std::string& patient, const std::string& uid, TDateTime date) {
    auto study = db->CreateDataset("STUDY");
    study->FieldByName("serverpatid")->SetAsString(patient);
    study->FieldByName("dcm20000d")->SetAsString(uid);
    study->FieldByName("dcm080020")->SetAsDateTime(date);
    EXPECT_TRUE(db->InsertDataset("STUDY", *study)) << uid;
  }
  void Map(const std::string& patient, const std::string& pid, const std::string& issuer) {
    db->AddPatientIDMappings(patient, {{pid, issuer}});
  }
  // Runs the removal of the studies before 2022 to its end; the job, for its message.
  std::shared_ptr<TRemoveOldDataThread> RunRemoval() {
    auto job = std::make_shared<TRemoveOldDataThread>("olddataremover", 0);
    job->SetDB(db.get());
    job->SetStorageControler(&storage);
    job->SetRemoveBefore(EncodeDate(2022, 1, 1));
    job->SetFormatSettings(DefaultFormatSettings);
    job->Start();
    job->WaitFor();
    return job;
  }
  int64_t Count(const std::string& sql, const std::vector<std::string>& params = {}) {
    return db->SelectDatasets(sql, params, 1)->GetItem(0).GetItem(0).GetAsInteger();
  }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  testkit::TTempDir root;
  TStorageControler storage;  // one disk store below root, for the removal
};

// The survivor is the newest row; the older row's studies, RIS and worklist rows and
// access-log rows follow it (tables the fixed list of the old tool missed included);
// a mapping the survivor has with the same issuer goes, one with another issuer moves;
// the older row's ids join the survivor's data set; the older row is deleted.
TEST_F(CleanupJobsTest, MergeMovesEveryRowAndKeepsMappingsWithAnotherIssuer) {
  const TDateTime birth = EncodeDate(1970, 1, 1);
  const std::string older = AddPatient("Doe^John", birth, "PIDA");
  const std::string newer = AddPatient("Doe^John", birth, "PIDB");
  const std::string other = AddPatient("Doe^Jim", birth, "PIDC");
  ASSERT_TRUE(db->SetLastUpdate("PATIENTS", older, EncodeDate(2020, 1, 1)));
  Map(older, "PIDA", "");
  Map(older, "SHARED", "HOSP1");
  Map(older, "SAME", "HOSP");
  Map(newer, "PIDB", "");
  Map(newer, "SHARED", "HOSP2");
  Map(newer, "SAME", "HOSP");
  for (const char* table : {"STUDY", "VISIT", "REQUESPROCED", "SCHEPROCSTEP", "ACCESSLIST", "MPPS"})
    dbtest::InsertRow(*db, table, {{"serverpatid", older}});

  TMergePatientThread job("mergedublicatedpatients");
  job.SetDB(db.get());
  job.MergePatients("Doe^John", birth);

  EXPECT_FALSE(db->GetDatasetByID("PATIENTS", older));
  ASSERT_TRUE(db->GetDatasetByID("PATIENTS", other)) << "another name stays apart";
  for (const char* table : {"STUDY", "VISIT", "REQUESPROCED", "SCHEPROCSTEP", "ACCESSLIST", "MPPS"}) {
    EXPECT_EQ(Count(std::string("select count(*) from ") + table + " where SERVERPATID = :0", {newer}), 1) << table;
    EXPECT_EQ(Count(std::string("select count(*) from ") + table + " where SERVERPATID = :0", {older}), 0) << table;
  }
  struct {
    const char* pid;
    const char* issuer;
    int64_t rows;
  } mappings[] = {{"PIDA", "", 1}, {"PIDB", "", 1}, {"SHARED", "HOSP1", 1}, {"SHARED", "HOSP2", 1}, {"SAME", "HOSP", 1}};
  for (const auto& m : mappings) {
    std::string found;
    db->FindServerPatID(found, m.pid, m.issuer, true);
    EXPECT_EQ(found, newer) << m.pid << "/" << m.issuer;
    EXPECT_EQ(Count("select count(*) from PATIENTIDMAP where DICOMHL7PATIENTID = :0 and "
                    "coalesce(DICOMHL7ISSUER, '') || 'x' = :1",
                    {m.pid, std::string(m.issuer) + "x"}),
              m.rows)
        << m.pid << "/" << m.issuer;
  }
  auto survivor = db->GetDatasetByID("PATIENTS", newer);
  auto ds = LoadDicomDatasetFromColumn(*survivor, "dicomdataset");
  ASSERT_TRUE(ds);
  std::string ids;
  for (const auto& id : GetPatientIDList(*ds)) ids += id.PatientID + ";";
  EXPECT_EQ(ids, "PIDB;PIDA;");
  EXPECT_EQ(job.Message().rfind("Merging 2 datasets with patient name 'Doe^John' and birtdate ", 0), 0u)
      << job.Message();
}

// A group whose name is empty binds no name: nothing matches and nothing changes.
TEST_F(CleanupJobsTest, MergeOfAnEmptyNameChangesNothing) {
  const std::string a = AddPatient("", 0, "E1"), b = AddPatient("", 0, "E2");
  TMergePatientThread job("mergedublicatedpatients");
  job.SetDB(db.get());
  job.MergePatients("", 0);
  EXPECT_TRUE(db->GetDatasetByID("PATIENTS", a));
  EXPECT_TRUE(db->GetDatasetByID("PATIENTS", b));
  EXPECT_EQ(job.Message().rfind("Merging 0 datasets", 0), 0u) << job.Message();
}

// Only study, RIS and worklist rows keep a patient row; access-log rows are history.
TEST_F(CleanupJobsTest, AccessLogRowsKeepNoPatient) {
  const std::string p = AddPatient("Doe^Ref", 0, "R1");
  dbtest::InsertRow(*db, "ACCESSLIST", {{"serverpatid", p}});
  EXPECT_FALSE(PatientStillReferenced(*db, p));
  for (const char* table : {"SCHEPROCSTEP", "REQUESPROCED", "STUDY"}) {
    const std::string row = dbtest::InsertRow(*db, table, {{"serverpatid", p}});
    EXPECT_TRUE(PatientStillReferenced(*db, p)) << table;
    ASSERT_TRUE(db->DeleteDataset(table, row));
  }
  const auto tables = PatientReferenceTables(*db);
  for (const char* table : {"ACCESSLIST", "REQUESPROCED", "SCHEPROCSTEP", "STUDY", "VISIT"})
    EXPECT_NE(std::find(tables.begin(), tables.end(), table), tables.end()) << table;
  EXPECT_EQ(std::find(tables.begin(), tables.end(), "PATIENTIDMAP"), tables.end());
}

// The identifiers that separate an instance from the shared pair.
TEST(FixAbnormalPatientIDTest, RemainingIDsDropTheSharedPairOnly) {
  struct {
    const char* what;
    std::vector<std::string> others;
    const char* issuer;
    std::string expected;
    bool keepOld;
  } cases[] = {
      {"the shared pair alone", {}, "", "0/;", true},
      {"the shared pair with another id", {"3562324"}, "", "3562324/;", false},
      {"two other ids", {"A", "B"}, "", "A/;B/;", false},
      {"the same id with another issuer is another pair", {}, "OTHER", "0/OTHER;", false},
  };
  for (const auto& c : cases) {
    TDicomDataset ds;
    ds.AddNewElement(tagPatientID)->AddString("0");
    if (c.issuer[0]) ds.AddNewElement(tagIssuerOfPatientID)->AddString(c.issuer);
    if (!c.others.empty()) {
      auto* e = ds.AddNewElement(tagOtherPatientIDs);
      for (const auto& o : c.others) e->AddString(o);
    }
    bool keepOld = false;
    std::string got;
    for (const auto& id : TFixAbnormalPatientID::RemainingPatientIDs(ds, {"0", ""}, keepOld))
      got += id.PatientID + "/" + id.IssuerOfPatientID + ";";
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(keepOld, c.keepOld) << c.what;
  }
}

// Three people stored under the shared Patient ID "0", two with another id each and
// one with "0" alone. After the repair a patient query by "0" finds the one person who
// still carries it, answering with "0"; the others answer with their own ids; the old
// row, left with no study and no identifier, is gone.
TEST_F(CleanupJobsTest, FixLeavesTheSharedIDOnlyWithWhoStillCarriesIt) {
  struct {
    const char *name, *other, *study;
  } people[] = {{"DOE^JANE", "3562324", "9.1"}, {"ROE^ANN", "9874353", "9.2"}, {"POE^SUE", "", "9.3"}};
  for (const auto& p : people) {
    TFileDicomDataset ds;
    const std::string sop = std::string(p.study) + ".1.1";
    ds.AddNewElement(tagSOPClassUID)->AddString("1.2.840.10008.5.1.4.1.1.7");
    ds.AddNewElement(tagSOPInstanceUID)->AddString(sop);
    ds.AddNewElement(tagPatientName)->AddString(p.name);
    ds.AddNewElement(tagPatientID)->AddString("0");
    if (p.other[0]) ds.AddNewElement(tagOtherPatientIDs)->AddString(p.other);
    ds.AddNewElement(tagStudyInstanceUID)->AddString(p.study);
    ds.AddNewElement(tagSeriesInstanceUID)->AddString(std::string(p.study) + ".1");
    TMemoryStream file;
    ds.SaveToStreamAs(file, "1.2.840.10008.5.1.4.1.1.7", sop, TExplicitVRLittleEndian);
    file.SetPosition(0);
    TSaveDicomData saver(*db, storage);
    saver.SetServerAETitle("VEXO");
    ASSERT_EQ(saver.SaveDicomFileData(file, "MODALITY"), DSSuccess) << p.name;
  }
  ASSERT_EQ(Count("select count(*) from PATIENTS"), 1);
  std::string old;
  db->FindServerPatID(old, "0", "", true);
  ASSERT_FALSE(old.empty());

  auto job = std::make_shared<TFixAbnormalPatientID>("fixabnormalpatid", 0);
  job->SetDB(db.get());
  job->SetStorageControler(&storage);
  job->SetPatientID("0");
  job->Start();
  job->WaitFor();
  EXPECT_EQ(job->Message(), "Handled 3 of 3 seires");

  EXPECT_FALSE(db->GetDatasetByID("PATIENTS", old)) << "no study, no RIS row, no identifier: the old row goes";
  EXPECT_EQ(Count("select count(*) from PATIENTS"), 3);
  EXPECT_EQ(Count("select count(*) from PATIENTIDMAP where SERVERPATID = :0", {old}), 0);
  TFacadeDicomQueryDB queries(*db);
  const auto find = [&](const std::string& pid) {
    TDicomDataset id;
    dbtest::SetText(id, tagPatientID, pid);
    dbtest::SetText(id, tagPatientName, "");
    TDicomDBQuery query;
    auto found = query.FindDicom(queries, id, 0, qrlPatient, "VEXO", "", {}, false, kDicomQueryRowCap);
    return dbtest::Values(*found, tagPatientName) + "|" + dbtest::Values(*found, tagPatientID);
  };
  EXPECT_EQ(find("0"), "POE^SUE|0");
  EXPECT_EQ(find("3562324"), "DOE^JANE|3562324");
  EXPECT_EQ(find("9874353"), "ROE^ANN|9874353");
}

// The removal over a disk store: studies before the date go with their folders and
// rows, a child's stay under the age rule (today from the injected clock), a series
// whose folder is gone already loses its rows, and patient rows stay.
TEST_F(CleanupJobsTest, RemovalWalksTheStudyDaysAndSparesTheYoung) {
  const TDateTime today = EncodeDate(2026, 6, 15);
  TFixedClock clock(today + 0.5);
  struct TStudy {
    const char* uid;
    TDateTime date;
    TDateTime birth;
    bool folder;
    bool kept;
  } studies[] = {
      {"1.1", EncodeDate(2019, 3, 1), EncodeDate(1950, 1, 1), true, false},
      {"1.2", EncodeDate(2019, 3, 1), today - 17 * 365.25 - 5, true, true},  // 17 years old: stays
      {"1.3", EncodeDate(2020, 7, 9), EncodeDate(1950, 1, 1), false, false},  // folder already gone
      {"1.4", EncodeDate(2020, 7, 9), 0, true, true},                          // no birth date: age 0, stays
      {"1.5", EncodeDate(2024, 3, 1), EncodeDate(1950, 1, 1), true, true},    // after the date
  };
  std::vector<std::string> patients;
  for (const TStudy& s : studies) {
    const std::string patient = AddPatient(std::string("P^") + s.uid, s.birth, s.uid);
    patients.push_back(patient);
    AddStudy(patient, s.uid, s.date);
    const std::string url = storage.BuildURL(std::string("series") + s.uid + "/");
    const std::string local = storage.GetLocalFileName(url);
    if (s.folder) {
      std::filesystem::create_directories(local);
      testkit::WriteFile(local + "/1.dcm", "x");
    }
    dbtest::InsertRow(*db, "DICOMSERIES",
                      {{"dcm20000d", s.uid}, {"dcm20000e", std::string(s.uid) + ".1"}, {"urlpath", url}});
    dbtest::InsertRow(*db, "DICOMINSTAN", {{"dcm20000e", std::string(s.uid) + ".1"}, {"filename", "1.dcm"}});
  }

  auto job = std::make_shared<TRemoveOldDataThread>("olddataremover", 0, clock);
  job->SetDB(db.get());
  job->SetStorageControler(&storage);
  job->SetRemoveBefore(EncodeDate(2022, 1, 1));
  job->SetMinPatientAge(18);
  job->SetFormatSettings(DefaultFormatSettings);
  job->Start();
  job->WaitFor();
  EXPECT_EQ(job->Message(), "Finished with removing of old data.");

  for (const TStudy& s : studies) {
    const std::string series = std::string(s.uid) + ".1";
    EXPECT_EQ(Count("select count(*) from STUDY where DCM20000D = :0", {s.uid}), s.kept ? 1 : 0) << s.uid;
    EXPECT_EQ(Count("select count(*) from DICOMSERIES where DCM20000E = :0", {series}), s.kept ? 1 : 0) << s.uid;
    EXPECT_EQ(Count("select count(*) from DICOMINSTAN where DCM20000E = :0", {series}), s.kept ? 1 : 0) << s.uid;
    if (s.folder) {
      const std::string local = storage.GetLocalFileName(storage.BuildURL(std::string("series") + s.uid + "/"));
      EXPECT_EQ(std::filesystem::exists(local), s.kept) << s.uid;
    }
  }
  for (const std::string& p : patients) EXPECT_TRUE(db->GetDatasetByID("PATIENTS", p));
}

// A series whose folder was made a link to a folder outside every storage location:
// the removal leaves that folder and its file, keeps the series' rows and its study,
// and its final message names the folder; the series beside it goes.
TEST_F(CleanupJobsTest, RemovalSkipsAFolderOutsideEveryLocationAndSaysSo) {
  const std::string patient = AddPatient("P^L", 0, "L1");
  AddStudy(patient, "3.1", EncodeDate(2019, 1, 1));
  const std::string elsewhere = root / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  testkit::WriteFile(elsewhere + "/1.dcm", "kept");
  std::vector<std::string> locals;
  for (const char* series : {"3.1.1", "3.1.2"}) {
    const std::string url = storage.BuildURL(std::string("series") + series + "/");
    locals.push_back(storage.GetLocalFileName(url));
    std::filesystem::create_directories(ExtractFileDir(ExcludeTrailingSlash(locals.back())));
    if (series == std::string("3.1.1")) {
      std::filesystem::create_directory_symlink(elsewhere, ExcludeTrailingSlash(locals.back()));
    } else {
      std::filesystem::create_directories(locals.back());
      testkit::WriteFile(locals.back() + "1.dcm", "x");
    }
    dbtest::InsertRow(*db, "DICOMSERIES", {{"dcm20000d", "3.1"}, {"dcm20000e", series}, {"urlpath", url}});
    dbtest::InsertRow(*db, "DICOMINSTAN", {{"dcm20000e", series}, {"filename", "1.dcm"}});
  }

  auto job = RunRemoval();
  EXPECT_EQ(job->Message(), "Finished with removing of old data. Skipped 1 series whose folder lies outside every "
                            "storage location: " + locals[0] + ".");
  EXPECT_EQ(testkit::ReadFile(elsewhere + "/1.dcm"), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(ExcludeTrailingSlash(locals[0])));
  EXPECT_EQ(Count("select count(*) from DICOMSERIES where DCM20000E = '3.1.1'"), 1);
  EXPECT_EQ(Count("select count(*) from DICOMINSTAN where DCM20000E = '3.1.1'"), 1);
  EXPECT_EQ(Count("select count(*) from STUDY where DCM20000D = '3.1'"), 1);
  EXPECT_EQ(Count("select count(*) from DICOMSERIES where DCM20000E = '3.1.2'"), 0);
  EXPECT_FALSE(std::filesystem::exists(locals[1]));
}

// A job told to terminate before it starts removes nothing: the removal stops between
// series, never inside one.
TEST_F(CleanupJobsTest, ATerminatedRemovalStopsBeforeTheNextSeries) {
  const std::string patient = AddPatient("P^T", 0, "T1");
  AddStudy(patient, "2.1", EncodeDate(2019, 1, 1));
  const std::string url = storage.BuildURL("seriesT/");
  std::filesystem::create_directories(storage.GetLocalFileName(url));
  dbtest::InsertRow(*db, "DICOMSERIES", {{"dcm20000d", "2.1"}, {"dcm20000e", "2.1.1"}, {"urlpath", url}});
  auto job = std::make_shared<TRemoveOldDataThread>("olddataremover", 0);
  job->SetDB(db.get());
  job->SetStorageControler(&storage);
  job->SetRemoveBefore(EncodeDate(2022, 1, 1));
  job->Terminate();
  job->Start();
  job->WaitFor();
  EXPECT_EQ(Count("select count(*) from DICOMSERIES", {}), 1);
  EXPECT_EQ(Count("select count(*) from STUDY", {}), 1);
  EXPECT_TRUE(std::filesystem::exists(storage.GetLocalFileName(url)));
}

// Each job's unit of work (a merged group, a repaired series, a removed series with
// its study) is one write: with its last rows refused by the engine the job reports
// the failure and every table is as it was; unrefused the unit is written whole.
TEST_F(CleanupJobsTest, EachJobsUnitIsWrittenWholeOrNotAtAll) {
  db.reset();  // the refusals are made with the database closed
  ASSERT_EQ(dbtest::AddRefusingTriggers(
                fresh, {dbtest::RefusingTrigger("t_test_patient", "patients", "delete", "old.dcm100010 = 'REFUSED^MERGE'"),
                        dbtest::RefusingTrigger("t_test_access", "accesslist", "update", "new.submodule = 'REFUSED'"),
                        dbtest::RefusingTrigger("t_test_study", "study", "delete", "old.dcm20000d = '7.1'")}),
            "");
  db = dbtest::OpenFacade(fresh.path);
  const TDateTime birth = EncodeDate(1960, 5, 5);
  // A stored object of a person under a shared Patient ID with another id of its own.
  auto store = [&](const std::string& shared, const std::string& other, const std::string& study) {
    TFileDicomDataset ds;
    const std::string sop = study + ".1.1";
    ds.AddNewElement(tagSOPClassUID)->AddString("1.2.840.10008.5.1.4.1.1.7");
    ds.AddNewElement(tagSOPInstanceUID)->AddString(sop);
    ds.AddNewElement(tagPatientName)->AddString("SHARED^" + shared);
    ds.AddNewElement(tagPatientID)->AddString(shared);
    ds.AddNewElement(tagOtherPatientIDs)->AddString(other);
    ds.AddNewElement(tagStudyInstanceUID)->AddString(study);
    ds.AddNewElement(tagSeriesInstanceUID)->AddString(study + ".1");
    TMemoryStream file;
    ds.SaveToStreamAs(file, "1.2.840.10008.5.1.4.1.1.7", sop, TExplicitVRLittleEndian);
    file.SetPosition(0);
    TSaveDicomData saver(*db, storage);
    saver.SetServerAETitle("VEXO");
    ASSERT_EQ(saver.SaveDicomFileData(file, "MODALITY"), DSSuccess);
  };
  // An old study of a patient with two series, each with its folder and an instance.
  auto oldStudy = [&](const std::string& uid) {
    AddStudy(AddPatient("P^" + uid, EncodeDate(1950, 1, 1), uid), uid, EncodeDate(2019, 1, 1));
    for (const std::string series : {uid + ".1", uid + ".2"}) {
      const std::string url = storage.BuildURL("series" + series + "/");
      std::filesystem::create_directories(storage.GetLocalFileName(url));
      dbtest::InsertRow(*db, "DICOMSERIES", {{"dcm20000d", uid}, {"dcm20000e", series}, {"urlpath", url}});
      dbtest::InsertRow(*db, "DICOMINSTAN", {{"dcm20000e", series}, {"filename", "1.dcm"}});
    }
  };
  auto rows = [&] {
    return dbtest::RowsSnapshot(*db, dbtest::IdAndHashQueries({"PATIENTS", "PATIENTIDMAP", "STUDY", "DICOMSERIES",
                                                               "DICOMINSTAN", "ACCESSLIST", "VISIT", "SYS_REP_DELETE"}));
  };
  std::string older, newer, oldOwner;
  struct TUnit {
    const char* label;
    // Makes the rows of the unit; with refused, the unit's late rows are refused.
    std::function<void(bool refused)> prepare;
    // Runs the job over the unit; whether it reported success.
    std::function<bool(bool refused)> run;
    // After the refused run: what is left (before: the rows before the run).
    std::function<void(const std::string& before)> left;
    // After the unrefused run: the unit is written whole.
    std::function<void()> whole;
  } units[] = {
      {"merge of a group of patients",
       [&](bool refused) {
         const std::string name = refused ? "REFUSED^MERGE" : "Whole^Merge";
         older = AddPatient(name, birth, "M-OLD");
         newer = AddPatient(name, birth, "M-NEW");
         ASSERT_TRUE(db->SetLastUpdate("PATIENTS", older, EncodeDate(2020, 1, 1)));
         Map(older, "M-OLD", "");
         Map(older, "M-BOTH", "H");
         Map(newer, "M-BOTH", "H");
         AddStudy(older, refused ? "6.1" : "6.2", EncodeDate(2024, 1, 1));  // after every removal date
         for (const char* table : {"VISIT", "ACCESSLIST"}) dbtest::InsertRow(*db, table, {{"serverpatid", older}});
       },
       [&](bool refused) {
         TMergePatientThread job("mergedublicatedpatients");
         job.SetDB(db.get());
         try {
           job.MergePatients(refused ? "REFUSED^MERGE" : "Whole^Merge", birth);
           return true;
         } catch (const std::exception&) {
           return false;
         }
       },
       [&](const std::string& before) { EXPECT_EQ(before, rows()) << "left by the refused group"; },
       [&] {
         EXPECT_FALSE(db->GetDatasetByID("PATIENTS", older));
         EXPECT_EQ(Count("select count(*) from STUDY where SERVERPATID = :0", {newer}), 1);
         EXPECT_EQ(db->GetDatasetByID("PATIENTS", newer)->FieldByName("dcm201200")->GetAsInteger(), 1);
         // The older row's own id moved; the id both had is kept once.
         EXPECT_EQ(Count("select count(*) from PATIENTIDMAP where SERVERPATID = :0", {newer}), 2);
         EXPECT_EQ(Count("select count(*) from PATIENTIDMAP where SERVERPATID = :0", {older}), 0);
         EXPECT_EQ(Count("select count(*) from VISIT where SERVERPATID = :0", {newer}), 1);
       }},
      {"repair of a series under a shared Patient ID",
       [&](bool refused) {
         store(refused ? "0" : "1", refused ? "F-REF" : "F-OK", refused ? "8.1" : "8.2");
         db->FindServerPatID(oldOwner, refused ? "0" : "1", "", true);
         ASSERT_FALSE(oldOwner.empty());
         dbtest::InsertRow(*db, "ACCESSLIST", {{"serverpatid", oldOwner}, {"dcm20000e", refused ? "8.1.1" : "8.2.1"},
                                               {"submodule", refused ? "REFUSED" : "view"}});
       },
       [&](bool refused) {
         auto job = std::make_shared<TFixAbnormalPatientID>("fixabnormalpatid", 0);
         job->SetDB(db.get());
         job->SetStorageControler(&storage);
         job->SetPatientID(refused ? "0" : "1");
         job->Start();
         job->WaitFor();
         return job->Message().find("Exception") == std::string::npos;
       },
       [&](const std::string& before) { EXPECT_EQ(before, rows()) << "left by the refused series"; },
       [&] {
         std::string owner;
         db->FindServerPatID(owner, "F-OK", "", true);
         ASSERT_FALSE(owner.empty());
         EXPECT_EQ(Count("select count(*) from STUDY where SERVERPATID = :0 and DCM20000D = '8.2'", {owner}), 1);
         EXPECT_EQ(Count("select count(*) from ACCESSLIST where SERVERPATID = :0", {owner}), 1);
         EXPECT_FALSE(db->GetDatasetByID("PATIENTS", oldOwner));
       }},
      {"removal of an old study's series",
       [&](bool refused) { oldStudy(refused ? "7.1" : "7.2"); },
       [&](bool refused) {
         return RunRemoval()->Message().rfind("Finished", 0) == 0 &&
                Count("select count(*) from STUDY where DCM20000D = :0", {refused ? "7.1" : "7.2"}) == 0;
       },
       [&](const std::string&) {
         // The first series went in a write of its own; the last one stays whole with
         // its study, whose delete was refused with it.
         EXPECT_EQ(Count("select count(*) from DICOMSERIES where DCM20000E = '7.1.1'"), 0);
         EXPECT_EQ(Count("select count(*) from DICOMINSTAN where DCM20000E = '7.1.2'"), 1);
         EXPECT_EQ(Count("select count(*) from DICOMSERIES where DCM20000E = '7.1.2'"), 1);
         EXPECT_EQ(Count("select count(*) from STUDY where DCM20000D = '7.1'"), 1);
       },
       [&] {
         EXPECT_EQ(Count("select count(*) from STUDY where DCM20000D = '7.2'"), 0);
         EXPECT_EQ(Count("select count(*) from DICOMSERIES where DCM20000D = '7.2'"), 0);
         EXPECT_EQ(Count("select count(*) from DICOMINSTAN where DCM20000E starting with '7.2.'"), 0);
       }},
  };
  for (const TUnit& u : units) {
    SCOPED_TRACE(u.label);
    u.prepare(true);
    auto before = rows();
    EXPECT_FALSE(u.run(true));
    u.left(before);
    u.prepare(false);
    before = rows();
    EXPECT_TRUE(u.run(false));
    EXPECT_NE(before, rows());
    u.whole();
  }
}

}  // namespace
}  // namespace vexo
