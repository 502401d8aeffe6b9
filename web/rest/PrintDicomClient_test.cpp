// The print management client: the attribute lists of a print session, and whole
// sessions against DCMTK's dcmprscp (several films on one association, a colour
// film in a grayscale image box, a printer that refuses 12-bit image boxes).
#include "web/rest/PrintDicomClient.h"

#include <gtest/gtest.h>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "testkit/TestKit.h"
#include "testkit/dicomnet/PrintSCPPeer.h"
#include "web/rest/DicomPrintFilmCreator.h"

namespace vexo {
namespace {

std::string PrintText(const TDicomDataset& ds, uint32_t tag, int index = 0) {
  TDataElement* e = ds.FindElement(tag);
  return e != nullptr && e->GetCount() > index ? e->GetAsString(index) : std::string("<none>");
}

// A film image of the composer: a w x h film of one grey (or colour) tile.
std::unique_ptr<TFileDicomDataset> FilmImage(const std::string& photometric, int w, int h, uint16_t red,
                                             uint16_t green = 0, uint16_t blue = 0) {
  // The patient name is set so that the image box test can show that only the pixel module reaches
  // the sequence item.
  TDicomDataset header;
  header.AddNewElement(tagSOPClassUID)->AddString("1.2.840.10008.5.1.4.1.1.7");
  header.AddNewElement(tagSOPInstanceUID)->AddString("1.2.3.4");
  header.AddNewElement(tagPatientName)->AddString("Print^Test");
  header.AddNewElement(tagPhotometricInterpretation)->AddString(photometric);
  // Channels are 16 bits wide and the last one is full opacity. Grey callers pass red alone, which
  // leaves green and blue at 0.
  TFPMemoryImage tile;
  tile.SetSize(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) tile.SetColor(x, y, TFPColor{red, green, blue, 0xFFFF});
  TDicomPrintFilmCreator creator(header);
  creator.AddImage(tile);
  return creator.CreateFilmDataset();
}

TEST(PrintSessionDatasets, FilmSessionAndFilmBoxCarryTheirElements) {
  TBasicFilmSessionDateset session;
  // The exact count matters as much as the loop below: a seventh attribute would pass the loop but
  // fail here.
  EXPECT_EQ(session.GetCount(), 6);
  for (uint32_t tag : {tagNumberOfCopies, tagPrintPriority, tagMediumType, tagFilmDestination, tagFilmSessionLabel,
                       tagOwnerID}) {
    // The elements must be present yet hold no value, so a null pointer and a value count of 0 are
    // different outcomes; the assert also guards the dereference that follows.
    ASSERT_NE(session.FindElement(tag), nullptr) << std::hex << tag;
    EXPECT_EQ(session.FindElement(tag)->GetCount(), 0) << std::hex << tag;
  }

  TBasicFilmBoxDateset box("1.2.3.9", "LANDSCAPE", 1, 1);
  // The backslash separates DICOM values, so "STANDARD\1,1" is read back as value 0 "STANDARD" and
  // value 1 "1,1".
  EXPECT_EQ(PrintText(box, tagImageDisplayFormat, 0), "STANDARD");
  EXPECT_EQ(PrintText(box, tagImageDisplayFormat, 1), "1,1");
  EXPECT_EQ(PrintText(box, tagFilmOrientation), "LANDSCAPE");
  EXPECT_EQ(PrintText(box, tagMagnificationType), "BILINEAR");
  auto* ref = dynamic_cast<TSequenceDataElement*>(box.FindElement(tagReferencedFilmSessionSequence));
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(ref->GetCount(), 1);
  // This is the UID of the Basic Film Session SOP Class; together with the instance UID given to
  // the constructor it ties the box to its session.
  EXPECT_EQ(PrintText(*ref->GetItem(0), tagReferencedSOPClassUID), "1.2.840.10008.5.1.1.1");
  EXPECT_EQ(PrintText(*ref->GetItem(0), tagReferencedSOPInstanceUID), "1.2.3.9");

  // No orientation: no element at all; the display format follows columns, rows.
  TBasicFilmBoxDateset plain("1.2.3.9", "", 3, 2);
  EXPECT_EQ(plain.FindElement(tagFilmOrientation), nullptr);
  // Columns and rows differ here, so swapping them would give "2,3"; the 1,1 box above could not
  // tell the two orders apart.
  EXPECT_EQ(PrintText(plain, tagImageDisplayFormat, 1), "3,2");
}

TEST(PrintSessionDatasets, TheImageBoxTakesTheFilmsPixelsAndAColourFilmAsGrey) {
  auto grey = FilmImage("MONOCHROME2", 4, 3, 0x8000);
  TBasicGrayscaleImageBoxDataset box("REVERSE", *grey);
  EXPECT_EQ(box.FindElement(tagImageBoxPosition)->GetAsInteger(0), 1);
  EXPECT_EQ(PrintText(box, tagPolarity), "REVERSE");
  auto* seq = dynamic_cast<TSequenceDataElement*>(box.FindElement(tagBasicGrayscaleImageSequence));
  ASSERT_NE(seq, nullptr);
  TDicomDataset& item = *seq->GetItem(0);
  EXPECT_EQ(PrintText(item, tagPhotometricInterpretation), "MONOCHROME2");
  EXPECT_EQ(item.FindElement(tagBitsStored)->GetAsInteger(0), 12);
  EXPECT_EQ(item.FindElement(tagColumns)->GetAsInteger(0), 4);
  EXPECT_EQ(item.FindElement(tagPixelAspectRatio), nullptr);  // the film has none
  EXPECT_EQ(item.FindElement(tagPatientName), nullptr);       // only the pixel module
  // 4 columns x 3 rows x 2 bytes = 24: each 12-bit sample takes a 16-bit word.
  EXPECT_EQ(dynamic_cast<TImageDataElement*>(item.FindElement(tagPixelData))->GetFragment(0).size(), 4u * 3 * 2);

  // A pixel aspect ratio of the film image goes along.
  grey->AddNewElement(tagPixelAspectRatio)->AddInteger(1);
  // The element already holds one value from the line above; this appends the second, since a
  // pixel aspect ratio is a pair, here 1\1.
  grey->FindElement(tagPixelAspectRatio)->AddInteger(1);
  // The first box was built before the film had a ratio, so a new one has to be composed to see it
  // carried over.
  TBasicGrayscaleImageBoxDataset withRatio("NORMAL", *grey);
  auto* seq2 = dynamic_cast<TSequenceDataElement*>(withRatio.FindElement(tagBasicGrayscaleImageSequence));
  EXPECT_NE(seq2->GetItem(0)->FindElement(tagPixelAspectRatio), nullptr);

  // RGB (pure red 0xFF00, green 0x8000, blue 0) becomes 8-bit MONOCHROME2 luminance:
  // (299 x 255 + 587 x 128 + 114 x 0) / 1000 = 151.
  auto colour = FilmImage("RGB", 2, 2, 0xFF00, 0x8000, 0);
  TBasicGrayscaleImageBoxDataset fromColour("NORMAL", *colour);
  auto* seq3 = dynamic_cast<TSequenceDataElement*>(fromColour.FindElement(tagBasicGrayscaleImageSequence));
  TDicomDataset& greyItem = *seq3->GetItem(0);
  EXPECT_EQ(PrintText(greyItem, tagPhotometricInterpretation), "MONOCHROME2");
  EXPECT_EQ(greyItem.FindElement(tagSamplesPerPixel)->GetAsInteger(0), 1);
  EXPECT_EQ(greyItem.FindElement(tagBitsAllocated)->GetAsInteger(0), 8);
  EXPECT_EQ(greyItem.FindElement(tagBitsStored)->GetAsInteger(0), 8);
  // One byte for each of the 2 x 2 pixels. The weighted sum is 76245 + 75136 = 151381, and divided
  // by 1000 it gives 151 whether it is cut or rounded.
  EXPECT_EQ(dynamic_cast<TImageDataElement*>(greyItem.FindElement(tagPixelData))->GetFragment(0),
            TBytes(4, 151));
}

// Shared setup of the tests that connect or try to. The printer peer is a local of the test body,
// so it is gone before the fixture's directory, which it was given to work in, is removed.
class PrintDicomClientDcmtk : public ::testing::Test {
 protected:
  // Has to run before ConnectToPrinter, which associates with the address and titles set here.
  void Address(TPrintDicomClient& client, const testing::TPrintSCPPeer& printer) {
    client.Host = "127.0.0.1";
    client.Port = printer.PortText();
    client.SetCalledAETitle(testing::TPrintSCPPeer::kAETitle);
    client.SetCallingAETitle("VEXOSCU");
    client.Timeout = 10000;
  }
  testkit::TTempDir dir;
};

TEST_F(PrintDicomClientDcmtk, ThreeFilmsGoOverOneAssociationAndAColourFilmPrintsAsGrey) {
  VEXO_REQUIRE_TOOL("dcmprscp", "dcmdump");
  testing::TPrintSCPPeer printer(dir.Path());
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  TPrintDicomClient client;
  Address(client, printer);
  std::vector<std::string> titles;
  // The handler keeps the titles alone and leaves the data set pointer untouched, as that may be
  // null for a step without a response data set.
  client.OnStatusInfo = [&](const std::string& title, TDicomDataset*) { titles.push_back(title); };
  ASSERT_TRUE(client.ConnectToPrinter()) << printer.Log();
  auto first = FilmImage("MONOCHROME2", 40, 30, 0x8000);
  auto second = FilmImage("MONOCHROME2", 40, 30, 0x4000);
  auto colour = FilmImage("RGB", 40, 30, 0xFF00, 0x8000, 0);
  for (auto* film : {first.get(), second.get(), colour.get()}) {
    EXPECT_EQ(client.PrintFilm(*film), DSSuccess) << client.FailedStep << "\n" << printer.Log();
    // FailedStep describes the last PrintFilm, so it is checked inside the loop, before the next
    // film can replace it.
    EXPECT_EQ(client.FailedStep, "");
  }
  client.Release();
  // 3 films x 4 reports = 12; a session makes six requests, and two of them pass without a report.
  EXPECT_EQ(titles.size(), 12u);  // four reported steps per film
  // The size check above does not stop the test, so this guard keeps the indexing within the
  // vector.
  if (titles.size() >= 4) {
    EXPECT_EQ(titles[0], "N-GET (PRINTER SOP Instance) Response:");
    // rfind with position 0 can match at the start alone, which makes it a prefix test; the next
    // check wants further text after the prefix.
    EXPECT_EQ(titles[1].rfind("N-Create (Basic Film Session) Response: ", 0), 0u) << titles[1];
    EXPECT_GT(titles[1].size(), std::string("N-Create (Basic Film Session) Response: ").size());
    EXPECT_EQ(titles[2].rfind("N-Create (Basic Film Box) Response: ", 0), 0u) << titles[2];
  }

  // The printer keeps a Stored Print object per film box and a Hardcopy Grayscale
  // image per image box: two 12-bit ones and the colour film as 8-bit grey.
  const auto stored = printer.StoredDumpsOfClass("StoredPrint");
  EXPECT_EQ(stored.size(), 3u) << printer.Log();
  const auto images = printer.StoredDumpsOfClass("HardcopyGrayscaleImage");
  ASSERT_EQ(images.size(), 3u) << printer.Log();
  int twelveBit = 0, eightBit = 0;
  for (const auto& dump : images) {
    // The three tags are Photometric Interpretation, Rows and Columns: the 40 x 30 films must
    // arrive with 30 rows and 40 columns.
    EXPECT_NE(dump.find("(0028,0004) CS [MONOCHROME2]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("(0028,0010) US 30"), std::string::npos) << dump;
    EXPECT_NE(dump.find("(0028,0011) US 40"), std::string::npos) << dump;
    // Bits Stored is counted over all dumps, so the check does not depend on the order in which
    // the printer's files are listed.
    if (dump.find("(0028,0101) US 12") != std::string::npos) ++twelveBit;
    if (dump.find("(0028,0101) US 8") != std::string::npos) ++eightBit;
  }
  EXPECT_EQ(twelveBit, 2);
  EXPECT_EQ(eightBit, 1);
  // One association for all three sessions.
  const std::string log = printer.Log();
  size_t associations = 0;
  // The search resumes one character past the last hit, or it would find the same line forever.
  // Connecting anew for each film would count 3.
  for (size_t at = log.find("Association Received"); at != std::string::npos;
       at = log.find("Association Received", at + 1))
    ++associations;
  EXPECT_EQ(associations, 1u) << log;
}

TEST_F(PrintDicomClientDcmtk, ARefusedImageBoxIsTheSessionsResultAndItsFilmSessionIsDeleted) {
  VEXO_REQUIRE_TOOL("dcmprscp", "dcmdump");
  // The false argument sets the printer up to refuse 12-bit image boxes, which is what a
  // MONOCHROME2 film produces.
  testing::TPrintSCPPeer printer(dir.Path(), false);
  ASSERT_TRUE(printer.Ready()) << printer.Log();
  TPrintDicomClient client;
  Address(client, printer);
  ASSERT_TRUE(client.ConnectToPrinter()) << printer.Log();
  auto film = FilmImage("MONOCHROME2", 40, 30, 0x8000);
  const TDimseStatus status = client.PrintFilm(*film);
  // The exact code is the printer's choice, so the test asks for a failure and leaves its identity
  // to FailedStep.
  EXPECT_NE(status, DSSuccess) << printer.Log();
  EXPECT_EQ(client.FailedStep, "N-SET (Basic Grayscale Image Box)") << printer.Log();
  // The association still serves: an 8-bit (colour) film prints on it.
  auto colour = FilmImage("RGB", 40, 30, 0xFF00, 0x8000, 0);
  // The RGB film goes in as 8-bit grey, which this printer takes, so success shows that the
  // refusal ended one session and not the client.
  EXPECT_EQ(client.PrintFilm(*colour), DSSuccess) << client.FailedStep << "\n" << printer.Log();
  client.Release();
  // Only the grey film that the printer took is kept.
  const auto images = printer.StoredDumpsOfClass("HardcopyGrayscaleImage");
  // The assert protects images[0] below; a count of 2 would mean that the refused 12-bit image had
  // been stored as well.
  ASSERT_EQ(images.size(), 1u) << printer.Log();
  EXPECT_NE(images[0].find("(0028,0101) US 8"), std::string::npos) << images[0];
}

TEST_F(PrintDicomClientDcmtk, APrinterThatIsNotThereIsNoConnection) {
  TPrintDicomClient client;
  client.Host = "127.0.0.1";
  // A free port has no listener, so the connection attempt itself fails and no association is ever
  // negotiated.
  client.Port = std::to_string(testing::FreeLoopbackPort());
  client.SetCalledAETitle("PRINTSCP");
  client.SetCallingAETitle("VEXOSCU");
  EXPECT_FALSE(client.ConnectToPrinter());
  // The film is composed outside EXPECT_THROW, so an exception from the composer cannot pass for
  // the one expected of PrintFilm.
  auto film = FilmImage("MONOCHROME2", 4, 4, 0);
  EXPECT_THROW(client.PrintFilm(*film), EDicomClientException);
}

}  // namespace
}  // namespace vexo
