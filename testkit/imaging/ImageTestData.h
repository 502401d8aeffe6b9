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
#include "dicom/Stream.h"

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

// An element of overlay group `group`, made as its group-6000 twin: the
// dictionary knows the repeating overlay attributes under group 6000 only.
inline TDataElement* AddOverlayElement(TDicomDataset& ds, uint32_t group, uint16_t element) {
  std::unique_ptr<TDataElement> e = CreateDataElement(0x60000000u | element);
  e->Header.Tag = (group << 16) | element;
  return ds.AddElement(std::move(e));
}

// Adds overlay group `group` with 1-bit data over rows x columns.
inline void AddOverlay(TDicomDataset& ds, uint32_t group, int rows, int columns, const std::vector<uint8_t>& bits,
                       std::initializer_list<int64_t> origin = {}) {
  AddOverlayElement(ds, group, 0x0010)->AddInteger(rows);
  AddOverlayElement(ds, group, 0x0011)->AddInteger(columns);
  AddOverlayElement(ds, group, 0x0100)->AddInteger(1);
  AddOverlayElement(ds, group, 0x0102)->AddInteger(0);
  if (origin.size() > 0) {
    TDataElement* e = AddOverlayElement(ds, group, 0x0050);
    for (int64_t v : origin) e->AddInteger(v);
  }
  TMemoryStream bytes;
  bytes.WriteBuffer(bits.data(), static_cast<int64_t>(bits.size()));
  bytes.SetPosition(0);
  AddOverlayElement(ds, group, 0x3000)->AddStream(bytes);
}

}  // namespace vexo::testdata
