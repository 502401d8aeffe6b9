#pragma once
// The context groups page below "admin/tools/contextgroups": the groups (number and
// name), their coded items and their tag mappings, listed, edited and deleted, and
// the bulk upload of item and tag map files (';'-separated lines). Every change
// empties the code-list cache (ContentMappingResource) so readers load fresh lists.
// Mounted by the tools page for administrators only; it tests no right itself.
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - group numbers must be integers and are stored in plain decimal form, so "042"
//   and "42" are one group for the forms, the uploads and the joins on GROUPID;
// - uploaded tags are stored as the form stores them (eight upper-case hexadecimal
//   digits); a tag that is not eight hexadecimal digits is reported and skipped;
// - "realdelgroup" refuses a group that still has items or mappings, as the
//   question does, so a direct link leaves no orphaned rows;
// - every value shown is escaped and every value in a link URL-encoded.
//
// One page object per request on the worker thread that serves it.
#include <functional>
#include <string>
#include <vector>

#include "web/WebServer.h"

namespace vexo {

class TContextGroupsHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TContextGroupsHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override {}

  void ShowGroupList();
  void AddGroup();
  void EditGroup();
  void SaveGroup();
  void ConfirmDeleteGroup();
  void DeleteGroup();
  void ShowItemList();
  void AddItem();
  void EditItem();
  void SaveItem();
  void ConfirmDeleteItem();
  void DeleteItem();
  void ShowMapList();
  void AddMap();
  void EditMap();
  void SaveMap();
  void ConfirmDeleteMap();
  void DeleteMap();
  void UploadItems();
  void ImportItems();
  void UploadTagMap();
  void ImportTagMap();

  std::string GroupID;
  std::string GroupName;

 private:
  struct TItemValues {
    std::string designator, version, value, meaning, equivalent, tradeName;
  };
  // errorHtml: markup (escaped messages) shown above the form.
  void ShowGroupForm(const std::string& errorHtml);
  void ShowItemForm(const std::string& errorHtml, const TItemValues& values);
  void ShowMapForm(const std::string& errorHtml, const std::string& tag);
  void ShowUploadForm(const std::string& action, const std::string& title, const std::string& errorHtml,
                      const std::string& infoHtml);
  // Stores one record of an upload (its fields, the decimal group number, the line
  // number for messages, the messages to append to): 1 stored, 0 skipped, -1 refused.
  using TLineStore = std::function<int(const std::vector<std::string>& fields, const std::string& groupID,
                                       const std::string& lineNumber, std::string& messages)>;
  // The upload's file cut into records of expected fields, each handed to store;
  // the messages and the summary; empties the code-list cache when a file came.
  void ImportLines(size_t expected, size_t groupField, size_t requiredField, const TLineStore& store,
                   std::string& errors, std::string& info);
  // The group's items and mappings as counted before a group is deleted.
  void CountGroupRows(const std::string& id, int64_t& items, int64_t& maps);
  void Confirm(const std::string& table, const std::vector<std::pair<const char*, const char*>>& described,
               bool translateLast, const std::string& question, const std::string& yesPath,
               const std::string& noPath, const std::string& heading);
  void Redirect(const std::string& path);
  std::string T(const std::string& text) const;
  std::string Param(const std::string& name) const;
  void Answer(const std::string& body);
};

// The decimal form of an integer group number ("042" -> "42", " 7" -> "7"); false
// when the text is no integer of 32 bits.
bool NormalGroupID(const std::string& text, std::string& normal);
// The lines of an uploaded text: a leading byte-order mark dropped, cut at CR LF, LF
// or CR; a break at the very end adds no line.
std::vector<std::string> UploadLines(const std::string& text);
// The ';'-separated fields of an upload line (quotes, blanks and empty fields as the
// upload files write them); no field for an empty or blank line.
std::vector<std::string> UploadFields(const std::string& line);

// Registers "contextgroups" with the tools page.
void RegisterContextGroupsPage();

}  // namespace vexo
