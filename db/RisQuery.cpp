/*
 * Looks up, deletes and queries the rows of an imaging order: a request in imagservrequ, its
 * procedures in requesproced and their steps in scheprocstep, tied together by accession number
 * (dcm080050) and procedure ID (dcm401001). The delete helpers only fill the caller's write set,
 * walking from request to procedures to steps. The worklist finder turns an identifier into one
 * SQL join, with the map choosing the table for a key, and builds the answers from the data sets
 * stored whole in the joined rows. During a search the finder owns the map and lends it to its
 * base class through DatasetDBMap.
 */
#include "db/RisQuery.h"

#include <algorithm>

#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "dicom/Charset.h"
#include "dicom/DatasetArrange.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "base/Log.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Each value is followed by a blank, so a single ISO_IR 100 is logged with a space before the
// closing quote, and a data set without the element gives just two quotes.
std::string CharsetText(TDicomDataset& dataset) {
  std::string text;
  if (TDataElement* e = dataset.FindElement(tagSpecificCharacterSet))
    for (int i = 0; i < e->GetCount(); ++i) text += e->GetAsString(i) + " ";
  return "\"" + text + "\"";
}

}  // namespace

// An empty ID returns before the query, and a null result reads as no rows. The linear search
// keeps the orders in row sequence: ACC2, ACC1, ACC2 gives ACC2, ACC1.
std::vector<std::string> OrdersOfProcedureID(TDBInterface& db, const std::string& procedureID, int32_t limit) {
  std::vector<std::string> orders;
  if (procedureID.empty()) return orders;
  auto procedures = db.GetDatasetsByField("requesproced", "dcm401001", procedureID, limit);
  for (size_t i = 0; procedures && i < procedures->Count(); ++i) {
    const std::string order = RowFieldText(procedures->GetItem(i), "dcm080050");
    if (std::find(orders.begin(), orders.end(), order) == orders.end()) orders.push_back(order);
  }
  return orders;
}

std::string OrderAccessionOfProcedure(TDBInterface& db, const std::string& procedureID) {
  // Two rows are enough to see a second order: ACC1 and ACC2 make the size 2 and the result empty,
  // as an unknown ID does with size 0.
  const std::vector<std::string> orders = OrdersOfProcedureID(db, procedureID, 2);
  return orders.size() == 1 ? orders.front() : "";
}

namespace {
// Caps each single lookup of procedures or steps, not the total of a cascade.
constexpr int32_t kOrderRowLimit = 10000;
}  // namespace

std::unique_ptr<TBaseDataList> ProcedureSteps(TDBInterface& db, const TBaseDataset& procedure) {
  const std::string accession = RowFieldText(procedure, "dcm080050");
  const std::string procedureID = RowFieldText(procedure, "dcm401001");
  // Procedure ID RP1 may occur under two orders, so both keys are needed to stay within one.
  // Callers must be ready for the null.
  if (accession.empty() || procedureID.empty()) return nullptr;
  return db.GetDatasetsByFields("scheprocstep", {"dcm080050", "dcm401001"}, {accession, procedureID}, kOrderRowLimit);
}

void AddProcedureDelete(TDBInterface& db, TDBWriteSet& set, const TBaseDataset& procedure) {
  auto steps = ProcedureSteps(db, procedure);
  // A procedure row lacking a key has a null list here; its own row is still deleted below, by its
  // id.
  for (size_t i = 0; steps && i < steps->Count(); ++i)
    set.Delete("scheprocstep", RowFieldText(steps->GetItem(i), "id"));
  set.Delete("requesproced", RowFieldText(procedure, "id"));
}

void AddOrderDelete(TDBInterface& db, TDBWriteSet& set, const TBaseDataset& request) {
  const std::string accession = RowFieldText(request, "dcm080050");
  // Without an accession number nothing ties procedures to the request, so only its own row is
  // deleted. With one procedure and one step, the set receives step, procedure, request.
  if (!accession.empty()) {
    auto procedures = db.GetDatasetsByField("requesproced", "dcm080050", accession, kOrderRowLimit);
    for (size_t i = 0; procedures && i < procedures->Count(); ++i) AddProcedureDelete(db, set, procedures->GetItem(i));
  }
  set.Delete("imagservrequ", RowFieldText(request, "id"));
}

TMWLDatasetDBMap::TMWLDatasetDBMap(TDicomQueryDB& db) : TBaseDatasetDBMap(db) {
  ImgServReqDataset = CreateMapRow(db, "imagservrequ");
  PatientDataset = CreateMapRow(db, "patients");
  ReqProcedureDataset = CreateMapRow(db, "requesproced");
  SchProStepDataset = CreateMapRow(db, "scheprocstep");
  ServiceEpisodeDataset = CreateMapRow(db, "servicepisod");
  VisitDataset = CreateMapRow(db, "visit");
}

bool TMWLDatasetDBMap::DatasetToDB(TDicomDataset& dataset) {
  // The same data set is offered to all six rows, since an attribute can have a column in several
  // of them. The first failure ends the loop and leaves the earlier rows filled.
  for (TRepDataset* row : {ImgServReqDataset.get(), PatientDataset.get(), ReqProcedureDataset.get(),
                           SchProStepDataset.get(), ServiceEpisodeDataset.get(), VisitDataset.get()})
    if (!DicomSetToDBSet(dataset, *row)) return false;
  return true;
}

void TMWLDatasetDBMap::GetColumnName(std::string& name, const std::string& tagPath, bool qualified,
                                     TQRLevel /*level*/) {
  std::string column = TagPathToFieldName(tagPath);
  // The order settles which table answers for a shared column. The accession number is in request,
  // procedure and step, and resolves to isr; the joins make the three equal.
  const std::pair<TRepDataset*, const char*> order[] = {
      {PatientDataset.get(), "p."},     {ServiceEpisodeDataset.get(), "se."}, {ImgServReqDataset.get(), "isr."},
      {VisitDataset.get(), "v."},       {ReqProcedureDataset.get(), "rp."},   {SchProStepDataset.get(), "sps."}};
  for (const auto& [row, alias] : order)
    if (row->FieldByName(column) != nullptr) {
      name = qualified ? alias + column : column;
      return;
    }
  // An empty name tells BuildSQLStatment to leave the path out of the select list.
  name.clear();
}

void TDicomDBMWLFind::BuildSQLStatment(TDicomDataset& identifier, std::string& sql, TQueryParams& params) {
  // FindDicom has already made the map; this serves a direct call, which needs only DB set
  // beforehand.
  if (!map_) {
    map_ = std::make_unique<TMWLDatasetDBMap>(*DB);
    DatasetDBMap = map_.get();
  }
  std::vector<std::string> conditions;
  // An exact Patient ID (with its issuer, when the request gives one) names patients
  // through their own columns and the identifier map; a wild card matches the columns.
  TDataElement* patientID = identifier.FindElement(tagPatientID);
  const bool patientIDWildcard = patientID != nullptr && GetMatchingType(*patientID) == qmWildCard;
  const bool exactPatientID = patientID != nullptr && patientID->GetCount() > 0 && !patientIDWildcard;
  // With a wild card the list stays empty, so the ID falls through to the element loop and becomes
  // a condition on the column.
  TArrayOfPatientID ids = patientIDWildcard ? TArrayOfPatientID{} : GetPatientIDList(identifier);
  std::string patientJoin;
  if (!ids.empty()) {
    std::string noPatient;
    patientJoin = PatientKeyJoin(identifier, ids, exactPatientID, params, noPatient);
    if (!noPatient.empty()) conditions.push_back(noPatient);
  }
  for (int i = 0; i < identifier.GetCount(); ++i) {
    TDataElement* element = identifier.GetElement(i);
    uint32_t tag = element->GetTag();
    if (element->GetCount() == 0 || tag == tagSpecificCharacterSet || tag == tagQueryRetrieveLevel) continue;
    // The join already selects the patient. A further condition on the column would lose patients
    // who have this ID only in the identifier map.
    if (exactPatientID && (tag == tagPatientID || tag == tagIssuerOfPatientID)) continue;
    std::string condition;
    GetElementCondition(condition, *element, "", params);
    if (!condition.empty()) conditions.push_back(condition);
  }
  std::vector<std::string> paths;
  GetTagPaths(identifier, paths, {});
  std::string columns;
  for (const std::string& path : paths) {
    std::string column;
    map_->GetColumnName(column, path, true, qrlNone);
    if (column.empty()) continue;
    if (!columns.empty()) columns += ", ";
    columns += column;
  }
  // The inner joins drop a step whose procedure, request or patient is missing; the left joins
  // keep one without visit or episode. The six data set aliases must match the names read in
  // FillResultDatasets.
  sql = "SELECT " + (columns.empty() ? std::string() : columns + ", ") +
        "sps.dicomdataset as spsds, rp.dicomdataset as rpds, isr.dicomdataset as isrds, p.dicomdataset as pds, "
        "v.dicomdataset as vds, se.dicomdataset as seds FROM SCHEPROCSTEP sps inner join REQUESPROCED rp on "
        "(rp.dcm080050 = sps.dcm080050 and rp.dcm401001 = sps.dcm401001) inner join IMAGSERVREQU isr on "
        "(isr.dcm080050 = rp.dcm080050) left join "
        "VISIT v on (v.dcm380010 = rp.dcm380010) inner join PATIENTS p on (p.id = isr.SERVERPATID) left join "
        "SERVICEPISOD se on (se.dcm380060 = isr.dcm380060) " + patientJoin;
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? "where " : " and ") + conditions[i];
}

std::unique_ptr<TDatasetList> TDicomDBMWLFind::FindDicom(TDicomQueryDB& db, TDicomDataset& identifier,
                                                         const TDicomTagArray& excludedTags) {
  DB = &db;
  map_ = std::make_unique<TMWLDatasetDBMap>(db);
  DatasetDBMap = map_.get();
  identifier.SetDateTimeRangeMatching(true);
  TDicomDataset copy;
  // Matching runs on a UTF-8 copy, so the caller's identifier keeps the character set that the
  // answers are encoded in.
  copy.Assign(identifier, dsaReplace);
  copy.SetDateTimeRangeMatching(true);
  ConvertDatasetToUTF8(copy);
  std::string sql;
  TQueryParams params;
  BuildSQLStatment(copy, sql, params);
  std::string paramText;
  for (const std::string& p : params) paramText += p + "\n";
  ServerLog().Debug("[RisDicomToDB] TDicomDBMWLFind.FindDicom - SQL: " + sql + "; Params: " + paramText + ".");
  ServerLog().Debug("[RisDicomToDB] TDicomDBMWLFind.FindDicom - Requested charset is: " + CharsetText(identifier) +
                    ".");
  auto rows = db.SelectDatasets(sql, params, kRisQueryRowCap);
  auto list = std::make_unique<TDatasetList>();
  FillResultDatasets(identifier, *rows, excludedTags, *list);
  std::string report;
  for (int i = 0; i < list->GetCount(); ++i) TruncateLongStrings(*list->GetItem(i), report);
  if (!report.empty()) ServerLog().Info("[RisDicomToDB] TDicomDBMWLFind.FindDicom - " + report);
  if (list->GetCount() > 0)
    ServerLog().Debug("[RisDicomToDB] TDicomDBMWLFind.FindDicom - Response charset is: " +
                      CharsetText(*list->GetItem(0)) + ".");
  // The borrowed pointer is cleared before its map is destroyed.
  DatasetDBMap = nullptr;
  map_.reset();
  return list;
}

void TDicomDBMWLFind::FillResultDatasets(TDicomDataset& identifier, TBaseDataList& rows,
                                         const TDicomTagArray& excludedTags, TDatasetList& list) {
  for (size_t r = 0; r < rows.Count(); ++r) {
    TBaseDataset& row = rows.GetItem(r);
    auto item = std::make_unique<TDicomDataset>();
    SetDatasetCharset(*item, 0, "UTF-8");
    // Later data sets win over earlier ones: a patient name stored with the step gives way to the
    // one from pds. A column that yields no data set is passed over.
    for (const char* column : {"spsds", "rpds", "isrds", "pds", "vds", "seds"})
      if (auto stored = LoadDicomDatasetFromColumn(row, column)) FillResultDSWithDBDS(*stored, identifier, *item);
    for (uint32_t tag : excludedTags)
      if (TDataElement* e = item->FindElement(tag); e != nullptr && e->GetCount() > 0) e->Clear();
    // Encoding comes last, once the UTF-8 item is complete.
    EncodeAnswer(*item, identifier);
    list.Add(std::move(item));
  }
}

}  // namespace vexo
