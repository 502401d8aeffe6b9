#pragma once
// The patient identity held in a data set: anonymisation, the list of every
// (patient ID, issuer) pair a data set carries, and the merging of one data
// set's identities into another's Other Patient IDs Sequence.
#include <cstdint>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"

namespace vexo {

// One (patient ID, issuer) pair; the issuer is empty when the source has none.
struct TDICOMPatID {
  std::string PatientID;
  std::string IssuerOfPatientID;
};
// In the order the pairs were found.
using TArrayOfPatientID = std::vector<TDICOMPatID>;

// The name that replaces every patient name.
inline constexpr const char* kAnonymousPatientName = "Anonymous^Patient";

// True when the element's tag is one of tags.
bool IsTagInList(const TDataElement& element, const std::vector<uint32_t>& tags);

// Anonymises in place, at any depth: the patient's name, ID and birth date get
// new values, each instance-identifying UID a new UID of its own (no mapping
// from old to new values), and a fixed list of identifying attributes is
// removed. Private elements and all other attributes stay. A Part 10 file data
// set also gets its media storage SOP instance UID updated.
void AnonymizeDataset(TDicomDataset& dataset);

// Patient ID with its issuer, every Other Patient IDs value (no issuer), every
// item of Other Patient IDs Sequence with a Patient ID. An Other Patient IDs value
// that the sequence gives with an issuer is that identifier (the plain list cannot
// carry the issuer), not also one without an issuer: it is listed once, with its
// issuer. Values are decoded to UTF-8 from the data set's character sets and
// trimmed; empty IDs and other duplicates stay.
TArrayOfPatientID GetPatientIDList(TDicomDataset& dataset);

// Adds to the target's Other Patient IDs Sequence every identity of the source
// (its own Patient ID with issuer, its Other Patient IDs, its Other Patient IDs
// Sequence items) whose key (ID directly followed by issuer) the target does not
// know yet, except those listed in withheld. A source's Other Patient IDs value
// that its sequence gives with an issuer adds no item without one. The target's own IDs and the source
// stay unchanged.
void MergePatientIDs(TDicomDataset& target, TDicomDataset& source, const TArrayOfPatientID& withheld = {});

}  // namespace vexo
