#pragma once
// Writes a THL7Message as ER7 text, and the MSH-18 character sets.
//
// Every segment, the last one included, ends with a carriage return. MSH is
// written as "MSH", the field separator, MSH-2 and MSH-3 onwards; MSH-1 is
// only that separator. Every other segment is its ID, the field separator and
// all its field elements joined by the field separator, empty ones included
// (a segment made from the dictionary ends in a run of separators). The
// separators are taken from MSH-1 and MSH-2 of the message; where those are
// missing or short, the standard characters ("|" and "^~\&") stand in.
// A writer belongs to one thread and does not own the message.
#include <ostream>
#include <string>

#include "hl7/HL7DataTypes.h"

namespace vexo {

enum THL7WriterStatus { hwsOK, hwsWarning, hwsFailed };

class THL7Writer : public THL7Delimiters {
 public:
  // Appends the ER7 text of Message to Text. With a Charset (an MSH-18 name)
  // the first MSH-18 of the message is set to it and the finished text is
  // converted from UTF-8 into that character set. A first segment other than
  // MSH fails with nothing of the message written.
  THL7WriterStatus WriteMessage(THL7Message& Message, std::string& Text, const std::string& Charset = "");
  // Writes the message, without character-set handling, at the stream's
  // position; on failure what was written before it.
  THL7WriterStatus WriteToStream(THL7Message& Message, std::ostream& Stream);

  // The steps of a write.
  void WriteMSHSegment(std::string& Text, const THL7Segment& Segment);
  void WriteSegment(std::string& Text, const THL7Segment& Segment) const;
  void EncodeFieldElement(std::string& Text, const TCommonHL7FieldElement& Element) const;

  THL7WriterStatus Status = hwsOK;
  std::string StatusText;

 private:
  void WriteFields(std::string& Text, const THL7Segment& Segment, int first) const;
};

// The character set (its iconv name) of an MSH-18 value; a value outside the
// table comes back unchanged, and the two values without a set give "".
std::string HL7CharsetToCodePageName(const std::string& Name);
// The iconv name of a set the MSH-18 table has; "" for a value outside the
// table and for the two values without a set.
std::string HL7TableCharset(const std::string& Name);
// Converts UTF-8 text into the character set of an MSH-18 value. A set that
// the conversion does not know (the empty name included) gives ISO 8859-1;
// characters the set lacks are replaced, never dropped silently.
std::string ConvertUTF8ToHL7Charset(const std::string& Text, const std::string& Charset);

}  // namespace vexo
