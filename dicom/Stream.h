#pragma once
// Byte streams: the abstract stream every reader and writer of the data model
// works on, a growable memory stream and a file stream over a descriptor.
//
// A stream has one position and one size. Read returns fewer bytes than asked
// at the end; ReadBuffer and WriteBuffer raise EStreamError when the whole
// count cannot be moved. A stream belongs to one thread at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EStreamError, EVexoException);

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  // Bytes actually moved; 0 at the end of the stream.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position; a position past the end is allowed.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t GetSize();
  virtual void SetSize(int64_t newSize) = 0;

  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  // Bytes between the position and the end (0 when positioned past the end).
  int64_t Remaining();

  // Raise EStreamError "Stream read error" / "Stream write error" when short.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source's position; count 0 copies the whole
  // source from its start. Returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);

  // The whole content when it lies in one buffer in memory, else nullptr. Reading
  // through the pointer moves no position: other threads may read it while the
  // stream is read through Read, as long as nobody writes or resizes the stream.
  virtual const uint8_t* Contiguous() const { return nullptr; }
};

// Content in one contiguous buffer. The buffer grows on writing past the end;
// a smaller size truncates.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t newSize) override;
  void Clear();
  // Empties the stream but keeps its buffer for the next content.
  void Reset() {
    data_.clear();
    pos_ = 0;
  }
  size_t Capacity() const { return data_.capacity(); }
  // Room for bytes in all without a new block while writing (nothing is cleared).
  void Reserve(size_t bytes) { data_.reserve(bytes); }

  uint8_t* Memory() { return data_.data(); }
  const uint8_t* Memory() const { return data_.data(); }
  const std::vector<uint8_t>& Bytes() const { return data_; }
  const uint8_t* Contiguous() const override { return data_.data(); }

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

// A file opened elsewhere; the stream owns the descriptor and closes it.
class TFileStream : public TStream {
 public:
  explicit TFileStream(int fd) : fd_(fd) {}
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;

 private:
  int fd_;
  int64_t pos_ = 0;
};

}  // namespace vexo
