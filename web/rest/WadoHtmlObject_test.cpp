// The WADO-URI service on a real web instance: objects uploaded through the PACS
// REST service, fetched by curl below "/pacs/wado" with a session cookie, and read
// back by DCMTK's dcmdump, ffprobe and the image decoders.
#include "web/rest/WadoHtmlObject.h"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <atomic>
#include <functional>
#include <thread>

#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "imaging/DataCache.h"
#include "imaging/DicomImage.h"
#include "imaging/FPImageConverter.h"
#include "imaging/TestDataList.h"
#include "imaging/VideoConverter.h"
#include "base/Exceptions.h"
#include "base/StrUtils.h"
#include "testkit/imaging/CompressedTestFiles.h"
#include "testkit/imaging/VideoTestData.h"
#include "testkit/dicom/EncapsulatedPdf.h"
#include "testkit/rest/RESTServiceFixture.h"
#include "testkit/web/BrowserReport.h"
#include "web/HttpBody.h"

namespace vexo {
namespace {

using namespace resttest;  // fixture, curl answers and their readers

// Checks the service at three levels: the parameter reader and the video gate are called directly,
// the rest goes over HTTP through the WadoTest fixture. A typical fixture test uploads a file as
// one user, asks for it as another, and compares the answer with a TLocalRender of the same file
// or with what an outside tool reads from it. The data cache, the video converter, the conversion
// gate and the page registry are shared by the process, so what a test sets there has to be put
// back before the next one runs.
const std::string kWadoTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// ------------------------------------------------------------------ parameters

TWadoParams ReadWado(const std::vector<std::string>& lines) {
  // The parser gets the lines just as a request would supply them, and a fresh TWadoParams takes
  // the result. A parameter missing from the lines therefore shows its member default, which is
  // what the call with an empty list reads out.
  THttpParams params;
  for (const auto& line : lines) params.Add(line);
  TWadoParams p;
  p.ReadParams(params);
  return p;
}

// Covers three outcomes for a parameter: not named, named with a usable value, and named with text
// that cannot be read. The last two must stay distinguishable where the service depends on it, as
// with the frame number.
TEST(WadoParamsTest, ReadsEachParameterByItsRule) {
  TWadoParams defaults = ReadWado({});
  EXPECT_EQ(defaults.frameNumber, -1);
  EXPECT_EQ(defaults.rows, kWadoNotGiven);
  EXPECT_EQ(defaults.transferSyntax, TExplicitVRLittleEndian);
  EXPECT_FALSE(defaults.transferSyntaxGiven);
  EXPECT_EQ(defaults.rawbyteselector, btAllFirstHigh);
  EXPECT_DOUBLE_EQ(defaults.historgramScaleFactor, 2.0);

  // The mixed case and the stray blanks are deliberate. Content type and annotation are folded to
  // lower case, while "YES" is not folded and so does not anonymise. The region takes a blank
  // after a comma and an exponent, so "0.1, 2e-1,0.75,1" gives 0.1, 0.2, 0.75 and 1.
  TWadoParams p = ReadWado({"contentType=IMAGE/PNG", "anonymize=YES", "rows=abc", "columns=128", "frameNumber=abc",
                            "windowCenter=-40", "windowWidth=400", "region=0.1, 2e-1,0.75,1",
                            "rawbyteselector=lo", "historgramScaleFactor= 3.5", "annotation=Patient",
                            "transferSyntax=1.2.840.10008.1.2"});
  EXPECT_EQ(p.contentType, "image/png");
  EXPECT_FALSE(p.anonymize) << "only \"yes\" anonymises";
  EXPECT_EQ(p.rows, kWadoNotGiven);
  EXPECT_EQ(p.columns, 128);
  // The default is -1, but unreadable text gives kWadoNotGiven (-2147483647). The two values must
  // differ: the video test further down sends "frameNumber=abc" and expects a frame to be rendered
  // instead of the MP4.
  EXPECT_EQ(p.frameNumber, kWadoNotGiven) << "an invalid frame number still counts as given";
  EXPECT_EQ(p.windowCenter, -40);
  EXPECT_EQ(p.windowWidth, 400);
  EXPECT_DOUBLE_EQ(p.region.Left, 0.1);
  EXPECT_DOUBLE_EQ(p.region.Top, 0.2);
  EXPECT_DOUBLE_EQ(p.region.Right, 0.75);
  EXPECT_DOUBLE_EQ(p.region.Bottom, 1);
  EXPECT_EQ(p.rawbyteselector, btLowOrder);
  EXPECT_DOUBLE_EQ(p.historgramScaleFactor, 3.5);
  EXPECT_EQ(p.annotation, "patient");
  EXPECT_EQ(p.transferSyntax, TImplicitVRLittleEndian);
  EXPECT_TRUE(p.transferSyntaxGiven);

  // An unknown UID becomes a marker value instead of falling back to the default syntax. That
  // keeps the request refusable; with explicit little endian in its place the client would get a
  // syntax it did not ask for.
  EXPECT_EQ(ReadWado({"transferSyntax=1.2.3.4"}).transferSyntax, TPrivateUnableToHandleTS);
  EXPECT_DOUBLE_EQ(ReadWado({"historgramScaleFactor=x"}).historgramScaleFactor, 2.0);
  EXPECT_EQ(ReadWado({"rawbyteselector=other"}).rawbyteselector, btAllFirstHigh);
  EXPECT_TRUE(ReadWado({"anonymize=yes"}).anonymize);
}

// Window values are decimals (DS): a fraction or a decimal point is a window,
// not a parameter that was not given.
TEST(WadoParamsTest, WindowValuesAreDecimals) {
  // The last two rows must be rejected as a whole: "40,5" may not be cut down to 40, and "inf" and
  // "nan" are no window although common float parsers accept them. kWadoNotGiven is an integer
  // that a double holds exactly, so comparing it as a double is sound.
  const struct {
    const char* center;
    const char* width;
    double wantCenter, wantWidth;
  } cases[] = {
      {"windowCenter=40.5", "windowWidth=400.0", 40.5, 400},
      {"windowCenter=-1e2", "windowWidth=+350", -100, 350},
      {"windowCenter= 40", "windowWidth=400.25", 40, 400.25},
      {"windowCenter=abc", "windowWidth=40,5", kWadoNotGiven, kWadoNotGiven},
      {"windowCenter=inf", "windowWidth=nan", kWadoNotGiven, kWadoNotGiven},
  };
  for (const auto& c : cases) {
    TWadoParams p = ReadWado({c.center, c.width});
    EXPECT_DOUBLE_EQ(p.windowCenter, c.wantCenter) << c.center;
    EXPECT_DOUBLE_EQ(p.windowWidth, c.wantWidth) << c.width;
  }
}

TEST(WadoParamsTest, AnInvalidRegionNamesTheTextThatFailed) {
  // The message quotes the one field that failed, not the whole region. With three numbers the
  // fourth field is empty, hence the empty quotes in the first row; "1x" shows that a number with
  // trailing text is refused and not read as 1.
  const std::pair<const char*, const char*> cases[] = {
      {"region=0.25,0.25,0.75", "\"\" is an invalid float"},
      {"region=a,0,1,1", "\"a\" is an invalid float"},
      {"region=0,0,1,1x", "\"1x\" is an invalid float"},
      {"region=0,0,1,1,", "\"\" is an invalid float"},
  };
  for (const auto& [line, message] : cases) {
    try {
      ReadWado({line});
      // Text after a fourth comma may be ignored or refused, so that line alone is allowed to pass
      // without an exception. If it does raise one, the handler below still checks that the
      // message names the empty text.
      if (std::string(line) != "region=0,0,1,1,") ADD_FAILURE() << line << " was accepted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), message) << line;
    }
  }
}

// ------------------------------------------------------------------ video gate

// A video converter that blocks every conversion until the test lets it go, and
// counts how many run at once.
class TBlockingVideoConverter : public TVideoConverter {
 public:
  // Both conversion entry points lead to Run, so the test holds whichever of them the service
  // picks for the object. The input is ignored.
  bool ConvertToH264(const std::string&, const std::string& outputFile) override { return Run(outputFile); }
  bool ImagesToVideo(const std::string&, const std::string& outputFile) override { return Run(outputFile); }
  // Atomic because the request threads write them while the test thread polls them. The value of
  // most is the highest number seen running together, which a plain look at running could miss.
  std::atomic<int> running{0}, most{0}, done{0};
  std::atomic<bool> release{false};

 private:
  bool Run(const std::string& outputFile) {
    int now = ++running;
    // Raises most to now without a lock. When the exchange fails, seen is reloaded with the
    // current value and the condition is tested again. With now = 2 and most = 1 it stores 2; if
    // another thread has stored 3 meanwhile, seen becomes 3 and the loop ends without lowering it.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    while (!release) std::this_thread::yield();
    // An output file has to exist for the request to end in 200. Its content does not matter,
    // because the test looks at the status and not at the body.
    testkit::WriteFile(outputFile, "not really a video");
    // The count goes down before the converter returns, hence before the caller can give its slot
    // back. The next conversion then starts from 0, and with a limit of 1 most stays at 1.
    --running;
    ++done;
    return true;
  }
};

// Three threads compete for two slots and stay inside until released. The gate's own counters are
// compared with an independent count kept by the threads, so a gate that merely reported the right
// numbers would not pass.
TEST(VideoConversionGateTest, ARequestBeyondTheBoundWaits) {
  TVideoConversionGate gate(2);
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      // Declared first in the thread's body and therefore destroyed last, after inside has been
      // lowered. Were the slot freed earlier, the third thread could enter while inside still
      // counted the leaving one, and most could reach 3.
      TVideoConversionGate::TSlot slot(gate);
      int now = ++inside;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      while (!release) std::this_thread::yield();
      --inside;
    });
  // Both conditions are needed: two threads may already be running before the third has reached
  // the gate. Nothing is released until the third is seen waiting, otherwise it might find a free
  // slot and never have to wait.
  ASSERT_TRUE(testkit::WaitUntil([&] { return gate.Running() == 2 && gate.Waiting() == 1; }));
  EXPECT_EQ(inside.load(), 2);
  release = true;
  // The joins come before the counters are read, because a slot is given back only when its
  // thread's body ends.
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(gate.Running(), 0);
  EXPECT_EQ(gate.Waiting(), 0);
}

// ------------------------------------------------------------------ the service

// The PACS pages as far as this service needs them: "/pacs" with the "wado" child
// made per request.
class TWadoTestPacsPage : public TDynamicHtmlObject {
 public:
  // The name is the path part below the root, so that requests to "/pacs/..." arrive here.
  explicit TWadoTestPacsPage(TDynamicHtmlObject* root) : TDynamicHtmlObject(root) { Name = "pacs"; }
  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override {
    // The child has to be in place before the base class handles the request, since "wado" in the
    // path can be resolved only among the children that exist by then. A new object also brings
    // its own WadoParams, starting from the defaults.
    AddChild(std::make_unique<TWadoHtmlObject>());
    return TDynamicHtmlObject::HandleRequest(thrd);
  }
};

// Reads one element with dcmdump and takes the text between the first "[" and the next "]". A line
// such as "(0002,0010) UI [1.2.840.10008.1.2]" gives 1.2.840.10008.1.2; -Un keeps UIDs as numbers,
// as a UID shown by name has no brackets. An empty result can mean a missing element, an empty
// value or a failed run.
std::string DcmdumpOf(const std::string& file, const std::string& tag) {
  auto r = testkit::RunCommand("dcmdump -q -Un +P " + tag + " " + ShellQuote(file) + " 2>&1");
  size_t open = r.output.find('[');
  size_t close = r.output.find(']', open);
  return open == std::string::npos || close == std::string::npos ? "" : r.output.substr(open + 1, close - open - 1);
}

// Adds to the REST fixture what the WADO pages need: the "pacs" page family and a data cache that
// reads from the fixture's storage. Uploading goes through the PACS REST service, so database rows
// and stored files come about as they do in real use.
class WadoTest : public resttest::TRESTServiceFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("dcmdump");
    VEXO_REQUIRE_DATA(kWadoTestFiles + "CT_small.dcm", kWadoTestFiles + "SC_rgb_jpeg_dcmtk.dcm",
                      kWadoTestFiles + "test-SR.dcm");
    resttest::TRESTServiceFixture::SetUp();
    // The factory is registered by name and builds the page for whatever root it is handed.
    // TearDown removes it under the same name, so that no page of this test is left in the
    // registry for other suites.
    WebPageFamilies().Register("pacs", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
      return std::make_unique<TWadoTestPacsPage>(root);
    });
    // Each test gets its own empty cache, which is what lets a test expect exactly one cached
    // item. It is made global because the service, working on the server's threads, has no other
    // link to this fixture.
    cache = std::make_shared<TDataCache>();
    cache->SetStorageControler(&storage);
    SetGlobalDataCache(cache);
  }
  void TearDown() override {
    // Withdrawn before the base class tears down, because the cache holds a pointer to the
    // fixture's storage. A request finding the cache after that could read from a storage that is
    // already being dismantled.
    SetGlobalDataCache(nullptr);
    WebPageFamilies().Unregister("pacs");
    resttest::TRESTServiceFixture::TearDown();
  }
  std::string Upload(const std::string& file) {
    // The uploading user is logged in on the first upload and the session is kept for later ones.
    // Readers log in separately, so a test can give them fewer rights or an access rule without
    // affecting the upload.
    if (writer.empty()) writer = LogIn("writer", {"pacs_writeto", "pacs_fullread"});
    TAnswer a = Send("POST", "rest/json/pacs", writer, file);
    EXPECT_EQ(a.status, 201) << file << " " << a.body;
    // The id in the answer is the object's SOP Instance UID, which the tests pass on as objectUID.
    return JsonText(a.body, "id");
  }
  TAnswer Wado(const std::string& query, const std::string& session) { return Get("pacs/wado?" + query, session); }
  std::string Keep(const TAnswer& a, const std::string& name) {
    // A second answer kept under the same name overwrites the first. The loops that reuse
    // "answer.dcm" therefore read each file before they keep the next.
    std::string path = work / name;
    testkit::WriteFile(path, a.body);
    return path;
  }
  std::string StoredUrl(const std::string& uid) {
    // Joins the series' path and the instance's file name into the URL under which the cache knows
    // the object. The tests use it to look at the cache entry behind a request; an object that is
    // not in the database gives an empty text.
    auto rows = db->SelectDatasets("select se.urlpath||i.filename as url from DICOMINSTAN i inner join DICOMSERIES se on "
                                   "(se.dcm20000E = i.dcm20000E) where i.dcm080018 = :1",
                                   {uid}, 1);
    return rows->Count() > 0 ? rows->GetItem(0).FieldByName("url")->GetAsString() : "";
  }
  int WadoRows() {
    // Narrowed to the submodule "wado", so that other entries in the access list, such as those of
    // an upload, do not count.
    return static_cast<int>(
        db->SelectDatasets("select id from ACCESSLIST where SUBMODULE = 'wado'", {}, 100)->Count());
  }
  std::string writer;
  std::shared_ptr<TDataCache> cache;
};

// What the picture converter makes of a pydicom file with the given settings: the
// reference the service's answers must equal byte for byte.
struct TLocalRender {
  // The converter is built on *image, so it is declared after the image and destroyed before it.
  std::unique_ptr<TDicomImage> image;
  std::unique_ptr<TFPImageConverter> converter;
  TFloatRect region;
  explicit TLocalRender(const std::string& file) {
    const std::string bytes = testkit::ReadFile(file);
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Writing leaves the position at the end of the stream; without going back to 0 the loader
    // would find nothing to read.
    s.SetPosition(0);
    auto ds = std::make_unique<TFileDicomDataset>();
    ds->LoadFromStream(s, false);
    // release() hands the data set over to the image, which owns it from here on.
    image = std::make_unique<TDicomImage>(ds.release(), true);
    converter = std::make_unique<TFPImageConverter>(*image);
  }
  static std::string Text(const std::unique_ptr<TMemoryStream>& m) {
    // Takes GetSize() bytes and not the whole buffer, which may be larger than what was written to
    // it. Surplus bytes would make each comparison with an answer fail.
    return std::string(m->Bytes().begin(), m->Bytes().begin() + m->GetSize());
  }
};

// Proves that size, window and region reach the converter: the same settings applied locally must
// give the same bytes. Byte equality is a fair demand because service and reference use the same
// converter and encoder in the same build.
TEST_F(WadoTest, RenderedImagesFollowSizeWindowAndRegion) {
  const std::string file = kWadoTestFiles + "CT_small.dcm";
  const std::string uid = Upload(file);
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  // studyUID=1 and seriesUID=2 do not belong to the object. The request must succeed all the same,
  // since objectUID alone selects it.
  TAnswer a = Wado("requestType=WADO&studyUID=1&seriesUID=2&objectUID=" + uid +
                       "&columns=64&rows=64&windowCenter=40&windowWidth=400&region=0.25,0.25,0.75,0.75",
                   reader);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type"), "image/jpeg");
  // 604800 seconds are seven days. The answer is marked private because it depends on the
  // session's access rights, so shared caches must not keep it.
  EXPECT_EQ(a.Header("cache-control"), "private, max-age=604800");
  EXPECT_NE(a.Header("content-disposition").find("attachment"), std::string::npos);
  EXPECT_NE(a.Header("content-disposition").find("filename=\"" + uid + ".jpeg\""), std::string::npos)
      << a.Header("content-disposition");
  // TurboJPEG reads the answer: 64 x 64.
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // Reads the JPEG header without decoding the picture, which is enough for the size.
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(a.body.data()),
                                static_cast<unsigned long>(a.body.size()), &width, &height, &subsampling,
                                &colorspace),
            0);
  tjDestroy(tj);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 64);

  TLocalRender local(file);
  TFloatRect region{0.25, 0.25, 0.75, 0.75};
  // The region is given in fractions of the picture: 0.25 to 0.75 is the middle half in each
  // direction, scaled to 64 x 64.
  local.converter->SetRegion(&region);
  local.converter->SetWidth(64);
  local.converter->SetHeight(64);
  local.converter->SetWindowCenter(40);
  local.converter->SetWindowWidth(400);
  // Quality 90 is what the service uses when the request names no imageQuality; another default
  // there would break this comparison.
  EXPECT_TRUE(a.body == TLocalRender::Text(local.converter->SaveToJpeg(90))) << "not the requested rendering";
  // Another window is another picture.
  TAnswer other = Wado("objectUID=" + uid + "&columns=64&rows=64&windowCenter=400&windowWidth=100&region=0.25,0.25,0.75,0.75",
                       reader);
  // The first window spans about -160 to 240, this one about 350 to 450. They do not overlap, so
  // the same samples must come out with different grey values.
  ASSERT_EQ(other.status, 200);
  EXPECT_NE(other.body, a.body);
}

// A CT image with a decimal window is rendered with that window (rounded to whole
// sample values), which is not the picture without one.
TEST_F(WadoTest, DecimalWindowValuesAreApplied) {
  const std::string file = kWadoTestFiles + "CT_small.dcm";
  const std::string uid = Upload(file);
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  // The picture without a window is the counter-check: if the decimal values were dropped as
  // unreadable, both answers would be identical.
  TAnswer none = Wado("objectUID=" + uid + "&columns=64&rows=64", reader);
  TAnswer decimal = Wado("objectUID=" + uid + "&columns=64&rows=64&windowCenter=40.5&windowWidth=400.0", reader);
  ASSERT_EQ(none.status, 200) << none.body;
  ASSERT_EQ(decimal.status, 200) << decimal.body;
  EXPECT_NE(decimal.body, none.body) << "the decimal window was ignored";
  TLocalRender local(file);
  local.converter->SetWidth(64);
  local.converter->SetHeight(64);
  // The request says 40.5 and the expected centre is 40, so the tie does not go up to 41. The
  // width 400.0 is a whole number already and stays 400.
  local.converter->SetWindowCenter(40);
  local.converter->SetWindowWidth(400);
  EXPECT_TRUE(decimal.body == TLocalRender::Text(local.converter->SaveToJpeg(90))) << "not the 40/400 rendering";
}

// A size above the render limit is the client's error: 400 with the reason,
// never a server failure; the same size within the limit is answered.
TEST_F(WadoTest, AnOversizedPictureIsABadRequest) {
  const std::string uid = Upload(kWadoTestFiles + "CT_small.dcm");
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  // 16385 is one more than the limit of 16384 and pins the boundary, while 100000 lies far beyond
  // it. PNG is included because the limit must hold for either encoder.
  for (const char* query : {"&rows=100000&columns=100000", "&rows=100000&columns=100000&contentType=image/png",
                            "&rows=16385&columns=16385"}) {
    TAnswer a = Wado("objectUID=" + uid + query, reader);
    EXPECT_EQ(a.status, 400) << query << " " << a.body;
    EXPECT_NE(a.body.find("Requested image size "), std::string::npos) << query << " " << a.body;
    EXPECT_NE(a.body.find(" exceeds the limit of 16384 pixels."), std::string::npos) << query << " " << a.body;
  }
  EXPECT_EQ(Wado("objectUID=" + uid + "&rows=512&columns=512", reader).status, 200);
  // The refusals left the renderer by way of an exception. The use taken on the cached image has
  // to be given back on that path too, or the count would stay above 0.
  EXPECT_EQ(cache->GetItemUsers(StoredUrl(uid)), 0);
}

// The project has no decoder for compressed pixel data: every rendered answer
// (picture, histogram, the viewer's raw samples) of such an object is refused
// with 406 and the reason, never answered as a blank picture; the object itself
// is still served as application/dicom in its stored syntax.
TEST_F(WadoTest, CompressedObjectsAreRefusedAsPicturesButServedAsDicom) {
  VEXO_REQUIRE_TOOL("dcmodify");
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  // Numbers the copies: n goes into both the file name and the UIDs, so each upload becomes an
  // object of its own even where source files share UIDs.
  int n = 0;
  for (const testdata::TCompressedTestFile& c : testdata::kCompressedTestFiles) {
    const std::string source = testdata::kPydicomTestFiles + c.File;
    VEXO_REQUIRE_DATA(source);
    SCOPED_TRACE(c.File);
    const std::string file = work / ("compressed" + std::to_string(++n) + ".dcm");
    ASSERT_EQ(testdata::CopyWithOwnUIDs(source, file, "1.2.826.0.1.3680043.2.1143.72.8." + std::to_string(n)), "");
    // The copy must still be in the compressed syntax the table names; otherwise the refusals
    // below would prove nothing about compressed data.
    ASSERT_EQ(DcmdumpOf(file, "0002,0010"), c.Syntax);
    const std::string uid = Upload(file);
    ASSERT_FALSE(uid.empty());
    // The empty query asks for the default picture. Window and size are included because scaling
    // must not slip past the decoding check, and the raw streams because their samples would come
    // from the same missing pixels.
    for (const char* query : {"", "&contentType=image/jpeg", "&contentType=image/png", "&contentType=image/raw",
                              "&contentType=image/raw&rawbyteselector=lo", "&contentType=image/histogram",
                              "&contentType=image/jpeg&columns=64&rows=64&windowCenter=40&windowWidth=400"}) {
      TAnswer a = Wado("objectUID=" + uid + query, reader);
      EXPECT_EQ(a.status, 406) << query;
      EXPECT_NE(a.body.find("The pixel data cannot be decoded"), std::string::npos) << query << " " << a.body;
      EXPECT_NE(a.body.find(c.Syntax), std::string::npos) << query << " " << a.body;
      // rfind with position 0 gives 0 only if the text begins with "image/", so this demands that
      // the refusal is not labelled as a picture.
      EXPECT_NE(a.Header("content-type").rfind("image/", 0), 0u) << query;
    }
    TAnswer dicom = Wado("objectUID=" + uid + "&contentType=application/dicom", reader);
    ASSERT_EQ(dicom.status, 200) << dicom.body;
    EXPECT_EQ(DcmdumpOf(Keep(dicom, "answer.dcm"), "0002,0010"), c.Syntax);
    EXPECT_EQ(cache->GetItemUsers(StoredUrl(uid)), 0);
  }
}

TEST_F(WadoTest, ViewerStreamsAndPictureTypes) {
  const std::string file = kWadoTestFiles + "CT_small.dcm";
  const std::string uid = Upload(file);
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  TLocalRender local(file);
  // A case pairs the query with the content type, the file extension and a function for the
  // expected bytes. Each function builds a TLocalRender of its own, so a setting such as the
  // histogram scale cannot carry over from one case to the next.
  struct Case {
    std::string query, contentType, extension;
    std::function<std::string()> expected;
  } cases[] = {
      {"contentType=image/raw&rawbyteselector=lo", "image/raw", "raw",
       [&] { return TLocalRender::Text(TLocalRender(file).converter->WriteRawPixels(btLowOrder)); }},
      {"contentType=image/raw", "image/raw", "raw",
       [&] { return TLocalRender::Text(TLocalRender(file).converter->WriteRawPixels(btAllFirstHigh)); }},
      {"contentType=image/header", "image/header", "header",
       [&] { return TLocalRender::Text(TLocalRender(file).converter->WriteImageHeader()); }},
      {"contentType=IMAGE/PNG", "image/png", "png",
       [&] { return TLocalRender::Text(TLocalRender(file).converter->SaveToPng()); }},
      {"contentType=image/histogram&historgramScaleFactor=3", "image/jpeg", "jpeg",
       [&] {
         // The histogram is asked for as image/histogram but goes out as a JPEG, which is why this
         // case expects image/jpeg and the extension "jpeg".
         TLocalRender r(file);
         r.converter->SetHistogramScaleFactor(3);
         return TLocalRender::Text(r.converter->SaveHistogramToJpeg());
       }},
  };
  for (const Case& c : cases) {
    TAnswer a = Wado("objectUID=" + uid + "&" + c.query, reader);
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    EXPECT_EQ(a.Header("content-type"), c.contentType) << c.query;
    EXPECT_NE(a.Header("content-disposition").find(uid + "." + c.extension + "\""), std::string::npos) << c.query;
    EXPECT_TRUE(a.body == c.expected()) << c.query;
  }
  // The cache decoded the object once for all of them and holds no use afterwards.
  EXPECT_EQ(cache->GetItemCount(), 1u);
  EXPECT_EQ(cache->GetItemUsers(StoredUrl(uid)), 0);
}

// Corner texts convert a data set's texts to UTF-8 in place: on the cached image,
// which concurrent requests read, that must never happen.
TEST_F(WadoTest, CornerTextsLeaveTheCachedImageAsItWas) {
  // The plain request brings the image into the cache, then the annotated one works on that same
  // entry. Afterwards the entry itself is inspected, because a change there would not have to show
  // in either answer.
  const std::string uid = Upload(kWadoTestFiles + "CT_small.dcm");
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  TAnswer plain = Wado("objectUID=" + uid + "&columns=64&rows=64", reader);
  TAnswer annotated = Wado("objectUID=" + uid + "&columns=64&rows=64&annotation=patient", reader);
  ASSERT_EQ(plain.status, 200);
  ASSERT_EQ(annotated.status, 200) << annotated.body;
  TCachedImage cached(cache, StoredUrl(uid));
  ASSERT_TRUE(cached);
  TDataElement* charset = cached.Image()->Dataset->FindElement(0x00080005);
  ASSERT_NE(charset, nullptr);
  // The character set element gives a conversion away: texts turned into UTF-8 need a different
  // value here than the file's own Latin-1 name.
  EXPECT_EQ(Trim(charset->GetAsString(0)), "ISO_IR 100");
}

// Asks for the same native object in two other native syntaxes, first as it is and then
// anonymised, and has dcmdump confirm both the named syntax and the patient's name.
TEST_F(WadoTest, DicomAnswersInTheRequestedNativeSyntaxAndAnonymised) {
  const std::string uid = Upload(kWadoTestFiles + "CT_small.dcm");
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  TAnswer a = Wado("requestType=WADO&objectUID=" + uid + "&contentType=application/dicom&transferSyntax=1.2.840.10008.1.2",
                   reader);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type"), "application/dicom");
  EXPECT_EQ(a.Header("cache-control"), "private, max-age=604800");
  EXPECT_NE(a.Header("content-disposition").find("attachment"), std::string::npos);
  EXPECT_NE(a.Header("content-disposition").find("filename=\"" + uid + ".dcm\""), std::string::npos)
      << a.Header("content-disposition");
  std::string file = Keep(a, "implicit.dcm");
  EXPECT_EQ(DcmdumpOf(file, "0002,0010"), "1.2.840.10008.1.2");
  // Dumps the whole file and not just one element. A data set written in another encoding than its
  // header names would make the parser fail, even if the syntax UID alone looked right.
  auto dump = testkit::RunCommand("dcmdump -q " + ShellQuote(file) + " 2>&1");
  EXPECT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_NE(DcmdumpOf(file, "0010,0010"), "Anonymous^Patient");

  a = Wado("objectUID=" + uid + "&contentType=application/dicom&transferSyntax=1.2.840.10008.1.2.2&anonymize=yes",
           reader);
  ASSERT_EQ(a.status, 200) << a.body;
  file = Keep(a, "anonymous.dcm");
  EXPECT_EQ(DcmdumpOf(file, "0002,0010"), "1.2.840.10008.1.2.2");
  EXPECT_EQ(DcmdumpOf(file, "0010,0010"), "Anonymous^Patient");
}

// A syntax the writer cannot produce is refused, never written as another one;
// undecodable compressed pixel data keeps its own syntax.
TEST_F(WadoTest, SyntaxesThatCannotBeHadAreRefused) {
  const std::string ct = Upload(kWadoTestFiles + "CT_small.dcm");
  const std::string jpeg = Upload(kWadoTestFiles + "SC_rgb_jpeg_dcmtk.dcm");
  // Taken from the source file, so the test states "the stored syntax" without fixing which JPEG
  // process the file uses.
  const std::string storedJpegSyntax = DcmdumpOf(kWadoTestFiles + "SC_rgb_jpeg_dcmtk.dcm", "0002,0010");
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  struct Case {
    std::string what, uid, syntax;
    int status;
    std::string answeredSyntax;
  } cases[] = {
      {"native object as JPEG", ct, "1.2.840.10008.1.2.4.50", 404, ""},
      {"unknown syntax", ct, "1.2.3.4", 404, ""},
      {"undecodable JPEG as explicit little endian", jpeg, "1.2.840.10008.1.2.1", 404, ""},
      {"undecodable JPEG in its own syntax", jpeg, storedJpegSyntax, 200, storedJpegSyntax},
      {"undecodable JPEG without a syntax", jpeg, "", 200, storedJpegSyntax},
  };
  for (const Case& c : cases) {
    // An empty syntax leaves the parameter out altogether. TWadoParams then holds explicit little
    // endian as its default, but transferSyntaxGiven is false, and the compressed object must go
    // out as stored. Naming explicit little endian in the request, as the third case does, is
    // refused instead.
    TAnswer a = Wado("objectUID=" + c.uid + "&contentType=application/dicom" +
                         (c.syntax.empty() ? "" : "&transferSyntax=" + c.syntax),
                     reader);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status == 200) { EXPECT_EQ(DcmdumpOf(Keep(a, "answer.dcm"), "0002,0010"), c.answeredSyntax) << c.what; }
  }
}

TEST_F(WadoTest, HiddenObjectsAnswer404WithoutAnAccessRow) {
  const std::string uid = Upload(kWadoTestFiles + "CT_small.dcm");
  // The third argument is an access rule, an SQL condition on the series' modality. The object is
  // a CT, so a user limited to "OT" does not find it: the answer is the same 404 as for an unknown
  // object, and no access row is written.
  const std::string hidden = LogIn("otonly", {}, {"se.DCM080060 = 'OT'"});
  EXPECT_EQ(Wado("objectUID=" + uid + "&contentType=application/dicom", hidden).status, 404);
  EXPECT_EQ(WadoRows(), 0);
  // Found but not answered (no HTML form of an image): the row is written all the same.
  const std::string ruled = LogIn("ctonly", {}, {"se.DCM080060 = 'CT'"});
  EXPECT_EQ(Wado("objectUID=" + uid + "&contentType=text/html", ruled).status, 404);
  // Counted before the next request, so the single row belongs to the 404 above.
  EXPECT_EQ(WadoRows(), 1);
  // The same user gets the file in a form that exists, which shows that the earlier 404 came from
  // the content type and not from the rule.
  EXPECT_EQ(Wado("objectUID=" + uid + "&contentType=application/dicom", ruled).status, 200);
}

TEST_F(WadoTest, RequestsThatAreNotAnsweredOrFail) {
  const std::string uid = Upload(kWadoTestFiles + "CT_small.dcm");
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  // Patient texts in the picture and anonymising contradict each other, so the combination is not
  // answered at all.
  EXPECT_EQ(Wado("objectUID=" + uid + "&annotation=patient&anonymize=yes", reader).status, 404);
  EXPECT_EQ(Wado("objectUID=", reader).status, 404);
  EXPECT_EQ(Wado("objectUID=1.2.3.4.5.6.7", reader).status, 404);
  EXPECT_EQ(Wado("objectUID=" + uid + "&contentType=image/gif", reader).status, 404);
  // The region is one number short. The parser's exception is not turned into a 404 but ends as a
  // 500 that carries its message.
  TAnswer a = Wado("objectUID=" + uid + "&region=0.25,0.25,0.75", reader);
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("is an invalid float"), std::string::npos) << a.body;
  // The service answers at its own path; a further part below "wado" is not found, even with a
  // valid objectUID.
  EXPECT_EQ(Get("pacs/wado/other?objectUID=" + uid, reader).status, 404);
}

// No contentType is given, so this also fixes the default for a report: HTML, not a picture. The
// body has to begin with the div because it is a fragment without a page around it.
TEST_F(WadoTest, StructuredReportAnswersItsHtmlFragment) {
  const std::string uid = Upload(kWadoTestFiles + "test-SR.dcm");
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  TAnswer a = Wado("objectUID=" + uid, reader);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type").substr(0, 9), "text/html");
  EXPECT_TRUE(a.body.starts_with("<div class=\"srcontent\">")) << a.body;
  EXPECT_NE(a.body.find("Sample Code 1"), std::string::npos);
}

// The report's header in the reader's language: for a session that names none (a login
// on the login form) the default one, never the translator's complaint about a missing one.
TEST_F(WadoTest, StructuredReportHeaderAfterALoginOnTheForm) {
  TFileDicomDataset sr;
  {
    const std::string bytes = testkit::ReadFile(kWadoTestFiles + "test-SR.dcm");
    TMemoryStream in;
    in.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    in.SetPosition(0);
    sr.LoadFromStream(in, false);
  }
  for (auto [tag, value] : {std::pair{tagPatientSex, "F"}, std::pair{tagPatientID, "SR136"}}) {
    // An element already in the file is reused and emptied first, as AddString adds a value to
    // those present. Without Clear the report could end up with two values for sex or patient ID.
    TDataElement* e = sr.FindElement(tag) ? sr.FindElement(tag) : sr.AddNewElement(tag);
    e->Clear();
    e->AddString(value);
  }
  TMemoryStream out;
  sr.SaveToStream(out);
  const std::string file = work / "sr-with-sex.dcm";
  testkit::WriteFile(file, std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize())));
  const std::string uid = Upload(file);
  AddWebUser("formreader", {"pacs_fullread"});
  // Signs in through the login form instead of the fixture's LogIn, because a session made that
  // way carries no language. That is the condition under test.
  const std::string session = webtest::LoginCookie(base, "formreader");
  // A session key has 40 characters; any other length means the login failed, and the later checks
  // would mislead.
  ASSERT_EQ(session.size(), 40u) << session;
  TAnswer a = Wado("objectUID=" + uid, session);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.find("exits!"), std::string::npos) << a.body;  // "Language  doesn't exits!", escaped
  EXPECT_NE(a.body.find("<p>Patient&apos;s Sex: F.</p>"), std::string::npos) << a.body;
}

// A Basic Text SR whose texts are given in the bytes of the character set named:
// the patient's name, then below the root container "Report" a CODE item (concept
// name and code meaning) and a TEXT item of the same concept name.
struct TCharsetReport {
  std::string charset, instanceUID, patientName, conceptName, codeMeaning, text;
};

// Builds a small report in memory and returns it as file bytes. The texts are stored exactly as
// passed in, so the caller has to supply them in the encoding that r.charset names; nothing is
// converted here.
std::string StructuredReportFile(const TCharsetReport& r) {
  const char* sopClass = "1.2.840.10008.5.1.4.1.1.88.11";
  auto text = [](TDicomDataset& ds, uint32_t tag, const std::string& value) {
    ds.AddNewElement(tag)->AddString(value);
  };
  auto code = [&](const std::string& meaning) {
    auto item = std::make_unique<TDicomDataset>();
    // The code value is formed from the meaning's length in bytes, so "Befund" gives "T-6". It
    // merely has to be present, as the page is expected to show the meaning.
    text(*item, 0x00080100, "T-" + std::to_string(meaning.size()));
    text(*item, 0x00080102, "99TEST");
    text(*item, 0x00080104, meaning);
    return item;
  };
  auto item = [&](const char* valueType) {
    auto content = std::make_unique<TDicomDataset>();
    text(*content, 0x0040A010, "CONTAINS");
    text(*content, 0x0040A040, valueType);
    // A sequence takes over the items added to it, hence the release() calls here and below.
    content->AddNewElement(0x0040A043)->AddItem(code(r.conceptName).release());
    return content;
  };
  TFileDicomDataset ds;
  text(ds, 0x00080005, r.charset);
  text(ds, 0x00080016, sopClass);
  text(ds, 0x00080018, r.instanceUID);
  text(ds, 0x00080060, "SR");
  text(ds, 0x00100010, r.patientName);
  // Uses the last part of the UID, so an instance ending in ".145.2" belongs to patient "SR-2" and
  // the three reports do not share a patient.
  text(ds, 0x00100020, "SR-" + r.instanceUID.substr(r.instanceUID.rfind('.') + 1));
  text(ds, 0x0020000D, r.instanceUID + ".1");
  text(ds, 0x0020000E, r.instanceUID + ".2");
  text(ds, 0x0040A040, "CONTAINER");
  text(ds, 0x0040A050, "SEPARATE");
  ds.AddNewElement(0x0040A043)->AddItem(code("Report").release());
  TDataElement* content = ds.AddNewElement(0x0040A730);
  auto coded = item("CODE");
  coded->AddNewElement(0x0040A168)->AddItem(code(r.codeMeaning).release());
  content->AddItem(coded.release());
  auto written = item("TEXT");
  text(*written, 0x0040A160, r.text);
  content->AddItem(written.release());
  ds.SetSOPClassUID(sopClass);
  ds.SetSOPInstanceUID(r.instanceUID);
  // The syntax has to be set before SaveToStream, which writes the data in it.
  ds.SetTransferSyntax(TExplicitVRLittleEndian);
  TMemoryStream out;
  ds.SaveToStream(out);
  return std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
}

// The report page in a browser, for reports stored in UTF-8, ISO 8859-1 and ISO
// 8859-5: the page declares UTF-8, and Chromium shows the patient's name, the concept
// names, the code meaning and the text as they were written.
TEST_F(WadoTest, ChromiumShowsTheReportsOfEveryCharacterSetAsWritten) {
  const std::string browserDir = testkit::SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core");
  // Names are stored as family^given and shown as given family. In h3 the root's "Report" comes
  // before the concept name of each item. In p the lone "." is the header paragraph, which would
  // hold the sex if one were stored. The Latin-1 text is split after \xDF because the "e" that
  // follows is a hexadecimal digit and would be read as part of the escape.
  struct TCase {
    const char* key;
    TCharsetReport report;
    std::string h2, h3, p;  // what the browser shows, "|" between the elements
  } const cases[] = {
      {"utf8",
       {"ISO_IR 192", "1.2.826.0.1.3680043.9.145.1", "Gonçalves^José", "Befund", "Rundherd, groß",
        "José Gonçalves, Größe unverändert"},
       "José Gonçalves", "Report|Befund|Befund", ".|Rundherd, groß|José Gonçalves, Größe unverändert"},
      {"latin1",
       {"ISO_IR 100", "1.2.826.0.1.3680043.9.145.2", "M\xFCller^J\xFCrgen", "Befund", "Rundherd, gro\xDF",
        "Gr\xF6\xDF" "e unver\xE4ndert"},
       "Jürgen Müller", "Report|Befund|Befund", ".|Rundherd, groß|Größe unverändert"},
      {"cyrillic",
       {"ISO_IR 144", "1.2.826.0.1.3680043.9.145.3", "\xBF\xD5\xE2\xE0\xDE\xD2^\xB8\xD2\xD0\xDD",
        "\xBD\xD0\xE5\xDE\xD4\xDA\xD0", "\xBE\xE7\xD0\xD3, \xDB\xD5\xD2\xDE\xD5 \xDB\xF1\xD3\xDA\xDE\xD5",
        "\xBE\xE7\xD0\xD3"},
       "Иван Петров", "Report|Находка|Находка", ".|Очаг, левое лёгкое|Очаг"},
  };
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  std::string pages;
  for (const auto& c : cases) {
    const std::string file = work / (std::string(c.key) + ".dcm");
    testkit::WriteFile(file, StructuredReportFile(c.report));
    const std::string uid = Upload(file);
    // The script is given a path built from this UID, so an upload stored under another one has to
    // stop the test here.
    ASSERT_EQ(uid, c.report.instanceUID) << c.key;
    const std::string path = "pacs/wado?objectUID=" + uid + "&contentType=text/html";
    EXPECT_EQ(Wado("objectUID=" + uid + "&contentType=text/html", reader).Header("content-type"),
              "text/html; charset=utf-8")
        << c.key;
    // Each page is passed as key=path; the script reports its findings under that key, which is
    // how they are matched with the cases later.
    pages += " " + ShellQuote(std::string(c.key) + "=" + path);
  }
  // Runs in the browser directory so that node finds the modules installed there. The timeout ends
  // a hanging browser after 180 seconds, and its exit code then fails the check below.
  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node sr-page-check.mjs " +
                                 ShellQuote(base) + " " + ShellQuote(reader) + pages + " 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  for (const auto& c : cases) {
    const std::string key = c.key;
    // A line the script did not report reads as an empty text from the map, so a missing result
    // fails the comparison instead of being passed over.
    EXPECT_EQ(seen[key + ".status"], "200") << run.output;
    EXPECT_EQ(seen[key + ".charset"], "UTF-8") << run.output;
    EXPECT_EQ(seen[key + ".h2"], c.h2) << run.output;
    EXPECT_EQ(seen[key + ".h3"], c.h3) << run.output;
    EXPECT_EQ(seen[key + ".p"], c.p) << run.output;
  }
}

TEST_F(WadoTest, EncapsulatedPdfAnswersTheDocumentWhateverWasAsked) {
  // The document is 33 bytes long. DICOM values have an even length, so the stored element needs
  // one padding byte; for that reason the body is compared over the first 33 bytes and not as a
  // whole.
  const std::string pdf = "%PDF-1.4\n% a tiny document\n%%EOF\n";
  const std::string file = work / "pdf.dcm";
  testkit::WriteFile(file, vexo::testing::EncapsulatedPdfFile(pdf, {"1.2.826.0.1.3680043.2.1125.7.2",
                                                              "1.2.826.0.1.3680043.2.1125.7.3",
                                                              "1.2.826.0.1.3680043.2.1125.7.1"}));
  const std::string uid = Upload(file);
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  TAnswer a = Wado("objectUID=" + uid + "&contentType=image/jpeg", reader);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type"), "application/pdf");
  EXPECT_EQ(a.body.substr(0, pdf.size()), pdf);
  // Asking for image/jpeg still gave the PDF, but application/dicom is honoured and gives the file
  // that wraps it.
  a = Wado("objectUID=" + uid + "&contentType=application/dicom", reader);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/dicom");
}

TEST_F(WadoTest, TestInstancesAreRenderedWithoutDatabaseOrCacheControl) {
  const TTestDataList& items = TestDataList();
  std::string uid;
  // Takes the first entry whose data set can actually be built. If there were none, uid would stay
  // empty and the prefix check below would stop the test.
  for (int i = 0; i < items.GetCount() && uid.empty(); ++i)
    if (items.GetItem(i).BuildDataset()) uid = items.GetItem(i).SOPInstanceUID;
  ASSERT_TRUE(uid.starts_with("TESTINSTANCE")) << uid;
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  TAnswer a = Wado("objectUID=" + uid + "&columns=64&rows=64", reader);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type"), "image/jpeg");
  // A test image must not get the seven-day lifetime that stored objects have.
  EXPECT_EQ(a.Header("cache-control").find("604800"), std::string::npos);
  // FF D8 is the marker with which a JPEG stream starts.
  EXPECT_TRUE(a.body.starts_with("\xFF\xD8")) << "not a JPEG";
  // A test image has no stored file behind it, so there is nothing to send as application/dicom.
  // It is not looked up in the database either, which is why no access row appears.
  EXPECT_EQ(Wado("objectUID=" + uid + "&contentType=application/dicom", reader).status, 404);
  EXPECT_EQ(WadoRows(), 0);
}

TEST_F(WadoTest, VideoObjectsAnswerAnMp4ThatFfprobeAccepts) {
  VEXO_REQUIRE_VIDEO_TOOLS();
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  struct Case {
    const char* codec;
    const char* format;
    const char* syntax;
  } cases[] = {{"mpeg2video", "mpeg", testdata::kMPEG2MainLevelUID}, {"libx264", "h264", testdata::kH264HighProfileUID}};
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    testdata::TVideoSpec spec;
    spec.codec = c.codec;
    spec.format = c.format;
    // The default options belong to the MPEG-2 encoder and are dropped for libx264.
    if (std::string(c.codec) == "libx264") spec.options = "";
    const std::string video = work / ("source" + std::to_string(n));
    ASSERT_EQ(testdata::MakeTestVideo(video, spec), "");
    const std::string dicom = work / ("video" + std::to_string(n) + ".dcm");
    const std::string sop = "1.2.826.0.1.3680043.2.1125.9." + std::to_string(n);
    ASSERT_EQ(testdata::WrapVideoAsDicom(video, dicom, c.syntax, "1.2.826.0.1.3680043.2.1125.8." + std::to_string(n),
                                         sop, 50, spec),
              "");
    const std::string uid = Upload(dicom);
    TAnswer a = Wado("objectUID=" + uid, reader);
    // Relies on no converter being set at this point, in the second round too. That is why each
    // request below sets one just before and takes it back right after.
    EXPECT_EQ(a.status, 404) << "no video converter is set";
    SetGlobalVideoConverter(CreateVideoConverter(""));
    a = Wado("objectUID=" + uid, reader);
    // Taken back before the assertion, so that a failure which ends the test here does not leave a
    // converter behind for the tests that follow.
    SetGlobalVideoConverter(nullptr);
    ASSERT_EQ(a.status, 200) << c.codec << " " << a.body;
    EXPECT_EQ(a.Header("content-type"), "video/mp4");
    const std::string mp4 = Keep(a, "answer" + std::to_string(n) + ".mp4");
    auto probe = testkit::RunCommand("ffprobe -v error -show_entries format=format_name -of csv=p=0 " +
                                     ShellQuote(mp4) + " 2>&1");
    EXPECT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_NE(probe.output.find("mp4"), std::string::npos) << c.codec << ": " << probe.output;
    // A converter is available for this request, so a video would have been possible; the 406
    // shows that a frame was asked for and could not be decoded.
    SetGlobalVideoConverter(CreateVideoConverter(""));
    TAnswer frame = Wado("objectUID=" + uid + "&frameNumber=abc", reader);
    SetGlobalVideoConverter(nullptr);
    // An invalid frame number still asks for one rendered frame (the first), not
    // the video; no decoder reads a video frame, so that picture is refused rather
    // than answered blank.
    EXPECT_EQ(frame.status, 406) << c.codec << " " << frame.body;
    EXPECT_NE(frame.body.find(std::string("The pixel data cannot be decoded (Unsupported Read Transfer Syntax, "
                                          "transfer syntax ") + c.syntax + ")"),
              std::string::npos)
        << c.codec << " " << frame.body;
    EXPECT_NE(frame.Header("content-type"), "video/mp4") << c.codec;
  }
  // A single-frame image asked for as video is a one-frame MP4.
  const std::string ct = Upload(kWadoTestFiles + "CT_small.dcm");
  SetGlobalVideoConverter(CreateVideoConverter(""));
  TAnswer a = Wado("objectUID=" + ct + "&contentType=video/mp4", reader);
  SetGlobalVideoConverter(nullptr);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type"), "video/mp4");
  // With -count_frames ffprobe reads through the stream and counts, instead of trusting a number
  // in the container.
  auto probe = testkit::RunCommand("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                                   ShellQuote(Keep(a, "ct.mp4")) + " 2>&1");
  EXPECT_EQ(probe.exitCode, 0) << probe.output;
  EXPECT_EQ(Trim(probe.output), "1") << probe.output;
}

// Shows that the service really passes its conversions through the process's gate: with the limit
// at 1, the second request must be waiting in the gate while the first sits in the blocked
// converter.
TEST_F(WadoTest, VideoConversionsBeyondTheBoundWait) {
  VEXO_REQUIRE_VIDEO_TOOLS();
  testdata::TVideoSpec spec;
  const std::string video = work / "source.mpg";
  ASSERT_EQ(testdata::MakeTestVideo(video, spec), "");
  const std::string dicom = work / "video.dcm";
  ASSERT_EQ(testdata::WrapVideoAsDicom(video, dicom, testdata::kMPEG2MainLevelUID, "1.2.826.0.1.3680043.2.1125.8.9",
                                       "1.2.826.0.1.3680043.2.1125.9.9", 50, spec),
            "");
  const std::string uid = Upload(dicom);
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  auto blocking = std::make_shared<TBlockingVideoConverter>();
  // Converter and limit belong to the whole process, so both are remembered here and put back at
  // the end.
  auto previous = GlobalVideoConverter();
  SetGlobalVideoConverter(blocking);
  const int previousLimit = VideoConversionGate().Limit();
  VideoConversionGate().SetLimit(1);
  std::vector<std::thread> requests;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i)
    requests.emplace_back([&] {
      if (Wado("objectUID=" + uid, reader).status == 200) ++ok;
    });
  // EXPECT and not ASSERT: leaving the test here would destroy threads that have not been joined,
  // which ends the process, and would skip putting the converter and the limit back.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return blocking->running.load() == 1 && VideoConversionGate().Waiting() == 1; }));
  blocking->release = true;
  for (auto& t : requests) t.join();
  // Restored after the joins, because a request still running could otherwise meet the old
  // converter or the old limit.
  SetGlobalVideoConverter(previous);
  VideoConversionGate().SetLimit(previousLimit);
  // Two finished conversions show that the waiting request was neither dropped nor served with the
  // first one's result; it ran its own once the slot was free.
  EXPECT_EQ(blocking->done.load(), 2);
  EXPECT_EQ(blocking->most.load(), 1);
  EXPECT_EQ(ok.load(), 2);
}

}  // namespace
}  // namespace vexo
