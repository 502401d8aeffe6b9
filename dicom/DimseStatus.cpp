/*
 * Translates 16-bit DIMSE status codes in two independent ways. Parallel tables indexed by
 * TDimseStatus hold the code and the text of each member, and a linear search turns a code back
 * into its index. The class is worked out from the code's value alone, without the tables, so a
 * code the search misses still gets one: 0xB123 reads DSUnknownStatus and classes as dscWarning.
 */
#include "dicom/DimseStatus.h"

namespace vexo {

// Row i belongs to the enum member with value i, so a new status must take the same place in the
// enum, here and in DimseStatusText. The array bound rejects only surplus rows; a missing one
// compiles and leaves a zero at the end.
const uint16_t DimseStatusCodes[kDimseStatusCount] = {
    0x0000, 0xA700, 0xA900, 0xFE00, 0xFF00, 0xFF01, 0xA701, 0xA702, 0xA801, 0xB000, 0xC000, 0xC001,
    0xC002, 0xC003, 0xC004, 0xC005, 0xC100, 0xC200, 0x0107, 0x0116, 0x0122, 0x0119, 0x0111, 0x0210,
    0x0115, 0x0106, 0x0117, 0x0120, 0x0121, 0x0212, 0x0114, 0x0105, 0x0113, 0x0112, 0x0118, 0x0110,
    0x0213, 0x0211, 0x0123, 0xA501, 0xA502, 0xA503, 0xA504, 0xA505, 0xA506, 0xA705, 0xFFFF,
};

// Adjacent literals join, so a comma ends a row and a line break does not. A comma lost between
// two rows would merge their texts, move the later ones up by one and leave a null pointer in the
// last place.
const char* const DimseStatusText[kDimseStatusCount] = {
    "Success",
    "Failure - Refused: Out of Resources",
    "Failure - Identifier does not match SOP Class",
    "Cancel - Terminated due to Cancel request",
    "Pending",
    "Pending - Matches are continuing \u2013 Warning that one or more Optional Keys were not supported for "
    "existence and/or matching for this Identifier.",
    "Failure - Refused: Out of Resources \u2013 Unable to calculaten umber of matches",
    "Failure - Refused: Out of Resources \u2013 Unable to perform sub-operations",
    "Failure - Refused: Move Destination unknown",
    "Warning - Sub-operations Complete \u2013 One or more Failures",
    "Failure - Unable to process",
    "Failure - Unable to process - Query identifier cannot be used to query the database",
    "Failure - Empty Destination AE specified",
    "Failure - Destination not found or allowed",
    "Failure - Search Error",
    "Failure - Destination not available",
    "Failure - More than one match found",
    "Failure - Unable to support requested template",
    "Warning - Attribute list error",
    "Warning - Attribute Value Out of Range",
    "Failure - Refused: SOP class not supported",
    "Failure - Class-instance conflict",
    "Failure - Duplicate SOP instance",
    "Failure - Duplicate invocation",
    "Failure - Invalid argument value",
    "Failure - Invalid attribute value",
    "Failure - Invalid object instance",
    "Failure - Missing attribute",
    "Failure - Missing attribute value",
    "Failure - Mistyped argument",
    "Failure - No such argument",
    "Failure - No such attribute",
    "Failure - No such event type",
    "Failure - No such object instance",
    "Failure - No such SOP class",
    "Failure - Processing failure",
    "Failure - Resource limitation",
    "Failure - Unrecognized operation",
    "Failure - No such action type",
    "Failure - Refused because General Purpose Scheduled Procedure Step Object may no longer be updated",
    "Failure - Refused because the wrong Transaction UID is used.",
    "Failure - Refused because the General Purpose Scheduled Procedure Step SOP Instance is already in the "
    "\u201cIN PROGRESS\u201d state",
    "Failure - Refused because the related General Purpose Scheduled Procedure Step SOP Instance is not in the "
    "\u201cIN PROGRESS\u201d state.",
    "Failure - Refused because Referenced General Purpose Scheduled Procedure Step Transaction UID does not match "
    "the Transaction UID of the N-ACTION request.",
    "Failure - Refused because the General Purpose Performed Procedure Step SOP Instance is not in the "
    "\u201cIN PROGRESS\u201d state",
    "Failure - CStore Duplicate SOP instance",
    "Unknown status",
};

TDimseStatusClass DimseStatusClassOf(uint16_t code) {
  if (code == 0x0000) return dscSuccess;
  // Takes in 0xFFFF too, the filler code of DSUnknownStatus; 0xFE00 lies below this bound and
  // needs its own test.
  if (code >= 0xFF00) return dscPending;
  if (code == 0xFE00) return dscCancel;
  if (code == 0x0001 || code == 0x0107 || code == 0x0116 || (code >= 0xB000 && code <= 0xBFFF)) return dscWarning;
  // Both listed codes such as 0xA700 and unlisted ones such as 0xC123 end here.
  return dscFailure;
}

TDimseStatus StatusToDimseStatus(uint16_t code) {
  // The codes are not sorted, hence a scan from the start. It stops before the filler row, and
  // 0xFFFF still yields DSUnknownStatus through the fallback.
  for (int i = 0; i < DSUnknownStatus; ++i)
    if (DimseStatusCodes[i] == code) return static_cast<TDimseStatus>(i);
  return DSUnknownStatus;
}

}  // namespace vexo
