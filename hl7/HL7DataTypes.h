#pragma once
// The in-memory form of an HL7 v2 message: a message holds segments, a segment
// one field element per field position, an element its repetitions, a
// repetition its components, a component its subcomponent texts.
//
// Values in the tree are always unescaped text: escaping happens only when an
// element is encoded, unescaping only when its text is parsed. Ownership runs
// down the tree; an object handed to an Add operation becomes the container's.
// A message and its parts belong to one thread at a time; there are no locks.
// Parsing and encoding never fail on content: any text splits into some tree
// and any tree encodes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// The five separators, always in this order where they are passed around.
// In MSH-2 the encoding characters stand in the order component, repetition,
// escape, subcomponent ("^~\&").
struct THL7Separators {
  char Field = '|';
  char Component = '^';
  char SubComponent = '&';
  char Repetition = '~';
  char Escape = '\\';
};

// The characters that lay out an ER7 text, as a reader or writer holds them
// while it works on one message.
struct THL7Delimiters {
  char SegmentTerminator = '\r';
  char FieldSeparator = '|';
  char ComponentSeparator = '^';
  char RepetitionSeparator = '~';
  char EscapeCharacter = '\\';
  char SubComponentSeparator = '&';

  THL7Separators Separators() const {
    return {FieldSeparator, ComponentSeparator, SubComponentSeparator, RepetitionSeparator, EscapeCharacter};
  }
  // Takes the encoding characters of MSH-2 (exactly four: component,
  // repetition, escape, subcomponent).
  void SetEncodingCharacters(std::string_view msh2) {
    ComponentSeparator = msh2[0];
    RepetitionSeparator = msh2[1];
    EscapeCharacter = msh2[2];
    SubComponentSeparator = msh2[3];
  }
};

// Item numbers of the fields the model itself treats specially.
constexpr int32_t kHL7ItemFieldSeparator = 1;     // MSH-1
constexpr int32_t kHL7ItemEncodingCharacters = 2;  // MSH-2
constexpr int32_t kHL7ItemMessageType = 9;         // MSH-9
constexpr int32_t kHL7ItemCharacterSet = 692;      // MSH-18

enum THL7FieldElementStatus { fesOK, fesWarning, fesError };

// Escapes a value for ER7: the five separators become \F\, \S\, \T\, \R\ and
// \E\, and a carriage return becomes \X0D\ (a bare one would end the segment).
// Every other character, a line feed included, is copied.
std::string HL7Escape(std::string_view text, const THL7Separators& seps = {});
// Reverses HL7Escape. The sequences are always formed with the backslash; the
// escape character only decides what \E\ stands for. Of the hexadecimal
// sequences only \X0D\ is decoded; every other escape sequence (highlighting,
// other hexadecimal data, formatting) stays as it stands.
std::string HL7Unescape(std::string_view text, const THL7Separators& seps = {});

// Takes the next token up to c from rest: the text before the first c, removed
// together with the c; all that is left (rest becomes empty) when there is no c.
std::string_view HL7TakeToken(std::string_view& rest, char c);

// One component: its subcomponent texts (empty strings and duplicates allowed).
class THL7Component {
 public:
  int AddSubComponent(std::string text);
  // std::out_of_range for an index outside the list.
  const std::string& GetSubComponent(int index) const;
  void SetSubComponent(int index, std::string text);
  int GetSubComponentCount() const { return static_cast<int>(SubComponents.size()); }
  // The subcomponents that are not empty, joined by one blank.
  std::string GetValue() const;

 private:
  std::vector<std::string> SubComponents;
};

// One repetition of a field. A repetition that carried the HL7 null value ("")
// has its null flag set and no components.
class THL7Field {
 public:
  THL7Component* AddComponent(std::unique_ptr<THL7Component> component);  // clears the null flag
  THL7Component* AddComponentValue(std::string text);                      // one subcomponent
  // Appends what one repetition's ER7 text holds; exactly "" sets the null flag.
  void ParseText(std::string_view text, const THL7Separators& seps);
  THL7Component* GetComponent(int index) const;  // nullptr when out of range
  int GetComponentCount() const { return static_cast<int>(Components.size()); }
  // The values of the components that are not empty, joined by one blank.
  std::string GetValue() const;
  bool IsNull() const { return Null; }
  void SetNull(bool value) { Null = value; }
  void Clear() { Components.clear(); }  // the null flag stays

 private:
  bool Null = false;
  std::vector<std::unique_ptr<THL7Component>> Components;
};

// One field position of a segment, tagged with its item number. An element
// without repetitions is an empty field. MSH-1 and MSH-2 (items 1 and 2) are
// held as one literal value: never split, escaped or unescaped.
class TCommonHL7FieldElement {
 public:
  int32_t GetItemNumber() const { return ItemNumber; }
  void SetItemNumber(int32_t value) { ItemNumber = value; }
  // Appends a repetition whose single subcomponent is text, unchanged; returns its index.
  int AddValue(std::string text);
  // Appends the repetitions parsed from the ER7 text of the whole field.
  void ParseText(std::string_view text, const THL7Separators& seps);
  std::string Encode(const THL7Separators& seps) const;
  std::string GetEncodedText() const { return Encode(THL7Separators{}); }
  THL7Field* GetRepetition(int index) const;  // nullptr when out of range
  int GetRepetitionCount() const { return static_cast<int>(Repetitions.size()); }
  void Clear() { Repetitions.clear(); }

 private:
  int32_t ItemNumber = 0;
  std::vector<std::unique_ptr<THL7Field>> Repetitions;
};

class THL7Segment {
 public:
  // Sets the ID to the upper-cased argument and, when the segment dictionary
  // has a row for the argument as given (case matters), appends one empty
  // element per item number of the row; an MSH gets MSH-1 "|" and MSH-2 "^~\&".
  // False, and no element added, when there is no row.
  bool LoadDefinition(std::string_view segmentID);
  const std::string& GetSegmentID() const { return ID; }
  void SetSegmentID(std::string id) { ID = std::move(id); }  // unchanged, no upper-casing
  TCommonHL7FieldElement* AddFieldElement(std::unique_ptr<TCommonHL7FieldElement> element);
  // std::out_of_range for an index outside the list; position counts from 1.
  TCommonHL7FieldElement& GetFieldElement(int index) const;
  TCommonHL7FieldElement& GetFieldElementByPosition(int position) const { return GetFieldElement(position - 1); }
  int GetFieldElementCount() const { return static_cast<int>(Elements.size()); }
  // The first element with the item number, or nullptr.
  TCommonHL7FieldElement* FindFieldElement(int32_t itemNumber) const;

 private:
  std::string ID;
  std::vector<std::unique_ptr<TCommonHL7FieldElement>> Elements;
};

class THL7Message {
 public:
  THL7Segment* AddSegment(std::unique_ptr<THL7Segment> segment);
  THL7Segment& GetSegment(int index) const;  // std::out_of_range outside the list
  int GetSegmentCount() const { return static_cast<int>(Segments.size()); }
  // The first segment whose ID equals the argument exactly, or nullptr.
  THL7Segment* FindSegment(std::string_view segmentID) const;
  // The first segment's first element with the item number. With notEmpty, a
  // segment whose element encodes as empty text is passed over.
  TCommonHL7FieldElement* FindFieldElement(int32_t itemNumber, bool notEmpty) const;
  // MSH-9 components 1 to 3 and MSH-18 component 1, upper-cased; empty when absent.
  std::string GetMessageCode() const;
  std::string GetTriggerEvent() const;
  std::string GetMessageStructure() const;
  std::string GetCharacterSet() const;
  void Clear() { Segments.clear(); }

 private:
  std::string ComponentValue(int32_t itemNumber, int component) const;
  std::vector<std::unique_ptr<THL7Segment>> Segments;
};

}  // namespace vexo
