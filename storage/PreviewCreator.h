#pragma once
// Previews of stored series: TDBPreviewCreator is told of every new series by
// the savers (it is their IPreviewQueue), waits until the series has stopped
// growing, renders a small JPEG of its first instance and stores it beside the
// series' instances as "<Series Instance UID>.jpg"; the file name, or the word
// that says why there is none ("IMAGE", "VIDEO", "SR", "PDF", ...), goes into
// PREVIEW of the series row. An hourly sweep queues the series of the last day
// whose PREVIEW is still empty. TDicomImagePreview renders the preview of one
// object, for the creator and for the viewer pages.
//
// Lifetime: the savers hold the creator through shared ownership, so QueueSeries
// stays valid as long as any saver holds it. Stop ends the thread; afterwards the
// creator no longer touches the database or the storage, and queued series just
// wait in the queue.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"
#include "dicom/Stream.h"
#include "base/DateTime.h"
#include "base/Event.h"
#include "base/Thread.h"
#include "storage/SaveDicomData.h"

namespace vexo {

class TDBInterface;
class TStorageControler;

class TDicomImagePreview {
 public:
  // A Part 10 object (read from position 0): JPEG of an image or a thumbnail of a
  // video (caller owns it), or null.
  static std::unique_ptr<TMemoryStream> BuildPreview(TStream& stream, int size);
  // From the first icon image when the object has one (its own size), else from
  // the object scaled into size x size; overlays burnt in; JPEG quality 90.
  static std::unique_ptr<TMemoryStream> BuildImagePreview(TDicomDataset& dataset, int size);
  // The video stream of the pixel data through GlobalVideoConverter, in a temporary
  // folder of its own.
  static std::unique_ptr<TMemoryStream> BuildVideoPreview(TDicomDataset& dataset, int size);
};

class TDBPreviewCreator : public TThread, public IPreviewQueue {
 public:
  static constexpr long kCompleteAfterMs = 20000;  // one instance, no newer one for this long
  static constexpr int kCompletionTests = 31;
  static constexpr long kCompletionPauseMs = 1000;
  static constexpr double kSweepInterval = 1.0 / 24;  // days
  static constexpr int kSweepMaxRows = 10000;

  TDBPreviewCreator();
  ~TDBPreviewCreator() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorageControler(TStorageControler* storage) { storage_ = storage; }
  void SetPreviewSize(int size) { previewSize_ = size; }
  void SetClock(const TClock& clock) { clock_ = &clock; }
  // The pause between two completeness tests of a series; returns false when the
  // creator is to stop. Default: a sleep that Terminate cuts short.
  void SetPause(std::function<bool(long ms)> pause) { pause_ = std::move(pause); }

  // Any thread: queues the series (an empty UID only wakes the thread).
  void QueueSeries(const std::string& seriesInstanceUID) override;
  // Ends the thread and waits for it.
  void Stop();

  // The steps of the thread, public for the viewer pages and tests.
  void ScanDBForMissingPreviews();
  bool IsSeriesComplete(const std::string& seriesUID);
  void HandleSeries(const std::string& seriesUID);
  // The PREVIEW value for the object in stream, stored as a file in seriesURL
  // when a JPEG results.
  std::string BuildPreview(const std::string& seriesURL, const std::string& seriesUID, TStream& stream);
  std::vector<std::string> QueuedSeries() const;

 protected:
  void Execute() override;

 private:
  void WritePreview(const std::string& seriesUID, const std::string& value);

  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  int previewSize_ = 128;
  const TClock* clock_;
  std::function<bool(long ms)> pause_;
  TDateTime lastScan_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> queue_;
  TEvent event_{false, true};
};

}  // namespace vexo
