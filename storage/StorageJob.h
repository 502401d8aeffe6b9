#pragma once
// The common frame of the storage's periodic background jobs (old data remover,
// secondary store mover, statistics collector, dose monitor): a thread with a clock
// and a pause that tests can replace, and a back-off after a failed pass so that a
// lasting fault (a closed database, a full disk) does not make the loop spin.
#include <functional>
#include <string>

#include "base/DateTime.h"
#include "base/Thread.h"

namespace vexo {

class TStorageJob : public TThread {
 public:
  static constexpr long kDefaultBackoffMs = 10000;
  // Takes ms and returns true when the job is to end. Replaces the real sleep.
  using TPause = std::function<bool(long ms)>;

  // The default stack: the database client and the DICOM parser run on it.
  explicit TStorageJob(size_t stackSize = kDefaultStackSize) : TThread(stackSize) {}

  void SetClock(const TClock& clock) { clock_ = &clock; }
  const TClock& Clock() const { return *clock_; }
  void SetPause(TPause pause) { pause_ = std::move(pause); }
  void SetBackoff(long ms) { backoffMs_ = ms; }
  long Backoff() const { return backoffMs_; }

 protected:
  // Waits ms (waking at once on Terminate); true when the job is to end.
  bool Pause(long ms) {
    if (pause_) return pause_(ms) || Terminated();
    return SleepFor(ms) || Terminated();
  }
  // After a failed pass: the pause every loop takes before it tries again.
  bool BackOff() { return Pause(backoffMs_); }

 private:
  const TClock* clock_ = &TClock::System();
  TPause pause_;
  long backoffMs_ = kDefaultBackoffMs;
};

class TBaseDataset;

// A column of a result row as a date-time; 0 when absent or NULL.
TDateTime JobTime(const TBaseDataset& row, const char* column);

// "YYYY-MM-DD hh:nn:ss", the form the job's statements cast to a timestamp.
inline std::string JobTimestamp(TDateTime t) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", t); }

// A condition on a series row of alias "se": no object of the series stored at or after
// the timestamp of parameter :param. A store into a series leaves the series row as it
// was, so a series is as old as its newest object.
inline std::string SeriesUnchangedSinceSQL(int param) {
  return "not exists (select 1 from dicominstan i where i.dcm20000e = se.dcm20000e and i.lastupdate >= cast(:" +
         std::to_string(param) + " as timestamp))";
}

}  // namespace vexo
