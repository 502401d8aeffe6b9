#pragma once
// The service "pacs" of the REST branches: read-only table access to patients,
// studies, series and instances ("db"), upload of one Part 10 file (POST or PUT
// with Content-Type application/dicom), one stored instance as a Part 10 file
// (GET pacs/<SOP Instance UID>), a series with its instances, the corner texts of
// one instance for the current user, the synthetic test series, and the mount
// point "rs" of the DICOMweb service.
//
// Reads by a user without "pacs_fullread" go through the user's PACS access
// rules: a series or instance the rules hide is answered as not found.
#include <functional>
#include <memory>
#include <string>

#include "db/QRLevel.h"
#include "dicom/DicomDataset.h"
#include "web/rest/CommonDBREST.h"

namespace vexo {

class TBaseDataList;
class TFileDicomDataset;

// A query identifier that selects one instance by its SOP Instance UID.
class TPACSDataset : public TDicomDataset {
 public:
  explicit TPACSDataset(const std::string& sopInstanceUID);
};

class TPacsRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TPacsRESTHtmlObject();
  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  // Makes the DICOMweb service mounted as "rs" for a request with a session;
  // without one set, paths below "rs" are not found. Set once at start-up.
  using TRSServiceFactory = std::function<std::unique_ptr<TCommonDBRESTHtmlObject>()>;
  static void SetRSServiceFactory(TRSServiceFactory factory);

 private:
  void StoreInstance();
  void GetInstance(const std::string& sopInstanceUID);
  void GetSeriesWithInstances(const std::string& seriesUID);
  void GetAnnotations(const std::string& sopInstanceUID);
  void GetTestSeries();
  void GetTestSeriesWithInstances(const std::string& seriesUID);

  // The session holds the read right or has PACS access rules; answers 401 when not.
  bool StartRuledRead();
  bool FullRead() const;
  // The retrieve rows (url, id, dcm20000e, ...) of the identifier that the user may
  // see, at most rowCap.
  std::unique_ptr<TBaseDataList> FindVisible(TDicomDataset& identifier, TQRLevel level, int rowCap);
};

// Whether a stored file loaded well enough to be served (warnings allowed).
bool PacsFileLoaded(const TFileDicomDataset& ds);
// The name of the storage media type of a SOP class ("IMAGE", "SR", ...); "OTHER"
// for a class the storage table does not list.
std::string StorageMediaTypeName(const std::string& sopClassUID);

}  // namespace vexo
