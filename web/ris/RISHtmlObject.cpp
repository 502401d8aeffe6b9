/*
 * Builds the HTML for showing and editing RIS records: forms for one data set or for the three
 * levels of an order, read-only detail rows, and a script that links the two station inputs.
 * Request parameters are read through an overlay, so values set or removed in code win over the
 * posted ones. ShowDatasetForm and GetOrderForm first collect HiddenFields, then arrange each data
 * set by DisplayFields, strip what is already hidden and render the rest. That order matters,
 * because a form copies HiddenFields when it is created. Loading rows and building the script need
 * a database.
 */
#include "web/ris/RISHtmlObject.h"

#include "db/AccessLog.h"
#include "db/ContextGroups.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DicomDBFind.h"
#include "dicom/DataDictionary.h"
#include "dicom/DatasetArrange.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/PersonName.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HtmlFields.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"

namespace vexo {

namespace {

// Row limit handed to each of the two station queries in GetStationScript.
constexpr int kRisListLimit = 10000;

// The name of a "name=value" line.
std::string RisLineName(const std::string& line) { return line.substr(0, line.find('=')); }

// Removes the "_"-separated path from dataset (items left empty go, and a sequence
// left without items goes).
void RemoveRisPath(TDicomDataset& dataset, const std::string& path) {
  const size_t cut = path.find('_');
  const std::string head = path.substr(0, cut);
  // HiddenFields also holds names that are no tag paths, such as backurl; they fail this test and
  // leave the data set alone.
  if (head.size() != 8 || !IsHexString(head)) return;
  TDataElement* element = dataset.FindElement(HexToTag(head));
  if (!element) return;
  const bool isSequence = element->GetVR() == VR_SQ;
  // A path that ends here, or that points below an element without items, removes the whole
  // element. Only a sequence with path left over is searched item by item.
  if (!isSequence || cut == std::string::npos) {
    dataset.RemoveElement(element);
    return;
  }
  const std::string rest = path.substr(cut + 1);
  // The rest of the path is applied to every item. Counting down keeps the remaining indexes valid
  // when an emptied item is deleted.
  for (int i = element->GetCount() - 1; i >= 0; --i) {
    TDicomDataset* item = element->GetItem(i);
    RemoveRisPath(*item, rest);
    if (item->GetCount() == 0) element->DeleteItem(i);
  }
  if (element->GetCount() == 0) dataset.RemoveElement(element);
}

}  // namespace

// The search goes on from the place of the last removal, so neighbouring matches are found too.
// The searched text must not be empty, since that would match at the same place forever.
std::string RisRemoveAll(std::string text, const std::string& what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// Shortens a dictionary name to a caption: "Requested Procedure Code Sequence" loses "Code " and
// then "Sequence", and the trim takes the space left at the end.
std::string RisSequenceCaption(uint32_t sequenceTag) {
  return Trim(RisRemoveAll(RisRemoveAll(DataDictionary().GetName(sequenceTag), "Code "), "Sequence"));
}

TCommonRisHtmlObject::TCommonRisHtmlObject(TDynamicHtmlObject* parent) : TBasicQueryHtmlObject(parent) {}

// Records the function name and logs a read access under the current Name, with empty user and
// address when there is no session. It produces no result itself, hence heUnknown.
THtmlObjectErrors TCommonRisHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  CurrentFunction = functionName;
  AccessLog().Log(Session ? Session->UserID : "", Session ? Session->IPAddress : "", Param("SERVERPATID"), "", "ris",
                  Name, atRead);
  return heUnknown;
}

// Does nothing here. ShowDatasetForm calls it before the data set is arranged and stripped, with
// false for an insert and true for the other actions.
void TCommonRisHtmlObject::PrepareDatasetForm(TDicomDataset&, bool) {}

std::string TCommonRisHtmlObject::GetFormScript() { return ""; }

// ---- request parameters ----

std::string TCommonRisHtmlObject::Param(const std::string& name) const {
  // Lookup order is override, then removal, then the posted value. An unknown name, a removed one
  // and an empty value all give "", so callers cannot tell them apart.
  auto found = paramOverrides_.find(name);
  if (found != paramOverrides_.end()) return found->second;
  if (removedParams_.count(name) || !Params) return "";
  return Params->Value(name);
}

// SetParam and RemoveParam each clear the other's mark, so a name is never both overridden and
// removed. The posted parameters themselves stay unchanged.
void TCommonRisHtmlObject::SetParam(const std::string& name, const std::string& value) {
  removedParams_.erase(name);
  paramOverrides_[name] = value;
}

void TCommonRisHtmlObject::RemoveParam(const std::string& name) {
  paramOverrides_.erase(name);
  removedParams_.insert(name);
}

bool TCommonRisHtmlObject::AnyParamWithPrefix(const std::string& prefix) const {
  for (const auto& [name, value] : paramOverrides_)
    if (StartsWith(name, prefix) && !value.empty()) return true;
  if (!Params) return false;
  for (size_t i = 0; i < Params->Count(); ++i) {
    const std::string& line = (*Params)[i];
    const size_t eq = line.find('=');
    // A line without a value does not count as posted, so 00400100.2_00400001= leaves item 2 a gap
    // when a form is read back.
    if (eq == std::string::npos || eq + 1 == line.size()) continue;
    const std::string name = line.substr(0, eq);
    // Overridden names were judged in the loop above. Skipping them here keeps an override with an
    // empty value from being undone by the posted one.
    if (StartsWith(name, prefix) && !removedParams_.count(name) && !paramOverrides_.count(name)) return true;
  }
  return false;
}

// For callers that cannot work without a database: it throws instead of handing on a null pointer.
// RenderDatasetDetails tests DB itself because it can do without.
TDBInterface& TCommonRisHtmlObject::Database() const {
  if (!DB) throw EBasicQueryHtml("No database.");
  return *DB;
}

// ---- lists ----

void TCommonRisHtmlObject::LoadDisplayFields(const std::string& entity) {
  // Cleared before the session test, so the fields of a previously loaded entity cannot remain.
  // GetOrderForm relies on this when it loads one level after another.
  DisplayFields.clear();
  if (!Session) return;
  const std::string prefix = entity + ".displayfields.";
  std::vector<std::string> items;
  Session->Settings.GetItemsWithPrefix(prefix, items);
  for (const auto& line : items) DisplayFields.push_back(line.substr(prefix.size()));
}

// Fields sent as hidden inputs are taken out of the data set, or the form would hold them twice
// under the same name. This changes the caller's data set.
void TCommonRisHtmlObject::RemoveExcludedElements(TDicomDataset& dataset) {
  for (const auto& line : HiddenFields) RemoveRisPath(dataset, LowerCase(RisLineName(line)));
  RemoveRisPath(dataset, "00080005");
}

// ---- the entity form ----

std::unique_ptr<TRISForm> TCommonRisHtmlObject::NewRisForm(const std::string& action, const std::string& title) const {
  auto form = std::make_unique<TRISForm>();
  form->SetAction(action);
  form->SetTitle(title);
  form->SetSubmitCaption(T("Save"));
  for (const auto& line : HiddenFields) {
    // Splits at the first equals sign only, so a value such as a back URL may contain further
    // ones. A line without any gives an empty value.
    const size_t eq = line.find('=');
    form->AddHiddenField(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
  }
  return form;
}

// The message goes in as HTML, because gathered messages contain line break tags. Values inside it
// must therefore be escaped by whoever builds it.
std::string TCommonRisHtmlObject::AlertBox(const std::string& errorMessage) {
  if (errorMessage.empty()) return "";
  return "      <div class=\"alert alert-danger\">\n" + errorMessage + "\n      </div>\n";
}

std::string TCommonRisHtmlObject::GetDatasetForm(const std::string& errorMessage, TDicomDataset& dataset,
                                                 const std::string& title, const std::string& action) {
  auto form = NewRisForm(action, title);
  auto owned = std::make_unique<THtmlFieldSet>();
  // The form takes ownership of the field set, so this plain pointer is kept for filling it and is
  // valid only while the form lives.
  THtmlFieldSet* fieldSet = owned.get();
  form->AddFieldSet(std::move(owned));
  ArrangeDatasetByFieldDefs(dataset, "", DisplayFields, true);
  // Comes after arranging, so that hidden fields are gone from the data set in the state in which
  // it is rendered.
  RemoveExcludedElements(dataset);
  AddDatasetFormFields(dataset, "", "", errorMessage.empty(), *fieldSet, 0);
  return AlertBox(errorMessage) + form->GetHtml();
}

void TCommonRisHtmlObject::AddKeyHiddenFields(TDicomDataset* dataset) {
  // Key fields come from the request alone. Parent keys and carried fields fall back to the first
  // value in the data set when the request has none; with a null data set they stay empty.
  for (const auto& name : KeyFields) HiddenFields.push_back(FieldNameToTagPath(name) + "=" + Param(name));
  auto addCarried = [&](const std::string& name, const std::string& fieldName) {
    std::string value = Param(name);
    if (value.empty() && dataset) {
      TDataElement* element = FindElementByPath(*dataset, fieldName);
      if (element && element->GetCount() > 0) value = element->GetAsString(0);
    }
    HiddenFields.push_back(fieldName + "=" + value);
  };
  for (const auto& name : ParentKeyFields) addCarried(name, FieldNameToTagPath(name));
  for (const auto& name : CarriedFields) addCarried(name, name);
}

void TCommonRisHtmlObject::ShowDatasetForm(TActionType actionType, TDicomDataset& dataset, const std::string& repDbId,
                                           const std::string& title, const std::string& errorMessage) {
  SetFocusFirstField(true);
  const std::string backUrl = Param("backurl");
  if (!backUrl.empty()) HiddenFields.push_back("backurl=" + backUrl);
  // HiddenFields must be complete before GetDatasetForm runs, which both copies them into the form
  // and uses them to strip the data set.
  AddKeyHiddenFields(&dataset);
  std::string action;
  if (actionType == etInsert) {
    PrepareDatasetForm(dataset, false);
    action = "insert";
  } else {
    if (!repDbId.empty()) HiddenFields.push_back("repdbid=" + repDbId);
    PrepareDatasetForm(dataset, true);
    action = actionType == etEdit ? "update" : "confirm";
  }
  const std::string html = GetDatasetForm(errorMessage, dataset, title, action) + GetFormScript();
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(html);
  try {
    ResultString = BuildPage();
  } catch (const std::exception&) {
    // If the page around it cannot be built, the bare form is sent, so the user can still work
    // with it.
    ResultString = html;
  }
}

std::string TCommonRisHtmlObject::GetOrderForm(const std::string& errorMessage, TDicomDataset* imagingServiceRequest,
                                               TDicomDataset* requestedProcedure, TDicomDataset* scheduledStep,
                                               const std::string& action, const std::string& title) {
  const std::string backUrl = Param("backurl");
  if (!backUrl.empty()) HiddenFields.push_back("backurl=" + backUrl);
  // The order is spread over three data sets, so none is passed as a fallback and parent keys and
  // carried fields come from the request only.
  AddKeyHiddenFields(nullptr);
  auto form = NewRisForm(action, title);
  const struct {
    TDicomDataset* dataset;
    const char* page;
    const char* heading;
  } levels[] = {{imagingServiceRequest, "imgserreq", "Imaging Service Request"},
                {requestedProcedure, "reqpro", "Requested Procedure"},
                {scheduledStep, "schproste", "Scheduled Procedure Step"}};
  for (const auto& level : levels) {
    if (!level.dataset) continue;
    // Name selects the display fields of the level and is not restored: after the call it holds
    // the page name of the last level that had a data set.
    Name = level.page;
    auto set = std::make_unique<THtmlFieldSet>();
    set->Add<TSingleColumnHtmlFormField>("<h3>" + HtmlEscape(T(level.heading)) + "</h3>");
    LoadDisplayFields(Name);
    ArrangeDatasetByFieldDefs(*level.dataset, "", DisplayFields, true);
    RemoveExcludedElements(*level.dataset);
    AddDatasetFormFields(*level.dataset, "", "", errorMessage.empty(), *set, 0);
    form->AddFieldSet(std::move(set));
  }
  return AlertBox(errorMessage) + form->GetHtml();
}

std::string TCommonRisHtmlObject::RenderDatasetDetails(TDicomDataset& dataset, const std::string& prefix,
                                                       uint32_t sequenceTag, int level, int& count) {
  std::string html;
  // The markup of the definition rows of the detail pages (GetDefinitionRowHtml),
  // with the caption translated by the page's own guarded translation.
  auto row = [&](const std::string& caption, const std::string& value) {
    // The caption is translated and escaped here, but the value goes in as it is, so callers must
    // pass finished HTML.
    html += "<dt class=\"col-sm-4 text-truncate\" title=\"\">" + HtmlEscape(T(caption)) +
            ":</dt>\n<dd class=\"col-sm-8\">" + value + "</dd>\n";
  };
  bool codeDone = false;
  TDataElement* code = dataset.FindElement(tagCodeValue);
  if (code && code->GetCount() > 0 && DB) {
    const std::string meaning =
        ContentMappingResource().GetCodeMeaning(sequenceTag, code->GetAsString(0), Language, *DB);
    // When the code has a known meaning, one row with that meaning stands for the item, and the
    // rows from code value to code meaning are left out below. Otherwise they are shown as they
    // are.
    if (!meaning.empty()) {
      row(RisSequenceCaption(sequenceTag), HtmlEscape(meaning));
      codeDone = true;
    }
  }
  const std::string nameTemplate = Setting("global.personname");
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement* element = dataset.GetElement(i);
    // Element number 0 is the group length in DICOM, which says nothing about the record.
    if (element->GetElementNumber() == 0) continue;
    const uint32_t tag = element->GetTag();
    const std::string hex = TagToHex(tag);
    // Settings are keyed by the path, with items counted from 0, as in 00400100.0_00400001. Form
    // names count differently: the first item has no number and the second is .2.
    const bool hidden = Setting(Name + ".displayfields." + prefix + hex) == "hide";
    if (element->GetVR() == VR_SQ) {
      for (int j = 0; j < element->GetCount(); ++j) {
        if (hidden) continue;
        row(DataDictionary().GetName(tag), "");
        html += RenderDatasetDetails(*element->GetItem(j), prefix + hex + "." + std::to_string(j) + "_", tag,
                                     level + 1, count);
      }
      continue;
    }
    // Hidden elements are counted too, but a sequence itself is not, and the contents of a hidden
    // sequence are never reached.
    ++count;
    if (hidden || (codeDone && tag >= tagCodeValue && tag <= tagCodeMeaning)) continue;
    std::string joined;
    for (int j = 0; j < element->GetCount(); ++j) {
      std::string text = element->GetVR() == VR_PN ? HtmlEscape(FormatPersonName(element->GetAsString(j), nameTemplate))
                                                   : GetElementDisplayText(element, j);
      if (j > 0) joined += "<br />";
      joined += GetDisplayValue(tag, text);
    }
    row(DataDictionary().GetName(tag), joined);
  }
  return html;
}

// ---- rows and the patient ----

std::unique_ptr<TDicomDataset> TCommonRisHtmlObject::LoadRequestedDataset(std::string& id) {
  std::string column;
  // The empty column name tells the other overload that no extra column is wanted.
  return LoadRequestedDataset(id, column);
}

// The column argument works both ways: it goes in as a column name and comes back as that column's
// value, or empty if the row or column is missing. The id is empty unless a row with one is found.
std::unique_ptr<TDicomDataset> TCommonRisHtmlObject::LoadRequestedDataset(std::string& id, std::string& column) {
  id.clear();
  std::vector<std::string> columns, values;
  for (const auto& key : KeyFields) {
    columns.push_back(key == "id" || StartsWith(key, "dcm") ? key : TagPathToFieldName(key));
    // On the two patient pages the record is the patient, so its id is taken from SERVERPATID
    // instead of a parameter called id.
    const bool patientKey = key == "id" && (Name == "rispat" || Name == "pacspat");
    values.push_back(Param(patientKey ? "SERVERPATID" : key));
  }
  auto row = Database().GetDatasetByFields(TableName, columns, values);
  if (!row) {
    column.clear();
    return nullptr;
  }
  auto dataset = LoadDicomDatasetFromColumn(*row, "dicomdataset");
  if (TRepDataItem* idItem = row->FieldByName("id")) id = idItem->GetAsString();
  if (!column.empty()) {
    TRepDataItem* item = row->FieldByName(column);
    column = item ? item->GetAsString() : "";
  }
  return dataset;
}

std::string TCommonRisHtmlObject::GetRequestPatientName() {
  const std::string serverPatID = Param("SERVERPATID");
  if (serverPatID.empty()) return "";
  auto row = Database().GetDatasetByID("patients", serverPatID);
  TRepDataItem* name = row ? row->FieldByName("dcm100010") : nullptr;
  return name ? FormatPersonName(name->GetAsString(), Setting("global.personname")) : "";
}

// Throws without a patient, where GetDatasetPatientParam returns an empty string, so use it only
// where the request must name one.
std::string TCommonRisHtmlObject::GetPatientParam() const {
  const std::string serverPatID = Param("SERVERPATID");
  if (serverPatID.empty()) throw EBasicQueryHtml("Patient ID is missing in params.");
  return "SERVERPATID=" + UrlEncode(serverPatID);
}

std::string TCommonRisHtmlObject::GetDatasetPatientParam(TDicomDataset& dataset) {
  TDataElement* element = dataset.FindElement(tagServerPatID);
  if (!element || element->GetCount() == 0) return "";
  return "SERVERPATID=" + UrlEncode(element->GetAsString(0));
}

std::string TCommonRisHtmlObject::GetStationScript(const std::string& defaultAETitle,
                                                   const std::string& defaultStationName,
                                                   const std::string& defaultModality) {
  // Writes one script function that maps a key column to a partner value and a modality. Rows that
  // share a key overwrite each other, so the last one in query order counts.
  auto part = [&](const char* function, const char* hashName, const std::string& sql, const char* keyColumn,
                  const char* firstColumn, const char* ownField, const char* firstField,
                  const std::string& defaultFirst) {
    std::string s = std::string("function ") + function + "() {\n  var " + hashName + " = {};\n";
    auto rows = Database().SelectDatasets(sql, {}, kRisListLimit);
    for (size_t i = 0; i < rows->Count(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      auto value = [&](const char* column) {
        TRepDataItem* item = row.FieldByName(column);
        return item ? item->GetAsString() : std::string();
      };
      s += std::string("  ") + hashName + "[" + ScriptJsonString(value(keyColumn)) + "] =  [" +
           ScriptJsonString(value(firstColumn)) + "," + ScriptJsonString(value("modality")) + "];\n";
    }
    // Choosing a listed station fills the partner input and the modality from its entry. A value
    // that is not in the table sets both back to the defaults.
    s += std::string("  var v = $('#") + ownField + "');\n  var sel = v.val();\n  if (" + hashName +
         "[sel] != null) {\n    $('#" + firstField + "').val(" + hashName + "[sel][0]);\n    $('#00400100_00080060').val(" +
         hashName + "[sel][1]);\n  } else {\n    $('#" + firstField + "').val(" + ScriptJsonString(defaultFirst) +
         ");\n    $('#00400100_00080060').val(" + ScriptJsonString(defaultModality) + ");\n  }\n}\n";
    return s;
  };
  const std::string a = part("StationAETitleChanged", "StationAETHash",
                             "select aetitle, realname, modality from users where usertype = 'DICOMModality' order by "
                             "aetitle",
                             "aetitle", "realname", "00400100_00400001", "00400100_00400010", defaultStationName);
  // The mirror of the first function, with key and partner swapped, so its fallback is the default
  // AE title rather than the station name.
  const std::string b = part("StationNameChanged", "StationNames",
                             "select realname, aetitle, modality from users where usertype = 'DICOMModality' order by "
                             "realname",
                             "realname", "aetitle", "00400100_00400010", "00400100_00400001", defaultAETitle);
  return "<script type=\"text/javascript\" src=\"/file?name=web/jquery.js\"></script>\n<script "
         "type=\"text/javascript\">\n<!--\n" +
         a + "\n" + b + "//-->\n</script>\n";
}

}  // namespace vexo
