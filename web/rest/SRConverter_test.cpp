/*
 * Tests the report converter by building small data sets in memory and comparing the HTML it
 * returns. The helpers stack up: Code makes a code item, Item adds a value type and a concept
 * name, and TextItem, NumItem and Reference fill in the value. Convert draws a whole report with
 * header and outer div, while Render draws a single content item with chosen flags. The last test
 * reads a report file and checks the fragment against the text that dsr2html prints for it.
 */
#include "web/rest/SRConverter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dicom/Charset.h"
#include "dicom/DicomDataset.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "base/DateTime.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/rest/RESTServiceFixture.h"

namespace vexo {
namespace {

// The converter's own tag constants are local to its source file, so the tests name the ones they
// need again.
constexpr uint32_t kTagValueType = 0x0040A040;
constexpr uint32_t kTagConceptName = 0x0040A043;
constexpr uint32_t kTagContinuity = 0x0040A050;
constexpr uint32_t kTagContent = 0x0040A730;
constexpr uint32_t kTagText = 0x0040A160;
constexpr uint32_t kTagCodeMeaning = 0x00080104;
constexpr uint32_t kTagCodeValue = 0x00080100;

void SRSetText(TDicomDataset& ds, uint32_t tag, const std::string& value) { ds.AddNewElement(tag)->AddString(value); }

// Finds the sequence or creates it, so repeated calls for one tag append items in order. The item
// is released from its pointer when the sequence takes it; the returned reference lets the caller
// go on filling it.
TDicomDataset& AddItem(TDicomDataset& ds, uint32_t sequenceTag, std::unique_ptr<TDicomDataset> item) {
  TDataElement* sequence = ds.FindElement(sequenceTag);
  if (sequence == nullptr) sequence = ds.AddNewElement(sequenceTag);
  TDicomDataset* raw = item.release();
  sequence->AddItem(raw);
  return *raw;
}

// The tag decides what the code carries: the meaning for concept names and findings, the code
// value for units.
std::unique_ptr<TDicomDataset> Code(uint32_t tag, const std::string& value) {
  auto code = std::make_unique<TDicomDataset>();
  SRSetText(*code, tag, value);
  return code;
}

// A content item of the given value type; the concept name only when not empty.
std::unique_ptr<TDicomDataset> Item(const std::string& valueType, const std::string& name = "") {
  auto item = std::make_unique<TDicomDataset>();
  SRSetText(*item, kTagValueType, valueType);
  if (!name.empty()) AddItem(*item, kTagConceptName, Code(kTagCodeMeaning, name));
  return item;
}

std::unique_ptr<TDicomDataset> TextItem(const std::string& name, const std::string& text) {
  auto item = Item("TEXT", name);
  SRSetText(*item, kTagText, text);
  return item;
}

// Builds the nesting that RenderNum walks: the item holds a measured value sequence, whose item
// holds the number and a sequence with the units code.
std::unique_ptr<TDicomDataset> NumItem(const std::string& name, double value, const std::string& units) {
  auto item = Item("NUM", name);
  auto measured = std::make_unique<TDicomDataset>();
  measured->AddNewElement(0x0040A30A)->AddFloat(value);
  AddItem(*measured, 0x004008EA, Code(kTagCodeValue, units));
  AddItem(*item, 0x0040A300, std::move(measured));
  return item;
}

// The concept name is always "Ref", which is why the expected text of every reference case starts
// with that heading.
std::unique_ptr<TDicomDataset> Reference(const std::string& valueType, const std::string& classUID,
                                         const std::string& instanceUID) {
  auto item = Item(valueType, "Ref");
  auto reference = std::make_unique<TDicomDataset>();
  SRSetText(*reference, 0x00081150, classUID);
  SRSetText(*reference, 0x00081155, instanceUID);
  AddItem(*item, 0x00081199, std::move(reference));
  return item;
}

// Language and name template stay empty. The reports compared in full hold no patient data, so no
// translated label gets into the expected text.
std::string Convert(TDicomDataset& ds) {
  TSRConverter converter(ds, "", "", DefaultFormatSettings);
  std::string html;
  converter.Convert(html);
  return html;
}

// Calls RenderContentItem directly, so the result has neither header nor outer div. The empty
// report only serves to construct the converter, and the item lives until the call is over.
std::string Render(std::unique_ptr<TDicomDataset> item, bool continuous = false, bool withHeading = false) {
  TDicomDataset report;
  TSRConverter converter(report, "", "", DefaultFormatSettings);
  std::string html;
  converter.RenderContentItem(html, *item, continuous, withHeading);
  return html;
}

// A root container with two text children.
std::unique_ptr<TDicomDataset> Report(const std::string& continuity) {
  auto root = Item("CONTAINER", "Findings");
  // An empty argument leaves the attribute out altogether, which is a different case from one that
  // is present with the value SEPARATE.
  if (!continuity.empty()) SRSetText(*root, kTagContinuity, continuity);
  AddItem(*root, kTagContent, TextItem("First", "one"));
  AddItem(*root, kTagContent, TextItem("Second", "two"));
  // Begins with a comma to reach the rule that punctuation joins a continuous text without a
  // blank.
  AddItem(*root, kTagContent, TextItem("Third", ", three"));
  return root;
}

// Covers both forms of no content: the content sequence is absent in the first report and present
// without items in the second.
TEST(SRConverterTest, ReportWithoutContentGivesNoFragment) {
  TDicomDataset none;
  SRSetText(none, kTagValueType, "CONTAINER");
  EXPECT_EQ(Convert(none), "");
  TDicomDataset empty;
  SRSetText(empty, kTagValueType, "CONTAINER");
  empty.AddNewElement(kTagContent);
  EXPECT_EQ(Convert(empty), "");
}

TEST(SRConverterTest, ContainerLayoutBySeparateAndContinuous) {
  auto separate = Report("SEPARATE");
  // The empty heading and the lone full stop at the start are the header of a report without
  // patient data.
  EXPECT_EQ(Convert(*separate),
            "<div class=\"srcontent\"><h2></h2><p>.</p><h3>Findings</h3><div class=\"srcontainer\">"
            "<h3>First</h3><p>one</p><h3>Second</h3><p>two</p><h3>Third</h3><p>, three</p></div></div>");
  // A container without continuity counts as separate.
  auto unset = Report("");
  EXPECT_EQ(Convert(*unset), Convert(*separate));
  // Continuous: the first child brings its heading, values run together, a child
  // beginning with a comma joins without a blank.
  auto continuous = Report("continuous");
  // Only the first child shows its heading. "two" joins "one" with a blank and ", three" joins
  // without one. The lower-case flag also shows that case does not matter.
  EXPECT_EQ(Convert(*continuous),
            "<div class=\"srcontent\"><h2></h2><p>.</p><h3>Findings</h3><h3>First</h3>one two, three</div>");
}

TEST(SRConverterTest, HeaderShowsPatientNameBirthDateAndSex) {
  TDicomDataset ds;
  SRSetText(ds, 0x00100010, "Doe^Jane");
  // Stored as a date and not as text, so the header has to turn it into its display form.
  ds.AddNewElement(0x00100030)->AddDateTime(EncodeDate(1970, 1, 2));
  SRSetText(ds, 0x00100040, "F");
  // The labels come from the translations, so these have to be loaded before the header is made.
  resttest::LoadRESTTestLanguages();
  TSRConverter converter(ds, "en", "", DefaultFormatSettings);
  std::string html;
  converter.GetHeader(html);
  // The name and the date are looked for in pieces, so the test does not depend on how the
  // template orders the name or how the settings write the date.
  EXPECT_TRUE(html.starts_with("<h2>")) << html;
  EXPECT_NE(html.find("Jane"), std::string::npos) << html;
  EXPECT_NE(html.find("Doe"), std::string::npos) << html;
  // The entity in place of the apostrophe shows that the label is escaped as well as the values.
  EXPECT_NE(html.find("<p>Patient&apos;s Birth Date: "), std::string::npos) << html;
  EXPECT_NE(html.find("1970"), std::string::npos) << html;
  // The comma after the birth date and the closing full stop are written by GetHeader itself.
  EXPECT_TRUE(html.ends_with(", Patient&apos;s Sex: F.</p>")) << html;
}

// One table for the leaf types and the references: each row gives an item, the two flags and the
// exact HTML expected.
TEST(SRConverterTest, LeafRenderersFollowTheFlags) {
  struct Case {
    const char* what;
    // A function and not a finished item, because a vector filled from a braced list copies its
    // rows and a unique_ptr cannot be copied. Each item is built when its row runs.
    std::function<std::unique_ptr<TDicomDataset>()> item;
    bool continuous, withHeading;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"text without name gets empty heading", [] { return TextItem("", "t"); }, false, true, "<h3></h3><p>t</p>"},
      {"text without name, no heading", [] { return TextItem("", "t"); }, false, false, "<p>t</p>"},
      {"text in continuous run", [] { return TextItem("N", "t"); }, true, false, "t"},
      {"num separate", [] { return NumItem("Diameter", 12.5, "mm"); }, false, true, "<p>Diameter = 12.5 mm</p>"},
      {"num continuous", [] { return NumItem("Diameter", 12.5, "mm"); }, true, true, "12.5 mm (Diameter) "},
      {"code",
       [] {
         auto item = Item("CODE", "Finding");
         // The finding sits in the concept code sequence, apart from the concept name that becomes
         // the heading.
         AddItem(*item, 0x0040A168, Code(kTagCodeMeaning, "Mass"));
         return item;
       },
       false, false, "<h3>Finding</h3><p>Mass</p>"},
      {"lower-case value type",
       [] {
         auto item = Item("text", "N");
         SRSetText(*item, kTagText, "t");
         return item;
       },
       false, false, "<h3>N</h3><p>t</p>"},
      {"unknown value type writes nothing",
       [] {
         // Has a name and a text, and a heading is asked for, so an empty result shows that the
         // unknown type alone stops the drawing.
         auto item = Item("BOGUS", "N");
         SRSetText(*item, kTagText, "t");
         return item;
       },
       false, true, ""},
      {"date",
       [] {
         auto item = Item("date", "When");
         item->AddNewElement(0x0040A121)->AddDateTime(EncodeDate(2024, 1, 1));
         return item;
       },
       false, false, "<h3>When</h3><p>2024-01-01</p>"},
      {"datetime heading only by name",
       [] {
         // Has no name while the row asks for a heading. RenderDateTime goes by the name alone, so
         // only the value is expected.
         auto item = Item("DATETIME");
         item->AddNewElement(0x0040A120)->AddDateTime(EncodeDateTime(2024, 1, 1, 12, 0, 0, 0));
         return item;
       },
       false, true, "<p>2024-01-01 12:00:00</p>"},
      {"scoord",
       [] {
         // Runs as part of a continuous text: the heading drops out although the item has a name,
         // but the points keep their paragraph.
         auto item = Item("SCOORD", "Where");
         TDataElement* data = item->AddNewElement(0x00700022);
         data->AddFloat(1.5);
         data->AddFloat(2);
         SRSetText(*item, 0x00700023, "POINT");
         return item;
       },
       true, false, "<p>1.5, 2 - POINT</p>"},
      {"tcoord",
       [] {
         // Without a name and without a request for a heading, the value is all that remains.
         auto item = Item("TCOORD", "");
         SRSetText(*item, 0x0040A130, "POINT");
         return item;
       },
       false, false, "<p>POINT</p>"},
      {"image of a class the table lacks", [] { return Reference("IMAGE", "1.2.3.4", "9.9"); }, false, false,
       "<h3>Ref</h3>Image is missing"},
      {"image of a CT", [] { return Reference("IMAGE", "1.2.840.10008.5.1.4.1.1.2", "1.2.3"); }, false, false,
       "<h3>Ref</h3><img class=\"srimage\" id=\"1.2.3\" src=\"/pacs/wado?objectUID=1.2.3\"/>"},
      {"image reference to a PDF writes nothing",
       [] { return Reference("IMAGE", "1.2.840.10008.5.1.4.1.1.104.1", "1.2.3"); }, false, false, "<h3>Ref</h3>"},
      {"composite PDF has an empty icon name",
       [] { return Reference("COMPOSITE", "1.2.840.10008.5.1.4.1.1.104.1", "1.2.3"); }, false, false,
       "<h3>Ref</h3><a href=\"/pacs/wado?objectUID=1.2.3&amp;contentType=application/dicom\">"
       "<img src=\"/file?name=web/viewer/\"/></a>"},
      {"composite of an unknown class", [] { return Reference("COMPOSITE", "1.2.3.4", "1.2.3"); }, false, false,
       "<h3>Ref</h3>Data is missing"},
      {"waveform of a CT writes nothing",
       [] { return Reference("WAVEFORM", "1.2.840.10008.5.1.4.1.1.2", "1.2.3"); }, false, false, "<h3>Ref</h3>"},
      {"waveform of an unknown class", [] { return Reference("WAVEFORM", "1.2.3.4", "1.2.3"); }, false, false,
       "<h3>Ref</h3>Waveform is missing"},
  };
  for (const Case& c : cases) {
    // The description is printed on failure, since all rows share this one check.
    EXPECT_EQ(Render(c.item(), c.continuous, c.withHeading), c.expected) << c.what;
  }
}

// The fragment is UTF-8: concept names, texts, code meanings and the code values of
// units, stored in the report's character set, are shown decoded (a code meaning left
// in its stored bytes shows as a replacement character in the browser).
TEST(SRConverterTest, EveryTextIsDecodedFromTheReportsCharacterSet) {
  // The four strings hold bytes in the row's own character set, while the expected HTML is UTF-8
  // in every row.
  struct Case {
    const char* charset;
    std::string name, meaning, text, units;  // as stored in the set
    std::string shown;                        // the report's content as UTF-8 HTML
  };
  // The same kind of report in Latin-1, Cyrillic and UTF-8. One literal is split after \xDF
  // because a hexadecimal escape goes on as long as hexadecimal digits follow, and the next
  // letter, e, would count as one.
  const Case cases[] = {
      {"ISO_IR 100", "Befund", "Rundherd, gro\xDF", "Gr\xF6\xDF" "e unver\xE4ndert", "\xB5m",
       "<h3>Befund</h3><p>Rundherd, groß</p><h3>Befund</h3><p>Größe unverändert</p><p>Befund = 7 µm</p>"},
      {"ISO_IR 144", "\xBD\xD0\xE5\xDE\xD4\xDA\xD0", "\xBE\xE7\xD0\xD3, \xDB\xD5\xD2\xDE\xD5 \xDB\xF1\xD3\xDA\xDE\xD5",
       "\xBE\xE7\xD0\xD3", "\xDC\xDC",
       "<h3>Находка</h3><p>Очаг, левое лёгкое</p><h3>Находка</h3><p>Очаг</p><p>Находка = 7 мм</p>"},
      {"ISO_IR 192", "Befund", "Rundherd, groß", "Größe unverändert", "µm",
       "<h3>Befund</h3><p>Rundherd, groß</p><h3>Befund</h3><p>Größe unverändert</p><p>Befund = 7 µm</p>"},
  };
  for (const Case& c : cases) {
    TDicomDataset report;
    // The character set is given on the root alone; the nested items must be decoded with it too.
    SRSetText(report, 0x00080005, c.charset);
    SRSetText(report, kTagValueType, "CONTAINER");
    // Three kinds of item take text by different ways: the meaning of a code, a text value and the
    // code value of the units. Each also carries the concept name.
    auto code = Item("CODE", c.name);
    AddItem(*code, 0x0040A168, Code(kTagCodeMeaning, c.meaning));
    AddItem(report, kTagContent, std::move(code));
    AddItem(report, kTagContent, TextItem(c.name, c.text));
    AddItem(report, kTagContent, NumItem(c.name, 7, c.units));
    // The root has no concept name, so the box follows the header without a heading in between.
    EXPECT_EQ(Convert(report), "<div class=\"srcontent\"><h2></h2><p>.</p><div class=\"srcontainer\">" +
                                   c.shown + "</div></div>")
        << c.charset;
  }
}

// Reports come from any modality: markup in any value must reach the browser as text.
TEST(SRConverterTest, EveryValueIsEscaped) {
  // Puts markup into every kind of value used here: concept names, a text, units, UIDs and the
  // patient name.
  auto root = Item("CONTAINER", "<b>title</b>");
  AddItem(*root, kTagContent, TextItem("<i>name</i>", "<script>alert(1)</script> & more"));
  AddItem(*root, kTagContent, NumItem("n<", 1, "m\"m"));
  // The quote would end the attribute that holds the UID and let the rest become an attribute of
  // its own.
  AddItem(*root, kTagContent, Reference("IMAGE", "1.2.840.10008.5.1.4.1.1.2", "1\"onerror=\"alert(1)"));
  AddItem(*root, kTagContent, Reference("COMPOSITE", "1.2.840.10008.5.1.4.1.1.2", "1&x=<y>"));
  // The patient name stands in the root data set, where GetHeader picks it up.
  SRSetText(*root, 0x00100010, "<img src=x>");
  const std::string html = Convert(*root);
  // Each of these strings could appear in the fragment only if a value had been written unescaped;
  // the converter's own markup contains none of them.
  for (const char* raw : {"<b>", "<i>", "<script>", "n<", "m\"m", "\"onerror", "<y>", "<img src=x>", "&x="})
    EXPECT_EQ(html.find(raw), std::string::npos) << raw << " in " << html;
  // Absence alone would also hold if the values were dropped, so these checks make sure that they
  // are still there in escaped form.
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; more"), std::string::npos) << html;
  EXPECT_NE(html.find("id=\"1&quot;onerror=&quot;alert(1)\""), std::string::npos) << html;
  // Inside the address the UID is URL-encoded: "1&x=<y>" becomes "1%26x%3D%3Cy%3E", so its
  // ampersand cannot begin a new parameter.
  EXPECT_NE(html.find("objectUID=1%26x%3D%3Cy%3E"), std::string::npos) << html;
}

// Text of an HTML document without markup, entities read back, blanks collapsed.
std::string PlainText(std::string html) {
  // Each tag becomes a blank, not nothing, so that the texts of neighbouring elements do not run
  // together.
  html = std::regex_replace(html, std::regex("<[^>]*>"), " ");
  // The ampersand comes last: read back first, an escaped "&amp;lt;" would turn into "&lt;" and
  // then wrongly into a less-than sign.
  const std::vector<std::pair<std::string, std::string>> entities = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
  // The search resumes behind the inserted text, so a replacement that is an ampersand itself is
  // not looked at again.
  for (const auto& [entity, text] : entities)
    for (size_t at = html.find(entity); at != std::string::npos; at = html.find(entity, at + text.size()))
      html.replace(at, entity.size(), text);
  return std::regex_replace(html, std::regex("\\s+"), " ");
}

// Values of the content tree below the root: TEXT values, CODE meanings, numbers.
void CollectValues(TDicomDataset& item, std::vector<std::string>& values) {
  // Walks depth first and collects the values as stored, without decoding; the caller decodes them
  // before comparing. Concept names are not collected. A code sequence or measured value sequence
  // is expected to hold real items.
  TDataElement* content = item.FindElement(kTagContent);
  if (content == nullptr) return;
  for (int i = 0; i < content->GetCount(); ++i) {
    TDicomDataset& child = *content->GetItem(i);
    if (TDataElement* text = child.FindElement(kTagText)) values.push_back(text->GetAsString(0));
    if (TDataElement* code = child.FindElement(0x0040A168))
      if (TDataElement* meaning = code->GetItem(0)->FindElement(kTagCodeMeaning))
        values.push_back(meaning->GetAsString(0));
    if (TDataElement* measured = child.FindElement(0x0040A300))
      for (int m = 0; m < measured->GetCount(); ++m)
        if (TDataElement* number = measured->GetItem(m)->FindElement(0x0040A30A))
          values.push_back(number->GetAsString(0));
    // Goes below every child, leaf or container, just as the converter also draws the children of
    // leaves.
    CollectValues(child, values);
  }
}

// dcmtk's dsr2html is the independent reader: every text, code meaning and number it
// shows for the content tree of pydicom's SR test file must appear in our fragment.
TEST(SRConverterTest, ShowsWhatDsr2htmlShowsForPydicomsReport) {
  const std::string file = "/usr/lib/python3/dist-packages/pydicom/data/test_files/test-SR.dcm";
  VEXO_REQUIRE_TOOL("dsr2html");
  VEXO_REQUIRE_DATA(file);
  // The +U8 option makes the tool write UTF-8, the encoding of the converter's fragment, so the
  // two texts can be compared directly.
  const auto peer = testkit::RunCommand("dsr2html +U8 " + file);
  ASSERT_EQ(peer.exitCode, 0) << peer.output;
  const std::string peerText = PlainText(peer.output);

  const std::string bytes = testkit::ReadFile(file);
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end of the stream, so it is set back before the data set is
  // loaded.
  stream.SetPosition(0);
  TFileDicomDataset ds;
  ds.LoadFromStream(stream, false);
  const std::string ours = PlainText(Convert(ds));
  ASSERT_FALSE(ours.empty());

  std::vector<std::string> values;
  CollectValues(ds, values);
  // Guards against a test that passes because nothing was collected.
  ASSERT_GE(values.size(), 10u);
  int shown = 0;
  for (const std::string& value : values) {
    // Multi-line texts are compared line by line; the decoded form is what both show.
    TDicomCharsets charsets = GetDatasetCharsets(ds);
    // A text may run over several lines, and each line is looked for on its own, so differences in
    // how the two programs mark line breaks do not matter.
    for (const std::string& raw : Split(DecodeDicomText(value, VR_UT, charsets), '\n')) {
      // Collapses blanks in the same way as PlainText, otherwise a double blank in the stored text
      // would never be found.
      const std::string line = Trim(std::regex_replace(raw, std::regex("\\s+"), " "));
      // A line that the tool does not show is passed over and not counted; the test asks only that
      // what the tool shows appears in the fragment too.
      if (line.empty() || peerText.find(line) == std::string::npos) continue;
      ++shown;
      EXPECT_NE(ours.find(line), std::string::npos) << "\"" << line << "\" missing from " << ours;
    }
  }
  // At least ten lines must really have been compared, or the loop could skip them all and still
  // pass.
  EXPECT_GE(shown, 10);
}

}  // namespace
}  // namespace vexo
