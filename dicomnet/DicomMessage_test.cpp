/*
 * Checks the encoding and decoding of DIMSE messages: exact bytes, the elements chosen for a
 * command, error texts and the handling of unknown codes. TagsOf looks at the dataset before it is
 * encoded, while RoundTrip goes through an in-memory stream and loads a fresh message. A value
 * that survives RoundTrip was therefore really written, since the receiving message starts from
 * defaults.
 */
#include "dicomnet/DicomMessage.h"

#include <gtest/gtest.h>

#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicomnet/DicomNetException.h"

namespace vexo {
namespace {

std::vector<uint32_t> TagsOf(const TDicomMessage& m) {
  TDicomDataset ds;
  m.SaveToDataset(ds);
  std::vector<uint32_t> tags;
  // Tags are collected in dataset order, so comparisons against the result check the order as well
  // as the choice of elements.
  for (int i = 0; i < ds.GetCount(); ++i) tags.push_back(ds.GetElement(i)->GetTag());
  return tags;
}

TDicomMessage RoundTrip(const TDicomMessage& m) {
  TMemoryStream s;
  m.SaveToStream(s, TImplicitVRLittleEndian);
  // Writing leaves the position at the end; without the rewind there would be nothing to load.
  s.SetPosition(0);
  TDicomMessage back;
  back.LoadFromStream(s, TImplicitVRLittleEndian);
  return back;
}

// Pins the wire format itself, which a round trip cannot do: an error made alike in saving and
// loading would cancel out there.
TEST(DicomMessageTest, EchoRequestIsEncodedByteExactInImplicitLittleEndian) {
  TDicomMessage m;
  m.CommandField = CEchoRQ;
  m.MessageID = 1;
  m.AffectedSOPClassUID = "1.2.840.10008.1.1";
  TMemoryStream s;
  m.SaveToStream(s, TImplicitVRLittleEndian);
  // group length 56 = (8+18) + (8+2) + (8+2) + (8+2); the odd UID is padded with a NUL.
  const uint8_t expected[] = {
      0, 0, 0, 0, 4, 0, 0, 0, 56, 0, 0, 0,                                                  //
      0, 0, 2, 0, 18, 0, 0, 0, '1', '.', '2', '.', '8', '4', '0', '.', '1', '0', '0', '0', '8', '.',  //
      '1', '.', '1', 0,                                                                      //
      0, 0, 0, 1, 2, 0, 0, 0, 0x30, 0,                                                       //
      0, 0, 0x10, 1, 2, 0, 0, 0, 1, 0,                                                       //
      0, 0, 0, 8, 2, 0, 0, 0, 1, 1,
  };
  EXPECT_EQ(s.Bytes(), std::vector<uint8_t>(std::begin(expected), std::end(expected)));
}

TEST(DicomMessageTest, ElementsCarriedPerCommand) {
  TDicomMessage storeRsp;
  storeRsp.CommandField = CStoreRSP;
  storeRsp.MessageIDBeingRespondedTo = 4;
  // With both UIDs empty, the response leaves them out, yet the status is written even for
  // success.
  EXPECT_EQ(TagsOf(storeRsp), (std::vector<uint32_t>{tagCommandGroupLength, tagCommandField,
                                                      tagMessageIDBeingRespondedTo, tagCommandDataSetType, tagStatus}));

  TDicomMessage moveRsp;
  moveRsp.CommandField = CMoveRSP;
  moveRsp.AffectedSOPClassUID = "1.2.840.10008.5.1.4.1.2.2.2";
  moveRsp.AffectedSOPInstanceUID = "1.2.3";  // never written in C-MOVE-RSP
  EXPECT_EQ(TagsOf(moveRsp),
            (std::vector<uint32_t>{tagCommandGroupLength, tagAffectedSOPClassUID, tagCommandField,
                                   tagMessageIDBeingRespondedTo, tagCommandDataSetType, tagStatus,
                                   tagNumberOfRemainingSuboperations, tagNumberOfCompletedSuboperations,
                                   tagNumberOfFailedSuboperations, tagNumberOfWarningSuboperations}));

  // The values differ from the defaults (no data, medium priority, empty title, ID 0), so a field
  // that was not carried over would show up.
  TDicomMessage store;
  store.CommandField = CStoreRQ;
  store.MessageID = 9;
  store.DataSetType = DSTData;
  store.Priority = DPLow;
  store.MoveOriginatorAETitle = "MOVER";
  store.MoveOriginatorMessageID = 3;
  TDicomMessage back = RoundTrip(store);
  EXPECT_EQ(back.CommandField, CStoreRQ);
  EXPECT_EQ(back.MessageID, 9);
  EXPECT_EQ(back.DataSetType, DSTData);
  EXPECT_EQ(back.Priority, DPLow);
  EXPECT_EQ(back.MoveOriginatorAETitle, "MOVER");
  EXPECT_EQ(back.MoveOriginatorMessageID, 3);

  TDicomMessage nget;
  nget.CommandField = NGetRQ;
  nget.MessageID = 2;
  nget.RequestedSOPClassUID = "1.2.840.10008.5.1.1.9";
  nget.RequestedSOPInstanceUID = "1.2.840.10008.5.1.1.17";
  // Two tags in one element check that the list is loaded in full and in order, not just its first
  // value.
  nget.AttributeIdentifierList = {0x21100010, 0x00100020};
  back = RoundTrip(nget);
  EXPECT_EQ(back.RequestedSOPInstanceUID, "1.2.840.10008.5.1.1.17");
  EXPECT_EQ(back.AttributeIdentifierList, nget.AttributeIdentifierList);

  TDicomMessage cancel;
  cancel.CommandField = CCancelRQ;
  cancel.MessageIDBeingRespondedTo = 7;
  EXPECT_EQ(RoundTrip(cancel).MessageIDBeingRespondedTo, 7);  // no message ID of its own needed
}

// The command is checked before the message ID, so each step mends one error to reach the next.
TEST(DicomMessageTest, EncodingErrors) {
  TDicomMessage m;
  TDicomDataset ds;
  try {
    m.SaveToDataset(ds);
    ADD_FAILURE();
  } catch (const EDMException& e) {
    EXPECT_STREQ(e.what(), "Command filed not set.");
  }
  // MessageID is still 0, which a C-FIND-RQ may not have.
  m.CommandField = CFindRQ;
  try {
    m.SaveToDataset(ds);
    ADD_FAILURE();
  } catch (const EDMException& e) {
    EXPECT_STREQ(e.what(), "Wrong message id.");
  }
}

// The status class comes from the code and not from the table, so 0xA7FF is a failure and 0xFF42
// is pending although both load as DSUnknownStatus.
TEST(DicomMessageTest, DecodingKeepsUnknownStatusesAndDefaults) {
  struct {
    uint16_t code;
    TDimseStatus status;
    TDimseStatusClass cls;
  } rows[] = {
      {0x0000, DSSuccess, dscSuccess},       {0xFF01, DSPendingWarn, dscPending},
      {0xB007, DSUnknownStatus, dscWarning}, {0xA7FF, DSUnknownStatus, dscFailure},
      {0xFE00, DSCancel, dscCancel},         {0x0107, DSAttributeFistError, dscWarning},
      {0xC512, DSUnknownStatus, dscFailure}, {0xFF42, DSUnknownStatus, dscPending},
  };
  for (auto& row : rows) {
    TDicomMessage rsp;
    // As a response it needs no MessageID, and only responses carry a status element.
    rsp.CommandField = CFindRSP;
    rsp.SetStatusCode(row.code);
    TDicomMessage back = RoundTrip(rsp);
    EXPECT_EQ(back.Status, row.status) << std::hex << row.code;
    EXPECT_EQ(back.StatusCode, row.code);
    EXPECT_EQ(back.StatusClass(), row.cls) << std::hex << row.code;
  }
  TDicomMessage unknown;
  unknown.SetStatusCode(0xB007);
  EXPECT_EQ(unknown.StatusText(), "Unknown status (B007)");
  // Moving to a known status replaces the stored code too: 0xB007 becomes 0xB000.
  unknown.SetStatus(DSWarningSubOperationsCompleteWithFailures);
  EXPECT_EQ(unknown.StatusCode, 0xB000);
  EXPECT_EQ(unknown.StatusText(), "Warning - Sub-operations Complete \u2013 One or more Failures");

  // Absent elements leave the fields as they were; odd data set types read as data.
  TDicomDataset ds;
  ds.AddNewElement(tagCommandField)->AddInteger(0x0020);
  ds.AddNewElement(tagCommandDataSetType)->AddInteger(0xFEFE);
  TDicomMessage m;
  // The dataset has no priority element, so this non-default value must survive the load.
  // DataSetType does change, because 0xFEFE is not 0x0101.
  m.Priority = DPHigh;
  m.LoadFromDataset(ds);
  EXPECT_EQ(m.Priority, DPHigh);
  EXPECT_EQ(m.DataSetType, DSTData);

  TDicomDataset badCommand;
  // 0x0042 matches no entry in the command table; the message shows it padded to four hex digits.
  badCommand.AddNewElement(tagCommandField)->AddInteger(0x0042);
  try {
    m.LoadFromDataset(badCommand);
    ADD_FAILURE();
  } catch (const EDMException& e) {
    EXPECT_STREQ(e.what(), "Unsupported dimse command field found: 0042");
  }
  EXPECT_EQ(*CommandFieldToDimseCommand(0x8150), NDeleteRSP);
  EXPECT_FALSE(IsDimseRequest(CStoreRSP));
  EXPECT_TRUE(IsDimseRequest(CCancelRQ));
}

}  // namespace
}  // namespace vexo
