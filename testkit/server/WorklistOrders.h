#pragma once
// Test-only: the worklist road of the running server as the worklist tests set it
// up: HL7 orders from the sender "RIS" (python3-hl7's mllp_send as the peer) and
// the modality "CTMOD" that reads the worklist.
#include <gtest/gtest.h>

#include <string>

#include "db/DBInterface.h"
#include "server/Daemon.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"

namespace vexo::servertest {

// The modality node "CTMOD" (login "ctmod", modality CT, right "ris_readfrom");
// its identifier.
inline std::string AddCTModality(TDBInterface& db) {
  TUserAccount node;
  node.LoginName = "ctmod";
  node.Modality = "CT";
  return dbtest::InsertNode(db, "CTMOD", dbtest::InsertRole(db, "mwl", {"ris_readfrom"}), "", node);
}

// Sends a new order (ORM^O01, control id "C" + control, placer and filler numbers
// "PL" / "FI" + control, procedure "CT1^CT Head", location WARD1) of the patient
// (identifier issued by HOSP) to the HL7 port; the file is written into folder.
// Expects the order to be accepted.
inline void SendHL7Order(const std::string& folder, int port, const std::string& control, const std::string& patient,
                         const std::string& name) {
  const std::string file = folder + "/" + control + ".hl7";
  testkit::WriteFile(file, "MSH|^~\\&|RIS||VEXO||20240315123005||ORM^O01|C" + control + "|P|2.5\n"
                           "PID|1||" + patient + "^^^HOSP||" + name + "||19800102|F\nPV1|1|I|WARD1||||||||||||||||V7\n"
                           "ORC|NW|PL" + control + "|FI" + control + "\nOBR|1|PL" + control + "|FI" + control +
                           "|CT1^CT Head\n");
  auto send = testkit::RunCommand("mllp_send --loose -p " + std::to_string(port) + " -f " +
                                  testkit::ShellQuote(file) + " 127.0.0.1 2>&1");
  EXPECT_NE(send.output.find("MSA|AA|C" + control), std::string::npos) << send.output;
}

}  // namespace vexo::servertest
