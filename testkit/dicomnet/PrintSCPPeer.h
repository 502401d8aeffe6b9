#pragma once
// Test-only: DCMTK's dcmprscp as a DICOM printer on a loopback port. It keeps
// what it is sent in its database folder: a Stored Print object per film box and
// a Hardcopy Grayscale image per image box, which dcmdump then reads.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testkit/TestKit.h"
#include "testkit/dicomnet/DcmtkPeer.h"

namespace vexo::testing {

class TPrintSCPPeer {
 public:
  static constexpr const char* kAETitle = "PRINTSCP";

  // supports12Bit: whether the printer takes 12-bit image boxes (else only 8-bit).
  // With a certificate and key (PEM files of one folder) the printer speaks TLS only
  // and asks for no client certificate.
  explicit TPrintSCPPeer(const std::string& dir, bool supports12Bit = true, const std::string& tlsCert = "",
                         const std::string& tlsKey = "")
      : dir_(dir) {
    std::string tls, printerTls;
    if (!tlsCert.empty()) {
      const std::filesystem::path cert(tlsCert), key(tlsKey);
      tls = "[TLS]\nTLSDirectory = " + cert.parent_path().string() + "\nCACertificateDirectory = " +
            cert.parent_path().string() + "\nUsePEMFormat = true\n";
      printerTls = "UseTLS = true\nCertificate = " + cert.filename().string() + "\nPrivateKey = " +
                   key.filename().string() + "\nPeerAuthentication = IGNORE\n";
    }
    std::filesystem::create_directories(dir + "/spool");
    std::filesystem::create_directories(dir + "/db");
    const int port = FreeLoopbackPort();
    testkit::WriteFile(dir + "/print.cfg",
                       "[[GENERAL]]\n" + tls + "[PRINT]\nDirectory = " + dir + "/spool\n[DATABASE]\nDirectory = " + dir +
                           "/db\n[[COMMUNICATION]]\n[PRINTSCP]\nType = LOCALPRINTER\nAetitle = " + kAETitle +
                           "\nDescription = test printer\nHostname = localhost\nPort = " + std::to_string(port) +
                           "\nMaxPDU = 16384\nImplicitOnly = false\nDisableNewVRs = false\nFilmSizeID = 8INX10IN\n"
                           "MediumType = PAPER\nDisplayFormat = 1,1\nMagnificationType = REPLICATE\\BILINEAR\n"
                           "MaxDensity = 320\nMinDensity = 20\nBorderDensity = BLACK\nEmptyImageDensity = BLACK\n"
                           "Supports12Bit = " + std::string(supports12Bit ? "true" : "false") + "\n" + printerTls);
    // dcmprscp takes its port from the configuration file.
    peer = std::make_unique<TDcmtkPeer>(std::vector<std::string>{"dcmprscp", "-v", "-c", dir + "/print.cfg"},
                                        dir + "/dcmprscp.log", "", port);
  }

  bool Ready() const { return peer->Ready(); }
  std::string Log() const { return peer->Log(); }
  int Port() const { return peer->Port(); }
  std::string PortText() const { return peer->PortText(); }

  // The DICOM files of the database folder (its index left out), by name.
  std::vector<std::string> StoredFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/db"))
      if (entry.path().extension() == ".dcm") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
  }
  // The stored files whose SOP Class UID line (0008,0016) in dcmdump's text names
  // the class (e.g. "StoredPrint", "HardcopyGrayscaleImage"), with that text.
  std::vector<std::pair<std::string, std::string>> StoredFilesOfClass(const std::string& className) const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& file : StoredFiles()) {
      auto dump = testkit::RunCommand("dcmdump +L " + testkit::ShellQuote(file) + " 2>&1");
      const size_t line = dump.output.find("(0008,0016) UI");
      if (line == std::string::npos) continue;
      if (dump.output.substr(line, dump.output.find('\n', line) - line).find(className) != std::string::npos)
        found.emplace_back(file, dump.output);
    }
    return found;
  }
  std::vector<std::string> StoredDumpsOfClass(const std::string& className) const {
    std::vector<std::string> dumps;
    for (auto& entry : StoredFilesOfClass(className)) dumps.push_back(entry.second);
    return dumps;
  }

  std::unique_ptr<TDcmtkPeer> peer;

 private:
  std::string dir_;
};

}  // namespace vexo::testing
