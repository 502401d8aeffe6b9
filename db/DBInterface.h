#pragma once
// TDBInterface: the one object through which the rest of the server reads and
// writes the database.
//
// Reads run on pooled connections, each in its own short transaction, and return
// row records. A read that finds nothing returns nullptr, an empty list or false; a
// read that fails (database closed, statement error, lost connection, unknown table
// or column) raises EDBReadError, so that no caller mistakes a failure for "no
// rows". Table and column names that reach statement text must be names of the live
// structure, ORDER BY lists may name only columns of the table, and every value is
// a bound parameter.
//
// Writes go through the replication front end (stamp, hash, local write, push) and
// then raise a database event to every registered observer on the calling thread:
// nmCreate / nmWrite after an insert / update that succeeded locally, nmDelete before
// the delete, while the row can still be read. Each observer is called inside its
// own catch: an observer's failure is logged and never reaches the writer.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/DicomQueryDB.h"
#include "db/Firebird.h"
#include "db/QueryReaderRights.h"
#include "db/ReplicationDB.h"
#include "db/RowRecord.h"
#include "base/DateTime.h"
#include "base/Log.h"
#include "base/Sync.h"

namespace vexo {

// A read that failed, as opposed to one that found nothing.
class EDBReadError : public EDatabaseError {
 public:
  explicit EDBReadError(const std::string& msg) : EDatabaseError(msg) {}
};

// The kind of change of a database event.
enum TEventMode { nmCreate, nmWrite, nmDelete };

// Receives the database events (the notification hub implements it).
class TDatabaseEventObserver {
 public:
  virtual ~TDatabaseEventObserver() = default;
  // After an insert (nmCreate) or update (nmWrite) that was written locally; the row
  // carries its identifier, hash and time stamp. table is upper-cased.
  virtual void DatasetChanged(TEventMode mode, const std::string& table, const TBaseDataset& row) = 0;
  // Before a delete; the row still exists. table is as the caller gave it.
  virtual void DatasetDeleted(const std::string& table, const std::string& id) = 0;
  // After the delete that DatasetDeleted announced: deleted tells whether the row was
  // removed locally. An observer that prepared work for the delete drops it when not.
  virtual void DatasetDeleteDone(const std::string& table, const std::string& id, bool deleted) {
    (void)table, (void)id, (void)deleted;
  }
};

// USERS.dicomauthtype.
enum TDicomAuthenticationType { datDicom = 0, datUserName = 1, datUserPass = 2, datKerberos = 3, datSaml = 4, datNone = 5 };
extern const char* const DicomAuthenticationTypeNames[6];
// Indexed by ACCESSLIST.ACCESSTYPE - 1.
extern const char* const AccessTypeNames[4];

enum TServerResetType { srtNone, srtKeepUserData, srtFullReset };

// The tables that a factory reset keeping user data leaves alone.
extern const std::vector<std::string> UserDataTableNames;

// One account (a person, a DICOM node or an HL7 sender) with its node options.
struct TUserAccount {
  std::string LoginName;
  std::string Password;  // clear text in; an empty password on update keeps the stored one
  std::string RealName, Address, TelephoneNumbers, Email;
  std::string AETitle, IPAddress, IPPort;
  bool UseTLS = false;
  std::string Modality, RoleID, UserType, HL7SendApplication, HL7SendFacility;
  TDicomAuthenticationType DicomAuthType = datDicom;
  bool UseInRIS = false;
  std::vector<std::string> NotifyIHEIDs;
  // Node options (USERSETTINGS rows of module "extuser").
  std::vector<std::string> MWLEmptySent;
  bool PacsStoreOverride = false, MWLReplaceDate = false, MWLAddStudyUID = false, SendStorageCommitOnSame = false,
       UseCallingAETInMWL = false, SendSuccessForDuplicated = false;
  std::string ForceCharacterSet, PrefSendTransferSyntax, IssuerOfPatID;
  int32_t Status = 1;
};

// The instance lookups of every stored image. Both find the instance row through
// the SOP Instance UID's index and only compare the series UID: the series UID's
// index holds an equal key for every instance of the series, and reading it would
// make each store of a series slower than the one before.
// Parameters: the SOP Instance UID, then the series UID.
extern const char* const InstanceExistsSQL;
// The stored url of the instance in the series: one row per match, column url
// (the series' url path followed by the instance's file name).
extern const char* const InstanceURLSQL;

// Writes of several rows that belong together (a patient and its identifier map, a
// user and its settings), which TDBInterface::Write makes in one local transaction: all
// of them or none, whatever fails between them. Rows added by reference are borrowed
// until Write returns; rows handed over are kept by the set.
class TDBWriteSet {
 public:
  // An insert. The row gets a new identifier now unless keepID and it already has one;
  // the identifier is returned, so that rows added later can name it.
  std::string Insert(const std::string& table, TBaseDataset& row, bool keepID = false);
  std::string Insert(const std::string& table, std::unique_ptr<TBaseDataset> row, bool keepID = false);
  // An update of the row under its identifier; the row must be there when written.
  void Update(const std::string& table, TBaseDataset& row);
  void Update(const std::string& table, std::unique_ptr<TBaseDataset> row);
  // A delete (with its tombstone); a row that is not there by then is skipped.
  void Delete(const std::string& table, const std::string& id);
  bool Empty() const { return changes_.empty(); }
  size_t Size() const { return changes_.size(); }
  // After Write: whether the change at index (0 for the first added) changed a row. A
  // delete of a row that was not there did not; no change did when the write failed.
  bool Applied(size_t index) const { return index < changes_.size() && changes_[index].applied; }

 private:
  friend class TDBInterface;
  std::vector<TCustomLocalDatabase::TRowWrite> changes_;
  std::vector<std::unique_ptr<TBaseDataset>> owned_;
};

class TDBInterface {
 public:
  // peers nullptr: a server without replication peers.
  explicit TDBInterface(const TClock& clock = TClock::System(), std::unique_ptr<TReplicationPeers> peers = nullptr);
  ~TDBInterface();
  TDBInterface(const TDBInterface&) = delete;
  TDBInterface& operator=(const TDBInterface&) = delete;

  // ---- settings and activation (setters are ignored while active) ----
  void SetDatabase(const std::string& v);
  void SetHost(const std::string& v);
  void SetUser(const std::string& v);
  void SetPassword(const std::string& v);
  // The connection settings as set (for jobs that reach the database another way,
  // such as the backup through the service manager).
  const std::string& GetDatabase() const { return database_; }
  const std::string& GetHost() const { return host_; }
  const std::string& GetUser() const { return user_; }
  const std::string& GetPassword() const { return password_; }
  void SetReplicationBind(const std::string& v);
  void SetReplicationPort(const std::string& v);
  void SetSSLEnabled(bool v);
  void SetSSLPrivateKeyFile(const std::string& v);
  void SetSSLCertificateFile(const std::string& v);
  void SetMaintenanceInterval(TDateTime days);
  void SetSecureCommitCount(int v);
  // Where the first administrator's password goes when the database file is created.
  void SetAdminPasswordFile(const std::string& v);
  void SetLog(TBufferedEventLog* log);
  // This server's own identity among replicating servers, "" for none. The worklist
  // input rows it receives carry it (WORKLISTINPUTDATA.RECEIVEDBY), and only this
  // server's worklist rules turn them into worklist rows.
  void SetServerIdentity(const std::string& v) { serverIdentity_ = v; }
  const std::string& ServerIdentity() const { return serverIdentity_; }
  // Marks a new WORKLISTINPUTDATA row as received here (left alone without an identity).
  void MarkReceivedHere(TBaseDataset& inputRow) const;
  bool Active() const { return active_; }
  // Raises when opening fails and stays inactive.
  void SetActive(bool value);
  int GetMaxConnectionCount() const;
  int GetUsedConnectionCount() const;

  // ---- reads (nullptr / empty / false: nothing found; EDBReadError: failed) ----
  // A new row of the table, every value null; nullptr for a table the schema lacks.
  std::unique_ptr<TRepDataset> CreateDataset(const std::string& tableName) const;
  std::unique_ptr<TRepDataset> GetDatasetByID(const std::string& tableName, const std::string& id);
  // column = value; an empty value matches the empty text only.
  std::unique_ptr<TRepDataset> GetDatasetByField(const std::string& tableName, const std::string& fieldName,
                                                 const std::string& value);
  // Every column i = value i; an empty value matches NULL. orderBy: column names of
  // the table, each optionally followed by ASC or DESC, separated by commas.
  std::unique_ptr<TRepDataset> GetDatasetByFields(const std::string& tableName,
                                                  const std::vector<std::string>& fieldNames,
                                                  const std::vector<std::string>& values,
                                                  const std::string& orderBy = "");
  std::unique_ptr<TBaseDataList> GetDatasetsByField(const std::string& tableName, const std::string& fieldName,
                                                    const std::string& value, int32_t maxCount,
                                                    const std::string& orderBy = "");
  std::unique_ptr<TBaseDataList> GetDatasetsByFields(const std::string& tableName,
                                                     const std::vector<std::string>& fieldNames,
                                                     const std::vector<std::string>& values, int32_t maxCount,
                                                     const std::string& orderBy = "");
  std::unique_ptr<TBaseDataList> GetDatasetsOfTable(const std::string& tableName, int32_t maxCount);
  // The caller's statement (fixed text with ":name"/":0" placeholders); parameter i
  // gets params[i], an empty value binds NULL. Free rows named after the result columns.
  std::unique_ptr<TBaseDataList> SelectDatasets(const std::string& sql, const std::vector<std::string>& params,
                                                int32_t maxCount);
  // Parameter i is the text after the first "=" of entry i (the whole entry without one).
  std::unique_ptr<TBaseDataList> SelectDatasetsWithParamList(const std::string& sql,
                                                             const std::vector<std::string>* params,
                                                             int32_t maxCount);
  // As SelectDatasets in a read-only transaction: the statement cannot change data.
  std::unique_ptr<TBaseDataList> SelectDatasetsReadOnly(const std::string& sql,
                                                        const std::vector<std::string>& params, int32_t maxCount);
  // Why SelectAsQueryReader's answer holds less than the statement gives.
  enum class TQueryReaderCut { None, Size, Time };
  // A free-form reading statement typed by an administrator (the database editor's
  // custom query), without parameters, on a connection of its own under the query
  // reader (kQueryReaderUser) in a read-only transaction: the engine refuses it any
  // read of a table with secrets, any write and any generator step. Reads at most
  // maxCount rows, and values whose text together stays within maxBytes: a value
  // past that is read only up to it (a blob never whole), its row is the last and the
  // answer is cut by Size. With maxMs above 0 the statement runs at most that long:
  // then the engine cancels it, the rows read until then are the answer and it is cut
  // by Time. Inside a request's cancel scope (base/RequestCancel.h) a cancel of the
  // request (the requester left, the server stops) cancels the statement at once and
  // raises ERequestCancelled. Raises EDBReadError with the engine's message when the
  // statement fails.
  std::unique_ptr<TBaseDataList> SelectAsQueryReader(const std::string& sql, int32_t maxCount, size_t maxBytes,
                                                     long maxMs, TQueryReaderCut& cut);
  // Without a time limit; cut: whether the answer was cut.
  std::unique_ptr<TBaseDataList> SelectAsQueryReader(const std::string& sql, int32_t maxCount, size_t maxBytes,
                                                     bool& cut) {
    TQueryReaderCut why = TQueryReaderCut::None;
    auto rows = SelectAsQueryReader(sql, maxCount, maxBytes, 0, why);
    cut = why != TQueryReaderCut::None;
    return rows;
  }
  // The ways by which the query reader could read a table with secrets now: rights
  // the opening could not take back, or granted since (QueryReaderSecretWays). While
  // there is one, SelectAsQueryReader refuses every statement (EDBReadError naming
  // them, logged as an error).
  std::vector<TSecretWay> QueryReaderSecretWays();
  // False for arrays of different lengths.
  bool DatasetExists(const std::string& tableName, const std::vector<std::string>& fieldNames,
                     const std::vector<std::string>& values);
  bool RowExists(const std::string& tableName, const std::vector<std::string>& fieldNames,
                 const std::vector<std::string>& values) {
    return DatasetExists(tableName, fieldNames, values);
  }

  // ---- writes ----
  // Each replicated write answers whether its rows are stored here: false means that
  // nothing of it was written. A push that reached too few peers (a peer that is down,
  // or pushing paused) does not make it false: the rows stay here and the peers get
  // them when they can be reached again; such a write is counted for the calling
  // request (db/KeptWrites.h), whose answer says so.
  // Replicated insert (the row gets a new identifier, hash and time stamp), then nmCreate.
  // storedLocally (optional): the same as the result (kept for its callers).
  bool InsertDataset(const std::string& tableName, TBaseDataset& row, bool* storedLocally = nullptr);
  // Replicated update, then nmWrite.
  bool UpdateDataset(const std::string& tableName, TBaseDataset& row);
  // Replicated insert under the row's own identifier (new hash and time stamp), then nmCreate.
  bool InsertDatasetKeepingID(const std::string& tableName, TBaseDataset& row);
  // Replicated inserts of the rows (table, row) in one local transaction, all or none, in
  // their order, then nmCreate for each. A row keeps a non-empty identifier it comes with,
  // else gets a new one; hash and time stamp are new. storedLocally as InsertDataset.
  bool InsertDatasets(const std::vector<std::pair<std::string, TBaseDataset*>>& rows, bool* storedLocally = nullptr);
  // The set's changes in one local transaction, then pushed, then the events: nmDelete
  // for each delete first; after the write nmCreate / nmWrite for each insert / update
  // and, for each delete, whether its row was deleted. False when the local write
  // failed (nothing written, no nmCreate / nmWrite). An empty set writes nothing and is
  // true.
  bool Write(TDBWriteSet& set, bool* storedLocally = nullptr);
  // nmDelete, then the replicated delete with its tombstone, then the observers learn
  // whether the row was deleted locally.
  bool DeleteDataset(const std::string& tableName, const std::string& id);
  // Local insert keeping the row's identifier, hash and time stamp; no replication, no event.
  bool RestoreDataset(const std::string& tableName, const TBaseDataset& row);
  // Local change of LASTUPDATE only; no replication, no event.
  bool SetLastUpdate(const std::string& tableName, const std::string& id, TDateTime time);

  void AddObserver(TDatabaseEventObserver* observer);
  void RemoveObserver(TDatabaseEventObserver* observer);

  // ---- row locks (re-entrant; study before patient, series alone) ----
  void LockPatients() { patientLock_.lock(); }
  void UnlockPatients() { patientLock_.unlock(); }
  void LockStudies() { studyLock_.lock(); }
  void UnlockStudies() { studyLock_.unlock(); }
  void LockSeries() { seriesLock_.lock(); }
  void UnlockSeries() { seriesLock_.unlock(); }
  // Re-entrant; an import batch holds it for all of its saves (see TOwnedRecursiveLock).
  TOwnedRecursiveLock& PatientLock() { return patientLock_; }
  std::recursive_mutex& StudyLock() { return studyLock_; }
  std::recursive_mutex& SeriesLock() { return seriesLock_; }

  // ---- accounts, user settings, access log ----
  // An account's rows (USERS, its subscriptions in USERNOTIFY, its node options in
  // USERSETTINGS) are written in one set. The set forms below test the login name when
  // they are called: the caller holds LockAccounts() from before that call until the set
  // is written, so that no other account takes the name in between. The single forms
  // take the lock themselves. A set form that raises (a failed read, the database not
  // active) may have added part of its changes: its caller drops the set.
  [[nodiscard]] std::unique_lock<std::mutex> LockAccounts() { return std::unique_lock<std::mutex>(accountLock_); }
  // False (logged) for a duplicate non-empty login name. newUserID receives the identifier.
  bool AddUser(const TUserAccount& account, std::string* newUserID = nullptr);
  // Adds the inserts AddUser makes to the set; false (logged, nothing added) for a
  // duplicate non-empty login name. newUserID receives the new row's identifier.
  bool AddUser(TDBWriteSet& set, const TUserAccount& account, std::string* newUserID = nullptr);
  // NotifyIHEIDs is left holding the identifiers that were added.
  bool UpdateUser(const std::string& userID, TUserAccount& account);
  // Adds to the set the update of the USERS row, the subscriptions' deletes and inserts
  // and the node options written anew (the outbound passcode kept); false (logged,
  // nothing added) for an unknown user or a login name another account has.
  bool UpdateUser(TDBWriteSet& set, const std::string& userID, TUserAccount& account);
  // False for an empty name or password, unknown user, wrong password, status other
  // than 1, another auth type (unless authType is datNone) or a failed read. A salted
  // SHA-1 hash that matches is replaced by a PBKDF2 hash.
  bool CheckUserLogin(const std::string& loginName, const std::string& password, std::string& userID,
                      TDicomAuthenticationType authType);
  bool CheckDicomNode(const std::string& aeTitle, const std::string& ipAddress, std::string& userID);
  bool CheckHL7Sender(const std::string& sendingApplication, const std::string& sendingFacility,
                      const std::string& ipAddress, std::string& userID);
  std::unique_ptr<TRepDataset> GetUserByAETitle(const std::string& aeTitle);
  // Free rows (module, name, setting) of the user, or the defaults for an empty id.
  std::unique_ptr<TBaseDataList> GetUserSettings(const std::string& userID);
  bool AddUserSetting(const std::string& userID, const std::string& module, const std::string& name,
                      const std::string& value);
  bool UpdateUserSetting(const std::string& userID, const std::string& module, const std::string& name,
                         const std::string& value);
  bool DeleteUserSetting(const std::string& userID, const std::string& module, const std::string& name);
  // The set forms of the three: each adds its row's change to the set. Update and delete
  // look the stored row up now and add nothing (false) when there is none; a setting the
  // set itself inserts is not there yet.
  void AddUserSetting(TDBWriteSet& set, const std::string& userID, const std::string& module,
                      const std::string& name, const std::string& value);
  bool UpdateUserSetting(TDBWriteSet& set, const std::string& userID, const std::string& module,
                         const std::string& name, const std::string& value);
  bool DeleteUserSetting(TDBWriteSet& set, const std::string& userID, const std::string& module,
                         const std::string& name);
  // The passcode this server sends when it calls the receiver (setting extuser.outpasscode).
  std::string GetOutboundPasscode(const std::string& userID);
  bool SetOutboundPasscode(const std::string& userID, const std::string& passcode);
  // Adds to the set what SetOutboundPasscode writes (nothing for an empty userID); the
  // user may be one the set inserts.
  void SetOutboundPasscode(TDBWriteSet& set, const std::string& userID, const std::string& passcode);
  bool AddAccessLogEntry(const std::string& userID, const std::string& userIPAddress, const std::string& serverPatID,
                         const std::string& seriesInstanceUID, const std::string& module, TDateTime accessDate,
                         const std::string& subModule, int32_t accessType);
  // The ACCESSLIST row AddAccessLogEntry writes, not written; nullptr without the table.
  std::unique_ptr<TRepDataset> NewAccessLogRow(const std::string& userID, const std::string& userIPAddress,
                                               const std::string& serverPatID, const std::string& seriesInstanceUID,
                                               const std::string& module, TDateTime accessDate,
                                               const std::string& subModule, int32_t accessType);

  // ---- patient identifier map ----
  bool PatientIDExists(const std::string& patientID, const std::string& issuer);
  bool AnyPatientIDExists(const TArrayOfPatientID& ids);
  bool AllPatientIDsExist(const TArrayOfPatientID& ids);
  void FindServerPatID(std::string& serverPatID, const std::string& patientID, const std::string& issuer,
                       bool matchEmptyIssuer);
  void FindServerPatIDForPatientIDs(std::string& serverPatID, const TArrayOfPatientID& ids, bool matchEmptyIssuer);
  std::vector<std::string> GetServerPatIDList(const TArrayOfPatientID& ids);
  // The patient's identifiers, its own one (its row's Patient ID and issuer) first.
  void GetPatientIDsOfServerPatID(TArrayOfPatientID& ids, const std::string& serverPatID);
  // The identifiers among ids (in their order, each once) that the map gives to a
  // patient other than serverPatID ("" for a patient not written yet: every mapped
  // one): a write that maps ids to that patient would give it another patient's
  // identifier. An identifier is found as a stored object finds its patient, with its
  // issuer (an empty issuer matches only a mapping without one); an empty identifier
  // names no patient. One the patient holds itself is its own, also where older data
  // maps it to another patient as well. exceptMapRow: a PATIENTIDMAP row the write
  // itself changes, counted for nobody. Every road that maps identifiers (creates and
  // updates of a patient, writes of a map row) tests them with this under PatientLock()
  // and keeps the lock until its write, so that no other write maps one of them in
  // between; the merges of two patients are the roads that join them.
  TArrayOfPatientID PatientIDsOfOtherPatients(const TArrayOfPatientID& ids, const std::string& serverPatID,
                                              const std::string& exceptMapRow = "");
  void AddPatientIDMappings(const std::string& serverPatID, const TArrayOfPatientID& ids);
  // The PATIENTIDMAP rows (not yet written) that AddPatientIDMappings would insert.
  std::vector<std::unique_ptr<TRepDataset>> NewPatientIDMappingRows(const std::string& serverPatID,
                                                                    const TArrayOfPatientID& ids);
  // Adds to the set the inserts AddPatientIDMappings would make.
  void AddPatientIDMappings(TDBWriteSet& set, const std::string& serverPatID, const TArrayOfPatientID& ids);
  // Adds to the set the deletes of the patient's mapping rows (those there now) and the
  // inserts of ids (duplicates dropped): written, the mapping is exactly ids. For a
  // patient the set inserts, the deletes find nothing.
  void ReplacePatientIDMappings(TDBWriteSet& set, const std::string& serverPatID, const TArrayOfPatientID& ids);
  // Adds to the set what a write that changed only some of the patient's identifiers
  // makes of its mapping: the deletes of its rows of removed that ids do not hold, and
  // the inserts of ids it lacks. Its other rows (identifiers other writers mapped
  // meanwhile, or older data) stay.
  void UpdatePatientIDMappings(TDBWriteSet& set, const std::string& serverPatID, const TArrayOfPatientID& ids,
                               const TArrayOfPatientID& removed);
  // Deletes the patient's mapping rows (those there now) in one transaction.
  void DeletePatientIDMappings(const std::string& serverPatID);
  // Adds to the set the deletes DeletePatientIDMappings would make.
  void DeletePatientIDMappings(TDBWriteSet& set, const std::string& serverPatID);
  // The patient's mapping becomes exactly ids (duplicates dropped): the old rows are
  // deleted and the new ones inserted in one transaction, so a failure leaves the old
  // mapping whole. False when the write failed.
  bool ReplacePatientIDMappings(const std::string& serverPatID, const TArrayOfPatientID& ids);
  bool StudyExists(const std::string& serverPatID, const std::string& studyInstanceUID);
  bool SeriesExists(const std::string& studyInstanceUID, const std::string& seriesInstanceUID);
  bool InstanceExists(const std::string& seriesInstanceUID, const std::string& sopInstanceUID);

  // ---- maintenance ----
  // Free rows with the value tablename (user tables, no tombstone table).
  std::unique_ptr<TBaseDataList> GetTableNames();
  void CheckIndexStatistics(int threshold);
  // Empties the local tables that are not kept, in one transaction: all of them or,
  // when it fails (logged, false), none; no tombstones, no events, no replication.
  bool FactoryReset(bool keepUserData);

  TReplicationDB& Replication() { return *replication_; }
  TCustomLocalDatabase& LocalDB() { return replication_->LocalDB(); }

 private:
  // Runs work in one transaction (read-only on request) on a pooled connection;
  // any failure becomes EDBReadError after the rollback, and the pair, no longer
  // healthy, is discarded with its prepared statements.
  void RunOnPair(const std::function<void(TDBConnectionPair&, TFbTransaction&)>& work, bool readOnly);
  // As RunOnPair for the statement of that text, which the pair prepares once and
  // keeps: work binds and runs it. DDL frees every kept statement first (they hold
  // their tables in use) and is not kept itself.
  void RunStatement(const std::string& sql, bool readOnly, const std::function<void(TFbQuery&)>& work);
  const TDBTableStructure& CheckedTable(const std::string& tableName) const;
  std::string CheckedColumn(const TDBTableStructure& table, const std::string& name) const;
  std::string CheckedOrderBy(const TDBTableStructure& table, const std::string& orderBy) const;
  std::unique_ptr<TBaseDataList> ReadRows(const TDBTableStructure& table, const std::string& sql,
                                          const std::vector<TFbValue>& params, int32_t maxCount);
  std::unique_ptr<TBaseDataList> ReadFreeRows(const std::string& tableName, const std::string& sql,
                                              const std::vector<TFbValue>& params, int32_t maxCount,
                                              bool readOnly = false);
  std::string ConditionSQL(const TDBTableStructure& table, const std::vector<std::string>& fieldNames,
                           const std::vector<std::string>& values, std::vector<TFbValue>& params) const;
  // The answer of a replicated write: stored (here). A write stored here whose push
  // reached too few peers, or was not made while pushing is paused, is counted as kept
  // here (CountKeptWrite).
  bool KeptHere(bool stored, bool pushed);
  void NotifyChanged(TEventMode mode, const std::string& table, const TBaseDataset& row);
  void NotifyDeleted(const std::string& table, const std::string& id);
  void NotifyDeleteDone(const std::string& table, const std::string& id, bool deleted);
  // Calls each registered observer inside its own catch.
  void NotifyEach(const std::function<void(TDatabaseEventObserver*)>& call);
  // The single write of a set form: build adds the changes (false: nothing to write,
  // false returned). A failed read raises; a missing table (what + its message) and a
  // failed write are logged and false.
  bool WriteBuilt(const char* what, const std::function<bool(TDBWriteSet&)>& build);
  void WriteNodeOptions(TDBWriteSet& set, const std::string& userID, const TUserAccount& account);
  void WriteNotifyRow(TDBWriteSet& set, const std::string& userID, const std::string& iheID);
  // A new USERSETTINGS row; raises without the table.
  std::unique_ptr<TRepDataset> NewUserSettingRow(const std::string& userID, const std::string& module,
                                                 const std::string& name, const std::string& value);
  std::string FindUserSettingID(const std::string& userID, const std::string& module, const std::string& name);
  // The first column of the first row as userID; false when none or on failure.
  bool CheckAccount(const std::string& sql, const std::vector<TFbValue>& params, std::string& userID);
  bool LoginNameTaken(const std::string& loginName, const std::string& exceptUserID);
  void ExecLocal(const std::string& sql);
  // Raises EDBReadError (and logs it as an error) while QueryReaderSecretWays finds one.
  void RefuseQueryReaderWithSecretWays();
  void Log(TEventType type, const std::string& text) const;

  const TClock& clock_;
  std::unique_ptr<TReplicationDB> replication_;
  TBufferedEventLog* log_ = nullptr;
  bool active_ = false;
  std::string database_, host_, user_, password_, replicationBind_, replicationPort_;
  std::string serverIdentity_;
  std::string sslPrivateKeyFile_, sslCertificateFile_;
  bool sslEnabled_ = false;
  TDateTime maintenanceInterval_ = 1.0 / 1440;
  int secureCommitCount_ = 1;
  TOwnedRecursiveLock patientLock_;
  std::recursive_mutex studyLock_, seriesLock_;
  std::mutex accountLock_;  // login-name uniqueness test and write
  std::mutex observersLock_;
  std::vector<TDatabaseEventObserver*> observers_;
};

// The refusal of a write that would give a patient this identifier, which
// PatientIDsOfOtherPatients found on another patient: "Patient ID "<id>" [with issuer
// "<issuer>"] belongs to a patient already." (REST answers and HL7 acknowledgements).
std::string PatientIDInUseText(const TDICOMPatID& id);

}  // namespace vexo
