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

#include "dicom/Stream.h"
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
  // number for messages, the line's messages to append to): 1 stored, 0 skipped,
  // -1 refused.
  using TLineStore = std::function<int(const std::vector<std::string>& fields, const std::string& groupID,
                                       const std::string& lineNumber, std::string& messages)>;
  // The upload's file read line by line, each record of expected fields handed to
  // store; the messages of the first kMaxNamedUploadLines lines that have any, the
  // count of the others, and the summary; empties the code-list cache when a file
  // came.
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
// The longest line of an upload that is read: longer ones are cut there and refused,
// so one line without a break cannot fill the memory.
constexpr size_t kMaxUploadLineLength = 8192;
// The lines of an upload named with their messages; the rest are only counted, so a
// file of many bad lines gives a short answer.
constexpr size_t kMaxNamedUploadLines = 100;

// The lines of an uploaded text, read one at a time from its stream (from the
// stream's start, in blocks, whatever the upload's size): a leading byte-order mark
// dropped, cut at CR LF, LF or CR; a break at the very end adds no line, two breaks
// in a row give an empty line. A line longer than maxLength keeps its first
// maxLength bytes and is marked cut. Reads the stream it was given only.
class TUploadLineReader {
 public:
  explicit TUploadLineReader(TStream& stream, size_t maxLength = kMaxUploadLineLength);
  // The next line without its break; false after the last one.
  bool Next(std::string& line);
  // Whether the line last given was cut.
  bool Cut() const { return cut_; }

 private:
  bool Fill();  // the next block into the buffer; false at the end of the stream

  TStream& stream_;
  const size_t maxLength_;
  std::vector<char> buffer_;
  size_t pos_ = 0, end_ = 0;
  bool started_ = false, cut_ = false;
};
// The ';'-separated fields of an upload line (quotes, blanks and empty fields as the
// upload files write them); no field for an empty or blank line.
std::vector<std::string> UploadFields(const std::string& line);

// Registers "contextgroups" with the tools page.
void RegisterContextGroupsPage();

}  // namespace vexo
