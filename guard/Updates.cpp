/*
 * Takes packages and configuration files out of two drop folders under the server's data directory
 * and puts them in place. CheckForUpdates handles packages first, then configurations. A package
 * is moved into the "old" folder, its signature is checked by streaming it through a digest, and
 * dpkg is started on it without waiting, so dpkg_ carries the state of that run into a later pass.
 * A configuration file is checked where it lies, then swapped in between a stop and a start of the
 * server. The helpers hand failures back as a reason text, which the update methods log.
 */
#include "guard/Updates.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "base/FileUtils.h"
#include "base/Settings.h"
#include "guard/Guard.h"

namespace vexo {

namespace {

constexpr size_t kArHeaderSize = 60;
// The signature is the one member held in memory whole, so its size is capped; the others pass
// through a fixed buffer.
constexpr uint64_t kMaxSignatureSize = 16384;

struct TArMember {
  std::string Name;
  uint64_t Size = 0;
};

// Reads one member header; false at the end of the archive or on a malformed header.
bool ReadArHeader(std::istream& in, TArMember& member, bool& atEnd, std::string& reason) {
  char header[kArHeaderSize];
  in.read(header, kArHeaderSize);
  // Nothing read at the end of the file is the regular end; a partial header, say 20 of 60 bytes,
  // falls through to the malformed case below.
  if (in.gcount() == 0 && in.eof()) {
    atEnd = true;
    return false;
  }
  if (in.gcount() != static_cast<std::streamsize>(kArHeaderSize) || header[58] != '`' || header[59] != '\n') {
    reason = "malformed archive member header";
    return false;
  }
  // The name fills bytes 0 to 15, padded with spaces and in some archives closed by a slash:
  // "control.tar.xz/ " becomes "control.tar.xz".
  std::string name(header, 16);
  name.erase(name.find_last_not_of(' ') + 1);
  if (!name.empty() && name.back() == '/') name.pop_back();
  std::string size(header + 48, 10);
  size.erase(size.find_last_not_of(' ') + 1);
  // Digits only, because std::stoull would accept a sign or leading blanks and throw on an empty
  // text. Ten digits at most also keep the value within 64 bits.
  if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos || size.size() > 15) {
    reason = "malformed archive member size";
    return false;
  }
  member.Name = name;
  member.Size = std::stoull(size);
  return true;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The n-th member's name is the one a signed package has there.
bool ExpectedMember(size_t index, const std::string& name) {
  // Prefixes for the two tar members let any compression suffix through, such as control.tar.gz or
  // control.tar.xz. Index 4 and above match nothing, so a fifth member is refused.
  switch (index) {
    case 0: return name == "debian-binary";
    case 1: return StartsWith(name, "control.tar");
    case 2: return StartsWith(name, "data.tar");
    case 3: return name == "_vexosig";
    default: return false;
  }
}

using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

// Returns true only when the archive holds exactly the four expected members in order and the
// fourth is a signature, by the key in keyFile, over the contents of the first three joined
// together. Member headers and padding do not enter the digest. On false, reason says why.
bool VerifyPackageSignature(const std::string& packageFile, const std::string& keyFile, std::string& reason) {
  TKey key(nullptr, EVP_PKEY_free);
  if (FILE* f = std::fopen(keyFile.c_str(), "r")) {
    key.reset(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (!key) {
    reason = "no public key in " + keyFile;
    return false;
  }
  std::ifstream in(packageFile, std::ios::binary);
  char magic[8];
  if (!in.read(magic, 8) || std::memcmp(magic, "!<arch>\n", 8) != 0) {
    reason = "not an ar archive";
    return false;
  }
  TMdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // SHA-256 is fixed here, so a key type that takes no separate digest, such as Ed25519, is
  // refused at this point.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    reason = "unusable public key";
    return false;
  }
  std::string signature;
  std::vector<char> buffer(1 << 16);
  for (size_t index = 0;; ++index) {
    TArMember member;
    bool atEnd = false;
    if (!ReadArHeader(in, member, atEnd, reason)) {
      if (!atEnd) return false;
      // The archive may end only after index 3 was read, when index has advanced to 4.
      if (index != 4) {
        reason = index < 4 ? "no signature member" : "unexpected archive members";
        return false;
      }
      break;
    }
    if (!ExpectedMember(index, member.Name)) {
      reason = "unexpected archive member \"" + member.Name + "\"";
      return false;
    }
    if (index == 3 && member.Size > kMaxSignatureSize) {
      reason = "signature member too large";
      return false;
    }
    uint64_t left = member.Size;
    // A member of 150000 bytes is read as 65536, 65536 and 18928, so a large package needs no more
    // memory than a small one. An empty member skips the loop.
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      if (!in.read(buffer.data(), static_cast<std::streamsize>(n))) {
        reason = "archive cut short";
        return false;
      }
      // The signature cannot cover itself, so its bytes are collected instead of digested.
      if (index == 3)
        signature.append(buffer.data(), n);
      else if (EVP_DigestVerifyUpdate(ctx.get(), buffer.data(), n) != 1) {
        reason = "digest failed";
        return false;
      }
      left -= n;
    }
    if (member.Size % 2 == 1) in.ignore(1);  // members start on even offsets
  }
  if (EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) !=
      1) {
    reason = "signature does not match";
    return false;
  }
  return true;
}

// UpdateConfig asks this before it stops the server, so a bad file costs no downtime. One DICOM or
// one web instance is enough.
bool IsValidConfigFile(const std::string& file) {
  // Not XML, another root element, or no instance at all.
  if (!ConfigFileProblem(file).empty()) return false;
  TSettings settings(file);
  return settings.GetDicomServerCount() > 0 || settings.GetWebServerCount() > 0;
}

// Finds a free name, because link() in SwapConfigFile fails on an existing one. Within the same
// second the names run base, base_1, base_2; lstat counts a dangling symbolic link as taken too.
std::string ConfigBackupName(const std::string& liveFile, TDateTime localTime) {
  const std::string base = liveFile + "_" + FormatDateTime("yyyy-mm-dd_hh:nn:ss", localTime);
  std::string name = base;
  struct stat st {};
  for (int n = 1; ::lstat(name.c_str(), &st) == 0; ++n) name = base + "_" + std::to_string(n);
  return name;
}

// Writes the content to a temporary file beside the live one and renames it over, so a reader
// opens either the old file or the complete new one. newFile itself stays where it is; the caller
// moves it away.
bool SwapConfigFile(const std::string& liveFile, const std::string& newFile, const std::string& backupName,
                    std::string& reason) {
  std::ifstream in(newFile, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    reason = "unable to read " + newFile;
    return false;
  }
  mode_t mode = 0600;
  // The value -1 marks that no live file exists: there is then no backup, no change of owner, and
  // the mode stays 0600.
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  struct stat st {};
  if (::stat(liveFile.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    owner = st.st_uid;
    group = st.st_gid;
    // A hard link keeps the old content reachable after the rename takes its name away, so it must
    // come first. If a later step fails, the live file is still untouched and the backup is just
    // its second name.
    if (::link(liveFile.c_str(), backupName.c_str()) != 0) {
      reason = "unable to keep the old file as " + backupName + ": " + std::strerror(errno);
      return false;
    }
  }
  const std::string temp = liveFile + ".new";
  ::unlink(temp.c_str());
  // A leftover from an interrupted run was removed just above; O_EXCL then insists on creating the
  // file anew. It stays 0600 until its owner is set.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    const char* p = content.data();
    size_t left = content.size();
    while (ok && left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      // A write may take only part of the data, hence the loop; zero bytes written counts as
      // failure, or it could spin forever.
      ok = n > 0;
      if (ok) {
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    // Only root is expected to be able to give a file away, so for another user a failed fchown is
    // ignored.
    if (ok && owner != static_cast<uid_t>(-1) && ::fchown(fd, owner, group) != 0 && ::geteuid() == 0) ok = false;
    // The mode follows the owner because fchown can clear the set-id bits. fsync comes before the
    // rename, so that a crash does not leave the live name on unwritten data.
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
  }
  if (!ok || ::rename(temp.c_str(), liveFile.c_str()) != 0) {
    reason = "unable to write " + liveFile + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The fsync above covered the file, not the folder entry the rename changed.
  SyncDirectory(ExtractFileDir(liveFile));
  return true;
}

// ---- The update step of a test pass ----

namespace {

// The names of the files (not folders) of a drop folder, in listing order, each
// logged; a missing folder gives none.
std::vector<std::string> FindUpdateFiles(TBufferedEventLog& log, const std::string& folder) {
  // The list is complete before the caller moves files, so the moves do not disturb the listing.
  // The folder must end with a slash, as names are appended directly.
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // This also leaves out the "old" folder. lstat does not follow links, so a symbolic link to a
    // folder is listed as a file.
    if (::lstat((folder + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    log.Info(" Found update file " + name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// The drop folder and its "old" folder, made (0750) where missing; false when that failed.
bool PrepareDropFolder(TBufferedEventLog& log, const std::string& folder) {
  if (ForceDirectories(folder + "old", kDataDirMode)) return true;
  log.Error("Unable to create the update folder " + folder + "old: " + std::strerror(errno));
  return false;
}

// rename replaces a file of the same name already in "old".
bool MoveToOld(TBufferedEventLog& log, const std::string& folder, const std::string& name) {
  if (::rename((folder + name).c_str(), (folder + "old/" + name).c_str()) == 0) return true;
  log.Error("Unable to move " + folder + name + " into " + folder + "old: " + std::strerror(errno));
  return false;
}

}  // namespace

// An exception ends only this step, not the caller's pass; one thrown by InstallPackages also
// skips UpdateConfig this time.
void TGuardThread::CheckForUpdates() {
  try {
    const std::string base = WithTrailingSlash(settings_.GetDataDir());
    if (!DirectoryExists(base)) return;  // no data directory: nothing can have been dropped
    InstallPackages(base + "updates/deb/");
    UpdateConfig(base + "updates/etc/");
  } catch (const std::exception& e) {
    log_.Error(std::string("Exception in CheckForUpdates. Message: ") + e.what());
  }
}

// True when no dpkg was started or the last one has ended, whatever its exit status: a failed
// install does not block the next package.
bool TGuardThread::DpkgIdle() {
  int status = 0;
  if (!dpkg_.Started()) return true;
  if (!dpkg_.Ended(status)) {
    log_.Debug("An update is still being installed.");
    return false;
  }
  if (status == 0)
    log_.Info("Update installed. dpkg exit status 0");
  else
    log_.Error("Update failed. dpkg exit status " + std::to_string(status));
  return true;
}

void TGuardThread::InstallPackages(const std::string& folder) {
  // One dpkg at a time: dpkg holds its lock while it runs, so a second one would fail.
  if (!DpkgIdle() || !PrepareDropFolder(log_, folder)) return;
  for (const std::string& name : FindUpdateFiles(log_, folder)) {
    log_.Info("Installing file " + name);
    // Moving before the check means a refused package is not found again at the next pass. One
    // that cannot be moved is not installed and stays for another try.
    if (!MoveToOld(log_, folder, name)) continue;
    const std::string path = folder + "old/" + name;
    std::string reason;
    if (!VerifyPackageSignature(path, options_.UpdateKeyFile, reason)) {
      log_.Warning("The file \"" + path + "\" is not a correctly signed update package (" + reason +
                   ") and was not installed!");
      continue;
    }
    // dpkg outlives the watchdog when the package restarts it (the unit kills only
    // the main process); its exit status is logged at a later pass.
    if (!dpkg_.Start(options_.Dpkg, {"--force-confold", "-i", path}, false))
      throw EVexoException("Unable to start " + options_.Dpkg);
    log_.Info("RunUpdateCommand success");
    return;  // the next package waits for this one
  }
}

// Each valid file gets its own stop, swap and start, so with several the last one listed stays in
// force.
void TGuardThread::UpdateConfig(const std::string& folder) {
  if (!PrepareDropFolder(log_, folder)) return;
  for (const std::string& name : FindUpdateFiles(log_, folder)) {
    const std::string path = folder + name;
    bool stopped = false;  // the service start follows every stop, whatever came between
    try {
      log_.Info("Installing file " + name);
      if (!IsValidConfigFile(path)) {
        MoveToOld(log_, folder, name);
        log_.Warning("The file \"" + path + "\" is not a correct configuration file!");
        continue;
      }
      // Set before the stop is tried, so that an exception out of it still leads to the start
      // below.
      stopped = true;
      if (StopServerService()) log_.Info("Stopped services");
      if (ServerPid() > 0) {
        // A server still running would go on with the old file and write it back.
        log_.Error("The server still runs; the configuration file " + name + " waits for the next pass.");
      } else {
        std::string reason;
        const std::string backup = ConfigBackupName(options_.ConfigFile, TClock::System().Now());
        if (SwapConfigFile(options_.ConfigFile, path, backup, reason)) {
          MoveToOld(log_, folder, name);
          log_.Info("Copied file.");
        } else {
          log_.Error("Unable to swap in the configuration file " + name + ": " + reason);
          // A failed swap is not repeated, whereas a file held back by a running server stays in
          // the drop folder.
          MoveToOld(log_, folder, name);
        }
      }
    } catch (const std::exception& e) {
      log_.Error(std::string("Exception in UpdateConfig. Message: ") + e.what());
    }
    // A separate try, so that an exception during the swap cannot skip the start.
    try {
      if (stopped && StartServerService()) log_.Info("Started services");
      // As after a restart: the tests of this pass would meet a server still starting.
      if (stopped) Pause(options_.RestartWaitMs);
    } catch (const std::exception& e) {
      log_.Error(std::string("Exception in UpdateConfig. Message: ") + e.what());
    }
  }
}

}  // namespace vexo
