/*
 * Builds encoded sequences as byte strings, loads them through TDicomDataset and checks the items,
 * the status and the bytes written back. The small helpers nest like the format itself: element
 * bytes go into an item, items go into a sequence, and the result is joined with further elements.
 * Most inputs end with a modality element, which shows whether reading resumed at the right place
 * after the sequence. The last tests build their items in memory instead.
 */
#include "dicom/SequenceElement.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "testkit/dicom/DatasetTestHelpers.h"

namespace vexo {
namespace {

using testing::Content;
using testing::El;
using testing::EncodeHeader;
using testing::StreamOf;
using testing::Tag;

// The length covers the content only, not the item's own tag and length.
std::string Item(const std::string& content) { return Tag(kItemTag, static_cast<uint32_t>(content.size())) + content; }
std::string UndefinedItem(const std::string& content) {
  return Tag(kItemTag, kUndefinedLength) + content + Tag(kItemDelimitationTag, 0);
}
// ts affects only the sequence header; the items must already be encoded to match. A delimiter is
// added just for the undefined form.
std::string Seq(uint32_t tag, const std::string& items, bool undefined, TTransferSyntax ts = TExplicitVRLittleEndian) {
  const std::string header =
      EncodeHeader(tag, VR_SQ, undefined ? kUndefinedLength : static_cast<uint32_t>(items.size()), ts);
  return header + items + (undefined ? Tag(kSequenceDelimitationTag, 0) : "");
}

// The stream is gone when this returns, so the tests also depend on the data set holding its own
// values.
std::unique_ptr<TDicomDataset> Load(const std::string& bytes, TTransferSyntax ts = TExplicitVRLittleEndian) {
  auto ds = std::make_unique<TDicomDataset>();
  TMemoryStream s = StreamOf(bytes);
  ds->LoadFromStream(s, ts, false);
  return ds;
}
std::string Save(TDicomDataset& ds, TTransferSyntax ts = TExplicitVRLittleEndian) {
  TMemoryStream s;
  ds.SaveToStream(s, ts, false);
  return Content(s);
}

// The explicit length 6 keeps the trailing zero byte, which pads the UID to an even size. With its
// 8-byte header the element takes 14 bytes.
const std::string kUid = El(tagReferencedSOPInstanceUID, VR_UI, std::string("1.2.3\0", 6));
const std::string kModality = El(tagModality, VR_CS, "MR");

TEST(SequenceElement, UndefinedLengthsAreWrittenBackDefined) {
  const std::string undefined =
      Seq(tagReferencedStudySequence, UndefinedItem(kUid) + UndefinedItem(kUid), true) + kModality;
  auto ds = Load(undefined);
  ASSERT_EQ(ds->Status, DdsOK) << ds->StatusMessage;
  ASSERT_EQ(ds->GetCount(), 2);
  EXPECT_EQ(ds->FindElement(tagReferencedStudySequence)->GetCount(), 2);
  // Both items and the sequence come back with defined lengths, and the modality stays behind the
  // sequence as it was read.
  EXPECT_EQ(Save(*ds), Seq(tagReferencedStudySequence, Item(kUid) + Item(kUid), false) + kModality);
  // Each copy goes through another syntax but is compared after saving in the default one, so only
  // a real change of content can make a difference.
  for (TTransferSyntax ts : {TImplicitVRLittleEndian, TExplicitVRBigEndian}) {
    auto back = Load(Save(*ds, ts), ts);
    EXPECT_EQ(back->Status, DdsOK);
    EXPECT_EQ(Save(*back), Save(*ds));
  }
}

TEST(SequenceElement, EmptyUndefinedSequenceAndEmptyItems) {
  // A sequence without items and a sequence with one empty item are different values, and both
  // must survive the round trip.
  auto ds = Load(Seq(tagReferencedStudySequence, "", true) + Seq(0x00081115, Item(""), false) + kModality);
  ASSERT_EQ(ds->Status, DdsOK) << ds->StatusMessage;
  EXPECT_EQ(ds->FindElement(tagReferencedStudySequence)->GetCount(), 0);
  EXPECT_EQ(ds->FindElement(0x00081115)->GetCount(), 1);
  EXPECT_EQ(ds->FindElement(0x00081115)->GetItem(0)->GetCount(), 0);
  EXPECT_EQ(Save(*ds), Seq(tagReferencedStudySequence, "", false) + Seq(0x00081115, Item(""), false) + kModality);
}

TEST(SequenceElement, EncapsulatedPixelDataKeepsUndefinedLengths) {
  // An icon image in a JPEG file: nested pixel data is native there, but a
  // fragment list inside an item keeps the item and the sequence undefined.
  const std::string fragments = EncodeHeader(tagPixelData, VR_OB, kUndefinedLength, TExplicitVRLittleEndian) +
                                Tag(kItemTag, 0) + Tag(kItemTag, 4) + "abcd" + Tag(kSequenceDelimitationTag, 0);
  const std::string bytes = Seq(tagIconImageSequence, UndefinedItem(fragments), true) + kModality;
  auto ds = Load(bytes, TExplicitVRLittleEndian);
  ASSERT_EQ(ds->Status, DdsOK) << ds->StatusMessage;
  TDataElement* sq = ds->FindElement(tagIconImageSequence);
  // The undefined length travels upwards, from the fragment list to the item and from there to the
  // sequence, which is why the output equals the input byte for byte.
  EXPECT_EQ(sq->GetLength(true, TExplicitVRLittleEndian), kUndefinedLength);
  EXPECT_EQ(Save(*ds), bytes);
}

TEST(SequenceElement, DefinedLengthEndsAtItsLength) {
  // The inner item of undefined length lacks its delimiter: the defined
  // outer sequence still ends where its length says, and the next element
  // of the data set is read as such.
  const std::string broken = Seq(tagReferencedStudySequence, Tag(kItemTag, kUndefinedLength) + kUid, false);
  auto ds = Load(broken + kModality);
  ASSERT_EQ(ds->GetCount(), 2);
  EXPECT_EQ(ds->GetElement(1)->GetTag(), tagModality);
  EXPECT_EQ(ds->FindElement(tagReferencedStudySequence)->GetItem(0)->GetCount(), 1);

  // A nested defined-length sequence whose item claims more bytes than the
  // sequence holds reads what is there, with a warning.
  const std::string overlong = Seq(0x00091010, Tag(kItemTag, 200) + kUid, false);
  auto ds2 = Load(overlong + kModality);
  ASSERT_EQ(ds2->GetCount(), 2);
  EXPECT_EQ(ds2->GetElement(1)->GetTag(), tagModality);
  // The warning set on the sequence shows up in the status of the data set that holds it.
  EXPECT_EQ(ds2->Status, DdsWarningInDataELement);
  EXPECT_EQ(ds2->GetElement(0)->GetItem(0)->GetCount(), 1);
}

TEST(SequenceElement, FailedItemIsAnErrorOrInPrivateSequencesAWarning) {
  const std::string badItem = Item(kUid + "\x08\x00\x60\x00" "C");  // header cut short
  auto standard = Load(Seq(tagRequestAttributesSequence, badItem, false) + kModality);
  TDataElement* sq = standard->FindElement(tagRequestAttributesSequence);
  EXPECT_EQ(sq->Status, desFailedOnRead);
  // rfind with position 0 tests for a prefix. The text after the second "Message: " comes from the
  // item, so only its beginning is compared.
  EXPECT_EQ(sq->StatusMessage.rfind("Error while loading sequence data element. Message: Error while reading", 0), 0u);
  EXPECT_EQ(standard->Status, DdsErrorInDataElement);
  // The sequence has a defined length, so the element after it is still found although the item
  // failed.
  EXPECT_NE(standard->FindElement(tagModality), nullptr);

  // The same damaged item under the odd group 0009 counts as private and gives only a warning.
  auto priv = Load(Seq(0x00091010, badItem, false) + kModality);
  EXPECT_EQ(priv->FindElement(0x00091010)->Status, desWarningOnRead);
  EXPECT_EQ(priv->Status, DdsWarningInDataELement);
}

TEST(SequenceElement, UNSequenceWithImplicitItemsInExplicitFile) {
  // Only the item's content is implicit; the sequence header and the modality around it are
  // explicit, so the reader has to change syntax inside the value.
  const std::string implicitContent = El(tagReferencedSOPInstanceUID, VR_UI, std::string("1.2.3\0", 6),
                                         TImplicitVRLittleEndian);
  const std::string bytes = EncodeHeader(0x00091010, VR_UN, kUndefinedLength, TExplicitVRLittleEndian) +
                            UndefinedItem(implicitContent) + Tag(kSequenceDelimitationTag, 0) + kModality;
  auto ds = Load(bytes);
  ASSERT_EQ(ds->Status, DdsOK) << ds->StatusMessage;
  TDataElement* sq = ds->FindElement(0x00091010);
  EXPECT_EQ(sq->GetVR(), VR_SQ);
  ASSERT_EQ(sq->GetCount(), 1);
  EXPECT_EQ(sq->GetItem(0)->FindElement(tagReferencedSOPInstanceUID)->GetAsString(0), "1.2.3");
  // Saving encodes the elements anew in the file's syntax, so the item now equals the explicit
  // form of the UID element.
  EXPECT_EQ(Save(*ds), Seq(0x00091010, Item(kUid), false) + kModality);
}

TEST(SequenceElement, DeepNestingIsRefusedNotFollowed) {
  // Ten thousand nested sequences of undefined length in a few hundred
  // kilobytes: read to a bound, reported, never a stack overflow.
  std::string bytes;
  // Each round opens a sequence (12 header bytes) and an item (8 bytes) and closes neither,
  // 200,000 bytes in total.
  for (int i = 0; i < 10000; ++i) {
    bytes += EncodeHeader(0x00091010, VR_SQ, kUndefinedLength, TExplicitVRLittleEndian) + Tag(kItemTag, kUndefinedLength);
  }
  auto ds = Load(bytes);
  EXPECT_EQ(ds->GetCount(), 1);
  EXPECT_NE(ds->Status, DdsOK);
  TDataElement* e = ds->GetElement(0);
  int depth = 1;
  // Follows the first element of the first item downwards until a sequence has no items or an
  // empty one. depth starts at 1 for the outermost sequence.
  while (e->GetCount() > 0 && e->GetItem(0)->GetCount() > 0) {
    e = e->GetItem(0)->GetElement(0);
    ++depth;
  }
  EXPECT_EQ(depth, 65);  // 64 sequences read, the 65th refused
  EXPECT_EQ(e->Status, desFailedOnRead);
  EXPECT_EQ(e->StatusMessage, "Error while loading sequence data element. Message: Sequences nested too deeply.");
}

TEST(SequenceElement, BigEndianItemTags) {
  TDicomDataset ds;
  auto* item = new TDicomDataset();
  item->AddNewElement(tagModality)->AddString("MR");
  // AddItem takes over the raw pointer, so the test does not delete it.
  ds.AddNewElement(tagReferencedStudySequence)->AddItem(item);
  const std::string bytes = Save(ds, TExplicitVRBigEndian);
  // An explicit sequence header takes 12 bytes (tag 4, VR 2, reserved 2, length 4), so the item
  // tag starts at offset 12. In little endian the same tag would read FE FF 00 E0.
  EXPECT_EQ(bytes.substr(12, 4), std::string("\xFF\xFE\xE0\x00", 4));
  auto back = Load(bytes, TExplicitVRBigEndian);
  EXPECT_EQ(back->FindElement(tagReferencedStudySequence)->GetItem(0)->FindElement(tagModality)->GetAsString(0),
            "MR");
}

TEST(SequenceElement, ItemsTextCloneAndAssign) {
  TSequenceDataElement sq(tagReferencedStudySequence, VR_SQ);
  for (const char* uid : {"1.1", "1.2", "1.3"}) {
    auto* item = new TDicomDataset();
    item->AddNewElement(tagReferencedSOPClassUID)->AddString("9.9");
    TDataElement* type = item->AddNewElement(tagImageType);
    type->AddString("A");
    type->AddString("B");
    item->AddNewElement(tagReferencedSOPInstanceUID)->AddString(uid);
    sq.AddItem(item);
    EXPECT_FALSE(item->TopLevel);  // AddItem switches it off
  }
  // The image type comes first although it was added second: the text follows the order of the
  // elements in the data set, not the order of the calls.
  EXPECT_EQ(sq.GetAsString(0), "A\\B; 9.9; 1.1");
  EXPECT_THROW(sq.GetItem(3), EDicomDatasetException);

  auto clone = sq.Clone();
  // Deleting from the original after cloning shows that the clone holds items of its own.
  sq.DeleteItem(0);
  EXPECT_EQ(sq.GetCount(), 2);
  EXPECT_EQ(clone->GetCount(), 3);
  EXPECT_EQ(clone->GetItem(0)->FindElement(tagReferencedSOPInstanceUID)->GetAsString(0), "1.1");

  // Replace from one item: three items stay, the first one replaced.
  TSequenceDataElement source(tagReferencedStudySequence, VR_SQ);
  auto* one = new TDicomDataset();
  one->AddNewElement(tagReferencedSOPInstanceUID)->AddString("7.7");
  source.AddItem(one);
  clone->AssignValues(source, dsaReplace);
  EXPECT_EQ(clone->GetCount(), 3);
  EXPECT_EQ(clone->GetItem(0)->FindElement(tagReferencedSOPInstanceUID)->GetAsString(0), "7.7");
  EXPECT_EQ(clone->GetItem(2)->FindElement(tagReferencedSOPInstanceUID)->GetAsString(0), "1.3");
  // Fill: every own item also gets the source's first item.
  clone->AssignValues(source, dsaAddAndFillStructureWithSourceDSZero);
  // The third item held 1.3 and gains 7.7, although the source has no third item to pair it with.
  EXPECT_EQ(clone->GetItem(2)->FindElement(tagReferencedSOPInstanceUID)->GetCount(), 2);
  // Another family as source has no items.
  TStringDataElement text(tagPatientName, VR_PN);
  // With one value GetCount is 1, so AssignValues gets as far as asking for item 0, which a string
  // element refuses. Without a value the loop would not run and nothing would be thrown.
  text.AddString("x");
  EXPECT_THROW(clone->AssignValues(text, dsaAdd), EDicomDatasetException);
}

}  // namespace
}  // namespace vexo
