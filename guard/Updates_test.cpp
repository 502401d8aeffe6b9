// The checks the watchdog makes before it hands a dropped file on: package
// signatures (packages made by dpkg-deb, signed by openssl, joined by ar), the form
// of a configuration file, and the swap of the live configuration file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "guard/Updates.h"
#include "testkit/TestKit.h"
#include "testkit/guard/GuardTestSupport.h"

namespace vexo {
namespace {

using testkit::ShellQuote;

TEST(UpdatesTest, OnlyAPackageSignedByTheKeyPasses) {
  VEXO_REQUIRE_TOOL("dpkg-deb", "ar", "openssl");
  testkit::TTempDir dir;
  guardtest::MakeKeyPair(dir.Path(), "update-key");
  guardtest::MakeKeyPair(dir.Path(), "other-key");
  const std::string key = dir / "update-key.pem";

  const std::string signedDeb = guardtest::MakePackage(dir.Path(), "signed", guardtest::pkSigned);
  std::string reason;
  EXPECT_TRUE(VerifyPackageSignature(signedDeb, key, reason)) << reason;
  // dpkg still reads the package with its extra member.
  auto info = testkit::RunCommand("dpkg-deb --field " + ShellQuote(signedDeb) + " Package 2>&1");
  EXPECT_EQ(info.exitCode, 0) << info.output;
  EXPECT_EQ(info.output, "vexo-guard-test\n");

  testkit::WriteFile(dir / "text.deb", "not an archive");
  const struct {
    std::string file, keyFile, reason;
  } refused[] = {
      {guardtest::MakePackage(dir.Path(), "unsigned", guardtest::pkUnsigned), key, "no signature member"},
      {guardtest::MakePackage(dir.Path(), "tampered", guardtest::pkTamperedData), key, "signature does not match"},
      {guardtest::MakePackage(dir.Path(), "other", guardtest::pkOtherKey), key, "signature does not match"},
      {dir / "text.deb", key, "not an ar archive"},
      {signedDeb, dir / "missing.pem", "no public key in"},
      {signedDeb, dir / "update-key.key.missing", "no public key in"},
  };
  for (const auto& c : refused) {
    reason.clear();
    EXPECT_FALSE(VerifyPackageSignature(c.file, c.keyFile, reason)) << c.file;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.file << ": " << reason;
  }

  // A member after the signature, or members in another order, are refused.
  auto extra = testkit::RunCommand("cd " + ShellQuote(dir.Path()) + " && cp signed.deb extra.deb && echo x > more && "
                                   "ar q extra.deb more 2>&1");
  ASSERT_EQ(extra.exitCode, 0) << extra.output;
  EXPECT_FALSE(VerifyPackageSignature(dir / "extra.deb", key, reason));
  auto swapped = testkit::RunCommand("cd " + ShellQuote(dir / "signed.build/x") +
                                     " && ar qc ../../swapped.deb control.tar.* debian-binary data.tar.* _vexosig 2>&1");
  ASSERT_EQ(swapped.exitCode, 0) << swapped.output;
  EXPECT_FALSE(VerifyPackageSignature(dir / "swapped.deb", key, reason));
  EXPECT_NE(reason.find("unexpected archive member"), std::string::npos) << reason;
}

TEST(UpdatesTest, AConfigurationCountsOnlyWhenTheSettingsReadItWithAnInstance) {
  testkit::TTempDir dir;
  const struct {
    const char* content;
    bool valid;
  } cases[] = {
      {"", false},
      {"<CONFIG DataDir=\"/data\"></CONFIG>", false},                       // no instance
      {"<config><Dicom><Server0 Port=\"104\"/></Dicom></config>", false},   // root in lower case
      {"<OTHER><Dicom><Server0 Port=\"104\"/></Dicom></OTHER>", false},      // another root
      {"<CONFIG><Dicom><Server0 Port=\"104\"/></Dicom>", false},             // not well-formed
      {"<CONFIG><Note><Server0/></Note></CONFIG>", false},                   // "<Server" but no instance
      {"<CONFIG><Dicom><Server0 Port=\"104\"/></Dicom></CONFIG>", false},  // no address: no instance
      {"<CONFIG><Dicom><Server0 Bind=\"0.0.0.0\" Port=\"104\"/></Dicom></CONFIG>", true},
      {"<?xml version=\"1.0\"?>\n<CONFIG><Web><Server0 Bind=\"127.0.0.1\" Port=\"80\"/></Web></CONFIG>\n", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = dir / ("c" + std::to_string(n++) + ".cfg");
    testkit::WriteFile(file, c.content);
    EXPECT_EQ(IsValidConfigFile(file), c.valid) << c.content;
  }
  EXPECT_FALSE(IsValidConfigFile(dir / "missing.cfg"));
  EXPECT_FALSE(IsValidConfigFile(dir.Path()));
}

TEST(UpdatesTest, TheSwapKeepsTheOldFileAndTheLiveModeAndNeverReusesABackupName) {
  testkit::TTempDir dir;
  const std::string live = dir / "vexoserver.cfg";
  testkit::WriteFile(live, "old");
  ::chmod(live.c_str(), 0640);
  testkit::WriteFile(dir / "new1", "new one");
  testkit::WriteFile(dir / "new2", "new two");
  const TDateTime at = EncodeDateTime(2026, 3, 4, 5, 6, 7, 0);

  const std::string backup1 = ConfigBackupName(live, at);
  EXPECT_EQ(backup1, live + "_2026-03-04_05:06:07");
  std::string reason;
  ASSERT_TRUE(SwapConfigFile(live, dir / "new1", backup1, reason)) << reason;
  EXPECT_EQ(testkit::ReadFile(live), "new one");
  EXPECT_EQ(testkit::ReadFile(backup1), "old");
  struct stat st {};
  ASSERT_EQ(::stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A second swap within the same second keeps the first backup.
  const std::string backup2 = ConfigBackupName(live, at);
  EXPECT_EQ(backup2, backup1 + "_1");
  ASSERT_TRUE(SwapConfigFile(live, dir / "new2", backup2, reason)) << reason;
  EXPECT_EQ(testkit::ReadFile(backup1), "old");
  EXPECT_EQ(testkit::ReadFile(backup2), "new one");
  EXPECT_EQ(testkit::ReadFile(live), "new two");

  // A new live file is readable by its owner only; a taken backup name fails the
  // swap and leaves the live file alone.
  const std::string fresh = dir / "fresh.cfg";
  ASSERT_TRUE(SwapConfigFile(fresh, dir / "new1", fresh + "_b", reason)) << reason;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(SwapConfigFile(live, dir / "new1", backup1, reason));
  EXPECT_EQ(testkit::ReadFile(live), "new two");
  EXPECT_NE(reason.find("unable to keep the old file"), std::string::npos) << reason;
}

}  // namespace
}  // namespace vexo
