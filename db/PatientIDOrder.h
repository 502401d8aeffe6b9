#pragma once
// The order in which a patient's identifiers are answered: the patient's own one (the
// Patient ID and issuer of its PATIENTS row) first, then the others in the order the
// identifier map gives them. The map's order alone is no answer: a server that got the
// map rows from a replication peer holds them in the order they arrived, not in the
// order the patient's source wrote them, and would answer another identifier as the
// patient's Patient ID.
#include <cstddef>
#include <string>
#include <utility>

#include "dicom/Anonymize.h"

namespace vexo {

class TPatientIDOrder {
 public:
  // The patient's own identifier and issuer ("" for none); at most cap pairs are kept.
  TPatientIDOrder(std::string ownID, std::string ownIssuer, size_t cap = static_cast<size_t>(-1))
      : ownID_(std::move(ownID)), ownIssuer_(std::move(ownIssuer)), cap_(cap) {}

  // The next pair of the map (an empty issuer: none). The own pair is held apart, so
  // that it is kept whatever the cap; the same identifier with another issuer stands in
  // for it when the map holds no exact pair.
  void Add(const TDICOMPatID& id) {
    if (!ownID_.empty() && id.PatientID == ownID_) {
      if (!exact_ && id.IssuerOfPatientID == ownIssuer_) {
        if (byID_) others_.insert(others_.begin() + static_cast<std::ptrdiff_t>(byIDAt_), own_);
        own_ = id;
        exact_ = true;
        byID_ = false;
        return;
      }
      if (!exact_ && !byID_) {
        own_ = id;
        byID_ = true;
        byIDAt_ = others_.size();
        return;
      }
    }
    if (others_.size() < cap_) others_.push_back(id);
  }
  // The pairs: the own one first, then the others, at most cap.
  TArrayOfPatientID Take() const {
    TArrayOfPatientID ids;
    if (exact_ || byID_) ids.push_back(own_);
    for (const TDICOMPatID& id : others_) {
      if (ids.size() >= cap_) break;
      ids.push_back(id);
    }
    return ids;
  }

 private:
  std::string ownID_, ownIssuer_;
  size_t cap_;
  TDICOMPatID own_;
  bool exact_ = false, byID_ = false;
  size_t byIDAt_ = 0;  // where the stand-in was met among the others
  TArrayOfPatientID others_;
};

}  // namespace vexo
