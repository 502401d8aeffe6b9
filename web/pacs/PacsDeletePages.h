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

// Moves the series folder (urlPath) into the store's DELETE area, then deletes the
// series' instance rows, its row and, withEmptiedStudy, its study's row when no other
// series row names the study, in one transaction: all of them or none. Without force
// the rows stay when the folder could not be moved. True when the rows were removed.
bool DeletePacsSeries(TPacsHtmlObject& page, const std::string& rowID, const std::string& seriesUID,
                      const std::string& urlPath, bool force, bool withEmptiedStudy = true);
// The rows part of it alone: the series' instance rows, its row (rowID) and,
// withEmptiedStudy, its study's row when no other series row names the study, in one
// transaction. True when they were removed; an exception passes on.
bool DeleteSeriesRows(TDBInterface& db, const std::string& rowID, const std::string& seriesUID,
                      bool withEmptiedStudy);

}  // namespace vexo
