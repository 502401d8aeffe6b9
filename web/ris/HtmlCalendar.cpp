/*
 * Builds the HTML for an appointment calendar, for the month table used to navigate it and for
 * small filter forms, returning each as a string. Range and Date decide which days are drawn. A
 * day column takes sorted copies of its appointments and turns their times into percentages of its
 * height, while the month view packs short boxes into day cells. The appointment types supply the
 * texts inside the boxes. Dates are doubles, a day number plus a fraction of a day. The drawing
 * methods are const, so dates, parameters and appointments must be set before GetHtml is called.
 */
#include "web/ris/HtmlCalendar.h"

#include <algorithm>
#include <cmath>

#include "base/Rounding.h"
#include "base/Translate.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"

namespace vexo {

// The position of a name is the numeric value of its TCalendarRange: CalendarRangeByName casts the
// index to the enum and the navigation links index the array with it. Reordering one without the
// other would make links open the wrong range.
const std::array<const char*, 5> CalendarRangeNames = {"day", "fivedays", "week", "month", "nextfourdays"};

namespace {

constexpr char kCalEol = '\r';

// Links carry dates as the plain day number, so the time of day is cut off and no date format has
// to be parsed back.
std::string CalDayNumber(TDateTime day) { return std::to_string(Trunc(day)); }

// Times compared and placed in whole milliseconds: a start stored as a double
// (day number plus fraction) is a few ulps off its hour, which would put an
// appointment at the first hour into the band above it and keep back-to-back
// appointments from sharing a lane.
constexpr int64_t kCalMsPerHour = 3600000;
int64_t CalMs(TDateTime dt) { return RoundHalfEven(dt * kMSecsPerDay); }
// Subtracting the whole day first leaves the fraction: a start at day 45000.375 gives 0.375 *
// 86400000 = 32400000 ms, which is 09:00.
int64_t CalTimeOfDayMs(TDateTime dt) { return RoundHalfEven((dt - static_cast<double>(Trunc(dt))) * kMSecsPerDay); }

// Translation with the first "%d" replaced by the number (the catalogue may
// move or reword the unit around it).
std::string CalTranslateNumber(const std::string& text, int64_t n, const std::string& language) {
  // The text including its placeholder is the lookup key. A translation without "%d" comes back
  // unchanged, without the number.
  std::string t = TranslateText(text, language);
  auto pos = t.find("%d");
  if (pos != std::string::npos) t.replace(pos, 2, std::to_string(n));
  return t;
}

// Escaping comes after translation, so that characters from the catalogue cannot break the markup.
// The result is ready to insert and must not be escaped again.
std::string CalLabel(const char* text, const std::string& language) {
  return HtmlEscape(TranslateText(text, language));
}

// The month grid of the month view and of the navigation table: whole weeks from
// the Monday on or before the first day to the Sunday on or after the last.
struct TCalMonthGrid {
  TDateTime first, lastDay, gridStart, gridEnd;  // gridEnd: the last Sunday at 23:59:59.999
  int weeks;
};

// Works from the calendar month of the date, so each day of one month yields the same grid. A
// first day on a Wednesday (4) goes back (4 + 5) % 7 = 2 days to Monday.
TCalMonthGrid CalMonthGridOf(TDateTime date) {
  const TCivilDate d = DecodeDate(date);
  TCalMonthGrid g{};
  g.first = EncodeDate(d.year, d.month, 1);
  g.lastDay = EncodeDate(d.year, d.month, DaysInMonth(d.year, d.month));
  // DayOfWeek: 1 = Sunday; the days back to Monday are (dow + 5) mod 7.
  g.gridStart = g.first - (DayOfWeek(g.first) + 5) % 7;
  // A last day on a Saturday (7) needs (8 - 7) % 7 = 1 more day; on a Sunday (1) the modulo turns
  // 7 into 0, so no empty week is added.
  g.gridEnd = g.lastDay + (8 - DayOfWeek(g.lastDay)) % 7 + EncodeTime(23, 59, 59, 999);
  // The end lies just short of midnight, so a five-week grid spans 34.99... days; adding 1 and
  // dividing by 7 gives 5.14, cut to 5.
  g.weeks = static_cast<int>(Trunc((g.gridEnd - g.gridStart + 1) / 7));
  return g;
}

}  // namespace

// The comparison is exact, including case. An unknown or empty name is no error but falls back to
// the week.
TCalendarRange CalendarRangeByName(const std::string& name) {
  for (size_t i = 0; i < CalendarRangeNames.size(); ++i)
    if (name == CalendarRangeNames[i]) return static_cast<TCalendarRange>(i);
  return TCalendarRange::crWeek;
}

// Both ends are inclusive and whole day numbers. They match the days that THtmlCalendar::GetHtml
// draws for the same range, so a change to one has to be made in the other.
TCalendarWindow CalendarWindowOf(TDateTime date, TCalendarRange range) {
  const TDateTime day = static_cast<double>(Trunc(date));
  const TDateTime monday = day - (DayOfWeek(day) + 5) % 7;  // 1 = Sunday
  switch (range) {
    case TCalendarRange::crDay: return {day, day};
    case TCalendarRange::crFiveDays: return {monday, monday + 4};
    case TCalendarRange::crNextFourDays: return {day, day + 3};
    case TCalendarRange::crMonth: {
      const TCalMonthGrid g = CalMonthGridOf(day);
      // Covers the whole grid, so the days of the neighbouring months that fill the first and last
      // week are included. Trunc drops the 23:59:59.999 of the grid end.
      return {g.gridStart, static_cast<double>(Trunc(g.gridEnd))};
    }
    // Leaves the switch for the return below, which also serves a value outside the enum.
    case TCalendarRange::crWeek: break;
  }
  return {monday, monday + 6};
}

// Leaves the link ready for the next name=value pair: "a" becomes "a?", "a?" stays, and "a?x=1"
// becomes "a?x=1&amp;". The separator is written as an entity because the result goes into an href
// attribute. The back() call is reached only after a '?' was found, so the string is not empty
// there.
std::string CalendarLinkBase(const std::string& url) {
  if (url.find('?') != std::string::npos) return url.back() == '?' ? url : url + "&amp;";
  return url + "?";
}

// ---------------------------------------------------------------- appointments

std::string TAppointment::GetLink() const {
  // Each parameter is followed by a separator, so the link ends in one and more pairs can be
  // appended directly.
  std::string link = CalendarLinkBase(URL);
  for (const auto& p : Params) link += p + "&amp;";
  return link;
}

// Each derived type overrides this to copy itself as its own type. Without that, the copies made
// by GetDayList would lose their texts and fall back to the empty ones below.
std::unique_ptr<TAppointment> TAppointment::Clone() const { return std::unique_ptr<TAppointment>(new TAppointment(*this)); }
std::string TAppointment::GetShortContent(const std::string&, const TFormatSettings&) const { return {}; }
std::string TAppointment::GetLongHeader(const std::string&, const TFormatSettings&) const { return {}; }
std::string TAppointment::GetLongContent(const std::string&, const TFormatSettings&) const { return {}; }
std::string TAppointment::GetTitle(const std::string&, const TFormatSettings&) const { return {}; }

std::string TAppointment::TimeText(const TFormatSettings& fs) const { return FormatDateTimeEx("t", Start, fs); }

std::string TAppointment::MinutesText(const std::string& language) const {
  // Duration is a fraction of a day, so 0.03125 * 24 * 60 gives "45 min". Rounding absorbs the
  // small error of a duration stored as a double.
  return HtmlEscape(CalTranslateNumber("%d min", RoundHalfEven(Duration * 24 * 60), language));
}

// Shared by the visit and worklist entries so that their short boxes look alike. The name is
// escaped here; the result is markup that ShortBox inserts as it stands.
std::string TAppointment::ShortBoxContent(const std::string& patientName, const TFormatSettings& fs,
                                          const std::string& language) const {
  return "     <strong>" + TimeText(fs) + "     </strong> " + HtmlEscape(patientName) + " " + MinutesText(language) +
         kCalEol;
}

std::unique_ptr<TAppointment> TVisitAppointment::Clone() const {
  return std::unique_ptr<TAppointment>(new TVisitAppointment(*this));
}
std::string TVisitAppointment::GetShortContent(const std::string& language, const TFormatSettings& fs) const {
  return ShortBoxContent(PatientName, fs, language);
}
std::string TVisitAppointment::GetLongHeader(const std::string&, const TFormatSettings&) const {
  return HtmlEscape(PatientName);
}
std::string TVisitAppointment::GetLongContent(const std::string& language, const TFormatSettings&) const {
  // The label texts are the lookup keys of the translation, and the trailing space in the second
  // one is part of its key.
  return CalLabel("Ref. Physician", language) + ": " + HtmlEscape(ReferringPhysician) + "<br/>" +
         CalLabel("Admitting Diagnoses Description ", language) + ": " + HtmlEscape(AdmittingDiagnoses) + "<br/>" +
         CalLabel("Visit Comments", language) + ": " + HtmlEscape(VisitComments) + "<br/>";
}
// Ends up inside a title="..." attribute, so the name has to stay escaped and no tags may be
// added.
std::string TVisitAppointment::GetTitle(const std::string& language, const TFormatSettings& fs) const {
  return TimeText(fs) + " " + HtmlEscape(PatientName) + " " + MinutesText(language);
}

std::unique_ptr<TAppointment> TMWLAppointment::Clone() const {
  return std::unique_ptr<TAppointment>(new TMWLAppointment(*this));
}
std::string TMWLAppointment::GetShortContent(const std::string& language, const TFormatSettings& fs) const {
  return ShortBoxContent(PatientName, fs, language);
}
std::string TMWLAppointment::GetLongHeader(const std::string&, const TFormatSettings&) const {
  return HtmlEscape(PatientName);
}
std::string TMWLAppointment::GetLongContent(const std::string& language, const TFormatSettings&) const {
  return CalLabel("Perf. Physician", language) + ": " + HtmlEscape(PerformingPhysician) + "<br/>" +
         CalLabel("AE Title", language) + ": " + HtmlEscape(StationAETitle) + "<br/>" + CalLabel("Modality", language) +
         ": " + HtmlEscape(Modality) + "<br/>";
}
// The station is named by its AE title under "Modality", as the station filter offers it.
std::string TMWLAppointment::GetTitle(const std::string& language, const TFormatSettings& fs) const {
  return TimeText(fs) + " " + HtmlEscape(PatientName) + "; " + MinutesText(language) + "; " +
         CalLabel("Modality", language) + ": " + HtmlEscape(StationAETitle) + "; " +
         CalLabel("Scheduled Physician", language) + ": " + HtmlEscape(PerformingPhysician) + ".";
}

// Compares the stored doubles directly, not the rounded milliseconds, so two starts a few ulps
// apart count as different here.
int CompareAppointmentStart(const TAppointment& a, const TAppointment& b) {
  if (a.Start < b.Start) return -1;
  if (a.Start > b.Start) return 1;
  return 0;
}

// Returns a reference to the element held by the list, not a copy, and it is valid only while the
// list keeps that element. Negative and too large indexes throw, so an empty list throws for any
// index.
TAppointment& TAppointmentList::GetItem(int index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return *items_[static_cast<size_t>(index)];
}

// Stable, so appointments with the same start keep the order in which they were added and do not
// swap places between two drawings.
void TAppointmentList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [](const auto& a, const auto& b) { return CompareAppointmentStart(*a, *b) < 0; });
}

// Returns independent copies, sorted by start, which the lane assignment relies on. Only the day
// of the start counts: an appointment running past midnight is listed on the day it begins and not
// on the next.
TAppointmentList TAppointmentList::GetDayList(TDateTime day) const {
  TAppointmentList list;
  const int64_t wanted = Trunc(day);
  for (const auto& a : items_)
    if (Trunc(a->Start) == wanted) list.Add(a->Clone());
  list.Sort();
  return list;
}

int TAppointmentList::GetMaxPerDay(TDateTime from, TDateTime to) const {
  // Walks the starts in order without reordering the list itself: the calendar
  // asks for this while drawing, and drawing leaves its object unchanged.
  std::vector<TDateTime> starts;
  starts.reserve(items_.size());
  for (const auto& a : items_) starts.push_back(a->Start);
  std::sort(starts.begin(), starts.end());
  double cur = static_cast<double>(Trunc(from));
  int best = 0, run = 0;
  // Sorted starts put the appointments of one day next to each other, so one counter is enough.
  // With from = 100 and starts on days 99, 100, 100 and 102, day 99 is skipped, day 100 counts to
  // 2, and day 102 stores that 2 and starts again at 1.
  for (TDateTime s : starts) {
    const double d = static_cast<double>(Trunc(s));
    if (d <= cur) {
      if (d == cur) ++run;
    } else {
      best = std::max(best, run);
      run = 1;
      cur = d;
      if (cur > to) break;
    }
  }
  // The run of the last day was not yet stored in best, as that happens only when a later day
  // begins.
  return std::max(best, run);
}

// Returns the lanes needed beyond the first, so the caller adds 1. The limits are fractions of a
// day, from included and to excluded. Appointments are placed in list order, so the list should be
// sorted by start, as GetDayList leaves it.
int TAppointmentList::GetLaneCount(TDateTime from, TDateTime to) const {
  // Each entry is the end of the last appointment in that lane; the initial 0 is a first lane that
  // is free from the beginning.
  std::vector<int64_t> lanes{0};
  const int64_t fromMs = RoundHalfEven(from * kMSecsPerDay), toMs = RoundHalfEven(to * kMSecsPerDay);
  for (const auto& a : items_) {
    const int64_t t = CalTimeOfDayMs(a->Start);
    if (t < fromMs || t >= toMs) continue;
    const int64_t start = CalMs(a->Start), end = start + CalMs(a->Duration);
    // Takes the first lane whose end is not after the start. For 9:00-10:00, 9:30-10:30 and
    // 10:00-11:00 the second opens a new lane and the third reuses the first, because an end equal
    // to the start counts as free; the result is 1.
    auto free = std::find_if(lanes.begin(), lanes.end(), [&](int64_t e) { return e <= start; });
    if (free != lanes.end())
      *free = end;
    else
      lanes.push_back(end);
  }
  return static_cast<int>(lanes.size()) - 1;
}

// ------------------------------------------------------------------ calendars

void TBaseCalender::SetDate(TDateTime v) { Date = static_cast<double>(Trunc(v)); }

// Cuts after two decimals instead of rounding, so seven columns of 100 / 7 become 14.28 each and
// together stay below 100. The digits are assembled by hand to get a '.' whatever the locale, as
// CSS requires. Expects values of zero or more.
std::string THtmlCalendar::FormatPercent(double value) {
  const double w = std::floor(value);
  double v = (value - w) * 10;
  const int d1 = static_cast<int>(std::floor(v));
  v = (v - std::floor(v)) * 10;
  const int d2 = static_cast<int>(std::floor(v));
  return std::to_string(static_cast<int64_t>(w)) + "." + std::to_string(d1) + std::to_string(d2);
}

// An empty date or time text leaves its pair out. The callers pass the day number as date and the
// minutes since midnight as time.
std::string THtmlCalendar::GetLink(const std::string& dateText, const std::string& timeText) const {
  std::string link = CalendarLinkBase(URL);
  if (!dateText.empty()) link += "date=" + dateText + "&amp;";
  if (!timeText.empty()) link += "time=" + timeText + "&amp;";
  for (const auto& p : Params) link += p + "&amp;";
  return link;
}

// Day and month without the year, in the order given by the first letter of the short date format.
// The third of May becomes "3.5." for a format starting with 'd' and '.' as separator, and "5/3"
// for one starting with 'm' and '/'.
std::string THtmlCalendar::GetDayTitle(TDateTime day) const {
  const TCivilDate d = DecodeDate(day);
  const std::string sep(1, FormatSettings.DateSeparator);
  const bool dayFirst = !FormatSettings.ShortDateFormat.empty() && FormatSettings.ShortDateFormat[0] == 'd';
  std::string title = dayFirst ? std::to_string(d.day) + sep + std::to_string(d.month)
                               : std::to_string(d.month) + sep + std::to_string(d.day);
  if (FormatSettings.DateSeparator == '.') title += '.';
  return title;
}

// Splits the height of a column, in percent, between header space, hour rows and footer space. The
// time column and the day columns both take their numbers from here, which keeps the hour labels
// level with the rows. The last hour must not lie before the first, as the number of hours is a
// divisor.
THtmlCalendar::TScale THtmlCalendar::Scale() const {
  TScale s{};
  double avail = 100;
  if (TimeRange.HasHeaderSpace()) avail -= 5;
  if (TimeRange.HasFooterSpace()) avail -= 5;
  s.hours = TimeRange.LastHour() - TimeRange.FirstHour() + 1;
  // Cuts the hour step down to half percents, so the rows cannot need more than is available. With
  // both spaces and 13 hours, 90 / 13 = 6.92 becomes 6.5.
  s.step = static_cast<double>(Trunc(avail / s.hours * 2)) * 0.5;
  const double rest = avail - s.hours * s.step;
  // What the rounded step leaves over is shared by the two spaces. In that 13-hour example the
  // rest is 90 - 84.5 = 5.5; ceil gives the head 3 + 5 = 8 and floor gives the foot 2.5 + 5 = 7.5.
  // Rounding one up and the other down makes the two shares add up to the rest.
  s.head = TimeRange.HasHeaderSpace() ? std::ceil(rest) * 0.5 + 5 : 0;
  s.foot = TimeRange.HasFooterSpace() ? std::floor(rest) * 0.5 + 5 : 0;
  s.body = 100 - s.head - s.foot;
  // With both spaces present the body is exactly hours * step, so this equals the step.
  s.rowHeight = s.body / s.hours;
  return s;
}

std::string THtmlCalendar::GetTimeColumn() const {
  const TScale s = Scale();
  std::string h;
  h += std::string("<div class=\"TimeColumn\">") + kCalEol;
  h += std::string(" <div class=\"header\"></div>") + kCalEol;
  h += std::string(" <div class=\"timerows\">") + kCalEol;
  if (TimeRange.HasHeaderSpace())
    h += "  <div class=\"headerspace\" style=\"height: " + FormatPercent(s.head) + "%; top: 0%;\"></div>" + kCalEol;
  for (int i = 0; i < s.hours; ++i) {
    h += "  <div class=\"hourrow\" style=\"height: " + FormatPercent(s.rowHeight) + "%; top: " +
         FormatPercent(s.head + i * s.step) + "%;\">" + kCalEol;
    h += "   <div class=\"eventimerow\" style=\"height: 50%; top: 0%; z-index: 10;\">" +
         std::to_string(TimeRange.FirstHour() + i) + FormatSettings.TimeSeparator + "00</div>" + kCalEol;
    h += std::string("   <div class=\"oddtimerow\" style=\"height: 50%; top: 50%;\"></div>") + kCalEol;
    h += std::string("  </div>") + kCalEol;
  }
  // Written even without a footer space, then with a height of 0.00%, whereas the header band is
  // left out in that case.
  h += "  <div class=\"footerspace\" style=\"height: " + FormatPercent(s.foot) + "%; top: " +
       FormatPercent(s.head + s.hours * s.step) + "%;\"></div>" + kCalEol;
  h += std::string(" </div>") + kCalEol;
  h += std::string("</div>") + kCalEol;
  return h;
}

// Draws one day as bands and slots first, then its appointments. Left and width are percentages of
// the surrounding row of days, and GetHtml passes them so that the columns stand side by side.
std::string THtmlCalendar::GetDayColumn(TDateTime day, double left, double width) const {
  const TScale s = Scale();
  const std::string dayText = CalDayNumber(day);
  // Wraps a header or footer band in a link that carries the day but no time. This depends on URL
  // alone; the slot links below also need the calendar not to be read-only.
  auto band = [&](const std::string& div) {
    if (URL.empty()) return div;
    return "  <a href=\"" + GetLink(dayText, "") + "\">" + kCalEol + div + "  </a>" + kCalEol;
  };
  std::string h;
  h += "<div class=\"DayColumn\" style=\"width: " + FormatPercent(width) + "%; left: " + FormatPercent(left) + "%;\">" +
       kCalEol;
  h += " <div class=\"header\">" + GetDayTitle(day) + "</div>" + kCalEol;
  h += std::string(" <div class=\"dayrows\">") + kCalEol;
  if (TimeRange.HasHeaderSpace())
    h += band("  <div class=\"headerspace\" style=\"height: " + FormatPercent(s.head) + "%; top: 0%;\"></div>" +
              kCalEol);
  const bool slotLinks = !URL.empty() && !ReadOnly;
  for (int i = 0; i < s.hours; ++i) {
    h += "  <div class=\"hourrow\" style=\"height: " + FormatPercent(s.rowHeight) + "%; top: " +
         FormatPercent(s.head + i * s.step) + "%;\">" + kCalEol;
    // Six slots of ten minutes to the hour, each 16.5% high, which adds up to 99% and so stays
    // inside the row.
    for (int j = 0; j < 6; ++j) {
      const std::string slot = std::string("   <div class=\"") + (j % 2 == 0 ? "evendayrow" : "odddayrow") +
                               "\" style=\"height: 16.5%; top: " + FormatPercent(j * 16.5) + "%;\"></div>" + kCalEol;
      if (slotLinks) {
        // Minutes since midnight: with a first hour of 8, the fourth slot of the first row (i = 0,
        // j = 3) gives 8 * 60 + 30 = 510.
        const int minutes = (TimeRange.FirstHour() + i) * 60 + j * 10;
        h += "   <a href=\"" + GetLink(dayText, std::to_string(minutes)) + "\">" + kCalEol + slot + "   </a>" + kCalEol;
      } else {
        h += slot;
      }
    }
    h += std::string("  </div>") + kCalEol;
  }
  h += band("  <div class=\"footerspace\" style=\"height: " + FormatPercent(s.foot) + "%; top: " +
            FormatPercent(s.head + s.hours * s.step) + "%;\"></div>" + kCalEol);
  // Inside the same container as the rows, so that the percentages of the boxes refer to the same
  // height as those of the hours.
  h += GetDayAppointments(day, s.head, s.body, s.step, s.foot);
  h += std::string(" </div>") + kCalEol;
  h += std::string("</div>") + kCalEol;
  return h;
}

// The style comes ready made from the caller, which alone knows the position. The texts from the
// appointment are already markup and are inserted without further escaping. A read-only calendar
// shows the box without its link.
std::string THtmlCalendar::ShortBox(const TAppointment& a, const std::string& style) const {
  std::string h;
  if (!ReadOnly) h += "  <a href=\"" + a.GetLink() + "\">" + kCalEol;
  h += "  <div class=\"shortappoint\" style=\"" + style + "\">" + kCalEol;
  h += "   <div class=\"shortappointcontent\" title=\"" + a.GetTitle(Language, FormatSettings) + "\">" + kCalEol;
  h += a.GetShortContent(Language, FormatSettings);
  h += std::string("   </div>") + kCalEol;
  h += std::string("  </div>") + kCalEol;
  if (!ReadOnly) h += std::string("  </a>") + kCalEol;
  return h;
}

// Differs from ShortBox in its body: a header line and a content block instead of the one-line
// text.
std::string THtmlCalendar::LongBox(const TAppointment& a, const std::string& style) const {
  std::string h;
  if (!ReadOnly) h += "  <a href=\"" + a.GetLink() + "\">" + kCalEol;
  h += "  <div class=\"longappoint\" style=\"" + style + "\">" + kCalEol;
  h += "   <div class=\"longappointcontent\" title=\"" + a.GetTitle(Language, FormatSettings) + "\">" + kCalEol;
  h += "    <div class=\"longappheader\">" + a.GetLongHeader(Language, FormatSettings) + "</div>" + kCalEol;
  h += "    <div class=\"longappcontent\">" + a.GetLongContent(Language, FormatSettings) + "</div>" + kCalEol;
  h += std::string("   </div>") + kCalEol;
  h += std::string("  </div>") + kCalEol;
  if (!ReadOnly) h += std::string("  </a>") + kCalEol;
  return h;
}

// Sorts the appointments of the day into three groups by start time: before the hours shown, after
// them, or within them. The first two become short boxes side by side in the header or footer
// space; the third become long boxes placed by time and lane. The space and height arguments must
// come from the Scale used for the rows, or the boxes no longer line up with the hours.
std::string THtmlCalendar::GetDayAppointments(TDateTime day, double headSpace, double bodyHeight, double hourStep,
                                              double footSpace) const {
  const TAppointmentList list = Appointments.GetDayList(day);
  const int first = TimeRange.FirstHour(), last = TimeRange.LastHour();
  const int hours = last - first + 1;
  // The hours window [first, last + 0.99] in milliseconds of the day.
  const int64_t lo = first * kCalMsPerHour, hi = last * kCalMsPerHour + kCalMsPerHour * 99 / 100;
  auto timeOf = [](const TAppointment& a) { return CalTimeOfDayMs(a.Start); };

  // The widths depend on how many boxes share a space, so both groups are counted before anything
  // is drawn.
  int early = 0, late = 0;
  for (int i = 0; i < list.Count(); ++i) {
    const int64_t t = timeOf(list.GetItem(i));
    if (t < lo) ++early;
    if (t > hi) ++late;
  }
  // Whole percents: four early appointments get 90 / 4 = 22 each. max keeps an empty group from
  // dividing by zero.
  const int earlyWidth = 90 / std::max(early, 1), lateWidth = 90 / std::max(late, 1);
  // Counts up to the full end of the last hour, slightly beyond hi. The few extra starts come last
  // in the sorted list, so there are at least as many lanes as the long boxes need.
  const int lanes = list.GetLaneCount(first / 24.0, (last + 1) / 24.0) + 1;
  const int laneWidth = 90 / lanes;
  std::vector<int64_t> laneEnd(static_cast<size_t>(lanes), 0);
  int earlyLeft = 0, lateLeft = 0;

  std::string h;
  for (int i = 0; i < list.Count(); ++i) {
    const TAppointment& a = list.GetItem(i);
    const int64_t t = timeOf(a);
    if (t < lo) {
      // About three quarters of the header space, in whole percents: 8 gives 24 / 4 = 6, while 6
      // gives 18 / 4 = 4 by integer division.
      const int64_t height = RoundHalfEven(headSpace * 3) / 4;
      h += ShortBox(a, "z-index: 20; height: " + FormatPercent(static_cast<double>(height)) + "%; top: 1%; width: " +
                           FormatPercent(earlyWidth) + "%; left: " + FormatPercent(earlyLeft) + "%;");
      earlyLeft += earlyWidth;
    } else if (t > hi) {
      const int64_t height = RoundHalfEven(footSpace * 3) / 4;
      // Starts roughly a quarter into the footer space. With a foot of 7.5, a head of 8 and a body
      // of 84.5, the 7.5 rounds to 8, 8 / 4 = 2 and the top is 94.5; the height is 22 / 4 = 5, so
      // the box ends at 99.5.
      const double top = static_cast<double>(RoundHalfEven(footSpace) / 4) + headSpace + bodyHeight;
      h += ShortBox(a, "z-index: 20; height: " + FormatPercent(static_cast<double>(height)) +
                           "%; top: " + FormatPercent(top) + "%; width: " + FormatPercent(lateWidth) +
                           "%; left: " + FormatPercent(lateLeft) + "%;");
      lateLeft += lateWidth;
    } else {
      const int64_t start = CalMs(a.Start), durationMs = CalMs(a.Duration);
      size_t lane = 0;  // when no lane is free, lane 0 without moving its end
      // The same first-fit rule as in GetLaneCount, which sized laneEnd. The two have to change
      // together, or there would be too few lanes or lanes left empty.
      for (size_t k = 0; k < laneEnd.size(); ++k) {
        if (laneEnd[k] <= start) {
          lane = k;
          laneEnd[k] = start + durationMs;
          break;
        }
      }
      // Turns the time into a height. With hours 8 to 17, a head of 5 and a body of 90, a start at
      // 09:30 lies 1.5 of 10 hours down: 5 + 0.15 * 90 = 18.5.
      const double top = headSpace + static_cast<double>(t - lo) / kCalMsPerHour / hours * bodyHeight;
      // The duration is scaled by the hour step, so 45 minutes at a step of 9 are 6.75. The
      // minimum cuts a long appointment off at the end of the body, so that it does not run into
      // the footer space.
      const double height =
          std::min(hourStep * static_cast<double>(durationMs) / kCalMsPerHour, headSpace + bodyHeight - top);
      // The lanes together take at most 90% of the width, which leaves a strip at the right where
      // the slots beneath stay uncovered.
      h += LongBox(a, "z-index: 20; height: " + FormatPercent(height) + "%; top: " + FormatPercent(top) +
                          "%; width: " + FormatPercent(laneWidth) + "%; left: " +
                          FormatPercent(static_cast<double>(lane) * laneWidth) + "%;");
    }
  }
  return h;
}

// Fills the cell row by row with boxes a quarter of its height. With 2 columns the sixth box (i =
// 5) goes to row 2, column 1: top 50%, left 50%. The number of columns must be at least 1.
std::string THtmlCalendar::GetMonthDayAppointments(int columns, TDateTime day) const {
  const TAppointmentList list = Appointments.GetDayList(day);
  const double width = 100.0 / columns;
  std::string h;
  for (int i = 0; i < list.Count(); ++i) {
    h += ShortBox(list.GetItem(i), "height: 25%; top: " + FormatPercent((i / columns) * 25) +
                                       "%; width: " + FormatPercent(width) + "%; left: " +
                                       FormatPercent(static_cast<double>(i % columns) / columns * 100) + "%;");
  }
  return h;
}

std::string THtmlCalendar::GetMonth(TDateTime day) const {
  const TCalMonthGrid g = CalMonthGridOf(day);
  const int weeks = g.weeks;
  // The busiest day of the whole grid sets the columns for each cell, so the boxes have the same
  // width throughout the month.
  const int maxPerDay = Appointments.GetMaxPerDay(g.gridStart, g.gridEnd);
  // Rounds up to four boxes per column: 9 appointments need (9 + 3) / 4 = 3 columns. That keeps
  // the busiest day within four rows. An empty month still gets one column, since the width is 100
  // divided by it.
  const int columns = maxPerDay <= 0 ? 1 : (maxPerDay + 3) / 4;
  const bool dayLinks = !URL.empty() && !ReadOnly;

  std::string h = std::string("<div class=\"month\">") + kCalEol;
  for (int w = 0; w < weeks; ++w) {
    for (int wd = 0; wd < 7; ++wd) {
      const TDateTime cell = g.gridStart + 7 * w + wd;
      const std::string style = "height: " + FormatPercent(100.0 / weeks) + "%; top: " +
                                FormatPercent(w * 100.0 / weeks) + "%; width: 14.28%; left: " +
                                FormatPercent(wd * 100.0 / 7) + "%;";
      if (dayLinks) h += " <a href=\"" + GetLink(CalDayNumber(cell), "") + "\">" + kCalEol;
      // The cells are whole day numbers, like first and lastDay, so plain comparisons are enough
      // to tell the filling days of the neighbouring months.
      const bool other = cell < g.first || cell > g.lastDay;
      h += std::string(" <div class=\"") + (other ? "day othermonth" : "day") + "\" style=\"" + style + "\">" + kCalEol;
      h += "  <div class=\"title\">" + GetDayTitle(cell) + "</div>" + kCalEol;
      h += std::string("  <div class=\"daycontent\">") + kCalEol;
      h += GetMonthDayAppointments(columns, cell);
      h += std::string("  </div>") + kCalEol;
      h += std::string(" </div>") + kCalEol;
      if (dayLinks) h += std::string(" </a>") + kCalEol;
    }
  }
  h += std::string("</div>") + kCalEol;
  return h;
}

std::string THtmlCalendar::GetHtml() const {
  std::string h = "<div class=\"calendar\"";
  if (!Height.empty()) h += " style=\"height: " + HtmlEscape(Height) + ";\"";
  h += std::string(">") + kCalEol;
  // Writes the hour labels once, then the day columns next to each other; the month view does
  // without both.
  auto days = [&](int count, TDateTime from, double width) {
    std::string d = GetTimeColumn();
    d += std::string("<div class=\"days\">") + kCalEol;
    for (int i = 0; i < count; ++i) d += GetDayColumn(from + i, i * width, width);
    d += std::string("</div>") + kCalEol;
    return d;
  };
  // The day and four-day views start at Date itself, whereas the five-day and week views start at
  // the Monday of its week.
  const TDateTime monday = CalendarWindowOf(Date, TCalendarRange::crWeek).firstDay;
  switch (Range) {
    case TCalendarRange::crDay: h += days(1, Date, 100); break;
    case TCalendarRange::crFiveDays: h += days(5, monday, 20); break;
    case TCalendarRange::crWeek: h += days(7, monday, 100.0 / 7); break;
    case TCalendarRange::crNextFourDays: h += days(4, Date, 25); break;
    case TCalendarRange::crMonth: h += GetMonth(Date); break;
  }
  h += std::string("</div>") + kCalEol;
  return h;
}

// ------------------------------------------------------------ navigation

TDateTime CalendarIncMonth(TDateTime date, int months) {
  // Counts in months from year 0, so a change of year needs no special case: January 2024 is
  // 24288, and one month back is 24287, which splits into 2023 and month 12. The time of day is
  // dropped.
  const TCivilDate d = DecodeDate(date);
  int index = d.year * 12 + (d.month - 1) + months;
  const int year = index / 12, month = index % 12 + 1;
  // The day is limited to the length of the target month, so 31 January 2023 plus one month is 28
  // February.
  return EncodeDate(year, month, std::min(d.day, DaysInMonth(year, month)));
}

// An ISO week belongs to the year that holds its Thursday, so the year is taken from there and not
// from the date. Monday 30 December 2024 has its Thursday on 2 January 2025 and is in week 1;
// Sunday 3 January 2021 belongs to Thursday 31 December 2020 and is in week 53.
int IsoWeekOfDate(TDateTime date) {
  const TDateTime day = static_cast<double>(Trunc(date));
  const TDateTime thursday = day - (DayOfWeek(day) + 5) % 7 + 3;  // the Thursday of its Monday week
  const TDateTime jan1 = EncodeDate(DecodeDate(thursday).year, 1, 1);
  return static_cast<int>(Trunc(thursday - jan1)) / 7 + 1;
}

// Puts the separator before each parameter, because the navigation links already end in a complete
// pair.
std::string THtmlNavCalendar::ParamsTail() const {
  std::string tail;
  for (const auto& p : Params) tail += "&amp;" + p;
  return tail;
}

// Keeps the current date and changes only the range. The text of this and the next two links is
// inserted as markup, so callers pass it already escaped.
std::string THtmlNavCalendar::GetRangeLink(TCalendarRange range, const std::string& text) const {
  return "<a href=\"?caldate=" + CalDayNumber(Date) + "&amp;calrange=" + CalendarRangeNames[static_cast<size_t>(range)] +
         ParamsTail() + "\">" + text + "</a>";
}

// The counterpart of GetRangeLink: keeps the range and moves the date.
std::string THtmlNavCalendar::GetNavLink(const std::string& text, TDateTime day) const {
  return "<a href=\"?caldate=" + CalDayNumber(day) + "&amp;calrange=" + CalendarRangeNames[static_cast<size_t>(Range)] +
         ParamsTail() + "\">" + text + "</a>";
}

// Also passes the current Date as navcaldate, so the request carries both the day chosen and the
// date this table was showing.
std::string THtmlNavCalendar::GetDayLink(const std::string& text, TDateTime day) const {
  return "<a href=\"?caldate=" + CalDayNumber(day) + "&amp;calrange=" + CalendarRangeNames[static_cast<size_t>(Range)] +
         "&amp;navcaldate=" + CalDayNumber(Date) + ParamsTail() + "\">" + text + "</a>";
}

// The table has eight columns, the week number and seven days. The colspans have to add up to that
// in each row; the navigation row uses 1 + 1 + 4 + 1 + 1.
std::string THtmlNavCalendar::GetHeadRows() const {
  const std::string spaces(10, ' ');
  std::string h = std::string("<tr class=\"calview\">") + kCalEol + "<td class=\"calrange\" colspan=\"8\">" + kCalEol;
  const std::pair<TCalendarRange, const char*> ranges[] = {
      {TCalendarRange::crDay, "One day"},     {TCalendarRange::crNextFourDays, "Next four days"},
      {TCalendarRange::crFiveDays, "Five days"}, {TCalendarRange::crWeek, "One week"},
      {TCalendarRange::crMonth, "One month"},
  };
  for (auto& [range, text] : ranges) h += spaces + GetRangeLink(range, CalLabel(text, Language));
  h += kCalEol;
  h += std::string("</td>") + kCalEol + "</tr>" + kCalEol;
  const TCivilDate d = DecodeDate(Date);
  h += std::string("<tr>") + kCalEol + "<td class=\"title\" colspan=\"8\"><strong>" +
       HtmlEscape(FormatSettings.LongMonthNames[static_cast<size_t>(d.month - 1)]) + " " + std::to_string(d.year) +
       "</strong></td>" + kCalEol + "</tr>" + kCalEol;
  h += std::string("<tr class=\"navrow\">") + kCalEol;
  auto nav = [&](const char* colspan, const std::string& text, TDateTime day) {
    h += std::string("<td class=\"navrownav\" colspan=\"") + colspan + "\">" + GetNavLink(text, day) + "</td>" + kCalEol;
  };
  nav("1", "&lt;&lt;", CalendarIncMonth(Date, -12));
  nav("1", "&lt;", CalendarIncMonth(Date, -1));
  // The clock also delivers the time of day, which CalDayNumber cuts off when the link is built.
  nav("4", CalLabel("Today", Language), clock_.Now());
  nav("1", "&gt;", CalendarIncMonth(Date, 1));
  nav("1", "&gt;&gt;", CalendarIncMonth(Date, 12));
  h += std::string("</tr>") + kCalEol;
  h += std::string("<tr class=\"daynamerow\">") + kCalEol + "<td class=\"calweek\">" + CalLabel("CW", Language) +
       "</td>" + kCalEol;
  // The names start with Sunday at index 0 while the grid starts with Monday: i runs 1 to 7 and
  // the modulo brings Sunday, 7 % 7 = 0, to the end.
  for (int i = 1; i <= 7; ++i)
    h += "<td class=\"dayname\">" + HtmlEscape(FormatSettings.ShortDayNames[static_cast<size_t>(i % 7)]) + "</td>" +
         kCalEol;
  h += std::string("</tr>") + kCalEol;
  return h;
}

std::string THtmlNavCalendar::GetDateRows() const {
  const TCalMonthGrid g = CalMonthGridOf(Date);
  std::string h;
  for (int w = 0; w < g.weeks; ++w) {
    const TDateTime monday = g.gridStart + 7 * w;
    h += std::string("<tr class=\"daterow\">") + kCalEol;
    // The week number links to the Monday of its row, with the range unchanged.
    h += "<td class=\"week\">" + GetDayLink(std::to_string(IsoWeekOfDate(monday)), monday) + "</td>" + kCalEol;
    for (int i = 0; i < 7; ++i) {
      const TDateTime day = monday + i;
      std::string cls = "date";
      if (day < g.first || day > g.lastDay) cls += " othermonth";
      // An exact comparison of doubles, so Date has to be a whole day number; with a time of day
      // in it no cell would be marked.
      if (day == Date) cls += " selected";
      h += "<td class=\"" + cls + "\">" + GetDayLink(std::to_string(DecodeDate(day).day), day) + "</td>" + kCalEol;
    }
    h += std::string("</tr>") + kCalEol;
  }
  return h;
}

std::string THtmlNavCalendar::GetHtml() const {
  return std::string("<div class=\"navcalendar\">") + kCalEol + "<table cellspacing=\"0px\" cellpadding=\"0px\">" +
         kCalEol + "<thead>" + kCalEol + GetHeadRows() + "</thead>" + kCalEol + "<tbody>" + kCalEol + GetDateRows() +
         "</tbody>" + kCalEol + "</table>" + kCalEol + "</div>" + kCalEol;
}

// ---------------------------------------------------------------- filter boxes

std::string TSelectBox::Head() const {
  std::string h = std::string("<div class=\"calendarselectbox\">") + kCalEol;
  h += "<div class=\"\">" + Title + "</div>" + kCalEol;
  h += std::string("<div class=\"\">") + kCalEol;
  h += "<form name=\"" + HtmlEscape(FormName) + "\" action=\"" + HtmlEscape(Action) + "\" method=\"" +
       HtmlEscape(Method) + "\">" + kCalEol;
  return h;
}

// Leaves the table open, so that a derived box can add rows before it closes the table itself. A
// change of selection submits the form by script; the button does the same without script.
std::string TSelectBox::FirstRow() const {
  std::string h = std::string("<table>") + kCalEol + "<tr>" + kCalEol + "<td>" + kCalEol;
  h += "<select name=\"" + HtmlEscape(SelectName) + "\" id=\"" + HtmlEscape(SelectName) +
       "\" onchange=\"this.form.submit()\">" + kCalEol;
  // The selected option is found by its value, not by its text. If no value matches, none is
  // marked and the browser shows its own default.
  for (const auto& [value, text] : Options) {
    h += "<option value=\"" + HtmlEscape(value) + "\"" + (value == SelectedValue ? " selected=\"selected\"" : "") + ">" +
         HtmlEscape(text) + "</option>" + kCalEol;
  }
  h += std::string("</select>") + kCalEol + "</td>" + kCalEol;
  h += "<td><input type=\"submit\" value=\"" + HtmlEscape(SubmitCaption) + "\"/></td>" + kCalEol;
  h += std::string("</tr>") + kCalEol;
  return h;
}

// The hidden fields must be written before the form is closed, or they would not be submitted with
// it.
std::string TSelectBox::Tail() const {
  std::string h;
  for (const auto& [name, value] : HiddenFields)
    h += "<input type=\"hidden\" name=\"" + HtmlEscape(name) + "\" value=\"" + HtmlEscape(value) + "\"/>" + kCalEol;
  h += std::string("</form>") + kCalEol + "</div>" + kCalEol + "</div>" + kCalEol;
  return h;
}

std::string TSelectBox::GetHtml() const { return Head() + FirstRow() + "</table>" + kCalEol + Tail(); }

// Adds to both lists, because GetHtml pairs their entries by index. The state is kept as the text
// "t" or "f".
void TPhysicianSelectBox::AddRadio(const std::string& value, const std::string& caption, bool checked) {
  RadioItems.emplace_back(value, caption);
  RadioChecked.emplace_back(value, checked ? "t" : "f");
}

// Uses the same frame as the plain select box and adds one table row for each radio button. The
// shared name makes the browser allow one choice among them.
std::string TPhysicianSelectBox::GetHtml() const {
  std::string h = Head() + FirstRow();
  for (size_t j = 0; j < RadioItems.size(); ++j) {
    const auto& [value, caption] = RadioItems[j];
    const bool checked = j < RadioChecked.size() && RadioChecked[j].second == "t";
    // If RadioChecked is shorter than RadioItems, the surplus buttons are drawn unchecked and with
    // an empty value instead of reading past the end.
    const std::string checkedValue = j < RadioChecked.size() ? RadioChecked[j].first : std::string();
    h += std::string("<tr>") + kCalEol + "<td>" + kCalEol;
    h += "<input type=\"radio\" name=\"" + HtmlEscape(RadioName) + "\" id=\"" + HtmlEscape(value) + "\" value=\"" +
         HtmlEscape(checkedValue) + "\"" + (checked ? " checked=\"checked\"" : "") +
         " onchange=\"this.form.submit()\"/>" + kCalEol;
    // The value doubles as the id that ties the label to its button, so values have to be unique
    // within the page.
    h += "<label for=\"" + HtmlEscape(value) + "\">" + HtmlEscape(caption) + "</label>" + kCalEol;
    h += std::string("</td>") + kCalEol + "<td></td>" + kCalEol + "</tr>" + kCalEol;
  }
  return h + "</table>" + kCalEol + Tail();
}

}  // namespace vexo
