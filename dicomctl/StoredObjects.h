#pragma once
// Reading a stored object to send it (C-MOVE, C-GET, the send, download and e-mail
// jobs): the file is read once, into memory or a temporary file, and only an object
// that can be read whole goes on; a file that does not parse, or ends before its data
// set does, is not sent in part. A file that is gone is looked for again where the
// instance's row points now: the secondary store mover may have moved its series to
// another storage location after the sender read the rows.
#include <istream>
#include <memory>
#include <string>

#include "dicom/HugeStream.h"

namespace vexo {

class TDBInterface;
class TStorageControler;

struct TStoredObjectRead {
  std::unique_ptr<THugeStream> Object;  // positioned at 0; null when not to be sent
  std::string URL;                      // where it was read, or last looked for
  std::string Fault;                    // why a file that was there is not sent whole; "" otherwise
};

// The object of an instance (its SOP Instance UID and Series Instance UID) stored at
// url. opened: the file at url when the caller opened it already (a preloader), else
// null and it is opened here. With neither file at url nor, after the row is read
// again, one where it points now: Object null and Fault "".
TStoredObjectRead ReadStoredObject(TStorageControler& storage, TDBInterface* db, const std::string& url,
                                   std::unique_ptr<std::istream> opened, const std::string& sopInstanceUID,
                                   const std::string& seriesInstanceUID, int64_t memoryLimit);

// The text of an object that was not sent: "Failed to load data. URL: <url>"; for the
// log (withFault) followed by what is wrong with the file when it was there.
std::string FailedLoadText(const TStoredObjectRead& read, bool withFault);

}  // namespace vexo
