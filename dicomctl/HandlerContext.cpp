/*
 * Holds the small helpers that the DICOM service handlers share around a request: finding the
 * association's session, applying the user's forced character set, and writing to the server and
 * access logs. The settings are read from the session at each call.
 */
#include "dicomctl/HandlerContext.h"

#include "base/Log.h"
#include "base/RequestCancel.h"
#include "dicom/Charset.h"
#include "dicom/DicomTags.h"
#include "session/SessionInfo.h"

namespace vexo {

namespace {
constexpr const char* kHandlerLogPrefix = "[DicomControl] ";
}  // namespace

TSessionInfo* AssociationSessionOf(TDULThrd& Thrd) {
  // The cast yields nullptr both for an association without a session object and for one of
  // another type.
  auto* held = dynamic_cast<TAssociationSession*>(Thrd.Session());
  return held != nullptr ? held->Info : nullptr;
}

bool ApplyForcedCharacterSet(TDicomDataset& Dataset, TSessionInfo& Session) {
  std::string charset = Session.Settings.GetValue("extuser.forcecharacterset");
  if (charset.empty()) return false;
  TDataElement* element = Dataset.FindElement(tagSpecificCharacterSet);
  if (element == nullptr) element = Dataset.AddNewElement(tagSpecificCharacterSet);
  // Cleared before adding, so the element ends up with the forced value alone.
  element->Clear();
  element->AddString(charset);
  return true;
}

void ConvertToForcedCharacterSet(TDicomDataset& Dataset, TSessionInfo& Session) {
  std::string charset = Session.Settings.GetValue("extuser.forcecharacterset");
  if (charset.empty()) return;
  // A temporary element names the target character set for the conversion.
  TStringDataElement element(tagSpecificCharacterSet, VR_CS);
  element.AddString(charset);
  ConvertDatasetFromUTF8(Dataset, &element);
}

void LogHandlerException(const char* Kind, const std::exception& E) {
  // Work stopped because the requester left or the server stops is no fault.
  if (RequestCancelled()) {
    ServerLog().Info(std::string(kHandlerLogPrefix) + "The " + Kind + " was cancelled: the peer left or the server stops.");
    return;
  }
  ServerLog().Warning(std::string(kHandlerLogPrefix) + "An exception occurred while handling an " + Kind +
                      ". Message: " + E.what());
}

bool UserSwitchOn(TSessionInfo& Session, const std::string& Name) {
  // Values such as "T" or "true" leave the switch off.
  return Session.Settings.GetValue("extuser." + Name) == "t";
}

void LogDicomAccess(TSessionInfo& Session, const std::string& Action, TAccessType AccessType,
                    const std::string& ServerPatID, const std::string& SeriesUID) {
  AccessLog().Log(Session.UserID, Session.IPAddress, ServerPatID, SeriesUID, "dicom", Action, AccessType);
}

}  // namespace vexo
