#pragma once
// The state of the performed procedure steps (MPPS) that belong to a scheduled
// step, a study or an order, and the box "Procedure Steps" that lists scheduled
// steps with that state. The RIS pages offer edit and delete only while nothing
// was performed for an entry (mppsNotStarted).
//
// Choices kept on purpose:
// - where several performed steps belong to one thing the highest state counts
//   (completed > discontinued > in progress > not started), also for a scheduled
//   step named by several performed steps: a step that was performed must not be
//   offered for editing again;
// - "Total" counts every row the query found;
// - values from rows are escaped where they are written and link parameters are
//   URL-encoded (names and station titles arrive from HL7 and modalities);
// - the date bounds of the step query are bound parameters.
//
// The list object lives for one render on the calling page's thread.
#include <climits>
#include <string>
#include <vector>

#include "dicom/ValueRep.h"
#include "base/DateTime.h"
#include "base/FormatSettings.h"

namespace vexo {

class TDBInterface;
class TSessionInfo;

// Performed Procedure Step Status text as a state: upper-cased "COMPLETED",
// "IN PROGRESS" or "DISCONTINUED"; anything else is not started.
TMPPSStatus MPPSStatusFromText(const std::string& text);

// The accession number of the order of the requested procedure rp: acc when it is
// given, else that of the only procedure with the ID; "" when none or several have
// it (the ID is unique only within its order, so another order must be named).
std::string ProcedureOrderAccession(TDBInterface& db, const std::string& rp, const std::string& acc);

// The state of the performed steps that name the scheduled procedure step ID
// (highest over all of them), leaving out those that name a study other than that
// of the step's procedure: step IDs are unique only within their order. Not started
// for an empty ID.
TMPPSStatus GetSPSMPPSStatus(const std::string& spsID, const std::string& studyInstanceUID, TDBInterface& db);
// The highest state over the performed steps that name the study; not started
// for an empty UID.
TMPPSStatus GetStudyMPPSStatus(const std::string& studyInstanceUID, TDBInterface& db);
// The highest state over the studies of the requested procedures of the order.
TMPPSStatus GetAccessionMPPSStatus(const std::string& accessionNumber, TDBInterface& db);

class TMWLStatusHtmlList {
 public:
  // GetHtml's MaxCount that shows every row.
  static constexpr int kAllRows = INT_MAX;

  TMWLStatusHtmlList() = default;

  // Whole days; turns the date filter on unless the value is the one held.
  void SetStartDate(TDateTime value);
  void SetSession(TSessionInfo* session);
  void SetBackUrl(const std::string& value) { BackUrl = value; }
  void SetPatientID(const std::string& value) { PatientID = value; }
  void SetShowDate(bool value) { ShowDate = value; }
  void SetBaseUrl(const std::string& value) { BaseUrl = value; }
  // The clock "today" comes from (the system's local time unless set).
  void SetClock(const TClock* clock) { clock_ = clock; }

  // The box "Procedure Steps"; kAllRows shows every row, any other MaxCount a window
  // of the newest rows that keeps the steps from today on. Database failures pass.
  void GetHtml(std::string& html, TDBInterface& db, int maxCount);
  void GetStatusIconAndTitle(TMPPSStatus state, std::string& title, std::string& icon) const;

  std::string BackUrl;
  TDateTime StartDate = 0;
  bool FilterByDate = false;
  TFormatSettings FormatSettings;
  std::string Language;
  std::string PatientID;
  TSessionInfo* Session = nullptr;
  bool ShowDate = true;
  std::string BaseUrl;

 private:
  std::string Translated(const std::string& text) const;
  std::string Label(uint32_t tag) const;
  const TClock* clock_ = nullptr;
};

// The first and last index (into a newest-first list of step start days) that the
// window of maxCount rows shows; today is a whole day. first > last for an empty list.
void MWLStatusWindow(const std::vector<TDateTime>& startDays, TDateTime today, int maxCount, int& first, int& last);

}  // namespace vexo
