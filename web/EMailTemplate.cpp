/*
 * Turns an invitation template into finished e-mail text in two passes: the conditional blocks are
 * resolved against the patient row first, then the placeholders are replaced by values. The order
 * matters, because a value inserted by the second pass must not be read as a block. The decoder
 * works on rows and a session it only points to, so they have to outlive its use. Values of "dcm"
 * columns come from the patient's stored data set, which is parsed once and kept until another row
 * is set. Malformed templates give an error text as their result instead of an exception.
 */
#include "web/EMailTemplate.h"

#include "db/DatasetDBMap.h"
#include "db/RowRecord.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/PersonName.h"
#include "base/FileUtils.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/StringConvert.h"

namespace vexo {

namespace {

constexpr std::string_view kIfStart = "<%if ";
constexpr std::string_view kIfEnd = "<%}%>";
constexpr std::string_view kBodyStart = "{%>";
constexpr std::string_view kPlaceholderStart = "<%= ";
constexpr std::string_view kPlaceholderEnd = "%>";

// Every occurrence of what, left to right, without scanning the inserted text.
std::string ReplaceAll(const std::string& text, const std::string& what, const std::string& with) {
  // An empty search text would keep pos from advancing; the callers here pass a whole block or a
  // whole placeholder.
  std::string out;
  size_t pos = 0;
  for (size_t hit = text.find(what); hit != std::string::npos; hit = text.find(what, pos)) {
    out.append(text, pos, hit - pos);
    out += with;
    pos = hit + what.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The condition of a block: the second blank-delimited token, its first and last
// characters dropped, split at its first "=". Shorter than 5 characters: no name.
void ParseIfCondition(const std::string& block, std::string& name, std::string& value) {
  name.clear();
  value.clear();
  size_t first = block.find(' ');
  if (first == std::string::npos) return;
  size_t next = block.find(' ', first + 1);
  // In "<%if (dcm100040=F) {%>" the blanks at 4 and 18 enclose "(dcm100040=F)", which becomes name
  // "dcm100040" and value "F".
  std::string condition = Trim(block.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1));
  // The shortest condition that passes is like "(a=b)".
  if (condition.size() < 5) return;
  condition = condition.substr(1, condition.size() - 2);
  size_t eq = condition.find('=');
  name = condition.substr(0, eq);
  // Without "=" the value stays empty, and DecodeIfBlocks then drops the block.
  if (eq != std::string::npos) value = condition.substr(eq + 1);
}

std::string GetIfBody(const std::string& block) {
  // The first "{%>" belongs to the outer block, so a nested start marker stays in the body for a
  // later step.
  size_t start = block.find(kBodyStart);
  if (start == std::string::npos) return "";
  start += kBodyStart.size();
  size_t end = block.find(kIfEnd, start);
  return block.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string ColumnText(const TBaseDataset* row, const std::string& column) {
  // A missing row and a missing column both read as empty text.
  const TRepDataItem* item = row ? row->FieldByName(column) : nullptr;
  return item ? item->GetAsString() : "";
}

}  // namespace

const char* const TEMailTemplateDecoder::kDecodeError =
    "Error while decoding email template. Failed to find end of if condition (\"<%}%>\")";

std::string LoadEMailTemplate(TEmailTemplateType templateType, const std::string& dataDir) {
  const char* file;
  switch (templateType) {
    case etPatientMessage: file = "patientemail.tmpl"; break;
    case etPatientSubject: file = "patientemailsubject.tmpl"; break;
    case etPhysicianMessage: file = "physicianemail.tmpl"; break;
    case etPhysicianSubject: file = "physicianemailsubject.tmpl"; break;
    // Returns before a path is built, so no file is touched.
    default: return "";
  }
  std::string dir = dataDir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return LoadFileToString(dir + "web/pataccess/patinvite/" + file);
}

TEMailTemplateDecoder::TEMailTemplateDecoder() = default;
TEMailTemplateDecoder::~TEMailTemplateDecoder() = default;

void TEMailTemplateDecoder::SetPatient(const TBaseDataset* v) {
  // The same pointer keeps the data set already read, so a blob changed in that row afterwards is
  // not seen.
  if (v == patient_) return;
  patient_ = v;
  patientDataset_.reset();
  patientDatasetRead_ = false;
}

std::string TEMailTemplateDecoder::Decode(const std::string& templateText) {
  // The error text of the first pass holds no "<%= " and passes through the second unchanged.
  return ReplacePlaceholders(DecodeIfBlocks(templateText));
}

// Each step starts again at the beginning, as removing a block can join its neighbours into a new
// marker. A nested "<%if (id=P1) {%>a<%if (id=P1) {%>b<%}%>c<%}%>" first becomes "a<%if (id=P1)
// {%>bc<%}%>" and then "abc".
std::string TEMailTemplateDecoder::DecodeIfBlocks(const std::string& input) {
  std::string text = input;
  for (;;) {
    const size_t start = text.find(kIfStart);
    if (start == std::string::npos) return text;
    const size_t end = text.find(kIfEnd);
    // One unclosed block replaces the whole text by the error, not just its own part.
    if (end == std::string::npos) return kDecodeError;
    // An end marker before the first start marker leaves no block to resolve.
    if (end < start) return text;
    const std::string block = text.substr(start, end + kIfEnd.size() - start);
    std::string name, value, replacement;
    ParseIfCondition(block, name, value);
    const TRepDataItem* column = patient_ && !name.empty() ? patient_->FieldByName(name) : nullptr;
    // Any doubt about the condition (no patient, no such column, empty value) leaves the
    // replacement empty, which removes the block with its body.
    if (!value.empty() && column && column->GetAsString() == value) replacement = GetIfBody(block);
    // The replacement is shorter than the block, so the text shrinks with every step.
    text = ReplaceAll(text, block, replacement);
  }
}

std::string TEMailTemplateDecoder::ReplacePlaceholders(const std::string& text) {
  std::string out;
  size_t pos = 0;
  for (size_t start = text.find(kPlaceholderStart); start != std::string::npos;
       start = text.find(kPlaceholderStart, pos)) {
    // Skips "<%=" only; the blank ending the start marker is trimmed off with the others around
    // the name.
    const size_t end = text.find(kPlaceholderEnd, start + 3);
    if (end == std::string::npos) return kDecodeError;
    out.append(text, pos, start - pos);
    out += ValueOf(Trim(text.substr(start + 3, end - start - 3)));
    // Continues behind the end marker in the source text, so the value just written to out is not
    // searched.
    pos = end + kPlaceholderEnd.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string TEMailTemplateDecoder::AccessPlaceholder(const std::string& name) {
  return std::string(kPlaceholderStart) + name + " " + std::string(kPlaceholderEnd);
}

// Finds only the exact spelling of AccessPlaceholder, with lower case and single blanks.
// SetKeepAccessData must be off by then, since ValueOf would otherwise hand back the placeholder
// itself.
std::string TEMailTemplateDecoder::FillAccessData(const std::string& text) {
  std::string filled = text;
  for (const char* name : {"loginname", "password", "vexoserverid"})
    filled = ReplaceAll(filled, AccessPlaceholder(name), ValueOf(name));
  return filled;
}

std::string TEMailTemplateDecoder::ValueOf(const std::string& name) {
  const std::string key = LowerCase(name);
  // Tested before the fixed names, or the real values would be inserted. Writing the lower-case
  // key turns "<%= LoginName %>" into the form FillAccessData looks for.
  if (keepAccessData_ && (key == "loginname" || key == "password" || key == "vexoserverid"))
    return AccessPlaceholder(key);
  // Fixed names win over patient columns of the same name.
  if (key == "userid") return ColumnText(user_, "ID");
  if (key == "refphyid") return ColumnText(invitation_, "PHYSICIANID");
  if (key == "loginname") return ColumnText(user_, "LOGINNAME");
  if (key == "password") return password_;
  if (key == "vexoserverid") return serverID_;
  if (key == "realname")
    return FormatPersonName(ColumnText(user_, "realname"),
                            session_ ? session_->Settings.GetValue("global.personname") : "");
  const TRepDataItem* column = patient_ ? patient_->FieldByName(name) : nullptr;
  if (!column) return name;
  // The column only has to exist in the row; its own text is not used.
  if (StartsWith(key, "dcm")) return DicomValue(key);
  return column->GetAsString();
}

// Relies on ValueOf having found a column, so patient_ is not null here.
std::string TEMailTemplateDecoder::DicomValue(const std::string& columnName) {
  if (!patientDatasetRead_) {
    // Set before the attempt, so a missing or damaged data set is not loaded again for every
    // further placeholder.
    patientDatasetRead_ = true;
    try {
      patientDataset_ = LoadDicomDatasetFromColumn(*patient_, "dicomdataset");
    } catch (const std::exception&) {
      patientDataset_.reset();  // a damaged stored data set shows no values
    }
  }
  if (!patientDataset_) return "";
  TDataElement* element = patientDataset_->FindElement(HexToTag(FieldNameToTagPath(columnName)));
  // Without a session the default formats apply, with an empty language and name format.
  const TFormatSettings& fs = session_ ? session_->FormatSettings : DefaultFormatSettings;
  return DataElementToPlainText(element, session_ ? session_->Language : "",
                                session_ ? session_->Settings.GetValue("global.personname") : "", 0, fs);
}

}  // namespace vexo
