#pragma once
// A Part 10 file of an Encapsulated PDF object holding pdf, for the tests of
// the services that answer stored documents.
#include <string>

#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"

namespace vexo::testing {

struct TPdfObjectUIDs {
  std::string Study, Series, Instance;
};

// The file's bytes (explicit VR little endian), patient "Pdf^Patient" (ID PDF1).
inline std::string EncapsulatedPdfFile(const std::string& pdf, const TPdfObjectUIDs& uids) {
  const char* sopClass = "1.2.840.10008.5.1.4.1.1.104.1";
  TFileDicomDataset ds;
  ds.AddNewElement(0x00080016)->AddString(sopClass);
  ds.AddNewElement(0x00080018)->AddString(uids.Instance);
  ds.AddNewElement(0x00080060)->AddString("DOC");
  ds.AddNewElement(0x00100010)->AddString("Pdf^Patient");
  ds.AddNewElement(0x00100020)->AddString("PDF1");
  ds.AddNewElement(0x0020000D)->AddString(uids.Study);
  ds.AddNewElement(0x0020000E)->AddString(uids.Series);
  ds.AddNewElement(0x00420012)->AddString("application/pdf");
  TMemoryStream bytes;
  bytes.WriteBuffer(pdf.data(), static_cast<int64_t>(pdf.size()));
  bytes.SetPosition(0);
  ds.AddNewElement(0x00420011)->AddStream(bytes);
  ds.SetSOPClassUID(sopClass);
  ds.SetSOPInstanceUID(uids.Instance);
  ds.SetTransferSyntax(TExplicitVRLittleEndian);
  TMemoryStream out;
  ds.SaveToStream(out);
  return std::string(out.Bytes().begin(), out.Bytes().end());
}

}  // namespace vexo::testing
