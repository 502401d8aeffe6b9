/*
 * Reads the layout of a Firebird database into memory, renders it as XML, and separately stores
 * lists of row triples in a binary stream. Loading a database walks its table names inside one
 * transaction; each table gathers its key and index column names first, then opens a select on
 * itself and turns the result's columns into field definitions. The table SYS_REP_DELETE must
 * exist and ends up first in the list. The XML is built from whatever was loaded last.
 */
#include "db/DatabaseStructure.h"

#include <pugixml.hpp>

#include <algorithm>
#include <set>
#include <sstream>

#include "base/StrUtils.h"

namespace vexo {

// Indexed directly by FieldType in ToXml, so the order and number of entries must match the field
// type enum.
const char* const DBFieldTypeNames[7] = {"unknown", "integer", "float", "datetime", "string", "boolean", "blob"};

// Length is filled in for char and varchar columns only. A text blob also becomes ftString but
// keeps Length 0.
void TDBFieldDef::AssignFromField(const TFbColumn& column) {
  Name = column.name;
  Length = 0;
  switch (column.sqlType) {
    case fbText:
    case fbVarying:
      FieldType = ftString;
      Length = column.charLength;
      break;
    case fbBlob:
      FieldType = column.subType == 1 ? ftString : ftBlob;  // text blobs are memo strings
      break;
    case fbShort:
    case fbLong:
    case fbInt64:
      // NUMERIC and DECIMAL (a scale) are BCD values that the rows cannot carry.
      FieldType = column.scale == 0 ? ftInteger : ftunknown;
      break;
    case fbFloat:
    case fbDouble:
    case fbDFloat:
      FieldType = ftFloat;
      break;
    case fbTimestamp:
    case fbDate:
    case fbTime:
      FieldType = ftDateTime;
      break;
    case fbBoolean:
      FieldType = ftBoolean;
      break;
    default:
      FieldType = ftunknown;
  }
}

// Upper case is what lets FindTable compare names with a plain ==.
void TDBTableStructure::SetName(const std::string& name) { name_ = UpperCase(name); }

namespace {
std::set<std::string> ColumnsOf(TFbTransaction& tr, const std::string& sql, const std::string& table) {
  TFbQuery q(tr.Connection(), tr);
  q.SetSQL(sql);
  q.SetParam(0, TFbValue::String(table));
  std::set<std::string> names;
  // Firebird pads system table names with blanks, so without Trim the later lookups by column name
  // would miss.
  for (q.Open(); !q.Eof(); q.Next()) names.insert(Trim(q.AsString(0)));
  q.Close();
  return names;
}
}  // namespace

void TDBTableStructure::LoadFromDatabase(TFbTransaction& transaction, const std::string& tableName) {
  SetName(tableName);
  Fields.clear();
  std::set<std::string> primary = ColumnsOf(
      transaction,
      "select s.rdb$field_name from rdb$relation_constraints c join rdb$index_segments s on s.rdb$index_name = "
      "c.rdb$index_name where c.rdb$relation_name = :t and c.rdb$constraint_type = 'PRIMARY KEY'",
      name_);
  // Firebird backs a primary key with an index, so key columns turn up here too and get both
  // flags.
  std::set<std::string> indexed = ColumnsOf(
      transaction,
      "select s.rdb$field_name from rdb$indices i join rdb$index_segments s on s.rdb$index_name = i.rdb$index_name "
      "where i.rdb$relation_name = :t",
      name_);
  TFbQuery q(transaction.Connection(), transaction);
  // The name comes from the database's own list of tables; quoting keeps it one identifier.
  std::string quoted;
  // An embedded quote is doubled: A"B becomes A""B inside the outer quotes.
  for (char c : name_) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  q.SetSQL("select * from \"" + quoted + "\"", false);
  // Opened for its column descriptions; the loop below never steps through rows.
  q.Open();
  for (size_t i = 0; i < q.FieldCount(); ++i) {
    TDBFieldDef f;
    f.AssignFromField(q.Column(i));
    f.PrimaryKey = primary.count(q.Column(i).field) > 0;
    f.Indexed = indexed.count(q.Column(i).field) > 0;
    Fields.push_back(f);
  }
  q.Close();
}

void TDatabaseStructure::LoadFromDatabase(TFbConnection& connection) {
  Clear();
  std::string path = connection.DatabaseName();
  // Both separators count, so C:\data\shop.fdb gives shop.fdb; a name without any is kept whole.
  size_t slash = path.find_last_of("/\\");
  Name = slash == std::string::npos ? path : path.substr(slash + 1);
  TFbTransaction tr(connection);
  tr.Start();
  try {
    for (const std::string& raw : connection.GetTableNames(tr)) {
      std::string name = UpperCase(Trim(raw));
      if (name == "SYS_LOCAL_STORAGE" || name == "SYS_DB_VERSION") continue;
      auto table = std::make_unique<TDBTableStructure>();
      table->LoadFromDatabase(tr, name);
      Tables.push_back(std::move(table));
    }
    tr.Commit();
  } catch (...) {
    // Tables loaded before the failure stay in the list; the next load clears them.
    tr.Rollback();
    throw;
  }
  MoveTombstoneTableFirst();
}

// Swaps rather than shifts, so the former first table takes the vacated slot: A, B, SYS_REP_DELETE
// becomes SYS_REP_DELETE, B, A. Throws if the table is absent, including when the list is empty.
void TDatabaseStructure::MoveTombstoneTableFirst() {
  for (size_t i = 1; i < Tables.size(); ++i) {
    if (Tables[i]->Name() == "SYS_REP_DELETE") {
      std::swap(Tables[0], Tables[i]);
      break;
    }
  }
  if (Tables.empty() || Tables[0]->Name() != "SYS_REP_DELETE")
    throw EDatabaseStructureError(Format("Default table %s not found!", "SYS_REP_DELETE"));
}

// Case-insensitive. The structure keeps ownership, so the pointer dies with Clear or a reload;
// null means no match.
TDBTableStructure* TDatabaseStructure::FindTable(const std::string& name) const {
  std::string upper = UpperCase(name);
  for (const auto& t : Tables)
    if (t->Name() == upper) return t.get();
  return nullptr;
}

void TDatabaseStructure::Clear() {
  Name.clear();
  Tables.clear();
}

std::string TDatabaseStructure::ToXml() const {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto db = doc.append_child("database");
  db.append_attribute("name") = Name.c_str();
  for (const auto& t : Tables) {
    auto tn = db.append_child("table");
    tn.append_attribute("name") = t->Name().c_str();
    for (const TDBFieldDef& f : t->Fields) {
      auto fn = tn.append_child("field");
      fn.append_attribute("name") = f.Name.c_str();
      fn.append_attribute("type") = DBFieldTypeNames[f.FieldType];
      // Written only for key columns, so a missing attribute means false. Length and Indexed are
      // not exported.
      if (f.PrimaryKey) fn.append_attribute("primkey") = "true";
    }
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

void TDatabaseStructure::SaveToStream(TByteStream& stream) const { stream.WriteBytes(ToXml()); }

// ---------------------------------------------------------------------------

void TDBTableRowTripleList::Delete(size_t index) {
  if (index >= items_.size()) throw std::out_of_range(Format("List index out of bounds (%zu)", index));
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Matches on ID alone; Hash and LastUpdate may differ. Gives the first match, or -1.
int TDBTableRowTripleList::IndexOf(const TDBTableRowTriple& triple) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->ID == triple.ID) return static_cast<int>(i);
  return -1;
}

// Each record is a 32-bit length and the ID, a 32-bit length and the Hash, then a double. A
// 16-byte ID with a 20-byte Hash takes 4+16+4+20+8 = 52 bytes. No record count is written.
void TDBTableRowTripleList::SaveToStream(TByteStream& stream) const {
  for (const auto& t : items_) {
    stream.WriteValue<int32_t>(static_cast<int32_t>(t->ID.size()));
    stream.WriteBytes(t->ID);
    stream.WriteValue<int32_t>(static_cast<int32_t>(t->Hash.size()));
    stream.WriteBytes(t->Hash);
    stream.WriteValue<double>(t->LastUpdate);
  }
}

// Appends to the existing items and reads until the stream is exhausted, so nothing else may
// follow the list.
void TDBTableRowTripleList::LoadFromStream(TByteStream& stream) {
  while (stream.Remaining() > 0) {
    auto t = std::make_unique<TDBTableRowTriple>();
    int32_t n = stream.ReadValue<int32_t>();
    // A negative length would turn into a huge size_t in the cast below.
    if (n < 0) throw EStreamReadError("Stream read error");
    t->ID = stream.ReadBytes(static_cast<size_t>(n));
    n = stream.ReadValue<int32_t>();
    if (n < 0) throw EStreamReadError("Stream read error");
    t->Hash = stream.ReadBytes(static_cast<size_t>(n));
    t->LastUpdate = stream.ReadValue<double>();
    items_.push_back(std::move(t));
  }
}

}  // namespace vexo
