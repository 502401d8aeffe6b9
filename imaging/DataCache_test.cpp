#include "imaging/DataCache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "imaging/VideoConverter.h"
#include "base/StorageControler.h"
#include "testkit/TestKit.h"
#include "testkit/imaging/CacheTestStore.h"
#include "testkit/imaging/LargeObjectFile.h"
#include "testkit/imaging/VideoTestData.h"

namespace vexo {
namespace {

const std::string kPydicomFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";
const std::string kExplicitLittle = "1.2.840.10008.1.2.1";

struct TCacheFixture {
  TCacheFixture() {
    auto owned = std::make_unique<testdata::TCacheTestStore>();
    store = owned.get();
    storage.AddFileStore(std::move(owned));
    cache.SetStorageControler(&storage);
  }
  static std::string Url(const std::string& file, int copy = 0) {
    return "test:" + kPydicomFiles + file + "#" + std::to_string(copy);
  }

  TFixedClock clock{45000};
  TStorageControler storage;
  testdata::TCacheTestStore* store;
  TDataCache cache{&clock};
};

// The smallest capacity whose rounded 90 % is exactly `total`.
int64_t CapacityWithNinetyPercent(int64_t total) {
  for (int64_t c = static_cast<int64_t>(total / 0.9) - 3;; ++c)
    if (std::llround(static_cast<double>(c) * 0.9) == total) return c;
}

TEST(DataCache, DisabledUntilAStorageControlerIsSet) {
  VEXO_REQUIRE_DATA(kPydicomFiles + "CT_small.dcm");
  TDataCache cache;
  EXPECT_EQ(cache.GetMaxImageCacheSize(), TDataCache::kDefaultCapacity);
  EXPECT_EQ(cache.AcquireImage(TCacheFixture::Url("CT_small.dcm")), nullptr);
  EXPECT_FALSE(cache.ReleaseImage(TCacheFixture::Url("CT_small.dcm")));
}

TEST(DataCache, CountsUsesAndKeepsIdleImages) {
  VEXO_REQUIRE_DATA(kPydicomFiles + "CT_small.dcm");
  TCacheFixture f;
  const std::string url = f.Url("CT_small.dcm");
  EXPECT_FALSE(f.cache.ReleaseImage(url));  // never acquired
  TDicomImage* first = f.cache.AcquireImage(url);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Rows, 128);
  EXPECT_EQ(f.cache.AcquireImage(url), first);
  EXPECT_EQ(f.store->Opened.load(), 1);
  EXPECT_EQ(f.cache.GetItemUsers(url), 2);
  const int64_t size = f.cache.GetItemSize(url);
  EXPECT_EQ(size, static_cast<int64_t>(std::filesystem::file_size(kPydicomFiles + "CT_small.dcm")) +
                      first->GetMemorySize());
  EXPECT_EQ(f.cache.GetTotalSize(), size);

  EXPECT_TRUE(f.cache.ReleaseImage(url));
  EXPECT_EQ(f.cache.GetItemUsers(url), 1);
  EXPECT_TRUE(f.cache.ReleaseImage(url));
  EXPECT_EQ(f.cache.GetItemUsers(url), 0);  // idle but cached
  EXPECT_EQ(f.cache.AcquireImage(url), first);
  EXPECT_EQ(f.store->Opened.load(), 1);
  EXPECT_TRUE(f.cache.ReleaseImage(url));
}

TEST(DataCache, MissingOrUnreadableFilesCacheNothing) {
  VEXO_REQUIRE_DATA(kPydicomFiles + "CT_small.dcm");
  TCacheFixture f;
  testkit::TTempDir dir;
  const std::string garbage = dir.Path() + "/garbage.dcm";
  testkit::WriteFile(garbage, std::string(16, 'x'));
  EXPECT_EQ(f.cache.AcquireImage("test:/nonexistent/file.dcm"), nullptr);
  EXPECT_EQ(f.cache.AcquireImage("nosuchscheme:x"), nullptr);
  EXPECT_EQ(f.cache.GetItemCount(), 0u);
  EXPECT_FALSE(f.cache.ReleaseImage("test:/nonexistent/file.dcm"));
}

// An idle item bigger than a fifth of the capacity goes at its last release; one
// exactly a fifth stays.
TEST(DataCache, DropsIdleItemsBiggerThanAFifthOfTheCapacity) {
  VEXO_REQUIRE_DATA(kPydicomFiles + "CT_small.dcm");
  struct TCase {
    int64_t extra;  // capacity = 5 x size + extra
    bool stays;
  };
  for (const TCase c : {TCase{0, true}, TCase{-1, false}, TCase{1000, true}}) {
    TCacheFixture f;
    const std::string url = f.Url("CT_small.dcm");
    ASSERT_NE(f.cache.AcquireImage(url), nullptr);
    ASSERT_NE(f.cache.AcquireImage(url), nullptr);
    const int64_t size = f.cache.GetItemSize(url);
    f.cache.SetMaxImageCacheSize(5 * size + c.extra);
    EXPECT_TRUE(f.cache.ReleaseImage(url));
    EXPECT_EQ(f.cache.GetItemCount(), 1u) << "an item in use stays, extra " << c.extra;
    EXPECT_TRUE(f.cache.ReleaseImage(url));
    EXPECT_EQ(f.cache.GetItemCount(), c.stays ? 1u : 0u) << "extra " << c.extra;
    EXPECT_EQ(f.cache.GetTotalSize(), c.stays ? size : 0);
  }
}

// Six copies of one file, last used in the order 0..5 (all idle).
struct TSixItems : TCacheFixture {
  TSixItems() {
    for (int i = 0; i < 6; ++i) {
      clock.Set(45000 + i + 1);
      EXPECT_NE(cache.AcquireImage(Url("CT_small.dcm", i)), nullptr);
      EXPECT_TRUE(cache.ReleaseImage(Url("CT_small.dcm", i)));
    }
    size = cache.GetItemSize(Url("CT_small.dcm", 0));
  }
  bool Cached(int i) const { return cache.GetItemSize(Url("CT_small.dcm", i)) >= 0; }
  int64_t size = 0;
};

TEST(DataCache, EvictsOnlyFromNinetyPercentAndSkipsItemsInUse) {
  VEXO_REQUIRE_DATA(kPydicomFiles + "CT_small.dcm");
  TSixItems f;
  ASSERT_EQ(f.cache.GetTotalSize(), 6 * f.size);

  // Item 1 is held and made the oldest: an eviction must pass over it.
  f.clock.Set(45000);
  ASSERT_NE(f.cache.AcquireImage(f.Url("CT_small.dcm", 1)), nullptr);
  ASSERT_NE(f.cache.AcquireImage(f.Url("CT_small.dcm", 1)), nullptr);

  // One byte below the rounded 90 %: no eviction.
  f.cache.SetMaxImageCacheSize(CapacityWithNinetyPercent(6 * f.size + 1));
  EXPECT_TRUE(f.cache.ReleaseImage(f.Url("CT_small.dcm", 1)));
  EXPECT_EQ(f.cache.GetItemCount(), 6u);

  // Exactly at it: the oldest idle item goes (10 % of the capacity is less than
  // one item), the held one stays, and the walk stops there.
  const int64_t capacity = CapacityWithNinetyPercent(6 * f.size);
  ASSERT_LT(std::llround(capacity * 0.1), f.size);
  ASSERT_LE(5 * f.size, capacity);
  f.cache.SetMaxImageCacheSize(capacity);
  EXPECT_TRUE(f.cache.ReleaseImage(f.Url("CT_small.dcm", 5)));  // stamps item 5 as newest
  EXPECT_EQ(f.cache.GetItemCount(), 5u);
  EXPECT_TRUE(f.Cached(1));
  EXPECT_FALSE(f.Cached(0));
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(f.Cached(i)) << i;
  EXPECT_EQ(f.cache.GetTotalSize(), 5 * f.size);
  EXPECT_EQ(f.cache.GetItemUsers(f.Url("CT_small.dcm", 1)), 1);
}

TEST(DataCache, EvictionFreesUpToTenPercentOldestFirst) {
  VEXO_REQUIRE_DATA(kPydicomFiles + "CT_small.dcm");
  TSixItems f;
  // Capacity 6 x size: the total is above 90 %, 10 % is 0.6 items, so each
  // release drops exactly the oldest idle item.
  f.cache.SetMaxImageCacheSize(6 * f.size);
  f.clock.Set(45010);
  ASSERT_NE(f.cache.AcquireImage(f.Url("CT_small.dcm", 3)), nullptr);
  EXPECT_TRUE(f.cache.ReleaseImage(f.Url("CT_small.dcm", 3)));
  EXPECT_EQ(f.cache.GetItemCount(), 5u);
  EXPECT_FALSE(f.Cached(0));
  // Now 5 x size is 83 %: below 90 %, nothing more goes.
  EXPECT_TRUE(f.cache.ReleaseImage(f.Url("CT_small.dcm", 3)));
  EXPECT_EQ(f.cache.GetItemCount(), 5u);

  // 10 % of a capacity of 10 x size is one item: a release at 90 % frees exactly
  // one more (the oldest idle, item 1).
  f.cache.SetMaxImageCacheSize(5 * f.size * 10 / 9);
  ASSERT_NE(f.cache.AcquireImage(f.Url("CT_small.dcm", 4)), nullptr);
  EXPECT_TRUE(f.cache.ReleaseImage(f.Url("CT_small.dcm", 4)));
  EXPECT_FALSE(f.Cached(1));
  EXPECT_EQ(f.cache.GetItemCount(), 4u);
}

TEST(DataCache, EvictionWithEveryItemInUseRemovesNothing) {
  VEXO_REQUIRE_DATA(kPydicomFiles + "CT_small.dcm");
  TSixItems f;
  for (int i = 0; i < 6; ++i) {
    ASSERT_NE(f.cache.AcquireImage(f.Url("CT_small.dcm", i)), nullptr);
    ASSERT_NE(f.cache.AcquireImage(f.Url("CT_small.dcm", i)), nullptr);
  }
  f.cache.SetMaxImageCacheSize(6 * f.size);  // far above 90 %
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(f.cache.ReleaseImage(f.Url("CT_small.dcm", i)));
  EXPECT_EQ(f.cache.GetItemCount(), 6u);
  EXPECT_EQ(f.cache.GetTotalSize(), 6 * f.size);
}

TEST(DataCache, ConcurrentRequestsForOneObjectLoadItOnce) {
  VEXO_REQUIRE_DATA(kPydicomFiles + "CT_small.dcm");
  TCacheFixture f;
  const std::string url = f.Url("CT_small.dcm");
  f.store->CloseGate();
  TDicomImage* images[2] = {nullptr, nullptr};
  std::thread first([&] { images[0] = f.cache.AcquireImage(url); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return f.store->Opened.load() == 1; }));
  // The first load is inside the file store; the second request misses the
  // table and waits for the load lock.
  std::thread second([&] { images[1] = f.cache.AcquireImage(url); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return f.cache.GetPendingLoads() == 2; }));
  f.store->OpenGate();
  first.join();
  second.join();
  ASSERT_NE(images[0], nullptr);
  EXPECT_EQ(images[0], images[1]);
  EXPECT_EQ(f.store->Opened.load(), 1);
  EXPECT_EQ(f.cache.GetItemUsers(url), 2);
  EXPECT_EQ(f.cache.GetItemCount(), 1u);
}

// The stored form and the decompressed form of one object are cached apart, and a
// release counts against the form it names.
TEST(DataCache, KeyIncludesTheTransferSyntaxMode) {
  VEXO_REQUIRE_DATA(kPydicomFiles + "SC_rgb_jpeg_dcmtk.dcm");
  TCacheFixture f;
  const std::string url = f.Url("SC_rgb_jpeg_dcmtk.dcm");
  const std::vector<std::string> nativeOnly{kExplicitLittle};
  TDicomImage* stored = f.cache.AcquireImage(url);
  ASSERT_NE(stored, nullptr);
  TDicomImage* native = f.cache.AcquireImage(url, &nativeOnly);
  ASSERT_NE(native, nullptr);
  EXPECT_NE(stored, native);
  EXPECT_GT(stored->PixelData->TransferSyntax, TExplicitVRBigEndian);
  EXPECT_EQ(f.cache.GetItemCount(), 2u);

  // A list that accepts the stored syntax keeps it as stored.
  const std::vector<std::string> acceptsJpeg{kExplicitLittle, "1.2.840.10008.1.2.4.50"};
  TDicomImage* passThrough = f.cache.AcquireImage(url, &acceptsJpeg);
  const std::vector<std::string> sameListReordered{"1.2.840.10008.1.2.4.50", kExplicitLittle};
  ASSERT_NE(passThrough, nullptr);
  EXPECT_GT(passThrough->PixelData->TransferSyntax, TExplicitVRBigEndian);
  EXPECT_NE(passThrough, stored);
  EXPECT_EQ(f.cache.AcquireImage(url, &sameListReordered), passThrough);  // the list's order does not matter
  EXPECT_TRUE(f.cache.ReleaseImage(url, &acceptsJpeg));
  EXPECT_EQ(f.cache.GetItemUsers(url, &acceptsJpeg), 1);

  EXPECT_TRUE(f.cache.ReleaseImage(url, &nativeOnly));
  EXPECT_EQ(f.cache.GetItemUsers(url, &nativeOnly), 0);
  EXPECT_EQ(f.cache.GetItemUsers(url), 1);
  const std::vector<std::string> otherList{"1.2.840.10008.1.2.4.70"};
  EXPECT_FALSE(f.cache.ReleaseImage(url, &otherList));
}

TEST(DataCache, CachedImageReleasesExactlyOnce) {
  VEXO_REQUIRE_DATA(kPydicomFiles + "CT_small.dcm");
  auto cache = std::make_shared<TDataCache>();
  TStorageControler storage;
  storage.AddFileStore(std::make_unique<testdata::TCacheTestStore>());
  cache->SetStorageControler(&storage);
  const std::string url = TCacheFixture::Url("CT_small.dcm");
  {
    TCachedImage outer(cache, url);
    ASSERT_TRUE(outer);
    try {
      TCachedImage inner(cache, url);
      EXPECT_EQ(cache->GetItemUsers(url), 2);
      throw std::runtime_error("request failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(cache->GetItemUsers(url), 1);
  }
  EXPECT_EQ(cache->GetItemUsers(url), 0);
  TCachedImage missing(cache, "test:/nonexistent#1");
  EXPECT_FALSE(missing);
  TCachedImage noCache(nullptr, url);
  EXPECT_FALSE(noCache);
}

// A small H.264 object takes the large-video road under a lowered threshold:
// frames come from the temporary MP4 as RGB; asked for in its stored form it keeps
// its pixel data.
// A stored object above the streamed threshold is cached without its pixel
// data: acquiring it reads the data set (kilobytes), and a frame decoded or
// asked for reads that frame's bytes alone, wherever it lies in the file.
TEST(DataCache, LargeObjectsKeepTheirPixelDataInTheFile) {
  testkit::TTempDir dir;
  const std::string file = dir / "large.dcm";
  constexpr int kRows = 256, kColumns = 256, kFrames = 100;
  constexpr int64_t kFrameBytes = int64_t{kRows} * kColumns * 2;
  testdata::WriteLargeObjectFile(file, kRows, kColumns, kFrames);
  const int64_t fileSize = static_cast<int64_t>(std::filesystem::file_size(file));
  ASSERT_GT(fileSize, kFrames * kFrameBytes);
  TCacheFixture f;
  f.cache.SetStreamedPixelDataThreshold(kFrameBytes * 4);
  const std::string url = "test:" + file;
  TCachedImage cached(std::shared_ptr<TDataCache>(&f.cache, [](TDataCache*) {}), url);
  ASSERT_TRUE(cached);
  TDicomImage& image = *cached.Image();
  EXPECT_EQ(image.NumberOfFrames, kFrames);
  ASSERT_NE(image.PixelData, nullptr);
  EXPECT_EQ(image.PixelData->GetCount(), kFrames);
  // The data set alone: a few read buffers of 64 KiB, not the 12.5 MiB of frames.
  EXPECT_LE(f.store->BytesRead.load(), 4 * 65536);
  // The item holds the data set besides the decoded frames, not the file.
  EXPECT_LT(f.cache.GetItemSize(url) - image.GetMemorySize(), 65536);

  for (int frame : {0, 67, kFrames - 1}) {
    const int64_t before = f.store->BytesRead.load();
    const int32_t* samples = image.GetLumFrame(frame);
    ASSERT_NE(samples, nullptr) << frame;
    EXPECT_EQ(image.Status.load(), disOK);
    bool same = true;
    for (int64_t i = 0; i < int64_t{kRows} * kColumns && same; ++i)
      same = samples[i] == testdata::LargeObjectSample(frame, i);
    EXPECT_TRUE(same) << "frame " << frame;
    EXPECT_LE(f.store->BytesRead.load() - before, kFrameBytes + 2 * 65536) << frame;
  }
  // The frame as stored, for DICOMweb.
  auto* stored = dynamic_cast<TStoredFramesDataElement*>(image.PixelData);
  ASSERT_NE(stored, nullptr);
  TBytes bytes;
  ASSERT_TRUE(stored->ReadStoredFrame(kFrames - 1, bytes));
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), kFrameBytes);
  EXPECT_EQ(bytes[2] | bytes[3] << 8, testdata::LargeObjectSample(kFrames - 1, 1));
  EXPECT_FALSE(stored->ReadStoredFrame(kFrames, bytes));
  // Writing the data set reads the pixel data whole: the file comes out the same.
  THugeStream copy(1 << 20);
  dynamic_cast<TFileDicomDataset*>(image.Dataset)->SaveToStream(copy);
  EXPECT_EQ(copy.GetSize(), fileSize);
  EXPECT_LT(f.store->BytesRead.load(), fileSize * 2);
}

TEST(DataCache, LargeVideoIsStreamedFromATemporaryFile) {
  VEXO_REQUIRE_VIDEO_TOOLS();
  testkit::TTempDir dir;
  testdata::TVideoSpec spec;
  spec.codec = "libx264";
  // MPEG-TS: the stream reader seeks by time, which a raw elementary stream has not.
  spec.format = "mpegts";
  spec.options = "";
  const std::string video = dir.Path() + "/clip.ts";
  ASSERT_EQ(testdata::MakeTestVideo(video, spec), "");
  const std::string dcm = dir.Path() + "/clip.dcm";
  ASSERT_EQ(testdata::WrapVideoAsDicom(video, dcm, testdata::kH264HighProfileUID, "1.2.3.4", "1.2.3.4.1", 50, spec),
            "");
  SetGlobalVideoConverter(CreateVideoConverter("ffmpeg"));
  const auto reference = testdata::DecodeAllFrames(video, spec.width, spec.height);
  ASSERT_EQ(reference.size(), 50u);

  TCacheFixture f;
  auto videoCache = std::make_unique<TDataCache>();
  videoCache->SetStorageControler(&f.storage);
  videoCache->SetLargeVideoThreshold(1000);
  const std::string url = "test:" + dcm;
  const std::vector<std::string> nativeOnly{kExplicitLittle};
  std::string tempFile;
  {
    TDicomImage* image = videoCache->AcquireImage(url, &nativeOnly);
    ASSERT_NE(image, nullptr);
    auto* streamed = dynamic_cast<TImageAsFileDataElement*>(image->Dataset->FindElement(tagPixelData));
    ASSERT_NE(streamed, nullptr);
    tempFile = streamed->FileName();
    EXPECT_TRUE(std::filesystem::exists(tempFile));
    EXPECT_EQ(streamed->GetCount(), 50);
    EXPECT_EQ(streamed->FrameRate, 25);
    EXPECT_EQ(streamed->Columns, spec.width);
    EXPECT_EQ(streamed->Rows, spec.height);
    EXPECT_EQ(videoCache->GetItemSize(url, &nativeOnly),
              TDataCache::kStreamedVideoBase + int64_t{spec.width} * spec.height * 3 * streamed->ReadBatch);
    for (int index : {0, 7, 30}) {
      const TBytes frame = streamed->GetFragment(index);
      ASSERT_EQ(frame.size(), size_t(spec.width) * spec.height * 3) << index;
      EXPECT_EQ(testdata::NearestFrame(reference, frame), index);
    }
    EXPECT_TRUE(streamed->GetFragment(500).empty());

    TDicomImage* stored = videoCache->AcquireImage(url);
    ASSERT_NE(stored, nullptr);
    auto* pixels = stored->Dataset->FindElement(tagPixelData);
    EXPECT_EQ(dynamic_cast<TImageAsFileDataElement*>(pixels), nullptr);
    ASSERT_GE(pixels->GetCount(), 1);
    EXPECT_GT(pixels->GetFragment(0).size(), 100u);
  }
  // Without a threshold override the same object stays in memory.
  TDicomImage* image = f.cache.AcquireImage(url, &nativeOnly);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(dynamic_cast<TImageAsFileDataElement*>(image->Dataset->FindElement(tagPixelData)), nullptr);

  // A large video that does not give its rows is read with 1256 of them.
  const std::string noRows = dir.Path() + "/norows.dcm";
  auto strip = testkit::RunCommand("/usr/bin/python3 -c " +
                                   testkit::ShellQuote("import pydicom,sys\nd=pydicom.dcmread(sys.argv[1]); del d.Rows; "
                                                       "d.save_as(sys.argv[2])") +
                                   " " + testkit::ShellQuote(dcm) + " " + testkit::ShellQuote(noRows) + " 2>&1");
  ASSERT_EQ(strip.exitCode, 0) << strip.output;
  TDicomImage* withoutRows = videoCache->AcquireImage("test:" + noRows, &nativeOnly);
  ASSERT_NE(withoutRows, nullptr);
  auto* streamedWithoutRows =
      dynamic_cast<TImageAsFileDataElement*>(withoutRows->Dataset->FindElement(tagPixelData));
  ASSERT_NE(streamedWithoutRows, nullptr);
  EXPECT_EQ(streamedWithoutRows->Rows, 1256);
  EXPECT_EQ(streamedWithoutRows->Columns, spec.width);

  videoCache.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tempFile).parent_path()));
  SetGlobalVideoConverter(nullptr);
}

}  // namespace
}  // namespace vexo
