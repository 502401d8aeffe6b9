#pragma once
// CT images for the throughput benches: 512 x 512, 12 bits stored, rescale and a
// stored window 40/400, a body-like disc of noisy soft tissue in air, different
// for every index, written as Part 10 files <dir>/<i>.dcm. All of one patient,
// study and series, each with an instance UID of its own.
#include <fcntl.h>

#include <cstdint>
#include <string>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "imaging/TestImageGenerator.h"

namespace vexo::testdata {

inline void WriteNoisyCTImages(const std::string& dir, int count) {
  uint32_t seed = 12345;
  const std::string study = "1.2.826.0.1.3680043.2.1125.77.1";
  const std::string series = study + ".1";
  for (int i = 0; i < count; ++i) {
    auto ds = GenerateTestImage(512, 512, 12, 11, PIMONOCHROME2, 0, 1, 400, 40, -1024, fpField8x8);
    SetDatasetValue(*ds, tagStudyInstanceUID, study);
    SetDatasetValue(*ds, tagSeriesInstanceUID, series);
    SetDatasetValue(*ds, tagPatientID, std::string("BENCHCT"));
    SetDatasetValue(*ds, tagPatientName, std::string("Bench^CT"));
    TBytes pixels(512 * 512 * 2);
    for (int y = 0; y < 512; ++y) {
      for (int x = 0; x < 512; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int dx = x - 256, dy = y - 256 - i % 16;
        int hu = dx * dx + dy * dy < 200 * 200 ? 40 + static_cast<int>(seed >> 26) - 32 : -1000;
        if (dx * dx + dy * dy < 30 * 30) hu = 700;
        const int v = hu + 1024;
        pixels[(y * 512 + x) * 2] = static_cast<uint8_t>(v);
        pixels[(y * 512 + x) * 2 + 1] = static_cast<uint8_t>(v >> 8);
      }
    }
    auto* data = dynamic_cast<TImageDataElement*>(ds->FindElement(tagPixelData));
    data->Clear();
    data->AddFragment(pixels);
    data->SetTransferSyntax(TExplicitVRLittleEndian);
    TFileStream out(open((dir + "/" + std::to_string(i) + ".dcm").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640));
    ds->SaveToStream(out);
  }
}

}  // namespace vexo::testdata
