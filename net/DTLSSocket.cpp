/*
 * Sets up OpenSSL contexts for both ends of DTLS, runs a client connection that sends, and keeps
 * server connections that share one listening socket. The client goes from UDP connect through a
 * handshake loop to SSL_write, with sending and teardown under one mutex. On the server side each
 * datagram is written to a memory BIO, OpenSSL consumes it from there, and replies leave through
 * the listening handle. OpenSSL's per-thread error queue is cleared around the calls, because
 * SSL_get_error looks at it and a stale entry would distort the result.
 */
#include "net/DTLSSocket.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

#include "net/TlsContext.h"
#include "base/Crypto.h"

namespace vexo {

namespace {

constexpr long kDatagramTimeoutUs = 250000;  // each wait of the BIO for the peer

const std::string& CookieSecret() {
  // Made on first use and then kept, since a cookie can be verified only under the secret that
  // produced it.
  static const std::string secret = RandomBytes(32);
  return secret;
}

bool MakeCookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
  // The app data is the pointer stored by SetDTLSCookiePeer; without it no cookie can be made or
  // verified. Hashing the peer key binds the cookie to that sender.
  auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
  if (!key) return false;
  const std::string& secret = CookieSecret();
  return HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(key->data()), key->size(), cookie, len) != nullptr;
}

int GenerateCookie(SSL* ssl, unsigned char* cookie, unsigned int* len) { return MakeCookie(ssl, cookie, len) ? 1 : 0; }

int VerifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The lengths must agree before the comparison, so a cookie shorter than the 32 bytes of SHA-256
  // is refused without reading past its end. CRYPTO_memcmp takes the same time wherever the bytes
  // differ.
  if (!MakeCookie(ssl, expected, &n) || n != len) return 0;
  return CRYPTO_memcmp(expected, cookie, n) == 0 ? 1 : 0;
}

SSL_CTX* NewDTLSContext(const SSL_METHOD* method) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  // A datagram has to be read whole, because whatever a read leaves behind is lost.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

// Loads the certificate chain and its key; the pass phrase is handed to OpenSSL's
// callback only for the load, so that no daemon ever prompts on a terminal.
const char* LoadCertificateAndKey(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile,
                                  const std::string& keyPassword) {
  SSL_CTX_set_default_passwd_cb(ctx, KeyPasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&keyPassword));
  // Stays null on success, otherwise names the first step that failed. A readable key that does
  // not belong to the certificate counts as a key failure.
  const char* failed = nullptr;
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    failed = "SslCtxUseCertificateChainFile";
  else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
           SSL_CTX_check_private_key(ctx) != 1)
    failed = "SslCtxUsePrivateKeyFile";
  // The context outlives this call and must not keep a pointer to the caller's string.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  return failed;
}

}  // namespace

// Only the pointer is stored, so the string must live as long as ssl.
void SetDTLSCookiePeer(ssl_st* ssl, const std::string* peerKey) { SSL_set_app_data(ssl, const_cast<std::string*>(peerKey)); }

ssl_ctx_st* CreateDTLSContext(const std::string& certFile, const std::string& keyFile,
                              const std::string& keyPassword, const std::string& caFile) {
  SSL_CTX* ctx = NewDTLSContext(DTLS_client_method());
  if (!ctx) throw EDTLSException("SSL_CTX_new");
  const char* failed = LoadCertificateAndKey(ctx, certFile, keyFile, keyPassword);
  if (!failed) {
    int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                            : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
    if (ok != 1) failed = "SslCtxLoadVerifyLocations";
  }
  if (failed) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    throw EDTLSException(failed);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

ssl_ctx_st* CreateDTLSServerContext(const std::string& certFile, const std::string& keyFile,
                                    const std::string& keyPassword, const std::string& caFile,
                                    const std::string& caPath, std::string& error) {
  SSL_CTX* ctx = NewDTLSContext(DTLS_server_method());
  if (!ctx) {
    error = "SSL_CTX_new: " + TakeTlsErrors();
    return nullptr;
  }
  const char* failed = nullptr;
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
    failed = "SslCtxLoadVerifyLocations";
  if (!failed && !caPath.empty() && SSL_CTX_load_verify_locations(ctx, nullptr, caPath.c_str()) != 1)
    failed = "SslCtxLoadVerifyLocations";
  if (!failed) failed = LoadCertificateAndKey(ctx, certFile, keyFile, keyPassword);
  if (failed) {
    // The details are collected first, so that the reason in error covers the failed step and not
    // the cleanup.
    std::string detail = TakeTlsErrors();
    error = detail.empty() ? failed : std::string(failed) + ": " + detail;
    SSL_CTX_free(ctx);
    return nullptr;
  }
  bool verify = !caFile.empty() || !caPath.empty();
  // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag makes
  // the handshake fail. With neither caFile nor caPath set, no certificate is requested.
  SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cookie_generate_cb(ctx, GenerateCookie);
  SSL_CTX_set_cookie_verify_cb(ctx, VerifyCookie);
  return ctx;
}

// ---- TDTLSSocket ----

TDTLSSocket::~TDTLSSocket() { CloseSocket(); }

bool TDTLSSocket::Connect(const std::string& ip, const std::string& port, long timeoutMs) {
  CloseSocket();
  if (!sslCtx_) {
    lastError_ = 1;
    return false;
  }
  if (!TUDPBlockSocket::Connect(ip, port)) return false;
  lastError_ = 1;  // any failure below is a failed handshake
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof(peer);
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return false;
  ssl_ = SSL_new(sslCtx_);
  if (!ssl_) return false;
  // BIO_NOCLOSE leaves the descriptor to the socket, which closes it in Close after the SSL object
  // is gone.
  BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
  if (!bio) {
    CloseSocket();
    return false;
  }
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
  // Limits each blocking wait to a quarter of a second, so that SSL_connect comes back to the loop
  // below, where the deadline is checked.
  timeval tv{0, kDatagramTimeoutUs};
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_SEND_TIMEOUT, 0, &tv);
  // The SSL object now owns the BIO, and SSL_free releases it too.
  SSL_set_bio(ssl_, bio, bio);
  // The server must prove it is the peer asked for: its certificate names the address.
  in6_addr probe{};
  // The buffer only tests the syntax; an in6_addr has room for either address family. A literal
  // address is matched against the certificate's IP entries, anything else against its host names.
  if (inet_pton(AF_INET, ip.c_str(), &probe) == 1 || inet_pton(AF_INET6, ip.c_str(), &probe) == 1)
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), ip.c_str());
  else
    SSL_set1_host(ssl_, ip.c_str());
  SSL_set_connect_state(ssl_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int err = SSL_get_error(ssl_, rc);
    // Want-read and want-write mean that the handshake is merely unfinished. Any other error, or
    // the deadline, ends the attempt.
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && std::chrono::steady_clock::now() < deadline) {
      DTLSv1_handle_timeout(ssl_);  // retransmits the last flight when its timer ran out
      continue;
    }
    ERR_clear_error();
    CloseSocket();
    lastError_ = 1;
    return false;
  }
  lastError_ = 0;
  return true;
}

int TDTLSSocket::MaxPayload() {
  std::lock_guard<std::mutex> g(lock_);
  if (!ssl_) return 0;
  size_t mtu = DTLS_get_data_mtu(ssl_);
  size_t limit = SSL3_RT_MAX_PLAIN_LENGTH;  // one record carries at most this much
  // An unknown MTU (0) and one above the record limit both give 16384; a data MTU of 1400 stays
  // 1400.
  if (mtu == 0 || mtu > limit) mtu = limit;
  return static_cast<int>(mtu);
}

int TDTLSSocket::SendBuffer(const void* buf, size_t len) {
  // An SSL object must not be used by two threads at once. CloseSocket takes the same lock, so
  // ssl_ cannot be freed during a send.
  std::lock_guard<std::mutex> g(lock_);
  lastError_ = 0;
  if (!ssl_) {
    lastError_ = EBADF;
    return -1;
  }
  int rc, err;
  // OpenSSL requires an interrupted SSL_write to be repeated with the same arguments, hence the
  // loop around the unchanged buffer.
  do {
    ERR_clear_error();
    rc = SSL_write(ssl_, buf, static_cast<int>(len));
    err = SSL_get_error(ssl_, rc);
  } while (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE);
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (err != SSL_ERROR_NONE) {
    lastError_ = err;
    ERR_clear_error();
    return -1;
  }
  return rc;
}

int TDTLSSocket::RecvBuffer(void*, size_t) {
  throw EVexoException("This class (TDTLSSocket) is only intented to send data!");
}

void TDTLSSocket::CloseSocket() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (ssl_) {
      // The close-notify needs the descriptor, so this runs before Close. The call does not wait
      // for the peer's reply, and the null pointer afterwards makes a second CloseSocket skip this
      // part.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  Close();
}

}  // namespace vexo

// ---- TDTLSSessionTable ----

namespace vexo {

// The state of one sender. The table holds it by unique_ptr, so the address of key, which the SSL
// object keeps as its app data, does not change when the session moves into the map.
struct TDTLSSessionTable::TSession {
  std::string key;  // also the cookie's input; lives as long as ssl
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // the sender's datagrams, written by Feed
  bool established = false;
  ~TSession() {
    if (ssl) {
      // Marks both directions as closed without sending anything to the peer. SSL_free then
      // releases the two BIOs as well.
      SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      SSL_free(ssl);
    }
  }
};

TDTLSSessionTable::TDTLSSessionTable(ssl_ctx_st* ctx, int listenHandle) : ctx_(ctx), handle_(listenHandle) {}

TDTLSSessionTable::~TDTLSSessionTable() = default;

bool TDTLSSessionTable::Established(const std::string& key) const {
  auto it = sessions_.find(key);
  return it != sessions_.end() && it->second->established;
}

ssl_st* TDTLSSessionTable::NewSession(TSession& session, const void* from) {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return nullptr;
  BIO* rbio = BIO_new(BIO_s_mem());
  // All sessions write through the one listening handle, each to its own peer; BIO_NOCLOSE keeps
  // that handle open when a session ends.
  BIO* wbio = BIO_new_dgram(handle_, BIO_NOCLOSE);
  if (!rbio || !wbio) {
    // BIO_free accepts null, so it does not matter which of the two is missing. Up to SSL_set_bio
    // they are freed here, after it by the SSL object.
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_mem_eof_return(rbio, -1);  // empty: "want read", not end of file
  BIO_dgram_set_peer(wbio, from);
  SSL_set_bio(ssl, rbio, wbio);
  // Datagrams reach this connection through the listener, not the socket, so the
  // path MTU cannot be asked of the socket; loopback and LANs carry 1500 bytes.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl, 1500);
  SSL_set_accept_state(ssl);
  SetDTLSCookiePeer(ssl, &session.key);
  session.ssl = ssl;
  session.rbio = rbio;
  return ssl;
}

// Destroys the session, so references to it are dead afterwards; Feed returns right after calling
// this.
void TDTLSSessionTable::Drop(const std::string& key) { sessions_.erase(key); }

void TDTLSSessionTable::Feed(const std::string& key, const void* from, const std::string& datagram,
                             std::vector<std::string>& payloads) {
  if (datagram.empty()) return;
  ERR_clear_error();
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    // Unknown sender: answer statelessly until it returns a valid cookie.
    auto session = std::make_unique<TSession>();
    // Set before NewSession, which hands the key's address to the cookie callbacks.
    session->key = key;
    if (!NewSession(*session, from)) return;
    BIO_write(session->rbio, datagram.data(), static_cast<int>(datagram.size()));
    BIO_ADDR* client = BIO_ADDR_new();
    // A first ClientHello has no cookie: a HelloVerifyRequest goes out, rc is 0 and the temporary
    // session dies on return. The repeated ClientHello meets a fresh session, yet its cookie
    // verifies because it depends only on the key and the process secret; rc is 1 and the session
    // is stored.
    int rc = DTLSv1_listen(session->ssl, client);
    BIO_ADDR_free(client);
    ERR_clear_error();
    if (rc <= 0) return;  // a HelloVerifyRequest went out, or the datagram was no ClientHello
    it = sessions_.emplace(key, std::move(session)).first;
  } else {
    BIO_write(it->second->rbio, datagram.data(), static_cast<int>(datagram.size()));
  }
  TSession& s = *it->second;
  // A session stored just now continues here in the same call, so SSL_accept answers the
  // ClientHello that carried the cookie. Once established, it goes on to the read loop.
  if (!s.established) {
    int rc = SSL_accept(s.ssl);
    if (rc == 1) {
      s.established = true;
    } else {
      int err = SSL_get_error(s.ssl, rc);
      ERR_clear_error();
      // Wanting more is normal between flights, so the session stays for the sender's next
      // datagram.
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) Drop(key);
      return;
    }
  }
  // Larger than the 16384 bytes a record can carry, so one SSL_read returns a record whole and
  // payload boundaries are kept. The loop is there because a datagram may hold several records.
  std::string buf(65536, '\0');
  for (;;) {
    int rc = SSL_read(s.ssl, buf.data(), static_cast<int>(buf.size()));
    if (rc > 0) {
      payloads.emplace_back(buf.data(), static_cast<size_t>(rc));
      continue;
    }
    int err = SSL_get_error(s.ssl, rc);
    ERR_clear_error();
    // The usual way out is want-read, once the memory BIO is empty, and that keeps the session.
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) Drop(key);
    return;
  }
}

void TDTLSSessionTable::Tick() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    TSession& s = *it->second;
    // The result is 0 while the timer still runs and 1 after a retransmission; just a negative one
    // drops the session. Established sessions are left alone.
    if (!s.established && DTLSv1_handle_timeout(s.ssl) < 0) {
      ERR_clear_error();
      it = sessions_.erase(it);  // the handshake gave up after its retransmissions
    } else {
      ++it;
    }
  }
}

}  // namespace vexo
