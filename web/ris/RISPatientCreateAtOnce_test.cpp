// Two creates, or edits, of one new Patient ID on the RIS patient page at once: the page
// refuses a Patient ID that belongs to a patient already, and its test and its write are
// one step, so the second write's test comes after the first one's write.
#include <gtest/gtest.h>

#include <set>
#include <string>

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

  // One of the two saves is saved (303), the other shows the form with the Patient ID
  // in use, and the Patient ID has one patient.
  void ExpectOneSaved(const TAnswer& first, const TAnswer& second, const std::string& id, const std::string& issuer) {
    EXPECT_EQ((std::multiset<int>{first.status, second.status}), (std::multiset<int>{200, 303}))
        << first.body.substr(0, 2000) << "\n" << second.body.substr(0, 2000);
    const TAnswer& refused = first.status == 200 ? first : second;
    const std::string message = "New patient ID \"" + id + "\"" +
                                (issuer.empty() ? "" : " with issuer \"" + issuer + "\"") + " is already in use.";
    EXPECT_NE(refused.body.find(message), std::string::npos) << refused.body;
    EXPECT_EQ(db->SelectDatasets("select id from patients where dcm100020 = :0", {id}, 10)->Count(), 1u);
    EXPECT_EQ(db->SelectDatasets("select id from patientidmap where dicomhl7patientid = :0", {id}, 10)->Count(), 1u);
  }

  dbtest::TGatedPeers* gate = nullptr;
};

// The second create is posted while the first one, past its test of the Patient ID,
// is held before its write; it reaches its own write as well, or waits for the first
// one to end.
TEST_F(RisPatientCreateAtOnceTest, TwoCreatesOfOneNewPatientIDMakeOnePatient) {
  const std::string cookie = LoginAccount("clerk", {"web_access", "ris_readfrom", "ris_writeto"});
  auto create = [&](const std::string& family) {
    return PostAs(cookie, "ris/rispat/insert",
                  {{"00100010.fn:1", family}, {"00100020", "AT-ONCE-1"}, {"00100021", "HOSP"}});
  };
  TAnswer first, second;
  dbtest::RunHeldAtOnce(*gate, db->PatientLock(), [&] { first = create("First"); },
                        [&] { second = create("Second"); });
  ExpectOneSaved(first, second, "AT-ONCE-1", "HOSP");
}

// An edit of a patient to a new Patient ID, and a create of it or another patient's edit
// to it, the first held between its test and its write while the second comes (with and
// without issuer).
TEST_F(RisPatientCreateAtOnceTest, PageEditsAndCreatesOfOneNewPatientIDLeaveItToOnePatient) {
  const std::string cookie = LoginAccount("clerk", {"web_access", "ris_readfrom", "ris_writeto"});
  struct TCase {
    const char* what;
    bool firstEdits, secondEdits;
    std::string issuer;
  } cases[] = {
      {"an edit, then a create", true, false, "HOSP"},
      {"a create, then an edit", false, true, ""},
      {"an edit, then another patient's edit", true, true, "HOSP"},
      {"an edit, then another patient's edit, without issuer", true, true, ""},
  };
  struct TSave {
    std::string path;
    rissite::TPostFields fields;
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "AT-ONCE-E" + std::to_string(n++);
    // The form a save posts: the edit of a patient made now, before the gate closes, or a create.
    auto prepare = [&](bool edits, const std::string& family) {
      TSave save{"ris/rispat/insert", {{"00100010.fn:1", family}, {"00100020", id}, {"00100021", c.issuer}}};
      if (!edits) return save;
      const std::string old = id + "-" + family;
      EXPECT_EQ(PostAs(cookie, "ris/rispat/insert", {{"00100010.fn:1", family}, {"00100020", old}}).status, 303);
      auto made = db->SelectDatasets("select id from patients where dcm100020 = :0", {old}, 1);
      save.path = "ris/rispat/update";
      save.fields.push_back({"repdbid", made->Count() > 0 ? made->GetItem(0).GetItem(0).GetAsString() : ""});
      return save;
    };
    const TSave a = prepare(c.firstEdits, "First"), b = prepare(c.secondEdits, "Second");
    TAnswer first, second;
    dbtest::RunHeldAtOnce(*gate, db->PatientLock(), [&] { first = PostAs(cookie, a.path, a.fields); },
                          [&] { second = PostAs(cookie, b.path, b.fields); });
    ExpectOneSaved(first, second, id, c.issuer);
  }
}

}  // namespace
}  // namespace vexo
