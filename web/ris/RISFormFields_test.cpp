// The fields of RIS data-set forms over a fresh database: how many item sets and
// value inputs are drawn, bold required captions, the station and physician fields,
// the hidden key fields of the entity form, the detail rows and the station script.
#include <gtest/gtest.h>

#include <regex>

#include "db/ContextGroups.h"
#include "db/DBInterface.h"
#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "session/SessionInfo.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HtmlForms.h"
#include "web/HttpBody.h"
#include "web/ris/RISHtmlObject.h"

using namespace vexo;

namespace {

size_t RisCount(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class RisFormFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dbtest::OpenFacade(fresh.path);
    page.DB = db.get();
    session.Language = webtest::TestLanguage();
    page.SetSession(&session);
    page.Params = &params;
    page.Name = "schproste";
  }
  void Post(const std::vector<std::string>& lines) {
    params.Clear();
    for (const auto& l : lines) params.Add(l);
  }
  std::string Fields(TDicomDataset& d, bool fromDataset) {
    THtmlFieldSet set;
    page.AddDatasetFormFields(d, "", "", fromDataset, set, 0);
    return set.GetHtml();
  }
  // Other Patient IDs Sequence with items holding the given Patient IDs ("" for an empty item).
  static std::unique_ptr<TDicomDataset> WithOtherIDs(const std::vector<std::string>& ids) {
    auto d = std::make_unique<TDicomDataset>();
    TDataElement* seq = d->AddNewElement(tagOtherPatientIDsSequence);
    for (const auto& id : ids) {
      auto* item = new TDicomDataset();
      TDataElement* e = item->AddNewElement(tagPatientID);
      if (!id.empty()) e->AddString(id);
      seq->AddItem(item);
    }
    return d;
  }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TSessionInfo session;
  THttpParams params;
  TCommonRisHtmlObject page{nullptr};
};

// An open-ended sequence shows three item sets by default and one empty set more than
// its stored items when the last holds a value (first display only); an element of
// "any number" values shows three inputs, as many as ".fieldmulti." says, or one more
// than its stored values.
TEST_F(RisFormFieldsTest, OpenEndedSequencesAndMultiValuedElementsGetRoomForOneMore) {
  struct TCase {
    const char* what;
    std::vector<std::string> items;
    bool fromDataset;
    size_t sets;
  } sequences[] = {
      {"two stored items", {"A", "B"}, true, 3},
      {"three stored items, the last filled", {"A", "B", "C"}, true, 4},
      {"three stored items, drawn from posted values", {"A", "B", "C"}, false, 3},
      {"three stored items, the last empty", {"A", "B", ""}, true, 3},
  };
  for (const auto& c : sequences) {
    SCOPED_TRACE(c.what);
    auto d = WithOtherIDs(c.items);
    const std::string html = Fields(*d, c.fromDataset);
    EXPECT_EQ(RisCount(html, "rissequence"), c.sets);
    EXPECT_NE(html.find("name=\"00101002.3_00100020\""), std::string::npos);
  }

  struct TMulti {
    const char* what;
    std::vector<std::string> values;
    const char* setting;
    size_t inputs;
  } multis[] = {{"default", {}, "", 3},
                {"setting 5", {}, "5", 5},
                {"three stored values", {"A", "B", "C"}, "", 4},
                {"setting that is no number", {}, "many", 3}};
  for (const auto& c : multis) {
    SCOPED_TRACE(c.what);
    session.Settings.SetValue("schproste.fieldmulti.00101000", c.setting);
    TDicomDataset d;
    TDataElement* e = d.AddNewElement(tagOtherPatientIDs);
    for (const auto& v : c.values) e->AddString(v);
    const std::string html = Fields(d, true);
    EXPECT_EQ(RisCount(html, "name=\"00101000"), c.inputs) << html;
  }
}

// A required field's caption is bold on every one of its inputs; the posted values
// come back on a form drawn from the request, escaped.
TEST_F(RisFormFieldsTest, RequiredCaptionsAreBoldAndPostedValuesAreEscaped) {
  page.RequiredFields = {"00101000"};
  Post({"00101000=<b>x", "00101000.2=y"});
  TDicomDataset d;
  d.AddNewElement(tagOtherPatientIDs);
  const std::string html = Fields(d, false);
  EXPECT_EQ(RisCount(html, "<strong>Other Patient IDs</strong>"), 3u) << html;
  EXPECT_NE(html.find("value=\"&lt;b&gt;x\""), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>x"), std::string::npos);
  EXPECT_NE(html.find("value=\"y\""), std::string::npos);
}

// The station AE title offers the modality nodes; a title not among them comes
// first, selected. The requesting physician gets the RIS users as suggestions (also
// its second value), a person-name field when the setting says "false"; the
// performing physician of a later step item does not.
TEST_F(RisFormFieldsTest, StationAndPhysicianFieldsComeFromTheUsers) {
  dbtest::InsertNode(*db, "CT1", "");
  dbtest::InsertNode(*db, "MR1", "");
  TUserAccount doctor;
  doctor.LoginName = "house";
  doctor.RealName = "House^Gregory";
  doctor.UseInRIS = true;
  doctor.UserType = "CommonUser";
  ASSERT_TRUE(db->AddUser(doctor));

  auto select = page.CreateFormField("00400100_00400001", "AE", "US9", 0x00400001)->GetHtml();
  EXPECT_NE(select.find("onChange=\"StationAETitleChanged()\""), std::string::npos) << select;
  const size_t us9 = select.find("<option value=\"US9\" selected");
  ASSERT_NE(us9, std::string::npos) << select;
  EXPECT_LT(us9, select.find("value=\"CT1\""));
  EXPECT_LT(select.find("value=\"CT1\""), select.find("value=\"MR1\""));
  auto known = page.CreateFormField("00400100_00400001", "AE", "MR1", 0x00400001)->GetHtml();
  EXPECT_NE(known.find("<option value=\"MR1\" selected"), std::string::npos) << known;
  EXPECT_EQ(known.find("US9"), std::string::npos);

  for (const char* name : {"00321032", "00321032.2", "00400100_00400006"}) {
    SCOPED_TRACE(name);
    const std::string html = page.CreateFormField(name, "Physician", "", 0x00321032)->GetHtml();
    EXPECT_NE(html.find("<datalist"), std::string::npos) << html;
    EXPECT_NE(html.find("House^Gregory"), std::string::npos) << html;
  }
  const std::string later = page.CreateFormField("00400100.2_00400006", "Physician", "", 0x00400006)->GetHtml();
  EXPECT_EQ(later.find("<datalist"), std::string::npos) << later;
  session.Settings.SetValue("global.selectlistphysician", "false");
  const std::string plain = page.CreateFormField("00321032", "Physician", "", 0x00321032)->GetHtml();
  EXPECT_EQ(plain.find("<datalist"), std::string::npos) << plain;
  EXPECT_NE(plain.find("00321032.fn:1"), std::string::npos) << plain;
}

// The station script keeps its data JSON-encoded: a full name with quotes, a
// backslash or "</script>" stays one string and cannot end the script.
TEST_F(RisFormFieldsTest, StationScriptCarriesItsDataAsJson) {
  TUserAccount node;
  node.RealName = "Room \"1\" \\ </script><script>alert(1)</script>";
  node.Modality = "CT";
  dbtest::InsertNode(*db, "CT1", "", "", node);
  const std::string script = page.GetStationScript("DEF'AE", "Def", "OT");
  EXPECT_EQ(RisCount(script, "</script>"), 2u) << script;
  EXPECT_NE(script.find("  StationAETHash[\"CT1\"] =  [\"Room \\\"1\\\" \\\\ \\u003c/script\\u003e"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("$('#00400100_00400001').val(\"DEF'AE\");"), std::string::npos) << script;
  EXPECT_NE(script.find("function StationNameChanged() {"), std::string::npos);
}

// The entity form carries the key, parent key and carried fields as hidden inputs
// (request value, else the data set's, else empty) and shows none of them; an error
// message stands above the form and the posted values fill it.
TEST_F(RisFormFieldsTest, DatasetFormHidesTheKeysAndShowsTheMessageAboveThePostedValues) {
  page.Name = "visit";
  page.TableName = "visit";
  page.KeyFields = {"00380010"};
  page.ParentKeyFields = {"SERVERPATID"};
  page.CarriedFields = {"00100020", "00100021"};
  Post({"00380010=ADM<1>", "SERVERPATID=S1", "00380300=Ward 3"});
  TDicomDataset d;
  d.AddNewElement(0x00380010)->AddString("stored");
  d.AddNewElement(tagPatientID)->AddString("PID9");
  d.AddNewElement(tagIssuerOfPatientID);
  d.AddNewElement(0x00380300)->AddString("Ward 1");
  d.AddNewElement(tagSpecificCharacterSet)->AddString("ISO_IR 192");
  page.ShowDatasetForm(etEdit, d, "ROW1", "Edit Visit", "Bad <value><br />");
  const std::string& html = page.ResultString;
  for (const char* hidden : {"<input name=\"00380010\" type=\"hidden\" value=\"ADM&lt;1&gt;\">",
                             "<input name=\"SERVERPATID\" type=\"hidden\" value=\"S1\">",
                             "<input name=\"00100020\" type=\"hidden\" value=\"PID9\">",
                             "<input name=\"00100021\" type=\"hidden\" value=\"\">",
                             "<input name=\"repdbid\" type=\"hidden\" value=\"ROW1\">"})
    EXPECT_NE(html.find(hidden), std::string::npos) << hidden << "\n" << html;
  EXPECT_EQ(html.find("name=\"00100020\" id="), std::string::npos) << "no visible field for a carried one";
  EXPECT_EQ(html.find("00080005"), std::string::npos);
  EXPECT_NE(html.find("action=\"update\""), std::string::npos);
  const size_t alert = html.find("<div class=\"alert alert-danger\">\nBad <value><br />\n");
  ASSERT_NE(alert, std::string::npos) << html;
  EXPECT_LT(alert, html.find("<form"));
  EXPECT_NE(html.find("value=\"Ward 3\""), std::string::npos) << "the posted value, not the stored one";
}

// Hidden item fields leave every item of the sequence, items left empty go; detail
// rows write each value of a multi-valued element on its own line, escaped.
TEST_F(RisFormFieldsTest, ExcludedElementsAndDetailRows) {
  page.HiddenFields = {"00400100_00400001=X"};
  TDicomDataset d;
  TDataElement* steps = d.AddNewElement(tagScheduledProcedureStepSequence);
  for (const char* ae : {"A1", "A2"}) {
    auto* item = new TDicomDataset();
    item->AddNewElement(0x00400001)->AddString(ae);
    if (std::string(ae) == "A2") item->AddNewElement(0x00400010)->AddString("Room");
    steps->AddItem(item);
  }
  page.RemoveExcludedElements(d);
  ASSERT_EQ(steps->GetCount(), 1);
  EXPECT_EQ(steps->GetItem(0)->FindElement(0x00400010)->GetAsString(0), "Room");
  EXPECT_EQ(steps->GetItem(0)->FindElement(0x00400001), nullptr);

  TDicomDataset details;
  TDataElement* ids = details.AddNewElement(tagOtherPatientIDs);
  ids->AddString("<a>");
  ids->AddString("B");
  int count = 0;
  const std::string html = page.RenderDatasetDetails(details, "", 0, 0, count);
  EXPECT_EQ(count, 1);
  EXPECT_NE(html.find("&lt;a&gt;<br />B"), std::string::npos) << html;
}

// A code item of a sequence with a context group shows one select of its codes named
// by the item's prefix and none of the code elements; without a group the code
// elements are plain fields. Posted back, the code fills Code Value and Code Meaning.
TEST_F(RisFormFieldsTest, CodeItemsBecomeOneSelectAndReadBackIntoValueAndMeaning) {
  ContentMappingResource().Clear();
  auto insert = [&](const char* table, std::vector<std::pair<const char*, std::string>> values) {
    auto row = db->CreateDataset(table);
    for (const auto& [column, value] : values) row->FieldByName(column)->SetAsString(value);
    ASSERT_TRUE(db->InsertDataset(table, *row));
  };
  insert("CONTEXTGROUPMAP", {{"groupid", "G1"}, {"tag", "00321064"}});
  insert("CONTEXTGROUPITEM", {{"groupid", "G1"}, {"codevalue", "CT1"}, {"codemeaning", "CT head"}});
  insert("CONTEXTGROUPITEM", {{"groupid", "G1"}, {"codevalue", "MR2"}, {"codemeaning", "MR <knee>"}});
  auto codeSequence = [](TDicomDataset& d, uint32_t tag, const char* value, bool withMeaning) {
    auto* item = new TDicomDataset();
    TDataElement* code = item->AddNewElement(tagCodeValue);
    if (*value) code->AddString(value);
    item->AddNewElement(0x00080102);
    if (withMeaning) item->AddNewElement(tagCodeMeaning);
    d.AddNewElement(tag)->AddItem(item);
  };
  TDicomDataset d;
  codeSequence(d, 0x00321064, "MR2", true);
  codeSequence(d, 0x00081032, "X9", true);
  const std::string html = Fields(d, true);
  EXPECT_NE(html.find("name=\"00321064_\""), std::string::npos) << html;
  EXPECT_NE(html.find("<option value=\"MR2\" selected=\"selected\">MR &lt;knee&gt;</option>"), std::string::npos) << html;
  EXPECT_EQ(html.find("00321064_00080100"), std::string::npos);
  EXPECT_EQ(html.find("00321064_00080104"), std::string::npos);
  EXPECT_NE(html.find("name=\"00081032_00080100\""), std::string::npos) << "no group: plain fields";

  Post({"00321064_=CT1", "00081032_=Z1"});
  TDicomDataset posted;
  codeSequence(posted, 0x00321064, "", true);
  codeSequence(posted, 0x00081032, "", false);
  std::string error;
  page.ReadDatasetFormFields(posted, "", error);
  TDicomDataset& item = *posted.FindElement(0x00321064)->GetItem(0);
  EXPECT_EQ(item.FindElement(tagCodeValue)->GetAsString(0), "CT1");
  EXPECT_EQ(item.FindElement(tagCodeMeaning)->GetAsString(0), "CT head");
  EXPECT_EQ(error, "Code Value or Code Meaning tag is missing in sequence.<br />");
  EXPECT_EQ(posted.FindElement(0x00081032)->GetItem(0)->FindElement(tagCodeValue)->GetCount(), 0);
  ContentMappingResource().Clear();
}

// The order form draws one field set per given level, headed by its name, each in
// the display-field layout of its own entity.
TEST_F(RisFormFieldsTest, OrderFormDrawsOneSetPerGivenLevel) {
  session.Settings.SetValue("reqpro.displayfields.00401001", "hide");
  session.Settings.SetValue("schproste.displayfields.00400100_00400009", "hide");
  TDicomDataset procedure, step;
  procedure.AddNewElement(0x00401001)->AddString("RP1");
  procedure.AddNewElement(0x00321060)->AddString("Knee");
  auto* item = new TDicomDataset();
  item->AddNewElement(0x00400009)->AddString("SPS1");
  item->AddNewElement(0x00400011)->AddString("Room 2");
  step.AddNewElement(tagScheduledProcedureStepSequence)->AddItem(item);
  const std::string html = page.GetOrderForm("", nullptr, &procedure, &step, "saveorder", "Order");
  EXPECT_EQ(html.find("Imaging Service Request"), std::string::npos);
  const size_t rp = html.find("<h3>Requested Procedure</h3>"), sps = html.find("<h3>Scheduled Procedure Step</h3>");
  ASSERT_NE(rp, std::string::npos) << html;
  ASSERT_NE(sps, std::string::npos) << html;
  EXPECT_LT(rp, html.find("value=\"Knee\""));
  EXPECT_LT(html.find("value=\"Knee\""), sps);
  EXPECT_LT(sps, html.find("value=\"Room 2\""));
  EXPECT_EQ(html.find("RP1"), std::string::npos) << "hidden in the procedure's layout";
  EXPECT_EQ(html.find("SPS1"), std::string::npos) << "hidden in the step's layout";
  EXPECT_EQ(page.Name, "schproste");
}

}  // namespace
