// The platform's random source, seeded differently at every start (one generator per thread).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace base {

std::mt19937_64& RandomEngine();

// A number in [0, 1).
double RandomDouble();
// A number in [0, n); 0 when n is 0.
uint64_t RandomUint(uint64_t n);

template <class T>
void Shuffle(std::vector<T>& v) {
  std::shuffle(v.begin(), v.end(), RandomEngine());
}

}  // namespace base
