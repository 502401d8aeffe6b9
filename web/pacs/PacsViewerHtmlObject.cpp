/*
 * Serves the viewer below the PACS page: either a WebGL page with the XML and JPEG requests its
 * scripts send, or a host page read from disk. The registration at the end picks one of two
 * classes from the user's setting. In the WebGL class a function name is looked up in a table, the
 * method found reads the request parameters, and the answer is left in the result members of the
 * page object. Series, instances and database-backed previews are searched with the user id,
 * access rules and full-read flag of the session, so a handler that queries needs a session.
 */
#include "web/pacs/PacsViewerHtmlObject.h"

#include <algorithm>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <sys/stat.h>

#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/DataDictionary.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DatasetArrange.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/NumericElements.h"
#include "dicom/PersonName.h"
#include "dicom/QRLevel.h"
#include "dicom/SOPClass.h"
#include "dicom/Stream.h"
#include "imaging/DataCache.h"
#include "imaging/ImageProcessor.h"
#include "imaging/TestDataList.h"
#include "base/Rounding.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "storage/PreviewCreator.h"
#include "web/HttpBody.h"
#include "web/StringConvert.h"
#include "web/pacs/PacsHtmlObject.h"

namespace vexo {

namespace {

constexpr int kViewerMaxResults = 10000;
// Group 7111 is odd and therefore private in DICOM. The tag carries the server's own patient id
// into the query, not the Patient ID of the dataset.
constexpr uint32_t kViewerServerPatIDTag = 0x71110020;
constexpr int kViewerPreviewSize = 128;
constexpr int64_t kViewerFileMemoryLimit = 16777216;

// Indexed directly with a TMediaType value, so order and length must follow that enum. A new media
// type needs an entry here and in the instance list below.
const char* const kSeriesMediaNames[] = {"NONE", "IMAGE", "VIDEO", "WAVEFORM", "SR",
                                         "PRESSTATE", "RT", "PDF", "CDA", "OTHER"};
const char* const kInstanceMediaNames[] = {"mtNone", "mtImage", "mtVideo", "mtWaveForm", "mtSR",
                                           "mtPresState", "mtRT", "mtPDF", "mtCDA", "mtOther"};

// A class UID missing from the list gives mtNone, which a series shows as "NONE" and an instance
// by having no mediatype attribute.
TMediaType StorageMediaType(const std::string& sopClassUID) {
  const TSOPClass* c = StorageSOPClassList().FindByUID(sopClassUID);
  return c != nullptr ? c->MediaType : mtNone;
}

// A text shorter than the prefix compares unequal, so "1" does not match "1." and nothing is
// thrown.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string XmlText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// Throws when the file cannot be opened; the caller's dispatcher turns that into heException.
// Binary mode keeps the bytes as they are on disk.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A name a viewer page must never show back: the outbound passcode and whatever is
// named as a password, passcode, secret or token.
bool IsSecretSettingName(const std::string& name) {
  // The name is lowered and searched for each word anywhere in it, so "Mail.PassWord2" is held
  // back, and so is a harmless name such as "tokenizer".
  const std::string lower = LowerCase(name);
  for (const char* word : {"passcode", "password", "passwd", "secret", "token"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Both viewer classes use this test, so they open their main page for the same names: "", "main",
// "viewer.html" and "1.2.3" all match, "Main" does not.
bool IsViewerMainFunction(const std::string& name) {
  return name.empty() || name == "main" || StartsWith(name, "viewer") || StartsWith(name, "1.");
}

}  // namespace

// The search is case-sensitive: "WebGL2" selects the built-in viewer, "webgl" and an empty setting
// do not.
bool IsWebGLViewer(const std::string& value) { return value.find("WebGL") != std::string::npos; }

// ---------------------------------------------------------------- query identifiers

TAjaxSeriesDataset::TAjaxSeriesDataset(const std::string& patientID, const std::string& studyUID,
                                       const std::string& seriesUID) {
  // ISO_IR 192 is the DICOM name for UTF-8. Both UID elements are added even when they stay empty,
  // because an empty key in a DICOM query matches everything and asks for the value back. Only the
  // first identifier present, in the order patient, study, series, becomes a filter: with patient
  // "5" and series "1.2" the query covers the series of patient 5. With three empty texts nothing
  // is filtered, so callers must check first.
  AddNewElement(tagSpecificCharacterSet)->AddString("ISO_IR 192");
  TDataElement* study = AddNewElement(tagStudyInstanceUID);
  TDataElement* series = AddNewElement(tagSeriesInstanceUID);
  if (!patientID.empty()) {
    AddElement(std::make_unique<TStringDataElement>(kViewerServerPatIDTag, VR_LO))->AddString(patientID);
  } else if (!studyUID.empty()) {
    study->AddString(studyUID);
  } else if (!seriesUID.empty()) {
    series->AddString(seriesUID);
  }
  // Return keys without a value. Whatever the viewer shall show as a tag of a series has to be
  // requested here; 0020,1209 is also read back as the "count" attribute.
  for (uint32_t tag : {0x00100010u, 0x00100030u, 0x00100032u, 0x00100040u, 0x00101000u, 0x00101001u, 0x00102160u,
                       0x00104000u, 0x00080020u, 0x00080030u, 0x00080050u, 0x00200010u, 0x00080090u, 0x00081030u,
                       0x00100021u, 0x00101010u, 0x00101020u, 0x00101030u, 0x001021B0u, 0x00080060u, 0x00200011u,
                       0x00080021u, 0x00080031u, 0x0008103Eu, 0x00081050u, 0x00180015u, 0x00081010u, 0x00181030u,
                       0x00200060u, 0x00080070u, 0x00081090u, 0x00080080u, 0x00081040u, 0x00201209u})
    AddNewElement(tag);
}

// An empty UID leaves its key without a value, so a series alone selects its instances and an
// instance UID narrows that to one. The SOP class is requested for the media type and the instance
// number for the sorting in BuildInstancesXml.
TAjaxInstanceDataset::TAjaxInstanceDataset(const std::string& seriesUID, const std::string& instanceUID) {
  TDataElement* series = AddNewElement(tagSeriesInstanceUID);
  if (!seriesUID.empty()) series->AddString(seriesUID);
  AddNewElement(tagSOPClassUID);
  TDataElement* instance = AddNewElement(tagSOPInstanceUID);
  if (!instanceUID.empty()) instance->AddString(instanceUID);
  AddNewElement(tagInstanceNumber);
}

// ---------------------------------------------------------------- built-in viewer

TPacsViewerHtmlObject::TPacsViewerHtmlObject(TDynamicHtmlObject* parent) : TDynamicHtmlObject(parent) {
  Name = "viewer";
}

std::string TPacsViewerHtmlObject::Param(const std::string& name) const { return Params ? Params->Value(name) : ""; }

std::string TPacsViewerHtmlObject::Setting(const std::string& key) const {
  return Session ? Session->Settings.GetValue(key) : std::string();
}

// Without a session this is false, so the searches are then never told to skip the access rules.
bool TPacsViewerHtmlObject::FullRead() const { return Session && Session->HasRight("pacs_fullread"); }

// Also called with an empty text, which fixes the content type before a handler knows whether it
// has anything to send.
void TPacsViewerHtmlObject::AnswerXml(const std::string& xml) {
  ResultType = hrString;
  ContentType = "text/xml";
  ResultString = xml;
}

// Takes over a stream that must not be null. It may still stand at its end after being written, so
// it is rewound before it is handed on.
void TPacsViewerHtmlObject::AnswerJpeg(std::shared_ptr<TStream> stream) {
  ResultType = hrBinary;
  ContentType = "image/jpeg";
  stream->SetPosition(0);
  ResultStream = std::move(stream);
  OwnsResultStream = true;
}

// Walks the table from the top and runs the first entry whose test accepts the name; the names are
// compared exactly, upper and lower case included. A standard exception becomes heException with
// the entry's text in front of its message. A handler that returns without an answer still yields
// heNone and leaves the result members as they were.
THtmlObjectErrors TPacsViewerHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  struct TEntry {
    bool (*matches)(const std::string&);
    void (TPacsViewerHtmlObject::*method)();
    const char* message;
  };
  // The lambdas capture nothing and so convert to plain function pointers, which lets one static
  // table serve all objects. A new request needs an entry here; its name must not begin with
  // "viewer" or "1.", since the first entry would take it.
  static const TEntry kEntries[] = {
      {IsViewerMainFunction, &TPacsViewerHtmlObject::ShowMain, "Exception in TPacsViewerHtmlObject.ShowMain. Message: "},
      {[](const std::string& n) { return n == "ajaxgetseries"; }, &TPacsViewerHtmlObject::AjaxGetSeries,
       "Exception in TPacsViewerHtmlObject.AjaxGetSeries. Message: "},
      {[](const std::string& n) { return n == "ajaxgetinstances"; }, &TPacsViewerHtmlObject::AjaxGetInstances,
       "Exception in TPacsViewerHtmlObject.AjaxGetInstances. Message: "},
      {[](const std::string& n) { return n == "ajaxgetserpreview"; }, &TPacsViewerHtmlObject::AjaxGetSerPreview,
       "Exception in TPacsViewerHtmlObject.AjaxGetSerPreview. Message: "},
      {[](const std::string& n) { return n == "getnewseriespreview"; }, &TPacsViewerHtmlObject::GetNewSeriesPreview,
       "Exception in TPacsViewerHtmlObject.GetNewSeriesPreview. Message: "},
      {[](const std::string& n) { return n == "ajaxgetsettings"; }, &TPacsViewerHtmlObject::AjaxGetSettings,
       "Exception in TPacsViewerHtmlObject.AjaxGetSettings. Message: "},
      {[](const std::string& n) { return n == "ajaxtranslate"; }, &TPacsViewerHtmlObject::AjaxTranslate,
       "Exception in TPacsViewerHtmlObject.AjaxTranslate. Message: "},
  };
  for (const TEntry& e : kEntries) {
    if (!e.matches(functionName)) continue;
    try {
      (this->*e.method)();
      return heNone;
    } catch (const std::exception& ex) {
      ErrorMessage = std::string(e.message) + ex.what();
      return heException;
    }
  }
  ErrorMessage = "Function not found: " + functionName;
  return heNotFound;
}

// Builds only the frame of the page; the menus and the main area stay empty for the scripts to
// fill. The three request ids are kept in members and are not written into the HTML.
void TPacsViewerHtmlObject::ShowMain() {
  SeriesUID = Param("seruid");
  StudyUID = Param("studuid");
  PatientID = Param("patid");
  ResultType = hrString;
  ContentType = "text/html";
  std::string html = "<!DOCTYPE HTML>\n<html>\n  <head>\n    <title>" + ProductTitle + "</title>\n";
  html +=
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1, maximum-scale=1, "
      "user-scalable=0\">\n";
  html += "    <link rel=\"stylesheet\" type=\"text/css\" media=\"screen\" href=\"/file/web/viewer/WebGL/webgl.css\">\n";
  html +=
      "    <link rel=\"stylesheet\" type=\"text/css\" media=\"screen\" "
      "href=\"/file/web/viewer/WebGL/data/sprites.css\">\n";
  html += "    <link rel=\"shortcut icon\" href=\"" + BasePath + "file?name=web/" + PageLayout() +
          "favicon.ico\" type=\"image/x-icon\" />\n";
  html += "    <meta content=\"text/html; charset=utf-8\" http-equiv=\"Content-Type\">\n";
  struct stat st {};
  // Checked anew on each call: when webgl.js exists, the loader starts from that source through
  // data-main, otherwise the built bundle is used. DataDir needs its trailing slash here, as the
  // path is simply joined.
  if (::stat((DataDir + "web/viewer/WebGL/webgl.js").c_str(), &st) == 0) {
    html +=
        "      <script data-main=\"/file/web/viewer/WebGL/webgl.js\" "
        "src=\"/file/web/viewer/WebGL/Require/require_c.js\"></script>\n";
  } else {
    // Plain scripts run in document order, so the loader is in place before the bundle starts.
    html += "      <script src=\"/file/web/viewer/WebGL/require.js\"></script>\n";
    html += "      <script src=\"/file/web/viewer/WebGL/webgl-build.js\"></script>\n";
  }
  for (const char* line :
       {"  </head>", "  <body>", "    <div id=\"page_wrapper\">", "      <div class=\"menu\" id=\"topmenu\">",
        "      </div>", "      <div class=\"menu\" id=\"leftmenu\">", "      </div>", "      <div id=\"main\">",
        "      </div>", "      <div class=\"menu\" id=\"rightmenu\">", "      </div>", "    </div>",
        "    <iframe id=downloaditem style=\"display:none;\">", "  </body>", "</html>"})
    html += std::string(line) + "\n";
  ResultString = html;
}

// Picks one stored file to stand for the series. Both outputs are cleared first, so an unknown
// series leaves them empty and the caller writes no image details. No access rules are applied
// here: pass only series that a search for this user has returned.
void TPacsViewerHtmlObject::GetSeriesSampleFile(const std::string& seriesUID, std::string& url,
                                                std::string& sopClassUID) {
  url.clear();
  sopClassUID.clear();
  auto rows = DB->SelectDatasets(
      "select se.urlpath||i.filename, i.dcm080016 FROM DICOMINSTAN i inner join DICOMSERIES se on (se.dcm20000E = "
      "i.dcm20000E) where se.dcm20000E = :1",
      {seriesUID}, kViewerMaxResults);
  if (!rows || rows->Count() == 0) return;
  const size_t n = rows->Count();
  // Takes the row about three tenths into the result instead of the first. Halves go to the even
  // number: 1 row gives index 0, 5 rows give 1.5 and so 2, 15 rows give 4.5 and so 4. The minimum
  // keeps the index within the rows.
  const size_t index = std::min(n - 1, static_cast<size_t>(RoundHalfEven(static_cast<double>(n) * 3 / 10)));
  const TBaseDataset& row = rows->GetItem(index);
  url = row.GetItem(0).HasValue ? row.GetItem(0).GetAsString() : "";
  sopClassUID = row.GetItem(1).HasValue ? row.GetItem(1).GetAsString() : "";
}

namespace {

// The value attribute of a tag element.
std::string ViewerTagValue(TDataElement& e, const std::string& nameTemplate, const TFormatSettings& fs) {
  // Only the first value of an element is shown. The element's class decides the format: names
  // follow the user's template, numbers and dates the format settings. An age (AS) such as "034Y"
  // is no point in time and is passed on as text. Classes not tested here, and elements without a
  // value, give "".
  if (e.GetCount() == 0) return "";
  if (dynamic_cast<TStringDataElement*>(&e))
    return e.GetVR() == VR_PN ? FormatPersonName(e.GetAsString(0), nameTemplate) : e.GetAsString(0);
  if (dynamic_cast<TIntegerDataElement*>(&e)) return e.GetAsString(0);
  if (dynamic_cast<TFloatDataElement*>(&e)) return FloatToStrEx(e.GetAsFloat(0), fs);
  if (dynamic_cast<TDateTimeDataElement*>(&e))
    return e.GetVR() == VR_AS ? e.GetAsString(0) : DateTimeToStrEx(e.GetAsDateTime(0), fs);
  return "";
}

void AddViewerTagElements(pugi::xml_node parent, TDicomDataset& ds, const std::string& nameTemplate,
                          const TFormatSettings& fs, const std::string& language) {
  // Elements without a value are written too, with an empty value attribute. The temporary strings
  // behind c_str() are fine because pugixml copies the text.
  for (int i = 0; i < ds.GetCount(); ++i) {
    TDataElement* e = ds.GetElement(i);
    pugi::xml_node tag = parent.append_child("tag");
    tag.append_attribute("id") = TagToHex(e->GetTag()).c_str();
    tag.append_attribute("value") = ViewerTagValue(*e, nameTemplate, fs).c_str();
    tag.append_attribute("desc") = TranslateText(DataDictionary().GetName(e->GetTag()), language).c_str();
  }
}

// A missing element and one without a value both give "", so callers cannot tell them apart.
std::string FirstText(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e != nullptr && e->GetCount() > 0 ? e->GetAsString(0) : "";
}

}  // namespace

// Searches at series level with the user's rules and writes one "serie" per hit. For images and
// videos a sample file is loaded as well, to report frame count and window presets, so each hit
// costs a further query and perhaps a file read. A null result list gives a document with just the
// root.
std::string TPacsViewerHtmlObject::BuildSeriesXml(const std::string& patientID, const std::string& studyUID,
                                                  const std::string& seriesUID) {
  TAjaxSeriesDataset identifier(patientID, studyUID, seriesUID);
  TFacadeDicomQueryDB queries(*DB);
  TDicomDBQuery query;
  auto list = query.FindDicom(queries, identifier, 0, qrlSeries, "", Session->UserID, Session->AccessRules,
                              FullRead(), kViewerMaxResults);
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("series");
  const std::string nameTemplate = Setting("global.personname");
  for (int i = 0; list && i < list->GetCount(); ++i) {
    TDicomDataset& ds = *list->GetItem(i);
    pugi::xml_node serie = root.append_child("serie");
    const std::string uid = FirstText(ds, tagSeriesInstanceUID);
    serie.append_attribute("id") = uid.c_str();
    std::string url, sopClass;
    GetSeriesSampleFile(uid, url, sopClass);
    const TMediaType media = sopClass.empty() ? mtNone : StorageMediaType(sopClass);
    if ((media == mtImage || media == mtVideo) && !url.empty()) {
      // The image pointer comes from this holder, so it may be used only within the holder's
      // scope. When no image can be had, frame count and presets are left out and the series is
      // still listed.
      TCachedImage cached(GlobalDataCache(), url);
      if (TDicomImage* image = cached.Image()) {
        serie.append_attribute("framecount") = image->NumberOfFrames;
        pugi::xml_node vois = serie.append_child("voilist");
        TDicomImageProcessor processor(*image);
        pugi::xml_node reset = vois.append_child("voi");
        reset.append_attribute("voitype") = "reset";
        reset.append_attribute("desc") = TranslateText("Reset", Language).c_str();
        // Read straight after construction, so these are the window values the processor starts
        // with for this image.
        reset.append_attribute("windowwidth") = processor.WindowWidth;
        reset.append_attribute("windowcenter") = processor.WindowCenter;
        const TDicomImageVOILUT& voi = image->VOILUT;
        // A second preset is offered only if the image has a window and at least two windows and
        // lookup tables together. With a lookup table the first window is taken, without one the
        // second: one window plus one table gives pair 0, two windows give pair 1, a single window
        // gives no entry. Without tables the condition ensures that two windows exist, so index 1
        // is valid.
        if (voi.WindowCount >= 1 && voi.WindowCount + voi.LUTCount >= 2) {
          const int pair = voi.LUTCount > 0 ? 0 : 1;
          const int64_t width = RoundHalfEven(voi.GetWindowWidth(pair));
          const int64_t center = RoundHalfEven(voi.GetWindowCenter(pair));
          pugi::xml_node wl = vois.append_child("voi");
          wl.append_attribute("voitype") = "wl";
          // The translated pattern is filled by replacing one "%d" after the other, width first:
          // 400 and 40 give "(400, 40)". A translation with fewer placeholders just loses a
          // number, which a printf call would not guarantee for other mistakes in the pattern.
          std::string desc = TranslateText("(%d, %d)", Language);
          for (int64_t v : {width, center}) {
            const size_t at = desc.find("%d");
            if (at != std::string::npos) desc.replace(at, 2, std::to_string(v));
          }
          wl.append_attribute("desc") = desc.c_str();
          wl.append_attribute("windowwidth") = static_cast<long long>(width);
          wl.append_attribute("windowcenter") = static_cast<long long>(center);
        }
      }
    }
    serie.append_attribute("mediatype") = kSeriesMediaNames[media];
    serie.append_attribute("count") = FirstText(ds, 0x00201209).c_str();
    AddViewerTagElements(serie, ds, nameTemplate, FormatSettings, Language);
  }
  return XmlText(doc);
}

// The instance UID counts only when patient, study and series are all missing; it is then replaced
// by the series that holds it. That lookup ignores access rules, but only the series search that
// follows decides what is shown.
void TPacsViewerHtmlObject::AjaxGetSeries() {
  std::string patientID = Param("patid"), studyUID = Param("studuid"), seriesUID = Param("seruid");
  const std::string instanceUID = Param("instuid");
  if (patientID.empty() && studyUID.empty() && seriesUID.empty() && !instanceUID.empty()) {
    auto row = DB->GetDatasetByField("DICOMINSTAN", "dcm080018", instanceUID);
    if (row && row->FieldByName("dcm20000E")) seriesUID = row->FieldByName("dcm20000E")->GetAsString();
  }
  // Without an identifier, or with an unknown instance UID, the answer stays an empty text/xml.
  // Returning here also keeps a query without any filter from running.
  AnswerXml("");
  if (patientID.empty() && studyUID.empty() && seriesUID.empty()) return;
  AnswerXml(BuildSeriesXml(patientID, studyUID, seriesUID));
}

// Searches the instances of one series with the user's rules. The caller must pass a series UID,
// as an empty one would not filter.
std::string TPacsViewerHtmlObject::BuildInstancesXml(const std::string& seriesUID) {
  TAjaxInstanceDataset identifier(seriesUID, "");
  TFacadeDicomQueryDB queries(*DB);
  TDicomDBQuery query;
  auto list = query.FindDicom(queries, identifier, 0, qrlObjectInstance, "", Session->UserID, Session->AccessRules,
                              FullRead(), kViewerMaxResults);
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("instances");
  if (list) {
    // The list is ordered by instance number before writing, so the page can rely on the order of
    // the elements.
    SortDatasetListByTag(tagInstanceNumber, *list, Language, true);
    const std::string nameTemplate = Setting("global.personname");
    for (int i = 0; i < list->GetCount(); ++i) {
      TDicomDataset& ds = *list->GetItem(i);
      pugi::xml_node instance = root.append_child("instance");
      instance.append_attribute("id") = FirstText(ds, tagSOPInstanceUID).c_str();
      const TMediaType media = StorageMediaType(FirstText(ds, tagSOPClassUID));
      if (media != mtNone) instance.append_attribute("mediatype") = kInstanceMediaNames[media];
      AddViewerTagElements(instance, ds, nameTemplate, FormatSettings, Language);
    }
  }
  return XmlText(doc);
}

void TPacsViewerHtmlObject::AjaxGetInstances() {
  const std::string seriesUID = Param("seruid");
  AnswerXml("");
  if (!seriesUID.empty()) AnswerXml(BuildInstancesXml(seriesUID));
}

// Finds a picture in one of three ways: test data by its UID prefix, the stored preview of a
// series, or a preview made from the instance file. If nothing is found, no answer is set and no
// error raised.
void TPacsViewerHtmlObject::AjaxGetSerPreview() {
  const std::string seriesUID = Param("seruid"), instanceUID = Param("instuid");
  if (seriesUID.empty() && instanceUID.empty()) return;
  // Test UIDs are served from the built-in list without touching the database. A series UID takes
  // precedence, so a test instance UID counts only when no series is given.
  if (StartsWith(seriesUID, "TESTSERIES") || (seriesUID.empty() && StartsWith(instanceUID, "TESTINSTANCE"))) {
    auto ds = !seriesUID.empty() ? TestDataList().GetDatasetBySeriesUID(seriesUID)
                                 : TestDataList().GetDatasetByInstanceUID(instanceUID);
    if (!ds) return;
    if (auto jpeg = TDicomImagePreview::BuildImagePreview(*ds, kViewerPreviewSize)) AnswerJpeg(std::move(jpeg));
    return;
  }
  TAjaxInstanceDataset identifier(seriesUID, instanceUID);
  TFacadeDicomQueryDB queries(*DB);
  TDicomDBQuery query;
  // This search applies the access rules, so the paths used below come from a row the user may
  // read.
  auto rows = query.FindDB(queries, identifier, qrGet, qrlObjectInstance, Session->UserID, Session->AccessRules,
                           FullRead(), kViewerMaxResults);
  if (!rows || rows->Count() == 0 || !StorageControler) return;
  const TBaseDataset& row = rows->GetItem(0);
  const std::string preview = RowFieldText(row, "preview");
  // The stored picture belongs to the series, so it is used only when no particular instance was
  // asked for. If the row names no ".jpg", the preview is made from the file of that first row.
  if (instanceUID.empty() && preview.find(".jpg") != std::string::npos) {
    auto in = StorageControler->GetFileStream(preview);
    if (!in) return;
    AnswerJpeg(ReadIntoHugeStream(*in, kViewerFileMemoryLimit));
    return;
  }
  auto in = StorageControler->GetFileStream(RowFieldText(row, "url"));
  if (!in) return;
  auto file = ReadIntoHugeStream(*in, kViewerFileMemoryLimit);
  if (auto jpeg = TDicomImagePreview::BuildPreview(*file, kViewerPreviewSize)) AnswerJpeg(std::move(jpeg));
}

// Only the stored preview of a series the user may read: the URL must be the
// preview of such a series.
void TPacsViewerHtmlObject::GetNewSeriesPreview() {
  const std::string url = Param("url");
  if (url.empty()) return;
  // The requested path is compared with the paths in the database and not opened directly. Several
  // series may match, so the loop goes on until one proves readable.
  auto owners = DB->SelectDatasets("select se.dcm20000E from DICOMSERIES se where se.urlpath||se.preview = :1",
                                   {url}, kViewerMaxResults);
  bool readable = false;
  for (size_t i = 0; owners && i < owners->Count() && !readable; ++i) {
    const TBaseDataset& owner = owners->GetItem(i);
    if (!owner.GetItem(0).HasValue) continue;
    TAjaxInstanceDataset identifier(owner.GetItem(0).GetAsString(), "");
    TFacadeDicomQueryDB queries(*DB);
    TDicomDBQuery query;
    // One row is enough, since a single readable instance shows that the user may see the series.
    auto rows = query.FindDB(queries, identifier, qrGet, qrlObjectInstance, Session->UserID, Session->AccessRules,
                             FullRead(), 1);
    readable = rows && rows->Count() > 0 && RowFieldText(rows->GetItem(0), "preview") == url;
  }
  std::unique_ptr<std::istream> in = readable && StorageControler ? StorageControler->GetFileStream(url) : nullptr;
  // A refused path, a missing file and absent storage all end in the same message, so the reply
  // does not reveal which it was.
  if (!in) throw std::runtime_error("Failed to get preview.");
  AnswerJpeg(ReadIntoHugeStream(*in, kViewerFileMemoryLimit));
}

// Anything not recognised as secret counts as public, so a new confidential setting needs one of
// the listed words in its name.
bool TPacsViewerHtmlObject::IsPublicSetting(const std::string& name) { return !IsSecretSettingName(name); }

// The empty prefix selects the session's settings without narrowing them. Each entry is split at
// its first "=", so "a=b=c" gives name "a" and value "b=c"; an entry without "=" becomes a name
// with an empty value.
std::string TPacsViewerHtmlObject::BuildSettingsXml() const {
  std::vector<std::string> items;
  if (Session) Session->Settings.GetItemsWithPrefix("", items);
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("settings");
  for (const std::string& entry : items) {
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (!IsPublicSetting(name)) continue;
    pugi::xml_node item = root.append_child("item");
    item.append_attribute("name") = name.c_str();
    item.append_attribute("value") = eq == std::string::npos ? "" : entry.substr(eq + 1).c_str();
  }
  return XmlText(doc);
}

void TPacsViewerHtmlObject::AjaxGetSettings() { AnswerXml(BuildSettingsXml()); }

// Reads the catalogue only: a text without a translation is answered as it is and
// never added (a browser must not be able to grow the catalogue).
void TPacsViewerHtmlObject::AjaxTranslate() {
  // A text such as "DCM20000D" is taken as a field name and replaced by the dictionary name of its
  // tag. A path with a dot or of other than eight digits names no single top-level tag and gives
  // an empty answer.
  std::string text = Param("translate");
  if (text.size() > 8 && StartsWith(text, "DCM")) {
    const std::string path = FieldNameToTagPath(text);
    text = path.find('.') != std::string::npos || path.size() != 8 ? "" : DataDictionary().GetName(HexToTag(path));
  }
  std::string translated = text;
  std::string found;
  // The found text counts only when the lookup reports tsOK; with an unknown language or any other
  // state the text goes back untranslated.
  if (TLanguage* language = Translator().FindLanguage(Language); language && !text.empty())
    if (language->Lookup(text, found) == tsOK) translated = found;
  ResultType = hrString;
  ContentType = "text/text";
  ResultString = translated;
}

// ---------------------------------------------------------------- OHIF host

TPacsViewerOHIFHtmlObject::TPacsViewerOHIFHtmlObject(TDynamicHtmlObject* parent) : TDynamicHtmlObject(parent) {
  Name = "viewer";
}

// This viewer has just its main page, so the XML and preview requests of the built-in one are
// answered with heNotFound.
THtmlObjectErrors TPacsViewerOHIFHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  if (!IsViewerMainFunction(functionName)) {
    ErrorMessage = "Function not found: " + functionName;
    return heNotFound;
  }
  try {
    ShowMain();
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TPacsViewerHtmlObject.ShowMain. Message: ") + e.what();
    return heException;
  }
}

// The page is read from disk on each call, so a replaced index.html shows without a restart. The
// slash is added if needed: "/data" and "/data/" lead to the same file.
void TPacsViewerOHIFHtmlObject::ShowMain() {
  std::string dir = DataDir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  ResultType = hrString;
  ContentType = "text/html";
  ResultString = ReadWholeFile(dir + "web/viewer/OHIFViewer" + "/" + "index.html");
}

// ---------------------------------------------------------------- registration

void RegisterPacsViewer() {
  PacsExtensions().RegisterChild("viewer", {}, [](TPacsHtmlObject& pacs) -> std::unique_ptr<THtmlObject> {
    // Chosen whenever the child page is created, so a changed setting takes effect with the next
    // one. Without a session or a value the OHIF page is used.
    const std::string choice = pacs.Session ? pacs.Session->Settings.GetValue("viewer.viewer") : "";
    if (IsWebGLViewer(choice)) return std::make_unique<TPacsViewerHtmlObject>(&pacs);
    return std::make_unique<TPacsViewerOHIFHtmlObject>(&pacs);
  });
}

}  // namespace vexo
