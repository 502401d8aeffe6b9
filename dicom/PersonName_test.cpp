#include "dicom/PersonName.h"

#include <gtest/gtest.h>

using namespace vexo;

TEST(PersonName, SplitAndJoin) {
  auto p = SplitPersonName("Doe^John^Q^Dr^Jr^extra");
  EXPECT_EQ(p.Family, "Doe");
  EXPECT_EQ(p.Given, "John");
  EXPECT_EQ(p.Middle, "Q");
  EXPECT_EQ(p.Prefix, "Dr");
  EXPECT_EQ(p.Suffix, "Jr");  // components after the fifth are dropped
  auto q = SplitPersonName("Doe");
  EXPECT_EQ(q.Family, "Doe");
  EXPECT_EQ(q.Given, "");
  struct {
    const char *f, *g, *m, *p, *s, *want;
  } joins[] = {{"Doe", "", "", "Dr", "", "Doe^^^Dr"},
               {"Doe", "John", "", "", "", "Doe^John"},
               {"Doe", "", "", "", "", "Doe"},
               {"", "", "", "", "Jr", "^^^^Jr"}};
  for (auto& j : joins) EXPECT_EQ(JoinPersonName(j.f, j.g, j.m, j.p, j.s), j.want);
}

TEST(PersonName, FormatWithAndWithoutTemplate) {
  struct {
    const char *value, *tmpl, *want;
  } cases[] = {
      {"Doe^John", "{2} {1}", "John Doe"},
      {"Doe", "{1}, {2}", "Doe"},  // the literal goes with its empty component
      {"Doe^John", "{1}, {2}", "Doe, John"},
      {"Doe^John^Q^Dr^Jr", "", "Dr John Q Doe Jr"},
      {"Doe^John", "{1} {9}", "Doe"},  // an unknown number is an empty component
      {"Doe^John", "{1}, {2} (patient)", "Doe, John (patient)"},  // text after the last placeholder
      {"A^B=C^D=E^F", "{1}", "A - C - E"},
      {"A==E", "", "A -  - E"},  // an empty middle group keeps its separator
      {"", "{1}", ""},
  };
  for (auto& c : cases) EXPECT_EQ(FormatPersonName(c.value, c.tmpl), c.want) << c.value << " / " << c.tmpl;
}
