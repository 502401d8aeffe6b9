/*
 * Turns the configuration file and database tables into one XML text and puts such a text back. On
 * the way out, BuildBackup loads the configuration, strips its secret attributes and appends the
 * rows of the tables that BackupTableNames picks. On the way in, ParseBackup fills a document,
 * KeepCurrentSecrets refills secrets from a current configuration, and RestoreTables matches rows
 * by id and collects them into a single write set. Both directions rely on the same form:
 * upper-case table elements, lower-case column attributes and Base64 values, so a change to one
 * side needs the same change to the other.
 */
#include "web/admin/AdminBackup.h"

#include <set>
#include <sstream>
#include <unordered_map>

#include "db/DBInterface.h"
#include "db/DicomQueryDB.h"
#include "db/SecretColumns.h"
#include "base/Crypto.h"
#include "base/FileUtils.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// A substring test in any letter case: "DBPassword" and "passwordFile" both match. Stripping and
// refilling share it, so what the one removes the other looks for.
bool IsSecretAttribute(const std::string& name) { return LowerCase(name).find("password") != std::string::npos; }

void AppendRows(TDBInterface& db, pugi::xml_node tables, const std::string& table) {
  pugi::xml_node element = tables.append_child(table.c_str());
  // The limit is the largest 32-bit int, so in effect there is none. A shorter read would drop
  // rows from the backup, and a restore deletes the rows a backup lacks.
  auto rows = db.GetDatasetsOfTable(table, 2147483647);
  for (size_t r = 0; r < rows->Count(); ++r) {
    const TBaseDataset& row = rows->GetItem(r);
    // A secret row is left out whole; RestoreTables uses the same test so that it does not delete
    // such a row for being absent.
    if (IsSecretRow(table, row)) continue;
    pugi::xml_node ds = element.append_child("Dataset");
    for (size_t c = 0; c < row.Count(); ++c) {
      const TRepDataItem& item = row.GetItem(c);
      const std::string column = LowerCase(item.Name);
      if (IsSecretColumn(table, column)) continue;
      // A null and an empty text both become an empty attribute, which the restore passes over
      // without setting the column. Base64 also carries control characters that XML could not
      // hold.
      ds.append_attribute(column.c_str()) = item.HasValue ? Base64Encode(item.GetAsString()).c_str() : "";
    }
  }
}

// The path of element names from root down to node, for looking it up elsewhere.
std::vector<std::string> ElementPath(pugi::xml_node node, const pugi::xml_node& root) {
  std::vector<std::string> path;
  // Inserting at the front turns the climb into root-first order: for root/a/b the result is {"a",
  // "b"}, and for root itself it is empty.
  for (; node && node != root; node = node.parent()) path.insert(path.begin(), node.name());
  return path;
}

}  // namespace

const std::vector<std::string>& ConfigBackupTables() {
  static const std::vector<std::string> tables = {
      "USERS",          "USERGROUPS",     "USERNOTIFY",     "USERDATA",       "USERSETTINGS",
      "ROUTING",        "ROLES",          "RIGHTS",         "RELUSERSGROUPS", "RELROLESRIGHTS",
      "RELROLESPACSACCESSRULES", "PACSQUERYSHORTCUTS", "PACSACCESSRULES", "FILESTORPATH", "WORKLISTRULE"};
  return tables;
}

std::vector<std::string> BackupTableNames(TDBInterface& db, bool full) {
  if (!full) return ConfigBackupTables();
  std::vector<std::string> out;
  auto names = db.GetTableNames();
  for (size_t i = 0; i < names->Count(); ++i) {
    // RestoreTables trims and upper-cases names in the same way; otherwise it would not find the
    // elements written under these names.
    std::string name = UpperCase(Trim(names->GetItem(i).GetItem(0).GetAsString()));
    if (!name.empty() && name.find("SYS_") == std::string::npos) out.push_back(name);
  }
  return out;
}

std::string BuildBackup(TDBInterface& db, const std::string& configFile, bool full) {
  pugi::xml_document doc;
  if (!configFile.empty() && FileExists(configFile)) doc.load_file(configFile.c_str());
  if (!doc.document_element()) doc.append_child("CONFIG");
  // This must run before the rows are added: it walks the whole tree and would also remove row
  // attributes whose column name contains "password".
  StripConfigSecrets(doc.document_element());
  pugi::xml_node tables = doc.document_element().append_child("DBTables");
  for (const auto& table : BackupTableNames(db, full)) AppendRows(db, tables, table);
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default | pugi::format_write_bom * 0, pugi::encoding_utf8);
  return out.str();
}

bool ParseBackup(const std::string& text, pugi::xml_document& doc, std::string& error) {
  // The size is checked before any parsing, so an oversized text costs no parser memory. A text of
  // exactly the limit passes.
  if (text.size() > kMaxBackupSize) {
    error = "The backup is larger than " + std::to_string(kMaxBackupSize) + " bytes.";
    return false;
  }
  // Without parse_doctype the document type declaration is skipped, and pugixml
  // never loads external entities nor expands declared ones.
  pugi::xml_parse_result result =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  if (!result) {
    error = result.description();
    return false;
  }
  if (!doc.document_element()) {
    error = "No root element";
    return false;
  }
  return true;
}

void StripConfigSecrets(pugi::xml_node root) {
  if (root.type() != pugi::node_element) return;
  for (pugi::xml_attribute a = root.first_attribute(); a;) {
    // The successor is fetched first, because a removed attribute can no longer lead to the next
    // one.
    pugi::xml_attribute next = a.next_attribute();
    if (IsSecretAttribute(a.name())) root.remove_attribute(a);
    a = next;
  }
  for (pugi::xml_node child : root.children()) StripConfigSecrets(child);
}

void KeepCurrentSecrets(pugi::xml_node restored, const pugi::xml_node& current) {
  struct TWalker : pugi::xml_tree_walker {
    pugi::xml_node restoredRoot, currentRoot;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element) return true;
      for (pugi::xml_attribute a : node.attributes()) {
        if (!IsSecretAttribute(a.name()) || !*a.value()) continue;
        pugi::xml_node target = restoredRoot;
        for (const auto& name : ElementPath(node, currentRoot)) {
          pugi::xml_node child = target.child(name.c_str());
          target = child ? child : target.append_child(name.c_str());
        }
        pugi::xml_attribute have = target.attribute(a.name());
        if (!have) have = target.append_attribute(a.name());
        // A secret that the restored document does carry wins; the current value fills only a
        // missing or empty one.
        if (!*have.value()) have = a.value();
      }
      return true;
    }
  } walker;
  walker.restoredRoot = restored;
  walker.currentRoot = current;
  // The tree walker visits the nodes below its start but not the start itself, so the root's own
  // attributes are handled here.
  for (pugi::xml_attribute a : current.attributes())
    if (IsSecretAttribute(a.name()) && *a.value() && !*restored.attribute(a.name()).value()) {
      pugi::xml_attribute have = restored.attribute(a.name());
      if (!have) have = restored.append_attribute(a.name());
      have = a.value();
    }
  pugi::xml_node start = current;
  start.traverse(walker);
}

TRestoreResult RestoreTables(TDBInterface& db, const pugi::xml_node& dbTables) {
  TRestoreResult result;
  TDBWriteSet set;
  int written = 0, deleted = 0;
  auto names = db.GetTableNames();
  for (size_t t = 0; t < names->Count(); ++t) {
    const std::string table = UpperCase(Trim(names->GetItem(t).GetItem(0).GetAsString()));
    if (table.empty() || table.find("SYS_") != std::string::npos) continue;
    pugi::xml_node element = dbTables.child(table.c_str());
    // A table that the backup lacks, or holds without rows, is left as it is rather than emptied.
    if (!element || !element.first_child()) continue;

    // The current rows by id: those the backup lacks go, the others are updated.
    auto current = db.GetDatasetsOfTable(table, 2147483647);
    // The map points into the rows of "current", which must therefore outlive it. The first column
    // is taken as the id.
    std::unordered_map<std::string, const TBaseDataset*> byID;
    for (size_t r = 0; r < current->Count(); ++r)
      byID[current->GetItem(r).GetItem(0).GetAsString()] = &current->GetItem(r);

    std::set<std::string> restoredIDs;
    for (pugi::xml_node ds = element.first_child(); ds; ds = ds.next_sibling()) {
      if (ds.type() != pugi::node_element) continue;
      auto row = db.CreateDataset(table);
      if (!row) break;
      const std::string id = Base64Decode(ds.attribute("id").value());
      auto existing = byID.find(id);
      bool ok = !id.empty();
      try {
        for (size_t c = 0; c < row->Count(); ++c) {
          TRepDataItem& item = row->GetItem(c);
          const std::string column = LowerCase(item.Name);
          pugi::xml_attribute a = ds.attribute(column.c_str());
          if (!a && IsSecretColumn(table, column) && existing != byID.end()) {
            // The backup holds no secret: the current one stays.
            TRepDataItem* now = existing->second->FieldByName(column);
            if (now && now->HasValue) item.SetAsString(now->GetAsString());
            continue;
          }
          if (!a || !*a.value()) continue;
          const std::string value = Base64Decode(a.value());
          // A text its column cannot hold would refuse the whole write: it is named here.
          if (item.DataType == ftString && !TextFitsColumn(value, item.Length)) ok = false;
          item.SetAsString(value);
        }
      } catch (const std::exception&) {
        ok = false;
      }
      if (!id.empty()) restoredIDs.insert(id);
      if (!ok) {
        result.Refused.push_back(table + " " + id);
        continue;
      }
      if (existing != byID.end())
        set.Update(table, std::move(row));
      else
        set.Insert(table, std::move(row), /*keepID=*/true);
      ++written;
    }
    // Whatever the backup did not name is queued for deletion. With current ids 1, 2, 3 and backup
    // ids 2, 4, row 2 is updated, 4 inserted, and 1 and 3 deleted.
    for (auto& [id, row] : byID) {
      if (restoredIDs.count(id) || IsSecretRow(table, *row)) continue;
      set.Delete(table, id);
      ++deleted;
    }
  }
  // Up to here rows were only collected. The counts are copied after a successful write, so a
  // failed restore reports zero for both.
  if (!result.Refused.empty() || !db.Write(set)) return result;
  result.Restored = true;
  result.Written = written;
  result.Deleted = deleted;
  return result;
}

}  // namespace vexo
