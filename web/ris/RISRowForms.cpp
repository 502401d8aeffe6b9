// Forms over plain table rows (no stored data set): the columns in the user's
// display order, "dcm" columns with the field kind of their attribute, grouped in
// field sets by their sequence path.
#include <algorithm>
#include <cmath>
#include <map>

#include "db/RowRecord.h"
#include "dicom/DataDictionary.h"
#include "dicom/DicomHelpers.h"
#include "dicom/PersonName.h"
#include "base/StrUtils.h"
#include "web/HtmlFields.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/ris/RISHtmlObject.h"

namespace vexo {

namespace {

// Returns the value of the first "name=value" line whose part before the equals sign is exactly
// this name, including case. A line without an equals sign is skipped, and an unknown name gives
// an empty text.
std::string RisDisplayValue(const std::vector<std::string>& displayFields, const std::string& name) {
  for (const auto& line : displayFields) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line.compare(0, eq, name) == 0) return line.substr(eq + 1);
  }
  return "";
}

}  // namespace

// Gives the name under which settings, hidden and required fields and request parameters refer to
// a column: the tag path for a "dcm" column, otherwise the column name itself.
std::string ColumnFieldName(const TRepDataItem& column) {
  return StartsWith(column.Name, "dcm") ? FieldNameToTagPath(column.Name) : column.Name;
}

std::vector<TRepDataItem*> OrderColumnsByDisplayFields(TBaseDataset& row, const std::vector<std::string>& displayFields,
                                                       bool dropHidden) {
  struct TKeyLine {
    std::string key, name;
    bool hidden;
  };
  std::vector<TKeyLine> keys;
  for (const auto& line : displayFields) {
    const std::string name = line.substr(0, line.find('='));
    std::string key, path;
    bool hidden = false;
    for (const auto& part : Split(name, '_')) {
      path += (path.empty() ? "" : "_") + part;
      const std::string value = RisDisplayValue(displayFields, path);
      if (auto n = ParseInt32(value)) {
        // Padding makes the text comparison agree with the numbers: 002 sorts before 010, whereas
        // 2 would sort after 10. This holds for positions from 0 to 999.
        key += Format("%.3d", *n);
      } else if (!value.empty()) {
        // A value that is not a number hides the field, whatever its wording. As the loop covers
        // the whole path, hiding a sequence hides the fields below it too.
        key += "hide";
        hidden = true;
      } else {
        key += "999";
      }
    }
    keys.push_back({key, name, hidden});
  }
  // The sort is stable, so lines with equal keys keep their order from the settings.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const TKeyLine& a, const TKeyLine& b) { return LowerCase(a.key) < LowerCase(b.key); });
  std::vector<TRepDataItem*> result;
  for (const auto& key : keys) {
    for (size_t i = 0; i < row.Count(); ++i) {
      TRepDataItem& column = row.GetItem(i);
      if (!SameText(ColumnFieldName(column), key.name)) continue;
      if (!(key.hidden && dropHidden)) result.push_back(&column);
      break;
    }
  }
  // Columns without a display line follow in row order. The first three are left out here and
  // appear only if a display line names them. Hidden names are still in keys, so a dropped column
  // does not come back.
  for (size_t i = 3; i < row.Count(); ++i) {
    TRepDataItem& column = row.GetItem(i);
    const std::string name = ColumnFieldName(column);
    if (std::none_of(keys.begin(), keys.end(), [&](const TKeyLine& k) { return SameText(k.name, name); }))
      result.push_back(&column);
  }
  return result;
}

// Takes columns out of the list without touching the row. The name is compared without regard to
// case, and a line without an equals sign counts as a name in full.
void TCommonRisHtmlObject::RemoveExcludedColumns(std::vector<TRepDataItem*>& columns) {
  for (const auto& line : HiddenFields) {
    const std::string name = LowerCase(line.substr(0, line.find('=')));
    auto found = std::find_if(columns.begin(), columns.end(),
                              [&](TRepDataItem* c) { return LowerCase(ColumnFieldName(*c)) == name; });
    if (found != columns.end()) columns.erase(found);
  }
}

// Fills the form from the row or, with fromRow false, from the request, so that entries survive a
// failed save. A null column also takes its value from the request, which lets parameters prefill
// it.
void TCommonRisHtmlObject::AddRowFormFields(const std::vector<TRepDataItem*>& columns, bool fromRow,
                                            THtmlForm& form) {
  auto rootOwned = std::make_unique<THtmlFieldSet>();
  THtmlFieldSet* root = rootOwned.get();
  form.AddFieldSet(std::move(rootOwned));
  // Maps a sequence path to its field set. The form owns the sets; these pointers just find them
  // again, so a sequence whose columns are not adjacent still gets a single set.
  std::map<std::string, THtmlFieldSet*> sets{{"", root}};
  THtmlFieldSet* current = root;
  std::string lastPrefix;
  for (TRepDataItem* column : columns) {
    const bool isDcm = StartsWith(column->Name, "dcm");
    const std::string name = ColumnFieldName(*column);
    if (Setting(Name + ".displayfields." + name) == "hide") continue;
    std::string caption;
    uint32_t tag = 0;
    if (isDcm) {
      // Splits the path at its last underscore: 00400100_00400002 gives the prefix 00400100 for
      // the field set and the tag 00400002 for the field. A name without an underscore has an
      // empty prefix and belongs to the root set.
      const size_t cut = name.rfind('_');
      const std::string prefix = cut == std::string::npos ? "" : name.substr(0, cut);
      tag = HexToTag(cut == std::string::npos ? name : name.substr(cut + 1));
      caption = TagCaption(tag);
      if (prefix != lastPrefix) {
        auto found = sets.find(prefix);
        if (found != sets.end()) {
          current = found->second;
        } else {
          const size_t last = prefix.rfind('_');
          auto set = std::make_unique<THtmlFieldSet>();
          set->SetLegend(TagCaption(HexToTag(last == std::string::npos ? prefix : prefix.substr(last + 1))));
          set->SetCssClass("rissequence");
          // The plain pointer must be taken before the move below, which leaves set empty.
          THtmlFieldSet* made = set.get();
          current->AddField(std::move(set));
          sets[prefix] = made;
          current = made;
        }
        lastPrefix = prefix;
      }
    } else {
      caption = HtmlEscape(T(column->Name));
    }
    if (std::find(RequiredFields.begin(), RequiredFields.end(), name) != RequiredFields.end())
      caption = "<strong>" + caption + "</strong>";
    std::string value;
    // Person names and ages are spread over several inputs and have to be joined again: an age
    // with "045" in .num and "Y" in .ran becomes "045Y". Columns without a tag count as VR_UN and
    // read one plain parameter.
    if (!fromRow || !column->HasValue) {
      const TValueRep vr = isDcm ? DataDictionary().GetVR(tag) : VR_UN;
      if (vr == VR_PN)
        value = JoinPersonName(Param(name + ".fn:1"), Param(name + ".gn:1"), Param(name + ".mn:1"),
                               Param(name + ".pr:1"), Param(name + ".su:1"));
      else if (vr == VR_AS)
        value = Param(name + ".num") + Param(name + ".ran");
      else
        value = Param(name);
    } else {
      switch (column->DataType) {
        case ftFloat:
          value = FloatToStrEx(column->GetAsFloat(), FormatSettings);
          break;
        case ftDateTime: {
          const double v = column->GetAsDateTime();
          double day = std::floor(v);
          // The whole part is the day and the fraction the time: 0.5 is shown as a time, 45000 as
          // a date and 45000.5 as both. Day 0 is tested first, so the value 0 appears as the time
          // midnight rather than as a date.
          if (day == 0)
            value = TimeToStrEx(v, FormatSettings);
          else if (v == day)
            value = DateToStrEx(v, FormatSettings);
          else
            value = DateTimeToStrEx(v, FormatSettings);
          break;
        }
        // Blob content is not put into the form; the field stays empty.
        case ftBlob:
          break;
        default:
          value = column->GetAsString();
      }
    }
    current->AddField(CreateFormField(name, caption, value, tag));
  }
}

// The error message also selects the source of the values: when it is empty they come from the
// row, otherwise from the request that failed. Hidden and excluded columns are removed before the
// fields are made, so no field set arises for them alone.
std::string TCommonRisHtmlObject::GetRowForm(const std::string& errorMessage, TBaseDataset& row,
                                             const std::string& title, const std::string& action) {
  auto form = NewRisForm(action, title);
  std::vector<TRepDataItem*> columns = OrderColumnsByDisplayFields(row, DisplayFields, true);
  RemoveExcludedColumns(columns);
  AddRowFormFields(columns, errorMessage.empty(), *form);
  return AlertBox(errorMessage) + form->GetHtml();
}

}  // namespace vexo
