/*
 * Checks the template decoder against in-memory rows and the template loader against a temporary
 * directory. The fixture gives the decoder one patient, user and invitation row and a session, and
 * the tests change these rows between calls to see which values are read afresh. Tables of input
 * and expected text pin down the exact marker syntax, including what malformed, nested and
 * self-referring templates give. The loader is tested separately for its paths and its errors.
 */
#include "web/EMailTemplate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/RowRecord.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/Stream.h"
#include "base/FileUtils.h"
#include "session/SessionInfo.h"
#include "testkit/TestKit.h"
#include "testkit/web/WebTestSupport.h"

using namespace vexo;

namespace {

// The decoder keeps pointers to the rows and the session, so it is declared after them and
// destroyed first.
class Decoder : public ::testing::Test {
 protected:
  void SetUp() override {
    // String columns with their values ("" leaves the column null).
    auto fill = [](TBaseDataset& row, std::initializer_list<std::pair<const char*, const char*>> columns) {
      for (const auto& [name, value] : columns) {
        row.AddField(name, ftString, 64);
        // A null column still exists, so its placeholder gives empty text and not the column name.
        if (*value) row.FieldByName(name)->SetAsString(value);
      }
    };
    // The "password" column is there to prove that the fixed name takes precedence over it.
    fill(patient, {{"id", "P1"}, {"dcm100040", "F"}, {"dcm100010", ""}, {"dcm100030", ""},
                   {"password", "column value"}, {"remark", ""}});
    // Left without content: tests start with no stored data set until they call StoreDataset.
    patient.AddField("dicomdataset", ftBlob, 0);
    fill(user, {{"id", "U9"}, {"loginname", "ann.doe"}, {"realname", "Doe^Ann"}});
    fill(invitation, {{"physicianid", "DR7"}});
    session.Language = webtest::TestLanguage();
    // Puts the second name component first, so "Doe^Ann" shows as "Ann Doe".
    session.Settings.SetValue("global.personname", "{2} {1}");
    session.FormatSettings.DateSeparator = '.';
    decoder.SetPatient(&patient);
    decoder.SetUser(&user);
    decoder.SetInvitation(&invitation);
    decoder.SetSession(&session);
    decoder.SetPassword("s3cret");
    decoder.SetServerID("ABCDEF");
  }
  // Writes name and birth date as a serialized data set into the patient's blob column. A decoder
  // that has already tried to read the blob keeps its earlier result.
  void StoreDataset(const std::string& name, TDateTime birthDate) {
    TDicomDataset ds;
    auto pn = std::make_unique<TStringDataElement>(0x00100010, VR_PN);
    pn->AddString(name);
    ds.AddElement(std::move(pn));
    auto da = std::make_unique<TDateTimeDataElement>(0x00100030, VR_DA);
    da->AddDateTime(birthDate);
    ds.AddElement(std::move(da));
    TMemoryStream stream;
    ds.SaveToStream(stream, TExplicitVRLittleEndian, false);
    // The string is built with an explicit length because the binary data may contain zero bytes.
    patient.FieldByName("dicomdataset")
        ->SetAsString(std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize())));
  }
  TBaseDataset patient{"PATIENTS"}, user{"USERS"}, invitation{"PATIENTINVITATION"};
  TSessionInfo session;
  TEMailTemplateDecoder decoder;
};

TEST_F(Decoder, ConditionalBlocksByPatientColumn) {
  const std::string tmpl = "<%if (dcm100040=F) {%>Dear Ms<%}%> <%= realname %>";
  EXPECT_EQ(decoder.Decode(tmpl), "Dear Ms Ann Doe");
  // Ordinary columns are read at every Decode, so the same decoder follows the change.
  patient.FieldByName("dcm100040")->SetAsString("M");
  EXPECT_EQ(decoder.Decode(tmpl), " Ann Doe");
  patient.FieldByName("dcm100040")->SetAsString("F");
  // Nesting follows from pairing with the first end marker. With id=P2 the outer step leaves
  // "a<%if (id=P2) {%>bc<%}%>", and removing that block takes the c along, leaving "a". With
  // dcm100040=M the first step removes everything up to the first end marker, and "c<%}%>"
  // remains. Without a blank before "{%>" the condition runs on to the end of the block, so its
  // value is no longer "F".
  struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"<%if (dcm100040=f) {%>kept<%}%>", ""},                  // values compare with case
      {"<%if (DCM100040=F) {%>kept<%}%>", "kept"},              // column names without
      {"<%if (dcm100040=F){%>kept<%}%>", ""},                   // no blank before {%>
      {"<%if ( dcm100040=F ) {%>kept<%}%>", ""},                // blanks inside the parentheses
      {"<%if (nosuch=F) {%>kept<%}%>", ""},                     // no such column
      {"<%if (dcm100040=) {%>kept<%}%>", ""},                   // empty value
      {"<%if (dcm100040=F) {%><%}%>x", "x"},                    // empty body
      {"A<%if (dcm100040=F) {%>1<%}%>B<%if (dcm100040=F) {%>1<%}%>", "A1B1"},
      {"<%if (dcm100040=F) {%>a<%if (id=P1) {%>b<%}%>c<%}%>", "abc"},
      {"<%if (dcm100040=F) {%>a<%if (id=P2) {%>b<%}%>c<%}%>", "a"},
      {"<%if (dcm100040=M) {%>a<%if (id=P1) {%>b<%}%>c<%}%>", "c<%}%>"},
      {"no markers at all", "no markers at all"},
      {"<%if (dcm100040=F) {%>never closed", TEMailTemplateDecoder::kDecodeError},
  };
  for (const auto& c : cases) EXPECT_EQ(decoder.DecodeIfBlocks(c.text), c.expected) << c.text;
}

TEST_F(Decoder, PlaceholdersFixedNamesColumnsAndBareNames) {
  // "<%=loginname%>" lacks the blank of the start marker and is copied as it stands, as is an end
  // marker with no start before it.
  struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"<%= LoginName %>", "ann.doe"},
      {"<%=loginname%>", "<%=loginname%>"},
      {"<%= userid %>/<%= refphyid %>/<%= password %>/<%= vexoserverid %>", "U9/IQ8/w0etbd/RBEPJK"},
      {"<%= remark %>|<%= id %>", "|P1"},
      {"<%= nosuchname %>", "nosuchname"},
      {"<%= id %> and <%= id %>", "P1 and P1"},
      {"<%= id", TEMailTemplateDecoder::kDecodeError},
      {"50%> off, <%= id %>", "50%> off, P1"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoder.ReplacePlaceholders(c.text), c.expected) << c.text;
}

TEST_F(Decoder, DicomColumnsReadTheStoredDatasetAsPlainText) {
  // Without a stored data set a dcm placeholder is empty.
  EXPECT_EQ(decoder.ReplacePlaceholders("[<%= dcm100010 %>]"), "[]");
  StoreDataset("Doe & Co^Ann", EncodeDate(1980, 5, 17));
  // The fixture's decoder has already noted that there is no data set, so a new one is needed to
  // read the blob.
  TEMailTemplateDecoder fresh;
  fresh.SetPatient(&patient);
  fresh.SetSession(&session);
  // The e-mail is plain text: the name is not HTML-escaped.
  EXPECT_EQ(fresh.Decode("<%= dcm100010 %>, born <%= DCM100030 %>"), "Ann Doe & Co, born 17.5.1980");
  // The column must be in the row, or the placeholder would give its own name instead of an empty
  // value.
  patient.AddField("dcm00100020", ftString, 64);
  EXPECT_EQ(fresh.Decode("<%= dcm00100020 %>"), "");  // not in the data set
}

TEST_F(Decoder, InsertedValuesAreNeverExpandedAgainAndHostileTemplatesEnd) {
  user.FieldByName("realname")->SetAsString("<%if (x {%>x<%}%>^Ann");
  // Only the first name component is shown, which here consists of template markers.
  session.Settings.SetValue("global.personname", "{1}");
  EXPECT_EQ(decoder.Decode("Hi <%= realname %>"), "Hi <%if (x {%>x<%}%>");
  // The value names its own column, so scanning it again would never end.
  patient.FieldByName("remark")->SetAsString("<%= remark %> <%if (id=P1) {%>x<%}%> <%= id");
  EXPECT_EQ(decoder.Decode("<%= remark %>"), "<%= remark %> <%if (id=P1) {%>x<%}%> <%= id");
  // End markers before start markers, and markers joined by removing a block.
  EXPECT_EQ(decoder.DecodeIfBlocks("<%}%> then <%if (id=P1) {%>x"), "<%}%> then <%if (id=P1) {%>x");
  // Removing the block joins "<%}" and "%>" into an end marker, which stays because no start
  // marker is left.
  EXPECT_EQ(decoder.DecodeIfBlocks("<%}<%if (id=P2) {%>x<%}%>%>"), "<%}%>");
  // Here the removal joins "<%i" and "f (id=P1) {%>" into a start marker, and the next step
  // resolves it.
  EXPECT_EQ(decoder.DecodeIfBlocks("<%i<%if (id=P2) {%>x<%}%>f (id=P1) {%>y<%}%>"), "y");
  std::string deep;
  // Resolving takes 2000 steps in a loop, so the depth of nesting uses no call stack.
  for (int i = 0; i < 2000; ++i) deep += "<%if (id=P1) {%>";
  deep += "core";
  for (int i = 0; i < 2000; ++i) deep += "<%}%>";
  EXPECT_EQ(decoder.DecodeIfBlocks(deep), "core");  // each step resolves the outermost block
}

TEST(LoadEMailTemplate, FilesBelowTheDataDirectory) {
  testkit::TTempDir dir;
  std::filesystem::create_directories(dir / "web/pataccess/patinvite");
  // Line ends and UTF-8 bytes have to come back unchanged.
  testkit::WriteFile(dir / "web/pataccess/patinvite/patientemail.tmpl", "Dear <%= realname %>\r\n\xC3\xA4");
  testkit::WriteFile(dir / "web/pataccess/patinvite/patientemailsubject.tmpl", "Your images");
  EXPECT_EQ(LoadEMailTemplate(etPatientMessage, dir.Path()), "Dear <%= realname %>\r\n\xC3\xA4");
  // A trailing slash on the directory must make no difference.
  EXPECT_EQ(LoadEMailTemplate(etPatientSubject, dir.Path() + "/"), "Your images");
  // The directory does not exist, so the empty result shows that no file was opened.
  EXPECT_EQ(LoadEMailTemplate(static_cast<TEmailTemplateType>(9), "/nonexistent"), "");
  try {
    LoadEMailTemplate(etPhysicianMessage, dir.Path());
    FAIL() << "no error for a missing template";
  } catch (const EFOpenError& e) {
    // The message has to name the file that could not be read.
    EXPECT_NE(std::string(e.what()).find("physicianemail.tmpl"), std::string::npos) << e.what();
  }
}

}  // namespace
