#pragma once
// The planning calendars of the RIS pages as HTML text: the appointment view
// (an hour column and day columns, or a month grid), the appointments it draws,
// and the small filter forms above it. These are plain renderers: they read no
// request and no database; a calendar page creates them for one request, fills
// them and asks for their HTML.
//
// Output: every line ends with a single CR (no LF); sizes and positions are
// inline CSS percentages, truncated to two decimals (FormatPercent). Dates in
// links are whole day numbers (days since 1899-12-30), times minutes since
// midnight; link parameters are separated by "&amp;".
//
// Safe form: texts from rows (names, descriptions, station titles) are escaped
// by the appointments and select boxes where they are written. Link parameters
// (calendar and appointment Params, hidden field names) arrive URL-encoded from
// the page and are written unchanged, never encoded a second time.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/DateTime.h"
#include "base/Exceptions.h"
#include "base/FormatSettings.h"

namespace vexo {

enum class TCalendarRange { crDay = 0, crFiveDays = 1, crWeek = 2, crMonth = 3, crNextFourDays = 4 };
extern const std::array<const char*, 5> CalendarRangeNames;  // by TCalendarRange

using THour = uint8_t;  // 0 .. 23

// An index outside a list.
VEXO_DECLARE_EXCEPTION(EListError, EVexoException);

// The range of a view name ("day", "fivedays", "week", "month", "nextfourdays",
// compared exactly); any other name, the empty one too, is the week.
TCalendarRange CalendarRangeByName(const std::string& name);

// The whole days whose appointments a view of the date shows: the day; Monday to
// Friday or Sunday of its week; the Monday on or before the month's first day to
// the Sunday on or after its last; the day and the three after it.
struct TCalendarWindow {
  TDateTime firstDay, lastDay;
};
TCalendarWindow CalendarWindowOf(TDateTime date, TCalendarRange range);

// "?" or "&amp;" to put after a link base before its first parameter: nothing
// when the base already ends in "?".
std::string CalendarLinkBase(const std::string& url);

// ---------------------------------------------------------------- appointments

class TAppointment {
 public:
  TAppointment() = default;
  virtual ~TAppointment() = default;

  std::vector<std::string> Params;  // name=value, already encoded, appended unchanged
  TDateTime Duration = 0;           // days
  TDateTime Start = 0;
  std::string URL;

  void SetStart(TDateTime v) { Start = v; }
  void SetDuration(TDateTime v) { Duration = v; }
  void SetURL(const std::string& v) { URL = v; }

  // The target of the appointment's box: URL, "?" or "&amp;", each parameter and "&amp;".
  std::string GetLink() const;

  virtual std::unique_ptr<TAppointment> Clone() const;
  // The texts below are HTML (row values escaped); the base gives empty texts.
  virtual std::string GetShortContent(const std::string& language, const TFormatSettings& fs) const;
  virtual std::string GetLongHeader(const std::string& language, const TFormatSettings& fs) const;
  virtual std::string GetLongContent(const std::string& language, const TFormatSettings& fs) const;
  virtual std::string GetTitle(const std::string& language, const TFormatSettings& fs) const;

 protected:
  TAppointment(const TAppointment&) = default;
  // The start as short time ("t") and the duration as translated "%d min".
  std::string TimeText(const TFormatSettings& fs) const;
  std::string MinutesText(const std::string& language) const;
  std::string ShortBoxContent(const std::string& patientName, const TFormatSettings& fs,
                              const std::string& language) const;
};

// A RIS visit in the visit calendar.
class TVisitAppointment : public TAppointment {
 public:
  TVisitAppointment() = default;
  std::string AdmittingDiagnoses;
  std::string RowId;  // carried by Clone, shown nowhere
  std::string PatientName;
  std::string ReferringPhysician;
  std::string VisitComments;

  void SetAdmittingDiagnoses(const std::string& v) { AdmittingDiagnoses = v; }
  void SetRowId(const std::string& v) { RowId = v; }
  void SetPatientName(const std::string& v) { PatientName = v; }
  void SetReferringPhysician(const std::string& v) { ReferringPhysician = v; }
  void SetVisitComments(const std::string& v) { VisitComments = v; }

  std::unique_ptr<TAppointment> Clone() const override;
  std::string GetShortContent(const std::string& language, const TFormatSettings& fs) const override;
  std::string GetLongHeader(const std::string& language, const TFormatSettings& fs) const override;
  std::string GetLongContent(const std::string& language, const TFormatSettings& fs) const override;
  std::string GetTitle(const std::string& language, const TFormatSettings& fs) const override;

 protected:
  TVisitAppointment(const TVisitAppointment&) = default;
};

// A scheduled procedure step of the modality worklist in the worklist calendar.
class TMWLAppointment : public TAppointment {
 public:
  TMWLAppointment() = default;
  std::string StationAETitle;
  std::string Modality;
  std::string RowId;  // carried by Clone, shown nowhere
  std::string PatientName;
  std::string PerformingPhysician;

  void SetStationAETitle(const std::string& v) { StationAETitle = v; }
  void SetModality(const std::string& v) { Modality = v; }
  void SetRowId(const std::string& v) { RowId = v; }
  void SetPatientName(const std::string& v) { PatientName = v; }
  void SetPerformingPhysician(const std::string& v) { PerformingPhysician = v; }

  std::unique_ptr<TAppointment> Clone() const override;
  std::string GetShortContent(const std::string& language, const TFormatSettings& fs) const override;
  std::string GetLongHeader(const std::string& language, const TFormatSettings& fs) const override;
  std::string GetLongContent(const std::string& language, const TFormatSettings& fs) const override;
  std::string GetTitle(const std::string& language, const TFormatSettings& fs) const override;

 protected:
  TMWLAppointment(const TMWLAppointment&) = default;
};

// -1, 0 or 1 by start.
int CompareAppointmentStart(const TAppointment& a, const TAppointment& b);

// Owns its appointments; keeps the order of Add until Sort.
class TAppointmentList {
 public:
  void Add(std::unique_ptr<TAppointment> a) { items_.push_back(std::move(a)); }
  int Count() const { return static_cast<int>(items_.size()); }
  // Raises EListError for an index outside 0 .. Count-1.
  TAppointment& GetItem(int index) const;
  void Sort();
  // Clones of the entries that start on the day, sorted by start.
  TAppointmentList GetDayList(TDateTime day) const;
  // The most entries on one calendar day from the day of from up to to (the
  // first day after to that has entries is counted once before the walk stops).
  int GetMaxPerDay(TDateTime from, TDateTime to) const;
  // For a sorted day list: the parallel lanes that the entries whose time of
  // day lies in [from, to) need, minus one.
  int GetLaneCount(TDateTime from, TDateTime to) const;

 private:
  std::vector<std::unique_ptr<TAppointment>> items_;
};

// ------------------------------------------------------------------ calendars

class TTimeRange {
 public:
  THour FirstHour() const { return first_; }
  THour LastHour() const { return last_; }
  void SetFirstHour(THour h) { first_ = h; }
  // A value below the first hour stores the first hour.
  void SetLastHour(THour h) { last_ = h < first_ ? first_ : h; }
  bool HasHeaderSpace() const { return first_ != 0; }
  bool HasFooterSpace() const { return last_ != 23; }

 private:
  THour first_ = 0;
  THour last_ = 23;
};

class TBaseCalender {
 public:
  TBaseCalender() : FormatSettings(DefaultFormatSettings) {}

  std::string Language;
  TDateTime Date = 0;
  TFormatSettings FormatSettings;
  std::vector<std::string> Params;  // name=value, already encoded, written unchanged

  void SetLanguage(const std::string& v) { Language = v; }
  void SetDate(TDateTime v);  // keeps the whole-day part
  void SetFormatSettings(const TFormatSettings& fs) { FormatSettings = fs; }
};

class THtmlCalendar : public TBaseCalender {
 public:
  TAppointmentList Appointments;
  TCalendarRange Range = TCalendarRange::crWeek;
  TTimeRange TimeRange;
  std::string URL;     // base of slot, band and month-day links; empty: none
  std::string Height;  // CSS length of the whole block
  bool ReadOnly = false;

  void SetRange(TCalendarRange r) { Range = r; }
  void SetURL(const std::string& v) { URL = v; }
  void SetHeight(const std::string& v) { Height = v; }
  void SetReadOnly(bool v) { ReadOnly = v; }

  std::string GetHtml() const;

  std::string GetTimeColumn() const;
  std::string GetDayColumn(TDateTime day, double left, double width) const;
  std::string GetDayAppointments(TDateTime day, double headSpace, double bodyHeight, double hourStep,
                                 double footSpace) const;
  std::string GetMonth(TDateTime day) const;
  std::string GetMonthDayAppointments(int columns, TDateTime day) const;
  std::string GetLink(const std::string& dateText, const std::string& timeText) const;
  std::string GetDayTitle(TDateTime day) const;
  // Whole part, a point and two decimals, truncated.
  static std::string FormatPercent(double value);

 private:
  struct TScale {
    double head, foot, body, step, rowHeight;
    int hours;
  };
  TScale Scale() const;
  std::string ShortBox(const TAppointment& a, const std::string& style) const;
  std::string LongBox(const TAppointment& a, const std::string& style) const;
};

// The month table beside a planning calendar: range links, month title, links a
// year or month back and on and to today, day names and one row per week with
// its ISO week number. Every link is a query string on the current page.
class THtmlNavCalendar : public TBaseCalender {
 public:
  explicit THtmlNavCalendar(const TClock& clock = TClock::System()) : clock_(clock) {}

  TCalendarRange Range = TCalendarRange::crWeek;
  void SetRange(TCalendarRange r) { Range = r; }

  std::string GetHtml() const;
  std::string GetHeadRows() const;
  std::string GetDateRows() const;
  std::string GetDayLink(const std::string& text, TDateTime day) const;
  std::string GetNavLink(const std::string& text, TDateTime day) const;
  std::string GetRangeLink(TCalendarRange range, const std::string& text) const;

 private:
  std::string ParamsTail() const;
  const TClock& clock_;
};

// The date moved by whole months, its day of month cut to the target month's length.
TDateTime CalendarIncMonth(TDateTime date, int months);
// The ISO 8601 week number (weeks begin on Monday; week 1 holds the first Thursday).
int IsoWeekOfDate(TDateTime date);

// ---------------------------------------------------------------- filter boxes

// A drop-down that submits its form when changed, a submit button and hidden
// fields that carry the calendar's state.
class TSelectBox {
 public:
  virtual ~TSelectBox() = default;

  std::string Action;
  std::string Title;  // written unchanged (fixed, translated markup)
  std::string SelectName;
  std::string SelectedValue;
  std::vector<std::pair<std::string, std::string>> HiddenFields;  // name (unchanged), value (escaped)
  std::vector<std::pair<std::string, std::string>> Options;       // value, text (both escaped)
  std::string FormName = "selectbox";
  std::string Method = "get";
  std::string SubmitCaption = "Save";

  void SetTitle(const std::string& v) { Title = v; }
  void SetSelectName(const std::string& v) { SelectName = v; }
  void SetSelectedValue(const std::string& v) { SelectedValue = v; }
  void SetAction(const std::string& v) { Action = v; }
  void SetFormName(const std::string& v) { FormName = v; }
  void SetMethod(const std::string& v) { Method = v; }
  void SetSubmitCaption(const std::string& v) { SubmitCaption = v; }

  virtual std::string GetHtml() const;

 protected:
  std::string Head() const;
  std::string FirstRow() const;
  std::string Tail() const;
};

class TPhysicianSelectBox : public TSelectBox {
 public:
  std::string RadioName;
  std::vector<std::pair<std::string, std::string>> RadioChecked;  // value, "t" or "f"
  std::vector<std::pair<std::string, std::string>> RadioItems;    // value, caption

  void SetRadioName(const std::string& v) { RadioName = v; }
  void AddRadio(const std::string& value, const std::string& caption, bool checked);
  std::string GetHtml() const override;
};

}  // namespace vexo
