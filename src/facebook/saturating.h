#pragma once
// Time arithmetic on Unix seconds that stops at the ends of int64 instead of
// wrapping (a huge start or gap from the front end must not turn into the past).
#include <cstdint>
#include <limits>

namespace facebook {

inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

inline int64_t sat_mul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

}  // namespace facebook
