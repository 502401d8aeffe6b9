/*
 * Pins the contents of the fixed SOP class lists and the modality list: row counts, positions,
 * first entries and the outcome of lookups. Several checks compare addresses, so a lookup has to
 * return a pointer into the shared list and not a copy. Indexes start at zero while the prose
 * counts rows from one, so row 101 is GetItem(100). Adding or moving a table row means changing
 * the numbers here.
 */
#include "dicom/SOPClass.h"

#include <gtest/gtest.h>

using namespace vexo;

TEST(SOPClassList, StorageListRowsAndPrecedence) {
  const TSOPClassList& s = StorageSOPClassList();
  ASSERT_EQ(s.GetCount(), 190u);
  EXPECT_EQ(s.GetItem(0).UID, "1.2.840.10008.5.1.1.29");
  EXPECT_TRUE(s.GetItem(0).Retired);
  // The two spaces are part of the stored name; the comparison is exact.
  EXPECT_EQ(s.GetItem(94).Name, "Macular Grid Thickness and  Volume Report");
  // Rows 101 and 135 share a UID: the standard row (first) wins.
  const TSOPClass* sr = s.FindByUID("1.2.840.10008.5.1.4.1.1.88.3");
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr, &s.GetItem(100));
  EXPECT_EQ(sr->MediaType, mtSR);
  EXPECT_TRUE(sr->Retired);
  EXPECT_FALSE(sr->IsPrivate);
  EXPECT_TRUE(s.GetItem(134).IsPrivate);
  EXPECT_EQ(s.FindByUID("1.2.3.4"), nullptr);
  EXPECT_FALSE(s.Contains(""));
  EXPECT_EQ(s.FindByUID("1.2.840.10008.5.1.4.1.1.2")->MediaType, mtImage);
  EXPECT_STREQ(MediaTypeNames[mtPresState], "PRESSTATE");
  // Each bool adds 0 or 1, so the sum is the number of private rows.
  int privates = 0;
  for (size_t i = 0; i < s.GetCount(); ++i) privates += s.GetItem(i).IsPrivate;
  EXPECT_EQ(privates, 56);
}

TEST(SOPClassList, ClientOffersRowsOneTo127WithoutRetired) {
  auto offer = ClientStorageOffer();
  // 127 rows are considered and 19 of them are retired, which leaves 108.
  EXPECT_EQ(offer.size(), 108u);
  for (auto* c : offer) EXPECT_FALSE(c->Retired);
  const TSOPClassList& s = StorageSOPClassList();
  // Index 127 is row 128, the first one past the offer. Its name is pinned so that a shifted table
  // shows up here before the loop below checks the boundary.
  EXPECT_EQ(s.GetItem(127).Name, "RT Treatment Summary Record Storage");
  for (auto* c : offer) EXPECT_NE(c, &s.GetItem(127));
}

TEST(SOPClassList, OtherListsHaveTheirRowsInOrder) {
  struct {
    const TSOPClassList& list;
    size_t count;
    const char* first;
  } cases[] = {
      {QueryRetrieveSOPClassList(), 7, "1.2.840.10008.5.1.4.1.2.1.1"},
      {ProcedureStepSOPClassList(), 5, "1.2.840.10008.3.1.2.3.3"},
      {PrintManagementSOPClassList(), 2, "1.2.840.10008.5.1.1.9"},
      {StorageCommitmentSOPClassList(), 1, "1.2.840.10008.1.20.1"},
      {ModalityWorklistSOPClassList(), 1, "1.2.840.10008.5.1.4.31"},
      {GeneralWorklistSOPClassList(), 1, "1.2.840.10008.5.1.4.32.1"},
      {ApplicationEventLoggingSOPClassList(), 2, "1.2.840.10008.1.40"},
      {RelevantPatientInformationQuerySOPClassList(), 3, "1.2.840.10008.5.1.4.37.1"},
      {InstanceAvailabilityNotificationSOPClassList(), 1, "1.2.840.10008.5.1.4.33"},
      {MediaCreationManagementSOPClassList(), 1, "1.2.840.10008.5.1.1.33"},
      {HangingProtocolStorageSOPClassList(), 1, "1.2.840.10008.5.1.4.38.1"},
      {HangingProtocolQueryRetrieveSOPClassList(), 3, "1.2.840.10008.5.1.4.38.2"},
  };
  for (auto& c : cases) {
    // A wrong count stops the test here, before GetItem(0) could throw on an empty list.
    ASSERT_EQ(c.list.GetCount(), c.count) << c.first;
    EXPECT_EQ(c.list.GetItem(0).UID, c.first);
    EXPECT_EQ(c.list.GetItem(0).MediaType, mtNone);
  }
  EXPECT_EQ(QueryRetrieveSOPClassList().GetItem(6).Name, "Composite Instance Retrieve Without Bulk Data - GET");
}

TEST(ModalityList, LinesAndFirstMeaningWins) {
  const TModalityList& m = ModalityList();
  ASSERT_EQ(m.size(), 89u);
  EXPECT_EQ(m.front(), "AR=Autorefraction");
  EXPECT_EQ(m.GetMeaning("LP"), "Laparoscopy");
  EXPECT_EQ(m.GetMeaning("OPR"), "OphthalmicRefraction");
  EXPECT_EQ(m.GetMeaning("CT"), "Computed Tomography");
  EXPECT_EQ(m.GetMeaning("XYZ"), "");
  int lp = 0;
  // The comparison binds tighter than +=, so each matching line adds 1.
  for (auto& line : m) lp += TModalityList::CodeOf(line) == "LP";
  EXPECT_EQ(lp, 2);
}
