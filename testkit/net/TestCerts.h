#pragma once
// Test-only: a small PKI made with the openssl command line, once per test process.
// A CA, a server certificate for localhost and 127.0.0.1, the same server key under
// a pass phrase, a client certificate from the CA, a client certificate from another
// CA, a certificate for another host name, and DH parameters.
#include <stdexcept>
#include <string>

#include "testkit/TestKit.h"

namespace vexo::testing {

struct TTestCerts {
  testkit::TTempDir dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey;
  std::string protectedKey;  // serverKey under kKeyPassword
  std::string clientCert, clientKey;
  std::string otherCaCert, rogueClientCert, rogueClientKey;  // not trusted by caCert
  std::string wrongHostCert, wrongHostKey;                   // from the CA, for "wrong.example"
  std::string dhFile;
  static constexpr const char* kKeyPassword = "correct horse battery";

  TTestCerts() {
    auto f = [this](const char* name) { return dir / name; };
    caCert = f("ca.pem");
    caKey = f("ca.key");
    serverCert = f("server.pem");
    serverKey = f("server.key");
    protectedKey = f("server-protected.key");
    clientCert = f("client.pem");
    clientKey = f("client.key");
    otherCaCert = f("otherca.pem");
    rogueClientCert = f("rogue.pem");
    rogueClientKey = f("rogue.key");
    wrongHostCert = f("wrong.pem");
    wrongHostKey = f("wrong.key");
    dhFile = f("dh.pem");
    // EC keys keep the generation fast; the listener takes any key type.
    std::string script =
        "set -e; cd " + testkit::ShellQuote(dir.Path()) +
        "\n"
        "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\"; }\n"
        "ca() { key \"$1.key\"; openssl req -x509 -new -key \"$1.key\" -out \"$1.pem\" -days 2 -subj \"/CN=$2\" "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }\n"
        "leaf() { key \"$1.key\"; openssl req -new -key \"$1.key\" -out \"$1.csr\" -subj \"/CN=$2\";"
        " printf 'basicConstraints=CA:FALSE\\nsubjectAltName=%s\\n' \"$4\" > \"$1.ext\";"
        " openssl x509 -req -in \"$1.csr\" -CA \"$3.pem\" -CAkey \"$3.key\" -CAcreateserial -days 2"
        " -extfile \"$1.ext\" -out \"$1.pem\" 2>/dev/null; }\n"
        "ca ca 'Vexo Test CA'\n"
        "ca otherca 'Other Test CA'\n"
        "leaf server localhost ca 'DNS:localhost,IP:127.0.0.1'\n"
        "leaf client 'Test Client' ca 'DNS:client.example'\n"
        "leaf rogue 'Rogue Client' otherca 'DNS:rogue.example'\n"
        "leaf wrong wrong.example ca 'DNS:wrong.example'\n"
        "openssl pkey -in server.key -aes256 -passout " +
        testkit::ShellQuote(std::string("pass:") + kKeyPassword) +
        " -out server-protected.key\n"
        "openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem\n";
    auto r = testkit::RunCommand(script);
    if (r.exitCode != 0) throw std::runtime_error("making test certificates failed: " + r.output);
  }
};

inline const TTestCerts& TestCerts() {
  static TTestCerts certs;
  return certs;
}

}  // namespace vexo::testing
