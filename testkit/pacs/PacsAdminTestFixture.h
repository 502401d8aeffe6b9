#pragma once
// The fixture of the tests of the PACS administration pages (delete, move): a real
// web server with the PACS page, objects stored from pydicom's test files through
// the REST service, and readers of the rows, counts and store folders they leave.
#include <gtest/gtest.h>

#include "testkit/rest/JobTestSupport.h"
#include "web/HttpUtils.h"
#include "web/pacs/PacsHtmlObject.h"

namespace vexo::pacstest {

using resttest::TAnswer;
using testkit::ShellQuote;

class TPacsAdminPagesFixture : public resttest::TJobServiceFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("dcmodify");
    VEXO_REQUIRE_DATA(resttest::kJobTestFiles + "CT_small.dcm");
    resttest::TJobServiceFixture::SetUp();
    RegisterPACSFamily();
  }
  void TearDown() override {
    resttest::TJobServiceFixture::TearDown();
    WebPageFamilies().Unregister("pacs");
  }
  // A logged-in user who accepted the terms; the session.
  std::string PageUser(const std::string& login, std::vector<std::string> rights,
                       const std::vector<std::string>& rules = {},
                       const std::vector<std::pair<std::string, std::string>>& pacsSettings = {}) {
    std::vector<std::array<std::string, 3>> settings;
    for (const auto& [name, value] : pacsSettings) settings.push_back({"pacs", name, value});
    return LogInPacsUser(login, std::move(rights), rules, settings);
  }
  // A copy of a pydicom test file with the elements dcmodify sets ("(0020,000e)=..."),
  // stored through the REST service.
  void UploadModified(const std::string& name, const std::vector<std::string>& modifications) {
    const std::string file = work / ("modified-" + std::to_string(++copies_) + ".dcm");
    testkit::RunCommand("cp " + ShellQuote(resttest::kJobTestFiles + name) + " " + ShellQuote(file));
    std::string command = "dcmodify -nb";
    for (const auto& m : modifications) command += " -m " + ShellQuote(m);
    testkit::TCommandResult made = testkit::RunCommand(command + " " + ShellQuote(file));
    EXPECT_EQ(made.exitCode, 0) << made.output;
    if (writer.empty()) writer = LogIn("writer", {"pacs_writeto", "pacs_fullread"});
    EXPECT_EQ(Send("POST", "rest/json/pacs", writer, file).status, 201);
  }
  // A second series of CT_small's study: a copy with new series and instance UIDs;
  // its SOP Instance UID.
  std::string UploadSecondSeries() { return UploadSecondCTSeries(); }
  int Count(const std::string& sql, const std::string& param) {
    return static_cast<int>(db->SelectDatasets(sql, {param}, 1000)->Count());
  }
  int InstanceRows(const std::string& seriesUID) {
    return Count("select id from DICOMINSTAN where dcm20000E = :0", seriesUID);
  }
  int SeriesRows(const std::string& seriesUID) {
    return Count("select id from DICOMSERIES where dcm20000E = :0", seriesUID);
  }
  int StudyRows(const std::string& studyUID) { return Count("select id from STUDY where dcm20000D = :0", studyUID); }
  // The first column of the first row of the statement, "" without a row.
  std::string FirstValue(const std::string& sql, const std::string& param) {
    auto rows = db->SelectDatasets(sql, {param}, 1);
    return rows->Count() ? rows->GetItem(0).GetItem(0).GetAsString() : "";
  }
  // The patient row's counts of studies, series and instances; "" without the row.
  std::string PatientCounts(const std::string& patient) {
    auto row = db->GetDatasetByID("PATIENTS", patient);
    if (!row) return "";
    return row->FieldByName("dcm201200")->GetAsString() + " " + row->FieldByName("dcm201202")->GetAsString() + " " +
           row->FieldByName("dcm201204")->GetAsString();
  }
  std::string StudyOf(const std::string& seriesUID) {
    return FirstValue("select dcm20000D from DICOMSERIES where dcm20000E = :0", seriesUID);
  }
  std::string PatientOfStudy(const std::string& studyUID) {
    return FirstValue("select SERVERPATID from STUDY where dcm20000D = :0", studyUID);
  }
  std::string FolderOf(const std::string& seriesUID) {
    const std::string url = FirstValue("select urlpath from DICOMSERIES where dcm20000E = :0", seriesUID);
    return url.empty() ? "" : storage.GetLocalFileName(url);
  }
  // Whether a file of that name lies in the store's DELETE area.
  bool InDeleteArea(const std::string& fileName) {
    return testkit::RunCommand("find " + ShellQuote(storeDir / "store/DELETE") + " -name " +
                               ShellQuote(fileName + "*") + " 2>/dev/null | grep -q .")
               .exitCode == 0;
  }
  // The number of DICOM files in the store's DELETE area.
  int FilesInDeleteArea() {
    testkit::TCommandResult r = testkit::RunCommand("find " + ShellQuote(storeDir / "store/DELETE") +
                                                    " -name '*.dcm' 2>/dev/null | wc -l");
    return std::atoi(r.output.c_str());
  }
  static std::string MessageOf(const TAnswer& a) {
    const std::string location = a.Header("location");
    const size_t at = location.find("&message=");
    return at == std::string::npos ? "" : PercentDecode(location.substr(at + 9));
  }

 private:
  int copies_ = 0;
};

}  // namespace vexo::pacstest
