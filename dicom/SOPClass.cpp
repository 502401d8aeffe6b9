// The rows of the SOP class lists and the modality list, in the order the
// services rely on (first match wins; the client offers storage rows 1 to 127).

#include "dicom/SOPClass.h"

namespace vexo {

namespace {

// One compile-time row of the storage table. It holds only pointers to string literals and plain
// values, so the table needs no run-time construction and is ready even when a list is first asked
// for while other static objects are still being initialised. Add later copies the text into the
// list's own row.
struct StorageRow {
  const char* uid;
  const char* name;
  // Set by hand for each row and not derived from the name. RT Image Storage is mtRT, not mtImage,
  // and the multi-frame secondary capture classes are mtVideo while Ultrasound Multi-frame Image
  // Storage is mtImage. Code that picks out rows by media type has to allow for this.
  TMediaType media;
  // This flag, not the text of the name, is what ClientStorageOffer tests. Pull Print Request SOP
  // Class is flagged although its name does not say retired, so a change to the name alone has no
  // effect on what is offered.
  bool retired;
  // True for the block of rows that closes the table and false for the rows before it. It cannot
  // be worked out from the UID prefix, because the first private row has a UID under
  // 1.2.840.10008, the root of the standard's own UIDs.
  bool isPrivate;
};

const StorageRow kStorageRows[] = {
    {"1.2.840.10008.5.1.1.29", "Hardcopy Grayscale Image (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.1.30", "Hardcopy Color Image Storage SOP Class", mtImage, false, false},
    {"1.2.840.10008.5.1.1.31", "Pull Print Request SOP Class", mtOther, true, false},
    {"1.2.840.10008.5.1.1.32", "Pull Stored Print Management Meta SOP Class", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.1", "Computed Radiography Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.1.1", "Digital X-Ray Image Storage - For Presentation", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.1.1.1", "Digital X-Ray Image Storage - For Processing", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.1.2", "Digital Mammography X-Ray Image Storage - For Presentation", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.1.2.1", "Digital Mammography X-Ray Image Storage - For Processing", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.1.3", "Digital Intra-oral X-Ray Image Storage - For Presentation", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.1.3.1", "Digital Intra-oral X-Ray Image Storage - For Processing", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.2", "CT Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.2.1", "Enhanced CT Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.2.2", "Legacy Converted Enhanced CT Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.3", "Ultrasound Multi-frame Image Storage (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.4.1.1.3.1", "Ultrasound Multi-frame Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.4", "MR Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.4.1", "Enhanced MR Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.4.2", "MR Spectroscopy Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.4.3", "Enhanced MR Color Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.4.4", "Legacy Converted Enhanced MR Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.5", "Nuclear Medicine Image Storage (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.4.1.1.6", "Ultrasound Image Storage (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.4.1.1.6.1", "Ultrasound Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.6.2", "Enhanced US Volume", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.7", "Secondary Capture Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.7.1", "Multi-frame Single Bit Secondary", mtVideo, false, false},
    {"1.2.840.10008.5.1.4.1.1.7.2", "Multi-frame Grayscale Byte Secondary Capture Image Storage", mtVideo, false, false},
    {"1.2.840.10008.5.1.4.1.1.7.3", "Multi-frame Grayscale Word Secondary Capture Image Storage", mtVideo, false, false},
    {"1.2.840.10008.5.1.4.1.1.7.4", "Multi-frame True Color Secondary Capture Image Storage", mtVideo, false, false},
    {"1.2.840.10008.5.1.4.1.1.8", "Standalone Overlay Storage (Retired)", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.9", "Standalone Curve Storage (Retired)", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.9.1", "Waveform Storage - Trial (Retired)", mtWaveForm, true, false},
    {"1.2.840.10008.5.1.4.1.1.9.1.1", "12-lead ECG Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.1.2", "General ECG Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.1.3", "Ambulatory ECG Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.2.1", "Hemodynamic Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.3.1", "Cardiac Electrophysiology Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.4.1", "Basic Voice Audio Waveform Storage", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.4.2", "General Audio Waveform", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.5.1", "Arterial Pulse Waveform", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.9.6.1", "Respiratory Waveform", mtWaveForm, false, false},
    {"1.2.840.10008.5.1.4.1.1.10", "Standalone Modality LUT Storage (Retired)", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.11", "Standalone VOI LUT Storage (Retired)", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.11.1", "Grayscale Softcopy Presentation State Storage SOP Class", mtPresState, false, false},
    {"1.2.840.10008.5.1.4.1.1.11.2", "Color Softcopy Presentation State Storage SOP Class", mtPresState, false, false},
    {"1.2.840.10008.5.1.4.1.1.11.3", "Pseudo-Color Softcopy Presentation State Storage SOP Class", mtPresState, false, false},
    {"1.2.840.10008.5.1.4.1.1.11.4", "Blending Softcopy Presentation State Storage SOP Class", mtPresState, false, false},
    {"1.2.840.10008.5.1.4.1.1.11.5", "XA/XRF Grayscale Softcopy Presentation State", mtPresState, false, false},
    {"1.2.840.10008.5.1.4.1.1.12.1", "X-Ray Angiographic Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.12.1.1", "Enhanced XA Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.12.2", "X-Ray Radiofluoroscopic Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.12.2.1", "Enhanced XRF Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.12.3", "X-Ray Angiographic Bi-Plane Image Storage (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.4.1.1.13.1.1", "X-Ray 3D Angiographic Image Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.13.1.2", "X-Ray 3D Craniofacial Image Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.13.1.3", "Breast Tomosynthesis Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.13.1.4", "Breast Projection X-Ray Image Storage - For Presentation", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.13.1.5", "Breast Projection X-Ray Image Storage - For Processing", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.14.1", "Intravascular Optical Coherence Tomography Image Storage - For Presentation", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.14.2", "Intravascular Optical Coherence Tomography Image Storage - For Processing", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.20", "Nuclear Medicine Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.30", "Parametric Map Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66", "Raw Data Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66.1", "Spatial Registration Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66.2", "Spatial Fiducials Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66.3", "Deformable Spatial Registration Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66.4", "Segmentation Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.66.5", "Surface Segmentation Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.67", "Real World Value Mapping Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.68.1", "Surface Scan Mesh Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.68.2", "Surface Scan Point Cloud Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1", "VL Image Storage - Trial (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.4.1.1.77.2", "VL Multi-frame Image Storage - Trial (Retired)", mtImage, true, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.1", "VL Endoscopic Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.1.1", "Video Endoscopic Image Storage", mtVideo, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.2", "VL Microscopic Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.2.1", "Video Microscopic Image Storage", mtVideo, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.3", "VL Slide-Coordinates Microscopic Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.4", "VL Photographic Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.4.1", "Video Photographic Image Storage", mtVideo, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.5.1", "Ophthalmic Photography 8 Bit Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.5.2", "Ophthalmic Photography 16 Bit Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.5.3", "Stereometric Relationship Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.5.4", "Ophthalmic Tomography Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.77.1.6", "VL Whole Slide Microscopy Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.1", "Lensometry Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.2", "Autorefraction Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.3", "Keratometry Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.4", "Subjective Refraction Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.5", "Visual Acuity Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.6", "Spectacle Prescription Report Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.7", "Ophthalmic Axial Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.78.8", "Intraocular Lens Calculations Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.79.1", "Macular Grid Thickness and  Volume Report", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.80.1", "Ophthalmic Visual Field Static Perimetry Measurements Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.81.1", "Ophthalmic Thickness Map Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.82.1", "Corneal Topography Map Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.1", "Text SR Storage - Trial (Retired)", mtSR, true, false},
    {"1.2.840.10008.5.1.4.1.1.88.2", "Audio SR Storage - Trial (Retired)", mtSR, true, false},
    {"1.2.840.10008.5.1.4.1.1.88.3", "Detail SR Storage - Trial (Retired)", mtSR, true, false},
    {"1.2.840.10008.5.1.4.1.1.88.4", "Comprehensive SR Storage - Trial (Retired)", mtSR, true, false},
    {"1.2.840.10008.5.1.4.1.1.88.11", "Basic Text SR Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.22", "Enhanced SR Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.33", "Comprehensive SR", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.34", "Comprehensive 3D SR", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.40", "Procedure Log Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.50", "Mammography CAD SR Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.59", "Key Object Selection Document Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.65", "Chest CAD SR Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.67", "X-Ray Radiation Dose SR Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.68", "Radiopharmaceutical Radiation Dose SR", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.69", "Colon CAD SR", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.70", "Implantation Plan SR Document Storage", mtSR, false, false},
    {"1.2.840.10008.5.1.4.1.1.104.1", "Encapsulated PDF Storage", mtPDF, false, false},
    {"1.2.840.10008.5.1.4.1.1.104.2", "Encapsulated CDA Storage", mtCDA, false, false},
    {"1.2.840.10008.5.1.4.1.1.128", "Positron Emission Tomography Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.129", "Standalone PET Curve Storage (Retired)", mtOther, true, false},
    {"1.2.840.10008.5.1.4.1.1.130", "Enhanced PET Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.128.1", "Legacy Converted Enhanced PET Image Storage", mtImage, false, false},
    {"1.2.840.10008.5.1.4.1.1.131", "Basic Structured Display Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.1", "RT Image Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.2", "RT Dose Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.3", "RT Structure Set Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.4", "RT Beams Treatment Record Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.5", "RT Plan Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.6", "RT Brachy Treatment Record Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.7", "RT Treatment Summary Record Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.8", "RT Ion Plan Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.1.1.481.9", "RT Ion Beams Treatment Record Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.34.7", "RT Beams Delivery Instruction Storage", mtRT, false, false},
    {"1.2.840.10008.5.1.4.43.1", "Generic Implant Template Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.44.1", "Implant Assembly Template Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.45.1", "Implant Template Group Storage", mtOther, false, false},
    {"1.2.840.10008.5.1.4.1.1.88.3", "Private Acuson Structured Report Detail Storage", mtOther, false, true},
    {"1.2.124.113532.3500.7", "Private Agfa Basic Attribute Presentation State Storage", mtOther, false, true},
    {"1.2.40.0.13.1.5.1.4.1.1.104.1", "Private Dcm4che Encapsulated Document Storage", mtOther, false, true},
    {"1.2.40.0.13.1.5.1.4.1.1.2.1", "Private Dcm4che Upgraded CT Image Storage", mtImage, false, true},
    {"1.2.40.0.13.1.5.1.4.1.1.4.1", "Private Dcm4che Upgraded MR Image Storage", mtImage, false, true},
    {"1.2.40.0.13.1.5.1.4.1.1.128.1", "Private Dcm4cheUpgradedPETImageStorage", mtImage, false, true},
    {"1.2.826.0.1.3680043.293.1.0.2", "Private ERAD Practice Builder Report Dictation Storage", mtOther, false, true},
    {"1.2.826.0.1.3680043.293.1.0.1", "Private ERAD Practice Builder Report Text Storage", mtOther, false, true},
    {"1.2.392.200036.9125.1.1.2", "Private Fuji CR Image Storage", mtImage, false, true},
    {"1.2.840.113619.4.26", "Private GE 3DModel Storage", mtOther, false, true},
    {"1.2.528.1.1001.5.1.1.1", "Private GE Collage Storage", mtOther, false, true},
    {"1.2.840.113619.4.27", "PrivateGE eNTEGRA ProtocolOr NM Genie Storage", mtOther, false, true},
    {"1.2.840.113619.4.30", "Private GE PET Raw Data Storage", mtOther, false, true},
    {"1.2.840.113619.4.5.249", "Private GE RT Plan Storage", mtOther, false, true},
    {"1.3.6.1.4.1.16978.3.1", "Private Medical Insight 3D Softcopy Presentation State Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.2.1", "Private Philips 3D Object2 Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.2", "Private Philips 3D Object Storage", mtOther, false, true},
    {"1.3.46.670589.2.5.1.1", "Private Philips 3D Presentation State Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.4", "Private Philips Composite Object Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.9", "Private Philips CT Synthetic Image Storage", mtImage, false, true},
    {"1.3.46.670589.2.4.1.1", "PrivatePhilipsCXImageStorage", mtImage, false, true},
    {"1.3.46.670589.5.0.12", "PrivatePhilipsCXSyntheticImageStorage", mtImage, false, true},
    {"1.2.840.113543.6.6.1.3.10001", "PrivatePhilipsHPLive3D01Storage", mtOther, false, true},
    {"1.2.840.113543.6.6.1.3.10002", "PrivatePhilipsHPLive3D02Storage", mtOther, false, true},
    {"1.3.46.670589.7.8.1618510092", "PrivatePhilipsLiveRunStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.8.1", "PrivatePhilipsMRCardio2Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.11.1", "PrivatePhilipsMRCardioAnalysis2Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.11", "PrivatePhilipsMRCardioAnalysisStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.7", "PrivatePhilipsMRCardioProfileStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.8", "PrivatePhilipsMRCardioStorage", mtOther, false, true},
    {"1.3.46.670589.11.0.0.12.3", "PrivatePhilipsMRColorImageStorage", mtImage, false, true},
    {"1.3.46.670589.11.0.0.12.4", "PrivatePhilipsMRExamcardStorage", mtOther, false, true},
    {"1.3.46.670589.11.0.0.12.2", "PrivatePhilipsMRSeriesDataStorage", mtOther, false, true},
    {"1.3.46.670589.11.0.0.12.1", "PrivatePhilipsMRSpectrumStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.10", "PrivatePhilipsMRSyntheticImageStorage", mtImage, false, true},
    {"1.3.46.670589.5.0.14", "PrivatePhilipsPerfusionImageStorage", mtImage, false, true},
    {"1.3.46.670589.5.0.13", "PrivatePhilipsPerfusionStorage", mtOther, false, true},
    {"1.3.46.670589.7.8.16185100130", "PrivatePhilipsReconstructionStorage", mtOther, false, true},
    {"1.3.46.670589.7.8.16185100129", "PrivatePhilipsRunStorage", mtOther, false, true},
    {"1.3.46.670589.2.3.1.1", "PrivatePhilipsSpecialisedXAStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.3.1", "PrivatePhilipsSurface2Storage", mtOther, false, true},
    {"1.3.46.670589.5.0.3", "PrivatePhilipsSurfaceStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.1.1", "PrivatePhilipsVolume2Storage", mtOther, false, true},
    {"1.3.46.670589.2.11.1.1", "PrivatePhilipsVolumeSetStorage", mtOther, false, true},
    {"1.3.46.670589.5.0.1", "PrivatePhilipsVolumeStorage", mtOther, false, true},
    {"1.3.46.670589.2.8.1.1", "PrivatePhilipsVRMLStorage", mtOther, false, true},
    {"1.3.46.670589.7.8.1618510091", "PrivatePhilipsXRayMFStorage", mtOther, false, true},
    {"1.3.6.1.4.1.5962.301.9", "PrivatePixelMedFloatingPointImageStorage", mtOther, false, true},
    {"1.3.6.1.4.1.5962.301.1", "PrivatePixelMedLegacyConvertedEnhancedCTImageStorage", mtOther, false, true},
    {"1.3.6.1.4.1.5962.301.2", "PrivatePixelMedLegacyConvertedEnhancedMRImageStorage", mtOther, false, true},
    {"1.3.6.1.4.1.5962.301.3", "PrivatePixelMedLegacyConvertedEnhancedPETImageStorage", mtOther, false, true},
    {"2.16.840.1.114033.5.1.4.1.1.130", "PrivatePMODMultiframeImageStorage", mtImage, false, true},
    {"1.3.12.2.1107.5.99.3.11", "PrivateSiemensAXFrameSetsStorage", mtOther, false, true},
    {"1.3.12.2.1107.5.9.1", "PrivateSiemensCSANonImageStorage", mtImage, false, true},
    {"1.3.12.2.1107.5.99.3.10", "PrivateSiemensCTMRVolumeStorage", mtOther, false, true},
    {"1.2.276.0.48.5.1.4.1.1.7", "PrivateTomTecAnnotationStorage", mtOther, false, true},
};

// Row for the service lists that need only a UID and a name. It has no media type or flags, so the
// constructors that read it call Add with two arguments and leave the other values to Add's
// declaration.
struct PlainRow {
  const char* uid;
  const char* name;
};

// The last UID component gives the operation: 1 for FIND, 2 for MOVE and 3 for GET, under 2.1 for
// Patient Root and 2.2 for Study Root. Retrieval without bulk data has a GET row only. The retired
// Patient/Study Only model has no row, so looking up its UIDs in this list gives null.
const PlainRow kQueryRetrieveSOPClassListRows[] = {
    {"1.2.840.10008.5.1.4.1.2.1.1", "Patient Root Query/Retrieve Information Model - FIND"},
    {"1.2.840.10008.5.1.4.1.2.1.2", "Patient Root Query/Retrieve Information Model - MOVE"},
    {"1.2.840.10008.5.1.4.1.2.1.3", "Patient Root Query/Retrieve Information Model - GET"},
    {"1.2.840.10008.5.1.4.1.2.2.1", "Study Root Query/Retrieve Information Model - FIND"},
    {"1.2.840.10008.5.1.4.1.2.2.2", "Study Root Query/Retrieve Information Model - MOVE"},
    {"1.2.840.10008.5.1.4.1.2.2.3", "Study Root Query/Retrieve Information Model - GET"},
    {"1.2.840.10008.5.1.4.1.2.5.3", "Composite Instance Retrieve Without Bulk Data - GET"},
};
// Covers the classes that report or update a procedure step. The queries that fetch scheduled work
// are in the two worklist tables below, so a service that handles both sides has to consult more
// than one list.
const PlainRow kProcedureStepSOPClassListRows[] = {
    {"1.2.840.10008.3.1.2.3.3", "Modality Performed Procedure Step SOP Class"},
    {"1.2.840.10008.3.1.2.3.4", "Modality Performed Procedure Step Retrieve SOP Class"},
    {"1.2.840.10008.3.1.2.3.5", "Modality Performed Procedure Step Notification SOP Class"},
    {"1.2.840.10008.5.1.4.32.2", "General Purpose Scheduled Procedure Step SOP Class"},
    {"1.2.840.10008.5.1.4.32.3", "General Purpose Performed Procedure Step SOP Class"},
};
// Both rows are meta classes: one UID stands for a whole group of print classes, such as film
// session, film box and image box. The UIDs of the group's members are not listed, so a lookup of
// the class UID of a single film box finds nothing here.
const PlainRow kPrintManagementSOPClassListRows[] = {
    {"1.2.840.10008.5.1.1.9", "Basic Grayscale Print Management Meta SOP Class"},
    {"1.2.840.10008.5.1.1.18", "Basic Color Print Management Meta SOP Class"},
};
// This is the class UID. The push model also has a fixed, well-known instance UID, which is this
// one with .1 appended; lookups compare whole strings, so the instance UID does not match this
// row.
const PlainRow kStorageCommitmentSOPClassListRows[] = {
    {"1.2.840.10008.1.20.1", "Storage Commitment Push Model SOP Class"},
};
// Kept apart from the general purpose worklist below, so each service can be matched without
// accepting the other. The two UIDs differ only in their tail, 4.31 against 4.32.1.
const PlainRow kModalityWorklistManagementServiceSOPClassListRows[] = {
    {"1.2.840.10008.5.1.4.31", "Modality Worklist Information Model - FIND"},
};
const PlainRow kGeneralWorklistManagementServiceSOPClassListRows[] = {
    {"1.2.840.10008.5.1.4.32.1", "General Purpose Worklist Information Model - FIND"},
};
// The two UIDs are not consecutive: 1.40 is followed by 1.42. Each has to be matched as a whole
// string and not treated as a range.
const PlainRow kApplicationEventLoggingSOPClassListRows[] = {
    {"1.2.840.10008.1.40", "Procedural Event Logging SOP Class"},
    {"1.2.840.10008.1.42", "Substance Administration Logging SOP Class"},
};
// The general query and its breast and cardiac variants are separate classes, each with its own
// UID. Finding one of them in the list says nothing about support for the other two.
const PlainRow kRelevantPatientInformationQuerySOPClassListRows[] = {
    {"1.2.840.10008.5.1.4.37.1", "General Relevant Patient Information Query"},
    {"1.2.840.10008.5.1.4.37.2", "Breast Imaging Relevant Patient Information Query"},
    {"1.2.840.10008.5.1.4.37.3", "Cardiac Relevant Patient Information Query"},
};
// A table with one row still has to be an array, because the constructor walks it with a
// range-based for. It cannot be cut down to an empty initialiser, since C++ does not allow an
// array of unknown bound to be initialised with no elements; dropping the last row means dropping
// the table and its loop as well.
const PlainRow kInstanceAvailabilityNotificationSOPClassListRows[] = {
    {"1.2.840.10008.5.1.4.33", "Instance Availability Notification SOP Class"},
};
const PlainRow kMediaCreationManagementSOPClassListRows[] = {
    {"1.2.840.10008.5.1.1.33", "Media Creation Management SOP Class UID"},
};
// Hanging Protocol Storage has no row in kStorageRows.
// StorageSOPClassList().FindByUID("1.2.840.10008.5.1.4.38.1") therefore returns null, and
// ClientStorageOffer does not include the class; code that wants to store hanging protocols has to
// use this list too.
const PlainRow kHangingProtocolStorageSOPClassListRows[] = {
    {"1.2.840.10008.5.1.4.38.1", "Hanging Protocol Storage"},
};
// Here FIND, MOVE and GET end in 2, 3 and 4, because 38.1 is the storage class. The operation
// cannot be read from the last component by the same rule as in the Patient Root and Study Root
// rows, where they end in 1, 2 and 3.
const PlainRow kHangingProtocolQueryRetrieveSOPClassListRows[] = {
    {"1.2.840.10008.5.1.4.38.2", "Hanging Protocol Information Model - FIND"},
    {"1.2.840.10008.5.1.4.38.3", "Hanging Protocol Information Model - MOVE"},
    {"1.2.840.10008.5.1.4.38.4", "Hanging Protocol Information Model - GET"},
};

// Each line is CODE=meaning, split at the first equals sign by CodeOf and MeaningOf. Current codes
// come first and retired ones follow from AS on. LP and OPR occur in both parts, so the order
// decides the answer: GetMeaning("LP") gives "Laparoscopy" and not "Laparoscopy (retired)".
// Sorting the whole table or moving the retired part up could change such results.
const char* const kModalityLines[] = {
    "AR=Autorefraction",
    "AU=Audio",
    "BDUS=Bone Densitometry (ultrasound)",
    "BI=Biomagnetic imaging",
    "BMD=Bone Densitometry (X-Ray)",
    "CR=Computed Radiography",
    "CT=Computed Tomography",
    "DG=Diaphanography",
    "DOC=Document",
    "DSS=Department System Scheduler",
    "DX=Digital Radiography",
    "ECG=Electrocardiography",
    "EPS=Cardiac Electrophysiology",
    "ES=Endoscopy",
    "FILMD=Film Digitizer",
    "GM=General Microscopy",
    "HC=Hard Copy",
    "HD=Hemodynamic Waveform",
    "IO=Intra-Oral Radiography",
    "IOL=Intraocular Lens Data",
    "IVOCT=Intravascular Optical Coherence Tomography",
    "IVUS=Intravascular Ultrasound",
    "KER=Keratometry",
    "KO=Key Object Selection",
    "LEN=Lensometry",
    "LOG=Procedure Logging",
    "LP=Laparoscopy",
    "LS=Laser surface scan",
    "MCD=Media Creation Device",
    "MEDIM=Portable Media Importer Equipment",
    "MG=Mammography",
    "MR=Magnetic Resonance",
    "NM=Nuclear Medicine",
    "OAM=Ophthalmic Axial Measurements",
    "OCT=Optical Coherence Tomography (non-Ophthalmic)",
    "OPM=Ophthalmic Mapping",
    "OPR=OphthalmicRefraction",
    "OP=Ophthalmic Photography",
    "OPT=Ophthalmic Tomography",
    "OPV=Ophthalmic Visual Field",
    "OSS=Optical Surface Scan",
    "OT=Other Modality",
    "PLAN=Plan",
    "PR=Presentation State",
    "PRINT=Hard Copy Print Server",
    "PT=Positron emission tomography (PET)",
    "PX=Panoramic X-Ray",
    "REG=Registration",
    "RESP=Respiratory Waveform",
    "RF=Radio Fluoroscopy",
    "RG=Radiographic imaging (conventional film/screen)",
    "RT=Radiation Therapy Device",
    "RTDOSE=Radiotherapy Dose",
    "RTIMAGE=Radiotherapy Image",
    "RTPLAN=Radiotherapy Plan",
    "RTRECORD=RT Treatment Record",
    "RTSTRUCT=Radiotherapy Structure Set",
    "RWV=Real World Value Map",
    "SEG=Segmentation",
    "SMR=Stereometric Relationship",
    "SM=Slide Microscopy",
    "SRF=Subjective Refraction",
    "SR=SR Document",
    "STAIN=Automated Slide Stainer",
    "TG=Thermography",
    "US=Ultrasound",
    "VA=Visual Acuity",
    "VIDD=Video Tape Digitizer Equipment",
    "WSD=Workstation",
    "XA=X-Ray Angiography",
    "XC=External-camera Photography",
    "AS=Angioscopy (retired)",
    "CD=Color flow Doppler (retired)",
    "CF=Cinefluorography (retired)",
    "CP=Culposcopy (retired)",
    "CS=Cystoscopy (retired)",
    "DD=Duplex Doppler (retired)",
    "DF=Digital fluoroscopy (retired)",
    "DM=Digital microscopy (retired)",
    "DS=Digital Subtraction Angiography (retired)",
    "EC=Echocardiography (retired)",
    "FA=Fluorescein angiography (retired)",
    "FS=Fundoscopy (retired)",
    "LP=Laparoscopy (retired)",
    "MA=Magnetic resonance angiography (retired)",
    "MS=Magnetic resonance spectroscopy (retired)",
    "OPR=Ophthalmic Refraction (retired)",
    "ST=Single-photon emission computed tomography (SPECT) (retired)",
    "VF=Videofluorography (retired)",
};

}  // namespace

// Text for the media types, with NONE first and OTHER last; the nine media constants used in
// kStorageRows each have a word here. Where a TMediaType value is used as the index, the order has
// to follow the enum. The fixed bound makes an eleventh word a compile error, but a missing word
// would leave a null pointer at the end. A const array at namespace scope is local to its source
// file unless an earlier declaration marks it extern.
const char* const MediaTypeNames[10] = {"NONE", "IMAGE", "VIDEO", "WAVEFORM", "SR",
                                        "PRESSTATE", "RT", "PDF", "CDA", "OTHER"};

// Looks the UID up in index_ and turns the stored position into a pointer to the list's own row,
// or null when the UID is unknown, so callers have to test the result. The match is on the exact
// string: a UID that still carries the padding byte DICOM adds to reach an even length is not
// found. The caller does not own the row, and the pointer is good only while the list lives and
// gets no further rows.
const TSOPClass* TSOPClassList::FindByUID(const std::string& uid) const {
  auto it = index_.find(uid);
  return it == index_.end() ? nullptr : &rows_[it->second];
}

// Appends one row and records where it went, keeping rows_ and index_ in step. The C strings are
// turned into strings, so uid and name must not be null. A repeated UID is still appended to
// rows_, which means that walking the list by position shows both rows while FindByUID can reach
// only the earlier one.
void TSOPClassList::Add(const char* uid, const char* name, TMediaType media, bool retired, bool isPrivate) {
  TSOPClass row;
  row.IsPrivate = isPrivate;
  row.Name = name;
  row.UID = uid;
  row.MediaType = media;
  row.Retired = retired;
  // The move may leave row with empty strings, so nothing after this line may read it. That is why
  // the index entry below is built from the uid argument and not from row.UID.
  rows_.push_back(std::move(row));
  // The position is taken after the append, so it is the size less one: the first row gets 0.
  // Storing a position and not a pointer keeps the entry valid when rows_ grows and moves its
  // elements. UID 1.2.840.10008.5.1.4.1.1.88.3 shows the effect of a repeat: the retired Detail SR
  // row is entered first, so the later private row with that UID adds no entry and lookups return
  // the SR row.
  index_.emplace(uid, rows_.size() - 1);  // keeps the first row of a repeated UID
}

// Copies the table in order, so table row n, counted from 1, ends up at position n-1.
// ClientStorageOffer depends on this, and the lookup of repeated UIDs does too. Filtering or
// sorting here would change both.
TStorageSOPClassList::TStorageSOPClassList() {
  for (const auto& r : kStorageRows) Add(r.uid, r.name, r.media, r.retired, r.isPrivate);
}

// Passes only UID and name, so the media type and flags of these rows are not statements made by
// the table. The constructors below, down to the hanging protocol ones, fill their lists in the
// same way.
TQueryRetrieveSOPClassList::TQueryRetrieveSOPClassList() {
  for (const auto& r : kQueryRetrieveSOPClassListRows) Add(r.uid, r.name);
}

TProcedureStepSOPClassList::TProcedureStepSOPClassList() {
  for (const auto& r : kProcedureStepSOPClassListRows) Add(r.uid, r.name);
}

TPrintManagementSOPClassList::TPrintManagementSOPClassList() {
  for (const auto& r : kPrintManagementSOPClassListRows) Add(r.uid, r.name);
}

TStorageCommitmentSOPClassList::TStorageCommitmentSOPClassList() {
  for (const auto& r : kStorageCommitmentSOPClassListRows) Add(r.uid, r.name);
}

TModalityWorklistManagementServiceSOPClassList::TModalityWorklistManagementServiceSOPClassList() {
  for (const auto& r : kModalityWorklistManagementServiceSOPClassListRows) Add(r.uid, r.name);
}

TGeneralWorklistManagementServiceSOPClassList::TGeneralWorklistManagementServiceSOPClassList() {
  for (const auto& r : kGeneralWorklistManagementServiceSOPClassListRows) Add(r.uid, r.name);
}

TApplicationEventLoggingSOPClassList::TApplicationEventLoggingSOPClassList() {
  for (const auto& r : kApplicationEventLoggingSOPClassListRows) Add(r.uid, r.name);
}

TRelevantPatientInformationQuerySOPClassList::TRelevantPatientInformationQuerySOPClassList() {
  for (const auto& r : kRelevantPatientInformationQuerySOPClassListRows) Add(r.uid, r.name);
}

TInstanceAvailabilityNotificationSOPClassList::TInstanceAvailabilityNotificationSOPClassList() {
  for (const auto& r : kInstanceAvailabilityNotificationSOPClassListRows) Add(r.uid, r.name);
}

TMediaCreationManagementSOPClassList::TMediaCreationManagementSOPClassList() {
  for (const auto& r : kMediaCreationManagementSOPClassListRows) Add(r.uid, r.name);
}

THangingProtocolStorageSOPClassList::THangingProtocolStorageSOPClassList() {
  for (const auto& r : kHangingProtocolStorageSOPClassListRows) Add(r.uid, r.name);
}

THangingProtocolQueryRetrieveSOPClassList::THangingProtocolQueryRetrieveSOPClassList() {
  for (const auto& r : kHangingProtocolQueryRetrieveSOPClassListRows) Add(r.uid, r.name);
}

// The list is built on the first call and then shared by later callers. Since C++11 the
// initialisation of a local static is thread-safe, so two threads making the first call together
// still get one finished list. Building on demand also lets other static initialisers call this
// without depending on the order in which source files are initialised. The remaining list
// accessors follow the same pattern, each with its own static object.
const TSOPClassList& StorageSOPClassList() {
  // The derived type matters only for its constructor, which fills the rows; callers see the base
  // class. The object is const, so its rows do not move after construction and pointers from
  // FindByUID stay valid until static objects are destroyed at program exit.
  static const TStorageSOPClassList list;
  return list;
}

const TSOPClassList& QueryRetrieveSOPClassList() {
  static const TQueryRetrieveSOPClassList list;
  return list;
}

const TSOPClassList& ProcedureStepSOPClassList() {
  static const TProcedureStepSOPClassList list;
  return list;
}

const TSOPClassList& PrintManagementSOPClassList() {
  static const TPrintManagementSOPClassList list;
  return list;
}

const TSOPClassList& StorageCommitmentSOPClassList() {
  static const TStorageCommitmentSOPClassList list;
  return list;
}

// Holds the FIND class of the modality worklist only. The general purpose worklist and the
// performed procedure step classes come from their own accessors, so a lookup here returns null
// for them.
const TSOPClassList& ModalityWorklistSOPClassList() {
  static const TModalityWorklistManagementServiceSOPClassList list;
  return list;
}

const TSOPClassList& GeneralWorklistSOPClassList() {
  static const TGeneralWorklistManagementServiceSOPClassList list;
  return list;
}

const TSOPClassList& ApplicationEventLoggingSOPClassList() {
  static const TApplicationEventLoggingSOPClassList list;
  return list;
}

const TSOPClassList& RelevantPatientInformationQuerySOPClassList() {
  static const TRelevantPatientInformationQuerySOPClassList list;
  return list;
}

const TSOPClassList& InstanceAvailabilityNotificationSOPClassList() {
  static const TInstanceAvailabilityNotificationSOPClassList list;
  return list;
}

const TSOPClassList& MediaCreationManagementSOPClassList() {
  static const TMediaCreationManagementSOPClassList list;
  return list;
}

// Gives the class for storing hanging protocols and nothing for querying them. A service that both
// receives and serves them needs this list together with the query/retrieve one below.
const TSOPClassList& HangingProtocolStorageSOPClassList() {
  static const THangingProtocolStorageSOPClassList list;
  return list;
}

const TSOPClassList& HangingProtocolQueryRetrieveSOPClassList() {
  static const THangingProtocolQueryRetrieveSOPClassList list;
  return list;
}

// Picks the storage classes for the client to propose, as pointers into the shared storage list in
// table order. The vector is new on each call and belongs to the caller, but the rows do not: they
// must not be deleted, and they last as long as the static list.
std::vector<const TSOPClass*> ClientStorageOffer() {
  std::vector<const TSOPClass*> out;
  const TSOPClassList& list = StorageSOPClassList();
  // The limit counts table rows looked at, not classes offered, so a retired row uses up a place
  // without adding an entry. Of the first 127 rows 19 are retired, which leaves 108 pointers.
  // Private rows are not tested for; they stay out because they start at row 135, beyond the
  // limit. The GetCount test keeps the loop within the list should the table become shorter than
  // the limit.
  for (size_t i = 0; i < kClientStorageOfferRows && i < list.GetCount(); ++i)
    if (!list.GetItem(i).Retired) out.push_back(&list.GetItem(i));
  return out;
}

// Copies the literals into strings in table order through the iterator-range constructor of
// vector. The bounds come from the array itself, so a line added to the table is picked up without
// a count to adjust.
TModalityList::TModalityList() : std::vector<std::string>(std::begin(kModalityLines), std::end(kModalityLines)) {}

// Returns the text before the first equals sign: for "CT=Computed Tomography" the sign is at
// position 2, which gives "CT". A line without the sign is taken to be a bare code and comes back
// whole, so plain codes can be passed in as well as full lines.
std::string TModalityList::CodeOf(const std::string& line) {
  auto p = line.find('=');
  return p == std::string::npos ? line : line.substr(0, p);
}

// Starts one past the sign: in "CT=Computed Tomography" it reads from position 3 and gives
// "Computed Tomography". Only the first sign splits, so a meaning may contain one itself. A line
// with no sign has no meaning and gives an empty string, whereas CodeOf returns such a line whole.
std::string TModalityList::MeaningOf(const std::string& line) {
  auto p = line.find('=');
  return p == std::string::npos ? std::string() : line.substr(p + 1);
}

// Walks the lines from the start and stops at the first whose code is equal to the one asked for.
// The whole code is compared, with case, so "OP" does not stop at the OPR line that stands before
// it, and "ct" is not found. For "OPR" the current line answers before the retired one is reached.
std::string TModalityList::GetMeaning(const std::string& code) const {
  for (const auto& line : *this)
    if (CodeOf(line) == code) return MeaningOf(line);
  // An unknown code is not an error and gives an empty string. A listed line without an equals
  // sign would give the same result, so callers cannot tell the two apart from this value alone.
  return "";
}

// Shares one list, built on first use like the SOP class lists. Callers get it as const because
// its lines and their order are what GetMeaning relies on; one that needs a different order or
// selection should work on a copy.
const TModalityList& ModalityList() {
  static const TModalityList list;
  return list;
}

}  // namespace vexo
