/*
 * Builds, parses, searches and encodes the message tree. Field text is cut at the repetition,
 * component and subcomponent separators in that order and unescaped only at the innermost level,
 * so a separator written as an escape sequence never splits a value. Encoding walks the same
 * levels and escapes each subcomponent text. A segment takes its empty elements from the segment
 * dictionary in row order, which is what ties a field position to an index. Lookups return
 * pointers or references into the tree, which keeps ownership.
 */
#include "hl7/HL7DataTypes.h"

#include <stdexcept>

#include "hl7/HL7DataDic.h"
#include "base/StrUtils.h"

namespace vexo {
namespace {

// Five characters in memory: backslash, X, 0, D, backslash. Decoding compares them exactly, so a
// lower-case d does not match.
constexpr std::string_view kCarriageReturnEscape = "\\X0D\\";

// The blank is added only once there is text before it, so empty entries leave no stray blanks:
// "", "A", "", "B" gives "A B".
std::string JoinNonEmpty(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    if (v.empty()) continue;
    if (!out.empty()) out += ' ';
    out += v;
  }
  return out;
}

// Returns a reference and so has to throw on a bad index; AtOrNull serves callers for whom a
// missing part is normal. Both give mutable access from a const list, because constness does not
// pass through the unique_ptr.
template <class T>
T& CheckedAt(const std::vector<std::unique_ptr<T>>& list, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size())
    throw std::out_of_range("List index (" + std::to_string(index) + ") out of bounds");
  return *list[index];
}

template <class T>
T* AtOrNull(const std::vector<std::unique_ptr<T>>& list, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
  return list[index].get();
}

// The text of these two fields consists of the separators themselves, so splitting or escaping it
// would destroy it.
bool IsLiteralItem(int32_t itemNumber) {
  return itemNumber == kHL7ItemFieldSeparator || itemNumber == kHL7ItemEncodingCharacters;
}

}  // namespace

// A separator at the very end leaves rest empty, so a loop that runs while rest is not empty sees
// no trailing empty token: "A^" yields "A" alone, "^A" yields "" and then "A". The token is a view
// into the caller's text and must not outlive it.
std::string_view HL7TakeToken(std::string_view& rest, char c) {
  const std::size_t pos = rest.find(c);
  std::string_view token = rest.substr(0, pos);
  rest = pos == std::string_view::npos ? std::string_view() : rest.substr(pos + 1);
  return token;
}

std::string HL7Escape(std::string_view text, const THL7Separators& seps) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the backslashes of an inserted sequence are not escaped again.
  for (char c : text) {
    if (c == seps.Field)
      out += "\\F\\";
    else if (c == seps.Component)
      out += "\\S\\";
    else if (c == seps.SubComponent)
      out += "\\T\\";
    else if (c == seps.Repetition)
      out += "\\R\\";
    else if (c == seps.Escape)
      out += "\\E\\";
    else if (c == '\r')
      out += kCarriageReturnEscape;
    else
      out += c;
  }
  return out;
}

std::string HL7Unescape(std::string_view text, const THL7Separators& seps) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // The bound keeps the read of the closing backslash inside the text; a cut-off "\F" at the end
    // fails it and is copied.
    if (text[i] == '\\' && i + 2 < text.size() && text[i + 2] == '\\') {
      const char* replacement = nullptr;
      switch (text[i + 1]) {
        case 'F': replacement = &seps.Field; break;
        case 'S': replacement = &seps.Component; break;
        case 'T': replacement = &seps.SubComponent; break;
        case 'R': replacement = &seps.Repetition; break;
        case 'E': replacement = &seps.Escape; break;
        default: break;
      }
      // A null pointer means the letter is not one of the five, and the position is then tried for
      // the carriage return sequence.
      if (replacement) {
        out += *replacement;
        i += 3;
        continue;
      }
    }
    // Near the end substr returns fewer than five characters, which simply compare unequal.
    if (text.substr(i, kCarriageReturnEscape.size()) == kCarriageReturnEscape) {
      out += '\r';
      i += kCarriageReturnEscape.size();
      continue;
    }
    out += text[i++];
  }
  return out;
}

int THL7Component::AddSubComponent(std::string text) {
  SubComponents.push_back(std::move(text));
  return static_cast<int>(SubComponents.size()) - 1;
}

const std::string& THL7Component::GetSubComponent(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= SubComponents.size())
    throw std::out_of_range("List index (" + std::to_string(index) + ") out of bounds");
  return SubComponents[index];
}

void THL7Component::SetSubComponent(int index, std::string text) {
  GetSubComponent(index);  // range check
  SubComponents[index] = std::move(text);
}

std::string THL7Component::GetValue() const { return JoinNonEmpty(SubComponents); }

THL7Component* THL7Field::AddComponent(std::unique_ptr<THL7Component> component) {
  // Encode looks at the null flag first, so a flag left set would hide the new component.
  Null = false;
  Components.push_back(std::move(component));
  return Components.back().get();
}

THL7Component* THL7Field::AddComponentValue(std::string text) {
  auto component = std::make_unique<THL7Component>();
  component->AddSubComponent(std::move(text));
  return AddComponent(std::move(component));
}

void THL7Field::ParseText(std::string_view text, const THL7Separators& seps) {
  // Tested on the raw text of the whole repetition, before any splitting: in ""^A the quotes are
  // ordinary text of the first component.
  if (text == "\"\"") {
    Null = true;
    return;
  }
  while (!text.empty()) {
    std::string_view componentText = HL7TakeToken(text, seps.Component);
    // Added before its text is looked at, so an empty component keeps its place: "A^^B" gives
    // three components, the middle one without subcomponents.
    THL7Component* component = AddComponent(std::make_unique<THL7Component>());
    while (!componentText.empty())
      component->AddSubComponent(HL7Unescape(HL7TakeToken(componentText, seps.SubComponent), seps));
  }
}

THL7Component* THL7Field::GetComponent(int index) const { return AtOrNull(Components, index); }

std::string THL7Field::GetValue() const {
  std::vector<std::string> values;
  for (const auto& c : Components) values.push_back(c->GetValue());
  return JoinNonEmpty(values);
}

int TCommonHL7FieldElement::AddValue(std::string text) {
  auto field = std::make_unique<THL7Field>();
  // The text is not parsed. Separators in it stay data and are escaped on encoding, except in
  // items 1 and 2.
  field->AddComponentValue(std::move(text));
  Repetitions.push_back(std::move(field));
  return static_cast<int>(Repetitions.size()) - 1;
}

void TCommonHL7FieldElement::ParseText(std::string_view text, const THL7Separators& seps) {
  if (IsLiteralItem(ItemNumber)) {
    // Adds a repetition even for empty text, whereas other items get none from it.
    AddValue(std::string(text));
    return;
  }
  while (!text.empty()) {
    auto field = std::make_unique<THL7Field>();
    field->ParseText(HL7TakeToken(text, seps.Repetition), seps);
    Repetitions.push_back(std::move(field));
  }
}

std::string TCommonHL7FieldElement::Encode(const THL7Separators& seps) const {
  // Only the first subcomponent of the first repetition is written, and a gap at any level gives
  // empty text.
  if (IsLiteralItem(ItemNumber)) {
    const THL7Field* first = GetRepetition(0);
    const THL7Component* component = first ? first->GetComponent(0) : nullptr;
    return component && component->GetSubComponentCount() > 0 ? component->GetSubComponent(0) : std::string();
  }
  std::string out;
  for (std::size_t r = 0; r < Repetitions.size(); ++r) {
    // Separators stand before every entry but the first, so empty entries still count: a component
    // "A" followed by two empty ones encodes as "A^^".
    if (r > 0) out += seps.Repetition;
    const THL7Field& field = *Repetitions[r];
    if (field.IsNull()) {
      out += "\"\"";
      continue;
    }
    for (int c = 0; c < field.GetComponentCount(); ++c) {
      if (c > 0) out += seps.Component;
      const THL7Component& component = *field.GetComponent(c);
      for (int s = 0; s < component.GetSubComponentCount(); ++s) {
        if (s > 0) out += seps.SubComponent;
        out += HL7Escape(component.GetSubComponent(s), seps);
      }
    }
  }
  return out;
}

THL7Field* TCommonHL7FieldElement::GetRepetition(int index) const { return AtOrNull(Repetitions, index); }

bool THL7Segment::LoadDefinition(std::string_view segmentID) {
  // Set before the lookup, so the ID changes even when no row is found: "pid" leaves "PID" and
  // returns false.
  ID = UpperCase(segmentID);
  const THL7SegementDef* def = HL7SegmentDictionary().Find(segmentID);
  if (!def) return false;
  for (int32_t item : def->ItemNumbers) {
    auto element = std::make_unique<TCommonHL7FieldElement>();
    element->SetItemNumber(item);
    AddFieldElement(std::move(element));
  }
  if (segmentID == "MSH") {
    // Indexes 0 and 1 are MSH-1 and MSH-2 only if the segment had no elements before this call,
    // since the loop above appends.
    GetFieldElement(0).AddValue("|");
    GetFieldElement(1).AddValue("^~\\&");
  }
  return true;
}

TCommonHL7FieldElement* THL7Segment::AddFieldElement(std::unique_ptr<TCommonHL7FieldElement> element) {
  Elements.push_back(std::move(element));
  return Elements.back().get();
}

TCommonHL7FieldElement& THL7Segment::GetFieldElement(int index) const { return CheckedAt(Elements, index); }

TCommonHL7FieldElement* THL7Segment::FindFieldElement(int32_t itemNumber) const {
  for (const auto& e : Elements)
    if (e->GetItemNumber() == itemNumber) return e.get();
  return nullptr;
}

THL7Segment* THL7Message::AddSegment(std::unique_ptr<THL7Segment> segment) {
  Segments.push_back(std::move(segment));
  return Segments.back().get();
}

THL7Segment& THL7Message::GetSegment(int index) const { return CheckedAt(Segments, index); }

THL7Segment* THL7Message::FindSegment(std::string_view segmentID) const {
  for (const auto& s : Segments)
    if (s->GetSegmentID() == segmentID) return s.get();
  return nullptr;
}

TCommonHL7FieldElement* THL7Message::FindFieldElement(int32_t itemNumber, bool notEmpty) const {
  for (const auto& s : Segments) {
    TCommonHL7FieldElement* element = s->FindFieldElement(itemNumber);
    if (!element) continue;
    // Only emptiness matters, so the default separators will do. A null value encodes as two
    // quotes and counts as not empty.
    if (notEmpty && element->GetEncodedText().empty()) continue;
    return element;
  }
  return nullptr;
}

std::string THL7Message::ComponentValue(int32_t itemNumber, int component) const {
  // The first segment that has the item decides, even if its field is empty, and only its first
  // repetition is read.
  const TCommonHL7FieldElement* element = FindFieldElement(itemNumber, false);
  const THL7Field* field = element ? element->GetRepetition(0) : nullptr;
  const THL7Component* c = field ? field->GetComponent(component) : nullptr;
  return c ? UpperCase(c->GetValue()) : std::string();
}

// Components count from 0 here: "adt^a01^adt_a01" gives ADT, A01 and ADT_A01 in these three
// methods.
std::string THL7Message::GetMessageCode() const { return ComponentValue(kHL7ItemMessageType, 0); }
std::string THL7Message::GetTriggerEvent() const { return ComponentValue(kHL7ItemMessageType, 1); }
std::string THL7Message::GetMessageStructure() const { return ComponentValue(kHL7ItemMessageType, 2); }
std::string THL7Message::GetCharacterSet() const { return ComponentValue(kHL7ItemCharacterSet, 0); }

}  // namespace vexo
