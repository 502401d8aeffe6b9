// The pages of the data-cleaning tools through a real web instance over a fresh
// database: what outside values become in the answers (escaped text, URL-encoded
// links and redirects), the refusal of a second job of a name, and the answers to
// wrong input.
#include <gtest/gtest.h>

#include "base/MaintenanceThread.h"
#include "db/DBInterface.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/tools/PatientCleanup.h"
#include "web/tools/ToolsHtmlObject.h"

using namespace vexo;
using vexo::webtest::TAnswer;

namespace {

class CleanupPagesTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterAdminFamily();
    RegisterToolsPages();
    RegisterCleanupTools();
    StartSite();
    ASSERT_FALSE(base.empty());
    admin = webtest::LoginCookie(
        base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"},
                                        {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}}),
               "boss"));
  }
  void TearDown() override {
    MaintenanceThreadManager().Shutdown();
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("tools");
    for (const char* tool : {"olddataremover", "fixabnormalpatid", "mergedublicatedpatients"})
      ToolsPages().Unregister(tool);
    AccessLog().SetDatabase(nullptr);
  }
  TAnswer Get(const std::string& path) { return webtest::GetWithCookie(base, path, admin); }

  std::string admin;
};

// Outside values in the answers: names from the database and typed values are
// escaped where they are shown, and URL-encoded in links and redirects.
TEST_F(CleanupPagesTest, OutsideValuesAreEscapedAndEncoded) {
  const std::string patient = dbtest::InsertRow(*db, "PATIENTS", {{"dcm100010", "<b>Evil</b>"}});
  db->AddPatientIDMappings(patient, {{"A&B", ""}});
  dbtest::InsertRow(*db, "STUDY", {{"serverpatid", patient}, {"dcm20000d", "1.2.3"}});
  dbtest::InsertRow(*db, "DICOMSERIES", {{"dcm20000d", "1.2.3"}, {"dcm20000e", "1.2.3.1"}});

  struct {
    const char* path;
    int status;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"admin/tools/fixabnormalpatid/askfixpatid?00100020=A%26B",
       200,
       {"&lt;b&gt;Evil&lt;/b&gt;", "with <b>1</b> series been fixed?",
        "href=\"/admin/tools/fixabnormalpatid/realfixpatid?00100020=A%26B&amp;00100021=\""},
       {"<b>Evil</b>"}},
      {"admin/tools/fixabnormalpatid/askfixpatid?00100020=nobody", 200, {"No series found for patient <b></b>."}, {}},
      {"admin/tools/fixabnormalpatid", 200, {"name=\"00100020\"", "name=\"00100021\"", "fixabnormalpatid/askfixpatid"}, {}},
      {"admin/tools/olddataremover?message=%3Cscript%3Ex%3C%2Fscript%3E&rod_date=%22x",
       200,
       {"&lt;script&gt;x&lt;/script&gt;", "value=\"&quot;x\"", "olddataremover/askremoveolddata"},
       {"<script>x"}},
      {"admin/tools/olddataremover/askremoveolddata?rod_date=01.02.2020&rod_patbirthdate=18",
       200,
       {"Should all data been deleted prior to 01.02.2020?",
        "href=\"/admin/tools/olddataremover?a=start&amp;rod_date=01.02.2020&amp;rod_patbirthdate=18\""},
       {}},
      {"admin/tools/olddataremover?message=x&rod_patbirthdate=%22%3E%3Cb%3E",
       200,
       {"value=\"&quot;&gt;&lt;b&gt;\""},
       {"\"><b>"}},
      {"admin/tools/mergedublicatedpatients", 200,
       {"/admin/tools/mergedublicatedpatients/showalldubicates", "/admin/tools/mergedublicatedpatients?a=start"}, {}},
  };
  for (const auto& c : cases) {
    TAnswer a = Get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path << a.body;
    for (const auto& text : c.present) EXPECT_NE(a.body.find(text), std::string::npos) << c.path << ": " << text;
    for (const auto& text : c.absent) EXPECT_EQ(a.body.find(text), std::string::npos) << c.path << ": " << text;
  }
  // A date or an age the session cannot read goes back to the form, the typed texts encoded.
  TAnswer bad = Get("admin/tools/olddataremover/askremoveolddata?rod_date=%3Cx%3E%26a%3Dstart");
  EXPECT_EQ(bad.status, 303);
  EXPECT_EQ(bad.Header("location").rfind(
                "/admin/tools/olddataremover?rod_date=%3Cx%3E%26a%3Dstart&message=Unable%20to%20convert%20%3Cx%3E%26a%3Dstart.",
                0),
            0u)
      << bad.Header("location");
  bad = Get("admin/tools/olddataremover/askremoveolddata?rod_date=01.02.2020&rod_patbirthdate=%3C1%26a%3Dstart");
  EXPECT_EQ(bad.status, 303);
  EXPECT_EQ(bad.Header("location"), "/admin/tools/olddataremover?rod_date=01.02.2020&message=Unable%20to%20convert%20%3C1%26a%3Dstart.%20Please%20enter%20the%20age%20in%20whole%20years.&rod_patbirthdate=%3C1%26a%3Dstart");
}

// The removal acts only on a date given in full: a day, or a day and a month, would
// be completed from today and delete studies up to a date nobody named. Such a date
// is refused on the question and on the start, and nothing starts; a complete date
// is asked about as the date the job will use, in the user's format.
TEST_F(CleanupPagesTest, OldDataRemovalNeedsACompleteDate) {
  for (const TDateTime day : {EncodeDate(2026, 1, 1), EncodeDate(2026, 2, 14), EncodeDate(2026, 12, 14)}) {
    auto study = db->CreateDataset("STUDY");
    study->FieldByName("dcm080020")->SetAsDateTime(day);
    study->FieldByName("dcm20000d")->SetAsString("1.2.9." + std::to_string(static_cast<int>(day)));
    ASSERT_TRUE(db->InsertDataset("STUDY", *study));
  }
  const std::string kRefused = "Please enter a complete date: the day, the month and the year.";
  for (const char* date : {"15", "15.02", "15.02.", "", "%20", "31.02.2026", "1.2.3.4", "15.02.2026.1"}) {
    SCOPED_TRACE(std::string("rod_date=") + date);
    TAnswer question = Get(std::string("admin/tools/olddataremover/askremoveolddata?rod_date=") + date);
    EXPECT_EQ(question.status, 303) << question.body;
    EXPECT_NE(question.Header("location").find(UrlEncode(kRefused)), std::string::npos) << question.Header("location");
    TAnswer start = Get(std::string("admin/tools/olddataremover?a=start&rod_patbirthdate=&rod_date=") + date);
    EXPECT_EQ(start.status, 200) << start.body;
    EXPECT_NE(start.body.find(kRefused), std::string::npos) << start.body;
    EXPECT_EQ(start.body.find("Starting ..."), std::string::npos);
    EXPECT_NE(start.body.find("olddataremover/askremoveolddata"), std::string::npos) << "the form comes back";
    EXPECT_EQ(MaintenanceThreadManager().Count(), 0u);
  }
  EXPECT_EQ(db->SelectDatasets("select id from study", {}, 10)->Count(), 3u);

  struct {
    const char* typed;
    const char* shown;
  } complete[] = {{"15.2.2026", "15.02.2026"}, {"1.1.26", "01.01.2026"}, {"14.12.2026", "14.12.2026"}};
  for (const auto& c : complete) {
    TAnswer question = Get(std::string("admin/tools/olddataremover/askremoveolddata?rod_date=") + c.typed);
    EXPECT_EQ(question.status, 200) << c.typed;
    EXPECT_NE(question.body.find(std::string("Should all data been deleted prior to ") + c.shown + "?"),
              std::string::npos)
        << c.typed << question.body;
  }
}

// The age below which studies stay is a whole number of years from 0 on, or empty
// (no age rule). Another text is refused with a message on the question and on its
// Yes link, as a wrong date is, and nothing starts; a valid age is asked about.
TEST_F(CleanupPagesTest, OldDataRemovalRefusesAnAgeThatIsNoNumber) {
  const std::string kRefused = "Please enter the age in whole years.";
  for (const char* age : {"abc", "-1", "1.5", "12x", "%2B", "99999999999"}) {
    SCOPED_TRACE(std::string("rod_patbirthdate=") + age);
    const TAnswer question =
        Get(std::string("admin/tools/olddataremover/askremoveolddata?rod_date=01.01.2022&rod_patbirthdate=") + age);
    EXPECT_EQ(question.status, 303) << question.body;
    EXPECT_NE(question.Header("location").find(UrlEncode(kRefused)), std::string::npos) << question.Header("location");
    const TAnswer start = Get(std::string("admin/tools/olddataremover?a=start&rod_date=01.01.2022&rod_patbirthdate=") + age);
    EXPECT_EQ(start.status, 200) << start.body;
    EXPECT_NE(start.body.find(kRefused), std::string::npos) << start.body;
    EXPECT_EQ(start.body.find("Starting ..."), std::string::npos);
    EXPECT_NE(start.body.find("olddataremover/askremoveolddata"), std::string::npos) << "the form comes back";
    EXPECT_EQ(MaintenanceThreadManager().Count(), 0u);
  }
  for (const char* age : {"", "0", "18", " 7 "}) {
    const TAnswer question =
        Get(std::string("admin/tools/olddataremover/askremoveolddata?rod_date=01.01.2022&rod_patbirthdate=") +
            UrlEncode(age));
    EXPECT_EQ(question.status, 200) << age;
    EXPECT_NE(question.body.find("Should all data been deleted prior to 01.01.2022?"), std::string::npos) << age;
  }
}

// Wrong input and unknown functions: nothing starts.
TEST_F(CleanupPagesTest, WrongInputStartsNothing) {
  struct {
    const char* path;
    int status;
    const char* text;
  } cases[] = {
      {"admin/tools/olddataremover?a=start&rod_date=01.01.2022&rod_patbirthdate=abc", 200,
       "Unable to convert abc. Please enter the age in whole years."},
      {"admin/tools/olddataremover?a=start&rod_date=notadate", 200, "Unable to convert notadate."},
      {"admin/tools/olddataremover/other", 404, "Function not found: other"},
      {"admin/tools/fixabnormalpatid/other", 404, "Function not found: other"},
      {"admin/tools/mergedublicatedpatients/other", 404, "Function not found: other"},
  };
  for (const auto& c : cases) {
    TAnswer a = Get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path << a.body;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.path << a.body;
  }
  EXPECT_EQ(MaintenanceThreadManager().Count(), 0u);
  // Accepted, and they write nothing.
  for (const char* path : {"admin/tools/mergedublicatedpatients/askmergepats", "admin/tools/mergedublicatedpatients/realmergepats"})
    EXPECT_EQ(Get(path).status, 200) << path;
  // A user without the right meets none of the tools.
  const std::string clerk =
      webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "clerk", {"web_access"}), "clerk"));
  EXPECT_EQ(webtest::GetWithCookie(base, "admin/tools/mergedublicatedpatients?a=start", clerk).status, 404);
  EXPECT_EQ(MaintenanceThreadManager().Count(), 0u);
}

// While a job of a name is listed its page shows the progress box with the message
// escaped, and a start starts nothing.
TEST_F(CleanupPagesTest, AListedJobIsShownEscapedAndNotStartedAgain) {
  for (const char* name : {"mergedublicatedpatients", "olddataremover", "fixabnormalpatid"}) {
    auto listed = std::make_shared<TFunctionMaintenanceThread>(name, 600000, [](TMaintenanceThread& job) {
      job.SetProgress(42);
      job.SetMessage("Merging <i>Doe</i>");
    });
    ASSERT_TRUE(StartJobIfAbsent(listed));
    ASSERT_TRUE(testkit::WaitUntil([&] { return listed->Progress() == 42 && !listed->Message().empty(); }));
    const std::string page = std::string("admin/tools/") + name;
    int shown = 0;
    for (const std::string& path :
         {page + "?a=start&rod_date=01.01.2022", page + "/realfixpatid?00100020=0", page}) {
      TAnswer a = Get(path);
      if (a.status != 200) continue;  // realfixpatid is the repair's only, and answers with a redirect
      EXPECT_NE(a.body.find("Merging &lt;i&gt;Doe&lt;/i&gt;"), std::string::npos) << path << a.body;
      EXPECT_NE(a.body.find("42%"), std::string::npos) << path;
      ++shown;
    }
    EXPECT_EQ(shown, 2) << name;
    EXPECT_EQ(MaintenanceThreadManager().FindThread(name), listed);
    EXPECT_EQ(MaintenanceThreadManager().Count(), 1u) << name;
    MaintenanceThreadManager().Shutdown();
  }
}

}  // namespace
