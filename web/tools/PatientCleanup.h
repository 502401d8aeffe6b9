#pragma once
// What the data-cleaning tools below "admin/tools" share: the removal of old data
// ("olddataremover"), the repair of an identifier shared by several patients
// ("fixabnormalpatid") and the merger of patients registered twice
// ("mergedublicatedpatients"). Each runs its work as a maintenance job named after
// its page; a job is started only when none of that name is listed.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/HtmlObject.h"

namespace vexo {

class TDBInterface;
class TDBWriteSet;
class TMaintenanceThread;

// Registers the three tool pages in ToolsPages(); called by the server program's
// start-up next to RegisterToolsPages().
void RegisterCleanupTools();

// The tables of the live structure whose rows name a patient in SERVERPATID, by name,
// without the identifier map (PATIENTIDMAP), which the tools handle by its own rules.
std::vector<std::string> PatientReferenceTables(TDBInterface& db);

// Whether a row of a study, RIS or worklist table still names the patient. Access-log
// rows are history and keep no patient alive.
bool PatientStillReferenced(TDBInterface& db, const std::string& serverPatID);

// Adds to the set the updates that set SERVERPATID of every row of table that names
// from to to: all such rows there are now, read here and written with the set.
// Returns how many. extraField/extraValue narrow the rows further.
int RepointPatientRows(TDBInterface& db, TDBWriteSet& set, const std::string& table, const std::string& from,
                       const std::string& to, const std::string& extraField = "", const std::string& extraValue = "");

// Lists the job with the process-wide manager and starts it, unless a job of its name
// is listed already (then nothing starts). True when this call started it.
bool StartJobIfAbsent(const std::shared_ptr<TMaintenanceThread>& job);

// The information box of a running job: the bold headline, then progress and message,
// every text escaped here (headline and captions are translated by the caller).
std::string JobProgressBox(const std::string& headline, const std::string& progressCaption, int progress,
                           const std::string& messageCaption, const std::string& message);

// The handlers of a tool page by function name ("" included); a handler that is empty
// accepts the name and writes nothing.
using TToolFunctions = std::vector<std::pair<std::string, std::function<void()>>>;
// Runs the handler of functionName: heNone after it, heNotFound ("Function not found: "
// + name) for a name outside the table, heException (exceptionPrefix + the exception's
// message) when the handler raised.
THtmlObjectErrors CallToolFunction(THtmlObject& page, const std::string& functionName,
                                   const TToolFunctions& functions, const std::string& exceptionPrefix);
// Answers the page with html as its main part.
void AnswerToolPage(TDualMenuHtmlObject& page, const std::string& html);
// The request value of that name; empty without one.
std::string ToolParam(const THtmlObject& page, const std::string& name);

}  // namespace vexo
