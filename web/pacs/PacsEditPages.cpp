#include "web/pacs/PacsEditPages.h"

#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/DataDictionary.h"
#include "dicom/DataElement.h"
#include "dicom/DicomTags.h"
#include "dicom/PersonName.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "storage/KeyedLocks.h"
#include "storage/StoredFileRewrites.h"
#include "web/HtmlDicomFields.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/pacs/PacsAdminSupport.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsPatientPage.h"

namespace vexo {

namespace {

// One attribute of the edit form; its row column and kind are the stored rewrite's
// (EditableAttributes), so the form, the row and the files name the same ones.
struct TEditAttribute {
  const TStoredAttribute* stored;
  const char* field;     // form field name: the tag digits
  const char* oldField;  // hidden field with the value the form started from
};

const TStoredAttribute* Stored(TRewriteKind kind, uint32_t tag) { return FindEditableAttribute(kind, tag); }

// What differs between the study and the series edit.
struct TEditLevel {
  TRewriteKind kind;
  const char* table;
  const char* keyColumn;
  const char* uidParam;
  uint32_t uidTag;
  std::vector<TEditAttribute> attributes;  // form order
  std::vector<const char*> changeOrder;    // order of the change lines
  const char* oldDate;
  const char* oldTime;
  const char* oldDesc;
  const char* descField;
  const char* askFunction;
  const char* realFunction;
  const char* title;
  const char* question;
  const char* nothingChanged;
  const char* success;
  const char* failure;
  const char* savedFilesLeft;  // saved, but stored files are left (StoredFilesLeftText follows)
  const char* logName;
  // The instance rows of the study or series, counted whatever the user's rules.
  const char* instanceCountSQL;
};

const TEditLevel& StudyEdit() {
  static const TEditLevel level{
      TRewriteKind::Study,
      "study",
      "dcm20000D",
      "studuid",
      tagStudyInstanceUID,
      {{Stored(TRewriteKind::Study, tagStudyDate), "00080020", "oldstudydate"},
       {Stored(TRewriteKind::Study, tagStudyTime), "00080030", "oldstudytime"},
       {Stored(TRewriteKind::Study, tagStudyID), "00200010", "oldstudyid"},
       {Stored(TRewriteKind::Study, tagAccessionNumber), "00080050", "oldaccessionnum"},
       {Stored(TRewriteKind::Study, tagReferringPhysicianName), "00080090", "oldrefphys"},
       {Stored(TRewriteKind::Study, tagStudyDescription), "00081030", "oldstudydesc"}},
      {"00200010", "00080050", "00081030", "00080020", "00080090", "00080030"},
      "oldstudydate",
      "oldstudytime",
      "oldstudydesc",
      "00081030",
      "askeditstudy",
      "realeditstudy",
      "Edit Study",
      "Should the changes for study <b>%s</b> from <b>%s %s</b> been saved?",
      "Nothing has changed for study <b>%s</b> from <b>%s %s</b>.",
      "Study \"%s\" from \"%s %s\" successfully edited.",
      "Failed to edit study \"%s\" from \"%s %s\".",
      "Study \"%s\" from \"%s %s\" was saved.",
      "[PacsHtmlObject] RealEditStudy",
      "select count(*) from DICOMINSTAN i inner join DICOMSERIES se on (i.dcm20000E = se.dcm20000E) "
      "where se.dcm20000D = :0"};
  return level;
}

const TEditLevel& SeriesEdit() {
  static const TEditLevel level{
      TRewriteKind::Series,
      "dicomseries",
      "dcm20000E",
      "seruid",
      tagSeriesInstanceUID,
      {{Stored(TRewriteKind::Series, tagSeriesDate), "00080021", "oldseriesdate"},
       {Stored(TRewriteKind::Series, tagSeriesTime), "00080031", "oldseriestime"},
       {Stored(TRewriteKind::Series, tagSeriesDescription), "0008103E", "oldseriesdesc"},
       {Stored(TRewriteKind::Series, tagProtocolName), "00181030", "oldprotname"},
       {Stored(TRewriteKind::Series, tagBodyPartExamined), "00180015", "oldbodypart"},
       {Stored(TRewriteKind::Series, tagPatientPosition), "00185100", "oldpatpos"}},
      {"00185100", "00180015", "0008103E", "00080021", "00080031", "00181030"},
      "oldseriesdate",
      "oldseriestime",
      "oldseriesdesc",
      "0008103E",
      "askeditseries",
      "realeditseries",
      "Edit Series",
      "Should the changes for serires <b>%s</b> from <b>%s %s</b> been saved?",
      "Nothing has changed for series <b>%s</b> from <b>%s %s</b>.",
      "Series \"%s\" from \"%s %s\" successfully edited.",
      "Failed to edit series \"%s\" from \"%s %s\".",
      "Series \"%s\" from \"%s %s\" was saved.",
      "[PacsHtmlObject] RealEditSeries",
      "select count(*) from DICOMINSTAN where dcm20000E = :0"};
  return level;
}

std::string EditText(const THtmlObject& page, const std::string& text) {
  return TranslateOrKeep(text, page.Language);
}

// text with its "%s" replaced by values, in order.
std::string EditFormat(std::string text, const std::vector<std::string>& values) {
  size_t at = 0;
  for (const auto& value : values) {
    at = text.find("%s", at);
    if (at == std::string::npos) break;
    text.replace(at, 2, value);
    at += value.size();
  }
  return text;
}

std::string EditSetting(const THtmlObject& page, const std::string& key) {
  return page.Session ? page.Session->Settings.GetValue(key) : "";
}

bool EditHasParam(const THtmlObject& page, const std::string& name) {
  return page.Params && page.Params->IndexOfName(name) >= 0;
}

// Whether the user's access rules let the user read every one of the instances the
// identifier names (total of them in the database); false when there are none.
bool ReadsEveryInstance(TDBInterface& db, const TSessionInfo* session, TDicomDataset& identifier, int64_t total) {
  if (!session || total <= 0) return false;
  if (session->HasRight("pacs_fullread")) return true;
  TFacadeDicomQueryDB queries(db);
  TDicomDBQuery find;
  return find.CountDB(queries, identifier, qrMove, qrlObjectInstance, session->AccessRules, false) == total;
}

int64_t CountRows(TDBInterface& db, const std::string& sql, const std::string& param) {
  auto rows = db.SelectDatasets(sql, {param}, 1);
  return rows && rows->Count() > 0 ? rows->GetItem(0).GetItem(0).GetAsInteger() : 0;
}

// The identifier of every instance of the study or series.
void FillEditIdentifier(TDicomDataset& identifier, const TEditLevel& level, const std::string& uid) {
  identifier.AddNewElement(level.uidTag)->AddString(uid);
}

// The row of the study or series when the user may change every object of it.
std::unique_ptr<TRepDataset> EditableRow(TPacsHtmlObject& page, const TEditLevel& level, const std::string& uid) {
  if (uid.empty() || !page.DB) return nullptr;
  auto row = page.DB->GetDatasetByFields(level.table, {level.keyColumn}, {uid});
  if (!row) return nullptr;
  TDicomDataset identifier;
  FillEditIdentifier(identifier, level, uid);
  if (!ReadsEveryInstance(*page.DB, page.Session, identifier, CountRows(*page.DB, level.instanceCountSQL, uid)))
    return nullptr;
  return row;
}

std::string ColumnText(const THtmlObject& page, TRepDataset& row, const TEditAttribute& attribute) {
  TRepDataItem* item = row.FieldByName(attribute.stored->column);
  if (!item || !item->HasValue) return "";
  switch (attribute.stored->kind) {
    case TStoredValueKind::Date:
      return DateToStrEx(item->GetAsDateTime(), page.FormatSettings);
    case TStoredValueKind::Time:
      return TimeToStrEx(item->GetAsDateTime(), page.FormatSettings);
    default:
      return item->GetAsString();
  }
}

void AnswerPage(TPacsHtmlObject& page, const std::string& html) {
  page.ResultType = hrString;
  page.ContentType = "text/html";
  page.AddBodyMain(html);
  try {
    page.ResultString = page.BuildPage();
  } catch (const std::exception& e) {
    page.ResultString = HtmlEscape(e.what()) + "\n" + html;
  }
}

void AnswerMessage(TPacsHtmlObject& page, const std::string& message) {
  page.ResultType = hrRedirect;
  page.RedirectUrl =
      page.BasePath + "pacs?" + PercentDecode(page.Param("backurl")) + "&message=" + UrlEncode(message);
}

void ShowEdit(TPacsHtmlObject& page, const TEditLevel& level) {
  const std::string uid = page.Param(level.uidParam);
  std::string html;
  if (auto row = EditableRow(page, level, uid)) {
    TRISForm form;
    form.SetAction(level.askFunction);
    form.SetTitle(HtmlEscape(EditText(page, level.title)));
    form.SetSubmitCaption(EditText(page, "Save"));
    form.AddFieldSet(std::make_unique<THtmlFieldSet>());
    form.AddHiddenField(level.uidParam, uid);
    // The search the user came from, for the way back after the confirmation.
    form.AddHiddenField("backurl", page.Param("backurl"));
    const int groups = std::max(1, StrToIntDef(Trim(EditSetting(page, "global.personnamecount")), 1));
    for (const auto& attribute : level.attributes) {
      const std::string value = ColumnText(page, *row, attribute);
      form.AddHiddenField(attribute.oldField, value);
      const std::string caption = HtmlEscape(EditText(page, DataDictionary().GetName(attribute.stored->tag)));
      if (attribute.stored->kind == TStoredValueKind::PersonName) {
        auto* name = form.Add<TDCMPersonNameHtmlFormField>(caption, attribute.field, "", value, groups);
        name->SetNameFormat(EditSetting(page, "global.personname"));
        name->SetNameParts(EditText(page, "Family name"), EditText(page, "Given name"), EditText(page, "Middle name"),
                           EditText(page, "Prefix"), EditText(page, "Suffix"));
      } else {
        form.Add<TSingleHtmlFormField>(caption, attribute.field, "", value);
      }
    }
    html = form.GetHtml();
  }
  AnswerPage(page, html);
}

// The posted value of the attribute (a person name from its component inputs).
std::string PostedValue(TPacsHtmlObject& page, const TEditAttribute& attribute) {
  if (attribute.stored->kind != TStoredValueKind::PersonName) return page.Param(attribute.field);
  return JoinPostedPersonName([&page](const std::string& name) { return page.Param(name); }, attribute.field);
}

void AskEdit(TPacsHtmlObject& page, const TEditLevel& level) {
  const std::string uid = page.Param(level.uidParam);
  const std::string oldDate = page.Param(level.oldDate), oldTime = page.Param(level.oldTime),
                    oldDesc = page.Param(level.oldDesc);
  std::string changes;
  for (const char* field : level.changeOrder) {
    for (const auto& attribute : level.attributes) {
      if (std::string(attribute.field) != field) continue;
      const std::string value = PostedValue(page, attribute);
      // An emptied field is no change: clearing is not offered.
      if (!value.empty() && value != page.Param(attribute.oldField))
        changes += "&amp;" + std::string(field) + "=" + UrlEncode(value);
    }
  }
  const std::string title = HtmlEscape(EditText(page, level.title));
  const std::string noUrl = page.BasePath + "pacs?" + HtmlEscape(page.Param("backurl"));
  const std::vector<std::string> subject = {HtmlEscape(oldDesc), HtmlEscape(oldDate), HtmlEscape(oldTime)};
  std::string html;
  if (!changes.empty()) {
    std::string yesUrl = page.BasePath + "pacs/" + level.realFunction + "?" + level.uidParam + "=" +
                               UrlEncode(uid) + "&amp;" + level.oldDate + "=" + UrlEncode(oldDate) + "&amp;" +
                               level.oldTime + "=" + UrlEncode(oldTime) + "&amp;" + level.oldDesc + "=" +
                               UrlEncode(oldDesc) + changes;
    if (!page.Param("backurl").empty()) yesUrl += "&amp;backurl=" + UrlEncode(page.Param("backurl"));
    html = GetConfirmationHtml(EditFormat(EditText(page, level.question), subject), yesUrl, noUrl, title,
                               page.Language);
  } else {
    html = GetMessageBoxHtml(EditFormat(EditText(page, level.nothingChanged), subject), noUrl, title,
                             HtmlEscape(EditText(page, "OK")), 1);
  }
  AnswerPage(page, html);
}

// One attribute the real step sets: its text and, for dates and times, the parsed value.
struct TEditChange {
  const TEditAttribute* attribute;
  std::string text;
  TDateTime value = 0;
};

// The server patient id of the study (for the access log).
std::string StudyPatient(TDBInterface& db, const std::string& studyUID) {
  auto study = db.GetDatasetByFields("study", {"dcm20000D"}, {studyUID});
  TRepDataItem* patient = study ? study->FieldByName("SERVERPATID") : nullptr;
  return patient ? patient->GetAsString() : "";
}

void RealEdit(TPacsHtmlObject& page, const TEditLevel& level) {
  const std::string uid = page.Param(level.uidParam);
  const std::string oldDate = page.Param(level.oldDate), oldTime = page.Param(level.oldTime),
                    oldDesc = page.Param(level.oldDesc);
  // Every change is parsed before anything is written; a text that does not parse raises.
  std::vector<TEditChange> changes;
  for (const auto& attribute : level.attributes) {
    if (!EditHasParam(page, attribute.field) || page.Param(attribute.field).empty()) continue;
    TEditChange change{&attribute, page.Param(attribute.field)};
    if (attribute.stored->kind == TStoredValueKind::Date)
      change.value = StrToCompleteDateEx(change.text, page.FormatSettings);
    if (attribute.stored->kind == TStoredValueKind::Time) change.value = StrToTimeEx(change.text, page.FormatSettings);
    changes.push_back(std::move(change));
  }
  std::string subject = oldDesc;
  if (!page.Param(level.descField).empty()) subject = page.Param(level.descField);

  TStoredEdit edit;
  // An empty UID would name every instance the user may read; a study or series
  // with objects the user may not read is not the user's to change.
  auto row = EditableRow(page, level, uid);
  if (!row || !page.StorageControler) {
    ServerLog().Warning(std::string(level.logName) + " - Refused: no such object, or not every object readable. UID: " +
                        uid);
  } else {
    // The files get the changed attributes as the row holds them once written.
    TPendingRewrite rewrite{level.kind, uid, {}};
    for (const auto& change : changes) rewrite.Tags.push_back(change.attribute->stored->tag);
    auto writeRows = [&] {
      for (const auto& change : changes) {
        TRepDataItem* item = row->FieldByName(change.attribute->stored->column);
        if (!item) continue;
        if (change.attribute->stored->kind == TStoredValueKind::Date ||
            change.attribute->stored->kind == TStoredValueKind::Time)
          item->SetAsDateTime(change.value);
        else
          item->SetAsString(change.text);
      }
      // Written once stored here, whatever a push to the peers reached.
      TDBWriteSet set;
      set.Update(level.table, *row);
      bool stored = false;
      page.DB->Write(set, &stored);
      return stored;
    };
    try {
      edit = EditRowsAndStoredFiles(*page.DB, *page.StorageControler, rewrite, writeRows, level.logName);
    } catch (const EJobRunning& e) {
      // Another job (a move to another patient, a delete) changes the study: nothing was
      // edited, and the answer says which job runs.
      return AnswerPacsJobRunning(page, EditText(page, level.title),
                                  EditFormat(EditText(page, level.failure), {subject, oldDate, oldTime}), e.Running());
    } catch (const EStoredFileRewrite& e) {
      ServerLog().Error(std::string(level.logName) + " - Not saved: " + e.what());
    }
    if (edit.Saved) {
      // The patient of the entry is the one the rows name.
      const bool series = level.uidTag == tagSeriesInstanceUID;
      const std::string studyUID = series ? row->FieldByName("dcm20000D")->GetAsString() : uid;
      AccessLog().Log(page.Session ? page.Session->UserID : "", page.RemoteIP, StudyPatient(*page.DB, studyUID),
                      series ? uid : "", "pacs", "main", atWrite);
    }
  }
  const std::vector<std::string> values = {subject, oldDate, oldTime};
  if (!edit.Saved)
    AnswerMessage(page, EditFormat(EditText(page, level.failure), values));
  else if (edit.Files.Complete())
    AnswerMessage(page, EditFormat(EditText(page, level.success), values));
  else
    AnswerMessage(page, EditFormat(EditText(page, level.savedFilesLeft), values) + " " +
                            StoredFilesLeftText(edit.Files, page.Language));
}

}  // namespace

// ---------------------------------------------------------------- patient page

TPatientHtmlObject::TPatientHtmlObject(TDynamicHtmlObject* parent) : TExtendedRisHtmlObject(parent) {
  Name = "pacspat";
  TableName = "patients";
  KeyFields = {"id"};
  UpdateStoredFiles = true;
}

std::string TPatientHtmlObject::EditablePatient() {
  const std::string id = EditHasParam(*this, "repdbid") ? Param("repdbid") : Param("SERVERPATID");
  if (id.empty() || !DB || !DB->GetDatasetByID("patients", id)) return "";
  TDicomDataset identifier;
  identifier.AddElement(std::make_unique<TStringDataElement>(tagServerPatID, VR_LO))->AddString(id);
  const int64_t total = CountRows(*DB,
                                  "select count(*) from DICOMINSTAN i inner join DICOMSERIES se on (i.dcm20000E = "
                                  "se.dcm20000E) inner join STUDY st on (se.dcm20000D = st.dcm20000D) "
                                  "where st.SERVERPATID = :0",
                                  id);
  // A patient without stored objects is the full reader's alone.
  if (total == 0) return Session && Session->HasRight("pacs_fullread") ? id : "";
  return ReadsEveryInstance(*DB, Session, identifier, total) ? id : "";
}

THtmlObjectErrors TPatientHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  CurrentFunction = functionName;
  THtmlObjectErrors result = heUnknown;
  const bool known = functionName == "edit" || functionName == "confirm" || functionName == "update";
  if (known && Session && Session->HasRight("web_pacsadmin")) {
    try {
      const std::string patient = EditablePatient();
      if (patient.empty()) throw EBasicQueryHtml("The patient does not exist or may not be edited.");
      // The patient of the entry is the checked row, not the request's text.
      AccessLog().Log(Session->UserID, Session->IPAddress, patient, "", "ris", Name, atRead);
      if (functionName == "edit") {
        SetParam("SERVERPATID", patient);
        ShowPatientForm(etEditWithConfirm);
      } else if (functionName == "confirm") {
        ShowEditConfirmation();
      } else {
        SetParam("repdbid", patient);
        SavePatient(etEdit);
      }
      result = heNone;
    } catch (const EJobRunning& e) {
      // Another job (a move to another patient) changes the patient's objects: nothing
      // was saved, and the answer says which job runs.
      AnswerJobRunning(*this, EditText(*this, "Edit Patient"), EditText(*this, "Unable to update the patient."),
                       e.Running(), BasePath + "pacs?" + HtmlEscape(Param("backurl")));
      result = heNone;
    } catch (const std::exception& e) {
      result = heException;
      ErrorMessage = std::string("Exception in TRISPatientHtmlObject. Message: ") + e.what();
    }
  }
  if (result == heUnknown) {
    result = heNotFound;
    ErrorMessage = "Function not found: " + functionName;
  }
  return result;
}

std::string TPatientHtmlObject::GetResultItemLink(TDicomDataset&, const std::string&) {
  // The back URL is the PACS page's query; it follows "pacs?", so it cannot leave
  // this server, and a control character (a header break) drops it.
  std::string back = Param("backurl");
  for (unsigned char c : back)
    if (c < 0x20 || c == 0x7F) back.clear();
  return BasePath + "pacs?" + back;
}

void TPatientHtmlObject::ShowEditConfirmation() {
  const std::string name =
      JoinPostedPersonName([this](const std::string& p) { return Param(p); }, "00100010");
  TRISForm form;
  form.SetAction("update");
  form.SetTitle(HtmlEscape(EditText(*this, "Edit Patient")));
  form.SetSubmitCaption(EditText(*this, "Save"));
  form.SetCancelCaption(EditText(*this, "Cancel"));
  form.SetCancelUrl(BasePath + "pacs?" + HtmlEscape(Param("backurl")));
  form.AddFieldSet(std::make_unique<THtmlFieldSet>());
  // Everything posted travels on as it was entered.
  if (Params) {
    for (size_t i = 0; i < Params->Count(); ++i) {
      const std::string& line = (*Params)[i];
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      form.AddHiddenField(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  const std::string question =
      EditFormat(EditText(*this, "Should the changes for patient <b>%s</b> been saved?"),
                 {HtmlEscape(FormatPersonName(name, EditSetting(*this, "global.personname")))});
  form.Add<TSubHeaderHtmlFormField>(HtmlEscape(EditText(*this, "DICOM setting")), "", question);
  const std::string html = form.GetHtml();
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(html);
  try {
    ResultString = BuildPage();
  } catch (const std::exception& e) {
    ResultString = HtmlEscape(e.what()) + "\n" + html;
  }
}

// ---------------------------------------------------------------- registration

void RegisterPacsEditPages() {
  const TPacsCondition admin{"web_pacsadmin"};
  PacsExtensions().RegisterFunction("showeditstudy", admin, [](TPacsHtmlObject& p) { ShowEdit(p, StudyEdit()); });
  PacsExtensions().RegisterFunction("askeditstudy", admin, [](TPacsHtmlObject& p) { AskEdit(p, StudyEdit()); });
  PacsExtensions().RegisterFunction("realeditstudy", admin, [](TPacsHtmlObject& p) { RealEdit(p, StudyEdit()); });
  PacsExtensions().RegisterFunction("showeditseries", admin, [](TPacsHtmlObject& p) { ShowEdit(p, SeriesEdit()); });
  PacsExtensions().RegisterFunction("askeditseries", admin, [](TPacsHtmlObject& p) { AskEdit(p, SeriesEdit()); });
  PacsExtensions().RegisterFunction("realeditseries", admin, [](TPacsHtmlObject& p) { RealEdit(p, SeriesEdit()); });
  // Mounted for PACS read access; its functions need "web_pacsadmin" (else not found).
  PacsExtensions().RegisterChild("pacspat", {}, [](TPacsHtmlObject& pacs) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TPatientHtmlObject>(&pacs);
  });
}

void UnregisterPacsEditPages() {
  for (const char* name : {"showeditstudy", "askeditstudy", "realeditstudy", "showeditseries", "askeditseries",
                           "realeditseries", "pacspat"})
    PacsExtensions().Unregister(name);
}

}  // namespace vexo
