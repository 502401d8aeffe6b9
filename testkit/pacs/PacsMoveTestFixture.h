#pragma once
// The fixture of the tests of the move to another patient: the move pages registered,
// a CT series of three objects and an MR series of two patients, the move run as a
// request that the end of the process may cut, and what the store holds beside its rows.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/db/FacadeTestSupport.h"
#include "testkit/pacs/PacsAdminTestFixture.h"
#include "testkit/storage/StoredNames.h"
#include "web/pacs/PacsMovePages.h"

namespace vexo::pacstest {

class TPacsMoveFixture : public TPacsAdminPagesFixture {
 protected:
  void SetUp() override {
    TPacsAdminPagesFixture::SetUp();
    RegisterPacsMovePages();
  }
  void TearDown() override {
    TPacsAdminPagesFixture::TearDown();
    UnregisterPacsMovePages();
  }
  // CT_small (patient 1CT1) with three objects in its series, MR_small (patient 4MR1).
  void StoreScene() {
    ctSeries = SeriesOf(Upload("CT_small.dcm"));
    UploadModified("CT_small.dcm", {"(0008,0018)=1.2.826.0.1.3680043.99.11"});
    UploadModified("CT_small.dcm", {"(0008,0018)=1.2.826.0.1.3680043.99.12"});
    mrSeries = SeriesOf(Upload("MR_small.dcm"));
    ctStudy = StudyOf(ctSeries);
    mrStudy = StudyOf(mrSeries);
    ctPatient = PatientOfStudy(ctStudy);
    mrPatient = PatientOfStudy(mrStudy);
    ASSERT_EQ(InstanceRows(ctSeries), 3);
    ASSERT_NE(ctPatient, mrPatient);
  }
  // The series folder's URL without its scheme, as the store sees it.
  std::string StorePart(const std::string& seriesUID) {
    const std::string url = FirstValue("select urlpath from DICOMSERIES where dcm20000E = :0", seriesUID);
    return url.substr(url.find(':') + 1);
  }
  // A second storage location beside the fixture's store, both in FILESTORPATH (the
  // fixture's the primary, "0001"; the new one "0002"), for the secondary store mover; its
  // folder. A store that serves both is the test's to add.
  std::string AddSecondaryLocation() {
    const std::string secondary = storeDir / "secondary";
    std::filesystem::create_directories(secondary);
    for (const auto& [id, path, type] : {std::array<std::string, 3>{"0001", storeDir / "store", "prim"},
                                         std::array<std::string, 3>{"0002", secondary, "second"}})
      dbtest::InsertRow(*db, "FILESTORPATH", {{"pathid", id}, {"path", path}, {"storagetype", type}, {"name", id}});
    return secondary;
  }
  std::string Admin() {
    if (admin.empty()) admin = PageUser("mover", {"pacs_fullread", "web_pacsadmin"});
    return admin;
  }
  // The move of the query's study or series to mrPatient, for a store that may end the
  // process: the request then ends without an answer.
  void MoveUntilTheProcessEnds(const std::string& query) {
    const std::string session = Admin();
    testkit::RunCommand("curl -s -o /dev/null --max-time 60 " + CookieArg(session) +
                        ShellQuote(base + "pacs/realmove?" + query + "&destserverpatid=" + UrlEncode(mrPatient)));
  }
  // What the storage locations at the roots hold that no row names, and rows without
  // their file: the DELETE areas and folders left empty aside.
  std::vector<std::string> Strays(const std::vector<std::string>& roots) {
    std::vector<std::string> strays;
    for (const std::string& root : roots)
      for (const std::string& name : storagetest::NamesWithoutRows(*db, storage, root))
        if (name.rfind("folder ", 0) != 0 && name.find(root + "/DELETE/") == std::string::npos &&
            (root == roots.front() || name.rfind("missing ", 0) != 0))  // a missing file is listed once
          strays.push_back(name);
    return strays;
  }
  std::vector<std::string> Strays() { return Strays({storeDir / "store"}); }

  std::string ctSeries, mrSeries, ctStudy, mrStudy, ctPatient, mrPatient, admin;
};

}  // namespace vexo::pacstest
