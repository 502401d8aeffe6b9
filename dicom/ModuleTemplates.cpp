#include "dicom/ModuleTemplates.h"

namespace vexo {

namespace {

using TD = TDefinedDicomDataset;

std::unique_ptr<TDicomDataset> CodeItem(std::initializer_list<uint32_t> tags = {}) {
  return NewItemOf<TDICOMCodeSequenceMacro>(tags);
}
std::unique_ptr<TDicomDataset> DesignatorItem() { return NewItemOf<TDICOMHL7v2HierarchicDesignatorMacro>(); }
std::unique_ptr<TDicomDataset> ReferenceItem() { return NewItemOf<TDICOMSOPInstanceReferenceMacro>(); }
std::unique_ptr<TDicomDataset> PersonItem() { return NewItemOf<TDICOMPersonIdentificationMacro>(); }

// A code item with the Protocol Context Sequence, whose item holds the code, a
// Content Item Modifier Sequence and the content item elements.
std::unique_ptr<TDicomDataset> ProtocolCodeItem() {
  auto context = CodeItem();
  TD::AddSequenceTo(*context, 0x00400441, NewItemOf<TDICOMContentItemMacro>());
  TD::MergeInto<TDICOMContentItemMacro>(*context);
  auto item = CodeItem();
  TD::AddSequenceTo(*item, 0x00400440, std::move(context));
  return item;
}

// Other Patient IDs Sequence item of the patient modules.
std::unique_ptr<TDicomDataset> OtherPatientIDItem() {
  auto item = NewItem({0x00100020, 0x00100022});
  TD::MergeInto<TDICOMIssuerOfPatientIDMacro>(*item);
  return item;
}

// Patient Breed, Species and Breed Registration sequences shared by two patient modules.
void AddSpeciesAndBreed(TDicomDataset& ds) {
  TD::AddTagsTo(ds, {0x00102201, 0x00102292, 0x00102297, 0x00102298, 0x00102299, 0x00104000});
  TD::AddSequenceTo(ds, 0x00102202, CodeItem());
  TD::AddSequenceTo(ds, 0x00102293, CodeItem());
  auto registration = NewItem({0x00102295});
  TD::AddSequenceTo(*registration, 0x00102296, CodeItem());
  TD::AddSequenceTo(ds, 0x00102294, std::move(registration));
}

std::unique_ptr<TDicomDataset> RequestAttributesItem() { return NewItemOf<TDICOMRequestAttributesMacro>(); }

}  // namespace

TDICOMCodeSequenceMacro::TDICOMCodeSequenceMacro() {
  AddTags({0x00080100, 0x00080102, 0x00080103, 0x00080104, 0x00080105, 0x00080106, 0x00080107, 0x0008010B,
           0x0008010D, 0x0008010F, 0x00080117});
}

TDICOMSOPInstanceReferenceMacro::TDICOMSOPInstanceReferenceMacro() { AddTags({0x00081150, 0x00081155}); }

TDICOMHL7v2HierarchicDesignatorMacro::TDICOMHL7v2HierarchicDesignatorMacro() {
  AddTags({0x00400031, 0x00400032, 0x00400033});
}

TDICOMIssuerOfPatientIDMacro::TDICOMIssuerOfPatientIDMacro() {
  AddTags({0x00100021});
  auto qualifiers = NewItem({0x00400032, 0x00400033, 0x00400035});
  TD::AddSequenceTo(*qualifiers, 0x00400036, DesignatorItem());
  TD::AddSequenceTo(*qualifiers, 0x00400039, CodeItem());
  TD::AddSequenceTo(*qualifiers, 0x0040003A, CodeItem());
  AddSequence(0x00100024, std::move(qualifiers));
}

TDICOMPersonIdentificationMacro::TDICOMPersonIdentificationMacro() {
  AddTags({0x00080080, 0x00080081, 0x00401102, 0x00401103});
  AddSequence(0x00080082, CodeItem());
  AddSequence(0x00401101, CodeItem());
}

TDICOMContentItemMacro::TDICOMContentItemMacro() {
  auto referenced = CodeItem({0x00081160, 0x0062000B});
  TD::MergeInto<TDICOMSOPInstanceReferenceMacro>(*referenced);
  AddSequence(0x00081199, std::move(referenced));
  AddSequence(0x004008EA, CodeItem());
  AddTags({0x0040A040, 0x0040A120, 0x0040A121, 0x0040A122, 0x0040A123, 0x0040A124, 0x0040A160, 0x0040A30A});
  AddSequence(0x0040A043, CodeItem());
  AddSequence(0x0040A168, CodeItem());
}

TDICOMRequestAttributesMacro::TDICOMRequestAttributesMacro() {
  AddTags({0x00080050, 0x0020000D, 0x00321060, 0x00400007, 0x00400009, 0x00401001, 0x00401002});
  AddSequence(0x00080051, DesignatorItem());
  AddSequence(0x00081110, ReferenceItem());
  AddSequence(0x00321064, CodeItem());
  AddSequence(0x00400008, ProtocolCodeItem());
  AddSequence(0x0040100A, CodeItem());
}

TDICOMPerformedProcedureStepSummaryMacro::TDICOMPerformedProcedureStepSummaryMacro() {
  AddTags({0x00400244, 0x00400245, 0x00400253, 0x00400254, 0x00400280});
  AddSequence(0x0040A372, ProtocolCodeItem());
}

TDICOMDigitalSignaturesMacro::TDICOMDigitalSignaturesMacro() {
  AddSequence(0x4FFE0001, CodeItem({0x04000005, 0x04000010, 0x04000015, 0x04000020}));
  auto signature = CodeItem(
      {0x04000005, 0x04000100, 0x04000105, 0x04000110, 0x04000115, 0x04000120, 0x04000305, 0x04000310});
  TD::AddSequenceTo(*signature, 0x04000401, CodeItem());
  AddSequence(0xFFFAFFFA, std::move(signature));
}

TDICOMPatientIdentificationModule::TDICOMPatientIdentificationModule() {
  AddTags({0x00100010, 0x00100020, 0x00101000, 0x00101001, 0x00101005, 0x00101060, 0x00101090});
  AddSequence(0x00101002, OtherPatientIDItem());
  Merge<TDICOMIssuerOfPatientIDMacro>();
}

TDICOMPatientDemographicModule::TDICOMPatientDemographicModule() {
  AddTags({0x00100030, 0x00100032, 0x00100040, 0x00101010, 0x00101020, 0x00101030, 0x00101040, 0x00101080,
           0x00101081, 0x00102150, 0x00102152, 0x00102154, 0x00102160, 0x00102180, 0x001021F0, 0x00403001});
  AddSequence(0x00100050, CodeItem());
  auto language = CodeItem();
  TD::AddSequenceTo(*language, 0x00100102, CodeItem());
  AddSequence(0x00100101, std::move(language));
  AddSequence(0x00101021, CodeItem());
  AddSpeciesAndBreed(*this);
}

TDICOMPatientMedicalModule::TDICOMPatientMedicalModule() {
  AddTags({0x00102000, 0x00102110, 0x001021A0, 0x001021B0, 0x001021C0, 0x001021D0, 0x00102203, 0x00380050,
           0x00380500});
  auto documents = NewItemOf<TDICOMSOPInstanceReferenceMacro>({0x00420010});
  TD::AddSequenceTo(*documents, 0x0040A170, CodeItem());
  AddSequence(0x00380100, std::move(documents));
  AddSequence(0x00380502,
              NewItem({0x00120010, 0x00120020, 0x00120021, 0x00120030, 0x00120031, 0x00120040, 0x00120042}));
}

TDICOMPatientModule::TDICOMPatientModule() {
  AddSequence(0x00081120, ReferenceItem());
  AddTags({0x00100010, 0x00100020, 0x00100030, 0x00100032, 0x00100040, 0x00101000, 0x00101001, 0x00102160,
           0x00120062, 0x00120063});
  AddSequence(0x00101002, OtherPatientIDItem());
  AddSpeciesAndBreed(*this);
  AddSequence(0x00120064, CodeItem());
  Merge<TDICOMIssuerOfPatientIDMacro>();
}

TDICOMGeneralStudyModule::TDICOMGeneralStudyModule() {
  AddTags({0x00080020, 0x00080030, 0x00080050, 0x00080090, 0x00081030, 0x00081048, 0x00081060, 0x0020000D,
           0x00200010});
  AddSequence(0x00080051, DesignatorItem());
  AddSequence(0x00080096, PersonItem());
  AddSequence(0x00081032, CodeItem());
  AddSequence(0x00081049, PersonItem());
  AddSequence(0x00081062, PersonItem());
  AddSequence(0x00081110, ReferenceItem());
  AddSequence(0x00321034, CodeItem());
  AddSequence(0x00401012, CodeItem());
}

TDICOMPatientStudyModule::TDICOMPatientStudyModule() {
  AddTags({0x00081080, 0x00101010, 0x00101020, 0x00101030, 0x00102180, 0x001021B0, 0x00102203, 0x00380010,
           0x00380060, 0x00380062});
  AddSequence(0x00081084, CodeItem());
  AddSequence(0x00101021, CodeItem());
  AddSequence(0x00380014, DesignatorItem());
  AddSequence(0x00380064, DesignatorItem());
}

TDICOMGeneralSeriesModule::TDICOMGeneralSeriesModule() {
  AddTags({0x00080021, 0x00080031, 0x00080060, 0x0008103E, 0x00081050, 0x00081070, 0x00102210, 0x00180015,
           0x00181030, 0x00185100, 0x0020000E, 0x00200011, 0x00200060, 0x00280108, 0x00280109});
  AddSequence(0x0008103F, CodeItem());
  AddSequence(0x00081052, PersonItem());
  AddSequence(0x00081072, PersonItem());
  AddSequence(0x00081111, ReferenceItem());
  auto related = NewItem({0x0020000D, 0x0020000E});
  TD::AddSequenceTo(*related, 0x0040A170, CodeItem());
  AddSequence(0x00081250, std::move(related));
  AddSequence(0x00400275, RequestAttributesItem());
  Merge<TDICOMPerformedProcedureStepSummaryMacro>();
}

TDICOMEncapsulatedDocumentSeriesModule::TDICOMEncapsulatedDocumentSeriesModule() {
  AddTags({0x00080060, 0x0008103E, 0x0020000E, 0x00200011});
  AddSequence(0x0008103F, CodeItem());
  AddSequence(0x00081111, ReferenceItem());
  AddSequence(0x00400275, RequestAttributesItem());
  Merge<TDICOMPerformedProcedureStepSummaryMacro>();
}

TDICOMGeneralEquipmentModule::TDICOMGeneralEquipmentModule() {
  AddTags({0x00080070, 0x00080080, 0x00080081, 0x00081010, 0x00081040, 0x00081090, 0x00181000, 0x00181008,
           0x00181020, 0x00181050, 0x00181200, 0x00181201, 0x00280120});
}

TDICOMSCEquipmentModule::TDICOMSCEquipmentModule() {
  AddTags({0x00080060, 0x00080064, 0x00181010, 0x00181016, 0x00181018, 0x00181019, 0x00181022, 0x00181023});
}

TDICOMEncapsulatedDocumentModule::TDICOMEncapsulatedDocumentModule() {
  AddTags({0x00080023, 0x0008002A, 0x00080033, 0x00200013, 0x00200062, 0x00280301, 0x00280302, 0x0040A493,
           0x0040E001, 0x00420010, 0x00420011, 0x00420012, 0x00420014});
  AddSequence(0x0040A168, CodeItem());
  AddSequence(0x0040E008, CodeItem());
  AddSequence(0x00420013, ReferenceItem());
}

TDICOMSOPCommonModule::TDICOMSOPCommonModule() {
  AddTags({0x00080005, 0x00080012, 0x00080013, 0x00080014, 0x00080016, 0x00080018, 0x0008001A, 0x0008001B,
           0x00080201, 0x00200013, 0x00280303, 0x01000410, 0x01000420, 0x01000424, 0x01000426});
  AddSequence(0x00080110, NewItem({0x00080102, 0x00080103, 0x0008010C, 0x00080112, 0x00080114, 0x00080115,
                                   0x00080116}));
  auto contributing = NewItem({0x00080070, 0x00080080, 0x00080081, 0x00081010, 0x00081040, 0x00081070, 0x00081090,
                               0x00181000, 0x00181020, 0x00181050, 0x00181200, 0x00181201, 0x0018A002, 0x0018A003});
  TD::AddSequenceTo(*contributing, 0x00081072, PersonItem());
  TD::AddSequenceTo(*contributing, 0x0040A170, CodeItem());
  AddSequence(0x0018A001, std::move(contributing));
  AddSequence(0x0040A390, NewItemOf<TDICOMSOPInstanceReferenceMacro>({0x0040E001, 0x0040E010}));
  AddSequence(0x04000500, NewItem({0x04000510, 0x04000520}));
  // The Modified Attributes Sequence is the one sequence left without an item.
  AddSequence(0x04000561, NewItem({0x04000550, 0x04000562, 0x04000563, 0x04000564, 0x04000565}));
  Merge<TDICOMDigitalSignaturesMacro>();
}

TEncapsulatedPDFDataset::TEncapsulatedPDFDataset() {
  Merge<TDICOMPatientIdentificationModule>();
  Merge<TDICOMPatientDemographicModule>();
  Merge<TDICOMGeneralStudyModule>();
  Merge<TDICOMGeneralSeriesModule>();
  Merge<TDICOMEncapsulatedDocumentSeriesModule>();
  Merge<TDICOMGeneralEquipmentModule>();
  Merge<TDICOMSCEquipmentModule>();
  Merge<TDICOMEncapsulatedDocumentModule>();
  Merge<TDICOMSOPCommonModule>();
}

}  // namespace vexo
