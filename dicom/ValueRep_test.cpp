/*
 * Checks the value representation tables against each other and against fixed numbers, then the
 * set type and the procedure step status texts. The tables are indexed by enumeration ordinals, so
 * the tests pin both the order of the members and the entries found at chosen positions.
 */
#include "dicom/ValueRep.h"

#include <gtest/gtest.h>

#include <string>

namespace vexo {
namespace {

TEST(ValueRep, EveryCodeConvertsBackToItsMember) {
  for (int i = 0; i < kValueRepCount; ++i) {
    auto vr = static_cast<TValueRep>(i);
    ASSERT_EQ(ValueRepNames[vr].size(), 2u) << i;
    // This holds for VR_NONE as well: its code "NO" gives VR_NONE, the same value that a failed
    // search returns.
    EXPECT_EQ(StrToValueRep(ValueRepNames[vr]), vr) << ValueRepNames[vr];
  }
}

// The round trip above would still pass if members and codes were reordered together, so the
// numbers themselves are pinned here.
TEST(ValueRep, OrdinalsAndCodesAreFixed) {
  EXPECT_EQ(static_cast<int>(VR_AE), 0);
  EXPECT_EQ(static_cast<int>(VR_OB), 12);
  EXPECT_EQ(static_cast<int>(VR_SQ), 20);
  EXPECT_EQ(static_cast<int>(VR_UN), 27);
  EXPECT_EQ(static_cast<int>(VR_UT), 30);
  EXPECT_EQ(static_cast<int>(VR_XS), 31);
  EXPECT_EQ(static_cast<int>(VR_NONE), 32);
  EXPECT_EQ(ValueRepNames[VR_NONE], "NO");
  EXPECT_EQ(ValueRepNames[VR_XS], "XS");
  EXPECT_EQ(ValueRepNames[VR_FD], "FD");
  EXPECT_EQ(ValueRepNames[VR_UR], "UR");
}

TEST(ValueRep, TextsThatAreNoCodeGiveNone) {
  // OV, SV and UV are value representations of the DICOM standard that this enumeration does not
  // have, so they convert like any other unknown text.
  for (const char* text : {"", "ob", "Ob", "OV", "SV", "UV", "NO", "O", "OBX", " OB", "OB ", "xs"})
    EXPECT_EQ(StrToValueRep(text), VR_NONE) << '"' << text << '"';
  // The explicit length keeps the NUL in the text; as a plain literal it would end after "OB" and
  // match.
  EXPECT_EQ(StrToValueRep(std::string("OB\0", 3)), VR_NONE);
  EXPECT_EQ(StrToValueRep("OB"), VR_OB);
  EXPECT_EQ(StrToValueRep("XS"), VR_XS);
  EXPECT_EQ(StrToValueRep("UN"), VR_UN);
}

TEST(ValueRep, MaximumLengths) {
  struct Case { TValueRep vr; int32_t len; };
  for (auto c : {Case{VR_AE, 16}, Case{VR_DT, 26}, Case{VR_IS, 12}, Case{VR_LT, 10240},
                 Case{VR_ST, 1024}, Case{VR_PN, 64}, Case{VR_UI, 64}, Case{VR_SQ, 0},
                 Case{VR_OB, 0}, Case{VR_UN, 0}, Case{VR_NONE, 0}, Case{VR_UT, 2147483647},
                 Case{VR_UC, 2147483647}, Case{VR_UR, 2147483647}, Case{VR_XS, 2},
                 Case{VR_FD, 8}, Case{VR_AT, 4}})
    EXPECT_EQ(ValueRepMaxLength[c.vr], c.len) << ValueRepNames[c.vr];
}

TEST(ValueRep, SetOperations) {
  TVRTypes strings{VR_AE, VR_CS, VR_LO};
  EXPECT_TRUE(strings.Contains(VR_CS));
  EXPECT_FALSE(strings.Contains(VR_OB));
  // VR_NONE has ordinal 32, one past what a 32-bit mask could hold, so this also tests the 64-bit
  // shift.
  TVRTypes top{VR_NONE};
  EXPECT_TRUE(top.Contains(VR_NONE));
  EXPECT_FALSE(top.Contains(VR_XS));
  EXPECT_EQ((strings | top) & (TVRTypes{VR_NONE, VR_OB}), top);
  EXPECT_TRUE(TVRTypes{}.Empty());
  strings.Exclude(VR_CS).Include(VR_XS);
  EXPECT_FALSE(strings.Contains(VR_CS));
  EXPECT_TRUE(strings.Contains(VR_XS));
}

TEST(ProcedureStepStatus, Texts) {
  EXPECT_EQ(MPPSStatusNames[mppsNotStarted], "");
  EXPECT_EQ(MPPSStatusNames[mppsCompleted], "COMPLETED");
  EXPECT_EQ(MPPSStatusNames[mppsInProgress], GPSPSStatusNames[gpspsInProgress]);
  EXPECT_EQ(GPSPSStatusNames[gpspsScheduled], "SCHEDULED");
  EXPECT_EQ(GPSPSStatusNames[gpspsDiscontinued], "DISCONTINUED");
  // The text is the same but the ordinals differ, 2 here and 4 there, so a status of one type must
  // not index the other table.
  EXPECT_EQ(MPPSStatusNames[mppsDiscontinued], GPSPSStatusNames[gpspsDiscontinued]);
}

}  // namespace
}  // namespace vexo
