// The video converters: the choice the setting makes, ffmpeg's operations against
// a real ffmpeg (outputs checked with ffprobe), the demuxer allow-list against
// crafted inputs, and vlc's argument vector through a program that records it.
#include "imaging/VideoConverter.h"

#include <gtest/gtest.h>

#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/imaging/VideoTestData.h"

namespace vexo {
namespace {

// The width and height in a JPEG's start-of-frame segment; {0, 0} when there is none.
std::pair<int, int> JpegSize(const TMemoryStream& jpeg) {
  const auto& b = jpeg.Bytes();
  // A JPEG begins with the bytes FF D8; anything else, or fewer than four bytes, counts as no
  // picture.
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return {0, 0};
  // The bound keeps the furthest byte read below, at + 8, inside the buffer, so a truncated file
  // ends the loop instead of reading past the end.
  for (size_t at = 2; at + 9 < b.size();) {
    if (b[at] != 0xFF) return {0, 0};
    uint8_t marker = b[at + 1];
    // The big-endian length counts its own two bytes but not the two marker bytes, hence the step
    // of 2 + length. A first segment at 2 with length 16 puts the next one at 20.
    size_t length = size_t(b[at + 2]) << 8 | b[at + 3];
    // Markers C0 to C3 start a frame. After the length come one byte of sample precision, the
    // height and then the width, so the two are swapped to return the width first.
    if (marker >= 0xC0 && marker <= 0xC3) return {int(b[at + 7]) << 8 | b[at + 8], int(b[at + 5]) << 8 | b[at + 6]};
    at += 2 + length;
  }
  return {0, 0};
}

// ffprobe's view of a video file: "codec,width,height,frames", or its error text.
std::string Probe(const std::string& file) {
  // Counting frames makes ffprobe read the whole stream instead of trusting a number in the
  // container. The error output is merged in, so a failed comparison shows what ffprobe complained
  // about.
  auto r = testkit::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                               "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                               testkit::ShellQuote(file) + " 2>&1");
  return r.exitCode == 0 ? Trim(r.output) : "ffprobe failed: " + r.output;
}

// A program standing in for the converter's: writes its arguments, one a line, to a file.
std::string RecordingProgram(const testkit::TTempDir& dir, const std::string& record) {
  const std::string program = dir / "record.sh";
  // The redirection belongs to the whole loop, so each run replaces the record and a reader sees
  // the arguments of the latest run only.
  testkit::WriteFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                  testkit::ShellQuote(record) + "\n");
  // The converter starts the script directly as a program, so it needs the execute permission.
  testkit::RunCommand("chmod +x " + testkit::ShellQuote(program));
  return program;
}

// The rows cover the empty setting, bare names and full paths. Both casts are checked for every
// row, so a converter of some third type would fail too.
TEST(VideoConverterChoiceTest, SettingNamesTheProgram) {
  struct TCase {
    std::string setting;
    bool vlc;
    std::string path;
  } cases[] = {
      {"", false, "ffmpeg"},
      {"ffmpeg", false, "ffmpeg"},
      {"/opt/ffmpeg/bin/ffmpeg", false, "/opt/ffmpeg/bin/ffmpeg"},
      {"vlc", true, "vlc"},
      {"/usr/bin/cvlc", true, "/usr/bin/cvlc"},
      {"VLC", false, "VLC"},  // the test is case-sensitive
  };
  for (const auto& c : cases) {
    auto converter = CreateVideoConverter(c.setting);
    ASSERT_TRUE(converter);
    EXPECT_EQ(dynamic_cast<TVLCVideoConverter*>(converter.get()) != nullptr, c.vlc) << c.setting;
    EXPECT_EQ(dynamic_cast<TFFMPEGVideoConverter*>(converter.get()) != nullptr, !c.vlc) << c.setting;
    EXPECT_EQ(converter->Path(), c.path) << c.setting;
  }
}

TEST(VideoConverterChoiceTest, GlobalConverterOutlivesItsClearingWhileHeld) {
  SetGlobalVideoConverter(CreateVideoConverter("ffmpeg"));
  std::shared_ptr<TVideoConverter> held = GlobalVideoConverter();
  ASSERT_TRUE(held);
  // A weak pointer observes the converter without keeping it alive, so it can tell when the last
  // real reference goes.
  std::weak_ptr<TVideoConverter> watch = held;
  SetGlobalVideoConverter(nullptr);
  EXPECT_FALSE(GlobalVideoConverter());
  EXPECT_FALSE(watch.expired());  // a conversion under way keeps its converter
  EXPECT_EQ(held->Path(), "ffmpeg");
  // The slot was cleared above, so this was the last reference and the converter must now be
  // destroyed. The test also leaves the global slot empty.
  held.reset();
  EXPECT_TRUE(watch.expired());
}

class FFmpegConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("ffmpeg", "ffprobe");
    testdata::TVideoSpec h264;
    h264.codec = "libx264";
    h264.format = "h264";
    h264.options = "";
    // MakeTestVideo returns an empty text on success, so a failure prints its message here and
    // stops the test before a converter runs.
    ASSERT_EQ(testdata::MakeTestVideo(mpeg2, {}), "");
    ASSERT_EQ(testdata::MakeTestVideo(rawH264, h264), "");
  }
  // Members are built in the order declared, and the two paths below are made from dir, so it has
  // to stay above them.
  testkit::TTempDir dir;
  TFFMPEGVideoConverter converter;
  const std::string mpeg2 = dir / "video.mpg";
  const std::string rawH264 = dir / "video.h264";
};

TEST_F(FFmpegConverterTest, ThumbnailOfMPEG2AndH264IsAJpegOfTheWidth) {
  for (const std::string& input : {mpeg2, rawH264}) {
    SCOPED_TRACE(input);
    const std::string out = dir / "preview.jpeg";
    auto jpeg = converter.CreateThumbnail(input, out, 128);
    ASSERT_TRUE(jpeg);
    // A caller reads the stream straight away, so it must already be rewound.
    EXPECT_EQ(jpeg->GetPosition(), 0);
    EXPECT_EQ(JpegSize(*jpeg), std::make_pair(128, 96));  // 64 x 48 scaled, aspect kept
    // MissingFiles gives a non-empty text when a file is absent, so here "not equal to empty" is
    // the wanted result. The same pattern is used further down.
    EXPECT_NE(testkit::MissingFiles({out}), "");        // nothing left behind
  }
}

// Stored video is read only through the video demuxers: a playlist or a
// concatenation script posing as video cannot make ffmpeg read another file.
TEST_F(FFmpegConverterTest, CraftedInputCannotOpenOtherFiles) {
  // A second directory holds the video named by the playlist, which refers to it by its full path.
  // The concatenation script uses a bare name instead, so its target is copied next to the script.
  testkit::TTempDir other;
  const std::string secret = other / "secret.ts";
  // "-c copy" only moves the stream into another container without encoding it again, so the
  // target is a real, playable video.
  ASSERT_EQ(testkit::RunCommand("ffmpeg -nostdin -y -loglevel error -i " + testkit::ShellQuote(mpeg2) +
                                " -c copy " + testkit::ShellQuote(secret))
                .exitCode,
            0);
  testkit::WriteFile(dir / "secret.mpg", testkit::ReadFile(mpeg2));
  struct TCase {
    std::string name, content;
  } cases[] = {
      {"playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\n" + secret + "\n#EXT-X-ENDLIST\n"},
      {"concatenation", "ffconcat version 1.0\nfile secret.mpg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir / "crafted.mpg";
    testkit::WriteFile(input, c.content);
    // Without the allow-list this ffmpeg would follow the reference.
    ASSERT_EQ(testkit::RunCommand("ffmpeg -nostdin -y -loglevel error -i " + testkit::ShellQuote(input) +
                                  " -frames:v 1 " + testkit::ShellQuote(dir / "check.jpeg"))
                  .exitCode,
              0);
    // Plain ffmpeg has just opened the same input successfully, so a failure here comes from the
    // converter's options and not from a broken sample. The check wrote to check.jpeg, a different
    // name, so its picture cannot pass for the converter's output.
    EXPECT_FALSE(converter.CreateThumbnail(input, dir / "preview.jpeg", 128));
    EXPECT_FALSE(converter.ConvertToH264(input, dir / "out.mp4"));
    EXPECT_FALSE(converter.ExtractRawVideo(dir.Path(), input));
    // GetFrame needs its own check because it reads through TFFmpegFrameReader, not through the
    // argument lists built in the converter.
    EXPECT_TRUE(converter.GetFrame(input, 64, 48, 25, 0).empty());
  }
}

TEST_F(FFmpegConverterTest, NamesReachTheProgramAsTheyAre) {
  // Blanks, quotes and shell syntax in a file name are only a name.
  const std::string odd = dir / "a b'$(touch pwned)\";x.mpg";
  // The content is a good video, so only the name could make the thumbnail fail. A shell would run
  // the command inside the parentheses; passed as one argument it stays plain text.
  testkit::WriteFile(odd, testkit::ReadFile(mpeg2));
  EXPECT_TRUE(converter.CreateThumbnail(odd, dir / "-out.jpeg", 64));
  EXPECT_NE(testkit::MissingFiles({dir / "pwned", "pwned"}), "");
}

TEST_F(FFmpegConverterTest, ConvertToH264) {
  const std::string out = dir / "out.mp4";
  ASSERT_TRUE(converter.ConvertToH264(mpeg2, out));
  // The source has 50 frames of 64 x 48, and the conversion must keep both the count and the size.
  EXPECT_EQ(Probe(out), "h264,64,48,50");
  // An unreadable input: false and nothing made.
  const std::string bad = dir / "bad.mpg", badOut = dir / "bad.mp4";
  testkit::WriteFile(bad, "not a video at all");
  // Success is judged by the output file alone, so both failing calls can share badOut: neither
  // may create it.
  EXPECT_FALSE(converter.ConvertToH264(bad, badOut));
  EXPECT_FALSE(converter.ConvertToH264(dir / "missing.mpg", badOut));
  EXPECT_NE(testkit::MissingFiles({badOut}), "");
}

TEST_F(FFmpegConverterTest, ImagesToVideoPassesFFprobe) {
  testkit::TTempDir frames;
  // ffmpeg numbers written pictures from 1 by default; "-start_number 0" makes the first one
  // image0000.jpg, as ImagesToVideo's description has it.
  ASSERT_EQ(testkit::RunCommand("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=64x48:rate=25 "
                                "-frames:v 10 -start_number 0 " +
                                testkit::ShellQuote(frames / "image%04d.jpg"))
                .exitCode,
            0);
  const std::string out = dir / "frames.mp4";
  ASSERT_TRUE(converter.ImagesToVideo(frames.Path(), out));  // no trailing "/": one is added
  EXPECT_EQ(Probe(out), "h264,64,48,10");
  // No pictures named image plus four digits: false.
  testkit::TTempDir empty;
  // The picture is a valid JPEG, so its name is the only reason for the failure. The directory is
  // given with a trailing slash this time, which covers the other form of the path.
  testkit::WriteFile(empty / "picture1.jpg", testkit::ReadFile(frames / "image0000.jpg"));
  EXPECT_FALSE(converter.ImagesToVideo(empty.Path() + "/", dir / "none.mp4"));
}

TEST_F(FFmpegConverterTest, RawVideoAndFrames) {
  // The reference frames are decoded separately from the converter, so its results are compared
  // with something it did not produce.
  auto reference = testdata::DecodeAllFrames(mpeg2, 64, 48);
  ASSERT_EQ(reference.size(), 50u);
  auto raw = converter.ExtractRawVideo(dir.Path(), mpeg2);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->GetSize(), int64_t(50) * 64 * 48 * 3);
  EXPECT_NE(testkit::MissingFiles({dir / "video.raw"}), "");

  // At 25 frames per second, frame 30 lies 1.2 seconds in, so the reader has to get past the first
  // second and still land on the exact frame.
  TFrameBytes frame = converter.GetFrame(mpeg2, 64, 48, 25, 30);
  ASSERT_EQ(frame.size(), size_t(64) * 48 * 3);
  EXPECT_EQ(testdata::NearestFrame(reference, frame), 30);
  EXPECT_TRUE(converter.GetFrame(mpeg2, 64, 48, 25, 80).empty());  // past the end

  std::vector<TFrameBytes> second;
  // Second 1 covers frames 25 to 49, the last half of the 50-frame video. Checking both ends
  // catches a range shifted by one.
  ASSERT_TRUE(converter.GetFrames(mpeg2, 64, 48, 25, 1, second));
  ASSERT_EQ(second.size(), 25u);
  EXPECT_EQ(testdata::NearestFrame(reference, second.front()), 25);
  EXPECT_EQ(testdata::NearestFrame(reference, second.back()), 49);
}

TEST(VLCConverterTest, ThumbnailArguments) {
  testkit::TTempDir dir;
  const std::string record = dir / "args.txt";
  TVLCVideoConverter converter;
  converter.SetPath(RecordingProgram(dir, record));
  const std::string input = dir / "video.mpg";
  EXPECT_FALSE(converter.CreateThumbnail(input, dir / "preview.jpeg", 128));  // the stand-in writes no picture
  // One argument per line can be split safely because none of them contains a line break. The
  // prefix is the output name without ".jpeg", and the scene path has no trailing slash.
  EXPECT_EQ(Split(Trim(testkit::ReadFile(record)), '\n'),
            (std::vector<std::string>{input, "-I", "dummy", "--rate=1", "--vout=dummy", "--no-audio",
                                      "--stop-time=1", "--scene-format=jpeg", "--scene-prefix=preview",
                                      "--scene-replace", "--scene-ratio=1", "--scene-width=128",
                                      "--video-filter=scene", "--scene-path=" + dir.Path(), "vlc://quit"}));
  const std::string out = dir / "out.ts";
  EXPECT_FALSE(converter.ConvertToH264(input, out));
  // The record now holds this second call alone, since the script overwrites it. The output path
  // has to sit inside the braces of the standard stage, where vlc reads it as the destination.
  EXPECT_EQ(Split(Trim(testkit::ReadFile(record)), '\n'),
            (std::vector<std::string>{"-v", "-I", "dummy", "--sout",
                                      "#transcode{vcodec=h264,vb=1024,acodec=mpga}:standard{access=file,mux=ts,dst=" +
                                          out + "}",
                                      input, "vlc://quit"}));
}

TEST(VLCConverterTest, FramesAndPicturesAreNotSupported) {
  testkit::TTempDir dir;
  const std::string record = dir / "args.txt";
  TVLCVideoConverter converter;
  converter.SetPath(RecordingProgram(dir, record));
  EXPECT_FALSE(converter.ImagesToVideo(dir.Path(), dir / "out.mp4"));
  EXPECT_TRUE(converter.GetFrame(dir / "v.mpg", 64, 48, 25, 0).empty());
  // The vector starts with one frame so that the emptiness check below proves GetFrames clears it.
  std::vector<TFrameBytes> frames{TFrameBytes(3)};
  EXPECT_FALSE(converter.GetFrames(dir / "v.mpg", 64, 48, 25, 0, frames));
  EXPECT_TRUE(frames.empty());
  // The vlc converter does not override ExtractRawVideo, so this reaches the base class, which
  // returns null.
  EXPECT_FALSE(converter.ExtractRawVideo(dir.Path(), dir / "v.mpg"));
  // The script would have created the record on any start, even without arguments, so its absence
  // shows that no program was run.
  EXPECT_NE(testkit::MissingFiles({record}), "");  // nothing ran
}

}  // namespace
}  // namespace vexo
