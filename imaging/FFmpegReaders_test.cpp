// The ffmpeg frame readers against a real ffmpeg: every frame they return is
// compared with a decode of the whole video from its start (the reference), and
// must be the reference frame of the number asked for.
#include "imaging/FFmpegReaders.h"

#include <gtest/gtest.h>

#include "testkit/TestKit.h"
#include "testkit/imaging/VideoTestData.h"

namespace vexo {
namespace {

using testdata::NearestFrame;

class FFmpegReadersTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 64, kHeight = 48, kRate = 25;

  // One 12 s video (300 frames) and its reference frames for the whole suite. An
  // MP4 file: its index gives every frame its time, so a seek by time lands on the
  // frame it names (in MPEG program and transport streams ffmpeg's seek lands some
  // frames late, which is ffmpeg's matter, not the readers').
  static void SetUpTestSuite() {
    if (!testkit::CommandExists("ffmpeg")) return;
    dir_ = new testkit::TTempDir();
    testdata::TVideoSpec spec;
    spec.seconds = 12;
    spec.codec = "libx264";
    spec.format = "mp4";
    spec.options = "";
    video_ = new std::string(*dir_ / "video.mp4");
    made_ = testdata::MakeTestVideo(*video_, spec);
    reference_ = new std::vector<std::vector<uint8_t>>(testdata::DecodeAllFrames(*video_, kWidth, kHeight));
  }
  static void TearDownTestSuite() {
    delete reference_;
    delete video_;
    delete dir_;
    reference_ = nullptr;
    video_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    VEXO_REQUIRE_TOOL("ffmpeg");
    ASSERT_EQ(made_, "");
    ASSERT_EQ(reference_->size(), 300u);
  }
  const std::vector<std::vector<uint8_t>>& Reference() const { return *reference_; }

  static testkit::TTempDir* dir_;
  static std::string* video_;
  static std::string made_;
  static std::vector<std::vector<uint8_t>>* reference_;
};
testkit::TTempDir* FFmpegReadersTest::dir_ = nullptr;
std::string* FFmpegReadersTest::video_ = nullptr;
std::string FFmpegReadersTest::made_;
std::vector<std::vector<uint8_t>>* FFmpegReadersTest::reference_ = nullptr;

TEST_F(FFmpegReadersTest, StreamReaderWindowCasesReturnTheFrameAskedFor) {
  TFFmpegStreamReader reader(*video_, kWidth, kHeight, kRate);
  struct TStep {
    int frame;
    std::string seek;   // the seek time of the decode that serves the request
    int first, last;    // the cached frames afterwards
  };
  // The first request starts the decode at the frame; the next within 25 frames of
  // the cache reads on; a jump beyond it or before it restarts four frames early.
  const TStep steps[] = {
      {0, "0", 0, 49},
      {50, "0", 25, 75},
      {200, "7.84", 196, 249},
      {5, "0.04", 1, 54},
      {30, "0.04", 1, 54},  // cached: no new decode
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("frame " + std::to_string(s.frame));
    TFrameBytes frame;
    ASSERT_TRUE(reader.GetFrame(s.frame, frame)) << reader.ErrorText;
    EXPECT_EQ(NearestFrame(Reference(), frame), s.frame);
    EXPECT_EQ(reader.SeekTime(), s.seek);
    auto cached = reader.CachedFrames();
    ASSERT_FALSE(cached.empty());
    EXPECT_EQ(cached.front(), s.first);
    EXPECT_EQ(cached.back(), s.last);
    EXPECT_EQ(cached.size(), size_t(s.last - s.first + 1));
  }
  // Every cached frame is the one its number says.
  for (int i : reader.CachedFrames()) {
    TFrameBytes frame;
    ASSERT_TRUE(reader.GetFrame(i, frame));
    EXPECT_EQ(NearestFrame(Reference(), frame), i) << "cached frame " << i;
  }
}

TEST_F(FFmpegReadersTest, StreamReaderPastTheEndCachesTheFramesBefore) {
  TFFmpegStreamReader reader(*video_, kWidth, kHeight, kRate);
  TFrameBytes frame;
  ASSERT_TRUE(reader.GetFrame(280, frame));
  EXPECT_EQ(NearestFrame(Reference(), frame), 280);
  EXPECT_FALSE(reader.GetFrame(300, frame));  // reads on from 300: the video ends at 299
  auto cached = reader.CachedFrames();
  ASSERT_FALSE(cached.empty());
  EXPECT_EQ(cached.back(), 299);
  EXPECT_EQ(reader.LastFrameRead(), 299);
}

TEST_F(FFmpegReadersTest, StreamReaderOfAMissingProgramOrFileFails) {
  TFrameBytes frame;
  {
    TFFmpegStreamReader reader(*video_, kWidth, kHeight, kRate);
    reader.SetFFmpegPath(*dir_ / "no-such-program");
    EXPECT_FALSE(reader.GetFrame(0, frame));
  }
  TFFmpegStreamReader reader(*dir_ / "missing.mpg", kWidth, kHeight, kRate);
  EXPECT_FALSE(reader.GetFrame(0, frame));
  EXPECT_NE(reader.ErrorText, "");  // ffmpeg said why
}

TEST_F(FFmpegReadersTest, FrameReaderReadsOneFrameAndOneSecond) {
  TFFmpegFrameReader reader(*video_, kWidth, kHeight, kRate);
  TFrameBytes frame;
  // Frame 30 at 25 frames a second: second 1, frame 5 of it.
  ASSERT_TRUE(reader.ReadFrame(30, frame));
  EXPECT_EQ(NearestFrame(Reference(), frame), 30);
  ASSERT_TRUE(reader.ReadFrame(0, frame));
  EXPECT_EQ(NearestFrame(Reference(), frame), 0);

  std::vector<TFrameBytes> frames;
  ASSERT_TRUE(reader.ReadFrames(2, 0, frames));
  ASSERT_EQ(frames.size(), 25u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(NearestFrame(Reference(), frames[i]), 50 + int(i));
}

TEST_F(FFmpegReadersTest, FrameReaderFailures) {
  // Frame rate 0: false and an empty list, without running anything (the program
  // would leave a mark).
  const std::string marker = *dir_ / "ran";
  const std::string program = *dir_ / "mark.sh";
  testkit::WriteFile(program, "#!/bin/sh\ntouch " + testkit::ShellQuote(marker) + "\n");
  ASSERT_EQ(testkit::RunCommand("chmod +x " + testkit::ShellQuote(program)).exitCode, 0);
  TFFmpegFrameReader noRate(*video_, kWidth, kHeight, 0);
  noRate.SetFFmpegPath(program);
  std::vector<TFrameBytes> frames{TFrameBytes(3)};
  EXPECT_FALSE(noRate.ReadFrames(0, 0, frames));
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(testkit::MissingFiles({marker}).empty());

  // A frame past the end, and a file that is not there: false with a zero frame of the size.
  TFFmpegFrameReader reader(*video_, kWidth, kHeight, kRate);
  TFrameBytes frame;
  EXPECT_FALSE(reader.ReadFrame(400, frame));
  EXPECT_EQ(frame, TFrameBytes(size_t(kWidth) * kHeight * 3, 0));
  TFFmpegFrameReader missing(*dir_ / "missing.mpg", kWidth, kHeight, kRate);
  EXPECT_FALSE(missing.ReadFrame(0, frame));
  EXPECT_FALSE(missing.ReadFrames(0, 0, frames));
  EXPECT_TRUE(frames.empty());
}

TEST(FFmpegSeekTimeTest, GeneralFormWithPoint) {
  EXPECT_EQ(FormatSeekSeconds(0), "0");
  EXPECT_EQ(FormatSeekSeconds(8), "8");
  EXPECT_EQ(FormatSeekSeconds(5 / 25.0), "0.2");
  EXPECT_EQ(FormatSeekSeconds(196 / 25.0), "7.84");
  EXPECT_EQ(FormatSeekSeconds(1 / 3.0), "0.333333333333333");
}

}  // namespace
}  // namespace vexo
