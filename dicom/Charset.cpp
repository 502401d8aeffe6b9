#include "dicom/Charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

struct TCharsetRow {
  std::string_view Term;
  std::string_view Escape;
  std::string_view IconvName;
};

// Searched in row order.
constexpr std::array<TCharsetRow, 18> kCharsetTable = {{
    {"ISO_IR 6", "\x1b\x28\x42", "ISO-IR-6"},
    {"ISO_IR 100", "\x1b\x2d\x41", "ISO-IR-100"},
    {"ISO_IR 101", "\x1b\x2d\x42", "ISO-IR-101"},
    {"ISO_IR 109", "\x1b\x2d\x43", "ISO-IR-109"},
    {"ISO_IR 110", "\x1b\x2d\x44", "ISO-IR-110"},
    {"ISO_IR 144", "\x1b\x2d\x4c", "ISO-IR-144"},
    {"ISO_IR 127", "\x1b\x2d\x47", "ISO-IR-127"},
    {"ISO_IR 126", "\x1b\x2d\x46", "ISO-IR-126"},
    {"ISO_IR 138", "\x1b\x2d\x48", "ISO-IR-138"},
    {"ISO_IR 148", "\x1b\x2d\x4d", "ISO-IR-148"},
    {"ISO_IR 13", "\x1b\x29\x49", "SJIS"},
    {"ISO_IR 14", "\x1b\x28\x4a", "ISO-IR-14"},
    {"ISO_IR 166", "\x1b\x2d\x54", "ISO-IR-166"},
    {"ISO_IR 87", "\x1b\x24\x42", "ISO-2022-JP-2"},
    {"ISO_IR 159", "\x1b\x24\x28\x44", "ISO-2022-JP-2"},
    {"ISO_IR 149", "\x1b\x24\x29\x43", "EUC-KR"},
    {"ISO_IR 192", "", "UTF-8"},
    {"GB18030", "", "GB18030"},
}};

constexpr char kEsc = '\x1b';
const char* const kLatin1 = "ISO-IR-100";

// An iconv descriptor closed on scope exit.
class TIconv {
 public:
  TIconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~TIconv() {
    if (Ok()) iconv_close(cd_);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t Handle() const { return cd_; }

 private:
  iconv_t cd_;
};

// Bytes of the (possibly broken) UTF-8 sequence at the start of s; at least 1.
size_t Utf8SequenceLength(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  size_t i = 1;
  while (i < n && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

bool IsUtf8Name(const std::string& name) { return SameText(name, "UTF-8") || SameText(name, "UTF8"); }

bool IsIso2022Name(const std::string& name) { return StartsWith(name, "ISO-2022"); }

// Text up to the first CR, LF or FF; the run of such characters behind it
// goes to lineBreak; rest continues after that run.
std::string_view SplitFirstLine(std::string_view& rest, std::string_view& lineBreak) {
  const size_t end = rest.find_first_of("\r\n\f");
  if (end == std::string_view::npos) {
    std::string_view line = rest;
    rest = {};
    lineBreak = {};
    return line;
  }
  size_t after = rest.find_first_not_of("\r\n\f", end);
  if (after == std::string_view::npos) after = rest.size();
  std::string_view line = rest.substr(0, end);
  lineBreak = rest.substr(end, after - end);
  rest.remove_prefix(after);
  return line;
}

// One line with ISO 2022 code extension. Decoding hands each segment to the
// converter of the set its escape sequence selects (ISO-2022 converters see
// the escape sequence themselves); encoding converts each segment from UTF-8.
std::string ConvertISO2022Line(std::string_view line, const TDicomCharsets& charsets, bool decode) {
  std::string result;
  while (!line.empty()) {
    const TDicomCharset* active = &charsets[0];
    std::string segment;
    if (line[0] == kEsc) {
      const TDicomCharset* matched = nullptr;
      for (const TDicomCharset& cs : charsets) {
        if (!cs.EscapeSequence.empty() && StartsWith(line, cs.EscapeSequence)) matched = &cs;
      }
      if (matched != nullptr) {
        active = matched;
        if (!decode || !IsIso2022Name(matched->CharsetName)) line.remove_prefix(matched->EscapeSequence.size());
      } else {
        bool known = false;
        for (const TCharsetRow& row : kCharsetTable) {
          if (!row.Escape.empty() && StartsWith(line, row.Escape)) {
            line.remove_prefix(row.Escape.size());
            known = true;
            break;
          }
        }
        if (!known) line.remove_prefix(std::min<size_t>(3, line.size()));
      }
    }
    if (decode && IsIso2022Name(active->CharsetName)) {
      const size_t n = std::min<size_t>(3, line.size());
      segment.append(line.substr(0, n));
      line.remove_prefix(n);
    }
    size_t next = line.find(kEsc);
    if (next == std::string_view::npos) next = line.size();
    segment.append(line.substr(0, next));
    line.remove_prefix(next);
    result += decode ? ConvertStringCharset(segment, active->CharsetName, "UTF-8")
                     : ConvertStringCharset(segment, "UTF-8", active->CharsetName);
  }
  return result;
}

std::string ConvertDicomText(std::string_view value, const TDicomCharsets& charsets, bool decode) {
  if (charsets.empty()) return std::string(value);
  if (charsets.size() == 1) {
    return decode ? ConvertStringCharset(value, charsets[0].CharsetName, "UTF-8")
                  : ConvertStringCharset(value, "UTF-8", charsets[0].CharsetName);
  }
  std::string result;
  std::string_view rest = value;
  while (!rest.empty()) {
    std::string_view lineBreak;
    std::string_view line = SplitFirstLine(rest, lineBreak);
    result += ConvertISO2022Line(line, charsets, decode);
    result.append(lineBreak);
  }
  return result;
}

bool IsConvertedVR(TValueRep vr) {
  return vr == VR_LO || vr == VR_LT || vr == VR_PN || vr == VR_SH || vr == VR_ST || vr == VR_UT;
}

bool IsSingleUtf8(const TDicomCharsets& charsets) {
  return charsets.size() == 1 && charsets[0].CharsetName == "UTF-8";
}

TDataElement* OwnCharsetElement(TDicomDataset& dataset) {
  TDataElement* e = dataset.FindElement(tagSpecificCharacterSet);
  return e != nullptr && e->GetCount() > 0 ? e : nullptr;
}

// Converts the text values of a data set. Values in UTF-8 already are left
// as they are. An item with its own (0008,0005) is converted with its own
// sets, and its (0008,0005) is dropped afterwards: the item is UTF-8 then,
// like the data set around it.
void ConvertDatasetStrings(TDicomDataset& dataset, const TDicomCharsets& charsets, bool decode) {
  const bool convertValues = !(decode && IsSingleUtf8(charsets));
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement* e = dataset.GetElement(i);
    if (e->GetVR() == VR_SQ) {
      for (int k = 0; k < e->GetCount(); ++k) {
        TDicomDataset* item = e->GetItem(k);
        TDataElement* own = decode ? OwnCharsetElement(*item) : nullptr;
        if (own != nullptr) {
          const TDicomCharsets itemCharsets = BuildCharsetsWithDefault(own);
          ConvertDatasetStrings(*item, itemCharsets, decode);
          item->RemoveElement(item->FindElement(tagSpecificCharacterSet));
          // Index i may have moved only inside the item, not here.
        } else {
          ConvertDatasetStrings(*item, charsets, decode);
        }
      }
    } else if (convertValues && IsConvertedVR(e->GetVR())) {
      for (int k = 0; k < e->GetCount(); ++k) {
        const std::string value = e->GetAsString(k);
        e->SetAsString(k, decode ? DecodeDicomText(value, e->GetVR(), charsets)
                                 : EncodeDicomText(value, e->GetVR(), charsets));
      }
    }
  }
}

void ReplaceCharsetElement(TDicomDataset& dataset, const std::string& term) {
  while (TDataElement* old = dataset.FindElement(tagSpecificCharacterSet)) dataset.RemoveElement(old);
  TDataElement* e = dataset.AddNewElement(tagSpecificCharacterSet);
  e->AddString(term);
}

// The conversion of ConvertStringCharset. Strict: false at the first sequence that
// is not valid in the source set or not convertible (result is then unusable), and
// for a set iconv does not know.
bool ConvertCharset(std::string_view text, const std::string& fromCharset, const std::string& toCharset, bool strict,
                    std::string& result) {
  result.clear();
  if (text.empty()) return true;
  TIconv cd(toCharset, fromCharset);
  if (!cd.Ok()) {
    result = std::string(text);
    return !strict;
  }

  const bool fromUtf8 = IsUtf8Name(fromCharset);
  const std::string substitute = IsUtf8Name(toCharset) ? "\xEF\xBF\xBD" : "?";
  std::string out(text.size() * 4 + 16, '\0');
  size_t used = 0;
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  bool flushing = false;
  for (;;) {
    if (out.size() - used < 32) out.resize(out.size() * 2);
    char* op = out.data() + used;
    size_t outLeft = out.size() - used;
    // A null input returns a stateful encoding to its initial shift state.
    const size_t r = flushing ? iconv(cd.Handle(), nullptr, nullptr, &op, &outLeft)
                              : iconv(cd.Handle(), &in, &inLeft, &op, &outLeft);
    const int err = errno;
    used = static_cast<size_t>(op - out.data());
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (err == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (flushing || (err != EILSEQ && err != EINVAL)) break;
    if (strict) return false;
    // Invalid or unconvertible input: pass over it and put the substitution
    // character in its place, written in the initial shift state.
    const size_t skip = fromUtf8 ? Utf8SequenceLength(std::string_view(in, inLeft)) : 1;
    in += skip;
    inLeft -= skip;
    for (;;) {
      op = out.data() + used;
      outLeft = out.size() - used;
      if (iconv(cd.Handle(), nullptr, nullptr, &op, &outLeft) != static_cast<size_t>(-1)) break;
      if (errno != E2BIG) break;
      out.resize(out.size() * 2);
    }
    used = static_cast<size_t>(op - out.data());
    if (out.size() - used < substitute.size()) out.resize(out.size() * 2);
    out.replace(used, substitute.size(), substitute);
    used += substitute.size();
  }
  out.resize(used);
  result = std::move(out);
  return true;
}

}  // namespace

std::string ConvertStringCharset(std::string_view text, const std::string& fromCharset,
                                 const std::string& toCharset) {
  std::string result;
  ConvertCharset(text, fromCharset, toCharset, false, result);
  return result;
}

bool TryConvertStringCharset(std::string_view text, const std::string& fromCharset, const std::string& toCharset,
                             std::string& result) {
  std::string converted;
  if (!ConvertCharset(text, fromCharset, toCharset, true, converted)) return false;
  result = std::move(converted);
  return true;
}

bool IsKnownCharset(const std::string& iconvName) {
  TIconv cd("UTF-8", iconvName);
  return cd.Ok();
}

std::string DicomTermToIconvName(const std::string& term) {
  for (const TCharsetRow& row : kCharsetTable) {
    if (row.Term == term) return std::string(row.IconvName);
  }
  if (StartsWith(term, "ISO_IR ")) return "ISO-IR-" + term.substr(7);
  return term;
}

std::string DicomTermToEscapeSequence(const std::string& term) {
  for (const TCharsetRow& row : kCharsetTable) {
    if (row.Term == term) return std::string(row.Escape);
  }
  return {};
}

std::string IconvNameToDicomTerm(const std::string& iconvName) {
  // Every result is a DICOM defined term: the converter names of the
  // multi-byte sets map back to the terms that select them.
  if (iconvName == "X0201") return "ISO 2022 IR 13";
  if (iconvName == "UTF-8") return "ISO_IR 192";
  if (iconvName == "ISO-IR-149" || iconvName == "EUC-KR") return "ISO 2022 IR 149";
  if (iconvName == "ISO-IR-87" || iconvName == "ISO-2022-JP-2") return "ISO 2022 IR 87";
  if (iconvName == "SJIS") return "ISO_IR 13";
  if (StartsWith(iconvName, "ISO-IR-")) return "ISO_IR " + iconvName.substr(7);
  return iconvName;
}

TDicomCharsets BuildCharsets(TDataElement* element) {
  TDicomCharsets result;
  if (element == nullptr) return result;
  for (int i = 0; i < element->GetCount(); ++i) {
    std::string value = element->GetAsString(i);
    TDicomCharset cs;
    if (value.empty()) {
      cs.CharsetName = kLatin1;
      result.push_back(cs);
      continue;
    }
    bool codeExtension = false;
    if (StartsWith(UpperCase(value), "ISO 2022 ")) {
      value = UpperCase(value);
      const size_t p = value.find("ISO 2022 IR ");
      if (p != std::string::npos) value.replace(p, 12, "ISO_IR ");
      codeExtension = true;
    }
    if (StartsWith(value, "ISO") && value.size() > 7) {
      value[3] = '_';
      value[6] = ' ';
    }
    cs.CharsetName = DicomTermToIconvName(value);
    if (codeExtension) cs.EscapeSequence = DicomTermToEscapeSequence(UpperCase(value));
    // A set the converter does not know is read as ISO 8859-1, the set of
    // DICOM's default repertoire's commonest extension, rather than not at all.
    if (!IsKnownCharset(cs.CharsetName)) cs.CharsetName = kLatin1;
    result.push_back(cs);
  }
  return result;
}

TDicomCharsets BuildCharsetsWithDefault(TDataElement* element) {
  TDicomCharsets result = BuildCharsets(element);
  if (result.empty()) result.push_back({kLatin1, ""});
  return result;
}

TDicomCharsets GetDatasetCharsets(TDicomDataset& dataset) {
  return BuildCharsetsWithDefault(dataset.FindElement(tagSpecificCharacterSet));
}

std::string DecodeDicomText(std::string_view value, TValueRep vr, const TDicomCharsets& charsets) {
  if (!IsConvertedVR(vr) && vr != VR_CS) return std::string(value);
  return ConvertDicomText(value, charsets, true);
}

std::string EncodeDicomText(std::string_view value, TValueRep vr, const TDicomCharsets& charsets) {
  if (!IsConvertedVR(vr)) return std::string(value);
  return ConvertDicomText(value, charsets, false);
}

void ConvertDatasetToUTF8(TDicomDataset& dataset) {
  const TDicomCharsets charsets = GetDatasetCharsets(dataset);
  ConvertDatasetStrings(dataset, charsets, true);
  if (!IsSingleUtf8(charsets)) ReplaceCharsetElement(dataset, "ISO_IR 192");
}

void ConvertDatasetFromUTF8(TDicomDataset& dataset, TDataElement* charsetElement) {
  TDataElement* own = dataset.FindElement(tagSpecificCharacterSet);
  if (own == nullptr || own->GetCount() != 1 || own->GetAsString(0) != "ISO_IR 192") {
    throw EDicomException("Charset not found.");
  }
  const TDicomCharsets charsets = BuildCharsetsWithDefault(charsetElement);
  if (IsSingleUtf8(charsets)) return;
  ConvertDatasetStrings(dataset, charsets, false);
  // Only the first set is written back; the default repertoire has no term
  // of its own and is written by leaving (0008,0005) out.
  if (charsetElement != nullptr && charsetElement->GetCount() > 0 && charsets[0].CharsetName != "ISO-IR-6") {
    ReplaceCharsetElement(dataset, IconvNameToDicomTerm(charsets[0].CharsetName));
  } else {
    dataset.RemoveElement(own);
  }
}

namespace {
// Every text value the encoding converts (items included) passes test.
bool EveryConvertedValue(TDicomDataset& dataset, const std::function<bool(const std::string&)>& test) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement* e = dataset.GetElement(i);
    if (e->GetVR() == VR_SQ) {
      for (int k = 0; k < e->GetCount(); ++k)
        if (!EveryConvertedValue(*e->GetItem(k), test)) return false;
    } else if (IsConvertedVR(e->GetVR())) {
      for (int k = 0; k < e->GetCount(); ++k)
        if (!test(e->GetAsString(k))) return false;
    }
  }
  return true;
}

// The set holds every character of the data set's text values (in UTF-8). Encoding
// converts a whole line into the first set (UTF-8 text has no escape sequence to switch).
bool SetHoldsDataset(TDicomDataset& dataset, const std::string& charsetName) {
  std::string unused;
  return EveryConvertedValue(
      dataset, [&](const std::string& v) { return TryConvertStringCharset(v, "UTF-8", charsetName, unused); });
}
}  // namespace

bool ConvertAnswerFromUTF8(TDicomDataset& dataset, TDataElement* requested) {
  const bool named = requested != nullptr && requested->GetCount() > 0;
  const TDicomCharsets charsets = BuildCharsetsWithDefault(requested);
  if (IsSingleUtf8(charsets)) {
    ConvertDatasetFromUTF8(dataset, requested);
    return true;
  }
  if (!named) {
    const bool ascii = EveryConvertedValue(dataset, [](const std::string& v) {
      return std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    });
    if (ascii) {
      ConvertDatasetFromUTF8(dataset, nullptr);
      return true;
    }
  }
  if (!SetHoldsDataset(dataset, charsets[0].CharsetName)) return !named;
  ConvertDatasetFromUTF8(dataset, requested);
  if (!named) ReplaceCharsetElement(dataset, IconvNameToDicomTerm(charsets[0].CharsetName));
  return true;
}

void SetDatasetCharset(TDicomDataset& dataset, int index, const std::string& iconvName) {
  if (index == 0 && iconvName == "ISO-IR-6") return;
  TDataElement* e = dataset.FindElement(tagSpecificCharacterSet);
  if (e == nullptr) {
    if (index > 0) {
      throw EDicomDatasetException("Error while setting charset to dicom dataset. Dataelement not found.");
    }
    e = dataset.AddNewElement(tagSpecificCharacterSet);
  }
  if (index < 0 || index > e->GetCount()) throw EDicomException("Wrong dataset index for charset.");
  const std::string term = IconvNameToDicomTerm(iconvName);
  if (term.empty()) throw EDicomException("Charset not found.");
  if (index == e->GetCount()) {
    e->AddString(term);
  } else {
    e->SetAsString(index, term);
  }
}

}  // namespace vexo
