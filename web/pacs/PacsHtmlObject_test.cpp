#include "web/pacs/PacsHtmlObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/PersonName.h"
#include "base/StrUtils.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/PacsRowsTestSupport.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/WebServer.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::Curl;
using vexo::webtest::TAnswer;

namespace {

const char* const kNewest = "A58E50FBFFAD773AADDBC84EBB8568268A7CE5FB";
const char* const kToday = "6621036C76C6D20B0B2B3EA0039912216E12BF4C";
const char* const kYesterday = "17B5C232FD8B89ECDF283E1B2D2FA04696088E1D";

// Today's date as DICOM text (DA), shifted by days.
std::string DicomDay(int days) {
  TFormatSettings fs = DefaultFormatSettings;
  return FormatDateTimeEx("yyyymmdd", std::floor(TClock::System().Now()) + days, fs);
}

// The position of text in body, or npos; for order checks.
size_t At(const std::string& body, const std::string& text) { return body.find(text); }

// Date formats a user can choose, each with a date separator (nullptr: the defaults,
// d/m/y with "-").
struct TPacsDateFormat {
  const char* dateFormat;
  const char* separator;
  // The settings that choose it, after the given ones.
  std::vector<std::pair<std::string, std::string>> Settings(
      std::vector<std::pair<std::string, std::string>> settings) const {
    if (dateFormat)
      settings.insert(settings.end(), {{"global.dateformat", dateFormat}, {"global.dateseparator", separator}});
    return settings;
  }
  std::string Label() const { return dateFormat ? std::string(dateFormat) + " " + separator : "default"; }
  TFormatSettings Formats() const {
    TFormatSettings fs = DefaultFormatSettings;
    if (dateFormat) {
      fs.ShortDateFormat = dateFormat;
      fs.DateSeparator = separator[0];
    }
    return fs;
  }
};
const TPacsDateFormat kPacsDateFormats[] = {{nullptr, nullptr}, {"dd/mm/yyyy", "-"}, {"yyyy/mm/dd", "-"},
                                            {"dd/mm/yyyy", "."}, {"mm/dd/yyyy", "/"}, {"y/m/d", "."}};

// A web instance with the PACS family over a fresh database; users log in with curl.
class PacsPageTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterPACSFamily();
    StartSite();
    ASSERT_FALSE(base.empty());
    writer = std::make_unique<dbtest::TPacsRowWriter>(*db);
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("pacs");
    AccessLog().SetDatabase(nullptr);
  }

  // A user with a role holding rights (and access rules), its settings written as
  // rows of its own; logged in, its session cookie.
  std::string Login(const std::string& login, const std::vector<std::string>& rights,
                    const std::vector<std::pair<std::string, std::string>>& settings = {},
                    const std::vector<std::string>& rules = {}) {
    userIDs[login] = dbtest::AddPersonAccount(*db, login, rights, settings, rules);
    return webtest::LoginCookie(base, login);
  }
  TAnswer Get(const std::string& path, const std::string& cookie) { return webtest::GetWithCookie(base, path, cookie); }
  // Settings of a reader who accepted the terms and reads dates as day.month.year.
  static std::vector<std::pair<std::string, std::string>> Reader(
      std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> s = {{"pacsaccept.terms", "true"},
                                                          {"global.dateformat", "dd.mm.yyyy"},
                                                          {"global.dateseparator", "."},
                                                          {"pacs.searchfields.1", "00100010"}};
    s.insert(s.end(), more.begin(), more.end());
    return s;
  }
  void Store(const std::string& name, const std::string& pid, const std::string& study, const std::string& series,
             const std::string& modality, const std::string& date) {
    serverPatIDs[pid] = writer->Store({name, pid, study, series, modality, series + ".1",
                                       {{0x00080020, date}, {0x00080021, date}, {0x00080030, "101500"}}});
  }
  void StorePatients() {
    Store("Doe^John", "PID1", "1.1", "1.1.1", "CT", "20260110");
    Store("Doe^John", "PID1", "1.1", "1.1.2", "MR", "20260110");
    Store("Roe^Ann", "PID2", "2.1", "2.1.1", "US", "20250505");
    Store("<script>alert(1)</script>", "PID3", "3.1", "3.1.1", "CT", "20260111");
  }
  int64_t AccessRows(const std::string& user) {
    auto rows = db->SelectDatasets(
        "select count(*) from ACCESSLIST where USERID = :1 and MODULE = 'pacs' and SUBMODULE = 'main'",
        {user}, 1);
    return rows->GetItem(0).GetItem(0).GetAsInteger();
  }


  std::unique_ptr<dbtest::TPacsRowWriter> writer;
  std::map<std::string, std::string> userIDs, serverPatIDs;
};

// Read access is the right "pacs_fullread" or an access rule; without it every PACS
// function (also one a later library registers) answers as not found and nothing is
// logged. The main page shows the terms until the exact setting "true".
TEST_F(PacsPageTest, ReadAccessGatesEveryFunctionAndTheTermsComeFirst) {
  PacsExtensions().RegisterFunction("addtodownloadjob", {}, [](TPacsHtmlObject& page) {
    page.ContentType = "text/plain";
    page.ResultString = "download reached";
  });
  class TLogPage : public THtmlObject {
    THtmlObjectErrors CallFunctionAndSetResultType(const std::string&) override {
      ResultString = "the access log";
      return heNone;
    }
  };
  PacsExtensions().RegisterChild("accesslog", {"web_accesslog"},
                                 [](TPacsHtmlObject&) { return std::make_unique<TLogPage>(); });
  struct TUnregister {
    ~TUnregister() {
      PacsExtensions().Unregister("addtodownloadjob");
      PacsExtensions().Unregister("accesslog");
    }
  } unregister;

  std::string none = Login("none", {"web_access"});
  for (const char* f : {"pacs/main", "pacs/addtodownloadjob", "pacs/accesslog"}) {
    TAnswer a = Get(f, none);
    EXPECT_EQ(a.status, 404) << f;
    EXPECT_NE(a.body.find(std::string("Function not found: ") + (f + 5)), std::string::npos) << f << a.body;
  }
  EXPECT_EQ(AccessRows(userIDs["none"]), 0);

  struct TCase {
    const char* login;
    std::vector<std::string> rights;
    std::vector<std::string> rules;
    const char* terms;  // nullptr: no setting
    bool main;
  } cases[] = {
      {"full", {"web_access", "pacs_fullread"}, {}, nullptr, false},
      {"ruled", {"web_access"}, {"p.dcm100020 = 'PID2'"}, "", false},
      {"upper", {"web_access", "pacs_fullread"}, {}, "TRUE", false},
      {"accepted", {"web_access", "pacs_fullread", "web_accesslog"}, {}, "true", true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> settings;
    if (c.terms) settings.push_back({"pacsaccept.terms", c.terms});
    std::string id = Login(c.login, c.rights, settings, c.rules);
    TAnswer page = Get("pacs", id);
    EXPECT_EQ(page.status, 200) << c.login;
    EXPECT_EQ(page.body.find("Do you accept these terms of usage?") == std::string::npos, c.main) << c.login;
    EXPECT_EQ(page.body.find("serie(s) found for") != std::string::npos, c.main) << c.login;
    EXPECT_EQ(Get("pacs/Main", id).status, 404) << c.login;
    EXPECT_EQ(Get("pacs/addtodownloadjob", id).body, "download reached") << c.login;
    TAnswer log = Get("pacs/accesslog", id);
    EXPECT_EQ(log.body.find("the access log") != std::string::npos, c.main) << c.login << log.body;
    // Repeats within five minutes are one row.
    EXPECT_EQ(AccessRows(userIDs[c.login]), 1) << c.login;
  }
}

// Accepting writes the user's own "true" (a new row, or the update of the user's row)
// and sends the user to the main page, which then shows the query form.
TEST_F(PacsPageTest, AcceptingTheTermsStoresTheSettingAndOpensTheQueryPage) {
  for (const char* before : {"", "false"}) {
    std::string login = std::string("u") + before;
    std::vector<std::pair<std::string, std::string>> settings;
    if (*before) settings.push_back({"pacsaccept.terms", before});
    std::string id = Login(login, {"web_access", "pacs_fullread"}, settings);
    TAnswer terms = Get("pacs", id);
    EXPECT_NE(terms.body.find("href=\"/pacs/acceptterms\""), std::string::npos);
    EXPECT_NE(terms.body.find("href=\"/login/logout\""), std::string::npos);
    TAnswer accept = Get("pacs/acceptterms", id);
    EXPECT_EQ(accept.status, 303) << login;
    EXPECT_EQ(accept.Header("location"), "/pacs") << login;
    auto rows = db->SelectDatasets(
        "select SETTING from USERSETTINGS where USERID = :1 and MODULE = 'pacsaccept' and NAME = 'terms'",
        {userIDs[login]}, 10);
    ASSERT_EQ(rows->Count(), 1u) << login;
    EXPECT_EQ(Trim(rows->GetItem(0).GetItem(0).GetAsString()), "true");
    EXPECT_NE(Get("pacs", id).body.find("serie(s) found for"), std::string::npos) << login;
  }
}

// A value that comes only from the default rows: the acceptance adds the user's own row
// and leaves the default as it was.
TEST_F(PacsPageTest, AcceptingOverADefaultValueAddsTheUsersOwnRow) {
  ASSERT_TRUE(db->AddUserSetting("", "pacsaccept", "terms", "false"));
  std::string id = Login("u", {"web_access", "pacs_fullread"});
  EXPECT_NE(Get("pacs", id).body.find("Do you accept these terms of usage?"), std::string::npos);
  EXPECT_EQ(Get("pacs/acceptterms", id).status, 303);
  EXPECT_NE(Get("pacs", id).body.find("serie(s) found for"), std::string::npos);
  auto rows = db->SelectDatasets(
      "select USERID, SETTING from USERSETTINGS where MODULE = 'pacsaccept' and NAME = 'terms' order by SETTING", {},
      10);
  ASSERT_EQ(rows->Count(), 2u);
  EXPECT_EQ(Trim(rows->GetItem(0).GetItem(1).GetAsString()), "false");
  EXPECT_EQ(Trim(rows->GetItem(1).GetItem(0).GetAsString()), userIDs["u"]);
}

// Search by name with the wildcard rules and by a date range; patients, studies and
// (with the setting that lists them) series; stored values escaped.
TEST_F(PacsPageTest, SearchListsPatientsStudiesAndSeriesWithTheirValuesEscaped) {
  StorePatients();
  std::string id = Login("reader", {"web_access", "pacs_fullread"}, Reader({{"viewer.querytype", "full"}}));

  TAnswer byName = Get("pacs?00100010.fn%3A1=doe", id);
  EXPECT_EQ(byName.status, 200);
  EXPECT_NE(byName.body.find("2 serie(s) found for 1 patient(s)"), std::string::npos) << byName.body;
  EXPECT_NE(byName.body.find("<div class=\"level0\">"), std::string::npos);
  EXPECT_NE(byName.body.find("10.01.2026 10:15"), std::string::npos) << byName.body;  // study date and time
  EXPECT_EQ(byName.body.find("Roe"), std::string::npos);
  size_t series = 0;
  for (size_t at = 0; (at = byName.body.find("<div class=\"level2\">", at)) != std::string::npos; ++at) ++series;
  EXPECT_EQ(series, 2u);
  // The typed family name stays in the form.
  EXPECT_NE(byName.body.find("value=\"doe\""), std::string::npos);

  TAnswer tooShort = Get("pacs?00100010.fn%3A1=Do", id);
  EXPECT_NE(tooShort.body.find("Unable to handle Do*. There must be at least three chars when using wildcards."),
            std::string::npos);
  EXPECT_NE(tooShort.body.find("0 serie(s) found for 0 patient(s)"), std::string::npos);
  TAnswer hostileWildcard = Get("pacs?00100010.fn%3A1=*%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", id);
  EXPECT_NE(hostileWildcard.body.find("Unable to handle *&lt;img"), std::string::npos) << hostileWildcard.body;
  EXPECT_TRUE(webtest::Inert(hostileWildcard.body));

  TAnswer byDate = Get("pacs?00080021=01.01.2026-31.12.2026", id);
  EXPECT_NE(byDate.body.find("3 serie(s) found for 2 patient(s)"), std::string::npos) << byDate.body;
  EXPECT_NE(byDate.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(byDate.body.find("<script>alert(1)</script>"), std::string::npos);
  TAnswer before = Get("pacs?00080021=-31.12.2025", id);
  EXPECT_NE(before.body.find("1 serie(s) found for 1 patient(s)"), std::string::npos);
  EXPECT_NE(before.body.find("Roe"), std::string::npos);

  // Without the setting that lists series, the list stops at the studies.
  std::string studiesOnly = Login("studies", {"web_access", "pacs_fullread"}, Reader());
  TAnswer studies = Get("pacs?00100010.fn%3A1=doe", studiesOnly);
  EXPECT_NE(studies.body.find("<div class=\"level1\">"), std::string::npos);
  EXPECT_EQ(studies.body.find("<div class=\"level2\">"), std::string::npos);
}

// A given name typed without a family name finds the patients of that given name
// whatever their family name, by the rules of a family name search: the added
// wildcard (none for a user who turned it off), the three characters and the first
// letter; family name searches keep finding names of every character set.
TEST_F(PacsPageTest, AGivenNameAloneFindsItsPatientsByTheFamilyNameRules) {
  const std::vector<std::pair<std::string, std::string>> patients = {
      {"YAMADA^Tarou", "P1"}, {"YAMADA^Hanako", "P2"}, {"TAROU^Ken", "P3"},
      {"M\xC3\xBCller^J\xC3\xBCrgen", "P4"},                                            // Müller^Jürgen
      {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2^\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "P5"},  // Иванов^Иван
      {"\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E", "P6"}};                      // 山田^太郎
  int n = 0;
  for (const auto& [name, pid] : patients) {
    ++n;
    Store(name, pid, "5." + std::to_string(n), "5." + std::to_string(n) + ".1", "CT", "20260110");
  }
  const std::string reader = Login("reader", {"web_access", "pacs_fullread"}, Reader());
  const std::string exact =
      Login("exact", {"web_access", "pacs_fullread"}, Reader({{"global.addwildcard", "false"}}));
  const std::string tooShort = "There must be at least three chars when using wildcards.";
  const std::string firstLetter = "It's not allowed that the first letter of the family name is a wildcard (*).";
  struct TCase {
    const std::string* user;
    std::string family, given;
    std::vector<std::string> found;  // Patient IDs of the patients listed, one series each
    std::string message;             // a refusal instead of a list
  } cases[] = {
      {&reader, "", "Tarou", {"P1"}, ""},
      {&reader, "", "Tar*", {"P1"}, ""},
      {&reader, "", "tarou", {"P1"}, ""},
      {&reader, "", "J\xC3\xBCrgen", {"P4"}, ""},
      {&reader, "", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", {"P5"}, ""},
      {&reader, "", "\xE5\xA4\xAA\xE9\x83\x8E", {"P6"}, ""},
      {&reader, "YAMADA", "", {"P1", "P2"}, ""},
      {&reader, "YAMADA", "Han", {"P2"}, ""},
      {&reader, "M\xC3\xBCller", "", {"P4"}, ""},
      {&reader, "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2", "", {"P5"}, ""},
      {&reader, "\xE5\xB1\xB1\xE7\x94\xB0", "", {"P6"}, ""},
      {&reader, "", "Ta", {}, "Unable to handle ^Ta*. " + tooShort},
      {&reader, "", "*rou", {}, "Unable to handle ^*rou*. " + firstLetter},
      {&exact, "", "Tarou", {"P1"}, ""},
      {&exact, "", "Taro", {}, ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.family + "^" + c.given + (c.user == &exact ? " exact" : "");
    TAnswer page = Get("pacs?00100010.fn%3A1=" + UrlEncode(c.family) + "&00100010.gn%3A1=" + UrlEncode(c.given),
                       *c.user);
    EXPECT_EQ(page.status, 200) << what;
    const std::string count = std::to_string(c.found.size());
    EXPECT_NE(page.body.find(count + " serie(s) found for " + count + " patient(s)"), std::string::npos)
        << what << "\n" << page.body;
    if (c.message.empty()) {
      EXPECT_EQ(page.body.find("alert-danger"), std::string::npos) << what << "\n" << page.body;
    } else {
      EXPECT_NE(page.body.find(c.message), std::string::npos) << what << "\n" << page.body;
    }
    for (const auto& [name, pid] : patients) {
      const bool listed = std::find(c.found.begin(), c.found.end(), pid) != c.found.end();
      EXPECT_EQ(page.body.find(FormatPersonName(name)) != std::string::npos, listed) << what << " " << name;
    }
  }
}

// The Study Date field in every date format a user can choose: a date typed with the
// range separator inside (on the default page, whose range separator is "/", the
// "06/17/1999" of a user used to another order) and two ranges are refused with the
// page's message (in the user's language) and search nothing, where they were once
// searched as days of the current month; a range of the format still finds what it
// covers.
TEST_F(PacsPageTest, AStudyDateThatIsNotOneDateOrOneRangeIsRefusedInEveryFormat) {
  StorePatients();
  const std::string language = webtest::TestLanguage();
  int user = 0;
  for (const auto& f : kPacsDateFormats) {
    const TFormatSettings fs = f.Formats();
    const std::string format = f.Label();
    const std::string id = Login("dater" + std::to_string(++user), {"web_access", "pacs_fullread"},
                                 f.Settings({{"pacsaccept.terms", "true"}, {"global.language", language}}));
    const std::string r(1, RangeSeparator(fs));
    const char d = fs.DateSeparator;
    const std::string oneDate = "06" + r + "17" + r + "1999";
    const std::string twoRanges = "01" + r + "01" + r + "2010" + d + "12" + r + "31" + r + "2015";
    for (const std::string& text : {oneDate, twoRanges}) {
      TAnswer page = Get("pacs?00080020=" + UrlEncode(text), id);
      EXPECT_EQ(page.status, 200) << format << " " << text;
      EXPECT_NE(page.body.find("Kann " + text + " nicht umwandeln."), std::string::npos)
          << format << " " << text << "\n" << page.body;
      EXPECT_NE(page.body.find("0 serie(s) found for 0 patient(s)"), std::string::npos) << format << " " << text;
    }
    const std::string year = DateToStrEx(EncodeDate(2026, 1, 1), fs) + r + DateToStrEx(EncodeDate(2026, 12, 31), fs);
    TAnswer found = Get("pacs?00080020=" + UrlEncode(year), id);
    EXPECT_NE(found.body.find("3 serie(s) found for 2 patient(s)"), std::string::npos) << format << " " << year;
    EXPECT_EQ(found.body.find("alert-danger"), std::string::npos) << format << " " << year;
  }
}

// A reader of a fresh database who set no search fields of his own is offered the
// patient's name and ID, the study date, the modality and the accession number, and
// finds the stored patient by each.
TEST_F(PacsPageTest, AFreshDatabaseOffersThePatientAndStudySearchFields) {
  serverPatIDs["PID1"] = writer->Store({"Doe^John", "PID1", "1.1", "1.1.1", "CT", "1.1.1.1",
                                        {{0x00080020, "20260110"}, {0x00080050, "ACC77"}}});
  writer->Store({"Roe^Ann", "PID2", "2.1", "2.1.1", "US", "2.1.1.1", {{0x00080020, "20250505"}, {0x00080050, "ACC88"}}});
  std::string id = Login("newcomer", {"web_access", "pacs_fullread"},
                         {{"pacsaccept.terms", "true"}, {"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}});

  TAnswer form = Get("pacs", id);
  ASSERT_EQ(form.status, 200) << form.body;
  for (const char* field :
       {"name=\"00100010.fn:1\"", "name=\"00100020\"", "name=\"00080020", "name=\"00080060", "name=\"00080050\""})
    EXPECT_NE(form.body.find(field), std::string::npos) << field << "\n" << form.body;
  for (const char* query : {"00100010.fn%3A1=doe", "00100020=PID1", "00080020=10.01.2026", "00080060=CT",
                            "00080050=ACC77"}) {
    TAnswer found = Get(std::string("pacs?") + query, id);
    EXPECT_NE(found.body.find("1 serie(s) found for 1 patient(s)"), std::string::npos) << query << "\n" << found.body;
    EXPECT_NE(found.body.find("John"), std::string::npos) << query;
  }
}

// The links built here: All (one patient), sort keys from the fixed list only, the
// back-URL without "message" and "oldseriesuids", both of which are written safely.
TEST_F(PacsPageTest, AllSortAndBackLinksKeepToTheirSafeForms) {
  StorePatients();
  std::string id = Login("reader", {"web_access", "pacs_fullread"}, Reader());
  const std::string doe = serverPatIDs["PID1"];
  TAnswer page = Get("pacs?00080021=01.01.2020-&message=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E"
                     "&oldseriesuids=%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert(2)%3E",
                     id);
  EXPECT_TRUE(webtest::Inert(page.body));
  EXPECT_NE(page.body.find("<div class=\"alert alert-info\">&lt;img src=x onerror=alert(1)&gt;</div>"),
            std::string::npos);
  const std::string all = "href=\"/pacs?SERVERPATID=" + doe + "&amp;oldseriesuids=" +
                          UrlEncode("\"><img src=x onerror=alert(2)>") + "&amp;backurl=" +
                          UrlEncode("00080021=01.01.2020-") + "\"";
  EXPECT_NE(page.body.find(all), std::string::npos) << page.body;

  TAnswer one = Get("pacs?SERVERPATID=" + doe, id);
  EXPECT_NE(one.body.find("2 serie(s) found for 1 patient(s)"), std::string::npos) << one.body;

  struct TCase {
    const char* orderby;
    std::vector<std::string> order;  // names in the order listed
  } cases[] = {
      {"patname", {"&lt;script", "Doe", "Roe"}},
      {"studydateasc", {"Roe", "Doe", "&lt;script"}},
      {"studydatedesc", {"&lt;script", "Doe", "Roe"}},
      {"SERIESDATEASC", {"&lt;script", "Doe", "Roe"}},  // not a key: by name
      {"p.id%3B%20delete%20from%20patients", {"&lt;script", "Doe", "Roe"}},
  };
  for (const auto& c : cases) {
    TAnswer sorted = Get(std::string("pacs?00080021=01.01.2020-&orderby=") + c.orderby, id);
    EXPECT_EQ(sorted.status, 200) << c.orderby;
    EXPECT_NE(sorted.body.find("4 serie(s) found for 3 patient(s)"), std::string::npos) << c.orderby;
    for (size_t i = 1; i < c.order.size(); ++i)
      EXPECT_LT(At(sorted.body, c.order[i - 1]), At(sorted.body, c.order[i])) << c.orderby << " " << c.order[i];
  }
  // A request parameter's name is written escaped where the sort form keeps it.
  TAnswer hostileName = Get("pacs?00100010%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert(3)%3E=1", id);
  EXPECT_EQ(hostileName.status, 200);
  EXPECT_NE(hostileName.body.find("name=\"00100010&quot;&gt;&lt;img"), std::string::npos) << hostileName.body;
  EXPECT_TRUE(webtest::Inert(hostileName.body));
  // The sort form keeps the search values and selects the current key.
  TAnswer form = Get("pacs?00100010.fn%3A1=doe&orderby=studydateasc", id);
  EXPECT_NE(form.body.find("<option value=\"studydateasc\" selected"), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("name=\"00100010.fn:1\" type=\"hidden\" value=\"doe\""), std::string::npos);
}

// A user whose role has an access rule sees only what the rule allows, whichever way
// the query is asked.
TEST_F(PacsPageTest, AnAccessRuleLimitsEveryQuery) {
  StorePatients();
  std::string id = Login("ruled", {"web_access"}, Reader(), {"p.dcm100020 = 'PID2'"});
  TAnswer all = Get("pacs?00080021=01.01.2000-", id);
  EXPECT_NE(all.body.find("1 serie(s) found for 1 patient(s)"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find("Roe"), std::string::npos);
  EXPECT_EQ(all.body.find("Doe"), std::string::npos);
  TAnswer other = Get("pacs?SERVERPATID=" + serverPatIDs["PID1"], id);
  EXPECT_NE(other.body.find("0 serie(s) found for 0 patient(s)"), std::string::npos);
  TAnswer shortcut = Get(std::string("pacs?queryshortcut=") + kNewest, id);
  EXPECT_NE(shortcut.body.find("1 serie(s) found for 1 patient(s)"), std::string::npos);
}

// Shortcuts: the default query runs on a bare main page, date terms expand to the
// right day, the side menu lists the user's shortcuts and marks the one shown.
TEST_F(PacsPageTest, ShortcutsWithDateTermsAndTheirMenu) {
  Store("Today^Tom", "T1", "7.1", "7.1.1", "CT", DicomDay(0));
  Store("Yesterday^Yann", "Y1", "8.1", "8.1.1", "MR", DicomDay(-1));
  Store("Old^Olga", "O1", "9.1", "9.1.1", "CT", "20200101");
  std::string ninth = dbtest::InsertRow(*db, "PACSQUERYSHORTCUTS", {{"name", "Ninth"}, {"rule", "00080060=CT"}});
  std::string id = Login("reader", {"web_access", "pacs_fullread"}, Reader({{"pacs.queryshortcuts.9", ninth}}));

  TAnswer bare = Get("pacs", id);  // the seeded default query: the newest series
  EXPECT_NE(bare.body.find("3 serie(s) found for 3 patient(s)"), std::string::npos) << bare.body;
  EXPECT_NE(bare.body.find("class=\"nav-link active\" href=\"/pacs?queryshortcut=" + std::string(kNewest)),
            std::string::npos)
      << bare.body;
  for (const char* name : {">Newest<", ">Today<", ">Yesterday<", ">Last 3 Days<", ">Todays CTs<"})
    EXPECT_NE(bare.body.find(name), std::string::npos) << name;
  EXPECT_EQ(bare.body.find(">Ninth<"), std::string::npos);  // slot 9 is never read
  // A default query id of four characters or less is no shortcut.
  std::string shortDefault = Login("short", {"web_access", "pacs_fullread"}, Reader({{"pacs.defaultquery", "abcd"}}));
  EXPECT_NE(Get("pacs", shortDefault).body.find("0 serie(s) found for 0 patient(s)"), std::string::npos);
  // A parameter that names no search (a message after an action) keeps the default
  // query; a search key, even an empty one, replaces it.
  EXPECT_NE(Get("pacs?message=hi", id).body.find("3 serie(s) found for 3 patient(s)"), std::string::npos);
  EXPECT_NE(Get("pacs?00100010.fn:1=&message=hi", id).body.find("0 serie(s) found for 0 patient(s)"),
            std::string::npos);

  TAnswer today = Get(std::string("pacs?queryshortcut=") + kToday, id);
  EXPECT_NE(today.body.find("1 serie(s) found for 1 patient(s)"), std::string::npos) << today.body;
  EXPECT_NE(today.body.find("Today"), std::string::npos);
  EXPECT_EQ(today.body.find("Yann"), std::string::npos);
  // The form shows the expanded date.
  TFormatSettings fs = DefaultFormatSettings;
  fs.ShortDateFormat = "dd.mm.yyyy";
  fs.DateSeparator = '.';
  const std::string todayText = DateToStrEx(std::floor(TClock::System().Now()), fs);
  EXPECT_NE(today.body.find("value=\"" + todayText + "\""), std::string::npos) << todayText;

  TAnswer yesterday = Get(std::string("pacs?queryshortcut=") + kYesterday, id);
  EXPECT_NE(yesterday.body.find("1 serie(s) found for 1 patient(s)"), std::string::npos);
  EXPECT_NE(yesterday.body.find("Yann"), std::string::npos);
  EXPECT_NE(Get("pacs?queryshortcut=F1EF8C2BDA0FDDB57C157C4793C0BE863769F908", id)
                .body.find("2 serie(s) found for 2 patient(s)"),
            std::string::npos);
  // A shortcut id without a row is ignored: no condition, at most 2500 series.
  EXPECT_NE(Get("pacs?queryshortcut=nosuchid", id).body.find("3 serie(s) found for 3 patient(s)"),
            std::string::npos);
  // A rule item with a seven-digit tag adds no condition.
  std::string odd = dbtest::InsertRow(*db, "PACSQUERYSHORTCUTS",
                                      {{"name", "Odd"}, {"orderby", "patname"}, {"rule", "0008006=CT"}});
  EXPECT_NE(Get("pacs?queryshortcut=" + odd, id).body.find("3 serie(s) found for 3 patient(s)"), std::string::npos);
}

// Every shortcut the database installs lists what its description says, whatever the
// user's date format: series of today, of the days before and of long ago, of several
// modalities, some with Miller as referring physician.
TEST_F(PacsPageTest, EveryDefaultShortcutListsWhatItsDescriptionSays) {
  struct TSeries {
    const char* family;  // one patient per series
    int day;             // days before today; -1: 1 January 2020
    const char* modality;
    const char* physician;
  } const stored[] = {
      {"Qct0", 0, "CT", "Miller^Max"}, {"Qcr0", 0, "CR", "Other^Olaf"}, {"Qmr0", 0, "MR", "Other^Olaf"},
      {"Qdx0", 0, "DX", "Other^Olaf"}, {"Qus0", 0, "US", "Other^Olaf"}, {"Qct1", 1, "CT", "Other^Olaf"},
      {"Qmr2", 2, "MR", "Miller^Max"}, {"Qct3", 3, "CT", "Other^Olaf"}, {"Qold", -1, "CT", "Miller^Max"},
  };
  int n = 0;
  for (const auto& s : stored) {
    const std::string k = std::to_string(++n), date = s.day < 0 ? "20200101" : DicomDay(-s.day);
    writer->Store({std::string(s.family) + "^Pat", "PID" + k, "5." + k, "5." + k + ".1", s.modality, "5." + k + ".1.1",
                   {{0x00080020, date}, {0x00080021, date}, {0x00080030, "101500"}, {0x00080031, "101500"},
                    {0x00080090, s.physician}}});
  }
  struct TShortcut {
    const char* id;
    const char* name;
    std::vector<std::string> listed;  // in the order listed where it matters
    bool ordered;
  } const shortcuts[] = {
      {kNewest, "Newest", {"Qct0", "Qct1", "Qmr2", "Qct3", "Qold"}, true},
      {kToday, "Today", {"Qct0", "Qcr0", "Qmr0", "Qdx0", "Qus0"}, false},
      {kYesterday, "Yesterday", {"Qct1"}, false},
      {"F1EF8C2BDA0FDDB57C157C4793C0BE863769F908", "Last 3 Days", {"Qct0", "Qct1", "Qmr2"}, true},
      {"5CD8319EFF94BE2021B129C91FAC887C046D5BA2", "Todays CTs", {"Qct0"}, false},
      {"6E9CCF7F68472488BE697E3C6CF088574E8C2917", "Newest Physician Miller", {"Qct0", "Qmr2", "Qold"}, true},
      {"D3900CB9094A778593CADAD436B3B82B51416E69", "Today Physician Miller", {"Qct0"}, false},
      {"949800FE13AD24D29F7DFCAF59C43E6E169F0FFC", "Today Sort by Name", {"Qcr0", "Qct0", "Qdx0", "Qmr0", "Qus0"}, true},
      {"3432C18495FDA35A3FF936B1A6191E6DCDF44AB5", "Todays CRs", {"Qcr0"}, false},
      {"67A3B1A970868A594DA530239FC153BA33CB6090", "Todays MRs", {"Qmr0"}, false},
      {"A1593F537185DAE5BE81ED44E5727F28F4B5D5C9", "Todays DXs", {"Qdx0"}, false},
  };
  // How many series each shortcut lists in all (the lists above name some of them).
  const std::map<std::string, int> counts = {{"Newest", 9}, {"Today", 5}, {"Last 3 Days", 7},
                                             {"Today Sort by Name", 5}};
  int user = 0;
  for (const auto& f : kPacsDateFormats) {
    const std::string format = f.Label();
    const std::string id = Login("reader" + std::to_string(++user), {"web_access", "pacs_fullread"},
                                 f.Settings({{"pacsaccept.terms", "true"}}));
    for (const auto& c : shortcuts) {
      TAnswer page = Get(std::string("pacs?queryshortcut=") + c.id, id);
      ASSERT_EQ(page.status, 200) << c.name << " " << format;
      const int count = counts.count(c.name) ? counts.at(c.name) : static_cast<int>(c.listed.size());
      const std::string status = std::to_string(count) + " serie(s) found for " + std::to_string(count) + " patient(s)";
      EXPECT_NE(page.body.find(status), std::string::npos) << c.name << " " << format << ": " << status;
      for (const auto& s : stored) {
        const bool listed = std::find(c.listed.begin(), c.listed.end(), s.family) != c.listed.end();
        if (listed) EXPECT_NE(page.body.find(s.family), std::string::npos) << c.name << " " << format << " " << s.family;
        // Series outside the description never appear (those a list names only in part may).
        if (!listed && count == static_cast<int>(c.listed.size()))
          EXPECT_EQ(page.body.find(s.family), std::string::npos) << c.name << " " << format << " " << s.family;
      }
      if (c.ordered)
        for (size_t i = 1; i < c.listed.size(); ++i)
          EXPECT_LT(At(page.body, c.listed[i - 1]), At(page.body, c.listed[i])) << c.name << " " << format;
    }
  }
}

// A list cut at its cap says so: one series more than the page lists tells that more
// match (a quarter of the cap when only a shortcut selects).
TEST_F(PacsPageTest, AListCutAtItsCapSaysItShowsTheFirstSeries) {
  for (int i = 1; i <= 5; ++i) {
    const std::string k = std::to_string(i);
    Store("Cap" + k + "^Pat", "CAP" + k, "6." + k, "6." + k + ".1", "CT", "2026010" + k);
  }
  std::string id = Login("reader", {"web_access", "pacs_fullread"}, Reader());
  const std::string search = "pacs?00080021=01.01.2026-31.12.2026&orderby=seriesdateasc";
  struct TCase {
    int cap;
    std::string path, status;
    int listed;
  } const cases[] = {
      {4, search, "The first 4 serie(s) found for 4 patient(s); more series match the search.", 4},
      {5, search, "5 serie(s) found for 5 patient(s)", 5},
      {12, std::string("pacs?queryshortcut=") + kNewest, "The first 3 serie(s) found for 3 patient(s); more series match the search.", 3},
      {20, std::string("pacs?queryshortcut=") + kNewest, "5 serie(s) found for 5 patient(s)", 5},
  };
  for (const auto& c : cases) {
    RegisterPACSFamily(c.cap);
    TAnswer page = Get(c.path, id);
    EXPECT_NE(page.body.find(c.status), std::string::npos) << c.cap << " " << c.path << "\n" << page.body;
    int listed = 0;
    for (size_t at = 0; (at = page.body.find("<div class=\"level0\">", at)) != std::string::npos; ++at) ++listed;
    EXPECT_EQ(listed, c.listed) << c.cap << " " << c.path;
    if (c.cap == 4) {  // the first ones of the order
      EXPECT_NE(page.body.find("Cap4"), std::string::npos);
      EXPECT_EQ(page.body.find("Cap5"), std::string::npos);
    }
  }
  RegisterPACSFamily();
}

// The PACS entry is in the main menu of every page of a user with read access (active
// on the PACS pages); the job entries come from the jobs' hook, whose failure is logged
// and leaves the page whole.
TEST_F(PacsPageTest, MenuEntriesFollowTheQueryTypeAndTheJobHookMayFail) {
  class TToolPage : public TDualMenuHtmlObject {
   public:
    explicit TToolPage(TDynamicHtmlObject* p) : TDualMenuHtmlObject(p) {}
    THtmlObjectErrors CallFunctionAndSetResultType(const std::string&) override {
      AddBodyMain("<p>tool</p>");
      ContentType = "text/html";
      ResultString = BuildPage();
      return heNone;
    }
  };
  WebPageFamilies().Register("help", [](TDynamicHtmlObject* root) { return std::make_unique<TToolPage>(root); });
  PacsExtensions().SetJobMenu([](TPacsHtmlObject& page) {
    page.AddModelMenuItem("Download Job (1)", "", page.BasePath + "pacs/showdownloadjob?" + page.GetBackUrlParam(),
                          false);
    throw std::runtime_error("job list gone");
  });
  struct TUnregister {
    ~TUnregister() {
      WebPageFamilies().Unregister("help");
      PacsExtensions().SetJobMenu(nullptr);
    }
  } unregister;
  std::string pacs = Login("pacs", {"web_access", "pacs_fullread"}, Reader());
  std::string ohif = Login("ohif", {"web_access", "pacs_fullread"}, Reader({{"viewer.querytype", "ohif"}}));
  std::string none = Login("none", {"web_access"}, Reader());
  TAnswer main = Get("pacs", pacs);
  EXPECT_NE(main.body.find("<li id=\"pacs\" class=\"nav-item active\"><a class=\"nav-link\" href=\"/pacs\" "
                           "title=\"DICOM queries\">PACS</a>"),
            std::string::npos)
      << main.body;
  EXPECT_NE(main.body.find("href=\"/pacs/showdownloadjob?backurl=queryshortcut%3DA58E50FBFFAD773AADDBC84EBB8568268A7CE5FB"
                           "%26orderby%3Dseriesdatedesc\" title=\"\">Download Job (1)</a>"),
            std::string::npos);
  TAnswer tool = Get("help", pacs);
  EXPECT_NE(tool.body.find("<li id=\"pacs\" class=\"nav-item\">"), std::string::npos) << tool.body;
  EXPECT_EQ(tool.body.find("Download Job"), std::string::npos);  // only on the PACS pages
  EXPECT_EQ(tool.body.find(">Newest<"), std::string::npos);
  EXPECT_NE(Get("help", ohif).body.find("href=\"/pacs/viewer\" title=\"DICOM Viewer\">OHIF</a>"),
            std::string::npos);
  TAnswer noAccess = Get("help", none);
  EXPECT_NE(noAccess.body.find("<p>tool</p>"), std::string::npos);
  EXPECT_EQ(noAccess.body.find("id=\"pacs\""), std::string::npos);
}

// ---- the page object alone: display values and the links of the function table ----

class PacsObjectTest : public ::testing::Test {
 protected:
  PacsObjectTest() : page(nullptr) {
    session.Language = webtest::TestLanguage();
    session.AddRight("pacs_fullread");
    page.SetSession(&session);
    page.Params = &params;
  }
  std::unique_ptr<TDicomDataset> Series(const std::string& patID, const std::string& study, const std::string& series) {
    auto d = std::make_unique<TWebQRDataset>();
    if (!patID.empty()) d->FindElement(tagServerPatID)->AddString(patID);
    d->FindElement(0x00100010)->AddString("Doe^John");
    d->FindElement(0x00100020)->AddString("PID1");
    if (!study.empty()) d->FindElement(0x0020000D)->AddString(study);
    if (!series.empty()) d->FindElement(0x0020000E)->AddString(series);
    d->FindElement(0x00080060)->AddString("CT");
    return d;
  }
  TSessionInfo session;
  THttpParams params;
  TPacsHtmlObject page;
};

TEST_F(PacsObjectTest, DisplayValuesTranslateCodedPatientValues) {
  struct TCase {
    uint32_t tag;
    const char* value;
    const char* shown;
  } cases[] = {
      {0x00100040, "m", "Male"},          {0x00100040, "F", "Female"},     {0x00100040, "O", "Other"},
      {0x00100040, "X", "Unknown sex"},   {0x00100040, "", "Unknown sex"}, {0x00101020, "1.8", "1.8 m"},
      {0x00101030, "70", "70 kg"},        {0x001021A0, "yes", "Ja"},      {0x001021C0, "3", "Definitely pregnant"},
      {0x001021C0, "9", "9"},             {0x00102203, "altered", "Altered / Neutered"},
      {0x00102298, "guardian", "Guardian"}, {0x00100010, "m", "m"},
  };
  for (const auto& c : cases) EXPECT_EQ(page.GetDisplayValue(c.tag, c.value), c.shown) << c.tag << c.value;
}

TEST_F(PacsObjectTest, LinksAppearForRegisteredFunctionsTheSessionMayUse) {
  params.Add("00100010.fn:1=Doe");
  params.Add("message=done");
  params.Add("empty=");
  EXPECT_EQ(page.GetBackUrlParam(), "backurl=" + UrlEncode("00100010.fn:1=Doe"));

  auto render = [&] {
    TDatasetList list;
    list.Add(Series("P1", "1.2", "1.2.3"));
    list.Add(Series("", "1.3", "1.3.1"));
    list.Add(Series("P2", "", ""));
    int patients = 0;
    std::string html = page.RenderResultList(list, patients, false);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(patients, 2);
    return html;
  };
  std::string plain = render();
  EXPECT_NE(plain.find(">All</a>"), std::string::npos);
  EXPECT_EQ(plain.find("askdelete"), std::string::npos);
  EXPECT_EQ(plain.find("addtodownloadjob"), std::string::npos);
  // A data set without a study UID is shown as the text of its level.
  EXPECT_NE(plain.find("No valid study instance id."), std::string::npos);

  auto nop = [](TPacsHtmlObject&) {};
  PacsExtensions().RegisterFunction("askdelete", {"web_pacsadmin"}, nop);
  PacsExtensions().RegisterFunction("addtodownloadjob", {}, nop);
  PacsExtensions().SetJobQuery([](TPacsHtmlObject&, const std::string& job, TPacsJobItemType type,
                                  const std::string& value) {
    return job == "download" && type == TPacsJobItemType::StudyUID && value == "1.2";
  });
  struct TUnregister {
    ~TUnregister() {
      PacsExtensions().Unregister("askdelete");
      PacsExtensions().Unregister("addtodownloadjob");
      PacsExtensions().SetJobQuery(nullptr);
    }
  } unregister;
  std::string withDownload = render();
  EXPECT_EQ(withDownload.find("askdelete"), std::string::npos);  // the right is missing
  EXPECT_NE(withDownload.find("/pacs/addtodownloadjob?downloadpatid=P1&amp;backurl="), std::string::npos);
  EXPECT_NE(withDownload.find("In Download Job"), std::string::npos);
  EXPECT_EQ(withDownload.find("downloadstuduid=1.2&"), std::string::npos);
  session.AddRight("web_pacsadmin");
  std::string admin = render();
  EXPECT_NE(admin.find("/pacs/askdelete?SERVERPATID=P1&amp;backurl="), std::string::npos);
  EXPECT_NE(admin.find("/pacs/askdelete?studuid=1.2&amp;backurl="), std::string::npos);
}

// Links to the viewer exist only when a viewer page is mounted: the external viewer
// gets the study UIDs (the date in bold), the built-in one the patient, study and
// series with the way back.
TEST_F(PacsObjectTest, ViewerLinksFollowTheMountedViewerAndTheSettings) {
  params.Add("oldseriesuids=a&b");
  page.OldSeriesUIDs = "a&b";
  auto render = [&] {
    TDatasetList list;
    list.Add(Series("P1", "1.2", "1.2.3"));
    int patients = 0;
    return page.RenderResultList(list, patients, false);
  };
  EXPECT_EQ(render().find("/pacs/viewer"), std::string::npos);
  page.AddChild(std::make_unique<THtmlObject>())->Name = "viewer";
  std::string external = render();
  EXPECT_NE(external.find("<strong>\n        <a href=\"/pacs/viewer/viewer?StudyInstanceUIDs=1.2\" title=\"Study date and "
                          "time\">Study</a>\n        </strong>"),
            std::string::npos)
      << external;
  EXPECT_EQ(external.find("level2"), std::string::npos);  // no series with the external viewer
  session.Settings.SetValue("viewer.viewer", "WebGL viewer");
  std::string builtIn = render();
  const std::string old = "&amp;oldseriesuids=a%26b";
  const std::string back = "&amp;backurl=";  // "oldseriesuids" is no part of the way back
  EXPECT_NE(builtIn.find("<a href=\"/pacs/viewer?SERVERPATID=P1" + old + back + "\">"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("<a href=\"/pacs/viewer?studuid=1.2" + old + back + "\""), std::string::npos);
  EXPECT_NE(builtIn.find("<a href=\"/pacs/viewer?seruid=1.2.3" + old + back + "\""), std::string::npos);
  // A plain list (the job pages) has no links at all.
  TDatasetList list;
  list.Add(Series("P1", "1.2", "1.2.3"));
  int patients = 0;
  std::string plain = page.RenderResultList(list, patients, true);
  EXPECT_EQ(plain.find("<a "), std::string::npos);
  // The collapsed format marks the blocks and adds the toggle.
  session.Settings.SetValue("pacs.queryresultformat", "collapsed");
  std::string collapsed = render();
  EXPECT_NE(collapsed.find("<div class=\"detaillistblock toggleblock\">"), std::string::npos);
  EXPECT_NE(collapsed.find("<div class=\"togglesymbol\""), std::string::npos);
}

// A page of many series of many patients in the order of series dates, so that the
// series of a patient lie apart: each patient is listed once, where its first series
// stands, with its studies in the order of their first series, each study's series in
// result order, and the modalities in order of first appearance. A patient without a
// name is one patient too.
TEST_F(PacsObjectTest, GroupingListsEachPatientAndStudyOnceInResultOrder) {
  session.Settings.SetValue("viewer.querytype", "full");
  session.Settings.SetValue("pacs.resultstudyheader.1", "0020000d");
  session.Settings.SetValue("pacs.resultseriesheader.1", "0020000e");
  const char* const modalities[] = {"CT", "MR", "US", "CR"};
  TDatasetList list;
  std::vector<std::string> patientOrder;
  std::map<std::string, std::vector<std::string>> studyOrder, seriesOrder, modalityOrder;
  for (int i = 0; i < 600; ++i) {
    const int patient = (i * 37) % 97, study = (i * 11) % 3;
    const std::string pid = "P" + std::to_string(patient), studyUID = "1." + std::to_string(patient) + "." +
                            std::to_string(study), seriesUID = studyUID + "." + std::to_string(i);
    const std::string modality = modalities[(i / 7) % 4];
    auto d = Series(pid, studyUID, seriesUID);
    d->FindElement(0x00100010)->Clear();
    if (patient != 5) d->FindElement(0x00100010)->AddString("Name" + std::to_string(patient) + "^Given");
    d->FindElement(0x00100020)->Clear();
    d->FindElement(0x00100020)->AddString("ID" + std::to_string(patient));
    d->FindElement(0x00080060)->Clear();
    d->FindElement(0x00080060)->AddString(modality);
    list.Add(std::move(d));
    auto once = [](std::vector<std::string>& v, const std::string& x) {
      if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
    };
    once(patientOrder, pid);
    once(studyOrder[pid], studyUID);
    seriesOrder[studyUID].push_back(seriesUID);
    once(modalityOrder[pid], modality);
  }
  int patients = 0;
  const std::string html = page.RenderResultList(list, patients, true);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(patients, static_cast<int>(patientOrder.size()));
  // The entries in page order: patient ids, study and series UIDs as the headers show them.
  std::vector<std::string> expected, shown;
  for (const auto& pid : patientOrder) {
    std::string mods;
    for (const auto& m : modalityOrder[pid]) mods += (mods.empty() ? "" : "\n") + m;
    expected.push_back("patient ID" + pid.substr(1) + " " + mods);
    for (const auto& study : studyOrder[pid]) {
      expected.push_back("study " + study);
      for (const auto& series : seriesOrder[study]) expected.push_back("series " + series);
    }
  }
  const std::regex entry(R"(<div class="level0">[\s\S]*?<strong>([^<]*)</strong>[\s\S]*?<strong>(ID\d+)</strong>|)"
                         R"(<div class="level1">[\s\S]*?<strong>([0-9.]+)</strong>|)"
                         R"(<div class="level2">[\s\S]*?<strong>([0-9.]+)</strong>)");
  for (std::sregex_iterator it(html.begin(), html.end(), entry), end; it != end; ++it) {
    const auto& m = *it;
    if (m[2].matched) shown.push_back("patient " + m[2].str() + " " + m[1].str());
    else if (m[3].matched) shown.push_back("study " + m[3].str());
    else shown.push_back("series " + m[4].str());
  }
  EXPECT_EQ(shown, expected);
}

TEST(WebQRDataset, HoldsTheKeysOfItsLevel) {
  TWebQRDataset series;
  TWebQRDatasetPatientAndStudy study;
  for (uint32_t tag : {0x00080005u, 0x00080052u, 0x71110020u, 0x00100010u, 0x00101002u, 0x0020000Du, 0x00080060u}) {
    EXPECT_NE(series.FindElement(tag), nullptr) << tag;
    EXPECT_NE(study.FindElement(tag), nullptr) << tag;
  }
  for (uint32_t tag : {0x0020000Eu, 0x00080021u, 0x00080031u}) {
    EXPECT_NE(series.FindElement(tag), nullptr) << tag;
    EXPECT_EQ(study.FindElement(tag), nullptr) << tag;
  }
  EXPECT_EQ(series.FindElement(0x00080005)->GetAsString(0), "ISO_IR 192");
  EXPECT_EQ(study.FindElement(0x00080052)->GetAsString(0), "SERIES");
}

}  // namespace
