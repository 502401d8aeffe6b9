#pragma once
// The page message of a save refused because it would give a patient an identifier
// that another patient holds (TDBInterface::PatientIDsOfOtherPatients): the RIS and
// PACS patient pages and the database editor's identifier map rows show it.
#include <string>

#include "dicom/Anonymize.h"

namespace vexo {

// One line per identifier, in the language: " New patient ID "<id>" is already in
// use.<br />", or "... "<id>" with issuer "<issuer>" is already in use.<br />" for one
// with an issuer; the values escaped. "" for none.
std::string PatientIDsInUseHtml(const TArrayOfPatientID& taken, const std::string& language);

}  // namespace vexo
