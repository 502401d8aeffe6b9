#pragma once
// Small routines shared by most subsystems: tags as text, tag paths into
// sequences, database column names of tags, the SOP UIDs of a file, removal
// of unwanted elements, finding a sequence item by value, and writing one
// frame of pixel data to a file.
//
// Text forms:
//   hex form      "00080020"   8 hex digits, group first (written upper case)
//   display form  "(0008,103E)"
//   tag path      "00400275_00401001": each step but the last names a
//                 sequence; the path goes on in its first item
//   column name   "dcm" + the path's parts without a leading "00", joined by
//                 "_": dcm080020, dcm20000D, dcm7FE00010, dcm400275_401001
// None of these raise on bad text: unreadable tags give 0 or nullptr.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/DataElement.h"
#include "dicom/TransferSyntax.h"

namespace vexo {

class TDicomDataset;
class TFileDicomDataset;

using TDicomTagArray = std::vector<uint32_t>;

std::string TagToHex(uint32_t tag);
// 0 unless text has exactly 8 characters; reading stops at the first
// character that is no hex digit, the bytes not yet read stay 0.
uint32_t HexToTag(std::string_view text);
std::string TagToString(uint32_t tag);
// True when every character is a hex digit (the empty text included).
bool IsHexString(std::string_view text);
// One tag per "_"-separated part; splitting stops at the first empty part.
TDicomTagArray HexPathToTagArray(std::string_view path);
// A stand-alone element for the tag, or nullptr when text is not 8 characters.
std::unique_ptr<TDataElement> CreateElementFromHex(std::string_view text);

// The element a path addresses, or nullptr. Stays owned by its data set.
TDataElement* FindElementByPath(TDicomDataset& dataset, std::string_view path);
TDataElement* FindElementByTagArray(TDicomDataset& dataset, const TDicomTagArray& tags);

std::string TagToFieldName(uint32_t tag);
std::string TagPathToFieldName(std::string_view path);
// The tag path of a column name (lower case), "" when malformed; a name that
// does not begin with "dcm" comes back unchanged.
std::string FieldNameToTagPath(std::string_view fieldName);

// The meta header's SOP class UID, else (0008,0016).
std::string GetSOPClassUID(TFileDicomDataset& dataset);
// (0008,0018), else the meta header's SOP instance UID.
std::string GetSOPInstanceUID(TFileDicomDataset& dataset);

// Top level only.
void RemovePrivateElements(TDicomDataset& dataset);
void RemoveFailedElements(TDicomDataset& dataset);

// The first item holding tag with a value exactly equal to value, or nullptr.
TDicomDataset* FindItemByValue(TDataElement& sequence, uint32_t tag, const std::string& value);

// The UID of the syntax, "" when it has none.
std::string TransferSyntaxToUID(TTransferSyntax ts);

// Writes fragment or frame index of an image element to a new file (mode
// 0640); raises EStreamError when the file cannot be created.
bool SaveImageFrameToFile(TDataElement& image, const std::string& fileName, int index);
// False, without touching the file, when the data set has no pixel data or
// the index is not below its number of values.
bool SaveDatasetFrameToFile(TDicomDataset& dataset, const std::string& fileName, int index);

}  // namespace vexo
