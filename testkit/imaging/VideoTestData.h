#pragma once
// Video test data made at test time: ffmpeg's test pattern (lavfi testsrc)
// encoded as MPEG-2 or H.264, wrapped as a DICOM video object by pydicom's
// encapsulate (DCMTK's img2dcm reads only JPEG and BMP), and every frame of a
// video decoded once as the reference the readers are checked against.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "testkit/TestKit.h"

namespace vexo::testdata {

// ffmpeg, and pydicom under Debian's python3 (VEXO_REQUIRE_* return from the caller).
#define VEXO_REQUIRE_VIDEO_TOOLS()                                                                       \
  do {                                                                                                   \
    VEXO_REQUIRE_TOOL("ffmpeg", "ffprobe");                                                              \
    VEXO_REQUIRE_DATA("/usr/bin/python3");                                                               \
    VEXO_REQUIRE(::vexo::testkit::RunCommand("/usr/bin/python3 -c 'import pydicom' 2>&1").exitCode == 0, \
                 "python3-pydicom");                                                                     \
  } while (false)

struct TVideoSpec {
  std::string codec = "mpeg2video";  // or "libx264"
  std::string format = "mpeg";       // the container: mpeg, h264 (raw), mp4, ...
  int width = 64, height = 48, rate = 25;
  double seconds = 2;
  int gop = 12;
  // Extra encoder and muxer options. The MPEG program stream muxer gives a time
  // stamp only to packets in which a frame starts: small packets give every frame
  // its own, so that seeking by time lands on the frame it names.
  std::string options = "-packetsize 200";
};

// The transfer syntaxes the objects are wrapped in.
inline constexpr const char* kMPEG2MainLevelUID = "1.2.840.10008.1.2.4.100";
inline constexpr const char* kH264HighProfileUID = "1.2.840.10008.1.2.4.102";
inline constexpr const char* kVideoPhotographicStorage = "1.2.840.10008.5.1.4.1.1.77.1.4.1";

// The test pattern as a video file; the command's output on failure (empty on success).
inline std::string MakeTestVideo(const std::string& file, const TVideoSpec& v = {}) {
  auto r = testkit::RunCommand(
      "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=" + std::to_string(v.width) + "x" +
      std::to_string(v.height) + ":rate=" + std::to_string(v.rate) + " -t " + std::to_string(v.seconds) +
      " -pix_fmt yuv420p -c:v " + v.codec + " -g " + std::to_string(v.gop) + " " + v.options + " -f " + v.format + " " +
      testkit::ShellQuote(file) + " 2>&1");
  return r.exitCode == 0 ? std::string() : r.output + " (exit " + std::to_string(r.exitCode) + ")";
}

// The video file as the pixel data of a Video Photographic object (one frame of
// fragments, as video is encapsulated), in the given transfer syntax; the command's
// output on failure (empty on success).
inline std::string WrapVideoAsDicom(const std::string& video, const std::string& dicomFile, const std::string& tsUID,
                                    const std::string& seriesUID, const std::string& sopUID, int frames,
                                    const TVideoSpec& v = {}) {
  static const char kScript[] = R"PY(
import sys
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import UID
video, out, ts, series, sop, frames, rows, cols, cls = sys.argv[1:10]
data = open(video, 'rb').read()
meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = cls
meta.MediaStorageSOPInstanceUID = sop
meta.TransferSyntaxUID = UID(ts)
ds = Dataset()
ds.file_meta = meta
ds.SOPClassUID = cls
ds.SOPInstanceUID = sop
ds.PatientName = 'Video^Test'
ds.PatientID = 'VID-1'
ds.StudyInstanceUID = series + '.0'
ds.SeriesInstanceUID = series
ds.Modality = 'XC'
ds.SamplesPerPixel = 3
ds.PhotometricInterpretation = 'YBR_PARTIAL_420'
ds.PlanarConfiguration = 0
ds.Rows = int(rows)
ds.Columns = int(cols)
ds.BitsAllocated = 8
ds.BitsStored = 8
ds.HighBit = 7
ds.PixelRepresentation = 0
ds.NumberOfFrames = int(frames)
ds.FrameIncrementPointer = 0x00181063
ds.FrameTime = 40
ds.PixelData = encapsulate([data])
ds['PixelData'].VR = 'OB'
ds.is_little_endian = True
ds.is_implicit_VR = False
ds.save_as(out, write_like_original=False)
)PY";
  const std::string script = dicomFile + ".py";
  testkit::WriteFile(script, kScript);
  auto r = testkit::RunCommand("/usr/bin/python3 " + testkit::ShellQuote(script) + " " + testkit::ShellQuote(video) +
                               " " + testkit::ShellQuote(dicomFile) + " " + tsUID + " " + seriesUID + " " + sopUID +
                               " " + std::to_string(frames) + " " + std::to_string(v.height) + " " +
                               std::to_string(v.width) + " " + kVideoPhotographicStorage + " 2>&1");
  return r.exitCode == 0 ? std::string() : r.output;
}

// Every frame of the video, decoded once from the start by ffmpeg, as packed RGB.
inline std::vector<std::vector<uint8_t>> DecodeAllFrames(const std::string& video, int width, int height) {
  const std::string raw = video + ".rgb";
  testkit::RunCommand("ffmpeg -nostdin -y -loglevel error -i " + testkit::ShellQuote(video) +
                      " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 " + testkit::ShellQuote(raw));
  const std::string bytes = testkit::ReadFile(raw);
  const size_t size = size_t(width) * size_t(height) * 3;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; size > 0 && at + size <= bytes.size(); at += size)
    frames.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + size));
  return frames;
}

// The index of the reference frame closest to frame (sum of absolute differences);
// -1 when there is none of its size.
inline int NearestFrame(const std::vector<std::vector<uint8_t>>& reference, const std::vector<uint8_t>& frame) {
  int best = -1;
  uint64_t bestSum = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < reference.size(); ++i) {
    if (reference[i].size() != frame.size()) continue;
    uint64_t sum = 0;
    for (size_t k = 0; k < frame.size(); ++k) sum += uint64_t(std::abs(int(frame[k]) - int(reference[i][k])));
    if (sum < bestSum) {
      bestSum = sum;
      best = int(i);
    }
  }
  return best;
}

}  // namespace vexo::testdata
