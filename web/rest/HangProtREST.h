#pragma once
// The service "hangprot" of the REST branches: hanging protocol objects that a
// viewer sends as application/dicom (POST or PUT hangprot) are stored in the table
// HANGINPROTOC, the row the DICOM hanging protocol storage writes; GET
// hangprot/<SOP Instance UID> answers the stored protocol. "db" offers the generic
// table access; deleting through it needs the hanging protocol write right.
#include <memory>
#include <string>

#include "web/rest/CommonDBREST.h"

namespace vexo {

class THangProtRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  THangProtRESTHtmlObject();
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

 private:
  void CreateProtocol();
  void GetProtocol();
};

}  // namespace vexo
