/*
 * Manages the TLS certificate files of the web and DICOM servers: lists them, takes uploads,
 * creates self-signed ones through openssl, deletes them and requests the restart that applies a
 * change. A certificate and its key belong together only by name, NAME.cert beside NAME.key, so
 * storing, deleting and the in-use test all work on file names. New files are completed before
 * they take their final names. A successful change ends in a redirect to the list, whose query
 * carries the message and, for a certificate in use, the flag that brings up the restart question.
 */
#include "web/tools/CertificatesManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/ChildProcess.h"
#include "base/FileUtils.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "base/X509Cert.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminStatus.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

namespace {

// The spelling is part of the address: it has to agree with Name in the constructor and with the
// name registered at the end.
constexpr const char* kCertificatesPath = "admin/tools/ceritficates";
constexpr mode_t kCertificateDirMode = 0750;
// The group may read certificates, but private keys are open to their owner alone.
constexpr mode_t kCertificateFileMode = 0640;
constexpr mode_t kPrivateKeyMode = 0600;
// Leaves room for what is added to a name. The longest form, a leading "." and ".cert.new" around
// 200 characters, has 210, below the usual limit of 255 bytes for a file name.
constexpr size_t kMaxCertificateNameLength = 200;
constexpr const char* kUnsafeCertificateName =
    "The certificate name \"%s\" is not allowed: use only letters, digits, \".\", \"-\" and \"_\", and do not "
    "begin with \".\".";

std::string CertificateFileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The name without its last extension ("my.site.crt" gives "my.site").
std::string WithoutLastExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Looks for the letters anywhere in the name and minds their case; ".cert" is found through "cer".
bool LooksLikeCertificate(const std::string& fileName) {
  return fileName.find("cer") != std::string::npos || fileName.find("crt") != std::string::npos;
}

// A directory that is missing or cannot be read gives no entries instead of an exception, and an
// error on the way ends the list early. Hidden names are skipped, which also keeps the unfinished
// files of CreateSelfSigned out of sight. The order is whatever the file system delivers.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.') entries.push_back(it->path().string());
  }
  return entries;
}

// The primary directory, made with its mode when missing.
std::string WritableCertificateDir() {
  // Only the check goes without the trailing slash. The returned path keeps it, because callers
  // append the file name directly.
  const std::string dir = GetConfigCertsDir();
  if (!ForceDirectories(ExcludeTrailingSlash(dir), kCertificateDirMode))
    throw std::runtime_error("Unable to create the certificate directory " + dir);
  return dir;
}

// The upload's content; a part larger than any certificate or key file gives "",
// which no check accepts.
std::string UploadText(THugeStream& data) {
  constexpr int64_t kMaxPemFile = 1024 * 1024;
  // The size is tested before the buffer is made, so a huge upload costs no memory here.
  if (data.GetSize() > kMaxPemFile) return "";
  std::string text(static_cast<size_t>(data.GetSize()), '\0');
  data.Seek(0, soBeginning);
  const int64_t got = text.empty() ? 0 : data.Read(text.data(), static_cast<int64_t>(text.size()));
  // Shortens the text to what was really read; a failed read with a negative count gives an empty
  // text.
  text.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  return text;
}

// Whether the key file a listener would pair with the certificate (primary
// directory first, then the fallback) belongs to it; a key that cannot be read
// belongs to nothing.
bool StoredKeyFits(const std::string& certificatePem, const std::string& keyPath) {
  try {
    return PemKeyFitsCertificate(certificatePem, LoadFileToString(keyPath));
  } catch (const EFOpenError&) {
    // Only a file that cannot be opened is answered with false; other exceptions go on to
    // CallFunctionAndSetResultType and become an error page.
    return false;
  }
}

// The lines of a program's output, escaped, each ended by a line break.
std::string EscapedLines(const std::string& text) {
  std::string out;
  for (const std::string& line : Split(text, '\n')) {
    const std::string trimmed = TrimRight(line);
    if (!trimmed.empty()) out += HtmlEscape(trimmed) + "\n";
  }
  return out;
}

}  // namespace

// The name becomes part of a file path, so a slash must never pass. A leading "." is refused
// because it covers "." and "..", and because hidden names are left out of the list and serve for
// unfinished files. Uploads are tested with their extension, names for self-signed certificates
// without one.
bool IsSafeCertificateName(const std::string& name) {
  if (name.empty() || name.size() > kMaxCertificateNameLength || name[0] == '.') return false;
  // isalnum is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// In openssl's -subj text a slash starts the next field and a backslash escapes, so both get a
// backslash in front: "R/D" becomes "R\/D" and stays one value.
std::string OpenSslSubjectValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '/' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string CertificateExpiryDate(const std::string& printed) {
  const std::string marker = "Not After :";
  const size_t at = printed.find(marker);
  // One more character than the marker is skipped, the blank after the colon. The test keeps
  // substr from throwing when the text ends right at the marker.
  if (at == std::string::npos || at + marker.size() + 1 > printed.size()) return "";
  const std::string rest = printed.substr(at + marker.size() + 1);
  const size_t gmt = rest.find("GMT");
  // The 3 keeps "GMT" in the result. Without a marker or "GMT" the result is empty, and the list
  // shows an empty date.
  return gmt == std::string::npos ? "" : rest.substr(0, gmt + 3);
}

TCertificatesManagerHtmlObject::TCertificatesManagerHtmlObject(TDynamicHtmlObject* parent)
    : TDualMenuHtmlObject(parent) {
  Name = "ceritficates";
}

std::string TCertificatesManagerHtmlObject::T(const std::string& text) const { return TranslateOrKeep(text, Language); }

std::string TCertificatesManagerHtmlObject::Param(const std::string& name) const {
  return Params ? Params->Value(name) : "";
}

// The body goes into the page as it is, so callers must have escaped every value in it.
void TCertificatesManagerHtmlObject::Answer(const std::string& body) {
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(body);
  ResultString = BuildPage();
}

// The message is encoded here, but more is appended unchanged and must already be query text. A
// message with "u=t" gives "?message=...&u=t", and "u=t" alone gives "?u=t".
void TCertificatesManagerHtmlObject::RedirectToList(const std::string& message, const std::string& more) {
  ResultType = hrRedirect;
  RedirectUrl = BasePath + kCertificatesPath;
  if (!message.empty()) RedirectUrl += "?message=" + UrlEncode(message);
  if (!more.empty()) RedirectUrl += (message.empty() ? "?" : "&") + more;
}

THtmlObjectErrors TCertificatesManagerHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  // The functions below may throw freely: any standard exception turns into heException with its
  // text as the error message.
  try {
    if (functionName.empty())
      ShowCertificates();
    else if (functionName == "showupload")
      ShowUpload();
    else if (functionName == "upload")
      Upload();
    else if (functionName == "selfsigned")
      ShowSelfSigned();
    else if (functionName == "createselfsigned")
      CreateSelfSigned();
    else if (functionName == "askdelcert")
      AskDeleteCertificate();
    else if (functionName == "realdelcert")
      DeleteCertificate();
    else if (functionName == "restart")
      Restart();
    else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
  } catch (const std::exception& e) {
    ErrorMessage = e.what();
    return heException;
  }
  return heNone;
}

// The program's directory counts only while the primary one has no visible entry. The two are
// never mixed, so the first file stored in the primary directory takes the program's own files out
// of the list.
std::vector<std::string> TCertificatesManagerHtmlObject::GetCertificateFiles() {
  std::vector<std::string> entries = DirectoryEntries(GetConfigCertsDir());
  if (entries.empty()) entries = DirectoryEntries(GetProgramCertsDir());
  return entries;
}

// Compares the bare file name with its extension, so callers pass "site.cert" and not a path or
// "site".
bool TCertificatesManagerHtmlObject::IsCertificateInUse(const std::string& fileName) {
  TSettings& settings = Settings();
  for (int i = 0; i < settings.GetWebServerCount(); ++i)
    if (settings.GetWebServerSSLCertificateFile(i) == fileName) return true;
  for (int i = 0; i < settings.GetDicomServerCount(); ++i)
    if (settings.GetDicomServerSSLCertificateFile(i) == fileName) return true;
  return false;
}

void TCertificatesManagerHtmlObject::ShowCertificates() {
  std::string html;
  const std::string message = Param("message");
  if (!message.empty()) html += "<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>\n";
  // The flag comes from the redirects after a certificate in use was replaced, created or deleted.
  // The box only offers the restart; nothing happens until its link is followed.
  if (Param("u") == "t")
    html += GetMessageBoxHtml(HtmlEscape(T("In order to apply any changes made, the server needed to be restarted!")),
                              BasePath + kCertificatesPath + "/restart", "", HtmlEscape(T("Restart")), 1);
  THtmlRawTable table;
  table.SetLanguage(Language);
  table.SetCssClass("managetable");
  table.SetBaseUrl(BasePath);
  table.SetTitle(HtmlEscape(T("Certificate Manager")));
  table.HeaderLinks.push_back("<a href=\"" + HtmlEscape(BasePath + kCertificatesPath + "/showupload") + "\">" +
                              HtmlEscape(T("Upload Certificate")) + "</a>");
  table.HeaderLinks.push_back("<a href=\"" + HtmlEscape(BasePath + kCertificatesPath + "/selfsigned") + "\">" +
                              HtmlEscape(T("Self Signed Certificate")) + "</a>");
  // Given without BasePath, unlike the header links, since the table has been told the base
  // address separately.
  table.SetDeleteUrl(std::string(kCertificatesPath) + "/askdelcert");
  table.AddColumn(T("Name"), "name", false, false);
  table.AddColumn(T("Expire Date"), "expdate", false, false);
  table.AddColumn(T("Issuer"), "issuername", false, false);
  for (const std::string& path : GetCertificateFiles()) {
    const std::string fileName = CertificateFileName(path);
    if (!LooksLikeCertificate(fileName)) continue;
    // The name without its extension also identifies the row, in the form DeleteCertificate
    // compares with.
    const std::string name = WithoutLastExtension(fileName);
    try {
      TX509Certificate certificate;
      certificate.LoadFromFile(path);
      table.AddRow(name, {name, CertificateExpiryDate(certificate.GetText()), certificate.GetIssuer()});
    } catch (const std::exception& e) {
      html += "<div class=\"alert alert-info\">" +
              FillFormat(T("Failed to load certificate \"%s\". Message: %s."), {HtmlEscape(path), HtmlEscape(e.what())}) +
              "</div>\n";
      // A file that cannot be loaded still gets its row, so it can be deleted from here, and the
      // loop goes on with the others.
      table.AddRow(name, {name, "", T("Failed to load")});
    }
  }
  Answer(html + table.GetHtml());
}

void TCertificatesManagerHtmlObject::ShowUpload() {
  TAdminForm form;
  form.SetMethod("post");
  form.SetAction(HtmlEscape(BasePath + kCertificatesPath + "/upload"));
  // File contents are posted only with this encoding. The field names "cert" and "key" are the
  // ones Upload looks for.
  form.SetEncType("multipart/form-data");
  form.SetTitle(HtmlEscape(T("Upload TLS Certificate")));
  form.SetSubmitCaption(HtmlEscape(T("Upload")));
  AddNewField<TFileUploadHtmlFormField>(form, HtmlEscape(T("TLS Certificate File")), "cert", "");
  AddNewField<TFileUploadHtmlFormField>(form, HtmlEscape(T("TLS Certificate Key File")), "key", "");
  Answer(form.GetHtml());
}

// Works through a series of refusals, each a redirect with its reason, and touches the directory
// only after the last one. A certificate may come alone or with its key, but never a key alone.
void TCertificatesManagerHtmlObject::Upload() {
  // A browser sends a part without a file name for a file field left empty.
  TDataFormParamItem* cert = Params ? Params->FindItem("cert") : nullptr;
  TDataFormParamItem* key = Params ? Params->FindItem("key") : nullptr;
  if (cert && cert->FileName.empty()) cert = nullptr;
  if (key && key->FileName.empty()) key = nullptr;
  if (!cert) {
    // The key is stored under the certificate's name: without one it has none.
    RedirectToList(key ? T("A key file can only be uploaded together with its certificate file.") : "");
    return;
  }
  // Only the certificate's file name decides where things are stored, so it is the only one
  // tested; the key's own name appears in messages and nowhere else.
  if (!IsSafeCertificateName(cert->FileName)) {
    RedirectToList(FillFormat(T(kUnsafeCertificateName), {cert->FileName}));
    return;
  }
  // Each file is checked before anything is written: a server restarted on a file
  // that is no certificate or key of that kind, or on a pair whose key does not
  // belong to the certificate, would fail to open its TLS ports. Only the blocks
  // of each file's kind are stored, re-encoded, so nothing else uploaded with them
  // lands in the certificate directory.
  TPemCertificateRefusal refusal;
  const std::string certificatePem = PemCertificatesOnly(UploadText(cert->Data), refusal);
  if (refusal == TPemCertificateRefusal::NoCertificate) {
    RedirectToList(FillFormat(T("The file \"%s\" is not a certificate in PEM form."), {cert->FileName}));
    return;
  }
  if (refusal == TPemCertificateRefusal::PrivateKey) {
    RedirectToList(FillFormat(T("The file \"%s\" holds a private key besides the certificate: upload the key in the "
                                "key field."),
                              {cert->FileName}));
    return;
  }
  const std::string keyPem = key ? PemPrivateKeyOnly(UploadText(key->Data)) : "";
  // An empty text means either that no key was sent or that the one sent is unusable; testing key
  // as well tells the two apart.
  if (key && keyPem.empty()) {
    RedirectToList(FillFormat(T("The file \"%s\" is not a private key in PEM form."), {key->FileName}));
    return;
  }
  // The extension is unified whatever was uploaded: "my.site.crt" is stored as "my.site.cert" and
  // its key as "my.site.key".
  const std::string name = WithoutLastExtension(cert->FileName);
  const std::string certFile = name + ".cert", keyFile = name + ".key";
  if (key && !PemKeyFitsCertificate(certificatePem, keyPem)) {
    RedirectToList(FillFormat(T("The key \"%s\" does not belong to the certificate \"%s\": their public keys differ."),
                              {key->FileName, cert->FileName}));
    return;
  }
  // A certificate alone is stored beside the key of its name, which it must fit.
  if (const std::string kept = key ? "" : FindCertificateFile(keyFile);
      !kept.empty() && !StoredKeyFits(certificatePem, kept)) {
    RedirectToList(FillFormat(T("The certificate \"%s\" does not belong to the stored key \"%s\": upload it "
                                "together with its key."),
                              {cert->FileName, keyFile}));
    return;
  }
  // A certificate sent alone also gets here when no key of its name is found; it is then stored
  // without one.
  const std::string dir = WritableCertificateDir();
  // Has to be asked before the commit below, after which the file exists in any case.
  const bool existed = FileExists(dir + certFile);
  // Both files are written in full before either takes its name.
  TDurableFile certificateOut(dir + certFile, kCertificateFileMode);
  std::unique_ptr<TDurableFile> keyOut = key ? std::make_unique<TDurableFile>(dir + keyFile, kPrivateKeyMode) : nullptr;
  // The order of the conditions matters, because the first failure stops the rest: both files are
  // written, then the key takes its name, then the certificate. A failed write therefore leaves
  // the stored files as they were.
  if (!certificateOut.Write(certificatePem.data(), certificatePem.size()) ||
      (keyOut && !keyOut->Write(keyPem.data(), keyPem.size())) || (keyOut && !keyOut->Commit(true)) ||
      !certificateOut.Commit(true))
    throw std::runtime_error("Unable to store the certificate " + dir + certFile);
  // The restart question comes up only when an existing file was replaced and a server is set to
  // use it.
  RedirectToList("", existed && IsCertificateInUse(certFile) ? "u=t&p=u" : "");
}

void TCertificatesManagerHtmlObject::ShowSelfSigned() { ShowSelfSignedForm("", {}); }

// The error text is inserted unchanged and must arrive escaped; the message from the address is
// escaped here. The values refill the fields, so a failed attempt need not be typed again.
void TCertificatesManagerHtmlObject::ShowSelfSignedForm(const std::string& errorHtml, const TSelfSignedValues& values) {
  TAdminForm form;
  form.SetTitle(HtmlEscape(T("Create Self Signed Certificate")));
  form.SetSubmitCaption(HtmlEscape(T("Create Certificate")));
  form.SetAction(PageFunctionAction(*this, "createselfsigned"));
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Country")), "countryName", "", values.Country)
      ->SetPlaceholder(HtmlEscape(T("Country shortcut like DE, US or GB")));
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("State Name")), "stateName", "", values.State);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("City")), "localityName", "", values.City);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Organization")), "organizationName", "", values.Organization);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Organization Unit")), "organizationUnit", "",
                                    values.OrganizationUnit);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Common Name")), "commonName", "", values.CommonName);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Certificate Name")), "certName", "", values.CertName);
  std::string html;
  if (!errorHtml.empty()) html += "<div class=\"alert alert-danger\">" + errorHtml + "</div>\n";
  const std::string message = Param("message");
  if (!message.empty()) html += "<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>\n";
  Answer(html + form.GetHtml());
}

void TCertificatesManagerHtmlObject::CreateSelfSigned() {
  // Filled by position, so the order here must stay the order of the members in TSelfSignedValues.
  const TSelfSignedValues v{Param("countryName"),      Param("stateName"),  Param("localityName"),
                            Param("organizationName"), Param("organizationUnit"), Param("commonName"),
                            Param("certName")};
  std::string errors;
  if (v.CommonName.empty()) errors += HtmlEscape(T("Common Name is missing!")) + "<br />";
  // Missing, malformed and already taken exclude one another for the name, so it adds at most one
  // error, next to the one for the common name.
  if (v.CertName.empty()) {
    errors += HtmlEscape(T("Certificate Name is missing!")) + "<br />";
  } else if (!IsSafeCertificateName(v.CertName)) {
    errors += FillFormat(HtmlEscape(T(kUnsafeCertificateName)), {HtmlEscape(v.CertName)}) + "<br />";
  } else {
    for (const std::string& path : GetCertificateFiles()) {
      if (CertificateFileName(path) != v.CertName + ".cert") continue;
      errors += FillFormat(HtmlEscape(T("Certificate with the name \"%s\" already exists!")), {HtmlEscape(v.CertName)}) +
                "<br />";
      break;
    }
  }
  if (!errors.empty()) return ShowSelfSignedForm(errors, v);

  const std::string dir = WritableCertificateDir();
  // A field left empty keeps its label with nothing after it: country DE without a state begins
  // "/C=DE/ST=/L=". Only the common name is required.
  const std::string subject = "/C=" + OpenSslSubjectValue(v.Country) + "/ST=" + OpenSslSubjectValue(v.State) +
                              "/L=" + OpenSslSubjectValue(v.City) + "/O=" + OpenSslSubjectValue(v.Organization) +
                              "/OU=" + OpenSslSubjectValue(v.OrganizationUnit) +
                              "/CN=" + OpenSslSubjectValue(v.CommonName);
  const std::string keyFile = dir + v.CertName + ".key", certFile = dir + v.CertName + ".cert";
  // openssl writes the key before it reads the subject: it writes hidden names (the
  // list skips them), which take the real names only when both files are made, so a
  // failed run leaves nothing and replaces nothing.
  const std::string newKey = dir + "." + v.CertName + ".key.new", newCert = dir + "." + v.CertName + ".cert.new";
  // The results of unlink are ignored, since a file that is not there is just as good as one
  // removed.
  const auto removeNew = [&] {
    ::unlink(newKey.c_str());
    ::unlink(newCert.c_str());
  };
  // Clears what an interrupted run may have left, so the existence test after openssl speaks of
  // this run's files.
  removeNew();
  TChildProcess openssl;
  // With -nodes the key is written without a passphrase, so the file mode set below is what guards
  // it. The certificate is valid for 3650 days, about ten years.
  if (!openssl.Start("openssl", {"req", "-newkey", "rsa:4096", "-x509", "-sha256", "-days", "3650", "-nodes", "-out",
                                 newCert, "-keyout", newKey, "-subj", subject}))
    throw std::runtime_error("Unable to start the program openssl.");
  std::string output;
  uint8_t buffer[4096];
  // The output is read to its end before Wait; a child blocked on a full pipe would otherwise
  // never finish.
  for (size_t got; (got = openssl.ReadOutput(buffer, sizeof(buffer))) > 0;)
    output.append(reinterpret_cast<const char*>(buffer), got);
  const int status = openssl.Wait();
  const std::string errorOutput = openssl.TakeErrorText();
  // The exit status alone is not enough: both files must exist before either is moved. The output
  // shown on failure goes through EscapedLines, because the form inserts it as HTML.
  if (status != 0 || !FileExists(newKey) || !FileExists(newCert)) {
    removeNew();
    return ShowSelfSignedForm("Failed - " + EscapedLines(output) + EscapedLines(errorOutput), v);
  }
  // The mode is set while the key still has its hidden name, so it never appears under the real
  // one with wider rights. Renaming within one directory swaps a file in as a whole, and the key
  // goes first so that the certificate does not appear before it.
  if (::chmod(newKey.c_str(), kPrivateKeyMode) != 0 || ::rename(newKey.c_str(), keyFile.c_str()) != 0 ||
      ::rename(newCert.c_str(), certFile.c_str()) != 0) {
    removeNew();
    throw std::runtime_error("Unable to store the certificate " + certFile);
  }
  // Even a newly created certificate can be in use, when the settings already named a file that
  // did not exist.
  RedirectToList(FillFormat(T("Success - Created self signed ceritificate \"%s\""), {v.CertName}),
                 std::string("r=t") + (IsCertificateInUse(v.CertName + ".cert") ? "&u=t&p=c" : ""));
}

void TCertificatesManagerHtmlObject::AskDeleteCertificate() {
  // Nothing is looked up here; an id that matches no file is reported by DeleteCertificate. In the
  // link the id is encoded for the address first and then escaped for HTML.
  const std::string id = Param("id");
  Answer(GetConfirmationHtml(
      FillFormat(HtmlEscape(T("Should the certificate \"%s\" been deleted?")), {HtmlEscape(id)}),
      HtmlEscape(BasePath + kCertificatesPath + "/realdelcert?id=" + UrlEncode(id)),
      HtmlEscape(BasePath + kCertificatesPath + "?message=" + UrlEncode(T("Canceled"))),
      HtmlEscape(T("Remove Certificate")), Language));
}

void TCertificatesManagerHtmlObject::DeleteCertificate() {
  const std::string id = Param("id");
  bool deleted = false, inUse = false;
  if (!id.empty()) {
    // The id is only compared with names found in the directory and never made into a path, so
    // something like "../x" matches nothing. Every file of that name goes: id "site" removes
    // "site.cert" and "site.key", but not "my.site.cert".
    for (const std::string& path : GetCertificateFiles()) {
      const std::string fileName = CertificateFileName(path);
      if (WithoutLastExtension(fileName) != id) continue;
      deleted = ::unlink(path.c_str()) == 0;
      // Only the removal of a certificate file can raise the restart question; a key file alone
      // does not.
      if (deleted && LooksLikeCertificate(fileName) && IsCertificateInUse(fileName)) inUse = true;
    }
  }
  // The id goes into the message unescaped, because RedirectToList encodes it and ShowCertificates
  // escapes it for display.
  RedirectToList(FillFormat(T(deleted ? "Successfully delete certificate \"%s\"." : "Failed to delete certificate \"%s\"!"),
                            {id}),
                 inUse ? "u=t&p=d" : "");
}

void TCertificatesManagerHtmlObject::Restart() {
  // The answer is set before the request for a restart goes out. Without a handler the browser
  // still returns to the list with the message, but no restart is requested.
  RedirectToList(T("Performing restart..."));
  if (OnRestartRequest) OnRestartRequest(this, 0);
}

void RegisterCertificatesPage() {
  // The registered name is the path element that leads to this page, so it has to change together
  // with Name and kCertificatesPath.
  ToolsPages().Register("ceritficates",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TCertificatesManagerHtmlObject>(p); });
}

}  // namespace vexo
