/*
 * Reads, shows and stores the web settings of one user, or the defaults kept under the empty user
 * id. A request enters through CallFunctionAndSetResultType, which picks the user id, loads the
 * stored rows into Settings as "module.name=value" lines and then runs the routine named by the
 * last path segment. Saving takes the posted pairs, admits only keys the forms offer, renumbers
 * display-field positions, compares each value with Settings and writes the differences as one set
 * before it redirects. UserID and Settings must therefore be filled before a save or one of the
 * lookup helpers runs. RenderBeforeChildren builds the menu from the same function names.
 */
#include "web/tools/WebSettingsHtmlObject.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <set>

#include "base/Log.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "dicom/DataDictionary.h"
#include "dicom/DataElement.h"
#include "dicom/DefinedDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/SOPClass.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "web/HtmlForms.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminUsers.h"

namespace vexo {

namespace {

// ---- the keys the forms offer ----

bool IsHexDigits(const std::string& s, size_t from, size_t count) {
  // Checked before the loop so that a short last group is refused instead of being read past its
  // end.
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Eight hex digits, further groups each after "_", optionally a final "_".
bool IsTagPath(const std::string& s) {
  // With "00400275_00400007" the scan takes eight digits, steps over "_", takes eight more and
  // ends exactly at the end of the string. "00400275_0040" fails on its second group, and an empty
  // path fails on its first.
  size_t at = 0;
  while (true) {
    if (!IsHexDigits(s, at, 8)) return false;
    at += 8;
    if (at == s.size()) return true;
    if (s[at] != '_') return false;
    ++at;
    // A path that ends in "_" is complete as it stands; DisplayFieldGroup counts that ending as
    // one more, empty, tag.
    if (at == s.size()) return true;
  }
}

bool IsKnownModality(const std::string& code) {
  // Refuses the empty code up front, so "modalityinstancepreview." with nothing after the dot
  // cannot match a list line whose code is empty.
  if (code.empty()) return false;
  for (const std::string& line : ModalityList())
    if (TModalityList::CodeOf(line) == code) return true;
  return false;
}

bool IsOneOf(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

// base + "." + one digit 1..8.
bool IsNumberedKey(const std::string& name, std::initializer_list<const char*> bases) {
  for (const char* b : bases) {
    const std::string base = std::string(b) + ".";
    // The length test comes first and leaves room for exactly one character after the dot, so
    // "searchfields.3" passes while "searchfields.10" and "searchfields." do not. The range 1 to 8
    // is the one GetNumberedSettings reads back.
    if (name.size() == base.size() + 1 && name.compare(0, base.size(), base) == 0 && name.back() >= '1' &&
        name.back() <= '8')
      return true;
  }
  return false;
}

bool HasPrefix(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// "anno." M ".pos." C "." L with M "common" or a known modality.
bool IsAnnotationName(const std::string& name) {
  if (!HasPrefix(name, "anno.")) return false;
  // For "anno.common.pos.tl.0" the rest is "common.pos.tl.0", which splits at its first dot into
  // "common" and ".pos.tl.0". The tail keeps its leading dot, and that makes it nine characters
  // long.
  const std::string rest = name.substr(5);
  const size_t dot = rest.find('.');
  if (dot == std::string::npos) return false;
  const std::string modality = rest.substr(0, dot), tail = rest.substr(dot);
  if (modality != "common" && !IsKnownModality(modality)) return false;
  // The fixed length has to be tested before tail[7] and tail[8] are read, and the short circuit
  // keeps that order. The corner sits at 5 and 6, the line digit 0 to 4 at 8.
  if (tail.size() != 9 || !HasPrefix(tail, ".pos.") || tail[7] != '.') return false;
  return IsOneOf(tail.substr(5, 2), {"tl", "tr", "bl", "br"}) && tail[8] >= '0' && tail[8] <= '4';
}

const char* const kDisplayFieldModules[] = {"pacspat", "rispat", "visit", "servepis", "imgserreq", "reqpro",
                                            "schproste"};

// Decides whether a name may be stored under a module; whatever falls through to the end is
// refused. A setting added to a form also has to be added here, or SaveWebSettings skips it
// silently. Matching is exact, including case.
bool IsStorableName(const std::string& module, const std::string& name) {
  if (module == "global")
    return IsOneOf(name, {"layout", "defaultpage", "language", "dateformat", "dateseparator", "timeseparator",
                          "decimalseparator", "addwildcard", "personname", "personnameformfields",
                          "personnamecount", "selectlistphysician", "help"});
  if (module == "pacs")
    return IsOneOf(name, {"defaultquery", "orderresult", "queryresultformat", "defaultburner"}) ||
           IsNumberedKey(name, {"queryshortcuts", "searchfields", "resultpatientheader", "resultpatientdetails",
                                "resultstudyheader", "resultstudydetails", "resultseriesheader",
                                "resultseriesdetails"});
  // Once the module matches, the block returns on every path, so these modules never reach the
  // tests further down. "rispat" alone also takes numbered search fields.
  for (const char* m : kDisplayFieldModules) {
    if (module != m) continue;
    if (module == "rispat" && IsNumberedKey(name, {"searchfields"})) return true;
    for (const char* family : {"displayfields.", "fieldmulti."})
      if (HasPrefix(name, family)) return IsTagPath(name.substr(std::string(family).size()));
    return false;
  }
  if (module == "viewer") {
    if (IsOneOf(name, {"viewer", "rowsxcolumns", "startfullscreen", "showscale", "showanno", "localizerpos",
                       "wheelscrollby", "querytype"}))
      return true;
    // 24 is the length of "modalityinstancepreview." including its dot and must change together
    // with that text.
    if (HasPrefix(name, "modalityinstancepreview.")) return IsKnownModality(name.substr(24));
    return IsAnnotationName(name);
  }
  if (module == "risstart") return name == "spslisttimerange";
  if (module == "mwlcal" || module == "visitcal")
    return IsOneOf(name, {"calrange", "duration", "firsthour", "lasthour", "calheight", "physician"}) ||
           (module == "mwlcal" && name == "modality");
  return false;
}

// ---- display-field positions ----

// A whole decimal number (optional sign, at most nine digits).
bool ParseSmallInt(const std::string& s, int& value) {
  // Leaves value untouched when it returns false, so callers can keep a preset. The limit of nine
  // digits holds the number at 999999999 or below, which fits a 32-bit int and keeps std::stoi
  // from throwing; a lone sign or an empty string is refused before that.
  size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (at == s.size() || s.size() - at > 9) return false;
  for (size_t i = at; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  value = std::stoi(s);
  return true;
}

// The group of a tag path: "" at the top level, else "z" + the parent path with
// every "_" written "_z" (so that a group sorts after its parent's).
std::string DisplayFieldGroup(const std::string& path) {
  int words = 0;
  bool inWord = false;
  for (char c : path) {
    if (c == '_') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  // A trailing "_" stands for a position inside the sequence, so "00400275_" lands in the same
  // group as "00400275_00400007".
  if (!path.empty() && path.back() == '_') ++words;
  // A path of n tags has 8n digits and n-1 underscores, 9n-1 characters in all; dropping the last
  // tag and its underscore leaves 9n-10. One tag gives -1 and so the top level, two tags give 8,
  // which turns "00400275_00400007" into "z00400275".
  const int length = 9 * words - 10;
  if (length <= 0) return "";
  std::string group = "z";
  for (char c : path.substr(0, static_cast<size_t>(length))) group += c == '_' ? std::string("_z") : std::string(1, c);
  return group;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative char values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Begins with the dot that ends the module name, so it can be searched for in a full key and also
// appended to a bare module.
const char* const kDisplayFieldsMark = ".displayfields.";

// Walks the dataset depth first and adds a "path=count" line for each element that may hold
// several values. Elements with a count of 1 are left out, the scheduled specimen sequence
// excepted. The prefix carries the parent path with its closing "_", so nested lines have the form
// that IsTagPath accepts.
void AddFieldMultiDefaults(TDicomDataset& dataset, std::vector<std::string>& list, const std::string& prefix) {
  constexpr uint32_t kScheduledSpecimenSequence = 0x00400500;
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement* element = dataset.GetElement(i);
    const uint32_t tag = element->GetTag();
    const std::string hex = TagToHex(tag);
    if (element->GetVR() == VR_SQ) {
      // A sequence without items has nothing to descend into, and GetItem(0) below relies on this
      // test.
      if (element->GetCount() == 0) continue;
      int32_t count = DataDictionary().GetVM(tag);
      // An entry in SequenceValueMulti overrides the dictionary, but only if it parses as a
      // number. It is applied before the -1 test, so a listed -1 still ends up as the default of
      // 3, or 1 for the specimen sequence.
      if (SequenceValueMulti().IndexOfName(hex) >= 0) {
        int listed = 0;
        if (ParseSmallInt(SequenceValueMulti().Value(hex), listed)) count = listed;
      }
      const std::string path = prefix + hex;
      if (count == -1) count = tag == kScheduledSpecimenSequence ? 1 : 3;
      if (count != 1 || tag == kScheduledSpecimenSequence) list.push_back(path + "=" + std::to_string(count));
      // Only the first item is visited; it serves as the pattern for the others. The sequence's
      // own line is pushed before this call, so parents precede their children in the list.
      AddFieldMultiDefaults(*element->GetItem(0), list, path + "_");
      continue;
    }
    if (tag == 0x00080005 || tag == 0x00400001 || tag == 0x00400010) continue;
    int32_t count = DataDictionary().GetVM(tag);
    if (count == -1) count = 3;
    if (count != 1) list.push_back(prefix + hex + "=" + std::to_string(count));
  }
}

}  // namespace

// Splits at the first dot, as SaveWebSettings does: "pacspat.displayfields.00100010" is module
// "pacspat" and name "displayfields.00100010". A key without a dot is refused.
bool IsStorableSettingKey(const std::string& key) {
  const size_t dot = key.find('.');
  if (dot == std::string::npos) return false;
  return IsStorableName(key.substr(0, dot), key.substr(dot + 1));
}

// Rewrites the posted positions in place as 1, 2, 3 and so on within each group, while params
// itself keeps its order. Posted values "10", "2" and "" for three fields of one group sort as
// 010, 002 and 999 and come back as 2, 1 and 3.
void NormalizeDisplayFieldPositions(TPostedParams& params) {
  struct TLine {
    std::string sortKey, group;
    size_t index;
  };
  std::vector<TLine> lines;
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& [name, value] = params[i];
    const size_t mark = name.find(kDisplayFieldsMark);
    if (mark == std::string::npos) continue;
    // Hidden fields keep the word "hide" and take no number, so the visible ones stay consecutive.
    if (value == "hide") continue;
    const std::string path = name.substr(mark + std::string(kDisplayFieldsMark).size());
    int n = 0;
    // Padding to three digits lets a text sort put 2 before 10. An empty or non-numeric position
    // becomes 999 and moves behind the ordinary ones.
    const std::string position = ParseSmallInt(value, n) ? Format("%.3d", n) : std::string("999");
    const std::string group = DisplayFieldGroup(path);
    // In the key ":" sorts before "_" and before "z", so the top level comes first and a parent
    // group comes ahead of its nested groups. Equal positions are settled by name. The index leads
    // back to the pair in params.
    lines.push_back({Lower(group + ":" + position + "=" + name), group, i});
  }
  std::stable_sort(lines.begin(), lines.end(), [](const TLine& a, const TLine& b) { return a.sortKey < b.sortKey; });
  int counter = 1;
  for (size_t k = 0; k < lines.size(); ++k) {
    // Lines of one group are adjacent after the sort, so a change of group is enough to restart
    // the numbering at 1.
    if (k > 0 && lines[k].group != lines[k - 1].group) counter = 1;
    params[lines[k].index].second = std::to_string(counter++);
  }
}

std::vector<std::string> GetFieldMultiDefaults(TDicomDataset& dataset) {
  std::vector<std::string> list;
  AddFieldMultiDefaults(dataset, list, "");
  return list;
}

// Returns "name=viewer/name/" lines, so a folder "basic" gives "basic=viewer/basic/";
// IsAllowedValue compares against the part after "=". dataDir must end with a separator because it
// is joined as plain text. Errors go to ec instead of being thrown, and a folder that cannot be
// opened yields an empty list.
std::vector<std::string> GetViewerList(const std::string& dataDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dataDir + "web/viewer/", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Folders only: a viewer is a folder of its own files.
    if (name.empty() || name[0] == '.' || !it->is_directory(ec)) continue;
    names.push_back(name);
  }
  // A directory iterator gives no guaranteed order, so the names are sorted to keep the list
  // stable.
  std::sort(names.begin(), names.end());
  std::vector<std::string> list;
  for (const std::string& name : names) list.push_back(name + "=viewer/" + name + "/");
  return list;
}

// ---------------------------------------------------------------- the page

TWebSettingsHtmlObject::TWebSettingsHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "websettings";
  DefaultsMode = false;
}

// The base constructor runs first and sets the personal values; this body then replaces both.
// DefaultsMode is what makes the page work on the empty user id.
TDefaultWebSettingsHtmlObject::TDefaultWebSettingsHtmlObject(TDynamicHtmlObject* parent)
    : TWebSettingsHtmlObject(parent) {
  Name = "defaultwebsettings";
  DefaultsMode = true;
}

std::string TWebSettingsHtmlObject::T(const std::string& text) const { return TranslateOrKeep(text, Language); }

// Translates first and escapes afterwards, for text that goes into HTML. T alone is for text
// encoded in some other way, such as the message in a redirect URL.
std::string TWebSettingsHtmlObject::TE(const std::string& text) const { return HtmlEscape(T(text)); }

std::string TWebSettingsHtmlObject::Param(const std::string& name) const { return Params ? Params->Value(name) : ""; }

// Keeps the first segment of FunctionName only when another follows: with parent "account" and
// "global/addsettings" the result is "account/websettings/global", with plain "global" it is
// "account/websettings".
std::string TWebSettingsHtmlObject::FunctionBase() const {
  std::string base = (Parent ? Parent->Name : std::string()) + "/" + Name;
  const size_t slash = FunctionName.find('/');
  if (slash != std::string::npos) base += "/" + FunctionName.substr(0, slash);
  return base;
}

// Appends to Settings without clearing it, so it should run once per object. If the query returns
// no row set, Settings stays as it was and lookups give empty values.
void TWebSettingsHtmlObject::LoadSettings(const std::string& userID) {
  auto rows = DB->GetUserSettings(userID);
  if (!rows) return;
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    Settings.Lines.push_back(RowFieldText(row, "module") + "." + RowFieldText(row, "name") + "=" +
                             RowFieldText(row, "setting"));
  }
}

// An absent key and a stored empty value both come back as ""; use IndexOfName where the
// difference matters, as SaveWebSettings does.
std::string TWebSettingsHtmlObject::SettingValue(const std::string& key) const {
  const int i = Settings.IndexOfName(key);
  return i < 0 ? "" : Settings.Value(i);
}

std::vector<std::string> TWebSettingsHtmlObject::GetDisplayFieldSettings(const std::string& module) const {
  const std::string prefix = module + kDisplayFieldsMark;
  std::vector<std::string> list;
  for (const std::string& line : Settings.Lines)
    if (HasPrefix(line, prefix)) list.push_back(line.substr(prefix.size()));
  return list;
}

// Lays the stored counts over the list passed in, usable with the defaults from
// GetFieldMultiDefaults: a known path gets the stored value, an unknown one is appended. The lines
// are moved into target for its name lookup and moved back at the end, so list is empty in
// between.
void TWebSettingsHtmlObject::LoadFieldMultiSettings(std::vector<std::string>& list, const std::string& module) const {
  const std::string prefix = module + ".fieldmulti.";
  TFieldDefLines target;
  target.Lines = std::move(list);
  for (int i = 0; i < Settings.Count(); ++i) {
    const std::string name = Settings.Name(i);
    if (!HasPrefix(name, prefix)) continue;
    const std::string path = name.substr(prefix.size());
    const int at = target.IndexOfName(path);
    if (at >= 0)
      target.SetValue(at, Settings.Value(i));
    else
      target.Lines.push_back(path + "=" + Settings.Value(i));
  }
  list = std::move(target.Lines);
}

// Returns eight entries in every case, with "" for numbers not stored, so index 0 is always the
// key ending in ".1".
std::vector<std::string> TWebSettingsHtmlObject::GetNumberedSettings(const std::string& key) const {
  std::vector<std::string> values;
  for (int n = 1; n <= 8; ++n) values.push_back(SettingValue(key + "." + std::to_string(n)));
  return values;
}

THtmlObjectErrors TWebSettingsHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  if (Parent) Parent->SetFocusFirstField(true);
  // The last non-empty path segment.
  std::string f = functionName;
  // Drops leading segments one at a time: "global/addsettings/" becomes "addsettings/", and the
  // empty rest then strips the final slash, giving "addsettings".
  while (true) {
    const size_t slash = f.find('/');
    if (slash == std::string::npos) break;
    std::string rest = f.substr(slash + 1);
    if (rest.empty()) {
      f = f.substr(0, slash);
      break;
    }
    f = rest;
  }
  // The empty id selects the defaults. A request without a session reads them too, but
  // SaveWebSettings writes nothing unless there is a session.
  UserID = DefaultsMode || !Session ? "" : Session->UserID;
  ServerLog().Debug("Local user id: " + UserID + ".");
  LoadSettings(UserID);

  THtmlObjectErrors result = heUnknown;
  // Turns an exception from a page routine into heException with a prefix naming that routine, so
  // nothing derived from std::exception leaves this method through it.
  auto run = [&](const char* prefix, const std::function<void()>& routine) {
    try {
      routine();
      result = heNone;
    } catch (const std::exception& e) {
      result = heException;
      ErrorMessage = std::string(prefix) + e.what();
    }
  };
  if (f.empty() || f == "global")
    run("Exception in TWebSettingsHtmlObject.ShowGlobalSettings. Message: ", [&] { ShowGlobalSettings(""); });
  if (f == "risstart")
    run("Exception in TWebSettingsHtmlObject.ShowRISStartSettings. Message: ", [&] { ShowRISStartSettings(); });
  if (f == "rispat")
    run("Exception in TWebSettingsHtmlObject.ShowRISPatientsSettings. Message: ", [&] { ShowRISPatientsSettings(); });
  if (f == "visit")
    run("Exception in TWebSettingsHtmlObject.ShowRISVisitSettings. Message: ", [&] { ShowRISVisitSettings(); });
  if (f == "servepis")
    run("Exception in TWebSettingsHtmlObject.ShowRISServiceEpisodeSettings. Message: ",
        [&] { ShowRISServiceEpisodeSettings(); });
  if (f == "imgserreq")
    run("Exception in TWebSettingsHtmlObject.ShowRISISRSettings. Message: ", [&] { ShowRISISRSettings(); });
  if (f == "reqpro")
    run("Exception in TWebSettingsHtmlObject.ShowRISReqProcSettings. Message: ", [&] { ShowRISReqProcSettings(); });
  if (f == "schproste")
    run("Exception in TWebSettingsHtmlObject.ShowRISSchedProcStepSettings. Message: ",
        [&] { ShowRISSchedProcStepSettings(); });
  if (f == "mwlcal")
    run("Exception in TWebSettingsHtmlObject.ShowRISMWLCalSettings. Message: ", [&] { ShowRISMWLCalSettings(); });
  if (f == "visitcal")
    run("Exception in TWebSettingsHtmlObject.ShowRISVisitCalSettings. Message: ", [&] { ShowRISVisitCalSettings(); });
  if (f == "addsettings")
    run("Exception in TWebSettingsHtmlObject.SaveWebSettings. Message: ", [&] { SaveWebSettings(); });

  // The second table shares one handler: after an exception the rest is skipped.
  const std::vector<std::pair<const char*, std::function<void()>>> shared = {
      {"pacsquery", [&] { ShowPACSQuerySettings(); }},
      {"pacspat", [&] { ShowPACSPatientSettings(); }},
      {"pacsviewercommon", [&] { ShowViewerSettings(); }},
      {"pacsviewerannotation", [&] { ShowAnnotationList(); }},
      {"editpacsvieweranno", [&] { ShowAnnotationForm(); }},
      {"insertpacsvieweranno", [&] { SaveAnnotation(); }},
      {"globaltemplates", [&] { ShowTemplateList(); }},
      {"edittemplate", [&] { EditTemplate(); }},
      {"inserttemplate", [&] { SaveTemplate(); }},
      {"deletetemplate", [&] { ConfirmDeleteTemplate(); }},
      {"realdeletetemplate", [&] { DeleteTemplate(); }}};
  try {
    for (const auto& [name, routine] : shared) {
      if (f != name) continue;
      routine();
      result = heNone;
    }
  } catch (const std::exception& e) {
    result = heException;
    ErrorMessage = std::string("Exception in TWebSettingsHtmlObject.CallFunctionAndSetResultType. Message: ") + e.what();
  }
  // Still unknown means that neither table had the name; a routine that threw has already set
  // heException and keeps its own message.
  if (result == heUnknown) {
    result = heNotFound;
    ErrorMessage = "Function not found: " + f;
  }
  return result;
}

void TWebSettingsHtmlObject::RenderBeforeChildren() {
  const std::string base = BasePath + (Parent ? Parent->Name : std::string()) + "/" + Name + "/";
  const std::string& f = FunctionName;
  const bool on = OnRequestPath;
  // These captions are held in variables because the same text is passed both as an entry's
  // caption and in the parent paths in braces below.
  const std::string web = TE("Web"), global = TE("Global"), pacs = TE("PACS"), ris = TE("RIS"),
                    annotations = TE("Annotations");
  const bool isGlobal = f.empty() || f == "global";
  const bool isTemplate =
      IsOneOf(f, {"globaltemplates", "edittemplate", "deletetemplate", "inserttemplate", "realdeletetemplate"});
  const bool isAnnoEdit =
      IsOneOf(f, {"editpacsvieweranno", "deletepacsvieweranno", "insertpacsvieweranno", "realdeletepacsvieweranno"});
  const bool isPacs = IsOneOf(f, {"pacsquery", "pacspat", "pacsviewercommon", "pacsviewerannotation"}) || isAnnoEdit;
  // Everything not claimed by the other groups counts as RIS, so a new function for another
  // section must be added to its list above or the RIS branch is marked active for it.
  const bool isRis = !isGlobal && !isTemplate && !isPacs;

  AddModelMenuItem(web,
                   TE(Parent && Parent->Name == "account" ? "Personal Web Application Settings"
                                                          : "Global Web Application Settings"),
                   "", on);
  AddModelMenuItem(global, "", "", on && (isGlobal || isTemplate), {web});
  AddModelMenuItem(TE("Common"), "", base + "global/", on && isGlobal, {web, global});
  AddModelMenuItem(pacs, "", "", on && isPacs, {web});
  AddModelMenuItem(TE("Query"), "", base + "pacsquery/", on && f == "pacsquery", {web, pacs});
  AddModelMenuItem(TE("Patient Edit"), "", base + "pacspat/", on && f == "pacspat", {web, pacs});
  AddModelMenuItem(TE("Viewer"), "", base + "pacsviewercommon/", on && f == "pacsviewercommon", {web, pacs});
  AddModelMenuItem(annotations, "", "", on && (f == "pacsviewerannotation" || isAnnoEdit), {web, pacs});
  AddModelMenuItem(TE("List Annotations"), "", base + "pacsviewerannotation/", on && f == "pacsviewerannotation",
                   {web, pacs, annotations});
  AddModelMenuItem(TE("Add Annotation"), "", base + "editpacsvieweranno/", on && isAnnoEdit,
                   {web, pacs, annotations});
  AddModelMenuItem(ris, "", "", on && isRis, {web});
  const std::pair<const char*, const char*> risEntries[] = {
      {"Start Page", "risstart"},           {"Patients", "rispat"},
      {"Visit", "visit"},                   {"Service Episode", "servepis"},
      {"Imaging Service Request", "imgserreq"}, {"Requested Procedure", "reqpro"},
      {"Scheduled Procedure Step", "schproste"}, {"MWL Calendar", "mwlcal"},
      {"Visit Calendar", "visitcal"}};
  for (const auto& [caption, function] : risEntries)
    AddModelMenuItem(TE(caption), "", base + function + "/", on && f == function, {web, ris});
}

// ---------------------------------------------------------------- storing

void TWebSettingsHtmlObject::SaveWebSettings() {
  TPostedParams params;
  if (Params) {
    for (size_t i = 0; i < Params->Count(); ++i) {
      const std::string& line = (*Params)[i];
      // Only the first "=" separates, so a value may contain further ones. Lines without "=" are
      // dropped.
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      params.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  SaveWebSettings(std::move(params));
}

// Limits layout, viewer and language to what is installed; other keys have no list here and pass.
// Callers leave out empty values, since those mean deletion.
bool TWebSettingsHtmlObject::IsAllowedValue(const std::string& key, const std::string& value) const {
  auto offered = [&](const std::vector<std::string>& list) {
    // Compares the part after "=". For a line without "=", find returns npos, and adding 1 wraps
    // to 0, so the whole line is compared.
    for (const std::string& line : list)
      if (line.substr(line.find('=') + 1) == value) return true;
    return false;
  };
  if (key == "global.layout") return offered(GetLayoutList(DataDir));
  if (key == "viewer.viewer") return offered(GetViewerList(DataDir));
  if (key == "global.language") {
    const TLanguage* language = Translator().FindLanguage(value);
    // Besides being found, the language must have exactly the posted name, so no other spelling is
    // stored.
    return language && language->Name() == value;
  }
  return true;
}

void TWebSettingsHtmlObject::SaveWebSettings(TPostedParams params) {
  struct TKey {
    std::string module, name, value;
  };
  std::vector<TKey> added, deleted, changed;
  std::string backUrl;
  for (const auto& [name, value] : params)
    if (name == "backurl") {
      backUrl = value;
      break;
    }
  const bool allowed = Session && (Session->HasRight("web_overridedefaults") ||
                                   (DefaultsMode && Session->HasRight("admin_isadmin")));
  // The user's own layout as it stands after the save.
  std::string savedLayout = SettingValue("global.layout");
  if (allowed) {
    bool positions = false;
    // Renumbering happens only if at least one position is filled in. It would give empty
    // positions a number as well, and a form with all of them cleared could then no longer delete
    // the stored ones.
    for (const auto& [name, value] : params)
      if (name.find(kDisplayFieldsMark) != std::string::npos && !value.empty()) positions = true;
    if (positions) NormalizeDisplayFieldPositions(params);
    std::set<std::string> decided;
    for (const auto& [name, value] : params) {
      if (name.find('.') == std::string::npos) continue;
      // The first occurrence of a name wins and later ones are ignored, so one key cannot end up
      // in two of the three lists.
      if (!decided.insert(name).second) continue;
      if (!IsStorableSettingKey(name)) continue;
      // An empty value skips the check because it asks for removal, which must also work for
      // layout, viewer and language.
      if (!value.empty() && !IsAllowedValue(name, value)) continue;
      const int at = Settings.IndexOfName(name);
      // A stored key is written under its stored spelling.
      const std::string key = at < 0 ? name : Settings.Name(at);
      const size_t dot = key.find('.');
      TKey k{key.substr(0, dot), key.substr(dot + 1), value};
      // Empty and not stored needs no write, empty and stored is a delete, a different value is an
      // update, and an equal value is skipped. With "global.layout=a" stored, posting "b" updates
      // it and posting "" deletes it.
      if (at < 0) {
        if (value.empty()) continue;
        added.push_back(k);
      } else if (value.empty()) {
        deleted.push_back(k);
      } else if (value != Settings.Value(at)) {
        changed.push_back(k);
      } else {
        continue;
      }
      if (key == "global.layout") savedLayout = value;
    }
    // One form is one write: its settings are stored together or not at all.
    TDBWriteSet set;
    for (const TKey& k : added) DB->AddUserSetting(set, UserID, k.module, k.name, k.value);
    for (const TKey& k : deleted) DB->DeleteUserSetting(set, UserID, k.module, k.name);
    for (const TKey& k : changed) DB->UpdateUserSetting(set, UserID, k.module, k.name, k.value);
    // Throwing here skips the redirect, the session invalidation and the cookie below, so none of
    // them reflects settings that were not stored. The handler in CallFunctionAndSetResultType
    // reports the error.
    if (!DB->Write(set)) throw EVexoException("Unable to store the settings.");
  }

  ResultType = hrRedirect;
  // Only a path of this server: the parameter comes from the request.
  if (!backUrl.empty() && IsLocalRedirectTarget(BasePath + backUrl)) {
    RedirectUrl = BasePath + backUrl;
  } else {
    // Falls back to the page the form belongs to, built like FunctionBase: "global/addsettings"
    // returns to the "global" page with the message attached.
    RedirectUrl = BasePath + (Parent ? Parent->Name : std::string()) + "/" + Name;
    const size_t slash = FunctionName.find('/');
    if (slash != std::string::npos) RedirectUrl += "/" + FunctionName.substr(0, slash);
    RedirectUrl += "/?message=" + UrlEncode(T("Settings saved."));
  }

  // A personal save invalidates only the current session, while a save under the empty id goes to
  // all cached sessions.
  if (!UserID.empty()) {
    if (Session) Session->InvalidateData();
    bool installed = false;
    for (const std::string& line : GetLayoutList(DataDir))
      if (!savedLayout.empty() && line.substr(line.find('=') + 1) == savedLayout) installed = true;
    // The cookie gets the layout only if it is still in the installed list; a deleted or missing
    // one sets it to the empty string.
    AddSessionCookie(ResponseHeader, "layout", installed ? savedLayout : "");
  } else if (allowed) {
    SessionCache().InvalidateAllSessionData();
  }
}

// ---------------------------------------------------------------- registration

void RegisterWebSettingsPages() {
  AdminPages().Register("defaultwebsettings", [](TDynamicHtmlObject* parent) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TDefaultWebSettingsHtmlObject>(parent);
  });
  AccountPages().Register("websettings", [](TDynamicHtmlObject* parent) -> std::unique_ptr<THtmlObject> {
    // Gives null unless the parent has a session with "web_overridedefaults", the same right
    // SaveWebSettings tests for a personal save. The parent is checked first because the other two
    // tests go through it.
    if (!parent || !parent->Session || !parent->Session->HasRight("web_overridedefaults")) return nullptr;
    return std::make_unique<TWebSettingsHtmlObject>(parent);
  });
}

}  // namespace vexo
