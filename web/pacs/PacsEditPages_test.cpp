// The edits of the PACS pages on a real web server with stored objects: the study
// and series dialogue (form, confirmation, the rewrite of the row and of every file
// with the instance rows' new sizes and hashes), its refusals (no right, an empty
// UID, objects the access rules hide, a date that does not parse), and the patient
// page "pacspat" that rewrites every stored file of the patient.
#include "web/pacs/PacsEditPages.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "base/StrUtils.h"
#include "storage/DiskFileStore.h"
#include "storage/StoredFileRewrites.h"
#include "testkit/dicomctl/DicomControlPeer.h"
#include "testkit/rest/JobTestSupport.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/pacs/PacsHtmlObject.h"

namespace vexo {
namespace {

using resttest::TAnswer;
using testkit::ShellQuote;
using webtest::FormField;
using webtest::FormFields;

const char* const kEditCTStudy = "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322";

class PacsEditPagesTest : public resttest::TJobServiceFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("dcmodify", "dcmdump", "sha256sum");
    VEXO_REQUIRE_DATA(resttest::kJobTestFiles + "CT_small.dcm");
    resttest::TJobServiceFixture::SetUp();
    RegisterPACSFamily();
    RegisterPacsEditPages();
  }
  void TearDown() override {
    control.reset();
    resttest::TJobServiceFixture::TearDown();
    UnregisterPacsEditPages();
    WebPageFamilies().Unregister("pacs");
  }
  // A page user whose dates read "dd.mm.yyyy" and times "hh:nn:ss".
  std::string PageUser(const std::string& login, std::vector<std::string> rights,
                       const std::vector<std::string>& rules = {}) {
    return LogInPacsUser(login, std::move(rights), rules,
                         {{"global", "dateformat", "dd/mm/yyyy"}, {"global", "dateseparator", "."}});
  }
  // CT_small's study with a second series; the two SOP Instance UIDs.
  std::pair<std::string, std::string> UploadStudyOfTwoSeries() {
    const std::string first = Upload("CT_small.dcm");
    return {first, UploadSecondCTSeries()};
  }
  TAnswer Post(const std::string& path, const std::string& session,
               const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args;
    for (const auto& [name, value] : fields) args += "--data-urlencode " + ShellQuote(name + "=" + value) + " ";
    return resttest::Curl(CookieArg(session) + args + ShellQuote(base + path));
  }
  // The stored file of an instance, its row's size and hash, and the file's own.
  struct TStoredFile {
    std::string path, rowSize, rowHash, size, hash;
  };
  TStoredFile StoredFile(const std::string& sopUID) {
    TStoredFile f;
    auto rows = db->SelectDatasets(
        "select se.urlpath||i.filename, i.FILESIZE, i.FILEHASH from DICOMINSTAN i inner join DICOMSERIES se on "
        "(i.dcm20000E = se.dcm20000E) where i.dcm080018 = :0",
        {sopUID}, 1);
    if (rows->Count() == 0) return f;
    f.path = storage.GetLocalFileName(rows->GetItem(0).GetItem(0).GetAsString());
    f.rowSize = rows->GetItem(0).GetItem(1).GetAsString();
    f.rowHash = rows->GetItem(0).GetItem(2).GetAsString();
    f.size = Trim(testkit::RunCommand("stat -c %s " + ShellQuote(f.path)).output);
    const std::string sum = testkit::RunCommand("sha256sum " + ShellQuote(f.path)).output;
    f.hash = sum.substr(0, sum.find(' '));
    return f;
  }
  // The value dcmdump shows for the tag ("gggg,eeee") in the instance's stored file.
  std::string FileValue(const std::string& sopUID, const std::string& tag) {
    const std::string dump =
        testkit::RunCommand("dcmdump -q +P " + tag + " " + ShellQuote(StoredFile(sopUID).path) + " 2>&1").output;
    const size_t open = dump.find('['), close = dump.find(']');
    return open == std::string::npos || close == std::string::npos ? "<none>" : dump.substr(open + 1, close - open - 1);
  }
  std::string Column(const std::string& sql, const std::string& key) {
    auto rows = db->SelectDatasets(sql, {key}, 1);
    return rows->Count() ? rows->GetItem(0).GetItem(0).GetAsString() : "<none>";
  }
  static std::string MessageOf(const TAnswer& a) {
    const std::string location = a.Header("location");
    const size_t at = location.find("&message=");
    return at == std::string::npos ? "" : PercentDecode(location.substr(at + 9));
  }
  // The yes-target of a confirmation box, as a path below the server.
  static std::string YesTarget(const std::string& page) {
    const size_t at = page.find("href=\"/pacs/realedit");
    if (at == std::string::npos) return "";
    std::string url = page.substr(at + 7, page.find('"', at + 6) - at - 7);  // without the leading "/"
    for (size_t amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
    return url;
  }
  // findscu's value of the tag for the study at STUDY level.
  std::string FindStudyValue(const std::string& studyUID, const std::string& key, const std::string& tag) {
    if (!control) {
      dbtest::InsertNode(*db, "FINDSCU", dbtest::InsertRole(*db, "finder", {"pacs_fullread"}));
      control = std::make_unique<proctest::TDicomControlPeer>(*db);
      if (!control->Started()) return "<no server>";
    }
    testkit::RunCommand("rm -f " + ShellQuote(work / "rsp") + "*");
    auto find = testkit::RunCommand("cd " + ShellQuote(work.Path()) +
                                    " && TCP_NODELAY=1 findscu -S -X -aet FINDSCU -aec VEXO -k QueryRetrieveLevel=STUDY "
                                    "-k StudyInstanceUID=" + studyUID + " -k " + key + " 127.0.0.1 " +
                                    control->Port() + " 2>&1 && dcmdump -q +P " + tag + " rsp*.dcm");
    const size_t open = find.output.rfind('['), close = find.output.rfind(']');
    return open == std::string::npos || close == std::string::npos ? "<none> " + find.output
                                                                   : find.output.substr(open + 1, close - open - 1);
  }
  void ExpectRowsMatchFiles(const std::vector<std::string>& sops) {
    for (const auto& sop : sops) {
      const TStoredFile f = StoredFile(sop);
      ASSERT_FALSE(f.path.empty()) << sop;
      EXPECT_EQ(f.rowSize, f.size) << sop;
      EXPECT_EQ(UpperCase(f.rowHash), UpperCase(f.hash)) << sop;
    }
  }

  // The records of rewrites still pending in the store's primary location.
  std::vector<std::string> Records() { return PendingRewriteRecords(storage); }
  // The sentence that follows "... was saved." when files are left.
  static std::string FilesLeft(int left, int of) {
    return std::to_string(left) + " of its " + std::to_string(of) +
           " stored files could not be rewritten yet. The server completes them at its next start; until then they "
           "may still carry the old values.";
  }
  // The disk store again, refusing the next `refused` replacements (a file that cannot be
  // replaced: the rewrite is cut there); or, with 0, as it was.
  void RefuseReplacements(int refused) {
    class TRefusingStore : public TDiskFileStore {
     public:
      explicit TRefusingStore(int refused) : refused_(refused) {}
      bool ReplaceFile(std::istream& stream, const std::string& storePart) override {
        return refused_-- > 0 ? false : TDiskFileStore::ReplaceFile(stream, storePart);
      }

     private:
      int refused_;
    };
    auto store = std::make_unique<TRefusingStore>(refused);
    store->SetPath(storeDir / "store");
    store->SetPathID("0001");
    store->AddRoot("0001", storeDir / "store");
    storage.AddFileStore(std::move(store));
  }

  std::unique_ptr<proctest::TDicomControlPeer> control;
};

TEST_F(PacsEditPagesTest, TheStudyDialogueAsksForTheChangedAttributesOnly) {
  Upload("CT_small.dcm");
  const std::string admin = PageUser("editor", {"pacs_fullread", "web_pacsadmin"});

  const std::string form = Get("pacs/showeditstudy?studuid=" + UrlEncode(kEditCTStudy), admin).body;
  const auto fields = FormFields(form);
  EXPECT_EQ(FormField(fields, "studuid"), kEditCTStudy);
  EXPECT_EQ(FormField(fields, "oldstudydate"), "19.01.2004") << form;
  EXPECT_EQ(FormField(fields, "00080020"), "19.01.2004");
  EXPECT_EQ(FormField(fields, "oldstudytime"), "07:27:30");
  EXPECT_EQ(FormField(fields, "oldstudydesc"), "e+1");
  EXPECT_NE(FormField(fields, "00080090.fn:1"), "<none>");  // the physician as person-name inputs
  EXPECT_NE(form.find("action=\"askeditstudy\""), std::string::npos) << form;

  // Posting the form back with a new date and time: only those two travel on.
  auto posted = fields;
  for (auto& [name, value] : posted) {
    if (name == "00080020") value = "24.12.2021";
    if (name == "00080030") value = "10:11:12";
  }
  const std::string ask = Post("pacs/askeditstudy", admin, posted).body;
  EXPECT_NE(ask.find("Should the changes for study <b>e+1</b> from <b>19.01.2004 07:27:30</b> been saved?"),
            std::string::npos)
      << ask;
  EXPECT_EQ(YesTarget(ask), "pacs/realeditstudy?studuid=" + UrlEncode(kEditCTStudy) +
                                "&oldstudydate=19.01.2004&oldstudytime=07%3A27%3A30&oldstudydesc=e%2B1"
                                "&00080020=24.12.2021&00080030=10%3A11%3A12");

  // An untouched form and an emptied field are no change.
  for (const char* emptied : {"", "00081030"}) {
    auto same = fields;
    for (auto& [name, value] : same)
      if (name == emptied) value.clear();
    const std::string nothing = Post("pacs/askeditstudy", admin, same).body;
    EXPECT_NE(nothing.find("Nothing has changed for study <b>e+1</b> from <b>19.01.2004 07:27:30</b>."),
              std::string::npos)
        << emptied << nothing;
    EXPECT_EQ(YesTarget(nothing), "") << emptied;
  }

  // Posted values are escaped in the question and the box, URL-encoded in the link.
  const std::string hostile = webtest::kHostile;
  for (const char* step : {"pacs/askeditstudy", "pacs/askeditseries"}) {
    const std::string box = Post(step, admin,
                                 {{"studuid", hostile}, {"seruid", hostile}, {"oldstudydesc", hostile},
                                  {"oldseriesdesc", hostile}, {"oldstudydate", hostile}, {"00081030", "new" + hostile},
                                  {"0008103E", "new" + hostile}, {"backurl", hostile}})
                                .body;
    EXPECT_TRUE(webtest::Inert(box)) << step << box;
    const std::string yes = YesTarget(box);
    EXPECT_NE(yes.find("=" + UrlEncode(hostile)), std::string::npos) << step << yes;
    EXPECT_EQ(yes.find_first_of("<>'\" "), std::string::npos) << step << yes;
  }

  // Two person-name groups make one value, "=" between the groups.
  auto physician = fields;
  for (auto& [name, value] : physician) {
    if (name == "00080090.fn:1") value = "Doe";
    if (name == "00080090.gn:1") value = "Jane";
  }
  physician.emplace_back("00080090.fn:2", "Yamada");
  physician.emplace_back("00080090.gn:2", "Taro");
  EXPECT_NE(YesTarget(Post("pacs/askeditstudy", admin, physician).body).find("&00080090=Doe%5EJane%3DYamada%5ETaro"),
            std::string::npos);
}

TEST_F(PacsEditPagesTest, AnEditedStudyDateReachesTheRowFindscuAndEveryFile) {
  VEXO_REQUIRE_TOOL("findscu");
  const auto [first, second] = UploadStudyOfTwoSeries();
  const std::string admin = PageUser("editor", {"pacs_fullread", "web_pacsadmin"});
  ASSERT_EQ(FindStudyValue(kEditCTStudy, "StudyDate", "0008,0020"), "20040119");
  const std::string secondBefore = StoredFile(second).hash;

  TAnswer done = Get("pacs/realeditstudy?studuid=" + UrlEncode(kEditCTStudy) +
                         "&oldstudydate=19.01.2004&oldstudytime=07%3A27%3A30&oldstudydesc=e%2B1"
                         "&00080020=24.12.2021&00081030=Head%20%C3%A4&backurl=a%3D1",
                     admin);
  EXPECT_EQ(done.Header("location").rfind("/pacs?a=1&message=", 0), 0u) << done.Header("location");
  // The new description names the study.
  EXPECT_EQ(MessageOf(done), "Study \"Head ä\" from \"19.01.2004 07:27:30\" successfully edited.");

  EXPECT_EQ(FindStudyValue(kEditCTStudy, "StudyDate", "0008,0020"), "20211224");
  for (const auto& sop : {first, second}) {
    EXPECT_EQ(FileValue(sop, "0008,0020"), "20211224") << sop;
    EXPECT_EQ(FileValue(sop, "0008,0030"), "072730") << sop;  // not in the request: left alone
    // Written in the file's own character set (ISO_IR 100): dcmdump shows it as Latin-1.
    EXPECT_EQ(FileValue(sop, "0008,1030"), "Head \xe4") << sop;
  }
  ExpectRowsMatchFiles({first, second});
  EXPECT_NE(StoredFile(second).hash, secondBefore);
  EXPECT_EQ(Column("select dcm081030 from STUDY where dcm20000D = :0", kEditCTStudy), "Head ä");
  // The access log names the patient the study is stored under.
  EXPECT_EQ(Column("select SERVERPATID from ACCESSLIST where ACCESSTYPE = 4 and SUBMODULE = :0", "main"),
            Column("select SERVERPATID from STUDY where dcm20000D = :0", kEditCTStudy));
}

// After an action the PACS page shows what it showed before: the default query's list
// when the user came from the bare page (a message or any other parameter that is no
// search key does not empty it), and the user's own search when the user came from
// one, through the edit dialogue's form and confirmation.
TEST_F(PacsEditPagesTest, AfterAnActionThePageShowsTheCountsAndTheSearchTheUserCameFrom) {
  Upload("CT_small.dcm");
  Upload("MR_small.dcm");
  const std::string admin = PageUser("editor", {"pacs_fullread", "web_pacsadmin"});
  auto counts = [](const std::string& page) {
    const size_t at = page.find(" serie(s) found for ");
    if (at == std::string::npos) return std::string("<none>");
    const size_t from = page.rfind('>', at) + 1;
    return Trim(page.substr(from, page.find('<', at) - from));
  };
  const std::string bare = counts(Get("pacs", admin).body);
  EXPECT_EQ(bare, "2 serie(s) found for 2 patient(s)");
  for (const char* query : {"pacs?&message=Saved", "pacs?message=Saved", "pacs?oldseriesuids=1.2&message=Saved"}) {
    const std::string page = Get(query, admin).body;
    EXPECT_EQ(counts(page), bare) << query;
    EXPECT_NE(page.find(">Saved<"), std::string::npos) << query;
  }
  // A search that names its keys stays that search, also an empty one.
  EXPECT_EQ(counts(Get("pacs?00100020=4MR1&message=Saved", admin).body), "1 serie(s) found for 1 patient(s)");
  EXPECT_EQ(counts(Get("pacs?00100020=&message=Saved", admin).body), "0 serie(s) found for 0 patient(s)");

  // The study's edit link on the search's result list, followed through the dialogue.
  const std::string search = Get("pacs?00100020=1CT1", admin).body;
  EXPECT_EQ(counts(search), "1 serie(s) found for 1 patient(s)");
  const size_t link = search.find("href=\"/pacs/showeditstudy?");
  ASSERT_NE(link, std::string::npos) << search;
  std::string edit = search.substr(link + 7, search.find('"', link + 6) - link - 7);
  for (size_t amp; (amp = edit.find("&amp;")) != std::string::npos;) edit.replace(amp, 5, "&");
  auto fields = FormFields(Get(edit, admin).body);
  for (auto& [name, value] : fields)
    if (name == "00081030") value = "Edited";
  const std::string ask = Post("pacs/askeditstudy", admin, fields).body;
  const std::string yes = YesTarget(ask);
  ASSERT_FALSE(yes.empty()) << ask;
  TAnswer done = Get(yes, admin);
  EXPECT_EQ(MessageOf(done), "Study \"Edited\" from \"19.01.2004 07:27:30\" successfully edited.");
  const std::string back = done.Header("location");
  EXPECT_EQ(back.rfind("/pacs?00100020=1CT1&message=", 0), 0u) << back;
  const std::string after = Get(back.substr(1), admin).body;
  EXPECT_EQ(counts(after), "1 serie(s) found for 1 patient(s)");
  EXPECT_NE(after.find("successfully edited."), std::string::npos);
  // The confirmation's "No" goes back to the search as well.
  EXPECT_NE(ask.find("href=\"/pacs?00100020=1CT1\""), std::string::npos) << ask;
}

TEST_F(PacsEditPagesTest, ASeriesEditRewritesOnlyThatSeries) {
  const auto [first, second] = UploadStudyOfTwoSeries();
  const std::string series = SeriesOf(first);
  const std::string admin = PageUser("editor", {"pacs_fullread", "web_pacsadmin"});
  const std::string untouched = StoredFile(second).hash;

  const std::string form = Get("pacs/showeditseries?seruid=" + UrlEncode(series), admin).body;
  auto fields = FormFields(form);
  ASSERT_EQ(FormField(fields, "seruid"), series) << form;
  for (auto& [name, value] : fields) {
    if (name == "0008103E") value = "Axial";
    if (name == "00180015") value = "HEAD";
  }
  const std::string yes = YesTarget(Post("pacs/askeditseries", admin, fields).body);
  ASSERT_NE(yes.find("realeditseries?seruid=" + UrlEncode(series)), std::string::npos) << yes;
  // The change lines in their fixed order: body part before the description.
  EXPECT_NE(yes.find("&00180015=HEAD&0008103E=Axial"), std::string::npos) << yes;

  TAnswer done = Get(yes, admin);
  EXPECT_EQ(MessageOf(done).rfind("Series \"Axial\" from ", 0), 0u) << done.status << done.body;
  EXPECT_EQ(FileValue(first, "0008,103e"), "Axial");
  EXPECT_EQ(FileValue(first, "0018,0015"), "HEAD");
  EXPECT_EQ(Column("select dcm08103E from DICOMSERIES where dcm20000E = :0", series), "Axial");
  ExpectRowsMatchFiles({first});
  EXPECT_EQ(StoredFile(second).hash, untouched);
  EXPECT_EQ(FileValue(second, "0008,103e"), "<none>");
}

TEST_F(PacsEditPagesTest, EditsAreRefusedWithoutRightUIDOrAccessAndLeaveEverything) {
  const auto [first, second] = UploadStudyOfTwoSeries();
  const std::string mr = Upload("MR_small.dcm");
  const std::vector<std::string> all = {first, second, mr};
  std::map<std::string, std::string> before;
  for (const auto& sop : all) before[sop] = StoredFile(sop).hash;
  const std::string change = "&oldstudydesc=e%2B1&00081030=Changed";

  struct Case {
    const char* what;
    std::vector<std::string> rights;
    std::vector<std::string> rules;
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {"no admin right", {"pacs_fullread"}, {}, "pacs/realeditstudy?studuid=" + UrlEncode(kEditCTStudy) + change, 404,
       ""},
      {"empty study UID", {"pacs_fullread", "web_pacsadmin"}, {}, "pacs/realeditstudy?studuid=" + change, 303,
       "Failed to edit study \"Changed\" from \" \"."},
      {"no study UID", {"pacs_fullread", "web_pacsadmin"}, {}, "pacs/realeditstudy?" + change.substr(1), 303,
       "Failed to edit study \"Changed\" from \" \"."},
      {"empty series UID", {"pacs_fullread", "web_pacsadmin"}, {},
       "pacs/realeditseries?seruid=&oldseriesdesc=x&0008103E=Changed", 303,
       "Failed to edit series \"Changed\" from \" \"."},
      {"rules that hide the study", {"web_pacsadmin"}, {"se.DCM080060 = 'MR'"},
       "pacs/realeditstudy?studuid=" + UrlEncode(kEditCTStudy) + change, 303,
       "Failed to edit study \"Changed\" from \" \"."},
      {"a date that does not parse", {"pacs_fullread", "web_pacsadmin"}, {},
       "pacs/realeditstudy?studuid=" + UrlEncode(kEditCTStudy) + change + "&00080020=31.31.2021", 500, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = PageUser("user" + std::to_string(n++), c.rights, c.rules);
    TAnswer a = Get(c.path, session);
    EXPECT_EQ(a.status, c.status) << c.what << " " << a.body;
    EXPECT_EQ(MessageOf(a), c.message) << c.what;
    for (const auto& sop : all) EXPECT_EQ(StoredFile(sop).hash, before[sop]) << c.what << " " << sop;
    EXPECT_EQ(Column("select dcm081030 from STUDY where dcm20000D = :0", kEditCTStudy), "e+1") << c.what;
  }
  // The rules that hide the study also keep its form empty.
  const std::string mrOnly = PageUser("mronly", {"web_pacsadmin"}, {"se.DCM080060 = 'MR'"});
  EXPECT_EQ(FormField(FormFields(Get("pacs/showeditstudy?studuid=" + UrlEncode(kEditCTStudy), mrOnly).body),
                      "studuid"),
            "<none>");
}

// The row is written, so the message says the study was saved and that one file is left
// for the next start, whose record stays.
TEST_F(PacsEditPagesTest, AMissingFileIsLeftForTheNextStartAndTheOthersAreRewritten) {
  const auto [first, second] = UploadStudyOfTwoSeries();
  const std::string admin = PageUser("editor", {"pacs_fullread", "web_pacsadmin"});
  ASSERT_EQ(testkit::RunCommand("rm " + ShellQuote(StoredFile(first).path)).exitCode, 0);

  EXPECT_EQ(MessageOf(Get("pacs/realeditstudy?studuid=" + UrlEncode(kEditCTStudy) +
                              "&oldstudydate=19.01.2004&oldstudytime=07%3A27%3A30&oldstudydesc=e%2B1&00200010=S-9",
                          admin)),
            "Study \"e+1\" from \"19.01.2004 07:27:30\" was saved. " + FilesLeft(1, 2));
  EXPECT_EQ(FileValue(second, "0020,0010"), "S-9");
  ExpectRowsMatchFiles({second});
  EXPECT_EQ(Column("select dcm200010 from STUDY where dcm20000D = :0", kEditCTStudy), "S-9");
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(PacsEditPagesTest, ThePatientPageNeedsTheRightAndRewritesEveryFileOfThePatient) {
  const auto [first, second] = UploadStudyOfTwoSeries();
  const std::string mr = Upload("MR_small.dcm");
  const std::string patient = Column("select SERVERPATID from STUDY where dcm20000D = :0", kEditCTStudy);
  ASSERT_NE(patient, "<none>");
  const std::string mrBefore = StoredFile(mr).hash;

  // Without "web_pacsadmin" every function is absent.
  const std::string reader = PageUser("reader", {"pacs_fullread"});
  for (const char* function : {"edit", "confirm", "update"}) {
    TAnswer a = Get("pacs/pacspat/" + std::string(function) + "?SERVERPATID=" + UrlEncode(patient), reader);
    EXPECT_EQ(a.status, 404) << function;
  }
  // With rules that hide the patient's objects the patient cannot be edited either.
  const std::string mrAdmin = PageUser("mradmin", {"web_pacsadmin"}, {"se.DCM080060 = 'MR'"});
  EXPECT_NE(Get("pacs/pacspat/edit?SERVERPATID=" + UrlEncode(patient), mrAdmin).status, 200);

  const std::string admin = PageUser("editor", {"pacs_fullread", "web_pacsadmin"});
  const std::string form =
      Get("pacs/pacspat/edit?SERVERPATID=" + UrlEncode(patient) + "&backurl=" + UrlEncode("00100010=Comp*"), admin).body;
  auto fields = FormFields(form);
  ASSERT_EQ(FormField(fields, "00100010.fn:1"), "CompressedSamples") << form;
  EXPECT_NE(form.find("action=\"confirm\""), std::string::npos);
  for (auto& [name, value] : fields) {
    if (name == "00100010.fn:1") value = "Renamed";
    if (name == "00100010.gn:1") value = "Rita";
  }
  const std::string confirm = Post("pacs/pacspat/confirm", admin, fields).body;
  EXPECT_NE(confirm.find("Should the changes for patient <b>Rita Renamed</b> been saved?"), std::string::npos)
      << confirm;
  EXPECT_NE(confirm.find("action=\"update\""), std::string::npos);
  const auto carried = FormFields(confirm);
  EXPECT_EQ(FormField(carried, "00100010.fn:1"), "Renamed");
  EXPECT_EQ(FormField(carried, "repdbid"), patient);
  // Nothing is written before the update.
  EXPECT_EQ(FileValue(first, "0010,0010"), "CompressedSamples^CT1");

  // The posted row id is checked again: an unknown patient, or one whose objects the
  // user's rules hide, is not saved.
  auto unknown = carried;
  for (auto& [name, value] : unknown)
    if (name == "repdbid") value = "no-such-patient";
  EXPECT_NE(Post("pacs/pacspat/update", admin, unknown).status, 303);
  EXPECT_NE(Post("pacs/pacspat/update", mrAdmin, carried).status, 303);
  EXPECT_EQ(FileValue(first, "0010,0010"), "CompressedSamples^CT1");
  EXPECT_EQ(Column("select dcm100010 from PATIENTS where id = :0", patient), "CompressedSamples^CT1");

  TAnswer saved = Post("pacs/pacspat/update", admin, carried);
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/pacs?00100010=Comp*");
  for (const auto& sop : {first, second}) EXPECT_EQ(FileValue(sop, "0010,0010"), "Renamed^Rita") << sop;
  ExpectRowsMatchFiles({first, second});
  EXPECT_EQ(StoredFile(mr).hash, mrBefore);  // another patient's file stays
  EXPECT_EQ(Column("select dcm100010 from PATIENTS where id = :0", patient), "Renamed^Rita");
}

// A rewrite cut short by a file that cannot be replaced: the patient page answers with what
// was saved and what follows instead of the redirect of a finished save, the study and
// series edits say so in their message; the record stays, and the completion the next
// start runs gives the left files the rows' values and removes it.
TEST_F(PacsEditPagesTest, AnEditWhoseFilesAreLeftSaysSoAndTheNextStartCompletesIt) {
  const auto [first, second] = UploadStudyOfTwoSeries();
  const std::string series = SeriesOf(first);
  const std::string patient = Column("select SERVERPATID from STUDY where dcm20000D = :0", kEditCTStudy);
  const std::string admin = PageUser("editor", {"pacs_fullread", "web_pacsadmin"});

  struct Case {
    const char* what;
    std::function<TAnswer()> edit;
    std::vector<std::string> files;
    std::string tag, value;  // dcmdump's tag and the value the files get
    std::string message;     // the study or series message; "" for the patient page
  } cases[] = {
      {"patient",
       [&] {
         auto fields = FormFields(Get("pacs/pacspat/edit?SERVERPATID=" + UrlEncode(patient), admin).body);
         for (auto& [name, value] : fields)
           if (name == "00100010.fn:1") value = "Renamed";
         return Post("pacs/pacspat/update", admin, fields);
       },
       {first, second}, "0010,0010", "Renamed^CT1", ""},
      {"study",
       [&] {
         return Get("pacs/realeditstudy?studuid=" + UrlEncode(kEditCTStudy) +
                        "&oldstudydate=19.01.2004&oldstudytime=07%3A27%3A30&oldstudydesc=e%2B1&00081030=Left",
                    admin);
       },
       {first, second}, "0008,1030", "Left",
       "Study \"Left\" from \"19.01.2004 07:27:30\" was saved. " + FilesLeft(1, 2)},
      {"series",
       [&] {
         return Get("pacs/realeditseries?seruid=" + UrlEncode(series) + "&oldseriesdesc=&0008103E=Sagittal", admin);
       },
       {first}, "0008,103e", "Sagittal", "Series \"Sagittal\" from \" \" was saved. " + FilesLeft(1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefuseReplacements(1);
    const TAnswer a = c.edit();
    if (c.message.empty()) {
      EXPECT_EQ(a.status, 200) << a.Header("location");
      EXPECT_NE(a.body.find("The patient was saved. " + FilesLeft(1, 2)), std::string::npos) << a.body;
      EXPECT_NE(a.body.find("href=\"/pacs?\""), std::string::npos) << "the way on: " << a.body;
    } else {
      EXPECT_EQ(MessageOf(a), c.message);
    }
    int rewritten = 0;
    for (const auto& sop : c.files) rewritten += FileValue(sop, c.tag) == c.value;
    EXPECT_EQ(rewritten, static_cast<int>(c.files.size()) - 1);
    ASSERT_EQ(Records().size(), 1u);

    RefuseReplacements(0);
    const TRewriteCompletion done = CompletePendingRewrites(*db, storage);
    EXPECT_EQ(done.Completed, 1);
    for (const auto& sop : c.files) EXPECT_EQ(FileValue(sop, c.tag), c.value) << sop;
    ExpectRowsMatchFiles(c.files);
    EXPECT_TRUE(Records().empty());
  }
}

// The study and the patient edited in Debian's Chromium as a user does: the new study
// date reaches findscu and every file, the new name every file of the patient, and
// the rows' sizes and hashes match the rewritten files.
TEST_F(PacsEditPagesTest, ChromiumEditsAStudyDateAndThePatientName) {
  const std::string browserDir = testkit::SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium", "findscu");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  auto install = testkit::InstallData(data.Path());
  ASSERT_EQ(install.exitCode, 0) << install.output;
  const auto [first, second] = UploadStudyOfTwoSeries();
  const std::string patient = Column("select SERVERPATID from STUDY where dcm20000D = :0", kEditCTStudy);
  PageUser("editor", {"pacs_fullread", "web_pacsadmin"});

  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node pacs-edit-check.mjs " +
                                 ShellQuote(base) + " editor pw-editor " + kEditCTStudy + " 24.12.2021 " +
                                 ShellQuote(patient) + " Renamed 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["study.title"], "Edit Study") << run.output;
  EXPECT_EQ(seen["study.olddate"], "19.01.2004") << run.output;
  EXPECT_EQ(seen["study.question"], "Should the changes for study e+1 from 19.01.2004 07:27:30 been saved?")
      << run.output;
  EXPECT_EQ(seen["study.done"], "/pacs?&message=Study \"e+1\" from \"19.01.2004 07:27:30\" successfully edited.")
      << run.output;
  EXPECT_EQ(seen["patient.title"], "Edit Patient") << run.output;
  EXPECT_EQ(seen["patient.oldname"], "CompressedSamples") << run.output;
  EXPECT_EQ(seen["patient.question"], "Should the changes for patient CT1 Renamed been saved?") << run.output;
  EXPECT_EQ(seen["patient.done"], "/pacs?00100010=Comp*") << run.output;

  EXPECT_EQ(FindStudyValue(kEditCTStudy, "StudyDate", "0008,0020"), "20211224");
  for (const auto& sop : {first, second}) {
    EXPECT_EQ(FileValue(sop, "0008,0020"), "20211224") << sop;
    EXPECT_EQ(FileValue(sop, "0010,0010"), "Renamed^CT1") << sop;
  }
  ExpectRowsMatchFiles({first, second});
}

}  // namespace
}  // namespace vexo
