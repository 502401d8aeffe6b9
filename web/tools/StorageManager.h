#pragma once
// The storage manager below "admin/tools/storage": the storage locations
// (FILESTORPATH) with the free space of each, the form that adds a location or
// renames one and changes its type, the prompt to restart the server so that the
// disk file store picks a change up, and the pages of the integrity check
// (IntegrityCheck.h). Mounted by the tools page for administrators only; it tests
// no right itself.
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - a new location must be an absolute directory that exists and passes
//   CheckStorageLocation (storage/FileStorePaths.h): no system folder, nothing that
//   is, holds or lies inside the data folder, the database's folder or another
//   location; folders are compared resolved, so "X/../X", "X" and "X/" or a link to
//   X are one folder and one folder never gets two path identifiers. Locations
//   recorded before are not checked again when they are edited;
// - "prim" and "second" are refused whenever another row already has that type;
// - an "id" that matches no row writes nothing; values too long for their columns
//   are refused;
// - "message" is escaped when shown and URL-encoded in the restart's redirect.
//
// One page object per request on the worker thread that serves it.
#include <string>

#include "web/WebServer.h"

namespace vexo {

class TStorageManagerHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TStorageManagerHtmlObject(TDynamicHtmlObject* parent);

  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override {}

  void ShowList();
  void ShowEditForm();
  void InsertStorage();
  void Restart();
  // errorHtml: markup (escaped messages) shown above the form.
  void ShowForm(const std::string& errorHtml, const std::string& name, const std::string& path,
                const std::string& storageType);

  std::string T(const std::string& text) const;
  std::string Param(const std::string& name) const;
  // The framed page with body as its main content.
  void Answer(const std::string& body);
};

// "%d%% ( %.0n GB / %.0n GB )" of a location's space (decimal gigabytes);
// "Storage unaccessable" when free is -1.
std::string FreeSpaceText(int64_t freeBytes, int64_t totalBytes, char thousandSeparator, const std::string& language);

// Why path cannot become a storage location of this server (CheckStorageLocation with
// the page's data folder, the database's and the configuration's folders from the
// settings, and every recorded location but the row ownID), translated for the page
// and HTML-escaped; "" when it can. Every tools road that records a location's path
// asks this.
std::string StorageLocationError(const THtmlObject& page, const std::string& path, const std::string& ownID);

// Registers "storage" and "showtestmaxfiles" with the tools page.
void RegisterStorageToolPages();

}  // namespace vexo
