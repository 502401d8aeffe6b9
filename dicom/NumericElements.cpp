/*
 * Reads, holds and writes lists of numbers, either as backslash-separated decimal text or as
 * fixed-size binary values. The shared template runs the loops, buffering and status handling, and
 * calls the virtual conversions of the integer and float classes for each value. RawValue ties the
 * parts together: while it holds text, saving and length use it instead of Values, so whatever
 * changes a value must clear it first. Failures while loading end up in Status and StatusMessage
 * and are not thrown.
 */
#include "dicom/NumericElements.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dicom/ByteOrder.h"
#include "base/StrUtils.h"

namespace vexo {

using namespace element_text;

namespace {

// "12.0", "12.000" and "12,0" are the integer 12: a fraction that is the
// integer 0 is dropped.
std::string_view DropZeroFraction(std::string_view v) {
  // "12.5" comes back whole because 5 is not 0, and the integer conversion then refuses it instead
  // of rounding.
  if (v.find_first_of(".,") == std::string_view::npos) return v;
  size_t p = v.find('.');
  // A point in last place starts no fraction: "12." finds no comma either, stays whole and fails
  // to convert.
  if (p == std::string_view::npos || p + 1 == v.size()) p = v.find(',');
  if (p == std::string_view::npos) return v;
  auto after = ParseInt64(v.substr(p + 1));
  return after && *after == 0 ? v.substr(0, p) : v;
}

}  // namespace

std::string FormatDecimalString(double value) {
  // Infinities and NaN are written as 0 as well.
  if (value == 0 || !std::isfinite(value)) return "0";
  char buf[64];
  // Twelve significant digits, rounded; the exponent after rounding decides the form.
  std::snprintf(buf, sizeof buf, "%.11e", value);
  char* e = std::strchr(buf, 'e');
  // 9.99999999999999 prints as 1.00000000000e+01, so the exponent is 1 and the result "10"; an
  // exponent taken from the unrounded value would be 0.
  int exponent = std::atoi(e + 1);
  if (std::fabs(value) < 0.00001 || exponent >= 12) {
    std::string mantissa(buf, e);
    if (mantissa.find('.') != std::string::npos) {
      while (mantissa.back() == '0') mantissa.pop_back();
      if (mantissa.back() == '.') mantissa.pop_back();
    }
    return mantissa + Format("E%s%04d", exponent < 0 ? "-" : "", std::abs(exponent));
  }
  // The decimals are what twelve digits leave after the point: 123456789012 has exponent 11 and
  // gets none, 0.00005 has exponent -5 and gets 16.
  std::snprintf(buf, sizeof buf, "%.*f", std::max(0, 11 - exponent), value);
  std::string out = buf;
  // Without a point the zeros count: 123456789010 must not lose its last one.
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  if (out == "-0") out = "0";
  return out;
}

// --- TNumberDataElement ---------------------------------------------------------------

template <class T>
int TNumberDataElement<T>::ValueSize() const {
  // Meaningful for binary VRs only; IS and DS would fall into the default, so callers test IsText
  // first.
  switch (Header.VR) {
    case VR_SS: case VR_US: return 2;
    case VR_FD: case VR_OD: return 8;
    default: return 4;  // AT SL UL FL OF
  }
}

template <class T>
void TNumberDataElement<T>::LoadFromStream(TStream& stream, TTransferSyntax ts) {
  // Both are emptied before the length test, so an element loaded again with length 0 ends up
  // empty.
  Values.clear();
  RawValue.clear();
  if (Header.Length == 0) return;
  if (IsText()) {
    // The values are the runs between backslashes; an empty one (leading or
    // doubled backslash) does not convert. The text stays kept.
    try {
      ReadRawValue(stream);
      std::string_view rest = TrimBlanks(RawValue);
      const int count = CountRuns(rest, '\\');
      Values.reserve(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) Values.push_back(ParseText(TrimBlanks(NextPiece(rest, '\\'))));
    } catch (const EConvertError& e) {
      // One bad value drops them all, but RawValue stays, so saving still writes the text that was
      // read.
      Values.clear();
      Status = desFailedOnReadSavedData;
      StatusMessage = e.what();
    } catch (const std::exception& e) {
      Values.clear();
      Status = desFailedOnReadSavedData;
      // A conversion error already carries its full message; other failures get the prefix of the
      // number family.
      StatusMessage = std::string(ReadFailureText()) + e.what();
    }
    return;
  }
  // Binary: read through a small buffer (no allocation per value). Values the
  // stream cannot provide are not kept; the bytes of a trailing partial value
  // are passed over so that the next header is read at its place.
  const bool big = IsBigEndianTS(ts);
  const int size = ValueSize();
  try {
    const int64_t count = Header.Length / static_cast<uint32_t>(size);
    // Bounded by what the stream holds, so a huge declared length cannot reserve memory for absent
    // data. With length 6, two-byte values and 3 bytes left, count is 3 and readable is 1.
    const int64_t readable = std::min<int64_t>(count, stream.Remaining() / size);
    Values.reserve(static_cast<size_t>(readable));
    uint8_t buf[1024];
    const int64_t perChunk = static_cast<int64_t>(sizeof buf) / size;
    for (int64_t done = 0; done < readable;) {
      int64_t n = std::min(perChunk, readable - done);
      stream.ReadBuffer(buf, n * size);
      for (int64_t i = 0; i < n; ++i) Values.push_back(LoadBinary(buf + i * size, big));
      done += n;
    }
    // Thrown only after the loop, so the complete values are already stored.
    if (readable < count) throw EStreamError("Stream read error");
    if (int64_t rest = Header.Length % static_cast<uint32_t>(size)) {
      if (stream.Remaining() < rest) throw EStreamError("Stream read error");
      stream.Seek(rest, soCurrent);
    }
  } catch (const std::exception& e) {
    // Unlike the text branch, this keeps the values read so far.
    Status = desFailedOnRead;
    StatusMessage = std::string(ReadFailureText()) + e.what();
  }
}

template <class T>
std::string TNumberDataElement<T>::EncodeText() const {
  std::string out;
  for (size_t i = 0; i < Values.size(); ++i) {
    if (i) out += '\\';
    out += FormatText(Values[i]);
  }
  return out;
}

template <class T>
void TNumberDataElement<T>::SaveToStream(TStream& stream, TTransferSyntax ts) {
  // Kept text goes first because encoding can lose digits: 23.6220472440945 would become
  // 23.6220472441.
  if (!RawValue.empty()) {
    SaveRawValue(stream, ts);
    return;
  }
  if (IsText()) {
    SaveText(stream, ts, EncodeText());
    return;
  }
  const bool big = IsBigEndianTS(ts);
  const size_t size = static_cast<size_t>(ValueSize());
  // The header precedes the values in the stream, so its length must be set before it is written.
  Header.Length = static_cast<uint32_t>(Values.size() * size);
  WriteHeader(stream, ts);
  uint8_t buf[1024];
  const size_t perChunk = sizeof buf / size;
  for (size_t done = 0; done < Values.size();) {
    size_t n = std::min(perChunk, Values.size() - done);
    for (size_t i = 0; i < n; ++i) StoreBinary(buf + i * size, Values[done + i], big);
    stream.WriteBuffer(buf, static_cast<int64_t>(n * size));
    done += n;
  }
}

template <class T>
uint32_t TNumberDataElement<T>::GetLength(bool, TTransferSyntax) {
  // The cases follow the order of SaveToStream, so that the length matches what is written; the
  // text "5" counts as 2 with its padding.
  if (!RawValue.empty()) return RawLength();
  if (IsText()) return RoundEven(EncodeText().size());
  return static_cast<uint32_t>(Values.size() * static_cast<size_t>(ValueSize()));
}

template <class T>
void TNumberDataElement<T>::AssignFrom(TDataElement& source, TDicomDatasetAssignMode mode,
                                       T (TDataElement::*get)(int)) {
  if (mode == dsaReplace) Clear();
  // Noted after the clearing and before the adding; later it could not be told whether the list
  // holds source values only.
  const bool ownWereEmpty = Values.empty();
  const int n = source.GetCount();
  for (int i = 0; i < n; ++i) AddValue((source.*get)(i));
  // Must come last, since each AddValue clears RawValue.
  TakeKeptText(source, ownWereEmpty);
}

// The template bodies are visible only here and the header declares these instances extern, so
// another number type needs a line in both places.
template class TNumberDataElement<int64_t>;
template class TNumberDataElement<double>;

// --- TIntegerDataElement ----------------------------------------------------------

int64_t TIntegerDataElement::ParseText(std::string_view text) const {
  std::string_view v = DropZeroFraction(text);
  auto n = ParseInt64(v);
  if (!n)
    throw EConvertError("Error while converting string: " + std::string(v) + " to integer. Message: '" +
                        std::string(v) + "' is not a valid integer value");
  return *n;
}

int64_t TIntegerDataElement::LoadBinary(const uint8_t* p, bool big) const {
  switch (Header.VR) {
    // Two separate words: the little endian bytes 08 00 16 00 give 0x00080016, where one 32-bit
    // read would give 0x00160008.
    case VR_AT: return (static_cast<int64_t>(LoadValue<uint16_t>(p, big)) << 16) | LoadValue<uint16_t>(p + 2, big);
    case VR_SL: return LoadValue<int32_t>(p, big);
    // The signed types keep their sign when widened: the bytes FE FF are -2 as SS and 65534 as US.
    case VR_SS: return LoadValue<int16_t>(p, big);
    case VR_US: return LoadValue<uint16_t>(p, big);
    default: return LoadValue<uint32_t>(p, big);  // UL
  }
}

void TIntegerDataElement::StoreBinary(uint8_t* p, int64_t v, bool big) const {
  // Values that do not fit are cut to their low 16 or 32 bits.
  if (Header.VR == VR_AT) {
    StoreValue<uint16_t>(p, static_cast<uint16_t>(v >> 16), big);
    StoreValue<uint16_t>(p + 2, static_cast<uint16_t>(v & 0xFFFF), big);
  } else if (ValueSize() == 2) {
    StoreValue<uint16_t>(p, static_cast<uint16_t>(v), big);
  } else {
    StoreValue<uint32_t>(p, static_cast<uint32_t>(v), big);
  }
}

std::unique_ptr<TDataElement> TIntegerDataElement::Clone() {
  auto copy = std::make_unique<TIntegerDataElement>(Header.Tag, Header.VR);
  // Takes over values and text but not the status; an element whose text did not convert has no
  // values, so its clone is empty.
  CopyInto(*copy);
  return copy;
}

// --- TFloatDataElement ---------------------------------------------------------------

double TFloatDataElement::ParseText(std::string_view text) const {
  auto v = ParseDouble(text);
  if (!v)
    throw EConvertError("Error while converting string: " + std::string(text) + " to float. Message: '" +
                        std::string(text) + "' is not a valid floating point value");
  return *v;
}

std::string TFloatDataElement::FormatText(double value) const { return FormatDecimalString(value); }

double TFloatDataElement::LoadBinary(const uint8_t* p, bool big) const {
  if (ValueSize() == 8) return LoadValue<double>(p, big);
  return LoadValue<float>(p, big);
}

void TFloatDataElement::StoreBinary(uint8_t* p, double value, bool big) const {
  if (ValueSize() == 8)
    StoreValue<double>(p, value, big);
  else
    StoreValue<float>(p, static_cast<float>(value), big);
}

std::unique_ptr<TDataElement> TFloatDataElement::Clone() {
  auto copy = std::make_unique<TFloatDataElement>(Header.Tag, Header.VR);
  CopyInto(*copy);
  return copy;
}

}  // namespace vexo
