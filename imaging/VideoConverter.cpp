/*
 * Runs ffmpeg or vlc as a child process to make thumbnails, convert video and cut out frames. An
 * operation builds an argument list, starts the program at Path and then looks for the output
 * file; the program's own result is not examined. Pictures and raw video are loaded into memory
 * and their files removed, while converted videos stay on disk. Single frames and seconds of
 * frames go through TFFmpegFrameReader instead. The base class answers every operation with
 * failure, so a converter overrides only what its program can do. A mutex guards the one
 * process-wide converter.
 */
#include "imaging/VideoConverter.h"

#include <unistd.h>

#include <mutex>

#include "base/ChildProcess.h"
#include "imaging/FFmpegReaders.h"
#include "base/FileUtils.h"

namespace vexo {

namespace {

// The output file read into memory (position 0) and removed; null when it is missing.
std::unique_ptr<TMemoryStream> TakeOutputFile(const std::string& file) {
  // A missing file is the normal sign that the program failed, so it gives null and not an
  // exception.
  if (!FileExists(file)) return nullptr;
  std::string data;
  // The file is removed whether or not it could be read, so a failed load leaves nothing behind
  // for the next run to mistake for its own output.
  try {
    data = LoadFileToString(file);
  } catch (const std::exception&) {
    ::unlink(file.c_str());
    return nullptr;
  }
  ::unlink(file.c_str());
  auto stream = std::make_unique<TMemoryStream>();
  stream->Write(data.data(), static_cast<int64_t>(data.size()));
  // Writing leaves the position at the end; without this rewind a caller would read zero bytes.
  stream->Seek(0, TSeekOrigin::soBeginning);
  return stream;
}

// Cuts the directory off first, so a dot in a directory name is not taken for an extension. Only
// the last dot counts: "/tmp/v1.2/preview.jpeg" gives "preview" and "a.b.jpeg" gives "a.b".
std::string FileNameWithoutExt(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// A function-local static is built on first use, and C++ makes that safe between threads, so the
// lock is ready even for a caller that runs during static initialization.
std::mutex& GlobalConverterLock() {
  static std::mutex lock;
  return lock;
}

// Returns a reference to the slot itself; read or assign it only while holding
// GlobalConverterLock.
std::shared_ptr<TVideoConverter>& GlobalConverterSlot() {
  static std::shared_ptr<TVideoConverter> converter;
  return converter;
}

}  // namespace

// ---- the interface: nothing done ----

std::unique_ptr<TMemoryStream> TVideoConverter::CreateThumbnail(const std::string&, const std::string&, int) {
  return nullptr;
}
bool TVideoConverter::ConvertToH264(const std::string&, const std::string&) { return false; }
bool TVideoConverter::ImagesToVideo(const std::string&, const std::string&) { return false; }
std::unique_ptr<TMemoryStream> TVideoConverter::ExtractRawVideo(const std::string&, const std::string&) {
  return nullptr;
}
TFrameBytes TVideoConverter::GetFrame(const std::string&, int, int, int, int) { return {}; }
// The vector is emptied even though nothing is read, so a caller reusing it cannot take old frames
// for new ones.
bool TVideoConverter::GetFrames(const std::string&, int, int, int, int, std::vector<TFrameBytes>& frames, int) {
  frames.clear();
  return false;
}

// ---- ffmpeg ----

std::vector<std::string> FFmpegVideoInputOptions() {
  // ffmpeg applies options to the next file named on the command line. Placed after "-i" these
  // would no longer restrict the input.
  return {"-protocol_whitelist", "file,pipe", "-format_whitelist", kVideoDemuxers};
}

std::string FFmpegFileURL(const std::string& fileName) { return "file:" + fileName; }

// "-y" lets ffmpeg replace an existing output without asking, and "-nostdin" keeps it from waiting
// on the terminal. In the scale filter -1 derives the height from the aspect ratio: width 128
// turns a 64 x 48 video into 128 x 96.
std::unique_ptr<TMemoryStream> TFFMPEGVideoConverter::CreateThumbnail(const std::string& inputFile,
                                                                      const std::string& outputFile, int width) {
  std::vector<std::string> args = {"-nostdin", "-y"};
  for (auto& o : FFmpegVideoInputOptions()) args.push_back(o);
  for (const std::string& a : {std::string("-i"), FFmpegFileURL(inputFile), std::string("-frames:v"),
                               std::string("1"), std::string("-filter:v"), "scale=" + std::to_string(width) + ":-1",
                               FFmpegFileURL(outputFile)})
    args.push_back(a);
  RunProgram(Path(), args);
  return TakeOutputFile(outputFile);
}

// Options after the input belong to the output. Video is encoded at constant quality (crf 23), so
// the file size follows the content, and sound becomes AAC at 128 kbit/s.
bool TFFMPEGVideoConverter::ConvertToH264(const std::string& inputFile, const std::string& outputFile) {
  std::vector<std::string> args = {"-nostdin", "-y"};
  for (auto& o : FFmpegVideoInputOptions()) args.push_back(o);
  for (const std::string& a : {std::string("-i"), FFmpegFileURL(inputFile)}) args.push_back(a);
  for (const char* a : {"-c:v", "libx264", "-crf", "23", "-preset", "medium", "-c:a", "aac", "-b:a", "128k"})
    args.push_back(a);
  args.push_back(FFmpegFileURL(outputFile));
  RunProgram(Path(), args);
  return FileExists(outputFile);
}

// Naming the image2 demuxer stops ffmpeg from guessing the input type. The pattern needs
// four-digit numbers, so "image1.jpg" is not picked up. Pixel format yuv420p is set because many
// players cannot show H.264 with fuller colour sampling.
bool TFFMPEGVideoConverter::ImagesToVideo(const std::string& directory, const std::string& outputFile) {
  // The pictures are ours (rendered JPEG frames): read only as a numbered image
  // sequence from files.
  RunProgram(Path(), {"-nostdin", "-y", "-protocol_whitelist", "file", "-f", "image2", "-framerate", "25", "-i",
                      FFmpegFileURL(WithTrailingSlash(directory) + "image%04d.jpg"), "-c:v", "libx264", "-pix_fmt",
                      "yuv420p", FFmpegFileURL(outputFile)});
  return FileExists(outputFile);
}

std::unique_ptr<TMemoryStream> TFFMPEGVideoConverter::ExtractRawVideo(const std::string& directory,
                                                                      const std::string& inputFile) {
  // The name is fixed, so two extractions at once in the same directory would overwrite each
  // other. The rgb24 output has no header: 50 frames of 64 x 48 are exactly 50 * 64 * 48 * 3 =
  // 460800 bytes, and the caller must know the size to split them.
  const std::string raw = WithTrailingSlash(directory) + "video.raw";
  std::vector<std::string> args = {"-nostdin", "-y"};
  for (auto& o : FFmpegVideoInputOptions()) args.push_back(o);
  for (const std::string& a : {std::string("-i"), FFmpegFileURL(inputFile), std::string("-f"),
                               std::string("rawvideo"), std::string("-pix_fmt"), std::string("rgb24"),
                               FFmpegFileURL(raw)})
    args.push_back(a);
  RunProgram(Path(), args);
  return TakeOutputFile(raw);
}

TFrameBytes TFFMPEGVideoConverter::GetFrame(const std::string& fileName, int width, int height, int frameRate,
                                            int frameIndex) {
  TFFmpegFrameReader reader(fileName, width, height, double(frameRate));
  reader.SetFFmpegPath(Path());
  TFrameBytes frame;
  // Returns a new empty frame on failure, so whatever the reader may have put into frame is
  // dropped.
  if (!reader.ReadFrame(frameIndex, frame)) return {};
  return frame;
}

// Despite its name, unused is passed on to ReadFrames as its second argument, so a value other
// than the default 0 does reach the reader.
bool TFFMPEGVideoConverter::GetFrames(const std::string& fileName, int width, int height, int frameRate,
                                      int startSecond, std::vector<TFrameBytes>& frames, int unused) {
  TFFmpegFrameReader reader(fileName, width, height, double(frameRate));
  reader.SetFFmpegPath(Path());
  return reader.ReadFrames(startSecond, unused, frames);
}

// ---- vlc ----

std::unique_ptr<TMemoryStream> TVLCVideoConverter::CreateThumbnail(const std::string& inputFile,
                                                                   const std::string& outputFile, int width) {
  // vlc's scene filter writes <scene-path>/<scene-prefix>.<format>: the output
  // file's name is given as its parts.
  RunProgram(Path(), {inputFile, "-I", "dummy", "--rate=1", "--vout=dummy", "--no-audio", "--stop-time=1",
                      "--scene-format=jpeg", "--scene-prefix=" + FileNameWithoutExt(outputFile), "--scene-replace",
                      "--scene-ratio=1", "--scene-width=" + std::to_string(width), "--video-filter=scene",
                      "--scene-path=" + ExcludeTrailingSlash(ExtractFileDir(inputFile)), "vlc://quit"});
  // The picture is found only when outputFile lies in the directory of inputFile and ends in
  // ".jpeg", because those are the path and format given to vlc above.
  return TakeOutputFile(outputFile);
}

bool TVLCVideoConverter::ConvertToH264(const std::string& inputFile, const std::string& outputFile) {
  RunProgram(Path(), {"-v", "-I", "dummy", "--sout",
                      "#transcode{vcodec=h264,vb=1024,acodec=mpga}:standard{access=file,mux=ts,dst=" + outputFile +
                          "}",
                      inputFile, "vlc://quit"});
  return FileExists(outputFile);
}

bool TVLCVideoConverter::ImagesToVideo(const std::string&, const std::string&) { return false; }
TFrameBytes TVLCVideoConverter::GetFrame(const std::string&, int, int, int, int) { return {}; }
bool TVLCVideoConverter::GetFrames(const std::string&, int, int, int, int, std::vector<TFrameBytes>& frames, int) {
  frames.clear();
  return false;
}

// ---- the process-wide converter ----

std::shared_ptr<TVideoConverter> CreateVideoConverter(const std::string& setting) {
  std::shared_ptr<TVideoConverter> converter;
  // The whole setting is searched, case-sensitively and including directories, so "/usr/bin/cvlc"
  // selects vlc while "VLC" becomes the path of an ffmpeg converter.
  if (setting.find("vlc") != std::string::npos) {
    converter = std::make_shared<TVLCVideoConverter>();
    converter->SetPath(setting);
  } else {
    converter = std::make_shared<TFFMPEGVideoConverter>();
    converter->SetPath(setting.empty() ? "ffmpeg" : setting);
  }
  return converter;
}

std::shared_ptr<TVideoConverter> GlobalVideoConverter() {
  // The shared pointer is copied while the lock is held; the caller's copy then keeps the
  // converter alive after the lock is released.
  std::lock_guard<std::mutex> g(GlobalConverterLock());
  return GlobalConverterSlot();
}

void SetGlobalVideoConverter(std::shared_ptr<TVideoConverter> converter) {
  // Declared outside the locked block so that the previous converter, if this was its last
  // reference, is destroyed after the mutex is released.
  std::shared_ptr<TVideoConverter> old;
  {
    std::lock_guard<std::mutex> g(GlobalConverterLock());
    old = std::move(GlobalConverterSlot());
    GlobalConverterSlot() = std::move(converter);
  }
}

}  // namespace vexo
