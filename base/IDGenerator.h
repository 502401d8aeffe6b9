#pragma once
// A fast identifier source for texts that need not be unpredictable (message
// control identifiers and the like): a 32-bit Mersenne Twister per instance,
// seeded from the clock in whole seconds, drawing from a shuffled alphabet of the
// 62 letters and digits. Anything a user or peer could exploit by guessing
// (tokens, salts, record identifiers) must come from Crypto.h's RandomBytes.
#include <cstdint>
#include <mutex>
#include <string>

namespace vexo {

class TRandomiser {
 public:
  static constexpr int kN = 624;

  TRandomiser() = default;

  // Seed := the current Unix time in seconds, kept in 32 bits.
  void Randomize();
  // The MT19937 initialisation (init_genrand).
  void InitState(uint32_t seed);
  // The next tempered output. A seed set to a new value (re)initialises the state.
  uint32_t NextUInt32();
  // 0 .. |range| - 1 from two outputs (the first is the low half); 0 for range 0.
  int64_t Random(int64_t range);

  int32_t Seed = 0;
  int32_t LastSeed = 0;
  int32_t Index = kN + 1;

 private:
  void Twist();
  uint32_t state_[kN] = {};
};

class TIDGenerator : public TRandomiser {
 public:
  static constexpr const char* kPool = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

  TIDGenerator();
  // For tests: a generator whose alphabet is shuffled from a fixed seed.
  explicit TIDGenerator(int32_t seed);

  // A new identifier of Length characters. Thread-safe.
  std::string GetID();
  const std::string& Alphabet() const { return alphabet_; }

  int32_t Length = 32;

 private:
  void Shuffle(bool randomize);

  std::mutex lock_;
  std::string alphabet_;
};

// The process-wide generator.
TIDGenerator& GlobalIDGenerator();

}  // namespace vexo
