#pragma once
// Field kinds that know DICOM value forms and the settings and rule editors built
// on DICOM tags: person name, age, the grid of field selects, the display-field
// editor and the two rule conditions.
//
// Request parameters read back by the pages:
//   person name      Name + "." + fn|gn|mn|pr|su + ":" + group (from 1)
//   age              Name + ".num", Name + ".ran" (unit letter)
//   field selects    Name + "." + n, n = 1 .. FieldCount
//   display fields   Name + ".displayfields." + tag path, Name + ".fieldmulti." + tag path
//   percentage rule  Name + ".tag", Name + ".val", Name + ".per"
//   operator rule    Name + ".tag", Name + ".val", Name + ".co"
// Values and option lists are plain text and written escaped; captions, titles,
// descriptions and names are markup written as given. Lists marked "not owned"
// belong to the page and must outlive the render.
#include <cstdint>
#include <string>
#include <vector>

#include "web/HtmlForms.h"

namespace vexo {

class TCommonDCMPersonNameHtmlFormField : public TBasicHtmlFormField {
 public:
  TCommonDCMPersonNameHtmlFormField(const std::string& caption, const std::string& name,
                                    const std::string& description, const std::string& value, int32_t groupCount)
      : TBasicHtmlFormField(caption, name, description), Value(value), GroupCount(groupCount) {}
  // The input of component n (1 family .. 5 suffix) of group g; the base writes nothing.
  virtual std::string GetComponentHtml(int n, const std::string& text, int partCount, int group);

  // An empty format leaves the format as it was.
  void SetNameFormat(const std::string& v) {
    if (!v.empty()) NameFormat = v;
  }
  void SetNameParts(const std::string& family, const std::string& given, const std::string& middle,
                    const std::string& prefix, const std::string& suffix);
  void SetFamilyCaption(const std::string& v) { FamilyCaption = v; }
  void SetGivenCaption(const std::string& v) { GivenCaption = v; }
  void SetMiddleCaption(const std::string& v) { MiddleCaption = v; }
  void SetPrefixCaption(const std::string& v) { PrefixCaption = v; }
  void SetSuffixCaption(const std::string& v) { SuffixCaption = v; }

  // Order of the component inputs: placeholders {1}..{5}; other text is ignored.
  std::string NameFormat = "{1}, {2}, {3}, {4}, {5}";
  bool ShowAllParts = true;  // false: family and given name only
  std::string Value;         // the DICOM value: groups by "=", components by "^"
  int32_t GroupCount;        // least number of groups shown
  std::string FamilyCaption = "Family name";
  std::string GivenCaption = "Give name";
  std::string MiddleCaption = "Middle name";
  std::string PrefixCaption = "Prefix";
  std::string SuffixCaption = "Suffix";
};

class TDCMPersonNameHtmlFormField : public TCommonDCMPersonNameHtmlFormField {
 public:
  using TCommonDCMPersonNameHtmlFormField::TCommonDCMPersonNameHtmlFormField;
  void SetShowAllParts(bool v) { ShowAllParts = v; }
  std::string GetHtml() override;
  std::string GetComponentHtml(int n, const std::string& text, int partCount, int group) override;
};

class TAgeHtmlFormField : public TBasicHtmlFormField {
 public:
  TAgeHtmlFormField(const std::string& caption, const std::string& name, const std::string& description,
                    const std::string& value)
      : TBasicHtmlFormField(caption, name, description), Value(value) {}
  // Splits the value into Number and UnitIndex, then writes number input and unit select.
  std::string GetHtml() override;

  std::string Value;  // a DICOM age such as "045Y"
  std::vector<std::string> Units = {"Y=Years", "M=Months", "W=Weeks", "D=Days"};
  std::string Number;
  int32_t UnitIndex = 0;
};

class TMulitFieldSelectHtmlFormField : public TBasicHtmlFormField {
 public:
  TMulitFieldSelectHtmlFormField(const std::string& caption, const std::string& name, const std::string& description,
                                 const std::vector<std::string>& fieldDefs, const std::vector<std::string>& values)
      : TBasicHtmlFormField(caption, name, description), FieldDefs(&fieldDefs), Values(&values) {}
  void SetFieldCount(int32_t v) { FieldCount = v; }
  void SetColumnCount(int32_t v) { ColumnCount = v; }
  std::string GetHtml() override;
  std::string GetSelectHtml(int index);

  int32_t ColumnCount = 2;
  int32_t FieldCount = 8;
  const std::vector<std::string>* FieldDefs;  // "value=caption", not owned
  const std::vector<std::string>* Values;     // line n - 1 preselects select n, not owned
};

class TDisplayFieldsCheckedHtmlFormField : public TBasicHtmlFormField {
 public:
  TDisplayFieldsCheckedHtmlFormField(const std::string& caption, const std::string& name,
                                     const std::string& description, const std::vector<std::string>& displayFieldDefs,
                                     const std::vector<std::string>& values,
                                     const std::vector<std::string>& requiredFields,
                                     const std::vector<std::string>& multiplicities)
      : TBasicHtmlFormField(caption, name, description),
        DisplayFieldDefs(&displayFieldDefs),
        Values(&values),
        RequiredFields(&requiredFields),
        Multiplicities(&multiplicities) {}
  void SetNoneCaption(const std::string& v) { NoneCaption = v; }
  void SetHideCaption(const std::string& v) { HideCaption = v; }
  std::string GetHtml() override;

  std::string NoneCaption;
  const std::vector<std::string>* DisplayFieldDefs;  // "caption=tag path" in display order, not owned
  std::string HideCaption;
  const std::vector<std::string>* Values;          // "tag path=position|hide", not owned
  const std::vector<std::string>* RequiredFields;  // tag paths, not owned
  const std::vector<std::string>* Multiplicities;  // "tag path=count", not owned
};

class TPropertyListWithEditAndPercentageHtmlFormField : public TBasicHtmlFormField {
 public:
  TPropertyListWithEditAndPercentageHtmlFormField(const std::string& caption, const std::string& name,
                                                  const std::string& description,
                                                  const std::vector<std::string>& tagList, const std::string& value)
      : TBasicHtmlFormField(caption, name, description), Value(value), TagList(&tagList) {}
  void SetTag(const std::string& v) { Tag = v; }
  void SetPercentage(int32_t v) { Percentage = v; }
  void SetExactMatchCaption(const std::string& v) { ExactMatchCaption = v; }
  std::string GetHtml() override;

  std::string ExactMatchCaption;
  int32_t Percentage = 0;  // -1 exact match, else a similarity percentage
  std::string Tag;
  std::string Value;
  const std::vector<std::string>* TagList;  // "value=caption", not owned
};

class TPropertyListWithEditAndComparisonOperatorHtmlFormField : public TBasicHtmlFormField {
 public:
  TPropertyListWithEditAndComparisonOperatorHtmlFormField(const std::string& caption, const std::string& name,
                                                          const std::string& description,
                                                          const std::vector<std::string>& tagList,
                                                          const std::string& value)
      : TBasicHtmlFormField(caption, name, description), Value(value), TagList(&tagList) {}
  void SetTag(const std::string& v) { Tag = v; }
  void SetComparisonOperator(const std::string& v) { ComparisonOperator = v; }
  std::string GetHtml() override;

  std::string ComparisonOperator;  // one of = < > <= >= !=
  std::string Tag;
  std::string Value;
  const std::vector<std::string>* TagList;
};

}  // namespace vexo
