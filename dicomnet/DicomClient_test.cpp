// The DICOM client against DCMTK peers on loopback ports: echo, store of
// pydicom's test files (compared element by element with the source), the
// store client's policies, the store pool, TLS, user identity, query and
// retrieve, worklist and the normalized operations.
#include "dicomnet/DicomClient.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "dicom/BinaryElements.h"

#include "dicom/DicomDataset.h"
#include "dicom/FileDicomDataset.h"
#include "testkit/dicomnet/DcmtkPeer.h"
#include "testkit/dicomnet/StoreSCPPeer.h"
#include "dicomnet/DicomStoreClient.h"
#include "dicomnet/DicomStorePool.h"
#include "testkit/net/TestCerts.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using testing::TDcmtkPeer;

const std::string kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

std::unique_ptr<TMemoryStream> StreamOf(const std::string& data) {
  auto s = std::make_unique<TMemoryStream>();
  s->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  s->SetPosition(0);
  return s;
}

std::unique_ptr<TFileDicomDataset> LoadFile(const std::string& path) {
  auto s = StreamOf(testkit::ReadFile(path));
  auto ds = std::make_unique<TFileDicomDataset>();
  ds->LoadFromStream(*s, false);
  return ds;
}

// Files below dir (recursively) whose name does not start with a dot.
void ListFiles(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name[0] == '.') continue;
    std::string path = dir + "/" + name;
    if (e->d_type == DT_DIR) ListFiles(path, out);
    else out.push_back(path);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
}

std::string ElementBytes(TDataElement& e, TTransferSyntax ts) {
  TMemoryStream s;
  e.SaveToStream(s, ts);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

// Equal element by element. Group lengths and trailing padding are left out
// (a writer recomputes or drops them); encapsulated pixel data is compared by its fragments, as writers
// differ in the VR they give it.
void ExpectSameElements(TFileDicomDataset& source, TFileDicomDataset& received, const std::string& name) {
  auto content = [](TFileDicomDataset& ds) {
    std::vector<TDataElement*> out;
    for (int i = 0; i < ds.GetCount(); ++i)
      if ((ds.GetElement(i)->Header.Tag & 0xFFFF) != 0 && ds.GetElement(i)->Header.Tag != 0xFFFCFFFC)
        out.push_back(ds.GetElement(i));
    return out;
  };
  std::vector<TDataElement*> a = content(source), b = content(received);
  ASSERT_EQ(a.size(), b.size()) << name;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i]->Header.Tag, b[i]->Header.Tag) << name << " element " << i;
    auto* pa = dynamic_cast<TImageDataElement*>(a[i]);
    auto* pb = dynamic_cast<TImageDataElement*>(b[i]);
    if (pa && pb && pa->Encapsulated) {
      EXPECT_TRUE(pb->Encapsulated) << name;
      EXPECT_TRUE(pa->Fragments == pb->Fragments) << name << " pixel data fragments differ";
      continue;
    }
    EXPECT_TRUE(ElementBytes(*a[i], TExplicitVRLittleEndian) == ElementBytes(*b[i], TExplicitVRLittleEndian))
        << name << " tag " << std::hex << a[i]->Header.Tag;
  }
}

// The pydicom files a storage SCP can take: a meta header with a known
// syntax and a SOP instance, read without problems.
std::vector<std::string> WellFormedTestFiles() {
  std::vector<std::string> out;
  std::vector<std::string> all;
  ListFiles(kTestFiles.substr(0, kTestFiles.size() - 1), all);
  for (const auto& path : all) {
    if (path.size() < 4 || path.substr(path.size() - 4) != ".dcm") continue;
    if (path.find("dicomdirtests") != std::string::npos) continue;
    auto s = StreamOf(testkit::ReadFile(path));
    TFileDicomDataset meta;
    if (!meta.LoadMetaHeader(*s) || meta.SOPClassUID.empty() || meta.SOPInstanceUID.empty()) continue;
    auto ds = LoadFile(path);
    if (ds->Status != DdsOK) continue;
    // The body names the same SOP class and instance as the meta header.
    TDataElement* cls = ds->FindElement(0x00080016);
    TDataElement* inst = ds->FindElement(0x00080018);
    if (!cls || !inst || cls->GetCount() < 1 || inst->GetCount() < 1 || cls->GetAsString(0) != meta.SOPClassUID ||
        inst->GetAsString(0) != meta.SOPInstanceUID)
      continue;
    out.push_back(path);
  }
  return out;
}

using TStoreSCP = testing::TStoreSCPPeer;

template <class Client>
void Address(Client& c, const TDcmtkPeer& peer, const std::string& called) {
  c.Host = "127.0.0.1";
  c.Port = peer.PortText();
  c.SetCalledAETitle(called);
  c.SetCallingAETitle("VEXOSCU");
  c.Timeout = 10000;
}

TEST(DicomClientDcmtk, EchoAndStoreOfEveryWellFormedTestFile) {
  VEXO_REQUIRE_TOOL("storescp", "dcmqrscp");
  TStoreSCP scp;
  ASSERT_TRUE(scp.peer->Ready());

  TDicomClient echo;
  Address(echo, *scp.peer, "STORESCP");
  ASSERT_TRUE(echo.ConnectForService(dsCEcho, scVerification, nullptr, true, nullptr));
  EXPECT_EQ(echo.StepStatus, dcssConnected);
  EXPECT_TRUE(echo.Echo());
  EXPECT_EQ(echo.LastStatus, DSSuccess);
  echo.Release();
  EXPECT_EQ(echo.AssociationStatus, csNotConnected);

  std::vector<std::string> files = WellFormedTestFiles();
  ASSERT_GT(files.size(), 40u);
  TDicomStoreClient client;
  Address(client, *scp.peer, "STORESCP");
  for (const auto& path : files) {
    auto s = StreamOf(testkit::ReadFile(path));
    TDimseStatus status = client.StoreStream(*s);
    ASSERT_EQ(status, DSSuccess) << path << " " << StepStatusText[client.StepStatus];
    // storescp writes the file before it answers.
    std::vector<std::string> received = scp.Received();
    ASSERT_EQ(received.size(), 1u) << path;
    auto got = LoadFile(received[0]);
    auto source = LoadFile(path);
    EXPECT_EQ(got->SOPInstanceUID, source->SOPInstanceUID);
    // Native objects may travel in another native syntax; compressed ones as they are.
    if (source->TransferSyntax > TExplicitVRBigEndian) {
      EXPECT_EQ(got->TransferSyntax, source->TransferSyntax) << path;
    }
    ExpectSameElements(*source, *got, path);
    unlink(received[0].c_str());
  }
  client.Release();
  // One association for the echo; the store client opened a new one only where
  // the kept association could not carry the next file's SOP class and syntax.
  EXPECT_GT(scp.Associations(), 2);
  EXPECT_LT(scp.Associations(), static_cast<int>(files.size()) + 1);
}


// A copy of a test file under a new SOP instance UID, as a Part 10 stream.
std::unique_ptr<TMemoryStream> CopyWithInstance(const std::string& name, const std::string& instance) {
  auto ds = LoadFile(kTestFiles + name);
  ds->SetSOPInstanceUID(instance);
  auto out = std::make_unique<TMemoryStream>();
  ds->SaveToStream(*out);
  out->SetPosition(0);
  return out;
}

TEST(DicomClientDcmtk, ReconnectPerSOPClassOpensOneAssociationPerClassAndKeepsTheIdentity) {
  VEXO_REQUIRE_TOOL("storescp", "dcmqrscp");
  // Two objects of each of three SOP classes, all in explicit VR little endian.
  const std::vector<std::string> files = {"CT_small.dcm", "CT_small.dcm", "MR_small.dcm",
                                          "MR_small.dcm", "SC_rgb_small_odd.dcm", "SC_rgb_small_odd.dcm"};
  for (bool reconnect : {true, false}) {
    TStoreSCP scp({"-d"});
    ASSERT_TRUE(scp.peer->Ready());
    TDicomStoreClient client;
    Address(client, *scp.peer, "STORESCP");
    client.SetReconnectPerSOPClass(reconnect);
    client.SetUserIdentity(uitNamePass, "courier7", "out-pass");
    int n = 0;
    for (const auto& f : files) {
      auto s = CopyWithInstance(f, "1.2.826.0.1.3680043.9.7777.1." + std::to_string(++n));
      EXPECT_EQ(client.StoreStream(*s), DSSuccess) << f;
    }
    client.Release();
    EXPECT_EQ(scp.Received().size(), files.size());
    int associations = reconnect ? 3 : 1;
    EXPECT_EQ(scp.Associations(), associations) << "reconnect " << reconnect;
    // storescp's debug log shows the user identity of every association request.
    std::string log = scp.peer->Log();
    int withIdentity = 0;
    for (size_t at = log.find("BEGIN A-ASSOCIATE-RQ"); at != std::string::npos;
         at = log.find("BEGIN A-ASSOCIATE-RQ", at + 1)) {
      std::string request = log.substr(at, log.find("END A-ASSOCIATE-RQ", at) - at);
      if (request.find("Username: [courier7]") != std::string::npos) ++withIdentity;
    }
    EXPECT_EQ(withIdentity, associations);
  }
}

TEST(DicomClientDcmtk, ThriftyModeProposesOneContext) {
  VEXO_REQUIRE_TOOL("storescp", "dcmqrscp");
  TStoreSCP scp;
  ASSERT_TRUE(scp.peer->Ready());
  TDicomStoreClient client;
  Address(client, *scp.peer, "STORESCP");
  client.SetThriftyConnect(true);
  auto s = StreamOf(testkit::ReadFile(kTestFiles + "CT_small.dcm"));
  EXPECT_EQ(client.StoreStream(*s), DSSuccess);
  ASSERT_EQ(client.RQPresContextList.Items.size(), 1u);
  EXPECT_EQ(client.RQPresContextList.Items[0]->ID, 1);
  EXPECT_EQ(client.RQPresContextList.Items[0]->TransferSyntaxes,
            (std::vector<std::string>{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
  EXPECT_EQ(client.ExplicitContextID, -1);
  EXPECT_EQ(scp.Received().size(), 1u);
}

TEST(DicomClientDcmtk, PreferredSyntaxConvertsImplicitToExplicit) {
  VEXO_REQUIRE_TOOL("storescp", "dcmqrscp");
  TStoreSCP scp;
  ASSERT_TRUE(scp.peer->Ready());
  TDicomStoreClient client;
  Address(client, *scp.peer, "STORESCP");
  client.ApplySendPolicy("1.2.840.10008.1.2.1");
  EXPECT_EQ(client.GetPreferredTransferSyntaxUID(), "1.2.840.10008.1.2.1");
  for (const char* name : {"MR_small_implicit.dcm", "rtplan.dcm"}) {
    auto s = StreamOf(testkit::ReadFile(kTestFiles + name));
    ASSERT_EQ(client.StoreStream(*s), DSSuccess) << name;
    std::vector<std::string> received = scp.Received();
    ASSERT_EQ(received.size(), 1u);
    auto got = LoadFile(received[0]);
    auto source = LoadFile(kTestFiles + name);
    EXPECT_EQ(source->TransferSyntax, TImplicitVRLittleEndian);
    EXPECT_EQ(got->TransferSyntax, TExplicitVRLittleEndian) << name;
    ExpectSameElements(*source, *got, name);
    unlink(received[0].c_str());
  }
}

TEST(DicomClientDcmtk, CompatibilityModeCannotDecodeACompressedObject) {
  VEXO_REQUIRE_TOOL("storescp", "dcmqrscp");
  TStoreSCP scp;
  ASSERT_TRUE(scp.peer->Ready());
  TDicomStoreClient client;
  Address(client, *scp.peer, "STORESCP");
  client.ApplySendPolicy("CompatibilityMode");
  EXPECT_TRUE(client.CompatibilityMode);
  // The storage contexts offer only native syntaxes, and no codec decodes JPEG.
  auto s = StreamOf(testkit::ReadFile(kTestFiles + "SC_rgb_jpeg_dcmtk.dcm"));
  EXPECT_EQ(client.StoreStream(*s), DSFailureUnableToProcess);
  EXPECT_EQ(client.StepStatus, dcssFailedDecoding);
  EXPECT_EQ(client.ExplicitContextID, -1);
  // A native object still goes, on the kept association.
  auto ct = StreamOf(testkit::ReadFile(kTestFiles + "CT_small.dcm"));
  EXPECT_EQ(client.StoreStream(*ct), DSSuccess);
  EXPECT_EQ(scp.Received().size(), 1u);
}

// An object in a syntax the context does not take goes to the client's converter,
// whose refusal ends the store as a decoding failure with nothing sent.
TEST(DicomClientDcmtk, TheConverterHandedToTheClientDecodesWhatTheContextDoesNotTake) {
  VEXO_REQUIRE_TOOL("storescp", "dcmqrscp");
  struct TRefusingConverter : TPixelDataConverter {
    bool Decompress(TFileDicomDataset& dataset) override {
      decoded.push_back(dataset.TransferSyntax);
      return false;
    }
    bool Compress(TFileDicomDataset&, TTransferSyntax target) override {
      encoded.push_back(target);
      return false;
    }
    std::vector<TTransferSyntax> decoded, encoded;
  };
  auto converter = std::make_shared<TRefusingConverter>();
  TStoreSCP scp;
  ASSERT_TRUE(scp.peer->Ready());
  TDicomStoreClient client;
  Address(client, *scp.peer, "STORESCP");
  client.ApplySendPolicy("CompatibilityMode");  // native storage contexts only
  client.SetPixelDataConverter(converter);
  auto s = StreamOf(testkit::ReadFile(kTestFiles + "SC_rgb_jpeg_dcmtk.dcm"));
  EXPECT_EQ(client.StoreStream(*s), DSFailureUnableToProcess);
  EXPECT_EQ(client.StepStatus, dcssFailedDecoding);
  EXPECT_EQ(converter->decoded, std::vector<TTransferSyntax>{TJPEGBaselineProcess1});
  EXPECT_TRUE(converter->encoded.empty());
  EXPECT_TRUE(scp.Received().empty());
}

TEST(DicomClientDcmtk, StorePoolSendsFiftyFilesOverAtMostEightAssociations) {
  VEXO_REQUIRE_TOOL("storescp", "dcmqrscp");
  TStoreSCP scp({"--fork"});
  ASSERT_TRUE(scp.peer->Ready());
  TDicomStorePool pool;
  EXPECT_FALSE(pool.AllClientsFinished());
  pool.SetHost("127.0.0.1");
  pool.SetPort(scp.peer->PortText());
  pool.SetCalledAETitle("STORESCP");
  pool.SetCallingAETitle("VEXOSCU");
  pool.SetReconnectPerSOPClass(true);
  // The files are made before the first is handed over: a pool that is fed
  // more slowly than one association stores rightly keeps to one thread, and
  // the test wants to see the jobs spread.
  std::vector<std::unique_ptr<TStream>> jobs;
  for (int i = 0; i < 50; ++i)
    jobs.push_back(CopyWithInstance("CT_small.dcm", "1.2.826.0.1.3680043.9.7777.2." + std::to_string(i)));
  for (auto& job : jobs) {
    pool.AddJob(job);
    EXPECT_EQ(job, nullptr);
  }
  EXPECT_EQ(pool.Threads.size(), 8u);
  ASSERT_TRUE(testkit::WaitUntil([&] { return pool.AllClientsFinished(); }, 30000));
  EXPECT_EQ(pool.ProcessedCount, 50);
  EXPECT_EQ(pool.CompletedCount, 50);
  EXPECT_EQ(pool.FailedCount, 0);
  EXPECT_EQ(pool.WarningCount, 0);
  EXPECT_FALSE(pool.Aborted);
  pool.CountFailedLoad();
  EXPECT_EQ(pool.ProcessedCount, 51);
  EXPECT_EQ(pool.FailedCount, 1);
  EXPECT_EQ(pool.CompletedCount, 50);
  EXPECT_EQ(scp.Received().size(), 50u);
  int associations = scp.Associations();
  EXPECT_GT(associations, 1) << scp.peer->Log();
  EXPECT_LE(associations, 8);
}

// With one store thread each further job waits for the job before it, and the
// owner then waits for the last ones: the worker's notification wakes it each
// time. The test sets no time limit; a wait that missed the notification and
// only looked again after a long interval would hang here.
TEST(DicomClientDcmtk, StorePoolOwnerIsWokenByItsThreads) {
  VEXO_REQUIRE_TOOL("storescp", "dcmqrscp");
  TStoreSCP scp;
  ASSERT_TRUE(scp.peer->Ready());
  TDicomStorePool pool;
  pool.WaitForProgress();  // nothing handed out: returns at once
  pool.SetThreadCount(1);
  pool.SetHost("127.0.0.1");
  pool.SetPort(scp.peer->PortText());
  pool.SetCalledAETitle("STORESCP");
  pool.SetCallingAETitle("VEXOSCU");
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<TStream> job = CopyWithInstance("CT_small.dcm", "1.2.826.0.1.3680043.9.7777.5." + std::to_string(i));
    pool.AddJob(job);
    EXPECT_EQ(job, nullptr);
  }
  ASSERT_EQ(pool.Threads.size(), 1u);
  // Each job before the last was counted when the next one took the thread.
  EXPECT_EQ(pool.ProcessedCount, 4);
  while (!pool.AllClientsFinished()) pool.WaitForProgress();
  EXPECT_EQ(pool.ProcessedCount, 5);
  EXPECT_EQ(pool.CompletedCount, 5);
  EXPECT_EQ(scp.Received().size(), 5u);
}

TEST(DicomClientDcmtk, StorePoolToARefusingDestinationCountsFailuresAndAborts) {
  TDicomStorePool pool;
  pool.SetHost("127.0.0.1");
  pool.SetPort(std::to_string(testing::FreeLoopbackPort()));  // nobody listens
  pool.SetCalledAETitle("NOBODY");
  pool.SetCallingAETitle("VEXOSCU");
  std::unique_ptr<TStream> job = CopyWithInstance("CT_small.dcm", "1.2.826.0.1.3680043.9.7777.3.1");
  pool.AddJob(job);
  ASSERT_TRUE(testkit::WaitUntil([&] { return pool.AllClientsFinished(); }, 10000));
  EXPECT_EQ(pool.ProcessedCount, 1);
  EXPECT_EQ(pool.FailedCount, 1);
  EXPECT_EQ(pool.CompletedCount, 0);
  EXPECT_TRUE(pool.Aborted);
  EXPECT_EQ(pool.Threads[0]->JobStatus.load(), DSFailureUnableToProcess);
  // An aborted pool takes no further job; the stream stays with the caller.
  std::unique_ptr<TStream> next = CopyWithInstance("CT_small.dcm", "1.2.826.0.1.3680043.9.7777.3.2");
  pool.AddJob(next);
  EXPECT_NE(next, nullptr);
  EXPECT_EQ(pool.ProcessedCount, 1);
}

TEST(DicomClientDcmtk, StoreOverTlsVerifiesTheReceiversChain) {
  VEXO_REQUIRE_TOOL("storescp", "dcmqrscp");
  const auto& certs = testing::TestCerts();
  TStoreSCP scp({"+tls", certs.serverKey, certs.serverCert, "+cf", certs.caCert});
  ASSERT_TRUE(scp.peer->Ready());
  struct Row {
    std::string ca;
    TDimseStatus expected;
  } rows[] = {{certs.caCert, DSSuccess}, {certs.otherCaCert, DSFailureUnableToProcess}};
  for (const auto& row : rows) {
    TDicomStoreClient client;
    Address(client, *scp.peer, "STORESCP");
    client.SetUseTLS(true);
    client.TlsOptions.CAFile = row.ca;
    client.TlsOptions.CertificateFile = certs.clientCert;
    client.TlsOptions.PrivateKeyFile = certs.clientKey;
    auto s = StreamOf(testkit::ReadFile(kTestFiles + "CT_small.dcm"));
    EXPECT_EQ(client.StoreStream(*s), row.expected) << row.ca;
  }
  EXPECT_EQ(scp.Received().size(), 1u);

  // A certificate from the right CA for another name is refused.
  TStoreSCP wrongName({"+tls", certs.wrongHostKey, certs.wrongHostCert, "+cf", certs.caCert});
  ASSERT_TRUE(wrongName.peer->Ready());
  {
    TDicomStoreClient client;
    Address(client, *wrongName.peer, "STORESCP");
    client.SetUseTLS(true);
    client.TlsOptions.CAFile = certs.caCert;
    client.TlsOptions.CertificateFile = certs.clientCert;
    client.TlsOptions.PrivateKeyFile = certs.clientKey;
    auto s = StreamOf(testkit::ReadFile(kTestFiles + "CT_small.dcm"));
    EXPECT_EQ(client.StoreStream(*s), DSFailureUnableToProcess);
    EXPECT_EQ(wrongName.Received().size(), 0u);
  }

  // The pool passes the receiver's TLS choice to every store thread.
  TDicomStorePool pool;
  pool.SetHost("127.0.0.1");
  pool.SetPort(scp.peer->PortText());
  pool.SetCalledAETitle("STORESCP");
  pool.SetCallingAETitle("VEXOSCU");
  pool.SetUseTLS(true);
  pool.TlsOptions.CAFile = certs.caCert;
  pool.TlsOptions.CertificateFile = certs.clientCert;
  pool.TlsOptions.PrivateKeyFile = certs.clientKey;
  std::unique_ptr<TStream> job = CopyWithInstance("CT_small.dcm", "1.2.826.0.1.3680043.9.7777.4.1");
  pool.AddJob(job);
  ASSERT_TRUE(testkit::WaitUntil([&] { return pool.AllClientsFinished(); }, 10000));
  EXPECT_EQ(pool.CompletedCount, 1);
  EXPECT_EQ(scp.Received().size(), 2u);
}

void Put(TDicomDataset& ds, uint32_t tag, const std::string& value) {
  TDataElement* e = ds.FindElement(tag);
  if (!e) e = ds.AddNewElement(tag);
  ASSERT_NE(e, nullptr);
  if (!value.empty()) e->AddString(value);
}

std::string Value(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e && e->GetCount() > 0 ? e->GetAsString(0) : std::string();
}

// dcmqrscp with CT_small, MR_small and rtplan stored through our store client,
// and storescp as the move destination "MOVER".
class TQueryRetrieveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("storescp", "dcmqrscp");
    mover = std::make_unique<TDcmtkPeer>(
        std::vector<std::string>{"storescp", "-v", "+xa", "-aet", "MOVER", "-od", moved.Path(), "{port}"},
        dir / "mover.log");
    ASSERT_TRUE(mover->Ready());
    mkdir((dir / "db").c_str(), 0700);
    std::string config = dir / "dcmqrscp.cfg";
    // dcmqrscp reads its port from the configuration: the port is chosen first.
    int port = testing::FreeLoopbackPort();
    testkit::WriteFile(config, "NetworkTCPPort = " + std::to_string(port) +
                                   "\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
                                   "HostTable BEGIN\nmover = (MOVER, 127.0.0.1, " + mover->PortText() +
                                   ")\nvexo = (VEXOSCU, 127.0.0.1, 1)\nHostTable END\n"
                                   "VendorTable BEGIN\nVendorTable END\n"
                                   "AETable BEGIN\nQRSCP " + (dir / "db") + " RW (100, 1024mb) ANY\nAETable END\n");
    qr = std::make_unique<TDcmtkPeer>(std::vector<std::string>{"dcmqrscp", "-v", "-c", config, std::to_string(port)},
                                      dir / "dcmqrscp.log", "", port);
    ASSERT_TRUE(qr->Ready()) << qr->Log();
    TDicomStoreClient store;
    Address(store, *qr, "QRSCP");
    for (const char* name : {"CT_small.dcm", "MR_small.dcm", "rtplan.dcm"}) {
      auto s = StreamOf(testkit::ReadFile(kTestFiles + name));
      ASSERT_EQ(store.StoreStream(*s), DSSuccess) << name << qr->Log();
      studies.push_back(Value(*LoadFile(kTestFiles + name), 0x0020000D));
    }
  }

  std::unique_ptr<TDicomQRDataset> StudyQuery(TQRInformationModel model, const std::string& study = "") {
    auto q = std::make_unique<TDicomQRDataset>(model);
    Put(*q, 0x00080052, "STUDY");
    Put(*q, 0x0020000D, study);
    Put(*q, 0x00100010, "");
    return q;
  }

  testkit::TTempDir dir, moved;
  std::unique_ptr<TDcmtkPeer> mover, qr;
  std::vector<std::string> studies;
};

TEST_F(TQueryRetrieveFixture, FindCollectsEveryMatch) {
  TDicomClient client;
  Address(client, *qr, "QRSCP");
  ASSERT_TRUE(client.ConnectForService(dsCFind, scQueryRetrieve, nullptr, true, nullptr));
  // Relational query negotiation is proposed for both find models.
  EXPECT_EQ(client.UserInfo.SubItems.size(), 2u);
  auto query = StudyQuery(qrFindStudyRoot);
  TDatasetList results;
  int seen = 0;
  client.OnFindData = [&](TDicomDataset&, bool&) { ++seen; };
  ASSERT_TRUE(client.Find(*query, results));
  EXPECT_EQ(client.LastStatus, DSSuccess);
  ASSERT_EQ(results.GetCount(), 3);
  EXPECT_EQ(seen, 3);
  std::vector<std::string> found;
  for (int i = 0; i < results.GetCount(); ++i) found.push_back(Value(*results.GetItem(i), 0x0020000D));
  std::sort(found.begin(), found.end());
  std::vector<std::string> expected = studies;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);

  client.Release();

  // A model without an accepted context sends nothing.
  TDicomClient echoOnly;
  Address(echoOnly, *qr, "QRSCP");
  ASSERT_TRUE(echoOnly.ConnectForService(dsCEcho, scVerification, nullptr, true, nullptr));
  EXPECT_FALSE(echoOnly.Find(*query, results));
  EXPECT_TRUE(echoOnly.Echo());
}

TEST_F(TQueryRetrieveFixture, MoveSendsTheStudyToTheDestination) {
  TDicomClient client;
  Address(client, *qr, "QRSCP");
  ASSERT_TRUE(client.ConnectForService(dsCMove, scQueryRetrieve, nullptr, true, nullptr));
  auto query = StudyQuery(qrMoveStudyRoot, studies[0]);
  int responses = 0;
  uint16_t completed = 0;
  client.OnProgress = [&](TDicomMessage& msg, bool&) {
    ++responses;
    completed = msg.NumberOfCompletedSuboperations;
  };
  ASSERT_TRUE(client.Move(*query, "MOVER")) << qr->Log();
  EXPECT_EQ(client.LastStatus, DSSuccess);
  EXPECT_GE(responses, 1);
  EXPECT_EQ(completed, 1);
  std::vector<std::string> files;
  ListFiles(moved.Path(), files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Value(*LoadFile(files[0]), 0x0020000D), studies[0]);

  // An unknown destination fails with the peer's status.
  EXPECT_FALSE(client.Move(*query, "NOWHERE"));
  EXPECT_NE(client.LastStatus, DSSuccess);
}

TEST_F(TQueryRetrieveFixture, GetReceivesTheObjectsOnTheSameAssociation) {
  const std::vector<std::string> classes = {"1.2.840.10008.5.1.4.1.1.2"};  // CT image storage
  TDicomClient client;
  Address(client, *qr, "QRSCP");
  EXPECT_FALSE(client.ConnectForService(dsCGet, scQueryRetrieve, nullptr, true, nullptr));  // list required
  ASSERT_TRUE(client.ConnectForService(dsCGet, scQueryRetrieve, nullptr, true, &classes));
  auto query = StudyQuery(qrGetStudyRoot, studies[0]);
  std::vector<std::string> instances;
  client.OnStoreData = [&](TStream& data, TTransferSyntax ts, const std::string& cls, const std::string& inst,
                           bool& saved) {
    TDicomDataset ds;
    ds.LoadFromStream(data, ts, false);
    EXPECT_EQ(cls, classes[0]);
    EXPECT_EQ(Value(ds, 0x00080018), inst);
    instances.push_back(inst);
    saved = true;
  };
  ASSERT_TRUE(client.Get(*query)) << qr->Log();
  EXPECT_EQ(client.LastStatus, DSSuccess);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0], LoadFile(kTestFiles + "CT_small.dcm")->SOPInstanceUID);

  // Without a handler every sub-operation is refused: the retrieve reports failures.
  client.OnStoreData = nullptr;
  EXPECT_FALSE(client.Get(*query));
  EXPECT_NE(client.LastStatus, DSSuccess);
}

TEST(DicomClientDcmtk, WorklistFindAgainstWlmscpfs) {
  VEXO_REQUIRE_TOOL("storescp", "dcmqrscp", "wlmscpfs", "dump2dcm");
  testkit::TTempDir dir;
  mkdir((dir / "WLSCP").c_str(), 0700);
  testkit::WriteFile(dir / "WLSCP/lockfile", "");
  testkit::WriteFile(dir / "item.dump",
                     "(0008,0005) CS [ISO_IR 100]\n(0008,0050) SH [ACC1]\n(0008,0090) PN [Ref^Doc]\n"
                     "(0010,0010) PN [Doe^Jane]\n(0010,0020) LO [WL001]\n(0010,0030) DA [19700101]\n"
                     "(0010,0040) CS [F]\n(0020,000d) UI [1.2.826.0.1.3680043.9.7777.9.1]\n"
                     "(0032,1032) PN [Ref^Doc]\n(0032,1060) LO [CT HEAD]\n"
                     "(0040,0100) SQ (Sequence with explicit length #=1)\n"
                     "(fffe,e000) na (Item with explicit length #=9)\n(0008,0060) CS [CT]\n"
                     "(0040,0001) AE [CTSCANNER]\n(0040,0002) DA [20261214]\n(0040,0003) TM [120000]\n"
                     "(0040,0006) PN [Smith]\n(0040,0007) LO [CT HEAD]\n(0040,0009) SH [SPS1]\n"
                     "(0040,0010) SH [STATION1]\n(0040,0011) SH [ROOM1]\n"
                     "(fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
                     "(fffe,e0dd) na (SequenceDelimitationItem for re-encoding)\n"
                     "(0040,1001) SH [RP1]\n(0040,1003) SH [LOW]\n");
  auto made = testkit::RunCommand("dump2dcm " + testkit::ShellQuote(dir / "item.dump") + " " +
                                  testkit::ShellQuote(dir / "WLSCP/item.wl") + " 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  TDcmtkPeer wl({"wlmscpfs", "-v", "-dfp", dir.Path(), "{port}"}, dir / "wlmscpfs.log");
  ASSERT_TRUE(wl.Ready());
  TDicomClient client;
  Address(client, wl, "WLSCP");
  ASSERT_TRUE(client.ConnectForService(dsCFind, scModalityWorklistManagementService, nullptr, true, nullptr));
  TDicomQRDataset query(qrModalityWorklistProtocol);
  Put(query, 0x00100010, "");
  Put(query, 0x00100020, "");
  TDatasetList results;
  ASSERT_TRUE(client.Find(query, results)) << wl.Log();
  ASSERT_EQ(results.GetCount(), 1) << wl.Log();
  EXPECT_EQ(Value(*results.GetItem(0), 0x00100010), "Doe^Jane");
  EXPECT_EQ(Value(*results.GetItem(0), 0x00100020), "WL001");
}

TEST(DicomClientDcmtk, NGetAndNCreateAgainstDcmprscp) {
  VEXO_REQUIRE_TOOL("dcmprscp");
  testkit::TTempDir dir;
  mkdir((dir / "spool").c_str(), 0700);
  mkdir((dir / "db").c_str(), 0700);
  int port = testing::FreeLoopbackPort();
  testkit::WriteFile(dir / "print.cfg",
                     "[[GENERAL]]\n[PRINT]\nDirectory = " + (dir / "spool") + "\n[DATABASE]\nDirectory = " +
                         (dir / "db") +
                         "\n[[COMMUNICATION]]\n[PRINTSCP]\nType = LOCALPRINTER\nAetitle = PRINTSCP\n"
                         "Description = test printer\nHostname = localhost\nPort = " + std::to_string(port) +
                         "\nMaxPDU = 16384\nImplicitOnly = false\nDisableNewVRs = false\nFilmSizeID = 8INX10IN\n"
                         "MediumType = PAPER\nDisplayFormat = 1,1\nMagnificationType = REPLICATE\n"
                         "MaxDensity = 320\nMinDensity = 20\nBorderDensity = BLACK\nEmptyImageDensity = BLACK\n");
  // dcmprscp takes its port from the configuration file.
  TDcmtkPeer printer({"dcmprscp", "-v", "-c", dir / "print.cfg"}, dir / "dcmprscp.log", "", port);
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  const std::string meta = "1.2.840.10008.5.1.1.9";  // basic grayscale print management meta
  TDicomClient client;
  client.Host = "127.0.0.1";
  client.Port = std::to_string(port);
  client.SetCalledAETitle("PRINTSCP");
  client.SetCallingAETitle("VEXOSCU");
  auto context = std::make_unique<TRQPresantationContext>();
  context->AbstractSyntax = meta;
  context->TransferSyntaxes = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"};
  ASSERT_TRUE(client.ConnectForService(dsNONE, scNONE, std::move(context), false, nullptr));
  EXPECT_EQ(client.ExplicitContextID, 1);

  TDicomDataset printerAttributes;
  ASSERT_TRUE(client.NGet("1.2.840.10008.5.1.1.16", "1.2.840.10008.5.1.1.17", {0x21100010}, &printerAttributes,
                          meta))
      << printer.Log();
  EXPECT_EQ(client.LastStatus, DSSuccess);
  EXPECT_FALSE(Value(printerAttributes, 0x21100010).empty());  // Printer Status

  TDicomDataset session, reply;
  session.AddNewElement(0x20000010)->AddInteger(1);  // Number of Copies
  Put(session, 0x20000020, "MED");  // Print Priority
  std::string instance;
  ASSERT_TRUE(client.NCreate("1.2.840.10008.5.1.1.1", instance, &session, &reply, meta)) << printer.Log();
  EXPECT_FALSE(instance.empty());
  EXPECT_TRUE(client.NDelete("1.2.840.10008.5.1.1.1", instance, meta));
  // A normalized operation without an accepted context fails without sending.
  EXPECT_FALSE(client.NDelete("1.2.840.10008.5.1.1.1", instance));
  client.Release();
  EXPECT_THROW(client.NGet("1.2.840.10008.5.1.1.16", "1.2.840.10008.5.1.1.17", {}, nullptr, meta),
               EDicomClientException);
}

}  // namespace
}  // namespace vexo
