// The PACS patient page's edit ("pacs/pacspat/update", the RIS page base's save with the
// rewrite of the patient's files) on a real web server with the REST service: it gives
// the patient no identifier that another patient holds, and an edit and a REST create of
// one new Patient ID at once leave it to one patient.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/StoredFileRewrites.h"
#include "testkit/db/GatedPeers.h"
#include "testkit/db/WholeWriteTestSupport.h"
#include "testkit/pacs/PacsAdminTestFixture.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/pacs/PacsEditPages.h"

namespace vexo {
namespace {

using resttest::TAnswer;
using testkit::ShellQuote;
using TFields = std::vector<std::pair<std::string, std::string>>;

class PacsPatientIdentifiersTest : public pacstest::TPacsAdminPagesFixture {
 protected:
  // Behind peers that can hold a request's write.
  std::unique_ptr<TDBInterface> OpenDatabase() override {
    auto peers = std::make_unique<dbtest::TGatedPeers>();
    gate = peers.get();
    return dbtest::OpenFacade(fresh.path, TClock::System(), std::move(peers));
  }
  void SetUp() override {
    pacstest::TPacsAdminPagesFixture::SetUp();
    RegisterPacsEditPages();
    ctPatient = PatientOfStudy(StudyOf(SeriesOf(Upload("CT_small.dcm"))));
    mrPatient = PatientOfStudy(StudyOf(SeriesOf(Upload("MR_small.dcm"))));
    admin = PageUser("editor", {"pacs_fullread", "web_pacsadmin"});
  }
  void TearDown() override {
    pacstest::TPacsAdminPagesFixture::TearDown();
    UnregisterPacsEditPages();
  }
  TAnswer Post(const std::string& path, const std::string& session, const TFields& fields) {
    std::string args;
    for (const auto& [name, value] : fields) args += "--data-urlencode " + ShellQuote(name + "=" + value) + " ";
    return resttest::Curl(CookieArg(session) + args + ShellQuote(base + path));
  }
  // The patient page's form of the patient, as the browser posts it to "update", with
  // the Patient ID and its issuer changed.
  TFields EditedForm(const std::string& patient, const std::string& id, const std::string& issuer) {
    TFields fields = webtest::FormFields(Get("pacs/pacspat/edit?SERVERPATID=" + UrlEncode(patient), admin).body);
    fields.push_back({"repdbid", patient});
    for (auto& [name, value] : fields) {
      if (name == "00100020") value = id;
      if (name == "00100021") value = issuer;
    }
    EXPECT_NE(webtest::FormField(fields, "00100020"), "<none>");
    return fields;
  }
  int PatientsHolding(const std::string& id) {
    return Count("select distinct serverpatid from patientidmap where dicomhl7patientid = :0", id);
  }

  dbtest::TGatedPeers* gate = nullptr;
  std::string ctPatient, mrPatient, admin;
};

// An edit to another patient's Patient ID (without issuer as the stored object brought it,
// or with the issuer it is mapped with) shows the form with the identifier in use; the
// rows stay as they were and no file is rewritten.
TEST_F(PacsPatientIdentifiersTest, AnEditToAnotherPatientsIdentifierIsRefused) {
  const std::string mrID = FirstValue("select dcm100020 from patients where id = :0", mrPatient);
  ASSERT_FALSE(mrID.empty());
  db->AddPatientIDMappings(mrPatient, {{"MR-ALT", "HOSP"}});
  const auto tables = dbtest::IdAndHashQueries({"PATIENTS", "PATIENTIDMAP", "DICOMINSTAN"});
  struct TCase {
    std::string id, issuer, message;
  } cases[] = {
      {mrID, "", "New patient ID \"" + mrID + "\" is already in use."},
      {"MR-ALT", "HOSP", "New patient ID \"MR-ALT\" with issuer \"HOSP\" is already in use."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string before = dbtest::RowsSnapshot(*db, tables);
    TAnswer refused = Post("pacs/pacspat/update", admin, EditedForm(ctPatient, c.id, c.issuer));
    EXPECT_EQ(refused.status, 200) << refused.Header("location");
    EXPECT_NE(refused.body.find(c.message), std::string::npos) << refused.body;
    EXPECT_EQ(dbtest::RowsSnapshot(*db, tables), before);
    EXPECT_TRUE(PendingRewriteRecords(storage).empty());
  }
  EXPECT_EQ(PatientsHolding(mrID), 1);
}

// The patient page's edit of a patient to a new Patient ID and a REST create of it, the
// first held between its test and its write while the second comes, in both orders: one
// is saved, the other refused (the form again, or 409), and the Patient ID has one patient.
TEST_F(PacsPatientIdentifiersTest, AnEditAndARESTCreateOfOneNewPatientIDAtOnceLeaveItToOnePatient) {
  const std::string client = LogIn("client", {"ris_readfrom", "ris_writeto"});
  int n = 0;
  for (bool editFirst : {true, false}) {
    SCOPED_TRACE(editFirst ? "the edit first" : "the create first");
    const std::string id = "PACS-AT-ONCE-" + std::to_string(n++);
    const TFields form = EditedForm(ctPatient, id, "");
    TAnswer edit, create;
    std::function<void()> editing = [&] { edit = Post("pacs/pacspat/update", admin, form); };
    std::function<void()> creating = [&] {
      create = resttest::Curl(CookieArg(client) + "-X POST -H 'Content-Type: application/json' --data-binary " +
                              ShellQuote("{\"dataset\": {\"dcm100010\": \"Created^Cy\", \"dcm100020\": \"" + id + "\"}}") +
                              " " + ShellQuote(base + "rest/json/ris/db/patients"));
    };
    dbtest::RunHeldAtOnce(*gate, db->PatientLock(), editFirst ? editing : creating, editFirst ? creating : editing);
    const bool edited = edit.status == 303 && create.status == 409;
    const bool created = edit.status == 200 && create.status == 201;
    EXPECT_TRUE(edited || created) << edit.status << " " << edit.body.substr(0, 2000) << "\n"
                                   << create.status << " " << create.body;
    if (created) EXPECT_NE(edit.body.find("New patient ID \"" + id + "\" is already in use."), std::string::npos);
    EXPECT_EQ(PatientsHolding(id), 1);
    EXPECT_EQ(Count("select id from patients where dcm100020 = :0", id), 1);
    EXPECT_TRUE(PendingRewriteRecords(storage).empty());
  }
}

}  // namespace
}  // namespace vexo
