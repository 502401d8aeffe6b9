/*
 * Hands the PACS page a factory for its "rem" child, built with that page object as parent.
 */
#include "web/pacs/PacsRemPage.h"

#include <memory>

#include "web/pacs/PacsHtmlObject.h"
#include "web/ris/RISMppsPages.h"

namespace vexo {

void RegisterPacsRemPage() {
  PacsExtensions().RegisterChild("rem", {}, [](TPacsHtmlObject& pacs) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRadExpoMonitorHtmlObject>(&pacs);
  });
}

}  // namespace vexo
