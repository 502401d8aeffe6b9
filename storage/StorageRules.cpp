/*
 * Completes received datasets and turns their values into file and directory names. The path
 * functions share one escape form, "%XX", but differ in which bytes they escape; BuildRelDataPath
 * joins their results into a series directory. The dataset functions look an element up, add it
 * when absent and treat one without values as missing. The spool functions form a pair:
 * FastStoreFileName packs a UID and an AE title into a file name, and ParseFastStoreFileName takes
 * them apart again.
 */
#include "storage/StorageRules.h"

#include <cstring>

#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/PersonName.h"
#include "dicom/Uid.h"
#include "base/StrUtils.h"
#include "storage/DiskFileStore.h"

namespace vexo {

namespace {

const char kHex[] = "0123456789ABCDEF";

// The high four bits give the first digit and the low four the second: "/" (0x2F) becomes "%2F".
// The byte must be unsigned, since a negative char would index outside the digit table.
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// "." and ".." (and longer runs of dots) would name the directory itself or its
// parent; their dots are escaped so that the component stays an ordinary name.
std::string EscapeDotsOnly(std::string s) {
  // Nothing but dots is left to escape after this test: ".." becomes "%2E%2E", while "1.2" and an
  // empty string are returned as they are.
  if (s.empty() || s.find_first_not_of('.') != std::string::npos) return s;
  std::string out;
  for (char c : s) AppendEscaped(out, static_cast<unsigned char>(c));
  return out;
}

// An element can be present and still hold no value, so both are checked.
bool HasValue(TDataElement* e) { return e && e->GetCount() > 0; }

// The first value as DICOM text; dates as YYYYMMDD (date elements keep a day
// count, which reads back in display form otherwise).
std::string FirstValueText(TDataElement* e) {
  if (!HasValue(e)) return std::string();
  if (e->Header.VR == VR_DA) return FormatDateTime("yyyymmdd", e->GetAsDateTime(0));
  return e->GetAsString(0);
}

// Never returns null, so callers use the result unchecked.
TDataElement* FindOrAdd(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* e = dataset.FindElement(tag);
  if (!e) e = dataset.AddNewElement(tag);
  if (!e) throw EStorageException(Format("cannot add the element %08X", tag));
  return e;
}

}  // namespace

// Trimming comes first, so outer blanks vanish while inner ones are escaped: " van Dyk " gives
// "van%20Dyk". Dots are always escaped here, so the result needs no separate check for "." and
// "..".
std::string EscapeFamilyName(std::string_view family) {
  const std::string trimmed = Trim(family);
  std::string out;
  out.reserve(trimmed.size());
  for (char ch : trimmed) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || (c < 0x80 && std::strchr("\"*./:<>?\\|", c)))
      AppendEscaped(out, c);
    else
      out += ch;
  }
  return out;
}

// "%" is escaped as well, which keeps different ids apart: "A/1" gives "A%2F1", but an id that
// already reads "A%2F1" gives "A%252F1". Single dots stay, hence the final pass for names made
// only of dots.
std::string EscapePatientIDForPath(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"`@#%&+/:;<=>?[\\]^{|}", c))
      AppendEscaped(out, c);
    else
      out += ch;
  }
  return EscapeDotsOnly(out);
}

std::string EscapeUIDForPath(std::string_view uid) {
  // An empty component would collapse the path by one level.
  if (uid.empty()) throw EStorageException("empty UID in a storage path");
  if (IsValidUID(std::string(uid))) return std::string(uid);
  return EscapePatientIDForPath(uid);
}

// For example, "Doe^John" with patient "P1", study "1.2" and series "1.2.3" gives
// "D/Doe/P1/1.2/1.2.3/".
std::string BuildRelDataPath(const std::string& patientName, const std::string& serverPatID,
                             const std::string& studyUID, const std::string& seriesUID) {
  std::string path;
  // True for an empty name too, as there is then no character other than a caret to find.
  if (patientName.find_first_not_of('^') == std::string::npos) {
    path = "No Name/";
  } else {
    std::string family = EscapeFamilyName(SplitPersonName(patientName).Family);
    std::string letter = "N";
    if (family.empty()) {
      family = "No Name";
    } else {
      const unsigned char c = static_cast<unsigned char>(family[0]);
      // The lead byte tells the length of a UTF-8 character, so the letter directory gets a whole
      // one: 0xC3 means two bytes, and "Özil" goes under "Ö". The name is already escaped here, so
      // one that began with "*" goes under "%".
      size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // A name that ends within a character gives only the bytes it has.
      if (n > family.size()) n = family.size();
      letter = family.substr(0, n);
    }
    path = letter + "/" + family + "/";
  }
  path += (serverPatID.empty() ? std::string("NoPatientID") : EscapePatientIDForPath(serverPatID)) + "/";
  path += EscapeUIDForPath(studyUID) + "/" + EscapeUIDForPath(seriesUID) + "/";
  return path;
}

bool AddMissingDates(TDicomDataset& dataset, const TClock& clock) {
  const TDateTime now = clock.Now();
  bool added = false;
  // Whole seconds: the stored time reads back as written.
  const TCivilTime t = DecodeTime(now);
  const TDateTime timeOfDay = EncodeTime(t.hour, t.minute, t.second, 0);
  // Returns the value the element ends up with, whether found or added. The series calls below
  // rely on this: a study dated yesterday gives an undated series yesterday's date, not today's.
  auto fill = [&](uint32_t tag, TDateTime fallback) {
    TDataElement* e = FindOrAdd(dataset, tag);
    if (HasValue(e)) return e->GetAsDateTime(0);
    e->AddDateTime(fallback);
    added = true;
    return fallback;
  };
  const TDateTime studyDate = fill(tagStudyDate, DateOf(now));
  const TDateTime studyTime = fill(tagStudyTime, timeOfDay);
  fill(tagSeriesDate, studyDate);
  fill(tagSeriesTime, studyTime);
  return added;
}

// A UID already in the header is kept even when the dataset holds another one. An empty first
// value does not count as a source.
bool FillMetaHeaderUIDs(TFileDicomDataset& dataset) {
  bool filled = false;
  TDataElement* e = dataset.FindElement(tagSOPInstanceUID);
  if (dataset.SOPInstanceUID.empty() && HasValue(e) && !e->GetAsString(0).empty()) {
    dataset.SOPInstanceUID = e->GetAsString(0);
    filled = true;
  }
  e = dataset.FindElement(tagSOPClassUID);
  if (dataset.SOPClassUID.empty() && HasValue(e) && !e->GetAsString(0).empty()) {
    dataset.SOPClassUID = e->GetAsString(0);
    filled = true;
  }
  return filled;
}

void GenerateStorePatientID(TDicomDataset& dataset, const std::string& serverAETitle) {
  // Joined without separators: "DOE^JOHN", 19700101 and "M" give "DOE^JOHN19700101M". Missing
  // parts add nothing, so the fallbacks apply only when all three are empty.
  std::string id = FirstValueText(dataset.FindElement(tagPatientName)) +
                   FirstValueText(dataset.FindElement(tagPatientBirthDate)) +
                   FirstValueText(dataset.FindElement(tagPatientSex));
  if (id.empty()) id = FirstValueText(dataset.FindElement(tagStudyInstanceUID));
  if (id.empty()) id = "UnableToGeneratePatID";
  if (id.size() > 64) id.resize(64);
  TDataElement* pid = dataset.FindElement(tagPatientID);
  // An existing id also keeps its issuer untouched.
  if (HasValue(pid)) return;
  FindOrAdd(dataset, tagPatientID)->AddString(id);
  TDataElement* issuer = FindOrAdd(dataset, tagIssuerOfPatientID);
  // Drops any earlier issuer, which did not assign the id generated here.
  issuer->Clear();
  issuer->AddString(serverAETitle);
}

void ApplyIssuerOfPatientID(TDicomDataset& dataset, const std::string& issuer) {
  TDataElement* e = FindOrAdd(dataset, tagIssuerOfPatientID);
  // Only the first value is replaced; an element without values has none to replace and gets one
  // added.
  if (HasValue(e))
    e->SetAsString(0, issuer);
  else
    e->AddString(issuer);
}

std::string ChangeSOPInstanceUID(TFileDicomDataset& dataset) {
  const std::string uid = CreateDicomUID();
  TDataElement* e = FindOrAdd(dataset, tagSOPInstanceUID);
  if (!HasValue(e)) e->AddString(uid);
  dataset.SetSOPInstanceUID(uid);
  return uid;
}

// "CT.1" becomes "CT%2E1". "%" is itself escaped, so each "%" in the result starts an escape.
std::string EncodeSpoolAETitle(std::string_view aeTitle) {
  std::string out;
  for (char ch : aeTitle) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out += ch;
    else
      AppendEscaped(out, c);
  }
  return out;
}

// Takes lower-case hex digits too, and assigns aeTitle only once the whole text has decoded.
bool DecodeSpoolAETitle(std::string_view encoded, std::string& aeTitle) {
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // Both digits must be there: "%41" passes and gives 4 * 16 + 1 = 65, "A", while "%4" is
    // refused.
    if (i + 2 >= encoded.size()) return false;
    const int hi = hexValue(encoded[i + 1]), lo = hexValue(encoded[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step moves past the "%".
    i += 2;
  }
  aeTitle = out;
  return true;
}

std::string FastStoreFileName(std::string_view sopInstanceUID, std::string_view aeTitle) {
  return EscapeUIDForPath(sopInstanceUID) + "-" + EncodeSpoolAETitle(aeTitle) + ".dcm";
}

bool ParseFastStoreFileName(std::string_view fileName, std::string& sopInstanceUID, std::string& aeTitle) {
  constexpr std::string_view kExt = ".dcm";
  if (fileName.size() < kExt.size() || fileName.substr(fileName.size() - kExt.size()) != kExt) return false;
  const std::string_view stem = fileName.substr(0, fileName.size() - kExt.size());
  // The first dash is the separator, so later ones belong to the AE title: "1.2.3-CT-1.dcm" gives
  // "1.2.3" and "CT-1".
  const size_t dash = stem.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  // Decoded into a local first, so that both outputs stay unchanged when the name is refused.
  std::string ae;
  if (!DecodeSpoolAETitle(stem.substr(dash + 1), ae)) return false;
  sopInstanceUID = std::string(stem.substr(0, dash));
  aeTitle = ae;
  return true;
}

}  // namespace vexo
