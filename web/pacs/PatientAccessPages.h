#pragma once
// The patient portal ("patientaccess"): an invited patient sees the series of the
// patient of the latest invitation and uploads DICOM files from the browser
// ("patientaccess/patientupload"), which are filed under that patient with the
// inviting physician as reading physician.
//
// Safe forms: a patient's upload is always filed under the invited patient: with
// no invitation, and for a body sent as application/dicom, nothing is stored under
// the identity the file carries. Users who may invite (not patients) keep the
// plain road: their files are stored as they are when they have no invitation. The
// upload answers each file's outcome. A user without an invitation sees no series.
#include <mutex>
#include <string>
#include <vector>

#include "dicom/Anonymize.h"
#include "dicom/DicomHelpers.h"
#include "web/BasicQueryHtmlObject.h"
#include "web/pacs/PatientManagePages.h"

namespace vexo {

class TDatasetList;
class TDicomDataset;
class TFileDicomDataset;

// The latest invitation (by LASTUPDATE) of the user: its ID and SERVERPATID; empty
// texts when the user has none.
struct TPatientInvitationRef {
  std::string ID, ServerPatID, PhysicianID;
};
TPatientInvitationRef LatestPatientInvitation(TDBInterface& db, const std::string& userID);

class TPatientAccessHTMLObject : public TBasicQueryHtmlObject {
 public:
  explicit TPatientAccessHTMLObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;
  void RenderBeforeChildren() override;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  bool FunctionHandled = false;

  // One result data set per series of the invited patient.
  std::unique_ptr<TDatasetList> QueryPatientSeries();
  std::string RenderResults(TDatasetList& results);

 private:
  void ShowWelcome();
  std::string RenderPatient(TDicomDataset& dataset, const std::vector<std::string>& modalities);
  std::string RenderStudies(TDatasetList& group);
  std::string RenderStudy(TDicomDataset& dataset);
  std::string RenderSeries(TDicomDataset& dataset);
  std::string RenderLevel(TDicomDataset& dataset, uint32_t dateTag, uint32_t timeTag, uint32_t uidTag,
                          const TDicomTagArray& header, const TDicomTagArray& details, const char* levelClass,
                          const char* label, const char* missing);

  TDicomTagArray ResultPatientHeaderTags, ResultPatientDetailsTags, ResultStudyHeaderTags, ResultStudyDetailsTags,
      ResultSeriesHeaderTags, ResultSeriesDetailsTags;
};

class TPatientUploadHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TPatientUploadHtmlObject(TDynamicHtmlObject* parent);
  void RenderBeforeChildren() override;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  // Patient ID and issuer of the invited patient (made and mapped when the patient
  // has none) into the data set; false when the user has no invitation or the new
  // pair could not be written (the data set is then left as it was).
  bool AssignPatientIdentity(TDicomDataset& dataset, const std::string& serverPatID);
  // The inviting physician's name as reading physician.
  void AssignPhysician(TDicomDataset& dataset, const std::string& physicianID);
  // A new (patient id, issuer) pair for the patient row: name (20 characters at
  // most), birth date and the current time.
  TDICOMPatID MakePatientID(const std::string& serverPatID);

 private:
  void ShowUploadPage();
  void StoreUploads();
  // Stores one uploaded file; the text of its outcome ("" when stored).
  std::string StoreOne(TFileDicomDataset& dataset, const TPatientInvitationRef& invitation);
};

void RegisterPatientAccessPages();
void UnregisterPatientAccessPages();

}  // namespace vexo
