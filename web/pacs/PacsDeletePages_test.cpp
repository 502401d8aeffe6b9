// The delete of the PACS pages on a real web server with stored objects: the
// confirmation box, the removal of series folders into the DELETE area and of the
// rows children first, the force of a row delete, the right and the access rules.
#include "web/pacs/PacsDeletePages.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/StrUtils.h"

#include "testkit/db/WholeWriteTestSupport.h"
#include "testkit/pacs/PacsAdminTestFixture.h"

namespace vexo {
namespace {

using pacstest::TAnswer;
using testkit::ShellQuote;

class PacsDeletePagesTest : public pacstest::TPacsAdminPagesFixture {
 protected:
  void SetUp() override {
    pacstest::TPacsAdminPagesFixture::SetUp();
    RegisterPacsDeletePages();
  }
  void TearDown() override {
    pacstest::TPacsAdminPagesFixture::TearDown();
    UnregisterPacsDeletePages();
  }
};

TEST_F(PacsDeletePagesTest, TheConfirmationAsksForTheNamedLevelAndNeedsTheAdminRight) {
  const std::string series = SeriesOf(Upload("CT_small.dcm"));
  const std::string study = StudyOf(series);
  const std::string admin = PageUser("deleter", {"pacs_fullread", "web_pacsadmin"});

  const std::string page = Get("pacs/askdelete?studuid=" + UrlEncode(study) + "&backurl=a%3D1%26b%3D%3C", admin).body;
  EXPECT_NE(page.find("Should the study <b>" + study + "</b> and all included series been deleted?"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("href=\"/pacs/realdelete?studuid=" + UrlEncode(study) + "&amp;seruid=&amp;"), std::string::npos);
  EXPECT_NE(page.find("href=\"/pacs/realdelete?forcedbdel=t&amp;studuid=" + UrlEncode(study)), std::string::npos);
  EXPECT_NE(page.find("Yes, force DB delete"), std::string::npos);
  EXPECT_NE(page.find("href=\"/pacs?a=1&amp;b=&lt;\""), std::string::npos) << page;  // "No" goes back, escaped
  // With study and series the series question is the one asked.
  const std::string both =
      Get("pacs/askdelete?studuid=" + UrlEncode(study) + "&seruid=" + UrlEncode(series), admin).body;
  EXPECT_NE(both.find("Should the series <b>" + series + "</b> been deleted?"), std::string::npos) << both;
  // A study that is not stored gives an empty box.
  EXPECT_EQ(Get("pacs/askdelete?studuid=9.9.9", admin).body.find("Delete DICOM study"), std::string::npos);

  // Without the right both functions are absent and nothing goes.
  const std::string reader = PageUser("reader", {"pacs_fullread"});
  EXPECT_EQ(Get("pacs/askdelete?studuid=" + UrlEncode(study), reader).status, 404);
  EXPECT_EQ(Get("pacs/realdelete?studuid=" + UrlEncode(study), reader).status, 404);
  EXPECT_EQ(SeriesRows(series), 1);
}

TEST_F(PacsDeletePagesTest, SeriesGoChildrenFirstAndTheStudyRowGoesWithItsLastSeries) {
  const std::string first = Upload("CT_small.dcm");
  const std::string second = UploadSecondSeries();
  const std::string s1 = SeriesOf(first), s2 = SeriesOf(second), study = StudyOf(s1);
  ASSERT_EQ(StudyOf(s2), study);
  const std::string patient =
      db->SelectDatasets("select SERVERPATID from STUDY where dcm20000D = :0", {study}, 1)->GetItem(0).GetItem(0).GetAsString();
  const std::string admin = PageUser("deleter", {"pacs_fullread", "web_pacsadmin"});

  TAnswer one = Get("pacs/realdelete?seruid=" + UrlEncode(s1) + "&backurl=a%3D1", admin);
  EXPECT_EQ(one.Header("location").rfind("/pacs?a=1&message=", 0), 0u) << one.Header("location");
  EXPECT_EQ(MessageOf(one), "Series \"" + s1 + "\" successfully deleted.");
  EXPECT_TRUE(InDeleteArea(first));
  EXPECT_EQ(InstanceRows(s1), 0);
  EXPECT_EQ(SeriesRows(s1), 0);
  EXPECT_EQ(StudyRows(study), 1);  // the other series keeps it
  EXPECT_EQ(SeriesRows(s2), 1);
  EXPECT_EQ(PatientCounts(patient), "1 1 1");

  EXPECT_EQ(MessageOf(Get("pacs/realdelete?seruid=" + UrlEncode(s2), admin)),
            "Series \"" + s2 + "\" successfully deleted.");
  EXPECT_TRUE(InDeleteArea(second));
  EXPECT_EQ(StudyRows(study), 0);
  EXPECT_EQ(PatientCounts(patient), "0 0 0");  // the patient stays, its counts right

  // The access log names the patient the series was stored under.
  auto rows = db->SelectDatasets("select SERVERPATID from ACCESSLIST where ACCESSTYPE = 2 and DCM20000E = :0", {s1}, 5);
  ASSERT_EQ(rows->Count(), 1u);
  EXPECT_FALSE(rows->GetItem(0).GetItem(0).GetAsString().empty());
}

TEST_F(PacsDeletePagesTest, AStudyAndAPatientGoWithAllTheirSeries) {
  const std::string first = Upload("CT_small.dcm");
  const std::string second = UploadSecondSeries();
  const std::string s1 = SeriesOf(first), s2 = SeriesOf(second), study = StudyOf(s1);
  const std::string mr = SeriesOf(Upload("MR_small.dcm"));
  const std::string admin = PageUser("deleter", {"pacs_fullread", "web_pacsadmin"});

  EXPECT_EQ(MessageOf(Get("pacs/realdelete?studuid=" + UrlEncode(study) + "&seruid=" + UrlEncode(s1), admin)),
            "Study \"" + study + "\" successfully deleted.");  // the study wins over the series
  EXPECT_TRUE(InDeleteArea(first));
  EXPECT_TRUE(InDeleteArea(second));
  for (const auto& s : {s1, s2}) EXPECT_EQ(SeriesRows(s) + InstanceRows(s), 0) << s;
  EXPECT_EQ(StudyRows(study), 0);

  auto pat = db->SelectDatasets("select SERVERPATID from STUDY where dcm20000D = :0", {StudyOf(mr)}, 1);
  ASSERT_EQ(pat->Count(), 1u);
  const std::string mrStudy = StudyOf(mr);
  TAnswer all = Get("pacs/realdelete?SERVERPATID=" + UrlEncode(pat->GetItem(0).GetItem(0).GetAsString()), admin);
  EXPECT_NE(MessageOf(all).find("successfully deleted."), std::string::npos) << MessageOf(all);
  EXPECT_EQ(SeriesRows(mr), 0);
  EXPECT_EQ(StudyRows(mrStudy), 0);
}

TEST_F(PacsDeletePagesTest, AFolderThatCannotBeMovedKeepsTheRowsUnlessForced) {
  const std::string sop = Upload("CT_small.dcm");
  const std::string series = SeriesOf(sop);
  const std::string admin = PageUser("deleter", {"pacs_fullread", "web_pacsadmin"});
  const std::string folder = FolderOf(series);
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(testkit::RunCommand("rm -rf " + ShellQuote(folder)).exitCode, 0);

  for (const char* force : {"", "&forcedbdel=x", "&forcedbdel=T"}) {
    EXPECT_EQ(MessageOf(Get("pacs/realdelete?seruid=" + UrlEncode(series) + force, admin)),
              "Failed to delete series \"" + series + "\".")
        << force;
    EXPECT_EQ(SeriesRows(series), 1) << force;
    EXPECT_EQ(InstanceRows(series), 1) << force;
  }
  EXPECT_EQ(MessageOf(Get("pacs/realdelete?seruid=" + UrlEncode(series) + "&forcedbdel=t", admin)),
            "Series \"" + series + "\" successfully deleted.");
  EXPECT_EQ(SeriesRows(series) + InstanceRows(series), 0);
}

TEST_F(PacsDeletePagesTest, TheAccessRulesKeepWhatTheUserCannotSee) {
  const std::string sop = Upload("CT_small.dcm");
  const std::string ct = SeriesOf(sop), study = StudyOf(ct);
  const std::string mrOnly = PageUser("mradmin", {"web_pacsadmin"}, {"se.DCM080060 = 'MR'"});

  EXPECT_EQ(MessageOf(Get("pacs/realdelete?studuid=" + UrlEncode(study), mrOnly)),
            "Failed to delete study \"" + study + "\".");
  EXPECT_EQ(MessageOf(Get("pacs/realdelete?seruid=" + UrlEncode(ct), mrOnly)),
            "Failed to delete series \"" + ct + "\".");
  EXPECT_EQ(SeriesRows(ct), 1);
  EXPECT_EQ(StudyRows(study), 1);
  EXPECT_FALSE(InDeleteArea(sop));
  EXPECT_EQ(Get("pacs/askdelete?studuid=" + UrlEncode(study), mrOnly).body.find("Delete DICOM study"),
            std::string::npos);
}

// The rows the delete writes, each with its hash and the counters the triggers keep.
const std::vector<std::string> kDeleteSnapshotQueries = {
    "select id, hash from DICOMINSTAN order by id",
    "select id, hash, dcm201206, dcm201208 from STUDY order by id",
    "select id, hash from DICOMSERIES order by id",
    "select id, hash, dcm201200, dcm201202, dcm201204 from PATIENTS order by id",
};
const std::vector<std::string> kDeleteCountedTables = {"DICOMINSTAN", "DICOMSERIES", "STUDY"};

// Refuses the delete of the series row ...99.9001 and of the study row ...99.9002,
// the rows a series delete and a study delete write last.
class PacsDeleteRefusedTest : public PacsDeletePagesTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("isql-fb");
    ASSERT_EQ(dbtest::AddRefusingTriggers(
                  fresh, {"create trigger t_test_series for dicomseries before delete as begin "
                          "if (old.dcm20000E = '1.2.826.0.1.3680043.99.9001') then exception e_test_refused; end",
                          "create trigger t_test_study for study before delete as begin "
                          "if (old.dcm20000D = '1.2.826.0.1.3680043.99.9002') then exception e_test_refused; end"}),
              "");
    PacsDeletePagesTest::SetUp();
  }
};

// A series delete and a study delete each write their rows (instances, series and,
// when its last series goes, the study) in one transaction. Refused at the last row:
// the answer names the failure and no row changed. Accepted: all of them went.
TEST_F(PacsDeleteRefusedTest, ADeleteRefusedAtItsLastRowLeavesEveryRow) {
  const std::string admin = PageUser("deleter", {"pacs_fullread", "web_pacsadmin"});
  int uid = 9100;
  auto next = [&] { return "1.2.826.0.1.3680043.99." + std::to_string(++uid); };
  struct TCase {
    const char* what;
    // Stores the objects; the request's query and the message's level and UID.
    std::function<std::string(bool refused, std::string& level, std::string& named)> arrange;
    std::vector<int> change;  // instances, series, studies after minus before, when accepted
  };
  const std::vector<TCase> cases = {
      {"a series of a study that keeps another",
       [&](bool refused, std::string& level, std::string& named) {
         const std::string study = next();
         named = refused ? "1.2.826.0.1.3680043.99.9001" : next();
         UploadModified("CT_small.dcm", {"(0020,000d)=" + study, "(0020,000e)=" + named, "(0008,0018)=" + next()});
         UploadModified("CT_small.dcm", {"(0020,000d)=" + study, "(0020,000e)=" + next(), "(0008,0018)=" + next()});
         level = "Series";
         return "seruid=" + UrlEncode(named);
       },
       {-1, -1, 0}},
      {"a study with its only series",
       [&](bool refused, std::string& level, std::string& named) {
         named = refused ? "1.2.826.0.1.3680043.99.9002" : next();
         UploadModified("CT_small.dcm", {"(0020,000d)=" + named, "(0020,000e)=" + next(), "(0008,0018)=" + next()});
         level = "Study";
         return "studuid=" + UrlEncode(named);
       },
       {-1, -1, -1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool refused : {true, false}) {
      SCOPED_TRACE(refused ? "refused" : "accepted");
      std::string level, named;
      const std::string query = c.arrange(refused, level, named);
      const std::string before = dbtest::RowsSnapshot(*db, kDeleteSnapshotQueries);
      const std::vector<int> counts = dbtest::RowCounts(*db, kDeleteCountedTables);
      TAnswer answer = Get("pacs/realdelete?" + query, admin);
      if (refused) {
        EXPECT_EQ(MessageOf(answer), "Failed to delete " + LowerCase(level) + " \"" + named + "\".");
        EXPECT_EQ(dbtest::RowsSnapshot(*db, kDeleteSnapshotQueries), before);
        continue;
      }
      EXPECT_EQ(MessageOf(answer), level + " \"" + named + "\" successfully deleted.");
      EXPECT_EQ(dbtest::RowCountChange(counts, dbtest::RowCounts(*db, kDeleteCountedTables)), c.change);
    }
  }
}

}  // namespace
}  // namespace vexo
