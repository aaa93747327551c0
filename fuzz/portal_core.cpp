// Bytes of a portal frame parsed as the type probe and as every message type
// of the core and guest-connection packages. What parses is serialized, parsed
// again and must equal the first parse; the second serialization must repeat
// the first byte for byte.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "portal_round_trip.hpp"
#include "zelvo_rc_base.pb.h"
#include "zelvo_rc_portal_cm_guest.pb.h"
#include "zelvo_rc_tracing.pb.h"
#include "zelvo_rc_transport.pb.h"

namespace {

namespace base = zelvo::rc::base;
namespace transport = zelvo::rc::transport;
namespace guest = zelvo::rc::portal::cm::guest;
using google::protobuf::Message;

const Message* const kTypes[] = {
    &base::QRCMessageType::default_instance(),
    &base::Empty::default_instance(),
    &base::Null::default_instance(),
    &base::Meta::default_instance(),
    &base::QRCError::default_instance(),
    &base::QRCErrorResponse::default_instance(),
    &zelvo::rc::tracing::TraceMessage::default_instance(),
    &transport::Meta::default_instance(),
    &transport::Message::default_instance(),
    &transport::Ack::default_instance(),
    &transport::Nack::default_instance(),
    &transport::Disconnect::default_instance(),
    &guest::Meta::default_instance(),
    &guest::GuestFetchConnectRequest::default_instance(),
    &guest::GuestFetchConnectResponse::default_instance(),
    &guest::GuestFetchConnectHost::default_instance(),
    &guest::GuestFetchConnectMultipleHostsResponse::default_instance(),
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid UTF-8 is an expected outcome here; keep the runtime's complaints quiet.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const Message* type : kTypes) PortalRoundTrip(*type, input);
  return 0;
}
