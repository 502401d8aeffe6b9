#pragma once
// Row records: a database row as an ordered list of typed column values bound to
// a table name, with the compact binary stream form that replication sends and
// the SHA-1 row hash over the values from LASTUPDATE on.
//
// Rows carry no locks: one thread uses a row at a time. A row owns its values,
// a list owns its rows.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/ByteStream.h"
#include "db/DatabaseStructure.h"
#include "base/DateTime.h"
#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(ERepDataException, EVexoException);

// One column value. Every accessor of the base raises "Not implemented!"; each value
// class overrides the accessors of its own kind, GetAsString/SetAsString, the stream
// operations, Clear and Clone. The typed getters return the held value whether or
// not it is null (a null number reads 0): callers test HasValue first.
class TRepDataItem {
 public:
  TRepDataItem(const std::string& name, int32_t length, TDBFieldType type);
  virtual ~TRepDataItem() = default;
  TRepDataItem(const TRepDataItem&) = delete;
  TRepDataItem& operator=(const TRepDataItem&) = delete;

  std::string Name;  // lower-cased
  int32_t Length;    // declared length, for users; never enforced here
  TDBFieldType DataType;
  bool HasValue = false;

  // The blob's stream, positioned at 0; owned by the value.
  virtual TByteStream& GetAsStream();
  virtual bool GetAsBoolean() const;
  virtual TDateTime GetAsDateTime() const;
  virtual double GetAsFloat() const;
  virtual int64_t GetAsInteger() const;
  virtual std::string GetAsString() const;
  virtual void SetAsStream(TByteStream& source);
  virtual void SetAsBoolean(bool value);
  virtual void SetAsDateTime(TDateTime value);
  virtual void SetAsFloat(double value);
  virtual void SetAsInteger(int64_t value);
  virtual void SetAsString(const std::string& value);
  virtual void LoadFromStream(TByteStream& stream);
  virtual void SaveToStream(TByteStream& stream) const;
  virtual void Clear();
  virtual std::unique_ptr<TRepDataItem> Clone() const;
};

class TRepDataInteger : public TRepDataItem {
 public:
  TRepDataInteger(const std::string& name, int32_t length) : TRepDataItem(name, length, ftInteger) {}
  int64_t GetAsInteger() const override { return value_; }
  void SetAsInteger(int64_t value) override;
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  void LoadFromStream(TByteStream& stream) override;
  void SaveToStream(TByteStream& stream) const override;
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;

 private:
  int64_t value_ = 0;
};

class TRepDataDouble : public TRepDataItem {
 public:
  TRepDataDouble(const std::string& name, int32_t length) : TRepDataItem(name, length, ftFloat) {}
  double GetAsFloat() const override { return value_; }
  void SetAsFloat(double value) override;
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  void LoadFromStream(TByteStream& stream) override;
  void SaveToStream(TByteStream& stream) const override;
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;

 private:
  double value_ = 0;
};

class TRepDataDateTime : public TRepDataItem {
 public:
  TRepDataDateTime(const std::string& name, int32_t length) : TRepDataItem(name, length, ftDateTime) {}
  TDateTime GetAsDateTime() const override { return value_; }
  void SetAsDateTime(TDateTime value) override;
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  void LoadFromStream(TByteStream& stream) override;
  void SaveToStream(TByteStream& stream) const override;
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;

 private:
  TDateTime value_ = 0;
};

class TRepDataString : public TRepDataItem {
 public:
  TRepDataString(const std::string& name, int32_t length) : TRepDataItem(name, length, ftString) {}
  std::string GetAsString() const override { return value_; }
  void SetAsString(const std::string& value) override;
  void LoadFromStream(TByteStream& stream) override;
  void SaveToStream(TByteStream& stream) const override;
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;

 private:
  std::string value_;
};

class TRepDataBoolean : public TRepDataItem {
 public:
  TRepDataBoolean(const std::string& name, int32_t length) : TRepDataItem(name, length, ftBoolean) {}
  bool GetAsBoolean() const override { return value_; }
  void SetAsBoolean(bool value) override;
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  void LoadFromStream(TByteStream& stream) override;
  void SaveToStream(TByteStream& stream) const override;
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;

 private:
  bool value_ = false;
};

// An empty blob is always null.
class TRepDataBlob : public TRepDataItem {
 public:
  TRepDataBlob(const std::string& name, int32_t length) : TRepDataItem(name, length, ftBlob) {}
  TByteStream& GetAsStream() override;
  void SetAsStream(TByteStream& source) override;
  std::string GetAsString() const override { return stream_.Data(); }
  void SetAsString(const std::string& value) override;
  void LoadFromStream(TByteStream& stream) override;
  void SaveToStream(TByteStream& stream) const override;
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;

 private:
  TByteStream stream_;
};

// A new null value of the class for the type; "Unexpected data type." for other types.
std::unique_ptr<TRepDataItem> CreateRepDataItem(const std::string& name, TDBFieldType type, int32_t length);

class TBaseDataset {
 public:
  explicit TBaseDataset(const std::string& tableName);
  static std::unique_ptr<TBaseDataset> CreateFromStructure(const TDBTableStructure& table);
  static std::unique_ptr<TBaseDataset> CreateCopy(const TBaseDataset& source);
  virtual ~TBaseDataset() = default;
  TBaseDataset(const TBaseDataset&) = delete;
  TBaseDataset& operator=(const TBaseDataset&) = delete;

  const std::string& TableName() const { return tableName_; }
  void AddField(const std::string& name, TDBFieldType type, int32_t length);
  // Index outside the row: std::out_of_range.
  TRepDataItem& GetItem(size_t index) const;
  size_t Count() const { return items_.size(); }
  int IndexOf(const TRepDataItem* item) const;
  // The first column named like the argument lower-cased; nullptr when absent.
  TRepDataItem* FieldByName(const std::string& name) const;
  // "name: value" of every non-blob column, joined by "; ".
  std::string GetAsText() const;
  void ClearValues();
  void SaveToStream(TByteStream& stream) const;
  void LoadFromStream(TByteStream& stream);
  // SHA-1 of the stream form of columns 2..last, as 40 upper-case hex digits, into column 1.
  void UpdateHash();
  std::unique_ptr<TBaseDataset> Clone() const;

 protected:
  void CloneValuesFrom(const TBaseDataset& source);
  void FillFromStructure(const TDBTableStructure& table);
  std::string tableName_;
  std::vector<std::unique_ptr<TRepDataItem>> items_;
};

// The value of the row's column as text; "" when the row has no such column or it is null.
std::string RowFieldText(const TBaseDataset& row, const std::string& column);

// A row of a replicated table: columns 0, 1, 2 are id, hash and lastupdate.
class TRepDataset : public TBaseDataset {
 public:
  // "Table is unsuitable for replication." when the first three fields are not id, hash, lastupdate.
  explicit TRepDataset(const TDBTableStructure& table);
  static std::unique_ptr<TRepDataset> CreateCopy(const TBaseDataset& source);
  std::unique_ptr<TRepDataset> Clone() const;

 private:
  explicit TRepDataset(const std::string& tableName) : TBaseDataset(tableName) {}
  void CheckReplicationColumns() const;
};

class TBaseDataList {
 public:
  void Add(std::unique_ptr<TBaseDataset> row) { rows_.push_back(std::move(row)); }
  TBaseDataset& GetItem(size_t index) const { return *rows_.at(index); }
  size_t Count() const { return rows_.size(); }
  // Removes the row without freeing it; the caller owns it. nullptr when not in the list.
  std::unique_ptr<TBaseDataset> Extract(const TBaseDataset* row);
  // Orders by a "less than" of two rows.
  void Sort(const std::function<bool(const TBaseDataset&, const TBaseDataset&)>& less);

 private:
  std::vector<std::unique_ptr<TBaseDataset>> rows_;
};

class TRepDataList {
 public:
  void Add(std::unique_ptr<TRepDataset> row) { rows_.push_back(std::move(row)); }
  TRepDataset& GetItem(size_t index) const { return *rows_.at(index); }
  size_t Count() const { return rows_.size(); }

 private:
  std::vector<std::unique_ptr<TRepDataset>> rows_;
};

}  // namespace vexo
