#pragma once
// The zip download job: writes every instance of its items into a work folder
// (flat, or in patient/study/series folders), packs the folder into a zip file
// beside it, publishes the zip's name and keeps the file up to five minutes for its
// collector. The collector takes the file over by clearing the name
// (SetZipFileName("")) and then reads, delivers and deletes it itself.
//
// A JPEG or PNG download holds the pictures it can make: an object that is no
// picture (a structured report, a document, pixels that cannot be decoded) is
// left out as a file that cannot be read is, and the final message names it.
//
// A job that fails (no zip made, or a zip its collector could not open) stays
// listed with its failure as its message until the user has seen it (FailureSeen),
// the user discards it, or a day has passed.
//
// Names built from the data (UIDs, patient names, descriptions) are escaped so
// that every file stays below the work folder and every archive entry below the
// archive's root; an instance listed twice is one file and one entry.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "web/rest/SendJobs.h"

namespace vexo {

class TDicomDataset;

enum TDZFileFormat { DZDicom, DZJpeg, DZPng };

class TDownloadZippedThread : public TBasicSendDicomThread {
 public:
  static constexpr int kHoldRounds = 300;
  static constexpr int kFailureHoldRounds = 86400;
  static constexpr size_t kMaxTreePath = 256;

  explicit TDownloadZippedThread(std::string name, const TClock& clock = TClock::System());

  void SetFileFormat(TDZFileFormat format) { fileFormat_ = format; }
  // 0: DICOM files as stored; any other value: re-encoded in explicit VR little endian.
  void SetTransferSyntax(int value) { transferSyntax_ = value; }
  void SetSkipError(bool value) { skipError_ = value; }
  void SetSkipPrivate(bool value) { skipPrivate_ = value; }
  void SetTreeStructure(bool value) { treeStructure_ = value; }
  // Where work folders and zip files are made; default the program's shared temporary folder.
  void SetTempDirectory(const std::string& dir) { tempDirectory_ = dir; }

  // The finished zip's full path; empty while none is ready or once it was taken over.
  std::string GetZipFileName() const;
  void SetZipFileName(const std::string& name);

  // The job ended without a zip to deliver; its message says why.
  bool Failed() const { return failed_.load(); }
  // The collector could not open the zip: the job fails with "Error - Message: " and
  // the text, and its file goes.
  void FailDownload(const std::string& text);
  // The user was shown the failure: the job may end.
  void FailureSeen() { failureSeen_.store(true); }

  // The relative folder path (patient, study, series, each ending in "/") of a data set.
  static std::string GetTreeDestURL(TDicomDataset& dataset);
  // A name part escaped for the file system and the archive: control characters and
  // * / : < > ? \ | become "%" and two hexadecimal digits, and a part made of dots
  // alone has its dots escaped too.
  static std::string EscapeZipName(const std::string& text);

 protected:
  void Work() override;

 private:
  bool CopyData();
  bool CompressingData();
  void ZipFileDone();
  void DeleteWorkDir();
  void DeleteZipFile();
  // Keeps a failed job listed until its failure was seen (or the job is discarded).
  void HoldFailure();
  // A picture download leaves out an object of which no picture can be made; the
  // final message names every object left out so far.
  void LeaveOutNoPicture(const std::string& sopInstanceUID, const std::string& why);

  mutable std::mutex zipLock_;
  std::string zipFileName_;
  int transferSyntax_ = 0;
  TDZFileFormat fileFormat_ = DZDicom;
  bool skipError_ = false, skipPrivate_ = false, treeStructure_ = false;
  std::string tempDirectory_;
  std::string workDir_;
  std::vector<std::string> files_;
  std::vector<std::string> noPicture_;  // SOP Instance UIDs left out of a picture download
  int archivedCount_ = 0;
  int instanceCount_ = 0;
  std::atomic<bool> failed_{false}, failureSeen_{false};
};

// Deletes every file and folder below dir, then dir itself.
void DeleteDirectoryTree(const std::string& dir);

}  // namespace vexo
