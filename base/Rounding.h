#pragma once
// Rounding as the system's arithmetic expects: whole-number rounding is half to
// even (2.5 -> 2, 3.5 -> 4), as in the original calculations of sizes and windows.
#include <cmath>
#include <cstdint>

namespace vexo {

inline int64_t RoundHalfEven(double v) { return static_cast<int64_t>(std::nearbyint(v)); }
// Half away from zero, where a protocol or format asks for it.
inline int64_t RoundHalfUp(double v) { return static_cast<int64_t>(std::llround(v)); }
inline int64_t Trunc(double v) { return static_cast<int64_t>(std::trunc(v)); }

}  // namespace vexo
