/*
 * Checks which USERS rows count as a move destination and which passcode goes with them. Each test
 * opens a database facade on its own file, adds accounts through Node and resolves AE titles
 * against them.
 */
#include "dicomctl/MoveDestination.h"

#include <gtest/gtest.h>

#include "testkit/db/FacadeTestSupport.h"

namespace vexo {
namespace {

class MoveDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override { db = dbtest::OpenFacade(file.path); }
  std::string Node(const std::string& login, const std::string& ae, const std::string& ip, const std::string& port,
                   int status = 1, TDicomAuthenticationType auth = datDicom) {
    TUserAccount a;
    a.LoginName = login;
    // Differs from the outbound passcode set below, so a mix-up of the two would show.
    a.Password = "stored-" + login;
    a.AETitle = ae;
    a.IPAddress = ip;
    a.IPPort = port;
    a.Status = status;
    a.DicomAuthType = auth;
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id));
    return id;
  }
  // Declared before db: members are destroyed in reverse order, so the facade goes before its
  // file.
  dbtest::TFreshDatabase file;
  std::unique_ptr<TDBInterface> db;
};

TEST_F(MoveDestinationTest, OnlyOneActiveAddressIsADestination) {
  Node("store", "STORE", "127.0.0.1", "11112");
  // The address differs from that of "store", so counting this row would make STORE ambiguous
  // instead of found.
  Node("pending", "STORE", "10.0.0.9", "104", 0);  // an automatically added row awaiting approval
  Node("noport", "NOPORT", "127.0.0.1", "");
  Node("twin1", "TWIN", "127.0.0.1", "104");
  Node("twin2", "TWIN", "127.0.0.2", "104");
  Node("same1", "SAME", "127.0.0.1", "104");
  Node("same2", "SAME", "127.0.0.1", "104");
  struct Case {
    const char* ae;
    TMoveDestinationResult expected;
    const char* host;
  } cases[] = {{"STORE", mdrFound, "127.0.0.1"}, {"SAME", mdrFound, "127.0.0.1"}, {"TWIN", mdrAmbiguous, ""},
               {"NOPORT", mdrUnknown, ""},      {"NOBODY", mdrUnknown, ""},      {"", mdrUnknown, ""}};
  for (const auto& k : cases) {
    TMoveDestination d;
    EXPECT_EQ(ResolveMoveDestination(*db, k.ae, d), k.expected) << k.ae;
    // The empty host expected for unresolved titles shows that the output is left alone unless the
    // result is mdrFound.
    EXPECT_EQ(d.Host, k.host) << k.ae;
  }
  TMoveDestination d;
  ASSERT_EQ(ResolveMoveDestination(*db, "STORE", d), mdrFound);
  EXPECT_EQ(d.Port, "11112");
  EXPECT_EQ(d.AuthType, 0);
  EXPECT_EQ(d.Passcode, "");
}

TEST_F(MoveDestinationTest, PasscodeIsTheOutboundOneNeverTheStoredHash) {
  std::string id = Node("secure", "SECURE", "127.0.0.1", "104", 1, datUserPass);
  ASSERT_TRUE(db->SetOutboundPasscode(id, "their-passcode"));
  TMoveDestination d;
  ASSERT_EQ(ResolveMoveDestination(*db, "SECURE", d), mdrFound);
  EXPECT_EQ(d.AuthType, 2);
  EXPECT_EQ(d.LoginName, "secure");
  EXPECT_EQ(d.Passcode, "their-passcode");
  EXPECT_EQ(d.UserID, id);
}

}  // namespace
}  // namespace vexo
