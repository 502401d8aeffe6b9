#pragma once
// The six outgoing notification classes, registered in this order: instance
// availability, the MPPS, GP-SPS and GP-PPS forwarders, HL7 filler order management
// and HL7 study available. The process-wide registry (EventHandlers()) holds them.
namespace vexo {

class TEventHandlersManager;

void RegisterOutboundHandlers(TEventHandlersManager& registry);

}  // namespace vexo
