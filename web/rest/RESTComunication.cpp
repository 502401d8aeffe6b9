#include "web/rest/RESTComunication.h"

#include <cctype>
#include <cstring>

#include "server/base/Exceptions.h"

namespace vexo {

const char* const FailureCodeTexts[kFailureCodeCount] = {
    "",
    "Resource does not exist.",
    "Unauthorized request.",
    "Login and passwort does not match.",
    "Unable to delete dataset.",
    "Table ID not set.",
    "Error while handling parameter(s).",
    "Unable to find dataset.",
    "An exception occured while processing.",
    "Failed to update dataset.",
    "Missing value(s).",
    "Unsupported content type",
    "Failed to insert dataset.",
    "ID already exists.",
    "Unable to find dicom dataset.",
    "Unable to store. Insufficient storage.",
    "Error while processing.",
    "Duplicated sop instance uid.",
    "Dicom instance not found.",
    "Invalid value.",
    "Table not found.",
    "Failed to add dataset to database.",
    "Failed to query database.",
    "Failed: image frame out of range.",
};

std::string FailureMessage(TFailureCode code, const std::string& detail) {
  int index = static_cast<int>(code);
  std::string text = index >= 0 && index < kFailureCodeCount ? FailureCodeTexts[index] : "";
  if (!detail.empty()) text += " " + detail;
  return text;
}

std::pair<std::string, std::string> SplitRESTListEntry(const std::string& entry) {
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return {entry, ""};
  return {entry.substr(0, eq), entry.substr(eq + 1)};
}

std::string DateTimeToRESTText(TDateTime value) {
  if (TimeOf(value) == 0) return FormatDateTime("yyyy-mm-dd", value);
  if (DateOf(value) == 0) return FormatDateTime("hh:nn:ss", value);
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

namespace {

// Reads text against a pattern whose letters Y, M, D, h, n, s stand for one digit
// each; every other character must match itself. Fields: year, month, day, hour,
// minute, second. Text left after the pattern is ignored.
bool ReadRESTDatePattern(const std::string& text, const char* pattern, int fields[6]) {
  static const char kLetters[] = "YMDhns";
  for (int i = 0; i < 6; ++i) fields[i] = 0;
  size_t pos = 0;
  for (const char* p = pattern; *p; ++p, ++pos) {
    if (pos >= text.size()) return false;
    const char* letter = std::strchr(kLetters, *p);
    if (letter) {
      if (!std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
      int& field = fields[letter - kLetters];
      field = field * 10 + (text[pos] - '0');
    } else if (text[pos] != *p) {
      return false;
    }
  }
  return true;
}

}  // namespace

TDateTime RESTTextToDateTime(const std::string& text) {
  if (text.empty()) return 0;
  const char* pattern = text.size() >= 19 ? "YYYY-MM-DD hh:nn:ss"
                        : text.find('-') != std::string::npos ? "YYYY-MM-DD"
                                                              : "hh:nn:ss";
  int f[6];
  if (!ReadRESTDatePattern(text, pattern, f))
    throw EConvertError("\"" + text + "\" is not a valid date and time");
  TDateTime date = 0, time = 0;
  if (pattern[0] == 'Y' && !TryEncodeDate(f[0], f[1], f[2], date))
    throw EConvertError("\"" + text + "\" is not a valid date");
  if (!TryEncodeTime(f[3], f[4], f[5], 0, time)) throw EConvertError("\"" + text + "\" is not a valid time");
  return date + time;
}

std::string TRESTComunication::EncodeError(TFailureCode, std::string) { return ""; }
std::string TRESTComunication::EncodeID(std::string) { return ""; }
std::string TRESTComunication::EncodeValue(std::string, std::string) { return ""; }
std::string TRESTComunication::EncodeDataset(std::string, const TBaseDataset&) { return ""; }
std::string TRESTComunication::EncodeDatasetList(const TBaseDataList&) { return ""; }
std::string TRESTComunication::EncodeSeriesWithInstances(std::string, const TBaseDataset&, const TBaseDataList&) {
  return "";
}
std::string TRESTComunication::EncodeStructure(std::string, const TBaseDataset&) { return ""; }
std::string TRESTComunication::EncodeStringList(const TRESTStringList&) { return ""; }
void TRESTComunication::DecodeDataset(const std::string&, TBaseDataset&) {}

}  // namespace vexo
