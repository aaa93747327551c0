// Pseudo-random 32-bit numbers: a Mersenne Twister (MT19937) mapped uniformly
// onto the whole signed 32-bit range, seeded from the operating system's
// random source.
#pragma once

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <boost/random/variate_generator.hpp>

class Random {
 public:
  Random();
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  int random_number();

 private:
  using distribution_type = boost::random::uniform_int_distribution<int>;
  using engine_type = boost::random::mt19937;

  distribution_type distribution_;
  boost::random::variate_generator<engine_type&, distribution_type> generator_;
  engine_type engine_;
};

// The next number of one process-wide generator, made on first use. Draws are
// serialised, so any thread may call it.
int get_random();
