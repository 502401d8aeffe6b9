#include "dicom/DataElement.h"

#include <algorithm>

#include "dicom/BinaryElements.h"
#include "dicom/DataDictionary.h"
#include "dicom/DateTimeElement.h"
#include "dicom/NumericElements.h"
#include "dicom/SequenceElement.h"
#include "base/StrUtils.h"

namespace vexo {

using namespace element_text;

namespace element_text {

// ESC (1B) is no blank: it starts the ISO 2022 escape sequence that can open
// or close a value in a multi-byte character set.
static bool IsBlank(char c) { return static_cast<unsigned char>(c) < 0x21 && c != '\x1b'; }

std::string_view TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view TrimTrailingBlanks(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlank(s[e - 1])) --e;
  return s.substr(0, e);
}

int CountRuns(std::string_view s, char sep) {
  int runs = 0;
  bool inRun = false;
  for (char c : s) {
    if (c == sep) {
      inRun = false;
    } else if (!inRun) {
      inRun = true;
      ++runs;
    }
  }
  return runs;
}

std::string_view NextPiece(std::string_view& rest, char sep) {
  size_t p = rest.find(sep);
  std::string_view piece = rest.substr(0, p);
  rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
  return piece;
}

}  // namespace element_text

// --- TDataElement: the operations a family does not have --------------------

void TDataElement::AbstractError() { throw EDicomDatasetException("Abstract error"); }
void TDataElement::IndexError() { throw EDicomDatasetException("Index out of range."); }

TMemoryStream* TDataElement::GetAsStream(int) { AbstractError(); }
TDateTime TDataElement::GetAsDateTime(int) { AbstractError(); }
TDicomDataset* TDataElement::GetItem(int) { AbstractError(); }
double TDataElement::GetAsFloat(int) { AbstractError(); }
int64_t TDataElement::GetAsInteger(int) { AbstractError(); }
std::string TDataElement::GetAsString(int) { AbstractError(); }
const TBytes& TDataElement::GetFragment(int) { AbstractError(); }
void TDataElement::SetAsStream(int, TStream&) { AbstractError(); }
void TDataElement::SetAsDateTime(int, TDateTime) { AbstractError(); }
void TDataElement::SetItem(int, TDicomDataset*) { AbstractError(); }
void TDataElement::SetAsFloat(int, double) { AbstractError(); }
void TDataElement::SetAsInteger(int, int64_t) { AbstractError(); }
void TDataElement::SetAsString(int, const std::string&) { AbstractError(); }
void TDataElement::SetFragment(int, const TBytes&) { AbstractError(); }
void TDataElement::LoadFromStream(TStream&, TTransferSyntax) { AbstractError(); }
void TDataElement::SaveToStream(TStream&, TTransferSyntax) { AbstractError(); }
void TDataElement::SkipValue(TStream&, TTransferSyntax, const TDataElementHeader&) { AbstractError(); }
int TDataElement::AddString(const std::string&) { AbstractError(); }
int TDataElement::AddInteger(int64_t) { AbstractError(); }
int TDataElement::AddFloat(double) { AbstractError(); }
int TDataElement::AddDateTime(TDateTime) { AbstractError(); }
int TDataElement::AddStream(TStream&) { AbstractError(); }
int TDataElement::AddFragment(const TBytes&) { AbstractError(); }
int TDataElement::AddItem(TDicomDataset*) { AbstractError(); }
void TDataElement::DeleteItem(int) { AbstractError(); }
uint32_t TDataElement::GetLength(bool, TTransferSyntax) { AbstractError(); }
int TDataElement::GetCount() { AbstractError(); }
void TDataElement::AssignValues(TDataElement&, TDicomDatasetAssignMode) { AbstractError(); }
std::unique_ptr<TDataElement> TDataElement::Clone() { AbstractError(); }
void TDataElement::Clear() { AbstractError(); }

// --- shared reading and writing -------------------------------------------

void TDataElement::ReadRawValue(TStream& stream) {
  // Never trust the stated length further than the stream reaches: a broken
  // header must not make us allocate gigabytes.
  int64_t want = Header.Length;
  int64_t have = std::min<int64_t>(want, stream.Remaining());
  RawValue.resize(static_cast<size_t>(have));
  int64_t got = stream.Read(RawValue.data(), have);
  if (got != want) {
    RawValue.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    throw EStreamError("Stream read error");
  }
}

void TDataElement::WriteHeader(TStream& stream, TTransferSyntax ts) {
  bool isExplicit = IsExplicitTS(ts);
  if (isExplicit && Header.Length > 0xFFFF && Header.Length != kUndefinedLength && !IsLongFormVR(Header.VR))
    throw EDicomDatasetException(Format("Value of %u bytes too long for the VR %s of tag %08X.",
                                        static_cast<unsigned>(Header.Length),
                                        std::string(ValueRepNames[Header.VR]).c_str(), Header.Tag));
  Header.SaveToStream(stream, IsBigEndianTS(ts), isExplicit);
}

uint32_t element_text::RoundEven(uint64_t n) {
  const uint64_t even = n + (n & 1);
  if (even > 0xFFFFFFFEull)
    throw EDicomDatasetException(Format("A value of %llu bytes is longer than a data element can hold.",
                                        static_cast<unsigned long long>(n)));
  return static_cast<uint32_t>(even);
}

uint32_t TDataElement::RawLength() const { return RoundEven(RawValue.size()); }

void TDataElement::SaveRawValue(TStream& stream, TTransferSyntax ts) { SaveText(stream, ts, RawValue, ' '); }

void TDataElement::SaveText(TStream& stream, TTransferSyntax ts, const std::string& text, char pad) {
  Header.Length = RoundEven(text.size());
  WriteHeader(stream, ts);
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  if (text.size() & 1) stream.WriteBuffer(&pad, 1);
}

void TDataElement::TakeKeptText(TDataElement& source, bool ownWereEmpty) {
  if (ownWereEmpty && source.GetVR() == GetVR() && !source.RawValue.empty() && source.GetCount() > 0 &&
      GetCount() == source.GetCount())
    RawValue = source.RawValue;
}

// --- TStringDataElement -------------------------------------------------------

namespace {

constexpr TVRTypes kSingleValueTextVRs = {VR_LT, VR_ST, VR_UT};
constexpr TVRTypes kTrimBothEndsVRs = {VR_AE, VR_CS, VR_LO, VR_SH};

}  // namespace

std::string TStringDataElement::GetAsString(int index) {
  if (index < 0 || static_cast<size_t>(index) >= Values.size())
    throw EDicomDatasetException(Format("Index out of range. Length: %d - Index: %d - Tag: %u",
                                        static_cast<int>(Values.size()), index, Header.Tag));
  return Values[static_cast<size_t>(index)];
}

void TStringDataElement::SetAsString(int index, const std::string& value) {
  CheckIndex(index, Values.size());
  RawValue.clear();
  Values[static_cast<size_t>(index)] = value;
}

int TStringDataElement::AddString(const std::string& value) {
  RawValue.clear();
  if (kSingleValueTextVRs.Contains(Header.VR) && Values.size() == 1 && Values[0].empty()) {
    Values[0] = value;
    return 0;
  }
  Values.push_back(value);
  return static_cast<int>(Values.size()) - 1;
}

void TStringDataElement::LoadFromStream(TStream& stream, TTransferSyntax) {
  Values.clear();
  RawValue.clear();
  if (Header.Length == 0) return;
  try {
    ReadRawValue(stream);
    const TValueRep vr = Header.VR;
    std::string_view text = RawValue;
    if (kTrimBothEndsVRs.Contains(vr))
      text = TrimBlanks(text);
    else if (vr != VR_UN)
      text = TrimTrailingBlanks(text);
    if (!text.empty()) {
      if (kSingleValueTextVRs.Contains(vr)) {
        Values.emplace_back(text);
      } else {
        Values.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\\')) + 1);
        std::string_view rest = text;
        do {
          std::string_view piece = NextPiece(rest, '\\');
          Values.emplace_back(vr == VR_UN ? piece : TrimBlanks(piece));
        } while (!rest.empty());
      }
    }
    RawValue.clear();
  } catch (const std::exception& e) {
    Values.clear();
    Status = desFailedOnReadSavedData;
    StatusMessage = std::string("Error while reading string. Message: ") + e.what();
  }
}

uint32_t TStringDataElement::GetLength(bool, TTransferSyntax) {
  uint64_t len = 0;
  if (!Values.empty()) {
    for (const auto& v : Values) len += v.size();
    len += Values.size() - 1;
  }
  return len == 0 ? RawLength() : RoundEven(len);
}

void TStringDataElement::SaveToStream(TStream& stream, TTransferSyntax ts) {
  if (Values.empty() && !RawValue.empty()) {
    SaveRawValue(stream, ts);
    return;
  }
  std::string text;
  for (size_t i = 0; i < Values.size(); ++i) {
    if (i) text += '\\';
    text += Values[i];
  }
  SaveText(stream, ts, text, Header.VR == VR_UI ? '\0' : ' ');
}

void TStringDataElement::AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) {
  if (mode == dsaReplace) Clear();
  int n = source.GetCount();
  for (int i = 0; i < n; ++i) AddString(source.GetAsString(i));
}

std::unique_ptr<TDataElement> TStringDataElement::Clone() {
  auto copy = std::make_unique<TStringDataElement>(Header.Tag, Header.VR);
  copy->Values = Values;
  return copy;
}

void TStringDataElement::Clear() {
  Values.clear();
  RawValue.clear();
}

// --- factory --------------------------------------------------------------------

std::unique_ptr<TDataElement> CreateDataElement(uint32_t tag) {
  const TValueRep vr = DataDictionary().GetVR(tag);
  switch (vr) {
    case VR_AE: case VR_CS: case VR_LO: case VR_LT: case VR_PN: case VR_SH:
    case VR_ST: case VR_UC: case VR_UI: case VR_UR: case VR_UT:
      return std::make_unique<TStringDataElement>(tag, vr);
    case VR_AS: case VR_DA: case VR_DT: case VR_TM:
      return std::make_unique<TDateTimeDataElement>(tag, vr);
    case VR_AT: case VR_IS: case VR_SL: case VR_SS: case VR_UL: case VR_US:
      return std::make_unique<TIntegerDataElement>(tag, vr);
    case VR_DS: case VR_FL: case VR_FD: case VR_OD: case VR_OF:
      return std::make_unique<TFloatDataElement>(tag, vr);
    case VR_OB: case VR_OL: case VR_OW:
      return std::make_unique<TBinaryDataElement>(tag, vr);
    case VR_SQ: case VR_UN:
      return std::make_unique<TSequenceDataElement>(tag, vr);
    default:  // VR_XS and VR_NONE
      return nullptr;
  }
}

}  // namespace vexo
