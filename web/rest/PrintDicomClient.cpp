/*
 * Prints one image per call on a DICOM film printer through a chain of DIMSE requests.
 * ConnectToPrinter negotiates the association and has to succeed before PrintFilm, which sends
 * every request on the grayscale print meta context. PrintFilm queries the printer, creates a film
 * session and a film box, fills the image box, triggers the print and deletes the session. The
 * dataset classes build the request bodies, and the UIDs returned by one step address the next.
 * StepResult turns each outcome into the status that decides whether the chain goes on, and
 * FailedStep keeps the name of the step that stopped it.
 */
#include "web/rest/PrintDicomClient.h"

#include <memory>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/SOPClass.h"
#include "dicom/SequenceElement.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

constexpr const char* kPrinterSOPClassUID = "1.2.840.10008.5.1.1.16";
constexpr const char* kPrinterSOPInstanceUID = "1.2.840.10008.5.1.1.17";
constexpr const char* kFilmSessionSOPClassUID = "1.2.840.10008.5.1.1.1";
constexpr const char* kFilmBoxSOPClassUID = "1.2.840.10008.5.1.1.2";
constexpr const char* kGrayscaleImageBoxSOPClassUID = "1.2.840.10008.5.1.1.4";
constexpr uint16_t kPrintActionType = 1;

// Gives an empty string both for an absent element and for one without values, so callers need no
// separate null test. Trimming matters because DICOM pads text to even length, which would break
// comparisons such as the one with "RGB".
std::string PrintElementText(const TDicomDataset& data, uint32_t tag) {
  TDataElement* e = data.FindElement(tag);
  return e != nullptr && e->GetCount() > 0 ? Trim(e->GetAsString(0)) : std::string();
}

// The pixel module of an RGB film image as 8-bit MONOCHROME2 luminance
// (ITU-R BT.601 weights), interleaved or planar.
void AddGreyFromRGB(TDicomDataset& item, const TDicomDataset& filmImage) {
  const int64_t rows = filmImage.FindElement(tagRows)->GetAsInteger(0);
  const int64_t columns = filmImage.FindElement(tagColumns)->GetAsInteger(0);
  TDataElement* planarElement = filmImage.FindElement(tagPlanarConfiguration);
  const bool planar = planarElement != nullptr && planarElement->GetCount() > 0 && planarElement->GetAsInteger(0) == 1;
  auto* source = dynamic_cast<TImageDataElement*>(filmImage.FindElement(tagPixelData));
  const size_t count = static_cast<size_t>(rows * columns);
  // Starts as all zeros, so when the pixel element is missing or its first fragment holds fewer
  // than three bytes per pixel, the item still gets a full-size frame, which MONOCHROME2 renders
  // as black.
  TBytes grey(count, 0);
  if (source != nullptr && source->GetCount() > 0) {
    const TBytes& rgb = source->GetFragment(0);
    if (rgb.size() >= count * 3) {
      for (size_t i = 0; i < count; ++i) {
        // For a 4-pixel image, planar data keeps red in bytes 0-3, green in 4-7 and blue in 8-11,
        // while interleaved data keeps pixel 1 in bytes 3, 4 and 5.
        const unsigned r = planar ? rgb[i] : rgb[i * 3];
        const unsigned g = planar ? rgb[count + i] : rgb[i * 3 + 1];
        const unsigned b = planar ? rgb[2 * count + i] : rgb[i * 3 + 2];
        // The weights add up to 1000 and the 500 rounds to nearest, so the result always fits a
        // byte: white gives 255500 / 1000 = 255, pure red gives (76245 + 500) / 1000 = 76.
        grey[i] = static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
      }
    }
  }
  item.AddNewElement(tagSamplesPerPixel)->AddInteger(1);
  item.AddNewElement(tagPhotometricInterpretation)->AddString("MONOCHROME2");
  item.AddNewElement(tagRows)->AddInteger(rows);
  item.AddNewElement(tagColumns)->AddInteger(columns);
  // These values describe the converted buffer, not the source: one byte per sample, with bit 7
  // the highest.
  item.AddNewElement(tagBitsAllocated)->AddInteger(8);
  item.AddNewElement(tagBitsStored)->AddInteger(8);
  item.AddNewElement(tagHighBit)->AddInteger(7);
  item.AddNewElement(tagPixelRepresentation)->AddInteger(0);
  auto* pixels = dynamic_cast<TImageDataElement*>(item.AddNewElement(tagPixelData));
  pixels->SetVR(VR_OB);
  pixels->AddFragment(grey);
}

}  // namespace

// Adds the session attributes without values. PrintFilm looks up tagNumberOfCopies and uses the
// result directly, so that tag has to stay in this list.
TBasicFilmSessionDateset::TBasicFilmSessionDateset() {
  for (uint32_t tag : {tagNumberOfCopies, tagPrintPriority, tagMediumType, tagFilmDestination, tagFilmSessionLabel,
                       tagOwnerID})
    AddNewElement(tag);
}

TBasicFilmBoxDateset::TBasicFilmBoxDateset(const std::string& filmSessionUID, const std::string& filmOrientation,
                                           int columns, int rows) {
  TDataElement* format = AddNewElement(tagImageDisplayFormat);
  // The format has two values, columns before rows: 1 and 1 give STANDARD\1,1, a film with a
  // single image box.
  format->AddString("STANDARD");
  format->AddString(std::to_string(columns) + "," + std::to_string(rows));
  if (!filmOrientation.empty()) AddNewElement(tagFilmOrientation)->AddString(filmOrientation);
  AddNewElement(tagMagnificationType)->AddString("BILINEAR");
  auto* item = new TDicomDataset();
  item->AddNewElement(tagReferencedSOPClassUID)->AddString(kFilmSessionSOPClassUID);
  item->AddNewElement(tagReferencedSOPInstanceUID)->AddString(filmSessionUID);
  AddNewElement(tagReferencedFilmSessionSequence)->AddItem(item);
}

// Builds the N-SET body for the only box of a 1,1 film, hence position 1. The image attributes go
// into a nested sequence item, as clones, so filmImage keeps its own elements.
TBasicGrayscaleImageBoxDataset::TBasicGrayscaleImageBoxDataset(const std::string& polarity,
                                                               const TDicomDataset& filmImage) {
  AddNewElement(tagImageBoxPosition)->AddInteger(1);
  AddNewElement(tagPolarity)->AddString(polarity);
  auto* item = new TDicomDataset();
  const std::string photometric = UpperCase(PrintElementText(filmImage, tagPhotometricInterpretation));
  // Either sign of colour is enough to choose the conversion, since a grayscale image box takes
  // one sample per pixel.
  if (photometric == "RGB" || PrintElementText(filmImage, tagSamplesPerPixel) == "3") {
    AddGreyFromRGB(*item, filmImage);
    // AddGreyFromRGB does not write the aspect ratio, so it is carried over here; the branch below
    // copies it with the rest.
    if (TDataElement* ratio = filmImage.FindElement(tagPixelAspectRatio)) item->AddElement(ratio->Clone());
  } else {
    for (uint32_t tag : {tagSamplesPerPixel, tagPhotometricInterpretation, tagRows, tagColumns, tagPixelAspectRatio,
                         tagBitsAllocated, tagBitsStored, tagHighBit, tagPixelRepresentation, tagPixelData}) {
      // Attributes absent from the source are left out of the item rather than added empty.
      if (TDataElement* e = filmImage.FindElement(tag)) item->AddElement(e->Clone());
    }
  }
  AddNewElement(tagBasicGrayscaleImageSequence)->AddItem(item);
}

TPrintDicomClient::TPrintDicomClient() = default;

bool TPrintDicomClient::ConnectToPrinter() {
  // Drops contexts from an earlier call, so that reconnecting does not propose them twice.
  RQPresContextList.Clear();
  const TSOPClassList& classes = PrintManagementSOPClassList();
  for (size_t i = 0; i < classes.GetCount(); ++i) {
    auto context = std::make_unique<TRQPresantationContext>();
    context->AbstractSyntax = classes.GetItem(i).UID;
    context->TransferSyntaxes = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"};
    RQPresContextList.AddContext(std::move(context));
  }
  if (!Connect()) return false;
  if (FindPresentationContext(kGrayscalePrintMetaUID) == 0) {
    // Every step of a session goes on this context: without it nothing can print.
    Release();
    return false;
  }
  return true;
}

// Maps a request's outcome to the status PrintFilm acts on. A warning counts as success, so the
// print goes on; any other unanswered request ends as a failure. DSUnknownStatus is tested first
// so that it is never used as an index into DimseStatusCodes.
TDimseStatus TPrintDicomClient::StepResult(bool answered) const {
  if (answered) return DSSuccess;
  // BeginOperation set LastStatus to success: unchanged means no response came.
  if (LastStatus == DSSuccess) return DSProcessingFailure;
  if (LastStatus != DSUnknownStatus && DimseStatusClassOf(DimseStatusCodes[LastStatus]) == dscWarning)
    return DSSuccess;
  return LastStatus;
}

// The dataset belongs to the calling step and is destroyed when that step's block ends, so a
// handler must not keep the pointer.
void TPrintDicomClient::Report(const std::string& title, TDicomDataset* data) const {
  if (OnStatusInfo) OnStatusInfo(title, data);
}

TDimseStatus TPrintDicomClient::PrintFilm(const TDicomDataset& filmImage) {
  FailedStep.clear();
  const std::string meta = kGrayscalePrintMetaUID;
  // Meant only for the steps before the session exists: it returns at once and so bypasses the
  // N-DELETE at the end.
  auto fail = [&](const char* step, TDimseStatus status) {
    FailedStep = step;
    return status;
  };

  {
    TDicomDataset printer;
    const bool ok = NGet(kPrinterSOPClassUID, kPrinterSOPInstanceUID, {}, &printer, meta);
    // Reported before the status is judged, so the handler also sees the reply of a failed step.
    Report("N-GET (PRINTER SOP Instance) Response:", &printer);
    if (TDimseStatus s = StepResult(ok); s != DSSuccess) return fail("N-GET (PRINTER SOP Instance)", s);
  }

  std::string filmSessionUID;
  {
    TBasicFilmSessionDateset session;
    session.FindElement(tagNumberOfCopies)->AddInteger(1);
    TDicomDataset reply;
    const bool ok = NCreate(kFilmSessionSOPClassUID, filmSessionUID, &session, &reply, meta);
    Report("N-Create (Basic Film Session) Response: " + filmSessionUID, &reply);
    if (TDimseStatus s = StepResult(ok); s != DSSuccess) return fail("N-CREATE (Basic Film Session)", s);
    // Without a UID neither the film box nor the deletion could refer to the session, so a
    // successful status alone is not enough.
    if (filmSessionUID.empty()) return fail("N-CREATE (Basic Film Session)", DSMissingAttributeValue);
  }

  // From here on the film session exists on the printer: it is deleted whatever
  // happens to the film box and the print.
  TDimseStatus result = DSSuccess;
  // Later steps run only while result is DSSuccess, so this keeps the name of the first one that
  // failed. No early return may be added below, or the session would stay on the printer.
  const char* failed = nullptr;
  std::string filmBoxUID, imageBoxUID;
  {
    TBasicFilmBoxDateset box(filmSessionUID, FilmOrientation, 1, 1);
    TDicomDataset reply;
    const bool ok = NCreate(kFilmBoxSOPClassUID, filmBoxUID, &box, &reply, meta);
    Report("N-Create (Basic Film Box) Response: " + filmBoxUID, &reply);
    result = StepResult(ok);
    if (result == DSSuccess) {
      // The printer creates the image boxes along with the film box and lists them in this reply.
      // A 1,1 format yields one, so the first item supplies the UID for the N-SET.
      auto* boxes = dynamic_cast<TSequenceDataElement*>(reply.FindElement(tagReferencedImageBoxSequence));
      if (boxes != nullptr && boxes->GetCount() > 0)
        imageBoxUID = PrintElementText(*boxes->GetItem(0), tagReferencedSOPInstanceUID);
      if (imageBoxUID.empty()) result = DSMissingAttributeValue;
    }
    if (result != DSSuccess) failed = "N-CREATE (Basic Film Box)";
  }
  if (result == DSSuccess) {
    TBasicGrayscaleImageBoxDataset imageBox(Polarity, filmImage);
    TDicomDataset reply;
    const bool ok = NSet(kGrayscaleImageBoxSOPClassUID, imageBoxUID, imageBox, &reply, meta);
    Report("N-SET (Basic Grayscale Image Box) Response:", &reply);
    result = StepResult(ok);
    if (result != DSSuccess) failed = "N-SET (Basic Grayscale Image Box)";
  }
  if (result == DSSuccess) {
    result = StepResult(NAction(kFilmSessionSOPClassUID, filmSessionUID, kPrintActionType, nullptr, nullptr, meta));
    if (result != DSSuccess) failed = "N-ACTION (Basic Film Session)";
  }
  const TDimseStatus deleted = StepResult(NDelete(kFilmSessionSOPClassUID, filmSessionUID, meta));
  // A failed deletion is reported only if everything before it succeeded; otherwise the earlier
  // error, which explains the missing film, is kept.
  if (result == DSSuccess && deleted != DSSuccess) {
    result = deleted;
    failed = "N-DELETE (Basic Film Session)";
  }
  if (failed != nullptr) FailedStep = failed;
  return result;
}

}  // namespace vexo
