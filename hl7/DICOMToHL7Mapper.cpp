/*
 * Fills the fields of an HL7 message from a DICOM dataset. The mapper's constructor registers
 * element mappers under HL7 item numbers, and its Map walks the segments the message already has
 * and hands each field to the mapper of its item number; ZDS and OBX segments go to methods of
 * their own. Most element mappers build ER7 text and parse it into the field: dataset values are
 * escaped first, so the separators added by the code are the only ones that give structure. The
 * segments must therefore exist before mapping, and fields with no registered mapper stay as they
 * are.
 */
#include "hl7/DICOMToHL7Mapper.h"

#include "dicom/DicomTags.h"
#include "dicom/PersonName.h"
#include "hl7/HL7DataDic.h"
#include "hl7/HL7DateTime.h"
#include "hl7/HL7Exception.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Takes null, so the result of FindElement can be passed in unchecked. An element that is present
// with zero values counts as absent.
bool D2HHasValue(TDataElement* element) { return element && element->GetCount() > 0; }

// Folds "missing" and "present but empty" into nullptr, so a caller that gets an element may read
// value 0 without a further check.
TDataElement* D2HValued(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return D2HHasValue(element) ? element : nullptr;
}

// The first value of a tag, HL7-escaped; "" when it has none.
std::string D2HFirst(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = D2HValued(dataset, tag);
  return element ? HL7Escape(element->GetAsString(0)) : std::string();
}

// The first item of a sequence with a value, or nullptr.
TDicomDataset* D2HFirstItem(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = D2HValued(dataset, tag);
  // The VR is checked before GetItem, so an element stored under a sequence tag with another VR is
  // treated as if the sequence were missing.
  return element && element->GetVR() == VR_SQ ? element->GetItem(0) : nullptr;
}

// Parses ER7 text into the field with the standard separators.
void D2HParse(TCommonHL7FieldElement& field, const std::string& text) { field.ParseText(text, THL7Separators{}); }

// A date (and a time, when given) as a full HL7 time stamp.
std::string D2HTimeStamp(TDataElement& date, TDataElement* time) {
  // A date counts whole days and a time is a fraction of a day, so the sum is the moment: a date
  // plus 06:00 adds 0.25. Without a time the stamp is still a full one, at midnight.
  TDateTime value = date.GetAsDateTime(0);
  if (D2HHasValue(time)) value += time->GetAsDateTime(0);
  return DateTimeToHL7TS(value);
}

}  // namespace

// Each registered mapper class has to override this. The exception is not caught in
// TDICOMToHL7Mapper::Map, so one missing override ends the mapping of the whole message.
bool TDCMToHL7ElementMapper::Map(TDicomDataset&, TCommonHL7FieldElement&) const {
  throw EHL7Exception("Abstract error");
}

// The parts are joined with "&" because the result sits inside one component of a larger field.
// Missing parts keep their place: a namespace "HOSP" alone gives "HOSP&&".
std::string TDCMToHL7ElementMapper::GetHDText(TDicomDataset& Item) {
  return D2HFirst(Item, tagLocalNamespaceEntityID) + "&" + D2HFirst(Item, tagUniversalEntityID) + "&" +
         D2HFirst(Item, tagUniversalEntityIDType);
}

// The separator depends on the nesting: '^' when the code fills components of the field, '&' when
// it sits inside one component. Missing values keep their place, so code "A1" with scheme "L" and
// no meaning gives "A1^^L", and an item without any of the three still gives two separators, not
// an empty text.
std::string TDCMToHL7ElementMapper::GetCodeText(TDicomDataset& Item, char Separator) {
  return D2HFirst(Item, tagCodeValue) + Separator + D2HFirst(Item, tagCodeMeaning) + Separator +
         D2HFirst(Item, tagCodingSchemeDesignator);
}

// The data type the dictionary holds for ItemNumber picks the layout; an element that is not PN,
// or a field that is neither XPN nor XCN, gives "". DICOM has the prefix before the suffix and HL7
// the reverse: "Doe^John^M^Dr^Jr" becomes "Doe^John^M^Jr^Dr" as XPN and "^Doe^John^M^Jr^Dr" as
// XCN.
std::string TDCMToHL7ElementMapper::GetPersonNameText(TDataElement& Element) const {
  const THL7FieldDef* def = HL7FieldDictionary().Find(ItemNumber);
  if (Element.GetVR() != VR_PN || !def || (def->DataType != HL7DT_XPN && def->DataType != HL7DT_XCN)) return "";
  std::string text;
  for (int i = 0; i < Element.GetCount(); ++i) {
    const std::string value = Element.GetAsString(i);
    if (value.empty()) continue;
    // The alphabetic group; the ideographic and phonetic ones have no place in XPN or XCN.
    const TPersonNameParts name = SplitPersonName(value.substr(0, value.find('=')));
    // Each further name is a repetition of the field. Empty values were skipped above, so they
    // leave no empty repetition behind.
    if (!text.empty()) text += '~';
    // XCN starts with an ID number, which a DICOM name does not have; the empty component keeps
    // the family name in second place.
    if (def->DataType == HL7DT_XCN) text += '^';
    text += HL7Escape(name.Family) + "^" + HL7Escape(name.Given) + "^" + HL7Escape(name.Middle) + "^" +
            HL7Escape(name.Suffix) + "^" + HL7Escape(name.Prefix);
  }
  return text;
}

bool TDCMToHL7DirectMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  TDataElement* element = Dataset.FindElement(Tag);
  if (!element) return false;
  std::string text;
  for (int i = 0; i < element->GetCount(); ++i) {
    const std::string value = HL7Escape(element->GetAsString(i));
    // The test is on the text so far, not on the index: values "" and "B" give "B", while "A" and
    // "" give "A|".
    if (!text.empty()) text += '|';  // stays inside the one component: the writer escapes it
    text += value;
  }
  if (text.empty()) return false;
  D2HParse(FieldElement, text);
  return true;
}

bool TDCMToHL7NameMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  TDataElement* element = D2HValued(Dataset, Tag);
  if (!element) return false;
  D2HParse(FieldElement, GetPersonNameText(*element));
  return true;
}

bool TDCMToHL7TimeStampMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  // SequenceTag 0 means the date and time are in the dataset itself; otherwise they are read from
  // the first item of that sequence.
  TDicomDataset* source = SequenceTag == 0 ? &Dataset : D2HFirstItem(Dataset, SequenceTag);
  if (!source) return false;
  TDataElement* date = D2HValued(*source, DateTag);
  TDataElement* time = D2HValued(*source, TimeTag);
  // Dates and times are paired by index and the dates set the number of values: two dates with one
  // time give a time stamp and then a plain date, and times beyond the last date are dropped. The
  // times set the number only when there is no date.
  TDataElement* driver = date ? date : time;
  if (!driver) return false;
  const int dates = date ? date->GetCount() : 0;
  const int times = time ? time->GetCount() : 0;
  for (int i = 0; i < driver->GetCount(); ++i) {
    TDateTime value = i < dates ? date->GetAsDateTime(i) : 0;
    if (i < times) {
      value += time->GetAsDateTime(i);
      FieldElement.AddValue(DateTimeToHL7TS(value));
    } else {
      // With no time for this index only the date is written, so an unknown time does not appear
      // as midnight.
      FieldElement.AddValue(DateToHL7DT(value));
    }
  }
  return true;
}

bool TDCMToHL7PatAccountNoOrVistitNoMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  // The class serves these two items only. A registration under another number is noticed when a
  // field is mapped, not in the constructor.
  if (ItemNumber != 121 && ItemNumber != 149) throw EHL7Exception("Wrong item number.");
  if (!D2HValued(Dataset, tagAdmissionID)) return false;
  std::string text = D2HFirst(Dataset, tagAdmissionID);
  // The issuer belongs in the fourth component: admission ID "A12" with namespace "HOSP" gives
  // "A12^^^HOSP&&".
  if (TDicomDataset* issuer = D2HFirstItem(Dataset, tagIssuerOfAdmissionIDSequence)) text += "^^^" + GetHDText(*issuer);
  D2HParse(FieldElement, text);
  return true;
}

bool TDCMToHL7PatIDMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  if (!D2HValued(Dataset, tagPatientID)) return false;
  std::string text = D2HFirst(Dataset, tagPatientID);
  if (D2HValued(Dataset, tagIssuerOfPatientID)) text += "^^^" + D2HFirst(Dataset, tagIssuerOfPatientID);
  D2HParse(FieldElement, text);
  return true;
}

// Builds one repetition of the ID list, or "" without a patient ID, whatever else is there. ID
// "P1", issuer "HOSP", and qualifiers "1.2.3", "ISO" and type "MR" give
// "P1^^^HOSP&1.2.3&ISO^MR^^^^^": issuer in component 4, type in 5, facility in 6, jurisdiction in
// 9 and agency in 10.
std::string TDCMToHL7PatIDListMapper::GetPatientIDText(TDicomDataset& Dataset) {
  if (!D2HValued(Dataset, tagPatientID)) return "";
  std::string text = D2HFirst(Dataset, tagPatientID) + "^^^" + D2HFirst(Dataset, tagIssuerOfPatientID);
  if (TDicomDataset* q = D2HFirstItem(Dataset, tagIssuerOfPatientIDQualifiersSequence)) {
    text += "&" + D2HFirst(*q, tagUniversalEntityID) + "&" + D2HFirst(*q, tagUniversalEntityIDType);
    text += "^" + D2HFirst(*q, tagIdentifierTypeCode);
    text += "^";
    if (TDicomDataset* facility = D2HFirstItem(*q, tagAssigningFacilitySequence)) text += GetHDText(*facility);
    // Closes component 6 and leaves 7 and 8 empty, so that the jurisdiction lands in 9. The carets
    // are added even when the items around them are missing, or later parts would shift.
    text += "^^^";
    if (TDicomDataset* jurisdiction = D2HFirstItem(*q, tagAssigningJurisdictionCodeSequence))
      text += GetCodeText(*jurisdiction, '&');
    text += "^";
    if (TDicomDataset* agency = D2HFirstItem(*q, tagAssigningAgencyOrDepartmentCodeSequence))
      text += GetCodeText(*agency, '&');
  }
  return text;
}

bool TDCMToHL7PatIDListMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  std::string text = GetPatientIDText(Dataset);
  if (TDataElement* others = D2HValued(Dataset, tagOtherPatientIDsSequence))
    for (int i = 0; i < others->GetCount(); ++i) text += "~" + GetPatientIDText(*others->GetItem(i));
  if (TDataElement* ids = D2HValued(Dataset, tagOtherPatientIDs)) {
    for (int i = 0; i < ids->GetCount(); ++i) {
      // Escaped before the comparison, because the list holds escaped text; a "~" or "^" within an
      // ID thus cannot upset the split. The list is split anew for each ID, so duplicates among
      // these IDs are dropped too: "P1^^^HOSP" with IDs P1, P3, P3 gains only "~P3".
      const std::string id = HL7Escape(ids->GetAsString(i));
      // An ID the list already holds (as the ID of a repetition) is not repeated.
      bool listed = false;
      for (const std::string& repetition : Split(text, '~')) listed |= repetition.substr(0, repetition.find('^')) == id;
      if (!listed) text += "~" + id;
    }
  }
  if (text.empty()) return false;
  D2HParse(FieldElement, text);
  return true;
}

bool TDCMToHL7SexMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  TDataElement* sex = D2HValued(Dataset, tagPatientSex);
  // A missing sex is written as "U", so this mapper reports success even for an empty dataset.
  FieldElement.AddValue(sex ? sex->GetAsString(0) : "U");
  return true;
}

bool TDCMToHL7AmbulatoryStatusMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  TDataElement* status = D2HValued(Dataset, tagPregnancyStatus);
  // Any status but 3 leaves the field untouched.
  if (!status || status->GetAsInteger(0) != 3) return false;
  D2HParse(FieldElement, "B6");  // pregnant
  return true;
}

bool TDCMToHL7UniversalServiceIdentifierMapper::Map(TDicomDataset& Dataset,
                                                    TCommonHL7FieldElement& FieldElement) const {
  std::string text;
  bool result = false;
  if (TDicomDataset* requested = D2HFirstItem(Dataset, tagRequestedProcedureCodeSequence)) {
    // The requested procedure code takes components 1 to 3 and the protocol code, when there is
    // one too, 4 to 6.
    text = GetCodeText(*requested, '^');
    result = true;
  }
  if (TDicomDataset* step = D2HFirstItem(Dataset, tagScheduledProcedureStepSequence))
    if (TDicomDataset* protocol = D2HFirstItem(*step, tagScheduledProtocolCodeSequence)) {
      text += "^" + GetCodeText(*protocol, '^');
      result = true;
    }
  // Reached only when neither sequence gave a code item, since GetCodeText returns at least its
  // separators. The description fills the field, but the result stays false.
  if (text.empty()) text = D2HFirst(Dataset, tagStudyDescription);
  if (!text.empty()) D2HParse(FieldElement, text);
  return result;
}

bool TDCMToHL7ScheduledProcedureStepIDMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  TDicomDataset* step = D2HFirstItem(Dataset, tagScheduledProcedureStepSequence);
  if (!step || !D2HValued(*step, tagScheduledProcedureStepID)) return false;
  D2HParse(FieldElement, D2HFirst(*step, tagScheduledProcedureStepID));
  return true;
}

bool TDCMToHL7ScheduledModalityMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  TDicomDataset* step = D2HFirstItem(Dataset, tagScheduledProcedureStepSequence);
  // The scheduled step's modality wins; a missing step, or one with no modality value, falls back
  // to the dataset's own.
  TDicomDataset* source = step && D2HValued(*step, tagModality) ? step : &Dataset;
  if (!D2HValued(*source, tagModality)) return false;
  D2HParse(FieldElement, D2HFirst(*source, tagModality));
  return true;
}

bool TDCMToHL7EnteringOrganizationMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  if (!D2HValued(Dataset, tagOrderEntererLocation)) return false;
  // The leading "^" leaves the identifier empty and puts the location in the second component, as
  // text.
  D2HParse(FieldElement, "^" + D2HFirst(Dataset, tagOrderEntererLocation));
  return true;
}

bool TDCMToHL7ReasonForStudyMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  // The sources are tried in order and the first one present wins, a code before free text. Free
  // text goes into the second component, where GetCodeText puts the meaning: "^Chest pain".
  std::string text;
  if (TDicomDataset* code = D2HFirstItem(Dataset, tagReasonForRequestedProcedureCodeSequence))
    text = GetCodeText(*code, '^');
  else if (D2HValued(Dataset, tagReasonForTheRequestedProcedure))
    text = "^" + D2HFirst(Dataset, tagReasonForTheRequestedProcedure);
  else if (D2HValued(Dataset, tagReasonForTheImagingServiceRequest))
    text = "^" + D2HFirst(Dataset, tagReasonForTheImagingServiceRequest);
  else
    return false;
  D2HParse(FieldElement, text);
  return true;
}

bool TDCMToHL7QuantityTimingMapper::Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const {
  // Start, end and priority are components 4, 5 and 6. A STAT request with a start and no end
  // gives three carets, the start stamp, then "^^S".
  std::string text = "^^^";
  if (TDicomDataset* step = D2HFirstItem(Dataset, tagScheduledProcedureStepSequence)) {
    if (TDataElement* start = D2HValued(*step, tagScheduledProcedureStepStartDate))
      text += D2HTimeStamp(*start, step->FindElement(tagScheduledProcedureStepStartTime));
    text += "^";
    if (TDataElement* end = D2HValued(*step, tagScheduledProcedureStepEndDate))
      text += D2HTimeStamp(*end, step->FindElement(tagScheduledProcedureStepEndTime));
  } else {
    // Stands for the caret between start and end, so the text has five carets with or without a
    // step. The test for an empty result below relies on that number.
    text += "^";
  }
  text += "^";
  // Compared in upper case; a missing or unknown priority leaves the component empty.
  const std::string priority = UpperCase(D2HFirst(Dataset, tagRequestedProcedurePriority));
  text += priority == "STAT"                       ? "S"
          : priority == "HIGH"                     ? "A"
          : priority == "ROUTINE"                  ? "R"
          : priority == "MEDIUM" || priority == "LOW" ? "T"
                                                   : "";
  if (text == "^^^^^") return false;
  D2HParse(FieldElement, text);
  return true;
}

TDICOMToHL7Mapper::TDICOMToHL7Mapper() {
  auto add = [this](std::unique_ptr<TDCMToHL7ElementMapper> mapper) {
    // Read before the move, after which the pointer is null. Registering an item number twice
    // replaces the earlier mapper.
    const int32_t item = mapper->ItemNumber;
    Mappers[item] = std::move(mapper);
  };
  auto direct = [&](uint32_t tag, int32_t item) { add(std::make_unique<TDCMToHL7DirectMapper>(tag, item)); };
  auto name = [&](uint32_t tag, int32_t item) { add(std::make_unique<TDCMToHL7NameMapper>(tag, item)); };
  add(std::make_unique<TDCMToHL7PatIDMapper>());
  add(std::make_unique<TDCMToHL7PatIDListMapper>());
  name(tagPatientName, 108);
  name(tagPatientMotherBirthName, 109);
  add(std::make_unique<TDCMToHL7TimeStampMapper>(tagPatientBirthDate, tagPatientBirthTime, 110));
  add(std::make_unique<TDCMToHL7SexMapper>());
  direct(tagPatientAddress, 114);
  add(std::make_unique<TDCMToHL7PatAccountNoOrVistitNoMapper>(121));
  add(std::make_unique<TDCMToHL7PatAccountNoOrVistitNoMapper>(149));
  direct(tagRegionOfResidence, 129);
  direct(tagMilitaryRank, 130);
  direct(tagCurrentPatientLocation, 133);
  name(tagReferringPhysicianName, 138);
  add(std::make_unique<TDCMToHL7AmbulatoryStatusMapper>());
  direct(tagConfidentialityConstraintOnPatientDataDescription, 146);
  add(std::make_unique<TDCMToHL7UniversalServiceIdentifierMapper>());
  direct(tagAccessionNumber, 251);
  direct(tagRequestedProcedureID, 252);
  add(std::make_unique<TDCMToHL7ScheduledProcedureStepIDMapper>());
  add(std::make_unique<TDCMToHL7ScheduledModalityMapper>());
  // Study date and time feed two items, so each needs a mapper object of its own.
  add(std::make_unique<TDCMToHL7TimeStampMapper>(tagStudyDate, tagStudyTime, 884));
  add(std::make_unique<TDCMToHL7TimeStampMapper>(tagStudyDate, tagStudyTime, 241));
  direct(tagPatientState, 246);
  direct(tagMedicalAlerts, 247);
  direct(tagAllergies, 205);
  direct(tagOrderCallbackPhoneNumber, 228);
  name(tagOrderEnteredBy, 224);
  add(std::make_unique<TDCMToHL7EnteringOrganizationMapper>());
  add(std::make_unique<TDCMToHL7ReasonForStudyMapper>());
  direct(tagFillerOrderNumberImagingServiceRequest, 217);
  direct(tagPlacerOrderNumberImagingServiceRequest, 216);
  name(tagRequestingPhysician, 226);
  name(tagPatientTransportArrangements, 1031);
  add(std::make_unique<TDCMToHL7QuantityTimingMapper>());
}

bool TDICOMToHL7Mapper::Map(TDicomDataset& Dataset, THL7Message& Message) const {
  bool result = false;
  for (int s = 0; s < Message.GetSegmentCount(); ++s) {
    THL7Segment& segment = Message.GetSegment(s);
    if (segment.GetSegmentID() == "ZDS") {
      // The call stands left of "||" on purpose: the other way round, an earlier success would
      // skip the mapping of this segment.
      result = MapZDS(Dataset, segment) || result;
    } else if (segment.GetSegmentID() == "OBX") {
      result = MapOBX(Dataset, segment) || result;
    } else {
      for (int f = 0; f < segment.GetFieldElementCount(); ++f) {
        TCommonHL7FieldElement& field = segment.GetFieldElement(f);
        const auto mapper = Mappers.find(field.GetItemNumber());
        if (mapper != Mappers.end() && mapper->second->Map(Dataset, field)) result = true;
      }
    }
  }
  return result;
}

bool TDICOMToHL7Mapper::MapZDS(TDicomDataset& Dataset, THL7Segment& Segment) const {
  // The segment needs its first field in place already. Study UID 1.2.3 becomes
  // "1.2.3^^Application^DICOM".
  if (!D2HValued(Dataset, tagStudyInstanceUID) || Segment.GetFieldElementCount() < 1) return false;
  D2HParse(Segment.GetFieldElement(0), D2HFirst(Dataset, tagStudyInstanceUID) + "^^Application^DICOM");
  return true;
}

// The unit already in field 6 decides which dataset value goes into field 5, so the message must
// arrive with its units set. With no unit, an unknown one or no value in the dataset, the segment
// is left as it is.
bool TDICOMToHL7Mapper::MapOBX(TDicomDataset& Dataset, THL7Segment& Segment) const {
  if (Segment.GetFieldElementCount() < 6 || Segment.GetFieldElementByPosition(6).GetRepetitionCount() == 0)
    return false;
  const std::string unit = UpperCase(Segment.GetFieldElementByPosition(6).GetEncodedText());
  const uint32_t tag = unit == "KG" ? tagPatientWeight : unit == "CM" ? tagPatientSize : 0;
  if (tag == 0 || !D2HValued(Dataset, tag)) return false;
  D2HParse(Segment.GetFieldElementByPosition(5), D2HFirst(Dataset, tag));
  return true;
}

const TDICOMToHL7Mapper& DICOMToHL7Mapper() {
  // Built on the first call and then shared; the language makes that construction happen once even
  // with several threads. Callers get a const reference, so the registrations stay fixed.
  static const TDICOMToHL7Mapper mapper;
  return mapper;
}

}  // namespace vexo
