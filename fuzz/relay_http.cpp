// HTTP handling of the relay client: response header lines, redirect paths,
// URL splitting of the service URL (parseURI) and SplitUri. The input is
// split at its first zero byte into two texts.
#include <cstdint>
#include <string>

#include "relay/http_client.hpp"
#include "relay/http_request.hpp"
#include "relay/service_client.hpp"
#include "relay/string_helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  const std::string first = input.substr(0, zero);
  const std::string second = zero == std::string::npos ? std::string() : input.substr(zero + 1);

  CKYHttpResponse response;
  HeaderParser parser(&response);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start + (end < input.size() ? 1 : 0));
    if (parser.WriteCallback(line.data(), 1, line.size()) != line.size()) __builtin_trap();
    start = end + 1;
  }
  std::map<std::string, std::string> headers;
  response.GetHeaders(headers);
  for (const auto& [name, value] : headers)
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      __builtin_trap();

  const std::string next = RedirectPath(first, second);
  if (next.empty() || next[0] != '/' || next.find_first_of(" \r\n") != std::string::npos) __builtin_trap();

  std::string scheme, host, path;
  short port = 0;
  KyServiceClient::parseURI(first, scheme, host, port, path);
  std::string s, h, p;
  if (SplitUri(first, s, h, p) && (p.empty() || p.back() != '/')) __builtin_trap();
  return 0;
}
