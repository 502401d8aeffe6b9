#include "db/PacsQuery.h"

#include <algorithm>
#include <climits>

#include "db/Firebird.h"
#include "db/PatientIDOrder.h"
#include "dicom/Charset.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "base/Log.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

bool HasColumn(const TRepDataset& row, const std::string& name) { return row.FieldByName(name) != nullptr; }

// How deep the level's FROM clause joins: 0 patients .. 3 instances.
int LevelDepth(TQRLevel level) {
  switch (level) {
    case qrlPatient: return 0;
    case qrlStudy: return 1;
    case qrlSeries: return 2;
    default: return 3;
  }
}

int AliasDepth(const std::string& column) {
  std::string alias = LowerCase(column.substr(0, column.find('.')));
  if (alias == "st") return 1;
  if (alias == "se") return 2;
  if (alias == "i") return 3;
  return 0;
}

// The deepest of the four tables an access rule names through the aliases of the
// PACS queries (p., st., se., i.), outside quoted texts and names.
int AccessRuleDepth(const std::string& rule) {
  int depth = 0;
  for (size_t i = 0; i < rule.size(); ++i) {
    if (size_t quoted = SkipQuoted(rule, i)) {
      i += quoted - 1;
      continue;
    }
    if (!IsNameChar(rule[i]) || (i > 0 && (IsNameChar(rule[i - 1]) || rule[i - 1] == '.'))) continue;
    size_t end = i;
    while (end < rule.size() && IsNameChar(rule[end])) ++end;
    if (end < rule.size() && rule[end] == '.') depth = std::max(depth, AliasDepth(rule.substr(i, end - i + 1)));
    i = end - 1;
  }
  return depth;
}

// The rows below one row of a statement whose FROM joins the tables down to joined
// (0 patient p, 1 study st, 2 series se), down to depth (at most 3, instance i): the
// tables under their usual aliases and the condition that ties them to the row.
// Inside a sub-select the aliases hide the statement's own.
void TablesBelow(int joined, int depth, std::string& from, std::string& link) {
  static const char* const kJoins[4] = {"", "STUDY st", " inner join DICOMSERIES se on (se.dcm20000D = st.dcm20000D)",
                                        " inner join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E)"};
  if (joined == 0) {
    from = kJoins[1];
    link = "st.SERVERPATID = p.id";
    for (int d = 2; d <= depth; ++d) from += kJoins[d];
  } else if (joined == 1) {
    from = "DICOMSERIES se";
    link = "se.dcm20000D = st.dcm20000D";
    if (depth == 3) from += kJoins[3];
  } else {
    from = "DICOMINSTAN i";
    link = "i.dcm20000E = se.dcm20000E";
  }
}

// A condition on a table at depth (0 patient .. 3 instance) for a statement whose FROM
// joins the tables down to joined: as it is, or matched through the rows below.
std::string PlaceBelowJoins(const std::string& condition, int depth, int joined) {
  if (depth <= joined) return condition;
  // The level does not join the column's table: match through the rows below.
  std::string from, link;
  TablesBelow(joined, depth, from, link);
  return "EXISTS (select 1 from " + from + " where " + link + " and " + condition + ")";
}

// The access rules or'ed into one condition over p, st, se and i, and the deepest of
// those tables they name.
std::string JoinedAccessRules(const std::vector<std::string>& rules, int& depth) {
  std::string joined;
  depth = 0;
  for (const std::string& rule : rules) {
    joined += (joined.empty() ? "(" : " or (") + rule + ")";
    depth = std::max(depth, AccessRuleDepth(rule));
  }
  return "(" + joined + ")";
}

// What a restricted user sees below one row of a find: the related objects that the
// access rules let through, rather than the row's stored summaries, which count and
// list every object. Empty (the stored value holds) when the rules name no table
// below the row: then the user sees all of the row's objects.
class TVisibleBelow {
 public:
  TVisibleBelow(const std::vector<std::string>& rules, bool restricted) {
    if (restricted) rules_ = JoinedAccessRules(rules, depth_);
  }
  // A sub-select of "what" over the rows below a row at depth row (0 patient, 1 study,
  // 2 series) down to depth down, through the rules; "" when it is not needed.
  std::string Select(const std::string& what, int row, int down) const {
    if (rules_.empty() || depth_ <= row) return "";
    std::string from, link;
    TablesBelow(row, std::max(depth_, down), from, link);
    return "(SELECT " + what + " FROM " + from + " where " + link + " and " + rules_ + ")";
  }
  // "EXISTS" over the rows below a study down to depth down that match and that the
  // rules let through; "" when it is not needed.
  std::string StudyHas(const std::string& match, int down) const {
    if (rules_.empty() || depth_ <= 1) return "";
    std::string from, link;
    TablesBelow(1, std::max(depth_, down), from, link);
    return "EXISTS (select 1 from " + from + " where " + link + " and " + match + " and " + rules_ + ")";
  }
  // The study's own columns are not what the user sees of it.
  bool BelowStudy() const { return !rules_.empty() && depth_ > 1; }

 private:
  std::string rules_;
  int depth_ = 0;
};

// The column of a find that answers a summary of related objects (modalities or SOP
// classes in the study, numbers of related studies, series, instances) over what the
// rules let the user see; "" for every other tag path, or when the stored column holds.
std::string VisibleSummaryColumn(const TVisibleBelow& visible, const std::string& path, TQRLevel level) {
  struct TSummary {
    const char* path;
    int row;  // the depth of the row the summary belongs to
    const char* what;
    int down;
  };
  static const TSummary kSummaries[] = {
      {"00080061", 1, "List(DISTINCT se.dcm080060, '\\')", 2},
      {"00080062", 1, "List(DISTINCT i.dcm080016, '\\')", 3},
      {"00201206", 1, "count(DISTINCT se.dcm20000E)", 2},
      {"00201208", 1, "count(*)", 3},
      {"00201200", 0, "count(DISTINCT st.dcm20000D)", 1},
      {"00201202", 0, "count(DISTINCT se.dcm20000E)", 2},
      {"00201204", 0, "count(*)", 3},
      {"00201209", 2, "count(*)", 3},
  };
  for (const TSummary& summary : kSummaries) {
    if (path != summary.path || summary.row > LevelDepth(level)) continue;
    const std::string select = visible.Select(summary.what, summary.row, summary.down);
    return select.empty() ? "" : select + " as " + TagPathToFieldName(path);
  }
  return "";
}

const char* const kMoveSelect =
    "SELECT se.urlpath||i.filename as url, i.dcm080016, se.urlpath||se.preview as preview, p.id, se.dcm20000E, "
    "i.dcm080018 ";

// A key that restricts the matches: a value other than universal, or a sequence item holding one.
bool IsMatchingKey(TDataElement& element) {
  if (auto* seq = dynamic_cast<TSequenceDataElement*>(&element)) {
    for (auto& item : seq->Items)
      for (int i = 0; i < item->GetCount(); ++i)
        if (IsMatchingKey(*item->GetElement(i))) return true;
    return false;
  }
  return TDicomDBBasicFind::GetMatchingType(element) != qmUniversal;
}

// True when no key but the given one restricts the matches.
bool OnlyMatchingKey(TDicomDataset& identifier, uint32_t tag) {
  for (int i = 0; i < identifier.GetCount(); ++i) {
    TDataElement* element = identifier.GetElement(i);
    uint32_t t = element->GetTag();
    if (t == tag || t == tagSpecificCharacterSet || t == tagQueryRetrieveLevel) continue;
    if (IsMatchingKey(*element)) return false;
  }
  return true;
}

std::string FindFrom(TQRLevel level) {
  switch (level) {
    case qrlPatient: return "FROM PATIENTS p ";
    case qrlStudy: return "FROM STUDY st inner join PATIENTS p on (st.SERVERPATID = p.id) ";
    case qrlSeries:
      return "FROM DICOMSERIES se inner join STUDY st on (st.dcm20000D = se.dcm20000D) inner join PATIENTS p on "
             "(st.SERVERPATID = p.id)  ";
    case qrlObjectInstance:
      return "FROM DICOMINSTAN i inner join DICOMSERIES se on (se.dcm20000E = i.dcm20000E) inner join STUDY st on "
             "(st.dcm20000D = se.dcm20000D) inner join PATIENTS p on (st.SERVERPATID = p.id)  ";
    default: return "";
  }
}

std::string MoveFrom(TQRLevel level) {
  switch (level) {
    case qrlPatient:
      return "FROM PATIENTS p inner join STUDY st on (p.id = st.SERVERPATID) inner join DICOMSERIES se on "
             "(st.dcm20000D = se.dcm20000D) inner join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) ";
    case qrlStudy:
      return "FROM STUDY st inner join PATIENTS p on (st.SERVERPATID = p.id)  inner join DICOMSERIES se on "
             "(st.dcm20000D = se.dcm20000D) inner join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) ";
    case qrlSeries:
      return "FROM DICOMSERIES se inner join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) inner join STUDY st on "
             "(st.dcm20000D = se.dcm20000D) inner join PATIENTS p on (st.SERVERPATID = p.id)  ";
    case qrlObjectInstance: return FindFrom(qrlObjectInstance);
    default: return "";
  }
}

}  // namespace

// ---------------------------------------------------------------------------

TPacsDatasetDBMap::TPacsDatasetDBMap(TDicomQueryDB& db) : TBaseDatasetDBMap(db) {
  InstanceDataset = CreateMapRow(db, "dicominstan");
  PatientDataset = CreateMapRow(db, "patients");
  SeriesDataset = CreateMapRow(db, "dicomseries");
  StudyDataset = CreateMapRow(db, "study");
}

bool TPacsDatasetDBMap::DatasetToDB(TDicomDataset& dataset) {
  return DicomSetToDBSet(dataset, *PatientDataset) && DicomSetToDBSet(dataset, *StudyDataset) &&
         DicomSetToDBSet(dataset, *SeriesDataset) && DicomSetToDBSet(dataset, *InstanceDataset);
}

void TPacsDatasetDBMap::GetColumnName(std::string& name, const std::string& tagPath, bool qualified,
                                      TQRLevel level) {
  std::string column = TagPathToFieldName(tagPath);
  std::string alias;
  if (HasColumn(*PatientDataset, column))
    alias = "p.";
  else if (HasColumn(*StudyDataset, column) && level != qrlPatient)
    alias = "st.";
  else if (HasColumn(*SeriesDataset, column) && (level == qrlSeries || level == qrlObjectInstance || level == qrlNone))
    alias = "se.";
  else if (HasColumn(*InstanceDataset, column) && (level == qrlObjectInstance || level == qrlNone))
    alias = "i.";
  if (alias.empty()) {
    name.clear();
    return;
  }
  name = qualified ? alias + column : column;
}

std::vector<uint32_t> TPacsDatasetDBMap::LevelTags(TQRLevel level) const {
  std::vector<const TRepDataset*> rows = {PatientDataset.get()};
  if (level != qrlPatient) rows.push_back(StudyDataset.get());
  if (level == qrlSeries || level == qrlObjectInstance) rows.push_back(SeriesDataset.get());
  if (level == qrlObjectInstance) rows.push_back(InstanceDataset.get());
  std::vector<uint32_t> tags;
  for (const TRepDataset* row : rows)
    for (size_t i = 0; i < row->Count(); ++i) {
      const std::string path = FieldNameToTagPath(row->GetItem(i).Name);
      if (path.size() != 8 || !IsHexString(path)) continue;  // no attribute, or one inside a sequence
      const uint32_t tag = HexToTag(path);
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
  return tags;
}

int32_t TPacsDatasetDBMap::ColumnLength(const std::string& column) const {
  const std::string alias = LowerCase(column.substr(0, column.find('.')));
  const TRepDataset* row = alias == "p"                   ? PatientDataset.get()
                           : alias == "st"                ? StudyDataset.get()
                           : alias == "se" || alias == "ser" ? SeriesDataset.get()
                           : alias == "i" || alias == "ins"  ? InstanceDataset.get()
                                                             : nullptr;
  return row ? RowColumnLength(*row, column) : 0;
}

void TPacsDatasetDBMap::ResetCounters() {
  auto zero = [](TRepDataset& row, const char* name) {
    if (TRepDataItem* item = row.FieldByName(name)) item->SetAsInteger(0);
  };
  for (const char* n : {"dcm201200", "dcm201202", "dcm201204"}) zero(*PatientDataset, n);
  for (const char* n : {"dcm201206", "dcm201208"}) zero(*StudyDataset, n);
  zero(*SeriesDataset, "dcm201209");
}

std::string PacsAccessRulesCondition(const std::vector<std::string>& rules, int joinedDepth) {
  int depth = 0;
  const std::string joined = JoinedAccessRules(rules, depth);
  // A rule on a table the statement does not join (a series rule in a patient or study
  // find) holds for a row when it holds for one of the row's objects.
  return PlaceBelowJoins(joined, depth, joinedDepth);
}

// ---------------------------------------------------------------------------

TDicomDBQuery::TDicomDBQuery() = default;
TDicomDBQuery::~TDicomDBQuery() = default;

std::string TDicomDBQuery::PlaceAtDepth(const std::string& condition, int depth) const {
  return PlaceBelowJoins(condition, depth, JoinedDepth());
}

int TDicomDBQuery::JoinedDepth() const { return retrieveType_ == qrFind ? LevelDepth(level_) : 3; }

std::string TDicomDBQuery::PlaceCondition(const std::string& condition, const std::string& column) {
  return PlaceAtDepth(condition, AliasDepth(column));
}

void TDicomDBQuery::BuildSQLStatment(TDicomDataset& identifier, TQueryRetrieveType retrieveType, TQRLevel level,
                                     const std::vector<std::string>& accessRules, bool fullRead, std::string& sql,
                                     TQueryParams& params, int rowCap) {
  level_ = level;
  retrieveType_ = retrieveType;
  if (!map_) {
    map_ = std::make_unique<TPacsDatasetDBMap>(*DB);
    DatasetDBMap = map_.get();
  }
  if (Limit != -1) rowCap = Limit;
  std::vector<std::string> conditions;
  // An exact Patient ID (with its issuer, when given) names a patient by the row's
  // own identifier or by any identifier the map files under it; both are looked up
  // below, before the statement. A wild card Patient ID is matched on the column alone: the map
  // holds exact identifiers only.
  TDataElement* patientID = identifier.FindElement(tagPatientID);
  const bool patientIDWildcard = patientID != nullptr && GetMatchingType(*patientID) == qmWildCard;
  if (patientID != nullptr && (patientID->GetCount() == 0 || patientIDWildcard)) patientID = nullptr;
  // Modalities in Study as the only key: the series of those modalities are found
  // through the modality index and lead to their studies. Probing the series of each
  // study would read every study for a rare modality. Beside other keys, their
  // indexes find the studies, and each study's series are probed instead.
  std::string modalityJoin;
  // A restricted user's study matches and summarises only the objects the rules let
  // through: a study is found by the modality of a series the user may see.
  const TVisibleBelow visible(accessRules, !fullRead && !accessRules.empty());
  TDataElement* modalities = identifier.FindElement(tagModalitiesInStudy);
  if (modalities != nullptr && (retrieveType != qrFind || level != qrlPatient) && !visible.BelowStudy() &&
      OnlyMatchingKey(identifier, tagModalitiesInStudy)) {
    // The join comes before every other placeholder of the statement.
    std::string match = AnyValueCondition("ser.dcm080060", *modalities, params);
    if (!match.empty())
      modalityJoin = "inner join (select distinct ser.dcm20000D from DICOMSERIES ser where " + match +
                     ") mis on (mis.dcm20000D = st.dcm20000D) ";
  }
  TArrayOfPatientID ids = patientIDWildcard ? TArrayOfPatientID{} : GetPatientIDList(identifier);
  std::string patientJoin;
  if (!ids.empty()) {
    std::string noPatient;
    patientJoin = PatientKeyJoin(identifier, ids, patientID != nullptr, params, noPatient);
    if (!noPatient.empty()) conditions.push_back(noPatient);
  }
  for (int i = 0; i < identifier.GetCount(); ++i) {
    TDataElement* element = identifier.GetElement(i);
    uint32_t tag = element->GetTag();
    if (element->GetCount() == 0 || tag == tagSpecificCharacterSet || tag == tagQueryRetrieveLevel) continue;
    if (patientID != nullptr && (tag == tagPatientID || tag == tagIssuerOfPatientID)) continue;
    if (tag == tagModalitiesInStudy && !modalityJoin.empty()) continue;
    std::string condition;
    if (tag == tagServerPatID) {
      condition = "(" + EqualsCondition("p.id", element->GetAsString(0), params) + ")";
    } else if (tag == tagModalitiesInStudy && visible.BelowStudy()) {
      std::string match = AnyValueCondition("se.dcm080060", *element, params);
      if (!match.empty()) condition = PlaceAtDepth(visible.StudyHas(match, 2), 1);
    } else if (tag == tagModalitiesInStudy) {
      std::string match = AnyValueCondition("ser.dcm080060", *element, params);
      if (!match.empty())
        condition = PlaceAtDepth(
            "EXISTS (select * from DICOMSERIES ser where ser.dcm20000D = st.dcm20000D and " + match + ")", 1);
    } else if (tag == tagSOPClassesInStudy && visible.BelowStudy()) {
      std::string match = AnyValueCondition("i.DCM080016", *element, params);
      if (!match.empty()) condition = PlaceAtDepth(visible.StudyHas(match, 3), 1);
    } else if (tag == tagSOPClassesInStudy) {
      std::string match = AnyValueCondition("ins.DCM080016", *element, params);
      if (!match.empty())
        condition = PlaceAtDepth("EXISTS (select * from DICOMINSTAN ins inner join DICOMSERIES ser on (ins.DCM20000E = "
                                 "ser.DCM20000E) where ser.dcm20000D = st.dcm20000D and " + match + ")",
                                 1);
    } else {
      GetElementCondition(condition, *element, "", params);
    }
    if (!condition.empty()) conditions.push_back(condition);
  }
  if (!fullRead && !accessRules.empty()) {
    conditions.push_back(PacsAccessRulesCondition(accessRules, JoinedDepth()));
  }

  if (retrieveType == qrFind) {
    ColumnIndexMap.clear();
    std::vector<std::string> paths;
    GetTagPaths(identifier, paths,
                {tagSpecificCharacterSet, tagQueryRetrieveLevel, tagPatientID, tagIssuerOfPatientID,
                 tagOtherPatientIDs, tagOtherPatientIDsSequence, tagServerPatID});
    // The identifiers a patient's rows report come from the identifier map once per
    // patient of the result (LoadPatientIDLists), not once per row of the statement.
    std::string columns = "p.id";
    int position = 1;
    for (const std::string& path : paths) {
      // A restricted user's summaries of related objects count what the user sees.
      std::string column = VisibleSummaryColumn(visible, path, level);
      if (!column.empty()) {
      } else if (level != qrlPatient && path == "00080061") {
        column = "(SELECT List(DISTINCT ser.dcm080060, '\\') from DICOMSERIES ser where ser.dcm20000D = "
                 "st.dcm20000D) as dcm080061";
      } else if (level != qrlPatient && path == "00080062") {
        column = "(SELECT List(DISTINCT ins.dcm080016, '\\') FROM DICOMINSTAN ins inner join DICOMSERIES ser on "
                 "(ins.dcm20000E = ser.dcm20000E) where ser.dcm20000D = st.dcm20000D) as dcm080062 ";
      } else {
        map_->GetColumnName(column, path, true, level);
      }
      if (column.empty()) {
        ServerLog().Debug("[PacsDicomToDB] TDicomDBQuery.BuildSQLStatment - Dicom element \"" + path +
                          "\" is not supported by the query level \"" + std::string(QRLevelNames[level]) +
                          "\" or not a database field.");
        continue;
      }
      columns += ", " + column;
      ColumnIndexMap[path] = position++;
    }
    sql = "SELECT FIRST " + std::to_string(rowCap) + " ";
    if (Offset != -1) sql += "SKIP " + std::to_string(Offset) + " ";
    sql += columns + " " + FindFrom(level) + modalityJoin + patientJoin;
  } else {
    sql = kMoveSelect + MoveFrom(level) + modalityJoin + patientJoin;
    if (orderBy_.empty()) orderBy_ = "se.dcm080021 desc, se.dcm080031 desc";
  }
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? "where " : " and ") + conditions[i];
  sql += OrderByClause();
}

std::unique_ptr<TDicomDataset> TDicomDBQuery::PrepareIdentifier(TDicomDataset& identifier) {
  identifier.SetDateTimeRangeMatching(true);
  auto copy = std::make_unique<TDicomDataset>();
  copy->Assign(identifier, dsaReplace);
  copy->SetDateTimeRangeMatching(true);
  ConvertDatasetToUTF8(*copy);
  return copy;
}

namespace {
std::string ParamsText(const TQueryParams& params) {
  std::string text;
  for (const std::string& p : params) text += p + "\n";
  return text;
}
}  // namespace

std::unique_ptr<TDatasetList> TDicomDBQuery::FindDicom(TDicomQueryDB& db, TDicomDataset& identifier, int /*ignored*/,
                                                       TQRLevel level, const std::string& retrieveAETitle,
                                                       const std::string& /*userID*/,
                                                       const std::vector<std::string>& accessRules, bool fullRead,
                                                       int rowCap) {
  DB = &db;
  RetrieveAETitle = retrieveAETitle;
  map_ = std::make_unique<TPacsDatasetDBMap>(db);
  DatasetDBMap = map_.get();
  auto list = std::make_unique<TDatasetList>();
  if (level == qrlNone) return list;
  auto copy = PrepareIdentifier(identifier);
  std::string sql;
  TQueryParams params;
  BuildSQLStatment(*copy, qrFind, level, accessRules, fullRead, sql, params, rowCap);
  ServerLog().Debug("[PacsDicomToDB] TDicomDBQuery.FindDicom - SQL: " + sql + "; Params: " + ParamsText(params) + ".");
  auto rows = db.SelectDatasets(sql, params, Limit != -1 ? Limit : rowCap);
  FillResultDatasets(identifier, *rows, level, *list);
  DatasetDBMap = nullptr;
  map_.reset();
  return list;
}

std::unique_ptr<TBaseDataList> TDicomDBQuery::FindDB(TDicomQueryDB& db, TDicomDataset& identifier,
                                                     TQueryRetrieveType retrieveType, TQRLevel level,
                                                     const std::string& /*userID*/,
                                                     const std::vector<std::string>& accessRules, bool fullRead,
                                                     int rowCap) {
  DB = &db;
  map_ = std::make_unique<TPacsDatasetDBMap>(db);
  DatasetDBMap = map_.get();
  if (level == qrlNone) return std::make_unique<TBaseDataList>();
  // Retrieve identifiers match in UTF-8 like find identifiers.
  auto copy = PrepareIdentifier(identifier);
  std::string sql;
  TQueryParams params;
  BuildSQLStatment(*copy, retrieveType, level, accessRules, fullRead, sql, params, rowCap);
  ServerLog().Debug("[PacsDicomToDB] TDicomDBQuery.FindDB - SQL: " + sql + "; Params: " + ParamsText(params) + ".");
  auto rows = db.SelectDatasets(sql, params, Limit != -1 && retrieveType == qrFind ? Limit : rowCap);
  DatasetDBMap = nullptr;
  map_.reset();
  return rows;
}

int64_t TDicomDBQuery::CountDB(TDicomQueryDB& db, TDicomDataset& identifier, TQueryRetrieveType retrieveType,
                               TQRLevel level, const std::vector<std::string>& accessRules, bool fullRead) {
  if (level == qrlNone) return 0;
  DB = &db;
  map_ = std::make_unique<TPacsDatasetDBMap>(db);
  DatasetDBMap = map_.get();
  auto copy = PrepareIdentifier(identifier);
  if (retrieveType == qrFind) {
    // Return keys change no count; a find's select list would compute their columns
    // (some of them sub-selects) for every match.
    for (int i = copy->GetCount() - 1; i >= 0; --i)
      if (copy->GetElement(i)->GetCount() == 0) copy->RemoveElement(copy->GetElement(i));
  }
  std::string sql;
  TQueryParams params;
  // Every match counts: neither the find's cap nor the page a request asked for.
  const int limit = Limit, offset = Offset;
  Limit = Offset = -1;
  try {
    BuildSQLStatment(*copy, retrieveType, level, accessRules, fullRead, sql, params, INT_MAX);
  } catch (...) {
    Limit = limit;
    Offset = offset;
    throw;
  }
  Limit = limit;
  Offset = offset;
  DatasetDBMap = nullptr;
  map_.reset();
  // The order does not change a count.
  const std::string order = OrderByClause();
  if (!order.empty() && EndsWith(sql, order)) sql.resize(sql.size() - order.size());
  auto rows = db.SelectDatasets("select count(*) from (" + sql + ")", params, 1);
  if (rows->Count() == 0 || rows->GetItem(0).Count() == 0) return 0;
  return ParseInt64(rows->GetItem(0).GetItem(0).GetAsString()).value_or(0);
}

namespace {
// Keys whose values come from the identifier map.
bool AsksForPatientIDs(TDicomDataset& identifier) {
  for (uint32_t tag : {tagPatientID, tagIssuerOfPatientID, tagOtherPatientIDs, tagOtherPatientIDsSequence})
    if (identifier.FindElement(tag) != nullptr) return true;
  return false;
}
}  // namespace

void TDicomDBQuery::LoadPatientIDLists(TBaseDataList& rows) {
  patientIDLists_.clear();
  std::vector<std::string> patients;
  for (size_t r = 0; r < rows.Count(); ++r) {
    const std::string id = rows.GetItem(r).GetItem(0).GetAsString();
    if (patientIDLists_.emplace(id, std::string()).second) patients.push_back(id);
  }
  // A few statements for the whole result, each for a batch of patients; a patient's
  // own identifier comes first, then its other rows in the map's index order, and only
  // the first kMaxListedPatientIDs are kept.
  constexpr size_t kPatientsPerRead = 100;
  std::map<std::string, TPatientIDOrder> listed;
  for (size_t from = 0; from < patients.size(); from += kPatientsPerRead) {
    TQueryParams params;
    std::string marks;
    for (size_t k = from; k < std::min(patients.size(), from + kPatientsPerRead); ++k)
      marks += (marks.empty() ? "" : ", ") + AddQueryParam(params, patients[k]);
    auto map = DB->SelectDatasets("select pi.SERVERPATID, pi.DICOMHL7PATIENTID, coalesce(pi.DICOMHL7ISSUER, ''), "
                                  "p.DCM100020, coalesce(p.DCM100021, '') from PATIENTIDMAP pi "
                                  "join PATIENTS p on p.ID = pi.SERVERPATID where pi.SERVERPATID in (" + marks + ")",
                                  params, INT32_MAX);
    for (size_t i = 0; i < map->Count(); ++i) {
      TBaseDataset& row = map->GetItem(i);
      if (row.Count() < 5) continue;
      const std::string patient = row.GetItem(0).GetAsString();
      auto it = listed.find(patient);
      if (it == listed.end())
        it = listed.emplace(patient, TPatientIDOrder(row.GetItem(3).GetAsString(), row.GetItem(4).GetAsString(),
                                                     kMaxListedPatientIDs))
                 .first;
      it->second.Add({row.GetItem(1).GetAsString(), row.GetItem(2).GetAsString()});
    }
  }
  for (const auto& [patient, order] : listed) {
    std::string& text = patientIDLists_[patient];
    for (const TDICOMPatID& id : order.Take())
      text += (text.empty() ? "" : "\\") + id.PatientID + "\\" +
              (id.IssuerOfPatientID.empty() ? std::string("_") : id.IssuerOfPatientID);
  }
}

void TDicomDBQuery::FillResultDatasets(TDicomDataset& identifier, TBaseDataList& rows, TQRLevel level,
                                       TDatasetList& list) {
  const bool withPatientIDs = AsksForPatientIDs(identifier);
  if (withPatientIDs) LoadPatientIDLists(rows);
  static const std::string kNone;
  TDicomDataset templ;
  templ.SetSorted(false);
  templ.Assign(identifier, dsaStructureOnlyNoValues);
  for (size_t r = 0; r < rows.Count(); ++r) {
    TBaseDataset& row = rows.GetItem(r);
    auto result = std::make_unique<TDicomDataset>();
    result->SetSorted(false);
    for (int i = 0; i < templ.GetCount(); ++i) result->AddElement(templ.GetElement(i)->Clone());
    FillResultDicomDataset("", *result, row, identifier,
                           withPatientIDs ? patientIDLists_[row.GetItem(0).GetAsString()] : kNone);
    auto setText = [&](uint32_t tag, const std::string& value) {
      if (TDataElement* e = result->FindElement(tag)) {
        e->Clear();
        e->AddString(value);
      }
    };
    setText(tagQueryRetrieveLevel, std::string(QRLevelNames[level]));
    setText(tagRetrieveAETitle, RetrieveAETitle);
    setText(tagServerPatID, row.GetItem(0).GetAsString());
    setText(tagInstanceAvailability, "ONLINE");
    result->SetSorted(true);
    if (result->FindElement(tagSpecificCharacterSet) == nullptr) result->AddNewElement(tagSpecificCharacterSet);
    setText(tagSpecificCharacterSet, "ISO_IR 192");
    EncodeAnswer(*result, identifier);
    list.Add(std::move(result));
  }
  patientIDLists_.clear();
}

void FillPatientIDs(TDataElement& element, const std::string& allids) {
  if (allids.empty()) return;
  std::vector<std::string> parts = Split(allids, '\\');
  size_t pairs = parts.size() / 2;
  if (pairs == 0) return;
  auto issuer = [&](size_t k) { return StartsWith(parts[2 * k + 1], "_") ? std::string() : parts[2 * k + 1]; };
  switch (element.GetTag()) {
    case tagPatientID:
      element.Clear();
      element.AddString(parts[0]);
      break;
    case tagIssuerOfPatientID:
      element.Clear();
      if (!issuer(0).empty()) element.AddString(issuer(0));
      break;
    case tagOtherPatientIDs:
      element.Clear();
      for (size_t k = 1; k < pairs; ++k) element.AddString(parts[2 * k]);
      break;
    case tagOtherPatientIDsSequence: {
      auto& seq = dynamic_cast<TSequenceDataElement&>(element);
      for (size_t k = 1; k < pairs; ++k) {
        while (seq.Items.size() < k) seq.AddItem(new TDicomDataset());
        TDicomDataset& item = *seq.Items[k - 1];
        TDataElement* id = item.FindElement(tagPatientID);
        if (id == nullptr) id = item.AddNewElement(tagPatientID);
        id->Clear();
        id->AddString(parts[2 * k]);
        if (!issuer(k).empty()) {
          TDataElement* is = item.FindElement(tagIssuerOfPatientID);
          if (is == nullptr) is = item.AddNewElement(tagIssuerOfPatientID);
          is->Clear();
          is->AddString(issuer(k));
        }
      }
      break;
    }
    default:
      break;
  }
}

void TDicomDBQuery::FillResultDicomDataset(const std::string& prefix, TDicomDataset& result, TBaseDataset& row,
                                           TDicomDataset& identifier, const std::string& allids) {
  for (int i = 0; i < identifier.GetCount(); ++i) {
    TDataElement* key = identifier.GetElement(i);
    uint32_t tag = key->GetTag();
    if (tag == tagSpecificCharacterSet || tag == tagQueryRetrieveLevel) continue;
    TDataElement* target = result.FindElement(tag);
    if (target == nullptr) continue;
    std::string path = prefix + TagToHex(tag);
    std::string fieldName;
    try {
      if (tag == tagOtherPatientIDsSequence) {
        FillPatientIDs(*target, allids);
        continue;
      }
      if (auto* seq = dynamic_cast<TSequenceDataElement*>(target)) {
        // One item, filled from the row after the identifier's item; a sequence key
        // without an item comes back empty.
        auto* keySeq = dynamic_cast<TSequenceDataElement*>(key);
        if (keySeq != nullptr && !keySeq->Items.empty()) {
          if (seq->Items.empty()) seq->AddItem(new TDicomDataset());
          FillResultDicomDataset(path + "_", *seq->Items.front(), row, *keySeq->Items.front(), allids);
        }
        continue;
      }
      auto found = ColumnIndexMap.find(path);
      if (found != ColumnIndexMap.end()) {
        TRepDataItem& item = row.GetItem(static_cast<size_t>(found->second));
        fieldName = item.Name;
        if (!item.HasValue) continue;
        switch (item.DataType) {
          case ftInteger: target->AddInteger(item.GetAsInteger()); break;
          case ftFloat: target->AddFloat(item.GetAsFloat()); break;
          case ftDateTime: target->AddDateTime(item.GetAsDateTime()); break;
          default:
            for (const std::string& v : Split(item.GetAsString(), '\\')) target->AddString(v);
            break;
        }
      } else if (tag == tagPatientID || tag == tagIssuerOfPatientID || tag == tagOtherPatientIDs) {
        FillPatientIDs(*target, allids);
      }
    } catch (const std::exception& e) {
      std::string msg = std::string("[PacsDicomToDB] TDicomDBBasicFind.FillResultDicomDataset: Exception: ") + e.what();
      if (!fieldName.empty()) msg += "[PacsDicomToDB] TDicomDBBasicFind.FillResultDicomDataset: Fieldname: " + fieldName;
      ServerLog().Warning(msg);
    }
  }
}

}  // namespace vexo
