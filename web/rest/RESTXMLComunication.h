#pragma once
// The encoder of the XML branch. Answers are written in one fixed layout: the
// declaration <?xml version="1.0" encoding="utf-8"?>, each element on its own line
// indented by two blanks per level, an element without children as "<name/>", an
// element with text on one line, attributes sorted by name, and one line feed at
// the end. The watchdog reads the "ping" and "testdb" answers of this branch.
#include <map>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "web/rest/RESTComunication.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EXMLWriterException, EVexoException);

// A small element tree that only the encoder builds. An element holds either
// child elements or one text. Names that are not XML names raise
// EXMLWriterException when they are set.
class TXMLWriterElement {
 public:
  explicit TXMLWriterElement(const std::string& name);
  TXMLWriterElement& AddChild(const std::string& name);
  void SetText(std::string text);
  void SetAttribute(const std::string& name, std::string value);
  // The document: declaration, this element as root, a closing line feed.
  std::string ToDocument() const;

 private:
  void WriteTo(std::string& out, int depth) const;
  std::string name_;
  std::map<std::string, std::string> attributes_;  // written in this (byte) order
  std::vector<TXMLWriterElement> children_;
  bool hasText_ = false;
  std::string text_;
};

// Whether name can be an element or attribute name.
bool IsXMLName(const std::string& name);
// The general form of a floating-point value with up to 15 significant digits
// and a point: 1.5, 0.25, 1E-5.
std::string XMLFloatText(double value);

class TRESTXMLComunication : public TRESTComunication {
 public:
  std::string EncodeError(TFailureCode code, std::string detail) override;
  std::string EncodeID(std::string id) override;
  std::string EncodeValue(std::string name, std::string value) override;
  std::string EncodeDataset(std::string id, const TBaseDataset& row) override;
  std::string EncodeDatasetList(const TBaseDataList& rows) override;
  std::string EncodeSeriesWithInstances(std::string id, const TBaseDataset& series,
                                        const TBaseDataList& instances) override;
  std::string EncodeStructure(std::string tableName, const TBaseDataset& row) override;
  std::string EncodeStringList(const TRESTStringList& list) override;
  // Body <dataset><column><v>text</v></column>...</dataset>: each non-blob column
  // found gets the text; a found but empty value sets it to null; a column not
  // found stays unchanged. With a data set, every "dcm" child sets the values of
  // its element: "v" children value by value (an empty "v" clears the element),
  // "dataset" children of a sequence one new item each. Raises
  // EXMLWriterException on a body that is not well-formed or has another root,
  // EConvertError on a value its element cannot take, and what the column's
  // setter raises.
  void DecodeDataset(const std::string& body, TBaseDataset& row, TDicomDataset* dataset = nullptr,
                     std::vector<std::string>* untaken = nullptr) override;
};

}  // namespace vexo
