#pragma once
// Frames of a video file as packed 8-bit RGB (3 bytes a pixel, rows top to
// bottom, no padding), read from the standard output of an ffmpeg process
// through a pipe. Both readers print diagnostic lines on standard output (not the
// log). A reader holds no lock: its owner calls it from one thread at a time.
//
// TFFmpegFrameReader runs ffmpeg once per request: one frame by index, or the
// frames of one second. TFFmpegStreamReader keeps one decode running and reads
// ahead into a frame cache, so that sequential requests (a cine loop) cost one
// pipe read each; it restarts the decode (seeking by time) only for a request
// before the cached frames or more than 25 frames beyond them.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ChildProcess.h"
#include "imaging/VideoConverter.h"

namespace vexo {

class TFFmpegFrameReader {
 public:
  TFFmpegFrameReader(std::string fileName, int width, int height, double frameRate);
  void SetFFmpegPath(const std::string& path) { program_ = path; }

  // Frame frameIndex: the second it lies in is sought, and the frame picked by its
  // number within that second. Frame is sized to one frame (zero bytes) in any case.
  bool ReadFrame(int frameIndex, TFrameBytes& frame);
  // The frames of one second (the frame rate's whole part) from startSecond on;
  // true when at least one was read.
  bool ReadFrames(int startSecond, int unused, std::vector<TFrameBytes>& frames);

 private:
  std::vector<std::string> Arguments(const std::vector<std::string>& seek,
                                     const std::vector<std::string>& output) const;

  std::string program_ = "ffmpeg";
  int width_, height_;
  double frameRate_;
  std::string fileName_;
};

class TFFmpegStreamReader {
 public:
  static constexpr int kKeepBehind = 25;  // cached frames kept before the requested one
  static constexpr int kReadAhead = 25;   // frames read beyond the requested one
  // Frames decoded before the wanted one after a jump.
  static constexpr int kJumpLead = 4;

  TFFmpegStreamReader(std::string fileName, int width, int height, double frameRate);
  ~TFFmpegStreamReader();
  TFFmpegStreamReader(const TFFmpegStreamReader&) = delete;
  TFFmpegStreamReader& operator=(const TFFmpegStreamReader&) = delete;
  void SetFFmpegPath(const std::string& path) { program_ = path; }

  // Frame frameIndex; false when the video holds no such frame (the frames before
  // it are cached then) or ffmpeg fails.
  bool GetFrame(int frameIndex, TFrameBytes& frame);

  // Frames decoded after a (re)start.
  int32_t ReadChunkFrames = 50;
  // Everything the decode wrote to standard error.
  std::string ErrorText;

  // The state of the decode, for diagnostics: the frame at which the running
  // process started, the seek time it was given, the last frame taken from the
  // pipe and the cached frame numbers.
  int StartFrame() const { return startFrame_; }
  const std::string& SeekTime() const { return seekTime_; }
  int LastFrameRead() const { return lastFrameRead_; }
  std::vector<int> CachedFrames() const;

 private:
  void StartDecode(int frame);
  bool NextFrame(TFrameBytes& frame);
  void ReportError();

  std::string program_ = "ffmpeg";
  double frameRate_;
  std::unique_ptr<TChildProcess> process_;
  int width_, height_;
  size_t frameSize_;
  bool running_ = false;
  std::vector<uint8_t> readBuffer_;
  std::vector<uint8_t> pending_;
  std::string fileName_;
  std::map<int, TFrameBytes> frameCache_;
  int startFrame_ = 0;
  int lastFrameRead_ = 0;
  std::string seekTime_;
};

// A seek time in seconds as ffmpeg reads it: up to 15 significant digits, "." as
// the decimal separator whatever the locale.
std::string FormatSeekSeconds(double seconds);

}  // namespace vexo
