/*
 * Checks the tag, path, element and frame file helpers, and also the codec registry with its
 * decoder and encoder base classes. Text conversions are compared with literal results, including
 * malformed input, while the lookups run on small data sets built in memory. The frame tests write
 * into a temporary directory and read the bytes back. The codec tests look at how pixel attributes
 * and input buffers are taken over, without decoding or encoding anything.
 */
#include "dicom/DicomHelpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "dicom/BinaryElements.h"
#include "dicom/Codec.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/NumericElements.h"
#include "dicom/SequenceElement.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

TEST(TagText, HexDisplayAndPaths) {
  EXPECT_EQ(TagToHex(0x0020000D), "0020000D");
  EXPECT_EQ(HexToTag("7fe00010"), 0x7FE00010u);
  EXPECT_EQ(HexToTag("7FE00010"), 0x7FE00010u);
  // Seven characters: a wrong length gives 0 without any digit being read.
  EXPECT_EQ(HexToTag("0010001"), 0u);
  EXPECT_EQ(HexToTag("0010zz10"), 0x00100000u);  // reading stops at the bad byte
  EXPECT_EQ(TagToString(0x0008103E), "(0008,103E)");
  EXPECT_TRUE(IsHexString("00aF"));
  EXPECT_TRUE(IsHexString(""));
  EXPECT_FALSE(IsHexString("00G0"));
  EXPECT_EQ(HexPathToTagArray("00400275_00401001"), (TDicomTagArray{0x00400275, 0x00401001}));
  EXPECT_EQ(HexPathToTagArray(""), (TDicomTagArray{0}));
  // The double underscore makes an empty second part, and the valid tag behind it is no longer
  // read.
  EXPECT_EQ(HexPathToTagArray("00400275__00401001"), (TDicomTagArray{0x00400275}));
  // A part of the wrong length is different from an empty one: it adds a 0 and does not stop the
  // splitting.
  EXPECT_EQ(HexPathToTagArray("00400275_12"), (TDicomTagArray{0x00400275, 0}));
  EXPECT_EQ(CreateElementFromHex("0010001"), nullptr);
  auto e = CreateElementFromHex("00100010");
  ASSERT_NE(e, nullptr);
  // The VR was not given anywhere in the text; it comes from the dictionary entry for the tag.
  EXPECT_EQ(e->GetVR(), VR_PN);
}

TEST(TagText, ColumnNames) {
  EXPECT_EQ(TagToFieldName(0x00080020), "dcm080020");
  EXPECT_EQ(TagToFieldName(0x0020000D), "dcm20000D");
  EXPECT_EQ(TagToFieldName(0x7FE00010), "dcm7FE00010");
  EXPECT_EQ(TagPathToFieldName("00400275_00401001"), "dcm400275_401001");
  // Pairs of column name and expected path. The prefix is accepted in either case and the result
  // is lower case. "dcm12345" has 5 characters after the prefix, neither 6 nor 8, and is refused;
  // "dcm7FE00010" has 8 and gets no zeros added.
  const std::pair<const char*, const char*> back[] = {
      {"dcm080020", "00080020"}, {"DCM20000D", "0020000d"}, {"dcm12345", ""},
      {"patientname", "patientname"}, {"dcm", ""}, {"dcm400275_401001", "00400275_00401001"},
      {"dcm7FE00010", "7fe00010"},
  };
  for (const auto& [name, path] : back) EXPECT_EQ(FieldNameToTagPath(name), path) << name;
}

// A data set whose Request Attributes Sequence holds two items with
// different Requested Procedure IDs.
std::unique_ptr<TDicomDataset> RequestDataset(int items) {
  // With items = 0 the sequence element exists but is empty, a case the path lookup must survive.
  auto ds = std::make_unique<TDicomDataset>();
  TDataElement* sq = ds->AddNewElement(tagRequestAttributesSequence);
  for (int i = 0; i < items; ++i) {
    auto* item = new TDicomDataset();
    item->AddNewElement(tagRequestedProcedureID)->AddString("RP" + std::to_string(i));
    sq->AddItem(item);
  }
  return ds;
}

TEST(FindElementByPath, FollowsFirstItemOnly) {
  auto ds = RequestDataset(2);
  TDataElement* e = FindElementByPath(*ds, "00400275_00401001");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetAsString(0), "RP0");
  // The same element object is expected, not an equal one, since both lookups return a pointer
  // into the data set.
  EXPECT_EQ(FindElementByTagArray(*ds, {0x00400275, 0x00401001}), e);
  // A path of one tag is looked up directly, so a sequence can itself be the result.
  EXPECT_EQ(FindElementByPath(*ds, "00400275"), ds->FindElement(tagRequestAttributesSequence));
  EXPECT_EQ(FindElementByPath(*RequestDataset(0), "00400275_00401001"), nullptr);
  // A step that is not a sequence ends the search.
  ds->AddNewElement(tagPatientName)->AddString("x");
  EXPECT_EQ(FindElementByPath(*ds, "00100010_00401001"), nullptr);

  TDataElement* sq = ds->FindElement(tagRequestAttributesSequence);
  // Finds the second item, which a path can never reach because it always continues in the first.
  EXPECT_EQ(FindItemByValue(*sq, tagRequestedProcedureID, "RP1"), sq->GetItem(1));
  // The comparison is exact, so a difference in case alone means no match.
  EXPECT_EQ(FindItemByValue(*sq, tagRequestedProcedureID, "rp1"), nullptr);
}

// All four sources get distinct texts, so each result shows whether it came from the meta header
// or from the data set. Emptying or filling one source at a time then brings out the fallback.
TEST(FileHelpers, SopUidsTakeTheirSourcesInOppositeOrder) {
  TFileDicomDataset ds;
  ds.SOPClassUID = "1.2.meta.class";
  ds.SOPInstanceUID = "1.2.meta.instance";
  ds.AddNewElement(tagSOPClassUID)->AddString("1.2.body.class");
  TDataElement* inst = ds.AddNewElement(tagSOPInstanceUID);
  EXPECT_EQ(GetSOPClassUID(ds), "1.2.meta.class");
  EXPECT_EQ(GetSOPInstanceUID(ds), "1.2.meta.instance");  // (0008,0018) empty
  inst->AddString("1.2.body.instance");
  EXPECT_EQ(GetSOPInstanceUID(ds), "1.2.body.instance");
  ds.SOPClassUID.clear();
  EXPECT_EQ(GetSOPClassUID(ds), "1.2.body.class");
  EXPECT_EQ(TransferSyntaxToUID(TJPEGBaselineProcess1), "1.2.840.10008.1.2.4.50");
  EXPECT_EQ(TransferSyntaxToUID(TUnkownTS), "");
}

TEST(ElementRemoval, PrivateAndFailedAtTopLevelOnly) {
  TDicomDataset ds;
  ds.AddNewElement(tagPatientName)->AddString("a");
  // Built by hand because AddNewElement adds nothing for a tag the dictionary does not know.
  ds.AddElement(std::make_unique<TStringDataElement>(0x00091001, VR_LO));
  TDataElement* bad = ds.AddNewElement(tagStudyDate);
  // Set directly in place of a failed read; RemoveFailedElements looks only at whether the status
  // differs from desOK.
  bad->Status = desFailedOnReadSavedData;
  TDataElement* sq = ds.AddNewElement(tagReferencedStudySequence);
  auto* item = new TDicomDataset();
  item->AddElement(std::make_unique<TStringDataElement>(0x00091001, VR_LO));
  sq->AddItem(item);
  RemovePrivateElements(ds);
  EXPECT_EQ(ds.FindElement(0x00091001), nullptr);
  // The same private tag inside the item must remain, as the removal does not descend into
  // sequences.
  EXPECT_NE(sq->GetItem(0)->FindElement(0x00091001), nullptr);
  RemoveFailedElements(ds);
  EXPECT_EQ(ds.FindElement(tagStudyDate), nullptr);
  // Four elements were added at this level; the private one and the failed date are gone, leaving
  // the name and the sequence.
  EXPECT_EQ(ds.GetCount(), 2);
}

TEST(FrameFiles, WritesTheIndexedFrameOnly) {
  testkit::TTempDir dir;
  TDicomDataset ds;
  EXPECT_FALSE(SaveDatasetFrameToFile(ds, dir / "none.bin", 0));
  TDataElement* pixels = ds.AddNewElement(tagPixelData);
  ASSERT_NE(dynamic_cast<TImageDataElement*>(pixels), nullptr);
  pixels->AddFragment({1, 2, 3});
  // Longer than the three bytes written next, so leftovers would show if the file were not emptied
  // on opening.
  testkit::WriteFile(dir / "f.bin", "old content that is longer");
  EXPECT_TRUE(SaveDatasetFrameToFile(ds, dir / "f.bin", 0));
  EXPECT_EQ(testkit::ReadFile(dir / "f.bin"), std::string("\x01\x02\x03", 3));
  // There is one fragment, so index 1 is the first one out of range. It must be refused before the
  // file is opened, which the next check proves by the file not existing.
  EXPECT_FALSE(SaveDatasetFrameToFile(ds, dir / "g.bin", 1));
  EXPECT_NE(access((dir / "g.bin").c_str(), F_OK), 0);
  // Opening creates a file but no directories, so the missing parent makes it fail and raise.
  EXPECT_THROW(SaveImageFrameToFile(*pixels, dir / "missing/dir/f.bin", 0), EStreamError);
}

TEST(Codec, RegistryHoldsNoCodecAndKeepsTheTable) {
  // Copies of the support flags from before this test touches the codec list. With no codec
  // registered, updating the table must leave each row as it was.
  std::vector<bool> read, write;
  for (int i = 0; i < TransferSyntaxList().GetCount(); ++i) {
    read.push_back(TransferSyntaxList().GetItem(i).Support.Contains(tsRead));
    write.push_back(TransferSyntaxList().GetItem(i).Support.Contains(tsWrite));
  }
  TDicomCodecList& list = CodecList();
  EXPECT_TRUE(list.Initialised);
  list.UpdateTransferSyntaxSupport();
  for (int i = 0; i < TransferSyntaxList().GetCount(); ++i) {
    const TTransferSyntaxObject& row = TransferSyntaxList().GetItem(i);
    EXPECT_EQ(row.Support.Contains(tsRead), read[static_cast<size_t>(i)]) << row.Name;
    EXPECT_EQ(row.Support.Contains(tsWrite), write[static_cast<size_t>(i)]) << row.Name;
    // Asking for a codec that is not there gives nullptr and does not raise, for each syntax in
    // the table.
    EXPECT_EQ(list.CreateDecoder(row.TransferSyntax), nullptr);
    EXPECT_EQ(list.CreateEncoder(row.TransferSyntax), nullptr);
  }
}

TEST(Codec, DecoderReadsPixelDescription) {
  TDicomDecoder decoder;
  TDicomDataset empty;
  decoder.SetDataset(&empty);
  // Without the elements the counts are -1 but the bits are 0, so "not given" does not look the
  // same for each field.
  EXPECT_EQ(decoder.Rows, -1);
  EXPECT_EQ(decoder.NumberOfFrames, -1);
  EXPECT_EQ(decoder.BitsAllocated, 0);

  TDicomDataset ds;
  ds.AddNewElement(tagBitsAllocated)->AddInteger(12);
  ds.AddNewElement(tagRows)->AddInteger(512);
  ds.AddNewElement(tagColumns)->AddInteger(256);
  ds.AddNewElement(tagNumberOfFrames)->AddInteger(3);
  ds.AddNewElement(tagSamplesPerPixel)->AddInteger(3);
  ds.AddNewElement(tagPlanarConfiguration)->AddInteger(1);
  // Tests that an element without any value can be passed to the decoder along with the filled
  // ones.
  ds.AddNewElement(tagPixelRepresentation);  // present without value
  decoder.SetDataset(&ds);
  EXPECT_EQ(decoder.BitsAllocated, 12);
  // 12 bits give 1 byte per sample here: the result is not rounded up to 2.
  EXPECT_EQ(decoder.BytesPerSample, 1);
  EXPECT_EQ(decoder.Rows, 512);
  EXPECT_EQ(decoder.Columns, 256);
  EXPECT_EQ(decoder.NumberOfFrames, 3);
  EXPECT_EQ(decoder.SamplesPerPixel, 3);
  EXPECT_EQ(decoder.PlanarConfiguration, 1);

  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  decoder.SetInputData(bytes);
  EXPECT_EQ(decoder.InputSize, 3);
  // The decoder points into the caller's array and makes no copy of it.
  EXPECT_EQ(decoder.InputPointer, bytes->data());
}

// An encoder accepts one kind of input source. Each block uses a new encoder, sets one kind and
// then tries the other, which must raise.
TEST(Codec, EncoderTakesArrayOrPointerNeverBoth) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2});
  const uint8_t raw[4] = {};
  {
    TDicomEncoder encoder;
    encoder.SetInputPointer(raw);
    // A raw pointer carries no length, so the size is set separately; an array supplies its own,
    // as the second block shows.
    encoder.SetInputSize(4);
    EXPECT_EQ(encoder.InputSize, 4);
    // Caught by hand and not with EXPECT_THROW because the message text is checked too; FAIL
    // covers the case that nothing is raised.
    try {
      encoder.SetInputData(bytes);
      FAIL() << "no exception";
    } catch (const EDicomCodecException& e) {
      EXPECT_STREQ(e.what(), "In Pointer is already assigned!");
    }
  }
  {
    TDicomEncoder encoder;
    encoder.SetInputData(bytes);
    encoder.SetInputData(bytes);  // the same array again: nothing happens
    EXPECT_EQ(encoder.InputSize, 2);
    try {
      encoder.SetInputPointer(raw);
      FAIL() << "no exception";
    } catch (const EDicomCodecException& e) {
      EXPECT_STREQ(e.what(), "In data array is already assigned!");
    }
  }
}

}  // namespace
}  // namespace vexo
