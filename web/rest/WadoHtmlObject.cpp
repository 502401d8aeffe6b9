/*
 * Answers a request for one DICOM object, either as the file itself or as a picture, video,
 * document or HTML report made from it. GetFile reads the parameters, looks the object up under
 * the session's rights and picks a method by media type and requested content type. That method
 * fills the answer and returns true, or returns false when the object cannot be had in that form;
 * CallFunctionAndSetResultType turns false and exceptions into results. Pictures of stored objects
 * come from a cache shared by requests, the other forms load their own copy, and video conversions
 * pass a gate that limits how many run at once.
 */
#include "web/rest/WadoHtmlObject.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "db/RowRecord.h"
#include "dicom/Anonymize.h"
#include "dicom/BinaryElements.h"
#include "dicom/DicomHelpers.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "imaging/DataCache.h"
#include "imaging/DicomConverter.h"
#include "imaging/DicomImage.h"
#include "imaging/FPImageConverter.h"
#include "imaging/TestDataList.h"
#include "imaging/VideoConverter.h"
#include "base/Exceptions.h"
#include "base/FileUtils.h"
#include "base/Log.h"
#include "base/Rounding.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HttpBody.h"
#include "web/HttpHeaders.h"
#include "web/rest/AnnotationTexts.h"
#include "web/rest/PacsREST.h"
#include "web/rest/SRConverter.h"

namespace vexo {

namespace {

constexpr int64_t kWadoMemoryLimit = 16777216;
constexpr int kWadoMaxRows = 10000;
constexpr int kWadoJpegQuality = 90;

// A 32-bit integer parameter; false when the text is no such number.
bool WadoInteger(const std::string& text, int32_t& value) {
  std::string t = Trim(text);
  // from_chars does not accept a leading plus sign, so "+5" is parsed as "5".
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  int32_t parsed = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
  // Comparing end with the end of the text refuses "12abc"; a number beyond 32 bits, such as
  // 3000000000, fails through ec. In both cases value keeps what it held.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return false;
  value = parsed;
  return true;
}

// A decimal with "." as separator: leading blanks and an exponent allowed,
// nothing behind the number.
bool WadoFloat(const std::string& text, double& value) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  const char* first = text.data() + at;
  if (at < text.size() && text[at] == '+') ++first;
  // The number is stored before the rest of the text is checked: "1.5x" returns false with value
  // already at 1.5. Callers have to replace or drop value after a false.
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && first != end;
}

// A window value for the renderer, which works on whole sample values.
int32_t WadoWindowValue(double value) {
  constexpr double kLimit = 2147483647.0;
  // The clamp comes before the cast because converting a double outside the range of int32_t is
  // undefined. Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  return static_cast<int32_t>(RoundHalfEven(std::clamp(value, -kLimit, kLimit)));
}

double WadoRegionValue(const std::vector<std::string>& parts, size_t index) {
  // A missing part is read as empty text and so fails like a malformed one: "0,0,1" throws when
  // index 3 is asked for. Parts behind the fourth are not looked at.
  const std::string text = index < parts.size() ? parts[index] : std::string();
  double value = 0;
  if (!WadoFloat(text, value)) throw EConvertError("\"" + text + "\" is an invalid float");
  return value;
}

// Only characters a UID or a file name extension may hold: a header value
// never carries a quote, CR or LF from the request.
std::string WadoFileNamePart(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                       c == '-' || c == '_';
    // Replacing byte by byte keeps the length, so a quote in 1.2"3 gives 1.2_3.
    out += plain ? c : '_';
  }
  return out;
}

bool WadoIsVideoSyntax(TTransferSyntax ts) {
  // A range test on the enum: it holds as long as the video syntaxes stay next to each other
  // between these two values.
  return ts >= TMPEG2MainProfileMainLevel && ts <= THEVCH265Main10Profile51;
}

// Removes the folder when the request leaves, also by an exception.
struct TWadoTempDirectory {
  std::string path;
  TWadoTempDirectory() : path(GetTempDirectory(false)) {
    // The path ends in a slash so that file names can be appended directly. An empty path means
    // that no folder was made, and the destructor then removes nothing.
    if (!path.empty() && path.back() != '/') path += '/';
  }
  ~TWadoTempDirectory() {
    if (!path.empty()) RemoveTempDirectory(path);
  }
};

std::shared_ptr<THugeStream> WadoFileIntoStream(const std::string& file) {
  auto stream = std::make_shared<THugeStream>(kWadoMemoryLimit);
  // The whole file is copied into memory because its temporary folder is removed when GetVideo
  // returns, while the stream lives on in the answer.
  const std::string bytes = LoadFileToString(file);
  stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream->SetPosition(0);
  return stream;
}

}  // namespace

// ------------------------------------------------------------------ parameters

void TWadoParams::ReadParams(const THttpParams& params) {
  objectUID = params.Value("objectUID");
  // Lower case here is what lets the later comparisons with texts such as "image/jpeg" ignore how
  // the client wrote them. The yes switches are compared as written, so "YES" does not count.
  contentType = LowerCase(params.Value("contentType"));
  annotation = LowerCase(params.Value("annotation"));
  anonymize = params.Value("anonymize") == "yes";
  std::string text = params.Value("frameNumber");
  // An unreadable number counts as not given instead of failing the request; region is the
  // exception, where a bad part throws.
  if (!text.empty() && !WadoInteger(text, frameNumber)) frameNumber = kWadoNotGiven;
  struct {
    const char* name;
    int32_t* field;
  } integers[] = {{"columns", &columns}, {"rows", &rows}, {"imageQuality", &imageQuality}};
  for (auto& integer : integers) {
    text = params.Value(integer.name);
    if (!text.empty() && !WadoInteger(text, *integer.field)) *integer.field = kWadoNotGiven;
  }
  for (auto [name, field] : {std::pair{"windowCenter", &windowCenter}, std::pair{"windowWidth", &windowWidth}}) {
    text = params.Value(name);
    // from_chars also reads "inf" and "nan", hence the isfinite test. Writing the marker back
    // matters because WadoFloat may already have changed the field.
    if (!text.empty() && (!WadoFloat(Trim(text), *field) || !std::isfinite(*field))) *field = kWadoNotGiven;
  }
  text = params.Value("region");
  if (!text.empty()) {
    const std::vector<std::string> parts = Split(text, ',');
    region.Left = WadoRegionValue(parts, 0);
    region.Top = WadoRegionValue(parts, 1);
    region.Right = WadoRegionValue(parts, 2);
    region.Bottom = WadoRegionValue(parts, 3);
  }
  emboverlay = params.Value("emboverlay") == "yes";
  text = params.Value("rawbyteselector");
  if (text == "lo") rawbyteselector = btLowOrder;
  else if (text == "hi") rawbyteselector = btHighOrder;
  else if (text == "allword") rawbyteselector = btAllAsWord;
  else if (text == "allfirsthi") rawbyteselector = btAllFirstHigh;
  text = params.Value("historgramScaleFactor");
  if (!text.empty() && !WadoFloat(Trim(text), historgramScaleFactor)) historgramScaleFactor = 2.0;
  text = params.Value("transferSyntax");
  if (!text.empty()) {
    // Keeps an explicit wish apart from the default syntax; GetDicomFile may fall back to the
    // stored syntax when nothing was named.
    transferSyntaxGiven = true;
    transferSyntax = TransferSyntaxList().GetTransferSyntax(Trim(text));
  }
  charset = LowerCase(params.Value("charset"));
  requestType = LowerCase(params.Value("requestType"));
  studyUID = params.Value("studyUID");
  seriesUID = params.Value("seriesUID");
  presentationUID = params.Value("presentationUID");
  presentationSeriesUID = params.Value("presentationSeriesUID");
  wlinhisto = params.Value("wlinhisto") == "yes";
}

// The lookup key for the query: a dataset that holds just the SOP Instance UID.
TWadoDataset::TWadoDataset(const std::string& objectUID) { AddNewElement(0x00080018)->AddString(objectUID); }

// ------------------------------------------------------------------ video gate

void TVideoConversionGate::SetLimit(int limit) {
  std::lock_guard guard(lock_);
  // A limit of 0 would keep every new slot waiting for good, so 1 is the least.
  limit_ = limit < 1 ? 1 : limit;
  // A raised limit can admit several waiters at once, so all are woken to test it again. A lowered
  // one does not stop running conversions; new ones wait until enough have ended.
  freed_.notify_all();
}

int TVideoConversionGate::Limit() const {
  std::lock_guard guard(lock_);
  return limit_;
}

int TVideoConversionGate::Running() const {
  std::lock_guard guard(lock_);
  return running_;
}

int TVideoConversionGate::Waiting() const {
  std::lock_guard guard(lock_);
  return waiting_;
}

// Blocks until a place is free and holds it for the life of the object. With limit 2 and two
// running, a third caller sleeps with waiting_ at 1; when one slot ends, running_ drops to 1, the
// caller passes and running_ is 2 again. The counters change under the lock, which wait gives up
// while sleeping, and the gate must outlive its slots.
TVideoConversionGate::TSlot::TSlot(TVideoConversionGate& gate) : gate_(gate) {
  std::unique_lock guard(gate_.lock_);
  ++gate_.waiting_;
  gate_.freed_.wait(guard, [this] { return gate_.running_ < gate_.limit_; });
  --gate_.waiting_;
  ++gate_.running_;
}

TVideoConversionGate::TSlot::~TSlot() {
  std::lock_guard guard(gate_.lock_);
  --gate_.running_;
  // One place became free, so waking one waiter is enough.
  gate_.freed_.notify_one();
}

TVideoConversionGate& VideoConversionGate() {
  // Created on first use and shared by all requests of the process, so the limit counts across
  // them.
  static TVideoConversionGate gate(2);
  return gate;
}

// ------------------------------------------------------------------ the service

TWadoHtmlObject::TWadoHtmlObject() { Name = "wado"; }

// False from GetFile becomes heNotFound with an empty message. The two special exceptions must be
// caught before std::exception, which would otherwise take them and answer heException without
// their HTTP status.
THtmlObjectErrors TWadoHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  if (!functionName.empty() && functionName != "main") {
    ErrorMessage = "Function not found: " + functionName;
    return heNotFound;
  }
  try {
    if (GetFile()) return heNone;
    ErrorMessage.clear();
    return heNotFound;
  } catch (const ERenderSizeException& e) {
    // The client asked for more than the limit: its request is at fault.
    ErrorMessage = e.what();
    HttpStatus = htBadRequest;
    return heNotFound;
  } catch (const EImageDecodeException& e) {
    // No picture can be made of these pixels; the object itself can be had as
    // application/dicom.
    ErrorMessage = e.what();
    HttpStatus = htNotAcceptable;
    return heNotFound;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TWadoHtmlObject.GetFile. Message: ") + e.what();
    return heException;
  }
}

// An explicit application/dicom wins for every media type. Without a content type, the types
// listed here go out as files, while images, videos, reports and documents are converted to a form
// a browser can show.
bool TWadoHtmlObject::WantsDicom(TMediaType mediaType, const std::string& contentType) const {
  if (contentType == "application/dicom") return true;
  return contentType.empty() &&
         (mediaType == mtWaveForm || mediaType == mtPresState || mediaType == mtRT || mediaType == mtOther);
}

bool TWadoHtmlObject::GetFile() {
  static const THttpParams kNoParams;
  WadoParams.ReadParams(Params != nullptr ? *Params : kNoParams);
  const TWadoParams& p = WadoParams;
  // Annotation texts are made from the object's own attributes, which contradicts a request for an
  // anonymous answer, so the combination is refused.
  if (!p.annotation.empty() && p.anonymize) return false;
  if (p.objectUID.empty()) return false;
  // Test images are answered before the check for database and session, so they work without
  // either.
  if (p.objectUID.starts_with("TESTINSTANCE")) return GetTestImage(p.objectUID);
  if (DB == nullptr || Session == nullptr) return false;

  TWadoDataset identifier(p.objectUID);
  TFacadeDicomQueryDB queries(*DB);
  TDicomDBQuery query;
  // The user's access rules are part of the query, so an empty result ends like an unknown object.
  auto rows = query.FindDB(queries, identifier, qrGet, qrlObjectInstance, Session->UserID, Session->AccessRules,
                           Session->HasRight("pacs_fullread"), kWadoMaxRows);
  if (!rows || rows->Count() == 0) return false;
  const TBaseDataset& row = rows->GetItem(0);
  const std::string url = RowFieldText(row, "url");
  const TSOPClass* sopClass = StorageSOPClassList().FindByUID(Trim(RowFieldText(row, "dcm080016")));
  // A class the table does not hold has no media type: only its Part 10 file is served.
  const TMediaType media = sopClass != nullptr ? sopClass->MediaType : mtOther;
  const bool video = p.contentType.find("video") != std::string::npos;
  const bool otherType = !p.contentType.empty() && p.contentType != "application/dicom";

  bool answered = false;
  if (WantsDicom(media, p.contentType)) {
    answered = GetDicomFile(url);
  } else {
    switch (media) {
      case mtImage: answered = video ? GetVideo(url) : GetImage(url); break;
      // A stored video goes out as video unless one frame is asked for: frameNumber=5 without a
      // video content type gives a picture of that frame.
      case mtVideo: answered = (p.frameNumber == -1 || video) ? GetVideo(url) : GetImage(url); break;
      case mtSR: answered = GetStructuredReport(url); break;
      case mtPDF:
      case mtCDA: answered = GetEncapsulatedDocument(url, media); break;
      case mtRT: answered = otherType && GetRTObject(url); break;
      case mtWaveForm:
      case mtPresState:
      case mtOther: answered = otherType && GetOtherObject(url); break;
      case mtNone: break;
    }
  }
  // Set for successful answers alone, so a failure is not kept for a week; 604800 seconds are 7
  // days of 86400. "private" keeps the object out of caches shared between users.
  if (answered && ResponseHeader != nullptr) ResponseHeader->SetCacheControl("private, max-age=604800");
  // Reached once the object was found, also when no answer could be made from it.
  AccessLog().Log(Session->UserID, Session->IPAddress, RowFieldText(row, "id"), RowFieldText(row, "dcm20000e"), "pacs",
                  "wado", atRead);
  return answered;
}

void TWadoHtmlObject::SetBinaryAnswer(std::shared_ptr<TStream> stream, const std::string& contentType) {
  // A stream that was just written stands at its end, and sending it from there would give an
  // empty body.
  stream->SetPosition(0);
  ResultType = hrBinary;
  ResultStream = std::move(stream);
  OwnsResultStream = true;
  ContentType = contentType;
}

void TWadoHtmlObject::SetAttachment(const std::string& extension) {
  if (ResponseHeader == nullptr) return;
  TContentDisposition& disposition = ResponseHeader->ContentDisposition;
  // Cleared first so that the header carries a single filename. For object 1.2.3 and extension dcm
  // it reads filename="1.2.3.dcm".
  disposition.Clear();
  disposition.SetDispositionType(cdtAttachment);
  disposition.Params.push_back("filename=\"" + WadoFileNamePart(WadoParams.objectUID) + "." +
                               WadoFileNamePart(extension) + "\"");
}

bool TWadoHtmlObject::RenderImage(TDicomImage& image) {
  const TWadoParams& p = WadoParams;
  TFPImageConverter converter(image);
  // The converter takes a pointer to a changeable region, so it gets a local copy that lives as
  // long as the converter does.
  TFloatRect region = p.region;
  converter.SetRegion(&region);
  // Size and window are passed on when given; otherwise the converter keeps its own defaults.
  if (p.columns != kWadoNotGiven) converter.SetWidth(p.columns);
  if (p.rows != kWadoNotGiven) converter.SetHeight(p.rows);
  if (p.windowCenter != kWadoNotGiven) converter.SetWindowCenter(WadoWindowValue(p.windowCenter));
  if (p.windowWidth != kWadoNotGiven) converter.SetWindowWidth(WadoWindowValue(p.windowWidth));
  if (p.emboverlay) converter.SetBurnInOverlay(true);
  if (!p.annotation.empty() && image.Dataset != nullptr && Session != nullptr) {
    // The texts are read from a private copy: the cached image is shared by
    // concurrent requests, and the texts are converted to UTF-8 in place.
    TDicomDataset attributes;
    for (int i = 0; i < image.Dataset->GetCount(); ++i) {
      TDataElement* element = image.Dataset->GetElement(i);
      // Leaving out group 7FE0 and above skips the pixel data, which would otherwise be copied in
      // full just to draw a few texts.
      if (element->GetGroupNumber() < 0x7FE0) attributes.AddElement(element->Clone());
    }
    AddAnnotationTexts(attributes, *Session, converter.Annotations, Language.empty() ? "en" : Language);
    converter.SetAnnotationPosition(apInImage);
  }
  if (p.frameNumber != -1) converter.SetFrame(p.frameNumber);

  std::unique_ptr<TMemoryStream> out;
  std::string type;
  if (p.contentType.empty() || p.contentType == "image/jpeg") {
    out = converter.SaveToJpeg(kWadoJpegQuality);
    type = "image/jpeg";
  } else if (p.contentType == "image/png") {
    out = converter.SaveToPng();
    type = "image/png";
  } else if (p.contentType == "image/raw") {
    out = converter.WriteRawPixels(p.rawbyteselector);
    type = "image/raw";
  } else if (p.contentType == "image/header") {
    out = converter.WriteImageHeader();
    type = "image/header";
  } else if (p.contentType == "image/histogram") {
    converter.SetHistogramScaleFactor(p.historgramScaleFactor);
    out = converter.SaveHistogramToJpeg();
    type = "image/jpeg";
  }
  // An image type that no branch knows leaves out empty and ends here as not found.
  if (!out) return false;
  SetBinaryAnswer(std::shared_ptr<TStream>(std::move(out)), type);
  // The part behind the slash becomes the extension, so image/png is saved as .png. The histogram
  // was labelled image/jpeg above and gets .jpeg.
  SetAttachment(type.substr(type.find('/') + 1));
  return true;
}

namespace {

// One use of a cached image, released exactly once when the request leaves (also
// by an exception); nothing is released when nothing was acquired, so a failed
// load can never end another request's use of the same object.
struct TWadoCachedImage {
  // Held as a shared pointer so that the cache outlives the use of the image. The object must not
  // be copied: each copy would release the same use again.
  std::shared_ptr<TDataCache> cache;
  std::string url;
  TDicomImage* image = nullptr;
  TWadoCachedImage(std::shared_ptr<TDataCache> c, std::string u) : cache(std::move(c)), url(std::move(u)) {
    if (cache) image = cache->AcquireImage(url);
  }
  ~TWadoCachedImage() {
    if (image != nullptr && !cache->ReleaseImage(url))
      ServerLog().Warning("[WADO] Failed to realease dicom image. URL: " + url);
  }
};

}  // namespace

bool TWadoHtmlObject::GetImage(const std::string& url) {
  if (!WadoParams.contentType.empty() && !WadoParams.contentType.starts_with("image")) return false;
  // Has to stay alive until RenderImage returns, since its destructor gives the image back to the
  // cache.
  TWadoCachedImage cached(GlobalDataCache(), url);
  if (cached.image == nullptr) {
    ServerLog().Warning("[WADO] Failed to load dataset. URL: " + url);
    return false;
  }
  return RenderImage(*cached.image);
}

bool TWadoHtmlObject::GetTestImage(const std::string& objectUID) {
  if (!WadoParams.contentType.empty() && !WadoParams.contentType.starts_with("image")) return false;
  std::unique_ptr<TFileDicomDataset> dataset = TestDataList().GetDatasetByInstanceUID(objectUID);
  if (!dataset || dataset->Status == DdsFailed) return false;
  // release() hands the dataset over, and true makes the image its owner; GetVideo passes false
  // because its dataset stays with the caller.
  TDicomImage image(dataset.release(), true);
  return RenderImage(image);
}

// Null means that there is no storage or no such file. A dataset that was read badly is still
// returned, so callers have to check its state themselves.
std::unique_ptr<TFileDicomDataset> TWadoHtmlObject::LoadStoredFile(const std::string& url) {
  if (StorageControler == nullptr) return nullptr;
  auto in = StorageControler->GetFileStream(url);
  if (!in) return nullptr;
  auto file = ReadIntoHugeStream(*in, kWadoMemoryLimit);
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFromStream(*file, false);
  return dataset;
}

bool TWadoHtmlObject::GetDicomFile(const std::string& url) {
  auto dataset = LoadStoredFile(url);
  if (!dataset || !PacsFileLoaded(*dataset)) return false;
  // Works on the copy loaded for this request, so neither the stored file nor a cached image
  // changes.
  if (WadoParams.anonymize) AnonymizeDataset(*dataset);
  // Taken before Decompress, which changes the dataset's own syntax.
  const TTransferSyntax stored = dataset->TransferSyntax;
  const TTransferSyntax wanted = WadoParams.transferSyntax;
  TTransferSyntaxList& syntaxes = TransferSyntaxList();
  // The enum order carries meaning: values up to TExplicitVRBigEndian are the native syntaxes,
  // those above it are encapsulated.
  if (wanted == stored && stored > TExplicitVRBigEndian) {
    // Asked for exactly what is stored: the file goes out as it is.
  } else {
    // Any other answer must be written in a native syntax the writer produces.
    if (wanted == TPrivateUnableToHandleTS || syntaxes.IsCompressed(wanted) || !syntaxes.CanWrite(wanted))
      return false;
    // Encapsulated pixels must be decoded before a native syntax can be set. A stored JPEG
    // requested without a transferSyntax is decompressed and then written in the default one.
    if (stored > TExplicitVRBigEndian) {
      TDicomConverter converter;
      converter.Decompress(*dataset);
      if (converter.Status != disOK || dataset->TransferSyntax > TExplicitVRBigEndian) {
        // Frames that cannot be decoded keep their own syntax; a syntax the request
        // named explicitly cannot be had.
        if (WadoParams.transferSyntaxGiven) return false;
      } else {
        dataset->SetTransferSyntax(wanted);
      }
    } else {
      // Stored and wanted syntax are both native here, so nothing has to be decoded.
      dataset->SetTransferSyntax(wanted);
    }
  }
  auto answer = std::make_shared<THugeStream>(kWadoMemoryLimit);
  dataset->SaveToStream(*answer);
  SetBinaryAnswer(answer, "application/dicom");
  SetAttachment("dcm");
  return true;
}

bool TWadoHtmlObject::GetVideo(const std::string& url) {
  if (StorageControler == nullptr || StorageControler->GetFileSize(url) <= 0) return false;
  auto dataset = LoadStoredFile(url);
  if (!dataset) return false;
  // Declared before the slots and streams below, so the folder is removed after they are gone, on
  // every way out.
  TWadoTempDirectory directory;
  if (directory.path.empty()) return false;
  std::shared_ptr<TVideoConverter> videoConverter = GlobalVideoConverter();
  if (!videoConverter) return false;
  const std::string mp4 = directory.path + "video.mp4";
  const TTransferSyntax stored = dataset->TransferSyntax;
  bool made = false;
  if (WadoIsVideoSyntax(stored)) {
    // The stored stream (MPEG-2 or a raw H.264/HEVC stream) is put into an MP4
    // container: a raw stream labelled video/mp4 is not what browsers can play.
    const std::string source = directory.path + (stored <= TMPEG2MainProfileHighLevel ? "video.mpg" : "video.es");
    if (!SaveDatasetFrameToFile(*dataset, source, 0)) return false;
    // Taken after the source file is written, so preparing it does not occupy a place; given back
    // at the end of this block, before the result is read.
    TVideoConversionGate::TSlot slot(VideoConversionGate());
    made = videoConverter->ConvertToH264(source, mp4);
  } else {
    const TSOPClass* sopClass = StorageSOPClassList().FindByUID(Trim(GetSOPClassUID(*dataset)));
    // Other objects can become a video only when their class is an image, because the pictures are
    // rendered from its frames.
    if (sopClass == nullptr || sopClass->MediaType != mtImage) return false;
    TDicomImage image(dataset.get(), false);
    // A frame count of 0 is treated as a single picture.
    const int frames = std::max(image.NumberOfFrames, 1);
    for (int i = 1; i <= frames; ++i) {
      TFPImageConverter converter(image);
      // The renderer counts frames from 1 and the file names from 0: three frames give
      // image0000.jpg to image0002.jpg.
      converter.SetFrame(i);
      auto jpeg = converter.SaveToJpeg(kWadoJpegQuality);
      if (!jpeg) return false;
      // The video converter numbers the pictures from 0.
      char name[32];
      std::snprintf(name, sizeof name, "image%.4d.jpg", i - 1);
      std::ofstream file(directory.path + name, std::ios::binary);
      file.write(reinterpret_cast<const char*>(jpeg->Memory()), static_cast<std::streamsize>(jpeg->GetSize()));
      if (!file) return false;
    }
    // All frames are rendered before this point, so a place is held for the encoding alone.
    TVideoConversionGate::TSlot slot(VideoConversionGate());
    made = videoConverter->ImagesToVideo(directory.path, mp4);
  }
  // A reported success without an output file counts as a failure too.
  if (!made || !FileExists(mp4)) return false;
  SetBinaryAnswer(WadoFileIntoStream(mp4), "video/mp4");
  return true;
}

bool TWadoHtmlObject::GetEncapsulatedDocument(const std::string& url, TMediaType mediaType) {
  auto dataset = LoadStoredFile(url);
  if (!dataset || dataset->Status == DdsFailed) return false;
  TDataElement* document = dataset->FindElement(0x00420011);
  if (document == nullptr || document->GetCount() == 0) return false;
  TMemoryStream* bytes = document->GetAsStream(0);
  if (bytes == nullptr) return false;
  // The bytes belong to the dataset, which is gone when this method returns, so the answer needs
  // its own copy.
  auto out = std::make_shared<TMemoryStream>();
  bytes->SetPosition(0);
  out->CopyFrom(*bytes, 0);
  // The default by media type; a usable MIME type stored in the object replaces it below.
  std::string type = mediaType == mtPDF ? "application/pdf" : "text/xml";
  if (TDataElement* mime = dataset->FindElement(0x00420012); mime != nullptr && mime->GetCount() > 0) {
    const std::string given = Trim(mime->GetAsString(0));
    // The stored text becomes a header value: it must not carry CR or LF.
    if (!given.empty() && given.find_first_of("\r\n") == std::string::npos) type = given;
  }
  SetBinaryAnswer(out, type);
  return true;
}

bool TWadoHtmlObject::GetStructuredReport(const std::string& url) {
  auto dataset = LoadStoredFile(url);
  if (!dataset || dataset->Status == DdsFailed) return false;
  // An empty template is passed when there is no session or no such setting.
  const std::string nameTemplate = Session != nullptr ? Session->Settings.GetValue("global.personname") : "";
  // The page's language is the session's; for a session without one (a login on the form
  // names none) the one the request chose, else the default.
  std::string language = Session != nullptr ? Session->Language : std::string();
  if (language.empty()) language = Language.empty() ? "en" : Language;
  TSRConverter converter(*dataset, language, nameTemplate, Session != nullptr ? Session->FormatSettings : FormatSettings);
  std::string html;
  converter.Convert(html);
  // The report is text, so it goes into ResultString and the result type is set here instead of
  // through SetBinaryAnswer.
  ResultType = hrString;
  ResultString = html;
  // The fragment is UTF-8 (the converter decodes the report's own character sets);
  // without the charset a browser reads it in its locale's legacy encoding.
  ContentType = "text/html; charset=utf-8";
  return true;
}

bool TWadoHtmlObject::GetRTObject(const std::string& /*url*/) { return false; }

bool TWadoHtmlObject::GetOtherObject(const std::string& /*url*/) { return false; }

}  // namespace vexo
