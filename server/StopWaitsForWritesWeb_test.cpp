// The stop of the running server and a page that writes in several steps: the page
// has begun to write, so the stop's cancel does not reach it, and the stop waits for
// its end beyond the web listener's own wait for its workers, before the storage and
// the database go. Its later steps are written and its answer is its own.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Log.h"
#include "db/DBInterface.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/CurlAnswer.h"
#include "web/WebServer.h"

namespace vexo {
namespace {

// What the test and its page share: the page says when its first row is written and
// waits until the test lets it write the second one.
struct TWriteGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool firstWritten = false;
  bool released = false;
};

// A group row named name; whether it was written.
bool WriteGroup(TDBInterface& db, const std::string& name) {
  auto row = db.CreateDataset("USERGROUPS");
  if (!row) return false;
  row->FieldByName("name")->SetAsString(name);
  return db.InsertDataset("USERGROUPS", *row);
}

class TTwoStepWritePage : public TDynamicHtmlObject {
 public:
  TTwoStepWritePage(TDynamicHtmlObject* root, TWriteGate& gate) : TDynamicHtmlObject(root), gate_(gate) {}
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string&) override {
    ResultType = hrString;
    ContentType = "text/plain";
    const bool first = WriteGroup(*DB, "first step");
    {
      std::unique_lock<std::mutex> lock(gate_.mutex);
      gate_.firstWritten = true;
      gate_.changed.notify_all();
      gate_.changed.wait(lock, [&] { return gate_.released; });
    }
    const bool second = first && WriteGroup(*DB, "second step");
    ResultString = second ? "both steps written" : "cut between the steps";
    HttpStatus = second ? htOK : htInternalServerError;
    return heNone;
  }

 private:
  TWriteGate& gate_;
};

// Whether the log has text in a line after the first one that holds marker.
bool LoggedAfter(const std::string& marker, const std::string& text) {
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);  // newest first
  bool seen = false;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (seen && line->find(text) != std::string::npos) return true;
    seen = seen || line->find(marker) != std::string::npos;
  }
  return false;
}

TEST(StopWaitsForWritesTest, APageThatWritesEndsItsStepsBeforeTheDatabaseCloses) {
  VEXO_REQUIRE_TOOL("curl");
  TWriteGate gate;
  WebPageFamilies().Register("twostepwrite", [&gate](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TTwoStepWritePage>(root, gate);
  });
  struct TUnregister {
    ~TUnregister() { WebPageFamilies().Unregister("twostepwrite"); }
  } unregister;
  servertest::TWebTestServer server{"stopwrites", false, "", false};
  ASSERT_TRUE(server.Start());
  dbtest::AddPersonAccount(server.DB(), "clerk", {"web_access"});
  const std::string cookie = webtest::LoginCookie(server.base, "clerk");
  ASSERT_FALSE(cookie.empty());
  // The listener waits this long for its workers, far less than the page takes.
  server.thread->Server()->WebServers()[0]->SetStopTimeout(50);
  const std::string marker = "Two-step write: the stop begins.";

  webtest::TAnswer answer;
  std::thread client([&] { answer = webtest::GetWithCookie(server.base, "twostepwrite", cookie); });
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.firstWritten; }));
  }
  ServerLog().Info(marker);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.thread->Terminate();
    server.thread->WaitFor();
    stopped = true;
  });
  // The page goes on once the stop waits for it, or once the database is gone (which
  // cuts its second step): whichever the log says first.
  auto logged = [&](const std::string& text) { return LoggedAfter(marker, text); };
  const bool waited = testkit::WaitUntil(
      [&] { return logged("Waiting for 1 requests that are writing.") || logged("Stopped database."); }, 60000);
  EXPECT_TRUE(waited);
  EXPECT_FALSE(stopped.load());
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.released = true;
    gate.changed.notify_all();
  }
  client.join();
  stopper.join();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "both steps written");
  EXPECT_TRUE(logged("Waiting for 1 requests that are writing."));
  EXPECT_FALSE(server.thread->Failed());

  // Both rows are in the database the stop left.
  auto db = dbtest::OpenFacade(server.dir / "data/stopwrites.fdb");
  for (const char* name : {"first step", "second step"})
    EXPECT_TRUE(db->DatasetExists("USERGROUPS", {"name"}, {name})) << name;
}

}  // namespace
}  // namespace vexo
