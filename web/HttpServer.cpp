/*
 * Builds the listener's workers: each gets the request limits and two callbacks that hold a plain
 * pointer to this server, so a request runs through the virtual ProcessResquest.
 */
#include "web/HttpServer.h"

namespace vexo {

THttpServer::THttpServer() {
  SetPort("80");
  SetMaxThreads(128);
}

THttpServer::~THttpServer() {
  // A derived part is already destroyed here, so a class that overrides ProcessResquest stops the
  // server in its own destructor.
  if (Active()) StopServer();
}

std::unique_ptr<TBlockSocketServerThrd> THttpServer::GetServerThread() {
  auto thrd = std::make_unique<THttpThrd>();
  thrd->Limits = limits_;
  // Bound through the virtual call, so a derived server's override is the one called.
  thrd->OnProcessResquest = [this](THttpThrd& t, const std::string& method, const std::string& uri) {
    return ProcessResquest(t, method, uri);
  };
  thrd->OnRefusing = [this] { return RefusingRequests(); };
  return thrd;
}

THttpStatus THttpServer::ProcessResquest(THttpThrd& thrd, const std::string&, const std::string&) {
  static const std::string kPage =
      "<html><body>Override the funtion ProcessResquest to process http requests</body></html>";
  thrd.ResponseBody->WriteBuffer(kPage.data(), static_cast<int64_t>(kPage.size()));
  return htOK;
}

}  // namespace vexo
