/*
 * Drives TStorageControler with a fake store that does no file work and writes each call into a
 * string list. An entry reads "<scheme> <operation> <arguments>", so comparing the list shows
 * which store was reached, with which store part and in what order. An unusable URL is checked
 * twice: by its neutral return value and by the list staying empty. Each test builds its own
 * controller and list, and the stores write to the list through a plain pointer.
 */
#include "base/StorageControler.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace vexo;

namespace {

// Records every call with the store part it received and answers fixed values.
class TRecordingStore : public TBasicFileStore {
 public:
  explicit TRecordingStore(const std::string& scheme, std::vector<std::string>* log) : log_(log) {
    SetScheme(scheme);
  }
  // The comma operator runs Note first and then yields the fixed answer. 42 cannot be mistaken for
  // the neutral -1.
  int64_t GetFileSize(const std::string& p) override { return Note("size", p), 42; }
  std::unique_ptr<std::istream> GetFileStream(const std::string& p) override {
    Note("stream", p);
    return std::make_unique<std::istringstream>("data");
  }
  std::unique_ptr<std::stringstream> GetMemoryStream(const std::string& p) override {
    Note("memory", p);
    return std::make_unique<std::stringstream>("data");
  }
  std::string GetLocalFileName(const std::string& p) override { return Note("local", p), "/local/" + p; }
  // The store's own scheme goes into the URL, so the result also tells which store built it.
  std::string BuildURL(const std::string& rel) override { return Note("build", rel), Scheme() + ":{P:0001}" + rel; }
  // "|" joins the two arguments in one entry, which keeps the border between them visible. The
  // stream is not read.
  bool StoreStream(std::istream&, const std::string& p, const std::string& f) override {
    return Note("store", p + "|" + f), true;
  }
  bool MoveFileToStore(const std::string& l, const std::string& p) override { return Note("move", l + "|" + p), true; }
  bool CopyFile(const std::string& s, const std::string& d) override { return Note("copy", s + "|" + d), true; }
  bool ReplaceFile(std::istream&, const std::string& p) override { return Note("replace", p), true; }
  bool DeleteFile(const std::string& p) override { return Note("delete", p), true; }
  // The cast to int drops the fraction, so a purge with 100 is logged as "purge 100".
  bool PurgeDeleted(TDateTime t) override { return Note("purge", std::to_string(static_cast<int>(t))), true; }
  bool DeleteDirectory(const std::string& p) override { return Note("deldir", p), true; }
  // "/fails" is the one path that answers false, which lets a test make a single clearing fail.
  bool ClearDirectory(const std::string& p) override { return Note("clear", p), p != "/fails"; }

 private:
  void Note(const std::string& op, const std::string& arg) { log_->push_back(Scheme() + " " + op + " " + arg); }
  // Not owned: the list must outlive every call to the store.
  std::vector<std::string>* log_;
};

}  // namespace

// "file" and "file:" split into the same pair, so the missing store part is what marks both as
// unusable. The names are compared as text and pin the order of StorageTypeNames to the enum
// values.
TEST(StorageControler, SplitsAtFirstColonOnly) {
  EXPECT_EQ(SplitStorageURL("file:{P:0001}A/B/"), std::make_pair(std::string("file"), std::string("{P:0001}A/B/")));
  EXPECT_EQ(SplitStorageURL("file"), std::make_pair(std::string("file"), std::string()));
  EXPECT_EQ(SplitStorageURL("file:"), std::make_pair(std::string("file"), std::string()));
  EXPECT_EQ(SplitStorageURL("a:b:c"), std::make_pair(std::string("a"), std::string("b:c")));
  EXPECT_STREQ(StorageTypeNames[stNone], "");
  EXPECT_STREQ(StorageTypeNames[stOff], "off");
  EXPECT_STREQ(StorageTypeNames[stReadOnly], "readonly");
  EXPECT_STREQ(StorageTypeNames[stPrimary], "prim");
  EXPECT_STREQ(StorageTypeNames[stSecondary], "second");
}

TEST(StorageControler, DispatchTable) {
  std::vector<std::string> log;
  TStorageControler ctl;
  ctl.AddFileStore(std::make_unique<TRecordingStore>("file", &log));
  ctl.AddFileStore(std::make_unique<TRecordingStore>("other", &log));
  // The second store did not take over the default scheme.
  EXPECT_EQ(ctl.DefaultScheme(), "file");

  // URL -> the store call it reaches, or "" for the neutral result.
  struct {
    const char* url;
    const char* reached;  // scheme and store part the store received
  } cases[] = {
      {"file:{P:0001}A/x.dcm", "file {P:0001}A/x.dcm"},
      {"other:{P:0001}A/", "other {P:0001}A/"},
      {"file:a:b:c", "file a:b:c"},  // only the first colon splits
      {"file", ""},                  // scheme alone
      {"file:", ""},                 // nothing after the colon
      {"no colon at all", ""},
      {"FILE:{P:0001}A/", ""},  // schemes match case-sensitively
      {"unknown:{P:0001}A/", ""},
      {"", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    // An empty reached text marks a row that must give the neutral results.
    bool reaches = *c.reached != 0;
    // Cut at the first space: "file {P:0001}A/x.dcm" gives the scheme "file" and the part
    // "{P:0001}A/x.dcm".
    std::string part = reaches ? std::string(c.reached).substr(std::string(c.reached).find(' ') + 1) : "";
    std::string scheme = reaches ? std::string(c.reached).substr(0, std::string(c.reached).find(' ')) : "";
    log.clear();
    EXPECT_EQ(ctl.GetFileSize(c.url), reaches ? 42 : -1);
    EXPECT_EQ(ctl.GetFileStream(c.url) != nullptr, reaches);
    EXPECT_EQ(ctl.GetMemoryStream(c.url) != nullptr, reaches);
    EXPECT_EQ(ctl.GetLocalFileName(c.url), reaches ? "/local/" + part : "");
    std::istringstream in("x");
    EXPECT_EQ(ctl.ReplaceFile(in, c.url), reaches);
    EXPECT_EQ(ctl.DeleteFile(c.url), reaches);
    EXPECT_EQ(ctl.DeleteDirectory(c.url), reaches);
    EXPECT_EQ(ctl.MoveFileToStore("/tmp/f", c.url), reaches);
    // Stays empty for an unusable URL, so the comparison below also proves that no store was
    // called. Otherwise the entries must stand in the order of the calls above; a call added there
    // needs its entry at the same place here.
    std::vector<std::string> expected;
    if (reaches)
      expected = {scheme + " size " + part,   scheme + " stream " + part,  scheme + " memory " + part,
                  scheme + " local " + part,  scheme + " replace " + part, scheme + " delete " + part,
                  scheme + " deldir " + part, scheme + " move /tmp/f|" + part};
    EXPECT_EQ(log, expected);
  }

  log.clear();
  // The URL is usable, but an empty local file name is refused before the store is called: the
  // list checked below holds no move.
  EXPECT_FALSE(ctl.MoveFileToStore("", "file:{P:0001}A/"));
  EXPECT_TRUE(ctl.CopyFile("file:{P:0001}a", "file:{P:0002}b"));
  EXPECT_FALSE(ctl.CopyFile("file:{P:0001}a", "other:{P:0002}b"));  // schemes differ
  EXPECT_FALSE(ctl.CopyFile("file:", "file:{P:0002}b"));
  EXPECT_FALSE(ctl.CopyFile("nostore:a", "nostore:b"));
  // Only the first copy got through, and the store received both parts without their scheme.
  EXPECT_EQ(log, std::vector<std::string>{"file copy {P:0001}a|{P:0002}b"});

  // New files go through the default store, whatever the URL's scheme.
  log.clear();
  std::istringstream in("x");
  // "unknown" has no store, yet this succeeds: only the part after the colon is used, and it goes
  // to the default store "file".
  EXPECT_TRUE(ctl.StoreStream(in, "unknown:{P:0001}A/", "1.dcm"));
  EXPECT_EQ(ctl.BuildURL("A/B/"), "file:{P:0001}A/B/");
  ctl.PurgeDeletedFiles(100);
  EXPECT_EQ(log, (std::vector<std::string>{"file store {P:0001}A/|1.dcm", "file build A/B/", "file purge 100",
                                           "other purge 100"}));
}

TEST(StorageControler, ClearDirectoriesStopsAtFirstEmptyEntry) {
  std::vector<std::string> log;
  TStorageControler ctl;
  EXPECT_TRUE(ctl.ClearDirectories({"/a"}));  // no "file" store: nothing cleared
  ctl.AddFileStore(std::make_unique<TRecordingStore>("file", &log));
  // The failure at "/fails" makes the result false but does not end the run, so "/b" is still
  // cleared. The empty entry does end it, and "/never" is not reached.
  EXPECT_FALSE(ctl.ClearDirectories({"/a", "/fails", "/b", "", "/never"}));
  EXPECT_EQ(log, (std::vector<std::string>{"file clear /a", "file clear /fails", "file clear /b"}));
  log.clear();
  // An earlier failure leaves no trace: a new call starts from true.
  EXPECT_TRUE(ctl.ClearDirectories({"/a"}));
}

// Walks one controller through its states in order: no store, one store, cleared, filled again,
// store replaced. Each step relies on the state the one before left behind.
TEST(StorageControler, DefaultSchemeSurvivesClear) {
  std::vector<std::string> log;
  TStorageControler ctl;
  std::istringstream in("x");
  EXPECT_EQ(ctl.BuildURL("A/"), "");
  EXPECT_FALSE(ctl.StoreStream(in, "file:{P:0001}A/", "x"));
  ctl.PurgeDeletedFiles(1);
  EXPECT_TRUE(log.empty());

  ctl.AddFileStore(std::make_unique<TRecordingStore>("file", &log));
  EXPECT_EQ(ctl.BuildURL("A/"), "file:{P:0001}A/");
  ctl.Clear();
  EXPECT_EQ(ctl.DefaultScheme(), "file");
  EXPECT_EQ(ctl.FindFileStore("file"), nullptr);
  EXPECT_EQ(ctl.GetFileSize("file:{P:0001}A/x"), -1);
  // Although this is the first store after Clear, it does not become the default, because the
  // scheme kept from before is still set.
  ctl.AddFileStore(std::make_unique<TRecordingStore>("other", &log));
  EXPECT_EQ(ctl.BuildURL("A/"), "");  // the default is still "file"
  ctl.AddFileStore(std::make_unique<TRecordingStore>("file", &log));
  // Registering "file" again is enough to make the default work, even with "other" registered
  // ahead of it.
  EXPECT_EQ(ctl.BuildURL("A/"), "file:{P:0001}A/");

  // A second store under a registered scheme replaces the first.
  std::vector<std::string> log2;
  // The new store gets a list of its own, so the entry for "file:x" shows which of the two
  // answered. log2 is destroyed before ctl, so the store's destructor must not log.
  ctl.AddFileStore(std::make_unique<TRecordingStore>("file", &log2));
  log.clear();
  EXPECT_EQ(ctl.GetFileSize("file:x"), 42);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(log2, std::vector<std::string>{"file size x"});
}
