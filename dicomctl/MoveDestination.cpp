#include "dicomctl/MoveDestination.h"

#include "db/DBInterface.h"
#include "server/base/StrUtils.h"

namespace vexo {

namespace {

// More rows of one AE title than this cannot be a configuration anyone meant.
constexpr int32_t kMaxAccountsPerTitle = 64;

std::string Text(const TBaseDataset& row, const char* column) {
  TRepDataItem* item = row.FieldByName(column);
  return item != nullptr && item->HasValue ? Trim(item->GetAsString()) : std::string();
}

}  // namespace

TMoveDestinationResult ResolveMoveDestination(TDBInterface& db, const std::string& aeTitle, TMoveDestination& out) {
  if (Trim(aeTitle).empty()) return mdrUnknown;
  auto rows = db.SelectDatasets(
      "select ID, IPADDRESS, IPPORT, USETLS, DICOMAUTHTYPE, LOGINNAME from USERS where AETITLE = :0 and STATUS = 1",
      {Trim(aeTitle)}, kMaxAccountsPerTitle);
  const TBaseDataset* chosen = nullptr;
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    if (Text(row, "IPADDRESS").empty() || Text(row, "IPPORT").empty()) continue;
    if (chosen != nullptr && (Text(row, "IPADDRESS") != Text(*chosen, "IPADDRESS") ||
                              Text(row, "IPPORT") != Text(*chosen, "IPPORT")))
      return mdrAmbiguous;
    if (chosen == nullptr) chosen = &row;
  }
  if (chosen == nullptr) return mdrUnknown;
  out = TMoveDestination{};
  out.UserID = Text(*chosen, "ID");
  out.Host = Text(*chosen, "IPADDRESS");
  out.Port = Text(*chosen, "IPPORT");
  out.UseTLS = Text(*chosen, "USETLS") == "t";
  out.AuthType = ParseInt32(Text(*chosen, "DICOMAUTHTYPE")).value_or(0);
  out.LoginName = Text(*chosen, "LOGINNAME");
  if (out.AuthType == 2) out.Passcode = db.GetOutboundPasscode(out.UserID);
  return mdrFound;
}

}  // namespace vexo
