#pragma once
// What the PACS administration functions (delete, move) share: the right they
// need, the series a request names as the user's access rules show them, the
// confirmation box, the page and redirect answers, and the removal of a study row
// left without series.
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "web/pacs/PacsHtmlObject.h"

namespace vexo {

class TDBInterface;
class TDatasetList;
class TDicomDataset;
class TRepDataset;

// Every administration function of the PACS page needs this right.
inline const TPacsCondition kPacsAdminCondition{"web_pacsadmin"};

// How long a delete waits for the saves and the secondary move of a series, or for the
// saves of a study whose row it deletes (SeriesLocks, StudyLocks), before it gives that
// series up (logged; the page says the delete failed): 10 s. A test that holds a save at
// a step sets a wait that outlasts the save on a loaded machine. Thread-safe.
std::chrono::milliseconds PacsDeleteLockWait();
void SetPacsDeleteLockWait(std::chrono::milliseconds wait);

// The text in the page's language (the English text without a catalogue).
std::string PacsAdminText(const TPacsHtmlObject& page, const std::string& text);
// text with its first "%s" replaced by value.
std::string PacsAdminFormat(std::string text, const std::string& value);
// The first value of the element, "" without one.
std::string PacsAdminValue(const TDicomDataset& dataset, uint32_t tag);
// Replaces the values of the element (added when missing) by value.
void SetSingleValue(TDicomDataset& dataset, uint32_t tag, const std::string& value);
// The escaped display name of the first patient of the list, the translated
// "Unknown" (escaped) without one.
std::string PacsAdminPatientName(TPacsHtmlObject& page, TDatasetList& list);

// The series the request names as the user's access rules show them, by the first
// of "SERVERPATID" (only withPatient), "studuid", "seruid" that is set (patient,
// study, series); nullptr when none is set.
std::unique_ptr<TDatasetList> PacsVisibleSeries(TPacsHtmlObject& page, bool withPatient);

// What a walk over the series of a request has done.
struct TPacsSeriesWalk {
  std::set<std::string> Tried;       // series UIDs looked at (a visit may add more to skip)
  std::vector<std::string> Studies;  // the studies of the visited series, in order
  bool Any = false;                  // a series was visited
};
// Visits every series of the request (PacsVisibleSeries) the user can see, each
// once, with its query data set and its DICOMSERIES row. The query is repeated until
// it lists no series left untried, so no row cap leaves series behind. Stops when a
// visit returns false; then false. At the end the visited studies left without
// series rows are deleted (children first: the counting triggers need it).
bool WalkPacsSeries(TPacsHtmlObject& page, bool withPatient, TPacsSeriesWalk& walk,
                    const std::function<bool(TDicomDataset& series, TRepDataset& row)>& visit);

// Deletes the study row when no series row of the study is left, holding the study's
// lock (StudyLocks) exclusive, so that no save adds a series meanwhile; a study whose
// saves hold it longer than PacsDeleteLockWait() keeps its row (logged).
void DeletePacsStudyIfEmpty(TDBInterface& db, const std::string& studyUID);

// One button of a confirmation box: its target (markup, "&amp;" between
// parameters), its style class and its caption (plain text, escaped here).
struct TPacsAskButton {
  std::string Url, Style, Caption;
};
// The confirmation box: the title and the question are markup.
std::string PacsAskBox(const std::string& title, const std::string& question,
                       const std::vector<TPacsAskButton>& buttons);

// The page answer: build fills html, which becomes the main content; when build or
// the page fails the answer is the escaped message, a line feed and the html built.
void AnswerPacsPage(TDualMenuHtmlObject& page, const std::function<void(std::string& html)>& build);
// Redirect to the PACS main page: the percent-decoded "backurl" and the message,
// URL-encoded.
void RedirectPacsMessage(TPacsHtmlObject& page, const std::string& message);
// The answer to a job refused because another job (running: its description, see
// TKeyedJobs) holds the study or patient it would change: 409 Conflict, a page with the
// title, the failure message and the translated "%s is still running; nothing was
// changed. Try again once it has ended.", and a link back to the result list (backUrl,
// markup; AnswerPacsJobRunning: the request's "backurl").
void AnswerJobRunning(TDualMenuHtmlObject& page, const std::string& title, const std::string& failure,
                      const std::string& running, const std::string& backUrl);
void AnswerPacsJobRunning(TPacsHtmlObject& page, const std::string& title, const std::string& failure,
                          const std::string& running);

}  // namespace vexo
