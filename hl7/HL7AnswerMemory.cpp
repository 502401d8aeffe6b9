/*
 * Begin claims an unknown key by an entry without an answer, and Finish fills or erases that entry
 * and wakes the waiting threads.
 */
#include "hl7/HL7AnswerMemory.h"

namespace vexo {

bool THL7AnswerMemory::Begin(const std::string& Key, std::string& Answer) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto found = answers_.find(Key);
    if (found == answers_.end()) {
      answers_.emplace(Key, std::nullopt);
      return false;
    }
    if (found->second) {
      Answer = *found->second;
      return true;
    }
    // Finish may have erased the key meanwhile, so the loop looks it up again and the first thread
    // to wake claims it.
    finished_.wait(lock);
  }
}

void THL7AnswerMemory::Finish(const std::string& Key, const std::string& Answer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Answer.empty() || capacity_ == 0) {
      answers_.erase(Key);
    } else {
      answers_[Key] = Answer;
      kept_.push_back(Key);
      while (kept_.size() > capacity_) {
        answers_.erase(kept_.front());
        kept_.pop_front();
      }
    }
  }
  finished_.notify_all();
}

}  // namespace vexo
