#pragma once
// Invitation e-mails from text templates shipped in the data directory, and the
// decoder of their small template language:
//
//   <%if (column=value) {%>body<%}%>   kept when the patient row's column (name
//                                      without regard to case) holds exactly value
//   <%= name %>                        a fixed name (userid, refphyid, loginname,
//                                      password, vexoserverid, realname; any case),
//                                      else a patient column ("dcm..." columns read
//                                      from the stored data set), else the name itself
//
// Blocks do not nest: a start marker pairs with the first end marker of the text.
// The decoded text is plain text (the body of a plain-text e-mail); pages escape it
// where they show it. Inserted values are never scanned again, so a value holding
// markers cannot make the decoder loop or expand it, and every pass ends: each
// block step makes the text shorter.
#include <memory>
#include <string>

namespace vexo {

class TBaseDataset;
class TDicomDataset;
class TSessionInfo;

enum TEmailTemplateType { etPatientMessage, etPatientSubject, etPhysicianMessage, etPhysicianSubject };

// The text of a template file below dataDir + "web/pataccess/patinvite/"; empty for
// a value outside the enumeration. Raises EFOpenError naming the path when the file
// cannot be read. Nothing is cached.
std::string LoadEMailTemplate(TEmailTemplateType templateType, const std::string& dataDir);

// Reads borrowed rows and the inviting user's session; one request uses it at a time.
class TEMailTemplateDecoder {
 public:
  TEMailTemplateDecoder();
  ~TEMailTemplateDecoder();
  TEMailTemplateDecoder(const TEMailTemplateDecoder&) = delete;
  TEMailTemplateDecoder& operator=(const TEMailTemplateDecoder&) = delete;

  void SetInvitation(const TBaseDataset* v) { invitation_ = v; }
  void SetServerID(const std::string& v) { serverID_ = v; }
  void SetPatient(const TBaseDataset* v);
  void SetSession(const TSessionInfo* v) { session_ = v; }
  void SetUser(const TBaseDataset* v) { user_ = v; }
  void SetPassword(const std::string& v) { password_ = v; }
  // Leaves the access data (placeholders loginname, password and vexoserverid) in the
  // text, each as AccessPlaceholder writes it: the e-mail form shows the message
  // before any access data are made, and the send fills them in.
  void SetKeepAccessData(bool v) { keepAccessData_ = v; }
  // "<%= name %>" for a placeholder name in lower case.
  static std::string AccessPlaceholder(const std::string& name);
  // The text with each access placeholder, as AccessPlaceholder writes it, replaced by
  // its value; the rest of the text stays as it is.
  std::string FillAccessData(const std::string& text);

  std::string Decode(const std::string& templateText);
  std::string DecodeIfBlocks(const std::string& text);
  std::string ReplacePlaceholders(const std::string& text);

  // What a template without its end marker decodes to.
  static const char* const kDecodeError;

 private:
  std::string ValueOf(const std::string& name);
  std::string DicomValue(const std::string& columnName);

  const TBaseDataset* invitation_ = nullptr;
  std::string serverID_;
  const TBaseDataset* patient_ = nullptr;
  const TSessionInfo* session_ = nullptr;
  const TBaseDataset* user_ = nullptr;
  std::string password_;
  bool keepAccessData_ = false;
  // The patient's stored data set, read at its first use.
  std::unique_ptr<TDicomDataset> patientDataset_;
  bool patientDatasetRead_ = false;
};

}  // namespace vexo
