#pragma once
// A DICOM structured report (the content tree of an SR data set) as an HTML
// fragment for the browser: one div of class srcontent holding a patient header
// and the root content item with everything nested below it. References to other
// objects become links and inline images that point back to "/pacs/wado"; object
// icons are static files below "web/viewer/".
//
// Reports come from any modality, so every value taken from the data set (names,
// texts, codes, numbers, dates, UIDs) is HTML-escaped where it is written, and UIDs
// inside URLs are URL-encoded; only the fixed markup of the fragment is written raw.
// The fragment is UTF-8: every text value (concept names, texts, code meanings and
// values, person names) is decoded from the report's character sets first.
//
// A converter is made for one report, used by one thread and keeps no state
// between calls; it does not own the data set.
#include <string>

#include "dicom/Charset.h"
#include "base/FormatSettings.h"

namespace vexo {

class TDicomDataset;
struct TSOPClass;

enum TSRValueType {
  srvtUnknown,
  srvtTEXT,
  srvtNUM,
  srvtCODE,
  srvtDATETIME,
  srvtDATE,
  srvtTIME,
  srvtUIDREF,
  srvtPNAME,
  srvtCOMPOSITE,
  srvtIMAGE,
  srvtWAVEFORM,
  srvtSCOORD,
  srvtTCOORD,
  srvtCONTAINER
};

// Names of srvtTEXT .. srvtCONTAINER, in enumeration order.
extern const char* const SRValueTypeNames[14];

class TSRConverter {
 public:
  TSRConverter(TDicomDataset& dataset, const std::string& language, const std::string& personNameTemplate,
               const TFormatSettings& formatSettings);

  // The whole fragment; empty when the report has no content item below its root.
  void Convert(std::string& html);
  void GetHeader(std::string& html);
  // One content item drawn by its value type; an unknown or missing type draws nothing.
  // The children of an item that is not a container follow it as a separate group.
  // Continuous: the parent container runs its children together as one text.
  // WithHeading: the item writes its concept name even when that is empty.
  void RenderContentItem(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  static TSRValueType GetValueType(const std::string& text);
  // The code meaning of the item's concept name, decoded to UTF-8 (not escaped).
  void GetConceptName(TDicomDataset& item, std::string& name);

  void RenderText(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderNum(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderCode(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderDateTime(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderDate(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderTime(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderUIDRef(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderPName(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderComposite(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderImage(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderWaveform(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderSCoord(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderTCoord(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  // A container without Continuity Of Content counts as separate.
  void RenderContainer(std::string& html, TDicomDataset& item);

 private:
  TDicomDataset& Dataset;
  TDicomCharsets Charsets;
  std::string Language;
  TFormatSettings FormatSettings;
  std::string PersonNameTemplate;

  // "<h3>name</h3>" when (not continuous and the name is not empty) or withHeading.
  void AddHeading(std::string& html, TDicomDataset& item, bool continuous, bool withHeading);
  void RenderByType(std::string& html, TDicomDataset& item, TSRValueType type, bool continuous, bool withHeading);
  // An escaped value: as it is in a continuous container, else as a paragraph.
  static void AddValue(std::string& html, const std::string& escapedValue, bool continuous);
  // A leaf whose value is the first value of one attribute.
  void RenderSimple(std::string& html, TDicomDataset& item, uint32_t tag, bool continuous, bool withHeading);
  // Heading and referenced object of COMPOSITE, IMAGE and WAVEFORM: the object's
  // class, or nullptr (with missingText written when the class is not stored here).
  const TSOPClass* StartReference(std::string& html, TDicomDataset& item, bool continuous, bool withHeading,
                                  const char* missingText, std::string& instanceUID);
  std::string DecodedFirstValue(TDicomDataset& item, uint32_t tag);
  std::string PatientLabel(uint32_t tag);
};

}  // namespace vexo
