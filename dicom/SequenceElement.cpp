/*
 * Reads, edits and writes the items of a sequence value. On loading, LoadFromStream chooses the
 * byte range, ReadItems settles the syntax and looks at the first tag, and ReadItem then takes one
 * item per call together with the tag behind it. Exceptions met while loading end up in Status and
 * StatusMessage, and the items read so far are kept. Saving asks the items for their lengths
 * first, because these decide whether delimiters must be written.
 */
#include "dicom/SequenceElement.h"

#include "dicom/ByteOrder.h"
#include "dicom/ElementHeader.h"

namespace vexo {

namespace {

// Item and delimiter headers have no VR: a tag is followed by a plain 4-byte length, in explicit
// syntaxes too.
uint32_t ReadLength(TStream& stream, bool big) {
  uint8_t b[4];
  stream.ReadBuffer(b, 4);
  return LoadValue<uint32_t>(b, big);
}

void WriteLength(TStream& stream, uint32_t length, bool big) {
  uint8_t b[4];
  StoreValue<uint32_t>(b, length, big);
  stream.WriteBuffer(b, 4);
}

// A copy of the next count bytes of stream, positioned at its start.
std::unique_ptr<TMemoryStream> CopyRange(TStream& stream, int64_t count) {
  // Checked before the buffer is sized, so a damaged length cannot cause a huge allocation.
  if (count > stream.Remaining()) throw EDicomDatasetException("Data element length excceds stream.");
  auto buffer = std::make_unique<TMemoryStream>();
  buffer->SetSize(count);
  stream.ReadBuffer(buffer->Memory(), count);
  buffer->SetPosition(0);
  return buffer;
}

}  // namespace

TDicomDataset* TSequenceDataElement::GetItem(int index) {
  CheckIndex(index, Items.size());
  return Items[static_cast<size_t>(index)].get();
}

int TSequenceDataElement::AddItem(TDicomDataset* item) {
  // Owned from the first line on, so the item is freed if a later step throws. It must not be
  // null, as it is used at once.
  std::unique_ptr<TDicomDataset> owned(item);
  owned->SetTopLevel(false);
  Items.push_back(std::move(owned));
  return static_cast<int>(Items.size()) - 1;
}

void TSequenceDataElement::DeleteItem(int index) {
  CheckIndex(index, Items.size());
  Items.erase(Items.begin() + index);
}

// Nested sequences are rendered by the same call through their own GetAsString. The separator
// depends on text being non-empty, so leading elements without a value leave no trace, while a
// later one still adds "; ".
std::string TSequenceDataElement::GetAsString(int index) {
  TDicomDataset* item = GetItem(index);
  std::string text;
  for (int i = 0; i < item->GetCount(); ++i) {
    TDataElement* e = item->GetElement(i);
    std::string values;
    for (int k = 0; k < e->GetCount(); ++k) {
      if (k > 0) values += '\\';
      values += e->GetAsString(k);
    }
    if (!text.empty()) text += "; ";
    text += values;
  }
  return text;
}

// The item joins the list before it is read, so whatever was read of a damaged item is kept. The
// reference outlives growth of the vector because the items are held by pointer.
TDicomDataset& TSequenceDataElement::NewItem() {
  auto item = std::make_unique<TDicomDataset>();
  item->SetTopLevel(false);
  item->SetDateTimeRangeMatching(RangeMatching);
  Items.push_back(std::move(item));
  return *Items.back();
}

void TSequenceDataElement::ItemFailed(const TDicomDataset& item) {
  // An odd group number marks a private element: for group 0009 the low bit is 1, and the trouble
  // counts as a warning only. In a standard group any item status other than DdsOK makes the
  // sequence failed.
  Status = (GetGroupNumber() & 1) != 0 ? desWarningOnRead : desFailedOnRead;
  StatusMessage = "Error while loading sequence data element. Message: " + item.StatusMessage;
}

namespace {
// Sequences nested on this thread's stack while reading. Real data sets nest
// a few levels; a bound keeps crafted input from exhausting the stack.
thread_local int readDepth = 0;
constexpr int kMaxReadDepth = 64;

// The destructor also runs when reading throws, so the depth returns to its old value on every way
// out.
struct TDepthGuard {
  TDepthGuard() { ++readDepth; }
  ~TDepthGuard() { --readDepth; }
};
}  // namespace

void TSequenceDataElement::LoadFromStream(TStream& stream, TTransferSyntax ts) {
  TDepthGuard depth;
  try {
    // Thrown inside the try block so that the refusal becomes this element's status and the
    // enclosing levels carry on.
    if (readDepth > kMaxReadDepth) throw EDicomDatasetException("Sequences nested too deeply.");
    if (Header.Length == kUndefinedLength) {
      ReadItems(stream, ts, stream.GetSize());
    } else if (Header.Length > 0) {
      // The value is read from its own byte range: the sequence ends at its
      // start plus its length, and nothing inside can reach past it.
      std::unique_ptr<TMemoryStream> value = CopyRange(stream, Header.Length);
      // The outer stream already stands behind the value, so nothing that goes wrong inside shifts
      // the elements that follow.
      ReadItems(*value, ts, value->GetSize());
    }
  } catch (const std::exception& e) {
    Status = desFailedOnRead;
    StatusMessage = std::string("Error while loading sequence data element. Message: ") + e.what();
  }
  Header.VR = VR_SQ;
}

void TSequenceDataElement::ReadItems(TStream& stream, TTransferSyntax ts, int64_t end) {
  // The 8 bytes skipped are the first item's tag and length, which leaves the stream at that
  // item's first element. Stepping back by 8 relies on GuessTransferSyntax leaving the position as
  // it found it.
  if (ts == TUnkownTS && end - stream.GetPosition() > 16) {
    // A UN value of undefined length: its items are in a syntax of their own,
    // judged from the first element of the first item.
    stream.Seek(8, soCurrent);
    ts = GuessTransferSyntax(stream);
    stream.Seek(-8, soCurrent);
  }
  const bool big = IsBigEndianTS(ts);
  uint32_t tag = ReadTag(stream, big);
  // An empty sequence of undefined length consists of its delimiter alone; the delimiter's length
  // is read only to move past it.
  if (tag == kSequenceDelimitationTag) {
    ReadLength(stream, big);
    return;
  }
  if (tag != kItemTag) {
    // A value that is not made of items is read as one item.
    stream.Seek(-4, soCurrent);
    TDicomDataset& item = NewItem();
    if (Header.Length == kUndefinedLength) {
      item.ReadElements(stream, ts, false, -1);
      // A delimiter takes 8 bytes, 4 for the tag and 4 for the length. Any other tag belongs to
      // the enclosing data set and is given back.
      if (end - stream.GetPosition() >= 8) {
        if (ReadTag(stream, big) == kSequenceDelimitationTag) {
          ReadLength(stream, big);
        } else {
          stream.Seek(-4, soCurrent);
        }
      }
    } else {
      std::unique_ptr<TMemoryStream> value = CopyRange(stream, end - stream.GetPosition());
      item.ReadElements(*value, ts, false, -1);
    }
    if (item.Status != DdsOK) ItemFailed(item);
    return;
  }
  // ReadItem consumes the tag of the next item itself, so each call starts at an item length.
  while (ReadItem(stream, ts, end)) {
  }
}

// Reads one item after its tag; true when another item follows.
bool TSequenceDataElement::ReadItem(TStream& stream, TTransferSyntax ts, int64_t end) {
  const bool big = IsBigEndianTS(ts);
  uint32_t length = ReadLength(stream, big);
  TDicomDataset& item = NewItem();
  // For example, an item claiming 200 bytes with 14 left in the value is cut to 14.
  if (length != kUndefinedLength && length > end - stream.GetPosition()) {
    // An item longer than what is left of the value: read what is there.
    length = static_cast<uint32_t>(end - stream.GetPosition());
    // An earlier failure must not be weakened to a warning.
    if (Status == desOK) {
      Status = desWarningOnRead;
      StatusMessage = "Error while loading sequence data element. Message: Item length exceeds the sequence.";
    }
  }
  if (length == kUndefinedLength) {
    item.ReadElements(stream, ts, false, -1);
  } else if (length > 0) {
    std::unique_ptr<TMemoryStream> value = CopyRange(stream, length);
    item.ReadElements(*value, ts, false, -1);
  }
  if (item.Status != DdsOK) ItemFailed(item);

  // Too little is left for another tag and length, so the sequence ends here even without a
  // delimiter.
  if (end - stream.GetPosition() < 8) return false;
  uint32_t tag = ReadTag(stream, big);
  if (tag == kItemTag) return true;
  // Once an item delimiter is passed, the tag behind it decides whether the sequence goes on.
  if (tag == kItemDelimitationTag) {
    ReadLength(stream, big);
    if (end - stream.GetPosition() < 8) return false;
    tag = ReadTag(stream, big);
    if (tag == kItemTag) return true;
    if (tag == kSequenceDelimitationTag) {
      ReadLength(stream, big);
      return false;
    }
    stream.Seek(-4, soCurrent);
    return false;
  }
  if (tag == kSequenceDelimitationTag) {
    ReadLength(stream, big);
    return false;
  }
  // The next element of the enclosing data set.
  stream.Seek(-4, soCurrent);
  return false;
}

// Each item costs 8 header bytes plus its content, so two items of 14 bytes give 44. A single item
// of undefined length makes the whole sequence undefined. The sum is kept in 64 bits so that it
// cannot wrap, and a total too big for the length field also becomes undefined.
uint32_t TSequenceDataElement::GetLength(bool isExplicit, TTransferSyntax ts) {
  uint64_t sum = 0;
  for (const auto& item : Items) {
    const uint32_t length = item->GetItemLength(isExplicit, ts);
    if (length == kUndefinedLength) return kUndefinedLength;
    sum += 8 + static_cast<uint64_t>(length);
  }
  return sum >= kUndefinedLength ? kUndefinedLength : static_cast<uint32_t>(sum);
}

void TSequenceDataElement::SaveToStream(TStream& stream, TTransferSyntax ts) {
  const bool big = IsBigEndianTS(ts);
  const bool isExplicit = IsExplicitTS(ts);
  // Lengths depend on the syntax, so the stored header is refreshed on each save.
  Header.Length = GetLength(isExplicit, ts);
  Header.SaveToStream(stream, big, isExplicit);
  for (const auto& item : Items) {
    const uint32_t length = item->GetItemLength(isExplicit, ts);
    WriteTag(stream, kItemTag, big);
    WriteLength(stream, length, big);
    item->SaveElements(stream, ts, false);
    // Only an undefined length needs a closing delimiter; with a defined one the reader counts
    // bytes.
    if (length == kUndefinedLength) {
      WriteTag(stream, kItemDelimitationTag, big);
      WriteLength(stream, 0, big);
    }
  }
  if (Header.Length == kUndefinedLength) {
    WriteTag(stream, kSequenceDelimitationTag, big);
    WriteLength(stream, 0, big);
  }
}

void TSequenceDataElement::AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) {
  const int count = source.GetCount();
  for (int i = 0; i < count; ++i) {
    if (static_cast<size_t>(i) >= Items.size()) AddItem(new TDicomDataset());
    Items[static_cast<size_t>(i)]->Assign(*source.GetItem(i), mode);
  }
  // In this mode the source's first item also goes into every own item, including those past the
  // source's count. With one source item and three own items, all three receive it.
  if (mode == dsaAddAndFillStructureWithSourceDSZero && count > 0) {
    TDicomDataset* first = source.GetItem(0);
    for (auto& item : Items) item->Assign(*first, mode);
  }
}

std::unique_ptr<TDataElement> TSequenceDataElement::Clone() {
  auto copy = std::make_unique<TSequenceDataElement>(Header.Tag, Header.VR);
  for (const auto& item : Items) {
    auto newItem = std::make_unique<TDicomDataset>();
    // Elements are cloned one by one, so nested sequences are copied in depth and share nothing
    // with the original.
    for (int i = 0; i < item->GetCount(); ++i) newItem->AddElement(item->GetElement(i)->Clone());
    copy->AddItem(newItem.release());
  }
  return copy;
}

}  // namespace vexo
