#include "web/rest/RESTXMLComunication.h"

#include <cctype>
#include <cstdio>
#include <pugixml.hpp>
#include <typeinfo>

#include "db/DicomDBFind.h"
#include "db/KeptWrites.h"
#include "db/RowRecord.h"
#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

bool IsXMLNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }

std::string XMLEscapeText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r':
        // CR and CR LF both become one line feed.
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string XMLEscapeAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

void CheckXMLName(const std::string& name) {
  if (!IsXMLName(name)) throw EXMLWriterException("\"" + name + "\" is not a valid XML name");
}

}  // namespace

bool IsXMLName(const std::string& name) {
  if (name.empty() || !IsXMLNameStart(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name)
    if (!IsXMLNameStart(c) && !std::isdigit(c) && c != '-' && c != '.') return false;
  return true;
}

TXMLWriterElement::TXMLWriterElement(const std::string& name) : name_(name) { CheckXMLName(name); }

TXMLWriterElement& TXMLWriterElement::AddChild(const std::string& name) {
  children_.emplace_back(name);
  return children_.back();
}

void TXMLWriterElement::SetText(std::string text) {
  hasText_ = true;
  text_ = std::move(text);
}

void TXMLWriterElement::SetAttribute(const std::string& name, std::string value) {
  CheckXMLName(name);
  attributes_[name] = std::move(value);
}

void TXMLWriterElement::WriteTo(std::string& out, int depth) const {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out += indent + "<" + name_;
  for (const auto& [name, value] : attributes_) out += " " + name + "=\"" + XMLEscapeAttribute(value) + "\"";
  if (hasText_) {
    out += ">" + XMLEscapeText(text_) + "</" + name_ + ">\n";
  } else if (children_.empty()) {
    out += "/>\n";
  } else {
    out += ">\n";
    for (const auto& child : children_) child.WriteTo(out, depth + 1);
    out += indent + "</" + name_ + ">\n";
  }
}

std::string TXMLWriterElement::ToDocument() const {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  WriteTo(out, 0);
  return out;
}

namespace {

TXMLWriterElement XMLAnswer(const char* stat) {
  TXMLWriterElement rsp("rsp");
  rsp.SetAttribute("stat", stat);
  // A success whose writes are kept here until a replication peer is back says so.
  if (std::string(stat) == "ok" && KeptWritesAwaitingPeers() > 0) rsp.SetAttribute("note", KeptWriteNote);
  return rsp;
}

// The non-null data columns, each as <name><v>text</v></name>.
void AddXMLRowForm(TXMLWriterElement& target, const TBaseDataset& row) {
  for (size_t i = kRESTFirstDataColumn; i < row.Count(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (!item.HasValue) continue;
    target.AddChild(LowerCase(item.Name)).AddChild("v").SetText(item.GetAsString());
  }
}

// The DICOM form: one child per element, named by its key ("serverpatid" for the
// server's patient identifier), holding a "dataset" per sequence item or a "v"
// per value (empty for bulk data).
void AddXMLDicomForm(TXMLWriterElement& target, TDicomDataset& dataset) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& e = *dataset.GetElement(i);
    TXMLWriterElement& element =
        target.AddChild(e.GetTag() == tagServerPatID ? std::string("serverpatid") : RESTElementKey(e.GetTag()));
    TRESTElementKind kind = RESTElementKind(e);
    for (int k = 0; k < e.GetCount(); ++k) {
      if (kind == rekSequence) {
        AddXMLDicomForm(element.AddChild("dataset"), *e.GetItem(k));
        continue;
      }
      std::string text;
      switch (kind) {
        case rekString: text = e.GetAsString(k); break;
        case rekInteger: text = std::to_string(e.GetAsInteger(k)); break;
        case rekFloat: text = XMLFloatText(e.GetAsFloat(k)); break;
        case rekDateTime: text = RESTDateTimeElementText(e, k); break;
        default: break;
      }
      element.AddChild("v").SetText(text);
    }
  }
}

// The element a path element ("dcm400100_400002") goes into ("dcm400100"); "" for a
// name without a path.
std::string XMLPathHead(const std::string& name) {
  const size_t cut = name.find('_');
  return cut == std::string::npos ? std::string() : name.substr(0, cut);
}

// Reads the "dcm" children of an element into a data set; a child named as a column
// path ("dcm400100_400002") reaches the element in the sequence's first item.
void ReadXMLDicom(const pugi::xml_node& parent, TDicomDataset& dataset) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string name = child.name();
    if (name.rfind("dcm", 0) != 0) continue;
    // A path into a sequence the body gives whole writes nothing: the sequence is as given.
    const std::string head = XMLPathHead(name);
    if (!head.empty() && parent.child(head.c_str())) continue;
    TDataElement* e = head.empty() ? RESTTargetElement(dataset, RESTKeyTag(name)) : RESTPathTargetElement(dataset, name);
    if (!e) continue;
    if (RESTElementKind(*e) == rekSequence) {
      // The items given are the sequence, each once, as in the JSON branch: a sequence
      // given without items ("<dcm101002/>") is emptied, as JSON's [] empties it.
      const std::unique_ptr<TDataElement> before = e->Clone();
      e->Clear();
      for (pugi::xml_node item = child.child("dataset"); item; item = item.next_sibling("dataset"))
        ReadXMLDicom(item, AddRESTSequenceItem(*e));
      DropRepeatedRESTItems(*e);
      KeepRESTItemDateTimes(*e, *before);
      continue;
    }
    if (!child.first_child()) continue;
    int index = 0;
    for (pugi::xml_node v = child.child("v"); v; v = v.next_sibling("v"), ++index) {
      pugi::xml_node value = v.first_child();
      if (!value) {
        e->Clear();
        continue;
      }
      std::string text = value.type() == pugi::node_pcdata || value.type() == pugi::node_cdata ? value.value() : "";
      SetRESTElementValue(*e, index, text, true);
    }
  }
}

// Looks up a column name below an element. Returns whether a value node was
// found; text gets its text. A name with "_" addresses a column inside the nested
// "dataset" element (the first item of a sequence, as GET lists it) of the child its
// head names, where there is one: the whole sequence wins over a path into it; else a
// child of the column's name holds it.
bool LookupXMLColumn(const pugi::xml_node& parent, const std::string& name, std::string& text) {
  size_t cut = name.find('_');
  std::string head = LowerCase(name.substr(0, cut));
  pugi::xml_node child = parent.child(head.c_str());
  if (!child && cut != std::string::npos) {
    child = parent.child(LowerCase(name).c_str());
    cut = std::string::npos;
  }
  if (!child) return false;
  if (cut != std::string::npos) {
    std::string rest = name.substr(cut + 1);
    if (head.rfind("dcm", 0) == 0) rest = "dcm" + rest;
    pugi::xml_node inner = child.child("dataset");
    return inner && LookupXMLColumn(inner, rest, text);
  }
  pugi::xml_node holder = child.first_child();
  if (!holder) return false;
  pugi::xml_node value = holder.first_child();
  if (!value) return false;
  text = value.type() == pugi::node_pcdata || value.type() == pugi::node_cdata ? value.value() : "";
  return true;
}

}  // namespace

std::string TRESTXMLComunication::EncodeError(TFailureCode code, std::string detail) {
  TXMLWriterElement rsp = XMLAnswer("fail");
  TXMLWriterElement& err = rsp.AddChild("err");
  err.SetAttribute("code", std::to_string(static_cast<int>(code)));
  err.SetAttribute("msg", FailureMessage(code, detail));
  return rsp.ToDocument();
}

std::string TRESTXMLComunication::EncodeID(std::string id) {
  TXMLWriterElement rsp = XMLAnswer("ok");
  rsp.AddChild("dataset").SetAttribute("id", std::move(id));
  return rsp.ToDocument();
}

std::string TRESTXMLComunication::EncodeValue(std::string name, std::string value) {
  TXMLWriterElement rsp = XMLAnswer("ok");
  rsp.AddChild(name).SetText(std::move(value));
  return rsp.ToDocument();
}

std::string TRESTXMLComunication::EncodeDataset(std::string id, const TBaseDataset& row) {
  TXMLWriterElement rsp = XMLAnswer("ok");
  TXMLWriterElement& ds = rsp.AddChild("dataset");
  ds.SetAttribute("id", std::move(id));
  if (HasRESTStoredDataset(row))
    AddXMLDicomForm(ds, *RESTStoredDataset(row));
  else
    AddXMLRowForm(ds, row);
  return rsp.ToDocument();
}

std::string TRESTXMLComunication::EncodeDatasetList(const TBaseDataList& rows) {
  TXMLWriterElement rsp = XMLAnswer("ok");
  for (size_t r = 0; r < rows.Count(); ++r) {
    const TBaseDataset& row = rows.GetItem(r);
    TXMLWriterElement& ds = rsp.AddChild("dataset");
    for (size_t i = 0; i < row.Count(); ++i) {
      const TRepDataItem& item = row.GetItem(i);
      ds.SetAttribute(i == 0 ? std::string("id") : item.Name, item.GetAsString());
    }
  }
  return rsp.ToDocument();
}

std::string TRESTXMLComunication::EncodeSeriesWithInstances(std::string id, const TBaseDataset& series,
                                                            const TBaseDataList& instances) {
  TXMLWriterElement rsp = XMLAnswer("ok");
  TXMLWriterElement& s = rsp.AddChild("series");
  s.SetAttribute("id", std::move(id));
  AddXMLRowForm(s, series);
  for (size_t r = 0; r < instances.Count(); ++r) {
    const auto& instance = dynamic_cast<const TRepDataset&>(instances.GetItem(r));
    AddXMLRowForm(s.AddChild("instance"), instance);
  }
  return rsp.ToDocument();
}

std::string TRESTXMLComunication::EncodeStructure(std::string, const TBaseDataset& row) {
  TXMLWriterElement rsp = XMLAnswer("ok");
  TXMLWriterElement& ds = rsp.AddChild("dataset");
  for (size_t i = kRESTFirstDataColumn; i < row.Count(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    TXMLWriterElement& def = ds.AddChild(item.Name);
    def.SetAttribute("length", std::to_string(item.Length));
    def.SetAttribute("type", DBFieldTypeNames[item.DataType]);
  }
  return rsp.ToDocument();
}

std::string TRESTXMLComunication::EncodeStringList(const TRESTStringList& list) {
  TXMLWriterElement rsp = XMLAnswer("ok");
  for (const auto& entry : list) {
    auto [name, value] = SplitRESTListEntry(entry);
    TXMLWriterElement& ds = rsp.AddChild("dataset");
    ds.SetAttribute("name", name);
    ds.SetAttribute("value", value);
  }
  return rsp.ToDocument();
}

std::string XMLFloatText(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", value);
  std::string text = buf;
  size_t e = text.find('E');
  if (e == std::string::npos) return text;
  // The exponent without "+" and leading zeros: 1E-5, 1E20.
  std::string sign = text[e + 1] == '-' ? "-" : "";
  size_t digits = text.find_first_not_of("+-0", e + 1);
  return text.substr(0, e + 1) + sign + (digits == std::string::npos ? "0" : text.substr(digits));
}

void TRESTXMLComunication::DecodeDataset(const std::string& body, TBaseDataset& row, TDicomDataset* dataset,
                                         std::vector<std::string>* untaken) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed)
    throw EXMLWriterException(std::string("Invalid XML at offset ") + std::to_string(parsed.offset) + ": " +
                              parsed.description());
  pugi::xml_node data = doc.document_element();
  if (std::string(data.name()) != "dataset") throw EXMLWriterException("The body has no root element \"dataset\"");
  for (size_t i = 0; i < row.Count(); ++i) {
    if (i > 0 && i < kRESTFirstDataColumn) continue;  // the stamps are the database's
    TRepDataItem& item = row.GetItem(i);
    if (item.DataType == ftBlob) continue;
    std::string text;
    bool found = LookupXMLColumn(data, item.Name, text);
    // A column given back as the answers show it keeps its value (a time's fraction).
    if (!text.empty()) {
      if (text != item.GetAsString()) item.SetAsString(text);
    } else if (found) {
      item.Clear();
    }
  }
  if (dataset) ReadXMLDicom(data, *dataset);
  for (pugi::xml_node child = data.first_child(); untaken != nullptr && child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string head = XMLPathHead(child.name());
    if (!RESTMemberTaken(child.name(), row, dataset) || (!head.empty() && data.child(head.c_str())))
      untaken->push_back(child.name());
  }
}

}  // namespace vexo
