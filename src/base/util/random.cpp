#include "base/util/random.hpp"

#include <sys/random.h>

#include <boost/random/seed_seq.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace {

// Seeds the engine with 256 bits from the kernel's random source.
void SeedFromSystem(boost::random::mt19937& engine) {
  std::uint32_t words[8];
  unsigned char* out = reinterpret_cast<unsigned char*>(words);
  size_t filled = 0;
  while (filled < sizeof words) {
    const ssize_t n = getrandom(out + filled, sizeof words - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    filled += static_cast<size_t>(n);
  }
  boost::random::seed_seq seq(std::begin(words), std::end(words));
  engine.seed(seq);
}

}  // namespace

Random::Random() : distribution_(INT_MIN, INT_MAX), generator_(engine_, distribution_), engine_() {
  SeedFromSystem(engine_);
}

int Random::random_number() {
  return generator_();
}

int get_random() {
  static std::mutex mutex;
  static Random shared;
  std::lock_guard<std::mutex> lock(mutex);
  return shared.random_number();
}
