// The rewrite of stored files after an edit, on a fresh database with pydicom's CT_small
// stored through the real saver: an edit cut short (a file refused, a process dying
// between a replaced file and its instance row) leaves its record, the completion the
// start runs brings every file and row in line and removes it, and completing again
// writes nothing; an edit whose rows are not written leaves neither a record nor a
// changed file.
#include "storage/StoredFileRewrites.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "base/Crypto.h"
#include "base/RequestCancel.h"
#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "dicom/DataElement.h"
#include "dicom/DicomTags.h"
#include "storage/KeyedLocks.h"
#include "testkit/storage/JobArchive.h"

using namespace vexo;
using storagetest::TJobArchive;
using testkit::ShellQuote;

namespace {

const std::string kCT = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
const std::string kStudy = "1.2.826.0.1.3680043.2.77.1";
const std::string kSeries = "1.2.826.0.1.3680043.2.77.1.1";
const std::string kOtherStudy = "1.2.826.0.1.3680043.2.77.2";

// The archive's primary store, cutting a rewrite short once `replaces` files are
// replaced: the next replacement is refused or, with dies, made and followed by the end
// of the process (an exception here) before the instance row; later ones are refused, as
// by a process that is gone.
class TCuttingStore : public TDiskFileStore {
 public:
  TCuttingStore(const std::string& root, int replaces, bool dies) : replaces_(replaces), dies_(dies) {
    SetPath(root);
    SetPathID("0001");
    AddRoot("0001", root);
  }
  bool ReplaceFile(std::istream& stream, const std::string& storePart) override {
    if (replaces_-- > 0) return TDiskFileStore::ReplaceFile(stream, storePart);
    if (!dies_ || cut_) return false;
    cut_ = true;
    TDiskFileStore::ReplaceFile(stream, storePart);
    throw std::runtime_error("the process ends here");
  }

 private:
  int replaces_;
  bool dies_, cut_ = false;
};

// Patient RW1 with a study of two series (two and one CT_small copies, with CT_small's
// Other Patient IDs Sequence); patient OTHER with one object of another study.
class TRewriteScene {
 public:
  TRewriteScene() {
    Store("RW1", kStudy, kSeries, kSeries + ".1");
    Store("RW1", kStudy, kSeries, kSeries + ".2");
    Store("RW1", kStudy, kStudy + ".2", kStudy + ".2.1");
    Store("OTHER", kOtherStudy, kOtherStudy + ".1", kOtherStudy + ".1.1");
  }
  void Store(const std::string& patientID, const std::string& study, const std::string& series,
             const std::string& sop) {
    TFileStream in(::open(kCT.c_str(), O_RDONLY));
    TFileDicomDataset ds;
    ds.LoadFromStream(in, false);
    for (auto [tag, value] : std::map<uint32_t, std::string>{{tagPatientID, patientID},
                                                             {tagStudyInstanceUID, study},
                                                             {tagSeriesInstanceUID, series},
                                                             {tagSOPInstanceUID, sop}})
      ds.FindElement(tag)->SetAsString(0, value);
    // CT_small's other identifiers would make both patients one.
    if (patientID != "RW1") ds.RemoveElement(ds.FindElement(tagOtherPatientIDsSequence));
    TMemoryStream file;
    ds.SaveToStreamAs(file, "1.2.840.10008.5.1.4.1.1.2", sop, TExplicitVRLittleEndian);
    file.Seek(0, soBeginning);
    TSaveDicomData saver(*a.db, a.storage);
    saver.SetServerAETitle("VEXOAE");
    saver.SetCalculateFileHash(true);
    ASSERT_EQ(saver.SaveDicomFileData(file, "MODALITY"), DSSuccess) << sop;
  }
  std::string Patient(const std::string& patientID) {
    return a.Value("select serverpatid from patientidmap where dicomhl7patientid = :0", {patientID});
  }
  // The stored files (local path by SOP Instance UID) that `where` selects.
  std::map<std::string, std::string> Files(const std::string& where, const std::string& key) {
    auto rows = a.db->SelectDatasets("select i.dcm080018, se.urlpath||i.filename from DICOMINSTAN i inner join "
                                     "DICOMSERIES se on (i.dcm20000E = se.dcm20000E) inner join STUDY st on "
                                     "(se.dcm20000D = st.dcm20000D) where " + where + " = :0",
                                     {key}, 100);
    std::map<std::string, std::string> files;
    for (size_t i = 0; i < rows->Count(); ++i)
      files[rows->GetItem(i).GetItem(0).GetAsString()] = a.storage.GetLocalFileName(rows->GetItem(i).GetItem(1).GetAsString());
    return files;
  }
  std::map<std::string, std::string> AllFiles() { return Files("1", "1"); }
  // dcmdump's value of the tag ("gggg,eeee") in the file, in UTF-8.
  static std::string FileValue(const std::string& path, const std::string& tag) {
    const std::string dump = testkit::RunCommand("dcmdump -q +U8 +P " + tag + " " + ShellQuote(path) + " 2>&1").output;
    const size_t open = dump.find('['), close = dump.find(']', open);
    return open == std::string::npos || close == std::string::npos ? "<none> " + dump
                                                                    : dump.substr(open + 1, close - open - 1);
  }
  static std::string Hash(const std::string& path) { return SHA256Hex(testkit::ReadFile(path), true); }
  // Whether the instance row of every file holds the file's size and hash.
  bool RowsMatchFiles() {
    for (const auto& [sop, path] : AllFiles()) {
      const std::string bytes = testkit::ReadFile(path);
      auto row = a.db->GetDatasetByField("DICOMINSTAN", "dcm080018", sop);
      if (!row || RowFieldText(*row, "filesize") != std::to_string(bytes.size()) ||
          UpperCase(RowFieldText(*row, "filehash")) != SHA256Hex(bytes, true))
        return false;
    }
    return true;
  }
  std::vector<std::string> Records() { return PendingRewriteRecords(a.storage); }

  TJobArchive a;
};

// What one kind of edit changes: the row, as its page writes it, and the attribute it
// brings into the files.
struct TEditCase {
  const char* what;
  TRewriteKind kind;
  int replacesBeforeCut;
  bool dies;
};

struct TEditOf {
  TPendingRewrite rewrite;
  std::function<bool()> writeRows;
  std::string tag, value;                  // dcmdump's tag and the value the files get
  std::string where, key;                  // the files of the edit (TRewriteScene::Files)
  std::string recordText;
  std::string gone;  // text no file of the edit holds once it is complete
};

TEditOf EditOf(TRewriteScene& s, TRewriteKind kind) {
  TEditOf e;
  TDBInterface& db = *s.a.db;
  if (kind == TRewriteKind::Patient) {
    const std::string id = s.Patient("RW1");
    e = {{kind, id, {}}, nullptr, "0010,0010", "Renamed^Äda", "st.serverpatid", id, "patient\n" + id + "\n\n",
         "1234ABCD"};
    e.writeRows = [&db, id] {
      auto row = db.GetDatasetByID("Patients", id);
      auto stored = LoadDicomDatasetFromColumn(*row, "dicomdataset");
      stored->FindElement(tagPatientName)->SetAsString(0, "Renamed^Äda");
      stored->FindElement(tagOtherPatientIDsSequence)->DeleteItem(1);  // one other identifier less
      row->FieldByName("dcm100010")->SetAsString("Renamed^Äda");
      row->FieldByName("dicomdataset")->SetAsString(DatasetColumnBytes(*stored));
      return db.UpdateDataset("Patients", *row);
    };
  } else if (kind == TRewriteKind::Study) {
    e = {{kind, kStudy, {tagStudyDescription}}, nullptr, "0008,1030", "Edited Ä", "st.dcm20000D", kStudy,
         "study\n" + kStudy + "\n00081030\n"};
    e.writeRows = [&db] {
      auto row = db.GetDatasetByFields("study", {"dcm20000D"}, {kStudy});
      row->FieldByName("dcm081030")->SetAsString("Edited Ä");
      return db.UpdateDataset("study", *row);
    };
  } else {
    e = {{kind, kSeries, {tagSeriesDescription}}, nullptr, "0008,103e", "Axial Ä", "se.dcm20000E", kSeries,
         "series\n" + kSeries + "\n0008103E\n"};
    e.writeRows = [&db] {
      auto row = db.GetDatasetByFields("dicomseries", {"dcm20000E"}, {kSeries});
      row->FieldByName("dcm08103E")->SetAsString("Axial Ä");
      return db.UpdateDataset("dicomseries", *row);
    };
  }
  return e;
}

class StoredFileRewritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("dcmdump");
    VEXO_REQUIRE_DATA(kCT);
  }
};

TEST_F(StoredFileRewritesTest, ACutRewriteKeepsItsRecordUntilTheCompletionBringsEveryFileInLine) {
  const TEditCase cases[] = {
      {"patient, the second file refused", TRewriteKind::Patient, 1, false},
      {"study, the process ends after the first file, before its row", TRewriteKind::Study, 0, true},
      {"series, the first file refused", TRewriteKind::Series, 0, false},
  };
  for (const TEditCase& c : cases) {
    SCOPED_TRACE(c.what);
    TRewriteScene s;
    TEditOf edit = EditOf(s, c.kind);
    const auto target = s.Files(edit.where, edit.key);
    ASSERT_EQ(target.size(), c.kind == TRewriteKind::Study || c.kind == TRewriteKind::Patient ? 3u : 2u);
    std::map<std::string, std::string> before;
    for (const auto& [sop, path] : s.AllFiles()) before[sop] = TRewriteScene::Hash(path);

    s.a.storage.AddFileStore(std::make_unique<TCuttingStore>(s.a.primaryRoot, c.replacesBeforeCut, c.dies));
    const TStoredEdit done = EditRowsAndStoredFiles(*s.a.db, s.a.storage, edit.rewrite, edit.writeRows, "[Test]");
    EXPECT_TRUE(done.Saved);
    EXPECT_TRUE(done.Files.Listed);
    EXPECT_EQ(done.Files.Files, static_cast<int64_t>(target.size()));
    EXPECT_EQ(done.Files.Rewritten, c.replacesBeforeCut);
    EXPECT_EQ(done.Files.Failed, static_cast<int64_t>(target.size()) - c.replacesBeforeCut);
    int oldValues = 0;
    for (const auto& [sop, path] : target) oldValues += TRewriteScene::FileValue(path, edit.tag) != edit.value;
    EXPECT_EQ(oldValues, static_cast<int>(target.size()) - c.replacesBeforeCut - (c.dies ? 1 : 0));
    // A file replaced by a process that ended before the row: its row is stale.
    EXPECT_EQ(s.RowsMatchFiles(), !c.dies);

    // The record, durable and only the server's to read.
    const auto records = s.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::filesystem::path(records[0]).parent_path(), std::filesystem::path(s.a.primaryRoot) / "REWRITES");
    EXPECT_EQ(testkit::ReadFile(records[0]), edit.recordText);
    struct stat st {};
    ASSERT_EQ(::stat(records[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The next start, with a store that works again.
    s.a.storage.AddFileStore(std::make_unique<TCuttingStore>(s.a.primaryRoot, 1000, false));
    const TRewriteCompletion completion = CompletePendingRewrites(*s.a.db, s.a.storage);
    EXPECT_EQ(completion.Records, 1);
    EXPECT_EQ(completion.Completed, 1);
    EXPECT_EQ(completion.Failed, 0);
    for (const auto& [sop, path] : target) {
      EXPECT_EQ(TRewriteScene::FileValue(path, edit.tag), edit.value) << sop;
      if (!edit.gone.empty())
        EXPECT_EQ(testkit::RunCommand("dcmdump " + ShellQuote(path)).output.find(edit.gone), std::string::npos) << sop;
    }
    EXPECT_TRUE(s.RowsMatchFiles());
    EXPECT_TRUE(s.Records().empty());
    std::map<std::string, std::string> after;
    for (const auto& [sop, path] : s.AllFiles()) {
      after[sop] = TRewriteScene::Hash(path);
      if (!target.count(sop)) EXPECT_EQ(after[sop], before[sop]) << "outside the edit: " << sop;
    }
    // The patient's other attributes stay as the files had them.
    for (const auto& [sop, path] : target) EXPECT_EQ(TRewriteScene::FileValue(path, "0010,0020"), "RW1") << sop;

    // Completing again (the record written once more, as a crash before its removal
    // leaves it) finds every file in line and writes none.
    RecordPendingRewrite(s.a.storage, edit.rewrite);
    const TRewriteCompletion again = CompletePendingRewrites(*s.a.db, s.a.storage);
    EXPECT_EQ(again.Completed, 1);
    EXPECT_EQ(again.Rewritten, 0);
    for (const auto& [sop, path] : s.AllFiles()) EXPECT_EQ(TRewriteScene::Hash(path), after[sop]) << sop;
    EXPECT_TRUE(s.Records().empty());
  }
}

// Rows that are not written leave no record and no changed file, so that nothing applies
// them later; nor does a record whose rows never committed (the process ended between the
// two) change a file; a record that names nothing is dropped.
TEST_F(StoredFileRewritesTest, NoRowsWrittenNoFileChangedAndNoRecordLeft) {
  TRewriteScene s;
  std::map<std::string, std::string> before;
  for (const auto& [sop, path] : s.AllFiles()) before[sop] = TRewriteScene::Hash(path);
  const std::string patient = s.Patient("RW1");
  const TPendingRewrite rewrite{TRewriteKind::Patient, patient, {}};
  TStorageControler noStore;

  struct Case {
    const char* what;
    TStorageControler* storage;
    std::function<bool()> writeRows;
    bool raises;
    bool cancelledBefore = false;  // the request (a page's) was cancelled before the edit began
  } cases[] = {
      {"the rows are refused", &s.a.storage, [] { return false; }, false},
      {"the rows raise", &s.a.storage, []() -> bool { throw std::runtime_error("write failed"); }, true},
      {"no place for the record", &noStore, [] {
         ADD_FAILURE() << "rows written without a record";
         return true;
       },
       true},
      {"a cancelled request", &s.a.storage, [] {
         ADD_FAILURE() << "a cancelled request wrote its rows";
         return true;
       },
       true, true},
  };
  for (const Case& c : cases) {
    TStoredEdit edit;
    bool raised = false;
    auto request = std::make_shared<TRequestCancel>();
    if (c.cancelledBefore) request->Cancel();
    TCancelScope scope(request);
    try {
      edit = EditRowsAndStoredFiles(*s.a.db, *c.storage, rewrite, c.writeRows, "[Test]");
    } catch (const std::exception&) {
      raised = true;
    }
    EXPECT_EQ(raised, c.raises) << c.what;
    EXPECT_FALSE(edit.Saved) << c.what;
    EXPECT_TRUE(s.Records().empty()) << c.what;
  }

  RecordPendingRewrite(s.a.storage, rewrite);
  testkit::WriteFile(s.a.primaryRoot + "/REWRITES/study-nonsense", "study\n\nnot-a-tag\n");
  const TRewriteCompletion completion = CompletePendingRewrites(*s.a.db, s.a.storage);
  EXPECT_EQ(completion.Records, 2);
  EXPECT_EQ(completion.Completed, 1);
  EXPECT_EQ(completion.Rewritten, 0);
  EXPECT_TRUE(s.Records().empty());
  for (const auto& [sop, path] : s.AllFiles()) EXPECT_EQ(TRewriteScene::Hash(path), before[sop]) << sop;
  EXPECT_TRUE(s.RowsMatchFiles());
}

// Once its record is written an edit is the request's write: a cancel then (the stop of
// the server) no longer cuts it between its rows and its files.
TEST_F(StoredFileRewritesTest, ACancelOnceTheRecordIsWrittenDoesNotCutTheEdit) {
  TRewriteScene s;
  TEditOf edit = EditOf(s, TRewriteKind::Study);
  auto request = std::make_shared<TRequestCancel>();
  TCancelScope scope(request);
  const TStoredEdit done = EditRowsAndStoredFiles(
      *s.a.db, s.a.storage, edit.rewrite,
      [&] {
        request->Cancel(TCancelReason::Stop);
        return edit.writeRows();
      },
      "[Test]");
  EXPECT_FALSE(request->Cancelled());
  EXPECT_TRUE(done.Saved);
  EXPECT_TRUE(done.Files.Complete());
  for (const auto& [sop, path] : s.Files(edit.where, edit.key))
    EXPECT_EQ(TRewriteScene::FileValue(path, edit.tag), edit.value) << sop;
  EXPECT_TRUE(s.Records().empty());
}

// An edit of a patient, a study or a series while another job (a move to another patient,
// a delete) holds the patient or the study (the series' study) is refused before it writes
// anything, naming that job: no row, no record, no file changed. Once that job has ended
// the same edit goes through.
TEST_F(StoredFileRewritesTest, AnEditWhileAnotherJobHoldsItsStudyOrPatientIsRefusedWithNothingWritten) {
  TRewriteScene s;
  for (TRewriteKind kind : {TRewriteKind::Patient, TRewriteKind::Study, TRewriteKind::Series}) {
    SCOPED_TRACE(RewriteKindName(kind));
    TEditOf edit = EditOf(s, kind);
    std::map<std::string, std::string> before;
    for (const auto& [sop, path] : s.AllFiles()) before[sop] = TRewriteScene::Hash(path);
    {
      auto job = StudyJobs().Begin("The move of study \"" + kStudy + "\" to another patient");
      std::string running;
      ASSERT_TRUE(job->Hold(kind == TRewriteKind::Patient ? PatientJobKey(edit.key) : StudyJobKey(kStudy), running));
      bool wrote = false;
      try {
        EditRowsAndStoredFiles(
            *s.a.db, s.a.storage, edit.rewrite,
            [&] {
              wrote = true;
              return edit.writeRows();
            },
            "[Test]");
        ADD_FAILURE() << "the edit was not refused";
      } catch (const EJobRunning& e) {
        EXPECT_EQ(e.Running(), job->Description());
      }
      EXPECT_FALSE(wrote);
      EXPECT_TRUE(s.Records().empty());
      for (const auto& [sop, path] : s.AllFiles()) EXPECT_EQ(TRewriteScene::Hash(path), before[sop]) << sop;
    }
    const TStoredEdit done = EditRowsAndStoredFiles(*s.a.db, s.a.storage, edit.rewrite, edit.writeRows, "[Test]");
    EXPECT_TRUE(done.Saved);
    EXPECT_TRUE(done.Files.Complete());
    for (const auto& [sop, path] : s.Files(edit.where, edit.key))
      EXPECT_EQ(TRewriteScene::FileValue(path, edit.tag), edit.value) << sop;
  }
}

}  // namespace
