#include "storage/SaveDicomData.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <istream>
#include <mutex>
#include <new>
#include <set>
#include <streambuf>
#include <system_error>
#include <thread>
#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/Anonymize.h"
#include "dicom/Charset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/HugeStream.h"
#include "dicom/RISDefinitions.h"
#include "dicom/TransferSyntax.h"
#include "dicom/Uid.h"
#include "base/Crypto.h"
#include "base/FileUtils.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "storage/ImportBatch.h"
#include "storage/JobThreads.h"
#include "storage/KeyedLocks.h"
#include "storage/PendingPatientFolders.h"
#include "storage/StorageRules.h"
#include "storage/StreamedObject.h"

namespace vexo {

TKeyedLocks& InstanceLocks() {
  static TKeyedLocks locks;
  return locks;
}

TKeyedLocks& CreationLocks() {
  static TKeyedLocks locks;
  return locks;
}

TKeyedSharedLocks& SeriesLocks() {
  static TKeyedSharedLocks locks;
  return locks;
}

TKeyedSharedLocks& StudyLocks() {
  static TKeyedSharedLocks locks;
  return locks;
}

TKeyedJobs& StudyJobs() {
  static TKeyedJobs jobs;
  return jobs;
}

namespace {

const char kLog[] = "[SaveDicomData] ";

// The bytes of a stored file as a std::istream for the store: a prefix (a fresh
// meta header) followed by a stream's bytes from an offset on. Reads go straight
// into the reader's buffer (one copy), and with a digest every byte served is
// hashed on the way, so the file's SHA-256 is ready once the store has written it.
// Only a seek to the start is offered (it begins the digest anew). Once the last
// byte was served, onEnd gets the digest (hex, upper case; "" without a digest):
// the file's hash is known while the store still makes the file durable.
class TStoreBuf : public std::streambuf {
 public:
  TStoreBuf(std::string prefix, TStream& body, int64_t bodyStart, TDigest* digest,
            std::function<void(const std::string&)> onEnd = nullptr)
      : prefix_(std::move(prefix)), body_(body), bodyStart_(bodyStart), digest_(digest), onEnd_(std::move(onEnd)) {
    Rewind();
  }
  int64_t Size() const { return static_cast<int64_t>(prefix_.size()) + body_.GetSize() - bodyStart_; }

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    std::streamsize done = 0;
    if (gptr() < egptr()) {  // the byte an underflow fetched (already hashed)
      s[done++] = *gptr();
      gbump(1);
    }
    const std::streamsize fresh = done;
    if (done < n && pos_ < prefix_.size()) {
      const size_t take = std::min(prefix_.size() - pos_, static_cast<size_t>(n - done));
      std::memcpy(s + done, prefix_.data() + pos_, take);
      pos_ += take;
      done += static_cast<std::streamsize>(take);
    }
    while (done < n) {
      const int64_t got = body_.Read(s + done, n - done);
      if (got <= 0) break;
      done += got;
    }
    if (digest_ && done > fresh) digest_->Update(s + fresh, static_cast<size_t>(done - fresh));
    if (done < n && onEnd_) {
      onEnd_(digest_ ? HexEncode(digest_->Final(), true) : std::string());
      onEnd_ = nullptr;
    }
    return done;
  }
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (xsgetn(&one_, 1) != 1) return traits_type::eof();
    setg(&one_, &one_, &one_ + 1);
    return traits_type::to_int_type(one_);
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    if (off != 0 || dir != std::ios_base::beg) return pos_type(off_type(-1));
    Rewind();
    return pos_type(0);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
    return seekoff(off_type(pos), std::ios_base::beg, mode);
  }

 private:
  void Rewind() {
    pos_ = 0;
    body_.SetPosition(bodyStart_);
    setg(&one_, &one_ + 1, &one_ + 1);
    if (digest_) digest_->Final();  // drops what was hashed so far
  }
  std::string prefix_;
  TStream& body_;
  int64_t bodyStart_;
  TDigest* digest_;
  std::function<void(const std::string&)> onEnd_;
  size_t pos_ = 0;
  char one_ = 0;
};

// The SHA-256 of what the store will write (header, then the body from bodyStart on),
// worked out on a job thread while the save looks up its rows. A body that
// lies in one buffer in memory is hashed in place: the file is written from the
// same bytes at the same time, and only the row waits for the hash. Any other body
// belongs to the hash alone until Get returns (or the object is gone). A hash no
// longer wanted stops after the block it is reading.
class TSourceHash {
 public:
  TSourceHash(const std::string& header, TStream& body, int64_t bodyStart)
      : inPlace_(body.Contiguous() != nullptr && body.GetSize() >= bodyStart),
        job_(TJobThreads::Shared().Start(
            [this, &header, &body, bodyStart, bytes = body.Contiguous(), size = body.GetSize()] {
              if (inPlace_)
                RunInPlace(header, bytes + bodyStart, size - bodyStart);
              else
                Run(header, body, bodyStart);
            })) {}
  ~TSourceHash() {
    stop_ = true;
    job_.Wait();
  }
  TSourceHash(const TSourceHash&) = delete;
  TSourceHash& operator=(const TSourceHash&) = delete;
  // True when the hash reads the body's buffer, not the stream: the stream stays free.
  bool InPlace() const { return inPlace_; }
  // Hex, upper case; "" when the body could not be read to its end.
  const std::string& Get() {
    job_.Wait();
    return hash_;
  }

 private:
  void RunInPlace(const std::string& header, const uint8_t* bytes, int64_t size) {
    TDigest digest(TDigest::TAlgorithm::SHA256);
    digest.Update(header.data(), header.size());
    constexpr int64_t kBlock = 256 * 1024;
    for (int64_t done = 0; done < size && !stop_; done += kBlock)
      digest.Update(bytes + done, static_cast<size_t>(std::min(kBlock, size - done)));
    if (!stop_) hash_ = HexEncode(digest.Final(), true);
  }
  void Run(const std::string& header, TStream& body, int64_t bodyStart) {
    try {
      TDigest digest(TDigest::TAlgorithm::SHA256);
      std::string hash;
      TStoreBuf buf(header, body, bodyStart, &digest, [&](const std::string& h) { hash = h; });
      std::vector<char> block(256 * 1024);  // for this object only
      int64_t total = 0;
      for (std::streamsize n = 1; n > 0 && !stop_;) {
        n = buf.sgetn(block.data(), static_cast<std::streamsize>(block.size()));
        total += n;
      }
      if (!stop_ && total == buf.Size()) hash_ = hash;
    } catch (const std::exception& e) {
      ServerLog().Warning(std::string(kLog) + "Exception while hashing the object: " + e.what());
    }
  }
  const bool inPlace_;
  std::atomic<bool> stop_{false};
  std::string hash_;
  TJobThreads::TJob job_;  // last: runs once the members above exist
};

// The answer to a save that ended in an exception: only a want of memory is a want
// of resources; anything else (a value a column refused, a stream that ended early)
// failed processing this object, which a retry as such would not mend.
TDimseStatus FailureOf(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) ? DSFailureOutOfResources : DSProcessingFailure;
}

// The causes outside the object of a failed save (see PassingFailure).
constexpr const char* kDatabaseFailed = "the database could not be written or read";
constexpr const char* kStorageFailed = "the storage could not be written";

// The cause outside the object of a save that ended in the exception; "" when the object
// itself was (a file that is not DICOM, a value the database refuses).
std::string PassingCause(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const std::system_error*>(&e))
    return "memory or another resource of the system ran out";
  const auto* db = dynamic_cast<const EDatabaseError*>(&e);
  return db && !db->RefusesValues() ? kDatabaseFailed : "";
}

std::string StudyKey(const std::string& studyUID) { return "study " + studyUID; }
std::string SeriesKey(const std::string& seriesUID) { return "series " + seriesUID; }

// Thrown by a batch's save that gives its file back; caught where the save ends.
struct TImportDeferred : std::exception {
  const char* what() const noexcept override { return "deferred to a later pass"; }
};

// Thrown by a save that refuses its object for the patient it names (the Error Comment
// is set); caught where the save ends.
struct TPatientRefused : std::exception {
  const char* what() const noexcept override { return "refused for its patient"; }
};

// The object's Patient ID with its issuer as the store road reads them to find a patient
// (the first of ids, its identifiers); none for an object without Patient ID.
TDICOMPatID OwnPatientID(TDicomDataset& ds, const TArrayOfPatientID& ids) {
  TDataElement* e = ds.FindElement(tagPatientID);
  return e && e->GetCount() > 0 && !ids.empty() ? ids.front() : TDICOMPatID{};
}

// "<Patient ID>" or "<Patient ID>^^^<issuer>".
std::string PatientIDText(const TDICOMPatID& id) {
  return id.PatientID + (id.IssuerOfPatientID.empty() ? "" : "^^^" + id.IssuerOfPatientID);
}

// The identifiers of other series of a Series UID (in another study than the object's)
// and the patients of their studies.
constexpr const char* kSeriesElsewhereSQL =
    "select se.dcm20000D, st.serverpatid from DICOMSERIES se left join STUDY st on st.DCM20000D = se.DCM20000D "
    "where se.DCM20000E = :series and se.DCM20000D <> :study";

// The patients of the stored rows of a study, with the Patient ID each row keeps and the
// attributes the study may lack (kCompletedStudyColumns).
constexpr const char* kStudyPatientsSQL =
    "select id, serverpatid, dcm100020, dcm080050, dcm080020, dcm080030, dcm200010, dcm081030 from STUDY "
    "where DCM20000D = :study order by id";

// The instance row and its file as a stored instance has them, found by its SOP Instance
// UID alone (a UID names one instance, whatever series it is sent in); where an earlier
// release stored one UID in several series, the row of the object's series comes first.
constexpr const char* kStoredInstanceSQL =
    "select first 1 i.id, i.dcm20000e, i.dcm080016, se.urlpath, i.filename, i.filesize, i.filehash from DICOMINSTAN i "
    "left join DICOMSERIES se on se.DCM20000E = i.DCM20000E where i.DCM080018 = :sop "
    "order by case when i.DCM20000E = :series then 0 else 1 end";

std::string FirstValue(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e && e->GetCount() > 0 ? e->GetAsString(0) : std::string();
}

std::string Field(TBaseDataset& row, const std::string& name) {
  TRepDataItem* f = row.FieldByName(name);
  return f ? f->GetAsString() : std::string();
}

void SetField(TBaseDataset& row, const std::string& name, const std::string& value) {
  if (TRepDataItem* f = row.FieldByName(name)) f->SetAsString(value);
}

// The patient-level elements of the object (those the RIS patient definition
// names), in UTF-8 and without empty elements, as a bare Explicit VR Little
// Endian data set: the PATIENTS row keeps it for the patient's later reads.
void ExtractPatientDataset(TDicomDataset& ds, TDicomDataset& patient) {
  static const TRISPatientDefDataset definition;
  if (TDataElement* cs = ds.FindElement(tagSpecificCharacterSet)) patient.AddElement(cs->Clone());
  for (int i = 0; i < definition.GetCount(); ++i) {
    const uint32_t tag = definition.GetElement(i)->Header.Tag;
    if (tag == tagSpecificCharacterSet) continue;
    if (TDataElement* e = ds.FindElement(tag)) patient.AddElement(e->Clone());
  }
  ConvertDatasetToUTF8(patient);
  patient.RemoveEmptyElements();
}

// How a spool file came to its stored name.
enum class TSpoolLink { Linked, Copied, Failed };

// Gives the spool file its stored name (seriesURL + fileName) as a second link: the spool
// keeps its own name until the importer removes it once the rows are committed, so a
// crash before the commit leaves the object in the spool for the next import. A file
// already under the name has no row (the duplicate test found none, under the instance's
// lock): it is what a crash before a row left, most often this spool file's link, and the
// import takes its place as a save does, so the retry leaves the object one stored name.
// Where no second link can be made (another file system) the spool file is copied, again
// keeping its spool name.
TSpoolLink LinkSpoolFile(TStorageControler& storage, const std::string& spoolFile, const std::string& seriesURL,
                         const std::string& fileName) {
  const std::string url = seriesURL + fileName;
  const std::string local = storage.GetLocalFileName(url);
  if (!local.empty()) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (storage.LinkFileToStore(spoolFile, url)) return TSpoolLink::Linked;
      if (errno != EEXIST) break;
      if (attempt > 0 || ::unlink(local.c_str()) != 0) return TSpoolLink::Failed;
      ServerLog().WarningFmt("[SaveDicomData] A file without its row is replaced: %s.", local.c_str());
    }
  }
  std::ifstream in(spoolFile, std::ios::binary);
  return in && storage.StoreStream(in, seriesURL, fileName) ? TSpoolLink::Copied : TSpoolLink::Failed;
}

// One file under both names.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return !a.empty() && !b.empty() && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The URL of the patient's folder in a series folder's URL
// (".../<patient>/<study>/<series>/"); "" when the series folder is not below the
// patient's (a series stored under another patient).
std::string PatientFolderURL(const std::string& seriesURL, const std::string& serverPatID) {
  const size_t brace = seriesURL.find('}');
  if (brace == std::string::npos) return std::string();
  const std::vector<std::string> parts = Split(std::string_view(seriesURL).substr(brace + 1), '/');
  if (parts.size() < 4 || !parts.back().empty() || parts[parts.size() - 4] != EscapePatientIDForPath(serverPatID))
    return std::string();
  std::string folder = seriesURL.substr(0, brace + 1);
  for (size_t i = 0; i + 3 < parts.size(); ++i) folder += parts[i] + "/";
  return folder;
}

std::string EncodeBare(TDicomDataset& ds) {
  TMemoryStream out;
  ds.SaveToStream(out, TExplicitVRLittleEndian, false);
  return std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
}

}  // namespace

std::string BuildPatientDataset(TDicomDataset& ds) {
  TDicomDataset patient;
  ExtractPatientDataset(ds, patient);
  return EncodeBare(patient);
}

TSaveDicomData::TSaveDicomData(TDBInterface& db, TStorageControler& storage)
    : db_(db), storage_(storage), clock_(&TClock::System()) {}

TDimseStatus TSaveDicomData::SaveDicomData(TStream& stream, TTransferSyntax ts, const std::string& sopClassUID,
                                           const std::string& sopInstanceUID, const std::string& callingAETitle) {
  try {
    stream.SetPosition(0);
    TFileDicomDataset ds;
    // Without its bulk data (pixel data above all): what the save needs lies in the rest,
    // and the file is written from the received bytes, so an object of any size costs
    // the save no more memory than its attributes.
    ds.LoadDatasetFromStream(stream, sopClassUID, sopInstanceUID, ts, true);
    return CheckAndRun(ds, &stream, 0, "", callingAETitle, fastStorage_ ? TMode::Fast : TMode::Full);
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string(kLog) +
                        "TSaveDicomData.SaveDicomData - Exception while saving dicom data. Message: " + e.what());
    return FailureOf(e);
  }
}

TDimseStatus TSaveDicomData::SaveDicomFileData(TStream& stream, const std::string& callingAETitle) {
  return SaveDicomFileData(stream, "", callingAETitle);
}

TDimseStatus TSaveDicomData::SaveDicomFileData(TStream& stream, const std::string& fileName,
                                               const std::string& callingAETitle) {
  passingFailure_.clear();
  try {
    stream.SetPosition(0);
    int64_t startPos = 0;
    {
      TFileDicomDataset meta;
      meta.LoadMetaHeader(stream);
      startPos = stream.GetPosition();
    }
    stream.SetPosition(0);
    TFileDicomDataset ds;
    ds.LoadFromStream(stream, true);
    return CheckAndRun(ds, &stream, startPos, fileName, callingAETitle,
                       fileName.empty() ? TMode::Full : TMode::Import);
  } catch (const TImportDeferred&) {
    return DSFailureOutOfResources;
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string(kLog) +
                        "TSaveDicomData.SaveDicomFileData - Exception while saving dicom data. Message: " + e.what());
    if (passingFailure_.empty()) passingFailure_ = PassingCause(e);
    return FailureOf(e);
  }
}

TDimseStatus TSaveDicomData::SaveDicomDataset(TFileDicomDataset& dataset, const std::string& callingAETitle) {
  try {
    return CheckAndRun(dataset, nullptr, 0, "", callingAETitle, TMode::Full);
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string(kLog) +
                        "TSaveDicomData.SaveDicomDataset - Exception while saving dicom data. Message: " + e.what());
    return FailureOf(e);
  }
}

TDimseStatus TSaveDicomData::CheckAndRun(TFileDicomDataset& ds, TStream* stream, int64_t startPos,
                                         const std::string& spoolFile, const std::string& callingAETitle,
                                         TMode mode) {
  if (ds.Status == DdsFailed || ds.Status == DdsErrorInDataElement) {
    ServerLog().Warning(std::string(kLog) + "TSaveDicomData.SaveDicomData - Dataset.Status error. Message: " +
                        ds.StatusMessage);
    for (int i = 0; i < ds.GetCount(); ++i) {
      TDataElement* e = ds.GetElement(i);
      if (e->Status != desOK)
        ServerLog().Info(std::string(kLog) + "TSaveDicomData.SaveDicomData - Error in tag " +
                         TagToString(e->Header.Tag) + ". Message: \"" + e->StatusMessage + "\". ErrorBuffer: \"\"");
    }
    return DSInvalidAttributeValue;
  }
  errorComment_.clear();
  try {
    return IntSave(ds, stream, startPos, spoolFile, callingAETitle, mode);
  } catch (const TPatientRefused&) {
    // The object names another patient than the one it would be filed under: refused for
    // what it is, with nothing of it kept.
    return DSFailureUnableToProcess;
  }
}

void TSaveDicomData::Complete(TFileDicomDataset& ds, bool& modified) {
  if (!forceCharacterSet_.empty()) {
    TDataElement* e = ds.FindElement(tagSpecificCharacterSet);
    if (!e) e = ds.AddNewElement(tagSpecificCharacterSet);
    if (e->GetCount() == 0 || e->GetAsString(0) != forceCharacterSet_) {
      e->Clear();
      e->AddString(forceCharacterSet_);
      modified = true;
    }
  }
  if (insertDates_ && AddMissingDates(ds, *clock_)) modified = true;
  if (FillMetaHeaderUIDs(ds)) modified = true;
  if (FirstValue(ds, tagPatientID).empty()) {
    GenerateStorePatientID(ds, serverAETitle_);
    modified = true;
    ServerLog().Warning(std::string(kLog) +
                        "Patient ID was missing! Server has generated one, based on name and birth date.");
  }
  if (!issuerOfPatientID_.empty()) {
    ApplyIssuerOfPatientID(ds, issuerOfPatientID_);
    modified = true;
  }
}

bool TSaveDicomData::CheckDuplicate(TFileDicomDataset& ds, const std::string& spoolFile, bool& modified,
                                    TDimseStatus& status, TStoredInstance& stored) {
  auto rows = db_.SelectDatasetsReadOnly(kStoredInstanceSQL, {sopInstanceUID_, seriesInstanceUID_}, 1);
  if (!rows || rows->Count() == 0) return true;
  TBaseDataset& row = rows->GetItem(0);
  stored.id = Field(row, "id");
  stored.url = Field(row, "urlpath");
  stored.fileName = Field(row, "filename");
  stored.size = Field(row, "filesize");
  stored.hash = Field(row, "filehash");
  // A spool file whose stored name the row holds was indexed, with its access entry,
  // and a stop came before the spool name was removed.
  if (!spoolFile.empty() && !stored.url.empty() &&
      SameFile(spoolFile, storage_.GetLocalFileName(stored.url + stored.fileName))) {
    ServerLog().InfoFmt("[SaveDicomData] Spooled instance %s was indexed before a restart.", sopInstanceUID_.c_str());
    stored = TStoredInstance();
    accessLogged_ = access_.asked;
    status = DSSuccess;
    return false;
  }
  const std::string storedSeries = Field(row, "dcm20000e");
  if (storedSeries == seriesInstanceUID_) {
    // A row whose file is missing or is not the file it describes is what a crash
    // between the file and the row leaves: the row stays and the file is stored again.
    // (A row without its series has no place for a file: it stays a duplicate.)
    if (!stored.url.empty() && !StoredFileIntact(stored)) {
      ServerLog().WarningFmt(
          "[SaveDicomData] The stored file of instance %s is missing or damaged; it is stored again.",
          sopInstanceUID_.c_str());
      return true;
    }
    // An object that is to take the stored one's place (of its class, in its series).
    if (replaceStored_ && !stored.url.empty() && Field(row, "dcm080016") == ds.SOPClassUID) {
      stored.replace = true;
      return true;
    }
  } else {
    // The same UID under another series is no other instance: filed there, one UID would
    // name two objects, and a retrieve would hand out both under it.
    ServerLog().InfoFmt("[SaveDicomData] Instance %s is stored in series %s; the object names series %s.",
                        sopInstanceUID_.c_str(), storedSeries.c_str(), seriesInstanceUID_.c_str());
  }
  stored = TStoredInstance();
  ServerLog().Info(std::string(kLog) + "Dicom instance realy already exists. SOPInstanceUID: " + sopInstanceUID_);
  return AnswerDuplicate(ds, modified, status);
}

bool TSaveDicomData::AnswerDuplicate(TFileDicomDataset& ds, bool& modified, TDimseStatus& status) {
  if (acceptDuplicated_) {
    const std::string old = sopInstanceUID_;
    sopInstanceUID_ = ChangeSOPInstanceUID(ds);
    ServerLog().Info(std::string(kLog) + "Dicom instance already exists. Changing old SOPInstanceUID: " + old +
                     " to new one: " + sopInstanceUID_);
    modified = true;
    return true;
  }
  status = sendSuccessForDuplicated_ ? DSSuccess : DSDuplicateSOPInstance;
  return false;
}

bool TSaveDicomData::StoredFileIntact(const TStoredInstance& stored) {
  if (stored.fileName.empty()) return false;
  const int64_t size = storage_.GetFileSize(stored.url + stored.fileName);
  // The spool import writes no size (the column keeps its default 0): any file that is
  // there and not empty is taken as the row's own.
  const bool sizeKnown = !stored.size.empty() && stored.size != "0";
  if (size <= 0 || (sizeKnown && std::to_string(size) != stored.size)) return false;
  if (stored.hash.empty()) return true;
  auto in = storage_.GetFileStream(stored.url + stored.fileName);
  if (!in) return false;
  TDigest digest(TDigest::TAlgorithm::SHA256);
  std::vector<char> buf(256 * 1024);
  while (*in) {
    in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in->gcount() > 0) digest.Update(buf.data(), static_cast<size_t>(in->gcount()));
  }
  return !in->bad() && SameText(HexEncode(digest.Final(), true), stored.hash);
}

struct TSaveDicomData::TNewRows {
  // Written in this order with the instance row, all of them or none.
  std::vector<std::pair<std::string, TBaseDataset*>> rows;
  std::vector<std::unique_ptr<TRepDataset>> owned;
  struct THeld {
    std::string key;  // empty for the patient lock
    std::unique_ptr<TKeyedLocks::TGuard> guard;
    std::unique_lock<TOwnedRecursiveLock> lock;
  };
  std::vector<THeld> held;  // released last first
  ~TNewRows() {
    while (!held.empty()) held.pop_back();
  }
  bool Holds(const std::string& key) const {
    for (const THeld& h : held)
      if (h.key == key) return true;
    return false;
  }
};

void TSaveDicomData::Defer() {
  deferred_ = true;
  throw TImportDeferred();
}

void TSaveDicomData::WaitOutsideGroup(const std::function<void()>& wait) {
  // Whoever holds the lock waits for a commit: a batch that counted this save would wait for it too.
  TCustomLocalDatabase& local = db_.LocalDB();
  if (announced_) local.EndGroupInsert();
  wait();
  if (announced_ && local.CountGroupInsert()) local.StartGroupCommitAhead();
}

void TSaveDicomData::HoldUntilSaved(TOwnedRecursiveLock& mutex) {
  TNewRows::THeld held;
  held.lock = std::unique_lock<TOwnedRecursiveLock>(mutex, std::try_to_lock);
  if (!held.lock.owns_lock()) WaitOutsideGroup([&] { held.lock.lock(); });
  newRows_->held.push_back(std::move(held));
}

void TSaveDicomData::HoldUntilSaved(const std::string& key) {
  if (newRows_->Holds(key)) return;
  TNewRows::THeld held;
  held.key = key;
  held.guard = CreationLocks().TryLock(key);
  if (!held.guard) WaitOutsideGroup([&] { held.guard = CreationLocks().Lock(key); });
  newRows_->held.push_back(std::move(held));
}

size_t TSaveDicomData::HoldMark() const { return newRows_->held.size(); }

void TSaveDicomData::ReleaseTo(size_t mark) {
  while (newRows_->held.size() > mark) newRows_->held.pop_back();
}

const std::vector<std::string> kCompletedStudyColumns = {"dcm080050", "dcm080020", "dcm080030", "dcm200010",
                                                          "dcm081030"};

namespace {

bool HoldsValue(TBaseDataset& row, const std::string& column) {
  TRepDataItem* f = row.FieldByName(column);
  return f && f->HasValue && !f->GetAsString().empty();
}

void WithoutIdentifiers(TArrayOfPatientID& ids, const TArrayOfPatientID& removed) {
  std::erase_if(ids, [&](const TDICOMPatID& i) {
    return std::any_of(removed.begin(), removed.end(), [&](const TDICOMPatID& r) {
      return i.PatientID == r.PatientID && i.IssuerOfPatientID == r.IssuerOfPatientID;
    });
  });
}

}  // namespace

TStoredStudy FindStoredStudy(TDBInterface& db, const std::string& studyUID, const TArrayOfPatientID& ids) {
  TStoredStudy study;
  auto rows = db.SelectDatasetsReadOnly(kStudyPatientsSQL, {studyUID}, 100);
  if (!rows || rows->Count() == 0) return study;
  size_t chosen = 0;
  if (rows->Count() > 1) {
    // Filed under several patients by an earlier release: the one the identifiers find, else the first.
    std::string own;
    db.FindServerPatIDForPatientIDs(own, ids, true);
    for (size_t i = 0; i < rows->Count(); ++i)
      if (!own.empty() && Field(rows->GetItem(i), "serverpatid") == own) chosen = i;
  }
  TBaseDataset& row = rows->GetItem(chosen);
  study.id = Field(row, "id");
  study.serverPatID = Field(row, "serverpatid");
  study.patientID = Field(row, "dcm100020");
  for (const std::string& column : kCompletedStudyColumns)
    if (!HoldsValue(row, column)) study.lacking.push_back(column);
  return study;
}

std::string TSaveDicomData::StoredStudyPatient(TFileDicomDataset& ds, const std::string& studyUID,
                                               const TArrayOfPatientID& ids) {
  const TStoredStudy study = FindStoredStudy(db_, studyUID, ids);
  storedStudy_ = study;
  if (!study.Found()) return std::string();
  RefuseUnlessIdentifierOf(ds, studyUID, study.serverPatID, ids, false, study.patientID);
  return study.serverPatID;
}

bool TSaveDicomData::PatientHoldsIdentifier(const std::string& serverPatID, const TDICOMPatID& id) {
  // An object without issuer names the patient who holds its Patient ID under any issuer: a
  // modality that sends no issuer names the patient a RIS's report made (`ID^^^HOSP`) by
  // its number alone. An issuer the patient is not known by names another patient.
  const bool anyIssuer = id.IssuerOfPatientID.empty();
  if (anyIssuer ? db_.DatasetExists("PATIENTIDMAP", {"SERVERPATID", "dicomhl7patientid"}, {serverPatID, id.PatientID})
                : db_.DatasetExists("PATIENTIDMAP", {"SERVERPATID", "dicomhl7patientid", "dicomhl7issuer"},
                                    {serverPatID, id.PatientID, id.IssuerOfPatientID}))
    return true;
  // Rows an earlier release wrote may lack the map row of an identifier the patient has.
  auto row = db_.GetDatasetByID("Patients", serverPatID);
  if (!row) return false;
  std::unique_ptr<TDicomDataset> kept = LoadDicomDatasetFromColumn(*row, "dicomdataset");
  TArrayOfPatientID held = kept ? GetPatientIDList(*kept) : TArrayOfPatientID();
  held.push_back({Trim(Field(*row, "dcm100020")), Trim(Field(*row, "dcm100021"))});
  return std::any_of(held.begin(), held.end(), [&](const TDICOMPatID& h) {
    return h.PatientID == id.PatientID && (anyIssuer || h.IssuerOfPatientID == id.IssuerOfPatientID);
  });
}

TDICOMPatID TSaveDicomData::PatientIDOf(const std::string& serverPatID, bool pending, const std::string& fallback) {
  if (pending) return batch_->Batch().PendingPatientID(serverPatID);
  auto row = db_.GetDatasetByID("Patients", serverPatID);
  if (!row) return {fallback, std::string()};
  return {Trim(Field(*row, "dcm100020")), Trim(Field(*row, "dcm100021"))};
}

void TSaveDicomData::RefuseUnlessIdentifierOf(TFileDicomDataset& ds, const std::string& studyUID,
                                              const std::string& studyPatient, const TArrayOfPatientID& ids,
                                              bool pending, const std::string& studyPatientID) {
  const TDICOMPatID own = OwnPatientID(ds, ids);
  // A stored patient also holds what a save of its batch gave it: those map rows may not be written yet.
  if (!own.PatientID.empty() &&
      (pending ? batch_->Batch().PendingPatientHolds(studyPatient, own)
               : PatientHoldsIdentifier(studyPatient, own) || (batch_ && batch_->Batch().Gave(studyPatient, own))))
    return;
  const TDICOMPatID owner = PatientIDOf(studyPatient, pending, studyPatientID);
  ServerLog().WarningFmt("[SaveDicomData] The object %s of Patient ID \"%s\"%s is refused: its study %s belongs to "
                         "patient %s (Patient ID \"%s\"%s), who does not have that identifier.",
                         sopInstanceUID_.c_str(), own.PatientID.c_str(),
                         own.IssuerOfPatientID.empty() ? "" : (" with issuer \"" + own.IssuerOfPatientID + "\"").c_str(),
                         studyUID.c_str(), studyPatient.c_str(), owner.PatientID.c_str(),
                         owner.IssuerOfPatientID.empty()
                             ? ""
                             : (" with issuer \"" + owner.IssuerOfPatientID + "\"").c_str());
  RefuseForPatient("Study belongs to patient " + PatientIDText(owner) + ", not " + PatientIDText(own));
}

void TSaveDicomData::RefuseForPatient(const std::string& comment) {
  errorComment_ = comment;
  throw TPatientRefused();
}

void TSaveDicomData::RefuseSeriesOfAnotherPatient(const std::string& studyUID) {
  auto rows = db_.SelectDatasetsReadOnly(kSeriesElsewhereSQL, {seriesInstanceUID_, studyUID}, 100);
  for (size_t i = 0; rows && i < rows->Count(); ++i) {
    const std::string owner = Field(rows->GetItem(i), "serverpatid");
    if (owner == serverPatID_) continue;
    const TDICOMPatID& own = ownPatientID_;
    const TDICOMPatID other = PatientIDOf(owner, false, owner);
    ServerLog().WarningFmt("[SaveDicomData] The object %s of Patient ID \"%s\" is refused: its series %s is "
                           "patient %s's (Patient ID \"%s\"), in study %s.",
                           sopInstanceUID_.c_str(), own.PatientID.c_str(), seriesInstanceUID_.c_str(), owner.c_str(),
                           other.PatientID.c_str(), Field(rows->GetItem(i), "dcm20000d").c_str());
    RefuseForPatient("Series belongs to patient " + PatientIDText(other) + ", not " + PatientIDText(own));
  }
}

std::string TSaveDicomData::FindOrInsertPatient(TPacsDatasetDBMap& map, TFileDicomDataset& ds,
                                                const std::string& studyUID, bool& patientCreated) {
  patientCreated = false;
  studyStored_ = studyMade_ = false;
  const TArrayOfPatientID ids = GetPatientIDList(ds);
  ownPatientID_ = OwnPatientID(ds, ids);
  // An object of a stored study joins it when its Patient ID is one of the study's
  // patient's identifiers, and is refused otherwise. The study is found without a lock
  // (the common case: every further image of a study).
  std::string serverPatID = StoredStudyPatient(ds, studyUID, ids);
  if (!serverPatID.empty()) {
    studyStored_ = true;
    return serverPatID;
  }
  // A batch's save finds a known patient without the lock; it holds the patients before
  // it makes the study and looks again then (FindOrInsertStudyInBatch). A save alone
  // finds the patient under the patients' lock and holds it until the study's row is
  // written, as where it makes the patient: a merge or a cancel of the patient, which
  // take that lock too, comes before the save found the patient or after its study is
  // written, never in between.
  if (batch_) db_.FindServerPatIDForPatientIDs(serverPatID, ids, true);
  // The study's lock comes first, as where a new study of a known patient changes it.
  // A batch holds them for its saves, which make a patient the batch lacks under its mutex.
  std::unique_lock<std::mutex> inBatch;
  const size_t mark = HoldMark();
  if (batch_) {
    TImportBatch& batch = batch_->Batch();
    if (serverPatID.empty()) {
      if (!batch.TryHold(StudyKey(studyUID))) Defer();
      // A search by name and birth date looks at every patient: no other batch may make one meanwhile.
      if (testPatientsNameAndBirthdate_ ? !batch.TryHoldPatients() : !batch.TryHoldPatientsShared()) Defer();
      for (const TDICOMPatID& id : ids)
        if (!batch.TryHold(TImportBatch::PatientKey(id))) Defer();
    }
    inBatch = std::unique_lock<std::mutex>(batch.Mutex());
    // A study another save of the batch makes is that save's patient's.
    const std::string studyPatient = batch.PendingStudyPatient(studyUID);
    if (!studyPatient.empty()) {
      pendingPatient_ = batch.IsPendingPatient(studyPatient);
      RefuseUnlessIdentifierOf(ds, studyUID, studyPatient, ids, pendingPatient_, studyPatient);
      return studyPatient;
    }
    if (!serverPatID.empty()) return serverPatID;
    serverPatID = batch.PendingPatient(ids);
    if (!serverPatID.empty()) {
      pendingPatient_ = true;
      return serverPatID;
    }
    // A stored patient another save of the batch gave one of the identifiers.
    serverPatID = batch.GivenPatient(ids);
    if (!serverPatID.empty()) return serverPatID;
  } else {
    HoldUntilSaved(StudyKey(studyUID));
    HoldUntilSaved(db_.PatientLock());
  }
  // Made meanwhile by a save that held the study's lock.
  serverPatID = StoredStudyPatient(ds, studyUID, ids);
  if (!serverPatID.empty()) {
    studyStored_ = true;
    ReleaseTo(mark);
    return serverPatID;
  }
  // A known patient: the locks stay held for the study's row.
  db_.FindServerPatIDForPatientIDs(serverPatID, ids, true);
  if (!serverPatID.empty()) return serverPatID;
  // The name column keeps the name without trailing empty components.
  std::string name = Field(*map.PatientDataset, "dcm100010");
  while (!name.empty() && name.back() == '^') name.pop_back();
  SetField(*map.PatientDataset, "dcm100010", name);
  if (testPatientsNameAndBirthdate_ && !db_.AnyPatientIDExists(ids)) {
    serverPatID = FindPatientByNameAndBirthdate(*map.PatientDataset);
    if (!serverPatID.empty()) {
      db_.AddPatientIDMappings(serverPatID, ids);
      return serverPatID;
    }
  }
  patientCreated = true;
  SetField(*map.PatientDataset, "dicomdataset", BuildPatientDataset(ds));
  // Named now: the study row refers to it before either is written.
  serverPatID = TCustomLocalDatabase::NewRecordID();
  SetField(*map.PatientDataset, "id", serverPatID);
  newRows_->rows.emplace_back("Patients", map.PatientDataset.get());
  for (auto& mapping : db_.NewPatientIDMappingRows(serverPatID, ids)) {
    newRows_->rows.emplace_back("PatientIDMap", mapping.get());
    newRows_->owned.push_back(std::move(mapping));
  }
  if (batch_) {
    // The new patient's study is pending at once: another save of the batch with another
    // Patient ID joins it instead of making the study under a patient of its own.
    batch_->Batch().AddPatient(serverPatID, ids);
    batch_->Batch().AddStudy(serverPatID, studyUID);
    batch_->Owe();
    studyMade_ = true;
  }
  return serverPatID;
}

std::string TSaveDicomData::FindPatientByNameAndBirthdate(TBaseDataset& patient) {
  TRepDataItem* birthDate = patient.FieldByName("dcm100030");
  TRepDataItem* birthTime = patient.FieldByName("dcm100032");
  // A patient without birth date matches no stored patient.
  if (!birthDate || !birthDate->HasValue) return std::string();
  const std::string name = Field(patient, "dcm100010");
  std::vector<std::string> params{name, FormatDateTime("yyyy-mm-dd hh:nn:ss", birthDate->GetAsDateTime())};
  std::string sql = "select id from patients where (dcm100010 = :1) and (dcm100030 = cast(:2 as timestamp))";
  if (birthTime && birthTime->HasValue) {
    sql += " and (dcm100032 = cast(:3 as timestamp))";
    params.push_back(FormatDateTime("yyyy-mm-dd hh:nn:ss", birthTime->GetAsDateTime()));
  } else {
    sql += " and (dcm100032 is null)";
  }
  auto rows = db_.SelectDatasetsReadOnly(sql, params, 10000);
  if (!rows || rows->Count() == 0) return std::string();
  const std::string id = Field(rows->GetItem(0), "id");
  ServerLog().InfoFmt("[SaveDicomData] Found patient by name and birthdate. Name: %s; Birthdate: %s; ServerPatID: %s.",
                      name.c_str(), FormatDateTime("yyyy-mm-dd", birthDate->GetAsDateTime()).c_str(), id.c_str());
  return id;
}

void TSaveDicomData::FindOrInsertStudy(TPacsDatasetDBMap& map, TFileDicomDataset& ds, const std::string& studyUID,
                                       bool patientCreated) {
  SetField(*map.StudyDataset, "serverpatid", serverPatID_);
  if (studyStored_) {
    CompleteStoredStudy(map, studyUID);
    return;
  }
  if (db_.StudyExists(serverPatID_, studyUID)) return;  // known: nothing to write, no lock
  if (batch_) {
    FindOrInsertStudyInBatch(map, ds, studyUID, patientCreated);
    return;
  }
  const size_t mark = HoldMark();
  HoldUntilSaved(StudyKey(studyUID));
  // A concurrent save made the study meanwhile: the object joins it under an identifier of
  // its patient, or is refused. (A save alone holds the study's lock since it looked.)
  const std::string studyPatient = StoredStudyPatient(ds, studyUID, GetPatientIDList(ds));
  if (!studyPatient.empty()) {
    serverPatID_ = studyPatient;
    SetField(*map.StudyDataset, "serverpatid", serverPatID_);
    ReleaseTo(mark);
    CompleteStoredStudy(map, studyUID);
    return;
  }
  newRows_->rows.emplace_back("Study", map.StudyDataset.get());
  if (patientCreated) return;
  UpdateKnownPatient(map, ds, false);
}

void TSaveDicomData::CompleteStoredStudy(TPacsDatasetDBMap& map, const std::string& studyUID) {
  // The common case (a study that holds them, or an object that brings none) costs nothing
  // more than the lookup that found the study.
  std::vector<std::string> brought;
  for (const std::string& column : storedStudy_.lacking)
    if (HoldsValue(*map.StudyDataset, column)) brought.push_back(column);
  if (brought.empty()) return;
  // One save at a time gives the study what it lacks: the first object's values stay.
  const size_t mark = HoldMark();
  if (batch_) {
    if (!batch_->Batch().TryHold(StudyKey(studyUID))) Defer();
  } else {
    HoldUntilSaved(StudyKey(studyUID));
  }
  auto row = db_.GetDatasetByID("Study", storedStudy_.id);
  bool changed = false;
  for (const std::string& column : brought) {
    if (!row || HoldsValue(*row, column)) continue;
    TRepDataItem* from = map.StudyDataset->FieldByName(column);
    TRepDataItem* to = row->FieldByName(column);
    if (!to) continue;
    if (from->DataType == ftDateTime)
      to->SetAsDateTime(from->GetAsDateTime());
    else
      to->SetAsString(from->GetAsString());
    changed = true;
  }
  // Not written, the next object of the study gives them again: the object is stored anyway.
  if (changed && !db_.UpdateDataset("Study", *row))
    ServerLog().WarningFmt("[SaveDicomData] The attributes study %s lacked could not be written.", studyUID.c_str());
  if (!batch_) ReleaseTo(mark);
}

void TSaveDicomData::FindOrInsertStudyInBatch(TPacsDatasetDBMap& map, TFileDicomDataset& ds,
                                              const std::string& studyUID, bool patientCreated) {
  TImportBatch& batch = batch_->Batch();
  if (studyMade_) {  // pending since the patient was made
    newRows_->rows.emplace_back("Study", map.StudyDataset.get());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(batch.Mutex());
    if (batch.HasStudy(serverPatID_, studyUID)) return;
  }
  if (!batch.TryHold(StudyKey(studyUID))) Defer();
  // Whatever could make the save give its file back comes before its study is pending.
  TArrayOfPatientID given, givenByOthers;  // what the save, and other saves of the batch, give a stored patient
  if (!patientCreated) {
    if (pendingPatient_) {
      // The patient's row is not written yet: what a new study would change in it waits
      // for a later pass, when the row is stored.
      std::lock_guard<std::mutex> lock(batch.Mutex());
      if (pacsStoreOverride_ || !batch.PendingPatientHas(serverPatID_, GetPatientIDList(ds))) Defer();
    } else if (!batch.TryHoldPatients()) {
      Defer();
    } else {
      // The patient was found before the batch held the patients: a merge (its identifiers
      // find the survivor now) or a cancel (they find nobody, its row is gone) may have taken
      // it away since. The file waits for a pass that finds its patient anew.
      std::string now;
      db_.FindServerPatIDForPatientIDs(now, GetPatientIDList(ds), true);
      if (now.empty() ? !db_.RowExists("PATIENTS", {"ID"}, {serverPatID_}) : now != serverPatID_) Defer();
      given = GetPatientIDList(ds);
      WithoutIdentifiers(given, db_.PatientIDsOfOtherPatients(given, serverPatID_));
    }
  }
  {
    std::lock_guard<std::mutex> lock(batch.Mutex());
    if (batch.HasStudy(serverPatID_, studyUID) || db_.StudyExists(serverPatID_, studyUID)) return;
    // Another patient's study, made meanwhile by another save: the object joins it (a
    // save that made its patient made the study with it).
    std::string studyPatient = batch.PendingStudyPatient(studyUID);
    const bool pending = !studyPatient.empty();
    if (pending) {
      RefuseUnlessIdentifierOf(ds, studyUID, studyPatient, GetPatientIDList(ds), batch.IsPendingPatient(studyPatient),
                               studyPatient);
    } else {
      studyPatient = StoredStudyPatient(ds, studyUID, GetPatientIDList(ds));
    }
    if (!studyPatient.empty()) {
      serverPatID_ = studyPatient;
      pendingPatient_ = pending && batch.IsPendingPatient(studyPatient);
      SetField(*map.StudyDataset, "serverpatid", serverPatID_);
      return;
    }
    if (!given.empty()) {
      // One of them is a patient's the batch makes: the stored patient is not given it, which
      // the save sees once that patient is written.
      if (!batch.PendingPatient(given).empty()) Defer();
      givenByOthers = given;
      batch.AddGiven(serverPatID_, given);
      WithoutIdentifiers(givenByOthers, given);
    }
    batch.AddStudy(serverPatID_, studyUID);
    batch_->Owe();
  }
  newRows_->rows.emplace_back("Study", map.StudyDataset.get());
  if (patientCreated || pendingPatient_) return;
  UpdateKnownPatient(map, ds, true, givenByOthers);
}

void TSaveDicomData::UpdateKnownPatient(TPacsDatasetDBMap& map, TFileDicomDataset& ds, bool lockHeld,
                                        const TArrayOfPatientID& givenByOthers) {
  // Identifiers stay as they are stored; new ones are added.
  std::unique_lock<TOwnedRecursiveLock> patientLock(db_.PatientLock(), std::defer_lock);
  if (!lockHeld) patientLock.lock();
  TArrayOfPatientID ids = GetPatientIDList(ds);
  WithoutIdentifiers(ids, givenByOthers);
  const bool newIDs = !db_.AllPatientIDsExist(ids);
  TArrayOfPatientID taken;
  if (newIDs) {
    // An identifier another patient holds stays that patient's (only a merge joins two
    // patients): the object is stored with the patient it found, which is not given it.
    taken = db_.PatientIDsOfOtherPatients(ids, serverPatID_);
    for (const TDICOMPatID& id : taken) {
      ServerLog().Warning(std::string(kLog) + PatientIDInUseText(id) + " The object " + sopInstanceUID_ +
                          " is stored with patient " + serverPatID_ + ", which is not given this identifier.");
    }
    WithoutIdentifiers(ids, taken);
    db_.AddPatientIDMappings(serverPatID_, ids);
  }
  if (!newIDs && !pacsStoreOverride_) return;
  auto row = db_.GetDatasetByID("Patients", serverPatID_);
  if (!row) return;
  std::unique_ptr<TDicomDataset> stored = LoadDicomDatasetFromColumn(*row, "dicomdataset");
  if (!stored) stored = std::make_unique<TDicomDataset>();
  if (newIDs) MergePatientIDs(*stored, ds, taken);
  if (pacsStoreOverride_) {
    TDicomDataset received;
    ExtractPatientDataset(ds, received);
    const std::string oldName = FirstValue(*stored, tagPatientName), newName = FirstValue(received, tagPatientName);
    if (oldName != newName)
      ServerLog().InfoFmt("[SaveDicomData] Changing patients name form \"%s\" to \"%s\".", oldName.c_str(),
                          newName.c_str());
    for (uint32_t tag : {tagPatientID, tagIssuerOfPatientID, tagOtherPatientIDs, tagOtherPatientIDsSequence})
      if (TDataElement* e = received.FindElement(tag)) received.RemoveElement(e);
    stored->Assign(received, dsaReplace);
    if (!map.DicomSetToDBSet(*stored, *row)) throw EVexoException("Failed to update patients dataset to database.");
  }
  SetField(*row, "dicomdataset", EncodeBare(*stored));
  if (!db_.UpdateDataset("Patients", *row)) {
    ServerLog().Warning(std::string(kLog) + "Failed to update patients dataset to database.");
    if (!TCustomLocalDatabase::LastWriteRefusedValues()) passingFailure_ = kDatabaseFailed;
    throw EVexoException("Failed to update patients dataset to database.");
  }
}

std::string TSaveDicomData::FindOrInsertSeries(TPacsDatasetDBMap& map, const std::string& studyUID,
                                               const std::string& callingAETitle, bool patientCreated,
                                               bool& seriesIsNew) {
  seriesIsNew = false;
  auto existing = db_.GetDatasetByFields("DicomSeries", {"dcm20000D", "dcm20000E"}, {studyUID, seriesInstanceUID_});
  if (existing && !Field(*existing, "urlpath").empty()) return Field(*existing, "urlpath");  // known: no lock
  const size_t mark = HoldMark();
  std::unique_lock<std::mutex> inBatch;
  if (batch_) {
    TImportBatch& batch = batch_->Batch();
    if (!batch.TryHold(SeriesKey(seriesInstanceUID_))) Defer();
    inBatch = std::unique_lock<std::mutex>(batch.Mutex());
    const std::string pending = batch.PendingSeries(studyUID, seriesInstanceUID_);
    if (!pending.empty()) return pending;
  } else {
    HoldUntilSaved(SeriesKey(seriesInstanceUID_));
  }
  existing = db_.GetDatasetByFields("DicomSeries", {"dcm20000D", "dcm20000E"}, {studyUID, seriesInstanceUID_});
  if (!existing && !filingPatient_.empty()) RefuseSeriesOfAnotherPatient(studyUID);
  if (existing) {
    const std::string url = Field(*existing, "urlpath");
    if (!url.empty()) {
      ReleaseTo(mark);
      return url;
    }
  }
  const std::string rel = BuildRelDataPath(Field(*map.PatientDataset, "dcm100010"), serverPatID_,
                                           Field(*map.StudyDataset, "dcm20000D"), seriesInstanceUID_);
  const std::string url = storage_.BuildURL(rel);
  if (url.empty()) {
    passingFailure_ = kStorageFailed;
    throw EVexoException("no storage location");
  }
  if (existing) {
    ReleaseTo(mark);
    return url;
  }
  // Before anyone makes a name in the folder (the batch's other saves once they find the series).
  if (patientCreated || pendingPatient_) RecordPendingFolder(PatientFolderURL(url, serverPatID_));
  SetField(*map.SeriesDataset, "urlpath", url);
  SetField(*map.SeriesDataset, "pathid", url.size() >= 12 ? url.substr(8, 4) : std::string());
  SetField(*map.SeriesDataset, "aetitle", callingAETitle);
  newRows_->rows.emplace_back("DicomSeries", map.SeriesDataset.get());
  if (batch_) {
    batch_->Batch().AddSeries(studyUID, seriesInstanceUID_, url);
    batch_->Owe();
  }
  seriesIsNew = true;
  return url;
}

void TSaveDicomData::RecordPendingFolder(const std::string& folderURL) {
  if (folderURL.empty()) return;
  if (recordDir_.empty()) recordDir_ = StoredPatientRecordBase(storage_);
  if (recordDir_.empty() || !RecordPendingPatientFolder(recordDir_, serverPatID_, folderURL)) {
    passingFailure_ = kStorageFailed;
    throw EVexoException("The folder of a new patient could not be recorded");
  }
  if (!batch_) {
    pendingFolder_ = folderURL;
    return;
  }
  batch_->Batch().AtEnd([&db = db_, &storage = storage_, recordDir = recordDir_, serverPatID = serverPatID_,
                         folderURL](bool written) {
    if (written)
      ForgetPendingPatientFolder(recordDir, serverPatID, folderURL);
    else
      SettlePendingPatientFolder(db, storage, recordDir, serverPatID, folderURL);
  });
}

bool TSaveDicomData::CheckStoredFile(const std::string& url, const std::string& fileName, int64_t expectedSize) {
  if (!checkConsistency_) return true;
  const std::string full = url + fileName;
  if (expectedSize != -1) {
    const int64_t actual = storage_.GetFileSize(full);
    if (actual != expectedSize) {
      ServerLog().WarningFmt("[SaveDicomData] File \"%s\" has wrong size on storage. Expected: %lld; Actual: %lld.",
                             full.c_str(), static_cast<long long>(expectedSize), static_cast<long long>(actual));
      return false;
    }
  }
  auto rows = db_.SelectDatasetsReadOnly(InstanceURLSQL, {sopInstanceUID_, seriesInstanceUID_}, 10000);
  if (!rows || rows->Count() == 0) {
    ServerLog().WarningFmt("[SaveDicomData] No file found for series UID \"%s\" and uistance UID \"%s\". Expected: \"%s\".",
                           seriesInstanceUID_.c_str(), sopInstanceUID_.c_str(), full.c_str());
    return false;
  }
  for (size_t i = 0; i < rows->Count(); ++i) {
    if (Field(rows->GetItem(i), "url") == full) {
      if (i > 0) ServerLog().Info(std::string(kLog) + "More than one url found. One does match.");
      return true;
    }
  }
  ServerLog().WarningFmt("[SaveDicomData] Unexpected file url. Expected: \"%s\"; In DB: \"%s\".", full.c_str(),
                         Field(rows->GetItem(rows->Count() - 1), "url").c_str());
  return false;
}

bool TSaveDicomData::StreamedFits(TFileDicomDataset& ds, TStream* stream, int64_t startPos, bool modified) const {
  return streamed_ && stream && !modified && !SaveDeflates(compress_, ds.TransferSyntax) &&
         streamed_->Holds(stream->GetSize() - startPos) &&
         streamed_->Header() == StoredMetaHeader(ds.SOPClassUID, ds.SOPInstanceUID, ds.TransferSyntax);
}

std::string TSaveDicomData::StreamedTarget(const std::string& url, const std::string& fileName) {
  const std::string local = storage_.GetLocalFileName(url + fileName);
  if (local.empty()) return std::string();
  const std::string folder = ExtractFileDir(local);
  return ForceDirectories(folder) && streamed_->CanPublishInto(folder) ? local : std::string();
}

TSaveDicomData::TStoreSource TSaveDicomData::BuildStoreSource(TFileDicomDataset& ds, TStream* stream,
                                                             int64_t startPos, bool modified) {
  TStoreSource source;
  const bool compress = SaveDeflates(compress_, ds.TransferSyntax);
  if (!modified && stream && !compress) {
    // The received bytes as they came, behind a fresh meta header: no copy here.
    source.header = StoredMetaHeader(ds.SOPClassUID, ds.SOPInstanceUID, ds.TransferSyntax);
    source.body = stream;
    source.bodyStart = startPos;
    return source;
  }
  if (stream && !ds.SkippedData.empty()) {
    stream->SetPosition(0);
    ds.LoadSkippedData(*stream, ds.TransferSyntax);
  }
  auto out = std::make_unique<THugeStream>(kDatasetMemoryLimit);
  const TTransferSyntax keep = ds.TransferSyntax;
  if (compress) ds.TransferSyntax = TDeflatedExplicitVRLittleEndian;
  try {
    ds.SaveToStream(*out);
  } catch (...) {
    ds.TransferSyntax = keep;
    throw;
  }
  ds.TransferSyntax = keep;
  source.encoded = std::move(out);
  source.body = source.encoded.get();
  return source;
}

TDimseStatus TSaveDicomData::IntSave(TFileDicomDataset& ds, TStream* stream, int64_t startPos,
                                     const std::string& spoolFile, const std::string& callingAETitle, TMode mode) {
  if (!TransferSyntaxList().CanRead(ds.TransferSyntax) && !TransferSyntaxList().IsCompressed(ds.TransferSyntax))
    return DSFailureUnableToProcess;
  accessLogged_ = false;
  bool modified = false;
  if (mode != TMode::Import) {
    try {
      Complete(ds, modified);
    } catch (const std::exception& e) {
      ServerLog().Warning(std::string(kLog) +
                          "TSaveDicomData.IntSaveDicomData - Exception while generating data. Message: " + e.what());
      return FailureOf(e);
    }
  }
  const std::string studyUID = FirstValue(ds, tagStudyInstanceUID);
  seriesInstanceUID_ = FirstValue(ds, tagSeriesInstanceUID);
  sopInstanceUID_ = GetSOPInstanceUID(ds);
  if (studyUID.empty() || seriesInstanceUID_.empty() || sopInstanceUID_.empty()) {
    ServerLog().Warning(std::string(kLog) + "A UID is Missing. Study UID: \"" + studyUID + "\", Series UID: \"" +
                        seriesInstanceUID_ + "\", Instance UID: \"" + sopInstanceUID_ + "\"");
    return DSFailureUnableToProcess;
  }
  TDimseStatus status = DSFailureOutOfResources;
  // Held to the end of the save: the duplicate test, the repairs and the writes of
  // one instance see no other save of it.
  auto instanceLock = batch_ ? InstanceLocks().TryLock(sopInstanceUID_) : InstanceLocks().Lock(sopInstanceUID_);
  if (!instanceLock) Defer();
  // Held to the end of the save too, from before anything reads the series' folder: a
  // move of the series to another location waits for the save, and the save for a move
  // that runs, so that the file goes where the series row then points. Taken before any
  // other lock but the instance's and before the save counts in the group commit, so that
  // it never waits while it holds anything another save may wait for. A batch holds it
  // for its saves.
  // The study's lock follows, held as long: a delete of the study's last series waits for
  // the saves of the study before its row goes, and the saves that come meanwhile wait for
  // it and then make the study anew. Neither wait is longer than lockWait_: a save held
  // by a long job (a move of a big series) is answered, a failure with nothing kept.
  std::unique_ptr<TKeyedSharedLocks::TGuard> seriesLock, studyLock;
  if (batch_) {
    if (!batch_->Batch().TryHoldSeries(seriesInstanceUID_) || !batch_->Batch().TryHoldStudy(studyUID)) Defer();
  } else {
    const bool bounded = lockWait_ != std::chrono::milliseconds::max();
    seriesLock = bounded ? SeriesLocks().LockShared(seriesInstanceUID_, lockWait_)
                         : SeriesLocks().LockShared(seriesInstanceUID_);
    if (seriesLock)
      studyLock = bounded ? StudyLocks().LockShared(studyUID, lockWait_) : StudyLocks().LockShared(studyUID);
    if (!studyLock) {
      ServerLog().WarningFmt("[SaveDicomData] The %s of instance %s is held by another job for longer than %lld ms; "
                             "the object is refused and nothing of it is kept.",
                             seriesLock ? "study" : "series", sopInstanceUID_.c_str(),
                             static_cast<long long>(lockWait_.count()));
      return DSFailureOutOfResources;
    }
  }
  // The row's write transaction starts beside the duplicate test and the lookups:
  // its start writes the database header synchronously, which otherwise waited in
  // line with the file's sync. The insert is counted here; a job is needed only
  // when no transaction is started or being started already.
  struct TAnnouncedInsert {
    TDBInterface& db;
    bool counted = false;
    TJobThreads::TJob job;
    ~TAnnouncedInsert() {
      if (!counted) return;
      job.Wait();
      db.LocalDB().EndGroupInsert();
    }
  } announced{db_, false, {}};
  // A batch's save hands its rows to the batch, which writes them in one go.
  if (mode != TMode::Fast && !batch_) {
    TCustomLocalDatabase& local = db_.LocalDB();
    const bool start = local.CountGroupInsert();
    announced.counted = true;
    if (start) {
      try {
        announced.job = TJobThreads::Shared().Start([&local] { local.StartGroupCommitAhead(); });
      } catch (...) {
        // A count that asked for the start must make it: no later writer's count would.
        local.StartGroupCommitAhead();
        throw;
      }
    }
  }
  // Whether the file written while the object arrived is what the save stores: the
  // duplicate test may still change the object (a new UID), nothing else it depends on.
  const bool fits = StreamedFits(ds, stream, startPos, modified);
  // The file's hash is worked out while the duplicate test and the lookups run.
  TStoreSource source;
  std::unique_ptr<TSourceHash> hash;
  const bool sourceModified = modified;
  // A streamed file was hashed while it arrived.
  if (mode == TMode::Full && calculateFileHash_ && !fits) {
    source = BuildStoreSource(ds, stream, startPos, modified);
    hash = std::make_unique<TSourceHash>(source.header, *source.body, source.bodyStart);
  }
  TStoredInstance stored;
  if (!CheckDuplicate(ds, spoolFile, modified, status, stored)) return status;
  if (modified != sourceModified || stored.Found()) {
    // A duplicate under a new UID is another object, and a repair writes its own.
    hash.reset();
    source = TStoreSource();
  }
  if (stored.Found()) {
    // The instance's patient, for the caller's access entry.
    serverPatID_ = FindStoredStudy(db_, studyUID, GetPatientIDList(ds)).serverPatID;
    return RepairFile(ds, stream, startPos, modified, stored);
  }

  if (mode == TMode::Fast) {
    // An object of a stored study that names another patient is refused now, not once
    // the sender was told it is stored.
    StoredStudyPatient(ds, studyUID, GetPatientIDList(ds));
    const std::string url = storage_.BuildURL("FASTSTORE");
    // The sender's earlier copy of the instance waits for its import under that name: the
    // object is safe, and this copy is a duplicate as one of an indexed instance is.
    struct stat spooled {};
    const std::string taken = storage_.GetLocalFileName(url + FastStoreFileName(sopInstanceUID_, callingAETitle));
    if (!taken.empty() && ::lstat(taken.c_str(), &spooled) == 0) {
      ServerLog().Info(std::string(kLog) + "Dicom instance already waits in the spool. SOPInstanceUID: " +
                       sopInstanceUID_ + ", AETitle: " + callingAETitle);
      if (!AnswerDuplicate(ds, modified, status)) return status;
    }
    const std::string name = FastStoreFileName(sopInstanceUID_, callingAETitle);
    const std::string streamedTarget = fits && !modified ? StreamedTarget(url, name) : "";
    if (!streamedTarget.empty()) {
      if (streamed_->Publish(streamedTarget)) return DSSuccess;
      ServerLog().WarningFmt("[SaveDicomData] Unable to save dicom data. Path: %s, filename: %s.", url.c_str(),
                             name.c_str());
      return DSFailureOutOfResources;
    }
    TStoreSource spool = BuildStoreSource(ds, stream, startPos, modified);
    TStoreBuf buf(spool.header, *spool.body, spool.bodyStart, nullptr);
    std::istream in(&buf);
    if (!storage_.StoreStream(in, url, name)) {
      ServerLog().WarningFmt("[SaveDicomData] Unable to save dicom data. Path: %s, filename: %s.", url.c_str(),
                             name.c_str());
      return DSFailureOutOfResources;
    }
    return DSSuccess;
  }

  TNewRows newRows;
  struct TSaveRows {  // the rows and locks of this save end with it
    TSaveDicomData& save;
    ~TSaveRows() { save.newRows_ = nullptr; }
  } saveRows{*this};
  newRows_ = &newRows;
  // A spool import records a new patient's folder beside the spool file; any other save
  // in the storage area's root, once it makes a patient (see RecordPendingFolder).
  recordDir_ = mode == TMode::Import ? ExtractFileDir(spoolFile) + "/" : std::string();
  // A save alone settles the folder it recorded for a new patient (a batch's saves leave
  // it to the batch), however it ends, still holding the patient lock: outside the spool
  // no other save records meanwhile, so the records' folder goes when empty.
  struct TPendingFolder {
    TSaveDicomData& save;
    bool inSpool;
    bool rowsWritten = false;
    ~TPendingFolder() {
      if (save.pendingFolder_.empty()) return;
      try {
        if (rowsWritten)
          ForgetPendingPatientFolder(save.recordDir_, save.serverPatID_, save.pendingFolder_);
        else
          SettlePendingPatientFolder(save.db_, save.storage_, save.recordDir_, save.serverPatID_,
                                     save.pendingFolder_);
        if (!inSpool) RemoveEmptyRecordFolder(save.recordDir_);
      } catch (const std::exception& e) {
        ServerLog().Warning(std::string(kLog) + "Settling the folder of a new patient failed: " + e.what());
      }
      save.pendingFolder_.clear();
    }
  } pendingFolder{*this, mode == TMode::Import};
  announced_ = announced.counted;
  TFacadeDicomQueryDB queries(db_);
  TPacsDatasetDBMap map(queries);
  if (!map.DatasetToDB(ds)) {
    ServerLog().Warning(std::string(kLog) + "Error while filling map. " + map.StatusMessage);
    return DSFailureOutOfResources;
  }
  map.ResetCounters();
  bool patientCreated = false;
  serverPatID_ = FindOrInsertPatient(map, ds, studyUID, patientCreated);
  FindOrInsertStudy(map, ds, studyUID, patientCreated);
  if (!filingPatient_.empty() && serverPatID_ != filingPatient_) {
    ServerLog().WarningFmt("[SaveDicomData] The object %s of Patient ID \"%s\" is refused: it is to be filed under "
                           "patient %s, its identifiers find patient %s.",
                           sopInstanceUID_.c_str(), ownPatientID_.PatientID.c_str(), filingPatient_.c_str(),
                           serverPatID_.c_str());
    const TDICOMPatID found = PatientIDOf(serverPatID_, pendingPatient_, serverPatID_);
    RefuseForPatient("Object belongs to patient " + PatientIDText(found) + ", not " + PatientIDText(ownPatientID_));
  }
  bool seriesIsNew = false;
  const std::string url = FindOrInsertSeries(map, studyUID, callingAETitle, patientCreated, seriesIsNew);
  struct TPreview {  // a new series is queued for previews once its row is written, however the save ends
    IPreviewQueue* queue;
    const std::string* series;
    bool stored = false;
    ~TPreview() {
      try {
        if (queue && stored) queue->QueueSeries(*series);
      } catch (const std::exception& e) {
        ServerLog().Warning(std::string(kLog) + "Queueing the series for previews failed: " + e.what());
      }
    }
  } preview{seriesIsNew ? previews_ : nullptr, &seriesInstanceUID_};
  // The access entry is claimed before the file is written, so that the save knows every
  // row it is to write; a claim whose row goes unwritten is given back, however the save ends.
  struct TAccessClaim {
    std::unique_ptr<TRepDataset> row;
    std::string key;
    bool stored = false;
    bool* logged;
    ~TAccessClaim() {
      if (!row || stored) return;
      AccessLog().Forget(key);
      *logged = false;
    }
  } access{nullptr, {}, false, &accessLogged_};
  if (access_.asked) {
    access.row = AccessLog().Claim(access_.user, access_.address, serverPatID_, seriesInstanceUID_, access_.module,
                                   access_.action, atCreate, access.key);
  }
  // The new rows and the access entry go with the instance row, all of them or none.
  bool rowsRefused = false;  // the database refused the rows' values
  auto InsertRows = [&](TBaseDataset& instance) {
    newRows.rows.emplace_back("DicomInstan", &instance);
    if (access.row) newRows.rows.emplace_back("ACCESSLIST", access.row.get());
    accessLogged_ = access_.asked;
    bool stored = false;
    const bool ok = batch_ ? batch_->Submit(newRows.rows, stored) : db_.InsertDatasets(newRows.rows, &stored);
    batchFailed_ = batch_ && batch_->BatchFailed();
    // Read on the thread that wrote (a save alone's: a batch that fails is imported again alone).
    rowsRefused = !ok && !stored && !batch_ && TCustomLocalDatabase::LastWriteRefusedValues();
    access.stored = preview.stored = stored;
    return ok;
  };

  const std::string fileName = EscapeUIDForPath(sopInstanceUID_) + ".dcm";
  TBaseDataset& inst = *map.InstanceDataset;
  SetField(inst, "filename", fileName);
  const std::string local = storage_.GetLocalFileName(url + fileName);
  bool written = false;
  bool inserted = false;
  // An object the import did not change (no new UID) is the spool file under a second name.
  const bool linkSpool = mode == TMode::Import && !modified;
  if (linkSpool) {
    written = LinkSpoolFile(storage_, spoolFile, url, fileName) != TSpoolLink::Failed;
    if (!written) {
      ServerLog().WarningFmt("[SaveDicomData] Unable to save dicom data. Path: %s, filename: %s.", url.c_str(),
                             fileName.c_str());
      return FailedOutside(kStorageFailed);
    }
    announced.job.Wait();
    inserted = InsertRows(inst);
  } else {
    // No row names this file (the duplicate test found none, under the instance's
    // lock): a file there is what a crash after the file and before the row left,
    // and the new save takes its place.
    struct stat st {};
    if (!local.empty() && ::lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ServerLog().WarningFmt("[SaveDicomData] A file without its row is replaced: %s.", local.c_str());
      ::unlink(local.c_str());
    }
    // The file written while the object arrived needs only its name. Its hash is known
    // even where it cannot be moved there and the same bytes are written anew.
    const bool streamedFits = fits && !modified;
    const std::string streamedTarget = streamedFits ? StreamedTarget(url, fileName) : "";
    if (streamedTarget.empty() && !source.body) source = BuildStoreSource(ds, stream, startPos, modified);
    if (streamedFits && calculateFileHash_)
      SetField(inst, "filehash", streamed_->Hash());
    else if (calculateFileHash_ && !hash)
      hash = std::make_unique<TSourceHash>(source.header, *source.body, source.bodyStart);
    // The row's hash; false (logged) when the object could not be read to its end.
    auto hashReady = [&] {
      if (!hash) return true;
      const std::string& fileHash = hash->Get();
      if (fileHash.empty()) {
        ServerLog().Warning(std::string(kLog) + "The object could not be read to its end.");
        return false;
      }
      SetField(inst, "filehash", fileHash);
      return true;
    };
    // A hash that reads the stream must be done before the file is written from it.
    if (hash && !hash->InPlace() && !hashReady()) return DSProcessingFailure;
    std::unique_ptr<TStoreBuf> buf;
    if (streamedTarget.empty()) {
      buf = std::make_unique<TStoreBuf>(source.header, *source.body, source.bodyStart, nullptr);  // rewinds the body
      SetField(inst, "filesize", std::to_string(buf->Size()));
    } else {
      SetField(inst, "filesize", std::to_string(streamed_->FileSize()));
    }
    // An instance row alone is inserted beside while the file is written and made durable
    // on this thread, whose copy block is kept for the next save of the association; the
    // row waits only for the hash. Success is answered only when both are done; a crash
    // in between leaves a row without its file or a file without its row, which the next
    // save of the instance repairs, and a file that fails takes its row back. Rows made
    // beside it (a new patient, study or series, an access entry) are written only once
    // the file is durable: other saves find and use them as soon as they are committed,
    // so they could not be taken back when the file then failed (a full disk).
    auto insert = [&] {
      try {
        announced.job.Wait();
        inserted = hashReady() && InsertRows(inst);
      } catch (const std::exception& e) {
        ServerLog().Warning(std::string(kLog) + "Exception while adding the instance row: " + e.what());
        inserted = false;
      }
    };
    const bool rowAlone = newRows.rows.empty() && !access.row;
    TJobThreads::TJob inserter;
    if (rowAlone) inserter = TJobThreads::Shared().Start(insert);
    try {
      if (buf) {
        std::istream in(buf.get());
        written = storage_.StoreStream(in, url, fileName);
      } else {
        written = streamed_->Publish(streamedTarget);
        if (!written) {
          // A rename the file system refuses (a series folder on another mount of the
          // same disk answers EXDEV): the same bytes are written from the received object.
          ServerLog().WarningFmt("[SaveDicomData] The received file could not be moved to \"%s\"; it is written anew.",
                                 streamedTarget.c_str());
          source = BuildStoreSource(ds, stream, startPos, modified);
          TStoreBuf again(source.header, *source.body, source.bodyStart, nullptr);
          std::istream in(&again);
          written = storage_.StoreStream(in, url, fileName);
        }
      }
    } catch (const std::exception& e) {
      ServerLog().Warning(std::string(kLog) + "Exception while writing the file: " + e.what());
      written = false;
    }
    inserter.Wait();
    if (!rowAlone && written) insert();
    if (!written) {
      ServerLog().WarningFmt("[SaveDicomData] Unable to save dicom data. Path: %s, filename: %s.", url.c_str(),
                             fileName.c_str());
      // The row must not stay without its file; where its removal fails, the next
      // save of the instance finds the file missing and stores it again.
      if (inserted && !db_.DeleteDataset("DicomInstan", Field(inst, "id")))
        ServerLog().Warning(std::string(kLog) + "The row of an unwritten file could not be removed.");
      return FailedOutside(kStorageFailed);
    }
  }
  // A row that committed locally while its insert reported a failure (only its replication
  // failed) is this save's: under the instance's lock no other save wrote it. It keeps the
  // file and the save is answered as stored once the test below passes.
  if (!inserted && db_.InstanceExists(seriesInstanceUID_, sopInstanceUID_)) {
    ServerLog().Warning(std::string(kLog) + "The instance row was stored locally; the file stays.");
    inserted = true;
  }
  pendingFolder.rowsWritten = inserted;
  if (inserted) {
    if (CheckStoredFile(url, fileName, linkSpool ? -1 : std::stoll(Field(inst, "filesize")))) {
      status = DSSuccess;
    } else {
      // Answered as a failure, the object must not stay: the sender sends it again and
      // would meet a duplicate whose file is not what it sent. Its row and the file this
      // save wrote go (the rows it made beside, a patient, study or series, stay for the
      // next save). A spool file keeps the object under its spool name.
      ServerLog().Error(std::string(kLog) + "DB File Consistancy test failed.");
      passingFailure_ = kStorageFailed;
      if (!db_.DeleteDataset("DicomInstan", Field(inst, "id")))
        ServerLog().Warning(std::string(kLog) + "The row of a file that failed its test could not be removed.");
      else if (!local.empty())
        ::unlink(local.c_str());
    }
  } else {
    ServerLog().Warning(std::string(kLog) + "Failed to add dataset to database.");
    if (!rowsRefused) passingFailure_ = kDatabaseFailed;
    // The file was written or linked there by this save (the store never replaces
    // one): without its row it would only block a retry, so it goes again. A spool
    // file keeps the object under its spool name.
    if (!local.empty()) ::unlink(local.c_str());
  }
  return status;
}

TDimseStatus TSaveDicomData::FailedOutside(const char* cause) {
  passingFailure_ = cause;
  return DSFailureOutOfResources;
}

TDimseStatus TSaveDicomData::RepairFile(TFileDicomDataset& ds, TStream* stream, int64_t startPos, bool modified,
                                        const TStoredInstance& stored) {
  const std::string local = storage_.GetLocalFileName(stored.url + stored.fileName);
  if (local.empty()) return FailedOutside(kStorageFailed);
  TStoreSource source = BuildStoreSource(ds, stream, startPos, modified);
  TDigest digest(TDigest::TAlgorithm::SHA256);
  TStoreBuf buf(source.header, *source.body, source.bodyStart, &digest);
  std::istream in(&buf);
  const std::string size = std::to_string(buf.Size());
  // A replaced file stays until the new one is durable; a damaged one is not the row's file.
  if (!stored.replace) ::unlink(local.c_str());
  if (stored.replace ? !storage_.ReplaceFile(in, stored.url + stored.fileName)
                     : !storage_.StoreStream(in, stored.url, stored.fileName)) {
    ServerLog().WarningFmt("[SaveDicomData] Unable to save dicom data. Path: %s, filename: %s.", stored.url.c_str(),
                           stored.fileName.c_str());
    return FailedOutside(kStorageFailed);
  }
  const std::string hash = HexEncode(digest.Final(), true);
  if (size != stored.size || (!stored.hash.empty() && !SameText(hash, stored.hash))) {
    auto row = db_.GetDatasetByID("DicomInstan", stored.id);
    if (!row) return FailedOutside(kDatabaseFailed);
    SetField(*row, "filesize", size);
    if (calculateFileHash_ || !stored.hash.empty()) SetField(*row, "filehash", hash);
    if (!db_.UpdateDataset("DicomInstan", *row)) return FailedOutside(kDatabaseFailed);
  }
  ServerLog().InfoFmt(stored.replace ? "[SaveDicomData] Instance %s was replaced by the object sent under its UID."
                                      : "[SaveDicomData] The file of instance %s was stored again.",
                      sopInstanceUID_.c_str());
  return DSSuccess;
}

}  // namespace vexo
