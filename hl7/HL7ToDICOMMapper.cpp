/*
 * Fills the top-level elements of a DICOM data set from an HL7 message by running a list of
 * element mappers over it. The list comes from a JSON rule or from the built-in default set, which
 * Map loads itself when the list is still empty. Rules name their mappers by text, and a registry
 * built on first use turns a known name into a new mapper object. Calls of Map share the list and
 * only the default loading is locked, so load or clear rules while no Map is running.
 */
#include "hl7/HL7ToDICOMMapper.h"

#include <nlohmann/json.hpp>

#include "dicom/DicomDataset.h"
#include "hl7/HL7Exception.h"
#include "hl7/HL7ToDICOMOrderMappers.h"
#include "hl7/HL7ToDICOMPatientMappers.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

using json = nlohmann::json;

// The names whose source and target a saved rule has to spell out; SaveToJSON writes other mappers
// by name alone.
bool IsConfigurableMapperName(const std::string& name) {
  return name == "direct" || name == "datetime" || name == "name" || name == "namewithid";
}

// Reads one rule entry's "data" into a configurable mapper; the other mappers
// read it only to check it.
void ConfigureFromEntry(THL7ToDCMElementMapper* mapper, const json& entry, int version, size_t index) {
  // The cast gives nullptr for a mapper with built-in sources and also for the null mapper that
  // LoadFromJSON passes for an unknown name. Both then have their data checked but not stored.
  auto* configurable = dynamic_cast<THL7ToDCMDirectMapper*>(mapper);
  // Entries are counted from 1 in messages, so index 0 reads "Mapping entry 1".
  const std::string where = "Mapping entry " + std::to_string(index + 1) + " (\"" +
                            entry.at("mapper").get<std::string>() + "\")";
  const auto data = entry.find("data");
  if (data == entry.end()) {
    if (configurable) throw EHL7Exception(where + " has no \"data\".");
    return;
  }
  const THL7TagPath path = ParseHL7TagPath(data->at("tag").get<std::string>());
  std::vector<int32_t> params;
  // A missing "params" is no error yet; only a configurable version-1 mapper is held to a minimum
  // number below.
  if (data->contains("params")) params = data->at("params").get<std::vector<int32_t>>();
  std::string segment;
  int32_t segmentIndex = 1, field = 0, component = 0;
  // Version 2 must give "seg" and "field". Without "segindex" the first such segment is meant, and
  // without "component" the whole repetition.
  if (version == 2) {
    segment = data->at("seg").get<std::string>();
    segmentIndex = data->value("segindex", 1);
    field = data->at("field").get<int32_t>();
    component = data->value("component", 0);
  }
  // This return stands after the reads on purpose: a wrong type or missing key raises even when
  // the values are not needed.
  if (!configurable) return;
  if (version == 2) {
    configurable->ConfigureBySegment(path, segment, segmentIndex, field, component);
    return;
  }
  // The cast also matches "namewithid", whose class derives from the name mapper. Both build the
  // name from the whole repetition and so need no component.
  const bool isName = dynamic_cast<THL7ToDCMNameMapper*>(mapper) != nullptr;
  // With one number, such as [110], a "datetime" entry is refused, while [108] is enough for
  // "name". Further numbers are ignored.
  if (params.size() < (isName ? 1u : 2u))
    throw EHL7Exception(where + " needs \"params\" with " + (isName ? "the item number." : "item number and component."));
  configurable->ConfigureByItem(path, params[0], isName ? 0 : params[1]);
}

}  // namespace

// An emptied list makes the next Map load the default set.
void THL7ToDICOMMapper::Clear() { Mappers_.clear(); }

// Adds the rule's mappers after those already in the list, so call Clear first to replace a set.
// When an entry raises, the mappers of the entries before it stay: an error in the third entry can
// leave two new ones.
void THL7ToDICOMMapper::LoadFromJSON(const std::string& Text) {
  try {
    const json rule = json::parse(Text);
    if (!rule.is_object()) throw EHL7Exception("The mapping rule is no JSON object.");
    // A rule without "version" counts as version 1, and so does any number other than 2, as the
    // calls below pass on only 1 or 2.
    const int version = rule.contains("version") ? rule.at("version").get<int>() : 1;
    const json& mapping = rule.at("mapping");
    if (!mapping.is_array()) throw EHL7Exception("The \"mapping\" of the rule is no array.");
    for (size_t i = 0; i < mapping.size(); ++i) {
      const json& entry = mapping[i];
      const THL7ToDCMElementMapperClass mapperClass = MapperClassManager().FindClass(entry.at("mapper").get<std::string>());
      // An unknown mapper name is skipped without an error, but its "data" must still be well
      // formed.
      if (!mapperClass) {
        if (entry.contains("data")) ConfigureFromEntry(nullptr, entry, version == 2 ? 2 : 1, i);
        continue;
      }
      std::unique_ptr<THL7ToDCMElementMapper> mapper = mapperClass();
      ConfigureFromEntry(mapper.get(), entry, version == 2 ? 2 : 1, i);
      // The mapper joins the list only after it was configured, so a failed entry leaves no
      // half-configured mapper behind.
      Mappers_.push_back(std::move(mapper));
    }
  } catch (const json::exception& e) {
    // Callers see one exception type, whether the text is no JSON, a key is missing or a value has
    // the wrong type.
    throw EHL7Exception(std::string("Invalid mapping rule: ") + e.what());
  }
}

void THL7ToDICOMMapper::SaveToJSON(std::string& Text) const {
  json mapping = json::array();
  for (const auto& mapper : Mappers_) {
    json entry = {{"mapper", mapper->Name}};
    const auto* configurable = dynamic_cast<const THL7ToDCMDirectMapper*>(mapper.get());
    // A mapper with tag 0 has not been configured, so it is written without "data".
    if (configurable && IsConfigurableMapperName(mapper->Name) && mapper->Tag != 0) {
      json params = json::array({configurable->ItemNumber});
      // A "name" mapper for item 108 is saved with [108, 0]; loading reads only the first number,
      // so the extra zero does no harm.
      if (mapper->Name != "namewithid") params.push_back(configurable->Component);
      // The upper and lower 16 bits become four hex digits each: 0x00101040 gives "(0010,1040)", a
      // form ParseHL7TagPath reads.
      entry["data"] = {{"tag", Format("(%4.4x,%4.4x)", mapper->Tag >> 16, mapper->Tag & 0xFFFF)}, {"params", params}};
    }
    mapping.push_back(std::move(entry));
  }
  Text = json{{"mapping", mapping}}.dump();
}

// The test and the loading share one lock. When two threads make the first Map call together, the
// second waits, finds the list filled and does not add the set twice.
void THL7ToDICOMMapper::EnsureMappers() {
  std::lock_guard<std::mutex> lock(DefaultsLock_);
  if (Mappers_.empty()) LoadDefaultMapping();
}

// Only elements the data set already holds are visited: without a (0010,0010) element no patient
// name is stored. An exception from a mapper ends the walk, and elements filled before it keep
// their new values.
bool THL7ToDICOMMapper::Map(const THL7Message& Message, TDicomDataset& Dataset, THL7MapType MapType) {
  EnsureMappers();
  bool result = false;
  const int count = Dataset.GetCount();
  for (int i = 0; i < count; ++i) {
    TDataElement& element = *Dataset.GetElement(i);
    const uint32_t tag = element.GetTag();
    // All mappers of a tag run in list order, even after one succeeded. Under mtReplace a later
    // one first empties what an earlier one wrote. Comparing tags first also avoids the mappers'
    // wrong-tag exception.
    for (const auto& mapper : Mappers_)
      if (mapper->Tag == tag && mapper->Map(Message, element, MapType)) result = true;
  }
  return result;
}

// Appends without looking at what is there, and must not take DefaultsLock_ itself: EnsureMappers
// already holds that non-recursive mutex during the call.
void THL7ToDICOMMapper::LoadDefaultMapping() {
  auto add = [this](std::unique_ptr<THL7ToDCMElementMapper> mapper) { Mappers_.push_back(std::move(mapper)); };
  auto direct = [&](uint32_t tag, int32_t item, int32_t component) {
    add(std::make_unique<THL7ToDCMDirectMapper>(tag, item, component));
  };
  auto datetime = [&](uint32_t tag, int32_t item, int32_t component) {
    add(std::make_unique<THl7ToDCMDateTimeMapper>(tag, item, component));
  };
  add(std::make_unique<THL7ToDCMNameMapper>(0x00100010, 108));  // Patient's Name from PID-5
  add(std::make_unique<THL7ToDCMPatientsBirthNameMapper>());
  add(std::make_unique<THL7ToDCMPatientsMothersBirthNameMapper>());
  add(std::make_unique<THL7ToDCMPatIDMapper>());
  add(std::make_unique<THL7ToDCMIssuerOfPatIDMapper>());
  add(std::make_unique<THL7ToDCMOtherPatIDsMapper>());
  add(std::make_unique<THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper>());
  add(std::make_unique<THL7ToDCMOtherPatIDSequenceMapper>());
  // Date and time targets share one source field, and the target's VR picks the part:
  // "198001021530" gives 1980-01-02 here and 15:30:00 in the next line.
  datetime(0x00100030, 110, 1);  // Patient's Birth Date, PID-7
  datetime(0x00100032, 110, 1);  // Patient's Birth Time, PID-7
  add(std::make_unique<THL7ToDCMPatSexMapper>());
  direct(0x00101040, 114, 0);  // Patient's Address, PID-11
  add(std::make_unique<THL7ToDCMPatWeightMapper>());
  add(std::make_unique<THL7ToDCMPatHeightMapper>());
  direct(0x00403001, 146, 0);  // Confidentiality Constraint on Patient Data Description, PV1-16
  direct(0x00102152, 129, 0);  // Region of Residence, PID-26
  direct(0x00101080, 130, 0);  // Military Rank, PID-27
  direct(0x00380500, 246, 0);  // Patient State, OBR-12
  add(std::make_unique<THL7ToDCMPregnancyStatusMapper>());
  direct(0x00102000, 247, 0);  // Medical Alerts, OBR-13
  direct(0x00102110, 205, 0);  // Allergies, AL1-3
  direct(0x00380300, 133, 0);  // Current Patient Location, PV1-3
  direct(0x00102154, 116, 0);  // Patient's Telephone Numbers, PID-13
  add(std::make_unique<THL7ToDCMAdmissionIDMapper>());
  add(std::make_unique<THL7ToDCMIssuerOfAdmissionIDMapper>());
  direct(0x00402010, 228, 0);  // Order Callback Phone Number, ORC-14
  // Component 2 carries the readable text: "^Ward A" gives "Ward A".
  direct(0x00402009, 231, 2);  // Order Enterer's Location, ORC-17
  // Items 217 and 216 each occur in both ORC and OBR; the first segment whose field is not empty
  // supplies the number.
  direct(0x00402017, 217, 0);  // Filler Order Number / Imaging Service Request, ORC-3, OBR-3
  direct(0x00402016, 216, 0);  // Placer Order Number / Imaging Service Request, ORC-2, OBR-2
  add(std::make_unique<THL7ToDCMNameWithIDMapper>(0x00080090, 138));  // Referring Physician's Name, PV1-8
  add(std::make_unique<THL7ToDCMNameWithIDMapper>(0x00321032, 226));  // Requesting Physician, ORC-12, OBR-16
  add(std::make_unique<THL7ToDCMEnteredByMapper>());
  direct(0x00401002, 263, 2);  // Reason for the Requested Procedure, OBR-31
  add(std::make_unique<THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper>());
  direct(0x00401004, 1031, 0);  // Patient Transport Arrangements, OBR-40
  add(std::make_unique<THL7ToDCMRequestedProcedurePriorityMapper>());
  datetime(0x00380020, 174, 1);  // Admitting Date, PV1-44
  datetime(0x00380021, 174, 1);  // Admitting Time, PV1-44
  datetime(0x00380030, 175, 1);  // Discharge Date, PV1-45
  datetime(0x00380032, 175, 1);  // Discharge Time, PV1-45
  add(std::make_unique<THL7ToDCMRequestedProcedureMapper>());
  direct(0x00321060, 238, 2);  // Requested Procedure Description, OBR-4
  direct(0x00401001, 252, 0);  // Requested Procedure ID, OBR-19
  add(std::make_unique<THL7ToDCMScheduledProcedureStepMapper>());
  // Component 4 of the timing field holds the start: "^^^20240105" gives the study date
  // 2024-01-05.
  datetime(0x00080020, 884, 4);  // Study Date, SCH-11
  datetime(0x00080030, 884, 4);  // Study Time, SCH-11
  direct(0x00081030, 866, 2);    // Study Description, SCH-7
  add(std::make_unique<THL7ToDCMAccessionNumberMapper>());
  datetime(0x00080023, 241, 1);  // Content Date, OBR-7
  datetime(0x00080033, 241, 1);  // Content Time, OBR-7
}

// Creates one mapper just to read its name, so the constructor of a registered class has to set
// Name.
void TMapperClassManager::RegisterClass(THL7ToDCMElementMapperClass AClass) {
  Classes_.emplace_back(AClass()->Name, AClass);
}

// The comparison is exact, including case, and the first match wins, so a second class registered
// under the same name would not be found. An unknown name gives nullptr.
THL7ToDCMElementMapperClass TMapperClassManager::FindClass(const std::string& Name) const {
  for (const auto& [name, mapperClass] : Classes_)
    if (name == Name) return mapperClass;
  return nullptr;
}

// One mapper shared by the whole process, created on the first call. Rules loaded into it apply to
// everyone who uses this function.
THL7ToDICOMMapper& HL7ToDICOMMapper() {
  static THL7ToDICOMMapper mapper;
  return mapper;
}

// The registry is filled once inside the initialisation of the static, which C++ guards against
// concurrent first calls. It is const afterwards, so lookups need no lock.
const TMapperClassManager& MapperClassManager() {
  static const TMapperClassManager manager = [] {
    TMapperClassManager m;
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMDirectMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THl7ToDCMDateTimeMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMNameMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMNameWithIDMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMPatIDMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMPatientsBirthNameMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMPatientsMothersBirthNameMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMIssuerOfPatIDMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMOtherPatIDSequenceMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMPatSexMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMPatWeightMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMPatHeightMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMPregnancyStatusMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMAdmissionIDMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMIssuerOfAdmissionIDMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMEnteredByMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper>);
    // The default set does not contain this class; a mapper of it comes into the list only through
    // a rule.
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMScheduledProcedureStepSequenceMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMRequestedProcedureMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMScheduledProcedureStepMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMRequestedProcedurePriorityMapper>);
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMAccessionNumberMapper>);
    // The default set uses it, so a saved default set must load back with it.
    m.RegisterClass(CreateHL7ToDCMMapper<THL7ToDCMOtherPatIDsMapper>);
    return m;
  }();
  return manager;
}

}  // namespace vexo
