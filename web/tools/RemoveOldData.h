#pragma once
// The removal of old data: the page "olddataremover" asks for a date and an optional
// age, asks for confirmation and starts the job of that name, which deletes every
// study dated before the date (series folders first, then the instance, series and
// study rows) unless its patient is younger than the age. Patient rows stay.
// The job works through the study dates that exist before the date, oldest first, and
// stops between two series when told to terminate, so each series is either whole or
// gone: its instance and series rows are one write (with the study's row when it is
// the study's last series), after its folder is deleted; rows whose folder is gone are
// deleted by the next run. A series whose folder leads out of every storage location (a link in its
// place) is skipped: folder and rows stay, a Warning names it, and the job's message
// counts the skipped series and names the first folders.
#include <optional>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/FormatSettings.h"
#include "base/MaintenanceThread.h"
#include "web/HtmlObject.h"

namespace vexo {

class TDBInterface;
class TDBWriteSet;
class TStorageControler;
class TBaseDataset;

class TRemoveOldDataThread : public TMaintenanceThread {
 public:
  static constexpr long kLingerMs = 10000;
  // The clock gives today's date for the age rule.
  explicit TRemoveOldDataThread(const std::string& name, long lingerMs = kLingerMs,
                                const TClock& clock = TClock::System())
      : TMaintenanceThread(name, lingerMs, clock), clock_(clock) {}

  // Set before the start; the database and storage must outlive the job.
  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorageControler(TStorageControler* storage) { storage_ = storage; }
  void SetRemoveBefore(TDateTime day) { removeBefore_ = day; }
  // Whole years below which a patient's studies stay; -1: no age rule.
  void SetMinPatientAge(int years) { minPatientAge_ = years; }
  void SetFormatSettings(const TFormatSettings& fs) { formatSettings_ = fs; }

 protected:
  void Work() override;

 private:
  // False when the removal was told to stop.
  bool RemoveDay(TDateTime day);
  bool KeepForAge(const TBaseDataset& study) const;
  // Deletes the series' folder and adds the deletes of its instance rows and its row to
  // the set. False when the folder could not be deleted or lies outside every storage
  // location (nothing added: its rows stay).
  bool RemoveSeries(const TBaseDataset& series, TDBWriteSet& set);
  // " Skipped N series whose folder lies outside every storage location: <the first
  // kSkippedNamed folders>." for the job's message; "" while nothing was skipped.
  std::string SkippedNote() const;
  static constexpr size_t kSkippedNamed = 5;

  const TClock& clock_;
  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  TDateTime removeBefore_ = 0;
  TDateTime firstDay_ = 0;
  int minPatientAge_ = -1;
  TFormatSettings formatSettings_;
  std::vector<std::string> skipped_;  // the folders left alone, in the order met
};

class TRemoveOldDataHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TRemoveOldDataHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override {}

 private:
  void ShowMain();
  void AskRemoveOldData();
  // The date typed as "rod_date"; none, with the message in refusal, unless it is
  // a complete, valid date in the session's format.
  std::optional<TDateTime> RemoveBefore(const std::string& dateText, std::string& refusal) const;
  // The age typed as "rod_patbirthdate" in whole years, -1 (no age rule) when empty;
  // none, with the message in refusal, unless it is a whole number from 0 on.
  std::optional<int> MinPatientAge(const std::string& ageText, std::string& refusal) const;
  // Both values typed, or none with the message of the first refused one.
  bool ReadRemoval(const std::string& dateText, const std::string& ageText, TDateTime& removeBefore, int& age,
                   std::string& refusal) const;
  std::string T(const std::string& text) const;
};

}  // namespace vexo
