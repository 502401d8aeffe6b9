#pragma once
// The hash tree of a replicated table: a 256-way trie over the 160-bit row
// identifier whose nodes hold the number of rows below them and the XOR of their
// row hashes. Two servers whose nodes for the same identifier prefix carry equal
// hashes hold the same rows under that prefix.
//
// One lock per tree: Add and Remove take it for their descent; readers bracket
// their walk with LockRoot/Unlock. Nodes have no lock of their own.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/ByteStream.h"
#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(HashTreeException, EVexoException);

using THashData = std::array<uint8_t, 20>;
// 40 hexadecimal digits to 20 bytes, first pair first; anything else raises HashTreeException.
THashData HexToHashData(const std::string& hex);
std::string HashDataToHex(const THashData& data);

class THashNode {
 public:
  static constexpr int kChildCount = 256;
  static constexpr size_t kChildrenStreamSize = 256 * 25;

  // A leaf when order is 0, else an inner node with 256 children of order - 1 at level + 1.
  THashNode(int order, int level);

  THashData Hash{};
  int32_t Count = 0;
  int32_t Level = 0;
  bool IsLeaf = true;

  // Adds one row on the path its key picks; returns the new count of the leaf reached.
  int Add(const THashData& key, const THashData& hash);
  void Remove(const THashData& key, const THashData& hash);
  // A leaf becomes an inner node with 256 empty leaves; count and hash stay.
  void Split();
  // The node a hexadecimal identifier prefix leads to (two digits per level); stops at a leaf.
  THashNode* FindNode(const std::string& path);
  bool ChildrenHashMatches() const;
  THashNode* GetChild(int index) const;

  void SaveToStream(TByteStream& stream) const;
  void LoadFromStream(TByteStream& stream);
  void SaveChildrenToStream(TByteStream& stream) const;
  void LoadChildrenFromStream(TByteStream& stream);
  size_t ChildrenStreamSize() const { return kChildrenStreamSize; }

 private:
  std::vector<std::unique_ptr<THashNode>> children_;
};

class THashTree {
 public:
  explicit THashTree(int order);
  virtual ~THashTree() = default;
  THashTree(const THashTree&) = delete;
  THashTree& operator=(const THashTree&) = delete;

  int Add(const THashData& key, const THashData& hash);
  int Add(const std::string& keyHex, const std::string& hashHex);
  void Remove(const THashData& key, const THashData& hash);
  void Remove(const std::string& keyHex, const std::string& hashHex);
  // Enters the tree's lock and returns the root; Unlock leaves it.
  THashNode* LockRoot();
  void Unlock();
  // The subtree form of the root; they take no lock (used while no one else reads the tree).
  virtual void SaveToStream(TByteStream& stream) const;
  virtual void LoadFromStream(TByteStream& stream);

 protected:
  std::recursive_mutex lock_;
  std::unique_ptr<THashNode> root_;
};

class TDBHashTree : public THashTree {
 public:
  TDBHashTree(int order, std::string tableName) : THashTree(order), TableName(std::move(tableName)) {}
  std::string TableName;
  // Version 1, the table name and the root's subtree.
  void SaveToStream(TByteStream& stream) const override;
  // Another version reads nothing further and leaves the tree as it was.
  void LoadFromStream(TByteStream& stream) override;
};

// Order of a new tree for a table of that many rows: 1 up to 512 rows, else
// ceil(ln(rows / 512) / ln(256)).
int HashTreeOrderForRows(int64_t rows);

}  // namespace vexo
