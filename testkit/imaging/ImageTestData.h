#pragma once
// Builders of small image data sets for the imaging tests.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "dicom/BinaryElements.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"

namespace vexo::testdata {

inline void SetInts(TDicomDataset& ds, uint32_t tag, std::initializer_list<int64_t> values) {
  if (TDataElement* old = ds.FindElement(tag)) ds.RemoveElement(old);
  TDataElement* e = ds.AddNewElement(tag);
  for (int64_t v : values) e->AddInteger(v);
}

inline void SetFloats(TDicomDataset& ds, uint32_t tag, std::initializer_list<double> values) {
  if (TDataElement* old = ds.FindElement(tag)) ds.RemoveElement(old);
  TDataElement* e = ds.AddNewElement(tag);
  for (double v : values) e->AddFloat(v);
}

inline void SetText(TDicomDataset& ds, uint32_t tag, const std::string& value) {
  if (TDataElement* old = ds.FindElement(tag)) ds.RemoveElement(old);
  ds.AddNewElement(tag)->AddString(value);
}

// Native pixel data: one value per entry of values.
inline void SetPixels(TDicomDataset& ds, const std::vector<std::vector<uint8_t>>& values,
                      TTransferSyntax ts = TExplicitVRLittleEndian) {
  if (TDataElement* old = ds.FindElement(tagPixelData)) ds.RemoveElement(old);
  auto* e = dynamic_cast<TImageDataElement*>(ds.AddNewElement(tagPixelData));
  for (const auto& v : values) e->AddFragment(v);
  e->SetTransferSyntax(ts);
}

// The pixel module of a native image; pixel data is added separately.
inline std::unique_ptr<TDicomDataset> Image(const std::string& photometric, int rows, int columns,
                                            int bitsAllocated, int bitsStored, int highBit, int pixelRep,
                                            int samples = 1) {
  auto ds = std::make_unique<TDicomDataset>();
  SetInts(*ds, tagSamplesPerPixel, {samples});
  SetText(*ds, tagPhotometricInterpretation, photometric);
  SetInts(*ds, tagRows, {rows});
  SetInts(*ds, tagColumns, {columns});
  SetInts(*ds, tagBitsAllocated, {bitsAllocated});
  SetInts(*ds, tagBitsStored, {bitsStored});
  SetInts(*ds, tagHighBit, {highBit});
  SetInts(*ds, tagPixelRepresentation, {pixelRep});
  return ds;
}

// Little-endian 16-bit words.
inline std::vector<uint8_t> Words(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  return out;
}

}  // namespace vexo::testdata
