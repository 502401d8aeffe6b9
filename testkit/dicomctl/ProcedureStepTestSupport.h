#pragma once
// Test support for the procedure step services: a DICOM control on 127.0.0.1 (port
// 0) over a fresh copy of the current database, with three DICOM nodes: MODALITY may
// read and write RIS data, READER may only read it, VIEWER has no RIS right.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testkit/db/FacadeTestSupport.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "dicomctl/DicomControl.h"
#include "dicomnet/DicomClient.h"
#include "base/StrUtils.h"

namespace vexo::proctest {

// The first value of the element without its padding; empty when it has none.
inline std::string Value(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e != nullptr && e->GetCount() > 0 ? Trim(e->GetAsString(0)) : std::string();
}

// Sets the element to one value, or to none for an empty text.
inline void Put(TDicomDataset& ds, uint32_t tag, const std::string& value) {
  TDataElement* e = ds.FindElement(tag);
  if (e == nullptr) e = ds.AddNewElement(tag);
  e->Clear();
  if (!value.empty()) e->AddString(value);
}

// A sequence with one item, which is returned.
inline TDicomDataset& AddItem(TDicomDataset& ds, uint32_t sequenceTag) {
  auto* seq = dynamic_cast<TSequenceDataElement*>(ds.FindElement(sequenceTag));
  if (seq == nullptr) seq = dynamic_cast<TSequenceDataElement*>(ds.AddNewElement(sequenceTag));
  auto item = std::make_unique<TDicomDataset>();
  item->TopLevel = false;
  seq->Items.push_back(std::move(item));
  return *seq->Items.back();
}

class TProcedureStepFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    control.SetUseNewestAsMPPSSetWorkaround(workaround);
    if (!databaseScript.empty()) {
      ASSERT_EQ(file.Isql(databaseScript), "");
    }
    db = dbtest::OpenFacade(file.path);
    std::string writer = Insert("ROLES", {{"name", "ris"}});
    for (const char* right : {"ris_writeto", "ris_readfrom"})
      Insert("RELROLESRIGHTS", {{"roleid", writer}, {"rightid", RightID(right)}});
    std::string reader = Insert("ROLES", {{"name", "reader"}});
    Insert("RELROLESRIGHTS", {{"roleid", reader}, {"rightid", RightID("ris_readfrom")}});
    AddNode("MODALITY", writer);
    AddNode("READER", reader);
    AddNode("VIEWER", Insert("ROLES", {{"name", "none"}}));
    control.SetDB(db.get());
    control.SetBind("127.0.0.1");
    control.SetPort("0");
    control.SetAETitle("VEXO");
    ASSERT_TRUE(control.Start());
  }
  void TearDown() override { control.Stop(); }

  std::string Insert(const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
    return dbtest::InsertRow(*db, table, values);
  }
  std::string RightID(const std::string& name) {
    auto row = db->GetDatasetByField("RIGHTS", "NAME", name);
    return row ? row->GetItem(0).GetAsString() : "";
  }
  void AddNode(const std::string& ae, const std::string& role) {
    TUserAccount a;
    a.LoginName = LowerCase(ae);
    a.Password = "pw-" + ae;
    a.AETitle = ae;
    a.IPAddress = "127.0.0.1";
    a.RoleID = role;
    ASSERT_TRUE(db->AddUser(a));
  }
  // An association of the calling AE title on the one given SOP class.
  std::unique_ptr<TDicomClient> Connect(const std::string& sopClass, const std::string& calling = "MODALITY") {
    auto client = std::make_unique<TDicomClient>();
    client->Host = "127.0.0.1";
    client->Port = std::to_string(control.Server().BoundPort());
    client->Timeout = 10000;
    client->SetCalledAETitle("VEXO");
    client->SetCallingAETitle(calling);
    auto context = std::make_unique<TRQPresantationContext>();
    context->AbstractSyntax = sopClass;
    context->TransferSyntaxes = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"};
    EXPECT_TRUE(client->ConnectForService(dsNONE, scNONE, std::move(context), false, nullptr));
    return client;
  }
  // The stored data set of the step row of the table with that SOP Instance UID.
  std::unique_ptr<TDicomDataset> Stored(const std::string& table, const std::string& uid) {
    auto row = db->GetDatasetByField(table, "DCM080018", uid);
    return row ? LoadDicomDatasetFromColumn(*row, "DICOMDATASET") : nullptr;
  }
  std::string Column(const std::string& table, const std::string& uid, const std::string& column) {
    auto row = db->GetDatasetByField(table, "DCM080018", uid);
    TRepDataItem* item = row ? row->FieldByName(column) : nullptr;
    return item != nullptr && item->HasValue ? item->GetAsString() : "<none>";
  }

  dbtest::TFreshDatabase file;
  std::unique_ptr<TDBInterface> db;
  TDicomControl control;
  bool workaround = false;
  // Run with isql on the database file before it is opened.
  std::string databaseScript;
};

}  // namespace vexo::proctest
