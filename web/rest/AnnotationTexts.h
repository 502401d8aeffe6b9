#pragma once
// The corner texts of an image rendered for a user: which attribute stands in
// which corner line is the user's choice ("viewer.anno.common.pos.<corner>.<line>",
// each value a tag as eight hexadecimal digits); a modality's own choice
// ("viewer.anno.<MODALITY>.pos.<corner>.<line>") replaces the common one line by
// line. Each line reads "<translated attribute name>: <value>".
#include <string>
#include <vector>

namespace vexo {

class TDicomDataset;
class TSessionInfo;

// Appends "tl.0=<text>" entries to texts (callers pass an empty list): the common
// lines in corner and line order, the modality's lines replacing theirs or
// appended after them. The data set's texts are converted to UTF-8 in place
// first. Labels are translated into the session's language, or into language
// when the session has none. The texts are plain text: whoever writes them into
// a page, a JSON or XML answer or a picture escapes them there. Only top-level
// attributes are found.
void AddAnnotationTexts(TDicomDataset& dataset, const TSessionInfo& session, std::vector<std::string>& texts,
                        const std::string& language = "en");

}  // namespace vexo
