/*
 * Reads lookup tables, window lists and colour palettes from a data set into plain arrays, and
 * maps values through a table. The modality, VOI and presentation loaders pass sequence items to
 * TDicomImageLUT::LoadFromDataset, which must fill a table before Lookup is used on it. Unusable
 * elements are reported through a Status field or a returned TDicomImageStatus. A palette takes
 * two steps, ReadPaletteDescriptor and then ReadPaletteData, which gets size and entry width from
 * the descriptor. Counts are clamped as they are read, which bounds the arithmetic and the
 * allocations made from them.
 */
#include "imaging/ImageLUT.h"

#include <algorithm>
#include <cmath>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/NumericElements.h"
#include "imaging/DatasetValues.h"
#include "base/Rounding.h"

namespace vexo {

namespace iv = image_values;

void TDicomImageLUT::LoadFromDataset(const TDicomDataset& item, TPixelRepresentation pixelRepresentation) {
  TDataElement* descriptor = item.FindElement(tagLUTDescriptor);
  if (descriptor == nullptr || descriptor->GetCount() != 3) {
    Status = lsFailedReading;
    return;
  }
  const int64_t entries = iv::Integer(descriptor, 0).value_or(0);
  // The count is a 16-bit field that cannot hold 65536, so 0 stands for it.
  NumberOfEntries = entries == 0 ? 65536 : static_cast<int32_t>(std::clamp<int64_t>(entries, -65536, 65536));
  const int64_t first = iv::Integer(descriptor, 1).value_or(0);
  // For signed pixels the same 16 bits are read as a signed number: 64512 becomes -1024.
  FirstMappedValue = pixelRepresentation == prSigned ? static_cast<int16_t>(first & 0xFFFF)
                                                     : static_cast<int32_t>(std::clamp<int64_t>(first, -65536, 65536));
  BitsPerEntry = static_cast<int32_t>(std::clamp<int64_t>(iv::Integer(descriptor, 2).value_or(0), 0, 32));

  if (TDataElement* explanation = iv::Find(item, tagLUTExplanation)) Explanation = iv::Text(explanation);

  TDataElement* data = iv::Find(item, tagLUTData);
  if (data == nullptr) {
    Status = lsFailedReading;
    return;
  }
  Data.clear();
  if (auto* values = dynamic_cast<TIntegerDataElement*>(data)) {
    for (int64_t v : values->Values) Data.push_back(static_cast<int32_t>(v));
    return;
  }
  const std::vector<uint8_t> bytes = iv::Bytes(data);
  if (bytes.empty() || dynamic_cast<TBinaryDataElement*>(data) == nullptr) {
    Status = lsFailedReading;
    return;
  }
  Data.reserve(bytes.size() / 2);
  // Little-endian words: bytes 0x34 0x12 give 0x1234. An odd byte at the end is ignored.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) Data.push_back(bytes[i] | (bytes[i + 1] << 8));
}

// Values outside the table take its first or last entry. With FirstMappedValue -1024 and 4096
// entries, -2000 gives index 0, 0 gives 1024 and 5000 gives 4095. The final clamp goes by the real
// length of Data, which can be shorter than the descriptor says; Data must not be empty.
int32_t TDicomImageLUT::Lookup(int64_t v) const {
  const int64_t last = static_cast<int64_t>(FirstMappedValue) + NumberOfEntries - 1;
  int64_t index;
  if (v < FirstMappedValue) {
    index = 0;
  } else if (v > last) {
    index = static_cast<int64_t>(NumberOfEntries) - 1;
  } else {
    index = v - FirstMappedValue;
  }
  return Data[static_cast<size_t>(std::clamp<int64_t>(index, 0, static_cast<int64_t>(Data.size()) - 1))];
}

void TDicomImageModalityLUT::LoadFromDataset(const TDicomDataset& ds, TPixelRepresentation pixelRepresentation) {
  DataType = mldtRescale;
  if (TDataElement* seq = iv::Find(ds, tagModalityLUTSequence)) {
    if (TDicomDataset* item = seq->GetItem(0)) {
      LUT.LoadFromDataset(*item, pixelRepresentation);
      if (TDataElement* type = iv::Find(*item, tagModalityLUTType)) LUTType = iv::Text(type);
      DataType = mldtLookup;
    }
  }
  // The rescale values are read even when a table was found. A missing intercept leaves the field
  // as it was, while a missing slope becomes 1, which changes nothing when multiplied.
  if (auto v = iv::Float(iv::Find(ds, tagRescaleIntercept))) RescaleIntercept = *v;
  RescaleSlope = iv::Float(iv::Find(ds, tagRescaleSlope)).value_or(1.0);
  if (TDataElement* type = iv::Find(ds, tagRescaleType)) LUTType = iv::Text(type);
}

void TDicomImageVOILUT::LoadFromDataset(const TDicomDataset& ds, TPixelRepresentation pixelRepresentation) {
  if (TDataElement* seq = iv::Find(ds, tagVOILUTSequence)) {
    for (int i = 0; i < seq->GetCount(); ++i) {
      auto lut = std::make_unique<TDicomImageLUT>();
      if (TDicomDataset* item = seq->GetItem(i)) lut->LoadFromDataset(*item, pixelRepresentation);
      // Added even when the item is absent, so an index into LUTs matches the index in the
      // sequence.
      LUTs.push_back(std::move(lut));
    }
    LUTCount = static_cast<int32_t>(LUTs.size());
  }
  auto readAll = [&ds](uint32_t tag, std::vector<double>& out) {
    TDataElement* e = iv::Find(ds, tag);
    if (e == nullptr) return;
    // An unreadable value is stored as 0 and not skipped, because centers and widths are paired by
    // position.
    for (int i = 0; i < e->GetCount(); ++i) out.push_back(iv::Float(e, i).value_or(0.0));
  };
  readAll(tagWindowCenter, WindowCenters);
  WindowCount = static_cast<int32_t>(WindowCenters.size());
  readAll(tagWindowWidth, WindowWidths);
  if (iv::Find(ds, tagWindowWidth) != nullptr) WindowCount = static_cast<int32_t>(WindowWidths.size());
  if (TDataElement* e = iv::Find(ds, tagWindowCenterWidthExplanation)) {
    for (int i = 0; i < e->GetCount(); ++i) Explanations.push_back(iv::Text(e, i));
  } else {
    Explanations.assign(WindowWidths.size(), std::string());
  }
  if (TDataElement* e = iv::Find(ds, tagVOILUTFunction)) VOILUTFunction = iv::Text(e);
  // Three centers and two widths mark the load as failed, yet the two complete pairs remain
  // countable.
  if (WindowCenters.size() != WindowWidths.size()) Status = lsFailedReading;
  // Window indexes below WindowCount must address both arrays.
  WindowCount = std::min<int32_t>(WindowCount, static_cast<int32_t>(std::min(WindowCenters.size(), WindowWidths.size())));
}

void TDicomImagePresentationLUT::LoadFromDataset(const TDicomDataset& ds, TPixelRepresentation pixelRepresentation) {
  if (TDataElement* seq = iv::Find(ds, tagPresentationLUTSequence)) {
    if (TDicomDataset* item = seq->GetItem(0)) {
      LUT.LoadFromDataset(*item, pixelRepresentation);
      DataType = pldtDefault;
    }
  }
}

void ReadPaletteDescriptor(TDicomPaletteColorLookupTableDescriptor& d, TDataElement* element) {
  // The descriptor keeps its values when there is no element. A missing bit count reads as 0,
  // which ReadPaletteData refuses once there is data to read.
  if (element == nullptr || element->GetCount() < 1) return;
  const int64_t entries = iv::Integer(element, 0).value_or(0);
  d.NumberOfEntries = entries == 0 ? 65536 : static_cast<int32_t>(std::clamp<int64_t>(entries, -65536, 65536));
  d.FirstMappedValue = static_cast<int32_t>(std::clamp<int64_t>(iv::Integer(element, 1).value_or(0), -65536, 65536));
  d.BitsPerEntry = static_cast<int32_t>(std::clamp<int64_t>(iv::Integer(element, 2).value_or(0), -1, 64));
}

namespace {

// Reads fields of one width (1 or 2 bytes) from segmented palette data.
class TSegmentReader {
 public:
  TSegmentReader(const std::vector<uint8_t>& bytes, int width) : bytes_(bytes), width_(width) {}
  bool More() const { return pos_ + width_ <= bytes_.size(); }
  // Does no check of its own: call it only after More() has returned true, which promises a full
  // field and not merely a leftover byte.
  int32_t Next() {
    int32_t v = bytes_[pos_];
    if (width_ == 2) v |= bytes_[pos_ + 1] << 8;
    pos_ += width_;
    return v;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t width_;
  size_t pos_ = 0;
};

// scale: 256 for 8-bit fields (entries are widened to 16 bits), else 1.
TDicomImageStatus ReadSegmented(const std::vector<uint8_t>& bytes, std::vector<uint16_t>& palette, int width,
                                int32_t scale) {
  TSegmentReader in(bytes, width);
  size_t next = 0;
  int32_t y0 = 0;
  auto put = [&](int64_t v) {
    // 8-bit fields are widened into the high byte, 200 becoming 51200; entries past the end of the
    // palette are dropped.
    if (next < palette.size()) palette[next++] = static_cast<uint16_t>(std::clamp<int64_t>(v * scale, 0, 65535));
  };
  while (in.More() && next < palette.size()) {
    const int32_t opcode = in.Next();
    // Data that ends early is not an error: the loop stops, and the entries not reached keep the
    // value the palette was filled with.
    if (!in.More()) break;
    const int32_t length = in.Next();
    if (opcode == 0) {
      for (int32_t i = 0; i < length && in.More(); ++i) {
        y0 = in.Next();
        put(y0);
      }
    } else if (opcode == 1) {
      if (!in.More()) break;
      const int32_t y1 = in.Next();
      if (length > 0) {
        // Draws a line from y0 to y1 in length steps, without repeating y0: from 100 to 200 with
        // length 4 it writes 125, 150, 175 and 200.
        const double step = static_cast<double>(y1 - y0) / length;
        for (int32_t i = 1; i <= length; ++i) put(y0 + RoundHalfEven(i * step));
      }
      y0 = y1;
    } else if (opcode == 2) {
      return disForbiddenSegmentOpcode;
    } else {
      return disUnsupportedSegmentOpcode;
    }
  }
  return disOK;
}

}  // namespace

TDicomImageStatus ReadSegmentedPalette16(const std::vector<uint8_t>& bytes, std::vector<uint16_t>& palette) {
  return ReadSegmented(bytes, palette, 2, 1);
}

TDicomImageStatus ReadSegmentedPalette8(const std::vector<uint8_t>& bytes, std::vector<uint16_t>& palette) {
  return ReadSegmented(bytes, palette, 1, 256);
}

TDicomImageStatus ReadPaletteData(std::vector<uint16_t>& palette, const TDicomPaletteColorLookupTableDescriptor& d,
                                  TDataElement* segmented, TDataElement* data) {
  if (segmented == nullptr && data == nullptr) return disOK;
  const size_t entries = static_cast<size_t>(std::clamp(d.NumberOfEntries, 0, kMaxPaletteEntries));
  // Segmented data wins over plain data. The palette gets its full size first, since the decoder
  // fills entries but never adds any.
  if (segmented != nullptr && segmented->GetCount() > 0) {
    palette.assign(entries, 0);
    const std::vector<uint8_t> bytes = image_values::Bytes(segmented);
    if (d.BitsPerEntry == 8) return ReadSegmentedPalette8(bytes, palette);
    if (d.BitsPerEntry == 16) return ReadSegmentedPalette16(bytes, palette);
    return disUnsupportedPaletteBitsAllocated;
  }
  if (data == nullptr || data->GetCount() < 1) return disOK;
  if (d.BitsPerEntry != 8 && d.BitsPerEntry != 16) return disUnsupportedPaletteBitsAllocated;
  const std::vector<uint8_t> bytes = image_values::Bytes(data);
  palette.assign(entries, 0);
  for (size_t i = 0; i < entries; ++i) {
    if (d.BitsPerEntry == 8) {
      if (i >= bytes.size()) break;
      // The byte moves to the high half, so 0x80 becomes 0x8000; when the data runs short, the
      // remaining entries stay 0.
      palette[i] = static_cast<uint16_t>(bytes[i] << 8);
    } else {
      if (2 * i + 1 >= bytes.size()) break;
      palette[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
  }
  return disOK;
}

}  // namespace vexo
