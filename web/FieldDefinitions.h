#pragma once
// The attribute choice lists of the settings forms and of the routing rule form.
//
// Search field definitions list the attributes that can be searched or tested, as
// "tag=English dictionary name" lines (tag: eight upper-case hexadecimal digits),
// built from the live columns of the PACS tables and the data dictionary. Lines keep
// the order in which they were added, and lines a caller adds before Fill stay in
// front and unchanged: Fill skips names already present, and the empty name and
// "hidden" are no tags. The value parts are untranslated; callers translate them.
//
// Display field definitions list the attributes of one RIS entity that a form can
// show, as "translated name=tag path" lines, in the order of the user's saved
// arrangement. A tag path is the eight digits of a top-level attribute, or the
// sequence's digits, "_" and the digits inside the sequence's first item (and so on
// deeper); a path ending in "_" stands for the coded value of a code sequence.
//
// The lists belong to one request on one thread. Database and dictionary failures
// pass to the caller.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexo {

class TBaseDataset;
class TDBInterface;
class TDicomContentMappingResource;
class TDicomDataset;

// "name=value" lines: the name is the text before the first "=".
class TFieldDefLines {
 public:
  std::vector<std::string> Lines;

  int Count() const { return static_cast<int>(Lines.size()); }
  std::string Name(int index) const;
  std::string Value(int index) const;
  void SetValue(int index, const std::string& value);
  // The first line whose name equals name without regard to ASCII case; -1 when none.
  int IndexOfName(const std::string& name) const;
  // Removes the first line of that name; false when there is none.
  bool RemoveName(const std::string& name);
};

class TSearchFieldDefs : public TFieldDefLines {
 public:
  virtual ~TSearchFieldDefs() = default;
  // Appends the attribute of every column of the row (in column order) whose name
  // maps to a single tag, unless the list already holds that tag or Accepts refuses it.
  void AddDatasetFields(const TBaseDataset& row);
  // Appends the lines of the list's kind; the base class adds nothing.
  virtual void Fill(TDBInterface& db);
  // Appends the tag and its dictionary name, without a test for duplicates.
  void AddTag(uint32_t tag);

 protected:
  // Whether a column's attribute belongs to the list; the base takes every one.
  virtual bool Accepts(uint32_t tag) const;
  // AddDatasetFields over an empty row of each table, in order.
  void AddTableFields(TDBInterface& db, const std::vector<std::string>& tables);
};

// One line per saved PACS query shortcut: row id "=" shortcut name.
class TQueryShortcuts : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};

// Patient ID and its issuer, then the columns of the four PACS tables.
class TQuerySearchFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};

// The patient columns without Patient's Name.
class TPACSPatientsSearchFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};

// The study columns without Study Date and Time, then the study's counts and modalities.
class TPACSStudySearchFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};

// The series columns without Series Date and Time.
class TPACSSeriesSearchFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};

// Patient ID and its issuer, then the patient columns.
class TRISPatientsSearchFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;
};

// The text conditions of a routing rule: Patient ID and its issuer, then the columns
// of the four PACS tables whose attribute is a text (a string element kind).
class TAutoRoutingStringFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;

 protected:
  bool Accepts(uint32_t tag) const override;
};

// The number-and-date conditions of a routing rule: Slice Thickness, then the columns
// of the four PACS tables whose attribute is no text (tags the dictionary lacks too).
class TAutoRoutingNumAndDateFieldDefs : public TSearchFieldDefs {
 public:
  void Fill(TDBInterface& db) override;

 protected:
  bool Accepts(uint32_t tag) const override;
};

// Whether the dictionary makes the tag's element a text element; the split between
// the two routing condition lists.
bool IsTextAttribute(uint32_t tag);

class TDisplayFieldDefs : public TFieldDefLines {
 public:
  // Names are translated into language (English when it has no catalogue).
  explicit TDisplayFieldDefs(std::string language);
  virtual ~TDisplayFieldDefs() = default;

  // Adds the kind's exclusions and required paths, then the lines of a fresh
  // definition data set of the kind; the base class adds nothing.
  virtual void Fill(TDBInterface& db);
  // Arranges the data set by Arrangement when it has lines, then adds its lines.
  void LoadFromDataset(TDicomDataset& dataset, TDBInterface& db);
  // Reorders the elements by Arrangement; hidden entries stay in the data set.
  void ArrangeDataset(TDicomDataset& dataset);
  // The lines of the data set below prefix (recursive). parentTag is the tag of the
  // sequence whose item the data set is (0 at the top, which is never a coded item).
  void AddDatasetFields(TDicomDataset& dataset, TDBInterface& db, const std::string& prefix, uint32_t parentTag);

  std::vector<std::string> RequiredFields;  // tag paths shown as required
  std::vector<std::string> Arrangement;     // saved settings: "tag path=position" or "tag path=hide"
  std::string Language;
  std::vector<std::string> ExcludedFields;  // tag paths never offered
  // The context group cache asked for the code lists of code sequences; the
  // process-wide one unless a caller sets another. Not owned.
  TDicomContentMappingResource* ContentMapping;

 protected:
  // Fill's body for the kinds below: exclusions, required paths, the data set.
  void FillFrom(TDBInterface& db, const std::vector<std::string>& excluded, const std::vector<std::string>& required,
                std::unique_ptr<TDicomDataset> definition);

 private:
  std::string TranslatedName(const std::string& englishName) const;
};

#define VEXO_DISPLAY_FIELD_DEFS(Name)                             \
  class Name : public TDisplayFieldDefs {                         \
   public:                                                        \
    using TDisplayFieldDefs::TDisplayFieldDefs;                   \
    void Fill(TDBInterface& db) override;                         \
  };

VEXO_DISPLAY_FIELD_DEFS(TRISPatientDisplayFieldDefs)
VEXO_DISPLAY_FIELD_DEFS(TRISVisitDisplayFieldDefs)
VEXO_DISPLAY_FIELD_DEFS(TRISServEpiDisplayFieldDefs)
VEXO_DISPLAY_FIELD_DEFS(TRISImgServReqDisplayFieldDefs)
VEXO_DISPLAY_FIELD_DEFS(TRISReqProcedureDisplayFieldDefs)
VEXO_DISPLAY_FIELD_DEFS(TRISSchedProcStepDisplayFieldDefs)
VEXO_DISPLAY_FIELD_DEFS(TRISMPPSDisplayFieldDefs)

#undef VEXO_DISPLAY_FIELD_DEFS

}  // namespace vexo
