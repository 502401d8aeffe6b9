/*
 * Checks that a hash tree depends on the rows it holds and not on the order they came in, that
 * splitting a leaf keeps its totals, and that both stream forms restore the nodes they were
 * written from. MakeRow builds the rows, so a test can steer them into a chosen leaf by the first
 * identifier bytes. Nodes are reached through LockRoot, and each test calls Unlock before it next
 * adds to that tree.
 */
#include "db/HashTree.h"

#include <gtest/gtest.h>

#include "base/Crypto.h"

namespace vexo {
namespace {

// A row's (id, hash) pair with the identifier's first bytes chosen.
struct TRow {
  THashData id, hash;
};
// The seed's SHA-1 supplies the rest of the 40 digits, so a seed and prefix give the same row on
// each run. Prefix "0A" with seed "a" replaces the first two digits of SHA1Hex("a") and keeps the
// other 38.
TRow MakeRow(const std::string& idPrefix, const std::string& seed) {
  std::string id = idPrefix + SHA1Hex(seed).substr(idPrefix.size());
  return {HexToHashData(id), HexToHashData(SHA1Hex("hash" + seed))};
}

void ExpectSameNodes(const THashNode& a, const THashNode& b) {
  ASSERT_EQ(a.Hash, b.Hash);
  ASSERT_EQ(a.Count, b.Count);
  ASSERT_EQ(a.Level, b.Level);
  ASSERT_EQ(a.IsLeaf, b.IsLeaf);
  // A failed ASSERT leaves just the current call, so after a mismatch in one child the loop still
  // compares its siblings.
  if (!a.IsLeaf)
    for (int i = 0; i < 256; ++i) ExpectSameNodes(*a.GetChild(i), *b.GetChild(i));
}

TEST(HashTreeTest, AddAndRemoveInAnyOrderLeaveTheSameTree) {
  TRow a = MakeRow("0A", "a"), b = MakeRow("0A", "b"), c = MakeRow("FF", "c");
  THashTree withB(2), withoutB(2);
  withB.Add(a.id, a.hash);
  withB.Add(b.id, b.hash);
  // Add answers with the count of the leaf it reached: the tree holds three rows here, but leaf FF
  // holds one.
  EXPECT_EQ(withB.Add(c.id, c.hash), 1);
  withB.Remove(b.id, b.hash);
  withoutB.Add(c.id, c.hash);
  withoutB.Add(a.id, a.hash);
  THashNode* r1 = withB.LockRoot();
  THashNode* r2 = withoutB.LockRoot();
  ExpectSameNodes(*r1, *r2);
  EXPECT_EQ(r1->Count, 2);
  EXPECT_EQ(r1->FindNode("0A")->Count, 1);
  EXPECT_TRUE(r1->ChildrenHashMatches());
  THashData x = a.hash;
  // The root's hash is the XOR of its rows' hashes. That is why order does not matter and why
  // removing b restores the value the tree would have without it.
  for (size_t i = 0; i < x.size(); ++i) x[i] ^= c.hash[i];
  EXPECT_EQ(r1->Hash, x);
  withoutB.Unlock();
  withB.Unlock();
}

TEST(HashTreeTest, ShapeAndPaths) {
  EXPECT_THROW(THashTree(-1), HashTreeException);
  THashTree tree(1);
  THashNode* root = tree.LockRoot();
  EXPECT_EQ(root->Count, 0);
  EXPECT_EQ(root->Hash, THashData{});
  EXPECT_FALSE(root->IsLeaf);
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(root->GetChild(i)->IsLeaf);
    ASSERT_EQ(root->GetChild(i)->Count, 0);
    ASSERT_EQ(root->GetChild(i)->Level, 1);
  }
  EXPECT_EQ(root->FindNode(""), root);
  EXPECT_EQ(root->FindNode("0A"), root->GetChild(10));
  EXPECT_EQ(root->FindNode("0A0B"), root->GetChild(10));  // deeper than the tree: the leaf on the way
  tree.Unlock();

  EXPECT_EQ(HashTreeOrderForRows(512), 1);
  EXPECT_EQ(HashTreeOrderForRows(100000), 1);
  EXPECT_EQ(HashTreeOrderForRows(1000000), 2);
  EXPECT_EQ(HashTreeOrderForRows(2000000), 2);
  EXPECT_THROW(HexToHashData("ABC"), HashTreeException);
}

TEST(HashTreeTest, SplitMovesRowsToNewLeaves) {
  THashTree tree(1);
  std::vector<TRow> rows;
  for (int i = 0; i < 600; ++i) rows.push_back(MakeRow("7F", std::to_string(i)));
  int leafCount = 0;
  for (const TRow& r : rows) leafCount = tree.Add(r.id, r.hash);
  EXPECT_EQ(leafCount, 600);
  THashNode* root = tree.LockRoot();
  THashNode* leaf = root->FindNode("7F");
  // Split keeps the node's count of 600 but its children start empty, so the hashes disagree until
  // the rows are added again.
  leaf->Split();
  EXPECT_FALSE(leaf->IsLeaf);
  EXPECT_EQ(leaf->Count, 600);
  EXPECT_FALSE(leaf->ChildrenHashMatches());
  // The first byte, 7F, led to this leaf; the second one picks the child.
  for (const TRow& r : rows) leaf->GetChild(r.id[1])->Add(r.id, r.hash);
  EXPECT_TRUE(leaf->ChildrenHashMatches());
  EXPECT_EQ(leaf->GetChild(0)->Level, 2);
  tree.Unlock();
  // Later rows descend into the new level.
  TRow more = MakeRow("7F", "more");
  EXPECT_LT(tree.Add(more.id, more.hash), 600);
  EXPECT_EQ(tree.LockRoot()->Count, 601);
  tree.Unlock();
}

TEST(HashTreeTest, PersistedTreeReloadsNodeForNode) {
  TDBHashTree tree(1, "PATIENTS");
  for (int i = 0; i < 50; ++i) {
    TRow r = MakeRow("", std::to_string(i));
    tree.Add(r.id, r.hash);
  }
  tree.LockRoot()->FindNode("10")->Split();
  tree.Unlock();
  TRow r = MakeRow("1022", "deep");
  tree.Add(r.id, r.hash);

  TByteStream stream;
  tree.SaveToStream(stream);
  // version, name, then the root and 256 + 256 nodes of 29 bytes each.
  EXPECT_EQ(stream.Size(), 4u + 4u + 8u + 29u * (1 + 256 + 256));
  TDBHashTree back(0, "");
  stream.Seek(0);
  back.LoadFromStream(stream);
  EXPECT_EQ(back.TableName, "PATIENTS");
  ExpectSameNodes(*tree.LockRoot(), *back.LockRoot());
  back.Unlock();
  tree.Unlock();

  // Another version leaves the tree as it was.
  TByteStream other;
  other.WriteValue<uint32_t>(2);
  other.Seek(0);
  back.LoadFromStream(other);
  EXPECT_EQ(back.TableName, "PATIENTS");
}

TEST(HashTreeTest, ChildrenBlocks) {
  THashTree leafTree(0);
  TByteStream s;
  try {
    leafTree.LockRoot()->SaveChildrenToStream(s);
    FAIL();
  } catch (const HashTreeException& e) {
    EXPECT_STREQ(e.what(), "Node is leaf.");
  }
  leafTree.Unlock();

  THashTree tree(1);
  TRow r = MakeRow("05", "x");
  tree.Add(r.id, r.hash);
  THashNode* root = tree.LockRoot();
  root->SaveChildrenToStream(s);
  tree.Unlock();
  // 6400 bytes are 25 for each of the 256 children.
  EXPECT_EQ(s.Size(), 6400u);

  THashNode peer(0, 0);
  // One byte short must be refused before a child exists: the peer is still a leaf afterwards and
  // can load the full block.
  TByteStream shortStream(s.Data().substr(0, 6399));
  try {
    peer.LoadChildrenFromStream(shortStream);
    FAIL();
  } catch (const HashTreeException& e) {
    EXPECT_STREQ(e.what(), "Not enough data in stream.");
  }
  EXPECT_TRUE(peer.IsLeaf);
  s.Seek(0);
  peer.LoadChildrenFromStream(s);
  EXPECT_FALSE(peer.IsLeaf);
  EXPECT_EQ(peer.GetChild(5)->Count, 1);
  EXPECT_EQ(peer.GetChild(5)->Hash, r.hash);
  EXPECT_TRUE(peer.GetChild(5)->IsLeaf);
  s.Seek(0);
  try {
    peer.LoadChildrenFromStream(s);
    FAIL();
  } catch (const HashTreeException& e) {
    EXPECT_STREQ(e.what(), "Children are not nil.");
  }
}

}  // namespace
}  // namespace vexo
