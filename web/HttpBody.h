#pragma once
// Request values and the decoding of form bodies: the parameter list a
// connection worker hands to the pages ("name=value" lines, query values first,
// then form fields, uploaded files attached to their lines), and the parsers of
// url-encoded and multipart/form-data bodies. The parsers work on a stream that
// already holds the whole body; they never fail the request, a broken part is
// dropped.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/HugeStream.h"

namespace vexo {

// Bodies, compressed bodies and uploaded parts stay in memory up to this size
// and move to a temporary file beyond it.
constexpr int64_t kHttpBodyMemoryLimit = 5242880;
// The largest body a request may announce or send unless configured otherwise.
constexpr int64_t kHttpDefaultMaxBodySize = 53687091200;
// A single form value (a url-encoded piece or a multipart text field) is held as
// text; longer ones are dropped rather than filling the memory.
constexpr size_t kHttpMaxFormValueSize = 5242880;

// One uploaded part of a multipart/form-data body.
struct TDataFormParamItem {
  std::string Name;         // the form field name
  std::string FileName;     // empty when the part names none
  std::string ContentType;  // the part's Content-Type as sent
  THugeStream Data{kHttpBodyMemoryLimit};
};

// The request's values as "name=value" lines in arrival order. A line made by
// an uploaded file has the field name as its text and owns the item. Name
// lookups ignore letter case and find the first line of that name; a line
// without "=" has no name (uploaded files are found with FindItem).
class THttpParams {
 public:
  size_t Count() const { return lines_.size(); }
  bool Empty() const { return lines_.empty(); }
  const std::string& operator[](size_t i) const { return lines_[i].text; }
  TDataFormParamItem* Item(size_t i) const { return lines_[i].item.get(); }

  void Add(std::string text, std::unique_ptr<TDataFormParamItem> item = nullptr);
  // Index of the first "name=..." line, or -1.
  int IndexOfName(std::string_view name) const;
  // The value of the first line of that name; "" when there is none.
  std::string Value(std::string_view name) const;
  // Replaces the value of line i (which must be a name=value line).
  void SetValueAt(size_t i, std::string_view value);
  // The first uploaded item of that field name (ignoring case), or nullptr.
  TDataFormParamItem* FindItem(std::string_view name) const;
  // Frees every item and empties the list.
  void Clear() { lines_.clear(); }

 private:
  struct TLine {
    std::string text;
    std::unique_ptr<TDataFormParamItem> item;
  };
  std::vector<TLine> lines_;
};

// Appends the values of a query string: split at "&", "+" becomes a blank,
// "%xx" is decoded; every piece is appended as it then stands (an empty piece
// between two "&" gives an empty line, an empty last piece is dropped).
void ParseQueryString(std::string_view query, THttpParams& params);

// Decodes an application/x-www-form-urlencoded body from its start: every piece
// but the last becomes "name=value" ("name=" when it has no "="); the last,
// when not empty, is appended as decoded.
void ParseUrlEncodedBody(TStream& body, THttpParams& params);

// Decodes a multipart/form-data body with the given boundary (without its
// leading "--"). A part with a Content-Type line becomes an uploaded item; a part
// without one is a text field whose whole value (all its lines) is appended as
// "name=value", or replaces the value of an earlier line of that name when it is
// not empty. Parsing ends at the closing boundary or at the end of the body.
void ParseMultipartBody(TStream& body, const std::string& boundary, THttpParams& params);

// Writes the gzip member of all of source (from its start) into dest: the fixed
// 10-byte header (no name, time 0, OS 3), raw deflate at the default level, then
// CRC-32 and length. Streams in blocks; neither side is held whole in memory.
void GzipStream(TStream& source, TStream& dest);

}  // namespace vexo
