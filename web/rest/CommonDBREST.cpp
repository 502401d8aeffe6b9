#include "web/rest/CommonDBREST.h"

#include "web/HttpBody.h"

namespace vexo {

void TCommonDBRESTHtmlObject::StartAnswer() {
  ContentType = BranchContentType;
  ResultType = hrString;
}

void TCommonDBRESTHtmlObject::SetFailure(TFailureCode code, THttpStatus status, const std::string& detail) {
  StartAnswer();
  ResultString = Comunication->EncodeError(code, detail);
  HttpStatus = status;
}

void TCommonDBRESTHtmlObject::SetIDResult(const std::string& id, THttpStatus status) {
  ResultString = Comunication->EncodeID(id);
  HttpStatus = status;
}

std::string TCommonDBRESTHtmlObject::EncodeValue(const std::string& name, const std::string& value) {
  return Comunication->EncodeValue(name, value);
}

std::string TCommonDBRESTHtmlObject::RequestParam(const char* name) const {
  return Params ? Params->Value(name) : "";
}

}  // namespace vexo
