// The transfer syntax converter without codecs: native data sets pass,
// compressed ones are reported and never lose their pixel data.
#include "imaging/DicomConverter.h"

#include <gtest/gtest.h>

#include "dicom/BinaryElements.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

// The sample files come from an installed pydicom package; the tests that call Load depend on it
// being at this path.
const std::string kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

std::unique_ptr<TFileDicomDataset> Load(const std::string& name) {
  std::string bytes = testkit::ReadFile(kTestFiles + name);
  TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the stream at its end, so it is rewound before the data set is parsed.
  s.SetPosition(0);
  auto ds = std::make_unique<TFileDicomDataset>();
  ds->LoadFromStream(s, false);
  return ds;
}

// Serialises the data set so that tests can compare its whole content before and after a
// conversion. It is written in its own transfer syntax, with explicit little endian standing in
// when that is unknown.
std::string Body(TFileDicomDataset& ds) {
  TMemoryStream s;
  ds.SaveDatasetToStream(s, ds.TransferSyntax == TUnkownTS ? TExplicitVRLittleEndian : ds.TransferSyntax, false);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

TEST(DicomConverter, NativeDataSetsPassUnchanged) {
  auto ds = Load("CT_small.dcm");
  ASSERT_EQ(ds->TransferSyntax, TExplicitVRLittleEndian);
  std::string before = Body(*ds);
  TDicomConverter c;
  c.Decompress(*ds);
  EXPECT_EQ(c.Status, disOK);
  // True tells the caller to write the data set in the requested syntax itself. Its own syntax and
  // content stay as they were, which the comparison of the two bodies confirms.
  EXPECT_TRUE(c.ConvertTransferSyntax(*ds, TImplicitVRLittleEndian));
  EXPECT_EQ(c.Status, disOK);
  EXPECT_EQ(Body(*ds), before);
}

// Compressed syntaxes without a codec: reported, and the data set keeps its
// syntax and every fragment of its pixel data.
TEST(DicomConverter, CompressedDataSetsAreReportedAndKeptWhole) {
  // Pairs each sample with the syntax it must load as, so a wrong or changed sample stops the test
  // before any conversion is judged.
  struct Row {
    const char* file;
    TTransferSyntax ts;
  } rows[] = {{"JPEG-lossy.dcm", TJPEGExtendedProcess24},
              {"SC_rgb_jpeg_dcmtk.dcm", TJPEGBaselineProcess1},
              {"MR_small_RLE.dcm", TRLELossless},
              {"JPEG2000.dcm", TJPEG2000ImageCompression}};
  for (const auto& row : rows) {
    auto ds = Load(row.file);
    ASSERT_EQ(ds->TransferSyntax, row.ts) << row.file;
    std::string before = Body(*ds);
    TDicomConverter c;
    c.Decompress(*ds);
    EXPECT_EQ(c.Status, disUnsupportedReadTransferSyntax) << row.file;
    EXPECT_EQ(ds->TransferSyntax, row.ts);
    // Comparing inside EXPECT_TRUE keeps the binary bodies out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(Body(*ds) == before) << row.file;

    // A second converter is needed because the first still holds its failure in Status, which
    // would hide what this call reports.
    TDicomConverter toJ2K;
    EXPECT_FALSE(toJ2K.ConvertTransferSyntax(*ds, TJPEG2000ImageCompression));
    EXPECT_EQ(toJ2K.Status, disUnsupportedWriteTransferSyntax);
    EXPECT_TRUE(Body(*ds) == before) << row.file;
  }
}

// A video syntax can be read but not decoded: the pixel data handed back
// still holds the original fragments.
TEST(DicomConverter, AVideoObjectKeepsItsPixelData) {
  TFileDicomDataset ds;
  ds.SetTransferSyntax(TMPEG4AVCH264HighProfile);
  ASSERT_TRUE(TransferSyntaxList().CanRead(TMPEG4AVCH264HighProfile));
  ds.AddNewElement(0x00280010)->AddInteger(2);
  ds.AddNewElement(0x00280011)->AddInteger(2);
  ds.AddNewElement(0x00280100)->AddInteger(8);
  ds.AddNewElement(0x00280008)->AddInteger(2);

  // Runs before any pixel element exists. The syntax is readable and not native, so Decompress
  // gets as far as ReadImageInfo and stops at the null PixelData.
  TDicomConverter withoutPixels;
  withoutPixels.Decompress(ds);
  EXPECT_EQ(withoutPixels.Status, disMissingPixelData);

  auto pixels = std::make_unique<TImageDataElement>(0x7FE00010, VR_OB);
  pixels->SetTransferSyntax(TMPEG4AVCH264HighProfile);
  pixels->SetEncapsulated(true);
  // Two fragments for two frames give one fragment per frame. The conversion therefore reaches the
  // frame loop and ends at the first frame, where no decoder is available, before the old element
  // is extracted.
  pixels->AddFragment(TBytes{1, 2, 3, 4});
  pixels->AddFragment(TBytes{5, 6});
  ds.AddElement(std::move(pixels));
  TDicomConverter c;
  c.Decompress(ds);
  EXPECT_EQ(c.Status, disUnsupportedReadTransferSyntax);
  EXPECT_EQ(ds.TransferSyntax, TMPEG4AVCH264HighProfile);
  auto* kept = dynamic_cast<TImageDataElement*>(ds.FindElement(0x7FE00010));
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->Encapsulated);
  EXPECT_EQ(kept->Fragments, (std::vector<TBytes>{{1, 2, 3, 4}, {5, 6}}));
}

// Covers both branches of the write-back: the photometric interpretation already has a value and
// is replaced, so its count stays 1, while the other four elements do not exist yet and are added.
TEST(DicomConverter, WriteBacksReplaceOrAddTheFirstValue) {
  TFileDicomDataset ds;
  ds.AddNewElement(0x00280004)->AddString("YBR_FULL");
  TDicomConverter c;
  c.SetPhotometricInterpretation(ds, PIRGB);
  c.SetBitsAllocated(ds, 16);
  // The public setters are independent of one another: 12 stored bits remain beside 16 allocated,
  // and the high bit is whatever the caller passes.
  c.SetBitsStored(ds, 12);
  c.SetHighBit(ds, 11);
  c.SetPlanarConfiguration(ds, 0);
  EXPECT_EQ(ds.FindElement(0x00280004)->GetCount(), 1);
  EXPECT_EQ(ds.FindElement(0x00280004)->GetAsString(0), "RGB");
  EXPECT_EQ(ds.FindElement(0x00280100)->GetAsInteger(0), 16);
  EXPECT_EQ(c.BitsAllocated, 16);
  EXPECT_EQ(ds.FindElement(0x00280101)->GetAsInteger(0), 12);
  EXPECT_EQ(ds.FindElement(0x00280102)->GetAsInteger(0), 11);
  EXPECT_EQ(ds.FindElement(0x00280006)->GetAsInteger(0), 0);
}

}  // namespace
}  // namespace vexo
