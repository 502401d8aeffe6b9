#pragma once
// One of pydicom's test files for each compressed transfer syntax they carry:
// the objects no picture can be made of (the project installs no decoder), and
// copies of them with UIDs of their own (several of the files share their
// series and instance UIDs, so one database cannot hold them side by side).
#include <string>

#include "testkit/TestKit.h"

namespace vexo::testdata {

inline const std::string kPydicomTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

struct TCompressedTestFile {
  const char* Syntax;  // the file's transfer syntax UID
  const char* File;    // below kPydicomTestFiles
};

inline constexpr TCompressedTestFile kCompressedTestFiles[] = {
    {"1.2.840.10008.1.2.4.50", "SC_rgb_jpeg_dcmtk.dcm"},          // JPEG baseline
    {"1.2.840.10008.1.2.4.51", "JPGExtended.dcm"},                // JPEG extended
    {"1.2.840.10008.1.2.4.70", "SC_rgb_jpeg_gdcm.dcm"},           // JPEG lossless, first-order prediction
    {"1.2.840.10008.1.2.4.80", "MR_small_jpeg_ls_lossless.dcm"},  // JPEG-LS lossless
    {"1.2.840.10008.1.2.4.90", "MR_small_jp2klossless.dcm"},      // JPEG 2000 lossless
    {"1.2.840.10008.1.2.4.91", "JPEG2000.dcm"},                   // JPEG 2000
    {"1.2.840.10008.1.2.5", "MR_small_RLE.dcm"},                  // RLE lossless
};

// Copies source to target with the study, series and SOP instance UIDs root.1,
// root.2 and root.3 (the meta header follows), by DCMTK's dcmodify, which keeps
// the transfer syntax and the encapsulated pixel data as they are. Returns
// dcmodify's output when it failed, else "".
inline std::string CopyWithOwnUIDs(const std::string& source, const std::string& target, const std::string& root) {
  auto copy = testkit::RunCommand("cp " + testkit::ShellQuote(source) + " " + testkit::ShellQuote(target) + " 2>&1");
  if (copy.exitCode != 0) return copy.output;
  auto r = testkit::RunCommand("dcmodify -nb -m " + testkit::ShellQuote("(0020,000D)=" + root + ".1") + " -m " +
                               testkit::ShellQuote("(0020,000E)=" + root + ".2") + " -m " +
                               testkit::ShellQuote("(0008,0018)=" + root + ".3") + " " + testkit::ShellQuote(target) +
                               " 2>&1");
  return r.exitCode == 0 ? "" : "dcmodify failed: " + r.output;
}

}  // namespace vexo::testdata
