#include "dicom/NumericElements.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "dicom/ByteOrder.h"
#include "server/base/StrUtils.h"

namespace vexo {

using namespace element_text;

namespace {

int BinaryValueSize(TValueRep vr) {
  switch (vr) {
    case VR_SS: case VR_US: return 2;
    case VR_FD: case VR_OD: return 8;
    default: return 4;  // AT SL UL FL OF
  }
}

// Reads Length / size values through a small buffer (no allocation per
// value); conv turns the bytes at p into one value. Values the stream cannot
// provide are not kept. Bytes of a trailing partial value are skipped so the
// next header is read at its place.
template <class T, class Conv>
void ReadBinaryValues(TStream& stream, uint32_t length, int size, std::vector<T>& values, Conv conv) {
  const int64_t count = length / static_cast<uint32_t>(size);
  const int64_t readable = std::min<int64_t>(count, stream.Remaining() / size);
  values.reserve(static_cast<size_t>(readable));
  uint8_t buf[1024];
  const int64_t perChunk = static_cast<int64_t>(sizeof buf) / size;
  for (int64_t done = 0; done < readable;) {
    int64_t n = std::min(perChunk, readable - done);
    stream.ReadBuffer(buf, n * size);
    for (int64_t i = 0; i < n; ++i) values.push_back(conv(buf + i * size));
    done += n;
  }
  if (readable < count) throw EStreamError("Stream read error");
  if (int64_t rest = length % static_cast<uint32_t>(size)) {
    if (stream.Remaining() < rest) throw EStreamError("Stream read error");
    stream.Seek(rest, soCurrent);
  }
}

// Writes count values of size bytes through a small buffer; store puts value
// i at p.
template <class Store>
void WriteBinaryValues(TStream& stream, size_t count, int size, Store store) {
  uint8_t buf[1024];
  const size_t perChunk = sizeof buf / static_cast<size_t>(size);
  for (size_t done = 0; done < count;) {
    size_t n = std::min(perChunk, count - done);
    for (size_t i = 0; i < n; ++i) store(done + i, buf + i * static_cast<size_t>(size));
    stream.WriteBuffer(buf, static_cast<int64_t>(n) * size);
    done += n;
  }
}

std::string JoinText(size_t count, const std::function<std::string(size_t)>& text) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '\\';
    out += text(i);
  }
  return out;
}

// "12.0", "12.000" and "12,0" are the integer 12: a fraction that is the
// integer 0 is dropped.
std::string_view DropZeroFraction(std::string_view v) {
  if (v.find_first_of(".,") == std::string_view::npos) return v;
  size_t p = v.find('.');
  if (p == std::string_view::npos || p + 1 == v.size()) p = v.find(',');
  if (p == std::string_view::npos) return v;
  auto after = ParseInt64(v.substr(p + 1));
  return after && *after == 0 ? v.substr(0, p) : v;
}

}  // namespace

std::string FormatDecimalString(double value) {
  if (value == 0 || !std::isfinite(value)) return "0";
  char buf[64];
  // Twelve significant digits, rounded; the exponent after rounding decides the form.
  std::snprintf(buf, sizeof buf, "%.11e", value);
  char* e = std::strchr(buf, 'e');
  int exponent = std::atoi(e + 1);
  if (std::fabs(value) < 0.00001 || exponent >= 12) {
    std::string mantissa(buf, e);
    if (mantissa.find('.') != std::string::npos) {
      while (mantissa.back() == '0') mantissa.pop_back();
      if (mantissa.back() == '.') mantissa.pop_back();
    }
    return mantissa + Format("E%s%04d", exponent < 0 ? "-" : "", std::abs(exponent));
  }
  std::snprintf(buf, sizeof buf, "%.*f", std::max(0, 11 - exponent), value);
  std::string out = buf;
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  if (out == "-0") out = "0";
  return out;
}

// --- TIntegerDataElement ----------------------------------------------------------

std::string TIntegerDataElement::GetAsString(int index) {
  CheckIndex(index, Values.size());
  return std::to_string(Values[static_cast<size_t>(index)]);
}

int64_t TIntegerDataElement::GetAsInteger(int index) {
  CheckIndex(index, Values.size());
  return Values[static_cast<size_t>(index)];
}

void TIntegerDataElement::SetAsInteger(int index, int64_t value) {
  CheckIndex(index, Values.size());
  RawValue.clear();
  Values[static_cast<size_t>(index)] = value;
}

int TIntegerDataElement::AddInteger(int64_t value) {
  RawValue.clear();
  Values.push_back(value);
  return static_cast<int>(Values.size()) - 1;
}

void TIntegerDataElement::LoadFromStream(TStream& stream, TTransferSyntax ts) {
  Values.clear();
  RawValue.clear();
  if (Header.Length == 0) return;
  if (Header.VR == VR_IS) {
    try {
      ReadRawValue(stream);
      std::string_view rest = TrimBlanks(RawValue);
      const int count = CountRuns(rest, '\\');
      Values.reserve(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        std::string_view piece = DropZeroFraction(TrimBlanks(NextPiece(rest, '\\')));
        auto v = ParseInt64(piece);
        if (!v)
          throw EConvertError("Error while converting string: " + std::string(piece) + " to integer. Message: '" +
                              std::string(piece) + "' is not a valid integer value");
        Values.push_back(*v);
      }
    } catch (const EConvertError& e) {
      Values.clear();
      Status = desFailedOnReadSavedData;
      StatusMessage = e.what();
    } catch (const std::exception& e) {
      Values.clear();
      Status = desFailedOnReadSavedData;
      StatusMessage = std::string("Error while reading integer. Message: ") + e.what();
    }
    return;
  }
  const bool big = IsBigEndianTS(ts);
  try {
    switch (Header.VR) {
      case VR_AT:
        ReadBinaryValues(stream, Header.Length, 4, Values, [big](const uint8_t* p) -> int64_t {
          return (static_cast<int64_t>(LoadValue<uint16_t>(p, big)) << 16) | LoadValue<uint16_t>(p + 2, big);
        });
        break;
      case VR_SL:
        ReadBinaryValues(stream, Header.Length, 4, Values, [big](const uint8_t* p) -> int64_t {
          return LoadValue<int32_t>(p, big);
        });
        break;
      case VR_SS:
        ReadBinaryValues(stream, Header.Length, 2, Values, [big](const uint8_t* p) -> int64_t {
          return LoadValue<int16_t>(p, big);
        });
        break;
      case VR_US:
        ReadBinaryValues(stream, Header.Length, 2, Values, [big](const uint8_t* p) -> int64_t {
          return LoadValue<uint16_t>(p, big);
        });
        break;
      default:  // UL
        ReadBinaryValues(stream, Header.Length, 4, Values, [big](const uint8_t* p) -> int64_t {
          return LoadValue<uint32_t>(p, big);
        });
        break;
    }
  } catch (const std::exception& e) {
    Status = desFailedOnRead;
    StatusMessage = std::string("Error while reading integer. Message: ") + e.what();
  }
}

std::string TIntegerDataElement::EncodeText() const {
  return JoinText(Values.size(), [this](size_t i) { return std::to_string(Values[i]); });
}

void TIntegerDataElement::SaveToStream(TStream& stream, TTransferSyntax ts) {
  if (!RawValue.empty()) {
    SaveRawValue(stream, ts);
    return;
  }
  if (Header.VR == VR_IS) {
    SaveText(stream, ts, EncodeText());
    return;
  }
  const int size = BinaryValueSize(Header.VR);
  const bool big = IsBigEndianTS(ts);
  Header.Length = static_cast<uint32_t>(Values.size() * static_cast<size_t>(size));
  WriteHeader(stream, ts);
  const TValueRep vr = Header.VR;
  WriteBinaryValues(stream, Values.size(), size, [&](size_t i, uint8_t* p) {
    const int64_t v = Values[i];
    if (vr == VR_AT) {
      StoreValue<uint16_t>(p, static_cast<uint16_t>(v >> 16), big);
      StoreValue<uint16_t>(p + 2, static_cast<uint16_t>(v & 0xFFFF), big);
    } else if (size == 2) {
      StoreValue<uint16_t>(p, static_cast<uint16_t>(v), big);
    } else {
      StoreValue<uint32_t>(p, static_cast<uint32_t>(v), big);
    }
  });
}

uint32_t TIntegerDataElement::GetLength(bool, TTransferSyntax) {
  if (!RawValue.empty()) return RawLength();
  if (Header.VR == VR_IS) return RoundEven(EncodeText().size());
  return static_cast<uint32_t>(Values.size() * static_cast<size_t>(BinaryValueSize(Header.VR)));
}

void TIntegerDataElement::AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) {
  if (mode == dsaReplace) Clear();
  const bool ownWereEmpty = Values.empty();
  const int n = source.GetCount();
  for (int i = 0; i < n; ++i) AddInteger(source.GetAsInteger(i));
  TakeKeptText(source, ownWereEmpty);
}

std::unique_ptr<TDataElement> TIntegerDataElement::Clone() {
  auto copy = std::make_unique<TIntegerDataElement>(Header.Tag, Header.VR);
  copy->Values = Values;
  if (!Values.empty()) copy->RawValue = RawValue;
  return copy;
}

void TIntegerDataElement::Clear() {
  Values.clear();
  RawValue.clear();
}

// --- TFloatDataElement ---------------------------------------------------------------

std::string TFloatDataElement::GetAsString(int index) {
  CheckIndex(index, Values.size());
  return FormatDecimalString(Values[static_cast<size_t>(index)]);
}

double TFloatDataElement::GetAsFloat(int index) {
  CheckIndex(index, Values.size());
  return Values[static_cast<size_t>(index)];
}

void TFloatDataElement::SetAsFloat(int index, double value) {
  CheckIndex(index, Values.size());
  RawValue.clear();
  Values[static_cast<size_t>(index)] = value;
}

int TFloatDataElement::AddInteger(int64_t value) { return AddFloat(static_cast<double>(value)); }

int TFloatDataElement::AddFloat(double value) {
  RawValue.clear();
  Values.push_back(value);
  return static_cast<int>(Values.size()) - 1;
}

void TFloatDataElement::LoadFromStream(TStream& stream, TTransferSyntax ts) {
  Values.clear();
  RawValue.clear();
  if (Header.Length == 0) return;
  if (Header.VR == VR_DS) {
    try {
      ReadRawValue(stream);
      std::string_view rest = TrimBlanks(RawValue);
      const int count = CountRuns(rest, '\\');
      Values.reserve(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        std::string_view piece = TrimBlanks(NextPiece(rest, '\\'));
        auto v = ParseDouble(piece);
        if (!v)
          throw EConvertError("Error while converting string: " + std::string(piece) + " to float. Message: '" +
                              std::string(piece) + "' is not a valid floating point value");
        Values.push_back(*v);
      }
    } catch (const EConvertError& e) {
      Values.clear();
      Status = desFailedOnReadSavedData;
      StatusMessage = e.what();
    } catch (const std::exception& e) {
      Values.clear();
      Status = desFailedOnReadSavedData;
      StatusMessage = std::string("Error while reading float. Message: ") + e.what();
    }
    return;
  }
  const bool big = IsBigEndianTS(ts);
  try {
    if (BinaryValueSize(Header.VR) == 8)
      ReadBinaryValues(stream, Header.Length, 8, Values, [big](const uint8_t* p) { return LoadValue<double>(p, big); });
    else
      ReadBinaryValues(stream, Header.Length, 4, Values,
                       [big](const uint8_t* p) { return static_cast<double>(LoadValue<float>(p, big)); });
  } catch (const std::exception& e) {
    Status = desFailedOnRead;
    StatusMessage = std::string("Error while reading float. Message: ") + e.what();
  }
}

std::string TFloatDataElement::EncodeText() const {
  return JoinText(Values.size(), [this](size_t i) { return FormatDecimalString(Values[i]); });
}

void TFloatDataElement::SaveToStream(TStream& stream, TTransferSyntax ts) {
  if (!RawValue.empty()) {
    SaveRawValue(stream, ts);
    return;
  }
  if (Header.VR == VR_DS) {
    SaveText(stream, ts, EncodeText());
    return;
  }
  const int size = BinaryValueSize(Header.VR);
  const bool big = IsBigEndianTS(ts);
  Header.Length = static_cast<uint32_t>(Values.size() * static_cast<size_t>(size));
  WriteHeader(stream, ts);
  WriteBinaryValues(stream, Values.size(), size, [&](size_t i, uint8_t* p) {
    if (size == 8)
      StoreValue<double>(p, Values[i], big);
    else
      StoreValue<float>(p, static_cast<float>(Values[i]), big);
  });
}

uint32_t TFloatDataElement::GetLength(bool, TTransferSyntax) {
  if (!RawValue.empty()) return RawLength();
  if (Header.VR == VR_DS) return RoundEven(EncodeText().size());
  return static_cast<uint32_t>(Values.size() * static_cast<size_t>(BinaryValueSize(Header.VR)));
}

void TFloatDataElement::AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) {
  if (mode == dsaReplace) Clear();
  const bool ownWereEmpty = Values.empty();
  const int n = source.GetCount();
  for (int i = 0; i < n; ++i) AddFloat(source.GetAsFloat(i));
  TakeKeptText(source, ownWereEmpty);
}

std::unique_ptr<TDataElement> TFloatDataElement::Clone() {
  auto copy = std::make_unique<TFloatDataElement>(Header.Tag, Header.VR);
  copy->Values = Values;
  if (!Values.empty()) copy->RawValue = RawValue;
  return copy;
}

void TFloatDataElement::Clear() {
  Values.clear();
  RawValue.clear();
}

}  // namespace vexo
