/*
 * Keeps decoded DICOM images in memory, keyed by URL and accepted transfer syntaxes, and hands
 * them out under a user count. A miss goes from AcquireImage to LoadImage, which builds the image
 * from the whole file or, for a large one, leaves the pixel data in storage and reads each frame
 * on request. Large videos outside the accepted list are written to a temporary file and decoded
 * through ffmpeg. Each acquired image must be released with the same URL and an equivalent list;
 * TCachedImage does this by its lifetime. Eviction happens on release, so images in use can push
 * the total above the capacity. loadLock_ is taken before itemsLock_, and itemsLock_ is not held
 * during file reading or decoding.
 */
#include "imaging/DataCache.h"

#include <algorithm>
#include <cmath>

#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/NumericElements.h"
#include "dicom/Stream.h"
#include "dicom/TransferSyntax.h"
#include "imaging/DicomConverter.h"
#include "imaging/FFmpegReaders.h"
#include "imaging/VideoConverter.h"
#include "base/Rounding.h"
#include "base/StorageControler.h"

namespace vexo {

namespace {

// Stored files are read into memory up to this size, larger ones through a
// temporary file.
constexpr int64_t kCacheReadMemoryLimit = 67108864;

// Only these syntaxes go through the temporary file and ffmpeg in LoadWholeImage; a large
// multi-frame image in another unaccepted syntax is decompressed in memory instead.
bool IsStreamableVideoSyntax(TTransferSyntax ts) {
  switch (ts) {
    case TMPEG2MainProfileMainLevel:
    case TMPEG2MainProfileHighLevel:
    case TMPEG4AVCH264HighProfile:
    case TMPEG4AVCH264BDCompatibleHighProfile:
    case TMPEG4AVCH264HighProfile42:
    case TMPEG4AVCH264HighProfile423D:
    case TMPEG4AVCH264StereoHighProfile42:
    case THEVCH265MainProfile51:
    case THEVCH265Main10Profile51:
      return true;
    default:
      return false;
  }
}

// The first value of an integer element with a value, else def.
int64_t CacheIntValue(const TDicomDataset& ds, uint32_t tag, int64_t def) {
  // An element that is missing, empty or of a non-integer class gives def, so callers need no
  // checks of their own.
  auto* e = dynamic_cast<TIntegerDataElement*>(ds.FindElement(tag));
  return e != nullptr && e->GetCount() > 0 ? e->GetAsInteger(0) : def;
}

double CacheFloatValue(const TDicomDataset& ds, uint32_t tag, double def) {
  auto* e = dynamic_cast<TFloatDataElement*>(ds.FindElement(tag));
  return e != nullptr && e->GetCount() > 0 ? e->GetAsFloat(0) : def;
}

// Attribute values come from the file and may exceed 32 bits; a plain cast could turn a huge count
// into a negative one, while clamping keeps its sign.
int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

// ---- TImageAsFileDataElement ----

TImageAsFileDataElement::TImageAsFileDataElement(std::unique_ptr<TImageDataElement> pixelData,
                                                 int32_t numberOfFrames, int32_t frameRate, int32_t columns,
                                                 int32_t rows)
    : TImageDataElement(pixelData->GetTag(), pixelData->GetVR()),
      NumberOfFrames(numberOfFrames),
      FrameRate(frameRate),
      Columns(columns),
      Rows(rows),
      source_(std::move(pixelData)) {
  // Read from source_, because pixelData was already moved into it by the initializer list and is
  // null here.
  TopLevel = source_->TopLevel;
  Encapsulated = source_->Encapsulated;
  TransferSyntax = source_->TransferSyntax;
  directory_ = GetTempDirectory(false);
  if (directory_.empty()) throw EStreamError("No temporary directory for the video stream.");
  try {
    if (directory_.back() != '/') directory_ += '/';
    // The generated name is used inside a directory of this element's own, so the destructor can
    // remove the directory with everything in it.
    fileName_ = directory_ + StreamNameGenerator().GetName() + ".mp4";
    // A stream stored in several fragments is one video: they are written in order.
    if (source_->GetCount() == 1) {
      SaveImageFrameToFile(*source_, fileName_, 0);
    } else {
      TBytes whole;
      for (int i = 0; i < source_->GetCount(); ++i) {
        const TBytes& part = source_->GetFragment(i);
        whole.insert(whole.end(), part.begin(), part.end());
      }
      // SaveImageFrameToFile writes one fragment by index, so the joined bytes are wrapped in a
      // temporary element whose fragment 0 is the whole stream.
      TImageDataElement joined(GetTag(), GetVR());
      joined.AddFragment(whole);
      SaveImageFrameToFile(joined, fileName_, 0);
    }
    // The stream is now on disk and frames come from reader_, so the copy in memory is dropped.
    // This must follow the save, which reads the fragments.
    source_->Clear();
    reader_ = std::make_unique<TFFmpegStreamReader>(fileName_, columns, rows, frameRate);
    if (auto converter = GlobalVideoConverter()) reader_->SetFFmpegPath(converter->Path());
    ReadBatch = reader_->ReadChunkFrames;
  } catch (...) {
    // A constructor that throws gets no destructor call, so the directory has to be removed here
    // or it would stay behind.
    RemoveTempDirectory(directory_);
    throw;
  }
}

TImageAsFileDataElement::~TImageAsFileDataElement() {
  reader_.reset();  // ends a running ffmpeg before its file goes
  RemoveTempDirectory(directory_);
}

// Returns decoded frame number index, not a stored fragment. The reference points to a buffer that
// all elements of this class share within a thread: it holds until the next call on the same
// thread, so copy the bytes to keep two frames at once. An index out of range or a failed read
// gives an empty frame.
const TBytes& TImageAsFileDataElement::GetFragment(int index) {
  thread_local TBytes frame;
  // All threads share the one reader_, so the lock covers the whole read and the copy out of it.
  std::lock_guard<std::mutex> guard(lock_);
  TFrameBytes bytes;
  if (index < 0 || !reader_->GetFrame(index, bytes)) bytes.clear();
  frame.assign(bytes.begin(), bytes.end());
  return frame;
}

int TImageAsFileDataElement::AddFragment(const TBytes& value) { return source_->AddFragment(value); }

uint32_t TImageAsFileDataElement::GetLength(bool isExplicit, TTransferSyntax ts) {
  return source_->GetLength(isExplicit, ts);
}

void TImageAsFileDataElement::AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) {
  source_->AssignValues(source, mode);
}

std::unique_ptr<TDataElement> TImageAsFileDataElement::Clone() { return source_->Clone(); }

void TImageAsFileDataElement::Clear() { source_->Clear(); }

// ---- TStoredFramesDataElement ----

TStoredFramesDataElement::TStoredFramesDataElement(const TPixelDataLayout& layout, TTransferSyntax ts, bool topLevel,
                                                   TOpener open, int32_t frames, int32_t storedSamples,
                                                   int32_t columns, int32_t rows, int32_t bitsAllocated,
                                                   TBytes extendedOffsetTable)
    : TImageDataElement(layout.Header, topLevel),
      layout_(layout),
      open_(std::move(open)),
      frames_(std::max(frames, 1)),
      storedSamples_(storedSamples),
      columns_(columns),
      rows_(rows),
      bitsAllocated_(bitsAllocated),
      extendedOffsetTable_(std::move(extendedOffsetTable)) {
  Encapsulated = layout.Encapsulated;
  TransferSyntax = ts;
}

// Reads one frame exactly as stored and reports failure by its result. Unlike GetFragment, it does
// no word swapping and asks for the full frame size even where the value ends early.
bool TStoredFramesDataElement::ReadStoredFrame(int index, TBytes& bytes) const {
  bytes.clear();
  // The constructor raises frames_ to at least 1, so index 0 stays valid when the file gives a
  // frame count of zero or less.
  if (index < 0 || index >= frames_) return false;
  // Every read opens its own stream, so there is no shared file position and threads can read
  // frames at the same time without a lock.
  std::unique_ptr<std::istream> in = open_();
  if (!in) return false;
  TIStreamReader file(std::move(in));
  if (layout_.Encapsulated)
    return layout_.ReadEncapsulatedFrame(file, frames_, index, &extendedOffsetTable_, bytes);
  const int64_t offset = NativeFrameOffset(storedSamples_, columns_, rows_, bitsAllocated_, index);
  const int64_t size = NativeFrameSize(storedSamples_, columns_, rows_, bitsAllocated_);
  return layout_.ReadNativeBytes(file, offset, size, bytes);
}

// The returned reference is to a buffer shared by all elements of this class on the calling
// thread, and the next call there overwrites it. Failures give an empty frame, not an exception.
const TBytes& TStoredFramesDataElement::GetFragment(int index) {
  thread_local TBytes frame;
  frame.clear();
  if (index < 0 || index >= frames_) return frame;
  if (layout_.Encapsulated) {
    if (!ReadStoredFrame(index, frame)) frame.clear();
    return frame;
  }
  // What the file holds of the frame, as a loaded value would give it (a short
  // value gives a short frame, which the frame readers report).
  std::unique_ptr<std::istream> in = open_();
  if (!in) return frame;
  TIStreamReader file(std::move(in));
  const int64_t offset = NativeFrameOffset(storedSamples_, columns_, rows_, bitsAllocated_, index);
  // The inner min keeps the remainder from going negative. With a value of 2500 bytes and frames
  // of 1000, the frame at offset 2000 gets min(1000, 2500 - 2000) = 500 bytes, and one at offset
  // 3000 gets 2500 - 2500 = 0 and is returned empty.
  const int64_t size = std::min(NativeFrameSize(storedSamples_, columns_, rows_, bitsAllocated_),
                                layout_.Value.Length - std::min(offset, layout_.Value.Length));
  if (size <= 0 || !layout_.ReadNativeBytes(file, offset, size, frame)) {
    frame.clear();
    return frame;
  }
  // Brings the raw file bytes into the word order that a loaded element would have, which depends
  // on both the transfer syntax and the VR.
  SwapNativePixelWords(TransferSyntax, Header.VR, frame.data(), frame.size());
  return frame;
}

// Builds an ordinary in-memory element from the stored value, for operations that need all of it.
// The stream is placed behind the element header, which is why the saved header is passed along.
// Throws when the file cannot be opened.
std::unique_ptr<TImageDataElement> TStoredFramesDataElement::LoadWhole() const {
  std::unique_ptr<std::istream> in = open_();
  if (!in) throw EStreamError("The stored file of the pixel data cannot be opened.");
  TIStreamReader file(std::move(in));
  file.SetPosition(layout_.Value.Offset);
  TDataElementHeader header = layout_.Header;
  return TDataElement::CreateFromStream<TImageDataElement>(file, TransferSyntax, header, TopLevel);
}

// The value is read in the stored syntax and written in ts, so the complete pixel data is in
// memory for the duration of the write.
void TStoredFramesDataElement::SaveToStream(TStream& stream, TTransferSyntax ts) { LoadWhole()->SaveToStream(stream, ts); }

std::unique_ptr<TDataElement> TStoredFramesDataElement::Clone() { return LoadWhole(); }

// ---- TDataCache ----

TDataCache::TDataCache(const TClock* clock) : clock_(clock) {}

TDataCache::~TDataCache() = default;

TDateTime TDataCache::Now() const { return clock_ != nullptr ? clock_->Now() : NowLocal(); }

std::string TDataCache::MakeKey(const std::string& url, const std::vector<std::string>* accepted) {
  if (accepted == nullptr) return "dicomimage://" + url;
  std::vector<std::string> uids(*accepted);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string key = "dicomimage[";
  for (size_t i = 0; i < uids.size(); ++i) key += (i > 0 ? "," : "") + uids[i];
  return key + "]://" + url;
}

// Returns null when the cache is disabled or the image cannot be loaded. A non-null result has
// been counted as one user and needs exactly one ReleaseImage.
TDicomImage* TDataCache::AcquireImage(const std::string& url, const std::vector<std::string>* accepted) {
  const std::string key = MakeKey(url, accepted);
  TCacheItem* item = nullptr;
  {
    std::lock_guard<std::mutex> guard(itemsLock_);
    if (!enabled_) return nullptr;
    auto it = items_.find(key);
    if (it != items_.end()) {
      item = it->second;
      ++item->Users;
      item->LastAccess = Now();
      return item->Image.get();
    }
  }
  item = LoadImage(key, url, accepted);
  if (item == nullptr) return nullptr;
  // The item pointer is still valid although no lock was held in between: LoadImage counted this
  // caller as a user, and items with users are not evicted.
  std::lock_guard<std::mutex> guard(itemsLock_);
  item->LastAccess = Now();
  return item->Image.get();
}

// Takes itemsLock_, which is not recursive, so it must not be called with that lock held. A
// missing frame count reads as 1 and therefore never counts as a video.
bool TDataCache::IsLargeVideo(const TDicomDataset& dataset) const {
  const int64_t frames = CacheIntValue(dataset, tagNumberOfFrames, 1);
  int64_t threshold;
  {
    std::lock_guard<std::mutex> guard(itemsLock_);
    threshold = largeVideoThreshold_;
  }
  return CalcPixelDataSize(dataset) > threshold && frames >= 2;
}

TCacheItem* TDataCache::LoadImage(const std::string& key, const std::string& url,
                                  const std::vector<std::string>* accepted) {
  // Counts loads that are waiting as well as the running one, since it is raised before loadLock_
  // is taken; the destructor lowers it on every exit, exceptions included.
  struct TPendingCount {
    std::atomic<int>& n;
    explicit TPendingCount(std::atomic<int>& c) : n(c) { ++n; }
    ~TPendingCount() { --n; }
  } pending(pendingLoads_);
  std::lock_guard<std::mutex> load(loadLock_);
  TStorageControler* storage;
  {
    // Second lookup: another thread may have loaded the same key while this one waited for
    // loadLock_. Without it the image would be loaded twice and the first entry lost from the map.
    std::lock_guard<std::mutex> guard(itemsLock_);
    auto it = items_.find(key);
    if (it != items_.end()) {
      ++it->second->Users;
      return it->second;
    }
    storage = storage_;
  }
  if (storage == nullptr) return nullptr;
  int64_t streamedThreshold;
  {
    std::lock_guard<std::mutex> guard(itemsLock_);
    streamedThreshold = streamedPixelDataThreshold_;
  }
  int64_t size = -1;
  std::unique_ptr<TDicomImage> image;
  // A null result here means that the file does not suit streaming, not that it is unreadable, so
  // the whole-file path gets its turn. size is then still -1, because the streamed path sets it
  // only on success.
  if (storage->GetFileSize(url) > streamedThreshold) image = LoadStreamedImage(*storage, url, accepted, size);
  if (!image) image = LoadWholeImage(*storage, url, accepted, size);
  if (!image) return nullptr;
  return StoreItem(key, std::move(image), size);
}

std::unique_ptr<TDicomImage> TDataCache::LoadWholeImage(TStorageControler& storage, const std::string& url,
                                                        const std::vector<std::string>* accepted, int64_t& size) {
  std::unique_ptr<std::istream> in = storage.GetFileStream(url);
  if (!in) return nullptr;
  std::unique_ptr<THugeStream> file = ReadIntoHugeStream(*in, kCacheReadMemoryLimit);
  in.reset();
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFromStream(*file, false);
  if (dataset->Status == DdsFailed) return nullptr;

  const TTransferSyntax ts = dataset->TransferSyntax;
  // Relies on the order of the TTransferSyntax values: those up to TExplicitVRBigEndian are
  // delivered as they are, even when the list does not name them.
  if (accepted != nullptr && ts > TExplicitVRBigEndian) {
    const std::string uid = TransferSyntaxList().GetUID(ts);
    if (std::find(accepted->begin(), accepted->end(), uid) == accepted->end()) {
      if (IsLargeVideo(*dataset) && IsStreamableVideoSyntax(ts)) {
        auto* pixels = dynamic_cast<TImageDataElement*>(dataset->FindElement(tagPixelData));
        if (pixels != nullptr && pixels->GetCount() > 0) {
          const double frameTime = CacheFloatValue(*dataset, tagFrameTime, 40);
          const int32_t frames = ClampToInt32(CacheIntValue(*dataset, tagNumberOfFrames, 1));
          const int32_t columns = ClampToInt32(CacheIntValue(*dataset, tagColumns, 256));
          const int32_t rows = ClampToInt32(CacheIntValue(*dataset, tagRows, 1256));
          // Frame time is in milliseconds: 40 gives 1000 / 40 = 25 frames per second, and 33.33
          // gives 30.003, rounded to 30. Zero would divide by zero, so it falls back to 25.
          const int32_t rate = frameTime != 0 ? ClampToInt32(RoundHalfEven(1000.0 / frameTime)) : 25;
          // The element leaves the dataset with its ownership, so the replacement can be added
          // under the same tag. The cast is valid because the dynamic_cast above already proved
          // the type.
          std::unique_ptr<TDataElement> taken = dataset->ExtractElement(pixels);
          std::unique_ptr<TImageDataElement> source(static_cast<TImageDataElement*>(taken.release()));
          auto streamed = std::make_unique<TImageAsFileDataElement>(std::move(source), frames, rate, columns, rows);
          // Charges the cache for one batch of decoded RGB frames instead of the whole video: 1920
          // x 1080 x 3 is 6,220,800 bytes, times ReadBatch. int64_t comes first so that the
          // product is not computed in 32 bits.
          size = kStreamedVideoBase + int64_t{columns} * rows * 3 * streamed->ReadBatch;
          dataset->AddElement(std::move(streamed));
        }
      } else {
        TDicomConverter converter;
        converter.Decompress(*dataset);
      }
    }
  }
  auto image = std::make_unique<TDicomImage>(dataset.release(), true);
  // Still negative unless the video branch set its own estimate.
  if (size < 0) size = file->GetSize() + image->GetMemorySize();
  return image;
}

std::unique_ptr<TDicomImage> TDataCache::LoadStreamedImage(TStorageControler& storage, const std::string& url,
                                                           const std::vector<std::string>* accepted, int64_t& size) {
  std::unique_ptr<std::istream> in = storage.GetFileStream(url);
  if (!in) return nullptr;
  TIStreamReader file(std::move(in));
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFromStream(file, true);
  const TTransferSyntax ts = dataset->TransferSyntax;
  // The skipped positions of a deflated body lie in its inflated bytes; a form
  // the caller's list makes the cache convert needs the whole value.
  if (dataset->Status == DdsFailed || ts == TDeflatedExplicitVRLittleEndian || ts == TUnkownTS) return nullptr;
  // Same test as in LoadWholeImage, but a syntax that needs conversion is left to that method by
  // returning null.
  if (accepted != nullptr && ts > TExplicitVRBigEndian) {
    const std::string uid = TransferSyntaxList().GetUID(ts);
    if (std::find(accepted->begin(), accepted->end(), uid) == accepted->end()) return nullptr;
  }
  // The other bulk data (overlays, curves, documents) is small: read it now.
  const std::vector<TSkipDataInfo> skipped = dataset->SkippedData;
  int64_t pixelPosition = -1;
  // LoadSkippedData works from this list, so the first pixel data entry is left out while it runs,
  // and the full list is put back afterwards.
  dataset->SkippedData.clear();
  for (const TSkipDataInfo& info : skipped) {
    if (info.Tag == tagPixelData && pixelPosition < 0)
      pixelPosition = info.Position;
    else
      dataset->SkippedData.push_back(info);
  }
  if (!dataset->SkippedData.empty()) dataset->LoadSkippedData(file, ts);
  dataset->SkippedData = skipped;
  if (dataset->Status == DdsFailed) return nullptr;
  int64_t headerBytes = file.GetSize();
  if (pixelPosition >= 0) {
    TPixelDataLayout layout;
    // Pixel data whose layout cannot be read or that has no length is handed to the whole-file
    // path.
    if (!layout.Read(file, pixelPosition, ts) || layout.Value.Length == 0) return nullptr;
    // Pixels stay in storage, so only the bytes before them count towards the cache size.
    headerBytes = pixelPosition;
    // The frame geometry as the image will read it from the same attributes.
    const TDicomImage probe(dataset.get(), false);
    TBytes extended = ExtendedOffsetTableOf(*dataset);
    TStorageControler* store = &storage;
    // url is copied because the opener outlives this call, but the storage is held as a plain
    // pointer and must live as long as the image.
    auto open = [store, url] { return store->GetFileStream(url); };
    dataset->AddElement(std::make_unique<TStoredFramesDataElement>(
        layout, ts, true, open, probe.NumberOfFrames,
        StoredSamplesPerPixel(probe.PhotometricInterpretation, probe.SamplesPerPixel), probe.Columns, probe.Rows,
        probe.BitsAllocated, std::move(extended)));
  }
  auto image = std::make_unique<TDicomImage>(dataset.release(), true);
  size = headerBytes + image->GetMemorySize();
  return image;
}

// Requires loadLock_ and a key not yet in the map, as LoadImage ensures; replacing a map entry
// would leave the old item in the list where no release could find it. Users starts at 1 for the
// caller, so the item cannot be evicted before it is returned.
TCacheItem* TDataCache::StoreItem(const std::string& key, std::unique_ptr<TDicomImage> image, int64_t size) {
  auto item = std::make_unique<TCacheItem>();
  item->Key = key;
  item->Kind = citDicomImage;
  item->Image = std::move(image);
  item->Size = size;
  item->Users = 1;
  TCacheItem* result = item.get();
  std::lock_guard<std::mutex> guard(itemsLock_);
  items_[key] = result;
  itemList_.push_back(std::move(item));
  totalSize_ += size;
  return result;
}

// Needs itemsLock_. The map entry goes first, because its key is read from the item that the list
// erase destroys.
void TDataCache::RemoveItem(std::list<std::unique_ptr<TCacheItem>>::iterator it) {
  totalSize_ -= (*it)->Size;
  items_.erase((*it)->Key);
  itemList_.erase(it);
}

bool TDataCache::ReleaseImage(const std::string& url, const std::vector<std::string>* accepted) {
  const std::string key = MakeKey(url, accepted);
  std::lock_guard<std::mutex> guard(itemsLock_);
  if (!enabled_) return false;
  auto found = items_.find(key);
  if (found == items_.end()) return false;
  TCacheItem* item = found->second;
  --item->Users;
  item->LastAccess = Now();
  // An unused item larger than a fifth of the capacity is dropped at once, so it does not crowd
  // out many smaller ones. With a capacity of 1000 MB, 250 MB goes (1250 > 1000) and 200 MB stays
  // (1000 is not greater).
  if (item->Users <= 0 && 5 * item->Size > capacity_) {
    auto it = std::find_if(itemList_.begin(), itemList_.end(), [item](const auto& p) { return p.get() == item; });
    RemoveItem(it);
  }
  // Cleaning starts at 90 percent of the capacity, for example at 900 MB of 1000 MB.
  if (totalSize_ >= RoundHalfEven(static_cast<double>(capacity_) * 0.9)) FreeSpace();
  return true;
}

// Needs itemsLock_. Removes unused items, least recently used first, until a tenth of the capacity
// is freed: 100 MB of 1000 MB. It frees less when the rest is in use.
void TDataCache::FreeSpace() {
  const int64_t target = RoundHalfEven(static_cast<double>(capacity_) * 0.1);
  int64_t freed = 0;
  itemList_.sort([](const auto& a, const auto& b) { return a->LastAccess < b->LastAccess; });
  for (auto it = itemList_.begin(); it != itemList_.end();) {
    // Taken before the removal, which invalidates it.
    auto next = std::next(it);
    if ((*it)->Users == 0) {
      freed += (*it)->Size;
      RemoveItem(it);
    }
    if (freed >= target) break;
    it = next;
  }
}

int64_t TDataCache::GetTotalSize() const {
  std::lock_guard<std::mutex> guard(itemsLock_);
  return totalSize_;
}

int64_t TDataCache::GetMaxImageCacheSize() const {
  std::lock_guard<std::mutex> guard(itemsLock_);
  return capacity_;
}

void TDataCache::SetMaxImageCacheSize(int64_t bytes) {
  std::lock_guard<std::mutex> guard(itemsLock_);
  // A smaller capacity evicts nothing by itself; it takes effect at the next ReleaseImage.
  capacity_ = bytes;
}

void TDataCache::SetStorageControler(TStorageControler* storage) {
  std::lock_guard<std::mutex> guard(itemsLock_);
  // Setting the same storage again leaves enabled_ as it is. While enabled_ is false, AcquireImage
  // returns null and ReleaseImage returns false.
  if (storage == storage_) return;
  storage_ = storage;
  enabled_ = true;
}

void TDataCache::SetLargeVideoThreshold(int64_t bytes) {
  std::lock_guard<std::mutex> guard(itemsLock_);
  largeVideoThreshold_ = bytes;
}

void TDataCache::SetStreamedPixelDataThreshold(int64_t bytes) {
  std::lock_guard<std::mutex> guard(itemsLock_);
  streamedPixelDataThreshold_ = bytes;
}

int64_t TDataCache::GetItemSize(const std::string& url, const std::vector<std::string>* accepted) const {
  std::lock_guard<std::mutex> guard(itemsLock_);
  auto it = items_.find(MakeKey(url, accepted));
  // -1 means not cached, which keeps it apart from an item of size 0.
  return it == items_.end() ? -1 : it->second->Size;
}

int32_t TDataCache::GetItemUsers(const std::string& url, const std::vector<std::string>* accepted) const {
  std::lock_guard<std::mutex> guard(itemsLock_);
  auto it = items_.find(MakeKey(url, accepted));
  return it == items_.end() ? -1 : it->second->Users;
}

size_t TDataCache::GetItemCount() const {
  std::lock_guard<std::mutex> guard(itemsLock_);
  return itemList_.size();
}

// ---- the process-wide cache ----

namespace {
// A local static is created on first use, so the lock and the reference below work even when
// called during the initialization of other globals.
std::mutex& GlobalDataCacheLock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<TDataCache>& GlobalDataCacheRef() {
  static std::shared_ptr<TDataCache> cache;
  return cache;
}
}  // namespace

// Returns a copy of the shared pointer, so a caller's cache stays alive when SetGlobalDataCache
// replaces it meanwhile.
std::shared_ptr<TDataCache> GlobalDataCache() {
  std::lock_guard<std::mutex> guard(GlobalDataCacheLock());
  return GlobalDataCacheRef();
}

void SetGlobalDataCache(std::shared_ptr<TDataCache> cache) {
  std::lock_guard<std::mutex> guard(GlobalDataCacheLock());
  GlobalDataCacheRef() = std::move(cache);
}

// ---- TCachedImage ----

TCachedImage::TCachedImage(std::shared_ptr<TDataCache> cache, std::string url,
                           const std::vector<std::string>* acceptedTransferSyntaxes)
    : cache_(std::move(cache)), url_(std::move(url)), hasList_(acceptedTransferSyntaxes != nullptr) {
  // The list is copied because the destructor has to build the same key again, when the caller's
  // list may be gone. hasList_ keeps an empty list distinct from none.
  if (hasList_) accepted_ = *acceptedTransferSyntaxes;
  if (cache_) image_ = cache_->AcquireImage(url_, hasList_ ? &accepted_ : nullptr);
}

TCachedImage::~TCachedImage() {
  // Only a successful acquire is released; a failed one was never counted. cache_ is a shared
  // pointer, so the cache still exists here.
  if (image_ != nullptr) cache_->ReleaseImage(url_, hasList_ ? &accepted_ : nullptr);
}

}  // namespace vexo
