/*
 * Gives the patient tools their common ground: finding the tables that name a patient, moving such
 * rows to another patient, starting a job once per name and answering a page. The table helpers
 * follow the live database structure instead of a fixed list, and the move only fills the caller's
 * set. The page helpers lead from a function name to its handler and from the handler's HTML to
 * the finished response.
 */
#include "web/tools/PatientCleanup.h"

#include <climits>
#include <cstdint>

#include "base/MaintenanceThread.h"
#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "db/LocalDatabase.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/tools/FixPatientIDs.h"
#include "web/tools/MergePatients.h"
#include "web/tools/RemoveOldData.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

namespace {

bool HasPatientColumn(const TDBTableStructure& table) {
  for (const TDBFieldDef& field : table.Fields)
    if (SameText(field.Name, "SERVERPATID")) return true;
  return false;
}

}  // namespace

// Names are compared with upper-case literals here and by the callers that leave out STUDY or
// ACCESSLIST, so the spelling in the structure matters.
std::vector<std::string> PatientReferenceTables(TDBInterface& db) {
  std::vector<std::string> tables;
  for (const auto& table : db.LocalDB().Structure().Tables)
    if (table && table->Name() != "PATIENTIDMAP" && HasPatientColumn(*table)) tables.push_back(table->Name());
  return tables;
}

// The identifier map does not count either, because PatientReferenceTables omits it: a patient
// named only there or in the access list is unreferenced.
bool PatientStillReferenced(TDBInterface& db, const std::string& serverPatID) {
  for (const std::string& table : PatientReferenceTables(db))
    if (table != "ACCESSLIST" && db.DatasetExists(table, {"SERVERPATID"}, {serverPatID})) return true;
  return false;
}

int RepointPatientRows(TDBInterface& db, TDBWriteSet& set, const std::string& table, const std::string& from,
                       const std::string& to, const std::string& extraField, const std::string& extraValue) {
  std::vector<std::string> fields{"SERVERPATID"}, values{from};
  // Without extraField the extra value is ignored and SERVERPATID alone selects. The two lists
  // pair by position and must stay the same length.
  if (!extraField.empty()) {
    fields.push_back(extraField);
    values.push_back(extraValue);
  }
  auto rows = db.GetDatasetsByFields(table, fields, values, INT32_MAX);
  for (size_t i = 0; i < rows->Count(); ++i) {
    auto row = TBaseDataset::CreateCopy(rows->GetItem(i));
    row->FieldByName("SERVERPATID")->SetAsString(to);
    set.Update(table, std::move(row));
  }
  return static_cast<int>(rows->Count());
}

void RegisterCleanupTools() {
  ToolsPages().Register("olddataremover",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TRemoveOldDataHtmlObject>(p); });
  ToolsPages().Register("fixabnormalpatid",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TFixAbnormalPatIDHtmlObject>(p); });
  ToolsPages().Register("mergedublicatedpatients",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TMergeDublicatedPatientsHtmlObject>(p); });
}

bool StartJobIfAbsent(const std::shared_ptr<TMaintenanceThread>& job) {
  // Checking and listing are left to one manager call; asking first and adding later would leave a
  // gap in which two requests could both start a job.
  if (!MaintenanceThreadManager().AddThreadIfAbsent(job)) return false;
  job->Start();
  return true;
}

THtmlObjectErrors CallToolFunction(THtmlObject& page, const std::string& functionName,
                                   const TToolFunctions& functions, const std::string& exceptionPrefix) {
  for (const auto& [name, handler] : functions) {
    if (name != functionName) continue;
    try {
      // Calling an empty std::function raises bad_function_call, so a name registered with nullptr
      // is tested first and simply succeeds.
      if (handler) handler();
      return heNone;
    } catch (const std::exception& e) {
      page.ErrorMessage = exceptionPrefix + e.what();
      return heException;
    }
  }
  page.ErrorMessage = "Function not found: " + functionName;
  return heNotFound;
}

void AnswerToolPage(TDualMenuHtmlObject& page, const std::string& html) {
  page.ResultType = hrString;
  page.ContentType = "text/html";
  page.AddBodyMain(html);
  // Last, because the page is built from the body added above.
  page.ResultString = page.BuildPage();
}

std::string ToolParam(const THtmlObject& page, const std::string& name) {
  return page.Params ? page.Params->Value(name) : "";
}

std::string JobProgressBox(const std::string& headline, const std::string& progressCaption, int progress,
                           const std::string& messageCaption, const std::string& message) {
  return "      <div class=\"alert alert-info\" style=\"min-width: 80%\">\n         <p><b>" + HtmlEscape(headline) +
         "</b></p>\n         <p>" + HtmlEscape(progressCaption) + ": <b>" + std::to_string(progress) +
         "%</b></p>\n         <p>" + HtmlEscape(messageCaption) + ": " + HtmlEscape(message) + "</p>\n      </div>\n";
}

}  // namespace vexo
