// Rendering throughput: 1,000 CT images (512 x 512, 12 bits stored, rescale and
// a stored window 40/400, noisy content) written as Part 10 files, then each
// file read, decoded and rendered to a JPEG file at quality 90 by the picture
// converter, at its own size (512) and scaled into 128 x 128; the same files go
// through DCMTK's dcmj2pnm (+oj, first stored window, +Sxv 128 to scale), one
// process per file as the tool works, after both of the converter's runs.
// Single-threaded on both sides. Prints images per second of both and the
// ratio converter/dcmj2pnm.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "imaging/FPImageConverter.h"
#include "imaging/TestImageGenerator.h"
#include "testkit/TestKit.h"
#include "testkit/imaging/NoisyCTImages.h"

namespace vexo {
namespace {

// 1,000 unless the first argument says otherwise.
int kImages = 1000;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Renders every file to out/<i>.jpg; box 0 keeps the image's size.
double RenderOurs(const std::string& dir, int box) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kImages; ++i) {
    TFileStream in(open((dir + "/" + std::to_string(i) + ".dcm").c_str(), O_RDONLY));
    TFileDicomDataset ds;
    ds.LoadFromStream(in, false);
    TDicomImage image(&ds, false);
    TFPImageConverter conv(image);
    if (box > 0) {
      conv.SetWidth(box);
      conv.SetHeight(box);
    }
    auto jpeg = conv.SaveToJpeg(90);
    TFileStream out(open((dir + "/out/" + std::to_string(i) + ".jpg").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640));
    out.WriteBuffer(jpeg->Memory(), jpeg->GetSize());
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

double RenderDcmtk(const std::string& dir, int box) {
  const std::string scale = box > 0 ? " +Sxv " + std::to_string(box) : "";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kImages; ++i) {
    const std::string n = std::to_string(i);
    auto r = testkit::RunCommand("dcmj2pnm +oj +Jq 90 +Wi 1" + scale + " " + testkit::ShellQuote(dir + "/" + n + ".dcm") +
                                 " " + testkit::ShellQuote(dir + "/dcmtk/" + n + ".jpg"));
    if (r.exitCode != 0) {
      std::fprintf(stderr, "dcmj2pnm failed on %s: %s\n", n.c_str(), r.output.c_str());
      return -1;
    }
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

int Run() {
  if (!testkit::CommandExists("dcmj2pnm")) {
    std::fprintf(stderr, "dcmj2pnm missing\n");
    return 1;
  }
  testkit::TTempDir dir;
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(dir / "out") + " " + testkit::ShellQuote(dir / "dcmtk"));
  testdata::WriteNoisyCTImages(dir.Path(), kImages);
  // Both of the converter's runs come before DCMTK's: the pass that followed
  // 1,000 dcmj2pnm process starts ran 20-60% slower than the same pass before
  // them, which made the comparison of the two sizes depend on their order.
  constexpr int kBoxes[] = {0, 128};
  double ours[2], dcmtk[2];
  for (int i = 0; i < 2; ++i) ours[i] = RenderOurs(dir.Path(), kBoxes[i]);
  for (int i = 0; i < 2; ++i) {
    dcmtk[i] = RenderDcmtk(dir.Path(), kBoxes[i]);
    if (dcmtk[i] < 0) return 1;
  }
  for (int i = 0; i < 2; ++i) {
    std::printf("JPEG of %d CT images at %d pixels: converter %.2f s (%.0f images/s), dcmj2pnm %.2f s (%.0f images/s), "
                "ratio %.2f\n",
                kImages, kBoxes[i] > 0 ? kBoxes[i] : 512, ours[i], kImages / ours[i], dcmtk[i], kImages / dcmtk[i],
                dcmtk[i] / ours[i]);
  }
  return 0;
}

}  // namespace
}  // namespace vexo

int main(int argc, char** argv) {
  if (argc > 1) vexo::kImages = std::max(1, std::atoi(argv[1]));
  return vexo::Run();
}
