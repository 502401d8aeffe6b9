// The DICOM form of the REST bodies: a row that keeps a data set is answered with
// the data set's elements in both formats, and request bodies set elements of a
// data set value by value.
#include <gtest/gtest.h>

#include "db/RowRecord.h"
#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/Stream.h"
#include "base/Exceptions.h"
#include "web/rest/RESTJSONComunication.h"
#include "web/rest/RESTXMLComunication.h"

namespace vexo {
namespace {

// A row of a table that keeps its data set: id, hash, lastupdate, a name column
// and the data set column.
std::unique_ptr<TRepDataset> MakeDicomRow(TDicomDataset* stored) {
  TDBTableStructure table;
  table.SetName("PATIENTS");
  table.Fields = {{0, ftString, false, "ID", true},
                  {0, ftString, false, "HASH", false},
                  {0, ftDateTime, false, "LASTUPDATE", false},
                  {64, ftString, false, "DCM100010", false},
                  {0, ftBlob, false, "DICOMDATASET", false}};
  auto row = std::make_unique<TRepDataset>(table);
  row->GetItem(0).SetAsString("P1");
  row->GetItem(3).SetAsString("Column^Value");
  if (stored) {
    TMemoryStream out;
    stored->SaveToStream(out, TExplicitVRLittleEndian, false);
    row->GetItem(4).SetAsString(
        std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize())));
  }
  return row;
}

// One element of each kind the encoders tell apart.
void FillKinds(TDicomDataset& ds) {
  ds.AddNewElement(0x00080020)->AddDateTime(EncodeDate(2024, 3, 5));
  ds.AddNewElement(0x00081030);  // no values
  TDataElement* name = ds.AddNewElement(0x00100010);
  name->AddString("Doe^John");
  name->AddString("Roe<&>");
  TDataElement* thickness = ds.AddNewElement(0x00180050);
  thickness->AddFloat(1.5);
  thickness->AddFloat(-0.25);
  ds.AddNewElement(0x00280010)->AddInteger(512);
  TDataElement* request = ds.AddNewElement(0x00400275);
  auto* item = new TDicomDataset();
  item->SetTopLevel(false);
  item->AddNewElement(0x00400009)->AddString("SPS1");
  request->AddItem(item);
  TMemoryStream bytes;
  bytes.WriteBuffer("%PDF", 4);
  bytes.SetPosition(0);
  ds.AddNewElement(0x00420011)->AddStream(bytes);
  auto serverPatID = std::make_unique<TStringDataElement>(0x71110020, VR_LO);
  serverPatID->Values.push_back("SRV1");
  ds.AddElement(std::move(serverPatID));
}

TEST(RESTDicomForm, RowsThatKeepADataSetAreAnsweredWithItsElements) {
  TDicomDataset ds;
  FillKinds(ds);
  auto row = MakeDicomRow(&ds);
  TRESTJSONComunication json;
  EXPECT_EQ(json.EncodeDataset("P1", *row),
            R"({ "rsp" : { "stat" : "ok", "dataset" : { "id" : "P1", "dcm080020" : ["2024-03-05"], "dcm081030" : [], )"
            R"("dcm100010" : ["Doe^John", "Roe<&>"], "dcm180050" : [1.50000000000000E+000, -2.50000000000000E-001], )"
            R"("dcm280010" : [512], "dcm400275" : [{ "dcm400009" : ["SPS1"] }], "dcm420011" : [], )"
            R"("dcm71110020" : ["SRV1"] } } })");
  TRESTXMLComunication xml;
  EXPECT_EQ(xml.EncodeDataset("P1", *row),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rsp stat=\"ok\">\n  <dataset id=\"P1\">\n"
            "    <dcm080020>\n      <v>2024-03-05</v>\n    </dcm080020>\n"
            "    <dcm081030/>\n"
            "    <dcm100010>\n      <v>Doe^John</v>\n      <v>Roe&lt;&amp;&gt;</v>\n    </dcm100010>\n"
            "    <dcm180050>\n      <v>1.5</v>\n      <v>-0.25</v>\n    </dcm180050>\n"
            "    <dcm280010>\n      <v>512</v>\n    </dcm280010>\n"
            "    <dcm400275>\n      <dataset>\n        <dcm400009>\n          <v>SPS1</v>\n        </dcm400009>\n"
            "      </dataset>\n    </dcm400275>\n"
            "    <dcm420011>\n      <v></v>\n    </dcm420011>\n"
            "    <serverpatid>\n      <v>SRV1</v>\n    </serverpatid>\n"
            "  </dataset>\n</rsp>\n");
  // A row whose data set column is null is written by its columns.
  auto empty = MakeDicomRow(nullptr);
  EXPECT_EQ(json.EncodeDataset("P1", *empty),
            R"({ "rsp" : { "stat" : "ok", "dataset" : { "id" : "P1", "dcm100010" : ["Column^Value"] } } })");
}

TEST(RESTDicomForm, StoredTextsAreAnsweredInUTF8) {
  TDicomDataset latin;
  latin.AddNewElement(0x00080005)->AddString("ISO_IR 100");
  latin.AddNewElement(0x00100010)->AddString("M\xFCller");
  auto row = MakeDicomRow(&latin);
  TRESTJSONComunication json;
  EXPECT_EQ(json.EncodeDataset("P1", *row),
            "{ \"rsp\" : { \"stat\" : \"ok\", \"dataset\" : { \"id\" : \"P1\", \"dcm080005\" : [\"ISO_IR 192\"], "
            "\"dcm100010\" : [\"M\xC3\xBCller\"] } } }");
}

TEST(RESTDicomForm, NumberTexts) {
  struct Case {
    double value;
    const char* json;
    const char* xml;
  } cases[] = {
      {1.5, "1.50000000000000E+000", "1.5"},       {-0.25, "-2.50000000000000E-001", "-0.25"},
      {1e-5, "1.00000000000000E-005", "1E-5"},     {0, "0.00000000000000E+000", "0"},
      {123456.789, "1.23456789000000E+005", "123456.789"}, {2e20, "2.00000000000000E+020", "2E20"},
      {0.1, "1.00000000000000E-001", "0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONFloatText(c.value), c.json) << c.value;
    EXPECT_EQ(XMLFloatText(c.value), c.xml) << c.value;
  }
}

// The values of an element as text, "|"-separated.
std::string ValuesOf(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  if (!e) return "<none>";
  std::string out;
  for (int i = 0; i < e->GetCount(); ++i) out += (i ? "|" : "") + e->GetAsString(i);
  return out;
}

TEST(RESTDicomForm, JSONBodiesSetElementsValueByValue) {
  TDicomDataset ds;
  TDataElement* ids = ds.AddNewElement(0x00101000);  // Other Patient IDs, three values
  for (const char* v : {"A", "B", "C"}) ids->AddString(v);
  auto row = MakeDicomRow(nullptr);
  TRESTJSONComunication json;
  json.DecodeDataset(R"({"dataset": {"dcm100010": ["New^Name"], "dcm101000": ["X", "Y"], "dcm280010": 256,
      "dcm180050": ["2.5", 0.5], "dcm080020": "2024-03-05", "dcm400275": [{"dcm400009": ["S1"]}, 7, {"dcm400009": "S2"}],
      "dcm7fe00010": ["x"], "dcm99990010": ["private"], "dcm400275_400009": ["nested"], "other": ["x"]}})",
                     *row, &ds);
  EXPECT_EQ(row->FieldByName("dcm100010")->GetAsString(), "New^Name");  // the column too
  EXPECT_EQ(ValuesOf(ds, 0x00100010), "New^Name");
  EXPECT_EQ(ValuesOf(ds, 0x00101000), "X|Y|C");
  EXPECT_EQ(ds.FindElement(0x00280010)->GetAsInteger(0), 256);
  EXPECT_DOUBLE_EQ(ds.FindElement(0x00180050)->GetAsFloat(0), 2.5);
  EXPECT_DOUBLE_EQ(ds.FindElement(0x00180050)->GetAsFloat(1), 0.5);
  EXPECT_DOUBLE_EQ(ds.FindElement(0x00080020)->GetAsDateTime(0), EncodeDate(2024, 3, 5));
  TDataElement* request = ds.FindElement(0x00400275);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->GetCount(), 2);  // the entry that is no object adds no item
  EXPECT_EQ(ValuesOf(*request->GetItem(0), 0x00400009), "S1");
  EXPECT_EQ(ValuesOf(*request->GetItem(1), 0x00400009), "S2");
  EXPECT_EQ(ds.FindElement(0x99990010), nullptr);  // unknown to the dictionary
  // A second body's items are the sequence: the present ones do not stay beside them,
  // and an item given twice is kept once.
  json.DecodeDataset(R"({"dataset": {"dcm400275": [{"dcm400009": ["S3"]}, {"dcm400009": ["S4"]},
      {"dcm400009": ["S3"]}]}})", *row, &ds);
  ASSERT_EQ(ds.FindElement(0x00400275)->GetCount(), 2);
  EXPECT_EQ(ValuesOf(*ds.FindElement(0x00400275)->GetItem(0), 0x00400009), "S3");
  EXPECT_EQ(ValuesOf(*ds.FindElement(0x00400275)->GetItem(1), 0x00400009), "S4");
  // Values the element cannot take raise.
  for (const char* body : {R"({"dataset": {"dcm280010": ["many"]}})", R"({"dataset": {"dcm180050": ["1.5x"]}})",
                           R"({"dataset": {"dcm080020": ["14:30"]}})"})
    EXPECT_THROW(json.DecodeDataset(body, *row, &ds), EConvertError) << body;
  EXPECT_THROW(json.DecodeDataset(R"({"dataset": {"dcm100010": [null]}})", *row, &ds), EJSONException);
}

TEST(RESTDicomForm, XMLBodiesSetElementsValueByValue) {
  TDicomDataset ds;
  TDataElement* ids = ds.AddNewElement(0x00101000);
  for (const char* v : {"A", "B", "C"}) ids->AddString(v);
  ds.AddNewElement(0x00081030)->AddString("Keep");
  auto row = MakeDicomRow(nullptr);
  TRESTXMLComunication xml;
  xml.DecodeDataset("<dataset><dcm100010><v>New^Name</v></dcm100010><dcm101000><v>X</v><v>Y</v></dcm101000>"
                    "<dcm280010><v>256</v></dcm280010><dcm180050><v>2.5</v><x>9</x><v>zz</v></dcm180050>"
                    "<dcm200010><v>S</v><v/><v>T</v></dcm200010>"
                    "<dcm400275><dataset><dcm400009><v>S1</v></dcm400009></dataset><v>no</v>"
                    "<dataset><dcm400009><v>S2</v></dcm400009></dataset></dcm400275>"
                    "<dcm081030/><dcm321060>Bare</dcm321060><serverpatid><v>SRV9</v></serverpatid></dataset>",
                    *row, &ds);
  EXPECT_EQ(ValuesOf(ds, 0x00100010), "New^Name");
  EXPECT_EQ(row->FieldByName("dcm100010")->GetAsString(), "New^Name");
  EXPECT_EQ(ValuesOf(ds, 0x00101000), "X|Y|C");
  EXPECT_EQ(ds.FindElement(0x00280010)->GetAsInteger(0), 256);
  // "x" is no value; a text that is no number stores 0 without raising.
  ASSERT_EQ(ds.FindElement(0x00180050)->GetCount(), 2);
  EXPECT_DOUBLE_EQ(ds.FindElement(0x00180050)->GetAsFloat(1), 0);
  // An empty "v" clears the element at that point; the next one adds again.
  EXPECT_EQ(ValuesOf(ds, 0x00200010), "T");
  ASSERT_EQ(ds.FindElement(0x00400275)->GetCount(), 2);
  EXPECT_EQ(ValuesOf(*ds.FindElement(0x00400275)->GetItem(1), 0x00400009), "S2");
  // A second body's items are the sequence, each once, as in the JSON branch.
  xml.DecodeDataset("<dataset><dcm400275><dataset><dcm400009><v>S3</v></dcm400009></dataset>"
                    "<dataset><dcm400009><v>S3</v></dcm400009></dataset></dcm400275></dataset>",
                    *row, &ds);
  ASSERT_EQ(ds.FindElement(0x00400275)->GetCount(), 1);
  EXPECT_EQ(ValuesOf(*ds.FindElement(0x00400275)->GetItem(0), 0x00400009), "S3");
  EXPECT_EQ(ValuesOf(ds, 0x00081030), "Keep");  // no children: unchanged
  EXPECT_EQ(ValuesOf(ds, 0x00321060), "");      // a text without "v" sets nothing
  EXPECT_EQ(ds.FindElement(0x71110020), nullptr);
  EXPECT_THROW(xml.DecodeDataset("<dataset><dcm280010><v>x</v></dcm280010></dataset>", *row, &ds), EConvertError);
}

}  // namespace
}  // namespace vexo
