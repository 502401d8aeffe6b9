/*
 * Implements the helpers that streams share and two concrete streams, one over a vector and one
 * over a file descriptor. The whole-count calls and CopyFrom are built on the virtual Read, Write
 * and Seek, so a new stream type gets them by implementing those. Both concrete streams keep their
 * own position, which may lie past the end but not before the start.
 */
#include "dicom/Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vexo {

// Measures by seeking to the end and back, so the position moves for a moment; a stream that knows
// its size overrides this.
int64_t TStream::GetSize() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

int64_t TStream::Remaining() {
  int64_t rest = GetSize() - GetPosition();
  return rest > 0 ? rest : 0;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // The position may already have moved past the bytes that did arrive when this throws.
  if (count > 0 && Read(buffer, count) != count) throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EStreamError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A caller whose computed length can be 0 must skip the call, or the whole source is copied. An
  // empty source writes nothing.
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  if (auto* mem = dynamic_cast<TMemoryStream*>(&source)) {
    // One write straight from the source's buffer.
    int64_t pos = mem->GetPosition();
    // Checked before writing, so a short source leaves the destination untouched; the chunked loop
    // below may have written earlier chunks when it throws.
    if (pos + count > mem->GetSize()) throw EStreamError("Stream read error");
    WriteBuffer(mem->Memory() + pos, count);
    mem->SetPosition(pos + count);
    return count;
  }
  constexpr int64_t kChunk = 1 << 16;
  // 150000 bytes go as 65536, 65536 and 18928; a smaller copy allocates just its own length.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(count, kChunk)));
  int64_t left = count;
  while (left > 0) {
    int64_t n = std::min(left, kChunk);
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    left -= n;
  }
  return count;
}

// ---------------------------------------------------------------------------

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  int64_t size = GetSize();
  if (count <= 0 || pos_ >= size) return 0;
  int64_t n = std::min(count, size - pos_);
  std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t end = pos_ + count;
  // After a seek past the end this fills the gap with zeros: size 4, position 10 and 2 bytes
  // written give size 12, with bytes 4 to 9 zero.
  if (end > GetSize()) data_.resize(static_cast<size_t>(end));
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : GetSize();
  int64_t pos = base + offset;
  if (pos < 0) throw EStreamError("Invalid stream position");
  pos_ = pos;
  return pos_;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError("Invalid stream size");
  data_.resize(static_cast<size_t>(newSize));
  if (pos_ > newSize) pos_ = newSize;
}

void TMemoryStream::Clear() {
  data_.clear();
  data_.shrink_to_fit();
  pos_ = 0;
}

// ---------------------------------------------------------------------------

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    // pread takes the offset as an argument, so the descriptor's own offset is neither used nor
    // moved. One call may return less than asked, hence the loop.
    ssize_t n = ::pread(fd_, p + done, static_cast<size_t>(count - done), pos_ + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EStreamError(std::string("Stream read error: ") + std::strerror(errno));
    if (n == 0) break;
    done += n;
  }
  // Not reached after an error, so a throw leaves the position where it was.
  pos_ += done;
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    ssize_t n = ::pwrite(fd_, p + done, static_cast<size_t>(count - done), pos_ + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EStreamError(std::string("Stream write error: ") + std::strerror(errno));
    done += n;
  }
  pos_ += done;
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : GetSize();
  int64_t pos = base + offset;
  if (pos < 0) throw EStreamError("Invalid stream position");
  pos_ = pos;
  return pos_;
}

int64_t TFileStream::GetSize() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw EStreamError(std::string("Stream size error: ") + std::strerror(errno));
  return st.st_size;
}

void TFileStream::SetSize(int64_t newSize) {
  if (newSize < 0 || ::ftruncate(fd_, newSize) != 0)
    throw EStreamError(std::string("Unable to set stream size: ") + std::strerror(errno));
}

}  // namespace vexo
