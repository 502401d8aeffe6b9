#pragma once
// The base of every REST service object: it holds (not owns) the encoder and the
// media type of the branch the request came through, and answers through them.
#include <string>

#include "web/HtmlObject.h"
#include "web/rest/RESTComunication.h"

namespace vexo {

class TCommonDBRESTHtmlObject : public THtmlObject {
 public:
  TCommonDBRESTHtmlObject() = default;

  // Set by the branch before routing; the encoder stays the branch's.
  void SetComunication(TRESTComunication* comunication) {
    if (Comunication != comunication) Comunication = comunication;
  }
  void SetBranchContentType(const std::string& contentType) {
    if (BranchContentType != contentType) BranchContentType = contentType;
  }

  TRESTComunication* Comunication = nullptr;
  std::string BranchContentType;

 protected:
  // A string answer of the branch's media type (status left as it is).
  void StartAnswer();
  // A failure answer: the encoded failure with the status.
  void SetFailure(TFailureCode code, THttpStatus status, const std::string& detail);
  // The encoded identifier with the status (the caller started the answer).
  void SetIDResult(const std::string& id, THttpStatus status);
  std::string EncodeValue(const std::string& name, const std::string& value);
  // The request parameter of that name; "" when absent.
  std::string RequestParam(const char* name) const;
};

}  // namespace vexo
