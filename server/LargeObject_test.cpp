// An object past 2 GiB end to end on the running server: a multi-frame image of
// 4,100 frames of 512 x 512 x 16 bit (2.1 GB of pixel data), as breast tomosynthesis
// and whole-slide modalities send, stored with storescu, retrieved with getscu and
// movescu, and one of its frames read through DICOMweb and WADO-URI. The file is
// written by streaming and the server process must stay far below the object's size
// while it stores and sends it. storescu waits up to 300 s for its answer (not its
// 60 s), so that a slow disk of a busy machine, which writes 2 GB, does not fail what
// the test is about. The test's own copies (the file it sends, the copies C-GET and
// C-MOVE bring back, one at a time) are kept in memory where /dev/shm has room, and
// the tools write them as they arrive: only the server's stored copy, which it
// makes durable, goes to the disk, which the other tests of a run share.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/StrUtils.h"
#include "db/NodeAccounts.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomnet/StoreSCPPeer.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/CurlAnswer.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using testkit::ShellQuote;

constexpr uint32_t kFrames = 4100, kRows = 512, kColumns = 512;
constexpr uint64_t kFrameBytes = uint64_t{kRows} * kColumns * 2;
constexpr uint64_t kPixelBytes = kFrameBytes * kFrames;  // past 2^31
const std::string kStudy = "1.2.826.0.1.3680043.2.1143.92.7";
const std::string kSeries = kStudy + ".1";
const std::string kInstance = kStudy + ".1.1";
const std::string kSOPClass = "1.2.840.10008.5.1.4.1.1.7.2";  // multi-frame grayscale word SC

// Explicit VR Little Endian element bytes.
std::string Element(uint16_t group, uint16_t element, const char* vr, std::string value) {
  if (value.size() % 2) value += std::strcmp(vr, "UI") == 0 ? '\0' : ' ';
  std::string out;
  auto u16 = [&](uint32_t v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>(v >> 8 & 0xFF); };
  u16(group);
  u16(element);
  out += vr;
  if (std::strcmp(vr, "OB") == 0 || std::strcmp(vr, "OW") == 0) {
    u16(0);
    u16(value.size() & 0xFFFF);
    u16(value.size() >> 16);
  } else {
    u16(static_cast<uint32_t>(value.size()));
  }
  return out + value;
}

std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// The pixel value of every sample of frame n (1-based).
uint16_t FrameValue(uint32_t n) { return static_cast<uint16_t>(n * 7 + 1); }

// The object as a Part 10 file: meta information and attributes first, then the
// frames streamed one at a time. Its size.
uint64_t WriteObject(const std::string& path) {
  const std::string meta = Element(2, 1, "OB", std::string("\0\1", 2)) + Element(2, 2, "UI", kSOPClass) +
                           Element(2, 3, "UI", kInstance) + Element(2, 0x10, "UI", "1.2.840.10008.1.2.1") +
                           Element(2, 0x12, "UI", "1.2.826.0.1.3680043.2.1143.92");
  std::string length(4, '\0');
  for (int i = 0; i < 4; ++i) length[i] = static_cast<char>(meta.size() >> (8 * i) & 0xFF);
  std::string head = std::string(128, '\0') + "DICM" + Element(2, 0, "UL", length) + meta +
                     Element(8, 0x16, "UI", kSOPClass) + Element(8, 0x18, "UI", kInstance) +
                     Element(8, 0x20, "DA", "20260101") + Element(8, 0x30, "TM", "120000") +
                     Element(8, 0x60, "CS", "OT") + Element(0x10, 0x10, "PN", "LARGE^OBJECT") +
                     Element(0x10, 0x20, "LO", "LARGE92") + Element(0x20, 0xD, "UI", kStudy) +
                     Element(0x20, 0xE, "UI", kSeries) + Element(0x20, 0x13, "IS", "1") +
                     Element(0x28, 2, "US", U16(1)) + Element(0x28, 4, "CS", "MONOCHROME2") +
                     Element(0x28, 8, "IS", std::to_string(kFrames)) + Element(0x28, 0x10, "US", U16(kRows)) +
                     Element(0x28, 0x11, "US", U16(kColumns)) + Element(0x28, 0x100, "US", U16(16)) +
                     Element(0x28, 0x101, "US", U16(16)) + Element(0x28, 0x102, "US", U16(15)) +
                     Element(0x28, 0x103, "US", U16(0));
  // Pixel Data's header with its 32-bit length; the value follows frame by frame.
  head += std::string("\xE0\x7F\x10\x00OW\0\0", 8);
  for (int i = 0; i < 4; ++i) head += static_cast<char>(kPixelBytes >> (8 * i) & 0xFF);
  std::ofstream out(path, std::ios::binary);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::vector<char> frame(kFrameBytes);
  for (uint32_t n = 1; n <= kFrames; ++n) {
    const std::string value = U16(FrameValue(n));
    for (size_t at = 0; at < frame.size(); at += 2) std::memcpy(&frame[at], value.data(), 2);
    out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  }
  out.close();
  EXPECT_TRUE(out.good()) << path;
  return head.size() + kPixelBytes;
}

// The last frame's bytes end every copy of the object.
bool EndsWithTheLastFrame(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(-static_cast<std::streamoff>(kFrameBytes), std::ios::end);
  std::vector<char> tail(kFrameBytes);
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return false;
  const std::string value = U16(FrameValue(kFrames));
  for (size_t at = 0; at < tail.size(); at += 2)
    if (std::memcmp(&tail[at], value.data(), 2) != 0) return false;
  return true;
}

// The folder for the test's own copies of the object: /dev/shm where it has room for
// one copy and a margin, else the temporary folder.
std::string ScratchParent() {
  struct statvfs shm {};
  if (::statvfs("/dev/shm", &shm) == 0 && uint64_t{shm.f_bavail} * shm.f_frsize > kPixelBytes + (uint64_t{1} << 30))
    return "/dev/shm";
  return "";
}

// The most memory this process (the server runs in it) held so far, in bytes.
int64_t PeakMemory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

TEST(LargeObjectTest, AnObjectPast2GiBIsStoredRetrievedMovedAndServesAFrameInBoundedMemory) {
  VEXO_REQUIRE_TOOL("storescu", "getscu", "movescu", "storescp", "curl");
  servertest::TWebTestServer server{"large", true};
  ASSERT_TRUE(server.Start());
  TDBInterface& db = server.DB();
  RegisterDicomNode(db, "MODALITY", "127.0.0.1");
  const std::string scratch = ScratchParent();
  testing::TStoreSCPPeer target({"+B"}, "TARGET", scratch);
  ASSERT_TRUE(target.peer->Ready());
  dbtest::InsertNode(db, "TARGET", dbtest::InsertRole(db, "destinations", {}), target.peer->PortText());
  const std::string port = std::to_string(server.DicomPort());
  testkit::TTempDir work(scratch);
  const std::string sent = work / "large.dcm";
  const uint64_t size = WriteObject(sent);
  ASSERT_GT(size, uint64_t{1} << 31);
  // What the process held before the object came: the bound below is counted from here.
  const int64_t before = PeakMemory();
  ASSERT_GT(before, 0);
  constexpr int64_t kBound = 512ll * 1024 * 1024;  // a quarter of the object

  // Stored, with its 64-bit size in the row and the file complete.
  auto store = testkit::RunCommand("TCP_NODELAY=1 storescu -v -to 120 -ts 300 -aet MODALITY -aec VEXO 127.0.0.1 " + port +
                                   " " + ShellQuote(sent) + " 2>&1");
  EXPECT_NE(store.output.find("Received Store Response (Success)"), std::string::npos) << store.output;
  fs::remove(sent);
  auto rows = db.SelectDatasets(
      "select se.urlpath || i.filename as url, i.filesize from DICOMINSTAN i join DICOMSERIES se on se.DCM20000E = "
      "i.DCM20000E",
      {}, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Count(), 1u) << store.output;
  const std::string prefix = "file:{P:0001}";
  const std::string url = rows->GetItem(0).FieldByName("url")->GetAsString();
  ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
  const std::string stored = server.dir / ("storage/" + url.substr(prefix.size()));
  EXPECT_EQ(rows->GetItem(0).FieldByName("filesize")->GetAsInteger(), static_cast<int64_t>(fs::file_size(stored)));
  EXPECT_GT(fs::file_size(stored), kPixelBytes);
  EXPECT_TRUE(EndsWithTheLastFrame(stored));
  EXPECT_LT(PeakMemory() - before, kBound) << "storing";

  // C-GET and C-MOVE hand out the whole object.
  const std::string got = work / "got";
  fs::create_directory(got);
  auto get = testkit::RunCommand("TCP_NODELAY=1 getscu -to 120 -S +B -aet MODALITY -aec VEXO -od " + ShellQuote(got) +
                                 " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + kStudy + " 127.0.0.1 " + port +
                                 " 2>&1");
  EXPECT_EQ(get.exitCode, 0) << get.output;
  std::vector<std::string> received;
  for (const auto& e : fs::directory_iterator(got)) received.push_back(e.path().string());
  ASSERT_EQ(received.size(), 1u) << get.output;
  EXPECT_GT(fs::file_size(received[0]), kPixelBytes);
  EXPECT_TRUE(EndsWithTheLastFrame(received[0]));
  fs::remove_all(got);
  EXPECT_LT(PeakMemory() - before, kBound) << "C-GET";

  auto move = testkit::RunCommand("TCP_NODELAY=1 movescu -to 120 -S -aet MODALITY -aec VEXO -aem TARGET "
                                  "-k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" +
                                  kStudy + " 127.0.0.1 " + port + " 2>&1");
  EXPECT_EQ(move.exitCode, 0) << move.output;
  received = target.Received();
  ASSERT_EQ(received.size(), 1u) << move.output << target.peer->Log();
  EXPECT_GT(fs::file_size(received[0]), kPixelBytes);
  EXPECT_TRUE(EndsWithTheLastFrame(received[0]));
  fs::remove(received[0]);
  EXPECT_LT(PeakMemory() - before, kBound) << "C-MOVE";

  // The last frame, past 2 GiB into the pixel data, through DICOMweb and WADO-URI.
  dbtest::AddPersonAccount(db, "reader", {"web_access", "pacs_fullread"}, {{"pacsaccept.terms", "true"}});
  const std::string cookie = webtest::LoginCookie(server.base, "reader");
  const std::string frames = "rest/json/pacs/rs/studies/" + kStudy + "/series/" + kSeries + "/instances/" +
                             kInstance + "/frames/" + std::to_string(kFrames);
  webtest::TAnswer frame = webtest::GetWithCookie(server.base, frames, cookie);
  ASSERT_EQ(frame.status, 200) << frame.body.substr(0, 2000);
  std::string expected;
  for (uint64_t i = 0; i < kFrameBytes / 2; ++i) expected += U16(FrameValue(kFrames));
  EXPECT_NE(frame.body.find(expected), std::string::npos);
  EXPECT_EQ(frame.body.find(U16(FrameValue(kFrames - 1)) + U16(FrameValue(kFrames - 1))), std::string::npos)
      << "the frame before";
  webtest::TAnswer wado = webtest::GetWithCookie(
      server.base,
      "pacs/wado?requestType=WADO&contentType=image/jpeg&studyUID=" + kStudy + "&seriesUID=" + kSeries +
          "&objectUID=" + kInstance + "&frameNumber=" + std::to_string(kFrames),
      cookie);
  EXPECT_EQ(wado.status, 200) << wado.body.substr(0, 2000);
  EXPECT_EQ(wado.Header("content-type"), "image/jpeg");
}

}  // namespace
}  // namespace vexo
