/*
 * Turns a data set into indented text for the log. DumpDataset writes the optional meta section
 * and leaves the rest to DumpElements, which takes one line per element from DumpElement and calls
 * itself for the items of a sequence. Each of the three replaces the contents of its Text
 * argument, so a caller collects the parts in strings of its own.
 */
#include "dicomctl/DatasetDump.h"

#include "dicom/BinaryElements.h"
#include "dicom/DataDictionary.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SequenceElement.h"
#include "base/StrUtils.h"

namespace vexo {

void DumpElement(std::string& Text, TDataElement& Element) {
  const uint32_t tag = Element.GetTag();
  // Tag 0x00080016 gives "(0008.0016)/": the upper 16 bits are the group, the lower 16 the
  // element.
  Text = Format("(%4.4x.%4.4x)/", tag >> 16, tag & 0xFFFF);
  Text += std::string(ValueRepNames[Element.GetVR()]) + "/[" + std::to_string(Element.GetCount()) + "]: ";
  // For an element in any other state the message stands in place of the values; one with a read
  // warning still shows its values and gets the message at the end.
  if (Element.Status != desOK && Element.Status != desWarningOnRead) {
    Text += Element.StatusMessage;
    return;
  }
  if (dynamic_cast<TSequenceDataElement*>(&Element) != nullptr) {
    Text += DataDictionary().GetName(tag);
  } else if (dynamic_cast<TBinaryDataElement*>(&Element) != nullptr ||
             dynamic_cast<TImageDataElement*>(&Element) != nullptr) {
    // Binary and image data appear as a length alone, which keeps pixel data out of the log.
    Text += "Element length: " + std::to_string(Element.GetLength(true, TExplicitVRLittleEndian));
  } else {
    // Two values A and B come out as "A"\"B", with the backslash that DICOM uses between values.
    for (int i = 0; i < Element.GetCount(); ++i) Text += (i > 0 ? "\\\"" : "\"") + Element.GetAsString(i) + "\"";
  }
  if (Element.Status == desWarningOnRead) Text += " -- Warning: " + Element.StatusMessage;
}

void DumpElements(std::string& Text, TDicomDataset& Dataset, const std::string& Indent) {
  Text.clear();
  for (int i = 0; i < Dataset.GetCount(); ++i) {
    TDataElement& element = *Dataset.GetElement(i);
    std::string line;
    DumpElement(line, element);
    Text += Indent + line + "\n";
    if (auto* seq = dynamic_cast<TSequenceDataElement*>(&element)) {
      for (auto& item : seq->Items) {
        std::string nested;
        // Nested lines go two spaces deeper than the "Dataset" line that heads the item.
        DumpElements(nested, *item, Indent + "  ");
        Text += Indent + "Dataset\n" + nested;
      }
    }
  }
}

void DumpDataset(std::string& Text, TDicomDataset& Dataset, bool HasMetaHeader, bool WithMetaSection) {
  Text.clear();
  if (WithMetaSection) {
    Text += "Meta dataset\n";
    if (!HasMetaHeader) Text += "  WARNING: Dataset has no meta header. Informations are taken fron the main dataset.\n";
    if (Dataset.Status != DdsOK) Text += "  WARNING: Dataset has issues. Message: " + Dataset.StatusMessage + "\n";
    if (auto* file = dynamic_cast<TFileDicomDataset*>(&Dataset)) {
      Text += "  Transfer sytax: " + file->TransferSyntaxUID + "\n";
      Text += "  SOP Class: " + file->SOPClassUID + "\n";
      Text += "  Media Storage SOP Instance UID: " + file->SOPInstanceUID + "\n";
    }
    Text += "\n";
  }
  std::string elements;
  DumpElements(elements, Dataset, "  ");
  Text += "Main dataset\n" + elements + "\n";
}

}  // namespace vexo
