/*
 * Runs one download job in two halves that share `workDir_` and `files_`. `Work` waits for its
 * turn, then `CopyData` writes each readable object into the work folder and lists its path in
 * `files_`, and `CompressingData` turns that list into archive entries. The zip's name is set
 * last, under `zipLock_`, because a non-empty name is what tells a collector that the file is
 * complete. `Work` then holds the zip until the name is cleared, the job is cancelled or the
 * rounds run out. A failure sets `failed_` and leaves its text as the job's message, which
 * `HoldFailure` keeps available for a while.
 */
#include "web/rest/DownloadZipJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "db/AccessLog.h"
#include "dicom/Charset.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomHelpers.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/PersonName.h"
#include "dicom/Stream.h"
#include "imaging/DicomConverter.h"
#include "imaging/DicomImage.h"
#include "imaging/FPImageConverter.h"
#include "base/Exceptions.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

constexpr int64_t kZipJobMemoryLimit = 16777216;

const char* ZipFileExtension(TDZFileFormat format) {
  switch (format) {
    case DZJpeg: return ".jpg";
    case DZPng: return ".png";
    default: return ".dcm";
  }
}

// A new file of the job (mode 0640: it holds patient data) as a stream.
std::unique_ptr<TFileStream> CreateZipJobFile(const std::string& path) {
  // O_TRUNC empties a file left under the same name. The mode counts only when the file is
  // created, and the process umask can narrow it further.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) throw EVexoException("Unable to create file " + path);
  return std::make_unique<TFileStream>(fd);
}

void CopyZipJobStream(TStream& from, TStream& to) {
  // The source has usually been parsed already and stands at its end, so without the rewind little
  // or nothing would be copied.
  from.SetPosition(0);
  std::vector<char> buffer(65536);
  for (;;) {
    const int64_t got = from.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
    if (got <= 0) break;
    to.WriteBuffer(buffer.data(), got);
  }
}

// A text element's first value in UTF-8 (decoded: names and descriptions); "" when absent.
std::string ZipTreeText(TDicomDataset& dataset, uint32_t tag, const TDicomCharsets* charsets) {
  TDataElement* element = dataset.FindElement(tag);
  // An absent element and one without a value both give "", so callers need only one test for
  // empty.
  if (element == nullptr || element->GetCount() < 1) return "";
  // Dates as stored (their DICOM text), not as displayed.
  if (auto* date = dynamic_cast<TDateTimeDataElement*>(element))
    return date->SourceText.empty() ? TDateTimeDataElement::EncodeDate(date->GetAsDateTime(0)) : Trim(date->SourceText);
  const std::string value = element->GetAsString(0);
  // Callers pass null charsets for UIDs, dates and the patient ID, which are then used undecoded.
  return charsets ? DecodeDicomText(value, element->GetVR(), *charsets) : value;
}

// "<uid> (<date>[ - <description>])".
std::string ZipTreeLevelText(const std::string& uid, const std::string& date, const std::string& description) {
  // An empty description drops the " - ", but an empty date keeps its brackets: "1.2.3 ()".
  return uid + " (" + date + (description.empty() ? "" : " - " + description) + ")";
}

std::string ZipShortForm(const std::string& uidForm) {
  // The short form has 10 characters, so a text of up to 10 gains nothing and stays whole.
  // "1.2.840.113619.2.55" becomes "1...9.2.55". Two UIDs can share a short form, but the files
  // inside the folder are still named by their full instance UID.
  return uidForm.size() > 10 ? uidForm.substr(0, 1) + "..." + uidForm.substr(uidForm.size() - 6) : uidForm;
}

// The picture of an object as JPEG (quality 90) or PNG; null, with why, when the
// object is no picture: it holds no pixels (a structured report such as a dose
// report, an encapsulated document) or pixels that cannot be decoded or drawn.
std::unique_ptr<TMemoryStream> ZipPicture(TDicomDataset& dataset, TDZFileFormat format, std::string& why) {
  // Only image exceptions mean "no picture". Any other exception passes through to `CopyData`,
  // where it ends the whole copy rather than leaving out one object.
  try {
    TDicomImage image(&dataset, false);
    if (image.Status == disMissingPixelData || image.Rows <= 0 || image.Columns <= 0) {
      why = "it holds no pixel data";
      return nullptr;
    }
    TFPImageConverter converter(image);
    return format == DZJpeg ? converter.SaveToJpeg(90) : converter.SaveToPng();
  } catch (const EDicomImageException& e) {
    why = e.what();
    return nullptr;
  }
}

}  // namespace

void DeleteDirectoryTree(const std::string& dir) {
  // The error_code overload reports a failed removal in `ec`, which is dropped, so cleanup inside
  // a catch block does not raise a filesystem error of its own.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TDownloadZippedThread::TDownloadZippedThread(std::string name, const TClock& clock)
    : TBasicSendDicomThread(std::move(name), clock) {}

std::string TDownloadZippedThread::GetZipFileName() const {
  // The collector asks from another thread, so the name is copied while the lock is held.
  std::lock_guard<std::mutex> guard(zipLock_);
  return zipFileName_;
}

void TDownloadZippedThread::SetZipFileName(const std::string& name) {
  std::lock_guard<std::mutex> guard(zipLock_);
  // Once the name is "", `DeleteZipFile` finds nothing to remove, and the file on disk belongs to
  // whoever cleared it.
  zipFileName_ = name;
}

std::string TDownloadZippedThread::EscapeZipName(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  // A name of dots alone would climb out of its folder ("..") or name it (".").
  const bool dotsOnly = !text.empty() && text.find_first_not_of('.') == std::string::npos;
  // An empty part would vanish from the path as "//" and merge two folder levels, so it gets a
  // visible placeholder.
  if (text.empty()) return "_";
  std::string out;
  // The bytes must be unsigned: as signed char, the UTF-8 bytes from 0x80 up would be negative,
  // pass the `< 0x20` test and be escaped.
  for (unsigned char c : text) {
    if (c < 0x20 || std::string_view("*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos ||
        (dotsOnly && c == '.')) {
      // The high four bits come first, then the low four: "/" is 0x2F and becomes "%2F", and ".."
      // becomes "%2E%2E".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string TDownloadZippedThread::GetTreeDestURL(TDicomDataset& dataset) {
  try {
    TDicomCharsets charsets = GetDatasetCharsets(dataset);
    const std::string rawName = ZipTreeText(dataset, 0x00100010, &charsets);
    std::string name;
    // A name made only of component separators carries no text and is treated like a missing one.
    if (rawName.empty() || rawName == "^" || rawName == "^^" || rawName == "^^^" || rawName == "^^^^") {
      name = "No Name";
    } else {
      // A person name may hold several representations separated by "="; only the first is used.
      // Without "=", `find` gives npos and `substr` keeps the whole text. "Doe^John=..." leads to
      // "Doe, John".
      const TPersonNameParts parts = SplitPersonName(rawName.substr(0, rawName.find('=')));
      const std::string family = Trim(parts.Family), given = Trim(parts.Given);
      if (!given.empty())
        name = family + ", " + given;
      else
        name = family.empty() ? "No Name" : family;
    }
    // The closing "/" is added after escaping, so a slash inside the name or ID cannot open
    // another folder level: "Doe, John (12/3)" becomes "Doe, John (12%2F3)/".
    const std::string patient =
        EscapeZipName(name + " (" + ZipTreeText(dataset, 0x00100020, nullptr) + ")") + "/";
    const std::string studyUID = ZipTreeText(dataset, 0x0020000D, nullptr);
    const std::string seriesUID = ZipTreeText(dataset, 0x0020000E, nullptr);
    const std::string studyFull = EscapeZipName(ZipTreeLevelText(
        studyUID, ZipTreeText(dataset, 0x00080020, nullptr), ZipTreeText(dataset, 0x00081030, &charsets)));
    const std::string seriesFull = EscapeZipName(ZipTreeLevelText(
        seriesUID, ZipTreeText(dataset, 0x00080021, nullptr), ZipTreeText(dataset, 0x0008103E, &charsets)));
    const std::string studyUIDForm = EscapeZipName(studyUID), seriesUIDForm = EscapeZipName(seriesUID);
    // Ordered from most to least descriptive. The series loses its date and description first,
    // then the study, and only then are UIDs shortened.
    const std::pair<std::string, std::string> choices[] = {{studyFull, seriesFull},
                                                           {studyFull, seriesUIDForm},
                                                           {studyUIDForm, seriesUIDForm},
                                                           {studyUIDForm, ZipShortForm(seriesUIDForm)}};
    // `patient` already ends in "/", so the 2 stands for the slashes after study and series. With
    // 60 bytes for the patient, 100 for the study and 110 for the series the sum is 272, which is
    // too long; a bare series UID of 50 gives 212 and is taken. Sizes are in bytes and leave out
    // the work folder and the file name.
    for (const auto& [study, series] : choices)
      if (patient.size() + study.size() + series.size() + 2 < kMaxTreePath) return patient + study + "/" + series + "/";
    // The last resort is returned without a length test, because the patient part is never
    // shortened.
    return patient + ZipShortForm(studyUIDForm) + "/" + ZipShortForm(seriesUIDForm) + "/";
  } catch (const std::exception& e) {
    ServerLog().Warning(
        std::string("[DicomDownload] TDownloadZippedThread.GetTreeDestURL - Exception while building path. Message: ") +
        e.what());
    // Rethrown so that `CopyData` stops and reports the error; no file is written to a half-built
    // path.
    throw;
  }
}

void TDownloadZippedThread::Work() {
  try {
    // This leaves `Work` altogether: no work folder or zip exists yet, and there is no failure to
    // hold.
    if (!WaitForDataPhase()) return;
    SetMessage("Copying data");
    const bool copied = CopyData();
    bool zipped = false;
    // `CopyData` also returns true when it was cancelled or stopped, so `copied` alone does not
    // allow compression.
    if (!Cancelled() && !Stopped() && copied) {
      SetMessage("Compressing Data");
      // A zip that holds less than was asked ends with the failure that says why.
      zipped = CompressingData();
      if (zipped) SetMessage(PassFailure().empty() ? std::string("Finished: Data ready to download") : PassFailure());
    }
    // The zip lies beside the work folder, not in it, so the copies can go before the hold begins.
    DeleteWorkDir();
    if (Cancelled() || Stopped())
      SetMessage("Download job was canceled");
    else if (!zipped)
      failed_.store(true);  // the copy or the compression said why
    SetProgress(100);
    // The hold ends early when the collector clears the name, when `FailDownload` removes the zip,
    // or when the job is cancelled.
    for (int round = 0; round < kHoldRounds && !Cancelled() && !GetZipFileName().empty(); ++round)
      if (Pause(kPollMs)) break;
    // Removes a zip nobody collected. After a takeover the name is empty and the collector's file
    // is left alone.
    DeleteZipFile();
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("[DicomDownload] Exception in TDownloadZippedThread.Execute. Message: \"") + e.what() +
                      "\". Last status: \"" + Message() + "\".");
    SetMessage(std::string("Error - Message: ") + e.what());
    failed_.store(true);
    DeleteWorkDir();
    DeleteZipFile();
  }
  // Reached after success and after an exception alike; it returns at once unless `failed_` is
  // set, which `FailDownload` may also have done during the hold.
  HoldFailure();
}

void TDownloadZippedThread::FailDownload(const std::string& text) {
  // Marked before the name goes: the job's hold ends on the empty name and then asks.
  failed_.store(true);
  SetMessage("Error - Message: " + text);
  ServerLog().Error("[DicomDownload] " + Name() + ": " + text);
  DeleteZipFile();
}

void TDownloadZippedThread::HoldFailure() {
  for (int round = 0; round < kFailureHoldRounds && failed_.load() && !failureSeen_.load() && !Cancelled(); ++round)
    if (Pause(kPollMs)) break;
}

void TDownloadZippedThread::LeaveOutNoPicture(const std::string& sopInstanceUID, const std::string& why) {
  // An instance listed twice is named once.
  if (std::find(noPicture_.begin(), noPicture_.end(), sopInstanceUID) != noPicture_.end()) return;
  noPicture_.push_back(sopInstanceUID);
  ServerLog().Warning("[DicomDownload] No picture can be made of SOP Instance UID " + sopInstanceUID +
                      ", left out of the download: " + why);
  std::string text = "Left out, no picture can be made. SOP Instance UID: ";
  // The text is rebuilt from the whole list each time, so the latest one names every object so
  // far, as in "1.2.3, 1.2.4.".
  for (size_t k = 0; k < noPicture_.size(); ++k) text += (k > 0 ? ", " : "") + noPicture_[k];
  LeaveOutInPass(text + ".");
}

bool TDownloadZippedThread::CopyData() {
  std::string lastURL;
  noPicture_.clear();
  try {
    std::string base = tempDirectory_.empty() ? GetTempDirectory(true) : tempDirectory_;
    if (base.empty()) throw EVexoException("No temporary directory");
    if (base.back() != '/') base += '/';
    // The final "/" matters later: `CompressingData` cuts it off to name the zip and uses the
    // length of `workDir_` to make entry names relative. Escaping keeps the job name to a single
    // folder.
    workDir_ = base + EscapeZipName(Name()) + "/";
    std::filesystem::create_directories(workDir_);
    // `create_directories` uses default permissions, so the group and others are restricted
    // explicitly before any file is written.
    std::filesystem::permissions(workDir_, std::filesystem::perms(0750));
    // The normalized root keeps its trailing "/", so the prefix test below does not mistake
    // "/tmp/job12/x" for something inside "/tmp/job1/".
    const std::string root = std::filesystem::path(workDir_).lexically_normal().string();

    const std::vector<std::string> instances = Instances();
    instanceCount_ = static_cast<int>(instances.size());
    const int n = instanceCount_;
    int written = 0;
    BeginPass("[DicomDownload] ");
    for (int i = 0; i < n; ++i) {
      // A stop is not a failure, hence true; `Work` then sees `Stopped()` and skips the
      // compression.
      if (EndedByStop("[DicomDownload] ", "Download", n - i, n, "instances not copied")) return true;
      std::string url, seriesUID, patientID;
      // Leaves only the loop: `EndPass` still runs, and the files written so far go on to
      // compression.
      if (!LocateInPass(i, instances[i], url, seriesUID, patientID)) break;
      lastURL = url;
      TStoredObjectRead read = ReadJobObject(url, instances[i], seriesUID, kZipJobMemoryLimit);
      if (!read.Object) {
        // One unreadable object is recorded and the loop goes on with the next.
        FailInPass(read, false);
      } else {
        std::unique_ptr<THugeStream> data = std::move(read.Object);
        TFileDicomDataset dataset;
        dataset.LoadFromStream(*data, false);
        if (skipPrivate_) RemovePrivateElements(dataset);
        if (skipError_) RemoveFailedElements(dataset);
        const std::string folder = workDir_ + (treeStructure_ ? GetTreeDestURL(dataset) : "");
        const std::string file = folder + EscapeZipName(instances[i]) + ZipFileExtension(fileFormat_);
        // `rfind(root, 0)` can match only at position 0, so this is a starts-with test. It runs on
        // the normalized path, where ".." parts are already resolved, and before any folder is
        // made.
        if (std::filesystem::path(file).lexically_normal().string().rfind(root, 0) != 0)
          throw EVexoException("File name leaves the work folder: " + file);
        // An instance listed twice is one file (and one archive entry).
        const bool firstTime = std::find(files_.begin(), files_.end(), file) == files_.end();
        // An object of which no picture can be made is left out and named, as a file
        // that cannot be read is; the pictures of the others still come.
        std::unique_ptr<TMemoryStream> picture;
        bool leftOut = false;
        if (firstTime && fileFormat_ != DZDicom) {
          std::string why;
          // The picture is made before the file is created, so a failed conversion leaves no empty
          // file and no entry in `files_`.
          picture = ZipPicture(dataset, fileFormat_, why);
          leftOut = !picture;
          if (leftOut) LeaveOutNoPicture(instances[i], why);
        }
        if (firstTime && !leftOut) {
          std::filesystem::create_directories(folder);
          auto out = CreateZipJobFile(file);
          // The order of this list becomes the order of the archive entries.
          files_.push_back(file);
          if (fileFormat_ == DZDicom) {
            bool asStored = transferSyntax_ == 0;
            // Relies on the enum order: the syntaxes declared after big endian are the ones that
            // need decompressing first. A native data set skips this and is simply re-encoded
            // below.
            if (!asStored && dataset.TransferSyntax > TExplicitVRBigEndian) {
              TDicomConverter converter;
              converter.Decompress(dataset);
              // Pixel data that could not be decoded stays as stored, in its own
              // syntax: a relabelled file would carry compressed frames as native.
              asStored = converter.Status != disOK;
            }
            if (asStored) {
              CopyZipJobStream(*data, *out);
            } else {
              dataset.SetTransferSyntax(TExplicitVRLittleEndian);
              dataset.SaveToStream(*out);
            }
          } else {
            // `picture` cannot be null here, since a null one set `leftOut`.
            CopyZipJobStream(*picture, *out);
          }
        }
        // A repeated instance is logged and counted as written although its file was not written
        // twice, so `written` can exceed the size of `files_`.
        if (!leftOut) {
          AccessLog().Log(UserID(), UserIPAddress(), patientID, seriesUID, "dicom", "webdownload", atRead);
          SetMessage("Copying instance " + std::to_string(i + 1) + " of " + std::to_string(n) + ".");
          ++written;
        }
      }
      if (Cancelled()) return true;
      // Copying fills the first half of the progress: the third of 8 instances gives 3 * 50 / 8 =
      // 18.75, shown as 19. The loop body runs only when n is at least 1, so there is no division
      // by zero.
      SetProgress(static_cast<int>(std::nearbyint((i + 1) * 50.0 / n)));
    }
    EndPass(n, written, "No instances to copy!.", "Success: All instances copied.");
    return true;
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("[DicomDownload] Exception in TDownloadZippedThread.CopyData. Message: \"") + e.what() +
                      "\". Last status: \"" + Message() + "\". Last url: \"" + lastURL + "\".");
    SetMessage(std::string("Error - Message: ") + e.what());
    return false;
  }
}

bool TDownloadZippedThread::CompressingData() {
  archivedCount_ = 0;
  // Drops the trailing "/": "/tmp/job7/" gives "/tmp/job7.zip". Declared outside the try so that
  // the catch block can remove a partial file.
  const std::string zipName = workDir_.substr(0, workDir_.size() - 1) + ".zip";
  zip_t* archive = nullptr;
  try {
    if (files_.empty()) {
      // libzip writes no file for an archive without entries; the collector still
      // gets a valid (empty) zip: the end-of-central-directory record alone.
      static const char kEmptyZip[22] = {'P', 'K', 5, 6};
      // The bytes after the four given ones are zero-initialized. The temporary stream is
      // destroyed at the end of this statement, before the name is published.
      CreateZipJobFile(zipName)->WriteBuffer(kEmptyZip, sizeof kEmptyZip);
      SetZipFileName(zipName);
      return true;
    }
    int error = 0;
    archive = zip_open(zipName.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, error);
      std::string text = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      throw EVexoException("Unable to create " + zipName + ": " + text);
    }
    for (const auto& file : files_) {
      // Start 0 and length -1 mean the whole file. libzip reads it only during `zip_close`, so the
      // work folder must stay until then.
      zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
      if (source == nullptr) throw EVexoException(std::string(zip_strerror(archive)));
      // Once added, the source belongs to the archive; only when the call fails must it be freed
      // here. The entry name is the path below the work folder, so "/tmp/job7/A/x.dcm" is stored
      // as "A/x.dcm".
      if (zip_file_add(archive, file.substr(workDir_.size()).c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(source);
        throw EVexoException(std::string(zip_strerror(archive)));
      }
    }
    // libzip writes the entries in order while it closes the archive; each file
    // it completes counts as archived.
    zip_register_progress_callback_with_state(
        archive, 0.0001,
        [](zip_t*, double done, void* state) {
          auto* job = static_cast<TDownloadZippedThread*>(state);
          // `done` is a fraction from 0 to 1: 0.5 of 5 files is 2.5, so 2 are complete. The small
          // addend keeps a product such as 2.9999999999 from being floored to 2.
          const int reached = static_cast<int>(std::floor(done * static_cast<double>(job->files_.size()) + 1e-9));
          while (job->archivedCount_ < reached) job->ZipFileDone();
        },
        nullptr, this);
    // The server's stop ends the compression too, between two files.
    zip_register_cancel_callback_with_state(
        archive,
        [](zip_t*, void* state) {
          // Called from within `zip_close` on the job's own thread. Returning 1 makes `zip_close`
          // fail, which leads through the throw below to the catch block.
          auto* job = static_cast<TDownloadZippedThread*>(state);
          const int total = static_cast<int>(job->files_.size());
          return job->EndedByStop("[DicomDownload] ", "Download", total - job->archivedCount_, total,
                                  "files not compressed")
                     ? 1
                     : 0;
        },
        nullptr, this);
    // A failed close leaves the archive open, so `archive` stays set and the catch block discards
    // it.
    if (zip_close(archive) < 0) throw EVexoException(std::string(zip_strerror(archive)));
    // A successful close has freed the archive; without this reset, a later exception would
    // discard it a second time.
    archive = nullptr;
    while (archivedCount_ < static_cast<int>(files_.size())) ZipFileDone();
    ::chmod(zipName.c_str(), 0640);
    // Published only after the archive is closed and its mode set, since a collector may open the
    // file as soon as it sees the name.
    SetZipFileName(zipName);
    return true;
  } catch (const std::exception& e) {
    if (archive != nullptr) zip_discard(archive);
    std::error_code ec;
    std::filesystem::remove(zipName, ec);
    // Checked after the cleanup, so a stopped job leaves no partial zip behind either.
    if (Stopped()) return false;  // no failure: the job ends as cancelled
    ServerLog().Error(std::string("[DicomDownload] Exception in TDownloadZippedThread.CompressingData. Message: \"") +
                      e.what() + "\".");
    SetMessage(std::string("Error - Message: ") + e.what());
    return false;
  }
}

void TDownloadZippedThread::ZipFileDone() {
  ++archivedCount_;
  // Guards the division when no instance was listed.
  const int n = instanceCount_ > 0 ? instanceCount_ : 1;
  // Compression fills the second half: 3 of 4 gives 37.5, rounded to 38, plus 50 is 88. Files are
  // counted against instances, so repeated or left-out ones keep this below 100 until `Work` sets
  // the final value.
  SetProgress(static_cast<int>(std::nearbyint(archivedCount_ * 50.0 / n)) + 50);
  SetMessage("Compressing instance " + std::to_string(archivedCount_) + " of " + std::to_string(instanceCount_) + ".");
}

void TDownloadZippedThread::DeleteWorkDir() {
  // The folder is unset when the job failed before `CopyData` chose one. `Work` may call this
  // twice, the second time from its catch block.
  if (!workDir_.empty()) DeleteDirectoryTree(workDir_);
}

void TDownloadZippedThread::DeleteZipFile() {
  // The lock covers the test, the removal and the clearing, so a collector cannot take the name
  // over halfway. The mutex is not recursive, so callers must not hold it already.
  std::lock_guard<std::mutex> guard(zipLock_);
  if (zipFileName_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(zipFileName_, ec);
  zipFileName_.clear();
}

}  // namespace vexo
