#pragma once
// The worklist database writer: one incoming order (a data set that holds
// patient, imaging service request, requested procedure, scheduled procedure
// step and visit attributes side by side, the step's in the first item of
// (0040,0100)) is split by the RIS definition templates into the five RIS
// tables that the modality worklist is served from; and such orders are removed
// again with their procedures, steps and visits.
//
// An order is written whole or not at all: its rows (and, in the broker, the
// removal of the order it replaces and the rule's status row) go into one write
// set, written in one transaction. A writer gathers one such set: the set forms
// find what the set's earlier changes make (a patient, request, procedure or
// visit the set adds is found, a row it deletes is not), so one writer per set,
// used for nothing else afterwards.
//
// Lock order: WorklistWriterLock() is taken before the database's patient lock
// and any other database or hub lock, so no caller may hold one of those when it
// calls AddOrder or takes WorklistWriterLock().
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/DateTime.h"

namespace vexo {

class TBaseDataList;
class TBaseDataset;
class TDBInterface;
class TDBWriteSet;
class TDicomDataset;
struct TDICOMPatID;

enum TCreateWorklistStatus { cwsSuccess, cwsFailed, cwsUnknown, cwsDuplicate };

// Serialises the orders across all rule handlers, from the first look for their
// patient and imaging service request to the write of their set, so that two
// handlers adding one order for one patient make one patient and one request.
std::mutex &WorklistWriterLock();

class TWorklistDBWriter {
 public:
  // clock: today and now of the generated dates and times (local).
  explicit TWorklistDBWriter(const TClock &clock = TClock::System()) : clock_(clock) {}
  void SetDBInterface(TDBInterface *db) { db_ = db; }

  // Writes the order for one station: reuses or writes patient (with its
  // identifier map), imaging service request, requested procedure and visit
  // rows and adds one scheduled procedure step for the station and modality, all
  // in one transaction, under WorklistWriterLock() and the patient lock. The
  // request is the one of the sender's accession number, else the one of the
  // placer order number; the procedure the one of the order with the input's
  // Requested Procedure ID (one the server generated also matches a stored
  // procedure of the same description). A procedure that holds a step for the
  // station already gets none: cwsDuplicate, nothing written. Never raises:
  // cwsFailed when a row cannot be filled or the write fails, cwsUnknown after an
  // exception (logged); then nothing was written.
  TCreateWorklistStatus AddOrder(TDicomDataset &input, const std::string &aeTitle, const std::string &modality,
                                 const std::string &inputDataID, const std::string &ruleID);
  // As above, adding the rows to the set instead; the caller holds
  // WorklistWriterLock() and the patient lock from the first set form's call
  // until the set is written. On any result but cwsSuccess the set holds part of
  // the order and must not be written; database reads that fail raise.
  TCreateWorklistStatus AddOrder(TDBWriteSet &set, TDicomDataset &input, const std::string &aeTitle,
                                 const std::string &modality, const std::string &inputDataID,
                                 const std::string &ruleID);
  // Removes the orders of the input's patient with its Placer Order Number (made by
  // ruleID unless it is empty), whatever their accession numbers; an input without a
  // number, or whose patient is not known here, removes nothing. The number
  // of imaging service requests removed. The orders with their procedures, steps
  // and visits go in one write, whole or not at all; database failures raise.
  int DeleteOrder(TDicomDataset &input, const std::string &ruleID);
  // Adds those deletes to the set instead (read now, written with the set).
  int DeleteOrder(TDBWriteSet &set, TDicomDataset &input, const std::string &ruleID);
  // What an update removes first, added to the set. It acts on the orders of the
  // input's patient with its Placer Order Number (made by ruleID unless it is empty),
  // of its accession number where the sender gave one: the other accession numbers of
  // the placer order, and other patients' orders, stay. An input that names its
  // Requested Procedure ID: of those orders the requested procedures of that ID, with
  // their steps; an order left without a procedure goes whole, and the other
  // procedures of an order stay. An input whose ID is missing or was generated names
  // no procedure: it replaces those orders whole, unless an earlier group of its own
  // message (an order whose filler order number is the input's) replaced them
  // already. Rows this writer's set deletes
  // already (for an earlier group of the message, in the same set) are not removed
  // twice. The number of orders changed or removed. What is removed is remembered: an
  // order this writer adds later keeps a removed procedure's accession number,
  // Requested Procedure ID, study and step IDs where its input's were generated, so
  // the groups of one message, handled with one writer, each keep their own.
  int DeleteOrderProcedure(TDBWriteSet &set, TDicomDataset &input, const std::string &ruleID);
  // Removes the orders made from one WORKLISTINPUTDATA row, as DeleteOrder; ""
  // removes nothing.
  int DeleteByInputDataID(const std::string &inputDataID);
  // Adds those deletes to the set instead (read now, written with the set).
  int DeleteByInputDataID(TDBWriteSet &set, const std::string &inputDataID);

 private:
  // What one removal deletes: the procedures and the admissions they named.
  struct TRemoval {
    std::vector<std::string> admissions, procedures;
    int count = 0;
  };
  // A procedure the set removes, as an order written in its place may keep it.
  struct TRemovedProcedure {
    std::string placer, accession, procedureID, description, study;
    std::vector<std::pair<std::string, std::string>> steps;  // station, step ID
    bool taken = false;
  };
  // The removed procedure of the placer order that the input's procedure takes the
  // place of: the one of the ID the sender named, else the one of the same
  // description, else the order's only one; nullptr when none.
  TRemovedProcedure *ReplacedProcedure(const std::string &placer, const std::string &procedureID, bool named,
                                       const std::string &description);
  // The requests of the input's patient with its Placer Order Number (by ruleID and
  // of the accession number, each unless empty); nullptr for an input without a
  // number or whose patient is not known here.
  std::unique_ptr<TBaseDataList> PlacerRequests(TDicomDataset &input, const std::string &ruleID,
                                                const std::string &accession = std::string());
  int DeleteRequests(TDBWriteSet &set, const TBaseDataList &requests);
  // The procedure (of the order with the accession number) with its steps.
  void DeleteProcedure(TDBWriteSet &set, const TBaseDataset &procedure, const std::string &placer,
                       const std::string &accession, TRemoval &removal);
  void DeleteUnusedVisits(TDBWriteSet &set, const TRemoval &removal);
  void WriteOrRaise(TDBWriteSet &set);
  // The set's delete of the row, remembered so that later finds skip it.
  void Delete(TDBWriteSet &set, const std::string &table, const std::string &id);
  // Whether the set deletes the row already (an earlier group of the same message
  // removed it).
  bool Deleted(const std::string &id) const;
  // Fills the RIS row of the map's table from the template (its empty elements
  // removed first) with the extra columns and adds its insert to the set; the new
  // row's id, empty when the row could not be filled.
  template <class TMap>
  std::string AddRisRow(TDBWriteSet &set, TDicomDataset &entity, const std::string &serverPatID,
                        const std::vector<std::pair<std::string, std::string>> &extra);
  // The first row of the table whose columns hold the values, as the table will
  // be once the set is written: a row the set adds, else a stored row it does not
  // delete; nullptr when there is none. The row lives as long as the writer.
  const TBaseDataset *FindRow(const std::string &table, const std::vector<std::string> &columns,
                              const std::vector<std::string> &values);
  // The server patient ID of the identifiers, stored or added by the set; empty
  // when none.
  std::string FindPatient(const std::vector<TDICOMPatID> &ids);

  struct TAddedPatient {
    std::vector<std::pair<std::string, std::string>> ids;  // Patient ID, issuer
    std::string serverPatID;
  };
  const TClock &clock_;
  TDBInterface *db_ = nullptr;
  std::vector<std::pair<std::string, const TBaseDataset *>> added_;  // upper-cased table, row the set owns
  std::vector<std::string> deleted_;                                 // row ids the set deletes
  std::vector<TAddedPatient> patients_;
  std::vector<std::unique_ptr<TBaseDataList>> read_;  // keeps the stored rows FindRow returned
  std::deque<TRemovedProcedure> removed_;  // a deque: ReplacedProcedure's answer outlives later removals
};

}  // namespace vexo
