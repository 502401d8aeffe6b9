/*
 * Adds the outgoing notification job classes to the registry it is given, which lets a hub built
 * on that registry, like the one in the tests, turn database changes into jobs for subscribers.
 */
#include "notify/OutboundHandlers.h"

#include "notify/EventHandler.h"
#include "notify/HL7OrderNotify.h"
#include "notify/InstanceAvailability.h"
#include "notify/ProcedureStepForward.h"
#include "notify/StudyAvailable.h"

namespace vexo {

void RegisterOutboundHandlers(TEventHandlersManager& registry) {
  registry.RegisterHandlerClass<TInstanceAvailableEventHandler>();
  registry.RegisterHandlerClass<TMPPSEventHandler>();
  registry.RegisterHandlerClass<TGPSPSEventHandler>();
  registry.RegisterHandlerClass<TGPPPSEventHandler>();
  registry.RegisterHandlerClass<THL7FillerOrderManagmentEventHandler>();
  registry.RegisterHandlerClass<THL7StudyAvailableEventHandler>();
}

}  // namespace vexo
