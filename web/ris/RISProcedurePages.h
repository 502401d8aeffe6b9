#pragma once
// The RIS pages of the lower order chain: the requested procedure page "reqpro"
// and the scheduled procedure step page "schproste". Neither has a list of its
// own: the order tree of the imaging service request page and the worklist lists
// link here, and every save or deletion returns to the order tree.
//
// Safe forms: the server enforces what the lists hide. An entry whose performed
// procedure step state is not "not started" is locked: its edit link shows the
// read-only view, and its update, delete question and deletion are refused. The
// deletion derives every identifier from the row it deletes (never from a second
// request parameter), an update keeps the stored key of the row it updates,
// identifiers in links are URL-encoded, values in texts escaped, and "backurl"
// is only followed as a relative path of this server. A procedure goes with its
// steps in one transaction; a deletion the database refuses answers a failure.
//
// One page object per request on the worker thread that serves it.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/AccessLog.h"
#include "dicom/ValueRep.h"
#include "web/ris/RISHtmlObject.h"

namespace vexo {

class TBaseDataset;
class TBaseDataList;
class TDBWriteSet;
class TRepDataset;
class TSingleDatasetDBMap;

// Columns (name, value) a RIS row gets beside those its data set fills.
using TRisColumns = std::vector<std::pair<std::string, std::string>>;

// What the pages of the order chain share: the read-only view of a row, the
// write of a form's data set and the redirects.
class TRISOrderEntryHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TRISOrderEntryHtmlObject(TDynamicHtmlObject* parent);

  // The functions of a lower order page: "details" (an empty answer), "dataset",
  // "add"/"edit" and "insert"/"update" with "ris_writeto", "delete"/"realdel" with
  // "ris_delete"; anything else is not found.
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  // The read-only view of the entry the request names.
  virtual void ShowDataset() {}
  // The add (etInsert) or edit form.
  virtual void ShowEntryForm(TActionType) {}
  // Checks and writes the posted form (etInsert or etEdit).
  virtual void SaveEntry(TActionType) {}
  virtual void AskDelete() {}
  virtual void RealDelete() {}
  // The class named in exception messages.
  virtual std::string ClassName() const { return "TRISOrderEntryHtmlObject"; }

  // The row of TableName whose column equals value and whose columns of the
  // OrderKeyFields equal those parameters where the request gives them; nullptr
  // when there is none or value is empty.
  std::unique_ptr<TRepDataset> FindEntryRow(const std::string& column, const std::string& value);
  // The view of the row FindEntryRow finds: the data set with
  // the display fields of entity under heading (markup); the "Unable to find
  // details." box without a row or data set.
  void ShowRowView(const std::string& column, const std::string& value, const std::string& entity,
                   const std::string& heading);
  // Writes dataset into map's row (mapped columns and the whole data set) and
  // inserts it into table, or updates row repDbId when that is not empty;
  // serverPatID (may be empty) fills the row's SERVERPATID. The row id.
  std::string WriteRecord(TSingleDatasetDBMap& map, TDicomDataset& dataset, const std::string& table,
                          const std::string& repDbId, const std::string& serverPatID,
                          const TRisColumns& columns = {});
  // The access-log entry of a change, action Name, for the request's patient.
  void LogAccess(TAccessType access);
  // hrRedirect to the safe "backurl" when one is given, else to the order tree.
  void RedirectAfterSave(const std::string& backUrl);
  void RedirectToOrderTree();
  // The performed state of a stored row of the page's table.
  virtual TMPPSStatus EntryState(const TBaseDataset&) { return mppsNotStarted; }
  // The parameters that narrow a look-up by the key to one order: a key unique only
  // within its order (a procedure's or step's ID) names a row of another order too.
  std::vector<std::string> OrderKeyFields;
  // The row whose key column holds the request's key (the first key field), as
  // FindEntryRow finds it; raises when there is none.
  std::unique_ptr<TRepDataset> RequestedRow();
  // The row "repdbid" names for an update (repDbId gets it; the parameter is
  // removed; raises when there is none). The key and parent key parameters take
  // the row's values. A locked row gets its read-only view with a notice: nullptr.
  std::unique_ptr<TRepDataset> RowToUpdate(std::string& repDbId);
  // For a locked row: the refusal page under title, true.
  bool RefusedAsLocked(const TBaseDataset& row, const std::string& title);
  // The title (translated) with "%s" replaced by the escaped patient name.
  std::string PatientTitle(const std::string& text);
  // The two model menu entries under "Patients" of the lower order pages.
  void AddOrderMenuItems();

  // A performed state that forbids changes.
  static bool IsLocked(TMPPSStatus state) { return state != mppsNotStarted; }

 private:
  // Markup shown above the read-only view (why it is shown instead of a change).
  std::string viewNotice_;
};

class TRISRequestedProcedureHtmlObject : public TRISOrderEntryHtmlObject {
 public:
  explicit TRISRequestedProcedureHtmlObject(TDynamicHtmlObject* parent);

  void RenderBeforeChildren() override;

  void ShowDataset() override;
  void ShowEntryForm(TActionType actionType) override;
  void SaveEntry(TActionType actionType) override;
  void AskDelete() override;
  void RealDelete() override;
  std::string ClassName() const override { return "TRISRequestedProcedureHtmlObject"; }

  // A stored procedure's: its study's, raised by the state of any of its steps.
  TMPPSStatus EntryState(const TBaseDataset& row) override;
};

class TRISScheduledProcedureStepHtmlObject : public TRISOrderEntryHtmlObject {
 public:
  explicit TRISScheduledProcedureStepHtmlObject(TDynamicHtmlObject* parent);

  // Put back by the station script when the chosen value is unknown.
  std::string DefaultStationAETitle;
  std::string DefaultStationName;
  std::string DefaultModality;

  void RenderBeforeChildren() override;
  std::string GetFormScript() override;

  void ShowDataset() override;
  void ShowEntryForm(TActionType actionType) override;
  void SaveEntry(TActionType actionType) override;
  void AskDelete() override;
  void RealDelete() override;
  std::string ClassName() const override { return "TRISScheduledProcedureStepHtmlObject"; }

  // A stored step's, by its step ID within its procedure's study.
  TMPPSStatus EntryState(const TBaseDataset& row) override;
};

// Writes dataset into map's row (mapped columns and the whole data set) and adds
// to set its insert into table, or the update of row repDbId when that is not
// empty; serverPatID (may be empty) fills the row's SERVERPATID. The set borrows
// the map's row until it is written; columns are set after the mapped ones. The row
// id; raises when the row cannot be made.
std::string AddRisRecord(TDBWriteSet& set, TSingleDatasetDBMap& map, TDicomDataset& dataset, const std::string& table,
                         const std::string& repDbId, const std::string& serverPatID, const TRisColumns& columns = {});
// AddRisRecord written on its own; raises when the row cannot be made or written.
std::string WriteRisRecord(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& dataset,
                           const std::string& table, const std::string& repDbId, const std::string& serverPatID,
                           const TRisColumns& columns = {});
// The Study Instance UID of a step row's procedure; "" when there is none.
std::string StepStudyUID(TDBInterface& db, const TBaseDataset& step);


// Registers "reqpro" and "schproste" with the RIS root.
void RegisterRISProcedurePages();
void UnregisterRISProcedurePages();

}  // namespace vexo
