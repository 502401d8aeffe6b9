/*
 * Checks how TSettings reads, changes and saves its XML document, mostly with real files in a
 * temporary directory that a test makes for itself. XML is put on disk, the constructor or
 * SetFileName loads it, getters and setters then work on the document in memory, and Flush, a
 * change of file name or destruction writes it back. The AllKeys table holds the expected default
 * of single keys. The last test works on the certificate directory instead, which lives outside
 * the settings objects and so has to be put back at the end.
 */
#include "base/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <variant>

#include "base/Exceptions.h"
#include "testkit/TestKit.h"

using namespace vexo;
using vexo::testkit::ReadFile;
using vexo::testkit::TTempDir;
using vexo::testkit::WriteFile;

namespace {

using Value = std::variant<std::string, int32_t, bool, double>;
// One row of the defaults table. The name only labels a failure; def must hold the same variant
// alternative that the getter returns, because variants with different alternatives never compare
// equal.
struct KeyCase {
  const char* name;
  std::function<Value(const TSettings&)> get;
  Value def;
};

// The declared return type Value turns the getter's result into the variant, so the getter's own
// type picks the alternative.
#define S(Getter) [](const TSettings& s) -> Value { return s.Getter(); }
// For getters that take an instance index; it passes 0, which is why the rows using it are named
// Server0.
#define I(Getter) [](const TSettings& s) -> Value { return s.Getter(0); }

// Built once, on the first call. The texts are wrapped in std::string because a bare literal could
// turn into the bool alternative under older variant rules, and -1.0 is spelled as a double
// because -1 would be stored as an int32_t and not match.
const std::vector<KeyCase>& AllKeys() {
  static const std::vector<KeyCase> keys = {
      {"DataDir", S(GetDataDir), std::string("/data")},
      {"AutoAddUsers", S(GetAutoAddUsers), false},
      {"LoggingType", S(GetLoggingType), std::string("system")},
      {"LogRotateCount", S(GetLogRotateCount), int32_t(3)},
      {"Importer/Path", S(GetImporterPath), std::string("")},
      {"Importer/StoreFailed", S(GetImporterStoreFailed), false},
      {"DB/Database", S(GetDBDatabase), std::string("vexoserver.fdb")},
      {"DB/Host", S(GetDBHost), std::string("localhost")},
      {"DB/User", S(GetDBUser), std::string("SYSDBA")},
      {"DB/Password", S(GetDBPassword), std::string("plumcrest")},
      {"DB/Replication/Bind", S(GetDBReplicationBind), std::string("0.0.0.0")},
      {"DB/Replication/Port", S(GetDBReplicationPort), std::string("6598")},
      {"DB/Replication/SSL/Enable", S(GetDBReplicationSSLEnable), false},
      {"DB/Replication/SSL/CertificateFile", S(GetDBReplicationSSLCertificateFile), std::string("")},
      {"DB/Replication/SSL/PrivateKeyFile", S(GetDBReplicationSSLPrivateKeyFile), std::string("")},
      {"DB/Replication/SecureCommitCount", S(GetDBReplicationSecureCommitCount), int32_t(1)},
      {"DB/Replication/MaintenanceInterval", S(GetDBReplicationMaintenanceInterval), int32_t(60)},
      {"Dicom/AETitle", S(GetDicomAETitle), std::string("VEXOServer")},
      {"Dicom/AETitle2", S(GetDicomAETitle2), std::string("Server")},
      {"Dicom/WatchdogIdentity", S(GetDicomWatchdogIdentity), std::string("watchdog")},
      {"Dicom/AcceptDuplicatedInstances", S(GetDicomAcceptDuplicatedInstances), false},
      {"Dicom/Compress", S(GetDicomCompress), false},
      {"Dicom/FastStorage", S(GetDicomFastStorage), false},
      {"Dicom/InsertDates", S(GetDicomInsertDates), false},
      {"Dicom/TestPatientsNameAndBirthdate", S(GetDicomTestPatientsNameAndBirthdate), false},
      {"Dicom/UseNewestAsMPPSSetWorkaround", S(GetDicomUseNewestAsMPPSSetWorkaround), false},
      {"Dicom/Preview", S(GetDicomPreview), false},
      {"Dicom/PreviewSize", S(GetDicomPreviewSize), int32_t(128)},
      {"Dicom/MaxRenderSize", S(GetDicomMaxRenderSize), int32_t(16384)},
      {"Dicom/MaxImageCacheSize", S(GetDicomMaxImageCacheSize), int32_t(512)},
      {"Dicom/RemoveOldDataThreshold", S(GetDicomRemoveOldDataThreshold), int32_t(110)},
      {"Dicom/RemoveDataOlderThanDays", S(GetDicomRemoveDataOlderThanDays), -1.0},
      {"Dicom/VideoConverter", S(GetDicomVideoConverter), std::string("ffmpeg")},
      {"Dicom/Server0/Bind", I(GetDicomServerBind), std::string("0.0.0.0")},
      {"Dicom/Server0/Port", I(GetDicomServerPort), std::string("104")},
      {"Dicom/Server0/SSLEngine", I(GetDicomServerSSLEngine), false},
      {"Dicom/Server0/SSLCertificateFile", I(GetDicomServerSSLCertificateFile), std::string("")},
      {"Dicom/Server0/SSLCertificateKeyFile", I(GetDicomServerSSLCertificateKeyFile), std::string("")},
      {"HL7/Enabled", S(GetHL7Enabled), false},
      {"HL7/Bind", S(GetHL7Bind), std::string("0.0.0.0")},
      {"HL7/Port", S(GetHL7Port), std::string("2575")},
      {"HL7/ApplicationName", S(GetHL7ApplicationName), std::string("ZIRUZOVID")},
      {"HL7/FacilityName", S(GetHL7FacilityName), std::string("")},
      {"HL7/SaveIncomingMessage", S(GetHL7SaveIncomingMessage), false},
      {"SMTP/Server", S(GetSMTPServer), std::string("")},
      {"SMTP/Port", S(GetSMTPPort), std::string("25")},
      {"SMTP/Username", S(GetSMTPUsername), std::string("")},
      {"SMTP/Password", S(GetSMTPPassword), std::string("")},
      {"SMTP/ConnectionSecurity", S(GetSMTPConnectionSecurity), std::string("None")},
      {"SMTP/MailFrom", S(GetSMTPMailFrom), std::string("")},
      {"SMTP/MailTo", S(GetSMTPMailTo), std::string("")},
      {"SMTP/Subject", S(GetSMTPSubject), std::string("Error Message")},
      {"SMTP/OnError", S(GetSMTPOnError), true},
      {"Storage/File/Path", S(GetStorageFilePath), std::string("")},
      {"Storage/MoveToSecondary", S(GetStorageMoveToSecondary), -1.0},
      {"Web/LoginLayout", S(GetWebLoginLayout), std::string("layouts/default/")},
      {"Web/SessionTimeoutDelta", S(GetWebSessionTimeoutDelta), int32_t(60)},
      {"Web/Server0/Bind", I(GetWebServerBind), std::string("0.0.0.0")},
      {"Web/Server0/Port", I(GetWebServerPort), std::string("80")},
      {"Web/Server0/SSLEngine", I(GetWebServerSSLEngine), false},
      {"Web/Server0/SSLCertificateFile", I(GetWebServerSSLCertificateFile), std::string("")},
      {"Web/Server0/SSLCertificateKeyFile", I(GetWebServerSSLCertificateKeyFile), std::string("")},
  };
  return keys;
}

// Loads a settings object from XML text written to a file in dir.
std::unique_ptr<TSettings> FromXml(const TTempDir& dir, const std::string& xml, const std::string& name = "a.cfg") {
  // The file must be there before the constructor runs, since that is when it is read. Using a
  // name twice in one directory replaces the earlier file.
  WriteFile(dir / name, xml);
  return std::make_unique<TSettings>(dir / name);
}

}  // namespace

TEST(Settings, EveryKeyReadsItsDefaultOnAnEmptyDocument) {
  TSettings s;
  // k.name is streamed into the message because the loop would otherwise not show which row
  // failed.
  for (const auto& k : AllKeys()) EXPECT_EQ(k.get(s), k.def) << k.name;
  EXPECT_EQ(s.GetDicomServerCount(), 0);
  EXPECT_EQ(s.GetWebServerCount(), 0);
}

TEST(Settings, MalformedValuesReadAsDefaultsAndPresentValuesAreRead) {
  TTempDir dir;
  // Each key in the table gets a value of the wrong kind: strings keep it, the rest fall back.
  std::string xml = "<CONFIG DataDir=\"\" AutoAddUsers=\"1\" LogRotateCount=\"\" >"
                    "<DB><Replication SecureCommitCount=\"9999999999\" MaintenanceInterval=\"12x\"/></DB>"
                    "<Dicom Preview=\"yes\" PreviewSize=\"-5\" Compress=\"tRuE\" InsertDates=\"FALSE\""
                    " RemoveDataOlderThanDays=\"1,5\" MaxImageCacheSize=\" 7\"><Server0 Bind=\"\" Port=\"\"/></Dicom>"
                    "<Storage MoveToSecondary=\"2.25\"/><SMTP OnError=\"false\"/></CONFIG>";
  auto s = FromXml(dir, xml);
  EXPECT_EQ(s->GetDataDir(), "");            // present but empty string reads as empty text
  EXPECT_EQ(s->GetAutoAddUsers(), false);    // "1" is not a Boolean
  EXPECT_EQ(s->GetLogRotateCount(), 3);      // empty integer: default
  // 9999999999 is above 2147483647, the largest int32_t. The value is neither clamped nor wrapped
  // but replaced by the default.
  EXPECT_EQ(s->GetDBReplicationSecureCommitCount(), 1);    // out of 32-bit range
  EXPECT_EQ(s->GetDBReplicationMaintenanceInterval(), 60);  // trailing garbage
  EXPECT_EQ(s->GetDicomPreview(), false);
  // A negative number is well-formed text, so it is read as it stands; the getter applies no lower
  // limit.
  EXPECT_EQ(s->GetDicomPreviewSize(), -5);
  // Letter case does not matter for Booleans; the default is false, so true can only come from the
  // text.
  EXPECT_EQ(s->GetDicomCompress(), true);
  EXPECT_EQ(s->GetDicomInsertDates(), false);
  // The comma is not accepted as a decimal sign, and the text is not cut to 1 either.
  EXPECT_EQ(s->GetDicomRemoveDataOlderThanDays(), -1.0);
  // The leading blank already makes the text malformed, so 7 is not read.
  EXPECT_EQ(s->GetDicomMaxImageCacheSize(), 512);
  // 2.25 is exact in binary, so comparing doubles with EXPECT_EQ is sound here.
  EXPECT_EQ(s->GetStorageMoveToSecondary(), 2.25);
  EXPECT_EQ(s->GetSMTPOnError(), false);
  // A missing Port would give "104"; the default is for an absent attribute, not for an empty
  // string.
  EXPECT_EQ(s->GetDicomServerPort(0), "");   // empty Port is the empty string
  EXPECT_EQ(s->GetDicomServerCount(), 0);    // empty Bind does not count
}

TEST(Settings, TextFormsOfTheValueTypes) {
  // Where the text is valid, def is the opposite of want, so the row passes only if the text was
  // really read. Where it is not valid, want equals def, and nullptr stands for a missing
  // attribute.
  struct {
    const char* text;
    bool def;
    bool want;
  } bools[] = {{"True", false, true}, {"TRUE", false, true}, {"true", false, true}, {"False", true, false},
               {"yes", true, true},   {"1", false, false},   {"", true, true},       {nullptr, true, true}};
  // A null pointer must not be streamed as text, so the message replaces it.
  for (auto& b : bools) EXPECT_EQ(SettingTextToBool(b.text, b.def), b.want) << (b.text ? b.text : "(missing)");
  EXPECT_EQ(BoolToSettingText(true), "True");
  EXPECT_EQ(BoolToSettingText(false), "False");
  EXPECT_EQ(DaysToSettingText(30), "30.000");
  EXPECT_EQ(DaysToSettingText(0.5), "0.500");
  EXPECT_EQ(DaysToSettingText(-1), "-1.000");
  // 1e20 is exact as a double, so all digits are predictable. The text has 21 digits before the
  // point, which rules out exponent notation and a short fixed buffer in the conversion.
  EXPECT_EQ(DaysToSettingText(1e20), "100000000000000000000.000");
  EXPECT_EQ(SettingTextToDays("1,5"), -1.0);
  EXPECT_EQ(SettingTextToDays("abc"), -1.0);
  EXPECT_EQ(SettingTextToDays("7.250"), 7.25);
  EXPECT_EQ(SettingTextToDays(nullptr), -1.0);
}

TEST(Settings, SettersWriteTypedTextAndOnlyChangesMarkModified) {
  TTempDir dir;
  auto s = FromXml(dir, "<CONFIG><Dicom AETitle=\"ME\"/></CONFIG>");
  // Loading is not a change, so a freshly read document starts unmodified.
  EXPECT_FALSE(s->GetModified());
  s->SetDicomAETitle("ME");
  EXPECT_FALSE(s->GetModified()) << "the same value must leave the document unmodified";
  // The integer 30 arrives as a double and is stored with three decimals, which is the text
  // searched for below.
  s->SetDicomRemoveDataOlderThanDays(30);
  EXPECT_TRUE(s->GetModified());
  s->SetDicomPreview(true);
  // There is no Server0 to Server2 in this document. The setter makes the element under the number
  // asked for, not at the next free place.
  s->SetWebServerPort(3, "8080");
  std::string xml = s->SaveToString();
  EXPECT_NE(xml.find("RemoveDataOlderThanDays=\"30.000\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("Preview=\"True\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Server3 Port=\"8080\""), std::string::npos) << xml;
  EXPECT_EQ(s->GetWebServerPort(3), "8080");
}

TEST(Settings, FlushKeepsUnknownContentAndWritesValidXml) {
  TTempDir dir;
  auto s = FromXml(dir,
                   "<?xml version=\"1.0\"?><CONFIG Custom=\"x\"><!-- note --><Other a=\"1\"><Deep/></Other>"
                   "<DB Host=\"db1\" Extra=\"keep\"/></CONFIG>");
  // Only this one attribute changes; everything else in the file has to survive the round trip,
  // including names that TSettings has no getter for.
  s->SetDBHost("db2");
  s->Flush();
  EXPECT_FALSE(s->GetModified());
  std::string text = ReadFile(dir / "a.cfg");
  // Fragments are compared instead of the whole text, so indentation and attribute order may
  // differ. "<Deep" is left open because both <Deep/> and <Deep></Deep> are right.
  for (const char* part : {"Custom=\"x\"", "<Other a=\"1\">", "<Deep", "Extra=\"keep\"", "Host=\"db2\"", "</CONFIG>"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  // A second, independent parser judges the output. When the tool is absent the test fails instead
  // of skipping, so the check cannot drop out unnoticed.
  if (vexo::testkit::CommandExists("xmllint")) {
    auto r = vexo::testkit::RunCommand("xmllint --noout " + vexo::testkit::ShellQuote(dir / "a.cfg"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
  } else {
    ADD_FAILURE() << "xmllint is not installed (scripts/setup.sh installs libxml2-utils)";
  }
  // Flushing an unmodified document writes nothing.
  WriteFile(dir / "a.cfg", "<CONFIG/>");
  // The file was replaced behind the object's back, so a write of the old document would show up
  // in the next comparison.
  s->Flush();
  EXPECT_EQ(ReadFile(dir / "a.cfg"), "<CONFIG/>");
}

TEST(Settings, AnEmptyDocumentIsWrittenWithItsEndTag) {
  TTempDir dir;
  TSettings s(dir / "new.cfg");
  s.SetDataDir("/srv");
  // Setting a value and then emptying it still leaves something to flush. The root has no child
  // elements here, and must nevertheless be written with a separate end tag, not as <CONFIG/>.
  s.SetDataDir("");
  s.Flush();
  std::string text = ReadFile(dir / "new.cfg");
  EXPECT_NE(text.find("</CONFIG>"), std::string::npos) << text;
}

TEST(Settings, WrongRootOrBrokenXmlIsRefusedAndLeavesAnUsableDocument) {
  TTempDir dir;
  WriteFile(dir / "bad.cfg", "<SETTINGS DataDir=\"/x\"/>");
  // Built without a file and loaded in a second step: if the constructor threw, there would be no
  // object left to examine.
  TSettings s;
  // EXPECT_THROW checks only the type, so the exact message is compared by hand. FAIL covers the
  // case that nothing is thrown.
  try {
    s.SetFileName(dir / "bad.cfg");
    FAIL() << "no exception";
  } catch (const ESettingsException& e) {
    EXPECT_STREQ(e.what(), "XML file has wrong root element name");
  }
  // The refused name is kept although its content is not: getters answer with defaults, and
  // setters work as on an empty document.
  EXPECT_EQ(s.GetFileName(), dir / "bad.cfg");
  EXPECT_EQ(s.GetDataDir(), "/data");
  s.SetDataDir("/y");
  EXPECT_EQ(s.GetDataDir(), "/y");

  WriteFile(dir / "broken.cfg", "<CONFIG><DB></CONFIG>");
  TSettings t;
  // An unclosed DB element is a syntax error and not a wrong root, but it is reported with the
  // same exception type.
  EXPECT_THROW(t.SetFileName(dir / "broken.cfg"), ESettingsException);
}

TEST(Settings, DeletingAnInstanceRenumbersTheLaterOnes) {
  TTempDir dir;
  auto s = FromXml(dir,
                   "<CONFIG><Web>"
                   "<Server0 Bind=\"0.0.0.0\" Port=\"8080\"/>"
                   "<Server1 Bind=\"10.0.0.1\" Port=\"8081\" SSLEngine=\"True\" SSLCertificateFile=\"a.pem\"/>"
                   "<Server2 Bind=\"10.0.0.2\" SSLCertificateKeyFile=\"k.pem\"/>"
                   "</Web></CONFIG>");
  // ASSERT stops the test here, because the index checks below mean nothing unless there are three
  // instances to begin with.
  ASSERT_EQ(s->GetWebServerCount(), 3);
  // Server1 becomes Server0 and Server2 becomes Server1. Each attribute has to move with its
  // instance, so the checks cover Bind, Port and the SSL values.
  s->DeleteWebServer(0);
  EXPECT_TRUE(s->GetModified());
  EXPECT_EQ(s->GetWebServerCount(), 2);
  EXPECT_EQ(s->GetWebServerBind(0), "10.0.0.1");
  EXPECT_EQ(s->GetWebServerPort(0), "8081");
  EXPECT_TRUE(s->GetWebServerSSLEngine(0));
  EXPECT_EQ(s->GetWebServerSSLCertificateFile(0), "a.pem");
  EXPECT_EQ(s->GetWebServerBind(1), "10.0.0.2");
  EXPECT_EQ(s->GetWebServerSSLCertificateKeyFile(1), "k.pem");
  std::string xml = s->SaveToString();
  // The highest number must be gone after the shift; a leftover Server2 would be a second copy of
  // the new Server1.
  EXPECT_EQ(xml.find("<Server2"), std::string::npos) << xml;
  // The old Server2 had no Port, so as Server1 it gets "80". The closing quote in the pattern
  // keeps Port="8081" from matching.
  EXPECT_NE(xml.find("Port=\"80\""), std::string::npos) << "a missing Port is written as its default: " << xml;

  // Deleting the last one moves nothing.
  s->DeleteWebServer(1);
  EXPECT_EQ(s->GetWebServerCount(), 1);
  EXPECT_EQ(s->GetWebServerBind(0), "10.0.0.1");
  EXPECT_EQ(s->SaveToString().find("<Server1"), std::string::npos);

  // The DICOM group works the same way, with its own default port.
  auto d = FromXml(dir, "<CONFIG><Dicom><Server0 Bind=\"a\"/><Server1 Bind=\"b\"/></Dicom></CONFIG>", "d.cfg");
  // This document has a file name of its own because s still holds unsaved deletions, which go to
  // a.cfg when s is destroyed.
  d->DeleteDicomServer(0);
  EXPECT_EQ(d->GetDicomServerCount(), 1);
  EXPECT_EQ(d->GetDicomServerBind(0), "b");
  EXPECT_EQ(d->GetDicomServerPort(0), "104");
}

TEST(Settings, InstanceCountCountsPresenceNotPosition) {
  TTempDir dir;
  auto s = FromXml(dir, "<CONFIG><Dicom><Server0 Bind=\"x\"/><Server2 Bind=\"y\" Port=\"11112\"/></Dicom></CONFIG>");
  // With a gap the count is not one past the highest index: there are two instances, but the
  // second has index 2. A loop from 0 up to the count would miss it.
  EXPECT_EQ(s->GetDicomServerCount(), 2);
  // Server1 does not exist, so asking for it gives the default and not an error or the port of
  // Server2.
  EXPECT_EQ(s->GetDicomServerPort(1), "104");
}

TEST(Settings, CommandLineChoosesTheFile) {
  TTempDir dir;
  EXPECT_EQ(ChooseConfigFile({"/tmp/my.cfg"}, dir.Path(), "vexoserver"), "/tmp/my.cfg");
  // "--run" is taken as a file name, while "-r" below counts as a switch and leaves the choice to
  // the directory search.
  EXPECT_EQ(ChooseConfigFile({"--run"}, dir.Path(), "vexoserver"), "--run");
  EXPECT_EQ(ChooseConfigFile({"-r"}, dir.Path(), "vexoserver"), dir / "vexoserver/vexoserver.cfg");
  // Neither candidate exists yet, so the path in the subfolder is returned as a name only; the
  // file does not have to be there.
  EXPECT_EQ(ChooseConfigFile({}, dir.Path(), "vexoserver"), dir / "vexoserver/vexoserver.cfg");
  WriteFile(dir / "vexoserver.cfg", "<CONFIG/>");
  // Once a file lies directly in the directory, it wins over the subfolder, with or without the
  // switch.
  EXPECT_EQ(ChooseConfigFile({"-r"}, dir.Path(), "vexoserver"), dir / "vexoserver.cfg");
  EXPECT_EQ(ChooseConfigFile({}, dir.Path(), "vexoserver"), dir / "vexoserver.cfg");
}

TEST(Settings, SetFileNameRules) {
  TTempDir dir;
  WriteFile(dir / "a.cfg", "<CONFIG DataDir=\"/a\"/>");
  WriteFile(dir / "b.cfg", "<CONFIG DataDir=\"/b\"/>");
  TSettings s(dir / "a.cfg");
  EXPECT_EQ(s.GetDataDir(), "/a");

  // The same name does not read the file again.
  WriteFile(dir / "a.cfg", "<CONFIG DataDir=\"/a2\"/>");
  s.SetFileName(dir / "a.cfg");
  EXPECT_EQ(s.GetDataDir(), "/a");

  // A new name first writes pending changes to the old file.
  s.SetAutoAddUsers(true);
  // Saving the old file comes before loading the new one. AutoAddUsers therefore ends up in a.cfg
  // and does not carry over to b.cfg, as the next checks show.
  s.SetFileName(dir / "b.cfg");
  EXPECT_EQ(s.GetDataDir(), "/b");
  EXPECT_NE(ReadFile(dir / "a.cfg").find("AutoAddUsers=\"True\""), std::string::npos);
  EXPECT_FALSE(s.GetAutoAddUsers());

  // "" detaches: an empty document, and setting the name again reads the file.
  s.SetFileName("");
  EXPECT_EQ(s.GetFileName(), "");
  EXPECT_EQ(s.GetDataDir(), "/data");
  WriteFile(dir / "b.cfg", "<CONFIG DataDir=\"/b2\"/>");
  // Without the detour through "" this would be the same name again, and the new content would be
  // ignored as in the first step.
  s.SetFileName(dir / "b.cfg");
  EXPECT_EQ(s.GetDataDir(), "/b2");

  // A missing file gives an unmodified empty document and creates nothing.
  s.SetFileName(dir / "none.cfg");
  EXPECT_FALSE(s.GetModified());
  // With nothing modified Flush does no work, so a mistyped name does not leave an empty file
  // behind.
  s.Flush();
  EXPECT_NE(access((dir / "none.cfg").c_str(), F_OK), 0);
}

TEST(Settings, DestructionFlushesAndNewFilesArePrivate) {
  TTempDir dir;
  {
    // The inner scope ends before the file is read, so the destructor alone has to do the saving;
    // Flush is not called.
    TSettings s(dir / "c.cfg");
    s.SetSMTPPassword("secret");
  }
  EXPECT_NE(ReadFile(dir / "c.cfg").find("Password=\"secret\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir / "c.cfg").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Passwords stand in the file as
  // plain text, so only the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Settings, FlushKeepsModeAndWritesThroughASymbolicLink) {
  TTempDir dir;
  WriteFile(dir / "real.cfg", "<CONFIG/>");
  // 0644 is set explicitly so that the umask plays no part, and it differs from the 0600 of new
  // files, so a file made afresh would be noticed.
  chmod((dir / "real.cfg").c_str(), 0644);
  ASSERT_EQ(symlink((dir / "real.cfg").c_str(), (dir / "link.cfg").c_str()), 0);
  {
    TSettings s(dir / "link.cfg");
    s.SetDataDir("/z");
    s.Flush();
  }
  struct stat lst {};
  // lstat looks at the link itself, whereas stat would follow it and report the target.
  ASSERT_EQ(lstat((dir / "link.cfg").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link must stay a link";
  struct stat st {};
  ASSERT_EQ(stat((dir / "real.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(ReadFile(dir / "real.cfg").find("DataDir=\"/z\""), std::string::npos);
  // No temporary files are left behind.
  auto r = vexo::testkit::RunCommand("ls " + vexo::testkit::ShellQuote(dir.Path()));
  // ls sorts its output and prints one name per line when not writing to a terminal, so the whole
  // text can be compared.
  EXPECT_EQ(r.output, "link.cfg\nreal.cfg\n");
}

TEST(Settings, AFailedFlushKeepsTheDocumentModified) {
  TTempDir dir;
  // The parent folder does not exist. Construction accepts that, since a missing file is an empty
  // document; the error comes only with the first write.
  TSettings s(dir / "missing-dir/x.cfg");
  s.SetDataDir("/q");
  EXPECT_THROW(s.Flush(), ESettingsException);
  // The flag may be cleared only after a successful write, or a later Flush would skip the lost
  // change.
  EXPECT_TRUE(s.GetModified());
  // The change of name is refused instead of dropping the data. The same write fails again when s
  // is destroyed, and there the error must stay inside, because an exception leaving a destructor
  // ends the program.
  EXPECT_THROW(s.SetFileName(""), ESettingsException);  // pending changes cannot be written
}

TEST(Settings, ReadersAndAWriterOnSeveralThreadsStayConsistent) {
  TTempDir dir;
  TSettings s(dir / "t.cfg");
  std::atomic<bool> stop{false};
  // Readers count wrong results here, and the main thread checks the total once at the end.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string v = s.GetDicomAETitle();
        // The valid texts are the default, seen before the first write, and those starting with
        // "AE". Anything else would be a string caught half changed.
        if (v != "VEXOServer" && v.rfind("AE", 0) != 0) ++bad;
        int n = s.GetWebServerCount();
        // The writer uses only the indexes 0 to 2, so no moment may show more than three
        // instances, not even in the middle of a renumbering.
        if (n < 0 || n > 3) ++bad;
        (void)s.GetWebServerPort(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    s.SetDicomAETitle("AE" + std::to_string(i));
    s.SetWebServerBind(i % 3, "h" + std::to_string(i));
    // Deleting index 0 moves the later instances while the readers count them, which is the widest
    // change a reader could catch halfway.
    if (i % 50 == 0) s.DeleteWebServer(0);
    if (i % 200 == 0) s.Flush();
  }
  // This has to come before the joins, as the readers loop until they see it; bad is final only
  // after them.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(s.GetDicomAETitle(), "AE1999");
}

namespace {

// A folder set as the primary certificate directory is where listeners look first;
// "" returns to the system directory.
TEST(Settings, PrimaryCertificateDirectoryCanBeSetElsewhere) {
  TTempDir dir;
  // Kept so that the end of the test can compare against the value found at the start.
  const std::string system = GetConfigCertsDir();
  EXPECT_EQ(system, "/etc/" + ProgramName() + "/certs/");
  SetConfigCertsDir(dir.Path());
  // The slash is added when the given path lacks one, so file names can be appended directly.
  EXPECT_EQ(GetConfigCertsDir(), dir.Path() + "/");
  EXPECT_EQ(FindCertificateFile("own.cert"), "");
  WriteFile(dir / "own.cert", "x");
  EXPECT_EQ(FindCertificateFile("own.cert"), dir / "own.cert");
  // The directory outlives this test, so it is reset here for whatever runs later in the process.
  SetConfigCertsDir("");
  EXPECT_EQ(GetConfigCertsDir(), system);
  // own.cert still exists in dir, so finding nothing proves that the directory is no longer
  // searched.
  EXPECT_EQ(FindCertificateFile("own.cert"), "");
}

}  // namespace
