#pragma once
// Test support of the data set map and DICOM query tests: a fresh copy of a database
// at the current schema per test, rows written by plain INSERTs, identifiers built from text.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testkit/db/DbTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "db/DicomQueryDB.h"
#include "db/Schema.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/NumericElements.h"
#include "dicom/SequenceElement.h"
#include "dicom/Stream.h"
#include "base/Crypto.h"
#include "base/StrUtils.h"

namespace vexo::dbtest {

class TQueryDatabase {
 public:
  TQueryDatabase() {
    testkit::RunCommand("cp " + testkit::ShellQuote(CurrentDatabaseTemplate()) + " " +
                        testkit::ShellQuote(db.params.database));
    pool = std::make_unique<TDBConnectionQueue>();
    pool->SetDatabaseName(db.params.database);
    pool->SetUserName("SYSDBA");
    pool->SetMaxCount(2);
    pool->SetActive(true);
    queries = std::make_unique<TPoolDicomQueryDB>(*pool);
  }

  // Closes every connection, so that another process (isql-fb) may open the file.
  void Release() {
    queries.reset();
    pool.reset();
  }

  // Inserts the row's non-null columns; a row without id gets a random one, returned.
  std::string Insert(TBaseDataset& row) {
    TRepDataItem* id = row.FieldByName("id");
    if (id != nullptr && !id->HasValue) id->SetAsString(UpperCase(RandomHex(20)));
    std::string names, marks;
    std::vector<TFbValue> values;
    for (size_t c = 0; c < row.Count(); ++c) {
      TRepDataItem& item = row.GetItem(c);
      if (!item.HasValue) continue;
      names += (names.empty() ? "" : ", ") + item.Name;
      marks += marks.empty() ? "?" : ", ?";
      switch (item.DataType) {
        case ftInteger: values.push_back(TFbValue::Int(item.GetAsInteger())); break;
        case ftFloat: values.push_back(TFbValue::Float(item.GetAsFloat())); break;
        case ftDateTime: values.push_back(TFbValue::DateTime(item.GetAsDateTime())); break;
        case ftBlob: values.push_back(TFbValue::Blob(item.GetAsString())); break;
        default: values.push_back(TFbValue::String(item.GetAsString())); break;
      }
    }
    Exec("insert into " + row.TableName() + " (" + names + ") values (" + marks + ")", values);
    return id != nullptr ? id->GetAsString() : "";
  }

  void Exec(const std::string& sql, const std::vector<TFbValue>& values = {}) {
    TPooledConnection pair(*pool);
    pair->Transaction.Start();
    pair->Query.SetSQL(sql, false);
    for (size_t i = 0; i < values.size(); ++i) pair->Query.SetParam(i, values[i]);
    pair->Query.ExecSQL();
    pair->Transaction.Commit();
    pair.MarkHealthy();
  }

  void MapPatientID(const std::string& serverPatID, const std::string& patientID, const std::string& issuer = "") {
    std::vector<TFbValue> v{TFbValue::String(UpperCase(RandomHex(20))), TFbValue::String(serverPatID),
                            TFbValue::String(patientID)};
    v.push_back(issuer.empty() ? TFbValue::Null() : TFbValue::String(issuer));
    Exec("insert into PATIENTIDMAP (ID, SERVERPATID, DICOMHL7PATIENTID, DICOMHL7ISSUER) values (?, ?, ?, ?)", v);
  }

  TTempDatabase db{false};
  std::unique_ptr<TDBConnectionQueue> pool;
  std::unique_ptr<TPoolDicomQueryDB> queries;
};

// Sets an element from DICOM text: "\" separates values; date/time elements parse
// the text with range matching as queries do.
inline TDataElement* SetText(TDicomDataset& ds, uint32_t tag, const std::string& text) {
  TDataElement* e = ds.FindElement(tag);
  if (e == nullptr) e = ds.AddNewElement(tag);
  if (e == nullptr) e = ds.AddElement(std::make_unique<TStringDataElement>(tag, VR_LO));  // private tags
  e->Clear();
  if (auto* dt = dynamic_cast<TDateTimeDataElement*>(e)) {
    dt->RangeMatching = true;
    dt->SourceText = text;
    dt->ParseText(text);
  } else if (!text.empty()) {
    for (const std::string& v : Split(text, '\\')) {
      if (dynamic_cast<TIntegerDataElement*>(e) != nullptr) e->AddInteger(std::stoll(v));
      else if (dynamic_cast<TFloatDataElement*>(e) != nullptr) e->AddFloat(std::stod(v));
      else e->AddString(v);
    }
  }
  return e;
}

// A sequence with one item (made when missing).
inline TDicomDataset& ItemOf(TDicomDataset& ds, uint32_t tag) {
  auto* seq = dynamic_cast<TSequenceDataElement*>(ds.FindElement(tag));
  if (seq == nullptr) seq = static_cast<TSequenceDataElement*>(ds.AddElement(std::make_unique<TSequenceDataElement>(tag, VR_SQ)));
  if (seq->Items.empty()) seq->AddItem(new TDicomDataset());
  return *seq->Items.front();
}

inline std::string Text(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  if (e == nullptr) return "<absent>";
  std::string s;
  for (int i = 0; i < e->GetCount(); ++i) s += (i ? "\\" : "") + e->GetAsString(i);
  return s;
}

// The values joined by "," (in the set's order: sorted).
inline std::string Joined(const std::set<std::string>& values) {
  std::string s;
  for (const std::string& v : values) s += (s.empty() ? "" : ",") + v;
  return s;
}

// The values of one tag over the results, sorted and joined by ",".
inline std::string Values(TDatasetList& list, uint32_t tag) {
  std::set<std::string> values;
  for (int i = 0; i < list.GetCount(); ++i) values.insert(Text(*list.GetItem(i), tag));
  return Joined(values);
}

// The data set in explicit VR little endian, as the stored data set columns hold it.
inline std::string StoredForm(TDicomDataset& ds) {
  TMemoryStream stream;
  ds.SaveToStream(stream, TExplicitVRLittleEndian, false);
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
}

}  // namespace vexo::dbtest
