// The preview creator over a real database (embedded Firebird) and storage folder:
// objects are saved through the object saver, previews made by the creator with
// an injected clock and pause, so no test waits for the 20 s of completion.
#include "storage/PreviewCreator.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "imaging/VideoConverter.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "storage/DiskFileStore.h"
#include "storage/SaveDicomData.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/imaging/CompressedTestFiles.h"
#include "testkit/imaging/VideoTestData.h"

namespace vexo {
namespace {

const char kPydicomTestFiles[] = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";
constexpr double kMs = 1.0 / 86400000;

// The identifying elements of an object of its own series (series + ".1" its instance).
void PutIdentity(TFileDicomDataset& ds, const char* cls, const std::string& series, const std::string& name) {
  auto put = [&](uint32_t tag, const std::string& v) { ds.AddNewElement(tag)->AddString(v); };
  put(tagSOPClassUID, cls);
  put(tagSOPInstanceUID, series + ".1");
  put(tagPatientName, name);
  put(tagPatientID, name.substr(0, 3) + "-1");
  put(tagStudyInstanceUID, series + ".0");
  put(tagSeriesInstanceUID, series);
}

std::unique_ptr<TMemoryStream> SaveObject(TFileDicomDataset& ds, const char* cls, const std::string& series) {
  auto out = std::make_unique<TMemoryStream>();
  ds.SaveToStreamAs(*out, cls, series + ".1", TExplicitVRLittleEndian);
  return out;
}

// An encapsulated PDF object (no pixel data).
std::unique_ptr<TMemoryStream> MakePdfObject(const std::string& series) {
  const char cls[] = "1.2.840.10008.5.1.4.1.1.104.1";
  TFileDicomDataset ds;
  PutIdentity(ds, cls, series, "PDF^DOC");
  ds.AddNewElement(tagModality)->AddString("DOC");
  ds.AddNewElement(tagMIMETypeOfEncapsulatedDocument)->AddString("application/pdf");
  return SaveObject(ds, cls, series);
}

// A CT object without pixel data and with 3 bits allocated: no picture can be made.
std::unique_ptr<TMemoryStream> MakeBrokenImage(const std::string& series) {
  const char cls[] = "1.2.840.10008.5.1.4.1.1.2";
  TFileDicomDataset ds;
  PutIdentity(ds, cls, series, "BROKEN^IMAGE");
  ds.AddNewElement(tagPhotometricInterpretation)->AddString("MONOCHROME2");
  for (auto [tag, v] : {std::pair{tagSamplesPerPixel, 1}, {tagRows, 4000}, {tagColumns, 4000}, {tagBitsAllocated, 3},
                        {tagBitsStored, 3}, {tagHighBit, 2}, {tagPixelRepresentation, 0}})
    ds.AddNewElement(tag)->AddInteger(v);
  return SaveObject(ds, cls, series);
}

std::unique_ptr<TStream> OpenTestFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? nullptr : std::make_unique<TFileStream>(fd);
}

class PreviewCreatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dbtest::OpenFacade(fresh_.path);
    auto store = std::make_unique<TDiskFileStore>();
    root_ = dir_ / "store";
    testkit::RunCommand("mkdir -p " + testkit::ShellQuote(root_));
    store->SetPath(root_);
    store->SetPathID("0001");
    store->AddRoot("0001", root_);
    storage_.AddFileStore(std::move(store));
    creator_ = std::make_shared<TDBPreviewCreator>();
    creator_->SetDB(db_.get());
    creator_->SetStorageControler(&storage_);
    creator_->SetClock(clock_);
    // Each pause moves the creator's clock on by its length.
    creator_->SetPause([this](long ms) {
      ++pauses_;
      clock_.Advance(ms * kMs);
      return true;
    });
    SetGlobalVideoConverter(CreateVideoConverter("ffmpeg"));
  }
  void TearDown() override {
    creator_->Stop();
    SetGlobalVideoConverter(nullptr);
    if (HasFailure()) {
      std::vector<std::string> lines;
      ServerLog().GetLogLines(lines);
      for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
        std::fprintf(stderr, "log: %s\n", lines[i].c_str());
    }
  }

  // Saves a Part 10 object through a saver that tells the creator of new series;
  // the series' UID.
  std::string Save(TStream& object) {
    TSaveDicomData saver(*db_, storage_);
    saver.SetPreviewQueue(creator_.get());
    object.Seek(0, soBeginning);
    EXPECT_EQ(saver.SaveDicomFileData(object, "MODALITY"), DSSuccess);
    return saver.SeriesInstanceUID();
  }
  std::string SaveFile(const std::string& path) {
    auto stream = OpenTestFile(path);
    EXPECT_TRUE(stream) << path;
    return stream ? Save(*stream) : std::string();
  }
  std::string Preview(const std::string& series) {
    auto row = db_->GetDatasetByField("DICOMSERIES", "DCM20000E", series);
    return row ? row->FieldByName("PREVIEW")->GetAsString() : "(no row)";
  }
  std::string SeriesDir(const std::string& series) {
    auto row = db_->GetDatasetByField("DICOMSERIES", "DCM20000E", series);
    return row ? storage_.GetLocalFileName(row->FieldByName("URLPATH")->GetAsString()) : "";
  }
  // The LASTUPDATE of the series' newest instance.
  TDateTime NewestInstanceTime(const std::string& series) {
    auto rows = db_->GetDatasetsByField("DICOMINSTAN", "DCM20000E", series, 1, "LASTUPDATE DESC");
    return rows->GetItem(0).FieldByName("LASTUPDATE")->GetAsDateTime();
  }
  bool LogHas(const std::string& text) {
    std::vector<std::string> lines;
    ServerLog().GetLogLines(lines);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  testkit::TTempDir dir_;
  dbtest::TFreshDatabase fresh_;
  std::unique_ptr<TDBInterface> db_;
  TStorageControler storage_;
  std::string root_;
  TFixedClock clock_{NowUTC()};
  int pauses_ = 0;
  std::shared_ptr<TDBPreviewCreator> creator_;
};

TEST_F(PreviewCreatorTest, ASingleImageGetsItsPreviewTwentySecondsAfterItArrived) {
  VEXO_REQUIRE_DATA(kPydicomTestFiles);
  const std::string series = SaveFile(std::string(kPydicomTestFiles) + "CT_small.dcm");
  EXPECT_EQ(creator_->QueuedSeries(), std::vector<std::string>{series});  // told by the saver
  clock_.Set(NewestInstanceTime(series));
  creator_->HandleSeries(series);
  EXPECT_EQ(pauses_, 21);  // complete once more than 20 s have passed
  EXPECT_EQ(Preview(series), series + ".jpg");
  const std::string jpeg = testkit::ReadFile(SeriesDir(series) + series + ".jpg");
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
}

TEST_F(PreviewCreatorTest, ASeriesThatNeverSettlesIsRenderedAfterThirtyPauses) {
  VEXO_REQUIRE_DATA(kPydicomTestFiles);
  const std::string series = SaveFile(std::string(kPydicomTestFiles) + "CT_small.dcm");
  clock_.Set(NewestInstanceTime(series));
  creator_->SetPause([this](long) {
    ++pauses_;  // time stands still: the series never counts as complete
    return true;
  });
  creator_->HandleSeries(series);
  EXPECT_EQ(pauses_, 30);
  EXPECT_EQ(Preview(series), series + ".jpg");
}

TEST_F(PreviewCreatorTest, SeriesIsCompleteAfterAPauseOfThreeIntervals) {
  VEXO_REQUIRE_DATA(kPydicomTestFiles);
  const std::string series = SaveFile(std::string(kPydicomTestFiles) + "CT_small.dcm");
  auto rows = db_->GetDatasetsByField("DICOMINSTAN", "DCM20000E", series, 1);
  const std::string first = rows->GetItem(0).FieldByName("ID")->GetAsString();
  const TDateTime t0 = NewestInstanceTime(series);
  struct TCase {
    double secondRowAt;  // seconds after the first row; < 0: no second row
    double now;          // seconds after the first row
    bool complete;
  } cases[] = {
      {-1, 19.9, false}, {-1, 20.1, true},  // one instance: 20 s
      {5, 19.9, false},  {5, 20.1, true},   // gap 5 s: 15 s after the newest
      {1, 3.9, false},   {1, 4.1, true},    // a steady stream: three times its gap
  };
  std::string second;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.secondRowAt) + " / " + std::to_string(c.now));
    if (c.secondRowAt >= 0 && second.empty()) {
      second = dbtest::InsertRow(*db_, "DICOMINSTAN", {{"DCM20000E", series}, {"DCM080018", series + ".99"}});
    }
    ASSERT_TRUE(db_->SetLastUpdate("DICOMINSTAN", first, t0));
    if (!second.empty()) { ASSERT_TRUE(db_->SetLastUpdate("DICOMINSTAN", second, t0 + c.secondRowAt / 86400)); }
    clock_.Set(t0 + c.now / 86400);
    EXPECT_EQ(creator_->IsSeriesComplete(series), c.complete);
  }
  // A series without instance rows waits for nothing.
  EXPECT_TRUE(creator_->IsSeriesComplete("1.2.3.4.5.6.7"));
}

TEST_F(PreviewCreatorTest, ObjectsWithoutImagesGetTheirMediaWord) {
  VEXO_REQUIRE_DATA(kPydicomTestFiles);
  auto pdf = MakePdfObject("1.2.826.0.1.3680043.2.1143.104");
  struct TCase {
    std::string name, series, word;
  } cases[] = {
      {"structured report", SaveFile(std::string(kPydicomTestFiles) + "test-SR.dcm"), "SR"},
      {"encapsulated PDF", Save(*pdf), "PDF"},
  };
  clock_.Set(NowUTC() + 1);  // long after: complete at once
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    creator_->HandleSeries(c.series);
    EXPECT_EQ(Preview(c.series), c.word);
    EXPECT_NE(testkit::MissingFiles({SeriesDir(c.series) + c.series + ".jpg"}), "");
  }
  EXPECT_EQ(pauses_, 0);
}

TEST_F(PreviewCreatorTest, AnImageWithoutPictureKeepsImageAndWarns) {
  const std::string uid = "1.2.826.0.1.3680043.2.1143.55";
  auto broken = MakeBrokenImage(uid);
  const std::string series = Save(*broken);
  clock_.Set(NowUTC() + 1);
  creator_->HandleSeries(series);
  EXPECT_EQ(Preview(series), "IMAGE");
  EXPECT_TRUE(LogHas("[DBPreviewCreator] Failed to build dicom preview. SeriesUID: " + uid + "."));
}

// No picture can be made of compressed pixel data (no decoder is installed): such
// a series keeps its media word and gets no preview file, never a blank picture.
TEST_F(PreviewCreatorTest, CompressedImagesGetNoPreviewPicture) {
  VEXO_REQUIRE_TOOL("dcmodify");
  clock_.Set(NowUTC() + 1);
  int n = 0;
  for (const testdata::TCompressedTestFile& c : testdata::kCompressedTestFiles) {
    const std::string source = testdata::kPydicomTestFiles + c.File;
    VEXO_REQUIRE_DATA(source);
    SCOPED_TRACE(c.File);
    const std::string root = "1.2.826.0.1.3680043.2.1143.72.9." + std::to_string(++n);
    const std::string file = dir_ / ("compressed" + std::to_string(n) + ".dcm");
    ASSERT_EQ(testdata::CopyWithOwnUIDs(source, file, root), "");
    const std::string series = SaveFile(file);
    ASSERT_EQ(series, root + ".2");
    creator_->HandleSeries(series);
    EXPECT_EQ(Preview(series), "IMAGE");
    EXPECT_NE(testkit::MissingFiles({SeriesDir(series) + series + ".jpg"}), "") << "a preview picture was written";
    EXPECT_TRUE(LogHas("[DBPreviewCreator] Failed to build dicom preview. SeriesUID: " + series + "."));
  }
  // A native image of the same run still gets its picture.
  const std::string ct = SaveFile(std::string(kPydicomTestFiles) + "CT_small.dcm");
  creator_->HandleSeries(ct);
  EXPECT_EQ(Preview(ct), ct + ".jpg");
}

TEST_F(PreviewCreatorTest, AnExistingPreviewFileIsLeftAndRecorded) {
  VEXO_REQUIRE_DATA(kPydicomTestFiles);
  const std::string series = SaveFile(std::string(kPydicomTestFiles) + "CT_small.dcm");
  const std::string file = SeriesDir(series) + series + ".jpg";
  testkit::WriteFile(file, "kept");
  clock_.Set(NowUTC() + 1);
  creator_->HandleSeries(series);
  EXPECT_EQ(Preview(series), series + ".jpg");
  EXPECT_EQ(testkit::ReadFile(file), "kept");
}

TEST_F(PreviewCreatorTest, VideoObjectsGetThumbnails) {
  VEXO_REQUIRE_VIDEO_TOOLS();
  struct TCase {
    std::string name, ts;
    testdata::TVideoSpec spec;
  } cases[] = {{"MPEG-2", testdata::kMPEG2MainLevelUID, {}},
               {"H.264", testdata::kH264HighProfileUID, {"libx264", "h264", 64, 48, 25, 2, 12, ""}}};
  int n = 0;
  clock_.Set(NowUTC() + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "1.2.826.0.1.3680043.2.1143.7" + std::to_string(++n);
    ASSERT_EQ(testdata::MakeTestVideo(dir_ / "video", c.spec), "");
    ASSERT_EQ(testdata::WrapVideoAsDicom(dir_ / "video", dir_ / "video.dcm", c.ts, uid, uid + ".1", 50, c.spec), "");
    const std::string series = SaveFile(dir_ / "video.dcm");
    creator_->HandleSeries(series);
    EXPECT_EQ(Preview(series), series + ".jpg");
    const std::string jpeg = testkit::ReadFile(SeriesDir(series) + series + ".jpg");
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  }
  // Without a converter a video keeps its word.
  SetGlobalVideoConverter(nullptr);
  testdata::TVideoSpec spec;
  ASSERT_EQ(testdata::MakeTestVideo(dir_ / "video", spec), "");
  const std::string uid = "1.2.826.0.1.3680043.2.1143.79";
  ASSERT_EQ(testdata::WrapVideoAsDicom(dir_ / "video", dir_ / "video.dcm", testdata::kMPEG2MainLevelUID, uid,
                                       uid + ".1", 50, spec),
            "");
  const std::string series = SaveFile(dir_ / "video.dcm");
  creator_->HandleSeries(series);
  EXPECT_EQ(Preview(series), "VIDEO");
}

TEST_F(PreviewCreatorTest, SweepQueuesSeriesOfTheLastDayWithoutPreview) {
  auto a = MakePdfObject("1.2.826.0.1.3680043.2.1143.201");
  auto b = MakePdfObject("1.2.826.0.1.3680043.2.1143.202");
  auto c = MakePdfObject("1.2.826.0.1.3680043.2.1143.203");
  const std::string recent = Save(*a), old = Save(*b), done = Save(*c);
  TFixedClock now{NowUTC()};
  creator_->SetClock(now);
  auto row = db_->GetDatasetByField("DICOMSERIES", "DCM20000E", old);
  ASSERT_TRUE(db_->SetLastUpdate("DICOMSERIES", row->FieldByName("ID")->GetAsString(), now.UtcNow() - 2));
  row = db_->GetDatasetByField("DICOMSERIES", "DCM20000E", done);
  row->FieldByName("PREVIEW")->SetAsString("PDF");
  ASSERT_TRUE(db_->UpdateDataset("DICOMSERIES", *row));
  auto queued = [&] {
    creator_->Stop();  // not started: nothing runs
    auto q = creator_->QueuedSeries();
    std::sort(q.begin(), q.end());
    return q;
  };
  const auto savedQueue = queued();  // the saver queued all three
  ASSERT_EQ(savedQueue.size(), 3u);
  auto fresh = std::make_shared<TDBPreviewCreator>();
  fresh->SetDB(db_.get());
  fresh->SetClock(now);
  fresh->ScanDBForMissingPreviews();
  EXPECT_EQ(fresh->QueuedSeries(), std::vector<std::string>{recent});
}

// The preview's file name is made of the Series Instance UID: a value that is no
// UID never names a file.
TEST_F(PreviewCreatorTest, OnlyAValidUIDNamesThePreviewFile) {
  VEXO_REQUIRE_DATA(kPydicomTestFiles);
  const std::string series = SaveFile(std::string(kPydicomTestFiles) + "CT_small.dcm");
  auto row = db_->GetDatasetByField("DICOMSERIES", "DCM20000E", series);
  const std::string url = row->FieldByName("URLPATH")->GetAsString();
  for (const std::string bad : {"../../../escaped", "1.2.3/../../x", "1.2.a"}) {
    SCOPED_TRACE(bad);
    auto stream = OpenTestFile(std::string(kPydicomTestFiles) + "CT_small.dcm");
    EXPECT_EQ(creator_->BuildPreview(url, bad, *stream), "IMAGE");
  }
  EXPECT_EQ(testkit::RunCommand("find " + testkit::ShellQuote(dir_.Path()) + " -name '*.jpg'").output, "");
  auto stream = OpenTestFile(std::string(kPydicomTestFiles) + "CT_small.dcm");
  EXPECT_EQ(creator_->BuildPreview(url, series, *stream), series + ".jpg");
}

// The thread itself: a failed pass does not end it, a queued series is rendered, and a
// saver that still holds the creator after its stop only adds to the queue.
TEST_F(PreviewCreatorTest, RunningCreatorRendersQueuedSeries) {
  VEXO_REQUIRE_DATA(kPydicomTestFiles);
  clock_.Set(NowUTC() + 1);
  creator_->Start();
  // A series whose row has gone ends its pass with a warning; the thread goes on.
  creator_->QueueSeries("1.2.826.0.1.3680043.2.1143.404");
  EXPECT_TRUE(testkit::WaitUntil([&] { return LogHas("[DBPreviewCreator] Error while creating preview. Message: "); }));
  const std::string series = SaveFile(std::string(kPydicomTestFiles) + "CT_small.dcm");
  EXPECT_TRUE(testkit::WaitUntil([&] { return Preview(series) == series + ".jpg"; })) << Preview(series);
  creator_->Stop();
  std::shared_ptr<IPreviewQueue> heldBySaver = creator_;
  creator_.reset();
  heldBySaver->QueueSeries("1.2.3.4");  // still valid: nothing runs, nothing breaks
  creator_ = std::static_pointer_cast<TDBPreviewCreator>(std::move(heldBySaver));
  EXPECT_EQ(creator_->QueuedSeries(), std::vector<std::string>{"1.2.3.4"});
}

}  // namespace
}  // namespace vexo
