/*
 * Converts DICOM tags between numbers, hex text, underscore-joined paths and database column
 * names, and uses those forms to find elements. TagToHex and HexToTag are the base: the tag array
 * lookup first builds a path and passes it to FindElementByPath, and a single tag's column name is
 * made as a path of one part. The remaining routines work directly on data sets: they pick SOP
 * UIDs, delete unwanted elements, search sequence items and write a frame to disk. None of them
 * keeps state between calls.
 */
#include "dicom/DicomHelpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dicom/DicomDataset.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SequenceElement.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Returns -1 for anything but a hex digit; callers must test for that before using the result in
// arithmetic.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A missing element and one without values both give "", so callers can choose their fallback with
// a single empty() test.
std::string FirstString(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* e = dataset.FindElement(tag);
  return e != nullptr && e->GetCount() > 0 ? e->GetAsString(0) : std::string();
}

}  // namespace

std::string TagToHex(uint32_t tag) { return Format("%08X", tag); }

uint32_t HexToTag(std::string_view text) {
  if (text.size() != 8) return 0;
  uint32_t tag = 0;
  for (int byte = 0; byte < 4; ++byte) {
    const int hi = HexValue(text[static_cast<size_t>(byte * 2)]);
    const int lo = HexValue(text[static_cast<size_t>(byte * 2 + 1)]);
    // Digits are taken in pairs, and a pair with one bad digit is dropped whole: "00108z10" gives
    // 0x00100000, without the 8.
    if (hi < 0 || lo < 0) break;
    // The first pair goes to the top byte: the shifts are 24, 16, 8 and 0, which puts the group in
    // the upper 16 bits.
    tag |= static_cast<uint32_t>(hi * 16 + lo) << (8 * (3 - byte));
  }
  return tag;
}

std::string TagToString(uint32_t tag) { return Format("(%04X,%04X)", tag >> 16, tag & 0xFFFF); }

bool IsHexString(std::string_view text) {
  for (char c : text) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

TDicomTagArray HexPathToTagArray(std::string_view path) {
  TDicomTagArray tags;
  for (const std::string& part : Split(path, '_')) {
    // An empty part ends the list, except in first place, where it still adds a tag 0. The empty
    // path therefore gives {0} and not an empty array.
    if (part.empty() && !tags.empty()) break;
    tags.push_back(HexToTag(part));
    if (part.empty()) break;
  }
  return tags;
}

std::unique_ptr<TDataElement> CreateElementFromHex(std::string_view text) {
  // Tested here because HexToTag answers a wrong length with 0, which could not be told from a
  // real tag 0.
  if (text.size() != 8) return nullptr;
  return CreateDataElement(HexToTag(text));
}

TDataElement* FindElementByPath(TDicomDataset& dataset, std::string_view path) {
  TDicomDataset* current = &dataset;
  // More than 8 characters means at least one sequence step is left; what remains after the loop
  // is the tag to look up in the innermost data set.
  while (path.size() > 8) {
    const size_t sep = path.find('_');
    const std::string_view part = path.substr(0, sep);
    // Without a separator the whole text was one step, so the path becomes empty and the loop ends
    // after this round.
    path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
    // The cast gives nullptr both for a missing element and for one that is no sequence, so the
    // next test covers both.
    auto* sq = dynamic_cast<TSequenceDataElement*>(current->FindElement(HexToTag(part)));
    if (sq == nullptr || sq->GetCount() == 0) return nullptr;
    current = sq->GetItem(0);
  }
  return current->FindElement(HexToTag(path));
}

TDataElement* FindElementByTagArray(TDicomDataset& dataset, const TDicomTagArray& tags) {
  std::string path;
  for (uint32_t tag : tags) {
    if (!path.empty()) path += '_';
    path += TagToHex(tag);
  }
  return FindElementByPath(dataset, path);
}

std::string TagToFieldName(uint32_t tag) { return TagPathToFieldName(TagToHex(tag)); }

std::string TagPathToFieldName(std::string_view path) {
  std::string name = "dcm";
  bool first = true;
  for (const std::string& part : Split(path, '_')) {
    if (!first) name += '_';
    first = false;
    // Exactly one leading "00" is cut, leaving 6 characters of a normal tag, or all 8 for a group
    // such as 7FE0. FieldNameToTagPath relies on these two lengths to undo it.
    name += StartsWith(part, "00") ? part.substr(2) : part;
  }
  return name;
}

std::string FieldNameToTagPath(std::string_view fieldName) {
  const std::string lower = LowerCase(fieldName);
  if (!StartsWith(lower, "dcm")) return std::string(fieldName);
  const std::string rest = lower.substr(3);
  if (rest.empty()) return {};
  std::string path;
  for (std::string part : Split(rest, '_')) {
    // Restores the cut zeros: "400275" becomes "00400275". One part of another length makes the
    // whole result empty; the characters themselves are not checked for being hex digits.
    if (part.size() == 6) part = "00" + part;
    if (part.size() != 8) return {};
    if (!path.empty()) path += '_';
    path += part;
  }
  return path;
}

std::string GetSOPClassUID(TFileDicomDataset& dataset) {
  if (!dataset.SOPClassUID.empty()) return dataset.SOPClassUID;
  return FirstString(dataset, 0x00080016);
}

// Prefers the data set over the meta header, the reverse of GetSOPClassUID.
std::string GetSOPInstanceUID(TFileDicomDataset& dataset) {
  const std::string uid = FirstString(dataset, 0x00080018);
  return uid.empty() ? dataset.SOPInstanceUID : uid;
}

void RemovePrivateElements(TDicomDataset& dataset) {
  // Runs backwards because a removal moves up the elements behind it; going forwards would skip
  // the next one.
  for (int i = dataset.GetCount() - 1; i >= 0; --i) {
    TDataElement* e = dataset.GetElement(i);
    // Private elements are those with an odd group number.
    if ((e->GetGroupNumber() & 1) != 0) dataset.RemoveElement(e);
  }
}

void RemoveFailedElements(TDicomDataset& dataset) {
  for (int i = dataset.GetCount() - 1; i >= 0; --i) {
    TDataElement* e = dataset.GetElement(i);
    if (e->Status != desOK) dataset.RemoveElement(e);
  }
}

TDicomDataset* FindItemByValue(TDataElement& sequence, uint32_t tag, const std::string& value) {
  for (int i = 0; i < sequence.GetCount(); ++i) {
    TDicomDataset* item = sequence.GetItem(i);
    TDataElement* e = item->FindElement(tag);
    // Items without the tag are passed over, and in the others each of the values is compared, not
    // just the first.
    if (e == nullptr) continue;
    for (int k = 0; k < e->GetCount(); ++k) {
      if (e->GetAsString(k) == value) return item;
    }
  }
  return nullptr;
}

std::string TransferSyntaxToUID(TTransferSyntax ts) { return TransferSyntaxList().GetUID(ts); }

bool SaveImageFrameToFile(TDataElement& image, const std::string& fileName, int index) {
  const TBytes& frame = image.GetFragment(index);
  // An existing file is emptied first, so a shorter frame leaves no old bytes at its end. The
  // index is not checked in this function; SaveDatasetFrameToFile does that before calling.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) throw EStreamError("Cannot create file " + fileName + ": " + std::strerror(errno));
  TFileStream file(fd);
  file.WriteBuffer(frame.data(), static_cast<int64_t>(frame.size()));
  return true;
}

bool SaveDatasetFrameToFile(TDicomDataset& dataset, const std::string& fileName, int index) {
  TDataElement* pixels = dataset.FindElement(0x7FE00010);
  if (pixels == nullptr || index < 0 || index >= pixels->GetCount()) return false;
  return SaveImageFrameToFile(*pixels, fileName, index);
}

}  // namespace vexo
