/*
 * Checks that small data sets built in memory load into the expected lookup tables, windows and
 * 16-bit palettes, and that short or odd input ends in a status and a bounded result. The LUT and
 * window tests fill a data set or sequence item, call LoadFromDataset on a fresh object and
 * compare its fields. The palette tests hand raw segment data straight to the segment readers,
 * then go through ReadPaletteData, which chooses between the segmented and the plain element.
 * Expected numbers are written out, so a changed rounding or clamping rule shows up as a differing
 * entry.
 */
#include "imaging/ImageLUT.h"

#include <gtest/gtest.h>

#include "dicom/SequenceElement.h"
#include "testkit/imaging/ImageTestData.h"

namespace vexo {
namespace {

using namespace testdata;

// A LUT item with the descriptor and US data values.
std::unique_ptr<TDicomDataset> LutItem(std::initializer_list<int64_t> descriptor, std::initializer_list<int64_t> data) {
  auto item = std::make_unique<TDicomDataset>();
  SetInts(*item, tagLUTDescriptor, descriptor);
  // An empty list leaves the data element out altogether, which lets one test load a table without
  // data and another add its own OW element.
  if (data.size() > 0) SetInts(*item, tagLUTData, data);
  return item;
}

TEST(ImageLUT, DescriptorEntriesAndFirstMappedValue) {
  struct {
    std::initializer_list<int64_t> Descriptor;
    TPixelRepresentation Rep;
    int32_t Entries, First, Bits;
  } cases[] = {
      {{0, 0, 16}, prUnsigned, 65536, 0, 16},
      {{4096, 65496, 12}, prSigned, 4096, -40, 12},
      {{4096, 65496, 12}, prUnsigned, 4096, 65496, 12},
  };
  // Each item stores two values for 4096 or 65536 described entries and still loads with lsOK, so
  // a short table is not a failed read. In the signed case the first mapped value is a 16-bit
  // two's complement number: 65496 - 65536 = -40.
  for (const auto& c : cases) {
    TDicomImageLUT lut;
    lut.LoadFromDataset(*LutItem(c.Descriptor, {1, 2}), c.Rep);
    EXPECT_EQ(lut.NumberOfEntries, c.Entries);
    EXPECT_EQ(lut.FirstMappedValue, c.First);
    EXPECT_EQ(lut.BitsPerEntry, c.Bits);
    EXPECT_EQ(lut.Status, lsOK);
  }
  TDicomImageLUT twoValues;
  // The bits per entry are missing from this descriptor, so the read fails although the item does
  // have data.
  twoValues.LoadFromDataset(*LutItem({4096, 0}, {1}), prUnsigned);
  EXPECT_EQ(twoValues.Status, lsFailedReading);
  TDicomImageLUT noData;
  noData.LoadFromDataset(*LutItem({2, 0, 16}, {}), prUnsigned);
  EXPECT_EQ(noData.Status, lsFailedReading);
  EXPECT_FALSE(noData.HasData());
}

TEST(ImageLUT, DataFromWordsAndBoundedLookup) {
  auto item = LutItem({4, 10, 16}, {});
  TMemoryStream words;
  const auto bytes = Words({100, 200, 0xFFFF});
  words.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  TDataElement* data = item->AddElement(std::make_unique<TBinaryDataElement>(tagLUTData, VR_OW));
  data->AddStream(words);
  TDicomImageLUT lut;
  lut.LoadFromDataset(*item, prUnsigned);
  ASSERT_EQ(lut.Status, lsOK);
  EXPECT_EQ(lut.Data, (std::vector<int32_t>{100, 200, 65535})) << "words are unsigned";
  // Four entries are described but only three were stored: every index stays inside the table.
  EXPECT_EQ(lut.Lookup(-5), 100);
  // The table starts at 10, so 11 is index 1. Value 13 is index 3, within the four described
  // entries but past the three stored, and is drawn back to index 2. 1000000 is first limited to
  // index 3 and then to 2 as well.
  EXPECT_EQ(lut.Lookup(11), 200);
  EXPECT_EQ(lut.Lookup(13), 65535);
  EXPECT_EQ(lut.Lookup(1000000), 65535);
}

TEST(ImageLUT, WindowsAndRescale) {
  TDicomDataset ds;
  SetFloats(ds, tagWindowCenter, {40, 400});
  SetFloats(ds, tagWindowWidth, {400, 2000});
  TDicomImageVOILUT voi;
  voi.LoadFromDataset(ds, prUnsigned);
  EXPECT_EQ(voi.WindowCount, 2);
  EXPECT_EQ(voi.Status, lsOK);
  // No explanation was set, yet there is one slot per window, so both can be read with the same
  // index.
  EXPECT_EQ(voi.Explanations.size(), 2u);
  EXPECT_EQ(voi.GetWindowWidth(1), 2000);

  // Two centres now face a single width: one complete pair is counted and the status records the
  // mismatch.
  SetFloats(ds, tagWindowWidth, {400});
  SetText(ds, tagVOILUTFunction, "SIGMOID");
  TDicomImageVOILUT unequal;
  unequal.LoadFromDataset(ds, prUnsigned);
  EXPECT_EQ(unequal.WindowCount, 1);
  EXPECT_EQ(unequal.Status, lsFailedReading);
  EXPECT_EQ(unequal.VOILUTFunction, "SIGMOID");

  // More widths than centres: only windows with both values are counted.
  SetFloats(ds, tagWindowCenter, {40});
  SetFloats(ds, tagWindowWidth, {400, 2000});
  TDicomImageVOILUT moreWidths;
  moreWidths.LoadFromDataset(ds, prUnsigned);
  EXPECT_EQ(moreWidths.WindowCount, 1);
  EXPECT_EQ(moreWidths.Status, lsFailedReading);

  // The intercept alone is enough for mldtRescale; the slope keeps its default of 1.
  TDicomDataset ct;
  SetFloats(ct, tagRescaleIntercept, {-1024});
  TDicomImageModalityLUT modality;
  modality.LoadFromDataset(ct, prUnsigned);
  EXPECT_EQ(modality.DataType, mldtRescale);
  EXPECT_EQ(modality.RescaleSlope, 1.0);
  EXPECT_EQ(modality.RescaleIntercept, -1024.0);

  // A Modality LUT Sequence wins; rescale values are still read.
  auto* seq = dynamic_cast<TSequenceDataElement*>(ct.AddNewElement(tagModalityLUTSequence));
  // release() gives up ownership before the raw pointer is handed over; otherwise the temporary
  // unique_ptr would delete the item at the end of this statement.
  seq->AddItem(LutItem({2, 0, 16}, {5, 6}).release());
  SetText(ct, tagRescaleType, "HU");
  TDicomImageModalityLUT lookup;
  lookup.LoadFromDataset(ct, prUnsigned);
  EXPECT_EQ(lookup.DataType, mldtLookup);
  EXPECT_EQ(lookup.LUT.Data, (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(lookup.RescaleIntercept, -1024.0);
  // The item carries no type of its own, so the text comes from the Rescale Type even though the
  // table is in use.
  EXPECT_EQ(lookup.LUTType, "HU");
}

TEST(ImageLUT, SegmentedPalettes) {
  // The filler is not a value the segments produce, so an entry that was skipped would be noticed.
  std::vector<uint16_t> palette(6, 0xEEEE);
  // Discrete 0 and 100, then linear to 200 over four entries.
  EXPECT_EQ(ReadSegmentedPalette16(Words({0, 2, 0, 100, 1, 4, 200}), palette), disOK);
  // The linear segment continues from the last entry written: (200 - 100) / 4 = 25 per step,
  // landing exactly on 200.
  EXPECT_EQ(palette, (std::vector<uint16_t>{0, 100, 125, 150, 175, 200}));

  // 8-bit fields: each entry is widened to 16 bits; a linear segment first starts at 0.
  std::vector<uint16_t> p8(4, 0);
  EXPECT_EQ(ReadSegmentedPalette8({1, 2, 100, 0, 1, 0x7F}, p8), disOK);
  // The first segment climbs to 100 in two steps of 50. Widening multiplies by 256, so 0x7F
  // becomes 0x7F00 and not 0x7F7F. The data supplies three entries and the fourth keeps its 0.
  EXPECT_EQ(p8, (std::vector<uint16_t>{50 * 256, 100 * 256, 0x7F00, 0}));

  // Linear with halves: 0 -> 5 over 2 entries gives 2.5 -> 2 (to even), 5.
  std::vector<uint16_t> halves(2, 0);
  EXPECT_EQ(ReadSegmentedPalette16(Words({1, 2, 5}), halves), disOK);
  EXPECT_EQ(halves, (std::vector<uint16_t>{2, 5}));

  std::vector<uint16_t> refused(4, 0);
  EXPECT_EQ(ReadSegmentedPalette16(Words({0, 2, 7, 8, 2, 1, 0, 0, 1, 9}), refused), disForbiddenSegmentOpcode);
  EXPECT_EQ(refused, (std::vector<uint16_t>{7, 8, 0, 0})) << "entries before the indirect segment stay";
  std::vector<uint16_t> unknown(4, 0);
  EXPECT_EQ(ReadSegmentedPalette16(Words({0, 1, 7, 3, 1, 9}), unknown), disUnsupportedSegmentOpcode);
  EXPECT_EQ(unknown[0], 7);

  // Segments describing more entries than the palette holds stop at its end;
  // data ending inside a segment stops there.
  std::vector<uint16_t> small(3, 0);
  EXPECT_EQ(ReadSegmentedPalette16(Words({0, 2, 1, 2, 1, 60000, 500}), small), disOK);
  // One slot is left for a ramp of 60000 entries from 2 to 500. The step follows the described
  // length, 498 / 60000 or about 0.008, so the slot gets 2; a ramp squeezed into the free space
  // would have ended on 500.
  EXPECT_EQ(small, (std::vector<uint16_t>{1, 2, 2}));
  std::vector<uint16_t> cut(4, 0);
  EXPECT_EQ(ReadSegmentedPalette16(Words({0, 40000, 9}), cut), disOK);
  EXPECT_EQ(cut, (std::vector<uint16_t>{9, 0, 0, 0}));
}

TEST(ImageLUT, PaletteData) {
  TDicomPaletteColorLookupTableDescriptor d;
  TDicomDataset ds;
  SetInts(ds, tagRedPaletteColorLookupTableDescriptor, {0, 0, 8});
  ReadPaletteDescriptor(d, ds.FindElement(tagRedPaletteColorLookupTableDescriptor));
  EXPECT_EQ(d.NumberOfEntries, 65536);
  EXPECT_EQ(d.BitsPerEntry, 8);

  auto binary = [](const std::vector<uint8_t>& bytes) {
    auto e = std::make_unique<TBinaryDataElement>(tagRedPaletteColorLookupTableData, VR_OW);
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    e->AddStream(s);
    return e;
  };
  // 8 bits per entry: one byte per entry, widened; entries the data lacks stay 0.
  d = {4, 0, 8};
  std::vector<uint16_t> palette;
  auto bytes8 = binary({0x7F, 0x01});
  EXPECT_EQ(ReadPaletteData(palette, d, nullptr, bytes8.get()), disOK);
  EXPECT_EQ(palette, (std::vector<uint16_t>{0x7F00, 0x0100, 0, 0}));
  d = {2, 0, 16};
  auto bytes16 = binary(Words({0x1234, 0xFFFF}));
  EXPECT_EQ(ReadPaletteData(palette, d, nullptr, bytes16.get()), disOK);
  EXPECT_EQ(palette, (std::vector<uint16_t>{0x1234, 0xFFFF}));
  // The segmented element wins over the plain one.
  auto segmented = binary(Words({0, 1, 42}));
  EXPECT_EQ(ReadPaletteData(palette, d, segmented.get(), bytes16.get()), disOK);
  // The palette still held 0x1234 and 0xFFFF from the call before. The 0 shows that old contents
  // are cleared and that the plain element does not fill gaps left by the segmented one.
  EXPECT_EQ(palette, (std::vector<uint16_t>{42, 0}));
  d = {2, 0, 12};
  EXPECT_EQ(ReadPaletteData(palette, d, nullptr, bytes16.get()), disUnsupportedPaletteBitsAllocated);
  EXPECT_EQ(ReadPaletteData(palette, d, segmented.get(), nullptr), disUnsupportedPaletteBitsAllocated);
  std::vector<uint16_t> untouched{1};
  // With neither element present there is nothing to read: the 12 bits refused above go
  // unreported, and the vector is not resized to the two described entries.
  EXPECT_EQ(ReadPaletteData(untouched, d, nullptr, nullptr), disOK);
  EXPECT_EQ(untouched, std::vector<uint16_t>{1});
}

}  // namespace
}  // namespace vexo
