/*
 * Checks the frame reader on literal byte streams, cut into chunks in various ways, and the two
 * free functions for building a frame and finding its end. ReadAll turns the reader's reports into
 * a list of short strings, so a table case is just chunks in and reports out. The skip test drives
 * a reader by hand because it has to call SkipToFrameEnd between reports.
 */
#include "hl7/MLLPFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo {
namespace {

const std::string VT(1, kMLLPStartBlock);
const std::string END = std::string(1, kMLLPEndBlock) + "\r";

// Feeds the chunks one after the other and records every report: "H:" with the
// header, "M:" with the message, "O" oversized, "X" header too long. A header
// holding "REFUSE" is refused.
std::vector<std::string> ReadAll(const std::vector<std::string>& chunks, size_t maxSize = 1000) {
  // One reader serves the whole list, so an unfinished frame carries over from chunk to chunk.
  TMLLPFrameReader reader(maxSize);
  std::vector<std::string> seen;
  for (const std::string& chunk : chunks) {
    reader.Feed(chunk);
    for (;;) {
      TMLLPFrameReader::TStep step = reader.Next();
      // Next is called until it asks for more, because one chunk can yield several reports.
      if (step == TMLLPFrameReader::mfNeedMore) break;
      if (step == TMLLPFrameReader::mfHeader) {
        seen.push_back("H:" + reader.Header());
        // Refuse has to come before the next call of Next, which would admit the message.
        if (reader.Header().find("REFUSE") != std::string::npos) reader.Refuse();
      } else if (step == TMLLPFrameReader::mfMessage) {
        seen.push_back("M:" + reader.Message());
      } else if (step == TMLLPFrameReader::mfOversized) {
        seen.push_back("O");
      } else {
        seen.push_back("X");
        // Reading stops here, as a connection would be closed at this point; the reader itself
        // would go on looking for the next VT.
        return seen;
      }
    }
  }
  return seen;
}

std::vector<std::string> OneByteChunks(const std::string& s) {
  std::vector<std::string> chunks;
  for (char c : s) chunks.emplace_back(1, c);
  return chunks;
}

TEST(MLLPFrameTest, CutsStreamsIntoMessages) {
  const std::string msg = "MSH|^~\\&|A\rPID|1\rOBX|1\r";
  const std::string fs(1, kMLLPEndBlock);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
    size_t maxSize = 1000;
  };
  // The sizes sit on the limits. "MSH|1\r" has 6 bytes, so 994 more make exactly the cap of 1000
  // and 995 make 1001. 2013 letters and a CR make a header of 2014 bytes; that case raises the cap
  // to 3000 so that the message itself still fits.
  const std::vector<Case> cases = {
      {"one frame", {VT + msg + END}, {"H:MSH|^~\\&|A\r", "M:" + msg}},
      {"garbage before VT is dropped", {"xx\r\n" + VT + msg + END}, {"H:MSH|^~\\&|A\r", "M:" + msg}},
      {"a chunk without VT is dropped, not taken as a message",
       {msg + END, VT + "MSH|B\r" + END},
       {"H:MSH|B\r", "M:MSH|B\r"}},
      {"data between frames is dropped",
       {VT + "MSH|1\r" + END + "noise\r" + VT + "MSH|2\r" + END},
       {"H:MSH|1\r", "M:MSH|1\r", "H:MSH|2\r", "M:MSH|2\r"}},
      {"pipelined frames are two messages",
       {VT + "MSH|1\rA\r" + END + VT + "MSH|2\r" + END},
       {"H:MSH|1\r", "M:MSH|1\rA\r", "H:MSH|2\r", "M:MSH|2\r"}},
      {"split everywhere", {VT, "MSH|^~", "\\&|A", "\rPID|1\r", "OBX|1\r", fs, "\r"}, {"H:MSH|^~\\&|A\r", "M:" + msg}},
      {"FS without CR is data",
       {VT + "MSH|1\rX" + fs + "Y\r" + fs, "Z" + END},
       {"H:MSH|1\r", "M:MSH|1\rX" + fs + "Y\r" + fs + "Z"}},
      {"a frame that ends before any CR", {VT + "MSH|1" + END}, {"H:MSH|1", "M:MSH|1"}},
      {"a refused message is drained, its rest is not a new message",
       {VT + "MSH|REFUSE\r", "PID|" + VT + "1\r", END + VT + "MSH|2\r" + END},
       {"H:MSH|REFUSE\r", "H:MSH|2\r", "M:MSH|2\r"}},
      {"a refused message that ended with its header",
       {VT + "MSH|REFUSE" + END + VT + "MSH|2\r" + END},
       {"H:MSH|REFUSE", "H:MSH|2\r", "M:MSH|2\r"}},
      {"a header of 2014 bytes is still a header",
       {VT + std::string(2013, 'a') + "\r" + END},
       {"H:" + std::string(2013, 'a') + "\r", "M:" + std::string(2013, 'a') + "\r"},
       3000},
      {"more than 2014 bytes without CR", {VT + std::string(1500, 'a'), std::string(1500, 'a')}, {"X"}},
      {"oversized message is drained and reported at its end",
       {VT + "MSH|1\r" + std::string(600, 'b'), std::string(600, 'b') + VT + "x", END + VT + "MSH|2\r" + END},
       {"H:MSH|1\r", "O", "H:MSH|2\r", "M:MSH|2\r"}},
      {"a message of exactly the cap is taken",
       {VT + "MSH|1\r" + std::string(994, 'c') + END},
       {"H:MSH|1\r", "M:MSH|1\r" + std::string(994, 'c')}},
      {"one byte over the cap in one chunk", {VT + "MSH|1\r" + std::string(995, 'c') + END}, {"H:MSH|1\r", "O"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.chunks, c.maxSize), c.expected) << c.name;
}

TEST(MLLPFrameTest, OneByteChunksGiveTheSameMessages) {
  const std::string stream = "zz" + VT + "MSH|1\rPID|1\r" + END + VT + "MSH|REFUSE\rPID|" + END + VT + "MSH|3\r" + END;
  const std::vector<std::string> expected = {"H:MSH|1\r", "M:MSH|1\rPID|1\r", "H:MSH|REFUSE\r", "H:MSH|3\r",
                                             "M:MSH|3\r"};
  EXPECT_EQ(ReadAll({stream}), expected);
  // Here FS and CR arrive in separate Feed calls, so the end is found only if the withheld FS is
  // remembered between them.
  EXPECT_EQ(ReadAll(OneByteChunks(stream)), expected);
}

TEST(MLLPFrameTest, SkipToFrameEndDropsThePeersFrame) {
  TMLLPFrameReader reader;
  // On a fresh reader the skip starts draining at once, so the "ACK" frame goes, its VT included,
  // and "MSH|1" is the first report.
  reader.SkipToFrameEnd();
  reader.Feed(VT + "ACK" + END + VT + "MSH|1\r" + END);
  ASSERT_EQ(reader.Next(), TMLLPFrameReader::mfHeader);
  EXPECT_EQ(reader.Header(), "MSH|1\r");
  ASSERT_EQ(reader.Next(), TMLLPFrameReader::mfMessage);
  EXPECT_FALSE(reader.InMessage());
  EXPECT_EQ(reader.Next(), TMLLPFrameReader::mfNeedMore);

  // While a refused message is still being dropped, the peer's frame after it goes too.
  reader.Feed(VT + "MSH|2\rPI");
  ASSERT_EQ(reader.Next(), TMLLPFrameReader::mfHeader);
  reader.Refuse();
  // The reader is already draining, so this counts one extra skip. The first FS CR ends message 2,
  // the second ends the "ACK" frame, and "MSH|3" is reported next.
  reader.SkipToFrameEnd();
  reader.Feed("D|1\r" + END + VT + "ACK" + END + VT + "MSH|3\r" + END);
  ASSERT_EQ(reader.Next(), TMLLPFrameReader::mfHeader);
  EXPECT_EQ(reader.Header(), "MSH|3\r");
}

TEST(MLLPFrameTest, FrameAndEnd) {
  EXPECT_EQ(MLLPFrame("MSH|1\r"), VT + "MSH|1\r" + END);
  // VT is at 0 and the letter at 1, so the FS is at 2.
  EXPECT_EQ(FindMLLPEnd(VT + "a" + END), 2u);
  // The literal is split because "\x1cb" would be read as a single hex escape.
  EXPECT_EQ(FindMLLPEnd("a\x1c"
                        "b"),
            std::string::npos);
}

}  // namespace
}  // namespace vexo
