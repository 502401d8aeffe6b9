#pragma once
// Video objects (pixel data holding an MPEG-2, H.264 or HEVC stream) and
// multi-frame images are shown as thumbnails, delivered as MP4 files and cut into
// frames by an external video program. TVideoConverter is the interface to such
// a program, with one implementation per program: ffmpeg (the default) and vlc.
//
// Every operation starts its own program instance, blocks until it has ended and
// judges success only by the output file it expects; nothing is logged. After
// creation the only state is Path, so one instance serves every thread without a
// lock; the operations write fixed file names inside the directories the caller
// gives, so concurrent callers use separate directories.
//
// Programs are started with an argument vector, never a shell. ffmpeg reads stored
// video only through the demuxers of kVideoDemuxers and the file and pipe
// protocols: a crafted stream (a playlist, a concatenation script) cannot make it
// open other files or addresses.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/Stream.h"

namespace vexo {

using TFrameBytes = std::vector<uint8_t>;

class TVideoConverter {
 public:
  virtual ~TVideoConverter() = default;

  const std::string& Path() const { return path_; }
  // The program: a bare name looked up on the search path, or a full path.
  void SetPath(const std::string& value) {
    if (value != path_) path_ = value;
  }

  // The first frame of InputFile scaled to Width pixels wide (aspect kept), in the
  // picture format of OutputFile's extension; the picture is returned in memory
  // (position 0) and OutputFile removed. Null on failure.
  virtual std::unique_ptr<TMemoryStream> CreateThumbnail(const std::string& inputFile, const std::string& outputFile,
                                                         int width);
  // H.264 video in the container of OutputFile's extension; true when OutputFile
  // exists afterwards (it stays).
  virtual bool ConvertToH264(const std::string& inputFile, const std::string& outputFile);
  // The pictures "image0000.jpg", "image0001.jpg", ... of directory as an H.264
  // video at 25 frames per second; true when OutputFile exists afterwards.
  virtual bool ImagesToVideo(const std::string& directory, const std::string& outputFile);
  // Every frame of InputFile as packed 8-bit RGB, back to back (the intermediate
  // file goes into directory); null on failure.
  virtual std::unique_ptr<TMemoryStream> ExtractRawVideo(const std::string& directory, const std::string& inputFile);
  // Frame frameIndex as packed 8-bit RGB (width x height x 3 bytes); empty on failure.
  virtual TFrameBytes GetFrame(const std::string& fileName, int width, int height, int frameRate, int frameIndex);
  // The frames of one second from startSecond on; true when at least one was read.
  virtual bool GetFrames(const std::string& fileName, int width, int height, int frameRate, int startSecond,
                         std::vector<TFrameBytes>& frames, int unused = 0);

 private:
  std::string path_;
};

// The demuxers through which ffmpeg may read stored video (MPEG program and
// transport streams, raw H.264 and HEVC, MP4/QuickTime).
inline constexpr const char* kVideoDemuxers = "mpeg,mpegts,h264,hevc,mov";
// The options that come before every "-i" of stored video.
std::vector<std::string> FFmpegVideoInputOptions();
// A file name as an ffmpeg URL: always the file protocol, so that no name is taken
// for another protocol or an option.
std::string FFmpegFileURL(const std::string& fileName);

class TFFMPEGVideoConverter : public TVideoConverter {
 public:
  TFFMPEGVideoConverter() { SetPath("ffmpeg"); }
  std::unique_ptr<TMemoryStream> CreateThumbnail(const std::string& inputFile, const std::string& outputFile,
                                                 int width) override;
  bool ConvertToH264(const std::string& inputFile, const std::string& outputFile) override;
  bool ImagesToVideo(const std::string& directory, const std::string& outputFile) override;
  std::unique_ptr<TMemoryStream> ExtractRawVideo(const std::string& directory, const std::string& inputFile) override;
  TFrameBytes GetFrame(const std::string& fileName, int width, int height, int frameRate, int frameIndex) override;
  bool GetFrames(const std::string& fileName, int width, int height, int frameRate, int startSecond,
                 std::vector<TFrameBytes>& frames, int unused = 0) override;
};

// vlc without a user interface: thumbnails and H.264 conversion only (no frames).
class TVLCVideoConverter : public TVideoConverter {
 public:
  TVLCVideoConverter() { SetPath("vlc"); }
  std::unique_ptr<TMemoryStream> CreateThumbnail(const std::string& inputFile, const std::string& outputFile,
                                                 int width) override;
  bool ConvertToH264(const std::string& inputFile, const std::string& outputFile) override;
  bool ImagesToVideo(const std::string& directory, const std::string& outputFile) override;
  TFrameBytes GetFrame(const std::string& fileName, int width, int height, int frameRate, int frameIndex) override;
  bool GetFrames(const std::string& fileName, int width, int height, int frameRate, int startSecond,
                 std::vector<TFrameBytes>& frames, int unused = 0) override;
};

// The converter the setting "Dicom/VideoConverter" names: vlc when the value
// contains "vlc" (its Path the whole value), otherwise ffmpeg (its Path the value,
// or "ffmpeg" when empty).
std::shared_ptr<TVideoConverter> CreateVideoConverter(const std::string& setting);

// The process-wide converter, null while none is set. Callers keep the returned
// reference for the length of their work, so a stop that clears the converter
// never frees it under a running conversion.
std::shared_ptr<TVideoConverter> GlobalVideoConverter();
void SetGlobalVideoConverter(std::shared_ptr<TVideoConverter> converter);

}  // namespace vexo
