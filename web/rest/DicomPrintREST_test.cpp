// The "dicomprint" service on a real web server: print jobs started with curl print
// stored images on DCMTK's dcmprscp (films of several tiles, a printer that refuses
// 12-bit image boxes, a printer account that asks for TLS), the job's failure
// texts, the access rules on what a job or preview names, and the JPEG preview
// read back with TurboJPEG.
#include "web/rest/DicomPrintREST.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "dicom/BinaryElements.h"
#include "dicom/FileDicomDataset.h"
#include "net/TlsContext.h"
#include "base/MaintenanceThread.h"
#include "base/StrUtils.h"
#include "testkit/dicom/EncapsulatedPdf.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/dicomnet/PrintSCPPeer.h"
#include "testkit/imaging/JpegDecode.h"
#include "testkit/net/TestCerts.h"
#include "testkit/rest/JobTestSupport.h"

namespace vexo {
namespace {

using resttest::JsonText;
using resttest::TAnswer;

std::string Quoted(const std::vector<std::string>& uids) {
  std::string out;
  for (const auto& uid : uids) out += (out.empty() ? "\"" : ", \"") + uid + "\"";
  return out;
}

class DicomPrintRESTTest : public resttest::TJobServiceFixture {
 protected:
  void TearDown() override {
    SetSendJobTlsOptions(TTlsClientOptions{});
    resttest::TJobServiceFixture::TearDown();
  }
  void SetUp() override {
    VEXO_REQUIRE_TOOL("dcmprscp", "dcmdump", "dcmodify");
    VEXO_REQUIRE_DATA(resttest::kJobTestFiles + "CT_small.dcm", resttest::kJobTestFiles + "MR_small.dcm");
    resttest::TJobServiceFixture::SetUp();
  }
  // count copies of CT_small.dcm (128 x 128) as instances 1..count of the series
  // (SOP Instance UIDs "<series>.<n>"), stored through rest/json/pacs; their UIDs.
  std::vector<std::string> UploadCTSeries(int count, const std::string& series = "1.2.826.0.1.3680043.9.7777.77") {
    std::vector<std::string> uids;
    for (int i = 1; i <= count; ++i) {
      const std::string file = work / ("ct" + series + "." + std::to_string(i) + ".dcm");
      testkit::RunCommand("cp " + testkit::ShellQuote(resttest::kJobTestFiles + "CT_small.dcm") + " " +
                          testkit::ShellQuote(file));
      const std::string uid = series + "." + std::to_string(i);
      auto modified = testkit::RunCommand("dcmodify -nb -m \"(0008,0018)=" + uid + "\" -m \"(0020,000e)=" + series +
                                          "\" -m \"(0020,0013)=" +
                                          std::to_string(i) + "\" " + testkit::ShellQuote(file) + " 2>&1");
      EXPECT_EQ(modified.exitCode, 0) << modified.output;
      if (writer.empty()) writer = LogIn("writer", {"pacs_writeto", "pacs_fullread"});
      TAnswer a = Send("POST", "rest/json/pacs", writer, file);
      EXPECT_EQ(a.status, 201) << a.body;
      uids.push_back(uid);
    }
    return uids;
  }
  // A printer account on the port; its USERS id.
  std::string AddPrinter(const std::string& login, int port, bool tls = false,
                         TDicomAuthenticationType auth = datDicom) {
    TUserAccount a;
    a.LoginName = login;
    a.AETitle = testing::TPrintSCPPeer::kAETitle;
    a.IPAddress = "127.0.0.1";
    a.IPPort = std::to_string(port);
    a.UseTLS = tls;
    a.UserType = "DicomPrinter";
    a.DicomAuthType = auth;
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id));
    return id;
  }
  static std::string Body(const std::string& printer, const std::string& instances, const std::string& series,
                          int rows = 2, int columns = 2, const std::string& annotation = "none") {
    return "{\"dataset\": {\"receiver\": \"" + printer +
           "\", \"imagepolarity\": \"NORMAL\", \"filmoriantation\": \"PORTRAIT\", \"filmrows\": " +
           std::to_string(rows) + ", \"filmcolumns\": " + std::to_string(columns) + ", \"annotationpos\": \"" +
           annotation + "\", \"instanceuids\": [" + instances + "], \"seriesuids\": [" + series + "]}}";
  }
  TAnswer Post(const std::string& session, const std::string& body) {
    return PostJob("rest/json/dicomprint", session, body);
  }
  // Starts a job and waits until it has finished (progress 100); its last status text.
  std::string RunJob(const std::string& session, const std::string& body) {
    const std::string last = RunJobAt("rest/json/dicomprint", session, body);
    try {
      return nlohmann::json::parse(last).at("rsp").at("dataset").at("sendstatus").get<std::string>();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " " << last;
      return "";
    }
  }
  testkit::TTempDir printerDir;
};

TEST_F(DicomPrintRESTTest, FiveInstancesAtTwoByTwoPrintTwoTwelveBitFilms) {
  testing::TPrintSCPPeer printer(printerDir.Path());
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  const auto uids = UploadCTSeries(2);
  UploadCTSeries(3, "1.2.826.0.1.3680043.9.7777.78");
  const std::string printerID = AddPrinter("printer", printer.Port());
  const std::string user = LogIn("printing", {"web_forward", "pacs_fullread"});
  // Two instances named directly, the series' other three: five tiles, two films.
  const std::string status =
      RunJob(user, Body(printerID, Quoted({uids[0], uids[1]}), "\"1.2.826.0.1.3680043.9.7777.78\""));
  EXPECT_EQ(status, "Successfully printed dicom data.") << printer.Log();
  EXPECT_EQ(printer.StoredDumpsOfClass("StoredPrint").size(), 2u) << printer.Log();
  const auto images = printer.StoredDumpsOfClass("HardcopyGrayscaleImage");
  ASSERT_EQ(images.size(), 2u) << printer.Log();
  // The first film holds four images, the second one in its top-left tile: the
  // centres of tiles 2 to 4 are black on one film only.
  int fullFilms = 0, oneImageFilms = 0;
  for (const auto& file : printer.StoredFilesOfClass("HardcopyGrayscaleImage")) {
    const std::string bytes = testkit::ReadFile(file.first);
    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    TFileDicomDataset image;
    image.LoadFromStream(stream, false);
    auto* pixels = dynamic_cast<TImageDataElement*>(image.FindElement(0x7FE00010));
    ASSERT_NE(pixels, nullptr);
    const TBytes& words = pixels->GetFragment(0);
    ASSERT_EQ(words.size(), 271u * 271 * 2);
    auto at = [&](int x, int y) { return words[(y * 271 + x) * 2] | (words[(y * 271 + x) * 2 + 1] << 8); };
    EXPECT_GT(at(69, 69), 0);
    const int lit = (at(202, 69) > 0) + (at(69, 202) > 0) + (at(202, 202) > 0);
    if (lit == 3) ++fullFilms;
    if (lit == 0) ++oneImageFilms;
  }
  EXPECT_EQ(fullFilms, 1);
  EXPECT_EQ(oneImageFilms, 1);
  // 2 x 128 + 5 spacing + 2 x 5 margin = 271 square.
  for (const auto& dump : images) {
    EXPECT_NE(dump.find("(0028,0004) CS [MONOCHROME2]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("(0028,0101) US 12"), std::string::npos) << dump;
    EXPECT_NE(dump.find("(0028,0010) US 271"), std::string::npos) << dump;
    EXPECT_NE(dump.find("(0028,0011) US 271"), std::string::npos) << dump;
  }
  // One entry per printed series (repeats of the same access are kept once).
  EXPECT_EQ(AccessRows("webprint"), 1);
}

TEST_F(DicomPrintRESTTest, APrinterWithoutTwelveBitSupportEndsTheJobWithTheRefusal) {
  testing::TPrintSCPPeer printer(printerDir.Path(), false);
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  const auto uids = UploadCTSeries(1);
  const std::string printerID = AddPrinter("printer8", printer.Port());
  const std::string user = LogIn("printing", {"web_forward", "pacs_fullread"});
  const std::string status = RunJob(user, Body(printerID, Quoted(uids), "", 1, 1));
  EXPECT_EQ(status.rfind("Unable to connect or print data. Receiver: \"Loginname: printer8, AETitle: PRINTSCP", 0),
            0u)
      << status;
  EXPECT_NE(status.find("\". Status message: "), std::string::npos) << status;
  EXPECT_TRUE(printer.StoredDumpsOfClass("HardcopyGrayscaleImage").empty());
}

TEST_F(DicomPrintRESTTest, JobsThatCannotPrintSayWhy) {
  testing::TPrintSCPPeer printer(printerDir.Path());
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  const auto uids = UploadCTSeries(1);
  const std::string mr = Upload("MR_small.dcm");
  const std::string user = LogIn("printing", {"web_forward", "pacs_fullread"});
  struct Row {
    std::string printer, instances, expectedStart;
  } rows[] = {
      {AddPrinter("plain", printer.Port()), "", "Nothing to print!"},
      {AddPrinter("unknownuid", printer.Port()), "\"1.2.3.4.5.6.7\"",
       "Failed to get get url. SOP Instance UID: 1.2.3.4.5.6.7."},
      {"no-such-user", Quoted(uids), "Failed to load printer. User id was: no-such-user"},
      {AddPrinter("kerberos", printer.Port(), false, datKerberos), Quoted(uids),
       "Unknown user authentification type. Receiver: Loginname: kerberos, AETitle: PRINTSCP"},
      {AddPrinter("closed", testing::FreeLoopbackPort()), Quoted(uids),
       "Failed to connect to printer. AETitle: PRINTSCP, IP Address: 127.0.0.1, Port: "},
      // A CT of 128 x 128 and an MR of 64 x 64 on one film.
      {AddPrinter("mixed", printer.Port()), Quoted({uids[0], mr}), "Error - Message: Wrong image dimensions."},
  };
  for (const auto& row : rows) {
    const std::string status = RunJob(user, Body(row.printer, row.instances, ""));
    EXPECT_EQ(status.rfind(row.expectedStart, 0), 0u) << status;
  }
  // A printer account that asks for TLS is never printed to in plain TCP.
  const std::string tls = RunJob(user, Body(AddPrinter("tls", printer.Port(), true), Quoted(uids), ""));
  EXPECT_NE(tls, "Successfully printed dicom data.");
  EXPECT_TRUE(tls.rfind("Failed to connect to printer.", 0) == 0 || tls.rfind("Error - Message: ", 0) == 0) << tls;
  EXPECT_TRUE(printer.StoredFiles().empty()) << printer.Log();
}

TEST_F(DicomPrintRESTTest, APrinterAccountThatAsksForTlsIsPrintedToOverTls) {
  const auto& certs = testing::TestCerts();
  testing::TPrintSCPPeer printer(printerDir.Path(), true, certs.serverCert, certs.serverKey);
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  TTlsClientOptions tls;
  tls.CAFile = certs.caCert;
  SetSendJobTlsOptions(tls);
  const auto uids = UploadCTSeries(1);
  const std::string user = LogIn("printing", {"web_forward", "pacs_fullread"});
  const std::string status = RunJob(user, Body(AddPrinter("tls", printer.Port(), true), Quoted(uids), "", 1, 1));
  EXPECT_EQ(status, "Successfully printed dicom data.") << printer.Log();
  EXPECT_EQ(printer.StoredDumpsOfClass("HardcopyGrayscaleImage").size(), 1u) << printer.Log();
  // The same printer entered without TLS cannot be reached.
  const std::string plain = RunJob(user, Body(AddPrinter("plain", printer.Port()), Quoted(uids), "", 1, 1));
  EXPECT_NE(plain, "Successfully printed dicom data.");
  EXPECT_EQ(printer.StoredDumpsOfClass("HardcopyGrayscaleImage").size(), 1u) << printer.Log();
}

TEST_F(DicomPrintRESTTest, AJobWhoseFirstImageCannotBeReadFailsWithAMessage) {
  testing::TPrintSCPPeer printer(printerDir.Path());
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  const auto uids = UploadCTSeries(2);
  auto rows = db->SelectDatasets(
      "select se.urlpath||i.filename as url from DICOMINSTAN i inner join DICOMSERIES se on (i.dcm20000E = "
      "se.dcm20000E) where i.dcm080018 = :0",
      {uids[0]}, 1);
  ASSERT_EQ(rows->Count(), 1u);
  // The stored file of the first instance goes missing.
  auto found = testkit::RunCommand("find " + testkit::ShellQuote(storeDir / "store") + " -name " +
                                   testkit::ShellQuote(rows->GetItem(0).FieldByName("url")->GetAsString().substr(
                                       rows->GetItem(0).FieldByName("url")->GetAsString().rfind('/') + 1)) +
                                   " -delete -print");
  ASSERT_FALSE(found.output.empty()) << found.output;
  const std::string user = LogIn("printing", {"web_forward", "pacs_fullread"});
  const std::string status = RunJob(user, Body(AddPrinter("printer", printer.Port()), Quoted(uids), "", 1, 1));
  EXPECT_EQ(status.rfind("Failed to load data. URL: ", 0), 0u) << status;
  EXPECT_TRUE(printer.StoredFiles().empty()) << printer.Log();
}

// A job or preview passes its instances and series through the user's read right
// and access rules: what the rules hide, or everything for a user with the forward
// right alone, is refused naming it (in the words of what is not stored) and nothing
// is printed; what the rules show prints and previews.
TEST_F(DicomPrintRESTTest, WhatTheUserMayNotReadIsNeitherPrintedNorPreviewed) {
  testing::TPrintSCPPeer printer(printerDir.Path());
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  const std::string ct = UploadCTSeries(1)[0];
  const std::string ctSeries = "1.2.826.0.1.3680043.9.7777.77";
  const std::string mr = Upload("MR_small.dcm");
  const std::string printerID = AddPrinter("printer", printer.Port());
  AddWebUser("mronly", {"web_forward"}, {"se.DCM080060 = 'MR'"});
  const std::string mrOnly = LogInAs("mronly");
  const std::string forwardOnly = LogIn("forwarder", {"web_forward"});
  const struct {
    const char* name;
    std::string session, instances, series, refusal;
  } rows[] = {
      {"a hidden instance beside a readable one", mrOnly, ct + "," + mr, "",
       "Failed to get get url. SOP Instance UID: " + ct + "."},
      {"a hidden instance alone", mrOnly, ct, "", "Failed to get get url. SOP Instance UID: " + ct + "."},
      {"a hidden series", mrOnly, mr, ctSeries, "Failed to find instances. Series Instance UID: " + ctSeries + "."},
      {"an instance, with the forward right alone", forwardOnly, mr, "",
       "Failed to get get url. SOP Instance UID: " + mr + "."},
      {"a series, with the forward right alone", forwardOnly, "", SeriesOf(mr),
       "Failed to find instances. Series Instance UID: " + SeriesOf(mr) + "."},
  };
  auto quoted = [](const std::string& list) {
    return list.empty() ? std::string() : Quoted(Split(list, ','));
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RunJob(row.session, Body(printerID, quoted(row.instances), quoted(row.series), 1, 1)), row.refusal);
    TAnswer preview = Get("rest/json/dicomprint/preview?filmindex=0&filmrows=1&filmcolumns=1&instanceuids=" +
                              row.instances + "&seriesuids=" + row.series,
                          row.session);
    EXPECT_EQ(preview.status, 404);
    EXPECT_NE(preview.body.find(row.refusal), std::string::npos) << preview.body;
  }
  EXPECT_TRUE(printer.StoredFiles().empty()) << printer.Log();
  // What the rules show is printed and previewed.
  EXPECT_EQ(RunJob(mrOnly, Body(printerID, Quoted({mr}), "", 1, 1)), "Successfully printed dicom data.");
  const auto images = printer.StoredDumpsOfClass("HardcopyGrayscaleImage");
  ASSERT_EQ(images.size(), 1u) << printer.Log();
  EXPECT_NE(images[0].find("(0028,0010) US 64"), std::string::npos) << images[0];  // MR_small is 64 x 64
  TAnswer preview = Get("rest/json/dicomprint/preview?filmindex=0&filmrows=1&filmcolumns=1&instanceuids=" + mr, mrOnly);
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.Header("content-type"), "image/jpeg");
}

// A job prints only when every image asked for can be put on film: a stored file
// that is gone or unreadable, an instance that is not stored, a series that reaches
// nothing and an object without pixel data each end the job with the text that
// names it, before the printer is called, and no film is printed.
TEST_F(DicomPrintRESTTest, APrintThatCannotPutEveryImageOnFilmPrintsNothingAndNamesIt) {
  testing::TPrintSCPPeer printer(printerDir.Path());
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  const auto gone = UploadCTSeries(4, "1.2.826.0.1.3680043.9.7777.81");
  const auto noisy = UploadCTSeries(4, "1.2.826.0.1.3680043.9.7777.82");
  const std::string goneURL = StoredURL(gone[1]), noisyURL = StoredURL(noisy[2]);
  ASSERT_TRUE(std::filesystem::remove(storage.GetLocalFileName(goneURL)));
  retrievetest::DamageFile(storage.GetLocalFileName(noisyURL), retrievetest::TDamage::RandomBytes);
  const std::string pdfFile = work / "doc.dcm";
  testkit::WriteFile(pdfFile, testing::EncapsulatedPdfFile("%PDF-1.4 not an image\n%%EOF\n",
                                                           {"1.2.826.0.1.3680043.2.1125.9.1",
                                                            "1.2.826.0.1.3680043.2.1125.9.2",
                                                            "1.2.826.0.1.3680043.2.1125.9.3"}));
  ASSERT_EQ(Send("POST", "rest/json/pacs", writer, pdfFile).status, 201);
  const std::string pdf = "1.2.826.0.1.3680043.2.1125.9.3";
  const std::string printerID = AddPrinter("printer", printer.Port());
  const std::string user = LogIn("printing", {"web_forward", "pacs_fullread"});
  const struct {
    const char* name;
    std::string instances, series;
    int rows, columns;
    std::string failure;
  } cases[] = {
      {"a file gone, in the middle of a film", Quoted(gone), "", 2, 2, "Failed to load data. URL: " + goneURL},
      {"a file of random bytes", "", "\"1.2.826.0.1.3680043.9.7777.82\"", 2, 2,
       "Failed to load data. URL: " + noisyURL},
      {"an instance not stored among three films", Quoted({noisy[0], "1.2.3.4.5.6.7.8", noisy[1]}), "", 1, 1,
       "Failed to get get url. SOP Instance UID: 1.2.3.4.5.6.7.8."},
      {"a series that reaches nothing", Quoted({noisy[0]}), "\"1.2.3.4.5.6.7.9\"", 1, 1,
       "Failed to find instances. Series Instance UID: 1.2.3.4.5.6.7.9."},
      {"an object without pixel data", Quoted({noisy[0], pdf}), "", 1, 2,
       "Failed to load data. URL: " + StoredURL(pdf)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunJob(user, Body(printerID, c.instances, c.series, c.rows, c.columns)), c.failure);
  }
  EXPECT_TRUE(printer.StoredFiles().empty()) << printer.Log();
  // The sound images of the same lists print.
  EXPECT_EQ(RunJob(user, Body(printerID, Quoted({noisy[0], noisy[1]}), "", 1, 1)), "Successfully printed dicom data.");
  EXPECT_EQ(printer.StoredDumpsOfClass("HardcopyGrayscaleImage").size(), 2u) << printer.Log();
}

// The user form preselects the authentication type "None" (5) for a printer; a
// printer saved so prints, without a user identity, as one saved with "Dicom".
TEST_F(DicomPrintRESTTest, APrinterSavedWithTheFormsDefaultAuthenticationPrints) {
  testing::TPrintSCPPeer printer(printerDir.Path());
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  const auto uids = UploadCTSeries(1);
  const std::string user = LogIn("printing", {"web_forward", "pacs_fullread"});
  const std::string status =
      RunJob(user, Body(AddPrinter("formdefaults", printer.Port(), false, datNone), Quoted(uids), "", 1, 1));
  EXPECT_EQ(status, "Successfully printed dicom data.") << printer.Log();
  EXPECT_EQ(printer.StoredDumpsOfClass("HardcopyGrayscaleImage").size(), 1u) << printer.Log();
}

// The server's stop ends a print job between two films: a job told to end as it
// starts prints nothing and says it was cancelled.
TEST_F(DicomPrintRESTTest, AJobToldToEndPrintsNoFilm) {
  testing::TPrintSCPPeer printer(printerDir.Path());
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  auto job = std::make_shared<TPrintDicomThread>(NewJobID());
  job->SetDBInterface(db.get());
  job->SetStorageControler(&storage);
  job->SetCallingAETitle("VEXO");
  job->SetReceiverID(AddPrinter("printer", printer.Port()));
  job->AddInstance(Upload("CT_small.dcm"));
  job->Terminate();
  job->Start();
  job->WaitFor();
  EXPECT_EQ(job->Message(), "Print job was canceled");
  EXPECT_TRUE(printer.StoredDumpsOfClass("StoredPrint").empty()) << printer.Log();
}

TEST_F(DicomPrintRESTTest, ThePreviewIsAJpegOfOneFilm) {
  const auto uids = UploadCTSeries(5);
  const std::string user = LogIn("printing", {"web_forward", "pacs_fullread"});
  std::string list;
  for (const auto& uid : uids) list += (list.empty() ? "" : ",") + uid;
  const std::string base = "rest/json/dicomprint/preview?filmrows=2&filmcolumns=2&annotationpos=inimage";
  struct Row {
    std::string query;
    int width, height;
    bool fourthTileEmpty;
  } rows[] = {
      {"&filmindex=0&instanceuids=" + list, 271, 271, false},
      {"&filmindex=1&seriesuids=1.2.826.0.1.3680043.9.7777.77", 271, 271, true},
      {"&filmindex=2&instanceuids=" + list, 1, 1, true},  // no image on the third film
  };
  for (const auto& row : rows) {
    TAnswer a = Get(base + row.query, user);
    ASSERT_EQ(a.status, 200) << row.query << " " << a.body;
    EXPECT_EQ(a.Header("content-type"), "image/jpeg");
    auto d = imagetest::DecodeJpeg(a.body);
    ASSERT_TRUE(d.Ok) << row.query;
    EXPECT_EQ(d.Width, row.width) << row.query;
    EXPECT_EQ(d.Height, row.height) << row.query;
    if (row.width == 271) {
      EXPECT_LT(d.Red(2, 2), 16) << row.query;  // the margin is black
      // The middle of the fourth tile: CT_small's body there is bright.
      if (row.fourthTileEmpty)
        EXPECT_LT(d.Red(200, 200), 16) << row.query;
      else
        EXPECT_GT(d.Red(200, 200), 16) << row.query;
    }
  }
  // Film 1 holds one image: its second tile is black, film 0's is not.
  auto first = imagetest::DecodeJpeg(Get(base + "&filmindex=0&instanceuids=" + list, user).body);
  auto second = imagetest::DecodeJpeg(Get(base + "&filmindex=1&instanceuids=" + list, user).body);
  int firstSum = 0, secondSum = 0;
  for (int y = 10; y < 128; y += 8)
    for (int x = 140; x < 260; x += 8) firstSum += first.Red(x, y), secondSum += second.Red(x, y);
  EXPECT_GT(firstSum, 0);
  EXPECT_EQ(secondSum, 0);

  // A missing or malformed layout parameter is the conversion error.
  for (const std::string& query : std::vector<std::string>{"rest/json/dicomprint/preview?filmindex=0&filmcolumns=2&instanceuids=" + list,
                                  "rest/json/dicomprint/preview?filmindex=x&filmrows=1&filmcolumns=2"}) {
    TAnswer bad = Get(query, user);
    EXPECT_EQ(bad.status, 500) << query << " " << bad.body;
    EXPECT_EQ(resttest::FailureCode(bad), std::to_string(fcException)) << bad.body;
  }
}

TEST_F(DicomPrintRESTTest, TheServiceLivesInTheJsonBranchAndChecksRightsAndBodies) {
  const std::string printerID = AddPrinter("printer-a", 11112);
  const std::string user = LogIn("printing", {"web_forward"});
  TAnswer receivers = Get("rest/json/dicomprint/receivers?usertype=DicomPrinter", user);
  EXPECT_EQ(receivers.status, 200);
  EXPECT_EQ(JsonText(receivers.body, "id"), printerID) << receivers.body;
  EXPECT_NE(Get("rest/xml/dicomprint/receivers", user).status, 200);

  const std::string plain = LogIn("plain", {"pacs_fullread"});
  EXPECT_EQ(Get("rest/json/dicomprint/receivers", plain).status, 401);

  // A body without a required key starts no job.
  const size_t before = MaintenanceThreadManager().Count();
  TAnswer missing = Post(user, "{\"dataset\": {\"receiver\": \"" + printerID + "\", \"instanceuids\": []}}");
  EXPECT_EQ(missing.status, 500) << missing.body;
  TAnswer wrongKind = Post(user, Body(printerID, "", "").replace(Body(printerID, "", "").find("\"filmrows\": 2"),
                                                                   13, "\"filmrows\": \"2\""));
  EXPECT_EQ(wrongKind.status, 500) << wrongKind.body;
  EXPECT_EQ(MaintenanceThreadManager().Count(), before);

  EXPECT_EQ(TRESTDICOMPrintObject::GetAnnotationPosition("inimage"), apInImage);
  EXPECT_EQ(TRESTDICOMPrintObject::GetAnnotationPosition("offimage"), apOffImage);
  EXPECT_EQ(TRESTDICOMPrintObject::GetAnnotationPosition("InImage"), apNone);
}

}  // namespace
}  // namespace vexo
