// A REST success whose request kept writes here while a replication peer is away
// carries the note in both answer forms; a failure never does, nor does a success of
// a request that kept nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/KeptWrites.h"
#include "web/rest/RESTJSONComunication.h"
#include "web/rest/RESTXMLComunication.h"

namespace vexo {
namespace {

TEST(RESTKeptWriteNote, OnlyASuccessOfARequestThatKeptWritesHereCarriesTheNote) {
  const std::string note = KeptWriteNote;
  struct TForm {
    const char* what;
    std::unique_ptr<TRESTComunication> encoder;
    std::string noted;  // how the note stands in the answer
  };
  TForm forms[] = {
      {"json", std::make_unique<TRESTJSONComunication>(), "\"note\" : \"" + note + "\""},
      {"xml", std::make_unique<TRESTXMLComunication>(), "note=\"" + note + "\""},
  };
  for (auto& form : forms) {
    for (int kept : {0, 1}) {
      SCOPED_TRACE(std::string(form.what) + (kept ? ", a write kept here" : ", nothing kept"));
      TKeptWritesScope request;
      if (kept) CountKeptWrite();
      const std::string created = form.encoder->EncodeID("ID1");
      const std::string value = form.encoder->EncodeValue("name", "value");
      const std::string failed = form.encoder->EncodeError(fcDuplicatedID, "Patient ID \"P1\"");
      EXPECT_EQ(created.find(form.noted) != std::string::npos, kept == 1) << created;
      EXPECT_EQ(value.find(form.noted) != std::string::npos, kept == 1) << value;
      EXPECT_EQ(failed.find("note"), std::string::npos) << failed;
    }
  }
}

}  // namespace
}  // namespace vexo
