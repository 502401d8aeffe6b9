// The data-cleaning tools of the running server, end to end: objects stored with
// DCMTK's storescu after dcmodify, the tools driven in Debian's Chromium, the result
// read back through the database and with findscu.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

#include "base/DateTime.h"
#include "base/MaintenanceThread.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "dicom/Anonymize.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"

namespace vexo {
namespace {

using testkit::ShellQuote;

// Store makes each object as a modified copy of this image, so the objects differ just in the tags
// it sets.
const char* const kCleanupCt = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
// The trailing dot lets a bare suffix complete the UID: "5" gives the study and "5.1" its series.
// Checks build the same concatenation to find the rows again.
const char* const kUidRoot = "1.2.826.0.1.3680043.2.1143.75.";

// One stored object: a copy of pydicom's CT image with these values.
struct TCleanupObject {
  // study and series are suffixes to kUidRoot, not full UIDs. Dates are in DICOM form, yyyymmdd.
  std::string name, pid, otherID, birthDate, study, series, studyDate;
};

class CleanupToolsWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browserDir = testkit::SourceDir() + "/testkit/web/browser";
    VEXO_REQUIRE_TOOL("node", "chromium", "storescu", "dcmodify", "findscu", "dcmdump", "curl");
    VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core", kCleanupCt,
                      "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
    // A fatal failure here makes gtest skip the test body but still run TearDown, which therefore
    // must not rely on db.
    ASSERT_TRUE(server.Start());
    db = &server.DB();
    port = std::to_string(server.DicomPort());
    // These titles match the callers: FindPatients calls itself FINDSCU.
    RegisterDicomNode(*db, "STORESCU", "127.0.0.1");
    RegisterDicomNode(*db, "FINDSCU", "127.0.0.1");
    // The date settings decide what the pages show and accept for this account: the merge list is
    // expected with 01.01.1970 and the removal is given 01.01.2022.
    dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"},
                             {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}});
  }
  void TearDown() override { EndJobs(); }

  // Ends the lingering jobs, so that a later start is not refused.
  static void EndJobs() {
    // The inner loop ends when FindThread has nothing left under the name, so ThreadFinished has
    // to come last in each round, after the wait.
    for (const char* name : {"fixabnormalpatid", "mergedublicatedpatients", "olddataremover"})
      while (auto job = MaintenanceThreadManager().FindThread(name)) {
        job->Terminate();
        job->WaitFor();
        MaintenanceThreadManager().ThreadFinished(*job);
      }
  }

  // ASSERT macros need a void function and leave just this helper, not the test. Callers must
  // check HasFatalFailure() afterwards, or they would go on with objects missing.
  void Store(const std::vector<TCleanupObject>& objects) {
    std::string files;
    for (const auto& o : objects) {
      // The counter belongs to the fixture, so a second call in the same test does not overwrite
      // earlier files.
      const std::string file = server.dir / ("object" + std::to_string(++stored) + ".dcm");
      // The instance UID is the series UID plus ".1": series "5.1" gets instance "5.1.1" below the
      // root. Each series thus holds one instance, and two objects given the same series would
      // share an instance UID.
      auto modify = servertest::ModifiedCopy(
          kCleanupCt, file,
          {{"0010,0010", o.name}, {"0010,0020", o.pid}, {"0010,0030", o.birthDate}, {"0010,1000", o.otherID},
           {"0020,000D", kUidRoot + o.study}, {"0020,000E", kUidRoot + o.series},
           {"0008,0018", kUidRoot + o.series + ".1"}, {"0008,0020", o.studyDate}, {"0008,0021", o.studyDate}});
      ASSERT_EQ(modify.exitCode, 0) << modify.output;
      files += " " + ShellQuote(file);
    }
    auto store = server.StoreWithStorescu(files);
    ASSERT_EQ(store.exitCode, 0) << store.output;
  }

  // An empty param means that nothing is bound, so a query with :0 needs a non-empty value. The
  // tests assert that a patient id is not empty before passing it here.
  int64_t Count(const std::string& sql, const std::string& param = "") {
    auto rows = db->SelectDatasets(sql, param.empty() ? std::vector<std::string>{} : std::vector<std::string>{param}, 1);
    return rows->GetItem(0).GetItem(0).GetAsInteger();
  }
  // The lookup fills id through its first argument. An empty result stands for an unmapped Patient
  // ID, which the tests check for.
  std::string ServerPatID(const std::string& pid) {
    std::string id;
    db->FindServerPatID(id, pid, "", true);
    return id;
  }
  // Studies, series and instances as the patient row counts them.
  std::vector<int64_t> Counts(const std::string& serverPatID) {
    auto row = db->GetDatasetByID("PATIENTS", serverPatID);
    // A missing row gives an empty vector, so a comparison with three numbers fails as an ordinary
    // expectation instead of dereferencing null.
    if (!row) return {};
    return {row->FieldByName("dcm201200")->GetAsInteger(), row->FieldByName("dcm201202")->GetAsInteger(),
            row->FieldByName("dcm201204")->GetAsInteger()};
  }
  // How many answers findscu gets for a patient-root PATIENT query.
  size_t FindPatients() {
    // A fresh directory for each query keeps the answers of an earlier one out of the count.
    testkit::TTempDir out;
    auto find = testkit::RunCommand("TCP_NODELAY=1 findscu -P -aet FINDSCU -aec VEXO -X -od " + ShellQuote(out.Path()) +
                                    " -k QueryRetrieveLevel=PATIENT -k PatientID -k PatientName 127.0.0.1 " + port +
                                    " 2>&1");
    // EXPECT, because ASSERT does not compile in a function that returns a value.
    EXPECT_EQ(find.exitCode, 0) << find.output;
    // With -X, findscu writes each response to its own file whose name begins with "rsp", so the
    // number of such files is the number of answers.
    size_t answers = 0;
    for (const auto& e : std::filesystem::directory_iterator(out.Path()))
      if (e.path().filename().string().rfind("rsp", 0) == 0) ++answers;
    return answers;
  }
  // args goes into the shell command as it is, so callers quote what needs it. Its first word
  // picks the tool, and the reported keys begin with the same word. If the script overruns 180
  // seconds, timeout ends it with a non-zero code and the expectation below fails.
  std::map<std::string, std::string> Browse(const std::string& args) {
    auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node cleanup-check.mjs " + args +
                                   " 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    auto seen = webtest::ReportLines(run.output);
    // The whole output is kept for failure messages. A line the script did not report reads as an
    // empty string through operator[], so the check on it fails with this text.
    seen["output"] = run.output;
    return seen;
  }

  servertest::TWebTestServer server{"cleanup", true};
  // Borrowed from the server, except at the end of the last test, which points it at a reopened
  // database.
  TDBInterface* db = nullptr;
  std::string browserDir, port;
  int stored = 0;
};

// Two people share the Patient ID "0" and land under one patient; the repair
// confirmed in Chromium separates them by their other ids, each with its study, its
// mapping and right counts, and the shared id maps to nobody. A second start while the
// finished job lingers starts nothing.
TEST_F(CleanupToolsWebTest, FixSeparatesPatientsSharingAnID) {
  Store({{"Doe^Jane", "0", "3562324", "19800101", "1", "1.1", "20240102"},
         {"Roe^Ann", "0", "9874353", "19700101", "2", "2.1", "20240103"}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(Count("select count(*) from PATIENTS"), 1);
  const std::string old = ServerPatID("0");
  ASSERT_FALSE(old.empty());
  // The other id leads to the shared row before the repair, so a different answer for it
  // afterwards is the work of the job.
  ASSERT_EQ(ServerPatID("9874353"), old);
  EXPECT_EQ(FindPatients(), 1u);

  auto seen = Browse("fix " + ShellQuote(server.base) + " boss pw-boss 0");
  EXPECT_EQ(seen["fix.heading"], "Fix Abnormal Patient ID") << seen["output"];
  EXPECT_NE(seen["fix.question"].find("with 2 series been fixed?"), std::string::npos) << seen["output"];
  EXPECT_EQ(seen["fix.url"], server.base + "admin/tools/fixabnormalpatid") << seen["output"];
  EXPECT_NE(seen["fix.messages"].find("Handled 2 of 2 seires"), std::string::npos) << seen["output"];
  EXPECT_EQ(seen["fix.box"], "Fixing patient id.|100%") << seen["output"];

  // The job lingers: a second start is answered with the page and starts nothing.
  auto lingering = MaintenanceThreadManager().FindThread("fixabnormalpatid");
  // Without a job still registered here, the second request below would not meet one and would
  // prove nothing.
  ASSERT_TRUE(lingering);
  const std::string cookie = webtest::LoginCookie(server.base, "boss");
  auto again = webtest::GetWithCookie(server.base, "admin/tools/fixabnormalpatid/realfixpatid?00100020=0", cookie);
  EXPECT_EQ(again.status, 303);
  // Same job object and a count of one: the request neither replaced the finished job nor added
  // another.
  EXPECT_EQ(MaintenanceThreadManager().FindThread("fixabnormalpatid"), lingering);
  EXPECT_EQ(MaintenanceThreadManager().Count(), 1u);

  const std::string jane = ServerPatID("3562324"), ann = ServerPatID("9874353");
  ASSERT_FALSE(jane.empty());
  ASSERT_FALSE(ann.empty());
  EXPECT_NE(jane, ann);
  EXPECT_NE(jane, old);
  EXPECT_NE(ann, old);
  EXPECT_EQ(ServerPatID("0"), "") << "the shared id maps to nobody";
  EXPECT_FALSE(db->GetDatasetByID("PATIENTS", old)) << "the old row is gone";
  EXPECT_EQ(Count("select count(*) from PATIENTIDMAP where SERVERPATID = :0", old), 0);
  // Count binds a single value, taken by the patient id, so the study UID is written into the SQL
  // text.
  EXPECT_EQ(Count("select count(*) from STUDY where SERVERPATID = :0 and DCM20000D = '" + std::string(kUidRoot) +
                      "1'", jane), 1);
  EXPECT_EQ(Count("select count(*) from STUDY where SERVERPATID = :0 and DCM20000D = '" + std::string(kUidRoot) +
                      "2'", ann), 1);
  EXPECT_EQ(Counts(jane), (std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ(Counts(ann), (std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ(FindPatients(), 2u);
}

// Two "Doe^John" rows with the same birth date, each with other ids, a study, a visit
// and a requested procedure, merge into one that holds everything, with right counts.
TEST_F(CleanupToolsWebTest, MergeJoinsTwoRegistrationsOfOnePatient) {
  Store({{"Doe^John", "PIDA", "OTHA", "19700101", "3", "3.1", "20240105"},
         {"Doe^John", "PIDB", "OTHB", "19700101", "4", "4.1", "20240106"}});
  if (HasFatalFailure()) return;
  const std::string a = ServerPatID("PIDA"), b = ServerPatID("PIDB");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_NE(a, b);
  // Adds VISITA and RPA to the first patient, VISITB and RPB to the second, so the merge has rows
  // besides studies to move.
  for (const auto& [patient, tag] : {std::pair{a, std::string("A")}, std::pair{b, std::string("B")}}) {
    dbtest::InsertRow(*db, "VISIT", {{"serverpatid", patient}, {"dcm380010", "VISIT" + tag}});
    dbtest::InsertRow(*db, "REQUESPROCED", {{"serverpatid", patient}, {"dcm401001", "RP" + tag}});
  }
  EXPECT_EQ(FindPatients(), 2u);

  auto seen = Browse("merge " + ShellQuote(server.base) + " boss pw-boss");
  EXPECT_EQ(seen["merge.heading"], "Merge dublicated Patients") << seen["output"];
  // Name, birth date and number of rows in the group; "Doe^John" is shown as John Doe.
  EXPECT_EQ(seen["merge.groups"], "John Doe|01.01.1970|2") << seen["output"];
  EXPECT_EQ(seen["merge.start"], "Starting ...") << seen["output"];
  EXPECT_NE(seen["merge.messages"].find("Finished with merging of 1 patients."), std::string::npos) << seen["output"];

  ASSERT_EQ(Count("select count(*) from PATIENTS"), 1);
  // Either row may survive the merge, so the id is looked up again rather than taken from a or b.
  const std::string survivor = ServerPatID("PIDA");
  ASSERT_FALSE(survivor.empty());
  for (const char* pid : {"PIDA", "PIDB", "OTHA", "OTHB"}) EXPECT_EQ(ServerPatID(pid), survivor) << pid;
  EXPECT_EQ(Count("select count(*) from STUDY where SERVERPATID = :0", survivor), 2);
  EXPECT_EQ(Count("select count(*) from VISIT where SERVERPATID = :0", survivor), 2);
  EXPECT_EQ(Count("select count(*) from REQUESPROCED where SERVERPATID = :0", survivor), 2);
  EXPECT_EQ(Counts(survivor), (std::vector<int64_t>{2, 2, 2}));
  auto row = db->GetDatasetByID("PATIENTS", survivor);
  ASSERT_TRUE(row);
  // The mapping checks above read the database; this one reads the ids from the DICOM dataset
  // stored in the patient row, which must list both as well.
  auto ds = LoadDicomDatasetFromColumn(*row, "dicomdataset");
  ASSERT_TRUE(ds);
  std::string ids;
  for (const auto& id : GetPatientIDList(*ds)) ids += id.PatientID + " ";
  for (const char* pid : {"PIDA", "PIDB"}) EXPECT_NE(ids.find(pid), std::string::npos) << ids;
  EXPECT_EQ(FindPatients(), 1u);
}

// Removal before 1 January 2022 keeping patients younger than 18: the 2019 study of
// an adult goes with its folder and rows, a child's 2019 study and the 2024 study stay.
TEST_F(CleanupToolsWebTest, RemovalDeletesOldStudiesAndSparesTheYoung) {
  const TDateTime today = std::floor(TClock::System().Now());
  // Counted back from today, so the child is about ten whenever the test runs. 10 * 365.25 is
  // 3652.5 days; the half day drops out because only the date is formatted.
  const std::string childBirth = FormatDateTime("yyyymmdd", today - 10 * 365.25);
  Store({{"Old^Adult", "ADULT", "", "19500101", "5", "5.1", "20190301"},
         {"Young^Kid", "KID", "", childBirth, "6", "6.1", "20190302"},
         {"New^Adult", "NEW", "", "19500101", "7", "7.1", "20240301"}});
  if (HasFatalFailure()) return;
  // Looks up the series row on every call and gives an empty string once the row is gone. That is
  // why the adult's folder is fetched before the removal and kept.
  auto folder = [&](const std::string& series) {
    auto row = db->GetDatasetByField("DICOMSERIES", "DCM20000E", kUidRoot + series);
    return row ? server.thread->Server()->StorageControler()->GetLocalFileName(
                     row->FieldByName("urlpath")->GetAsString())
               : std::string();
  };
  const std::string adultFolder = folder("5.1");
  ASSERT_FALSE(adultFolder.empty());
  ASSERT_TRUE(std::filesystem::exists(adultFolder));

  // The last two arguments are the cut-off date and the age limit.
  auto seen = Browse("remove " + ShellQuote(server.base) + " boss pw-boss 01.01.2022 18");
  EXPECT_EQ(seen["remove.heading"], "Remove Old Data") << seen["output"];
  EXPECT_EQ(seen["remove.question"], "Should all data been deleted prior to 01.01.2022?") << seen["output"];
  EXPECT_EQ(seen["remove.start"], "Starting ...") << seen["output"];
  EXPECT_NE(seen["remove.messages"].find("Finished with removing of old data."), std::string::npos)
      << seen["output"];

  EXPECT_FALSE(std::filesystem::exists(adultFolder));
  EXPECT_EQ(Count("select count(*) from STUDY where DCM20000D = :0", kUidRoot + std::string("5")), 0);
  EXPECT_EQ(Count("select count(*) from DICOMSERIES where DCM20000E = :0", kUidRoot + std::string("5.1")), 0);
  EXPECT_EQ(Count("select count(*) from DICOMINSTAN where DCM20000E = :0", kUidRoot + std::string("5.1")), 0);
  for (const char* kept : {"6", "7"})
    EXPECT_EQ(Count("select count(*) from STUDY where DCM20000D = :0", kUidRoot + std::string(kept)), 1) << kept;
  // This covers row and folder together: a missing series row gives an empty path, which does not
  // exist.
  for (const char* kept : {"6.1", "7.1"}) EXPECT_TRUE(std::filesystem::exists(folder(kept))) << kept;
  // Patient rows stay.
  EXPECT_FALSE(ServerPatID("ADULT").empty());
  EXPECT_TRUE(db->GetDatasetByID("PATIENTS", ServerPatID("ADULT")));
}

// Stopping the server while a removal runs ends the job within seconds; every series
// is then either whole (folder and rows) or gone.
TEST_F(CleanupToolsWebTest, StoppingTheServerEndsARemovalBetweenSeries) {
  std::vector<TCleanupObject> objects;
  for (int i = 0; i < 40; ++i) {
    // Days run from 1 to 28 and start over, so i = 27 gives 28 and i = 28 gives 1; every date is
    // valid in May 2019 and before the cut-off.
    const int day = i % 28 + 1;
    objects.push_back({"Many^Series", "MANY", "", "19500101", "8." + std::to_string(i), "8." + std::to_string(i) + ".1",
                       "201905" + std::string(day < 10 ? "0" : "") + std::to_string(day)});
  }
  Store(objects);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Count("select count(*) from DICOMSERIES"), 40);
  const std::string cookie = webtest::LoginCookie(server.base, "boss");
  // A plain request starts the job and returns, so the stop below can follow while series are
  // still left to remove.
  auto start =
      webtest::GetWithCookie(server.base, "admin/tools/olddataremover?a=start&rod_date=01.01.2022", cookie);
  ASSERT_EQ(start.status, 200) << start.body;
  const auto before = std::chrono::steady_clock::now();
  server.thread->Terminate();
  server.thread->WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // Read before TearDown runs EndJobs, so it is the server's own stop that left no job.
  EXPECT_EQ(MaintenanceThreadManager().Count(), 0u);

  // The server has ended, so the database file is opened anew, and db is redirected because Count
  // reads through it.
  auto reopened = dbtest::OpenFacade(server.dir / "data/cleanup.fdb");
  db = reopened.get();
  size_t folders = 0;  // series files outside the DELETE area
  for (const auto& e : std::filesystem::recursive_directory_iterator(server.dir / "storage"))
    if (e.is_regular_file() && e.path().string().find("/DELETE/") == std::string::npos) ++folders;
  const int64_t series = Count("select count(*) from DICOMSERIES");
  // Each series was stored with one instance, so the numbers agree however far the job came: with
  // 25 of 40 removed, 15 files and 15 rows remain.
  EXPECT_EQ(static_cast<int64_t>(folders), series) << "one file per series folder";
  EXPECT_EQ(Count("select count(*) from DICOMINSTAN"), series);
  // Equal totals could still hide an instance whose series row is gone, so the link is checked
  // too.
  EXPECT_EQ(Count("select count(*) from DICOMINSTAN i where not exists (select 1 from DICOMSERIES se where "
                  "se.DCM20000E = i.DCM20000E)"),
            0);
  // reopened is destroyed when the body ends, while the fixture and its pointer live on through
  // TearDown.
  db = nullptr;
}

}  // namespace
}  // namespace vexo
