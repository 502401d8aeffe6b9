#pragma once
// The record of one logged-in user: identity, the rights and PACS access rules of
// the user's role, the user's web settings and the date and number formats in the
// user's language, plus the bookkeeping of the session cache (SessionCache.h).
//
// Only the session cache creates, loads and frees records, always under its lock.
// A holder (a web request, a DICOM association, an HL7 connection, a job) reads the
// fields without a lock while it holds a reference: the cache never rewrites the
// containers of a record that someone else holds. Invalidate and InvalidateData are
// flag writes any holder may make; the cache acts on them at release time.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/Exceptions.h"
#include "base/FormatSettings.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(ESessionException, EVexoException);

// The kind of account; UserTypeNames holds the USERS.usertype text of each member.
enum TUserType {
  utCommonUser,
  utDicomPrinter,
  utDicomBurner,
  utPhysician,
  utDICOMModality,
  utHL7Application,
  utPatient
};
extern const char* const UserTypeNames[7];

// A user's web settings: key (module "." name) to value, keys case-sensitive.
class TSettingsStringList {
 public:
  bool Contains(const std::string& key) const { return items_.count(key) != 0; }
  // Raises ESessionException "Duplicate key: <key>" when the key is present.
  void Add(const std::string& key, const std::string& value);
  // Replaces the value of a present key, adds an absent one.
  void SetValue(const std::string& key, const std::string& value) { items_[key] = value; }
  // The value stored under the key; empty when the key is absent.
  std::string GetValue(const std::string& key) const;
  // Appends key + "=" + value of every entry whose key begins with prefix (every
  // entry for an empty prefix), in key order; list is not cleared first.
  void GetItemsWithPrefix(const std::string& prefix, std::vector<std::string>& list) const;
  size_t Count() const { return items_.size(); }
  void Clear() { items_.clear(); }

 private:
  std::map<std::string, std::string> items_;
};

class TSessionInfo {
 public:
  // Empty record: formats copied from DefaultFormatSettings, valid, no holder.
  TSessionInfo();
  TSessionInfo(const TSessionInfo&) = delete;
  TSessionInfo& operator=(const TSessionInfo&) = delete;

  std::string Language;  // empty until set from "global.language" or by the web dispatch
  // False once the session is to end (logout, no web access); it ends at its last release.
  std::atomic<bool> SessionValid{true};
  // False when rights and settings must be read again from the database.
  std::atomic<bool> DataValid{true};
  std::vector<std::string> Rights;  // no duplicates; looked up case-insensitively
  int32_t RefCount = 0;             // holders; changed only under the cache's lock
  // The session token: 40 upper-case hexadecimal characters, the value of the session
  // cookie. The database keeps only its hash (TokenHash). A session restored at
  // start-up learns its token when a client first presents it.
  std::string ID;
  std::string TokenHash;  // the cache's key for the session
  std::string RowID;      // identifier of the session's SESSIONS row
  std::string IPAddress;  // the account's configured address (USERS.ipaddress)
  std::string LoginName;
  std::string RealName;
  std::string EMail;
  std::string UserID;
  std::string AETitle;
  TUserType UserType = utCommonUser;
  TSettingsStringList Settings;
  TFormatSettings FormatSettings;
  std::vector<std::string> AccessRules;  // PACS access rule texts of the role, in query order
  std::string Layout;                    // layout folder below the web folder, e.g. "layouts/default/"
  double TimeZone = 0;
  TDateTime TimeOut = 0;  // UTC moment after which the session has expired
  // The activity time its SESSIONS row holds (UTC): the last renewal written, or the
  // row's time when the session was restored at start-up.
  TDateTime RowActivity = 0;
  // The database's count of changes to accounts, roles, rights and access rules
  // (TSessionDatabase::AccessChangeCount) when the data was last read: a session whose
  // count is behind reads its data again before it serves the next request.
  uint64_t AccessStamp = 0;

  // Clears rights, settings and access rules; both validity flags become true.
  void Reset();
  bool HasRight(const std::string& name) const;
  void AddRight(const std::string& name);
  void Invalidate() { SessionValid = false; }
  void InvalidateData() { DataValid = false; }
  // Stores the language and translates the day and month names into it; nothing
  // happens when it is the current language.
  void SetLanguage(const std::string& lang);
  // Each day and month name of FormatSettings becomes the translation of the English
  // default name into Language.
  void TranslateDateNames();
  // Applies the format keys of Settings ("global.layout", "global.language",
  // "global.dateformat", the three separators, "global.timezone").
  void ApplyFormatSettings();
};

// The member whose UserTypeNames text equals text exactly; utCommonUser when none does.
TUserType UserTypeFromText(const std::string& text);

}  // namespace vexo
