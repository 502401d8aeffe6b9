#pragma once
// Test-only: the rows of a study (its series and their instances) and of a RIS order
// (the imaging service request, its requested procedures and their scheduled steps)
// as one server holds them, written and deleted as the pages write them (each in one
// write set, a delete children first), and written back under their identifiers as a
// restore of a backup does: for the tests of deletes between replicating servers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/DBInterface.h"

namespace vexo::dbtest {

// Rows named "TABLE id", parents before their children.
using TRowNames = std::vector<std::string>;

// The order with accession number acc of the patient: its request, `procedures`
// requested procedures (acc + "-P" + n; with numberedInOrder n, as a RIS numbers
// the procedures of each order) with `steps` scheduled steps each (the procedure's ID
// + "-S" + n; with numberedInOrder n), added to the set; WriteOrder writes them in one
// set and gives its result.
inline void AddOrderRows(TDBWriteSet& set, TDBInterface& db, const std::string& serverPatID, const std::string& acc,
                         int procedures, int steps, bool numberedInOrder = false) {
  auto row = [&](const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
    auto r = db.CreateDataset(table);
    r->FieldByName("serverpatid")->SetAsString(serverPatID);
    for (const auto& [name, value] : values) r->FieldByName(name)->SetAsString(value);
    set.Insert(table, std::move(r));
  };
  row("IMAGSERVREQU", {{"dcm080050", acc}});
  for (int p = 1; p <= procedures; ++p) {
    const std::string rp = numberedInOrder ? std::to_string(p) : acc + "-P" + std::to_string(p);
    row("REQUESPROCED", {{"dcm080050", acc}, {"dcm401001", rp}});
    for (int s = 1; s <= steps; ++s)
      row("SCHEPROCSTEP",
          {{"dcm080050", acc},
           {"dcm401001", rp},
           {"dcm400100_400009", numberedInOrder ? std::to_string(s) : rp + "-S" + std::to_string(s)}});
  }
}
inline bool WriteOrder(TDBInterface& db, const std::string& serverPatID, const std::string& acc, int procedures,
                       int steps, bool numberedInOrder = false) {
  TDBWriteSet set;
  AddOrderRows(set, db, serverPatID, acc, procedures, steps, numberedInOrder);
  return db.Write(set);
}

// A patient with its Patient ID mapped, in one set as a REST create writes it; its
// identifier ("" when the write failed).
inline std::string WritePatient(TDBInterface& db, const std::string& name, const std::string& patientID) {
  TDBWriteSet set;
  auto row = db.CreateDataset("PATIENTS");
  row->FieldByName("dcm100010")->SetAsString(name);
  row->FieldByName("dcm100020")->SetAsString(patientID);
  const std::string id = set.Insert("PATIENTS", std::move(row));
  db.AddPatientIDMappings(set, id, {{patientID, ""}});
  return db.Write(set) ? id : std::string();
}

// A patient deleted with its identifier map in one set, as the HL7 delete of a patient
// without studies and orders does; Write's result.
inline bool DeletePatient(TDBInterface& db, const std::string& serverPatID) {
  TDBWriteSet set;
  set.Delete("PATIENTS", serverPatID);
  db.DeletePatientIDMappings(set, serverPatID);
  return db.Write(set);
}

// The folder of a series as the store names it.
inline std::string SeriesFolder(const std::string& studyUID, const std::string& seriesUID) {
  return "file:{P:0001}" + studyUID + "/" + seriesUID + "/";
}

// A series with its instances (seriesUID + ".1" ...), and the study row first when
// withStudy, in one set as a store of a new series writes them; the set's result.
inline bool WriteSeries(TDBInterface& db, const std::string& serverPatID, const std::string& studyUID,
                        const std::string& seriesUID, int instances, bool withStudy) {
  TDBWriteSet set;
  if (withStudy) {
    auto study = db.CreateDataset("STUDY");
    study->FieldByName("serverpatid")->SetAsString(serverPatID);
    study->FieldByName("dcm20000D")->SetAsString(studyUID);
    set.Insert("STUDY", std::move(study));
  }
  auto series = db.CreateDataset("DICOMSERIES");
  series->FieldByName("dcm20000D")->SetAsString(studyUID);
  series->FieldByName("dcm20000E")->SetAsString(seriesUID);
  series->FieldByName("urlpath")->SetAsString(SeriesFolder(studyUID, seriesUID));
  set.Insert("DICOMSERIES", std::move(series));
  for (int i = 1; i <= instances; ++i) {
    auto instance = db.CreateDataset("DICOMINSTAN");
    instance->FieldByName("dcm20000E")->SetAsString(seriesUID);
    instance->FieldByName("dcm080018")->SetAsString(seriesUID + "." + std::to_string(i));
    instance->FieldByName("filename")->SetAsString(std::to_string(i) + ".dcm");
    set.Insert("DICOMINSTAN", std::move(instance));
  }
  return db.Write(set);
}

// The row (table, id) with column set to value, written as an edit; Write's result.
inline bool EditRow(TDBInterface& db, const std::string& table, const std::string& id, const std::string& column,
                    const std::string& value) {
  auto row = db.GetDatasetByID(table, id);
  if (!row) return false;
  row->FieldByName(column)->SetAsString(value);
  TDBWriteSet set;
  set.Update(table, std::move(row));
  return db.Write(set);
}

// The rows of a tree of three tables that db holds: the rows of top and of middle whose
// column key is value, and the rows of bottom whose column link is that of one of those
// middle rows; parents first.
inline TRowNames TreeRows(TDBInterface& db, const std::string& value, const std::string& top,
                          const std::string& middle, const std::string& key, const std::string& bottom,
                          const std::string& link) {
  TRowNames names;
  auto add = [&](const std::string& table, const TBaseDataList& rows) {
    for (size_t i = 0; i < rows.Count(); ++i) names.push_back(table + " " + rows.GetItem(i).GetItem(0).GetAsString());
  };
  add(top, *db.SelectDatasets("select id from " + top + " where " + key + " = :0 order by id", {value}, 1000));
  auto parents =
      db.SelectDatasets("select id, " + link + " from " + middle + " where " + key + " = :0 order by id", {value}, 1000);
  add(middle, *parents);
  for (size_t i = 0; i < parents->Count(); ++i)
    add(bottom, *db.SelectDatasets("select id from " + bottom + " where " + link + " = :0 order by id",
                                   {parents->GetItem(i).GetItem(1).GetAsString()}, 100000));
  return names;
}

// The rows of the order with accession number acc that db holds: its requests, its
// procedures and the steps of the order that name their Requested Procedure IDs.
inline TRowNames OrderRows(TDBInterface& db, const std::string& acc) {
  TRowNames names;
  auto add = [&](const std::string& table, const TBaseDataList& rows) {
    for (size_t i = 0; i < rows.Count(); ++i) names.push_back(table + " " + rows.GetItem(i).GetItem(0).GetAsString());
  };
  add("IMAGSERVREQU", *db.SelectDatasets("select id from IMAGSERVREQU where dcm080050 = :0 order by id", {acc}, 1000));
  auto procedures =
      db.SelectDatasets("select id, dcm401001 from REQUESPROCED where dcm080050 = :0 order by id", {acc}, 1000);
  add("REQUESPROCED", *procedures);
  for (size_t i = 0; i < procedures->Count(); ++i)
    add("SCHEPROCSTEP", *db.SelectDatasets("select id from SCHEPROCSTEP where dcm080050 = :0 and dcm401001 = :1 "
                                           "order by id",
                                           {acc, procedures->GetItem(i).GetItem(1).GetAsString()}, 100000));
  return names;
}

// The rows of the study that db holds.
inline TRowNames StudyRows(TDBInterface& db, const std::string& studyUID) {
  return TreeRows(db, studyUID, "STUDY", "DICOMSERIES", "dcm20000D", "DICOMINSTAN", "dcm20000E");
}

// The rows of the patient that db holds: the patient, its identifier map, its studies
// and its orders with what lies below them.
inline TRowNames PatientRows(TDBInterface& db, const std::string& serverPatID) {
  TRowNames names;
  if (db.GetDatasetByID("PATIENTS", serverPatID)) names.push_back("PATIENTS " + serverPatID);
  auto below = [&](const std::string& table, const std::string& key,
                   const std::function<TRowNames(const std::string&)>& tree) {
    auto rows = db.SelectDatasets("select id, " + key + " from " + table + " where serverpatid = :0 order by id",
                                  {serverPatID}, 100000);
    for (size_t i = 0; i < rows->Count(); ++i) {
      if (!tree) {
        names.push_back(table + " " + rows->GetItem(i).GetItem(0).GetAsString());
        continue;
      }
      for (const std::string& name : tree(rows->GetItem(i).GetItem(1).GetAsString())) names.push_back(name);
    }
  };
  below("PATIENTIDMAP", "dicomhl7patientid", nullptr);
  below("STUDY", "dcm20000D", [&](const std::string& uid) { return StudyRows(db, uid); });
  below("IMAGSERVREQU", "dcm080050", [&](const std::string& acc) { return OrderRows(db, acc); });
  return names;
}

// The rows that db holds without the row they belong to: a series without its study, an
// instance without its series, a procedure without its request, a step without its
// procedure, a study, order or identifier map row without its patient.
inline TRowNames OrphanRows(TDBInterface& db) {
  const std::pair<const char*, const char*> checks[] = {
      {"DICOMSERIES", "not exists (select 1 from STUDY p where p.dcm20000D = c.dcm20000D)"},
      {"DICOMINSTAN", "not exists (select 1 from DICOMSERIES p where p.dcm20000E = c.dcm20000E)"},
      {"REQUESPROCED", "not exists (select 1 from IMAGSERVREQU p where p.dcm080050 = c.dcm080050)"},
      {"SCHEPROCSTEP",
       "not exists (select 1 from REQUESPROCED p where p.dcm080050 = c.dcm080050 and p.dcm401001 = c.dcm401001)"},
      {"STUDY", "not exists (select 1 from PATIENTS p where p.id = c.serverpatid)"},
      {"IMAGSERVREQU", "not exists (select 1 from PATIENTS p where p.id = c.serverpatid)"},
      {"PATIENTIDMAP", "not exists (select 1 from PATIENTS p where p.id = c.serverpatid)"},
  };
  TRowNames names;
  for (const auto& [table, condition] : checks) {
    auto rows = db.SelectDatasets(std::string("select c.id from ") + table + " c where " + condition, {}, 100000);
    for (size_t i = 0; i < rows->Count(); ++i) names.push_back(std::string(table) + " " + rows->GetItem(i).GetItem(0).GetAsString());
  }
  return names;
}

inline std::pair<std::string, std::string> SplitRowName(const std::string& name) {
  const size_t space = name.find(' ');
  return {name.substr(0, space), name.substr(space + 1)};
}

// Deletes the rows in one write set, the last named first, as the PACS page deletes a
// study and the RIS page an order; Write's result.
inline bool DeleteRows(TDBInterface& db, const TRowNames& rows) {
  TDBWriteSet set;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const auto [table, id] = SplitRowName(*it);
    set.Delete(table, id);
  }
  return db.Write(set);
}

// The order with accession number acc changed as the worklist broker changes one: its
// rows deleted and a new order written under the same accession number and procedure
// IDs (as WriteOrder writes it), in one set; the set's result.
inline bool ChangeOrder(TDBInterface& db, const std::string& serverPatID, const std::string& acc, int procedures,
                        int steps) {
  TDBWriteSet set;
  const TRowNames old = OrderRows(db, acc);
  for (auto it = old.rbegin(); it != old.rend(); ++it) {
    const auto [table, id] = SplitRowName(*it);
    set.Delete(table, id);
  }
  AddOrderRows(set, db, serverPatID, acc, procedures, steps);
  return db.Write(set);
}

// Copies of the rows as db holds them, for RestoreRows.
inline std::vector<std::pair<std::string, std::unique_ptr<TRepDataset>>> CopyRows(TDBInterface& db,
                                                                                 const TRowNames& rows) {
  std::vector<std::pair<std::string, std::unique_ptr<TRepDataset>>> copies;
  for (const std::string& name : rows) {
    const auto [table, id] = SplitRowName(name);
    auto row = db.GetDatasetByID(table, id);
    EXPECT_TRUE(row) << name;
    if (row) copies.emplace_back(table, std::move(row));
  }
  return copies;
}

// Writes the copies back under their identifiers in one set, as the restore of a
// backup does (the rows get new time stamps); Write's result.
inline bool RestoreRows(TDBInterface& db, const std::vector<std::pair<std::string, std::unique_ptr<TRepDataset>>>& copies) {
  TDBWriteSet set;
  for (const auto& [table, row] : copies) set.Insert(table, row->Clone(), /*keepID=*/true);
  return db.Write(set);
}

}  // namespace vexo::dbtest
