#pragma once
// The send, burn and download jobs of the PACS pages. A session collects patients,
// studies and series into at most one job of each kind ("send", "burn", "download"
// followed by the session id), starts it, watches its progress and cancels it; a
// finished download job's zip is fetched once. The functions join the PACS page's
// function table, the "In ... Job" marks of the result lists and the job entries of
// its menu when the program registers them.
//
// Safe forms: the message of a redirect is URL-encoded, every value written into a
// page is escaped, and a download job logs the address the request came from.
#include <functional>

namespace vexo {

void RegisterPacsJobPages();
void UnregisterPacsJobPages();
// The pause of a cancel before its redirect (the job notices the flag meanwhile);
// nullptr restores the real sleep.
void SetPacsJobCancelPause(std::function<void(long ms)> pause);

}  // namespace vexo
