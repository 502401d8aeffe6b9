#pragma once
// Test and benchmark support for retrieves: CT objects of one study, as Part 10
// files in memory, stored through the object saver, and a count of received files.
#include <dirent.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/DimseStatus.h"
#include "base/DateTime.h"
#include "storage/SaveDicomData.h"
#include "testkit/TestKit.h"

namespace vexo::retrievetest {

inline constexpr const char* kCTImageStorage = "1.2.840.10008.5.1.4.1.1.2";

// Files in a folder (a retrieve's destination), hidden ones left out.
inline int CountFiles(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The values dcmdump prints between brackets ("(0010,0020) LO [PID1]"), one for each line
// of its output that has one, in order.
inline std::vector<std::string> DumpedValues(const std::string& dcmdumpOutput) {
  std::vector<std::string> values;
  std::istringstream lines(dcmdumpOutput);
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find('['), close = line.rfind(']');
    if (open != std::string::npos && close != std::string::npos && close > open)
      values.push_back(line.substr(open + 1, close - open - 1));
  }
  return values;
}

// The SOP Instance UID of instance n (1-based) of the study; its one series is study + ".1".
inline std::string InstanceUID(const std::string& study, int n) { return study + ".1." + std::to_string(n); }

// The image of a CT object: 16-bit MONOCHROME2 pixel data of size x size (zeros).
inline void AddCTPixels(TFileDicomDataset& ds, int size) {
  ds.AddNewElement(tagRows)->AddInteger(size);
  ds.AddNewElement(tagColumns)->AddInteger(size);
  ds.AddNewElement(tagBitsAllocated)->AddInteger(16);
  ds.AddNewElement(tagBitsStored)->AddInteger(12);
  ds.AddNewElement(tagHighBit)->AddInteger(11);
  ds.AddNewElement(tagPixelRepresentation)->AddInteger(0);
  ds.AddNewElement(tagSamplesPerPixel)->AddInteger(1);
  ds.AddNewElement(tagPhotometricInterpretation)->AddString("MONOCHROME2");
  auto pixels = std::make_unique<TBinaryDataElement>(tagPixelData, VR_OW);
  TMemoryStream bytes;
  bytes.SetSize(static_cast<int64_t>(size) * size * 2);
  pixels->AddStream(bytes);
  ds.AddElement(std::move(pixels));
}

// Instance n of the study: DOE^JOHN / PID1, in the series study + ".1" (or the one
// given), 16-bit MONOCHROME2 pixel data of size x size (zeros), explicit VR little endian.
inline std::unique_ptr<TMemoryStream> MakeCTObject(const std::string& study, int n, int size,
                                                   const std::string& series = "") {
  TFileDicomDataset ds;
  const std::string sop = InstanceUID(study, n);
  ds.AddNewElement(tagSOPClassUID)->AddString(kCTImageStorage);
  ds.AddNewElement(tagSOPInstanceUID)->AddString(sop);
  ds.AddNewElement(tagPatientName)->AddString("DOE^JOHN");
  ds.AddNewElement(tagPatientID)->AddString("PID1");
  ds.AddNewElement(tagStudyInstanceUID)->AddString(study);
  ds.AddNewElement(tagSeriesInstanceUID)->AddString(series.empty() ? study + ".1" : series);
  ds.AddNewElement(tagModality)->AddString("CT");
  ds.AddNewElement(tagStudyDate)->AddDateTime(EncodeDate(2024, 1, 2));
  ds.AddNewElement(tagInstanceNumber)->AddInteger(n);
  AddCTPixels(ds, size);
  auto out = std::make_unique<TMemoryStream>();
  ds.SaveToStreamAs(*out, kCTImageStorage, sop, TExplicitVRLittleEndian);
  out->SetPosition(0);
  return out;
}

// Stores the study's instances 1 .. count (size x size) through the object saver as
// sent by "MODALITY"; false when one is refused.
inline bool StoreCTStudy(TDBInterface& db, TStorageControler& storage, const std::string& study, int count,
                         int size) {
  TSaveDicomData saver(db, storage);
  saver.SetServerAETitle("VEXO");
  for (int i = 1; i <= count; ++i) {
    auto object = MakeCTObject(study, i, size);
    if (saver.SaveDicomFileData(*object, "MODALITY") != DSSuccess) return false;
  }
  return true;
}

// A stored file as a disk or a hand-made copy may leave it: overwritten with as many
// random bytes (seeded, the same each run), or cut 16 bytes short, inside the pixel data
// of the objects above.
enum class TDamage { RandomBytes, CutShort };
inline void DamageFile(const std::string& path, TDamage damage, uint32_t seed = 1) {
  std::string bytes = testkit::ReadFile(path);
  if (damage == TDamage::CutShort) {
    bytes.resize(bytes.size() > 16 ? bytes.size() - 16 : 0);
  } else {
    uint32_t x = 0x9E3779B9u + seed;
    for (char& c : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
  }
  testkit::WriteFile(path, bytes);
}

}  // namespace vexo::retrievetest
