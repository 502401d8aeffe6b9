// The server program killed (SIGKILL) while the PACS page moves a series of 200 objects
// to another patient, then started again: before anything serves, the series is whole
// at its source and nothing of it is left at the destination, and no stored file is
// without its row nor a row without its file; the move done again then copies every
// object once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/server/ProgramProcess.h"
#include "testkit/storage/DiskStore.h"
#include "testkit/storage/StoredNames.h"
#include "testkit/web/CurlAnswer.h"
#include "web/HttpUtils.h"

namespace vexo {
namespace seriesmovekill {
namespace {

namespace fs = std::filesystem;
using testkit::ShellQuote;

constexpr int kObjects = 200;
const std::string kStudy = "1.2.826.0.1.3680043.2.1143.55.109";
const std::string kMR = "/usr/lib/python3/dist-packages/pydicom/data/test_files/MR_small.dcm";

// The program's state as the test reads it in its database while it is not running.
struct TMoveState {
  int sourceRows = 0;                  // instance rows of the moved series
  std::map<std::string, int> copies;   // the destination's other series: their instance rows
  std::vector<std::string> strays;     // files without rows and rows without files (DELETE aside)
};

TMoveState ReadState(servertest::TProgram& program, const testkit::TTempDir& dir, const std::string& destPatient,
                     const std::string& destSeries) {
  TMoveState state;
  auto db = program.OpenDatabase();
  state.sourceRows = static_cast<int>(
      db->SelectDatasets("select id from DICOMINSTAN where dcm20000E = :0", {kStudy + ".1"}, 10 * kObjects)->Count());
  auto series = db->SelectDatasets(
      "select se.dcm20000E, count(i.id) from DICOMSERIES se inner join STUDY st on (st.dcm20000D = se.dcm20000D) "
      "left join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) where st.SERVERPATID = :0 and se.dcm20000E <> :1 "
      "group by se.dcm20000E",
      {destPatient, destSeries}, 100);
  for (size_t i = 0; i < series->Count(); ++i)
    state.copies[series->GetItem(i).GetItem(0).GetAsString()] =
        static_cast<int>(series->GetItem(i).GetItem(1).GetAsInteger());
  TStorageControler storage;
  storagetest::AddDiskStore(storage, dir / "storage");
  const std::string root = dir / "storage";
  for (const std::string& name : storagetest::NamesWithoutRows(*db, storage, root))
    if (name.rfind("folder ", 0) != 0 && name.find(root + "/DELETE/") == std::string::npos)
      state.strays.push_back(name);
  return state;
}

// The stored files below the patient's folders (its record id is a folder name).
int FilesOfPatient(const testkit::TTempDir& dir, const std::string& patient) {
  int files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir / "storage", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    files += it->is_regular_file(ec) && it->path().string().find("/" + patient + "/") != std::string::npos;
  return files;
}

TEST(SeriesMoveKill, AMoveKilledWhileItCopiesIsTakenBackAtTheNextStartAndThenCopiesOnce) {
  VEXO_REQUIRE_TOOL("storescu", "echoscu", "curl");
  VEXO_REQUIRE_DATA(kMR);
  testkit::TTempDir dir;
  const int webPort = testkit::ReservePort();
  servertest::TProgram program(dir, testkit::ReservePort(), "",
                               "  <Web>\n    <Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(webPort) +
                                   "\"/>\n  </Web>\n");
  program.KeepEventLog();
  bool up = false;             // the program runs (started by the test, not yet stopped or killed)
  struct TShowLogOnFailure {  // the end of what the program said, to read a failure
    servertest::TProgram& program;
    bool& up;
    ~TShowLogOnFailure() {
      if (up) program.StopWithin(60000);
      if (!::testing::Test::HasFailure()) return;
      const std::string text = testkit::ReadFile(program.EventLog());
      std::fprintf(stderr, "--- the program's event log (end)\n%s\n",
                   text.substr(text.size() > 6000 ? text.size() - 6000 : 0).c_str());
    }
  } showLog{program, up};
  ASSERT_EQ(testkit::InstallData(dir / "data").exitCode, 0);
  fs::copy_file(dbtest::CurrentDatabaseTemplate(true), program.Database());
  ASSERT_EQ(program.Run("--add-node STORESCU 127.0.0.1"), "");
  {
    auto db = program.OpenDatabase();
    dbtest::AddPersonAccount(*db, "mover", {"web_access", "pacs_fullread", "web_pacsadmin"},
                             {{"pacsaccept.terms", "true"}});
  }
  // DOE^JOHN's series of 200 objects, and MR_small's patient to move it to.
  ::mkdir((dir / "in").c_str(), 0700);
  for (int i = 1; i <= kObjects; ++i) {
    auto object = retrievetest::MakeCTObject(kStudy, i, 64);
    testkit::WriteFile(dir / ("in/" + std::to_string(i) + ".dcm"),
                       std::string(reinterpret_cast<const char*>(object->Memory()), object->GetSize()));
  }
  up = program.Start();
  ASSERT_TRUE(up) << testkit::ReadFile(program.LogFile());
  auto stored = testkit::RunCommand(program.Peer("storescu", "STORESCU") + " -v +sd " + ShellQuote(dir / "in") + " " +
                                    ShellQuote(kMR) + " 2>&1");
  ASSERT_EQ(servertest::AnsweredAsStored(stored.output).size(), static_cast<size_t>(kObjects + 1))
      << stored.output.substr(0, 3000);
  up = false;
  ASSERT_TRUE(program.StopWithin(60000));
  std::string destPatient, destSeries;
  {
    auto db = program.OpenDatabase();
    auto row = db->SelectDatasets("select st.SERVERPATID, se.dcm20000E from DICOMSERIES se inner join STUDY st on "
                                  "(st.dcm20000D = se.dcm20000D) where st.dcm20000D <> :0",
                                  {kStudy}, 10);
    ASSERT_EQ(row->Count(), 1u);
    destPatient = row->GetItem(0).GetItem(0).GetAsString();
    destSeries = row->GetItem(0).GetItem(1).GetAsString();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(webPort) + "/";
  const std::string move = "pacs/realmove?seruid=" + UrlEncode(kStudy + ".1") + "&destserverpatid=" + destPatient;

  // The move, killed once a tenth of the copies are stored.
  up = program.Start();
  ASSERT_TRUE(up) << testkit::ReadFile(program.LogFile());
  const std::string cookie = webtest::LoginCookie(base, "mover");
  const pid_t request = servertest::Spawn("exec curl -s -o /dev/null --max-time 120 -H " +
                                          ShellQuote("Cookie: vexoserverid=" + cookie) + " " +
                                          ShellQuote(base + move));
  const bool copying = testkit::WaitUntil([&] { return FilesOfPatient(dir, destPatient) > 1 + kObjects / 10; }, 120000);
  program.Kill();
  up = false;
  servertest::Wait(request);
  ASSERT_TRUE(copying) << "no copy was stored";
  const TMoveState killed = ReadState(program, dir, destPatient, destSeries);
  ASSERT_EQ(killed.copies.size(), 1u);
  ASSERT_LT(killed.copies.begin()->second, kObjects) << "the kill came after the copy";
  EXPECT_EQ(killed.sourceRows, kObjects);

  // Started again: the copy is taken back before anything serves.
  up = program.Start();
  ASSERT_TRUE(up) << testkit::ReadFile(program.LogFile());
  up = false;
  ASSERT_TRUE(program.StopWithin(60000));
  const TMoveState started = ReadState(program, dir, destPatient, destSeries);
  EXPECT_EQ(started.sourceRows, kObjects);
  EXPECT_EQ(started.copies, (std::map<std::string, int>{}));
  EXPECT_EQ(started.strays, std::vector<std::string>());
  // Settled before the listeners opened.
  const std::string log = testkit::ReadFile(program.EventLog());
  const size_t settled = log.find("Settled the move to patient " + destPatient);
  ASSERT_NE(settled, std::string::npos) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  const size_t began = log.rfind("Server starting...", settled);
  ASSERT_NE(began, std::string::npos);
  for (const char* listener : {"Activated web server.", "Activated dicom server.", "Activated hl7 server."})
    EXPECT_EQ(log.substr(began, settled - began).find(listener), std::string::npos) << listener;

  // The move done again copies every object once, and the source goes.
  up = program.Start();
  ASSERT_TRUE(up) << testkit::ReadFile(program.LogFile());
  const webtest::TAnswer done = webtest::GetWithCookie(base, move, webtest::LoginCookie(base, "mover"));
  EXPECT_NE(PercentDecode(done.Header("location")).find("successfully moved"), std::string::npos)
      << done.Header("location");
  up = false;
  ASSERT_TRUE(program.StopWithin(60000));
  const TMoveState moved = ReadState(program, dir, destPatient, destSeries);
  EXPECT_EQ(moved.sourceRows, 0);
  ASSERT_EQ(moved.copies.size(), 1u);
  EXPECT_EQ(moved.copies.begin()->second, kObjects);
  EXPECT_EQ(moved.strays, std::vector<std::string>());
}

}  // namespace
}  // namespace seriesmovekill
}  // namespace vexo
