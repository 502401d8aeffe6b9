/*
 * Builds the lists of fields that search and display forms offer, as "name=value" lines. Search
 * lists put the tag in front ("00100020=...") and derive it from the columns of database tables,
 * with a virtual filter deciding which tags are taken. Display lists put the translated caption in
 * front and the tag path behind it, and derive both from a definition data set walked recursively.
 * Each Fill appends to the lines already there, so an object is meant to be filled once.
 */
#include "web/FieldDefinitions.h"

#include "db/ContextGroups.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "dicom/DataDictionary.h"
#include "dicom/DataElement.h"
#include "dicom/DatasetArrange.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/RISDefinitions.h"
#include "base/StrUtils.h"
#include "base/Translate.h"

namespace vexo {

namespace {

constexpr int32_t kQueryShortcutRows = 10000;
const std::vector<std::string> kFieldDefPacsTables = {"patients", "study", "dicomseries", "dicominstan"};

std::string FieldDefLine(uint32_t tag) { return TagToHex(tag) + "=" + DataDictionary().GetName(tag); }

bool FieldDefListHolds(const std::vector<std::string>& list, const std::string& path) {
  for (const auto& entry : list)
    if (entry == path) return true;
  return false;
}

// The dictionary name of a code sequence without "Code " and "Sequence": the caption
// of the sequence's coded value.
std::string CodedEntryName(uint32_t tag) {
  // "Procedure Code Sequence" loses "Code ", then "Sequence", and is trimmed to "Procedure".
  std::string name = DataDictionary().GetName(tag);
  for (const char* word : {"Code ", "Sequence"})
    for (size_t at = name.find(word); at != std::string::npos; at = name.find(word))
      name.erase(at, std::char_traits<char>::length(word));
  return Trim(name);
}

}  // namespace

// ---- name=value lines ----

std::string TFieldDefLines::Name(int index) const {
  // An index out of range raises std::out_of_range, and so does -1, which becomes a huge number in
  // the cast.
  const std::string& line = Lines.at(static_cast<size_t>(index));
  // A line without "=" counts as a name with an empty value.
  return line.substr(0, line.find('='));
}

std::string TFieldDefLines::Value(int index) const {
  const std::string& line = Lines.at(static_cast<size_t>(index));
  const size_t eq = line.find('=');
  return eq == std::string::npos ? "" : line.substr(eq + 1);
}

void TFieldDefLines::SetValue(int index, const std::string& value) {
  // Also adds the "=" to a line that had none.
  Lines.at(static_cast<size_t>(index)) = Name(index) + "=" + value;
}

// Compares without regard to case and returns the first match, or -1.
int TFieldDefLines::IndexOfName(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(Name(i), name)) return i;
  return -1;
}

// Removes the first match only and tells whether there was one.
bool TFieldDefLines::RemoveName(const std::string& name) {
  const int index = IndexOfName(name);
  if (index < 0) return false;
  Lines.erase(Lines.begin() + index);
  return true;
}

// ---- search field definitions ----

bool IsTextAttribute(uint32_t tag) {
  // Asks the element class itself: a tag is text when the element created for it is a
  // TStringDataElement. The element lives only for this expression.
  return dynamic_cast<TStringDataElement*>(CreateDataElement(tag).get()) != nullptr;
}

// Only the column names of the row matter, not its values. A tag already listed is skipped and
// keeps its place, which lets a Fill put chosen tags first with AddTag and add the tables
// afterwards.
void TSearchFieldDefs::AddDatasetFields(const TBaseDataset& row) {
  for (size_t i = 0; i < row.Count(); ++i) {
    // Only a column named after one tag: the name of a bookkeeping column such as
    // "filename" comes back unchanged and may be 8 characters long too.
    const std::string path = UpperCase(FieldNameToTagPath(row.GetItem(i).Name));
    // A column such as "dcm100010" gives "00100010"; a path into a sequence is longer than 8
    // characters and is left out.
    if (path.size() != 8 || !IsHexString(path) || IndexOfName(path) >= 0) continue;
    const uint32_t tag = HexToTag(path);
    if (!Accepts(tag)) continue;
    Lines.push_back(path + "=" + DataDictionary().GetName(tag));
  }
}

void TSearchFieldDefs::Fill(TDBInterface&) {}

// Checks neither Accepts nor duplicates, so it has to run before the table columns are added, or
// after RemoveName for the same tag.
void TSearchFieldDefs::AddTag(uint32_t tag) { Lines.push_back(FieldDefLine(tag)); }

bool TSearchFieldDefs::Accepts(uint32_t) const { return true; }

void TSearchFieldDefs::AddTableFields(TDBInterface& db, const std::vector<std::string>& tables) {
  // A table for which no row can be created is passed over.
  for (const auto& table : tables)
    if (auto row = db.CreateDataset(table)) AddDatasetFields(*row);
}

// These lines hold a shortcut's id and name instead of a tag and its dictionary name.
void TQueryShortcuts::Fill(TDBInterface& db) {
  auto rows = db.GetDatasetsOfTable("pacsqueryshortcuts", kQueryShortcutRows);
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    Lines.push_back(RowFieldText(row, "id") + "=" + RowFieldText(row, "name"));
  }
}

void TQuerySearchFieldDefs::Fill(TDBInterface& db) {
  // Added first, so both lead the list, and the same columns of the tables are then skipped as
  // duplicates.
  AddTag(tagPatientID);
  AddTag(tagIssuerOfPatientID);
  AddTableFields(db, kFieldDefPacsTables);
}

void TPACSPatientsSearchFieldDefs::Fill(TDBInterface& db) {
  AddTableFields(db, {"patients"});
  // The patient name is taken out here, while TRISPatientsSearchFieldDefs keeps it.
  RemoveName("00100010");
}

void TPACSStudySearchFieldDefs::Fill(TDBInterface& db) {
  AddTableFields(db, {"study"});
  // Study date and study time are not offered in this list.
  RemoveName("00080020");
  RemoveName("00080030");
  // The study table has columns for these too: they move to the end instead of
  // being listed twice.
  for (uint32_t tag : {tagNumberOfStudyRelatedInstances, tagNumberOfStudyRelatedSeries, tagModalitiesInStudy}) {
    // The removal has to come first, because AddTag would otherwise list the tag a second time.
    RemoveName(TagToHex(tag));
    AddTag(tag);
  }
}

void TPACSSeriesSearchFieldDefs::Fill(TDBInterface& db) {
  AddTableFields(db, {"dicomseries"});
  // Series date and series time, left out like their study counterparts above.
  RemoveName("00080021");
  RemoveName("00080031");
}

void TRISPatientsSearchFieldDefs::Fill(TDBInterface& db) {
  AddTag(tagPatientID);
  AddTag(tagIssuerOfPatientID);
  AddTableFields(db, {"patients"});
}

void TAutoRoutingStringFieldDefs::Fill(TDBInterface& db) {
  AddTag(tagPatientID);
  AddTag(tagIssuerOfPatientID);
  AddTableFields(db, kFieldDefPacsTables);
}

// The exact opposite of the filter in TAutoRoutingNumAndDateFieldDefs, so a table column lands in
// one of the two lists and not in both. Tags given to AddTag bypass both filters.
bool TAutoRoutingStringFieldDefs::Accepts(uint32_t tag) const { return IsTextAttribute(tag); }

void TAutoRoutingNumAndDateFieldDefs::Fill(TDBInterface& db) {
  AddTag(tagSliceThickness);
  AddTableFields(db, kFieldDefPacsTables);
}

bool TAutoRoutingNumAndDateFieldDefs::Accepts(uint32_t tag) const { return !IsTextAttribute(tag); }

// ---- display field definitions ----

TDisplayFieldDefs::TDisplayFieldDefs(std::string language)
    : Language(std::move(language)), ContentMapping(&ContentMappingResource()) {}

void TDisplayFieldDefs::Fill(TDBInterface&) {}

std::string TDisplayFieldDefs::TranslatedName(const std::string& englishName) const {
  return TranslateOrKeep(englishName, Language);
}

// Takes ownership of the definition, which must not be null and is freed on return; the lines hold
// copies of its texts only.
void TDisplayFieldDefs::FillFrom(TDBInterface& db, const std::vector<std::string>& excluded,
                                 const std::vector<std::string>& required, std::unique_ptr<TDicomDataset> definition) {
  // Has to precede the load, which consults ExcludedFields while it makes the lines.
  // RequiredFields is only collected here and does not affect them. Entries already in either list
  // are kept.
  ExcludedFields.insert(ExcludedFields.end(), excluded.begin(), excluded.end());
  RequiredFields.insert(RequiredFields.end(), required.begin(), required.end());
  LoadFromDataset(*definition, db);
}

void TDisplayFieldDefs::LoadFromDataset(TDicomDataset& dataset, TDBInterface& db) {
  // The lines follow the element order of the data set, so an arrangement must be set before Fill
  // to have an effect.
  if (!Arrangement.empty()) ArrangeDataset(dataset);
  AddDatasetFields(dataset, db, "", 0);
}

void TDisplayFieldDefs::ArrangeDataset(TDicomDataset& dataset) {
  ArrangeDatasetByFieldDefs(dataset, "", Arrangement, false);
}

// Walks one level of the definition, with prefix as the path down to it. The top level passes an
// empty prefix and parent tag 0; element 00400001 inside sequence 00400100 gets the path
// "00400100_00400001".
void TDisplayFieldDefs::AddDatasetFields(TDicomDataset& dataset, TDBInterface& db, const std::string& prefix,
                                         uint32_t parentTag) {
  bool coded = false;
  // An item holding a Code Value is treated as one coded entry, provided there are codes for its
  // sequence.
  if (parentTag != 0 && dataset.FindElement(tagCodeValue) != nullptr) {
    if (TDCMRCacheItem* codes = ContentMapping->Acquire(parentTag, db, Language)) {
      // Only the existence of the codes matters here, so the acquired entry is given back at once.
      ContentMapping->Release(codes);
      coded = true;
      // At this point the prefix ends in "_", as in "00321064_". That form goes into the line and
      // is also what an exclusion would have to match.
      if (!FieldDefListHolds(ExcludedFields, prefix))
        Lines.push_back(TranslatedName(CodedEntryName(parentTag)) + "=" + prefix);
    }
  }
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement* element = dataset.GetElement(i);
    const uint32_t tag = element->GetTag();
    const std::string path = prefix + TagToHex(tag);
    if (element->GetVR() == VR_SQ) {
      // Without an item there is nothing to describe the fields; otherwise the first item stands
      // for the whole sequence.
      if (element->GetCount() == 0) continue;
      Lines.push_back(TranslatedName(DataDictionary().GetName(tag)) + "=" + path);
      if (!FieldDefListHolds(ExcludedFields, path)) AddDatasetFields(*element->GetItem(0), db, path + "_", tag);
      continue;
    }
    // The character set describes how the data set is encoded and is not a field to show.
    if (tag == tagSpecificCharacterSet) continue;
    // The elements from Code Value up to 00080117, Code Meaning among them, are already
    // represented by the single line of the coded entry.
    if (coded && tag >= tagCodeValue && tag <= 0x00080117) continue;
    if (!FieldDefListHolds(ExcludedFields, path))
      Lines.push_back(TranslatedName(DataDictionary().GetName(tag)) + "=" + path);
  }
}

void TRISPatientDisplayFieldDefs::Fill(TDBInterface& db) {
  // Exclusions come first and required fields second in these calls, both as tag paths; swapping
  // them would hide the fields that must be present.
  FillFrom(db, {"00101000"}, {"00100010"}, std::make_unique<TRISPatientDefDataset>());
}

void TRISVisitDisplayFieldDefs::Fill(TDBInterface& db) {
  // Patient ID and its issuer are left out here and in the next two lists.
  FillFrom(db, {"00100020", "00100021", "00380010"}, {"00380020"}, std::make_unique<TRISVisitDefDataset>());
}

void TRISServEpiDisplayFieldDefs::Fill(TDBInterface& db) {
  FillFrom(db, {"00100020", "00100021", "00380060"}, {"00380062"}, std::make_unique<TRISServiceEpisodeDefDataset>());
}

void TRISImgServReqDisplayFieldDefs::Fill(TDBInterface& db) {
  FillFrom(db, {"00100020", "00100021", "00080050", "00080051", "00400026", "00400031", "00380014"}, {"00402004"},
           std::make_unique<TRISImgServRequestDefDataset>());
}

void TRISReqProcedureDisplayFieldDefs::Fill(TDBInterface& db) {
  FillFrom(db, {"00080050", "00401001"}, {"00321060"}, std::make_unique<TRISRequestProcDefDataset>());
}

void TRISSchedProcStepDisplayFieldDefs::Fill(TDBInterface& db) {
  // The steps are nested in sequence 00400100, so their fields need the full path; a bare
  // "00400009" would match only a top-level element.
  FillFrom(db, {"00401001", "00400100_00400009"},
           {"00400100_00400001", "00400100_00400002", "00400100_00400003", "00400100_00080060", "00400100_00400006",
            "00400100_00400007"},
           std::make_unique<TRISSchedProcStepDefDataset>());
}

void TRISMPPSDisplayFieldDefs::Fill(TDBInterface& db) {
  // Nothing is excluded or required: the list follows the definition data set alone.
  FillFrom(db, {}, {}, std::make_unique<TRISMPPSDefDataset>());
}

}  // namespace vexo
