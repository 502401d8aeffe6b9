#pragma once
// The account pages: one record form for every kind of account (web users, DICOM
// nodes, HL7 applications), its checked save, and the user administration below
// "admin/users" (lists, add, edit, activation of pending accounts).
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - the stored password hash never reaches the browser (the form carries no old
//   hash) and posted passwords are never written back into a refused form;
// - the receiver's outbound DICOM passcode ("extuser.outpasscode") is a write-only
//   field: it is never shown, an empty field keeps the stored one, and a save keeps
//   it although it rewrites the other "extuser" rows;
// - a save without "admin_isadmin" keeps the account's role, "Use in RIS",
//   notification subscriptions and extended settings as stored;
// - AE titles, HL7 names and every other value are escaped wherever shown (pending
//   accounts come from unauthenticated peers);
// - a patient's account (type "Patient") is edited on a form of its access data (login
//   name, password, real name, address, telephone, e-mail, status), and its save
//   writes those columns alone, only where they changed.
//
// One page object per request on the worker thread that serves it.
#include <string>
#include <vector>

#include "db/RowRecord.h"
#include "web/HtmlForms.h"
#include "web/HtmlFields.h"
#include "web/WebServer.h"

namespace vexo {

// The position in UserTypeNames: 0..3 login user, 4 DICOM node (also the type "DicomNode" that
// older setup steps wrote), 5 HL7 application, 6 patient or unknown; "" is 0.
int UserTypeIndex(const std::string& userType);

// The values of one account as the record form shows and the save reads them.
struct TUserEditValues {
  std::string Password, RealName, Address, TelephoneNumbers, Email, AETitle, IPAddress, IPPort;
  bool UseTLS = false;
  std::string Modality, RoleID, UserType, HL7SendApplication, HL7SendFacility;
  int DicomAuthType = 5;
  bool UseInRIS = false;
  std::vector<std::string> Transactions;
  std::vector<std::string> SendEmptyTags;
  bool OverrideRISPatient = false, MWLReplaceDate = false, SendStorageCommitOnSame = false,
       UseCallingAETInMWL = false, MWLAddStudyUID = false, SendSuccessForDuplicated = false;
  std::string CharsetHandling, PrefSendTransferSyntax, IssuerOfPatientID;
  int Status = 1;
  // Posted only: a new outbound passcode; empty keeps the stored one.
  std::string OutPasscode;
};

// The patient attributes a node may get empty in its worklist answers, as
// 8-digit upper-case hex tags in ascending order.
const std::vector<std::string>& PatientSentEmptyTags();

class TBaseUserAdminHtmlObject : public TDualMenuHtmlObject {
 public:
  using TDualMenuHtmlObject::TDualMenuHtmlObject;

  void ShowUserForm(const std::string& errors, const std::string& verifyPassword, const std::string& id,
                    const std::string& loginName, const TUserEditValues& values);
  void SaveUser();
  std::unique_ptr<TSelectHtmlFormField> GetSendTransferSyntaxField(const std::string& value);
  std::unique_ptr<THtmlFieldSet> GetExtendedSettingsFieldSet(bool withWorklistOptions, const TUserEditValues& v);

 protected:
  bool IsAdmin() const;
  std::string T(const std::string& text) const;
  std::string TE(const std::string& text) const;  // translated and escaped
  void AnswerPage(const std::string& body);
  // Reads the stored account (USERS, USERNOTIFY, "extuser" rows); false when missing.
  bool LoadUser(const std::string& id, TUserEditValues& values, std::string& loginName);
  // The page the save returns to, below BasePath.
  std::string OwnPath() const;
  // The redirect of a save that was written (with "Settings saved." for an edit).
  void SavedAnswer(const std::string& id);
  // Writes the patient account's columns that its form shows (login name, password
  // when given, real name, address, telephone, e-mail, status) where they differ from
  // the stored row, and nothing else; false for a login name another account has, a
  // row that is gone or a failed write.
  bool UpdatePatientAccount(const std::string& id, const std::string& loginName, const TUserEditValues& values);
};

class TUserAdminHtmlObject : public TBaseUserAdminHtmlObject {
 public:
  explicit TUserAdminHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;

  void ShowUserLists();
  void ShowEditUserForm();
  void ShowAddForm(const std::string& userType);
  void ActivateUser();
  void ShowPatientAccessList();
  void ShowUserDetails();
  void AskDelete(const std::string& kind);
  void DeleteUser();
  void AskClearUserSettings();
  void DeleteUserSettings();
  void PingNode();

  std::string GetUserInfoHtml(const TBaseDataset& row, const std::vector<std::string>& iheIDs);
  std::string GetUserSettingsHtml(const std::string& id);
  std::string GetUserSessionInfoHtml(const std::string& id);
  std::string GetUserAccessLogHtml(const std::string& id);

 private:
  // The row of the "id" parameter; nullptr after answering a message for a missing one.
  std::unique_ptr<TRepDataset> RowOrMessage();
  std::string PersonName(const std::string& value) const;
};

// The own account below "account/user/": the record form of the session's own row
// and its save (which accepts only that row without "admin_isadmin").
class TUserAccountHtmlObject : public TBaseUserAdminHtmlObject {
 public:
  explicit TUserAccountHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;
  void ShowOwnUserForm();
};

// The child pages of "account" besides "user", each under its segment with a factory
// that gets the account object as parent (its session set); a factory makes nothing
// for a session without the page's right, and the path is then not found.
TPageFamilyRegistry& AccountPages();

// The node "account": the "Settings" menu entry and, by the session's rights, the
// child "user" ("web_changeuserdata") and the registered AccountPages().
class TAccountHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TAccountHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;
  void RenderBeforeChildren() override;
};

// Mounts "users" below the administration area.
void RegisterAdminUsersPage();
// Registers the family "account" with the web dispatch.
void RegisterAccountFamily();

}  // namespace vexo
