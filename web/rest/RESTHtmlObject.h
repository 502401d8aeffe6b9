#pragma once
// The REST tree below "/rest": the root and its two format branches, "xml" and
// "json". A branch mounts the services (only "login" without a session), hands
// each its encoder and media type, and routes by the next path segment. A
// segment that names no mounted service is answered by the branch: 401 without
// a session, 501 with one.
//
// URLs read /rest/<format>/<service>/<function>[/<rest>][?<parameters>].
#include <memory>
#include <string>

#include "web/HtmlObject.h"
#include "web/rest/RESTJSONComunication.h"
#include "web/rest/RESTXMLComunication.h"

namespace vexo {

class TNewSessionCache;

class TRESTHtmlObject : public THtmlObject {
 public:
  explicit TRESTHtmlObject(TNewSessionCache& sessions);
  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;

 private:
  TNewSessionCache& sessions_;
};

// What both branches share; the branch owns its encoder.
class TRESTBranchHtmlObject : public THtmlObject {
 public:
  TRESTBranchHtmlObject(TNewSessionCache& sessions, std::string name, std::unique_ptr<TRESTComunication> comunication,
                        std::string contentType);
  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  TRESTComunication& Comunication() { return *comunication_; }
  const std::string& BranchContentType() const { return contentType_; }

 private:
  void MountServices();
  TNewSessionCache& sessions_;
  std::unique_ptr<TRESTComunication> comunication_;
  std::string contentType_;
};

class TRESTJSONHtmlObject : public TRESTBranchHtmlObject {
 public:
  explicit TRESTJSONHtmlObject(TNewSessionCache& sessions);
};

class TRESTXMLHtmlObject : public TRESTBranchHtmlObject {
 public:
  explicit TRESTXMLHtmlObject(TNewSessionCache& sessions);
};

// Registers the family "rest" with the web dispatch; its login opens sessions in
// sessions (the cache the web servers use).
void RegisterRESTFamily(TNewSessionCache& sessions);

}  // namespace vexo
