// The answer encoders: the exact text of each answer in both formats, the
// failure messages, the date-time text and the decoding of request bodies.
#include <gtest/gtest.h>

#include <typeinfo>

#include "db/RowRecord.h"
#include "base/Exceptions.h"
#include "web/rest/RESTComunication.h"
#include "web/rest/RESTJSONComunication.h"
#include "web/rest/RESTXMLComunication.h"

namespace vexo {
namespace {

// Expected XML texts begin with this, and the line break after the declaration is part of the
// comparison.
const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// A replicated row: id, hash, lastupdate, then patientname (string 64) and
// birthyear (integer); all null.
std::unique_ptr<TRepDataset> MakeRestTestRow() {
  TDBTableStructure table;
  table.SetName("PATIENT");
  // The tests reach columns by position: 3 is the name, 4 the birth year. A column put in between
  // would shift them. The names are upper case here, while the answers below carry them in lower
  // case.
  table.Fields = {{0, ftString, false, "ID", true},
                  {0, ftString, false, "HASH", false},
                  {0, ftDateTime, false, "LASTUPDATE", false},
                  {64, ftString, false, "PATIENTNAME", false},
                  {0, ftInteger, false, "BIRTHYEAR", false}};
  return std::make_unique<TRepDataset>(table);
}

std::unique_ptr<TRepDataset> MakeFilledRestRow() {
  auto row = MakeRestTestRow();
  row->GetItem(0).SetAsString("ID1");
  row->GetItem(1).SetAsString("H1");
  // The list tests expect this value as "2024-03-05 14:30:00".
  row->GetItem(2).SetAsDateTime(EncodeDateTime(2024, 3, 5, 14, 30, 0, 0));
  row->GetItem(3).SetAsString("Doe^John");
  row->GetItem(4).SetAsInteger(1970);
  return row;
}

// The blank depends on the detail alone. An empty detail adds nothing, while fcNoError with "x"
// gives " x", because the blank is added even though that code has no text of its own.
TEST(FailureCodes, MessageIsTextAndDetailJoinedByOneBlank) {
  struct Case {
    TFailureCode code;
    const char* detail;
    const char* message;
  } cases[] = {
      {fcUnauthorized, "", "Unauthorized request."},
      {fcNoDataset, "Dataset not found", "Unable to find dataset. Dataset not found"},
      {fcNoError, "", ""},
      {fcNoError, "x", " x"},
      {fcUnsupportedContentType, "", "Unsupported content type"},
      {fcImageFrameOutOfRange, "", "Failed: image frame out of range."},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureMessage(c.code, c.detail), c.message) << c.code;
  // The number itself goes out in the error answers, for instance 2 for fcUnauthorized and 7 for
  // fcNoDataset, so moving an enum entry would change what clients receive.
  EXPECT_EQ(static_cast<int>(fcDBQueryError), 22);
  // The text table is indexed by the code, so its order has to follow the enum.
  EXPECT_EQ(std::string(FailureCodeTexts[fcLoginMismatch]), "Login and passwort does not match.");
}

// The whole part of a date-time counts days and the fraction is the time of day. A value without a
// fraction is written as a date, one without whole days as a time.
TEST(RESTDateTime, WritesDateTimeOrBoth) {
  EXPECT_EQ(DateTimeToRESTText(EncodeDate(2024, 3, 5)), "2024-03-05");
  EXPECT_EQ(DateTimeToRESTText(EncodeTime(14, 30, 0, 0)), "14:30:00");
  // The 900 milliseconds are cut off, not rounded up to 14:31:00.
  EXPECT_EQ(DateTimeToRESTText(EncodeDateTime(2024, 3, 5, 14, 30, 59, 900)), "2024-03-05 14:30:59");
  // Zero has neither part and comes out as day zero. Since the reader turns "" into 0, an empty
  // text does not survive a round trip.
  EXPECT_EQ(DateTimeToRESTText(0), "1899-12-30");
}

TEST(RESTDateTime, ReadsEachPatternAndRejectsShortText) {
  EXPECT_EQ(RESTTextToDateTime(""), 0);
  EXPECT_EQ(RESTTextToDateTime("2024-03-05"), EncodeDate(2024, 3, 5));
  // Times are fractions of a day, so they are compared with a tolerance; the whole days above are
  // exact.
  EXPECT_DOUBLE_EQ(RESTTextToDateTime("14:30:00"), EncodeTime(14, 30, 0, 0));
  EXPECT_DOUBLE_EQ(RESTTextToDateTime("2024-03-05 14:30:00"), EncodeDateTime(2024, 3, 5, 14, 30, 0, 0));
  // Besides short texts, this covers a day and an hour that do not exist, a wrong separator and
  // letters in place of digits. The last two have the length of a valid text, so checking the
  // length alone would let them pass.
  for (const char* bad : {"14:30", "2024-3-5", "2024-02-30", "25:00:00", "2024-03-05X14:30:00", "ab:cd:ef"})
    EXPECT_THROW(RESTTextToDateTime(bad), EConvertError) << bad;
}

TEST(RESTJSONEncoder, AnswersHaveTheFixedLayout) {
  // One encoder builds all the answers of the table, so text left over from an earlier answer
  // would show up in a later case.
  TRESTJSONComunication json;
  TBaseDataList empty;
  // The wanted texts are mostly raw strings, so \n in them is a backslash and an n, the escaped
  // form of the line break in the input. List entries are split at their first equals sign:
  // "b=x=y" gives the name b and the value x=y. An empty string list still yields one empty
  // object, [{}], whereas an empty dataset list yields []. Null columns are left out of a single
  // dataset, which leaves just the id.
  struct Case {
    std::string got, want;
  } cases[] = {
      {json.EncodeValue("ping", "ok"), R"({ "rsp" : { "stat" : "ok", "ping" : "ok" } })"},
      {json.EncodeError(fcUnauthorized, ""),
       R"({ "rsp" : { "stat" : "fail", "err" : { "msg" : "Unauthorized request.", "code" : 2 } } })"},
      {json.EncodeError(fcNoDataset, "a \"b\"\nc\\d\x01"),
       R"({ "rsp" : { "stat" : "fail", "err" : { "msg" : "Unable to find dataset. a \"b\"\nc\\d\u0001", "code" : 7 } } })"},
      {json.EncodeID("4711"), R"({ "rsp" : { "stat" : "ok", "id" : "4711" } })"},
      {json.EncodeStringList({}), R"({ "rsp" : { "stat" : "ok", "datasets" : [{}] } })"},
      {json.EncodeStringList({"a=1", "b=x=y"}),
       R"({ "rsp" : { "stat" : "ok", "datasets" : [{ "a" : "1", "b" : "x=y" }] } })"},
      {json.EncodeDatasetList(empty), R"({ "rsp" : { "stat" : "ok", "datasets" : [] } })"},
      {json.EncodeDataset("X", *MakeRestTestRow()), R"({ "rsp" : { "stat" : "ok", "dataset" : { "id" : "X" } } })"},
      // Slash and UTF-8 are written unchanged.
      {json.EncodeValue("v", "a/b \xC3\xA4"), "{ \"rsp\" : { \"stat\" : \"ok\", \"v\" : \"a/b \xC3\xA4\" } }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RESTJSONEncoder, RowListAndStructureForms) {
  TRESTJSONComunication json;
  auto row = MakeFilledRestRow();
  // The id is taken from the argument, and hash and lastupdate are left out though the row has
  // both. Column values are arrays of texts, the integer included.
  EXPECT_EQ(json.EncodeDataset("ID1", *row),
            R"({ "rsp" : { "stat" : "ok", "dataset" : { "id" : "ID1", "patientname" : ["Doe^John"], "birthyear" : ["1970"] } } })");

  TBaseDataList list;
  list.Add(MakeFilledRestRow());
  auto nulls = MakeRestTestRow();
  list.Add(std::move(nulls));
  // The list form differs from the single one: values are plain texts, and id, hash and lastupdate
  // are included. Null columns stay in too, the text and date ones as "" and the integer as "0",
  // so a reader cannot tell a null year from a stored 0.
  EXPECT_EQ(json.EncodeDatasetList(list),
            R"({ "rsp" : { "stat" : "ok", "datasets" : [{ "id" : "ID1", "hash" : "H1", "lastupdate" : "2024-03-05 14:30:00", )"
            R"("patientname" : "Doe^John", "birthyear" : "1970" }, { "id" : "", "hash" : "", "lastupdate" : "", )"
            R"("patientname" : "", "birthyear" : "0" }] } })");

  // The structure describes the columns after the first three. Their types and lengths come from
  // the table definition, not from the values, and the table name passed in does not appear in the
  // answer.
  EXPECT_EQ(json.EncodeStructure("PATIENT", *row),
            R"({ "rsp" : { "stat" : "ok", "dataset" : { "patientname" : { "type" : "string", "length" : 64 }, )"
            R"("birthyear" : { "type" : "integer", "length" : 0 } } } })");

  TBaseDataList instances;
  instances.Add(MakeFilledRestRow());
  // The series row is all null and adds nothing beside its id. The instance is written without an
  // id, although its row holds ID1.
  EXPECT_EQ(json.EncodeSeriesWithInstances("S1", *MakeRestTestRow(), instances),
            R"({ "rsp" : { "stat" : "ok", "series" : { "id" : "S1", "instances" : [{ "patientname" : ["Doe^John"], )"
            R"("birthyear" : ["1970"] }] } } })");
}

TEST(RESTEncoders, RefuseWhatTheFormatCannotHold) {
  TRESTJSONComunication json;
  TRESTXMLComunication xml;
  // "stat" exists already; two list entries of one name.
  EXPECT_THROW(json.EncodeValue("stat", "x"), EJSONException);
  // Both entries would become the key "a" of one object. The XML form writes an element per entry
  // and has no such clash.
  EXPECT_THROW(json.EncodeStringList({"a=1", "a=2"}), EJSONException);
  // The first argument becomes an element name, and XML names may not start with a digit, contain
  // a blank or be empty.
  EXPECT_THROW(xml.EncodeValue("1bad", "x"), EXMLWriterException);
  EXPECT_THROW(xml.EncodeValue("a b", "x"), EXMLWriterException);
  EXPECT_THROW(xml.EncodeValue("", "x"), EXMLWriterException);
  // Instances must be replicated rows.
  TBaseDataList plain;
  // The list accepts this plain base row, so the wrong kind comes to light only while encoding.
  // The series row is a proper one, which pins the exception on the instances.
  auto base = std::make_unique<TBaseDataset>("T");
  base->AddField("id", ftString, 0);
  plain.Add(std::move(base));
  auto series = MakeRestTestRow();
  EXPECT_THROW(json.EncodeSeriesWithInstances("S", *series, plain), std::bad_cast);
  EXPECT_THROW(xml.EncodeSeriesWithInstances("S", *series, plain), std::bad_cast);
  // The base class answers nothing.
  TRESTComunication base2;
  EXPECT_EQ(base2.EncodeError(fcUnauthorized, ""), "");
  EXPECT_EQ(base2.EncodeValue("ping", "ok"), "");
}

TEST(RESTXMLEncoder, AnswersHaveTheFixedLayout) {
  TRESTXMLComunication xml;
  // A std::string is needed here, since two character arrays cannot be joined with +.
  std::string d = kXmlDecl;
  // Attributes and element text are escaped differently. In an attribute, tab, CR and LF become
  // character references, because an XML parser would otherwise turn them into blanks. In element
  // text, CR LF and a lone CR both become one LF. An empty value keeps its start and end tags,
  // while an element without content is closed in itself.
  struct Case {
    std::string got, want;
  } cases[] = {
      {xml.EncodeValue("ping", "ok"), d + "<rsp stat=\"ok\">\n  <ping>ok</ping>\n</rsp>\n"},
      {xml.EncodeValue("testdb", ""), d + "<rsp stat=\"ok\">\n  <testdb></testdb>\n</rsp>\n"},
      {xml.EncodeError(fcUnauthorized, ""),
       d + "<rsp stat=\"fail\">\n  <err code=\"2\" msg=\"Unauthorized request.\"/>\n</rsp>\n"},
      {xml.EncodeError(fcException, "<\"&\">\t\r\n"),
       d + "<rsp stat=\"fail\">\n  <err code=\"8\" msg=\"An exception occured while processing. "
           "&lt;&quot;&amp;&quot;&gt;&#x9;&#xD;&#xA;\"/>\n</rsp>\n"},
      {xml.EncodeValue("t", "a<b&c>\r\nd\re"), d + "<rsp stat=\"ok\">\n  <t>a&lt;b&amp;c&gt;\nd\ne</t>\n</rsp>\n"},
      {xml.EncodeID("4711"), d + "<rsp stat=\"ok\">\n  <dataset id=\"4711\"/>\n</rsp>\n"},
      {xml.EncodeStringList({}), d + "<rsp stat=\"ok\"/>\n"},
      {xml.EncodeStringList({"a=1", "b=2"}),
       d + "<rsp stat=\"ok\">\n  <dataset name=\"a\" value=\"1\"/>\n  <dataset name=\"b\" value=\"2\"/>\n</rsp>\n"},
      {xml.EncodeDataset("X", *MakeRestTestRow()), d + "<rsp stat=\"ok\">\n  <dataset id=\"X\"/>\n</rsp>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RESTXMLEncoder, RowListAndStructureForms) {
  TRESTXMLComunication xml;
  std::string d = kXmlDecl;
  auto row = MakeFilledRestRow();
  // As in JSON, hash and lastupdate are left out; each value sits in a "v" element of its own.
  EXPECT_EQ(xml.EncodeDataset("ID1", *row),
            d + "<rsp stat=\"ok\">\n  <dataset id=\"ID1\">\n    <patientname>\n      <v>Doe^John</v>\n"
                "    </patientname>\n    <birthyear>\n      <v>1970</v>\n    </birthyear>\n  </dataset>\n</rsp>\n");
  TBaseDataList list;
  list.Add(MakeFilledRestRow());
  // Attributes come sorted: hash before id.
  EXPECT_EQ(xml.EncodeDatasetList(list),
            d + "<rsp stat=\"ok\">\n  <dataset birthyear=\"1970\" hash=\"H1\" id=\"ID1\" "
                "lastupdate=\"2024-03-05 14:30:00\" patientname=\"Doe^John\"/>\n</rsp>\n");
  // The sorted order applies here as well, so length comes before type, the reverse of the JSON
  // form.
  EXPECT_EQ(xml.EncodeStructure("PATIENT", *row),
            d + "<rsp stat=\"ok\">\n  <dataset>\n    <patientname length=\"64\" type=\"string\"/>\n"
                "    <birthyear length=\"0\" type=\"integer\"/>\n  </dataset>\n</rsp>\n");
  TBaseDataList instances;
  instances.Add(MakeRestTestRow());
  // The series' own columns come before its instances. The all-null instance still yields an empty
  // element, so the number of instances stays visible.
  EXPECT_EQ(xml.EncodeSeriesWithInstances("S1", *row, instances),
            d + "<rsp stat=\"ok\">\n  <series id=\"S1\">\n    <patientname>\n      <v>Doe^John</v>\n"
                "    </patientname>\n    <birthyear>\n      <v>1970</v>\n    </birthyear>\n    <instance/>\n"
                "  </series>\n</rsp>\n");
}

// Column names must match in lower case. A value may stand bare or in an array, and a number is
// accepted for the integer column. An empty array or empty text leaves the old value in place.
TEST(RESTJSONDecoder, SetsGivenColumnsOnly) {
  TRESTJSONComunication json;
  struct Case {
    const char* body;
    const char* name;  // patientname afterwards ("" = null)
    std::string year;
  } cases[] = {
      {R"({"dataset": {"patientname": ["Doe"]}})", "Doe", "1970"},
      {R"({"dataset": {"patientname": []}})", "Old", "1970"},
      {R"({"dataset": {"patientname": ""}})", "Old", "1970"},
      {R"({"dataset": {"PATIENTNAME": "Doe"}})", "Old", "1970"},
      {R"({"dataset": {"birthyear": 1980}})", "Old", "1980"},
      {R"({"dataset": {"birthyear": ["1981"], "patientname": "X"}})", "X", "1981"},
  };
  for (const auto& c : cases) {
    auto row = MakeRestTestRow();
    // Both columns start with known values, so that an untouched column can be told from one that
    // was set.
    row->GetItem(3).SetAsString("Old");
    row->GetItem(4).SetAsInteger(1970);
    json.DecodeDataset(c.body, *row);
    EXPECT_EQ(row->GetItem(3).GetAsString(), c.name) << c.body;
    EXPECT_EQ(row->GetItem(4).GetAsString(), c.year) << c.body;
  }
  // In order: no text, an array on top, no dataset, a dataset that is no object, a null value, an
  // object as value, and a body cut short. The exception type is left open.
  for (const char* bad : {"", "[1]", "{\"x\":1}", "{\"dataset\":[]}", "{\"dataset\":{\"patientname\":null}}",
                          "{\"dataset\":{\"patientname\":{}}}", "{\"dataset\":"}) {
    auto row = MakeRestTestRow();
    EXPECT_ANY_THROW(json.DecodeDataset(bad, *row)) << bad;
  }
}

// Values are read from "v" children, so bare text is ignored, and an empty "v" changes nothing. A
// "v" that holds a child element but no text sets the column to null.
TEST(RESTXMLDecoder, SetsGivenColumnsAndNullsEmptyValues) {
  TRESTXMLComunication xml;
  struct Case {
    const char* body;
    const char* name;
    bool nameNull;
  } cases[] = {
      {"<dataset><patientname><v>Doe</v></patientname></dataset>", "Doe", false},
      {"<dataset><patientname>Doe</patientname></dataset>", "Old", false},
      {"<dataset><patientname><v/></patientname></dataset>", "Old", false},
      {"<dataset><patientname><v><b/></v></patientname></dataset>", "", true},
      {"<dataset><PatientName><v>Doe</v></PatientName></dataset>", "Old", false},
  };
  for (const auto& c : cases) {
    auto row = MakeRestTestRow();
    row->GetItem(3).SetAsString("Old");
    xml.DecodeDataset(c.body, *row);
    EXPECT_EQ(row->GetItem(3).GetAsString(), c.name) << c.body;
    // A null column also reads as "", so the text comparison alone would not prove that it is
    // null.
    EXPECT_EQ(!row->GetItem(3).HasValue, c.nameNull) << c.body;
  }
  // The last body is well formed and fails on its value, which the integer column cannot take.
  for (const char* bad : {"", "<dataset>", "<other/>", "<dataset><birthyear><v>abc</v></birthyear></dataset>"}) {
    auto row = MakeRestTestRow();
    EXPECT_ANY_THROW(xml.DecodeDataset(bad, *row)) << bad;
  }
}

}  // namespace
}  // namespace vexo
