#pragma once
// The base of every page that searches DICOM-shaped data and lists the results
// (PACS query pages, the patient portal, the patient tools, the RIS pages), so that
// a user meets the same search behaviour everywhere:
// - the search fields of a page come from the user's settings
//   (<page>.searchfields.1 .. 8, "hidden" or empty skips a slot);
// - typed values become a query identifier under fixed wildcard rules: person-name
//   components get a trailing "*" (unless "global.addwildcard" is "false"), a value
//   may not start with a wildcard, and a value with wildcards needs MinChars plain
//   characters;
// - the return keys come from the user's result-column settings ("pacs.result...");
// - one result is written as a line of labelled spans, and results are grouped by
//   patient or study.
//
// Markup contract: every text these methods return is HTML. Values taken from data
// sets pass DataElementToDisplayText (escaped); error texts carry the typed value
// escaped; GetDisplayValue receives and returns escaped text. The object reads no
// database itself and lives for one request on one thread.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dicom/DicomHelpers.h"
#include "dicom/FileDicomDataset.h"
#include "base/Exceptions.h"
#include "web/HtmlObject.h"

namespace vexo {

class TDataElement;
class TDicomDataset;
class TDatasetList;
class TAgeHtmlFormField;
class TCommonDCMPersonNameHtmlFormField;

VEXO_DECLARE_EXCEPTION(EBasicQueryHtml, EVexoException);

// The results of one patient or study: its data sets in result order and their
// distinct modalities in order of first appearance.
struct TResultGroup {
  TDatasetList Items;
  std::vector<std::string> Modalities;
};

class TBasicQueryHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TBasicQueryHtmlObject(TDynamicHtmlObject* parent);

  // Tag texts (8 hexadecimal digits) of the page's search fields in display order.
  std::vector<std::string> SearchFields;
  // The typed values: tag text, "=", value (00100010=Doe*); filled by the page.
  std::vector<std::string> SearchValues;

  // Appends the page's configured search fields (not cleared first; duplicates stay).
  void LoadSearchFields(const std::string& pageName);
  // The search form: one field per search field (person name, age, sex select or a
  // one-line input by the tag), the error message above them (markup), and one hidden
  // input per "name=value" line of hiddenFields. Raises EBasicQueryHtml.
  std::string GetSearchForm(const std::string& action, const std::string& errorMessage,
                            const std::vector<std::string>* hiddenFields);
  // Puts every line of SearchValues into dataset under the wildcard rules; problems
  // are appended to errorText ("<br>" between messages). True when errorText is
  // empty at the end (messages already there count).
  bool FillQueryDataset(TDicomDataset& dataset, std::string& errorText, int minChars);
  // The same rules for any list of "tag text=value" lines.
  bool FillQueryDatasetFrom(const std::vector<std::string>& lines, TDicomDataset& dataset, std::string& errorText,
                            int minChars);
  // The tags of the user's settings whose keys begin with "pacs." + name, sorted by
  // key as text; 0 for a value that is not 8 characters long.
  TDicomTagArray GetSettingTags(const std::string& name) const;
  // Empty return keys for the user's result and search columns; with knownOnly only
  // tags both the patient definition and the general study module hold.
  void AddResultKeys(TDicomDataset& dataset, bool knownOnly) const;
  // Escaped display text of value index of element; empty for nullptr.
  std::string GetElementDisplayText(TDataElement* element, int index) const;
  // One line of labelled values ("<span>Name: Text, </span>..."), the last comma a
  // full stop; empty when no tag has a value.
  std::string RenderResultFields(TDicomDataset& dataset, const TDicomTagArray& tags, bool bold, bool withTitle);
  std::string RenderResultFields(TDicomDataset& dataset, const std::vector<std::string>& tagTexts, bool bold,
                                 bool withTitle);
  // The patient identifiers (own id with issuer, then the other ids) as one span that
  // keeps its trailing ", ".
  std::string RenderPatientIDs(TDicomDataset& dataset, bool bold, bool withTitle) const;
  // Moves every data set of the patient of source's first one (server patient id and
  // patient name) to target, in source order; collects new modalities.
  void GroupResultsByPatient(TDatasetList& source, TDatasetList& target, std::vector<std::string>& modalities) const;
  // The same by Study Instance UID; stopAtOther moves only the leading run.
  void GroupResultsByStudy(TDatasetList& source, TDatasetList& target, std::vector<std::string>& modalities,
                           bool stopAtOther) const;
  // Moves every data set of source into one group per patient (same server patient
  // id and patient name) in a single pass: the groups in the order of their first
  // data sets, the data sets of a group in source order. A data set without a server
  // patient id belongs to the patient of the one before it; one with an id of its own
  // is never read with another's name.
  std::deque<TResultGroup> GroupAllResultsByPatient(TDatasetList& source) const;
  // The same by Study Instance UID (a data set without one joins the one before it).
  std::deque<TResultGroup> GroupAllResultsByStudy(TDatasetList& source) const;

  // The display text of a value (escaped text in, escaped text out); the base
  // returns it unchanged.
  virtual std::string GetDisplayValue(uint32_t tag, const std::string& value);

 protected:
  // The text in the page's language (the English text without a catalogue).
  std::string T(const std::string& text) const;
  // The user setting; empty without a session or key.
  std::string Setting(const std::string& key) const;
  // The translated dictionary name of the tag, escaped.
  std::string TagCaption(uint32_t tag) const;
  // Translated, escaped captions of the age units and of the name components.
  void TranslateAgeUnits(TAgeHtmlFormField& age) const;
  void TranslateNameCaptions(TCommonDCMPersonNameHtmlFormField& field) const;
  // A translated message with its "%s" replaced by the escaped value.
  std::string FormatWithValue(const std::string& message, const std::string& value) const;

 private:
  void GroupResults(TDatasetList& source, TDatasetList& target, std::vector<std::string>& modalities,
                    const std::vector<uint32_t>& keys, bool stopAtOther) const;
  // keys[0] identifies the group; the others are compared as well.
  std::deque<TResultGroup> GroupAllResults(TDatasetList& source, const std::vector<uint32_t>& keys) const;
};

}  // namespace vexo
