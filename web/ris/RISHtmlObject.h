#pragma once
// The base of every RIS page (and of the administration's worklist rule page). A
// RIS entity is a database row whose column "dicomdataset" holds a DICOM data set;
// a RIS page edits that data set in an HTML form. The base settles what the pages
// share:
// - per-page lists: key fields (select the row), required fields (bold, checked),
//   hidden fields ("name=value", written as hidden inputs and left out of the
//   visible fields), parent keys and carried fields (travel as hidden inputs);
// - the entity form page (ShowDatasetForm), the order form over three levels, the
//   read-only detail rows, the row a request names, the station script;
// - the form fields of a data set (AddDatasetFormFields, CreateFormField), named
//   by tag path: "00100010", value n "00321032.2", item fields "00400100_00400001",
//   item n "00400100.2_00400001", the code select of a code item its prefix
//   ("00321064_"), person-name components name + ".fn:1" .. ".su:3", ages
//   name + ".num" and name + ".ran";
// - reading posted fields back into a data set with the required-field and the
//   admission/step time checks;
// - forms over plain table rows (no data set).
//
// Safe forms: values are plain text and escaped where the form classes write them;
// captions and messages are markup and every value put into them is escaped when
// the text is formatted. The station script's data travels as JSON, never pasted
// into JavaScript literals.
//
// One page object per request on the worker thread that serves it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "web/BasicQueryHtmlObject.h"
#include "web/HtmlForms.h"

namespace vexo {

class TBaseDataset;
class TRepDataItem;
class TRISForm;

enum TActionType { etInsert = 0, etEdit = 1, etEditWithConfirm = 2 };

class TCommonRisHtmlObject : public TBasicQueryHtmlObject {
 public:
  explicit TCommonRisHtmlObject(TDynamicHtmlObject* parent);

  std::string CurrentFunction;
  std::vector<std::string> DisplayFields;    // "tag path=position|hide"
  std::vector<std::string> RequiredFields;   // form field names
  std::vector<std::string> HiddenFields;     // "name=value"
  std::string TableName;
  std::vector<std::string> KeyFields;        // tag paths or "id"
  std::vector<std::string> ParentKeyFields;  // tag paths, "SERVERPATID", "dcm..." columns
  std::vector<std::string> CarriedFields;    // tag paths, "SERVERPATID"

  // Remembers the function and writes the read entry of the access log; heUnknown.
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  virtual void PrepareDatasetForm(TDicomDataset& dataset, bool editing);
  // The input of one value; the caller adds it to a field set. Caption is markup.
  virtual std::unique_ptr<TBasicHtmlFormField> CreateFormField(const std::string& name, const std::string& caption,
                                                               const std::string& value, uint32_t tag);
  virtual std::string GetFormScript();

  // ---- request parameters ----
  // The request value; a value the page set with SetParam wins, a removed one is empty.
  std::string Param(const std::string& name) const;
  void SetParam(const std::string& name, const std::string& value);
  void RemoveParam(const std::string& name);
  // True when some parameter whose name begins with prefix holds a non-empty value.
  bool AnyParamWithPrefix(const std::string& prefix) const;

  void LoadDisplayFields(const std::string& entity);
  // Removes the elements named by HiddenFields and (0008,0005).
  void RemoveExcludedElements(TDicomDataset& dataset);

  // ---- data-set form fields ----
  void AddDatasetFormFields(TDicomDataset& dataset, const std::string& namePrefix, const std::string& keyPrefix,
                            bool fromDataset, THtmlFieldSet& fieldSet, uint32_t sequenceTag);

  // ---- read-back and validation ----
  void ReadDatasetFormFields(TDicomDataset& dataset, const std::string& prefix, std::string& errorText);
  void CheckRequiredFields(std::string& errorText);

  // ---- row forms ----
  void RemoveExcludedColumns(std::vector<TRepDataItem*>& columns);
  void AddRowFormFields(const std::vector<TRepDataItem*>& columns, bool fromRow, THtmlForm& form);
  std::string GetRowForm(const std::string& errorMessage, TBaseDataset& row, const std::string& title,
                         const std::string& action);

  // ---- the entity form ----
  std::string GetDatasetForm(const std::string& errorMessage, TDicomDataset& dataset, const std::string& title,
                             const std::string& action);
  void ShowDatasetForm(TActionType actionType, TDicomDataset& dataset, const std::string& repDbId,
                       const std::string& title, const std::string& errorMessage);
  // Null data sets are left out.
  std::string GetOrderForm(const std::string& errorMessage, TDicomDataset* imagingServiceRequest,
                           TDicomDataset* requestedProcedure, TDicomDataset* scheduledStep,
                           const std::string& action, const std::string& title);
  std::string RenderDatasetDetails(TDicomDataset& dataset, const std::string& prefix, uint32_t sequenceTag,
                                   int level, int& count);

  // ---- rows and the patient ----
  // The stored data set of the row the key fields name (nullptr when none); id gets
  // the row id; a non-empty column is replaced by that column's value of the row.
  std::unique_ptr<TDicomDataset> LoadRequestedDataset(std::string& id);
  std::unique_ptr<TDicomDataset> LoadRequestedDataset(std::string& id, std::string& column);
  std::string GetRequestPatientName();
  // "SERVERPATID=" + the URL-encoded request value; EBasicQueryHtml without one.
  std::string GetPatientParam() const;
  std::string GetDatasetPatientParam(TDicomDataset& dataset);
  std::string GetStationScript(const std::string& defaultAETitle, const std::string& defaultStationName,
                               const std::string& defaultModality);

  // The alert box put above a form with an error message (markup).
  static std::string AlertBox(const std::string& errorMessage);

 protected:
  // The hidden "name=value" lines of the key, parent key and carried fields;
  // dataset (may be null) gives a value the request lacks.
  void AddKeyHiddenFields(TDicomDataset* dataset);
  // The "risform" with action, heading, the "Save" button and one hidden input per
  // line of HiddenFields.
  std::unique_ptr<TRISForm> NewRisForm(const std::string& action, const std::string& title) const;
  // The person-name value posted for field name: groups joined by "=".
  std::string PostedPersonName(const std::string& name) const;
  // The page's database; EBasicQueryHtml without one.
  TDBInterface& Database() const;

 private:
  std::map<std::string, std::string> paramOverrides_;
  std::set<std::string> removedParams_;
};

// ---- plain routines ----
// Specific Character Set (0008,0005) := "ISO_IR 192", the set the RIS writes.
void SetRisCharset(TDicomDataset& dataset);
// The person name posted for the field name (inputs name + ".fn:" .. ".su:" + group
// number from 1): each group's components joined by "^", up to the first empty
// group, the groups joined by "=".
std::string JoinPostedPersonName(const std::function<std::string(const std::string&)>& param,
                                 const std::string& name);
// False when the admission lies after the discharge; a missing discharge date
// takes the admission date (written into the data set).
bool CheckVisitTimes(TDicomDataset& dataset);
// The same for the first item of (0040,0100): start date/time against end date/time.
bool CheckStepTimes(TDicomDataset& dataset);
// The row's columns (not owned) in the order of the display fields; hidden ones
// dropped when dropHidden; unlisted columns from index 3 on appended in row order.
std::vector<TRepDataItem*> OrderColumnsByDisplayFields(TBaseDataset& row, const std::vector<std::string>& displayFields,
                                                       bool dropHidden);
// The form field name of a column: the tag path for "dcm" columns, else the name.
std::string ColumnFieldName(const TRepDataItem& column);
// The dictionary name of a code sequence without "Code " and "Sequence", trimmed.
std::string RisSequenceCaption(uint32_t sequenceTag);
std::string RisRemoveAll(std::string text, const std::string& what);

}  // namespace vexo
