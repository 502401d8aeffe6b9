/*
 * Checks the generated identifiers for form, length and uniqueness, the UID syntax rules, and the
 * stream hash against known digests. Fixed date-times make the time part predictable, while the
 * random parts are tested by their length, their character set and by differing between calls.
 */
#include "dicom/Uid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "dicom/HugeStream.h"
#include "dicom/Stream.h"
#include "base/Crypto.h"

using namespace vexo;

TEST(Uid, GeneratedUidsAreValidAndUniqueAcrossThreads) {
  std::set<std::string> all;
  std::mutex m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        std::string a = CreateDicomUID(), b = CreateUID();
        // Both UIDs are made before the lock is taken, so the generators really run at the same
        // time in four threads; the lock covers the shared set.
        std::lock_guard<std::mutex> g(m);
        all.insert(a);
        all.insert(b);
      }
    });
  for (auto& t : ts) t.join();
  // Four threads make 1000 pairs, so 8000 distinct UIDs mean that no value came twice, within a
  // routine or between the two.
  EXPECT_EQ(all.size(), 8000u);
  for (const auto& u : all) {
    ASSERT_TRUE(IsValidUID(u)) << u;
    ASSERT_EQ(u.rfind("2.25.", 0), 0u) << u;
    ASSERT_LE(u.size(), 44u) << u;
  }
}

TEST(Uid, ValidityRules) {
  struct {
    const char* uid;
    bool ok;
  } cases[] = {{"1.2.840.10008.1.2", true}, {"2.25.0", true},  {"1.02.3", false},  {"1..2", false},
               {".1.2", false},             {"1.2.", false},   {"1.2a", false},    {"", false},
               {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25.26.2", false}};
  // The last case has well-formed components but is 70 characters long, so it fails on length
  // alone.
  for (auto& c : cases) EXPECT_EQ(IsValidUID(c.uid), c.ok) << c.uid;
}

TEST(Uid, PatientAndOtherIdentifiers) {
  TDateTime at = EncodeDateTime(2024, 3, 7, 9, 5, 3, 0);
  // 9:05:03 on this date is day 45358.3785, which rounds to 45358 + 97/256 in single precision.
  // That is 0x47312E61, and its bytes from the lowest up read 61 2E 31 47.
  EXPECT_EQ(TimeHex(at), "612E3147");
  std::string pid = CreatePatientID(at);
  ASSERT_EQ(pid.size(), 16u);
  EXPECT_EQ(pid.substr(0, 8), "612E3147");
  for (char c : pid.substr(8)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << pid;
  EXPECT_NE(CreatePatientID(at), pid);
  // Identifiers made within one 1/256-day step share their time part.
  EXPECT_EQ(TimeHex(at + 100.0 / 86400), "612E3147");

  std::string num = CreateNumericID();
  ASSERT_EQ(num.size(), 16u);
  for (char c : num) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c))) << num;

  std::string th = CreateTimeHexID(at);
  ASSERT_EQ(th.size(), 24u);
  EXPECT_EQ(th.substr(0, 8), "612E3147");
  for (char c : th) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << th;
}

TEST(StreamSHA256HexTest, MemoryAndFileBackedStreams) {
  TMemoryStream memory;
  memory.WriteBuffer("abc", 3);
  // Starting at position 1 shows that the hash covers the whole stream and not just the rest of
  // it.
  memory.SetPosition(1);
  EXPECT_EQ(StreamSHA256Hex(memory), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(memory.GetPosition(), 3);

  TMemoryStream empty;
  EXPECT_EQ(StreamSHA256Hex(empty), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");

  // Larger than one read buffer and than the memory limit: the data lives in a file.
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 7 + i / 256);
  THugeStream huge(4096);
  huge.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(StreamSHA256Hex(huge), SHA256Hex(data, true));
  EXPECT_EQ(huge.GetPosition(), static_cast<int64_t>(data.size()));
}
