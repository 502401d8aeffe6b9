/*
 * Converts between the text of REST bodies and the values of DICOM elements and database rows, and
 * supplies the encoder base that answers with empty text. A key is resolved to an element by
 * RESTTargetElement or RESTPathTargetElement, SetRESTElementValue writes the text into it, and
 * StoreRESTDataset puts the data set back into the row that RESTStoredDataset read it from.
 * RESTElementKind selects the conversion on the way. The functions keep no state between calls;
 * unreadable numbers and dates raise EConvertError, while keys that name no usable element give
 * nullptr.
 */
#include "web/rest/RESTComunication.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/DatasetDBMap.h"
#include "db/RowRecord.h"
#include "dicom/Charset.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/NumericElements.h"
#include "dicom/SequenceElement.h"
#include "dicom/Stream.h"
#include "base/Exceptions.h"
#include "base/StrUtils.h"

namespace vexo {

// The position is the code, so texts must stay in the order of TFailureCode: index 8 is
// fcException. A new code needs its text at the same place; a missing last entry would compile and
// leave a null pointer for FailureMessage to read.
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
  // A code outside the table gives an empty text instead of reading past its end. With a detail
  // the answer then begins with the separating blank.
  std::string text = index >= 0 && index < kFailureCodeCount ? FailureCodeTexts[index] : "";
  if (!detail.empty()) text += " " + detail;
  return text;
}

std::pair<std::string, std::string> SplitRESTListEntry(const std::string& entry) {
  // Later "=" signs belong to the value: "a=b=c" gives "a" and "b=c". An entry without one is all
  // name, with an empty value.
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return {entry, ""};
  return {entry.substr(0, eq), entry.substr(eq + 1)};
}

std::string DateTimeToRESTText(TDateTime value) {
  // The time is tested first so that 0, which has neither part, comes out as a date and not as
  // "00:00:00".
  if (TimeOf(value) == 0) return FormatDateTime("yyyy-mm-dd", value);
  if (DateOf(value) == 0) return FormatDateTime("hh:nn:ss", value);
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

std::string RESTDateTimeElementText(TDataElement& element, int index) {
  // An age has no date-time reading, so it must leave before GetAsDateTime is reached.
  if (element.GetVR() == VR_AS) return element.GetAsString(index);
  return DateTimeToRESTText(element.GetAsDateTime(index));
}

namespace {

// Reads text against a pattern whose letters Y, M, D, h, n, s stand for one digit
// each; every other character must match itself. Fields: year, month, day, hour,
// minute, second. Text left after the pattern is ignored.
bool ReadRESTDatePattern(const std::string& text, const char* pattern, int fields[6]) {
  static const char kLetters[] = "YMDhns";
  // Fields that the pattern lacks stay 0, which lets a date without a time be encoded as midnight.
  for (int i = 0; i < 6; ++i) fields[i] = 0;
  size_t pos = 0;
  for (const char* p = pattern; *p; ++p, ++pos) {
    if (pos >= text.size()) return false;
    // The offset of the letter in kLetters is the field number, from Y = 0 to s = 5; minutes are n
    // because M is the month.
    const char* letter = std::strchr(kLetters, *p);
    if (letter) {
      if (!std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
      int& field = fields[letter - kLetters];
      // Digits shift in from the left: "2024" runs through 2, 20, 202 and 2024.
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
  // Length decides before content. "2024-03-05 10:30:15.250" takes the long pattern and loses its
  // fraction; "2024-03-05T10:30:15" takes it too and fails, as "T" is not the blank the pattern
  // demands.
  const char* pattern = text.size() >= 19 ? "YYYY-MM-DD hh:nn:ss"
                        : text.find('-') != std::string::npos ? "YYYY-MM-DD"
                                                              : "hh:nn:ss";
  int f[6];
  if (!ReadRESTDatePattern(text, pattern, f))
    throw EConvertError("\"" + text + "\" is not a valid date and time");
  TDateTime date = 0, time = 0;
  // The date is checked just for patterns that have one: a pure time leaves year, month and day at
  // 0, which is no valid date.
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
// Leaves the row, the data set and the list of untaken names as the caller passed them.
void TRESTComunication::DecodeDataset(const std::string&, TBaseDataset&, TDicomDataset*, std::vector<std::string>*) {}

std::string RESTElementKey(uint32_t tag) { return LowerCase(TagToFieldName(tag)); }

uint32_t RESTKeyTag(const std::string& key) { return HexToTag(FieldNameToTagPath(key)); }

// The first class that matches decides. Ages fall under rekDateTime, so code that handles this
// kind has to test for VR_AS itself.
TRESTElementKind RESTElementKind(TDataElement& element) {
  if (dynamic_cast<TSequenceDataElement*>(&element)) return rekSequence;
  if (dynamic_cast<TStringDataElement*>(&element)) return rekString;
  if (dynamic_cast<TIntegerDataElement*>(&element)) return rekInteger;
  if (dynamic_cast<TFloatDataElement*>(&element)) return rekFloat;
  if (dynamic_cast<TDateTimeDataElement*>(&element)) return rekDateTime;
  return rekOther;
}

bool HasRESTStoredDataset(const TBaseDataset& row) {
  TRepDataItem* column = row.FieldByName("dicomdataset");
  return column && column->HasValue;
}

std::unique_ptr<TDicomDataset> RESTStoredDataset(const TBaseDataset& row) {
  auto stored = LoadDicomDatasetFromColumn(row, "dicomdataset");
  // Callers get an empty data set for a null column and so need no null check.
  if (!stored) return std::make_unique<TDicomDataset>();
  // Only a data set in another character set is converted (and marked UTF-8);
  // one in the default repertoire is UTF-8 already and stays as it is.
  TDataElement* charset = stored->FindElement(0x00080005);
  bool other = false;
  // One value in another character set is enough, and later values count too: with an empty first
  // value and "ISO 2022 IR 87" as the second, the data set is converted. Trimming removes the
  // blanks that pad DICOM texts.
  for (int i = 0; charset && i < charset->GetCount(); ++i)
    other = other || (!Trim(charset->GetAsString(i)).empty() && Trim(charset->GetAsString(i)) != "ISO_IR 192");
  if (other) ConvertDatasetToUTF8(*stored);
  return stored;
}

void StoreRESTDataset(TBaseDataset& row, TDicomDataset& dataset) {
  TMemoryStream out;
  dataset.SaveToStream(out, TExplicitVRLittleEndian, false);
  // The row must have this column, as the field is used without a test. The explicit length keeps
  // the zero bytes of the binary encoding, at which a plain C string would end.
  row.FieldByName("dicomdataset")->SetAsString(
      std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize())));
}

TDataElement* RESTTargetElement(TDicomDataset& dataset, uint32_t tag) {
  // 0 is what RESTKeyTag gives for a key without a single tag.
  if (tag == 0) return nullptr;
  if (TDataElement* e = dataset.FindElement(tag)) return e;
  return dataset.AddNewElement(tag);
}

TDataElement* RESTPathTargetElement(TDicomDataset& dataset, const std::string& key) {
  // "dcm400100_400002" becomes the tags 0040,0100 and 0040,0002: the loop enters the first item of
  // the sequence, then returns the element of the second tag inside it.
  const TDicomTagArray tags = HexPathToTagArray(FieldNameToTagPath(key));
  if (tags.empty()) return nullptr;
  TDicomDataset* current = &dataset;
  for (size_t i = 0; i < tags.size(); ++i) {
    // The walk adds elements as it goes, so a nullptr for a later part leaves the earlier ones in
    // the data set.
    TDataElement* element = RESTTargetElement(*current, tags[i]);
    if (element == nullptr) return nullptr;
    const bool sequence = RESTElementKind(*element) == rekSequence;
    if (i + 1 == tags.size()) return sequence ? nullptr : element;
    if (!sequence) return nullptr;
    current = element->GetCount() > 0 ? element->GetItem(0) : &AddRESTSequenceItem(*element);
  }
  return nullptr;
}

bool RESTMemberTaken(const std::string& name, const TBaseDataset& row, const TDicomDataset* dataset) {
  if (name == "id") return true;
  for (size_t i = 0; i < row.Count(); ++i) {
    const std::string column = LowerCase(row.GetItem(i).Name);
    // Columns 1 and 2 are the row's stamps. A match ends the search with false, and other names
    // skip them so that the prefix test below never applies to a stamp.
    if (i > 0 && i < kRESTFirstDataColumn) {
      if (column == name) return false;
      continue;
    }
    // The added "_" keeps the prefix test on whole tags: "dcm400100" matches "dcm400100_400001"
    // but not a column "dcm4001001".
    if (column == name || StartsWith(column, name + "_")) return true;
  }
  if (dataset == nullptr || !StartsWith(name, "dcm")) return false;
  // Looking up a target adds it, so the question is put to a throwaway data set and the caller's
  // stays unchanged.
  TDicomDataset probe;
  return name.find('_') == std::string::npos ? RESTTargetElement(probe, RESTKeyTag(name)) != nullptr
                                             : RESTPathTargetElement(probe, name) != nullptr;
}

TDicomDataset& AddRESTSequenceItem(TDataElement& sequence) {
  auto* item = new TDicomDataset();
  // The item is marked as nested before the sequence takes it over; the reference returned is
  // valid as long as the sequence keeps the item.
  item->SetTopLevel(false);
  int index = sequence.AddItem(item);
  return *sequence.GetItem(index);
}

void DropRepeatedRESTItems(TDataElement& sequence) {
  std::vector<std::string> seen;
  for (int i = 0; i < sequence.GetCount();) {
    TMemoryStream out;
    sequence.GetItem(i)->SaveToStream(out, TExplicitVRLittleEndian, false);
    // Items are compared by their encoded bytes, so two are equal when all their elements are,
    // nested ones included.
    std::string bytes(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
    if (std::find(seen.begin(), seen.end(), bytes) != seen.end()) {
      // The next item moves into place i, so i must not advance here. Of A, B, A the first two
      // remain.
      sequence.DeleteItem(i);
      continue;
    }
    seen.push_back(std::move(bytes));
    ++i;
  }
}

namespace {

void KeepRESTDateTimesOfItem(TDicomDataset& item, TDicomDataset& before) {
  for (int i = 0; i < item.GetCount(); ++i) {
    TDataElement& now = *item.GetElement(i);
    TDataElement* was = before.FindElement(now.GetTag());
    // Elements are paired by tag; one that is new or has changed its kind has no earlier value to
    // take back.
    if (was == nullptr || RESTElementKind(*was) != RESTElementKind(now)) continue;
    if (RESTElementKind(now) == rekSequence) {
      KeepRESTItemDateTimes(now, *was);
      continue;
    }
    // Value counts must agree because AssignValues below replaces the whole list. Ages have no
    // fraction to restore.
    if (RESTElementKind(now) != rekDateTime || now.GetVR() == VR_AS || now.GetCount() != was->GetCount()) continue;
    bool same = true;
    for (int v = 0; v < now.GetCount() && same; ++v)
      same = RESTDateTimeElementText(now, v) == RESTDateTimeElementText(*was, v);
    // If 10:30:15.250 was stored and the body gave 10:30:15, both read alike and the stored value
    // returns. One differing value among several keeps all of the body's values.
    if (same) now.AssignValues(*was, dsaReplace);
  }
}

}  // namespace

void KeepRESTItemDateTimes(TDataElement& sequence, TDataElement& before) {
  // Items are paired by position, and those past the end of the shorter sequence stay as the body
  // gave them.
  for (int k = 0; k < sequence.GetCount() && k < before.GetCount(); ++k)
    KeepRESTDateTimesOfItem(*sequence.GetItem(k), *before.GetItem(k));
}

namespace {

int64_t RESTDecimalInteger(const std::string& text) {
  std::string t = Trim(text);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  // The end test rejects "12a" and "1.5". An empty text needs its own test, since there the end
  // pointer also stands on the terminator.
  if (t.empty() || *end != '\0' || errno != 0) throw EConvertError("\"" + text + "\" is not a valid integer value");
  return v;
}

bool RESTDecimalFloat(const std::string& text, double& value) {
  std::string t = Trim(text);
  char* end = nullptr;
  // The value is written even when the result is false: "12abc" leaves 12 in it, which is why the
  // lenient caller resets it to 0.
  value = std::strtod(t.c_str(), &end);
  return !t.empty() && *end == '\0';
}

}  // namespace

namespace {

// Value number index of an element: appended when the element has fewer values.
template <class TValue, class TArg>
void PutRESTValue(TDataElement& element, int index, TValue value, int (TDataElement::*add)(TArg),
                  void (TDataElement::*set)(int, TArg)) {
  // An index beyond the end leaves no gap: index 5 on an element with two values appends the
  // third.
  if (index >= element.GetCount())
    (element.*add)(value);
  else
    (element.*set)(index, value);
}

}  // namespace

void SetRESTElementValue(TDataElement& element, int index, const std::string& text, bool lenientFloat) {
  switch (RESTElementKind(element)) {
    case rekString:
      PutRESTValue(element, index, text, &TDataElement::AddString, &TDataElement::SetAsString);
      break;
    case rekDateTime:
      if (element.GetVR() == VR_AS) {
        // An age is read as the age it is ("040Y"), never as a date.
        if (index >= element.GetCount()) {
          element.AddString(text);
        } else {
          std::vector<std::string> ages;
          // The texts are collected before Clear wipes them. With "040Y" and "041Y", setting index
          // 1 to "050Y" gives "040Y" and "050Y".
          for (int i = 0; i < element.GetCount(); ++i) ages.push_back(i == index ? text : element.GetAsString(i));
          element.Clear();
          for (const auto& age : ages) element.AddString(age);
        }
        break;
      }
      // A value given back as the answers write it (to the second) keeps its fraction.
      if (index < element.GetCount() && RESTDateTimeElementText(element, index) == text) break;
      // The text is converted before PutRESTValue runs, so an unreadable one raises while the
      // element still holds its old values; the integer case works the same way.
      PutRESTValue(element, index, RESTTextToDateTime(text), &TDataElement::AddDateTime, &TDataElement::SetAsDateTime);
      break;
    case rekInteger:
      PutRESTValue(element, index, RESTDecimalInteger(text), &TDataElement::AddInteger, &TDataElement::SetAsInteger);
      break;
    case rekFloat: {
      double v = 0;
      if (!RESTDecimalFloat(text, v)) {
        if (!lenientFloat) throw EConvertError("\"" + text + "\" is not a valid floating point value");
        v = 0;  // the lenient reading stores no part of a text that is no number
      }
      PutRESTValue(element, index, v, &TDataElement::AddFloat, &TDataElement::SetAsFloat);
      break;
    }
    default: break;
  }
}

}  // namespace vexo
