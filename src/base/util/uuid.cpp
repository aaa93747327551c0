#include "base/util/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

std::string GenerateUUID() {
  boost::uuids::random_generator generator;  // freshly seeded from the system on each call
  return boost::uuids::to_string(generator());
}
