/*
 * Stores, finds and sends hanging protocols for the peers of a DICOM listener. One handler object
 * is shared by two callbacks: storage writes a received data set as a table row, and
 * query/retrieve chooses find, move or get by SOP class. Move and get first collect the IDs of the
 * matching rows and then load and send one protocol at a time, keeping the sub-operation counters
 * on the association's thread. Each operation checks the user's right before it touches the
 * protocol table, and exceptions are logged and turned into a failure status.
 */
#include "dicomctl/HangingProtocols.h"

#include "db/DBInterface.h"
#include "db/DatasetRecords.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/Charset.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SOPClass.h"
#include "dicom/Uid.h"
#include "dicomctl/HandlerContext.h"
#include "dicomctl/MoveDestination.h"
#include "dicomnet/DicomClient.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"

namespace vexo {

namespace {

constexpr const char* kPrefix = "[DicomControl] ";
constexpr const char* kTable = "HANGINPROTOC";
constexpr const char* kFindSOPClass = "1.2.840.10008.5.1.4.38.2";
constexpr const char* kMoveSOPClass = "1.2.840.10008.5.1.4.38.3";

std::string ElementText(TDicomDataset& dataset, uint32_t tag) {
  // A missing element and one without values both give an empty string, so callers need a single
  // test.
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetCount() > 0 ? Trim(element->GetAsString(0)) : std::string();
}

// The session of the association when it holds the right; otherwise logs the refusal.
TSessionInfo* SessionWithRight(TDicomThrd& Thrd, const char* right, const char* handler) {
  // An association accepted without an account has no session and is refused in the same way as a
  // user who lacks the right.
  TSessionInfo* session = AssociationSessionOf(Thrd);
  if (session != nullptr && session->HasRight(right)) return session;
  ServerLog().Info(std::string(kPrefix) + handler + " - Missing user right.");
  return nullptr;
}

void ResetCounters(TDicomThrd& Thrd) {
  // Done before anything else in a retrieve, so a request that is refused early does not answer
  // with the counts of an earlier one on the same association.
  Thrd.SetNumberOfRemainingSuboperations(0);
  Thrd.SetNumberOfCompletedSuboperations(0);
  Thrd.SetNumberOfFailedSuboperations(0);
  Thrd.SetNumberOfWarningSuboperations(0);
}

// One sub-operation done: Remaining down, the counter of its outcome up.
void CountOutcome(TDicomThrd& Thrd, TDimseSendStatus outcome) {
  // With 3 remaining, a success leaves 2 remaining and 1 completed. An outcome that is neither
  // success nor warning counts as failed, so the four counters keep adding up to the number of
  // protocols.
  Thrd.SetNumberOfRemainingSuboperations(Thrd.NumberOfRemainingSuboperations - 1);
  if (outcome == dssSuccess)
    Thrd.SetNumberOfCompletedSuboperations(Thrd.NumberOfCompletedSuboperations + 1);
  else if (outcome == dssWarning)
    Thrd.SetNumberOfWarningSuboperations(Thrd.NumberOfWarningSuboperations + 1);
  else
    Thrd.SetNumberOfFailedSuboperations(Thrd.NumberOfFailedSuboperations + 1);
}

// One protocol to the destination on an association of its own; true when the
// destination answered success. "associated" tells whether the association opened.
bool SendToDestination(TFileDicomDataset& protocol, const TMoveDestination& destination, TDicomThrd& Thrd,
                       const std::string& moveDestination, bool& associated) {
  TDicomClient client;
  // The AE title the peer called this server by becomes the calling title towards the destination.
  AddressClient(client, destination, Thrd.CalledAE, moveDestination);
  // Only authentication type 2 sends the account's login name and passcode; for other types no
  // identity is set here.
  if (destination.AuthType == 2) {
    client.UserInfo.UserIdentityType = uitNamePass;
    client.UserInfo.UserName = destination.LoginName;
    client.UserInfo.Passcode = destination.Passcode;
  }
  // Set before the early return, so the caller can tell a refused association from a refused
  // protocol.
  associated = client.ConnectForService(dsCStore, scHangingProtocolStorage, nullptr, true, nullptr);
  if (!associated) return false;
  // Only DSSuccess counts; a warning status from the destination is reported as a failure.
  const bool success = client.StoreDataset(protocol) == DSSuccess;
  client.Release();
  return success;
}

}  // namespace

void RegisterHangingProtocolHandlers(const TDicomHandlerContext& context) {
  // Both callbacks hold a reference to the same object, which therefore lives as long as the
  // server keeps either of them.
  auto handlers = std::make_shared<THangingProtocolHandlers>(context);
  context.Server->SetOnHangingProtocolStorage(
      [handlers](TDicomThrd& t, TStream& data) { return handlers->HandleHangingProtStorage(t, data); });
  context.Server->SetOnHangingProtocolQueryRetrieve(
      [handlers](TDicomThrd& t, TDicomDataset& id) { return handlers->HandleHangingProtQueryRetrieve(t, id); });
}

// --- storage -----------------------------------------------------------------------------------

TDimseStatus THangingProtocolHandlers::HandleHangingProtStorage(TDicomThrd& Thrd, TStream& Data) {
  try {
    TSessionInfo* session = SessionWithRight(Thrd, "pacs_writehangprot", "HangingProtStorage");
    // A missing right, a failed insert and an exception answer out of resources; a data set that
    // cannot be read or mapped answers unable to process.
    if (session == nullptr) return DSFailureOutOfResources;
    TFileDicomDataset dataset;
    dataset.LoadDatasetFromStream(Data, Thrd.GetSOPClassUID(), Thrd.Message.AffectedSOPInstanceUID,
                                  Thrd.TransferSyntax, false);
    // Warnings about a data element or the meta header are tolerated; with any other status the
    // request ends before the database is used.
    if (dataset.Status != DdsOK && dataset.Status != DdsWarningInDataELement && dataset.Status != DdsWarningMetaHeader)
      return DSFailureUnableToProcess;
    // Has to come before the row is filled, so that the mapping already sees the forced character
    // set.
    ApplyForcedCharacterSet(dataset, *session);
    TDBInterface& db = *context_.DB;
    TFacadeDicomQueryDB queries(db);
    THangProtDatasetDBMap map(queries);
    if (!FillRecordRow(map, dataset, "")) {
      ServerLog().Warning(std::string(kPrefix) + "Hanging protocol Create: Failed to fill dataset.");
      return DSFailureUnableToProcess;
    }
    // The row is found by its instance UID; the data set itself stays as it came.
    TRepDataItem* instance = map.Dataset->FieldByName("DCM080018");
    // A value of blanks counts as missing too, since it is trimmed before the test.
    if (!instance->HasValue || Trim(instance->GetAsString()).empty()) instance->SetAsString(CreateDicomUID());
    // A protocol that was not written must not be reported as stored.
    if (InsertRecordRow(db, map) != rirInserted) {
      ServerLog().Warning(std::string(kPrefix) + "Hanging protocol Create: Failed to insert dataset.");
      return DSFailureOutOfResources;
    }
    // Reached only after a successful insert, so refused or failed stores leave no entry for a
    // created protocol.
    LogDicomAccess(*session, "hangprotcreate", atCreate);
    return DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("store request", e);
  }
  return DSFailureOutOfResources;
}

// --- query/retrieve ----------------------------------------------------------------------------

TDimseStatus THangingProtocolHandlers::HandleHangingProtQueryRetrieve(TDicomThrd& Thrd, TDicomDataset& Identifier) {
  try {
    const std::string& sopClass = Thrd.GetSOPClassUID();
    // Checked first, because the last return below hands every class other than find and move to
    // the get handler.
    if (!HangingProtocolQueryRetrieveSOPClassList().Contains(sopClass)) return DSFailureUnableToProcess;
    if (sopClass == kFindSOPClass) return HandleFindHP(Thrd, Identifier);
    if (sopClass == kMoveSOPClass) return HandleMoveHP(Thrd, Identifier);
    return HandleGetHP(Thrd, Identifier);
  } catch (const std::exception& e) {
    LogHandlerException("query/retrive request", e);
  }
  return DSFailureUnableToProcess;
}

TDimseStatus THangingProtocolHandlers::HandleFindHP(TDicomThrd& Thrd, TDicomDataset& Identifier) {
  try {
    TSessionInfo* session = SessionWithRight(Thrd, "pacs_readhangprot", "HandleFindHP");
    if (session == nullptr) return DSFailureUnableToProcess;
    TFacadeDicomQueryDB queries(*context_.DB);
    TDicomDBHangProtFind finder(queries);
    ApplyForcedCharacterSet(Identifier, *session);
    auto matches = finder.FindDicom(Identifier);
    // No match is no error: the pending responses are left out and the request still answers
    // success.
    if (matches->GetCount() > 0) Thrd.SendCFindPendingResponses(*matches);
    LogDicomAccess(*session, "hangprotfind", atRead);
    return DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("hp find request", e);
  }
  return DSFailureUnableToProcess;
}

std::vector<std::string> THangingProtocolHandlers::MatchingProtocolIDs(TDicomDataset& Identifier, bool& complete) {
  // Set before the first return: when a key has no column, the list is empty but complete, and the
  // retrieve answers success without sending anything.
  complete = true;
  TFacadeDicomQueryDB queries(*context_.DB);
  TDicomDBHangProtFind finder(queries);
  Identifier.SetDateTimeRangeMatching(true);
  std::string sql;
  TQueryParams params;
  // A key the table has no column for matches nothing.
  if (!finder.BuildSQLStatment(Identifier, sql, params)) return {};
  // The finder's own row read stops at its cap; a retrieve reads the identifiers of
  // all matches instead and loads the rows one at a time.
  const std::string selectAll = "select * from ";
  // The rewrite below cuts off exactly this prefix, so another form of statement must stop here
  // and not be cut in the wrong place. The exception reaches the catch of the move or get handler,
  // which answers a failure.
  if (sql.compare(0, selectAll.size(), selectAll) != 0)
    throw EDicomException("Unexpected hanging protocol statement.");
  // With an alias h, for example, "select * from T h where ..." becomes "select h.ID from T h
  // where ... order by h.ID". The parameters stay valid because the condition is not changed.
  sql = "select " + finder.TableAlias + ".ID from " + sql.substr(selectAll.size()) + " order by " +
        finder.TableAlias + ".ID";
  // Asks for one row more than may be sent, to tell a full list from a cut one. Were the limit
  // 100, 101 returned rows would give 100 IDs and set complete to false.
  auto rows = queries.SelectDatasets(sql, params, static_cast<int>(kMaxProtocolsPerRetrieve) + 1);
  std::vector<std::string> ids;
  ids.reserve(rows->Count());
  for (size_t i = 0; i < rows->Count() && ids.size() < kMaxProtocolsPerRetrieve; ++i)
    ids.push_back(rows->GetItem(i).GetItem(0).GetAsString());
  if (rows->Count() > kMaxProtocolsPerRetrieve) {
    complete = false;
    ServerLog().Warning(std::string(kPrefix) + "More than " + std::to_string(kMaxProtocolsPerRetrieve) +
                        " hanging protocols match; the rest are not sent.");
  }
  return ids;
}

std::unique_ptr<TFileDicomDataset> THangingProtocolHandlers::LoadProtocol(const std::string& ID) {
  // Returns nullptr when the row is gone since its ID was read, when it has no data set, or when
  // the data set cannot be parsed or lacks a UID. The callers log this and count one failed
  // sub-operation.
  auto row = context_.DB->GetDatasetByID(kTable, ID);
  if (!row) return nullptr;
  TRepDataItem* column = row->FieldByName("DICOMDATASET");
  if (column == nullptr || !column->HasValue) return nullptr;
  const std::string bytes = column->GetAsString();
  TMemoryStream stream;
  // The size is passed explicitly, so zero bytes inside the data set do not cut it short.
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end; without going back the load would find nothing to
  // read.
  stream.SetPosition(0);
  auto protocol = std::make_unique<TFileDicomDataset>();
  // The column is always parsed as explicit VR little endian, so whatever writes it has to use
  // that encoding.
  protocol->LoadDatasetFromStream(stream, "", "", TExplicitVRLittleEndian, false);
  // Stricter than the store handler: a meta header warning is not accepted here.
  if (protocol->Status != DdsOK && protocol->Status != DdsWarningInDataELement) return nullptr;
  const std::string sopClass = ElementText(*protocol, tagSOPClassUID);
  const std::string sopInstance = ElementText(*protocol, tagSOPInstanceUID);
  if (sopClass.empty() || sopInstance.empty()) return nullptr;
  // The load was given empty UIDs, so the syntax, class and instance are set here from the data
  // set itself, ready for the C-STORE.
  protocol->SetTransferSyntax(TExplicitVRLittleEndian);
  protocol->SetSOPClassUID(sopClass);
  protocol->SetSOPInstanceUID(sopInstance);
  return protocol;
}

TDimseStatus THangingProtocolHandlers::HandleMoveHP(TDicomThrd& Thrd, TDicomDataset& Identifier) {
  try {
    ResetCounters(Thrd);
    TSessionInfo* session = SessionWithRight(Thrd, "pacs_readhangprot", "HandleMoveHP");
    if (session == nullptr) return DSFailureUnableToProcess;
    const std::string moveDestination = Trim(Thrd.Message.MoveDestination);
    TMoveDestination destination;
    const TMoveDestinationResult found = ResolveMoveDestination(*context_.DB, moveDestination, destination);
    if (found == mdrAmbiguous)
      ServerLog().Warning(std::string(kPrefix) + "HandleMoveHP - Move destination " + moveDestination +
                          " is ambiguous: several accounts with different addresses.");
    // An unknown and an ambiguous destination get the same answer; only the ambiguous one is
    // logged above. This is settled before the search, so no protocol is looked up for nothing.
    if (found != mdrFound) return DSFailureMoveDestinationUnknown;

    bool complete = true;
    const std::vector<std::string> ids = MatchingProtocolIDs(Identifier, complete);
    Thrd.SetNumberOfRemainingSuboperations(static_cast<int>(ids.size()));
    bool cancelled = false;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Stays false when the protocol cannot be loaded, is not accepted or throws, so each of
      // these is counted once as a failure.
      bool completed = false;
      try {
        std::unique_ptr<TFileDicomDataset> protocol = LoadProtocol(ids[i]);
        if (protocol) {
          // The character set is that of the user who asked for the move, not that of the
          // destination's account.
          ConvertToForcedCharacterSet(*protocol, *session);
          bool associated = false;
          completed = SendToDestination(*protocol, destination, Thrd, moveDestination, associated);
          // Logged once the association has opened, whether or not the destination then accepted
          // the protocol.
          if (associated) LogDicomAccess(*session, "handprotmode", atRead);
        } else {
          ServerLog().Warning(std::string(kPrefix) + "HandleMoveHP - Hanging protocol " + ids[i] +
                              " has no data set with SOP class and instance UIDs.");
        }
      } catch (const std::exception& e) {
        // One destination association that breaks fails its own protocol only.
        ServerLog().Warning(std::string(kPrefix) + "HandleMoveHP - Failed to send hanging protocol " + ids[i] +
                            ". Message: " + e.what());
      }
      // The sending reports only success or failure, so a move never raises the warning counter.
      CountOutcome(Thrd, completed ? dssSuccess : dssFailure);
      // Skipped after the last protocol, whose result belongs to the final response: 3 protocols
      // give 2 pending responses.
      if (i + 1 < ids.size()) Thrd.SendCMovePendingResponse();
      // Checked after counting, so the protocol just handled is in the counters and those not yet
      // tried stay remaining.
      if (Thrd.CheckForCancel()) {
        cancelled = true;
        break;
      }
    }
    if (cancelled) return DSCancel;
    // A list cut at the limit answers the warning status even when every protocol that was sent
    // succeeded.
    return Thrd.NumberOfFailedSuboperations < 1 && complete ? DSSuccess : DSWarningSubOperationsCompleteWithFailures;
  } catch (const std::exception& e) {
    LogHandlerException("hp move request", e);
  }
  return DSFailureUnableToProcess;
}

TDimseStatus THangingProtocolHandlers::HandleGetHP(TDicomThrd& Thrd, TDicomDataset& Identifier) {
  try {
    ResetCounters(Thrd);
    TSessionInfo* session = SessionWithRight(Thrd, "pacs_readhangprot", "HandleGetHP");
    if (session == nullptr) return DSFailureUnableToProcess;
    bool complete = true;
    const std::vector<std::string> ids = MatchingProtocolIDs(Identifier, complete);
    Thrd.SetNumberOfRemainingSuboperations(static_cast<int>(ids.size()));
    bool cancelled = false;
    for (size_t i = 0; i < ids.size() && !cancelled; ++i) {
      // Starts as a failure, so a protocol that cannot be loaded or throws needs no handling of
      // its own.
      TDimseSendStatus outcome = dssFailure;
      try {
        std::unique_ptr<TFileDicomDataset> protocol = LoadProtocol(ids[i]);
        if (protocol) {
          ConvertToForcedCharacterSet(*protocol, *session);
          // This call is the only place where cancelled can change. Unlike a move, the protocol
          // goes back over the requester's own association, and the outcome can also be a warning.
          outcome = Thrd.SendCStoreSubOperation(*protocol, cancelled, false);
          LogDicomAccess(*session, "handprotget", atRead);
        } else {
          ServerLog().Warning(std::string(kPrefix) + "HandleGetHP - Hanging protocol " + ids[i] +
                              " has no data set with SOP class and instance UIDs.");
        }
      } catch (const std::exception& e) {
        ServerLog().Warning(std::string(kPrefix) + "HandleGetHP - Failed to send hanging protocol " + ids[i] +
                            ". Message: " + e.what());
      }
      // A protocol the cancel stopped before it went out is not counted: it stays remaining.
      if (cancelled && outcome == dssFailure) break;
      // A protocol that went out although a cancel arrived is still counted, and the loop
      // condition then ends the sending. With 3 protocols and a cancel during a successful second
      // one, 2 are completed and 1 stays remaining.
      CountOutcome(Thrd, outcome);
      if (i + 1 < ids.size()) Thrd.SendCGetPendingResponse();
    }
    // A cancel ends the sending; the answer still tells only whether a protocol failed.
    return Thrd.NumberOfFailedSuboperations < 1 && complete ? DSSuccess : DSWarningSubOperationsCompleteWithFailures;
  } catch (const std::exception& e) {
    LogHandlerException("hp get request", e);
  }
  return DSFailureUnableToProcess;
}

}  // namespace vexo
