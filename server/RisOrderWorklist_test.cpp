// The imaging service request page of the running server feeds the DICOM modality
// worklist: a request saved through the page, with a requested procedure and a
// scheduled step under its generated accession number, is what a modality's
// findscu -W gets; the request's delete through the page takes the step away.
#include <gtest/gtest.h>

#include <regex>

#include "db/DBInterface.h"
#include "dicomctl/DicomControl.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RisRowsTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "web/WebServer.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
using testkit::WaitUntil;

TEST(RisOrderWorklistTest, RequestSavedThroughThePageReachesTheWorklistAndItsDeleteRemovesIt) {
  VEXO_REQUIRE_TOOL("curl", "findscu");
  servertest::TWebTestServer server("ris");
  ASSERT_TRUE(server.Start());
  TVEXOThread& thread = *server.thread;
  TDBInterface& db = server.DB();
  const std::string& base = server.base;
  const int dicomPort = thread.Server()->DicomControls()[0]->Server().BoundPort();

  const std::string patient = dbtest::StoreRisPatient(db, "Worklist^Wanda", "MWL1");
  dbtest::AddPersonAccount(db, "clerk", {"web_access", "ris_readfrom", "ris_writeto", "ris_delete"},
                           {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}});
  TUserAccount node;
  node.LoginName = "ctmod";
  node.Modality = "CT";
  dbtest::InsertNode(db, "CTMOD", dbtest::InsertRole(db, "mwl", {"ris_readfrom"}), "", node);
  const std::string cookie = webtest::LoginCookie(base, "clerk");
  const std::string header = "-H " + ShellQuote("Cookie: vexoserverid=" + cookie);

  webtest::TAnswer insert = webtest::Curl(header + " --data-urlencode " + ShellQuote("SERVERPATID=" + patient) +
                                          " --data-urlencode 00402004=03.04.2024 " +
                                          ShellQuote(base + "ris/imgserreq/insert"));
  ASSERT_EQ(insert.status, 303) << insert.body;
  auto requests = db.GetDatasetsByField("imagservrequ", "serverpatid", patient, 10);
  ASSERT_EQ(requests->Count(), 1u);
  const std::string accession = requests->GetItem(0).FieldByName("dcm080050")->GetAsString();
  const std::string requestID = requests->GetItem(0).FieldByName("id")->GetAsString();
  ASSERT_TRUE(std::regex_match(accession, std::regex("[0-9]{16}"))) << accession;

  TDicomDataset procedure;
  dbtest::SetText(procedure, tagRequestedProcedureID, "RPW1");
  dbtest::SetText(procedure, tagAccessionNumber, accession);
  dbtest::SetText(procedure, tagStudyInstanceUID, "1.2.826.0.1.3680043.9.7777.900");
  dbtest::StoreRisRecord<TReqProcedureDatasetDBMap>(db, procedure, patient);
  TDicomDataset step;
  dbtest::SetText(step, tagRequestedProcedureID, "RPW1");
  TDicomDataset& item = dbtest::ItemOf(step, tagScheduledProcedureStepSequence);
  dbtest::SetText(item, tagScheduledProcedureStepID, "SPSW1");
  dbtest::SetText(item, tagScheduledStationAETitle, "CTMOD");
  dbtest::SetText(item, tagModality, "CT");
  dbtest::SetText(item, tagScheduledProcedureStepStartDate, "20240403");
  dbtest::StoreRisRecord<TSchProStepDatasetDBMap>(db, step, patient, {{"dcm080050", accession}});

  auto worklist = [&] {
    return testkit::RunCommand("TCP_NODELAY=1 findscu -v -W -to 5 -aet CTMOD -aec VEXO 127.0.0.1 " +
                               std::to_string(dicomPort) +
                               " -k PatientID -k AccessionNumber -k RequestedProcedureID"
                               " -k ScheduledProcedureStepSequence[0].ScheduledProcedureStepID 2>&1")
        .output;
  };
  std::string found = worklist();
  EXPECT_NE(found.find("(0008,0050) SH [" + accession + "]"), std::string::npos) << found;
  EXPECT_NE(found.find("(0010,0020) LO [MWL1]"), std::string::npos) << found;
  EXPECT_NE(found.find("(0040,0009) SH [SPSW1 ]"), std::string::npos) << found;

  webtest::TAnswer removed = webtest::Curl(header + " " + ShellQuote(base + "ris/imgserreq/realdel?id=" + requestID +
                                                                   "&00080050=" + accession + "&SERVERPATID=" + patient));
  ASSERT_EQ(removed.status, 303) << removed.body;
  found = worklist();
  EXPECT_EQ(found.find("SPSW1"), std::string::npos) << found;
  EXPECT_NE(found.find("Received Final Find Response (Success)"), std::string::npos) << found;
}

}  // namespace
}  // namespace vexo
