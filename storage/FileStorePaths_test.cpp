#include "storage/FileStorePaths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/Exceptions.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

class FileStorePathsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = dbtest::OpenFacade(fresh_.path); }
  void AddRow(const std::string& pathID, const std::string& path, const std::string& type) {
    dbtest::InsertRow(*db_, "FILESTORPATH", {{"pathid", pathID}, {"path", path}, {"storagetype", type}, {"name", "x"}});
  }
  dbtest::TFreshDatabase fresh_;
  std::unique_ptr<TDBInterface> db_;
};

}  // namespace

TEST_F(FileStorePathsTest, EmptyTable) {
  EXPECT_EQ(GetPrimaryFileStorePath(*db_), "");
  EXPECT_FALSE(HasSecondaryFileStorePath(*db_));
  EXPECT_EQ(GetNextFileStorePathID(*db_), "0001");
  EXPECT_TRUE(LoadFileStorePaths(*db_).empty());
}

TEST_F(FileStorePathsTest, NextIdentifierFollowsTheLargestAndHighestIdentifierOfATypeCounts) {
  AddRow("0001", "/data/a", "off");
  AddRow("0002", "/data/old", "prim");
  AddRow("0005", "/data/new", "prim");
  AddRow("0007", "/data/second", "second");
  EXPECT_EQ(GetNextFileStorePathID(*db_), "0008");
  EXPECT_EQ(GetPrimaryFileStorePath(*db_), "/data/new");
  EXPECT_EQ(GetSecondaryFileStorePath(*db_), "/data/second");
  EXPECT_TRUE(HasSecondaryFileStorePath(*db_));
  EXPECT_EQ(GetFileStorePathByType(*db_, "readonly"), "");
}

TEST_F(FileStorePathsTest, DefaultRowTakesTheNextIdentifierAndIsFoundByItsExactPath) {
  AddRow("0003", "/data/images", "off");
  AddRow("0004", "/data/old/", "readonly");
  AddDefaultFileStorePath(*db_, "/srv/store");
  EXPECT_EQ(GetPrimaryFileStorePath(*db_), "/srv/store");
  EXPECT_EQ(GetFileStorePathID(*db_, "/srv/store"), "0005");
  EXPECT_EQ(db_->GetDatasetByField("FILESTORPATH", "PATHID", "0005")->FieldByName("NAME")->GetAsString(), "Default");
  EXPECT_EQ(GetFileStorePathID(*db_, "/data/old"), "");  // stored with a trailing "/"
  auto paths = LoadFileStorePaths(*db_);
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, std::string>> expected{
      {"0003", "/data/images/"}, {"0004", "/data/old/"}, {"0005", "/srv/store/"}};
  EXPECT_EQ(paths, expected);
}

// Peers that acknowledge nothing: a server whose replication peer is not up yet.
class TAbsentPeers : public TNoReplicationPeers {
 public:
  bool ReplicateInsert(const std::string&, const TBaseDataset&) override { return false; }
};

// The first start of a replicating server whose peer is not up yet records its
// storage path all the same (the peer gets the row from the comparison); only a row
// the local database refuses stops the storage.
TEST_F(FileStorePathsTest, TheDefaultRowIsRecordedWhileThePeerIsAway) {
  db_.reset();
  db_ = dbtest::OpenFacade(fresh_.path, TClock::System(), std::make_unique<TAbsentPeers>(), 2);
  AddDefaultFileStorePath(*db_, "/srv/store");
  EXPECT_EQ(GetPrimaryFileStorePath(*db_), "/srv/store");
  EXPECT_EQ(db_->Replication().FailCount(), 1);
  EXPECT_THROW(AddDefaultFileStorePath(*db_, std::string(1000, 'p')), EVexoException);  // longer than the column
}

TEST_F(FileStorePathsTest, BadOrExhaustedIdentifiersAreRefused) {
  AddRow("9999", "/data/full", "off");
  EXPECT_THROW(GetNextFileStorePathID(*db_), EVexoException);  // 10000 does not fit a storage URL
  AddRow("abc", "/data/bad", "off");
  try {
    GetNextFileStorePathID(*db_);
    FAIL() << "no exception";
  } catch (const EVexoException& e) {
    EXPECT_STREQ(e.what(), "\"abc\" is an invalid integer");
  }
}

// Which folders may become a storage location: each refused one with its reason and
// the folder it clashes with (resolved), and the accepted ones. Links, "." and ".."
// are resolved and components compared whole.
TEST(StorageLocationCheck, RefusesSystemServerAndNestedFoldersWithTheirReason) {
  testkit::TTempDir tmp;
  const std::string root = fs::canonical(tmp.Path()).string();
  for (const char* d : {"data/web", "db", "conf/inner", "store/sub", "store2", "outer/loc", "fresh"})
    fs::create_directories(root + "/" + d);
  fs::create_directory_symlink(root + "/data/web", root + "/weblink");
  char varTemplate[] = "/var/tmp/vexo-location-XXXXXX";  // a folder below /var, as /var/lib/vexo/storage
  ASSERT_NE(::mkdtemp(varTemplate), nullptr);
  const std::string belowVar = varTemplate;
  const TStorageLocationGuards guards{root + "/data/", root + "/db", root + "/conf/"};
  const std::vector<std::string> locations = {root + "/store/", root + "/outer/loc", ""};

  struct TCase {
    std::string path;
    std::string format;  // "" : accepted
    std::string folder;
  };
  const std::string is = "Directory \"%s\" is ", holds = "Directory \"%s\" contains ",
                    inside = "Directory \"%s\" lies inside ";
  const TCase cases[] = {
      {"/", is + "the system folder \"%s\".", "/"},
      {"/var", is + "the system folder \"%s\".", "/var"},
      {"/var/", is + "the system folder \"%s\".", "/var"},
      {"/etc", is + "the system folder \"%s\".", "/etc"},
      {"/etc/", is + "the system folder \"%s\".", "/etc"},
      {"/usr/share", inside + "the system folder \"%s\".", "/usr"},
      {"/proc/self", inside + "the system folder \"%s\".", "/proc"},
      {"/sys", is + "the system folder \"%s\".", "/sys"},
      {"/dev", is + "the system folder \"%s\".", "/dev"},
      {"/run", is + "the system folder \"%s\".", "/run"},
      {root + "/data", is + "the data folder \"%s\".", root + "/data"},
      {root + "/data/web/", inside + "the data folder \"%s\".", root + "/data"},
      {root + "/weblink", inside + "the data folder \"%s\".", root + "/data"},
      {root + "/fresh/../data/web/..", is + "the data folder \"%s\".", root + "/data"},
      {root, holds + "the data folder \"%s\".", root + "/data"},
      {root + "/db/", is + "the database's folder \"%s\".", root + "/db"},
      {root + "/conf", is + "the configuration's folder \"%s\".", root + "/conf"},
      {root + "/store", "Directory \"%s\" is already in use.", root + "/store"},
      {root + "/store/./", "Directory \"%s\" is already in use.", root + "/store"},
      {root + "/store/sub", inside + "the storage location \"%s\".", root + "/store"},
      {root + "/outer", holds + "the storage location \"%s\".", root + "/outer/loc"},
      {root + "/none", "Directory \"%s\" does not exist.", ""},
      {"fresh", "Directory \"%s\" does not exist.", ""},
      {"", "Directory \"%s\" does not exist.", ""},
      // Accepted: beside a location with the same prefix, inside the configuration's
      // folder (one working folder may hold both), below /var, a fresh folder.
      {root + "/store2", "", ""},
      {root + "/conf/inner/", "", ""},
      {belowVar, "", ""},
      {"/srv", "", ""},
      {"/mnt", "", ""},
      {root + "/fresh", "", ""},
  };
  for (const TCase& c : cases) {
    const TStorageLocationRefusal refusal = CheckStorageLocation(c.path, guards, locations);
    EXPECT_EQ(refusal.Format, c.format) << c.path;
    EXPECT_EQ(refusal.Folder, c.folder) << c.path;
    EXPECT_EQ(static_cast<bool>(refusal), !c.format.empty()) << c.path;
  }
  // Where /bin and /lib are links into /usr they lie inside it; elsewhere they are
  // system folders of their own.
  for (const char* system : {"/bin", "/lib", "/sbin"})
    EXPECT_NE(CheckStorageLocation(system, guards, locations).Format.find("the system folder"), std::string::npos)
        << system;
  // No guard known; a database kept in "/" leaves every other folder free.
  EXPECT_FALSE(CheckStorageLocation(root + "/data/web", {}, {}));
  EXPECT_FALSE(CheckStorageLocation(root + "/fresh", {"", "/", ""}, {}));
  EXPECT_TRUE(CheckStorageLocation("/", {"", "/", ""}, {}));
  fs::remove(belowVar);
}

TEST(HostProbes, DiskSpace) {
  testkit::TTempDir dir;
  int64_t freeBytes = 0, totalBytes = 0;
  GetDiskSpace(dir.Path(), freeBytes, totalBytes);
  EXPECT_GT(totalBytes, 0);
  EXPECT_GE(freeBytes, 0);
  EXPECT_LE(freeBytes, totalBytes);
  GetDiskSpace(dir / "missing", freeBytes, totalBytes);
  EXPECT_EQ(freeBytes, -1);
  EXPECT_EQ(totalBytes, -1);
}

TEST(HostProbes, OpenFileHandleCountFollowsOpensAndCloses) {
  int before = GetOpenFileHandleCount();
  int a = open("/dev/null", O_RDONLY), b = open("/dev/null", O_RDONLY);
  EXPECT_EQ(GetOpenFileHandleCount(), before + 2);
  close(a);
  close(b);
  EXPECT_EQ(GetOpenFileHandleCount(), before);
}

TEST(HostProbes, MaxOpenFileHandles) {
  const std::string header = "Limit                     Soft Limit           Hard Limit           Units     \n";
  struct TCase {
    std::string text;
    int expected;
  } cases[] = {
      {header + "Max open files            1024                 524288               files     \n", 1024},
      {header + "Max open files            unlimited            unlimited            files     \n", -1},
      {header + "Max processes             63417                63417                processes \n", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMaxOpenFileHandles(c.text), c.expected) << c.text;
  EXPECT_GT(GetMaxOpenFileHandles(), 0);  // the test process has a finite limit
}

TEST(FileOpenTester, HoldsFilesOpenUntilFreed) {
  testkit::TTempDir dir;
  std::string folder = dir.Path();  // no trailing "/": the tester adds it
  int before = GetOpenFileHandleCount();
  {
    TFileOpenTester tester;
    EXPECT_EQ(tester.TestFileHandles(true, folder, 3), 3);
    EXPECT_EQ(GetOpenFileHandleCount(), before + 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(dir / ("openfiletest_" + std::to_string(i) + ".tmp")));
    EXPECT_EQ(tester.TestFileHandles(false, folder, 2), 2);  // numbering goes on
    EXPECT_EQ(GetOpenFileHandleCount(), before + 2);           // the first test's handles are closed
    EXPECT_TRUE(fs::exists(dir / "openfiletest_4.tmp"));
  }
  EXPECT_EQ(GetOpenFileHandleCount(), before);
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  TFileOpenTester missing;
  EXPECT_EQ(missing.TestFileHandles(true, dir / "nosuchdir", 3), 0);
}
