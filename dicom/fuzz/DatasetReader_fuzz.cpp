// libFuzzer target of the data set reader: any bytes, read as a Part 10 file
// and as a bare data set in every native transfer syntax, must give a status
// and never crash, leak or raise; whatever was read must be writable again
// and convertible to UTF-8.
#include <cstddef>
#include <cstdint>

#include "dicom/Charset.h"
#include "dicom/FileDicomDataset.h"

namespace {

void WriteBack(vexo::TDicomDataset& ds, vexo::TTransferSyntax ts) {
  vexo::TMemoryStream out;
  ds.vexo::TDicomDataset::SaveToStream(out, ts, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexo;
  TMemoryStream input;
  input.WriteBuffer(data, static_cast<int64_t>(size));

  {
    input.SetPosition(0);
    TFileDicomDataset file;
    file.LoadFromStream(input, true);
    input.SetPosition(0);
    file.LoadSkippedData(input, file.TransferSyntax);
    WriteBack(file, TExplicitVRLittleEndian);
    ConvertDatasetToUTF8(file);
    WriteBack(file, TImplicitVRLittleEndian);
  }
  for (TTransferSyntax ts : {TImplicitVRLittleEndian, TExplicitVRBigEndian, TDeflatedExplicitVRLittleEndian}) {
    input.SetPosition(0);
    TDicomDataset ds;
    ds.LoadFromStream(input, ts, false);
    WriteBack(ds, ts);
  }
  return 0;
}
