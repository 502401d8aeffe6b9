#include "session/SessionInfo.h"

#include "base/StrUtils.h"
#include "base/Translate.h"

namespace vexo {

const char* const UserTypeNames[7] = {"CommonUser",     "DicomPrinter", "DicomBurner", "Physician",
                                      "DICOMModality", "HL7Application", "Patient"};

TUserType UserTypeFromText(const std::string& text) {
  for (int i = 0; i < 7; ++i)
    if (text == UserTypeNames[i]) return static_cast<TUserType>(i);
  return utCommonUser;
}

void TSettingsStringList::Add(const std::string& key, const std::string& value) {
  if (!items_.emplace(key, value).second) throw ESessionException("Duplicate key: " + key);
}

std::string TSettingsStringList::GetValue(const std::string& key) const {
  auto it = items_.find(key);
  return it == items_.end() ? std::string() : it->second;
}

void TSettingsStringList::GetItemsWithPrefix(const std::string& prefix, std::vector<std::string>& list) const {
  for (const auto& [key, value] : items_)
    if (StartsWith(key, prefix)) list.push_back(key + "=" + value);
}

TSessionInfo::TSessionInfo() : FormatSettings(DefaultFormatSettings) { Reset(); }

void TSessionInfo::Reset() {
  Rights.clear();
  Settings.Clear();
  AccessRules.clear();
  SessionValid = true;
  DataValid = true;
}

bool TSessionInfo::HasRight(const std::string& name) const {
  for (const auto& right : Rights)
    if (SameText(right, name)) return true;
  return false;
}

void TSessionInfo::AddRight(const std::string& name) {
  if (!HasRight(name)) Rights.push_back(name);
}

void TSessionInfo::SetLanguage(const std::string& lang) {
  if (lang == Language) return;
  Language = lang;
  TranslateDateNames();
}

void TSessionInfo::TranslateDateNames() {
  const TFormatSettings& en = DefaultFormatSettings;
  for (size_t i = 0; i < 7; ++i) FormatSettings.LongDayNames[i] = TranslateText(en.LongDayNames[i], Language);
  for (size_t i = 0; i < 12; ++i) FormatSettings.LongMonthNames[i] = TranslateText(en.LongMonthNames[i], Language);
  for (size_t i = 0; i < 7; ++i) FormatSettings.ShortDayNames[i] = TranslateText(en.ShortDayNames[i], Language);
  for (size_t i = 0; i < 12; ++i) FormatSettings.ShortMonthNames[i] = TranslateText(en.ShortMonthNames[i], Language);
}

void TSessionInfo::ApplyFormatSettings() {
  auto present = [this](const char* key, std::string& value) {
    if (!Settings.Contains(key)) return false;
    value = Settings.GetValue(key);
    return true;
  };
  std::string v;
  if (present("global.layout", v)) Layout = v;
  if (present("global.language", v)) SetLanguage(v);
  if (present("global.dateformat", v)) FormatSettings.ShortDateFormat = v;
  if (present("global.dateseparator", v) && !v.empty()) FormatSettings.DateSeparator = v[0];
  if (present("global.timeseparator", v) && !v.empty()) FormatSettings.TimeSeparator = v[0];
  if (present("global.decimalseparator", v) && !v.empty()) {
    FormatSettings.DecimalSeparator = v[0];
    FormatSettings.ThousandSeparator = v[0] == '.' ? ',' : '.';
  }
  if (present("global.timezone", v)) TimeZone = ParseDouble(Trim(v)).value_or(0);
}

}  // namespace vexo
