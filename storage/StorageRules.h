#pragma once
// The rules that complete a received object before it is filed and decide
// where it lands: missing dates, a generated patient id with its issuer, a new
// SOP Instance UID for an accepted duplicate, the relative storage path of a
// series and the name of a fast-store spool file.
//
// Every path part built here comes from outside input (patient data, UIDs, AE
// titles). Each part is escaped so that it is one directory or file name: it
// never holds "/" or "\", a NUL byte, and is never "." or ".."; the resulting
// relative path therefore stays below the storage root it is appended to.
#include <string>
#include <string_view>

#include "base/DateTime.h"

namespace vexo {

class TDicomDataset;
class TFileDicomDataset;

// The family name trimmed at both ends, then each byte 0x00..0x20, '"' and each
// of * . / : < > ? \ | written as "%XX" (upper-case hex). Bytes from 0x80 on stay,
// so non-ASCII names remain readable UTF-8.
std::string EscapeFamilyName(std::string_view family);
// Each byte 0x00..0x20 and 0x7F..0xFF, '"', '`', '@' and each of
// # % & + / : ; < = > ? [ \ ] ^ { | } written as "%XX". A result made only of dots
// has its dots written as "%2E" as well.
std::string EscapePatientIDForPath(std::string_view id);
// A UID as one path component: a valid UID is unchanged; anything else is
// escaped as a patient id. Throws EStorageException for an empty UID.
std::string EscapeUIDForPath(std::string_view uid);

// Relative directory of a series, ending in "/":
//   [letter/]family/patient id/study UID/series UID/
// patientName is the name as stored in the PATIENTS row (family^given^...).
// A name that is empty or only carets gives "No Name/" without the letter level;
// an empty family name gives "N/No Name/". serverPatID empty gives "NoPatientID".
std::string BuildRelDataPath(const std::string& patientName, const std::string& serverPatID,
                             const std::string& studyUID, const std::string& seriesUID);

// Study date and time are filled with the clock's date and time of day when they
// have no value; series date and time then take the study's. True when any value
// was added.
bool AddMissingDates(TDicomDataset& dataset, const TClock& clock);
// The meta header's SOP instance and class UIDs from (0008,0018) and (0008,0016)
// where the header lacks them; true when either was filled.
bool FillMetaHeaderUIDs(TFileDicomDataset& dataset);
// The Patient ID made of name, birth date (YYYYMMDD) and sex, else the Study
// Instance UID, else "UnableToGeneratePatID"; cut to 64 characters. Written only
// when (0010,0020) has no value; the issuer then becomes serverAETitle.
void GenerateStorePatientID(TDicomDataset& dataset, const std::string& serverAETitle);
// Issuer of Patient ID (0010,0021) gets issuer as its first value.
void ApplyIssuerOfPatientID(TDicomDataset& dataset, const std::string& issuer);
// A new UID for the object (meta header and (0008,0018)); returns it.
std::string ChangeSOPInstanceUID(TFileDicomDataset& dataset);

// Fast-store spool files are named <SOP Instance UID>-<calling AE title>.dcm. The
// AE title is escaped reversibly: every byte but A-Z a-z 0-9 "_" "-" is "%XX"
// (a dot too, so the name never ends in a doubtful extension and is never "..").
std::string EncodeSpoolAETitle(std::string_view aeTitle);
// The inverse; false for a malformed escape.
bool DecodeSpoolAETitle(std::string_view encoded, std::string& aeTitle);
// Throws EStorageException for an empty SOP Instance UID.
std::string FastStoreFileName(std::string_view sopInstanceUID, std::string_view aeTitle);
// Splits a spool file name at the first "-" (a UID holds none) and decodes the
// AE title; false when the name is not of that form.
bool ParseFastStoreFileName(std::string_view fileName, std::string& sopInstanceUID, std::string& aeTitle);

}  // namespace vexo
