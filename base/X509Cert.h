#pragma once
// Read access to one X.509 certificate in PEM form, for the certificate pages:
// the certificate printed as text, its subject and issuer as one-line names, and
// those names taken apart. An object belongs to the thread that made it.
#include <istream>
#include <memory>
#include <string>
#include <vector>

struct x509_st;

namespace vexo {

// A one-line distinguished name in OpenSSL's form ("/C=DE/O=Example/CN=server"),
// split at every "/" (only there: blanks stay inside values). As the line begins
// with "/", the first entry is empty.
class TDistinguishedName {
 public:
  explicit TDistinguishedName(const std::string& line);
  const std::vector<std::string>& Entries() const { return entries_; }
  // The value of the first entry whose attribute name equals name ignoring case;
  // "" when there is none.
  std::string GetValue(const std::string& name) const;
  std::string CN() const { return GetValue("CN"); }
  std::string EmailAddress() const { return GetValue("emailAddress"); }
  std::string GN() const { return GetValue("GN"); }
  std::string L() const { return GetValue("L"); }
  std::string O() const { return GetValue("O"); }
  std::string PostalCode() const { return GetValue("postalCode"); }
  std::string Street() const { return GetValue("street"); }
  std::string Title() const { return GetValue("title"); }

 private:
  std::vector<std::string> entries_;
};

class TX509Certificate {
 public:
  TX509Certificate() = default;
  ~TX509Certificate();
  TX509Certificate(const TX509Certificate&) = delete;
  TX509Certificate& operator=(const TX509Certificate&) = delete;

  // Throws EFOpenError when the file cannot be opened.
  void LoadFromFile(const std::string& fileName);
  void LoadFromStream(std::istream& stream);  // the whole stream, from its start
  // Reads the first PEM certificate of text. Without one (DER, damaged, no text)
  // no certificate is loaded and every getter answers empty; never throws.
  void LoadFromString(const std::string& text);
  bool Loaded() const { return handle_ != nullptr; }

  // The certificate as OpenSSL prints it (X509_print), \xHH escapes decoded,
  // with CR LF line ends; "" without a certificate.
  std::string GetText() const;
  // Subject and issuer as one line (X509_NAME_oneline), escapes decoded.
  std::string GetSubject() const;
  std::string GetIssuer() const;
  // Made on the first call from the name at that time and kept (a later load
  // does not refresh them); owned by the certificate.
  const TDistinguishedName& GetSubjectName();
  const TDistinguishedName& GetIssuerName();

 private:
  x509_st* handle_ = nullptr;
  std::unique_ptr<TDistinguishedName> subjectName_, issuerName_;
};

// Why PemCertificatesOnly took nothing from a text.
enum class TPemCertificateRefusal {
  None,
  NoCertificate,  // no certificate block, or a block that does not read
  PrivateKey,     // a private key block of any kind beside the certificates
};

// The certificate file to store for an uploaded text: its certificate blocks (the
// server's certificate and the chain after it, as a TLS listener reads the file) in
// their order, each re-encoded by OpenSSL. Text around and between the blocks and
// blocks of other kinds are dropped. "" with the reason when there is no
// certificate, when any block is damaged (the listener's reading of the chain would
// fail on it), or when the text holds a private key: a certificate file is readable
// by the server's group, a key must not be. Never throws.
std::string PemCertificatesOnly(const std::string& text, TPemCertificateRefusal& refusal);

// The key file to store for an uploaded text: its first private key that opens
// without a password, as a server reads its key at start-up, re-encoded unencrypted
// (PKCS#8 PEM) with nothing else; "" when there is none. Never asks for a password;
// never throws.
std::string PemPrivateKeyOnly(const std::string& text);

// Whether keyPem's first private key belongs to certificatePem's first certificate
// (the certificate's public key is the key's), as a TLS listener checks the pair at
// start-up. False when either does not read. Never throws.
bool PemKeyFitsCertificate(const std::string& certificatePem, const std::string& keyPem);

// Replaces every \xHH (two hexadecimal digits) by the byte it denotes, in one
// pass; a \x without two hexadecimal digits stays as it is.
std::string DecodeX509Escapes(const std::string& text);

}  // namespace vexo
