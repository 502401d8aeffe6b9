/*
 * Renders forms and field sets built in memory and compares the HTML with literal text. The output
 * passes through Dom before a comparison; the expected strings show the shape it gives: attributes
 * in alphabetical order, entities turned back into characters, and "<br/>" written as "<br></br>".
 * Some tests pin a whole form, others search for a fragment and print the markup on failure. The
 * last one also examines the raw HTML, before Dom has touched it.
 */
#include "web/HtmlForms.h"

#include <gtest/gtest.h>

#include "web/HtmlDicomFields.h"
#include "web/HtmlFields.h"
#include "testkit/web/WebTestSupport.h"

using namespace vexo;
using webtest::Dom;

namespace {

// The action "save" is part of this literal, so a form compared with it must call
// SetAction("save") first.
const std::string kFrameStart =
    "<div class=\"\" id=\"\"><div class=\"container\"><div class=\"row\"><div class=\"mx-auto col-10 col-md-8 "
    "col-lg-6\"><form action=\"save\" class=\"form-horizontal\" method=\"post\" name=\"form\"><div class=\"htmlform\">";
const std::string kFrameEnd = "</div></form></div></div></div></div>";

// A form without fields renders no fieldset. Its lone submit button stands directly in the form;
// the "d-grid" row around buttons appears in the next test, where there are several.
TEST(HtmlForm, EmptyFormHasFrameHiddenInputsAndButton) {
  THtmlForm form;
  form.SetAction("save");
  form.SetTitle("<em>Edit</em>");  // markup by contract
  form.AddHiddenField("x", "a=b");
  // The quotes show up bare in the expected value because Dom yields the decoded attribute text,
  // not the escaped source.
  form.AddHiddenField("q", "say \"hi\"");
  form.SetSubmitCaption("Save");
  EXPECT_EQ(Dom(form.GetHtml()), kFrameStart +
                                     "<h2><em>Edit</em></h2>"
                                     "<input name=\"x\" type=\"hidden\" value=\"a=b\"></input>"
                                     "<input name=\"q\" type=\"hidden\" value=\"say \"hi\"\"></input>"
                                     "<button class=\"btn btn-lg btn-primary\" type=\"submit\">Save</button>" +
                                     kFrameEnd);
}

TEST(HtmlForm, SubmitAndCancelShareTheButtonRow) {
  THtmlForm form;
  form.SetAction("save");
  form.SetEncType("multipart/form-data");
  // Added before the submit caption is set. The expected order is extra buttons, then submit, then
  // cancel, and only the submit button carries "btn-lg".
  form.Buttons.AddButton("Extra", "other");
  form.SetSubmitCaption("Save");
  form.SetCancelCaption("Cancel");
  // Cancel is a submit button too: its formaction overrides the form's action, so pressing it
  // sends the form to "/back".
  form.SetCancelUrl("/back");
  std::string dom = Dom(form.GetHtml());
  EXPECT_NE(dom.find("enctype=\"multipart/form-data\""), std::string::npos);
  EXPECT_NE(dom.find("<div class=\"d-grid gap-2 d-md-block\">"
                     "<button class=\"btn btn-primary\" formaction=\"other\" type=\"submit\">Extra</button>"
                     "<button class=\"btn btn-lg btn-primary\" type=\"submit\">Save</button>"
                     "<button class=\"btn btn-primary\" formaction=\"/back\" type=\"submit\">Cancel</button></div>"),
            std::string::npos)
      << dom;
}

TEST(HtmlForm, FieldsGoIntoTheFirstSetAndFurtherSetsFollow) {
  TAdminForm form;
  EXPECT_EQ(form.GetFieldCount(), 0);
  EXPECT_EQ(form.Add<TSingleHtmlFormField>("Name", "n", "", "v")->Name, "n");
  // The result is the zero-based index of the new field: "Name" took 0, so the header gets 1, and
  // GetField(1) below finds it again.
  EXPECT_EQ(form.AddField(std::make_unique<TSubHeaderHtmlFormField>("Head")), 1);
  auto second = std::make_unique<THtmlFieldSet>();
  second->SetLegend("More");
  second->SetName("more");
  second->SetCssClass("extra");
  second->Add<TSingleColumnHtmlFormField>("Just text");
  form.AddFieldSet(std::move(second));
  EXPECT_EQ(form.GetFieldSetCount(), 2);
  // Still 2 although three fields exist: the count covers the first set, not the one in "More".
  EXPECT_EQ(form.GetFieldCount(), 2);
  EXPECT_EQ(form.GetField(1)->Caption, "Head");
  std::string dom = Dom(form.GetHtml());
  EXPECT_NE(dom.find("name=\"adminform\""), std::string::npos);
  EXPECT_NE(dom.find("<fieldset class=\"form-group row\" id=\"\"><div class=\"htmlformfield form-group col-sm-12\">"
                     "<div class=\"form-floating mb-3\"><input"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<fieldset class=\"form-group row extra\" id=\"more\"><legend>More</legend>"
                     "<div class=\"htmlformfield form-group col-sm-12\">Just text</div></fieldset>"),
            std::string::npos)
      << dom;
}

// A subheader in first place stays visible above the fold, while A and B land inside
// "toggleelements". The description also stays outside.
TEST(HtmlFieldSet, SwitchableSetKeepsTheHeadingOutsideTheFold) {
  THtmlFieldSet set;
  set.SetSwitchable(true);
  set.SetToggleTitle("Show more");
  set.Description = "Optional";
  set.Add<TSubHeaderHtmlFormField>("Options");
  set.Add<TSingleColumnHtmlFormField>("A");
  set.Add<TSingleColumnHtmlFormField>("B");
  EXPECT_EQ(Dom(set.GetHtml()),
            "<fieldset class=\"form-group row switchable\" id=\"\"><div class=\"togglesymbol\" title=\"Show more\"></div>"
            "<div class=\"description\">Optional</div>"
            "<div class=\"htmlformfield form-group col-sm-12 mb-3\"><h3>Options</h3></div>"
            "<div class=\"toggleelements\"><div class=\"htmlformfield form-group col-sm-12\">A</div>"
            "<div class=\"htmlformfield form-group col-sm-12\">B</div></div></fieldset>");
  // Without fields the toggle symbol is still drawn, but the "toggleelements" wrapper is left out.
  // The set's own class comes before "switchable".
  THtmlFieldSet empty;
  empty.SetSwitchable(true);
  empty.SetCssClass("c");
  EXPECT_EQ(Dom(empty.GetHtml()),
            "<fieldset class=\"form-group row c switchable\" id=\"\"><div class=\"togglesymbol\" title=\"\"></div>"
            "</fieldset>");
}

// Two fields share a row, with widths 5 + 5 + 2 filling the 12 grid columns. Five fields therefore
// make three rows, the last with an empty second cell, and the button takes the narrow column of
// that row. Hidden inputs follow after the rows.
TEST(MultiColumnsHtmlForm, GridRowsAndTheSubmitButtonInTheLastRow) {
  TMultiColumnsHtmlForm form;
  form.SetAction("pacs");
  form.SetSubmitCaption("Search");
  form.SetErrorMessage("Unable to convert x.<br/>");
  form.AddHiddenField("f", "list");
  for (const char* c : {"A", "B", "C", "D", "E"}) form.Add<TSingleColumnHtmlFormField>(c);
  const std::string cell = "<div class=\"col-sm-5\"><div class=\"htmlformrow\">";
  EXPECT_EQ(Dom(form.GetHtml()),
            "<div class=\"\"><form action=\"pacs\" class=\"\" method=\"get\">"
            "<div class=\"row\"><div class=\"alert alert-danger\">Unable to convert x.<br></br></div></div>"
            "<div class=\"row\">" + cell + "A</div></div>" + cell + "B</div></div><div class=\"col-sm-2\"></div></div>"
            "<div class=\"row\">" + cell + "C</div></div>" + cell + "D</div></div><div class=\"col-sm-2\"></div></div>"
            "<div class=\"row\">" + cell + "E</div></div>" + cell + "</div></div><div class=\"col-sm-2\">"
            "<button class=\"btn btn-primary\" type=\"submit\">Search</button></div></div>"
            "<input name=\"f\" type=\"hidden\" value=\"list\"></input></form></div>");
  // With no fields there is no last row to hold the button, so the submit caption leaves no trace.
  TMultiColumnsHtmlForm empty;
  empty.SetSubmitCaption("Search");
  EXPECT_EQ(Dom(empty.GetHtml()), "<div class=\"\"><form action=\"\" class=\"\" method=\"get\"></form></div>");
}

TEST(HtmlForm, HostileValuesStayText) {
  THtmlForm form;
  form.AddHiddenField("backurl", webtest::kHostile);
  form.Buttons.AddButton(webtest::kHostile, "");
  std::string html = form.GetHtml();
  // Both checks are needed: a form that dropped the value would pass this one, and the next proves
  // that it arrives unchanged as attribute text.
  EXPECT_TRUE(webtest::Inert(html)) << html;
  EXPECT_NE(Dom(html).find(std::string("value=\"") + webtest::kHostile + "\""), std::string::npos);
}

}  // namespace
