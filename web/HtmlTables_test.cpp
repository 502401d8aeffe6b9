/*
 * Checks the markup that the HTML tables, message boxes and definition rows produce. The database
 * table tests share a fixture that fills a row list; a table is built on that list, given columns
 * and links, and then rendered whole or one row at a time. Whole pages are mostly passed through
 * Dom before comparison, which yields a normalised form with entities resolved, while single rows
 * are searched as raw markup, so escapes such as &amp; appear only there. Captions ending in
 * "(de)" and words such as "Bearbeiten" are results of the test language.
 */
#include "web/HtmlTables.h"

#include <gtest/gtest.h>

#include "db/RowRecord.h"
#include "testkit/web/WebTestSupport.h"

using namespace vexo;
using webtest::Dom;

namespace {

// Opens two elements inside the outer div that carries the table's CSS class, which is why the
// expected texts end with two closing divs. The class attribute is compared as text, so its double
// blank matters.
const std::string kTableStart = "<div class=\"table-responsive\"><table class=\"table  table-striped\"><tbody>";

// Rows of a small user table: id, name, state, created, size, data.
class TableRows : public ::testing::Test {
 protected:
  // Adds one row and returns it so a test can set further fields. The fields created, size and
  // data are left unset here. The reference is taken before the pointer is moved; the move hands
  // over ownership but leaves the row at its address.
  TBaseDataset& AddRow(const std::string& id, const std::string& name, const std::string& state) {
    auto row = std::make_unique<TBaseDataset>("USERS");
    row->AddField("id", ftString, 40);
    row->AddField("name", ftString, 64);
    row->AddField("state", ftInteger, 0);
    row->AddField("created", ftDateTime, 0);
    row->AddField("size", ftFloat, 0);
    row->AddField("data", ftBlob, 0);
    row->FieldByName("id")->SetAsString(id);
    row->FieldByName("name")->SetAsString(name);
    row->FieldByName("state")->SetAsString(state);
    TBaseDataset& ref = *row;
    rows.Add(std::move(row));
    return ref;
  }
  const std::string& lang = webtest::TestLanguage();
  // Tables only borrow this list. As a fixture member it outlives every table that a test body
  // creates on its stack.
  TBaseDataList rows;
};

// With no data the table still writes its header row and two empty rows: the first is where header
// links would stand, the second is always blank in this layout. No empty last header cell appears,
// because neither an edit URL, a delete URL nor a link template is set.
TEST_F(TableRows, EmptyTableHasHeaderAndTwoRowsAndNoLinkColumn) {
  THtmlDBTable table(&rows);
  table.SetLanguage(lang);
  table.AddColumn("Name", "name", false, false, "The name");
  EXPECT_EQ(Dom(table.GetHtml()), "<div class=\"\">" + kTableStart +
                                      "<tr><th title=\"The name\">Name (de)</th></tr><tr></tr><tr></tr>"
                                      "</tbody></table></div></div>");
}

TEST_F(TableRows, RowWithEveryCellKindAndLinks) {
  TBaseDataset& row = AddRow("U1", "Ann", "1");
  // Day 45000 is 15 March 2023 and the fraction .25 is six hours, giving the expected "15-3-2023
  // 06:00:00".
  row.FieldByName("created")->SetAsDateTime(45000.25);
  row.FieldByName("size")->SetAsFloat(1234.5);
  TByteStream blob;
  blob.Write("xyz", 3);
  row.FieldByName("data")->SetAsStream(blob);
  TAdminTable table(&rows);
  table.SetLanguage(lang);
  table.SetBaseUrl("/");
  table.SetTitle("Users");
  table.SetEditUrl("admin/users/edit");
  // This URL already has a query, so the record id must be joined with "&", whereas the edit URL
  // above gets "?".
  table.SetDeleteUrl("admin/users/delete?confirm=1");
  table.Links.push_back("<a href=\"/admin/routing/list?id=<!--id-->\">Rules of <!--name--></a>");
  table.HeaderLinks = {"<a href=\"new\">New</a>", "<a href=\"upload\">Upload</a>"};
  table.AddColumn("Name", "name", false, false);
  // The only column here that translates its values: the raw "1" is mapped to "Active" first, and
  // that text is then translated to "Aktiv".
  THtmlTableColumn& state = table.AddColumn("State", "state", false, true);
  state.AddValueText("0", "Disabled");
  state.AddValueText("1", "Active");
  table.AddColumn("Created", "created", false, false);
  table.AddColumn("Size", "size", false, false);
  table.AddColumn("Data", "data", false, false);
  // Shows the same field as the first column, so the expected "Ann" and "******" differ by the
  // mask alone.
  table.AddColumn("Password", "name", true, false);
  EXPECT_EQ(Dom(table.GetHtml()),
            "<div class=\"managetable\"><h2>Users</h2>" + kTableStart +
                "<tr><th title=\"\">Name (de)</th><th title=\"\">State</th><th title=\"\">Created</th>"
                "<th title=\"\">Size</th><th title=\"\">Data</th><th title=\"\">Password</th><th></th></tr>"
                "<tr><td colspan=\"6\"><a href=\"new\">New</a><a href=\"upload\">Upload</a></td><td></td></tr>"
                "<tr></tr>"
                "<tr><td id=\"0\">Ann</td><td id=\"1\">Aktiv</td><td id=\"2\">15-3-2023 06:00:00</td>"
                "<td id=\"3\">1234.5</td><td id=\"4\">BINARY</td><td id=\"5\">******</td>"
                "<td id=\"urls\"><a href=\"/admin/users/edit?id=U1\" title=\"\">Bearbeiten</a>"
                "<a href=\"/admin/users/delete?confirm=1&id=U1\" title=\"\">Entfernen</a>"
                "<a href=\"/admin/routing/list?id=U1\">Rules of Ann</a></td></tr>"
                "</tbody></table></div></div>");
}

TEST_F(TableRows, DateCellsAndMappedValues) {
  // The position in this array is the row index used below. -1 stands for a date left unset; the
  // second value lies about a millisecond before day 2958465 and must already show as "Nie", like
  // the one after it.
  const double dates[] = {-1, 2958464.99999999, 2958465.5, 0.5, 45000.25};
  for (double d : dates) {
    TBaseDataset& row = AddRow("id", "n", "2");
    if (d >= 0) row.FieldByName("created")->SetAsDateTime(d);
  }
  THtmlDBTable table(&rows);
  table.SetLanguage(lang);
  table.AddColumn("Created", "created", false, false);
  THtmlTableColumn& state = table.AddColumn("State", "state", false, false);
  state.AddValueText("1", "Active");
  std::string html = table.GetRowHtml(0);
  EXPECT_NE(html.find("<td id=\"0\"/>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td id=\"1\">2</td>"), std::string::npos) << html;  // unmapped values stay
  EXPECT_NE(table.GetRowHtml(1).find(">Nie<"), std::string::npos);
  EXPECT_NE(table.GetRowHtml(2).find(">Nie<"), std::string::npos);
  // A value below 1 has no day part, so only the time is shown: 0.5 is noon.
  EXPECT_NE(table.GetRowHtml(3).find(">12:00:00<"), std::string::npos);
  // Works on a copy, so the shared defaults stay as they are for other tests.
  TFormatSettings fs = DefaultFormatSettings;
  fs.DateSeparator = '.';
  table.SetFormatSettings(fs);
  EXPECT_NE(table.GetRowHtml(4).find(">15.3.2023 06:00:00<"), std::string::npos);

  // The mask is applied even to an empty value, so a masked cell doesn't reveal that nothing is
  // stored.
  THtmlTableColumn masked("Secret", "x", true, false);
  EXPECT_EQ(masked.GetDisplayText("", lang), "******");
  THtmlTableColumn mapped("State", "x", false, false);
  mapped.AddValueText("0", "Disabled");
  mapped.AddValueText("A", "");
  EXPECT_EQ(mapped.GetDisplayText(" 0 ", lang), "Disabled");
  EXPECT_EQ(mapped.GetDisplayText("a", lang), "a");  // an empty mapped text keeps the value
  EXPECT_EQ(mapped.GetDisplayText("2", lang), "2");
}

TEST_F(TableRows, QuestionMarkInEditUrlAndLinkTemplatesFilledOnce) {
  // The name itself contains placeholders, which shows whether inserted text would be scanned a
  // second time.
  TBaseDataset& row = AddRow("7", "<!--id--> and <!--name-->", "0");
  THtmlDBTable table(&rows);
  table.SetBaseUrl("/");
  table.SetEditUrl("admin/users/edit?x=1");
  // The last placeholder is never closed and must come out unchanged.
  table.Links.push_back("[<!--name-->|<!--id-->|<!--open]");
  EXPECT_NE(table.GetRowHtml(0).find("href=\"/admin/users/edit?x=1&amp;id=7\""), std::string::npos);
  EXPECT_EQ(table.GetLinkHtml(0, row), "[&lt;!--id--&gt; and &lt;!--name--&gt;|7|<!--open]");
}

// A row whose columns share a name (the result of "select 1, 2"): a column by
// position shows its own value, typed as that column is, and a position past the
// row's end a blank cell; a column by name shows the first of that name.
TEST_F(TableRows, ColumnsByPositionShowTheirOwnValueWhereNamesRepeat) {
  auto row = std::make_unique<TBaseDataset>("");
  for (TDBFieldType type : {ftInteger, ftInteger, ftString, ftDateTime}) row->AddField("constant", type, 10);
  row->GetItem(0).SetAsInteger(1);
  row->GetItem(1).SetAsInteger(2);
  row->GetItem(2).SetAsString("<b>");
  row->GetItem(3).SetAsDateTime(0.5);
  rows.Add(std::move(row));
  THtmlDBTable table(&rows);
  table.SetLanguage(lang);
  // The row has four values, so position 4 lies past its end and gives the blank cell.
  for (size_t c = 0; c < 5; ++c) table.AddColumnAt("CONSTANT", c);
  table.AddColumn("CONSTANT", "constant", false, false);
  const std::string html = table.GetRowHtml(0);
  // The id of a cell is its column's index, which ties each expected text to one column; index 5
  // is the column found by name.
  for (const char* cell : {"<td id=\"0\">1</td>", "<td id=\"1\">2</td>", "<td id=\"2\">&lt;b&gt;</td>",
                           "<td id=\"3\">12:00:00</td>", "<td id=\"4\"></td>", "<td id=\"5\">1</td>"})
    EXPECT_NE(html.find(cell), std::string::npos) << cell << "\n" << html;
}

TEST_F(TableRows, HostileRowValuesStayText) {
  const std::string bad = webtest::kHostile;
  AddRow(bad, bad, "0");
  THtmlDBStatusTable table(&rows);
  table.SetBaseUrl("/");
  table.SetEditUrl("edit");
  // The hostile name matches no status value, so the row is drawn with the default status.
  table.SetStatusFieldName("name");
  table.AddStatus("Stopped", "f", "layouts/white/roundred.png", "toggle", "Start", true);
  table.Links.push_back("<a href=\"x?n=<!--name-->\"><!--name--></a>");
  table.AddColumn("Name", "name", false, false);
  // The second column takes the translating path, so escaping is checked both with and without
  // translation.
  table.AddColumn("Name", "name", false, true);
  std::string html = table.GetHtml();
  EXPECT_TRUE(webtest::Inert(html)) << html;
  std::string dom = Dom(html);
  // After parsing, the cell holds the original text again, so the value was escaped and not
  // stripped.
  EXPECT_NE(dom.find("<td id=\"0\">" + bad + "</td>"), std::string::npos) << dom;
  // The record id goes into links URL-encoded.
  EXPECT_NE(dom.find("href=\"/edit?id=%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%27%22%26\""), std::string::npos)
      << dom;
}

TEST_F(TableRows, StatusTableFindsStatusesAndWritesImageAndLink) {
  // The name passed in is overwritten with "t", since this test uses the name field as the status
  // as well.
  AddRow("R1", "rule one", "0").FieldByName("name")->SetAsString("t");
  THtmlDBStatusTable table(&rows);
  table.SetLanguage(lang);
  table.SetBaseUrl("/");
  table.SetStatusFieldName("name");
  table.AddStatus("Running", "t", "layouts/white/roundgreen.png", "admin/routing/toggle", "Stop routing", false);
  table.AddStatus("Stopped", "f", "layouts/white/roundred.png", "admin/routing/toggle", "Start routing", true);
  EXPECT_EQ(table.FindStatus("t")->Title, "Running");
  EXPECT_EQ(table.FindStatus("x")->Title, "Stopped");
  // Status values are compared with regard to case, unlike the mapped values of a column, so "T"
  // falls to the default.
  EXPECT_EQ(table.FindStatus("T")->Title, "Stopped");
  table.AddColumn("Name", "name", false, false, "ignored tooltip");
  table.SetDeleteUrl("admin/routing/delete");
  // The status table puts the image cell first and the toggle link after the data columns, before
  // the "urls" cell. Neither added cell has an id, so data columns still count from 0. Its header
  // has no tooltips and no extra rows follow it.
  EXPECT_EQ(Dom(table.GetHtml()),
            "<div class=\"\">" + kTableStart +
                "<tr><th></th><th>Name (de)</th><th></th><th></th></tr>"
                "<tr><td><img alt=\"status\" src=\"/file?name=web/layouts/white/roundgreen.png\" title=\"Running\">"
                "</img></td><td id=\"0\">t</td><td><a href=\"/admin/routing/toggle?id=R1\" title=\"\">Stop routing</a>"
                "</td><td id=\"urls\"><a href=\"/admin/routing/delete?id=R1\" title=\"\">Entfernen</a></td></tr>"
                "</tbody></table></div></div>");
}

TEST(RawTable, RowsStylesAndCountCheck) {
  const std::string& lang = webtest::TestLanguage();
  THtmlRawTable table;
  table.SetLanguage(lang);
  table.SetBaseUrl("/");
  table.SetEditUrl("tools/edit");
  table.AddColumn("Name", "n", false, false);
  table.AddColumn("Count", "c", false, false).SetStyle("text-align: right");
  table.AddColumn("Hidden", "h", true, false);
  // The inner handler checks the message and rethrows, so that the outer macro can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          table.AddRow("x", {"a", "b"});
        } catch (const EHtmlTableException& e) {
          EXPECT_STREQ(e.what(), "Value count don't match columns count.");
          throw;
        }
      },
      EHtmlTableException);
  // The refused row must leave no trace, or later rows would be out of step with their values.
  EXPECT_EQ(table.RowCount, 0);
  table.AddRow("r 1", {webtest::kHostile, "12", "secret"});
  EXPECT_EQ(table.RowCount, 1);
  std::string html = table.GetHtml();
  EXPECT_TRUE(webtest::Inert(html)) << html;
  EXPECT_EQ(Dom(html), "<div class=\"\">" + kTableStart +
                           "<tr><th title=\"\">Name (de)</th><th style=\"text-align: right\" title=\"\">Count</th>"
                           "<th title=\"\">Hidden</th><th></th></tr><tr></tr><tr></tr>"
                           "<tr><td id=\"0\">" + std::string(webtest::kHostile) + "</td>"
                           "<td id=\"1\" style=\"text-align: right\">12</td><td id=\"2\">******</td>"
                           "<td id=\"urls\"><a href=\"/tools/edit?id=r%201\" title=\"\">Bearbeiten</a></td></tr>"
                           "</tbody></table></div></div>");
}

TEST(MessageBoxes, LevelsTitlesAndLinks) {
  const std::string& lang = webtest::TestLanguage();
  EXPECT_EQ(Dom(GetMessageBoxHtml("Saved.", "/back", "Done", "Back", 1)),
            "<div class=\"alert alert-info\"><h2>Done</h2><p>Saved.</p><div class=\"navlink\">"
            "<a class=\"btn btn-primary\" href=\"/back\">Back</a></div></div>");
  // Without a back URL the whole link block is left out, even though a caption is given; an empty
  // title drops the heading too.
  EXPECT_EQ(Dom(GetMessageBoxHtml("Careful", "", "", "Back", 2)),
            "<div class=\"alert alert-warning\"><p>Careful</p></div>");
  EXPECT_EQ(Dom(GetMessageBoxHtml("m", "", "", "", 3)), "<div class=\"alert alert-info\"><p>m</p></div>");
  // The question is markup, so its bold tag survives. Unlike the message box, the confirmation
  // writes its heading even when the title is empty.
  EXPECT_EQ(Dom(GetConfirmationHtml("Delete <b>study</b>?", "/yes", "/no", "", lang)),
            "<h2></h2><div class=\"alert alert-info\"><p>Delete<b>study</b>?</p><div class=\"navlink\">"
            "<a href=\"/yes\"><button class=\"btn btn-danger\" type=\"button\">Ja</button></a>"
            "<a href=\"/no\"><button class=\"btn btn-primary\" type=\"button\">Nein</button></a></div></div>");
  // The value arrives already escaped and must not be escaped again, while the tooltip is plain
  // text and must be.
  std::string row = GetDefinitionRowHtml("Name", "Doe &amp; Co", "say \"hi\" <b>", lang);
  EXPECT_EQ(row, "<dt class=\"col-sm-4 text-truncate\" title=\"say &quot;hi&quot; &lt;b&gt;\">Name (de):</dt>\n"
                 "<dd class=\"col-sm-8\">Doe &amp; Co</dd>\n");
}

}  // namespace
