/*
 * Builds the object tree that answers REST requests, with one branch for XML and one for JSON. The
 * root adds both branches while handling a request, and a branch then adds its services, depending
 * on whether there is a session. The branches share their code and differ in name, encoder and
 * content type. Services derived from the common database class get the branch's encoder and
 * content type before the base class carries on with the request, so children must be added first.
 */
#include "web/rest/RESTHtmlObject.h"

#include "web/HttpHeaders.h"
#include "web/WebServer.h"
#include "web/rest/AdminREST.h"
#include "web/rest/CommonDBREST.h"
#include "web/rest/DicomPrintREST.h"
#include "web/rest/DicomSendREST.h"
#include "web/rest/EMailREST.h"
#include "web/rest/HangProtREST.h"
#include "web/rest/LoginREST.h"
#include "web/rest/PacsREST.h"
#include "web/rest/RisREST.h"
#include "web/rest/UserSettingsREST.h"

namespace vexo {

TRESTHtmlObject::TRESTHtmlObject(TNewSessionCache& sessions) : sessions_(sessions) { Name = "rest"; }

THtmlObjectErrors TRESTHtmlObject::HandleRequest(THttpThrd* thrd) {
  AddChild(std::make_unique<TRESTXMLHtmlObject>(sessions_));
  AddChild(std::make_unique<TRESTJSONHtmlObject>(sessions_));
  return THtmlObject::HandleRequest(thrd);
}

TRESTBranchHtmlObject::TRESTBranchHtmlObject(TNewSessionCache& sessions, std::string name,
                                             std::unique_ptr<TRESTComunication> comunication,
                                             std::string contentType)
    : sessions_(sessions), comunication_(std::move(comunication)), contentType_(std::move(contentType)) {
  Name = std::move(name);
}

void TRESTBranchHtmlObject::MountServices() {
  // Login is mounted without a session, since a client needs it to obtain one.
  AddChild(std::make_unique<TLoginRESTHtmlObject>(sessions_));
  // The services of a logged-in client, in the order of the REST interface's table.
  if (!Session) return;
  AddChild(std::make_unique<TPacsRESTHtmlObject>());
  AddChild(std::make_unique<TRisRESTHtmlObject>());
  AddChild(std::make_unique<THangProtRESTHtmlObject>());
  AddChild(std::make_unique<TAdminRESTHtmlObject>());
  AddChild(std::make_unique<TUserSettingsRESTHtmlObject>());
  AddChild(std::make_unique<TRESTDICOMSendObject>());
  // Printing answers a JSON job id and a JPEG preview: the JSON branch only.
  if (Name == "json") AddChild(std::make_unique<TRESTDICOMPrintObject>());
  // The e-mail service answers JSON only.
  if (Name == "json") AddChild(std::make_unique<TRESTEMailSendObject>());
}

THtmlObjectErrors TRESTBranchHtmlObject::HandleRequest(THttpThrd* thrd) {
  if (ResponseHeader) ResponseHeader->SetCacheControl("no-cache");
  MountServices();
  for (auto& child : Children) {
    // Children of other classes are skipped and get neither encoder nor content type from here.
    auto* service = dynamic_cast<TCommonDBRESTHtmlObject*>(child.get());
    if (!service) continue;
    // The service gets a bare pointer; the branch stays the owner and must outlive its use.
    service->SetComunication(comunication_.get());
    service->SetBranchContentType(contentType_);
  }
  return THtmlObject::HandleRequest(thrd);
}

// The function name is ignored: whatever was asked for, the answer is an error in the branch's
// format, 501 with a session and 401 without. The return value is heNone either way, so the
// failure shows in the status and the body.
THtmlObjectErrors TRESTBranchHtmlObject::CallFunctionAndSetResultType(const std::string&) {
  ContentType = contentType_;
  ResultType = hrString;
  if (Session) {
    ResultString = comunication_->EncodeError(fcNotImplemented, "Not implemented - URL: " + Path);
    HttpStatus = htNotImplemented;
  } else {
    ResultString = comunication_->EncodeError(fcUnauthorized, "No valid session found!");
    HttpStatus = htUnauthorized;
  }
  return heNone;
}

// The name does more than label the branch: MountServices compares it with "json" to decide on
// printing and e-mail.
TRESTJSONHtmlObject::TRESTJSONHtmlObject(TNewSessionCache& sessions)
    : TRESTBranchHtmlObject(sessions, "json", std::make_unique<TRESTJSONComunication>(), "application/json") {}

TRESTXMLHtmlObject::TRESTXMLHtmlObject(TNewSessionCache& sessions)
    : TRESTBranchHtmlObject(sessions, "xml", std::make_unique<TRESTXMLComunication>(), "text/xml") {}

void RegisterRESTFamily(TNewSessionCache& sessions) {
  // The session cache is captured by reference and must outlive the registration. Each call
  // creates a new root, which suits HandleRequest adding its branches anew each time.
  WebPageFamilies().Register("rest", [&sessions](TDynamicHtmlObject*) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRESTHtmlObject>(sessions);
  });
}

}  // namespace vexo
