/*
 * Splits ER7 text into segments and fields and stores them in a THL7Message. ReadMessage cuts the
 * text at segment terminators and gives the first piece to ReadMSHSegment, which sets the
 * separators; ReadSegment relies on them for each later piece, so MSH has to come first. Both load
 * a definition and let ReadFieldElement parse each field into its element. Errors travel through
 * Status: Fail sets it, and the segment loop ends on hrsFailed.
 */
#include "hl7/HL7Reader.h"

#include <iterator>

#include "base/StrUtils.h"

namespace vexo {
namespace {

const char* const kLoadFailed = "Error while loading field elements for segment.";

// Takes off one line feed at most: in "\r\n\nPID|1" the second one stays and becomes part of the
// next segment's ID.
void SkipLineFeed(std::string_view& rest) {
  if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
}

// The element at index, appended (item number 0) when the segment has fewer.
TCommonHL7FieldElement& ElementAt(THL7Segment& segment, int index) {
  while (segment.GetFieldElementCount() < index + 1) segment.AddFieldElement(std::make_unique<TCommonHL7FieldElement>());
  return segment.GetFieldElement(index);
}

}  // namespace

void THL7Reader::Fail(const char* text) {
  Status = hrsFailed;
  StatusText = text;
}

THL7ReaderStatus THL7Reader::ReadMessage(std::string_view Text, THL7Message& Message) {
  Status = hrsOK;
  StatusText.clear();
  std::string_view rest = Text;
  const std::string_view first = HL7TakeToken(rest, SegmentTerminator);
  // Four characters are the ID plus the field separator, the least ReadMSHSegment can work with.
  if (first.size() >= 4)
    ReadMSHSegment(first, Message);
  else
    Fail("MSH segement not found.");
  SkipLineFeed(rest);
  // A terminator at the end of the text leaves rest empty and adds no segment, while "\r\r" yields
  // an empty piece that ReadSegment rejects.
  while (!rest.empty() && Status != hrsFailed) {
    ReadSegment(HL7TakeToken(rest, SegmentTerminator), Message);
    SkipLineFeed(rest);
  }
  return Status;
}

THL7ReaderStatus THL7Reader::ReadFromStream(std::istream& Stream, THL7Message& Message) {
  // A fail bit left by an earlier read would keep seekg from moving.
  Stream.clear();
  Stream.seekg(0);
  const std::string text{std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
  return ReadMessage(text, Message);
}

void THL7Reader::ReadMSHSegment(std::string_view Text, THL7Message& Message) {
  if (Text.size() < 4 || UpperCase(Text.substr(0, 3)) != "MSH") return Fail("Unexpected segment header.");
  FieldSeparator = Text[3];
  std::string_view rest = Text.substr(4);

  // Added before it is checked, so a later failure leaves this segment in the message.
  THL7Segment& segment = *Message.AddSegment(std::make_unique<THL7Segment>());
  if (!segment.LoadDefinition("MSH")) return Fail(kLoadFailed);
  // MSH-1 and MSH-2 hold this message's own characters, not the defaults the
  // definition put there, so the message is written back as it came.
  const THL7Separators initial;
  TCommonHL7FieldElement& msh1 = segment.GetFieldElement(0);
  msh1.Clear();
  msh1.ParseText(std::string_view(&FieldSeparator, 1), initial);

  const std::string_view encoding = HL7TakeToken(rest, FieldSeparator);
  if (encoding.size() != 4) return Fail("Field \"Encoding Characters\" not found.");
  TCommonHL7FieldElement& msh2 = segment.GetFieldElement(1);
  msh2.Clear();
  msh2.ParseText(encoding, initial);
  // Must precede the loop, whose fields are parsed with Separators().
  SetEncodingCharacters(encoding);

  // Elements 0 and 1 are already filled. An empty token still uses up an index, so "A||B" fills
  // elements 2 and 4.
  for (int i = 2; !rest.empty(); ++i) ReadFieldElement(HL7TakeToken(rest, FieldSeparator), ElementAt(segment, i));
}

void THL7Reader::ReadSegment(std::string_view Text, THL7Message& Message) {
  if (Text.size() < 3) return Fail("Segment too short.");
  std::string_view rest = Text;
  const std::string_view id = HL7TakeToken(rest, FieldSeparator);
  THL7Segment& segment = *Message.AddSegment(std::make_unique<THL7Segment>());
  if (!segment.LoadDefinition(id)) {
    if (IgnoreUnknownSegments) {
      Status = hrsOK;
      return;
    }
    if (id.empty() || id.front() != 'Z' || !ReadCustomSegment(segment, id)) return Fail(kLoadFailed);
  }
  for (int i = 0; !rest.empty(); ++i) ReadFieldElement(HL7TakeToken(rest, FieldSeparator), ElementAt(segment, i));
}

void THL7Reader::ReadFieldElement(std::string_view Text, TCommonHL7FieldElement& Element) const {
  Element.ParseText(Text, Separators());
}

bool THL7Reader::ReadCustomSegment(THL7Segment& /*Segment*/, std::string_view /*ID*/) { return false; }

}  // namespace vexo
