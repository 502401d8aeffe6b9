// The patient search of the RIS: the search form over the user's search fields,
// the number found and the patients found with their links.
#include <memory>

#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/DataDictionary.h"
#include "dicom/DatasetArrange.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/PersonName.h"
#include "session/SessionInfo.h"
#include "web/HttpUtils.h"
#include "web/ris/ExtendedRisHtmlObject.h"

namespace vexo {

// Runs the whole search request in one pass: parameters become "tag=value" entries in
// SearchValues, these fill the query, and the page is built last. Exception texts are collected in
// a string and put above the form, so a failed query still leaves the user a form to correct.
void TExtendedRisHtmlObject::ShowPatientSearch() {
  SetFocusFirstField(true);
  std::string exceptions;
  try {
    for (const std::string& tagText : SearchFields) {
      std::string value;
      const TValueRep vr = DataDictionary().GetVR(HexToTag(tagText));
      // Names and ages arrive split over several form fields and are joined first. A name with the
      // tag 00100010 is read from "00100010.fn:1", "00100010.gn:1" and so on.
      if (vr == VR_PN) {
        value = JoinPersonName(Param(tagText + ".fn:1"), Param(tagText + ".gn:1"), Param(tagText + ".mn:1"),
                               Param(tagText + ".pr:1"), Param(tagText + ".su:1"));
      } else if (vr == VR_AS) {
        // The unit alone is no search value, because the list box may send it with an empty
        // number. "45" and "Y" give "45Y".
        if (!Param(tagText + ".num").empty()) value = Param(tagText + ".num") + Param(tagText + ".ran");
      } else {
        value = Param(tagText);
      }
      // Blank fields are left out, so an empty form adds nothing to SearchValues and does not set
      // off a query.
      if (!value.empty()) SearchValues.push_back(tagText + "=" + value);
    }
  } catch (const std::exception& e) {
    exceptions += "<h2>Exception: FQueryValues" + HtmlEscape(e.what()) + "</h2>\n";
  }

  std::string errorText;
  std::unique_ptr<TDatasetList> found;
  if (!SearchValues.empty()) {
    try {
      TFacadeDicomQueryDB queries(Database());
      TDicomDBPatientsFind find(queries);
      find.AddRowID = true;
      auto identifier = find.CreateEmptyIdentifier();
      // When the values cannot be turned into a query, found stays null: the form shows errorText,
      // the count is 0 and no list is written.
      if (FillQueryDataset(*identifier, errorText, 1)) found = find.FindDicom(*identifier);
    } catch (const std::exception& e) {
      found.reset();
      exceptions += "<h2>Exception: FindDicom" + HtmlEscape(e.what()) + "</h2>\n";
    }
  }
  const int count = found ? found->GetCount() : 0;

  if (!Param("backurl").empty()) HiddenFields.push_back("backurl=" + Param("backurl"));
  for (const std::string& name : CarriedFields) HiddenFields.push_back(name + "=" + Param(name));

  ResultType = hrString;
  ContentType = "text/html";
  std::string body = exceptions;
  body += "<h2>" + HtmlEscape(T("Select Or Add New Patient.")) + "</h2>\n";
  body += GetSearchForm("query", errorText, &HiddenFields);
  std::string status = HtmlEscape(T("%d patient(s) found"));
  // The number goes in after escaping, as digits need none: with 3 hits the text becomes "3
  // patient(s) found". A translation without "%d" is shown unchanged.
  if (size_t at = status.find("%d"); at != std::string::npos) status.replace(at, 2, std::to_string(count));
  body += "<div class=\"searchstatus\">" + status + "</div>\n";
  if (found) body += GetPatientListHtml(*found);
  AddBodyMain(body);
  ResultString = BuildPage();
}

std::string TExtendedRisHtmlObject::GetPatientListHtml(TDatasetList& list) {
  SortDatasetListByTag(tagPatientName, list, Language, true);
  std::string html = "<div class=\"searchresults\">\n";
  for (int i = 0; i < list.GetCount(); ++i) {
    TDicomDataset& dataset = *list.GetItem(i);
    // The address is encoded as a whole because it travels as the value of one parameter; its own
    // "?" and "=" must not be read as parts of the outer link.
    const std::string backUrl = UrlEncode("ris/" + Name + "/details?" + GetDatasetPatientParam(dataset));
    html += RenderResultItem(dataset, backUrl);
  }
  html += "</div>\n";
  return html;
}

// backUrl must already be URL-encoded. The links to "details" and "edit" are relative to the page
// being shown, while those to visits, episodes and orders start at the site root.
std::string TExtendedRisHtmlObject::RenderResultItem(TDicomDataset& dataset, const std::string& backUrl) {
  const std::string key = GetDatasetPatientParam(dataset);
  const std::string name = GetElementDisplayText(dataset.FindElement(tagPatientName), 0);
  const std::string description =
      RenderResultFields(dataset, TDicomTagArray{tagPatientBirthDate, tagPatientSex}, true, false);
  const std::string details = "details?" + key;
  const std::string back = "&amp;backurl=" + backUrl;
  std::string html = "<div class=\"detaillistblock\">\n<div class=\"level0\">\n";
  html += "<a href=\"" + details + "\">" + name + "</a> \n";
  html += "<div class=\"description\">\n" + description + "\n</div>\n";
  html += "<div class=\"links\">\n";
  html += "<a href=\"" + details + "\">" + HtmlEscape(T("Details")) + "</a> \n";
  // Without a session or the right "ris_writeto" the entry keeps just its two links to the
  // details.
  if (Session && Session->HasRight("ris_writeto")) {
    html += "<a href=\"edit?" + key + back + "\">" + HtmlEscape(T("Edit")) + "</a> \n";
    html += "<a href=\"/ris/visit/add?" + key + back + "\">" + HtmlEscape(T("New visit")) + "</a>\n";
    html += "<a href=\"/ris/servepis/add?" + key + back + "\">" + HtmlEscape(T("New service episode")) + "</a>\n";
    html += "<a href=\"/ris/imgserreq/addfullmwl?" + key + back + "\">" + HtmlEscape(T("New complete worklist item")) +
            "</a>\n";
  }
  html += "</div>\n</div>\n</div>\n";
  return html;
}

}  // namespace vexo
