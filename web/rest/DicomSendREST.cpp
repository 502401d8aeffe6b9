/*
 * Answers HTTP requests that start DICOM send jobs, list possible receivers and report job
 * progress. A request passes the right check in DispatchJobRequest, which then picks a branch from
 * the method and the function name. A POST or PUT without a name reads the JSON body, fills a send
 * thread from it and the session, hands it to the maintenance thread manager and answers with the
 * job's ID. A client then polls with a GET that carries this ID as function name.
 */
#include "web/rest/DicomSendREST.h"

#include <nlohmann/json.hpp>


#include "db/DBInterface.h"
#include "dicomctl/MoveDestination.h"
#include "net/TlsContext.h"
#include "base/Settings.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "web/HttpHeaders.h"
#include "web/WebServer.h"
#include "web/rest/RESTJSONComunication.h"
#include "web/rest/SendJobs.h"

namespace vexo {

namespace {

// The answer document of the job services: {"rsp": {"stat": "ok", <name>: <value>}}.
std::string JobServiceDocument(const std::string& name, TJSONWriterValue value) {
  auto rsp = TJSONWriterValue::Object();
  rsp.Add("stat", TJSONWriterValue::String("ok"));
  rsp.Add(name, std::move(value));
  auto root = TJSONWriterValue::Object();
  root.Add("rsp", std::move(rsp));
  return root.ToText();
}

}  // namespace

// The send jobs trust what every outgoing DICOM association trusts.
void SetSendJobTlsOptions(const TTlsClientOptions& options) { SetOutgoingDicomTlsOptions(options); }

TTlsClientOptions SendJobTlsOptions() { return OutgoingDicomTlsOptions(); }

nlohmann::json TRESTCommenSendObject::JobDataset() const {
  std::string body;
  // Without a request body the text stays empty, and parse raises on it just as on malformed JSON.
  if (RequestBody) {
    RequestBody->SetPosition(0);
    body.resize(static_cast<size_t>(RequestBody->GetSize()));
    if (!body.empty()) RequestBody->ReadBuffer(body.data(), static_cast<int64_t>(body.size()));
  }
  nlohmann::json top = nlohmann::json::parse(body);
  // A missing "dataset" raises here; one that is present but no object, such as an array, raises
  // at the check below.
  nlohmann::json dataset = top.at("dataset");
  if (!dataset.is_object()) throw nlohmann::json::type_error::create(302, "dataset must be an object", &dataset);
  return dataset;
}

// Order and duplicates are kept, and an empty array gives an empty list. An entry that is no
// string, such as the number 5, raises.
std::vector<std::string> TRESTCommenSendObject::JobUIDList(const nlohmann::json& dataset, const char* name) {
  const nlohmann::json& list = dataset.at(name);
  if (!list.is_array()) throw nlohmann::json::type_error::create(302, std::string(name) + " must be an array", &list);
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.get<std::string>());
  return out;
}

std::string TRESTCommenSendObject::JobReceiverID(const nlohmann::json& dataset) {
  const nlohmann::json& receiverValue = dataset.at("receiver");
  // A string is taken without its JSON quotes, which dump() would keep: "12" and 12 both give 12.
  return receiverValue.is_string() ? receiverValue.get<std::string>() : receiverValue.dump();
}

// The right is checked before any branch runs, so a refused request neither starts a job nor
// reveals a status. The refusal text uses the session's language, or the request's preferred one
// when the session has none.
THtmlObjectErrors TRESTCommenSendObject::DispatchJobRequest(const std::string& functionName,
                                                            const std::function<bool()>& serviceGet,
                                                            const std::function<void()>& start) {
  if (!HasSessionRight("web_forward")) {
    std::string language = Session ? Session->Language : "";
    if (language.empty()) language = GetPreferredLanguage(RequestHeader ? RequestHeader->AcceptLanguage : "");
    SetFailure(fcUnauthorized, htUnauthorized, TranslateText("Missing user right: web_forward.", language));
    return heNone;
  }
  return RunServiceFunction(functionName, [&] {
    bool handled = false;
    // The order of the two GET steps matters. For "receivers" the name is first looked up as a job
    // ID, then serviceGet replaces that answer with the list; the other way round, the status
    // would overwrite the list.
    if (!functionName.empty() && Method == "GET") {
      AnswerJobStatus(functionName);
      handled = true;
    }
    if (Method == "GET" && serviceGet()) handled = true;
    // A POST or PUT with a function name stays unhandled, as does a GET without one unless
    // serviceGet takes it.
    if (functionName.empty() && (Method == "POST" || Method == "PUT")) {
      start();
      handled = true;
    }
    return handled;
  });
}

void TRESTCommenSendObject::AnswerJobStatus(const std::string& jobID) {
  StartAnswer();
  int progress = 0;
  std::string message;
  // An unknown ID is no HTTP error: "ABC" gives status 200 with progress 0 and the text below.
  if (!MaintenanceThreadManager().GetThreadProgress(jobID, progress, message)) {
    progress = 0;
    message = "Unable to find status for email with ID " + jobID + ".";
  }
  auto dataset = TJSONWriterValue::Object();
  dataset.Add("sendstatus", TJSONWriterValue::String(message));
  dataset.Add("progress", TJSONWriterValue::Integer(progress));
  ResultString = JobServiceDocument("dataset", std::move(dataset));
  HttpStatus = htOK;
}

void TRESTCommonDICOMSendObject::AnswerReceivers() {
  StartAnswer();
  auto rows = SelectJobReceivers(*DB, RequestParam("usertype"));
  auto list = TJSONWriterValue::Array();
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    auto entry = TJSONWriterValue::Object();
    entry.Add("id", TJSONWriterValue::String(RowFieldText(row, "ID")));
    entry.Add("dispname", TJSONWriterValue::String(JobReceiverCaption(row)));
    list.Push(std::move(entry));
  }
  ResultString = JobServiceDocument("datasets", std::move(list));
  HttpStatus = htOK;
}

TRESTDICOMSendObject::TRESTDICOMSendObject() { Name = "dicomsend"; }

THtmlObjectErrors TRESTDICOMSendObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return DispatchJobRequest(
      functionName,
      [&] {
        if (functionName != "receivers") return false;
        AnswerReceivers();
        return true;
      },
      [&] { StartSendJob(); });
}

void TRESTDICOMSendObject::StartSendJob() {
  // The whole body is read before the job exists, so a bad one raises with no job registered. Both
  // UID lists must be present, though they may be empty.
  const nlohmann::json dataset = JobDataset();
  const std::string receiver = JobReceiverID(dataset);
  const std::vector<std::string> instances = JobUIDList(dataset, "instanceuids");
  const std::vector<std::string> series = JobUIDList(dataset, "seriesuids");

  const std::string jobID = NewJobID();
  auto job = std::make_shared<TSendDicomThread>(jobID);
  job->SetDBInterface(DB);
  job->SetStorageControler(StorageControler);
  job->SetCallingAETitle(Settings().GetDicomAETitle());
  job->SetTlsOptions(SendJobTlsOptions());
  job->SetUserID(Session->UserID);
  job->SetFullRead(HasSessionRight("pacs_fullread"));
  job->SetAccessRules(Session->AccessRules);
  job->SetReceiverID(receiver);
  for (const auto& uid : instances) job->AddItem(slitInstnceUID, uid);
  for (const auto& uid : series) job->AddItem(slitSeriesUID, uid);
  // Registered before it starts and before the ID is answered, so the client's first status
  // request can already find the job.
  MaintenanceThreadManager().AddThread(job);
  job->SetWaitForData(false);
  job->Start();
  StartAnswer();
  // The answer doesn't wait for the sending; failures during it show up in the job's status text.
  SetIDResult(jobID, htCreated);
}

}  // namespace vexo
