/*
 * Wraps text in MLLP frames and cuts a received byte stream back into messages with a state
 * machine. Feed appends to input_, and Next runs the current state until there is something to
 * report. ScanFrame does the byte work for Collect, which keeps what it reads in message_, and for
 * Drain, which discards it. State, read position and a withheld FS survive between calls, so a
 * frame may be split at any byte. After a header report, calling Next again admits the message and
 * Refuse drops it.
 */
#include "hl7/MLLPFrame.h"

#include <algorithm>

namespace vexo {

std::string MLLPFrame(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 3);
  frame += kMLLPStartBlock;
  frame.append(text);
  frame += kMLLPEndBlock;
  frame += kMLLPCarriageReturn;
  return frame;
}

size_t FindMLLPEnd(std::string_view data, size_t from) {
  static constexpr char kEnd[] = {kMLLPEndBlock, kMLLPCarriageReturn};
  return data.find(std::string_view(kEnd, 2), from);
}

void TMLLPFrameReader::Feed(std::string_view bytes) {
  // Cutting off the consumed prefix before the append keeps input_ from growing with bytes already
  // read.
  Compact();
  input_.append(bytes);
}

void TMLLPFrameReader::Compact() {
  if (pos_ == 0) return;
  input_.erase(0, pos_);
  pos_ = 0;
}

namespace {

// Consumes input from pos up to the next FS CR, handing the message bytes to
// take (at most limit of them per call). An FS is withheld in pendingFS until the
// next byte shows whether it starts the end. True when the end was consumed.
template <typename Take>
bool ScanFrame(const std::string& input, size_t& pos, bool& pendingFS, size_t limit, bool stopAtCR, Take take) {
  while (pos < input.size()) {
    if (pendingFS) {
      pendingFS = false;
      if (input[pos] == kMLLPCarriageReturn) {
        ++pos;
        return true;
      }
      // A lone FS inside the text is data.
      if (limit == 0) return false;
      // pos stays on the byte after the FS, so that byte is examined afresh: FS FS CR gives one FS
      // as data and then the end.
      take(std::string_view(&kMLLPEndBlock, 1));
      --limit;
      continue;
    }
    size_t stop = input.find(kMLLPEndBlock, pos);
    if (stop == std::string::npos) stop = input.size();
    bool atCR = false;
    if (stopAtCR) {
      size_t cr = input.find(kMLLPCarriageReturn, pos);
      if (cr != std::string::npos && cr < stop) {
        stop = cr + 1;
        atCR = true;
      }
    }
    const size_t run = stop - pos;
    const size_t n = std::min(run, limit);
    take(std::string_view(input).substr(pos, n));
    pos += n;
    limit -= n;
    if (n < run) return false;  // the limit cut the run short
    if (atCR) return false;
    if (pos < input.size()) {  // at an FS
      ++pos;
      pendingFS = true;
    }
  }
  return false;
}

}  // namespace

bool TMLLPFrameReader::Collect() {
  const bool header = state_ == sHeader;
  // One byte over a limit is enough to know that it was passed.
  const size_t cap = header ? kMaxHeaderSize + 1 : maxMessageSize_ + 1;
  // A header may be longer than a small message cap. With a cap of 10 and a header of 20 bytes the
  // subtraction would wrap around, so room is 0.
  const size_t room = message_.size() >= cap ? 0 : cap - message_.size();
  return ScanFrame(input_, pos_, pendingFS_, room, header, [&](std::string_view part) { message_.append(part); });
}

bool TMLLPFrameReader::Drain() {
  return ScanFrame(input_, pos_, pendingFS_, std::string::npos, false, [](std::string_view) {});
}

TMLLPFrameReader::TStep TMLLPFrameReader::Next() {
  for (;;) {
    switch (state_) {
      case sOutside: {
        size_t vt = input_.find(kMLLPStartBlock, pos_);
        if (vt == std::string::npos) {  // bytes outside a frame are dropped
          pos_ = input_.size();
          Compact();
          return mfNeedMore;
        }
        pos_ = vt + 1;
        state_ = sHeader;
        header_.clear();
        message_.clear();
        pendingFS_ = false;
        headerEndedFrame_ = false;
        break;
      }
      case sHeader: {
        const bool ended = Collect();
        // The segment is complete at its CR or, for a frame like "MSH|1" FS CR, at the frame's
        // end.
        if (ended || (!message_.empty() && message_.back() == kMLLPCarriageReturn)) {
          header_ = message_;
          headerEndedFrame_ = ended;
          state_ = sBody;
          return mfHeader;
        }
        if (message_.size() > kMaxHeaderSize) {
          state_ = sOutside;
          message_.clear();
          return mfHeaderTooLong;
        }
        return mfNeedMore;
      }
      case sBody: {
        // When the header report already consumed the FS CR, another Collect would read into the
        // next frame.
        bool ended = headerEndedFrame_;
        headerEndedFrame_ = false;
        if (!ended) ended = Collect();
        if (message_.size() > maxMessageSize_) {
          // The swap releases the buffer, where clear() could keep its capacity.
          std::string().swap(message_);
          state_ = ended ? sOutside : sDrainOversized;
          if (ended) return mfOversized;
          break;
        }
        if (ended) {
          state_ = sOutside;
          return mfMessage;
        }
        return mfNeedMore;
      }
      case sDrain:
      case sDrainOversized: {
        if (!Drain()) {
          Compact();
          return mfNeedMore;
        }
        // Read before state_ changes, since a pending extra skip overwrites it with sDrain.
        const bool oversized = state_ == sDrainOversized;
        state_ = sOutside;
        if (extraSkips_ > 0) {
          --extraSkips_;
          state_ = sDrain;
        }
        if (oversized) return mfOversized;
        break;
      }
    }
  }
}

void TMLLPFrameReader::Refuse() {
  message_.clear();
  if (state_ != sBody) return;
  // If the frame ended with its header, nothing of it is left, and draining would swallow the next
  // message.
  state_ = headerEndedFrame_ ? sOutside : sDrain;
  headerEndedFrame_ = false;
}

void TMLLPFrameReader::SkipToFrameEnd() {
  message_.clear();
  headerEndedFrame_ = false;
  if (state_ == sDrain || state_ == sDrainOversized)
    ++extraSkips_;
  else
    state_ = sDrain;
}

}  // namespace vexo
