// Element reading and writing on a typical CT header: the hottest path of
// the server (every stored, queried and sent object passes through it).
// Reports elements per second (items_per_second) and heap allocations per
// element: reading allocates per element and per value, never per byte.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "dicom/BinaryElements.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomTags.h"
#include "dicom/NumericElements.h"

namespace {
// Counts calls in the whole process, from any thread, and is never reset, so a measurement has to
// take the difference of two readings. Frees are not counted.
std::atomic<long> gAllocations{0};
}  // namespace

// Counting replacement of the global allocation functions. GCC cannot see
// that the inlined free() pairs with this malloc().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Relaxed order is enough, as the counter is just a total and guards no other data.
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhausted memory here, so a request for 0
  // bytes asks for 1. The default array form of new calls this function, so arrays are counted
  // too.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the malloc above has to go back through free, so both forms of delete are replaced
// along with new; the sized one has no use for the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vexo {
namespace {

// Writes one element at the stream's current position, so the order of the calls is the order of
// the elements in the stream.
void Text(TStream& s, TTransferSyntax ts, uint32_t tag, TValueRep vr, const std::string& value) {
  TStringDataElement e(tag, vr);
  e.AddString(value);
  e.SaveToStream(s, ts);
}

// T is the element family and V the type of its values. Callers name both, so that whole numbers
// such as {120} become doubles for a DS element. The if constexpr chain compiles just the branch
// for T, since the families have differently named Add methods.
template <class T, class V>
void Values(TStream& s, TTransferSyntax ts, uint32_t tag, TValueRep vr, std::initializer_list<V> values) {
  T e(tag, vr);
  for (V v : values) {
    if constexpr (std::is_same_v<T, TFloatDataElement>)
      e.AddFloat(v);
    else if constexpr (std::is_same_v<T, TDateTimeDataElement>)
      e.AddDateTime(v);
    else
      e.AddInteger(v);
  }
  e.SaveToStream(s, ts);
}

// The elements of a CT image header in tag order (no pixel data), about 90.
TMemoryStream MakeCTHeader(TTransferSyntax ts) {
  TMemoryStream s;
  using I = TIntegerDataElement;
  using F = TFloatDataElement;
  using D = TDateTimeDataElement;
  // One date and one time serve for most of the DA and TM elements below, both held as double.
  const double date = EncodeDate(2021, 6, 18), time = EncodeTime(10, 30, 15, 250);
  Text(s, ts, 0x00080005, VR_CS, "ISO_IR 100");
  Text(s, ts, 0x00080008, VR_CS, "ORIGINAL\\PRIMARY\\AXIAL");
  Values<D, double>(s, ts, 0x00080012, VR_DA, {date});
  Values<D, double>(s, ts, 0x00080013, VR_TM, {time});
  Text(s, ts, 0x00080016, VR_UI, "1.2.840.10008.5.1.4.1.1.2");
  Text(s, ts, 0x00080018, VR_UI, "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322");
  for (uint32_t tag : {0x00080020u, 0x00080021u, 0x00080022u, 0x00080023u}) Values<D, double>(s, ts, tag, VR_DA, {date});
  for (uint32_t tag : {0x00080030u, 0x00080031u, 0x00080032u, 0x00080033u}) Values<D, double>(s, ts, tag, VR_TM, {time});
  Text(s, ts, 0x00080050, VR_SH, "A1234567");
  Text(s, ts, 0x00080060, VR_CS, "CT");
  Text(s, ts, 0x00080070, VR_LO, "GE MEDICAL SYSTEMS");
  Text(s, ts, 0x00080080, VR_LO, "General Hospital of Somewhere");
  Text(s, ts, 0x00080090, VR_PN, "Smith^Referring");
  Text(s, ts, 0x00081010, VR_SH, "CT01");
  Text(s, ts, 0x00081030, VR_LO, "CT CHEST WITH CONTRAST");
  Text(s, ts, 0x0008103E, VR_LO, "AXIAL 1.25 STD");
  Text(s, ts, 0x00081090, VR_LO, "LightSpeed VCT");
  Text(s, ts, 0x00100010, VR_PN, "Doe^John^^^");
  Text(s, ts, 0x00100020, VR_LO, "PAT000123456");
  Values<D, double>(s, ts, 0x00100030, VR_DA, {EncodeDate(1960, 2, 29)});
  Text(s, ts, 0x00100040, VR_CS, "M");
  // The age goes through AddDateTime as a plain number, 61 * 365 = 22265.
  Values<D, double>(s, ts, 0x00101010, VR_AS, {61 * 365.0});
  Values<F, double>(s, ts, 0x00101020, VR_DS, {1.80});
  Values<F, double>(s, ts, 0x00101030, VR_DS, {82.5});
  Text(s, ts, 0x00180015, VR_CS, "CHEST");
  Values<F, double>(s, ts, 0x00180050, VR_DS, {1.25});
  Values<F, double>(s, ts, 0x00180060, VR_DS, {120});
  Values<F, double>(s, ts, 0x00180088, VR_DS, {1.25});
  Values<F, double>(s, ts, 0x00180090, VR_DS, {500});
  Text(s, ts, 0x00181020, VR_LO, "LightSpeed VCT 12.4");
  Values<F, double>(s, ts, 0x00181100, VR_DS, {360});
  Values<F, double>(s, ts, 0x00181110, VR_DS, {949.075012});
  Values<F, double>(s, ts, 0x00181111, VR_DS, {541});
  Values<F, double>(s, ts, 0x00181120, VR_DS, {0});
  Values<F, double>(s, ts, 0x00181130, VR_DS, {157.5});
  Values<I, int64_t>(s, ts, 0x00181150, VR_IS, {700});
  Values<I, int64_t>(s, ts, 0x00181151, VR_IS, {250});
  Values<I, int64_t>(s, ts, 0x00181152, VR_IS, {175});
  Text(s, ts, 0x00181160, VR_SH, "BODY FILTER");
  Values<I, int64_t>(s, ts, 0x00181170, VR_IS, {120});
  Text(s, ts, 0x00181210, VR_SH, "STANDARD");
  Text(s, ts, 0x00185100, VR_CS, "HFS");
  Text(s, ts, 0x0020000D, VR_UI, "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322");
  Text(s, ts, 0x0020000E, VR_UI, "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322");
  Text(s, ts, 0x00200010, VR_SH, "4567");
  Values<I, int64_t>(s, ts, 0x00200011, VR_IS, {2});
  Values<I, int64_t>(s, ts, 0x00200012, VR_IS, {1});
  Values<I, int64_t>(s, ts, 0x00200013, VR_IS, {117});
  // This element has three values and the next one six, so the header also exercises the cost per
  // value and not just per element.
  Values<F, double>(s, ts, 0x00200032, VR_DS, {-158.135803, -179.035797, -75.699997});
  Values<F, double>(s, ts, 0x00200037, VR_DS, {1, 0, 0, 0, 1, 0});
  Text(s, ts, 0x00200052, VR_UI, "1.3.6.1.4.1.5962.1.4.1.1.20040119072730.12322");
  Text(s, ts, 0x00201040, VR_LO, "SN");
  Values<F, double>(s, ts, 0x00201041, VR_DS, {-77.2});
  Values<I, int64_t>(s, ts, 0x00280002, VR_US, {1});
  Text(s, ts, 0x00280004, VR_CS, "MONOCHROME2");
  Values<I, int64_t>(s, ts, 0x00280010, VR_US, {512});
  Values<I, int64_t>(s, ts, 0x00280011, VR_US, {512});
  Values<F, double>(s, ts, 0x00280030, VR_DS, {0.703125, 0.703125});
  Values<I, int64_t>(s, ts, 0x00280100, VR_US, {16});
  Values<I, int64_t>(s, ts, 0x00280101, VR_US, {12});
  Values<I, int64_t>(s, ts, 0x00280102, VR_US, {11});
  Values<I, int64_t>(s, ts, 0x00280103, VR_US, {0});
  // 0xF830 is 63536, which fits the unsigned 16 bits of US but not a signed 16-bit value, where
  // the same bits would mean -2000.
  Values<I, int64_t>(s, ts, 0x00280120, VR_US, {0xF830});
  Values<F, double>(s, ts, 0x00281050, VR_DS, {40, 400});
  Values<F, double>(s, ts, 0x00281051, VR_DS, {400, 2000});
  Values<F, double>(s, ts, 0x00281052, VR_DS, {-1024});
  Values<F, double>(s, ts, 0x00281053, VR_DS, {1});
  Text(s, ts, 0x00321060, VR_LO, "CT CHEST");
  // Written as ready text under a date VR, and the next one under a time VR. The readers choose by
  // VR, so both still come back as TDateTimeDataElement.
  Text(s, ts, 0x00400244, VR_DA, "20210618");
  Text(s, ts, 0x00400245, VR_TM, "102045.123");
  Text(s, ts, 0x00400253, VR_SH, "PPS1");
  Text(s, ts, 0x00400254, VR_LO, "CT CHEST W CONTRAST");
  {
    // The one binary element, 200 bytes in the private group 0009. It follows group 0040 in the
    // stream; both reading loops go by stream position and not by tag, so they do not depend on
    // its place.
    TBinaryDataElement ob(0x00091001, VR_OB);
    TMemoryStream blob;
    std::string bytes(200, 'x');
    blob.WriteBuffer(bytes.data(), 200);
    ob.AddStream(blob);
    ob.SaveToStream(s, ts);
  }
  s.SetPosition(0);
  return s;
}

// Reads every element of the stream with the family its VR calls for, as
// the data set reader does.
int64_t ReadAll(TMemoryStream& s, TTransferSyntax ts) {
  // The header and the value must be read with the same syntax, so both flags are derived from ts.
  // An implicit VR stream does not carry the VR; h.VR is then what CreateFromStream assigns to the
  // tag.
  const bool big = IsBigEndianTS(ts), expl = IsExplicitTS(ts);
  const int64_t size = s.GetSize();
  int64_t count = 0;
  s.SetPosition(0);
  // The loop relies on each turn consuming a whole header and value: it ends when the position
  // reaches the size taken at the start.
  while (s.GetPosition() < size) {
    TDataElementHeader h = TDataElementHeader::CreateFromStream(s, big, expl);
    std::unique_ptr<TDataElement> e;
    switch (h.VR) {
      case VR_AS: case VR_DA: case VR_DT: case VR_TM:
        e = TDataElement::CreateFromStream<TDateTimeDataElement>(s, ts, h, false);
        break;
      case VR_AT: case VR_IS: case VR_SL: case VR_SS: case VR_UL: case VR_US:
        e = TDataElement::CreateFromStream<TIntegerDataElement>(s, ts, h);
        break;
      case VR_DS: case VR_FL: case VR_FD: case VR_OD: case VR_OF:
        e = TDataElement::CreateFromStream<TFloatDataElement>(s, ts, h);
        break;
      case VR_OB: case VR_OL: case VR_OW: case VR_UN:
        e = TDataElement::CreateFromStream<TBinaryDataElement>(s, ts, h);
        break;
      // Takes the text VRs and whatever is not listed above. The header made here contains no
      // sequence, so none arrives in this branch.
      default:
        e = TDataElement::CreateFromStream<TStringDataElement>(s, ts, h);
        break;
    }
    // Keeps the compiler from dropping an element nobody uses. Each element is destroyed at the
    // end of its turn, so freeing is part of the measured time.
    benchmark::DoNotOptimize(e.get());
    ++count;
  }
  return count;
}

void BM_ReadCTHeader(benchmark::State& state) {
  const auto ts = static_cast<TTransferSyntax>(state.range(0));
  TMemoryStream s = MakeCTHeader(ts);
  int64_t elements = 0;
  // Read after the header is built, so that the allocations of MakeCTHeader stay out of the
  // result.
  const long allocsBefore = gAllocations.load();
  for (auto _ : state) elements += ReadAll(s, ts);
  state.SetItemsProcessed(elements);
  // Allocations made since allocsBefore, divided by all elements read: 180 allocations for 90
  // elements would give 2. The fallback to 1 avoids a division by zero when nothing was read.
  state.counters["allocs_per_element"] =
      static_cast<double>(gAllocations.load() - allocsBefore) / static_cast<double>(elements ? elements : 1);
  state.counters["elements_per_header"] = static_cast<double>(elements) / static_cast<double>(state.iterations());
}
// Each Arg is one run of the benchmark and arrives as state.range(0), which is cast back to the
// transfer syntax. The three cover both byte orders and both explicit and implicit VR.
BENCHMARK(BM_ReadCTHeader)
    ->ArgName("ts")
    ->Arg(TExplicitVRLittleEndian)
    ->Arg(TImplicitVRLittleEndian)
    ->Arg(TExplicitVRBigEndian);

void BM_WriteCTHeader(benchmark::State& state) {
  TMemoryStream source = MakeCTHeader(TExplicitVRLittleEndian);
  std::vector<std::unique_ptr<TDataElement>> elements;
  // Read once; then write the same elements over and over (kept text included).
  source.SetPosition(0);
  while (source.GetPosition() < source.GetSize()) {
    // false and true stand for little endian and explicit VR and must match the syntax source was
    // made with.
    TDataElementHeader h = TDataElementHeader::CreateFromStream(source, false, true);
    // Covers the numeric, date and binary VRs that MakeCTHeader writes; others become string
    // elements. A VR added there, FL for example, would be read as text here although ReadAll
    // reads it as a float, so the two choices have to be kept in step.
    if (h.VR == VR_DS)
      elements.push_back(TDataElement::CreateFromStream<TFloatDataElement>(source, TExplicitVRLittleEndian, h));
    else if (h.VR == VR_IS || h.VR == VR_US)
      elements.push_back(TDataElement::CreateFromStream<TIntegerDataElement>(source, TExplicitVRLittleEndian, h));
    else if (h.VR == VR_DA || h.VR == VR_TM || h.VR == VR_AS)
      elements.push_back(TDataElement::CreateFromStream<TDateTimeDataElement>(source, TExplicitVRLittleEndian, h));
    else if (h.VR == VR_OB)
      elements.push_back(TDataElement::CreateFromStream<TBinaryDataElement>(source, TExplicitVRLittleEndian, h));
    else
      elements.push_back(TDataElement::CreateFromStream<TStringDataElement>(source, TExplicitVRLittleEndian, h));
  }
  TMemoryStream out;
  for (auto _ : state) {
    // Each pass writes over the one before, so the stream does not grow with the number of
    // iterations.
    out.SetPosition(0);
    for (auto& e : elements) e->SaveToStream(out, TExplicitVRLittleEndian);
    benchmark::DoNotOptimize(out.Memory());
  }
  // Each iteration writes the full list once, so the items are iterations times elements; the
  // reading done before the loop is neither timed nor counted.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * elements.size()));
}
BENCHMARK(BM_WriteCTHeader);

}  // namespace
}  // namespace vexo
