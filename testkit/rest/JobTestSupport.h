#pragma once
// The REST fixture for the tests of background jobs: stored objects uploaded from
// pydicom's test files, their series, and jobs ended before the database goes.
#include <string>

#include "server/base/MaintenanceThread.h"
#include "testkit/rest/RESTServiceFixture.h"

namespace vexo::resttest {

inline const std::string kJobTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

class TJobServiceFixture : public TRESTServiceFixture {
 protected:
  void TearDown() override {
    // Jobs hold their status for a while; end them before their database goes.
    MaintenanceThreadManager().Shutdown();
    TRESTServiceFixture::TearDown();
  }
  // Stores a pydicom test file through rest/json/pacs; its SOP Instance UID.
  std::string Upload(const std::string& name) {
    if (writer.empty()) writer = LogIn("writer", {"pacs_writeto", "pacs_fullread"});
    TAnswer a = Send("POST", "rest/json/pacs", writer, kJobTestFiles + name);
    EXPECT_EQ(a.status, 201) << name << " " << a.body;
    return JsonText(a.body, "id");
  }
  std::string SeriesOf(const std::string& sopInstanceUID) {
    auto rows = db->SelectDatasets("select dcm20000E from DICOMINSTAN where dcm080018 = :0", {sopInstanceUID}, 1);
    return rows->Count() ? rows->GetItem(0).FieldByName("dcm20000E")->GetAsString() : "";
  }
  int AccessRows(const std::string& subModule) {
    return static_cast<int>(
        db->SelectDatasets("select id from ACCESSLIST where SUBMODULE = :1", {subModule}, 100)->Count());
  }
  std::string writer;
};

}  // namespace vexo::resttest
