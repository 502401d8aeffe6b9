#include "storage/StoredFileRewrites.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <streambuf>

#include "base/Crypto.h"
#include "base/FileUtils.h"
#include "base/Log.h"
#include "base/RequestCancel.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DicomDBFind.h"
#include "dicom/Charset.h"
#include "dicom/DataElement.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/SequenceElement.h"
#include "dicom/Stream.h"
#include "dicom/Uid.h"
#include "storage/StorageRecords.h"
#include "storage/KeyedLocks.h"

namespace vexo {

namespace {

constexpr const char* kRewriteFolder = "REWRITES";
constexpr const char* kRewriteLog = "[StoredFileRewrite] ";
constexpr int64_t kRewriteMemoryLimit = 16 * 1024 * 1024;
// Dates and times as the rows keep them: a millisecond is finer than any of them.
constexpr double kSameTime = 1.0 / 86400000.0;

// Reads a TStream as a standard stream (for the store, which seeks to the start).
class TRewriteStreamReader : public std::streambuf {
 public:
  explicit TRewriteStreamReader(TStream& stream) : stream_(stream) {}

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const int64_t buffered = egptr() - gptr();
    TSeekOrigin origin = dir == std::ios_base::beg ? soBeginning : dir == std::ios_base::end ? soEnd : soCurrent;
    if (origin == soCurrent) off -= buffered;
    setg(buffer_, buffer_, buffer_);
    const int64_t at = stream_.Seek(off, origin);
    return at < 0 ? pos_type(off_type(-1)) : pos_type(at);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
  int_type underflow() override {
    const int64_t n = stream_.Read(buffer_, sizeof(buffer_));
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  TStream& stream_;
  char buffer_[65536];
};

const std::vector<TStoredAttribute>& StudyAttributes() {
  static const std::vector<TStoredAttribute> list = {
      {tagStudyDate, "dcm080020", TStoredValueKind::Date},
      {tagStudyTime, "dcm080030", TStoredValueKind::Time},
      {tagStudyID, "dcm200010", TStoredValueKind::Text},
      {tagAccessionNumber, "dcm080050", TStoredValueKind::Text},
      {tagReferringPhysicianName, "dcm080090", TStoredValueKind::PersonName},
      {tagStudyDescription, "dcm081030", TStoredValueKind::Text}};
  return list;
}

const std::vector<TStoredAttribute>& SeriesAttributes() {
  static const std::vector<TStoredAttribute> list = {
      {tagSeriesDate, "dcm080021", TStoredValueKind::Date},
      {tagSeriesTime, "dcm080031", TStoredValueKind::Time},
      {tagSeriesDescription, "dcm08103E", TStoredValueKind::Text},
      {tagProtocolName, "dcm181030", TStoredValueKind::Text},
      {tagBodyPartExamined, "dcm180015", TStoredValueKind::Text},
      {tagPatientPosition, "dcm185100", TStoredValueKind::Text}};
  return list;
}

std::string RewriteElementBytes(TDataElement& element) {
  TMemoryStream out;
  element.SaveToStream(out, TExplicitVRLittleEndian);
  return std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
}

bool SameElement(TDataElement& have, TDataElement& want);

bool SameItems(TDicomDataset& have, TDicomDataset& want) {
  if (have.GetCount() != want.GetCount()) return false;
  for (int i = 0; i < have.GetCount(); ++i) {
    TDataElement* a = have.GetElement(i);
    TDataElement* b = want.GetElement(i);
    if (a->Header.Tag != b->Header.Tag || !SameElement(*a, *b)) return false;
  }
  return true;
}

// Whether the file's element holds the wanted value: dates and times by their value (to
// the millisecond), sequences item by item, everything else by its encoded bytes.
bool SameElement(TDataElement& have, TDataElement& want) {
  auto* haveTime = dynamic_cast<TDateTimeDataElement*>(&have);
  auto* wantTime = dynamic_cast<TDateTimeDataElement*>(&want);
  if (haveTime && wantTime) {
    if (have.Header.VR != want.Header.VR || haveTime->Values.size() != wantTime->Values.size() ||
        haveTime->Status != desOK)
      return false;
    for (size_t i = 0; i < haveTime->Values.size(); ++i)
      if (std::fabs(haveTime->Values[i] - wantTime->Values[i]) >= kSameTime) return false;
    return true;
  }
  auto* haveItems = dynamic_cast<TSequenceDataElement*>(&have);
  auto* wantItems = dynamic_cast<TSequenceDataElement*>(&want);
  if (haveItems && wantItems) {
    if (have.GetCount() != want.GetCount()) return false;
    for (int i = 0; i < have.GetCount(); ++i)
      if (!SameItems(*have.GetItem(i), *want.GetItem(i))) return false;
    return true;
  }
  return RewriteElementBytes(have) == RewriteElementBytes(want);
}

bool ParseRewriteKind(const std::string& text, TRewriteKind& kind) {
  for (TRewriteKind k : {TRewriteKind::Patient, TRewriteKind::Study, TRewriteKind::Series})
    if (text == RewriteKindName(k)) {
      kind = k;
      return true;
    }
  return false;
}

// The record's rewrite; false when the text names none.
bool ParseRewriteRecord(const std::string& text, TPendingRewrite& rewrite) {
  const std::vector<std::string> lines = Split(text, '\n');
  if (lines.size() < 3 || !ParseRewriteKind(lines[0], rewrite.Kind) || lines[1].empty()) return false;
  rewrite.Key = lines[1];
  for (const std::string& word : Split(lines[2], ' ')) {
    if (word.empty()) continue;
    if (word.size() != 8 || !IsHexString(word)) return false;
    rewrite.Tags.push_back(HexToTag(word));
  }
  return true;
}

std::string DescribeRewrite(const TPendingRewrite& rewrite) {
  return std::string(RewriteKindName(rewrite.Kind)) + " " + rewrite.Key;
}

// The stored instances of the rewrite: url path of the series, file name, series and SOP
// Instance UID.
std::unique_ptr<TBaseDataList> ListRewriteInstances(TDBInterface& db, const TPendingRewrite& rewrite) {
  std::string sql =
      "select se.URLPATH, i.FILENAME, i.DCM20000E, i.DCM080018 from DICOMINSTAN i "
      "inner join DICOMSERIES se on (i.DCM20000E = se.DCM20000E) ";
  switch (rewrite.Kind) {
    case TRewriteKind::Patient:
      sql += "inner join STUDY st on (se.DCM20000D = st.DCM20000D) where st.SERVERPATID = :0";
      break;
    case TRewriteKind::Study:
      sql += "where se.DCM20000D = :0";
      break;
    case TRewriteKind::Series:
      sql += "where i.DCM20000E = :0";
      break;
  }
  return db.SelectDatasets(sql, {rewrite.Key}, std::numeric_limits<int32_t>::max());
}

enum class TFileResult { InLine, Rewritten, Skipped, Failed };

// One instance, under its lock: the change as the rows hold it now, the file rewritten
// when it differs, the instance row given the file's size and hash where they differ.
TFileResult RewriteOne(TDBInterface& db, TStorageControler& storage, const TPendingRewrite& rewrite,
                       const std::string& urlPath, const std::string& seriesUID, const std::string& sopUID,
                       const std::string& logPrefix) {
  auto lock = InstanceLocks().Lock(sopUID);
  // A move of the series to another location copies its files: one rewritten meanwhile
  // would be left behind. Its folder is read again under the lock (a move may have changed it).
  auto seriesLock = SeriesLocks().LockShared(seriesUID);
  auto instance = db.GetDatasetByFields("DICOMINSTAN", {"dcm20000e", "dcm080018"}, {seriesUID, sopUID});
  if (!instance) return TFileResult::Skipped;  // deleted meanwhile, with its file
  auto change = BuildStoredFileChange(db, rewrite);
  if (!change) return TFileResult::Skipped;  // the patient, study or series is gone
  auto series = db.GetDatasetByField("DICOMSERIES", "DCM20000E", seriesUID);
  const std::string url = (series ? RowFieldText(*series, "urlpath") : urlPath) + RowFieldText(*instance, "filename");
  auto in = storage.GetFileStream(url);
  if (!in) {
    ServerLog().Warning(logPrefix + " - Failed to load data. URL: " + url);
    return TFileResult::Failed;
  }
  auto source = ReadIntoHugeStream(*in, kRewriteMemoryLimit);
  in.reset();
  TFileDicomDataset file;
  file.LoadFromStream(*source, false);
  if (file.Status != DdsOK && file.Status != DdsWarningInDataELement && file.Status != DdsWarningMetaHeader) {
    ServerLog().Warning(logPrefix + " - Failed to read the file. URL: " + url);
    return TFileResult::Failed;
  }
  int64_t size = source->GetSize();
  std::string hash;
  const bool rewritten = change->ApplyTo(file);
  if (rewritten) {
    THugeStream out(kRewriteMemoryLimit);
    file.SaveToStream(out);
    size = out.GetSize();
    hash = StreamSHA256Hex(out);
    out.Seek(0, soBeginning);
    TRewriteStreamReader reader(out);
    std::istream replacement(&reader);
    if (!storage.ReplaceFile(replacement, url)) {
      ServerLog().Warning(logPrefix + " - Failed to replace the file. URL: " + url);
      return TFileResult::Failed;
    }
  } else {
    hash = StreamSHA256Hex(*source);
  }
  TRepDataItem* sizeItem = instance->FieldByName("filesize");
  TRepDataItem* hashItem = instance->FieldByName("filehash");
  const bool rowInLine = sizeItem && hashItem && sizeItem->HasValue && sizeItem->GetAsInteger() == size &&
                         (!hashItem->HasValue || hashItem->GetAsString().empty() ||
                          UpperCase(hashItem->GetAsString()) == UpperCase(hash));
  if (rewritten || !rowInLine) {
    if (sizeItem) sizeItem->SetAsInteger(size);
    if (hashItem) hashItem->SetAsString(hash);
    if (!db.UpdateDataset("DICOMINSTAN", *instance)) {
      ServerLog().Warning(logPrefix + " - Failed to update the instance row. URL: " + url);
      return TFileResult::Failed;
    }
  }
  return rewritten ? TFileResult::Rewritten : TFileResult::InLine;
}

}  // namespace

const char* RewriteKindName(TRewriteKind kind) {
  switch (kind) {
    case TRewriteKind::Study:
      return "study";
    case TRewriteKind::Series:
      return "series";
    default:
      return "patient";
  }
}

const std::vector<TStoredAttribute>& EditableAttributes(TRewriteKind kind) {
  static const std::vector<TStoredAttribute> none;
  switch (kind) {
    case TRewriteKind::Study:
      return StudyAttributes();
    case TRewriteKind::Series:
      return SeriesAttributes();
    default:
      return none;
  }
}

const TStoredAttribute* FindEditableAttribute(TRewriteKind kind, uint32_t tag) {
  for (const auto& attribute : EditableAttributes(kind))
    if (attribute.tag == tag) return &attribute;
  return nullptr;
}

TStoredFileChange::TStoredFileChange() { values_.AddNewElement(tagSpecificCharacterSet)->AddString("ISO_IR 192"); }

bool TStoredFileChange::ApplyTo(TFileDicomDataset& file) {
  TDicomDataset encoded;
  encoded.Assign(values_, dsaAdd);
  ConvertDatasetFromUTF8(encoded, file.FindElement(tagSpecificCharacterSet));
  // The file keeps its own character set: the values are written in it.
  if (TDataElement* cs = encoded.FindElement(tagSpecificCharacterSet)) encoded.RemoveElement(cs);
  bool changed = false;
  for (uint32_t tag : cleared_) {
    if (encoded.FindElement(tag)) continue;
    if (TDataElement* old = file.FindElement(tag)) {
      file.RemoveElement(old);
      changed = true;
    }
  }
  for (int i = 0; i < encoded.GetCount(); ++i) {
    TDataElement* want = encoded.GetElement(i);
    TDataElement* have = file.FindElement(want->Header.Tag);
    if (have && SameElement(*have, *want)) continue;
    changed = true;
    // A value replaces the file's values in the file's element, which keeps its VR; a
    // sequence is replaced whole, so that no item of the old one stays.
    if (have && !dynamic_cast<TSequenceDataElement*>(have)) {
      have->AssignValues(*want, dsaReplace);
      continue;
    }
    if (have) file.RemoveElement(have);
    file.AddElement(want->Clone());
  }
  return changed;
}

std::unique_ptr<TStoredFileChange> BuildStoredFileChange(TDBInterface& db, const TPendingRewrite& rewrite) {
  auto change = std::make_unique<TStoredFileChange>();
  if (rewrite.Kind == TRewriteKind::Patient) {
    auto row = db.GetDatasetByID("Patients", rewrite.Key);
    if (!row) return nullptr;
    change->Cleared().push_back(tagOtherPatientIDsSequence);
    auto stored = LoadDicomDatasetFromColumn(*row, "dicomdataset");
    if (!stored) return change;
    ConvertDatasetToUTF8(*stored);
    for (uint32_t tag : {tagServerPatID, tagSpecificCharacterSet})
      if (TDataElement* e = stored->FindElement(tag)) stored->RemoveElement(e);
    change->Values().Assign(*stored, dsaAdd);
    return change;
  }
  const bool study = rewrite.Kind == TRewriteKind::Study;
  auto row = db.GetDatasetByFields(study ? "study" : "dicomseries", {study ? "dcm20000D" : "dcm20000E"},
                                   {rewrite.Key});
  if (!row) return nullptr;
  for (uint32_t tag : rewrite.Tags) {
    const TStoredAttribute* attribute = FindEditableAttribute(rewrite.Kind, tag);
    TRepDataItem* item = attribute ? row->FieldByName(attribute->column) : nullptr;
    if (!item || !item->HasValue) continue;
    const bool dated = attribute->kind == TStoredValueKind::Date || attribute->kind == TStoredValueKind::Time;
    if (!dated && item->GetAsString().empty()) continue;
    TDataElement* element = change->Values().AddNewElement(tag);
    if (dated)
      element->AddDateTime(item->GetAsDateTime());
    else
      element->AddString(item->GetAsString());
  }
  return change;
}

std::string RecordPendingRewrite(TStorageControler& storage, const TPendingRewrite& rewrite) {
  // The record is the edit's first write: from here the request runs to its end.
  BeginRequestWrite();
  if (rewrite.Key.empty() || rewrite.Key.find_first_of("\r\n") != std::string::npos)
    throw EStoredFileRewrite("The rewrite names no " + std::string(RewriteKindName(rewrite.Kind)) + ".");
  std::string text = std::string(RewriteKindName(rewrite.Kind)) + "\n" + rewrite.Key + "\n";
  for (size_t i = 0; i < rewrite.Tags.size(); ++i) text += (i ? " " : "") + TagToHex(rewrite.Tags[i]);
  text += "\n";
  std::string error;
  const std::string path = WriteStorageRecord(
      storage, kRewriteFolder, std::string(RewriteKindName(rewrite.Kind)) + "-" + RandomHex(16, false), text, error);
  if (path.empty()) throw EStoredFileRewrite(error);
  return path;
}

void ForgetPendingRewrite(const std::string& record) { ForgetStorageRecord(record); }

std::vector<std::string> PendingRewriteRecords(TStorageControler& storage) {
  return StorageRecords(storage, kRewriteFolder);
}

namespace {

struct TObserverSlot {
  std::mutex lock;
  TRewriteFileObserver observer;
};

TObserverSlot& ObserverSlot() {
  static TObserverSlot slot;
  return slot;
}

void NotifyFileVisited(const TPendingRewrite& rewrite, int64_t visited) {
  TRewriteFileObserver observer;
  {
    std::lock_guard<std::mutex> guard(ObserverSlot().lock);
    observer = ObserverSlot().observer;
  }
  if (observer) observer(rewrite, visited);
}

}  // namespace

void SetRewriteFileObserver(TRewriteFileObserver observer) {
  std::lock_guard<std::mutex> guard(ObserverSlot().lock);
  ObserverSlot().observer = std::move(observer);
}

TRewriteCount RewriteStoredFiles(TDBInterface& db, TStorageControler& storage, const TPendingRewrite& rewrite,
                                 const std::string& logPrefix, const std::function<bool()>& stopRequested) {
  TRewriteCount count;
  std::unique_ptr<TBaseDataList> rows;
  try {
    rows = ListRewriteInstances(db, rewrite);
  } catch (const std::exception& e) {
    ServerLog().Warning(logPrefix + " - The stored files of " + DescribeRewrite(rewrite) + " could not be listed: " +
                        e.what());
    count.Listed = false;
    return count;
  }
  count.Files = static_cast<int64_t>(rows->Count());
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    TFileResult result = TFileResult::Failed;
    try {
      result = RewriteOne(db, storage, rewrite, RowFieldText(row, "urlpath"), RowFieldText(row, "dcm20000e"),
                          RowFieldText(row, "dcm080018"), logPrefix);
    } catch (const std::exception& e) {
      ServerLog().Warning(logPrefix + " - Failed to rewrite the file of instance " + RowFieldText(row, "dcm080018") +
                          ": " + e.what());
    }
    count.Rewritten += result == TFileResult::Rewritten;
    count.Failed += result == TFileResult::Failed;
    count.Visited = static_cast<int64_t>(i + 1);
    NotifyFileVisited(rewrite, count.Visited);
    if (count.Visited < count.Files && stopRequested && stopRequested()) {
      count.Stopped = true;
      break;
    }
  }
  return count;
}

namespace {

// The edit as a job of the study it changes (the series' study for a series), or of the
// patient; EJobRunning when another job holds it.
std::unique_ptr<TKeyedJobs::TJob> BeginEditJob(TDBInterface& db, const TPendingRewrite& rewrite) {
  std::string key;
  switch (rewrite.Kind) {
    case TRewriteKind::Patient:
      key = PatientJobKey(rewrite.Key);
      break;
    case TRewriteKind::Study:
      key = StudyJobKey(rewrite.Key);
      break;
    case TRewriteKind::Series: {
      auto series = db.GetDatasetByField("DICOMSERIES", "DCM20000E", rewrite.Key);
      key = series ? StudyJobKey(RowFieldText(*series, "dcm20000d")) : "series " + rewrite.Key;
      break;
    }
  }
  auto job = StudyJobs().Begin("The edit of " + std::string(RewriteKindName(rewrite.Kind)) + " \"" + rewrite.Key +
                               "\"");
  std::string running;
  if (!job->Hold(key, running)) throw EJobRunning(running);
  return job;
}

}  // namespace

TStoredEdit EditRowsAndStoredFiles(TDBInterface& db, TStorageControler& storage, const TPendingRewrite& rewrite,
                                   const std::function<bool()>& writeRows, const std::string& logPrefix) {
  TStoredEdit edit;
  const auto job = BeginEditJob(db, rewrite);
  const std::string record = RecordPendingRewrite(storage, rewrite);
  try {
    edit.Saved = writeRows();
  } catch (...) {
    ForgetPendingRewrite(record);
    throw;
  }
  if (!edit.Saved) {
    ForgetPendingRewrite(record);
    return edit;
  }
  edit.Files = RewriteStoredFiles(db, storage, rewrite, logPrefix);
  if (edit.Files.Complete())
    ForgetPendingRewrite(record);
  else
    ServerLog().Warning(logPrefix + " - The stored files of " + DescribeRewrite(rewrite) +
                        " are not all rewritten; the server completes them at its next start.");
  return edit;
}

TRewriteCompletion CompletePendingRewrites(TDBInterface& db, TStorageControler& storage,
                                           const std::function<bool()>& stopRequested) {
  TRewriteCompletion done;
  for (const std::string& record : PendingRewriteRecords(storage)) {
    if (stopRequested && stopRequested()) {
      done.Stopped = true;
      ServerLog().Warning(std::string(kRewriteLog) +
                          "The server is stopping: the rewrites left are completed at the next start.");
      break;
    }
    ++done.Records;
    TPendingRewrite rewrite;
    std::string text;
    try {
      text = LoadFileToString(record);
    } catch (const std::exception& e) {
      ServerLog().Warning(std::string(kRewriteLog) + "The record " + record + " could not be read: " + e.what());
      continue;
    }
    if (!ParseRewriteRecord(text, rewrite)) {
      ServerLog().Warning(std::string(kRewriteLog) + "The record " + record + " names no rewrite; it is removed.");
      ForgetPendingRewrite(record);
      continue;
    }
    const TRewriteCount count =
        RewriteStoredFiles(db, storage, rewrite, kRewriteLog + std::string("Completion"), stopRequested);
    done.Rewritten += count.Rewritten;
    done.Failed += count.Failed;
    if (count.Stopped) {
      done.Stopped = true;
      ServerLog().WarningFmt("%sThe server is stopping: the rewrite of the stored files of %s ends after %lld of "
                             "%lld files; the next start completes it.",
                             kRewriteLog, DescribeRewrite(rewrite).c_str(), static_cast<long long>(count.Visited),
                             static_cast<long long>(count.Files));
      break;
    }
    if (count.Complete()) {
      ForgetPendingRewrite(record);
      ++done.Completed;
      ServerLog().InfoFmt("%sCompleted the rewrite of the stored files of %s: %lld of %lld files rewritten, the "
                          "others were in line.",
                          kRewriteLog, DescribeRewrite(rewrite).c_str(), static_cast<long long>(count.Rewritten),
                          static_cast<long long>(count.Files));
    } else if (!count.Listed) {
      ServerLog().WarningFmt("%sThe stored files of %s could not be listed; the next start tries again.", kRewriteLog,
                             DescribeRewrite(rewrite).c_str());
    } else {
      ServerLog().WarningFmt("%sThe stored files of %s are not all rewritten: %lld of %lld left; the next start "
                             "tries again.",
                             kRewriteLog, DescribeRewrite(rewrite).c_str(), static_cast<long long>(count.Failed),
                             static_cast<long long>(count.Files));
    }
  }
  return done;
}

}  // namespace vexo
