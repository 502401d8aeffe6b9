#pragma once
// The DICOMweb service "rs" below the PACS REST service: searches for studies,
// series and instances (answered in the DICOM JSON model) and retrieval of
// metadata, bulk data, frames and encapsulated documents of stored instances.
// Only GET requests whose first segment is "studies", "series" or "instances" are
// answered here; failures carry their HTTP status, refused frame requests a
// JSON message, and other failures the web server's error page (text/html).
// Large objects are read in parts (imaging/DataCache.h): metadata without the
// pixel data, a frame alone.
//
// Reads need the right "pacs_fullread" or at least one PACS access rule; a user
// without "pacs_fullread" finds only what the rules let through.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "dicom/QRLevel.h"
#include "web/rest/CommonDBREST.h"

namespace vexo {

class TBaseDataList;
class TDatasetList;
class TDicomDataset;
class TDicomImage;
class TDicomQueryDB;
class TFileDicomDataset;
class THugeStream;

enum TDicomWSResources { dwsrInstance, dwsrMetadata, dwsrRendered, dwsrThumbnail, dwsrBulkdata, dwsrPixeldata, dwsrFrame };

// The parts of a path below "rs".
struct TDicomWSPath {
  TDicomWSResources Resource = dwsrInstance;
  bool IsQuery = false;
  std::string QueryLevel;
  std::string StudyUID, SeriesUID, InstanceUID;
  int FrameNumber = 0;         // the first of Frames
  std::vector<int> Frames;     // "frames/1,3": every number in the list, in order
  std::string FrameText;       // the list as requested
  bool Unknown = false;        // a path the grammar does not know (e.g. "frames/1/rendered"): 404
};

// The largest number of rows one search answers, whatever "limit" asks. A search
// that leaves matches out (by this cap or by its "limit") says how many in a
// Warning header: 299 <host> "There are <n> additional results that can be requested".
constexpr int kDicomWSMaxRows = 10000;

// A "limit" or "offset" value: the number, at most cap; -1 (not set) for an
// empty text, a negative number or one that is no whole number.
int DicomWSRowParam(const std::string& text, int cap = kDicomWSMaxRows);

// The media type of pixel data in a transfer syntax; "application/octet-stream"
// for the native syntaxes and unknown or empty UIDs.
std::string DicomWSMimeType(const std::string& transferSyntaxUID);
// The transfer syntaxes the web viewer decodes itself (the cache keeps them as stored).
const std::vector<std::string>& DicomWSViewerTransferSyntaxes();

// The bytes of frame index (0-based) of a pixel data element as stored, in the
// order of its transfer syntax: the frame read alone from the file for a large
// object (TStoredFramesDataElement), the frame's slice of native data (4:2:2
// frames hold two samples per pixel), or the fragments that make the frame
// (EncapsulatedFrameFragments). False when the element does not say where the
// frame is.
bool DicomWSFrameBytes(TDicomImage& image, int index, std::string& bytes);

// Matching keys of a search: each query parameter other than the search's own
// (limit, offset, includefield, orderby, fuzzymatching, emptyvaluematching,
// multiplevaluematching, accept, charset) and the session parameter names an
// attribute, at every level, by its keyword of the data dictionary (letter case
// ignored) or by its tag as eight hexadecimal digits. Its value becomes the key value
// a C-FIND request carries and is read and matched as C-FIND's (FindDicom), so both
// answer alike. A search that names anything else, or a value no key of its attribute
// can hold, is refused (400, with a JSON message) rather than answered without that key.
class TRESTJsonPacsRSObject : public TCommonDBRESTHtmlObject {
 public:
  TRESTJsonPacsRSObject();
  ~TRESTJsonPacsRSObject() override;
  // The rows one search answers at most (kDicomWSMaxRows unless set).
  void SetRowCap(int cap) { rowCap_ = cap; }
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  // The path grammar; a frame value that is no number is logged and leaves the
  // parts as they were before it.
  static TDicomWSPath ParsePath(const std::string& path);

 private:
  void HandleRSRequest(const std::string& functionName);
  void ParseParams(std::string& studyUID, std::string& seriesUID) const;
  // The first parameter that names no attribute (see above); empty when there is none.
  std::string UnknownMatchingKey() const;
  // The keys of the path (pathKeys: the study and series UIDs a level below them takes)
  // and of the parameters into the identifier, each as the value a C-FIND peer sends
  // and read as C-FIND reads it: a UID list by commas, ranges of dates, times and date
  // times (open at either end), an empty value for universal matching (the attribute
  // is returned, nothing filtered). Raises ERSUnreadableKey (answered 400) naming the
  // first parameter whose value no such key can hold.
  void FillQueryDSWithParamValues(TDicomDataset& identifier,
                                  const std::vector<std::pair<uint32_t, std::string>>& pathKeys) const;
  // The attributes "includefield" asks to return, by keyword or by tag, or "all": every
  // attribute the level's index holds.
  void AddIncludeFields(TDicomDataset& keys, TQRLevel level, TDicomQueryDB& queries) const;
  std::string GetOrderBy() const;
  // The parameter's number, at most cap; -1 when absent or no number.
  int ParamNumber(const char* name, int cap) const;
  // The results of a search; remaining: how many matches follow those returned.
  std::unique_ptr<TDatasetList> QueryDatasets(const std::string& queryLevel, const std::string& studyUID,
                                              const std::string& seriesUID, int64_t* remaining = nullptr);
  std::unique_ptr<TBaseDataList> FindInstanceRows(const std::string& studyUID, const std::string& seriesUID,
                                                  const std::string& instanceUID);
  void SendSearchResult(const std::string& queryLevel, const std::string& studyUID, const std::string& seriesUID);
  void SendMetadata(const std::string& studyUID, const std::string& seriesUID, const std::string& instanceUID);
  void SendBulkData();
  // The stored file of the first instance found, read whole; nullptr when there
  // is none or it does not load (warnings allowed).
  std::unique_ptr<TFileDicomDataset> LoadStoredInstance(const std::string& studyUID, const std::string& seriesUID,
                                                        const std::string& instanceUID);
  // The frames of the list, one part each in the multipart answer. Refused with
  // a JSON message: a list that is no list of numbers (400), an instance without
  // pixel data or a frame number outside 1 .. frames (404), a frame the stored
  // data does not locate (500, logged).
  void SendFrames(const TDicomWSPath& parts);
  // An answer of status with {"message": reason} as application/json.
  void Refuse(THttpStatus status, const std::string& reason);
  // The encapsulated document of the first instance found, as application/pdf.
  void SendRendered(const std::string& studyUID, const std::string& seriesUID, const std::string& instanceUID);
  // A 200 answer of the stream's bytes, logged as a pixel read.
  void SetByteAnswer(std::shared_ptr<THugeStream> answer, const std::string& contentType);
  // Logs the failure in full and answers 500 without its text.
  void Failed(const std::exception& e);
  void LogRead(const char* action);

  std::unique_ptr<TRESTComunication> ownEncoder_;
  int rowCap_ = kDicomWSMaxRows;
};

// Mounts the service below the PACS REST service of both branches; each search
// answers at most rowCap rows.
void RegisterDicomWSService(int rowCap = kDicomWSMaxRows);

}  // namespace vexo
