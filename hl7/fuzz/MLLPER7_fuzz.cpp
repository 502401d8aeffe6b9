// libFuzzer target for what an HL7 peer controls: the MLLP frame reader and the
// ER7 reader behind it. Every input must be cut into frames and every message
// read (successfully or with a failed status) without an exception, a crash, a
// sanitizer report or memory beyond the caps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hl7/HL7Reader.h"
#include "hl7/MLLPFrame.h"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the chunk size the bytes arrive in and which headers are refused.
  const uint8_t selector = data[0];
  const size_t chunk = 1 + selector % 16;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  TMLLPFrameReader frames(4096);
  while (!rest.empty()) {
    frames.Feed(rest.substr(0, chunk));
    rest.remove_prefix(std::min(chunk, rest.size()));
    for (;;) {
      TMLLPFrameReader::TStep step = frames.Next();
      if (step == TMLLPFrameReader::mfNeedMore) break;
      if (step == TMLLPFrameReader::mfHeaderTooLong) return 0;
      if (step == TMLLPFrameReader::mfHeader) {
        if (frames.Header().size() > TMLLPFrameReader::kMaxHeaderSize + 1) __builtin_trap();
        if ((selector & 0x80) && frames.Header().size() % 2) frames.Refuse();
      } else if (step == TMLLPFrameReader::mfMessage) {
        if (frames.Message().size() > frames.MaxMessageSize()) __builtin_trap();
        THL7Message message;
        THL7Reader reader;
        reader.ReadMessage(frames.Message(), message);
      }
    }
  }
  return 0;
}
