#include "storage/RadiationExposureMonitor.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <set>

#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "base/Log.h"
#include "base/StorageControler.h"

namespace vexo {

namespace {

constexpr int kDoseStudyBatch = 100;
constexpr int kDoseQueryRowCap = 10000;

// text cut to at most maxBytes bytes without splitting a UTF-8 character.
std::string CutToColumn(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// "YYYY-MM-DD hh:nn:ss.ffff": a time read from a timestamp column given back to the
// database unchanged (its unit is 0.1 ms), so that "later than" never matches the
// row the time came from.
std::string ExactTimestamp(TDateTime t) {
  constexpr int64_t kTicksPerDay = 864000000;
  const int64_t ticks = std::llround(t * static_cast<double>(kTicksPerDay));
  const int64_t day = ticks / kTicksPerDay, of = ticks % kTicksPerDay;
  char clock[32];
  std::snprintf(clock, sizeof(clock), " %02d:%02d:%02d.%04d", static_cast<int>(of / 36000000),
                static_cast<int>(of / 600000 % 60), static_cast<int>(of / 10000 % 60), static_cast<int>(of % 10000));
  return FormatDateTime("yyyy-mm-dd", static_cast<double>(day)) + clock;
}

}  // namespace

std::unique_ptr<TFileDicomDataset> TDoseCalculator::GetDicomDataset(const std::string& sopInstanceUID) {
  // An empty UID would match every instance of the archive.
  if (sopInstanceUID.empty()) return nullptr;
  TDicomDataset identifier;
  identifier.AddNewElement(tagSOPInstanceUID)->AddString(sopInstanceUID);
  TFacadeDicomQueryDB queries(db_);
  TDicomDBQuery query;
  auto rows = query.FindDB(queries, identifier, qrGet, qrlObjectInstance, "", {}, true, kDoseQueryRowCap);
  if (!rows || rows->Count() == 0) {
    ServerLog().Warning("[REM]  - TDoseCalculator.GetDicomDataset - File not found: ");
    return nullptr;
  }
  try {
    const std::string file = storage_.GetLocalFileName(rows->GetItem(0).GetItem(0).GetAsString());
    if (file.empty()) return nullptr;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    TFileStream stream(fd);
    auto dataset = std::make_unique<TFileDicomDataset>();
    dataset->LoadFromStream(stream, true);  // the pixel data is not needed
    return dataset;
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string("[REM]  - Exception in TDoseCalculator.GetDicomDataset. Message: ") + e.what());
    return nullptr;
  }
}

double TDXDoseCalculator::CalculateDose() {
  double dose = 0;
  if (studyUID_.empty()) return 0;
  auto rows = db_.SelectDatasets(
      "SELECT i.lastupdate, i.DCM080018 FROM DICOMSERIES ser left join DICOMINSTAN i on "
      "(Ser.DCM20000E = i.DCM20000E) where ser.DCM20000D = :1 order by i.lastupdate, i.DCM080018",
      {studyUID_}, INT_MAX);
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    // A series without instances joins as a row without an instance.
    const std::string sopInstanceUID = RowFieldText(row, "dcm080018");
    if (sopInstanceUID.empty()) continue;
    if (auto dataset = GetDicomDataset(sopInstanceUID)) {
      TDataElement* dap = dataset->FindElement(tagImageAndFluoroscopyAreaDoseProduct);
      if (dap && dap->GetCount() > 0) dose += dap->GetAsFloat(0);
      TDataElement* protocol = dataset->FindElement(tagProtocolName);
      if (protocol && protocol->GetCount() > 0) {
        const std::string name = protocol->GetAsString(0);
        if (!name.empty() && protocolNames_.find(name) == std::string::npos)
          protocolNames_ += (protocolNames_.empty() ? "" : " / ") + name;
      }
    }
    latestUpdate_ = std::max(latestUpdate_, JobTime(row, "lastupdate"));
  }
  return dose;
}

TRadiationExposureMonitor::TRadiationExposureMonitor(TDBInterface& db, TStorageControler& storage)
    : TStorageJob(), db_(db), storage_(storage) {
  SetName("RadiationExposureMonitor");
}

TRadiationExposureMonitor::~TRadiationExposureMonitor() {
  Terminate();
  WaitFor();
}

void TRadiationExposureMonitor::LoadLastRun() {
  auto rows =
      db_.SelectDatasets("select first 1 lastupdateofstudy from radiationexposure order by lastupdate desc", {}, 1);
  lastRun_ = rows->Count() > 0 ? JobTime(rows->GetItem(0), "lastupdateofstudy") : 0;
}

void TRadiationExposureMonitor::Execute() {
  bool loaded = false;
  while (!Terminated()) {
    try {
      if (!loaded) {
        LoadLastRun();
        loaded = true;
      }
      if (!CheckStudies() && Pause(passIntervalMs_)) break;
    } catch (const std::exception& e) {
      ServerLog().Error(std::string("[REM] TRadiationExposureMonitor.Execute - Exception while sending data. Message:") +
                        e.what());
      if (BackOff()) break;
    }
  }
}

bool TRadiationExposureMonitor::CheckStudies() {
  // Studies whose row changed: after the first pass only those changed after the
  // newest one seen, so an idle server reads no study again. The window alone would
  // read the same newest studies on every pass.
  const bool first = checkedUpTo_ == 0;
  const TDateTime window = lastRun_ - kLookBackDays;
  const TDateTime since = first ? window : checkedUpTo_;
  auto rows = db_.SelectDatasets(
      "select first 100 st.dcm20000d, st.lastupdate, (SELECT List(DISTINCT ser.dcm080060, '\\') from dicomseries ser "
      "where ser.dcm20000d = st.dcm20000d) as dcm080060 from study st where (lastupdate " +
          std::string(first ? ">=" : ">") + " cast(:1 as timestamp)) order by lastupdate desc",
      {first ? JobTimestamp(since) : ExactTimestamp(since)}, kDoseStudyBatch);
  if (rows->Count() > 0)
    ServerLog().DebugFmt("[REM]  - Found %d studies since %s.", static_cast<int>(rows->Count()),
                         JobTimestamp(since).c_str());
  bool added = false;
  std::set<std::string> checked;
  // Oldest first: the mark stops before the first study still settling.
  const TDateTime settled = NowUTC() - settleDays_;
  bool advance = true;
  for (size_t i = rows->Count(); i-- > 0 && !Terminated();) {
    const TBaseDataset& row = rows->GetItem(i);
    const std::string studyUID = RowFieldText(row, "dcm20000d");
    if (CheckStudy(studyUID, RowFieldText(row, "dcm080060")) == rcrAdded) added = true;
    checked.insert(studyUID);
    const TDateTime changed = JobTime(row, "lastupdate");
    advance = advance && changed <= settled;
    if (advance) checkedUpTo_ = std::max(checkedUpTo_, changed);
  }
  // An instance added to a study only counts in the study's row and leaves its
  // LASTUPDATE as it was: the newest dose rows are looked at again, inside the
  // engine, for an instance newer than the dose. Only a study that has one comes
  // back, so an idle server reads no study here either.
  auto dosed = db_.SelectDatasets(
      "select r.dcm20000d, (SELECT List(DISTINCT ser.dcm080060, '\\') from dicomseries ser "
      "where ser.dcm20000d = r.dcm20000d) as dcm080060 from (select first 100 dcm20000d, lastupdateofstudy "
      "from radiationexposure order by lastupdate desc) r where r.lastupdateofstudy >= cast(:1 as timestamp) "
      "and exists (select 1 from dicomseries ser join dicominstan i on i.dcm20000e = ser.dcm20000e "
      "where ser.dcm20000d = r.dcm20000d and i.lastupdate > r.lastupdateofstudy) "
      "order by r.lastupdateofstudy desc",
      {JobTimestamp(window)}, kDoseStudyBatch);
  for (size_t i = dosed->Count(); i-- > 0 && !Terminated();) {
    const TBaseDataset& row = dosed->GetItem(i);
    const std::string studyUID = RowFieldText(row, "dcm20000d");
    if (checked.count(studyUID) == 0 && CheckStudy(studyUID, RowFieldText(row, "dcm080060")) == rcrAdded)
      added = true;
  }
  return added;
}

TRadiationCheckResult TRadiationExposureMonitor::CheckStudy(const std::string& studyUID,
                                                             const std::string& modalities) {
  ++studiesRead_;
  bool needsWork = true;
  if (auto row = db_.GetDatasetByField("RADIATIONEXPOSURE", "DCM20000D", studyUID)) {
    auto newest = db_.SelectDatasets(
        "SELECT first 1 i.LASTUPDATE FROM DICOMSERIES ser left join DICOMINSTAN i on (Ser.DCM20000E = i.DCM20000E) "
        "where ser.DCM20000D = :1 order by i.LASTUPDATE desc nulls last",
        {studyUID}, 1);
    const TDateTime newestInstance = newest->Count() > 0 ? JobTime(newest->GetItem(0), "lastupdate") : 0;
    needsWork = newestInstance > JobTime(*row, "lastupdateofstudy");
  }
  std::string upper = modalities;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (!needsWork || (upper != "DX" && upper != "CR")) return rcrNothingToDo;
  StoreDose(studyUID);
  return rcrAdded;
}

void TRadiationExposureMonitor::StoreDose(const std::string& studyUID) {
  TDXDoseCalculator calculator(db_, storage_, studyUID);
  const double dose = calculator.CalculateDose();
  auto row = db_.GetDatasetByField("RADIATIONEXPOSURE", "DCM20000D", studyUID);
  if (!row) row = db_.CreateDataset("RADIATIONEXPOSURE");
  row->FieldByName("dcm20000d")->SetAsString(studyUID);
  row->FieldByName("lastupdateofstudy")->SetAsDateTime(calculator.LatestUpdate());
  // Many long protocol names are cut to the column rather than refused on every pass.
  TRepDataItem* protocols = row->FieldByName("dcm181030");
  protocols->SetAsString(protocols->Length > 0 ? CutToColumn(calculator.ProtocolNames(), protocols->Length)
                                               : calculator.ProtocolNames());
  row->FieldByName("doseproduct")->SetAsFloat(dose);
  const bool written = row->GetItem(0).HasValue ? db_.UpdateDataset("RADIATIONEXPOSURE", *row)
                                                : db_.InsertDataset("RADIATIONEXPOSURE", *row);
  if (!written) throw EVexoException("The dose of study \"" + studyUID + "\" was not written.");
}

}  // namespace vexo
