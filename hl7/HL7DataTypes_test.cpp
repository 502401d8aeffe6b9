/*
 * Exercises the message tree from single elements up to a whole message, checking both the parsed
 * structure and the text it encodes to. A helper draws an element's tree as a string, which shows
 * where empty parts were kept or dropped. Elements made by hand get an item number before they are
 * used, because numbers 1 and 2 switch parsing and encoding to literal handling. The segment and
 * message tests load real dictionary rows, so their counts and item numbers follow the dictionary.
 */
#include "hl7/HL7DataTypes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vexo {
namespace {

// A readable picture of an element's tree: repetitions in [], components in (),
// subcomponents quoted; a null repetition is [null].
std::string Shape(const TCommonHL7FieldElement& e) {
  std::string out;
  for (int r = 0; r < e.GetRepetitionCount(); ++r) {
    const THL7Field& f = *e.GetRepetition(r);
    // Without this branch a null repetition would be drawn as "[]", just like an empty one.
    if (f.IsNull()) {
      out += "[null]";
      continue;
    }
    out += "[";
    for (int c = 0; c < f.GetComponentCount(); ++c) {
      const THL7Component& comp = *f.GetComponent(c);
      out += "(";
      // A component without subcomponents is drawn as "()", which keeps it apart from one holding
      // an empty text, "('')".
      for (int s = 0; s < comp.GetSubComponentCount(); ++s) out += (s ? ",'" : "'") + comp.GetSubComponent(s) + "'";
      out += ")";
    }
    out += "]";
  }
  return out;
}

TEST(HL7Field, ParseAndEncodeShapes) {
  struct Case {
    const char* text;
    const char* shape;
    const char* encoded;  // what the parsed element encodes back to
  };
  // Text and encoded form differ in two situations: a trailing separator is dropped, as in "A^" or
  // "A~", and the backslashes of a sequence that was not decoded are escaped as data.
  const Case cases[] = {
      {"", "", ""},
      {"A", "[('A')]", "A"},
      {"\"\"", "[null]", "\"\""},
      {"A~\"\"~B", "[('A')][null][('B')]", "A~\"\"~B"},
      {"\"\"^A", "[('\"\"')('A')]", "\"\"^A"},         // null only as a whole repetition
      {"A&\"\"", "[('A','\"\"')]", "A&\"\""},
      {"A^^B", "[('A')()('B')]", "A^^B"},
      {"A^", "[('A')]", "A"},
      {"^A", "[()('A')]", "^A"},
      {"A~", "[('A')]", "A"},
      {"~A", "[][('A')]", "~A"},
      {"A~~B", "[('A')][][('B')]", "A~~B"},
      {"A&&B^C&", "[('A','','B')('C')]", "A&&B^C"},
      {"a\\F\\b\\S\\c\\T\\d\\R\\e\\E\\f", "[('a|b^c&d~e\\f')]", "a\\F\\b\\S\\c\\T\\d\\R\\e\\E\\f"},
      {"x\\H\\y", "[('x\\H\\y')]", "x\\E\\H\\E\\y"},  // highlighting stays, its backslashes are escaped
      {"x\\X41\\y", "[('x\\X41\\y')]", "x\\E\\X41\\E\\y"},
      {"line1\\X0D\\line2", "[('line1\rline2')]", "line1\\X0D\\line2"},
      {"lf\nstays", "[('lf\nstays')]", "lf\nstays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TCommonHL7FieldElement e;
    // Any number other than 1 and 2 would do; those two would store the text unsplit.
    e.SetItemNumber(3);
    e.ParseText(c.text, THL7Separators{});
    EXPECT_EQ(Shape(e), c.shape);
    EXPECT_EQ(e.GetEncodedText(), c.encoded);
  }
}

TEST(HL7Field, EscapingRoundTripsEverySeparatorAndCarriageReturn) {
  // Holds all five separators, a carriage return and a line feed. The line feed is the one
  // special-looking character that passes through as it is.
  const std::string value = "a|b^c&d~e\\f\rg\nh";
  EXPECT_EQ(HL7Escape(value), "a\\F\\b\\S\\c\\T\\d\\R\\e\\E\\f\\X0D\\g\nh");
  EXPECT_EQ(HL7Unescape(HL7Escape(value)), value);

  TCommonHL7FieldElement e;
  e.SetItemNumber(5);
  e.AddValue(value);
  const std::string encoded = e.GetEncodedText();
  EXPECT_EQ(encoded.find('\r'), std::string::npos) << "a carriage return would start a new segment";
  TCommonHL7FieldElement back;
  back.SetItemNumber(5);
  back.ParseText(encoded, THL7Separators{});
  // One repetition proves that the escaped tilde did not split the value, and makes the access
  // below valid.
  ASSERT_EQ(back.GetRepetitionCount(), 1);
  EXPECT_EQ(back.GetRepetition(0)->GetComponent(0)->GetSubComponent(0), value);

  // Other separators: the sequences keep the backslash, the escape character decides what \E\ is.
  const THL7Separators other{'#', '$', '!', '%', '*'};
  // In the order of the struct, # is the field, $ the component, ! the subcomponent, % the
  // repetition and * the escape character. The backslash before 7 is no separator here and is
  // copied.
  EXPECT_EQ(HL7Escape("1#2$3!4%5*6\\7", other), "1\\F\\2\\S\\3\\T\\4\\R\\5\\E\\6\\7");
  EXPECT_EQ(HL7Unescape("1\\F\\2\\S\\3\\T\\4\\R\\5\\E\\6", other), "1#2$3!4%5*6");
  // Incomplete or unknown sequences pass through.
  EXPECT_EQ(HL7Unescape("\\F"), "\\F");
  // Two undecoded sequences back to back: the adjoining backslashes must not be taken for the
  // start of a known one.
  EXPECT_EQ(HL7Unescape("\\X0A\\\\.br\\"), "\\X0A\\\\.br\\");
  EXPECT_EQ(HL7Unescape("\\X0d\\"), "\\X0d\\");
}

TEST(HL7Field, MshOneAndTwoAreLiteral) {
  for (int32_t item : {1, 2}) {
    TCommonHL7FieldElement e;
    e.SetItemNumber(item);
    // An ordinary element would split this text at the tilde, the caret and the ampersand and end
    // up as [()][('\')].
    e.ParseText("^~\\&", THL7Separators{});
    EXPECT_EQ(Shape(e), "[('^~\\&')]");
    EXPECT_EQ(e.GetEncodedText(), "^~\\&");
    e.AddValue("ignored");
    EXPECT_EQ(e.GetEncodedText(), "^~\\&");  // only the first repetition is written
  }
  // Literal encoding has to cope with an element that has no repetition at all.
  TCommonHL7FieldElement empty;
  empty.SetItemNumber(1);
  EXPECT_EQ(empty.GetEncodedText(), "");
}

TEST(HL7Field, BuildingAndValues) {
  THL7Field f;
  f.ParseText("\"\"", THL7Separators{});
  EXPECT_TRUE(f.IsNull());
  // Clear removes components only, so the repetition still counts as null until a component is
  // added.
  f.Clear();
  EXPECT_TRUE(f.IsNull());
  f.AddComponentValue("Doe");
  EXPECT_FALSE(f.IsNull());
  // An empty component between the two names takes index 1 but adds no second blank to the joined
  // value.
  f.AddComponent(std::make_unique<THL7Component>());
  THL7Component* given = f.AddComponentValue("John");
  given->AddSubComponent("");
  given->AddSubComponent("Jr");
  EXPECT_EQ(given->GetValue(), "John Jr");
  EXPECT_EQ(f.GetValue(), "Doe John Jr");
  EXPECT_EQ(f.GetComponent(3), nullptr);
  EXPECT_EQ(f.GetComponent(-1), nullptr);
  given->SetSubComponent(0, "Jane");
  EXPECT_EQ(given->GetSubComponent(0), "Jane");
  // The component holds "Jane", "" and "Jr", so 3 is the first index past the end; reading and
  // setting share one range check.
  EXPECT_THROW(given->GetSubComponent(3), std::out_of_range);
  EXPECT_THROW(given->SetSubComponent(3, "x"), std::out_of_range);

  // Empty trailing components are written between their separators.
  TCommonHL7FieldElement e;
  e.SetItemNumber(3);
  THL7Field* rep = e.GetRepetition(e.AddValue("A"));
  rep->AddComponent(std::make_unique<THL7Component>());
  rep->AddComponent(std::make_unique<THL7Component>());
  // Components added by hand are all written. Parsing "A^^" would keep just two of them and encode
  // as "A^", because the last separator opens no further component.
  EXPECT_EQ(e.GetEncodedText(), "A^^");
  EXPECT_EQ(e.GetRepetition(1), nullptr);
  // Parsing appends.
  e.ParseText("B", THL7Separators{});
  EXPECT_EQ(e.GetEncodedText(), "A^^~B");
  e.Clear();
  EXPECT_EQ(e.GetRepetitionCount(), 0);
  EXPECT_EQ(e.GetEncodedText(), "");
}

TEST(HL7Segment, LoadDefinition) {
  THL7Segment msh;
  ASSERT_TRUE(msh.LoadDefinition("MSH"));
  EXPECT_EQ(msh.GetSegmentID(), "MSH");
  ASSERT_EQ(msh.GetFieldElementCount(), 21);
  EXPECT_EQ(msh.GetFieldElement(0).GetEncodedText(), "|");
  EXPECT_EQ(msh.GetFieldElement(1).GetEncodedText(), "^~\\&");
  EXPECT_EQ(msh.GetFieldElementByPosition(18).GetItemNumber(), 692);
  // Item 9 is field position 9 and therefore index 8; the same element object must come back, not
  // an equal one.
  EXPECT_EQ(msh.FindFieldElement(9), &msh.GetFieldElement(8));
  EXPECT_EQ(msh.FindFieldElement(12345), nullptr);
  EXPECT_THROW(msh.GetFieldElement(21), std::out_of_range);
  // Position 0 turns into index -1, which the range check rejects.
  EXPECT_THROW(msh.GetFieldElementByPosition(0), std::out_of_range);

  THL7Segment lower;
  // A failed load still sets the upper-cased ID but adds no elements.
  EXPECT_FALSE(lower.LoadDefinition("pid"));
  EXPECT_EQ(lower.GetSegmentID(), "PID");
  EXPECT_EQ(lower.GetFieldElementCount(), 0);

  THL7Segment zbe;
  ASSERT_TRUE(zbe.LoadDefinition("ZBE"));
  ASSERT_EQ(zbe.GetFieldElementCount(), 9);
  // The ZBE item numbers jump from 49074 to 49183, so a position cannot be worked out from an item
  // number.
  EXPECT_EQ(zbe.GetFieldElement(4).GetItemNumber(), 49183);

  THL7Segment manual;
  manual.SetSegmentID("zzz");
  EXPECT_EQ(manual.GetSegmentID(), "zzz");
}

TEST(HL7Message, LookupsAndMessageType) {
  THL7Message m;
  // An empty message answers with empty text; no MSH has to be present.
  EXPECT_EQ(m.GetMessageCode(), "");
  EXPECT_EQ(m.FindFieldElement(9, false), nullptr);
  THL7Segment* msh = m.AddSegment(std::make_unique<THL7Segment>());
  msh->LoadDefinition("MSH");
  // Lower-case input shows that the accessors do the upper-casing; the parsed text itself is
  // stored as given.
  msh->GetFieldElementByPosition(9).ParseText("adt^a01^adt_a01", THL7Separators{});
  msh->GetFieldElementByPosition(18).ParseText("8859/1", THL7Separators{});
  EXPECT_EQ(m.GetMessageCode(), "ADT");
  EXPECT_EQ(m.GetTriggerEvent(), "A01");
  EXPECT_EQ(m.GetMessageStructure(), "ADT_A01");
  EXPECT_EQ(m.GetCharacterSet(), "8859/1");

  // ORC-2 and OBR-2 share item 216: empty in the first segment that has it, filled in a later one.
  THL7Segment* orc = m.AddSegment(std::make_unique<THL7Segment>());
  orc->LoadDefinition("ORC");
  THL7Segment* obr = m.AddSegment(std::make_unique<THL7Segment>());
  obr->LoadDefinition("OBR");
  // Filling only OBR-2 makes the two lookups below differ: the first stops at the empty ORC-2, the
  // second passes over it.
  obr->GetFieldElementByPosition(2).AddValue("P-1");
  EXPECT_EQ(m.FindFieldElement(216, false), &orc->GetFieldElementByPosition(2));
  EXPECT_EQ(m.FindFieldElement(216, true), &obr->GetFieldElementByPosition(2));
  EXPECT_EQ(m.FindFieldElement(99999, true), nullptr);

  EXPECT_EQ(m.FindSegment("OBR"), obr);
  EXPECT_EQ(m.FindSegment("obr"), nullptr);
  EXPECT_EQ(m.GetSegmentCount(), 3);
  // The pointers taken earlier still hold after more segments were added, because the list owns
  // each segment through its own allocation.
  EXPECT_EQ(&m.GetSegment(1), orc);
  EXPECT_THROW(m.GetSegment(3), std::out_of_range);
  m.Clear();
  EXPECT_EQ(m.GetSegmentCount(), 0);
}

}  // namespace
}  // namespace vexo
