/*
 * Measures how many files can be held open in a directory and shows the counts as a table.
 * ShowTest plans one row for the database folder and one for the primary storage, and the counting
 * for each row is done in a temporary folder that is gone before the next count starts. An empty
 * directory stands for "show the row but test nothing" all the way through.
 */
#include "web/tools/FileHandleTest.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/Settings.h"
#include "base/Translate.h"
#include "db/DBInterface.h"
#include "storage/FileStorePaths.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"

namespace vexo {

// "/data/main.db" gives "/data/", while "main.db" gives the working directory with "/" added. If
// the working directory cannot be read the result is empty, and ShowTest then leaves the counts
// blank.
std::string DatabaseDirectory(const std::string& database) {
  const size_t slash = database.rfind('/');
  if (slash != std::string::npos) return database.substr(0, slash + 1);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? "" : cwd.string() + "/";
}

int TestFileHandlesInFreshFolder(bool writeMode, const std::string& dir, int maxCount) {
  if (dir.empty()) return 0;
  // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated copy
  // of the pattern.
  std::string pattern = dir + (dir.back() == '/' ? "" : "/") + "openfiletest_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return 0;
  const std::string folder = name.data();
  // Declared outside the block so that the count survives the tester, which has to be gone before
  // the folder is removed.
  int count = 0;
  {
    TFileOpenTester tester;  // closes its handles and removes its files when it goes
    count = tester.TestFileHandles(writeMode, folder, maxCount);
  }
  // The error_code form does not throw, so a folder that cannot be removed does not cost the
  // caller the count.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return count;
}

TTestMaxFileHandlesHtmlObject::TTestMaxFileHandlesHtmlObject(TDynamicHtmlObject* parent)
    : TDualMenuHtmlObject(parent) {
  Name = "showtestmaxfiles";
}

THtmlObjectErrors TTestMaxFileHandlesHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  if (!functionName.empty() && functionName != "showmain") {
    ErrorMessage = "Function not found: " + functionName;
    return heNotFound;
  }
  try {
    ShowTest();
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TTestMaxFileHandlesHtmlObject. Message: ") + e.what();
    return heException;
  }
}

void TTestMaxFileHandlesHtmlObject::ShowTest() {
  auto T = [&](const std::string& text) { return TranslateOrKeep(text, Language); };
  const bool remoteDB = !Settings().GetDBHost().empty();
  const std::string database = Settings().GetDBDatabase();
  struct TRowPlan {
    std::string shown, tested;
  };
  std::vector<TRowPlan> plan;
  // A remote database's folder lies on another host: named, not tested here.
  plan.push_back(remoteDB ? TRowPlan{database, ""} : TRowPlan{DatabaseDirectory(database), DatabaseDirectory(database)});
  // Without a database the path is empty, which gives a row with no counts.
  const std::string primary = DB ? GetPrimaryFileStorePath(*DB) : "";
  plan.push_back({primary, primary});

  THtmlRawTable table;
  table.SetLanguage(Language);
  table.SetCssClass("managetable");
  table.SetBaseUrl(BasePath);
  table.SetTitle(HtmlEscape(T("Max Open File Count")));
  table.AddColumn(T("Directory"), "name", false, false);
  table.AddColumn(T("Max Read Handles Count"), "maxread", false, false).SetStyle("text-align: right");
  table.AddColumn(T("Max Write Handles Count"), "maxwrite", false, false);
  // A count equal to kMaxCount only says that the test's own limit was reached, so 65535 is shown
  // as text and 65534 as a number.
  auto shown = [&](int count) { return count == kMaxCount ? T("Max Count Reached!") : std::to_string(count); };
  for (const TRowPlan& row : plan) {
    if (row.tested.empty()) {
      table.AddRow(row.shown, {row.shown, "", ""});
      continue;
    }
    // The two tests run one after the other, and the first has released its handles before the
    // second starts, so neither lowers the other's count.
    const int writeCount = TestFileHandlesInFreshFolder(true, row.tested, kMaxCount);
    const int readCount = TestFileHandlesInFreshFolder(false, row.tested, kMaxCount);
    table.AddRow(row.shown, {row.shown, shown(readCount), shown(writeCount)});
  }
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(table.GetHtml());
  ResultString = BuildPage();
}

}  // namespace vexo
