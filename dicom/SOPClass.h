#pragma once
// The SOP classes the system handles per DICOM service, and the modality list.
// All lists are made once, at first use, and never change afterwards, so every
// thread may read them without a lock.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexo {

enum TMediaType { mtNone, mtImage, mtVideo, mtWaveForm, mtSR, mtPresState, mtRT, mtPDF, mtCDA, mtOther };

extern const char* const MediaTypeNames[10];

struct TSOPClass {
  bool IsPrivate = false;
  std::string Name;
  std::string UID;
  TMediaType MediaType = mtNone;
  bool Retired = false;
};

class TSOPClassList {
 public:
  virtual ~TSOPClassList() = default;
  // The first row with exactly this UID, or nullptr.
  const TSOPClass* FindByUID(const std::string& uid) const;
  bool Contains(const std::string& uid) const { return FindByUID(uid) != nullptr; }
  size_t GetCount() const { return rows_.size(); }
  const TSOPClass& GetItem(size_t index) const { return rows_.at(index); }

 protected:
  void Add(const char* uid, const char* name, TMediaType media = mtNone, bool retired = false,
           bool isPrivate = false);

 private:
  std::vector<TSOPClass> rows_;
  std::unordered_map<std::string, size_t> index_;  // UID -> first row with it
};

#define VEXO_SOP_LIST(Class) \
  class Class : public TSOPClassList { \
   public:                           \
    Class();                         \
  }
VEXO_SOP_LIST(TStorageSOPClassList);
VEXO_SOP_LIST(TQueryRetrieveSOPClassList);
VEXO_SOP_LIST(TProcedureStepSOPClassList);
VEXO_SOP_LIST(TPrintManagementSOPClassList);
VEXO_SOP_LIST(TStorageCommitmentSOPClassList);
VEXO_SOP_LIST(TModalityWorklistManagementServiceSOPClassList);
VEXO_SOP_LIST(TGeneralWorklistManagementServiceSOPClassList);
VEXO_SOP_LIST(TApplicationEventLoggingSOPClassList);
VEXO_SOP_LIST(TRelevantPatientInformationQuerySOPClassList);
VEXO_SOP_LIST(TInstanceAvailabilityNotificationSOPClassList);
VEXO_SOP_LIST(TMediaCreationManagementSOPClassList);
VEXO_SOP_LIST(THangingProtocolStorageSOPClassList);
VEXO_SOP_LIST(THangingProtocolQueryRetrieveSOPClassList);
#undef VEXO_SOP_LIST

// The process-wide lists.
const TSOPClassList& StorageSOPClassList();
const TSOPClassList& QueryRetrieveSOPClassList();
const TSOPClassList& ProcedureStepSOPClassList();
const TSOPClassList& PrintManagementSOPClassList();
const TSOPClassList& StorageCommitmentSOPClassList();
const TSOPClassList& ModalityWorklistSOPClassList();
const TSOPClassList& GeneralWorklistSOPClassList();
const TSOPClassList& ApplicationEventLoggingSOPClassList();
const TSOPClassList& RelevantPatientInformationQuerySOPClassList();
const TSOPClassList& InstanceAvailabilityNotificationSOPClassList();
const TSOPClassList& MediaCreationManagementSOPClassList();
const TSOPClassList& HangingProtocolStorageSOPClassList();
const TSOPClassList& HangingProtocolQueryRetrieveSOPClassList();

// The storage rows the client offers when it offers every storage class: rows 1 to
// 127 of the storage list (never further), without the retired ones.
constexpr size_t kClientStorageOfferRows = 127;
std::vector<const TSOPClass*> ClientStorageOffer();

// One line per modality: code "=" meaning. Codes may repeat; the first line wins.
class TModalityList : public std::vector<std::string> {
 public:
  TModalityList();
  static std::string CodeOf(const std::string& line);
  static std::string MeaningOf(const std::string& line);
  // The meaning of the first line with this code, or "".
  std::string GetMeaning(const std::string& code) const;
};

const TModalityList& ModalityList();

}  // namespace vexo
