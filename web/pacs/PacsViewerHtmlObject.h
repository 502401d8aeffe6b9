#pragma once
// The browser viewer below the PACS page: /pacs/viewer/<function>. The user's
// setting "viewer.viewer" picks the object per request: the built-in WebGL viewer
// (TPacsViewerHtmlObject: a small HTML shell whose scripts are static files below
// web/viewer/WebGL/, and the Ajax XML services they call) or the hosted OHIF viewer
// (TPacsViewerOHIFHtmlObject: its entry page web/viewer/OHIFViewer/index.html for
// every client-side route).
//
// Both exist only under the PACS page, so every function runs with PACS read access
// and the session's access rules; every list goes through the PACS query with those
// rules.
//
// Safe forms: "getnewseriespreview" answers only the stored preview of a series the
// user may read (the "url" parameter is checked against the series' preview);
// "ajaxtranslate" only reads the language catalogue; "ajaxgetsettings" leaves out
// secrets (the outbound passcode and any setting whose name holds a password,
// passcode, secret or token).
#include <string>

#include "dicom/DicomDataset.h"
#include "web/HtmlObject.h"

namespace vexo {

// True when "WebGL" occurs in the value of the setting "viewer.viewer".
bool IsWebGLViewer(const std::string& value);

// The series list query: key patient row id (7111,0020), else study, else series.
class TAjaxSeriesDataset : public TDicomDataset {
 public:
  TAjaxSeriesDataset(const std::string& patientID, const std::string& studyUID, const std::string& seriesUID);
};

// The instance list query of a series (or one instance).
class TAjaxInstanceDataset : public TDicomDataset {
 public:
  TAjaxInstanceDataset(const std::string& seriesUID, const std::string& instanceUID);
};

class TPacsViewerHtmlObject : public TDynamicHtmlObject {
 public:
  explicit TPacsViewerHtmlObject(TDynamicHtmlObject* parent);

  std::string SeriesUID, StudyUID, PatientID;

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  void ShowMain();
  void AjaxGetSeries();
  void AjaxGetInstances();
  void AjaxGetSerPreview();
  void GetNewSeriesPreview();
  void AjaxGetSettings();
  void AjaxTranslate();

  std::string BuildSeriesXml(const std::string& patientID, const std::string& studyUID, const std::string& seriesUID);
  std::string BuildInstancesXml(const std::string& seriesUID);
  std::string BuildSettingsXml() const;

  // The storage URL and SOP class of the series' sample object (row round(n x 0.3)
  // of its instances); both empty without instances.
  void GetSeriesSampleFile(const std::string& seriesUID, std::string& url, std::string& sopClassUID);

  // Whether a setting may be sent to the browser.
  static bool IsPublicSetting(const std::string& name);

 private:
  std::string Param(const std::string& name) const;
  std::string Setting(const std::string& key) const;
  bool FullRead() const;
  void AnswerXml(const std::string& xml);
  void AnswerJpeg(std::shared_ptr<TStream> stream);
};

class TPacsViewerOHIFHtmlObject : public TDynamicHtmlObject {
 public:
  explicit TPacsViewerOHIFHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void ShowMain();
};

// Registers the child "viewer" with the PACS page (PacsExtensions()).
void RegisterPacsViewer();

}  // namespace vexo
