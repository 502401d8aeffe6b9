#pragma once
// Helpers of the element tests: build an element's wire bytes, read them
// through the element classes, and capture what an element writes. Bytes are
// held in std::string so that tests can spell them as literals.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dicom/DataElement.h"
#include "dicom/Stream.h"

namespace vexo::testing {

inline TMemoryStream StreamOf(const std::string& bytes) {
  TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  return s;
}

inline std::string Content(const TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), s.Bytes().size());
}

inline std::string EncodeHeader(uint32_t tag, TValueRep vr, uint32_t length, TTransferSyntax ts) {
  TMemoryStream s;
  TDataElementHeader h(tag, vr);
  h.Length = length;
  h.SaveToStream(s, IsBigEndianTS(ts), IsExplicitTS(ts));
  return Content(s);
}

// Reads an element of family T whose value bytes are value (length = size).
// Checks that the element consumed exactly its value.
template <class T, class... Extra>
std::unique_ptr<T> ReadValue(uint32_t tag, TValueRep vr, const std::string& value,
                             TTransferSyntax ts = TExplicitVRLittleEndian, Extra... extra) {
  std::string bytes = EncodeHeader(tag, vr, static_cast<uint32_t>(value.size()), ts) + value;
  TMemoryStream s = StreamOf(bytes);
  TDataElementHeader h = TDataElementHeader::CreateFromStream(s, IsBigEndianTS(ts), IsExplicitTS(ts));
  EXPECT_EQ(h.Status, EhsOK);
  auto e = TDataElement::CreateFromStream<T>(s, ts, h, extra...);
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(bytes.size())) << "value not consumed exactly";
  return e;
}

// What SaveToStream writes, header included. Checks that the length in the
// header is what GetLength announced and what follows the header.
inline std::string Saved(TDataElement& e, TTransferSyntax ts = TExplicitVRLittleEndian) {
  uint32_t announced = e.GetLength(IsExplicitTS(ts), ts);
  TMemoryStream s;
  e.SaveToStream(s, ts);
  EXPECT_EQ(e.Header.Length, announced) << "GetLength differs from the written length";
  if (announced != kUndefinedLength) {
    EXPECT_EQ(s.GetSize(), e.GetHeaderSize(IsExplicitTS(ts)) + static_cast<int64_t>(announced));
  }
  return Content(s);
}

// The value bytes SaveToStream writes (header stripped).
inline std::string SavedValue(TDataElement& e, TTransferSyntax ts = TExplicitVRLittleEndian) {
  return Saved(e, ts).substr(static_cast<size_t>(e.GetHeaderSize(IsExplicitTS(ts))));
}

}  // namespace vexo::testing
