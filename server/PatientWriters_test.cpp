// A patient's record holds what each of its writers gave it: the PACS and RIS patient
// pages, HL7 admissions and updates, stored objects and REST clients in JSON and XML,
// on one web server over one database. One table of cases; each case writes one
// patient of its own and shows its record after (the comment, the address, Other
// Patient IDs (0010,1000), the items of Other Patient IDs Sequence, the identifier
// map, and what the case checks besides).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/DatasetDBMap.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/DicomTags.h"
#include "hl7/HL7Control.h"
#include "session/SessionInfo.h"
#include "testkit/hl7/HL7MappingFixtures.h"
#include "testkit/pacs/PacsAdminTestFixture.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/pacs/PacsEditPages.h"
#include "web/ris/RISRootHtmlObject.h"

namespace vexo {
namespace {

using resttest::TAnswer;
using testkit::ShellQuote;
using TFields = std::vector<std::pair<std::string, std::string>>;

class PatientWritersTest : public pacstest::TPacsAdminPagesFixture {
 protected:
  void SetUp() override {
    pacstest::TPacsAdminPagesFixture::SetUp();
    RegisterPacsEditPages();
    RegisterRISFamily();
    editor = PageUser("editor", {"web_access", "pacs_fullread", "web_pacsadmin", "ris_readfrom", "ris_writeto"});
    client = LogIn("client", {"ris_readfrom", "ris_writeto"});
    hl7.SetDBInterface(db.get());
    hl7Session.UserID = "RIS";
    hl7Session.AddRight(kHL7WriteRight);
  }
  void TearDown() override {
    WebPageFamilies().Unregister("ris");
    UnregisterPacsEditPages();
    pacstest::TPacsAdminPagesFixture::TearDown();
  }

  // An ADT message of the event with PID-3, the name and, when given, the address.
  std::string Adt(const std::string& event, const std::string& identifiers, const std::string& address = "") {
    std::map<int, std::string> pid = {{1, "1"}, {3, identifiers}, {5, "Writer^Wendy"}, {7, "19800102"}, {8, "F"}};
    if (!address.empty()) pid[11] = address;
    return "MSH|^~\\&|RIS|HOSP|VEXO|VEXOFAC|20240315123005||ADT^" + event + "|C" + std::to_string(++messages) +
           "|P|2.5\nEVN|" + event + "|20240315123005\n" + testing::Segment("PID", pid) + "\n" +
           testing::Segment("PV1", {{1, "1"}, {2, "I"}, {3, "WARD1"}}) + "\n";
  }
  // The message handled as the HL7 listener hands it on; "AA" or the error text.
  std::string Handle(const std::string& message) {
    std::string error;
    const THL7MessageErrorCodes code = hl7.HandleADTMessage(*testing::ReadHL7(message), hl7Session, error);
    return code == mecMessageAccepted ? "AA" : error;
  }
  std::string PatientOf(const std::string& patientID) {
    return FirstValue("select serverpatid from patientidmap where dicomhl7patientid = :0", patientID);
  }
  // Stores a copy of CT_small as a study of its own (or as a new series of the given
  // study), without its Other Patient IDs Sequence, with the elements dcmodify inserts
  // ("(0010,0020)=X1"); the patient row of the study, or of the series' study when study is
  // given ("refused" when the series was not stored).
  std::string Store(const std::vector<std::string>& inserts, const std::string& study = "") {
    const std::string n = std::to_string(++stores);
    const std::string file = work / ("store-" + n + ".dcm");
    testkit::RunCommand("cp " + ShellQuote(resttest::kJobTestFiles + "CT_small.dcm") + " " + ShellQuote(file));
    const std::string uid = study.empty() ? "1.2.826.0.1.3680043.2.1143.133." + n : study;
    const std::string series = uid + (study.empty() ? ".1" : "." + n);
    std::string command = "dcmodify -nb -e '(0010,1002)' -i " + ShellQuote("(0020,000d)=" + uid) + " -i " +
                          ShellQuote("(0020,000e)=" + series) + " -i " + ShellQuote("(0008,0018)=" + series + ".1");
    for (const auto& insert : inserts) command += " -i " + ShellQuote(insert);
    testkit::TCommandResult made = testkit::RunCommand(command + " " + ShellQuote(file));
    EXPECT_EQ(made.exitCode, 0) << made.output;
    if (writer.empty()) writer = LogIn("writer", {"pacs_writeto", "pacs_fullread"});
    const int status = Send("POST", "rest/json/pacs", writer, file).status;
    if (study.empty()) {
      EXPECT_EQ(status, 201);
      return PatientOfStudy(uid);
    }
    const std::string seriesStudy = FirstValue("select dcm20000D from DICOMSERIES where dcm20000E = :0", series);
    return seriesStudy.empty() ? "refused" : PatientOfStudy(seriesStudy);
  }
  // The patient page's form of the patient as the browser shows it ("pacs/pacspat" or
  // "ris/rispat").
  TFields OpenForm(const std::string& page, const std::string& patient) {
    TFields fields = webtest::FormFields(Get(page + "/edit?SERVERPATID=" + UrlEncode(patient), editor).body);
    EXPECT_NE(webtest::FormField(fields, "00100020"), "<none>") << page;
    return fields;
  }
  // The form posted to "update" with the field set to the value; the answer's status.
  int SaveForm(const std::string& page, TFields fields, const std::string& field, const std::string& value) {
    bool set = false;
    for (auto& [name, v] : fields)
      if (name == field) v = value, set = true;
    EXPECT_TRUE(set) << field;
    std::string args;
    for (const auto& [name, v] : fields) args += "--data-urlencode " + ShellQuote(name + "=" + v) + " ";
    return resttest::Curl(CookieArg(editor) + args + ShellQuote(base + page + "/update")).status;
  }
  // A REST request of the client with the body as it is, in the branch's media type.
  TAnswer Rest(const std::string& method, const std::string& path, const std::string& body, bool inXML) {
    const std::string file = work / ("body-" + std::to_string(++stores));
    testkit::WriteFile(file, body);
    return Send(method, std::string(inXML ? "rest/xml/ris/" : "rest/json/ris/") + path, client, file,
                inXML ? "text/xml; charset=utf-8" : "application/json");
  }
  // The patient's record: "COMMENT c; ADDRESS a; OTHER IDS (0010,1000) values; SEQUENCE
  // items id/issuer; MAP mapped id/issuer".
  std::string Record(const std::string& patient) {
    auto row = db->GetDatasetByID("patients", patient);
    if (!row) return "no patient";
    auto stored = LoadDicomDatasetFromColumn(*row, "dicomdataset");
    if (!stored) return "no data set";
    auto values = [](TDicomDataset& ds, uint32_t tag) {
      std::string text;
      TDataElement* e = ds.FindElement(tag);
      for (int i = 0; e && i < e->GetCount(); ++i) text += (i ? " " : "") + e->GetAsString(i);
      return text;
    };
    std::string text = "COMMENT " + values(*stored, tagPatientComments) + "; ADDRESS " +
                       values(*stored, tagPatientAddress) + "; OTHER IDS " + values(*stored, tagOtherPatientIDs) +
                       "; SEQUENCE";
    if (TDataElement* items = stored->FindElement(tagOtherPatientIDsSequence))
      for (int i = 0; i < items->GetCount(); ++i)
        text += " " + values(*items->GetItem(i), tagPatientID) + "/" + values(*items->GetItem(i), tagIssuerOfPatientID);
    return text + "; MAP" + dbtest::MappedPatientIDs(*db, patient);
  }

  // How many studies a study-level find (as C-FIND and QIDO find) gives for the identifier.
  int StudiesFoundBy(const std::string& patientID, const std::string& issuer) {
    TDicomDataset id;
    id.AddNewElement(tagSpecificCharacterSet)->AddString("ISO_IR 192");
    id.AddNewElement(tagPatientID)->AddString(patientID);
    id.AddNewElement(tagIssuerOfPatientID)->AddString(issuer);
    id.AddNewElement(tagStudyInstanceUID);
    TFacadeDicomQueryDB queries(*db);
    TDicomDBQuery query;
    return query.FindDicom(queries, id, 0, qrlStudy, "VEXO", "", {}, true, kDicomQueryRowCap)->GetCount();
  }
  // A patient with a study that holds the identifier (id/issuer) in the identifier map
  // alone, after the writes made it so, merged by an A40 into another patient: the
  // survivor's record, how many studies the identifier finds, and whose the next image
  // of the identifier is.
  std::string MergeOfAMapOnlyIdentifier(const std::string& prior, const std::string& id, const std::string& issuer,
                                        const std::function<void(const std::string&)>& leaveInMapOnly) {
    EXPECT_EQ(Handle(Adt("A01", prior + "^^^HOSP~" + prior + "X^^^OTHER")), "AA");
    const std::string patient = PatientOf(prior);
    EXPECT_EQ(Store({"(0010,0020)=" + prior, "(0010,0021)=HOSP"}), patient);
    leaveInMapOnly(patient);
    EXPECT_EQ(StudiesFoundBy(id, issuer), 1);  // before the merge
    EXPECT_EQ(Handle(Adt("A01", prior + "S^^^HOSP")), "AA");
    const std::string survivor = PatientOf(prior + "S");
    const std::string merge = Adt("A40", prior + "S^^^HOSP");
    EXPECT_EQ(Handle(merge.substr(0, merge.rfind("PV1")) + "MRG|" + prior + "^^^HOSP\n" +
                     merge.substr(merge.rfind("PV1"))),
              "AA");
    const std::string found = std::to_string(StudiesFoundBy(id, issuer));
    const std::string next = Store({"(0010,0020)=" + id, "(0010,0021)=" + issuer});
    return Record(survivor) + "; FOUND BY " + id + " " + found + "; NEXT IMAGE " +
           (next == survivor ? "joins the survivor" : "makes another patient");
  }

  // A form opened, then others write the patient, then the form is saved with a new
  // comment; then a stored object of an identifier the others gave it: whose is it?
  std::string LateSave(const std::string& page, const std::string& id) {
    EXPECT_EQ(Handle(Adt("A01", id + "^^^HOSP")), "AA");
    const std::string patient = PatientOf(id);
    const TFields form = OpenForm(page, patient);
    EXPECT_EQ(Store({"(0010,0020)=" + id, "(0010,0021)=HOSP", "(0010,1002)[0].(0010,0020)=" + id + "_MOD",
                     "(0010,1002)[0].(0010,0021)=MOD"}),
              patient);
    EXPECT_EQ(Handle(Adt("A08", id + "^^^HOSP~" + id + "_HL7^^^HL7", "1 Main Street^^Springfield")), "AA");
    EXPECT_EQ(SaveForm(page, form, "00104000", "Late comment"), 303);
    const std::string next = Store({"(0010,0020)=" + id + "_MOD", "(0010,0021)=MOD"});
    return Record(patient) + "; NEXT IMAGE " + (next == patient ? "joins the patient" : "makes another patient");
  }

  // A study stored under a temporary Patient ID (an emergency admission's), which correct
  // changes to the patient's real one; then the study's next series, still with the
  // temporary ID from the modality's worklist: the patient's record and whose the series is.
  std::string CorrectedPatientID(const std::string& temporary,
                                 const std::function<void(const std::string& patient)>& correct) {
    const std::string study = "1.2.826.0.1.3680043.2.1143.134." + std::to_string(++stores);
    const std::string patient = Store({"(0010,0020)=" + temporary}, study);
    correct(patient);
    const std::string next = Store({"(0010,0020)=" + temporary}, study);
    return Record(patient) + "; NEXT SERIES " +
           (next == patient ? "joins the patient" : next == "refused" ? "refused" : "under another patient");
  }

  std::string editor, client;
  THL7Control hl7;
  TSessionInfo hl7Session;
  int messages = 0, stores = 0;
};

TEST_F(PatientWritersTest, EveryWriterOfAPatientKeepsWhatTheOthersGaveIt) {
  struct TCase {
    const char* what;
    std::function<std::string()> run;
    std::string record;
  } cases[] = {
      {"a PACS page form saved after an object and an A08 wrote the patient",
       [&] { return LateSave("pacs/pacspat", "SP1"); },
       "COMMENT Late comment; ADDRESS 1 Main Street Springfield; OTHER IDS SP1_HL7; SEQUENCE SP1_MOD/MOD "
       "SP1_HL7/HL7; MAP SP1/HOSP SP1_HL7/HL7 SP1_MOD/MOD; NEXT IMAGE joins the patient"},
      {"a RIS page form saved after an object and an A08 wrote the patient",
       [&] { return LateSave("ris/rispat", "SR1"); },
       "COMMENT Late comment; ADDRESS 1 Main Street Springfield; OTHER IDS SR1_HL7; SEQUENCE SR1_MOD/MOD "
       "SR1_HL7/HL7; MAP SR1/HOSP SR1_HL7/HL7 SR1_MOD/MOD; NEXT IMAGE joins the patient"},
      {"a PACS page edit of the comment alone",
       [&] {
         EXPECT_EQ(Handle(Adt("A01", "P9^^^HOSP~X9^^^OTHER")), "AA");
         const std::string patient = PatientOf("P9");
         EXPECT_EQ(SaveForm("pacs/pacspat", OpenForm("pacs/pacspat", patient), "00104000", "Only this"), 303);
         return Record(patient);
       },
       "COMMENT Only this; ADDRESS ; OTHER IDS X9; SEQUENCE X9/OTHER; MAP P9/HOSP X9/OTHER"},
      {"a PACS page edit that changes an identifier",
       [&] {
         EXPECT_EQ(Handle(Adt("A01", "P7^^^HOSP~X7^^^OTHER")), "AA");
         const std::string patient = PatientOf("P7");
         EXPECT_EQ(SaveForm("pacs/pacspat", OpenForm("pacs/pacspat", patient), "00101002_00100020", "Y7"), 303);
         return Record(patient);
       },
       "COMMENT ; ADDRESS ; OTHER IDS ; SEQUENCE Y7/OTHER; MAP P7/HOSP Y7/OTHER"},
      {"a PACS page correction of the Patient ID, then a series of the study with the old one",
       [&] {
         std::string patient;
         const std::string corrected = CorrectedPatientID("PCOLD", [&](const std::string& p) {
           patient = p;
           EXPECT_EQ(SaveForm("pacs/pacspat", OpenForm("pacs/pacspat", p), "00100020", "PCNEW"), 303);
         });
         // The next form shows the old one among the Other Patient IDs; removed there, it leaves.
         const TFields form = OpenForm("pacs/pacspat", patient);
         EXPECT_EQ(SaveForm("pacs/pacspat", form, "00101002_00100020", ""), 303);
         return corrected + "; FORM SHOWED " + webtest::FormField(form, "00101002_00100020") + "; REMOVED, MAP" +
                dbtest::MappedPatientIDs(*db, patient);
       },
       "COMMENT ; ADDRESS ; OTHER IDS ; SEQUENCE; MAP PCNEW/ PCOLD/; NEXT SERIES joins the patient; FORM SHOWED "
       "PCOLD; REMOVED, MAP PCNEW/"},
      {"a RIS page correction of the Patient ID, then a series of the study with the old one",
       [&] {
         return CorrectedPatientID("RCOLD", [&](const std::string& patient) {
           EXPECT_EQ(SaveForm("ris/rispat", OpenForm("ris/rispat", patient), "00100020", "RCNEW"), 303);
         });
       },
       "COMMENT ; ADDRESS ; OTHER IDS ; SEQUENCE; MAP RCNEW/ RCOLD/; NEXT SERIES joins the patient"},
      {"a REST correction of the Patient ID, then a series of the study with the old one",
       [&] {
         return CorrectedPatientID("TCOLD", [&](const std::string& patient) {
           EXPECT_EQ(Rest("PUT", "db/patients/" + patient, R"({"dataset": {"dcm100020": "TCNEW"}})", false).status,
                     200);
         });
       },
       "COMMENT ; ADDRESS ; OTHER IDS ; SEQUENCE; MAP TCNEW/ TCOLD/; NEXT SERIES joins the patient"},
      {"an A01 with a second identifier with its issuer, then a REST create and an object of it without issuer",
       [&] {
         EXPECT_EQ(Handle(Adt("A01", "P1^^^HOSP~X1^^^OTHER")), "AA");
         const std::string patient = PatientOf("P1");
         const TAnswer created =
             Rest("POST", "db/patients",
                  R"({"dataset": {"dcm100010": "Rest^Rita", "dcm100020": "R1", "dcm101000": ["X1"]}})", false);
         const std::string stored = Store({"(0010,0020)=X1", "(0010,0010)=Other^Otto"});
         return Record(patient) + "; OBJECT OF X1 " + (stored == patient ? "under P1" : "under another patient") +
                "; REST CREATE " + std::to_string(created.status);
       },
       "COMMENT ; ADDRESS ; OTHER IDS X1; SEQUENCE X1/OTHER; MAP P1/HOSP X1/OTHER; OBJECT OF X1 under another "
       "patient; REST CREATE 201"},
      {"Patient's Age read and written over REST in JSON and XML",
       [&] {
         const TAnswer created =
             Rest("POST", "db/patients",
                  R"({"dataset": {"dcm100010": "Aged^Al", "dcm100020": "AGE1", "dcm101010": "040Y"}})", false);
         const std::string patient = PatientOf("AGE1");
         const std::string json = Get("rest/json/ris/db/patients/" + patient, client).body;
         const std::string xml = Get("rest/xml/ris/db/patients/" + patient, client).body;
         // The age as each branch writes it: the member's array, the element's values.
         auto between = [](const std::string& body, const std::string& from, const std::string& to) {
           const size_t at = body.find(from);
           if (at == std::string::npos) return "none in " + body;
           std::string text;
           for (char c : body.substr(at, body.find(to, at) + to.size() - at))
             if (c != ' ' && c != '\n') text += c;
           return text;
         };
         const TAnswer put = Rest("PUT", "db/patients/" + patient,
                                  "<dataset><dcm101010><v>035Y</v></dcm101010></dataset>", true);
         auto row = db->GetDatasetByID("patients", patient);
         auto stored = row ? LoadDicomDatasetFromColumn(*row, "dicomdataset") : nullptr;
         TDataElement* age = stored ? stored->FindElement(tagPatientAge) : nullptr;
         return "POST " + std::to_string(created.status) + "; JSON " + between(json, "\"dcm101010\"", "]") +
                "; XML " + between(xml, "<dcm101010>", "</dcm101010>") + "; PUT " + std::to_string(put.status) +
                "; STORED " + (age && age->GetCount() ? age->GetAsString(0) : "none");
       },
       R"(POST 201; JSON "dcm101010":["040Y"]; XML <dcm101010><v>040Y</v></dcm101010>; PUT 200; STORED 035Y)"},
      {"an XML PUT of an empty Other Patient IDs Sequence",
       [&] {
         EXPECT_EQ(Handle(Adt("A01", "P6^^^HOSP~X6^^^OTHER")), "AA");
         const std::string patient = PatientOf("P6");
         const TAnswer put = Rest("PUT", "db/patients/" + patient, "<dataset><dcm101002/></dataset>", true);
         return "PUT " + std::to_string(put.status) + "; " + Record(patient);
       },
       "PUT 200; COMMENT ; ADDRESS ; OTHER IDS X6; SEQUENCE; MAP P6/HOSP X6/ X6/OTHER"},
      {"an A40 of a patient whose Other Patient ID a REST PUT left in the identifier map alone",
       [&] {
         return MergeOfAMapOnlyIdentifier("M1", "M1X", "OTHER", [&](const std::string& patient) {
           EXPECT_EQ(Rest("PUT", "db/patients/" + patient, "<dataset><dcm101002/></dataset>", true).status, 200);
         });
       },
       "COMMENT ; ADDRESS ; OTHER IDS M1X; SEQUENCE M1/HOSP; MAP M1/HOSP M1S/HOSP M1X/ M1X/OTHER; FOUND BY M1X 1; "
       "NEXT IMAGE joins the survivor"},
      {"an A40 of a patient an A08 named by its Other Patient ID first",
       [&] {
         return MergeOfAMapOnlyIdentifier("N1", "N1", "HOSP", [&](const std::string&) {
           EXPECT_EQ(Handle(Adt("A08", "N1X^^^OTHER")), "AA");
         });
       },
       "COMMENT ; ADDRESS ; OTHER IDS N1X; SEQUENCE N1X/OTHER; MAP N1/HOSP N1S/HOSP N1X/OTHER; FOUND BY N1 1; "
       "NEXT IMAGE joins the survivor"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.record);
  }
}

}  // namespace
}  // namespace vexo
