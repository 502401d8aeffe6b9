#pragma once
// The job services of the REST tree. "dicomsend" starts a job that sends stored
// series and instances to a DICOM node, lists the possible receivers and answers
// the status of any job the maintenance thread manager holds. Every request needs
// the right "web_forward".
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
  std::string BeforeInsert(TBaseDataset&) override { return ""; }
  // The object "dataset" of the JSON request body; raises the JSON reader's error
  // for a body that is no JSON or has no such object.
  nlohmann::json JobDataset() const;
  // The member of the start body's "dataset" as an array of texts; a missing
  // member, or one of another kind, raises.
  static std::vector<std::string> JobUIDList(const nlohmann::json& dataset, const char* name);
  // The receiver id of "dataset" (a text, or a number as its digits).
  static std::string JobReceiverID(const nlohmann::json& dataset);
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
