// Messages encoded by the C++ code decode in Python's protobuf runtime, built
// from the same schema files, and the other way round.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crosscheck.hpp"
#include "wire_bytes.hpp"
#include "zelvo_rc_base.pb.h"
#include "zelvo_rc_portal_cm_guest.pb.h"
#include "zelvo_rc_tracing.pb.h"
#include "zelvo_rc_transport.pb.h"

namespace {

namespace base = zelvo::rc::base;
namespace transport = zelvo::rc::transport;
namespace guest = zelvo::rc::portal::cm::guest;
using google::protobuf::Message;
using portal_test::Bytes;
using portal_test::kUuid;

std::vector<std::unique_ptr<Message>> Samples() {
  std::vector<std::unique_ptr<Message>> out;

  auto response = std::make_unique<guest::GuestFetchConnectResponse>();
  response->set_zelvo_message_type("zelvo.rc.portal.cm.guest.GuestFetchConnectResponse");
  guest::Meta* meta = response->mutable_meta();
  meta->set_id(kUuid);
  meta->set_reply_id("reply");
  meta->set_timestamp(-5);
  auto* trace = meta->add_trace();
  trace->set_id("t1");
  trace->set_parentid("t0");
  trace->set_timestamp(300);
  meta->add_trace();
  meta->set_retry_meta("again");
  response->set_label("B\xc3\xbcro \xe2\x9c\x93");
  response->set_status(true);
  (*response->mutable_host_info())["b"] = "2";
  (*response->mutable_host_info())["a"] = "1";
  (*response->mutable_host_info())[""] = "";
  (*response->mutable_host_info())["\xd0\xba"] = "\xd0\xb7\xd0\xbd";
  out.push_back(std::move(response));

  auto envelope = std::make_unique<transport::Message>();
  envelope->set_zelvo_message_type("zelvo.rc.transport.Message");
  envelope->mutable_meta()->set_id(kUuid);
  envelope->mutable_meta()->add_trace()->set_zelvo_message_type("zelvo.rc.tracing.TraceMessage");
  envelope->set_body(Bytes("\x00\xff\xc3\x28 not text"));
  envelope->set_expected_response("x");
  out.push_back(std::move(envelope));

  auto disconnect = std::make_unique<transport::Disconnect>();
  disconnect->set_zelvo_message_type("zelvo.rc.transport.Disconnect");
  disconnect->set_reason(4294967295u);
  disconnect->set_retry_after(30);
  disconnect->set_retriable(static_cast<transport::Retriable>(7));
  disconnect->set_name("shutdown");
  disconnect->set_message("maintenance");
  out.push_back(std::move(disconnect));

  auto error = std::make_unique<base::QRCErrorResponse>();
  error->set_zelvo_message_type("zelvo.rc.base.QRCErrorResponse");
  error->mutable_meta()->set_reply_id(kUuid);
  error->mutable_error()->set_name("TooMany");
  error->mutable_error()->set_code("1234");
  error->mutable_error()->set_message("slow down");
  error->mutable_error()->set_retry_after(-1);
  error->mutable_error()->set_retriable(base::DISABLED);
  error->mutable_error()->set_retry_meta("{\"n\":1}");
  out.push_back(std::move(error));

  auto hosts = std::make_unique<guest::GuestFetchConnectMultipleHostsResponse>();
  hosts->set_zelvo_message_type("zelvo.rc.portal.cm.guest.GuestFetchConnectMultipleHostsResponse");
  hosts->set_label("two");
  auto* first = hosts->add_hosts();
  first->set_status(true);
  (*first->mutable_host_info())["z"] = "last";
  (*first->mutable_host_info())["m"] = "middle";
  hosts->add_hosts();
  out.push_back(std::move(hosts));

  auto request = std::make_unique<guest::GuestFetchConnectRequest>();
  request->set_zelvo_message_type("zelvo.rc.portal.cm.guest.GuestFetchConnectRequest");
  request->mutable_meta()->set_id(kUuid);
  request->set_host_uuid("host");
  request->set_relay_name("relay");
  request->set_relay_ticket("ticket");
  request->set_label("label");
  out.push_back(std::move(request));
  return out;
}

TEST(PortalCrossCheckTest, PythonRuntimeAgreesInBothDirections) {
  portal_test::CrossCheckWithPython({"zelvo_rc_tracing.proto", "zelvo_rc_base.proto",
                                     "zelvo_rc_transport.proto", "zelvo_rc_portal_cm_guest.proto"},
                                    Samples());
}

}  // namespace
