/*
 * Loads a stored object in three steps, finding a stream, copying it whole and checking the copy,
 * and words the failure from the URL and Fault left behind.
 */
#include "dicomctl/StoredObjects.h"

#include "base/StorageControler.h"
#include "db/DBInterface.h"
#include "dicom/FileDicomDataset.h"

namespace vexo {

TStoredObjectRead ReadStoredObject(TStorageControler& storage, TDBInterface* db, const std::string& url,
                                   std::unique_ptr<std::istream> opened, const std::string& sopInstanceUID,
                                   const std::string& seriesInstanceUID, int64_t memoryLimit) {
  TStoredObjectRead read;
  read.URL = url;
  if (url.empty()) return read;
  std::unique_ptr<std::istream> in = opened ? std::move(opened) : storage.GetFileStream(url);
  if (!in && db != nullptr && !sopInstanceUID.empty()) {
    auto rows = db->SelectDatasetsReadOnly(InstanceURLSQL, {sopInstanceUID, seriesInstanceUID}, 1);
    const std::string now = rows->Count() > 0 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
    // No row gives an empty string, and an unchanged address would only repeat the failed open.
    // URL is set before opening, so a second failure reports the new place.
    if (!now.empty() && now != url) {
      read.URL = now;
      in = storage.GetFileStream(now);
    }
  }
  if (!in) return read;
  read.Object = ReadIntoHugeStream(*in, memoryLimit);
  // The check needs only the copy, so the source is released first.
  in.reset();
  read.Fault = TFileDicomDataset::WholeObjectFault(*read.Object);
  // Fault stays empty for a missing file too, so only Object tells success.
  if (!read.Fault.empty()) read.Object.reset();
  return read;
}

std::string FailedLoadText(const TStoredObjectRead& read, bool withFault) {
  std::string text = "Failed to load data. URL: " + read.URL;
  if (withFault && !read.Fault.empty()) text += " (the file cannot be read whole: " + read.Fault + ")";
  return text;
}

}  // namespace vexo
