#pragma once
// Templates: data sets whose constructor fills them with empty elements, the
// attributes of one DICOM module, macro or composite object, of one RIS record
// or of one query. They serve as attribute structures (filters for
// dsaAddOnlyExistingElements, targets to fill, lists of attributes, membership
// tests through the process-wide instances below).
//
// Each sequence of a template gets exactly one item. A template includes another
// by merging it structure only (dsaStructureOnlyNoValues), which also takes over
// the merged template's ordering mode. Module templates keep ascending tag
// order; RIS definitions switch ordering off and keep the order of their lines.
#include <memory>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"

namespace vexo {

// The base of every template. A derived constructor adds its elements after the
// base constructor has run, so constructing any template class yields it fully
// populated; the caller owns it.
class TDefinedDicomDataset : public TDicomDataset {
 public:
  TDefinedDicomDataset() = default;

  // Adds empty elements of the tags to target (by its ordering mode); tags the
  // dictionary does not know add nothing.
  static void AddTagsTo(TDicomDataset& target, std::initializer_list<uint32_t> tags);
  // Adds the sequence to target with item as its one item; returns the item.
  static TDicomDataset* AddSequenceTo(TDicomDataset& target, uint32_t tag, std::unique_ptr<TDicomDataset> item);
  // Merges a fresh T into target, structure only (T is freed at once).
  template <class T>
  static void MergeInto(TDicomDataset& target) {
    T source;
    target.Assign(source, dsaStructureOnlyNoValues);
  }

 protected:
  void AddTags(std::initializer_list<uint32_t> tags) { AddTagsTo(*this, tags); }
  TDicomDataset* AddSequence(uint32_t tag, std::unique_ptr<TDicomDataset> item) {
    return AddSequenceTo(*this, tag, std::move(item));
  }
  template <class T>
  void Merge() {
    MergeInto<T>(*this);
  }
};

// A new empty item holding empty elements of the tags.
std::unique_ptr<TDicomDataset> NewItem(std::initializer_list<uint32_t> tags = {});
// A new item that is a fresh T, with further empty elements of the tags.
template <class T>
std::unique_ptr<TDicomDataset> NewItemOf(std::initializer_list<uint32_t> tags = {}) {
  auto item = std::make_unique<T>();
  TDefinedDicomDataset::AddTagsTo(*item, tags);
  return item;
}

// Adds the elements that the lines describe: each line names one tag as
// "(gggg,eeee)"; the number of '>' characters in the line gives its depth (0 for
// the data set, 1 for the item of the last sequence of depth 0, and so on). A
// sequence (and a tag the dictionary does not know) gets one new item, filled
// from the deeper lines that follow. Lines whose tag text is malformed add
// nothing; a line deeper than its place allows ends the build. Depth stops at
// 20: a sequence there keeps an empty item and a deeper line ends the build.
void BuildDatasetFromTagList(const std::vector<std::string>& lines, TDicomDataset& dataset);

// Item counts of sequences in RIS records, as "TAG=value" lines: "1" one item,
// "-1" any number. Sequences not listed take the dictionary's multiplicity.
class TSequenceValueMulti {
 public:
  TSequenceValueMulti();
  std::vector<std::string> Lines;
  // Index of the line named name (hex tag, case-insensitive), -1 when absent.
  int IndexOfName(const std::string& name) const;
  // The value of that line, "" when absent.
  std::string Value(const std::string& name) const;
};

class TRISPatientDefDataset;
class TRISVisitDefDataset;
class TRISServiceEpisodeDefDataset;
class TRISImgServRequestDefDataset;
class TRISRequestProcDefDataset;
class TRISSchedProcStepDefDataset;
class TDICOMGeneralStudyModule;

// The process-wide instances: built on first use (the start-up code calls
// InitTemplateInstances before any server thread starts) and read-only after.
void InitTemplateInstances();
const TRISPatientDefDataset& RISPatientDefinition();
const TRISVisitDefDataset& RISVisitDefinition();
const TRISServiceEpisodeDefDataset& RISServiceEpisodeDefinition();
const TRISImgServRequestDefDataset& RISImgServRequestDefinition();
const TRISRequestProcDefDataset& RISRequestProcDefinition();
const TRISSchedProcStepDefDataset& RISSchedProcStepDefinition();
const TSequenceValueMulti& SequenceValueMulti();
const TDICOMGeneralStudyModule& GeneralStudyModuleTemplate();

}  // namespace vexo
