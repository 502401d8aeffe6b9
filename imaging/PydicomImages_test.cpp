// Every image among python3-pydicom's test files in a native transfer syntax,
// decoded by the image model and compared with pydicom's pixel arrays
// (testdata/pydicom_images.tsv, made by tools/gen_imaging_fixture.py with the
// model's masking, sign extension and colour conversion applied).
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "imaging/DicomImage.h"
#include "base/Crypto.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

const std::string kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

struct TExpected {
  std::string File, Status, Kind;
  int Frames = 0;
  std::string Digest, First;
};

std::vector<TExpected> ReadFixture() {
  std::ifstream in(testkit::SourceDir() + "/imaging/testdata/pydicom_images.tsv");
  std::vector<TExpected> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = Split(line, '\t');
    if (f.size() != 6) continue;
    rows.push_back({f[0], f[1], f[2], std::stoi(f[3]), f[4], f[5]});
  }
  return rows;
}

// The data set reader drops a value that runs past the end of the file
// (MR_truncated), while reading the bulk data later keeps what the file
// holds; such files are read the second way, so that the image model sees
// the short pixel data.
std::unique_ptr<TFileDicomDataset> LoadFile(const std::string& path) {
  for (bool deferBulkData : {false, true}) {
    auto ds = std::make_unique<TFileDicomDataset>();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EStreamError("cannot open " + path);
    TFileStream stream(fd);
    ds->LoadFromStream(stream, deferBulkData);
    if (deferBulkData) {
      stream.SetPosition(0);
      ds->LoadSkippedData(stream, ds->TransferSyntax);
    }
    if (ds->Status != DdsFailed || deferBulkData) return ds;
  }
  return nullptr;
}

template <class T>
std::string FirstValues(const std::vector<T>& values) {
  std::ostringstream out;
  for (size_t i = 0; i < values.size() && i < 9; ++i) out << (i ? "," : "") << +values[i];
  return out.str();
}

TEST(PydicomImages, NativeImagesDecodeAsPydicomDecodesThem) {
  VEXO_REQUIRE_DATA(kTestFiles);
  const std::vector<TExpected> rows = ReadFixture();
  ASSERT_GE(rows.size(), 20u);
  int compared = 0;
  for (const TExpected& e : rows) {
    SCOPED_TRACE(e.File);
    std::unique_ptr<TFileDicomDataset> ds = LoadFile(kTestFiles + e.File);
    ASSERT_NE(ds->FindElement(tagPixelData), nullptr);
    TDicomImage image(ds.release(), true);
    ASSERT_EQ(image.NumberOfFrames, e.Frames);
    ASSERT_EQ(e.Kind == "LUM" ? DPTLuminace : DPTRGB, image.PixelType);
    std::vector<int32_t> lum;
    std::vector<uint16_t> rgb;
    const size_t pixels = static_cast<size_t>(image.Rows) * image.Columns;
    for (int f = 0; f < image.NumberOfFrames; ++f) {
      if (image.PixelType == DPTLuminace) {
        const int32_t* frame = image.GetLumFrame(f);
        ASSERT_NE(frame, nullptr);
        lum.insert(lum.end(), frame, frame + pixels);
      } else {
        const TRGB16* frame = image.GetRGBFrame(f);
        ASSERT_NE(frame, nullptr);
        for (size_t i = 0; i < pixels; ++i) rgb.insert(rgb.end(), {frame[i].Red, frame[i].Green, frame[i].Blue});
      }
      ASSERT_EQ(image.GetFrameStatus(f), fsLoaded);
    }
    EXPECT_EQ(DicomImageStatusText(image.Status), e.Status);
    if (e.Digest == "-") continue;
    // The fixture holds little-endian values, as the buffers of this host are.
    const std::string bytes = image.PixelType == DPTLuminace
                                  ? std::string(reinterpret_cast<const char*>(lum.data()), lum.size() * 4)
                                  : std::string(reinterpret_cast<const char*>(rgb.data()), rgb.size() * 2);
    EXPECT_EQ(image.PixelType == DPTLuminace ? FirstValues(lum) : FirstValues(rgb), e.First);
    EXPECT_EQ(SHA256Hex(bytes), e.Digest);
    ++compared;
  }
  EXPECT_GE(compared, 15);
}

}  // namespace
}  // namespace vexo
