#pragma once
// THL7ToDICOMMapper fills the elements of a DICOM data set from a received HL7
// v2 message through an ordered set of element mappers, described by a mapping
// rule (a JSON text an administrator edits) or, when no rule is loaded, by the
// built-in default set. TMapperClassManager turns the mapper names of a rule
// into element mapper classes.
//
// Rule text: {"version": 1 | 2 (optional, default 1; any value but 2 reads as 1),
//             "mapping": [{"mapper": name, "data": {...}}, ...]}
// "data" (read in full whenever present): "tag" (a tag path, required);
// version 1: "params" [item number, component] for "direct" and "datetime",
// [item number] for "name" and "namewithid"; version 2: "seg" and "field"
// (required), "segindex" (default 1), "component" (default 0). Only the four
// configurable mappers take their target and source from "data", and they
// refuse a rule entry without it (or, in version 1, without enough params).
// An unregistered mapper name skips its entry.
//
// Threads: Map only reads the set, so any number of threads may map at once.
// The one exception, the fill of an empty set with the defaults, happens under
// a lock, once. Clear and LoadFromJSON must not run beside Map (they run while
// the HL7 listener is stopped).
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hl7/HL7ToDICOMElementMapper.h"

namespace vexo {

class THL7ToDICOMMapper {
 public:
  THL7ToDICOMMapper() = default;
  virtual ~THL7ToDICOMMapper() = default;
  THL7ToDICOMMapper(const THL7ToDICOMMapper&) = delete;
  THL7ToDICOMMapper& operator=(const THL7ToDICOMMapper&) = delete;

  void Clear();
  // Appends one element mapper per usable entry (the set is not cleared).
  // Raises EHL7Exception for text that is no JSON object, a missing "mapping",
  // "mapper" or "tag", in version 2 a missing "seg" or "field", a member of the
  // wrong type, or a configurable mapper without its data; entries appended
  // before the failing one stay.
  void LoadFromJSON(const std::string& Text);
  // The set as a version-1 rule (segment settings of version-2 entries and the
  // further tags of a tag path are not written).
  void SaveToJSON(std::string& Text) const;
  // Applies the set (the defaults when it is empty) to every top-level element
  // of the data set; true when some element mapper found its source. Elements
  // the data set lacks are never created at the top level.
  virtual bool Map(const THL7Message& Message, TDicomDataset& Dataset, THL7MapType MapType);
  // Appends the default set.
  void LoadDefaultMapping();

  // The set in order; each mapper is keyed by its target Tag.
  const std::vector<std::unique_ptr<THL7ToDCMElementMapper>>& Mappers() const { return Mappers_; }

 private:
  void EnsureMappers();
  std::vector<std::unique_ptr<THL7ToDCMElementMapper>> Mappers_;
  std::mutex DefaultsLock_;
};

class TMapperClassManager {
 public:
  // Registers the class under the Name its parameterless constructor gives.
  void RegisterClass(THL7ToDCMElementMapperClass AClass);
  // nullptr for a name that is not registered (names are case-sensitive).
  THL7ToDCMElementMapperClass FindClass(const std::string& Name) const;
  const std::vector<std::pair<std::string, THL7ToDCMElementMapperClass>>& Classes() const { return Classes_; }

 private:
  std::vector<std::pair<std::string, THL7ToDCMElementMapperClass>> Classes_;
};

// The process-wide mapper the HL7 handlers share (starts empty: defaults at
// the first Map) and the registry with every element mapper class.
THL7ToDICOMMapper& HL7ToDICOMMapper();
const TMapperClassManager& MapperClassManager();

}  // namespace vexo
