/*
 * Builds small data sets in memory, runs the arranging, sorting and value-limiting functions on
 * them and compares the outcome. Put and Fill turn text literals into elements of the class the
 * tag calls for, while TagsOf and Names turn a result back into one line, so that a case table can
 * state input and expected order side by side. Sequence items are also kept as plain pointers,
 * which lets a test look inside them after the call.
 */
#include "dicom/DatasetArrange.h"

#include <gtest/gtest.h>

#include "dicom/DateTimeElement.h"
#include "dicom/DicomHelpers.h"
#include "dicom/NumericElements.h"
#include "dicom/SequenceElement.h"

namespace vexo {
namespace {

// Adds the element with the values given as text, whatever its family.
TDataElement* Put(TDicomDataset& ds, uint32_t tag, std::initializer_list<const char*> values) {
  TDataElement* e = ds.AddNewElement(tag);
  for (const char* v : values) {
    const std::string text = v;
    // AddNewElement chooses the class by tag, and the casts find the matching add method. What is
    // left is taken for a date in the form YYYYMMDD, so a sequence tag must not be given values
    // here.
    if (dynamic_cast<TStringDataElement*>(e) != nullptr) {
      e->AddString(text);
    } else if (dynamic_cast<TIntegerDataElement*>(e) != nullptr) {
      e->AddInteger(std::stoll(text));
    } else if (dynamic_cast<TFloatDataElement*>(e) != nullptr) {
      e->AddFloat(std::stod(text));
    } else {
      e->AddDateTime(EncodeDate(std::stoi(text.substr(0, 4)), std::stoi(text.substr(4, 2)), std::stoi(text.substr(6))));
    }
  }
  return e;
}

std::string TagsOf(const TDicomDataset& ds) {
  std::string text;
  for (int i = 0; i < ds.GetCount(); ++i) text += (text.empty() ? "" : " ") + TagToHex(ds.GetElement(i)->GetTag());
  return text;
}

TEST(ArrangeDatasetTest, FieldDefinitionOrder) {
  // In the last case 9 and 10 become the keys "009" and "010", the two empty positions share "999"
  // and go by path, and the three unnamed elements follow in their old order. The first two cases
  // name nothing inside (0040,0100), so its item keeps its order.
  const struct {
    std::vector<std::string> defs;
    bool removeHidden;
    std::string top;
    std::string item;  // of (0040,0100)
  } cases[] = {
      {{"00100020=2", "00100010=1", "00100030=hide"},
       true,
       "00100010 00100020 00080020 00080050 00400100 00401001",
       "00080060 00400001 00400002"},
      {{"00100020=2", "00100010=1", "00100030=hide"},
       false,
       "00100010 00100020 00100030 00080020 00080050 00400100 00401001",
       "00080060 00400001 00400002"},
      // Empty positions count as 999; equal keys go by tag path; numbers in numeric order.
      {{"00401001=", "00080050=", "00400100=10", "00080020=9", "00400100_00400002=1",
        "00400100_00080060=", "00400100_00400001=2"},
       false,
       "00080020 00400100 00080050 00401001 00100010 00100020 00100030",
       "00400002 00400001 00080060"},
  };
  for (const auto& c : cases) {
    TDicomDataset ds;
    // The value "20240101" is valid both as a date and as plain text, so one literal serves the
    // date and the text tags.
    for (uint32_t tag : {0x00080020u, 0x00080050u, 0x00100010u, 0x00100020u, 0x00100030u, 0x00401001u}) {
      Put(ds, tag, {"20240101"});
    }
    // This pointer stays usable after the arranging because elements are moved, not copied.
    auto* item = new TDicomDataset();
    for (uint32_t tag : {0x00080060u, 0x00400001u, 0x00400002u}) Put(*item, tag, {"20240101"});
    ds.AddNewElement(0x00400100)->AddItem(item);

    ArrangeDatasetByFieldDefs(ds, "", c.defs, c.removeHidden);
    EXPECT_EQ(TagsOf(ds), c.top) << c.defs.front();
    EXPECT_EQ(TagsOf(*item), c.item) << c.defs.front();
    EXPECT_FALSE(ds.Sorted);
  }
}

std::string Names(const TDatasetList& list, uint32_t tag) {
  std::string text;
  for (int i = 0; i < list.GetCount(); ++i) {
    TDataElement* e = list.GetItem(i)->FindElement(tag);
    text += (text.empty() ? "" : ",") + (e->GetCount() > 0 ? e->GetAsString(0) : std::string("-"));
  }
  return text;
}

void Fill(TDatasetList& list, uint32_t tag, std::initializer_list<const char*> values) {
  for (const char* v : values) {
    auto ds = std::make_unique<TDicomDataset>();
    // An empty literal means an element with no value at all, not one empty value.
    if (*v == '\0') {
      ds->AddNewElement(tag);
    } else {
      Put(*ds, tag, {v});
    }
    list.Add(std::move(ds));
  }
}

TEST(SortDatasetListTest, TextsAndNumbers) {
  // With "de" the umlaut folds to "mueller", which follows "mueler" and comes before "muff". With
  // "en" it stays as bytes from 0xC3 on, which compare higher than ASCII letters, so the name goes
  // last. Dates are given as YYYYMMDD, but GetAsString returns them with dashes.
  const struct {
    uint32_t tag;
    std::initializer_list<const char*> values;
    const char* language;
    bool ascending;
    const char* expected;
  } cases[] = {
      {0x00100010, {"Muff", "M\xC3\xBCller", "mueler", "Adam"}, "de", true, "Adam,mueler,M\xC3\xBCller,Muff"},
      {0x00100010, {"Muff", "M\xC3\xBCller", "mueler", "Adam"}, "en", true, "Adam,mueler,Muff,M\xC3\xBCller"},
      {0x00100010, {"b", "C", "a"}, "de", false, "C,b,a"},
      // Series Number (IS): an element without value counts as the lowest number.
      {0x00200011, {"10", "", "2", "-5"}, "", true, "-,-5,2,10"},
      {0x00200011, {"10", "", "2", "-5"}, "", false, "10,2,-5,-"},
      {0x00080020, {"20240301", "19991231", "20240229"}, "", true, "1999-12-31,2024-02-29,2024-03-01"},
      {0x00181050, {"0.5", "-1.25", "0.25"}, "", true, "-1.25,0.25,0.5"},
  };
  for (const auto& c : cases) {
    TDatasetList list;
    Fill(list, c.tag, c.values);
    SortDatasetListByTag(c.tag, list, c.language, c.ascending);
    EXPECT_EQ(Names(list, c.tag), c.expected);
  }

  TDatasetList one;
  Fill(one, 0x00100010, {"x"});
  SortDatasetListByTag(0x00200011, one, "", true);  // fewer than two: left alone, no check
  EXPECT_EQ(one.GetCount(), 1);
}

TEST(SortDatasetListTest, ErrorsLeaveTheListWhole) {
  const struct {
    uint32_t sortTag;
    const char* message;
  } cases[] = {{0x00100010, "Data element is not assigned."}, {0x00400100, "Unsupported data element type."}};
  for (const auto& c : cases) {
    TDatasetList list;
    Fill(list, 0x00100010, {"b", "a"});
    list.GetItem(0)->AddNewElement(0x00400100);
    // The gap sits in the last data set, so the error is found only after the others have passed;
    // the list must still be whole.
    if (c.sortTag == 0x00100010) list.Add(std::make_unique<TDicomDataset>());  // lacks the tag
    const int count = list.GetCount();
    try {
      SortDatasetListByTag(c.sortTag, list, "", true);
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const EDicomDatasetException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(list.GetCount(), count);
    // "b" in front shows that no sorting took place, since "a" would lead an ascending list.
    EXPECT_EQ(list.GetItem(0)->FindElement(0x00100010)->GetAsString(0), "b");
  }
}

TEST(ValueLimitsTest, ClearZeroNumbers) {
  TDicomDataset ds;
  ds.AddNewElement(0x00280010)->AddInteger(0);    // US 0: cleared
  ds.AddNewElement(0x00280011)->AddInteger(512);  // stays
  Put(ds, 0x00200011, {"0"});                     // IS 0: cleared
  Put(ds, 0x00181050, {"0.0"});                   // DS 0: cleared
  Put(ds, 0x00280030, {"0", "0"});                // two values: stays
  Put(ds, 0x00100020, {"0"});                     // text: stays
  auto* item = new TDicomDataset();
  item->AddNewElement(0x00280010)->AddInteger(0);
  ds.AddNewElement(0x00400100)->AddItem(item);
  ClearZeroNumbers(ds);
  EXPECT_EQ(ds.FindElement(0x00280010)->GetCount(), 0);
  EXPECT_EQ(ds.FindElement(0x00280011)->GetCount(), 1);
  EXPECT_EQ(ds.FindElement(0x00200011)->GetCount(), 0);
  EXPECT_EQ(ds.FindElement(0x00181050)->GetCount(), 0);
  EXPECT_EQ(ds.FindElement(0x00280030)->GetCount(), 2);
  EXPECT_EQ(ds.FindElement(0x00100020)->GetCount(), 1);
  EXPECT_EQ(item->FindElement(0x00280010)->GetCount(), 0);
  // Clearing removes values only: all seven elements are still there.
  EXPECT_EQ(ds.GetCount(), 7);
}

TEST(ValueLimitsTest, TruncateLongStrings) {
  const std::string seventy(70, 'a');
  // The text has 63 + 2 + 2 = 67 bytes. Index 64 is the second byte of the umlaut, so the cut
  // falls back to 63 and leaves only the letters before it.
  const std::string umlautAtLimit = std::string(63, 'b') + "\xC3\xA4" + "cc";  // the 2-byte character spans 64/65
  TDicomDataset ds;
  Put(ds, 0x00081030, {seventy.c_str(), "short"});
  Put(ds, 0x00100020, {umlautAtLimit.c_str()});
  Put(ds, 0x00080050, {"1234567890123456"});  // SH at its limit
  auto* item = new TDicomDataset();
  Put(*item, 0x00080050, {"12345678901234567"});
  ds.AddNewElement(0x00400100)->AddItem(item);

  // Text already in the report must survive, as notes are appended. They come in element order,
  // with the note for the item last because its sequence comes last.
  std::string report = "earlier. ";
  TruncateLongStrings(ds, report);
  EXPECT_EQ(ds.FindElement(0x00081030)->GetAsString(0), std::string(64, 'a'));
  EXPECT_EQ(ds.FindElement(0x00081030)->GetAsString(1), "short");
  EXPECT_EQ(ds.FindElement(0x00100020)->GetAsString(0), std::string(63, 'b'));
  EXPECT_EQ(ds.FindElement(0x00080050)->GetAsString(0), "1234567890123456");
  EXPECT_EQ(item->FindElement(0x00080050)->GetAsString(0), "1234567890123456");
  EXPECT_EQ(report, "earlier. String value is too long (tag: \"(0008,1030)\"; found: 70; max: 64): \"" + seventy +
                        "\". String value is too long (tag: \"(0010,0020)\"; found: 67; max: 64): \"" + umlautAtLimit +
                        "\". String value is too long (tag: \"(0008,0050)\"; found: 17; max: 16): "
                        "\"12345678901234567\". ");
}

TEST(ValueLimitsTest, FoldGermanUmlauts) {
  // The literal is split before "e" because the hex escape would otherwise take in that letter as
  // a digit. The last character shares the lead byte 0xC3 with the umlauts but has no fold and
  // must pass unchanged.
  EXPECT_EQ(FoldGermanUmlauts("\xC3\x84rger \xC3\xA4\xC3\x96\xC3\xB6\xC3\x9C\xC3\xBC Stra\xC3\x9F"
                              "e \xC3\xA9"),
            "Aerger aeOeoeUeue Strasse \xC3\xA9");
}

}  // namespace
}  // namespace vexo
