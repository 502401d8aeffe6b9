#pragma once
// The DICOM server (SCP) of one configured DICOM instance. It keeps the set of
// services it offers, turns it into the SOP classes the negotiation accepts, and
// routes each DIMSE request by the SOP class of its presentation context to one
// of thirteen service handlers that the owner sets (one per service). A handler's
// status becomes the response.
//
// Services and handlers are set before the server starts and not changed while it
// runs. Handlers are called concurrently from the workers of different
// associations, each with its own worker, and must be safe for that. An exception
// raised inside a handler ends the association.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dicomnet/DimseServer.h"

namespace vexo {

enum TSOPClassType : uint8_t {
  SCTNone,
  SCTStorage,
  SCTQueryRetrieve,
  SCTEcho,
  SCTProcedureStep,
  SCTPrintManagement,
  SCTStorageCommitment,
  SCTModalityWorkList,
  SCTGeneralWorklist,
  SCTEventLogging,
  SCTRelevantPatientInformationQuery,
  SCTInstanceAvailabilityNotification,
  SCTMediaCreationManagement,
  SCTHangingProtocolStorage,
  SCTHangingProtocolQueryRetrieve,
};

// A set of TSOPClassType in 32 bits, bit n for the member with ordinal n.
class TSOPClassSet {
 public:
  constexpr TSOPClassSet() = default;
  constexpr TSOPClassSet(std::initializer_list<TSOPClassType> members) {
    for (auto m : members) bits_ |= Bit(m);
  }
  constexpr bool Contains(TSOPClassType m) const { return (bits_ & Bit(m)) != 0; }
  constexpr TSOPClassSet With(TSOPClassType m) const { return FromBits(bits_ | Bit(m)); }
  constexpr TSOPClassSet Without(TSOPClassType m) const { return FromBits(bits_ & ~Bit(m)); }
  constexpr uint32_t Bits() const { return bits_; }
  constexpr bool operator==(const TSOPClassSet&) const = default;

 private:
  static constexpr uint32_t Bit(TSOPClassType m) { return 1u << m; }
  static constexpr TSOPClassSet FromBits(uint32_t bits) {
    TSOPClassSet s;
    s.bits_ = bits;
    return s;
  }
  uint32_t bits_ = 0;
};

class TDicomThrd;

// The received data set exactly as it came (DataStream of the worker), at position 0.
using TDicomStorageEvent = std::function<TDimseStatus(TDicomThrd& Thrd, TStream& Data)>;
// A sink for the data set of a storage request whose command set just arrived
// (Thrd's Message, TransferSyntax and CallingAE tell which); null declines. The
// storage handler then finds it in Thrd.ReceivedDataSetSink().
using TDicomStorageSinkEvent = std::function<std::unique_ptr<TDataSetSink>(TDicomThrd& Thrd)>;
// The decoded identifier; owned by the worker.
using TDicomQueryRetrieveEvent = std::function<TDimseStatus(TDicomThrd& Thrd, TDicomDataset& Dataset)>;
// InDataset may be null; OutDataset is null on entry and what the handler leaves
// there is offered to the response; SOPInstance may be changed (an N-CREATE whose
// instance UID the server assigns).
using TDicomNormalizedEvent =
    std::function<TDimseStatus(TDicomThrd& Thrd, TDicomDataset* InDataset, std::unique_ptr<TDicomDataset>& OutDataset,
                               TDimseCommand DimseCommand, const std::string& SOPClass, std::string& SOPInstance)>;
// As above; ActionTypeID and EventTypeID are -1 when the request carries none.
using TDicomNormalizedEventExt = std::function<TDimseStatus(
    TDicomThrd& Thrd, TDicomDataset* InDataset, std::unique_ptr<TDicomDataset>& OutDataset,
    TDimseCommand DimseCommand, const std::string& SOPClass, std::string& SOPInstance, int ActionTypeID,
    int EventTypeID)>;

class TDicomServer : public TDimseServer {
 public:
  TDicomServer();
  // The workers call the handlers of this object: they end first.
  ~TDicomServer() override { StopServer(); }

  // Rebuilds the accepted SOP class list when the value differs.
  void SetServices(TSOPClassSet value);
  TSOPClassSet Services() const { return services_; }
  // Adds or removes SCTEcho.
  void SetVerification(bool value);
  bool Verification() const { return verification_; }
  // Takes effect at the next change of the services.
  void SetAcceptPrivateSOPClasses(bool value) { acceptPrivateSOPClasses_ = value; }
  bool AcceptPrivateSOPClasses() const { return acceptPrivateSOPClasses_; }

  // Each setter stores the handler and adds its service; setting never removes one.
  void SetOnModalityWorklist(TDicomQueryRetrieveEvent e);
  void SetOnGeneralWorklist(TDicomQueryRetrieveEvent e);
  void SetOnEventLogging(TDicomNormalizedEvent e);
  void SetOnHangingProtocolStorage(TDicomStorageEvent e);
  void SetOnHangingProtocolQueryRetrieve(TDicomQueryRetrieveEvent e);
  void SetOnInstanceAvailabilityNotification(TDicomNormalizedEvent e);
  void SetOnMediaCreationManagement(TDicomNormalizedEvent e);
  void SetOnPrintManagement(TDicomNormalizedEvent e);
  void SetOnProcedureStep(TDicomNormalizedEventExt e);
  void SetOnQueryRetrieve(TDicomQueryRetrieveEvent e);
  void SetOnRelevantPatientInformationQuery(TDicomQueryRetrieveEvent e);
  void SetOnStorageCommitment(TDicomNormalizedEventExt e);
  void SetOnStorage(TDicomStorageEvent e);
  // Only for the SOP classes of SCTStorage; adds no service.
  void SetOnStorageSink(TDicomStorageSinkEvent e) { onStorageSink_ = std::move(e); }

  std::unique_ptr<TBlockSocketServerThrd> GetServerThread() override;

  // Call the handler when it is set; otherwise 0xC000.
  virtual TDimseStatus DoStorage(TDicomThrd& Thrd, TStream& Data);
  std::unique_ptr<TDataSetSink> DoStorageSink(TDicomThrd& Thrd) {
    return onStorageSink_ ? onStorageSink_(Thrd) : nullptr;
  }
  virtual TDimseStatus DoQueryRetrieve(TDicomThrd& Thrd, TDicomDataset& Dataset);
  virtual TDimseStatus DoProcedureStep(TDicomThrd& Thrd, TDicomDataset* In, std::unique_ptr<TDicomDataset>& Out,
                                       TDimseCommand Command, const std::string& SOPClass, std::string& SOPInstance,
                                       int ActionTypeID, int EventTypeID);
  virtual TDimseStatus DoPrintManagement(TDicomThrd& Thrd, TDicomDataset* In, std::unique_ptr<TDicomDataset>& Out,
                                         TDimseCommand Command, const std::string& SOPClass,
                                         std::string& SOPInstance);
  virtual TDimseStatus DoStorageCommitment(TDicomThrd& Thrd, TDicomDataset* In, std::unique_ptr<TDicomDataset>& Out,
                                           TDimseCommand Command, const std::string& SOPClass,
                                           std::string& SOPInstance, int ActionTypeID, int EventTypeID);
  virtual TDimseStatus DoModalityWorklist(TDicomThrd& Thrd, TDicomDataset& Dataset);
  virtual TDimseStatus DoGeneralWorklist(TDicomThrd& Thrd, TDicomDataset& Dataset);
  virtual TDimseStatus DoEventLogging(TDicomThrd& Thrd, TDicomDataset* In, std::unique_ptr<TDicomDataset>& Out,
                                      TDimseCommand Command, const std::string& SOPClass, std::string& SOPInstance);
  virtual TDimseStatus DoRelevantPatientInformationQuery(TDicomThrd& Thrd, TDicomDataset& Dataset);
  virtual TDimseStatus DoInstanceAvailabilityNotification(TDicomThrd& Thrd, TDicomDataset* In,
                                                          std::unique_ptr<TDicomDataset>& Out, TDimseCommand Command,
                                                          const std::string& SOPClass, std::string& SOPInstance);
  virtual TDimseStatus DoMediaCreationManagement(TDicomThrd& Thrd, TDicomDataset* In,
                                                 std::unique_ptr<TDicomDataset>& Out, TDimseCommand Command,
                                                 const std::string& SOPClass, std::string& SOPInstance);
  virtual TDimseStatus DoHangingProtocolStorage(TDicomThrd& Thrd, TStream& Data);
  virtual TDimseStatus DoHangingProtocolQueryRetrieve(TDicomThrd& Thrd, TDicomDataset& Dataset);

 private:
  void AddService(TSOPClassType type) { SetServices(services_.With(type)); }

  bool acceptPrivateSOPClasses_ = true;
  bool verification_ = true;
  TSOPClassSet services_;
  TDicomQueryRetrieveEvent onModalityWorklist_, onGeneralWorklist_, onHangingProtocolQueryRetrieve_,
      onQueryRetrieve_, onRelevantPatientInformationQuery_;
  TDicomNormalizedEvent onEventLogging_, onInstanceAvailabilityNotification_, onMediaCreationManagement_,
      onPrintManagement_;
  TDicomNormalizedEventExt onProcedureStep_, onStorageCommitment_;
  TDicomStorageEvent onHangingProtocolStorage_, onStorage_;
  TDicomStorageSinkEvent onStorageSink_;
};

class TDicomThrd : public TDimseThrd {
 public:
  TDicomThrd(TDicomServer& server) : TDimseThrd(server), dicomServer_(server) {}
  ~TDicomThrd() override { Stop(); }

  // The service type of the current request, by the SOP class lists in a fixed order.
  TSOPClassType GetSOPClassType() const;

 protected:
  TDimseStatus HandleCStore() override;
  TDimseStatus HandleCFind() override;
  TDimseStatus HandleCGet() override;
  TDimseStatus HandleCMove() override;
  TDimseStatus HandleNEventReport(std::unique_ptr<TDicomDataset>& OutDataset) override;
  TDimseStatus HandleNGet(std::unique_ptr<TDicomDataset>& OutDataset) override;
  TDimseStatus HandleNSet(std::unique_ptr<TDicomDataset>& OutDataset) override;
  TDimseStatus HandleNAction(std::unique_ptr<TDicomDataset>& OutDataset) override;
  TDimseStatus HandleNCreate(std::unique_ptr<TDicomDataset>& OutDataset) override;
  TDimseStatus HandleNDelete() override;
  std::unique_ptr<TDataSetSink> NewDataSetSink() override;

 private:
  // The identifier or data set of the request, read from DataStream in TransferSyntax.
  std::unique_ptr<TDicomDataset> DecodeDataset(bool rangeMatching);
  TDimseStatus HandleRetrieve();

  TDicomServer& dicomServer_;
};

}  // namespace vexo
