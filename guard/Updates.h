#pragma once
// What the watchdog checks before it hands a dropped file on: the signature of an
// update package and the form of a configuration file, and the swap of the
// server's configuration file.
//
// A signed package is a Debian package (an ar archive of "debian-binary",
// "control.tar.*" and "data.tar.*", in this order) with one more member,
// "_vexosig", at its end: the SHA-256 signature (openssl dgst -sha256 -sign) of the
// three members' contents, one after the other. dpkg ignores a member whose name
// begins with "_". Made with:
//   ar x pkg.deb && cat debian-binary control.tar.* data.tar.* |
//     openssl dgst -sha256 -sign key.pem -out _vexosig && ar q pkg.deb _vexosig
#include <string>

#include "base/DateTime.h"

namespace vexo {

// True when the package carries a valid signature by the public key (PEM) in
// keyFile; otherwise false with the reason.
bool VerifyPackageSignature(const std::string& packageFile, const std::string& keyFile, std::string& reason);

// True when the file is a server configuration: not empty, read by the settings
// class (root "CONFIG"), with at least one DICOM or web instance.
bool IsValidConfigFile(const std::string& file);

// The backup name of the live configuration file at a local time:
// <live>_YYYY-MM-DD_hh:nn:ss, with "_1", "_2", ... added while that name is taken.
std::string ConfigBackupName(const std::string& liveFile, TDateTime localTime);

// Puts the content of newFile in place of liveFile: the old file stays under
// backupName (a hard link, made before anything changes), the new content is
// written to a temporary file beside the live one with the live file's mode (0600
// when there was none) and renamed over it. False with the reason when the backup
// or the new file cannot be made; the live file is then unchanged.
bool SwapConfigFile(const std::string& liveFile, const std::string& newFile, const std::string& backupName,
                    std::string& reason);

}  // namespace vexo
