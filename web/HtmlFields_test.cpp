/*
 * Renders the field kinds and compares the markup with expected strings. Most checks go through
 * Dom, whose output has attributes in alphabetical order, entities decoded, end tags spelled out
 * and the writers' line breaks gone, so they do not depend on how a writer orders or wraps its
 * output. Where the escaping itself is the point, the raw HTML is searched instead. The
 * hostile-value tests ask both that the markup stays inert and that the text survives whole. Lists
 * given to the DICOM and rule fields are named locals, because those fields keep pointers to them.
 */
#include "web/HtmlFields.h"

#include <gtest/gtest.h>

#include "web/HtmlDicomFields.h"
#include "testkit/web/WebTestSupport.h"

using namespace vexo;
using webtest::Dom;

namespace {

// --- input fields -----------------------------------------------------------------

TEST(InputFields, FloatingBlockKinds) {
  // Caption and value both hold angle brackets, but the caption is real markup while the value is
  // text. Dom decodes entities, so the two look alike in the expected string.
  TSingleHtmlFormField single("<b>Name</b>", "pname", "Family first", "O'Hara & <Sons>");
  single.SetPlaceholder("type");
  single.SetSuffix("kg");
  // Extra attributes are written verbatim into the input; in the expected string they are sorted
  // in among the others.
  single.Attributes = {"onchange=\"go()\"", "style=\"width: 5em\""};
  // "kg" is expected straight after the input and before the label, since the suffix belongs to
  // the control.
  EXPECT_EQ(Dom(single.GetHtml()),
            "<div class=\"form-floating mb-3\"><input class=\"form-control\" id=\"pname\" name=\"pname\" "
            "onchange=\"go()\" placeholder=\"type\" style=\"width: 5em\" type=\"text\" value=\"O'Hara & <Sons>\">"
            "</input>kg<label for=\"pname\"><b>Name</b></label><p style=\"font-size: smaller\">Family first</p></div>");

  // The quote inside the value would end the attribute if it were written raw. The empty
  // description must leave no paragraph, whereas the empty placeholder is still written as an
  // attribute.
  TPasswordHtmlFormField password("Password", "pw", "", "x\"y");
  EXPECT_EQ(Dom(password.GetHtml()),
            "<div class=\"form-floating mb-3\"><input class=\"form-control\" id=\"pw\" name=\"pw\" placeholder=\"\" "
            "type=\"password\" value=\"x\"y\"></input><label for=\"pw\">Password</label></div>");

  // The value tries to close its own element. In the expected string the first "</textarea>" is
  // decoded text and the second is the real end tag.
  TMultiLineHtmlFormField text("Notes", "notes", "", "</textarea><b>x</b>");
  text.SetRows(3);
  EXPECT_EQ(Dom(text.GetHtml()),
            "<div class=\"form-floating mb-3\"><textarea class=\"form-control\" id=\"notes\" name=\"notes\" rows=\"3\">"
            "</textarea><b>x</b></textarea><label for=\"notes\">Notes</label></div>");
}

TEST(InputFields, SelectLinesAndSelection) {
  TSelectHtmlFormField select("Kind", "kind", "");
  // Three shapes of line: "a=b=c" splits at the first "=" into "a" and "b=c", a line without "="
  // is all caption with an empty value, and a caption with angle brackets must come out as text.
  select.Items = {"a=b=c", "no value", "z=<Zed>"};
  // No option is selected yet, because ItemIndex starts at -1.
  EXPECT_EQ(Dom(select.GetHtml()),
            "<div class=\"form-floating mb-3\"><select class=\"form-select\" id=\"kind\" name=\"kind\">"
            "<option value=\"a\">b=c</option><option value=\"\">no value</option><option value=\"z\"><Zed>"
            "</option></select><label for=\"kind\">Kind</label></div>");
  select.SelectValue("z");
  EXPECT_EQ(select.ItemIndex, 2);
  // Neither call may move the selection from 2. The empty text is the sharper case: the line "no
  // value" has an empty value and would otherwise be picked as index 1.
  select.SelectValue("missing");
  select.SelectValue("");
  EXPECT_EQ(select.ItemIndex, 2);
  EXPECT_NE(Dom(select.GetHtml()).find("<option selected=\"selected\" value=\"z\">"), std::string::npos);
  select.SetItemIndex(7);  // outside the list: nothing selected
  EXPECT_EQ(Dom(select.GetHtml()).find("selected"), std::string::npos);
  // The items argument becomes the first line of the list.
  TSelectHtmlFormField one("K", "k", "", "1=One");
  EXPECT_EQ(one.Items, std::vector<std::string>{"1=One"});
}

TEST(InputFields, DataListIdAndMarkup) {
  EXPECT_EQ(TDataListHtmlFormField::ListId("a_b"), "a=5Fb");
  // Runs through the special characters, then a control byte and a byte above 127. Letters and
  // digits pass unchanged, "=" itself turns into "=3D", and 0xC3 must stay two digits long.
  EXPECT_EQ(TDataListHtmlFormField::ListId("x(1),y/z:w;<=>?[\\]@\"\x01\xC3"),
            "x=281=29=2Cy=2Fz=3Aw=3B=3C=3D=3E=3F=5B=5C=5D=40=22=01=C3");
  // The underscore in the name shows the two forms side by side: name, id and label keep "a_b",
  // while the list attribute and the datalist id share the encoded "a=5Fb".
  TDataListHtmlFormField list("Station", "a_b", "Pick one", "CT1");
  list.Items = {"CT1=CT one", "MR1=<MR>"};
  EXPECT_EQ(Dom(list.GetHtml()),
            "<div class=\"row\"><label class=\"col-sm-4 col-form-label\" for=\"a_b\" title=\"\">Station:</label>"
            "<div class=\"col-sm-8\"><input class=\"form-control\" id=\"a_b\" list=\"a=5Fb\" name=\"a_b\" value=\"CT1\">"
            "</input><datalist id=\"a=5Fb\"><option value=\"CT1\">CT one</option><option value=\"MR1\"><MR>"
            "</option></datalist><small class=\"form-text text-muted\" id=\"a_b\">Pick one</small></div></div>");
  TDataListHtmlFormField bare("", "s", "", "");
  // A result of 0 from rfind with position 0 means the text starts with the pattern. Here the
  // empty caption must leave a blank label column.
  EXPECT_EQ(Dom(bare.GetHtml()).rfind("<div class=\"row\"><div class=\"col-sm-4\"></div>", 0), 0u);
}

TEST(InputFields, FileUploadCustomSubmitAndTextRows) {
  TFileUploadHtmlFormField file("File", "upload", "DICOM files");
  // The browse caption has no place in the expected markup, and neither has a value attribute.
  EXPECT_EQ(Dom(file.GetHtml()),
            "<div class=\"mb-3\"><label class=\"form-label\" for=\"upload\">File</label><input class=\"form-control\" "
            "id=\"upload\" name=\"upload\" type=\"file\"></input><p style=\"font-size: smaller\">DICOM files</p></div>");
  // The constructor takes nothing but the markup, so caption and name have to be set afterwards.
  TCustomHtmlFormField custom("<a href=\"x\">link</a>");
  custom.SetCaption("Links");
  custom.SetName("c");
  // The colon after "Links" comes from the writer, and the label's id is the name with "label_" in
  // front.
  EXPECT_EQ(Dom(custom.GetHtml()),
            "<div class=\"row\"><label class=\"col-sm-4 col-form-label\" for=\"c\" id=\"label_c\" title=\"\">Links:"
            "</label><div class=\"col-sm-8\"><a href=\"x\">link</a></div></div>");
  TSubmitButtonHtmlFormField submit;
  // Quotes in the button caption must stay within the value attribute, as this caption is plain
  // text.
  submit.SetSubmitCaption("Go \"now\"");
  EXPECT_EQ(Dom(submit.GetHtml()),
            "<div class=\"htmlformfield form-group col-sm-12\"><div class=\"col-sm-4 offset-sm-4\"><input "
            "class=\"btn btn-primary\" type=\"submit\" value=\"Go \"now\"\"></input></div></div>");
  // The description comes above the text here, while a sub-heading writes it below its h3.
  TSingleColumnHtmlFormField row("<i>Note</i>", "", "Above");
  EXPECT_EQ(Dom(row.GetHtml()), "<div class=\"htmlformdescrow\">Above</div><i>Note</i>");
  TSubHeaderHtmlFormField head("Head", "", "");
  EXPECT_EQ(Dom(head.GetHtml()), "<h3>Head</h3>");
}

TEST(InputFields, CheckboxListTicksWithoutRegardToCase) {
  TCheckboxHtmlFormField boxes("Modalities", "mod", "Pick some");
  boxes.SetTitle("tip");
  // Both items are added unticked, so the tick on "ct" can come only from the list set next, whose
  // "CT" differs in case.
  boxes.AddItem("CT", "ct", false);
  boxes.AddItem("MR", "mr", false);
  boxes.TickedValues = {"CT"};
  // The title belongs to the row's label, not to the boxes. Box names join field name and item
  // value, so "mod" and "ct" give "mod.ct", and each ticked or unticked box has the same value
  // "t".
  EXPECT_EQ(Dom(boxes.GetHtml()),
            "<row><small class=\"col-md-8 offset-md-4 form-text text-muted\" id=\"mod\">Pick some</small></row>"
            "<div class=\"row\"><label class=\"col-sm-4 col-form-label\" for=\"mod\" title=\"tip\">Modalities:</label>"
            "<div class=\"checkboxes col-sm-8\">"
            "<div class=\"form-check\"><input checked=\"checked\" class=\"form-check-input\" id=\"mod.ct\" "
            "name=\"mod.ct\" type=\"checkbox\" value=\"t\"></input><label class=\"form-check-label\" for=\"mod.ct\" "
            "id=\"label_mod.ct\">CT</label></div>"
            "<div class=\"form-check\"><input class=\"form-check-input\" id=\"mod.mr\" name=\"mod.mr\" "
            "type=\"checkbox\" value=\"t\"></input><label class=\"form-check-label\" for=\"mod.mr\" "
            "id=\"label_mod.mr\">MR</label></div></div></div>");
}

TEST(InputFields, GroupedCheckboxesFillRowsOfColumns) {
  TGroupedMultiCheckboxHtmlFormField grouped("Rights", "rights", "");
  grouped.SetColumnCount(3);
  // The first item names the group "Web" and the other six "web"; they must end up in one group.
  // Only item 2 is ticked.
  for (int i = 1; i <= 7; ++i)
    grouped.AddItem("R" + std::to_string(i), "r" + std::to_string(i), i == 1 ? "Web" : "web", i == 2, "t" + std::to_string(i));
  grouped.AddItem("D", "d", "DICOM", false, "");
  // Two groups are required before going on, because Groups[0] is indexed below.
  ASSERT_EQ(grouped.Groups.size(), 2u);
  std::string dom = Dom(grouped.GetHtml());
  EXPECT_EQ(grouped.Groups[0].Items.size(), 7u);
  // Three rows for seven items; the last holds one item and two empty cells.
  EXPECT_NE(dom.find("R7</label></div></div></td><td nowrap=\"nowrap\"></td><td nowrap=\"nowrap\"></td></tr></tbody></table>"
                     "</fieldset><fieldset><legend>DICOM</legend>"),
            std::string::npos)
      << dom;
  // The ticked box carries the item's own name and title, with no "rights." in front of the name.
  EXPECT_NE(dom.find("<td nowrap=\"nowrap\"><div class=\"col-sm-12\"><div class=\"form-check\"><input "
                     "checked=\"checked\" class=\"form-check-input\" id=\"r2\" name=\"r2\" title=\"t2\" type=\"checkbox\" "
                     "value=\"t\"></input><label class=\"form-check-label\" for=\"r2\">R2</label></div></div></td>"),
            std::string::npos)
      << dom;
  // The legend is "Web", the spelling used first. The tbody element comes from Dom; the writer
  // puts rows straight into the table.
  EXPECT_EQ(dom.rfind("<div class=\"row\"><label class=\"col-sm-4 col-form-label\" for=\"rights\" title=\"\">Rights:"
                      "</label><div class=\"multicheckboxes col-sm-8\"><fieldset><legend>Web</legend><table class=\"\">"
                      "<tbody><tr>",
                      0),
            0u)
      << dom;
}

TEST(InputFields, EmptyDescriptionWritesNoDescriptionBlock) {
  // No items are added, so the row is written with an empty inputs column, and the test looks just
  // at the description.
  TCheckboxHtmlFormField boxes("C", "c", "");
  TSingleHtmlFormField single("S", "s", "", "");
  EXPECT_EQ(Dom(boxes.GetHtml()).find("<row>"), std::string::npos);
  // The "<" in the pattern keeps the placeholder attribute from matching.
  EXPECT_EQ(Dom(single.GetHtml()).find("<p"), std::string::npos);
}

TEST(InputFields, HostileValuesStayTextInEveryKind) {
  const std::string bad = webtest::kHostile;
  // Holding the fields by base pointer lets one loop render them through the virtual GetHtml.
  std::vector<std::unique_ptr<TBasicHtmlFormField>> fields;
  fields.push_back(std::make_unique<TSingleHtmlFormField>("S", "s", "", bad));
  fields.push_back(std::make_unique<TPasswordHtmlFormField>("P", "p", "", bad));
  fields.push_back(std::make_unique<TMultiLineHtmlFormField>("M", "m", "", bad));
  auto select = std::make_unique<TSelectHtmlFormField>("Sel", "sel", "");
  // Hostile text on both sides of "=": wherever the line is split, the second copy stays whole in
  // the caption, so the search in the loop can find it.
  select->Items = {bad + "=" + bad};
  fields.push_back(std::move(select));
  // The name is hostile as well as the value, so the encoded list id is put to the test along with
  // the suggestions.
  auto list = std::make_unique<TDataListHtmlFormField>("L", bad, "", bad);
  list->Items = {bad + "=" + bad};
  fields.push_back(std::move(list));
  // A checkbox list keeps "value=caption" lines, so its values cannot hold "=": the
  // value comes out cut, but still as text.
  auto boxes = std::make_unique<TCheckboxHtmlFormField>("C", "c", "");
  boxes->AddItem("caption", bad, true);
  // Checked here and kept out of fields, because the loop below also demands the text in full.
  EXPECT_TRUE(webtest::Inert(boxes->GetHtml())) << boxes->GetHtml();
  auto grouped = std::make_unique<TGroupedMultiCheckboxHtmlFormField>("G", "g", "");
  // The hostile text is the item name, which is written into the name, id and for attributes.
  grouped->AddItem("caption", bad, "group", true, "");
  fields.push_back(std::move(grouped));
  auto submit = std::make_unique<TSubmitButtonHtmlFormField>();
  submit->SetSubmitCaption(bad);
  fields.push_back(std::move(submit));
  for (auto& f : fields) {
    std::string html = f->GetHtml();
    // Inert alone would also accept a field that dropped its value, so the next check looks for
    // the full text after decoding.
    EXPECT_TRUE(webtest::Inert(html)) << html;
    EXPECT_NE(Dom(html).find(bad), std::string::npos) << "value lost: " << Dom(html);
  }
}

// --- DICOM and rule fields ------------------------------------------------------

TEST(PersonNameField, ComponentsColumnsAndGroups) {
  // Two components are given and five inputs expected: middle, prefix and suffix are written with
  // empty values.
  TDCMPersonNameHtmlFormField name("Patient", "pn", "", "Doe^John", 1);
  name.SetNameParts("Family", "Given", "Middle", "Prefix", "Suffix");
  // The column widths add up to 12: 3 + 3 + 2 + 2 + 2. Parameter names end in ":1" for the group,
  // while ids put the component first, as in "fn.pn.1". The field caption "Patient" appears as a
  // paragraph after the inputs, not as a label.
  EXPECT_EQ(Dom(name.GetHtml()),
            "<div class=\"form-floating mb-3\"><div class=\"row g-2 personname\">"
            "<div class=\"form-floating col-3\" id=\"fn\"><input class=\"form-control\" id=\"fn.pn.1\" name=\"pn.fn:1\" "
            "placeholder=\"\" type=\"text\" value=\"Doe\"></input><label for=\"fn.pn.1\">Family</label></div>"
            "<div class=\"form-floating col-3\" id=\"gn\"><input class=\"form-control\" id=\"gn.pn.1\" name=\"pn.gn:1\" "
            "placeholder=\"\" type=\"text\" value=\"John\"></input><label for=\"gn.pn.1\">Given</label></div>"
            "<div class=\"form-floating col-2\" id=\"mn\"><input class=\"form-control\" id=\"mn.pn.1\" name=\"pn.mn:1\" "
            "placeholder=\"\" type=\"text\" value=\"\"></input><label for=\"mn.pn.1\">Middle</label></div>"
            "<div class=\"form-floating col-2\" id=\"pr\"><input class=\"form-control\" id=\"pr.pn.1\" name=\"pn.pr:1\" "
            "placeholder=\"\" type=\"text\" value=\"\"></input><label for=\"pr.pn.1\">Prefix</label></div>"
            "<div class=\"form-floating col-2\" id=\"su\"><input class=\"form-control\" id=\"su.pn.1\" name=\"pn.su:1\" "
            "placeholder=\"\" type=\"text\" value=\"\"></input><label for=\"su.pn.1\">Suffix</label></div>"
            "</div><p style=\"font-size: smaller\">Patient</p></div>");
  // With two parts left, each takes 6 of the 12 columns, and the middle name input must be gone.
  name.SetShowAllParts(false);
  std::string two = Dom(name.GetHtml());
  EXPECT_NE(two.find("class=\"form-floating col-6\" id=\"fn\""), std::string::npos);
  EXPECT_NE(two.find("class=\"form-floating col-6\" id=\"gn\""), std::string::npos);
  EXPECT_EQ(two.find("id=\"mn\""), std::string::npos);
}

TEST(PersonNameField, FormatOrderGroupsAndEscaping) {
  // The empty third component keeps "Dr" in fourth place, which is the prefix.
  TDCMPersonNameHtmlFormField ordered("", "pn", "", "Doe^John^^Dr", 1);
  ordered.SetNameFormat("{4} {2} {3} {1} {5}");
  std::string dom = Dom(ordered.GetHtml());
  // The order of the blocks is read from where their ids occur in the markup; the format asks for
  // prefix, given, middle, family, suffix.
  EXPECT_LT(dom.find("id=\"pr\""), dom.find("id=\"gn\""));
  EXPECT_LT(dom.find("id=\"mn\""), dom.find("id=\"fn\""));
  EXPECT_LT(dom.find("id=\"fn\""), dom.find("id=\"su\""));

  // The value has two groups though the constructor asks for one: the count is a minimum, so the
  // second group must be shown with its own ":2" parameters.
  TDCMPersonNameHtmlFormField groups("", "pn", "", "A^B=C^D", 1);
  dom = Dom(groups.GetHtml());
  EXPECT_NE(dom.find("name=\"pn.fn:2\" placeholder=\"\" type=\"text\" value=\"C\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("name=\"pn.gn:2\" placeholder=\"\" type=\"text\" value=\"D\""), std::string::npos) << dom;
  // Each group is a block of its own; the caption follows the last.
  TDCMPersonNameHtmlFormField three("Name", "pn", "Desc", "A^B", 3);
  // One group in the value and a count of 3: groups 2 and 3 are filled up with empty inputs, and
  // there is no group 4.
  dom = Dom(three.GetHtml());
  EXPECT_NE(dom.find("name=\"pn.fn:3\" placeholder=\"\" type=\"text\" value=\"\""), std::string::npos);
  EXPECT_EQ(dom.find("pn.fn:4"), std::string::npos);
  EXPECT_NE(dom.find("</div></div><div class=\"form-floating mb-3\"><div class=\"row g-2 personname\">"),
            std::string::npos);
  EXPECT_NE(dom.rfind("</div><p style=\"font-size: smaller\">Name</p><p style=\"font-size: smaller\">Desc</p></div>"),
            std::string::npos);

  TDCMPersonNameHtmlFormField apostrophe("", "pn", "", "O'Brien&Co", 1);
  // The raw HTML is searched because Dom would decode the entities; both the apostrophe and the
  // ampersand have to be escaped.
  std::string html = apostrophe.GetHtml();
  EXPECT_NE(html.find("value=\"O&apos;Brien&amp;Co\""), std::string::npos) << html;
  TDCMPersonNameHtmlFormField hostile("", "pn", "", webtest::kHostile, 1);
  EXPECT_TRUE(webtest::Inert(hostile.GetHtml()));
  // A format without placeholders writes the frame only.
  TDCMPersonNameHtmlFormField none("", "pn", "", "A", 1);
  none.NameFormat = "no placeholders";
  EXPECT_EQ(Dom(none.GetHtml()), "<div class=\"form-floating mb-3\"><div class=\"row g-2 personname\"></div></div>");
}

TEST(AgeField, NumberAndUnit) {
  // Leading zeros are kept, so "045Y" gives "045". A value without a unit letter, or an empty one,
  // falls back to the first unit, years.
  struct {
    const char* value;
    const char* number;
    const char* unit;
  } cases[] = {{"045Y", "045", "Y"}, {"12", "12", "Y"}, {"", "", "Y"}, {"3W", "3", "W"}, {"10D", "10", "D"}};
  for (const auto& c : cases) {
    TAgeHtmlFormField age("Age", "age", "", c.value);
    std::string dom = Dom(age.GetHtml());
    EXPECT_NE(dom.find(std::string("value=\"") + c.number + "\""), std::string::npos) << c.value << dom;
    EXPECT_NE(dom.find(std::string("<option selected=\"selected\" value=\"") + c.unit + "\">"), std::string::npos)
        << c.value << dom;
  }
  TAgeHtmlFormField age("Age", "age", "years or months", "6M");
  // The extra attribute is expected on the number input and not on the unit select.
  age.Attributes = {"data-x=\"1\""};
  EXPECT_EQ(Dom(age.GetHtml()),
            "<div class=\"form-floating mb-3\"><div class=\"row g-2 personname\"><div class=\"form-floating col-8\">"
            "<input class=\"form-control\" data-x=\"1\" id=\"age.num\" name=\"age.num\" placeholder=\"\" type=\"text\" "
            "value=\"6\"></input><label for=\"age.num\">Age</label></div><div class=\"form-floating col-4\">"
            "<select class=\"form-select\" id=\"age.ran\" name=\"age.ran\"><option value=\"Y\">Years</option>"
            "<option selected=\"selected\" value=\"M\">Months</option><option value=\"W\">Weeks</option>"
            "<option value=\"D\">Days</option></select></div></div><p style=\"font-size: smaller\">years or months</p>"
            "</div>");
}

TEST(FieldSelects, GridOfSelectsWithPreselection) {
  // The field keeps pointers to both lists, so they are locals that live until the last render.
  std::vector<std::string> defs = {"00100010=Patient name", "00100020=Patient ID"};
  // Line n - 1 belongs to select n: "sf.1" gets the patient ID, "sf.2" nothing and "sf.3" the
  // patient name. Selects 4 to 8 have no line at all.
  std::vector<std::string> values = {"00100020", "", "00100010"};
  TMulitFieldSelectHtmlFormField selects("Search fields", "sf", "", defs, values);
  std::string dom = Dom(selects.GetHtml());
  size_t rows = 0;
  for (size_t p = dom.find("<tr>"); p != std::string::npos; p = dom.find("<tr>", p + 1)) ++rows;
  // The defaults are 8 selects in 2 columns, which makes 4 rows.
  EXPECT_EQ(rows, 4u);
  for (int i = 1; i <= 8; ++i) EXPECT_NE(dom.find("name=\"sf." + std::to_string(i) + "\""), std::string::npos);
  EXPECT_EQ(dom.find("name=\"sf.9\""), std::string::npos);
  EXPECT_NE(dom.find("<div class=\"row no-gutters\"><label class=\"col-sm-2 col-form-label\" for=\"sf.1\">1:</label>"
                     "<div class=\"col-sm-10\"><select class=\"form-control\" name=\"sf.1\"><option value=\"00100010\">"
                     "Patient name</option><option selected=\"selected\" value=\"00100020\">Patient ID</option>"
                     "</select></div></div>"),
            std::string::npos)
      << dom;
  size_t selected = 0;
  for (size_t p = dom.find("selected="); p != std::string::npos; p = dom.find("selected=", p + 1)) ++selected;
  EXPECT_EQ(selected, 2u);  // select 2 has an empty value that no line has
  EXPECT_EQ(dom.rfind("<div class=\"row\"><label class=\"col-sm-4 col-form-label\" for=\"sf\" title=\"\">Search fields:"
                      "</label><div class=\"input col-sm-8\"><table class=\"multifield col-sm-12\"><tbody><tr>"
                      "<td nowrap=\"nowrap col-sm-12\">",
                      0),
            0u)
      << dom;
}

TEST(DisplayFields, PositionsMultiplicityAndRequiredFields) {
  // These lines run the other way round from option lists: caption first, then the tag path. An
  // underscore in the path joins two tags and marks a nested field.
  std::vector<std::string> defs = {"Patient=00100010", "Item A=00400275_00321060", "Item B=00400275_00400007",
                                   "Date=00080020"};
  // "HIDE" and "hide" are both given on purpose, as the stored word is matched with its case.
  std::vector<std::string> values = {"00100010=2", "00400275_00321060=HIDE", "00080020=hide"};
  std::vector<std::string> required = {"00100010"};
  std::vector<std::string> multi = {"00080020=x", "00400275_00400007=3"};
  TDisplayFieldsCheckedHtmlFormField fields("Columns", "df", "", defs, values, required, multi);
  fields.SetNoneCaption("-");
  fields.SetHideCaption("hide it");
  std::string dom = Dom(fields.GetHtml());
  // Levels 1, 2, 2, 1: two positions offered in every line.
  EXPECT_NE(dom.find("<div class=\"dispfieldrow row\" style=\"margin-left: 0em;\"><div class=\"col-sm-3\">"
                     "<select class=\"displayfield form-control\" name=\"df.displayfields.00100010\"><option value=\"\">-"
                     "</option><option value=\"1\">1</option><option selected=\"selected\" value=\"2\">2</option>"
                     "</select></div><div class=\"col-form-label col-sm\"><strong>Patient</strong></div></div>"),
            std::string::npos)
      << dom;
  // The nested path is indented by 1em. It is not required, so hide is offered, yet the stored
  // "HIDE" in capitals selects nothing.
  EXPECT_NE(dom.find("<div class=\"dispfieldrow row\" style=\"margin-left: 1em;\"><div class=\"col-sm-3\">"
                     "<select class=\"displayfield form-control\" name=\"df.displayfields.00400275_00321060\">"
                     "<option value=\"\">-</option><option value=\"hide\">hide it</option><option value=\"1\">1</option>"
                     "<option value=\"2\">2</option></select></div><div class=\"col-form-label col-sm\">Item A</div></div>"),
            std::string::npos)
      << dom;
  // A stored multiplicity selects its number; one that is no number selects 1.
  EXPECT_NE(dom.find("name=\"df.fieldmulti.00400275_00400007\"><option value=\"\">-</option><option value=\"1\">1"
                     "</option><option value=\"2\">2</option><option selected=\"selected\" value=\"3\">3</option>"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find("name=\"df.fieldmulti.00080020\"><option value=\"\">-</option><option selected=\"selected\" "
                     "value=\"1\">1</option>"),
            std::string::npos)
      << dom;
  // The lower-case "hide" stored for Date does select the option. The multiplicity column follows
  // directly after this select.
  EXPECT_NE(dom.find("<option selected=\"selected\" value=\"hide\">hide it</option><option value=\"1\">1</option>"
                     "<option value=\"2\">2</option></select></div><div class=\"col-sm-2\">"),
            std::string::npos)
      << dom;
  // Patient has no line in the multiplicity list, so it gets no multiplicity select.
  EXPECT_EQ(dom.find("df.fieldmulti.00100010"), std::string::npos);
}

TEST(RuleConditions, PercentageAndOperatorChoices) {
  std::vector<std::string> tags = {"00100010=Patient name", "00080060=Modality"};
  TPropertyListWithEditAndPercentageHtmlFormField percentage("Condition", "c", "", tags, "Doe*");
  percentage.SetTag("00080060");
  percentage.SetExactMatchCaption("exact");
  // -1 stands for an exact match and selects the first option, which carries the caption set
  // above.
  percentage.SetPercentage(-1);
  std::string dom = Dom(percentage.GetHtml());
  EXPECT_EQ(dom.rfind("<div class=\"row\"><label class=\"col-sm-4 col-form-label\" for=\"c\" title=\"\">Condition:"
                      "</label><div class=\"propertyinput col-sm-8\"><div class=\"row\"><div class=\"col-sm-4\">"
                      "<select class=\"form-control\" id=\"c.tag\" name=\"c.tag\"><option value=\"00100010\">Patient name"
                      "</option><option selected=\"selected\" value=\"00080060\">Modality</option></select></div>"
                      "<div class=\"col-sm-4\"><input class=\"form-control\" id=\"c.val\" name=\"c.val\" type=\"text\" "
                      "value=\"Doe*\"></input></div><div class=\"col-sm-4\"><select class=\"form-control\" id=\"c.per\" "
                      "name=\"c.per\"><option selected=\"selected\" value=\"-1\">exact</option><option value=\"95\">95%"
                      "</option>",
                      0),
            0u)
      << dom;
  // Counts from the first "c.per" to the end of the markup, which works because that select comes
  // last. One exact-match option and the steps 95, 90 .. 5 make 1 + 19 = 20.
  size_t options = 0;
  for (size_t p = dom.find("<option", dom.find("c.per")); p != std::string::npos; p = dom.find("<option", p + 1))
    ++options;
  EXPECT_EQ(options, 20u);
  EXPECT_NE(dom.find("<option value=\"5\">5%</option></select>"), std::string::npos);
  percentage.SetPercentage(50);
  EXPECT_NE(Dom(percentage.GetHtml()).find("<option selected=\"selected\" value=\"50\">50%</option>"),
            std::string::npos);
  // 0 is also the default; it must not be taken for the exact match.
  percentage.SetPercentage(0);
  EXPECT_EQ(Dom(percentage.GetHtml()).find("selected=\"selected\" value=\"-1\""), std::string::npos);

  TPropertyListWithEditAndComparisonOperatorHtmlFormField op("Condition", "c", "", tags, webtest::kHostile);
  op.SetComparisonOperator("<=");
  std::string html = op.GetHtml();
  // Searched in the raw HTML, where the operator is escaped in the attribute and in the caption,
  // and the attributes stand in the order they are written.
  EXPECT_NE(html.find("<option value=\"&lt;=\" selected=\"selected\">&lt;=</option>"), std::string::npos) << html;
  EXPECT_TRUE(webtest::Inert(html));
  dom = Dom(html);
  // After decoding, the operators appear as bare "<" and ">" in the expected string. The six are
  // listed in a fixed order, with just "<=" selected.
  EXPECT_NE(dom.find("name=\"c.co\"><option value=\"=\">=</option><option value=\"<\"><</option><option value=\">\">>"
                     "</option><option selected=\"selected\" value=\"<=\"><=</option><option value=\">=\">>=</option>"
                     "<option value=\"!=\">!=</option></select>"),
            std::string::npos)
      << dom;
}

}  // namespace

namespace {

TEST(DicomFields, HostileValuesStayTextInEveryKind) {
  const std::string bad = webtest::kHostile;
  // Lists hold "value=caption" lines: the hostile text goes in as the caption.
  std::vector<std::string> list = {"v=" + bad}, values = {bad}, none;
  // Here the hostile text stands where the tag path belongs, so it ends up in the parameter name.
  std::vector<std::string> defs = {"Caption=" + bad};
  // An age that is not a number with a unit must still reach the page as text.
  TAgeHtmlFormField age("Age", "age", "", bad);
  TMulitFieldSelectHtmlFormField selects("S", "s", "", list, values);
  TDisplayFieldsCheckedHtmlFormField display("D", "d", "", defs, values, none, none);
  TPropertyListWithEditAndPercentageHtmlFormField percentage("P", "p", "", list, bad);
  percentage.SetExactMatchCaption("exact");
  TPropertyListWithEditAndComparisonOperatorHtmlFormField op("O", "o", "", list, bad);
  // The fields are locals and the list holds plain pointers to them, so nothing is owned or freed
  // here.
  for (TBasicHtmlFormField* f : std::initializer_list<TBasicHtmlFormField*>{&age, &selects, &display, &percentage, &op}) {
    std::string html = f->GetHtml();
    EXPECT_TRUE(webtest::Inert(html)) << html;
    EXPECT_NE(Dom(html).find(bad), std::string::npos) << "value lost: " << Dom(html);
  }
}

}  // namespace
