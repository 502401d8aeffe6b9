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

// Whether text holds a PEM private key that opens without a password, as a server
// reads its key at start-up. Never asks for a password; never throws.
bool IsPemPrivateKey(const std::string& text);

// Replaces every \xHH (two hexadecimal digits) by the byte it denotes, in one
// pass; a \x without two hexadecimal digits stays as it is.
std::string DecodeX509Escapes(const std::string& text);

}  // namespace vexo
