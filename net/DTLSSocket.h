#pragma once
// DTLS for the UDP peer transport: the contexts of both sides and the client
// socket that sends datagrams through a DTLS connection to one peer.
//
// Every context requires DTLS 1.2 or later and keeps OpenSSL's default options.
// Servers answer a new sender's first ClientHello with a stateless cookie
// (HelloVerifyRequest), so a spoofed address cannot make them keep state.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/UDPSocket.h"
#include "base/Exceptions.h"

struct ssl_ctx_st;
struct ssl_st;

namespace vexo {

VEXO_DECLARE_EXCEPTION(EDTLSException, EVexoException);

// The client context of DTLS sockets: presents certFile/keyFile (mutual TLS; the
// key may be protected by keyPassword) and verifies the server against caFile, or
// the system's store when caFile is empty. Throws EDTLSException with the failing
// step's text ("SslCtxUseCertificateChainFile", "SslCtxUsePrivateKeyFile",
// "SslCtxLoadVerifyLocations"). The caller frees it with FreeSslCtx.
ssl_ctx_st* CreateDTLSContext(const std::string& certFile, const std::string& keyFile,
                              const std::string& keyPassword, const std::string& caFile);

// The server context of a DTLS listener: its certificate and key, and, when caFile
// or caPath is set, client certificates that must verify against them. nullptr and
// a reason in error on failure.
ssl_ctx_st* CreateDTLSServerContext(const std::string& certFile, const std::string& keyFile,
                                    const std::string& keyPassword, const std::string& caFile,
                                    const std::string& caPath, std::string& error);

// Cookie callbacks for DTLS servers: the cookie is an HMAC of the session's peer
// key (set with SetDTLSCookiePeer) under a secret made once per process.
void SetDTLSCookiePeer(ssl_st* ssl, const std::string* peerKey);

// A UDP socket that only sends, through a DTLS connection to one peer.
class TDTLSSocket : public TUDPBlockSocket {
 public:
  TDTLSSocket() = default;
  ~TDTLSSocket() override;

  void SetSslCtx(ssl_ctx_st* ctx) { sslCtx_ = ctx; }  // not owned
  // Connects to ip:port and runs the handshake within timeoutMs. The server's
  // certificate must verify and name the address connected to. False on failure
  // (LastError 1 when the handshake failed).
  bool Connect(const std::string& ip, const std::string& port, long timeoutMs = 5000);
  // Sends one datagram through DTLS; thread-safe. The bytes sent, 0 when the peer
  // closed the connection, -1 on another error.
  int SendBuffer(const void* buf, size_t len) override;
  // Largest payload one SendBuffer carries.
  int MaxPayload();
  // Throws: this socket never reads ("This class (TDTLSSocket) is only intented to send data!").
  int RecvBuffer(void* buf, size_t len);
  // Ends the DTLS connection (close-notify) and closes the socket.
  void CloseSocket();

 private:
  ssl_ctx_st* sslCtx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::mutex lock_;  // held around each send
};

// The server side of DTLS for a listener that reads every datagram of its socket
// itself: one DTLS connection per sender, fed with that sender's datagrams, and
// answering through the listening socket. A sender gets state here only after it
// has returned a valid cookie. Used by the listener thread alone.
class TDTLSSessionTable {
 public:
  TDTLSSessionTable(ssl_ctx_st* ctx, int listenHandle);
  ~TDTLSSessionTable();
  TDTLSSessionTable(const TDTLSSessionTable&) = delete;
  TDTLSSessionTable& operator=(const TDTLSSessionTable&) = delete;

  // Feeds one datagram from the sender whose address is from (a sockaddr) and
  // whose key is key; the application data it completes is appended to payloads.
  // A failed handshake, an error or a close-notify ends the sender's connection;
  // its next datagram starts a new handshake.
  void Feed(const std::string& key, const void* from, const std::string& datagram, std::vector<std::string>& payloads);
  // Retransmits handshake flights whose timer ran out; drops stalled handshakes.
  void Tick();
  size_t Count() const { return sessions_.size(); }
  bool Established(const std::string& key) const;

 private:
  struct TSession;
  ssl_st* NewSession(TSession& session, const void* from);
  void Drop(const std::string& key);

  ssl_ctx_st* ctx_;
  int handle_;
  std::map<std::string, std::unique_ptr<TSession>> sessions_;
};

}  // namespace vexo
