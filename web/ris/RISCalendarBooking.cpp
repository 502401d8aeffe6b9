// Booking from a free slot of the worklist calendar, once the patient is known:
// the choice of the kind of entry (a complete new order, a procedure and step
// under one of the patient's requests, a step under one of its procedures), the
// prefilled form of each kind and its insert.
//
// Safe forms: the parent an entry is booked under (request or procedure) must
// exist and belong to the patient the booking names, else nothing is shown or
// written; identifiers in links are URL-encoded; "backurl" is followed only as a
// relative path of this server. The smaller kinds carry the patient through
// their forms so that the insert knows whose order it extends.
#include <cmath>
#include <functional>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/RISDefinitions.h"
#include "dicom/Uid.h"
#include "base/DateTime.h"
#include "session/SessionInfo.h"
#include "web/HttpUtils.h"
#include "web/ris/RISUtils.h"
#include "web/ris/RISCalendarPages.h"
#include "web/ris/RISOrderPages.h"
#include "web/ris/RISWorklistEntry.h"

namespace vexo {

namespace {

// The six step fields every booking form requires.
const std::vector<std::string> kBookingStepFields = {"00400100_00400001", "00400100_00400002",
                                                     "00400100_00400003", "00400100_00080060",
                                                     "00400100_00400006", "00400100_00400007"};

// A missing path and an element without values both give an empty string, so callers need just one
// test with empty(). Of several values the first counts.
std::string BookingValue(TDicomDataset& dataset, const char* path) {
  TDataElement* element = FindElementByPath(dataset, path);
  return element && element->GetCount() > 0 ? element->GetAsString(0) : "";
}

// A path that the dataset does not hold is skipped without an error, so a default never adds an
// element to a form.
void BookingAddString(TDicomDataset& dataset, const char* path, const std::string& value) {
  if (TDataElement* element = FindElementByPath(dataset, path)) element->AddString(value);
}

// "all" is the calendar's choice for no restriction. It counts like an empty value here, otherwise
// a step would be booked for a physician or station called "all".
bool BookingFilterOn(const std::string& value) { return !value.empty() && value != "all"; }

// One entry of the type choice: title and fields (markup), the booking link and its caption (text).
std::string BookingEntryHtml(const char* level, const std::string& title, const std::string& fields,
                             const std::string& link, const std::string& caption) {
  // Title, fields and link go in as they are. Callers must escape text, URL-encode values in the
  // link and join its parameters with "&amp;"; the caption alone is escaped here.
  return std::string("<div class=\"") + level + "\">\n<strong>" + title + " </strong>\n<div class=\"description\">\n" +
         fields + "\n</div>\n<div class=\"links\">\n<a href=\"" + link + "\">" + HtmlEscape(caption) +
         "</a>\n</div>\n</div>\n";
}

}  // namespace

// One row of the table in BookingKind. The form and the insert of a kind read the same row, so
// their levels, field lists and parent check agree. The two flags say which levels are newly
// created; a level that is not created must already exist as a parent.
struct TRISMWLCalHtmlObject::TBookingKind {
  bool request, procedure;  // the step is part of every kind
  // AddBookingFields appends these four to the page's KeyFields, ParentKeyFields, RequiredFields
  // and CarriedFields.
  std::vector<std::string> keys, parents, required, carried;
  // Holds one %s, which AnswerBookingForm fills with the patient's name.
  const char* title;
  // The function the form posts to. It must be one of the names in the table of
  // CallCommonFunction, or the insert is not reached.
  const char* action;
  // The identifiers generated for the insert, by request value name.
  std::vector<std::pair<const char*, std::function<std::string()>>> generated;
};

// The index must be 0 for a complete order, 1 for a procedure with a step, or 2 for a step alone.
// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const TRISMWLCalHtmlObject::TBookingKind& TRISMWLCalHtmlObject::BookingKind(int index) {
  // Takes the list by value and returns it with the six step fields at its end: the complete order
  // requires 2 + 6 = 8 fields, a procedure with a step 1 + 6 = 7.
  auto withSteps = [](std::vector<std::string> names) {
    names.insert(names.end(), kBookingStepFields.begin(), kBookingStepFields.end());
    return names;
  };
  auto patientID = [] { return CreatePatientID(); };
  // What counts as parent differs by row. A complete order hangs directly under the patient, so
  // SERVERPATID is its parent key. The smaller kinds hang under an accession number, and the
  // patient is merely carried along for the check in CheckBookingParent.
  static const TBookingKind kinds[] = {
      {true,
       true,
       {"00080050", "00401001", "00400100_00400009"},
       {"SERVERPATID"},
       withSteps({"00402004", "00321060"}),
       {"00080051", "00400026", "00400027", "00380014", "0020000D"},
       "Add Complete Worklist Item for Patient %s",
       "insertcompletemwl",
       {{"00080050", CreateNumericID}, {"00401001", patientID}, {"0020000D", CreateUID},
        {"00400100_00400009", patientID}}},
      {false,
       true,
       {"00401001"},
       {"00080050"},
       withSteps({"00321060"}),
       {"0020000D", "00400100_00400009", "SERVERPATID"},
       "Add requested procedure and scheduled procedure step for patient %s",
       "insertrpandsps",
       {{"00401001", patientID}, {"0020000D", CreateUID}, {"00400100_00400009", patientID}}},
      {false,
       false,
       {"00400100_00400009"},
       {"00401001", "00080050"},
       kBookingStepFields,
       {"SERVERPATID"},
       "Add scheduled procedure step for Patient %s",
       "insertsps",
       {{"00400100_00400009", patientID}}},
  };
  return kinds[index];
}

// Tries the booking functions first and leaves other names to the base class. Each name needs an
// entry here, and the inserts must match the action of their kind.
bool TRISMWLCalHtmlObject::CallCommonFunction(const std::string& functionName, bool writer) {
  static const std::pair<const char*, void (TRISMWLCalHtmlObject::*)()> booking[] = {
      {"addappointselecttype", &TRISMWLCalHtmlObject::ShowSelectType},
      {"addappointaddfullmwl", &TRISMWLCalHtmlObject::ShowCompleteEntryForm},
      {"insertcompletemwl", &TRISMWLCalHtmlObject::InsertCompleteEntry},
      {"addappointaddrpandsps", &TRISMWLCalHtmlObject::ShowProcedureAndStepForm},
      {"insertrpandsps", &TRISMWLCalHtmlObject::InsertProcedureAndStep},
      {"addappointaddsps", &TRISMWLCalHtmlObject::ShowStepForm},
      {"insertsps", &TRISMWLCalHtmlObject::InsertStep},
  };
  // Without the writer flag the booking names are not looked up at all and reach the base class
  // like unknown ones.
  if (writer)
    for (const auto& [name, function] : booking)
      if (functionName == name) {
        (this->*function)();
        return true;
      }
  return TRISBaseCalanderHtmlObject::CallCommonFunction(functionName, writer);
}

std::string TRISMWLCalHtmlObject::GetFormScript() { return GetStationScript("", "", ""); }

// Adds physician and station to the slot's values. Request and procedure may be null for kinds
// that do not create these levels, and without a step there is nothing to add here.
void TRISMWLCalHtmlObject::ApplyAppointmentDefaults(TDicomDataset* request, TDicomDataset* procedure,
                                                    TDicomDataset* step) {
  TRISBaseCalanderHtmlObject::ApplyAppointmentDefaults(request, procedure, step);
  if (!step) return;
  // The request's values only: the filter settings of the calendar do not book.
  const std::string physician = Param("physician"), station = Param("modality");
  if (BookingFilterOn(physician)) BookingAddString(*step, "00400100_00400006", physician);
  if (!BookingFilterOn(station)) return;
  // Written before the account is looked up, so a station without an account still appears in the
  // form. Its modality and station name then stay empty.
  BookingAddString(*step, "00400100_00400001", station);
  // The station's AE title is the key of its account, which supplies the modality and the readable
  // station name.
  if (auto user = Database().GetDatasetByField("users", "aetitle", station)) {
    BookingAddString(*step, "00400100_00080060", RowFieldText(*user, "modality"));
    BookingAddString(*step, "00400100_00400010", RowFieldText(*user, "realname"));
  }
}

// ---------------------------------------------------------------- the type choice

void TRISMWLCalHtmlObject::ShowSelectType() {
  SetFocusFirstField(true);
  std::string body;
  // Without a patient the body stays empty and the page is answered without heading or links,
  // since each kind of booking needs the patient.
  if (!Param("SERVERPATID").empty()) {
    // Patient and slot travel in the link, so the form that opens next can be prefilled without
    // the calendar. "&amp;" is used because the link stands in an href attribute.
    const std::string link = "addappointaddfullmwl?" + GetPatientParam() + "&amp;" + GetAppointmentParams();
    // Sorted by issue date and then time, both descending, so the newest request stands on top.
    auto requests = FindRisOrderRows<TDicomDBImgServReqFind>(Database(), {{tagServerPatID, Param("SERVERPATID")}},
                                                             "isr.dcm402004 desc, isr.dcm402005 desc");
    body = "<h2>" + FormatWithValue("Add appointment for %s", GetRequestPatientName()) + "</h2>\n<a href=\"" + link +
           "\">" + HtmlEscape(T("Add Complete Worklist Item")) + "</a>\n";
    // No result and an empty result are treated alike: the link for a complete order remains the
    // one choice.
    if (requests && requests->GetCount() > 0) body += GetRequestListHtml(*requests);
  }
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(body);
  try {
    ResultString = BuildPage();
  } catch (const std::exception&) {
    // If the page around it cannot be built, the bare body is the answer, so the links can still
    // be used.
    ResultString = body;
  }
}

// A request without an accession number gets its block too, with a message in place of the link.
std::string TRISMWLCalHtmlObject::GetRequestListHtml(TDatasetList& list) {
  std::string html;
  for (int i = 0; i < list.GetCount(); ++i)
    html += "<div class=\"detaillistblock\">\n" + GetRequestHtml(*list.GetItem(i)) + "</div>\n";
  return html;
}

// Builds the entry of one request, followed by the entries of its procedures, so the nesting on
// the page follows the order's levels.
std::string TRISMWLCalHtmlObject::GetRequestHtml(TDicomDataset& request) {
  std::string title = GetElementDisplayText(request.FindElement(tagIssueDateOfImagingServiceRequest), 0);
  // A request without an issue date is headed by the translated word "Date". It is escaped here
  // because BookingEntryHtml takes the title as markup.
  if (title.empty()) title = HtmlEscape(T("Date"));
  const std::string fields = RenderResultFields(
      request,
      TDicomTagArray{tagIssueTimeOfImagingServiceRequest, tagImagingServiceRequestComments, tagRequestingPhysician,
                     tagReferringPhysicianName},
      true, false);
  const std::string acc = BookingValue(request, "00080050");
  // The accession number is what both the link and the search for procedures go by. Without it
  // neither is possible, so the entry ends with this message.
  if (acc.empty()) return "<div class=\"level0\">\n" + HtmlEscape(T("No valid accession number.")) + "\n</div>\n";
  // Encoding keeps special characters inside the value: "A&1" becomes "A%261", where a bare "&"
  // would start a new parameter.
  const std::string link = "addappointaddrpandsps?00080050=" + UrlEncode(acc) + "&amp;" + GetPatientParam() +
                           "&amp;" + GetAppointmentParams();
  std::string html =
      BookingEntryHtml("level0", title, fields, link, T("Add appointment to this Imaging Service Request"));
  // The procedure table keeps no study date: the latest changed procedure first.
  auto procedures =
      FindRisOrderRows<TDicomDBReqProcedureFind>(Database(), {{tagAccessionNumber, acc}}, "rp.lastupdate desc");
  if (procedures) html += GetProcedureListHtml(*procedures);
  return html;
}

std::string TRISMWLCalHtmlObject::GetProcedureListHtml(TDatasetList& list) {
  std::string html;
  for (int i = 0; i < list.GetCount(); ++i) html += GetProcedureHtml(*list.GetItem(i));
  return html;
}

// Works like GetRequestHtml one level down; the link leads to the form for a step under this
// procedure.
std::string TRISMWLCalHtmlObject::GetProcedureHtml(TDicomDataset& procedure) {
  std::string title = GetElementDisplayText(procedure.FindElement(tagStudyDate), 0);
  if (title.empty()) title = HtmlEscape(T("Date"));
  const std::string fields = RenderResultFields(
      procedure,
      TDicomTagArray{tagStudyTime, tagRequestedProcedureDescription, tagReasonForTheRequestedProcedure,
                     tagRequestedProcedurePriority},
      true, false);
  const std::string rp = BookingValue(procedure, "00401001");
  // A step refers to its procedure by this ID, so without it no link is offered.
  if (rp.empty()) return "<div class=\"level1\">\n" + HtmlEscape(T("No valid requested procedure id.")) + "\n</div>\n";
  // The accession number goes along with the procedure ID because CheckBookingParent looks the
  // procedure up by both.
  const std::string link = "addappointaddsps?00401001=" + UrlEncode(rp) + "&amp;00080050=" +
                           UrlEncode(BookingValue(procedure, "00080050")) + "&amp;" + GetPatientParam() + "&amp;" +
                           GetAppointmentParams();
  return BookingEntryHtml("level1", title, fields, link, T("Add appointment to this requested procedure"));
}

// ---------------------------------------------------------------- forms and inserts

void TRISMWLCalHtmlObject::ShowCompleteEntryForm() { ShowBookingForm(BookingKind(0)); }
void TRISMWLCalHtmlObject::ShowProcedureAndStepForm() { ShowBookingForm(BookingKind(1)); }
void TRISMWLCalHtmlObject::ShowStepForm() { ShowBookingForm(BookingKind(2)); }
// Each insert uses the same index as the form that posts to it, so the posted fields meet the
// lists and checks they were shown with.
void TRISMWLCalHtmlObject::InsertCompleteEntry() { InsertBooking(BookingKind(0)); }
void TRISMWLCalHtmlObject::InsertProcedureAndStep() { InsertBooking(BookingKind(1)); }
void TRISMWLCalHtmlObject::InsertStep() { InsertBooking(BookingKind(2)); }

// Appends to the page's lists and keeps what they already hold. Call it once per request, or the
// fields are listed twice.
void TRISMWLCalHtmlObject::AddBookingFields(const TBookingKind& kind) {
  auto append = [](std::vector<std::string>& list, const std::vector<std::string>& names) {
    list.insert(list.end(), names.begin(), names.end());
  };
  append(KeyFields, kind.keys);
  append(ParentKeyFields, kind.parents);
  append(RequiredFields, kind.required);
  append(CarriedFields, kind.carried);
}

// Returns quietly when the parent is in order and raises EBasicQueryHtml otherwise. Both the form
// and the insert call it, because the identifiers arrive anew with each request and the posted
// ones need not be those the form showed.
void TRISMWLCalHtmlObject::CheckBookingParent(const TBookingKind& kind) {
  TDBInterface& db = Database();
  const std::string patient = Param("SERVERPATID");
  GetPatientParam();  // raises without a patient
  // The request the entry goes under: the patient's own, by its accession number.
  std::string acc;
  if (kind.request) {
    // A complete order brings its own request, so the patient's row is the one thing that must
    // exist.
    if (!db.GetDatasetByID("patients", patient)) throw EBasicQueryHtml("The patient " + patient + " does not exist.");
    return;
  }
  if (kind.procedure) {
    acc = Param("00080050");
  } else {
    // The procedure's ID is unique only within its order, which the request names.
    const std::string rp = Param("00401001");
    // A link may name the procedure without its order. The accession number found here is stored
    // back into the parameters, where the form and the insert read it afterwards.
    acc = ProcedureOrderAccession(db, rp, Param("00080050"));
    SetParam("00080050", acc);
    auto procedure = rp.empty() || acc.empty()
                         ? nullptr
                         : db.GetDatasetByFields("requesproced", {"dcm401001", "dcm080050"}, {rp, acc});
    if (!procedure) throw EBasicQueryHtml("The requested procedure " + rp + " does not exist.");
  }
  auto request = acc.empty() ? nullptr : db.GetDatasetByField("imagservrequ", "dcm080050", acc);
  // A request of another patient is refused with the same message as one that does not exist.
  if (!request || RowFieldText(*request, "serverpatid") != patient)
    throw EBasicQueryHtml("The patient " + patient + " has no imaging service request " + acc + ".");
}

// Serves both the first display, with an empty errorText, and the return of a refused post.
// Request and procedure are null where the kind does not create them.
void TRISMWLCalHtmlObject::AnswerBookingForm(const TBookingKind& kind, const std::string& errorText,
                                             TDicomDataset* request, TDicomDataset* procedure, TDicomDataset* step) {
  AnswerOrderForm(*this, errorText, {request, procedure, step}, kind.action,
                  FormatWithValue(kind.title, GetRequestPatientName()));
}

void TRISMWLCalHtmlObject::ShowBookingForm(const TBookingKind& kind) {
  SetFocusFirstField(true);
  // Comes before any field is prepared, so a wrong parent ends in an error and not in a form.
  CheckBookingParent(kind);
  TRISImgServRequestDefDataset request;
  TRISRequestProcDefDataset procedure;
  TRISSchedProcStepDefDataset step;
  // A null pointer stands for a level this kind does not create; the calls below get the same
  // pointers.
  TDicomDataset* requestLevel = kind.request ? &request : nullptr;
  TDicomDataset* procedureLevel = kind.procedure ? &procedure : nullptr;
  ApplyAppointmentDefaults(requestLevel, procedureLevel, &step);
  AddBookingFields(kind);
  if (requestLevel) {
    // After the slot's values: the form shows today and now only without them.
    const TDateTime now = Now();
    for (const char* path : {"00402004", "00402005"})
      if (TDataElement* element = FindElementByPath(request, path)) element->AddDateTime(now);
  }
  AnswerBookingForm(kind, "", requestLevel, procedureLevel, &step);
}

// Identifiers are set first, then the parent is checked, then the post is read. Rows are written
// only when reading gave no error text; otherwise the form comes back and the function ends there.
void TRISMWLCalHtmlObject::InsertBooking(const TBookingKind& kind) {
  const std::string backUrl = Param("backurl");
  AddBookingFields(kind);
  // Generated on every attempt, replacing whatever was posted.
  for (const auto& [name, generate] : kind.generated) SetParam(name, generate());
  // Unlike the generated identifiers, a posted filler order number is kept; one is drawn just when
  // the field is empty.
  if (kind.request && Param("00402017").empty()) SetParam("00402017", CreatePatientID());
  // Must follow the generation: for a complete order the posted accession number is already
  // replaced by now. The smaller kinds generate none, so here the posted one is tested against the
  // patient.
  CheckBookingParent(kind);

  TRISImgServRequestDefDataset request;
  TRISRequestProcDefDataset procedure;
  TRISSchedProcStepDefDataset step;
  const TOrderLevels levels{kind.request ? &request : nullptr, kind.procedure ? &procedure : nullptr, &step};
  // Fills the datasets from the posted fields. The text passed in is the message for a step whose
  // end is not after its start.
  const std::string errorText = ReadPostedOrder(
      *this, levels, HtmlEscape(T("Scheduled Prodecure end is not after Scheduled Procedure start.")));
  if (!errorText.empty()) {
    // The slot's values are added after the posted ones have been read, and the form returns with
    // the slot's hidden fields for the next attempt.
    ApplyAppointmentDefaults(levels.request, levels.procedure, levels.step);
    AnswerBookingForm(kind, errorText, levels.request, levels.procedure, levels.step);
    return;
  }
  const std::string patient = Param("SERVERPATID");
  // The patient is passed only with a new request; the smaller kinds extend a request that already
  // belongs to one. The accession number is either the generated one or the one checked above.
  WriteOrderRows(Database(), levels, kind.request ? patient : "", Param("00080050"));
  // Follows the write, so a write that raises leaves no create entry in the access log.
  AccessLog().Log(Session ? Session->UserID : "", Session ? Session->IPAddress : "", patient, "", "ris", Name,
                  atCreate);
  const std::string safe = SafeBackUrl(backUrl);
  ResultType = hrRedirect;
  // SafeBackUrl gives an empty string for a target that is not followed, and the browser then goes
  // to the calendar's own start page.
  RedirectUrl = BasePath + (safe.empty() ? "ris/" + Name + "/" : safe);
}

}  // namespace vexo
