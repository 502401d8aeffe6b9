/*
 * Serves read-only DICOMweb requests: searches that answer with JSON, and retrieval of metadata,
 * bulk values, single frames and embedded documents. A request enters at
 * CallFunctionAndSetResultType and reaches HandleRSRequest, which checks the user's rights,
 * presets a 404, has ParsePath take the path apart and hands over to one of the Send methods. A
 * search turns its URL parameters into a C-FIND style identifier and runs it through
 * TDicomDBQuery. Retrieval looks up database rows with FindInstanceRows and opens the file named
 * by a row's url field, either through the image cache or straight from storage. A Send method
 * that returns early without setting a status leaves the preset 404 standing, and exceptions
 * inside these methods end in Failed.
 */
#include "web/rest/DicomRS.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <climits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "db/AccessLog.h"
#include "db/DicomDBFind.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "db/RowRecord.h"
#include "dicom/BinaryElements.h"
#include "dicom/DataDictionary.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomHelpers.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/NumericElements.h"
#include "dicom/StoredPixelData.h"
#include "dicom/TransferSyntax.h"
#include "imaging/DataCache.h"
#include "imaging/DicomImage.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HttpBody.h"
#include "web/HttpHeaders.h"
#include "web/HttpUtils.h"
#include "web/rest/DicomJSON.h"
#include "web/rest/PacsREST.h"

namespace vexo {

namespace {

constexpr uint32_t kRSPixelDataTag = 0x7FE00010;
constexpr uint32_t kRSEncapsulatedDocumentTag = 0x00420011;
constexpr uint32_t kRSDocumentMimeTypeTag = 0x00420012;

// ParsePath casts an index into this table to TDicomWSResources, so the words must stay in the
// order of that enum. They are in lower case because the path segment is lowered before it is
// compared.
const char* const kRSResourceWords[] = {"", "metadata", "rendered", "thumbnail", "bulkdata", "pixeldata", "frames"};

// The name and value of a "name=value" parameter line (no "=": no name).
std::pair<std::string, std::string> RSParamLine(const std::string& line) {
  // The first "=" divides the line, so a value may hold more of them: "a=b=c" gives the name "a"
  // and the value "b=c".
  size_t eq = line.find('=');
  if (eq == std::string::npos) return {std::string(), line};
  return {line.substr(0, eq), line.substr(eq + 1)};
}

// The query key set of a level: the attributes a search returns unless the
// request adds more. Every level's keys are read as UTF-8 (ISO_IR 192), the text a
// URL carries; without it a key outside ASCII would match nothing.
std::unique_ptr<TDicomDataset> RSQueryKeySet(TQRLevel level) {
  static const std::map<TQRLevel, std::vector<uint32_t>> tags = {
      {qrlStudy,
       {0x00080005, 0x00080020, 0x00080030, 0x00080050, 0x00080054, 0x00080056, 0x00080061, 0x00080090, 0x00081030,
        0x00081190, 0x00100010, 0x00100020, 0x00100030, 0x00100040, 0x0020000D, 0x00200010, 0x00201206,
        0x00201208}},
      {qrlSeries,
       {0x00080005, 0x00080060, 0x00080201, 0x0008103E, 0x00081190, 0x0020000D, 0x0020000E, 0x00200011, 0x00201209,
        0x00400244, 0x00400245}},
      {qrlObjectInstance,
       {0x00080005, 0x00080016, 0x00080018, 0x0020000D, 0x0020000E, 0x00080056, 0x00080201, 0x00081190, 0x00200013,
        0x00280010, 0x00280011, 0x00280100, 0x00280008}},
  };
  auto keys = std::make_unique<TDicomDataset>();
  // tags.at raises for a level that has no entry in the table, so a new level needs its own row
  // first.
  for (uint32_t tag : tags.at(level)) {
    TDataElement* element = keys->AddNewElement(tag);
    // The character set is the one key that gets a value here. The others stay empty, which in
    // C-FIND terms means "match anything and return it".
    if (tag == 0x00080005 && element != nullptr) element->AddString("ISO_IR 192");
  }
  return keys;
}

// Parameters of a search that are no matching keys (upper case).
bool RSSearchParameter(const std::string& upperName) {
  // The comparison is exact, so callers have to upper-case the name first. The session parameter
  // is upper-cased here for the same reason.
  static const std::set<std::string> names = {"LIMIT",         "OFFSET",          "INCLUDEFIELD",
                                              "ORDERBY",       "FUZZYMATCHING",   "EMPTYVALUEMATCHING",
                                              "MULTIPLEVALUEMATCHING", "ACCEPT", "CHARSET",
                                              UpperCase(kRESTSessionParam)};
  // An empty name comes from a parameter line without "=". Counting it as a search parameter keeps
  // such a line from being refused as an unknown key.
  return upperName.empty() || names.count(upperName) > 0;
}

// The tag a matching key's name gives: eight hexadecimal digits or a keyword of the
// dictionary; none for any other name.
std::optional<uint32_t> RSMatchingKeyTag(const std::string& name) {
  // The tag form is tried first, so "00100010" is read as a number and "PatientName" goes to the
  // dictionary in the spelling the request used.
  if (name.size() == 8 && IsHexString(name)) return HexToTag(name);
  return DataDictionary().FindKeyword(name);
}

// The Warning of an answer that leaves remaining matches out: the host the request
// named (when it is a plain host[:port]) or "-", and the standard's text.
std::string RSMoreResultsWarning(const std::string& host, int64_t remaining) {
  // The host text comes from the request and goes into a response header, so only the characters
  // of a host name, a port or a bracketed IPv6 address pass. A space, a quote or a line break
  // turns the whole host into "-". The cast is needed because std::isalnum is undefined for
  // negative char values.
  const bool plain = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  // With the host "pacs:8080" and 12 matches left this gives: 299 pacs:8080 "There are 12
  // additional results that can be requested".
  return "299 " + (plain ? host : std::string("-")) + " \"There are " + std::to_string(remaining) +
         " additional results that can be requested\"";
}

// An element that is already in the key set is reused and the value is added to it. The UID keys
// from RSQueryKeySet start out empty, so the first call gives them their single value.
void RSAddKey(TDicomDataset& keys, uint32_t tag, const std::string& value) {
  TDataElement* element = keys.FindElement(tag);
  if (element == nullptr) element = keys.AddNewElement(tag);
  if (element != nullptr) element->AddString(value);
}

// A search parameter whose value cannot be a key of its attribute (a date of letters).
class ERSUnreadableKey : public std::runtime_error {
 public:
  // This text reaches the client, since SendSearchResult puts it into the 400 answer. It therefore
  // names the parameter as the request spelled it.
  ERSUnreadableKey(const std::string& name, const std::string& why)
      : std::runtime_error("The value of \"" + name + "\" cannot be read: " + why) {}
};

// The value a C-FIND peer sends for a search parameter's value: a comma list is
// DICOM's backslash list wherever the C-FIND key takes several values (UIDs, and
// attributes of more than one value such as Modalities in Study); in a key of one
// value a comma is part of the value. Ranges ("-"), wild cards and an empty value
// (universal matching) are the same in both.
std::string RSKeyValueText(uint32_t tag, TValueRep vr, const std::string& value) {
  // UIDs are exempt from the single-value test because a C-FIND key may list several UIDs even
  // where the attribute itself holds one. "1.2,1.3" for a Study Instance UID becomes "1.2\1.3",
  // while "Doe,John" for a patient's name stays as it is.
  if (vr != VR_UI && DataDictionary().GetVM(tag) == 1) return value;
  std::string text = value;
  std::replace(text.begin(), text.end(), ',', '\\');
  return text;
}

// Writes the element of that tag and VR (element, empty, gives its family) with the
// value text as a C-FIND peer puts it on the wire in explicit VR little endian:
// texts as they are, binary numbers as numbers. Raises for a text that no value of
// the element can hold.
void RSWriteKeyElement(TStream& wire, TDataElement& element, const std::string& text) {
  const TValueRep vr = element.GetVR();
  // The element's class tells numbers from texts, but IS and DS belong to the number classes and
  // still travel as text, so the VR has to be looked at as well.
  const bool integer = dynamic_cast<TIntegerDataElement*>(&element) != nullptr;
  const bool real = dynamic_cast<TFloatDataElement*>(&element) != nullptr;
  // Only a non-empty value of a binary number takes this branch. IS and DS fall through to the
  // text path below, where their value is written as typed, without being parsed here.
  if (!text.empty() && ((integer && vr != VR_IS) || (real && vr != VR_DS))) {
    for (const std::string& piece : Split(text, '\\')) {
      if (integer) {
        // An AT value of eight hexadecimal digits is a tag: "00100020" means 0x00100020 and not a
        // decimal number. Other pieces have to parse as whole numbers, so a range such as "1-5" on
        // a binary integer is refused.
        const auto number = vr == VR_AT && piece.size() == 8 && IsHexString(piece)
                                ? std::optional<int64_t>(HexToTag(piece))
                                : ParseInt64(Trim(piece));
        if (!number) throw std::invalid_argument("'" + piece + "' is not a valid integer value");
        element.AddInteger(*number);
      } else {
        const auto number = ParseDouble(Trim(piece));
        if (!number) throw std::invalid_argument("'" + piece + "' is not a valid number");
        element.AddFloat(*number);
      }
    }
    // The caller reads these bytes back with the same transfer syntax, so the two must be changed
    // together.
    element.SaveToStream(wire, TExplicitVRLittleEndian);
    return;
  }
  // An integer or real element that gets this far is either IS or DS or has an empty text, so both
  // count as textual here.
  const bool textual = integer || real || dynamic_cast<TStringDataElement*>(&element) != nullptr ||
                       dynamic_cast<TDateTimeDataElement*>(&element) != nullptr;
  // Sequences, binary values and the like have no text form on the wire. An empty value passes, as
  // it only asks for the attribute to be returned.
  if (!text.empty() && !textual)
    throw std::invalid_argument("an attribute of VR " + std::string(ValueRepNames[vr]) +
                                " is matched by an empty value only");
  // A string element with the original tag and VR serves as a carrier for the text. The whole
  // text, backslashes included, is pushed as one entry, so nothing is split or checked here;
  // judging the value is left to the reader in FillQueryDSWithParamValues.
  TStringDataElement value(element.GetTag(), vr);
  if (!text.empty()) value.Values.push_back(text);
  value.SaveToStream(wire, TExplicitVRLittleEndian);
}

// Makes the multipart boundary and the Content-ID of each part in SendFrames. The cuts of 8, 4, 4,
// 4 and 12 use up 32 digits, so RandomHex(16) has to deliver two digits per byte.
std::string NewGUIDText() {
  const std::string hex = RandomHex(16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace

// A UID that is not in the table gets application/octet-stream. That covers uncompressed syntaxes
// such as 1.2.840.10008.1.2.1, and also the empty UID SendFrames passes when the transfer syntax
// is unknown.
std::string DicomWSMimeType(const std::string& transferSyntaxUID) {
  static const std::map<std::string, std::string> types = {
      {"1.2.840.10008.1.2.4.70", "image/jpeg"},      {"1.2.840.10008.1.2.4.50", "image/jpeg"},
      {"1.2.840.10008.1.2.4.51", "image/jpeg"},      {"1.2.840.10008.1.2.4.57", "image/jpeg"},
      {"1.2.840.10008.1.2.8.1", "application/x-deflate"},
      {"1.2.840.10008.1.2.5", "image/dicom-rle"},    {"1.2.840.10008.1.2.4.80", "image/jls"},
      {"1.2.840.10008.1.2.4.81", "image/jls"},       {"1.2.840.10008.1.2.4.90", "image/jp2"},
      {"1.2.840.10008.1.2.4.91", "image/jp2"},       {"1.2.840.10008.1.2.4.92", "image/jpx"},
      {"1.2.840.10008.1.2.4.93", "image/jpx"},       {"1.2.840.10008.1.2.4.201", "image/jphc"},
      {"1.2.840.10008.1.2.4.202", "image/jphc"},     {"1.2.840.10008.1.2.4.203", "image/jphc"},
      {"1.2.840.10008.1.2.4.110", "image/jxl"},      {"1.2.840.10008.1.2.4.111", "image/jxl"},
      {"1.2.840.10008.1.2.4.112", "image/jxl"},      {"1.2.840.10008.1.2.4.100", "video/mpeg"},
      {"1.2.840.10008.1.2.4.100.1", "video/mpeg"},   {"1.2.840.10008.1.2.4.101", "video/mpeg"},
      {"1.2.840.10008.1.2.4.101.1", "video/mpeg"},   {"1.2.840.10008.1.2.4.102", "video/mp4"},
      {"1.2.840.10008.1.2.4.102.1", "video/mp4"},    {"1.2.840.10008.1.2.4.103", "video/mp4"},
      {"1.2.840.10008.1.2.4.103.1", "video/mp4"},    {"1.2.840.10008.1.2.4.104", "video/mp4"},
      {"1.2.840.10008.1.2.4.104.1", "video/mp4"},    {"1.2.840.10008.1.2.4.105", "video/mp4"},
      {"1.2.840.10008.1.2.4.105.1", "video/mp4"},    {"1.2.840.10008.1.2.4.106", "video/mp4"},
      {"1.2.840.10008.1.2.4.106.1", "video/mp4"},    {"1.2.840.10008.1.2.4.107", "video/H265"},
      {"1.2.840.10008.1.2.4.108", "video/H265"},
  };
  auto it = types.find(transferSyntaxUID);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// SendMetadata and SendFrames pass the address of this list to TCachedImage, so it is a static
// that outlives the call. The JPEG XL and video syntaxes that DicomWSMimeType knows are not in it.
const std::vector<std::string>& DicomWSViewerTransferSyntaxes() {
  static const std::vector<std::string> syntaxes = {
      "1.2.840.10008.1.2",       "1.2.840.10008.1.2.1",     "1.2.840.10008.1.2.2",     "1.2.840.10008.1.2.1.99",
      "1.2.840.10008.1.2.4.50",  "1.2.840.10008.1.2.4.51",  "1.2.840.10008.1.2.4.57",  "1.2.840.10008.1.2.4.70",
      "1.2.840.10008.1.2.4.80",  "1.2.840.10008.1.2.4.81",  "1.2.840.10008.1.2.4.90",  "1.2.840.10008.1.2.4.91",
      "1.2.840.10008.1.2.4.92",  "1.2.840.10008.1.2.4.93",  "1.2.840.10008.1.2.4.201", "1.2.840.10008.1.2.4.202",
      "1.2.840.10008.1.2.4.203", "1.2.840.10008.1.2.5"};
  return syntaxes;
}

// Index counts from 0, while the frame numbers of a URL count from 1. The frame is found in one of
// three ways: read from the file of a large object, cut out of one native value, or joined from
// encapsulated fragments. On false, bytes is left empty, so a buffer reused by the caller holds
// nothing of an earlier frame.
bool DicomWSFrameBytes(TDicomImage& image, int index, std::string& bytes) {
  bytes.clear();
  auto* pixel = dynamic_cast<TImageDataElement*>(image.Dataset->FindElement(kRSPixelDataTag));
  if (pixel == nullptr || pixel->GetCount() == 0 || index < 0 || index >= image.NumberOfFrames) return false;
  if (auto* stored = dynamic_cast<TStoredFramesDataElement*>(pixel)) {
    // A large object: the frame alone is read from its file, as stored.
    TBytes frame;
    if (!stored->ReadStoredFrame(index, frame)) return false;
    bytes.assign(frame.begin(), frame.end());
    return true;
  }
  const auto& fragments = pixel->Fragments;
  if (fragments.empty()) return false;
  if (!pixel->Encapsulated) {
    // Native pixel data lies in the first fragment as one block, and the frame is a slice of it.
    // If a frame takes 524288 bytes, index 2 at offset 1048576 needs a value of at least 1572864
    // bytes. A shorter value gives false instead of a read past its end.
    const int64_t offset = image.GetFrameOffset(index), size = image.GetFrameSize();
    if (offset < 0 || size <= 0 || offset + size > static_cast<int64_t>(fragments[0].size())) return false;
    bytes.assign(fragments[0].begin() + offset, fragments[0].begin() + offset + size);
    // A loaded value holds big endian words in the host's order; the frame goes
    // out in the order of its transfer syntax, as stored.
    SwapNativePixelWords(pixel->TransferSyntax, pixel->GetVR(), reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    return true;
  }
  // One encapsulated frame may be spread over several fragments. The fragment sizes, the frame
  // count and both offset tables go into finding the run that belongs to the index.
  std::vector<int64_t> sizes;
  for (const TBytes& f : fragments) sizes.push_back(static_cast<int64_t>(f.size()));
  const TBytes extended = ExtendedOffsetTableOf(*image.Dataset);
  size_t first = 0, count = 0;
  if (!EncapsulatedFrameFragments(sizes, image.NumberOfFrames, index, pixel->OffsetTable, &extended, first, count))
    return false;
  // The run is joined in order without item headers: first 3 and count 2 append fragments 3 and 4.
  for (size_t i = first; i < first + count; ++i) bytes.append(fragments[i].begin(), fragments[i].end());
  return true;
}

TRESTJsonPacsRSObject::TRESTJsonPacsRSObject() : ownEncoder_(std::make_unique<TDICOMJSONRESTComunication>()) {
  Name = "rs";
  // Comunication is a plain pointer to the encoder that ownEncoder_ owns, so the encoder must stay
  // alive as long as the service uses it.
  Comunication = ownEncoder_.get();
}

TRESTJsonPacsRSObject::~TRESTJsonPacsRSObject() = default;

THtmlObjectErrors TRESTJsonPacsRSObject::CallFunctionAndSetResultType(const std::string& functionName) {
  // The branch offers its encoder; the service keeps its own.
  Comunication = ownEncoder_.get();
  return RunServiceFunction(functionName, [&] {
    // Returning false tells RunServiceFunction that the function is not served here. Only GET with
    // one of the three lower-case level names goes on to HandleRSRequest.
    if (functionName.empty() || Method != "GET") return false;
    if (functionName != "studies" && functionName != "series" && functionName != "instances") return false;
    HandleRSRequest(functionName);
    return true;
  });
}

// Splits a path into level UIDs, a resource and a frame list.
// "studies/1.2/series/1.3/instances/1.4/frames/1,3" gives the three UIDs, Frames {1, 3},
// FrameNumber 1 and the resource dwsrPixeldata. "studies/1.2/series" is a search for series with
// StudyUID 1.2.
TDicomWSPath TRESTJsonPacsRSObject::ParsePath(const std::string& text) {
  TDicomWSPath parts;
  std::string path = text;
  // HandleRSRequest joins the function name and the rest with "/", so a bare "studies" arrives as
  // "studies/". Without this cut the last segment would be empty and the search not recognised.
  if (!path.empty() && path.back() == '/') path.pop_back();
  std::vector<std::string> segments = Split(path, '/');
  // The frame list ends the path: whatever follows it (a resource word included) is
  // no resource of a frame.
  for (size_t i = 0; i + 2 < segments.size(); ++i)
    if (segments[i] == "frames") {
      parts.Unknown = true;
      return parts;
    }
  // The outer loop runs over the words, so if a path holds two resource words, the one earlier in
  // the table wins, wherever it stands in the path.
  bool found = false;
  for (int r = dwsrMetadata; r <= dwsrFrame && !found; ++r) {
    for (size_t i = 0; i < segments.size(); ++i) {
      if (LowerCase(segments[i]) != kRSResourceWords[r]) continue;
      parts.Resource = static_cast<TDicomWSResources>(r);
      // A resource word at the end is dropped so that only name and value pairs remain. A word in
      // the middle stays, because "frames" needs the number list that follows it. A path that ends
      // in "frames" loses the word, leaves Frames empty and is refused by SendFrames.
      if (i + 1 == segments.size()) segments.pop_back();
      found = true;
      break;
    }
  }
  // Without a resource word, a path that ends in a level name is a search at that level.
  // "studies/1.2" ends in a UID, so it is no search and keeps the Resource that TDicomWSPath
  // starts with.
  if (!found && !segments.empty()) {
    const std::string& last = segments.back();
    if (last == "studies" || last == "series" || last == "instances") {
      parts.IsQuery = true;
      parts.QueryLevel = last;
      segments.pop_back();
    }
  }
  try {
    // Segments are taken two at a time as name and value. A single segment left at the end is
    // ignored, as are pairs with an unknown name.
    for (size_t i = 0; i + 1 < segments.size(); i += 2) {
      const std::string& key = segments[i];
      const std::string& value = segments[i + 1];
      if (key == "studies")
        parts.StudyUID = value;
      else if (key == "series")
        parts.SeriesUID = value;
      else if (key == "instances")
        parts.InstanceUID = value;
      else if (key == "frames") {
        // One frame number or a comma-separated list of them.
        parts.FrameText = value;
        std::vector<int> numbers;
        for (const std::string& piece : Split(value, ',')) {
          size_t used = 0;
          const int number = std::stoi(piece, &used);
          // std::stoi stops at the first character that is no digit and would take "3x" as 3.
          // Comparing the used length with the piece refuses such text.
          if (used != piece.size()) throw std::invalid_argument("'" + value + "' is not a valid integer value");
          numbers.push_back(number);
        }
        if (numbers.empty()) throw std::invalid_argument("'" + value + "' is not a valid integer value");
        // Frames is filled only after the whole list has been read. A list such as "1,x" throws
        // before this point, so Frames stays empty while FrameText is already set, and SendFrames
        // can quote it in its 400 answer.
        parts.Frames = numbers;
        parts.FrameNumber = numbers.front();
        parts.Resource = dwsrPixeldata;
      }
    }
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string("[DicomToDB] Exception in ParsePath. Message: ") + e.what());
  }
  return parts;
}

void TRESTJsonPacsRSObject::HandleRSRequest(const std::string& functionName) {
  ContentType = BranchContentType;
  ResultType = hrString;
  ResultString.clear();
  // The preset for all the paths below: methods that find nothing just return and thereby answer
  // 404.
  HttpStatus = htNotFound;
  // A user without the full read right still gets in when the session has access rules. Those
  // rules are passed to the queries later, which also receive the full read flag.
  if (!HasSessionRight("pacs_fullread") && (Session == nullptr || Session->AccessRules.empty()))
    return SetFailure(fcUnauthorized, htUnauthorized, "Unauthorized");
  // The function name is the first path segment and is put back in front. "studies" with the Path
  // "/1.2/series" becomes "studies/1.2/series".
  const std::string rest = !Path.empty() && Path[0] == '/' ? Path.substr(1) : Path;
  TDicomWSPath parts = ParsePath(functionName + "/" + rest);
  if (parts.Unknown) return;  // the preset 404
  if (parts.IsQuery) {
    // UIDs from the path are already set at this point, and ParseParams fills in only those that
    // are still empty.
    ParseParams(parts.StudyUID, parts.SeriesUID);
    return SendSearchResult(parts.QueryLevel, parts.StudyUID, parts.SeriesUID);
  }
  switch (parts.Resource) {
    case dwsrInstance: QueryDatasets("", "", ""); return;  // refused: no level
    case dwsrMetadata: return SendMetadata(parts.StudyUID, parts.SeriesUID, parts.InstanceUID);
    // No UIDs are passed on, since SendBulkData reads the instance UID and the tag from Path
    // itself.
    case dwsrBulkdata: return SendBulkData();
    case dwsrPixeldata:
    case dwsrFrame: return SendFrames(parts);
    case dwsrRendered: return SendRendered(parts.StudyUID, parts.SeriesUID, parts.InstanceUID);
    case dwsrThumbnail: return;  // not offered: the preset 404
  }
}

// Parameter names match in either case, and the first non-empty value wins. Only the keyword form
// is looked at here; the tag form, such as 0020000D, is handled by FillQueryDSWithParamValues.
void TRESTJsonPacsRSObject::ParseParams(std::string& studyUID, std::string& seriesUID) const {
  if (Params == nullptr) return;
  for (size_t i = 0; i < Params->Count(); ++i) {
    auto [name, value] = RSParamLine((*Params)[i]);
    const std::string key = UpperCase(name);
    if (key == "STUDYINSTANCEUID" && studyUID.empty()) studyUID = value;
    if (key == "SERIESINSTANCEUID" && seriesUID.empty()) seriesUID = value;
  }
}

// Reads a row count or offset, with -1 standing for "not given or not usable". With a cap of 100,
// "250" gives 100 and "0" gives 0, while "12a", "-5" and a number too large for long give -1.
int DicomWSRowParam(const std::string& text, int cap) {
  if (text.empty()) return -1;
  try {
    size_t used = 0;
    const long value = std::stol(text, &used);
    if (used != text.size() || value < 0) return -1;
    return static_cast<int>(std::min<long>(value, cap));
  } catch (const std::exception&) {
    return -1;
  }
}

int TRESTJsonPacsRSObject::ParamNumber(const char* name, int cap) const {
  return DicomWSRowParam(RequestParam(name), cap);
}

// Returns the first parameter name that is neither a search parameter nor an attribute, in the
// request's own spelling so that the answer can quote it. An empty result means that nothing has
// to be refused.
std::string TRESTJsonPacsRSObject::UnknownMatchingKey() const {
  if (Params == nullptr) return "";
  for (size_t i = 0; i < Params->Count(); ++i) {
    const std::string name = RSParamLine((*Params)[i]).first;
    if (!RSSearchParameter(UpperCase(name)) && !RSMatchingKeyTag(name)) return name;
  }
  return "";
}

void TRESTJsonPacsRSObject::FillQueryDSWithParamValues(
    TDicomDataset& identifier, const std::vector<std::pair<uint32_t, std::string>>& pathKeys) const {
  // Each key becomes the element a C-FIND identifier carries for it and is read as
  // C-FIND reads its identifier, so both match alike. Values of one attribute (a UID
  // of the path and the same UID as a parameter) are one list.
  std::map<uint32_t, std::string> texts;
  auto addKey = [&](const std::string& name, uint32_t tag, const std::string& value) {
    TDicomDataset scratch;
    // The scratch element only supplies the class and VR that belong to the tag. The identifier
    // gets the element that is read back from the wire further down.
    TDataElement* made = scratch.AddNewElement(tag);
    if (made == nullptr) return;  // no element of that tag can be made (XS, a tag the dictionary lacks)
    const std::string own = RSKeyValueText(tag, made->GetVR(), value);
    const std::string before = texts.count(tag) > 0 ? texts[tag] : std::string();
    // Values for one tag pile up in texts, and the complete list is written anew each time: "1.2"
    // followed by "1.3" becomes "1.2\1.3". An empty value adds nothing, so no stray backslash
    // appears.
    const std::string text = before.empty() ? own : own.empty() ? before : before + "\\" + own;
    TMemoryStream wire;
    try {
      RSWriteKeyElement(wire, *made, text);
    } catch (const std::exception& e) {
      throw ERSUnreadableKey(name, e.what());
    }
    // The stream stands at its end after writing and has to be rewound, or the reader would find
    // no element.
    wire.SetPosition(0);
    auto read = ReadDatasetStream(wire, TExplicitVRLittleEndian, true);
    // Exactly one element was written, so any other count means that the value broke the encoding.
    // If the element did come back, its own status message is the more precise reason.
    if (DatasetReadFailed(*read) || read->GetCount() != 1) {
      const std::string why = read->GetCount() == 1 ? read->GetElement(0)->StatusMessage : read->StatusMessage;
      throw ERSUnreadableKey(name, why);
    }
    texts[tag] = text;
    // The tag may already be there, as an empty return key or with the value of an earlier
    // parameter. It is removed first so that the identifier holds the tag once.
    if (TDataElement* present = identifier.FindElement(tag)) identifier.RemoveElement(present);
    // The dataset that was read ends with this call, so the element is extracted from it before
    // the identifier takes it over.
    identifier.AddElement(read->ExtractElement(read->GetElement(0)));
  };
  // Path keys come first, so their values lead the list of their tag. They have no parameter name,
  // so an error message shows the tag in hexadecimal instead.
  for (const auto& [tag, value] : pathKeys) addKey(TagToHex(tag), tag, value);
  if (Params == nullptr) return;
  for (size_t i = 0; i < Params->Count(); ++i) {
    auto [name, value] = RSParamLine((*Params)[i]);
    const std::string key = UpperCase(name);
    if (RSSearchParameter(key)) continue;
    const std::optional<uint32_t> found = RSMatchingKeyTag(name);
    if (!found) continue;  // refused before the search (UnknownMatchingKey)
    // The patient's name by keyword matches as a prefix; by tag as sent.
    if (key == "PATIENTNAME" && !value.empty() && value.back() != '*') value += '*';
    addKey(name, *found, value);
  }
}

// The request's choice comes before the session setting. Both are only compared with fixed words,
// so no outside text enters the ORDER BY clause, and an unknown word gives the default order: by
// patient, newest study first. The clauses use the table aliases p and st, which the query has to
// define.
std::string TRESTJsonPacsRSObject::GetOrderBy() const {
  std::string key = RequestParam("orderby");
  if (key.empty() && Session != nullptr) key = Session->Settings.GetValue("pacs.orderresult");
  if (key == "studydateasc") return "st.dcm080020 asc, st.dcm080030 asc";
  if (key == "studydatedesc") return "st.dcm080020 desc, st.dcm080030 desc";
  return "p.dcm100010, p.id, st.dcm080020 desc, st.dcm080030 desc";
}

void TRESTJsonPacsRSObject::AddIncludeFields(TDicomDataset& keys, TQRLevel level, TDicomQueryDB& queries) const {
  if (Params == nullptr) return;
  auto include = [&keys](uint32_t tag) {
    // A tag that is already in the key set is left alone, so asking for a standard attribute again
    // does not add it twice.
    if (keys.FindElement(tag) == nullptr) keys.AddNewElement(tag);
  };
  for (size_t i = 0; i < Params->Count(); ++i) {
    auto [name, value] = RSParamLine((*Params)[i]);
    if (UpperCase(name) != "INCLUDEFIELD") continue;
    // Names can come as a comma list or as repeated parameters, in keyword or tag form:
    // "includefield=PatientName,00081030" adds both attributes. "all" adds the tags the database
    // map lists for this level.
    for (const std::string& piece : Split(value, ',')) {
      if (UpperCase(Trim(piece)) == "ALL") {
        for (uint32_t tag : TPacsDatasetDBMap(queries).LevelTags(level)) include(tag);
      } else if (const std::optional<uint32_t> tag = RSMatchingKeyTag(Trim(piece))) {
        include(*tag);  // a name that is no attribute adds nothing to return
      }
    }
  }
}

std::unique_ptr<TDatasetList> TRESTJsonPacsRSObject::QueryDatasets(const std::string& queryLevel,
                                                                   const std::string& studyUID,
                                                                   const std::string& seriesUID, int64_t* remaining) {
  if (remaining != nullptr) *remaining = 0;
  // An offset past the cap is how a client asks for the matches a capped answer left out.
  const int limit = ParamNumber("limit", rowCap_), offset = ParamNumber("offset", INT_MAX);
  const std::string level = LowerCase(queryLevel);
  TQRLevel qrLevel;
  if (level == "studies")
    qrLevel = qrlStudy;
  else if (level == "series")
    qrLevel = qrlSeries;
  else if (level == "instances")
    qrLevel = qrlObjectInstance;
  else {
    // Reached for an unknown level and for the empty level that HandleRSRequest passes when the
    // path names no search. The null result tells SendSearchResult that the failure has already
    // been set.
    SetFailure(fcNotImplemented, htNotImplemented, "Unauthorized");
    return nullptr;
  }
  auto keys = RSQueryKeySet(qrLevel);
  TFacadeDicomQueryDB queries(*DB);
  AddIncludeFields(*keys, qrLevel, queries);
  std::vector<std::pair<uint32_t, std::string>> pathKeys;
  // At study level a study UID parameter is added by FillQueryDSWithParamValues itself, so it is
  // not passed as a path key here.
  if (qrLevel != qrlStudy && !studyUID.empty()) pathKeys.emplace_back(0x0020000D, studyUID);
  if (qrLevel == qrlObjectInstance && !seriesUID.empty()) pathKeys.emplace_back(0x0020000E, seriesUID);
  FillQueryDSWithParamValues(*keys, pathKeys);
  TDicomDBQuery query;
  // One row more than the answer holds tells whether matches follow it.
  const int wanted = limit != -1 ? limit : rowCap_;
  // With limit=10 the query asks for 11 rows. If 10 or fewer come back, the answer is complete; if
  // 11 come back, the last one is dropped and the remaining matches are counted.
  query.SetLimit(wanted + 1);
  query.SetOffset(offset);
  query.SetOrderBy(GetOrderBy());
  const bool fullRead = HasSessionRight("pacs_fullread");
  auto list = query.FindDicom(queries, *keys, 0, qrLevel, "", Session->UserID, Session->AccessRules, fullRead,
                              wanted + 1);
  if (list->GetCount() <= wanted) return list;
  while (list->GetCount() > wanted) list->Extract(list->GetCount() - 1);
  if (remaining != nullptr) {
    TDicomDBQuery counter;
    // A fresh query object does the counting because the first one carries a limit and an offset.
    // With 37 matches, an offset of 20 and 10 rows in the answer, 7 remain.
    const int64_t matches = counter.CountDB(queries, *keys, qrFind, qrLevel, Session->AccessRules, fullRead);
    // At least the row seen beyond the answer, should the count run after a change.
    *remaining = std::max<int64_t>(1, matches - std::max(offset, 0) - wanted);
  }
  return list;
}

std::unique_ptr<TBaseDataList> TRESTJsonPacsRSObject::FindInstanceRows(const std::string& studyUID,
                                                                       const std::string& seriesUID,
                                                                       const std::string& instanceUID) {
  // The level lies one below the deepest UID given: a study UID alone searches at series level,
  // and a series or instance UID at instance level. An instance UID is enough on its own, which
  // SendBulkData relies on.
  TQRLevel level = qrlStudy;
  if (!studyUID.empty()) level = qrlSeries;
  if (!seriesUID.empty() || !instanceUID.empty()) level = qrlObjectInstance;
  auto keys = RSQueryKeySet(level);
  if (!studyUID.empty()) RSAddKey(*keys, 0x0020000D, studyUID);
  if (!seriesUID.empty()) RSAddKey(*keys, 0x0020000E, seriesUID);
  if (!instanceUID.empty()) RSAddKey(*keys, 0x00080018, instanceUID);
  TFacadeDicomQueryDB queries(*DB);
  TDicomDBQuery query;
  query.SetOrderBy(GetOrderBy());
  // kDicomWSMaxRows bounds the rows here; the limit and offset of the request play no part in
  // retrieval.
  return query.FindDB(queries, *keys, qrGet, level, Session->UserID, Session->AccessRules,
                      HasSessionRight("pacs_fullread"), kDicomWSMaxRows);
}

void TRESTJsonPacsRSObject::SendSearchResult(const std::string& queryLevel, const std::string& studyUID,
                                             const std::string& seriesUID) {
  try {
    // A key the service cannot match on is refused: answered without it, the search
    // would find more than was asked for.
    if (const std::string unknown = UnknownMatchingKey(); !unknown.empty())
      return Refuse(htBadRequest, "\"" + unknown + "\" is neither a keyword nor a tag of an attribute.");
    int64_t remaining = 0;
    std::unique_ptr<TDatasetList> list;
    try {
      list = QueryDatasets(queryLevel, studyUID, seriesUID, &remaining);
    } catch (const ERSUnreadableKey& e) {
      // Never answered without the key (every match) nor with the keys before it only.
      return Refuse(htBadRequest, e.what());
    }
    // QueryDatasets has set the failure when it returns null, so there is nothing to add.
    if (!list) return;
    // The cast holds because the constructor creates ownEncoder_ as exactly this type.
    ResultString = static_cast<TDICOMJSONRESTComunication*>(ownEncoder_.get())->EncodeDicomDatasetList(*list);
    HttpStatus = htOK;
    if (remaining > 0 && ResponseHeader != nullptr)
      ResponseHeader->Warnings.push_back(
          RSMoreResultsWarning(RequestHeader != nullptr ? RequestHeader->Host : "", remaining));
  } catch (const std::exception& e) {
    Failed(e);
  }
}

void TRESTJsonPacsRSObject::Failed(const std::exception& e) {
  // The database's text stays in the log; the answer carries the failure's code only.
  ServerLog().Error(std::string("[DicomRS] ") + Path + ": " + e.what());
  SetFailure(fcDBQueryError, htInternalServerError, "");
}

// Common end of the binary answers. The stream was just written and stands at its end, so it is
// rewound before it is handed over. The status turns to OK only here, so a method that stops
// earlier keeps its 404 or its failure.
void TRESTJsonPacsRSObject::SetByteAnswer(std::shared_ptr<THugeStream> answer, const std::string& contentType) {
  answer->SetPosition(0);
  ContentType = contentType;
  ResultType = hrBinary;
  ResultStream = std::move(answer);
  HttpStatus = htOK;
  LogRead("pixel");
}

void TRESTJsonPacsRSObject::LogRead(const char* action) {
  // Session is used without a check, so this may run only for a request that has one.
  AccessLog().Log(Session->UserID, Session->IPAddress, "", "", "dicomwebrs", action, atRead);
}

void TRESTJsonPacsRSObject::SendMetadata(const std::string& studyUID, const std::string& seriesUID,
                                         const std::string& instanceUID) {
  try {
    TMetaDicomJSONList list;
    auto rows = FindInstanceRows(studyUID, seriesUID, instanceUID);
    std::shared_ptr<TDataCache> cache = GlobalDataCache();
    // Without a cache, or without rows, the list stays empty and the answer is still a 200.
    for (size_t i = 0; cache && i < rows->Count(); ++i) {
      TCachedImage image(cache, RowFieldText(rows->GetItem(i), "url"), &DicomWSViewerTransferSyntaxes());
      // An instance that cannot be opened is left out and the others are still sent. The image
      // handle ends with each turn of the loop, so the list has to take what it needs from the
      // dataset during Add.
      if (image) list.Add(*image.Image()->Dataset);
    }
    ResultString = list.AsJSON();
    HttpStatus = htOK;
    LogRead("meta");
  } catch (const std::exception& e) {
    Failed(e);
  }
}

std::unique_ptr<TFileDicomDataset> TRESTJsonPacsRSObject::LoadStoredInstance(const std::string& studyUID,
                                                                             const std::string& seriesUID,
                                                                             const std::string& instanceUID) {
  // Only the first row counts, so callers should pass UIDs that lead to one instance. Null stands
  // for no matching row, no storage, no file or a file that did not load; both callers then leave
  // the 404 in place.
  auto rows = FindInstanceRows(studyUID, seriesUID, instanceUID);
  if (rows->Count() == 0 || StorageControler == nullptr) return nullptr;
  auto in = StorageControler->GetFileStream(RowFieldText(rows->GetItem(0), "url"));
  if (!in) return nullptr;
  auto file = ReadIntoHugeStream(*in, kAnswerMemoryLimit);
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFromStream(*file, false);
  // The move has to be written out because the conditional operator would otherwise try to copy
  // the unique_ptr.
  return PacsFileLoaded(*dataset) ? std::move(dataset) : nullptr;
}

void TRESTJsonPacsRSObject::SendBulkData() {
  try {
    const size_t at = Path.find("bulkdata");
    if (at == std::string::npos) return;
    // The 9 skips "bulkdata" and its slash. "/bulkdata/1.2.3/7FE00010" leaves "1.2.3/7FE00010",
    // which is divided into the UID 1.2.3 and the tag text 7FE00010. std::min keeps the start
    // within the string when nothing follows the word, since substr would throw.
    const std::string rest = PercentDecode(Path.substr(std::min(Path.size(), at + 9)));
    const size_t slash = rest.find('/');
    const std::string uid = rest.substr(0, slash);
    const std::string tagText = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // An empty UID would select every instance the user may read.
    if (uid.empty()) return;
    auto loaded = LoadStoredInstance("", "", uid);
    if (!loaded) return;
    TFileDicomDataset& dataset = *loaded;
    const uint32_t tag = HexToTag(tagText);
    TDataElement* element = dataset.FindElement(tag);
    if (element == nullptr || element->GetCount() == 0) return SetFailure(fcMissingValues, htNotFound, "");
    auto answer = std::make_shared<THugeStream>(kAnswerMemoryLimit);
    if (auto* image = dynamic_cast<TImageDataElement*>(element)) {
      // The fragments are written one after another without item headers or offset table, so
      // compressed frames follow each other directly.
      for (const TBytes& fragment : image->Fragments)
        if (!fragment.empty()) answer->WriteBuffer(fragment.data(), static_cast<int64_t>(fragment.size()));
    } else if (dynamic_cast<TBinaryDataElement*>(element) != nullptr) {
      if (TMemoryStream* bytes = element->GetAsStream(0); bytes != nullptr && bytes->GetSize() > 0)
        answer->WriteBuffer(bytes->Memory(), bytes->GetSize());
    }
    std::string type = "application/octet-stream";
    // An encapsulated document states its own MIME type in the dataset. Other attributes, and a
    // document without that entry, go out as application/octet-stream.
    if (tag == kRSEncapsulatedDocumentTag)
      if (TDataElement* mime = dataset.FindElement(kRSDocumentMimeTypeTag); mime != nullptr && mime->GetCount() > 0)
        type = mime->GetAsString(0);
    SetByteAnswer(std::move(answer), type);
  } catch (const std::exception& e) {
    Failed(e);
  }
}

// Answers with a small JSON body such as {"message":"Frame 9 is out of range"}. The reason goes to
// the client, whereas Failed keeps its text in the log, so callers should pass only wording meant
// for the user.
void TRESTJsonPacsRSObject::Refuse(THttpStatus status, const std::string& reason) {
  StartAnswer();
  ContentType = "application/json";
  // The reason may quote a request's text, which need not be UTF-8.
  ResultString =
      nlohmann::ordered_json{{"message", reason}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  HttpStatus = status;
}

void TRESTJsonPacsRSObject::SendFrames(const TDicomWSPath& parts) {
  try {
    // Frames is empty when the list could not be read or when the path ended in "frames";
    // FrameText then holds what was sent, or nothing.
    if (parts.Frames.empty())
      return Refuse(htBadRequest, "\"" + parts.FrameText + "\" is no frame number or list of frame numbers.");
    auto rows = FindInstanceRows(parts.StudyUID, parts.SeriesUID, parts.InstanceUID);
    std::shared_ptr<TDataCache> cache = GlobalDataCache();
    if (rows->Count() == 0 || !cache) return;
    TCachedImage cached(cache, RowFieldText(rows->GetItem(0), "url"), &DicomWSViewerTransferSyntaxes());
    if (!cached) return;
    TDicomImage& image = *cached.Image();
    auto* pixel = dynamic_cast<TImageDataElement*>(image.Dataset->FindElement(kRSPixelDataTag));
    if (pixel == nullptr || pixel->GetCount() == 0) return Refuse(htNotFound, "The instance has no pixel data.");
    // All numbers are checked before any part is built, so one bad number refuses the whole
    // request: frames 1 and 9 of an instance with 5 frames give a 404 that names frame 9. The
    // numbers count from 1.
    for (int number : parts.Frames)
      if (number < 1 || number > image.NumberOfFrames)
        return Refuse(htNotFound, "Frame " + std::to_string(number) + " is out of range: the instance has " +
                                      std::to_string(image.NumberOfFrames) + " frame(s).");
    TTransferSyntax ts = pixel->TransferSyntax;
    // The pixel element may not know its transfer syntax; the one of the file is used then. If
    // that is unknown too, tsUID stays empty and the type becomes application/octet-stream.
    if (ts == TUnkownTS)
      if (auto* file = dynamic_cast<TFileDicomDataset*>(image.Dataset)) ts = file->TransferSyntax;
    const std::string tsUID = ts == TUnkownTS ? std::string() : TransferSyntaxList().GetUID(ts);
    const std::string mime = DicomWSMimeType(tsUID);
    const std::string boundary = NewGUIDText();
    // Each part names the frame it carries.
    std::string location;
    if (RequestHeader != nullptr && !RequestHeader->Host.empty()) {
      const std::string& uri = RequestHeader->URI;
      // The URI is cut behind "frames/", which is 7 characters long, so that each part can add its
      // own number: a request for ".../frames/1,3" gives ".../frames/1" and ".../frames/3".
      const size_t at = uri.rfind("frames/");
      location = "http://" + RequestHeader->Host + (at == std::string::npos ? uri : uri.substr(0, at + 7));
    }
    auto answer = std::make_shared<THugeStream>(kAnswerMemoryLimit);
    std::string frame;
    // Parts follow the order of the request, and a number given twice is sent twice. The frame
    // buffer is reused, as DicomWSFrameBytes clears it first.
    for (int number : parts.Frames) {
      // A frame the data cannot locate is refused rather than sent as an empty part.
      if (!DicomWSFrameBytes(image, number - 1, frame)) {
        ServerLog().Warning("[DicomRS] " + Path + ": frame " + std::to_string(number) +
                            " cannot be located in the stored pixel data.");
        // Parts already written are dropped with the local stream, because nothing is attached to
        // the answer before SetByteAnswer.
        return Refuse(htInternalServerError,
                      "Frame " + std::to_string(number) + " cannot be located in the stored pixel data.");
      }
      std::string head = "--" + boundary + "\r\n";
      // The number is added only when the location ends in a slash, which is the case after the
      // cut at "frames/". A URI without that text is used as it stands.
      if (!location.empty())
        head += "Content-Location: " + location + (location.back() == '/' ? std::to_string(number) : "") + "\r\n";
      head += "Content-ID: <" + NewGUIDText() + "@dicom-multipart>\r\n";
      // The empty line after the headers separates them from the frame's bytes and belongs to the
      // multipart format.
      head += "Content-Type: " + mime + "; transfer-syntax=" + tsUID + "\r\n\r\n";
      answer->WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
      if (!frame.empty()) answer->WriteBuffer(frame.data(), static_cast<int64_t>(frame.size()));
      answer->WriteBuffer("\r\n", 2);
    }
    // The closing delimiter has two extra dashes at its end. The boundary must be the same text in
    // the parts, here and in the Content-Type header below.
    const std::string tail = "--" + boundary + "--";
    answer->WriteBuffer(tail.data(), static_cast<int64_t>(tail.size()));
    SetByteAnswer(std::move(answer), "multipart/related; type=\"" + mime + "\"; transfer-syntax=\"" + tsUID +
                                         "\"; boundary=\"" + boundary + "\"");
  } catch (const std::exception& e) {
    Failed(e);
  }
}

void TRESTJsonPacsRSObject::SendRendered(const std::string& studyUID, const std::string& seriesUID,
                                         const std::string& instanceUID) {
  try {
    auto dataset = LoadStoredInstance(studyUID, seriesUID, instanceUID);
    // An instance that was not found or could not be loaded leaves the preset 404, as does a
    // dataset without a document below.
    if (!dataset) return;
    // Only encapsulated documents are offered; an image has nothing rendered here.
    TDataElement* document = dataset->FindElement(kRSEncapsulatedDocumentTag);
    if (document == nullptr || document->GetCount() == 0) return;
    auto answer = std::make_shared<THugeStream>(kAnswerMemoryLimit);
    if (TMemoryStream* bytes = document->GetAsStream(0); bytes != nullptr && bytes->GetSize() > 0)
      answer->WriteBuffer(bytes->Memory(), bytes->GetSize());
    SetByteAnswer(std::move(answer), "application/pdf");
  } catch (const std::exception& e) {
    Failed(e);
  }
}

void RegisterDicomWSService(int rowCap) {
  // The factory runs later, after this function has returned, so rowCap is captured by value. Each
  // call makes a new service with that cap, which bounds the limit parameter and also serves as
  // the row count when no usable limit is given.
  TPacsRESTHtmlObject::SetRSServiceFactory([rowCap] {
    auto service = std::make_unique<TRESTJsonPacsRSObject>();
    service->SetRowCap(rowCap);
    return service;
  });
}

}  // namespace vexo
