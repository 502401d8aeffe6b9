/*
 * Converts between DICOM data sets and table rows, driven by the column names. On the way in,
 * DicomSetToDBSet walks the row's columns, finds the matching elements and stores their values; a
 * text that exceeds its column is reported through RaiseStatus and either cut or refused. On the
 * way back, DBSetToDicomSet builds elements from the dcm columns and makes the sequences that
 * nested names need. The loaders instead read a whole data set that one column holds as bytes.
 */
#include "db/DatasetDBMap.h"

#include "dicom/Charset.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "dicom/Stream.h"
#include "base/Log.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Values of these VRs are joined and checked against the column length; the others are converted
// from their first value by the column's kind.
constexpr TVRTypes kTextVRs{VR_CS, VR_LO, VR_LT, VR_PN, VR_SH, VR_ST, VR_UI, VR_UT};

// Covers only identifiers whose VR is not UI; DicomSetToDBSet recognises UIDs by their VR.
bool IsIdentifierTag(uint32_t tag) {
  switch (tag) {
    case 0x00100020:  // Patient ID
    case 0x00080050:  // Accession Number
    case 0x00401001:  // Requested Procedure ID
    case 0x00400009:  // Scheduled Procedure Step ID
    case 0x00380060:  // Service Episode ID
    case 0x00380010:  // Admission ID
      return true;
    default:
      return false;
  }
}

}  // namespace

// A null row from CreateDataset means the table is missing; throwing here lets TSingleDatasetDBMap
// use its row without a null check.
std::unique_ptr<TRepDataset> CreateMapRow(TDicomQueryDB& db, const std::string& tableName) {
  auto row = db.CreateDataset(tableName);
  if (!row) throw EDatasetDBMapException("Table not found: " + tableName);
  return row;
}

TBaseDatasetDBMap::TBaseDatasetDBMap(TDicomQueryDB& /*db*/) {}

bool TBaseDatasetDBMap::DatasetToDB(TDicomDataset& /*dataset*/) { return false; }

void TBaseDatasetDBMap::GetColumnName(std::string& name, const std::string& /*tagPath*/, bool /*qualified*/,
                                      TQRLevel /*level*/) {
  name.clear();
}

int32_t TBaseDatasetDBMap::ColumnLength(const std::string& /*column*/) const { return 0; }

// The part up to the first dot is dropped without comparing it to an alias: "st.dcm20000d" and
// "dcm20000d" give the same length.
int32_t RowColumnLength(const TBaseDataset& row, const std::string& column) {
  const size_t dot = column.find('.');
  const TRepDataItem* item = row.FieldByName(dot == std::string::npos ? column : column.substr(dot + 1));
  return item && item->DataType == ftString ? item->Length : 0;
}

// Relies on the enum order msOK, msWarning, msError: a warning after an error leaves Status at
// msError. The message is replaced either way.
void TBaseDatasetDBMap::RaiseStatus(TDBMapStatus status, const std::string& message) {
  if (status > Status) Status = status;
  StatusMessage = message;
}

bool TBaseDatasetDBMap::DicomSetToDBSet(TDicomDataset& dataset, TBaseDataset& row) {
  TDicomCharsets charsets = GetDatasetCharsets(dataset);
  for (size_t c = 0; c < row.Count(); ++c) {
    TRepDataItem& item = row.GetItem(c);
    std::string path = FieldNameToTagPath(item.Name);
    if (path.empty() || path == item.Name) continue;  // not an attribute column
    TDataElement* element = FindElementByPath(dataset, path);
    // An absent or empty element leaves the column as it was, so a row reused for a second data
    // set keeps its earlier value there.
    if (element == nullptr || element->GetCount() == 0) continue;
    TValueRep vr = element->GetVR();
    if (kTextVRs.Contains(vr)) {
      std::string text;
      // Values are decoded one at a time and joined with a backslash, the character AddRowValue
      // splits at on the way back. The separators count towards the length checked below.
      for (int i = 0; i < element->GetCount(); ++i) {
        if (i > 0) text += '\\';
        std::string value = element->GetAsString(i);
        text += vr == VR_UI ? value : DecodeDicomText(value, vr, charsets);
      }
      // The text columns are UTF8 and count characters, as DICOM counts a value's length.
      if (item.Length > 0 && Utf8Length(text) > static_cast<size_t>(item.Length)) {
        // A 70-character UID for a 68-character column ends the mapping here: columns before it
        // are already filled, those after it stay untouched. A cut UID would be a different UID,
        // whereas a cut description is merely shorter.
        if (IDTooLongIsError && (vr == VR_UI || IsIdentifierTag(element->GetTag()))) {
          RaiseStatus(msError, Format("Error: A ID value is too long. Table: %s, Field: %s,  Value: %s, max length: %d.",
                                      row.TableName().c_str(), item.Name.c_str(), LogValue(text).c_str(),
                                      item.Length));
          return false;
        }
        RaiseStatus(msWarning, Format("Truncation - Table: %s, Field: %s,  String: %s, max length: %d.",
                                      row.TableName().c_str(), item.Name.c_str(), LogValue(text).c_str(),
                                      item.Length));
        ServerLog().Warning("[DicomToDB] " + StatusMessage);
        text = Utf8Prefix(text, static_cast<size_t>(item.Length));
      }
      item.SetAsString(text);
      continue;
    }
    if (element->GetCount() > 1) ServerLog().Warning("[DicomToDB] Data element has more then one value.");
    switch (item.DataType) {
      case ftInteger: item.SetAsInteger(element->GetAsInteger(0)); break;
      case ftFloat: item.SetAsFloat(element->GetAsFloat(0)); break;
      case ftDateTime: item.SetAsDateTime(element->GetAsDateTime(0)); break;
      case ftString: item.SetAsString(element->GetAsString(0)); break;
      default: break;  // booleans and blobs are never attribute values
    }
  }
  return true;
}

TSingleDatasetDBMap::TSingleDatasetDBMap(TDicomQueryDB& db, const std::string& tableName,
                                         const std::string& tableAlias)
    : TBaseDatasetDBMap(db), TableName(tableName), TableAlias(tableAlias) {
  Dataset = CreateMapRow(db, tableName);
}

bool TSingleDatasetDBMap::DatasetToDB(TDicomDataset& dataset) { return DicomSetToDBSet(dataset, *Dataset); }

void TSingleDatasetDBMap::GetColumnName(std::string& name, const std::string& tagPath, bool qualified,
                                        TQRLevel /*level*/) {
  name = TagPathToFieldName(tagPath);
  if (qualified) name = TableAlias + "." + name;
}

int32_t TSingleDatasetDBMap::ColumnLength(const std::string& column) const { return RowColumnLength(*Dataset, column); }

namespace {

// The data set that receives the element of a nested path: every sequence of the
// chain is found or made (with one empty item), outermost first.
TDicomDataset& EnsureSequenceChain(TDicomDataset& root, const TDicomTagArray& tags) {
  TDicomDataset* current = &root;
  // The last tag is the element itself and is left to the caller, so a path of one tag returns
  // root. Comparing i + 1 with size() also avoids the unsigned wrap that size() - 1 would have on
  // an empty path.
  for (size_t i = 0; i + 1 < tags.size(); ++i) {
    TDataElement* element = current->FindElement(tags[i]);
    if (element == nullptr) {
      auto made = std::make_unique<TSequenceDataElement>(tags[i], VR_SQ);
      element = current->AddElement(std::move(made));
    }
    auto* seq = dynamic_cast<TSequenceDataElement*>(element);
    if (seq == nullptr) throw EDatasetDBMapException("Not a sequence: " + TagToHex(tags[i]));
    // Columns with the same sequence prefix, such as dcm400100_400002 and dcm400100_400009, meet
    // in this first item.
    if (seq->Items.empty()) seq->AddItem(new TDicomDataset());
    current = seq->Items.front().get();
  }
  return *current;
}

void AddRowValue(TDataElement& element, const TRepDataItem& item) {
  switch (item.DataType) {
    case ftInteger: element.AddInteger(item.GetAsInteger()); break;
    case ftFloat: element.AddFloat(item.GetAsFloat()); break;
    case ftDateTime: element.AddDateTime(item.GetAsDateTime()); break;
    default:
      // "RP1\RP2" becomes two values. Column kinds not named above also take this path.
      for (const std::string& v : Split(item.GetAsString(), '\\')) element.AddString(v);
      break;
  }
}

}  // namespace

std::unique_ptr<TDicomDataset> DBSetToDicomSet(const TBaseDataset& row, bool withNested, bool includeNull) {
  auto result = std::make_unique<TDicomDataset>();
  SetDatasetCharset(*result, 0, "UTF-8");
  for (size_t c = 0; c < row.Count(); ++c) {
    const TRepDataItem& item = row.GetItem(c);
    if (!item.HasValue && !includeNull) continue;
    // Leaves out columns such as id, hash and dicomdataset, which do not stand for an attribute.
    if (!StartsWith(LowerCase(item.Name), "dcm")) continue;
    // A standard exception from any step below leaves as one type that names the column; the inner
    // message, such as "no tag path", is not passed on.
    try {
      std::string path = FieldNameToTagPath(item.Name);
      TDicomTagArray tags = HexPathToTagArray(path);
      if (path.empty() || tags.empty()) throw EDatasetDBMapException("no tag path");
      // Skipping before EnsureSequenceChain runs keeps the result free of empty sequences.
      if (tags.size() > 1 && !withNested) continue;
      TDicomDataset& target = EnsureSequenceChain(*result, tags);
      auto element = CreateElementFromHex(TagToHex(tags.back()));
      if (!element) throw EDatasetDBMapException("no element");
      // A null column gets this far only with includeNull and yields an element without a value.
      if (item.HasValue) AddRowValue(*element, item);
      target.AddElement(std::move(element));
    } catch (const std::exception&) {
      throw EDatasetDBMapException(Format("Error in DBSetToDicomSet i: %zu fieldname: %s", c, item.Name.c_str()));
    }
  }
  return result;
}

std::unique_ptr<TDicomDataset> LoadDicomDatasetFromColumn(const TBaseDataset& row, const std::string& columnName) {
  TRepDataItem* item = row.FieldByName(columnName);
  if (item == nullptr || !item->HasValue) return nullptr;
  return LoadDicomDatasetFromBytes(item->GetAsString());
}

std::unique_ptr<TDicomDataset> LoadDicomDatasetFromBytes(const std::string& bytes) {
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing moved the position past the last byte, so it has to go back before the load.
  stream.SetPosition(0);
  auto dataset = std::make_unique<TDicomDataset>();
  dataset->LoadFromStream(stream, TExplicitVRLittleEndian, false);
  return dataset;
}

}  // namespace vexo
