#include "web/BasicQueryHtmlObject.h"

#include <gtest/gtest.h>

#include "db/DicomDBFind.h"
#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SequenceElement.h"
#include "session/SessionInfo.h"
#include "testkit/web/WebTestSupport.h"

using namespace vexo;

namespace {

const char* const kFirstLetter =
    "Unable to handle %s. It's not allowed that the first letter of the family name is a wildcard (*).";
const char* const kThreeChars = "Unable to handle %s. There must be at least three chars when using wildcards.";

std::string Msg(const char* pattern, const std::string& value) {
  std::string text = pattern;
  return text.replace(text.find("%s"), 2, value);
}

// A query page of one user whose settings the test writes.
class QueryPageTest : public ::testing::Test {
 protected:
  QueryPageTest() : page(nullptr) {
    session.Language = webtest::TestLanguage();
    page.SetSession(&session);
  }
  void Set(const std::string& key, const std::string& value) { session.Settings.SetValue(key, value); }
  std::string Value(TDicomDataset& d, uint32_t tag, int index = 0) {
    TDataElement* e = d.FindElement(tag);
    return e && e->GetCount() > index ? e->GetAsString(index) : "<none>";
  }
  std::unique_ptr<TDicomDataset> Result(const std::string& patID, const std::string& name, const std::string& study,
                                        const std::string& modality) {
    auto d = std::make_unique<TDicomDataset>();
    auto* id = d->AddElement(std::make_unique<TStringDataElement>(tagServerPatID, VR_LO));
    if (!patID.empty()) id->AddString(patID);
    if (!name.empty()) d->AddNewElement(0x00100010)->AddString(name);
    if (!study.empty()) d->AddNewElement(0x0020000D)->AddString(study);
    d->AddNewElement(0x00080060)->AddString(modality);
    return d;
  }

  TSessionInfo session;
  TBasicQueryHtmlObject page;
};

// The wildcard rules: person names get a "*" per component, a leading wildcard is
// refused, values with wildcards need MinChars plain characters, and every typed
// value that ends up in a message is escaped.
TEST_F(QueryPageTest, FillQueryDatasetAppliesTheWildcardRules) {
  struct TCase {
    const char* line;
    int minChars;
    const char* addWildcard;  // nullptr: setting absent
    bool ok;
    std::string value;    // first value stored in the element
    std::string message;  // the whole error text
  } cases[] = {
      {"00100010=Doe", 3, nullptr, true, "Doe*", ""},
      {"00100010=Do*", 3, nullptr, false, "Do*", Msg(kThreeChars, "Do*")},
      {"00100010=Li", 3, nullptr, false, "Li*", Msg(kThreeChars, "Li*")},
      {"00100010=Li", 3, "false", true, "Li", ""},
      {"00100010=Doe", 3, "false", true, "Doe", ""},
      {"00100010=*oe", 3, nullptr, false, "*oe*", Msg(kFirstLetter, "*oe*")},
      {"00100010=Doe^John", 3, nullptr, true, "Doe*^John*", ""},
      {"00100010=Doe*", 3, nullptr, true, "Doe*", ""},
      {"00100010=Do", 1, nullptr, true, "Do*", ""},
      {"00080050=A1?", 3, nullptr, false, "A1?", Msg(kThreeChars, "A1?")},
      {"00080050=ABC?", 3, nullptr, true, "ABC?", ""},
      {"00080050=A1", 3, nullptr, true, "A1", ""},
      {"00080050=?<b>", 3, nullptr, false, "?<b>", Msg(kFirstLetter, "?&lt;b&gt;")},
  };
  for (const auto& c : cases) {
    session.Settings.Clear();
    if (c.addWildcard) Set("global.addwildcard", c.addWildcard);
    page.SearchValues = {c.line};
    TDicomDataset identifier;
    std::string errors;
    EXPECT_EQ(page.FillQueryDataset(identifier, errors, c.minChars), c.ok) << c.line;
    EXPECT_EQ(errors, c.message) << c.line;
    EXPECT_EQ(Value(identifier, HexToTag(std::string(c.line).substr(0, 8))), c.value) << c.line;
  }
}

TEST_F(QueryPageTest, FillQueryDatasetJoinsMessagesAndKeepsEarlierOnes) {
  page.SearchValues = {"00100010=*x", "00080050=ab?", "0008005=7"};
  TDicomDataset identifier;
  identifier.AddNewElement(0x00100010)->AddString("before");
  std::string errors;
  EXPECT_FALSE(page.FillQueryDataset(identifier, errors, 3));
  EXPECT_EQ(errors, Msg(kFirstLetter, "*x*") + "<br>" + Msg(kThreeChars, "ab?"));
  // The value is added to the element that was there; a seven-digit tag text reads as
  // tag 0, which is no query key.
  EXPECT_EQ(Value(identifier, 0x00100010, 1), "*x*");
  EXPECT_EQ(identifier.FindElement(0), nullptr);
  EXPECT_EQ(identifier.GetCount(), 2);

  std::string earlier = "earlier";
  page.SearchValues = {"00080050=ABC"};
  TDicomDataset other;
  EXPECT_FALSE(page.FillQueryDataset(other, earlier, 3));
  EXPECT_EQ(earlier, "earlier");
  // A value too long for its VR is a conversion message.
  page.SearchValues = {"00080050=" + std::string(17, 'x')};
  std::string tooLong;
  EXPECT_FALSE(page.FillQueryDataset(other, tooLong, 3));
  EXPECT_NE(tooLong.find("zu lang"), std::string::npos) << tooLong;
}

TEST_F(QueryPageTest, SearchFieldsAndSettingTagsComeFromTheUserSettings) {
  const char* slots[] = {"00100010", "00100020", "hidden", "00100030", "", "00100040", "00080020", "00080060"};
  for (int i = 0; i < 8; ++i)
    if (*slots[i]) Set("pacs.searchfields." + std::to_string(i + 1), slots[i]);
  Set("pacs.searchfields.9", "00080050");
  page.SearchFields = {"00100010"};
  page.LoadSearchFields("pacs");
  EXPECT_EQ(page.SearchFields, (std::vector<std::string>{"00100010", "00100010", "00100020", "00100030", "00100040",
                                                         "00080020", "00080060"}));

  session.Settings.Clear();
  Set("pacs.resultstudyheader.2", "00080050");
  Set("pacs.resultstudyheader.10", "00081030");
  Set("pacs.resultstudyheader.1", "0020000");
  Set("pacs.resultseries.1", "0008103E");
  EXPECT_EQ(page.GetSettingTags("resultstudyheader"), (TDicomTagArray{0x00081030, 0, 0x00080050}));
  EXPECT_EQ(page.GetSettingTags("result").size(), 4u);

  // Return keys: result columns (not Modalities in Study, not tag 0) and search columns.
  Set("pacs.resultstudyheader.3", "00080061");
  Set("pacs.searchfields.1", "00100040");
  TDicomDataset identifier;
  page.AddResultKeys(identifier, false);
  for (uint32_t tag : {0x00081030u, 0x00080050u, 0x0008103Eu, 0x00100040u}) EXPECT_NE(identifier.FindElement(tag), nullptr) << tag;
  EXPECT_EQ(identifier.FindElement(0x00080061), nullptr);
  EXPECT_EQ(identifier.GetCount(), 4);
  // Only tags of both the patient definition and the study module (Series Description is neither).
  TDicomDataset known;
  page.AddResultKeys(known, true);
  EXPECT_EQ(known.FindElement(0x0008103E), nullptr);
}

TEST_F(QueryPageTest, SearchFormDrawsEachFieldByItsTagAndEscapesValues) {
  page.SearchFields = {"00100010", "00100040", "00101010", "00080050"};
  page.SearchValues = {"00100040=f", "00080050=" + std::string(webtest::kHostile), "00101010=045Y"};
  std::vector<std::string> hidden = {"orderby=patname", "oldseriesuids=\"><img src=x onerror=alert(1)>"};
  std::string html = page.GetSearchForm("pacs", "Bad <b>input</b>", &hidden);
  std::string dom = webtest::Dom(html);
  EXPECT_TRUE(webtest::Inert(html));
  EXPECT_NE(dom.find("<div class=\"alert alert-danger\">Bad<b>input</b></div>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("action=\"pacs\""), std::string::npos);
  EXPECT_NE(dom.find("method=\"get\""), std::string::npos);
  EXPECT_NE(dom.find("<input name=\"orderby\" type=\"hidden\" value=\"patname\">"), std::string::npos) << dom;
  // The person name shows family and given name only.
  EXPECT_NE(dom.find("name=\"00100010.fn:1\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("name=\"00100010.gn:1\""), std::string::npos);
  EXPECT_EQ(dom.find("name=\"00100010.mn:1\""), std::string::npos);
  // Sex: the upper-cased value selects its option.
  EXPECT_NE(dom.find("<option selected=\"selected\" value=\"F\">Female</option>"), std::string::npos) << dom;
  // Age: number and unit.
  EXPECT_NE(dom.find("name=\"00101010.num\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("value=\"045\""), std::string::npos) << dom;
  EXPECT_NE(dom.find(">Search</button>"), std::string::npos);
}

// Option captions are text: a translation holding markup characters shows as written,
// escaped once where the option is drawn (sex and age unit lists).
TEST_F(QueryPageTest, OptionCaptionsOfATranslationAreEscapedOnce) {
  // A catalogue of this test's own code: the process's translator keeps the languages
  // other tests loaded, and reads this one from its folder.
  static testkit::TTempDir languages;
  std::filesystem::create_directories(languages / "dq");
  testkit::WriteFile(languages / "dq/dq.po",
                     "msgid \"Female\"\nmsgstr \"Weiblich & divers\"\n\nmsgid \"Months\"\nmsgstr \"Mo'nate\"\n\n");
  Translator().SetDirectory(languages.Path());
  Translator().LoadLanguages();
  page.Language = "dq";
  page.SearchFields = {"00100040", "00101010"};
  page.SearchValues = {"00100040=F", "00101010=045M"};
  const std::string html = page.GetSearchForm("pacs", "", nullptr);
  EXPECT_NE(html.find(">Weiblich &amp; divers</option>"), std::string::npos) << html;
  EXPECT_NE(html.find(">Mo&apos;nate</option>"), std::string::npos) << html;
  EXPECT_EQ(html.find("&amp;amp;"), std::string::npos) << html;
  EXPECT_EQ(html.find("&amp;apos;"), std::string::npos) << html;
}

TEST_F(QueryPageTest, ResultFieldsAndPatientIDsAreLabelledEscapedSpans) {
  TDicomDataset d;
  d.AddNewElement(0x00100010)->AddString("<script>alert(1)</script>^Ann");
  d.AddNewElement(0x00100020)->AddString("P1");
  d.AddNewElement(0x00100021)->AddString("HOSP");
  auto* others = d.AddNewElement(0x00101002);
  auto* item = new TDicomDataset();
  item->AddNewElement(0x00100020)->AddString("P2");
  others->AddItem(item);
  auto* item2 = new TDicomDataset();
  item2->AddNewElement(0x00100020)->AddString("P3");
  item2->AddNewElement(0x00100021)->AddString("LAB");
  others->AddItem(item2);
  d.AddNewElement(0x00100030);
  Set("global.personname", "{1}, {2}");

  std::string fields = page.RenderResultFields(d, TDicomTagArray{0x00100030, 0x00100010}, true, false);
  EXPECT_EQ(fields, "<span>Patient&apos;s Name: <strong>&lt;script&gt;alert(1)&lt;/script&gt;, Ann</strong>.</span>");
  EXPECT_EQ(page.RenderResultFields(d, std::vector<std::string>{"00100010", "0010002"}, false, true),
            "<span title=\"Patient&apos;s Name\">&lt;script&gt;alert(1)&lt;/script&gt;, Ann.</span>");
  EXPECT_EQ(page.RenderResultFields(d, TDicomTagArray{0x00100030, 0x00080020}, true, false), "");

  EXPECT_EQ(page.RenderPatientIDs(d, true, false),
            "<span>Patient ID: <strong>P1/HOSP</strong>, <strong>P2</strong>, <strong>P3/LAB</strong>, </span>");
  TDicomDataset none;
  EXPECT_EQ(page.RenderPatientIDs(none, false, false), "<span>: , </span>");
}

TEST_F(QueryPageTest, GroupingMovesOnePatientOrStudyPerCall) {
  TDatasetList source;
  source.Add(Result("A", "Doe", "1.1", "CT"));
  source.Add(Result("B", "Roe", "2.1", "MR"));
  source.Add(Result("A", "Doe", "1.2", "MR"));
  source.Add(Result("A", "Doe Other", "1.3", "US"));  // same id, another name: another block
  TDatasetList group;
  std::vector<std::string> modalities;
  page.GroupResultsByPatient(source, group, modalities);
  ASSERT_EQ(group.GetCount(), 2);
  EXPECT_EQ(Value(*group.GetItem(1), 0x0020000D), "1.2");
  EXPECT_EQ(modalities, (std::vector<std::string>{"CT", "MR"}));
  ASSERT_EQ(source.GetCount(), 2);
  EXPECT_EQ(Value(*source.GetItem(0), tagServerPatID), "B");

  // A data set without the keys is read with the values of the one before it.
  TDatasetList gaps, gapGroup;
  gaps.Add(Result("A", "Doe", "1.1", "CT"));
  gaps.Add(Result("", "", "1.2", "CT"));
  gaps.Add(Result("B", "Roe", "2.1", "CT"));
  gaps.Add(Result("", "", "2.2", "CT"));
  modalities.clear();
  page.GroupResultsByPatient(gaps, gapGroup, modalities);
  EXPECT_EQ(gapGroup.GetCount(), 2);
  EXPECT_EQ(Value(*gaps.GetItem(1), 0x0020000D), "2.2");

  TDatasetList study, studyGroup;
  study.Add(Result("A", "Doe", "1.1", "CT"));
  study.Add(Result("A", "Doe", "1.1", "CT"));
  study.Add(Result("A", "Doe", "9.9", "SR"));
  study.Add(Result("A", "Doe", "1.1", "PR"));
  modalities.clear();
  page.GroupResultsByStudy(study, studyGroup, modalities, false);
  EXPECT_EQ(studyGroup.GetCount(), 3);
  EXPECT_EQ(modalities, (std::vector<std::string>{"CT", "PR"}));
  // Stopping at another study moves only the leading run.
  TDatasetList run, runGroup;
  run.Add(Result("A", "Doe", "1.1", "CT"));
  run.Add(Result("A", "Doe", "9.9", "CT"));
  run.Add(Result("A", "Doe", "1.1", "CT"));
  page.GroupResultsByStudy(run, runGroup, modalities, true);
  EXPECT_EQ(runGroup.GetCount(), 1);
  EXPECT_EQ(run.GetCount(), 2);
}

}  // namespace
