/*
 * Builds ER7 text from a message and converts it into the character set an MSH-18 name stands for.
 * WriteMessage walks the segments in order; the first must be MSH, because writing it loads the
 * separators that the later segments are written with. Conversion comes last and covers the
 * finished text, separators included. Two lookups share one table and differ in how they report a
 * name it lacks.
 */
#include "hl7/HL7Writer.h"

#include <algorithm>
#include <map>

#include "dicom/Charset.h"

namespace vexo {
namespace {

const std::string kDefaultCharset = "ISO-8859-1";

// The literal value of MSH-1 or MSH-2.
std::string LiteralValue(const THL7Segment& segment, int index) {
  // A segment that ends before this index gives an empty string, which WriteMSHSegment replaces
  // with the standard characters.
  return index < segment.GetFieldElementCount() ? segment.GetFieldElement(index).GetEncodedText() : std::string();
}

}  // namespace

// With a Charset, Message itself is changed and stays so. The conversion covers the whole of Text,
// so anything Text held on entry must be UTF-8 as well. A message without segments gives hwsOK and
// adds nothing.
THL7WriterStatus THL7Writer::WriteMessage(THL7Message& Message, std::string& Text, const std::string& Charset) {
  Status = hwsOK;
  StatusText.clear();
  if (!Charset.empty()) {
    if (TCommonHL7FieldElement* element = Message.FindFieldElement(kHL7ItemCharacterSet, false)) {
      element->Clear();
      element->AddValue(Charset);
    }
  }
  for (int i = 0; i < Message.GetSegmentCount(); ++i) {
    const THL7Segment& segment = Message.GetSegment(i);
    std::string segmentText;
    if (i == 0) {
      // Checked before anything is appended, so a failure leaves Text as it was.
      if (segment.GetSegmentID() != "MSH") {
        Status = hwsFailed;
        StatusText = "First segment not \"MSH\".";
        return Status;
      }
      WriteMSHSegment(segmentText, segment);
    } else {
      WriteSegment(segmentText, segment);
    }
    Text += segmentText;
    Text += SegmentTerminator;
  }
  // Converting once at the end brings separators and terminators into the target set too; in
  // UTF-16 they are two bytes wide.
  if (!Charset.empty()) Text = ConvertUTF8ToHL7Charset(Text, Charset);
  return Status;
}

THL7WriterStatus THL7Writer::WriteToStream(THL7Message& Message, std::ostream& Stream) {
  std::string text;
  // Status speaks of the message only; a failed write shows in the state of the stream.
  WriteMessage(Message, text);
  Stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  return Status;
}

void THL7Writer::WriteMSHSegment(std::string& Text, const THL7Segment& Segment) {
  const std::string msh1 = LiteralValue(Segment, 0);
  const std::string msh2 = LiteralValue(Segment, 1);
  // Fills a short MSH-2 from the standard set by position: "^~" gains "\&", an empty one gains all
  // four. The min keeps substr in range when MSH-2 is longer than four characters.
  const std::string encoding = msh2 + std::string("^~\\&").substr(std::min<std::size_t>(msh2.size(), 4));
  FieldSeparator = msh1.empty() ? '|' : msh1[0];
  SetEncodingCharacters(encoding);
  Text += Segment.GetSegmentID();
  Text += FieldSeparator;
  // Index 0 is MSH-1, the separator just written, so the fields start at 1.
  WriteFields(Text, Segment, 1);
}

void THL7Writer::WriteSegment(std::string& Text, const THL7Segment& Segment) const {
  Text += Segment.GetSegmentID();
  Text += FieldSeparator;
  WriteFields(Text, Segment, 0);
}

void THL7Writer::WriteFields(std::string& Text, const THL7Segment& Segment, int first) const {
  for (int i = first; i < Segment.GetFieldElementCount(); ++i) {
    // The caller has already put a separator after the ID, so one is added only between fields:
    // "a", "" and "c" give "a||c".
    if (i > first) Text += FieldSeparator;
    EncodeFieldElement(Text, Segment.GetFieldElement(i));
  }
}

void THL7Writer::EncodeFieldElement(std::string& Text, const TCommonHL7FieldElement& Element) const {
  Text += Element.Encode(Separators());
}

namespace {

// The match is exact. Null means the name is not in the table, while a pointer to an empty string
// means a listed name without a set. The table is static and not changed after it is built, so the
// pointer stays valid.
const std::string* FindHL7CharsetRow(const std::string& Name) {
  // MSH-18 values (HL7 table 0211) and the iconv name of their set. JIS X 0208
  // and KS C 5601 are sets without a byte form of their own: they travel in
  // ISO 2022 (JIS X 0202) and EUC-KR.
  static const std::map<std::string, std::string> table = {
      {"8859/1", "ISO-8859-1"},     {"8859/15", "ISO-8859-15"},     {"8859/2", "ISO-8859-2"},
      {"8859/3", "ISO-8859-3"},     {"8859/4", "ISO-8859-4"},       {"8859/5", "ISO-8859-5"},
      {"8859/6", "ISO-8859-6"},     {"8859/7", "ISO-8859-7"},       {"8859/8", "ISO-8859-8"},
      {"8859/9", "ISO-8859-9"},     {"ASCII", "ISO-8859-1"},        {"BIG-5", "BIG5"},
      {"CNS 11643-1992", ""},       {"GB 18030-2000", "GB18030"},   {"ISO IR14", "ISO-IR-14"},
      {"ISO IR159", "ISO-2022-JP-2"}, {"ISO IR6", "ISO-IR-6"},      {"ISO IR87", "ISO-2022-JP-2"},
      {"JAS2020", ""},              {"JIS X 0202", "ISO-2022-JP"},  {"KS X 1001", "EUC-KR"},
      {"UNICODE", "UTF-16"},        {"UNICODE UTF-16", "UTF-16"},   {"UNICODE UTF-32", "UTF-32"},
      {"UNICODE UTF-8", "UTF-8"}};
  auto it = table.find(Name);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

std::string HL7CharsetToCodePageName(const std::string& Name) {
  const std::string* row = FindHL7CharsetRow(Name);
  // "8859/15" gives "ISO-8859-15", while a name outside the table, such as "ISO-8859-15" itself,
  // passes through.
  return row == nullptr ? Name : *row;
}

std::string HL7TableCharset(const std::string& Name) {
  const std::string* row = FindHL7CharsetRow(Name);
  return row == nullptr ? std::string() : *row;
}

std::string ConvertUTF8ToHL7Charset(const std::string& Text, const std::string& Charset) {
  std::string target = HL7CharsetToCodePageName(Charset);
  // "JAS2020" maps to an empty name and so ends up as ISO-8859-1.
  if (target.empty() || !IsKnownCharset(target)) target = kDefaultCharset;
  if (target == "UTF-8") return Text;
  return ConvertStringCharset(Text, "UTF-8", target);
}

}  // namespace vexo
