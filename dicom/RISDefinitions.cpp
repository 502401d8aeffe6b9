/*
 * Builds the attribute definitions of the RIS records in their constructors. Apart from the
 * patient definition, which merges module templates, each one collects text lines in a local
 * TTagLines, one line per attribute with its nesting depth, and passes them to Build, which
 * creates the elements. The helpers return the collector so that calls chain, and the order of the
 * calls is the order of the lines. That order sets both the top level order and which sequence a
 * nested attribute belongs to, so a moved call can change the structure.
 */
#include "dicom/RISDefinitions.h"

#include "dicom/DicomTags.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Lines for BuildDatasetFromTagList, with the shapes of the items the
// definitions share.
class TTagLines {
 public:
  // A line belongs to the nearest earlier line that is one level shallower. Depth is not
  // remembered between calls; each call states it in full.
  std::vector<std::string> Lines;

  TTagLines& Tag(int depth, uint32_t tag) {
    // One '>' per level, then group and element in four hex digits each: depth 2 with tag
    // 0x00080100 gives ">>(0008,0100)". The depth must not be negative, since it is cast to an
    // unsigned repeat count.
    Lines.push_back(std::string(static_cast<size_t>(depth), '>') +
                    Format("(%.4X,%.4X)", static_cast<unsigned>(tag >> 16), static_cast<unsigned>(tag & 0xFFFF)));
    return *this;
  }
  TTagLines& Tags(int depth, std::initializer_list<uint32_t> tags) {
    // All tags become siblings at the same depth, in list order; an empty list adds nothing.
    for (uint32_t tag : tags) Tag(depth, tag);
    return *this;
  }
  // Code Value, Coding Scheme Designator, Coding Scheme Version, Code Meaning.
  TTagLines& BasicCode(int depth) {
    // Adds no sequence line of its own, so the caller must have opened a sequence one level up.
    return Tags(depth, {tagCodeValue, tagCodingSchemeDesignator, tagCodingSchemeVersion, tagCodeMeaning});
  }
  // The depth given is that of the sequence; its content goes one deeper. CodeSeq(1, tag) adds one
  // line with ">" and four with ">>".
  TTagLines& CodeSeq(int depth, uint32_t tag) { return Tag(depth, tag).BasicCode(depth + 1); }
  TTagLines& DesignatorSeq(int depth, uint32_t tag) {
    return Tag(depth, tag).Tags(depth + 1, {tagLocalNamespaceEntityID, tagUniversalEntityID, tagUniversalEntityIDType});
  }
  TTagLines& PersonSeq(int depth, uint32_t tag) {
    // Adds 15 lines: the sequence, four plain attributes and two code sequences of five lines
    // each. The codes end up two levels below the given depth, so PersonSeq(1, tag) reaches depth
    // 3.
    Tag(depth, tag)
        .Tags(depth + 1, {tagInstitutionName, tagInstitutionAddress, tagPersonAddress, tagPersonTelephoneNumbers});
    return CodeSeq(depth + 1, tagInstitutionCodeSequence).CodeSeq(depth + 1, tagPersonIdentificationCodeSequence);
  }
  TTagLines& ReferenceSeq(int depth, uint32_t tag) {
    return Tag(depth, tag).Tags(depth + 1, {tagReferencedSOPClassUID, tagReferencedSOPInstanceUID});
  }
  // The elements of a content item at this depth.
  TTagLines& Content(int depth) {
    // Like BasicCode, this expects the enclosing sequence to be open already. The depth is that of
    // the content attributes themselves, and their nested references and codes go one deeper.
    Tag(depth, tagReferencedSOPSequence)
        .Tags(depth + 1, {tagReferencedSOPClassUID, tagReferencedSOPInstanceUID, tagReferencedFrameNumber,
                          tagReferencedSegmentNumber});
    CodeSeq(depth, tagMeasurementUnitsCodeSequence).Tag(depth, tagValueType).CodeSeq(depth, tagConceptNameCodeSequence);
    Tags(depth, {tagDateTime, tagDate, tagTime, tagPersonName, tagUID, tagTextValue});
    return CodeSeq(depth, tagConceptCodeSequence).Tag(depth, tagNumericValue);
  }
  TTagLines& ContentSeq(int depth, uint32_t tag) { return Tag(depth, tag).Content(depth + 1); }
  TTagLines& ProtocolSeq(int depth, uint32_t tag) {
    // The codes and the context sequence are siblings. With depth 1 they sit at 2, the context's
    // content item at 3, and the modifier sequence also at 3, as part of that content item, with
    // its own content at 4.
    Tag(depth, tag).BasicCode(depth + 1).Tag(depth + 1, tagProtocolContextSequence).Content(depth + 2);
    return ContentSeq(depth + 2, tagContentItemModifierSequence);
  }
};

void Build(TDicomDataset& dataset, const TTagLines& lines) {
  // Sorting is switched off before any element is added, so the top level keeps the order of the
  // lines.
  dataset.SetSorted(false);
  BuildDatasetFromTagList(lines.Lines, dataset);
}

}  // namespace

TRISPatientDefDataset::TRISPatientDefDataset() {
  // The base class constructor has already run, so these add to the patient identification
  // attributes. Sorting is left alone here, unlike in Build.
  AddTags({tagSpecificCharacterSet});
  Merge<TDICOMPatientDemographicModule>();
  Merge<TDICOMPatientMedicalModule>();
}

TRISVisitDefDataset::TRISVisitDefDataset() {
  TTagLines l;
  l.Tags(0, {tagSpecificCharacterSet, tagInstitutionName, tagInstitutionAddress})
      .CodeSeq(0, tagInstitutionCodeSequence);
  l.Tag(0, tagAdmissionID)
      .DesignatorSeq(0, tagIssuerOfAdmissionIDSequence)
      .Tag(0, tagServiceEpisodeID)
      .DesignatorSeq(0, tagIssuerOfServiceEpisodeIDSequence);
  l.Tags(0, {tagVisitStatusID, tagCurrentPatientLocation, tagPatientInstitutionResidence, tagVisitComments,
             tagReferringPhysicianName, tagReferringPhysicianAddress, tagReferringPhysicianTelephoneNumbers});
  // The identification sequence follows the physician's name and contact fields at the same depth;
  // it does not contain them.
  l.PersonSeq(0, tagReferringPhysicianIdentificationSequence)
      .Tag(0, tagAdmittingDiagnosesDescription)
      .CodeSeq(0, tagAdmittingDiagnosesCodeSequence);
  l.Tags(0, {tagRouteOfAdmissions, tagAdmittingDate, tagAdmittingTime, tagDischargeDate, tagDischargeTime});
  Build(*this, l);
}

TRISServiceEpisodeDefDataset::TRISServiceEpisodeDefDataset() {
  TTagLines l;
  l.Tags(0, {tagSpecificCharacterSet, tagServiceEpisodeID})
      .DesignatorSeq(0, tagIssuerOfServiceEpisodeIDSequence)
      .Tag(0, tagServiceEpisodeDescription);
  Build(*this, l);
}

TRISImgServRequestDefDataset::TRISImgServRequestDefDataset() {
  TTagLines l;
  // The requesting and the referring physician each get a name followed by an identification
  // sequence. The same inner attributes appear twice, but under different parents, so they do not
  // collide.
  l.Tags(0, {tagSpecificCharacterSet, tagServiceEpisodeID, tagImagingServiceRequestComments, tagRequestingPhysician})
      .PersonSeq(0, tagRequestingPhysicianIdentificationSequence);
  l.Tag(0, tagReferringPhysicianName)
      .PersonSeq(0, tagReferringPhysicianIdentificationSequence)
      .Tag(0, tagRequestingService)
      .CodeSeq(0, tagRequestingServiceCodeSequence);
  l.Tag(0, tagAccessionNumber)
      .DesignatorSeq(0, tagIssuerOfAccessionNumberSequence)
      .Tags(0, {tagIssueDateOfImagingServiceRequest, tagIssueTimeOfImagingServiceRequest,
                tagPlacerOrderNumberImagingServiceRequest});
  // Each order number is paired with a sequence naming who assigned it, at the same depth.
  l.DesignatorSeq(0, tagOrderPlacerIdentifierSequence)
      .Tag(0, tagFillerOrderNumberImagingServiceRequest)
      .DesignatorSeq(0, tagOrderFillerIdentifierSequence);
  l.Tags(0, {tagOrderEnteredBy, tagOrderEntererLocation, tagOrderCallbackPhoneNumber})
      .DesignatorSeq(0, tagIssuerOfAdmissionIDSequence);
  Build(*this, l);
}

TRISRequestProcDefDataset::TRISRequestProcDefDataset() {
  TTagLines l;
  l.Tags(0, {tagSpecificCharacterSet, tagAccessionNumber, tagAdmissionID, tagRequestedProcedureID,
             tagReasonForTheRequestedProcedure, tagRequestedProcedureComments});
  // The study UID, date and time after the two code sequences are at depth 0 again, so they belong
  // to the procedure and not to a code item.
  l.CodeSeq(0, tagReasonForRequestedProcedureCodeSequence)
      .CodeSeq(0, tagRequestedProcedureCodeSequence)
      .Tags(0, {tagStudyInstanceUID, tagStudyDate, tagStudyTime});
  l.ReferenceSeq(0, tagReferencedStudySequence);
  l.Tags(0, {tagRequestedProcedureDescription, tagRequestedProcedurePriority, tagPatientTransportArrangements,
             tagRequestedProcedureLocation, tagConfidentialityCode, tagReportingPriority,
             tagNamesOfIntendedRecipientsOfResults});
  l.PersonSeq(0, tagIntendedRecipientsOfResultsIdentificationSequence).Tag(0, tagStudyDescription);
  Build(*this, l);
}

TRISSchedProcStepDefDataset::TRISSchedProcStepDefDataset() {
  TTagLines l;
  // Opens the step item. Everything at depth 1 or deeper up to the specimen sequence goes into it,
  // so a depth 0 line added in between would take over the attributes after it.
  l.Tags(0, {tagSpecificCharacterSet, tagRequestedProcedureID}).Tag(0, tagScheduledProcedureStepSequence);
  l.Tags(1,
         {tagModality, tagAnatomicalOrientationType, tagRequestedContrastAgent, tagScheduledStationAETitle,
          tagScheduledProcedureStepStartDate, tagScheduledProcedureStepStartTime, tagScheduledProcedureStepEndDate,
          tagScheduledProcedureStepEndTime, tagScheduledPerformingPhysicianName, tagScheduledProcedureStepDescription});
  // The step ID after this call returns to depth 1, which ends the protocol's nested content, down
  // to depth 4.
  l.ProtocolSeq(1, tagScheduledProtocolCodeSequence)
      .Tag(1, tagScheduledProcedureStepID)
      .PersonSeq(1, tagScheduledPerformingPhysicianIdentificationSequence);
  l.Tags(1, {tagScheduledStationName, tagScheduledProcedureStepLocation, tagPreMedication,
             tagScheduledProcedureStepStatus, tagCommentsOnTheScheduledProcedureStep});
  // Back at depth 0: specimens are a sequence beside the scheduled step, not inside it.
  l.Tag(0, tagScheduledSpecimenSequence)
      .Tag(1, tagContainerIdentifier)
      .DesignatorSeq(1, tagIssuerOfTheContainerIdentifierSequence);
  // Alternate identifiers repeat the container's identifier and issuer one level deeper, under
  // their own sequence.
  l.Tag(1, tagAlternateContainerIdentifierSequence)
      .Tag(2, tagContainerIdentifier)
      .DesignatorSeq(2, tagIssuerOfTheContainerIdentifierSequence);
  l.CodeSeq(1, tagContainerTypeCodeSequence).Tag(1, tagContainerDescription);
  // The component attributes continue at depth 2 in the later Tags call; the component type codes
  // between them are at depth 3 and do not close the item.
  l.Tag(1, tagContainerComponentSequence)
      .Tags(2, {tagManufacturer, tagManufacturerModelName})
      .CodeSeq(2, tagContainerComponentTypeCodeSequence);
  l.Tags(2, {tagContainerComponentThickness, tagContainerComponentWidth, tagContainerComponentMaterial,
             tagContainerComponentID, tagContainerComponentLength, tagContainerComponentDiameter,
             tagContainerComponentDescription});
  // The anatomic structure is itself a code, so its four code attributes are written directly at
  // depth 3, with the modifier sequence beside them and the modifier codes at 4.
  l.Tag(1, tagSpecimenDescriptionSequence)
      .Tag(2, tagPrimaryAnatomicStructureSequence)
      .BasicCode(3)
      .CodeSeq(3, tagPrimaryAnatomicStructureModifierSequence);
  l.Tags(2, {tagSpecimenIdentifier, tagSpecimenUID})
      .DesignatorSeq(2, tagIssuerOfTheSpecimenIdentifierSequence)
      .CodeSeq(2, tagSpecimenTypeCodeSequence);
  // The preparation sequence holds no plain attributes, only the step content sequence at depth 3,
  // whose content starts at 4. The localization sequence that follows is back at 2, within the
  // same specimen.
  l.Tags(2, {tagSpecimenShortDescription, tagSpecimenDetailedDescription})
      .Tag(2, tagSpecimenPreparationSequence)
      .ContentSeq(3, tagSpecimenPreparationStepContentItemSequence);
  l.ContentSeq(2, tagSpecimenLocalizationContentItemSequence);
  Build(*this, l);
}

TRISMPPSDefDataset::TRISMPPSDefDataset() {
  TTagLines l;
  l.Tags(0, {tagSpecificCharacterSet, tagSOPClassUID, tagSOPInstanceUID, tagPatientName, tagPatientID,
             tagIssuerOfPatientID});
  // The issuer's qualifiers stay in one item: plain identifiers, the facility, and then the
  // jurisdiction and department codes, all at depth 1.
  l.Tag(0, tagIssuerOfPatientIDQualifiersSequence)
      .Tags(1, {tagUniversalEntityID, tagUniversalEntityIDType, tagIdentifierTypeCode})
      .DesignatorSeq(1, tagAssigningFacilitySequence);
  l.CodeSeq(1, tagAssigningJurisdictionCodeSequence).CodeSeq(1, tagAssigningAgencyOrDepartmentCodeSequence);
  l.Tags(0, {tagPatientBirthDate, tagPatientSex})
      .ReferenceSeq(0, tagReferencedPatientSequence)
      .Tag(0, tagServiceEpisodeID);
  l.DesignatorSeq(0, tagIssuerOfServiceEpisodeIDSequence).Tag(0, tagServiceEpisodeDescription);
  // Opens the item that ties the performed step to its request. It carries the study, procedure,
  // step and order identifiers at depth 1 and ends with the performed station fields at depth 0.
  l.Tag(0, tagScheduledStepAttributesSequence)
      .Tag(1, tagAccessionNumber)
      .DesignatorSeq(1, tagIssuerOfAccessionNumberSequence)
      .ReferenceSeq(1, tagReferencedStudySequence);
  l.Tags(1, {tagStudyInstanceUID, tagRequestedProcedureDescription})
      .CodeSeq(1, tagRequestedProcedureCodeSequence)
      .Tag(1, tagScheduledProcedureStepDescription)
      .ProtocolSeq(1, tagScheduledProtocolCodeSequence);
  l.Tag(1, tagScheduledProcedureStepID)
      .DesignatorSeq(1, tagOrderPlacerIdentifierSequence)
      .DesignatorSeq(1, tagOrderFillerIdentifierSequence);
  l.Tags(1, {tagRequestedProcedureID, tagPlacerOrderNumberImagingServiceRequest,
             tagFillerOrderNumberImagingServiceRequest});
  // From here on the attributes describe what was performed and stand at the top level.
  l.Tags(0,
         {tagPerformedStationAETitle, tagPerformedStationName, tagPerformedLocation, tagPerformedProcedureStepStartDate,
          tagPerformedProcedureStepStartTime, tagPerformedProcedureStepID, tagPerformedProcedureStepEndDate,
          tagPerformedProcedureStepEndTime, tagPerformedProcedureStepStatus, tagPerformedProcedureStepDescription,
          tagCommentsOnThePerformedProcedureStep, tagPerformedProcedureTypeDescription});
  l.CodeSeq(0, tagProcedureCodeSequence)
      .CodeSeq(0, tagReasonForPerformedProcedureCodeSequence)
      .CodeSeq(0, tagPerformedProcedureStepDiscontinuationReasonCodeSequence);
  l.Tags(0, {tagModality, tagStudyID}).ProtocolSeq(0, tagPerformedProtocolCodeSequence);
  // Opens the item of one performed series, which runs until the anatomic region sequence.
  l.Tag(0, tagPerformedSeriesSequence)
      .Tags(1, {tagRetrieveAETitle, tagSeriesDescription})
      .CodeSeq(1, tagSeriesDescriptionCodeSequence);
  l.Tag(1, tagPerformingPhysicianName)
      .PersonSeq(1, tagPerformingPhysicianIdentificationSequence)
      .Tag(1, tagOperatorsName)
      .PersonSeq(1, tagOperatorIdentificationSequence);
  // Images are at depth 1 within the series, their references at 2, and the specimens shown in an
  // image at 3.
  l.Tag(1, tagReferencedImageSequence)
      .Tags(2, {tagReferencedSOPClassUID, tagReferencedSOPInstanceUID, tagContainerIdentifier})
      .Tag(2, tagSpecimenDescriptionSequence);
  l.Tags(3, {tagSpecimenIdentifier, tagSpecimenUID});
  // Returning to depth 1 leaves the image item but stays in the series.
  l.Tags(1, {tagProtocolName, tagSeriesInstanceUID})
      .ReferenceSeq(1, tagReferencedNonImageCompositeSOPInstanceSequence)
      .Tag(1, tagArchiveRequested);
  l.CodeSeq(0, tagAnatomicStructureSpaceOrRegionSequence);
  l.Tags(0, {tagTotalTimeOfFluoroscopy, tagTotalNumberOfExposures, tagDistanceSourceToDetector,
             tagDistanceSourceToEntrance, tagEntranceDose, tagEntranceDoseInmGy, tagExposedArea,
             tagImageAndFluoroscopyAreaDoseProduct, tagCommentsOnRadiationDose});
  // The radiation dose comment is listed at the top level and again here; the second belongs to a
  // single exposure, so the two are separate elements.
  l.Tag(0, tagExposureDoseSequence)
      .Tags(1, {tagKVP, tagExposureTime, tagRadiationMode, tagFilterType, tagFilterMaterial, tagXRayTubeCurrentInuA,
                tagCommentsOnRadiationDose});
  l.CodeSeq(0, tagBillingProcedureStepSequence);
  l.Tag(0, tagFilmConsumptionSequence).Tags(1, {tagMediumType, tagFilmSizeID, tagNumberOfFilms});
  l.Tag(0, tagBillingSuppliesAndDevicesSequence)
      .Tag(1, tagQuantitySequence)
      .BasicCode(2)
      .Tags(2, {tagQuantity, tagMeasuringUnitsSequence});
  // Depth 1 makes the billing item a sibling of the quantity sequence, inside the same supplies
  // item.
  l.CodeSeq(1, tagBillingItemSequence);
  Build(*this, l);
}

}  // namespace vexo
