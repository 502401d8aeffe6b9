#include "web/BasicQueryHtmlObject.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "db/DicomDBFind.h"
#include "dicom/DataDictionary.h"
#include "dicom/DataElement.h"
#include "dicom/DefinedDataset.h"
#include "dicom/ModuleTemplates.h"
#include "dicom/RISDefinitions.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/PersonName.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "web/HtmlDicomFields.h"
#include "web/HtmlFields.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"

namespace vexo {

namespace {

// "name=value" line: the name and the rest after the first "=".
std::pair<std::string, std::string> SplitQueryLine(const std::string& line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return {line, ""};
  return {line.substr(0, eq), line.substr(eq + 1)};
}

// The value of the first line named name, "" when none.
std::string ValueOfLine(const std::vector<std::string>& lines, const std::string& name) {
  for (const auto& line : lines) {
    auto [n, v] = SplitQueryLine(line);
    if (n == name) return v;
  }
  return "";
}

// First value of the tag as stored, "" when absent or without value.
std::string FirstValue(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* e = dataset.FindElement(tag);
  if (!e || e->GetCount() == 0) return "";
  return e->GetAsString(0);
}

void AddModality(TDicomDataset& dataset, std::vector<std::string>& modalities) {
  std::string m = FirstValue(dataset, tagModality);
  if (std::find(modalities.begin(), modalities.end(), m) == modalities.end()) modalities.push_back(m);
}

void AppendMessage(std::string& errorText, const std::string& message) {
  if (!errorText.empty()) errorText += "<br>";
  errorText += message;
}

}  // namespace

TBasicQueryHtmlObject::TBasicQueryHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {}

std::string TBasicQueryHtmlObject::T(const std::string& text) const {
  return TranslateOrKeep(text, Language);
}

std::string TBasicQueryHtmlObject::Setting(const std::string& key) const {
  return Session ? Session->Settings.GetValue(key) : "";
}

std::string TBasicQueryHtmlObject::TagCaption(uint32_t tag) const {
  return HtmlEscape(T(DataDictionary().GetName(tag)));
}

std::string TBasicQueryHtmlObject::FormatWithValue(const std::string& message, const std::string& value) const {
  std::string text = T(message);
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, HtmlEscape(value));
  return text;
}

void TBasicQueryHtmlObject::TranslateAgeUnits(TAgeHtmlFormField& age) const {
  for (auto& unit : age.Units) {
    auto [v, c] = SplitQueryLine(unit);
    unit = v + "=" + T(c);
  }
}

void TBasicQueryHtmlObject::TranslateNameCaptions(TCommonDCMPersonNameHtmlFormField& field) const {
  field.SetFamilyCaption(HtmlEscape(T("Family name")));
  field.SetGivenCaption(HtmlEscape(T("Given name")));
  field.SetMiddleCaption(HtmlEscape(T("Middle name")));
  field.SetPrefixCaption(HtmlEscape(T("Prefix")));
  field.SetSuffixCaption(HtmlEscape(T("Suffix")));
}

std::string TBasicQueryHtmlObject::GetDisplayValue(uint32_t, const std::string& value) { return value; }

void TBasicQueryHtmlObject::LoadSearchFields(const std::string& pageName) {
  for (int n = 1; n <= 8; ++n) {
    std::string value = Setting(pageName + ".searchfields." + std::to_string(n));
    if (!value.empty() && value != "hidden") SearchFields.push_back(value);
  }
}

std::string TBasicQueryHtmlObject::GetSearchForm(const std::string& action, const std::string& errorMessage,
                                                 const std::vector<std::string>* hiddenFields) {
  try {
    TMultiColumnsHtmlForm form;
    form.SetErrorMessage(errorMessage);
    form.SetAction(action);
    form.SetSubmitCaption(T("Search"));
    if (hiddenFields)
      for (const auto& line : *hiddenFields) {
        auto [name, value] = SplitQueryLine(line);
        form.AddHiddenField(HtmlEscape(name), value);
      }
    for (const std::string& tagText : SearchFields) {
      const uint32_t tag = HexToTag(tagText);
      const std::string value = ValueOfLine(SearchValues, tagText);
      const std::string caption = TagCaption(tag);
      const std::string name = HtmlEscape(tagText);
      const TValueRep vr = DataDictionary().GetVR(tag);
      if (vr == VR_AS) {
        TranslateAgeUnits(*form.Add<TAgeHtmlFormField>(caption, name, "", value));
      } else if (vr == VR_PN) {
        auto* pn = form.Add<TDCMPersonNameHtmlFormField>(caption, name, "", value, 1);
        std::string pattern = Setting("global.personname");
        if (Setting("global.personnameformfields") == "false" || pattern.empty()) pattern = "{1}, {2}";
        pn->SetNameFormat(pattern);
        pn->SetShowAllParts(false);
        TranslateNameCaptions(*pn);
      } else if (tag == tagPatientSex) {
        auto* sex = form.Add<TSelectHtmlFormField>(caption, name, "");
        sex->Items = {"=", "M=" + T("Male"), "F=" + T("Female"),
                      "O=" + T("Other")};
        const std::string upper = UpperCase(value);
        sex->SetItemIndex(upper == "M" ? 1 : upper == "F" ? 2 : upper == "O" ? 3 : -1);
      } else {
        form.Add<TSingleHtmlFormField>(caption, name, "", value);
      }
    }
    return form.GetHtml();
  } catch (const std::exception& e) {
    throw EBasicQueryHtml(std::string("Exception in TBasicQueryHtmlObject.GetSearchForm. Message: ") + e.what());
  }
}

bool TBasicQueryHtmlObject::FillQueryDataset(TDicomDataset& dataset, std::string& errorText, int minChars) {
  return FillQueryDatasetFrom(SearchValues, dataset, errorText, minChars);
}

bool TBasicQueryHtmlObject::FillQueryDatasetFrom(const std::vector<std::string>& lines, TDicomDataset& dataset,
                                                 std::string& errorText, int minChars) {
  const bool addWildcard = Setting("global.addwildcard") != "false";
  for (const std::string& line : lines) {
    auto [tagText, value] = SplitQueryLine(line);
    const uint32_t tag = HexToTag(tagText);
    // Tag 0 is what a malformed tag text reads as: it names no query key.
    if (tag == 0) continue;
    TDataElement* element = dataset.FindElement(tag);
    if (!element) element = dataset.AddNewElement(tag);
    if (!element) continue;  // a tag the dictionary does not know
    const bool personName = dynamic_cast<TStringDataElement*>(element) && element->GetVR() == VR_PN;
    // A name without its family name is searched from its first component given,
    // under any family name, by the family name's rules for wildcards.
    const size_t first = personName ? value.find_first_not_of('^') : 0;
    if (dynamic_cast<TStringDataElement*>(element)) {
      if (personName && addWildcard && !value.empty()) {
        TPersonNameParts p = SplitPersonName(value);
        for (std::string* c : {&p.Family, &p.Given, &p.Middle, &p.Prefix, &p.Suffix})
          if (!c->empty() && c->back() != '*') *c += '*';
        value = JoinPersonName(p.Family, p.Given, p.Middle, p.Prefix, p.Suffix);
      }
      std::string stripped;
      for (char c : value)
        if (c != '*' && c != '?' && c != '^') stripped += c;
      if (!value.empty() && stripped != value) {
        if (first != std::string::npos && (value[first] == '*' || value[first] == '?'))
          AppendMessage(errorText,
                        FormatWithValue("Unable to handle %s. It's not allowed that the first letter of the family "
                                        "name is a wildcard (*).",
                                        value));
        else if (static_cast<int>(stripped.size()) < minChars)
          AppendMessage(errorText,
                        FormatWithValue("Unable to handle %s. There must be at least three chars when using wildcards.",
                                        value));
      }
    }
    if (personName && first != 0 && first != std::string::npos) value.insert(0, "*");
    std::string error;
    FormValueToDataElement(*element, value, error, Language, FormatSettings);
    if (!error.empty()) AppendMessage(errorText, error);
  }
  return errorText.empty();
}

TDicomTagArray TBasicQueryHtmlObject::GetSettingTags(const std::string& name) const {
  std::vector<std::string> lines;
  if (Session) Session->Settings.GetItemsWithPrefix("pacs." + name, lines);
  std::sort(lines.begin(), lines.end());
  TDicomTagArray tags;
  for (const auto& line : lines) tags.push_back(HexToTag(SplitQueryLine(line).second));
  return tags;
}

void TBasicQueryHtmlObject::AddResultKeys(TDicomDataset& dataset, bool knownOnly) const {
  auto add = [&](const TDicomTagArray& tags, bool skipModalities) {
    for (uint32_t tag : tags) {
      // Tag 0 is what a malformed tag text reads as, never a return key.
      if (tag == 0 || (skipModalities && tag == tagModalitiesInStudy)) continue;
      if (knownOnly && (!RISPatientDefinition().FindElement(tag) || !GeneralStudyModuleTemplate().FindElement(tag)))
        continue;
      if (!dataset.FindElement(tag)) dataset.AddNewElement(tag);
    }
  };
  add(GetSettingTags("result"), true);
  add(GetSettingTags("searchfields"), false);
}

std::string TBasicQueryHtmlObject::GetElementDisplayText(TDataElement* element, int index) const {
  if (!element) return "";
  std::string text;
  const std::string pattern = element->GetVR() == VR_PN ? Setting("global.personname") : "";
  DataElementToDisplayText(text, element, Language, pattern, index, FormatSettings);
  return text;
}

namespace {

// One labelled span: the name in a title attribute, or written before the text.
std::string LabelledSpan(const std::string& name, const std::string& text, bool withTitle) {
  if (withTitle) return "<span title=\"" + name + "\">" + text + ", </span>";
  return "<span>" + name + ": " + text + ", </span>";
}

}  // namespace

std::string TBasicQueryHtmlObject::RenderResultFields(TDicomDataset& dataset, const TDicomTagArray& tags, bool bold,
                                                      bool withTitle) {
  std::string html;
  for (uint32_t tag : tags) {
    std::string text = GetElementDisplayText(dataset.FindElement(tag), 0);
    if (text.empty()) continue;
    text = GetDisplayValue(tag, text);
    if (bold) text = "<strong>" + text + "</strong>";
    html += LabelledSpan(TagCaption(tag), text, withTitle);
  }
  const std::string tail = ", </span>";
  if (html.size() >= tail.size() && html.compare(html.size() - tail.size(), tail.size(), tail) == 0)
    html.replace(html.size() - tail.size(), tail.size(), ".</span>");
  return html;
}

std::string TBasicQueryHtmlObject::RenderResultFields(TDicomDataset& dataset, const std::vector<std::string>& tagTexts,
                                                      bool bold, bool withTitle) {
  TDicomTagArray tags;
  for (const auto& t : tagTexts) tags.push_back(HexToTag(t));
  return RenderResultFields(dataset, tags, bold, withTitle);
}

std::string TBasicQueryHtmlObject::RenderPatientIDs(TDicomDataset& dataset, bool bold, bool withTitle) const {
  TDataElement* idElement = dataset.FindElement(tagPatientID);
  std::string idText = GetElementDisplayText(idElement, 0);
  const std::string label = idElement ? TagCaption(tagPatientID) : "";
  std::string issuer = GetElementDisplayText(dataset.FindElement(tagIssuerOfPatientID), 0);
  if (!issuer.empty()) idText += "/" + issuer;
  if (bold) idText = "<strong>" + idText + "</strong>";
  if (TDataElement* others = dataset.FindElement(tagOtherPatientIDsSequence)) {
    for (int i = 0; i < others->GetCount(); ++i) {
      TDicomDataset* item = others->GetItem(i);
      if (!item) continue;
      std::string itemText = GetElementDisplayText(item->FindElement(tagPatientID), 0);
      std::string itemIssuer = GetElementDisplayText(item->FindElement(tagIssuerOfPatientID), 0);
      if (!itemIssuer.empty()) itemText += "/" + itemIssuer;
      idText += ", " + (bold ? "<strong>" + itemText + "</strong>" : itemText);
    }
  }
  return LabelledSpan(label, idText, withTitle);
}

void TBasicQueryHtmlObject::GroupResults(TDatasetList& source, TDatasetList& target,
                                         std::vector<std::string>& modalities, const std::vector<uint32_t>& keys,
                                         bool stopAtOther) const {
  if (source.GetCount() == 0) return;
  std::vector<std::string> reference;
  for (uint32_t k : keys) reference.push_back(FirstValue(*source.GetItem(0), k));
  AddModality(*source.GetItem(0), modalities);
  // A data set without one of the keys is read with the value of the one before it.
  std::vector<std::string> previous = reference;
  int i = 0;
  while (i < source.GetCount()) {
    TDicomDataset& d = *source.GetItem(i);
    std::vector<std::string> values;
    for (size_t k = 0; k < keys.size(); ++k) {
      std::string v = FirstValue(d, keys[k]);
      values.push_back(v.empty() ? previous[k] : v);
    }
    previous = values;
    if (values == reference) {
      AddModality(d, modalities);
      target.Add(source.Extract(i));
    } else if (stopAtOther) {
      break;
    } else {
      ++i;
    }
  }
}

std::deque<TResultGroup> TBasicQueryHtmlObject::GroupAllResults(TDatasetList& source,
                                                                 const std::vector<uint32_t>& keys) const {
  // Taken from the end, each data set leaves the list in constant time.
  std::vector<std::unique_ptr<TDicomDataset>> rows(static_cast<size_t>(source.GetCount()));
  for (int i = source.GetCount() - 1; i >= 0; --i) rows[static_cast<size_t>(i)] = source.Extract(i);
  std::deque<TResultGroup> groups;
  std::unordered_map<std::string, size_t> groupOf;
  std::string previous;
  for (auto& row : rows) {
    std::string key;
    if (!groups.empty() && FirstValue(*row, keys[0]).empty()) {
      key = previous;
    } else {
      for (uint32_t k : keys) key += FirstValue(*row, k) + '\0';
    }
    previous = key;
    auto [at, added] = groupOf.emplace(key, groups.size());
    if (added) groups.emplace_back();
    TResultGroup& group = groups[at->second];
    AddModality(*row, group.Modalities);
    group.Items.Add(std::move(row));
  }
  return groups;
}

std::deque<TResultGroup> TBasicQueryHtmlObject::GroupAllResultsByPatient(TDatasetList& source) const {
  return GroupAllResults(source, {tagServerPatID, tagPatientName});
}

std::deque<TResultGroup> TBasicQueryHtmlObject::GroupAllResultsByStudy(TDatasetList& source) const {
  return GroupAllResults(source, {tagStudyInstanceUID});
}

void TBasicQueryHtmlObject::GroupResultsByPatient(TDatasetList& source, TDatasetList& target,
                                                  std::vector<std::string>& modalities) const {
  GroupResults(source, target, modalities, {tagServerPatID, tagPatientName}, false);
}

void TBasicQueryHtmlObject::GroupResultsByStudy(TDatasetList& source, TDatasetList& target,
                                                std::vector<std::string>& modalities, bool stopAtOther) const {
  GroupResults(source, target, modalities, {tagStudyInstanceUID}, stopAtOther);
}

}  // namespace vexo
