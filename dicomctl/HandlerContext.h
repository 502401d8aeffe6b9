#pragma once
// What the service handlers of one DICOM listener work with (storage, retrieve,
// procedure steps, storage commitment, hanging protocols): the listener whose
// events they set, the services they use and the settings they read, handed to
// them when the control registers them. The control keeps its settings in this
// one object, so a handler reads every value as the control holds it, and the
// handlers never reach back into the control: the control depends on the
// handlers, the handlers on this context.
//
// Also here: the per-association helpers every handler shares (the association's
// session, the user's forced character set, the access log and the warning of a
// failed request).
#include <exception>
#include <memory>
#include <string>

#include "db/AccessLog.h"
#include "dicomnet/DicomServer.h"

namespace vexo {

class IPreviewQueue;
class TDBInterface;
class TSessionInfo;
class TStorageCommitThread;
class TStorageControler;

struct TDicomHandlerContext {
  // The listener; set once by the control and valid for the control's life.
  TDicomServer* Server = nullptr;
  TDBInterface* DB = nullptr;
  // Where stored files live (storage, retrieve).
  TStorageControler* StorageControler = nullptr;
  // Told of every series the C-STORE handler creates; each save holds its own reference.
  std::shared_ptr<IPreviewQueue> PreviewQueue;
  // The image library's pixel data conversion, for every store client a handler makes.
  std::shared_ptr<TPixelDataConverter> PixelDataConverter;
  // The storage commitment responder.
  TStorageCommitThread* StorageCommitThread = nullptr;
  std::string AETitle;
  bool AcceptDuplicatedInstances = false;
  bool Compress = false;
  bool FastStorage = false;
  bool InsertDates = false;
  bool TestPatientsNameAndBirthdate = false;
  bool UseNewestAsMPPSSetWorkaround = false;
};

// What an association holds: one reference to the user's session of the cache
// (set by the control when it accepts the association, released when it ends).
class TAssociationSession : public TDULSession {
 public:
  explicit TAssociationSession(TSessionInfo* info) : Info(info) {}
  TSessionInfo* Info;
};

// The session of the association, nullptr when it was accepted without an account.
TSessionInfo* AssociationSessionOf(TDULThrd& Thrd);

// ---- character sets of the user's "extuser.forcecharacterset" ----
// Marks a received data set as being in that character set (its bytes are not converted);
// true when the account names one.
bool ApplyForcedCharacterSet(TDicomDataset& Dataset, TSessionInfo& Session);
// Converts a data set held in UTF-8 into that character set.
void ConvertToForcedCharacterSet(TDicomDataset& Dataset, TSessionInfo& Session);

// The warning of a handler that caught an exception while handling a request of the given kind.
void LogHandlerException(const char* Kind, const std::exception& E);
// A per-user switch of the module "extuser": on only when its value is exactly "t".
bool UserSwitchOn(TSessionInfo& Session, const std::string& Name);
// Records an access of source "dicom" by the session's user in the process-wide
// access log (which drops repeats of the same access for some minutes).
void LogDicomAccess(TSessionInfo& Session, const std::string& Action, TAccessType AccessType,
                    const std::string& ServerPatID = std::string(), const std::string& SeriesUID = std::string());

}  // namespace vexo
