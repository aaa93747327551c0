// Bytes of a portal frame parsed as every message type of the device-
// management package. What parses is serialized, parsed again and must equal
// the first parse; the second serialization must repeat the first byte for
// byte.
#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "portal_round_trip.hpp"
#include "zelvo_rc_portal_cm_device.pb.h"

namespace {

using google::protobuf::Message;

// The package's top-level messages, in declaration order.
const std::vector<const Message*>& Types() {
  static const std::vector<const Message*> types = [] {
    std::vector<const Message*> out;
    const auto* file = zelvo::rc::portal::cm::device::Meta::descriptor()->file();
    for (int i = 0; i < file->message_type_count(); ++i) {
      out.push_back(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(file->message_type(i)));
    }
    return out;
  }();
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid UTF-8 is an expected outcome here; keep the runtime's complaints quiet.
  google::protobuf::SetLogHandler(nullptr);
  if (Types().size() != 44) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const Message* type : Types()) PortalRoundTrip(*type, input);
  return 0;
}
