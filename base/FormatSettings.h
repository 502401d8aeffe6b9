#pragma once
// The record of date, time and number formats that formatting routines take, and
// the system's defaults with English month and day names. A session copies the
// defaults and translates the names into its user's language.
#include <array>
#include <string>

namespace vexo {

struct TFormatSettings {
  int CurrencyFormat;
  int NegCurrFormat;
  int CurrencyDecimals;
  char ThousandSeparator;
  char DecimalSeparator;
  char DateSeparator;
  char TimeSeparator;
  char ListSeparator;
  std::string CurrencyString;
  std::string ShortDateFormat;
  std::string LongDateFormat;
  std::string TimeAMString;
  std::string TimePMString;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
  std::array<std::string, 12> ShortMonthNames;  // January first
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;  // Sunday first
  std::array<std::string, 7> LongDayNames;
  int TwoDigitYearCenturyWindow;
};

extern const TFormatSettings DefaultFormatSettings;

}  // namespace vexo
