#pragma once
// RIS, procedure step and hanging protocol tables: their single-table maps and
// finders, and the modality worklist query that joins six RIS tables into one
// worklist item per scheduled procedure step.
#include <memory>
#include <string>
#include <vector>

#include "db/DicomDBFind.h"

namespace vexo {

class TBaseDataList;
class TBaseDataset;
class TDBInterface;
class TDBWriteSet;

// A single-table map whose table, alias and identifier rule are fixed by the class.
#define VEXO_SINGLE_TABLE_MAP(ClassName, Table, Alias, IDTooLong)              \
  class ClassName : public TSingleDatasetDBMap {                              \
   public:                                                                    \
    static constexpr const char* kTable = Table;                              \
    static constexpr const char* kAlias = Alias;                              \
    explicit ClassName(TDicomQueryDB& db) : TSingleDatasetDBMap(db, Table, Alias) { \
      IDTooLongIsError = IDTooLong;                                           \
    }                                                                         \
  };

VEXO_SINGLE_TABLE_MAP(TPatientsDatasetDBMap, "patients", "p", true)
VEXO_SINGLE_TABLE_MAP(TVisitDatasetDBMap, "visit", "v", true)
VEXO_SINGLE_TABLE_MAP(TServiceEpisodeDatasetDBMap, "ServicEpisod", "se", true)
VEXO_SINGLE_TABLE_MAP(TImgServReqDatasetDBMap, "ImagServRequ", "isr", true)
VEXO_SINGLE_TABLE_MAP(TReqProcedureDatasetDBMap, "RequesProced", "rp", true)
VEXO_SINGLE_TABLE_MAP(TSchProStepDatasetDBMap, "ScheProcStep", "sps", false)
VEXO_SINGLE_TABLE_MAP(TMPPSDatasetDBMap, "mpps", "mp", true)
VEXO_SINGLE_TABLE_MAP(TGenPurSchedDatasetDBMap, "GPSPS", "gpsps", false)
VEXO_SINGLE_TABLE_MAP(TGenPurPerformedDatasetDBMap, "GPPPS", "gppps", false)
VEXO_SINGLE_TABLE_MAP(THangProtDatasetDBMap, "hanginprotoc", "hp", true)
#undef VEXO_SINGLE_TABLE_MAP

// A single-table finder with its map.
template <class TMap>
class TDicomDBTableFind : public TDicomDBSingleTableFind {
 public:
  explicit TDicomDBTableFind(TDicomQueryDB& db) : TDicomDBSingleTableFind(TMap::kTable, TMap::kAlias, db) {
    map_ = std::make_unique<TMap>(db);
    DatasetDBMap = map_.get();
  }
};

using TDicomDBPatientsFind = TDicomDBTableFind<TPatientsDatasetDBMap>;
using TDicomDBVisitFind = TDicomDBTableFind<TVisitDatasetDBMap>;
using TDicomDBServiceEpisodeFind = TDicomDBTableFind<TServiceEpisodeDatasetDBMap>;
using TDicomDBImgServReqFind = TDicomDBTableFind<TImgServReqDatasetDBMap>;
using TDicomDBReqProcedureFind = TDicomDBTableFind<TReqProcedureDatasetDBMap>;
using TDicomDBSchProStepFind = TDicomDBTableFind<TSchProStepDatasetDBMap>;
using TDicomDBMPPSFind = TDicomDBTableFind<TMPPSDatasetDBMap>;
using TDicomDBGeneralScheduledWorklistFind = TDicomDBTableFind<TGenPurSchedDatasetDBMap>;
using TDicomDBHangProtFind = TDicomDBTableFind<THangProtDatasetDBMap>;

// The accession numbers of the orders whose requested procedures have the Requested
// Procedure ID (the ID is unique only within its order), each once; at most limit.
std::vector<std::string> OrdersOfProcedureID(TDBInterface& db, const std::string& procedureID, int32_t limit = 20);
// The accession number of the order of the only requested procedure with the
// Requested Procedure ID; "" when none or several have it.
std::string OrderAccessionOfProcedure(TDBInterface& db, const std::string& procedureID);
// The scheduled steps of a procedure row: those of its order (accession number) that
// name its Requested Procedure ID; nullptr when the row lacks either.
std::unique_ptr<TBaseDataList> ProcedureSteps(TDBInterface& db, const TBaseDataset& procedure);
// Adds to set the deletes of the procedure row's scheduled steps (those stored now
// under its order's accession number and its Requested Procedure ID), then of the
// row itself: children first.
void AddProcedureDelete(TDBInterface& db, TDBWriteSet& set, const TBaseDataset& procedure);
// Adds to set the deletes of the imaging service request row with its requested
// procedures (those of its accession number) and their steps, children first: no
// procedure stays without its order and no step without its procedure.
void AddOrderDelete(TDBInterface& db, TDBWriteSet& set, const TBaseDataset& request);

class TMWLDatasetDBMap : public TBaseDatasetDBMap {
 public:
  explicit TMWLDatasetDBMap(TDicomQueryDB& db);
  std::unique_ptr<TRepDataset> ImgServReqDataset;
  std::unique_ptr<TRepDataset> PatientDataset;
  std::unique_ptr<TRepDataset> ReqProcedureDataset;
  std::unique_ptr<TRepDataset> SchProStepDataset;
  std::unique_ptr<TRepDataset> ServiceEpisodeDataset;
  std::unique_ptr<TRepDataset> VisitDataset;

  bool DatasetToDB(TDicomDataset& dataset) override;
  // The first of patient, service episode, request, visit, requested procedure and
  // scheduled step that has the column; the level is ignored.
  void GetColumnName(std::string& name, const std::string& tagPath, bool qualified, TQRLevel level) override;
};

class TDicomDBMWLFind : public TDicomDBBasicFind {
 public:
  // Worklist items in the identifier's character set; excluded tags are sent empty.
  std::unique_ptr<TDatasetList> FindDicom(TDicomQueryDB& db, TDicomDataset& identifier,
                                          const TDicomTagArray& excludedTags);
  // identifier in UTF-8 with range matching on; DB must be set.
  void BuildSQLStatment(TDicomDataset& identifier, std::string& sql, TQueryParams& params);

 private:
  void FillResultDatasets(TDicomDataset& identifier, TBaseDataList& rows, const TDicomTagArray& excludedTags,
                          TDatasetList& list);
  std::unique_ptr<TMWLDatasetDBMap> map_;
};

}  // namespace vexo
