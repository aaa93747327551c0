// The fuzz targets linked into the replay program, by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvofuzz {

struct Target {
  const char* name;
  int (*test_one_input)(const uint8_t* data, size_t size);
  int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

extern const Target kTargets[];
extern const size_t kTargetCount;

}  // namespace zelvofuzz
