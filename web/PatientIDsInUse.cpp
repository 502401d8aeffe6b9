#include "web/PatientIDsInUse.h"

#include "base/Translate.h"
#include "web/HttpUtils.h"

namespace vexo {

std::string PatientIDsInUseHtml(const TArrayOfPatientID& taken, const std::string& language) {
  std::string html;
  for (const TDICOMPatID& id : taken) {
    std::string message = TranslateOrKeep(id.IssuerOfPatientID.empty()
                                              ? "New patient ID \"%s\" is already in use."
                                              : "New patient ID \"%s\" with issuer \"%s\" is already in use.",
                                          language);
    size_t at = 0;
    for (const std::string& value : {id.PatientID, id.IssuerOfPatientID}) {
      at = message.find("%s", at);
      if (at == std::string::npos) break;
      const std::string escaped = HtmlEscape(value);
      message.replace(at, 2, escaped);
      at += escaped.size();
    }
    html += " " + message + "<br />";
  }
  return html;
}

}  // namespace vexo
