#include "db/ReplicatedJoins.h"

#include <algorithm>
#include <sstream>

#include "base/Crypto.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

constexpr const char* kRecordName = "joinedpatients";
// A recorded move of series files: this prefix and a digest of its two folders (the
// names have 32 characters at most), the folders in DATA, a line each.
constexpr const char* kMovePrefix = "joinmove:";
// A record is newer than another when its stamp is more than this later (clocks of two
// servers agree that closely).
constexpr TDateTime kOneSecond = 1.0 / 86400;
// A chain of patients that went, each into the next, is followed this far at most.
constexpr int kLongestChain = 64;

bool HasColumn(const TDBTableStructure& table, const std::string& column) {
  return std::any_of(table.Fields.begin(), table.Fields.end(),
                     [&](const TDBFieldDef& f) { return SameText(f.Name, column); });
}

std::string Text(const TBaseDataset& row, const std::string& column) {
  const TRepDataItem* item = row.FieldByName(column);
  return item == nullptr || !item->HasValue ? std::string() : item->GetAsString();
}

// The text values of the statement's rows, one vector per row.
std::vector<std::vector<std::string>> Read(TDBConnectionPair& pair, const std::string& sql,
                                           const std::vector<std::string>& params) {
  TFbQuery& query = pair.Statement(pair.Transaction, sql);
  for (size_t i = 0; i < params.size(); ++i) query.SetParam(i, TFbValue::String(params[i]));
  std::vector<std::vector<std::string>> rows;
  for (query.Open(); !query.Eof(); query.Next()) {
    std::vector<std::string> row;
    for (size_t c = 0; c < query.FieldCount(); ++c) row.push_back(query.IsNull(c) ? std::string() : query.AsString(c));
    rows.push_back(std::move(row));
  }
  query.Close();
  return rows;
}

void Run(TDBConnectionPair& pair, const std::string& sql, const std::vector<std::string>& params) {
  TFbQuery& query = pair.Statement(pair.Transaction, sql);
  for (size_t i = 0; i < params.size(); ++i) query.SetParam(i, TFbValue::String(params[i]));
  query.ExecSQL();
}

// A transaction of its own that failed: rolled back, its error left to the caller's.
void AbandonTransaction(TDBConnectionPair& pair) {
  try {
    if (pair.Transaction.Active()) pair.Transaction.Rollback();
  } catch (...) {
  }
}

std::string MoveRecordName(const std::string& from, const std::string& to) {
  return kMovePrefix + SHA1Hex(from + "\n" + to).substr(0, 32 - std::char_traits<char>::length(kMovePrefix));
}

// The counters of a patient, a study and a series, counted from the rows below them as
// the counting of a new row counts them (every parameter is the row's key).
constexpr const char* kCountPatient =
    "update PATIENTS set DCM201200 = (select count(*) from STUDY st where st.SERVERPATID = :P1), "
    "DCM201202 = (select count(*) from STUDY st join DICOMSERIES se on se.DCM20000D = st.DCM20000D || '' "
    "where st.SERVERPATID = :P2), "
    "DCM201204 = (select count(*) from STUDY st join DICOMSERIES se on se.DCM20000D = st.DCM20000D || '' "
    "join DICOMINSTAN i on i.DCM20000E = se.DCM20000E || '' where st.SERVERPATID = :P3) where ID = :P4";
constexpr const char* kCountStudy =
    "update STUDY set DCM201206 = (select count(*) from DICOMSERIES se where se.DCM20000D = :S1), "
    "DCM201208 = (select count(*) from DICOMSERIES se join DICOMINSTAN i on i.DCM20000E = se.DCM20000E || '' "
    "where se.DCM20000D = :S2) where DCM20000D = :S3";
constexpr const char* kCountSeries =
    "update DICOMSERIES set DCM201209 = (select count(*) from DICOMINSTAN i where i.DCM20000E = :E1) "
    "where DCM20000E = :E2";

}  // namespace

std::vector<std::pair<std::string, std::string>> RecordedFolderMoves(TCustomLocalDatabase& db) {
  std::vector<std::pair<std::string, std::string>> moves;
  TPooledConnection pair(db.Pool());
  try {
    pair->Transaction.Start();
    for (const auto& row :
         Read(*pair, "select DATA from SYS_LOCAL_STORAGE where NAME starting with :P order by NAME", {kMovePrefix})) {
      const size_t end = row[0].find('\n');
      if (end != std::string::npos && end > 0 && end + 1 < row[0].size())
        moves.emplace_back(row[0].substr(0, end), row[0].substr(end + 1));
    }
    pair->Transaction.Commit();
  } catch (...) {
    AbandonTransaction(*pair);
    throw;
  }
  pair.MarkHealthy();
  return moves;
}

void ForgetFolderMove(TCustomLocalDatabase& db, const std::string& from, const std::string& to) {
  TPooledConnection pair(db.Pool());
  try {
    pair->Transaction.Start();
    Run(*pair, "delete from SYS_LOCAL_STORAGE where NAME = :N", {MoveRecordName(from, to)});
    pair->Transaction.Commit();
  } catch (...) {
    AbandonTransaction(*pair);
    throw;
  }
  pair.MarkHealthy();
}

bool JoinsHeldRows(const TDBTableStructure& table) {
  for (const char* name : {"PATIENTS", "PATIENTIDMAP", "STUDY", "DICOMSERIES", "DICOMINSTAN"})
    if (table.Name() == name) return true;
  return false;
}

bool JoinsPeerRows(const TDBTableStructure& table) { return JoinsHeldRows(table) || HasColumn(table, "SERVERPATID"); }

TRowJoiner::TRowJoiner(const TCustomLocalDatabase& db, TDBConnectionPair& pair) : db_(db), pair_(pair) {}

void TRowJoiner::ReadRecord() {
  if (recordRead_) return;
  recordRead_ = true;
  auto rows = Read(pair_, "select DATA from SYS_LOCAL_STORAGE where NAME = :N", {kRecordName});
  if (rows.empty()) return;
  std::istringstream in(rows[0][0]);
  std::string from, to;
  while (in >> from >> to) went_[from] = to;
}

std::string TRowJoiner::KeptPatient(const std::string& id) {
  ReadRecord();
  std::string kept = id;
  for (int step = 0; step < kLongestChain; ++step) {
    auto it = went_.find(kept);
    if (it == went_.end()) break;
    kept = it->second;
  }
  return kept;
}

bool TRowJoiner::PatientHeld(const std::string& id) {
  return !id.empty() && !Read(pair_, "select ID from PATIENTS where ID = :ID", {id}).empty();
}

void TRowJoiner::DeleteRow(const std::string& table, const std::string& id, const std::string& hash) {
  Run(pair_, "delete from " + table + " where ID = :ID", {id});
  changes_.push_back({table, id, hash, std::string()});
}

std::vector<std::unique_ptr<TRepDataset>> TRowJoiner::ReadRows(const TDBTableStructure& table,
                                                                const std::string& column, const std::string& value) {
  TFbQuery& query =
      pair_.Statement(pair_.Transaction, "select * from " + table.Name() + " where " + column + " = :V");
  query.SetParam(0, TFbValue::String(value));
  std::vector<std::unique_ptr<TRepDataset>> rows;
  for (query.Open(); !query.Eof(); query.Next()) {
    auto row = std::make_unique<TRepDataset>(table);
    for (size_t c = 0; c < row->Count() && c < query.FieldCount(); ++c) SetRepItemFromQuery(row->GetItem(c), query, c);
    rows.push_back(std::move(row));
  }
  query.Close();
  return rows;
}

void TRowJoiner::TakeNewerDetails(const std::string& kept, const TBaseDataset& other, TDateTime margin) {
  const TDBTableStructure* table = db_.FindTable("PATIENTS");
  if (!table) return;
  auto rows = ReadRows(*table, "ID", kept);
  if (rows.empty() || !other.GetItem(2).HasValue) return;
  const TBaseDataset& held = *rows[0];
  // Stamps closer than the margin leave the kept record as it is, on every server alike.
  if (held.GetItem(2).HasValue && other.GetItem(2).GetAsDateTime() <= held.GetItem(2).GetAsDateTime() + margin)
    return;
  // The other record's values and stamp under the kept identifier. The hash covers
  // neither the identifier nor the hash, so the other's hash is the row's: the server
  // that takes the same record from a pushed row makes the same.
  auto row = TRepDataset::CreateCopy(other);
  row->GetItem(0).SetAsString(kept);
  UpdateRowInTransaction(pair_, table->Name(), *row);
  changes_.push_back({table->Name(), kept, held.GetItem(1).GetAsString(), row->GetItem(1).GetAsString()});
  patients_.insert(kept);
  notes_.push_back("[LocalDatabase] Replication gave the patient PATIENTS " + kept +
                   " the newer details of its other record " + other.GetItem(0).GetAsString() + ".");
}

void TRowJoiner::RenamePatient(const TDBTableStructure& table, const std::string& from, const std::string& to) {
  std::vector<std::unique_ptr<TRepDataset>> rows = ReadRows(table, "SERVERPATID", from);
  for (auto& row : rows) {
    const std::string oldHash = row->GetItem(1).GetAsString();
    row->FieldByName("SERVERPATID")->SetAsString(to);
    // The time stamp stays: the peer that renames its copy of the row makes the same hash.
    row->UpdateHash();
    const std::string id = row->GetItem(0).GetAsString(), newHash = row->GetItem(1).GetAsString();
    Run(pair_, "update " + table.Name() + " set SERVERPATID = :P, HASH = :H where ID = :ID", {to, newHash, id});
    changes_.push_back({table.Name(), id, oldHash, newHash});
  }
  if (table.Name() == "STUDY" && !rows.empty()) patients_.insert(to);
}

std::vector<std::pair<std::string, std::string>> TRowJoiner::JoinRowsOfKey(const std::string& table,
                                                                          const std::string& column,
                                                                          const std::string& value,
                                                                          const std::string& series) {
  std::vector<std::pair<std::string, std::string>> folders;
  if (value.empty()) return folders;
  const bool study = table == "STUDY", ofSeries = table == "DICOMSERIES";
  // An instance is one object of one series: rows of its SOP Instance UID in another
  // series are no rows of it.
  auto rows = Read(pair_,
                   "select ID, HASH" + std::string(study ? ", SERVERPATID" : ofSeries ? ", URLPATH" : "") + " from " +
                       table + " where " + column + " = :V" + (series.empty() ? "" : " and DCM20000E = :E"),
                   series.empty() ? std::vector<std::string>{value} : std::vector<std::string>{value, series});
  if (rows.size() < 2) return folders;
  std::sort(rows.begin(), rows.end());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (study) patients_.insert(rows[i][2]);
    if (i == 0) continue;
    notes_.push_back("[LocalDatabase] Replication joined two rows of the " +
                     std::string(study ? "study " : ofSeries ? "series " : "instance ") + value + ": " + table + " " +
                     rows[i][0] + " went, " + rows[0][0] + " is kept.");
    DeleteRow(table, rows[i][0], rows[i][1]);
    if (ofSeries && !rows[i][2].empty() && !rows[0][2].empty() && rows[i][2] != rows[0][2]) {
      folders.emplace_back(rows[i][2], rows[0][2]);
      WriteLocalRecord(MoveRecordName(rows[i][2], rows[0][2]), rows[i][2] + "\n" + rows[0][2]);
    }
  }
  return folders;
}

void TRowJoiner::JoinPatient(const std::string& id, const std::string& patientID, const std::string& issuer) {
  std::set<std::string> same{id};
  const std::string kept = KeptPatient(id);
  if (kept != id) same.insert(kept);
  // Only the patients' own identifiers are compared: each server then finds the same
  // patients one, whichever of the two rows it held first. (A patient's mapped
  // identifiers reach a peer after its row, or not at all before its next comparison.)
  if (!patientID.empty())
    for (const auto& r : Read(pair_, "select ID from PATIENTS where DCM100020 = :I and coalesce(DCM100021, '') = :S",
                              {patientID, issuer}))
      same.insert(r[0]);
  std::vector<std::string> held;
  for (const std::string& p : same)
    if (PatientHeld(p)) held.push_back(p);  // in order: the first is the smallest
  for (size_t i = 1; i < held.size(); ++i) MovePatient(held[i], held[0]);
}

void TRowJoiner::MovePatient(const std::string& from, const std::string& to) {
  notes_.push_back("[LocalDatabase] Replication joined two patients of one Patient ID and issuer: PATIENTS " + from +
                   " went, its rows belong to " + to + ".");
  for (const auto& table : db_.Structure().Tables)
    if (table->Name() != "PATIENTS" && HasColumn(*table, "SERVERPATID")) RenamePatient(*table, from, to);
  // The patient kept has the newer of the two records (an update answered on either
  // server stays), whichever row is kept: newer by more than a second, as a comparison
  // takes a peer's row, so that the server that joins later and the comparisons between
  // the two end alike.
  if (const TDBTableStructure* patients = db_.FindTable("PATIENTS")) {
    auto went = ReadRows(*patients, "ID", from);
    if (!went.empty()) {
      TakeNewerDetails(to, *went[0], kOneSecond);
      DeleteRow("PATIENTS", from, went[0]->GetItem(1).GetAsString());
    }
  }
  ReadRecord();
  went_[from] = to;
  recordChanged_ = true;
  patients_.erase(from);
  patients_.insert(to);
  DropDoubleMappings(to);
}

void TRowJoiner::DropDoubleMappings(const std::string& patient) {
  auto rows = Read(pair_,
                   "select DICOMHL7PATIENTID, coalesce(DICOMHL7ISSUER, ''), ID, HASH from PATIENTIDMAP "
                   "where SERVERPATID = :P",
                   {patient});
  std::sort(rows.begin(), rows.end());
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i][0] == rows[i - 1][0] && rows[i][1] == rows[i - 1][1]) DeleteRow("PATIENTIDMAP", rows[i][2], rows[i][3]);
}

bool TRowJoiner::JoinedAway(const std::string& table, const TBaseDataset& row) {
  const std::string id = row.GetItem(0).GetAsString();
  if (table == "PATIENTS") {
    const std::string kept = KeptPatient(id);
    if (kept == id) return false;
    // An update of the record that went is one of the patient kept (an A08 answered
    // before the join): the kept one takes it when it is the newer.
    TakeNewerDetails(kept, row, 0);
    return true;
  }
  const char* key = table == "STUDY"         ? "DCM20000D"
                    : table == "DICOMSERIES" ? "DCM20000E"
                    : table == "DICOMINSTAN" ? "DCM080018"
                                             : nullptr;
  if (key) {
    const std::string value = Text(row, key);
    return !value.empty() && !Read(pair_, "select ID from " + table + " where " + key + " = :V", {value}).empty();
  }
  if (table == "PATIENTIDMAP")
    return !Read(pair_,
                 "select ID from PATIENTIDMAP where SERVERPATID = :P and DICOMHL7PATIENTID = :I and "
                 "coalesce(DICOMHL7ISSUER, '') = :S",
                 {KeptPatient(Text(row, "SERVERPATID")), Text(row, "DICOMHL7PATIENTID"), Text(row, "DICOMHL7ISSUER")})
                .empty();
  return false;
}

std::vector<std::pair<std::string, std::string>> TRowJoiner::Written(const std::string& tableName,
                                                                    const TBaseDataset& row, bool inserted) {
  const TDBTableStructure* table = db_.FindTable(tableName);
  if (!table) return {};
  const std::string& name = table->Name();
  const std::string id = row.GetItem(0).GetAsString();
  std::string patient = Text(row, "SERVERPATID");
  if (name != "PATIENTS" && HasColumn(*table, "SERVERPATID") && !patient.empty()) {
    const std::string kept = KeptPatient(patient);
    if (kept != patient && PatientHeld(kept)) {
      RenamePatient(*table, patient, kept);
      patient = kept;
    }
  }
  if (!inserted) return {};
  if (name == "PATIENTS") {
    JoinPatient(id, Text(row, "DCM100020"), Text(row, "DCM100021"));
  } else if (name == "PATIENTIDMAP") {
    DropDoubleMappings(patient);
  } else if (name == "STUDY") {
    studies_.insert(Text(row, "DCM20000D"));
    JoinRowsOfKey(name, "DCM20000D", Text(row, "DCM20000D"));
  } else if (name == "DICOMSERIES") {
    series_.insert(Text(row, "DCM20000E"));
    studies_.insert(Text(row, "DCM20000D"));
    return JoinRowsOfKey(name, "DCM20000E", Text(row, "DCM20000E"));
  } else if (name == "DICOMINSTAN") {
    series_.insert(Text(row, "DCM20000E"));
    JoinRowsOfKey(name, "DCM080018", Text(row, "DCM080018"), Text(row, "DCM20000E"));
  }
  return {};
}

void TRowJoiner::Finish() {
  // Only where a join happened do the counters need counting anew: the counting of new
  // rows and the triggers keep them otherwise.
  if (!changes_.empty()) {
    for (const std::string& uid : series_) {
      if (uid.empty()) continue;
      Run(pair_, kCountSeries, {uid, uid});
      for (const auto& r : Read(pair_, "select DCM20000D from DICOMSERIES where DCM20000E = :E", {uid}))
        studies_.insert(r[0]);
    }
    for (const std::string& uid : studies_) {
      if (uid.empty()) continue;
      Run(pair_, kCountStudy, {uid, uid, uid});
      for (const auto& r : Read(pair_, "select SERVERPATID from STUDY where DCM20000D = :V", {uid}))
        patients_.insert(r[0]);
    }
    for (const std::string& id : patients_)
      if (!id.empty()) Run(pair_, kCountPatient, {id, id, id, id});
  }
  if (!recordChanged_) return;
  std::string text;
  for (const auto& [from, to] : went_) text += from + " " + to + "\n";
  WriteLocalRecord(kRecordName, text);
}

void TRowJoiner::WriteLocalRecord(const std::string& name, const std::string& data) {
  TFbQuery& query = pair_.Statement(
      pair_.Transaction,
      "update or insert into SYS_LOCAL_STORAGE (NAME, LASTUPDATE, DATAVALID, DATA) values (:N, current_timestamp, "
      "'t', :D) matching (NAME)");
  query.SetParam(0, TFbValue::String(name));
  query.SetParam(1, TFbValue::Blob(data));
  query.ExecSQL();
}

}  // namespace vexo
