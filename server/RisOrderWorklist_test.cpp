// The imaging service request page of the running server feeds the DICOM modality
// worklist: a request saved through the page, with a requested procedure and a
// scheduled step under its generated accession number, is what a modality's
// findscu -W gets; the request's delete through the page takes the step away. And the
// HL7 orders of a RIS (mllp_send as the peer) through the worklist broker's two rules:
// after each message the worklist is the order as it now is.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "db/NodeAccounts.h"
#include "hl7/HL7Control.h"
#include "notify/WorklistBroker.h"
#include "base/StrUtils.h"
#include "dicom/Uid.h"
#include "dicomctl/DicomControl.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomctl/DicomControlPeer.h"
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

namespace vexo {
namespace {

// ---- order messages on one server with two worklist rules

// One ORC/OBR group of an order message: order control (ORC-1), order status (ORC-5),
// accession number (OBR-18), Requested Procedure ID (OBR-19, "" for none), service
// "code^description" (OBR-4) and the station (OBR-24) the rules choose by.
struct TOrderGroup {
  std::string control, status, accession, procedure, service, station;
};

// An ORM^O01 of patient P<patient> with message control ID `id` for placer order
// number `placer`, one ORC/OBR group each.
std::string OrderMessage(const std::string& id, const std::string& patient, const std::string& placer,
                         const std::vector<TOrderGroup>& groups) {
  std::string text = "MSH|^~\\&|RIS||VEXO||20240315123005||ORM^O01|" + id + "|P|2.5\nPID|1||P" + patient +
                     "^^^HOSP||Order^" + patient + "||19800102|F\nPV1|1|I|WARD1||||||||||||||||V" + patient + "\n";
  int set = 0;
  for (const TOrderGroup& g : groups)
    text += "ORC|" + g.control + "|" + placer + "|||" + g.status + "\nOBR|" + std::to_string(++set) + "|" + placer +
            "||" + g.service + std::string(14, '|') + g.accession + "|" + g.procedure + "|||||" + g.station + "\n";
  return text;
}

// One item of the modality worklist as findscu prints it.
struct TWorklistItem {
  std::string station, accession, procedure, description, step, study;
};

// The items that findscu -W, calling as the modality `ae`, gets for the patient.
std::vector<TWorklistItem> WorklistOf(int port, const std::string& ae, const std::string& patient) {
  const std::string out =
      testkit::RunCommand("TCP_NODELAY=1 findscu -v -W -to 20 -aet " + ae + " -aec VEXO 127.0.0.1 " +
                          std::to_string(port) + " -k PatientID=P" + patient +
                          " -k AccessionNumber -k RequestedProcedureID -k RequestedProcedureDescription"
                          " -k StudyInstanceUID -k ScheduledProcedureStepSequence[0].ScheduledProcedureStepID"
                          " -k ScheduledProcedureStepSequence[0].ScheduledStationAETitle 2>&1")
          .output;
  EXPECT_NE(out.find("Received Final Find Response (Success)"), std::string::npos) << out;
  std::vector<TWorklistItem> items;
  const std::string start = "(Pending)";
  for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
    const size_t end = std::min(out.find(start, at + 1), out.find("Final Find Response", at));
    const std::string answer = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    auto value = [&](const std::string& tag) {
      const size_t t = answer.find(tag);
      if (t == std::string::npos) return std::string();
      const size_t open = answer.find('[', t), close = answer.find(']', t);
      return open == std::string::npos || close == std::string::npos || close < open
                 ? std::string()
                 : Trim(answer.substr(open + 1, close - open - 1));
    };
    items.push_back({value("(0040,0001)"), value("(0008,0050)"), value("(0040,1001)"), value("(0032,1060)"),
                     value("(0040,0009)"), value("(0020,000d)")});
  }
  return items;
}

// "station/accession/procedure/description" of the items, sorted; a procedure ID the
// server generated (longer than eight characters) shows as "#".
std::vector<std::string> ItemTexts(const std::vector<TWorklistItem>& items) {
  std::vector<std::string> texts;
  for (const TWorklistItem& i : items)
    texts.push_back(i.station + "/" + i.accession + "/" + (i.procedure.size() > 8 ? "#" : i.procedure) + "/" +
                    i.description);
  std::sort(texts.begin(), texts.end());
  return texts;
}

const char* const kPerformedImage = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

// A RIS taking its orders through a week: new orders, changes with and without
// Requested Procedure ID (of orders of one, two and three procedures), status changes, a
// message sent again after a lost acknowledgement, one placer order of two accession
// numbers (and an update of one of them), orders moved from one modality to the other,
// a cancel after an edit on the RIS order page, deletes through REST between messages
// and messages of another patient whose order shares the placer order number. Two running rules (CT01
// takes OBR-24 "CT", MR01 "MR"); after each message both rules have handled it. Each
// case's worklist (findscu -W as the modalities) and its rows are the order as its last
// message leaves it; where an update replaces procedures, each keeps its identifiers,
// and one performed before the update (MPPS and an image) stays performed.
TEST(RisOrderWorklistTest, EveryOrderMessageLeavesTheWorklistAsTheOrderNowIs) {
  VEXO_REQUIRE_TOOL("curl", "findscu", "mllp_send", "storescu", "dcmodify");
  VEXO_REQUIRE_DATA(kPerformedImage);
  servertest::TWebTestServer server("orders", false, "  <HL7 Enabled=\"true\" Bind=\"127.0.0.1\" Port=\"0\"/>\n");
  ASSERT_TRUE(server.Start());
  TVEXOThread& thread = *server.thread;
  TDBInterface& db = server.DB();
  const int dicomPort = server.DicomPort();
  const int hl7Port = thread.Server()->HL7Control()->Server().BoundPort();
  thread.Server()->WorklistBroker()->SetTiming({20, 20, 0, 3});
  RegisterHL7Sender(db, "RIS", "127.0.0.1");
  const std::string role = dbtest::InsertRole(db, "mwl", {"ris_readfrom"});
  auto modality = [&](const std::string& ae, const std::string& type) {
    TUserAccount node;
    node.LoginName = LowerCase(ae);
    node.Modality = type;
    return dbtest::InsertNode(db, ae, role, "", node);
  };
  auto rule = [&](const std::string& ae, const std::string& type) {
    return dbtest::InsertRow(
        db, "WORKLISTRULE",
        {{"NAME", ae}, {"STATUS", "t"}, {"RULE", "00400001=" + type}, {"MODALITYID", modality(ae, type)}});
  };
  const std::string ct = rule("CT01", "CT"), mr = rule("MR01", "MR");
  dbtest::AddPersonAccount(db, "clerk", {"web_access", "ris_readfrom", "ris_writeto", "ris_delete"},
                           {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}});
  // The modality that performs a step (MPPS), and the node that stores its images.
  dbtest::InsertNode(db, "PERFORMER", dbtest::InsertRole(db, "performer", {"ris_readfrom", "ris_writeto"}));
  RegisterDicomNode(db, "STORESCU", "127.0.0.1");
  // A login of its own for each use: on a loaded machine the cases outlast a session.
  auto cookie = [&] { return webtest::LoginCookie(server.base, "clerk"); };
  auto serverPatientID = [&](const std::string& patient) {
    std::string serverPatID;
    db.FindServerPatID(serverPatID, "P" + patient, "HOSP", true);
    return serverPatID;
  };

  // Every input row handled by both rules.
  auto handled = [&] {
    for (const std::string& rule : {ct, mr}) {
      auto left = db.SelectDatasets(
          "select count(*) from worklistinputdata w where not exists (select 1 from workliststatus s where "
          "s.worklistdataid = w.id and s.worklistruleid = :0)",
          {rule}, 1);
      if (left->Count() != 1 || left->GetItem(0).GetItem(0).GetAsString() != "0") return false;
    }
    return true;
  };
  int files = 0;
  auto send = [&](const std::string& message) {
    const std::string file = server.dir / ("m" + std::to_string(++files) + ".hl7");
    testkit::WriteFile(file, message);
    auto sent = testkit::RunCommand("mllp_send --loose -p " + std::to_string(hl7Port) + " -f " + ShellQuote(file) +
                                    " 127.0.0.1 2>&1");
    EXPECT_NE(sent.output.find("MSA|AA|"), std::string::npos) << sent.output;
    EXPECT_TRUE(WaitUntil(handled, 30000)) << "the rules did not handle the message";
  };
  // The operator edits the Requesting Physician of the patient's request on the page.
  auto editRequest = [&](const std::string& patient) {
    const std::string serverPatID = serverPatientID(patient);
    auto requests = db.GetDatasetsByField("imagservrequ", "serverpatid", serverPatID, 10);
    ASSERT_EQ(requests->Count(), 1u);
    const TBaseDataset& request = requests->GetItem(0);
    webtest::TAnswer edited = webtest::Curl(
        "-H " + ShellQuote("Cookie: vexoserverid=" + cookie()) + " --data-urlencode SERVERPATID=" + serverPatID +
        " --data-urlencode repdbid=" + RowFieldText(request, "id") + " --data-urlencode 00080050=" +
        RowFieldText(request, "dcm080050") + " --data-urlencode 00402016=" + RowFieldText(request, "dcm402016") +
        " --data-urlencode 00402004=03.04.2024 --data-urlencode " + ShellQuote("00321032=Other^Otto") + " " +
        ShellQuote(server.base + "ris/imgserreq/update"));
    // Saved: the page goes on to the patient's orders, never to the login page.
    EXPECT_EQ(edited.status, 303) << edited.body;
    EXPECT_NE(edited.Header("location").find("ris/imgserreq/details"), std::string::npos) << edited.Header("location");
    auto after = db.GetDatasetByID("imagservrequ", RowFieldText(request, "id"));
    ASSERT_TRUE(after);
    EXPECT_NE(after->FieldByName("dicomdataset")->GetAsString().find("Other"), std::string::npos);
  };
  // A RIS client deletes a row of an order below rest/json/ris/db/.
  auto restDelete = [&](const std::string& path) {
    webtest::TAnswer deleted = webtest::Curl("-X DELETE -H " + ShellQuote("Cookie: vexoserverid=" + cookie()) + " " +
                                             ShellQuote(server.base + "rest/json/ris/db/" + path));
    EXPECT_EQ(deleted.status, 200) << path << " " << deleted.body;
    EXPECT_NE(deleted.body.find("\"stat\" : \"ok\""), std::string::npos) << path << " " << deleted.body;
  };
  // The modality performs the item's step (MPPS in progress) and stores an image of its
  // study.
  auto perform = [&](const std::string& patient, const TWorklistItem& item) {
    TDicomDataset attributes;
    dbtest::SetText(attributes, tagPatientName, "Order^" + patient);
    dbtest::SetText(attributes, tagPatientID, "P" + patient);
    dbtest::SetText(attributes, tagIssuerOfPatientID, "HOSP");
    dbtest::SetText(attributes, tagModality, "CT");
    dbtest::SetText(attributes, tagPerformedProcedureStepStatus, "IN PROGRESS");
    TDicomDataset& scheduled = dbtest::ItemOf(attributes, tagScheduledStepAttributesSequence);
    dbtest::SetText(scheduled, tagStudyInstanceUID, item.study);
    dbtest::SetText(scheduled, tagAccessionNumber, item.accession);
    dbtest::SetText(scheduled, tagRequestedProcedureID, item.procedure);
    dbtest::SetText(scheduled, tagScheduledProcedureStepID, item.step);
    proctest::TDicomControlPeer::TMPPSClient mpps(std::to_string(dicomPort), "PERFORMER");
    ASSERT_TRUE(mpps.Connected());
    ASSERT_EQ(mpps.Create(CreateDicomUID(), attributes), DSSuccess);
    const std::string image = server.dir / ("performed" + patient + item.step + ".dcm");
    auto copy = servertest::ModifiedCopy(kPerformedImage, image,
                                         {{"0010,0010", "Order^" + patient}, {"0010,0020", "P" + patient},
                                          {"0010,0021", "HOSP"}, {"0020,000D", item.study},
                                          {"0020,000E", CreateDicomUID()}, {"0008,0018", CreateDicomUID()},
                                          {"0008,0050", item.accession}});
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    auto stored = server.StoreWithStorescu(" " + ShellQuote(image));
    ASSERT_EQ(stored.exitCode, 0) << stored.output;
  };
  // "requests/procedures/steps" of the patient.
  auto rows = [&](const std::string& patient) {
    const std::string serverPatID = serverPatientID(patient);
    auto count = [&](const std::string& sql) {
      auto r = db.SelectDatasets("select count(*) from " + sql, {serverPatID}, 1);
      return r->Count() == 1 ? r->GetItem(0).GetItem(0).GetAsString() : std::string("?");
    };
    const std::string requests = "imagservrequ where serverpatid = :0";
    return count(requests) + "/" +
           count("requesproced where dcm080050 in (select dcm080050 from " + requests + ")") + "/" +
           count("scheprocstep where dcm080050 in (select dcm080050 from " + requests + ")");
  };

  const TOrderGroup head{"NW", "", "ACC", "", "CT1^CT Head", "CT"}, headRP{"NW", "", "ACC", "RP1", "CT1^CT Head", "CT"};
  const TOrderGroup neck{"NW", "", "ACC", "", "CT3^CT Neck", "CT"}, chest{"NW", "", "ACC", "", "CT2^CT Chest", "CT"};
  const TOrderGroup mrRP2{"NW", "", "ACC", "RP2", "MR1^MR Head", "MR"};
  const TOrderGroup unnumbered{"NW", "", "", "", "CT1^CT Head", "CT"};  // no accession number
  auto with = [](TOrderGroup g, const std::string& control, const std::string& status = "") {
    g.control = control;
    g.status = status;
    return g;
  };
  auto described = [](TOrderGroup g, const std::string& control, const std::string& service) {
    g.control = control;
    g.service = service;
    return g;
  };
  // Each group of the order moved to the MR station with the order control.
  auto toMR = [](std::vector<TOrderGroup> groups, const std::string& control) {
    for (TOrderGroup& g : groups) {
      g.control = control;
      g.station = "MR";
    }
    return groups;
  };
  auto all = [](std::vector<TOrderGroup> groups, const std::string& control, const std::string& status = "") {
    for (TOrderGroup& g : groups) {
      g.control = control;
      g.status = status;
    }
    return groups;
  };
  struct TStep {
    std::string id;                   // MSH-10; "" for an edit on the page or through REST
    std::vector<TOrderGroup> groups;  // accession "ACC" becomes "AC" + the case's number
    std::string deleted = "";         // REST: the row below rest/json/ris/db/ deleted ("ACC" as above)
    bool other = false;               // the message is of a second patient, P<case>X, whose accession
                                      // numbers are AC<case>X..., with the same placer order number
  };
  struct TCase {
    const char* name;
    std::vector<TStep> steps;
    std::vector<std::string> items;  // of the worklist, "station/accession/procedure/description"
    std::string rows;                // requests/procedures/steps
    bool sameStepAndStudy;           // the item keeps the step ID and study of the first message's item
    bool keepsEach = false;          // each item keeps the procedure ID, step ID and study of the first
                                     // message's item of its description
    std::vector<std::string> performed = {};  // the descriptions of the items performed after the first
                                              // message
    std::string otherRows = "";               // the second patient's requests/procedures/steps, if any
  };
  const std::vector<TOrderGroup> two{head, neck}, three{head, neck, chest};
  const TOrderGroup headA{"NW", "", "ACC-A", "", "CT1^CT HEAD", "CT"};
  const TOrderGroup chestB{"NW", "", "ACC-B", "", "CT2^CT CHEST", "CT"};
  std::vector<TCase> cases = {
      {"NW then XO with a new description, both without OBR-19",
       {{"A", {head}}, {"B", {described(head, "XO", "CT2^CT Chest")}}},
       {"CT01/ACC/#/CT Chest"}, "1/1/1", false},
      {"NW of two groups then XO of two groups, without OBR-19",
       {{"A", {head, described(head, "NW", "CT3^CT Neck")}},
        {"B", {described(head, "XO", "CT2^CT Chest"), described(head, "XO", "CT4^CT Spine")}}},
       {"CT01/ACC/#/CT Chest", "CT01/ACC/#/CT Spine"}, "1/2/2", false},
      {"NW of two groups that read alike, without OBR-19", {{"A", {head, head}}},
       {"CT01/ACC/#/CT Head", "CT01/ACC/#/CT Head"}, "1/2/2", false},
      {"NW then SC (in progress) without OBR-19", {{"A", {head}}, {"B", {with(head, "SC", "IP")}}},
       {"CT01/ACC/#/CT Head"}, "1/1/1", true},
      {"NW then SC (in progress) with OBR-19", {{"A", {headRP}}, {"B", {with(headRP, "SC", "IP")}}},
       {"CT01/ACC/RP1/CT Head"}, "1/1/1", true},
      {"NW then XO changing only the description, with OBR-19",
       {{"A", {headRP}}, {"B", {described(headRP, "XO", "CT1^CT Head native")}}},
       {"CT01/ACC/RP1/CT Head native"}, "1/1/1", true},
      {"NW sent again after a lost acknowledgement, without OBR-19", {{"A", {head}}, {"A", {head}}},
       {"CT01/ACC/#/CT Head"}, "1/1/1", true},
      {"NW sent again after a lost acknowledgement, with OBR-19", {{"A", {headRP}}, {"A", {headRP}}},
       {"CT01/ACC/RP1/CT Head"}, "1/1/1", true},
      {"one placer order, two groups with their own accession numbers, both procedures numbered 1",
       {{"A", {{"NW", "", "ACC-A", "1", "CT1^CT HEAD", "CT"}, {"NW", "", "ACC-B", "1", "CT2^CT CHEST", "CT"}}}},
       {"CT01/ACC-A/1/CT HEAD", "CT01/ACC-B/1/CT CHEST"}, "2/2/2", false},
      {"NW then XO moving the order from CT to MR, with OBR-19",
       {{"A", {headRP}}, {"B", {{"XO", "", "ACC", "RP1", "MR1^MR Head", "MR"}}}},
       {"MR01/ACC/RP1/MR Head"}, "1/1/1", true},
      {"NW, the Requesting Physician edited on the RIS page, then CA",
       {{"A", {head}}, {"", {}}, {"B", {with(head, "CA")}}},
       {}, "0/0/0", false},
      {"NW of two groups then SC of both, without OBR-19, both performed first",
       {{"A", two}, {"B", all(two, "SC", "IP")}},
       {"CT01/ACC/#/CT Head", "CT01/ACC/#/CT Neck"}, "1/2/2", false, true, {"CT Head", "CT Neck"}},
      {"NW of three groups then SC of the three, without OBR-19",
       {{"A", three}, {"B", all(three, "SC", "IP")}},
       {"CT01/ACC/#/CT Chest", "CT01/ACC/#/CT Head", "CT01/ACC/#/CT Neck"}, "1/3/3", false, true},
      {"NW of two groups then XO of both, without OBR-19",
       {{"A", two}, {"B", all(two, "XO")}},
       {"CT01/ACC/#/CT Head", "CT01/ACC/#/CT Neck"}, "1/2/2", false, true},
      {"NW of three groups then XO of the three, without OBR-19",
       {{"A", three}, {"B", all(three, "XO")}},
       {"CT01/ACC/#/CT Chest", "CT01/ACC/#/CT Head", "CT01/ACC/#/CT Neck"}, "1/3/3", false, true},
      {"NW of two groups then XO moving both to MR, without OBR-19",
       {{"A", two}, {"B", toMR(two, "XO")}},
       {"MR01/ACC/#/CT Head", "MR01/ACC/#/CT Neck"}, "1/2/2", false, true},
      {"NW of three groups then XO moving the three to MR, without OBR-19",
       {{"A", three}, {"B", toMR(three, "XO")}},
       {"MR01/ACC/#/CT Chest", "MR01/ACC/#/CT Head", "MR01/ACC/#/CT Neck"}, "1/3/3", false, true},
      {"NW of two groups then SC of the second alone, without OBR-19",
       {{"A", two}, {"B", {with(neck, "SC", "IP")}}},
       {"CT01/ACC/#/CT Neck"}, "1/1/1", false, true},
      {"NW of a CT and an MR procedure with OBR-19, the MR procedure deleted through REST, then XO of it",
       {{"A", {headRP, mrRP2}}, {"", {}, "requesproced/RP2?dcm080050=ACC"}, {"B", {with(mrRP2, "XO")}}},
       {"CT01/ACC/RP1/CT Head", "MR01/ACC/RP2/MR Head"}, "1/2/2", false},
      {"NW with OBR-19, the order deleted through REST, then NW with another description",
       {{"A", {headRP}}, {"", {}, "imagservrequ/ACC"}, {"B", {described(headRP, "NW", "CT1^CT Head again")}}},
       {"CT01/ACC/RP1/CT Head again"}, "1/1/1", false},
      {"one placer order of two accession numbers, then XO of one of them without OBR-19",
       {{"A", {headA, chestB}}, {"B", {with(headA, "XO")}}},
       {"CT01/ACC-A/#/CT HEAD", "CT01/ACC-B/#/CT CHEST"}, "2/2/2", false, true},
      {"NW, then NW of another patient with the same placer order number, then CA of the other patient",
       {{"A", {head}}, {"B", {head}, "", true}, {"C", {with(head, "CA")}, "", true}},
       {"CT01/ACC/#/CT Head"}, "1/1/1", true, false, {}, "0/0/0"},
      {"NW, then NW of another patient with the same placer order number, then XO of the other patient "
       "without OBR-19",
       {{"A", {head}}, {"B", {head}, "", true}, {"C", {described(head, "XO", "CT2^CT Chest")}, "", true}},
       {"CT01/ACC/#/CT Head"}, "1/1/1", true, false, {}, "1/1/1"},
      // The order's first message had no accession number (the server made one): the
      // sender's later number names no request of it, so the update takes the order.
      {"NW without OBR-18, then XO with an accession number without OBR-19",
       {{"A", {unnumbered}}, {"B", {described(head, "XO", "CT2^CT Chest")}}},
       {"CT01/ACC/#/CT Chest"}, "1/1/1", true},
  };
  // The move four times: both rules take each message, in either order.
  const auto move = std::find_if(cases.begin(), cases.end(), [](const TCase& c) {
    return std::string(c.name).find("moving") != std::string::npos;
  });
  ASSERT_NE(move, cases.end());
  const TCase moved = *move;
  for (int i = 0; i < 3; ++i) cases.push_back(moved);
  for (size_t c = 0; c < cases.size(); ++c) {
    const TCase& tc = cases[c];
    SCOPED_TRACE(tc.name);
    const std::string patient = std::to_string(c + 1), accession = "AC" + patient;
    std::vector<TWorklistItem> first;
    for (const TStep& step : tc.steps) {
      if (!step.deleted.empty()) {
        const size_t at = step.deleted.find("ACC");
        restDelete(step.deleted.substr(0, at) + accession + step.deleted.substr(at + 3));
        continue;
      }
      if (step.id.empty()) {
        editRequest(patient);
        continue;
      }
      const std::string who = patient + (step.other ? "X" : "");
      std::vector<TOrderGroup> groups = step.groups;
      for (TOrderGroup& g : groups)
        if (!g.accession.empty()) g.accession = "AC" + who + g.accession.substr(3);
      send(OrderMessage("C" + patient + step.id, who, "PL" + patient, groups));
      if (!first.empty() || step.other) continue;
      first = WorklistOf(dicomPort, "CT01", patient);
      for (const TWorklistItem& item : first)
        if (std::count(tc.performed.begin(), tc.performed.end(), item.description) > 0) perform(patient, item);
    }
    // The worklist answers every station's items; each names its station.
    const std::vector<TWorklistItem> items = WorklistOf(dicomPort, "MR01", patient);
    std::vector<std::string> expected;
    for (const std::string& item : tc.items) {
      const size_t at = item.find("/ACC");
      expected.push_back(item.substr(0, at + 1) + accession + item.substr(at + 4));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ItemTexts(items), expected);
    EXPECT_EQ(rows(patient), tc.rows);
    if (!tc.otherRows.empty()) EXPECT_EQ(rows(patient + "X"), tc.otherRows) << "the second patient's order";
    std::set<std::string> studies;
    for (const TWorklistItem& i : items) studies.insert(i.study);
    EXPECT_EQ(studies.size(), items.size()) << "each item its own study";
    if (tc.sameStepAndStudy && items.size() == 1 && first.size() == 1) {
      EXPECT_FALSE(first[0].step.empty() || first[0].study.empty());
      EXPECT_EQ(items[0].step, first[0].step);
      EXPECT_EQ(items[0].study, first[0].study);
    }
    // Item by item, as the first message made them.
    for (const TWorklistItem& item : tc.keepsEach ? items : std::vector<TWorklistItem>{}) {
      auto was = std::find_if(first.begin(), first.end(),
                              [&](const TWorklistItem& f) { return f.description == item.description; });
      ASSERT_NE(was, first.end()) << item.description;
      EXPECT_EQ(item.procedure + " " + item.step + " " + item.study, was->procedure + " " + was->step + " " + was->study)
          << item.description;
    }
    // Each performed procedure's stored study is still its own, and the order tree shows
    // its step as performed (to be seen, not edited or deleted).
    const webtest::TAnswer tree =
        tc.performed.empty() ? webtest::TAnswer{}
                             : webtest::GetWithCookie(server.base,
                                                      "ris/imgserreq/details?SERVERPATID=" + serverPatientID(patient),
                                                      cookie());
    for (const std::string& description : tc.performed) {
      SCOPED_TRACE(description);
      auto done = std::find_if(first.begin(), first.end(),
                               [&](const TWorklistItem& f) { return f.description == description; });
      ASSERT_NE(done, first.end());
      auto tied = db.SelectDatasets(
          "select count(*) from requesproced p join study s on (s.dcm20000d = p.dcm20000d) where p.dcm20000d = :0 "
          "and p.dcm080050 = :1",
          {done->study, accession}, 1);
      EXPECT_EQ(tied->Count() == 1 ? tied->GetItem(0).GetItem(0).GetAsString() : "?", "1");
      EXPECT_EQ(tree.status, 200);
      EXPECT_NE(tree.body.find("schproste/dataset?00400100_00400009=" + done->step + "&amp;"), std::string::npos)
          << tree.body;
      EXPECT_EQ(tree.body.find("schproste/delete?00400100_00400009=" + done->step + "&amp;"), std::string::npos)
          << tree.body;
    }
  }
}

}  // namespace
}  // namespace vexo
