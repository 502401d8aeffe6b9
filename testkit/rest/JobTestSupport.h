#pragma once
// The REST fixture for the tests of background jobs: stored objects uploaded from
// pydicom's test files, their series, and jobs ended before the database goes.
#include <array>
#include <string>
#include <vector>

#include "base/MaintenanceThread.h"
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
  // A copy of CT_small as a second series of its study (new series and instance UIDs,
  // dcmodify) stored through rest/json/pacs; its SOP Instance UID.
  std::string UploadSecondCTSeries() {
    const std::string file = work / "second.dcm";
    testkit::RunCommand("cp " + ShellQuote(kJobTestFiles + "CT_small.dcm") + " " + ShellQuote(file));
    testkit::TCommandResult made = testkit::RunCommand(
        "dcmodify -nb -m '(0020,000e)=1.2.826.0.1.3680043.99.1' -m '(0008,0018)=1.2.826.0.1.3680043.99.2' " +
        ShellQuote(file));
    EXPECT_EQ(made.exitCode, 0) << made.output;
    if (writer.empty()) writer = LogIn("writer", {"pacs_writeto", "pacs_fullread"});
    EXPECT_EQ(Send("POST", "rest/json/pacs", writer, file).status, 201);
    return "1.2.826.0.1.3680043.99.2";
  }
  // A user of the PACS pages (terms of use accepted) with the rights, access rules and
  // further user settings ({module, name, value}); its session.
  std::string LogInPacsUser(const std::string& login, std::vector<std::string> rights,
                            const std::vector<std::string>& rules = {},
                            const std::vector<std::array<std::string, 3>>& settings = {}) {
    const std::string id = AddWebUser(login, std::move(rights), rules);
    AddUserSetting(id, "pacsaccept", "terms", "true");
    for (const auto& [module, name, value] : settings) AddUserSetting(id, module, name, value);
    return LogInAs(login);
  }
  // The storage URL of an instance's stored file ("" when the database does not know it).
  std::string StoredURL(const std::string& sopInstanceUID) {
    auto rows = db->SelectDatasets(
        "select se.urlpath||i.filename as url from DICOMINSTAN i inner join DICOMSERIES se on (i.dcm20000E = "
        "se.dcm20000E) where i.dcm080018 = :0",
        {sopInstanceUID}, 1);
    return rows->Count() ? rows->GetItem(0).FieldByName("url")->GetAsString() : "";
  }
  std::string SeriesOf(const std::string& sopInstanceUID) {
    auto rows = db->SelectDatasets("select dcm20000E from DICOMINSTAN where dcm080018 = :0", {sopInstanceUID}, 1);
    return rows->Count() ? rows->GetItem(0).FieldByName("dcm20000E")->GetAsString() : "";
  }
  // The integer of "name" : <n> in a JSON answer; -1 when absent.
  static int JobJsonInt(const std::string& body, const std::string& name) {
    const std::string key = "\"" + name + "\" : ";
    size_t at = body.find(key);
    return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + key.size());
  }
  // POSTs the JSON body to path.
  TAnswer PostJob(const std::string& path, const std::string& session, const std::string& body) {
    const std::string file = work / "body.json";
    testkit::WriteFile(file, body);
    return Send("POST", path, session, file, "application/json");
  }
  // Starts a job through the service at path and waits until it has finished
  // (progress 100); its last status body.
  std::string RunJobAt(const std::string& path, const std::string& session, const std::string& body) {
    TAnswer started = PostJob(path, session, body);
    EXPECT_EQ(started.status, 201) << started.body;
    const std::string id = JsonText(started.body, "id");
    EXPECT_EQ(id.size(), 36u) << started.body;
    std::string last;
    EXPECT_TRUE(testkit::WaitUntil([&] {
      last = Get(path + "/" + id, session).body;
      return JobJsonInt(last, "progress") == 100;
    })) << last;
    return last;
  }
  int AccessRows(const std::string& subModule) {
    return static_cast<int>(
        db->SelectDatasets("select id from ACCESSLIST where SUBMODULE = :1", {subModule}, 100)->Count());
  }
  std::string writer;
};

}  // namespace vexo::resttest
