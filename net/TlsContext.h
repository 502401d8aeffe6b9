#pragma once
// TLS contexts over OpenSSL 3 for both sides of a connection. Every context
// requires at least TLS 1.2 and keeps the system's security level and ciphers.
#include <string>

struct ssl_ctx_st;

namespace vexo {

// What a listener needs for TLS. File names are used as given.
struct TTlsServerConfig {
  std::string CertificateFile;  // PEM: server certificate followed by its chain
  std::string PrivateKeyFile;   // PEM: private key, plain or protected by KeyPassword
  std::string KeyPassword;      // pass phrase of the key; empty when it has none
  std::string DHFile;           // PEM "DH PARAMETERS"; empty for none
  std::string CAFile;           // trusted CAs for client certificates; empty for none
  std::string CAPath;           // directory of trusted CAs (hashed names); empty for none
};

// Makes a server context. When CAFile or CAPath is set, every client must present
// a certificate that verifies against them. Returns nullptr and a reason in error
// when a file cannot be loaded, the pass phrase is wrong or the key does not match.
// The caller frees the context with FreeSslCtx.
ssl_ctx_st* CreateServerSslCtx(const TTlsServerConfig& config, std::string& error);
void FreeSslCtx(ssl_ctx_st* ctx);

// The OpenSSL pass-phrase callback: copies the pass phrase (userdata, a
// const std::string*; none gives an empty one), cut to size - 1 characters,
// with a terminating zero into buf; returns its length.
int KeyPasswordCallback(char* buf, int size, int rwflag, void* userdata);

// What a client needs for TLS.
struct TTlsClientOptions {
  // The name sent as SNI and that the server certificate must match; empty: the
  // host given to Connect. An IP address is matched against the certificate's IP
  // entries and not sent as SNI.
  std::string ServerName;
  std::string CAFile;  // PEM bundle of trusted CAs; empty: the system's store
  // PEM file of the one certificate the server must present. When set it replaces
  // the chain, validity and name checks: the server's own certificate must equal
  // it, byte for byte (for a program of the same host that reads the server's
  // certificate file, where a self-signed certificate without the address is usual).
  std::string PinnedCertificateFile;
  // Client certificate for servers that ask for one (mutual TLS); optional.
  std::string CertificateFile, PrivateKeyFile, KeyPassword;
};

// Makes a client context that verifies the server's chain (or its pinned
// certificate); nullptr and a reason in error when a file cannot be loaded.
ssl_ctx_st* CreateClientSslCtx(const TTlsClientOptions& options, std::string& error);

// Takes the queued OpenSSL errors as one text (oldest first); empty when none.
std::string TakeTlsErrors();

}  // namespace vexo
