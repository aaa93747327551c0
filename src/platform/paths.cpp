#include "platform/paths.hpp"

#include <cstdlib>

namespace platform {

std::string SystemRoot() {
  const char* root = std::getenv("ZELVO_ROOT");
  if (root == nullptr) return {};
  std::string value(root);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string SystemPath(std::string_view absolute) {
  if (absolute.empty() || absolute.front() != '/') return std::string(absolute);
  std::string root = SystemRoot();
  // A path already under the root is not prefixed twice.
  if (!root.empty() && absolute.substr(0, root.size()) == root &&
      (absolute.size() == root.size() || absolute[root.size()] == '/')) {
    return std::string(absolute);
  }
  return root + std::string(absolute);
}

}  // namespace platform
