#include "storage/SaveDicomData.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "db/AccessLog.h"
#include "db/DatasetDBMap.h"
#include "testkit/db/DbTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/HugeStream.h"
#include "base/Crypto.h"
#include "base/FileUtils.h"
#include "base/ChildProcess.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "storage/DiskFileStore.h"
#include "storage/KeyedLocks.h"
#include "storage/PendingPatientFolders.h"
#include "storage/StorageRules.h"
#include "storage/StreamedObject.h"
#include "testkit/TestKit.h"
#include "testkit/storage/StoredNames.h"

namespace vexo {
namespace {

using dbtest::OpenFacade;
using dbtest::TFreshDatabase;

const char kCT[] = "1.2.840.10008.5.1.4.1.1.2";

struct TObject {
  std::string patientName = "DOE^JOHN", patientID = "PID1", study = "1.2.3", series = "1.2.3.4", sop = "1.2.3.4.5";
  std::string issuer;  // Issuer of Patient ID
  TTransferSyntax ts = TExplicitVRLittleEndian;
  TDateTime birthDate = 0;
  std::vector<std::string> otherIDs;  // Other Patient IDs
  TDateTime studyDate = EncodeDate(2020, 5, 6), studyTime = 0;  // 0: none
  std::string accession, studyID, studyDescription;
};

// A small CT object as a Part 10 file in memory.
std::unique_ptr<TMemoryStream> MakeFile(const TObject& o) {
  TFileDicomDataset ds;
  auto put = [&](uint32_t tag, const std::string& v) {
    if (!v.empty()) ds.AddNewElement(tag)->AddString(v);
  };
  put(tagSOPClassUID, kCT);
  put(tagSOPInstanceUID, o.sop);
  put(tagPatientName, o.patientName);
  put(tagPatientID, o.patientID);
  put(tagIssuerOfPatientID, o.issuer);
  put(tagStudyInstanceUID, o.study);
  put(tagSeriesInstanceUID, o.series);
  if (o.studyDate) ds.AddNewElement(tagStudyDate)->AddDateTime(o.studyDate);
  if (o.studyTime) ds.AddNewElement(tagStudyTime)->AddDateTime(o.studyTime);
  put(tagAccessionNumber, o.accession);
  put(tagStudyID, o.studyID);
  put(tagStudyDescription, o.studyDescription);
  if (o.birthDate) ds.AddNewElement(tagPatientBirthDate)->AddDateTime(o.birthDate);
  if (!o.otherIDs.empty()) {
    TDataElement* others = ds.AddNewElement(tagOtherPatientIDs);
    for (const std::string& id : o.otherIDs) others->AddString(id);
  }
  auto out = std::make_unique<TMemoryStream>();
  ds.SaveToStreamAs(*out, kCT, o.sop, o.ts);
  return out;
}

// A Part 10 file as the network carries it: the data set alone.
std::unique_ptr<TMemoryStream> NetworkBody(TStream& file) {
  TFileDicomDataset ds;
  file.SetPosition(0);
  ds.LoadFromStream(file, false);
  auto body = std::make_unique<TMemoryStream>();
  ds.SaveDatasetToStream(*body, TExplicitVRLittleEndian, false);
  return body;
}

std::unique_ptr<TFileDicomDataset> ReadFile(const std::string& path) {
  TFileStream f(::open(path.c_str(), O_RDONLY));
  auto ds = std::make_unique<TFileDicomDataset>();
  ds->LoadFromStream(f, false);
  return ds;
}

class SaveDicomDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenFacade(fresh_.path);
    auto store = std::make_unique<TDiskFileStore>();
    root_ = store_dir_ / "store";
    testkit::RunCommand("mkdir -p " + testkit::ShellQuote(root_));
    store->SetPath(root_);
    store->SetPathID("0001");
    store->AddRoot("0001", root_);
    storage_.AddFileStore(std::move(store));
  }
  // The saver's messages help to read a failure.
  void TearDown() override {
    std::vector<std::string> lines;
    ServerLog().GetLogLines(lines);
    if (HasFailure())
      for (size_t i = 0; i < lines.size() && i < 10; ++i) std::fprintf(stderr, "log: %s\n", lines[i].c_str());
  }
  std::unique_ptr<TSaveDicomData> Saver() {
    auto s = std::make_unique<TSaveDicomData>(*db_, storage_);
    s->SetServerAETitle("VEXOAE");
    s->SetCalculateFileHash(true);
    return s;
  }
  int Count(const std::string& table) {
    auto rows = db_->SelectDatasets("select count(*) as n from " + table, {}, 1);
    return static_cast<int>(rows->GetItem(0).FieldByName("n")->GetAsInteger());
  }
  std::string Local(const std::string& rel) { return root_ + "/" + rel; }

  TFreshDatabase fresh_;
  testkit::TTempDir store_dir_;
  std::string root_;
  std::unique_ptr<TDBInterface> db_;
  TStorageControler storage_;
};

TEST_F(SaveDicomDataTest, StoresFileAndRowsUnderTheSeriesPath) {
  TObject o;
  auto file = MakeFile(o);
  auto saver = Saver();
  ASSERT_EQ(saver->SaveDicomFileData(*file, "MODALITY"), DSSuccess);
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Count("study"), 1);
  EXPECT_EQ(Count("dicomseries"), 1);
  EXPECT_EQ(Count("dicominstan"), 1);
  const std::string pat = saver->ServerPatID();
  ASSERT_FALSE(pat.empty());
  const std::string path = Local("D/DOE/" + EscapePatientIDForPath(pat) + "/1.2.3/1.2.3.4/1.2.3.4.5.dcm");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Unchanged objects are stored byte for byte behind a fresh meta header.
  const std::string stored = testkit::ReadFile(path);
  const std::string sent(reinterpret_cast<const char*>(file->Memory()), file->GetSize());
  EXPECT_EQ(stored.substr(stored.size() - 60), sent.substr(sent.size() - 60));
  auto series = db_->GetDatasetByField("DicomSeries", "dcm20000E", "1.2.3.4");
  ASSERT_TRUE(series);
  EXPECT_EQ(series->FieldByName("urlpath")->GetAsString(),
            "file:{P:0001}D/DOE/" + EscapePatientIDForPath(pat) + "/1.2.3/1.2.3.4/");
  EXPECT_EQ(series->FieldByName("pathid")->GetAsString(), "0001");
  EXPECT_EQ(series->FieldByName("aetitle")->GetAsString(), "MODALITY");
  auto inst = db_->GetDatasetByField("DicomInstan", "dcm080018", "1.2.3.4.5");
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->FieldByName("filename")->GetAsString(), "1.2.3.4.5.dcm");
  EXPECT_EQ(inst->FieldByName("filesize")->GetAsInteger(), static_cast<int64_t>(stored.size()));
  EXPECT_EQ(inst->FieldByName("filehash")->GetAsString(), SHA256Hex(stored, true));  // hashed while written
  // The patient row keeps the patient-level elements, not the study's.
  auto patient = db_->GetDatasetByID("Patients", pat);
  ASSERT_TRUE(patient);
  auto kept = LoadDicomDatasetFromColumn(*patient, "dicomdataset");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->FindElement(tagPatientName)->GetAsString(0), "DOE^JOHN");
  EXPECT_EQ(kept->FindElement(tagPatientID)->GetAsString(0), "PID1");
  EXPECT_EQ(kept->FindElement(tagStudyInstanceUID), nullptr);
}

TEST_F(SaveDicomDataTest, DuplicatesAnswerAsTheOptionsSay) {
  TObject o;
  ASSERT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
  EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSDuplicateSOPInstance);
  auto quiet = Saver();
  quiet->SetSendSuccessForDuplicated(true);
  EXPECT_EQ(quiet->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
  EXPECT_EQ(Count("dicominstan"), 1);
  auto accept = Saver();
  accept->SetAcceptDuplicatedInstances(true);
  ASSERT_EQ(accept->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
  EXPECT_NE(accept->SOPInstanceUID(), "1.2.3.4.5");
  EXPECT_EQ(Count("dicominstan"), 2);
  const std::string path = Local("D/DOE/" + EscapePatientIDForPath(accept->ServerPatID()) + "/1.2.3/1.2.3.4/" +
                                 accept->SOPInstanceUID() + ".dcm");
  auto stored = ReadFile(path);
  EXPECT_EQ(stored->FindElement(tagSOPInstanceUID)->GetAsString(0), accept->SOPInstanceUID());
  // The object under its new UID is hashed, not the one received (hashed beside the lookups).
  auto inst = db_->GetDatasetByField("DicomInstan", "dcm080018", accept->SOPInstanceUID());
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->FieldByName("filehash")->GetAsString(), SHA256Hex(testkit::ReadFile(path), true));
  EXPECT_EQ(Count("dicomseries"), 1);
}

// A SOP Instance UID names one instance: a stored one sent again under another Series
// Instance UID (of its study or of another) is a duplicate on every road -- a received data
// set, a file, a data set in memory, a fast store, the import of a spooled copy -- and the
// stored instance keeps its file. With the options it is answered success (nothing
// stored) or stored under a new SOP Instance UID.
TEST_F(SaveDicomDataTest, AStoredSOPInstanceUIDSentUnderAnotherSeriesIsADuplicateOnEveryRoad) {
  TObject o;
  ASSERT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
  auto storedRow = db_->GetDatasetByField("DicomInstan", "dcm080018", o.sop);
  ASSERT_TRUE(storedRow);
  const std::string storedPath =
      storage_.GetLocalFileName(db_->GetDatasetByField("DicomSeries", "dcm20000E", o.series)->FieldByName("urlpath")
                                    ->GetAsString() + storedRow->FieldByName("filename")->GetAsString());
  const std::string bytes = testkit::ReadFile(storedPath);
  ASSERT_FALSE(bytes.empty()) << storedPath;
  TObject series = o, study = o;
  series.series = "1.2.3.9";
  study.study = "1.2.8";
  study.series = "1.2.8.1";
  const std::string spool = store_dir_ / "spooled.dcm";
  using TRoad = std::function<TDimseStatus(TSaveDicomData&, const TObject&)>;
  const std::vector<std::pair<const char*, TRoad>> roads = {
      {"received data set",
       [&](TSaveDicomData& s, const TObject& x) {
         return s.SaveDicomData(*NetworkBody(*MakeFile(x)), TExplicitVRLittleEndian, kCT, x.sop, "A");
       }},
      {"file", [&](TSaveDicomData& s, const TObject& x) { return s.SaveDicomFileData(*MakeFile(x), "A"); }},
      {"data set in memory",
       [&](TSaveDicomData& s, const TObject& x) {
         auto file = MakeFile(x);
         file->SetPosition(0);
         TFileDicomDataset ds;
         ds.LoadFromStream(*file, false);
         return s.SaveDicomDataset(ds, "A");
       }},
      {"fast store",
       [&](TSaveDicomData& s, const TObject& x) {
         s.SetFastStorage(true);
         return s.SaveDicomData(*NetworkBody(*MakeFile(x)), TExplicitVRLittleEndian, kCT, x.sop, "A");
       }},
      {"spool import",
       [&](TSaveDicomData& s, const TObject& x) {
         auto file = MakeFile(x);
         testkit::WriteFile(spool, std::string(reinterpret_cast<const char*>(file->Memory()),
                                               static_cast<size_t>(file->GetSize())));
         TFileStream in(::open(spool.c_str(), O_RDONLY));
         return s.SaveDicomFileData(in, spool, "B");
       }},
  };
  for (const auto& [road, save] : roads) {
    for (const TObject* x : {&series, &study}) {
      SCOPED_TRACE(std::string(road) + ", series " + x->series);
      EXPECT_EQ(save(*Saver(), *x), DSDuplicateSOPInstance);
      auto quiet = Saver();
      quiet->SetSendSuccessForDuplicated(true);
      EXPECT_EQ(save(*quiet, *x), DSSuccess);
      EXPECT_EQ(Count("dicominstan"), 1);
      EXPECT_EQ(Count("dicomseries"), 1);
      EXPECT_EQ(testkit::ReadFile(storedPath), bytes);
      EXPECT_FALSE(std::filesystem::exists(Local("FASTSTORE/" + FastStoreFileName(o.sop, "A"))));
    }
  }
  auto accept = Saver();
  accept->SetAcceptDuplicatedInstances(true);
  ASSERT_EQ(accept->SaveDicomFileData(*MakeFile(series), "A"), DSSuccess);
  EXPECT_NE(accept->SOPInstanceUID(), o.sop);
  EXPECT_EQ(Count("dicominstan"), 2);
  auto moved = db_->GetDatasetByField("DicomInstan", "dcm080018", accept->SOPInstanceUID());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->FieldByName("dcm20000e")->GetAsString(), series.series);
  EXPECT_EQ(testkit::ReadFile(storedPath), bytes);
}

// A study row takes, where it holds none, the accession number, study date and time,
// Study ID and description of a later object of the study (a study that a report made
// before its images: the images bring them); a value it holds stays.
TEST_F(SaveDicomDataTest, AStoredStudyTakesTheStudyAttributesItHoldsNoneOfFromALaterObject) {
  TObject bare;
  bare.studyDate = 0;
  auto first = Saver();
  first->SetInsertDates(false);
  ASSERT_EQ(first->SaveDicomFileData(*MakeFile(bare), "A"), DSSuccess);
  auto row = [&] { return db_->GetDatasetByField("Study", "dcm20000D", bare.study); };
  ASSERT_TRUE(row());
  EXPECT_FALSE(row()->FieldByName("dcm080050")->HasValue && !row()->FieldByName("dcm080050")->GetAsString().empty());
  EXPECT_FALSE(row()->FieldByName("dcm080020")->HasValue);

  TObject image = bare;
  image.series = "1.2.3.6";
  image.sop = "1.2.3.6.1";
  image.studyDate = EncodeDate(2025, 5, 13);
  image.studyTime = EncodeTime(9, 30, 0, 0);
  image.accession = "ACC-RF1";
  image.studyID = "S17";
  image.studyDescription = "CT HEAD";
  ASSERT_EQ(Saver()->SaveDicomFileData(*MakeFile(image), "MODALITY"), DSSuccess);
  TObject later = image;
  later.sop = "1.2.3.6.2";
  later.studyDate = EncodeDate(2025, 5, 14);
  later.accession = "ACC-OTHER";
  later.studyDescription = "CT OTHER";
  ASSERT_EQ(Saver()->SaveDicomFileData(*MakeFile(later), "MODALITY"), DSSuccess);
  auto completed = row();
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->FieldByName("dcm080050")->GetAsString(), "ACC-RF1");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", completed->FieldByName("dcm080020")->GetAsDateTime()), "2025-05-13");
  EXPECT_EQ(FormatDateTime("hh:nn:ss", completed->FieldByName("dcm080030")->GetAsDateTime()), "09:30:00");
  EXPECT_EQ(completed->FieldByName("dcm200010")->GetAsString(), "S17");
  EXPECT_EQ(completed->FieldByName("dcm081030")->GetAsString(), "CT HEAD");
  EXPECT_EQ(Count("study"), 1);
}

// The row's transaction is started ahead of the lookups; whatever a save's outcome
// (stored, refused duplicate, refused object, a repaired file), none stays open after it.
TEST_F(SaveDicomDataTest, NoSaveLeavesAWriteTransactionOpen) {
  TObject o;
  auto open = [&] { return dbtest::OpenWriteTransactions(db_->LocalDB().Pool()); };
  auto first = Saver();
  ASSERT_EQ(first->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSDuplicateSOPInstance);
  EXPECT_EQ(open(), 0);
  TObject noSeries;
  noSeries.series = "";
  noSeries.sop = "9.9";
  // An object without its series cannot be understood, which no resources would mend.
  EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(noSeries), "A"), DSFailureUnableToProcess);
  EXPECT_EQ(open(), 0);
  const std::string path =
      Local("D/DOE/" + EscapePatientIDForPath(first->ServerPatID()) + "/1.2.3/1.2.3.4/1.2.3.4.5.dcm");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);  // writes the lost file again
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(Count("dicominstan"), 1);
}

TEST_F(SaveDicomDataTest, MissingPatientIDIsGeneratedAndMissingSeriesRefused) {
  TObject o;
  o.patientID = "";
  auto saver = Saver();
  ASSERT_EQ(saver->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
  auto stored = ReadFile(Local("D/DOE/" + EscapePatientIDForPath(saver->ServerPatID()) + "/1.2.3/1.2.3.4/1.2.3.4.5.dcm"));
  EXPECT_EQ(stored->FindElement(tagPatientID)->GetAsString(0), "DOE^JOHN");
  EXPECT_EQ(stored->FindElement(tagIssuerOfPatientID)->GetAsString(0), "VEXOAE");

  TObject noSeries;
  noSeries.series = "";
  noSeries.sop = "9.9";
  // An object without its series cannot be understood, which no resources would mend.
  EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(noSeries), "A"), DSFailureUnableToProcess);
  EXPECT_EQ(Count("dicominstan"), 1);
}

TEST_F(SaveDicomDataTest, UnknownIDsFindThePatientByNameAndBirthDate) {
  TObject first;
  first.birthDate = EncodeDate(1970, 1, 1);
  auto saver = Saver();
  ASSERT_EQ(saver->SaveDicomFileData(*MakeFile(first), "A"), DSSuccess);
  TObject other = first;
  other.patientID = "OTHER";
  other.study = "7.7";
  other.series = "7.7.1";
  other.sop = "7.7.1.1";
  auto lookup = Saver();
  lookup->SetTestPatientsNameAndBirthdate(true);
  ASSERT_EQ(lookup->SaveDicomFileData(*MakeFile(other), "A"), DSSuccess);
  EXPECT_EQ(lookup->ServerPatID(), saver->ServerPatID());
  EXPECT_EQ(Count("patients"), 1);
  // Without the option, or with another birth date, a new patient is made.
  other.patientID = "THIRD";
  other.study = "7.8";  // a study of its own: an object of a stored study joins the study's patient
  other.series = "7.8.1";
  other.sop = "7.8.1.2";
  other.birthDate = EncodeDate(1971, 1, 1);
  auto miss = Saver();
  miss->SetTestPatientsNameAndBirthdate(true);
  ASSERT_EQ(miss->SaveDicomFileData(*MakeFile(other), "A"), DSSuccess);
  EXPECT_NE(miss->ServerPatID(), saver->ServerPatID());
  EXPECT_EQ(Count("patients"), 2);
}

TEST_F(SaveDicomDataTest, OverrideRewritesPatientOnANewStudyOnly) {
  auto first = Saver();
  ASSERT_EQ(first->SaveDicomFileData(*MakeFile(TObject()), "A"), DSSuccess);
  auto nameOf = [&] {
    auto row = db_->GetDatasetByID("Patients", first->ServerPatID());
    auto kept = LoadDicomDatasetFromColumn(*row, "dicomdataset");
    return row->FieldByName("dcm100010")->GetAsString() + "|" + kept->FindElement(tagPatientName)->GetAsString(0) +
           "|" + kept->FindElement(tagPatientID)->GetAsString(0);
  };
  TObject sameStudy;
  sameStudy.patientName = "DOE^JANE";
  sameStudy.sop = "1.2.3.4.9";
  auto override1 = Saver();
  override1->SetPacsStoreOverride(true);
  ASSERT_EQ(override1->SaveDicomFileData(*MakeFile(sameStudy), "A"), DSSuccess);
  EXPECT_EQ(nameOf(), "DOE^JOHN|DOE^JOHN|PID1");  // a known study leaves the patient alone

  TObject newStudy = sameStudy;
  newStudy.study = "5.5";
  newStudy.series = "5.5.1";
  newStudy.sop = "5.5.1.1";
  auto override2 = Saver();
  override2->SetPacsStoreOverride(true);
  ASSERT_EQ(override2->SaveDicomFileData(*MakeFile(newStudy), "A"), DSSuccess);
  EXPECT_EQ(override2->ServerPatID(), first->ServerPatID());
  EXPECT_EQ(nameOf(), "DOE^JANE|DOE^JANE|PID1");
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Count("study"), 2);
}

// An object of a new Patient ID whose Other Patient IDs two other patients hold joins
// the patient the first of them finds, and is stored; that patient is given its new
// identifiers but not the one the other patient holds, which stays that patient's
// alone, in the identifier map and in the patients' data sets. A Warning line says so.
TEST_F(SaveDicomDataTest, AnObjectJoiningAPatientDoesNotGiveItAnotherPatientsIdentifier) {
  auto store = [&](const std::string& patientID, const std::vector<std::string>& others, const std::string& uid) {
    TObject o;
    o.patientName = "HELD^" + patientID;
    o.patientID = patientID;
    o.otherIDs = others;
    o.study = uid;
    o.series = uid + ".1";
    o.sop = uid + ".1.1";
    auto saver = Saver();
    EXPECT_EQ(saver->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess) << patientID;
    return saver->ServerPatID();
  };
  auto otherIDsOf = [&](const std::string& serverPatID) {
    auto kept = LoadDicomDatasetFromColumn(*db_->GetDatasetByID("Patients", serverPatID), "dicomdataset");
    std::string text;
    TDataElement* sequence = kept->FindElement(tagOtherPatientIDsSequence);
    for (int i = 0; sequence && i < sequence->GetCount(); ++i)
      text += " " + sequence->GetItem(i)->FindElement(tagPatientID)->GetAsString(0);
    return text;
  };
  const std::string a = store("JA", {"JOA"}, "6.1");
  const std::string b = store("JB", {"JOB"}, "6.2");
  ASSERT_NE(a, b);
  const std::string aOthers = otherIDsOf(a), bOthers = otherIDsOf(b);

  const std::string joined = store("JN", {"JOA", "JOB", "JON"}, "6.3");
  EXPECT_EQ(joined, a);
  EXPECT_EQ(Count("patients"), 2);
  EXPECT_EQ(Count("dicominstan"), 3);
  EXPECT_EQ(dbtest::MappedPatientIDs(*db_, a), " JA/ JN/ JOA/ JON/");
  EXPECT_EQ(dbtest::MappedPatientIDs(*db_, b), " JB/ JOB/");
  EXPECT_EQ(otherIDsOf(a), aOthers + " JN JON");
  EXPECT_EQ(otherIDsOf(b), bOthers);
  std::vector<std::string> lines;
  ServerLog().GetLogLines(lines);
  const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[Warning]") != std::string::npos && line.find("\"JOB\"") != std::string::npos;
  });
  EXPECT_TRUE(warned) << "no Warning line names JOB";
}

// An object of a stored study joins it only where its Patient ID (with its issuer) is an
// identifier of the study's patient: the patient's own, an Other Patient ID, one the
// identifier map alone holds (as a merge or an edit leaves it). Any other (unknown,
// another stored patient's, the own one with another issuer) is refused with 0xC000 and
// an Error Comment naming both patients, nothing of it is stored (no row, no file, no
// identifier), and a Warning names both; also when it would only be spooled for fast
// storage. Of concurrent saves of a new study with two Patient IDs, those of the ID that
// made the study are stored and the others refused.
TEST_F(SaveDicomDataTest, AnObjectOfAStoredStudyJoinsOnlyUnderAnIdentifierOfTheStudysPatient) {
  TObject first;
  first.patientID = "SP1";
  first.otherIDs = {"SP1B"};
  first.study = "8.1";
  first.series = "8.1.1";
  first.sop = "8.1.1.1";
  auto saver = Saver();
  ASSERT_EQ(saver->SaveDicomFileData(*MakeFile(first), "A"), DSSuccess);
  const std::string owner = saver->ServerPatID();
  db_->AddPatientIDMappings(owner, {{"SP1M", ""}});  // held in the map alone
  TObject elsewhere;  // another patient, with a study of its own
  elsewhere.patientName = "ROE^JANE";
  elsewhere.patientID = "SP3";
  elsewhere.study = "8.3";
  elsewhere.series = "8.3.1";
  elsewhere.sop = "8.3.1.1";
  auto other = Saver();
  ASSERT_EQ(other->SaveDicomFileData(*MakeFile(elsewhere), "A"), DSSuccess);
  const std::string mapped = dbtest::MappedPatientIDs(*db_, owner);
  ASSERT_EQ(mapped, " SP1/ SP1B/ SP1M/");

  struct TCase {
    const char* what;
    std::string patientID, issuer;
    bool joins;
    bool fast = false;  // spooled for fast storage
  };
  const std::vector<TCase> cases = {
      {"its own Patient ID in a new series", "SP1", "", true},
      {"an Other Patient ID of the patient", "SP1B", "", true},
      {"an identifier the map alone holds", "SP1M", "", true},
      {"an unknown Patient ID", "SP2", "", false},
      {"another stored patient's Patient ID", "SP3", "", false},
      {"its own Patient ID with an issuer it is not mapped with", "SP1", "ELSEWHERE", false},
      {"an unknown Patient ID spooled for fast storage", "SP2", "", false, true},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TObject o = first;
    o.patientName = "OTHER^NAME";
    o.patientID = c.patientID;
    o.issuer = c.issuer;
    o.otherIDs.clear();
    o.series = "8.1." + std::to_string(++n + 1);
    o.sop = o.series + ".1";
    const int instances = Count("dicominstan"), series = Count("dicomseries");
    auto join = Saver();
    join->SetFastStorage(c.fast);
    const TDimseStatus status = join->SaveDicomFileData(*MakeFile(o), "A");
    EXPECT_EQ(Count("patients"), 2);
    EXPECT_EQ(Count("study where dcm20000D = '8.1'"), 1);
    EXPECT_EQ(dbtest::MappedPatientIDs(*db_, owner), mapped);
    if (c.joins) {
      EXPECT_EQ(status, DSSuccess);
      EXPECT_EQ(join->ServerPatID(), owner);
      EXPECT_EQ(Count("dicominstan where dcm080018 = '" + o.sop + "'"), 1);
      EXPECT_EQ(join->ErrorComment(), "");
      continue;
    }
    EXPECT_EQ(status, DSFailureUnableToProcess);
    const std::string named = c.patientID + (c.issuer.empty() ? "" : "^^^" + c.issuer);
    EXPECT_EQ(join->ErrorComment(), "Study belongs to patient SP1, not " + named);
    EXPECT_EQ(join->PassingFailure(), "");  // refused for what it is: the importer does not try again
    EXPECT_EQ(Count("dicominstan"), instances);
    EXPECT_EQ(Count("dicomseries"), series);
    EXPECT_EQ(testkit::RunCommand("find " + testkit::ShellQuote(root_) + " -name " +
                                  testkit::ShellQuote(o.sop + "*") + " | wc -l")
                  .output,
              "0\n");
    std::vector<std::string> lines;
    ServerLog().GetLogLines(lines);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("[Warning]") != std::string::npos && line.find(o.sop) != std::string::npos &&
             line.find("\"" + c.patientID + "\"") != std::string::npos && line.find("\"SP1\"") != std::string::npos;
    })) << "no Warning line names the object and both Patient IDs";
  }
  EXPECT_EQ(dbtest::MappedPatientIDs(*db_, other->ServerPatID()), " SP3/");

  // A new study whose objects come with two Patient IDs at once: the study is made under
  // one of them, whose objects are stored; the other's are refused.
  const int instances = Count("dicominstan");
  std::vector<std::thread> threads;
  std::vector<TDimseStatus> results(8, DSFailureOutOfResources);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      TObject o;
      o.patientID = i % 2 == 0 ? "SPA" : "SPB";
      o.study = "8.9";
      o.series = "8.9." + std::to_string(i % 2 + 1);
      o.sop = o.series + "." + std::to_string(i + 1);
      results[static_cast<size_t>(i)] = Saver()->SaveDicomFileData(*MakeFile(o), "A");
    });
  for (auto& t : threads) t.join();
  const TDimseStatus even = results[0], odd = results[1];
  EXPECT_EQ(std::set<TDimseStatus>({even, odd}), std::set<TDimseStatus>({DSSuccess, DSFailureUnableToProcess}));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[static_cast<size_t>(i)], i % 2 == 0 ? even : odd) << i;
  EXPECT_EQ(Count("patients"), 3);
  EXPECT_EQ(Count("study"), 3);
  EXPECT_EQ(Count("dicominstan"), instances + 4);
}

struct TRecordingPreviews : IPreviewQueue {
  std::vector<std::string> series;
  void QueueSeries(const std::string& uid) override { series.push_back(uid); }
};

TEST_F(SaveDicomDataTest, OnlyANewSeriesIsQueuedForPreview) {
  TRecordingPreviews previews;
  for (const char* sop : {"1.2.3.4.5", "1.2.3.4.6"}) {
    TObject o;
    o.sop = sop;
    auto saver = Saver();
    saver->SetPreviewQueue(&previews);
    ASSERT_EQ(saver->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
  }
  EXPECT_EQ(previews.series, std::vector<std::string>{"1.2.3.4"});
}

TEST_F(SaveDicomDataTest, UnreadableObjectIsRefusedWithoutRows) {
  auto file = MakeFile(TObject());
  file->SetSize(file->GetSize() - 3);  // the last element's value is cut
  EXPECT_EQ(Saver()->SaveDicomFileData(*file, "A"), DSInvalidAttributeValue);
  EXPECT_EQ(Count("patients"), 0);
  EXPECT_EQ(Count("dicominstan"), 0);
}

TEST_F(SaveDicomDataTest, CompressStoresDeflated) {
  TObject o;
  o.ts = TImplicitVRLittleEndian;
  auto saver = Saver();
  saver->SetCompress(true);
  ASSERT_EQ(saver->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
  auto stored = ReadFile(Local("D/DOE/" + EscapePatientIDForPath(saver->ServerPatID()) + "/1.2.3/1.2.3.4/1.2.3.4.5.dcm"));
  EXPECT_EQ(stored->TransferSyntax, TDeflatedExplicitVRLittleEndian);
  EXPECT_EQ(stored->FindElement(tagPatientName)->GetAsString(0), "DOE^JOHN");
}

// A received data set as the network side hands it over once it outgrew memory: a
// stream with no buffer to look into, which records the largest read made from it.
class TReadCountingStream : public TStream {
 public:
  explicit TReadCountingStream(TStream& inner) : inner_(inner) {}
  int64_t Read(void* buffer, int64_t count) override {
    int64_t seen = largest_.load();
    while (count > seen && !largest_.compare_exchange_weak(seen, count)) {
    }
    return inner_.Read(buffer, count);
  }
  int64_t Write(const void* buffer, int64_t count) override { return inner_.Write(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return inner_.Seek(offset, origin); }
  int64_t GetSize() override { return inner_.GetSize(); }
  void SetSize(int64_t size) override { inner_.SetSize(size); }
  int64_t Largest() const { return largest_.load(); }

 private:
  TStream& inner_;
  std::atomic<int64_t> largest_{0};
};

// A received object is saved without ever holding its pixel data: the save reads the
// rest of the data set and copies the file in blocks, so the largest read stays a copy
// block, however large the pixel data (a 1 GiB object cost the save 1.1 GB).
TEST_F(SaveDicomDataTest, AReceivedObjectIsSavedWithoutHoldingItsPixelData) {
  constexpr int64_t kPixels = 12 * 1024 * 1024;
  struct {
    const char* name;
    bool fast;
    std::string forceCharacterSet;  // changes the object: it is encoded anew, pixel data read then
  } cases[] = {{"storage", false, ""}, {"fast storage", true, ""}, {"changed object", false, "ISO_IR 100"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TObject o;
    o.sop = "1.2.3.4.6." + std::to_string(++n);
    TFileDicomDataset ds;
    auto file = MakeFile(o);
    file->SetPosition(0);
    ds.LoadFromStream(*file, false);
    TMemoryStream value;
    value.SetSize(kPixels);
    for (int64_t i = 0; i < kPixels; ++i) value.Memory()[i] = static_cast<uint8_t>(i * 31);
    value.SetPosition(0);
    auto pixels = std::make_unique<TBinaryDataElement>(tagPixelData, VR_OW);
    pixels->AddStream(value);
    ds.AddElement(std::move(pixels));
    TMemoryStream body;
    ds.SaveDatasetToStream(body, TExplicitVRLittleEndian, false);
    TReadCountingStream received(body);
    auto saver = Saver();
    saver->SetFastStorage(c.fast);
    saver->SetForceCharacterSet(c.forceCharacterSet);
    ASSERT_EQ(saver->SaveDicomData(received, TExplicitVRLittleEndian, kCT, o.sop, "MODALITY"), DSSuccess);
    const std::string path = c.fast ? Local("FASTSTORE/" + o.sop + "-MODALITY.dcm")
                                    : Local("D/DOE/" + EscapePatientIDForPath(saver->ServerPatID()) +
                                            "/1.2.3/1.2.3.4/" + o.sop + ".dcm");
    const std::string stored = testkit::ReadFile(path);
    if (c.forceCharacterSet.empty()) {
      EXPECT_LE(received.Largest(), static_cast<int64_t>(TDurableFile::kBlockSize));
      // The stored file is the received data set behind its meta information.
      const std::string sent(reinterpret_cast<const char*>(body.Memory()), static_cast<size_t>(body.GetSize()));
      ASSERT_GT(stored.size(), sent.size()) << path;
      EXPECT_TRUE(stored.compare(stored.size() - sent.size(), sent.size(), sent) == 0) << path;
    } else {
      // Encoded anew with the character set, the pixel data read back from the received bytes.
      auto read = ReadFile(path);
      ASSERT_NE(read->FindElement(tagSpecificCharacterSet), nullptr) << path;
      EXPECT_EQ(read->FindElement(tagSpecificCharacterSet)->GetAsString(0), c.forceCharacterSet);
      const std::string sentPixels(reinterpret_cast<const char*>(value.Memory()), static_cast<size_t>(kPixels));
      ASSERT_GT(stored.size(), sentPixels.size()) << path;
      EXPECT_TRUE(stored.compare(stored.size() - sentPixels.size(), sentPixels.size(), sentPixels) == 0) << path;
    }
  }
}

TEST_F(SaveDicomDataTest, FastStoreSpoolsAndImportIndexes) {
  TObject o;
  auto file = MakeFile(o);
  auto fast = Saver();
  fast->SetFastStorage(true);
  // The network road: body only.
  auto body = NetworkBody(*file);
  ASSERT_EQ(fast->SaveDicomData(*body, TExplicitVRLittleEndian, kCT, o.sop, "MY AE"), DSSuccess);
  EXPECT_EQ(Count("dicominstan"), 0);
  const std::string spool = Local("FASTSTORE/1.2.3.4.5-MY%20AE.dcm");
  ASSERT_TRUE(testkit::ReadFile(spool).size() > 0);

  std::string uid, ae;
  ASSERT_TRUE(ParseFastStoreFileName("1.2.3.4.5-MY%20AE.dcm", uid, ae));
  TFileStream in(::open(spool.c_str(), O_RDONLY));
  auto import = Saver();
  ASSERT_EQ(import->SaveDicomFileData(in, spool, ae), DSSuccess);
  EXPECT_EQ(Count("dicominstan"), 1);
  auto series = db_->GetDatasetByField("DicomSeries", "dcm20000E", "1.2.3.4");
  EXPECT_EQ(series->FieldByName("aetitle")->GetAsString(), "MY AE");
  // The stored file is the spool file under a second name; the spool name is the importer's
  // to remove once the save succeeded.
  struct stat st {}, spooled {};
  EXPECT_EQ(::stat(spool.c_str(), &spooled), 0);
  EXPECT_EQ(::stat(Local("D/DOE/" + EscapePatientIDForPath(import->ServerPatID()) + "/1.2.3/1.2.3.4/1.2.3.4.5.dcm").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, spooled.st_ino);
}

// The spool import writes the instance row without the file's size (and hash): the row
// says nothing about the file then, and a file that is there is no damaged one. The same
// instance sent again is a duplicate; its stored file is neither removed nor replaced.
TEST_F(SaveDicomDataTest, AnImportedInstanceSentAgainIsADuplicateAndKeepsItsFile) {
  TObject o;
  auto fast = Saver();
  fast->SetFastStorage(true);
  auto body = NetworkBody(*MakeFile(o));  // the network road: body only
  ASSERT_EQ(fast->SaveDicomData(*body, TExplicitVRLittleEndian, kCT, o.sop, "MY AE"), DSSuccess);
  const std::string spool = Local("FASTSTORE/1.2.3.4.5-MY%20AE.dcm");
  TFileStream in(::open(spool.c_str(), O_RDONLY));
  auto import = Saver();
  ASSERT_EQ(import->SaveDicomFileData(in, spool, "MY AE"), DSSuccess);
  const std::string stored =
      Local("D/DOE/" + EscapePatientIDForPath(import->ServerPatID()) + "/1.2.3/1.2.3.4/1.2.3.4.5.dcm");
  const std::string bytes = testkit::ReadFile(stored);
  ASSERT_FALSE(bytes.empty());

  TObject again = o;
  again.patientName = "DOE^JANE";  // another object under the same UID
  EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(again), "A"), DSDuplicateSOPInstance);
  EXPECT_EQ(testkit::ReadFile(stored), bytes);
  EXPECT_EQ(Count("dicominstan"), 1);
  // A file that is gone is still written again under the row.
  ASSERT_EQ(::unlink(stored.c_str()), 0);
  EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
  EXPECT_FALSE(testkit::ReadFile(stored).empty());
  EXPECT_EQ(Count("dicominstan"), 1);
}

// The same object fast-stored twice by one sender before its import (sent twice at once,
// or again before it was indexed): the first copy waits safe in the spool, and the second
// is a duplicate answered as one of an indexed instance is -- refused as a duplicate, or
// success with SendSuccessForDuplicated, or spooled under a new SOP Instance UID with
// AcceptDuplicatedInstances -- whether the received bytes were streamed into the spool as
// they arrived or written there by the save. The first spool file stays as it was.
TEST_F(SaveDicomDataTest, AFastStoreOfAnInstanceWaitingInTheSpoolIsADuplicate) {
  struct TCase {
    bool accept, sendSuccess, streamed;
    TDimseStatus second;
    int spooled;
  };
  const TCase cases[] = {
      {false, false, false, DSDuplicateSOPInstance, 1}, {false, false, true, DSDuplicateSOPInstance, 1},
      {false, true, false, DSSuccess, 1},               {false, true, true, DSSuccess, 1},
      {true, false, false, DSSuccess, 2},               {true, false, true, DSSuccess, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.accept ? "accept" : "") + (c.sendSuccess ? " send success" : "") +
                 (c.streamed ? " streamed" : ""));
    const std::string spoolDir = Local("FASTSTORE");
    testkit::RunCommand("rm -rf " + testkit::ShellQuote(spoolDir));
    TObject o;
    auto body = NetworkBody(*MakeFile(o));
    const std::string bytes(reinterpret_cast<const char*>(body->Memory()), static_cast<size_t>(body->GetSize()));
    auto save = [&] {
      auto fast = Saver();
      fast->SetFastStorage(true);
      fast->SetAcceptDuplicatedInstances(c.accept);
      fast->SetSendSuccessForDuplicated(c.sendSuccess);
      std::unique_ptr<TStreamedObject> streamed;
      if (c.streamed) {
        streamed = TStreamedObject::ForSave(storage_, true, false, false, kCT, o.sop, TExplicitVRLittleEndian, "MY AE");
        EXPECT_TRUE(streamed && streamed->Write(bytes.data(), bytes.size()));
        fast->SetStreamedObject(streamed.get());
      }
      return fast->SaveDicomData(*body, TExplicitVRLittleEndian, kCT, o.sop, "MY AE");
    };
    ASSERT_EQ(save(), DSSuccess);
    const std::string spool = spoolDir + "/" + FastStoreFileName(o.sop, "MY AE");
    const std::string first = testkit::ReadFile(spool);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(save(), c.second);
    EXPECT_EQ(testkit::ReadFile(spool), first);
    std::vector<std::string> files;  // nothing half-written either
    for (const auto& e : std::filesystem::directory_iterator(spoolDir)) files.push_back(e.path().filename());
    EXPECT_EQ(static_cast<int>(files.size()), c.spooled) << testkit::RunCommand("ls -a " + spoolDir).output;
    EXPECT_EQ(Count("dicominstan"), 0);
  }
}

// The import of a spooled copy of an indexed instance applies the duplicate rules of a
// received object: it is answered as a duplicate (for the importer to discard the copy),
// or with AcceptDuplicatedInstances filed under a new SOP Instance UID in a file of its
// own; the spool file stays the importer's. A spool file that the row's stored name is
// was indexed before a restart: success, and no second row whatever the options say.
TEST_F(SaveDicomDataTest, ImportingASpooledCopyOfAnIndexedInstanceFollowsTheDuplicateRules) {
  TObject o;
  ASSERT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
  auto file = MakeFile(o);
  const std::string bytes(reinterpret_cast<const char*>(file->Memory()), static_cast<size_t>(file->GetSize()));
  const std::string copy = store_dir_ / "copy.dcm";
  testkit::WriteFile(copy, bytes);
  TObject other;
  other.sop = "1.2.3.4.6";
  auto otherFile = MakeFile(other);
  const std::string indexed = store_dir_ / "indexed.dcm";
  testkit::WriteFile(indexed, std::string(reinterpret_cast<const char*>(otherFile->Memory()),
                                          static_cast<size_t>(otherFile->GetSize())));
  auto import = [&](const std::string& spool, bool accept) {
    TFileStream in(::open(spool.c_str(), O_RDONLY));
    auto saver = Saver();
    saver->SetAcceptDuplicatedInstances(accept);
    return std::make_pair(saver->SaveDicomFileData(in, spool, "B"), saver->SOPInstanceUID());
  };
  EXPECT_EQ(import(copy, false).first, DSDuplicateSOPInstance);
  EXPECT_EQ(Count("dicominstan"), 1);
  const auto accepted = import(copy, true);
  ASSERT_EQ(accepted.first, DSSuccess);
  ASSERT_NE(accepted.second, o.sop);
  EXPECT_EQ(Count("dicominstan"), 2);
  EXPECT_EQ(testkit::ReadFile(copy), bytes);
  auto rows = db_->SelectDatasets("select se.urlpath || i.filename from dicominstan i join dicomseries se on "
                                  "se.dcm20000e = i.dcm20000e where i.dcm080018 = :1",
                                  {accepted.second}, 2);
  ASSERT_EQ(rows->Count(), 1u);
  auto stored = ReadFile(storage_.GetLocalFileName(rows->GetItem(0).GetItem(0).GetAsString()));
  EXPECT_EQ(stored->FindElement(tagSOPInstanceUID)->GetAsString(0), accepted.second);
  struct stat spooled {};
  ASSERT_EQ(::stat(copy.c_str(), &spooled), 0);
  EXPECT_EQ(spooled.st_nlink, 1u) << "the new instance's file is a file of its own";

  // Indexed once; a second import of the same spool file (its spool name not yet removed).
  ASSERT_EQ(import(indexed, true).first, DSSuccess);
  EXPECT_EQ(import(indexed, true).first, DSSuccess);
  EXPECT_EQ(Count("dicominstan"), 3);
  EXPECT_TRUE(db_->GetDatasetByField("DicomInstan", "dcm080018", "1.2.3.4.6"));
}

// Whatever holds the received object (one buffer in memory, hashed in place while the
// file is written from it, or a stream on disk, hashed through the stream first), the
// file is the object behind its meta header and the row has that file's size and hash.
TEST_F(SaveDicomDataTest, EveryKindOfBodyIsStoredWithTheHashOfItsFile) {
  struct TCase {
    const char* name;
    bool network;            // the data set alone, else a Part 10 file
    int64_t memoryLimit;     // of the stream that holds it; -1: a file stream
  };
  const TCase cases[] = {{"file in memory", false, 1 << 20},
                         {"file on disk", false, -1},
                         {"network body in memory", true, 1 << 20},
                         {"network body in a temporary file", true, 0}};
  int n = 0;
  for (const TCase& c : cases) {
    TObject o;
    o.sop = "1.2.3.4.5." + std::to_string(++n);
    auto file = MakeFile(o);
    std::string bytes(reinterpret_cast<const char*>(file->Memory()), file->GetSize());
    if (c.network) {
      auto body = NetworkBody(*file);
      bytes.assign(reinterpret_cast<const char*>(body->Memory()), body->GetSize());
    }
    std::unique_ptr<TStream> held;
    const std::string onDisk = store_dir_ / ("in-" + std::to_string(n));
    if (c.memoryLimit < 0) {
      testkit::WriteFile(onDisk, bytes);
      held = std::make_unique<TFileStream>(::open(onDisk.c_str(), O_RDONLY));
    } else {
      auto huge = std::make_unique<THugeStream>(c.memoryLimit);
      huge->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      EXPECT_EQ(huge->StreamType(), c.memoryLimit == 0 ? stFile : stMemory) << c.name;
      held = std::move(huge);
    }
    auto saver = Saver();
    const TDimseStatus status = c.network
                                    ? saver->SaveDicomData(*held, TExplicitVRLittleEndian, kCT, o.sop, "MODALITY")
                                    : saver->SaveDicomFileData(*held, "MODALITY");
    ASSERT_EQ(status, DSSuccess) << c.name;
    const std::string stored = testkit::ReadFile(
        Local("D/DOE/" + EscapePatientIDForPath(saver->ServerPatID()) + "/1.2.3/1.2.3.4/" + o.sop + ".dcm"));
    ASSERT_GT(stored.size(), 132u) << c.name;
    EXPECT_EQ(stored.substr(128, 4), "DICM") << c.name;
    const size_t tail = std::min<size_t>(200, bytes.size());
    EXPECT_EQ(stored.substr(stored.size() - tail), bytes.substr(bytes.size() - tail)) << c.name;
    auto inst = db_->GetDatasetByField("DicomInstan", "dcm080018", o.sop);
    ASSERT_TRUE(inst) << c.name;
    EXPECT_EQ(inst->FieldByName("filesize")->GetAsInteger(), static_cast<int64_t>(stored.size())) << c.name;
    EXPECT_EQ(inst->FieldByName("filehash")->GetAsString(), SHA256Hex(stored, true)) << c.name;
  }
}

TEST_F(SaveDicomDataTest, ConcurrentSavesOfOneInstanceLeaveOneFileAndRow) {
  std::vector<TDimseStatus> results(2, DSFailureOutOfResources);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { results[i] = Saver()->SaveDicomFileData(*MakeFile(TObject()), "A"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ((results[0] == DSSuccess) + (results[1] == DSSuccess), 1);
  EXPECT_EQ(Count("dicominstan"), 1);

  // A spool file of the stored instance is refused and the stored file stays.
  const std::string spool = store_dir_ / "spool.dcm";
  testkit::WriteFile(spool, "not the stored file");
  auto stored = db_->GetDatasetByField("DicomSeries", "dcm20000E", "1.2.3.4");
  const std::string url = stored->FieldByName("urlpath")->GetAsString();
  const std::string path = Local(url.substr(13) + "1.2.3.4.5.dcm");
  const std::string before = testkit::ReadFile(path);
  TFileStream in(::open(path.c_str(), O_RDONLY));
  EXPECT_NE(Saver()->SaveDicomFileData(in, spool, "A"), DSSuccess);
  EXPECT_EQ(testkit::ReadFile(path), before);
  EXPECT_EQ(Count("dicominstan"), 1);
}

// What a crash between the file and its row leaves, each made by hand after a save:
// the next save of the instance must store it (not answer a duplicate, not be
// blocked), keep one row, and leave the file it would have stored with a row that
// describes it, the counters unchanged.
TEST_F(SaveDicomDataTest, TheNextSaveHealsWhatACrashBetweenFileAndRowLeft) {
  struct TCase {
    const char* name;
    std::function<void(const std::string& path, const std::string& rowID)> leave;
  } cases[] = {
      {"row without its file", [](const std::string& path, const std::string&) { ::unlink(path.c_str()); }},
      {"row with a shorter file",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::truncate(path.c_str(), 100), 0); }},
      {"row with a file of other bytes",
       [](const std::string& path, const std::string&) {
         std::string bytes = testkit::ReadFile(path);
         bytes.back() ^= 0x55;
         ::unlink(path.c_str());
         testkit::WriteFile(path, bytes);
       }},
      {"file without its row",
       [this](const std::string& path, const std::string& rowID) {
         ASSERT_TRUE(db_->DeleteDataset("DicomInstan", rowID));
         ::unlink(path.c_str());
         testkit::WriteFile(path, "what a crashed save left");
       }},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TObject o;
    o.sop = "1.2.3.4.9." + std::to_string(++n);
    auto saver = Saver();
    ASSERT_EQ(saver->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
    const std::string path =
        Local("D/DOE/" + EscapePatientIDForPath(saver->ServerPatID()) + "/1.2.3/1.2.3.4/" + o.sop + ".dcm");
    const std::string good = testkit::ReadFile(path);
    auto row = db_->GetDatasetByField("DicomInstan", "dcm080018", o.sop);
    ASSERT_TRUE(row);
    c.leave(path, row->FieldByName("id")->GetAsString());

    EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
    EXPECT_EQ(testkit::ReadFile(path), good);
    auto rows = db_->SelectDatasets("select filesize, filehash from dicominstan where dcm080018 = :0", {o.sop}, 10);
    ASSERT_EQ(rows->Count(), 1u);
    EXPECT_EQ(rows->GetItem(0).FieldByName("filesize")->GetAsInteger(), static_cast<int64_t>(good.size()));
    EXPECT_EQ(rows->GetItem(0).FieldByName("filehash")->GetAsString(), SHA256Hex(good, true));
    auto series = db_->GetDatasetByField("DicomSeries", "dcm20000E", "1.2.3.4");
    EXPECT_EQ(series->FieldByName("dcm201209")->GetAsInteger(), Count("dicominstan"));
    // Healed: the same instance once more is a duplicate again.
    EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSDuplicateSOPInstance);
  }
}

// A disk store whose writes fail after taking every byte (a full disk at the sync), and
// whose moves fail as a copy to a full disk does.
class TFailingDiskStore : public TDiskFileStore {
 public:
  bool StoreStream(std::istream& stream, const std::string&, const std::string&) override {
    std::vector<char> block(64 * 1024);
    while (stream.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    return false;
  }
  bool MoveFileToStore(const std::string&, const std::string&) override { return false; }
  bool LinkFileToStore(const std::string&, const std::string&) override {
    errno = ENOSPC;
    return false;
  }
};

// The row is inserted while the file is written: when the file then fails, the row
// goes again, so the failed save leaves neither row nor count nor file behind.
TEST_F(SaveDicomDataTest, AFileThatFailsAfterItsRowTakesTheRowBack) {
  ASSERT_EQ(Saver()->SaveDicomFileData(*MakeFile(TObject()), "A"), DSSuccess);  // the series is known
  storage_.Clear();
  auto failing = std::make_unique<TFailingDiskStore>();
  failing->SetPath(root_);
  failing->SetPathID("0001");
  failing->AddRoot("0001", root_);
  storage_.AddFileStore(std::move(failing));
  TObject o;
  o.sop = "1.2.3.4.8";
  EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSFailureOutOfResources);
  EXPECT_FALSE(db_->InstanceExists("1.2.3.4", o.sop));
  EXPECT_EQ(Count("dicominstan"), 1);
  auto series = db_->GetDatasetByField("DicomSeries", "dcm20000E", "1.2.3.4");
  ASSERT_TRUE(series);
  EXPECT_EQ(series->FieldByName("dcm201209")->GetAsInteger(), 1);
  struct stat st {};
  EXPECT_NE(::stat(Local(series->FieldByName("urlpath")->GetAsString().substr(13) + o.sop + ".dcm").c_str(), &st), 0);
}

// A disk store that reads the size of the next file it is asked about wrong, as when the
// file was cut or replaced after the save wrote it.
class TMisreadingDiskStore : public TDiskFileStore {
 public:
  int64_t GetFileSize(const std::string& storePart) override {
    const int64_t size = TDiskFileStore::GetFileSize(storePart);
    return misread.exchange(false) ? size + 1 : size;
  }
  std::atomic<bool> misread{false};
};

// A save answered with a failure keeps nothing: a file that fails the test after its row
// was written (the object of a known series, the first of a new one) takes its row and
// its file back, so that the object sent again is stored and not a duplicate.
TEST_F(SaveDicomDataTest, AFileThatFailsItsTestAfterTheRowKeepsNothingAndTheResendIsStored) {
  ASSERT_EQ(Saver()->SaveDicomFileData(*MakeFile(TObject()), "A"), DSSuccess);  // the series is known
  storage_.Clear();
  auto store = std::make_unique<TMisreadingDiskStore>();
  store->SetPath(root_);
  store->SetPathID("0001");
  store->AddRoot("0001", root_);
  TMisreadingDiskStore& misreading = *store;
  storage_.AddFileStore(std::move(store));
  for (const char* series : {"1.2.3.4", "1.2.3.9"}) {
    SCOPED_TRACE(series);
    TObject o;
    o.series = series;
    o.sop = std::string(series) + ".8";
    misreading.misread = true;
    EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSFailureOutOfResources);
    EXPECT_FALSE(db_->InstanceExists(series, o.sop));
    EXPECT_EQ(testkit::RunCommand("find " + testkit::ShellQuote(root_) + " -name " + o.sop + ".dcm").output, "");
    EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
    EXPECT_TRUE(db_->InstanceExists(series, o.sop));
    EXPECT_NE(testkit::RunCommand("find " + testkit::ShellQuote(root_) + " -name " + o.sop + ".dcm").output, "");
  }
  EXPECT_EQ(Count("dicominstan"), 3);
}

// A save waits for the lock of its series (a move of the series to another storage
// location, a delete) and of its study (a delete of its last series) no longer than its
// lock wait: then it is answered a failure with nothing kept, and the object sent again
// once the lock is free is stored.
TEST_F(SaveDicomDataTest, ASaveKeptOutOfItsSeriesOrStudyIsAnsweredAndKeepsNothing) {
  ASSERT_EQ(Saver()->SaveDicomFileData(*MakeFile(TObject()), "A"), DSSuccess);
  const struct {
    const char* what;
    TKeyedSharedLocks& locks;
    std::string key;
  } cases[] = {{"series held", SeriesLocks(), "1.2.3.4"}, {"study held", StudyLocks(), "1.2.3"}};
  int sop = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TObject o;
    o.sop = "1.2.3.4." + std::to_string(++sop);
    {
      auto held = c.locks.LockExclusive(c.key, std::chrono::milliseconds(0));
      ASSERT_TRUE(held);
      std::atomic<bool> answered{false};
      TDimseStatus status = DSSuccess;
      std::thread save([&] {
        auto saver = Saver();
        saver->SetLockWait(std::chrono::milliseconds(50));
        status = saver->SaveDicomFileData(*MakeFile(o), "A");
        answered = true;
      });
      // Answered while the lock is still held.
      EXPECT_TRUE(testkit::WaitUntil([&] { return answered.load(); }));
      held.reset();
      save.join();
      EXPECT_EQ(status, DSFailureOutOfResources);
      EXPECT_FALSE(db_->InstanceExists("1.2.3.4", o.sop));
      EXPECT_EQ(testkit::RunCommand("find " + testkit::ShellQuote(root_) + " -name " + o.sop + ".dcm").output, "");
    }
    EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
    EXPECT_TRUE(db_->InstanceExists("1.2.3.4", o.sop));
  }
}

// A store refused for its file (a full disk) leaves none of the rows it made: not the
// new patient, identifier mapping, study and series rows, nor its access entry, on the
// road of a received object or an imported file (a stream) and on the spool import
// road; the same object is stored once the disk takes it.
TEST_F(SaveDicomDataTest, AFileRefusedForANewPatientLeavesNoRowOfItsMaking) {
  AccessLog().SetDatabase(db_.get());
  struct TDetach {
    ~TDetach() { AccessLog().SetDatabase(nullptr); }
  } detach;
  auto useStore = [&](std::unique_ptr<TDiskFileStore> store) {
    storage_.Clear();
    store->SetPath(root_);
    store->SetPathID("0001");
    store->AddRoot("0001", root_);
    storage_.AddFileStore(std::move(store));
  };
  const std::string spool = store_dir_ / "spool.dcm";
  int stored = 0;
  for (bool import : {false, true}) {
    SCOPED_TRACE(import ? "spool import" : "stream");
    TObject o;
    o.patientID = import ? "PID2" : "PID1";
    o.study = import ? "1.2.6" : "1.2.5";
    o.series = o.study + ".1";
    o.sop = o.series + ".1";
    const auto sent = MakeFile(o);
    const std::string bytes(reinterpret_cast<const char*>(sent->Memory()), sent->GetSize());
    auto save = [&] {
      auto saver = Saver();
      saver->SetAccessLog("U" + o.patientID, "127.0.0.1", "dicom", "store");
      if (!import) return saver->SaveDicomFileData(*MakeFile(o), "A");
      TFileStream in(::open(spool.c_str(), O_RDONLY));
      return saver->SaveDicomFileData(in, spool, "A");
    };
    testkit::WriteFile(spool, bytes);
    useStore(std::make_unique<TFailingDiskStore>());
    EXPECT_EQ(save(), DSFailureOutOfResources);
    for (const char* table : {"patients", "patientidmap", "study", "dicomseries", "dicominstan", "accesslist"})
      EXPECT_EQ(Count(table), stored) << table;
    EXPECT_EQ(testkit::RunCommand("find " + testkit::ShellQuote(root_) + " -name " + o.sop + ".dcm").output, "");
    if (import) {
      EXPECT_EQ(testkit::ReadFile(spool), bytes);  // kept for the next attempt
    }
    useStore(std::make_unique<TDiskFileStore>());
    EXPECT_EQ(save(), DSSuccess);
    ++stored;
    for (const char* table : {"patients", "patientidmap", "study", "dicomseries", "dicominstan", "accesslist"})
      EXPECT_EQ(Count(table), stored) << table;
  }
}

// A store whose local names fail with the exception the test sets.
class TThrowingDiskStore : public TDiskFileStore {
 public:
  std::function<void()> raise;
  std::string GetLocalFileName(const std::string& storePart) override {
    raise();
    return TDiskFileStore::GetLocalFileName(storePart);
  }
};

// A save that ends in an exception answers a want of resources only for a want of
// memory; anything else failed processing the object (a size the row refused once
// answered "out of resources", and the sender kept retrying).
TEST_F(SaveDicomDataTest, AnExceptionIsAProcessingFailureUnlessMemoryRanOut) {
  ASSERT_EQ(Saver()->SaveDicomFileData(*MakeFile(TObject()), "A"), DSSuccess);  // the series is known
  struct {
    const char* name;
    std::function<void()> raise;
    TDimseStatus status;
  } rows[] = {
      {"a conversion", [] { throw EConvertError("\"2684355194\" is an invalid integer"); }, DSProcessingFailure},
      {"memory", [] { throw std::bad_alloc(); }, DSFailureOutOfResources},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    storage_.Clear();
    auto throwing = std::make_unique<TThrowingDiskStore>();
    throwing->raise = row.raise;
    throwing->SetPath(root_);
    throwing->SetPathID("0001");
    throwing->AddRoot("0001", root_);
    storage_.AddFileStore(std::move(throwing));
    TObject o;
    o.sop = "1.2.3.4.9." + std::to_string(++n);
    EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), row.status);
    EXPECT_FALSE(db_->InstanceExists("1.2.3.4", o.sop));
  }
}

// Replaces the check on a renamed patient: the instance follows its series'
// stored directory, so one series never spreads over two directories.
TEST_F(SaveDicomDataTest, NewInstanceOfKnownSeriesGoesIntoItsStoredPath) {
  TObject first;
  auto saver = Saver();
  ASSERT_EQ(saver->SaveDicomFileData(*MakeFile(first), "A"), DSSuccess);
  TObject renamed;
  renamed.patientName = "SMITH^JANE";
  renamed.sop = "1.2.3.4.6";
  ASSERT_EQ(Saver()->SaveDicomFileData(*MakeFile(renamed), "A"), DSSuccess);
  struct stat st {};
  EXPECT_EQ(::stat(Local("D/DOE/" + EscapePatientIDForPath(saver->ServerPatID()) + "/1.2.3/1.2.3.4/1.2.3.4.6.dcm").c_str(), &st), 0);
  EXPECT_EQ(Count("dicomseries"), 1);
}

TEST_F(SaveDicomDataTest, ParallelSavesOfOneStudyMakeOneRowPerLevel) {
  std::vector<std::thread> threads;
  std::vector<TDimseStatus> results(10, DSFailureOutOfResources);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      TObject o;
      o.sop = "1.2.3.4.5." + std::to_string(i + 1);
      results[static_cast<size_t>(i)] = Saver()->SaveDicomFileData(*MakeFile(o), "A");
    });
  }
  for (auto& t : threads) t.join();
  for (TDimseStatus r : results) EXPECT_EQ(r, DSSuccess);
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Count("study"), 1);
  EXPECT_EQ(Count("dicomseries"), 1);
  EXPECT_EQ(Count("dicominstan"), 10);
}

// A new patient's rows (patient, identifier mapping, study, series) and the access
// entry are written with the instance row in one commit, and every counter above it
// is right at once; the next instance of the series writes its row alone (its access
// was written), a new series of the study its series row, instance and access entry.
TEST_F(SaveDicomDataTest, ANewHierarchyCommitsWithItsInstanceAndAccessEntry) {
  AccessLog().SetDatabase(db_.get());
  struct TDetach {
    ~TDetach() { AccessLog().SetDatabase(nullptr); }
  } detach;
  auto save = [&](const TObject& o, int64_t commits, int64_t rows) {
    const auto before = db_->LocalDB().GroupCommitStats();
    auto saver = Saver();
    saver->SetAccessLog("U1", "127.0.0.1", "dicom", "store");
    EXPECT_EQ(saver->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
    EXPECT_TRUE(saver->AccessLogged());
    const auto after = db_->LocalDB().GroupCommitStats();
    EXPECT_EQ(after.commits - before.commits, commits) << o.sop;
    EXPECT_EQ(after.inserts - before.inserts, rows) << o.sop;
  };
  TObject o;
  save(o, 1, 6);
  EXPECT_EQ(Count("accesslist"), 1);
  auto patient = db_->GetDatasetsOfTable("PATIENTS", 2);
  ASSERT_EQ(patient->Count(), 1u);
  auto study = db_->GetDatasetByField("Study", "dcm20000D", "1.2.3");
  auto series = db_->GetDatasetByField("DicomSeries", "dcm20000E", "1.2.3.4");
  ASSERT_TRUE(study && series);
  EXPECT_EQ(study->FieldByName("serverpatid")->GetAsString(), patient->GetItem(0).FieldByName("id")->GetAsString());
  for (const char* c : {"dcm201200", "dcm201202", "dcm201204"})
    EXPECT_EQ(patient->GetItem(0).FieldByName(c)->GetAsInteger(), 1) << c;
  EXPECT_EQ(study->FieldByName("dcm201206")->GetAsInteger(), 1);
  EXPECT_EQ(study->FieldByName("dcm201208")->GetAsInteger(), 1);
  EXPECT_EQ(series->FieldByName("dcm201209")->GetAsInteger(), 1);

  o.sop = "1.2.3.4.6";
  save(o, 1, 1);
  EXPECT_EQ(Count("accesslist"), 1);
  o.series = "1.2.3.5";
  o.sop = "1.2.3.5.1";
  save(o, 1, 3);
  EXPECT_EQ(Count("accesslist"), 2);
  study = db_->GetDatasetByField("Study", "dcm20000D", "1.2.3");
  ASSERT_TRUE(study);
  EXPECT_EQ(study->FieldByName("dcm201206")->GetAsInteger(), 2);
  EXPECT_EQ(study->FieldByName("dcm201208")->GetAsInteger(), 3);
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Count("patientidmap"), 1);
}

// A refused instance row leaves neither a stored file without its row nor, for a
// spool import, a lost spool file, nor the new patient, study and series rows made
// for it: the same save succeeds once the row is accepted.
TEST_F(SaveDicomDataTest, RefusedInstanceRowLeavesNoFileAndARetrySucceeds) {
  auto refuse = [&](bool on) {
    db_.reset();  // the schema changes with the database closed
    fresh_.Isql(on ? "ALTER TABLE DICOMINSTAN ADD CONSTRAINT DI_TEST_REFUSED CHECK (DCM080018 <> '1.2.3.4.5');\nCOMMIT;\n"
                   : "ALTER TABLE DICOMINSTAN DROP CONSTRAINT DI_TEST_REFUSED;\nCOMMIT;\n");
    db_ = OpenFacade(fresh_.path);
  };
  const std::string spool = store_dir_ / "spool.dcm";
  const auto sent = MakeFile(TObject());
  const std::string bytes(reinterpret_cast<const char*>(sent->Memory()), sent->GetSize());
  for (bool import : {true, false}) {
    SCOPED_TRACE(import ? "spool import" : "stream");
    auto save = [&] {
      if (!import) return Saver()->SaveDicomFileData(*MakeFile(TObject()), "A");
      TFileStream in(::open(spool.c_str(), O_RDONLY));
      return Saver()->SaveDicomFileData(in, spool, "A");
    };
    testkit::WriteFile(spool, bytes);
    refuse(true);
    EXPECT_NE(save(), DSSuccess);
    EXPECT_EQ(Count("dicominstan"), 0);
    // The first road made the hierarchy for the refused row: none of it is written.
    const int parents = import ? 0 : 1;
    EXPECT_EQ(Count("patients"), parents);
    EXPECT_EQ(Count("patientidmap"), parents);
    EXPECT_EQ(Count("study"), parents);
    EXPECT_EQ(Count("dicomseries"), parents);
    EXPECT_EQ(testkit::RunCommand("find " + testkit::ShellQuote(root_) + " -name 1.2.3.4.5.dcm").output, "")
        << "a file without its row";
    if (import) {
      EXPECT_EQ(testkit::ReadFile(spool), bytes);  // the spool file is kept for the next attempt
      // Nor the folder of the patient it made, whose row was not written.
      EXPECT_EQ(testkit::RunCommand("find " + testkit::ShellQuote(root_) + " -mindepth 3").output, "");
    }
    refuse(false);
    EXPECT_EQ(save(), DSSuccess);
    EXPECT_EQ(Count("dicominstan"), 1);
    EXPECT_EQ(Count("dicomseries"), 1);
    auto series = db_->GetDatasetByField("DicomSeries", "dcm20000E", "1.2.3.4");
    ASSERT_TRUE(series);
    EXPECT_EQ(series->FieldByName("dcm201209")->GetAsInteger(), 1);
    const std::string path = Local(series->FieldByName("urlpath")->GetAsString().substr(13) + "1.2.3.4.5.dcm");
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Clean state for the other road.
    auto row = db_->GetDatasetByField("DicomInstan", "dcm080018", "1.2.3.4.5");
    ASSERT_TRUE(row);
    ASSERT_TRUE(db_->DeleteDataset("DicomInstan", row->FieldByName("id")->GetAsString()));
    ::unlink(path.c_str());
  }
}

// Peers that never acknowledge a new instance row; the local insert still commits.
class TRefusingPeers : public TNoReplicationPeers {
 public:
  bool ReplicateInsert(const std::string& table, const TBaseDataset&) override { return table != "DICOMINSTAN"; }
};

// An instance row that committed locally while its replication failed keeps its
// file, and the save is answered as stored: the peers get the row later, and a
// failure answer would say that nothing was kept.
TEST_F(SaveDicomDataTest, UnreplicatedInstanceRowKeepsItsFile) {
  db_.reset();
  db_ = OpenFacade(fresh_.path, TClock::System(), std::make_unique<TRefusingPeers>());
  const std::string spool = store_dir_ / "spool.dcm";
  for (bool import : {false, true}) {
    SCOPED_TRACE(import ? "spool import" : "stream");
    TObject o;
    o.sop = import ? "1.2.3.4.7" : "1.2.3.4.6";
    TDimseStatus status;
    if (import) {
      const auto sent = MakeFile(o);
      testkit::WriteFile(spool, std::string(reinterpret_cast<const char*>(sent->Memory()), sent->GetSize()));
      TFileStream in(::open(spool.c_str(), O_RDONLY));
      status = Saver()->SaveDicomFileData(in, spool, "A");
    } else {
      status = Saver()->SaveDicomFileData(*MakeFile(o), "A");
    }
    EXPECT_EQ(status, DSSuccess);
    ASSERT_TRUE(db_->InstanceExists("1.2.3.4", o.sop));
    auto series = db_->GetDatasetByField("DicomSeries", "dcm20000E", "1.2.3.4");
    ASSERT_TRUE(series);
    const std::string path = Local(series->FieldByName("urlpath")->GetAsString().substr(13) + o.sop + ".dcm");
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << "a row without its file: " << path;
  }
}

// Instances of one study stored while new studies of the same patient arrive: each
// new study rewrites the patient row (here with the override), which must keep the
// counts the other store made in the meantime.
TEST_F(SaveDicomDataTest, ConcurrentStoresOfOnePatientKeepItsCounters) {
  std::thread instances([&] {
    for (int i = 0; i < 40; ++i) {
      TObject o;
      o.sop = "1.2.3.4.5." + std::to_string(i + 1);
      EXPECT_EQ(Saver()->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
    }
  });
  std::thread studies([&] {
    for (int i = 0; i < 20; ++i) {
      TObject o;
      o.study = "7." + std::to_string(i + 1);
      o.series = o.study + ".1";
      o.sop = o.series + ".1";
      auto saver = Saver();
      saver->SetPacsStoreOverride(true);
      EXPECT_EQ(saver->SaveDicomFileData(*MakeFile(o), "A"), DSSuccess);
    }
  });
  instances.join();
  studies.join();
  auto patients = db_->GetDatasetsOfTable("PATIENTS", 10);
  ASSERT_EQ(patients->Count(), 1u);
  const TBaseDataset& p = patients->GetItem(0);
  EXPECT_EQ(p.FieldByName("dcm201204")->GetAsInteger(), Count("dicominstan"));
  EXPECT_EQ(p.FieldByName("dcm201202")->GetAsInteger(), Count("dicomseries"));
  EXPECT_EQ(p.FieldByName("dcm201200")->GetAsInteger(), Count("study"));
  EXPECT_EQ(Count("dicominstan"), 60);
}

// Where the save of a crash test's child stops for ever, telling so in the file held:
// "file" once the new patient's file is durable (a new patient's rows are written only
// after its file), "commit" once the rows are committed (the preview queue is told of the
// new series then, before the save ends).
[[noreturn]] void HoldForEver(const std::string& held) {
  testkit::WriteFile(held, "held");
  for (;;) ::pause();  // until the process is killed
}

class THoldingDiskStore : public TDiskFileStore {
 public:
  std::string held;
  bool StoreStream(std::istream& stream, const std::string& url, const std::string& fileName) override {
    const bool stored = TDiskFileStore::StoreStream(stream, url, fileName);
    if (stored && !held.empty()) HoldForEver(held);
    return stored;
  }
};

struct THoldingPreviews : IPreviewQueue {
  std::string held;
  void QueueSeries(const std::string&) override {
    if (!held.empty()) HoldForEver(held);
  }
};

// The object of a new patient that the child saves when held at place.
TObject HeldObject(const std::string& place) {
  TObject o;
  o.patientName = "HELD^" + place;
  o.patientID = "HELD-" + place;
  o.study = place == "file" ? "1.2.7.1" : "1.2.7.2";
  o.series = o.study + ".1";
  o.sop = o.series + ".1";
  return o;
}

// Run by the test below in a process of its own, which that test kills: the save of a
// received object of a new patient into the given store and database, held for ever.
TEST(FullStorageCrash, SaverChild) {
  const char* database = std::getenv("VEXO_SAVE_CHILD_DB");
  const char* root = std::getenv("VEXO_SAVE_CHILD_ROOT");
  const char* place = std::getenv("VEXO_SAVE_CHILD_PLACE");
  const char* held = std::getenv("VEXO_SAVE_CHILD_HELD");
  if (!testkit::InTestChild() || !database || !root || !place || !held)
    GTEST_SKIP() << "started by the full-storage crash test only";
  auto db = OpenFacade(database);
  TStorageControler storage;
  auto store = std::make_unique<THoldingDiskStore>();
  store->SetPath(root);
  store->SetPathID("0001");
  store->AddRoot("0001", root);
  THoldingPreviews previews;
  (std::string(place) == "file" ? store->held : previews.held) = held;
  storage.AddFileStore(std::move(store));
  TSaveDicomData saver(*db, storage);
  saver.SetCalculateFileHash(true);
  saver.SetPreviewQueue(&previews);
  const TObject o = HeldObject(place);
  saver.SaveDicomData(*NetworkBody(*MakeFile(o)), o.ts, kCT, o.sop, "MODALITY");
  FAIL() << "the save ended";
}

// A kill -9 of the save of a new patient's object, held between its durable file and
// its commit, and held after the commit before the save's end; then the start of the
// storage, and the object sent again. The first leaves a file in the folder of a patient
// that was never written, and the object sent again makes the patient anew under another
// record ID: the start removes that folder. The second leaves the patient written: its
// folder stays as it is, and the object sent again is a duplicate of the stored one.
// Either way every stored file has its row, and nothing else is left.
TEST_F(SaveDicomDataTest, AKilledSaveOfANewPatientLeavesNoFileWithoutItsRow) {
  const struct {
    const char* place;
    int rowsAtKill;
    TDimseStatus sentAgain;
  } cases[] = {{"file", 0, DSSuccess}, {"commit", 1, DSDuplicateSOPInstance}};
  int stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    const std::string held = store_dir_ / (std::string(c.place) + ".held");
    const int files = storagetest::StoredFiles(root_);
    db_.reset();  // the child opens the database alone
    TChildProcess child;
    ASSERT_TRUE(testkit::StartTestChild(child, "FullStorageCrash.SaverChild",
                                        {{"VEXO_SAVE_CHILD_DB", fresh_.path},
                                         {"VEXO_SAVE_CHILD_ROOT", root_},
                                         {"VEXO_SAVE_CHILD_PLACE", c.place},
                                         {"VEXO_SAVE_CHILD_HELD", held}}));
    int status = 0;
    ASSERT_TRUE(testkit::WaitUntil([&] { return ::access(held.c_str(), F_OK) == 0 || child.Ended(status); }));
    ASSERT_FALSE(child.Ended(status)) << "the save ended unheld";
    child.Terminate();
    db_ = OpenFacade(fresh_.path);
    ASSERT_EQ(Count("dicominstan"), stored + c.rowsAtKill);
    ASSERT_EQ(storagetest::StoredFiles(root_), files + 1);

    SettlePendingPatientFolders(*db_, storage_, root_);  // as the start of the storage does
    const TObject o = HeldObject(c.place);
    EXPECT_EQ(Saver()->SaveDicomData(*NetworkBody(*MakeFile(o)), o.ts, kCT, o.sop, "MODALITY"), c.sentAgain);
    ++stored;
    EXPECT_EQ(Count("patients"), stored);
    EXPECT_EQ(Count("dicominstan"), stored);
    EXPECT_EQ(storagetest::NamesWithoutRows(*db_, storage_, root_), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vexo
