// The DICOM client against DCMTK peers on loopback ports: echo, store of
// pydicom's test files (compared element by element with the source), the
// store client's policies, the store pool, TLS, user identity, query and
// retrieve, worklist and the normalized operations.
#include "dicomnet/DicomClient.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "dicom/BinaryElements.h"

#include "dicom/DicomDataset.h"
#include "dicom/FileDicomDataset.h"
#include "dicomnet/DcmtkPeer.h"
#include "dicomnet/DicomStoreClient.h"
#include "dicomnet/DicomStorePool.h"
#include "net/TestCerts.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using testing::TDcmtkPeer;

const std::string kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

bool HaveDcmtk() { return testkit::CommandExists("storescp") && testkit::CommandExists("dcmqrscp"); }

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

class TStoreSCP {
 public:
  explicit TStoreSCP(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"storescp", "-v", "+xa", "-aet", "STORESCP", "-od", out.Path()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("{port}");
    peer = std::make_unique<TDcmtkPeer>(args, logDir / "storescp.log");
  }
  testkit::TTempDir out, logDir;
  std::unique_ptr<TDcmtkPeer> peer;

  std::vector<std::string> Received() {
    std::vector<std::string> files;
    ListFiles(out.Path(), files);
    return files;
  }
  int Associations() {
    std::string log = peer->Log();
    int n = 0;
    for (size_t at = log.find("I: Association Received"); at != std::string::npos;
         at = log.find("I: Association Received", at + 1))
      ++n;
    return n;
  }
};

template <class Client>
void Address(Client& c, const TDcmtkPeer& peer, const std::string& called) {
  c.Host = "127.0.0.1";
  c.Port = peer.PortText();
  c.SetCalledAETitle(called);
  c.SetCallingAETitle("VEXOSCU");
  c.Timeout = 10000;
}

TEST(DicomClientDcmtk, EchoAndStoreOfEveryWellFormedTestFile) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK missing";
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
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK missing";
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
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK missing";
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
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK missing";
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

TEST(DicomClientDcmtk, StorePoolSendsFiftyFilesOverAtMostEightAssociations) {
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK missing";
  TStoreSCP scp({"--fork"});
  ASSERT_TRUE(scp.peer->Ready());
  TDicomStorePool pool;
  EXPECT_FALSE(pool.AllClientsFinished());
  pool.SetHost("127.0.0.1");
  pool.SetPort(scp.peer->PortText());
  pool.SetCalledAETitle("STORESCP");
  pool.SetCallingAETitle("VEXOSCU");
  pool.SetReconnectPerSOPClass(true);
  for (int i = 0; i < 50; ++i) {
    std::unique_ptr<TStream> job = CopyWithInstance("CT_small.dcm", "1.2.826.0.1.3680043.9.7777.2." + std::to_string(i));
    pool.AddJob(job);
    EXPECT_EQ(job, nullptr);
  }
  EXPECT_EQ(pool.Threads.size(), 8u);
  ASSERT_TRUE(testing::WaitUntil([&] { return pool.AllClientsFinished(); }, 30000));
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
  EXPECT_GT(associations, 1);
  EXPECT_LE(associations, 8);
}

TEST(DicomClientDcmtk, StorePoolToARefusingDestinationCountsFailuresAndAborts) {
  TDicomStorePool pool;
  pool.SetHost("127.0.0.1");
  pool.SetPort(std::to_string(testing::FreeLoopbackPort()));  // nobody listens
  pool.SetCalledAETitle("NOBODY");
  pool.SetCallingAETitle("VEXOSCU");
  std::unique_ptr<TStream> job = CopyWithInstance("CT_small.dcm", "1.2.826.0.1.3680043.9.7777.3.1");
  pool.AddJob(job);
  ASSERT_TRUE(testing::WaitUntil([&] { return pool.AllClientsFinished(); }, 10000));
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
  if (!HaveDcmtk()) GTEST_SKIP() << "DCMTK missing";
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
    EXPECT_EQ(client.Socket().IsTLS() || client.AssociationStatus != csConnected, true);
  }
  EXPECT_EQ(scp.Received().size(), 1u);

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
  ASSERT_TRUE(testing::WaitUntil([&] { return pool.AllClientsFinished(); }, 10000));
  EXPECT_EQ(pool.CompletedCount, 1);
  EXPECT_EQ(scp.Received().size(), 2u);
}

}  // namespace
}  // namespace vexo
