#pragma once
// The worklist database writer: one incoming order (a data set that holds
// patient, imaging service request, requested procedure, scheduled procedure
// step and visit attributes side by side, the step's in the first item of
// (0040,0100)) is split by the RIS definition templates into the five RIS
// tables that the modality worklist is served from; and such orders are removed
// again with their procedures, steps and visits.
//
// Callers make a fresh writer per call. Lock order: WorklistWriterLock() is
// taken before any database or hub lock, so no caller may hold one of those
// when it calls AddOrder.
#include <mutex>
#include <string>

#include "base/DateTime.h"

namespace vexo {

class TDBInterface;
class TDBWriteSet;
class TDicomDataset;
class TBaseDataList;

enum TCreateWorklistStatus { cwsSuccess, cwsFailed, cwsUnknown, cwsDuplicate };

// Serialises the find-or-create step of the imaging service request across all
// rule handlers, so two handlers adding one order for one patient make one
// request.
std::mutex &WorklistWriterLock();

class TWorklistDBWriter {
 public:
  // clock: today and now of the generated dates and times (local).
  explicit TWorklistDBWriter(const TClock &clock = TClock::System()) : clock_(clock) {}
  void SetDBInterface(TDBInterface *db) { db_ = db; }

  // Writes or reuses patient, imaging service request, requested procedure and
  // visit rows and always adds one scheduled procedure step for the station and
  // modality. Never raises: an exception is logged and the result is what was
  // reached so far.
  TCreateWorklistStatus AddOrder(TDicomDataset &input, const std::string &aeTitle, const std::string &modality,
                                 const std::string &inputDataID, const std::string &ruleID);
  // Removes the orders with the input's Placer Order Number (made by ruleID
  // unless it is empty); an input without a number removes nothing. The number
  // of imaging service requests removed. The orders with their procedures, steps
  // and visits go in one write, whole or not at all; database failures raise.
  int DeleteOrder(TDicomDataset &input, const std::string &ruleID);
  // Removes the orders made from one WORKLISTINPUTDATA row, as DeleteOrder; ""
  // removes nothing.
  int DeleteByInputDataID(const std::string &inputDataID);
  // Adds those deletes to the set instead (read now, written with the set).
  int DeleteByInputDataID(TDBWriteSet &set, const std::string &inputDataID);

 private:
  int DeleteRequests(TDBWriteSet &set, const TBaseDataList &requests);
  void WriteOrRaise(TDBWriteSet &set);

  const TClock &clock_;
  TDBInterface *db_ = nullptr;
};

}  // namespace vexo
