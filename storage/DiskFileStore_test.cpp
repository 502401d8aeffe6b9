#include "storage/DiskFileStore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/FileUtils.h"
#include "base/StorageControler.h"
#include "testkit/TestKit.h"

using namespace vexo;
using testkit::ReadFile;
using testkit::TTempDir;
using testkit::WriteFile;
namespace fs = std::filesystem;

namespace {

// A clock that moves on by a fixed step every time it is read.
class TSteppingClock : public TClock {
 public:
  TSteppingClock(TDateTime start, double stepSeconds) : now_(start), step_(stepSeconds / kSecsPerDay) {}
  TDateTime Now() const override {
    TDateTime t = now_;
    now_ += step_;
    return t;
  }

 private:
  mutable TDateTime now_;
  double step_;
};

// Serves a number of bytes, then fails as a broken device or socket would.
class TFailingBuf : public std::streambuf {
 public:
  explicit TFailingBuf(size_t goodBytes) : data_(goodBytes, 'x') {}
  int_type underflow() override {
    if (served_) throw std::runtime_error("read error");
    served_ = true;
    setg(data_.data(), data_.data(), data_.data() + data_.size());
    return traits_type::to_int_type(data_[0]);
  }
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
    return off == 0 && dir == std::ios::beg ? pos_type(0) : pos_type(-1);
  }
  pos_type seekpos(pos_type pos, std::ios::openmode m) override { return seekoff(pos, std::ios::beg, m); }

 private:
  std::string data_;
  bool served_ = false;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(root))
    names.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

class DiskFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root1 = tmp / "store1";
    root2 = tmp / "store2";
    fs::create_directories(root1);
    fs::create_directories(root2);
    store.SetPath(root1);
    store.SetPathID("0001");
    store.AddRoot("0001", root1);
    store.AddRoot("0002", root2 + "/");
    store.SetClock(clock);
    store.SetStampRetryDelay(std::chrono::milliseconds(0));
  }
  // A store of root1 as area "0001", registered in the controller, as callers reach it.
  void AddStore(TStorageControler& ctl) {
    auto owned = std::make_unique<TDiskFileStore>();
    owned->SetPath(root1);
    owned->SetPathID("0001");
    owned->AddRoot("0001", root1);
    ctl.AddFileStore(std::move(owned));
  }
  bool Store(const std::string& part, const std::string& name, const std::string& data) {
    std::istringstream in(data);
    return store.StoreStream(in, part, name);
  }
  TTempDir tmp;
  std::string root1, root2;
  TSteppingClock clock{EncodeDateTime(2026, 3, 4, 12, 0, 0, 0), 0.6};
  TDiskFileStore store;
};

}  // namespace

TEST_F(DiskFileStoreTest, ResolvesOnlyBelowKnownRoots) {
  struct {
    const char* part;
    std::string local;  // "" for refused
  } cases[] = {
      {"{P:0001}A/B/", root1 + "/A/B/"},
      {"{P:0002}A/1.dcm", root2 + "/A/1.dcm"},
      {"{P:0001}A\\B\\1.dcm", root1 + "/A/B/1.dcm"},
      {"{P:0001}", root1 + "/"},
      {"{P:0001}/etc/passwd", root1 + "/etc/passwd"},  // an absolute path stays below the root
      {"{P:0001}A//./B", root1 + "/A/B"},
      {"{P:0001}../x", ""},
      {"{P:0001}A/../../x", ""},
      {"{P:0001}A\\..\\..\\x", ""},
      {"{P:0001}..", ""},
      {"{P:9999}A/1.dcm", ""},  // unknown path identifier
      {"{P:0001", ""},
      {"(P:0001)A", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(store.ResolveLocalPath(c.part), c.local) << c.part;
  EXPECT_EQ(store.ResolveLocalPath(std::string("{P:0001}A/..\0/x", 14)), "");  // NUL inside
  EXPECT_EQ(store.GetLocalFileName("{P:0001}A/B/"), root1 + "/A/B/");
  EXPECT_EQ(store.Path(), root1 + "/");
}

TEST_F(DiskFileStoreTest, BuildURLAndController) {
  EXPECT_EQ(store.BuildURL(""), "file:{P:0001}/");
  EXPECT_EQ(store.BuildURL("A/ADAMS/P1/1.2.3/1.2.3.4"), "file:{P:0001}A/ADAMS/P1/1.2.3/1.2.3.4/");
  EXPECT_EQ(store.BuildURL("A/"), "file:{P:0001}A/");
  EXPECT_EQ(store.BuildURL(std::string("A\0B", 3)), "file:{P:0001}A%00B/");

  // Through the controller, as every caller uses the store.
  TStorageControler ctl;
  AddStore(ctl);
  std::string url = ctl.BuildURL("A/ADAMS/P1/1.2.3/1.2.3.4");
  EXPECT_EQ(url.substr(8, 4), "0001");  // characters 9 to 12 are the path identifier
  std::istringstream in("DICM");
  ASSERT_TRUE(ctl.StoreStream(in, url, "1.2.3.4.5.dcm"));
  EXPECT_EQ(ctl.GetFileSize(url + "1.2.3.4.5.dcm"), 4);
  EXPECT_EQ(ReadFile(root1 + "/A/ADAMS/P1/1.2.3/1.2.3.4/1.2.3.4.5.dcm"), "DICM");
  auto s = ctl.GetFileStream(url + "1.2.3.4.5.dcm");
  ASSERT_TRUE(s);
  std::string read((std::istreambuf_iterator<char>(*s)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read, "DICM");
  auto m = ctl.GetMemoryStream(url + "1.2.3.4.5.dcm");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "DICM");
  EXPECT_EQ(m->tellp(), 4);  // positioned after the last byte
}

// The files of a series folder moved into another, as a series row that went in a join
// of two rows of one series hands its files to the row kept: each file under its name,
// none that the target holds replaced (it stays in the source, which then stays too).
TEST_F(DiskFileStoreTest, AFolderHandsItsFilesToAnotherWithoutReplacingOne) {
  TStorageControler ctl;
  AddStore(ctl);
  for (const char* name : {"1.dcm", "2.dcm"}) {
    std::istringstream in(std::string("went ") + name);
    ASSERT_TRUE(ctl.StoreStream(in, "file:{P:0001}P1/S/", name));
  }
  std::istringstream kept("kept 3.dcm");
  ASSERT_TRUE(ctl.StoreStream(kept, "file:{P:0001}P2/S/", "3.dcm"));
  EXPECT_TRUE(ctl.MoveFolderFiles("file:{P:0001}P1/S/", "file:{P:0001}P2/S/"));
  EXPECT_EQ(ListTree(root1 + "/P2/S"), (std::vector<std::string>{"1.dcm", "2.dcm", "3.dcm"}));
  EXPECT_EQ(ReadFile(root1 + "/P2/S/1.dcm"), "went 1.dcm");
  EXPECT_FALSE(fs::exists(root1 + "/P1/S"));
  EXPECT_TRUE(ctl.MoveFolderFiles("file:{P:0001}P1/S/", "file:{P:0001}P2/S/"));  // nothing left to move

  std::istringstream twice("went 3.dcm");
  ASSERT_TRUE(ctl.StoreStream(twice, "file:{P:0001}P3/S/", "3.dcm"));
  EXPECT_FALSE(ctl.MoveFolderFiles("file:{P:0001}P3/S/", "file:{P:0001}P2/S/"));
  EXPECT_EQ(ReadFile(root1 + "/P2/S/3.dcm"), "kept 3.dcm");
  EXPECT_EQ(ReadFile(root1 + "/P3/S/3.dcm"), "went 3.dcm");
}

// What such a move leaves behind, when every file left is a second copy of one the
// target holds (an object stored on two servers), goes whole to the DELETE area; a
// folder that still holds another file stays as it is.
TEST_F(DiskFileStoreTest, AFolderLeftWithOnlyCopiesOfTheTargetsFilesGoesToTheDeleteArea) {
  TStorageControler ctl;
  AddStore(ctl);
  auto store = [&](const std::string& folder, const std::string& name) {
    std::istringstream in(folder + name);
    ASSERT_TRUE(ctl.StoreStream(in, "file:{P:0001}" + folder, name));
  };
  store("P2/S/", "1.dcm");
  store("P2/S/", "2.dcm");
  store("P1/S/", "1.dcm");
  store("P1/S/", "2.dcm");
  store("P3/S/", "1.dcm");
  store("P3/S/", "9.dcm");
  EXPECT_EQ(ctl.DeleteCopiesHeldIn("file:{P:0001}P3/S/", "file:{P:0001}P2/S/"), std::vector<std::string>());
  EXPECT_EQ(ListTree(root1 + "/P3/S"), (std::vector<std::string>{"1.dcm", "9.dcm"}));
  EXPECT_EQ(ctl.DeleteCopiesHeldIn("file:{P:0001}P1/S/", "file:{P:0001}P2/S/"),
            (std::vector<std::string>{"file:{P:0001}P1/S/1.dcm", "file:{P:0001}P1/S/2.dcm"}));
  EXPECT_FALSE(fs::exists(root1 + "/P1/S"));
  EXPECT_EQ(ReadFile(root1 + "/DELETE/P1/S/1.dcm"), "P1/S/1.dcm");
  EXPECT_EQ(ReadFile(root1 + "/P2/S/1.dcm"), "P2/S/1.dcm");
}

TEST_F(DiskFileStoreTest, StoreStreamWritesOnce) {
  ASSERT_TRUE(Store("{P:0001}A/B/", "1.dcm", "first"));
  std::string file = root1 + "/A/B/1.dcm";
  EXPECT_EQ(ReadFile(file), "first");
  EXPECT_EQ(ModeOf(file), 0640u);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(root1 + "/A/B"), 0750u & ~mask);
  EXPECT_EQ(store.GetFileSize("{P:0001}A/B/1.dcm"), 5);
  EXPECT_EQ(store.GetFileSize("{P:0001}A/B/"), -1);  // a folder is no file
  EXPECT_EQ(store.GetFileSize("{P:0001}A/B/none.dcm"), -1);
  EXPECT_EQ(store.GetFileStream("{P:0001}A/B/none.dcm"), nullptr);
  EXPECT_THROW(store.GetMemoryStream("{P:0001}A/B/none.dcm"), EFOpenError);
  EXPECT_THROW(store.GetMemoryStream("{P:9999}A/B/1.dcm"), EFOpenError);

  // A stored file is never overwritten.
  EXPECT_FALSE(Store("{P:0001}A/B/", "1.dcm", "second"));
  EXPECT_EQ(ReadFile(file), "first");
  EXPECT_FALSE(Store("{P:0001}A/B/", "", "x"));
  EXPECT_EQ(ListTree(root1), (std::vector<std::string>{"A/", "A/B/", "A/B/1.dcm"}));  // no temporary left

  // A large object is copied whole (several copy blocks).
  std::string big(3 * TDurableFile::kBlockSize + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  ASSERT_TRUE(Store("{P:0002}C/", "big.dcm", big));
  EXPECT_EQ(ReadFile(root2 + "/C/big.dcm"), big);
}

TEST_F(DiskFileStoreTest, FailedWriteLeavesNothing) {
  TFailingBuf buf(1000);
  std::istream in(&buf);
  EXPECT_FALSE(store.StoreStream(in, "{P:0001}A/", "1.dcm"));
  EXPECT_EQ(ListTree(root1), std::vector<std::string>{"A/"});
  EXPECT_TRUE(Store("{P:0001}A/", "1.dcm", "retry"));  // a retry is not refused
  EXPECT_EQ(ReadFile(root1 + "/A/1.dcm"), "retry");

  TFailingBuf buf2(10);
  std::istream in2(&buf2);
  EXPECT_FALSE(store.ReplaceFile(in2, "{P:0001}A/1.dcm"));
  EXPECT_EQ(ReadFile(root1 + "/A/1.dcm"), "retry");
  EXPECT_EQ(ListTree(root1), (std::vector<std::string>{"A/", "A/1.dcm"}));  // nothing moved aside
}

TEST_F(DiskFileStoreTest, ConcurrentStoresOfOneNameLeaveOneFile) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    std::string dir = "{P:0001}R" + std::to_string(round) + "/";
    std::atomic<int> winners{0}, winner{-1};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::istringstream in(std::string(100000, static_cast<char>('a' + t)));
        if (store.StoreStream(in, dir, "1.dcm")) {
          ++winners;
          winner = t;
        }
      });
    for (auto& th : threads) th.join();
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(ReadFile(root1 + "/R" + std::to_string(round) + "/1.dcm"),
              std::string(100000, static_cast<char>('a' + winner)));
    EXPECT_EQ(ListTree(root1 + "/R" + std::to_string(round)), std::vector<std::string>{"1.dcm"});
  }
}

// Moves publish without replacing: onto a taken name the move fails and both the
// stored file and the local file stay as they were (on one file system and, where
// one is at hand, across two); of concurrent moves onto one name exactly one wins.
TEST_F(DiskFileStoreTest, MovesNeverReplaceAStoredFile) {
  std::vector<std::string> sources = {tmp / "spool"};
  struct stat a {}, b {};
  if (::stat("/dev/shm", &a) == 0 && ::stat(root1.c_str(), &b) == 0 && a.st_dev != b.st_dev)
    sources.push_back("/dev/shm/vexo-taken-" + std::to_string(::getpid()));
  ASSERT_TRUE(Store("{P:0001}T/", "1.dcm", "stored"));
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    WriteFile(source, "spooled");
    EXPECT_FALSE(store.MoveFileToStore(source, "{P:0001}T/1.dcm"));
    EXPECT_EQ(ReadFile(root1 + "/T/1.dcm"), "stored");
    EXPECT_EQ(ReadFile(source), "spooled");
    EXPECT_EQ(ListTree(root1 + "/T"), std::vector<std::string>{"1.dcm"});  // no temporary file left
    ::unlink(source.c_str());
  }

  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string dir = "R" + std::to_string(round);
    std::atomic<int> winners{0}, winner{-1};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      std::string local = tmp / (dir + "-" + std::to_string(t));
      WriteFile(local, std::string(1000, static_cast<char>('a' + t)));
      threads.emplace_back([&, t, local] {
        if (store.MoveFileToStore(local, "{P:0001}" + dir + "/1.dcm")) {
          ++winners;
          winner = t;
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(ReadFile(root1 + "/" + dir + "/1.dcm"), std::string(1000, static_cast<char>('a' + winner)));
    for (int t = 0; t < kThreads; ++t)  // the losers keep their files
      EXPECT_EQ(fs::exists(tmp / (dir + "-" + std::to_string(t))), t != winner);
  }
}

TEST_F(DiskFileStoreTest, EscapeAttemptsAreRefused) {
  std::string outside = tmp / "outside";
  const char* parts[] = {"{P:0001}../", "{P:0001}A/../../", "{P:0001}..\\", "{P:9999}A/"};
  for (const char* part : parts) {
    SCOPED_TRACE(part);
    EXPECT_FALSE(Store(part, "outside", "x"));
    std::istringstream in("x");
    EXPECT_FALSE(store.ReplaceFile(in, std::string(part) + "outside"));
    EXPECT_FALSE(store.DeleteFile(part));
    EXPECT_FALSE(store.DeleteDirectory(part));
    EXPECT_FALSE(store.CopyFile("{P:0001}A/x", std::string(part) + "outside"));
    EXPECT_EQ(store.GetLocalFileName(part), "");
  }
  EXPECT_FALSE(Store("{P:0001}A/", "../../outside", "x"));  // the file name is checked as well
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists("outside"));  // nothing relative to the working directory
  // The area's root itself is never deleted or moved.
  EXPECT_FALSE(store.DeleteFile("{P:0001}"));
  EXPECT_FALSE(store.DeleteDirectory("{P:0001}/"));
  EXPECT_TRUE(fs::is_directory(root1));
}

TEST_F(DiskFileStoreTest, ReplaceFileKeepsOldVersionsWithTimeStamps) {
  std::istringstream none("x");
  EXPECT_FALSE(store.ReplaceFile(none, "{P:0001}A/1.dcm"));  // no current file: nothing written
  EXPECT_TRUE(ListTree(root1).empty());

  ASSERT_TRUE(Store("{P:0001}A/", "1.dcm", "v0"));
  for (int i = 1; i <= 3; ++i) {
    std::istringstream in("v" + std::to_string(i));
    ASSERT_TRUE(store.ReplaceFile(in, "{P:0001}A/1.dcm")) << i;
  }
  EXPECT_EQ(ReadFile(root1 + "/A/1.dcm"), "v3");
  EXPECT_EQ(ModeOf(root1 + "/A/1.dcm"), 0640u);
  // The clock reads 12:00:00.0 for the second replacement; the third finds that
  // stamp taken at 12:00:00.6 and takes the next reading, 12:00:01.2.
  std::string base = root1 + "/DELETE/A/1.dcm";
  EXPECT_EQ(ReadFile(base), "v0");
  EXPECT_EQ(ReadFile(base + "2026-03-04 12:00:00"), "v1");
  EXPECT_EQ(ReadFile(base + "2026-03-04 12:00:01"), "v2");
  EXPECT_EQ(ListTree(root1), (std::vector<std::string>{"A/", "A/1.dcm", "DELETE/", "DELETE/A/", "DELETE/A/1.dcm",
                                                       "DELETE/A/1.dcm2026-03-04 12:00:00",
                                                       "DELETE/A/1.dcm2026-03-04 12:00:01"}));
}

TEST_F(DiskFileStoreTest, DeleteFileMovesSeriesFolderIntoDeleteArea) {
  ASSERT_TRUE(Store("{P:0001}P/S1/", "1.dcm", "a"));
  ASSERT_TRUE(Store("{P:0001}P/S1/", "2.dcm", "b"));
  EXPECT_TRUE(store.DeleteFile("{P:0001}P/S1/"));
  EXPECT_FALSE(fs::exists(root1 + "/P/S1"));
  EXPECT_EQ(ReadFile(root1 + "/DELETE/P/S1/2.dcm"), "b");

  ASSERT_TRUE(Store("{P:0001}P/S1/", "1.dcm", "again"));
  EXPECT_TRUE(store.DeleteFile("{P:0001}P/S1/"));
  EXPECT_EQ(ReadFile(root1 + "/DELETE/P/S12026-03-04 12:00:00/1.dcm"), "again");
  EXPECT_EQ(ReadFile(root1 + "/DELETE/P/S1/1.dcm"), "a");

  ASSERT_TRUE(Store("{P:0001}P/", "plain.dcm", "f"));
  EXPECT_FALSE(store.DeleteFile("{P:0001}P/plain.dcm"));  // only folders move this way
  EXPECT_FALSE(store.DeleteFile("{P:0001}P/missing/"));
  EXPECT_EQ(ReadFile(root1 + "/P/plain.dcm"), "f");
}

TEST_F(DiskFileStoreTest, DeleteDirectoryClimbsToEmptyParents) {
  ASSERT_TRUE(Store("{P:0001}A/P1/ST/SE1/", "1.dcm", "a"));
  ASSERT_TRUE(Store("{P:0001}A/P1/ST/SE1/", "2.dcm", "b"));
  ASSERT_TRUE(Store("{P:0001}A/P2/ST/SE1/", "1.dcm", "c"));
  EXPECT_TRUE(store.DeleteDirectory("{P:0001}A/P1/ST/SE1/"));
  // P1 and its study folder became empty and went; A still holds P2; the root stays.
  EXPECT_EQ(ListTree(root1), (std::vector<std::string>{"A/", "A/P2/", "A/P2/ST/", "A/P2/ST/SE1/", "A/P2/ST/SE1/1.dcm"}));
  EXPECT_TRUE(store.DeleteDirectory("{P:0001}A/P2/ST/SE1"));
  EXPECT_TRUE(ListTree(root1).empty());
  EXPECT_TRUE(fs::is_directory(root1));

  // A folder with a subfolder: its files go, the folder and subfolder stay.
  ASSERT_TRUE(Store("{P:0001}B/SE/", "1.dcm", "a"));
  ASSERT_TRUE(Store("{P:0001}B/SE/sub/", "2.dcm", "b"));
  EXPECT_FALSE(store.DeleteDirectory("{P:0001}B/SE/"));
  EXPECT_EQ(ListTree(root1), (std::vector<std::string>{"B/", "B/SE/", "B/SE/sub/", "B/SE/sub/2.dcm"}));
}

// A series folder made a link to somewhere else, or reached through a linked folder on
// its way: both deletions leave a place outside every area alone (its files and the
// link stay) and LiesInStore tells it apart; "/x/store1x" is not inside "/x/store1".
// A link into the other area still counts as inside.
TEST_F(DiskFileStoreTest, DeletionsLeavePlacesOutsideEveryAreaAlone) {
  const std::string outside = tmp / "outside", sibling = root1 + "x";
  struct TCase {
    const char* label;
    std::string linkAt;  // made a link, below root1
    std::string target;  // where the link leads
    std::string part;    // the store part deleted
    std::string file;    // a file below the target that must stay
  };
  const TCase cases[] = {
      {"series folder linked outside", "P/S1", outside + "/S1", "{P:0001}P/S1/", outside + "/S1/1.dcm"},
      {"study folder linked outside", "Q", outside + "/Q", "{P:0001}Q/S1/", outside + "/Q/S1/1.dcm"},
      {"series folder linked beside the root", "R/S1", sibling + "/S1", "{P:0001}R/S1/", sibling + "/S1/1.dcm"},
  };
  for (const auto deletion : {&TDiskFileStore::DeleteDirectory, &TDiskFileStore::DeleteFile}) {
    for (const TCase& c : cases) {
      const std::string label = std::string(c.label) + (deletion == &TDiskFileStore::DeleteFile ? " (DeleteFile)" : "");
      fs::create_directories(ExtractFileDir(c.file));
      WriteFile(c.file, "kept");
      fs::create_directories(ExtractFileDir(root1 + "/" + c.linkAt));
      fs::create_directory_symlink(c.target, root1 + "/" + c.linkAt);
      EXPECT_FALSE(store.LiesInStore(c.part)) << label;
      EXPECT_FALSE((store.*deletion)(c.part)) << label;
      EXPECT_EQ(ReadFile(c.file), "kept") << label;
      EXPECT_TRUE(fs::is_symlink(root1 + "/" + c.linkAt)) << label;
      for (const auto& d : {root1, outside, sibling}) fs::remove_all(d);
      fs::create_directories(root1);
    }
  }
  fs::create_directories(root2 + "/T/S1");
  fs::create_directories(root1 + "/T");
  fs::create_directory_symlink(root2 + "/T/S1", root1 + "/T/S1");
  EXPECT_TRUE(store.LiesInStore("{P:0001}T/S1/"));
  // A plain series folder is inside; a store part that does not resolve is not.
  ASSERT_TRUE(Store("{P:0001}P/S1/", "1.dcm", "a"));
  EXPECT_TRUE(store.LiesInStore("{P:0001}P/S1/"));
  EXPECT_FALSE(store.LiesInStore("{P:0009}P/S1/"));
  EXPECT_FALSE(store.LiesInStore("{P:0001}../x/"));
  EXPECT_FALSE(store.LiesInStore("{P:0001}"));
}

TEST_F(DiskFileStoreTest, PurgeDeletedByAge) {
  TDiskFileStore empty;
  EXPECT_FALSE(empty.PurgeDeleted(NowLocal()));

  TDateTime limit = EncodeDateTime(2026, 3, 1, 0, 0, 0, 0);
  auto put = [&](const std::string& path, TDateTime modified) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, "x");
    double unixSeconds = DateTimeToUnix(LocalToUTC(modified));
    struct timespec times[2] = {{static_cast<time_t>(unixSeconds), 0}, {static_cast<time_t>(unixSeconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  put(root1 + "/DELETE/A/S1/old.dcm", limit - 1);
  put(root1 + "/DELETE/A/S1/new.dcm", limit + 1);
  put(root1 + "/DELETE/A/S2/deep/old.dcm", limit - 1.0 / 86400);
  put(root2 + "/DELETE/B/old.dcm", limit - 30);
  put(root1 + "/A/S9/old.dcm", limit - 100);  // outside the DELETE area: untouched
  EXPECT_TRUE(store.PurgeDeleted(limit));
  EXPECT_EQ(ListTree(root1), (std::vector<std::string>{"A/", "A/S9/", "A/S9/old.dcm", "DELETE/", "DELETE/A/",
                                                       "DELETE/A/S1/", "DELETE/A/S1/new.dcm"}));
  EXPECT_EQ(ListTree(root2), std::vector<std::string>{"DELETE/"});  // the folder itself stays
}

TEST_F(DiskFileStoreTest, MoveAndCopy) {
  std::string local = tmp / "incoming.dcm";
  WriteFile(local, "moved");
  EXPECT_TRUE(store.MoveFileToStore(local, "{P:0001}F/S/1.dcm"));
  EXPECT_FALSE(fs::exists(local));
  EXPECT_EQ(ReadFile(root1 + "/F/S/1.dcm"), "moved");
  EXPECT_FALSE(store.MoveFileToStore(tmp / "missing.dcm", "{P:0001}F/S/2.dcm"));
  EXPECT_FALSE(fs::exists(root1 + "/F/S/2.dcm"));

  // Copy to another area, over an existing file there.
  ASSERT_TRUE(Store("{P:0002}F/S/", "1.dcm", "older"));
  EXPECT_TRUE(store.CopyFile("{P:0001}F/S/1.dcm", "{P:0002}F/S/1.dcm"));
  EXPECT_EQ(ReadFile(root2 + "/F/S/1.dcm"), "moved");
  EXPECT_EQ(ModeOf(root2 + "/F/S/1.dcm"), 0640u);
  EXPECT_TRUE(store.CopyFile("{P:0001}F/S/1.dcm", "{P:0002}G/new.dcm"));
  EXPECT_FALSE(store.CopyFile("{P:0001}F/S/none.dcm", "{P:0002}G/none.dcm"));
  EXPECT_FALSE(fs::exists(root2 + "/G/none.dcm"));
  EXPECT_EQ(ListTree(root2), (std::vector<std::string>{"F/", "F/S/", "F/S/1.dcm", "G/", "G/new.dcm"}));
}

TEST_F(DiskFileStoreTest, MoveAcrossFileSystemsCopies) {
  struct stat a {}, b {};
  if (::stat("/dev/shm", &a) != 0 || ::stat(root1.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  std::string local = "/dev/shm/vexo-move-" + std::to_string(::getpid());
  WriteFile(local, "across");
  EXPECT_TRUE(store.MoveFileToStore(local, "{P:0001}X/1.dcm"));
  EXPECT_FALSE(fs::exists(local));
  EXPECT_EQ(ReadFile(root1 + "/X/1.dcm"), "across");
}

TEST_F(DiskFileStoreTest, ClearDirectoryKeepsTheFolderAndFollowsNoLinks) {
  std::string dir = tmp / "clear";
  std::string keep = tmp / "keep";
  fs::create_directories(dir + "/a/b");
  fs::create_directories(keep);
  WriteFile(dir + "/a/b/f", "x");
  WriteFile(dir + "/g", "x");
  WriteFile(keep + "/precious", "x");
  fs::create_directory_symlink(keep, dir + "/link");
  EXPECT_TRUE(store.ClearDirectory(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(fs::exists(keep + "/precious"));
  EXPECT_FALSE(store.ClearDirectory(tmp / "missing"));
  EXPECT_FALSE(store.ClearDirectory(""));
}

// A process that dies while writing leaves its temporary file beside the target; the
// clean-up at start removes exactly those, in every root and at any depth, and keeps
// stored files, other dot files and what a symbolic link points to.
TEST_F(DiskFileStoreTest, RemoveTemporaryFilesTakesWhatACrashedWriteLeft) {
  fs::create_directories(root1 + "/D/a/s");
  fs::create_directories(root2 + "/x");
  fs::create_directories(tmp / "outside");
  ASSERT_TRUE(Store("{P:0001}D/a/s/", "kept.dcm", "stored"));
  WriteFile(root1 + "/D/a/s/.~other", "not a temporary name");
  WriteFile(tmp / "outside/.~f.dcm.AbC123", "beyond a link");
  fs::create_directory_symlink(tmp / "outside", root2 + "/x/link");
  for (const std::string& target : {root1 + "/D/a/s/cut.dcm", root2 + "/x/cut.dcm"}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // writes, then dies before publishing
      TDurableFile file(target);
      file.Write("partial", 7);
      ::_exit(file.IsOpen() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The fixture: each dead writer left one temporary file and no target.
  for (const std::string& root : {root1 + "/D/a/s", root2 + "/x"}) {
    int temps = 0;
    for (auto& e : fs::directory_iterator(root))
      temps += e.path().filename().string().rfind(".~cut.dcm.", 0) == 0;
    ASSERT_EQ(temps, 1) << root;
    ASSERT_FALSE(fs::exists(root + "/cut.dcm")) << root;
  }
  EXPECT_EQ(store.RemoveTemporaryFiles(), 2);
  EXPECT_EQ(ListTree(root1), (std::vector<std::string>{"D/", "D/a/", "D/a/s/", "D/a/s/.~other", "D/a/s/kept.dcm"}));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(root2 + "/x")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"link"});
  EXPECT_TRUE(fs::exists(tmp / "outside/.~f.dcm.AbC123"));
  EXPECT_EQ(ReadFile(root1 + "/D/a/s/kept.dcm"), "stored");
}

TEST(DiskFileStore, RefusesToServeWithoutUsableRoot) {
  TDiskFileStore store;
  EXPECT_EQ(store.Scheme(), "file");
  EXPECT_THROW(store.SetPath(""), EStorageException);
  EXPECT_THROW(store.AddRoot("0001", ""), EStorageException);
  EXPECT_THROW(store.Validate(), EStorageException);  // nothing set
  TTempDir tmp;
  store.SetPath(tmp / "missing");
  store.SetPathID("0001");
  EXPECT_THROW(store.Validate(), EStorageException);
  store.SetPath(tmp.Path());
  EXPECT_NO_THROW(store.Validate());
  store.SetPathID("1");
  EXPECT_THROW(store.Validate(), EStorageException);
}

// Run by the test below under strace: one file stored into folders that do not exist yet.
TEST(DiskFileStoreDurability, StoreIntoNewFoldersChild) {
  const char* root = std::getenv("VEXO_DURABILITY_ROOT");
  if (!root) GTEST_SKIP() << "started by StoreIntoNewFoldersSyncsEveryNewName only";
  TDiskFileStore store;
  store.SetPath(root);
  store.SetPathID("0001");
  store.AddRoot("0001", root);
  std::istringstream in("data");
  ASSERT_TRUE(store.StoreStream(in, "{P:0001}P/STUDY/SERIES/", "1.dcm"));
}

// An answer of success needs every new name on disk: the file's, and each new
// folder's in its parent, or a crash can lose a new series folder with its files.
TEST(DiskFileStoreDurability, StoreIntoNewFoldersSyncsEveryNewName) {
  VEXO_REQUIRE_TOOL("strace");
  TTempDir tmp;
  const std::string root = tmp / "store", log = tmp / "trace.txt";
  fs::create_directories(root);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  auto run = testkit::RunCommand("VEXO_DURABILITY_ROOT=" + testkit::ShellQuote(root) +
                                 " strace -f -qq -e trace=mkdir,mkdirat,openat,fsync,rename,renameat,renameat2,link,linkat -o " +
                                 testkit::ShellQuote(log) +
                                 " " + testkit::ShellQuote(self) +
                                 " --gtest_filter=DiskFileStoreDurability.StoreIntoNewFoldersChild 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ASSERT_EQ(ReadFile(root + "/P/STUDY/SERIES/1.dcm"), "data");
  std::vector<std::string> lines;
  std::istringstream trace(ReadFile(log));
  for (std::string line; std::getline(trace, line);) lines.push_back(line);
  // Whether the folder is opened and fsynced after the given line.
  auto syncedAfter = [&](size_t from, const std::string& dir) {
    for (size_t i = from; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.find("openat(") == std::string::npos || l.find("\"" + dir + "\"") == std::string::npos ||
          l.find("O_DIRECTORY") == std::string::npos)
        continue;
      const std::string fd = l.substr(l.rfind("= ") + 2);
      for (size_t j = i + 1; j < lines.size(); ++j)
        if (lines[j].find("fsync(" + fd + ")") != std::string::npos) return true;
    }
    return false;
  };
  std::vector<std::string> made;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.find("mkdir") == std::string::npos || l.find(") = 0") == std::string::npos) continue;
    const size_t q = l.find('"'), e = l.find('"', q + 1);
    const std::string dir = l.substr(q + 1, e - q - 1);
    if (dir.rfind(root + "/", 0) != 0) continue;  // the test process's own folders
    made.push_back(dir);
    EXPECT_TRUE(syncedAfter(i, ExtractFileDir(dir))) << "parent of the new folder " << dir << " not synced";
  }
  EXPECT_EQ(made.size(), 3u);
  // The file's own name: where one fsync of the file covers its rename, the file is
  // published before its one fsync and the folder is not synced again; elsewhere the
  // folder is synced after the publication.
  if (!FsyncCoversRename(root)) {
    EXPECT_TRUE(syncedAfter(0, root + "/P/STUDY/SERIES"));
    return;
  }
  std::string fd;  // of the temporary file, from its opening on
  size_t opened = 0, published = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (fd.empty() && l.find("openat(") != std::string::npos && l.find("/SERIES/.~1.dcm.") != std::string::npos) {
      fd = l.substr(l.rfind("= ") + 2);
      opened = i;
    }
    if (l.find("rename") != std::string::npos && l.find("\"" + root + "/P/STUDY/SERIES/1.dcm\"") != std::string::npos &&
        l.find(") = 0") != std::string::npos)
      published = i;
  }
  ASSERT_FALSE(fd.empty()) << "the temporary file is not opened";
  ASSERT_LT(published, lines.size()) << "the file is not published by a rename";
  int before = 0, after = 0;
  for (size_t i = opened; i < lines.size(); ++i)
    if (lines[i].find("fsync(" + fd + ")") != std::string::npos) ++(i < published ? before : after);
  EXPECT_EQ(before, 0) << "synced before its rename: the rename would need a folder sync of its own";
  EXPECT_EQ(after, 1);
  size_t seriesMade = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("mkdir") != std::string::npos && lines[i].find("/SERIES\"") != std::string::npos) seriesMade = i;
  EXPECT_FALSE(syncedAfter(seriesMade + 1, root + "/P/STUDY/SERIES")) << "the saved folder sync is still made";
}
