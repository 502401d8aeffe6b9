#pragma once
// Patient invitations: a user with "web_patinvite" enters a patient's person data
// and the responsible physician ("patientmanage"); the page stores a PATIENTS row
// with a Patient ID mapped to it, a USERS row of type Patient and a
// PATIENTINVITATION row tying both to the physician, in one transaction: all of
// them or none. Opening the invitation's e-mail form gives the patient a new login
// name and password and a session; the mail carries both, from the templates of
// the data directory. The patient then uses the portal ("patientaccess").
//
// Safe forms: the generated password comes from the system's random source and is
// stored as a PBKDF2 hash; values shown on the pages (including the "error" and
// "message" parameters and the SMTP server's reply) are escaped, and values put
// into redirects are URL-encoded; recipients and sender with line breaks are
// refused by the mail transport.
#include <string>

#include "web/HtmlObject.h"

namespace vexo {

class TBaseDataset;
class TDBInterface;
class TDBWriteSet;
class TNewSessionCache;

enum TInvitationStatus { isCreated, isInvited, isLockedIn, isUploadedData };
extern const char* const InvitationStatusNames[4];

// The text in the language, or the English text for a language without catalogue.
std::string PatientPageText(const std::string& text, const std::string& language);

// Writes STATUS of the invitation; false (nothing written) without such a row.
bool SetInvitationStatus(TDBInterface& db, const std::string& invitationID, TInvitationStatus status);

class TPatientManageHTMLObject : public TDualMenuHtmlObject {
 public:
  TPatientManageHTMLObject(TDynamicHtmlObject* parent, TNewSessionCache& sessions);
  THtmlObjectErrors HandleRequest(THttpThrd* thrd) override;
  void RenderBeforeChildren() override;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  // The row's new login name (family and given name, then the first free of the
  // name, name0, name1, ...) and a new password, both written at once; the password.
  std::string CreateAccessData(TBaseDataset& userRow);

 private:
  std::string Text(const std::string& text) const;
  std::string Param(const std::string& name) const;
  void AnswerPage();
  void ShowInvitationList();
  void ShowNewInvitation();
  void ShowEditInvitation();
  void SaveInvitation();
  // Shows the message with the access data still as placeholders: opening the form
  // writes nothing.
  void ShowEMailForm();
  // Fills the message's access placeholders (new access data made and written only
  // when it asks for the password, or for a login name the account lacks), then sends.
  void SendEMail();
  std::string FillAccessData(const std::string& invitationID, const std::string& message);
  void ShowInvitationForm(const std::string& errorText, const std::string& name, const std::string& address,
                          const std::string& telephone, const std::string& email, const std::string& birthDate,
                          const std::string& sex, const std::string& physicianID, const std::string& serverPatID,
                          const std::string& userID);
  // Each adds its rows to set (written by the caller). A new patient with a new
  // Patient ID of this server's issuer mapped to it; its id.
  std::string AddPatientInsert(TDBWriteSet& set, const std::string& name, const std::string& birthDate,
                               const std::string& address, const std::string& telephone, const std::string& sex,
                               std::string& errorText);
  // The patient's new values; nothing for a patient that is not there.
  void AddPatientUpdate(TDBWriteSet& set, const std::string& serverPatID, const std::string& name,
                        const std::string& birthDate, const std::string& address, const std::string& telephone,
                        const std::string& sex, std::string& errorText);
  void SetPatientValues(TBaseDataset& row, class TDicomDataset& dataset, const std::string& name,
                        const std::string& birthDate, const std::string& address, const std::string& telephone,
                        const std::string& sex, std::string& errorText);
  // A new pending patient account; its id.
  std::string AddPatientUserInsert(TDBWriteSet& set, const std::string& realName, const std::string& address,
                                   const std::string& telephone, const std::string& email);
  // The account's new values (and login name with writeLoginName, the password's hash
  // when one is given; its status stays as an administrator set it); false for an
  // account that is not there.
  bool AddPatientUserUpdate(TDBWriteSet& set, const std::string& userID, const std::string& realName,
                            const std::string& address, const std::string& telephone, const std::string& email,
                            const std::string& loginName, const std::string& password, bool writeLoginName);

  TNewSessionCache& sessions_;
};

// Registers the families "patientmanage" and "patientaccess" with the web dispatch.
void RegisterPatientPages(TNewSessionCache& sessions);
void UnregisterPatientPages();

}  // namespace vexo
