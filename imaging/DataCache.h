#pragma once
// The process-wide cache of decoded images of stored objects, so that repeated
// requests for one object (the viewer's series list, WADO frames, DICOMweb, e-mail
// attachments) read and decode its file once while it stays cached.
//
// Ownership: the cache owns every image and the data set the image owns. A caller
// gets the image from AcquireImage, must not free it, and ends its use with exactly
// one ReleaseImage with the same URL and the same accepted transfer syntax list
// (TCachedImage does both). An image in use is never dropped.
//
// Keys: the storage URL together with the caller's transfer syntax mode. A caller
// that passes no list gets the object in its stored form; a caller with a list gets
// it decompressed unless its syntax is in the list. The two are cached apart, so
// that one caller never receives the other's form.
//
// Size: the capacity is a target, not a limit. Each release drops the released item
// when it is idle and bigger than a fifth of the capacity, and once the total
// reaches 90 % of the capacity the idle items are dropped, least recently used
// first, until 10 % of the capacity has been freed.
//
// Threads: the items lock guards the table, the list, sizes, use counts and access
// times; the load lock keeps loads one at a time, so two requests for one uncached
// object load it once. Requests for cached images only need the items lock and are
// not delayed by a running load. The items lock is never held while waiting for the
// load lock.
//
// Large objects (stored files above the streamed threshold, 64 MiB): the data set
// is read without its pixel data, which stays in the file; a
// TStoredFramesDataElement stands in for it and reads one frame at a time when a
// frame is decoded or asked for. Objects in the deflated syntax, and those the
// caller's list makes the cache decompress or stream as video, are read whole.
//
// Large video (expected native pixel data above the large-video threshold, 1 GiB,
// two frames or more, in an MPEG-2/H.264/HEVC syntax, asked for with a list that
// lacks its syntax): the encoded stream is written once to a temporary MP4 file and
// its frames are decoded on demand through an ffmpeg pipe (TImageAsFileDataElement).
#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dicom/BinaryElements.h"
#include "dicom/StoredPixelData.h"
#include "imaging/DicomImage.h"
#include "base/DateTime.h"

namespace vexo {

class TStorageControler;
class TFFmpegStreamReader;
class TFileDicomDataset;

enum TCacheItemType { citDicomImage, citDicomDataset };

class TCacheItem {
 public:
  std::string Key;
  TCacheItemType Kind = citDicomImage;
  TDateTime LastAccess = 0;  // local time, stamped at every acquire and release
  std::unique_ptr<TDicomImage> Image;
  int64_t Size = 0;  // estimated memory, fixed at load
  int32_t Users = 0;
};

// Stands in a cached data set for the pixel data of a large video: frames come
// from a temporary MP4 file through an ffmpeg stream reader. The temporary folder
// lives exactly as long as the element.
class TImageAsFileDataElement : public TImageDataElement {
 public:
  // Takes over pixelData (emptied once the stream is on disk). Raises when the
  // temporary folder cannot be had or the file cannot be written.
  TImageAsFileDataElement(std::unique_ptr<TImageDataElement> pixelData, int32_t numberOfFrames, int32_t frameRate,
                          int32_t columns, int32_t rows);
  ~TImageAsFileDataElement() override;

  // Frame index as packed 24-bit RGB (columns x rows x 3), empty when the reader
  // yields nothing. The reference stays valid until the calling thread's next
  // GetFragment on any such element.
  const TBytes& GetFragment(int index) override;
  int AddFragment(const TBytes& value) override;
  uint32_t GetLength(bool isExplicit, TTransferSyntax ts) override;
  int GetCount() override { return NumberOfFrames; }
  void AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) override;
  // The source's clone: no pixel bytes.
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override;

  const std::string& FileName() const { return fileName_; }
  int32_t NumberOfFrames, FrameRate, Columns, Rows;
  int32_t ReadBatch = 0;  // frames the reader decodes in one batch

 private:
  std::mutex lock_;  // the reader is one pipe
  std::unique_ptr<TFFmpegStreamReader> reader_;
  std::string directory_;
  std::string fileName_;
  std::unique_ptr<TImageDataElement> source_;
};

// Stands in a cached data set for the pixel data of a large stored object: the
// element holds where the value and its fragments lie in the file, and reads a
// frame from the file when it is asked for (each read opens the file anew, so
// any number of threads read at once). It presents one value per frame.
class TStoredFramesDataElement : public TImageDataElement {
 public:
  using TOpener = std::function<std::unique_ptr<std::istream>()>;
  // frameSize and the frame's offset inside a native value come from the
  // image's attributes (frames, samples as stored, columns, rows, bits allocated).
  TStoredFramesDataElement(const TPixelDataLayout& layout, TTransferSyntax ts, bool topLevel, TOpener open,
                           int32_t frames, int32_t storedSamples, int32_t columns, int32_t rows,
                           int32_t bitsAllocated, TBytes extendedOffsetTable);

  // Frame index in the form a loaded element holds it (native big endian words
  // swapped to the host's order), empty when it cannot be read. The reference
  // stays valid until the calling thread's next GetFragment on any such element.
  const TBytes& GetFragment(int index) override;
  int GetCount() override { return frames_; }
  // Frame index exactly as the file holds it (the bytes a DICOMweb frame
  // carries); false when it cannot be located or read.
  bool ReadStoredFrame(int index, TBytes& bytes) const;
  uint32_t GetLength(bool, TTransferSyntax) override { return Header.Length; }
  // Writing and copying read the whole element from the file first.
  void SaveToStream(TStream& stream, TTransferSyntax ts) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override {}
  // The whole element as the reader loads it.
  std::unique_ptr<TImageDataElement> LoadWhole() const;

 private:
  TPixelDataLayout layout_;
  TOpener open_;
  int32_t frames_, storedSamples_, columns_, rows_, bitsAllocated_;
  TBytes extendedOffsetTable_;
};

class TDataCache {
 public:
  static constexpr int64_t kDefaultCapacity = 429496729600;  // 400 GiB until set
  static constexpr int64_t kLargeVideoThreshold = 1073741824;
  static constexpr int64_t kStreamedVideoBase = 134217728;  // 128 MiB + the read batch's frames
  static constexpr int64_t kStreamedPixelDataThreshold = 67108864;

  // clock: the source of access times (the system clock when null; not owned).
  explicit TDataCache(const TClock* clock = nullptr);
  ~TDataCache();
  TDataCache(const TDataCache&) = delete;
  TDataCache& operator=(const TDataCache&) = delete;

  // The decoded image of the object at url, counted as one more use; nullptr when
  // the cache is not enabled, the file cannot be had or read. Exceptions while
  // reading, converting or decoding pass to the caller and cache nothing.
  // acceptedTransferSyntaxes: null keeps the stored form.
  TDicomImage* AcquireImage(const std::string& url, const std::vector<std::string>* acceptedTransferSyntaxes = nullptr);
  // Ends one use; false when the cache is not enabled or holds no such key.
  bool ReleaseImage(const std::string& url, const std::vector<std::string>* acceptedTransferSyntaxes = nullptr);

  int64_t GetTotalSize() const;
  int64_t GetMaxImageCacheSize() const;
  // Takes effect at the next release.
  void SetMaxImageCacheSize(int64_t bytes);
  // Not owned; enables the cache.
  void SetStorageControler(TStorageControler* storage);
  // Expected native pixel data above which a multi-frame video is streamed from disk.
  void SetLargeVideoThreshold(int64_t bytes);
  // Stored files above this size keep their pixel data in the file (frames are
  // read one at a time).
  void SetStreamedPixelDataThreshold(int64_t bytes);

  // Diagnostics: the size and use count of a cached item (-1 when absent), the
  // number of items, the number of requests waiting for or running a load.
  int64_t GetItemSize(const std::string& url, const std::vector<std::string>* accepted = nullptr) const;
  int32_t GetItemUsers(const std::string& url, const std::vector<std::string>* accepted = nullptr) const;
  size_t GetItemCount() const;
  int GetPendingLoads() const { return pendingLoads_.load(); }

  // "dicomimage://" + url for the stored form; the accepted syntaxes (sorted)
  // between "dicomimage[" and "]://" otherwise.
  static std::string MakeKey(const std::string& url, const std::vector<std::string>* accepted);

 private:
  TCacheItem* LoadImage(const std::string& key, const std::string& url, const std::vector<std::string>* accepted);
  // The whole file read and decoded as the caller's list asks; size: the item's estimate.
  std::unique_ptr<TDicomImage> LoadWholeImage(TStorageControler& storage, const std::string& url,
                                              const std::vector<std::string>* accepted, int64_t& size);
  // The data set without its pixel data, which a TStoredFramesDataElement reads
  // from the file; nullptr when the object must be read whole.
  std::unique_ptr<TDicomImage> LoadStreamedImage(TStorageControler& storage, const std::string& url,
                                                 const std::vector<std::string>* accepted, int64_t& size);
  TCacheItem* StoreItem(const std::string& key, std::unique_ptr<TDicomImage> image, int64_t size);
  bool IsLargeVideo(const TDicomDataset& dataset) const;
  // Callers hold itemsLock_.
  void RemoveItem(std::list<std::unique_ptr<TCacheItem>>::iterator it);
  void FreeSpace();
  TDateTime Now() const;

  mutable std::mutex itemsLock_;
  std::mutex loadLock_;
  bool enabled_ = false;
  int64_t totalSize_ = 0;
  std::unordered_map<std::string, TCacheItem*> items_;
  std::list<std::unique_ptr<TCacheItem>> itemList_;
  int64_t capacity_ = kDefaultCapacity;
  TStorageControler* storage_ = nullptr;
  int64_t largeVideoThreshold_ = kLargeVideoThreshold;
  int64_t streamedPixelDataThreshold_ = kStreamedPixelDataThreshold;
  const TClock* clock_;
  std::atomic<int> pendingLoads_{0};
};

// The process-wide cache, null while none is set (the server creates it with its
// controllers and clears it when it frees them). Callers keep the returned
// reference while they use an image of it.
std::shared_ptr<TDataCache> GlobalDataCache();
void SetGlobalDataCache(std::shared_ptr<TDataCache> cache);

// One use of a cached image: acquired at construction, released exactly once at
// destruction (also after an exception), and not released when nothing was acquired.
class TCachedImage {
 public:
  TCachedImage(std::shared_ptr<TDataCache> cache, std::string url,
               const std::vector<std::string>* acceptedTransferSyntaxes = nullptr);
  ~TCachedImage();
  TCachedImage(const TCachedImage&) = delete;
  TCachedImage& operator=(const TCachedImage&) = delete;

  TDicomImage* Image() const { return image_; }
  explicit operator bool() const { return image_ != nullptr; }

 private:
  std::shared_ptr<TDataCache> cache_;
  std::string url_;
  bool hasList_;
  std::vector<std::string> accepted_;
  TDicomImage* image_ = nullptr;
};

}  // namespace vexo
