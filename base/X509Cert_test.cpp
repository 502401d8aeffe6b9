/*
 * Checks the certificate code against the openssl command line tool. Most tests make self-signed
 * certificates in a temporary directory, pass the files or their text to the code, and compare the
 * results with the subject they asked for, the tool's own printout or the original PEM text.
 * Splitting names and decoding escapes is tested on literal strings, without the tool.
 */
#include "base/X509Cert.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/FileUtils.h"
#include "testkit/TestKit.h"

using namespace vexo;
using testkit::ReadFile;
using testkit::RunCommand;
using testkit::ShellQuote;
using testkit::TTempDir;

namespace {

// A self-signed certificate made by the openssl tool; returns the PEM file name.
std::string MakeCertificate(const TTempDir& dir, const std::string& name, const std::string& subject,
                            const std::string& extra = "") {
  // The unencrypted key goes to name.key beside the certificate, where the upload test picks it
  // up. The subject and the paths are quoted for the shell, but extra is inserted as it stands so
  // that it can hold options.
  std::string pem = dir / (name + ".pem");
  auto r = RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 " + extra +
                      " -subj " + ShellQuote(subject) + " -keyout " + ShellQuote(dir / (name + ".key")) + " -out " +
                      ShellQuote(pem));
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void;
  // after a failure the path is still returned.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return pem;
}

// GetText ends lines with CR LF and the tool with LF alone, so the CRs are removed before the two
// are compared.
std::string WithoutCR(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

}  // namespace

TEST(X509Certificate, PemLoadsAndPrintsAsOpenSSLDoes) {
  VEXO_REQUIRE_TOOL("openssl");
  TTempDir tmp;
  std::string pem = MakeCertificate(tmp, "server", "/C=DE/O=Example Org/CN=server.example");
  TX509Certificate cert;
  cert.LoadFromFile(pem);
  ASSERT_TRUE(cert.Loaded());

  // The compat name option makes the tool print names in the same style as X509_print; its default
  // style differs.
  auto printed = RunCommand("openssl x509 -text -noout -nameopt compat -in " + ShellQuote(pem));
  ASSERT_EQ(printed.exitCode, 0) << printed.output;
  std::string text = cert.GetText();
  EXPECT_EQ(WithoutCR(text), printed.output);
  // CR LF line ends throughout, and the expiry line the certificate page reads.
  size_t lf = 0, crlf = 0;
  // Both counters rise together only where a CR stands before the LF, so equal totals mean no bare
  // LF. The i > 0 test keeps the first character from looking at text[-1].
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') ++lf, crlf += i > 0 && text[i - 1] == '\r';
  EXPECT_EQ(lf, crlf);
  EXPECT_NE(text.find("Not After : "), std::string::npos);

  EXPECT_EQ(cert.GetSubject(), "/C=DE/O=Example Org/CN=server.example");
  // A self-signed certificate is its own issuer, hence the same name twice.
  EXPECT_EQ(cert.GetIssuer(), "/C=DE/O=Example Org/CN=server.example");
  EXPECT_EQ(cert.GetSubjectName().CN(), "server.example");
  EXPECT_EQ(cert.GetIssuerName().O(), "Example Org");
  EXPECT_EQ(cert.GetSubjectName().L(), "");

  // Through a stream, from its start even when positioned elsewhere.
  std::istringstream in(ReadFile(pem));
  in.seekg(10);
  TX509Certificate fromStream;
  fromStream.LoadFromStream(in);
  EXPECT_EQ(fromStream.GetSubject(), cert.GetSubject());
}

TEST(X509Certificate, DerAndGarbageLoadNothingAndFirstOfSeveralWins) {
  VEXO_REQUIRE_TOOL("openssl");
  TTempDir tmp;
  std::string first = MakeCertificate(tmp, "first", "/CN=first");
  std::string second = MakeCertificate(tmp, "second", "/CN=second");
  std::string der = tmp / "first.der";
  ASSERT_EQ(RunCommand("openssl x509 -in " + ShellQuote(first) + " -outform DER -out " + ShellQuote(der)).exitCode, 0);

  TX509Certificate cert;
  // The reference is held across the loads below to show that the object is neither replaced nor
  // moved.
  const TDistinguishedName& early = cert.GetSubjectName();  // before any load: no entries
  EXPECT_TRUE(early.Entries().empty());
  cert.LoadFromFile(der);
  EXPECT_FALSE(cert.Loaded());
  EXPECT_EQ(cert.GetText(), "");
  EXPECT_EQ(cert.GetSubject(), "");
  EXPECT_EQ(cert.GetIssuer(), "");

  // The certificate named second stands first in the text, so its subject shows that position
  // decides.
  cert.LoadFromString(ReadFile(second) + ReadFile(first));
  ASSERT_TRUE(cert.Loaded());
  EXPECT_EQ(cert.GetSubject(), "/CN=second");
  EXPECT_EQ(&cert.GetSubjectName(), &early);  // kept, not refreshed by the load
  // The issuer name is cached apart from the subject name and is first asked for here, after the
  // load, so it holds the loaded value while the subject name stays empty.
  EXPECT_EQ(cert.GetIssuerName().CN(), "second");

  // A certificate is loaded at this point, so this also shows that a failed load discards the
  // earlier one.
  cert.LoadFromString("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(cert.Loaded());
  cert.LoadFromString("");
  EXPECT_FALSE(cert.Loaded());
  EXPECT_THROW(cert.LoadFromFile(tmp / "missing.pem"), EFOpenError);
}

TEST(X509Certificate, NonAsciiNamesComeBackAsTheirBytes) {
  VEXO_REQUIRE_TOOL("openssl");
  TTempDir tmp;
  // The -utf8 option makes the tool take the subject as UTF-8. OpenSSL prints the two bytes of the
  // umlaut as \xC3\xBC, and the expectations below hold once they are decoded again.
  std::string pem = MakeCertificate(tmp, "utf8", "/O=M\xC3\xBCller/CN=x", "-utf8");
  TX509Certificate cert;
  cert.LoadFromFile(pem);
  EXPECT_EQ(cert.GetSubject(), "/O=M\xC3\xBCller/CN=x");
  EXPECT_NE(cert.GetText().find("O=M\xC3\xBCller"), std::string::npos);
}

TEST(X509Certificate, DistinguishedNameEntries) {
  TDistinguishedName name("/C=DE/cn=server/CN=other/O=A/B");
  EXPECT_EQ(name.Entries(), (std::vector<std::string>{"", "C=DE", "cn=server", "CN=other", "O=A", "B"}));
  EXPECT_EQ(name.CN(), "server");  // names match ignoring case; the first wins
  EXPECT_EQ(name.O(), "A");        // a value with "/" is cut there
  // The entry "B" has no "=", so it is not an attribute and cannot be found by name.
  EXPECT_EQ(name.GetValue("B"), "");
  EXPECT_EQ(name.EmailAddress(), "");
  EXPECT_EQ(TDistinguishedName("/CN=with blank").CN(), "with blank");
  EXPECT_EQ(TDistinguishedName("/emailAddress=a@b/title=Dr/GN=Ann/street=Main/postalCode=1").Street(), "Main");

  EXPECT_EQ(DecodeX509Escapes("M\\xC3\\xBCller"), "M\xC3\xBCller");
  EXPECT_EQ(DecodeX509Escapes("\\x5Cx41 \\xZZ \\x4"), "\\x41 \\xZZ \\x4");  // one pass; bad escapes stay
}

// What an upload of a certificate or key file keeps: the certificate blocks in their
// order, or the first key that opens without a password, each re-encoded and nothing
// else; and whether a key belongs to a certificate.
TEST(X509Certificate, UploadedPemKeepsOnlyItsBlocksAndPairsAreChecked) {
  VEXO_REQUIRE_TOOL("openssl");
  TTempDir tmp;
  const std::string first = ReadFile(MakeCertificate(tmp, "first", "/CN=first"));
  const std::string second = ReadFile(MakeCertificate(tmp, "second", "/CN=second"));
  const std::string firstKey = ReadFile(tmp / "first.key"), secondKey = ReadFile(tmp / "second.key");
  // The same key as first.key, encrypted: PemCertificatesOnly must still recognise it as a private
  // key, while the key functions must treat it as unreadable.
  auto locked = RunCommand("openssl pkey -aes256 -passout pass:secret -in " + ShellQuote(tmp / "first.key"));
  ASSERT_EQ(locked.exitCode, 0) << locked.output;
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n";
  // The body is valid base64, so the block reads as PEM; its label is not a certificate's, so it
  // is dropped without its content being parsed.
  const std::string other = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";

  struct TCertificateCase {
    std::string text;
    TPemCertificateRefusal refusal;
    std::string kept;
  };
  // Whole strings can be compared because encoding a certificate again gives the same PEM text the
  // tool wrote. The order of blocks varies on purpose: a key is refused before or after the
  // certificate, and a damaged block fails the text even behind a good one.
  const TCertificateCase certificateCases[] = {
      {first, TPemCertificateRefusal::None, first},
      {"text\n<script>x</script>\n" + first + other + "between\n" + second + "#!/bin/sh\n",
       TPemCertificateRefusal::None, first + second},
      {first + firstKey, TPemCertificateRefusal::PrivateKey, ""},
      {locked.output + first, TPemCertificateRefusal::PrivateKey, ""},
      {firstKey, TPemCertificateRefusal::NoCertificate, ""},
      {other + "text", TPemCertificateRefusal::NoCertificate, ""},
      {"", TPemCertificateRefusal::NoCertificate, ""},
      {damaged, TPemCertificateRefusal::NoCertificate, ""},
      {first + damaged, TPemCertificateRefusal::NoCertificate, ""},
  };
  for (const auto& c : certificateCases) {
    // Starting from None means that the refusal cases pass only if the function really sets the
    // reason.
    TPemCertificateRefusal refusal = TPemCertificateRefusal::None;
    EXPECT_EQ(PemCertificatesOnly(c.text, refusal), c.kept) << c.text;
    EXPECT_EQ(refusal, c.refusal) << c.text;
  }

  struct TKeyCase {
    std::string text, kept;
  };
  const TKeyCase keyCases[] = {
      {firstKey, firstKey},
      {"key below\n" + second + firstKey + secondKey + "tail\n", firstKey},
      {locked.output, ""},
      {first, ""},
      {"", ""},
  };
  for (const auto& c : keyCases) EXPECT_EQ(PemPrivateKeyOnly(c.text), c.kept) << c.text;

  EXPECT_TRUE(PemKeyFitsCertificate(first, firstKey));
  EXPECT_TRUE(PemKeyFitsCertificate(second + first, secondKey)) << "the first certificate is the server's";
  EXPECT_FALSE(PemKeyFitsCertificate(first, secondKey));
  EXPECT_FALSE(PemKeyFitsCertificate(second + first, firstKey));
  // This is the right key for the certificate, but encrypted, so it does not read and the answer
  // is false.
  EXPECT_FALSE(PemKeyFitsCertificate(first, locked.output));
  EXPECT_FALSE(PemKeyFitsCertificate("", firstKey));
  EXPECT_FALSE(PemKeyFitsCertificate(first, ""));
}
