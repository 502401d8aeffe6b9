#pragma once
// The WADO-URI service: single stored objects over HTTP, below the PACS pages as
// "/pacs/wado" (the PACS page object makes one per request, only for sessions with
// PACS read access). The object is selected by objectUID alone, through the
// database query with the user's access rules; by its media type and the requested
// contentType the answer is the Part 10 file (optionally anonymised, in a requested
// transfer syntax), one rendered frame (JPEG, PNG, the viewer's raw samples and
// header, a histogram picture), an MP4 video, the encapsulated PDF or CDA document,
// or a structured report as an HTML fragment.
//
// Results: true from a renderer is an answer (200), false is "not answered" (404
// with an empty message), an exception is a 500 with its message; except for
// what the request itself asked wrongly or what cannot be had:
// - a picture larger than the render limit (rows, columns) is bad input: 400
//   with the text "Requested image size ... exceeds the limit of ... pixels.";
// - a picture, histogram or raw sample stream of pixel data that cannot be
//   decoded (compressed syntaxes: no decoder is installed) is 406 with the reason;
//   the object itself stays available as application/dicom.
//
// Safe forms kept here:
// - compressed pixel data that cannot be decoded goes out in its stored syntax when
//   no other syntax was asked for, and is refused otherwise: it is never relabelled
//   as a native syntax;
// - a requested transfer syntax the writer cannot produce (an encapsulated one the
//   stored data is not in, or one the table does not know) is refused, not written
//   as something else;
// - the objectUID written into Content-Disposition keeps only UID characters;
// - video conversions run at most VideoConversionGate().Limit() at once; a request
//   beyond the bound waits for a free slot;
// - corner texts are computed on a private copy of the cached image's attributes,
//   because the cached image is shared by concurrent requests.
//
// One object per request, on the worker thread that serves it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dicom/DicomDataset.h"
#include "dicom/SOPClass.h"
#include "dicom/TransferSyntax.h"
#include "imaging/ImageConverter.h"
#include "web/HtmlObject.h"

namespace vexo {

class THttpParams;
class TFileDicomDataset;
class TDicomImage;

// The value of an integer parameter that was not given.
inline constexpr int32_t kWadoNotGiven = -2147483647;

class TWadoParams {
 public:
  std::string annotation;
  bool anonymize = false;
  std::string charset;
  int32_t columns = kWadoNotGiven;
  std::string contentType;
  bool emboverlay = false;
  int32_t frameNumber = -1;
  double historgramScaleFactor = 2.0;
  int32_t imageQuality = kWadoNotGiven;
  std::string objectUID;
  std::string presentationSeriesUID;
  std::string presentationUID;
  TByteSecetor rawbyteselector = btAllFirstHigh;
  TFloatRect region;
  std::string requestType;
  int32_t rows = kWadoNotGiven;
  std::string seriesUID;
  std::string studyUID;
  TTransferSyntax transferSyntax = TExplicitVRLittleEndian;
  bool transferSyntaxGiven = false;  // whether the request named a syntax
  // Decimals (DS) as asked; rendering rounds them to whole sample values.
  double windowCenter = kWadoNotGiven;
  double windowWidth = kWadoNotGiven;
  bool wlinhisto = false;

  // Reads every parameter from the request's name=value list. An invalid region
  // raises EConvertError "\"<text>\" is an invalid float".
  void ReadParams(const THttpParams& params);
};

// The query identifier: (0008,0018) with the requested objectUID.
class TWadoDataset : public TDicomDataset {
 public:
  explicit TWadoDataset(const std::string& objectUID);
};

// How many video conversions may run at once; the others wait. Thread-safe.
class TVideoConversionGate {
 public:
  explicit TVideoConversionGate(int limit) : limit_(limit < 1 ? 1 : limit) {}
  void SetLimit(int limit);
  int Limit() const;
  int Running() const;
  int Waiting() const;

  // Holds one slot for its lifetime.
  class TSlot {
   public:
    explicit TSlot(TVideoConversionGate& gate);
    ~TSlot();
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;

   private:
    TVideoConversionGate& gate_;
  };

 private:
  mutable std::mutex lock_;
  std::condition_variable freed_;
  int limit_;
  int running_ = 0;
  int waiting_ = 0;
};

// The process's gate for the WADO video answers (default: 2 at once).
TVideoConversionGate& VideoConversionGate();

class TWadoHtmlObject : public THtmlObject {
 public:
  TWadoHtmlObject();

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  bool GetFile();
  bool WantsDicom(TMediaType mediaType, const std::string& contentType) const;

  // Renderers: true when they produced the answer.
  bool GetImage(const std::string& url);
  bool GetVideo(const std::string& url);
  bool GetDicomFile(const std::string& url);
  bool GetEncapsulatedDocument(const std::string& url, TMediaType mediaType);
  bool GetStructuredReport(const std::string& url);
  bool GetRTObject(const std::string& url);
  bool GetOtherObject(const std::string& url);
  bool GetTestImage(const std::string& objectUID);

  TWadoParams WadoParams;

 private:
  // Steps shared by the cached and the test image: the converter set up from the
  // parameters, the answer by content type, Content-Disposition.
  bool RenderImage(TDicomImage& image);
  // The stored file loaded with bulk data, or nullptr when there is no stream.
  std::unique_ptr<TFileDicomDataset> LoadStoredFile(const std::string& url);
  void SetBinaryAnswer(std::shared_ptr<TStream> stream, const std::string& contentType);
  void SetAttachment(const std::string& extension);
};

}  // namespace vexo
