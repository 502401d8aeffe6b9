// The hanging protocol service on a real web instance with curl as the client and
// dcmdump reading the protocols it answers.
#include "web/rest/HangProtREST.h"

#include <gtest/gtest.h>

#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "testkit/db/DicomQueryTestSupport.h"
#include "testkit/rest/RESTServiceFixture.h"

namespace vexo {
namespace {

using dbtest::SetText;
using namespace resttest;  // fixture, curl answers and their readers

// The SOP class UID of Hanging Protocol Storage.
constexpr const char* kProtocolClass = "1.2.840.10008.5.1.4.38.1";

class HangProtRESTTest : public resttest::TRESTServiceFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("dcmdump");
    resttest::TRESTServiceFixture::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so without this
    // check the login would run against a server that may not be up.
    if (HasFatalFailure() || IsSkipped()) return;
    writer = LogIn("hpwriter", {"pacs_writehangprot", "pacs_readhangprot"});
  }
  // A protocol named name; with metaUID a Part 10 file whose meta header names that
  // instance, without one the bare data set. bodyUID goes into (0008,0018).
  std::string ProtocolFile(const std::string& name, const std::string& bodyUID, const std::string& metaUID) {
    // The two UIDs are set independently, so a case can make them differ or leave out either one.
    TFileDicomDataset ds;
    SetText(ds, 0x00080016, kProtocolClass);
    if (!bodyUID.empty()) SetText(ds, 0x00080018, bodyUID);
    SetText(ds, 0x00720002, name);
    SetText(ds, 0x00720004, "a test protocol");
    TMemoryStream stream;
    if (metaUID.empty()) {
      ds.SaveDatasetToStream(stream, TExplicitVRLittleEndian, false);
    } else {
      ds.SOPClassUID = kProtocolClass;
      ds.SOPInstanceUID = metaUID;
      ds.SetTransferSyntax(TExplicitVRLittleEndian);
      ds.SaveToStream(stream);
    }
    // The protocol name is also the file name, so reusing a name overwrites the earlier file.
    std::string path = work / (name + ".dcm");
    testkit::WriteFile(path, std::string(reinterpret_cast<const char*>(stream.Memory()),
                                         static_cast<size_t>(stream.GetSize())));
    return path;
  }
  // The stored protocol's (0008,0018) and (0072,0002) as dcmdump reads the answer of GET.
  std::string Dumped(const std::string& uid, const std::string& session) {
    TAnswer a = Get("rest/json/hangprot/" + uid, session);
    // A refused or missing protocol comes back as text such as "status 404", which holds no
    // bracketed value, so the caller's search fails and prints the reason.
    if (a.status != 200) return "status " + std::to_string(a.status);
    EXPECT_EQ(a.Header("content-type"), "application/dicom");
    testkit::WriteFile(work / "answer.dcm", a.body);
    // The options read the answer as a bare explicit VR little endian data set without a meta
    // header, and keep UIDs as numbers so they can be compared. Error output is merged in to show
    // up in failed expectations.
    return testkit::RunCommand("dcmdump -q -f -te -Un +P 0008,0018 +P 0072,0002 " + ShellQuote(work / "answer.dcm") +
                               " 2>&1")
        .output;
  }
  std::string writer;
};

// Covers the three sources of a UID, then the refusals, and counts the rows at the end to prove
// that no refused request stored anything.
TEST_F(HangProtRESTTest, StoredProtocolsComeBackUnderTheirUID) {
  struct Case {
    const char* what;
    std::string bodyUID, metaUID;
    bool generated;
  } cases[] = {
      {"UID in the data set", "1.2.3.100", "1.2.3.999", false},
      {"UID only in the meta header", "", "1.2.3.101", false},
      {"no UID at all", "", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "HP" + std::to_string(n++);
    TAnswer a = Send("POST", "rest/json/hangprot", writer, ProtocolFile(name, c.bodyUID, c.metaUID));
    ASSERT_EQ(a.status, 201) << c.what << " " << a.body;
    const std::string uid = JsonText(a.body, "id");
    // A generated UID can't be known beforehand, so only its root is checked; 2.25 is the standard
    // root for UIDs made from a UUID.
    if (c.generated)
      EXPECT_EQ(uid.rfind("2.25.", 0), 0u) << uid;
    else
      EXPECT_EQ(uid, c.bodyUID.empty() ? c.metaUID : c.bodyUID) << c.what;
    const std::string dump = Dumped(uid, writer);
    EXPECT_NE(dump.find("[" + uid + "]"), std::string::npos) << c.what << "\n" << dump;
    EXPECT_NE(dump.find("[" + name + "]"), std::string::npos) << c.what << "\n" << dump;
  }
  TAnswer missing = Get("rest/json/hangprot/1.2.3.404", writer);
  EXPECT_EQ(missing.status, 404);
  // Clients see fcNotFoundPacs as the code 14.
  EXPECT_EQ(FailureCode(missing), "14");
  // Reading needs the read right or a PACS access rule; writing the write right.
  const std::string ruled = LogIn("ruled", {}, {"se.DCM080060 = 'CT'"});
  // HP0 is the name the first case got from the counter, stored under 1.2.3.100.
  EXPECT_NE(Dumped("1.2.3.100", ruled).find("[HP0]"), std::string::npos);
  const std::string nobody = LogIn("nobody", {});
  EXPECT_EQ(Get("rest/json/hangprot/1.2.3.100", nobody).status, 401);
  // The access rule that let this session read gives it no right to write.
  TAnswer refused = Send("PUT", "rest/json/hangprot", ruled, ProtocolFile("HPX", "1.2.3.102", ""));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Send("POST", "rest/json/hangprot", writer, ProtocolFile("HPY", "1.2.3.103", ""), "text/plain").status,
            501);
  // The UID of a new protocol comes from its data set, so a POST that names one in the path is not
  // routed to CreateProtocol.
  EXPECT_EQ(Send("POST", "rest/json/hangprot/1.2.3.103", writer, ProtocolFile("HPY", "1.2.3.103", "")).status, 404);
  // Just the three cases left a row; the limit of 10 leaves room for a surplus row to show.
  EXPECT_EQ(db->SelectDatasets("select id from hanginprotoc", {}, 10)->Count(), 3u);
}

TEST_F(HangProtRESTTest, DeletingAProtocolNeedsTheWriteRight) {
  ASSERT_EQ(Send("POST", "rest/json/hangprot", writer, ProtocolFile("HPD", "1.2.3.200", "")).status, 201);
  const std::string reader = LogIn("hpreader", {"pacs_readhangprot"});
  // Deletion goes through the generic "db" path, with the table name and the protocol's UID as the
  // row key.
  const std::string url = ShellQuote(base + "rest/json/hangprot/db/hanginprotoc/1.2.3.200");
  EXPECT_EQ(Curl(CookieArg(reader) + "-X DELETE " + url).status, 401);
  // The row count shows that the refusal came before the delete, not after it.
  EXPECT_EQ(db->SelectDatasets("select id from hanginprotoc", {}, 10)->Count(), 1u);
  TAnswer deleted = Curl(CookieArg(writer) + "-X DELETE " + url);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(db->SelectDatasets("select id from hanginprotoc", {}, 10)->Count(), 0u);
  EXPECT_EQ(Get("rest/json/hangprot/1.2.3.200", writer).status, 404);
}

}  // namespace
}  // namespace vexo
