#pragma once
// Character sets of DICOM text. Inside the server every text value is UTF-8
// and such a data set carries (0008,0005) "ISO_IR 192"; data sets in other
// character sets are converted on arrival and converted back for a peer that
// asked for another set.
//
// Conversion goes through iconv. What a converter cannot take (an invalid
// input sequence, a character the target set lacks) is replaced by a
// substitution character and the conversion goes on, so a value is never cut
// short. Output in a stateful encoding (ISO 2022) always ends in its initial
// shift state. Every routine works on its arguments only and may be called
// from any thread; a data set must not be converted by two threads at once.
#include <string>
#include <string_view>
#include <vector>

#include "dicom/ValueRep.h"

namespace vexo {

class TDataElement;
class TDicomDataset;

// One value of (0008,0005): the iconv name of the set and, for a code
// extension term, the ISO 2022 escape sequence that switches to it.
struct TDicomCharset {
  std::string CharsetName;
  std::string EscapeSequence;
};
// One entry per value of (0008,0005), in value order; entry 0 is the set in
// which every value and every line starts.
using TDicomCharsets = std::vector<TDicomCharset>;

// Converts text between two sets known to iconv. A set iconv does not know
// leaves the text unchanged.
std::string ConvertStringCharset(std::string_view text, const std::string& fromCharset, const std::string& toCharset);
// As ConvertStringCharset, without substitutes: false, and result untouched,
// when the text holds a sequence that is not valid in fromCharset or that
// toCharset cannot take, or when iconv does not know a set.
bool TryConvertStringCharset(std::string_view text, const std::string& fromCharset, const std::string& toCharset,
                             std::string& result);
// True when iconv can convert from the set to UTF-8.
bool IsKnownCharset(const std::string& iconvName);

// Table lookups. DicomTermToIconvName tries a term missing from the table
// under the iconv spelling of its ISO_IR number ("ISO_IR 203" -> "ISO-IR-203");
// other terms come back as they are.
std::string DicomTermToIconvName(const std::string& term);
std::string DicomTermToEscapeSequence(const std::string& term);
// The DICOM defined term for an iconv name, as written into (0008,0005).
std::string IconvNameToDicomTerm(const std::string& iconvName);

// The sets of a (0008,0005) element (which may be nullptr). A set that iconv
// does not know is read as ISO 8859-1.
TDicomCharsets BuildCharsets(TDataElement* element);
// As BuildCharsets, but ISO 8859-1 when the element names no set.
TDicomCharsets BuildCharsetsWithDefault(TDataElement* element);
TDicomCharsets GetDatasetCharsets(TDicomDataset& dataset);

// One value to UTF-8 and back. Only the text VRs that carry a specific
// character set are converted; others come back unchanged.
std::string DecodeDicomText(std::string_view value, TValueRep vr, const TDicomCharsets& charsets);
std::string EncodeDicomText(std::string_view value, TValueRep vr, const TDicomCharsets& charsets);

// Whole data sets, in place. ConvertDatasetToUTF8 uses the data set's own
// (0008,0005) (and that of an item where the item has its own) and marks the
// result "ISO_IR 192". ConvertDatasetFromUTF8 needs a data set marked
// "ISO_IR 192" (else EDicomException "Charset not found.") and encodes into
// the sets of charsetElement (ISO 8859-1 when it is nullptr or empty).
void ConvertDatasetToUTF8(TDicomDataset& dataset);
void ConvertDatasetFromUTF8(TDicomDataset& dataset, TDataElement* charsetElement);
// An answer made in UTF-8 (marked "ISO_IR 192") for a request whose (0008,0005) is
// requested (nullptr or without value: none). Where the request's first set holds
// every character of the answer it is encoded as ConvertDatasetFromUTF8 does; where it
// lacks one, the answer stays in UTF-8 and keeps "ISO_IR 192", rather than answering
// a substitute for the character under the requested set's name. A request without a
// set gets an answer in ASCII without (0008,0005) as before, one that needs more in
// ISO 8859-1 (as before) but now named "ISO_IR 100", and one that ISO 8859-1 cannot
// hold in UTF-8. False when a set was requested and the answer is not in it.
bool ConvertAnswerFromUTF8(TDicomDataset& dataset, TDataElement* requested);

// Writes the DICOM term of an iconv name as value index of (0008,0005).
void SetDatasetCharset(TDicomDataset& dataset, int index, const std::string& iconvName);

}  // namespace vexo
