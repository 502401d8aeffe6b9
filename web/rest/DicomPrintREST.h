#pragma once
// DICOM print from the browser. The JSON service "dicomprint" lists the printers
// (accounts with AE title, address and port), answers a JPEG preview of one film,
// and starts print jobs. A print job renders each stored image of the job with
// the user's corner texts, lays the images out as films of rows by columns tiles
// (DicomPrintFilmCreator.h) and prints the films one after the other over one
// association (PrintDicomClient.h), reporting progress and a status message.
//
// Every instance a job or a preview names, directly or through its series, is
// resolved through the requesting user's PACS access rules (or all objects with
// "pacs_fullread"; none without either). A job or preview that names what the user
// may not read, what is not stored, or an object that cannot be put on film is
// refused naming it: nothing is printed with an image left out.
#include <memory>
#include <string>
#include <vector>

#include "dicom/FileDicomDataset.h"
#include "imaging/ImageConverter.h"
#include "imaging/Picture.h"
#include "web/rest/DicomPrintFilmCreator.h"
#include "web/rest/DicomSendREST.h"
#include "web/rest/SendJobs.h"

namespace vexo {

class TSessionInfo;
class TStorageControler;

// One stored object rendered as a film tile (default frame, size and window) with
// the session's corner texts at position; nullptr when the object has no pixel
// data. The stream is read from its start.
std::unique_ptr<TFPCustomImage> RenderFilmTile(TStream& stream, const TSessionInfo& session,
                                               TAnnotationPosistion position);

// A film with its tiles placed: the template (the first URL's object, without bulk
// data) and the composer that holds the film; Failed names the URL of an object that
// could not be put on it.
struct TComposedFilm {
  std::unique_ptr<TFileDicomDataset> Template;
  std::unique_ptr<TDicomPrintFilmCreator> Creator;
  std::string Failed;
};
// Composes film filmIndex of rows x columns tiles from the objects of urls (the
// tiles of that film). False, with Failed set, when the first URL's file or the
// object of one of the film's tiles cannot be read or has no pixel data: a film
// never leaves out an image it was asked for. Raises for an empty list, and
// EFilmCreatorException for images of different sizes.
bool ComposeFilmOf(TStorageControler& storage, const TSessionInfo& session, TAnnotationPosistion position,
                   int filmIndex, int rows, int columns, const std::vector<std::string>& urls, TComposedFilm& out);

class TPrintDicomThread : public TCommonSendDicomThread {
 public:
  // How long the finished job keeps its status for the browser to ask for.
  static constexpr long kHoldMs = 60000;

  explicit TPrintDicomThread(std::string name, const TClock& clock = TClock::System());
  ~TPrintDicomThread() override;

  void SetRows(int value) { rows_ = value < 1 ? 1 : value; }
  void SetColumns(int value) { columns_ = value < 1 ? 1 : value; }
  void SetPolarity(const std::string& value) { polarity_ = value; }
  void SetFilmOrientation(const std::string& value) { filmOrientation_ = value; }
  void SetAnnotationPosition(TAnnotationPosistion value) { annotationPosition_ = value; }
  // Keeps a copy of what the corner texts read (language, settings, formats): the
  // job outlives the request and its session may end meanwhile.
  void SetSession(const TSessionInfo& session);
  // What the job was asked for that reaches no object its user may read, each in
  // the words of UnreachedItemText: the job then fails with the first and prints
  // nothing.
  void SetUnreached(std::vector<std::string> texts) { unreached_ = std::move(texts); }

 protected:
  void Work() override;

 private:
  bool PrintFilms();
  // The storage URL of every instance, each object read whole with pixel data, before
  // the printer is called; false with the failure as the message when one is not.
  bool LocateImages(const std::vector<std::string>& instances, std::vector<std::string>& urls,
                    std::string& seriesUID, std::string& patientID);

  TAnnotationPosistion annotationPosition_ = apNone;
  int columns_ = 1;
  std::string filmOrientation_;
  std::string polarity_;
  int rows_ = 1;
  std::unique_ptr<TSessionInfo> session_;
  std::vector<std::string> unreached_;
};

class TRESTDICOMPrintObject : public TRESTCommonDICOMSendObject {
 public:
  TRESTDICOMPrintObject();
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  // "none", "inimage", "offimage" (exactly); any other text apNone.
  static TAnnotationPosistion GetAnnotationPosition(const std::string& text);

 private:
  void AnswerPreview();
  void StartPrintJob();
  // The readable instances of the UIDs and of the series, in this order; each UID
  // that reaches none is named in unreached (UnreachedItemText).
  std::vector<std::string> ResolveInstances(const std::vector<std::string>& instanceUIDs,
                                            const std::vector<std::string>& seriesUIDs,
                                            std::vector<std::string>& unreached);
};

}  // namespace vexo
