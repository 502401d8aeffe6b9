/*
 * Checks the upper-layer codec TDULCommon in both directions, often against bytes written out by
 * hand. Small helpers build items, headers and streams; the tests feed them to the readers or
 * compare what the writers produce. The readers take a PDU body without its 6-byte header, so
 * tests that read back written PDUs step over it first. MaxPDULength links negotiation and
 * fragmentation: reading an association sets it, and the data writers cut by it.
 */
#include "dicomnet/PDUCodec.h"

#include <gtest/gtest.h>

#include "dicom/FileDicomDataset.h"

#include <string>
#include <vector>

#include "dicomnet/DicomNetException.h"
#include "dicomnet/WireBytes.h"

namespace vexo {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that expressions such as version >> 8 need no cast; just the low 8 bits of a value
// are kept.
Bytes Of(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// An empty vector may have a null data pointer, so nothing is written for it. The position goes
// back to 0 for the reader.
TMemoryStream StreamOf(const Bytes& b) {
  TMemoryStream s;
  if (!b.empty()) s.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
  s.SetPosition(0);
  return s;
}

// Items as they appear on the wire, for building request bodies.
Bytes Item(uint8_t type, const Bytes& body) {
  // The length counts the body only, high byte first: 17 bytes of UID give 0, 0x11. Two bytes hold
  // it, so a body must stay below 65536 bytes.
  Bytes h = Of({type, 0, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xFF)});
  return Cat({h, body});
}

// Builds the 68 fixed bytes before the items: version 2, reserved 2, titles 16 each, reserved 32.
// resize fills short titles with spaces and cuts long ones.
Bytes AssociateHeader(uint16_t version, const std::string& called, const std::string& calling) {
  Bytes b = Of({version >> 8, version & 0xFF, 0, 0});
  Bytes c = Text(called), d = Text(calling);
  c.resize(16, ' ');
  d.resize(16, ' ');
  return Cat({b, c, d, Bytes(32, 0)});
}

Bytes U32(uint32_t v) { return Of({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)}); }

Bytes EchoContext(uint8_t id) {
  return Item(0x20, Cat({Of({id, 0, 0, 0}), Item(0x30, Text("1.2.840.10008.1.1")), Item(0x40, Text("1.2.840.10008.1.2"))}));
}

// Puts extra before the version name, so a reader that takes a wrong length for an extra item
// loses its place and misses PEER.
Bytes UserInfoItem(uint32_t maxLength, const Bytes& extra = {}) {
  return Item(0x50, Cat({Item(0x51, U32(maxLength)), Item(0x52, Text("1.2.3")), extra, Item(0x55, Text("PEER"))}));
}

TEST(PDUCodecTest, ByteExactItemsAndFourBytePDUs) {
  TDULCommon codec;
  // A requested context: ID 1, verification, implicit little endian only.
  TRQPresantationContextList rq;
  auto context = std::make_unique<TRQPresantationContext>();
  context->AbstractSyntax = "1.2.840.10008.1.1";
  context->TransferSyntaxes = {"1.2.840.10008.1.2"};
  rq.AddContext(std::move(context));
  TUserInfo info;
  TMemoryStream out;
  codec.WriteAssociateRQ("CALLED", "CALLING", rq, info, out);
  const Bytes& w = out.Bytes();
  // 0x2E is 46: 4 bytes of ID and reserved, then two sub-items of 4 + 17 bytes each.
  Bytes expectedContext = Cat({Of({0x20, 0, 0, 0x2E, 1, 0, 0, 0, 0x30, 0, 0, 0x11}), Text("1.2.840.10008.1.1"),
                               Of({0x40, 0, 0, 0x11}), Text("1.2.840.10008.1.2")});
  // Skips the 6-byte PDU header, the 68 fixed bytes and the application context item, whose header
  // takes 4 bytes and whose UID 21.
  Bytes afterAppContext(w.begin() + 6 + 68 + 4 + 21, w.begin() + 6 + 68 + 4 + 21 + expectedContext.size());
  EXPECT_EQ(afterAppContext, expectedContext);
  // PDU length is what follows the header; the maximum length sub-item for 16384.
  EXPECT_EQ(Bytes(w.begin() + 2, w.begin() + 6), U32(static_cast<uint32_t>(w.size() - 6)));
  Bytes maxLength = Of({0x51, 0, 0, 4, 0, 0, 0x40, 0});
  EXPECT_NE(std::search(w.begin(), w.end(), maxLength.begin(), maxLength.end()), w.end());
  // AE title fields are padded with spaces.
  EXPECT_EQ(std::string(w.begin() + 10, w.begin() + 26), "CALLED          ");

  TACPresantationContextList ac;
  ac.Items.push_back(std::make_unique<TACPresantationContext>(TACPresantationContext{1, 0, "1.2.840.10008.1.2.1"}));
  ac.Items.push_back(std::make_unique<TACPresantationContext>(TACPresantationContext{3, 3, ""}));
  TMemoryStream acOut;
  codec.WriteAssociateAC("CALLED", "CALLING", ac, info, acOut);
  const Bytes& a = acOut.Bytes();
  // The accepted answer has length 0x1B, 27: 4 bytes plus a sub-item of 4 + 19. The refused one,
  // with result 3, carries just its 4 bytes and no transfer syntax item.
  Bytes expectedAnswers = Cat({Of({0x21, 0, 0, 0x1B, 1, 0, 0, 0, 0x40, 0, 0, 0x13}), Text("1.2.840.10008.1.2.1"),
                               Of({0x21, 0, 0, 4, 3, 0, 3, 0})});
  EXPECT_EQ(Bytes(a.begin() + 6 + 68 + 25, a.begin() + 6 + 68 + 25 + expectedAnswers.size()), expectedAnswers);
  EXPECT_EQ(a[0], 0x02);

  // Each of these PDUs has length 4 after its header. The reject ends in result, source and
  // reason, here 1, 1, 7; the abort ends in source and reason, with dsServiceProvider1 written as
  // 2.
  struct {
    std::function<void(TDULCommon&, TStream&)> write;
    Bytes expected;
  } rows[] = {
      {[](TDULCommon& c, TStream& s) { c.WriteAssociateRJ(drRejectPermanent, dsServiceUser, drRejectSUCalledAETitleNotRecognized, s); },
       Of({3, 0, 0, 0, 0, 4, 0, 1, 1, 7})},
      {[](TDULCommon& c, TStream& s) { c.WriteAbort(dsServiceProvider1, drAbortInvalidPDUParameterValue, s); },
       Of({7, 0, 0, 0, 0, 4, 0, 0, 2, 6})},
      {[](TDULCommon& c, TStream& s) { c.WriteReleaseRQ(s); }, Of({5, 0, 0, 0, 0, 4, 0, 0, 0, 0})},
      {[](TDULCommon& c, TStream& s) { c.WriteReleaseRP(s); }, Of({6, 0, 0, 0, 0, 4, 0, 0, 0, 0})},
      {[](TDULCommon& c, TStream& s) { c.WriteAbort(dsServiceProvider1, drAbortUnrecognizedPDUParameter, s); },
       Of({7, 0, 0, 0, 0, 4, 0, 0, 2, 4})},
  };
  for (auto& row : rows) {
    TMemoryStream s;
    row.write(codec, s);
    EXPECT_EQ(s.Bytes(), row.expected);
  }
  EXPECT_EQ(RejectSourceOf(drRejectSUCallingAETitleNotRecognized), dsServiceUser);
  EXPECT_EQ(RejectSourceOf(drRejectSP1ProtocolVersionNotSupported), dsServiceProvider1);
  EXPECT_EQ(RejectSourceOf(drRejectSP2LocalLimitExceeded), dsServiceProvider2);
}

// Describes a data PDU by its first PDV. itemLength covers context ID, control byte and value;
// with a single PDV, pduLength is itemLength + 4 for the length field.
struct TPdv {
  uint32_t pduLength, itemLength;
  uint8_t control;
};

// Walks the bytes by each PDU's own length and reads at fixed offsets: PDV length at 6, control
// byte at 11. Further PDVs in the same PDU would go unseen.
std::vector<TPdv> SplitPDUs(const Bytes& b) {
  std::vector<TPdv> pdus;
  for (size_t at = 0; at < b.size();) {
    TPDUType h = TPDUType::Decode(&b[at]);
    uint32_t item = uint32_t{b[at + 6]} << 24 | uint32_t{b[at + 7]} << 16 | uint32_t{b[at + 8]} << 8 | b[at + 9];
    pdus.push_back({h.PDULength, item, b[at + 11]});
    at += 6 + h.PDULength;
  }
  return pdus;
}

TEST(PDUCodecTest, FragmentationOfWholeMessagesAndSinglePDUs) {
  TDULCommon codec;
  Bytes payload(40000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  TMemoryStream data = StreamOf(payload);
  TMemoryStream out;
  codec.WriteMessagePDUs(nullptr, &data, out, 1);
  auto pdus = SplitPDUs(out.Bytes());
  ASSERT_EQ(pdus.size(), 3u);
  // A full PDU of 16384 holds 4 length bytes, ID, control and 16378 bytes of data. Two of them
  // carry 32756 of the 40000 bytes, which leaves 7244 for the last: item 7246, PDU 7250.
  EXPECT_EQ(pdus[0].pduLength, 16384u);
  EXPECT_EQ(pdus[1].pduLength, 16384u);
  EXPECT_EQ(pdus[2].pduLength, 7250u);
  EXPECT_EQ(pdus[0].itemLength, 16380u);
  EXPECT_EQ(pdus[2].itemLength, 7246u);
  // In the control byte 1 stands for a command and 2 for the last fragment, so data fragments show
  // 0 until the closing 2.
  EXPECT_EQ(pdus[0].control, 0);
  EXPECT_EQ(pdus[1].control, 0);
  EXPECT_EQ(pdus[2].control, 2);

  // The reader puts the fragments back together.
  TMemoryStream rebuilt;
  uint8_t id = 0;
  out.SetPosition(0);
  bool done = false;
  for (size_t i = 0; i < pdus.size(); ++i) {
    Bytes body(out.Bytes().begin() + out.GetPosition() + 6, out.Bytes().begin() + out.GetPosition() + 6 + pdus[i].pduLength);
    out.Seek(6 + pdus[i].pduLength, soCurrent);
    TMemoryStream in = StreamOf(body);
    done = codec.ReadPDVs(in, nullptr, &rebuilt, id);
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(rebuilt.Bytes(), payload);

  // PDU by PDU, as the requester sends.
  data.SetPosition(0);
  std::vector<uint32_t> lengths;
  // WriteNextPDU leaves its output empty once the data is used up, which ends the loop.
  for (;;) {
    TMemoryStream one;
    codec.WriteNextPDU(nullptr, &data, one, 1);
    if (one.GetSize() == 0) break;
    EXPECT_EQ(one.GetPosition(), 0);
    lengths.push_back(TPDUType::Decode(one.Memory()).PDULength);
  }
  // Here the 6-byte PDU header counts towards the maximum, so a full PDU has length 16378 with
  // 16372 bytes of data. After two of them 7256 bytes are left, and 6 bytes of PDV header make
  // that 7262.
  EXPECT_EQ(lengths, (std::vector<uint32_t>{16378, 16378, 7262}));

  // A 5-byte last fragment is padded to an even value.
  TMemoryStream command = StreamOf(Of({1, 2, 3, 4, 5}));
  TMemoryStream small;
  codec.WriteMessagePDUs(&command, nullptr, small, 3);
  // The pad makes 6 value bytes, so the PDV length is 8 and the PDU length 12. Control 3 is a
  // command and its last fragment.
  EXPECT_EQ(small.Bytes(), Of({4, 0, 0, 0, 0, 12, 0, 0, 0, 8, 3, 3, 1, 2, 3, 4, 5, 0}));

  // A tiny announced maximum still makes progress.
  codec.MaxPDULength = 4;
  data.SetPosition(0);
  TMemoryStream tiny;
  codec.WriteMessagePDUs(nullptr, &data, tiny, 1);
  // A maximum of 4 leaves no room for data, yet the writer sends 2 bytes at a time: 40000 / 2 is
  // 20000 PDUs.
  EXPECT_EQ(SplitPDUs(tiny.Bytes()).size(), 20000u);
}

TEST(PDUCodecTest, ReadPDVsReportsCompletionPerBodyAndStopsAfterTheCommand) {
  TDULCommon codec;
  auto pdv = [](uint8_t control, const Bytes& value) { return Cat({U32(static_cast<uint32_t>(value.size() + 2)), Of({1, control}), value}); };
  TMemoryStream cmd, data;
  uint8_t id = 0;
  TMemoryStream first = StreamOf(Cat({pdv(3, Of({1, 2})), pdv(0, Of({9, 9}))}));
  // The command has ended, but a data stream was given and its last fragment has not come, so the
  // message is not complete. Both streams keep growing across the calls.
  EXPECT_FALSE(codec.ReadPDVs(first, &cmd, &data, id));
  TMemoryStream second = StreamOf(pdv(2, Of({8, 8})));
  EXPECT_TRUE(codec.ReadPDVs(second, &cmd, &data, id));
  EXPECT_EQ(cmd.Bytes(), Of({1, 2}));
  EXPECT_EQ(data.Bytes(), Of({9, 9, 8, 8}));

  // Without a data stream the reader stops right after the last command fragment.
  TMemoryStream cmd2;
  TMemoryStream both = StreamOf(Cat({pdv(1, Of({1, 1})), pdv(3, Of({2, 2})), pdv(2, Of({3, 3}))}));
  EXPECT_TRUE(codec.ReadPDVs(both, &cmd2, nullptr, id));
  EXPECT_EQ(cmd2.Bytes(), Of({1, 1, 2, 2}));
  // 8 is the untouched third PDV: 4 length bytes, ID, control and 2 bytes of value.
  EXPECT_EQ(both.Remaining(), 8);

  // 16385 is one above the default maximum and is refused for its size although the body is also
  // too short, so that check comes first. 100 is within the maximum but exceeds the 2 value bytes
  // present.
  struct {
    Bytes body;
    const char* error;
  } bad[] = {
      {Cat({U32(16385), Of({1, 2})}), "PDV size is too big"},
      {pdv(4, Of({1, 1})), "Unknown PDV message control header"},
      {Cat({U32(100), Of({1, 2, 0, 0})}), "Stream too short."},
      {Of({0, 0, 0}), "Stream too short."},
  };
  for (auto& row : bad) {
    TMemoryStream in = StreamOf(row.body);
    TMemoryStream c, d;
    try {
      codec.ReadPDVs(in, &c, &d, id);
      ADD_FAILURE() << "no exception for " << row.error;
    } catch (const EDULException& e) {
      EXPECT_STREQ(e.what(), row.error);
    }
  }
}

TEST(PDUCodecTest, ReadAssociateRQTakesHeaderContextsAndUserInformation) {
  // The version is judged by its lowest bit: 1 and 3 give 1, 2 gives 0. An announced maximum of 0
  // means no limit and keeps 16384, 8192 lowers it, and 32768 does not raise it.
  struct {
    uint16_t version;
    uint32_t announced;
    uint16_t expectedVersion;
    uint32_t expectedMax;
  } rows[] = {{0x0001, 0, 1, 16384}, {0x0003, 8192, 1, 8192}, {0x0002, 32768, 0, 16384}};
  for (auto& row : rows) {
    // Called AE followed by NUL bytes, calling AE by spaces: both read as the letters.
    Bytes header = AssociateHeader(row.version, "", "CALLINGA");
    std::copy_n("ARCHIVE1\0\0\0\0\0\0\0\0", 16, header.begin() + 4);
    // UID length 8, the UID, then the SCU byte 0 and the SCP byte 1, which SCU() and SCP() are
    // checked against below.
    Bytes role = Item(0x54, Cat({Of({0, 8}), Text("1.2.3.45"), Of({0, 1})}));
    Bytes async = Item(0x53, Of({0, 1, 0, 1}));
    Bytes ext = Item(0x56, Cat({Of({0, 3}), Text("1.2"), Of({1, 1})}));
    Bytes identity = Item(0x58, Cat({Of({2, 1, 0, 3}), Text("bob"), Of({0, 6}), Text("secret")}));
    Bytes body = Cat({header, Item(0x10, Text("1.2.840.10008.3.1.1.1")), EchoContext(1),
                      Item(0x20, Cat({Of({3, 0, 0, 0}), Item(0x30, Text("1.2.840.10008.5.1.4.1.1.7 ")),
                                      Item(0x40, Text("1.2.840.10008.1.2.1\0")), Item(0x40, Text("1.2.840.10008.1.2"))})),
                      UserInfoItem(row.announced, Cat({async, role, ext, identity}))});
    TMemoryStream in = StreamOf(body);
    TDULCommon codec;
    std::string called, calling;
    TRQPresantationContextList list;
    TUserInfo info;
    codec.ReadAssociateRQ(called, calling, list, info, in);
    EXPECT_EQ(called, "ARCHIVE1");
    EXPECT_EQ(calling, "CALLINGA");
    EXPECT_EQ(codec.ProtocolVersion, row.expectedVersion);
    EXPECT_EQ(codec.MaxPDULength, row.expectedMax);
    ASSERT_EQ(list.Items.size(), 2u);
    EXPECT_EQ(list.Items[1]->ID, 3);
    EXPECT_EQ(list.Items[1]->AbstractSyntax, "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(list.Items[1]->TransferSyntaxes, (std::vector<std::string>{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
    EXPECT_EQ(info.ImplementationClassUID, "1.2.3");
    EXPECT_EQ(info.ImplementationVersionName, "PEER");
    ASSERT_EQ(info.SubItems.size(), 1u);  // the role item only; the others are skipped
    auto* r = dynamic_cast<TRoleSubItem*>(info.SubItems[0].get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->SOPClassUID, "1.2.3.45");
    EXPECT_FALSE(r->SCU());
    EXPECT_TRUE(r->SCP());
    EXPECT_EQ(info.UserIdentityType, uitNamePass);
    EXPECT_EQ(info.UserName, "bob");
    EXPECT_EQ(info.Passcode, "secret");
  }
}

TEST(PDUCodecTest, UserNameIdentityWithEmptySecondaryFieldKeepsTheItemsAfterIt) {
  // A user name identity carries a zero secondary length; the version name after it
  // must still be read.
  Bytes identity = Item(0x58, Cat({Of({1, 0, 0, 3}), Text("amy"), Of({0, 0})}));
  Bytes info = Item(0x50, Cat({Item(0x51, U32(0)), Item(0x52, Text("1.2")), identity, Item(0x55, Text("V1"))}));
  TMemoryStream in = StreamOf(Cat({AssociateHeader(1, "A", "B"), Item(0x10, Text("1.2.840.10008.3.1.1.1")), info}));
  TDULCommon codec;
  std::string called, calling;
  TRQPresantationContextList list;
  TUserInfo user;
  codec.ReadAssociateRQ(called, calling, list, user, in);
  EXPECT_EQ(user.UserIdentityType, uitName);
  EXPECT_EQ(user.UserName, "amy");
  EXPECT_EQ(user.ImplementationVersionName, "V1");
}

// A wrong item type or an incomplete item header gives the item type message; a length beyond the
// bytes present gives the stream message. The last two rows put such a length, 0x4000, inside a
// nested item.
TEST(PDUCodecTest, MalformedRequestsRaiseBeforeAllocating) {
  Bytes header = AssociateHeader(1, "A", "B");
  struct {
    Bytes body;
    const char* error;
  } rows[] = {
      {Cat({header, Item(0x11, Text("x"))}), "Unexpected item type."},
      {Cat({header, Of({0x10, 0})}), "Unexpected item type."},  // truncated item header
      {Cat({header, Of({0x10, 0, 0xFF, 0xFF}), Text("1.2")}), "Stream too short."},
      {Bytes(header.begin(), header.begin() + 40), "Stream too short."},
      {Cat({header, Item(0x50, Item(0x58, Cat({Of({1, 0, 0x40, 0}), Text("x")})))}), "Stream too short."},
      {Cat({header, Item(0x50, Item(0x54, Cat({Of({0x40, 0}), Text("1.2"), Of({0, 1})})))}), "Stream too short."},
  };
  for (auto& row : rows) {
    TMemoryStream in = StreamOf(row.body);
    TDULCommon codec;
    std::string called, calling;
    TRQPresantationContextList list;
    TUserInfo info;
    try {
      codec.ReadAssociateRQ(called, calling, list, info, in);
      ADD_FAILURE() << "no exception for " << row.error;
    } catch (const EDULException& e) {
      EXPECT_STREQ(e.what(), row.error);
    }
  }
}

TEST(PDUCodecTest, AssociateACRoundTripKeepsAnswersAndLowersTheMaximum) {
  TDULCommon writer;
  TACPresantationContextList answers;
  answers.Items.push_back(std::make_unique<TACPresantationContext>(TACPresantationContext{1, 0, "1.2.840.10008.1.2.1"}));
  answers.Items.push_back(std::make_unique<TACPresantationContext>(TACPresantationContext{3, 3, ""}));
  TUserInfo sent;
  sent.MaxPDULength = 4096;
  AddRoleSubItem(sent.SubItems, "1.2.840.10008.5.1.4.1.1.2", false, true);
  TMemoryStream out;
  writer.WriteAssociateAC("SCP", "SCU", answers, sent, out);
  out.SetPosition(kPDUHeaderSize);

  TDULCommon reader;
  std::string called, calling;
  TACPresantationContextList got;
  TUserInfo info;
  reader.ReadAssociateAC(called, calling, got, info, out);
  EXPECT_EQ(called, "SCP             ");  // the requester gets the field as it is
  // The answer announced 4096, below the reader's own 16384, and the smaller of the two is kept.
  EXPECT_EQ(reader.MaxPDULength, 4096u);
  ASSERT_EQ(got.Items.size(), 2u);
  EXPECT_EQ(got.FindByID(1)->TransferSyntax, "1.2.840.10008.1.2.1");
  EXPECT_EQ(got.FindByID(3)->Result, 3);
  EXPECT_EQ(got.FindByID(3)->TransferSyntax, "");
  // An ID without an answer yields null, so a caller has to test before use.
  EXPECT_EQ(got.FindByID(5), nullptr);
  ASSERT_EQ(info.SubItems.size(), 1u);
  EXPECT_EQ(info.ImplementationClassUID, kImplementationClassUID);
  EXPECT_EQ(info.ImplementationVersionName, ImplementationVersionName());
}

TEST(NegotiationTest, ContextIDsTransferSyntaxProposalsAndUserInfoClear) {
  TRQPresantationContextList list;
  // Context IDs are odd, so each Add moves on by 2: 1, 3, 5.
  EXPECT_EQ(list.Add("1.2.840.10008.1.1", tsRead), 1);
  EXPECT_EQ(list.Add("1.2.840.10008.5.1.4.1.1.2", tsRead), 3);
  EXPECT_EQ(list.Add("1.2.840.10008.5.1.4.1.2.2.1", tsRead), 5);
  EXPECT_EQ(list.Items[0]->TransferSyntaxes,
            (std::vector<std::string>{"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}));
  // A storage class proposes every readable syntax of the table, in table order.
  std::vector<std::string> readable;
  for (int i = 0; i < TransferSyntaxList().GetCount(); ++i)
    if (TransferSyntaxList().GetItem(i).Support.Contains(tsRead)) readable.push_back(TransferSyntaxList().GetItem(i).UID);
  EXPECT_EQ(list.Items[1]->TransferSyntaxes, readable);
  EXPECT_GT(readable.size(), 3u);
  auto seven = std::make_unique<TRQPresantationContext>();
  seven->ID = 7;
  // A context that brings its own ID keeps it, and NextID takes that value on. Clear has to reset
  // the numbering too, or the next Add would not give 1.
  EXPECT_EQ(list.AddContext(std::move(seven)), 7);
  EXPECT_EQ(list.NextID, 7);
  list.Clear();
  EXPECT_EQ(list.Add("1.2.840.10008.1.1", tsRead), 1);

  TUserInfo info;
  info.MaxPDULength = 8192;
  info.UserIdentityType = uitNamePass;
  info.UserName = "u";
  info.Passcode = "p";
  AddExtendedNegotiationSubItem(info.SubItems, "1.2", true, false);
  info.Clear();
  // Clear leaves the maximum as it was but empties the identity fields and sub-items, so no name
  // or passcode carries over into the next use.
  EXPECT_EQ(info.MaxPDULength, 8192u);
  EXPECT_EQ(info.UserIdentityType, uitNone);
  EXPECT_TRUE(info.UserName.empty());
  EXPECT_TRUE(info.Passcode.empty());
  EXPECT_TRUE(info.SubItems.empty());
  EXPECT_STREQ(DULConnectionStatusText[csConnectionFailedUnknownCalledAE], "ConnectionFailedUnknownCalledAE");
}

TEST(NegotiationTest, SubItemsRoundTripThroughTheirOwnEncoding) {
  TExtendedNegotiationSubItem ext;
  ext.SOPClassUID = "1.2.840.10008.5.1.4.1.2.2.1";
  ext.InfoByte1 = true;
  TMemoryStream s;
  ext.SaveToStream(s);
  EXPECT_EQ(s.Bytes()[0], 0x56);
  // Steps over the type and reserved byte. LoadFromStream wants the body alone, with the length
  // read here, and must use it up exactly.
  s.SetPosition(2);
  uint16_t length = wire::ReadU16(s);
  TExtendedNegotiationSubItem back;
  back.LoadFromStream(s, length);
  EXPECT_EQ(back.SOPClassUID, ext.SOPClassUID);
  EXPECT_TRUE(back.InfoByte1);
  EXPECT_FALSE(back.InfoByte2);
  EXPECT_EQ(s.Remaining(), 0);
}

}  // namespace
}  // namespace vexo
