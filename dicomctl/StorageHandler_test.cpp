// The storage service of the DICOM control over a real database (embedded
// Firebird) and a storage folder, with DCMTK's storescu as the sending modality.
#include "dicomctl/StorageHandler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "db/AccessLog.h"
#include "testkit/db/FacadeTestSupport.h"
#include "dicom/DicomTags.h"
#include "dicomctl/DicomControl.h"
#include "testkit/dicomnet/DcmtkPeer.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "storage/DiskFileStore.h"
#include "storage/PreviewCreator.h"
#include "imaging/VideoConverter.h"
#include "testkit/imaging/VideoTestData.h"
#include "storage/SaveDicomData.h"
#include "storage/StorageRules.h"
#include "testkit/TestKit.h"
#include "testkit/dicomnet/DicomNetTestPeer.h"
#include "testkit/storage/TemporaryFiles.h"
#include "dicom/BinaryElements.h"

namespace vexo {
namespace {

const char kCTStorage[] = "1.2.840.10008.5.1.4.1.1.2";
const char kPydicomFiles[] = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// storescu, and pydicom's files with python3 to read them.
#define REQUIRE_PEERS()                                                                                        \
  do {                                                                                                         \
    VEXO_REQUIRE_TOOL("storescu");                                                                             \
    VEXO_REQUIRE_DATA(kPydicomFiles, "/usr/bin/python3");                                                      \
    VEXO_REQUIRE(testkit::RunCommand("/usr/bin/python3 -c 'import pydicom' 2>&1").exitCode == 0, "python3-pydicom"); \
  } while (false)

testkit::TCommandResult Dcmtk(const std::string& args) { return testkit::RunCommand("TCP_NODELAY=1 " + args + " 2>&1"); }

// pydicom does the reading on the peer's side: "list" sorts its test files into
// those to send (with the object's SOP Instance UID and transfer syntax), those the
// archive must refuse, and those that are no object to send at all; "compare"
// loads a sent and a stored file and names every element in which they differ.
const char kPeerScript[] = R"PY(
import os, sys, warnings
warnings.simplefilter('ignore')
import pydicom, pydicom.data
from pydicom.errors import InvalidDicomError

def listing():
    for path in sorted(pydicom.data.get_testdata_files()):
        name = os.path.relpath(path, os.path.dirname(pydicom.data.get_testdata_file('CT_small.dcm')))
        if os.path.isdir(path):
            continue
        try:
            ds = pydicom.dcmread(path)
        except InvalidDicomError:
            print('skip', name, 'not a Part 10 file (no preamble and DICM prefix)', sep='\t'); continue
        except Exception as e:
            print('skip', name, 'unreadable: ' + str(e)[:60], sep='\t'); continue
        meta = ds.file_meta
        ts, cls = meta.get('TransferSyntaxUID'), meta.get('MediaStorageSOPClassUID')
        if not ts or not cls:
            print('skip', name, 'meta header without transfer syntax or SOP class', sep='\t'); continue
        if cls == '1.2.840.10008.1.3.10':
            print('skip', name, 'a DICOMDIR is a media directory, no storage object', sep='\t'); continue
        sop = ds.get('SOPInstanceUID') or meta.get('MediaStorageSOPInstanceUID')
        kind = 'send' if ds.get('StudyInstanceUID') and ds.get('SeriesInstanceUID') and sop else 'refuse'
        print(kind, name, path, sop or '', ts, 'PatientID' in ds and bool(ds.PatientID), sep='\t')

# What storescu changes in transit is no difference: group lengths (recomputed),
# dataset trailing padding (dropped), the VR of encapsulated pixel data (OB). An
# object the archive encoded anew has its LT, ST and UT values without trailing
# control characters and blanks, as the data model reads them, and an attribute
# that is US or SS, read without VR (implicit VR), is written as US with the same
# two bytes.
def same(x, y, encoded):
    if x.VR == 'SQ' or y.VR == 'SQ':
        return x.VR == y.VR and len(x.value) == len(y.value) and \
            all(not diff(p, q, encoded, set()) for p, q in zip(x.value, y.value))
    a, b = x.value, y.value
    if encoded and {x.VR, y.VR} == {'US', 'SS'} and isinstance(a, int) and isinstance(b, int):
        return a & 0xFFFF == b & 0xFFFF
    if x.VR != y.VR and x.tag != 0x7FE00010:
        return False
    if encoded and x.VR in ('LT', 'ST', 'UT') and isinstance(a, str) and isinstance(b, str):
        a, b = a.rstrip(''.join(map(chr, range(33)))), b.rstrip(''.join(map(chr, range(33))))
    return a == b

def diff(a, b, encoded, free):
    out = []
    for tag in sorted(set(a.keys()) | set(b.keys())):
        if tag in free or tag.element == 0 or tag == 0xFFFCFFFC: continue
        if tag not in a or tag not in b:
            out.append('%08X missing' % tag)
        elif not same(a[tag], b[tag], encoded):
            out.append('%08X' % tag)
    return out

def compare(encoded, sent, stored, expected_ts, free):
    encoded = encoded == '1'
    a, b = pydicom.dcmread(sent), pydicom.dcmread(stored)
    out = []
    if str(b.file_meta.TransferSyntaxUID) != expected_ts:
        out.append('transfer syntax ' + str(b.file_meta.TransferSyntaxUID))
    out += diff(a, b, encoded, {int(t, 16) for t in free.split(',') if t})
    print(' '.join(out) if out else 'same')

if sys.argv[1] == 'list':
    listing()
else:
    # One comparison per input line: encoded, sent, stored, transfer syntax, free tags.
    for line in sys.stdin:
        if line.strip():
            compare(*(line.rstrip('\n').split('\t') + [''])[:5])
)PY";

// storescu's option that proposes a transfer syntax.
const std::map<std::string, std::string> kProposeOptions = {
    {"1.2.840.10008.1.2", "-xi"},        {"1.2.840.10008.1.2.1", "-xe"},      {"1.2.840.10008.1.2.2", "-xb"},
    {"1.2.840.10008.1.2.1.99", "-xd"},   {"1.2.840.10008.1.2.4.50", "-xy"},   {"1.2.840.10008.1.2.4.51", "-xx"},
    {"1.2.840.10008.1.2.4.57", "-xs"},   {"1.2.840.10008.1.2.4.70", "-xs"},   {"1.2.840.10008.1.2.4.80", "-xt"},
    {"1.2.840.10008.1.2.4.81", "-xu"},   {"1.2.840.10008.1.2.4.90", "-xv"},   {"1.2.840.10008.1.2.4.91", "-xw"},
    {"1.2.840.10008.1.2.5", "-xr"},
};

struct TPeerFile {
  std::string kind, name, path, sop, ts, reason;
  bool hasPatientID = false;
};

class StorageHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    if (control) control->Stop();
    AccessLog().SetDatabase(nullptr);
    if (HasFailure()) {
      std::vector<std::string> lines;
      ServerLog().GetLogLines(lines);
      for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
        std::fprintf(stderr, "log: %s\n", lines[i].c_str());
    }
  }

  // A fresh archive: database, storage folder and a configured control (not started).
  void Open() {
    if (control) control->Stop();
    control.reset();
    AccessLog().SetDatabase(nullptr);
    db.reset();
    // The files of an earlier archive stay until the test ends.
    if (dir) earlier.push_back(std::move(dir));
    storage = std::make_unique<TStorageControler>();
    dbFile = std::make_unique<dbtest::TFreshDatabase>();
    dir = std::make_unique<testkit::TTempDir>();
    root = dir->Path() + "/store/";
    ASSERT_EQ(testkit::RunCommand("mkdir -p " + testkit::ShellQuote(root)).exitCode, 0);
    auto store = std::make_unique<TDiskFileStore>();
    store->SetPath(root);
    store->SetPathID("0001");
    store->AddRoot("0001", root);
    storage->AddFileStore(std::move(store));
    db = dbtest::OpenFacade(dbFile->path);
    AccessLog().SetDatabase(db.get());
    control = std::make_unique<TDicomControl>();
    control->SetBind("127.0.0.1");
    control->SetPort("0");
    control->SetAETitle("VEXO");
    control->SetDB(db.get());
    control->SetStorageControler(storage.get());
    control->Server().SetThreadTimeout(5000);
  }
  void Start() { ASSERT_TRUE(control->Start()) << control->Server().LastError(); }
  std::string Port() const { return std::to_string(control->Server().BoundPort()); }

  std::string Insert(const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
    return dbtest::InsertRow(*db, table, values);
  }
  // A DICOM node known by AE title and address, with a role holding the rights.
  std::string Node(const std::string& ae, const std::vector<std::string>& rights, TUserAccount a = {}) {
    return dbtest::InsertNode(*db, ae, dbtest::InsertRole(*db, "role-" + ae, rights), "", a);
  }

  // storescu's verdict per file: the text of "Received Store Response (...)", or
  // the error storescu printed for the file.
  std::map<std::string, std::string> Send(const std::string& calling, const std::vector<std::string>& files,
                                          testkit::TCommandResult* result = nullptr, const std::string& options = "") {
    std::string args;
    for (const auto& f : files) args += " " + testkit::ShellQuote(f);
    auto r = Dcmtk("storescu -v -nh -R +fo " + options + " -aet " + calling + " -aec VEXO 127.0.0.1 " + Port() +
                   args);
    if (result) *result = r;
    std::map<std::string, std::string> verdicts;
    std::string current;
    for (const std::string& line : Split(r.output, '\n')) {
      if (line.find(", ignoring file") != std::string::npos) {
        for (const auto& f : files)
          if (line.find(f + ",") != std::string::npos) verdicts[f] = "ignored: " + line;
        continue;
      }
      const std::string sending = "Sending file: ";
      size_t at = line.find(sending);
      if (at != std::string::npos) {
        current = line.substr(at + sending.size());
        continue;
      }
      const std::string response = "Received Store Response (";
      at = line.find(response);
      if (!current.empty() && at != std::string::npos) {
        verdicts[current] = line.substr(at + response.size(), line.rfind(')') - at - response.size());
        current.clear();
      } else if (!current.empty() && StartsWith(line, "E: ") && !verdicts.count(current)) {
        verdicts[current] = line;
      }
    }
    return verdicts;
  }
  std::string Script() {
    std::string path = dir->Path() + "/peer.py";
    testkit::WriteFile(path, kPeerScript);
    return path;
  }
  std::vector<TPeerFile> PydicomFiles() {
    std::vector<TPeerFile> files;
    auto r = testkit::RunCommand("/usr/bin/python3 " + Script() + " list 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    for (const std::string& line : Split(r.output, '\n')) {
      auto f = Split(line, '\t');
      if (f.size() == 3 && f[0] == "skip") files.push_back({f[0], f[1], "", "", "", f[2]});
      if (f.size() == 6) files.push_back({f[0], f[1], f[2], f[3], f[4], "", f[5] == "True"});
    }
    return files;
  }
  // Per comparison "same", or the elements in which the files differ. free: tags
  // allowed to differ; encoded: the archive completed the object and encoded it anew.
  struct TComparison {
    std::string sent, stored, expectedTS, free;
    bool encoded = false;
  };
  std::vector<std::string> Compare(const std::vector<TComparison>& list) {
    if (list.empty()) return {};
    std::string input;
    for (const auto& c : list)
      input += std::string(c.encoded ? "1" : "0") + "\t" + c.sent + "\t" + c.stored + "\t" + c.expectedTS + "\t" +
               c.free + "\n";
    testkit::WriteFile(dir->Path() + "/compare.txt", input);
    auto r = testkit::RunCommand("/usr/bin/python3 " + Script() + " compare < " +
                                 testkit::ShellQuote(dir->Path() + "/compare.txt") + " 2>&1");
    auto lines = Split(Trim(r.output), '\n');
    EXPECT_EQ(lines.size(), list.size()) << r.output;
    lines.resize(list.size());
    return lines;
  }
  std::string Compare(const TComparison& c) { return Compare(std::vector<TComparison>{c})[0]; }

  int Count(const std::string& table) {
    auto rows = db->SelectDatasets("select count(*) as n from " + table, {}, 1);
    return static_cast<int>(rows->GetItem(0).FieldByName("n")->GetAsInteger());
  }
  struct TStored {
    std::string local, hash, size;
  };
  // The stored files of an instance (one per instance row with that SOP Instance UID).
  std::vector<TStored> StoredFiles(const std::string& sop) {
    auto rows = db->SelectDatasets(
        "select se.urlpath||i.filename as url, i.filehash, i.filesize from dicominstan i join dicomseries se on "
        "(se.dcm20000e = i.dcm20000e) where i.dcm080018 = :1",
        {sop}, 100);
    std::vector<TStored> out;
    for (size_t i = 0; rows && i < rows->Count(); ++i) {
      TBaseDataset& row = rows->GetItem(i);
      out.push_back({storage->GetLocalFileName(row.FieldByName("url")->GetAsString()),
                     row.FieldByName("filehash")->GetAsString(), row.FieldByName("filesize")->GetAsString()});
    }
    return out;
  }
  // A small CT object of one study as a Part 10 file; with pixelBytes, pixel data
  // of that size (the data set then spans many P-DATA-TF PDUs).
  std::string MakeObject(const std::string& name, const std::string& study, const std::string& series,
                         const std::string& sop, const std::string& patientID = "PID1", int pixelBytes = 0) {
    TFileDicomDataset ds;
    if (pixelBytes > 0) {
      auto pixels = std::make_unique<TBinaryDataElement>(tagPixelData, VR_OW);
      TMemoryStream bytes;
      bytes.SetSize(pixelBytes);
      for (int i = 0; i < pixelBytes; ++i) bytes.Memory()[i] = static_cast<uint8_t>(i * 13 + i / 1000);
      pixels->AddStream(bytes);
      ds.AddElement(std::move(pixels));
    }
    ds.AddNewElement(tagSOPClassUID)->AddString(kCTStorage);
    ds.AddNewElement(tagSOPInstanceUID)->AddString(sop);
    ds.AddNewElement(tagPatientName)->AddString("DOE^JOHN");
    if (!patientID.empty()) ds.AddNewElement(tagPatientID)->AddString(patientID);
    ds.AddNewElement(tagStudyInstanceUID)->AddString(study);
    ds.AddNewElement(tagSeriesInstanceUID)->AddString(series);
    ds.AddNewElement(tagModality)->AddString("CT");
    TMemoryStream out;
    ds.SaveToStreamAs(out, kCTStorage, sop, TExplicitVRLittleEndian);
    std::string path = dir->Path() + "/" + name;
    testkit::WriteFile(path, std::string(reinterpret_cast<const char*>(out.Memory()), out.GetSize()));
    return path;
  }
  bool LogHas(const std::string& text, bool debugToo = false) {
    std::vector<std::string> lines;
    if (debugToo)
      ServerLog().GetAllLogLines(lines);
    else
      ServerLog().GetLogLines(lines);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  std::unique_ptr<dbtest::TFreshDatabase> dbFile;
  std::unique_ptr<testkit::TTempDir> dir;
  std::vector<std::unique_ptr<testkit::TTempDir>> earlier;
  std::string root;
  std::unique_ptr<TStorageControler> storage;
  std::unique_ptr<TDBInterface> db;
  std::unique_ptr<TDicomControl> control;
};

// Every object of pydicom's test set that is a storage object travels in its own
// transfer syntax and lands as a file equal to the sent one element by element,
// with its patient, study, series and instance rows; the instance row holds the
// file's size and SHA-256. Objects without a study or series UID are refused.
// Files sharing a SOP Instance UID go to separate archives.
TEST_F(StorageHandlerTest, PydicomTestFilesLandAsSent) {
  REQUIRE_PEERS();
  std::vector<TPeerFile> all = PydicomFiles();
  std::map<std::string, std::vector<const TPeerFile*>> bySOP;
  size_t sendable = 0;
  for (const auto& f : all) {
    if (f.kind == "skip") {
      std::printf("not sent: %s: %s\n", f.name.c_str(), f.reason.c_str());
      continue;
    }
    bySOP[f.sop].push_back(&f);
    ++sendable;
  }
  ASSERT_GT(sendable, 100u);  // the test set holds about 150 objects
  size_t rounds = 0;
  for (const auto& [sop, group] : bySOP) rounds = std::max(rounds, group.size());
  size_t storedCount = 0, refused = 0, ignored = 0;
  std::vector<TComparison> comparisons;  // compared at the end, in one run
  std::vector<std::string> names;
  for (size_t round = 0; round < rounds; ++round) {
    if (round > 0) Open();
    Node("MODALITY", {"pacs_writeto"});
    Start();
    // One run per transfer syntax, proposing exactly that one (and the
    // uncompressed fallback storescu adds): every object travels as it is.
    std::map<std::string, std::vector<const TPeerFile*>> byTS;
    for (const auto& [sop, group] : bySOP)
      if (round < group.size()) byTS[group[round]->ts].push_back(group[round]);
    for (const auto& [ts, files] : byTS) {
      auto option = kProposeOptions.find(ts);
      ASSERT_NE(option, kProposeOptions.end()) << ts;
      std::vector<std::string> paths;
      for (const TPeerFile* f : files) paths.push_back(f->path);
      testkit::TCommandResult r;
      auto verdicts = Send("MODALITY", paths, &r, option->second);
      for (const TPeerFile* f : files) {
        SCOPED_TRACE(f->name);
        auto v = verdicts.find(f->path);
        ASSERT_NE(v, verdicts.end()) << r.output;
        if (StartsWith(v->second, "ignored: ")) {
          std::printf("not sent: %s: storescu refuses it: %s\n", f->name.c_str(), v->second.c_str() + 9);
          ++ignored;
          continue;
        }
        if (f->kind == "refuse") {
          // No resources would mend an object without its study or series.
          EXPECT_EQ(v->second, "Error: CannotUnderstand");
          EXPECT_TRUE(StoredFiles(f->sop).empty());
          ++refused;
          continue;
        }
        ASSERT_EQ(v->second, "Success") << r.output;
        auto stored = StoredFiles(f->sop);
        ASSERT_EQ(stored.size(), 1u);
        const std::string content = testkit::ReadFile(stored[0].local);
        EXPECT_EQ(stored[0].size, std::to_string(content.size()));
        EXPECT_EQ(stored[0].hash, SHA256Hex(content, true));
        struct stat st {};
        ASSERT_EQ(::stat(stored[0].local.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        // A missing Patient ID is generated, with this server as its issuer.
        comparisons.push_back({f->path, stored[0].local, f->ts, f->hasPatientID ? "" : "00100020,00100021",
                               !f->hasPatientID});
        names.push_back(f->name);
        ++storedCount;
      }
    }
    control->Stop();
  }
  auto verdicts = Compare(comparisons);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(verdicts[i], "same") << names[i];
  std::printf("%zu objects stored, %zu refused, %zu not sent, in %zu archives\n", storedCount, refused, ignored,
              rounds);
  EXPECT_GT(storedCount, 100u);
  EXPECT_LT(ignored, 10u);
}

// Compress stores deflated unless the object is encapsulated; fast storage only
// spools the object, and the spool import indexes it later.
TEST_F(StorageHandlerTest, CompressAndFastStorage) {
  REQUIRE_PEERS();
  const std::string ct = std::string(kPydicomFiles) + "CT_small.dcm";
  const std::string ctUID = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";
  const std::string jpeg = std::string(kPydicomFiles) + "SC_rgb_jpeg_dcmtk.dcm";
  const std::string jpegUID = "1.2.276.0.7230010.3.1.4.8323329.15150.1506363677.126194";
  const std::string deflated = "1.2.840.10008.1.2.1.99";
  struct TCase {
    bool compress, fast;
    std::string file, option, sop, storedTS;
  };
  const TCase cases[] = {
      {true, false, ct, "-xe", ctUID, deflated},
      {true, false, jpeg, "-xy", jpegUID, "1.2.840.10008.1.2.4.50"},
      {false, true, ct, "-xe", ctUID, "1.2.840.10008.1.2.1"},
      {true, true, ct, "-xi", ctUID, deflated},
      {true, false, ct, "-xi", ctUID, deflated},
  };
  std::vector<TComparison> comparisons;  // in one run at the end
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file + (c.compress ? " compress" : "") + (c.fast ? " fast" : ""));
    Open();
    control->SetCompress(c.compress);
    control->SetFastStorage(c.fast);
    const std::string user = Node("MODALITY", {"pacs_writeto"});
    Start();
    testkit::TCommandResult r;
    ASSERT_EQ(Send("MODALITY", {c.file}, &r, c.option)[c.file], "Success") << r.output;
    std::string stored;
    ino_t spooledFile = 0;
    if (c.fast) {
      // A spool file and no rows; the import then files it and writes the rows. The
      // sender's access is written behind the answer.
      EXPECT_EQ(Count("dicominstan") + Count("patients") + Count("study") + Count("dicomseries"), 0);
      AccessLog().Flush();
      EXPECT_EQ(Count("accesslist where module = 'dicom' and submodule = 'store' and accesstype = 1 and userid = '" +
                      user + "'"),
                1);
      const std::string spool = root + "FASTSTORE/" + FastStoreFileName(c.sop, "MODALITY");
      ASSERT_EQ(::access(spool.c_str(), F_OK), 0) << spool;
      std::string sop, ae;
      ASSERT_TRUE(ParseFastStoreFileName(spool.substr(spool.rfind('/') + 1), sop, ae));
      TFileStream in(::open(spool.c_str(), O_RDONLY));
      TSaveDicomData importer(*db, *storage);
      ASSERT_EQ(importer.SaveDicomFileData(in, spool, ae), DSSuccess);
      // Filed under a second name: the spool name is the importer's to remove after the save.
      struct stat spooled {};
      ASSERT_EQ(::stat(spool.c_str(), &spooled), 0);
      spooledFile = spooled.st_ino;
      EXPECT_EQ(db->GetDatasetByField("DicomSeries", "dcm20000E", importer.SeriesInstanceUID())
                    ->FieldByName("aetitle")->GetAsString(),
                "MODALITY");
    }
    auto files = StoredFiles(c.sop);
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    if (c.fast) { EXPECT_TRUE(::stat(files[0].local.c_str(), &st) == 0 && st.st_ino == spooledFile); }
    comparisons.push_back({c.file, files[0].local, c.storedTS, "", c.storedTS != "1.2.840.10008.1.2.1"});
    EXPECT_EQ(Count("patients"), 1);
  }
  auto verdicts = Compare(comparisons);
  for (size_t i = 0; i < verdicts.size(); ++i) EXPECT_EQ(verdicts[i], "same") << i;
}

// A second copy of a stored instance: refused as a duplicate, answered with
// success, or stored under a new SOP Instance UID, as the options say. A switch
// is on only when its value is exactly "t". With fast storage, a second copy from the
// same sender that still waits in the spool (sent before the first was indexed) is
// answered alike: the first copy is safe, so the second is no want of resources. A copy
// under another Series Instance UID is a second copy too: a SOP Instance UID names one
// instance.
TEST_F(StorageHandlerTest, DuplicatesAsTheOptionsSay) {
  REQUIRE_PEERS();
  VEXO_REQUIRE_TOOL("dcmodify");
  const std::string ct = std::string(kPydicomFiles) + "CT_small.dcm";
  // The same instance in another series.
  testkit::TTempDir copyDir;  // Open() below makes the fixture's folder anew
  const std::string moved = copyDir.Path() + "/CT_small_other_series.dcm";
  testkit::WriteFile(moved, testkit::ReadFile(ct));
  auto modify = testkit::RunCommand("dcmodify -nb -m \"(0020,000e)=1.2.826.0.1.3680043.2.1143.142.9\" " +
                                    testkit::ShellQuote(moved) + " 2>&1");
  ASSERT_EQ(modify.exitCode, 0) << modify.output;
  const std::string sop = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";
  const std::string kDuplicate = "Unknown Status: 0x111";  // 0111H, duplicate SOP instance
  struct TCase {
    bool accept;
    std::string sendSuccess;  // value of "extuser.sendsuccessforduplicted"
    std::string response;     // storescu's text of the second store's status
    int copies;               // instance rows, or spool files with fast storage
    bool fast = false;
    bool otherSeries = false;  // the second copy comes in another series
  };
  const TCase cases[] = {
      {false, "", kDuplicate, 1},
      {false, "t", "Success", 1},
      {false, "T", kDuplicate, 1},
      {false, "true", kDuplicate, 1},
      {true, "", "Success", 2},
      {false, "", kDuplicate, 1, true},
      {false, "t", "Success", 1, true},
      {true, "", "Success", 2, true},
      {false, "", kDuplicate, 1, false, true},
      {true, "", "Success", 2, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.fast ? "fast " : "") + (c.accept ? "accept " : "") + "sendsuccess=" + c.sendSuccess +
                 (c.otherSeries ? " other series" : ""));
    Open();
    control->SetAcceptDuplicatedInstances(c.accept);
    control->SetFastStorage(c.fast);
    std::string user = Node("MODALITY", {"pacs_writeto"});
    if (!c.sendSuccess.empty()) {
      ASSERT_TRUE(db->AddUserSetting(user, "extuser", "sendsuccessforduplicted", c.sendSuccess));
    }
    Start();
    testkit::TCommandResult r;
    ASSERT_EQ(Send("MODALITY", {ct}, &r, "-xe")[ct], "Success") << r.output;
    const std::string second = c.otherSeries ? moved : ct;
    EXPECT_EQ(Send("MODALITY", {second}, &r, "-xe")[second], c.response) << r.output;
    // The files of the copies kept, the first one's first.
    std::vector<std::string> copies;
    if (c.fast) {
      EXPECT_EQ(Count("dicominstan"), 0);
      const std::string first = root + "FASTSTORE/" + FastStoreFileName(sop, "MODALITY");
      EXPECT_TRUE(testkit::ReadFile(first).size() > 0) << first;
      copies.push_back(first);
      for (const auto& e : std::filesystem::directory_iterator(root + "FASTSTORE"))
        if (e.path().string() != first) copies.push_back(e.path().string());  // none left half-written either
    } else {
      EXPECT_EQ(Count("dicominstan"), c.copies);
      for (const TStored& f : StoredFiles(sop)) copies.push_back(f.local);
      EXPECT_EQ(copies.size(), 1u);
      auto rows = db->SelectDatasets("select dcm080018 from dicominstan where dcm080018 <> :1", {sop}, 10);
      for (size_t i = 0; i < rows->Count(); ++i)
        for (const TStored& f : StoredFiles(rows->GetItem(i).GetItem(0).GetAsString())) copies.push_back(f.local);
    }
    ASSERT_EQ(static_cast<int>(copies.size()), c.copies);
    if (c.accept) {
      EXPECT_EQ(Compare({second, copies[1], "1.2.840.10008.1.2.1", "00080018", true}), "same");
    }
    if (c.response != "Success") {
      EXPECT_TRUE(LogHas("[DicomControl] Storage - No success while storing data. Status message: Failure - "
                         "Duplicate SOP instance. AETitle: MODALITY.Transfer syntax: 1.2.840.10008.1.2.1"));
    }
  }
}

// Ten modalities store instances of one study at once: one patient, one study and
// one series row, every instance row.
TEST_F(StorageHandlerTest, ParallelStoresOfOneStudyMakeOneRowPerLevel) {
  REQUIRE_PEERS();
  Node("MODALITY", {"pacs_writeto"});
  Start();
  constexpr int kRuns = 10, kPerRun = 3;
  std::vector<std::vector<std::string>> files(kRuns);
  for (int run = 0; run < kRuns; ++run)
    for (int i = 0; i < kPerRun; ++i) {
      std::string n = std::to_string(run) + "." + std::to_string(i);
      files[run].push_back(MakeObject("obj" + n + ".dcm", "1.2.3.9", "1.2.3.9.1", "1.2.3.9.1." + n));
    }
  std::vector<std::map<std::string, std::string>> verdicts(kRuns);
  std::vector<std::thread> threads;
  for (int run = 0; run < kRuns; ++run)
    threads.emplace_back([&, run] { verdicts[run] = Send("MODALITY", files[run], nullptr, "-xe"); });
  for (auto& t : threads) t.join();
  for (int run = 0; run < kRuns; ++run)
    for (const auto& f : files[run]) EXPECT_EQ(verdicts[run][f], "Success") << f;
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Count("study"), 1);
  EXPECT_EQ(Count("dicomseries"), 1);
  EXPECT_EQ(Count("dicominstan"), kRuns * kPerRun);
  EXPECT_EQ(Count("patientidmap"), 1);
}

// The caller needs the right to store; the caller's settings shape the stored
// object; each stored object leaves one access-log row.
TEST_F(StorageHandlerTest, RightsUserSettingsAndAccessLog) {
  REQUIRE_PEERS();
  Node("READER", {"pacs_fullread"});
  TUserAccount shaped;
  shaped.ForceCharacterSet = "ISO_IR 100";
  shaped.IssuerOfPatID = "HOSPITAL";
  std::string user = Node("SHAPED", {"pacs_writeto"}, shaped);
  Start();
  const std::string file = MakeObject("one.dcm", "1.2.3.7", "1.2.3.7.1", "1.2.3.7.1.1");
  testkit::TCommandResult r;
  EXPECT_EQ(Send("READER", {file}, &r, "-xe")[file], "Refused: OutOfResources") << r.output;
  EXPECT_TRUE(LogHas("[DicomControl] Storage - Missing user right."));
  EXPECT_EQ(Count("dicominstan") + Count("patients"), 0);

  EXPECT_EQ(Send("SHAPED", {file}, &r, "-xe")[file], "Success") << r.output;
  auto stored = StoredFiles("1.2.3.7.1.1");
  ASSERT_EQ(stored.size(), 1u);
  TFileStream in(::open(stored[0].local.c_str(), O_RDONLY));
  TFileDicomDataset ds;
  ds.LoadFromStream(in, false);
  EXPECT_EQ(ds.FindElement(tagSpecificCharacterSet)->GetAsString(0), "ISO_IR 100");
  EXPECT_EQ(ds.FindElement(tagIssuerOfPatientID)->GetAsString(0), "HOSPITAL");
  EXPECT_EQ(Compare({file, stored[0].local, "1.2.840.10008.1.2.1", "00080005,00100021", true}), "same");
  auto log = db->SelectDatasets("select userid, serverpatid, dcm20000e, module, submodule, accesstype from accesslist",
                                {}, 10);
  ASSERT_EQ(log->Count(), 1u);
  TBaseDataset& row = log->GetItem(0);
  EXPECT_EQ(row.FieldByName("userid")->GetAsString(), user);
  EXPECT_EQ(row.FieldByName("serverpatid")->GetAsString(),
            db->SelectDatasets("select id from patients", {}, 1)->GetItem(0).GetItem(0).GetAsString());
  EXPECT_EQ(row.FieldByName("dcm20000e")->GetAsString(), "1.2.3.7.1");
  EXPECT_EQ(row.FieldByName("module")->GetAsString(), "dicom");
  EXPECT_EQ(row.FieldByName("submodule")->GetAsString(), "store");
  EXPECT_EQ(row.FieldByName("accesstype")->GetAsInteger(), 1);

  // An association without an account (the local watchdog) has no session.
  TDicomThrd thrd(control->Server());
  TMemoryStream data;
  EXPECT_EQ(TStorageHandler(control->HandlerContext()).HandleStorage(thrd, data), DSFailureOutOfResources);
}

// Previews of what storescu stores: the handler tells the preview creator of each
// new series. The creator's clock moves on only by its own pauses (1 s each), so
// the 20 s of completion pass without waiting for them.
TEST_F(StorageHandlerTest, StoredSeriesGetPreviewsAndVideosThumbnails) {
  REQUIRE_PEERS();
  VEXO_REQUIRE_VIDEO_TOOLS();
  VEXO_REQUIRE_DATA(std::string(kPydicomFiles) + "CT_small.dcm");
  SetGlobalVideoConverter(CreateVideoConverter("ffmpeg"));
  struct TClearConverter {
    ~TClearConverter() { SetGlobalVideoConverter(nullptr); }
  } clearConverter;
  Node("MODALITY", {"pacs_writeto"});
  TFixedClock clock(NowUTC());
  std::atomic<int> pauses{0};
  auto creator = std::make_shared<TDBPreviewCreator>();
  creator->SetDB(db.get());
  creator->SetStorageControler(storage.get());
  creator->SetClock(clock);
  creator->SetPause([&](long ms) {
    ++pauses;
    clock.Advance(ms / 86400000.0);
    return true;
  });
  control->SetPreviewQueue(creator);
  Start();
  creator->Start();
  auto preview = [&](const std::string& series) {
    auto row = db->GetDatasetByField("DICOMSERIES", "DCM20000E", series);
    return row ? row->FieldByName("PREVIEW")->GetAsString() : std::string();
  };

  const std::string ct = std::string(kPydicomFiles) + "CT_small.dcm";
  testkit::TCommandResult r;
  ASSERT_EQ(Send("MODALITY", {ct}, &r)[ct], "Success") << r.output;
  const std::string ctSeries = "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322";
  EXPECT_TRUE(testkit::WaitUntil([&] { return preview(ctSeries) == ctSeries + ".jpg"; })) << preview(ctSeries);
  // About 20 s after the instance (the clock started before it was sent).
  EXPECT_GE(pauses.load(), 20);
  EXPECT_LE(pauses.load(), 22);

  struct TVideo {
    std::string name, ts, option;
    testdata::TVideoSpec spec;
  } videos[] = {{"MPEG-2", testdata::kMPEG2MainLevelUID, "-xm", {}},
                {"H.264", testdata::kH264HighProfileUID, "-xn", {"libx264", "h264", 64, 48, 25, 2, 12, ""}}};
  int n = 0;
  for (const auto& v : videos) {
    SCOPED_TRACE(v.name);
    const std::string series = "1.2.826.0.1.3680043.2.1143.9" + std::to_string(++n);
    const std::string video = dir->Path() + "/video" + std::to_string(n);
    const std::string file = video + ".dcm";
    ASSERT_EQ(testdata::MakeTestVideo(video, v.spec), "");
    ASSERT_EQ(testdata::WrapVideoAsDicom(video, file, v.ts, series, series + ".1", 50, v.spec), "");
    ASSERT_EQ(Send("MODALITY", {file}, &r, v.option)[file], "Success") << r.output;
    EXPECT_TRUE(testkit::WaitUntil([&] { return preview(series) == series + ".jpg"; })) << preview(series);
    auto row = db->GetDatasetByField("DICOMSERIES", "DCM20000E", series);
    const std::string jpeg =
        testkit::ReadFile(storage->GetLocalFileName(row->FieldByName("URLPATH")->GetAsString()) + series + ".jpg");
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  }
  control->Stop();
  creator->Stop();
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// The file a control writes while the object arrives is published as it is: the
// stored file (or spool file, then imported) and its row are byte for byte those of
// the same control storing without it, and no temporary file stays.
TEST_F(StorageHandlerTest, StreamedStoreEqualsTheStoreWithoutStreaming) {
  REQUIRE_PEERS();
  const std::string sop = "1.2.826.0.1.3680043.2.1143.77.1";
  for (bool fast : {false, true}) {
    std::string bytes[2], size[2], hash[2];
    for (int streamed : {1, 0}) {
      SCOPED_TRACE(std::string(fast ? "fast " : "") + (streamed ? "streamed" : "without streaming"));
      Open();
      control->SetFastStorage(fast);
      Node("MODALITY", {"pacs_writeto"});
      Start();
      if (!streamed) control->Server().SetOnStorageSink(nullptr);  // no association runs yet
      const std::string file = MakeObject("big.dcm", "1.2.3", "1.2.3.4", sop, "PID1", 700 * 1024);
      testkit::TCommandResult r;
      ASSERT_EQ(Send("MODALITY", {file}, &r, "-xe")[file], "Success") << r.output;
      std::string published;  // the name the streamed file took
      if (fast) {
        published = root + "FASTSTORE/" + FastStoreFileName(sop, "MODALITY");
        TFileStream in(::open(published.c_str(), O_RDONLY));
        TSaveDicomData importer(*db, *storage);
        ASSERT_EQ(importer.SaveDicomFileData(in, published, "MODALITY"), DSSuccess);
      }
      auto stored = StoredFiles(sop);
      ASSERT_EQ(stored.size(), 1u);
      if (!fast) published = stored[0].local;
      EXPECT_EQ(LogHas("Published as it arrived: " + published, true), streamed == 1);
      bytes[streamed] = testkit::ReadFile(stored[0].local);
      size[streamed] = stored[0].size;
      hash[streamed] = stored[0].hash;
      EXPECT_GT(bytes[streamed].size(), 700u * 1024);
      EXPECT_TRUE(storagetest::TemporaryFilesBelow(root).empty());
    }
    EXPECT_TRUE(bytes[1] == bytes[0]) << (fast ? "fast" : "full");
    EXPECT_EQ(size[1], size[0]);
    EXPECT_EQ(hash[1], hash[0]);
    if (!fast) {
      EXPECT_EQ(hash[1], SHA256Hex(bytes[1], true));
    }
  }
}

// An association that ends in the middle of a data set (A-ABORT, or the connection
// simply closed) leaves neither the file being written nor rows.
TEST_F(StorageHandlerTest, AssociationEndingMidDataSetLeavesNoTemporaryFile) {
  struct TCase {
    const char* name;
    std::function<void(std::unique_ptr<testing::TRawPeer>&)> leave;
  };
  const TCase cases[] = {
      {"A-ABORT", [](std::unique_ptr<testing::TRawPeer>& p) { p->Send(testing::TBytes{7, 0, 0, 0, 0, 4, 0, 0, 0, 0}); }},
      {"connection closed", [](std::unique_ptr<testing::TRawPeer>& p) { p.reset(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    Node("MODALITY", {"pacs_writeto"});
    Start();
    const std::string sop = "1.2.826.0.1.3680043.2.1143.77.2";
    const std::string file = MakeObject("cut.dcm", "1.2.3", "1.2.3.4", sop, "PID1", 900 * 1024);
    // The data set as a C-STORE-RQ carries it, and its PDUs.
    TFileDicomDataset ds;
    {
      TFileStream in(::open(file.c_str(), O_RDONLY));
      ds.LoadFromStream(in, false);
    }
    TMemoryStream data;
    ds.SaveDatasetToStream(data, TExplicitVRLittleEndian, false);
    TDicomMessage request;
    request.CommandField = CStoreRQ;
    request.MessageID = 1;
    request.AffectedSOPClassUID = kCTStorage;
    request.AffectedSOPInstanceUID = sop;
    request.DataSetType = DSTData;
    TMemoryStream command, pdus;
    request.SaveToStream(command, TImplicitVRLittleEndian);
    command.SetPosition(0);
    data.SetPosition(0);
    TDULCommon codec;
    codec.WriteMessagePDUs(&command, &data, pdus, 1);
    const testing::TBytes all = pdus.Bytes();
    // Whole PDUs up to about half of the data set.
    size_t cut = 0;
    while (cut < all.size() / 2) {
      const uint32_t length = (uint32_t(all[cut + 2]) << 24) | (uint32_t(all[cut + 3]) << 16) |
                              (uint32_t(all[cut + 4]) << 8) | all[cut + 5];
      cut += 6 + length;
    }
    ASSERT_LT(cut, all.size());

    auto peer = std::make_unique<testing::TRawPeer>(control->Server().BoundPort());
    peer->Send(testing::AssociateRQ("VEXO", "MODALITY", [](TRQPresantationContextList& list, TUserInfo&) {
      testing::AddContext(list, kCTStorage, {"1.2.840.10008.1.2.1"});
    }));
    ASSERT_EQ(peer->Receive().type, pduAssociateAC);
    peer->Send(testing::TBytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut)));
    // The file is being written while the data set arrives.
    ASSERT_TRUE(testkit::WaitUntil([&] { return storagetest::TemporaryFilesBelow(root).size() == 1; }));
    c.leave(peer);
    EXPECT_TRUE(testkit::WaitUntil([&] { return storagetest::TemporaryFilesBelow(root).empty(); }))
        << storagetest::TemporaryFilesBelow(root)[0];
    EXPECT_TRUE(StoredFiles(sop).empty());
    EXPECT_EQ(Count("dicominstan") + Count("patients"), 0);
  }
}

}  // namespace
}  // namespace vexo
