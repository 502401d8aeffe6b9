// Reading a posted RIS form back into a data set, and the checks of the posted values.
#include <cmath>

#include "db/ContextGroups.h"
#include "dicom/DataDictionary.h"
#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/ValueRep.h"
#include "base/StrUtils.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/ris/RISHtmlObject.h"

namespace vexo {

namespace {

// A translated message with "%s" replaced by the escaped value and "%d" by the number.
std::string RisFormatMessage(const std::string& text, const std::string& value, int number = 0) {
  std::string out = text;
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, HtmlEscape(value));
  if (size_t at = out.find("%d"); at != std::string::npos) out.replace(at, 2, std::to_string(number));
  return out;
}

// An element that is present but holds no value counts as missing, so an empty form field and an
// absent one are treated alike.
bool RisHasValue(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element && element->GetCount() > 0;
}

// A missing value gives 0.0, which for a time means midnight, so a range without times compares
// its dates alone.
double RisDateTimeValue(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element && element->GetCount() > 0 ? element->GetAsDateTime(0) : 0.0;
}

// begin/end: date and time tags; a missing end date takes the begin date.
bool RisCheckRange(TDicomDataset& dataset, uint32_t beginDate, uint32_t beginTime, uint32_t endDate, uint32_t endTime) {
  if (!RisHasValue(dataset, endDate) && !RisHasValue(dataset, endTime)) return true;
  double begin = RisDateTimeValue(dataset, beginDate);
  double end;
  if (RisHasValue(dataset, endDate)) {
    end = RisDateTimeValue(dataset, endDate);
  } else {
    end = begin;
    TDataElement* element = dataset.FindElement(endDate);
    if (!element) element = dataset.AddNewElement(endDate);
    element->AddDateTime(begin);
  }
  // Dates are whole days and times fractions of a day. Begin 11:00 and end 10:00 without an end
  // date give day + 0.458 and day + 0.417, so the check fails; with an end date one day later it
  // passes.
  begin += RisDateTimeValue(dataset, beginTime);
  end += RisDateTimeValue(dataset, endTime);
  return end >= begin;
}

}  // namespace

// The data set is both definition and target: only elements it already has are looked up, under
// the prefix plus the tag in hex, and other posted names are ignored. Sequences recurse with the
// item's name as the new prefix, giving names such as 00400100.3_00400001.
void TCommonRisHtmlObject::ReadDatasetFormFields(TDicomDataset& dataset, const std::string& prefix,
                                                 std::string& errorText) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement* element = dataset.GetElement(i);
    const uint32_t tag = element->GetTag();
    const std::string base = prefix + TagToHex(tag);
    if (element->GetVR() == VR_SQ) {
      int unposted = 0;
      // The first two numbers are tried in any case, later ones until three gaps have been met in
      // all. With items 1 and 3 posted, the gaps are j = 1, 3 and 4, and the loop ends at j = 5.
      for (int j = 0; j < 2 || unposted < 3; ++j) {
        const std::string name = base + (j > 0 ? "." + std::to_string(j + 1) : "");
        // Only the item's own fields count: "S_" and not "S.2_" for item 1.
        if (!AnyParamWithPrefix(name + "_")) {
          ++unposted;
          continue;
        }
        const std::string code = Param(name + "_");
        const int index = j - unposted;  // posted items are packed
        if (index >= element->GetCount()) {
          auto item = new TDicomDataset();
          // The recursion fills only elements the item already has, so a new item needs the
          // structure of the first one; its values are left out so that they do not turn up again
          // here.
          if (element->GetCount() > 0) item->Assign(*element->GetItem(0), dsaStructureOnlyNoValues);
          element->AddItem(item);
        }
        TDicomDataset& item = *element->GetItem(index);
        ReadDatasetFormFields(item, name + "_", errorText);
        // A value posted under the item name with nothing after the underscore is the code for the
        // item as a whole. Its meaning is looked up here and stays empty without a database.
        if (!code.empty()) {
          TDataElement* value = item.FindElement(tagCodeValue);
          TDataElement* meaning = item.FindElement(tagCodeMeaning);
          if (value && meaning) {
            value->AddString(code);
            meaning->AddString(DB ? ContentMappingResource().GetCodeMeaning(tag, code, Language, *DB) : "");
          } else {
            errorText += HtmlEscape(T("Code Value or Code Meaning tag is missing in sequence.")) + "<br />";
          }
        }
      }
      continue;
    }
    for (int j = 0;; ++j) {
      const std::string name = base + (j > 0 ? "." + std::to_string(j + 1) : "");
      std::string value = Param(name);
      if (element->GetVR() == VR_PN) {
        if (value.empty()) value = PostedPersonName(name);
        if (!value.empty()) {
          const int maxLength = ValueRepMaxLength[VR_PN];
          if (static_cast<int>(value.size()) > maxLength)
            errorText = RisFormatMessage(T("Input (%s) is too long. Maximum length of this field is %d"), value,
                                         maxLength);
          else
            element->AddString(value);
        }
      } else if (element->GetVR() == VR_AS) {
        // An age is posted as a number and a unit in two inputs and is stored in days: 3 with W
        // gives 21, 3 with Y gives 1095.
        value = Param(name + ".num");
        if (!value.empty()) {
          const std::string unit = Param(name + ".ran");
          const std::optional<int32_t> number = ParseInt32(Trim(value));
          if (!number || unit.empty()) {
            errorText = RisFormatMessage(T("Unable to convert %s."), value);
          } else {
            int factor = 0;
            switch (unit[0]) {
              case 'D': factor = 1; break;
              case 'W': factor = 7; break;
              case 'M': factor = 30; break;
              case 'Y': factor = 365; break;
              default: break;
            }
            if (factor > 0) element->AddDateTime(static_cast<double>(*number) * factor);
          }
        }
      } else if (!value.empty()) {
        std::string error;
        // Every form read back here is saved: a date left incomplete is refused,
        // never completed from today.
        FormValueToDataElement(*element, value, error, Language, FormatSettings, TClock::System(), TDateFill::None);
        if (!error.empty()) errorText += error + "<br />";
      }
      // An empty first value does not end the loop, so a value posted only under .2 is still read.
      // From the second on, the first empty one ends it: with values 1, 2, 3 and 5 posted, the
      // fifth is not reached.
      if (j >= 1 && value.empty()) break;
    }
  }
}

void TCommonRisHtmlObject::CheckRequiredFields(std::string& errorText) {
  for (const auto& name : RequiredFields) {
    std::string last = name;
    // Cuts the path down to its last tag for the dictionary: 00400100_00400001 becomes 00400001,
    // whose 8 characters end the loop. The parameters are still looked up by the full name.
    while (last.size() >= 9) {
      const size_t cut = last.find('_');
      if (cut == std::string::npos) break;
      last = last.substr(cut + 1);
    }
    const uint32_t tag = HexToTag(last);
    const bool filled = DataDictionary().GetVR(tag) == VR_PN
                            ? !Param(name).empty() || !Param(name + ".fn:1").empty()
                            : !Param(name).empty();
    if (!filled)
      errorText += RisFormatMessage(T("Required field \"%s\" is missing."), T(DataDictionary().GetName(tag))) +
                   "<br />";
  }
}

bool CheckVisitTimes(TDicomDataset& dataset) {
  return RisCheckRange(dataset, 0x00380020, 0x00380021, 0x00380030, 0x00380032);
}

// Only the first item of the sequence is checked; without one there is nothing to compare and the
// check passes.
bool CheckStepTimes(TDicomDataset& dataset) {
  TDataElement* steps = dataset.FindElement(tagScheduledProcedureStepSequence);
  if (!steps || steps->GetCount() == 0) return true;
  return RisCheckRange(*steps->GetItem(0), 0x00400002, 0x00400003, 0x00400004, 0x00400005);
}

}  // namespace vexo
