#pragma once
// The service "ris" of the REST branches: RIS records kept as DICOM data sets.
// A client sends one data set per record (Content-Type application/dicom): POST
// or PUT ris/<table> inserts it, PUT ris/<table>/<key> merges it into the stored
// record, GET ris/<table>/<key> answers the stored data set. Each record is one
// row of its table, written through the table's data set map, with the whole data
// set in DICOMDATASET and the link to the patient the data set's identifiers name.
// Performed steps are created "IN PROGRESS" and change only while in progress;
// the step tables keep one record per SOP Instance UID (409 for a second). A
// patient's record is written with the patient's identifier map in one transaction:
// both or, answered as a failure, neither; a patient one of whose identifiers the map
// has already is not created, and an update does not give a patient an identifier the
// map gives to another one (409, TCommonDBRESTHtmlObject::RefuseMappedPatientIDs).
// A requested procedure and a scheduled step are named within their order: their
// IDs are unique only there, so a key comes with the parameter dcm080050 (the order's
// accession number) unless it fits the rows of one order alone; a key that fits rows
// of several orders is refused (409, naming them). A step is written with its order's
// accession number: a data set without (0008,0050) takes that of the only order with
// a procedure of its Requested Procedure ID, and a new step that names no single order
// is refused (400). A step read back carries its order's accession number.
// "db" offers the generic table access over the same tables; its delete of an order
// takes the order's procedures and their steps, and of a procedure its steps, in one
// write.
#include <memory>
#include <string>

#include "web/rest/CommonDBREST.h"

namespace vexo {

class TDataElement;
class TDicomDataset;
class TFacadeDicomQueryDB;
class TFileDicomDataset;
class TSingleDatasetDBMap;

class TRisRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TRisRESTHtmlObject();
  ~TRisRESTHtmlObject() override;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

  // Set while inserting an MPPS without Patient's Name: the name is then taken
  // from the patient's row.
  bool FillPatientName = false;

  // The element a column names: "dcm<tag>" at the top level, "dcm<seq>_<tag>" in
  // the first item of the sequence; nullptr otherwise.
  static TDataElement* FindElementByColumn(TDicomDataset& dataset, const std::string& column);

 protected:
  std::string BeforeInsert(TBaseDataset& row) override;
  // An order's delete takes its procedures and their steps, a procedure's its steps.
  void AddRowDelete(TDBWriteSet& set, const std::string& id, const TBaseDataset* row) override;

 private:
  void InsertRecord();
  void UpdateRecord();
  void GetRecord();

  // Starts a write: the request body as a data set; nullptr when answered (no
  // write right, media type, empty body, unreadable data).
  std::unique_ptr<TFileDicomDataset> LoadRequestDataset();
  std::unique_ptr<TSingleDatasetDBMap> CreateDatasetMap();
  std::string GetRecordKey(TDicomDataset& dataset);
  bool CheckPatientLink(size_t patientIDCount) const;
  void PrepareDataset(TDicomDataset& dataset);
  void CopyPatientName(TDicomDataset& dataset, const std::string& serverPatID);
  // A step row without its order's accession number (a data set without (0008,0050))
  // keeps the one it had (stored), else takes that of the only order with a procedure
  // of its Requested Procedure ID. When it names no single order the row stays as it
  // is and the answer is the text that says what it misses; "" otherwise.
  std::string LinkStepToOrder(TBaseDataset& row, const TBaseDataset* stored);
  bool CheckRequiredElements(TDicomDataset& dataset, bool isUpdate);
  bool CheckStoredMPPSStatus(TDicomDataset& stored);
  bool RequiresServerPatID() const;

  std::unique_ptr<TFacadeDicomQueryDB> queries_;
};

}  // namespace vexo
