#pragma once
// The planning calendars of the RIS: a common base that shows a calendar page
// (view and day from the request or the user's settings, the month table beside
// it, the filter forms above it) and leads from a free slot through the patient
// search to a new appointment, and the worklist calendar "mwlcal", whose
// appointments are the scheduled procedure steps by station and physician.
//
// Safe form: each value is URL-encoded once where its link parameter is built;
// the assembled filter and back-address texts are not encoded again. Row texts
// are escaped by the appointments and the select boxes.
#include <string>

#include "web/ris/ExtendedRisHtmlObject.h"
#include "web/ris/HtmlCalendar.h"

namespace vexo {

class TRISBaseCalanderHtmlObject : public TExtendedRisHtmlObject {
 public:
  explicit TRISBaseCalanderHtmlObject(TDynamicHtmlObject* parent);

  void ShowCalendar();
  static TCalendarRange GetCalendarRange(const std::string& name) { return CalendarRangeByName(name); }
  // The carried values of a new appointment: "date=" always, then time,
  // physician, modality and backurl when given; joined by "&amp;" or "&".
  std::string GetAppointmentParams() const;
  std::string GetAppointmentParamsURL() const;
  // "addappointment": without a chosen patient, on to the patient search.
  void AddAppointment();

  std::string RenderResultItem(TDicomDataset& dataset, const std::string& backUrl) override;

  virtual std::string GetAddAppointmentURL(TDicomDataset&) { return ""; }
  // Puts the slot's day ("date", a day number) and minute ("time") into the data
  // sets of a new order (each may be null): the request's issue date and time, the
  // procedure's study date and time, the step's start and end (start plus the
  // default length; without a time the end date alone). Raises EConvertError for
  // a value that is not an integer.
  virtual void ApplyAppointmentDefaults(TDicomDataset* request, TDicomDataset* procedure, TDicomDataset* step);
  virtual void LoadAppointments(THtmlCalendar&) {}
  virtual std::string GetFilterForm(const std::string& /*calRange*/, const std::string& /*calDate*/) { return ""; }
  virtual std::string GetFilterParams() { return ""; }
  virtual std::string GetCalendarTitle() { return ""; }

  // The clock "today" comes from (the system's local time unless set).
  void SetClock(const TClock* clock) { clock_ = clock; }

 protected:
  // The user setting name + "." + suffix as an integer, def when missing or not one.
  int IntSetting(const std::string& suffix, int def) const;
  // Appointment length in days when the stored end is missing.
  double DefaultDuration() const { return IntSetting("duration", 15) / 1440.0; }
  // The request value, else the user setting page name + "." + name.
  std::string FilterValue(const std::string& name) const;
  // The function dispatch of both calendars; className names the page in error texts.
  THtmlObjectErrors CallCalendarFunction(const std::string& functionName, const char* className);
  // The function table of the calendars; false when the name is none of them.
  virtual bool CallCommonFunction(const std::string& functionName, bool writer);
  // The physicians that the RIS uses, as a filter box keeping the view and the day.
  void FillPhysicianBox(TPhysicianSelectBox& box, const std::string& selected);
  // The way back from an appointment to this view.
  std::string AppointmentBackParam(const THtmlCalendar& calendar);
  TDateTime Now() const { return clock_ ? clock_->Now() : NowLocal(); }

 private:
  std::string JoinAppointmentParams(const char* separator) const;
  const TClock* clock_ = nullptr;
};

class TRISMWLCalHtmlObject : public TRISBaseCalanderHtmlObject {
 public:
  explicit TRISMWLCalHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;
  std::string GetResultItemLink(TDicomDataset& dataset, const std::string& backUrl) override;
  std::string GetAddAppointmentURL(TDicomDataset& dataset) override;
  void LoadAppointments(THtmlCalendar& calendar) override;
  std::string GetFilterForm(const std::string& calRange, const std::string& calDate) override;
  std::string GetFilterParams() override;
  std::string GetCalendarTitle() override;
  // The station script with empty defaults (the step form's station fields).
  std::string GetFormScript() override;
  // The base's defaults, then the step's physician and station (with the station's
  // modality and name) from the request values "physician" and "modality".
  void ApplyAppointmentDefaults(TDicomDataset* request, TDicomDataset* procedure, TDicomDataset* step) override;

  // The filters: request value, else the user setting; empty or "all" is none.
  std::string Physician() const;
  std::string Station() const;

  // ---- booking from a free slot, once the patient is known ----
  // "addappointselecttype": the patient's requests and procedures, each with the
  // link that books under it, and the link to a complete new entry.
  void ShowSelectType();
  std::string GetRequestListHtml(TDatasetList& list);
  std::string GetRequestHtml(TDicomDataset& request);
  std::string GetProcedureListHtml(TDatasetList& list);
  std::string GetProcedureHtml(TDicomDataset& procedure);
  // The prefilled forms: request, procedure and step; procedure and step under the
  // request "00080050"; a step under the procedure "00401001".
  void ShowCompleteEntryForm();
  void ShowProcedureAndStepForm();
  void ShowStepForm();
  // Check and write the posted forms with generated identifiers, then back to the
  // calendar; a form that fails its checks comes back and nothing is written.
  void InsertCompleteEntry();
  void InsertProcedureAndStep();
  void InsertStep();

 protected:
  bool CallCommonFunction(const std::string& functionName, bool writer) override;

 private:
  struct TBookingKind;
  static const TBookingKind& BookingKind(int index);
  void AddBookingFields(const TBookingKind& kind);
  // Raises unless the patient exists and, for the smaller kinds, the request or
  // procedure the entry goes under belongs to that patient.
  void CheckBookingParent(const TBookingKind& kind);
  void ShowBookingForm(const TBookingKind& kind);
  void InsertBooking(const TBookingKind& kind);
  void AnswerBookingForm(const TBookingKind& kind, const std::string& errorText, TDicomDataset* request,
                         TDicomDataset* procedure, TDicomDataset* step);
};

// The visit calendar "visitcal": visits by admission, filtered by the referring
// physician; a free slot leads through the patient search to the visit form
// with the admission, discharge and physician preset.
class TRISVisitCalHtmlObject : public TRISBaseCalanderHtmlObject {
 public:
  explicit TRISVisitCalHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;
  std::string GetResultItemLink(TDicomDataset& dataset, const std::string& backUrl) override;
  std::string GetAddAppointmentURL(TDicomDataset& dataset) override;
  void LoadAppointments(THtmlCalendar& calendar) override;
  std::string GetFilterForm(const std::string& calRange, const std::string& calDate) override;
  std::string GetFilterParams() override;
  std::string GetCalendarTitle() override;

  // The presets of a new visit for the patient of the data set, joined by "&amp;" or "&".
  std::string GetVisitParams(TDicomDataset& dataset);
  std::string GetVisitParamsURL(TDicomDataset& dataset);
  std::string Physician() const;
};

void RegisterRISCalendarPages();

}  // namespace vexo
