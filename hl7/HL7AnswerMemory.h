#pragma once
// The acknowledgements of the messages the HL7 listener accepted lately, so that a
// message that arrives again (the sender's retry after an acknowledgement it did not
// get) is answered as the first time and not processed twice.
//
// A message is named by a key its caller makes (the sender's account and the
// message's bytes). Only accepted messages are kept, the newest Capacity of them, in
// memory: after a restart, or after that many others, a message is new again. A
// message that arrives while the same one is still being processed waits for it.
//
// Threads: every member may be called from several threads at once.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vexo {

class THL7AnswerMemory {
 public:
  static constexpr size_t kDefaultCapacity = 1000;
  explicit THL7AnswerMemory(size_t Capacity = kDefaultCapacity) : capacity_(Capacity) {}

  // True, with the answer, when the message of the key was accepted before (after
  // waiting while another thread processes it). Otherwise false: the message is now
  // the caller's to process, and the caller must call Finish with the same key.
  bool Begin(const std::string& Key, std::string& Answer);
  // Ends the processing Begin gave the caller. A non-empty Answer (an accepted
  // message's) is kept for the key; an empty one forgets the key, so that the message
  // is processed again when it arrives again.
  void Finish(const std::string& Key, const std::string& Answer);

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  // Per key its answer, or nothing while the message is being processed.
  std::unordered_map<std::string, std::optional<std::string>> answers_;
  std::deque<std::string> kept_;  // the keys with an answer, oldest first
  const size_t capacity_;
};

}  // namespace vexo
