#pragma once
// The database editor below "admin/tools/dbedit": the list of tables, the rows of
// one table with forms to add, edit and delete a row (built from the table's
// columns and their value types), and a page that runs a typed-in query and shows
// its result. Every write goes through the database facade, so it is replicated
// and raises its database event like any other. Mounted by the tools page for
// administrators only; it tests no right itself.
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - only tables whose first columns are ID, HASH and LASTUPDATE are listed and
//   edited, and a table name is used only when it is one of the database's user
//   tables; any other name is refused;
// - tables whose rows carry a DICOM data set ("dicomdataset") are refused for edit,
//   save, the delete question and the delete itself, so a direct link changes none
//   of them;
// - secrets (the password hash and salt of an account, the outbound passcode row of
//   USERSETTINGS) show as "******" in the list, empty in the form, are left out of
//   the delete question and are never written: a posted value is ignored, and the
//   key of a passcode row is kept so its passcode never becomes an ordinary value;
// - a storage location (a FILESTORPATH row) that is added or given another path is
//   refused, with the storage manager's reason, where the storage manager would
//   refuse that path (StorageLocationError in StorageManager.h);
// - the custom query runs one statement beginning with SELECT or WITH in a
//   read-only transaction; data changes, EXECUTE and RETURNING are refused before it
//   runs, and so is a statement naming USERS or USERSETTINGS outside literals and
//   comments (their secrets could not be masked inside expressions); a database
//   error is shown escaped in the warning box. The statement then runs as the
//   database's query reader, which the engine lets read neither table, so a
//   statement the check misreads still reads no secret; the answer is bounded in
//   rows and in size (a long value is read only up to the bound), with a note when it
//   was cut; the statement runs at most the custom query's time limit, then the
//   engine cancels it and the page says so; it is cancelled at once when the client
//   closes its connection or the server stops;
// - a row of the identifier map (PATIENTIDMAP) that is added or changed gives its
//   patient no identifier (with its issuer) that another patient holds: refused with
//   the patient pages' "already in use" message; the merge tools join two patients;
// - rows of USERS keep the user page's rules (db/AccountRules.h): the main
//   administrator keeps its name, stays active and is not deleted (also not by a
//   direct link), and no account takes the name "admin" or a name in use;
// - while the query reader holds a way to a table with secrets (a right the opening
//   could not take back, or granted since), every custom query is refused with the
//   ways named, and the log tells it as an error;
// - every value shown is escaped and every value in a link URL-encoded.
//
// One page object per request on the worker thread that serves it.
#include <string>
#include <utility>
#include <vector>

#include "web/WebServer.h"

namespace vexo {

class TRepDataItem;
class TBaseDataset;

class TDBEditHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TDBEditHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override {}

  void ShowTables();
  void ShowDatasets();
  void EditDataset();
  void AskDeleteDataset();
  void DeleteDataset();
  void AddDataset();
  void SaveDataset();
  void ShowSqlQuery();

  // The table of the "datasets" request; lives for the request only.
  std::string CurrentTable;

 private:
  using TFormLines = std::vector<std::pair<std::string, std::string>>;
  // errorHtml: markup (escaped messages) shown above the form.
  void ShowDatasetForm(const std::string& errorHtml, const TFormLines& lines);
  void ShowTableNotEditable(const std::string& table);
  // The user table of that name as the database spells it when the editor may edit
  // it; "" otherwise.
  std::string EditableTable(const std::string& name);
  // As EditableTable; raises for a table the editor does not edit.
  std::string RequireEditableTable(const std::string& name);
  // Whether the table's first columns are ID, HASH and LASTUPDATE.
  bool HasSystemColumns(const std::string& table);
  // The text of a value in the forms and the delete question ("" for null and blobs).
  std::string ValueText(const TRepDataItem& item) const;
  // Sets the value from a form text by its type; raises when the text does not convert.
  void SetValueFromText(TRepDataItem& item, const std::string& text) const;
  std::string T(const std::string& text) const;
  std::string Param(const std::string& name) const;
  void Answer(const std::string& body);
  void RedirectToRows(const std::string& table);
};

// Why the editor does not run this custom query: a translatable message, or ""
// when it may run. Accepted is one statement that begins with SELECT or WITH and has
// outside its literals, quoted names and comments no INSERT, UPDATE, DELETE, MERGE,
// EXECUTE or RETURNING and no further statement, and names neither USERS nor
// USERSETTINGS (also not as a quoted name, whose trailing blanks the engine drops).
// A line comment ends at a carriage return or a line feed, as in the engine. An
// unterminated literal, quoted name or comment is refused.
std::string RefusedQueryReason(const std::string& sql);

// The time limit of a custom query in seconds ("Web/CustomQueryTimeout", set by the
// server program); a value not above 0 sets the default (kDefaultWebCustomQueryTimeout).
// Thread-safe.
void SetCustomQueryTimeLimit(int seconds);
int CustomQueryTimeLimit();

// Registers "dbedit" with the tools page.
void RegisterDBEditPage();

}  // namespace vexo
