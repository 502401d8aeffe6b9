/*
 * Turns stored series into preview files on a background thread. Savers append series UIDs to a
 * mutex-guarded queue and set an event; the woken thread first sweeps the database if the last
 * sweep is over an hour old, then takes the UIDs one by one, waits for each series to settle,
 * renders one instance and records the outcome in the series row. That row gets the image word
 * before rendering and a final value afterwards, so a later sweep passes over a series already in
 * work. The database and storage have to be set before the thread starts.
 */
#include "storage/PreviewCreator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "db/DBInterface.h"
#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/SOPClass.h"
#include "dicom/Uid.h"
#include "imaging/DicomImage.h"
#include "imaging/FPImageConverter.h"
#include "imaging/VideoConverter.h"
#include "base/Exceptions.h"
#include "base/FileUtils.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "storage/KeyedLocks.h"

namespace vexo {

namespace {

constexpr const char* kPreviewLog = "[DBPreviewCreator] ";
constexpr const char* kImagePreviewLog = "[DBPreviewCreator] TDicomImagePreview.BuildPreview - ";

// Compares enum positions, so it holds only while the video syntaxes stay together between these
// two enumerators.
bool IsVideoTransferSyntax(TTransferSyntax ts) { return ts >= TMPEG2MainProfileMainLevel && ts <= THEVCH265Main10Profile51; }

const TSOPClass* PreviewSOPClass(const std::string& uid) { return StorageSOPClassList().FindByUID(uid); }

// A date-time of the database in milliseconds, rounded.
long long PreviewMs(TDateTime days) { return std::llround(days * 86400000.0); }

// The stored object opened read-only; null when it cannot be opened.
std::unique_ptr<TStream> OpenPreviewSource(const std::string& localFile) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program this process starts.
  int fd = ::open(localFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<TFileStream>(fd);
}

}  // namespace

// ---- one object ----

std::unique_ptr<TMemoryStream> TDicomImagePreview::BuildPreview(TStream& stream, int size) {
  try {
    stream.Seek(0, soBeginning);
    TFileDicomDataset meta;
    meta.LoadMetaHeader(stream);
    const TSOPClass* cls = PreviewSOPClass(meta.SOPClassUID);
    if (!cls) ServerLog().Info(std::string(kImagePreviewLog) + "Unknown SOP class: " + meta.SOPClassUID);
    // Video is recognised by its transfer syntax, not only by its class: an object of an unknown
    // class still gets a thumbnail if its pixel data is a video stream.
    const bool video = IsVideoTransferSyntax(meta.TransferSyntax);
    if (video || (cls && (cls->MediaType == mtImage || cls->MediaType == mtVideo))) {
      // The header read has moved the position, and the full load needs the object from its start.
      // Objects without a picture never get this far, so their content is not loaded.
      stream.Seek(0, soBeginning);
      TFileDicomDataset ds;
      ds.LoadFromStream(stream, false);
      if (video) return BuildVideoPreview(ds, size);
      if (ds.Status != DdsFailed) return BuildImagePreview(ds, size);
      return nullptr;
    }
    ServerLog().Info(std::string(kImagePreviewLog) + "None image media type found.");
    if (cls) ServerLog().Info(std::string(kImagePreviewLog) + "Media type: " + MediaTypeNames[cls->MediaType]);
  } catch (const std::exception& e) {
    ServerLog().Info(std::string(kPreviewLog) + "Error while creating dicom preview 2. Message: " + e.what());
  }
  return nullptr;
}

std::unique_ptr<TMemoryStream> TDicomImagePreview::BuildImagePreview(TDicomDataset& dataset, int size) {
  TDicomDataset* source = &dataset;
  bool icon = false;
  if (TDataElement* seq = dataset.FindElement(tagIconImageSequence); seq && seq->GetCount() > 0) {
    // The icon is an item inside dataset and stays owned by it. Once it is chosen, a failure to
    // decode it ends in null; the main image is not tried instead.
    source = seq->GetItem(0);
    icon = true;
  }
  std::unique_ptr<TDicomImage> image;
  try {
    image = std::make_unique<TDicomImage>(source, false);
  } catch (const std::exception& e) {
    ServerLog().Info(std::string(kImagePreviewLog) +
                     (icon ? "Exception while creating dicom image from preview. Message:  "
                           : "Exception while creating dicom image from main dataset. Message:  ") +
                     e.what());
    return nullptr;
  }
  try {
    TFPImageConverter converter(*image);
    if (!icon) {
      converter.SetWidth(size);
      converter.SetHeight(size);
    }
    converter.SetBurnInOverlay(true);
    return converter.SaveToJpeg(90);
  } catch (const std::exception&) {
    // Not logged here: null is the whole report, and the creator writes its own warning with the
    // series UID.
    return nullptr;
  }
}

std::unique_ptr<TMemoryStream> TDicomImagePreview::BuildVideoPreview(TDicomDataset& dataset, int size) {
  std::shared_ptr<TVideoConverter> converter = GlobalVideoConverter();
  auto* pixels = dynamic_cast<TImageDataElement*>(dataset.FindElement(tagPixelData));
  // A missing pixel data element passes through the dynamic_cast as null, so this one test covers
  // absent, non-image and empty pixel data.
  if (!converter || !pixels || pixels->Fragments.empty()) return nullptr;
  const std::string dir = GetTempDirectory(false);
  if (dir.empty()) return nullptr;
  struct TRemoveDir {
    std::string path;
    ~TRemoveDir() { RemoveTempDirectory(path); }
  } removeDir{dir};
  // The guard above removes the folder on every return from here on. The thumbnail is returned as
  // a memory stream, so it outlives the files it was made from.
  const std::string temp = WithTrailingSlash(dir);
  // A video is one frame whose fragments together are the stream.
  {
    // The enclosing block ends the output stream's life before the converter is given the file's
    // path.
    int fd = ::open((temp + "video.mpg").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    TFileStream out(fd);
    for (const auto& fragment : pixels->Fragments)
      if (out.Write(fragment.data(), int64_t(fragment.size())) != int64_t(fragment.size())) return nullptr;
  }
  return converter->CreateThumbnail(temp + "video.mpg", temp + "preview.jpeg", size);
}

// ---- the creator ----

TDBPreviewCreator::TDBPreviewCreator() : clock_(&TClock::System()) {
  SetName("DBPreviewCreator");
  // SleepFor's result is negated because pause_ answers the opposite question: true means carry
  // on, false means the creator is to stop.
  pause_ = [this](long ms) { return !SleepFor(ms); };
}

// The thread uses the members of this class, so it has to be finished before they are destroyed.
TDBPreviewCreator::~TDBPreviewCreator() { Stop(); }

void TDBPreviewCreator::Stop() {
  // Terminate comes before the event: a thread woken first could find the flag still unset and go
  // back to waiting, and WaitFor would then not return.
  Terminate();
  event_.SetEvent();
  WaitFor();
}

void TDBPreviewCreator::QueueSeries(const std::string& seriesInstanceUID) {
  if (!seriesInstanceUID.empty()) {
    std::lock_guard<std::mutex> g(lock_);
    // Duplicates are kept. A series queued twice is handled twice, and the second pass finds the
    // preview file already there.
    queue_.push_back(seriesInstanceUID);
  }
  event_.SetEvent();
}

std::vector<std::string> TDBPreviewCreator::QueuedSeries() const {
  std::lock_guard<std::mutex> g(lock_);
  return queue_;
}

void TDBPreviewCreator::Execute() {
  while (!Terminated()) {
    event_.WaitFor(-1);
    if (Terminated()) break;
    try {
      // lastScan_ starts at 0, so the first pass sweeps at once. The interval is tested only after
      // a wake-up, not by a timer of its own.
      if (clock_->Now() - lastScan_ > kSweepInterval) {
        ScanDBForMissingPreviews();
        lastScan_ = clock_->Now();
      }
      size_t count;
      {
        std::lock_guard<std::mutex> g(lock_);
        // The count is fixed before the loop, so series queued during this pass are left for the
        // next one, for which QueueSeries has set the event again.
        count = queue_.size();
      }
      for (size_t i = 0; i < count && !Terminated(); ++i) {
        std::string uid;
        {
          std::lock_guard<std::mutex> g(lock_);
          if (queue_.empty()) break;
          uid = queue_.front();
          // The UID leaves the queue before it is handled, so a series whose handling throws is
          // not tried again from the queue. The lock is released first, as handling can take many
          // seconds and savers must still be able to queue.
          queue_.erase(queue_.begin());
        }
        HandleSeries(uid);
      }
    } catch (const std::exception& e) {
      ServerLog().Warning(std::string(kPreviewLog) + "Error while creating preview. Message: " + e.what());
    }
  }
}

void TDBPreviewCreator::ScanDBForMissingPreviews() {
  try {
    // The earliest change time is a bound parameter, never text in the statement.
    const std::string since = FormatDateTime("yyyy-mm-dd hh:nn:ss", clock_->UtcNow() - 1);
    auto rows = db_->SelectDatasets(
        "select dcm20000e from dicomseries where lastupdate >= cast(:0 as timestamp) and preview is null", {since},
        kSweepMaxRows);
    // Taken only after the query, so that savers are not held up while the database works.
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; rows && i < rows->Count(); ++i)
      queue_.push_back(rows->GetItem(i).FieldByName("DCM20000E")->GetAsString());
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string(kPreviewLog) + "Error in ScanDBForMissingPreviews. Message: " + e.what());
  }
}

bool TDBPreviewCreator::IsSeriesComplete(const std::string& seriesUID) {
  // Only the two newest instances are needed: the newest gives the age, the pair gives the pace of
  // arrival.
  auto rows = db_->GetDatasetsByField("DICOMINSTAN", "DCM20000E", seriesUID, 2, "LASTUPDATE DESC");
  // A series without instance rows has nothing to wait for.
  if (!rows || rows->Count() == 0) return true;
  const TDateTime newest = rows->GetItem(0).FieldByName("LASTUPDATE")->GetAsDateTime();
  const long long age = PreviewMs(clock_->UtcNow() - newest);
  if (rows->Count() == 1) return age > kCompleteAfterMs;
  const long long gap = PreviewMs(newest - rows->GetItem(1).FieldByName("LASTUPDATE")->GetAsDateTime());
  // The silence must exceed three times the last gap. With instances 5 s apart the series is
  // complete once the newest is more than 15 s old: at 14.9 s, 15000 < 14900 fails; at 15.1 s,
  // 15000 < 15100 holds.
  return 3 * gap < age;
}

void TDBPreviewCreator::WritePreview(const std::string& seriesUID, const std::string& value) {
  // Held from the read to the update, so that no other holder of this lock changes the row in
  // between.
  std::lock_guard<std::recursive_mutex> g(db_->SeriesLock());
  auto row = db_->GetDatasetByField("DICOMSERIES", "DCM20000E", seriesUID);
  if (!row) throw EVexoException("Series not found: " + seriesUID);
  row->FieldByName("PREVIEW")->SetAsString(value);
  db_->UpdateDataset("DICOMSERIES", *row);
}

void TDBPreviewCreator::HandleSeries(const std::string& seriesUID) {
  for (int test = 0; test < kCompletionTests; ++test) {
    if (IsSeriesComplete(seriesUID)) break;
    // No pause follows the last test, so 31 tests make at most 30 pauses, about 30 s by default,
    // after which the series is rendered even if still growing. A false pause returns before
    // anything is written, leaving PREVIEW as it was for a later sweep.
    if (test + 1 < kCompletionTests && !pause_(kCompletionPauseMs)) return;
  }
  // Fills PREVIEW before rendering, so the sweep, which looks for null, does not queue the series
  // again even if rendering fails. It throws when the series row is gone, which ends the handling
  // here.
  WritePreview(seriesUID, MediaTypeNames[mtImage]);
  // The preview file goes into the series' folder and is named in its row: a move of the
  // series to another location, which copies the folder, waits meanwhile.
  auto seriesLock = SeriesLocks().LockShared(seriesUID);
  std::string result;
  try {
    auto series = db_->GetDatasetByField("DICOMSERIES", "DCM20000E", seriesUID);
    const std::string url = series ? series->FieldByName("URLPATH")->GetAsString() : std::string();
    auto instance = db_->GetDatasetByFields("DICOMINSTAN", {"DCM20000E"}, {seriesUID}, "LASTUPDATE");
    if (series && instance && !url.empty()) {
      auto stream = OpenPreviewSource(
          storage_->GetLocalFileName(url + instance->FieldByName("FILENAME")->GetAsString()));
      if (stream) {
        result = MediaTypeNames[mtImage];
        result = BuildPreview(url, seriesUID, *stream);
      }
    }
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string(kPreviewLog) + "Error in TDBPreviewCreator.HandleSeries. Message: " + e.what());
  }
  // An empty result means the instance could not be opened or its class is unknown; the image word
  // written earlier then stays.
  if (!result.empty()) WritePreview(seriesUID, result);
}

std::string TDBPreviewCreator::BuildPreview(const std::string& seriesURL, const std::string& seriesUID,
                                            TStream& stream) {
  std::string result;
  try {
    stream.Seek(0, soBeginning);
    TFileDicomDataset meta;
    meta.LoadMetaHeader(stream);
    const TSOPClass* cls = PreviewSOPClass(meta.SOPClassUID);
    // An empty string tells HandleSeries to leave the row alone.
    if (!cls) return result;
    if (cls->MediaType != mtImage && cls->MediaType != mtVideo) return MediaTypeNames[cls->MediaType];
    auto jpeg = TDicomImagePreview::BuildPreview(stream, previewSize_);
    if (!jpeg) {
      ServerLog().WarningFmt("[DBPreviewCreator] Failed to build dicom preview. SeriesUID: %s.", seriesUID.c_str());
      return MediaTypeNames[cls->MediaType];
    }
    // The file name is made of the UID: only a valid UID (digits and dots) may name it.
    if (!IsValidUID(seriesUID)) {
      ServerLog().WarningFmt("[DBPreviewCreator] Unable to save dicom preview. Path: %s, filename: %s.",
                             seriesURL.c_str(), (seriesUID + ".jpg").c_str());
      return MediaTypeNames[cls->MediaType];
    }
    const std::string fileName = seriesUID + ".jpg";
    // The length is passed explicitly because JPEG data can contain zero bytes.
    std::istringstream in(std::string(reinterpret_cast<const char*>(jpeg->Memory()), size_t(jpeg->GetSize())));
    if (storage_->StoreStream(in, seriesURL, fileName)) return fileName;
    const std::string fileURL = WithTrailingSlash(seriesURL) + fileName;
    // StoreStream also returns false when the file exists, so the size decides: -1 means there is
    // no file and the save failed; otherwise the existing file is kept and its name recorded.
    if (storage_->GetFileSize(fileURL) == -1) {
      ServerLog().WarningFmt("[DBPreviewCreator] Unable to save dicom preview. Path: %s, filename: %s.",
                             seriesURL.c_str(), fileName.c_str());
      return MediaTypeNames[mtImage];
    }
    ServerLog().InfoFmt("[DBPreviewCreator] File \"%s\" already exists.", fileURL.c_str());
    return fileName;
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string(kPreviewLog) + "Error in TDBPreviewCreator.BuildPreview. Message: " + e.what());
  }
  return result;
}

}  // namespace vexo
