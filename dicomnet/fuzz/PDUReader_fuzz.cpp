// libFuzzer target for the upper-layer readers: every input must either be read
// or end in EDULException; anything else (another exception, a crash, a sanitizer
// report, an allocation beyond the input) is a finding.
#include <cstddef>
#include <cstdint>

#include "dicomnet/DicomNetException.h"
#include "dicomnet/PDUCodec.h"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the reader, the rest is the PDU body.
  const uint8_t selector = data[0];
  TMemoryStream in;
  if (size > 1) in.WriteBuffer(data + 1, static_cast<int64_t>(size - 1));
  in.SetPosition(0);
  TDULCommon codec;
  std::string called, calling;
  try {
    switch (selector % 4) {
      case 0: {
        TRQPresantationContextList list;
        TUserInfo info;
        codec.ReadAssociateRQ(called, calling, list, info, in);
        break;
      }
      case 1: {
        TACPresantationContextList list;
        TUserInfo info;
        codec.ReadAssociateAC(called, calling, list, info, in);
        break;
      }
      default: {
        TMemoryStream command, dataset;
        uint8_t id = 0;
        codec.ReadPDVs(in, &command, selector % 4 == 2 ? &dataset : nullptr, id);
        break;
      }
    }
  } catch (const EDULException&) {
  }
  return 0;
}
