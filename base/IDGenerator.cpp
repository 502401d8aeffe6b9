/*
 * Turns a 32-bit seed into Mersenne Twister outputs and picks identifier characters with them.
 * NextUInt32 seeds lazily, refreshes the state in blocks of 624 words and tempers one word per
 * call; Random joins two outputs. The constructors run Shuffle before GetID can index the
 * alphabet, and both draw from one stream, so a fixed seed fixes both.
 */
#include "base/IDGenerator.h"

#include <ctime>

namespace vexo {

namespace {
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;
}  // namespace

void TRandomiser::Randomize() { Seed = static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr))); }

void TRandomiser::InitState(uint32_t seed) {
  state_[0] = seed;
  for (int i = 1; i < kN; ++i)
    state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<uint32_t>(i);
  Index = kN;
}

void TRandomiser::Twist() {
  for (int i = 0; i < kN; ++i) {
    uint32_t y = (state_[i] & kUpperMask) | (state_[(i + 1) % kN] & kLowerMask);
    // Updating in place is intended: from i = 227 on, (i + 397) % 624 wraps to words already
    // renewed in this pass.
    state_[i] = state_[(i + kM) % kN] ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
  }
}

uint32_t TRandomiser::NextUInt32() {
  // Seed 42 is stored as -43 in both fields, so assigning 42 again differs and restarts the
  // sequence.
  if (Seed != LastSeed) Index = kN + 1;
  if (Index >= kN) {
    if (Index == kN + 1) {
      InitState(static_cast<uint32_t>(Seed));
      // The complement is kept, so that setting the old seed again is noticed.
      Seed = ~Seed;
      LastSeed = Seed;
    }
    Twist();
    Index = 0;
  }
  uint32_t y = state_[Index++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

int64_t TRandomiser::Random(int64_t range) {
  uint64_t a = NextUInt32();
  uint64_t b = NextUInt32();
  auto v = static_cast<int64_t>(((b << 32) | a) & 0x7FFFFFFFFFFFFFFFull);
  // Tested after both draws, so range 0 still advances the stream by two outputs.
  if (range == 0) return 0;
  int64_t r = v % range;
  return r < 0 ? -r : r;
}

TIDGenerator::TIDGenerator() { Shuffle(true); }

TIDGenerator::TIDGenerator(int32_t seed) {
  Seed = seed;
  Shuffle(false);
}

void TIDGenerator::Shuffle(bool randomize) {
  std::lock_guard<std::mutex> g(lock_);
  if (randomize) Randomize();
  std::string pool = kPool;
  alphabet_.clear();
  for (int i = 0; i < 62; ++i) {
    auto k = static_cast<size_t>(Random(static_cast<int64_t>(pool.size())));
    alphabet_ += pool[k];
    // Removing the drawn character makes the alphabet a permutation.
    pool.erase(k, 1);
  }
}

std::string TIDGenerator::GetID() {
  std::lock_guard<std::mutex> g(lock_);
  std::string id;
  id.reserve(static_cast<size_t>(Length));
  for (int i = 0; i < Length; ++i) id += alphabet_[static_cast<size_t>(Random(62))];
  return id;
}

TIDGenerator& GlobalIDGenerator() {
  static TIDGenerator* gen = new TIDGenerator();  // lives until the process ends
  return *gen;
}

}  // namespace vexo
