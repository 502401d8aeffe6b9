/*
 * Parses PEM text with OpenSSL through in-memory BIOs and gives back printed text, one-line names
 * or freshly encoded PEM. The certificate class owns one parsed handle: a load replaces it, the
 * text and name getters format from it on each call, and the two split names are cached. The free
 * functions for uploads work without that class and return what OpenSSL encodes from the parsed
 * objects, not pieces of the input. Parsing leaves OpenSSL's per-thread error queue empty, whether
 * it succeeds or fails.
 */
#include "base/X509Cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>
#include <sstream>

#include "base/FileUtils.h"
#include "base/StrUtils.h"
#include "base/Translate.h"  // HexToString

namespace vexo {

namespace {

struct TBioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using TBio = std::unique_ptr<BIO, TBioFree>;

struct TPrivateKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using TPrivateKey = std::unique_ptr<EVP_PKEY, TPrivateKeyFree>;

// A read-only BIO over text; none for a text too long for OpenSSL's int sizes.
TBio MemoryBio(const std::string& text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  // The BIO reads straight from text's buffer without copying it, so text must outlive the BIO;
  // the callers here pass a string that lives through their whole call.
  return TBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // data points into memory the BIO owns, so the bytes are copied before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, size > 0 ? static_cast<size_t>(size) : 0);
}

// The first private key of text that opens without a password; the error queue
// is left empty.
TPrivateKey ReadPrivateKey(const std::string& text) {
  ERR_clear_error();
  TBio bio = MemoryBio(text);
  // A callback that gives no password, so an encrypted key fails instead of prompting.
  auto noPassword = [](char*, int, int, void*) -> int { return -1; };
  TPrivateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

// At most 4095 characters fit before the terminator. The limit applies before decoding, where a
// byte written as \xHH takes four characters.
std::string OneLine(X509_NAME* name) {
  if (!name) return "";
  char buf[4096];
  if (!X509_NAME_oneline(name, buf, sizeof(buf))) return "";
  return DecodeX509Escapes(buf);
}

}  // namespace

std::string DecodeX509Escapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    std::string byte;
    // When the two characters match, i + 2 is at most text.size(), so substr cannot throw. The
    // step of 3 plus the loop's own makes 4, the length of \xHH. A decoded byte is not scanned
    // again: \x5Cx41 gives a backslash followed by a plain x41.
    if (text.compare(i, 2, "\\x") == 0 && (byte = HexToString(std::string_view(text).substr(i + 2, 2))).size() == 1) {
      out += byte;
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

TDistinguishedName::TDistinguishedName(const std::string& line) {
  if (!line.empty()) entries_ = Split(line, '/');
}

std::string TDistinguishedName::GetValue(const std::string& name) const {
  for (auto& entry : entries_) {
    auto eq = entry.find('=');
    // Only the first "=" separates, so "CN=a=b" has the value "a=b"; entries without one, such as
    // the empty first entry, are passed over.
    if (eq != std::string::npos && SameText(std::string_view(entry).substr(0, eq), name)) return entry.substr(eq + 1);
  }
  return "";
}

TX509Certificate::~TX509Certificate() { X509_free(handle_); }

void TX509Certificate::LoadFromFile(const std::string& fileName) { LoadFromString(LoadFileToString(fileName)); }

void TX509Certificate::LoadFromStream(std::istream& stream) {
  // A stream already read to its end may have failbit set, and seekg does nothing while it is.
  stream.clear();
  stream.seekg(0, std::ios::beg);
  std::ostringstream content;
  content << stream.rdbuf();
  LoadFromString(content.str());
}

void TX509Certificate::LoadFromString(const std::string& text) {
  // Dropping the old certificate first means a failed load ends with none instead of the previous
  // one. X509_free accepts null.
  X509_free(handle_);
  handle_ = nullptr;
  // OpenSSL's error queue is per thread; leave nothing behind for later TLS calls.
  ERR_clear_error();
  TBio bio = MemoryBio(text);
  if (bio) handle_ = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
}

std::string PemCertificatesOnly(const std::string& text, TPemCertificateRefusal& refusal) {
  refusal = TPemCertificateRefusal::NoCertificate;
  ERR_clear_error();
  TBio in = MemoryBio(text), out(BIO_new(BIO_s_mem()));
  if (!in || !out) return "";
  bool damaged = false, privateKey = false;
  int certificates = 0;
  while (!damaged) {
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) {
      // The end of the text reads as "no start line"; anything else is a block
      // that does not decode.
      const unsigned long error = ERR_peek_last_error();
      damaged = ERR_GET_LIB(error) != ERR_LIB_PEM || ERR_GET_REASON(error) != PEM_R_NO_START_LINE;
      break;
    }
    const std::string kind = name;
    // A substring match covers the typed and encrypted labels too, such as "RSA PRIVATE KEY" and
    // "ENCRYPTED PRIVATE KEY".
    if (kind.find("PRIVATE KEY") != std::string::npos) {
      privateKey = true;
    } else if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD) {
      // d2i_X509 moves the pointer it is given past what it parsed, so a copy is passed: data is
      // still needed for OPENSSL_free, and read must end exactly at data + length, or bytes follow
      // the certificate and the block counts as damaged.
      const unsigned char* read = data;
      X509* certificate = d2i_X509(nullptr, &read, length);
      damaged = !certificate || read != data + length || PEM_write_bio_X509(out.get(), certificate) != 1;
      certificates += !damaged;
      X509_free(certificate);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  // Damage and a missing certificate outrank a private key: a text with just a key is refused as
  // NoCertificate, as is a key beside a damaged block.
  if (damaged || certificates == 0) return "";
  if (privateKey) {
    refusal = TPemCertificateRefusal::PrivateKey;
    return "";
  }
  refusal = TPemCertificateRefusal::None;
  return BioText(out.get());
}

std::string PemPrivateKeyOnly(const std::string& text) {
  TPrivateKey key = ReadPrivateKey(text);
  TBio out(key ? BIO_new(BIO_s_mem()) : nullptr);
  const bool written =
      out && PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ERR_clear_error();
  return written ? BioText(out.get()) : "";
}

bool PemKeyFitsCertificate(const std::string& certificatePem, const std::string& keyPem) {
  TPrivateKey key = ReadPrivateKey(keyPem);
  TBio bio = MemoryBio(certificatePem);
  X509* certificate = key && bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // A mismatch adds an entry to the error queue, which is why the queue is cleared after the check
  // as well.
  const bool fits = certificate && X509_check_private_key(certificate, key.get()) == 1;
  X509_free(certificate);
  ERR_clear_error();
  return fits;
}

std::string TX509Certificate::GetText() const {
  if (!handle_) return "";
  TBio bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_print(bio.get(), handle_) != 1) {
    ERR_clear_error();
    return "";
  }
  std::string text = DecodeX509Escapes(BioText(bio.get()));
  std::string out;
  // Room for one added CR per 32 characters, 100 for a text of 3200; with shorter lines the string
  // simply grows.
  out.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string TX509Certificate::GetSubject() const { return handle_ ? OneLine(X509_get_subject_name(handle_)) : ""; }

std::string TX509Certificate::GetIssuer() const { return handle_ ? OneLine(X509_get_issuer_name(handle_)) : ""; }

const TDistinguishedName& TX509Certificate::GetSubjectName() {
  // A call before any load caches a name without entries, because GetSubject answers "" then.
  if (!subjectName_) subjectName_ = std::make_unique<TDistinguishedName>(GetSubject());
  return *subjectName_;
}

const TDistinguishedName& TX509Certificate::GetIssuerName() {
  if (!issuerName_) issuerName_ = std::make_unique<TDistinguishedName>(GetIssuer());
  return *issuerName_;
}

}  // namespace vexo
