#pragma once
// The answer encoders of the REST branches. Every REST service hands its result
// (an identifier, a named value, a row, a list of rows, the column definitions of
// a table, name-value pairs) or a failure code to the encoder of the branch it was
// reached through and sends back the text the encoder returns. An encoder keeps no
// state between calls; each branch creates its own for the request it serves.
//
// Every answer of the JSON and XML encoders is one document with the root "rsp",
// whose "stat" is "ok" for a success and "fail" for a failure; a failure carries
// "err" with the numeric code and its message. A success made while the request's
// writes are kept here until a replication peer is back (db/KeptWrites.h) carries
// "note" with KeptWriteNote (in XML an attribute of "rsp").
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/DateTime.h"

namespace vexo {

class TBaseDataset;
class TBaseDataList;
class TDataElement;
class TDicomDataset;

// The number written into an answer is the member's value.
enum TFailureCode {
  fcNoError = 0,
  fcNotImplemented,
  fcUnauthorized,
  fcLoginMismatch,
  fcFailedDelete,
  fcIDNotSet,
  fcParameterError,
  fcNoDataset,
  fcException,
  fcFailedUpdate,
  fcMissingValues,
  fcUnsupportedContentType,
  fcFailedInsert,
  fcDuplicatedID,
  fcNotFoundPacs,
  fcPacsInsufficientStorage,
  fcDicomProcessError,
  fcDicomDuplicatedSOPInst,
  fcDicomNoInstance,
  fcInavlidValue,
  fcTableNotFound,
  fcDBAddError,
  fcDBQueryError,
  fcImageFrameOutOfRange,
};
constexpr int kFailureCodeCount = fcImageFrameOutOfRange + 1;

// The fixed English text of each code (not translated), indexed by the code.
extern const char* const FailureCodeTexts[kFailureCodeCount];

// The message of a failure answer: the code's text, and when detail is not empty
// one blank and the detail.
std::string FailureMessage(TFailureCode code, const std::string& detail);

// "name=value" entries, in order; the name ends at the first "=".
using TRESTStringList = std::vector<std::string>;
// Splits an entry of a TRESTStringList into name and value.
std::pair<std::string, std::string> SplitRESTListEntry(const std::string& entry);

// The data columns of a replicated row start after id, hash and lastupdate.
constexpr size_t kRESTFirstDataColumn = 3;

// Date-time text of the REST answers: "YYYY-MM-DD" for a value without time of
// day (0 itself included), "hh:nn:ss" for a pure time, "YYYY-MM-DD hh:nn:ss"
// otherwise; fractions of a second are not written.
std::string DateTimeToRESTText(TDateTime value);
// The reverse: "" gives 0; 19 characters or more are read as
// "YYYY-MM-DD hh:nn:ss", a shorter text with "-" as "YYYY-MM-DD", any other as
// "hh:nn:ss". A text that does not follow its pattern raises EConvertError.
TDateTime RESTTextToDateTime(const std::string& text);
// The text of value number index of a date-time element: an age (AS) as the age it
// is ("040Y"), every other one by DateTimeToRESTText.
std::string RESTDateTimeElementText(TDataElement& element, int index);

// The DICOM form of REST bodies: an element is named by its tag as a column-style
// key, "dcm" and the tag's eight hexadecimal digits in lower case without
// leading "00" ("dcm100010", "dcm20000d", "dcm7fe00010").
std::string RESTElementKey(uint32_t tag);
// The tag of a key; 0 when the key gives no eight-digit tag (a nested path too).
uint32_t RESTKeyTag(const std::string& key);

// How the encoders write an element's values.
enum TRESTElementKind { rekString, rekInteger, rekFloat, rekDateTime, rekSequence, rekOther };
TRESTElementKind RESTElementKind(TDataElement& element);

// The data set a row keeps in its column "dicomdataset" (explicit VR little
// endian); one stored in another character set than UTF-8 (the text of every
// REST body) is converted and marked UTF-8. An empty one when the column is null.
std::unique_ptr<TDicomDataset> RESTStoredDataset(const TBaseDataset& row);
// Writes dataset into the row's column "dicomdataset" (explicit VR little endian).
void StoreRESTDataset(TBaseDataset& row, TDicomDataset& dataset);
// Whether the row keeps a DICOM data set (a "dicomdataset" column that is not null).
bool HasRESTStoredDataset(const TBaseDataset& row);

// The decoders' target of a key: the data set's element of that tag, added when
// missing; nullptr when the tag is 0 or the dictionary does not know it.
TDataElement* RESTTargetElement(TDicomDataset& dataset, uint32_t tag);
// The decoders' target of a column-style key that names a path, "dcm<sequence>_<tag>"
// (a column such as "dcm400100_400002"): the element of the last tag inside the first
// item of each sequence before it, made (with the item) when missing; nullptr when a
// tag is unknown, a part before the last is no sequence or the last one is a sequence.
TDataElement* RESTPathTargetElement(TDicomDataset& dataset, const std::string& key);
// Whether a body's member of that name has a place in a write of the row: "id", a
// data column of the row (or the sequence a path column starts with: "dcm400100" of
// "dcm400100_400001"), or, with a data set, an attribute the dictionary knows, also as
// a path. The row's stamps have none.
bool RESTMemberTaken(const std::string& name, const TBaseDataset& row, const TDicomDataset* dataset);
// A new item at the end of a sequence element; the sequence owns it.
TDicomDataset& AddRESTSequenceItem(TDataElement& sequence);
// Drops every item of the sequence that equals an earlier one: a body's sequence
// holds each item once.
void DropRepeatedRESTItems(TDataElement& sequence);
// After a body gave a sequence's items anew (before: the sequence as it was): a
// date-time of an item that reads as the one at the same place before (as the answers
// write it, to the second) takes that value back with its fraction of a second, also
// in nested sequences, so that a sequence given back as read keeps its values.
void KeepRESTItemDateTimes(TDataElement& sequence, TDataElement& before);
// Sets value number index of a non-sequence element from text (appended when
// index is not below the element's value count, replaced otherwise): strings
// as they are, ages as DICOM age texts ("040Y"), other date-times by
// RESTTextToDateTime (a value whose answer text is the text stays as it is, with
// the fraction of a second the answers leave out), numbers as decimal text.
// Raises EConvertError for a text the element's number or date-time cannot
// take; with lenientFloat a float text that is no number stores 0 instead.
// Elements of other kinds stay unchanged.
void SetRESTElementValue(TDataElement& element, int index, const std::string& text, bool lenientFloat);

// The interface of the encoders. The base answers every operation with the empty
// text and decodes nothing. Operations return the complete answer document as
// UTF-8 text; they raise only on inputs that the format cannot hold (the caller
// answers such an exception with a failure of its own).
class TRESTComunication {
 public:
  virtual ~TRESTComunication() = default;

  virtual std::string EncodeError(TFailureCode code, std::string detail);
  virtual std::string EncodeID(std::string id);
  virtual std::string EncodeValue(std::string name, std::string value);
  // One row under id: its non-null data columns, or for a row that keeps a data
  // set in its column "dicomdataset" the elements of that data set (a row whose
  // data set column is null is written by its columns: it has nothing else).
  virtual std::string EncodeDataset(std::string id, const TBaseDataset& row);
  // Every row with every column (id, hash and lastupdate included) as text.
  virtual std::string EncodeDatasetList(const TBaseDataList& rows);
  // The series row under id and its instance rows; each instance must be a TRepDataset.
  virtual std::string EncodeSeriesWithInstances(std::string id, const TBaseDataset& series,
                                                const TBaseDataList& instances);
  // The definitions (name, type, declared length) of the row's data columns.
  virtual std::string EncodeStructure(std::string tableName, const TBaseDataset& row);
  virtual std::string EncodeStringList(const TRESTStringList& list);
  // Sets the columns of row that body gives and, when dataset is given, adds or
  // sets its elements from the body's "dcm" members; a member named as a column path
  // ("dcm400100_400002") sets that column and, in the data set, the element in the
  // sequence's first item, unless the body gives that sequence whole (which then is as
  // given). The row's stamps (hash, lastupdate) are never set. untaken, when given,
  // gets the names of the body's members that neither a column of the row nor the data
  // set takes (the stamps and such superseded paths among them); "id" is left to the
  // caller.
  virtual void DecodeDataset(const std::string& body, TBaseDataset& row, TDicomDataset* dataset = nullptr,
                             std::vector<std::string>* untaken = nullptr);
};

}  // namespace vexo
