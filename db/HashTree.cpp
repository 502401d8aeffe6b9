/*
 * Maintains a count and an XOR hash at the nodes of a trie, so one added or removed row changes
 * just the nodes on its key's path. Hex identifiers and hashes become 20-byte arrays first; the
 * tree then takes its lock and passes them to the root, and nodes recurse by the key byte at their
 * level. A subtree can be streamed whole, or a node can exchange only a summary of its direct
 * children. The table variant puts a version and its name before the whole-tree form.
 */
#include "db/HashTree.h"

#include <cmath>

#include "base/Crypto.h"

namespace vexo {

THashData HexToHashData(const std::string& hex) {
  // Exactly 40 digits decode to 20 bytes, so the copy below can't run past the fixed array.
  if (hex.size() != 40) throw HashTreeException("Invalid hash data: " + hex);
  std::string bytes;
  try {
    bytes = HexDecode(hex);
  } catch (const EConvertError&) {
    throw HashTreeException("Invalid hash data: " + hex);
  }
  THashData d;
  std::copy(bytes.begin(), bytes.end(), d.begin());
  return d;
}

std::string HashDataToHex(const THashData& data) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), true);
}

namespace {
// XOR undoes itself and ignores order, so Add and Remove share this: 0f with f0 gives ff, and 0f
// applied again leaves f0.
void XorInto(THashData& target, const THashData& value) {
  for (size_t i = 0; i < target.size(); ++i) target[i] ^= value[i];
}
}  // namespace

// Builds the whole subtree at once: order 1 makes 257 nodes, order 2 already 65793.
THashNode::THashNode(int order, int level) : Level(level), IsLeaf(order == 0) {
  if (order > 0) {
    children_.reserve(kChildCount);
    for (int i = 0; i < kChildCount; ++i) children_.push_back(std::make_unique<THashNode>(order - 1, level + 1));
  }
}

int THashNode::Add(const THashData& key, const THashData& hash) {
  ++Count;
  XorInto(Hash, hash);
  if (IsLeaf || children_.empty()) return Count;
  // A key starting 0a ff goes to child 10 of the root, then to child 255 of that node.
  return children_[key[static_cast<size_t>(Level)]]->Add(key, hash);
}

// Needs the same key and hash that were added, as nothing here checks that the row was counted.
void THashNode::Remove(const THashData& key, const THashData& hash) {
  --Count;
  XorInto(Hash, hash);
  if (!IsLeaf && !children_.empty()) children_[key[static_cast<size_t>(Level)]]->Remove(key, hash);
}

// Rows already counted are not handed down, so after splitting a leaf with a nonzero hash
// ChildrenHashMatches is false until the children are filled.
void THashNode::Split() {
  if (!IsLeaf) return;
  // A key has 20 bytes: a node at level 20 has no byte left to choose a child by.
  if (Level >= 20) throw HashTreeException("Node can not be split.");
  children_.clear();
  for (int i = 0; i < kChildCount; ++i) children_.push_back(std::make_unique<THashNode>(0, Level + 1));
  IsLeaf = false;
}

THashNode* THashNode::FindNode(const std::string& path) {
  THashNode* node = this;
  size_t pos = 0;
  // An empty path returns this node, and an odd last digit is ignored.
  while (pos + 2 <= path.size() && !node->IsLeaf && !node->children_.empty()) {
    std::string byte;
    try {
      byte = HexDecode(path.substr(pos, 2));
    } catch (const EConvertError&) {
      throw HashTreeException("Invalid node path: " + path);
    }
    // Without the cast, bytes from 80 up could index negatively where char is signed.
    node = node->children_[static_cast<uint8_t>(byte[0])].get();
    pos += 2;
  }
  return node;
}

bool THashNode::ChildrenHashMatches() const {
  THashData x{};
  for (const auto& c : children_) XorInto(x, c->Hash);
  return x == Hash;
}

THashNode* THashNode::GetChild(int index) const {
  if (index < 0 || index >= static_cast<int>(children_.size())) return nullptr;
  return children_[static_cast<size_t>(index)].get();
}

// Writes parents before children, 29 bytes per node; no child count is needed because an inner
// node has 256.
void THashNode::SaveToStream(TByteStream& stream) const {
  stream.Write(Hash.data(), Hash.size());
  stream.WriteValue<uint32_t>(static_cast<uint32_t>(Count));
  stream.WriteValue<uint32_t>(static_cast<uint32_t>(Level));
  stream.WriteValue<uint8_t>(IsLeaf ? 1 : 0);
  if (!IsLeaf)
    for (const auto& c : children_) c->SaveToStream(stream);
}

void THashNode::LoadFromStream(TByteStream& stream) {
  stream.Read(Hash.data(), Hash.size());
  Count = static_cast<int32_t>(stream.ReadValue<uint32_t>());
  Level = static_cast<int32_t>(stream.ReadValue<uint32_t>());
  IsLeaf = stream.ReadValue<uint8_t>() != 0;
  children_.clear();
  if (!IsLeaf) {
    for (int i = 0; i < kChildCount; ++i) {
      auto child = std::make_unique<THashNode>(0, 0);
      child->LoadFromStream(stream);
      children_.push_back(std::move(child));
    }
  }
}

void THashNode::SaveChildrenToStream(TByteStream& stream) const {
  if (IsLeaf || children_.empty()) throw HashTreeException("Node is leaf.");
  for (const auto& c : children_) {
    stream.Write(c->Hash.data(), c->Hash.size());
    stream.WriteValue<uint32_t>(static_cast<uint32_t>(c->Count));
    stream.WriteValue<uint8_t>(c->IsLeaf ? 1 : 0);
  }
}

void THashNode::LoadChildrenFromStream(TByteStream& stream) {
  // Checked before anything changes, so a short stream leaves the node as it was.
  if (stream.Remaining() < kChildrenStreamSize) throw HashTreeException("Not enough data in stream.");
  if (!children_.empty()) throw HashTreeException("Children are not nil.");
  IsLeaf = false;
  for (int i = 0; i < kChildCount; ++i) {
    auto child = std::make_unique<THashNode>(0, 0);
    stream.Read(child->Hash.data(), child->Hash.size());
    child->Count = static_cast<int32_t>(stream.ReadValue<uint32_t>());
    // A child marked as inner has no children of its own yet, which is why Add, Remove and
    // FindNode also test for an empty child list.
    child->IsLeaf = stream.ReadValue<uint8_t>() != 0;
    children_.push_back(std::move(child));
  }
}

// ---------------------------------------------------------------------------

THashTree::THashTree(int order) {
  if (order < 0) throw HashTreeException("Order must be equal or bigger then zero.");
  root_ = std::make_unique<THashNode>(order, 0);
}

int THashTree::Add(const THashData& key, const THashData& hash) {
  // The mutex is recursive, so a thread inside LockRoot may still call Add or Remove.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return root_->Add(key, hash);
}

int THashTree::Add(const std::string& keyHex, const std::string& hashHex) {
  return Add(HexToHashData(keyHex), HexToHashData(hashHex));
}

void THashTree::Remove(const THashData& key, const THashData& hash) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  root_->Remove(key, hash);
}

void THashTree::Remove(const std::string& keyHex, const std::string& hashHex) {
  Remove(HexToHashData(keyHex), HexToHashData(hashHex));
}

// Each call needs one Unlock from the same thread.
THashNode* THashTree::LockRoot() {
  lock_.lock();
  return root_.get();
}

void THashTree::Unlock() { lock_.unlock(); }

void THashTree::SaveToStream(TByteStream& stream) const { root_->SaveToStream(stream); }

void THashTree::LoadFromStream(TByteStream& stream) {
  // Reading into a fresh root keeps the old tree if the stream throws; success frees the old
  // nodes, so earlier node pointers become invalid.
  auto root = std::make_unique<THashNode>(0, 0);
  root->LoadFromStream(stream);
  root_ = std::move(root);
}

void TDBHashTree::SaveToStream(TByteStream& stream) const {
  stream.WriteValue<uint32_t>(1);
  stream.WriteValue<int32_t>(static_cast<int32_t>(TableName.size()));
  stream.WriteBytes(TableName);
  THashTree::SaveToStream(stream);
}

void TDBHashTree::LoadFromStream(TByteStream& stream) {
  if (stream.ReadValue<uint32_t>() != 1) return;
  int32_t n = stream.ReadValue<int32_t>();
  if (n < 0) throw EStreamReadError("Stream read error");
  std::string name = stream.ReadBytes(static_cast<size_t>(n));
  THashTree::LoadFromStream(stream);
  // Set last, so a failed read keeps the old name along with the old tree.
  TableName = name;
}

int HashTreeOrderForRows(int64_t rows) {
  // Without this, 512 rows would give log 1 = 0, a lone leaf.
  if (rows <= 512) return 1;
  // Aims at no more than about 512 rows per leaf on average: 200000 rows give 390.6, whose
  // base-256 logarithm of about 1.08 rounds up to 2.
  return static_cast<int>(std::ceil(std::log(static_cast<double>(rows) / 512.0) / std::log(256.0)));
}

}  // namespace vexo
