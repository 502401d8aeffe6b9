/*
 * Keeps the columns of a database row as typed values and converts them to text, to a binary
 * stream and into a row hash. A factory picks the value class from the field type, and a dataset
 * holds the values in field order. Saving, loading and hashing walk them by position, with no
 * names in the stream, so writer and reader need the same columns in the same order. HasValue is
 * the shared null flag that setters raise and Clear drops. No setter refreshes the hash, so
 * UpdateHash belongs after the last change.
 */
#include "db/RowRecord.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "base/Crypto.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

[[noreturn]] void NotImplemented() { throw ERepDataException("Not implemented!"); }

// Numbers travel as one size byte (0: null, 8: a value follows) and eight bytes.
template <typename T>
void SaveNumber(TByteStream& stream, bool hasValue, T value) {
  // The size byte is the fixed number 8, so a type of another width would put the reader out of
  // step with the stream.
  static_assert(sizeof(T) == 8);
  stream.WriteValue<uint8_t>(hasValue ? 8 : 0);
  if (hasValue) stream.WriteValue(value);
}

// Returns true when a value was read; a size other than 0 or 8 raises with an empty message.
template <typename T>
bool LoadNumber(TByteStream& stream, T& value) {
  uint8_t size = stream.ReadValue<uint8_t>();
  if (size == 0) return false;
  if (size != 8) throw ERepDataException("");
  value = stream.ReadValue<T>();
  return true;
}

// The count is in bytes, not characters, and is written even when it is 0, so an empty text takes
// four bytes.
void SaveText(TByteStream& stream, const std::string& bytes) {
  stream.WriteValue<int32_t>(static_cast<int32_t>(bytes.size()));
  stream.WriteBytes(bytes);
}

// Empty when the count is below 1.
bool LoadText(TByteStream& stream, std::string& bytes) {
  int32_t count = stream.ReadValue<int32_t>();
  if (count < 1) return false;
  bytes = stream.ReadBytes(static_cast<size_t>(count));
  return true;
}

bool ParseDatePart(const std::string& s, TDateTime& out) {
  auto parts = Split(s, '-');
  if (parts.size() != 3) return false;
  auto y = ParseInt32(parts[0]), m = ParseInt32(parts[1]), d = ParseInt32(parts[2]);
  // The && chain tests the optionals before they are dereferenced and stops at the first part that
  // is no integer. TryEncodeDate has the last word on ranges: in "2014-13-03" the month is refused
  // there.
  return y && m && d && TryEncodeDate(*y, *m, *d, out);
}

bool ParseTimePart(const std::string& s, TDateTime& out) {
  auto parts = Split(s, ':');
  if (parts.size() != 3) return false;
  auto h = ParseInt32(parts[0]), n = ParseInt32(parts[1]), sec = ParseInt32(parts[2]);
  return h && n && sec && TryEncodeTime(*h, *n, *sec, 0, out);
}

}  // namespace

// ---------------------------------------------------------------------------

TRepDataItem::TRepDataItem(const std::string& name, int32_t length, TDBFieldType type)
    : Name(LowerCase(name)), Length(length), DataType(type) {}

// These defaults also mean that a new value class which leaves out Clone or a stream operation
// still compiles and fails only when a row calls it.
TByteStream& TRepDataItem::GetAsStream() { NotImplemented(); }
bool TRepDataItem::GetAsBoolean() const { NotImplemented(); }
TDateTime TRepDataItem::GetAsDateTime() const { NotImplemented(); }
double TRepDataItem::GetAsFloat() const { NotImplemented(); }
int64_t TRepDataItem::GetAsInteger() const { NotImplemented(); }
std::string TRepDataItem::GetAsString() const { NotImplemented(); }
void TRepDataItem::SetAsStream(TByteStream&) { NotImplemented(); }
void TRepDataItem::SetAsBoolean(bool) { NotImplemented(); }
void TRepDataItem::SetAsDateTime(TDateTime) { NotImplemented(); }
void TRepDataItem::SetAsFloat(double) { NotImplemented(); }
void TRepDataItem::SetAsInteger(int64_t) { NotImplemented(); }
void TRepDataItem::SetAsString(const std::string&) { NotImplemented(); }
void TRepDataItem::LoadFromStream(TByteStream&) { NotImplemented(); }
void TRepDataItem::SaveToStream(TByteStream&) const { NotImplemented(); }
void TRepDataItem::Clear() { NotImplemented(); }
std::unique_ptr<TRepDataItem> TRepDataItem::Clone() const { NotImplemented(); }

// --- integer

void TRepDataInteger::SetAsInteger(int64_t value) {
  value_ = value;
  HasValue = true;
}
std::string TRepDataInteger::GetAsString() const { return std::to_string(value_); }
void TRepDataInteger::SetAsString(const std::string& value) {
  if (value.empty()) return;
  // The whole 64-bit range of the column: file sizes pass 2 GiB.
  auto v = ParseInt64(value);
  if (!v) throw EConvertError(Format("\"%s\" is an invalid integer", value.c_str()));
  SetAsInteger(*v);
}
// A null in the stream changes neither the value nor the flag, so a row that is reused needs
// ClearValues before loading.
void TRepDataInteger::LoadFromStream(TByteStream& stream) {
  if (LoadNumber(stream, value_)) HasValue = true;
}
void TRepDataInteger::SaveToStream(TByteStream& stream) const { SaveNumber(stream, HasValue, value_); }
void TRepDataInteger::Clear() {
  value_ = 0;
  HasValue = false;
}
std::unique_ptr<TRepDataItem> TRepDataInteger::Clone() const {
  auto c = std::make_unique<TRepDataInteger>(Name, Length);
  // The setter raises the flag in the copy; a null skips it and stays null, because a new item
  // starts without a value.
  if (HasValue) c->SetAsInteger(value_);
  return c;
}

// --- double

void TRepDataDouble::SetAsFloat(double value) {
  value_ = value;
  HasValue = true;
}
std::string TRepDataDouble::GetAsString() const {
  // 17 significant digits, a signed three-digit exponent, a blank for the sign of
  // non-negative numbers: " 1.5000000000000000E+000".
  double v = value_ == 0 ? 0.0 : value_;
  // Handled before formatting because these texts have no exponent to cut at. NaN is tested first,
  // as it compares false with 0 and would otherwise come out as "-INF".
  if (!std::isfinite(v)) return std::isnan(v) ? "NAN" : (v > 0 ? "INF" : "-INF");
  // The shortest digits that read back as the same double, padded to 17 digits.
  std::string s;
  // p counts the digits after the point, so p = 16 means 17 significant digits, enough to identify
  // any double. For 1.5, p = 0 gives "2E+00", which reads back as 2; p = 1 gives "1.5E+00", which
  // matches and ends the loop.
  for (int p = 0; p <= 16; ++p) {
    s = Format("%.*E", p, v);
    if (std::strtod(s.c_str(), nullptr) == v) break;
  }
  size_t e = s.find('E');
  std::string mantissa = s.substr(0, e);
  if (mantissa.find('.') == std::string::npos) mantissa += '.';
  // Fills up to 16 decimals: "1.5" has size 3 and its point at index 1, so one decimal is present
  // and 15 zeros are added.
  mantissa.append(16 - (mantissa.size() - mantissa.find('.') - 1), '0');
  char sign = s[e + 1];
  int exponent = std::abs(std::stoi(s.substr(e + 2)));
  // Negative numbers bring their own minus in the mantissa. Negative zero was replaced by 0.0
  // above, or its minus would follow the blank added here.
  return (v < 0 ? "" : " ") + mantissa + "E" + sign + Format("%03d", exponent);
}
// Leading blanks are trimmed because GetAsString puts one before finite non-negative numbers, and
// that text has to read back.
void TRepDataDouble::SetAsString(const std::string& value) {
  if (value.empty()) return;
  // A text that is not wholly a number is an error; taking it as 0 would store a wrong value.
  auto v = ParseDouble(TrimLeft(value));
  if (!v) throw EConvertError(Format("\"%s\" is not a valid floating point value", value.c_str()));
  SetAsFloat(*v);
}
void TRepDataDouble::LoadFromStream(TByteStream& stream) {
  if (LoadNumber(stream, value_)) HasValue = true;
}
void TRepDataDouble::SaveToStream(TByteStream& stream) const { SaveNumber(stream, HasValue, value_); }
void TRepDataDouble::Clear() {
  value_ = 0;
  HasValue = false;
}
std::unique_ptr<TRepDataItem> TRepDataDouble::Clone() const {
  auto c = std::make_unique<TRepDataDouble>(Name, Length);
  if (HasValue) c->SetAsFloat(value_);
  return c;
}

// --- date-time

void TRepDataDateTime::SetAsDateTime(TDateTime value) {
  value_ = value;
  HasValue = true;
}
std::string TRepDataDateTime::GetAsString() const {
  if (!HasValue) return "";
  // A zero part is left out, so a date at midnight prints without its time. A held 0 has both
  // parts zero and takes this first branch, printing as a date.
  if (TimeOf(value_) == 0) return FormatDateTime("yyyy-mm-dd", value_);
  if (DateOf(value_) == 0) return FormatDateTime("hh:nn:ss", value_);
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", value_);
}
void TRepDataDateTime::SetAsString(const std::string& value) {
  if (value.empty()) return;
  std::string t = Trim(value);
  TDateTime result = 0;
  bool ok;
  // The length separates the forms: a plain date such as "2014-01-03" has 10 characters, while
  // even the short date and time "2014-1-3 1:2:3" has 14.
  if (t.size() >= 13) {
    size_t blank = t.find(' ');
    TDateTime d = 0, tm = 0;
    ok = blank != std::string::npos && ParseDatePart(t.substr(0, blank), d) &&
         ParseTimePart(t.substr(blank + 1), tm);
    result = d + tm;
  } else if (t.find('-') != std::string::npos) {
    ok = ParseDatePart(t, result);
  } else {
    ok = ParseTimePart(t, result);
  }
  // Raised before SetAsDateTime, so a half-parsed result does not replace the held value.
  if (!ok) throw EConvertError(Format("'%s' is not a valid date and time", value.c_str()));
  SetAsDateTime(result);
}
void TRepDataDateTime::LoadFromStream(TByteStream& stream) {
  if (LoadNumber(stream, value_)) HasValue = true;
}
void TRepDataDateTime::SaveToStream(TByteStream& stream) const { SaveNumber(stream, HasValue, value_); }
void TRepDataDateTime::Clear() {
  value_ = 0;
  HasValue = false;
}
std::unique_ptr<TRepDataItem> TRepDataDateTime::Clone() const {
  auto c = std::make_unique<TRepDataDateTime>(Name, Length);
  if (HasValue) c->SetAsDateTime(value_);
  return c;
}

// --- string

void TRepDataString::SetAsString(const std::string& value) {
  value_ = value;
  // Set for empty text too, so an empty string is a value in memory although its stream form
  // equals that of a null.
  HasValue = true;
}
void TRepDataString::LoadFromStream(TByteStream& stream) {
  std::string bytes;
  if (LoadText(stream, bytes)) SetAsString(bytes);
}
void TRepDataString::SaveToStream(TByteStream& stream) const { SaveText(stream, value_); }
void TRepDataString::Clear() {
  value_.clear();
  HasValue = false;
}
std::unique_ptr<TRepDataItem> TRepDataString::Clone() const {
  auto c = std::make_unique<TRepDataString>(Name, Length);
  if (HasValue) c->SetAsString(value_);
  return c;
}

// --- boolean

void TRepDataBoolean::SetAsBoolean(bool value) {
  value_ = value;
  HasValue = true;
}
// Both texts read back through the numeric branch of SetAsString. A null prints "0" just like
// false, so callers test HasValue to tell them apart.
std::string TRepDataBoolean::GetAsString() const { return value_ && HasValue ? "-1" : "0"; }
void TRepDataBoolean::SetAsString(const std::string& value) {
  if (value.empty()) return;
  if (auto n = ParseDouble(value)) {
    SetAsBoolean(*n != 0);
  } else if (SameText(value, "true")) {
    SetAsBoolean(true);
  } else if (SameText(value, "false")) {
    SetAsBoolean(false);
  } else {
    throw EConvertError(Format("\"%s\" is not a valid boolean.", value.c_str()));
  }
}
void TRepDataBoolean::LoadFromStream(TByteStream& stream) {
  std::string four = stream.ReadBytes(4);
  if (four == "nset") {
    // Unlike the other kinds, a null read here overwrites the value already held.
    Clear();
  } else {
    SetAsBoolean(four == "true");
  }
}
void TRepDataBoolean::SaveToStream(TByteStream& stream) const {
  // "fals" is cut to four letters because loading reads exactly four bytes, with no size in front.
  stream.WriteBytes(!HasValue ? "nset" : value_ ? "true" : "fals");
}
void TRepDataBoolean::Clear() {
  value_ = false;
  HasValue = false;
}
std::unique_ptr<TRepDataItem> TRepDataBoolean::Clone() const {
  auto c = std::make_unique<TRepDataBoolean>(Name, Length);
  if (HasValue) c->SetAsBoolean(value_);
  return c;
}

// --- blob

TByteStream& TRepDataBlob::GetAsStream() {
  // Rewinds on each call, so asking again in the middle of reading starts over. Writes through the
  // returned reference do not update HasValue.
  stream_.Seek(0);
  return stream_;
}
void TRepDataBlob::SetAsStream(TByteStream& source) {
  if (&source == &stream_) return;
  stream_ = TByteStream(source.Data());
  HasValue = stream_.Size() > 0;
}
void TRepDataBlob::SetAsString(const std::string& value) {
  stream_ = TByteStream(value);
  HasValue = stream_.Size() > 0;
}
void TRepDataBlob::LoadFromStream(TByteStream& stream) {
  std::string bytes;
  if (LoadText(stream, bytes)) SetAsString(bytes);
}
void TRepDataBlob::SaveToStream(TByteStream& stream) const { SaveText(stream, stream_.Data()); }
void TRepDataBlob::Clear() {
  stream_.Clear();
  HasValue = false;
}
std::unique_ptr<TRepDataItem> TRepDataBlob::Clone() const {
  auto c = std::make_unique<TRepDataBlob>(Name, Length);
  if (HasValue) c->SetAsString(stream_.Data());
  return c;
}

// A new field type needs a case here besides its own class; a type without one stops the building
// of the row.
std::unique_ptr<TRepDataItem> CreateRepDataItem(const std::string& name, TDBFieldType type, int32_t length) {
  switch (type) {
    case ftInteger: return std::make_unique<TRepDataInteger>(name, length);
    case ftFloat: return std::make_unique<TRepDataDouble>(name, length);
    case ftDateTime: return std::make_unique<TRepDataDateTime>(name, length);
    case ftString: return std::make_unique<TRepDataString>(name, length);
    case ftBoolean: return std::make_unique<TRepDataBoolean>(name, length);
    case ftBlob: return std::make_unique<TRepDataBlob>(name, length);
    default: throw ERepDataException("Unexpected data type.");
  }
}

// ---------------------------------------------------------------------------

TBaseDataset::TBaseDataset(const std::string& tableName) : tableName_(LowerCase(tableName)) {}

void TBaseDataset::FillFromStructure(const TDBTableStructure& table) {
  // The position of a field becomes its index for GetItem, UpdateHash and the streams. An
  // unsupported type raises midway; in CreateFromStructure the unfinished row is then freed by its
  // unique_ptr.
  for (const TDBFieldDef& f : table.Fields) items_.push_back(CreateRepDataItem(f.Name, f.FieldType, f.Length));
}

std::unique_ptr<TBaseDataset> TBaseDataset::CreateFromStructure(const TDBTableStructure& table) {
  auto row = std::make_unique<TBaseDataset>(table.Name());
  row->FillFromStructure(table);
  return row;
}

void TBaseDataset::CloneValuesFrom(const TBaseDataset& source) {
  // Appends without clearing first, so call it on a row that has no columns yet.
  for (const auto& item : source.items_) items_.push_back(item->Clone());
}

std::unique_ptr<TBaseDataset> TBaseDataset::CreateCopy(const TBaseDataset& source) { return source.Clone(); }

// Not virtual: called through a TBaseDataset reference, it copies a TRepDataset as a plain
// TBaseDataset.
std::unique_ptr<TBaseDataset> TBaseDataset::Clone() const {
  auto row = std::make_unique<TBaseDataset>(tableName_);
  row->CloneValuesFrom(*this);
  return row;
}

void TBaseDataset::AddField(const std::string& name, TDBFieldType type, int32_t length) {
  items_.push_back(CreateRepDataItem(name, type, length));
}

TRepDataItem& TBaseDataset::GetItem(size_t index) const {
  if (index >= items_.size()) throw std::out_of_range(Format("List index out of bounds (%zu)", index));
  return *items_[index];
}

int TBaseDataset::IndexOf(const TRepDataItem* item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return static_cast<int>(i);
  return -1;
}

TRepDataItem* TBaseDataset::FieldByName(const std::string& name) const {
  std::string lower = LowerCase(name);
  for (const auto& item : items_)
    if (item->Name == lower) return item.get();
  return nullptr;
}

std::string RowFieldText(const TBaseDataset& row, const std::string& column) {
  TRepDataItem* item = row.FieldByName(column);
  // The flag is tested because a null integer or boolean would otherwise give the text "0".
  return item && item->HasValue ? item->GetAsString() : std::string();
}

std::string TBaseDataset::GetAsText() const {
  std::string text;
  for (const auto& item : items_) {
    if (item->DataType == ftBlob) continue;
    if (!text.empty()) text += "; ";
    text += item->Name + ": " + item->GetAsString();
  }
  return text;
}

void TBaseDataset::ClearValues() {
  for (const auto& item : items_) item->Clear();
}

void TBaseDataset::SaveToStream(TByteStream& stream) const {
  for (const auto& item : items_) item->SaveToStream(stream);
}

void TBaseDataset::LoadFromStream(TByteStream& stream) {
  for (const auto& item : items_) item->LoadFromStream(stream);
}

void TBaseDataset::UpdateHash() {
  TByteStream bytes;
  // Starts at 2 because the hash leaves out the id and cannot cover itself. The stream forms are
  // what is hashed, so a change to a SaveToStream also changes the digests of rows whose values
  // are the same.
  for (size_t i = 2; i < items_.size(); ++i) items_[i]->SaveToStream(bytes);
  std::string digest = SHA1(bytes.Data());
  if (digest.size() != 20) throw ERepDataException("Unexpected length");
  // The 20 digest bytes become 40 digits. A row with fewer than two columns raises
  // std::out_of_range here.
  GetItem(1).SetAsString(HexEncode(digest, true));
}

// ---------------------------------------------------------------------------

TRepDataset::TRepDataset(const TDBTableStructure& table) : TBaseDataset(table.Name()) {
  FillFromStructure(table);
  CheckReplicationColumns();
}

void TRepDataset::CheckReplicationColumns() const {
  static const char* const kNames[3] = {"id", "hash", "lastupdate"};
  // The size test comes first so that a short row is not read past its end. Position matters as
  // much as name, because UpdateHash writes to column 1 and hashes from column 2.
  for (size_t i = 0; i < 3; ++i)
    if (i >= items_.size() || items_[i]->Name != kNames[i])
      throw ERepDataException("Table is unsuitable for replication.");
}

std::unique_ptr<TRepDataset> TRepDataset::CreateCopy(const TBaseDataset& source) {
  // This constructor is private, so std::make_unique cannot call it. It makes a row without
  // columns and without the check, which therefore follows the copying.
  std::unique_ptr<TRepDataset> row(new TRepDataset(source.TableName()));
  row->CloneValuesFrom(source);
  row->CheckReplicationColumns();
  return row;
}

std::unique_ptr<TRepDataset> TRepDataset::Clone() const {
  // No check is needed as in CreateCopy: the source passed it when built, and AddField appends
  // behind the first three columns.
  std::unique_ptr<TRepDataset> row(new TRepDataset(tableName_));
  row->CloneValuesFrom(*this);
  return row;
}

// ---------------------------------------------------------------------------

std::unique_ptr<TBaseDataset> TBaseDataList::Extract(const TBaseDataset* row) {
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    if (it->get() == row) {
      // Ownership moves out first, so the erase removes an emptied slot and does not free the row.
      std::unique_ptr<TBaseDataset> owned = std::move(*it);
      rows_.erase(it);
      return owned;
    }
  }
  return nullptr;
}

void TBaseDataList::Sort(const std::function<bool(const TBaseDataset&, const TBaseDataset&)>& less) {
  // Rows that compare equal keep their earlier order. The function passed in must return false for
  // equal rows, as the standard sorts require.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [&](const std::unique_ptr<TBaseDataset>& a, const std::unique_ptr<TBaseDataset>& b) {
                     return less(*a, *b);
                   });
}

}  // namespace vexo
