/*
 * Builds the corner lines of a rendered image from the session's settings and the image's data
 * set. The common choices are collected first and the modality's are laid over them, matched by
 * corner and line; then each remaining choice is turned into a tag, looked up and written out with
 * its label. The data set is converted before its modality and values are read, so they are taken
 * as UTF-8.
 */
#include "web/rest/AnnotationTexts.h"

#include <cstdio>
#include <cstdlib>

#include "dicom/Charset.h"
#include "dicom/DataDictionary.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "imaging/CornerText.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "web/StringConvert.h"

namespace vexo {

namespace {

constexpr uint32_t kAreaDoseProductTag = 0x0018115E;

// The dose product is stored in dGy*cm2 and shown in cGy*cm2.
std::string AreaDoseProductText(TDataElement* element, const TSessionInfo& session) {
  // An absent attribute or one without a value gives an empty text, so no unit stands alone behind
  // the label.
  if (element == nullptr || element->GetCount() == 0) return "";
  const double value = element->GetAsFloat(0);
  char buffer[64];
  // One dGy is ten cGy, so 12.5 is shown as 125; six significant digits turn 0.1234567 into
  // 1.23457.
  std::snprintf(buffer, sizeof buffer, "%.6g", value * 10);
  std::string text = buffer;
  for (char& c : text)
    if (c == '.') c = session.FormatSettings.DecimalSeparator;
  return text + " cGy*cm\xC2\xB2";
}

}  // namespace

void AddAnnotationTexts(TDicomDataset& dataset, const TSessionInfo& session, std::vector<std::string>& texts,
                        const std::string& language) {
  const std::string& labelLanguage = session.Language.empty() ? language : session.Language;
  ConvertDatasetToUTF8(dataset);
  // Stays in use when the data set names no modality; the settings below
  // "viewer.anno.Unknown.pos." apply then.
  std::string modality = "Unknown";
  if (TDataElement* e = dataset.FindElement(0x00080060); e != nullptr && e->GetCount() > 0)
    modality = UpperCase(Trim(e->GetAsString(0)));

  // Entries as (key, setting) while the choices are merged.
  std::vector<std::pair<std::string, std::string>> lines;
  for (const char* corner : AnnotationPositions)
    for (int n = 0; n < kAnnotationLinesPerCorner; ++n) {
      const std::string key = AnnotationKey(corner, n);
      std::string tag = session.Settings.GetValue("viewer.anno.common.pos." + key);
      if (!tag.empty()) lines.emplace_back(key, tag);
    }
  for (const char* corner : AnnotationPositions)
    for (int n = 0; n < kAnnotationLinesPerCorner; ++n) {
      const std::string key = AnnotationKey(corner, n);
      std::string tag = session.Settings.GetValue("viewer.anno." + modality + ".pos." + key);
      if (tag.empty()) continue;
      bool replaced = false;
      // Overwriting in place keeps the common line's position: with tl.0 and br.4 common, a
      // modality's own tl.0 still comes before br.4.
      for (auto& line : lines)
        if (line.first == key && !line.second.empty()) {
          line.second = tag;
          replaced = true;
          break;
        }
      if (!replaced) lines.emplace_back(key, tag);
    }

  const std::string nameTemplate = session.Settings.GetValue("global.personname");
  for (const auto& [key, setting] : lines) {
    const uint32_t tag = HexToTag(setting);
    TDataElement* element = dataset.FindElement(tag);
    std::string label, value;
    if (tag == kAreaDoseProductTag) {
      label = TranslateText("Area Dose Product", labelLanguage);
      value = AreaDoseProductText(element, session);
    } else {
      const std::string& name = DataDictionary().GetName(tag);
      label = name.empty() ? std::string() : TranslateText(name, labelLanguage);
      value = DataElementToPlainText(element, labelLanguage, nameTemplate, 0, session.FormatSettings);
    }
    // A missing attribute still gives its line, with nothing after the colon.
    texts.push_back(key + "=" + label + ": " + value);
  }
}

}  // namespace vexo
