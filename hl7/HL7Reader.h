#pragma once
// Reads the ER7 text of one HL7 v2 message into a THL7Message.
//
// Layout: segments end with a carriage return (CR LF is taken as well: one
// line feed right after a terminator is skipped; a line feed anywhere else is
// data). The first segment is MSH; its fourth character is the field separator
// and MSH-2 holds exactly four encoding characters (component, repetition,
// escape, subcomponent). Those separators stay in force in the reader after
// the read. Every segment takes its field elements from the segment
// dictionary; fields beyond the dictionary's get new elements with item number 0.
//
// A failed read sets Status to hrsFailed with StatusText and stops; the
// segments read so far stay in the message. A reader belongs to one thread;
// it may be reused for the next message.
#include <istream>
#include <string>
#include <string_view>

#include "hl7/HL7DataTypes.h"

namespace vexo {

enum THL7ReaderStatus { hrsOK, hrsWarning, hrsFailed };

class THL7Reader : public THL7Delimiters {
 public:
  // Appends the segments of Text to Message (which is not cleared first).
  THL7ReaderStatus ReadMessage(std::string_view Text, THL7Message& Message);
  // Reads the whole stream from its start as the text.
  THL7ReaderStatus ReadFromStream(std::istream& Stream, THL7Message& Message);

  // The steps of a read.
  void ReadMSHSegment(std::string_view Text, THL7Message& Message);
  void ReadSegment(std::string_view Text, THL7Message& Message);
  void ReadFieldElement(std::string_view Text, TCommonHL7FieldElement& Element) const;
  // The place for Z segments the dictionary lacks; none is known, so such a
  // segment fails the read like any unknown one.
  bool ReadCustomSegment(THL7Segment& Segment, std::string_view ID);

  // Keep a segment the dictionary does not know, without its fields, instead of failing.
  bool IgnoreUnknownSegments = false;
  THL7ReaderStatus Status = hrsOK;
  std::string StatusText;

 private:
  void Fail(const char* text);
};

}  // namespace vexo
