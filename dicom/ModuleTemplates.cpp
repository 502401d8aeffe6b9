/*
 * Builds templates of DICOM data sets: each constructor lists the elements and sequences that
 * belong to one macro or module, without giving values. Small macros come first and serve as
 * sequence items or are merged into larger templates; modules are made from them, and the
 * encapsulated PDF data set is the merge of nine modules. Each nested item is filled completely
 * and then moved into its sequence, so the parent owns it. Macro constructors create one another,
 * so a macro must never contain itself, even indirectly, or construction would not end.
 */
#include "dicom/ModuleTemplates.h"

#include "dicom/DicomTags.h"

namespace vexo {

namespace {

using TD = TDefinedDicomDataset;

// Each call makes a new item, because a sequence takes ownership of the one it is given. The tags
// passed come on top of the code elements.
std::unique_ptr<TDicomDataset> CodeItem(std::initializer_list<uint32_t> tags = {}) {
  return NewItemOf<TDICOMCodeSequenceMacro>(tags);
}
// Identifies who issued an accession number, admission ID or similar value.
std::unique_ptr<TDicomDataset> DesignatorItem() { return NewItemOf<TDICOMHL7v2HierarchicDesignatorMacro>(); }
std::unique_ptr<TDicomDataset> ReferenceItem() { return NewItemOf<TDICOMSOPInstanceReferenceMacro>(); }
// Used wherever a module names a physician or operator and needs a coded identity beside the plain
// name.
std::unique_ptr<TDicomDataset> PersonItem() { return NewItemOf<TDICOMPersonIdentificationMacro>(); }

// A code item with the Protocol Context Sequence, whose item holds the code, a
// Content Item Modifier Sequence and the content item elements.
std::unique_ptr<TDicomDataset> ProtocolCodeItem() {
  // The inner item has to be complete before it is moved below, since the pointer is empty
  // afterwards. The content item macro is used twice: once as the item of the modifier sequence
  // and once merged into the context itself.
  auto context = CodeItem();
  TD::AddSequenceTo(*context, tagContentItemModifierSequence, NewItemOf<TDICOMContentItemMacro>());
  TD::MergeInto<TDICOMContentItemMacro>(*context);
  auto item = CodeItem();
  TD::AddSequenceTo(*item, tagProtocolContextSequence, std::move(context));
  return item;
}

// Other Patient IDs Sequence item of the patient modules.
std::unique_ptr<TDicomDataset> OtherPatientIDItem() {
  // The issuer macro is merged at this level, so each further ID carries its own issuer, apart
  // from the patient's main one.
  auto item = NewItem({tagPatientID, tagTypeOfPatientID});
  TD::MergeInto<TDICOMIssuerOfPatientIDMacro>(*item);
  return item;
}

// Patient Breed, Species and Breed Registration sequences shared by two patient modules.
void AddSpeciesAndBreed(TDicomDataset& ds) {
  // Works on the data set passed in, so the module constructors call it with *this and get the
  // elements at their top level.
  TD::AddTagsTo(ds, {tagPatientSpeciesDescription, tagPatientBreedDescription, tagResponsiblePerson,
                     tagResponsiblePersonRole, tagResponsibleOrganization, tagPatientComments});
  TD::AddSequenceTo(ds, tagPatientSpeciesCodeSequence, CodeItem());
  TD::AddSequenceTo(ds, tagPatientBreedCodeSequence, CodeItem());
  // The registry code belongs to the registration item, next to its number, and not to the patient
  // level.
  auto registration = NewItem({tagBreedRegistrationNumber});
  TD::AddSequenceTo(*registration, tagBreedRegistryCodeSequence, CodeItem());
  TD::AddSequenceTo(ds, tagBreedRegistrationSequence, std::move(registration));
}

// Shared by the two series modules, so that both describe the request in the same way.
std::unique_ptr<TDicomDataset> RequestAttributesItem() { return NewItemOf<TDICOMRequestAttributesMacro>(); }

}  // namespace

// Holds plain elements only and no sequence, which makes it the point where nested code items end.
TDICOMCodeSequenceMacro::TDICOMCodeSequenceMacro() {
  AddTags({tagCodeValue, tagCodingSchemeDesignator, tagCodingSchemeVersion, tagCodeMeaning, tagMappingResource,
           tagContextGroupVersion, tagContextGroupLocalVersion, tagContextGroupExtensionFlag,
           tagContextGroupExtensionCreatorUID, tagContextIdentifier, tagContextUID});
}

// The class and instance UID together identify one stored object; the pair is reused wherever a
// sequence points to another object.
TDICOMSOPInstanceReferenceMacro::TDICOMSOPInstanceReferenceMacro() {
  AddTags({tagReferencedSOPClassUID, tagReferencedSOPInstanceUID});
}

// A local name, or a universal ID with its type; the type says how the universal ID is to be read.
TDICOMHL7v2HierarchicDesignatorMacro::TDICOMHL7v2HierarchicDesignatorMacro() {
  AddTags({tagLocalNamespaceEntityID, tagUniversalEntityID, tagUniversalEntityIDType});
}

// The issuer's name stays at the top level, and everything that qualifies it goes into one
// sequence item.
TDICOMIssuerOfPatientIDMacro::TDICOMIssuerOfPatientIDMacro() {
  AddTags({tagIssuerOfPatientID});
  // The universal ID and its type are listed directly here, while the assigning facility gets a
  // designator item of its own.
  auto qualifiers = NewItem({tagUniversalEntityID, tagUniversalEntityIDType, tagIdentifierTypeCode});
  TD::AddSequenceTo(*qualifiers, tagAssigningFacilitySequence, DesignatorItem());
  TD::AddSequenceTo(*qualifiers, tagAssigningJurisdictionCodeSequence, CodeItem());
  TD::AddSequenceTo(*qualifiers, tagAssigningAgencyOrDepartmentCodeSequence, CodeItem());
  AddSequence(tagIssuerOfPatientIDQualifiersSequence, std::move(qualifiers));
}

// Gives a person's institution both as text and as a code, and leaves the person's name to the
// element of the enclosing module.
TDICOMPersonIdentificationMacro::TDICOMPersonIdentificationMacro() {
  AddTags({tagInstitutionName, tagInstitutionAddress, tagPersonAddress, tagPersonTelephoneNumbers});
  AddSequence(tagInstitutionCodeSequence, CodeItem());
  AddSequence(tagPersonIdentificationCodeSequence, CodeItem());
}

// Has an element for each kind of value, such as date, person name, text or number; tagValueType
// tells which kind a filled item uses.
TDICOMContentItemMacro::TDICOMContentItemMacro() {
  // Frame and segment numbers sit beside the UID pair, so that a reference can point to a part of
  // an object.
  auto referenced = CodeItem({tagReferencedFrameNumber, tagReferencedSegmentNumber});
  TD::MergeInto<TDICOMSOPInstanceReferenceMacro>(*referenced);
  AddSequence(tagReferencedSOPSequence, std::move(referenced));
  AddSequence(tagMeasurementUnitsCodeSequence, CodeItem());
  AddTags({tagValueType, tagDateTime, tagDate, tagTime, tagPersonName, tagUID, tagTextValue, tagNumericValue});
  // The concept name says what is stated, and the concept code below is the value when that value
  // is itself a code.
  AddSequence(tagConceptNameCodeSequence, CodeItem());
  AddSequence(tagConceptCodeSequence, CodeItem());
}

// Links a series to the order behind it, holding requested and scheduled procedure elements side
// by side.
TDICOMRequestAttributesMacro::TDICOMRequestAttributesMacro() {
  AddTags({tagAccessionNumber, tagStudyInstanceUID, tagRequestedProcedureDescription,
           tagScheduledProcedureStepDescription, tagScheduledProcedureStepID, tagRequestedProcedureID,
           tagReasonForTheRequestedProcedure});
  AddSequence(tagIssuerOfAccessionNumberSequence, DesignatorItem());
  AddSequence(tagReferencedStudySequence, ReferenceItem());
  AddSequence(tagRequestedProcedureCodeSequence, CodeItem());
  // The protocol code needs the richer item with a context, unlike the plain codes around it.
  AddSequence(tagScheduledProtocolCodeSequence, ProtocolCodeItem());
  AddSequence(tagReasonForRequestedProcedureCodeSequence, CodeItem());
}

// Merged into both series modules, so its elements stand at series level and not in a sequence.
TDICOMPerformedProcedureStepSummaryMacro::TDICOMPerformedProcedureStepSummaryMacro() {
  AddTags({tagPerformedProcedureStepStartDate, tagPerformedProcedureStepStartTime, tagPerformedProcedureStepID,
           tagPerformedProcedureStepDescription, tagCommentsOnThePerformedProcedureStep});
  AddSequence(tagPerformedProcedureCodeSequence, ProtocolCodeItem());
}

// Splits signatures into two sequences: how each code was calculated, and the signatures
// themselves.
TDICOMDigitalSignaturesMacro::TDICOMDigitalSignaturesMacro() {
  AddSequence(tagMACParametersSequence,
              CodeItem({tagMACIDNumber, tagMACCalculationTransferSyntaxUID, tagMACAlgorithm, tagDataElementsSigned}));
  // tagMACIDNumber appears in both items because it ties a signature to its calculation
  // parameters.
  auto signature = CodeItem({tagMACIDNumber, tagDigitalSignatureUID, tagDigitalSignatureDateTime, tagCertificateType,
                             tagCertificateOfSigner, tagSignature, tagCertifiedTimestampType, tagCertifiedTimestamp});
  TD::AddSequenceTo(*signature, tagDigitalSignaturePurposeCodeSequence, CodeItem());
  AddSequence(tagDigitalSignaturesSequence, std::move(signature));
}

// Lists the old plain element for other IDs as well as the sequence, which can also name an issuer
// for each.
TDICOMPatientIdentificationModule::TDICOMPatientIdentificationModule() {
  AddTags({tagPatientName, tagPatientID, tagOtherPatientIDs, tagOtherPatientNames, tagPatientBirthName,
           tagPatientMotherBirthName, tagMedicalRecordLocator});
  AddSequence(tagOtherPatientIDsSequence, OtherPatientIDItem());
  // Merged at the top level, where the issuer applies to tagPatientID.
  Merge<TDICOMIssuerOfPatientIDMacro>();
}

// Describes the person and not the identity, so name and ID are left to the identification module.
TDICOMPatientDemographicModule::TDICOMPatientDemographicModule() {
  AddTags({tagPatientBirthDate, tagPatientBirthTime, tagPatientSex, tagPatientAge, tagPatientSize, tagPatientWeight,
           tagPatientAddress, tagMilitaryRank, tagBranchOfService, tagCountryOfResidence, tagRegionOfResidence,
           tagPatientTelephoneNumbers, tagEthnicGroup, tagOccupation, tagPatientReligiousPreference,
           tagConfidentialityConstraintOnPatientDataDescription});
  AddSequence(tagPatientInsurancePlanCodeSequence, CodeItem());
  // The modifier code is nested inside the language item because it refines that one language, for
  // example by a region.
  auto language = CodeItem();
  TD::AddSequenceTo(*language, tagPatientPrimaryLanguageModifierCodeSequence, CodeItem());
  AddSequence(tagPatientPrimaryLanguageCodeSequence, std::move(language));
  AddSequence(tagPatientSizeCodeSequence, CodeItem());
  AddSpeciesAndBreed(*this);
}

// Brings together what staff should know before treating the patient, such as alerts, allergies
// and pregnancy status.
TDICOMPatientMedicalModule::TDICOMPatientMedicalModule() {
  AddTags({tagMedicalAlerts, tagAllergies, tagSmokingStatus, tagAdditionalPatientHistory, tagPregnancyStatus,
           tagLastMenstrualDate, tagPatientSexNeutered, tagSpecialNeeds, tagPatientState});
  // Starts from the reference pair and adds a title and a purpose, so a reader can tell why the
  // document matters.
  auto documents = NewItemOf<TDICOMSOPInstanceReferenceMacro>({tagDocumentTitle});
  TD::AddSequenceTo(*documents, tagPurposeOfReferenceCodeSequence, CodeItem());
  AddSequence(tagPertinentDocumentsSequence, std::move(documents));
  // One flat item names sponsor, protocol, site and subject of a trial; it needs no nested codes.
  AddSequence(tagPatientClinicalTrialParticipationSequence,
              NewItem({tagClinicalTrialSponsorName, tagClinicalTrialProtocolID, tagClinicalTrialProtocolName,
                       tagClinicalTrialSiteID, tagClinicalTrialSiteName, tagClinicalTrialSubjectID,
                       tagClinicalTrialSubjectReadingID}));
}

// Overlaps the identification and demographic modules on purpose-built elements such as name, ID,
// birth date and sex. It also records whether the identity was removed and by which method, as
// text and as a code.
TDICOMPatientModule::TDICOMPatientModule() {
  AddSequence(tagReferencedPatientSequence, ReferenceItem());
  AddTags({tagPatientName, tagPatientID, tagPatientBirthDate, tagPatientBirthTime, tagPatientSex, tagOtherPatientIDs,
           tagOtherPatientNames, tagEthnicGroup, tagPatientIdentityRemoved, tagDeidentificationMethod});
  AddSequence(tagOtherPatientIDsSequence, OtherPatientIDItem());
  AddSpeciesAndBreed(*this);
  AddSequence(tagDeidentificationMethodCodeSequence, CodeItem());
  // Same merge as in the identification module, so both name the issuer at the top level.
  Merge<TDICOMIssuerOfPatientIDMacro>();
}

// The study's physicians appear in three roles, referring, of record and reading, and each role
// has a name element here and an identification sequence below.
TDICOMGeneralStudyModule::TDICOMGeneralStudyModule() {
  AddTags({tagStudyDate, tagStudyTime, tagAccessionNumber, tagReferringPhysicianName, tagStudyDescription,
           tagPhysiciansOfRecord, tagNameOfPhysiciansReadingStudy, tagStudyInstanceUID, tagStudyID});
  // The accession number is unique only within its issuer, so the issuer travels with it.
  AddSequence(tagIssuerOfAccessionNumberSequence, DesignatorItem());
  AddSequence(tagReferringPhysicianIdentificationSequence, PersonItem());
  AddSequence(tagProcedureCodeSequence, CodeItem());
  AddSequence(tagPhysiciansOfRecordIdentificationSequence, PersonItem());
  AddSequence(tagPhysiciansReadingStudyIdentificationSequence, PersonItem());
  AddSequence(tagReferencedStudySequence, ReferenceItem());
  AddSequence(tagRequestingServiceCodeSequence, CodeItem());
  AddSequence(tagReasonForPerformedProcedureCodeSequence, CodeItem());
}

// Holds what can change from one study to the next, such as age, size and weight, which the
// demographic module lists too.
TDICOMPatientStudyModule::TDICOMPatientStudyModule() {
  AddTags({tagAdmittingDiagnosesDescription, tagPatientAge, tagPatientSize, tagPatientWeight, tagOccupation,
           tagAdditionalPatientHistory, tagPatientSexNeutered, tagAdmissionID, tagServiceEpisodeID,
           tagServiceEpisodeDescription});
  AddSequence(tagAdmittingDiagnosesCodeSequence, CodeItem());
  AddSequence(tagPatientSizeCodeSequence, CodeItem());
  // Admission and service episode IDs each get an issuer of their own, as they may come from
  // different systems.
  AddSequence(tagIssuerOfAdmissionIDSequence, DesignatorItem());
  AddSequence(tagIssuerOfServiceEpisodeIDSequence, DesignatorItem());
}

// Lists the series' own elements first, then adds the people, the request and the performed step
// around them.
TDICOMGeneralSeriesModule::TDICOMGeneralSeriesModule() {
  AddTags({tagSeriesDate, tagSeriesTime, tagModality, tagSeriesDescription, tagPerformingPhysicianName,
           tagOperatorsName, tagAnatomicalOrientationType, tagBodyPartExamined, tagProtocolName, tagPatientPosition,
           tagSeriesInstanceUID, tagSeriesNumber, tagLaterality, tagSmallestPixelValueInSeries,
           tagLargestPixelValueInSeries});
  AddSequence(tagSeriesDescriptionCodeSequence, CodeItem());
  AddSequence(tagPerformingPhysicianIdentificationSequence, PersonItem());
  AddSequence(tagOperatorIdentificationSequence, PersonItem());
  AddSequence(tagReferencedPerformedProcedureStepSequence, ReferenceItem());
  // A related series may belong to another study, so the item needs both UIDs; the purpose code
  // says how the two are related.
  auto related = NewItem({tagStudyInstanceUID, tagSeriesInstanceUID});
  TD::AddSequenceTo(*related, tagPurposeOfReferenceCodeSequence, CodeItem());
  AddSequence(tagRelatedSeriesSequence, std::move(related));
  AddSequence(tagRequestAttributesSequence, RequestAttributesItem());
  Merge<TDICOMPerformedProcedureStepSummaryMacro>();
}

// A reduced series description: all its elements and sequences also occur in the general series
// module, so a change to a shared one usually belongs in both.
TDICOMEncapsulatedDocumentSeriesModule::TDICOMEncapsulatedDocumentSeriesModule() {
  AddTags({tagModality, tagSeriesDescription, tagSeriesInstanceUID, tagSeriesNumber});
  AddSequence(tagSeriesDescriptionCodeSequence, CodeItem());
  AddSequence(tagReferencedPerformedProcedureStepSequence, ReferenceItem());
  AddSequence(tagRequestAttributesSequence, RequestAttributesItem());
  Merge<TDICOMPerformedProcedureStepSummaryMacro>();
}

// Plain elements only, describing the device that made the object, its place and its last
// calibration.
TDICOMGeneralEquipmentModule::TDICOMGeneralEquipmentModule() {
  AddTags({tagManufacturer, tagInstitutionName, tagInstitutionAddress, tagStationName, tagInstitutionalDepartmentName,
           tagManufacturerModelName, tagDeviceSerialNumber, tagGantryID, tagSoftwareVersions, tagSpatialResolution,
           tagDateOfLastCalibration, tagTimeOfLastCalibration, tagPixelPaddingValue});
}

// Separates the capture device from the general equipment by using its own maker, model and
// software elements.
TDICOMSCEquipmentModule::TDICOMSCEquipmentModule() {
  AddTags({tagModality, tagConversionType, tagSecondaryCaptureDeviceID, tagSecondaryCaptureDeviceManufacturer,
           tagSecondaryCaptureDeviceManufacturerModelName, tagSecondaryCaptureDeviceSoftwareVersions,
           tagVideoImageFormatAcquired, tagDigitalImageFormatAcquired});
}

// Carries the document itself in tagEncapsulatedDocument, with the MIME type that tells a reader
// how to open it. The sequences below give its title and class as codes and point to the objects
// it was made from.
TDICOMEncapsulatedDocumentModule::TDICOMEncapsulatedDocumentModule() {
  AddTags({tagContentDate, tagAcquisitionDateTime, tagContentTime, tagInstanceNumber, tagImageLaterality,
           tagBurnedInAnnotation, tagRecognizableVisualFeatures, tagVerificationFlag, tagHL7InstanceIdentifier,
           tagDocumentTitle, tagEncapsulatedDocument, tagMIMETypeOfEncapsulatedDocument, tagListOfMIMETypes});
  AddSequence(tagConceptCodeSequence, CodeItem());
  AddSequence(tagDocumentClassCodeSequence, CodeItem());
  AddSequence(tagSourceInstanceSequence, ReferenceItem());
}

// Holds what applies to an object of any kind: its class and instance UID, character set, time
// zone and creation data. The sequences record its later history, such as contributing devices,
// encryption, changes and signatures.
TDICOMSOPCommonModule::TDICOMSOPCommonModule() {
  AddTags({tagSpecificCharacterSet, tagInstanceCreationDate, tagInstanceCreationTime, tagInstanceCreatorUID,
           tagSOPClassUID, tagSOPInstanceUID, tagRelatedGeneralSOPClassUID, tagOriginalSpecializedSOPClassUID,
           tagTimezoneOffsetFromUTC, tagInstanceNumber, tagLongitudinalTemporalInformationModified,
           tagSOPInstanceStatus, tagSOPAuthorizationDateTime, tagSOPAuthorizationComment,
           tagAuthorizationEquipmentCertificationNumber});
  AddSequence(tagCodingSchemeIdentificationSequence,
              NewItem({tagCodingSchemeDesignator, tagCodingSchemeVersion, tagCodingSchemeUID, tagCodingSchemeRegistry,
                       tagCodingSchemeExternalID, tagCodingSchemeName, tagCodingSchemeResponsibleOrganization}));
  // Repeats the elements of the general equipment module except tagGantryID and
  // tagPixelPaddingValue, and adds operators and a time and description of the contribution.
  auto contributing = NewItem(
      {tagManufacturer, tagInstitutionName, tagInstitutionAddress, tagStationName, tagInstitutionalDepartmentName,
       tagOperatorsName, tagManufacturerModelName, tagDeviceSerialNumber, tagSoftwareVersions, tagSpatialResolution,
       tagDateOfLastCalibration, tagTimeOfLastCalibration, tagContributionDateTime, tagContributionDescription});
  TD::AddSequenceTo(*contributing, tagOperatorIdentificationSequence, PersonItem());
  TD::AddSequenceTo(*contributing, tagPurposeOfReferenceCodeSequence, CodeItem());
  AddSequence(tagContributingEquipmentSequence, std::move(contributing));
  // The UID pair alone does not locate an HL7 document, so its instance identifier and a retrieval
  // URI are added.
  AddSequence(tagHL7StructuredDocumentReferenceSequence,
              NewItemOf<TDICOMSOPInstanceReferenceMacro>({tagHL7InstanceIdentifier, tagRetrieveURI}));
  AddSequence(tagEncryptedAttributesSequence, NewItem({tagEncryptedContentTransferSyntaxUID, tagEncryptedContent}));
  // The Modified Attributes Sequence is the one sequence left without an item.
  AddSequence(tagOriginalAttributesSequence,
              NewItem({tagModifiedAttributesSequence, tagAttributeModificationDateTime, tagModifyingSystem,
                       tagSourceOfPreviousValues, tagReasonForTheAttributeModification}));
  // Puts the two signature sequences at the top level of the object.
  Merge<TDICOMDigitalSignaturesMacro>();
}

// Names overlap between the modules: tagModality comes from three of them and tagInstanceNumber
// from two, so the merge meets elements that are already there. The patient, patient medical and
// patient study modules are not part of this data set.
TEncapsulatedPDFDataset::TEncapsulatedPDFDataset() {
  Merge<TDICOMPatientIdentificationModule>();
  Merge<TDICOMPatientDemographicModule>();
  Merge<TDICOMGeneralStudyModule>();
  Merge<TDICOMGeneralSeriesModule>();
  // Adds no name that the general series module above lacks.
  Merge<TDICOMEncapsulatedDocumentSeriesModule>();
  Merge<TDICOMGeneralEquipmentModule>();
  Merge<TDICOMSCEquipmentModule>();
  Merge<TDICOMEncapsulatedDocumentModule>();
  Merge<TDICOMSOPCommonModule>();
}

}  // namespace vexo
