// The fields of a RIS data-set form: one field set per sequence item, one input per
// value, the kind chosen per attribute and VR.
#include <algorithm>

#include "db/ContextGroups.h"
#include "db/DBInterface.h"
#include "dicom/DataDictionary.h"
#include "dicom/DataElement.h"
#include "dicom/DefinedDataset.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/PersonName.h"
#include "dicom/SOPClass.h"
#include "base/StrUtils.h"
#include "web/HtmlDicomFields.h"
#include "web/HtmlFields.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/ris/RISHtmlObject.h"

namespace vexo {

namespace {

constexpr int kRisFieldListLimit = 10000;

bool RisContains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The open-ended sequences and elements of "any number" get this many inputs by default.
int RisDefaultCount(uint32_t tag) { return tag == 0x00400500 ? 1 : 3; }

}  // namespace

// Leaves the data set with exactly one character set value, ISO_IR 192 (UTF-8). An existing
// element is cleared first, because AddString appends and would otherwise leave the old value in
// front. Strings already in the data set are not converted here.
void SetRisCharset(TDicomDataset& dataset) {
  TDataElement* charset = dataset.FindElement(tagSpecificCharacterSet);
  if (!charset) charset = dataset.AddNewElement(tagSpecificCharacterSet);
  charset->Clear();
  charset->AddString("ISO_IR 192");
}

// Rebuilds one person name from its posted component inputs, numbered by group: name.fn:1,
// name.gn:1 and so on, then the same with :2. Groups are joined with "=", so groups "A" and "B"
// give "A=B". The first empty group ends the loop, so nothing behind it is read, and an empty
// first group gives an empty string.
std::string JoinPostedPersonName(const std::function<std::string(const std::string&)>& param,
                                 const std::string& name) {
  std::string joined;
  for (int g = 1;; ++g) {
    const std::string n = ":" + std::to_string(g);
    const std::string group = JoinPersonName(param(name + ".fn" + n), param(name + ".gn" + n),
                                             param(name + ".mn" + n), param(name + ".pr" + n),
                                             param(name + ".su" + n));
    if (group.empty()) break;
    if (g > 1) joined += "=";
    joined += group;
  }
  return joined;
}

std::string TCommonRisHtmlObject::PostedPersonName(const std::string& name) const {
  return JoinPostedPersonName([this](const std::string& p) { return Param(p); }, name);
}

// Adds the inputs for one data set and calls itself for each sequence item. namePrefix numbers the
// items and keeps input names unique, while keyPrefix leaves the number out, so one setting covers
// every item: in the second item, input 00400100.2_00400009 is configured under 00400100_00400009.
// Values come from the data set when fromDataset is true, otherwise from the request. A
// sequenceTag of 0 marks the top level, where no code select is drawn.
void TCommonRisHtmlObject::AddDatasetFormFields(TDicomDataset& dataset, const std::string& namePrefix,
                                                const std::string& keyPrefix, bool fromDataset,
                                                THtmlFieldSet& fieldSet, uint32_t sequenceTag) {
  // Step 1: the code select of a code-sequence item.
  bool codeDone = false;
  if (TDataElement* code = dataset.FindElement(tagCodeValue); code && DB && sequenceTag != 0) {
    TDicomContentMappingResource& cache = ContentMappingResource();
    TDCMRCacheItem* list = cache.Acquire(sequenceTag, *DB, Language);
    // Hands the acquired list back to the cache when the block is left, also by an exception. The
    // lines are therefore read only inside this block.
    struct TRelease {
      TDicomContentMappingResource& cache;
      TDCMRCacheItem* item;
      ~TRelease() {
        if (item) cache.Release(item);
      }
    } release{cache, list};
    if (list) {
      // The select is named by the bare item prefix, such as "00321064_", so the posted code is
      // looked up under that name and not under the Code Value tag.
      const std::string value =
          fromDataset ? (code->GetCount() > 0 ? code->GetAsString(0) : "") : Param(namePrefix);
      auto select = std::make_unique<TSelectHtmlFormField>(HtmlEscape(T(RisSequenceCaption(sequenceTag))),
                                                           namePrefix, "");
      select->Items.push_back("=");
      select->ItemIndex = 0;
      for (int i = 0; i < list->GetCount(); ++i) {
        auto [v, c] = html::SplitItem(list->GetLine(i));
        select->Items.push_back(v + "=" + c);
        // The blank entry sits at index 0, so list line i is option i + 1. A code that is not in
        // the list leaves the blank entry selected.
        if (v == value && !value.empty()) select->ItemIndex = i + 1;
      }
      fieldSet.AddField(std::move(select));
      codeDone = true;
    }
  }

  // Step 2: every element in order.
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement* element = dataset.GetElement(i);
    const uint32_t tag = element->GetTag();
    const std::string hex = TagToHex(tag);
    // Hiding a sequence also drops everything nested in it, since the recursion below is never
    // reached.
    if (Setting(Name + ".displayfields." + keyPrefix + hex) == "hide") continue;
    const std::optional<int32_t> multi = ParseInt32(Setting(Name + ".fieldmulti." + keyPrefix + hex));

    if (element->GetVR() == VR_SQ) {
      int count = 1;
      bool openEnded = false;
      const std::string entry = SequenceValueMulti().Value(hex);
      if (!entry.empty()) {
        count = StrToIntDef(entry, 1);
        openEnded = count == -1;
      }
      // The setting replaces the number of items but not openEnded, so a sequence that may grow
      // still gets its extra empty set. A setting of -1 falls through to the default count.
      if (multi) count = *multi;
      if (count == -1) count = RisDefaultCount(tag);
      const int items = element->GetCount();
      // With a count of 3 and three stored items, a filled last item gives 4 sets, while an empty
      // last one already serves as the free set and the count stays 3. The test items > 0 keeps
      // GetItem from being asked for index -1 when the setting is 0.
      if (fromDataset && openEnded && items >= count && items > 0 && !element->GetItem(items - 1)->IsEmpty())
        count = items + 1;
      for (int k = 0; k < count; ++k) {
        // The first item carries no number and the second starts at .2: 00101002_, 00101002.2_,
        // 00101002.3_.
        const std::string itemName = namePrefix + hex + (k > 0 ? "." + std::to_string(k + 1) : "") + "_";
        auto set = std::make_unique<THtmlFieldSet>();
        set->SetLegend(HtmlEscape(T(DataDictionary().GetName(tag))));
        set->SetCssClass("rissequence");
        // The reference is taken before the move because set is null afterwards. The field set now
        // belongs to its parent and is filled through target.
        THtmlFieldSet& target = *set;
        fieldSet.AddField(std::move(set));
        if (k < items) {
          AddDatasetFormFields(*element->GetItem(k), itemName, keyPrefix + hex + "_", fromDataset, target, tag);
        } else if (items > 0) {
          // A set beyond the stored items borrows the structure of the first item without its
          // values, so it offers the same inputs. When the sequence has no item at all there is no
          // pattern to copy, and the set keeps only its legend.
          TDicomDataset empty;
          empty.Assign(*element->GetItem(0), dsaStructureOnlyNoValues);
          AddDatasetFormFields(empty, itemName, keyPrefix + hex + "_", fromDataset, target, tag);
        }
      }
      continue;
    }

    if (tag == tagSpecificCharacterSet) continue;
    // The select already stands for the whole code, so the elements from Code Value to Code
    // Meaning, including those between them, get no inputs of their own.
    if (codeDone && tag >= tagCodeValue && tag <= tagCodeMeaning) continue;
    int count = DataDictionary().GetVM(tag);
    if (count == -1) {
      // Only elements with "any number" of values obey the setting; a fixed multiplicity from the
      // dictionary wins over it.
      if (multi) count = *multi;
      if (count == -1) count = RisDefaultCount(tag);
      // Keeps one input free for a new value: three stored values with a count of 3 give 4 inputs,
      // two stored values still give 3.
      if (fromDataset && element->GetCount() >= count) count = element->GetCount() + 1;
    }
    if (count < 1) count = 1;
    // These two get a single input whatever the dictionary, the setting or the stored values say.
    // In the first scheduled step item CreateFormField draws them as the station selects.
    if (tag == 0x00400001 || tag == 0x00400010) count = 1;
    std::string caption = TagCaption(tag);
    // Ages count as strings here so that the input receives the raw value and not the text
    // formatted for display.
    const bool isString = dynamic_cast<TStringDataElement*>(element) != nullptr || element->GetVR() == VR_AS;
    for (int k = 0; k < count; ++k) {
      const std::string fieldName = namePrefix + hex + (k > 0 ? "." + std::to_string(k + 1) : "");
      std::string value;
      if (fromDataset) {
        if (k < element->GetCount())
          value = isString ? element->GetAsString(k)
                           : DataElementToPlainText(element, Language, Setting("global.personname"), k,
                                                    FormatSettings);
      } else if (element->GetVR() == VR_PN) {
        // A name normally comes back as component inputs, but the physician field with suggestions
        // posts one input under the plain name, which the fallback picks up.
        value = PostedPersonName(fieldName);
        if (value.empty()) value = Param(fieldName);
      } else if (element->GetVR() == VR_AS) {
        // An age is posted as two inputs, and their order here forms the stored value.
        value = Param(fieldName + ".num") + Param(fieldName + ".ran");
      } else {
        value = Param(fieldName);
      }
      // Checked for the first input only, yet all inputs show it: caption lives outside the loop,
      // so it is wrapped once and reused.
      if (k == 0 && RisContains(RequiredFields, fieldName)) caption = "<strong>" + caption + "</strong>";
      fieldSet.AddField(CreateFormField(fieldName, caption, value, tag));
    }
  }
}

// Chooses the input in two stages: certain attributes are recognised by their key and filled from
// the database or the modality list, and whatever remains is chosen by the VR that the dictionary
// gives for the tag.
std::unique_ptr<TBasicHtmlFormField> TCommonRisHtmlObject::CreateFormField(const std::string& name,
                                                                           const std::string& caption,
                                                                           const std::string& value, uint32_t tag) {
  // Cutting at the first dot treats further values like the first: 00321032.2 becomes 00321032. A
  // later sequence item loses its element as well: 00400100.2_00400006 becomes 00400100, matches
  // no special case and is drawn by VR.
  const std::string key = name.substr(0, name.find('.'));
  const std::string nameTemplate = Setting("global.personname");
  auto stationSelect = [&](const std::string& sql, const char* column, bool formatName, const char* handler) {
    auto select = std::make_unique<TSelectHtmlFormField>(caption, name, "");
    select->Attributes.push_back(std::string("onChange=\"") + handler + "\"");
    auto rows = Database().SelectDatasets(sql, {}, kRisFieldListLimit);
    for (size_t i = 0; i < rows->Count(); ++i) {
      const std::string v = RowFieldText(rows->GetItem(i), column);
      select->Items.push_back(v + "=" + (formatName ? FormatPersonName(v, nameTemplate) : v));
      if (v == value) select->ItemIndex = static_cast<int32_t>(i);
    }
    // No row matched, so the current value is put in front and selected. Without this, submitting
    // the form would replace it with a listed station.
    if (select->ItemIndex < 0) {
      select->Items.insert(select->Items.begin(), value + "=" + value);
      select->ItemIndex = 0;
    }
    return select;
  };

  // Any setting other than "false", including none, gives the suggestions; with "false" control
  // runs on to the VR switch below.
  if ((key == "00321032" || key == "00400100_00400006") && Setting("global.selectlistphysician") != "false") {
    auto field = std::make_unique<TDataListHtmlFormField>(caption, name, "", value);
    auto rows = Database().SelectDatasets("select realname from users where useinris = 't' order by realname", {},
                                          kRisFieldListLimit);
    for (size_t i = 0; i < rows->Count(); ++i) {
      const std::string v = RowFieldText(rows->GetItem(i), "realname");
      field->Items.push_back(v + "=" + FormatPersonName(v, nameTemplate));
    }
    return field;
  }
  if (key == "00380010") {
    // The patient is taken from the request or, failing that, from the service request with the
    // posted accession number, 00080050.
    std::string patient = Param("SERVERPATID");
    if (patient.empty()) {
      auto request = Database().GetDatasetByField("ImagServRequ", "dcm080050", Param("00080050"));
      if (request) patient = RowFieldText(*request, "serverpatid");
    }
    auto select = std::make_unique<TSelectHtmlFormField>(HtmlEscape(T("Visit")), name, "");
    select->Items.push_back("=");
    select->ItemIndex = 0;
    auto rows = Database().GetDatasetsByField("visit", "SERVERPATID", patient, kRisFieldListLimit);
    for (size_t i = 0; i < rows->Count(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      const std::string v = RowFieldText(row, "dcm380010");
      // A visit without the column or without a date stays selectable, with an empty text.
      TRepDataItem* when = row.FieldByName("dcm380020");
      const std::string text = when && when->HasValue ? DateTimeToStrEx(when->GetAsDateTime(), FormatSettings) : "";
      select->Items.push_back(v + "=" + text);
      if (v == value && !value.empty()) select->ItemIndex = static_cast<int32_t>(i + 1);
    }
    return select;
  }
  if (key == "00380060") {
    auto select = std::make_unique<TSelectHtmlFormField>(RisRemoveAll(caption, " ID"), name, "");
    select->Items.push_back("=");
    select->ItemIndex = 0;
    auto rows = Database().GetDatasetsByField("servicepisod", "SERVERPATID", Param("SERVERPATID"), kRisFieldListLimit);
    for (size_t i = 0; i < rows->Count(); ++i) {
      const std::string v = RowFieldText(rows->GetItem(i), "dcm380060");
      select->Items.push_back(v + "=" + RowFieldText(rows->GetItem(i), "dcm380062"));
      if (v == value && !value.empty()) select->ItemIndex = static_cast<int32_t>(i + 1);
    }
    return select;
  }
  if (key == "00400100_00400001")
    return stationSelect("select aetitle from users where usertype = 'DICOMModality' order by aetitle", "aetitle",
                         false, "StationAETitleChanged()");
  if (key == "00400100_00400010")
    return stationSelect("select realname from users where usertype = 'DICOMModality' order by realname", "realname",
                         true, "StationNameChanged();");
  if (key == "00400100_00080060") {
    auto select = std::make_unique<TSelectHtmlFormField>(caption, name, "");
    const std::string upper = UpperCase(value);
    const TModalityList& modalities = ModalityList();
    for (size_t i = 0; i < modalities.size(); ++i) {
      const std::string code = TModalityList::CodeOf(modalities[i]);
      select->Items.push_back(code + "=" +
                              T(TModalityList::MeaningOf(modalities[i])) + " (" + code + ")");
      // Posted "ct" selects CT, because the comparison uses the upper-case form. The test on
      // ItemIndex keeps the first match if a code is listed twice.
      if (select->ItemIndex < 0 && code == upper) select->ItemIndex = static_cast<int32_t>(i);
    }
    if (select->ItemIndex < 0) {
      select->Items.insert(select->Items.begin(), value + "=" + value);
      select->ItemIndex = 0;
    }
    return select;
  }
  if (key == "00101020" || key == "00101030") {
    auto field = std::make_unique<TSingleHtmlFormField>(caption, name, "", value);
    field->SetSuffix(key == "00101020" ? "m" : "kg");
    return field;
  }
  switch (DataDictionary().GetVR(tag)) {
    case VR_AS: {
      auto age = std::make_unique<TAgeHtmlFormField>(caption, name, "", value);
      TranslateAgeUnits(*age);
      return age;
    }
    case VR_LT:
    case VR_ST:
    case VR_UT:
      return std::make_unique<TMultiLineHtmlFormField>(caption, name, "", value);
    case VR_PN: {
      // A missing, unreadable or smaller setting still gives one component group.
      // JoinPostedPersonName reads the groups back by number.
      const int groups = std::max(1, StrToIntDef(Setting("global.personnamecount"), 1));
      auto field = std::make_unique<TDCMPersonNameHtmlFormField>(caption, name, "", value, groups);
      field->SetNameFormat(nameTemplate);
      TranslateNameCaptions(*field);
      return field;
    }
    default:
      return std::make_unique<TSingleHtmlFormField>(caption, name, "", value);
  }
}

}  // namespace vexo
