/*
 * Tests the DICOM server over loopback connections, from two kinds of requester. Command line
 * tools from DCMTK check that an independent implementation understands the server, and a raw peer
 * sends hand-built PDUs where a test needs exact control over context IDs, fragments or odd
 * requests. A test sets services and handlers, starts the listener on a free port, sends requests,
 * then compares what the handlers recorded with what the requester got back. Handlers run on
 * worker threads, so what they record is shared with the test thread through a mutex or an atomic.
 */
#include "dicomnet/DicomServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SOPClass.h"
#include "testkit/dicomnet/DicomNetTestPeer.h"
#include "testkit/net/TestCerts.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using testing::AddContext;
using testing::AssociateRQ;
using testing::CommandPDU;
using testing::ResponseOf;
using testing::TBytes;
using testing::TPDU;
using testing::TRawPeer;
using testkit::WaitUntil;

constexpr const char* kVerification = "1.2.840.10008.1.1";
constexpr const char* kMR = "1.2.840.10008.5.1.4.1.1.4";
constexpr const char* kStudyRootFind = "1.2.840.10008.5.1.4.1.2.2.1";
constexpr const char* kWorklist = "1.2.840.10008.5.1.4.31";
constexpr const char* kGeneralWorklist = "1.2.840.10008.5.1.4.32.1";
constexpr const char* kHangingProtocolStorage = "1.2.840.10008.5.1.4.38.1";
constexpr const char* kHangingProtocolFind = "1.2.840.10008.5.1.4.38.2";
constexpr const char* kStorageCommitment = "1.2.840.10008.1.20.1";
constexpr const char* kMPPS = "1.2.840.10008.3.1.2.3.3";
// The only transfer syntax the raw requesters propose, so an accepted context is certain to use it
// and both directions can be encoded and decoded with a fixed syntax.
constexpr const char* kImplicitLE = "1.2.840.10008.1.2";

// A server on the loopback address. Port "0" lets the system pick a free port, so listeners can
// coexist, as the plain and the TLS one do. Handlers, certificates and AE title rules go in before
// Start.
struct TDicomListener {
  TDicomServer server;
  explicit TDicomListener(int threadTimeoutMs = 5000) {
    server.SetBind("127.0.0.1");
    server.SetPort("0");
    server.SetThreadTimeout(threadTimeoutMs);
  }
  // A failed ASSERT returns from Start only; the calling test runs on, with the failure recorded.
  void Start() { ASSERT_TRUE(server.StartServer()) << server.LastError(); }
  // Meaningful only after Start, because the real port is known once the socket is bound.
  std::string Port() const { return std::to_string(server.BoundPort()); }
};

// --- DCMTK peers ------------------------------------------------------------------------------

testkit::TCommandResult Dcmtk(const std::string& args) {
  // The arguments follow an environment assignment in a shell command, so they must begin with the
  // tool's name, and paths in them need ShellQuote. Standard error is merged into the output
  // because the tests search it for the tools' log messages.
  return testkit::RunCommand("TCP_NODELAY=1 " + args + " 2>&1");
}

std::string PydicomFile(const std::string& name) {
  return "/usr/lib/python3/dist-packages/pydicom/data/test_files/" + name;
}

TEST(DicomServerTest, EchoscuPlainAndOverTLS) {
  VEXO_REQUIRE_TOOL("echoscu");
  // No handler is set: a newly constructed server already offers verification, which is all that
  // C-ECHO needs.
  TDicomListener plain;
  plain.Start();
  auto r = Dcmtk("echoscu -aet SCU -aec SCP 127.0.0.1 " + plain.Port());
  EXPECT_EQ(r.exitCode, 0) << r.output;

  const auto& certs = testing::TestCerts();
  TDicomListener tls;
  tls.server.SetCertificateFile(certs.serverCert);
  tls.server.SetPrivateKeyFile(certs.serverKey);
  tls.Start();
  // The key comes before the certificate after +tls, and +cf names the CA that the tool checks the
  // server's certificate against.
  r = Dcmtk("echoscu -aet SCU -aec SCP +tls " + testkit::ShellQuote(certs.clientKey) + " " +
            testkit::ShellQuote(certs.clientCert) + " +cf " + testkit::ShellQuote(certs.caCert) + " 127.0.0.1 " +
            tls.Port());
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // A plain-text requester gets nothing from the TLS listener.
  r = Dcmtk("echoscu -to 5 -aet SCU -aec SCP 127.0.0.1 " + tls.Port());
  EXPECT_NE(r.exitCode, 0) << r.output;
}

TEST(DicomServerTest, EchoscuSeesTheRejectTriples) {
  VEXO_REQUIRE_TOOL("echoscu");
  TDicomListener l;
  l.server.AETitle = "ARCHIVE";
  // Two separate checks are in play: the server compares the called title with AETitle by itself,
  // while the calling title is judged by the handler below.
  l.server.CheckCalledAETitle = true;
  l.server.OnAssociationRequest = [](TDULThrd& t) {
    return t.CallingAE == "GOOD" ? csConnected : csConnectionFailedUnknownCallingAE;
  };
  l.Start();
  auto r = Dcmtk("echoscu -aet GOOD -aec ARCHIVE 127.0.0.1 " + l.Port());
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The calling title is one the handler accepts, so the rejection can only come from the called
  // title. The BAD request further down reverses this: right called title, wrong calling title.
  r = Dcmtk("echoscu -aet GOOD -aec WRONG 127.0.0.1 " + l.Port());
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.output.find("Rejected Permanent"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Service User"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Called AE Title Not Recognized"), std::string::npos) << r.output;
  r = Dcmtk("echoscu -aet BAD -aec ARCHIVE 127.0.0.1 " + l.Port());
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.output.find("Calling AE Title Not Recognized"), std::string::npos) << r.output;
}

// The data set of a file re-encoded in explicit little endian: a form that does not
// depend on the syntax the data set travelled in.
std::vector<uint8_t> Canonical(TDicomDataset& ds) {
  // Two data sets count as equal when these bytes are equal, whichever of the tested syntaxes they
  // were read from.
  TMemoryStream s;
  ds.SaveToStream(s, TExplicitVRLittleEndian, false);
  return s.Bytes();
}

std::vector<uint8_t> CanonicalFile(const std::string& path) {
  std::string bytes = testkit::ReadFile(path);
  TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position behind the last byte; without the rewind the load would start at
  // the end of the data.
  s.SetPosition(0);
  TFileDicomDataset f;
  f.LoadFromStream(s, false);
  // This check does not stop the function: after a failed load it still returns the bytes of
  // whatever was read, and the failure is reported with the path.
  EXPECT_EQ(f.Status, DdsOK) << path << ": " << f.StatusMessage;
  // storescu drops the trailing padding of a file before it sends the data set.
  if (TDataElement* padding = f.FindElement(0xFFFCFFFC)) f.RemoveElement(padding);
  return Canonical(f);
}

TEST(DicomServerTest, StorescuReachesTheStorageEventIntactInEverySyntax) {
  VEXO_REQUIRE_TOOL("storescu", "dcmdump");
  TDicomListener l;
  std::mutex lock;
  TTransferSyntax received = TUnkownTS;
  std::vector<uint8_t> dataset;
  std::string sopClass;
  l.server.SetOnStorage([&](TDicomThrd& t, TStream& data) {
    TDicomDataset ds;
    // The stream holds the data set as it travelled, so it has to be decoded with the negotiated
    // syntax; a fixed one would fail for most rows.
    ds.LoadFromStream(data, t.TransferSyntax, false);
    // Taken after decoding, so the lock covers just the shared results. The test thread reads them
    // under the same lock.
    std::lock_guard<std::mutex> g(lock);
    received = t.TransferSyntax;
    dataset = Canonical(ds);
    sopClass = t.GetSOPClassUID();
    return ds.Status == DdsOK ? DSSuccess : DSProcessingFailure;
  });
  l.Start();
  // Each option makes storescu propose the syntax its file is stored in, and expected is what the
  // worker must then report.
  struct {
    const char* file;
    const char* option;
    TTransferSyntax expected;
  } rows[] = {
      {"MR_small_implicit.dcm", "-xi", TImplicitVRLittleEndian},
      {"MR_small.dcm", "-xe", TExplicitVRLittleEndian},
      {"MR_small_bigendian.dcm", "-xb", TExplicitVRBigEndian},
      {"image_dfl.dcm", "-xd", TDeflatedExplicitVRLittleEndian},
      {"MR_small_RLE.dcm", "-xr", TRLELossless},
  };
  for (auto& row : rows) {
    std::string path = PydicomFile(row.file);
    // A missing file counts as a failure, yet the remaining rows still run.
    if (!std::ifstream(path)) {
      ADD_FAILURE() << "missing test file " << path;
      continue;
    }
    {
      // Without this reset, a row whose request never reached the handler could pass on the
      // results of the row before.
      std::lock_guard<std::mutex> g(lock);
      received = TUnkownTS;
      dataset.clear();
    }
    auto r = Dcmtk(std::string("storescu ") + row.option + " -aet SCU -aec SCP 127.0.0.1 " + l.Port() + " " +
                   testkit::ShellQuote(path));
    EXPECT_EQ(r.exitCode, 0) << row.file << "\n" << r.output;
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(received, row.expected) << row.file;
    std::vector<uint8_t> original = CanonicalFile(path);
    // Guards the comparison below: two empty data sets would be equal too.
    EXPECT_GT(original.size(), 1000u);
    EXPECT_TRUE(dataset == original) << row.file;
    EXPECT_TRUE(StorageSOPClassList().Contains(sopClass)) << sopClass;
  }
}

// A sink for the data set of a storage request gets every byte of it, in order,
// while it arrives (in several stretches for a large data set, also one past the
// memory limit that the worker keeps in a file), and the storage event finds the
// sink that took it all; a sink that declines or gives up changes nothing for the
// event.
TEST(DicomServerTest, StorageSinkTakesTheDataSetWhileItArrives) {
  VEXO_REQUIRE_TOOL("storescu");
  testkit::TTempDir dir;
  const std::string sop = "1.2.826.0.1.3680043.2.1143.78.1";
  // An object with pixel data of the given size.
  auto makeFile = [&](int64_t size) {
    // The name depends on the size alone, so the cases that share the default size write the same
    // file again with the same content.
    const std::string file = dir / ("big" + std::to_string(size) + ".dcm");
    TFileDicomDataset ds;
    ds.AddNewElement(tagSOPClassUID)->AddString(kMR);
    ds.AddNewElement(tagSOPInstanceUID)->AddString(sop);
    auto pixels = std::make_unique<TBinaryDataElement>(tagPixelData, VR_OW);
    TMemoryStream bytes;
    bytes.SetSize(size);
    // The i / 777 term keeps the pattern from repeating every 256 bytes, as i * 11 alone would.
    // For example, i = 0 gives 0 and i = 1024 gives 11264 + 1, which is 1 as a byte. The pattern
    // repeats after 777 * 256 = 198912 bytes, so lost, doubled or swapped stretches of other
    // lengths show up in the comparison.
    for (int64_t i = 0; i < bytes.GetSize(); ++i) bytes.Memory()[i] = static_cast<uint8_t>(i * 11 + i / 777);
    pixels->AddStream(bytes);
    ds.AddElement(std::move(pixels));
    TMemoryStream out;
    ds.SaveToStreamAs(out, kMR, sop, TExplicitVRLittleEndian);
    testkit::WriteFile(file, std::string(reinterpret_cast<const char*>(out.Memory()), out.GetSize()));
    return file;
  };
  // Keeps a copy of what it is given, so that it can be compared with the stream the storage
  // handler reads. The Write that gives up stores nothing.
  struct TRecordingSink : TDataSetSink {
    std::string bytes;
    int writes = 0, giveUpAt = 0;  // 0: never
    bool Write(const uint8_t* data, size_t size) override {
      // The count is raised first, so the first call is number 1 and a giveUpAt of 0 never
      // matches. With 2, the first stretch is stored and the second returns false.
      if (++writes == giveUpAt) return false;
      bytes.append(reinterpret_cast<const char*>(data), size);
      return true;
    }
  };
  struct TCase {
    const char* name;
    bool offer;     // the factory makes a sink
    int giveUpAt;   // the sink's Write that returns false
    bool complete;  // the event finds the sink
    // Bytes of pixel data, not of the whole data set. The default of 819200 is meant to arrive in
    // several stretches; the last case goes 1 MiB past the limit for data held in memory.
    int64_t size = 800 * 1024;
  };
  const TCase cases[] = {
      {"takes it all", true, 0, true},
      {"gives up on the second stretch", true, 2, false},
      {"declined", false, 0, false},
      {"takes it all past the memory limit", true, 0, true, kDimseDataMemoryLimit + 1024 * 1024},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = makeFile(c.size);
    // Each case has its own server, because handlers must not change while one runs.
    TDicomListener l;
    std::mutex lock;
    std::string asked, data, sunk;
    int writes = 0;
    bool found = false;
    l.server.SetOnStorageSink([&](TDicomThrd& t) -> std::unique_ptr<TDataSetSink> {
      std::lock_guard<std::mutex> g(lock);
      // Recorded before the decision to decline, so the check on it holds for every case. It shows
      // that the command set, the syntax and the calling title are already known when the sink is
      // requested.
      asked = t.Message.AffectedSOPInstanceUID + " " + std::to_string(t.TransferSyntax) + " " + t.CallingAE;
      if (!c.offer) return nullptr;
      auto sink = std::make_unique<TRecordingSink>();
      sink->giveUpAt = c.giveUpAt;
      return sink;
    });
    l.server.SetOnStorage([&](TDicomThrd& t, TStream& in) {
      std::lock_guard<std::mutex> g(lock);
      // The event gets the complete data set in every case, including those where the sink gave up
      // or was never made.
      data.resize(static_cast<size_t>(in.GetSize()));
      in.ReadBuffer(data.data(), in.GetSize());
      // Null when the factory declined or the sink gave up; dynamic_cast passes a null pointer
      // through, so both end as found == false.
      auto* sink = dynamic_cast<TRecordingSink*>(t.ReceivedDataSetSink());
      found = sink != nullptr;
      if (sink) {
        // Copied out here because the comparison runs on the test thread, after the handler has
        // returned.
        sunk = sink->bytes;
        writes = sink->writes;
      }
      return DSSuccess;
    });
    l.Start();
    auto r = Dcmtk("storescu -xe -aet SCU -aec SCP 127.0.0.1 " + l.Port() + " " + testkit::ShellQuote(file));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(asked, sop + " " + std::to_string(TExplicitVRLittleEndian) + " SCU");
    // Strictly greater, since the data set also holds the two UIDs and the element headers.
    EXPECT_GT(data.size(), static_cast<size_t>(c.size));
    EXPECT_EQ(found, c.complete);
    if (c.complete) {
      EXPECT_TRUE(sunk == data);
      EXPECT_GE(writes, 3);  // stretches while it arrived, not one copy at the end
    }
  }
}

TEST(DicomServerTest, UserIdentityReachesTheAssociationHandler) {
  VEXO_REQUIRE_TOOL("storescu");
  TDicomListener l;
  std::mutex lock;
  std::vector<std::string> seen;
  l.server.OnAssociationRequest = [&](TDULThrd& t) {
    std::lock_guard<std::mutex> g(lock);
    // Written before the decision, so a rejected requester is recorded too. The first number is
    // the identity type: 1 for a user name alone, 2 for a user name with a passcode.
    seen.push_back(Format("%d %s/%s %s", int(t.UserInfo.UserIdentityType), t.UserInfo.UserName.c_str(),
                          t.UserInfo.Passcode.c_str(), t.RemoteIP.c_str()));
    // Only the name decides, which is why the second run, without a passcode, is accepted as well.
    return t.UserInfo.UserName == "alice" ? csConnected : csConnectionFailedUnknownCallingAE;
  };
  // Needed for the storage classes to be accepted at all; without this service storescu would find
  // no usable context and the accepted runs would fail.
  l.server.SetOnStorage([](TDicomThrd&, TStream&) { return DSSuccess; });
  l.Start();
  // The leading space separates the path from the port it is appended to.
  const std::string file = " " + PydicomFile("MR_small.dcm");
  auto r = Dcmtk("storescu -aet SCU -aec SCP -usr alice -pwd 's3cret' 127.0.0.1 " + l.Port() + file);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = Dcmtk("storescu -aet SCU -aec SCP -usr alice 127.0.0.1 " + l.Port() + file);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = Dcmtk("storescu -aet SCU -aec SCP -usr mallory -pwd x 127.0.0.1 " + l.Port() + file);
  EXPECT_NE(r.exitCode, 0) << r.output;
  std::lock_guard<std::mutex> g(lock);
  // The order is fixed because the tool runs one after the other, one association each.
  EXPECT_EQ(seen, (std::vector<std::string>{"2 alice/s3cret 127.0.0.1", "1 alice/ 127.0.0.1", "2 mallory/x 127.0.0.1"}));
}

TEST(DicomServerTest, FindscuCancelGetsTheFinalResponse) {
  VEXO_REQUIRE_TOOL("findscu");
  TDicomListener l;
  // Atomic because the handler sets it on a worker thread and the test thread reads it.
  std::atomic<bool> cancelled{false};
  l.server.SetOnQueryRetrieve([&](TDicomThrd& t, TDicomDataset& identifier) {
    // One match at a time until the requester cancels (bounded for safety).
    for (int i = 0; i < 200; ++i) {
      TDatasetList matches;
      auto match = std::make_unique<TDicomDataset>();
      match->AddNewElement(tagQueryRetrieveLevel)->AddString("STUDY");
      match->AddNewElement(tagStudyInstanceUID)->AddString("1.2.3." + std::to_string(i + 1));
      matches.Add(std::move(match));
      // False means the match could not be sent, so there is no point in producing more.
      if (!t.SendCFindPendingResponses(matches)) return DSProcessingFailure;
      // Waits between matches so that the cancel, sent by findscu after the second response, is
      // seen before a third match goes out. If no cancel ever comes, the loop ends after 200
      // matches with success, and the check on cancelled fails.
      if (WaitUntil([&] { return t.CheckForCancel(); }, 100)) {
        cancelled = true;
        return DSCancel;
      }
    }
    (void)identifier;
    return DSSuccess;
  });
  l.Start();
  auto r = Dcmtk("findscu -v -S --cancel 2 -k QueryRetrieveLevel=STUDY -k StudyInstanceUID -aet SCU -aec SCP 127.0.0.1 " +
                 l.Port());
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(cancelled);
  EXPECT_NE(r.output.find("Received Final Find Response (Cancel"), std::string::npos) << r.output;
  // Only two pending responses may be printed: the cancel has to stop the search, not merely
  // change its final status.
  EXPECT_EQ(r.output.find("Find Response: 3 (Pending)"), std::string::npos) << r.output;
}

// --- services and routing -----------------------------------------------------------------------

TEST(DicomServerTest, ServicesDecideTheAcceptedSOPClasses) {
  // Never started: the accepted list is rebuilt by the setters, so it can be checked without a
  // connection.
  TDicomServer server;
  EXPECT_EQ(server.AcceptedAbstractSyntaxes, (std::vector<std::string>{kVerification}));
  EXPECT_EQ(server.Services(), TSOPClassSet({SCTEcho}));
  // SCTStorage has ordinal 1 and SCTEcho ordinal 3, so the bits are 2 + 8 = 10, or 0xA.
  EXPECT_EQ(TSOPClassSet({SCTStorage, SCTEcho}).Bits(), 0xAu);
  server.SetOnStorage(nullptr);  // even an empty handler adds its service
  EXPECT_TRUE(server.Services().Contains(SCTStorage));
  size_t privateCount = 0;
  for (size_t i = 0; i < StorageSOPClassList().GetCount(); ++i)
    if (StorageSOPClassList().GetItem(i).IsPrivate) ++privateCount;
  // The whole storage list, private classes included as they are by default, plus the one
  // verification class.
  EXPECT_EQ(server.AcceptedAbstractSyntaxes.size(), StorageSOPClassList().GetCount() + 1);
  EXPECT_EQ(server.AcceptedAbstractSyntaxes.front(), StorageSOPClassList().GetItem(0).UID);
  EXPECT_EQ(server.AcceptedAbstractSyntaxes.back(), kVerification);  // SCTEcho comes after storage and Q/R
  // This alone leaves the list as it is. The SetVerification call after it changes the services
  // and so rebuilds the list; in the reverse order the private classes would still be there.
  server.SetAcceptPrivateSOPClasses(false);
  server.SetVerification(false);
  // No + 1 here, as the verification class went away together with the private ones.
  EXPECT_EQ(server.AcceptedAbstractSyntaxes.size(), StorageSOPClassList().GetCount() - privateCount);
  EXPECT_FALSE(server.Verification());
}

// Sends a request with an optional data set (implicit little endian) on one context
// and returns the response.
struct TRequester {
  // The constructor negotiates the association. Context IDs are odd and follow the order of the
  // abstract syntaxes: the first gets 1, the second 3, and so on, which is what the id passed to
  // Request refers to.
  TRawPeer peer;
  explicit TRequester(int port, const std::vector<std::string>& abstracts) : peer(port) {
    peer.Send(AssociateRQ("SCP", "SCU", [&](TRQPresantationContextList& list, TUserInfo&) {
      for (const auto& a : abstracts) AddContext(list, a, {kImplicitLE});
    }));
    TPDU ac = peer.Receive();
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_EQ(ac.type, pduAssociateAC);
  }
  // The message is taken by value, so setting its data set type leaves the caller's copy reusable,
  // as the repeated N-ACTION needs. One call handles one request and one response; it does not
  // suit a query that sends pending matches.
  TDicomMessage Request(TDicomMessage m, uint8_t id, TDicomDataset* data, TDicomDataset* responseData = nullptr) {
    TMemoryStream command, body;
    if (data) data->SaveToStream(body, TImplicitVRLittleEndian, false);
    // Must come before the command is saved: the type is part of the command set and tells the
    // receiver whether a data set follows.
    m.DataSetType = data ? DSTData : DSTNoData;
    m.SaveToStream(command, TImplicitVRLittleEndian);
    command.SetPosition(0);
    body.SetPosition(0);
    TDULCommon codec;
    // The last command fragment and the whole data set in one P-DATA-TF PDU.
    auto pdv = [&](TMemoryStream& value, uint8_t control, TBytes& into) {
      // The item length also counts the context ID and the control byte. A value of 10 bytes gives
      // 0 0 0 12, then the ID, the control byte and the value.
      uint32_t n = static_cast<uint32_t>(value.GetSize() + 2);
      for (int shift = 24; shift >= 0; shift -= 8) into.push_back(static_cast<uint8_t>(n >> shift));
      into.push_back(id);
      into.push_back(control);
      into.insert(into.end(), value.Bytes().begin(), value.Bytes().end());
    };
    TBytes pdvs;
    // Bit 0 of the control byte marks a command fragment and bit 1 the last fragment: 3 is the
    // last piece of a command, 2 the last piece of a data set.
    pdv(command, 3, pdvs);
    if (data) pdv(body, 2, pdvs);
    uint32_t length = static_cast<uint32_t>(pdvs.size());
    // The header is the PDU type 4, a reserved byte and a big-endian length that covers the items
    // but not these six bytes.
    TBytes all = {4, 0, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    all.insert(all.end(), pdvs.begin(), pdvs.end());
    peer.Send(all);
    TDicomMessage rsp = ResponseOf(peer);
    if (rsp.DataSetType == DSTData) {
      // Read even when the caller does not want the data, otherwise the next Request would take
      // this PDU for its response. One PDU is read, so the response data set has to fit in it.
      TPDU pdu = peer.Receive();
      EXPECT_EQ(pdu.type, pduPDataTF);
      if (responseData) {
        TMemoryStream in, ds;
        in.WriteBuffer(pdu.body.data(), static_cast<int64_t>(pdu.body.size()));
        in.SetPosition(0);
        uint8_t rid;
        codec.ReadPDVs(in, nullptr, &ds, rid);
        ds.SetPosition(0);
        responseData->LoadFromStream(ds, TImplicitVRLittleEndian, false);
      }
    }
    return rsp;
  }
};

// Fills both class fields because the services differ in which they use: C-STORE and C-FIND carry
// the affected class, N-GET and N-ACTION the requested one.
TDicomMessage Make(TDimseCommand c, const std::string& sopClass, uint16_t id = 1) {
  TDicomMessage m;
  m.CommandField = c;
  m.MessageID = id;
  m.AffectedSOPClassUID = sopClass;
  m.RequestedSOPClassUID = sopClass;
  return m;
}

TEST(DicomServerTest, RequestsReachTheEventOfTheirService) {
  TDicomListener l;
  std::mutex lock;
  std::vector<std::string> calls;
  auto record = [&](const std::string& s) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(s);
  };
  auto query = [&](const char* name) {
    // The name is captured by value, since the parameter of the outer lambda is gone by the time
    // the handler runs.
    return [&, name](TDicomThrd&, TDicomDataset& ds) {
      bool decoded = ds.FindElement(tagPatientID) && ds.FindElement(tagPatientID)->GetAsString(0) == "P*";
      // The suffix shows which services decode with range matching: query/retrieve and the
      // modality worklist do, the general worklist does not.
      record(std::string(name) + (ds.DateTimeRangeMatching ? "+range" : "") + (decoded ? "" : " (not decoded)"));
      return DSSuccess;
    };
  };
  l.server.SetOnQueryRetrieve(query("qr"));
  l.server.SetOnModalityWorklist(query("mwl"));
  l.server.SetOnGeneralWorklist(query("gpwl"));
  l.server.SetOnHangingProtocolStorage([&](TDicomThrd&, TStream&) {
    record("hp-store");
    return DSSuccess;
  });
  l.server.SetOnStorage([&](TDicomThrd&, TStream&) {
    record("store");
    return DSSuccess;
  });
  l.server.SetOnStorageCommitment([&](TDicomThrd&, TDicomDataset* in, std::unique_ptr<TDicomDataset>& out,
                                      TDimseCommand c, const std::string&, std::string&, int action, int event) {
    // Command, action type, event type and element count. -1 stands for a type that the request
    // did not carry, or for a null data set.
    record(Format("commit %d %d %d %d", int(c), action, event, in ? in->GetCount() : -1));
    // Set whatever the status, so the test can tell that the server, not the handler, holds the
    // data set back when the action fails.
    out = std::make_unique<TDicomDataset>();
    out->AddNewElement(tagPatientID)->AddString("never sent on failure");
    return action == 2 ? DSProcessingFailure : DSSuccess;
  });
  l.server.SetOnProcedureStep([&](TDicomThrd&, TDicomDataset*, std::unique_ptr<TDicomDataset>& out, TDimseCommand c,
                                  const std::string&, std::string& instance, int, int) {
    if (c == NCreateRQ) {
      record("create:" + instance);
      if (instance.empty()) instance = "1.2.3.999";  // the server assigns the instance UID
    }
    if (c == NGetRQ) {
      out = std::make_unique<TDicomDataset>();
      out->AddNewElement(tagPatientID)->AddString("P1");
      return DSProcessingFailure;  // N-GET sends its data set whatever the status
    }
    return DSSuccess;
  });
  // The empty handler still adds the service, so the context is accepted and the request gets as
  // far as the missing handler.
  l.server.SetOnHangingProtocolQueryRetrieve(nullptr);
  l.Start();

  // By position the contexts are 1 study root, 3 modality worklist, 5 general worklist, 7 hanging
  // protocol storage, 9 hanging protocol query, 11 storage commitment, 13 procedure step, 15
  // verification and 17 MR. Inserting a class shifts the IDs used below.
  TRequester r(l.server.BoundPort(), {kStudyRootFind, kWorklist, kGeneralWorklist, kHangingProtocolStorage,
                                       kHangingProtocolFind, kStorageCommitment, kMPPS, kVerification, kMR});
  TDicomDataset identifier;
  identifier.AddNewElement(tagPatientID)->AddString("P*");
  EXPECT_EQ(r.Request(Make(CFindRQ, kStudyRootFind), 1, &identifier).Status, DSSuccess);
  EXPECT_EQ(r.Request(Make(CFindRQ, kWorklist, 2), 3, &identifier).Status, DSSuccess);
  EXPECT_EQ(r.Request(Make(CFindRQ, kGeneralWorklist, 3), 5, &identifier).Status, DSSuccess);
  TDicomMessage store = Make(CStoreRQ, kHangingProtocolStorage, 4);
  store.AffectedSOPInstanceUID = "1.2.3.4";
  TDicomMessage storeRsp = r.Request(store, 7, &identifier);
  EXPECT_EQ(storeRsp.Status, DSSuccess);
  EXPECT_EQ(storeRsp.AffectedSOPInstanceUID, "1.2.3.4");
  EXPECT_EQ(storeRsp.MessageIDBeingRespondedTo, 4);
  // A hanging protocol query without its handler: 0xC000.
  EXPECT_EQ(r.Request(Make(CFindRQ, kHangingProtocolFind, 5), 9, &identifier).StatusCode, 0xC000);
  // A C-STORE on a query class belongs to no storage service.
  EXPECT_EQ(r.Request(Make(CStoreRQ, kStudyRootFind, 6), 1, &identifier).StatusCode, 0xC000);
  TDicomMessage action = Make(NActionRQ, kStorageCommitment, 7);
  action.RequestedSOPInstanceUID = "1.2.840.10008.1.20.1.1";
  action.ActionTypeID = 1;
  TDicomMessage actionRsp = r.Request(action, 11, nullptr);
  EXPECT_EQ(actionRsp.Status, DSSuccess);
  EXPECT_EQ(actionRsp.ActionTypeID, 1);
  // A failed N-ACTION sends neither its data set nor the action type.
  action.ActionTypeID = 2;
  action.MessageID = 20;
  TDicomMessage failedRsp = r.Request(action, 11, nullptr);
  EXPECT_EQ(failedRsp.Status, DSProcessingFailure);
  EXPECT_EQ(failedRsp.DataSetType, DSTNoData);
  EXPECT_EQ(failedRsp.ActionTypeID, 0);
  TDicomMessage event = Make(NEventReportRQ, kStorageCommitment, 8);
  event.AffectedSOPInstanceUID = "1.2.840.10008.1.20.1.1";
  event.EventTypeID = 2;
  // The response repeats the event type, as a successful N-ACTION repeats its action type.
  EXPECT_EQ(r.Request(event, 11, &identifier).EventTypeID, 2);
  TDicomMessage create = Make(NCreateRQ, kMPPS, 9);
  create.AffectedSOPInstanceUID = "1.2.3.5";
  EXPECT_EQ(r.Request(create, 13, &identifier).AffectedSOPInstanceUID, "1.2.3.5");
  // A later N-CREATE without an instance UID does not inherit the earlier one.
  TDicomMessage create2 = Make(NCreateRQ, kMPPS, 11);
  EXPECT_EQ(r.Request(create2, 13, &identifier).AffectedSOPInstanceUID, "1.2.3.999");
  TDicomMessage get = Make(NGetRQ, kMPPS, 10);
  get.RequestedSOPInstanceUID = "1.2.3.999";
  TDicomDataset got;
  TDicomMessage getRsp = r.Request(get, 13, nullptr, &got);
  EXPECT_EQ(getRsp.Status, DSProcessingFailure);
  EXPECT_EQ(getRsp.DataSetType, DSTData);
  // Fatal, because the next line dereferences the element.
  ASSERT_NE(got.FindElement(tagPatientID), nullptr);
  EXPECT_EQ(got.FindElement(tagPatientID)->GetAsString(0), "P1");
  // C-ECHO is answered with the verification class whatever the request said.
  TDicomMessage echo = Make(CEchoRQ, "1.2.3", 12);
  TDicomMessage echoRsp = r.Request(echo, 15, nullptr);
  EXPECT_EQ(echoRsp.AffectedSOPClassUID, kVerification);
  EXPECT_EQ(echoRsp.CommandField, CEchoRSP);
  EXPECT_EQ(echoRsp.Status, DSSuccess);

  std::lock_guard<std::mutex> g(lock);
  // The two requests answered with 0xC000 leave no entry, and the N-GET handler records none. The
  // N-ACTIONs were sent without a data set yet end in 0, not -1: the handler got an empty data set
  // rather than null.
  EXPECT_EQ(calls, (std::vector<std::string>{"qr+range", "mwl+range", "gpwl", "hp-store",
                                             Format("commit %d 1 -1 0", int(NActionRQ)),
                                             Format("commit %d 2 -1 0", int(NActionRQ)),
                                             Format("commit %d -1 2 1", int(NEventReportRQ)), "create:1.2.3.5",
                                             "create:"}));
}

TEST(DicomServerTest, FragmentErrorsAbortTheAssociation) {
  TDicomListener l;
  l.Start();
  // ID 2 was never proposed, and ID 3 was proposed but not accepted; the two are told apart by the
  // abort reason.
  struct {
    uint8_t id;
    uint8_t reason;
  } rows[] = {{2, 5}, {3, 6}};
  for (auto& row : rows) {
    // A new connection per row, since the abort ends the association.
    TRawPeer peer(l.server.BoundPort());
    peer.Send(AssociateRQ("SCP", "SCU", [](TRQPresantationContextList& list, TUserInfo&) {
      AddContext(list, kVerification, {kImplicitLE});
      AddContext(list, kMR, {kImplicitLE});  // not accepted by an echo-only server
    }));
    ASSERT_EQ(peer.Receive().type, pduAssociateAC);
    peer.Send(CommandPDU(Make(CEchoRQ, kVerification), row.id));
    TPDU abort = peer.Receive();
    EXPECT_EQ(abort.type, pduAbort);
    // Two reserved bytes, then source 2, the service provider, and the reason: 5 for an unexpected
    // PDU parameter, 6 for an invalid parameter value.
    EXPECT_EQ(abort.body, (TBytes{0, 0, 2, row.reason})) << int(row.id);
  }
  // The data set of a message on another context than its command.
  TRawPeer peer(l.server.BoundPort());
  peer.Send(AssociateRQ("SCP", "SCU", [](TRQPresantationContextList& list, TUserInfo&) {
    AddContext(list, kVerification, {kImplicitLE});
    AddContext(list, kVerification, {kImplicitLE});
  }));
  ASSERT_EQ(peer.Receive().type, pduAssociateAC);
  TDicomMessage withData = Make(CEchoRQ, kVerification);
  // Announces a data set, so the server is still waiting for one when the next PDU arrives.
  withData.DataSetType = DSTData;
  peer.Send(CommandPDU(withData, 1));
  // A P-DATA-TF of 8 bytes with one item: length 4, context 3, control byte 2 for the last data
  // set fragment, and two bytes of value. Context 3 is accepted here, so the abort is due to the
  // change of context within one message.
  peer.Send(TBytes{4, 0, 0, 0, 0, 8, 0, 0, 0, 4, 3, 2, 0, 0});
  TPDU abort = peer.Receive();
  EXPECT_EQ(abort.type, pduAbort);
  EXPECT_EQ(abort.body, (TBytes{0, 0, 2, 5}));
}

TEST(DicomServerTest, PendingFindResponsesGoOutInOneWrite) {
  TDicomListener l;
  l.server.SetOnQueryRetrieve([](TDicomThrd& t, TDicomDataset&) {
    TDatasetList none;
    // If an empty list produced any response, the count of exactly three pending responses before
    // the final one would not hold.
    t.SendCFindPendingResponses(none);  // nothing at all
    TDatasetList three;
    for (int i = 0; i < 3; ++i) {
      auto ds = std::make_unique<TDicomDataset>();
      ds->AddNewElement(tagPatientID)->AddString("P" + std::to_string(i));
      three.Add(std::move(ds));
    }
    t.SendCFindPendingResponses(three);
    return DSSuccess;
  });
  l.Start();
  TRequester r(l.server.BoundPort(), {kStudyRootFind});
  TDicomDataset identifier;
  // An element without a value is enough here; the handler ignores the identifier.
  identifier.AddNewElement(tagPatientID);
  TDicomMessage find = Make(CFindRQ, kStudyRootFind, 5);
  TMemoryStream command, body, out;
  identifier.SaveToStream(body, TImplicitVRLittleEndian, false);
  find.DataSetType = DSTData;
  find.SaveToStream(command, TImplicitVRLittleEndian);
  command.SetPosition(0);
  body.SetPosition(0);
  TDULCommon codec;
  // The codec frames the command and the data set for context 1. This test sends by itself instead
  // of through Request, which reads a single response and would stop at the first match.
  codec.WriteMessagePDUs(&command, &body, out, 1);
  r.peer.Send(out);
  for (int i = 0; i < 3; ++i) {
    // The order on the wire is a pending response followed by its match, three times over. Each
    // one refers to message 5 and announces a data set.
    TDicomMessage pending = ResponseOf(r.peer);
    EXPECT_EQ(pending.StatusCode, 0xFF00);
    EXPECT_EQ(pending.MessageIDBeingRespondedTo, 5);
    EXPECT_EQ(pending.DataSetType, DSTData);
    EXPECT_EQ(r.peer.Receive().type, pduPDataTF);  // the match
  }
  TDicomMessage final = ResponseOf(r.peer);
  EXPECT_EQ(final.Status, DSSuccess);
  EXPECT_EQ(final.DataSetType, DSTNoData);
}

}  // namespace
}  // namespace vexo
