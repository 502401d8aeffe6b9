/*
 * Checks the huge stream at the edges of its memory limit, the temporary folders it depends on,
 * the name generator and the floating-point byte order helpers. The stream tests share a fixture
 * that redirects the temporary base folder into a test folder, so they can compare real paths and
 * modes on disk. Small limits of 4 to 100 bytes make the move to a file happen after a few writes.
 * The owner mark is process-wide, so a test that sets it must clear it again.
 */
#include "dicom/HugeStream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "dicom/ByteOrder.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;

// Points the program's temporary folder into a test folder for the test's
// duration.
class HugeStreamTest : public ::testing::Test {
 protected:
  // Matches the code's folder only while the test program's name has no extension, since the code
  // cuts one off.
  std::string ProgramDir() const { return tmp_.Path() + "/" + program_invocation_short_name + "/"; }

  static void Fill(THugeStream& s, int64_t count, char c) {
    std::string data(static_cast<size_t>(count), c);
    s.WriteBuffer(data.data(), count);
  }

  testkit::TTempDir tmp_;
  // TEMP and TMP would win over TMPDIR, so they are taken out of the way. The order of members
  // matters: tmp_ must be built before its path is used here.
  testkit::TScopedEnv temp_{"TEMP", std::nullopt}, tmp_var_{"TMP", std::nullopt}, tmpdir_{"TMPDIR", tmp_.Path()};
};

TEST_F(HugeStreamTest, WriteReachingTheLimitStaysInMemoryOneMoreByteSwitches) {
  THugeStream s(100);
  Fill(s, 60, 'a');
  // 60 + 40 equals the limit of 100 exactly, which is still allowed in memory.
  Fill(s, 40, 'b');
  EXPECT_EQ(s.StreamType(), stMemory);
  EXPECT_EQ(s.GetSize(), 100);
  EXPECT_TRUE(s.FileName().empty());

  s.SetPosition(30);
  Fill(s, 1, 'c');  // size + count = 101: switches although the size does not grow
  EXPECT_EQ(s.StreamType(), stFile);
  EXPECT_EQ(s.GetSize(), 100);
  EXPECT_EQ(s.GetPosition(), 31);
  ASSERT_FALSE(s.FileName().empty());
  EXPECT_EQ(s.FileName().rfind(ProgramDir(), 0), 0u) << s.FileName();

  // The byte at index 30 was overwritten after the switch, so 30 + 1 + 29 bytes of the first fill
  // and the 40 of the second remain.
  std::string all(100, '\0');
  s.SetPosition(0);
  s.ReadBuffer(all.data(), 100);
  EXPECT_EQ(all, std::string(30, 'a') + "c" + std::string(29, 'a') + std::string(40, 'b'));
}

TEST_F(HugeStreamTest, SwitchKeepsThePositionAndContent) {
  THugeStream s(16);
  s.WriteBuffer("0123456789ABCDEF", 16);
  // Reading in the middle first shows that position and content are independent of where the last
  // write ended.
  s.SetPosition(5);
  char c;
  s.ReadBuffer(&c, 1);
  EXPECT_EQ(c, '5');
  s.Seek(0, soEnd);
  s.WriteBuffer("G", 1);  // 17 bytes: file
  ASSERT_EQ(s.StreamType(), stFile);
  EXPECT_EQ(s.GetPosition(), 17);
  s.SetPosition(6);
  char rest[11] = {};
  s.ReadBuffer(rest, 11);
  EXPECT_EQ(std::string(rest, 11), "6789ABCDEFG");
  EXPECT_EQ(s.Read(rest, 5), 0);  // at the end
}

TEST_F(HugeStreamTest, SeekPastTheEndDoesNotSwitchTheNextWriteDoes) {
  THugeStream s(50);
  s.WriteBuffer("abc", 3);
  s.Seek(1000, soBeginning);
  EXPECT_EQ(s.StreamType(), stMemory);
  s.WriteBuffer("x", 1);  // 3 + 1 is within the limit: memory grows to 1001
  EXPECT_EQ(s.StreamType(), stMemory);
  EXPECT_EQ(s.GetSize(), 1001);
  THugeStream t(50);
  t.WriteBuffer("abc", 3);
  t.Seek(60, soBeginning);
  // The position 60 survives the switch, so the file ends at 60 + 48 = 108 although only 51 bytes
  // were written.
  t.WriteBuffer(std::string(48, 'y').data(), 48);  // 3 + 48 > 50
  EXPECT_EQ(t.StreamType(), stFile);
  EXPECT_EQ(t.GetSize(), 108);
}

TEST_F(HugeStreamTest, SetSizeAboveTheLimitSwitchesAndKeepsPosition) {
  THugeStream s(10);
  s.WriteBuffer("hello", 5);
  s.SetPosition(2);
  // A size equal to the limit stays in memory; 11 is the first that does not fit.
  s.SetSize(10);
  EXPECT_EQ(s.StreamType(), stMemory);
  s.SetSize(11);
  ASSERT_EQ(s.StreamType(), stFile);
  EXPECT_EQ(s.GetSize(), 11);
  EXPECT_EQ(s.GetPosition(), 2);
  // Shrinking below the limit does not bring the stream back to memory; the position 2 still lies
  // inside the 4 bytes left.
  s.SetSize(4);
  EXPECT_EQ(s.GetPosition(), 2);
  char buf[2];
  s.ReadBuffer(buf, 2);
  EXPECT_EQ(std::string(buf, 2), "ll");
}

TEST_F(HugeStreamTest, FileIsPrivateAndRemovedOnClearAndDestruction) {
  std::string first, second;
  {
    THugeStream s(4);
    // Five bytes against a limit of 4 put the stream in a file at once.
    Fill(s, 5, 'z');
    first = s.FileName();
    struct stat st {};
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(ProgramDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    s.Clear();
    EXPECT_EQ(s.StreamType(), stMemory);
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.MemoryLimit(), 4);
    EXPECT_FALSE(fs::exists(first));

    // The cleared stream can switch again, and then draws a new file name.
    Fill(s, 5, 'y');
    second = s.FileName();
    EXPECT_NE(second, first);
    EXPECT_TRUE(fs::exists(second));
  }
  EXPECT_FALSE(fs::exists(second));
  // The inner block has ended, so the destructor must have removed the second file as well.
  EXPECT_TRUE(fs::is_empty(ProgramDir()));
}

// A reset stream reused for a shorter message holds exactly the new bytes, from
// memory or after dropping its temporary file.
TEST_F(HugeStreamTest, ResetEmptiesForTheNextContent) {
  THugeStream s(8);
  Fill(s, 6, 'a');
  s.Reset(1024);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.GetPosition(), 0);
  // Fewer bytes than before, so leftovers of the six would show in the size.
  s.WriteBuffer("xyz", 3);
  std::string back(3, '\0');
  s.SetPosition(0);
  s.ReadBuffer(back.data(), 3);
  EXPECT_EQ(back, "xyz");
  EXPECT_EQ(s.GetSize(), 3);

  Fill(s, 6, 'b');  // 9 bytes: file-backed
  const std::string file = s.FileName();
  ASSERT_FALSE(file.empty());
  s.Reset(1024);
  EXPECT_EQ(s.StreamType(), stMemory);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(HugeStreamTest, UnusableTemporaryFolderFailsWithoutFallbackAndStaysInMemory) {
  // Someone else's link where the program folder belongs: refused, nothing
  // is written into the working directory or through the link.
  testkit::TTempDir elsewhere;
  // mkdir reports that the name exists, and the open that follows no link then refuses it.
  fs::create_directory_symlink(elsewhere.Path(), tmp_.Path() + "/" + program_invocation_short_name);
  EXPECT_EQ(GetTempDirectory(true), "");

  THugeStream s(4);
  s.WriteBuffer("abcd", 4);
  s.SetPosition(1);
  // 4 + 1 passes the limit, and the switch throws before the write or any change to the stream.
  EXPECT_THROW(s.WriteBuffer("e", 1), EStreamError);
  EXPECT_EQ(s.StreamType(), stMemory);
  EXPECT_EQ(s.GetSize(), 4);
  EXPECT_EQ(s.GetPosition(), 1);
  EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
}

TEST_F(HugeStreamTest, LooseProgramFolderIsTightenedAndPrivateFoldersDiffer) {
  // The umask may trim the mode given to mkdir, so chmod sets the loose mode explicitly.
  ASSERT_EQ(::mkdir(ProgramDir().c_str(), 0777), 0);
  ::chmod(ProgramDir().c_str(), 0777);
  EXPECT_EQ(GetTempDirectory(true), ProgramDir());
  struct stat st {};
  ASSERT_EQ(::lstat(ProgramDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string a = GetTempDirectory(false), b = GetTempDirectory(false);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(ProgramDir(), 0), 0u);
  EXPECT_TRUE(fs::is_directory(a));
  // A file and a subfolder make sure that the removal is recursive.
  testkit::WriteFile(a + "f.txt", "x");
  fs::create_directory(a + "sub");
  RemoveTempDirectory(a);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
}

// Each server's folder is named for its data folder (the same folder however it is
// written), and emptying one leaves the other's files.
TEST_F(HugeStreamTest, EachOwnerHasAFolderOfItsOwn) {
  testkit::TTempDir one, two;
  SetTempDirectoryOwner(one.Path());
  const std::string first = GetTempDirectory(true);
  // The same folder in another spelling must lead to the same hash.
  SetTempDirectoryOwner(one.Path() + "/./");
  EXPECT_EQ(GetTempDirectory(true), first);
  SetTempDirectoryOwner(two.Path());
  const std::string second = GetTempDirectory(true);
  // Also restores the plain folder name for the tests that run later in this process.
  SetTempDirectoryOwner("");
  EXPECT_EQ(GetTempDirectory(true), ProgramDir());
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  // The slash at the end of ProgramDir() is cut off, because the mark follows the program name
  // directly.
  EXPECT_EQ(first.rfind(ProgramDir().substr(0, ProgramDir().size() - 1) + "-", 0), 0u) << first;
  testkit::WriteFile(first + "kept.zip", "x");
  RemoveTempDirectory(second);
  EXPECT_TRUE(fs::exists(first + "kept.zip"));
}

TEST(StreamNameGenerator, NamesAreRandomLettersAndDigits) {
  auto& gen = StreamNameGenerator();
  std::set<char> alphabet(gen.Alphabet().begin(), gen.Alphabet().end());
  // 26 + 26 + 10 characters: the shuffle must neither lose nor repeat one.
  EXPECT_EQ(alphabet.size(), 62u);
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    std::string n = gen.GetName();
    ASSERT_EQ(n.size(), 32u);
    for (char c : n) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << n;
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 100u);
  std::string numeric = gen.GetNumericName();
  // Codes of digits and capitals have two decimal digits (48 to 90), those of small letters two or
  // three (97 to 122), so 32 characters give 64 to 96 digits.
  EXPECT_GE(numeric.size(), 64u);
  EXPECT_LE(numeric.size(), 96u);
  EXPECT_EQ(numeric.find_first_not_of("0123456789"), std::string::npos);
}

TEST(ByteOrder, FloatHelpersSwapOnlyForBigEndian) {
  // 1.0 is 0x3FF0000000000000, and its bytes reversed read 0x000000000000F03F. The expected values
  // hold on a little-endian host.
  EXPECT_EQ(std::bit_cast<uint64_t>(FloatToBigEndian(1.0)), 0x000000000000F03FULL);
  EXPECT_EQ(std::bit_cast<uint32_t>(FloatToBigEndian(1.0f)), 0x0000803FU);
  EXPECT_EQ(FloatFromBigEndian(FloatToBigEndian(-2.5)), -2.5);
  EXPECT_EQ(FloatToLittleEndian(3.25f), 3.25f);
  EXPECT_EQ(FloatFromLittleEndian(3.25), 3.25);
}

}  // namespace
}  // namespace vexo
