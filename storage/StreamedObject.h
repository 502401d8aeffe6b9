#pragma once
// The file of one object received over the network, written while its data set
// arrives: the meta header first, then each stretch of the body as its PDU is
// read, hashed on the way where the row wants the file's SHA-256. Once the last
// fragment is in, the save only has to publish the file under its name and make it
// durable. The temporary file is a TDurableFile's (".~<name>.XXXXXX"), so the
// start-up clean-up of interrupted writes removes what a crash leaves, and the
// destructor removes it when it was not published (a save that wrote the file in
// its own way, an association that ended mid-transfer).
#include <cstdint>
#include <memory>
#include <string>

#include "dicom/TransferSyntax.h"
#include "base/Crypto.h"
#include "base/FileUtils.h"

namespace vexo {

class TStorageControler;

class TStreamedObject {
 public:
  // The temporary file goes into folder (which must exist), named after name.
  TStreamedObject(const std::string& folder, const std::string& name, std::string header, bool hash);
  TStreamedObject(const TStreamedObject&) = delete;
  TStreamedObject& operator=(const TStreamedObject&) = delete;

  // The next bytes of the body; false once any write failed.
  bool Write(const void* data, size_t size);
  const std::string& Header() const { return header_; }
  int64_t BodySize() const { return body_; }
  int64_t FileSize() const { return static_cast<int64_t>(header_.size()) + body_; }
  // Every write succeeded and the body has exactly bodySize bytes.
  bool Holds(int64_t bodySize) const { return !failed_ && body_ == bodySize; }
  // SHA-256 of the file (hex, upper case); "" when not hashed. Ends the hashing.
  std::string Hash();
  // Whether the file can be published into folder: by a rename, on the same file
  // system (false, e.g., for a known series in an area on another disk).
  bool CanPublishInto(const std::string& folder);
  // Publishes under target without replacing and makes it durable as the file
  // store does its files (TDurableFile::PublishAndSync). False on any failure;
  // nothing is left under the temporary name then.
  bool Publish(const std::string& target);
  bool Published() const { return published_; }

  // The streamed file of a received data set for a save with these options, in the
  // folder of the spool (fast) or in the storage area's root; null when the save
  // cannot publish received bytes as they are (compression of an uncompressed
  // syntax) or no local folder can be had.
  static std::unique_ptr<TStreamedObject> ForSave(TStorageControler& storage, bool fast, bool compress, bool hash,
                                                  const std::string& sopClassUID, const std::string& sopInstanceUID,
                                                  TTransferSyntax ts, const std::string& callingAETitle);

 private:
  TDurableFile file_;
  std::string header_;
  std::unique_ptr<TDigest> digest_;
  int64_t body_ = 0;
  bool failed_ = false, published_ = false;
};

// The save stores an object of syntax ts deflated (compression on, an uncompressed
// syntax): its file is then not the received bytes.
bool SaveDeflates(bool compress, TTransferSyntax ts);

// The meta header the save writes in front of a received data set.
std::string StoredMetaHeader(const std::string& sopClassUID, const std::string& sopInstanceUID, TTransferSyntax ts);

}  // namespace vexo
