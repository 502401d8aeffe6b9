#include "dicom/StoredPixelData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dicom/BinaryElements.h"
#include "dicom/DicomDataset.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/NumericElements.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

void PutLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// An item header (explicit VR little endian, as encapsulated data is written).
std::string Item(uint32_t tag, uint32_t length) {
  std::string out;
  PutLE(out, tag >> 16, 2);
  PutLE(out, tag & 0xFFFF, 2);
  PutLE(out, length, 4);
  return out;
}

// Encapsulated pixel data of three frames, one fragment each, whose first two
// fragments are almost 4 GiB each: the file is sparse (the fragments' values
// are never written), and the third frame lies beyond 8 GiB. Locating and
// reading it takes 64-bit positions all the way, and reads item headers only.
TEST(StoredPixelData, FramesBeyondFourGiBAreLocatedByTheirItemHeaders) {
  testkit::TTempDir dir;
  const std::string path = dir / "huge.dcm";
  constexpr uint32_t kHuge = 0xFFFFFFF0u;
  const std::string third = "the third frame!";
  {
    std::string head;
    PutLE(head, 0x0008, 2);  // (0008,0060) CS "OT": an element before the pixel data
    PutLE(head, 0x0060, 2);
    head += "CS";
    PutLE(head, 2, 2);
    head += "OT";
    const int64_t pixelAt = static_cast<int64_t>(head.size());
    ASSERT_EQ(pixelAt, 10);
    PutLE(head, 0x7FE0, 2);
    PutLE(head, 0x0010, 2);
    head += "OB";
    PutLE(head, 0, 2);
    PutLE(head, 0xFFFFFFFFu, 4);
    head += Item(0xFFFEE000, 0);  // an empty basic offset table
    head += Item(0xFFFEE000, kHuge);
    std::ofstream out(path, std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.seekp(static_cast<std::streamoff>(head.size()) + kHuge);
    const std::string second = Item(0xFFFEE000, kHuge);
    out.write(second.data(), static_cast<std::streamsize>(second.size()));
    out.seekp(static_cast<std::streamoff>(head.size()) + 2 * static_cast<std::streamoff>(kHuge) + 8);
    const std::string tail = Item(0xFFFEE000, static_cast<uint32_t>(third.size())) + third + Item(0xFFFEE0DD, 0);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    ASSERT_TRUE(out.good());
  }
  // What the data set reader records: the element skipped, its header's position.
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  TIStreamReader file(std::move(in));
  ASSERT_GT(file.GetSize(), int64_t{8} << 30);
  TDicomDataset ds;
  ds.LoadFromStream(file, TExplicitVRLittleEndian, true);
  ASSERT_EQ(ds.Status, DdsOK) << ds.StatusMessage;
  ASSERT_EQ(ds.SkippedData.size(), 1u);
  EXPECT_EQ(ds.SkippedData[0].Position, 10);

  TPixelDataLayout layout;
  ASSERT_TRUE(layout.Read(file, ds.SkippedData[0].Position, TExplicitVRLittleEndian));
  EXPECT_TRUE(layout.Encapsulated);
  ASSERT_EQ(layout.Fragments.size(), 3u);
  EXPECT_EQ(layout.Fragments[2].Offset, 10 + 12 + 8 + 2 * (int64_t{kHuge} + 8) + 8);
  TBytes bytes;
  ASSERT_TRUE(layout.ReadEncapsulatedFrame(file, 3, 2, nullptr, bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), third);
  EXPECT_FALSE(layout.ReadEncapsulatedFrame(file, 3, 3, nullptr, bytes));
  // A header position that holds no pixel data is refused.
  EXPECT_FALSE(layout.Read(file, 0, TExplicitVRLittleEndian));
}

// Bulk data read later takes its place among the elements: an overlay's data
// comes back between its group's other elements and what follows them.
TEST(StoredPixelData, SkippedDataComesBackInTagOrder) {
  TDicomDataset source;
  source.AddNewElement(0x00080060)->AddString("OT");
  source.AddNewElement(0x60000010)->AddInteger(2);
  auto overlay = std::make_unique<TBinaryDataElement>(0x60003000, VR_OW);
  TMemoryStream bits;
  bits.WriteBuffer("\x01\x02", 2);
  bits.SetPosition(0);
  overlay->AddStream(bits);
  source.AddElement(std::move(overlay));
  // Repeating groups are not in the dictionary beyond 6000: the element is made here.
  source.AddElement(std::make_unique<TIntegerDataElement>(0x60020010, VR_US))->AddInteger(2);
  TMemoryStream stream;
  source.SaveToStream(stream, TExplicitVRLittleEndian, false);
  stream.SetPosition(0);
  TDicomDataset ds;
  ds.LoadFromStream(stream, TExplicitVRLittleEndian, true);
  ASSERT_EQ(ds.SkippedData.size(), 1u);
  ds.LoadSkippedData(stream, TExplicitVRLittleEndian);
  std::vector<uint32_t> tags;
  for (int i = 0; i < ds.GetCount(); ++i) tags.push_back(ds.GetElement(i)->GetTag());
  EXPECT_EQ(tags, (std::vector<uint32_t>{0x00080060, 0x60000010, 0x60003000, 0x60020010}));
}

// Which fragments make a frame, by fragment count, offset tables and their faults.
TEST(StoredPixelData, FrameFragmentsFollowTheOffsetTables) {
  const std::vector<int64_t> sizes = {4, 2, 6};
  const TBytes basic = {0, 0, 0, 0, 22, 0, 0, 0};  // frame 2 starts after 8 + 4 + 8 + 2 bytes
  const TBytes extended = {0, 0, 0, 0, 0, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0};
  struct TCase {
    std::vector<int64_t> sizes;
    int frames, index;
    TBytes basic;
    const TBytes* extended;
    bool found;
    size_t first, count;
  } cases[] = {
      {sizes, 3, 1, {}, nullptr, true, 1, 1},              // one fragment per frame
      {sizes, 1, 0, {}, nullptr, true, 0, 3},              // a single frame takes them all
      {sizes, 2, 0, basic, nullptr, true, 0, 2},           // by the basic table
      {sizes, 2, 1, basic, nullptr, true, 2, 1},
      {sizes, 2, 1, {}, &extended, true, 2, 1},            // by the extended table
      {sizes, 2, 0, {}, nullptr, false, 0, 0},             // no table
      {sizes, 2, 0, {0, 0, 0, 0, 10, 0, 0, 0}, nullptr, false, 0, 0},  // an offset inside a fragment
      {sizes, 2, 0, {0, 0, 0, 0}, nullptr, false, 0, 0},   // a table too short for the frames
      {sizes, 3, 3, {}, nullptr, false, 0, 0},             // beyond the last frame
      {{}, 1, 0, {}, nullptr, false, 0, 0},                // no fragment
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    size_t first = 99, count = 99;
    EXPECT_EQ(EncapsulatedFrameFragments(c.sizes, c.frames, c.index, c.basic, c.extended, first, count), c.found)
        << "case " << i;
    if (c.found) {
      EXPECT_EQ(first, c.first) << "case " << i;
      EXPECT_EQ(count, c.count) << "case " << i;
    }
  }
}

}  // namespace
}  // namespace vexo
