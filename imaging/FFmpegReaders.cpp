/*
 * Runs ffmpeg as a child process and cuts the raw RGB bytes on its standard output into frames.
 * The pipe carries no frame borders, so both readers depend on width x height x 3 being the exact
 * size of a decoded frame. The one-shot reader starts a process for each request. In the stream
 * reader, GetFrame answers from the cache, reads on through NextFrame, or restarts through
 * StartDecode. Its frame numbers come purely from counting frames off the pipe, so frames must be
 * taken in order and none may be skipped.
 */
#include "imaging/FFmpegReaders.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>

namespace vexo {

namespace {

// Diagnostic output of the readers: standard output, never the log.
void ReaderWrite(const std::string& text, bool newLine = true) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (newLine) std::fputc('\n', stdout);
  // Flushed at once so that the text appears even when standard output is a buffered pipe or file.
  std::fflush(stdout);
}

}  // namespace

std::string FormatSeekSeconds(double seconds) {
  char buf[64];
  // std::to_chars ignores the locale, where printf could write a decimal comma. It adds no
  // terminating zero, so the string ends at r.ptr. 196 / 25.0 gives "7.84".
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::general, 15);
  return std::string(buf, r.ptr);
}

// ---- one-shot reader ----

TFFmpegFrameReader::TFFmpegFrameReader(std::string fileName, int width, int height, double frameRate)
    : width_(width), height_(height), frameRate_(frameRate), fileName_(std::move(fileName)) {}

// The order matters: ffmpeg applies options to the next file named, so the seek must stand before
// -i to act on the input, and the output options must follow the file.
std::vector<std::string> TFFmpegFrameReader::Arguments(const std::vector<std::string>& seek,
                                                       const std::vector<std::string>& output) const {
  std::vector<std::string> args = {"-nostdin"};
  args.insert(args.end(), seek.begin(), seek.end());
  for (auto& o : FFmpegVideoInputOptions()) args.push_back(o);
  args.push_back("-i");
  args.push_back(FFmpegFileURL(fileName_));
  args.insert(args.end(), output.begin(), output.end());
  return args;
}

bool TFFmpegFrameReader::ReadFrame(int frameIndex, TFrameBytes& frame) {
  // Negative sizes count as zero; without that the cast to size_t would turn them into huge
  // allocations.
  const size_t frameSize = size_t(std::max(width_, 0)) * size_t(std::max(height_, 0)) * 3;
  frame.assign(frameSize, 0);
  if (!(frameRate_ > 0) || frameSize == 0) return false;
  // The second of the frame, and the frame's number within it (halves to even).
  const long second = static_cast<long>(std::floor(frameIndex / frameRate_));
  // Frame 30 at 25 frames a second gives second 1 and number 5. The select filter counts from 0 at
  // the seek point, so it takes the sixth frame decoded.
  const long inSecond = std::lrint(std::fmod(double(frameIndex), frameRate_));
  char filter[64];
  std::snprintf(filter, sizeof filter, "select=eq(n\\,%ld)", inSecond);
  TChildProcess process;
  if (!process.Start(program_, Arguments({"-y", "-hide_banner", "-loglevel", "error", "-ss", std::to_string(second)},
                                         {"-vf", filter, "-vframes", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})))
    return false;
  std::vector<uint8_t> buffer;
  uint8_t chunk[8192];
  while (size_t n = process.ReadOutput(chunk, sizeof chunk)) buffer.insert(buffer.end(), chunk, chunk + n);
  // Waited for only after the output is drained: a child blocked on a full pipe would never exit.
  process.Wait();
  // Anything but exactly one frame is a failure, and the caller keeps the zero-filled frame
  // assigned above.
  if (buffer.size() == frameSize) {
    frame = std::move(buffer);
    return true;
  }
  std::string err = process.TakeErrorText();
  ReaderWrite(err.empty() ? "FFmpeg: error - incomplete output and no stderr text." : "FFmpeg stderr: " + err);
  return false;
}

bool TFFmpegFrameReader::ReadFrames(int startSecond, int, std::vector<TFrameBytes>& frames) {
  frames.clear();
  if (!(frameRate_ > 0) || width_ <= 0 || height_ <= 0) return false;
  // The fraction is cut off: 29.97 frames a second asks for 29 frames.
  const long count = static_cast<long>(frameRate_);
  const size_t frameSize = size_t(width_) * size_t(height_) * 3;
  TChildProcess process;
  if (!process.Start(program_, Arguments({"-ss", std::to_string(startSecond)},
                                         {"-vframes", std::to_string(count), "-f", "rawvideo", "-pix_fmt", "rgb24",
                                          "-"})))
    return false;
  TFrameBytes current;
  current.reserve(frameSize);
  uint8_t chunk[8192];
  while (long(frames.size()) < count) {
    size_t n = process.ReadOutput(chunk, sizeof chunk);
    if (n == 0) break;
    for (size_t at = 0; at < n && long(frames.size()) < count;) {
      // A chunk may end one frame and begin the next. At 64 x 48 a frame is 9216 bytes, so after a
      // full 8192-byte chunk the next one gives 1024 bytes to the first frame and the rest to the
      // second. A full frame is cleared at once, so take is never 0 and the loop advances.
      size_t take = std::min(n - at, frameSize - current.size());
      current.insert(current.end(), chunk + at, chunk + at + take);
      at += take;
      if (current.size() == frameSize) {
        frames.push_back(current);
        current.clear();
      }
    }
  }
  // The process may still be running when enough frames have arrived. An incomplete last frame in
  // current is dropped.
  process.Terminate();
  if (!frames.empty()) return true;
  std::string err = process.TakeErrorText();
  ReaderWrite(err.empty() ? "FFmpeg: no or incomplete output, stderr empty." : "FFmpeg stderr: " + err);
  return false;
}

// ---- stream reader ----

TFFmpegStreamReader::TFFmpegStreamReader(std::string fileName, int width, int height, double frameRate)
    : frameRate_(frameRate),
      width_(width),
      height_(height),
      frameSize_(size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * 3),
      readBuffer_(65536),
      fileName_(std::move(fileName)) {}

TFFmpegStreamReader::~TFFmpegStreamReader() = default;  // the process is killed and reaped

// Ends the old decode and drops its cached frames and leftover bytes before the new one starts;
// old bytes left in pending_ would shift every later frame. lastFrameRead_ is not reset here, so
// GetFrame must choose its own first number after a restart.
void TFFmpegStreamReader::StartDecode(int frame) {
  process_.reset();
  frameCache_.clear();
  pending_.clear();
  startFrame_ = frame;
  seekTime_ = FormatSeekSeconds(frameRate_ > 0 ? frame / frameRate_ : 0);
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-ss", seekTime_};
  for (auto& o : FFmpegVideoInputOptions()) args.push_back(o);
  for (const char* a : {"-i"}) args.push_back(a);
  args.push_back(FFmpegFileURL(fileName_));
  for (const char* a : {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"}) args.push_back(a);
  process_ = std::make_unique<TChildProcess>();
  // A program that cannot start reads as one that wrote nothing.
  process_->Start(program_, args);
  running_ = true;
}

void TFFmpegStreamReader::ReportError() {
  if (!process_) return;
  std::string err = process_->TakeErrorText();
  if (err.empty()) return;
  // Appended and not replaced, so messages from decodes before a restart remain.
  ErrorText += err;
  ReaderWrite("FFmpeg stderr: " + err);
}

// Reads until pending_ holds a whole frame, takes that frame from its front and keeps the rest for
// the next call. With 9216-byte frames, a full 65536-byte read yields seven frames and leaves 1024
// bytes. A partial frame at the end of the stream is never returned.
bool TFFmpegStreamReader::NextFrame(TFrameBytes& frame) {
  ReportError();
  while (running_ && process_ && frameSize_ > 0 && pending_.size() < frameSize_) {
    size_t n = process_->ReadOutput(readBuffer_.data(), readBuffer_.size());
    if (n == 0) break;  // the process ended and left nothing more
    pending_.insert(pending_.end(), readBuffer_.begin(), readBuffer_.begin() + long(n));
  }
  if (frameSize_ > 0 && pending_.size() >= frameSize_) {
    frame.assign(pending_.begin(), pending_.begin() + long(frameSize_));
    pending_.erase(pending_.begin(), pending_.begin() + long(frameSize_));
    return true;
  }
  ReportError();
  return false;
}

bool TFFmpegStreamReader::GetFrame(int frameIndex, TFrameBytes& frame) {
  bool fresh = false;
  if (!process_) {
    ReaderWrite("InitFFmpeg 1-  ");
    StartDecode(frameIndex);
    fresh = true;
  }
  ReaderWrite("GetFrame: " + std::to_string(frameIndex) + ".  ");
  if (auto it = frameCache_.find(frameIndex); it != frameCache_.end()) {
    frame = it->second;
    ReaderWrite("Frame found: " + std::to_string(frameIndex) + ".  ");
    return true;
  }
  int from, until;
  if (fresh) {
    from = frameIndex;
    until = frameIndex + ReadChunkFrames - 1;
  } else {
    // With an empty cache lowest is INT_MAX, so a request after a decode that gave nothing
    // restarts instead of reading on.
    int lowest = frameCache_.empty() ? INT_MAX : frameCache_.begin()->first;
    int highest = frameCache_.empty() ? 0 : frameCache_.rbegin()->first;
    if (frameIndex < lowest || frameIndex > highest + kReadAhead) {
      ReaderWrite("InitFFmpeg 2 - ");
      // The decode starts a few frames before the wanted one, at the frame its
      // numbering begins with, so every cached frame is the one its number says.
      from = std::max(0, frameIndex - kJumpLead);
      // Frame 200 at 25 frames a second starts at 196 with seek time 7.84 and reads until 249.
      StartDecode(from);
      until = frameIndex + ReadChunkFrames - 1;
    } else {
      // The request is at most kReadAhead past the highest cached frame, so this trim leaves at
      // least that frame. With 0 to 49 cached, a request for 50 drops 0 to 24 and reads 50 to 75.
      frameCache_.erase(frameCache_.begin(), frameCache_.lower_bound(frameIndex - kKeepBehind));
      // Reading resumes right after the last frame taken, even if the request lies further on,
      // because the pipe cannot skip.
      from = lastFrameRead_ + 1;
      until = frameIndex + kReadAhead;
    }
  }
  ReaderWrite("Load from:" + std::to_string(from) + " load until:" + std::to_string(until));
  std::string progress;
  for (int i = from; i <= until; ++i) {
    TFrameBytes next;
    // Frames read before the end stay cached, and lastFrameRead_ stays at the last real one.
    if (!NextFrame(next)) break;
    frameCache_[i] = std::move(next);
    lastFrameRead_ = i;
    progress += std::to_string(i) + ",  ";
  }
  ReaderWrite(progress, false);
  ReaderWrite("  ");
  if (auto it = frameCache_.find(frameIndex); it != frameCache_.end()) {
    frame = it->second;
    return true;
  }
  return false;
}

// The map is ordered, so the numbers come out ascending.
std::vector<int> TFFmpegStreamReader::CachedFrames() const {
  std::vector<int> out;
  for (const auto& [index, bytes] : frameCache_) out.push_back(index);
  return out;
}

}  // namespace vexo
