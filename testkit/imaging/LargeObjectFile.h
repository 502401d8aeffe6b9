#pragma once
// Multi-frame objects of any size for the tests of reading in parts, written by
// streaming: the data set without its pixel data goes through the file writer,
// then the pixel data element's header and the frames follow one frame at a
// time, so no test holds the object in memory.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"

namespace vexo::testdata {

// The 16-bit sample `index` of frame `frame` (12 bits stored): every frame differs.
inline uint16_t LargeObjectSample(int frame, int64_t index) {
  return static_cast<uint16_t>((frame * 131 + index * 7) & 0x0FFF);
}

// A MONOCHROME2 multi-frame secondary capture object of 16-bit samples in
// explicit VR little endian at path; its UIDs end in uidSuffix.
inline void WriteLargeObjectFile(const std::string& path, int rows, int columns, int frames,
                                 const std::string& uidSuffix = "1") {
  TFileDicomDataset ds;
  const std::string root = "1.2.826.0.1.3680043.2.1143.92.";
  auto text = [&ds](uint32_t tag, const std::string& value) { ds.AddNewElement(tag)->AddString(value); };
  auto number = [&ds](uint32_t tag, int64_t value) { ds.AddNewElement(tag)->AddInteger(value); };
  text(0x00080016, "1.2.840.10008.5.1.4.1.1.7.3");
  text(0x00080018, root + "3." + uidSuffix);
  text(0x00080060, "OT");
  text(0x00100010, "Large^Object");
  text(0x00100020, "LARGE" + uidSuffix);
  text(0x0020000D, root + "1." + uidSuffix);
  text(0x0020000E, root + "2." + uidSuffix);
  number(0x00280002, 1);
  text(0x00280004, "MONOCHROME2");
  number(0x00280008, frames);
  number(0x00280010, rows);
  number(0x00280011, columns);
  number(0x00280100, 16);
  number(0x00280101, 12);
  number(0x00280102, 11);
  number(0x00280103, 0);
  ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7.3";
  ds.SOPInstanceUID = root + "3." + uidSuffix;
  ds.SetTransferSyntax(TExplicitVRLittleEndian);
  THugeStream head(1 << 20);
  ds.SaveToStream(head);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> bytes(static_cast<size_t>(head.GetSize()));
  head.SetPosition(0);
  head.ReadBuffer(bytes.data(), head.GetSize());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const uint64_t length = static_cast<uint64_t>(rows) * columns * 2 * frames;
  const unsigned char pixelHeader[12] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0,
                                         static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                         static_cast<unsigned char>(length >> 16),
                                         static_cast<unsigned char>(length >> 24)};
  out.write(reinterpret_cast<const char*>(pixelHeader), sizeof pixelHeader);
  std::vector<char> frame(static_cast<size_t>(rows) * columns * 2);
  for (int f = 0; f < frames; ++f) {
    for (int64_t i = 0; i < static_cast<int64_t>(rows) * columns; ++i) {
      const uint16_t v = LargeObjectSample(f, i);
      frame[static_cast<size_t>(2 * i)] = static_cast<char>(v & 0xFF);
      frame[static_cast<size_t>(2 * i + 1)] = static_cast<char>(v >> 8);
    }
    out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  }
}

}  // namespace vexo::testdata
