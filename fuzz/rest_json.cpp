// A reply body read as JSON and written back as a request body: the written
// text must read back to the same tree.

#include <cstdint>
#include <sstream>
#include <string>

#include "portal/rest/rest_utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const boost::property_tree::ptree tree = portal::read_json_stream(in);
  const std::string text = portal::write_ptree(tree);
  if (text.empty()) return 0;
  std::istringstream again(text);
  if (portal::read_json_stream(again) != tree) __builtin_trap();
  return 0;
}
