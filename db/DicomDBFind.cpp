/*
 * Translates a DICOM query identifier into SQL conditions with bound parameters, and turns the
 * rows found back into DICOM answers. The base class decides how each key is matched, finds its
 * column through the map and writes the condition, while subclasses can refuse a column through
 * AcceptColumn. The single-table find joins these conditions into one select, runs it and builds
 * each answer from the data set stored in the row. Condition text and parameter list grow
 * together, so a condition must be used with the list it was built with.
 */
#include "db/DicomDBFind.h"

#include <cctype>

#include "dicom/Charset.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomTags.h"
#include "dicom/NumericElements.h"
#include "dicom/SequenceElement.h"
#include "base/Log.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Value types in which an asterisk or question mark is matched as an ordinary character.
// GetMatchingType and AnyValueCondition both consult this set, so they agree on what a wildcard
// is.
constexpr TVRTypes kNoWildcardVRs{VR_AS, VR_AT, VR_DA, VR_DS, VR_DT, VR_FL, VR_FD, VR_IS, VR_OB, VR_OF,
                                  VR_OW, VR_SL, VR_SQ, VR_SS, VR_TM, VR_UI, VR_UL, VR_UN, VR_US};

std::string SqlDateTime(TDateTime value) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", value); }

// Seventeen significant digits are enough for a double to survive the trip to text and back
// unchanged. The price is longer text: 0.1 becomes 0.10000000000000001.
std::string NumberText(double value) { return Format("%.17g", value); }

// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool IsIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// "name" or "alias.name", followed by nothing, ASC or DESC.
bool IsSortTerm(const std::string& term) {
  std::vector<std::string> words;
  // Empty pieces are dropped, so several spaces between the name and the direction count as one.
  for (const std::string& w : Split(term, ' '))
    if (!w.empty()) words.push_back(w);
  if (words.empty() || words.size() > 2) return false;
  if (words.size() == 2 && !SameText(words[1], "asc") && !SameText(words[1], "desc")) return false;
  std::vector<std::string> parts = Split(words[0], '.');
  if (parts.size() > 2) return false;
  for (const std::string& part : parts) {
    // A leading digit is refused, so "p.id desc" passes while "1", "p." and "2x" do not. The empty
    // check also guards the access to the first character.
    if (part.empty() || std::isdigit(static_cast<unsigned char>(part[0]))) return false;
    for (char c : part)
      if (!IsIdentifierChar(c)) return false;
  }
  return true;
}

}  // namespace

// The sort order becomes part of the SQL text and cannot be bound as a parameter, so each
// comma-separated term must pass IsSortTerm. One bad term rejects the whole order and clears any
// earlier one. Blank text is accepted and means no sorting.
bool TDicomDBBasicFind::SetOrderBy(const std::string& orderBy) {
  std::string text = Trim(orderBy);
  if (!text.empty()) {
    for (const std::string& term : Split(text, ','))
      if (!IsSortTerm(Trim(term))) {
        ServerLog().Warning("[DicomToDB] Sort order refused: " + text);
        orderBy_.clear();
        return false;
      }
  }
  orderBy_ = text;
  return true;
}

std::string TDicomDBBasicFind::OrderByClause() const { return orderBy_.empty() ? "" : " order by " + orderBy_; }

// The order of the tests matters. A sequence with several items is a list before anything else is
// considered, and an element without values matches everything. Wildcards are looked for before
// ranges, and whatever remains is a nested sequence or a single value.
TQueryMatchingType TDicomDBBasicFind::GetMatchingType(TDataElement& element) {
  auto* seq = dynamic_cast<TSequenceDataElement*>(&element);
  if (seq != nullptr && seq->GetCount() > 1) return qmListOfUID;
  if (element.GetCount() == 0) return qmUniversal;
  TValueRep vr = element.GetVR();
  // Only a lone value can make the whole element a wildcard match. With several values the element
  // goes on to be matched as a list of alternatives.
  if (element.GetCount() == 1 && !kNoWildcardVRs.Contains(vr) && seq == nullptr) {
    std::string value = element.GetAsString(0);
    if (value.find_first_of("*?") != std::string::npos) return qmWildCard;
  }
  if (auto* dt = dynamic_cast<TDateTimeDataElement*>(&element)) {
    if (dt->RangeType != rtNone) return qmRange;
  } else if (dynamic_cast<TFloatDataElement*>(&element) != nullptr && (vr == VR_DS || vr == VR_FL || vr == VR_FD)) {
    // Two numbers are the lower and upper bound of a range, so the values 10 and 20 match 15 as
    // well. One number, or three, falls through to matching by equality.
    if (element.GetCount() == 2) return qmRange;
  } else if (dynamic_cast<TIntegerDataElement*>(&element) != nullptr) {
    if (element.GetCount() == 2) return qmRange;
  }
  if (seq != nullptr) return qmSequence;
  return qmSingleValue;
}

// Writes the condition for one key, or leaves it empty when the key does not restrict the search.
// Nested keys are handled by recursion, with the path of tags so far as the prefix. The result can
// be joined to others with "and" as it stands.
void TDicomDBBasicFind::GetElementCondition(std::string& condition, TDataElement& element, const std::string& prefix,
                                            TQueryParams& params) {
  condition.clear();
  std::string path = prefix.empty() ? TagToHex(element.GetTag()) : prefix + "_" + TagToHex(element.GetTag());
  TQueryMatchingType kind = GetMatchingType(element);
  if (kind == qmUniversal) return;
  if (kind == qmSequence) {
    auto& seq = static_cast<TSequenceDataElement&>(element);
    if (seq.Items.empty()) return;
    // One item is all there can be here, since a sequence with more was classed as a list. Its
    // elements are conditions that must hold together, so they are joined with "and".
    TDicomDataset& item = *seq.Items.front();
    std::string joined;
    for (int i = 0; i < item.GetCount(); ++i) {
      TDataElement* sub = item.GetElement(i);
      if (sub->GetCount() == 0) continue;
      std::string part;
      GetElementCondition(part, *sub, path, params);
      if (part.empty()) continue;
      if (!joined.empty()) joined += " and ";
      joined += part;
    }
    condition = joined;
    // The parts have already been through PlaceCondition in their own calls, so the joined text
    // returns before reaching it again.
    return;
  }
  std::string column;
  if (DatasetDBMap != nullptr) DatasetDBMap->GetColumnName(column, path, true, qrlNone);
  // AcceptColumn is asked only when the map has named a column. A subclass may refuse it there and
  // remember that it did, as the single-table find does.
  if (column.empty() || !AcceptColumn(path)) return;

  switch (kind) {
    case qmSingleValue:
    case qmListOfUID: {
      // An age is kept as its text (a text column), dates and times as time stamps.
      auto* dt = element.GetVR() == VR_AS ? nullptr : dynamic_cast<TDateTimeDataElement*>(&element);
      std::string terms;
      for (int i = 0; i < element.GetCount(); ++i) {
        std::string value = dt != nullptr ? SqlDateTime(dt->Values.at(static_cast<size_t>(i))) : element.GetAsString(i);
        if (!terms.empty()) terms += " or ";
        terms += EqualsCondition(column, value, params);
      }
      // The brackets keep the alternatives together: without them, "a or b" joined to another key
      // by "and" would bind as "a or (b and c)".
      condition = (element.GetCount() > 1 || kind == qmListOfUID) ? "(" + terms + ")" : terms;
      break;
    }
    case qmWildCard:
      condition = WildcardCondition(column, element.GetAsString(0), params);
      break;
    case qmRange: {
      if (auto* dt = dynamic_cast<TDateTimeDataElement*>(&element)) {
        switch (dt->RangeType) {
          case rtBetween:
            // Both bounds are inclusive. Each AddQueryParam call stands where its bound appears in
            // the text, so the lower one enters the list first.
            condition = "(" + column + " >= " + AddQueryParam(params, SqlDateTime(dt->Values.at(0)));
            condition += " and " + column + " <= " + AddQueryParam(params, SqlDateTime(dt->Values.at(1))) + ")";
            break;
          case rtUntil:
            condition = column + " <= " + AddQueryParam(params, SqlDateTime(dt->Values.at(0)));
            break;
          case rtFrom:
            condition = column + " >= " + AddQueryParam(params, SqlDateTime(dt->Values.at(0)));
            break;
          default:
            break;
        }
      } else {
        bool isFloat = dynamic_cast<TFloatDataElement*>(&element) != nullptr;
        // Floating-point bounds are written with full precision by NumberText, while integer
        // bounds keep the element's own text.
        std::string low = isFloat ? NumberText(element.GetAsFloat(0)) : element.GetAsString(0);
        std::string high = isFloat ? NumberText(element.GetAsFloat(1)) : element.GetAsString(1);
        condition = "(" + column + " >= " + AddQueryParam(params, low);
        condition += " and " + column + " <= " + AddQueryParam(params, high) + ")";
      }
      break;
    }
    default:
      break;
  }
  // An empty condition must not be passed on, since callers take empty text to mean that the key
  // sets no restriction.
  if (!condition.empty()) condition = PlaceCondition(condition, column);
}

// Builds a join that limits the outer query to patients reached through the identifier map or,
// with ownColumns, through the patient table's own columns. The outer query must use the alias p
// for the patients. Exactly one result is filled: either the join text, or noPatientCondition when
// there is no way to find a patient.
std::string TDicomDBBasicFind::PatientKeyJoin(TDicomDataset& identifier, const TArrayOfPatientID& ids,
                                              bool ownColumns, TQueryParams& params,
                                              std::string& noPatientCondition) {
  noPatientCondition.clear();
  std::string mapped;
  for (const TDICOMPatID& id : ids) {
    if (id.PatientID.empty()) continue;  // no identifier: matches nothing
    std::string term = "pim.DICOMHL7PATIENTID = " + AddQueryParam(params, id.PatientID);
    if (!id.IssuerOfPatientID.empty())
      term = "(" + term + " and pim.DICOMHL7ISSUER = " + AddQueryParam(params, id.IssuerOfPatientID) + ")";
    // Identifiers are alternatives, so two of them give "A or B". A term that also names an issuer
    // is bracketed, which keeps its two parts together.
    mapped += (mapped.empty() ? "" : " or ") + term;
  }
  std::vector<std::string> branches;
  if (!mapped.empty()) branches.push_back("select pim.SERVERPATID as PATKEY from PATIENTIDMAP pim where " + mapped);
  TDataElement* patientID = identifier.FindElement(tagPatientID);
  if (ownColumns && patientID != nullptr) {
    std::string match, matchIssuer;
    GetElementCondition(match, *patientID, "", params);
    TDataElement* issuer = identifier.FindElement(tagIssuerOfPatientID);
    if (issuer != nullptr && issuer->GetCount() > 0) GetElementCondition(matchIssuer, *issuer, "", params);
    // The patient ID condition is empty when the key has no value or holds only asterisks. In that
    // case this branch is not added.
    if (!match.empty())
      branches.push_back("select p.id as PATKEY from PATIENTS p where " + match +
                         (matchIssuer.empty() ? "" : " and " + matchIssuer));
  }
  if (branches.empty()) {
    // Returning only an empty join would lift the restriction and let every patient through. The
    // caller has to put this false condition into its where clause so that the query finds
    // nothing.
    noPatientCondition = "(1 = 0)";
    return "";
  }
  std::string derived;
  // A plain union removes duplicates, so a patient found both through the map and by its own
  // columns appears once in pk and does not double the joined rows.
  for (const std::string& branch : branches) derived += (derived.empty() ? "" : " union ") + branch;
  return "inner join (" + derived + ") pk on (pk.PATKEY = p.id) ";
}

// Converts an answer from UTF-8 to the character set the identifier asks for; requested is null
// when it names none. With ForcedCharacterSet the conversion is done without a check of its
// outcome, otherwise a failure to represent some character is logged.
void TDicomDBBasicFind::EncodeAnswer(TDicomDataset& answer, TDicomDataset& identifier) const {
  TDataElement* requested = identifier.FindElement(tagSpecificCharacterSet);
  if (ForcedCharacterSet)
    ConvertDatasetFromUTF8(answer, requested);
  else if (!ConvertAnswerFromUTF8(answer, requested))
    ServerLog().Debug("[DicomToDB] An answer holds characters the requested character set lacks; it is sent in "
                      "UTF-8 (ISO_IR 192).");
}

std::string TDicomDBBasicFind::WildcardCondition(const std::string& column, const std::string& value,
                                                TQueryParams& params) const {
  // A value of asterisks only matches everything, empty values included.
  if (value.find_first_not_of('*') == std::string::npos) return "";
  // Without a map the length is unknown and passed as 0. The lambda lets the shared helper bind
  // its values in this query's own parameter list.
  const int32_t length = DatasetDBMap != nullptr ? DatasetDBMap->ColumnLength(column) : 0;
  return DicomWildcardCondition(column, value, length, [&](const std::string& v) { return AddQueryParam(params, v); });
}

// Exact match on one column. Like WildcardCondition it passes on the column length from the map,
// or 0 without one, and binds its value through the callback.
std::string TDicomDBBasicFind::EqualsCondition(const std::string& column, const std::string& value,
                                               TQueryParams& params) const {
  const int32_t length = DatasetDBMap != nullptr ? DatasetDBMap->ColumnLength(column) : 0;
  return ColumnEqualsCondition(column, value, length, [&](const std::string& v) { return AddQueryParam(params, v); });
}

// Matches a column against any of the element's values, each by wildcard or by equality as it
// requires. The values "A*" and "B" give one bracketed pair joined by "or". Empty text means no
// restriction, which is also the result for an element without values.
std::string TDicomDBBasicFind::AnyValueCondition(const std::string& column, TDataElement& element,
                                                 TQueryParams& params) const {
  const bool wildcards = !kNoWildcardVRs.Contains(element.GetVR());
  auto isWildcard = [&](const std::string& value) {
    return wildcards && value.find_first_of("*?") != std::string::npos;
  };
  // One value of asterisks only matches every row; checked before any parameter is added.
  for (int i = 0; i < element.GetCount(); ++i) {
    std::string value = element.GetAsString(i);
    if (isWildcard(value) && value.find_first_not_of('*') == std::string::npos) return "";
  }
  std::vector<std::string> terms;
  for (int i = 0; i < element.GetCount(); ++i) {
    std::string value = element.GetAsString(i);
    terms.push_back(isWildcard(value) ? WildcardCondition(column, value, params)
                                      : EqualsCondition(column, value, params));
  }
  // A single term needs no brackets of its own, since there is no "or" to keep together.
  if (terms.size() == 1) return terms.front();
  std::string joined;
  for (const std::string& term : terms) joined += (joined.empty() ? "(" : " or ") + term;
  return joined.empty() ? joined : joined + ")";
}

// Lists the paths of the elements in a data set, replacing a sequence that has an item by the
// paths inside its first item. A sequence without items is listed by its own tag. Paths are
// appended, so what the list already holds stays.
void TDicomDBBasicFind::GetTagPaths(TDicomDataset& dataset, std::vector<std::string>& list,
                                    const TDicomTagArray& excluded) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement* element = dataset.GetElement(i);
    bool skip = false;
    for (uint32_t tag : excluded) skip = skip || tag == element->GetTag();
    if (skip) continue;
    auto* seq = dynamic_cast<TSequenceDataElement*>(element);
    if (seq != nullptr && !seq->Items.empty()) {
      std::vector<std::string> inner;
      // The exclusions apply at the top level only: a tag left out there is still listed when it
      // occurs inside a sequence.
      GetTagPaths(*seq->Items.front(), inner, {});
      for (const std::string& p : inner) list.push_back(TagToHex(element->GetTag()) + "_" + p);
    } else {
      list.push_back(TagToHex(element->GetTag()));
    }
  }
}

// Copies into the result those attributes the identifier asks for. A requested attribute missing
// from the source still gets an empty element, so the answer shows each key that was asked.
// Sequences are filled by recursion, with the key's item as the identifier for the nested level.
void TDicomDBBasicFind::FillResultDSWithDBDS(TDicomDataset& source, TDicomDataset& identifier,
                                             TDicomDataset& result) {
  for (int i = 0; i < identifier.GetCount(); ++i) {
    TDataElement* key = identifier.GetElement(i);
    uint32_t tag = key->GetTag();
    // These two steer the query and are not record contents, so they are not copied from the
    // stored data set.
    if (tag == tagSpecificCharacterSet || tag == tagQueryRetrieveLevel) continue;
    TDataElement* target = result.FindElement(tag);
    if (target == nullptr) {
      target = result.AddNewElement(tag);
      if (target == nullptr) {  // a tag the dictionary does not know: same class as the key
        target = result.AddElement(key->Clone());
        // The clone brings along the value the client searched for, which must not appear in the
        // answer as if it had been found.
        target->Clear();
      }
    }
    TDataElement* from = source.FindElement(tag);
    if (from == nullptr || from->GetCount() == 0) continue;
    auto* keySeq = dynamic_cast<TSequenceDataElement*>(key);
    auto* targetSeq = dynamic_cast<TSequenceDataElement*>(target);
    auto* fromSeq = dynamic_cast<TSequenceDataElement*>(from);
    if (keySeq != nullptr || fromSeq != nullptr) {
      try {
        // The throw is caught just below, so a tag that is a sequence on one side and a plain
        // element on the other is logged and skipped while the remaining keys are still filled.
        if (targetSeq == nullptr || fromSeq == nullptr) throw EDatasetDBMapException("not a sequence");
        for (size_t j = 0; j < fromSeq->Items.size(); ++j) targetSeq->AddItem(new TDicomDataset());
        // One key item describes what is wanted from every source item, so the first one is used
        // for all of them.
        if (keySeq != nullptr && !keySeq->Items.empty()) {
          // Source item j fills result item j counted from the first item; a result
          // sequence that had no items fills the ones just appended.
          for (size_t j = 0; j < fromSeq->Items.size() && j < targetSeq->Items.size(); ++j)
            FillResultDSWithDBDS(*fromSeq->Items[j], *keySeq->Items.front(), *targetSeq->Items[j]);
        }
      } catch (const std::exception& e) {
        ServerLog().Error("[DicomToDB] TDicomDBBasicFind.FillResultDSWithDBDS - Exception while handling sequnce "
                          "element. Tag: " + TagToHex(tag) + ". Message: " + e.what());
      }
      continue;
    }
    // A value that cannot be assigned costs only this element; the error is logged and the loop
    // goes on to the next key.
    try {
      target->AssignValues(*from, dsaReplace);
    } catch (const std::exception& e) {
      ServerLog().Error("[DicomToDB] TDicomDBBasicFind.FillResultDSWithDBDS - Exception while assigning data "
                        "element. Tag: " + TagToHex(tag) + ". Message: " + e.what());
    }
  }
}

// ---------------------------------------------------------------------------

TDicomDBSingleTableFind::TDicomDBSingleTableFind(const std::string& tableName, const std::string& tableAlias,
                                                 TDicomQueryDB& db)
    : TableName(tableName), TableAlias(tableAlias) {
  // DB is inherited, so it cannot be set in the initializer list. Only the address is kept, which
  // means the query database must outlive this object.
  DB = &db;
}

TDicomDBSingleTableFind::~TDicomDBSingleTableFind() = default;

bool TDicomDBSingleTableFind::IsPatientsTable() const { return SameText(TableName, "patients"); }

// False as long as there is no map, because the columns are known only from the map's row.
bool TDicomDBSingleTableFind::HasServerPatIDColumn() const {
  return map_ && map_->Dataset->FieldByName("serverpatid") != nullptr;
}

// Accepts a key only if the table's row really has the field. A refusal is remembered in
// unknownKey_, which makes BuildSQLStatment fail once all keys have been read.
bool TDicomDBSingleTableFind::AcceptColumn(const std::string& tagPath) {
  if (map_ && map_->Dataset->FieldByName(TagPathToFieldName(tagPath)) != nullptr) return true;
  unknownKey_ = true;
  ServerLog().Debug("[DicomToDB] TDicomDBSingleTableFind - no column for the key \"" + tagPath + "\" in " + TableName);
  return false;
}

// Builds the select for one table and reports false when a key has no column there. The caller
// must not run the statement then: the missing key is not in it, so it would return rows that were
// never checked against that key.
bool TDicomDBSingleTableFind::BuildSQLStatment(TDicomDataset& identifier, std::string& sql, TQueryParams& params) {
  // Cleared for each build, or one unknown key would make every later search with this object come
  // back empty.
  unknownKey_ = false;
  std::vector<std::string> conditions;
  for (int i = 0; i < identifier.GetCount(); ++i) {
    TDataElement* element = identifier.GetElement(i);
    uint32_t tag = element->GetTag();
    // Patient ID and issuer are not compared column by column here. For the patients table they
    // are resolved together further down, through GetServerPatIDList.
    if (element->GetCount() == 0 || tag == tagSpecificCharacterSet || tag == tagQueryRetrieveLevel ||
        tag == tagPatientID || tag == tagIssuerOfPatientID)
      continue;
    if (tag == tagServerPatID) {
      if (!IsPatientsTable() && !HasServerPatIDColumn()) {
        unknownKey_ = true;
        continue;
      }
      // The server's own patient identifier is the primary key in the patients table and a link
      // column in other tables.
      std::string column = IsPatientsTable() ? TableAlias + ".id" : TableAlias + ".SERVERPATID";
      conditions.push_back(EqualsCondition(column, element->GetAsString(0), params));
      continue;
    }
    std::string condition;
    GetElementCondition(condition, *element, "", params);
    if (!condition.empty()) conditions.push_back(condition);
  }
  if (IsPatientsTable()) {
    TArrayOfPatientID ids = GetPatientIDList(identifier);
    if (!ids.empty()) {
      std::vector<std::string> found = DB->GetServerPatIDList(ids);
      std::string terms;
      for (const std::string& id : found) {
        if (!terms.empty()) terms += " or ";
        // The terms name the alias p directly, so a find on the patients table has to be created
        // with p as its TableAlias.
        terms += "(p.id = " + AddQueryParam(params, id) + ")";
      }
      // A term is added even when no patient was found. Without it an unknown patient ID would
      // drop out of the query, and all patients matching the other keys would be returned.
      conditions.push_back(found.empty() ? "(p.id = " + AddQueryParam(params, "Unknown") + ")" : "( " + terms + " )");
    }
  }
  sql = "select * from " + TableName + " " + TableAlias;
  // Three conditions become "where a and b and c", and with none the statement selects the whole
  // table.
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " where " : " and ") + conditions[i];
  return !unknownKey_;
}

std::unique_ptr<TBaseDataList> TDicomDBSingleTableFind::Select(TDicomDataset& identifier, const char* what) {
  // Has to run before the statement is built, since GetMatchingType reads the range type of the
  // date and time elements. The setting is made on the caller's identifier.
  identifier.SetDateTimeRangeMatching(true);
  std::string sql;
  TQueryParams params;
  // A key the table cannot answer yields an empty list rather than an error, and the select is not
  // run.
  if (!BuildSQLStatment(identifier, sql, params)) return std::make_unique<TBaseDataList>();
  sql += OrderByClause();
  ServerLog().Debug(std::string("[DicomToDB] TDicomDBSingleTableFind.") + what + " - SQL: " + sql);
  return DB->SelectDatasets(sql, params, kRisQueryRowCap);
}

std::unique_ptr<TBaseDataList> TDicomDBSingleTableFind::FindDB(TDicomDataset& identifier) {
  return Select(identifier, "FindDB");
}

// Runs the search and builds one answer for each row. The answer is assembled in UTF-8, the
// encoding of the stored data sets, and converted to the requested character set as the last step.
std::unique_ptr<TDatasetList> TDicomDBSingleTableFind::FindDicom(TDicomDataset& identifier) {
  auto rows = Select(identifier, "FindDicom");
  auto list = std::make_unique<TDatasetList>();
  bool patients = IsPatientsTable();
  for (size_t r = 0; r < rows->Count(); ++r) {
    TBaseDataset& row = rows->GetItem(r);
    auto result = std::make_unique<TDicomDataset>();
    SetDatasetCharset(*result, 0, "UTF-8");
    TRepDataItem* rowID = patients ? row.FieldByName("id") : row.FieldByName("serverpatid");
    TDataElement* idElement = nullptr;
    // The identifier element is created before the fill, so it is present in the answer even when
    // the row has no link value.
    if (AddRowID && (patients || rowID != nullptr))
      idElement = result->AddElement(std::make_unique<TStringDataElement>(tagServerPatID, VR_LO));
    // A row without a readable data set still gives an answer, holding only the character set and,
    // where requested, the patient identifier.
    if (auto stored = LoadDicomDatasetFromColumn(row, "dicomdataset")) FillResultDSWithDBDS(*stored, identifier, *result);
    if (idElement != nullptr && rowID != nullptr && rowID->HasValue && !rowID->GetAsString().empty()) {
      // The fill may have put a value here if the identifier asked for this tag. Clearing first
      // makes the row's own identifier the only value.
      idElement->Clear();
      idElement->AddString(rowID->GetAsString());
    }
    // Must follow the last text added, or later values would stay in UTF-8 under another declared
    // character set.
    ConvertDatasetFromUTF8(*result, identifier.FindElement(tagSpecificCharacterSet));
    list->Add(std::move(result));
  }
  return list;
}

// Builds an identifier from the table's columns for a caller to fill in.
std::unique_ptr<TDicomDataset> TDicomDBSingleTableFind::CreateEmptyIdentifier() {
  auto row = CreateMapRow(*DB, TableName);
  auto identifier = DBSetToDicomSet(*row, true, true);
  // The same condition as in FindDicom, so the server's patient identifier is offered as a key
  // exactly where answers carry it.
  if (AddRowID && (IsPatientsTable() || row->FieldByName("serverpatid") != nullptr))
    identifier->AddElement(std::make_unique<TStringDataElement>(tagServerPatID, VR_LO));
  return identifier;
}

}  // namespace vexo
