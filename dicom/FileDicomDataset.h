#pragma once
// TFileDicomDataset: a data set that knows the DICOM file format — a 128-byte
// preamble, "DICM", the file meta information (group 0002, always explicit VR
// little endian) and the body in the transfer syntax the meta information
// names. Files without preamble, or without meta information (their syntax
// is guessed), are read as well. The meta information is not held as
// elements, only in the fields below.
//
// TDatasetList: an owning list of data sets.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"
#include "dicom/ImplementationInfo.h"

namespace vexo {


class TFileDicomDataset : public TDicomDataset {
 public:
  std::string SOPInstanceUID;  // media storage SOP instance UID
  std::array<uint8_t, 128> Preamble{};
  std::string Prefix = "DICM";
  std::string SOPClassUID;  // media storage SOP class UID
  TTransferSyntax TransferSyntax = TUnkownTS;
  std::string TransferSyntaxUID;  // as read from the meta information

  using TDicomDataset::LoadFromStream;
  using TDicomDataset::SaveToStream;

  // Re-reads the meta information first when the stream is at position 0.
  void LoadSkippedData(TStream& stream, TTransferSyntax ts) override;
  // A whole file from the stream's position; problems end in Status.
  virtual void LoadFromStream(TStream& stream, bool skipBulkData);
  // A whole file: preamble, prefix, meta information, body with bulk data.
  // Raises EDicomDatasetException "Inadequate information for meta header."
  // (after the preamble and prefix) when a SOP UID or the syntax is missing.
  virtual void SaveToStream(TStream& stream);
  // Stores the three values (the body's (0008,0016) and (0008,0018) are not
  // touched) and writes the whole file.
  virtual void SaveToStreamAs(TStream& stream, const std::string& sopClassUID, const std::string& sopInstanceUID,
                              TTransferSyntax ts);

  // The body alone in the given syntax, no preamble and no meta information
  // (data sets sent over the network).
  void SaveDatasetToStream(TStream& stream, TTransferSyntax ts, bool withoutBulkData);
  // A body without meta information with the identification given from
  // outside (objects received over the network).
  void LoadDatasetFromStream(TStream& stream, const std::string& sopClassUID, const std::string& sopInstanceUID,
                             TTransferSyntax ts, bool skipBulkData);
  // Only preamble, prefix and meta information; false when the transfer
  // syntax could not be had.
  bool LoadMetaHeader(TStream& stream);

  // Why the Part 10 object in the stream (from its start) cannot be read whole: its
  // meta information names no transfer syntax this server reads, or an element of its
  // body (items and pixel data fragments included) ends past the end of the stream, or a
  // header there is no header; "" when it is whole. Only element headers are read, values
  // are skipped: a look over bytes already loaded, never a second read of the file nor a
  // decode of its values. Leaves the position at 0.
  static std::string WholeObjectFault(TStream& stream);

  // Set the field and, where the body holds (0008,0018) / (0008,0016), its value.
  void SetSOPInstanceUID(const std::string& uid);
  void SetSOPClassUID(const std::string& uid);
  void SetTransferSyntax(TTransferSyntax ts) { TransferSyntax = ts; }

 protected:
  bool ReadMetaHeader(TStream& stream);
  void WriteMetaHeader(TStream& stream);

 private:
  // Whether the last ReadMetaHeader found a prefix or group 0002.
  bool metaFound_ = false;
};

class TDatasetList {
 public:
  TDatasetList() = default;
  TDatasetList(const TDatasetList&) = delete;
  TDatasetList& operator=(const TDatasetList&) = delete;

  // The list owns the data set.
  void Add(std::unique_ptr<TDicomDataset> dataset) { items_.push_back(std::move(dataset)); }
  void Add(TDicomDataset* dataset) { items_.emplace_back(dataset); }
  int GetCount() const { return static_cast<int>(items_.size()); }
  // Stays owned by the list; raises std::out_of_range for a bad index.
  TDicomDataset* GetItem(int index) const { return items_.at(static_cast<size_t>(index)).get(); }
  // Removes the data set without freeing it; the caller owns it.
  std::unique_ptr<TDicomDataset> Extract(int index);

 private:
  std::vector<std::unique_ptr<TDicomDataset>> items_;
};

}  // namespace vexo
