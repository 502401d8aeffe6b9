#pragma once
// The edits of the PACS pages, all behind "web_pacsadmin":
// - studies and series in three steps: "showeditstudy" / "showeditseries" (the form
//   from the row, the current values also as hidden old values), "askeditstudy" /
//   "askeditseries" (the confirmation with the changed attributes, or a message that
//   nothing changed) and "realeditstudy" / "realeditseries" (the row, then every
//   stored file of the study or series given the changed attributes as the row holds
//   them; each instance row gets the new file's size and hash). The rewrite is recorded
//   before the row is written (storage/StoredFileRewrites.h): when files are left the
//   message says the edit was saved, how many files are left and that the server
//   completes them at its next start; when the row was not written it says the edit
//   failed, and no record stays;
// - the patient page "pacspat" below "/pacs" ("edit", "confirm", "update"): the
//   patient form and save of the RIS page base with a confirmation step, rewriting
//   every stored file of the patient.
//
// Safe forms: a real edit without a UID is refused (an empty UID would match every
// instance the user may read); a study or series is edited only when the user's access
// rules let the user read every object of it, and the patient only when the rules
// let the user read the patient (the posted row id is read again on save); every
// object is reached, however many; the access log takes the patient from the stored
// rows; UIDs and values are escaped in questions and URL-encoded in links.
namespace vexo {

void RegisterPacsEditPages();
void UnregisterPacsEditPages();

}  // namespace vexo
