// The certificates manager through a real web instance, with the primary
// certificate directory in the test's own folder and openssl as the peer that makes
// and reads the certificates.
#include "web/tools/CertificatesManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "base/Settings.h"
#include "db/AccessLog.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/net/TestCerts.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

using namespace vexo;
using testkit::ShellQuote;
using vexo::webtest::TAnswer;
namespace fs = std::filesystem;

namespace {

// Web instance 0 and DICOM instance 0 use server.cert and dicom.cert.
const char* const kCertificatesConfig =
    "<?xml version=\"1.0\"?>\n<CONFIG>\n"
    "  <Web><Server0 Bind=\"127.0.0.1\" Port=\"1\" SSLEngine=\"TRUE\" SSLCertificateFile=\"server.cert\" "
    "SSLCertificateKeyFile=\"server.key\"/></Web>\n"
    "  <Dicom><Server0 Bind=\"127.0.0.1\" Port=\"2\" SSLEngine=\"TRUE\" SSLCertificateFile=\"dicom.cert\" "
    "SSLCertificateKeyFile=\"dicom.key\"/></Dicom>\n"
    "</CONFIG>\n";

// Keeps the permission bits with set-id and sticky bits and drops the file type, so a directory
// whose st_mode is 040750 gives 0750. A path that cannot be read gives 0, which fails a comparison
// with an expected mode instead of stopping the test.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sorts because a directory iterator promises no order, so results can be compared with literal
// lists. Hidden names are included. The error code makes a missing directory give an empty list
// instead of an exception.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own site, certificate directory and logged-in administrator. The tests drive
// the page through curl and check the answer together with the files left in the certificate
// directory.
class CertificatesManagerTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl", "openssl");
    OpenSite();
    // The configuration makes server.cert and dicom.cert the names in use. Every "u=t" expected in
    // a redirect after an upload, creation or deletion rests on these two entries, so a change
    // here moves those expectations as well.
    testkit::WriteFile(data / "server.cfg", kCertificatesConfig);
    Settings().SetFileName(data / "server.cfg");
    // The trailing slash matters: the tests build paths by plain concatenation, such as certs +
    // "server.key", and the page's messages are compared with paths built the same way.
    certs = folder / "etc/certs/";  // made by the page when it writes first
    SetConfigCertsDir(certs);
    // The pages nest: the admin family holds the tools page, which holds this one. TearDown
    // unregisters the same three names, so a registration added here needs its counterpart there.
    RegisterAdminFamily();
    RegisterToolsPages();
    RegisterCertificatesPage();
    StartSite();
    // Records the mode of each restart request, so a test can tell that one was asked for and how
    // often. The lambda holds this fixture's address, which is one reason TearDown stops the
    // server before anything else.
    server.SetOnRestartRequest([this](void*, int mode) { restarts.push_back(mode); });
    ASSERT_FALSE(base.empty());
    // The comma operator creates the account first and then yields "boss" as the second argument
    // of LoginCookie, so the account exists before the login is tried. "admin_isadmin" is needed
    // because the tools page mounts the certificates manager for administrators only.
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
  }
  // The server stops first, so no request is being served while the pages, the settings and the
  // database link it may use are taken away. The rest undoes what SetUp registered or set, which
  // would otherwise reach the next test in this process.
  void TearDown() override {
    server.StopServer();
    SetConfigCertsDir("");
    Settings().SetFileName("");
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("tools");
    ToolsPages().Unregister("ceritficates");
    AccessLog().SetDatabase(nullptr);
  }
  // Paths are given without a leading slash because they are appended to base, which ends with
  // one. A Location header starts with "/", so tests that follow a redirect cut that character
  // with substr(1).
  TAnswer Get(const std::string& path) { return webtest::GetWithCookie(base, path, admin); }
  TAnswer Post(const std::string& function, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + admin);
    // curl encodes only what follows the first "=", so "organizationName=Org/CN=evil" is sent as
    // organizationName=Org%2FCN%3Devil and the page receives the value as typed. ShellQuote keeps
    // quotes, spaces and "<" away from the shell.
    for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + ShellQuote(base + "admin/tools/ceritficates/" + function));
  }
  // A multipart upload; each part is a curl -F value such as "cert=@file;filename=x.crt".
  TAnswer Upload(const std::vector<std::string>& parts) {
    // With -F curl sends a multipart POST. "@" reads the part's content from a file, and
    // ";filename=" sets the name the page sees, which lets one certificate file be uploaded under
    // many names. Without it curl sends the base name of the file read.
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + admin);
    for (const auto& part : parts) args += " -F " + ShellQuote(part);
    return webtest::Curl(args + " " + ShellQuote(base + "admin/tools/ceritficates/upload"));
  }
  // Refused uploads redirect to the list, which shows the reason.
  struct TRefused {
    std::vector<std::string> parts;  // as for Upload
    // Searched for in the raw HTML, so it must be written in escaped form, with &quot; for a
    // quotation mark.
    std::string message;
  };
  // curl does not follow the redirect here: the 303 is checked first, then its location is fetched
  // by hand, since the reason travels in the query and is only visible in the list. The first part
  // labels a failure, so parts must not be empty.
  void ExpectRefused(const TRefused& r) {
    TAnswer a = Upload(r.parts);
    EXPECT_EQ(a.status, 303) << r.parts[0];
    TAnswer shown = Get(a.Header("location").substr(1));
    EXPECT_NE(shown.body.find(r.message), std::string::npos) << r.parts[0] << shown.body;
  }
  // Stores a file without going through the page, so none of its checks or re-encoding apply. A
  // directory made here gets its mode from the process's umask, not the page's 0750; tests that
  // check the directory's mode therefore let the page create it.
  void Put(const std::string& name, const std::string& from) {
    fs::create_directories(certs);
    fs::copy_file(from, certs + name, fs::copy_options::overwrite_existing);
  }
  // Standard error is merged into the output, so an openssl failure shows up in comparisons and
  // messages. Where output is compared byte for byte, any warning would count as a difference.
  testkit::TCommandResult OpenSsl(const std::string& args) { return testkit::RunCommand("openssl " + args + " 2>&1"); }

  // The certificate directory lies two levels below this folder, so a name such as "../x" that got
  // through would leave its file in etc, where the tests look for it.
  testkit::TTempDir folder;
  std::string certs, admin;
  std::vector<int> restarts;
};

// ---------------------------------------------------------------- list

// Name, expiry (as openssl reads it) and issuer of each entry with "cer" or "crt" in
// its name; an entry that cannot be read gets a message and "Failed to load"; one
// without a certificate empty cells; hidden files and server.pem are left out; every
// value is escaped, ids in links URL-encoded; the restart box only with "u=t".
TEST_F(CertificatesManagerTest, ListShowsNameExpiryIssuerAndTheRestartBox) {
  const vexo::testing::TTestCerts& pki = vexo::testing::TestCerts();
  // Six entries go into the directory and four are expected as rows: srv, a<b>, notes and gone.
  // The other two, server.pem and .hidden.cert, hold a readable certificate, so only their names
  // can keep them out of the list.
  Put("srv.cert", pki.serverCert);
  Put("a<b>.crt", pki.clientCert);
  Put("server.pem", pki.serverCert);
  Put(".hidden.cert", pki.serverCert);
  testkit::WriteFile(certs + "notes.cer", "no certificate here\n");
  // A link to a missing target is listed by the directory but cannot be opened, even when the
  // tests run as root, where removing the read permission would not stop the read.
  fs::create_symlink(certs + "nowhere", certs + "gone.cert");

  // The hostile text is URL-encoded so that it reaches the page as one query value. "u=t" is sent
  // along so that the restart box and the escaped message are checked in the same answer.
  TAnswer list = Get("admin/tools/ceritficates?u=t&message=" + UrlEncode(webtest::kHostile));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(webtest::Inert(list.body)) << list.body;
  EXPECT_NE(list.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(list.body.find("In order to apply any changes made, the server needed to be restarted!"), std::string::npos);
  EXPECT_NE(list.body.find("href=\"/admin/tools/ceritficates/restart\""), std::string::npos);
  EXPECT_NE(list.body.find("href=\"/admin/tools/ceritficates/showupload\""), std::string::npos);
  EXPECT_NE(list.body.find("href=\"/admin/tools/ceritficates/selfsigned\""), std::string::npos);
  EXPECT_NE(list.body.find("Certificate Manager"), std::string::npos);
  EXPECT_NE(list.body.find("/admin/tools/ceritficates/askdelcert?id=a%3Cb%3E"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("Failed to load certificate \"" + certs + "gone.cert\". Message: "), std::string::npos)
      << list.body;

  // openssl prints a line such as "notAfter=Dec 31 23:59:59 2030 GMT". Cutting through the "=" and
  // dropping the trailing newline leaves "Dec 31 23:59:59 2030 GMT", the form
  // CertificateExpiryDate returns for the list.
  std::string enddate = OpenSsl("x509 -noout -enddate -in " + ShellQuote(pki.serverCert)).output;
  enddate = enddate.substr(enddate.find('=') + 1);
  enddate.erase(enddate.find_last_not_of(" \n") + 1);
  // Keyed by the first cell, so the check does not depend on the directory's order. The cells are
  // raw HTML, which is why the key for a<b>.crt is written "a&lt;b&gt;". Table rows with fewer
  // than three cells are skipped.
  std::map<std::string, std::vector<std::string>> rows;
  for (const auto& cells : webtest::TableCells(list.body))
    if (cells.size() >= 3) rows[cells[0]] = {cells[1], cells[2]};
  // An assertion, because the lookups below use operator[]: a missing row would be added as an
  // empty vector, and indexing into that is undefined.
  ASSERT_EQ(rows.size(), 4u) << list.body;
  EXPECT_EQ(rows["srv"], (std::vector<std::string>{enddate, "/CN=Vexo Test CA"}));
  EXPECT_EQ(rows["a&lt;b&gt;"][1], "/CN=Vexo Test CA");
  // The day is padded with a space when it has one digit, as in "Jan  1 00:00:00 2020 GMT", so the
  // pattern accepts a space or a digit in that place. The eight characters after it are the time.
  EXPECT_TRUE(std::regex_match(rows["a&lt;b&gt;"][0], std::regex("[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4} GMT")))
      << rows["a&lt;b&gt;"][0];
  EXPECT_EQ(rows["notes"], (std::vector<std::string>{"", ""}));
  EXPECT_EQ(rows["gone"], (std::vector<std::string>{"", "Failed to load"}));

  // Only the message, then nothing at all.
  TAnswer plain = Get("admin/tools/ceritficates?message=Hello");
  EXPECT_NE(plain.body.find("<div class=\"alert alert-info\">Hello</div>"), std::string::npos);
  EXPECT_EQ(plain.body.find("/admin/tools/ceritficates/restart"), std::string::npos);
  TAnswer bare = Get("admin/tools/ceritficates");
  EXPECT_EQ(bare.body.find("Hello"), std::string::npos);
  EXPECT_EQ(bare.body.find("/admin/tools/ceritficates/restart"), std::string::npos);
  // The last path segment is taken as the function name; one the page does not know is answered
  // with 404 and named in the body.
  TAnswer unknown = Get("admin/tools/ceritficates/foo");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Function not found: foo"), std::string::npos);
}

// Uses plain TEST instead of the fixture: these helpers work on strings alone and need neither a
// server nor curl or openssl.
TEST(CertificatesManagerText, ExpiryDateAndSubjectValues) {
  // The text has "GMT" three times. The one before "Not After : " must be passed over and the one
  // in the subject must not extend the result, so the date ends at the first "GMT" behind the
  // marker.
  EXPECT_EQ(CertificateExpiryDate("Validity\r\n  Not Before: Jan  1 00:00:00 2020 GMT\r\n  Not After : Dec 31 "
                                  "23:59:59 2030 GMT\r\n  Subject: CN=x GMT"),
            "Dec 31 23:59:59 2030 GMT");
  EXPECT_EQ(CertificateExpiryDate("Not After : Dec 31 23:59:59 2030"), "");
  // The marker must match in full: "Not Before: " also introduces a date, but a start date must
  // not be taken for the expiry.
  EXPECT_EQ(CertificateExpiryDate("Not Before: Dec 31 23:59:59 2030 GMT"), "");
  // Without the C++ escapes, the value A/CN=x\y becomes A\/CN=x\\y. Each slash and each backslash
  // gets exactly one backslash before it; escaping in two passes could double the backslashes
  // added by the first.
  EXPECT_EQ(OpenSslSubjectValue("A/CN=x\\y"), "A\\/CN=x\\\\y");
  for (const char* good : {"server", "my.site", "a-b_c.1"}) EXPECT_TRUE(IsSafeCertificateName(good)) << good;
  // The list covers the empty name, a leading dot, both kinds of slash, a space, a trailing
  // newline and a character outside ASCII, whose UTF-8 bytes are not among the permitted letters.
  for (const char* bad : {"", ".hidden", "../x", "a/b", "a b", "a\\b", "x\n", "ü"})
    EXPECT_FALSE(IsSafeCertificateName(bad)) << bad;
}

// ---------------------------------------------------------------- upload

// Refused names and a key alone write nothing; a good upload stores name.cert and
// name.key (0600) in a directory made 0750; replacing the certificate of web
// instance 0 asks for the restart, a new name or a second upload of a name not in
// use does not; a key field left empty keeps the stored key.
TEST_F(CertificatesManagerTest, UploadStoresSafeNamesAndAsksForTheRestartWhenInUse) {
  const vexo::testing::TTestCerts& pki = vexo::testing::TestCerts();
  const std::string cert = pki.serverCert, key = pki.serverKey, garbage = folder / "garbage.txt";
  testkit::WriteFile(garbage, "GARBAGE\n");
  // The refused names come first, then a key without a certificate, then contents of the wrong
  // kind. A key file sent as the certificate and a certificate sent as the key are valid PEM, yet
  // they are refused because the block kind is wrong.
  const TRefused refused[] = {
      {{"cert=@" + cert + ";filename=../x.crt", "key=@" + key}, "is not allowed"},
      {{"cert=@" + cert + ";filename=.x.crt"}, "is not allowed"},
      {{"cert=@" + cert + ";filename=a b.crt"}, "is not allowed"},
      {{"key=@" + key + ";filename=x.key"}, "A key file can only be uploaded together with its certificate file."},
      {{"cert=@" + garbage + ";filename=x.crt", "key=@" + key},
       "The file &quot;x.crt&quot; is not a certificate in PEM form."},
      {{"cert=@" + key + ";filename=x.crt"}, "The file &quot;x.crt&quot; is not a certificate in PEM form."},
      {{"cert=@" + cert + ";filename=x.crt", "key=@" + garbage + ";filename=x.key"},
       "The file &quot;x.key&quot; is not a private key in PEM form."},
      {{"cert=@" + cert + ";filename=x.crt", "key=@" + cert + ";filename=x.key"},
       "The file &quot;x.key&quot; is not a private key in PEM form."},
  };
  // The directory does not exist yet, so its absence after each refusal shows that the page
  // finishes its checks before it creates anything. The second check looks where "../x" would
  // lead: etc/certs/../x.cert is etc/x.cert.
  for (const TRefused& r : refused) {
    ExpectRefused(r);
    EXPECT_FALSE(fs::exists(certs)) << r.parts[0] << " made the directory";
    EXPECT_FALSE(fs::exists(folder / "etc/x.cert")) << r.parts[0];
  }

  // The stored names come from the certificate part alone: "my.site.crt" loses its last extension
  // and gives my.site.cert and my.site.key, while the key part's own name, whatever.pem, is
  // ignored.
  TAnswer stored = Upload({"cert=@" + cert + ";filename=my.site.crt", "key=@" + key + ";filename=whatever.pem"});
  EXPECT_EQ(stored.status, 303);
  EXPECT_EQ(stored.Header("location"), "/admin/tools/ceritficates");
  EXPECT_EQ(Names(certs), (std::vector<std::string>{"my.site.cert", "my.site.key"}));
  EXPECT_EQ(ModeOf(certs), 0750u);
  EXPECT_EQ(ModeOf(certs + "my.site.key"), 0600u);
  EXPECT_EQ(testkit::ReadFile(certs + "my.site.cert"), testkit::ReadFile(cert));
  EXPECT_EQ(testkit::ReadFile(certs + "my.site.key"), testkit::ReadFile(key));
  // The certificate comes alone this time and is accepted because it fits the my.site.key stored
  // just before. It replaces a file, but no instance uses my.site.cert, so the redirect carries no
  // "u=t".
  EXPECT_EQ(Upload({"cert=@" + cert + ";filename=my.site.crt"}).Header("location"), "/admin/tools/ceritficates")
      << "not in use";

  // server.cert is configured for web instance 0, yet no restart is offered because no file of
  // that name existed before. This upload must precede the replacement below, which depends on the
  // stored pair.
  EXPECT_EQ(Upload({"cert=@" + cert + ";filename=server.crt", "key=@" + key}).Header("location"),
            "/admin/tools/ceritficates")
      << "a new name";
  // The browser sends a key part without a file name when the field is left empty;
  // the certificate, issued anew for the same key, fits the stored key.
  const std::string reissued = folder / "reissued.pem";
  // Signing a new certificate with the same key keeps the public key, so it fits the stored
  // server.key, while its bytes differ from the old certificate. That difference lets the file
  // comparison below prove that the replacement took place.
  ASSERT_EQ(OpenSsl("req -x509 -new -days 1 -subj /CN=reissued -key " + ShellQuote(key) + " -out " +
                    ShellQuote(reissued))
                .exitCode,
            0);
  // /dev/null with an empty file name imitates a file field left blank. "server.cert" and the
  // earlier "server.crt" both lead to the stored name server.cert, so this upload replaces a
  // certificate in use and the redirect asks for the restart.
  TAnswer replaced = Upload({"cert=@" + reissued + ";filename=server.cert", "key=@/dev/null;filename="});
  EXPECT_EQ(replaced.Header("location"), "/admin/tools/ceritficates?u=t&p=u");
  EXPECT_EQ(testkit::ReadFile(certs + "server.cert"), testkit::ReadFile(reissued));
  EXPECT_EQ(testkit::ReadFile(certs + "server.key"), testkit::ReadFile(key)) << "the empty key field kept the key";
  TAnswer list = Get(replaced.Header("location").substr(1));
  EXPECT_NE(list.body.find("href=\"/admin/tools/ceritficates/restart\""), std::string::npos);
  // The cell ids number the columns, not the rows: 0 is the name and 2 the issuer. The check
  // therefore holds wherever my.site stands in the list.
  EXPECT_NE(list.body.find("<td id=\"0\">my.site</td>"), std::string::npos) << list.body;

  // The form posts both files to the upload.
  TAnswer form = Get("admin/tools/ceritficates/showupload");
  EXPECT_NE(form.body.find("action=\"/admin/tools/ceritficates/upload\""), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("multipart/form-data"), std::string::npos);
  EXPECT_NE(form.body.find("name=\"cert\""), std::string::npos);
  EXPECT_NE(form.body.find("name=\"key\""), std::string::npos);
  EXPECT_NE(form.body.find("Upload TLS Certificate"), std::string::npos);
}

// A key that does not belong to its certificate, a certificate uploaded alone that
// does not fit the key stored under its name (one that cannot be read included),
// and a certificate file that also holds a private key are refused with their
// reason, and nothing is written. Text and blocks of other kinds around the
// certificates and the key are dropped: the chain is kept in its order, the key
// stored alone.
TEST_F(CertificatesManagerTest, UploadRefusesPairsThatDoNotFitAndStoresOnlyPemBlocks) {
  const vexo::testing::TTestCerts& pki = vexo::testing::TestCerts();
  // Two pairs are stored in advance: server fits together, while locked has a password-protected
  // key that the page cannot read and so cannot match with any certificate.
  Put("server.cert", pki.serverCert);
  Put("server.key", pki.serverKey);
  Put("locked.cert", pki.serverCert);
  Put("locked.key", pki.protectedKey);
  // Writes into the test's folder, outside the certificate directory, so these source files never
  // appear in the name lists compared below.
  const auto make = [&](const std::string& name, const std::string& content) {
    testkit::WriteFile(folder / name, content);
    return folder / name;
  };
  const std::string combined = make("combined.pem", testkit::ReadFile(pki.serverCert) + testkit::ReadFile(pki.serverKey));
  // Two certificates with text before, between and after them, plus a block of another kind. Only
  // the server certificate followed by the CA certificate may remain, in that order, since a TLS
  // server sends its own certificate first.
  const std::string noisyChain =
      make("chain.pem", "Server certificate\n<script>alert(1)</script>\n" + testkit::ReadFile(pki.serverCert) +
                            "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\nthe CA\n" +
                            testkit::ReadFile(pki.caCert) + "#!/bin/sh\n");
  // Holds two private keys with the server's first. The client's key does not fit the certificate,
  // so the upload can only succeed if the first key is the one taken.
  const std::string noisyKey =
      make("noisy.key", "key below\n" + testkit::ReadFile(pki.clientCert) + testkit::ReadFile(pki.serverKey) +
                            testkit::ReadFile(pki.clientKey) + "rm -rf /\n");
  const std::vector<std::string> before = Names(certs);

  // The cases cover a mismatched pair under a new name, a lone certificate against a stored key,
  // the same with a blank key field, a stored key that cannot be read, and a certificate file
  // holding a key, which is refused although the key sent beside it fits.
  const TRefused refused[] = {
      {{"cert=@" + pki.serverCert + ";filename=x.crt", "key=@" + pki.clientKey + ";filename=client.key"},
       "The key &quot;client.key&quot; does not belong to the certificate &quot;x.crt&quot;: their public keys differ."},
      {{"cert=@" + pki.wrongHostCert + ";filename=server.cert"},
       "The certificate &quot;server.cert&quot; does not belong to the stored key &quot;server.key&quot;: upload it "
       "together with its key."},
      {{"cert=@" + pki.wrongHostCert + ";filename=server.crt", "key=@/dev/null;filename="},
       "The certificate &quot;server.crt&quot; does not belong to the stored key &quot;server.key&quot;"},
      {{"cert=@" + pki.serverCert + ";filename=locked.cert"},
       "The certificate &quot;locked.cert&quot; does not belong to the stored key &quot;locked.key&quot;"},
      {{"cert=@" + combined + ";filename=y.crt", "key=@" + pki.serverKey},
       "The file &quot;y.crt&quot; holds a private key besides the certificate: upload the key in the key field."},
  };
  for (const TRefused& r : refused) {
    ExpectRefused(r);
    // Equal names alone would not reveal an overwritten file, so the contents of the stored server
    // pair are compared as well after every refusal.
    EXPECT_EQ(Names(certs), before) << r.parts[0];
    EXPECT_EQ(testkit::ReadFile(certs + "server.cert"), testkit::ReadFile(pki.serverCert)) << r.parts[0];
    EXPECT_EQ(testkit::ReadFile(certs + "server.key"), testkit::ReadFile(pki.serverKey)) << r.parts[0];
  }

  TAnswer stored = Upload({"cert=@" + noisyChain + ";filename=chain.crt", "key=@" + noisyKey + ";filename=k.pem"});
  EXPECT_EQ(stored.Header("location"), "/admin/tools/ceritficates");
  EXPECT_EQ(testkit::ReadFile(certs + "chain.cert"), testkit::ReadFile(pki.serverCert) + testkit::ReadFile(pki.caCert));
  // The stored key is re-encoded, so it is compared with what "openssl pkey" writes for the same
  // key instead of with the uploaded bytes.
  EXPECT_EQ(testkit::ReadFile(certs + "chain.key"), OpenSsl("pkey -in " + ShellQuote(pki.serverKey)).output);
  EXPECT_EQ(ModeOf(certs + "chain.cert"), 0640u);
  EXPECT_EQ(ModeOf(certs + "chain.key"), 0600u);
  // What was stored is a pair the listener's reading accepts.
  EXPECT_EQ(OpenSsl("x509 -noout -pubkey -in " + ShellQuote(certs + "chain.cert")).output,
            OpenSsl("pkey -pubout -in " + ShellQuote(certs + "chain.key")).output);

  // A new pair replaces the one in use.
  TAnswer replaced = Upload({"cert=@" + pki.wrongHostCert + ";filename=server.cert", "key=@" + pki.wrongHostKey});
  // The same certificate was refused above when it came alone. With its own key it is accepted,
  // because an uploaded pair is checked against itself and not against the stored key it replaces.
  EXPECT_EQ(replaced.Header("location"), "/admin/tools/ceritficates?u=t&p=u");
  EXPECT_EQ(testkit::ReadFile(certs + "server.cert"), testkit::ReadFile(pki.wrongHostCert));
  EXPECT_EQ(testkit::ReadFile(certs + "server.key"), OpenSsl("pkey -in " + ShellQuote(pki.wrongHostKey)).output);
}

// ---------------------------------------------------------------- self-signed

// Missing and unsafe values, and a name whose ".cert" is a listed entry, bring the
// form back with the values as typed and run nothing; a name that is only part of
// a listed entry's name is not taken.
TEST_F(CertificatesManagerTest, SelfSignedFormRefusesMissingUnsafeAndExistingNames) {
  fs::create_directories(certs);
  // The contents are no certificates; the check for a taken name needs only the directory's
  // entries.
  for (const char* name : {"data.cert", "ss1.cert", "s2.certs"}) testkit::WriteFile(certs + name, "x\n");
  const std::string taken = "already exists!";
  struct TCase {
    std::vector<std::pair<std::string, std::string>> fields;
    // Texts that must occur in the answer, and texts that must not. Both are searched for in raw
    // HTML, so values appear escaped.
    std::vector<std::string> lines, absent;
  };
  // The near misses are parts of listed names: "ta.cert" ends data.cert, "s1.cert" ends ss1.cert
  // and "s2.cert" begins s2.certs. None equals an entry, so none is taken. Their common name stays
  // empty so that openssl, which would make a slow 4096-bit key, is not started.
  const TCase cases[] = {
      {{{"commonName", ""}, {"certName", ""}, {"organizationName", "Org <b>"}},
       {"Common Name is missing!<br />Certificate Name is missing!<br />", "value=\"Org &lt;b&gt;\""},
       {}},
      {{{"commonName", "x"}, {"certName", "data"}},
       {"Certificate with the name &quot;data&quot; already exists!<br />"},
       {}},
      {{{"commonName", "x"}, {"certName", "../evil"}},
       {"The certificate name &quot;../evil&quot; is not allowed", "value=\"../evil\""},
       {}},
      // With the common name missing nothing runs, whatever the name.
      {{{"commonName", ""}, {"certName", "ta"}}, {"Common Name is missing!<br />"}, {taken}},
      {{{"commonName", ""}, {"certName", "s1"}}, {"Common Name is missing!<br />"}, {taken}},
      {{{"commonName", ""}, {"certName", "s2"}}, {"Common Name is missing!<br />"}, {taken}},
      {{{"commonName", ""}, {"certName", "ss1"}}, {"Certificate with the name &quot;ss1&quot; " + taken}, {}},
  };
  // A refused form is answered with 200 and the form itself, not with a redirect, which is how the
  // typed values survive. The unchanged name list shows that no file was made, and etc/evil.cert
  // is where "../evil" would have led.
  for (const TCase& c : cases) {
    TAnswer a = Post("createselfsigned", c.fields);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("alert alert-danger"), std::string::npos);
    for (const auto& line : c.lines) EXPECT_NE(a.body.find(line), std::string::npos) << line << "\n" << a.body;
    for (const auto& line : c.absent) EXPECT_EQ(a.body.find(line), std::string::npos) << line << "\n" << a.body;
    EXPECT_EQ(Names(certs), (std::vector<std::string>{"data.cert", "s2.certs", "ss1.cert"}));
    EXPECT_FALSE(fs::exists(folder / "etc/evil.cert"));
  }
  TAnswer empty = Get("admin/tools/ceritficates/selfsigned?message=Note");
  EXPECT_NE(empty.body.find("Create Self Signed Certificate"), std::string::npos);
  EXPECT_NE(empty.body.find("placeholder=\"Country shortcut like DE, US or GB\""), std::string::npos) << empty.body;
  EXPECT_NE(empty.body.find("action=\"/admin/tools/ceritficates/createselfsigned\""), std::string::npos);
  EXPECT_NE(empty.body.find("<div class=\"alert alert-info\">Note</div>"), std::string::npos);
}

// openssl makes a 4096-bit key (0600) and a certificate for 3650 days whose subject
// holds each value as typed, a "/" inside a value adding no name entry; the name
// of web instance 0 asks for the restart. A value openssl refuses brings its error
// text back in the form.
TEST_F(CertificatesManagerTest, SelfSignedMadeByOpenSslAndItsErrorsShown) {
  // The organization carries "/CN=evil", which openssl would read as a further name entry if the
  // slash were not escaped. The name "server" matches web instance 0, so the redirect is expected
  // to offer the restart.
  TAnswer made = Post("createselfsigned", {{"countryName", "DE"},
                                           {"stateName", "Bavaria"},
                                           {"localityName", "Munich"},
                                           {"organizationName", "Org/CN=evil"},
                                           {"organizationUnit", "IT"},
                                           {"commonName", "vexo.example"},
                                           {"certName", "server"}});
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.Header("location"),
            "/admin/tools/ceritficates?message=" + UrlEncode("Success - Created self signed ceritificate \"server\"") +
                "&r=t&u=t&p=c");
  EXPECT_EQ(ModeOf(certs), 0750u);
  EXPECT_EQ(ModeOf(certs + "server.key"), 0600u);
  // RFC2253 output lists the name entries in reverse, so the country, given first, is printed
  // last. A subject with one CN and the slash kept inside O shows that the value was not split.
  auto text = OpenSsl("x509 -noout -text -nameopt RFC2253 -in " + ShellQuote(certs + "server.cert"));
  ASSERT_EQ(text.exitCode, 0) << text.output;
  EXPECT_NE(text.output.find("Public-Key: (4096 bit)"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Subject: CN=vexo.example,OU=IT,O=Org/CN=evil,L=Munich,ST=Bavaria,C=DE"),
            std::string::npos)
      << text.output;
  // "-checkend" exits with 0 if the certificate is still valid after that many seconds. 3649 days
  // (315273600 s) must pass and 3651 days (315446400 s) must fail, which brackets 3650 days with a
  // day to spare on each side, so the test's own running time does not matter.
  EXPECT_EQ(OpenSsl("x509 -noout -checkend " + std::to_string(3649 * 86400) + " -in " + certs + "server.cert").exitCode, 0);
  EXPECT_NE(OpenSsl("x509 -noout -checkend " + std::to_string(3651 * 86400) + " -in " + certs + "server.cert").exitCode, 0);
  auto match = OpenSsl("pkey -pubout -in " + ShellQuote(certs + "server.key"));
  EXPECT_EQ(match.output, OpenSsl("x509 -noout -pubkey -in " + ShellQuote(certs + "server.cert")).output);
  TAnswer list = Get(made.Header("location").substr(1));
  EXPECT_NE(list.body.find("Success - Created self signed ceritificate &quot;server&quot;"), std::string::npos);
  // A self-signed certificate is its own issuer, so the issuer column repeats the subject typed
  // above. This form separates entries with "/", and the slash inside the organization is
  // therefore shown with a backslash.
  EXPECT_NE(list.body.find("<td id=\"2\">/C=DE/ST=Bavaria/L=Munich/O=Org\\/CN=evil/OU=IT/CN=vexo.example</td>"),
            std::string::npos)
      << list.body;

  // A country in a certificate subject has exactly two characters, so openssl refuses "GERMANY".
  // The page itself lets the value through; its message comes from openssl's standard error.
  TAnswer failed = Post("createselfsigned", {{"countryName", "GERMANY"}, {"commonName", "x"}, {"certName", "other"}});
  EXPECT_EQ(failed.status, 200);
  EXPECT_NE(failed.body.find("<div class=\"alert alert-danger\">Failed - "), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("string too long"), std::string::npos) << "openssl's standard error\n" << failed.body;
  EXPECT_NE(failed.body.find("value=\"GERMANY\""), std::string::npos);
  EXPECT_EQ(Names(certs), (std::vector<std::string>{"server.cert", "server.key"})) << "a failed creation leaves nothing";
}

// ---------------------------------------------------------------- delete, restart

TEST_F(CertificatesManagerTest, DeleteAsksThenRemovesCertificateAndKeyOfTheName) {
  const vexo::testing::TTestCerts& pki = vexo::testing::TestCerts();
  // The neighbours test the match: srv2 begins like srv, .srv.cert contains its whole name, and
  // dicom is in use by DICOM instance 0. Deleting srv must leave all of them.
  for (const char* name : {"srv.cert", "srv2.cert", "dicom.cert", ".srv.cert"}) Put(name, pki.serverCert);
  for (const char* name : {"srv.key", "dicom.key"}) Put(name, pki.serverKey);

  // Unencoded, the "&" would end the id and start a second parameter. No such certificate exists;
  // the question is asked all the same, since only the deletion looks for the files.
  TAnswer ask = Get("admin/tools/ceritficates/askdelcert?id=" + UrlEncode("srv&x=<i>"));
  EXPECT_TRUE(webtest::Inert(ask.body)) << ask.body;
  EXPECT_NE(ask.body.find("Should the certificate &quot;srv&amp;x=&lt;i&gt;&quot; been deleted?"), std::string::npos)
      << ask.body;
  EXPECT_NE(ask.body.find("href=\"/admin/tools/ceritficates/realdelcert?id=srv%26x%3D%3Ci%3E\""), std::string::npos);
  EXPECT_NE(ask.body.find("href=\"/admin/tools/ceritficates?message=Canceled\""), std::string::npos);
  EXPECT_NE(ask.body.find("Remove Certificate"), std::string::npos);

  struct TCase {
    const char* id;
    // The part of the redirect that follows the page's own path.
    std::string location;
    // The names left after this case. The cases build on one another, so their order matters: srv
    // must be gone before the later lists are right.
    std::vector<std::string> left;
  };
  // ".srv" fails although .srv.cert exists, because deletion works on the listed entries and those
  // leave out hidden names. The empty id matches nothing either. Only dicom is in use, so only its
  // redirect carries "u=t".
  const TCase cases[] = {
      {"srv", "?message=" + UrlEncode("Successfully delete certificate \"srv\"."),
       {".srv.cert", "dicom.cert", "dicom.key", "srv2.cert"}},
      {".srv", "?message=" + UrlEncode("Failed to delete certificate \".srv\"!"),
       {".srv.cert", "dicom.cert", "dicom.key", "srv2.cert"}},
      {"", "?message=" + UrlEncode("Failed to delete certificate \"\"!"),
       {".srv.cert", "dicom.cert", "dicom.key", "srv2.cert"}},
      {"dicom", "?message=" + UrlEncode("Successfully delete certificate \"dicom\".") + "&u=t&p=d",
       {".srv.cert", "srv2.cert"}},
  };
  for (const TCase& c : cases) {
    TAnswer a = Get("admin/tools/ceritficates/realdelcert?id=" + UrlEncode(c.id));
    EXPECT_EQ(a.status, 303) << c.id;
    EXPECT_EQ(a.Header("location"), "/admin/tools/ceritficates" + c.location) << c.id;
    EXPECT_EQ(Names(certs), c.left) << c.id;
  }

  TAnswer restart = Get("admin/tools/ceritficates/restart");
  EXPECT_EQ(restart.Header("location"), "/admin/tools/ceritficates?message=Performing%20restart...");
  // Exactly one request, with mode 0, shows that deleting the certificate in use only offered the
  // restart and did not trigger it.
  EXPECT_EQ(restarts, std::vector<int>{0});
}

// With nothing in the primary directory the list and the deletion use the folder
// beside the program; after one upload only the primary directory counts.
TEST_F(CertificatesManagerTest, EmptyPrimaryDirectoryFallsBackToTheProgramFolder) {
  const vexo::testing::TTestCerts& pki = vexo::testing::TestCerts();
  const std::string fallback = GetProgramCertsDir();
  fs::create_directories(fallback);
  // The folder is shared by every test program: the name is this process's own.
  const std::string name = "fallback-" + std::to_string(::getpid());
  fs::copy_file(pki.serverCert, fallback + name + ".cert", fs::copy_options::overwrite_existing);
  // Removes the file however the test ends, since this folder outlives the test's temporary one.
  // The error code matters: a destructor must not throw.
  struct TRemove {
    std::string path;
    ~TRemove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove{fallback + name + ".cert"};
  // The primary directory exists but is empty, so the fallback is shown to depend on its entries
  // and not on whether it exists.
  fs::create_directories(certs);

  EXPECT_NE(Get("admin/tools/ceritficates").body.find("<td id=\"0\">" + name + "</td>"), std::string::npos);
  EXPECT_EQ(Get("admin/tools/ceritficates/realdelcert?id=" + name).Header("location"),
            "/admin/tools/ceritficates?message=" + UrlEncode("Successfully delete certificate \"" + name + "\"."));
  EXPECT_FALSE(fs::exists(fallback + name + ".cert"));

  // Copies without the overwrite option, so this would throw if the page had left the earlier file
  // in place. The certificate returns to the fallback folder so that its absence from the list
  // below means something.
  fs::copy_file(pki.serverCert, fallback + name + ".cert");
  Upload({"cert=@" + pki.serverCert + ";filename=primary.cert"});
  TAnswer list = Get("admin/tools/ceritficates");
  EXPECT_NE(list.body.find("<td id=\"0\">primary</td>"), std::string::npos) << list.body;
  // The file still lies in the fallback folder, so its absence here shows that the two directories
  // are not merged: one entry in the primary directory hides the whole fallback.
  EXPECT_EQ(list.body.find(name), std::string::npos);
}

}  // namespace
