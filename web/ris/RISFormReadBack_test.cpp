// Read-back of posted RIS forms and the checks of posted values, as tables of
// posted parameters and the data set or messages they give.
#include <gtest/gtest.h>

#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "base/DateTime.h"
#include "session/SessionInfo.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpBody.h"
#include "web/StringConvert.h"
#include "web/ris/RISHtmlObject.h"

using namespace vexo;

namespace {

// The values of an element as "a\b", "<none>" without the element.
std::string RisTestValues(TDicomDataset& d, uint32_t tag) {
  TDataElement* e = d.FindElement(tag);
  if (!e) return "<none>";
  std::string out;
  for (int i = 0; i < e->GetCount(); ++i) out += (i ? "\\" : "") + e->GetAsString(i);
  return out;
}

// A RIS page of one request whose posted parameters the test gives.
class RisReadBackTest : public ::testing::Test {
 protected:
  RisReadBackTest() : page(nullptr) {
    session.Language = webtest::TestLanguage();
    page.SetSession(&session);
  }
  void Post(const std::vector<std::string>& lines) {
    params.Clear();
    for (const auto& l : lines) params.Add(l);
    page.Params = &params;
  }
  // Patient's Name, Patient's Age, Other Patient IDs (1-n), and the step sequence
  // with one item of station AE title, start date and a code sequence item.
  static std::unique_ptr<TDicomDataset> Definition() {
    auto d = std::make_unique<TDicomDataset>();
    d->AddNewElement(0x00100010);
    d->AddNewElement(0x00101010);
    d->AddNewElement(0x00101000);
    TDataElement* steps = d->AddNewElement(0x00400100);
    auto* item = new TDicomDataset();
    item->AddNewElement(0x00400001);
    item->AddNewElement(0x00400002);
    steps->AddItem(item);
    return d;
  }

  TSessionInfo session;
  THttpParams params;
  TCommonRisHtmlObject page;
};

// Sequences: posted items are packed (a gap leaves no empty item), new items take
// the structure of the first, and nothing posted adds nothing. Person names come
// from the plain field or from the component groups; ages from number and unit;
// values of "any number" elements are read until the first empty one from the second.
TEST_F(RisReadBackTest, PostedFieldsRoundTripIntoTheDataset) {
  struct TCase {
    const char* what;
    std::vector<std::string> posted;
    int items;                      // items of (0040,0100) afterwards
    std::vector<std::string> aes;   // (0040,0001) of each item
    std::vector<std::string> dates; // (0040,0002) of each item
    std::string name, age, otherIDs, error;  // age: days
  } cases[] = {
      {"items 1 and 3 posted, item 2 empty", {"00400100_00400001=AE1", "00400100.3_00400001=AE3", "00400100.2_00400001="},
       2, {"AE1", "AE3"}, {"", ""}, "<none>", "<none>", "<none>", ""},
      {"nothing posted", {"00100010="}, 1, {""}, {""}, "", "", "", ""},
      {"four items on a one-item data set",
       {"00400100_00400001=A", "00400100.2_00400001=B", "00400100.3_00400002=" + DateToStrEx(EncodeDate(2025, 1, 2), DefaultFormatSettings), "00400100.4_00400001=D"},
       4, {"A", "B", "", "D"}, {"", "", "2025-01-02", ""}, "", "", "", ""},
      {"a later item's field does not make item 1 posted", {"00400100.2_00400001=B"}, 1, {"B"}, {""}, "", "", "", ""},
      {"person name from components", {"00100010.fn:1=Doe", "00100010.gn:1=John"}, 1, {""}, {""}, "Doe^John", "", "",
       ""},
      {"person name with two groups",
       {"00100010.fn:1=Yamada", "00100010.gn:1=Tarou", "00100010.fn:2=山田", "00100010.gn:2=太郎"}, 1, {""}, {""},
       "Yamada^Tarou=山田^太郎", "", "", ""},
      {"person name with middle name and suffix only in group 1",
       {"00100010.fn:1=Doe", "00100010.mn:1=Q", "00100010.su:1=Jr"}, 1, {""}, {""}, "Doe^^Q^^Jr", "", "", ""},
      {"plain person-name field wins", {"00100010=Roe^Ann", "00100010.fn:1=Doe"}, 1, {""}, {""}, "Roe^Ann", "", "", ""},
      {"age in weeks", {"00101010.num=3", "00101010.ran=W"}, 1, {""}, {""}, "", "21", "", ""},
      {"age in months", {"00101010.num=3", "00101010.ran=M"}, 1, {""}, {""}, "", "90", "", ""},
      {"age in years", {"00101010.num=3", "00101010.ran=Y"}, 1, {""}, {""}, "", "1095", "", ""},
      {"age in days", {"00101010.num=12", "00101010.ran=D"}, 1, {""}, {""}, "", "12", "", ""},
      {"values until the first empty one", {"00101000=A", "00101000.2=B", "00101000.3=C", "00101000.5=E"}, 1, {""},
       {""}, "", "", "A\\B\\C", ""},
      {"value 2 without value 1", {"00101000.2=B"}, 1, {""}, {""}, "", "", "B", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Post(c.posted);
    auto d = Definition();
    std::string error;
    page.ReadDatasetFormFields(*d, "", error);
    EXPECT_EQ(error, c.error);
    TDataElement* steps = d->FindElement(0x00400100);
    ASSERT_EQ(steps->GetCount(), c.items);
    for (int i = 0; i < c.items; ++i) {
      TDicomDataset& item = *steps->GetItem(i);
      EXPECT_EQ(item.GetCount(), 2) << "item " << i << " has the structure of the first";
      EXPECT_EQ(RisTestValues(item, 0x00400001), c.aes[i]) << "item " << i;
      EXPECT_EQ(RisTestValues(item, 0x00400002), c.dates[i]) << "item " << i;
    }
    if (c.name != "<none>") { EXPECT_EQ(RisTestValues(*d, 0x00100010), c.name); }
    if (c.age != "<none>") {
      TDataElement* age = d->FindElement(0x00101010);
      // The age is held in days (the data model writes the age text from them).
      EXPECT_EQ(age->GetCount() ? std::to_string(static_cast<int>(age->GetAsDateTime(0))) : "", c.age);
    }
    if (c.otherIDs != "<none>") { EXPECT_EQ(RisTestValues(*d, 0x00101000), c.otherIDs); }
  }
}

// Problems of one form: too-long names and unconvertible ages replace what was
// gathered before them; the messages are translated (the test language "de") and
// every value inside them is escaped.
TEST_F(RisReadBackTest, BadValuesGiveMessagesWithTheValueEscaped) {
  const std::string longName(65, 'A');
  struct TCase {
    const char* what;
    std::vector<std::string> posted;
    std::string before;  // text gathered before the read
    std::string error;
  } cases[] = {
      {"name of 65 characters", {"00100010=" + longName}, "earlier<br />",
       "Eingabe (" + longName + ") zu lang, höchstens 64"},
      {"name of 64 characters", {"00100010=" + std::string(64, 'B')}, "", ""},
      {"age that is no whole number", {"00101010.num=<b>3.5", "00101010.ran=Y"}, "earlier<br />",
       "Kann &lt;b&gt;3.5 nicht umwandeln."},
      {"age without unit", {"00101010.num=3"}, "", "Kann 3 nicht umwandeln."},
      {"age with an unknown unit adds nothing", {"00101010.num=3", "00101010.ran=X"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Post(c.posted);
    auto d = Definition();
    std::string error = c.before;
    page.ReadDatasetFormFields(*d, "", error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(d->FindElement(0x00101010)->GetCount(), 0);
  }
}

// A required person name counts as filled by its family-name input; a plain field
// only by its first input. The message names the field by its dictionary name.
TEST_F(RisReadBackTest, RequiredFieldsAreCheckedByTheirFirstInput) {
  page.RequiredFields = {"00100010", "00101000", "00400100_00400001"};
  struct TCase {
    const char* what;
    std::vector<std::string> posted;
    std::string error;
  } cases[] = {
      {"all filled", {"00100010=Doe", "00101000=X", "00400100_00400001=AE"}, ""},
      {"name only as family name", {"00100010.fn:1=Doe", "00101000=X", "00400100_00400001=AE"}, ""},
      {"name only as given name", {"00100010.gn:1=John", "00101000=X", "00400100_00400001=AE"},
       "Required field \"Patient&apos;s Name\" is missing.<br />"},
      {"plain field only on its second input", {"00100010=Doe", "00101000.2=X", "00400100_00400001=AE"},
       "Required field \"Other Patient IDs\" is missing.<br />"},
      {"nothing posted", {},
       "Required field \"Patient&apos;s Name\" is missing.<br />Required field \"Other Patient IDs\" is missing.<br />"
       "Required field \"Scheduled Station AE Title\" is missing.<br />"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Post(c.posted);
    std::string error;
    page.CheckRequiredFields(error);
    EXPECT_EQ(error, c.error);
  }
}

// Admission against discharge, start against end of the first step: a missing end
// date takes the begin date (and is written into the data set); no end at all passes.
TEST(RisTimeChecks, EndMustNotLieBeforeBegin) {
  const double day = EncodeDate(2025, 1, 10), none = -1;
  const double h9 = EncodeTime(9, 0, 0, 0), h10 = EncodeTime(10, 0, 0, 0), h11 = EncodeTime(11, 0, 0, 0);
  struct TCase {
    const char* what;
    double beginDate, beginTime, endDate, endTime;
    bool ok;
    const char* endDateAfter;
  } cases[] = {
      {"discharge 10:00, admission 09:00, no discharge date", day, h9, none, h10, true, "2025-01-10"},
      {"discharge 10:00, admission 11:00, no discharge date", day, h11, none, h10, false, "2025-01-10"},
      {"no discharge at all", day, h11, none, none, true, ""},
      {"discharge a day later at an earlier hour", day, h11, day + 1, h9, true, "2025-01-11"},
      {"discharge a day earlier", day, none, day - 1, none, false, "2025-01-09"},
      {"same date, no times", day, none, day, none, true, "2025-01-10"},
  };
  auto fill = [&](TDicomDataset& d, uint32_t tag, double value) {
    TDataElement* e = d.AddNewElement(tag);
    if (value != none) e->AddDateTime(value);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TDicomDataset visit;
    fill(visit, 0x00380020, c.beginDate);
    fill(visit, 0x00380021, c.beginTime);
    fill(visit, 0x00380030, c.endDate);
    fill(visit, 0x00380032, c.endTime);
    EXPECT_EQ(CheckVisitTimes(visit), c.ok);
    EXPECT_EQ(RisTestValues(visit, 0x00380030), c.endDateAfter);

    TDicomDataset order;
    auto* step = new TDicomDataset();
    fill(*step, 0x00400002, c.beginDate);
    fill(*step, 0x00400003, c.beginTime);
    fill(*step, 0x00400004, c.endDate);
    fill(*step, 0x00400005, c.endTime);
    order.AddNewElement(0x00400100)->AddItem(step);
    EXPECT_EQ(CheckStepTimes(order), c.ok);
    EXPECT_EQ(RisTestValues(*step, 0x00400004), c.endDateAfter);
  }
}

}  // namespace
