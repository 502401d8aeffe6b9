/*
 * Tests the HL7 reader and writer, alone, against each other and against python-hl7 as an
 * independent peer. The reader tests parse literal texts and check fields, separators, status and
 * the segments that stay after a failure. The writer tests build messages from the dictionary and
 * compare the exact text, escapes and character set conversion included. The interop tests send
 * the messages of OurMessages to the peer and read the ones it builds, comparing encoded field
 * texts through OurFields.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/hl7/PythonHL7Peer.h"

namespace vexo {
namespace {

// Neither constant ends with a terminator, so that each test can choose its own line ending or
// leave it out.
const std::string kMsh = "MSH|^~\\&|A|B";
const std::string kPid = "PID|1";

// Segments count from 0 but positions from 1, as in HL7 field names: (m, 1, 3) is PID-3 when PID
// is the second segment.
std::string EncodedFieldAt(const THL7Message& m, int segment, int position) {
  return m.GetSegment(segment).GetFieldElementByPosition(position).GetEncodedText();
}

// Takes the message as non-const because writing with a charset also stores that name in the
// message.
std::string Write(THL7Message& m, const std::string& charset = "") {
  THL7Writer writer;
  std::string text;
  EXPECT_EQ(writer.WriteMessage(m, text, charset), hwsOK) << writer.StatusText;
  return text;
}

TEST(HL7Reader, ReadsSegmentsWithTheirDictionaryFields) {
  // Both line endings must give the same message; a line feed left over from "\r\n" would spoil
  // the PID segment's ID.
  for (const std::string& terminator : {std::string("\r"), std::string("\r\n")}) {
    SCOPED_TRACE(terminator.size());
    THL7Reader reader;
    THL7Message m;
    ASSERT_EQ(reader.ReadMessage(kMsh + terminator + kPid + terminator, m), hrsOK) << reader.StatusText;
    ASSERT_EQ(m.GetSegmentCount(), 2);
    // The counts come from the dictionary, not from the text, which fills only four MSH fields and
    // one PID field.
    EXPECT_EQ(m.GetSegment(0).GetFieldElementCount(), 21);
    EXPECT_EQ(m.GetSegment(1).GetFieldElementCount(), 39);
    EXPECT_EQ(EncodedFieldAt(m, 0, 1), "|");
    EXPECT_EQ(EncodedFieldAt(m, 0, 2), "^~\\&");
    EXPECT_EQ(EncodedFieldAt(m, 0, 3), "A");
    EXPECT_EQ(EncodedFieldAt(m, 0, 4), "B");
    EXPECT_EQ(EncodedFieldAt(m, 1, 1), "1");
    // One repetition shows that the reader cleared the dictionary's default before it stored the
    // character.
    EXPECT_EQ(m.GetSegment(0).GetFieldElement(0).GetRepetitionCount(), 1);
  }
  // A line feed alone ends no segment: it and the PID become data of MSH-4.
  THL7Reader reader;
  THL7Message m;
  ASSERT_EQ(reader.ReadMessage(kMsh + "\n" + kPid + "\r", m), hrsOK);
  ASSERT_EQ(m.GetSegmentCount(), 1);
  EXPECT_EQ(EncodedFieldAt(m, 0, 4), "B\nPID");
  // The '|' after PID still separates fields, so the "1" behind it moves on to MSH-5.
  EXPECT_EQ(EncodedFieldAt(m, 0, 5), "1");
  // No terminator after the last segment.
  THL7Message last;
  ASSERT_EQ(reader.ReadMessage(kMsh + "\r" + kPid, last), hrsOK);
  EXPECT_EQ(last.GetSegmentCount(), 2);
}

// Checks that each kind of bad text gives its own status text and leaves a known number of
// segments behind.
TEST(HL7Reader, Failures) {
  struct Case {
    std::string text;
    const char* status;
    int segments;  // what stays in the message
  };
  // The count tells how far the read came. It is 0 when the header check fails, since no segment
  // was added yet, and 1 when the encoding characters are wrong, since MSH was. An unknown ID
  // leaves its own segment in the message, so MSH plus "pid" gives 2, while a piece that is too
  // short is rejected before it is added.
  const Case cases[] = {
      {"", "MSH segement not found.", 0},
      {"MSH", "MSH segement not found.", 0},
      {"MSH\r" + kPid, "MSH segement not found.", 0},
      {"\n" + kMsh + "\r", "Unexpected segment header.", 0},
      {"PID|1\r" + kMsh, "Unexpected segment header.", 0},
      {"MSH|^~\\|A\r", "Field \"Encoding Characters\" not found.", 1},
      {"MSH|^~\\&&|A\r", "Field \"Encoding Characters\" not found.", 1},
      {"MSH|\r", "Field \"Encoding Characters\" not found.", 1},
      {kMsh + "\rpid|1\r", "Error while loading field elements for segment.", 2},
      {kMsh + "\rZXY|1\rPID|1\r", "Error while loading field elements for segment.", 2},
      {kMsh + "\r\r" + kPid + "\r", "Segment too short.", 1},
      {kMsh + "\r" + kPid + "\rPV\r", "Segment too short.", 2},
      {kMsh + "\r\n\n" + kPid + "\r", "Error while loading field elements for segment.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    THL7Reader reader;
    THL7Message m;
    EXPECT_EQ(reader.ReadMessage(c.text, m), hrsFailed);
    EXPECT_EQ(reader.Status, hrsFailed);
    EXPECT_EQ(reader.StatusText, c.status);
    EXPECT_EQ(m.GetSegmentCount(), c.segments);
  }
  // The same reader reads the next message cleanly.
  THL7Reader reader;
  THL7Message bad, good;
  // Leaves the reader in the failed state, which the next ReadMessage has to reset together with
  // StatusText.
  reader.ReadMessage("MSH", bad);
  EXPECT_EQ(reader.ReadMessage(kMsh + "\r", good), hrsOK);
  EXPECT_EQ(reader.StatusText, "");
}

TEST(HL7Reader, CaseOfSegmentIDs) {
  THL7Reader reader;
  THL7Message m;
  // The reader compares the MSH header in upper case, so a lower-case one is accepted and loaded
  // as "MSH".
  ASSERT_EQ(reader.ReadMessage("msh|^~\\&|A\r" + kPid + "\r", m), hrsOK);
  EXPECT_EQ(m.GetSegment(0).GetSegmentID(), "MSH");
  EXPECT_EQ(m.GetSegment(0).GetFieldElementCount(), 21);
  THL7Message lower;
  ASSERT_EQ(reader.ReadMessage(kMsh + "\rpid|1\r", lower), hrsFailed);
  // Later IDs go to the dictionary as they stand. The lookup of "pid" fails and gives no fields,
  // yet the segment shows its ID in upper case.
  EXPECT_EQ(lower.GetSegment(1).GetSegmentID(), "PID");
  EXPECT_EQ(lower.GetSegment(1).GetFieldElementCount(), 0);
}

TEST(HL7Reader, OtherSeparators) {
  // The escape sequences keep the backslash whatever the escape character is.
  const std::string text = "MSH#$%*!#APP#FAC#####ADT$A01#1\rPID#1##a$b!c%d$e\\F\\x*y#\r";
  THL7Reader reader;
  THL7Message m;
  ASSERT_EQ(reader.ReadMessage(text, m), hrsOK) << reader.StatusText;
  EXPECT_EQ(reader.FieldSeparator, '#');
  EXPECT_EQ(reader.ComponentSeparator, '$');
  EXPECT_EQ(reader.RepetitionSeparator, '%');
  EXPECT_EQ(reader.EscapeCharacter, '*');
  EXPECT_EQ(reader.SubComponentSeparator, '!');
  EXPECT_EQ(m.GetMessageCode(), "ADT");
  EXPECT_EQ(m.GetTriggerEvent(), "A01");
  // PID-3 is "a$b!c%d$e\F\x*y": '%' splits it into two repetitions, '$' splits each into two
  // components and '!' splits "b!c" into subcomponents.
  const TCommonHL7FieldElement& pid3 = m.GetSegment(1).GetFieldElementByPosition(3);
  ASSERT_EQ(pid3.GetRepetitionCount(), 2);
  const THL7Field& first = *pid3.GetRepetition(0);
  ASSERT_EQ(first.GetComponentCount(), 2);
  EXPECT_EQ(first.GetComponent(0)->GetSubComponent(0), "a");
  EXPECT_EQ(first.GetComponent(1)->GetSubComponentCount(), 2);
  EXPECT_EQ(first.GetComponent(1)->GetSubComponent(1), "c");
  EXPECT_EQ(pid3.GetRepetition(1)->GetComponent(1)->GetSubComponent(0), "e#x*y");
  // MSH-1 and MSH-2 hold the message's own characters, so it is written back as it came.
  EXPECT_EQ(EncodedFieldAt(m, 0, 1), "#");
  EXPECT_EQ(EncodedFieldAt(m, 0, 2), "$%*!");
  THL7Writer writer;
  std::string back;
  ASSERT_EQ(writer.WriteMessage(m, back, ""), hwsOK);
  EXPECT_EQ(back, "MSH#$%*!#APP#FAC#####ADT$A01#1###########\rPID#1##a$b!c%d$e\\F\\x\\E\\y" +
                      std::string(36, '#') + "\r");
}

TEST(HL7Reader, FieldsBeyondTheDictionaryAndZSegments) {
  THL7Reader reader;
  THL7Message m;
  // kMsh ends in MSH-4, so the 17 separators introduce the empty fields MSH-5 to MSH-21 and "V22"
  // lands in MSH-22, the first position past the dictionary.
  const std::string msh24 = kMsh + std::string(17, '|') + "|V22|V23|V24";
  std::string pid = "PID|1";
  // Runs up to PID-41, two fields more than the 39 of the dictionary.
  for (int i = 2; i <= 41; ++i) pid += "|" + std::to_string(i);
  // ZDS and ZBE have dictionary entries; without them this read would fail, as
  // IgnoreUnknownSegments is still off.
  ASSERT_EQ(reader.ReadMessage(msh24 + "\r" + pid + "\rZDS|1.2.3^^Application^DICOM\rZBE|M1|20240101\r", m), hrsOK)
      << reader.StatusText;
  const THL7Segment& msh = m.GetSegment(0);
  ASSERT_EQ(msh.GetFieldElementCount(), 24);
  EXPECT_EQ(msh.GetFieldElementByPosition(21).GetItemNumber(), 1598);
  for (int pos = 22; pos <= 24; ++pos) {
    EXPECT_EQ(msh.GetFieldElementByPosition(pos).GetItemNumber(), 0);
    EXPECT_EQ(msh.GetFieldElementByPosition(pos).GetEncodedText(), "V" + std::to_string(pos));
  }
  const THL7Segment& pidSeg = m.GetSegment(1);
  ASSERT_EQ(pidSeg.GetFieldElementCount(), 41);
  EXPECT_EQ(pidSeg.GetFieldElementByPosition(40).GetItemNumber(), 0);
  EXPECT_EQ(pidSeg.GetFieldElementByPosition(41).GetEncodedText(), "41");
  // Item 50000 is ZDS-1, whose third component is "Application"; item 49072 below is ZBE-2.
  EXPECT_EQ(m.FindFieldElement(50000, true)->GetRepetition(0)->GetComponent(2)->GetValue(), "Application");
  EXPECT_EQ(m.FindFieldElement(49072, true)->GetEncodedText(), "20240101");

  // The writer writes the extra fields back.
  const std::string written = Write(m);
  // The "\r" in the pattern shows that nothing follows the last extra field.
  EXPECT_NE(written.find("|V22|V23|V24\r"), std::string::npos);
  EXPECT_NE(written.find("|39|40|41\r"), std::string::npos);

  // An unknown Z segment fails the read unless unknown segments are ignored.
  const std::string withZxy = kMsh + "\rZXY|a|b\r" + kPid + "\r";
  THL7Message failed;
  EXPECT_EQ(reader.ReadMessage(withZxy, failed), hrsFailed);
  // With the flag on, ZXY keeps its place in the message but loses its two fields, and the read
  // goes on to PID.
  reader.IgnoreUnknownSegments = true;
  THL7Message kept;
  ASSERT_EQ(reader.ReadMessage(withZxy, kept), hrsOK);
  ASSERT_EQ(kept.GetSegmentCount(), 3);
  EXPECT_EQ(kept.GetSegment(1).GetSegmentID(), "ZXY");
  EXPECT_EQ(kept.GetSegment(1).GetFieldElementCount(), 0);
  EXPECT_EQ(kept.GetSegment(2).GetSegmentID(), "PID");
}

TEST(HL7Writer, WritesEverySegmentField) {
  THL7Message m;
  THL7Segment* msh = m.AddSegment(std::make_unique<THL7Segment>());
  msh->LoadDefinition("MSH");
  // ParseText takes encoded text and splits it at '^', whereas AddValue below takes a plain value
  // that the writer has to escape.
  msh->GetFieldElementByPosition(9).ParseText("ACK^A01^ACK", THL7Separators{});
  THL7Segment* msa = m.AddSegment(std::make_unique<THL7Segment>());
  msa->LoadDefinition("MSA");
  msa->GetFieldElementByPosition(1).AddValue("AA");
  // Holds a field separator and a carriage return. Written raw, the first would start a new field
  // and the second would end the segment.
  msa->GetFieldElementByPosition(2).AddValue("MSG|1\r2");
  THL7Segment* bare = m.AddSegment(std::make_unique<THL7Segment>());
  // Has an ID but no field elements, and is expected as the ID with a single separator.
  bare->SetSegmentID("ZZZ");
  EXPECT_EQ(Write(m), "MSH|^~\\&|||||||ACK^A01^ACK||||||||||||\rMSA|AA|MSG\\F\\1\\X0D\\2||||\rZZZ|\r");

  // What is written reads back into the same values, the carriage return included.
  THL7Reader reader;
  reader.IgnoreUnknownSegments = true;  // ZZZ is in no dictionary
  THL7Message back;
  ASSERT_EQ(reader.ReadMessage(Write(m), back), hrsOK);
  ASSERT_EQ(back.GetSegmentCount(), 3);
  EXPECT_EQ(back.GetSegment(1).GetFieldElementByPosition(2).GetRepetition(0)->GetValue(), "MSG|1\r2");

  std::ostringstream out;
  // Text already in the stream must survive: the message is written behind the "x".
  out << "x";
  THL7Writer writer;
  EXPECT_EQ(writer.WriteToStream(m, out), hwsOK);
  EXPECT_EQ(out.str(), "x" + Write(m));

  THL7Message empty;
  // A message without segments is written successfully as no text; only a first segment other than
  // MSH is an error.
  EXPECT_EQ(Write(empty), "");
}

// An MSH in second place does not help, since the order counts. The failure must leave neither
// partial text in the string nor output in the stream.
TEST(HL7Writer, FirstSegmentMustBeMsh) {
  THL7Message m;
  m.AddSegment(std::make_unique<THL7Segment>())->LoadDefinition("PID");
  m.AddSegment(std::make_unique<THL7Segment>())->LoadDefinition("MSH");
  THL7Writer writer;
  std::string text;
  EXPECT_EQ(writer.WriteMessage(m, text, "8859/1"), hwsFailed);
  EXPECT_EQ(writer.StatusText, "First segment not \"MSH\".");
  EXPECT_EQ(text, "");
  std::ostringstream out;
  EXPECT_EQ(writer.WriteToStream(m, out), hwsFailed);
  EXPECT_EQ(out.str(), "");
}

TEST(HL7Writer, CharacterSets) {
  // Each case builds a fresh message, because writing with a charset changes the message it is
  // given.
  auto build = [] {
    auto m = std::make_unique<THL7Message>();
    m->AddSegment(std::make_unique<THL7Segment>())->LoadDefinition("MSH");
    THL7Segment* pid = m->AddSegment(std::make_unique<THL7Segment>());
    pid->LoadDefinition("PID");
    // The values are held as UTF-8, where the accented letter takes the two bytes C3 A9; in ISO
    // 8859-1 it is the single byte E9 expected below.
    pid->GetFieldElementByPosition(5).ParseText("Jos\xC3\xA9^Ren\xC3\xA9", THL7Separators{});
    return m;
  };
  auto plain = build();
  const std::string utf8 = Write(*plain);

  auto latin = build();
  const std::string written = Write(*latin, "8859/1");
  // The charset name is written into MSH as well, so that a receiver knows how to decode the
  // bytes.
  EXPECT_NE(written.find("|8859/1|"), std::string::npos);
  EXPECT_NE(written.find("PID|||||Jos\xE9^Ren\xE9|"), std::string::npos);
  EXPECT_EQ(latin->GetCharacterSet(), "8859/1");

  auto unicode = build();
  std::string expected = utf8;
  // The four separators before "\rPID" introduce MSH-18 to MSH-21. The name goes behind the first
  // of them, into MSH-18, and the rest of the text must stay as it was.
  expected.replace(utf8.find("||||\rPID"), 4, "|UNICODE UTF-8|||");
  EXPECT_EQ(Write(*unicode, "UNICODE UTF-8"), expected);

  // Names without a set of their own, and names outside the table, fall back to ISO 8859-1.
  for (const char* name : {"JAS2020", "CNS 11643-1992", "NO SUCH SET"}) {
    auto m = build();
    EXPECT_NE(Write(*m, name).find("Jos\xE9"), std::string::npos) << name;
  }
  EXPECT_EQ(ConvertUTF8ToHL7Charset("\xC3\xA9", "UNICODE UTF-16").size(), 4u);  // BOM and one unit
  // The Greek letter alpha, CE B1 in UTF-8, is the single byte E1 in ISO 8859-7.
  EXPECT_EQ(ConvertUTF8ToHL7Charset("\xCE\xB1", "8859/7"), "\xE1");
  // ASCII maps to ISO-8859-1, as the table below shows, so the accented letter is kept as E9.
  EXPECT_EQ(ConvertUTF8ToHL7Charset("A\xC3\xA9", "ASCII"), "A\xE9");

  // The lookup is case-sensitive and hands back a name it does not know unchanged, as "unicode
  // utf-8" and "KOI8-R" show.
  const std::pair<const char*, const char*> names[] = {
      {"8859/1", "ISO-8859-1"},   {"8859/15", "ISO-8859-15"}, {"ASCII", "ISO-8859-1"}, {"BIG-5", "BIG5"},
      {"CNS 11643-1992", ""},     {"GB 18030-2000", "GB18030"}, {"ISO IR87", "ISO-2022-JP-2"},
      {"UNICODE", "UTF-16"},      {"UNICODE UTF-8", "UTF-8"},  {"unicode utf-8", "unicode utf-8"},
      {"KOI8-R", "KOI8-R"}};
  for (auto [name, set] : names) EXPECT_EQ(HL7CharsetToCodePageName(name), set) << name;
}

// ---- python3-hl7 as the independent reader and writer ----

// Our field texts of a segment, python's numbering: index 0 the ID, then field 1 on.
std::vector<std::string> OurFields(const THL7Segment& segment) {
  std::vector<std::string> out{segment.GetSegmentID()};
  for (int i = 0; i < segment.GetFieldElementCount(); ++i) out.push_back(segment.GetFieldElement(i).GetEncodedText());
  return out;
}

// Sets one field from nested lists: repetitions, then components, then subcomponents. {{{"A",
// "B"}, {"C"}}} is one repetition, "A&B^C" with the default separators. An empty list gives an
// empty repetition or component.
void SetField(THL7Segment& segment, int position, const std::vector<std::vector<std::vector<std::string>>>& reps) {
  TCommonHL7FieldElement& e = segment.GetFieldElementByPosition(position);
  for (const auto& rep : reps) {
    // AddValue returns the index of the new repetition. The Clear after it removes the empty
    // value, so that the components are added to a blank field.
    THL7Field* field = e.GetRepetition(e.AddValue(""));
    field->Clear();
    // A repetition consisting only of two quote characters is the HL7 null value and is set as a
    // flag. Beside another subcomponent, as in OBX-6 below, the quotes remain text.
    if (rep.size() == 1 && rep[0].size() == 1 && rep[0][0] == "\"\"") {
      field->SetNull(true);
      continue;
    }
    for (const auto& comp : rep) {
      auto c = std::make_unique<THL7Component>();
      for (const auto& sub : comp) c->AddSubComponent(sub);
      field->AddComponent(std::move(c));
    }
  }
}

THL7Segment& Add(THL7Message& m, const char* id) {
  THL7Segment& s = *m.AddSegment(std::make_unique<THL7Segment>());
  // An EXPECT, because the ASSERT macros of GoogleTest return without a value and do not compile
  // in a function that returns one.
  EXPECT_TRUE(s.LoadDefinition(id));
  return s;
}

THL7Segment& AddMsh(THL7Message& m, const char* type, const char* id) {
  THL7Segment& msh = Add(m, "MSH");
  SetField(msh, 3, {{{"VEXO"}}});
  SetField(msh, 4, {{{"RAD"}}});
  SetField(msh, 7, {{{"20240315123005.2500"}}});
  SetField(msh, 9, {{{type}}});
  msh.GetFieldElementByPosition(9).Clear();
  // ParseText splits "ADT^A01^ADT_A01" into three components; given to SetField as one string, the
  // '^' would count as data. The Clear before it drops the unsplit value.
  msh.GetFieldElementByPosition(9).ParseText(type, THL7Separators{});
  SetField(msh, 10, {{{id}}});
  SetField(msh, 11, {{{"P"}}});
  SetField(msh, 12, {{{"2.5"}}});
  return msh;
}

// Builds an ADT, an ORM and an ORU message that between them hold repetitions, empty components,
// subcomponents, null values, non-ASCII letters and data containing separators.
std::vector<std::unique_ptr<THL7Message>> OurMessages() {
  std::vector<std::unique_ptr<THL7Message>> out;
  auto adt = std::make_unique<THL7Message>();
  AddMsh(*adt, "ADT^A01^ADT_A01", "V1");
  SetField(Add(*adt, "EVN"), 1, {{{"A01"}}});
  THL7Segment& pid = Add(*adt, "PID");
  // Two repetitions with gaps inside: "12345^^^HOSP^MR" and "67890^^^^NI".
  SetField(pid, 3, {{{"12345"}, {}, {}, {"HOSP"}, {"MR"}}, {{"67890"}, {}, {}, {}, {"NI"}}});
  SetField(pid, 5, {{{"M\xC3\xBCller", "von"}, {"Hans"}, {""}}});
  SetField(pid, 7, {{{"19800102"}}});
  SetField(pid, 8, {{{"\"\""}}});
  // Contains all five default separators as data, so each of them has to be escaped.
  SetField(pid, 11, {{{"Main St | 5 ^ & ~ \\"}, {"Town"}}});
  SetField(Add(*adt, "PV1"), 3, {{{"WARD"}, {"101"}}});
  out.push_back(std::move(adt));

  auto orm = std::make_unique<THL7Message>();
  AddMsh(*orm, "ORM^O01^ORM_O01", "V2");
  SetField(Add(*orm, "PID"), 3, {{{"12345"}}});
  THL7Segment& orc = Add(*orm, "ORC");
  SetField(orc, 1, {{{"NW"}}});
  SetField(orc, 2, {{{"P123", "SYS"}}});
  SetField(orc, 10, {{{"\"\""}}});
  THL7Segment& obr = Add(*orm, "OBR");
  SetField(obr, 4, {{{"CT1"}, {"CT Chest & Abdomen"}}});
  SetField(obr, 13, {{{"allergic ~ contrast\rsecond line\\.br\\"}}});
  SetField(obr, 19, {{{"ACC1"}}, {{"ACC2"}}});
  out.push_back(std::move(orm));

  auto oru = std::make_unique<THL7Message>();
  AddMsh(*oru, "ORU^R01^ORU_R01", "V3");
  SetField(Add(*oru, "PID"), 3, {{{"12345"}}});
  SetField(Add(*oru, "OBR"), 4, {{{"XR"}}});
  THL7Segment& obx1 = Add(*oru, "OBX");
  SetField(obx1, 2, {{{"FT"}}});
  // Four repetitions of different kinds: plain text, text with separators, a null value and an
  // empty one.
  SetField(obx1, 5, {{{"No acute findings."}}, {{"Size 3^4 cm | stable"}}, {{"\"\""}}, {}});
  SetField(obx1, 11, {{{"F"}}});
  THL7Segment& obx2 = Add(*oru, "OBX");
  SetField(obx2, 5, {{{"\"\""}}});
  SetField(obx2, 6, {{{"mm", "\"\""}}});
  out.push_back(std::move(oru));
  return out;
}

TEST(HL7Interop, PythonHL7ReadsWhatWeWrite) {
  VEXO_REQUIRE_PYTHON_HL7();
  testkit::TTempDir dir;
  for (auto& m : OurMessages()) {
    SCOPED_TRACE(m->GetMessageCode());
    const std::string path = dir / "message.hl7";
    testkit::WriteFile(path, Write(*m));
    const std::vector<testing::TPeerMessage> peer = testing::RunHL7Peer("fields " + testkit::ShellQuote(path));
    // Fatal checks, because peer[0] and later theirs[s] are indexed without a test of their own.
    ASSERT_EQ(peer.size(), 1u);
    const auto& theirs = peer[0].segments;
    ASSERT_EQ(theirs.size(), static_cast<std::size_t>(m->GetSegmentCount()));
    for (int s = 0; s < m->GetSegmentCount(); ++s) {
      // python keeps MSH's ID, separator and encoding characters as fields 0 to 2, like us.
      EXPECT_EQ(theirs[s], OurFields(m->GetSegment(s))) << "segment " << s;
    }
  }
}

TEST(HL7Interop, WeReadWhatPythonHL7Writes) {
  VEXO_REQUIRE_PYTHON_HL7();
  const std::vector<testing::TPeerMessage> built = testing::RunHL7Peer("build");
  ASSERT_EQ(built.size(), 3u);
  for (const auto& message : built) {
    THL7Reader reader;
    THL7Message m;
    ASSERT_EQ(reader.ReadMessage(message.text, m), hrsOK) << reader.StatusText;
    const auto& theirs = message.segments;
    SCOPED_TRACE(m.GetMessageCode());
    ASSERT_EQ(theirs.size(), static_cast<std::size_t>(m.GetSegmentCount()));
    for (int s = 0; s < m.GetSegmentCount(); ++s) {
      const std::vector<std::string>& expected = theirs[s];
      std::vector<std::string> ours = OurFields(m.GetSegment(s));
      // Has to come before the resize below, which would otherwise pad a list that is too short
      // with empty strings and hide missing fields.
      ASSERT_GE(ours.size(), expected.size());
      // Fields the dictionary has beyond the last one python wrote are empty.
      for (std::size_t i = expected.size(); i < ours.size(); ++i) EXPECT_EQ(ours[i], "") << s << "/" << i;
      // The tail has been checked as empty, so it can be cut to compare the rest one to one.
      ours.resize(expected.size());
      EXPECT_EQ(ours, expected) << "segment " << s;
    }
    // Index 9 is MSH-9, since index 0 holds the segment ID; its first three characters are the
    // message code, as in "ADT^A01".
    EXPECT_EQ(m.GetMessageCode(), theirs[0].at(9).substr(0, 3));
  }
}

}  // namespace
}  // namespace vexo
