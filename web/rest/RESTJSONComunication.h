#pragma once
// The encoder of the JSON branch. Answers are written in one fixed layout:
// objects as "{ "name" : value, ... }" ("{}" when empty), arrays as "[a, b]",
// strings with '"', '\', and control characters escaped (everything from 128 up
// unchanged, the text is UTF-8). An object never holds two members of one name.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Exceptions.h"
#include "web/rest/RESTComunication.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EJSONException, EVexoException);

// A small JSON tree that only the encoder builds: objects keep the order in which
// members were added, and adding a member whose name the object holds already
// raises EJSONException.
class TJSONWriterValue {
 public:
  enum TKind { jkObject, jkArray, jkString, jkInteger, jkFloat };
  static TJSONWriterValue Object() { return TJSONWriterValue(jkObject); }
  static TJSONWriterValue Array() { return TJSONWriterValue(jkArray); }
  static TJSONWriterValue String(std::string text);
  static TJSONWriterValue Integer(int64_t value);
  // Written in exponent form with 15 significant digits: 1.50000000000000E+000.
  static TJSONWriterValue Float(double value);

  // Object only; returns the added value.
  TJSONWriterValue& Add(const std::string& name, TJSONWriterValue value);
  // Array only; returns the added value.
  TJSONWriterValue& Push(TJSONWriterValue value);
  std::string ToText() const;

 private:
  explicit TJSONWriterValue(TKind kind) : kind_(kind) {}
  void WriteTo(std::string& out) const;
  TKind kind_;
  std::string text_;
  int64_t integer_ = 0;
  double float_ = 0;
  std::vector<std::pair<std::string, TJSONWriterValue>> members_;  // arrays leave the names empty
};

// The JSON string form of text, quotes included.
std::string JSONQuote(const std::string& text);
// The exponent form of the answers' floating-point numbers: the sign when
// negative, one digit, a point, 14 digits, "E", the exponent's sign and three
// digits (-0.25 is -2.50000000000000E-001).
std::string JSONFloatText(double value);

class TRESTJSONComunication : public TRESTComunication {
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
  // Body {"dataset": {...}}: each column whose (lower-case) name is a member gets
  // the member's text (the first element of an array); an empty text leaves the
  // column unchanged. With a data set, every "dcm" member sets the values of its
  // element (an array value by value; a sequence gets one new item per object).
  // Raises EJSONException on a body of another shape, EConvertError on a value
  // its element cannot take, and what the column's setter raises; columns and
  // elements set before then keep their new values.
  void DecodeDataset(const std::string& body, TBaseDataset& row, TDicomDataset* dataset = nullptr,
                     std::vector<std::string>* untaken = nullptr) override;
};

}  // namespace vexo
