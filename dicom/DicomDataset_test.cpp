/*
 * Exercises the data set through its public interface, mostly by building one in memory, saving it
 * to bytes and loading those bytes again. Save and Load wrap a memory stream around the virtual
 * SaveToStream and LoadFromStream, so the deflate layer is part of each trip, while Sample
 * supplies a data set with text, numbers, a date, nested sequences and pixel data. Broken or
 * unusual input is put together byte by byte with the testkit encoders, since the writer would not
 * produce it. Expectations then look at status, message, element order and values. The tests share
 * no state; each one builds its own data sets.
 */
#include "dicom/DicomDataset.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dicom/BinaryElements.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomTags.h"
#include "testkit/dicom/DatasetTestHelpers.h"
#include "dicom/NumericElements.h"
#include "dicom/SequenceElement.h"

namespace vexo {
namespace {

using testing::Content;
using testing::El;
using testing::EncodeHeader;
using testing::StreamOf;
using testing::Tag;

// Copies the two bytes in host order, so the text matches a little endian transfer syntax only on
// a little endian machine.
std::string U16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

std::string Save(TDicomDataset& ds, TTransferSyntax ts, bool withoutBulk = false) {
  TMemoryStream s;
  ds.SaveToStream(s, ts, withoutBulk);
  return Content(s);
}

// The stream is local and gone on return. A test that wants to fetch skipped bulk data later must
// therefore keep its own stream and call LoadFromStream itself.
std::unique_ptr<TDicomDataset> Load(const std::string& bytes, TTransferSyntax ts, bool skipBulk = false) {
  auto ds = std::make_unique<TDicomDataset>();
  TMemoryStream s = StreamOf(bytes);
  ds->LoadFromStream(s, ts, skipBulk);
  return ds;
}

// List order, duplicates included, so comparing two results checks the order of the elements as
// well as their presence.
std::vector<uint32_t> Tags(TDicomDataset& ds) {
  std::vector<uint32_t> tags;
  for (int i = 0; i < ds.GetCount(); ++i) tags.push_back(ds.GetElement(i)->GetTag());
  return tags;
}

// A data set with text, numbers, dates, a nested sequence and pixel data.
std::unique_ptr<TDicomDataset> Sample() {
  auto ds = std::make_unique<TDicomDataset>();
  ds->AddNewElement(tagPatientName)->AddString("Doe^John");
  ds->AddNewElement(tagStudyDate)->AddDateTime(EncodeDate(2021, 6, 18));
  ds->AddNewElement(tagRows)->AddInteger(2);
  ds->AddNewElement(tagColumns)->AddInteger(2);
  ds->AddNewElement(tagPixelSpacing)->AddFloat(0.5);
  TDataElement* sq = ds->AddNewElement(tagReferencedStudySequence);
  for (const char* uid : {"1.2.3", "1.2.3.4"}) {
    // Data sets cannot be copied, so an item is created on the heap and handed over as a pointer;
    // the tests never delete one themselves.
    auto* item = new TDicomDataset();
    item->AddNewElement(tagReferencedSOPInstanceUID)->AddString(uid);
    TDataElement* inner = item->AddNewElement(tagReferencedSeriesSequence);
    auto* innerItem = new TDicomDataset();
    innerItem->AddNewElement(tagSeriesInstanceUID)->AddString(std::string(uid) + ".9");
    inner->AddItem(innerItem);
    sq->AddItem(item);
  }
  // Eight bytes, an even length, so no padding byte is needed and the fragment can be compared
  // exactly after loading.
  ds->AddNewElement(tagPixelData)->AddFragment({1, 2, 3, 4, 5, 6, 7, 8});
  return ds;
}

TEST(DicomDataset, SortedAndUnsortedAdding) {
  TDicomDataset ds;
  ds.AddNewElement(tagStudyDate);
  ds.AddNewElement(tagStudyInstanceUID);
  ds.AddNewElement(tagPatientName);
  // Added as group 0008, 0020, 0010 but listed as 0008, 0010, 0020: the patient name was inserted
  // between the other two.
  EXPECT_EQ(Tags(ds), (std::vector<uint32_t>{tagStudyDate, tagPatientName, tagStudyInstanceUID}));
  TDataElement* second = ds.AddElement(CreateDataElement(tagPatientName));
  EXPECT_EQ(ds.GetElement(1), second);  // a duplicate goes in front of the first
  ds.SetSorted(false);
  // Modality (0008,0060) would belong right behind the study date; finding it last shows that
  // Sorted off means plain appending.
  ds.AddNewElement(tagModality);
  EXPECT_EQ(ds.GetElement(ds.GetCount() - 1)->GetTag(), tagModality);

  EXPECT_EQ(ds.AddNewElement(0x00091010), nullptr);  // unknown to the dictionary
  EXPECT_NE(dynamic_cast<TImageDataElement*>(ds.AddNewElement(tagPixelData)), nullptr);
  EXPECT_NE(dynamic_cast<TSequenceDataElement*>(ds.AddNewElement(tagReferencedStudySequence)), nullptr);
  EXPECT_THROW(ds.GetElement(99), std::out_of_range);

  // The returned pointer now owns the element, which is why second may still be used below. The
  // next call searches for an address that is no longer in the list and gives nullptr instead of
  // failing.
  auto extracted = ds.ExtractElement(second);
  EXPECT_EQ(extracted.get(), second);
  EXPECT_EQ(ds.ExtractElement(second), nullptr);
  ds.RemoveElement(ds.FindElement(tagStudyDate));
  EXPECT_EQ(ds.FindElement(tagStudyDate), nullptr);
}

// Saves the sample in each native syntax, loads it and compares tags and values, then saves the
// loaded copy. The final byte comparison also catches differences the value checks miss, such as
// changed lengths or element order.
TEST(DicomDataset, RoundTripInEveryNativeSyntax) {
  for (TTransferSyntax ts : {TImplicitVRLittleEndian, TExplicitVRLittleEndian, TDeflatedExplicitVRLittleEndian,
                             TExplicitVRBigEndian}) {
    SCOPED_TRACE(ts);
    auto ds = Sample();
    const std::string bytes = Save(*ds, ts);
    auto back = Load(bytes, ts);
    EXPECT_EQ(back->Status, DdsOK) << back->StatusMessage;
    EXPECT_EQ(Tags(*back), Tags(*ds));
    EXPECT_EQ(back->FindElement(tagPatientName)->GetAsString(0), "Doe^John");
    EXPECT_EQ(back->FindElement(tagRows)->GetAsInteger(0), 2);
    EXPECT_DOUBLE_EQ(back->FindElement(tagPixelSpacing)->GetAsFloat(0), 0.5);
    TDataElement* sq = back->FindElement(tagReferencedStudySequence);
    ASSERT_EQ(sq->GetCount(), 2);
    // Walks to the second outer item, its inner sequence and that sequence's only item, so both
    // nesting levels must have survived.
    EXPECT_EQ(sq->GetItem(1)->FindElement(tagReferencedSeriesSequence)->GetItem(0)->FindElement(
                  tagSeriesInstanceUID)->GetAsString(0), "1.2.3.4.9");
    EXPECT_EQ(back->FindElement(tagPixelData)->GetFragment(0), (TBytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Save(*back, ts), bytes);  // written again byte for byte
  }
  // The deflated form really is compressed and starts with no zlib header.
  const std::string plain = Save(*Sample(), TExplicitVRLittleEndian);
  const std::string deflated = Save(*Sample(), TDeflatedExplicitVRLittleEndian);
  EXPECT_NE(deflated, plain);
  EXPECT_NE(deflated.substr(0, 1), "\x78");
}

// The deflated syntax must not write even an empty compressed block, and reading zero bytes must
// count as a good, empty data set and not as a failure to inflate.
TEST(DicomDataset, EmptyDataSetWritesNothing) {
  TDicomDataset ds;
  for (TTransferSyntax ts : {TImplicitVRLittleEndian, TDeflatedExplicitVRLittleEndian, TExplicitVRBigEndian}) {
    EXPECT_EQ(Save(ds, ts), "");
    auto back = Load("", ts);
    EXPECT_EQ(back->Status, DdsOK) << back->StatusMessage;
    EXPECT_EQ(back->GetCount(), 0);
  }
}

// Each block feeds one kind of broken or cut-off input and checks three things: the status, the
// exact message where one is expected, and that elements read before the problem are kept.
TEST(DicomDataset, ReadingProblemsEndInStatus) {
  const std::string name = El(tagPatientName, VR_PN, "Doe^John");
  {
    // Stops in front of an item delimitation tag, on that tag.
    TMemoryStream s = StreamOf(name + Tag(kItemDelimitationTag, 0) + El(tagModality, VR_CS, "MR"));
    TDicomDataset ds;
    // Calls the element reader directly because the test needs the stream position afterwards; -1
    // switches off the stop at a change of group.
    ds.ReadElements(s, TExplicitVRLittleEndian, false, -1);
    EXPECT_EQ(ds.Status, DdsOK);
    EXPECT_EQ(ds.GetCount(), 1);
    // The name takes 8 header bytes and 8 value bytes, so the position must be 16, with the
    // delimitation tag still unread for whoever called the reader.
    EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(name.size()));
  }
  {
    // Only 5 bytes of a second header follow, where an explicit header needs at least 8. The
    // position in the message lies behind the bytes already consumed: 16 + 5 = 21.
    auto ds = Load(name + name.substr(0, 5), TExplicitVRLittleEndian);
    EXPECT_EQ(ds->Status, DdsFailed);
    EXPECT_EQ(ds->StatusMessage, "Error while reading data element header. Stream position: " +
                                     std::to_string(name.size() + 5));
    EXPECT_EQ(ds->GetCount(), 1);
  }
  {
    // The header announces 10 bytes but only 2 follow. The modality must not be added with a
    // shortened value, so the count stays at 1.
    auto ds = Load(name + EncodeHeader(tagModality, VR_CS, 10, TExplicitVRLittleEndian) + "MR", TExplicitVRLittleEndian);
    EXPECT_EQ(ds->Status, DdsFailed);
    EXPECT_EQ(ds->StatusMessage, "Errror while loading data set. Message: Data element length excceds stream.");
    EXPECT_EQ(ds->GetCount(), 1);
  }
  {
    // A text VR cannot have undefined length: refused, not read to the end.
    auto ds = Load(El(tagPatientName, VR_PN, "Doe^John", TImplicitVRLittleEndian) +
                       EncodeHeader(tagModality, VR_CS, kUndefinedLength, TImplicitVRLittleEndian) + "MR",
                   TImplicitVRLittleEndian);
    EXPECT_EQ(ds->Status, DdsFailed);
    EXPECT_EQ(ds->GetCount(), 1);
  }
  {
    // A date that cannot be decoded keeps its bytes.
    auto ds = Load(El(tagStudyDate, VR_DA, "2021XX18") + name, TExplicitVRLittleEndian);
    EXPECT_EQ(ds->Status, DdsErrorInDataElementSavedData);
    EXPECT_EQ(ds->StatusMessage, "Error in data element. Data saved.");
    // Both elements are there: unlike the DdsFailed cases above, an undecodable value does not end
    // the reading, and the name behind it is still loaded.
    EXPECT_EQ(ds->GetCount(), 2);
  }
  {
    // Taken as raw deflate, 0x78 opens a stored block whose length would be 0x209C. Its check
    // value must be the complement, 0xDF63, but the letters "ga" give 0x6167, so inflating fails
    // before any element is read.
    auto ds = Load("\x78\x9c garbage", TDeflatedExplicitVRLittleEndian);
    EXPECT_EQ(ds->Status, DdsFailed);
    EXPECT_EQ(ds->StatusMessage, "Error while decoding deflated data.");
  }
}

TEST(DicomDataset, XSAndUNAreResolvedOnReading) {
  // Little endian 0x8001, chosen because the sign bit is set: 32769 as US, 32769 - 65536 = -32767
  // as SS.
  const std::string xs = "\x01\x80";
  // -1 stands for a data set without pixel representation, which must be treated like the unsigned
  // value 0.
  for (int rep : {-1, 0, 1}) {
    std::string bytes;
    // Placed in front of the XS elements so that its value is already in the data set when they
    // are resolved.
    if (rep >= 0) bytes += El(tagPixelRepresentation, VR_US, U16(static_cast<uint16_t>(rep)));
    // The length 8 is passed explicitly because the text contains zero bytes. It is the VR, two
    // reserved bytes and a four-byte length of 2.
    const std::string xsHeaderTail = std::string("XS\0\0\x02\0\0\0", 8);
    // Tag yields the tag and a four-byte length; only the first four bytes are kept, as the
    // explicit header continues with the VR.
    bytes += Tag(0x00280106, 0).substr(0, 4) + xsHeaderTail + xs;
    bytes += Tag(0x00181310, 0).substr(0, 4) + xsHeaderTail + xs;
    auto ds = Load(bytes, TExplicitVRLittleEndian);
    ASSERT_EQ(ds->Status, DdsOK) << ds->StatusMessage;
    EXPECT_EQ(ds->FindElement(0x00280106)->GetVR(), rep == 1 ? VR_SS : VR_US);
    EXPECT_EQ(ds->FindElement(0x00280106)->GetAsInteger(0), rep == 1 ? -32767 : 32769);
    // Stays US even when the pixel representation is 1, so that value must not be applied to every
    // XS element.
    EXPECT_EQ(ds->FindElement(0x00181310)->GetVR(), VR_US);
  }
  // Implicit VR carries no type and these private tags are not in the dictionary, so the reader
  // has to choose one. Twenty letters become a string element, 2000 zero bytes a binary one, and
  // undefined length a sequence, here closed at once without items.
  auto un = Load(Tag(0x00091001, 20) + std::string(20, 'a') + Tag(0x00091002, 2000) + std::string(2000, '\0') +
                     Tag(0x00091003, kUndefinedLength) + Tag(kSequenceDelimitationTag, 0),
                 TImplicitVRLittleEndian);
  ASSERT_EQ(un->Status, DdsOK) << un->StatusMessage;
  EXPECT_NE(dynamic_cast<TStringDataElement*>(un->FindElement(0x00091001)), nullptr);
  EXPECT_NE(dynamic_cast<TBinaryDataElement*>(un->FindElement(0x00091002)), nullptr);
  EXPECT_NE(dynamic_cast<TSequenceDataElement*>(un->FindElement(0x00091003)), nullptr);
  EXPECT_EQ(un->FindElement(0x00091003)->GetVR(), VR_SQ);
}

TEST(DicomDataset, BulkDataSkippedAndReloaded) {
  for (TTransferSyntax ts : {TExplicitVRLittleEndian, TDeflatedExplicitVRLittleEndian, TExplicitVRBigEndian}) {
    SCOPED_TRACE(ts);
    auto ds = Sample();
    // An encapsulated document counts as bulk data by its tag, so it has to be skipped and
    // recorded even though its value is empty.
    ds->AddNewElement(0x00420011)->AddStream(*std::make_unique<TMemoryStream>());  // empty document
    ds->AddNewElement(tagWindowCenter);
    const std::string bytes = Save(*ds, ts);
    // Kept for the whole loop body, because LoadSkippedData must read from the same stream as the
    // load that filled SkippedData.
    TMemoryStream s = StreamOf(bytes);
    TDicomDataset loaded;
    loaded.LoadFromStream(s, ts, true);
    EXPECT_EQ(loaded.Status, DdsOK) << loaded.StatusMessage;
    EXPECT_EQ(loaded.FindElement(tagPixelData), nullptr);
    EXPECT_EQ(loaded.FindElement(0x00420011), nullptr);
    EXPECT_NE(loaded.FindElement(tagWindowCenter), nullptr);  // (0028,xxxx) is no bulk data
    ASSERT_EQ(loaded.SkippedData.size(), 2u);
    // Entries follow the order in the stream: the document in group 0042 is index 0, the pixel
    // data in group 7FE0 index 1.
    EXPECT_EQ(loaded.SkippedData[1].Tag, tagPixelData);

    // The first load has read the stream through, so it is set back to the start before each
    // fetch.
    s.SetPosition(0);
    loaded.LoadSkippedData(s, ts);
    EXPECT_EQ(loaded.Status, DdsOK) << loaded.StatusMessage;
    ASSERT_NE(loaded.FindElement(tagPixelData), nullptr);
    EXPECT_EQ(loaded.GetElement(loaded.GetCount() - 1)->GetTag(), tagPixelData);  // appended at the end
    EXPECT_EQ(loaded.FindElement(tagPixelData)->GetFragment(0), (TBytes{1, 2, 3, 4, 5, 6, 7, 8}));
    const int count = loaded.GetCount();
    s.SetPosition(0);
    // Asking a second time must not add the same elements again; the count stays as it was after
    // the first fetch.
    loaded.LoadSkippedData(s, ts);
    EXPECT_EQ(loaded.GetCount(), count);
  }
  // Left out on saving.
  auto ds = Sample();
  // Loaded below without skipping, so a missing pixel data element can only come from the writer
  // leaving it out.
  const std::string without = Save(*ds, TExplicitVRLittleEndian, true);
  EXPECT_EQ(Load(without, TExplicitVRLittleEndian)->FindElement(tagPixelData), nullptr);
}

// Checks that an empty group length element receives its value on saving, and that GetItemLength
// agrees with the number of bytes really written.
TEST(DicomDataset, GroupLengthIsComputedInTheWrittenForm) {
  for (TTransferSyntax ts : {TImplicitVRLittleEndian, TExplicitVRLittleEndian}) {
    TDicomDataset ds;
    ds.AddNewElement(0x00080000);
    ds.AddNewElement(tagStudyDate)->AddDateTime(EncodeDate(2021, 6, 18));  // 8 + 8
    ds.AddNewElement(tagImageType)->AddString("ORIGINAL");                 // 8 + 8
    ds.AddNewElement(0x00081140);                                          // empty SQ: 12 or 8, + 0
    ds.AddNewElement(tagPatientName)->AddString("x");
    auto back = Load(Save(ds, ts), ts);
    // Counts what follows the group length element within group 0008: 44 bytes explicit, 40
    // implicit. Neither the group length element itself nor the patient name of group 0010 belongs
    // to it.
    const int64_t expected = ts == TExplicitVRLittleEndian ? 16 + 16 + 12 : 16 + 16 + 8;
    EXPECT_EQ(back->FindElement(0x00080000)->GetAsInteger(0), expected);
    // Here everything counts. In explicit form that is 12 for the group length element, 44 for the
    // rest of its group and 10 for the name, whose single letter is padded to two: 66 bytes.
    EXPECT_EQ(ds.GetItemLength(IsExplicitTS(ts), ts), static_cast<uint32_t>(Save(ds, ts).size()));
  }
  // Pixel data left out is not counted in its group's length.
  TDicomDataset pixels;
  pixels.AddNewElement(0x7FE00000);
  pixels.AddNewElement(tagPixelData)->AddFragment(TBytes(10, 1));
  // Element 0 is the group length, having the lowest tag. Pixel data has the long explicit header
  // of 12 bytes, followed by the 10 value bytes.
  EXPECT_EQ(Load(Save(pixels, TExplicitVRLittleEndian), TExplicitVRLittleEndian)->GetElement(0)->GetAsInteger(0),
            12 + 10);
  EXPECT_EQ(Load(Save(pixels, TExplicitVRLittleEndian, true), TExplicitVRLittleEndian)->GetElement(0)->GetAsInteger(0),
            0);
}

// Applies each mode to a fresh target that has an empty name, the ID "T1", and neither date nor
// sequence, so every mode meets an empty, a filled and a missing element.
TEST(DicomDataset, AssignModes) {
  auto source = [] {
    auto s = std::make_unique<TDicomDataset>();
    s->AddNewElement(tagPatientName)->AddString("Doe^John");
    s->AddNewElement(tagPatientID)->AddString("S1");
    TDataElement* date = s->AddNewElement(tagStudyDate);
    date->AddDateTime(EncodeDate(2021, 1, 1));
    // A setting beside the value itself; it lets the test see whether copying the structure alone
    // resets it.
    static_cast<TDateTimeDataElement*>(date)->SetRangeType(rtFrom);
    auto* item = new TDicomDataset();
    item->AddNewElement(tagReferencedSOPInstanceUID)->AddString("1.2");
    s->AddNewElement(tagReferencedStudySequence)->AddItem(item);
    return s;
  };
  auto target = [] {
    auto t = std::make_unique<TDicomDataset>();
    t->AddNewElement(tagPatientName);
    t->AddNewElement(tagPatientID)->AddString("T1");
    return t;
  };
  // Joins multiple values with "|" and returns "absent" for a missing element, which keeps it
  // apart from one that is present without a value ("").
  auto values = [](TDicomDataset& ds, uint32_t tag) {
    TDataElement* e = ds.FindElement(tag);
    if (e == nullptr) return std::string("absent");
    std::string v;
    for (int i = 0; i < e->GetCount(); ++i) v += (i ? "|" : "") + e->GetAsString(i);
    return v;
  };
  // The ID shows the treatment of filled elements: dsaAdd appends ("T1|S1"), dsaReplace overwrites
  // ("S1"). With dsaAddIfEmpty the name stays "", because an element that is present is left alone
  // even when empty, and only missing ones are copied.
  struct Case {
    TDicomDatasetAssignMode mode;
    const char *name, *id, *date, *items;
  } cases[] = {
      {dsaAdd, "Doe^John", "T1|S1", "2021-01-01", "1"},
      {dsaReplace, "Doe^John", "S1", "2021-01-01", "1"},
      {dsaAddIfEmpty, "", "T1", "2021-01-01", "1"},
      {dsaStructureOnlyNoValues, "", "T1", "", "1"},
      {dsaAddOnlyExistingElements, "Doe^John", "T1|S1", "absent", "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto t = target();
    // The source is a temporary destroyed at the end of this statement, so the checks below also
    // require that the target does not depend on the source's elements.
    t->Assign(*source(), c.mode);
    EXPECT_EQ(values(*t, tagPatientName), c.name);
    EXPECT_EQ(values(*t, tagPatientID), c.id);
    EXPECT_EQ(values(*t, tagStudyDate), c.date);
    TDataElement* sq = t->FindElement(tagReferencedStudySequence);
    EXPECT_EQ(sq == nullptr ? std::string("absent") : std::to_string(sq->GetCount()), c.items);
    // Structure alone means the item and its UID element exist but hold nothing, and the date
    // comes without the source's range type.
    if (c.mode == dsaStructureOnlyNoValues) {
      EXPECT_EQ(static_cast<TDateTimeDataElement*>(t->FindElement(tagStudyDate))->RangeType, rtNone);
      EXPECT_EQ(values(*sq->GetItem(0), tagReferencedSOPInstanceUID), "");
    }
  }
  // A binary value on both sides cannot be added to.
  TDicomDataset a, b;
  TMemoryStream bytes;
  bytes.WriteBuffer("ab", 2);
  a.AddElement(std::make_unique<TBinaryDataElement>(tagPixelData, VR_OB))->AddStream(bytes);
  b.AddElement(std::make_unique<TBinaryDataElement>(tagPixelData, VR_OB))->AddStream(bytes);
  EXPECT_THROW(a.Assign(b, dsaAdd), EDicomDatasetException);
  // Replacing is still allowed after the refused addition, and the result has the size of one
  // value, not of two.
  a.Assign(b, dsaReplace);
  EXPECT_EQ(a.FindElement(tagPixelData)->GetAsStream(0)->GetSize(), 2);
}

TEST(DicomDataset, EmptinessAndRangeMatchingReachIntoItems) {
  TDicomDataset ds;
  ds.AddNewElement(tagPatientName);
  TDataElement* sq = ds.AddNewElement(tagReferencedStudySequence);
  auto* item = new TDicomDataset();
  TDataElement* date = item->AddNewElement(tagStudyDate);
  sq->AddItem(item);
  EXPECT_TRUE(ds.IsEmpty());
  ds.SetDateTimeRangeMatching(true);
  // The date is still empty at this point; the flag has to reach it through the sequence item
  // regardless of its value.
  EXPECT_TRUE(static_cast<TDateTimeDataElement*>(date)->RangeMatching);
  date->AddDateTime(EncodeDate(2020, 1, 1));
  // One value inside a nested item is enough to make the outer data set count as not empty.
  EXPECT_FALSE(ds.IsEmpty());
  date->Clear();
  ds.RemoveEmptyElements();
  EXPECT_EQ(ds.GetCount(), 0);  // the item emptied, then the sequence without items
}

}  // namespace
}  // namespace vexo
