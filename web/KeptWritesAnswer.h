#pragma once
// How a web request answers when its writes were kept here while a replication peer
// cannot be reached (db/KeptWrites.h): the write counts as done, and the requester
// learns that the peer gets it when it is back.
#include <string>

namespace vexo {

class TDynamicHtmlObject;

// The note every page of such a request shows above its content (the page frame,
// TDualMenuHtmlObject::BuildPage, adds it); "" while the calling thread's request kept
// nothing.
std::string KeptWritesNoteHtml(const std::string& language);

// After the request's dispatch, with the number of its writes kept here (nothing when
// 0): a Warning in the log naming the request (method, path, user). A page whose save
// answers with a redirect (its saved answer) answers instead its page with the saved
// message, the note and a link on to where the redirect led. REST answers carry the
// note themselves (web/rest/RESTComunication.h); other answers keep their form.
void AnswerKeptWrites(TDynamicHtmlObject& root, int keptWrites, const std::string& method, const std::string& path,
                      const std::string& user, bool restRequest);

}  // namespace vexo
