#include "base/X509Cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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
    if (eq != std::string::npos && SameText(std::string_view(entry).substr(0, eq), name)) return entry.substr(eq + 1);
  }
  return "";
}

TX509Certificate::~TX509Certificate() { X509_free(handle_); }

void TX509Certificate::LoadFromFile(const std::string& fileName) { LoadFromString(LoadFileToString(fileName)); }

void TX509Certificate::LoadFromStream(std::istream& stream) {
  stream.clear();
  stream.seekg(0, std::ios::beg);
  std::ostringstream content;
  content << stream.rdbuf();
  LoadFromString(content.str());
}

void TX509Certificate::LoadFromString(const std::string& text) {
  X509_free(handle_);
  handle_ = nullptr;
  // OpenSSL's error queue is per thread; leave nothing behind for later TLS calls.
  ERR_clear_error();
  TBio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (bio) handle_ = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
}

bool IsPemPrivateKey(const std::string& text) {
  ERR_clear_error();
  TBio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // A callback that gives no password, so an encrypted key fails instead of prompting.
  auto noPassword = [](char*, int, int, void*) -> int { return -1; };
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr;
  const bool found = key != nullptr;
  EVP_PKEY_free(key);
  ERR_clear_error();
  return found;
}

std::string TX509Certificate::GetText() const {
  if (!handle_) return "";
  TBio bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_print(bio.get(), handle_) != 1) {
    ERR_clear_error();
    return "";
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string text = DecodeX509Escapes(std::string(data, size > 0 ? static_cast<size_t>(size) : 0));
  std::string out;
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
  if (!subjectName_) subjectName_ = std::make_unique<TDistinguishedName>(GetSubject());
  return *subjectName_;
}

const TDistinguishedName& TX509Certificate::GetIssuerName() {
  if (!issuerName_) issuerName_ = std::make_unique<TDistinguishedName>(GetIssuer());
  return *issuerName_;
}

}  // namespace vexo
