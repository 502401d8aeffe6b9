// The DICOM JSON writers of the DICOMweb service, the path grammar of "rs" and
// the location of frames among the fragments of pixel data.
#include "web/rest/DicomJSON.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <sstream>
#include <string>

#include "base/Crypto.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "dicom/BinaryElements.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "imaging/DataCache.h"
#include "imaging/DicomImage.h"
#include "testkit/TestKit.h"
#include "testkit/imaging/CacheTestStore.h"
#include "web/rest/DicomRS.h"

namespace vexo {
namespace {

using TJson = nlohmann::ordered_json;

TDataElement* AddText(TDicomDataset& ds, uint32_t tag, const std::string& dicomText) {
  TDataElement* e = ds.AddNewElement(tag);
  if (auto* date = dynamic_cast<TDateTimeDataElement*>(e))
    date->ParseText(dicomText);
  else
    e->AddString(dicomText);
  return e;
}

TJson Meta(TDicomDataset& ds) {
  TMetaDicomJSONList list;
  list.Add(ds);
  return TJson::parse(list.AsJSON()).at(0);
}

TJson Search(TDicomDataset& ds) {
  TDatasetList list;
  list.Add(&ds);
  std::string text;
  try {
    text = TDICOMJSONRESTComunication().EncodeDicomDatasetList(list);
  } catch (...) {
    (void)list.Extract(0).release();  // the caller's data set
    throw;
  }
  (void)list.Extract(0).release();
  return TJson::parse(text).at(0);
}

// Dates and times are written from their own values by VR: a time at midnight
// stays a time, a date-time at midnight keeps its time, an age stays an age.
TEST(DicomJSONTest, DatesTimesAndAgesByTheirVR) {
  struct TCase {
    uint32_t tag;
    const char* stored;
    const char* vr;
    const char* written;
  } cases[] = {
      {0x00080020, "20240131", "DA", "20240131"},
      {0x00080030, "000000", "TM", "00:00:00"},
      {0x00080031, "120000", "TM", "12:00:00"},
      {0x00080032, "140509.123", "TM", "14:05:09"},
      {0x0008002A, "20240131000000", "DT", "20240131 00:00:00"},
      {0x00181078, "20240131140509", "DT", "20240131 14:05:09"},
      {0x00101010, "045Y", "AS", "045Y"},
  };
  for (const auto& c : cases) {
    TDicomDataset ds;
    AddText(ds, c.tag, c.stored);
    for (const TJson& object : {Meta(ds), Search(ds)}) {
      const TJson& member = object.at(TagToHex(c.tag));
      EXPECT_EQ(member.at("vr"), c.vr) << c.stored;
      EXPECT_EQ(member.at("Value"), TJson::array({c.written})) << c.stored;
    }
  }
  // The VR-less text keeps its documented forms.
  EXPECT_EQ(DicomDateTimeToText(0), "18991230");
  EXPECT_EQ(DicomDateTimeToText(0.5), "12:00:00");
}

TEST(DicomJSONTest, NumbersNamesSequencesAndBulkData) {
  TDicomDataset ds;
  AddText(ds, 0x00080005, "ISO_IR 192");
  AddText(ds, 0x00080018, "1.2.3.4");
  AddText(ds, 0x00100010, "Doe^John=Doe^J");
  ds.AddNewElement(0x00280010)->AddInteger(512);
  ds.AddNewElement(0x00209165)->AddInteger(0x00100010);  // AT
  ds.AddNewElement(0x00281050)->AddFloat(40.5);             // DS
  ds.AddNewElement(0x00081030);                             // no value
  auto* pixel = dynamic_cast<TImageDataElement*>(ds.AddNewElement(0x7FE00010));
  ASSERT_NE(pixel, nullptr);
  pixel->AddFragment(TBytes{1, 2, 3, 4});
  TDataElement* sequence = ds.AddNewElement(0x00082112);
  auto* item = new TDicomDataset;
  AddText(*item, 0x00081150, "1.2.840.10008.5.1.4.1.1.2");
  TMemoryStream bytes;
  bytes.WriteBuffer("\x01\x02\x03", 3);
  bytes.SetPosition(0);
  TDataElement* inner = item->AddNewElement(0x00420011);  // OB
  inner->AddStream(bytes);
  sequence->AddItem(item);
  ds.AddNewElement(0x00081115);  // empty sequence

  const TJson meta = Meta(ds);
  EXPECT_EQ(meta.at("00080005"), (TJson{{"vr", "CS"}, {"Value", {"ISO_IR 192"}}}));
  EXPECT_EQ(meta.at("00100010").at("Value"), TJson::parse(R"([{"Alphabetic":"Doe^John=Doe^J"}])"));
  EXPECT_EQ(meta.at("00280010").at("Value"), TJson::array({512}));
  EXPECT_EQ(meta.at("00209165").at("Value"), TJson::array({1048592}));
  EXPECT_EQ(meta.at("00281050").at("Value"), TJson::array({40.5}));
  EXPECT_FALSE(meta.contains("00081030"));
  EXPECT_FALSE(meta.contains("00081115"));
  EXPECT_EQ(meta.at("7FE00010"), (TJson{{"vr", "OB"}, {"BulkDataURI", "bulkdata/1.2.3.4/7FE00010"}}));
  // Bytes inside a sequence item travel inline: a URI would name no instance.
  const TJson& nested = meta.at("00082112").at("Value").at(0);
  EXPECT_EQ(nested.at("00081150").at("Value"), TJson::array({"1.2.840.10008.5.1.4.1.1.2"}));
  EXPECT_EQ(nested.at("00420011"), (TJson{{"vr", "OB"}, {"InlineBinary", "AQID"}}));
  EXPECT_FALSE(nested.dump().find("BulkDataURI") != std::string::npos) << nested.dump();

  const TJson search = Search(ds);
  EXPECT_EQ(search.at("00081030"), (TJson{{"vr", "LO"}, {"Value", TJson::array()}}));
  EXPECT_EQ(search.at("00081115").at("Value"), TJson::array());
  EXPECT_EQ(search.at("7FE00010").at("Value"), TJson::array({"AQIDBA=="}));
  EXPECT_TRUE(search.at("00082112").at("Value").at(0).is_string());
  EXPECT_EQ(search.at("00209165").at("Value"), TJson::array({1048592}));
  EXPECT_EQ(TDICOMJSONRESTComunication().EncodeDicomDatasetList(TDatasetList()), "[]");
}

TEST(DicomRSPathTest, PathGrammar) {
  struct TCase {
    const char* path;
    TDicomWSResources resource;
    bool query;
    const char* level;
    const char* study;
    const char* series;
    const char* instance;
    int frame;
  } cases[] = {
      {"studies", dwsrInstance, true, "studies", "", "", "", 0},
      {"studies/", dwsrInstance, true, "studies", "", "", "", 0},
      {"studies/1.2.3/series", dwsrInstance, true, "series", "1.2.3", "", "", 0},
      {"series", dwsrInstance, true, "series", "", "", "", 0},
      {"studies/1.2.3/series/4.5.6/instances", dwsrInstance, true, "instances", "1.2.3", "4.5.6", "", 0},
      {"studies/1.2.3/metadata", dwsrMetadata, false, "", "1.2.3", "", "", 0},
      {"studies/1.2.3/series/4.5.6/METADATA", dwsrMetadata, false, "", "1.2.3", "4.5.6", "", 0},
      {"studies/1.2.3/series/4.5.6/instances/7.8.9/frames/2", dwsrPixeldata, false, "", "1.2.3", "4.5.6", "7.8.9", 2},
      {"studies/1.2.3/series/4.5.6/bulkdata/7.8.9/7FE00010", dwsrBulkdata, false, "", "1.2.3", "4.5.6", "", 0},
      {"studies/1.2.3", dwsrInstance, false, "", "1.2.3", "", "", 0},
      {"studies/1.2.3/thumbnail", dwsrThumbnail, false, "", "1.2.3", "", "", 0},
      {"studies/1.2.3/series/4.5.6/instances/7.8.9/frames/x", dwsrFrame, false, "", "1.2.3", "4.5.6", "7.8.9", 0},
      {"studies/1.2.3/Studies", dwsrInstance, false, "", "1.2.3", "", "", 0},
  };
  for (const auto& c : cases) {
    const TDicomWSPath p = TRESTJsonPacsRSObject::ParsePath(c.path);
    EXPECT_EQ(p.Resource, c.resource) << c.path;
    EXPECT_EQ(p.IsQuery, c.query) << c.path;
    EXPECT_EQ(p.QueryLevel, c.level) << c.path;
    EXPECT_EQ(p.StudyUID, c.study) << c.path;
    EXPECT_EQ(p.SeriesUID, c.series) << c.path;
    EXPECT_EQ(p.InstanceUID, c.instance) << c.path;
    EXPECT_EQ(p.FrameNumber, c.frame) << c.path;
  }
}

// An encapsulated image of two frames in three fragments: the basic offset
// table (or an extended one) says which fragments make each frame.
TEST(DicomRSFrameTest, FramesOfSeveralFragmentsFollowTheOffsetTable) {
  auto build = [](const TBytes& basic, bool extended) {
    auto* ds = new TDicomDataset;
    ds->AddNewElement(0x00280008)->AddInteger(2);
    auto* pixel = dynamic_cast<TImageDataElement*>(ds->AddNewElement(0x7FE00010));
    pixel->SetEncapsulated(true);
    pixel->AddFragment(TBytes{'a', 'a', 'a', 'a'});
    pixel->AddFragment(TBytes{'b', 'b'});
    pixel->AddFragment(TBytes{'c', 'c', 'c', 'c', 'c', 'c'});
    pixel->OffsetTable = basic;
    if (extended) {
      TMemoryStream table;
      const uint8_t offsets[16] = {0, 0, 0, 0, 0, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0};
      table.WriteBuffer(offsets, 16);
      table.SetPosition(0);
      ds->AddElement(std::make_unique<TBinaryDataElement>(0x7FE00001, VR_OB))->AddStream(table);
    }
    auto image = std::make_unique<TDicomImage>(ds, true);
    image->NumberOfFrames = 2;
    return image;
  };
  std::string bytes;
  // Frame 1 is the item of 4 bytes and the item of 2 (8 + 4 + 8 + 2 = 22).
  auto basic = build(TBytes{0, 0, 0, 0, 22, 0, 0, 0}, false);
  ASSERT_TRUE(DicomWSFrameBytes(*basic, 0, bytes));
  EXPECT_EQ(bytes, "aaaabb");
  ASSERT_TRUE(DicomWSFrameBytes(*basic, 1, bytes));
  EXPECT_EQ(bytes, "cccccc");
  auto extended = build(TBytes{}, true);
  ASSERT_TRUE(DicomWSFrameBytes(*extended, 1, bytes));
  EXPECT_EQ(bytes, "cccccc");
  // No table, or one whose offsets fall inside a fragment: the frame is not found.
  EXPECT_FALSE(DicomWSFrameBytes(*build(TBytes{}, false), 0, bytes));
  EXPECT_FALSE(DicomWSFrameBytes(*build(TBytes{0, 0, 0, 0, 10, 0, 0, 0}, false), 0, bytes));
}

const std::string kRSPydicomFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// pydicom's frames of every test file with pixel data: "file|frames|sha256 of
// each frame" (native frames by pydicom's expected length, which counts 4:2:2
// and single bits; encapsulated frames as its frame generator joins them), or
// "file|0|unread" where pydicom cannot say or only guesses the body's VR form.
const char kRSFramesScript[] = R"PY(
import glob, hashlib, os, sys, warnings, pydicom
from pydicom.encaps import generate_pixel_data_frame
from pydicom.pixel_data_handlers.util import get_expected_length
warnings.simplefilter('ignore')
folder = sys.argv[1]
for path in sorted(glob.glob(os.path.join(folder, '*'))):
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            ds = pydicom.dcmread(path)
    except Exception:
        continue
    # A body in another VR form than its syntax names is pydicom's guess, not the file.
    guessed = any('VR' in str(w.message) for w in caught)
    if 'PixelData' not in ds or 'Rows' not in ds: continue
    name = os.path.basename(path)
    if guessed:
        print(name, 0, 'unread', sep='|'); continue
    try:
        frames = int(ds.get('NumberOfFrames', 1) or 1)
        if ds.file_meta.TransferSyntaxUID.is_compressed:
            parts = list(generate_pixel_data_frame(ds.PixelData, frames))
        else:
            size = get_expected_length(ds, 'bytes') // frames
            if size * frames > len(ds.PixelData) or get_expected_length(ds, 'pixels') * ds.BitsAllocated % (8 * frames): raise ValueError('short')
            parts = [ds.PixelData[i * size:(i + 1) * size] for i in range(frames)]
    except Exception as e:
        print(name, 0, 'unread', sep='|'); continue
    print(name, frames, ' '.join(hashlib.sha256(p).hexdigest() for p in parts), sep='|')
)PY";

// Every photometric interpretation, bit depth and transfer syntax of pydicom's
// files: each frame the service answers is the bytes pydicom reads, through the
// cache's whole reading of small files and through its reading of large ones
// (the threshold set to 0), where frames come from the file one by one.
TEST(DicomRSFrameTest, FramesOfPydicomFilesAreTheBytesPydicomReads) {
  VEXO_REQUIRE_DATA(kRSPydicomFiles + "CT_small.dcm", "/usr/bin/python3");
  testkit::TTempDir dir;
  testkit::WriteFile(dir / "frames.py", kRSFramesScript);
  auto listed = testkit::RunCommand("/usr/bin/python3 " + testkit::ShellQuote(dir / "frames.py") + " " +
                                    testkit::ShellQuote(kRSPydicomFiles) + " 2>/dev/null");
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  TStorageControler storage;
  storage.AddFileStore(std::make_unique<testdata::TCacheTestStore>());
  auto whole = std::make_shared<TDataCache>(), streamed = std::make_shared<TDataCache>();
  whole->SetStorageControler(&storage);
  streamed->SetStorageControler(&storage);
  streamed->SetStreamedPixelDataThreshold(0);
  int compared = 0, ybr422 = 0;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> fields = Split(line, '|');
    ASSERT_EQ(fields.size(), 3u) << line;
    if (fields[2] == "unread") continue;
    SCOPED_TRACE(fields[0]);
    std::vector<std::string> expected;
    std::istringstream hashes(fields[2]);
    for (std::string h; hashes >> h;) expected.push_back(h);
    for (const auto& cache : {whole, streamed}) {
      const char* road = cache == whole ? "read whole" : "read in parts";
      TCachedImage cached(cache, "test:" + kRSPydicomFiles + fields[0], &DicomWSViewerTransferSyntaxes());
      if (!cached) {
        ADD_FAILURE() << road << ": not loaded";
        continue;
      }
      TDicomImage& image = *cached.Image();
      if (image.NumberOfFrames != static_cast<int>(expected.size())) {
        ADD_FAILURE() << road << ": " << image.NumberOfFrames << " frames";
        continue;
      }
      std::vector<std::string> ours;
      for (int i = 0; i < image.NumberOfFrames; ++i) {
        std::string bytes;
        ours.push_back(DicomWSFrameBytes(image, i, bytes) ? SHA256Hex(bytes) : "not located");
      }
      EXPECT_EQ(ours, expected) << road;
      ++compared;
    }
    if (fields[0].find("ybr_full_422_uncompressed") != std::string::npos) ++ybr422;
  }
  EXPECT_GE(compared, 2 * 45);
  EXPECT_EQ(ybr422, 1);
}

TEST(DicomRSPathTest, LimitAndOffsetValues) {
  const std::pair<const char*, int> cases[] = {{"10", 10},   {"10000", 10000}, {"10001", 10000}, {"99999999", 10000},
                                               {"", -1},     {"-5", -1},       {"abc", -1},      {"12x", -1},
                                               {"0", 0}};
  for (const auto& [text, value] : cases) EXPECT_EQ(DicomWSRowParam(text), value) << text;
  // Another cap (an offset takes none).
  EXPECT_EQ(DicomWSRowParam("20", 5), 5);
  EXPECT_EQ(DicomWSRowParam("20000", INT_MAX), 20000);
}

TEST(DicomRSMediaTypeTest, TransferSyntaxesToMediaTypes) {
  EXPECT_EQ(DicomWSMimeType("1.2.840.10008.1.2.4.50"), "image/jpeg");
  EXPECT_EQ(DicomWSMimeType("1.2.840.10008.1.2.5"), "image/dicom-rle");
  EXPECT_EQ(DicomWSMimeType("1.2.840.10008.1.2.4.107"), "video/H265");
  EXPECT_EQ(DicomWSMimeType("1.2.840.10008.1.2.1"), "application/octet-stream");
  EXPECT_EQ(DicomWSMimeType(""), "application/octet-stream");
}

}  // namespace
}  // namespace vexo
