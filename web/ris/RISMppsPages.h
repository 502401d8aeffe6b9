#pragma once
// Three read-mostly RIS pages:
// - "ris/mpps": the performed procedure steps modalities reported, newest first
//   (without search values the range widens from today until 50 steps are found),
//   and the read-only detail view of one step;
// - "ris/physappo": a patient's appointments (table PHYSICAPPOIN) with add and edit
//   forms;
// - "pacs/rem": the dose products of the radiation exposure monitor by study date,
//   as a table and as a ";"-separated CSV download.
//
// Safe forms: names, descriptions and identifiers are escaped where they are
// written and URL-encoded inside links; dates reach SQL as bound parameters; the
// exposure rows of a session without "pacs_fullread" are limited by its access
// rules; CSV text cells that a spreadsheet would read as a formula get a leading
// apostrophe.
//
// One page object per request on the worker thread that serves it.
#include <memory>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "web/StringConvert.h"
#include "web/ris/RISHtmlObject.h"

namespace vexo {

class TDatasetList;
class TBaseDataList;

class TRISMPPSHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TRISMPPSHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;

  void ShowMPPSList();
  void ShowMPPSDetails();
  // Today's steps, widened to the last 4, 16, 64, 256 and 1024 days until 50 are found.
  std::unique_ptr<TDatasetList> FindRecentMPPS();
  // The steps matching SearchValues; nullptr (and errorText) when the values are refused.
  std::unique_ptr<TDatasetList> FindMPPS(std::string& errorText);
  std::string GetMPPSSearchForm(const std::string& action, const std::string& errorText);
  std::string GetMPPSList(TDatasetList& list);
  std::string GetMPPSResult(TDicomDataset& dataset);

  // The clock "today" comes from (the system's local time unless set).
  void SetClock(const TClock* clock) { clock_ = clock; }

  static constexpr int kWantedSteps = 50;

 private:
  const TClock* clock_ = nullptr;
};

class TRISPhysicianAppointHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TRISPhysicianAppointHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  void ShowDetails();
  void ShowForm(bool editing);
  void Save(bool inserting);
  // The row's block of the appointment list.
  std::string GetAppointmentBlock(TBaseDataset& row);
  // Where a saved appointment leads: the patient's list.
  std::string DetailsUrl() const;

  static constexpr int kListedAppointments = 300;
};

class TRadExpoMonitorHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TRadExpoMonitorHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;

  void ShowExposureList();
  void DownloadExposureCSV();
  // from/to -1: none. Rows of the session's patients only when it lacks "pacs_fullread".
  std::unique_ptr<TBaseDataList> SelectExposures(const std::string& patientID, TDateRangeType rangeType,
                                                 TDateTime fromDate, TDateTime toDate);
  // The CSV text of the rows (header line, ";" separators, CRLF line ends).
  std::string ExposureCSV(TBaseDataList& rows) const;

  void SetClock(const TClock* clock) { clock_ = clock; }

 private:
  // Reads the request's "date"; false (and the message) when it is refused.
  bool ReadDateText(TDateRangeType& rangeType, TDateTime& from, TDateTime& to, std::string& error) const;
  void FormatNames(TBaseDataList& rows) const;
  std::string Param(const std::string& name) const;
  std::string T(const std::string& text) const;
  const TClock& Clock() const { return clock_ ? *clock_ : TClock::System(); }
  const TClock* clock_ = nullptr;
};

// A CSV text cell: quoted when it holds the separator, a quote or a line break; a
// leading =, +, - or @ gets an apostrophe first so that no spreadsheet runs it.
std::string CsvTextCell(const std::string& text);

// Registers "mpps" and "physappo" with the RIS root.
void RegisterRISMppsPages();

}  // namespace vexo
