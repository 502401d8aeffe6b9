// How the stop of the server sees the requests it waits for: only those that write are
// named, by what their transport described, in a form a client cannot use to forge log
// lines; and the stop's bounded waits for the writing requests and for all of them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/RequestCancel.h"
#include "testkit/Gate.h"

namespace vexo {
namespace {

// A request on a thread of its own that stays in its scope until ended.
class TRunningScope {
 public:
  TRunningScope(const std::string& method, const std::string& path, const std::string& user, bool write)
      : token_(std::make_shared<TRequestCancel>()) {
    token_->Describe(method, path);
    if (!user.empty()) token_->SetUser(user);
    thread_ = std::thread([this, write] {
      TCancelScope scope(token_);
      if (write) BeginRequestWrite();
      gate_.Pass();
    });
    gate_.WaitArrived();
  }
  ~TRunningScope() { End(); }
  void End() {
    gate_.Open();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<TRequestCancel> token_;
  testkit::TGate gate_;
  std::thread thread_;
};

TEST(RequestDescription, OnlyWritingRequestsAreNamedAndTheirTextsCannotForgeLogLines) {
  struct TCase {
    std::string method, path, user;
    std::string wantMethod, wantPath, wantUser;
  };
  const std::vector<TCase> cases = {
      {"POST", "/pacs/realeditstudy", "editor", "POST", "/pacs/realeditstudy", "editor"},
      // A line break in the path would begin a forged line of the log.
      {"GET", "/x\r\n12:00:00 [Error] forged", "", "GET", "/x??12:00:00 [Error] forged", ""},
      {"GET\x1b[31m", "/y", "ma\nllory\x7f", "GET?[31m", "/y", "ma?llory?"},
      {"PUT", "/" + std::string(500, 'a'), std::string(100, 'u'), "PUT", "/" + std::string(199, 'a') + "...",
       std::string(64, 'u') + "..."},
  };
  TRunningScope reader("GET", "/reader", "someone", false);
  std::vector<std::unique_ptr<TRunningScope>> writers;
  for (const auto& c : cases) writers.push_back(std::make_unique<TRunningScope>(c.method, c.path, c.user, true));

  EXPECT_EQ(WritingRequests(), static_cast<int>(cases.size()));
  std::vector<TRunningRequest> named = DescribeWritingRequests();
  ASSERT_EQ(named.size(), cases.size());
  for (const auto& c : cases) {
    bool found = false;
    for (const auto& r : named)
      if (r.Method == c.wantMethod && r.Path == c.wantPath && r.User == c.wantUser) found = true;
    EXPECT_TRUE(found) << c.wantMethod << " " << c.wantPath << " " << c.wantUser;
  }
  for (const auto& r : named) EXPECT_NE(r.Path, "/reader");
  // Oldest first.
  for (size_t i = 1; i < named.size(); ++i) EXPECT_GE(named[i - 1].RunningMs, named[i].RunningMs);

  // The bounded waits: neither returns true while a request it waits for runs.
  EXPECT_FALSE(WaitForWritingRequests(1));
  for (auto& w : writers) w->End();
  EXPECT_TRUE(WaitForWritingRequests(1));
  EXPECT_TRUE(DescribeWritingRequests().empty());
  EXPECT_FALSE(WaitForAllRequests(1));  // the reader is still in its scope
  reader.End();
  EXPECT_TRUE(WaitForAllRequests(1));
}

}  // namespace
}  // namespace vexo
