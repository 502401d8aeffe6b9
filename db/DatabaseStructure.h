#pragma once
// The live database structure: tables, their columns by kind, the XML form that
// servers compare, and the (ID, HASH, LASTUPDATE) row triples they exchange.
#include <memory>
#include <string>
#include <vector>

#include "db/ByteStream.h"
#include "db/Firebird.h"
#include "base/DateTime.h"

namespace vexo {

enum TDBFieldType { ftunknown = 0, ftInteger = 1, ftFloat = 2, ftDateTime = 3, ftString = 4, ftBoolean = 5, ftBlob = 6 };
// Text names of the kinds as the XML form writes them, indexed by TDBFieldType.
extern const char* const DBFieldTypeNames[7];

enum TDBTableType { DBTTBig, DBTTSmall, DBTTList };

struct TDBFieldDef {
  int32_t Length = 0;  // characters of a string column; 0 for other kinds
  TDBFieldType FieldType = ftunknown;
  bool Indexed = false;
  std::string Name;
  bool PrimaryKey = false;

  // Kind and length from a result column description; the key flags come from the table's indexes.
  void AssignFromField(const TFbColumn& column);
};

class TDBTableStructure {
 public:
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);  // stored upper-cased
  TDBTableType TableType = DBTTBig;
  std::vector<TDBFieldDef> Fields;
  size_t FieldCount() const { return Fields.size(); }

  // Columns of "select * from <table>" in column order, with the primary key and
  // index flags of the table. The transaction must be active.
  void LoadFromDatabase(TFbTransaction& transaction, const std::string& tableName);

 private:
  std::string name_;
};

// Raised when the schema lacks the tombstone table.
VEXO_DECLARE_EXCEPTION(EDatabaseStructureError, EVexoException);

class TDatabaseStructure {
 public:
  std::string Name;  // file name part of the database path
  std::vector<std::unique_ptr<TDBTableStructure>> Tables;

  // Reads the user tables (by name order) except SYS_LOCAL_STORAGE and SYS_DB_VERSION,
  // then moves SYS_REP_DELETE to the front. Uses and ends its own transaction on the
  // connection. Raises "Default table SYS_REP_DELETE not found!" without it.
  void LoadFromDatabase(TFbConnection& connection);
  // The tombstone-first ordering, applied to a list in database order (used by LoadFromDatabase).
  void MoveTombstoneTableFirst();
  TDBTableStructure* FindTable(const std::string& name) const;
  size_t Count() const { return Tables.size(); }
  void Clear();
  // The XML document (byte-identical for identical structures).
  void SaveToStream(TByteStream& stream) const;
  std::string ToXml() const;
};

struct TDBTableRowTriple {
  std::string ID;
  std::string Hash;
  TDateTime LastUpdate = 0;
};

class TDBTableRowTripleList {
 public:
  TDBTableRowTriple& Items(size_t index) { return *items_.at(index); }
  size_t Count() const { return items_.size(); }
  void Add(std::unique_ptr<TDBTableRowTriple> triple) { items_.push_back(std::move(triple)); }
  void Delete(size_t index);
  int IndexOf(const TDBTableRowTriple& triple) const;
  void SaveToStream(TByteStream& stream) const;
  // Appends triples from the position to the end; a truncated triple raises
  // EStreamReadError and adds nothing of itself.
  void LoadFromStream(TByteStream& stream);

 private:
  std::vector<std::unique_ptr<TDBTableRowTriple>> items_;
};

}  // namespace vexo
