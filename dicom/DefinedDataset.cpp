/*
 * Builds data sets of empty elements, from tag lists given in code or from lines of text, and
 * holds the process-wide templates. Text lines pass through a recursive fill in which all depths
 * share one position in the line list. A small text table maps sequence tags to item counts. The
 * shared instances sit in one static object that the first access builds as a whole; later calls
 * only hand out references to it.
 */
#include "dicom/DefinedDataset.h"

#include <algorithm>

#include "dicom/DicomHelpers.h"
#include "dicom/ModuleTemplates.h"
#include "dicom/RISDefinitions.h"
#include "dicom/SequenceElement.h"
#include "base/StrUtils.h"

namespace vexo {

void TDefinedDicomDataset::AddTagsTo(TDicomDataset& target, std::initializer_list<uint32_t> tags) {
  for (uint32_t tag : tags) target.AddNewElement(tag);
}

TDicomDataset* TDefinedDicomDataset::AddSequenceTo(TDicomDataset& target, uint32_t tag,
                                                   std::unique_ptr<TDicomDataset> item) {
  TDataElement* seq = target.AddNewElement(tag);
  // Without an element the item still belongs to the unique_ptr and is freed on return.
  if (seq == nullptr) return nullptr;
  // The pointer is taken before release hands the item to the sequence; the caller may go on
  // filling it but must not delete it.
  TDicomDataset* raw = item.get();
  seq->AddItem(item.release());
  return raw;
}

std::unique_ptr<TDicomDataset> NewItem(std::initializer_list<uint32_t> tags) {
  auto item = std::make_unique<TDicomDataset>();
  TDefinedDicomDataset::AddTagsTo(*item, tags);
  return item;
}

namespace {

constexpr int kMaxTagListDepth = 20;

// The tag text of a line: after the first '(', without the comma between group
// and element, up to the first ')'.
std::string TagTextOfLine(const std::string& line) {
  const size_t open = line.find('(');
  if (open == std::string::npos) return std::string();
  std::string rest = line.substr(open + 1);
  // The separator is removed by position, so the group needs four digits: "0010,0020)" becomes
  // "00100020)" and, cut at the bracket, "00100020".
  if (rest.size() > 4) rest.erase(4, 1);
  const size_t close = rest.find(')');
  if (close != std::string::npos) rest.resize(close);
  return rest;
}

// Since next is passed by reference, a level resumes where the deeper one stopped. With depths 0,
// 1, 0 and a sequence first, the inner call takes the second line and returns at the third, which
// the outer loop then adds.
void FillFromTagList(const std::vector<std::string>& lines, size_t& next, TDicomDataset& dataset, int depth) {
  if (depth > kMaxTagListDepth) return;
  while (next < lines.size()) {
    const std::string& line = lines[next];
    // The line is left unconsumed. A shallower one is picked up by the level it belongs to; a
    // deeper one fits no caller either, so every level returns and the remaining lines are
    // ignored.
    if (std::count(line.begin(), line.end(), '>') != depth) return;
    std::unique_ptr<TDataElement> element = CreateElementFromHex(TagTextOfLine(line));
    // Advancing before the null test keeps a malformed line from being read forever, and lets the
    // recursion start after the sequence's own line.
    ++next;
    if (!element) continue;
    TDataElement* added = dataset.AddElement(std::move(element));
    if (auto* seq = dynamic_cast<TSequenceDataElement*>(added)) {
      auto* item = new TDicomDataset();
      seq->AddItem(item);
      FillFromTagList(lines, next, *item, depth + 1);
    }
  }
}

}  // namespace

void BuildDatasetFromTagList(const std::vector<std::string>& lines, TDicomDataset& dataset) {
  size_t next = 0;
  FillFromTagList(lines, next, dataset, 0);
}

// The two lists must not share a tag: IndexOfName returns the first match, so a second line for it
// would have no effect.
TSequenceValueMulti::TSequenceValueMulti() {
  static const char* const kOne[] = {"00400036", "00400039", "0040003A", "00100102", "00102202", "00080082",
                                     "00380014", "00380064", "00080096", "00401101", "00321031", "00321034",
                                     "00080051", "00400026", "00400027", "00321064", "00081110", "00400100",
                                     "00081199", "004008EA", "0040A043", "0040A168", "0040000B", "00400513",
                                     "00400518", "00500012", "00400562", "0040059A"};
  static const char* const kAny[] = {"00101002", "00100050", "00100101", "00102293", "00380100", "0040A170",
                                     "00380502", "00081084", "0040100A", "00401011", "00400008", "00400440",
                                     "00400441", "00400500", "00400515", "00400520", "00400560", "00082228",
                                     "00082230", "00400610", "00400612", "00400620"};
  for (const char* tag : kOne) Lines.push_back(std::string(tag) + "=1");
  for (const char* tag : kAny) Lines.push_back(std::string(tag) + "=-1");
}

int TSequenceValueMulti::IndexOfName(const std::string& name) const {
  for (size_t i = 0; i < Lines.size(); ++i) {
    const size_t eq = Lines[i].find('=');
    if (SameText(std::string_view(Lines[i]).substr(0, eq), name)) return static_cast<int>(i);
  }
  return -1;
}

std::string TSequenceValueMulti::Value(const std::string& name) const {
  const int index = IndexOfName(name);
  if (index < 0) return std::string();
  const std::string& line = Lines[static_cast<size_t>(index)];
  return line.substr(line.find('=') + 1);
}

namespace {

struct TTemplateInstances {
  TRISPatientDefDataset Patient;
  TRISVisitDefDataset Visit;
  TRISServiceEpisodeDefDataset ServiceEpisode;
  TRISImgServRequestDefDataset ImgServRequest;
  TRISRequestProcDefDataset RequestProc;
  TRISSchedProcStepDefDataset SchedProcStep;
  TSequenceValueMulti SequenceMulti;
  TDICOMGeneralStudyModule GeneralStudy;
};

const TTemplateInstances& Instances() {
  // A local static is initialised once even when several threads arrive together. The constructors
  // of the members must not call the accessors below, because entering this initialisation again
  // from within is undefined behaviour.
  static const TTemplateInstances instances;
  return instances;
}

}  // namespace

void InitTemplateInstances() { Instances(); }
const TRISPatientDefDataset& RISPatientDefinition() { return Instances().Patient; }
const TRISVisitDefDataset& RISVisitDefinition() { return Instances().Visit; }
const TRISServiceEpisodeDefDataset& RISServiceEpisodeDefinition() { return Instances().ServiceEpisode; }
const TRISImgServRequestDefDataset& RISImgServRequestDefinition() { return Instances().ImgServRequest; }
const TRISRequestProcDefDataset& RISRequestProcDefinition() { return Instances().RequestProc; }
const TRISSchedProcStepDefDataset& RISSchedProcStepDefinition() { return Instances().SchedProcStep; }
const TSequenceValueMulti& SequenceValueMulti() { return Instances().SequenceMulti; }
const TDICOMGeneralStudyModule& GeneralStudyModuleTemplate() { return Instances().GeneralStudy; }

}  // namespace vexo
