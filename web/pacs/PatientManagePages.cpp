/*
 * Lets staff invite a patient to upload images: it lists the invitations, edits them in a form and
 * mails the access data. CallFunctionAndSetResultType picks one handler by function name, and that
 * handler ends in a page or a redirect. Saving gathers patient, account and invitation in one
 * TDBWriteSet, and for a new invitation redirects to the e-mail form. Login name and password come
 * into being only when that form is sent, which also moves the invitation to Invited. Between
 * requests the row ids travel in the hidden form fields id, serverpatid and userid, and an empty
 * id means a new row.
 */
#include "web/pacs/PatientManagePages.h"

#include <memory>
#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/RowRecord.h"
#include "db/Schema.h"
#include "dicom/Anonymize.h"
#include "dicom/DicomHelpers.h"
#include "dicom/PersonName.h"
#include "dicom/RISDefinitions.h"
#include "dicom/Uid.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "web/EMailTemplate.h"
#include "web/HtmlDicomFields.h"
#include "web/HtmlFields.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/WebServer.h"
#include "web/pacs/PatientAccessPages.h"
#include "web/ris/RISHtmlObject.h"
#include "web/rest/EMailREST.h"
#include "web/rest/RESTComunication.h"

namespace vexo {

// Indexed directly by TInvitationStatus, so order and length must follow that enum. These texts
// are what the status column stores; after a renaming, rows already written would keep the old
// text.
const char* const InvitationStatusNames[4] = {"Created", "Invited", "LockedIn", "UploadedData"};

namespace {

// The list query sorts by LASTUPDATE descending, so beyond this limit the least recently updated
// invitations drop out of the list.
constexpr int kInvitationListRows = 200;
// Upper bound for the physician choice and for the lookup of a single invitation, where one row is
// expected anyway.
constexpr int kInvitationMaxRows = 10000;
// Counted in characters of the random password that CreateAccessData makes.
constexpr size_t kPatientPasswordLength = 8;

// The five form values in the order they are written into the patient's data set.
constexpr uint32_t kInvitationPatientTags[5] = {0x00100010, 0x00100030, 0x00101040, 0x00102154, 0x00100040};

}  // namespace

// Reads the whole row, changes one column and writes the row back. The new status replaces the old
// one whatever it was, so callers decide about the order of states. False means an empty id, an
// unknown invitation or a failed update.
bool SetInvitationStatus(TDBInterface& db, const std::string& invitationID, TInvitationStatus status) {
  if (invitationID.empty()) return false;
  auto row = db.GetDatasetByID("patientinvitation", invitationID);
  if (!row) return false;
  row->FieldByName("status")->SetAsString(InvitationStatusNames[status]);
  return db.UpdateDataset("patientinvitation", *row);
}

// Only a reference to the session cache is kept, so the cache must outlive the page object.
// FillAccessData needs it to obtain a session for the patient.
TPatientManageHTMLObject::TPatientManageHTMLObject(TDynamicHtmlObject* parent, TNewSessionCache& sessions)
    : TDualMenuHtmlObject(parent), sessions_(sessions) {
  // The links, the redirects and the form's way back are built from BasePath and this name, so it
  // must equal the name under which RegisterPatientPages registers the page.
  Name = "patientmanage";
}

std::string PatientPageText(const std::string& text, const std::string& language) {
  return TranslateOrKeep(text, language);
}

std::string TPatientManageHTMLObject::Text(const std::string& text) const { return PatientPageText(text, Language); }

// A request without a parameter object reads as empty texts, so handlers need no null check of
// their own and treat it like a form left blank.
std::string TPatientManageHTMLObject::Param(const std::string& name) const {
  return Params ? Params->Value(name) : "";
}

// The access is logged before the base class handles the request, so an entry can exist for a
// request whose function is then refused or fails.
THtmlObjectErrors TPatientManageHTMLObject::HandleRequest(THttpThrd* thrd) {
  if (Session && (Session->UserType == utPatient || Session->HasRight("web_patinviter")))
    AccessLog().Log(Session->UserID, Session->IPAddress, "", "", "patientmanage", "main", atRead);
  return TDualMenuHtmlObject::HandleRequest(thrd);
}

// The main menu entry appears on other pages too for users with the right; the side menu is added
// only when this page lies on the request path.
void TPatientManageHTMLObject::RenderBeforeChildren() {
  if (!Session || !Session->HasRight("web_patinvite")) return;
  const std::string url = BasePath + Name;
  AddMenuEntry("patient", HtmlEscape(Text("Invite Patient")), url, HtmlEscape(Text("Invite Patient for Upload")),
               OnRequestPath);
  if (!OnRequestPath) return;
  // The empty function name is the list as well, so both spellings mark Home. Editing marks "Add
  // Patient", since both use the same form; the e-mail form marks neither entry.
  AddModelMenuItem(HtmlEscape(Text("Home")), "", url, FunctionName == "patlist" || FunctionName.empty());
  AddModelMenuItem(HtmlEscape(Text("Add Patient")), "", url + "/add", FunctionName == "add" || FunctionName == "edit");
}

// An unknown function and a missing right give the same answer, so the reply does not tell a user
// without the right which functions exist. A new function needs an entry in kFunctions as well as
// a line in the dispatch below.
THtmlObjectErrors TPatientManageHTMLObject::CallFunctionAndSetResultType(const std::string& functionName) {
  static const std::vector<std::string> kFunctions = {"patlist", "", "add", "edit", "insert", "email", "sendemail"};
  bool known = false;
  for (const auto& f : kFunctions) known = known || f == functionName;
  if (!known || !Session || !Session->HasRight("web_patinvite")) {
    ErrorMessage = "Function not found: " + functionName;
    return heNotFound;
  }
  // The names exclude each other, so at most one handler runs. Handlers may throw, as
  // CreateAccessData does when the account cannot be written; the exception ends here as
  // heException instead of leaving the page object.
  try {
    if (functionName == "patlist" || functionName.empty()) ShowInvitationList();
    if (functionName == "add") ShowNewInvitation();
    if (functionName == "edit") ShowEditInvitation();
    if (functionName == "insert") SaveInvitation();
    if (functionName == "email") ShowEMailForm();
    if (functionName == "sendemail") SendEMail();
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TAdminHtmlObject. Message: ") + e.what();
    return heException;
  }
  return heNone;
}

// Page handlers call this last, after their AddBodyMain calls, because the page text is built at
// this moment.
void TPatientManageHTMLObject::AnswerPage() {
  ResultType = hrString;
  ContentType = "text/html";
  ResultString = BuildPage();
}

// The left joins keep an invitation in the list even when its patient, account or physician row no
// longer exists; the columns concerned are then simply empty.
void TPatientManageHTMLObject::ShowInvitationList() {
  auto rows = DB->SelectDatasets(
      "SELECT r.ID, r.SERVERPATID, r.LASTUPDATE, p.DCM100010, upat.EMAIL, uphys.REALNAME, r.STATUS, "
      "r.PASSWORDCHANGED FROM PATIENTINVITATION r left join USERS upat on (r.USERID = upat.id) left join USERS "
      "uphys on (r.PHYSICIANID = uphys.ID) left join PATIENTS p on (r.SERVERPATID = p.ID) order by r.LASTUPDATE desc",
      {}, kInvitationListRows);
  const std::string nameTemplate = Session->Settings.GetValue("global.personname");
  // Names are reformatted in the loaded rows before the table gets them. This changes only the
  // copies in memory, as the rows are never written back.
  for (size_t i = 0; i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    for (const char* column : {"dcm100010", "realname"}) {
      TRepDataItem* item = row.FieldByName(column);
      if (item && item->HasValue) item->SetAsString(FormatPersonName(item->GetAsString(), nameTemplate));
    }
  }
  // The table works on a plain pointer to the rows, so they must stay alive until GetHtml has run.
  TAdminTable table(rows.get());
  table.SetTitle(HtmlEscape(Text("Invitations")));
  table.SetFormatSettings(FormatSettings);
  table.SetLanguage(Language);
  table.SetBaseUrl(BasePath);
  table.SetEditUrl(Name + "/edit");
  // The e-mail form reads id as the key of the invitation, not of the patient or the account,
  // which is why the query selects r.ID.
  table.Links.push_back("<a href=\"" + BasePath + Name + "/email?id=<!--id-->\" title=\"\">" +
                        HtmlEscape(Text("Re-Send Email")) + "</a>");
  table.AddColumn(Text("Date"), "lastupdate", false, false);
  table.AddColumn(Text("Name"), "dcm100010", false, false);
  table.AddColumn(Text("Email Address"), "email", false, false);
  table.AddColumn(Text("Physician"), "realname", false, false);
  table.AddColumn(Text("Status"), "status", false, false);
  // Both texts arrive in the URL from the redirects of SaveInvitation and SendEMail. They are
  // escaped here because anything in a URL can be typed by hand.
  const std::string error = Param("error"), message = Param("message");
  if (!error.empty()) AddBodyMain("<div class=\"alert alert-danger\">" + HtmlEscape(error) + "</div>");
  if (!message.empty()) AddBodyMain("<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>");
  AddBodyMain(table.GetHtml());
  AnswerPage();
}

// Serves adding, editing and the return of a rejected form, so every value comes in as an
// argument; only the invitation id is read from the request. The errorText goes into the page as
// markup, since SaveInvitation separates its messages with line break tags.
void TPatientManageHTMLObject::ShowInvitationForm(const std::string& errorText, const std::string& name,
                                                  const std::string& address, const std::string& telephone,
                                                  const std::string& email, const std::string& birthDate,
                                                  const std::string& sex, const std::string& physicianID,
                                                  const std::string& serverPatID, const std::string& userID) {
  SetFocusFirstField(true);
  AddJQuery();
  AddHead(FocusScript);  // the ready handler below calls sf()
  AddHead(
      "<script type=\"text/javascript\">\n$(document).ready(function() {\n  sf();\n"
      "  $(\"#label_name\").attr(\"style\", \"font-weight: bold;\");\n"
      "  $(\"#label_email\").attr(\"style\", \"font-weight: bold;\");\n});\n</script>\n");
  // An empty id makes this an insert form and any other id an update form; SaveInvitation draws
  // the same distinction from the hidden field.
  const std::string id = Param("id");
  TAdminForm form;
  form.SetAction("insert");
  form.SetSubmitCaption(Text(id.empty() ? "Insert" : "Update"));
  form.SetTitle(HtmlEscape(Text(id.empty() ? "Add Invitation." : "Edit Invitation.")));
  form.AddHiddenField("id", id);
  // These two ids tell SaveInvitation which patient and account to update. They can be filled
  // while the invitation id is still empty, namely after a first submission with errors.
  form.AddHiddenField("serverpatid", serverPatID);
  form.AddHiddenField("userid", userID);
  // The name is entered in separate parts; SaveInvitation joins them again through
  // JoinPostedPersonName, which relies on the same field name "name".
  auto* nameField = AddNewField<TDCMPersonNameHtmlFormField>(form, Text("Patients Name"), "name", "", name, 1);
  nameField->SetNameParts(Text("Family name"), Text("Given name"), Text("Middle name"), Text("Prefix"),
                          Text("Suffix"));
  AddNewField<TSingleHtmlFormField>(form, Text("Address"), "address", "", address);
  AddNewField<TSingleHtmlFormField>(form, Text("Telephone number"), "telephonenumber", "", telephone);
  AddNewField<TSingleHtmlFormField>(form, Text("Email"), "email", "", email);
  AddNewField<TSingleHtmlFormField>(form, Text("Birthdate"), "birthdate", "", birthDate);
  auto* sexField = AddNewField<TSelectHtmlFormField>(form, Text("Sex"), "sex", "");
  // Each item is value=caption. The first one has neither, so a patient whose sex was not given
  // can stay that way.
  sexField->Items = {"=", "U=" + Text("Unknown sex"), "M=" + Text("Male"), "F=" + Text("Female"),
                     "O=" + Text("Other")};
  // The item values are capital letters, so a stored lower-case "f" has to become "F" to select
  // its item.
  if (!sex.empty()) sexField->SelectValue(UpperCase(sex));
  auto* physicianField = AddNewField<TSelectHtmlFormField>(form, Text("Physician"), "physician", "");
  auto physicians = DB->GetDatasetsByFields("users", {"usertype"}, {"Physician"}, kInvitationMaxRows);
  const std::string nameTemplate = Session->Settings.GetValue("global.personname");
  for (size_t i = 0; i < physicians->Count(); ++i) {
    // The option value is the account id, which goes unchanged into the invitation's physicianid;
    // the formatted name is only the caption.
    const TBaseDataset& row = physicians->GetItem(i);
    physicianField->Items.push_back(RowFieldText(row, "id") + "=" +
                                    FormatPersonName(RowFieldText(row, "realname"), nameTemplate));
  }
  physicianField->SelectValue(physicianID);
  if (!errorText.empty()) AddBodyMain("<div class=\"alert alert-danger\">" + errorText + "</div>");
  AddBodyMain(form.GetHtml());
  AnswerPage();
}

void TPatientManageHTMLObject::ShowNewInvitation() { ShowInvitationForm("", "", "", "", "", "", "", "", "", ""); }

// Collects the form values from the invitation, the patient and the account in one query. The
// physician id comes from the joined users row rather than from the invitation, so it is empty
// when that account is gone.
void TPatientManageHTMLObject::ShowEditInvitation() {
  auto rows = DB->SelectDatasets(
      "SELECT r.ID, r.SERVERPATID, r.USERID, p.DCM100010, p.DCM101040, p.DCM102154, upat.EMAIL, p.DCM100030, "
      "p.DCM100040, uphys.ID as physid FROM PATIENTINVITATION r left join USERS upat on (r.USERID = upat.id) left "
      "join USERS uphys on (r.PHYSICIANID = uphys.ID) left join PATIENTS p on (r.SERVERPATID = p.ID) where r.ID = "
      ":1 order by r.LASTUPDATE",
      {Param("id")}, kInvitationMaxRows);
  // An unknown id answers with an empty text and not with an error.
  if (rows->Count() == 0) {
    ResultType = hrString;
    ContentType = "text/html";
    ResultString.clear();
    return;
  }
  const TBaseDataset& row = rows->GetItem(0);
  // The date is written with the same FormatSettings that SaveInvitation uses to parse it, so an
  // untouched birth date is accepted again on submission.
  const TRepDataItem* birth = row.FieldByName("dcm100030");
  const std::string birthDate =
      birth && birth->HasValue ? DateToStrEx(birth->GetAsDateTime(), FormatSettings) : std::string();
  ShowInvitationForm("", RowFieldText(row, "dcm100010"), RowFieldText(row, "dcm101040"),
                     RowFieldText(row, "dcm102154"), RowFieldText(row, "email"), birthDate,
                     RowFieldText(row, "dcm100040"), RowFieldText(row, "physid"),
                     RowFieldText(row, "serverpatid"), RowFieldText(row, "userid"));
}

// Checks the form, collects the writes, executes them and only then decides between redirect and
// form. Validation messages do not end the method, because patient and account are written even
// when the form has errors.
void TPatientManageHTMLObject::SaveInvitation() {
  const std::string id = Param("id");
  std::string serverPatID = Param("serverpatid");
  std::string userID = Param("userid");
  const std::string name = JoinPostedPersonName([this](const std::string& p) { return Param(p); }, "name");
  std::string errorText;
  if (name.empty()) errorText += Text("Patients name is missing!") + "<br />\n";
  const std::string address = Param("address"), telephone = Param("telephonenumber"), email = Param("email");
  if (email.empty())
    errorText += Text("Email address is missing!") + "<br />\n";
  else if (email.find('@') == std::string::npos)
    errorText += Text("Wrong Emain address format!") + "<br />\n";
  const std::string birthDate = Param("birthdate");
  if (!birthDate.empty()) {
    // Parsed only to see whether it throws; the result is dropped, and SetPatientValues converts
    // the text again for the data set and the column.
    try {
      StrToCompleteDateEx(birthDate, FormatSettings);
    } catch (const std::exception&) {
      errorText += Text("Birthdate has worng format!") + "<br />\n";
    }
  }
  const std::string sex = Param("sex"), physician = Param("physician");
  // Values longer than their columns.
  auto patientRow = DB->CreateDataset("patients");
  // The two new rows are never stored; they serve only to look up the column lengths of the
  // current schema.
  auto userRow = DB->CreateDataset("users");
  struct TLengthCheck {
    const TRepDataItem* column;
    const std::string& value;
    const char* field;
  } checks[] = {{patientRow->FieldByName("dcm100010"), name, "Name"},
                {patientRow->FieldByName("dcm101040"), address, "Address"},
                {patientRow->FieldByName("dcm102154"), telephone, "Telephone number"},
                {patientRow->FieldByName("dcm100040"), sex, "Sex"},
                {userRow->FieldByName("email"), email, "Email"}};
  for (const auto& check : checks) {
    // Columns that do not exist or have no positive length are not checked. The size counts bytes,
    // so with a length of 64 a text of 64 bytes passes and one of 65 is refused, and a character
    // encoded in several bytes counts several times.
    if (!check.column || check.column->Length <= 0 || check.value.size() <= static_cast<size_t>(check.column->Length))
      continue;
    // The field name is part of the text handed to the translation, so each field has a
    // translation key of its own.
    std::string message = Text(std::string("The input for the field \"") + check.field +
                               "\" (%s) is too long. Maximum length of this field is %d");
    if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, HtmlEscape(check.value));
    if (size_t at = message.find("%d"); at != std::string::npos)
      message.replace(at, 2, std::to_string(check.column->Length));
    errorText += message;
  }
  // Patient (with its identifier when new), account and, once the form is sound, the
  // invitation are written in one transaction: a failure leaves none of them. The
  // patient and the account are written also when the form has errors, so that the
  // form comes back with their ids and the next submission updates them.
  const std::string givenPatient = serverPatID, givenUser = userID;
  // The set only collects; nothing reaches the database before DB->Write. Its inserts return the
  // new ids at once, which lets the invitation refer to a patient and an account that do not exist
  // yet.
  TDBWriteSet set;
  std::string conversion;
  if (serverPatID.empty())
    serverPatID = AddPatientInsert(set, name, birthDate, address, telephone, sex, conversion);
  else
    AddPatientUpdate(set, serverPatID, name, birthDate, address, telephone, sex, conversion);
  // This must come before the check of errorText below, so that a value that could not be
  // converted also keeps the invitation from being written.
  if (!conversion.empty()) errorText = conversion;
  if (userID.empty())
    userID = AddPatientUserInsert(set, name, address, telephone, email);
  else if (!AddPatientUserUpdate(set, userID, name, address, telephone, email, "", "", false))
    errorText = HtmlEscape(Text("Unable to update user data in database."));
  std::string invitationID;
  // From here on a non-empty invitationID means that an invitation is part of the set; the choice
  // of the failure message relies on this.
  if (errorText.empty()) {
    if (id.empty()) {
      auto invitation = DB->CreateDataset("patientinvitation");
      invitation->FieldByName("serverpatid")->SetAsString(serverPatID);
      invitation->FieldByName("userid")->SetAsString(userID);
      invitation->FieldByName("physicianid")->SetAsString(physician);
      invitation->FieldByName("status")->SetAsString(InvitationStatusNames[isCreated]);
      invitation->FieldByName("passwordchanged")->SetAsString("f");
      invitationID = set.Insert("patientinvitation", std::move(invitation));
    } else if (auto invitation = DB->GetDatasetByID("patientinvitation", id)) {
      // An edit changes only the physician. Status, patient and account of the invitation stay as
      // they are, so correcting a form does not set its progress back.
      invitation->FieldByName("physicianid")->SetAsString(physician);
      set.Update("patientinvitation", std::move(invitation));
      invitationID = id;
    } else {
      errorText = HtmlEscape(Text("Unable to update invitation data in database."));
    }
  }
  if (!DB->Write(set)) {
    // Nothing was written: the form keeps the ids it came with.
    serverPatID = givenPatient;
    // The ids made for this attempt belong to no row after the failure. If they came back in the
    // form, the next submission would try to update rows that were never created.
    userID = givenUser;
    // The message names the most specific part of the set. A sound new form has an invitationID
    // and reports the invitation; a form with errors and no given patient reports the patient
    // insert; one with a given patient reports the patient update.
    const char* failure = "Unable to update patient data in database.";
    if (!invitationID.empty())
      failure = id.empty() ? "Unable to insert data in database. Maybe invitation already exists."
                           : "Unable to update invitation data in database.";
    else if (givenPatient.empty())
      failure = "Unable to insert patient data in database. Maybe patient already exists.";
    errorText = HtmlEscape(Text(failure));
  }
  if (!errorText.empty())
    return ShowInvitationForm(errorText, name, address, telephone, email, birthDate, sex, physician, serverPatID,
                              userID);
  // A redirect follows a success, so reloading the resulting page does not submit the form again.
  ResultType = hrRedirect;
  // A new invitation leads on to the e-mail form, because the patient has no access data before
  // the mail is sent. An edit returns to the list and is logged as a write instead of a creation.
  if (id.empty()) {
    RedirectUrl = BasePath + Name + "/email?id=" + UrlEncode(invitationID);
    AccessLog().Log(Session->UserID, Session->IPAddress, serverPatID, "", "patient", "invitation", atCreate);
    return;
  }
  RedirectUrl = BasePath + Name + "?message=" + UrlEncode(Text("Updated patient"));
  AccessLog().Log(Session->UserID, Session->IPAddress, serverPatID, "", "patient", "invitation", atWrite);
}

// Passes each form text through a data element, which does the conversion, and copies the
// converted value into the matching column. Data set and columns therefore agree on the values
// entered. The caller still has to store the data set in the row.
void TPatientManageHTMLObject::SetPatientValues(TBaseDataset& row, TDicomDataset& dataset, const std::string& name,
                                                const std::string& birthDate, const std::string& address,
                                                const std::string& telephone, const std::string& sex,
                                                std::string& errorText) {
  // The order must match kInvitationPatientTags, since text and tag are paired by index alone.
  const std::string* texts[5] = {&name, &birthDate, &address, &telephone, &sex};
  for (int i = 0; i < 5; ++i) {
    // An empty form value leaves the stored element and column untouched.
    if (texts[i]->empty()) continue;
    const uint32_t tag = kInvitationPatientTags[i];
    TDataElement* element = dataset.FindElement(tag);
    if (!element) element = dataset.AddNewElement(tag);
    // Old values go first, so that index 0, which is read below, is the value just entered.
    if (element->GetCount() > 0) element->Clear();
    FormValueToDataElement(*element, *texts[i], errorText, Language, FormatSettings, TClock::System(),
                           TDateFill::None);
    // The column name is derived from the tag, such as dcm100030 for 0x00100030. A tag without a
    // column of its own lives only in the data set.
    TRepDataItem* column = row.FieldByName(TagToFieldName(tag));
    // When the conversion yields no value there is nothing to copy, and the column keeps what it
    // had.
    if (!column || element->GetCount() == 0) continue;
    // The column type decides how the element is read, so the birth date can go into a date column
    // while the name goes into a text column. Other types are left alone.
    switch (column->DataType) {
      case ftInteger: column->SetAsInteger(element->GetAsInteger(0)); break;
      case ftFloat: column->SetAsFloat(element->GetAsFloat(0)); break;
      case ftDateTime: column->SetAsDateTime(element->GetAsDateTime(0)); break;
      case ftString: column->SetAsString(element->GetAsString(0)); break;
      default: break;
    }
  }
}

// Adds the new patient to the set and returns its id before anything is written; the id becomes
// real only if the caller's Write succeeds.
std::string TPatientManageHTMLObject::AddPatientInsert(TDBWriteSet& set, const std::string& name,
                                                       const std::string& birthDate, const std::string& address,
                                                       const std::string& telephone, const std::string& sex,
                                                       std::string& errorText) {
  auto row = DB->CreateDataset("patients");
  TRISPatientDefDataset dataset;
  // The character set is put in place before the texts, so that names and addresses are entered
  // into a data set that already declares it.
  SetRisCharset(dataset);
  std::string conversion;
  SetPatientValues(*row, dataset, name, birthDate, address, telephone, sex, conversion);
  // Overwrites the caller's text only when there is a message, so success leaves it as it was.
  if (!conversion.empty()) errorText = conversion;
  dataset.RemoveEmptyElements();
  StoreRESTDataset(*row, dataset);
  const std::string id = set.Insert("patients", std::move(row));
  // The patient gets a freshly made patient ID with this server's AE title as issuer. The mapping
  // joins the same set, so no patient row is stored without its identifier.
  DB->AddPatientIDMappings(set, id, {TDICOMPatID{CreatePatientID(), Settings().GetDicomAETitle()}});
  return id;
}

void TPatientManageHTMLObject::AddPatientUpdate(TDBWriteSet& set, const std::string& serverPatID,
                                                const std::string& name, const std::string& birthDate,
                                                const std::string& address, const std::string& telephone,
                                                const std::string& sex, std::string& errorText) {
  auto row = DB->GetDatasetByID("patients", serverPatID);
  if (!row) return;
  // Starts from the stored data set, so elements that the form does not show survive the edit.
  // Without a stored one, a new data set takes its place.
  std::unique_ptr<TDicomDataset> dataset = LoadDicomDatasetFromColumn(*row, "dicomdataset");
  if (!dataset) dataset = std::make_unique<TDicomDataset>();
  std::string conversion;
  SetPatientValues(*row, *dataset, name, birthDate, address, telephone, sex, conversion);
  if (!conversion.empty()) errorText = conversion;
  StoreRESTDataset(*row, *dataset);
  set.Update("patients", std::move(row));
}

std::string TPatientManageHTMLObject::AddPatientUserInsert(TDBWriteSet& set, const std::string& realName,
                                                           const std::string& address, const std::string& telephone,
                                                           const std::string& email) {
  auto row = DB->CreateDataset("users");
  row->FieldByName("usertype")->SetAsString("Patient");
  row->FieldByName("realname")->SetAsString(realName);
  row->FieldByName("address")->SetAsString(address);
  row->FieldByName("telephonenumbers")->SetAsString(telephone);
  row->FieldByName("email")->SetAsString(email);
  // Active, so that the access data of the e-mail form log in; until then the account
  // is pending: no login name and no password, which never log in.
  row->FieldByName("status")->SetAsInteger(1);
  return set.Insert("users", std::move(row));
}

// Has two kinds of callers: SaveInvitation passes no login data and changes only the contact data,
// while CreateAccessData passes a login name and a password. False means that the account does not
// exist; the write itself happens later, with the caller's set.
bool TPatientManageHTMLObject::AddPatientUserUpdate(TDBWriteSet& set, const std::string& userID,
                                                    const std::string& realName, const std::string& address,
                                                    const std::string& telephone, const std::string& email,
                                                    const std::string& loginName, const std::string& password,
                                                    bool writeLoginName) {
  auto row = DB->GetDatasetByID("users", userID);
  if (!row) return false;
  row->FieldByName("usertype")->SetAsString("Patient");
  row->FieldByName("realname")->SetAsString(realName);
  row->FieldByName("address")->SetAsString(address);
  row->FieldByName("telephonenumbers")->SetAsString(telephone);
  row->FieldByName("email")->SetAsString(email);
  // An edit of the invitation keeps the login name the last mail made. New access data
  // leave the status alone: a disabled account stays so until an administrator enables it.
  if (writeLoginName) row->FieldByName("loginname")->SetAsString(loginName);
  // An empty password means no change, so saving the invitation form does not lock the patient
  // out. Hash and salt belong together and must be replaced as a pair, or the password could no
  // longer be verified.
  if (!password.empty()) {
    const TPasswordHash hash = HashPasswordPBKDF2(password);
    row->FieldByName("passwd")->SetAsString(hash.passwd);
    row->FieldByName("salt")->SetAsString(hash.salt);
  }
  set.Update("users", std::move(row));
  return true;
}

// Makes a random password and a free login name, writes both to the account at once and returns
// the password in plain text. Only its hash is stored, so the caller has to put it into the mail
// now; it cannot be read back later.
std::string TPatientManageHTMLObject::CreateAccessData(TBaseDataset& userRow) {
  const std::string password = RandomAlnum(kPatientPasswordLength);
  const TPersonNameParts parts = SplitPersonName(RowFieldText(userRow, "realname"));
  const std::string base = parts.Family + parts.Given;
  // The account's own login name counts as free: opening the form again keeps it.
  const std::string ownID = RowFieldText(userRow, "id");
  auto taken = [&](const std::string& login) {
    auto row = DB->GetDatasetByFields("users", {"loginname"}, {login});
    return row && RowFieldText(*row, "id") != ownID;
  };
  std::string suffix;
  // Tries the bare name first and then appends 0, 1, 2 and so on. With family name Doe and given
  // name Jane the candidates are DoeJane, DoeJane0, DoeJane1, until one is not taken by another
  // account.
  for (int counter = 0; taken(base + suffix); ++counter) suffix = std::to_string(counter);
  TDBWriteSet set;
  // The update writes all contact columns, so the current values are passed back to keep them.
  // Write runs only when the account was found.
  if (!AddPatientUserUpdate(set, RowFieldText(userRow, "id"), RowFieldText(userRow, "realname"),
                            RowFieldText(userRow, "address"), RowFieldText(userRow, "telephonenumbers"),
                            RowFieldText(userRow, "email"), base + suffix, password, true) ||
      !DB->Write(set))
    throw EVexoException("Unable to update user data in database.");
  // The update worked on its own copy of the row. The caller's row needs the new login name too,
  // because FillAccessData fills the mail from it.
  userRow.FieldByName("loginname")->SetAsString(base + suffix);
  return password;
}

// Shows the mail for editing, with the template already filled from the invitation, patient,
// account and session. Only the access data stay open, because they do not exist yet.
void TPatientManageHTMLObject::ShowEMailForm() {
  auto invitation = DB->GetDatasetByID("patientinvitation", Param("id"));
  if (!invitation) {
    ResultType = hrString;
    ContentType = "text/html";
    ResultString.clear();
    return;
  }
  std::string body = LoadEMailTemplate(etPatientMessage, DataDir);
  auto patient = DB->GetDatasetByID("patients", RowFieldText(*invitation, "serverpatid"));
  auto user = DB->GetDatasetByID("users", RowFieldText(*invitation, "userid"));
  // Without an account there is nobody to mail to; the dispatcher turns this exception into an
  // error answer.
  if (!user) throw EVexoException("The invited patient's account does not exist.");
  const std::string to = RowFieldText(*user, "email");
  // A GET changes no account: the access data are made when the mail is sent.
  TEMailTemplateDecoder decoder;
  decoder.SetInvitation(invitation.get());
  decoder.SetPatient(patient.get());
  decoder.SetUser(user.get());
  decoder.SetSession(Session);
  // Leaves the placeholders for the access data in the text. They travel through the form and are
  // found again by FillAccessData in the posted message.
  decoder.SetKeepAccessData(true);
  body = decoder.Decode(body);
  const std::string subject = LoadEMailTemplate(etPatientSubject, DataDir);
  TAdminForm form;
  form.SetAction("sendemail");
  form.SetSubmitCaption(Text("Send"));
  form.SetTitle(HtmlEscape(Text("Email")));
  form.AddHiddenField("id", Param("id"));
  AddNewField<TSingleHtmlFormField>(form, Text("From"), "from", "", Settings().GetSMTPMailFrom());
  AddNewField<TSingleHtmlFormField>(form, Text("To"), "to", "", to);
  AddNewField<TSingleHtmlFormField>(form, Text("Subject"), "subject", "", subject);
  auto* message = AddNewField<TMultiLineHtmlFormField>(form, Text("Message"), "message", "", body);
  message->Attributes.push_back("style=\"width: 100%; height: 20em;\"");
  AddBodyMain(form.GetHtml());
  AnswerPage();
}

// Replaces the access placeholders left in the posted message and creates access data only if the
// text asks for them. The sender's edits therefore matter: a message without these placeholders
// goes out unchanged and leaves the account alone.
std::string TPatientManageHTMLObject::FillAccessData(const std::string& invitationID, const std::string& message) {
  auto holds = [&](const char* name) {
    return message.find(TEMailTemplateDecoder::AccessPlaceholder(name)) != std::string::npos;
  };
  if (!holds("loginname") && !holds("password") && !holds("vexoserverid")) return message;
  auto invitation = DB->GetDatasetByID("patientinvitation", invitationID);
  auto user = invitation ? DB->GetDatasetByID("users", RowFieldText(*invitation, "userid")) : nullptr;
  if (!user) return message;
  TEMailTemplateDecoder decoder;
  decoder.SetUser(user.get());
  // A password placeholder always leads to a new password, since the old one is known only as a
  // hash; the previous one stops working. A login name placeholder alone does so only for an
  // account that has no login name yet, so a mere reminder of the name keeps the password.
  if (holds("password") || (holds("loginname") && RowFieldText(*user, "loginname").empty()))
    decoder.SetPassword(CreateAccessData(*user));
  if (holds("vexoserverid")) {
    // The session is obtained only to read its ID for the mail and is released straight
    // afterwards. Each session obtained here needs that release; without a session no server ID is
    // set.
    TSessionInfo* patientSession = sessions_.GetUserSession(RowFieldText(*user, "id"), "", *DB);
    if (patientSession) {
      decoder.SetServerID(patientSession->ID);
      sessions_.ReleaseSession(patientSession, *DB);
    }
  }
  return decoder.FillAccessData(message);
}

// Fills in the access data, sends the mail and reports the outcome on the list page. The account
// changes before the mail goes out, so after a failed attempt a newly made password is already in
// force, and sending again with the placeholder makes another one.
void TPatientManageHTMLObject::SendEMail() {
  const std::string id = Param("id"), from = Param("from"), to = Param("to"), subject = Param("subject");
  ServerLog().Debug("Revieved params");
  TMailMessage mail;
  mail.from = from;
  mail.to = to;
  mail.subject = subject;
  mail.text = FillAccessData(id, Param("message"));
  ServerLog().Debug("Build Message");
  ServerLog().Debug("Trying to send email");
  std::string reply, message, error;
  // The invitation goes out also through a server that offers no authentication.
  if (WebMailTransport()->Send(SmtpServerFromSettings(false), mail, reply)) {
    message = Text("Successfully send email.");
    // Set only after the transport reported success, so a failed mail leaves the previous status
    // in place.
    SetInvitationStatus(*DB, id, isInvited);
  } else {
    // The server's reply is shown to the user; it is encoded for the URL below and escaped by the
    // list page.
    error = Text("Failed to send email. SMTP Message: %s.");
    if (size_t at = error.find("%s"); at != std::string::npos) error.replace(at, 2, reply);
  }
  // The redirect keeps a page reload from sending the mail twice. Both parameters are passed each
  // time; the empty one is ignored by the list.
  ResultType = hrRedirect;
  RedirectUrl = BasePath + Name + "?message=" + UrlEncode(message) + "&error=" + UrlEncode(error);
}

// The factory keeps a reference to the session cache and builds a page object on each call. The
// cache must therefore live until UnregisterPatientPages has removed the factory.
void RegisterPatientPages(TNewSessionCache& sessions) {
  WebPageFamilies().Register("patientmanage", [&sessions](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TPatientManageHTMLObject>(root, sessions);
  });
  RegisterPatientAccessPages();
}

// Mirrors the registration, including the patient's own portal pages, so the two functions must be
// changed together.
void UnregisterPatientPages() {
  WebPageFamilies().Unregister("patientmanage");
  UnregisterPatientAccessPages();
}

}  // namespace vexo
