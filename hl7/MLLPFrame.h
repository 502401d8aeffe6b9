#pragma once
// The MLLP frame that carries HL7 v2 messages over TCP: VT (0x0B), the ER7 text,
// FS (0x1C), CR (0x0D). The text's last segment ends with its own CR, so a frame
// normally ends 0x0D 0x1C 0x0D.
//
// TMLLPFrameReader cuts a byte stream into messages. It is fed whatever the
// socket delivered and keeps what it has not yet consumed, so a chunk may hold
// part of a frame, several frames (pipelined messages are separate messages) or
// bytes outside any frame (dropped). For each message it first reports the
// header (the first segment with its CR) so that the caller can admit or refuse
// the sender before the rest is held in memory; a refused message and a message
// over the size cap are read to their end and dropped, never taken for the start
// of the next message. One reader belongs to one connection and one thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace vexo {

constexpr char kMLLPStartBlock = 0x0B;
constexpr char kMLLPEndBlock = 0x1C;
constexpr char kMLLPCarriageReturn = 0x0D;

// The acknowledgement byte sequences of the low-level answer modes.
inline const std::string kMLLPFramedAck("\x0b\x06\x1c\x0d", 4);
inline const std::string kMLLPFramedNak("\x0b\x15\x1c\x0d", 4);
inline const std::string kMLLPBareNak("\x15", 1);

// VT, text, FS, CR.
std::string MLLPFrame(std::string_view text);
// The position of the first FS CR in data at or after from; npos when none.
size_t FindMLLPEnd(std::string_view data, size_t from = 0);

class TMLLPFrameReader {
 public:
  // Reports of Next().
  enum TStep {
    mfNeedMore,       // everything fed so far is consumed; feed more
    mfHeader,         // a message began; Header() holds its first segment
    mfMessage,        // the admitted message is complete in Message()
    mfOversized,      // the admitted message went over the cap and has been read to its end
    mfHeaderTooLong,  // more than kMaxHeaderSize bytes without a CR: not an HL7 peer
  };

  // Above this many bytes without a CR the first segment is taken as garbage.
  static constexpr size_t kMaxHeaderSize = 2014;
  // Reports carry base64 PDFs of several MB; far larger messages are refused.
  static constexpr size_t kDefaultMaxMessageSize = 32 * 1024 * 1024;

  explicit TMLLPFrameReader(size_t maxMessageSize = kDefaultMaxMessageSize) : maxMessageSize_(maxMessageSize) {}

  void SetMaxMessageSize(size_t value) { maxMessageSize_ = value; }
  size_t MaxMessageSize() const { return maxMessageSize_; }

  // Adds received bytes.
  void Feed(std::string_view bytes);
  // Consumes fed bytes up to the next report. After mfHeader the message counts
  // as admitted unless Refuse() is called before the next Next().
  TStep Next();
  // The rest of the current message (after mfHeader) is read and dropped; also
  // used to drop a frame the caller does not want, e.g. one that timed out.
  void Refuse();
  // Drops everything up to and including the next FS CR, wherever it stands;
  // while a message is being dropped already, the frame after it.
  void SkipToFrameEnd();

  // The first segment of the current message, with its CR (after mfHeader).
  const std::string& Header() const { return header_; }
  // The complete message text without VT and FS CR (after mfMessage).
  std::string& Message() { return message_; }

  // True while a message has begun and its end has not been read.
  bool InMessage() const { return state_ == sHeader || state_ == sBody; }
  // True while the first segment of a message is awaited.
  bool AwaitingHeader() const { return state_ == sHeader; }
  // Bytes fed but not yet consumed.
  size_t Pending() const { return input_.size() - pos_; }

 private:
  enum TState { sOutside, sHeader, sBody, sDrain, sDrainOversized };
  // Moves bytes into message_ until FS CR; true when the end was reached.
  bool Collect();
  // Drops bytes until FS CR; true when the end was reached.
  bool Drain();
  void Compact();

  TState state_ = sOutside;
  std::string input_;
  size_t pos_ = 0;
  std::string header_, message_;
  bool headerEndedFrame_ = false;  // the frame ended before any CR: header and message are one
  bool pendingFS_ = false;         // the last consumed byte was an FS that may start the end
  int extraSkips_ = 0;             // frames still to drop once the current drain ends
  size_t maxMessageSize_;
};

}  // namespace vexo
