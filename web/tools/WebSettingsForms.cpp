// The settings forms of the web settings page and the viewer annotation sets.
#include <algorithm>
#include <set>

#include "base/Translate.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "dicom/DataDictionary.h"
#include "dicom/DicomHelpers.h"
#include "dicom/PersonName.h"
#include "dicom/RISDefinitions.h"
#include "dicom/SOPClass.h"
#include "session/SessionInfo.h"
#include "web/HtmlDicomFields.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/admin/AdminStatus.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/tools/WebSettingsHtmlObject.h"

namespace vexo {

namespace {

// One choice of a select: the value and its plain caption.
struct TChoice {
  std::string value, caption;
};

// A select named key: "Default" (translated) with the empty value, then the choices;
// the option whose value equals current is preselected. Captions are plain text (the
// select escapes them when it writes its options); translate says whether they are
// translated first.
template <class Owner>
TSelectHtmlFormField* AddSettingSelect(Owner& owner, const TWebSettingsHtmlObject& page, const std::string& caption,
                                       const std::string& key, const std::vector<TChoice>& choices, bool translate,
                                       const std::string& firstCaption = "Default") {
  // The caption is itself the text that is looked up, and it is kept as it is when there is no
  // translation; changing its wording also changes which translation is found.
  auto t = [&](const std::string& text) { return TranslateOrKeep(text, page.Language); };
  // Owner may be the form itself or a field set inside it, as in ShowViewerSettings. The field's
  // caption is escaped here, unlike the option captions below.
  auto* field = AddNewField<TSelectHtmlFormField>(owner, HtmlEscape(t(caption)), key, "");
  // Nothing stands before the "=", so this option posts an empty value, which means that no choice
  // of its own is made for the setting.
  field->Items.push_back("=" + t(firstCaption));
  for (const TChoice& c : choices) field->Items.push_back(c.value + "=" + (translate ? t(c.caption) : c.caption));
  // Comes after the options have been added, since the stored value is matched against them.
  field->SelectValue(page.SettingValue(key));
  return field;
}

// For choices whose stored value is also what the user reads, such as "dd/mm/yyyy" or "200px";
// callers pass translate as false.
std::vector<TChoice> Same(std::initializer_list<const char*> values) {
  std::vector<TChoice> out;
  for (const char* v : values) out.push_back({v, v});
  return out;
}

// These settings are stored as the words "true" and "false", whereas the preview boxes of the
// viewer form compare with "t".
const std::vector<TChoice> kTrueFalse = {{"true", "True"}, {"false", "False"}};

// A choice list of the field definition kinds: "=Default", "hidden=Don't Display",
// then the list's own lines, every caption translated (the multi-select escapes).
template <class TList>
std::vector<std::string> ChoiceList(TDBInterface& db, const std::string& language) {
  // The two fixed lines go in before Fill, so they keep the indexes 0 and 1; ShowPACSQuerySettings
  // relies on that when it skips them. Only the captions are translated, the part before "=" stays
  // the stored value.
  TList list;
  list.Lines = {"=Default", "hidden=Don't Display"};
  list.Fill(db);
  for (int i = 0; i < list.Count(); ++i) list.SetValue(i, TranslateOrKeep(list.Value(i), language));
  return list.Lines;
}

// The modality list: code "=" meaning, sorted.
std::vector<std::string> SortedModalities() {
  // Sorts a copy, because ModalityList() is shared and its own order must not change. Every line
  // begins with its code, so the result is ordered by code.
  std::vector<std::string> list(ModalityList().begin(), ModalityList().end());
  std::sort(list.begin(), list.end());
  return list;
}

// The short codes are part of the stored setting names, as in "viewer.anno.CT.pos.tl.0", so
// changing one would cut the form off from the values already saved. The captions are only shown.
const std::pair<const char*, const char*> kCorners[] = {
    {"tl", "Top Left"}, {"tr", "Top Right"}, {"bl", "Bottom Left"}, {"br", "Bottom Right"}};

}  // namespace

// ---------------------------------------------------------------- frame

std::unique_ptr<TAdminForm> TWebSettingsHtmlObject::NewSettingsForm(const std::string& title) const {
  // The common start of the settings forms: they post to "addsettings" with the setting names as
  // field names, so a new setting needs just a field with its key. "backurl" is passed on from the
  // request as a hidden field, so that it is still known when the form is saved.
  auto form = std::make_unique<TAdminForm>();
  form->SetSubmitCaption(T("Save"));
  form->SetAction("addsettings");
  form->SetTitle(TE(title));
  form->AddHiddenField("backurl", Param("backurl"));
  return form;
}

// The body has to be added before BuildPage(), which makes the page from it. The result type and
// content type are set first and so are already in place if BuildPage() throws, which AnswerForm
// uses.
void TWebSettingsHtmlObject::AnswerPage(const std::string& main) {
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(main);
  ResultString = BuildPage();
}

// Puts the error box first, then the message box, then the form. errorText is inserted as it is,
// so a caller must pass text that is already escaped; "message" comes from the request and is
// escaped here. With bareOnFailure a page that cannot be built is replaced by the form alone,
// without either box, so the settings can still be changed, for instance to choose another layout.
void TWebSettingsHtmlObject::AnswerForm(TAdminForm& form, const std::string& errorText, bool bareOnFailure) {
  std::string main;
  if (!errorText.empty()) main += "<div class=\"alert alert-danger\">" + errorText + "</div>";
  const std::string message = Param("message");
  if (!message.empty()) main += "<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>";
  if (!bareOnFailure) {
    AnswerPage(main + form.GetHtml());
    return;
  }
  // Built outside the try block, so the handler has finished HTML to fall back on; an exception
  // from the form itself still leaves the method.
  const std::string formHtml = form.GetHtml();
  try {
    AnswerPage(main + formHtml);
  } catch (const std::exception&) {
    ResultString = formHtml;
  }
}

// ---------------------------------------------------------------- global

void TWebSettingsHtmlObject::ShowGlobalSettings(const std::string& errorText) {
  // The captions are translated here or by AddSettingSelect, never by both: lists with translate
  // set to false hold proper names, patterns or captions that are already translated.
  auto form = NewSettingsForm("Web Global Settings");
  std::vector<TChoice> layouts;
  for (const std::string& line : GetLayoutList(DataDir)) {
    // A line is caption "=" value, the reverse of a select option, so the two halves are swapped:
    // "Blue=blue.html" gives the value "blue.html" with the caption "Blue". Without a "=" the
    // position is npos, eq + 1 wraps to 0, and the whole line becomes both value and caption.
    const size_t eq = line.find('=');
    layouts.push_back({line.substr(eq + 1), line.substr(0, eq)});
  }
  AddSettingSelect(*form, *this, "Layout", "global.layout", layouts, false);
  AddSettingSelect(*form, *this, "Default web page", "global.defaultpage",
                   {{"admin", "Administration page"}, {"pacs", "PACS page"}, {"ris", "RIS page"}}, true);
  std::vector<TChoice> languages;
  for (int i = 0; i < Translator().GetLanguageCount(); ++i) {
    TLanguage* language = Translator().GetLanguage(i);
    // The language's Name() is what gets stored; the caption shows the English and the native name
    // together, so users can find their language whatever the page is shown in.
    languages.push_back({language->Name(), language->EnglishName() + " - " + language->NativeName()});
  }
  AddSettingSelect(*form, *this, "Language", "global.language", languages, false);
  AddSettingSelect(*form, *this, "Date format", "global.dateformat",
                   Same({"d/m/y", "m/d/y", "y/m/d", "dd/mm/yyyy", "mm/dd/yyyy", "yyyy/mm/dd"}), false);
  AddSettingSelect(*form, *this, "Date separator", "global.dateseparator", Same({".", "/", "-"}), false);
  AddSettingSelect(*form, *this, "Time separator", "global.timeseparator", Same({":", "."}), false);
  AddSettingSelect(*form, *this, "Decimal separator", "global.decimalseparator", Same({".", ","}), false);
  AddSettingSelect(*form, *this, "Add wildcard to name fields", "global.addwildcard", kTrueFalse, true);
  // The pieces must start with a name part and then alternate with separators, since only the
  // position decides what is translated. {"Family name", ", ", "Given Name"} gives the translated
  // "Family name", then ", " unchanged, then the translated "Given Name".
  auto parts = [&](std::initializer_list<const char*> pieces) {
    // Name parts are translated one by one; the separators between them are not.
    std::string out;
    bool part = true;
    for (const char* p : pieces) {
      out += part ? T(p) : std::string(p);
      part = !part;
    }
    return out;
  };
  // The value is the pattern that is stored and the caption spells it out: 1 is the family name, 2
  // the given name, 3 the middle name, 4 the prefix and 5 the suffix. "{2} {1}" therefore reads
  // "Given name Family Name". The digits and the caption of an entry have to be kept in step by
  // hand.
  AddSettingSelect(*form, *this, "Person's name format", "global.personname",
                   {{"{1}, {2}, {3}, {4}, {5}", parts({"Family name", ", ", "Given name", ", ", "Middle name", ", ",
                                                       "Prefix", ", ", "Suffix"})},
                    {"{4} {2} {3} {1} {5}", parts({"Prefix", " ", "Given name", " ", "Middle name", " ",
                                                   "Family name", " ", "Suffix"})},
                    {"{1}, {2}", parts({"Family name", ", ", "Given Name"})},
                    {"{2} {1}", parts({"Given name", " ", "Family Name"})}},
                   false);
  AddSettingSelect(*form, *this, "Use person's name format for form fields", "global.personnameformfields",
                   kTrueFalse, true);
  AddSettingSelect(*form, *this, "Number of person's name form fields", "global.personnamecount",
                   Same({"1", "2", "3"}), false);
  AddSettingSelect(*form, *this, "Use select list for physicians' names", "global.selectlistphysician", kTrueFalse,
                   true);
  AddSettingSelect(*form, *this, "Help", "global.help", {{"embedded", "Embedded"}, {"window", "Own window"}}, true);
  // The bare form is allowed here because the layout itself is chosen on this page: if a layout
  // keeps the page from being built, the user can still get to this select.
  AnswerForm(*form, errorText, true);
}

// ---------------------------------------------------------------- PACS query

void TWebSettingsHtmlObject::ShowPACSQuerySettings() {
  auto form = NewSettingsForm("Web Query Settings");
  // Each list is read once and used by reference below; the patient, study and series lists each
  // serve both the header and the details setting.
  const std::vector<std::string> shortcuts = ChoiceList<TQueryShortcuts>(*DB, Language);
  const std::vector<std::string> searchFields = ChoiceList<TQuerySearchFieldDefs>(*DB, Language);
  const std::vector<std::string> patientFields = ChoiceList<TPACSPatientsSearchFieldDefs>(*DB, Language);
  const std::vector<std::string> studyFields = ChoiceList<TPACSStudySearchFieldDefs>(*DB, Language);
  const std::vector<std::string> seriesFields = ChoiceList<TPACSSeriesSearchFieldDefs>(*DB, Language);
  // One row per setting that is stored as a numbered series of values. The entries point to the
  // local lists above, so they must not outlive this method; result marks the fields for the
  // search result, which are laid out in four columns with the short style.
  struct TMulti {
    const char* caption;
    const char* key;
    const std::vector<std::string>* list;
    int fields;
    bool result;
  };
  const TMulti multis[] = {{"Query shortcuts", "pacs.queryshortcuts", &shortcuts, 8, false},
                           {"Search fields", "pacs.searchfields", &searchFields, 8, false},
                           {"Result Patient Header", "pacs.resultpatientheader", &patientFields, 4, true},
                           {"Result Patient Details", "pacs.resultpatientdetails", &patientFields, 4, true},
                           {"Result Study Header", "pacs.resultstudyheader", &studyFields, 4, true},
                           {"Result Study Details", "pacs.resultstudydetails", &studyFields, 4, true},
                           {"Result Series Header", "pacs.resultseriesheader", &seriesFields, 4, true},
                           {"Result Series Details", "pacs.resultseriesdetails", &seriesFields, 8, true}};
  std::vector<std::vector<std::string>> values;
  values.reserve(std::size(multis));
  // All values are read before the first field is made. values[i] belongs to multis[i], so both
  // loops must run over the table in the same order.
  for (const TMulti& m : multis) values.push_back(GetNumberedSettings(m.key));
  for (size_t i = 0; i < std::size(multis); ++i) {
    const TMulti& m = multis[i];
    auto* field = form->Add<TMulitFieldSelectHtmlFormField>(TE(m.caption), m.key, "", *m.list, values[i]);
    field->SetFieldCount(m.fields);
    if (m.result) {
      field->SetColumnCount(4);
      field->Attributes.push_back("class=\"short\"");
    }
  }
  // Added by hand, because the default query has its own "none" in place of the "hidden" line of
  // the shortcuts. It is translated here, as the select is told not to translate its captions.
  std::vector<TChoice> queries = {{"none", T("None")}};
  // Starts at 2 to leave out "=Default" and "hidden=Don't Display", which ChoiceList puts in
  // front: the select adds its own "Default", and a hidden entry cannot be a query. The other
  // captions were translated by ChoiceList.
  for (size_t i = 2; i < shortcuts.size(); ++i) {
    const auto [value, caption] = html::SplitItem(shortcuts[i]);
    queries.push_back({value, caption});
  }
  AddSettingSelect(*form, *this, "Default query", "pacs.defaultquery", queries, false);
  AddSettingSelect(*form, *this, "Order result", "pacs.orderresult",
                   {{"none", "None"},
                    {"patname", "Patient's name"},
                    {"studydateasc", "Study date ascending"},
                    {"studydatedesc", "Study date descending"},
                    {"seriesdateasc", "Series date ascending"},
                    {"seriesdatedesc", "Series date descending"}},
                   true);
  AddSettingSelect(*form, *this, "Search result format", "pacs.queryresultformat",
                   {{"expanded", "Expanded"}, {"collapsed", "Collapsed"}}, true);
  // Only burner nodes with an AE title, an address and a port are offered, as one that lacks any
  // of them cannot be contacted.
  auto burners = DB->SelectDatasets(
      "SELECT r.ID, r.LOGINNAME, r.REALNAME, r.AETITLE, r.IPADDRESS, r.IPPORT , r.MODALITY FROM USERS r where "
      "(r.USERTYPE = :1) and (r.AETITLE <> '') and (r.IPADDRESS <> '') and (r.IPPORT <> '') order by r.loginname",
      {"DicomBurner"}, 10000);
  std::vector<TChoice> burnerChoices;
  // No result object is treated like an empty list, so the select then has only its first option.
  for (size_t i = 0; burners && i < burners->Count(); ++i) {
    const TBaseDataset& row = burners->GetItem(i);
    const std::string realName = RowFieldText(row, "realname");
    // The row's id is stored, so renaming a burner keeps the setting valid. The caption falls back
    // to the AE title when no real name is entered.
    burnerChoices.push_back({RowFieldText(row, "id"), realName.empty() ? RowFieldText(row, "aetitle") : realName});
  }
  // The empty value is captioned "None" here instead of "Default", as there is no burner to fall
  // back on.
  AddSettingSelect(*form, *this, "Default Burner", "pacs.defaultburner", burnerChoices, false, "None");
  AnswerForm(*form, "", true);
}

// ---------------------------------------------------------------- display fields

void TWebSettingsHtmlObject::ShowDisplayFieldSettings(const std::string& title, const std::string& module,
                                                      TDisplayFieldDefs& defs, TDicomDataset& definition,
                                                      bool withSearchFields) {
  // Shared by the patient, visit and order forms. module is the prefix under which both the order
  // of the fields and their counts are stored, while defs and definition say which fields exist
  // and how often each may appear by default. The caller owns both objects and must keep them
  // until this returns.
  auto form = NewSettingsForm(title);
  std::vector<std::string> searchFields, searchValues;
  // The search fields always belong to "rispat", whatever module says, so only the RIS patient
  // form passes true.
  if (withSearchFields) {
    searchFields = ChoiceList<TRISPatientsSearchFieldDefs>(*DB, Language);
    searchValues = GetNumberedSettings("rispat.searchfields");
    form->Add<TMulitFieldSelectHtmlFormField>(TE("Search fields"), "rispat.searchfields", "", searchFields,
                                              searchValues)
        ->SetFieldCount(8);
  }
  const std::vector<std::string> display = GetDisplayFieldSettings(module);
  // The defaults from the definition come first and the stored counts of the module are laid over
  // them, so a field without a stored count keeps its default. The other order would lose the
  // user's settings.
  std::vector<std::string> counts = GetFieldMultiDefaults(definition);
  LoadFieldMultiSettings(counts, module);
  // The stored arrangement is handed over before Fill runs, and Lines is read only afterwards.
  defs.Arrangement = display;
  defs.Fill(*DB);
  auto* field = form->Add<TDisplayFieldsCheckedHtmlFormField>(TE("Edit field's position and multiplicity"), module,
                                                              TE("Bold fields are required."), defs.Lines, display,
                                                              defs.RequiredFields, counts);
  field->SetNoneCaption(T("Default"));
  field->SetHideCaption(T("Hide"));
  AnswerForm(*form);
}

// Uses the same field definitions as ShowRISPatientsSettings; only the prefix "pacspat" keeps the
// two sets of settings apart.
void TWebSettingsHtmlObject::ShowPACSPatientSettings() {
  TRISPatientDisplayFieldDefs defs(Language);
  TRISPatientDefDataset definition;
  ShowDisplayFieldSettings("PACS Patient's Edit Settings", "pacspat", defs, definition, false);
}

void TWebSettingsHtmlObject::ShowRISPatientsSettings() {
  TRISPatientDisplayFieldDefs defs(Language);
  TRISPatientDefDataset definition;
  ShowDisplayFieldSettings("RIS Patient's Settings", "rispat", defs, definition, true);
}

void TWebSettingsHtmlObject::ShowRISVisitSettings() {
  TRISVisitDisplayFieldDefs defs(Language);
  TRISVisitDefDataset definition;
  ShowDisplayFieldSettings("RIS Visit Settings", "visit", defs, definition, false);
}

void TWebSettingsHtmlObject::ShowRISServiceEpisodeSettings() {
  TRISServEpiDisplayFieldDefs defs(Language);
  TRISServiceEpisodeDefDataset definition;
  ShowDisplayFieldSettings("RIS Service Episode Settings", "servepis", defs, definition, false);
}

void TWebSettingsHtmlObject::ShowRISISRSettings() {
  TRISImgServReqDisplayFieldDefs defs(Language);
  TRISImgServRequestDefDataset definition;
  ShowDisplayFieldSettings("RIS Imaging Service Request Settings", "imgserreq", defs, definition, false);
}

void TWebSettingsHtmlObject::ShowRISReqProcSettings() {
  TRISReqProcedureDisplayFieldDefs defs(Language);
  TRISRequestProcDefDataset definition;
  ShowDisplayFieldSettings("RIS Requested Procedure Settings", "reqpro", defs, definition, false);
}

void TWebSettingsHtmlObject::ShowRISSchedProcStepSettings() {
  TRISSchedProcStepDisplayFieldDefs defs(Language);
  TRISSchedProcStepDefDataset definition;
  ShowDisplayFieldSettings("RIS Scheduled Procedure Step Settings", "schproste", defs, definition, false);
}

// ---------------------------------------------------------------- viewer

void TWebSettingsHtmlObject::ShowViewerSettings() {
  // Shows only the field set that fits the chosen viewer: both are hidden first, then ".OHIF" is
  // shown if the value contains "OHIF", otherwise ".WebGL", which also covers the empty "Default"
  // value. It runs once when the page has loaded, to match the preselected viewer, and again on
  // every change. Hiding by style does not disable the fields, so the settings of the viewer not
  // shown are posted too and keep their values.
  AddHead(
      "<script>\n"
      "function toggleviewertype() {\n"
      "  var viewer = document.getElementById('viewer.viewer');\n"
      "  var ohif = viewer && viewer.value.indexOf('OHIF') >= 0;\n"
      "  document.querySelectorAll('.WebGL, .OHIF').forEach(function(e) { e.style.display = 'none'; });\n"
      "  document.querySelectorAll(ohif ? '.OHIF' : '.WebGL').forEach(function(e) { e.style.display = ''; });\n"
      "}\n"
      "document.addEventListener('DOMContentLoaded', toggleviewertype);\n"
      "</script>\n");
  auto form = NewSettingsForm("Web Viewer Settings");
  std::vector<TChoice> viewers;
  for (const std::string& line : GetViewerList(DataDir)) {
    // The lines have the same shape as those of the layouts: the caption before the "=", the
    // stored value after it.
    const size_t eq = line.find('=');
    viewers.push_back({line.substr(eq + 1), line.substr(0, eq)});
  }
  // The script finds this select by the id "viewer.viewer", so the key here and the id in the
  // script must stay the same.
  AddSettingSelect(*form, *this, "Viewer", "viewer.viewer", viewers, false)
      ->Attributes.push_back("onchange=\"toggleviewertype()\"");

  auto webgl = std::make_unique<THtmlFieldSet>();
  // The class name is the script's only link to this field set; the same holds for "OHIF" below.
  webgl->SetCssClass("WebGL");
  AddSettingSelect(*webgl, *this, "Rows x Columns", "viewer.rowsxcolumns",
                   Same({"1x1", "1x2", "2x1", "2x2", "2x3", "3x3", "3x4", "4x4"}), false);
  AddSettingSelect(*webgl, *this, "Start Viewer Fullscreen", "viewer.startfullscreen", kTrueFalse, true);
  AddSettingSelect(*webgl, *this, "Show Scale", "viewer.showscale", kTrueFalse, true);
  AddSettingSelect(*webgl, *this, "Show Annotations", "viewer.showanno", kTrueFalse, true);
  AddSettingSelect(*webgl, *this, "Localizer Position", "viewer.localizerpos",
                   {{"none", "Hide"},
                    {"topleft", "Top Left"},
                    {"topright", "Top Right"},
                    {"downleft", "Down Left"},
                    {"downright", "Down Right"}},
                   true);
  AddSettingSelect(*webgl, *this, "Scroll by", "viewer.wheelscrollby", {{"image", "Image"}, {"row", "Row"}}, true);
  auto* previews = webgl->Add<TGroupedMultiCheckboxHtmlFormField>(TE("Show Instance Preview"),
                                                                  "viewer.modalityinstancepreview", "");
  previews->SetColumnCount(4);
  for (const std::string& line : SortedModalities()) {
    const std::string code = TModalityList::CodeOf(line);
    // Each modality has a setting of its own, for example "viewer.modalityinstancepreview.CT",
    // which is ticked only if the stored value is exactly "t".
    const std::string key = "viewer.modalityinstancepreview." + code;
    // The hidden empty value follows the box: unticked, only it is posted and the row goes.
    form->AddHiddenField(key, "");
    previews->AddItem(HtmlEscape(code), key, "", SettingValue(key) == "t", TE(TModalityList::MeaningOf(line)));
  }
  // The field set is moved into the form, so webgl and the fields in it must not be used through
  // this pointer afterwards.
  form->AddFieldSet(std::move(webgl));

  auto ohif = std::make_unique<THtmlFieldSet>();
  ohif->SetCssClass("OHIF");
  AddSettingSelect(*ohif, *this, "Query type", "viewer.querytype",
                   {{"ohif", "OHIF"}, {"compact", "Only Study"}, {"full", "Show Series"}}, true);
  form->AddFieldSet(std::move(ohif));
  AnswerForm(*form);
}

// Builds the options for the annotation selects from the data dictionary, with names in the page's
// language. The list is kept in AnnotationTags, so the form's twenty selects share one pass
// through the dictionary.
void TWebSettingsHtmlObject::BuildAnnotationTags() {
  AnnotationTags = std::make_unique<std::vector<std::string>>();
  DataDictionary().ForEachItem([&](const TDataDicItem& item, const std::string&, bool& proceed) {
    // Set before the test below, so that a skipped item leaves it true as well and the walk goes
    // on to the next one.
    proceed = true;
    // The group is the upper half of the tag: 0x00100010 >> 16 gives 0x0010. Sequences, the
    // command group 0000 and the pixel data group 7FE0 are left out, as they hold no text that
    // could be shown in a corner of an image.
    const uint32_t group = item.Tag >> 16;
    if (item.VR == VR_SQ || group == 0x0000 || group == 0x7FE0) return;
    AnnotationTags->push_back(TagToHex(item.Tag) + "=" + T(item.Name) + " " + TagToString(item.Tag));
  });
  // Each line starts with the tag in hexadecimal, so the options are ordered by that and not by
  // the translated name.
  std::sort(AnnotationTags->begin(), AnnotationTags->end());
}

// One form for adding and editing: without an "id" it is an empty insert form, with one it shows
// the stored lines of that modality. Four corners with five lines each give twenty selects.
void TWebSettingsHtmlObject::ShowAnnotationForm() {
  SetFocusFirstField(true);
  const std::string modality = Param("id");
  TAdminForm form;
  form.SetAction("insertpacsvieweranno");
  form.SetSubmitCaption(T(modality.empty() ? "Insert" : "Update"));
  form.SetTitle(TE(modality.empty() ? "Add annotation" : "Edit annotation."));
  auto* select = form.Add<TSelectHtmlFormField>(TE("Modality"), "modality", "");
  // "common" is no modality code but is stored in the place of one, so its settings look like
  // "viewer.anno.common.pos.tl.0".
  select->Items.push_back("common=" + T("Common"));
  for (const std::string& line : ModalityList()) {
    const std::string code = TModalityList::CodeOf(line);
    select->Items.push_back(code + "=" + T(TModalityList::MeaningOf(line)) + " (" + code + ")");
  }
  select->SelectValue(modality);
  if (!AnnotationTags) BuildAnnotationTags();
  for (const auto& [corner, caption] : kCorners) {
    form.Add<TSubHeaderHtmlFormField>(TE(caption));
    for (int line = 0; line < 5; ++line) {
      // Lines are stored from 0 to 4 but shown as 1 to 5: the first line at the top left is "tl.0"
      // with the caption "Position 1".
      const std::string position = std::string(corner) + "." + std::to_string(line);
      // The field name leaves out the modality, because the user can still change it in the same
      // form; SaveAnnotation inserts the one that was posted. Saving the form of CT with MR
      // selected therefore writes the settings of MR.
      auto* field = form.Add<TSelectHtmlFormField>(
          HtmlEscape(FillFormat(T("Position %d"), {std::to_string(line + 1)})), "viewer.anno.pos." + position, "");
      field->Items.push_back("=" + T("Default"));
      field->Items.push_back("none=" + T("None"));
      field->Items.insert(field->Items.end(), AnnotationTags->begin(), AnnotationTags->end());
      // Here the modality is part of the name, since this reads the stored setting and not the
      // posted field.
      field->SelectValue(SettingValue("viewer.anno." + modality + ".pos." + position));
    }
  }
  AnswerPage(form.GetHtml());
}

// No list of annotation sets is stored; it is derived from the names of the settings, so a
// modality appears as soon as one setting for it exists.
void TWebSettingsHtmlObject::ShowAnnotationList() {
  std::vector<std::string> codes;
  for (int i = 0; i < Settings.Count(); ++i) {
    const std::string name = Settings.Name(i);
    // "viewer.anno." has 12 characters. From "viewer.anno.CT.pos.tl.0" the rest is "CT.pos.tl.0",
    // and the part before its first dot is the code "CT".
    if (name.compare(0, 12, "viewer.anno.") != 0) continue;
    const std::string rest = name.substr(12);
    const std::string code = rest.substr(0, rest.find('.'));
    // A modality can have up to twenty settings but gets one row, placed where its first setting
    // was found.
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  // Builds the edit link from the parent's name, this page's name and, if FunctionName has several
  // segments, the first of them. With "pacsviewerannotation/pacsviewerannotation" the link ends in
  // "pacsviewerannotation/editpacsvieweranno"; without a slash that middle segment is left out.
  std::string base = (Parent ? Parent->Name : std::string()) + "/" + Name + "/";
  const size_t slash = FunctionName.find('/');
  if (slash != std::string::npos) base += FunctionName.substr(0, slash) + "/";
  // The table works on datasets, so the codes are put into rows made in memory. The table gets
  // only a pointer to the list, so rows is declared before it and outlives it.
  TBaseDataList rows;
  for (const std::string& code : codes) {
    auto row = std::make_unique<TBaseDataset>("dummy");
    for (const char* column : {"id", "name", "description"}) row->AddField(column, ftString, 256);
    // The code also becomes the row's id, the name of the parameter from which ShowAnnotationForm
    // takes the modality.
    row->FieldByName("id")->SetAsString(code);
    row->FieldByName("name")->SetAsString(code);
    // "common" has no entry in the modality list, so its description stays empty instead of being
    // looked up.
    row->FieldByName("description")->SetAsString(code == "common" ? "" : ModalityList().GetMeaning(code));
    rows.Add(std::move(row));
  }
  TAdminTable table(&rows);
  table.SetLanguage(Language);
  table.SetBaseUrl(BasePath);
  table.SetTitle(TE("Annotations"));
  table.SetEditUrl(base + "editpacsvieweranno");
  table.AddColumn(T("Name"), "name", false, false);
  table.AddColumn(T("Description"), "description", false, false);
  std::string main;
  if (!Param("message").empty()) main += "<div class=\"alert alert-info\">" + HtmlEscape(Param("message")) + "</div>";
  AnswerPage(main + table.GetHtml());
}

// Turns the posted fields into settings of the chosen modality. Other parameters, such as
// "modality" itself, are not passed on, so only annotation settings are saved.
void TWebSettingsHtmlObject::SaveAnnotation() {
  const std::string modality = Param("modality");
  TPostedParams params;
  if (Params) {
    for (size_t i = 0; i < Params->Count(); ++i) {
      const std::string& line = (*Params)[i];
      // "viewer.anno.pos." has 16 characters. The cut below is at 12, so that "pos." stays in the
      // name behind the inserted modality.
      if (line.compare(0, 16, "viewer.anno.pos.") != 0) continue;
      const size_t eq = line.find('=');
      // A line without "=" has no value and is skipped; without this test the length eq - 12 would
      // run to the end of the line. A line that ends in "=" is kept with an empty value, which is
      // how "Default" is posted.
      if (eq == std::string::npos) continue;
      // viewer.anno.pos.tl.0 of modality CT becomes viewer.anno.CT.pos.tl.0
      params.emplace_back("viewer.anno." + modality + "." + line.substr(12, eq - 12), line.substr(eq + 1));
    }
  }
  // Has to come before the call, so that SaveWebSettings runs with the address of the annotation
  // list and not with that of the insert function.
  FunctionName = "pacsviewerannotation/pacsviewerannotation";
  SaveWebSettings(std::move(params));
}

// ---------------------------------------------------------------- RIS start page and calendars

void TWebSettingsHtmlObject::ShowRISStartSettings() {
  auto form = NewSettingsForm("RIS Start Page Settings");
  AddSettingSelect(*form, *this, "Worlist Past Days Count", "risstart.spslisttimerange", Same({"1", "2", "3"}), false);
  AnswerForm(*form);
}

// Used for both calendars; module is the prefix of every key, so "mwlcal" and "visitcal" keep
// separate settings under the same endings, such as "mwlcal.duration" and "visitcal.duration".
void TWebSettingsHtmlObject::ShowCalendarSettings(const std::string& module, const std::string& title) {
  auto form = NewSettingsForm(title);
  AddSettingSelect(*form, *this, "Calendar range", module + ".calrange",
                   {{"day", "One day"},
                    {"nextfourdays", "Next four days"},
                    {"fivedays", "Five days"},
                    {"week", "One week"},
                    {"month", "One month"}},
                   true);
  // The durations are stored as a number of minutes, so a new entry needs the plain number as its
  // value.
  AddSettingSelect(*form, *this, "Default duration", module + ".duration",
                   {{"1", "One minute"},
                    {"10", "Ten minutes"},
                    {"15", "Fifteen minutes"},
                    {"20", "Twenty minutes"},
                    {"30", "Thirty minutes"},
                    {"45", "Fourty-five minutes"},
                    {"60", "Sixty minutes"},
                    {"90", "Ninety minutes"},
                    {"120", "One hundred twenty minutes"}},
                   true)
      ->Description = TE("The default duration of a scheduled procedure step.");
  std::vector<TChoice> hours;
  // Gives "0" to "23", stored and shown in the same form. The first and the last hour are chosen
  // independently of each other; nothing here compares them.
  for (int h = 0; h < 24; ++h) hours.push_back({std::to_string(h), std::to_string(h)});
  AddSettingSelect(*form, *this, "First detail hour", module + ".firsthour", hours, false);
  AddSettingSelect(*form, *this, "Last detail hour", module + ".lasthour", hours, false);
  AddSettingSelect(*form, *this, "Calendar height", module + ".calheight",
                   Same({"200px", "300px", "400px", "500px", "600px", "700px", "800px", "900px", "1000px", "1200px",
                         "1400px", "1600px", "2000px"}),
                   false);
  // Without a session the format is empty. It affects only the captions of the physicians below.
  const std::string nameFormat = Session ? Session->Settings.GetValue("global.personname") : "";
  // "all" is a choice that is stored, unlike the empty "Default" in front of it.
  std::vector<TChoice> physicians = {{"all", T("All available physicians")}};
  auto users = DB->GetDatasetsByField("users", "useinris", "t", 10000, "realname");
  for (size_t i = 0; users && i < users->Count(); ++i) {
    const std::string realName = RowFieldText(users->GetItem(i), "realname");
    // The value is the name as it is in the database and only the caption is formatted, so a
    // stored physician still matches after the name format has been changed.
    physicians.push_back({realName, FormatPersonName(realName, nameFormat)});
  }
  AddSettingSelect(*form, *this, "Default physician", module + ".physician", physicians, false);
  // Only the worklist calendar has stations; the visit calendar's form ends with the physician.
  if (module == "mwlcal") {
    std::vector<TChoice> stations = {{"all", T("All available stations")}};
    auto nodes = DB->GetDatasetsByField("users", "usertype", "DICOMModality", 10000, "aetitle");
    for (size_t i = 0; nodes && i < nodes->Count(); ++i) {
      const TBaseDataset& row = nodes->GetItem(i);
      const std::string ae = RowFieldText(row, "aetitle");
      // The AE title is stored. The caption is put together from translated pieces here, which is
      // why the select is told not to translate it.
      stations.push_back(
          {ae, T("AE Title") + ": " + ae + ", " + T("Station name") + ": " + RowFieldText(row, "realname")});
    }
    AddSettingSelect(*form, *this, "Default station", "mwlcal.modality", stations, false);
  }
  AnswerForm(*form);
}

void TWebSettingsHtmlObject::ShowRISMWLCalSettings() { ShowCalendarSettings("mwlcal", "RIS MWL Calendar Settings"); }

void TWebSettingsHtmlObject::ShowRISVisitCalSettings() {
  ShowCalendarSettings("visitcal", "RIS Visit Calendar Settings");
}

}  // namespace vexo
