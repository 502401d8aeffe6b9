#pragma once
// THugeStream: the stream that buffers data of any size (data sets on the
// network and in files, HTTP bodies, uploads). It keeps its content in memory
// up to a byte limit chosen by its creator and moves it into a temporary file
// as soon as a write or a resize would pass that limit; the file lives until
// the stream is cleared or freed. Callers see one position and one size.
//
// Temporary files are created exclusively (O_CREAT|O_EXCL, no link followed,
// mode 0600) in the program's temporary folder, which is private to the user
// (mode 0700). When that folder cannot be had the switch fails with
// EStreamError and the stream stays in memory, unchanged.
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "dicom/Stream.h"

namespace vexo {

enum TStreamType : uint8_t { stMemory, stFile };

class THugeStream : public TStream {
 public:
  explicit THugeStream(int64_t memoryLimit);
  ~THugeStream() override;
  THugeStream(const THugeStream&) = delete;
  THugeStream& operator=(const THugeStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;
  const uint8_t* Contiguous() const override { return type_ == stMemory ? memory_->Contiguous() : nullptr; }

  // Empties the stream; a file-backed stream deletes its file and returns to memory.
  void Clear();
  // Empties the stream; a memory buffer of at most keep bytes stays allocated
  // for the next content.
  void Reset(size_t keep);
  // Room for bytes in all while in memory (nothing when they pass the memory
  // limit: the stream will move to a file anyway).
  void Reserve(int64_t bytes);

  int64_t MemoryLimit() const { return memoryLimit_; }
  TStreamType StreamType() const { return type_; }
  // Path of the temporary file while file-backed, else empty.
  const std::string& FileName() const { return fileName_; }

 private:
  TStream& Active();
  void SwitchToFile();
  void DropFile();

  int64_t memoryLimit_;
  TStreamType type_ = stMemory;
  std::unique_ptr<TMemoryStream> memory_;
  std::unique_ptr<TFileStream> file_;
  std::string fileName_;
};

// The whole of a standard stream, from its start, in a new huge stream positioned
// at 0 (stored files handed out by the storage controller).
std::unique_ptr<THugeStream> ReadIntoHugeStream(std::istream& in, int64_t memoryLimit);

// The program's temporary folder ("$TEMP|$TMP|$TMPDIR or /tmp" + program name,
// followed by the owner's mark once SetTempDirectoryOwner named one, + "/"),
// created with mode 0700 and refused when it is a link or belongs to another
// user. With shared false: a new private folder below it. Empty when the folder
// cannot be had.
std::string GetTempDirectory(bool shared);
// Makes the temporary folder the server's own whose data folder this is: its name
// takes "-" and 16 hexadecimal digits of the data folder's absolute path, so that
// servers of one host that share a temporary base folder never share (nor empty)
// each other's folder. Empty: the program's plain folder again.
void SetTempDirectoryOwner(const std::string& dataDir);
// Deletes the folder with everything in it; failures are ignored.
void RemoveTempDirectory(const std::string& path);

// Random names of 32 letters and digits for temporary files and folders.
// Thread-safe.
class TStreamNameGenerator {
 public:
  TStreamNameGenerator();
  std::string GetName();
  // GetName with every character replaced by its character code in decimal.
  std::string GetNumericName();

  const int Length = 32;
  const std::string& Alphabet() const { return alphabet_; }

 private:
  void Shuffle();
  std::mutex lock_;
  std::mt19937_64 random_;
  std::string alphabet_;
};

// The process-wide generator.
TStreamNameGenerator& StreamNameGenerator();

}  // namespace vexo
