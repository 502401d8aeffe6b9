// Corner texts from a user's viewer settings: the merge of the common and the
// modality choice, the dose product's unit, and how values are written.
#include "web/rest/AnnotationTexts.h"

#include <gtest/gtest.h>

#include "dicom/DicomDataset.h"
#include "dicom/SequenceElement.h"
#include "session/SessionInfo.h"
#include "testkit/rest/RESTServiceFixture.h"

namespace vexo {
namespace {

// Leaves the attribute with exactly one value: an element that is already there is emptied first,
// because AddString adds a further value.
void SetAnnoText(TDicomDataset& ds, uint32_t tag, const std::string& value) {
  TDataElement* e = ds.FindElement(tag);
  if (e == nullptr) e = ds.AddNewElement(tag);
  e->Clear();
  e->AddString(value);
}

// One choice of settings with the texts it must give. Run reads only the settings and the
// modality; comparing with expected is left to the test.
struct TAnnoCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> settings;  // key below "viewer.anno."
  std::string modality;                                        // "" leaves (0008,0060) out
  std::vector<std::string> expected;
};

// Runs AddAnnotationTexts on a small data set built anew for each case. The separator, language
// and dose are further inputs of Run: a test sets them before the call, and they keep their values
// for later calls in the same test.
class AnnotationTextsTest : public ::testing::Test {
 protected:
  void SetUp() override { resttest::LoadRESTTestLanguages(); }
  std::vector<std::string> Run(const TAnnoCase& c) {
    TSessionInfo session;
    for (const auto& [key, value] : c.settings) session.Settings.SetValue("viewer.anno." + key, value);
    session.FormatSettings.DecimalSeparator = decimalSeparator;
    // Empty unless a test sets it, so the labels fall back to the "en" passed to the call below.
    session.Language = language;
    TDicomDataset ds;
    // The angle brackets would reveal any escaping of the value in the result.
    SetAnnoText(ds, 0x00100020, "P<1>");
    SetAnnoText(ds, 0x00080070, "ACME");
    if (!c.modality.empty()) SetAnnoText(ds, 0x00080060, c.modality);
    if (dose >= 0) ds.AddNewElement(0x0018115E)->AddFloat(dose);
    std::vector<std::string> texts;
    AddAnnotationTexts(ds, session, texts, "en");
    return texts;
  }
  char decimalSeparator = '.';
  std::string language;
  double dose = -1;  // below 0: no dose element
};

// The merge keeps positions: in the case with three settings the two common lines come first, and
// tr.0 stands last because only CT names it.
TEST_F(AnnotationTextsTest, ModalityLinesReplaceCommonOnesLineByLine) {
  const TAnnoCase cases[] = {
      {"no setting", {}, "CT", {}},
      {"CT line replaces the common one",
       {{"common.pos.tl.0", "00080060"}, {"CT.pos.tl.0", "00100020"}},
       "CT",
       {"tl.0=Patient ID: P<1>"}},
      {"MR keeps the common line",
       {{"common.pos.tl.0", "00080060"}, {"CT.pos.tl.0", "00100020"}},
       "MR",
       {"tl.0=Modality: MR"}},
      {"modality compared in upper case", {{"CT.pos.tl.0", "00100020"}}, "ct", {"tl.0=Patient ID: P<1>"}},
      {"lines in corner order, a modality-only line after the common ones",
       {{"common.pos.br.4", "00080060"}, {"common.pos.tl.1", "00080070"}, {"CT.pos.tr.0", "00100020"}},
       "CT",
       {"tl.1=Manufacturer: ACME", "br.4=Modality: CT", "tr.0=Patient ID: P<1>"}},
      {"no modality uses the settings of Unknown",
       {{"Unknown.pos.bl.2", "00100020"}, {"CT.pos.bl.3", "00080070"}},
       "",
       {"bl.2=Patient ID: P<1>"}},
      {"a setting of another length names tag 0",
       {{"common.pos.tl.0", "0010020"}},
       "CT",
       {"tl.0=Command Group Length: "}},
      {"an attribute the data set lacks", {{"common.pos.tl.0", "00100010"}}, "CT", {"tl.0=Patient's Name: "}},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c), c.expected) << c.what;
}

// A stored 12.5 becomes 125; 0.1234567 becomes 1.234567 and, at six digits with the user's comma,
// 1,23457. The two bytes at the end are the superscript two in UTF-8. A stored -1 adds no element,
// so only the label is left.
TEST_F(AnnotationTextsTest, DoseProductIsShownInCentigrayInTheUsersFormat) {
  const TAnnoCase dose = {"dose", {{"common.pos.tr.0", "0018115E"}}, "DX", {}};
  struct Case {
    double stored;
    char separator;
    std::string expected;
  } cases[] = {
      {12.5, '.', "tr.0=Area Dose Product: 125 cGy*cm\xC2\xB2"},
      {0.1234567, ',', "tr.0=Area Dose Product: 1,23457 cGy*cm\xC2\xB2"},
      {-1, '.', "tr.0=Area Dose Product: "},
  };
  for (const auto& c : cases) {
    // The local case named dose hides the member of that name, hence the explicit this.
    this->dose = c.stored;
    decimalSeparator = c.separator;
    EXPECT_EQ(Run(dose), std::vector<std::string>{c.expected}) << c.stored;
  }
}

// Plain text in every use: a JSON or XML answer, a page or a picture escapes or
// draws the texts itself.
TEST_F(AnnotationTextsTest, LabelsAreTranslatedAndTextsStayPlain) {
  const TAnnoCase c = {"id", {{"common.pos.tl.0", "00100020"}, {"common.pos.tl.1", "00100010"}}, "CT", {}};
  EXPECT_EQ(Run(c), (std::vector<std::string>{"tl.0=Patient ID: P<1>", "tl.1=Patient's Name: "}));
  // Only the label may change with the language; the value stays as stored.
  language = "de";
  EXPECT_EQ(Run(c)[0], "tl.0=Patienten-ID: P<1>");
}

TEST_F(AnnotationTextsTest, OnlyTopLevelAttributesAndTextsInUtf8) {
  TSessionInfo session;
  session.Settings.SetValue("viewer.anno.common.pos.tl.0", "00100010");
  session.Settings.SetValue("viewer.anno.common.pos.tl.1", "00081030");
  TDicomDataset ds;
  // In this character set the byte FC is the u umlaut; the expected text holds its UTF-8 form C3
  // BC, which shows that the values are read after the conversion.
  SetAnnoText(ds, 0x00080005, "ISO_IR 100");
  SetAnnoText(ds, 0x00100010, "M\xFCller");
  // Study Description only inside a sequence item.
  auto* seq = dynamic_cast<TSequenceDataElement*>(ds.AddNewElement(0x00081110));
  ASSERT_NE(seq, nullptr);
  auto item = std::make_unique<TDicomDataset>();
  item->TopLevel = false;
  // The line for this attribute must stay empty: a value inside a sequence item does not count as
  // the image's own.
  SetAnnoText(*item, 0x00081030, "hidden");
  seq->Items.push_back(std::move(item));
  std::vector<std::string> texts;
  AddAnnotationTexts(ds, session, texts, "en");
  EXPECT_EQ(texts, (std::vector<std::string>{"tl.0=Patient's Name: M\xC3\xBCller", "tl.1=Study Description: "}));
}

}  // namespace
}  // namespace vexo
