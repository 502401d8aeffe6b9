#pragma once
// An archive for the storage jobs' tests: a fresh database, one disk store with the
// primary location "0001" (and a second one on request), and objects stored through
// the real saver so that rows and files come about as they do on a running server.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "storage/DiskFileStore.h"
#include "storage/SaveDicomData.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"

namespace vexo::storagetest {

struct TJobObject {
  std::string patientID = "PID1", patientName = "DOE^JOHN";
  std::string study = "1.2.3", series = "1.2.3.4", sop = "1.2.3.4.5";
  std::string modality = "CT", protocol, dap;  // dap: the DS text of (0018,115E)
  TDateTime studyDate = 0;                     // 0: no study date
  std::string aeTitle = "MODALITY";
};

// The object as a Part 10 file.
inline void WriteJobObject(const TJobObject& o, TStream& out) {
  TFileDicomDataset ds;
  auto put = [&](uint32_t tag, const std::string& v) {
    if (!v.empty()) ds.AddNewElement(tag)->AddString(v);
  };
  const std::string sopClass = o.modality == "DX" ? "1.2.840.10008.5.1.4.1.1.1.1" : "1.2.840.10008.5.1.4.1.1.2";
  put(tagSOPClassUID, sopClass);
  put(tagSOPInstanceUID, o.sop);
  put(tagPatientName, o.patientName);
  put(tagPatientID, o.patientID);
  put(tagStudyInstanceUID, o.study);
  put(tagSeriesInstanceUID, o.series);
  put(tagModality, o.modality);
  put(tagProtocolName, o.protocol);
  if (!o.dap.empty()) ds.AddNewElement(tagImageAndFluoroscopyAreaDoseProduct)->AddFloat(std::stod(o.dap));
  if (o.studyDate) ds.AddNewElement(tagStudyDate)->AddDateTime(o.studyDate);
  ds.SaveToStreamAs(out, sopClass, o.sop, TExplicitVRLittleEndian);
}

// The lines of the server's log (Debug lines too) that contain every one of the parts.
inline int LogLinesWith(const std::vector<std::string>& parts) {
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  int n = 0;
  for (const auto& line : lines) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    n += all;
  }
  return n;
}

class TJobArchive {
 public:
  TJobArchive() {
    db = dbtest::OpenFacade(fresh.path);
    primaryRoot = dir / "primary";
    std::filesystem::create_directories(primaryRoot);
    auto s = std::make_unique<TDiskFileStore>();
    store = s.get();
    s->SetPath(primaryRoot);
    s->SetPathID("0001");
    s->AddRoot("0001", primaryRoot);
    storage.AddFileStore(std::move(s));
    dbtest::InsertRow(*db, "FILESTORPATH",
                      {{"pathid", "0001"}, {"path", primaryRoot}, {"storagetype", "prim"}, {"name", "Default"}});
  }
  // A "second" location beside the primary one; its root.
  std::string AddSecondary() {
    secondaryRoot = dir / "secondary";
    std::filesystem::create_directories(secondaryRoot);
    store->AddRoot("0002", secondaryRoot);
    dbtest::InsertRow(*db, "FILESTORPATH",
                      {{"pathid", "0002"}, {"path", secondaryRoot}, {"storagetype", "second"}, {"name", "Old"}});
    return secondaryRoot;
  }
  void Store(const TJobObject& o) {
    TMemoryStream file;
    WriteJobObject(o, file);
    file.Seek(0, soBeginning);
    TSaveDicomData saver(*db, storage);
    saver.SetServerAETitle("VEXOAE");
    ASSERT_EQ(saver.SaveDicomFileData(file, o.aeTitle), DSSuccess) << o.sop;
  }
  int Count(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto rows = db->SelectDatasets(sql, params, 1);
    return static_cast<int>(rows->GetItem(0).GetItem(0).GetAsInteger());
  }
  std::string Value(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto rows = db->SelectDatasets(sql, params, 1);
    return rows->Count() ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
  }
  // The local folder of a series (its URLPATH resolved).
  std::string SeriesDir(const std::string& seriesUID) {
    return storage.GetLocalFileName(Value("select urlpath from dicomseries where dcm20000e = :1", {seriesUID}));
  }
  // Makes the series look last changed at t (UTC), as an old archive's rows are: its
  // row and the rows of its instances.
  void AgeSeries(const std::string& seriesUID, TDateTime t) {
    db->SetLastUpdate("DICOMSERIES", Value("select id from dicomseries where dcm20000e = :1", {seriesUID}), t);
    auto instances = db->SelectDatasets("select id from dicominstan where dcm20000e = :1", {seriesUID}, 100000);
    for (size_t i = 0; i < instances->Count(); ++i)
      db->SetLastUpdate("DICOMINSTAN", instances->GetItem(i).GetItem(0).GetAsString(), t);
  }

  dbtest::TFreshDatabase fresh;
  testkit::TTempDir dir;
  std::string primaryRoot, secondaryRoot;
  std::unique_ptr<TDBInterface> db;
  TStorageControler storage;
  TDiskFileStore* store = nullptr;
};

}  // namespace vexo::storagetest
