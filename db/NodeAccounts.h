#pragma once
// Accounts of the machines that talk to the server, registered by a setup step (the
// server program's --add-node and --add-hl7-sender) or by a test: DICOM nodes known by
// AE title and address, and HL7 sending applications known by name and address.
#include <string>

namespace vexo {

class TDBInterface;

// The USERS.usertype of a DICOM node: the user administration lists and edits the
// nodes of this type.
inline constexpr const char* kDicomNodeUserType = "DICOMModality";

// Registers a DICOM node (AE title and address) unless it is registered already.
// A port, when not empty, is the node's (where C-MOVE sends), set also on a node
// registered before. Such nodes share the role "DICOM nodes" (made on first use), which may store
// objects and read everything (find, move, get); a node registered earlier without a
// role gets it too. The role with its rights and the account are written together:
// throws on failure, and then none of them is written.
void RegisterDicomNode(TDBInterface& db, const std::string& aeTitle, const std::string& address,
                       const std::string& port = "");
// The same for an HL7 sending application (MSH-3, no facility) at an address: an
// active account of the role "HL7 senders" (made on first use), which may send
// messages that are stored ("hl7_writeto").
void RegisterHL7Sender(TDBInterface& db, const std::string& application, const std::string& address);

}  // namespace vexo
