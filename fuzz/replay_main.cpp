// Replays fuzz inputs through a fuzz target without libFuzzer, so the normal
// sanitizer test build runs every stored corpus file: a fault once found and
// fixed stays fixed. The first argument names the target (every target is
// linked in, see replay_table.hpp); the others are files or directories (read
// recursively, in name order). An empty directory or a missing path is an
// error: a target without seeds would replay nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "replay_table.hpp"

namespace {

using TestOneInput = int (*)(const uint8_t* data, size_t size);

const zelvofuzz::Target* FindTarget(const std::string& name) {
  for (size_t i = 0; i < zelvofuzz::kTargetCount; ++i) {
    if (name == zelvofuzz::kTargets[i].name) return &zelvofuzz::kTargets[i];
  }
  return nullptr;
}

bool ReplayFile(TestOneInput test_one_input, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Copy into an exactly sized heap block so ASan sees any read past the end.
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  exact.shrink_to_fit();
  test_one_input(exact.empty() ? nullptr : exact.data(), exact.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET FILE|DIR...\n", argv[0]);
    return 2;
  }
  const zelvofuzz::Target* target = FindTarget(argv[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 2;
  }
  // The target sees its corpus arguments as libFuzzer would pass them.
  argv[1] = argv[0];
  ++argv;
  --argc;
  if (target->initialize) target->initialize(&argc, &argv);
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        if (!ReplayFile(target->test_one_input, f)) return 1;
        ++replayed;
      }
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      if (!ReplayFile(target->test_one_input, arg)) return 1;
      ++replayed;
    } else {
      std::fprintf(stderr, "no such corpus: %s\n", argv[i]);
      return 1;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no corpus files replayed\n");
    return 1;
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
