/*
 * Passes file operations on URLs of the form "scheme:part" to the store registered for the scheme.
 * Most methods let Resolve split the URL and find the store, then hand it the part; an unknown
 * scheme gives a plain failure value, not an exception. BuildURL and StoreStream use the default
 * scheme instead, which the first added store sets. Calls that change a single file begin with
 * BeginRequestWrite. The folder methods near the end combine these calls with direct file system
 * access.
 */
#include "base/StorageControler.h"

#include "base/RequestCancel.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace vexo {

namespace {
constexpr size_t kMaxSchemeLength = 255;
}

const char* const StorageTypeNames[5] = {"", "off", "readonly", "prim", "second"};

// Cuts at the first colon only, so "file:a:b" gives "file" and "a:b". Without a colon the whole
// text is the scheme and the part is empty.
std::pair<std::string, std::string> SplitStorageURL(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {url, ""};
  return {url.substr(0, colon), url.substr(colon + 1)};
}

void TStorageControler::AddFileStore(std::unique_ptr<TBasicFileStore> store) {
  if (!store) return;
  // Cut to the same length as in FindFileStore, so that a long scheme is found again under its
  // shortened key.
  std::string scheme = store->Scheme().substr(0, kMaxSchemeLength);
  if (defaultScheme_.empty()) defaultScheme_ = store->Scheme();
  for (auto& entry : stores_) {
    if (entry.first == scheme) {
      // A second store with the same scheme takes the place of the first, which is destroyed;
      // pointers to it must not be used any more.
      entry.second = std::move(store);
      return;
    }
  }
  stores_.emplace_back(scheme, std::move(store));
}

void TStorageControler::Clear() { stores_.clear(); }

// The controller keeps ownership. The pointer is valid until the store is replaced or Clear runs.
TBasicFileStore* TStorageControler::FindFileStore(const std::string& scheme) const {
  std::string key = scheme.substr(0, kMaxSchemeLength);
  for (auto& entry : stores_)
    if (entry.first == key) return entry.second.get();
  return nullptr;
}

std::pair<TBasicFileStore*, std::string> TStorageControler::Resolve(const std::string& url) const {
  auto [scheme, storePart] = SplitStorageURL(url);
  // An empty part counts as no store at all, so callers need to test only the pointer.
  if (storePart.empty()) return {nullptr, ""};
  return {FindFileStore(scheme), storePart};
}

int64_t TStorageControler::GetFileSize(const std::string& url) const {
  auto [store, part] = Resolve(url);
  // -1 means there is no store; 0 would be a valid size.
  return store ? store->GetFileSize(part) : -1;
}

std::unique_ptr<std::istream> TStorageControler::GetFileStream(const std::string& url) const {
  auto [store, part] = Resolve(url);
  return store ? store->GetFileStream(part) : nullptr;
}

std::unique_ptr<std::stringstream> TStorageControler::GetMemoryStream(const std::string& url) const {
  auto [store, part] = Resolve(url);
  return store ? store->GetMemoryStream(part) : nullptr;
}

std::string TStorageControler::GetLocalFileName(const std::string& url) const {
  auto [store, part] = Resolve(url);
  return store ? store->GetLocalFileName(part) : "";
}

std::string TStorageControler::BuildURL(const std::string& relPath) const {
  TBasicFileStore* store = FindFileStore(defaultScheme_);
  return store ? store->BuildURL(relPath) : "";
}

bool TStorageControler::StoreStream(std::istream& stream, const std::string& url, const std::string& fileName) {
  BeginRequestWrite();
  TBasicFileStore* store = FindFileStore(defaultScheme_);
  if (!store) return false;
  // Only the part behind the colon is used; the store is the default one, whatever scheme url
  // names.
  return store->StoreStream(stream, SplitStorageURL(url).second, fileName);
}

bool TStorageControler::MoveFileToStore(const std::string& localFile, const std::string& url) const {
  BeginRequestWrite();
  if (localFile.empty()) return false;
  auto [store, part] = Resolve(url);
  return store && store->MoveFileToStore(localFile, part);
}

bool TStorageControler::LinkFileToStore(const std::string& localFile, const std::string& url) const {
  BeginRequestWrite();
  auto [store, part] = Resolve(url);
  if (localFile.empty() || !store) {
    // EXDEV is what link() reports across file systems, so a caller that reads errno sees that no
    // link is possible here.
    errno = EXDEV;
    return false;
  }
  return store->LinkFileToStore(localFile, part);
}

bool TStorageControler::CopyFile(const std::string& srcURL, const std::string& dstURL) const {
  BeginRequestWrite();
  auto [srcScheme, srcPart] = SplitStorageURL(srcURL);
  auto [dstScheme, dstPart] = SplitStorageURL(dstURL);
  // Copying works only within one store; different schemes are refused before any lookup.
  if (srcPart.empty() || dstPart.empty() || srcScheme != dstScheme) return false;
  TBasicFileStore* store = FindFileStore(dstScheme);
  return store && store->CopyFile(srcPart, dstPart);
}

bool TStorageControler::ReplaceFile(std::istream& stream, const std::string& url) {
  BeginRequestWrite();
  auto [store, part] = Resolve(url);
  return store && store->ReplaceFile(stream, part);
}

bool TStorageControler::DeleteFile(const std::string& url) const {
  BeginRequestWrite();
  auto [store, part] = Resolve(url);
  return store && store->DeleteFile(part);
}

void TStorageControler::PurgeDeletedFiles(TDateTime olderThan) const {
  for (auto& entry : stores_) entry.second->PurgeDeleted(olderThan);
}

bool TStorageControler::DeleteDirectory(const std::string& url) const {
  BeginRequestWrite();
  auto [store, part] = Resolve(url);
  return store && store->DeleteDirectory(part);
}

bool TStorageControler::MoveFolderFiles(const std::string& fromURL, const std::string& toURL) const {
  namespace fs = std::filesystem;
  const std::string local = GetLocalFileName(fromURL);
  std::error_code ec;
  // No local folder means there is nothing to move, which counts as success.
  if (local.empty() || !fs::is_directory(local, ec)) return true;
  bool all = true;
  // The error_code forms keep the iteration from throwing. An error ends the loop and is examined
  // after it.
  for (fs::directory_iterator it(local, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // Subfolders are passed over without making the result false; they keep the folder from being
    // removed at the end.
    if (!it->is_regular_file(kind)) continue;
    // The name is appended as it is, so toURL must already end with its separator. One failure
    // does not stop the remaining files.
    if (!MoveFileToStore(it->path().string(), toURL + it->path().filename().string())) all = false;
  }
  if (ec) return false;
  if (all) fs::remove(local, ec);  // only when nothing else is left in it
  return all;
}

std::vector<std::string> TStorageControler::DeleteCopiesHeldIn(const std::string& fromURL,
                                                               const std::string& toURL) const {
  namespace fs = std::filesystem;
  // Collected first and deleted last: nothing is touched until each entry has passed, so one
  // unsuitable entry keeps the whole folder.
  std::vector<std::string> copies;
  const std::string local = GetLocalFileName(fromURL);
  std::error_code ec;
  if (local.empty() || !fs::is_directory(local, ec)) return copies;
  for (fs::directory_iterator it(local, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind)) return {};  // a folder, or a file of another kind: it all stays
    const std::string name = it->path().filename().string();
    const std::string held = GetLocalFileName(toURL + name);
    // An entry counts as a copy when a regular file of the same name lies under toURL; contents
    // are not compared.
    if (held.empty() || !fs::is_regular_file(held, kind)) return {};  // not a copy: it all stays
    copies.push_back(fromURL + name);
  }
  // Only copies are left: the folder goes whole, as a deleted series folder does.
  if (ec || copies.empty() || !DeleteFile(fromURL)) return {};
  // Directory order is not defined, so sorting gives callers a stable list.
  std::sort(copies.begin(), copies.end());
  return copies;
}

std::string TStorageControler::PlaceOutsideStorage(const std::string& url) const {
  auto [store, part] = Resolve(url);
  if (!store) return "";
  const std::string local = store->GetLocalFileName(part);
  // The local path is returned only for a file outside its store. "" covers the other cases: no
  // store, no local name, or a place inside.
  return local.empty() || store->LiesInStore(part) ? "" : local;
}

bool TStorageControler::ClearDirectories(const std::vector<std::string>& dirs) const {
  bool result = true;
  for (auto& dir : dirs) {
    if (dir.empty()) break;
    // Works on the "file" store only; if none is registered, nothing is cleared and the result
    // stays true.
    TBasicFileStore* store = FindFileStore("file");
    if (store && !store->ClearDirectory(dir)) result = false;
  }
  return result;
}

}  // namespace vexo
