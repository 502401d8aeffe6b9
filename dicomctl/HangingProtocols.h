#pragma once
// The hanging protocol services of a DICOM control: storage, C-FIND, C-MOVE and
// C-GET of hanging protocols. A protocol lives only in the database: one row of
// HANGINPROTOC with its mapped columns and the whole data set (explicit VR little
// endian, UTF-8) in DICOMDATASET. A move sends every protocol on an association of
// its own to the destination; a get sends them back on the requesting association.
//
// Handlers run on the listener's workers; they keep no state of their own.
#include <memory>
#include <string>
#include <vector>

#include "dicomctl/HandlerContext.h"
#include "dicomnet/DicomServer.h"

namespace vexo {

class TFileDicomDataset;

class THangingProtocolHandlers {
 public:
  explicit THangingProtocolHandlers(const TDicomHandlerContext& context) : context_(context) {}

  // Data: the received data set as it came, in the context's transfer syntax.
  TDimseStatus HandleHangingProtStorage(TDicomThrd& Thrd, TStream& Data);
  // Dispatches by the context's SOP class to find, move or get.
  TDimseStatus HandleHangingProtQueryRetrieve(TDicomThrd& Thrd, TDicomDataset& Identifier);
  TDimseStatus HandleFindHP(TDicomThrd& Thrd, TDicomDataset& Identifier);
  TDimseStatus HandleMoveHP(TDicomThrd& Thrd, TDicomDataset& Identifier);
  TDimseStatus HandleGetHP(TDicomThrd& Thrd, TDicomDataset& Identifier);

  // The identifiers of every stored protocol the identifier matches, in a stable
  // order. Retrieves take all of them, not the finders' row cap; "complete" turns
  // false only above kMaxProtocolsPerRetrieve.
  std::vector<std::string> MatchingProtocolIDs(TDicomDataset& Identifier, bool& complete);
  // The stored protocol of the row, ready to send: explicit VR little endian with
  // its SOP class and instance UIDs from (0008,0016) and (0008,0018). nullptr when
  // the row is gone, holds no readable data set, or either UID is missing.
  std::unique_ptr<TFileDicomDataset> LoadProtocol(const std::string& ID);

  static constexpr size_t kMaxProtocolsPerRetrieve = 100000;

 private:
  const TDicomHandlerContext& context_;
};

// Sets the control's listener's hanging protocol storage and query/retrieve events
// (which add both services); called from TDicomControl::Start.
void RegisterHangingProtocolHandlers(const TDicomHandlerContext& context);

}  // namespace vexo
