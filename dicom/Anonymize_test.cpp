/*
 * Checks anonymisation on a real CT file and on a hand-built nested data set, then the listing and
 * merging of patient IDs. The helpers build data sets from raw tag numbers and turn results into
 * text, so that an expected list can be compared as one string. Each test notes or sets the old
 * values first, runs the function in place and then looks at the same data set again.
 */
#include "dicom/Anonymize.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>

#include "dicom/DicomHelpers.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SequenceElement.h"
#include "dicom/Uid.h"

namespace vexo {
namespace {

// The CT test needs this file from the pydicom package on the machine and stops with a failure
// when it cannot be opened.
const char* const kCTSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

// The marker keeps an absent element, or one without values, apart from a value that is an empty
// string.
std::string First(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e != nullptr && e->GetCount() > 0 ? e->GetAsString(0) : std::string("<none>");
}

// An empty list of values leaves an element that is present but has a count of 0, which the merge
// test uses for an issuer.
TDataElement* Put(TDicomDataset& ds, uint32_t tag, std::initializer_list<const char*> values) {
  TDataElement* e = ds.AddNewElement(tag);
  for (const char* v : values) e->AddString(v);
  return e;
}

// Reuses a sequence that is already there, so repeated calls append items to it. The returned
// pointer is good only while the sequence keeps the item.
TDicomDataset* AddItem(TDicomDataset& ds, uint32_t seqTag) {
  TDataElement* seq = ds.FindElement(seqTag);
  if (seq == nullptr) seq = ds.AddNewElement(seqTag);
  auto* item = new TDicomDataset();
  seq->AddItem(item);
  return item;
}

TEST(AnonymizeTest, CTFileOfPydicom) {
  auto ds = std::make_unique<TFileDicomDataset>();
  const int fd = ::open(kCTSmall, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << kCTSmall;
  {
    TFileStream stream(fd);
    ds->LoadFromStream(stream, false);
  }
  ASSERT_EQ(ds->Status, DdsOK) << ds->StatusMessage;
  ASSERT_EQ(First(*ds, 0x00100010), "CompressedSamples^CT1");

  // Odd group numbers mark private elements. Their first values are noted now to show afterwards
  // that anonymising left them alone.
  std::map<uint32_t, std::string> privates;
  std::map<uint32_t, std::string> uids;
  for (int i = 0; i < ds->GetCount(); ++i) {
    TDataElement* e = ds->GetElement(i);
    if (e->GetGroupNumber() % 2 == 1) privates[e->GetTag()] = e->GetCount() > 0 ? e->GetAsString(0) : "";
  }
  for (uint32_t tag : {0x00080018u, 0x0020000Du, 0x0020000Eu, 0x00200052u}) uids[tag] = First(*ds, tag);
  // Guards against an empty proof: without private elements, an accession number and a study
  // description in the input, the later checks could pass with nothing done.
  ASSERT_GT(privates.size(), 10u);
  ASSERT_NE(ds->FindElement(0x00080050), nullptr);
  ASSERT_NE(ds->FindElement(0x00081030), nullptr);
  // Taken before the call, while the upper bound below is taken after it, so a midnight in between
  // cannot fail the test.
  const int64_t today = static_cast<int64_t>(NowLocal());

  AnonymizeDataset(*ds);

  EXPECT_EQ(First(*ds, 0x00100010), kAnonymousPatientName);
  EXPECT_EQ(First(*ds, 0x00100020).size(), 16u);
  TDataElement* birth = ds->FindElement(0x00100030);
  ASSERT_EQ(birth->GetCount(), 1);
  const double born = birth->GetAsDateTime(0);
  EXPECT_LE(born, static_cast<double>(static_cast<int64_t>(NowLocal())));
  // The largest draw is 21899 days, one less than the span of 21900.
  EXPECT_GE(born, static_cast<double>(today - 21899));
  for (const auto& [tag, old] : uids) {
    const std::string now = First(*ds, tag);
    EXPECT_NE(now, old) << TagToHex(tag);
    EXPECT_TRUE(IsValidUID(now)) << now;
    // The root 2.25 is the standard one for UIDs made from a UUID.
    EXPECT_EQ(now.rfind("2.25.", 0), 0u) << now;
  }
  // The copy held by the file data set must follow the element, or the two would name different
  // instances.
  EXPECT_EQ(ds->SOPInstanceUID, First(*ds, 0x00080018));
  for (uint32_t tag : {0x00080050u, 0x00080080u, 0x00080090u, 0x00081010u, 0x00081030u, 0x0008103Eu, 0x00100040u,
                       0x00101010u, 0x00101030u, 0x00181000u, 0x00181030u, 0x00200010u}) {
    EXPECT_EQ(ds->FindElement(tag), nullptr) << TagToHex(tag);
  }
  for (const auto& [tag, value] : privates) {
    TDataElement* e = ds->FindElement(tag);
    ASSERT_NE(e, nullptr) << TagToHex(tag);
    EXPECT_EQ(e->GetCount() > 0 ? e->GetAsString(0) : "", value) << TagToHex(tag);
  }
  // The pixel data must survive.
  EXPECT_NE(ds->FindElement(0x7FE00010), nullptr);
}

TEST(AnonymizeTest, SequencesAndReferences) {
  // Starts with the same UID in the data set and in a reference to it, and puts a patient name two
  // sequences deep to test the recursion.
  TFileDicomDataset ds;
  Put(ds, 0x00080018, {"1.2.3.4"});
  TDicomDataset* image = AddItem(ds, 0x00081140);
  Put(*image, 0x00081155, {"1.2.3.4"});
  Put(*image, 0x00080050, {"ACC"});
  Put(*image, 0x00081150, {"1.2.840.10008.5.1.4.1.1.2"});
  TDicomDataset* deeper = AddItem(*image, 0x00081199);
  Put(*deeper, 0x00100010, {"Inner^Name"});
  TDicomDataset* content = AddItem(ds, 0x0040A730);
  Put(*content, 0x0040A160, {"finding"});
  TDicomDataset* request = AddItem(ds, 0x00400275);
  Put(*request, 0x00401001, {"RP1"});
  // Group 0029 is odd, hence private; element 0010 reserves the block that 00291010 lies in.
  ds.AddElement(std::make_unique<TStringDataElement>(0x00290010, VR_LO))->AddString("CREATOR");
  ds.AddElement(std::make_unique<TStringDataElement>(0x00291010, VR_LO))->AddString("kept");

  AnonymizeDataset(ds);

  const std::string sop = First(ds, 0x00080018);
  EXPECT_NE(sop, "1.2.3.4");
  EXPECT_EQ(ds.SOPInstanceUID, sop);
  const std::string ref = First(*image, 0x00081155);
  EXPECT_NE(ref, "1.2.3.4");
  EXPECT_NE(ref, sop);
  EXPECT_TRUE(IsValidUID(ref));
  EXPECT_EQ(image->FindElement(0x00080050), nullptr);
  // A class UID names the type of the referenced image and stays.
  EXPECT_EQ(First(*image, 0x00081150), "1.2.840.10008.5.1.4.1.1.2");
  EXPECT_EQ(First(*deeper, 0x00100010), kAnonymousPatientName);
  // The items of this sequence and the next went with them, so the pointers content and request
  // must not be used from here on.
  EXPECT_EQ(ds.FindElement(0x0040A730), nullptr);
  EXPECT_EQ(ds.FindElement(0x00400275), nullptr);
  EXPECT_EQ(First(ds, 0x00291010), "kept");
}

// Keeps the order of the pairs, so a comparison checks order as well as content; a pair with both
// parts empty reads (,).
std::string Describe(const TArrayOfPatientID& ids) {
  std::string text;
  for (const auto& id : ids) text += "(" + id.PatientID + "," + id.IssuerOfPatientID + ")";
  return text;
}

TEST(PatientIDListTest, CollectsEveryPair) {
  TDicomDataset ds;
  Put(ds, 0x00100020, {" A1 "});
  Put(ds, 0x00100021, {"H1"});
  Put(ds, 0x00101000, {"B2", "C3"});
  TDicomDataset* item = AddItem(ds, 0x00101002);
  Put(*item, 0x00100020, {"D4"});
  Put(*item, 0x00100021, {"H2"});
  Put(*AddItem(ds, 0x00101002), 0x00100021, {"H3"});  // no ID: skipped
  Put(*AddItem(ds, 0x00101002), 0x00100020, {"  "});  // empty after trimming: kept
  EXPECT_EQ(Describe(GetPatientIDList(ds)), "(A1,H1)(B2,)(C3,)(D4,H2)(,)");

  TDicomDataset latin;
  // In ISO_IR 100 the byte E9 is an e with acute accent, which becomes the two bytes C3 A9 in
  // UTF-8.
  Put(latin, 0x00080005, {"ISO_IR 100"});
  Put(latin, 0x00100020, {"Jos\xE9"});
  EXPECT_EQ(Describe(GetPatientIDList(latin)), "(Jos\xC3\xA9,)");
  EXPECT_TRUE(GetPatientIDList(*std::make_unique<TDicomDataset>()).empty());

  // An Other Patient ID that the sequence gives with an issuer is that identifier
  // alone, not also one without an issuer; both lists merged into a target, likewise.
  TDicomDataset both;
  Put(both, 0x00100020, {"P1"});
  Put(both, 0x00101000, {"X1", "X2"});
  TDicomDataset* issued = AddItem(both, 0x00101002);
  Put(*issued, 0x00100020, {"X1"});
  Put(*issued, 0x00100021, {"OTHER"});
  EXPECT_EQ(Describe(GetPatientIDList(both)), "(P1,)(X2,)(X1,OTHER)");
  TDicomDataset merged;
  Put(merged, 0x00100020, {"P1"});
  MergePatientIDs(merged, both);
  // The text equals the list of the source, but X2 now comes from a sequence item without an
  // issuer, not from a plain value.
  EXPECT_EQ(Describe(GetPatientIDList(merged)), "(P1,)(X2,)(X1,OTHER)");
}

TEST(PatientIDListTest, Merge) {
  // The target starts as A1 issued by H1, so its known key is A1H1. A with issuer 1H1 joins to the
  // same key and adds nothing. In the last case the plain value A1H1 and the second B2 are dropped
  // as known, leaving B2 and C3.
  const struct {
    const char* name;
    const char* sourceID;
    const char* sourceIssuer;  // nullptr: no element
    std::vector<const char*> sourceOthers;
    const char* expectedTarget;  // the target's whole list afterwards
  } cases[] = {
      {"known pair", "A1", "H1", {}, "(A1,H1)"},
      {"other issuer", "A1", "H2", {}, "(A1,H1)(A1,H2)"},
      {"same key, split elsewhere", "A", "1H1", {}, "(A1,H1)"},
      {"no issuer", "Z9", nullptr, {}, "(A1,H1)(Z9,)"},
      {"other IDs", "A1", "H1", {"B2", "A1H1", "B2", "C3"}, "(A1,H1)(B2,)(C3,)"},
  };
  for (const auto& c : cases) {
    TDicomDataset target, source;
    Put(target, 0x00100020, {"A1"});
    Put(target, 0x00100021, {"H1"});
    Put(source, 0x00100020, {c.sourceID});
    if (c.sourceIssuer != nullptr) Put(source, 0x00100021, {c.sourceIssuer});
    if (!c.sourceOthers.empty()) {
      TDataElement* others = source.AddNewElement(0x00101000);
      for (const char* v : c.sourceOthers) others->AddString(v);
    }
    MergePatientIDs(target, source);
    EXPECT_EQ(Describe(GetPatientIDList(target)), c.expectedTarget) << c.name;
    EXPECT_EQ(First(target, 0x00100020), "A1") << c.name;
    // New identities go into the sequence; the plain list of the target is not created.
    EXPECT_EQ(target.FindElement(0x00101000), nullptr) << c.name;
  }

  // The source's own identity brings its issuer qualifiers; its sequence items come whole.
  TDicomDataset target, source;
  Put(target, 0x00100020, {"AB"});
  Put(target, 0x00100021, {"C"});
  Put(source, 0x00100020, {"X1"});
  // An issuer without values: the key is X1 alone, yet the empty element must still reach the new
  // item.
  Put(source, 0x00100021, {});
  Put(*AddItem(source, 0x00100024), 0x00400032, {"1.2.3"});
  TDicomDataset* item = AddItem(source, 0x00101002);
  Put(*item, 0x00100020, {"A"});
  Put(*item, 0x00100021, {"BC"});  // same key as AB + C: not added
  item = AddItem(source, 0x00101002);
  Put(*item, 0x00100020, {"Y2"});
  Put(*item, 0x00100022, {"TEXT"});
  MergePatientIDs(target, source);
  EXPECT_EQ(Describe(GetPatientIDList(target)), "(AB,C)(X1,)(Y2,)");
  TDataElement* seq = target.FindElement(0x00101002);
  // X1 and Y2 were added, in that order, since the source's own identity is merged before its
  // sequence items.
  ASSERT_EQ(seq->GetCount(), 2);
  TDicomDataset* own = seq->GetItem(0);
  ASSERT_NE(own->FindElement(0x00100021), nullptr);
  EXPECT_EQ(own->FindElement(0x00100021)->GetCount(), 0);
  ASSERT_NE(own->FindElement(0x00100024), nullptr);
  EXPECT_EQ(First(*own->FindElement(0x00100024)->GetItem(0), 0x00400032), "1.2.3");
  EXPECT_EQ(First(*seq->GetItem(1), 0x00100022), "TEXT");
  // The source still has both items, as the merge clones elements and does not move them.
  EXPECT_EQ(source.FindElement(0x00101002)->GetCount(), 2);
}

}  // namespace
}  // namespace vexo
