#pragma once
// The delete of the PACS pages: a confirmation box ("askdelete") for all studies of
// a patient, one study or one series, then the removal ("realdelete") of the series
// folders into the store's DELETE area and of their rows, children first (instances,
// series, then a study left without series), since the counting triggers of the
// parents miscount a parent deleted before its rows. Each series goes with its rows
// (and the study it empties) in one transaction, so a failure or a stop between two
// rows leaves the series whole; a request for many series goes series by series.
// Both need "web_pacsadmin".
//
// A delete and the other writers of a study meet as follows. Each series goes holding its
// series lock exclusive: the saves of the series that have begun and a move of it to the
// secondary storage location end first, and the delete then takes the folder that the
// series row names at that moment; saves that come meanwhile wait for it and then make
// the series (and the study) anew. A delete is a job of each study it reaches, and a
// delete of all studies of a patient a job of the patient too (StudyJobs); it takes all
// of them before it deletes anything: while an edit or a move to another patient holds
// one, it deletes nothing and answers 409 Conflict naming that job.
//
// Safe forms: only series the user's access rules let the user read are deleted
// (a study keeps its row while series the user cannot see remain); every series of
// the request is reached, whatever its count, by repeating the query until nothing
// visible is left; the access log takes the patient from the stored rows, not from
// a request parameter; UIDs are escaped in the question and URL-encoded in links.
#include <string>

namespace vexo {

class TDBInterface;
class TPacsHtmlObject;

void RegisterPacsDeletePages();
void UnregisterPacsDeletePages();

// Holding the series' lock (SeriesLocks) exclusive, so that no save of the series and no
// move of it to another storage location runs meanwhile: reads the series row (rowID)
// again, moves the folder it names into the store's DELETE area, then deletes the
// series' instance rows, its row and, withEmptiedStudy, its study's row when no other
// series row names the study, in one transaction: all of them or none. Without force
// the rows stay when the folder could not be moved. True when the rows were removed (or
// were gone already); false too when the series was held by another for longer than
// PacsDeleteLockWait(), with nothing changed.
bool DeletePacsSeries(TPacsHtmlObject& page, const std::string& rowID, const std::string& seriesUID, bool force,
                      bool withEmptiedStudy = true);
// The same, for a caller that holds the series' lock exclusive already.
bool DeleteHeldPacsSeries(TPacsHtmlObject& page, const std::string& rowID, const std::string& seriesUID, bool force,
                          bool withEmptiedStudy = true);
// The rows part of it alone: the series' instance rows, its row (rowID) and,
// withEmptiedStudy, its study's row when no other series row names the study (asked
// holding the study's lock, StudyLocks, exclusive; a study held by its saves for longer
// than PacsDeleteLockWait() keeps its row), in one transaction. The caller holds the
// series' lock exclusive, or nothing else runs. True when they were removed; an
// exception passes on.
bool DeleteSeriesRows(TDBInterface& db, const std::string& rowID, const std::string& seriesUID,
                      bool withEmptiedStudy);

}  // namespace vexo
