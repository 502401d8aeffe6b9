/*
 * Turns the content tree of a structured report into one HTML fragment. Convert writes the patient
 * header, then hands the data set itself, as the root content item, to RenderContentItem. That
 * method picks a renderer through RenderByType, and RenderContainer calls RenderContentItem again
 * for its children, so drawing is a recursion as deep as the report is nested. The public
 * renderers clear their output string first, so a caller passes a fresh string and appends the
 * result itself. Text flows in one order: decode from the report's character sets, format,
 * HTML-escape, write.
 */
#include "web/rest/SRConverter.h"

#include "dicom/DataDictionary.h"
#include "dicom/DicomDataset.h"
#include "dicom/PersonName.h"
#include "dicom/SOPClass.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"

namespace vexo {

// GetValueType relies on the order: index i here is enumeration value i + 1, because srvtUnknown
// takes 0. "NUM" stands at index 1 and gives 2, srvtNUM. A new value type needs its place in this
// table, in the enumeration and in the loop bound together.
const char* const SRValueTypeNames[14] = {"TEXT",      "NUM",   "CODE",     "DATETIME", "DATE",
                                          "TIME",      "UIDREF", "PNAME",   "COMPOSITE", "IMAGE",
                                          "WAVEFORM",  "SCOORD", "TCOORD",  "CONTAINER"};

namespace {

// Tags are written as group and element in one number: 0x0040A730 is (0040,A730).
constexpr uint32_t kSRPatientName = 0x00100010;
constexpr uint32_t kSRPatientBirthDate = 0x00100030;
constexpr uint32_t kSRPatientSex = 0x00100040;
constexpr uint32_t kSRCodeValue = 0x00080100;
constexpr uint32_t kSRCodeMeaning = 0x00080104;
constexpr uint32_t kSRReferencedSOPSequence = 0x00081199;
constexpr uint32_t kSRReferencedSOPClassUID = 0x00081150;
constexpr uint32_t kSRReferencedSOPInstanceUID = 0x00081155;
constexpr uint32_t kSRMeasurementUnitsCodeSequence = 0x004008EA;
constexpr uint32_t kSRValueType = 0x0040A040;
constexpr uint32_t kSRConceptNameCodeSequence = 0x0040A043;
constexpr uint32_t kSRContinuityOfContent = 0x0040A050;
constexpr uint32_t kSRDateTime = 0x0040A120;
constexpr uint32_t kSRDate = 0x0040A121;
constexpr uint32_t kSRTime = 0x0040A122;
constexpr uint32_t kSRPersonName = 0x0040A123;
constexpr uint32_t kSRUID = 0x0040A124;
constexpr uint32_t kSRTemporalRangeType = 0x0040A130;
constexpr uint32_t kSRTextValue = 0x0040A160;
constexpr uint32_t kSRConceptCodeSequence = 0x0040A168;
constexpr uint32_t kSRMeasuredValueSequence = 0x0040A300;
constexpr uint32_t kSRNumericValue = 0x0040A30A;
constexpr uint32_t kSRContentSequence = 0x0040A730;
constexpr uint32_t kSRGraphicData = 0x00700022;
constexpr uint32_t kSRGraphicType = 0x00700023;

// The element when it exists with at least one value.
TDataElement* SRPresent(TDicomDataset& item, uint32_t tag) {
  // An element without values counts as missing, so callers may read value 0 or item 0 as soon as
  // this returns a pointer.
  TDataElement* element = item.FindElement(tag);
  return element != nullptr && element->GetCount() > 0 ? element : nullptr;
}

// The string comes back without character set decoding or escaping. It serves UIDs, numbers and
// the continuity flag; text values go through DecodedFirstValue instead.
std::string SRFirstValue(TDicomDataset& item, uint32_t tag) {
  TDataElement* element = SRPresent(item, tag);
  return element != nullptr ? element->GetAsString(0) : std::string();
}

// The first item of a sequence, or nullptr.
TDicomDataset* SRFirstItem(TDicomDataset& item, uint32_t sequenceTag) {
  // A missing sequence and an empty one both end as nullptr, so callers need one check before they
  // read the item.
  TDataElement* sequence = SRPresent(item, sequenceTag);
  return sequence != nullptr ? sequence->GetItem(0) : nullptr;
}

// A media type without a case gives an empty name, and the icon address built by RenderComposite
// then ends at "web/viewer/".
const char* SRMediaIcon(TMediaType media) {
  switch (media) {
    case mtImage: return "mtImage.png";
    case mtVideo: return "mtVideo.png";
    case mtWaveForm: return "mtWaveForm.png";
    case mtSR: return "mtSR.png";
    case mtPresState: return "mtPresState.png";
    case mtRT: return "mtRT.png";
    case mtOther: return "mtOther.png";
    default: return "";
  }
}

// Only the UID is URL-encoded here; the ampersand before contentType stays plain. The callers
// HTML-escape the whole link when they write it into an attribute, which turns that ampersand into
// an entity.
std::string SRDicomLink(const std::string& instanceUID) {
  return "/pacs/wado?objectUID=" + UrlEncode(instanceUID) + "&contentType=application/dicom";
}

}  // namespace

// Keeps a reference to the data set, which must outlive the converter. The character sets are
// taken once from the top level of the report and serve for every nested item.
TSRConverter::TSRConverter(TDicomDataset& dataset, const std::string& language,
                           const std::string& personNameTemplate, const TFormatSettings& formatSettings)
    : Dataset(dataset),
      Charsets(GetDatasetCharsets(dataset)),
      Language(language),
      FormatSettings(formatSettings),
      PersonNameTemplate(personNameTemplate) {}

void TSRConverter::Convert(std::string& html) {
  html.clear();
  // Without content even the patient header is left out, so a caller can tell by the empty string
  // that there is nothing to show.
  if (SRPresent(Dataset, kSRContentSequence) == nullptr) return;
  std::string header;
  GetHeader(header);
  std::string root;
  // For a container root the two flags have no effect, since RenderContainer takes neither; they
  // matter only when the root has a leaf type.
  RenderContentItem(root, Dataset, false, true);
  html = "<div class=\"srcontent\">" + header + root + "</div>";
}

// Gives a translated label with the value in it, ready to be written as HTML, or an empty string
// when there is no value. The label is escaped before the value goes in; escaping the joined text
// would escape the value twice.
std::string TSRConverter::PatientLabel(uint32_t tag) {
  std::string text;
  DataElementToDisplayText(text, Dataset.FindElement(tag), Language, PersonNameTemplate, 0, FormatSettings);
  if (text.empty()) return "";
  // The label comes from the translations; the value is escaped already.
  const std::string label = HtmlEscape(TranslateText(DataDictionary().GetName(tag) + ": %s", Language));
  // Replaces the placeholder once, by position, so a "%s" inside the value is not touched. The 2
  // is the length of "%s". A translation without the placeholder shows the bare label.
  const size_t at = label.find("%s");
  return at == std::string::npos ? label : label.substr(0, at) + text + label.substr(at + 2);
}

// The heading and the paragraph are written even when the report names no patient; the result is
// then an empty heading and a paragraph with a lone full stop.
void TSRConverter::GetHeader(std::string& html) {
  html.clear();
  std::string name;
  if (TDataElement* element = SRPresent(Dataset, kSRPatientName))
    name = FormatPersonName(DecodeDicomText(element->GetAsString(0), element->GetVR(), Charsets),
                            PersonNameTemplate);
  const std::string birth = PatientLabel(kSRPatientBirthDate);
  const std::string sex = PatientLabel(kSRPatientSex);
  // Only the name is escaped here, because PatientLabel returns escaped text. The comma belongs to
  // the birth date and goes away with it.
  html = "<h2>" + HtmlEscape(name) + "</h2><p>" + (birth.empty() ? "" : birth + ", ") + sex + ".</p>";
}

// The comparison ignores case: "text" becomes "TEXT", matches index 0 and gives 1, srvtTEXT. Text
// that matches no name gives srvtUnknown, which draws nothing.
TSRValueType TSRConverter::GetValueType(const std::string& text) {
  const std::string upper = UpperCase(text);
  for (int i = 0; i < 14; ++i)
    if (upper == SRValueTypeNames[i]) return static_cast<TSRValueType>(i + 1);
  return srvtUnknown;
}

// The name is cleared first, so an item without a concept name leaves an empty string and not the
// caller's old text.
void TSRConverter::GetConceptName(TDicomDataset& item, std::string& name) {
  name.clear();
  TDicomDataset* code = SRFirstItem(item, kSRConceptNameCodeSequence);
  if (code == nullptr) return;
  name = DecodedFirstValue(*code, kSRCodeMeaning);
}

// The result is UTF-8 but not escaped, so each caller must pass it through HtmlEscape before it
// reaches the fragment. A missing or empty element gives an empty string.
std::string TSRConverter::DecodedFirstValue(TDicomDataset& item, uint32_t tag) {
  TDataElement* element = SRPresent(item, tag);
  return element != nullptr ? DecodeDicomText(element->GetAsString(0), element->GetVR(), Charsets) : std::string();
}

// The step that every item of the tree passes through. It clears the output, so a recursive call
// needs its own string; passing the parent's would wipe what has been collected.
void TSRConverter::RenderContentItem(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  html.clear();
  TDataElement* valueType = SRPresent(item, kSRValueType);
  if (valueType == nullptr) return;
  const TSRValueType type = GetValueType(valueType->GetAsString(0));
  RenderByType(html, item, type, continuous, withHeading);
  // RenderContainer has already drawn the children of a container; going on would draw them twice.
  // Below an item of unknown type nothing is drawn at all.
  if (type == srvtUnknown || type == srvtCONTAINER) return;
  // Items below a leaf (modifiers, the evidence a finding is inferred from) are part
  // of the report too: they follow their parent as a separate group.
  TDataElement* children = SRPresent(item, kSRContentSequence);
  if (children == nullptr) return;
  std::string group;
  for (int i = 0; i < children->GetCount(); ++i) {
    TDicomDataset* child = children->GetItem(i);
    if (child == nullptr) continue;
    std::string text;
    // Children of a leaf are drawn as separate items with headings, even when the leaf itself
    // stands in a continuous run.
    RenderContentItem(text, *child, false, true);
    group += text;
  }
  // The group is collected first so that children which all draw nothing leave no empty box
  // behind.
  if (!group.empty()) html += "<div class=\"srcontainer\">" + group + "</div>";
}

// Every enumeration value has its case and there is no default, so a new value type needs a line
// here. The unknown case clears the output itself, as no renderer runs that would do it.
void TSRConverter::RenderByType(std::string& html, TDicomDataset& item, TSRValueType type, bool continuous,
                                bool withHeading) {
  switch (type) {
    case srvtTEXT: return RenderText(html, item, continuous, withHeading);
    case srvtNUM: return RenderNum(html, item, continuous, withHeading);
    case srvtCODE: return RenderCode(html, item, continuous, withHeading);
    case srvtDATETIME: return RenderDateTime(html, item, continuous, withHeading);
    case srvtDATE: return RenderDate(html, item, continuous, withHeading);
    case srvtTIME: return RenderTime(html, item, continuous, withHeading);
    case srvtUIDREF: return RenderUIDRef(html, item, continuous, withHeading);
    case srvtPNAME: return RenderPName(html, item, continuous, withHeading);
    case srvtCOMPOSITE: return RenderComposite(html, item, continuous, withHeading);
    case srvtIMAGE: return RenderImage(html, item, continuous, withHeading);
    case srvtWAVEFORM: return RenderWaveform(html, item, continuous, withHeading);
    case srvtSCOORD: return RenderSCoord(html, item, continuous, withHeading);
    case srvtTCOORD: return RenderTCoord(html, item, continuous, withHeading);
    case srvtCONTAINER: return RenderContainer(html, item);
    case srvtUnknown: html.clear(); return;
  }
}

// Appends, so the renderer must have cleared the string before. In a continuous run only an item
// drawn with withHeading gets a heading; elsewhere a non-empty name is enough.
void TSRConverter::AddHeading(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  std::string name;
  GetConceptName(item, name);
  if ((!continuous && !name.empty()) || withHeading) html += "<h3>" + HtmlEscape(name) + "</h3>";
}

// Writes the value as it is given, so the caller must have escaped it.
void TSRConverter::AddValue(std::string& html, const std::string& escapedValue, bool continuous) {
  html += continuous ? escapedValue : "<p>" + escapedValue + "</p>";
}

// Presence is tested apart from the value: an absent attribute writes no paragraph, while a
// present value that is an empty string writes an empty one.
void TSRConverter::RenderSimple(std::string& html, TDicomDataset& item, uint32_t tag, bool continuous,
                                bool withHeading) {
  html.clear();
  AddHeading(html, item, continuous, withHeading);
  if (SRPresent(item, tag) != nullptr) AddValue(html, HtmlEscape(DecodedFirstValue(item, tag)), continuous);
}

// Takes the same steps as RenderSimple with the text value's tag, so a change to the look of
// simple leaves has to be made in both places.
void TSRConverter::RenderText(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  html.clear();
  AddHeading(html, item, continuous, withHeading);
  if (SRPresent(item, kSRTextValue) != nullptr)
    AddValue(html, HtmlEscape(DecodedFirstValue(item, kSRTextValue)), continuous);
}

// The concept name is part of each line and not a heading, which is why withHeading is unused. A
// diameter of 12.5 mm reads "Diameter = 12.5 mm" as a separate item and "12.5 mm (Diameter) " in a
// continuous run.
void TSRConverter::RenderNum(std::string& html, TDicomDataset& item, bool continuous, bool /*withHeading*/) {
  html.clear();
  TDataElement* measured = SRPresent(item, kSRMeasuredValueSequence);
  // Without a measured value the item writes nothing, not even its name.
  if (measured == nullptr) return;
  std::string name;
  GetConceptName(item, name);
  name = HtmlEscape(name);
  for (int i = 0; i < measured->GetCount(); ++i) {
    TDicomDataset* value = measured->GetItem(i);
    // An item without a number is skipped, and the other measured values are still shown.
    if (value == nullptr || SRPresent(*value, kSRNumericValue) == nullptr) continue;
    std::string units;
    // Units are shown by their code value, such as "mm", and not by the code meaning. Missing
    // units leave a blank string and the number still appears.
    if (TDicomDataset* unitCode = SRFirstItem(*value, kSRMeasurementUnitsCodeSequence))
      units = HtmlEscape(DecodedFirstValue(*unitCode, kSRCodeValue));
    const std::string number = HtmlEscape(SRFirstValue(*value, kSRNumericValue));
    if (continuous)
      html += number + " " + units + " (" + name + ") ";
    else
      html += "<p>" + name + " = " + number + " " + units + "</p>";
  }
}

// Two codes are involved: the heading takes the item's concept name, while the value is the
// meaning of the first item in the concept code sequence.
void TSRConverter::RenderCode(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  html.clear();
  AddHeading(html, item, continuous, withHeading);
  TDicomDataset* code = SRFirstItem(item, kSRConceptCodeSequence);
  if (code != nullptr && SRPresent(*code, kSRCodeMeaning) != nullptr)
    AddValue(html, HtmlEscape(DecodedFirstValue(*code, kSRCodeMeaning)), continuous);
}

// The heading depends on the name alone, unlike in AddHeading: a named item keeps it even inside a
// continuous run, and an unnamed one gets none although withHeading asks for it.
void TSRConverter::RenderDateTime(std::string& html, TDicomDataset& item, bool continuous, bool /*withHeading*/) {
  html.clear();
  std::string name;
  GetConceptName(item, name);
  if (!name.empty()) html += "<h3>" + HtmlEscape(name) + "</h3>";
  if (SRPresent(item, kSRDateTime) != nullptr)
    AddValue(html, HtmlEscape(DecodedFirstValue(item, kSRDateTime)), continuous);
}

// The date appears in the element's own string form, for example 2024-01-01; the converter's
// format settings are not applied to it.
void TSRConverter::RenderDate(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  RenderSimple(html, item, kSRDate, continuous, withHeading);
}

void TSRConverter::RenderTime(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  RenderSimple(html, item, kSRTime, continuous, withHeading);
}

// The UID is shown as plain text; no link is made from it.
void TSRConverter::RenderUIDRef(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  RenderSimple(html, item, kSRUID, continuous, withHeading);
}

// The order matters: the name is decoded, then laid out by the template, then escaped. Escaping
// earlier would put entities into the parts that the template arranges.
void TSRConverter::RenderPName(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  html.clear();
  AddHeading(html, item, continuous, withHeading);
  if (SRPresent(item, kSRPersonName) != nullptr)
    AddValue(html, HtmlEscape(FormatPersonName(DecodedFirstValue(item, kSRPersonName), PersonNameTemplate)),
             continuous);
}

namespace {

// The referenced object of a COMPOSITE, IMAGE or WAVEFORM item: false when the
// first item of the Referenced SOP Sequence lacks the class or the instance.
bool SRReference(TDicomDataset& item, std::string& classUID, std::string& instanceUID) {
  TDicomDataset* reference = SRFirstItem(item, kSRReferencedSOPSequence);
  if (reference == nullptr || SRPresent(*reference, kSRReferencedSOPClassUID) == nullptr ||
      SRPresent(*reference, kSRReferencedSOPInstanceUID) == nullptr)
    return false;
  // Blanks around a UID would spoil the lookup of the class and end up in the link. Both strings
  // stay untouched when the function returns false.
  classUID = Trim(SRFirstValue(*reference, kSRReferencedSOPClassUID));
  instanceUID = Trim(SRFirstValue(*reference, kSRReferencedSOPInstanceUID));
  return true;
}

}  // namespace

// Ends in one of three ways. Without a usable reference there is just the heading and nullptr;
// with a class that the storage list lacks, missingText follows the heading and the result is
// again nullptr; otherwise the class is returned and the caller adds its link or image.
const TSOPClass* TSRConverter::StartReference(std::string& html, TDicomDataset& item, bool continuous,
                                              bool withHeading, const char* missingText, std::string& instanceUID) {
  html.clear();
  AddHeading(html, item, continuous, withHeading);
  std::string classUID;
  if (!SRReference(item, classUID, instanceUID)) return nullptr;
  const TSOPClass* sopClass = StorageSOPClassList().FindByUID(classUID);
  // The text depends on the class alone; the instance itself is not looked up here. It is written
  // raw, so it has to be fixed text and never a value from the report.
  if (sopClass == nullptr) html += missingText;
  return sopClass;
}

// Takes any storage class, and the icon follows the media type of the class.
void TSRConverter::RenderComposite(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  std::string instanceUID;
  const TSOPClass* sopClass = StartReference(html, item, continuous, withHeading, "Data is missing", instanceUID);
  if (sopClass == nullptr) return;
  html += "<a href=\"" + HtmlEscape(SRDicomLink(instanceUID)) + "\"><img src=\"/file?name=web/viewer/" +
          SRMediaIcon(sopClass->MediaType) + "\"/></a>";
}

void TSRConverter::RenderImage(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  std::string instanceUID;
  const TSOPClass* sopClass = StartReference(html, item, continuous, withHeading, "Image is missing", instanceUID);
  // An object that is neither image nor video has no inline picture, so the item ends after its
  // heading.
  if (sopClass == nullptr || (sopClass->MediaType != mtImage && sopClass->MediaType != mtVideo)) return;
  // The UID is used in two forms: only HTML-escaped as the element's id, but URL-encoded first and
  // then escaped within the address.
  html += "<img class=\"srimage\" id=\"" + HtmlEscape(instanceUID) + "\" src=\"" +
          HtmlEscape("/pacs/wado?objectUID=" + UrlEncode(instanceUID)) + "\"/>";
}

void TSRConverter::RenderWaveform(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  std::string instanceUID;
  const TSOPClass* sopClass =
      StartReference(html, item, continuous, withHeading, "Waveform is missing", instanceUID);
  // A reference to another kind of object keeps its heading and gets no link.
  if (sopClass == nullptr || sopClass->MediaType != mtWaveForm) return;
  html += "<a href=\"" + HtmlEscape(SRDicomLink(instanceUID)) +
          "\"><img src=\"/file?name=web/viewer/mtWaveForm.png\"/></a>";
}

// Writes all coordinates as one flat list followed by the graphic type: the values 1.5 and 2 with
// type POINT read "1.5, 2 - POINT". They stay in a paragraph even within a continuous run.
void TSRConverter::RenderSCoord(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  html.clear();
  AddHeading(html, item, continuous, withHeading);
  TDataElement* data = SRPresent(item, kSRGraphicData);
  if (data == nullptr) return;
  std::string points;
  for (int i = 0; i < data->GetCount(); ++i) points += (i > 0 ? ", " : "") + data->GetAsString(i);
  // Without a graphic type the points stand alone.
  const std::string type = DecodedFirstValue(item, kSRGraphicType);
  html += "<p>" + HtmlEscape(points) + (type.empty() ? "" : " - " + HtmlEscape(type)) + "</p>";
}

// The range type is written as a paragraph in both layouts, as RenderSCoord does with its points.
void TSRConverter::RenderTCoord(std::string& html, TDicomDataset& item, bool continuous, bool withHeading) {
  html.clear();
  AddHeading(html, item, continuous, withHeading);
  if (SRPresent(item, kSRTemporalRangeType) != nullptr)
    html += "<p>" + HtmlEscape(DecodedFirstValue(item, kSRTemporalRangeType)) + "</p>";
}

// Separate children are appended one by one inside a box. Continuous children are gathered in a
// running text without a box, so "one", "two" and ", three" become "one two, three".
void TSRConverter::RenderContainer(std::string& html, TDicomDataset& item) {
  html.clear();
  std::string name;
  GetConceptName(item, name);
  if (!name.empty()) html += "<h3>" + HtmlEscape(name) + "</h3>";
  const bool continuous = UpperCase(Trim(SRFirstValue(item, kSRContinuityOfContent))) == "CONTINUOUS";
  TDataElement* children = SRPresent(item, kSRContentSequence);
  // Leaves before the box is opened, so an empty container writes its heading and no unclosed div.
  if (children == nullptr) return;
  if (!continuous) html += "<div class=\"srcontainer\">";
  std::string running;  // the continuous text so far
  for (int i = 0; i < children->GetCount(); ++i) {
    TDicomDataset* child = children->GetItem(i);
    if (child == nullptr) continue;
    std::string text;
    // In a continuous run the child at index 0 is asked for its heading and the later ones are
    // not; in a separate container every child is asked.
    RenderContentItem(text, *child, continuous, i == 0 || !continuous);
    // A child that draws nothing must not add a blank to the run, and the look at the first
    // character below needs a non-empty string.
    if (text.empty()) continue;
    if (!continuous) {
      html += text;
      continue;
    }
    const char first = text.front();
    const bool punctuation = first == ',' || first == '.' || first == ':' || first == ';';
    // No blank goes before the first text or before a text that begins with a comma, full stop,
    // colon or semicolon.
    if (!running.empty() && !punctuation) running += ' ';
    running += text;
  }
  // Mirrors the condition that opened the box, so the div is closed exactly when it was opened.
  html += continuous ? running : "</div>";
}

}  // namespace vexo
