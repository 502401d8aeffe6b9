// Two creates of one new Patient ID on the RIS patient page at once: the page refuses
// a Patient ID that belongs to a patient already, and its test and its write are one
// step, so the second create's test comes after the first one's write.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/GatedPeers.h"
#include "testkit/ris/RisSiteTest.h"

namespace vexo {
namespace {

using webtest::TAnswer;

class RisPatientCreateAtOnceTest : public rissite::TRisSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    // The site's database again, behind peers that can hold a page's write.
    AccessLog().SetDatabase(nullptr);
    db.reset();
    auto peers = std::make_unique<dbtest::TGatedPeers>();
    gate = peers.get();
    db = dbtest::OpenFacade(fresh.path, TClock::System(), std::move(peers));
    AccessLog().SetDatabase(db.get());
    RegisterRISFamily();
    StartSite();
    ASSERT_FALSE(base.empty());
  }
  void TearDown() override { CloseRisSite(); }

  dbtest::TGatedPeers* gate = nullptr;
};

// The second create is posted while the first one, past its test of the Patient ID,
// is held before its write; it reaches its own write as well, or waits for the first
// one to end. One create is saved (303 to the patient), the other shows the form with
// the Patient ID in use, and the Patient ID has one patient.
TEST_F(RisPatientCreateAtOnceTest, TwoCreatesOfOneNewPatientIDMakeOnePatient) {
  const std::string cookie = LoginAccount("clerk", {"web_access", "ris_readfrom", "ris_writeto"});
  auto create = [&](const std::string& family) {
    return PostAs(cookie, "ris/rispat/insert",
                  {{"00100010.fn:1", family}, {"00100020", "AT-ONCE-1"}, {"00100021", "HOSP"}});
  };
  TAnswer first, second;
  gate->Close();
  std::thread a([&] { first = create("First"); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return gate->Parked() == 1; }));
  std::atomic<bool> secondEnded{false};
  std::thread b([&] {
    second = create("Second");
    secondEnded = true;
  });
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return gate->Parked() == 2 || db->PatientLock().Waiting() > 0 || secondEnded; }));
  gate->Open();
  a.join();
  b.join();
  EXPECT_EQ((std::multiset<int>{first.status, second.status}), (std::multiset<int>{200, 303}))
      << first.body.substr(0, 2000) << "\n" << second.body.substr(0, 2000);
  const TAnswer& refused = first.status == 200 ? first : second;
  EXPECT_NE(refused.body.find("New patient ID \"AT-ONCE-1\" with issuer \"HOSP\" is already in use."),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(db->SelectDatasets("select id from patients where dcm100020 = 'AT-ONCE-1'", {}, 10)->Count(), 1u);
  EXPECT_EQ(db->SelectDatasets("select id from patientidmap where dicomhl7patientid = 'AT-ONCE-1'", {}, 10)->Count(),
            1u);
}

}  // namespace
}  // namespace vexo
