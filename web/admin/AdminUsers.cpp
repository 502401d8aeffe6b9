/*
 * Serves the pages that list, add, edit, delete, inspect and ping accounts (people, DICOM nodes,
 * HL7 applications and patient accesses in one users table), and the page where people edit their
 * own account. Two page classes map a function name to a method and share the base class's form
 * and save. LoadUser fills a TUserEditValues, ShowUserForm renders it, and the form posts to
 * "insert", where SaveUser checks the input and writes it or shows the form again with the errors.
 * The index from UserTypeIndex picks fields, checks and details, so form, script and save must
 * agree on it.
 */
#include "web/admin/AdminUsers.h"

#include <algorithm>
#include <charconv>

#include "db/AccountRules.h"
#include "db/DBInterface.h"
#include "db/Schema.h"
#include "db/SecretColumns.h"
#include "dicomctl/MoveDestination.h"
#include "dicomnet/DicomClient.h"
#include "dicom/DataDictionary.h"
#include "dicom/DicomHelpers.h"
#include "dicom/PersonName.h"
#include "dicom/SOPClass.h"
#include "dicom/TransferSyntax.h"
#include "notify/EventHandler.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "web/HtmlDicomFields.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminStatus.h"

namespace vexo {

namespace {
// The type the program's --add-node gave the nodes it registered before it wrote
// "DICOMModality": such nodes are listed and edited as DICOM nodes, and an edit
// saves them with the type of DICOM nodes.
const char* const kOlderDicomNodeType = "DicomNode";
}  // namespace

// Turns a stored type name into the number the rest of the code branches on: 0 to 3 is a person's
// account, 4 a DICOM node, 5 an HL7 application and 6 a patient's access. An empty name counts as
// 0. A name found nowhere in the table ends as 6, so an unknown type gets the patient form and the
// narrow patient save.
int UserTypeIndex(const std::string& userType) {
  if (userType.empty()) return 0;
  if (userType == kOlderDicomNodeType) return 4;
  // The position in UserTypeNames is the result, so reordering that table would change which form,
  // checks and details an account gets.
  for (int i = 0; i < 7; ++i)
    if (userType == UserTypeNames[i]) return i;
  return 6;
}

// Gives the tags offered under "MWL send empty" as hex text. The strings name the checkboxes, are
// read back by SaveUser as "mwlsendempty." plus the tag, and are compared with the tags LoadUser
// cuts out of the stored option names, so one spelling has to serve all three.
const std::vector<std::string>& PatientSentEmptyTags() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid for callers that loop over it.
  static const std::vector<std::string> tags = [] {
    std::vector<uint32_t> raw = {0x00101001, 0x00101005, 0x00101060, 0x00101090, 0x00101010, 0x00102180, 0x00403001,
                                 0x00100030, 0x00100032, 0x00100040, 0x00101020, 0x00101030, 0x00101040, 0x00101080,
                                 0x00101081, 0x00102150, 0x00102152, 0x00102154, 0x00102160, 0x001021F0, 0x00104000,
                                 0x00102297, 0x00102298, 0x00102299, 0x00102201, 0x00102292, 0x00102000, 0x00102110,
                                 0x001021A0, 0x001021B0, 0x001021C0, 0x001021D0, 0x00102203, 0x00380050, 0x00380500};
    // The literals above are not in numeric order. Sorting them puts 0x00100030 first, and the
    // form shows the checkboxes in the resulting order.
    std::sort(raw.begin(), raw.end());
    std::vector<std::string> out;
    for (uint32_t t : raw) out.push_back(TagToHex(t));
    return out;
  }();
  return tags;
}

namespace {

// Session right that IsAdmin looks for. Without it, SaveUser accepts only the session's own
// account and takes role, type, RIS flag and subscriptions from the database instead of from the
// request.
const char* const kUserAdminRight = "admin_isadmin";
// Upper bound on the rows a list or lookup reads here. The deletions pass INT32_MAX instead,
// because rows beyond a limit would be left behind.
const int32_t kUserRowLimit = 10000;

// DICOM defined term, display name.
const std::pair<const char*, const char*> kFormCharsets[] = {
    {"ISO_IR 6", "ASCII"},
    {"ISO_IR 100", "ISO-8859-1"},
    {"ISO_IR 101", "ISO-8859-2"},
    {"ISO_IR 109", "ISO-8859-3"},
    {"ISO_IR 110", "ISO-8859-4"},
    {"ISO_IR 144", "ISO-8859-5"},
    {"ISO_IR 127", "ISO-8859-6"},
    {"ISO_IR 126", "ISO-8859-7"},
    {"ISO_IR 138", "ISO-8859-8"},
    {"ISO_IR 148", "ISO-8859-9"},
    {"ISO_IR 13", "JIS_C6220-1969-jp"},
    {"ISO_IR 14", "JIS_C6220-1969-ro"},
    {"ISO_IR 166", "ISO-8859-11"},
    {"ISO_IR 87", "JIS_C6226-1983"},
    {"ISO_IR 159", "JIS_X0212-1990"},
    {"ISO_IR 149", "KS_C_5601-1987"},
    {"ISO_IR 192", "UTF-8"},
    {"GB18030", "GB18030"},
};

// The caption stays plain text: the select list escapes it where it writes it.
std::string OptionLine(const std::string& value, const std::string& caption) { return value + "=" + caption; }

// Adds a select list whose lines read "value=caption" and preselects the line whose value equals
// the selected one. The value is the text before the first equals sign, so "t=True" is matched by
// "t", and a value must not contain that sign itself. The field is returned so that the caller can
// attach an event handler.
TSelectHtmlFormField* AddSelect(THtmlFieldSet& set, const std::string& caption, const std::string& name,
                                const std::string& description, const std::vector<std::string>& lines,
                                const std::string& selected) {
  auto* field = set.Add<TSelectHtmlFormField>(caption, name, description);
  field->Items = lines;
  // The first match wins. If no line matches, ItemIndex keeps the default of the field class.
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].substr(0, lines[i].find('=')) == selected) {
      field->ItemIndex = static_cast<int32_t>(i);
      break;
    }
  return field;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Reads a column as trimmed text. A column the row does not have gives an empty string, just as a
// blank value does, so callers need no null check but cannot tell the two apart.
std::string Column(const TBaseDataset& row, const std::string& name) {
  TRepDataItem* item = row.FieldByName(name);
  return item ? Trim(item->GetAsString()) : std::string();
}

// Strict conversion: the whole text has to be one number that fits an int. "5" gives 5, while "",
// "5x", " 5", "+5" and an overflowing number give the fallback. A caller that must tell a real
// value from the fallback passes ok.
int ToInt(const std::string& text, int fallback, bool* ok = nullptr) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, value);
  // Checking that parsing stopped at the end is what refuses trailing text, since from_chars
  // reports success for the "5" in "5x".
  const bool good = !text.empty() && r.ec == std::errc() && r.ptr == end;
  if (ok) *ok = good;
  return good ? value : fallback;
}

// Defines cr(), which marks the labels of the fields the current input requires in
// bold; the form's fields call it on change, and it runs once when the page is ready
// (after the first field got the focus).
std::string RequiredFieldScript(int typeIndex) {
  // The rules for the kind of account: they fill req with the names of required fields and list in
  // names the labels to update. They mirror checks made in SaveUser and merely guide the user,
  // because the server repeats its checks on the posted values.
  std::string rules;
  if (typeIndex <= 3)
    rules =
        "  var any = false;\n"
        "  $('input[name^=\"transactions.\"]').each(function() { if (this.checked) any = true; });\n"
        "  if (any) { req.aetitle = req.ipaddress = req.ipport = 1; }\n"
        "  var a = val('dicomauthtype');\n"
        "  if (a == '0') { req.aetitle = req.ipaddress = 1; }\n"
        "  if (a == '2') { req.loginname = req.passwd = req.vpasswd = 1; }\n"
        "  var t = val('usertype');\n"
        "  if (t == 'DicomPrinter' || t == 'DicomBurner') { req.aetitle = req.ipaddress = req.ipport = 1; }\n"
        "  if (val('useinris') == 't') req.realname = 1;\n"
        "  var names = ['aetitle', 'ipaddress', 'ipport', 'loginname', 'passwd', 'vpasswd', 'realname'];\n";
  else if (typeIndex == 4)
    rules =
        "  if (val('dicomauthtype') == '0') req.ipaddress = 1; else req.loginname = req.passwd = req.vpasswd = 1;\n"
        "  var names = ['ipaddress', 'loginname', 'passwd', 'vpasswd'];\n";
  else if (typeIndex == 5)
    rules =
        "  var box = document.getElementsByName('transactions.RAD-3')[0];\n"
        "  if (box && box.checked) req.ipport = 1;\n"
        "  var names = ['ipport'];\n";
  else
    return "";
  // A patient form has returned an empty string above, which is fine because none of its fields
  // calls cr(). In the shared part, a field missing from the page reads as '' and a missing label
  // is skipped, so one rule set also suits forms that leave out the administrator's fields.
  return "<script type=\"text/javascript\">\n"
         "function cr() {\n"
         "  var req = {};\n"
         "  var val = function(n) { var e = document.getElementsByName(n)[0]; return e ? e.value : ''; };\n" +
         rules +
         "  for (var i = 0; i < names.length; i++) {\n"
         "    var l = document.querySelector('label[for=\"' + names[i] + '\"]');\n"
         "    if (l) l.style.fontWeight = req[names[i]] ? 'bold' : '';\n"
         "  }\n"
         "}\n"
         "$(document).ready(function() { sf(); cr(); });\n"
         "</script>\n";
}

}  // namespace

// ---------------------------------------------------------------- base

bool TBaseUserAdminHtmlObject::IsAdmin() const { return Session && Session->HasRight(kUserAdminRight); }

// Translates into the page's language and returns plain text. Use it for select lines, which are
// escaped where they are written, and for format strings whose filled result is escaped
// afterwards.
std::string TBaseUserAdminHtmlObject::T(const std::string& text) const {
  return TranslateOrKeep(text, Language);
}

// Translated and escaped, for text that goes into the page as HTML. Escaping a second time would
// show entities such as &amp; to the user.
std::string TBaseUserAdminHtmlObject::TE(const std::string& text) const { return HtmlEscape(T(text)); }

// Last step of the methods that answer with a page: the body is added first, since BuildPage then
// assembles the string that is returned. Menu entries, scripts and head lines have to be added
// before this call.
void TBaseUserAdminHtmlObject::AnswerPage(const std::string& body) {
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(body);
  ResultString = BuildPage();
}

// Path of this page relative to BasePath, with a closing slash, made from the names of the parent
// and of the page. For the own-account page this is "account/user/". Only one parent level is
// used, so a page mounted deeper would need more than this.
std::string TBaseUserAdminHtmlObject::OwnPath() const {
  return (Parent ? Parent->Name + "/" : std::string()) + Name + "/";
}

// Builds the select list shared by the person form and the extended settings of a node. The field
// is not yet part of a form: the caller hands it to AddField.
std::unique_ptr<TSelectHtmlFormField> TBaseUserAdminHtmlObject::GetSendTransferSyntaxField(const std::string& value) {
  auto field = std::make_unique<TSelectHtmlFormField>(
      HtmlEscape(T("Prefered Send Transfer Syntax")), "prefsendtransfersyntax",
      TE("Usually the server will prefer to send the dicom data with the transfer syntax as they are stored "
         "localy.This option will override the default behavior and the server will send the dicom data with "
         "the choosen transfer sysntax, if it is supported by the client.") +
          " " +
          TE("Also there is an option \"Use compatibility mode\", which will avoid that a SOP Class in then "
             "association request is mentioned twice.") +
          " " +
          TE("The last option is \"thifty mode\", which will send any lossy compressed data only with the orginal "
             "transfer syntax."));
  // Three fixed choices come before the real transfer syntaxes. Their values are stored like a
  // UID, so they must not be renamed without regard to rows already saved.
  field->Items = {OptionLine("", T("The server chooses the prefered transfer syntax")),
                  OptionLine("CompatibilityMode", T("Use compatibility mode")),
                  OptionLine("ThriftyConnect", T("Use thifty mode"))};
  const TTransferSyntaxList& list = TransferSyntaxList();
  for (int i = 0; i < list.GetCount(); ++i) {
    const TTransferSyntaxObject& ts = list.GetItem(i);
    // Only syntaxes this server can write are offered, because the choice decides how data is
    // encoded when it is sent. The UID is the stored value and appears in the caption as well.
    if (ts.Support.Contains(tsWrite)) field->Items.push_back(OptionLine(ts.UID, ts.Name + " (" + ts.UID + ")"));
  }
  // Entry 0 has the empty value, so an account without a preference shows that the server chooses.
  field->ItemIndex = 0;
  if (!value.empty()) field->SelectValue(value);
  return field;
}

// Builds the collapsible block of interoperability options below the node form. The values posted
// from it are read by SaveUser under the same field names. For kinds of account whose form lacks
// the block, SaveUser puts the stored values back, because a missing field would otherwise read as
// false or empty.
std::unique_ptr<THtmlFieldSet> TBaseUserAdminHtmlObject::GetExtendedSettingsFieldSet(bool withWorklistOptions,
                                                                                     const TUserEditValues& v) {
  auto set = std::make_unique<THtmlFieldSet>();
  set->SetName("extsettings");
  set->SetSwitchable(true);
  set->SetTitle(T("Expand or collapse studies and series"));
  set->Add<TSubHeaderHtmlFormField>(TE("Extented settings"), "",
                                    TE("Setting to enhance the interoperability. Click to expand."));
  // The empty value means that no character set is forced. The other lines use the DICOM defined
  // term as value, so choosing Latin-1 saves "ISO_IR 100" and shows "ISO-8859-1 (ISO_IR 100)".
  std::vector<std::string> charsets = {OptionLine("", T("Do not force, response with requested character set"))};
  for (const auto& [term, name] : kFormCharsets)
    charsets.push_back(OptionLine(term, std::string(name) + " (" + term + ")"));
  AddSelect(*set, TE("Character set handling"), "charsethandling",
            TE("Determine a character set for response messages. This will override the character set request by "
               "the client in the DICOM field \"Specific Character Set\"."),
            charsets, v.CharsetHandling);
  set->AddField(GetSendTransferSyntaxField(v.PrefSendTransferSyntax));
  // The save compares with "t" and treats everything else as false, so the two values must stay
  // "t" and "f".
  const std::vector<std::string> yesNo = {OptionLine("t", T("True")), OptionLine("f", T("False"))};
  auto flag = [](bool b) { return std::string(b ? "t" : "f"); };
  AddSelect(*set, TE("Override RIS patient information"), "overriderispat",
            TE("Replace RIS patient information by data from a new study. This will override RIS fields like "
               "\"Patients Name\" or \"Patients Age\" with values from a new series reaching the server via "
               "C-Store."),
            yesNo, flag(v.OverrideRISPatient));
  set->Add<TSingleHtmlFormField>(TE("Issuer of Patient ID"), "issuerofpatid",
                                 TE("Replace, before storing a dataset, the value of the \"Field Issuer of Patient "
                                    "ID\" with the given value."),
                                 v.IssuerOfPatientID);
  if (withWorklistOptions) {
    AddSelect(*set, TE("Use Calling AET for MWL"), "usecallingaetinmwl",
              TE("Use the calling AE Title as Scheduled Station AE Title."), yesNo, flag(v.UseCallingAETInMWL));
    AddSelect(*set, TE("MWL replace date"), "mwlreplacedate",
              TE("Replace or set the date information in the mwl query. This will override the SPS start date "
                 "field with da the date of today. The start time field and the end date and time field will be "
                 "removed."),
              yesNo, flag(v.MWLReplaceDate));
    AddSelect(*set, TE("MWL add study uid"), "mwladdstudyuid", TE("Always add the study uid tag to a MWL request."),
              yesNo, flag(v.MWLAddStudyUID));
    // The field name has to keep this exact spelling: SaveUser reads it from the request, and
    // LoadUser looks for the same spelling among the stored options.
    AddSelect(*set, TE("Success for duplicated SOP Instance UID"), "sendsuccessforduplicted",
              TE("Send success dicom responce message when recieving a duplicated SOP Insance UID. WARNING: "
                 "Recieved instance will not be saved!"),
              yesNo, flag(v.SendSuccessForDuplicated));
    auto* checks = set->Add<TCheckboxHtmlFormField>(
        TE("MWL send empty"), "mwlsendempty",
        TE("Select DICOM fields which will always send empty in a MWL request to the modality."));
    // The label is the dictionary name of the tag, found by parsing the hex text back to a number,
    // while the hex text itself is the item's value. A box starts ticked when its tag is among the
    // stored ones.
    for (const std::string& tag : PatientSentEmptyTags())
      checks->AddItem(HtmlEscape(T(DataDictionary().GetName(static_cast<uint32_t>(std::stoul(tag, nullptr, 16))))),
                      tag, Contains(v.SendEmptyTags, tag));
  }
  return set;
}

// Renders the add or edit form, chosen by the type in values, with an empty id meaning a new
// account. The errors text is inserted as HTML, so a caller must have escaped whatever user input
// it contains. The same method serves the first display and the return of refused input, which is
// why it shows the given values instead of reading the row again.
void TBaseUserAdminHtmlObject::ShowUserForm(const std::string& errors, const std::string& /*verifyPassword*/,
                                            const std::string& id, const std::string& loginName,
                                            const TUserEditValues& values) {
  AddJQuery();
  // Hides the switchable blocks when the page is ready and opens or closes them by a click on
  // their symbol or heading. Clicks inside an input area are kept out of this, otherwise choosing
  // a value would collapse the block around it.
  AddHead(
      "<script type=\"text/javascript\">\n"
      "$(document).ready(function() {\n"
      "  $('.switchable .toggleelements').hide();\n"
      "  $('.togglesymbol').click(function(e) {\n"
      "    if ($(e.target).closest('.input').length) return;\n"
      "    $(this).parent().children('.togglesymbol').toggleClass('expanded');\n"
      "    $(this).parent().find('.toggleelements').slideToggle();\n"
      "  });\n"
      "  $('.input').click(function(e) { e.stopPropagation(); });\n"
      "});\n"
      "</script>\n");
  const int typeIndex = UserTypeIndex(values.UserType);
  const bool admin = IsAdmin();
  AddHead(FocusScript);
  AddHead(RequiredFieldScript(typeIndex));
  // Read once and used by both role helpers below. The list may be null, in which case the role
  // select has no stored roles to offer.
  auto roles = DB->GetDatasetsOfTable("roles", kUserRowLimit);

  TAdminForm form;
  // Adding and editing post to the same function, SaveUser. The hidden id tells them apart: empty
  // inserts, filled updates.
  form.SetAction("insert");
  const bool edit = !id.empty();
  if (typeIndex == 4)
    form.SetTitle(TE(edit ? "Edit Modality" : "Add Modality"));
  else if (typeIndex <= 3)
    form.SetTitle(TE(edit ? "Edit User" : "Add User"));
  else if (typeIndex == 5)
    form.SetTitle(TE(edit ? "Edit HL7 Application" : "Add HL7 Application"));
  else
    form.SetTitle(TE(edit ? "Edit Patient Access" : "Add Patient Access"));
  form.SetSubmitCaption(TE(edit ? "Update" : "Insert"));
  form.AddHiddenField("id", id);
  // The stored hash stays on the server: the form carries no old password.
  form.AddHiddenField("oldpasswd", "");

  auto set = std::make_unique<THtmlFieldSet>();
  // A shorthand for the set that the helpers below fill. The set is handed to the form near the
  // end, so fields have to be added before that point.
  THtmlFieldSet& f = *set;
  const std::vector<std::string> tlsLines = {OptionLine("f", T("False")), OptionLine("t", T("True"))};
  const std::vector<std::string> statusLines = {OptionLine("0", T("Disabled")), OptionLine("1", T("Active"))};
  // Only disabled and active can be chosen. A pending account, status 2, yields an empty text that
  // matches no line, so AddSelect leaves the index as it was.
  const std::string statusText = values.Status == 0 || values.Status == 1 ? std::to_string(values.Status) : "";
  auto roleLines = [&]() {
    std::vector<std::string> lines;
    for (size_t i = 0; roles && i < roles->Count(); ++i)
      lines.push_back(OptionLine(Column(roles->GetItem(i), "id"), Column(roles->GetItem(i), "name")));
    return lines;
  };
  // An empty role preselects the last role whose name contains the hint.
  auto roleSelection = [&](const std::string& hint) {
    // A stored role wins over the guess. The hint has to be lower case, because it is searched for
    // in the lower-cased role name: "modality" finds a role called "Modality Access".
    if (!values.RoleID.empty() || hint.empty()) return values.RoleID;
    std::string chosen;
    for (size_t i = 0; roles && i < roles->Count(); ++i)
      if (LowerCase(Column(roles->GetItem(i), "name")).find(hint) != std::string::npos)
        chosen = Column(roles->GetItem(i), "id");
    return chosen;
  };
  // Adds one checkbox for each IHE transaction the event handlers send over the given protocol,
  // leaving out the one named by skip. The boxes post as "transactions." plus the id, which is the
  // name both the script and SaveUser look for.
  auto transactions = [&](TOutProtocol protocol, const char* skip) {
    auto* checks = f.Add<TCheckboxHtmlFormField>(TE("Transactions"), "transactions", "");
    checks->Attributes.push_back("onclick=\"cr()\"");
    const TEventHandlersManager& handlers = EventHandlers();
    for (size_t i = 0; i < handlers.GetHandlerCount(); ++i) {
      if (handlers.GetOutProtocol(i) != protocol) continue;
      const auto ids = handlers.GetIHEIDs(i);
      const auto descriptions = handlers.GetIHEDescriptions(i);
      for (size_t k = 0; k < ids.size(); ++k) {
        if (skip && ids[k] == skip) continue;
        // The two lists of a handler belong together by position. An id without a description is
        // still offered, with just the id in brackets.
        const std::string description = k < descriptions.size() ? descriptions[k] : "";
        // The text is translated while it still holds the placeholder, so one translation of
        // "description (%s)" works whatever the id is. Escaping comes last and covers the filled
        // result.
        checks->AddItem(HtmlEscape(FillFormat(T(description + " (%s)"), {ids[k]})), ids[k],
                        Contains(values.Transactions, ids[k]));
      }
    }
  };
  // The fields of a person's account, below their heading.
  auto personFields = [&](const char* heading) {
    f.Add<TSubHeaderHtmlFormField>(TE(heading), "", "");
    f.Add<TSingleHtmlFormField>(TE("Login name"), "loginname", "", loginName);
    // Password fields start empty, also on an edit. Leaving both empty is how a user keeps the
    // present password, and SaveUser then skips the length check for an existing account.
    f.Add<TPasswordHtmlFormField>(TE("Password"), "passwd", "", "");
    f.Add<TPasswordHtmlFormField>(TE("Verify Password"), "vpasswd", "", "");
    // The name is edited in parts, which SaveUser reads as "realname.fn:1", "realname.gn:1" and so
    // on and joins to one person name. The node form uses a single field called "realname"
    // instead, so the save has to accept both shapes.
    auto* name = f.Add<TDCMPersonNameHtmlFormField>(TE("Real name"), "realname", "", values.RealName, 1);
    name->SetFamilyCaption(TE("Family name"));
    name->SetGivenCaption(TE("Given name"));
    name->SetMiddleCaption(TE("Middle name"));
    name->SetPrefixCaption(TE("Prefix"));
    name->SetSuffixCaption(TE("Suffix"));
    f.Add<TSingleHtmlFormField>(TE("Address"), "address", "", values.Address);
    f.Add<TSingleHtmlFormField>(TE("Telephone number"), "telephonenumbers", "", values.TelephoneNumbers);
    f.Add<TSingleHtmlFormField>(TE("Email"), "email", "", values.Email);
  };
  // The stored passcode is not put into the form. SaveUser writes a passcode only when one was
  // typed, which makes the empty field mean no change.
  auto passcodeField = [&]() {
    f.Add<TPasswordHtmlFormField>(
        TE("Outbound passcode"), "outpasscode",
        TE("Sent as the password of the user identity when this server calls the node. Leave empty to keep the "
           "stored one."),
        "");
  };

  if (typeIndex <= 3) {
    personFields("Common User Setting");
    if (admin) {
      AddSelect(f, TE("User Type"), "usertype", "",
                {OptionLine("CommonUser", T("Common User")), OptionLine("Physician", T("Physician")),
                 OptionLine("DicomPrinter", T("Dicom Printer")), OptionLine("DicomBurner", T("Dicom Burner"))},
                values.UserType)
          ->Attributes.push_back("onchange=\"cr()\"");
      AddSelect(f, TE("Use in RIS"), "useinris", "", {OptionLine("t", T("True")), OptionLine("f", T("False"))},
                values.UseInRIS ? "t" : "f")
          ->Attributes.push_back("onchange=\"cr()\"");
    } else {
      // The form still needs a type so that a refused save comes back as the same form. SaveUser
      // does not rely on it for the final write: without the administrator's right it restores the
      // stored type.
      form.AddHiddenField("usertype", values.UserType);
    }
    AddSelect(f, TE("Status"), "status", "", statusLines, statusText);
    if (admin) {
      f.Add<TSubHeaderHtmlFormField>(TE("Role"), "", "");
      // "none" first: a user saved without a choice gets no role, never the first one listed.
      std::vector<std::string> lines = roleLines();
      lines.insert(lines.begin(), OptionLine("", T("none")));
      // No role is guessed here, unlike for nodes and HL7 applications: an empty RoleID selects
      // "none".
      AddSelect(f, TE("Role"), "roleid", "", lines, values.RoleID);
    }
    f.Add<TSubHeaderHtmlFormField>(TE("DICOM setting"), "",
                                   TE("If user should have access via DICOM protocol. AE Title is always required - "
                                      "IP address and port are required in order to receive data via CMOVE."));
    f.Add<TSingleHtmlFormField>(TE("AE Title"), "aetitle", "", values.AETitle);
    f.Add<TSingleHtmlFormField>(TE("IP Address"), "ipaddress", "", values.IPAddress);
    f.Add<TSingleHtmlFormField>(TE("IP Port"), "ipport", "", values.IPPort);
    AddSelect(f, TE("Use TLS"), "usetls", "", tlsLines, values.UseTLS ? "t" : "f");
    // The numbers are the stored values and are cast to TDicomAuthenticationType on saving. The
    // script tests for '0' and '2', so a change here has to be made there too.
    AddSelect(f, TE("Authentication type"), "dicomauthtype", "",
              {OptionLine("5", T("None")), OptionLine("0", T("Dicom")), OptionLine("2", T("Name and Password"))},
              std::to_string(values.DicomAuthType))
        ->Attributes.push_back("onchange=\"cr()\"");
    f.AddField(GetSendTransferSyntaxField(values.PrefSendTransferSyntax));
    passcodeField();
    if (admin) {
      f.Add<TSubHeaderHtmlFormField>(TE("Notification Settings"), "",
                                     TE("Notify the user via an IHE transaction. DICOM settings are required."));
      transactions(opDICOM, "RAD-49");
    }
  } else if (typeIndex == 4) {
    // The type is fixed for this form, which is how an older node gets the present type when it is
    // saved. "useinris" is sent as "f" because SaveUser refuses a modality that is also used in
    // the RIS.
    form.AddHiddenField("usertype", "DICOMModality");
    form.AddHiddenField("useinris", "f");
    f.Add<TSubHeaderHtmlFormField>(TE("DICOM Settings"), "", "");
    // This label is bold in the markup itself, since SaveUser refuses a modality without an AE
    // title whatever else is chosen. The script therefore does not list it for this form.
    f.Add<TSingleHtmlFormField>("<strong>" + TE("AE Title") + "</strong>", "aetitle", "", values.AETitle);
    f.Add<TSingleHtmlFormField>(TE("IP Address"), "ipaddress", "", values.IPAddress);
    f.Add<TSingleHtmlFormField>(TE("IP Port"), "ipport", "", values.IPPort);
    AddSelect(f, TE("Use TLS (for sending)"), "usetls", "", tlsLines, values.UseTLS ? "t" : "f");
    AddSelect(f, TE("DICOM Authentication type"), "dicomauthtype", "",
              {OptionLine("0", T("Dicom")), OptionLine("2", T("Name and Password"))},
              std::to_string(values.DicomAuthType))
        ->Attributes.push_back("onchange=\"cr()\"");
    std::vector<std::string> modalities;
    for (const std::string& line : ModalityList()) {
      // Each list line is split into code and meaning and put together again with a translated
      // caption, so the stored value stays the bare code whatever the language.
      const std::string code = TModalityList::CodeOf(line);
      modalities.push_back(OptionLine(code, T(TModalityList::MeaningOf(line)) + " (" + code + ")"));
    }
    AddSelect(f, TE("Modality"), "modality", "", modalities, values.Modality);
    // A node has no person's name, so the realname column holds its station name. Other code here
    // must not run a node's realname through person-name handling when editing it.
    f.Add<TSingleHtmlFormField>(TE("Station name"), "realname", "", values.RealName);
    AddSelect(f, TE("Status"), "status", "", statusLines, statusText);
    f.Add<TSubHeaderHtmlFormField>(TE("Role"), "", "");
    // When no role is stored yet, the hint proposes a role whose name contains "modality", so a
    // new node starts with a fitting choice if there is one.
    AddSelect(f, TE("Role"), "roleid", "", roleLines(), roleSelection("modality"));
    f.Add<TSubHeaderHtmlFormField>(
        TE("Authentication settings"), "",
        TE("Authentication settings are necessary if \"Authentication type\" is set to") + " <b>User/Password</b>");
    f.Add<TSingleHtmlFormField>(TE("Login name"), "loginname", "", loginName);
    f.Add<TPasswordHtmlFormField>(TE("Password"), "passwd", "", "");
    f.Add<TPasswordHtmlFormField>(TE("Verify password"), "vpasswd", "", "");
    passcodeField();
  } else if (typeIndex == 5) {
    form.AddHiddenField("usertype", values.UserType);
    form.AddHiddenField("useinris", "f");
    f.Add<TSubHeaderHtmlFormField>(TE("HL7 settings"), "", "");
    // Each onChange calls cr(), so the label of the port follows the state of the RAD-3 checkbox
    // and stays right while the form is filled in.
    f.Add<TSingleHtmlFormField>("<strong>" + TE("Sending application") + "</strong>", "hl7sendapplication", "",
                                values.HL7SendApplication)
        ->Attributes.push_back("onChange=\"cr()\"");
    f.Add<TSingleHtmlFormField>(TE("Sending facility"), "hl7sendfacility", "", values.HL7SendFacility)
        ->Attributes.push_back("onChange=\"cr()\"");
    f.Add<TSingleHtmlFormField>("<strong>" + TE("IP Address") + "</strong>", "ipaddress", "", values.IPAddress)
        ->Attributes.push_back("onChange=\"cr()\"");
    f.Add<TSingleHtmlFormField>(TE("IP Port"), "ipport", "", values.IPPort)->Attributes.push_back("onChange=\"cr()\"");
    AddSelect(f, TE("Use TLS"), "usetls", "", tlsLines, values.UseTLS ? "t" : "f");
    AddSelect(f, TE("Status"), "status", "", statusLines, statusText);
    f.Add<TSubHeaderHtmlFormField>(TE("Role"), "", "");
    AddSelect(f, TE("Role"), "roleid", "", roleLines(), roleSelection("hl7"));
    if (admin) {
      f.Add<TSubHeaderHtmlFormField>(TE("Notification Settings"), "", TE("Notify the user via an IHE transaction."));
      // No transaction is left out here, whereas the person form omits RAD-49.
      transactions(opHL7, nullptr);
    }
  } else {
    // A patient's account: the access data its invitation wrote. Its save writes
    // these fields alone (UpdatePatientAccount): saved unchanged, nothing changes.
    form.AddHiddenField("usertype", values.UserType);
    personFields("Patient Access");
    AddSelect(f, TE("Status"), "status", "", statusLines, statusText);
  }
  // The set moves into the form here, before the extended settings, which fixes the order in which
  // the blocks appear.
  form.AddFieldSet(std::move(set));
  if (typeIndex == 4) {
    form.AddFieldSet(GetExtendedSettingsFieldSet(true, values));
  } else if (typeIndex == 5) {
    auto ext = std::make_unique<THtmlFieldSet>();
    ext->SetName("extsettings");
    ext->Add<TSubHeaderHtmlFormField>(TE("Extented settings"), "", "");
    // The same field name as for DICOM nodes but another vocabulary: these are names of encodings
    // for reading HL7 messages, not DICOM defined terms. An account without a stored choice is
    // shown as UTF-8, and saving the form then stores that.
    AddSelect(*ext, TE("Character set handling"), "charsethandling",
              TE("Determine how to decode a incoming HL7 message. "),
              {"UTF-8=UTF-8", OptionLine("ISO-8859-1", T("Latin-1 - ISO 8859-1")),
               OptionLine("ISO-8859-15", T("Latin-9 - ISO 8859-15"))},
              values.CharsetHandling.empty() ? "UTF-8" : values.CharsetHandling);
    form.AddFieldSet(std::move(ext));
  }

  std::string body;
  // The error text is HTML made by SaveUser and goes in as it is. The message below arrives as a
  // request parameter, which can hold anything, and is therefore escaped.
  if (!errors.empty()) body += "<div class=\"alert alert-danger\">" + errors + "</div>\n";
  const std::string message = Params ? Params->Value("message") : "";
  if (!message.empty()) body += "<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>\n";
  body += form.GetHtml();
  AnswerPage(body);
}

// Collects an account from three places: its row in users, its subscriptions in USERNOTIFY and its
// options in USERSETTINGS under the module "extuser". It returns false, with v and loginName
// untouched, for an empty or unknown id. Neither password nor passcode is loaded. An option
// without a stored row leaves the default of TUserEditValues in place.
bool TBaseUserAdminHtmlObject::LoadUser(const std::string& id, TUserEditValues& v, std::string& loginName) {
  if (id.empty()) return false;
  auto row = DB->GetDatasetByID("users", id);
  if (!row) return false;
  loginName = Column(*row, "loginname");
  v.RealName = Column(*row, "realname");
  v.Address = Column(*row, "address");
  v.TelephoneNumbers = Column(*row, "telephonenumbers");
  v.Email = Column(*row, "email");
  v.AETitle = Column(*row, "aetitle");
  v.IPAddress = Column(*row, "ipaddress");
  v.IPPort = Column(*row, "ipport");
  v.UseTLS = Column(*row, "usetls") == "t";
  // An unreadable or empty column counts as 5, the value the forms call "None". An unreadable
  // status below counts as 0, which is disabled.
  v.DicomAuthType = ToInt(Column(*row, "dicomauthtype"), 5);
  v.Modality = Column(*row, "modality");
  v.UserType = Column(*row, "usertype");
  v.HL7SendApplication = Column(*row, "hl7sendapplication");
  v.HL7SendFacility = Column(*row, "hl7sendfacility");
  v.UseInRIS = Column(*row, "useinris") == "t";
  v.RoleID = Column(*row, "roleid");
  v.Status = ToInt(Column(*row, "status"), 0);
  // Cleared first, so that loading into values already in use does not add the stored entries to
  // old ones. The list of empty tags gets the same treatment.
  v.Transactions.clear();
  if (auto notify = DB->GetDatasetsByFields("USERNOTIFY", {"userid"}, {id}, kUserRowLimit))
    for (size_t i = 0; i < notify->Count(); ++i) v.Transactions.push_back(Column(notify->GetItem(i), "iheid"));
  v.SendEmptyTags.clear();
  if (auto settings = DB->GetDatasetsByFields("USERSETTINGS", {"userid", "module"}, {id, "extuser"}, kUserRowLimit))
    for (size_t i = 0; i < settings->Count(); ++i) {
      // Options are stored as one row per name and value. The names compared below are the stored
      // keys and differ from the form's field names in places: the form's "charsethandling" is
      // stored as "forcecharacterset", and "overriderispat" as "pacsstoreoverride".
      const std::string name = Column(settings->GetItem(i), "name");
      const std::string value = Column(settings->GetItem(i), "setting");
      if (name == "forcecharacterset") v.CharsetHandling = value;
      else if (name == "prefsendtransfersyntax") v.PrefSendTransferSyntax = value;
      else if (name == "issuerofpatid") v.IssuerOfPatientID = value;
      else if (name == "pacsstoreoverride") v.OverrideRISPatient = value == "t";
      else if (name == "mwlreplacedate") v.MWLReplaceDate = value == "t";
      else if (name == "mwladdstudyuid") v.MWLAddStudyUID = value == "t";
      else if (name == "sendstoragecommitonsame") v.SendStorageCommitOnSame = value == "t";
      else if (name == "sendsuccessforduplicted") v.SendSuccessForDuplicated = value == "t";
      else if (name == "usecallingaetinmwl") v.UseCallingAETInMWL = value == "t";
      else if (name.rfind("mwlemptysent", 0) == 0 && value == "t") {
        // The tag follows the first dot of the option name: "mwlemptysent.00100030" gives
        // "00100030". Rows whose value is not "t" were passed over by the condition above.
        const size_t dot = name.find('.');
        v.SendEmptyTags.push_back(dot == std::string::npos ? "" : name.substr(dot + 1));
      }
    }
  return true;
}

// Reads the posted form, runs the numbered checks and writes the account. The checks add to one
// error text instead of stopping at the first, so the user sees the problems together, and nothing
// is written unless that text stayed empty. A refused save or a failed write shows the form again
// with the posted values. The own-account page uses this method too, so the limits for users
// without the administrator's right are applied here and not in the form.
void TBaseUserAdminHtmlObject::SaveUser() {
  // A parameter that was not sent reads as an empty string. Where missing and empty must be told
  // apart, has() is used.
  auto p = [&](const std::string& name) { return Params ? Params->Value(name) : std::string(); };
  auto has = [&](const std::string& name) { return Params && Params->IndexOfName(name) >= 0; };
  TUserEditValues v;
  const std::string id = p("id");
  const std::string loginName = p("loginname");
  const std::string verifyPassword = p("vpasswd");
  v.UserType = p("usertype");
  const int typeIndex = UserTypeIndex(v.UserType);
  v.Password = p("passwd");
  v.OutPasscode = p("outpasscode");
  // Joins the parts sent by the person forms. If they yield nothing, the single field of the node
  // form is taken as the name.
  v.RealName = JoinPersonName(p("realname.fn:1"), p("realname.gn:1"), p("realname.mn:1"), p("realname.pr:1"),
                              p("realname.su:1"));
  if (v.RealName.empty()) v.RealName = p("realname");
  v.Address = p("address");
  v.TelephoneNumbers = p("telephonenumbers");
  v.Email = p("email");
  v.AETitle = p("aetitle");
  v.IPAddress = p("ipaddress");
  v.IPPort = p("ipport");
  v.Modality = p("modality");
  v.RoleID = p("roleid");
  v.HL7SendApplication = p("hl7sendapplication");
  v.HL7SendFacility = p("hl7sendfacility");
  v.UseTLS = p("usetls") == "t";
  v.UseInRIS = p("useinris") == "t";
  // A missing or unreadable status becomes 0, so an account is not made active by a damaged
  // request.
  v.Status = ToInt(p("status"), 0);

  const bool admin = IsAdmin();
  const std::string ownID = Session ? Session->UserID : "";
  std::string errors;
  auto add = [&](const std::string& message, const char* separator) { errors += message + separator; };
  const char* const brLF = "<br />\n";

  // 1
  bool authOk = true;
  // The HL7 and patient forms do not send this field, and then the default of TUserEditValues
  // stays. A text that is no number is reported and replaced by 5, so the later checks have a
  // defined value to work with.
  if (has("dicomauthtype") && !p("dicomauthtype").empty()) {
    v.DicomAuthType = ToInt(p("dicomauthtype"), 5, &authOk);
    if (!authOk) add(TE("Unable to convert authentication type field!"), brLF);
  }
  // 2
  if (!admin && id != ownID) add(TE("Wrong user id!"), brLF);
  // 3
  if (loginName.size() < 4 && v.DicomAuthType == 2) add("Login name is too short!<br />", "\n");
  // 4
  std::unique_ptr<TRepDataset> stored;
  // The stored row is needed for the account rules, to recognise a patient's account and to decide
  // whether old values can be kept. It stays null for a new account.
  if (!id.empty()) {
    stored = DB->GetDatasetByID("users", id);
    // An id that no longer exists, for example after a deletion in another window, is an error and
    // does not turn into an insert.
    if (!stored) add(TE("Unable to find user dataset."), brLF);
  }
  // 4, 5: the rules of every writer of accounts (the main administrator, unique names).
  for (const std::string& refusal : AccountSaveRefusals(*DB, id, stored.get(), loginName, v.Status))
    add(HtmlEscape(FillFormat(T(refusal), {loginName})), "<br />");
  // A value longer than its column matches no stored row (and is refused by check 19).
  auto emptyRow = DB->CreateDataset("USERS");
  // Tests a value against the length of its column, counted in characters and not in bytes. A
  // column that is unknown or has no length sets no limit, so the test passes.
  auto fits = [&](const char* column, const std::string& value) {
    TRepDataItem* item = emptyRow ? emptyRow->FieldByName(column) : nullptr;
    return !item || item->Length <= 0 || Utf8Length(value) <= static_cast<size_t>(item->Length);
  };
  // 6, 7
  if ((id.empty() && v.DicomAuthType == 2) || !v.Password.empty() || !verifyPassword.empty()) {
    // Reached for a new account that logs in by name and password, and whenever either field was
    // filled. An edit with both fields empty skips it. For a new account two empty fields are
    // equal, but then fail the minimum of six.
    if (v.Password != verifyPassword)
      add(TE("Passwords are not equal!"), brLF);
    else if (v.Password.size() < 6)
      add(TE("Password is too short! Must be at least six characters long."), brLF);
  }
  // 8 - 12
  if (v.UseInRIS && v.UserType == "DICOMModality") add(TE("\"Use in RIS\" and Modality are both set!"), brLF);
  if (v.UseInRIS && v.RealName.empty()) add(TE("Usage in RIS requires a real name!"), brLF);
  if (v.UserType == "HL7Application" && v.HL7SendApplication.empty()) add(TE("Sending application is missing!"), brLF);
  if (v.UserType == "DICOMModality" && v.AETitle.empty()) add(TE("AE Title is missing!"), brLF);
  // Type 0 authentication and HL7 applications both need an address, so they share this check.
  if (v.IPAddress.empty() && (v.DicomAuthType == 0 || typeIndex == 5)) add(TE("An IP Address is required!"), brLF);
  // 13
  if (!v.AETitle.empty() && fits("aetitle", v.AETitle)) {
    // An AE title may belong to one account only. The account being edited is left out by its id;
    // for a new one the id is empty, so each hit is another account. One message is enough, hence
    // the break.
    auto same = DB->GetDatasetsByField("users", "aetitle", v.AETitle, kUserRowLimit);
    for (size_t i = 0; same && i < same->Count(); ++i)
      if (Column(same->GetItem(i), "id") != id) {
        add(HtmlEscape(FillFormat(T("A user with AE Title \"%s\" already exists!"), {v.AETitle})), brLF);
        break;
      }
  }
  // 14: without the administrator's right the role comes from the session's own row.
  if (!admin || loginName == "admin") {
    // The posted role is replaced and so has no effect for such a user: they keep the role they
    // have. Saving an account whose login name is "admin" takes the same path, so its role is that
    // of the person saving.
    auto own = ownID.empty() ? nullptr : DB->GetDatasetByID("users", ownID);
    if (!own)
      add(TE("Unable to find user dataset."), brLF);
    else
      v.RoleID = Column(*own, "roleid");
  }
  // 15
  const TEventHandlersManager& handlers = EventHandlers();
  // The loop goes through the transactions the handlers know and asks for each whether it was
  // ticked, so an unknown id in the request is ignored. An id offered by several handlers is taken
  // once.
  for (size_t i = 0; i < handlers.GetHandlerCount(); ++i)
    for (const std::string& ihe : handlers.GetIHEIDs(i))
      if (p("transactions." + ihe) == "t" && !Contains(v.Transactions, ihe)) v.Transactions.push_back(ihe);
  // 16, 17
  if ((typeIndex == 0 || typeIndex == 3 || typeIndex == 5) && !v.Transactions.empty()) {
    // A notification has to be delivered somewhere, so a ticked transaction makes address and port
    // necessary. Without one, both may stay empty for these types.
    if (v.IPAddress.empty()) add(TE("An IP Address is required!"), brLF);
    if (v.IPPort.empty()) add(TE("IP Port is missing!"), brLF);
  }
  // These two types need address, port and AE title in any case, with or without notifications.
  if (typeIndex == 1 || typeIndex == 2) {
    if (v.IPAddress.empty()) add(TE("An IP Address is required!"), brLF);
    if (v.IPPort.empty()) add(TE("IP Port is missing!"), brLF);
    if (v.AETitle.empty()) add(TE("AE Title is missing!"), brLF);
  }
  // 18
  for (const std::string& tag : PatientSentEmptyTags())
    if (p("mwlsendempty." + tag) == "t") v.SendEmptyTags.push_back(tag);
  // A field the form did not carry reads as false or empty here. That is provisional: the block
  // that loads the kept values puts the stored ones back for forms without these options.
  v.OverrideRISPatient = p("overriderispat") == "t";
  v.MWLReplaceDate = p("mwlreplacedate") == "t";
  v.MWLAddStudyUID = p("mwladdstudyuid") == "t";
  v.SendStorageCommitOnSame = p("sendstoragecommitonsame") == "t";
  v.SendSuccessForDuplicated = p("sendsuccessforduplicted") == "t";
  v.UseCallingAETInMWL = p("usecallingaetinmwl") == "t";
  v.CharsetHandling = p("charsethandling");
  v.PrefSendTransferSyntax = p("prefsendtransfersyntax");
  v.IssuerOfPatientID = p("issuerofpatid");
  // 19
  if (emptyRow) {
    // Column names with the values to test. The labels that follow belong to them by position, "AE
    // Title" for instance to "aetitle" at index 5, so an entry added to one list has to be added
    // to the other at the same place.
    const std::pair<const char*, const std::string*> lengths[] = {
        {"loginname", &loginName},          {"realname", &v.RealName},
        {"address", &v.Address},            {"telephonenumbers", &v.TelephoneNumbers},
        {"email", &v.Email},                {"aetitle", &v.AETitle},
        {"ipaddress", &v.IPAddress},        {"ipport", &v.IPPort},
        {"modality", &v.Modality},          {"hl7sendapplication", &v.HL7SendApplication},
        {"hl7sendfacility", &v.HL7SendFacility}, {"usertype", &v.UserType},
        {"roleid", &v.RoleID}};
    const char* const labels[] = {"Login name", "Real name",  "Address", "Telephone number", "Email",
                                  "AE Title",   "IP Address", "IP Port", "Modality",         "Sending application",
                                  "Sending facility", "User type", "Role ID"};
    for (size_t i = 0; i < std::size(lengths); ++i) {
      if (fits(lengths[i].first, *lengths[i].second)) continue;
      // The pointer is not null here, because fits() refuses a value only when the column exists
      // and has a length.
      TRepDataItem* item = emptyRow->FieldByName(lengths[i].first);
      // The label is built into the sentence before it is translated, so each field has its own
      // translation entry. The number is passed as text to fill the %d.
      const std::string format = T(std::string("The input for the field \"") + labels[i] +
                                   "\" (%s) is too long. Maximum length of this field is %d");
      add(HtmlEscape(FillFormat(format, {*lengths[i].second, std::to_string(item->Length)})), brLF);
    }
  }

  // What the form of the account's kind does not carry is kept as stored, and a user
  // without the administrator's right keeps the fields the form hides from them.
  TUserEditValues kept;
  std::string keptLogin;
  // Done only when the input was accepted and the account exists. A refused form thus comes back
  // with what the user typed, not with a mixture of typed and stored values.
  if (errors.empty() && stored && LoadUser(id, kept, keptLogin)) {
    if (!admin) {
      v.UseInRIS = kept.UseInRIS;
      v.Transactions = kept.Transactions;
      v.UserType = kept.UserType;
    }
    // Computed after the type may have been restored above, so a type sent by a user without the
    // right cannot decide which options are kept.
    const int kind = UserTypeIndex(v.UserType);
    if (kind != 4) {
      v.SendEmptyTags = kept.SendEmptyTags;
      v.OverrideRISPatient = kept.OverrideRISPatient;
      v.MWLReplaceDate = kept.MWLReplaceDate;
      v.MWLAddStudyUID = kept.MWLAddStudyUID;
      v.SendSuccessForDuplicated = kept.SendSuccessForDuplicated;
      v.UseCallingAETInMWL = kept.UseCallingAETInMWL;
      v.IssuerOfPatientID = kept.IssuerOfPatientID;
      // The HL7 form has its own character set list, so its posted choice counts. For people and
      // patients the stored value stays.
      if (kind != 5) v.CharsetHandling = kept.CharsetHandling;
    }
    // No form carries this one.
    v.SendStorageCommitOnSame = kept.SendStorageCommitOnSame;
  }

  // A patient's account is edited on a form of its access data alone.
  const bool patientAccount =
      stored && UserTypeIndex(Column(*stored, "usertype")) == 6 && UserTypeIndex(v.UserType) == 6;
  // Both the stored and the posted type have to be a patient's for the narrow update. A new
  // patient access has no stored row and is inserted by the full path below.
  if (errors.empty() && patientAccount) {
    if (UpdatePatientAccount(id, loginName, v)) return SavedAnswer(id);
    errors = TE("Unable to update data in database. Maybe user already exists.");
  } else if (errors.empty()) {
    TUserAccount account;
    account.LoginName = loginName;
    account.Password = v.Password;
    account.RealName = v.RealName;
    account.Address = v.Address;
    account.TelephoneNumbers = v.TelephoneNumbers;
    account.Email = v.Email;
    account.AETitle = v.AETitle;
    account.IPAddress = v.IPAddress;
    account.IPPort = v.IPPort;
    account.UseTLS = v.UseTLS;
    account.Modality = v.Modality;
    account.RoleID = v.RoleID;
    account.UserType = v.UserType;
    account.HL7SendApplication = v.HL7SendApplication;
    account.HL7SendFacility = v.HL7SendFacility;
    // The cast needs a value in the range of the type: a posted 9 becomes 5 and a -1 becomes 0.
    account.DicomAuthType = static_cast<TDicomAuthenticationType>(std::clamp(v.DicomAuthType, 0, 5));
    account.UseInRIS = v.UseInRIS;
    account.NotifyIHEIDs = v.Transactions;
    account.MWLEmptySent = v.SendEmptyTags;
    account.PacsStoreOverride = v.OverrideRISPatient;
    account.MWLReplaceDate = v.MWLReplaceDate;
    account.MWLAddStudyUID = v.MWLAddStudyUID;
    account.SendStorageCommitOnSame = v.SendStorageCommitOnSame;
    account.UseCallingAETInMWL = v.UseCallingAETInMWL;
    account.SendSuccessForDuplicated = v.SendSuccessForDuplicated;
    account.ForceCharacterSet = v.CharsetHandling;
    account.PrefSendTransferSyntax = v.PrefSendTransferSyntax;
    account.IssuerOfPatID = v.IssuerOfPatientID;
    account.Status = v.Status;
    // The account's row, its subscriptions, its options and a new passcode are one write.
    auto lock = DB->LockAccounts();
    // Nothing reaches the database until Write. If building the set fails halfway, it is dropped
    // and no partial account remains.
    TDBWriteSet set;
    std::string userID = id;
    // AddUser also delivers the id of the new row through userID, which the passcode step needs.
    // On an update userID already holds the posted id.
    const bool built = id.empty() ? DB->AddUser(set, account, &userID) : DB->UpdateUser(set, id, account);
    if (built && !v.OutPasscode.empty()) DB->SetOutboundPasscode(set, userID, v.OutPasscode);
    if (built && DB->Write(set)) {
      // The lock has to cover building and writing, so that no other holder of it changes an
      // account in between. It is released before the answer is prepared.
      lock.unlock();
      return SavedAnswer(id);
    }
    // Both a failed build and a failed write end here, so the message can only name the likely
    // reason.
    errors = TE(id.empty() ? "Unable to insert data in database. Maybe user already exists."
                           : "Unable to update data in database. Maybe user already exists.");
  }
  // The refused form never carries the posted passwords back.
  v.Password.clear();
  ShowUserForm(errors, "", id, loginName, v);
}

// Ends a successful save with a redirect, so reloading the page does not post the form again. It
// takes the posted id and not the id of a new row: an empty one means an insert, which has no
// cached session data to drop and goes back without a message.
void TBaseUserAdminHtmlObject::SavedAnswer(const std::string& id) {
  ResultType = hrRedirect;
  if (id.empty()) {
    RedirectUrl = BasePath + OwnPath();
    return;
  }
  // Sessions may hold data of this user from before the save; without this they could go on with
  // the old values.
  SessionCache().InvalidateUserData(id);
  // The text travels in the address and is shown by ShowUserForm, which the own-account page runs
  // for its plain path.
  RedirectUrl = BasePath + OwnPath() + "?message=" + UrlEncode(T("Settings saved."));
}

// Saves a patient's account by changing columns of the present row instead of building a whole
// account. It returns false if the login name belongs to another account, if the row is gone or if
// the write fails. The lock is held until the method returns, so the name check and the write
// belong together.
bool TBaseUserAdminHtmlObject::UpdatePatientAccount(const std::string& id, const std::string& loginName,
                                                    const TUserEditValues& v) {
  auto lock = DB->LockAccounts();
  // The name is looked at again under the lock: no other save takes it meanwhile.
  if (!loginName.empty())
    if (auto other = DB->GetDatasetByField("users", "loginname", loginName); other && Column(*other, "id") != id)
      return false;
  // Read afresh under the lock, because the row SaveUser loaded earlier may have changed since.
  auto row = DB->GetDatasetByID("users", id);
  if (!row) return false;
  // Only what the form shows, and only where it differs: a column the form left as
  // it was keeps its stored value, an empty one stays empty (not NULL turned "").
  const std::pair<const char*, const std::string*> texts[] = {{"loginname", &loginName},
                                                              {"realname", &v.RealName},
                                                              {"address", &v.Address},
                                                              {"telephonenumbers", &v.TelephoneNumbers},
                                                              {"email", &v.Email}};
  // The comparison uses the trimmed stored value, the same text the form was filled with. A column
  // with blanks around its value therefore counts as unchanged if the user left it alone.
  for (const auto& [column, value] : texts)
    if (Column(*row, column) != *value) row->FieldByName(column)->SetAsString(*value);
  // The fallback of -1 lies outside the values the form offers, so an empty or unreadable stored
  // status counts as changed, and a posted 0 is really written.
  if (ToInt(Column(*row, "status"), -1) != v.Status) row->FieldByName("status")->SetAsInteger(v.Status);
  if (!v.Password.empty()) {
    // Hash and salt come from the same call and have to be stored together, since a hash can be
    // checked only with the salt it was made with. An empty password leaves both columns alone.
    const TPasswordHash hash = HashPasswordPBKDF2(v.Password);
    row->FieldByName("passwd")->SetAsString(hash.passwd);
    row->FieldByName("salt")->SetAsString(hash.salt);
  }
  TDBWriteSet set;
  // The set takes over the row, so it must not be used after this line.
  set.Update("users", std::move(row));
  return DB->Write(set);
}

// ---------------------------------------------------------------- administration page

TUserAdminHtmlObject::TUserAdminHtmlObject(TDynamicHtmlObject* parent) : TBaseUserAdminHtmlObject(parent) {
  // The path segment of this page. OwnPath builds the redirect target from it, and the links in
  // this class spell out "admin/users" as well, so a new name has to be changed in both.
  Name = "users";
}

// Runs the function named in the address. Deletions take two steps: "del", "delmod", "delhl7" and
// "clearusersettings" only show a question, and the "real" functions do the work. An unknown name
// gives heUnknown. Exceptions from the methods end here and become heException with a message, so
// a method may throw to report a failed write.
THtmlObjectErrors TUserAdminHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  const std::string& f = functionName;
  try {
    if (f.empty())
      ShowUserLists();
    else if (f == "edit")
      ShowEditUserForm();
    else if (f == "add")
      ShowAddForm("CommonUser");
    else if (f == "addmod")
      ShowAddForm("DICOMModality");
    else if (f == "addhl7")
      ShowAddForm("HL7Application");
    else if (f == "addpat")
      ShowAddForm("Patient");
    else if (f == "insert")
      SaveUser();
    else if (f == "activate")
      ActivateUser();
    else if (f == "managepat")
      ShowPatientAccessList();
    else if (f == "details")
      ShowUserDetails();
    else if (f == "del" || f == "delmod" || f == "delhl7")
      AskDelete(f);
    else if (f == "realdel")
      DeleteUser();
    else if (f == "clearusersettings")
      AskClearUserSettings();
    else if (f == "realdelusersettings")
      DeleteUserSettings();
    else if (f == "ping")
      PingNode();
    else
      return heUnknown;
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TUserAdminHtmlObject.GetFile. Message: ") + e.what();
    return heException;
  }
}

// Builds the menu of this page. Entries are nested by naming the captions of their parents, so the
// translated caption is kept in a variable and used for both.
void TUserAdminHtmlObject::RenderBeforeChildren() {
  const std::string users = TE("Users");
  const std::string f = FunctionName;
  // True for functions without a menu entry of their own among the first four, such as "edit" or
  // "details" as well as "managepat". For these the patient access entries are the highlighted
  // ones.
  const bool other = !f.empty() && f != "add" && f != "addmod" && f != "addhl7";
  AddModelMenuItem(users, "", "", OnRequestPath);
  AddModelMenuItem(TE("List Users"), "", BasePath + "admin/users/", OnRequestPath && f.empty(), {users});
  AddModelMenuItem(TE("Add User"), "", BasePath + "admin/users/add", OnRequestPath && f == "add", {users});
  AddModelMenuItem(TE("Add Modality"), "", BasePath + "admin/users/addmod", OnRequestPath && f == "addmod", {users});
  AddModelMenuItem(TE("Add HL7 Application"), "", BasePath + "admin/users/addhl7", OnRequestPath && f == "addhl7",
                   {users});
  const std::string patients = TE("Manage Patient Access");
  AddModelMenuItem(patients, "", "", OnRequestPath && other, {users});
  AddModelMenuItem(TE("List Patient Access"), "", BasePath + "admin/users/managepat", OnRequestPath && other,
                   {users, patients});
}

// Shows the overview in up to four tables, one query each. Status 2 marks a request that awaits
// activation; the other three queries ask for a status below 2, so a pending account appears in
// the first table alone. Patient accesses are not listed here but by ShowPatientAccessList.
void TUserAdminHtmlObject::ShowUserLists() {
  auto requests = DB->GetDatasetsByFields("users", {"status"}, {"2"}, kUserRowLimit);
  auto users = DB->SelectDatasets(
      "select * from users where   ((usertype = :1) or   (usertype = :2) or   (usertype = :3) or   (usertype = :4)) "
      "and   (status < 2)  order by loginname",
      {"CommonUser", "DicomPrinter", "DicomBurner", "Physician"}, kUserRowLimit);
  // Both node types are asked for, so nodes registered under the older name appear in the same
  // table.
  auto nodes = DB->SelectDatasets(
      "select * from users where   ((usertype = :1) or   (usertype = :2)) and   (status < 2)  order by aetitle",
      {"DICOMModality", kOlderDicomNodeType}, kUserRowLimit);
  auto hl7 = DB->SelectDatasets(
      "select * from users where   (usertype = :1) and   (status < 2)  order by hl7sendfacility", {"HL7Application"},
      kUserRowLimit);
  const std::string nameTemplate = Session ? Session->Settings.GetValue("global.personname") : "";
  // Changes the rows in memory for display, and nothing is written back. Only people's names are
  // formatted: in the node table the same column holds a station name.
  for (size_t i = 0; users && i < users->Count(); ++i)
    if (TRepDataItem* item = users->GetItem(i).FieldByName("realname"))
      item->SetAsString(FormatPersonName(Trim(item->GetAsString()), nameTemplate));
  auto roles = DB->GetDatasetsOfTable("roles", kUserRowLimit);

  // The id placeholder stays in the link for the table to replace in each row.
  const std::string details =
      "<a href=\"" + HtmlEscape(BasePath) + "admin/users/details?id=<!--id-->\" title=\"\">" + TE("Details") + "</a>";
  // Builds one table from its rows, links and pairs of caption and column. Status numbers and role
  // ids get display texts, so the reader sees "Active" or the name of the role instead of the
  // stored value.
  auto table = [&](const TBaseDataList* rows, const std::string& title, const std::string& editUrl,
                   const std::string& deleteUrl, const std::string& link,
                   const std::vector<std::pair<std::string, std::string>>& columns) {
    TAdminTable t(rows);
    t.SetLanguage(Language);
    t.SetFormatSettings(FormatSettings);
    t.SetBaseUrl(BasePath);
    t.SetTitle(TE(title));
    t.SetEditUrl(editUrl);
    t.SetDeleteUrl(deleteUrl);
    t.Links.push_back(link);
    for (const auto& [caption, field] : columns) {
      THtmlTableColumn& c = t.AddColumn(caption, field, false, field == "status");
      if (field == "status") {
        c.AddValueText("0", "Disabled");
        c.AddValueText("1", "Active");
      }
      // One text is registered per stored role, so a row can show the name of its role without a
      // query of its own.
      if (field == "roleid")
        for (size_t i = 0; roles && i < roles->Count(); ++i)
          c.AddValueText(Column(roles->GetItem(i), "id"), T(Column(roles->GetItem(i), "name")));
    }
    return t.GetHtml();
  };
  // The table of requests is left out when there are none. It has an empty edit address and offers
  // "Activate" in place of "Details".
  std::string body;
  if (requests && requests->Count() > 0)
    body += table(requests.get(), "Requests of New User", "", "admin/users/delmod",
                  "<a href=\"" + HtmlEscape(BasePath) + "admin/users/activate?id=<!--id-->\" title=\"\">" +
                      TE("Activate") + "</a>",
                  {{"AE Title", "aetitle"},
                   {"HL7 Application", "hl7sendapplication"},
                   {"Login name", "loginname"},
                   {"IP Address", "ipaddress"}});
  body += table(users.get(), "Users", "admin/users/edit", "admin/users/del", details,
                {{"Login name", "loginname"},
                 {"Real name", "realname"},
                 {"Role", "roleid"},
                 {"AE Title", "aetitle"},
                 {"IP Address", "ipaddress"},
                 {"Status", "status"}});
  body += table(nodes.get(), "DICOM Modalities", "admin/users/edit", "admin/users/delmod", details,
                {{"AE Title", "aetitle"},
                 {"Modality", "modality"},
                 {"Station name", "realname"},
                 {"IP Address", "ipaddress"},
                 {"Port", "ipport"},
                 {"Status", "status"}});
  body += table(hl7.get(), "HL7 Applications", "admin/users/edit", "admin/users/delhl7", details,
                {{"Application", "hl7sendapplication"},
                 {"Facility", "hl7sendfacility"},
                 {"IP Address", "ipaddress"},
                 {"Status", "status"}});
  AnswerPage(body);
}

// Opens the form for a new account with defaults by type. Port 104 is the registered DICOM port
// and is proposed for nodes only. Authentication starts at 5, which is "None", and the status at
// active. The empty id passed on makes the form insert.
void TUserAdminHtmlObject::ShowAddForm(const std::string& userType) {
  TUserEditValues v;
  v.UserType = userType;
  v.Modality = userType == "CommonUser" || userType == "Patient" ? "NONE" : "";
  v.IPPort = userType == "DICOMModality" ? "104" : "";
  v.DicomAuthType = 5;
  v.Status = 1;
  v.SendStorageCommitOnSame = userType == "DICOMModality";
  ShowUserForm("", "", "", "", v);
}

// Unlike after a refused save, the values come from the database here. A missing or unknown id
// gives a message that leads back to the list.
void TUserAdminHtmlObject::ShowEditUserForm() {
  TUserEditValues v;
  std::string loginName;
  const std::string id = Params ? Params->Value("id") : "";
  if (!LoadUser(id, v, loginName)) {
    AnswerPage(GetMessageBoxHtml(TE("Unable to find user dataset."), BasePath + "admin/users", TE("User"), TE("OK"),
                                 2));
    return;
  }
  ShowUserForm("", "", id, loginName, v);
}

// Accepts a requested account by setting its status to 1; the other columns are written back as
// read. An unknown id changes nothing, and the browser goes back to the list in either case.
void TUserAdminHtmlObject::ActivateUser() {
  const std::string id = Params ? Params->Value("id") : "";
  if (!id.empty())
    if (auto row = DB->GetDatasetByID("users", id)) {
      if (TRepDataItem* status = row->FieldByName("status")) status->SetAsInteger(1);
      DB->UpdateDataset("users", *row);
    }
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/users";
}

// Formats a name by the template in the session's settings. Without a session the template is
// empty. The result is plain text, so callers escape it before it enters HTML.
std::string TUserAdminHtmlObject::PersonName(const std::string& value) const {
  return FormatPersonName(value, Session ? Session->Settings.GetValue("global.personname") : "");
}

// Loads the account named by the id parameter. A null result means that the answer page with the
// message has already been set, so the caller must return at once and not answer again.
std::unique_ptr<TRepDataset> TUserAdminHtmlObject::RowOrMessage() {
  const std::string id = Params ? Params->Value("id") : "";
  auto row = id.empty() ? nullptr : DB->GetDatasetByID("users", id);
  if (!row)
    AnswerPage(GetMessageBoxHtml(TE("Unable to find user dataset."), BasePath + "admin/users", TE("User"), TE("OK"),
                                 2));
  return row;
}

// Lists the accounts whose type is exactly "Patient", whatever their status. The names are
// formatted in the loaded rows only, as in the list of users.
void TUserAdminHtmlObject::ShowPatientAccessList() {
  auto rows = DB->GetDatasetsByField("users", "usertype", "Patient", kUserRowLimit, "loginname");
  for (size_t i = 0; rows && i < rows->Count(); ++i)
    if (TRepDataItem* item = rows->GetItem(i).FieldByName("realname"))
      item->SetAsString(PersonName(Trim(item->GetAsString())));
  TAdminTable t(rows.get());
  t.SetLanguage(Language);
  t.SetFormatSettings(FormatSettings);
  t.SetBaseUrl(BasePath);
  t.SetTitle(TE("Patients"));
  t.SetEditUrl("admin/users/edit");
  t.SetDeleteUrl("admin/users/del");
  t.Links.push_back("<a href=\"" + HtmlEscape(BasePath) + "admin/users/details?id=<!--id-->\" title=\"\">" +
                    TE("Details") + "</a>");
  t.AddColumn("Login name", "loginname", false, false);
  t.AddColumn("Real name", "realname", false, false);
  t.AddColumn("Email", "email", false, false);
  AnswerPage(t.GetHtml());
}

namespace {

// Frame of one block on the details page. The three texts are inserted as HTML, so the callers
// have to escape stored values before passing them.
std::string UserBlock(const std::string& title, const std::string& links, const std::string& content) {
  return "<div class=\"containeritem\">\n<div class=\"header\"><h3>" + title + "</h3>" + links +
         "</div>\n<div class=\"containeritemcontent\">\n" + content + "</div>\n</div>\n";
}

std::string UserBlockLink(const std::string& href, const std::string& caption) {
  // The address is escaped here but the caption is not, so callers pass a caption that is already
  // escaped, usually from TE.
  return " <a href=\"" + HtmlEscape(href) + "\">" + caption + "</a>";
}

std::string UserBlockEntry(const std::string& html) { return "<div class=\"contentitem\">" + html + "</div>\n"; }

}  // namespace

// Builds the first block of the details page from the row and the subscribed transaction ids.
// Which sections appear depends on the kind of account; for a patient there is none, and the block
// consists of its title and links.
std::string TUserAdminHtmlObject::GetUserInfoHtml(const TBaseDataset& row, const std::vector<std::string>& iheIDs) {
  const std::string id = Column(row, "id");
  auto e = [&](const char* column) { return HtmlEscape(Column(row, column)); };
  const int kind = UserTypeIndex(Column(row, "usertype"));
  const int status = ToInt(Column(row, "status"), 0);
  const std::string statusText = TE(status == 1 ? "Active" : status == 2 ? "Pending" : "Disabled");
  const int auth = ToInt(Column(row, "dicomauthtype"), 5);
  // The bounds protect the lookup in the table of names. A number outside 0 to 5 is shown as it
  // is.
  const std::string authText = auth >= 0 && auth <= 5 ? TE(DicomAuthenticationTypeNames[auth]) : std::to_string(auth);
  // The caption is passed as plain translated text, but the value as HTML. That is why values from
  // the row go through e() or HtmlEscape first.
  auto def = [&](const char* caption, const std::string& value) {
    return GetDefinitionRowHtml(T(caption), value, "", Language);
  };
  auto section = [&](const char* heading, bool inforow, const std::string& rows) {
    const std::string h = "<h3>" + TE(heading) + "</h3>";
    return (inforow ? "<div class=\"inforow\">" + h + "</div>" : h) + "\n<dl class=\"row\">\n" + rows + "</dl>\n";
  };
  std::string roleRow;
  // The row stays empty when the account has no role or when the role no longer exists, and the
  // section is then shown without an entry.
  if (auto role = Column(row, "roleid").empty() ? nullptr : DB->GetDatasetByID("roles", Column(row, "roleid")))
    roleRow = def("Role", HtmlEscape(Column(*role, "name")));
  std::string subscriptions;
  const TEventHandlersManager& handlers = EventHandlers();
  for (size_t i = 0; i < handlers.GetHandlerCount(); ++i) {
    const auto idsOfClass = handlers.GetIHEIDs(i);
    const auto descriptions = handlers.GetIHEDescriptions(i);
    // Both lists are walked together by position, up to the shorter one. A subscription to a
    // transaction that no handler knows is not listed. Entries are separated by "; ".
    for (size_t k = 0; k < descriptions.size() && k < idsOfClass.size(); ++k)
      if (Contains(iheIDs, idsOfClass[k])) {
        if (!subscriptions.empty()) subscriptions += "; ";
        subscriptions += HtmlEscape(FillFormat(T(descriptions[k] + " (%s)"), {idsOfClass[k]}));
      }
  }
  // These addresses are relative: seen from "admin/users/details" they lead to "admin/users/edit"
  // and "admin/users/ping".
  std::string links = UserBlockLink("edit?id=" + id, TE("Edit"));
  // The ping is offered only if AE title, address and port are filled, since an association needs
  // all three.
  if (!Column(row, "aetitle").empty() && !Column(row, "ipaddress").empty() && !Column(row, "ipport").empty())
    links += UserBlockLink("ping?id=" + id, TE("DICOM Ping"));
  std::string content;
  if (kind == 4) {
    const std::string meaning = ModalityList().GetMeaning(Column(row, "modality"));
    content += section("DICOM Settings", false,
                       def("AE Title", e("aetitle")) + def("IP Address", e("ipaddress")) + def("IP Port", e("ipport")) +
                           def("DICOM Authentication type", authText) +
                           def("Modality", meaning.empty() ? "" : TE(meaning)) + def("Station name", e("realname")) +
                           def("Status", statusText));
    content += section("Role", false, roleRow);
    content += section("Authentication settings", false, def("Login name", e("loginname")));
  } else if (kind <= 3) {
    content += section("Common User Setting", true,
                       def("Login name", e("loginname")) +
                           def("Real name", HtmlEscape(PersonName(Column(row, "realname")))) +
                           def("Address", e("address")) + def("Telephone number", e("telephonenumbers")) +
                           def("Email", e("email")) + def("Status", statusText));
    content += section("Role", true, roleRow);
    content += section("DICOM Settings", true,
                       def("AE Title", e("aetitle")) + def("IP Address", e("ipaddress")) + def("IP Port", e("ipport")) +
                           def("DICOM Authentication type", authText) +
                           def("Use in RIS", TE(Column(row, "useinris") == "t" ? "True" : "False")));
    content += section("Notification Settings", true, def("Notifications", subscriptions));
  } else if (kind == 5) {
    content += section("HL7 settings", false,
                       def("Sending application", e("hl7sendapplication")) +
                           def("Sending facility", e("hl7sendfacility")) + def("IP Address", e("ipaddress")) +
                           def("IP Port", e("ipport")) + def("Status", statusText));
    content += section("Role", false, roleRow);
    content += section("Notification Settings", true, def("Notifications", subscriptions));
  }
  return UserBlock(TE("User Info"), links, content);
}

// Lists the stored options of the account, leaving out the secret ones. The link leads to the
// question of AskClearUserSettings, not to the deletion itself. Without rows the block is shown
// empty.
std::string TUserAdminHtmlObject::GetUserSettingsHtml(const std::string& id) {
  std::string content;
  if (auto rows = DB->GetUserSettings(id))
    for (size_t i = 0; i < rows->Count(); ++i) {
      const TBaseDataset& r = rows->GetItem(i);
      // The receiver's outbound passcode is a secret of the server: never shown.
      if (IsSecretRow("USERSETTINGS", r)) continue;
      content += UserBlockEntry(TE("Module:") + " <strong>" + HtmlEscape(Column(r, "module")) + "</strong> " +
                                TE("Name:") + " <strong>" + HtmlEscape(Column(r, "name")) + "</strong> " +
                                TE("Value:") + " <strong>" + HtmlEscape(Column(r, "setting")) + "</strong> ");
    }
  return UserBlock(TE("User Settings"), UserBlockLink("clearusersettings?id=" + id, TE("Clear")), content);
}

// Shows the activity of the last ten days, starting with today. Times are fractions of a day, so
// subtracting d goes back by d days.
std::string TUserAdminHtmlObject::GetUserSessionInfoHtml(const std::string& id) {
  std::string content;
  const TDateTime now = NowLocal();
  for (int d = 0; d < 10; ++d) {
    const TDateTime day = now - d;
    TDateTime total = SessionCache().GetUserActivityTime(id, *DB, day);
    // Drops whole days and keeps the time part, so 1.0625 becomes 0.0625.
    total -= static_cast<double>(static_cast<long long>(total));
    // A day has 1440 minutes: 0.0625 gives 90, shown as 1 hour and 30 minutes. The small addend
    // guards against rounding, because a product of 89.9999999999 would otherwise be cut to 89.
    const int minutesTotal = static_cast<int>(total * 1440.0 + 1e-6);
    content += UserBlockEntry(
        TE("Date:") + " <strong>" + HtmlEscape(DateTimeToStrEx(day, FormatSettings)) + "</strong> " +
        TE("User activity total:") + " <strong>" +
        HtmlEscape(FillFormat(T("%d hour(s), %d minute(s)"),
                              {std::to_string(minutesTotal / 60), std::to_string(minutesTotal % 60)})) +
        "</strong> ");
  }
  return UserBlock(TE("User Session Info"), "", content);
}

std::string TUserAdminHtmlObject::GetUserAccessLogHtml(const std::string& id) {
  std::string content;
  // The query itself ends after the 100 newest entries, and the link above the block leads to the
  // complete log. The left joins keep entries that have no matching patient or user row.
  auto rows = DB->SelectDatasets(
      "SELECT u.loginname, a.DCM20000E, p.DCM100010, a.ACCESSDATE, a.MODULE, a.SUBMODULE, a.ACCESSTYPE FROM "
      "ACCESSLIST a left join PATIENTS p on (p.id = a.SERVERPATID) left join USERS u on (u.id = a.USERID) where "
      "(a.USERID=:0) order by a.accessdate DESC rows 100 ",
      {id}, kUserRowLimit);
  for (size_t i = 0; rows && i < rows->Count(); ++i) {
    const TBaseDataset& r = rows->GetItem(i);
    TRepDataItem* date = r.FieldByName("accessdate");
    // Access types are stored from 1, while the table of names starts at 0: type 1 is found at
    // index 0. Numbers outside 1 to 4, including the fallback 0, are shown as numbers.
    const int type = ToInt(Column(r, "accesstype"), 0);
    std::string entry = HtmlEscape(date ? DateTimeToStrEx(date->GetAsDateTime(), FormatSettings) : "") + " " +
                        TE("Module:") + " <strong>" + HtmlEscape(Column(r, "module")) + "</strong> " +
                        TE("Submodule:") + " <strong>" + HtmlEscape(Column(r, "submodule")) + "</strong> " +
                        TE("Type:") + " <strong>" +
                        (type >= 1 && type <= 4 ? TE(AccessTypeNames[type - 1]) : std::to_string(type)) +
                        "</strong> ";
    // Many accesses concern no patient, so the name is added only if the join delivered one.
    const std::string patient = Column(r, "dcm100010");
    if (!patient.empty()) entry += TE("Patient's Name:") + " <strong>" + HtmlEscape(PersonName(patient)) + "</strong>";
    content += UserBlockEntry(entry);
  }
  return UserBlock(TE("User Access Log"), UserBlockLink(BasePath + "admin/accesslog?userid=" + UrlEncode(id),
                                                        TE("Show All")),
                   content);
}

// Puts the four blocks on one page in two columns: account and settings on the left, sessions and
// access log on the right. The id is taken from the loaded row, so the blocks work with the id as
// the database holds it.
void TUserAdminHtmlObject::ShowUserDetails() {
  auto row = RowOrMessage();
  if (!row) return;
  const std::string id = Column(*row, "id");
  std::vector<std::string> iheIDs;
  if (auto notify = DB->GetDatasetsByFields("USERNOTIFY", {"userid"}, {id}, kUserRowLimit))
    for (size_t i = 0; i < notify->Count(); ++i) iheIDs.push_back(Column(notify->GetItem(i), "iheid"));
  const int kind = UserTypeIndex(Column(*row, "usertype"));
  // The heading names the account by what suits its kind and falls back when a name is missing: a
  // node without a station name appears with its AE title, a person without a real name with the
  // login name.
  std::string name;
  if (kind == 4)
    name = Column(*row, "realname").empty() ? Column(*row, "aetitle") : PersonName(Column(*row, "realname"));
  else if (kind == 5)
    name = Column(*row, "hl7sendapplication");
  else if (kind <= 3)
    name = Column(*row, "realname").empty() ? Column(*row, "loginname") : PersonName(Column(*row, "realname"));
  std::string html;
  if (kind != 6) html += "<h2>" + HtmlEscape(FillFormat(T("Details for %s"), {name})) + "</h2>\n";
  html += "<div class=\"row vexocontainer\">\n<div class=\"col-md-6\">\n" + GetUserInfoHtml(*row, iheIDs) +
          GetUserSettingsHtml(id) + "</div>\n<div class=\"col-md-6\">\n" + GetUserSessionInfoHtml(id) +
          GetUserAccessLogHtml(id) + "</div>\n</div>\n";
  AnswerPage(html);
}

// Asks before an account is deleted. The kind is the function name from the address and decides
// the wording; whichever it is, "yes" leads to "realdel", where DeleteUser does the work for all
// kinds.
void TUserAdminHtmlObject::AskDelete(const std::string& kind) {
  auto row = RowOrMessage();
  if (!row) return;
  const std::string id = Column(*row, "id");
  const std::string yes = BasePath + "admin/users/realdel?id=" + UrlEncode(id);
  const std::string no = BasePath + "admin/users";
  auto e = [&](const char* column) { return HtmlEscape(Column(*row, column)); };
  std::string question;
  if (kind == "del") {
    // Refused before the question is put. DeleteUser tests the same again, because its address can
    // be called without passing through here.
    if (IsMainAdministrator(*row)) {
      AnswerPage(GetMessageBoxHtml(T(kMainAdministratorDeleteRefusal), no, TE("User"), TE("OK"), 1));
      return;
    }
    const bool self = Session && Column(*row, "loginname") == Session->LoginName;
    // The translated texts contain markup, so the question is HTML and the values put into it have
    // to be escaped one by one. Users who delete themselves get a warning in front.
    question = FillFormat(T(self ? "<b>Warning!</b> The user you are trying to delete is you. Should user: <b>%s</b>, "
                                   "name: %s be deleted?"
                                 : "Should user: <b>%s</b>, name: %s be deleted?"),
                          {e("loginname"), HtmlEscape(PersonName(Column(*row, "realname")))});
  } else if (kind == "delmod") {
    question = FillFormat(T("Should the modality with the AE Title: <b>%s</b>, and the station name: %s be deleted?"),
                          {e("aetitle"), e("realname")});
  } else {
    question = FillFormat(T("Should the HL7 application <b>%s</b> with the IP address: <b>%s</b> be deleted?"),
                          {e("hl7sendapplication"), e("ipaddress")});
  }
  AnswerPage(GetConfirmationHtml(question, yes, no, TE("User"), Language));
}

void TUserAdminHtmlObject::DeleteUser() {
  // The redirect is set first, so that each early return below simply leads back to the list.
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/users";
  const std::string id = Params ? Params->Value("id") : "";
  if (id.empty()) return;
  // The main administrator stays, also when the confirmation is skipped by a direct link.
  auto row = DB->GetDatasetByID("users", id);
  if (!row || IsMainAdministrator(*row)) return;
  // The account goes with its subscriptions and settings, or nothing goes.
  TDBWriteSet set;
  // The dependent rows are collected by their own ids and put into the set ahead of the account,
  // so they do not remain without an owner.
  for (const char* table : {"USERNOTIFY", "USERSETTINGS"}) {
    auto rows = DB->GetDatasetsByFields(table, {"userid"}, {id}, INT32_MAX);
    for (size_t i = 0; i < rows->Count(); ++i) set.Delete(table, Column(rows->GetItem(i), "id"));
  }
  set.Delete("users", id);
  // The exception is caught in CallFunctionAndSetResultType and reported as an error page result,
  // so a failed deletion does not look like a successful one.
  if (!DB->Write(set)) throw EVexoException("Unable to delete the user " + id + ".");
}

// Asks before the settings are cleared. Declining leads back to the details page the question came
// from, not to the list.
void TUserAdminHtmlObject::AskClearUserSettings() {
  auto row = RowOrMessage();
  if (!row) return;
  const std::string id = Column(*row, "id");
  AnswerPage(GetConfirmationHtml(
      FillFormat(T("Should the personal settings for the user <b>%s, %s</b> be deleted?"),
                 {HtmlEscape(Column(*row, "loginname")), HtmlEscape(PersonName(Column(*row, "realname")))}),
      BasePath + "admin/users/realdelusersettings?id=" + UrlEncode(id),
      BasePath + "admin/users/details?id=" + UrlEncode(id), TE("User"), Language));
}

// Deletes the settings rows of the account without regard to their module. The "extuser" options
// that LoadUser reads are among them, so the next edit form shows the defaults for these. The
// account itself and its subscriptions stay.
void TUserAdminHtmlObject::DeleteUserSettings() {
  const std::string id = Params ? Params->Value("id") : "";
  if (!id.empty()) {
    TDBWriteSet set;
    auto rows = DB->GetDatasetsByFields("usersettings", {"userid"}, {id}, INT32_MAX);
    for (size_t i = 0; i < rows->Count(); ++i) set.Delete("usersettings", Column(rows->GetItem(i), "id"));
    const bool written = DB->Write(set);
    // Done before the result is looked at, so cached data is dropped whether or not the write
    // succeeded.
    SessionCache().InvalidateUserData(id);
    if (!written) throw EVexoException("Unable to delete the settings of the user " + id + ".");
  }
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/users/details?id=" + UrlEncode(id);
}

// Tests a node with a DICOM echo and shows the result as a page. Title and text start as a failure
// and are changed to success only after an answered echo.
void TUserAdminHtmlObject::PingNode() {
  auto row = RowOrMessage();
  if (!row) return;
  // Address, TLS (verified as every outgoing association) and the receiver's own
  // outbound passcode; the stored login hash is never sent.
  const TMoveDestination node = DestinationOfAccount(*DB, *row);
  const std::string calledAE = Trim(Column(*row, "aetitle"));
  std::string title = "Error - CEcho failed!", text;
  {
    // The client lives in this inner block, so it is destroyed before the page is built.
    TDicomClient client;
    AddressClient(client, node, Settings().GetDicomAETitle(), calledAE);
    // User name and passcode are sent only if the destination is set to identify by name and
    // password. Otherwise the association carries no identity.
    if (node.AuthType == uitNamePass) {
      client.UserInfo.UserIdentityType = uitNamePass;
      client.UserInfo.SetUserName(node.LoginName);
      client.UserInfo.SetPasscode(node.Passcode);
    }
    // Opens an association for the verification service. If it fails, there is nothing to release,
    // and AssociationStatus tells the reason used below.
    if (client.ConnectForService(dsCEcho, scVerification, nullptr, true, nullptr)) {
      bool ok = false;
      try {
        ok = client.Echo();
      } catch (const std::exception&) {
        // An exception during the echo counts as a failed ping, so the association is still
        // released afterwards and the user gets a result page.
        ok = false;
      }
      if (ok) {
        title = "Success!";
        text = FillFormat(T("Ping was replied by \"%s\"."), {calledAE});
      }
      client.Release();
    } else {
      // Known reasons get a text of their own, so the user can see which side's AE title was
      // rejected; other states share the general message.
      switch (client.AssociationStatus) {
        case csNotConnected:
          text = FillFormat(T("Connection to %s:%s failed."), {node.Host, node.Port});
          break;
        case csConnectionFailedNoReason:
          text = T("Unable to connect.");
          break;
        case csConnectionFailedAppContextNotSup:
          text = T("Wrong DICOM Application Context Name.");
          break;
        case csConnectionFailedUnknownCallingAE:
          text = T("Wrong calling AE Title (Receiver's AE Title).");
          break;
        case csConnectionFailedUnknownCalledAE:
          text = T("Wrong called AE Title (Own AE Titile).");
          break;
        default:
          text = T("Connection failed.");
      }
    }
  }
  // The text may contain the host, port or AE title from the account, so it is escaped here as a
  // whole.
  AnswerPage("<h2>" + TE("Server Settings") + "</h2>\n" + GetMessageBoxHtml(HtmlEscape(text), "", TE(title), "", 1));
}

// ---------------------------------------------------------------- own account

TUserAccountHtmlObject::TUserAccountHtmlObject(TDynamicHtmlObject* parent) : TBaseUserAdminHtmlObject(parent) {
  // Together with the parent's name "account" this gives the path "account/user/", to which the
  // redirect after a save leads.
  Name = "user";
}

// Offers only the form for one's own account and its save. "insert" has to exist here because the
// shared form posts to it relative to the present page. Exceptions become heException, as on the
// administration page.
THtmlObjectErrors TUserAccountHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  try {
    if (functionName.empty() || functionName == "account")
      ShowOwnUserForm();
    else if (functionName == "insert")
      SaveUser();
    else
      return heUnknown;
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TAccountHtmlObject. Message: ") + e.what();
    return heException;
  }
}

// The menu entry appears only for sessions that may change their own data, the same right that
// TAccountHtmlObject demands before it adds this page.
void TUserAccountHtmlObject::RenderBeforeChildren() {
  if (!Session || !Session->HasRight("web_changeuserdata")) return;
  AddModelMenuItem(TE("Account"), "", BasePath + OwnPath(), OnRequestPath);
}

// The id comes from the session and not from the request, so the form shows the account of the
// person logged in. Without a session the id is empty, loading fails and the exception is reported
// as an error.
void TUserAccountHtmlObject::ShowOwnUserForm() {
  const std::string id = Session ? Session->UserID : "";
  TUserEditValues v;
  std::string loginName;
  // The stored subscriptions and options are loaded too, so that saving one's own
  // account keeps them.
  if (!LoadUser(id, v, loginName)) throw std::runtime_error("Unable to find user dataset.");
  ShowUserForm("", "", id, loginName, v);
}

TAccountHtmlObject::TAccountHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "account";
}

// Registry for further pages below "account". Being a static inside the function, it is created on
// first use and therefore exists even if another unit registers a page during start-up.
TPageFamilyRegistry& AccountPages() {
  static TPageFamilyRegistry registry;
  return registry;
}

// Adds the child pages before the base class handles the request. They depend on the rights of the
// session, which is not consulted in the constructor. The test for empty children keeps a second
// request to the same object from adding them again.
THtmlObjectErrors TAccountHtmlObject::HandleRequest(THttpThrd* thrd) {
  if (Children.empty() && Session) {
    if (Session->HasRight("web_changeuserdata")) AddChild(std::make_unique<TUserAccountHtmlObject>(this));
    MountRegisteredPages(*this, AccountPages(), {"websettings"});
  }
  return TDualMenuHtmlObject::HandleRequest(thrd);
}

// Adds one menu entry that leads to the first page the session may use: the account form with the
// right to change user data, otherwise the web settings. With neither right there is no entry.
void TAccountHtmlObject::RenderBeforeChildren() {
  if (!Session) return;
  const bool user = Session->HasRight("web_changeuserdata");
  if (!user && !Session->HasRight("web_overridedefaults")) return;
  auto t = [&](const char* text) { return HtmlEscape(TranslateOrKeep(text, Language)); };
  AddMenuEntry("websettings", t("Settings"), BasePath + (user ? "account/user/" : "account/websettings/"),
               t("Personal Settings"), OnRequestPath);
}

// Makes the pages below "account" known. The factory creates the object with the given root as
// parent, and the registered name equals the Name set in the constructor, which the paths are
// built from.
void RegisterAccountFamily() {
  WebPageFamilies().Register("account", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TAccountHtmlObject>(root);
  });
}

// Makes the administration page known to the admin area under "users", the same segment its
// constructor sets and its links contain.
void RegisterAdminUsersPage() {
  AdminPages().Register("users", [](TDynamicHtmlObject* parent) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TUserAdminHtmlObject>(parent);
  });
}

}  // namespace vexo
