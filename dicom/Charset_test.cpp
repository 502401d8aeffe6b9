#include "dicom/Charset.h"

#include <gtest/gtest.h>

#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"

namespace vexo {
namespace {

TDataElement* AddText(TDicomDataset& ds, uint32_t tag, const std::string& value) {
  TDataElement* e = ds.FindElement(tag);
  if (e == nullptr) e = ds.AddNewElement(tag);
  e->AddString(value);
  return e;
}

std::unique_ptr<TDataElement> CharsetElement(std::initializer_list<const char*> values) {
  auto e = CreateDataElement(tagSpecificCharacterSet);
  for (const char* v : values) e->AddString(v);
  return e;
}

std::string Value(TDicomDataset& ds, uint32_t tag, int index = 0) { return ds.FindElement(tag)->GetAsString(index); }

TEST(ConvertStringCharset, ConvertsAndSubstitutesInsteadOfCutting) {
  EXPECT_EQ(ConvertStringCharset("J\xe9r\xf4me", "ISO-IR-100", "UTF-8"), "J\xc3\xa9r\xc3\xb4me");
  EXPECT_EQ(ConvertStringCharset("", "ISO-IR-100", "UTF-8"), "");
  // An unknown set leaves the text as it is.
  EXPECT_EQ(ConvertStringCharset("abc\xe9", "NO-SUCH-SET", "UTF-8"), "abc\xe9");
  // A character the target lacks, and a broken input sequence, are replaced
  // and the rest of the text still converted.
  EXPECT_EQ(ConvertStringCharset("a\xe6\x97\xa5z\xc3\xa9", "UTF-8", "ISO-IR-100"), "a?z\xe9");
  EXPECT_EQ(ConvertStringCharset("a\xff" "b", "UTF-8", "ISO-IR-100"), "a?b");
  EXPECT_EQ(ConvertStringCharset("a\x81\x20" "b", "SJIS", "UTF-8"), "a\xef\xbf\xbd b");
  EXPECT_EQ(ConvertStringCharset("abc\xc3", "UTF-8", "ISO-IR-100"), "abc?");
}

TEST(ConvertStringCharset, Iso2022OutputEndsInInitialShiftState) {
  const std::string jis = ConvertStringCharset("\xe5\xb1\xb1", "UTF-8", "ISO-2022-JP-2");  // 山
  EXPECT_EQ(jis, "\x1b$B;3\x1b(B");
  EXPECT_EQ(ConvertStringCharset(jis, "ISO-2022-JP-2", "UTF-8"), "\xe5\xb1\xb1");
}

TEST(CharsetLookups, TermsNamesAndEscapes) {
  EXPECT_EQ(DicomTermToIconvName("ISO_IR 100"), "ISO-IR-100");
  EXPECT_EQ(DicomTermToIconvName("ISO_IR 13"), "SJIS");
  EXPECT_EQ(DicomTermToIconvName("GB18030"), "GB18030");
  // Not in the table: tried under the iconv spelling of the number.
  EXPECT_EQ(DicomTermToIconvName("ISO_IR 203"), "ISO-IR-203");
  EXPECT_EQ(DicomTermToIconvName("GBK"), "GBK");
  EXPECT_EQ(DicomTermToEscapeSequence("ISO_IR 159"), "\x1b$(D");
  EXPECT_EQ(DicomTermToEscapeSequence("ISO_IR 192"), "");
  EXPECT_EQ(DicomTermToEscapeSequence("iso_ir 100"), "");
  // Every name maps back to a DICOM defined term.
  const std::pair<const char*, const char*> terms[] = {
      {"UTF-8", "ISO_IR 192"},         {"ISO-IR-100", "ISO_IR 100"},    {"SJIS", "ISO_IR 13"},
      {"EUC-KR", "ISO 2022 IR 149"},   {"ISO-IR-149", "ISO 2022 IR 149"}, {"ISO-2022-JP-2", "ISO 2022 IR 87"},
      {"ISO-IR-87", "ISO 2022 IR 87"}, {"X0201", "ISO 2022 IR 13"},    {"GB18030", "GB18030"},
  };
  for (const auto& [name, term] : terms) EXPECT_EQ(IconvNameToDicomTerm(name), term) << name;
}

TEST(BuildCharsets, NormalisesTermsAndFallsBackToLatin1) {
  EXPECT_TRUE(BuildCharsets(nullptr).empty());
  auto empty = CharsetElement({});
  EXPECT_TRUE(BuildCharsets(empty.get()).empty());
  ASSERT_EQ(BuildCharsetsWithDefault(empty.get()).size(), 1u);
  EXPECT_EQ(BuildCharsetsWithDefault(empty.get())[0].CharsetName, "ISO-IR-100");

  auto e = CharsetElement({"", "ISO 2022 IR 87", "ISO-IR 100", "iso 2022 ir 149", "ISO_IR 999"});
  TDicomCharsets cs = BuildCharsets(e.get());
  ASSERT_EQ(cs.size(), 5u);
  EXPECT_EQ(cs[0].CharsetName, "ISO-IR-100");
  EXPECT_EQ(cs[0].EscapeSequence, "");
  EXPECT_EQ(cs[1].CharsetName, "ISO-2022-JP-2");
  EXPECT_EQ(cs[1].EscapeSequence, "\x1b$B");
  EXPECT_EQ(cs[2].CharsetName, "ISO-IR-100");  // "ISO-IR 100" normalised
  EXPECT_EQ(cs[2].EscapeSequence, "");          // not a code extension term
  EXPECT_EQ(cs[3].CharsetName, "EUC-KR");
  EXPECT_EQ(cs[3].EscapeSequence, "\x1b$)C");
  EXPECT_EQ(cs[4].CharsetName, "ISO-IR-100");  // unknown to iconv: read as Latin-1
}

TEST(DecodeDicomText, Iso2022JapaneseWithSwitchesBack) {
  auto e = CharsetElement({"", "ISO 2022 IR 87"});
  const TDicomCharsets cs = BuildCharsets(e.get());
  // Latin-1 before the escape, JIS X 0208 after ESC $ B, Latin-1 again after
  // ESC ( B (found in the table, not in the data set's list).
  const std::string value = "Yamada\xe9^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B";
  EXPECT_EQ(DecodeDicomText(value, VR_PN, cs),
            "Yamada\xc3\xa9^Tarou=\xe5\xb1\xb1\xe7\x94\xb0^\xe5\xa4\xaa\xe9\x83\x8e");
  // An escape sequence known nowhere loses the ESC and the next two characters.
  EXPECT_EQ(DecodeDicomText("ab\x1b%Gcd", VR_LO, cs), "abcd");
  // Other VRs are not converted.
  EXPECT_EQ(DecodeDicomText("\xe9", VR_UI, cs), "\xe9");
}

TEST(DecodeDicomText, MultiLineValueStartsEachLineInFirstSet) {
  auto e = CharsetElement({"ISO 2022 IR 100", "ISO 2022 IR 149"});
  const TDicomCharsets cs = BuildCharsets(e.get());
  const std::string value = "\xe9\x1b$)C\xb1\xe6\r\n\xe9\r\n\r\nx";
  EXPECT_EQ(DecodeDicomText(value, VR_LT, cs), "\xc3\xa9\xea\xb8\xb8\r\n\xc3\xa9\r\n\r\nx");
}

TEST(ConvertDatasetToUTF8, NoCharsetIsLatin1AndUtf8IsLeftAlone) {
  TDicomDataset ds;
  AddText(ds, tagPatientName, "Caf\xe9");
  AddText(ds, tagModality, "MR");
  ConvertDatasetToUTF8(ds);
  EXPECT_EQ(Value(ds, tagPatientName), "Caf\xc3\xa9");
  EXPECT_EQ(Value(ds, tagSpecificCharacterSet), "ISO_IR 192");
  ASSERT_EQ(ds.FindElement(tagSpecificCharacterSet)->GetCount(), 1);

  // Already UTF-8: nothing changes, not even a broken byte.
  TDicomDataset utf;
  AddText(utf, tagSpecificCharacterSet, "ISO_IR 192");
  AddText(utf, tagPatientName, "x\xff");
  ConvertDatasetToUTF8(utf);
  EXPECT_EQ(Value(utf, tagPatientName), "x\xff");
}

TEST(ConvertDatasetToUTF8, UnknownSetIsConvertedAsLatin1) {
  TDicomDataset ds;
  AddText(ds, tagSpecificCharacterSet, "ISO_IR 58x");
  AddText(ds, tagPatientName, "\xe9");
  ConvertDatasetToUTF8(ds);
  EXPECT_EQ(Value(ds, tagPatientName), "\xc3\xa9");
  EXPECT_EQ(Value(ds, tagSpecificCharacterSet), "ISO_IR 192");
}

TEST(ConvertDatasetToUTF8, ItemsWithTheirOwnCharacterSet) {
  TDicomDataset ds;
  AddText(ds, tagSpecificCharacterSet, "ISO_IR 192");
  AddText(ds, tagPatientName, "\xc3\xa9");
  TDataElement* sq = ds.AddNewElement(tagReferencedStudySequence);
  auto* own = new TDicomDataset();
  AddText(*own, tagSpecificCharacterSet, "ISO_IR 144");  // Cyrillic
  AddText(*own, tagPatientName, "\xbb");
  sq->AddItem(own);
  auto* inherit = new TDicomDataset();
  AddText(*inherit, tagPatientName, "\xc3\xa9");
  sq->AddItem(inherit);
  ConvertDatasetToUTF8(ds);
  EXPECT_EQ(Value(*sq->GetItem(0), tagPatientName), "\xd0\x9b");  // Л
  EXPECT_EQ(sq->GetItem(0)->FindElement(tagSpecificCharacterSet), nullptr);
  EXPECT_EQ(Value(*sq->GetItem(1), tagPatientName), "\xc3\xa9");
  EXPECT_EQ(Value(ds, tagPatientName), "\xc3\xa9");
}

TEST(ConvertDatasetFromUTF8, EncodesAndWritesDefinedTerms) {
  struct Case {
    std::vector<const char*> request;
    std::string name;     // encoded patient name
    std::string charset;  // (0008,0005) afterwards, "-" when removed
  } cases[] = {
      {{"ISO_IR 100"}, "Caf\xe9^?", "ISO_IR 100"},
      {{}, "Caf\xe9^?", "-"},
      {{"ISO_IR 192"}, "Caf\xc3\xa9^\xe6\x97\xa5", "ISO_IR 192"},
      {{"ISO_IR 13"}, "Caf?^\x93\xfa", "ISO_IR 13"},
  };
  for (const Case& c : cases) {
    TDicomDataset ds;
    AddText(ds, tagSpecificCharacterSet, "ISO_IR 192");
    AddText(ds, tagPatientName, "Caf\xc3\xa9^\xe6\x97\xa5");
    std::unique_ptr<TDataElement> request;
    if (!c.request.empty()) {
      request = CreateDataElement(tagSpecificCharacterSet);
      for (const char* v : c.request) request->AddString(v);
    }
    ConvertDatasetFromUTF8(ds, request.get());
    // A character the target set lacks becomes '?' and the value goes on.
    EXPECT_EQ(Value(ds, tagPatientName), c.name) << c.charset;
    TDataElement* cs = ds.FindElement(tagSpecificCharacterSet);
    if (c.charset == "-") {
      EXPECT_EQ(cs, nullptr);
    } else {
      ASSERT_NE(cs, nullptr);
      EXPECT_EQ(cs->GetAsString(0), c.charset);
    }
  }
}

TEST(ConvertDatasetFromUTF8, RefusesDataSetNotMarkedUtf8) {
  TDicomDataset ds;
  AddText(ds, tagPatientName, "x");
  EXPECT_THROW(
      {
        try {
          ConvertDatasetFromUTF8(ds, nullptr);
        } catch (const EDicomException& e) {
          EXPECT_STREQ(e.what(), "Charset not found.");
          throw;
        }
      },
      EDicomException);
  EXPECT_EQ(Value(ds, tagPatientName), "x");
}

TEST(SetDatasetCharset, CreatesAppendsReplacesAndRefuses) {
  TDicomDataset ds;
  SetDatasetCharset(ds, 0, "ISO-IR-6");
  EXPECT_EQ(ds.FindElement(tagSpecificCharacterSet), nullptr);
  EXPECT_THROW(SetDatasetCharset(ds, 1, "UTF-8"), EDicomDatasetException);
  SetDatasetCharset(ds, 0, "UTF-8");
  EXPECT_EQ(Value(ds, tagSpecificCharacterSet), "ISO_IR 192");
  SetDatasetCharset(ds, 1, "ISO-IR-87");
  EXPECT_EQ(Value(ds, tagSpecificCharacterSet, 1), "ISO 2022 IR 87");
  SetDatasetCharset(ds, 0, "ISO-IR-100");
  EXPECT_EQ(Value(ds, tagSpecificCharacterSet, 0), "ISO_IR 100");
  EXPECT_THROW(SetDatasetCharset(ds, 3, "UTF-8"), EDicomException);
  EXPECT_THROW(SetDatasetCharset(ds, 2, ""), EDicomException);
  EXPECT_EQ(ds.FindElement(tagSpecificCharacterSet)->GetCount(), 2);
}

}  // namespace
}  // namespace vexo
