#pragma once
// The statistics page "admin/statistics": line charts of the stored-instance counts
// that the statistics collector writes per day and AE title into STATISTICPACS (the
// last 365 days day by day, or every month since the first recorded day; one line
// per AE title or one summed line), drawn in the browser by Chart.js from
// "/file/web/chart/chart.js", and the list of imported media of the last 30 days
// ("importlist").
//
// The chart configuration goes into the page as JSON whose "<", ">" and "&" are
// escaped, so no AE title or month name can end the script; every value of the
// statements (AE titles, dates, the user id of the import list) is a bound parameter.
//
// One page object per request on the worker thread that serves it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "web/HtmlObject.h"

namespace vexo {

class TStatisticsHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TStatisticsHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  // The page contributes no side-menu entry: the administration menu links it.
  void RenderBeforeChildren() override {}

  void ShowMain();       // days, one line per AE title
  void ShowYear();       // days, summed
  void ShowAllByAET();   // months, one line per AE title
  void ShowAll();        // months, summed
  void ShowImportList();

  // The chart configuration as JSON text (not yet made safe for a script element).
  std::string GetDayChart(bool byAETitle, const std::string& column);
  std::string GetMonthChart(bool byAETitle, const std::string& column);

 private:
  std::string T(const std::string& text) const;
  // The counts of column per day from `from` to `today`; all AE titles summed when
  // aeTitle is null.
  std::vector<int64_t> GetDayDataset(const std::string* aeTitle, const std::string& column, TDateTime from,
                                     TDateTime today);
  // The counts per month from the month of `from` to `to`.
  std::vector<int64_t> GetMonthDataset(const std::string* aeTitle, const std::string& column, TDateTime from,
                                       TDateTime to);
  std::vector<std::string> GetAETitles();
  // The values of one line: of the AE title, or summed when it is null.
  using TLineValues = std::function<std::vector<int64_t>(const std::string* aeTitle)>;
  // The chart configuration with the labels and the lines.
  std::string ChartJson(const std::vector<std::string>& labels, bool byAETitle, const TLineValues& valuesOf);
  void AnswerChart(const std::string& chart, int boldLink);
  // The frame of both views around content, with the link of boldLink in bold.
  std::string MainHtml(const std::string& content, int boldLink);
};

// Registers "statistics" in the administration pages (AdminPages()); called by the
// server program's start-up.
void RegisterStatisticsPage();

}  // namespace vexo
