/*
 * Tests the file data set mostly by round trips in memory: Sample builds a small image, SaveFile
 * turns it into the bytes of a file, and LoadFile reads such bytes into a fresh object. Several
 * tests damage or trim the bytes in between to reach the paths for missing or unusable meta
 * information. The last two run WholeObjectFault over pydicom's sample files, once cut short on
 * purpose and once as they are, so that both missed damage and false alarms show up.
 */
#include "dicom/FileDicomDataset.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "dicom/DicomTags.h"
#include "testkit/dicom/ElementTestHelpers.h"
#include "dicom/Uid.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using testing::Content;
using testing::StreamOf;

// The SOP class UID of CT Image Storage, used in the body as well as in the meta information.
const char* const kCT = "1.2.840.10008.5.1.4.1.1.2";

// Six elements with pixel data matching the geometry: 4 x 4 samples, 16 bytes of value 7. Tests
// rely on the count, 6 with pixel data and 5 without, and on 16 samples passing the size check for
// guessed files.
std::unique_ptr<TFileDicomDataset> Sample() {
  auto ds = std::make_unique<TFileDicomDataset>();
  ds->AddNewElement(tagSOPClassUID)->AddString(kCT);
  ds->AddNewElement(tagSOPInstanceUID)->AddString("1.2.3.4");
  ds->AddNewElement(tagPatientName)->AddString("Doe^John");
  ds->AddNewElement(tagRows)->AddInteger(4);
  ds->AddNewElement(tagColumns)->AddInteger(4);
  ds->AddNewElement(tagPixelData)->AddFragment(TBytes(16, 7));
  return ds;
}

// Also leaves the UIDs and ts set in the data set passed in, since SaveToStreamAs stores them.
std::string SaveFile(TFileDicomDataset& ds, TTransferSyntax ts) {
  TMemoryStream s;
  ds.SaveToStreamAs(s, kCT, "1.2.3.4", ts);
  return Content(s);
}

// Always loads into a new object, so no field of an earlier load can stand in for something the
// bytes lack.
std::unique_ptr<TFileDicomDataset> LoadFile(const std::string& bytes, bool skipBulk = false) {
  auto ds = std::make_unique<TFileDicomDataset>();
  TMemoryStream s = StreamOf(bytes);
  ds->LoadFromStream(s, skipBulk);
  return ds;
}

TEST(FileDicomDataset, WritesPreambleAndMetaInformation) {
  auto ds = Sample();
  const std::string file = SaveFile(*ds, TExplicitVRLittleEndian);
  EXPECT_EQ(file.substr(0, 128), std::string(128, '\0'));
  EXPECT_EQ(file.substr(128, 4), "DICM");

  // Read the meta group back on its own.
  TMemoryStream s = StreamOf(file);
  // The meta group starts after 128 bytes of preamble and 4 of prefix.
  s.SetPosition(132);
  TDicomDataset meta;
  meta.ReadElements(s, TExplicitVRLittleEndian, false, 0x0002);
  ASSERT_EQ(meta.GetCount(), 7);
  const int64_t metaBytes = s.GetPosition() - 132;
  // The group length element takes 12 bytes in explicit VR: tag 4, VR 2, length 2 and a 4-byte
  // value. It counts only what comes after itself.
  EXPECT_EQ(meta.FindElement(0x00020000)->GetAsInteger(0), metaBytes - 12);  // all but the group length itself
  EXPECT_EQ(meta.FindElement(0x00020001)->GetAsStream(0)->Bytes(), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(meta.FindElement(0x00020002)->GetAsString(0), kCT);
  EXPECT_EQ(meta.FindElement(0x00020010)->GetAsString(0), "1.2.840.10008.1.2.1");
  const std::string implementation = meta.FindElement(0x00020012)->GetAsString(0);
  EXPECT_EQ(implementation, kImplementationClassUID);
  EXPECT_EQ(implementation.rfind("2.25.", 0), 0u);
  EXPECT_TRUE(IsValidUID(implementation));
  EXPECT_EQ(meta.FindElement(0x00020013)->GetAsString(0), ImplementationVersionName());
  // The element has VR SH, which holds at most 16 characters.
  EXPECT_LE(ImplementationVersionName().size(), 16u);
  EXPECT_NE(ImplementationVersionName().find('.'), std::string::npos);  // carries the version

  // And DCMTK reads what we wrote.
  VEXO_REQUIRE_TOOL("dcmdump");
  // dcmdump runs as a command of its own, so the bytes have to be in a real file.
  testkit::TTempDir dir;
  testkit::WriteFile(dir / "f.dcm", file);
  const auto dump = testkit::RunCommand("dcmdump " + testkit::ShellQuote(dir / "f.dcm"));
  EXPECT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_NE(dump.output.find("[Doe^John]"), std::string::npos) << dump.output;
}

TEST(FileDicomDataset, ReadsBackInEveryNativeSyntax) {
  // Together these cover implicit and explicit VR, both byte orders and the deflated body.
  for (TTransferSyntax ts : {TImplicitVRLittleEndian, TExplicitVRLittleEndian, TDeflatedExplicitVRLittleEndian,
                             TExplicitVRBigEndian}) {
    SCOPED_TRACE(ts);
    auto back = LoadFile(SaveFile(*Sample(), ts));
    EXPECT_EQ(back->Status, DdsOK) << back->StatusMessage;
    EXPECT_EQ(back->TransferSyntax, ts);
    EXPECT_EQ(back->SOPClassUID, kCT);
    EXPECT_EQ(back->SOPInstanceUID, "1.2.3.4");
    EXPECT_EQ(back->FindElement(tagPatientName)->GetAsString(0), "Doe^John");
    EXPECT_EQ(back->FindElement(tagPixelData)->GetFragment(0), TBytes(16, 7));
  }
}

TEST(FileDicomDataset, FilesWithoutPreambleOrMetaInformation) {
  const std::string file = SaveFile(*Sample(), TExplicitVRLittleEndian);
  {
    std::string lower = file;
    // The prefix is compared without regard to case, so this file must load like any other.
    lower.replace(128, 4, "dicm");
    EXPECT_EQ(LoadFile(lower)->Status, DdsOK);
  }
  {
    // With no prefix at the expected place the reader goes back to the first byte and finds group
    // 0002 there, so the syntax is read and not guessed.
    auto ds = LoadFile(file.substr(132));  // starts with (0002,0000)
    EXPECT_EQ(ds->Status, DdsOK) << ds->StatusMessage;
    EXPECT_EQ(ds->TransferSyntax, TExplicitVRLittleEndian);
    // Only the six body elements; the meta information is not kept as elements.
    EXPECT_EQ(ds->GetCount(), 6);
  }
  {
    TMemoryStream raw;
    // The qualified call picks the base class version, which writes the body without preamble and
    // meta information.
    Sample()->TDicomDataset::SaveToStream(raw, TImplicitVRLittleEndian, false);
    auto ds = LoadFile(Content(raw));
    // The guess succeeds, so the warning about the missing meta information is all that remains.
    EXPECT_EQ(ds->Status, DdsWarningMetaHeader);
    EXPECT_EQ(ds->StatusMessage, "No meta header fount.");
    EXPECT_EQ(ds->TransferSyntax, TImplicitVRLittleEndian);
    EXPECT_EQ(ds->GetCount(), 6);
  }
  {
    // 139 bytes or fewer: no meta information even with a prefix.
    TFileDicomDataset small;
    // Two short elements keep the stream below the size at which ReadMetaHeader starts to read, so
    // the syntax can only come from the guess.
    small.AddNewElement(tagPatientName)->AddString("A");
    small.AddNewElement(tagPatientID)->AddString("B");
    TMemoryStream raw;
    small.TDicomDataset::SaveToStream(raw, TExplicitVRLittleEndian, false);
    auto ds = LoadFile(Content(raw));
    EXPECT_EQ(ds->TransferSyntax, TExplicitVRLittleEndian);
    EXPECT_EQ(ds->FindElement(tagPatientName)->GetAsString(0), "A");
  }
  {
    // Native pixel data too small for its geometry in a guessed file.
    auto sample = Sample();
    // 1 x 1 with one sample gives 1, below the limit of 8. The 16 bytes of pixel data stay as they
    // are, since the check looks at the geometry only.
    sample->FindElement(tagRows)->SetAsInteger(0, 1);
    sample->FindElement(tagColumns)->SetAsInteger(0, 1);
    TMemoryStream raw;
    sample->TDicomDataset::SaveToStream(raw, TExplicitVRLittleEndian, false);
    auto ds = LoadFile(Content(raw));
    EXPECT_EQ(ds->Status, DdsErrorInDataElement);
    // The second message is appended to the first, while the status is replaced by the graver one.
    EXPECT_EQ(ds->StatusMessage,
              "No meta header fount.Pixel data size ist too small. May be containes compressed data.");
  }
}

TEST(FileDicomDataset, MetaInformationProblems) {
  auto sample = Sample();
  std::string file = SaveFile(*sample, TExplicitVRLittleEndian);
  {
    // A transfer syntax UID that is in no table: the body is still read.
    std::string privateTs = file;
    const size_t at = privateTs.find("1.2.840.10008.1.2.1");
    // Both UIDs have 19 characters, so the element length and the group length stay right and only
    // the syntax becomes unknown.
    privateTs.replace(at, 19, "1.2.840.99999.9.9.9");
    auto ds = LoadFile(privateTs);
    EXPECT_EQ(ds->TransferSyntaxUID, "1.2.840.99999.9.9.9");
    EXPECT_EQ(ds->TransferSyntax, TExplicitVRLittleEndian);  // guessed from the body
    EXPECT_EQ(ds->FindElement(tagPatientName)->GetAsString(0), "Doe^John");
    // Pixel data of 4 x 4 passes the check for guessed files, so the status stays a warning.
    EXPECT_EQ(ds->Status, DdsWarningMetaHeader);
  }
  {
    TFileDicomDataset ds;
    TMemoryStream s = StreamOf(file);
    EXPECT_TRUE(ds.LoadMetaHeader(s));
    // Reading the meta information alone fills the fields and adds no elements.
    EXPECT_EQ(ds.GetCount(), 0);
    EXPECT_EQ(ds.SOPClassUID, kCT);
    EXPECT_EQ(ds.TransferSyntax, TExplicitVRLittleEndian);
  }
}

TEST(FileDicomDataset, SavingNeedsIdentification) {
  TFileDicomDataset empty;
  TMemoryStream s;
  try {
    empty.SaveToStream(s);
    FAIL() << "no exception";
  } catch (const EDicomDatasetException& e) {
    EXPECT_STREQ(e.what(), "Inadequate information for meta header.");
  }
  // The preamble and prefix, 128 + 4 bytes, are written before the check raises; nothing of the
  // meta group follows.
  EXPECT_EQ(s.GetSize(), 132);
}

TEST(FileDicomDataset, SetUidsTouchTheBodyOnlyWhereItHoldsThem) {
  TFileDicomDataset ds;
  ds.AddNewElement(tagPatientName)->AddString("x");
  ds.SetSOPClassUID(kCT);
  ds.SetSOPInstanceUID("1.2.5");
  ds.SetTransferSyntax(TExplicitVRLittleEndian);
  // The setters change their fields but must not add an element the body lacks.
  EXPECT_EQ(ds.FindElement(tagSOPInstanceUID), nullptr);
  TMemoryStream s;
  ds.SaveToStream(s);
  auto back = LoadFile(Content(s));
  // The UID comes back from the meta information, which is written from the field.
  EXPECT_EQ(back->SOPInstanceUID, "1.2.5");
  EXPECT_EQ(back->FindElement(tagSOPInstanceUID), nullptr);

  // Present but still without a value: the setter has to add the first value here, not replace
  // one.
  TDataElement* inst = ds.AddNewElement(tagSOPInstanceUID);
  ds.SetSOPInstanceUID("1.2.6");
  EXPECT_EQ(inst->GetAsString(0), "1.2.6");
  ds.SetSOPInstanceUID("1.2.6");  // unchanged: nothing added
  EXPECT_EQ(inst->GetCount(), 1);
}

TEST(FileDicomDataset, SkippedBulkDataOfAFile) {
  // The deflated case matters because its pixel data can be reached again only by inflating the
  // body a second time.
  for (TTransferSyntax ts : {TExplicitVRLittleEndian, TDeflatedExplicitVRLittleEndian}) {
    const std::string file = SaveFile(*Sample(), ts);
    TMemoryStream s = StreamOf(file);
    TFileDicomDataset ds;
    ds.LoadFromStream(s, true);
    EXPECT_EQ(ds.FindElement(tagPixelData), nullptr);
    ASSERT_EQ(ds.SkippedData.size(), 1u);
    // From position 0 LoadSkippedData reads past the meta information by itself; without the
    // rewind it would start at the place where loading stopped.
    s.SetPosition(0);
    ds.LoadSkippedData(s, ds.TransferSyntax);
    EXPECT_EQ(ds.Status, DdsOK) << ds.StatusMessage;
    ASSERT_NE(ds.FindElement(tagPixelData), nullptr);
    EXPECT_EQ(ds.FindElement(tagPixelData)->GetFragment(0), TBytes(16, 7));
  }
}

TEST(FileDicomDataset, NetworkBodiesAndLists) {
  auto ds = Sample();
  TMemoryStream body;
  ds->SaveDatasetToStream(body, TImplicitVRLittleEndian, true);
  // Saving a body for the network also sets the syntax of the object that was saved.
  EXPECT_EQ(ds->TransferSyntax, TImplicitVRLittleEndian);
  body.SetPosition(0);
  auto received = std::make_unique<TFileDicomDataset>();
  received->LoadDatasetFromStream(body, kCT, "9.9", TImplicitVRLittleEndian, false);
  EXPECT_EQ(received->SOPInstanceUID, "9.9");
  EXPECT_EQ(received->GetCount(), 5);  // without pixel data

  TDatasetList list;
  // The pointer is taken before the move, so the checks below can prove that the list holds and
  // gives back the same object, not a copy.
  TDicomDataset* first = received.get();
  list.Add(std::move(received));
  list.Add(new TDicomDataset());
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.GetItem(0), first);
  std::unique_ptr<TDicomDataset> taken = list.Extract(0);
  EXPECT_EQ(taken.get(), first);
  EXPECT_EQ(list.GetCount(), 1);
  // After the extraction the second data set has moved to index 0, so index 1 no longer exists.
  EXPECT_THROW(list.GetItem(1), std::out_of_range);
}

// Stored files as a disk or a hand-made copy leaves them: random bytes, or cut short
// inside an element, an item or the deflated data. Each syntax and layout the walk
// knows: explicit and implicit VR, big endian, encapsulated pixel data, nested
// sequences of undefined length, deflate.
TEST(FileDicomDataset, WholeObjectFaultFindsDamagedFiles) {
  const std::string dir = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";
  VEXO_REQUIRE_DATA(dir + "CT_small.dcm");
  // The whole files show that each syntax is walked to its end. The cut at 100 bytes stops inside
  // the preamble, so there the missing meta information is the fault and no element.
  const struct {
    const char* file;
    int64_t cut;  // bytes kept: > 0 from the start, <= 0 that many less than the whole; INT64_MAX whole
    bool whole;
  } cases[] = {
      {"CT_small.dcm", INT64_MAX, true},        {"CT_small.dcm", 4000, false},
      {"CT_small.dcm", 800, false},             {"CT_small.dcm", -1, false},
      {"MR_small_implicit.dcm", INT64_MAX, true}, {"MR_small_implicit.dcm", 4000, false},
      {"MR_small_bigendian.dcm", INT64_MAX, true}, {"MR_small_bigendian.dcm", 4000, false},
      {"SC_rgb_rle.dcm", INT64_MAX, true},      {"SC_rgb_rle.dcm", -1, false},
      {"SC_rgb_rle.dcm", -9, false},            {"nested_priv_SQ.dcm", INT64_MAX, true},
      {"nested_priv_SQ.dcm", -1, false},        {"nested_priv_SQ.dcm", -9, false},
      {"image_dfl.dcm", INT64_MAX, true},       {"image_dfl.dcm", -20, false},
      {"image_dfl.dcm", 2000, false},           {"CT_small.dcm", 100, false},
  };
  for (const auto& c : cases) {
    std::string bytes = testkit::ReadFile(dir + c.file);
    // A negative cut is added to the size: -9 on a file of 5000 bytes keeps 4991.
    if (c.cut != INT64_MAX) bytes.resize(c.cut > 0 ? c.cut : bytes.size() + c.cut);
    SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(bytes.size()) + " bytes");
    TMemoryStream s = StreamOf(bytes);
    // An arbitrary position, to show that the check starts from byte 0 wherever the stream stands
    // and leaves it there.
    s.SetPosition(17);
    const std::string fault = TFileDicomDataset::WholeObjectFault(s);
    EXPECT_EQ(fault.empty(), c.whole) << fault;
    EXPECT_EQ(s.GetPosition(), 0);
  }
  // Random bytes, with and without a Part 10 prefix in front.
  std::string noise(40000, '\0');
  // A xorshift generator with a fixed seed, so every run tests the same noise and a failure can be
  // repeated.
  uint32_t x = 2463534242u;
  for (char& ch : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    ch = static_cast<char>(x);
  }
  for (const std::string& bytes : {noise, std::string(128, '\0') + "DICM" + noise}) {
    TMemoryStream s = StreamOf(bytes);
    EXPECT_NE(TFileDicomDataset::WholeObjectFault(s), "");
  }
}

// No false alarm: every file of pydicom's collection that the reader loads without a
// fault counts as whole.
TEST(FileDicomDataset, WholeObjectFaultPassesEveryFileThatReads) {
  const std::string dir = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";
  VEXO_REQUIRE_DATA(dir + "CT_small.dcm");
  int looked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".dcm") continue;
    const std::string bytes = testkit::ReadFile(entry.path().string());
    TMemoryStream s = StreamOf(bytes);
    TFileDicomDataset read;
    read.LoadFromStream(s, false);
    // Files the reader itself complains about prove nothing about false alarms, so they are left
    // out.
    if (read.Status != DdsOK || read.TransferSyntax == TUnkownTS || read.SOPInstanceUID.empty()) continue;
    ++looked;
    // Loading has moved the stream, but the check goes back to the start by itself.
    EXPECT_EQ(TFileDicomDataset::WholeObjectFault(s), "") << entry.path();
  }
  // Guards against a test that passes because the filter above left next to nothing to check.
  EXPECT_GT(looked, 50);
}

}  // namespace
}  // namespace vexo
