// Real DICOM files written by others (the test files that python3-pydicom
// ships): every one that DCMTK can read is read here and written back, and
// pydicom, an independent reader, compares the two element by element.
// Character set files are checked against DCMTK's UTF-8 conversion, or
// against pydicom's decoding where DCMTK cannot convert (ISO 2022 IR 87).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "dicom/Charset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SequenceElement.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using testkit::RunCommand;
using testkit::ShellQuote;

const std::string kPydicomData = "/usr/lib/python3/dist-packages/pydicom/data";

std::string CompareScript() { return testkit::SourceDir() + "/dicom/testdata/compare_datasets.py"; }

// pydicom's files and the tools that read them too.
#define REQUIRE_PEERS()                                              \
  do {                                                               \
    VEXO_REQUIRE_DATA(kPydicomData + "/test_files", "/usr/bin/python3"); \
    VEXO_REQUIRE_TOOL("dcmdump");                                    \
  } while (false)

std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The files DCMTK can read, asked in one run of dcmdump: it names each file
// it fails on in a line "... reading file: PATH".
std::vector<std::string> DcmtkReadable(const std::vector<std::string>& files) {
  std::string command = "dcmdump";
  for (const std::string& f : files) command += " " + ShellQuote(f);
  // Only the messages: the dump itself goes nowhere.
  const std::string errors = RunCommand("(" + command + " 2>&1 >/dev/null)").output;
  std::vector<std::string> readable;
  for (const std::string& f : files) {
    if (errors.find("reading file: " + f + "\n") == std::string::npos) readable.push_back(f);
  }
  return readable;
}

std::unique_ptr<TFileDicomDataset> LoadFile(const std::string& path) {
  auto ds = std::make_unique<TFileDicomDataset>();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EStreamError("cannot open " + path);
  TFileStream stream(fd);
  ds->LoadFromStream(stream, false);
  return ds;
}

void SaveFile(TFileDicomDataset& ds, const std::string& path, TTransferSyntax ts) {
  std::string sopClass = GetSOPClassUID(ds);
  std::string sopInstance = GetSOPInstanceUID(ds);
  if (sopClass.empty()) sopClass = "1.2.840.10008.5.1.4.1.1.7";
  if (sopInstance.empty()) sopInstance = "2.25.1";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw EStreamError("cannot create " + path);
  TFileStream stream(fd);
  ds.SaveToStreamAs(stream, sopClass, sopInstance, ts);
}

bool IsNative(TTransferSyntax ts) {
  return ts == TImplicitVRLittleEndian || ts == TExplicitVRLittleEndian || ts == TDeflatedExplicitVRLittleEndian ||
         ts == TExplicitVRBigEndian;
}

TEST(RealFiles, EveryFileDcmtkReadsIsWrittenBackEqual) {
  REQUIRE_PEERS();
  testkit::TTempDir tmp;
  std::vector<std::string> files = FilesBelow(kPydicomData + "/test_files");
  for (const std::string& f : FilesBelow(kPydicomData + "/charset_files")) files.push_back(f);

  std::ostringstream pairs;
  int read = 0, written = 0;
  for (const std::string& path : DcmtkReadable(files)) {
    SCOPED_TRACE(path);
    ++read;
    std::unique_ptr<TFileDicomDataset> ds = LoadFile(path);
    EXPECT_NE(ds->Status, DdsFailed) << ds->StatusMessage;
    EXPECT_NE(ds->Status, DdsFailedToFindTransferSyntax) << ds->StatusMessage;
    EXPECT_GT(ds->GetCount(), 0);
    const TTransferSyntax ts = ds->TransferSyntax;
    std::vector<TTransferSyntax> targets = {ts};
    if (IsNative(ts) && ts != TExplicitVRLittleEndian) targets.push_back(TExplicitVRLittleEndian);
    for (TTransferSyntax target : targets) {
      const std::string out = tmp / (std::to_string(written++) + "_" + fs::path(path).filename().string());
      SaveFile(*ds, out, target);
      pairs << path << '\t' << out << '\n';
    }
  }
  EXPECT_GE(read, 80);  // the package ships 88 files DCMTK reads

  testkit::WriteFile(tmp / "pairs.txt", pairs.str());
  const auto result = RunCommand("/usr/bin/python3 " + ShellQuote(CompareScript()) + " --pairs " +
                                 ShellQuote(tmp / "pairs.txt"));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("compared, 0 differ"), std::string::npos) << result.output;
}

// Text values by path, in the form the comparison script prints them.
using TTextValues = std::map<std::string, std::string>;

void CollectText(TDicomDataset& ds, const std::string& prefix, TTextValues& out) {
  for (int i = 0; i < ds.GetCount(); ++i) {
    TDataElement* e = ds.GetElement(i);
    const std::string where = prefix + TagToHex(e->GetTag());
    if (auto* sq = dynamic_cast<TSequenceDataElement*>(e)) {
      for (int k = 0; k < sq->GetCount(); ++k) {
        CollectText(*sq->GetItem(k), where + "[" + std::to_string(k) + "].", out);
      }
      continue;
    }
    const TValueRep vr = e->GetVR();
    if (vr != VR_LO && vr != VR_LT && vr != VR_PN && vr != VR_SH && vr != VR_ST && vr != VR_UT) continue;
    for (int k = 0; k < e->GetCount(); ++k) out[where + "#" + std::to_string(k)] = e->GetAsString(k);
  }
}

TEST(RealFiles, CharsetFilesDecodeAsDcmtkAndPydicomDo) {
  REQUIRE_PEERS();
  VEXO_REQUIRE_TOOL("dcmconv");
  testkit::TTempDir tmp;
  int viaDcmtk = 0, viaPydicom = 0;
  for (const std::string& path : FilesBelow(kPydicomData + "/charset_files")) {
    if (!EndsWith(path, ".dcm")) continue;
    SCOPED_TRACE(path);
    std::unique_ptr<TFileDicomDataset> ds = LoadFile(path);
    ConvertDatasetToUTF8(*ds);
    ASSERT_NE(ds->FindElement(0x00080005), nullptr);
    EXPECT_EQ(ds->FindElement(0x00080005)->GetAsString(0), "ISO_IR 192");
    TTextValues ours;
    CollectText(*ds, "", ours);

    TTextValues theirs;
    const std::string converted = tmp / "utf8.dcm";
    if (RunCommand("dcmconv --convert-to-utf8 " + ShellQuote(path) + " " + ShellQuote(converted) + " 2>/dev/null")
            .exitCode == 0) {
      ++viaDcmtk;
      CollectText(*LoadFile(converted), "", theirs);
    } else {
      ++viaPydicom;
      const auto dump = RunCommand("/usr/bin/python3 " + ShellQuote(CompareScript()) + " --text " +
                                   ShellQuote(path) + " 2>&1");
      ASSERT_EQ(dump.exitCode, 0) << dump.output;
      for (const std::string& line : Split(dump.output, '\n')) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) theirs[line.substr(0, tab)] = line.substr(tab + 1);
      }
    }
    EXPECT_FALSE(theirs.empty());
    for (const auto& [where, value] : theirs) {
      // Private elements of an implicit VR file have no known VR here and
      // stay unconverted bytes.
      if ((HexToTag(where.substr(0, 8)) >> 16) & 1) continue;
      auto it = ours.find(where);
      if (it == ours.end()) {
        ADD_FAILURE() << where << " missing, expected " << value;
      } else {
        EXPECT_EQ(it->second, value) << where;
      }
    }
  }
  EXPECT_GE(viaDcmtk, 10);
  EXPECT_GE(viaPydicom, 5);  // the ISO 2022 IR 87 files
}

// Files DCMTK refuses, and every prefix of a few good ones: a clear status or
// the tolerant result, never a crash (the sanitizer build runs this too).
TEST(RealFiles, TruncatedAndMalformedFilesNeverCrash) {
  REQUIRE_PEERS();
  const std::string dir = kPydicomData + "/test_files/";
  for (const char* name : {"MR_truncated.dcm", "rtplan_truncated.dcm"}) {
    std::unique_ptr<TFileDicomDataset> ds = LoadFile(dir + name);
    EXPECT_EQ(ds->Status, DdsFailed) << name;
    EXPECT_NE(ds->StatusMessage, "") << name;
    EXPECT_GT(ds->GetCount(), 10) << name;  // the elements before the damage stay
  }
  {
    // No meta information and a stray first byte: no syntax fits.
    std::unique_ptr<TFileDicomDataset> ds = LoadFile(dir + "no_meta.dcm");
    EXPECT_EQ(ds->TransferSyntax, TUnkownTS);
    EXPECT_EQ(ds->Status, DdsFailed);
    EXPECT_EQ(ds->StatusMessage, "Error while reading data element header. Stream position: 8");
  }
  for (const char* name : {"CT_small.dcm", "rtplan.dcm", "image_dfl.dcm", "MR_small_bigendian.dcm",
                           "JPEG2000.dcm", "nested_priv_SQ.dcm", "UN_sequence.dcm"}) {
    const std::string bytes = testkit::ReadFile(dir + name);
    const size_t step = std::max<size_t>(1, bytes.size() / 97);
    for (size_t cut = 0; cut < bytes.size(); cut += step) {
      TMemoryStream stream;
      stream.WriteBuffer(bytes.data(), static_cast<int64_t>(cut));
      stream.SetPosition(0);
      TFileDicomDataset ds;
      ds.LoadFromStream(stream, false);
      if (ds.Status != DdsOK) {
        EXPECT_NE(ds.StatusMessage, "") << name << " cut at " << cut;
      }
      // A damaged data set can still be written.
      TMemoryStream out;
      ds.TDicomDataset::SaveToStream(out, TExplicitVRLittleEndian, false);
    }
  }
}

}  // namespace
}  // namespace vexo
