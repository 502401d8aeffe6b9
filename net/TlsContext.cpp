#include "net/TlsContext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace vexo {

std::string TakeTlsErrors() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

int KeyPasswordCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  if (!buf || size <= 0) return 0;
  std::string password;
  if (userdata) password = *static_cast<const std::string*>(userdata);
  if (password.size() > static_cast<size_t>(size - 1)) password.resize(size - 1);
  std::memcpy(buf, password.data(), password.size());
  buf[password.size()] = '\0';
  return static_cast<int>(password.size());
}

void FreeSslCtx(ssl_ctx_st* ctx) {
  if (ctx) SSL_CTX_free(ctx);
}

namespace {

// A failed step: its name and what OpenSSL queued for it.
bool Fail(std::string& error, const std::string& step) {
  std::string detail = TakeTlsErrors();
  error = detail.empty() ? step : step + ": " + detail;
  return false;
}

SSL_CTX* NewContext(const SSL_METHOD* method, std::string& error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) {
    Fail(error, "SSL_CTX_new");
    return nullptr;
  }
  // Older protocols are refused; the security level and ciphers stay the system's.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// Loads a certificate chain and its key, asking for the pass phrase through
// KeyPasswordCallback; the callback's user data is cleared again afterwards,
// so that the context never points at the caller's string.
bool LoadCertificateAndKey(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile,
                           const std::string& password, std::string& error) {
  SSL_CTX_set_default_passwd_cb(ctx, KeyPasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&password));
  bool ok = true;
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    ok = Fail(error, "SslCtxUseCertificateChainFile");
  else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    ok = Fail(error, "SslCtxUsePrivateKeyFile");
  else if (SSL_CTX_check_private_key(ctx) != 1)
    ok = Fail(error, "Private key does not match the certificate public key");
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  return ok;
}

// Reads DH parameters from a PEM file. False when the file cannot be read; a file
// that holds no DH parameters is not an error (no parameters are set).
bool LoadDHParameters(SSL_CTX* ctx, const std::string& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream data;
  if (in) data << in.rdbuf();
  if (!in || in.bad()) {
    error = "Unable to read DH parameters from " + file;
    return false;
  }
  std::string bytes = data.str();
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (!bio) return Fail(error, "BIO_new_mem_buf");
  EVP_PKEY* params = PEM_read_bio_Parameters(bio, nullptr);
  BIO_free_all(bio);
  if (!params || !EVP_PKEY_is_a(params, "DH")) {
    EVP_PKEY_free(params);
    ERR_clear_error();
    return true;
  }
  if (SSL_CTX_set0_tmp_dh_pkey(ctx, params) != 1) {  // takes the key on success only
    EVP_PKEY_free(params);
    return Fail(error, "SSL_CTX_set0_tmp_dh_pkey");
  }
  return true;
}

}  // namespace

ssl_ctx_st* CreateServerSslCtx(const TTlsServerConfig& config, std::string& error) {
  SSL_CTX* ctx = NewContext(TLS_server_method(), error);
  if (!ctx) return nullptr;
  bool ok = true;
  // Connections end without waiting for the peer's close-notify.
  SSL_CTX_set_quiet_shutdown(ctx, 1);
  if (!config.CAFile.empty() && SSL_CTX_load_verify_locations(ctx, config.CAFile.c_str(), nullptr) != 1)
    ok = Fail(error, "SslCtxLoadVerifyLocations");
  if (ok && !config.CAPath.empty() &&
      SSL_CTX_load_verify_locations(ctx, nullptr, config.CAPath.c_str()) != 1)
    ok = Fail(error, "SslCtxLoadVerifyLocations");
  if (ok && !config.DHFile.empty()) ok = LoadDHParameters(ctx, config.DHFile, error);
  if (ok)
    ok = LoadCertificateAndKey(ctx, config.CertificateFile, config.PrivateKeyFile, config.KeyPassword, error);
  if (ok) {
    // With trusted CAs configured, a client must present a certificate that
    // verifies against them; one without a certificate is refused.
    bool verify = !config.CAFile.empty() || !config.CAPath.empty();
    SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
                       nullptr);
    SSL_CTX_set_verify_depth(ctx, 1);
    static const unsigned char kSessionContext[4] = {1, 0, 0, 0};
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext));
  }
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

namespace {

// The pinned certificate of a client context, freed with the context.
int PinnedCertIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        X509_free(static_cast<X509*>(ptr));
      });
  return index;
}

// Replaces the chain verification: the server's certificate must be the pinned one.
int VerifyPinned(X509_STORE_CTX* store, void* arg) {
  X509* presented = X509_STORE_CTX_get0_cert(store);
  const bool same = presented && arg && X509_cmp(presented, static_cast<X509*>(arg)) == 0;
  X509_STORE_CTX_set_error(store, same ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
  return same ? 1 : 0;
}

bool LoadPinnedCertificate(SSL_CTX* ctx, const std::string& file, std::string& error) {
  BIO* bio = BIO_new_file(file.c_str(), "r");
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) return Fail(error, "Unable to load pinned certificate " + file);
  SSL_CTX_set_ex_data(ctx, PinnedCertIndex(), cert);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPinned, cert);
  return true;
}

}  // namespace

ssl_ctx_st* CreateClientSslCtx(const TTlsClientOptions& options, std::string& error) {
  SSL_CTX* ctx = NewContext(TLS_client_method(), error);
  if (!ctx) return nullptr;
  bool ok = true;
  if (!options.PinnedCertificateFile.empty()) {
    ok = LoadPinnedCertificate(ctx, options.PinnedCertificateFile, error);
  } else if (!options.CAFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, options.CAFile.c_str(), nullptr) != 1)
      ok = Fail(error, "Unable to load CA file " + options.CAFile);
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ok = Fail(error, "Unable to load the system's trusted certificates");
  }
  if (ok && (!options.CertificateFile.empty() || !options.PrivateKeyFile.empty()))
    ok = LoadCertificateAndKey(ctx, options.CertificateFile, options.PrivateKeyFile, options.KeyPassword,
                               error);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace vexo
