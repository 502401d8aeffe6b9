#pragma once
// The print management client: one association to a DICOM printer for a whole
// print job, and for every film image one print session of the Basic Grayscale
// Print Management Meta SOP Class as service user (N-GET printer, N-CREATE film
// session, N-CREATE film box with one image box, N-SET image box, N-ACTION print,
// N-DELETE film session). The client knows no layout: each film image arrives
// composed (DicomPrintFilmCreator.h).
//
// Calling order: create; address the printer and set the user identity (the
// inherited fields); polarity and film orientation; ConnectToPrinter; PrintFilm
// once per film; Release. A client belongs to one thread.
#include <functional>
#include <string>

#include "dicom/DicomDataset.h"
#include "dicom/DimseStatus.h"
#include "dicomnet/DicomClient.h"

namespace vexo {

// Film session attributes: Number of Copies, Print Priority, Medium Type, Film
// Destination, Film Session Label, Owner ID, all without a value.
class TBasicFilmSessionDateset : public TDicomDataset {
 public:
  TBasicFilmSessionDateset();
};

// Film box attributes: Image Display Format "STANDARD\<columns>,<rows>", Film
// Orientation (only when not empty), Magnification Type "BILINEAR" and the
// reference to the film session.
class TBasicFilmBoxDateset : public TDicomDataset {
 public:
  TBasicFilmBoxDateset(const std::string& filmSessionUID, const std::string& filmOrientation, int columns, int rows);
};

// Image box modification: position 1, the polarity, and the film image's pixel
// module in the Basic Grayscale Image Sequence. A grayscale image box carries only
// MONOCHROME1/2: an RGB film image goes in as 8-bit MONOCHROME2 luminance.
class TBasicGrayscaleImageBoxDataset : public TDicomDataset {
 public:
  TBasicGrayscaleImageBoxDataset(const std::string& polarity, const TDicomDataset& filmImage);
};

// Called with a step's title and its response data set (nullptr when none came),
// right after the response.
using TStatusInfoEvent = std::function<void(const std::string& title, TDicomDataset* data)>;

class TPrintDicomClient : public TDicomClient {
 public:
  static constexpr const char* kGrayscalePrintMetaUID = "1.2.840.10008.5.1.1.9";

  TPrintDicomClient();

  void SetPolarity(const std::string& value) { Polarity = value; }
  void SetFilmOrientation(const std::string& value) { FilmOrientation = value; }

  // Proposes both print management meta SOP classes (three native transfer
  // syntaxes each) and associates. False when the printer rejects the
  // association or does not accept the grayscale meta SOP class (then the
  // association is released again).
  bool ConnectToPrinter();
  // One print session for the film image. Every response status is checked: the
  // first failure ends the session (a film session already created is still
  // deleted) and is the result, with FailedStep naming the step; warnings count
  // as success. A step without a matching response is DSProcessingFailure.
  // Transport exceptions and "Not connected." reach the caller.
  TDimseStatus PrintFilm(const TDicomDataset& filmImage);

  std::string Polarity = "NORMAL";
  std::string FilmOrientation = "PORTRAIT";
  TStatusInfoEvent OnStatusInfo;
  std::string FailedStep;  // title of the step that failed in the last PrintFilm

 private:
  // The status of the step just run: DSSuccess for success and warnings.
  TDimseStatus StepResult(bool answered) const;
  void Report(const std::string& title, TDicomDataset* data) const;
};

}  // namespace vexo
