#pragma once
// The job services of the REST tree. "dicomsend" starts a job that sends stored
// series and instances to a DICOM node, lists the possible receivers and answers
// the status of any job the maintenance thread manager holds. Every request needs
// the right "web_forward".
#include <string>
#include <vector>

#include "web/rest/CommonDBREST.h"

namespace vexo {

struct TTlsClientOptions;

// What send jobs started here trust when a receiver asks for TLS: the trust of every
// outgoing DICOM association (SetOutgoingDicomTlsOptions, "Dicom/SSL/CAFile"; the program sets
// it from its configuration; empty: the system's store).
void SetSendJobTlsOptions(const TTlsClientOptions& options);
TTlsClientOptions SendJobTlsOptions();

class TRESTCommenSendObject : public TCommonDBRESTHtmlObject {
 protected:
  // The status document of the job the function name names (any registered job).
  void AnswerJobStatus(const std::string& jobID);
  // The right check and the status function shared by the services; serviceGet
  // answers the service's own GET functions (true when it did), start a POST or
  // PUT without function name.
  THtmlObjectErrors DispatchJobRequest(const std::string& functionName, const std::function<bool()>& serviceGet,
                                       const std::function<void()>& start);
  void BeforeInsert(TBaseDataset&) override {}
};

class TRESTCommonDICOMSendObject : public TRESTCommenSendObject {
 protected:
  // The accounts with AE title, address and port (of the request's "usertype" when given).
  void AnswerReceivers();
};

class TRESTDICOMSendObject : public TRESTCommonDICOMSendObject {
 public:
  TRESTDICOMSendObject();
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

 private:
  void StartSendJob();
};

}  // namespace vexo
