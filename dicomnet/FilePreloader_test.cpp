// The file preloader over a store kept in memory: order, look-ahead bound,
// files that cannot be loaded, large files streamed from disk.
#include "dicomnet/FilePreloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/Log.h"
#include "testkit/ReadOnlyFileStore.h"

namespace vexo {
namespace {

// A store whose files are texts in memory; "big" files only report a size.
class TMemoryFileStore : public testkit::TReadOnlyFileStore {
 public:
  // The scheme set here is the prefix in the URLs of these tests: "mem:f0" leads to the key "f0"
  // in the maps.
  TMemoryFileStore() { SetScheme("mem"); }
  std::map<std::string, std::string> files;
  std::map<std::string, int64_t> bigFiles;
  std::atomic<int> loads{0}, taken{0}, maxAhead{0};
  std::atomic<int> memoryReads{0}, fileReads{0};

  int64_t GetFileSize(const std::string& part) override {
    // Counts files whose loading has begun but which the test has not yet counted as taken. With 5
    // loads begun and 2 taken, ahead is 3.
    int ahead = ++loads - taken;
    if (ahead > maxAhead) maxAhead = ahead;
    if (bigFiles.count(part)) return bigFiles[part];
    auto it = files.find(part);
    // A key in neither map fails at the size query, which is how the tests produce a missing file.
    if (it == files.end()) throw EVexoException("no such file");
    return static_cast<int64_t>(it->second.size());
  }
  std::unique_ptr<std::istream> GetFileStream(const std::string& part) override {
    ++fileReads;
    return std::make_unique<std::istringstream>("file:" + part);
  }
  std::unique_ptr<std::stringstream> GetMemoryStream(const std::string& part) override {
    ++memoryReads;
    // A key without a text, such as a big file, answers with a "memory:" prefix, so a test can
    // tell from the content which of the two stream methods served it.
    return std::make_unique<std::stringstream>(files.count(part) ? files[part] : "memory:" + part);
  }
};

std::string Text(std::istream& s) { return std::string(std::istreambuf_iterator<char>(s), {}); }

struct TFixture {
  TStorageControler storage;
  TMemoryFileStore* store;
  TFixture() {
    auto s = std::make_unique<TMemoryFileStore>();
    // The raw pointer is fetched before the move, because s is null afterwards. The storage owns
    // the store, so the pointer is valid only as long as the fixture's storage keeps it.
    store = s.get();
    storage.AddFileStore(std::move(s));
  }
};

TEST(FilePreloader, DeliversEveryFileInOrderWithAtMostThreeAhead) {
  TFixture f;
  TFilePreloader preloader(f.storage, 3);
  for (int i = 0; i < 10; ++i) {
    f.store->files["f" + std::to_string(i)] = "content " + std::to_string(i);
    preloader.AddFile("mem:f" + std::to_string(i));
  }
  preloader.Start();
  EXPECT_THROW(preloader.AddFile("mem:late"), EVexoException);
  int i = 0;
  while (!preloader.IsDone()) {
    std::string url;
    auto stream = preloader.GetNext(url);
    // Counted after GetNext has returned, so a file being handed over still counts as ahead in the
    // store's figures.
    ++f.store->taken;
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(url, "mem:f" + std::to_string(i));
    EXPECT_EQ(Text(*stream), "content " + std::to_string(i));
    ++i;
  }
  EXPECT_EQ(i, 10);
  EXPECT_LE(f.store->maxAhead.load(), 4);  // three held plus the one being loaded
  // Filled beforehand to show that GetNext past the end also empties the URL.
  std::string url = "x";
  EXPECT_EQ(preloader.GetNext(url), nullptr);
  EXPECT_EQ(url, "");
}

TEST(FilePreloader, AMissingFileComesOutEmptyWithWarningsAndTheRestFollows) {
  auto warnings = [] {
    std::vector<std::string> lines;
    ServerLog().GetAllLogLines(lines);
    int n = 0;
    for (const auto& l : lines)
      if (l.find("[FilePreloader] Unable to load file 'mem:missing'") != std::string::npos) ++n;
    return n;
  };
  // The log may already hold such lines from earlier runs in the same process, so the test
  // compares the difference and not the total.
  const int before = warnings();
  TFixture f;
  f.store->files["a"] = "A";
  f.store->files["c"] = "C";
  TFilePreloader preloader(f.storage, 3);
  for (const char* u : {"mem:a", "mem:missing", "mem:c"}) preloader.AddFile(u);
  preloader.Start();
  std::vector<std::pair<std::string, bool>> got;
  while (!preloader.IsDone()) {
    std::string url;
    auto s = preloader.GetNext(url);
    got.emplace_back(url, s != nullptr);
  }
  // The failed file keeps its place: its URL comes out between the other two, with a null stream.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"mem:a", true}, {"mem:missing", false}, {"mem:c", true}}));
  EXPECT_EQ(warnings() - before, 2);
}

TEST(FilePreloader, FilesOfFiftyMebibytesAreStreamedFromDisk) {
  TFixture f;
  // The two sizes sit on either side of the limit: exactly kStreamFromDiskSize goes through
  // GetFileStream, one byte less through GetMemoryStream.
  f.store->bigFiles["big"] = TFilePreloader::kStreamFromDiskSize;
  f.store->bigFiles["almost"] = TFilePreloader::kStreamFromDiskSize - 1;
  TFilePreloader preloader(f.storage, 3);
  preloader.AddFile("mem:big");
  preloader.AddFile("mem:almost");
  preloader.Start();
  std::string url;
  EXPECT_EQ(Text(*preloader.GetNext(url)), "file:big");
  EXPECT_EQ(Text(*preloader.GetNext(url)), "memory:almost");
  EXPECT_TRUE(preloader.IsDone());
}

TEST(FilePreloader, WithoutFilesItIsDoneAtOnce) {
  TFixture f;
  TFilePreloader preloader(f.storage, 3);
  // An empty list counts as done even before Start, so the loop form used above would not run at
  // all.
  EXPECT_TRUE(preloader.IsDone());
  preloader.Start();
  std::string url;
  EXPECT_EQ(preloader.GetNext(url), nullptr);
}

}  // namespace
}  // namespace vexo
