// A control-centre message body per registered type index through its parse
// function, under protocol minor 0 or 1; what parses is written again and must
// read back to the same bytes.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kcc/client.hpp"

namespace {

struct Registry {
  boost::asio::io_context io;
  kcc::client::Controller controller{0};
  kcc::client::Manager manager{io, controller};
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

bool encode(const kcc::Message& m, std::string& out) {
  unsigned index = 0;
  kcc::StoreFunction store = registry().manager.doGetStoreFunction(&m, index);
  if (store == nullptr) return false;
  kcc::OArchive ar(out);
  store(&m, &ar);
  return true;
}

kcc::Message* decode(unsigned type, const std::string& body, size_t* used) {
  kcc::ParseFunction parse = registry().manager.doGetParserFunction(type);
  kcc::IArchive ar(body.data(), body.size());
  kcc::Message* m = nullptr;
  try {
    parse(m, &ar);
  } catch (const kcc::ArchiveError&) {
    delete m;
    return nullptr;
  }
  *used = ar.consumed();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned type = data[0] % 14;
  const kcc::Protocol_Version version{2, static_cast<uint16_t>(data[1] & 1)};
  kcc::ProtocolVersionScope scope(version);
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t used = 0;
  kcc::Message* first = decode(type, body, &used);
  if (first == nullptr) return 0;
  std::string again;
  if (!encode(*first, again)) abort();
  size_t usedAgain = 0;
  kcc::Message* second = decode(type, again, &usedAgain);
  if (second == nullptr || usedAgain != again.size()) abort();
  std::string third;
  encode(*second, third);
  if (third != again) abort();
  delete first;
  delete second;
  return 0;
}
