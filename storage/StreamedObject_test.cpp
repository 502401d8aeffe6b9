// Saves of an object whose file was written while it arrived (a received data set
// fed to a TStreamedObject in pieces, as the receive side does): each archive is a
// real database and storage folder, and every result is compared with the save of
// the same object into a second archive without a streamed file.
#include "storage/StreamedObject.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>


#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "base/Crypto.h"
#include "base/StorageControler.h"
#include "storage/DiskFileStore.h"
#include "storage/SaveDicomData.h"
#include "storage/StorageRules.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/storage/DiskStore.h"
#include "testkit/storage/TemporaryFiles.h"

namespace vexo {
namespace {

const char kStreamedCT[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr size_t kStreamedPiece = 16 * 1024;  // as the data set arrives in P-DATA-TF

struct TStreamedCase {
  std::string sop = "1.2.3.4.5", patientID = "PID1";
  int pixelBytes = 600 * 1024;  // several pieces and several sink stretches
};

// The data set alone, as a C-STORE-RQ carries it.
std::string StreamedBody(const TStreamedCase& c) {
  TFileDicomDataset ds;
  ds.AddNewElement(tagSOPClassUID)->AddString(kStreamedCT);
  ds.AddNewElement(tagSOPInstanceUID)->AddString(c.sop);
  ds.AddNewElement(tagPatientName)->AddString("DOE^JOHN");
  if (!c.patientID.empty()) ds.AddNewElement(tagPatientID)->AddString(c.patientID);
  ds.AddNewElement(tagStudyInstanceUID)->AddString("1.2.3");
  ds.AddNewElement(tagSeriesInstanceUID)->AddString("1.2.3.4");
  auto pixels = std::make_unique<TBinaryDataElement>(tagPixelData, VR_OW);
  TMemoryStream bytes;
  bytes.SetSize(c.pixelBytes);
  for (int i = 0; i < c.pixelBytes; ++i) bytes.Memory()[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  pixels->AddStream(bytes);
  ds.AddElement(std::move(pixels));
  TMemoryStream body;
  ds.SaveDatasetToStream(body, TExplicitVRLittleEndian, false);
  return std::string(reinterpret_cast<const char*>(body.Memory()), static_cast<size_t>(body.GetSize()));
}

// One archive: a fresh database and a storage folder.
struct TStreamArchive {
  TStreamArchive() {
    root = dir.Path() + "/store/";
    storagetest::AddDiskStore(storage, root);
    db = dbtest::OpenFacade(fresh.path);
  }
  std::unique_ptr<TSaveDicomData> Saver(bool fast, bool compress) {
    auto s = std::make_unique<TSaveDicomData>(*db, storage);
    s->SetServerAETitle("VEXOAE");
    s->SetCalculateFileHash(true);
    s->SetFastStorage(fast);
    s->SetCompress(compress);
    return s;
  }
  // The save of a received body; with streamed, the body is first fed to it.
  TDimseStatus Save(TSaveDicomData& saver, const std::string& body, const std::string& sop,
                    TStreamedObject* streamed, size_t feed) {
    for (size_t at = 0; streamed && at < feed; at += kStreamedPiece)
      EXPECT_TRUE(streamed->Write(body.data() + at, std::min(kStreamedPiece, feed - at)));
    saver.SetStreamedObject(streamed);
    TMemoryStream data;
    data.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
    return saver.SaveDicomData(data, TExplicitVRLittleEndian, kStreamedCT, sop, "MODALITY");
  }
  // Every file below the root with a temporary name.
  std::vector<std::string> TemporaryFiles() { return storagetest::TemporaryFilesBelow(root); }
  // The stored file of the instance with its row's size and hash ("" when none).
  struct TStored {
    std::string bytes, size, hash;
  };
  TStored Stored(const std::string& sop) {
    auto rows = db->SelectDatasets(
        "select se.urlpath||i.filename as url, i.filesize, i.filehash from dicominstan i join dicomseries se on "
        "(se.dcm20000e = i.dcm20000e) where i.dcm080018 = :1",
        {sop}, 10);
    if (!rows || rows->Count() != 1) return {};
    TBaseDataset& row = rows->GetItem(0);
    return {testkit::ReadFile(storage.GetLocalFileName(row.FieldByName("url")->GetAsString())),
            row.FieldByName("filesize")->GetAsString(), row.FieldByName("filehash")->GetAsString()};
  }
  std::string Spool(const std::string& sop) { return root + "FASTSTORE/" + FastStoreFileName(sop, "MODALITY"); }

  dbtest::TFreshDatabase fresh;
  testkit::TTempDir dir;
  std::string root;
  std::unique_ptr<TDBInterface> db;
  TStorageControler storage;
};

std::unique_ptr<TStreamedObject> StreamFor(TStreamArchive& a, bool fast, const std::string& sop) {
  return TStreamedObject::ForSave(a.storage, fast, false, true, kStreamedCT, sop, TExplicitVRLittleEndian,
                                  "MODALITY");
}

// The file written while the object arrived is published as the archive's file or
// the spool file, byte for byte what the save writes without it, with the same
// row; a save that would write other bytes writes its own and the streamed file
// goes. No temporary file stays behind in any case.
TEST(StreamedObjectTest, PublishedOnlyWhenItIsWhatTheSaveWrites) {
  struct TCase {
    const char* name;
    bool fast;
    TStreamedCase object;
    bool published;
    size_t feedLess = 0;  // bytes of the body the streamed file does not get
  };
  TStreamedCase noPatientID;
  noPatientID.patientID.clear();  // completed by the save: another object
  const TCase cases[] = {
      {"as received", false, {}, true},
      {"as received into the spool", true, {}, true},
      {"completed by the save", false, noPatientID, false},
      {"completed by the save, spool", true, noPatientID, false},
      {"cut short", false, {}, false, 1000},
      {"cut short, spool", true, {}, false, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = StreamedBody(c.object);
    TStreamArchive streamedArchive, plainArchive;
    auto streamed = StreamFor(streamedArchive, c.fast, c.object.sop);
    ASSERT_TRUE(streamed);
    ASSERT_EQ(streamedArchive.TemporaryFiles().size(), 1u);  // written while it arrives
    ASSERT_EQ(streamedArchive.Save(*streamedArchive.Saver(c.fast, false), body, c.object.sop, streamed.get(),
                                   body.size() - c.feedLess),
              DSSuccess);
    EXPECT_EQ(streamed->Published(), c.published);
    streamed.reset();
    ASSERT_EQ(plainArchive.Save(*plainArchive.Saver(c.fast, false), body, c.object.sop, nullptr, 0), DSSuccess);
    EXPECT_TRUE(streamedArchive.TemporaryFiles().empty());
    if (c.fast) {
      const std::string spool = testkit::ReadFile(streamedArchive.Spool(c.object.sop));
      ASSERT_GT(spool.size(), body.size());
      EXPECT_EQ(spool, testkit::ReadFile(plainArchive.Spool(c.object.sop)));
      // The spool files are imported as any other.
      for (TStreamArchive* a : {&streamedArchive, &plainArchive}) {
        const std::string path = a->Spool(c.object.sop);
        TFileStream in(::open(path.c_str(), O_RDONLY));
        ASSERT_EQ(a->Saver(false, false)->SaveDicomFileData(in, path, "MODALITY"), DSSuccess);
      }
    }
    const auto got = streamedArchive.Stored(c.object.sop);
    const auto want = plainArchive.Stored(c.object.sop);
    ASSERT_GT(want.bytes.size(), body.size());
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.hash, want.hash);
    if (!c.fast) {  // (the import of a spool file writes neither)
      EXPECT_EQ(got.size, std::to_string(want.bytes.size()));
      EXPECT_EQ(got.hash, SHA256Hex(want.bytes, true));
    }
  }
}

// A refused duplicate, and a duplicate stored again under a new SOP Instance UID,
// publish nothing and leave no temporary file; the stored file stays as it was.
TEST(StreamedObjectTest, DuplicatesLeaveNoStreamedFile) {
  const TStreamedCase object;
  const std::string body = StreamedBody(object);
  TStreamArchive archive;
  ASSERT_EQ(archive.Save(*archive.Saver(false, false), body, object.sop, nullptr, 0), DSSuccess);
  const auto first = archive.Stored(object.sop);
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted under a new UID" : "refused");
    auto streamed = StreamFor(archive, false, object.sop);
    ASSERT_TRUE(streamed);
    auto saver = archive.Saver(false, false);
    saver->SetAcceptDuplicatedInstances(accept);
    EXPECT_EQ(archive.Save(*saver, body, object.sop, streamed.get(), body.size()),
              accept ? DSSuccess : DSDuplicateSOPInstance);
    EXPECT_FALSE(streamed->Published());
    streamed.reset();
    EXPECT_TRUE(archive.TemporaryFiles().empty());
    const auto now = archive.Stored(object.sop);
    EXPECT_EQ(now.bytes, first.bytes);
    EXPECT_EQ(now.hash, first.hash);
    if (accept) {
      const auto renamed = archive.Stored(saver->SOPInstanceUID());
      ASSERT_FALSE(renamed.bytes.empty());
      EXPECT_EQ(renamed.hash, SHA256Hex(renamed.bytes, true));
      EXPECT_NE(renamed.bytes, first.bytes);
    }
  }
}

// A known series whose folder lies on another file system (an area on another
// disk) cannot take the streamed file by a rename: the save writes the file itself,
// right, and the streamed file goes.
TEST(StreamedObjectTest, ASeriesOnAnotherFileSystemGetsTheFileWrittenAnew) {
  struct stat shm {};
  VEXO_REQUIRE(::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode), "/dev/shm");
  TStreamArchive archive;
  struct stat primary {};
  ASSERT_EQ(::stat(archive.root.c_str(), &primary), 0);
  VEXO_REQUIRE(primary.st_dev != shm.st_dev, "a temporary folder on another file system than /dev/shm");
  std::vector<char> name{'/', 'd', 'e', 'v', '/', 's', 'h', 'm', '/', 'v', 'e', 'x', 'o', '-', 'X', 'X', 'X', 'X',
                         'X', 'X', '\0'};
  ASSERT_NE(::mkdtemp(name.data()), nullptr);
  const std::string other = std::string(name.data()) + "/";
  static_cast<TDiskFileStore*>(archive.storage.FindFileStore("file"))->AddRoot("0002", other);
  TStreamedCase first;
  ASSERT_EQ(archive.Save(*archive.Saver(false, false), StreamedBody(first), first.sop, nullptr, 0), DSSuccess);
  auto series = archive.db->GetDatasetByField("DicomSeries", "dcm20000E", "1.2.3.4");
  ASSERT_TRUE(series);
  series->FieldByName("urlpath")->SetAsString("file:{P:0002}series/");
  ASSERT_TRUE(archive.db->UpdateDataset("DicomSeries", *series));

  TStreamedCase second;
  second.sop = "1.2.3.4.6";
  const std::string body = StreamedBody(second);
  auto streamed = StreamFor(archive, false, second.sop);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(archive.Save(*archive.Saver(false, false), body, second.sop, streamed.get(), body.size()), DSSuccess);
  EXPECT_FALSE(streamed->Published());
  streamed.reset();
  EXPECT_TRUE(archive.TemporaryFiles().empty());
  const std::string stored = testkit::ReadFile(other + "series/" + second.sop + ".dcm");
  EXPECT_EQ(stored, StoredMetaHeader(kStreamedCT, second.sop, TExplicitVRLittleEndian) + body);
  EXPECT_EQ(archive.Stored(second.sop).hash, SHA256Hex(stored, true));
  testkit::RunCommand("rm -rf " + testkit::ShellQuote(other));
}

// A rename the file system refuses at the publication (as between two mounts of one
// disk, which the device test cannot tell apart; here the temporary file is gone) does
// not fail the store: the same bytes are written from the received object.
TEST(StreamedObjectTest, AFileThatCannotBeMovedIntoPlaceIsWrittenAnew) {
  TStreamArchive archive;
  TStreamedCase c;
  const std::string body = StreamedBody(c);
  auto streamed = StreamFor(archive, false, c.sop);
  ASSERT_TRUE(streamed);
  for (size_t at = 0; at < body.size(); at += kStreamedPiece)
    ASSERT_TRUE(streamed->Write(body.data() + at, std::min(kStreamedPiece, body.size() - at)));
  const std::vector<std::string> temporary = archive.TemporaryFiles();
  ASSERT_EQ(temporary.size(), 1u);
  ASSERT_EQ(::unlink(temporary[0].c_str()), 0);
  EXPECT_EQ(archive.Save(*archive.Saver(false, false), body, c.sop, streamed.get(), 0), DSSuccess);
  EXPECT_FALSE(streamed->Published());
  streamed.reset();
  const TStreamArchive::TStored stored = archive.Stored(c.sop);
  EXPECT_EQ(stored.bytes, StoredMetaHeader(kStreamedCT, c.sop, TExplicitVRLittleEndian) + body);
  EXPECT_EQ(stored.size, std::to_string(stored.bytes.size()));
  EXPECT_EQ(stored.hash, SHA256Hex(stored.bytes, true));
  EXPECT_TRUE(archive.TemporaryFiles().empty());
}

// What a crash leaves of a streamed file, in the archive's root or in the spool, is
// what the start-up clean-up of interrupted writes removes.
TEST(StreamedObjectTest, TheStartUpCleanUpRemovesWhatACrashLeft) {
  TStreamArchive archive;
  const std::string body = StreamedBody({});
  auto full = StreamFor(archive, false, "1.2.3.4.5");
  auto fast = StreamFor(archive, true, "1.2.3.4.5");
  ASSERT_TRUE(full && fast);
  ASSERT_TRUE(full->Write(body.data(), body.size() / 2));
  ASSERT_TRUE(fast->Write(body.data(), body.size() / 2));
  ASSERT_EQ(archive.TemporaryFiles().size(), 2u);
  EXPECT_EQ(static_cast<TDiskFileStore*>(archive.storage.FindFileStore("file"))->RemoveTemporaryFiles(), 2);
  EXPECT_TRUE(archive.TemporaryFiles().empty());
}

// Where the save deflates what it stores, nothing is streamed at all.
TEST(StreamedObjectTest, NoStreamedFileForADeflatedSave) {
  TStreamArchive archive;
  for (bool fast : {false, true}) {
    EXPECT_FALSE(TStreamedObject::ForSave(archive.storage, fast, true, true, kStreamedCT, "1.2.3.4.5",
                                          TExplicitVRLittleEndian, "MODALITY"));
    // An object compressed as received is stored as received: it can be streamed.
    EXPECT_TRUE(TStreamedObject::ForSave(archive.storage, fast, true, true, kStreamedCT, "1.2.3.4.5",
                                         TJPEGBaselineProcess1, "MODALITY"));
  }
  EXPECT_TRUE(archive.TemporaryFiles().empty());
}

}  // namespace
}  // namespace vexo
