#include "storage/StreamedObject.h"

#include <sys/stat.h>

#include "dicom/FileDicomDataset.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "storage/StorageRules.h"

namespace vexo {

std::string StoredMetaHeader(const std::string& sopClassUID, const std::string& sopInstanceUID, TTransferSyntax ts) {
  TMemoryStream header;
  TFileDicomDataset meta;
  meta.SaveToStreamAs(header, sopClassUID, sopInstanceUID, ts);
  return std::string(reinterpret_cast<const char*>(header.Memory()), static_cast<size_t>(header.GetSize()));
}

bool SaveDeflates(bool compress, TTransferSyntax ts) {
  return compress && !TransferSyntaxList().IsCompressed(ts) && ts != TDeflatedExplicitVRLittleEndian;
}

TStreamedObject::TStreamedObject(const std::string& folder, const std::string& name, std::string header, bool hash)
    : file_(WithTrailingSlash(folder) + name), header_(std::move(header)) {
  if (hash) {
    digest_ = std::make_unique<TDigest>(TDigest::TAlgorithm::SHA256);
    digest_->Update(header_.data(), header_.size());
  }
  failed_ = !file_.Write(header_.data(), header_.size());
}

bool TStreamedObject::Write(const void* data, size_t size) {
  if (failed_ || published_) return false;
  if (!file_.Write(data, size)) {
    failed_ = true;
    return false;
  }
  if (digest_) digest_->Update(data, size);
  body_ += static_cast<int64_t>(size);
  // The disk starts on the object while the rest arrives: the sync at the save
  // then waits for less.
  file_.StartWriteback();
  return true;
}

std::string TStreamedObject::Hash() {
  if (!digest_) return std::string();
  std::string hex = HexEncode(digest_->Final(), true);
  digest_.reset();
  return hex;
}

bool TStreamedObject::CanPublishInto(const std::string& folder) {
  struct stat file {}, dir {};
  return !failed_ && file_.Handle() >= 0 && ::fstat(file_.Handle(), &file) == 0 &&
         ::stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && file.st_dev == dir.st_dev;
}

bool TStreamedObject::Publish(const std::string& target) {
  if (failed_ || published_) return false;
  file_.Retarget(target);
  published_ = file_.PublishAndSync();
  failed_ = !published_;
  if (published_) ServerLog().DebugFmt("[SaveDicomData] Published as it arrived: %s", target.c_str());
  return published_;
}

std::unique_ptr<TStreamedObject> TStreamedObject::ForSave(TStorageControler& storage, bool fast, bool compress,
                                                          bool hash, const std::string& sopClassUID,
                                                          const std::string& sopInstanceUID, TTransferSyntax ts,
                                                          const std::string& callingAETitle) {
  if (SaveDeflates(compress, ts)) return nullptr;
  if (sopClassUID.empty() || sopInstanceUID.empty()) return nullptr;
  // The spool file's own folder; for the archive the area's root, on the file
  // system of the series folders, which are known only after the lookups.
  const std::string folder = storage.GetLocalFileName(storage.BuildURL(fast ? "FASTSTORE" : ""));
  if (folder.empty() || !ForceDirectories(ExcludeTrailingSlash(folder))) return nullptr;
  const std::string name =
      fast ? FastStoreFileName(sopInstanceUID, callingAETitle) : EscapeUIDForPath(sopInstanceUID) + ".dcm";
  auto object = std::make_unique<TStreamedObject>(ExcludeTrailingSlash(folder), name,
                                                  StoredMetaHeader(sopClassUID, sopInstanceUID, ts), hash && !fast);
  return object->failed_ ? nullptr : std::move(object);
}

}  // namespace vexo
