// Forms over plain table rows: the column order from the user's display fields, the
// field sets by sequence path, and the values from the row or the request.
#include <gtest/gtest.h>

#include "db/RowRecord.h"
#include "base/DateTime.h"
#include "session/SessionInfo.h"
#include "web/HttpBody.h"
#include "web/StringConvert.h"
#include "web/ris/RISHtmlObject.h"

using namespace vexo;

namespace {

std::unique_ptr<TBaseDataset> RisTestRow() {
  auto row = std::make_unique<TBaseDataset>("physappo");
  row->AddField("id", ftString, 40);
  row->AddField("hash", ftString, 40);
  row->AddField("lastupdate", ftDateTime, 0);
  row->AddField("dcm100010", ftString, 64);
  row->AddField("dcm100020", ftString, 64);
  row->AddField("dcm400100_400011", ftString, 16);
  row->AddField("dcm400100_400002", ftDateTime, 0);
  row->AddField("note", ftString, 200);
  row->AddField("dcm380020", ftDateTime, 0);
  row->GetItem(0).SetAsString("ROWID");
  row->GetItem(3).SetAsString("Doe^John");
  row->GetItem(4).SetAsString("P<1>");
  row->GetItem(5).SetAsString("CT1");
  row->GetItem(6).SetAsDateTime(EncodeDate(2025, 3, 4));
  row->GetItem(7).SetAsString("bring films");
  row->GetItem(8).SetAsDateTime(0.5);
  return row;
}

size_t RowFormCount(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string RisColumnNames(const std::vector<TRepDataItem*>& columns) {
  std::string out;
  for (const auto* c : columns) out += (out.empty() ? "" : ",") + c->Name;
  return out;
}

// Listed columns come first in the order of their positions ("hide" dropped), the
// others follow in row order from the fourth column on; id, hash and last update
// appear only when listed.
TEST(RisRowForms, ColumnsFollowTheDisplayFields) {
  auto row = RisTestRow();
  struct TCase {
    const char* what;
    std::vector<std::string> display;
    bool dropHidden;
    std::string order;
  } cases[] = {
      {"no layout", {}, true, "dcm100010,dcm100020,dcm400100_400011,dcm400100_400002,note,dcm380020"},
      {"patient id before name", {"00100010=2", "00100020=1"}, true,
       "dcm100020,dcm100010,dcm400100_400011,dcm400100_400002,note,dcm380020"},
      {"hidden name", {"00100010=hide", "00100020=1"}, true,
       "dcm100020,dcm400100_400011,dcm400100_400002,note,dcm380020"},
      {"hidden name kept", {"00100010=hide", "00100020=1"}, false,
       "dcm100020,dcm100010,dcm400100_400011,dcm400100_400002,note,dcm380020"},
      {"id listed", {"id=1"}, true, "id,dcm100010,dcm100020,dcm400100_400011,dcm400100_400002,note,dcm380020"},
      {"item field by its sequence's position", {"00400100=1", "00400100_00400002=1", "00400100_00400011=2"}, true,
       "dcm400100_400002,dcm400100_400011,dcm100010,dcm100020,note,dcm380020"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RisColumnNames(OrderColumnsByDisplayFields(*row, c.display, c.dropHidden)), c.order);
  }
}

// "dcm" columns of one sequence share one field set with the sequence's legend, a
// plain column joins the set of the column before it; date-time values show as a
// date or a time; hidden columns leave the form; after a failed save the request's
// values fill it.
TEST(RisRowForms, FieldSetsByPathAndValuesFromRowOrRequest) {
  TSessionInfo session;
  TCommonRisHtmlObject page(nullptr);
  page.SetSession(&session);
  page.Name = "physappo";
  THttpParams params;
  params.Add("00100010.fn:1=Roe");
  params.Add("00100010.gn:1=Ann");
  params.Add("note=posted <note>");
  page.Params = &params;
  page.HiddenFields = {"00100020=P<1>"};
  auto row = RisTestRow();

  const std::string html = page.GetRowForm("", *row, "Appointment", "update");
  EXPECT_EQ(html.find("name=\"00100020\" id"), std::string::npos) << "hidden column";
  EXPECT_NE(html.find("<input name=\"00100020\" type=\"hidden\" value=\"P&lt;1&gt;\">"), std::string::npos) << html;
  const size_t legend = html.find("<legend>Scheduled Procedure Step Sequence</legend>");
  ASSERT_NE(legend, std::string::npos) << html;
  const size_t ae = html.find("name=\"00400100_00400011\""), start = html.find("name=\"00400100_00400002\"");
  const size_t note = html.find("name=\"note\"");
  EXPECT_LT(legend, ae);
  EXPECT_LT(ae, start);
  EXPECT_LT(start, note);
  EXPECT_EQ(RowFormCount(html, "rissequence"), 1u);
  EXPECT_NE(html.find("value=\"" + DateToStrEx(EncodeDate(2025, 3, 4), page.FormatSettings) + "\""),
            std::string::npos);
  EXPECT_NE(html.find("value=\"" + TimeToStrEx(0.5, page.FormatSettings) + "\""), std::string::npos) << html;
  EXPECT_NE(html.find("value=\"bring films\""), std::string::npos);
  EXPECT_NE(html.find("value=\"Doe\""), std::string::npos) << "the row's name";

  const std::string again = page.GetRowForm("Bad value", *row, "Appointment", "update");
  EXPECT_EQ(again.find("      <div class=\"alert alert-danger\">\nBad value\n"), 0u) << again;
  EXPECT_NE(again.find("value=\"posted &lt;note&gt;\""), std::string::npos) << again;
  EXPECT_NE(again.find("value=\"Roe\""), std::string::npos) << again;
  EXPECT_EQ(again.find("bring films"), std::string::npos);
}

}  // namespace
