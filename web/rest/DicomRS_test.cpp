// The DICOMweb service on a real web server over a fresh database: studies are
// stored by DCMTK's storescu through the DICOM control, searches are compared
// with findscu, metadata with dcm2json, and frames and bulk data with the
// stored bytes as pydicom reads them; multipart answers are split with
// python3's e-mail parser.
#include "web/rest/DicomRS.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/StrUtils.h"
#include "imaging/DataCache.h"
#include "testkit/dicom/EncapsulatedPdf.h"
#include "testkit/dicomctl/StoringControlPeer.h"
#include "testkit/rest/RESTServiceFixture.h"
#include "web/HttpUtils.h"
#include "web/rest/PacsREST.h"

namespace vexo {
namespace {

using resttest::TAnswer;
using testkit::ShellQuote;
using TRSJson = nlohmann::json;

const std::string kRSFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";
const std::string kCTStudy = "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322";
const std::string kMRStudy = "1.3.6.1.4.1.5962.1.2.4.20040826185059.5457";
const std::string kSCStudy = "1.2.826.0.1.3680043.8.498.12406831542731051035295345080039845114";
const std::string kCTSeries = "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322";
const std::string kMRSeries = "1.3.6.1.4.1.5962.1.3.4.1.20040826185059.5457";
const std::string kSCSeries = "1.2.826.0.1.3680043.8.498.16157229083793556332623330502397121062";
const std::string kCTSop = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";
const std::string kMRSop = "1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457";
const std::string kSCSops[] = {"1.2.276.0.7230010.3.1.4.8323329.15150.1506363677.126194",
                               "1.2.826.0.1.3680043.8.498.49043964482360854182530167603505525116"};

testkit::TCommandResult RSDcmtk(const std::string& args) { return testkit::RunCommand("TCP_NODELAY=1 " + args + " 2>&1"); }

// python3 with pydicom: what the stored files hold. "uids FILE": study, series
// and SOP instance UIDs; "frame FILE N": length and md5 of frame N (1-based) as
// stored; "pixel FILE": length and md5 of the pixel data's bytes (the fragments
// joined, for encapsulated data).
const char kRSPydicomScript[] = R"PY(
import hashlib, sys, pydicom
from pydicom.encaps import generate_pixel_data_frame, generate_pixel_data_fragment, get_frame_offsets
from pydicom.filebase import DicomBytesIO
ds = pydicom.dcmread(sys.argv[2])
def digest(b): return '%d %s' % (len(b), hashlib.md5(b).hexdigest())
if sys.argv[1] == 'uids':
    print(ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.SOPInstanceUID)
elif sys.argv[1] == 'frame':
    n = int(sys.argv[3])
    if ds.file_meta.TransferSyntaxUID.is_compressed:
        frames = list(generate_pixel_data_frame(ds.PixelData, int(ds.get('NumberOfFrames', 1))))
        print(digest(frames[n - 1]))
    else:
        size = len(ds.PixelData) // int(ds.get('NumberOfFrames', 1))
        print(digest(ds.PixelData[(n - 1) * size:n * size]))
else:
    if ds.file_meta.TransferSyntaxUID.is_compressed:
        fp = DicomBytesIO(ds.PixelData); fp.is_little_endian = True
        get_frame_offsets(fp)  # past the basic offset table
        print(digest(b''.join(generate_pixel_data_fragment(fp))))
    else:
        print(digest(ds.PixelData))
)PY";

// Splits a multipart/related answer (its Content-Type first) with the e-mail
// parser: per part its Content-Type, Content-Location, length and md5.
const char kRSMultipartScript[] = R"PY(
import email, hashlib, sys
raw = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(b'Content-Type: ' + sys.argv[2].encode() + b'\r\n\r\n' + raw)
assert msg.is_multipart(), 'not multipart'
for part in msg.get_payload():
    body = part.get_payload(decode=True)
    print(part['Content-Type'], part['Content-Location'], len(body), hashlib.md5(body).hexdigest(), sep='|')
)PY";

// Compares one object of the metadata answer with dcm2json's object of the same
// file. The forms that differ by design are mapped first: TM "hh:nn:ss", DT
// "YYYYMMDD hh:nn:ss" (fractions and offsets dropped), AT as numbers, PN as the
// whole value, top-level bulk data as "bulkdata/<SOP UID>/<tag>", nested bulk
// data inline. Prints each difference, then "checked N".
const char kRSMetadataScript[] = R"PY(
import json, sys
ours = json.load(open(sys.argv[1]))
theirs = json.load(open(sys.argv[2]))
sop = sys.argv[3]
bad = []
checked = 0
def tm(t): t = t.split('.')[0].ljust(6, '0'); return '%s:%s:%s' % (t[0:2], t[2:4], t[4:6])
def mapped(vr, v):
    if vr == 'TM': return tm(v)
    if vr == 'DT': v = v.split('+')[0].split('-')[0]; return v[:8] + ' ' + tm(v[8:] or '000000')
    if vr == 'AT': return int(v, 16)
    if vr == 'PN': return {'Alphabetic': '='.join(v.get(k, '') for k in ('Alphabetic', 'Ideographic', 'Phonetic')).rstrip('=')}
    return v
def same(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)): return abs(a - b) < 1e-6 * max(1, abs(b))
    return a == b
def compare(o, t, path, top):
    global checked
    for tag, el in t.items():
        where = path + tag
        # dcm2json writes UTF-8 and names it; trailing padding is no data.
        if tag in ('00080005', 'FFFCFFFC'): continue
        vr = el['vr']
        has = 'Value' in el or 'InlineBinary' in el or 'BulkDataURI' in el
        if not has:
            if tag in o: bad.append(where + ' written without a value')
            continue
        if tag not in o: bad.append(where + ' missing'); continue
        mine = o[tag]; checked += 1
        if mine['vr'] != vr: bad.append('%s vr %s, dcm2json %s' % (where, mine['vr'], vr)); continue
        if vr in ('OB', 'OW', 'OD', 'OF', 'OL', 'UN') and 'Value' not in el:
            if top:
                if mine.get('BulkDataURI') != 'bulkdata/%s/%s' % (sop, tag): bad.append(where + ' uri ' + str(mine))
            elif mine.get('InlineBinary') != el.get('InlineBinary'): bad.append(where + ' inline bytes differ')
            continue
        if vr == 'SQ':
            if len(mine['Value']) != len(el['Value']): bad.append(where + ' item count'); continue
            for i, (a, b) in enumerate(zip(mine['Value'], el['Value'])): compare(a, b, '%s[%d].' % (where, i), False)
            continue
        want = [mapped(vr, v) for v in el['Value']]
        if len(want) != len(mine['Value']) or not all(same(a, b) for a, b in zip(mine['Value'], want)):
            bad.append('%s %s: %s, dcm2json %s' % (where, vr, mine['Value'], want))
    for tag in o:
        if tag not in t and not tag.startswith('0002') and not tag.endswith('0000'): bad.append(path + tag + ' not in dcm2json')
compare(ours, theirs, '', True)
print('\n'.join(bad)); print('checked', checked)
)PY";

// Copies of every charset file pydicom ships (and of the two test files whose
// texts are not UTF-8), each with UIDs of its own (the set has duplicates and
// two files without any), the texts left byte for byte; and a copy of CT_small
// in ISO_IR 100 whose Patient's Name is "Müller^Hans". Writes the copies into
// argv[1] and prints one JSON line per copy: file, UIDs, and pydicom's reading
// of Patient's Name (of the first sequence item's where the data set has none)
// and of Additional Patient History.
const char kRSCharsetCopiesScript[] = R"PY(
import glob, json, os, sys, pydicom
from pydicom.dataset import FileMetaDataset
out = sys.argv[1]
charsets = os.path.join(os.path.dirname(pydicom.__file__), 'data', 'charset_files')
tests = os.path.join(os.path.dirname(pydicom.__file__), 'data', 'test_files')
files = sorted(glob.glob(os.path.join(charsets, '*.dcm')))
files += [os.path.join(tests, 'test-SR.dcm'), os.path.join(tests, 'J2K_pixelrep_mismatch.dcm'),
          os.path.join(tests, 'CT_small.dcm')]
for n, path in enumerate(files, 1):
    ds = pydicom.dcmread(path)
    name = os.path.basename(path)
    if name == 'CT_small.dcm':
        name = 'CT_small_latin1.dcm'
        ds.SpecificCharacterSet = 'ISO_IR 100'
        ds.PatientName = 'M\u00fcller^Hans'
        # A patient of its own (its other IDs would map it to the stored CT_small's).
        ds.PatientID = 'LATIN1'
        if 'OtherPatientIDsSequence' in ds: del ds.OtherPatientIDsSequence
    root = '1.2.826.0.1.3680043.2.1143.72.%d' % n
    if 'SOPClassUID' not in ds: ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.SOPInstanceUID = root + '.1', root + '.2', root + '.3'
    if 'PatientID' not in ds: ds.PatientID = 'CHARSET%d' % n
    meta = ds.file_meta if hasattr(ds, 'file_meta') else FileMetaDataset()
    meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID = ds.SOPClassUID, ds.SOPInstanceUID
    meta.TransferSyntaxUID = meta.get('TransferSyntaxUID', '1.2.840.10008.1.2.1')
    ds.file_meta = meta
    # Compressed copies go below "j2k": storescu proposes their syntax on a run of their own.
    folder = os.path.join(out, 'j2k') if meta.TransferSyntaxUID.is_compressed else out
    os.makedirs(folder, exist_ok=True)
    ds.save_as(os.path.join(folder, name), write_like_original=False)
    item = ds.RequestedProcedureCodeSequence[0] if 'PatientName' not in ds and 'RequestedProcedureCodeSequence' in ds else None
    pn = ds.get('PatientName') if item is None else item.get('PatientName')
    print(json.dumps({'file': name, 'study': ds.StudyInstanceUID, 'series': ds.SeriesInstanceUID,
                      'sop': ds.SOPInstanceUID, 'inItem': item is not None,
                      'name': None if pn is None else str(pn), 'history': ds.get('AdditionalPatientHistory')}))
)PY";

// Three studies in UTF-8 (ISO_IR 192), copies of CT_small with UIDs and patients of
// their own: argv[2] names the folder, each line of the table "modality|patient|study
// description|patient id|uid root". Prints "study series sop" per copy.
const char kRSUtf8StudiesScript[] = R"PY(
import os, sys, pydicom
src, out = sys.argv[1], sys.argv[2]
for line in sys.argv[3:]:
    modality, name, description, patient, root = line.split('|')
    ds = pydicom.dcmread(src)
    ds.SpecificCharacterSet = 'ISO_IR 192'
    ds.PatientName, ds.PatientID, ds.Modality, ds.StudyDescription = name, patient, modality, description
    if 'OtherPatientIDsSequence' in ds: del ds.OtherPatientIDsSequence
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.SOPInstanceUID = root + '.1', root + '.2', root + '.3'
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.save_as(os.path.join(out, patient + '.dcm'), write_like_original=False)
    print(ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.SOPInstanceUID)
)PY";

class DicomRSTest : public resttest::TRESTServiceFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("storescu", "findscu", "dcm2json");
    VEXO_REQUIRE_DATA(kRSFiles + "CT_small.dcm", "/usr/bin/python3");
    VEXO_REQUIRE(testkit::RunCommand("/usr/bin/python3 -c 'import pydicom' 2>&1").exitCode == 0, "python3-pydicom");
    resttest::TRESTServiceFixture::SetUp();
    RegisterDicomWSService();
    cache = std::make_shared<TDataCache>();
    cache->SetStorageControler(&storage);
    SetGlobalDataCache(cache);
    dbtest::InsertNode(*db, "MODALITY", dbtest::InsertRole(*db, "role-MODALITY", {"pacs_writeto"}), "", {});
    dbtest::InsertNode(*db, "FINDER", dbtest::InsertRole(*db, "role-FINDER", {"pacs_fullread"}), "", {});
    ASSERT_TRUE(control.Start(*db, storage)) << control.LastError();
    // Each object travels in its own transfer syntax (storescu proposes one per run).
    for (const auto& [option, files] : std::vector<std::pair<std::string, std::string>>{
             {"", "CT_small.dcm MR_small.dcm"}, {"-xy", "SC_rgb_jpeg_dcmtk.dcm"}, {"-xr", "SC_rgb_rle_2frame.dcm"}}) {
      auto r = testkit::RunCommand("cd " + ShellQuote(kRSFiles) + " && TCP_NODELAY=1 storescu -R " + option + " -aet MODALITY -aec VEXO 127.0.0.1 " + Port() + " " + files + " 2>&1");
      ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    reader = LogIn("reader", {"pacs_fullread"});
  }
  void TearDown() override {
    control.Stop();
    SetGlobalDataCache(nullptr);
    TPacsRESTHtmlObject::SetRSServiceFactory(nullptr);
    resttest::TRESTServiceFixture::TearDown();
  }
  std::string Port() { return control.Port(); }
  TAnswer RS(const std::string& path, const std::string& extra = "") {
    return resttest::Curl(CookieArg(reader) + extra + ShellQuote(base + "rest/json/pacs/rs/" + path));
  }
  static std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }
  std::vector<std::string> Pydicom(const std::string& args) {
    const std::string script = work / "pyd.py";
    testkit::WriteFile(script, kRSPydicomScript);
    auto r = testkit::RunCommand("/usr/bin/python3 " + ShellQuote(script) + " " + args + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return Words(r.output);
  }
  // The study UIDs of a QIDO answer, and of findscu with the same keys.
  static std::set<std::string> StudyUIDs(const std::string& json) {
    std::set<std::string> uids;
    for (const auto& o : TRSJson::parse(json)) uids.insert(o.at("0020000D").at("Value").at(0).get<std::string>());
    return uids;
  }
  std::set<std::string> FindscuStudyUIDs(const std::string& keys) {
    auto r = RSDcmtk("findscu -v -S -aet FINDER -aec VEXO -k QueryRetrieveLevel=STUDY -k StudyInstanceUID " + keys +
                     " 127.0.0.1 " + Port());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    lastFindscu = r.output;
    std::set<std::string> uids;
    std::regex uid(R"(\(0020,000d\) UI \[([0-9.]+)[^\]]*\])");  // padding may follow
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), uid), end; it != end; ++it) uids.insert((*it)[1]);
    return uids;
  }
  // The UIDs of the objects of a search answer at the level the path asks for.
  std::set<std::string> LevelUIDs(const std::string& path) {
    TAnswer a = RS(path);
    EXPECT_EQ(a.status, 200) << path << a.body;
    const char* key = path.find("instances") != std::string::npos ? "00080018"
                      : path.find("series") != std::string::npos  ? "0020000E"
                                                                   : "0020000D";
    std::set<std::string> found;
    if (a.status == 200)
      for (const auto& o : TRSJson::parse(a.body)) found.insert(o.at(key).at("Value").at(0).get<std::string>());
    return found;
  }
  // The UIDs of the level's objects that findscu's C-FIND (study root) answers with
  // the keys ("Keyword=value"; "Keyword" alone is an empty key). Only the answers
  // count, not the request findscu prints before them; lastFindscuExit tells a
  // refused request.
  std::set<std::string> FindscuLevelUIDs(const std::string& level, const std::vector<std::string>& keys) {
    const std::map<std::string, std::pair<std::string, std::string>> returned = {
        {"STUDY", {"StudyInstanceUID", "0020,000d"}},
        {"SERIES", {"SeriesInstanceUID", "0020,000e"}},
        {"IMAGE", {"SOPInstanceUID", "0008,0018"}}};
    const auto& [keyword, tag] = returned.at(level);
    std::string command = "findscu -v -S -aet FINDER -aec VEXO -k QueryRetrieveLevel=" + level + " -k " + keyword;
    for (const std::string& key : keys) command += " -k " + ShellQuote(key);
    auto r = RSDcmtk(command + " 127.0.0.1 " + Port());
    lastFindscu = r.output;
    lastFindscuExit = r.exitCode;
    std::set<std::string> uids;
    const size_t answers = r.output.find("Find Response");
    if (answers == std::string::npos) return uids;
    const std::string text = r.output.substr(answers);
    std::regex uid("\\(" + tag + R"(\) UI \[([0-9.]+)[^\]]*\])");  // padding may follow
    for (std::sregex_iterator it(text.begin(), text.end(), uid), end; it != end; ++it) uids.insert((*it)[1]);
    return uids;
  }
  // The parts of a multipart answer: Content-Type|Content-Location|length|md5.
  std::vector<std::string> Parts(const TAnswer& a) {
    const std::string body = work / "multipart", script = work / "split.py";
    testkit::WriteFile(body, a.body);
    testkit::WriteFile(script, kRSMultipartScript);
    auto r = testkit::RunCommand("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(body) + " " +
                                 ShellQuote(a.Header("content-type")) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string Md5(const std::string& bytes, testkit::TTempDir& dir) {
    const std::string file = dir / "md5";
    testkit::WriteFile(file, bytes);
    return Words(testkit::RunCommand("md5sum " + ShellQuote(file)).output).at(0);
  }

  proctest::TStoringControlPeer control;
  std::shared_ptr<TDataCache> cache;
  std::string reader;
  std::string lastFindscu;
  int lastFindscuExit = 0;
};

TEST_F(DicomRSTest, StudySearchesAgreeWithFindscu) {
  for (const auto& [param, keys] : std::vector<std::pair<std::string, std::string>>{
           {"PatientName=CompressedSamples", "-k PatientName=CompressedSamples*"},
           {"StudyDate=20040101-20041231", "-k StudyDate=20040101-20041231"},
           {"StudyDate=20170101", "-k StudyDate=20170101"},
           {"PatientName=Lestrade&StudyDate=20040101-20041231", "-k PatientName=Lestrade* -k StudyDate=20040101-20041231"},
       }) {
    TAnswer a = RS("studies?" + param);
    ASSERT_EQ(a.status, 200) << param << a.body;
    EXPECT_EQ(a.Header("content-type").rfind("application/json", 0), 0u);
    EXPECT_EQ(StudyUIDs(a.body), FindscuStudyUIDs(keys)) << param << "\n" << lastFindscu;
  }
  EXPECT_EQ(StudyUIDs(RS("studies?PatientName=CompressedSamples").body), (std::set<std::string>{kCTStudy, kMRStudy}));
  // The answer carries the study key set with the stored values.
  TRSJson ct = TRSJson::parse(RS("studies?00100010=CompressedSamples%5ECT1").body);
  ASSERT_EQ(ct.size(), 1u);
  EXPECT_EQ(ct[0].at("00100010").at("Value").at(0).at("Alphabetic"), "CompressedSamples^CT1");
  EXPECT_EQ(ct[0].at("00080020").at("Value").at(0), "20040119");
  EXPECT_EQ(ct[0].at("00080005").at("Value").at(0), "ISO_IR 192");
  // Series and instances below a study, by path and by parameter.
  TAnswer byPath = RS("studies/" + kSCStudy + "/series"), byParam = RS("series?StudyInstanceUID=" + kSCStudy);
  ASSERT_EQ(byPath.status, 200);
  EXPECT_EQ(TRSJson::parse(byPath.body), TRSJson::parse(byParam.body));
  EXPECT_EQ(TRSJson::parse(RS("studies/" + kSCStudy + "/instances").body).size(), 2u);
  EXPECT_EQ(RS("studies?PatientName=Nobody").body, "[]");
}

TEST_F(DicomRSTest, OrderingPagingAndRefusals) {
  auto dates = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& o : TRSJson::parse(RS("studies?" + query).body)) out.push_back(o.at("00080020").at("Value").at(0));
    return out;
  };
  EXPECT_EQ(dates("orderby=studydateasc"), (std::vector<std::string>{"20040119", "20040826", "20170101"}));
  EXPECT_EQ(dates("orderby=studydatedesc"), (std::vector<std::string>{"20170101", "20040826", "20040119"}));
  EXPECT_EQ(dates("orderby=studydateasc&limit=1&offset=1"), (std::vector<std::string>{"20040826"}));
  EXPECT_EQ(dates("orderby=studydateasc&limit=99999"), dates("orderby=studydateasc"));
  // Failures carry their status and no body.
  struct TCase {
    std::string path, extra;
    int status;
  } cases[] = {
      {"studies/" + kCTStudy, "", 501},
      {"studies/" + kCTStudy + "/thumbnail", "", 404},
      {"studies/" + kCTStudy + "/series/x/instances/y/frames/1", "", 404},
      {"studies/" + kCTStudy + "/metadata", "-X POST ", 404},
  };
  for (const auto& c : cases) {
    TAnswer a = RS(c.path, c.extra);
    EXPECT_EQ(a.status, c.status) << c.path;
    // No search or data travels with a failure (the web server adds its error page).
    EXPECT_NE(a.body.rfind("[", 0), 0u) << c.path;
  }
  const std::string nobody = LogIn("nobody", {});
  TAnswer refused = resttest::Curl(CookieArg(nobody) + ShellQuote(base + "rest/json/pacs/rs/studies"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body.find(kCTStudy), std::string::npos);
}

// A user whose access rule shows one institution's series: in a study with a CT series
// of HOSPA and an MR series of HOSPB (three objects each), the study search answers
// the modalities and numbers of what the user may see, and a modality key finds the
// study only through a series the user may see. A user who reads every object gets
// the whole study.
TEST_F(DicomRSTest, ARestrictedUsersStudySearchCountsAndMatchesOnlyWhatTheUserSees) {
  const std::string study = "1.2.826.0.1.3680043.9.143.1";
  testkit::TTempDir copies;
  std::string files;
  for (const auto& [series, modality, institution] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"1", "CT", "HOSPA"}, {"2", "MR", "HOSPB"}}) {
    for (int n = 1; n <= 3; ++n) {
      const std::string file = copies / (modality + std::to_string(n) + ".dcm");
      testkit::RunCommand("cp " + ShellQuote(kRSFiles + "CT_small.dcm") + " " + ShellQuote(file));
      auto made = testkit::RunCommand("dcmodify -nb -m '(0020,000d)=" + study + "' -m '(0020,000e)=" + study + "." +
                                      series + "' -m '(0008,0018)=" + study + "." + series + "." + std::to_string(n) +
                                      "' -m '(0008,0060)=" + modality + "' -m '(0008,0080)=" + institution +
                                      "' -m '(0020,0013)=" + std::to_string(n) + "' " + ShellQuote(file) + " 2>&1");
      ASSERT_EQ(made.exitCode, 0) << made.output;
      files += " " + ShellQuote(file);
    }
  }
  auto stored = testkit::RunCommand("TCP_NODELAY=1 storescu -aet MODALITY -aec VEXO 127.0.0.1 " + Port() + files + " 2>&1");
  ASSERT_EQ(stored.exitCode, 0) << stored.output;
  const std::string hospA = LogIn("hospa", {}, {"se.dcm080080 = 'HOSPA'"});
  auto search = [&](const std::string& session, const std::string& query) {
    TAnswer a = resttest::Curl(CookieArg(session) + ShellQuote(base + "rest/json/pacs/rs/studies?" + query));
    EXPECT_EQ(a.status, 200) << query << a.body;
    return a.status == 200 ? TRSJson::parse(a.body) : TRSJson::array();
  };
  auto text = [](const TRSJson& value) {
    return value.is_number() ? std::to_string(value.get<int64_t>()) : value.get<std::string>();
  };
  auto values = [&](const TRSJson& object, const char* tag) {
    std::string out;
    if (object.contains(tag) && object.at(tag).contains("Value"))
      for (const auto& v : object.at(tag).at("Value")) out += (out.empty() ? "" : "\\") + text(v);
    return out;
  };
  const struct {
    const char* name;
    std::string session, modalities, seriesCount, instanceCount;
  } whole[] = {{"restricted to HOSPA", hospA, "CT", "1", "3"}, {"reading every object", reader, "CT\\MR", "2", "6"}};
  for (const auto& w : whole) {
    SCOPED_TRACE(w.name);
    const TRSJson found = search(w.session, "StudyInstanceUID=" + study);
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(values(found[0], "00080061"), w.modalities);
    EXPECT_EQ(values(found[0], "00201206"), w.seriesCount);
    EXPECT_EQ(values(found[0], "00201208"), w.instanceCount);
  }
  const struct {
    std::string session, query;
    std::set<std::string> studies;
  } keys[] = {
      {hospA, "ModalitiesInStudy=MR", {}},
      {hospA, "ModalitiesInStudy=CT", {study}},
      {hospA, "ModalitiesInStudy=MR&StudyInstanceUID=" + study, {}},
      {hospA, "ModalitiesInStudy=CT,MR", {study}},
      {reader, "ModalitiesInStudy=MR&StudyInstanceUID=" + study, {study}},
  };
  for (const auto& k : keys) {
    std::set<std::string> uids;
    for (const auto& o : search(k.session, k.query)) uids.insert(o.at("0020000D").at("Value").at(0).get<std::string>());
    EXPECT_EQ(uids, k.studies) << k.query;
  }
  // The series of the study: the one the user may see, with its own objects.
  TAnswer series = resttest::Curl(CookieArg(hospA) + ShellQuote(base + "rest/json/pacs/rs/studies/" + study + "/series"));
  ASSERT_EQ(series.status, 200) << series.body;
  const TRSJson seriesFound = TRSJson::parse(series.body);
  ASSERT_EQ(seriesFound.size(), 1u) << series.body;
  EXPECT_EQ(values(seriesFound[0], "0020000E"), study + ".1");

  // C-FIND of a node with the same rule answers the same, also at the patient level
  // (CT_small's patient: its own study is of another institution).
  const std::string role = dbtest::InsertRole(*db, "role-FINDA", {});
  dbtest::InsertRow(*db, "RELROLESPACSACCESSRULES",
                    {{"roleid", role},
                     {"pacsaccessruleid", dbtest::InsertRow(*db, "PACSACCESSRULES",
                                                            {{"name", "HOSPA only"}, {"rule", "se.dcm080080 = 'HOSPA'"}})}});
  dbtest::InsertNode(*db, "FINDA", role);
  auto answered = [&](const std::string& args) {
    auto r = RSDcmtk("findscu -v " + args + " 127.0.0.1 " + Port());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const size_t at = r.output.find("Find Response");
    return at == std::string::npos ? std::string() : r.output.substr(at);
  };
  auto element = [](const std::string& output, const std::string& tag) {
    std::smatch m;
    return std::regex_search(output, m, std::regex("\\(" + tag + R"(\) [A-Z]{2} \[([^\] ]*) *\])")) ? m[1].str()
                                                                                               : "<none>";
  };
  const std::string studyKeys = " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study +
                                " -k ModalitiesInStudy -k NumberOfStudyRelatedSeries -k NumberOfStudyRelatedInstances";
  const std::string restricted = answered("-S -aet FINDA -aec VEXO" + studyKeys);
  EXPECT_EQ(element(restricted, "0008,0061"), "CT") << restricted;
  EXPECT_EQ(element(restricted, "0020,1206"), "1") << restricted;
  EXPECT_EQ(element(restricted, "0020,1208"), "3") << restricted;
  const std::string full = answered("-S -aet FINDER -aec VEXO" + studyKeys);
  EXPECT_EQ(element(full, "0008,0061"), "CT\\MR") << full;
  EXPECT_EQ(element(full, "0020,1206"), "2") << full;
  const std::string patient = answered(
      "-P -aet FINDA -aec VEXO -k QueryRetrieveLevel=PATIENT -k PatientID=1CT1 -k NumberOfPatientRelatedStudies "
      "-k NumberOfPatientRelatedSeries -k NumberOfPatientRelatedInstances");
  EXPECT_EQ(element(patient, "0020,1200"), "1") << patient;
  EXPECT_EQ(element(patient, "0020,1202"), "1") << patient;
  EXPECT_EQ(element(patient, "0020,1204"), "3") << patient;
}

// Matching keys by keyword and by tag give the same answer at every level, and the
// answer holds what the key selects (not every object of the level).
TEST_F(DicomRSTest, MatchingKeysByKeywordAndByTagAgreeAtEveryLevel) {
  const std::string& ctSeries = kCTSeries;
  const std::string& mrSeries = kMRSeries;
  const std::string& scSeries = kSCSeries;
  const std::string& ctSop = kCTSop;
  const std::string& mrSop = kMRSop;
  const auto& scSops = kSCSops;
  auto uids = [&](const std::string& path) { return LevelUIDs(path); };
  struct TCase {
    std::string path, keyword, tag, value;
    std::set<std::string> expected;
  } const cases[] = {
      {"studies", "StudyDate", "00080020", "20170101", {kSCStudy}},
      {"studies", "StudyID", "00200010", "1CT1", {kCTStudy}},
      {"studies", "PatientID", "00100020", "ID1", {kSCStudy}},
      {"series", "Modality", "00080060", "MR", {mrSeries}},
      {"series", "modality", "00080060", "OT", {scSeries}},  // keywords ignore letter case
      {"series", "SeriesInstanceUID", "0020000E", ctSeries, {ctSeries}},
      {"series", "SeriesNumber", "00200011", "1", {ctSeries, mrSeries, scSeries}},
      {"series", "SeriesNumber", "00200011", "8", {}},
      {"series", "PatientID", "00100020", "4MR1", {mrSeries}},
      {"studies/" + kSCStudy + "/series", "Modality", "00080060", "CT", {}},
      {"studies/" + kCTStudy + "/series", "Modality", "00080060", "CT", {ctSeries}},
      {"instances", "SOPInstanceUID", "00080018", mrSop, {mrSop}},
      {"instances", "InstanceNumber", "00200013", "1", {ctSop, mrSop, scSops[0], scSops[1]}},
      {"instances", "InstanceNumber", "00200013", "7", {}},
      {"instances", "SOPClassUID", "00080016", "1.2.840.10008.5.1.4.1.1.7", {scSops[0], scSops[1]}},
      {"instances", "Rows", "00280010", "64", {mrSop}},
      {"instances", "Modality", "00080060", "CT", {ctSop}},
      {"studies/" + kSCStudy + "/instances", "SOPClassUID", "00080016", "1.2.840.10008.5.1.4.1.1.2", {}},
  };
  for (const auto& c : cases) {
    const auto byKeyword = uids(c.path + "?" + c.keyword + "=" + c.value);
    EXPECT_EQ(byKeyword, c.expected) << c.path << "?" << c.keyword << "=" << c.value;
    EXPECT_EQ(uids(c.path + "?" + c.tag + "=" + c.value), byKeyword) << c.path << "?" << c.tag << "=" << c.value;
  }
  // A name that is neither a keyword nor a tag is refused, never ignored; the
  // parameters of the search itself (and the session's) are no keys.
  for (const char* path : {"series?Modalty=MR", "instances?NoSuchKey=1", "series?0008006=MR",
                           "studies?ReferencedStudySequence.ReferencedSOPInstanceUID=1.2",
                           "studies?PatientName=Lestrade&Patient%27s%20Name=x"}) {
    TAnswer a = RS(path);
    EXPECT_EQ(a.status, 400) << path << a.body;
    EXPECT_EQ(a.body.find("Value"), std::string::npos) << path;
  }
  TAnswer plain = RS("studies?limit=5&offset=0&includefield=00081030&orderby=studydateasc&fuzzymatching=false"
                     "&emptyvaluematching=false&multiplevaluematching=false&vexoserverid=" + reader +
                     "&PatientName=Lestrade");
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(StudyUIDs(plain.body), (std::set<std::string>{kSCStudy}));
}

// Search keys match as C-FIND's on the same keys: open date and time ranges, a time
// range, a date with a time range, UID lists (commas here, backslashes in C-FIND)
// of every level, and empty keys (universal matching, the attribute returned). The
// expected objects pin what both must find. A value that cannot be read is refused
// naming its parameter (C-FIND refuses the identifier and finds nothing); it neither
// matches everything nor drops the parameters after it.
TEST_F(DicomRSTest, SearchesMatchAsFindscuDoesWithTheSameKeys) {
  struct TCase {
    std::string query, level;
    std::vector<std::string> keys;
    std::set<std::string> expected;
    std::string refused;  // the parameter a 400 names
  } const cases[] = {
      {"studies?StudyDate=abcdefgh&PatientID=ID1", "STUDY", {"StudyDate=abcdefgh", "PatientID=ID1"}, {}, "StudyDate"},
      {"studies?PatientID=ID1&StudyTime=2599", "STUDY", {"PatientID=ID1", "StudyTime=2599"}, {}, "StudyTime"},
      {"studies?00080020=2004-13-45", "STUDY", {"StudyDate=2004-13-45"}, {}, "00080020"},
      {"series?SeriesNumber=one", "SERIES", {"SeriesNumber=one"}, {}, "SeriesNumber"},
      {"series?StudyDate=20040101-20041231&SeriesDate=1997x", "SERIES",
       {"StudyDate=20040101-20041231", "SeriesDate=1997x"}, {}, "SeriesDate"},
      {"instances?InstanceNumber=1&SOPInstanceUID=" + kCTSop + "&InstanceNumber=x1", "IMAGE",
       {"InstanceNumber=x1", "SOPInstanceUID=" + kCTSop}, {}, "InstanceNumber"},
      {"studies?StudyDate=20040201-", "STUDY", {"StudyDate=20040201-"}, {kMRStudy, kSCStudy}},
      {"studies?StudyDate=-20041231", "STUDY", {"StudyDate=-20041231"}, {kCTStudy, kMRStudy}},
      {"studies?StudyDate=-20041231&PatientID=4MR1", "STUDY", {"StudyDate=-20041231", "PatientID=4MR1"}, {kMRStudy}},
      {"studies?00080020=20040826-", "STUDY", {"StudyDate=20040826-"}, {kMRStudy, kSCStudy}},
      {"studies?StudyTime=070000-130000", "STUDY", {"StudyTime=070000-130000"}, {kCTStudy, kSCStudy}},
      {"studies?StudyTime=180000-", "STUDY", {"StudyTime=180000-"}, {kMRStudy}},
      {"studies?StudyDate=20040101-20041231&StudyTime=-120000", "STUDY",
       {"StudyDate=20040101-20041231", "StudyTime=-120000"}, {kCTStudy}},
      {"studies?StudyDate=20040101-20171231&StudyTime=120000-190000", "STUDY",
       {"StudyDate=20040101-20171231", "StudyTime=120000-190000"}, {kMRStudy, kSCStudy}},
      {"studies?StudyInstanceUID=" + kCTStudy + "," + kSCStudy, "STUDY",
       {"StudyInstanceUID=" + kCTStudy + "\\" + kSCStudy}, {kCTStudy, kSCStudy}},
      {"studies?AccessionNumber=&PatientID=ID1", "STUDY", {"AccessionNumber", "PatientID=ID1"}, {kSCStudy}},
      {"series?SeriesDate=-19971231", "SERIES", {"SeriesDate=-19971231"}, {kCTSeries}},
      {"series?SeriesInstanceUID=" + kCTSeries + "," + kMRSeries, "SERIES",
       {"SeriesInstanceUID=" + kCTSeries + "\\" + kMRSeries}, {kCTSeries, kMRSeries}},
      {"series?StudyInstanceUID=" + kMRStudy + "," + kSCStudy, "SERIES",
       {"StudyInstanceUID=" + kMRStudy + "\\" + kSCStudy}, {kMRSeries, kSCSeries}},
      {"series?StudyDate=20040201-&Modality=OT", "SERIES", {"StudyDate=20040201-", "Modality=OT"}, {kSCSeries}},
      {"series?InstitutionName=&Modality=CT", "SERIES", {"InstitutionName", "Modality=CT"}, {kCTSeries}},
      {"instances?SOPInstanceUID=" + kCTSop + "," + kMRSop, "IMAGE",
       {"SOPInstanceUID=" + kCTSop + "\\" + kMRSop}, {kCTSop, kMRSop}},
      {"instances?SeriesInstanceUID=" + kCTSeries + "," + kSCSeries, "IMAGE",
       {"SeriesInstanceUID=" + kCTSeries + "\\" + kSCSeries}, {kCTSop, kSCSops[0], kSCSops[1]}},
      {"instances?StudyDate=-20041231&InstanceNumber=1", "IMAGE", {"StudyDate=-20041231", "InstanceNumber=1"},
       {kCTSop, kMRSop}},
      {"instances?SOPClassUID=&SeriesInstanceUID=" + kSCSeries, "IMAGE",
       {"SOPClassUID", "SeriesInstanceUID=" + kSCSeries}, {kSCSops[0], kSCSops[1]}},
  };
  for (const auto& c : cases) {
    const auto cfind = FindscuLevelUIDs(c.level, c.keys);
    if (!c.refused.empty()) {
      TAnswer a = RS(c.query);
      EXPECT_EQ(a.status, 400) << c.query << a.body;
      EXPECT_EQ(a.body.find("Value"), std::string::npos) << c.query;
      EXPECT_NE(a.body.find("\\\"" + c.refused + "\\\""), std::string::npos) << c.query << a.body;
      EXPECT_NE(lastFindscuExit, 0) << c.query << "\n" << lastFindscu;
      EXPECT_EQ(cfind, c.expected) << c.query << "\n" << lastFindscu;
      continue;
    }
    EXPECT_EQ(lastFindscuExit, 0) << c.query << "\n" << lastFindscu;
    const auto found = LevelUIDs(c.query);
    EXPECT_EQ(found, c.expected) << c.query;
    EXPECT_EQ(found, cfind) << c.query << "\n" << lastFindscu;
  }
  // An empty key returns its attribute and filters nothing.
  TRSJson series = TRSJson::parse(RS("series?InstitutionName=&Modality=CT").body);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].at("00080080").at("Value").at(0), "JFK IMAGING CENTER");
}

// includefield names attributes to return by keyword (any letter case) or by tag,
// several at once, and "all" returns every attribute the level's index holds.
TEST_F(DicomRSTest, IncludefieldTakesKeywordsTagsAndAll) {
  struct TCase {
    std::string query, tag;
    TRSJson value;
  } const cases[] = {
      {"studies?PatientID=4MR1&includefield=PatientWeight", "00101030", 80},
      {"studies?PatientID=4MR1&includefield=00101030", "00101030", 80},
      {"studies?PatientID=4MR1&includefield=all", "00101030", 80},
      {"studies?PatientID=ID1&includefield=patientage,00081030", "00101010", "024Y"},
      {"series?Modality=CT&includefield=InstitutionName", "00080080", "JFK IMAGING CENTER"},
      {"series?Modality=CT&includefield=00080080", "00080080", "JFK IMAGING CENTER"},
      {"series?Modality=CT&includefield=StudyDescription&includefield=StationName", "00081010", "CT01_OC0"},
      {"series?Modality=CT&includefield=all", "00081010", "CT01_OC0"},
      {"instances?SOPInstanceUID=" + kCTSop + "&includefield=all", "00080080", "JFK IMAGING CENTER"},
      {"instances?SOPInstanceUID=" + kCTSop + "&includefield=ALL", "00101010", "000Y"},
  };
  for (const auto& c : cases) {
    TAnswer a = RS(c.query);
    ASSERT_EQ(a.status, 200) << c.query << a.body;
    TRSJson list = TRSJson::parse(a.body);
    ASSERT_EQ(list.size(), 1u) << c.query;
    ASSERT_TRUE(list[0].contains(c.tag)) << c.query << a.body;
    EXPECT_EQ(list[0].at(c.tag).at("Value").at(0), c.value) << c.query;
  }
  // "all" holds the series' own attributes and those of its study and patient.
  TRSJson all = TRSJson::parse(RS("series?Modality=CT&includefield=all").body);
  ASSERT_EQ(all.size(), 1u);
  for (const char* tag : {"00080021", "00080031", "00081010", "00080020", "00081030", "00100010", "00101010"})
    EXPECT_TRUE(all[0].contains(tag)) << tag;
}

// A search that leaves matches out, by the cap or by "limit", says how many in the
// Warning header; one that answers every match carries none. The count is of what the
// user may read.
TEST_F(DicomRSTest, ASearchBeyondItsCapSaysHowManyMatchesItLeftOut) {
  std::string agent = base.substr(base.find("//") + 2);  // host:port, as curl names it in Host
  if (!agent.empty() && agent.back() == '/') agent.pop_back();
  auto warning = [&](int remaining) {
    return "299 " + agent + " \"There are " + std::to_string(remaining) + " additional results that can be requested\"";
  };
  const std::string ruled = LogIn("ruled", {}, {"p.dcm100020 = 'ID1'"});
  struct TCase {
    int cap;
    std::string path;
    size_t answered;
    int remaining;  // 0: no Warning
    bool ruledUser = false;
  } const cases[] = {
      {2, "studies", 2, 1},
      {3, "studies", 3, 0},
      {2, "studies?offset=2", 1, 0},
      {2, "studies?offset=1", 2, 0},
      {3, "studies?limit=1", 1, 2},
      {3, "studies?limit=1&offset=1", 1, 1},
      {3, "series", 3, 0},
      {3, "instances", 3, 1},
      {1, "instances?Modality=OT", 1, 1},
      {1, "instances", 1, 1, true},  // the rule lets two instances through
      {2, "instances", 2, 0, true},
      {10000, "instances?limit=99999", 4, 0},
  };
  for (const auto& c : cases) {
    RegisterDicomWSService(c.cap);
    TAnswer a = c.ruledUser ? resttest::Curl(CookieArg(ruled) + ShellQuote(base + "rest/json/pacs/rs/" + c.path))
                            : RS(c.path);
    ASSERT_EQ(a.status, 200) << c.cap << " " << c.path << a.body;
    EXPECT_EQ(TRSJson::parse(a.body).size(), c.answered) << c.cap << " " << c.path;
    EXPECT_EQ(a.Header("warning"), c.remaining > 0 ? warning(c.remaining) : "") << c.cap << " " << c.path;
  }
  // The matches an answer left out can be asked for: an offset past the cap counts.
  RegisterDicomWSService(1);
  EXPECT_EQ(StudyUIDs(RS("studies?offset=2").body), (std::set<std::string>{kSCStudy}));
  RegisterDicomWSService();
}

TEST_F(DicomRSTest, MetadataAgreesWithDcm2json) {
  // dcm2json writes no encapsulated pixel data, so the objects are native ones.
  for (const char* file : {"CT_small.dcm", "MR_small.dcm"}) {
    const auto uids = Pydicom("uids " + ShellQuote(kRSFiles + file));
    ASSERT_EQ(uids.size(), 3u);
    TAnswer a = RS("studies/" + uids[0] + "/series/" + uids[1] + "/instances/" + uids[2] + "/metadata");
    ASSERT_EQ(a.status, 200) << a.body;
    TRSJson list = TRSJson::parse(a.body);
    ASSERT_EQ(list.size(), 1u);
    const std::string ours = work / "ours.json", theirs = work / "theirs.json", script = work / "meta.py";
    testkit::WriteFile(ours, list[0].dump());
    auto d = testkit::RunCommand("dcm2json " + ShellQuote(kRSFiles + file) + " " + ShellQuote(theirs) + " 2>&1");
    ASSERT_EQ(d.exitCode, 0) << d.output;
    testkit::WriteFile(script, kRSMetadataScript);
    auto r = testkit::RunCommand("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(ours) + " " +
                                 ShellQuote(theirs) + " " + uids[2] + " 2>&1");
    EXPECT_EQ(r.output.rfind("\nchecked ", 0), 0u) << file << ":\n" << r.output;
  }
  // The whole study: one object per instance.
  EXPECT_EQ(TRSJson::parse(RS("studies/" + kSCStudy + "/metadata").body).size(), 2u);
}

TEST_F(DicomRSTest, FramesAreTheStoredBytesInMultipartParts) {
  struct TCase {
    const char* file;
    int frame;
    const char* type;
    const char* ts;
  } cases[] = {
      {"CT_small.dcm", 1, "application/octet-stream", "1.2.840.10008.1.2.1"},
      {"SC_rgb_jpeg_dcmtk.dcm", 1, "image/jpeg", "1.2.840.10008.1.2.4.50"},
      {"SC_rgb_rle_2frame.dcm", 2, "image/dicom-rle", "1.2.840.10008.1.2.5"},
  };
  for (const auto& c : cases) {
    const auto uids = Pydicom("uids " + ShellQuote(kRSFiles + c.file));
    const std::string path = "studies/" + uids[0] + "/series/" + uids[1] + "/instances/" + uids[2] + "/frames/" +
                             std::to_string(c.frame);
    // The part's location names the host the client asked for.
    TAnswer a = RS(path, "-H 'Host: viewer.example:8042' ");
    ASSERT_EQ(a.status, 200) << c.file << a.body;
    EXPECT_NE(a.Header("content-type").find(std::string("type=\"") + c.type + "\""), std::string::npos)
        << a.Header("content-type");
    const auto expected = Pydicom("frame " + ShellQuote(kRSFiles + c.file) + " " + std::to_string(c.frame));
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(Parts(a), (std::vector<std::string>{std::string(c.type) + "; transfer-syntax=" + c.ts +
                                                  "|http://viewer.example:8042/rest/json/pacs/rs/" + path + "|" +
                                                  expected[0] + "|" + expected[1]}))
        << c.file;
  }
  // A list of frames: one part each, in the order asked, each named by its frame.
  const auto rle = Pydicom("uids " + ShellQuote(kRSFiles + "SC_rgb_rle_2frame.dcm"));
  const std::string instance = "studies/" + rle[0] + "/series/" + rle[1] + "/instances/" + rle[2];
  TAnswer list = RS(instance + "/frames/2,1", "-H 'Host: viewer.example:8042' ");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> parts;
  for (int frame : {2, 1}) {
    const auto expected = Pydicom("frame " + ShellQuote(kRSFiles + "SC_rgb_rle_2frame.dcm") + " " + std::to_string(frame));
    parts.push_back("image/dicom-rle; transfer-syntax=1.2.840.10008.1.2.5|http://viewer.example:8042/rest/json/pacs/rs/" +
                    instance + "/frames/" + std::to_string(frame) + "|" + expected[0] + "|" + expected[1]);
  }
  EXPECT_EQ(Parts(list), parts);
  // Refusals name what is wrong, in JSON labelled as JSON.
  for (const auto& [frame, status, reason] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/frames/3", 404, "Frame 3 is out of range"},
           {"/frames/0", 404, "Frame 0 is out of range"},
           {"/frames/1,3", 404, "Frame 3 is out of range"},
           {"/frames/x", 400, "\"x\" is no frame number"},
           {"/frames/1,,2", 400, "\"1,,2\" is no frame number"}}) {
    TAnswer a = RS(instance + frame);
    EXPECT_EQ(a.status, status) << frame;
    EXPECT_EQ(a.Header("content-type"), "application/json") << frame;
    TRSJson body;
    ASSERT_NO_THROW(body = TRSJson::parse(a.body)) << frame << ": " << a.body;
    EXPECT_EQ(body.at("message").get<std::string>().rfind(reason, 0), 0u) << frame << ": " << a.body;
  }
}

// The frame list ends a frame path: anything after it, a resource word included, is
// refused with 404 and no frame. Rendered pictures and thumbnails of an image are not
// offered at any level (404).
TEST_F(DicomRSTest, APathPastTheFrameListAndUnofferedPicturesAnswer404) {
  const auto ct = Pydicom("uids " + ShellQuote(kRSFiles + "CT_small.dcm"));
  ASSERT_EQ(ct.size(), 3u);
  const std::string study = "studies/" + ct[0], series = study + "/series/" + ct[1],
                    instance = series + "/instances/" + ct[2];
  struct TCase {
    std::string path;
    int status;
  } cases[] = {
      {instance + "/frames/1", 200},
      {instance + "/frames/1/", 200},
      {instance + "/frames/1/rendered", 404},
      {instance + "/frames/1/thumbnail", 404},
      {instance + "/frames/1/anything", 404},
      {instance + "/frames/1/metadata", 404},
      {instance + "/frames/1,1/rendered", 404},
      {instance + "/frames/1/2", 404},
      {study + "/rendered", 404},
      {study + "/thumbnail", 404},
      {series + "/rendered", 404},
      {series + "/thumbnail", 404},
      {instance + "/rendered", 404},
      {instance + "/thumbnail", 404},
  };
  for (const auto& c : cases) {
    TAnswer a = RS(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    // Only the frame path itself carries the frame.
    const bool frame = a.Header("content-type").rfind("multipart/related", 0) == 0;
    EXPECT_EQ(frame, c.status == 200) << c.path << ": " << a.Header("content-type");
    if (c.status != 200) {
      EXPECT_EQ(a.Header("content-type").find("octet-stream"), std::string::npos) << c.path;
    }
  }
  EXPECT_TRUE(TRESTJsonPacsRSObject::ParsePath("studies/1/series/2/instances/3/frames/1/rendered").Unknown);
  EXPECT_FALSE(TRESTJsonPacsRSObject::ParsePath("studies/1/series/2/instances/3/frames/1/").Unknown);
}

// An uncompressed 4:2:2 image answers its frame of two samples per pixel, and
// objects without pixel data (a structured report, an RT plan, an ECG) refuse
// frames with 404 and a JSON message instead of a 500 with an HTML body.
TEST_F(DicomRSTest, FramesOf422AndObjectsWithoutPixelData) {
  for (const char* file : {"SC_ybr_full_422_uncompressed.dcm", "test-SR.dcm", "rtplan.dcm", "waveform_ecg.dcm"})
    VEXO_REQUIRE_DATA(kRSFiles + file);
  auto stored = RSDcmtk("storescu -aet MODALITY -aec VEXO 127.0.0.1 " + Port() + " " +
                        ShellQuote(kRSFiles + "SC_ybr_full_422_uncompressed.dcm") + " " + ShellQuote(kRSFiles + "test-SR.dcm") +
                        " " + ShellQuote(kRSFiles + "rtplan.dcm") + " " + ShellQuote(kRSFiles + "waveform_ecg.dcm"));
  ASSERT_EQ(stored.exitCode, 0) << stored.output;
  ASSERT_EQ(stored.output.find("Store Failed"), std::string::npos) << stored.output;
  auto instance = [&](const char* file) {
    const auto uids = Pydicom("uids " + ShellQuote(kRSFiles + file));
    return "studies/" + uids[0] + "/series/" + uids[1] + "/instances/" + uids[2];
  };
  TAnswer ybr = RS(instance("SC_ybr_full_422_uncompressed.dcm") + "/frames/1");
  ASSERT_EQ(ybr.status, 200) << ybr.body;
  const auto expected = Pydicom("frame " + ShellQuote(kRSFiles + "SC_ybr_full_422_uncompressed.dcm") + " 1");
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0], "20000");
  const std::vector<std::string> parts = Parts(ybr);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_NE(parts[0].find("|" + expected[0] + "|" + expected[1]), std::string::npos) << parts[0];
  for (const char* file : {"test-SR.dcm", "rtplan.dcm", "waveform_ecg.dcm"}) {
    TAnswer a = RS(instance(file) + "/frames/1");
    EXPECT_EQ(a.status, 404) << file;
    EXPECT_EQ(a.Header("content-type"), "application/json") << file;
    EXPECT_NE(a.body.find("no pixel data"), std::string::npos) << file << ": " << a.body;
  }
}

TEST_F(DicomRSTest, BulkDataAnswersTheStoredBytes) {
  for (const char* file : {"CT_small.dcm", "SC_rgb_rle_2frame.dcm"}) {
    const auto uids = Pydicom("uids " + ShellQuote(kRSFiles + file));
    const std::string instance = "studies/" + uids[0] + "/series/" + uids[1] + "/instances/" + uids[2] + "/";
    TRSJson meta = TRSJson::parse(RS(instance + "metadata").body);
    ASSERT_EQ(meta.size(), 1u);
    // The URI is relative to the metadata request's URL.
    TAnswer a = RS(instance + meta[0].at("7FE00010").at("BulkDataURI").get<std::string>());
    ASSERT_EQ(a.status, 200) << file;
    EXPECT_EQ(a.Header("content-type"), "application/octet-stream");
    const auto expected = Pydicom("pixel " + ShellQuote(kRSFiles + file));
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(std::to_string(a.body.size()), expected[0]) << file;
    EXPECT_EQ(Md5(a.body, work), expected[1]) << file;
    // An element the object lacks, and no instance named at all.
    EXPECT_EQ(RS(instance + "bulkdata/" + uids[2] + "/00420011").status, 404);
    TAnswer none = RS(instance + "bulkdata//7FE00010");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.Header("content-type").find("octet-stream"), std::string::npos);
  }
}

TEST_F(DicomRSTest, RenderedAnswersTheEncapsulatedDocument) {
  const std::string pdf = "%PDF-1.4\n% a tiny document\n%%EOF\n";
  const std::string file = work / "pdf.dcm";
  testkit::WriteFile(file, vexo::testing::EncapsulatedPdfFile(pdf, {"1.2.826.0.1.3680043.2.1125.9.2",
                                                              "1.2.826.0.1.3680043.2.1125.9.3",
                                                              "1.2.826.0.1.3680043.2.1125.9.1"}));
  auto r = RSDcmtk("storescu -aet MODALITY -aec VEXO 127.0.0.1 " + Port() + " " + ShellQuote(file));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string instance =
      "studies/1.2.826.0.1.3680043.2.1125.9.2/series/1.2.826.0.1.3680043.2.1125.9.3/instances/"
      "1.2.826.0.1.3680043.2.1125.9.1/";
  for (const std::string& path : {instance + "rendered", instance + "bulkdata/1.2.826.0.1.3680043.2.1125.9.1/00420011"}) {
    TAnswer a = RS(path);
    ASSERT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.Header("content-type"), "application/pdf") << path;
    EXPECT_EQ(a.body.substr(0, pdf.size()), pdf) << path;
  }
  // An image has no document to answer.
  const auto ct = Pydicom("uids " + ShellQuote(kRSFiles + "CT_small.dcm"));
  EXPECT_EQ(RS("studies/" + ct[0] + "/series/" + ct[1] + "/instances/" + ct[2] + "/rendered").status, 404);
}

// Every text goes into the JSON answers in UTF-8, decoded by the object's
// Specific Character Set (code extensions and an item's own set included):
// metadata and searches of every charset file answer 200 with JSON that parses
// (the parser refuses bytes that are no UTF-8), without a raw ISO 2022 escape,
// and with the names as pydicom reads them.
TEST_F(DicomRSTest, TextsOfEveryCharacterSetAreDecodedToUTF8) {
  const std::string copies = work / "charsets", script = work / "copies.py";
  std::filesystem::create_directories(copies);
  testkit::WriteFile(script, kRSCharsetCopiesScript);
  auto made = testkit::RunCommand("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(copies) + " 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::vector<TRSJson> entries;
  std::istringstream lines(made.output);
  for (std::string line; std::getline(lines, line);) entries.push_back(TRSJson::parse(line));
  ASSERT_GE(entries.size(), 20u) << made.output;
  for (const auto& [option, folder] : {std::pair{"", copies}, std::pair{"-xv ", copies + "/j2k"}}) {
    auto stored = RSDcmtk(std::string("storescu +sd ") + option + "-aet MODALITY -aec VEXO 127.0.0.1 " + Port() + " " +
                          ShellQuote(folder));
    ASSERT_EQ(stored.exitCode, 0) << stored.output;
    ASSERT_EQ(stored.output.find("Store Failed"), std::string::npos) << stored.output;
  }

  // Whole names compare as written: a trailing empty component group is no data.
  auto trimmed = [](std::string name) {
    while (!name.empty() && name.back() == '=') name.pop_back();
    return name;
  };
  // pydicom's readings that the test pins down by hand as well (JSON escapes).
  const std::map<std::string, std::string> pinned = {
      {"chrGerm.dcm", "\\u00c4neas^R\\u00fcdiger"},
      {"chrRuss.dcm", "\\u041b\\u044e\\u043a\\u0063\\u0065\\u043c\\u0431\\u0079\\u0070\\u0433"},
      {"chrJapMulti.dcm", "\\u3084\\u307e\\u3060^\\u305f\\u308d\\u3046"},
      {"CT_small_latin1.dcm", "M\\u00fcller^Hans"},
  };
  int pinnedSeen = 0;
  for (const TRSJson& e : entries) {
    const std::string file = e.at("file");
    SCOPED_TRACE(file);
    const std::string study = e.at("study"), series = e.at("series"), sop = e.at("sop");
    TAnswer meta = RS("studies/" + study + "/series/" + series + "/instances/" + sop + "/metadata");
    ASSERT_EQ(meta.status, 200) << meta.body;
    EXPECT_EQ(meta.body.find('\x1b'), std::string::npos) << "a raw escape sequence";
    TRSJson list;
    ASSERT_NO_THROW(list = TRSJson::parse(meta.body)) << meta.body;
    ASSERT_EQ(list.size(), 1u);
    const TRSJson& object = list[0];
    if (object.contains("00080005")) { EXPECT_EQ(object["00080005"]["Value"], TRSJson::array({"ISO_IR 192"})); }
    const TRSJson* holder = &object;
    if (e.at("inItem").get<bool>()) holder = &object.at("00321064").at("Value").at(0);
    if (!e.at("name").is_null()) {
      const std::string expected = e.at("name");
      ASSERT_TRUE(holder->contains("00100010")) << meta.body;
      const std::string ours = holder->at("00100010").at("Value").at(0).at("Alphabetic");
      EXPECT_EQ(trimmed(ours), trimmed(expected));
      if (auto it = pinned.find(file); it != pinned.end()) {
        EXPECT_EQ(ours, TRSJson::parse("\"" + it->second + "\"").get<std::string>());
        ++pinnedSeen;
      }
    }
    if (!e.at("history").is_null() && !e.at("history").get<std::string>().empty()) {
      ASSERT_TRUE(object.contains("001021B0")) << meta.body;
      EXPECT_EQ(object["001021B0"].at("Value").at(0), e.at("history").get<std::string>()) << meta.body;
    }

    // The searches of every level find the object with the same names.
    for (const std::string level : {"studies", "series", "instances"}) {
      TAnswer found = RS(level + "?StudyInstanceUID=" + study);
      ASSERT_EQ(found.status, 200) << level << " " << found.body;
      EXPECT_EQ(found.body.find('\x1b'), std::string::npos) << level;
      TRSJson rows;
      ASSERT_NO_THROW(rows = TRSJson::parse(found.body)) << level << " " << found.body;
      ASSERT_EQ(rows.size(), 1u) << level << " " << found.body;
      if (level == "studies" && !e.at("name").is_null() && !e.at("inItem").get<bool>()) {
        EXPECT_EQ(trimmed(rows[0].at("00100010").at("Value").at(0).at("Alphabetic")), trimmed(e.at("name")))
            << found.body;
      }
    }
  }
  EXPECT_EQ(pinnedSeen, static_cast<int>(pinned.size()));
}

// Non-ASCII keys match at every level as C-FIND's in ISO_IR 192 do (the instance level
// included, by path and by parameter), and a comma list is a list where the C-FIND
// key takes several values (Modalities in Study, as UIDs), while a comma in a key of
// one value (a description) is part of the value. Over three UTF-8 studies beside the
// fixture's four objects.
TEST_F(DicomRSTest, NonAsciiKeysAndCommaListsMatchAsCFindInUTF8AtEveryLevel) {
  const std::string folder = work / "utf8", script = work / "utf8.py";
  std::filesystem::create_directories(folder);
  testkit::WriteFile(script, kRSUtf8StudiesScript);
  auto made = testkit::RunCommand("/usr/bin/python3 " + ShellQuote(script) + " " + ShellQuote(kRSFiles + "CT_small.dcm") +
                                  " " + ShellQuote(folder) + " " +
                                  ShellQuote("CT|GARCÍA^SEAN|Chest, PA|UTF1|1.2.826.0.1.3680043.2.1143.134.1") + " " +
                                  ShellQuote("US|山田^太郎|腹部|UTF2|1.2.826.0.1.3680043.2.1143.134.2") + " " +
                                  ShellQuote("MR|Ødegård^Åse|Chest|UTF3|1.2.826.0.1.3680043.2.1143.134.3") + " 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // Study, series and instance of GARCÍA (0-2), 山田 (3-5) and Ødegård (6-8).
  const auto u = Words(made.output);
  ASSERT_EQ(u.size(), 9u) << made.output;
  const std::string& yamadaStudy = u[3];
  auto stored = RSDcmtk("storescu +sd -aet MODALITY -aec VEXO 127.0.0.1 " + Port() + " " + ShellQuote(folder));
  ASSERT_EQ(stored.exitCode, 0) << stored.output;
  const std::string utf8 = "SpecificCharacterSet=ISO_IR 192";
  struct TCase {
    std::string path, query, level;
    std::vector<std::string> keys;
    std::set<std::string> expected;
  } const cases[] = {
      {"instances", "PatientName=GARCÍA^SEAN", "IMAGE", {utf8, "PatientName=GARCÍA^SEAN*"}, {u[2]}},
      {"instances", "PatientName=山田*", "IMAGE", {utf8, "PatientName=山田*"}, {u[5]}},
      {"studies/" + u[0] + "/instances", "PatientName=GARCÍA^SEAN", "IMAGE",
       {utf8, "StudyInstanceUID=" + u[0], "PatientName=GARCÍA^SEAN*"}, {u[2]}},
      {"studies/" + yamadaStudy + "/instances", "PatientName=GARCÍA^SEAN", "IMAGE",
       {utf8, "StudyInstanceUID=" + yamadaStudy, "PatientName=GARCÍA^SEAN*"}, {}},
      {"instances", "StudyDescription=腹部", "IMAGE", {utf8, "StudyDescription=腹部"}, {u[5]}},
      {"series", "PatientName=Ødegård", "SERIES", {utf8, "PatientName=Ødegård*"}, {u[7]}},
      {"studies", "PatientName=山田^太郎", "STUDY", {utf8, "PatientName=山田^太郎*"}, {yamadaStudy}},
      {"studies", "ModalitiesInStudy=CT,US", "STUDY", {utf8, "ModalitiesInStudy=CT\\US"},
       {kCTStudy, u[0], yamadaStudy}},
      {"studies", "ModalitiesInStudy=US,MR&PatientID=UTF3", "STUDY",
       {utf8, "ModalitiesInStudy=US\\MR", "PatientID=UTF3"}, {u[6]}},
      {"studies", "00080061=MR,OT", "STUDY", {utf8, "ModalitiesInStudy=MR\\OT"}, {kMRStudy, kSCStudy, u[6]}},
      {"studies", "StudyDescription=Chest, PA", "STUDY", {utf8, "StudyDescription=Chest, PA"}, {u[0]}},
      {"series", "Modality=CT,US", "SERIES", {utf8, "Modality=CT,US"}, {}},
  };
  for (const auto& c : cases) {
    const auto cfind = FindscuLevelUIDs(c.level, c.keys);
    EXPECT_EQ(lastFindscuExit, 0) << c.query << "\n" << lastFindscu;
    // Each value percent-encoded as a client sends it.
    std::string query;
    for (const std::string& pair : Split(c.query, '&')) {
      const size_t eq = pair.find('=');
      query += (query.empty() ? "" : "&") + pair.substr(0, eq + 1) + UrlEncode(pair.substr(eq + 1));
    }
    const auto found = LevelUIDs(c.path + "?" + query);
    EXPECT_EQ(found, c.expected) << c.path << "?" << c.query;
    EXPECT_EQ(found, cfind) << c.path << "?" << c.query << "\n" << lastFindscu;
  }
  // The answers give the names back in UTF-8 at every level.
  for (const std::string level : {"studies", "series", "instances"}) {
    TRSJson rows = TRSJson::parse(RS(level + "?PatientName=" + UrlEncode("GARCÍA") + "&includefield=00100010").body);
    ASSERT_EQ(rows.size(), 1u) << level;
    EXPECT_EQ(rows[0].at("00100010").at("Value").at(0).at("Alphabetic"), "GARCÍA^SEAN") << level;
  }
}

}  // namespace
}  // namespace vexo
