#pragma once
// The certificates manager below "admin/tools/ceritficates" (the segment is spelled
// so in every link): the TLS certificates of the certificate directory with expiry
// and issuer, the upload of a certificate with its key, a self-signed certificate
// made by openssl, deletion after a question, and the restart that lets the
// listeners read changed files. Mounted by the tools page for administrators only;
// it tests no right itself.
//
// Files: name.cert and name.key in the primary directory (GetConfigCertsDir), made
// 0750 when missing; keys are written 0600. Listing and deletion fall back to the
// directory beside the program (GetProgramCertsDir) while the primary one is empty.
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - a certificate name (the uploaded file's name, "certName") must pass
//   IsSafeCertificateName; another is refused with a message and nothing is written;
//   a key file without a certificate file is refused as well;
// - only the certificate blocks of the certificate file (the chain kept in its
//   order) and the first private key of the key file are stored, re-encoded; a
//   certificate file that also holds a private key is refused;
// - a key that does not belong to the certificate is refused, and so is a
//   certificate uploaded alone whose name already has a key it does not fit (the
//   listener would fail at its next start); nothing is written then;
// - a self-signed certificate's name is taken when a listed entry is named exactly
//   name.cert;
// - subject values are escaped for openssl's "-subj", so a value cannot add name
//   entries; a failed openssl run shows its standard error as well as its output;
// - "message", the question's id and every row are escaped, ids in links and
//   messages in redirects URL-encoded.
//
// One page object per request on the worker thread that serves it; openssl runs
// on that thread and blocks it until the key is made.
#include <string>
#include <vector>

#include "web/WebServer.h"

namespace vexo {

class TCertificatesManagerHtmlObject : public TDualMenuHtmlObject {
 public:
  // The values of the self-signed form, in the form's order.
  struct TSelfSignedValues {
    std::string Country, State, City, Organization, OrganizationUnit, CommonName, CertName;
  };

  explicit TCertificatesManagerHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override {}

  void ShowCertificates();
  void ShowUpload();
  void Upload();
  void ShowSelfSigned();
  // errorHtml: markup (escaped lines) shown above the form.
  void ShowSelfSignedForm(const std::string& errorHtml, const TSelfSignedValues& values);
  void CreateSelfSigned();
  void AskDeleteCertificate();
  void DeleteCertificate();
  void Restart();

  // Full paths of the entries (files and folders) of the primary directory whose
  // names do not begin with "."; those of the fallback directory when the primary
  // one has none. In the directory's own order.
  static std::vector<std::string> GetCertificateFiles();
  // Whether fileName (such as "server.cert") equals, case-sensitively, the
  // certificate setting of a configured web or DICOM instance.
  static bool IsCertificateInUse(const std::string& fileName);

 private:
  std::string T(const std::string& text) const;
  std::string Param(const std::string& name) const;
  void Answer(const std::string& body);
  // A redirect to the list with the (URL-encoded) message and further query values.
  void RedirectToList(const std::string& message, const std::string& more = "");
};

// A name a certificate may be stored under: letters, digits, ".", "-" and "_"
// only, not beginning with "." (so never a path or a hidden file), at most 200
// characters.
bool IsSafeCertificateName(const std::string& name);
// A subject value for openssl's "-subj": "/" and "\" get a backslash before them.
std::string OpenSslSubjectValue(const std::string& value);
// The expiry date in a certificate's printed form: the text after "Not After : "
// up to and including the first "GMT" ("Dec 31 23:59:59 2030 GMT"); "" when either
// marker is missing.
std::string CertificateExpiryDate(const std::string& printed);

// Registers "ceritficates" with the tools page.
void RegisterCertificatesPage();

}  // namespace vexo
