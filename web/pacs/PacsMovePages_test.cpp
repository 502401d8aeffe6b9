// The move of the PACS pages on a real web server with stored objects: the
// destination search, the confirmation box, and the move itself, which stores the
// objects anew under the other patient and deletes the source only when all of
// them arrived.
#include "web/pacs/PacsMovePages.h"

#include <gtest/gtest.h>

#include <set>

#include "testkit/pacs/PacsAdminTestFixture.h"

namespace vexo {
namespace {

using pacstest::TAnswer;
using testkit::ShellQuote;

class PacsMovePagesTest : public pacstest::TPacsAdminPagesFixture {
 protected:
  void SetUp() override {
    pacstest::TPacsAdminPagesFixture::SetUp();
    RegisterPacsMovePages();
  }
  void TearDown() override {
    pacstest::TPacsAdminPagesFixture::TearDown();
    UnregisterPacsMovePages();
  }
  // CT_small (patient 1CT1) and MR_small (patient 4MR1) stored; their series,
  // studies and server patient ids.
  void StoreTwoPatients() {
    ctSeries = SeriesOf(Upload("CT_small.dcm"));
    mrSeries = SeriesOf(Upload("MR_small.dcm"));
    ctStudy = StudyOf(ctSeries);
    mrStudy = StudyOf(mrSeries);
    ctPatient = PatientOfStudy(ctStudy);
    mrPatient = PatientOfStudy(mrStudy);
    ASSERT_FALSE(ctPatient.empty());
    ASSERT_FALSE(mrPatient.empty());
    ASSERT_NE(ctPatient, mrPatient);
  }
  // The series UIDs of the patient's studies, sorted.
  std::vector<std::string> SeriesOfPatient(const std::string& patient) {
    auto rows = db->SelectDatasets(
        "select se.dcm20000E from DICOMSERIES se inner join STUDY st on (st.dcm20000D = se.dcm20000D) "
        "where st.SERVERPATID = :0 order by se.dcm20000E",
        {patient}, 1000);
    std::vector<std::string> out;
    for (size_t i = 0; i < rows->Count(); ++i) out.push_back(rows->GetItem(i).GetItem(0).GetAsString());
    return out;
  }
  // The local files of the series' instances, in the order the move reads them.
  std::vector<std::string> FilesOf(const std::string& seriesUID) {
    auto rows = db->SelectDatasets(
        "select se.urlpath||i.filename from DICOMINSTAN i inner join DICOMSERIES se on "
        "(i.dcm20000E = se.dcm20000E) where se.dcm20000E = :0 order by i.id",
        {seriesUID}, 1000);
    std::vector<std::string> out;
    for (size_t i = 0; i < rows->Count(); ++i)
      out.push_back(storage.GetLocalFileName(rows->GetItem(i).GetItem(0).GetAsString()));
    return out;
  }
  // The value dcmdump shows for the tag ("0010,0020") in the file.
  static std::string DumpValue(const std::string& file, const std::string& tag) {
    testkit::TCommandResult r = testkit::RunCommand("dcmdump -q +P " + tag + " " + ShellQuote(file));
    const size_t open = r.output.find('['), close = r.output.find(']');
    return open == std::string::npos || close == std::string::npos ? "" : r.output.substr(open + 1, close - open - 1);
  }
  // The target of the first link whose address holds piece, "&amp;" read as "&",
  // without the leading "/"; "" without such a link.
  static std::string LinkWith(const std::string& page, const std::string& piece) {
    for (size_t at = page.find("href=\""); at != std::string::npos; at = page.find("href=\"", at + 6)) {
      const size_t end = page.find('"', at + 6);
      std::string url = page.substr(at + 6, end - at - 6);
      if (url.find(piece) == std::string::npos) continue;
      for (size_t amp = url.find("&amp;"); amp != std::string::npos; amp = url.find("&amp;", amp + 1))
        url.replace(amp, 5, "&");
      return url.empty() || url[0] != '/' ? url : url.substr(1);
    }
    return "";
  }
  std::string Admin() { return PageUser("mover", {"pacs_fullread", "web_pacsadmin"}); }
  int AccessEntries(const std::string& type, const std::string& patient, const std::string& series) {
    return static_cast<int>(db->SelectDatasets("select id from ACCESSLIST where ACCESSTYPE = :0 and SERVERPATID = :1 "
                                               "and DCM20000E = :2",
                                               {type, patient, series}, 10)
                                ->Count());
  }

  std::string ctSeries, mrSeries, ctStudy, mrStudy, ctPatient, mrPatient;
};

TEST_F(PacsMovePagesTest, AMovedSeriesLivesUnderTheOtherPatientWithNewUIDsAndTheSourceIsGone) {
  VEXO_REQUIRE_TOOL("dcmdump");
  StoreTwoPatients();
  const std::string ctFile = FilesOf(ctSeries).at(0);
  const std::string ctSOP = DumpValue(ctFile, "0008,0018");
  const std::string admin = Admin();

  TAnswer moved = Get("pacs/realmove?seruid=" + UrlEncode(ctSeries) + "&destserverpatid=" + UrlEncode(mrPatient) +
                          "&backurl=a%3D1",
                      admin);
  EXPECT_EQ(moved.Header("location").rfind("/pacs?a=1&message=", 0), 0u) << moved.Header("location");
  EXPECT_EQ(MessageOf(moved), "Series \"" + ctSeries + "\" successfully moved.");

  // The source: rows gone children first, its folder in the DELETE area, the
  // emptied study row gone, the patient row kept with zero counts.
  EXPECT_EQ(SeriesRows(ctSeries) + InstanceRows(ctSeries), 0);
  EXPECT_EQ(StudyRows(ctStudy), 0);
  EXPECT_TRUE(InDeleteArea(ctSOP));
  EXPECT_EQ(PatientCounts(ctPatient), "0 0 0");

  // The destination: one more series in a new study of its own.
  const std::vector<std::string> series = SeriesOfPatient(mrPatient);
  ASSERT_EQ(series.size(), 2u);
  const std::string moved1 = series[0] == mrSeries ? series[1] : series[0];
  EXPECT_NE(moved1, ctSeries);
  const std::string newStudy = StudyOf(moved1);
  EXPECT_NE(newStudy, ctStudy);
  EXPECT_NE(newStudy, mrStudy);
  EXPECT_EQ(PatientCounts(mrPatient), "2 2 2");

  // The stored file carries the destination patient and the new UIDs.
  const std::vector<std::string> files = FilesOf(moved1);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(DumpValue(files[0], "0010,0020"), "4MR1");
  EXPECT_EQ(DumpValue(files[0], "0010,0010"), "CompressedSamples^MR1");
  // The source patient's other identifiers do not come along.
  const std::string dump = testkit::RunCommand("dcmdump " + ShellQuote(files[0])).output;
  EXPECT_EQ(dump.find("ABCD1234"), std::string::npos) << dump;
  EXPECT_EQ(DumpValue(files[0], "0020,000e"), moved1);
  EXPECT_EQ(DumpValue(files[0], "0020,000d"), newStudy);
  const std::string newSOP = DumpValue(files[0], "0008,0018");
  EXPECT_FALSE(newSOP.empty());
  EXPECT_NE(newSOP, ctSOP);
  // The pixel data came along unchanged.
  EXPECT_EQ(DumpValue(files[0], "0028,0010"), DumpValue(ctFile, "0028,0010"));

  // The access log names the patients of the rows: created under the destination,
  // deleted from the source.
  EXPECT_EQ(AccessEntries("2", ctPatient, ctSeries), 1);
  EXPECT_EQ(AccessEntries("1", mrPatient, moved1), 1);
}

TEST_F(PacsMovePagesTest, TheLinksLeadFromTheResultListToTheMovedStudy) {
  StoreTwoPatients();
  const std::string admin = PageUser("mover", {"pacs_fullread", "web_pacsadmin"}, {}, {{"searchfields.1", "00100020"}});

  const std::string list = Get("pacs?00100020=1CT1", admin).body;
  const std::string search = LinkWith(list, "pacs/searchmovedestination?studuid=" + UrlEncode(ctStudy));
  ASSERT_FALSE(search.empty()) << list;
  const std::string destinations = Get(search + "&00100020=4MR1", admin).body;
  const std::string ask = LinkWith(destinations, "destserverpatis=" + UrlEncode(mrPatient));
  ASSERT_FALSE(ask.empty()) << destinations;
  const std::string confirmation = Get(ask, admin).body;
  const std::string yes = LinkWith(confirmation, "pacs/realmove?");
  ASSERT_FALSE(yes.empty()) << confirmation;
  TAnswer done = Get(yes, admin);
  EXPECT_EQ(MessageOf(done), "Study \"" + ctStudy + "\" successfully moved.");
  // Back to the result list the move started from.
  EXPECT_NE(done.Header("location").find("00100020=1CT1"), std::string::npos) << done.Header("location");
  EXPECT_EQ(SeriesRows(ctSeries), 0);
  EXPECT_EQ(StudyRows(ctStudy), 0);
  EXPECT_EQ(PatientCounts(mrPatient), "2 2 2");
  EXPECT_EQ(PatientCounts(ctPatient), "0 0 0");
}

TEST_F(PacsMovePagesTest, ASeriesJoinsThePickedStudyAndAStudyMovesWithAllItsSeries) {
  StoreTwoPatients();
  const std::string secondSOP = UploadSecondSeries();
  const std::string ctSecond = SeriesOf(secondSOP);
  ASSERT_EQ(StudyOf(ctSecond), ctStudy);
  const std::string admin = Admin();

  // One of two series into the MR study: the CT study keeps its other series.
  EXPECT_EQ(MessageOf(Get("pacs/realmove?studuid=&seruid=" + UrlEncode(ctSecond) + "&destserverpatid=" +
                              UrlEncode(mrPatient) + "&deststuduid=" + UrlEncode(mrStudy),
                          admin)),
            "Series \"" + ctSecond + "\" successfully moved.");
  EXPECT_EQ(SeriesRows(ctSecond), 0);
  EXPECT_EQ(StudyRows(ctStudy), 1);
  EXPECT_EQ(PatientCounts(ctPatient), "1 1 1");
  EXPECT_EQ(PatientCounts(mrPatient), "1 2 2");
  const std::vector<std::string> mrNow = SeriesOfPatient(mrPatient);
  ASSERT_EQ(mrNow.size(), 2u);
  for (const auto& s : mrNow) EXPECT_EQ(StudyOf(s), mrStudy) << s;

  // Now the CT patient's whole study, with a second series again, to the MR patient.
  UploadModified("CT_small.dcm", {"(0020,000e)=1.2.826.0.1.3680043.99.3", "(0008,0018)=1.2.826.0.1.3680043.99.4"});
  ASSERT_EQ(PatientCounts(ctPatient), "1 2 2");
  EXPECT_EQ(MessageOf(Get("pacs/realmove?studuid=" + UrlEncode(ctStudy) + "&seruid=&destserverpatid=" +
                              UrlEncode(mrPatient),
                          admin)),
            "Study \"" + ctStudy + "\" successfully moved.");
  EXPECT_EQ(StudyRows(ctStudy), 0);
  EXPECT_EQ(SeriesRows(ctSeries) + SeriesRows("1.2.826.0.1.3680043.99.3"), 0);
  EXPECT_EQ(PatientCounts(ctPatient), "0 0 0");
  EXPECT_EQ(PatientCounts(mrPatient), "2 4 4");
  // Both series of the study went into one new study.
  std::set<std::string> studies;
  for (const auto& s : SeriesOfPatient(mrPatient)) studies.insert(StudyOf(s));
  EXPECT_EQ(studies.size(), 2u);
}

TEST_F(PacsMovePagesTest, AMoveThatFailsHalfWayKeepsTheSourceAndRemovesItsCopies) {
  StoreTwoPatients();
  // Three objects in the CT series.
  UploadModified("CT_small.dcm", {"(0008,0018)=1.2.826.0.1.3680043.99.11"});
  UploadModified("CT_small.dcm", {"(0008,0018)=1.2.826.0.1.3680043.99.12"});
  ASSERT_EQ(InstanceRows(ctSeries), 3);
  const std::vector<std::string> files = FilesOf(ctSeries);
  ASSERT_EQ(files.size(), 3u);
  // The last object the move reads is gone from the store (tests run as root: a
  // missing file, not a permission, stops the read).
  ASSERT_EQ(testkit::RunCommand("rm -f " + ShellQuote(files[2])).exitCode, 0);
  const std::string admin = Admin();

  TAnswer failed = Get("pacs/realmove?seruid=" + UrlEncode(ctSeries) + "&destserverpatid=" + UrlEncode(mrPatient), admin);
  EXPECT_EQ(MessageOf(failed), "Failed to move series \"" + ctSeries + "\".");

  // The source is as it was: rows, counts and the remaining files.
  EXPECT_EQ(SeriesRows(ctSeries), 1);
  EXPECT_EQ(InstanceRows(ctSeries), 3);
  EXPECT_EQ(StudyRows(ctStudy), 1);
  EXPECT_EQ(PatientCounts(ctPatient), "1 1 3");
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(testkit::RunCommand("test -f " + ShellQuote(files[i])).exitCode, 0) << files[i];
  // The destination is as it was; the two copies made went into the DELETE area.
  EXPECT_EQ(SeriesOfPatient(mrPatient), std::vector<std::string>{mrSeries});
  EXPECT_EQ(PatientCounts(mrPatient), "1 1 1");
  EXPECT_EQ(FilesInDeleteArea(), 2);
  EXPECT_EQ(Count("select id from STUDY where SERVERPATID = :0", mrPatient), 1);
}

TEST_F(PacsMovePagesTest, ASourceThatCannotBeDeletedStaysAndItsCopiesGo) {
  StoreTwoPatients();
  // The DELETE area cannot be made (a file holds its name): no series folder can go there.
  ASSERT_EQ(testkit::RunCommand("rm -rf " + ShellQuote(storeDir / "store/DELETE") + " && touch " +
                                ShellQuote(storeDir / "store/DELETE"))
                .exitCode,
            0);
  const std::string admin = Admin();
  EXPECT_EQ(MessageOf(Get("pacs/realmove?seruid=" + UrlEncode(ctSeries) + "&destserverpatid=" + UrlEncode(mrPatient),
                          admin)),
            "Failed to move series \"" + ctSeries + "\".");
  EXPECT_EQ(SeriesRows(ctSeries), 1);
  EXPECT_EQ(InstanceRows(ctSeries), 1);
  EXPECT_EQ(PatientCounts(ctPatient), "1 1 1");
  for (const auto& file : FilesOf(ctSeries))
    EXPECT_EQ(testkit::RunCommand("test -f " + ShellQuote(file)).exitCode, 0) << file;
  EXPECT_EQ(SeriesOfPatient(mrPatient), std::vector<std::string>{mrSeries});
  EXPECT_EQ(PatientCounts(mrPatient), "1 1 1");
}

TEST_F(PacsMovePagesTest, RefusedMovesTouchNothing) {
  StoreTwoPatients();
  const std::string admin = Admin();
  const std::string ctOnly = PageUser("ctadmin", {"web_pacsadmin"}, {"se.DCM080060 = 'CT'"});
  const std::string mrOnly = PageUser("mradmin", {"web_pacsadmin"}, {"se.DCM080060 = 'MR'"});
  struct TCase {
    const char* what;
    std::string session, query, message;
  };
  const std::string seriesFail = "Failed to move series \"" + ctSeries + "\".";
  const std::string studyFail = "Failed to move study \"" + ctStudy + "\".";
  const std::string toMR = "&destserverpatid=" + UrlEncode(mrPatient);
  const std::vector<TCase> cases = {
      {"no destination patient", admin, "seruid=" + UrlEncode(ctSeries) + "&destserverpatid=", seriesFail},
      {"unknown destination patient", admin, "seruid=" + UrlEncode(ctSeries) + "&destserverpatid=999999", seriesFail},
      {"picked study of another patient", admin,
       "seruid=" + UrlEncode(ctSeries) + toMR + "&deststuduid=" + UrlEncode(ctStudy), seriesFail},
      {"study into itself", admin,
       "studuid=" + UrlEncode(ctStudy) + "&destserverpatid=" + UrlEncode(ctPatient) + "&deststuduid=" +
           UrlEncode(ctStudy),
       studyFail},
      {"source hidden by the access rules", mrOnly, "seruid=" + UrlEncode(ctSeries) + toMR, seriesFail},
      {"study hidden by the access rules", mrOnly, "studuid=" + UrlEncode(ctStudy) + toMR, studyFail},
      {"target hidden by the access rules", ctOnly, "seruid=" + UrlEncode(ctSeries) + toMR, seriesFail},
      {"neither study nor series", admin, "destserverpatid=" + UrlEncode(mrPatient), ""},
  };
  for (const auto& c : cases) {
    TAnswer a = Get("pacs/realmove?" + c.query, c.session);
    EXPECT_EQ(a.status, 303) << c.what;
    EXPECT_EQ(MessageOf(a), c.message) << c.what;
    EXPECT_EQ(PatientCounts(ctPatient), "1 1 1") << c.what;
    EXPECT_EQ(PatientCounts(mrPatient), "1 1 1") << c.what;
    EXPECT_EQ(SeriesRows(ctSeries), 1) << c.what;
  }
  // Without the right the functions are absent.
  const std::string reader = PageUser("reader", {"pacs_fullread"});
  for (const char* function : {"searchmovedestination", "askmove", "realmove"})
    EXPECT_EQ(Get(std::string("pacs/") + function + "?seruid=" + UrlEncode(ctSeries) + toMR, reader).status, 404)
        << function;
  EXPECT_EQ(SeriesRows(ctSeries), 1);
}

TEST_F(PacsMovePagesTest, TheConfirmationNamesBothPatientsAndCarriesTheMoveEncoded) {
  StoreTwoPatients();
  const std::string admin = Admin();
  const std::string page =
      Get("pacs/askmove?seruid=" + UrlEncode(ctSeries) + "&destserverpatis=" + UrlEncode(mrPatient) +
              "&destpatname=%3Cb%3EMR&deststuduid=" + UrlEncode(mrStudy) + "&backurl=a%3D1%26b%3D%3C",
          admin)
          .body;
  EXPECT_NE(page.find("Move DICOM study or series for Patient &quot;CT1 CompressedSamples&quot; to Patient "
                      "&quot;&lt;b&gt;MR&quot;."),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Should the series <b>" + ctSeries + "</b> been moved?"), std::string::npos);
  EXPECT_NE(page.find("href=\"/pacs/realmove?studuid=&amp;seruid=" + UrlEncode(ctSeries) +
                      "&amp;destserverpatid=" + UrlEncode(mrPatient) + "&amp;deststuduid=" + UrlEncode(mrStudy) +
                      "&amp;backurl=a%3D1%26b%3D%3C\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("href=\"/pacs?a=1&amp;b=&lt;\""), std::string::npos);  // "No" goes back, escaped
  // A UID with markup characters is escaped in the question and encoded in the link.
  UploadModified("CT_small.dcm", {"(0020,000e)=1.2.3&<b>", "(0008,0018)=1.2.826.0.1.3680043.99.21"});
  ASSERT_EQ(SeriesRows("1.2.3&<b>"), 1);
  const std::string odd =
      Get("pacs/askmove?seruid=1.2.3%26%3Cb%3E&destserverpatis=" + UrlEncode(mrPatient), admin).body;
  EXPECT_NE(odd.find("Should the series <b>1.2.3&amp;&lt;b&gt;</b> been moved?"), std::string::npos) << odd;
  EXPECT_NE(odd.find("&amp;seruid=1.2.3%26%3Cb%3E&amp;"), std::string::npos) << odd;
  EXPECT_EQ(odd.find("1.2.3&<b>"), std::string::npos);
  // The link's encoded UID reaches the move.
  EXPECT_EQ(MessageOf(Get("pacs/realmove?studuid=&seruid=1.2.3%26%3Cb%3E&destserverpatid=" + UrlEncode(mrPatient),
                          admin)),
            "Series \"1.2.3&<b>\" successfully moved.");
  EXPECT_EQ(SeriesRows("1.2.3&<b>"), 0);
  EXPECT_EQ(PatientCounts(mrPatient), "2 2 2");
  // Without a destination, or for a source that is not stored, the box is empty.
  EXPECT_EQ(Get("pacs/askmove?seruid=" + UrlEncode(ctSeries), admin).body.find("been moved?"), std::string::npos);
  EXPECT_EQ(Get("pacs/askmove?seruid=9.9.9&destserverpatis=" + UrlEncode(mrPatient), admin).body.find("been moved?"),
            std::string::npos);
}

TEST_F(PacsMovePagesTest, TheDestinationSearchListsPatientsAndForASeriesTheirStudies) {
  StoreTwoPatients();
  // Patient ID is a patient attribute and stays a search field; Study Description is not.
  const std::string admin = PageUser("mover", {"pacs_fullread", "web_pacsadmin"}, {},
                                     {{"searchfields.1", "00100020"}, {"searchfields.2", "00081030"}});
  const std::string forSeries =
      Get("pacs/searchmovedestination?seruid=" + UrlEncode(ctSeries) + "&00100020=4MR1", admin).body;
  EXPECT_NE(forSeries.find("Move DICOM study or series for Patient CT1 CompressedSamples to other patient."),
            std::string::npos)
      << forSeries;
  EXPECT_NE(forSeries.find("1 patient(s) found"), std::string::npos);
  EXPECT_NE(forSeries.find("name=\"00100020\""), std::string::npos);
  EXPECT_EQ(forSeries.find("name=\"00081030\""), std::string::npos);
  EXPECT_NE(forSeries.find("/pacs/askmove?destserverpatis=" + UrlEncode(mrPatient) + "&amp;destpatname="),
            std::string::npos);
  EXPECT_NE(forSeries.find("&amp;deststuduid=" + UrlEncode(mrStudy)), std::string::npos) << forSeries;
  EXPECT_NE(forSeries.find("Assign to this study"), std::string::npos);
  EXPECT_EQ(forSeries.find("&amp;destserverpatis=" + UrlEncode(ctPatient)), std::string::npos);

  // For a study only patients are offered.
  const std::string forStudy =
      Get("pacs/searchmovedestination?studuid=" + UrlEncode(ctStudy) + "&00100020=4MR1", admin).body;
  EXPECT_NE(forStudy.find("Assign to this patient"), std::string::npos) << forStudy;
  EXPECT_EQ(forStudy.find("deststuduid="), std::string::npos);
  EXPECT_EQ(forStudy.find("Assign to this study"), std::string::npos);
  // Without a search value nothing is listed.
  EXPECT_NE(Get("pacs/searchmovedestination?studuid=" + UrlEncode(ctStudy), admin).body.find("0 patient(s) found"),
            std::string::npos);
}

}  // namespace
}  // namespace vexo
