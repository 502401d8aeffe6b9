#include "web/rest/RESTJSONComunication.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "db/KeptWrites.h"
#include "db/RowRecord.h"
#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "base/StrUtils.h"

namespace vexo {

TJSONWriterValue TJSONWriterValue::String(std::string text) {
  TJSONWriterValue v(jkString);
  v.text_ = std::move(text);
  return v;
}

TJSONWriterValue TJSONWriterValue::Integer(int64_t value) {
  TJSONWriterValue v(jkInteger);
  v.integer_ = value;
  return v;
}

TJSONWriterValue TJSONWriterValue::Float(double value) {
  TJSONWriterValue v(jkFloat);
  v.float_ = value;
  return v;
}

std::string JSONFloatText(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14E", value);
  std::string text = buf;
  size_t e = text.find('E');
  if (e == std::string::npos || e + 2 >= text.size()) return text;  // inf, nan
  std::string digits = text.substr(e + 2);
  while (digits.size() < 3) digits = "0" + digits;
  return text.substr(0, e + 2) + digits;
}

TJSONWriterValue& TJSONWriterValue::Add(const std::string& name, TJSONWriterValue value) {
  if (kind_ != jkObject) throw EJSONException("Not an object");
  for (auto& m : members_)
    if (m.first == name) throw EJSONException("Duplicate member \"" + name + "\"");
  members_.emplace_back(name, std::move(value));
  return members_.back().second;
}

TJSONWriterValue& TJSONWriterValue::Push(TJSONWriterValue value) {
  if (kind_ != jkArray) throw EJSONException("Not an array");
  members_.emplace_back(std::string(), std::move(value));
  return members_.back().second;
}

std::string JSONQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 32) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void TJSONWriterValue::WriteTo(std::string& out) const {
  switch (kind_) {
    case jkString: out += JSONQuote(text_); return;
    case jkInteger: out += std::to_string(integer_); return;
    case jkFloat: out += JSONFloatText(float_); return;
    case jkArray:
      out += '[';
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i) out += ", ";
        members_[i].second.WriteTo(out);
      }
      out += ']';
      return;
    case jkObject:
      if (members_.empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i) out += ", ";
        out += JSONQuote(members_[i].first);
        out += " : ";
        members_[i].second.WriteTo(out);
      }
      out += " }";
      return;
  }
}

std::string TJSONWriterValue::ToText() const {
  std::string out;
  WriteTo(out);
  return out;
}

namespace {

// The answer frame: { "rsp" : { "stat" : stat, ...payload } }.
struct TJSONAnswer {
  explicit TJSONAnswer(const char* stat) : root(TJSONWriterValue::Object()) {
    rsp = &root.Add("rsp", TJSONWriterValue::Object());
    rsp->Add("stat", TJSONWriterValue::String(stat));
    // A success whose writes are kept here until a replication peer is back says so.
    if (std::string(stat) == "ok" && KeptWritesAwaitingPeers() > 0)
      rsp->Add("note", TJSONWriterValue::String(KeptWriteNote));
  }
  TJSONWriterValue root;
  TJSONWriterValue* rsp;
};

// The non-null data columns, each as a one-string array.
void AddJSONRowForm(TJSONWriterValue& target, const TBaseDataset& row) {
  for (size_t i = kRESTFirstDataColumn; i < row.Count(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (!item.HasValue) continue;
    target.Add(item.Name, TJSONWriterValue::Array()).Push(TJSONWriterValue::String(item.GetAsString()));
  }
}

// The DICOM form: one member per element, named by its key, whose value is the
// array of the element's values (an object per item for a sequence; empty for
// bulk data).
void AddJSONDicomForm(TJSONWriterValue& target, TDicomDataset& dataset) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& e = *dataset.GetElement(i);
    TJSONWriterValue& values = target.Add(RESTElementKey(e.GetTag()), TJSONWriterValue::Array());
    TRESTElementKind kind = RESTElementKind(e);
    if (kind == rekOther) continue;
    for (int k = 0; k < e.GetCount(); ++k) {
      switch (kind) {
        case rekSequence: AddJSONDicomForm(values.Push(TJSONWriterValue::Object()), *e.GetItem(k)); break;
        case rekString: values.Push(TJSONWriterValue::String(e.GetAsString(k))); break;
        case rekInteger: values.Push(TJSONWriterValue::Integer(e.GetAsInteger(k))); break;
        case rekFloat: values.Push(TJSONWriterValue::Float(e.GetAsFloat(k))); break;
        case rekDateTime: values.Push(TJSONWriterValue::String(RESTDateTimeElementText(e, k))); break;
        default: break;
      }
    }
  }
}

// The row form, or the DICOM form for a row that keeps a data set.
void AddJSONRowOrDicomForm(TJSONWriterValue& target, const TBaseDataset& row) {
  if (!HasRESTStoredDataset(row)) return AddJSONRowForm(target, row);
  auto stored = RESTStoredDataset(row);
  AddJSONDicomForm(target, *stored);
}

// The member text of a decoded value: strings unchanged, numbers in JSON form,
// booleans as "True"/"False"; null and objects raise.
std::string JSONMemberText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number()) return value.dump();
  throw EJSONException("Unexpected JSON value " + value.dump());
}

// The text of a member's value: the first of an array.
std::string JSONValueText(const nlohmann::json& value) {
  if (value.is_array()) return value.empty() ? "" : JSONMemberText(value.front());
  return JSONMemberText(value);
}

// The member a path member ("dcm400100_400002") goes into ("dcm400100"); "" for a
// name without a path.
std::string JSONPathHead(const std::string& name) {
  const size_t cut = name.find('_');
  return cut == std::string::npos ? std::string() : name.substr(0, cut);
}

// Looks up a column name in a data object; "" when absent or empty. A name with "_"
// addresses a column inside the object its head names, where the data has that member
// (its nested "dataset" object, or the first item of a sequence as GET lists it: the
// whole sequence wins over a path into it); else a member of the column's name holds
// it.
std::string LookupJSONColumn(const nlohmann::json& data, const std::string& name) {
  const std::string lower = LowerCase(name);
  const std::string head = JSONPathHead(lower);
  auto it = head.empty() ? data.end() : data.find(head);
  if (it == data.end()) {
    auto whole = data.find(lower);
    return whole == data.end() ? "" : JSONValueText(*whole);
  }
  const size_t cut = head.size();
  const nlohmann::json* inner = &*it;
  if (inner->is_array()) {
    if (inner->empty()) return "";
    inner = &inner->front();
  }
  if (!inner->is_object()) throw EJSONException("Member \"" + head + "\" is not an object");
  if (auto nested = inner->find("dataset"); nested != inner->end()) {
    if (!nested->is_object()) throw EJSONException("Member \"dataset\" is not an object");
    inner = &*nested;
  }
  std::string rest = lower.substr(cut + 1);
  if (head.rfind("dcm", 0) == 0) rest = "dcm" + rest;
  return LookupJSONColumn(*inner, rest);
}

}  // namespace

std::string TRESTJSONComunication::EncodeError(TFailureCode code, std::string detail) {
  TJSONAnswer a("fail");
  TJSONWriterValue& err = a.rsp->Add("err", TJSONWriterValue::Object());
  err.Add("msg", TJSONWriterValue::String(FailureMessage(code, detail)));
  err.Add("code", TJSONWriterValue::Integer(static_cast<int>(code)));
  return a.root.ToText();
}

std::string TRESTJSONComunication::EncodeID(std::string id) {
  TJSONAnswer a("ok");
  a.rsp->Add("id", TJSONWriterValue::String(std::move(id)));
  return a.root.ToText();
}

std::string TRESTJSONComunication::EncodeValue(std::string name, std::string value) {
  TJSONAnswer a("ok");
  a.rsp->Add(name, TJSONWriterValue::String(std::move(value)));
  return a.root.ToText();
}

std::string TRESTJSONComunication::EncodeDataset(std::string id, const TBaseDataset& row) {
  TJSONAnswer a("ok");
  TJSONWriterValue& ds = a.rsp->Add("dataset", TJSONWriterValue::Object());
  ds.Add("id", TJSONWriterValue::String(std::move(id)));
  AddJSONRowOrDicomForm(ds, row);
  return a.root.ToText();
}

std::string TRESTJSONComunication::EncodeDatasetList(const TBaseDataList& rows) {
  TJSONAnswer a("ok");
  TJSONWriterValue& list = a.rsp->Add("datasets", TJSONWriterValue::Array());
  for (size_t r = 0; r < rows.Count(); ++r) {
    const TBaseDataset& row = rows.GetItem(r);
    TJSONWriterValue& obj = list.Push(TJSONWriterValue::Object());
    for (size_t i = 0; i < row.Count(); ++i) {
      const TRepDataItem& item = row.GetItem(i);
      obj.Add(i == 0 ? std::string("id") : item.Name, TJSONWriterValue::String(item.GetAsString()));
    }
  }
  return a.root.ToText();
}

std::string TRESTJSONComunication::EncodeSeriesWithInstances(std::string id, const TBaseDataset& series,
                                                             const TBaseDataList& instances) {
  TJSONAnswer a("ok");
  TJSONWriterValue& s = a.rsp->Add("series", TJSONWriterValue::Object());
  s.Add("id", TJSONWriterValue::String(std::move(id)));
  AddJSONRowForm(s, series);
  TJSONWriterValue& list = s.Add("instances", TJSONWriterValue::Array());
  for (size_t r = 0; r < instances.Count(); ++r) {
    const auto& instance = dynamic_cast<const TRepDataset&>(instances.GetItem(r));
    AddJSONRowForm(list.Push(TJSONWriterValue::Object()), instance);
  }
  return a.root.ToText();
}

std::string TRESTJSONComunication::EncodeStructure(std::string, const TBaseDataset& row) {
  TJSONAnswer a("ok");
  TJSONWriterValue& ds = a.rsp->Add("dataset", TJSONWriterValue::Object());
  for (size_t i = kRESTFirstDataColumn; i < row.Count(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    TJSONWriterValue& def = ds.Add(item.Name, TJSONWriterValue::Object());
    def.Add("type", TJSONWriterValue::String(DBFieldTypeNames[item.DataType]));
    def.Add("length", TJSONWriterValue::Integer(item.Length));
  }
  return a.root.ToText();
}

std::string TRESTJSONComunication::EncodeStringList(const TRESTStringList& list) {
  TJSONAnswer a("ok");
  TJSONWriterValue& entries =
      a.rsp->Add("datasets", TJSONWriterValue::Array()).Push(TJSONWriterValue::Object());
  for (const auto& entry : list) {
    auto [name, value] = SplitRESTListEntry(entry);
    entries.Add(name, TJSONWriterValue::String(value));
  }
  return a.root.ToText();
}

namespace {

// Sets the values of a non-sequence element: an array's each, or the one value.
void ReadJSONValues(TDataElement& element, const nlohmann::json& value) {
  if (!value.is_array()) return SetRESTElementValue(element, 0, JSONMemberText(value), false);
  int index = 0;
  for (const auto& v : value) SetRESTElementValue(element, index++, JSONMemberText(v), false);
}

// Reads the "dcm" members of an object into a data set; a member named as a column
// path ("dcm400100_400002") reaches the element in the sequence's first item.
void ReadJSONDicom(const nlohmann::json& object, TDicomDataset& dataset) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().rfind("dcm", 0) != 0) continue;
    if (const std::string head = JSONPathHead(it.key()); !head.empty()) {
      // A sequence the body gives whole is as given.
      if (!object.contains(head))
        if (TDataElement* e = RESTPathTargetElement(dataset, it.key())) ReadJSONValues(*e, it.value());
      continue;
    }
    TDataElement* e = RESTTargetElement(dataset, RESTKeyTag(it.key()));
    if (!e) continue;
    const nlohmann::json& value = it.value();
    if (RESTElementKind(*e) == rekSequence) {
      if (!value.is_array() && !value.is_object()) continue;
      // The items given are the sequence, each once: a client writes back what it
      // read, with or without the items it changed, and no item may come twice.
      const std::unique_ptr<TDataElement> before = e->Clone();
      e->Clear();
      for (const auto& entry : value)
        if (entry.is_object()) ReadJSONDicom(entry, AddRESTSequenceItem(*e));
      DropRepeatedRESTItems(*e);
      KeepRESTItemDateTimes(*e, *before);
      continue;
    }
    ReadJSONValues(*e, value);
  }
}

}  // namespace

void TRESTJSONComunication::DecodeDataset(const std::string& body, TBaseDataset& row, TDicomDataset* dataset,
                                          std::vector<std::string>* untaken) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw EJSONException(std::string("Invalid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw EJSONException("The body is not a JSON object");
  auto data = doc.find("dataset");
  if (data == doc.end() || !data->is_object()) throw EJSONException("The body has no object \"dataset\"");
  for (size_t i = 0; i < row.Count(); ++i) {
    if (i > 0 && i < kRESTFirstDataColumn) continue;  // the stamps are the database's
    TRepDataItem& item = row.GetItem(i);
    // A column given back as the answers show it keeps its value (a time's fraction).
    std::string text = LookupJSONColumn(*data, item.Name);
    if (!text.empty() && text != item.GetAsString()) item.SetAsString(text);
  }
  if (dataset) ReadJSONDicom(*data, *dataset);
  // A path into a sequence the body gives whole writes nothing.
  for (auto it = data->begin(); untaken != nullptr && it != data->end(); ++it)
    if (!RESTMemberTaken(it.key(), row, dataset) ||
        (!JSONPathHead(it.key()).empty() && data->contains(JSONPathHead(it.key()))))
      untaken->push_back(it.key());
}

}  // namespace vexo
