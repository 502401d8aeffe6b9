#pragma once
// The PACS index: PATIENTS, STUDY, DICOMSERIES and DICOMINSTAN. TPacsDatasetDBMap
// writes a stored object's data set into one row of each table; TDicomDBQuery answers
// C-FIND, C-MOVE and C-GET identifiers with SQL over them.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/DicomDBFind.h"

namespace vexo {

class TPacsDatasetDBMap : public TBaseDatasetDBMap {
 public:
  explicit TPacsDatasetDBMap(TDicomQueryDB& db);
  std::unique_ptr<TRepDataset> InstanceDataset;
  std::unique_ptr<TRepDataset> PatientDataset;
  std::unique_ptr<TRepDataset> SeriesDataset;
  std::unique_ptr<TRepDataset> StudyDataset;

  // Patient, study, series and instance rows in this order; stops at the first failure.
  bool DatasetToDB(TDicomDataset& dataset) override;
  // The first table that has the column and that the level reaches: patient "p."
  // (any level), study "st.", series "se.", instance "i.".
  void GetColumnName(std::string& name, const std::string& tagPath, bool qualified, TQRLevel level) override;
  // By the alias: p (patients), st (studies), se or ser (series), i or ins (instances).
  int32_t ColumnLength(const std::string& column) const override;
  // The attributes (single tags) whose columns a find at the level can answer, as
  // GetColumnName reaches them: the patient's and, below the patient level, the
  // study's, series' and instance's, down to the level. In table order, each once.
  std::vector<uint32_t> LevelTags(TQRLevel level) const;
  // Zeroes the related-object counters of new rows.
  void ResetCounters();
};

// Access rules (SQL conditions written by administrators over the aliases p, st, se and
// i) as one condition, or'ed, for a statement whose FROM joins the PACS tables down to
// joinedDepth (0 PATIENTS p, 1 STUDY st, 2 DICOMSERIES se, 3 DICOMINSTAN i). A rule on a
// table the statement does not join holds for a row when it holds for one of the row's
// objects. rules must not be empty.
std::string PacsAccessRulesCondition(const std::vector<std::string>& rules, int joinedDepth);

// Memory of a C-FIND: at most rowCap rows, each a data set of the identifier's keys.
// The keys' values are bounded by their columns' sizes, and the values that come from
// the patient identifier map (Patient ID, Issuer, Other Patient IDs and their sequence)
// list at most kMaxListedPatientIDs identifiers of a patient: a patient filed under
// thousands of identifiers does not make every one of its study rows that large. The
// map is read once per query for the patients of the result, not once per row.
class TDicomDBQuery : public TDicomDBBasicFind {
 public:
  // Identifiers of one patient that a result row lists at most (the own one first).
  static constexpr int kMaxListedPatientIDs = 64;

  TDicomDBQuery();
  ~TDicomDBQuery() override;

  // Position of each selected tag path's column in the rows of the last find statement.
  std::map<std::string, int> ColumnIndexMap;

  // Access rules are SQL conditions written by administrators over the aliases p, st, se
  // and i; they apply unless fullRead, or'ed. At a find level that does not join a table
  // a rule names, a row matches when one of its objects does.
  std::unique_ptr<TDatasetList> FindDicom(TDicomQueryDB& db, TDicomDataset& identifier, int ignored, TQRLevel level,
                                          const std::string& retrieveAETitle, const std::string& userID,
                                          const std::vector<std::string>& accessRules, bool fullRead, int rowCap);
  // With qrMove or qrGet each row holds url, dcm080016, preview, id, dcm20000e, dcm080018.
  std::unique_ptr<TBaseDataList> FindDB(TDicomQueryDB& db, TDicomDataset& identifier, TQueryRetrieveType retrieveType,
                                        TQRLevel level, const std::string& userID,
                                        const std::vector<std::string>& accessRules, bool fullRead, int rowCap);
  // How many rows FindDB (a retrieve) or FindDicom (qrFind) would return without
  // any cap, limit or offset (a count in the database, so a request beyond the cap
  // can say how many it leaves out).
  int64_t CountDB(TDicomQueryDB& db, TDicomDataset& identifier, TQueryRetrieveType retrieveType, TQRLevel level,
                  const std::vector<std::string>& accessRules, bool fullRead);
  // identifier must already be in UTF-8 with range matching on; DB must be set.
  void BuildSQLStatment(TDicomDataset& identifier, TQueryRetrieveType retrieveType, TQRLevel level,
                        const std::vector<std::string>& accessRules, bool fullRead, std::string& sql,
                        TQueryParams& params, int rowCap);

 protected:
  std::string PlaceCondition(const std::string& condition, const std::string& column) override;

 private:
  std::unique_ptr<TDicomDataset> PrepareIdentifier(TDicomDataset& identifier);
  void FillResultDatasets(TDicomDataset& identifier, TBaseDataList& rows, TQRLevel level, TDatasetList& list);
  void FillResultDicomDataset(const std::string& prefix, TDicomDataset& result, TBaseDataset& row,
                              TDicomDataset& identifier, const std::string& allids);
  // The identifiers of every patient of the rows as "id\issuer\id\issuer..." ("_": no
  // issuer), at most kMaxListedPatientIDs pairs each, read in a few statements (one per
  // hundred patients) into patientIDLists_. The map rows of those patients pass through
  // memory once, row by row of a statement's result.
  void LoadPatientIDLists(TBaseDataList& rows);
  // A condition on a table at depth (0 patient .. 3 instance) placed for the level's joins.
  std::string PlaceAtDepth(const std::string& condition, int depth) const;
  // How deep the statement's FROM clause joins (0 patients .. 3 instances): a find
  // joins down to its level, a retrieve all four tables.
  int JoinedDepth() const;

  std::unique_ptr<TPacsDatasetDBMap> map_;
  TQRLevel level_ = qrlNone;
  TQueryRetrieveType retrieveType_ = qrFind;
  std::map<std::string, std::string> patientIDLists_;  // of the find being filled
};

// Fills Patient ID, Issuer of Patient ID, Other Patient IDs or Other Patient IDs
// Sequence (the element's tag decides) from the allids text "id\issuer\id\issuer..."
// ("_" for no issuer).
void FillPatientIDs(TDataElement& element, const std::string& allids);

}  // namespace vexo
